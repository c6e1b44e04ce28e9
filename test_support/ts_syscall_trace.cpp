#include "test_support/ts_syscall_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace vek_test {

namespace {

#if defined(__x86_64__)

std::string link_of(pid_t pid, long fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%ld", static_cast<int>(pid), fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A NUL-terminated text of the child's memory.
std::string text_at(pid_t pid, unsigned long long address) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    char buf[PATH_MAX];
    const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(address));
    close(fd);
    if (n <= 0) {
        return "";
    }
    std::string out(buf, static_cast<size_t>(n));
    const size_t end = out.find('\0');
    return end == std::string::npos ? "" : out.substr(0, end);
}

// The call the child is about to make, when it is one of those listed.
bool describe(pid_t pid, const user_regs_struct& r, TracedCall* call) {
    const long nr = static_cast<long>(r.orig_rax);
    if (nr == SYS_fsync || nr == SYS_fdatasync) {
        call->name = nr == SYS_fsync ? "fsync" : "fdatasync";
        call->path = link_of(pid, static_cast<long>(r.rdi));
        return true;
    }
    if (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2) {
        call->name = "rename";
        if (nr == SYS_rename) {
            call->path = text_at(pid, r.rsi);
        } else {
            call->path = text_at(pid, r.r10);
            const int dir = static_cast<int>(r.rdx);
            if (!call->path.empty() && call->path[0] != '/' && dir != AT_FDCWD) {
                call->path = link_of(pid, dir) + "/" + call->path;
            }
        }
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
    const pid_t pid = fork();
    if (pid < 0) {
        return calls;
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(2);
        }
        raise(SIGSTOP);  // until the tracer has set its options
        body();
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return calls;
    }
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
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);  // a signal of the child's own
            continue;
        }
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
            break;
        }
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
