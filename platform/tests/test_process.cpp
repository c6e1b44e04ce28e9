/*
 * Exercises the process and lock-file calls of vel_process.h against real children, pipes, signals
 * and /proc entries. A typical test spawns a child, waits for its end without taking its status,
 * then lets the call under test reap it; this order matters because reaping does not wait. The
 * fixture for these tests supplies a fresh directory and fails a test that leaves a child
 * unreaped. The lock tests add a logger writing into a temporary file and need a second process,
 * for which the program starts itself again with an environment variable set. Signal dispositions,
 * descriptors and the working directory belong to the whole process, so tests that change them put
 * them back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/vel_log.h"
#include "platform/vel_process.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"

extern char** environ;

namespace {

// An upper bound in milliseconds, not a delay: the waits return as soon as their event comes, so
// only a failing run spends the full ten seconds.
constexpr int kWaitMs = 10000;

// The lock-holder mode of this test program: a child started with
// VEL_TEST_LOCK_PATH set takes the lock, writes the result code as one byte
// on its standard output and, when it got the lock, keeps it until its
// standard input reaches end of file.
struct LockHolderMode {
    // Runs while the global object below is constructed, which is before main. A child in this
    // mode therefore ends in here and does not start the test framework, whose output would mix
    // with the code byte.
    LockHolderMode() {
        const char* path = std::getenv("VEL_TEST_LOCK_PATH");
        if (path == nullptr) {
            return;
        }
        vel_error_t err = vel_osx_acquire_global_lock(nullptr, path);
        char code = static_cast<char>(err);
        // Status 100 sets a failed report apart from a normal end. stop_holder accepts status 0
        // alone.
        if (write(STDOUT_FILENO, &code, 1) != 1) {
            _exit(100);
        }
        if (err == VEL_ERR_SUCCESS) {
            char c;
            // The bytes themselves are ignored; only the end of input counts. It comes once every
            // copy of the pipe's write end is closed, which also happens if the parent dies, so a
            // holder does not outlive its test run.
            while (read(STDIN_FILENO, &c, 1) > 0) {
            }
        }
        // Leaves without releasing the lock, so its file stays on disk and the lock ends with the
        // process. _exit also skips static destructors and exit handlers, which have no place
        // before main has begun.
        _exit(0);
    }
} g_lock_holder_mode;

// Waits until the process has ended, without reaping it.
bool wait_exited(pid_t pid, int timeout_ms = kWaitMs) {
    // A pidfd becomes readable when its process ends, and polling it leaves the exit status for
    // the later reap. The raw system call avoids depending on a C library that has a wrapper for
    // it.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        close(pidfd);
        return r == 1;
    }
    // Kernels before 5.3: look without reaping until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Any failure of pidfd_open leads here, not only an old kernel. For a pid that has already
    // been reaped waitid keeps failing too, so the answer is false after the whole timeout.
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        // WNOWAIT leaves the child reapable. With WNOHANG waitid also returns 0 when the child is
        // still running, and si_pid is then 0; hence the zeroed info on each pass and the
        // comparison with pid.
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Reads everything until end of file, with a bound on each wait.
std::string read_all(int fd) {
    // End of file needs every write end closed, so callers must close their own copies of it first
    // or the wait runs into its bound.
    std::string out;
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A pipe whose writers are gone makes poll return 1 even without data (POLLHUP), and the
        // read below then returns 0. A result other than 1 is a timeout or an error; what was read
        // so far is still returned.
        if (poll(&p, 1, kWaitMs) != 1) {
            ADD_FAILURE() << "no end of file within the bound";
            return out;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

using vek_test::read_file;

// Asks about any child at all. waitpid gives 0 while one is still running and a pid for one that
// has ended, which it reaps in passing; only -1 with ECHILD means there is none.
bool no_children_left() {
    int st;
    return waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

// Each test gets its own temporary directory and must have reaped all its children by the end,
// since a leftover would also disturb the check of the tests that follow.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override {
        EXPECT_TRUE(no_children_left()) << "a test left a child behind";
    }
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }

    // Spawns, waits for the end and reaps through the calls under test.
    void spawn_and_reap(const char* path, std::vector<const char*> args,
                        const vel_osx_child_fd_remap* remap, int* status) {
        // The vector is taken by value so that the null terminator exec needs can be added here;
        // callers list only the real arguments.
        args.push_back(nullptr);
        // Starts with values a successful spawn must not leave behind, so the checks below show
        // that it sets all three fields: the pid, a zero status and a zero reserved field.
        vel_osx_child_info child{-1, -1, 7};
        ASSERT_EQ(vel_osx_spawn_child(path, const_cast<char* const*>(args.data()), nullptr, remap,
                                      &child),
                  VEL_ERR_SUCCESS);
        EXPECT_GT(child.pid, 0);
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.reserved, 0u);
        // Reaping a child that still runs gives VEL_ERR_INVALIDDATA, so the end has to be awaited
        // first, and in a way that leaves the status in place.
        ASSERT_TRUE(wait_exited(child.pid));
        ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
        // A reaped record has pid 0, which keeps later calls from using a number the system may
        // have given to another process. The wait status stays in the record for the caller.
        EXPECT_EQ(child.pid, 0);
        *status = child.status;
    }

    vek_test::TempDir dir_{"vel_process_"};
    // Must stay declared after dir_: members are initialised in declaration order, and this one
    // reads the path of the other.
    const std::string root_ = dir_.path();
};

// --- Spawning, killing and reaping ----------------------------------------------------------

TEST_F(ProcessTest, SpawnedChildIsReapedWithItsExitStatus) {
    int status = -1;
    spawn_and_reap("/bin/true", {"/bin/true"}, nullptr, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    spawn_and_reap("/bin/sh", {"/bin/sh", "-c", "exit 3"}, nullptr, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    // A null argument vector gives the child its path alone.
    vel_osx_child_info child{};
    // The same null also stands for the environment and the descriptor plan, so this is the
    // shortest accepted call: a path and a record to fill.
    ASSERT_EQ(vel_osx_spawn_child("/bin/true", nullptr, nullptr, nullptr, &child), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(child.pid));
    EXPECT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
}

TEST_F(ProcessTest, RunningChildIsNotReapedUntilKilled) {
    const char* args[] = {"/bin/sleep", "60", nullptr};
    vel_osx_child_info child{};
    ASSERT_EQ(
        vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(args), nullptr, nullptr, &child),
        VEL_ERR_SUCCESS);
    // A refused reap must leave the record as it was, or the caller would lose the pid it needs to
    // try again.
    vel_osx_child_info before = child;
    EXPECT_EQ(vel_osx_reap_child(&child), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(child.pid, before.pid);
    EXPECT_EQ(child.status, before.status);

    // Sends SIGTERM, as the wait status below confirms, and leaves the pid in the record, so the
    // child can still be waited for and reaped.
    EXPECT_EQ(vel_osx_kill_child(&child), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(child.pid));
    // Reaping sets the record's pid to 0, so the number is saved for the checks on a process that
    // is gone.
    pid_t gone = child.pid;
    ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGTERM);

    // The record now has pid 0. That is answered with NOTFOUND without asking the system, unlike
    // the hand-made record below, whose pid is positive and does reach kill.
    EXPECT_EQ(vel_osx_kill_child(&child), VEL_ERR_NOTFOUND);
    vel_osx_child_info ended{gone, 0, 0};
    EXPECT_EQ(vel_osx_kill_child(&ended), VEL_ERR_SYSTEM);  // ESRCH
    // The system has no such child any more. The result is the same as for one that is still
    // running, so INVALIDDATA alone does not tell the two apart.
    EXPECT_EQ(vel_osx_reap_child(&ended), VEL_ERR_INVALIDDATA);
}

// A caught signal's handler of the parent's, still in place in the child
// until its exec, would take a SIGTERM sent right after the spawn and the
// program would then run on. Twenty rounds: the window is microseconds wide.
TEST_F(ProcessTest, ASignalSentAtOnceEndsTheChildInsteadOfMeetingTheParentsHandler) {
    // Static, so that the handler can reach it without a capture; a lambda that captures does not
    // convert to the plain function pointer sigaction needs. volatile sig_atomic_t is the type a
    // handler may write.
    static volatile sig_atomic_t caught = 0;
    struct sigaction handler {};
    handler.sa_handler = [](int) { caught = 1; };
    sigemptyset(&handler.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGTERM, &handler, &before), 0);
    const char* args[] = {"/bin/sleep", "30", nullptr};
    for (int round = 0; round < 20; ++round) {
        vel_osx_child_info child{};
        ASSERT_EQ(vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(args), nullptr,
                                      nullptr, &child),
                  VEL_ERR_SUCCESS);
        // Sent with plain kill and without any wait, so that the signal can arrive before the
        // child's exec, the moment this test is about.
        ASSERT_EQ(kill(child.pid, SIGTERM), 0);
        // Well below the 30 seconds of the sleep, so a child that swallowed the signal is found
        // out before it ends by itself.
        const bool ended = wait_exited(child.pid, 5000);
        if (!ended) {
            // A surviving child is killed and reaped before the assertion on its end, because a
            // failed assertion leaves the test at once and would leave the child behind.
            kill(child.pid, SIGKILL);
            wait_exited(child.pid);
        }
        ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
        ASSERT_TRUE(ended) << "round " << round << ": the child ran on";
        EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGTERM);
    }
    // Looks at this process's own variable: the signals were sent to the children and none may
    // have arrived here. A child that ran on is caught by the check in the loop.
    EXPECT_EQ(caught, 0);
    // The program starts with the parent's mask, not the full one held
    // around the fork.
    vel_osx_child_info child{};
    ASSERT_EQ(
        vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(args), nullptr, nullptr, &child),
        VEL_ERR_SUCCESS);
    std::string blocked;
    // Until the exec the entry may still show the mask held around the fork. Name and mask are
    // therefore taken from one reading of the file, and the mask that counts is from the reading
    // that first shows the name sleep.
    EXPECT_TRUE(vek_test::wait_until(
        [&] {
            std::ifstream status("/proc/" + std::to_string(child.pid) + "/status");
            std::string line;
            bool exec_done = false;
            while (std::getline(status, line)) {
                exec_done = exec_done || line == "Name:\tsleep";
                if (line.rfind("SigBlk:", 0) == 0) {
                    // 7 is the length of "SigBlk:". In "SigBlk:", a tab and sixteen digits, the
                    // search from index 7 skips the tab and the copy starts at index 8.
                    blocked = line.substr(line.find_first_not_of(" \t", 7));
                }
            }
            return exec_done;
        },
        std::chrono::milliseconds(kWaitMs)));
    // Sixteen hexadecimal digits hold one bit for each of 64 signals; all zero means none is
    // blocked. This expects the test program to block none itself.
    EXPECT_EQ(blocked, "0000000000000000");
    ASSERT_EQ(sigaction(SIGTERM, &before, nullptr), 0);
    ASSERT_EQ(vel_osx_kill_child(&child), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(child.pid));
    ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
}

// The system tells a child when the thread that started it ends; a
// process killed outright ends all its threads, so its children hear too.
// The starter lives on until the program runs, as a service's main thread
// does: one that ended before the child asked for the signal would not be
// seen to end (its process lives on as the parent).
TEST_F(ProcessTest, WithAParentDeathSignalTheChildEndsWhenItsStarterDoes) {
    // Set on this thread but used by a spawn on another, so the setting is not kept per thread. It
    // stays in force for later spawns until it is set back to 0 below.
    vel_osx_set_child_parent_death_signal(SIGTERM);
    vel_osx_child_info child{};
    // length goes in as the capacity of name and comes back as the length of the result, so it is
    // set afresh on every call.
    auto runs_sleep = [&] {
        char name[128];
        size_t length = sizeof name;
        return vel_osx_get_process_name_from_pid(name, &length, child.pid) == VEL_ERR_SUCCESS &&
               std::string(name, length) == "sleep";
    };
    std::thread starter([&] {
        const char* args[] = {"/bin/sleep", "30", nullptr};
        EXPECT_EQ(vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(args), nullptr,
                                      nullptr, &child),
                  VEL_ERR_SUCCESS);
        // The name changes with the exec, and the death signal is requested before that. Once this
        // holds, the thread may end without the request coming too late.
        EXPECT_TRUE(vek_test::wait_until(runs_sleep, std::chrono::milliseconds(kWaitMs)));
    });
    // The end of this thread is the event under test; the process itself carries on. The join also
    // makes the starter's writes to child visible here.
    starter.join();
    vel_osx_set_child_parent_death_signal(0);
    // Stops here if the spawn failed. With pid 0 the kill below would signal the whole process
    // group, this program included.
    ASSERT_GT(child.pid, 0);
    const bool ended = wait_exited(child.pid, 5000);
    // As above, a child that lived on is ended and reaped before the failing assertion, so that it
    // does not show up as a leftover as well.
    if (!ended) {
        kill(child.pid, SIGKILL);
        wait_exited(child.pid);
    }
    ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
    ASSERT_TRUE(ended) << "the child outlived the thread that started it";
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGTERM);

    // Without one (the default) a child lives on.
    std::thread plain([&] {
        const char* args[] = {"/bin/sleep", "30", nullptr};
        EXPECT_EQ(vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(args), nullptr,
                                      nullptr, &child),
                  VEL_ERR_SUCCESS);
    });
    plain.join();
    // Here the timeout is the expected result, so a passing run spends the full 200 ms. The bound
    // is short for that reason.
    EXPECT_FALSE(wait_exited(child.pid, 200));
    ASSERT_EQ(vel_osx_kill_child(&child), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(child.pid));
    ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
}

TEST_F(ProcessTest, NonPositiveProcessIdsNeverReachTheSystem) {
    // kill(-1) would signal every process we may signal; waitpid(0) or
    // waitpid(-1) would reap some other child and lose its status.
    const char* args[] = {"/bin/sleep", "60", nullptr};
    // A bystander: a child of ours that a stray kill or waitpid with a pid of 0 or -1 could hit.
    vel_osx_child_info other{};
    ASSERT_EQ(
        vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(args), nullptr, nullptr, &other),
        VEL_ERR_SUCCESS);
    vel_osx_child_info bad{-1, 0, 0};
    // kill tells the two values apart, with INVALIDPARAMETER for -1 and NOTFOUND for 0, while
    // reaping gives INVALIDDATA for both.
    EXPECT_EQ(vel_osx_kill_child(&bad), VEL_ERR_INVALIDPARAMETER);
    vel_osx_child_info zero{0, 0, 0};
    EXPECT_EQ(vel_osx_reap_child(&zero), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_osx_reap_child(&bad), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_osx_kill_child(&other), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(other.pid));
    // Success here shows that the bystander's status was still there to collect and that the
    // refused calls had not taken it.
    EXPECT_EQ(vel_osx_reap_child(&other), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_osx_kill_child(nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_osx_reap_child(nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(ProcessTest, ProgramCheckRefusesBeforeForking) {
    std::string plain = at("plain");
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    vel_osx_child_info child{};
    // Root is held to the owner's bits too, so this holds for every user.
    EXPECT_EQ(vel_osx_spawn_child(plain.c_str(), nullptr, nullptr, nullptr, &child), VEL_ERR_ACCES);
    // A directory has execute bits as well, but there they mean search permission. It is refused
    // like a file without them.
    EXPECT_EQ(vel_osx_spawn_child(root_.c_str(), nullptr, nullptr, nullptr, &child), VEL_ERR_ACCES);
    EXPECT_EQ(vel_osx_spawn_child(at("missing").c_str(), nullptr, nullptr, nullptr, &child),
              VEL_ERR_NOTFOUND);
    EXPECT_EQ(vel_osx_run_child(plain.c_str(), nullptr, nullptr, nullptr, nullptr), VEL_ERR_ACCES);
    // A refusal that came only from the child's exec would have needed a fork, and would have left
    // a child or been reported through its exit status. No child and a specific error show that
    // the check comes first.
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(vel_osx_spawn_child(nullptr, nullptr, nullptr, nullptr, &child),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_osx_spawn_child("/bin/true", nullptr, nullptr, nullptr, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_osx_run_child(nullptr, nullptr, nullptr, nullptr, nullptr),
              VEL_ERR_INVALIDPARAMETER);
}

// --- Descriptor plans and logs --------------------------------------------------------------

// Lists the child's open descriptors among 3 to 20, then writes to both outputs.
const char* kFdProbe =
    "for fd in 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do"
    " [ -e /proc/self/fd/$fd ] && echo open $fd; done; echo out; echo err >&2";

TEST_F(ProcessTest, PlanDuplicatesOntoTheOutputsAndClosesEverythingElse) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A descriptor the child would inherit without the sweep (no close-on-exec).
    int stray = dup(p[1]);
    // The probe script lists descriptors from 3 up, so the stray one must not have landed on a
    // standard number.
    ASSERT_GE(stray, 3);
    // One descriptor serves as the source for both outputs. The plan must not close p[1] after the
    // first copy, or the second would fail.
    vel_osx_child_fd_remap remap{VEL_OSX_CHILD_FD_CLOSE, p[1], p[1]};
    int status = -1;
    // The child ends before anyone reads the pipe, so its output has to fit the pipe's buffer; a
    // longer one would block it and the wait would time out.
    spawn_and_reap("/bin/sh", {"/bin/sh", "-c", kFdProbe}, &remap, &status);
    // This process still holds write ends after the child has ended. Both must go before the read,
    // which otherwise sees no end of file.
    close(p[1]);
    close(stray);
    // A descriptor that had slipped through would put a line such as "open 4" before these two.
    EXPECT_EQ(read_all(p[0]), "out\nerr\n");
    close(p[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProcessTest, DefaultPlanClosesOnlyStandardInput) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The child's output goes where the parent's goes: here, into the pipe.
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // From here until stdout is put back, whatever this program prints to it goes into the pipe
    // too, so the stretch is kept short.
    ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
    int status = -1;
    spawn_and_reap("/bin/sh", {"/bin/sh", "-c", kFdProbe}, &k_vel_osx_child_fd_remap_default,
                   &status);
    // Descriptor 1 is itself a copy of the pipe's write end. Putting the saved one back closes
    // that copy, and with p[1] closed as well the reader gets its end of file.
    ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
    close(saved);
    close(p[1]);
    // The error line goes to this program's own stderr, so the pipe gets the other one alone. No
    // "open" line appears although both pipe ends and the saved descriptor were open without
    // close-on-exec: the default plan closes those as well.
    EXPECT_EQ(read_all(p[0]), "out\n");
    close(p[0]);
}

// Gives an empty string instead of throwing when the link cannot be read, for instance because the
// descriptor is closed.
std::string fd_target(const std::string& fd_path) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(fd_path, ec);
    return ec ? std::string() : target.string();
}

// A closed entry must not leave the descriptor free: the program's first
// open would take it, and its output would land in that file.
TEST_F(ProcessTest, ClosedStandardDescriptorIsHeldByDevNull) {
    // The shell's own descriptors, read before its first redirection.
    const char* script =
        "echo \"$(readlink /proc/$$/fd/0)|$(readlink /proc/$$/fd/1)|$(readlink /proc/$$/fd/2)\""
        " > \"$1\"";
    for (int closed = 0; closed < 3; ++closed) {
        SCOPED_TRACE("closed descriptor " + std::to_string(closed));
        vel_osx_child_fd_remap remap{VEL_OSX_CHILD_FD_KEEP, VEL_OSX_CHILD_FD_KEEP,
                                     VEL_OSX_CHILD_FD_KEEP};
        // Pointers to members let the loop index pick the entry to close: 0 is standard input, 1
        // output and 2 error output.
        constexpr int32_t vel_osx_child_fd_remap::*kEntries[] = {
            &vel_osx_child_fd_remap::stdin_fd, &vel_osx_child_fd_remap::stdout_fd,
            &vel_osx_child_fd_remap::stderr_fd};
        remap.*kEntries[closed] = VEL_OSX_CHILD_FD_CLOSE;
        std::string report = at("report" + std::to_string(closed));
        int status = -1;
        // After the script, "sh" becomes $0 and the report's path $1, so the path needs no quoting
        // inside the script.
        spawn_and_reap("/bin/sh", {"/bin/sh", "-c", script, "sh", report.c_str()}, &remap,
                       &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string expected;
        for (int fd = 0; fd < 3; ++fd) {
            // Kept descriptors must lead where this process's own do. With descriptor 1 closed the
            // report reads: the target of 0, a bar, /dev/null, a bar, the target of 2.
            expected += fd == closed ? "/dev/null"
                                     : fd_target("/proc/self/fd/" + std::to_string(fd));
            expected += fd < 2 ? "|" : "\n";
        }
        EXPECT_EQ(read_file(report), expected);
    }
}

// A service started with some of its standard descriptors closed holds them
// itself; those that are open stay where they lead, and nothing else is left
// open. Each case closes the descriptors of its mask in a child of its own.
TEST_F(ProcessTest, HoldingTheStandardDescriptorsPutsDevNullOnlyOnThoseClosed) {
    std::ofstream(at("kept")) << "";
    // The kernel reports resolved paths in /proc. Without the canonical form a temporary directory
    // reached through a symbolic link would not compare equal.
    const std::string kept = std::filesystem::canonical(at("kept")).string();
    // Bit n closes descriptor n: 0b101 closes 0 and 2 and leaves 1 on the file. The last mask
    // closes nothing and checks that open descriptors are not touched.
    for (int closed : {0b001, 0b010, 0b100, 0b011, 0b101, 0b111, 0b000}) {
        SCOPED_TRACE("closed mask " + std::to_string(closed));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only async-signal-safe calls: the test program may have threads.
            const int file = open(kept.c_str(), O_RDWR);
            for (int fd = 0; fd < 3; ++fd) {
                if ((closed & (1 << fd)) != 0) {
                    close(fd);
                } else if (file < 0 || dup2(file, fd) != fd) {
                    _exit(10);
                }
            }
            close(file);
            // Counts up before the call and down after it, so the result is the difference: 4 open
            // before and 4 after give 0, while one more left open gives -1 and status 16.
            int above = 0;  // open descriptors from 3 up
            for (int fd = 3; fd < 1024; ++fd) {
                above += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
            }
            if (vel_osx_hold_standard_descriptors() != VEL_ERR_SUCCESS) {
                _exit(11);
            }
            for (int fd = 0; fd < 3; ++fd) {
                char link[32] = "/proc/self/fd/0";
                // The digit sits at index 14, after the fourteen characters of "/proc/self/fd/".
                // It is patched in place because building a string could allocate memory, which is
                // not async-signal-safe.
                link[14] = static_cast<char>('0' + fd);
                char target[4096];
                // readlink does not terminate its result, so one byte is kept back for the zero
                // added below.
                const ssize_t n = readlink(link, target, sizeof target - 1);
                if (n < 0) {
                    _exit(12);
                }
                target[n] = 0;
                const char* expected = (closed & (1 << fd)) != 0 ? "/dev/null" : kept.c_str();
                if (std::strcmp(target, expected) != 0) {
                    _exit(13 + fd);
                }
            }
            for (int fd = 3; fd < 1024; ++fd) {
                above -= fcntl(fd, F_GETFD) != -1 ? 1 : 0;
            }
            // The child reports through its exit status. A test macro would record a failure only
            // in the child's copy of the framework, and returning would run the remaining tests a
            // second time.
            _exit(above == 0 ? 0 : 16);
        }
        int status = -1;
        // May block without a bound, since the child has nothing to wait for and ends by itself.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "10: not set up, 11: failed, 12: a standard descriptor left closed, 13 to 15: "
               "descriptor 0 to 2 leads elsewhere, 16: a descriptor above 2 left open";
    }
}

TEST_F(ProcessTest, SpawnWithLogAppendsBothOutputsToTheFile) {
    std::string log = at("child.log");
    const char* args[] = {"/bin/sh", "-c", "echo one; echo two >&2", nullptr};
    // The second round shows that an existing log is added to and not cut short.
    for (int round = 0; round < 2; ++round) {
        vel_osx_child_info child{};
        ASSERT_EQ(vel_osx_spawn_child_with_log("/bin/sh", const_cast<char* const*>(args), nullptr,
                                               &child, log.c_str(), nullptr),
                  VEL_ERR_SUCCESS);
        ASSERT_TRUE(wait_exited(child.pid));
        ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
    }
    // Both outputs reach the file in the order the shell wrote them, so neither overwrites the
    // other.
    EXPECT_EQ(read_file(log), "one\ntwo\none\ntwo\n");
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The log is created with 0644 less the umask: a umask of 022 leaves 0644, one of 077 leaves
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(0)));

    vel_osx_child_info child{};
    EXPECT_EQ(vel_osx_spawn_child_with_log("/bin/true", nullptr, nullptr, &child,
                                           at("no/such/dir.log").c_str(), nullptr),
              VEL_ERR_NOTFOUND);
    EXPECT_EQ(vel_osx_spawn_child_with_log(nullptr, nullptr, nullptr, &child, log.c_str(), nullptr),
              VEL_ERR_INVALIDPARAMETER);
}

// What another user put at a log's name is neither followed nor waited on:
// the launch fails as for a log that cannot be opened, before any fork.
TEST_F(ProcessTest, SpawnWithLogRefusesALinkOrAFifoAtTheLogAndForksNothing) {
    const std::string target = at("target");
    std::ofstream(target) << "kept\n";
    ASSERT_EQ(symlink(target.c_str(), at("link.log").c_str()), 0);
    // Opening a FIFO for writing normally blocks until somebody reads it, and nobody does here, so
    // a launch that simply opened the log would hang.
    ASSERT_EQ(mkfifo(at("fifo.log").c_str(), 0600), 0);
    for (const char* name : {"link.log", "fifo.log"}) {
        vel_osx_child_info child{};
        EXPECT_EQ(vel_osx_spawn_child_with_log("/bin/true", nullptr, nullptr, &child,
                                               at(name).c_str(), nullptr),
                  VEL_ERR_ACCES)
            << name;
        // The record is untouched, so the caller has no child to reap. The fixture's final check
        // confirms that none was started.
        EXPECT_EQ(child.pid, 0) << name;
        vel_osx_child_fd_remap remap = k_vel_osx_child_fd_remap_default;
        EXPECT_EQ(vel_osx_child_new_stderr(&remap, at(name).c_str()), VEL_ERR_ACCES) << name;
    }
    EXPECT_EQ(read_file(target), "kept\n");
}

TEST_F(ProcessTest, NewStderrPutsTheLogIntoThePlan) {
    std::string log = at("err.log");
    vel_osx_child_fd_remap remap = k_vel_osx_child_fd_remap_default;
    ASSERT_EQ(vel_osx_child_new_stderr(&remap, log.c_str()), VEL_ERR_SUCCESS);
    // The call opens the log in this process and stores the descriptor in the plan. The caller
    // owns it and closes it after the spawn.
    EXPECT_GE(remap.stderr_fd, 3);
    int status = -1;
    spawn_and_reap("/bin/sh", {"/bin/sh", "-c", "echo e >&2"}, &remap, &status);
    close(remap.stderr_fd);
    EXPECT_EQ(read_file(log), "e\n");
    EXPECT_EQ(vel_osx_child_new_stderr(&remap, at("no/dir/x").c_str()), VEL_ERR_NOTFOUND);
    EXPECT_EQ(vel_osx_child_new_stderr(nullptr, log.c_str()), VEL_ERR_INVALIDPARAMETER);
}

// --- Running to completion ------------------------------------------------------------------

TEST_F(ProcessTest, RunChildReportsHowTheChildEnded) {
    // Pairs each result with the raw wait status, because the result tells only the kind of end:
    // zero exit, other exit or signal. The number itself comes through the status.
    struct Case {
        const char* script;
        vel_error_t result;
        bool signalled;
        int code;  // exit status or signal
    } cases[] = {
        {"exit 0", VEL_ERR_SUCCESS, false, 0},
        {"exit 3", VEL_ERR_DONE, false, 3},
        {"kill -TERM $$", VEL_ERR_INTERRUPTED, true, SIGTERM},
    };
    for (const Case& c : cases) {
        const char* args[] = {"/bin/sh", "-c", c.script, nullptr};
        int status = -1;
        EXPECT_EQ(
            vel_osx_run_child("/bin/sh", const_cast<char* const*>(args), nullptr, nullptr, &status),
            c.result)
            << c.script;
        if (c.signalled) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.code) << c.script;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.script;
        }
    }
    // Both the argument vector and the status pointer may be null; the result still tells success
    // from failure.
    EXPECT_EQ(vel_osx_run_child("/bin/true", nullptr, nullptr, nullptr, nullptr), VEL_ERR_SUCCESS);
}

TEST_F(ProcessTest, RunChildPassesTheGivenEnvironmentOnly) {
    // The HOME test fails if the parent's variables are added to the given ones; the mark alone
    // would not reveal that. The shell exits with 0 only if both tests hold.
    const char* args[] = {"/bin/sh", "-c", "[ \"$VEL_TEST_MARK\" = yes ] && [ -z \"$HOME\" ]",
                          nullptr};
    const char* env[] = {"VEL_TEST_MARK=yes", nullptr};
    EXPECT_EQ(vel_osx_run_child("/bin/sh", const_cast<char* const*>(args),
                                const_cast<char* const*>(env), nullptr, nullptr),
              VEL_ERR_SUCCESS);
    // Without one the child has the parent's, which lacks the mark.
    unsetenv("VEL_TEST_MARK");
    EXPECT_EQ(
        vel_osx_run_child("/bin/sh", const_cast<char* const*>(args), nullptr, nullptr, nullptr),
        VEL_ERR_DONE);
}

TEST_F(ProcessTest, ChildThatCannotExecuteSaysSoAndExitsWithTheErrorNumber) {
    // Executable bits but no format the system knows: execve fails with ENOEXEC.
    std::string junk = at("junk");
    // The content must be neither a "#!" line nor a known binary header. The file still passes the
    // check made before the fork, being regular and executable, so the failure happens in the
    // child.
    std::ofstream(junk) << std::string(64, '\x01');
    ASSERT_EQ(chmod(junk.c_str(), 0755), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    vel_osx_child_fd_remap remap{VEL_OSX_CHILD_FD_CLOSE, p[1], p[1]};
    int status = -1;
    // For the parent this is a program that ran and exited with a nonzero status. Only the status,
    // ENOEXEC, and the message on the child's error output tell that the exec failed.
    EXPECT_EQ(vel_osx_run_child(junk.c_str(), nullptr, nullptr, &remap, &status), VEL_ERR_DONE);
    close(p[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ENOEXEC);
    std::string expected = "Failed to execute '" + junk + "': " + strerror(ENOEXEC) + " (" +
                           std::to_string(ENOEXEC) + ")\n";
    EXPECT_EQ(read_all(p[0]), expected);
    close(p[0]);
}

TEST_F(ProcessTest, ShellCommandResults) {
    int status = -1;
    // The results follow those of vel_osx_run_child: zero exit, other exit, signal.
    EXPECT_EQ(vel_osx_run_shell_cmd("exit 0", &status), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_osx_run_shell_cmd("exit 3", &status), VEL_ERR_DONE);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(vel_osx_run_shell_cmd("kill -TERM $$", &status), VEL_ERR_INTERRUPTED);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(vel_osx_run_shell_cmd("true", nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_osx_run_shell_cmd(nullptr, &status), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(ProcessTest, MkdirMakesParentsAndTakesThePathAsAPathOnly) {
    EXPECT_EQ(vel_osx_mkdir(at("a/b/c").c_str()), VEL_ERR_SUCCESS);
    struct stat st;
    EXPECT_TRUE(stat(at("a/b/c").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    // A directory that already exists counts as success, so callers need not check first.
    EXPECT_EQ(vel_osx_mkdir(at("a/b/c").c_str()), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_osx_mkdir(""), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_osx_mkdir(nullptr), VEL_ERR_INVALIDPARAMETER);

    // A name that looks like an option is still a name.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Only a relative path can begin with a dash, since an absolute one begins with a slash. So
    // the test has to work from inside the directory.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    vel_error_t err = vel_osx_mkdir("-m777");
    // The result is kept and judged only after the working directory is back, so a wrong result
    // does not affect where later tests run.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(err, VEL_ERR_SUCCESS);
    EXPECT_TRUE(stat(at("-m777").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

    // A file in the way: mkdir itself fails.
    std::ofstream(at("file")) << "x";
    // DONE is also what a program that ran and exited with a nonzero status gives, so the exact
    // cause is not in the result.
    EXPECT_EQ(vel_osx_mkdir(at("file/sub").c_str()), VEL_ERR_DONE);
}

// --- Child handles ----------------------------------------------------------------------------

TEST_F(ProcessTest, ChildHandleSignalsThatChildOnlyAndBecomesReadableWhenItEnds) {
    const char* sleep_args[] = {"/bin/sleep", "60", nullptr};
    vel_osx_child_info child{};
    ASSERT_EQ(vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(sleep_args), nullptr,
                                  nullptr, &child),
              VEL_ERR_SUCCESS);
    int handle = -1;
    vel_error_t err = vel_osx_child_open_handle(&child, &handle);
    // Skipping leaves the test here, and the fixture still checks for leftover children, so the
    // sleeping child is ended and reaped first.
    if (err == VEL_ERR_NOTSUPPORTED) {
        vel_osx_kill_child(&child);
        ASSERT_TRUE(wait_exited(child.pid));
        vel_osx_reap_child(&child);
        GTEST_SKIP() << "this kernel has no process handles (pidfd)";
    }
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    pollfd p{handle, POLLIN, 0};
    // A timeout of zero only asks for the present state.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "readable while the child runs";
    EXPECT_EQ(vel_osx_child_handle_signal(handle, SIGTERM), VEL_ERR_SUCCESS);
    // The handle becomes readable when the process ends, before anyone reaps it, so a poll loop
    // can use it to learn when reaping will succeed.
    EXPECT_EQ(poll(&p, 1, kWaitMs), 1);
    ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGTERM);
    // Reaped, its pid may belong to somebody else by now: the handle refuses.
    EXPECT_EQ(vel_osx_child_handle_signal(handle, SIGKILL), VEL_ERR_NOTFOUND);
    close(handle);
    EXPECT_EQ(vel_osx_child_open_handle(&child, &handle), VEL_ERR_NOTFOUND);  // pid 0
    EXPECT_EQ(vel_osx_child_handle_signal(-1, SIGTERM), VEL_ERR_INVALIDPARAMETER);
}

// --- Reaping many, SIGCHLD --------------------------------------------------------------------

TEST_F(ProcessTest, ReapChildrenTakesOnlyTheListedChildrenAndLeavesOthersToTheirOwners) {
    // Slots 0 to 2 get children that end at once, slot 3 one that keeps running, so a single call
    // meets both kinds.
    vel_osx_child_info children[4] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(vel_osx_spawn_child("/bin/true", nullptr, nullptr, nullptr, &children[i]),
                  VEL_ERR_SUCCESS);
    }
    const char* sleep_args[] = {"/bin/sleep", "60", nullptr};
    ASSERT_EQ(vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(sleep_args), nullptr,
                                  nullptr, &children[3]),
              VEL_ERR_SUCCESS);
    // Another part of the process owns this one and will ask for its status.
    pid_t stranger = fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        _exit(7);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_exited(children[i].pid));
    }
    // The stranger must have ended too before the reaping starts. While it was still running even
    // a waitpid for any child would pass it over, and the test would prove nothing.
    ASSERT_TRUE(wait_exited(stranger));
    pid_t sleeper = children[3].pid;
    EXPECT_EQ(vel_osx_find_child_by_pid(children, 4, sleeper), &children[3]);
    // Only the listed records are searched: the stranger is a child of this process too, but has
    // no entry.
    EXPECT_EQ(vel_osx_find_child_by_pid(children, 4, stranger), nullptr);

    // A value no correct count can match, which shows that the call writes the number.
    size_t reaped = 99;
    EXPECT_EQ(vel_osx_reap_children(children, 4, &reaped), VEL_ERR_SUCCESS);
    EXPECT_EQ(reaped, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(children[i].pid, 0);
        EXPECT_TRUE(WIFEXITED(children[i].status));
    }
    // A child still running is skipped without an error and keeps its record for a later call.
    EXPECT_EQ(children[3].pid, sleeper);
    // The stranger's owner still finds its child and its exit status.
    vel_osx_child_info owned{stranger, 0, 0};
    EXPECT_EQ(vel_osx_reap_child(&owned), VEL_ERR_SUCCESS);
    EXPECT_EQ(owned.pid, 0);
    EXPECT_TRUE(WIFEXITED(owned.status) && WEXITSTATUS(owned.status) == 7);

    EXPECT_EQ(vel_osx_kill_child(&children[3]), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(sleeper));
    EXPECT_EQ(vel_osx_reap_children(children, 4, &reaped), VEL_ERR_SUCCESS);
    // Counts this call alone: the three slots emptied earlier have pid 0 and are passed over.
    EXPECT_EQ(reaped, 1u);
    EXPECT_EQ(children[3].pid, 0);
    // Nothing left at all.
    EXPECT_EQ(vel_osx_reap_children(children, 4, &reaped), VEL_ERR_SUCCESS);
    EXPECT_EQ(reaped, 0u);
    EXPECT_EQ(vel_osx_reap_children(nullptr, 1, &reaped), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(ProcessTest, SigchldFlagIsRaisedOnceAndClearedByReading) {
    ASSERT_EQ(vel_osx_child_signal_init(), VEL_ERR_SUCCESS);
    // Drops a flag that may be left from an earlier child, so that the one awaited below belongs
    // to this test.
    vel_osx_has_sigchld();
    vel_osx_child_info child{};
    ASSERT_EQ(vel_osx_spawn_child("/bin/true", nullptr, nullptr, nullptr, &child), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(child.pid));
    // wait_exited may return a moment before the signal has been handled in this process, so the
    // flag is polled for.
    EXPECT_TRUE(vek_test::wait_until([] { return vel_osx_has_sigchld(); },
                                      std::chrono::milliseconds(kWaitMs)));
    EXPECT_FALSE(vel_osx_has_sigchld());
    EXPECT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);

    // Ignored SIGCHLD: the system reaps by itself, so put the default back after.
    EXPECT_EQ(vel_osx_child_signal_uninit(), VEL_ERR_SUCCESS);
    struct sigaction sa {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    // While SIGCHLD is ignored, ended children vanish without leaving a status, and every later
    // test that reaps one would fail.
    signal(SIGCHLD, SIG_DFL);
}

TEST(ProcessHelpers, ArgcountAndRead) {
    const char* args[] = {"a", "b", "c", nullptr};
    // The terminating null is not counted.
    EXPECT_EQ(vel_osx_argcount(const_cast<char* const*>(args)), 3u);
    EXPECT_EQ(vel_osx_argcount(nullptr), 0u);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Nothing but the descriptor is needed for reading, so no process stands behind this record.
    vel_process proc{0, p[0]};
    char buf[8];
    EXPECT_EQ(vel_process_read(&proc, buf, sizeof buf, true), 0);  // nothing waiting, no block
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    EXPECT_EQ(vel_process_read(&proc, buf, sizeof buf, true), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_EQ(write(p[1], "de", 2), 2);
    // A read that may block still returns what is there, 2 bytes out of 8, and does not wait for a
    // full buffer.
    EXPECT_EQ(vel_process_read(&proc, buf, sizeof buf, false), 2);
    EXPECT_EQ(vel_process_read(nullptr, buf, sizeof buf, false), -1);
    EXPECT_EQ(vel_process_read(&proc, nullptr, 1, false), -1);
    close(p[0]);
    close(p[1]);
}

// --- Queries ----------------------------------------------------------------------------------

TEST_F(ProcessTest, FileReadableFollowsTheCallersClassOfBits) {
    std::string f = at("f");
    std::ofstream(f) << "x";
    ASSERT_EQ(chmod(f.c_str(), 0400), 0);
    EXPECT_EQ(vel_osx_file_readable(f.c_str()), VEL_ERR_SUCCESS);
    // The caller owns the file, so the others' bit does not help it.
    ASSERT_EQ(chmod(f.c_str(), 0044), 0);
    // The answer follows the file's mode bits, for root as well, although the system would let
    // root open this file.
    EXPECT_EQ(vel_osx_file_readable(f.c_str()), VEL_ERR_ACCES);
    // A directory is refused whatever its bits are, since it cannot be read as a file.
    EXPECT_EQ(vel_osx_file_readable(root_.c_str()), VEL_ERR_ACCES);
    EXPECT_EQ(vel_osx_file_readable(at("missing").c_str()), VEL_ERR_NOTFOUND);
    EXPECT_EQ(vel_osx_file_readable(nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(ProcessQueries, ThisProcessPathAndLocation) {
    char expected[4096];
    ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';
    std::string exe = expected;

    char buf[4096];
    // Capacity on the way in, length without the terminator on the way out; it has to be set again
    // before each call.
    size_t len = sizeof buf;
    ASSERT_EQ(vel_osx_get_process_path_from_pid(buf, &len, getpid()), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), exe);
    len = sizeof buf;
    ASSERT_EQ(vel_osx_get_process_location(buf, &len), VEL_ERR_SUCCESS);
    // The directory comes without a trailing slash: for "/a/b/t" the last slash is at index 4 and
    // the result is "/a/b".
    EXPECT_EQ(std::string(buf, len), exe.substr(0, exe.rfind('/')));
    EXPECT_STREQ(buf, exe.substr(0, exe.rfind('/')).c_str());

    // The stated capacity decides, not the real size of the buffer. One that is too small is
    // refused and not answered with a shortened path.
    len = 1023;
    EXPECT_EQ(vel_osx_get_process_location(buf, &len), VEL_ERR_INVALIDPARAMETER);
    len = 4095;
    EXPECT_EQ(vel_osx_get_process_path_from_pid(buf, &len, getpid()), VEL_ERR_INVALIDPARAMETER);
    len = sizeof buf;
    EXPECT_EQ(vel_osx_get_process_location(nullptr, &len), VEL_ERR_INVALIDPARAMETER);

    pid_t parent = 0;
    EXPECT_EQ(vel_osx_get_parent_pid_from_child_pid(getpid(), &parent), VEL_ERR_SUCCESS);
    EXPECT_EQ(parent, getppid());
    EXPECT_EQ(vel_osx_get_parent_pid_from_child_pid(getpid(), nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(ProcessTest, QueriesAboutAChildAndAboutAProcessThatIsGone) {
    const char* args[] = {"/bin/sleep", "60", nullptr};
    vel_osx_child_info child{};
    ASSERT_EQ(
        vel_osx_spawn_child("/bin/sleep", const_cast<char* const*>(args), nullptr, nullptr, &child),
        VEL_ERR_SUCCESS);
    pid_t pid = child.pid;
    // Right after fork the child may still carry our name: wait for its exec.
    char name[128];
    size_t len = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string seen;
    while (seen != "sleep" && std::chrono::steady_clock::now() < deadline) {
        len = sizeof name;
        // Must succeed on every pass, before the exec as well as after it; only the name differs.
        ASSERT_EQ(vel_osx_get_process_name_from_pid(name, &len, pid), VEL_ERR_SUCCESS);
        seen.assign(name, len);
        if (seen != "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(seen, "sleep");
    pid_t parent = 0;
    EXPECT_EQ(vel_osx_get_parent_pid_from_child_pid(pid, &parent), VEL_ERR_SUCCESS);
    EXPECT_EQ(parent, getpid());
    char path[4096];
    size_t path_len = sizeof path;
    EXPECT_EQ(vel_osx_get_process_path_from_pid(path, &path_len, pid), VEL_ERR_SUCCESS);
    // The path of a running program has its symbolic links resolved, and /bin/sleep may be or pass
    // through one. realpath allocates the result, which is freed below.
    char* sleep_real = realpath("/bin/sleep", nullptr);
    ASSERT_NE(sleep_real, nullptr);
    EXPECT_EQ(std::string(path, path_len), sleep_real);
    free(sleep_real);
    // One byte less than the 128 used above is refused, even though "sleep" would fit easily.
    len = 127;
    EXPECT_EQ(vel_osx_get_process_name_from_pid(name, &len, pid), VEL_ERR_INVALIDPARAMETER);

    ASSERT_EQ(vel_osx_kill_child(&child), VEL_ERR_SUCCESS);
    ASSERT_TRUE(wait_exited(pid));
    ASSERT_EQ(vel_osx_reap_child(&child), VEL_ERR_SUCCESS);

    len = sizeof name;
    // For a process that is gone the name and path queries give INVALIDDATA, while the parent
    // query gives INVALIDPARAMETER. The length is set to 0, so no earlier name can pass for the
    // answer.
    EXPECT_EQ(vel_osx_get_process_name_from_pid(name, &len, pid), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(len, 0u);
    path_len = sizeof path;
    EXPECT_EQ(vel_osx_get_process_path_from_pid(path, &path_len, pid), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_osx_get_parent_pid_from_child_pid(pid, &parent), VEL_ERR_INVALIDPARAMETER);
}

// --- Lock file --------------------------------------------------------------------------------

// A logger whose stream sink takes Info and above, without timestamps, into a temporary file.
class LockTest : public ProcessTest {
  protected:
    void SetUp() override {
        ProcessTest::SetUp();
        lock_ = at("lock");
        // The file has no name to clean up and disappears when it is closed.
        sink_ = tmpfile();
        ASSERT_NE(sink_, nullptr);
        logger_ = vel_log_new();
        ASSERT_NE(logger_, nullptr);
        // With timestamps the tests could not compare whole lines.
        vel_log_set_all_timestamping(logger_, false);
        vel_log_set_stream(logger_, sink_);
        vel_log_set_threshold(logger_, VEL_LOG_SINK_STREAM, 5);
    }
    void TearDown() override {
        // The logger holds the stream, so it goes first; closing the stream before it would leave
        // the logger with a dead one.
        vel_log_delete(logger_);
        fclose(sink_);
        ProcessTest::TearDown();
    }
    // What the logger wrote since the last call.
    std::string logged() {
        // Writing and reading share one stream and one position. C requires a flush or a
        // repositioning between the two directions, which the flush and the rewinds provide.
        fflush(sink_);
        std::string out;
        rewind(sink_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, sink_)) > 0) {
            out.append(buf, n);
        }
        // Without this the next line would be written at the old offset, and after the truncation
        // the gap before it would read as zero bytes.
        rewind(sink_);
        EXPECT_EQ(ftruncate(fileno(sink_), 0), 0);
        return out;
    }
    std::string already_locked_line() const {
        return "Info vel_osx_acquire_global_lock: ERROR opening file '" + lock_ +
               "': Already locked\n";
    }

    // Another process, this test program in its lock-holder mode.
    struct Holder {
        // Beside the child's record it keeps this side's pipe ends: closing to_child ends the
        // holder, and from_child carries its result byte.
        vel_osx_child_info child{};
        int to_child = -1;
        int from_child = -1;
    };
    // The holder's result code, read within the bound.
    vel_error_t start_holder(Holder* h) {
        char self[4096];
        size_t self_len = sizeof self;
        EXPECT_EQ(vel_osx_get_process_path_from_pid(self, &self_len, getpid()), VEL_ERR_SUCCESS);
        std::vector<std::string> env_text;
        // The holder gets this process's whole environment plus the path. Copying it, rather than
        // calling setenv, keeps the variable out of other children, which would otherwise turn
        // into lock holders when they run this program.
        for (char** e = environ; *e != nullptr; ++e) {
            env_text.push_back(*e);
        }
        env_text.push_back("VEL_TEST_LOCK_PATH=" + lock_);
        std::vector<char*> env;
        // Pointers are taken only after env_text is complete. A later push_back could move the
        // strings and leave earlier pointers dangling.
        for (std::string& t : env_text) {
            env.push_back(t.data());
        }
        env.push_back(nullptr);
        int in[2];
        int out[2];
        // Close-on-exec keeps the ends out of other programs started meanwhile, where a copy of
        // in[1] would keep the holder from seeing its end of file.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        vel_osx_child_fd_remap remap{in[0], out[1], VEL_OSX_CHILD_FD_KEEP};
        char* args[] = {self, nullptr};
        EXPECT_EQ(vel_osx_spawn_child(self, args, env.data(), &remap, &h->child), VEL_ERR_SUCCESS);
        close(in[0]);
        // With this copy closed, a holder that dies without reporting gives an immediate end of
        // file and not a wait for the full bound.
        close(out[1]);
        h->to_child = in[1];
        h->from_child = out[0];
        pollfd p{h->from_child, POLLIN, 0};
        char code = -1;
        if (poll(&p, 1, kWaitMs) != 1 || read(h->from_child, &code, 1) != 1) {
            ADD_FAILURE() << "the holder did not report";
        }
        // Without a report code is still -1, which becomes 255 here and so cannot pass for a
        // success of 0. The step through unsigned char keeps a byte above 127 from turning
        // negative.
        return static_cast<vel_error_t>(static_cast<unsigned char>(code));
    }
    void stop_holder(Holder* h) {
        // Ends a holder that waits for the end of its input. One that was refused the lock has
        // exited already, also with status 0, so both are stopped alike.
        close(h->to_child);
        close(h->from_child);
        ASSERT_TRUE(wait_exited(h->child.pid));
        ASSERT_EQ(vel_osx_reap_child(&h->child), VEL_ERR_SUCCESS);
        EXPECT_TRUE(WIFEXITED(h->child.status) && WEXITSTATUS(h->child.status) == 0);
    }

    std::string lock_;
    FILE* sink_ = nullptr;
    _vel_log* logger_ = nullptr;
};

// The count includes the descriptor the iteration itself uses. It is there each time, so
// differences between two counts are exact.
size_t open_descriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(LockTest, SecondAcquireInTheSameProcessIsRefusedWithOneLine) {
    ASSERT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS);
    EXPECT_EQ(logged(), "");
    struct stat st;
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    // Only the owner may read or write the lock file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Some kinds of file lock do not conflict within one process, such as the record locks of
    // fcntl, so this case needs a test besides the one across processes.
    EXPECT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_ALREADY);
    EXPECT_EQ(logged(), already_locked_line());
    // Without a logger nothing is written anywhere.
    EXPECT_EQ(vel_osx_acquire_global_lock(nullptr, lock_.c_str()), VEL_ERR_ALREADY);
    EXPECT_EQ(vel_osx_release_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS);
    // Releasing removes the file as well as the lock.
    EXPECT_FALSE(std::filesystem::exists(lock_));
    EXPECT_EQ(logged(), "");
}

TEST_F(LockTest, SwitchingOffAndOnNeitherLeaksNorCollides) {
    size_t before = open_descriptors();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS) << i;
        ASSERT_EQ(vel_osx_release_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS) << i;
    }
    // One descriptor left open per round would make this before plus 5.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(logged(), "");
}

TEST_F(LockTest, LockIsExclusiveAcrossProcesses) {
    Holder holder;
    ASSERT_EQ(start_holder(&holder), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_ALREADY);
    EXPECT_EQ(logged(), already_locked_line());
    // Not ours to remove: the holder's lock and file stay.
    EXPECT_EQ(vel_osx_release_global_lock(logger_, lock_.c_str()), VEL_ERR_NOTFOUND);
    EXPECT_TRUE(std::filesystem::exists(lock_));
    EXPECT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_ALREADY);
    logged();
    // The holder's end releases the lock.
    stop_holder(&holder);
    // The first holder ended without removing the file, so this also shows that a leftover file
    // without a lock on it is no obstacle.
    ASSERT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS);

    // And the other way round.
    Holder second;
    EXPECT_EQ(start_holder(&second), VEL_ERR_ALREADY);
    stop_holder(&second);
    EXPECT_EQ(vel_osx_release_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS);
}

TEST_F(LockTest, ReleaseThenAcquireElsewhereFindsTheNewFile) {
    ASSERT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_osx_release_global_lock(logger_, lock_.c_str()), VEL_ERR_SUCCESS);
    Holder holder;
    ASSERT_EQ(start_holder(&holder), VEL_ERR_SUCCESS);
    // The holder has made a new file at the same path. The refusal must come from that file, and
    // nothing remembered from the released lock may get in the way.
    EXPECT_EQ(vel_osx_acquire_global_lock(logger_, lock_.c_str()), VEL_ERR_ALREADY);
    stop_holder(&holder);
    logged();
}

TEST_F(LockTest, RefusesASymbolicLinkAndLogsWhy) {
    std::string target = at("target");
    std::string link = at("link");
    // The target does not exist. An open that followed the link would create it, which the check
    // below would notice.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(vel_osx_acquire_global_lock(logger_, link.c_str()), VEL_ERR_SYSTEM);  // ELOOP
    EXPECT_FALSE(std::filesystem::exists(target));
    std::string line = logged();
    std::string head = "Info vel_osx_acquire_global_lock: ERROR opening file '" + link + "': ";
    EXPECT_EQ(line.substr(0, head.size()), head);
    // The system's text for ELOOP must appear somewhere in the line; the wording around it is left
    // open, unlike in the NOTFOUND case below, which is compared in full.
    EXPECT_NE(line.find(strerror(ELOOP)), std::string::npos) << line;

    EXPECT_EQ(vel_osx_acquire_global_lock(logger_, at("no/dir/lock").c_str()), VEL_ERR_NOTFOUND);
    EXPECT_EQ(logged(), "Info vel_osx_acquire_global_lock: ERROR opening file '" +
                            at("no/dir/lock") + "': object or item not found: (0x000b=NOTFOUND)\n");
    EXPECT_EQ(vel_osx_acquire_global_lock(logger_, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_osx_release_global_lock(logger_, nullptr), VEL_ERR_INVALIDPARAMETER);
}

}  // namespace
