/*
 * Starts a child under ptrace and finds out, through /proc, which paths its system calls name.
 * path_at() joins the parts: text_at() fetches the argument from the child's memory, and a
 * relative one is put behind the folder it counts from.
 */
#include "test_support/ts_ptrace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace vek_test::ptrace_io {

std::string link_of(pid_t pid, long fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%ld", static_cast<int>(pid), fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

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
    // Text with no NUL within the bytes read counts as unreadable rather than being cut short.
    return end == std::string::npos ? "" : out.substr(0, end);
}

pid_t fork_traced(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        // Comes after the trace request, so that the tracer can wait for this stop and set its
        // options before body runs.
        raise(SIGSTOP);
        _exit(body());
    }
    return pid;
}

std::string path_at(pid_t pid, long dir, unsigned long long address) {
    std::string path = text_at(pid, address);
    if (path.empty() || path[0] == '/') {
        return path;
    }
    std::string base;
    // The register may hold the 32-bit value without its sign: 4294967196 becomes -100, AT_FDCWD,
    // once cut to int.
    if (static_cast<int>(dir) == AT_FDCWD) {
        char cwd[64];
        std::snprintf(cwd, sizeof cwd, "/proc/%d/cwd", static_cast<int>(pid));
        char target[PATH_MAX];
        const ssize_t n = readlink(cwd, target, sizeof target - 1);
        base = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    } else {
        base = link_of(pid, dir);
    }
    return base.empty() ? path : base + "/" + path;
}

}  // namespace vek_test::ptrace_io
