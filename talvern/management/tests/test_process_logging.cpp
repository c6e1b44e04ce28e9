/*
 * Checks how log files are named, rotated and written, using real files in temporary folders, and
 * then how a real child's output reaches them. In DirectLog mode the child writes into a pipe, the
 * runtime's steps let PipeHandler read it, and its callback passes each piece to logMsgs. In
 * Parent mode there is no pipe: the open file's descriptor travels in a ChildInfoMap and the child
 * writes to it itself. The log file has to be created before logMsgs is used, and the child tests
 * step the runtime until the exit is reported before they look at the results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "talvern/management/pipe_handler.h"
#include "talvern/management/process_executor.h"
#include "talvern/management/process_logging.h"
#include "talvern/management/tests/runtime_fixture.h"
#include "talvern/management/tests/test_programs.h"
#include "test_support/ts_temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Talvern::Management::ChildInfoMap;
using Talvern::Management::Components;
using Talvern::Management::PipeHandler;
using Talvern::Management::ProcessEvent;
using Talvern::Management::ProcessExecutor;
using Talvern::Management::ProcessLogging;

// spawnProcess takes the folder and the program name separately, so the child's path is split once
// here.
const std::string kChildDir = vek_test::folderOf(vek_test::kChildPath);
const std::string kChildName = vek_test::nameOf(vek_test::kChildPath);

// A missing file and an empty one both come back as "", so tests that care about the difference
// ask exists() as well.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// stat follows links, so a link whose target is gone counts as not existing.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on. Any earlier content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// With the file name "child", the log is always dir + "/child.log". The default of one file means
// that no numbered copies are kept.
ProcessLogging settings(const std::string& dir, ProcessLogging::LogOwner owner,
                        uint16_t maxFiles = 1, uint32_t maxSize = ProcessLogging::kDefaultMaxFileSize) {
    ProcessLogging l;
    l.setFileName("child");
    l.setDirectory(dir);
    l.setOwner(owner);
    l.setMaxFiles(maxFiles);
    l.setMaxFileSize(maxSize);
    return l;
}

// --- Names and paths ----------------------------------------------------------------------

TEST(ProcessLogging, NamesTheFileFromNameTimestampAndFolder) {
    ProcessLogging l;
    EXPECT_EQ(l.getFilename(), "");
    EXPECT_EQ(l.getFullPath(), "");
    EXPECT_EQ(l.getOwner(), ProcessLogging::Child);
    EXPECT_EQ(l.getMaxFiles(), 1);
    EXPECT_EQ(l.getMaxFileSize(), 102400u);

    l.setFileName("vek_zaz");
    EXPECT_EQ(l.getFullPath(), "") << "no folder yet";
    l.setDirectory("/logs");
    EXPECT_EQ(l.getFilename(), "vek_zaz.log");
    EXPECT_EQ(l.getFullPath(), "/logs/vek_zaz.log");

    ProcessLogging t;
    t.setFileName("vek_zaz");
    t.setTimestampInName(true);
    t.setDirectory("/logs");
    // The path carries the current second, which may change during the call, so the clock is read
    // before and after and the value must lie between the two.
    const long long before = std::time(nullptr);
    const std::string path = t.getFullPath();
    const long long after = std::time(nullptr);
    ASSERT_EQ(path.rfind("/logs/vek_zaz-", 0), 0u) << path;
    ASSERT_EQ(path.substr(path.size() - 4), ".log");
    // "/logs/vek_zaz-" has 14 characters and ".log" has 4, so the digits start at 14 and are size
    // - 18 long.
    const long long seconds = std::stoll(path.substr(14, path.size() - 18));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // A copy shares the cached path, seconds and all.
    ProcessLogging copy = t;
    EXPECT_EQ(copy.getFullPath(), path);
}

// --- Rotation -----------------------------------------------------------------------------

TEST(ProcessLogging, RotationShiftsNumberedCopiesAndKeepsAtMostMaxFiles) {
    vek_test::TempDir dir;
    const std::string p = dir.at("child.log");

    ProcessLogging one = settings(dir.path(), ProcessLogging::DirectLog, 1);
    writeFile(p, "current");
    // Having nothing to move still counts as success.
    EXPECT_TRUE(one.logFileRotate());
    EXPECT_EQ(readFile(p), "current") << "one file: nothing moves";
    EXPECT_FALSE(exists(p + ".1"));

    ProcessLogging three = settings(dir.path(), ProcessLogging::DirectLog, 3);
    // The limit of three includes the current file, so .2 is the last copy. "current" moves to .1,
    // "older" moves to .2, and "oldest" is dropped rather than becoming .3.
    writeFile(p + ".1", "older");
    writeFile(p + ".2", "oldest");
    EXPECT_TRUE(three.logFileRotate());
    EXPECT_FALSE(exists(p));
    EXPECT_EQ(readFile(p + ".1"), "current");
    EXPECT_EQ(readFile(p + ".2"), "older");
    EXPECT_FALSE(exists(p + ".3"));
    // Without a current file nothing is lost.
    EXPECT_TRUE(three.logFileRotate());
    EXPECT_EQ(readFile(p + ".2"), "current");
}

TEST(ProcessLogging, RotationRefusesAnEmptyPathAndATimestampedName) {
    ProcessLogging empty;
    // GoogleTest allows one capture of a stream at a time, so each capture is read back before the
    // next one starts.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(empty.logFileRotate());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "logFileRotateUnable to rotate log files with empty file name or an empty file "
              "path. \n");

    vek_test::TempDir dir;
    // Three files are allowed, so the refusal comes from the timestamp and not from a limit that
    // leaves nothing to rotate.
    ProcessLogging stamped = settings(dir.path(), ProcessLogging::DirectLog, 3);
    stamped.setTimestampInName(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(stamped.logFileRotate());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Skip rotating log files when timestamp is used in the file name."),
              std::string::npos);
}

// --- Writing ------------------------------------------------------------------------------

TEST(ProcessLogging, APieceThatWouldPassTheLimitStartsAFreshFile) {
    vek_test::TempDir dir;
    const std::string p = dir.at("child.log");
    // Two files: the current one and .1. The sizes below are chosen around the limit: 102000 + 400
    // is exactly 102400 and fits, while another 500 would make 102900.
    ProcessLogging l = settings(dir.path(), ProcessLogging::DirectLog, 2, 102400);
    l.createDirectLogFile();
    l.logMsgs(std::string(102000, 'a'));
    l.logMsgs(std::string(400, 'b'));  // 102400: exactly the limit, appended
    EXPECT_EQ(readFile(p).size(), 102400u);
    EXPECT_FALSE(exists(p + ".1"));

    l.logMsgs(std::string(500, 'c'));  // past the limit: rotated first
    EXPECT_EQ(readFile(p), std::string(500, 'c'));
    EXPECT_EQ(readFile(p + ".1").size(), 102400u);
    // The count starts again with the fresh file. If it ran on from 102400, every following piece
    // would cause a rotation.
    EXPECT_EQ(l.getDirectLogFile()->bytesWritten(), 500u);

    // A piece larger than the limit still goes out whole, in a file of its own.
    l.logMsgs(std::string(200000, 'd'));
    // 500 + 200000 passes the limit, so the 500 bytes move to .1 first, replacing the full file
    // kept there. The piece is not split, although it alone exceeds the limit.
    EXPECT_EQ(readFile(p).size(), 200000u);
    EXPECT_EQ(readFile(p + ".1"), std::string(500, 'c'));
}

TEST(ProcessLogging, OnlyDirectLogSettingsWriteAndEndLogging) {
    vek_test::TempDir dir;
    for (auto owner : {ProcessLogging::Child, ProcessLogging::Parent}) {
        ProcessLogging l = settings(dir.path(), owner);
        l.createDirectLogFile();  // made, but not this owner's to write
        testing::internal::CaptureStderr();
        l.logMsgs("text\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "logMsgs can only be used in DirectLog mode\n");
        EXPECT_EQ(readFile(dir.at("child.log")), "");
        EXPECT_FALSE(l.endLogging());
    }
    ProcessLogging noFile = settings(dir.path(), ProcessLogging::DirectLog);
    // The owner is right here, but no file was ever created, so there is nothing to end.
    EXPECT_FALSE(noFile.endLogging());

    // Ended, the next piece reopens (truncating a one-file log).
    ProcessLogging l = settings(dir.path(), ProcessLogging::DirectLog);
    l.createDirectLogFile();
    l.logMsgs("first run\n");
    EXPECT_TRUE(l.endLogging());
    // Ending closes the file but keeps the object, which is how the next logMsgs can open it
    // again.
    EXPECT_FALSE(l.getDirectLogFile()->isOpen());
    l.logMsgs("second run\n");
    EXPECT_EQ(readFile(dir.at("child.log")), "second run\n");
}

TEST(ProcessLogging, LogFilesAre0644CloseOnExecAndNeverFollowALink) {
    vek_test::TempDir dir;
    // With the mask cleared, the mode on disk is exactly the one asked for. A usual mask of 022
    // would turn 0666 into 0644 as well and hide the difference.
    const mode_t oldMask = ::umask(0);
    ProcessLogging l = settings(dir.path(), ProcessLogging::Parent);
    // Only standard error is directed to the file, so stdoutFd must stay at -1 below.
    l.setStreams(ProcessLogging::StreamErrBit);
    std::shared_ptr<ChildInfoMap> map = l.createLogFileAndGetLogFileMap();
    ::umask(oldMask);
    ASSERT_NE(map, nullptr);
    const int fd = l.getParentLogFile()->descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(map->stdinFd, -2);
    EXPECT_EQ(map->stdoutFd, -1);
    EXPECT_EQ(map->stderrFd, fd);
    struct stat st{};
    ASSERT_EQ(::stat(dir.at("child.log").c_str(), &st), 0);
    // The mask 07777 removes the file type from st_mode but keeps the set-id and sticky bits, so
    // those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Close-on-exec keeps the descriptor from leaking into other programs that the process starts.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // A link planted where the log goes is not followed: its target stays.
    vek_test::TempDir other;
    const std::string target = other.at("precious");
    writeFile(target, "keep me");
    ProcessLogging linked = settings(other.path(), ProcessLogging::Parent);
    linked.setStreams(ProcessLogging::StreamOutBit | ProcessLogging::StreamErrBit);
    ASSERT_EQ(::symlink(target.c_str(), other.at("child.log").c_str()), 0);
    testing::internal::CaptureStderr();
    // A map comes back even though the file could not be opened, so the caller can still start the
    // child with it.
    std::shared_ptr<ChildInfoMap> refused = linked.createLogFileAndGetLogFileMap();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create log file " +
                                                          other.at("child.log") + " due to error"),
              std::string::npos);
    EXPECT_EQ(readFile(target), "keep me");
    // The child keeps the service's streams rather than getting a bad descriptor.
    EXPECT_EQ(refused->stdoutFd, -1);
    EXPECT_EQ(refused->stderrFd, -1);

    // Nor is a FIFO there waited on until someone reads it.
    ASSERT_EQ(::unlink(other.at("child.log").c_str()), 0);
    // A plain open for writing waits on a FIFO until a reader opens it, and none ever does here,
    // so such an open would hang the test.
    ASSERT_EQ(::mkfifo(other.at("child.log").c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    refused = linked.createLogFileAndGetLogFileMap();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Failed to create log file " + other.at("child.log") + " due to error it is a FIFO"),
              std::string::npos);
    EXPECT_EQ(refused->stdoutFd, -1);
}

TEST(ProcessLogging, ParentModeNeedsTheOwnerAndAName) {
    vek_test::TempDir dir;
    ProcessLogging child = settings(dir.path(), ProcessLogging::Child);
    testing::internal::CaptureStderr();
    std::shared_ptr<ChildInfoMap> map = child.createLogFileAndGetLogFileMap();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Skip creating log file due to owner is not 'Parent'\n");
    EXPECT_EQ(map->stdinFd, -2);
    EXPECT_EQ(map->stdoutFd, -1);
    EXPECT_EQ(map->stderrFd, -1);
    EXPECT_FALSE(exists(dir.at("child.log")));
}

TEST(ProcessLogging, ALoggerWritesIntoTheLogThroughItsCustomSink) {
    vek_test::TempDir dir;
    ProcessLogging l = settings(dir.path(), ProcessLogging::DirectLog);
    l.setLogThreshold(VEL_LOGLEVEL_NOTICE);
    l.createDirectLogFile();
    _vel_log* log = vel_log_new();
    ASSERT_NE(log, nullptr);
    // Turns every existing output of the logger off, so that what reaches the file got there
    // through the sink added next, at the threshold of l.
    vel_log_set_all_thresholds(log, VEL_LOGLEVEL_NONE);
    EXPECT_EQ(l.logMsgViaVelLogCustomFn(log), VEL_ERR_SUCCESS);
    vel_log(log, VEL_LOGLEVEL_WARNING, "%s: ended\n", "engine");
    vel_log(log, VEL_LOGLEVEL_INFO, "above the threshold\n");
    // Had the sink added no line end here, the empty message after it would land on the same line
    // and the count below would be 2, not 3.
    vel_log_str(log, VEL_LOGLEVEL_ERROR, "no line end");
    vel_log_str(log, VEL_LOGLEVEL_ERROR, "");
    vel_log_delete(log);

    std::istringstream lines(readFile(dir.at("child.log")));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        got.push_back(line);
    }
    ASSERT_EQ(got.size(), 3u) << readFile(dir.at("child.log"));
    // Each line: the timestamp, the level's name, the message.
    EXPECT_NE(got[0].find(" Warning engine: ended"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(" Error no line end"), std::string::npos) << got[1];
    // " Error " is 7 characters with its two spaces, so the line must stop right after the level's
    // name and the separator.
    EXPECT_EQ(got[2].substr(got[2].size() - 7), " Error ") << "an empty message gets a line end";
}

// --- The pipe, with a real child ----------------------------------------------------------

class ChildOutputTest : public vek_test::RuntimeFixture {
  protected:
    // The listener records the pid of each child that ends. The events arrive while the runtime is
    // stepped, so nothing shows up in ended_ until a test does that.
    ChildOutputTest() {
        Components set;
        set.add(executor_);
        EXPECT_EQ(set.initialiseAll(), VEL_ERR_SUCCESS);
        executor_->addListenerFn([this](const ProcessEvent& e) { ended_.push_back(e.pid); });
    }

    // Starts the test child with its streams set by plan. A failed start is recorded as a test
    // failure, but the pid is still returned, since a function with a result cannot use ASSERT.
    uint32_t spawn(const std::vector<std::string>& args, std::shared_ptr<ChildInfoMap> plan) {
        auto [err, pid] = executor_->spawnProcess(kChildDir, kChildName, args, false, plan);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        return pid;
    }
    // Searches the whole list, so an exit that was reported during earlier steps counts as well.
    bool ended(uint32_t pid) {
        return stepUntil([&] { return std::find(ended_.begin(), ended_.end(), pid) != ended_.end(); });
    }

    std::shared_ptr<ProcessExecutor> executor_ = std::make_shared<ProcessExecutor>(runtime());
    std::vector<uint32_t> ended_;
};

TEST_F(ChildOutputTest, DirectLogCapturesBothStreamsAndRotatesAtEveryStart) {
    vek_test::TempDir dir;
    const std::string p = dir.at("child.log");
    ProcessLogging logging = settings(dir.path(), ProcessLogging::DirectLog, 3);
    // Created once for all three runs. Ending the log after a run makes the first piece of the
    // next run reopen it, and that is where the rotation happens.
    logging.createDirectLogFile();

    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        PipeHandler pipe(runtime());
        ASSERT_TRUE(pipe.isValid());
        ProcessLogging copy = logging;  // as the supervision's callback holds one
        size_t pieces = 0;
        pipe.setEventHandlerCallbackFn([&](const std::string& piece) {
            ++pieces;
            copy.logMsgs(piece);
        });
        std::shared_ptr<ChildInfoMap> map = pipe.getPipeWriteMap();
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->stdinFd, -2);
        // Both streams share one write end, so their text arrives in the order in which the child
        // wrote it.
        EXPECT_EQ(map->stdoutFd, map->stderrFd);
        const uint32_t pid = spawn({"--out=run " + std::to_string(run) + " out",
                                    "--err=run " + std::to_string(run) + " err", "--run-ms=0"},
                                   map);
        pipe.addPipetoRuntime();
        ASSERT_TRUE(pipe.isRegistered());
        // The exit of the child and the end of the pipe reach the runtime as separate events in no
        // fixed order, so each is waited for on its own.
        ASSERT_TRUE(ended(pid));
        // The end of the pipe unregisters it: no spinning on a descriptor
        // that stays readable.
        ASSERT_TRUE(stepUntil([&] { return !pipe.isRegistered(); }));
        const size_t seen = pieces;
        // Cleared so that the check after the loop sees only messages from these 20 idle steps.
        log_.clear();
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(runtime_->step(vel_utime{0, 1000}), VEL_ERR_SUCCESS);
        }
        EXPECT_EQ(pieces, seen);
        EXPECT_FALSE(log_.has("Nothing to read from the pipe"));
        pipe.cleanup();  // safe after the end of file
        pipe.cleanup();  // and twice
        EXPECT_EQ(readFile(p), "run " + std::to_string(run) + " out\nrun " +
                                   std::to_string(run) + " err\nready\n");
        EXPECT_TRUE(copy.endLogging());  // as the supervision does when it stops the child
    }
    // After the third run the current file holds run 3, .1 holds run 2 and .2 holds run 1.
    EXPECT_NE(readFile(p + ".1").find("run 2 out"), std::string::npos);
    EXPECT_NE(readFile(p + ".2").find("run 1 out"), std::string::npos);
    EXPECT_FALSE(exists(p + ".3"));
}

TEST_F(ChildOutputTest, CleanupDrainsWhatTheChildLeftInThePipe) {
    vek_test::TempDir dir;
    PipeHandler pipe(runtime());
    std::string got;
    pipe.setEventHandlerCallbackFn([&](const std::string& piece) { got += piece; });
    // Never handed to the runtime: cleanup alone reads what is there.
    const uint32_t pid = spawn({"--out=left behind", "--run-ms=0"}, pipe.getPipeWriteMap());
    // The output is small enough to wait in the pipe, so the child can finish before anyone reads
    // it, and the text outlives the process.
    ASSERT_TRUE(ended(pid));
    pipe.cleanup();
    EXPECT_EQ(got, "left behind\nready\n");
    EXPECT_FALSE(pipe.isValid());
    EXPECT_EQ(pipe.getPipeWriteMap(), nullptr);
}

// A writer that does not stop (a child that ignores SIGTERM, or one not even
// asked to end, as here) does not keep cleanup reading for ever: cleanup
// takes what the pipe holds and returns, so the runtime's thread is free to
// send the SIGKILL that ends such a child.
TEST_F(ChildOutputTest, CleanupTakesWhatThePipeHoldsWhileAWriterGoesOn) {
    constexpr size_t kEndless = 4u << 20;  // far more than a pipe holds
    PipeHandler pipe(runtime());
    // Declared before the callback, which captures it by reference. Until the spawn has returned
    // it is 0, and the callback tests for that because kill with pid 0 would signal the test's own
    // process group.
    uint32_t pid = 0;
    size_t taken = 0;
    pipe.setEventHandlerCallbackFn([&](const std::string& piece) {
        taken += piece.size();
        if (taken > kEndless && pid != 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);  // ends a drain that would not end
        }
        // The delay keeps the writer ahead, so the pipe is full again whenever a read returns and
        // a drain that waits for it to run empty would never stop.
        std::this_thread::sleep_for(1ms);  // a reader slower than the writer
    });
    auto [err, spawned] =
        executor_->spawnProcess("/bin", "sh", {"-c", "exec yes"}, false, pipe.getPipeWriteMap());
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    pid = spawned;
    pipe.addPipetoRuntime();
    ASSERT_TRUE(stepUntil([&] { return taken > 0; })) << "the writer never wrote";
    const size_t before = taken;
    pipe.cleanup();
    // 1 MiB is far above the 64 KiB that a Linux pipe holds by default, yet below the 4 MiB at
    // which the callback kills the writer. A drain without end therefore fails here instead of
    // hanging.
    EXPECT_LE(taken - before, size_t{1} << 20) << "cleanup went on reading a pipe that never ran dry";
    EXPECT_FALSE(pipe.isValid());
    executor_->terminateProcess(pid);
    ASSERT_TRUE(ended(pid));
}

TEST_F(ChildOutputTest, ParentModeHandsTheFreshFileToTheChild) {
    vek_test::TempDir dir;
    ProcessLogging logging = settings(dir.path(), ProcessLogging::Parent);
    logging.setStreams(ProcessLogging::StreamOutBit);
    // The same settings serve both starts. The second text differs from the first, so anything
    // left over from the first run would show in the comparison.
    for (const char* text : {"first start", "second start"}) {
        const uint32_t pid = spawn({std::string("--out=") + text, "--err=not here", "--run-ms=0"},
                                   logging.createLogFileAndGetLogFileMap());
        // The child writes to the file directly, so its exit is the sign that the content is
        // complete.
        ASSERT_TRUE(ended(pid));
        // Truncated at every start, standard error left to the service.
        EXPECT_EQ(readFile(dir.at("child.log")), std::string(text) + "\nready\n");
    }
}

}  // namespace
