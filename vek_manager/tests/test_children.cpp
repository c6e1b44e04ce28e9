// The companion programs' command lines, keepalive tags and log files, and
// the Linux side of the audio path's platform layer: the system's version
// and the running lock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support/ts_child.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_temp_dir.h"
#include "vek_manager/tests/companions.h"
#include "vek_manager/vek_manager_children.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_manager_platform_linux.h"

namespace {

using Strings = std::vector<std::string>;
using vek_manager_test::Companions;

// Baseline facts that the command-line tests share. A test that needs something else copies them
// and changes only the fields it is about, so a value altered here has to be altered in every
// expected list that prints it. Fields not named stay zero through the value initialisation.
vek_launch_facts facts() {
    vek_launch_facts f{};
    f.install_folder = "/inst";
    f.preferences_folder = "/prefs";
    f.service_pid = 4242;
    std::wcscpy(f.path.interface.name, L"en0");
    f.log_level = VEL_LOGLEVEL_INFO;
    f.keepalive_port = 50000;
    f.keepalive_version = 0x0102;
    f.keepalive_opcode = 0x8000;
    // Larger than 32 bits can hold (the limit is 4294967295), so a tag cut to 32 bits on its way
    // to the command line would show up in the expected text.
    f.server_tag = 123456789012ULL;
    f.client_tag = 7;
    // The device id of MAC 02:00:00:00:00:0a.
    f.instance_id = pelix_instance_id{{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0A}}, 0};
    f.path.latency_known = true;
    f.path.latency_us = 4000;
    f.path.sample_format = 24;
    f.path.locked = false;
    f.profile = vek_manager_feature_profile();
    return f;
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain gtest's
// fatal assertions. After a failure the caller still compares whatever list came back.
Strings arguments(vek_child_kind kind, const vek_launch_facts& f) {
    Strings out;
    EXPECT_EQ(vek_child_arguments(kind, f, &out), VEL_ERR_SUCCESS);
    return out;
}

TEST(CompanionCommandLines, TheControlAndMonitoringServer) {
    // The comparison is of whole lists, so the order of the arguments counts as well as their
    // text. The instance id prints as its eight bytes in lower-case hex, then a colon and the
    // second number: 02 00 00 FF FE 00 00 0A with 0 gives 020000fffe00000a:0.
    EXPECT_EQ(arguments(VEK_CHILD_HALVEX, facts()),
              (Strings{"/inst/halvex_server", "-b=38700", "-c=38800", "-p=38900", "-process=4242",
                       "-i=en0", "-ml", "-ll=Info", "-kp=50000", "-kv=0x0102", "-ko=0x8000",
                       "-kst=123456789012", "-kct=7", "-instanceid=020000fffe00000a:0",
                       "-omf=Velmorin", "-omd=VekMacOs"}));
}

TEST(CompanionCommandLines, TheEngineController) {
    // This program takes an option and its value as two separate strings, where the other two join
    // them with an equals sign. The name with spaces is therefore one element and needs no
    // quoting.
    const Strings unlocked = {
        "/inst/ulka", "--ll", "Info", "-c", "/prefs/com.velmorin.pelix.ulka.conf", "-i",
        "Quillane for Mac OS X", "--signal_presence", "--monitoring", "10", "-f", "-t", "4000",
        "--fixed_latency", "-I", "en0", "--halvex_port", "38900", "-e", "24", "--unlocked",
        "--kp", "50000", "--kv", "0x0102", "--ko", "0x8000", "--kst", "123456789012", "--kct",
        "7", "--veva_events", "4449", "-M", "Velmorin", "-m", "VekMacOs"};
    EXPECT_EQ(arguments(VEK_CHILD_ULKA, facts()), unlocked);

    vek_launch_facts locked = facts();
    locked.path.locked = true;
    Strings expected = unlocked;
    // Index 20 is the "--unlocked" entry, counting the program path as 0. An argument added before
    // it in the list above moves this index.
    expected[20] = "--locked";
    EXPECT_EQ(arguments(VEK_CHILD_ULKA, locked), expected);

    // Without a latency it has no command line, and is not launched.
    vek_launch_facts unknown = facts();
    unknown.path.latency_known = false;
    // Starts with an old entry so that the check for an empty list proves the failing call clears
    // its output, rather than merely adding nothing.
    Strings out{"stale"};
    EXPECT_EQ(vek_child_arguments(VEK_CHILD_ULKA, unknown, &out), VEL_ERR_INVALIDDATA);
    EXPECT_TRUE(out.empty());
}

TEST(CompanionCommandLines, ThePtpProgramWithEachClockProfile) {
    // The arguments are checked in three parts: this head and the tail below are the same for each
    // profile, and only the clock arguments between them change with the case.
    const Strings head = {"/inst/ptp",
                          "-y=-2",
                          "-ts",
                          "-th=127.0.0.1",
                          "-tp=4445",
                          "-tv=0x0102",
                          "-to=0x8000",
                          "-f=true",
                          "-pullup=true",
                          "-dynamic-srate-change=true",
                          "-c=/prefs/com.velmorin.pelix.ptp.conf",
                          "-g",
                          "-ll=Info",
                          "-m1=en0",
                          "-ln=Info",
                          "-li=en0",
                          "-la=239.254.3.3:9998",
                          "-cp=38900"};
    const Strings tail = {"-kp=50000", "-kv=0x0102", "-ko=0x8000", "-kst=123456789012", "-kct=7"};
    const std::string devices = "/prefs/com.velmorin.pelix.ptp.device.txt";
    struct Case {
        const char* what;
        // Unicast value 200 gives "en0,319,320,200," and the device file, while 0 drops the three
        // numbers together and leaves "en0," and the file. The last case has unicast allowed and
        // wide area off, yet expects a bare "-s": without clock leadership neither "-u2" nor
        // "-p=0" is added.
        uint32_t leader, unicast_allowed, unicast_value, wide_area;
        Strings clock;
    } cases[] = {
        {"the service's own profile", 1, 1, 200, 1,
         {"-s=239", "-u2=en0,319,320,200," + devices}},
        {"a unicast value of 0", 1, 1, 0, 1, {"-s=239", "-u2=en0," + devices}},
        {"no unicast clocking", 1, 0, 200, 1, {"-s=239"}},
        {"outside wide-area mode", 1, 1, 200, 0,
         {"-s=239", "-u2=en0,319,320,200," + devices, "-p=0"}},
        {"no clock leadership", 0, 1, 200, 0, {"-s"}},
    };
    for (const Case& c : cases) {
        vek_launch_facts f = facts();
        // These four fields are set in each case, so the expected clock arguments do not depend on
        // what the manager's own profile holds for them.
        f.profile.clock_leader_allowed = c.leader;
        f.profile.unicast_clocking_allowed = c.unicast_allowed;
        f.profile.unicast_value = c.unicast_value;
        f.profile.wide_area = c.wide_area;
        Strings expected = head;
        expected.insert(expected.end(), c.clock.begin(), c.clock.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(arguments(VEK_CHILD_PTP, f), expected) << c.what;
    }
}

TEST(CompanionCommandLines, LaunchFailuresMapToTheirSystemErrors) {
    struct Case {
        vek_child_kind kind;
        // For each program the code for a missing file is one above the code for other failures,
        // for example 0x301 against 0x300. The invalid-data result tried below is also what the
        // engine controller's argument builder returns when the latency is unknown.
        uint16_t missing, other;
    } cases[] = {{VEK_CHILD_PTP, 0x301, 0x300},
                 {VEK_CHILD_ULKA, 0x401, 0x400},
                 {VEK_CHILD_HALVEX, 0x601, 0x600}};
    for (const Case& c : cases) {
        EXPECT_EQ(vek_child_launch_error(c.kind, VEL_ERR_NOTFOUND), c.missing);
        EXPECT_EQ(vek_child_launch_error(c.kind, VEL_ERR_ACCES), c.other);
        EXPECT_EQ(vek_child_launch_error(c.kind, VEL_ERR_INVALIDDATA), c.other);
    }
}

TEST(CompanionTags, SkipZeroAndEveryHeldTagAcrossTheWrap) {
    // Value initialisation leaves each record's tag at 0, which stands for no tag held. The three
    // set below are the ones the search has to step over.
    vek_child children[VEK_CHILD_COUNT]{};
    children[0].tag = 0xFFFF;
    children[1].tag = 1;
    children[2].tag = 2;
    uint16_t next = 0xFFFE;
    // 0xFFFE is held by no record, so it is handed out as it is, and the counter moves on to the
    // value after it.
    EXPECT_EQ(vek_child_take_tag(&next, children, VEK_CHILD_COUNT), 0xFFFE);
    EXPECT_EQ(next, 0xFFFF);
    // 0xFFFF, then 0 after the wrap, then 1 and 2 are taken.
    EXPECT_EQ(vek_child_take_tag(&next, children, VEK_CHILD_COUNT), 3);
    EXPECT_EQ(next, 4);
    // A counter that stands at 0 must not hand out 0, since that would look like a record without
    // a tag.
    uint16_t zero = 0;
    // Clearing this record frees tag 1, so the search from 0 stops at 1. Were it still held, 1 and
    // 2 would both be skipped and the answer would be 3.
    children[1].tag = 0;
    EXPECT_EQ(vek_child_take_tag(&zero, children, VEK_CHILD_COUNT), 1);
}

TEST(CompanionLogs, PlainNamesMoveTheLastLogTimestampedNamesAreNew) {
    std::string log, moved;
    // With the flag false the number 77 appears in neither name. With it true, below, the number
    // goes into both, and in the moved name it follows the ".1".
    ASSERT_EQ(vek_child_log_paths("/logs", "ptp", false, 77, &log, &moved), VEL_ERR_SUCCESS);
    EXPECT_EQ(log, "/logs/ptp.log");
    EXPECT_EQ(moved, "/logs/ptp.1.log");
    ASSERT_EQ(vek_child_log_paths("/logs", "ulka", true, 77, &log, &moved), VEL_ERR_SUCCESS);
    EXPECT_EQ(log, "/logs/ulka_77.log");
    EXPECT_EQ(moved, "/logs/ulka.1_77.log");
    // The folder alone already has VEK_PATH_SIZE characters, so no file name can fit after it and
    // the call has to report truncation.
    const std::string deep(VEK_PATH_SIZE, 'd');
    EXPECT_EQ(vek_child_log_paths(deep.c_str(), "ptp", false, 0, &log, &moved),
              VEL_ERR_TRUNCATED);
}

// Gives each test its own folder with the companion programs in it. The folder is declared first
// because the companions are built from its path, and members are destroyed in reverse order, so
// the folder outlasts them.
class CompanionProcess : public ::testing::Test {
  protected:
    vek_test::TempDir dir_{"vek_children_"};
    Companions companions_{dir_.path()};

    // Returns the whole file as text. A file that cannot be opened reads as an empty string, so a
    // test that must tell a missing file from an empty one has to check for the file itself.
    std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(CompanionProcess, EachLaunchAppendsToAFreshLogAndMovesTheLastAside) {
    const std::string log = dir_.at("ptp.log");
    const std::string moved = dir_.at("ptp.1.log");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the launch moves it aside.
    std::ofstream(log) << "first run\n";
    companions_.set_mode("ptp", "exit");
    vek_child child{};
    ASSERT_EQ(vek_child_spawn({dir_.at("ptp"), "-x"}, log, moved, &child), VEL_ERR_SUCCESS);
    EXPECT_GT(child.process.pid, 0);
    EXPECT_EQ(read(moved), "first run\n");
    // The wait collects the exit status, and only then are the fields checked below filled in. It
    // also makes sure the program has run before its recorded calls are read.
    ASSERT_TRUE(vek_child_wait(&child, vel_utime{5, 0}));
    // A pid of 0 marks a record with no process, so a later kill or reap has nothing to act on.
    // The status and the exit time stay readable.
    EXPECT_EQ(child.process.pid, 0);
    EXPECT_TRUE(WIFEXITED(child.process.status));
    EXPECT_EQ(WEXITSTATUS(child.process.status), 3);
    EXPECT_GT(child.exit_time.seconds + child.exit_time.microseconds, 0);
    EXPECT_EQ(companions_.calls("ptp").back().argv, (Strings{dir_.at("ptp"), "-x"}));
}

TEST_F(CompanionProcess, MissingAndUnrunnableProgramsAreRefusedBeforeAnythingRuns) {
    vek_child child{};
    companions_.remove("ptp");
    EXPECT_EQ(vek_child_spawn({dir_.at("ptp")}, dir_.at("ptp.log"), dir_.at("ptp.1.log"), &child),
              VEL_ERR_NOTFOUND);
    // Mode 0644 takes away the owner's execute bit while leaving the file in place, so the refusal
    // has to be the access error and not the missing-file one.
    chmod(dir_.at("ulka").c_str(), 0644);
    // Root may run what it cannot execute by its bits elsewhere; the check
    // holds root to the owner's bits too.
    EXPECT_EQ(vek_child_spawn({dir_.at("ulka")}, dir_.at("ulka.log"), dir_.at("ulka.1.log"),
                              &child),
              VEL_ERR_ACCES);
    EXPECT_EQ(child.process.pid, 0);
    EXPECT_TRUE(companions_.calls("ulka").empty());
}

// The service runs its companions as root: one that another user could
// have put there is not run, and a launch that runs nothing leaves the
// last log where it is.
TEST_F(CompanionProcess, ACompanionOfAnotherUserIsNotStartedAndTheLastLogStays) {
    const std::string ptp = dir_.at("ptp");
    const struct Case {
        const char* what;
        bool root_only;
        // Prepares the program for the case. The functions return nothing because gtest's ASSERT
        // macros may be used only in functions returning void.
        std::function<void()> make;
        vel_error_t expected;
        std::string line;  // logged at Warning
    } cases[] = {
        {"another user's", true, [&] { ASSERT_EQ(chown(ptp.c_str(), 65534, 65534), 0); },
         VEL_ERR_ACCES,
         "vek_child_spawn: program " + ptp +
             " belongs to another user (owner 65534, group 65534, mode 0755): another user could "
             "choose what the service runs; not started\n"},
        {"missing", false, [&] { companions_.remove("ptp"); }, VEL_ERR_NOTFOUND, ""},
    };
    for (const Case& c : cases) {
        // Giving a file to another user needs root, so that case is passed over otherwise while
        // the remaining ones still run.
        if (c.root_only && geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(c.what);
        // Removed and installed again on each pass, so that the owner changed by one case, or the
        // file it removed, does not carry over into the next.
        companions_.remove("ptp");
        companions_.install("ptp");
        std::ofstream(dir_.at("ptp.log")) << "last run\n";
        c.make();
        // A new capture for each case keeps one case's warning out of the next one's check, which
        // expects no line at all for the missing program.
        vek_test::LogCapture log;
        vek_child child{};
        EXPECT_EQ(
            vek_child_spawn({ptp}, dir_.at("ptp.log"), dir_.at("ptp.1.log"), &child, log.log()),
            c.expected);
        EXPECT_EQ(child.process.pid, 0);
        EXPECT_EQ(read(dir_.at("ptp.log")), "last run\n");
        // The moved name must not exist either. Together with the unchanged log above, this shows
        // that the program is checked before any log is moved.
        EXPECT_NE(access(dir_.at("ptp.1.log").c_str(), F_OK), 0);
        EXPECT_EQ(log.lines_with("vek_child_spawn"), c.line.empty() ? Strings{} : Strings{c.line});
        if (!c.line.empty()) {
            EXPECT_TRUE(log.has(VEL_LOGLEVEL_WARNING, c.line));
        }
    }
    EXPECT_TRUE(companions_.calls("ptp").empty());
}

TEST_F(CompanionProcess, KillAndReapTouchOnlyTheRecordsOwnProcess) {
    // The second record is left empty on purpose: it is the one with no process to kill.
    vek_child children[2]{};
    ASSERT_EQ(vek_child_spawn({dir_.at("ulka")}, dir_.at("ulka.log"), dir_.at("ulka.1.log"),
                              &children[0]),
              VEL_ERR_SUCCESS);
    // A child of the test that the records do not list keeps its status.
    pid_t other = vek_test::start_program({"/bin/sh", "-c", "exit 5"});
    ASSERT_GT(other, 0);
    // The first companion is still running, so nothing is reaped. The shell may have ended
    // already, and a reap that waited for any child, not just the listed ones, would take its
    // status here and make the last check fail.
    EXPECT_EQ(vek_children_reap(children, 2), 0u);
    // The empty record has pid 0, and kill() given 0 signals the caller's whole process group, the
    // test included. The call must answer not found instead of passing the 0 on.
    EXPECT_EQ(vek_child_kill(&children[1]), VEL_ERR_NOTFOUND);
    EXPECT_EQ(vek_child_kill(&children[0]), VEL_ERR_SUCCESS);
    ASSERT_TRUE(vek_child_wait(&children[0], vel_utime{5, 0}));
    // Ended by a signal, not by an exit of its own, which shows that the kill and not the
    // program's normal end finished it.
    EXPECT_TRUE(WIFSIGNALED(children[0].process.status));
    int status = 0;
    ASSERT_TRUE(vek_test::wait_program(&other, std::chrono::seconds(5), &status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

// --- Linux side ---------------------------------------------------------------------------

TEST(PlatformLinux, TheSystemVersionIsTheKernelReleasesFirstThreeNumbers) {
    // Numbers absent from the release count as 0, and text after the third is ignored. The third
    // is held at the 16-bit limit: 300000 gives 0xFFFF, where plain truncation would give 37856.
    struct Case {
        const char* release;
        uint8_t major, minor;
        uint16_t third;
    } cases[] = {{"6.1.0-18-amd64", 6, 1, 0},
                 {"5.15.153.1-microsoft-standard", 5, 15, 153},
                 {"6.8", 6, 8, 0},
                 {"4.19.300000", 4, 19, 0xFFFF},
                 {"7", 7, 0, 0}};
    for (const Case& c : cases) {
        uint8_t major = 0, minor = 0;
        uint16_t third = 0;
        ASSERT_EQ(vek_platform_os_version_from(c.release, &major, &minor, &third),
                  VEL_ERR_SUCCESS)
            << c.release;
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
        EXPECT_EQ(third, c.third) << c.release;
    }
    uint8_t major = 0, minor = 0;
    uint16_t third = 0;
    // A release that does not begin with a number is an error and not version 0.0.0.
    EXPECT_EQ(vek_platform_os_version_from("linux", &major, &minor, &third), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vek_platform_os_version(&major, &minor, &third), VEL_ERR_SUCCESS);
    EXPECT_GT(major, 0);
}

// The lock files of the service: the card's running lock in the run folder
// and the service's hold on its preferences folder are the same mechanism.
class LockFile : public ::testing::Test {
  protected:
    // Runs after each test, including those that released the lock themselves or never got it, so
    // releasing a descriptor of -1 has to do nothing.
    void TearDown() override { vek_lock_file_release(&fd_); }
    vel_error_t acquire(vek_lock_file_terms terms = VEK_LOCK_FILE_ANY_MODE) {
        // Cleared first, so that a reason seen afterwards comes from this attempt and an empty one
        // means that this attempt gave none.
        why_.clear();
        return vek_lock_file_acquire(folder_.c_str(), "run", "ComVelmorinPelixRunning", terms,
                                     &fd_, &why_);
    }
    // What the preferences hold says of a lock file of this mode.
    std::string others_may_open(const char* mode) const {
        return path_ + " may be opened by others (mode " + mode +
               "): remove it while no service runs, and the next start makes a new one of "
               "mode 0600";
    }

    vek_test::TempDir dir_{"vek_lock_"};
    // Neither "run" nor "vek" exists at the start, so a test either leaves the lock code to make
    // both or makes them itself with the modes it needs. The members below are built from this
    // one, so their order matters.
    std::string folder_ = dir_.at("run/vek");
    std::string path_ = folder_ + "/ComVelmorinPelixRunning";
    int fd_ = -1;
    std::string why_;
};

TEST_F(LockFile, IsAFileInAPrivateFolderThatOutlivesItsRelease) {
    ASSERT_EQ(acquire(), VEL_ERR_SUCCESS) << why_;
    struct stat folder {};
    ASSERT_EQ(stat(folder_.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    struct stat held {};
    ASSERT_EQ(stat(path_.c_str(), &held), 0);
    EXPECT_EQ(held.st_mode & 0777, 0600u);
    // A flock lock belongs to the open file, which a child process shares. Without close-on-exec,
    // a companion started by the service would keep the lock held after the service had closed its
    // own descriptor.
    EXPECT_EQ(fcntl(fd_, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no program it starts holds it";

    vek_lock_file_release(&fd_);
    EXPECT_EQ(fd_, -1);
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0) << "the file stays for whoever waits on it";
    // The same inode means the file was neither removed nor replaced. If it were, one process
    // could lock the old file and another the new one, and both would believe they held the lock.
    EXPECT_EQ(after.st_ino, held.st_ino);
    // Released by the close alone: another open file takes it at once.
    const int other = open(path_.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    // A separate open() has a lock of its own even within one process, so this would fail with
    // LOCK_NB if the first descriptor were still holding it.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(LockFile, AnotherProgramHoldingItGivesTryAgain) {
    if (vek_manager_test::LockHolder::flock() == nullptr) {
        GTEST_SKIP() << "util-linux's flock is not installed";
    }
    // Taken and released once only to make the folder and the file, so that the other program has
    // a file to lock.
    ASSERT_EQ(acquire(), VEL_ERR_SUCCESS) << why_;
    vek_lock_file_release(&fd_);
    {
        vek_manager_test::LockHolder holder(path_, dir_.at("holder.pid"));
        ASSERT_TRUE(holder.ok());
        EXPECT_EQ(acquire(), VEL_ERR_TRYAGAIN);
        EXPECT_EQ(fd_, -1);
        EXPECT_EQ(why_, path_ + " is held by another process");
    }
    // The holder ended with the block above, and its lock with it, so the same call now succeeds.
    EXPECT_EQ(acquire(), VEL_ERR_SUCCESS) << why_;
}

// Whatever stands in the folder's place, nothing is made there or through
// it; and only a regular file of the service's user is its lock, so that a
// lock another user's file holds never reads as another service's. On the
// preferences hold's terms a file its group or others may open is not its
// own either, and it is left as it is (a changed mode would not take back
// a descriptor opened already); the running lock, in a folder of 0700,
// still takes it.
TEST_F(LockFile, WhatIsNotTheServicesOwnGetsNoLockAndNothingIsMadeThroughIt) {
    // The parent is made once here, so each case has to set up only the last folder and whatever
    // stands in it.
    ASSERT_EQ(mkdir(dir_.at("run").c_str(), 0755), 0);
    const std::string target = dir_.at("target");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const auto own_folder = [&] { ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0); };
    struct Case {
        const char* what;
        std::function<void()> make;
        // The exact refusal expected. It is empty for the one case that succeeds.
        std::string why;
        vek_lock_file_terms terms = VEK_LOCK_FILE_ANY_MODE;
        mode_t planted = 0;  // a lock file of this mode is there first, and must stay so
        vel_error_t result = VEL_ERR_ACCES;
    };
    std::vector<Case> cases = {
        {"a folder others may write to",
         [&] {
             own_folder();
             // The mode is set by chmod because the one given to mkdir is reduced by the process's
             // umask, which would usually remove the write bits this case needs.
             ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
         },
         "run folder " + folder_ + " is not the service's own (owner " +
             std::to_string(geteuid()) + ", mode 0777)"},
        {"a link to a folder of its own",
         [&] { ASSERT_EQ(symlink(target.c_str(), folder_.c_str()), 0); },
         "run folder " + folder_ + " is a symbolic link"},
        {"a file in the folder's place", [&] { std::ofstream(folder_) << "x"; },
         "run folder " + folder_ + " is not a folder"},
        {"a link in the lock file's place",
         [&] {
             own_folder();
             // The link points to a name that does not exist yet. Opening it with creation and
             // following it would make "made" in the target folder, which the count of entries at
             // the end of the loop would catch.
             ASSERT_EQ(symlink((target + "/made").c_str(), path_.c_str()), 0);
         },
         path_ + " is a symbolic link"},
        {"a FIFO in the lock file's place",
         [&] {
             own_folder();
             ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
         },
         path_ + " is not a regular file of the service's user"},
        {"a lock file of 0644 on the hold's terms", own_folder, others_may_open("0644"),
         VEK_LOCK_FILE_OWNER_ONLY, 0644},
        {"a lock file of 0640 on the hold's terms", own_folder, others_may_open("0640"),
         VEK_LOCK_FILE_OWNER_ONLY, 0640},
        {"a lock file of 0606 on the hold's terms", own_folder, others_may_open("0606"),
         VEK_LOCK_FILE_OWNER_ONLY, 0606},
        {"a lock file of 0644 taken as the running lock", own_folder, "", VEK_LOCK_FILE_ANY_MODE,
         0644, VEL_ERR_SUCCESS},
    };
    if (geteuid() == 0) {
        cases.push_back({"a lock file of another user",
                         [&] {
                             own_folder();
                             std::ofstream(path_) << "";
                             ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
                         },
                         path_ + " is not a regular file of the service's user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        struct stat planted {};
        // Planted only after the case's own setup has made the folder. The inode and mode are kept
        // to show later that the attempt neither replaced the file nor changed its permissions.
        if (c.planted != 0) {
            std::ofstream(path_) << "";
            ASSERT_EQ(chmod(path_.c_str(), c.planted), 0);
            ASSERT_EQ(stat(path_.c_str(), &planted), 0);
        }
        EXPECT_EQ(acquire(c.terms), c.result);
        EXPECT_EQ(why_, c.why);
        EXPECT_EQ(fd_ >= 0, c.result == VEL_ERR_SUCCESS);
        // Closes the lock of the case that succeeds before its folder is deleted, and sets the
        // descriptor back to -1 for the next case.
        vek_lock_file_release(&fd_);
        struct stat st {};
        if (c.planted != 0) {
            ASSERT_EQ(lstat(path_.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, planted.st_ino) << "the planted file stays";
            EXPECT_EQ(st.st_mode & 07777, c.planted) << "and keeps its mode";
        } else {
            // Holds if there is nothing at the path, if what is there is not a regular file, such
            // as the planted link or FIFO, or if it belongs to another user. lstat looks at a link
            // itself and not at what it points to.
            EXPECT_TRUE(lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                        st.st_uid != geteuid())
                << "no lock file made";
        }
        DIR* made = opendir(target.c_str());
        ASSERT_NE(made, nullptr);
        int entries = 0;
        while (const dirent* e = readdir(made)) {
            // Leaves out "." and "..", which each folder lists, along with other names that begin
            // with a dot.
            entries += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(made);
        EXPECT_EQ(entries, 0) << "nothing made through a link";
        // Clears the way for the next case, which makes its own entry at this path. Where the path
        // is a link, rm removes the link and leaves the target folder for the cases that follow.
        ASSERT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);
    }
}

// The mode is looked at before the lock is tried: a shared lock held through
// a file others may open reads as that file's refusal, never as another
// service holding it.
TEST_F(LockFile, AFileOthersMayOpenIsRefusedForItsModeWhileAnotherOpenFileHoldsItShared) {
    ASSERT_EQ(mkdir(dir_.at("run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    std::ofstream(path_) << "";
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    const int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // A shared lock through a read-only descriptor is enough to block an exclusive one. If the
    // lock were tried before the mode was checked, the result would be try again instead of the
    // access error.
    ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(acquire(VEK_LOCK_FILE_OWNER_ONLY), VEL_ERR_ACCES);
    EXPECT_EQ(why_, others_may_open("0644"));
    EXPECT_EQ(fd_, -1);
    close(other);
}

// A process started with its standard descriptors closed would otherwise get
// the lock's descriptor among them, and its own output would go into the
// lock file.
TEST_F(LockFile, ItsDescriptorIsNeverAStandardOne) {
    // Done in a child process because closing the standard descriptors here would cut off the test
    // program's own output. The child can report only through its exit status, so it uses numbers
    // in place of gtest's checks.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // open() returns the lowest free number, so with 0, 1 and 2 closed the next files opened
        // would land exactly there.
        close(0);
        close(1);
        close(2);
        int fd = -1;
        std::string why;
        if (vek_lock_file_acquire(folder_.c_str(), "run", "ComVelmorinPelixRunning",
                                  VEK_LOCK_FILE_ANY_MODE, &fd, &why) != VEL_ERR_SUCCESS) {
            // _exit ends the child without running exit handlers or flushing the output buffers
            // copied from the parent, which could otherwise be written twice.
            _exit(10);
        }
        for (int standard = 0; standard < 3; ++standard) {
            // F_GETFD fails with -1 on a closed descriptor, so another answer means something was
            // opened on a standard number and not closed again.
            if (fcntl(standard, F_GETFD) != -1) {
                _exit(11);  // left open: the folder's or the lock's first descriptor
            }
        }
        _exit(fd > 2 ? 0 : 12);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not taken, 11: a standard one left open, 12: below 3";
}

}  // namespace
