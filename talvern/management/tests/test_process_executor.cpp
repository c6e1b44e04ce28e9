/*
 * Exercises ProcessExecutor against real child processes: starting them, refusing to start them,
 * ending them and reporting how they ended. A test usually hands the child the write end of a
 * Pipe, waits for a line from it, and then steps the runtime until the listener has stored a
 * ProcessEvent in events_. A child counts as running until its end has been seen during such a
 * step, so checks on events belong after stepping. endAll() is the exception, as it waits by
 * itself and sends no events. Children must be reaped before a ProcessExecutorTest ends, which its
 * TearDown checks.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "talvern/management/process_executor.h"
#include "talvern/management/tests/runtime_fixture.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Talvern::Management::ChildInfoMap;
using Talvern::Management::Components;
using Talvern::Management::ProcessEvent;
using Talvern::Management::ProcessExecutor;

const std::string kChildPath = VEK_TEST_CHILD_PATH;
// spawnProcess() takes folder and name separately, so /x/y/child becomes /x/y and child. The path
// needs a slash: without one, both parts would be the whole string. These constants depend on
// kChildPath being defined first.
const std::string kChildDir = kChildPath.substr(0, kChildPath.rfind('/'));
const std::string kChildName = kChildPath.substr(kChildPath.rfind('/') + 1);

// A pipe whose write end goes to a child; the test reads lines from the other.
class Pipe {
  public:
    // Close-on-exec keeps the pipe's own descriptors out of every program started meanwhile. A
    // stray write end in some other child would hold the pipe open and hide the end of file from
    // line().
    Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWriteEnd();
        close(fds_[0]);
    }
    int writeEnd() const { return fds_[1]; }
    // The test has to drop its own write end once the child has been started, or reading never
    // reaches end of file. Setting the descriptor to -1 makes a second call harmless, and the
    // destructor relies on that.
    void closeWriteEnd() {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }
    // One line without its newline, or "<none>" when none comes in time.
    std::string line(std::chrono::milliseconds bound = 10000ms) {
        // The deadline is fixed once, so a line that arrives in several pieces still gets no more
        // than the one bound in total.
        const auto end = Clock::now() + bound;
        for (;;) {
            // The buffer is searched before reading, since one read may bring several lines. After
            // "a\nb\n" the first call returns "a" and the second finds "b" without touching the
            // pipe.
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fds_[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return "<none>";
            }
            char chunk[256];
            ssize_t n = read(fds_[0], chunk, sizeof chunk);
            // Zero is end of file: the writers are gone. Text without a closing newline stays in
            // the buffer and is not returned as a line.
            if (n <= 0) {
                return "<none>";
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    int fds_[2] = {-1, -1};
    std::string buffer_;
};

// Only ECHILD proves that no child exists. With WNOHANG a running child gives 0, and an ended one
// gives its pid, so both count as left; the latter is also reaped by this very call.
bool noChildrenLeft() {
    int st;
    return waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

class ProcessExecutorTest : public vek_test::RuntimeFixture {
  protected:
    ProcessExecutorTest() {
        // The fixture's listener records every event in order of arrival. Tests that need more add
        // a listener of their own beside it.
        executor_->addListenerFn([this](const ProcessEvent& e) { events_.push_back(e); });
    }
    void TearDown() override { EXPECT_TRUE(noChildrenLeft()) << "a child was left behind"; }

    // The test child with its standard output on a pipe, seen ready.
    uint32_t spawnReadyChild(Pipe& out, std::vector<std::string> args) {
        auto plan = std::make_shared<ChildInfoMap>();
        // The plan only names the descriptor; the pipe still owns it. It must therefore stay open
        // until spawnProcess() has returned, and is closed right after that.
        plan->stdoutFd = out.writeEnd();
        auto [err, pid] = executor_->spawnProcess(kChildDir, kChildName, args, false, plan);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        out.closeWriteEnd();
        // Waiting for this line makes sure the child is past its start-up. A signal sent earlier
        // could hit it before it has arranged to ignore SIGTERM, and the tests of stubborn
        // children would fail at random.
        EXPECT_EQ(out.line(), "ready");
        return pid;
    }

    // Looks at the newest event only. With several children ending close together, the one asked
    // for may already be followed by another, so such tests count events instead. It does not
    // check that there was just one.
    bool endedOnce(uint32_t pid) {
        return stepUntil([&] { return !events_.empty() && events_.back().pid == pid; });
    }

    std::shared_ptr<ProcessExecutor> executor_ = std::make_shared<ProcessExecutor>(runtime());
    std::vector<ProcessEvent> events_;
};

// Follows one child through its whole life: both outputs redirected, an exit code of its own, one
// event, and no record afterwards.
TEST_F(ProcessExecutorTest, ChildRunsWithItsPlanAndIsReapedWhenItEndsByItself) {
    Pipe out, err;
    auto plan = std::make_shared<ChildInfoMap>();
    plan->stdoutFd = out.writeEnd();
    plan->stderrFd = err.writeEnd();
    auto [e, pid] = executor_->spawnProcess(
        kChildDir, kChildName, {"--out=to stdout", "--err=to stderr", "--run-ms=0", "--exit=3"},
        true, plan);
    ASSERT_EQ(e, VEL_ERR_SUCCESS);
    ASSERT_NE(pid, 0u);
    out.closeWriteEnd();
    err.closeWriteEnd();
    // This holds even if the child has already exited, because nothing has stepped the runtime
    // since the spawn and its end has not been noticed yet. Reading the pipes below does not step
    // it either.
    EXPECT_TRUE(executor_->isRunning(pid));
    EXPECT_EQ(out.line(), "to stdout");
    EXPECT_EQ(err.line(), "to stderr");
    ASSERT_TRUE(endedOnce(pid));
    ASSERT_EQ(events_.size(), 1u);
    const ProcessEvent& ended = events_.front();
    EXPECT_EQ(ended.type, ProcessEvent::Exited);
    EXPECT_TRUE(ended.statusKnown);
    // The event carries the raw wait status and not the exit code, so it has to be taken apart
    // with the wait macros: first that the child exited, then that its code was 3.
    EXPECT_TRUE(WIFEXITED(ended.waitStatus) && WEXITSTATUS(ended.waitStatus) == 3);
    EXPECT_FALSE(ended.requested);
    EXPECT_FALSE(ended.killed);
    EXPECT_FALSE(executor_->isRunning(pid));
    EXPECT_TRUE(log_.has("spawnProcess:starting, binDir=" + kChildDir + " binary=" + kChildName +
                         ", args=[--out=to stdout,--err=to stderr,--run-ms=0,--exit=3], "
                         "ownConsole=true"));
    EXPECT_TRUE(log_.has("spawnProcess:finished, returning {SUCCESS, " + std::to_string(pid) + "}"));
    // How it ended comes with the event only.
    EXPECT_EQ(executor_->getProcessExitCode(pid), VEL_ERR_NOTSUPPORTED);
}

TEST_F(ProcessExecutorTest, PathComesFirstInTheArgumentsAndNoneAreWrittenAsEmptyBrackets) {
    Pipe out;
    auto plan = std::make_shared<ChildInfoMap>();
    plan->stdoutFd = out.writeEnd();
    // With -c and no further words, the shell sets $0 to the first element of its argument vector
    // and $# to 0. The line "/bin/sh 0" thus shows that the full path was put in front and that
    // nothing was added behind.
    auto [e, pid] = executor_->spawnProcess("/bin", "sh", {"-c", "echo \"$0\" $#"}, false, plan);
    ASSERT_EQ(e, VEL_ERR_SUCCESS);
    out.closeWriteEnd();
    EXPECT_EQ(out.line(), "/bin/sh 0");
    ASSERT_TRUE(endedOnce(pid));

    auto [e2, pid2] = executor_->spawnProcess("/bin", "true", {}, false);
    ASSERT_EQ(e2, VEL_ERR_SUCCESS);
    EXPECT_TRUE(log_.has("args=[], ownConsole=false"));
    ASSERT_TRUE(endedOnce(pid2));
}

TEST_F(ProcessExecutorTest, RefusedSpawnsRecordNothingAndLogTheErrorName) {
    vek_test::TempDir dir;
    std::string plain = dir.at("not-executable");
    // Mode 0644 gives nobody the right to execute, and that holds for root too, so the row gives
    // the same error whoever runs the test.
    ASSERT_EQ(creat(plain.c_str(), 0644) >= 0, true);
    struct Case {
        std::string dir, name;
        size_t argCount;
        vel_error_t expected;
    } cases[] = {
        {dir.path(), "not-executable", 0, VEL_ERR_ACCES},
        {dir.path(), "missing", 0, VEL_ERR_NOTFOUND},
        {"/bin", "true", ProcessExecutor::kMaxArguments + 1, VEL_ERR_INVALIDPARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The count is the only thing wrong in the last row, as /bin/true itself can be started.
        // One argument above the limit is refused, and the limit itself is accepted further down.
        std::vector<std::string> args(c.argCount, "x");
        auto [e, pid] = executor_->spawnProcess(c.dir, c.name, args, false);
        EXPECT_EQ(e, c.expected);
        // A refusal returns pid 0, which no child can have, so a caller may use it to mean that
        // nothing was started.
        EXPECT_EQ(pid, 0u);
        EXPECT_TRUE(log_.has(std::string("spawnProcess: finished, returning {") +
                             vel_error_get_name(c.expected) + ",0}"));
    }
    // The most arguments the vector holds are fine.
    std::vector<std::string> most(ProcessExecutor::kMaxArguments, "x");
    auto [e, pid] = executor_->spawnProcess("/bin", "true", most, false);
    ASSERT_EQ(e, VEL_ERR_SUCCESS);
    ASSERT_TRUE(endedOnce(pid));
}

// The engine runs as root: a program that another user owns, or may
// change, or reaches through a link of theirs, would let that user choose
// what it runs. Giving a file away needs root; the other rows run anyway.
TEST_F(ProcessExecutorTest, AProgramAnotherUserCouldHaveChosenIsNotRun) {
    // The decimal value also appears in the expected log lines below, so changing it means
    // changing those texts as well.
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;  // the primary group of several users
    vek_test::TempDir dir;
    const std::string program = dir.at("program");
    const std::string link = dir.at("link");
    const std::string tail = ": another user could choose what the service runs; not started";
    const struct Case {
        const char* what;
        bool root_only;
        std::function<void()> make;
        std::string name;
        vel_error_t expected;
        std::string line;  // logged at Warning when it is refused
    } cases[] = {
        {"another user's", true, [&] { ASSERT_EQ(chown(program.c_str(), kNobody, kNogroup), 0); },
         "program", VEL_ERR_ACCES,
         "program " + program + " belongs to another user (owner 65534, group 65534, mode 0755)" +
             tail},
        {"the service's own", false, [] {}, "program", VEL_ERR_SUCCESS, ""},
        {"writable by a group of other users", true,
         [&] {
             // The owner is set to root explicitly so that only the group is at fault. Mode 0775
             // adds the group's write bit to the 0755 that each row starts from.
             ASSERT_EQ(chown(program.c_str(), 0, kNogroup), 0);
             ASSERT_EQ(chmod(program.c_str(), 0775), 0);
         },
         "program", VEL_ERR_ACCES,
         "program " + program + " may be written by its group (owner 0, group 65534, mode 0775)" +
             tail},
        // As a build under umask 002 leaves it; root's group has no other user.
        {"writable by the service's private group", true,
         [&] { ASSERT_EQ(chmod(program.c_str(), 0775), 0); }, "program", VEL_ERR_SUCCESS, ""},
        {"through a link of another user's", true,
         [&] {
             // The target stays the service's own here, and the link alone is at fault. The logged
             // mode 0777 is what Linux reports for a symbolic link; the bits of the target play no
             // part in it.
             ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
             // lchown changes the link itself. Plain chown would follow it and give away the
             // program, which is what the next linked row does on purpose.
             ASSERT_EQ(lchown(link.c_str(), kNobody, kNogroup), 0);
         },
         "link", VEL_ERR_ACCES,
         "link " + link + " belongs to another user (owner 65534, group 65534, mode 0777)" + tail},
        {"through a link of root's to another user's", true,
         [&] {
             // The link target is relative and resolves in the link's own folder. The refusal
             // still names the full path of the program, since that is where the wrong owner was
             // found.
             ASSERT_EQ(symlink("program", link.c_str()), 0);
             ASSERT_EQ(chown(program.c_str(), kNobody, kNogroup), 0);
         },
         "link", VEL_ERR_ACCES,
         "program " + program + " belongs to another user (owner 65534, group 65534, mode 0755)" +
             tail},
        {"missing", false, [&] { ASSERT_EQ(unlink(program.c_str()), 0); }, "program",
         VEL_ERR_NOTFOUND, ""},
    };
    for (const Case& c : cases) {
        if (c.root_only && geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(c.what);
        // Both names are removed and the program is made anew, as the row before may have changed
        // its owner, its mode or its existence. The results are ignored because the link is
        // usually not there.
        unlink(program.c_str());
        unlink(link.c_str());
        // The stream is a temporary and closes at the end of this statement. That matters, because
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(program) << "#!/bin/sh\nexit 0\n";
        // The mode is set explicitly, as the one from creating the file depends on the umask and
        // has no execute bits.
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        // An ASSERT that fails inside this call leaves only the lambda. The row then goes on and
        // is judged by the file as it stands.
        c.make();
        log_.clear();
        auto [e, pid] = executor_->spawnProcess(dir.path(), c.name, {}, false);
        EXPECT_EQ(e, c.expected);
        if (e == VEL_ERR_SUCCESS) {
            // A started program has to be seen ending before the next row, or it would be left
            // over for TearDown to complain about.
            ASSERT_TRUE(endedOnce(pid));
            continue;
        }
        EXPECT_EQ(pid, 0u);
        EXPECT_EQ(log_.has(VEL_LOGLEVEL_WARNING, "spawnProcess: " + c.line + "\n"), !c.line.empty())
            << testing::PrintToString(log_.lines());
        EXPECT_TRUE(log_.has(std::string("spawnProcess: finished, returning {") +
                             vel_error_get_name(c.expected) + ",0}"));
    }
}

TEST_F(ProcessExecutorTest, TerminateEndsAChildWithSigtermAndConfirmsTheEnd) {
    Pipe out;
    // The child gets no arguments and keeps running until it is told to stop, so the SIGTERM below
    // is what ends it.
    uint32_t pid = spawnReadyChild(out, {});
    auto t0 = Clock::now();
    executor_->terminateProcess(pid);
    EXPECT_LT(Clock::now() - t0, 200ms) << "terminating waited on the runtime's thread";
    EXPECT_TRUE(executor_->isRunning(pid));  // until the end is seen
    ASSERT_TRUE(endedOnce(pid));
    const ProcessEvent& ended = events_.back();
    // The signal that ended the child is part of its status. requested tells that the service
    // asked for the end, and killed that SIGKILL was needed; here only the first is true.
    EXPECT_TRUE(WIFSIGNALED(ended.waitStatus) && WTERMSIG(ended.waitStatus) == SIGTERM);
    EXPECT_TRUE(ended.requested);
    EXPECT_FALSE(ended.killed);
    EXPECT_TRUE(log_.has("terminateProcess: starting, pid=" + std::to_string(pid)));
    // Gone: a second request only logs.
    log_.clear();
    executor_->terminateProcess(pid);
    // The single line is the one that announces the call. With the record gone there is no pid to
    // signal, which matters because the system may have given the number to another process.
    EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(ProcessExecutorTest, StubbornChildGetsSigkillOnceTheGraceHasPassed) {
    // A short grace keeps the test quick. It must be set before the request, whose timer is
    // expected to run for these 300 ms.
    executor_->setTerminateGraceMs(300);
    EXPECT_EQ(executor_->getTerminateGraceMs(), 300);
    Pipe out;
    uint32_t pid = spawnReadyChild(out, {"--ignore-sigterm"});
    auto t0 = Clock::now();
    executor_->terminateProcess(pid);
    executor_->terminateProcess(pid);  // asked twice: still one grace period
    EXPECT_LT(Clock::now() - t0, 200ms);
    ASSERT_TRUE(endedOnce(pid));
    // The bound is 290 and not 300 to tolerate a little rounding in the timers. There is no upper
    // bound here beyond the one of the wait itself.
    EXPECT_GE(Clock::now() - t0, 290ms) << "killed before its grace was over";
    ASSERT_EQ(events_.size(), 1u);
    const ProcessEvent& ended = events_.back();
    EXPECT_TRUE(WIFSIGNALED(ended.waitStatus) && WTERMSIG(ended.waitStatus) == SIGKILL);
    EXPECT_TRUE(ended.requested);
    EXPECT_TRUE(ended.killed);
    EXPECT_TRUE(log_.has("sending SIGKILL"));
}

TEST_F(ProcessExecutorTest, OtherChildrenOfTheServiceKeepTheirStatusForTheirOwners) {
    // This child is forked by the test and unknown to the executor. An executor that waited for
    // any child, and not for its own pids, would swallow the status that is collected further
    // down.
    pid_t stranger = fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        // _exit leaves at once, without running the test program's exit handlers or flushing its
        // copied output buffers a second time.
        _exit(9);
    }
    auto [e, pid] = executor_->spawnProcess("/bin", "true", {}, false);
    ASSERT_EQ(e, VEL_ERR_SUCCESS);
    ASSERT_TRUE(endedOnce(pid));
    // A few more passes, in which the stranger has surely ended as well.
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the status to be collected. From here on the stranger
    // is certainly a zombie that the executor could wrongly reap.
    ASSERT_EQ(waitid(P_PID, stranger, &info, WEXITED | WNOWAIT), 0);
    // The condition is never true, so this simply steps the runtime for the full 50 ms.
    stepUntil([] { return false; }, 50ms);
    EXPECT_EQ(events_.size(), 1u);
    int st = 0;
    // WNOHANG would give 0 or an error if the status were not there. Getting the pid back shows
    // that nobody else took it.
    ASSERT_EQ(waitpid(stranger, &st, WNOHANG), stranger);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9);
    // A pid it never started is not signalled.
    log_.clear();
    executor_->terminateProcess(static_cast<uint32_t>(stranger));
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"terminateProcess: starting, pid=" +
                                                      std::to_string(stranger) + "\n"}));
}

TEST_F(ProcessExecutorTest, ListenerMayStartTheChildAgainOnceItsEndIsConfirmed) {
    int starts = 0;
    executor_->addListenerFn([&](const ProcessEvent& e) {
        // The record is removed before the listeners are called. That order lets a listener start
        // a replacement straight away without meeting the old entry.
        EXPECT_FALSE(executor_->isRunning(e.pid));
        // starts counts the ends seen. The first and the second end each start another child and
        // the third does not, so together with the spawn below three children run, one after the
        // other.
        if (++starts < 3) {
            EXPECT_EQ(executor_->spawnProcess("/bin", "true", {}, false).first, VEL_ERR_SUCCESS);
        }
    });
    ASSERT_EQ(executor_->spawnProcess("/bin", "true", {}, false).first, VEL_ERR_SUCCESS);
    ASSERT_TRUE(stepUntil([&] { return events_.size() == 3; }));
    EXPECT_EQ(starts, 3);
}

TEST_F(ProcessExecutorTest, ComponentStatesChangeNothingAndRecordsOutliveThem) {
    Components set;
    set.add(executor_);
    ASSERT_EQ(set.find<ProcessExecutor>("ProcessExecutor"), executor_);
    ASSERT_EQ(set.initialiseAll(), VEL_ERR_SUCCESS);
    ASSERT_EQ(set.startAll(), VEL_ERR_SUCCESS);
    Pipe out;
    uint32_t pid = spawnReadyChild(out, {});
    // Neither stopping nor terminating the component signals its children. Whoever wants them gone
    // has to ask for it, as the test does below.
    set.stopAll();
    set.terminateAll();
    EXPECT_TRUE(executor_->isRunning(pid));
    executor_->terminateProcess(pid);
    ASSERT_TRUE(endedOnce(pid));
}

// Runs body in a forked process in which the kernel answers ENOSYS for
// process handles, as a kernel before 5.3 does; body's result becomes the
// exit code. -1 when the filter cannot be installed.
int withoutProcessHandles(const std::function<int()>& body) {
    // A seccomp filter cannot be taken off again, so it is installed in a forked process and
    // disappears with it. The rest of the test program keeps its process handles.
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // The filter loads the system call number and compares it twice. On a match the next
        // instruction returns ENOSYS; otherwise the jump skips that one instruction. Numbers that
        // match neither reach the last line and are allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // The kernel lets an unprivileged process install a filter only after no_new_privs is set,
        // so the order of the two calls matters.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            // 100 is reserved for this failure and becomes -1 below. A body must not return it,
            // and must keep its results within the 0 to 255 that an exit code can carry.
            _exit(100);
        }
        _exit(body());
    }
    int st = 0;
    // A child that was ended by a signal has no exit code. It gives -2, which the caller sees as a
    // failure and not as a reason to skip.
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) {
        return -2;
    }
    return WEXITSTATUS(st) == 100 ? -1 : WEXITSTATUS(st);
}

// Without process handles the executor looks for ended children on a timer
// and signals them by pid (safe: it alone reaps them, so the pid is theirs).
TEST(ProcessExecutorWithoutHandles, WatchesChildrenOnATimerAndSignalsByPid) {
    // Test failures recorded in the forked process would be lost with it, so each check returns a
    // number of its own and the parent explains them in one message.
    int result = withoutProcessHandles([] {
        // Asks for a handle on the process itself first. Unless that is refused, the filter is not
        // working and the rest would test the ordinary path with handles.
        vel_osx_child_info probe{static_cast<int32_t>(getpid()), 0, 0};
        int handle = -1;
        if (vel_osx_child_open_handle(&probe, &handle) != VEL_ERR_NOTSUPPORTED) {
            return 1;
        }
        auto [err, rt] = Pelix::createEventLoopRuntime(nullptr, false);
        if (err != VEL_ERR_SUCCESS) {
            return 2;
        }
        auto executor = std::make_shared<ProcessExecutor>(*rt);
        executor->setTerminateGraceMs(300);
        std::vector<ProcessEvent> events;
        executor->addListenerFn([&](const ProcessEvent& e) { events.push_back(e); });
        Pipe out;
        auto plan = std::make_shared<ChildInfoMap>();
        plan->stdoutFd = out.writeEnd();
        auto [e1, stubborn] =
            executor->spawnProcess(kChildDir, kChildName, {"--ignore-sigterm"}, false, plan);
        auto [e2, quick] = executor->spawnProcess("/bin", "true", {}, false);
        out.closeWriteEnd();
        if (e1 != VEL_ERR_SUCCESS || e2 != VEL_ERR_SUCCESS || out.line() != "ready") {
            return 3;
        }
        // Only the stubborn child is asked to end. The other finishes by itself and shows that the
        // timer also notices an end nobody requested.
        executor->terminateProcess(stubborn);
        vek_test::step_until([&] { rt->step(vel_utime{0, 10000}); },
                             [&] { return events.size() >= 2; }, 10s);
        // The order is certain: the quick child ends at once, while the stubborn one outlives
        // SIGTERM and falls to SIGKILL only after its grace of 300 ms.
        if (events.size() != 2 || events[0].pid != quick || events[1].pid != stubborn) {
            return 4;
        }
        if (!WIFSIGNALED(events[1].waitStatus) || WTERMSIG(events[1].waitStatus) != SIGKILL ||
            !events[1].killed) {
            return 5;
        }
        return noChildrenLeft() ? 0 : 6;
    });
    if (result == -1) {
        GTEST_SKIP() << "no seccomp filter here to take process handles away";
    }
    EXPECT_EQ(result, 0) << "1: handle not refused, 2: no runtime, 3: no spawn, "
                            "4: ends not seen, 5: not killed, 6: zombie left";
}

TEST_F(ProcessExecutorTest, EndingAllWaitsBoundedForEachChildAndKillsTheStubbornOne) {
    executor_->setTerminateGraceMs(300);
    Pipe polite, stubbornOut, asked;
    // The three children stand for the three cases that endAll() meets: one that obeys, one that
    // ignores SIGTERM, and one that was asked to end before.
    const uint32_t quick = spawnReadyChild(polite, {});
    const uint32_t stubborn = spawnReadyChild(stubbornOut, {"--ignore-sigterm"});
    // One already on its way out keeps the SIGTERM it had.
    const uint32_t leaving = spawnReadyChild(asked, {});
    executor_->terminateProcess(leaving);
    const auto t0 = Clock::now();
    // This blocks until every child is gone, without the test stepping the runtime. The time it
    // takes is set by the slowest child, here the 300 ms of the stubborn one.
    executor_->endAll();
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 290ms) << "the stubborn child was killed before its grace was over";
    EXPECT_LT(took, 1500ms);
    for (uint32_t pid : {quick, stubborn, leaving}) {
        EXPECT_FALSE(executor_->isRunning(pid)) << pid;
        // Signal 0 only asks whether the pid exists, and it also succeeds for a zombie. A failure
        // therefore proves that the child has ended and been reaped.
        EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0) << pid << " is left, or a zombie";
    }
    EXPECT_TRUE(events_.empty()) << "whoever listens is being taken down";
    EXPECT_TRUE(log_.has("endAll: pid=" + std::to_string(stubborn) + " still running 300 ms"));
    // Nothing of the records is left for the runtime to fire.
    stepUntil([] { return false; }, 400ms);
    // The steps before this last 400 ms, longer than the grace, so a timer left over from the
    // terminated children would have fired by now.
    EXPECT_TRUE(events_.empty());
    executor_->endAll();  // nothing left: returns at once
}

TEST_F(ProcessExecutorTest, DestroyingTheExecutorLeavesItsChildrenAlone) {
    Pipe out;
    uint32_t pid = spawnReadyChild(out, {});
    // The fixture's pointer is the only one the test holds, so this destroys the executor. The
    // test must not use executor_ after this.
    executor_.reset();
    stepUntil([] { return false; }, 30ms);
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0) << "the child was signalled";
    int st = 0;
    // 0 means that the child still runs and still belongs to this process. Had it been reaped, the
    // call would give -1.
    EXPECT_EQ(waitpid(static_cast<pid_t>(pid), &st, WNOHANG), 0) << "the child was reaped";
    // With no executor left, the test has to end and collect the child itself, or TearDown would
    // find it. This second waitpid blocks until SIGKILL has taken effect.
    kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_EQ(waitpid(static_cast<pid_t>(pid), &st, 0), static_cast<pid_t>(pid));
}

TEST(ProcessEventType, Texts) {
    EXPECT_STREQ(toString(ProcessEvent::Exited), "Exited");
    EXPECT_STREQ(toString(static_cast<ProcessEvent::Type>(5)), "???");
}

}  // namespace
