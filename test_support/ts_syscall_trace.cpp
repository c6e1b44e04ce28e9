/*
 * Runs a body in a forked child and resumes that child from one system call stop to the next,
 * noting the calls that succeed. Each call stops the child twice: describe names it on entry, and
 * the loop lists it on exit, once its result is known. One TracedCall carries the description
 * between the two stops, so entry and exit must stay paired.
 */
#include "test_support/ts_syscall_trace.h"

#include "test_support/ts_ptrace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vek_test {

namespace {

#if defined(__x86_64__)

// The call the child is about to make, when it is one of those listed.
bool describe(pid_t pid, const user_regs_struct& r, TracedCall* call) {
    const long nr = static_cast<long>(r.orig_rax);
    if (nr == SYS_fsync || nr == SYS_fdatasync) {
        call->name = nr == SYS_fsync ? "fsync" : "fdatasync";
        call->path = ptrace_io::link_of(pid, static_cast<long>(r.rdi));
        return true;
    }
    if (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2) {
        call->name = "rename";
        // The new name is the second argument of rename (rsi), but the fourth of renameat and
        // renameat2 (r10), taken relative to the folder descriptor in the third (rdx).
        call->path = nr == SYS_rename ? ptrace_io::path_at(pid, AT_FDCWD, r.rsi)
                                      : ptrace_io::path_at(pid, static_cast<long>(r.rdx), r.r10);
        return true;
    }
    return false;
}

#endif

}  // namespace

bool syscall_trace_supported() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

std::vector<TracedCall> trace_file_calls(const std::function<void()>& body, bool* ok) {
    std::vector<TracedCall> calls;
    if (ok != nullptr) {
        *ok = false;
    }
#if defined(__x86_64__)
    const pid_t pid = ptrace_io::fork_traced([&] {
        body();
        return 0;
    });
    if (pid < 0) {
        return calls;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return calls;
    }
    // Zero for the first resume, so the signal behind the opening stop is not passed on to the
    // child.
    int deliver = 0;
    bool entering = true;
    bool pending = false;
    TracedCall call;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) != 0) {
            break;
        }
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid) {
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (ok != nullptr) {
                *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            return calls;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        // PTRACE_O_TRACESYSGOOD adds 0x80 to the SIGTRAP of a call stop (5 | 0x80 = 0x85); any
        // other stop must leave `entering` as it is.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);  // a signal of the child's own
            continue;
        }
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
            break;
        }
        // A failed call leaves a negative errno in rax, such as -5 for EIO, and is dropped.
        if (entering) {
            pending = describe(pid, regs, &call);
        } else if (pending && static_cast<long long>(regs.rax) == 0) {
            calls.push_back(call);  // only what succeeded
        }
        entering = !entering;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
#else
    (void)body;
#endif
    return calls;
}

}  // namespace vek_test
