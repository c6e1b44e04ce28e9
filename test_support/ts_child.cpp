/*
 * Starts programs with fork and execv, and waits for them by polling waitpid against a steady
 * clock. A pid passes from start_program to wait_program or stop_program, which set it to -1 once
 * the child is reaped, so a later call on it does nothing. run_program puts the three together.
 */
#include "test_support/ts_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vek_test {

using Clock = std::chrono::steady_clock;

const char* find_program(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return nullptr;
}

pid_t start_program(const std::vector<std::string>& argv, const ChildOutput& output,
                    std::string* why) {
    if (argv.empty() || argv[0].empty()) {
        if (why != nullptr) {
            *why = "no program to start";
        }
        return -1;
    }
    // execv takes pointers to mutable characters, hence the copy. The array is built before the
    // fork because allocating memory in the child of a threaded process can deadlock.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    const std::string out_path = output.path.empty() ? "/dev/null" : output.path;
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        if (why != nullptr) {
            *why = std::string("fork: ") + std::strerror(errno);
        }
        return -1;
    }
    if (child == 0) {
        // A test that ends before it stops its child (a crash, a namespace
        // child killed at its limit, an _exit that skips destructors) takes
        // the child with it instead of leaving it running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, the death signal would never come; a
        // changed parent id shows that.
        if (getppid() != parent) {
            _exit(127);
        }
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The descriptor opened here closes at the exec, while the copies that dup2 puts on 0, 1
        // and 2 stay open.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        if (output.errors_too) {
            dup2(out, 2);
        }
        execv(args[0], args.data());
        // Reached only when execv fails. The caller already has a valid pid by then and learns of
        // the failure as exit status 127.
        _exit(127);
    }
    return child;
}

bool wait_program(pid_t* pid, std::chrono::milliseconds limit, int* status) {
    if (*pid <= 0) {
        return true;
    }
    const auto end = Clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(*pid, &st, WNOHANG);
        if (r == *pid || (r < 0 && errno != EINTR)) {
            if (status != nullptr) {
                *status = st;
            }
            *pid = -1;
            return true;
        }
        // Checked after waitpid, so even a limit of zero looks at the child once.
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void stop_program(pid_t* pid, int sig, std::chrono::milliseconds grace, int* status) {
    if (*pid <= 0) {
        return;
    }
    kill(*pid, sig);
    if (!wait_program(pid, grace, status)) {
        kill(*pid, SIGKILL);
        int st = 0;
        // This wait may block without a limit because SIGKILL cannot be caught or ignored.
        waitpid(*pid, &st, 0);
        if (status != nullptr) {
            *status = st;
        }
        *pid = -1;
    }
}

bool run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    pid_t pid = start_program(argv);
    if (pid < 0) {
        return false;
    }
    int status = 0;
    if (!wait_program(&pid, limit, &status)) {
        stop_program(&pid, SIGKILL, std::chrono::milliseconds(0));
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vek_test
