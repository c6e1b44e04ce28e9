// The shared helpers' own promises where a fault would let other tests pass
// wrongly: a fixture with a stray character or an odd digit fails, a wait
// reports a condition that never holds, a temporary folder goes away with
// its contents, a program that outlives its limit is stopped.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/test_support.h"

namespace {

using namespace std::chrono_literals;
using vek_test::Bytes;
using vek_test::hex;

// In the first fixture the 99 sits inside the comment and is skipped, while the ff after the
// newline is read again, so five bytes come out.
TEST(HexFixture, ReadsDigitsInPairsSkippingBlanksAndComments) {
    EXPECT_EQ(hex("01 02\t0A0b // a comment 99\n ff"), (Bytes{0x01, 0x02, 0x0A, 0x0B, 0xFF}));
    // In the list forms a comment ends with its own line, so "// protocol" does not swallow the
    // digits of later lines, and an empty line adds nothing.
    EXPECT_EQ(hex({"0102 // protocol", "", "00 10 // length"}), (Bytes{0x01, 0x02, 0x00, 0x10}));
    EXPECT_EQ(hex(std::vector<std::string>{"ab", "cd // x"}), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(hex(""), Bytes{});
    // hex_zeros(3) is six '0' characters; with the leading "00" that makes eight digits, hence
    // four zero bytes.
    EXPECT_EQ(hex("00" + vek_test::hex_zeros(3)), Bytes(4, 0));
}

TEST(HexFixture, AStrayCharacterOrAnOddDigitFailsTheTest) {
    // EXPECT_NONFATAL_FAILURE accepts exactly one failure holding the given text. In "0x123" the x
    // is reported and skipped, and the digits 0, 1, 2, 3 still pair up, so the check for an odd
    // count adds no second failure.
    EXPECT_NONFATAL_FAILURE(hex("0x123"), "holds 'x'");
    // 01 makes a byte and the 2 stays behind as an unpaired digit, which is what gets reported.
    EXPECT_NONFATAL_FAILURE(hex("012"), "odd number of hex digits");
    // A comment that starts with a single slash is not a comment.
    EXPECT_NONFATAL_FAILURE(hex("01 / 02"), "holds '/'");
}

TEST(BytesFixture, BigEndianFieldsAndSums) {
    EXPECT_EQ(vek_test::be16({0x0102, 0xFFFE}), (Bytes{0x01, 0x02, 0xFF, 0xFE}));
    EXPECT_EQ(vek_test::be32({0x01020304}), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(vek_test::text_bytes("ab") + hex("00"), (Bytes{'a', 'b', 0x00}));
    // The empty braces are a part of no bytes: it must neither add anything nor end the joining
    // early.
    EXPECT_EQ(vek_test::concat({hex("01"), {}, hex("0203")}), (Bytes{0x01, 0x02, 0x03}));
}

TEST(BoundedWait, ReportsWhetherTheConditionHeldWithinTheLimit) {
    // Atomic because one thread writes it while another polls it.
    std::atomic<bool> set{false};
    std::thread t([&] { set = true; });
    EXPECT_TRUE(vek_test::wait_until([&] { return set.load(); }, 5000ms));
    // The thread refers to a local of this test, and destroying a std::thread that is still
    // joinable terminates the program, so it is joined here.
    t.join();
    // Taken before the wait starts, so that the difference covers all of it: a wait that gives up
    // before its 20 ms fails the check below.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(vek_test::wait_until([] { return false; }, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

    vek_test::Flag flag;
    // Nothing has set the flag yet, so this wait can only run out. The setter thread starts after
    // it for that reason.
    EXPECT_FALSE(flag.wait(1ms));
    std::thread setter([&] { flag.set(); });
    EXPECT_TRUE(flag.wait());
    setter.join();
    EXPECT_TRUE(flag.is_set());
}

TEST(TempDir, IsRemovedWithWhatItHolds) {
    // Declared outside the block because the path is still needed once the TempDir, and the string
    // it holds, are gone.
    std::string path;
    {
        vek_test::TempDir dir("ts_selftest_");
        ASSERT_TRUE(dir.ok());
        path = dir.path();
        // rfind with position 0 can match only at the very start, which makes this a test for the
        // prefix.
        EXPECT_EQ(path.rfind("/tmp/ts_selftest_", 0), 0u) << path;
        // A folder with a file inside makes the removal recursive: a plain rmdir of the top folder
        // would fail on it.
        ASSERT_EQ(mkdir(dir.at("sub").c_str(), 0755), 0);
        // The temporary stream closes at the end of the statement, so the file is on disk before
        // the TempDir's destructor runs.
        std::ofstream(dir.at("sub/file")) << "x";
    }
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << path << " is still there";
}

TEST(LogCapture, KeepsLinesWithTheirLevelsUpToTheThreshold) {
    vek_test::LogCapture capture(VEL_LOGLEVEL_WARNING);
    vel_log(capture.log(), VEL_LOGLEVEL_ERROR, "first %d\n", 1);
    vel_log(capture.log(), VEL_LOGLEVEL_INFO, "too detailed\n");
    // Logged from a second thread, so the capture has to take lines from other threads too.
    // "first" was logged before this thread began, which fixes the order that lines() is compared
    // with.
    std::thread other([&] { vel_log(capture.log(), VEL_LOGLEVEL_WARNING, "second\n"); });
    EXPECT_TRUE(capture.wait_for("second", 5000ms));
    other.join();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first 1\n", "second\n"}));
    EXPECT_TRUE(capture.has(VEL_LOGLEVEL_ERROR, "first"));
    // The level and the text must match on the same line: there is a warning and there is a
    // "first", but no warning that says "first".
    EXPECT_FALSE(capture.has(VEL_LOGLEVEL_WARNING, "first"));
    EXPECT_EQ(capture.count("too detailed"), 0u);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RunProgram, ReportsTheExitStatusAndStopsAProgramPastItsLimit) {
    const char* sh = vek_test::find_program({"/bin/sh", "/usr/bin/sh"});
    ASSERT_NE(sh, nullptr);
    EXPECT_TRUE(vek_test::run_program({sh, "-c", "exit 0"}));
    // The program runs and ends in time, yet counts as failed, since only exit status 0 is a
    // success.
    EXPECT_FALSE(vek_test::run_program({sh, "-c", "exit 3"}));
    // The fork succeeds here and the exec fails in the child, which then exits with 127;
    // run_program turns that into false.
    EXPECT_FALSE(vek_test::run_program({"/nonexistent/program"}));
    const auto t0 = std::chrono::steady_clock::now();
    // With exec the shell becomes the sleep, so the process that gets killed at the limit is the
    // sleeping one and not just a shell in front of it.
    EXPECT_FALSE(vek_test::run_program({sh, "-c", "exec sleep 30"}, 100ms));
    // Far below the 30 seconds of the sleep, so passing means that the program was stopped and not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(UdpPeer, ExchangesDatagramsOnLoopback) {
    vek_test::UdpPeer a;
    vek_test::UdpPeer b;
    ASSERT_NE(a.port(), 0);
    EXPECT_TRUE(b.poll().empty());
    // The last argument cuts the datagram: two of the three bytes are sent, and b must see 01 02.
    a.send_to(b.port(), hex("01 02 03"), 2);
    vel_sockaddr from{};
    EXPECT_EQ(b.wait(vel_utime{2, 0}, &from), hex("0102"));
    EXPECT_EQ(vel_sockaddr_port(&from), a.port());
    // Two datagrams are queued: receive() takes the older one, 04, and drain() has to discard the
    // 05 for the last poll to find nothing.
    a.send_to(b.port(), hex("04"));
    a.send_to(b.port(), hex("05"));
    EXPECT_EQ(b.receive(), hex("04"));
    b.drain();
    EXPECT_TRUE(b.poll().empty());
}

// The fault injector is what other tests trust to fail a call they cannot
// make fail otherwise: it must fail exactly the calls its rules name.
TEST(SyscallFault, FailsTheCallsARuleNamesWithItsErrorAndNoOthers) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    vek_test::TempDir dir;
    const std::string target = dir.at("target.json");
    const std::string other = dir.at("other.json");
    // Both files exist before the faults apply, so an open that fails below fails because of a
    // rule and not for want of a file.
    for (const std::string& p : {target, other}) {
        std::ofstream(p) << "{}";
    }
    // The second open of the target fails, once; links fail with EPERM; the
    // folder's flush fails, not its files'; the target's lock fails with
    // ENOLCK, the folder's read with EIO, the target's writes with ENOSPC.
    const std::vector<vek_test::SyscallFault> faults = {
        {"open", "target.json", EIO, 1, 1},
        {"link", "", EPERM},
        {"fsync", dir.path() + "$", EIO},
        {"flock", "target.json", ENOLCK},
        {"getdents64", dir.path() + "$", EIO},
        {"write", "target.json", ENOSPC},
    };
    const vek_test::FaultRun run = vek_test::run_with_faults(
        [&] {
            // Each check below owns one bit and sets it when it goes wrong. A status of 68, for
            // example, is 4 + 64: the third open of the target and the flush of the folder.
            int result = 0;
            auto opens = [](const std::string& p) {
                const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
                // Kept before close(), which may change errno.
                const int err = fd < 0 ? errno : 0;
                if (fd >= 0) {
                    close(fd);
                }
                return err;
            };
            // The open rule lets one call pass and then fails one, so the three opens of the
            // target must give success, EIO, success.
            result |= opens(target) == 0 ? 0 : 1;
            result |= opens(target) == EIO ? 0 : 2;
            result |= opens(target) == 0 ? 0 : 4;
            result |= opens(other) == 0 ? 0 : 8;
            // The empty path in the link rule names no particular file, and the call must fail all
            // the same.
            const bool linked = link(other.c_str(), (other + ".copy").c_str()) == 0;
            result |= !linked && errno == EPERM ? 0 : 16;
            auto flushes = [](const std::string& p, int flags) {
                const int fd = open(p.c_str(), flags | O_CLOEXEC);
                // When the open fails, fsync is not called, so errno belongs to whichever of the
                // two calls failed.
                const int err = fd < 0 || fsync(fd) != 0 ? errno : 0;
                if (fd >= 0) {
                    close(fd);
                }
                return err;
            };
            // This file's path begins with the folder's path. The check passes only if the "$"
            // keeps the rule off paths that go on below the folder.
            result |= flushes(other, O_RDONLY) == 0 ? 0 : 32;
            result |= flushes(dir.path(), O_RDONLY | O_DIRECTORY) == EIO ? 0 : 64;
            auto locks = [](const std::string& p) {
                const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
                const int err = fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
                if (fd >= 0) {
                    close(fd);
                }
                return err;
            };
            result |= locks(other) == 0 ? 0 : 128;
            // The open rule was used up by the second open, so the open inside locks() succeeds
            // and ENOLCK can come only from flock.
            result |= locks(target) == ENOLCK ? 0 : 256;
            auto walks = [](const std::string& p) {
                DIR* d = opendir(p.c_str());
                if (d == nullptr) {
                    return errno;
                }
                // readdir returns null both at the end of the folder and on an error; only an
                // errno cleared beforehand tells them apart.
                errno = 0;
                while (readdir(d) != nullptr) {
                }
                const int err = errno;
                closedir(d);
                return err;
            };
            result |= walks(dir.path()) == EIO ? 0 : 512;
            auto writes = [](const std::string& p) {
                const int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
                // The rule says "write" and the call made here is pwrite, so the rule must cover
                // that form as well.
                const int err = fd < 0 || pwrite(fd, "x", 1, 0) != 1 ? errno : 0;
                if (fd >= 0) {
                    close(fd);
                }
                return err;
            };
            result |= writes(other) == 0 ? 0 : 1024;
            result |= writes(target) == ENOSPC ? 0 : 2048;
            return result;
        },
        faults);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.status, 0) << "bits of the checks that failed";
    // One failure for each of the six rules: the second open, the link, the folder's fsync, the
    // target's flock, the folder's read and the target's write.
    EXPECT_EQ(run.injected, 6);
    struct stat st {};
    EXPECT_NE(stat((other + ".copy").c_str(), &st), 0);  // the link was not made

    vek_test::SyscallFault parsed;
    // Formatting, parsing and formatting again must give back the same text, with the two counts
    // 1:1 at its end.
    ASSERT_TRUE(vek_test::parse_syscall_fault(vek_test::format_syscall_fault(faults[0]), &parsed));
    EXPECT_EQ(vek_test::format_syscall_fault(parsed), "open:target.json:EIO:1:1");
    ASSERT_TRUE(vek_test::parse_syscall_fault("flock:x:ENOLCK", &parsed));
    EXPECT_EQ(parsed.error, ENOLCK);
    ASSERT_TRUE(vek_test::parse_syscall_fault("getdents64:x:EIO", &parsed));
    // In turn: no error name, a call that is not accepted, an unknown error name, a negative
    // count, a field too many, and a count that is not a number.
    for (const char* bad : {"open:x", "read:x:EIO", "open:x:EBOGUS", "open:x:EIO:-1",
                            "open:x:EIO:1:2:3", "open:x:EIO:one"}) {
        EXPECT_FALSE(vek_test::parse_syscall_fault(bad, &parsed)) << bad;
    }
}

// A program of several threads: a call its second thread makes fails, the
// injector says so and ends with the program's own status.
TEST(SyscallFault, TheInjectorProgramFailsACallOfAnyThreadAndPassesTheStatusOn) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    vek_test::TempDir dir;
    const std::string target = dir.at("target.json");
    std::ofstream(target) << "{}";
    // The script exits with 7 only when the open in its second thread raised errno 5, which is EIO
    // on Linux; an open that works or another error gives 1. The join makes sure the result is
    // there before it is compared.
    const std::string script =
        "import sys, threading\n"
        "result = []\n"
        "def reader():\n"
        "    try:\n"
        "        open(sys.argv[1]).close(); result.append('opened')\n"
        "    except OSError as e:\n"
        "        result.append(e.errno)\n"
        "t = threading.Thread(target=reader); t.start(); t.join()\n"
        "sys.exit(7 if result == [5] else 1)\n";
    // Both output streams go to this file, so it holds the injector's message as well as any
    // Python traceback.
    const std::string output = dir.at("output.txt");
    std::string why;
    pid_t pid = vek_test::start_program(
        vek_test::fault_inject_argv({{"open", "target.json", EIO}},
                                    {"/usr/bin/python3", "-c", script, target}),
        {output, true}, &why);
    ASSERT_GT(pid, 0) << why;
    int status = 0;
    ASSERT_TRUE(vek_test::wait_program(&pid, 30s, &status));
    ASSERT_TRUE(WIFEXITED(status));
    // 7 is the script's own status, so it shows both that the fault reached the thread and that
    // the injector passed the status on.
    EXPECT_EQ(WEXITSTATUS(status), 7) << vek_test::read_file(output);
    EXPECT_NE(vek_test::read_file(output).find("vek_fault_inject: failed open " + target + ": EIO"),
              std::string::npos)
        << vek_test::read_file(output);
}

}  // namespace
