// The service's own log file on a real file system: written afresh and
// bounded by moving a full file aside, or appended to and left to the
// service that holds the folder; refused where it is not a regular file of
// its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support/ts_temp_dir.h"
#include "vek_manager/vek_manager_log_file.h"

namespace {

using vek_test::read_file;

TEST(VekManagerLogFile, TheOldNameTakesTheOneBeforeTheLogEnding) {
    EXPECT_EQ(vek_manager_log_file_old_name("/var/log/vek/vek_manager.log"),
              "/var/log/vek/vek_manager.1.log");
    EXPECT_EQ(vek_manager_log_file_old_name("/var/log/vek/vek_manager_123.log"),
              "/var/log/vek/vek_manager_123.1.log");
    EXPECT_EQ(vek_manager_log_file_old_name("/tmp/service"), "/tmp/service.1");
    EXPECT_EQ(vek_manager_log_file_old_name("/tmp/.log"), "/tmp/.log.1");
}

// A line of 100 bytes: the stream's tag, its number, padding.
std::string line_of(char tag, int i) {
    char line[101];
    std::snprintf(line, sizeof line, "%c%04d%094d\n", tag, i, 0);
    return line;
}

// 100-byte lines into a 1000-byte limit. A start that holds its folder
// begins the file afresh and moves it aside when full: it never holds more
// than the limit, the one before it is kept, older ones are gone. One that
// does not appends, never moves it, and stops at twice the limit with one
// line that says why.
TEST(VekManagerLogFile, EachStreamKeepsOrDropsTheEarlierTextAndBoundsTheFile) {
    std::string lines;
    for (int i = 0; i < 35; ++i) {
        lines += line_of('L', i);
    }
    const std::string stops =
        "Warning vek_manager_log_file: this log has passed twice its limit of 1000 bytes; this "
        "service does not hold its preferences folder, so it leaves the log's rotation to the "
        "service that holds it and writes no more to it\n";
    const struct Case {
        const char* what;
        vek_manager_log_mode mode;
        std::string at_open;   // the file once opened
        std::string at_end;    // and after the 35 lines
        std::string old_end;   // the one before, after them
        size_t most;           // the file's largest size after a line
    } cases[] = {
        {"opened fresh", VEK_MANAGER_LOG_ROTATE, "", lines.substr(3000), lines.substr(2000, 1000),
         1000},
        // 15 bytes and 19 lines fit in twice the limit.
        {"appending", VEK_MANAGER_LOG_APPEND, "the run before\n",
         "the run before\n" + lines.substr(0, 1900) + stops, "the run before that\n",
         1915 + stops.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vek_test::TempDir dir("vek_log_file_");
        const std::string path = dir.at("vek_manager.log");
        const std::string old_path = dir.at("vek_manager.1.log");
        std::ofstream(path) << "the run before\n";
        std::ofstream(old_path) << "the run before that\n";
        vel_error_t err = VEL_ERR_NOTFOUND;
        FILE* log = vek_manager_log_file_open(path.c_str(), 1000, c.mode, &err, nullptr);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        EXPECT_EQ(read_file(path), c.at_open);
        EXPECT_EQ(read_file(old_path), "the run before that\n") << "moved only once full";
        size_t most = 0;
        for (int i = 0; i < 35; ++i) {
            ASSERT_GE(std::fputs(line_of('L', i).c_str(), log), 0);
            ASSERT_EQ(std::fflush(log), 0);  // as the logger does after each line
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            most = std::max(most, static_cast<size_t>(st.st_size));
        }
        std::fclose(log);
        EXPECT_EQ(most, c.most);
        EXPECT_EQ(read_file(path), c.at_end);
        EXPECT_EQ(read_file(old_path), c.old_end);
    }
}

// Two services on one log, lines written in turn: the one that holds the
// folder rotates it, the other follows it to the new file. Every line is
// whole and in order, and none is lost in a file that no name leads to.
TEST(VekManagerLogFile, ARotatingAndAnAppendingStreamOnOneFileWriteWholeLinesIntoTheNewFile) {
    vek_test::TempDir dir("vek_log_file_");
    const std::string path = dir.at("vek_manager.log");
    const std::string old_path = dir.at("vek_manager.1.log");
    std::ofstream(path) << "the run before\n";
    FILE* own = vek_manager_log_file_open(path.c_str(), 1000, VEK_MANAGER_LOG_ROTATE, nullptr,
                                          nullptr);
    FILE* other = vek_manager_log_file_open(path.c_str(), 1000, VEK_MANAGER_LOG_APPEND, nullptr,
                                            nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    std::string written;
    for (int i = 0; i < 60; ++i) {
        FILE* stream = i % 2 == 0 ? own : other;
        const std::string line = line_of(i % 2 == 0 ? 'R' : 'A', i);
        ASSERT_GE(std::fputs(line.c_str(), stream), 0);
        ASSERT_EQ(std::fflush(stream), 0);
        written += line;
    }
    std::fclose(own);
    std::fclose(other);
    const std::string now = read_file(path);
    const std::string before = read_file(old_path);
    EXPECT_EQ(now.find('\0'), std::string::npos);
    EXPECT_EQ(before.find('\0'), std::string::npos);
    // Ten lines a file, each begun by the rotating stream's line.
    EXPECT_EQ(before, written.substr(4000, 1000));
    EXPECT_EQ(now, written.substr(5000));
}

TEST(VekManagerLogFile, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
    vek_test::TempDir dir("vek_log_file_");
    const std::string target = dir.at("target");
    std::ofstream(target) << "kept\n";
    struct Case {
        const char* what;
        std::string path;
        std::string why;
    } cases[] = {
        {"a link", dir.at("link.log"), "it is a symbolic link"},
        {"a FIFO nobody reads", dir.at("fifo.log"), "it is a FIFO"},
        {"a folder", dir.at("folder.log"), "it is not a regular file"},
        {"a device", "/dev/null", "it is not a regular file"},
    };
    ASSERT_EQ(symlink(target.c_str(), cases[0].path.c_str()), 0);
    ASSERT_EQ(mkfifo(cases[1].path.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(cases[2].path.c_str(), 0700), 0);
    for (const Case& c : cases) {
        vel_error_t err = VEL_ERR_SUCCESS;
        std::string why;
        FILE* log = vek_manager_log_file_open(c.path.c_str(), 0, VEK_MANAGER_LOG_APPEND, &err,
                                              &why);
        EXPECT_EQ(log, nullptr) << c.what;
        if (log != nullptr) {
            std::fclose(log);
        }
        EXPECT_NE(err, VEL_ERR_SUCCESS) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
    EXPECT_EQ(read_file(target), "kept\n");
}

}  // namespace
