// vek_fault_inject: runs a program with some of its system calls made to
// fail (test_support/ts_syscall_fault.h), for the tests of what a program
// does when the file system fails it.
//
//   vek_fault_inject [--fault call:path:ERRNAME[:skip[:times]]]... -- program [args...]
//
// Leak checking is switched off in the program (LeakSanitizer cannot run
// under a tracer); every other sanitizer option stays.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/ts_syscall_fault.h"

namespace {

volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
    if (g_child > 0) {
        kill(static_cast<pid_t>(g_child), sig);
    }
}

void report(const std::string& line) {
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

int usage(const char* why) {
    std::fprintf(stderr, "vek_fault_inject: %s\n", why);
    std::fprintf(stderr,
                 "Usage: vek_fault_inject [--fault call:path:ERRNAME[:skip[:times]]]... -- "
                 "program [args...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<vek_test::SyscallFault> faults;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        vek_test::SyscallFault f;
        if (std::strcmp(argv[i], "--fault") != 0 || i + 1 >= argc ||
            !vek_test::parse_syscall_fault(argv[i + 1], &f)) {
            return usage("each rule is --fault call:path:ERRNAME[:skip[:times]]");
        }
        faults.push_back(f);
        ++i;
    }
    if (i + 1 >= argc) {
        return usage("no program after --");
    }
    if (!vek_test::syscall_faults_supported()) {
        return usage("this machine's system calls cannot be changed here");
    }
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);

    struct sigaction action {};
    action.sa_handler = pass_on;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &action, nullptr);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("vek_fault_inject: fork");
        return 2;
    }
    if (pid == 0) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            signal(sig, SIG_DFL);
        }
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        raise(SIGSTOP);  // until the tracer has set its options
        execv(argv[i + 1], argv + i + 1);
        std::fprintf(stderr, "vek_fault_inject: cannot run %s: %s\n", argv[i + 1],
                     std::strerror(errno));
        _exit(127);
    }
    g_child = pid;
    int status = -1;
    if (!vek_test::trace_injecting(pid, faults, &status, nullptr, report)) {
        std::fprintf(stderr, "vek_fault_inject: %s could not be traced\n", argv[i + 1]);
        return 2;
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
