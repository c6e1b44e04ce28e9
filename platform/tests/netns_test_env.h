// Tests that run on real interfaces in a network namespace of their own: a
// forked child leaves the host's namespaces, makes its links with iproute2 and
// runs the checks there, so the host is never touched and everything made goes
// away with the child.
//
// The child cannot report through gtest; it collects failed checks as text
// (NS_CHECK, NS_CHECK_EQ) and sends them to the parent through a pipe.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/vel_process.h"

namespace netns_test {

// The child's exit status that skips the test (with its report as the reason).
constexpr int kSkipStatus = 77;
constexpr auto kChildLimit = std::chrono::seconds(60);

inline const char* ip_command() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return nullptr;
}

// Runs ip with the arguments, without a shell; true when it ran and succeeded.
inline bool ip(std::initializer_list<const char*> args) {
    std::vector<std::string> words{"ip"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int status = 0;
    return vel_osx_run_child(ip_command(), argv.data(), nullptr, nullptr, &status) ==
               VEL_ERR_SUCCESS &&
           status == 0;
}

struct Failures {
    std::string text;
    void add(int line, const std::string& what) {
        text += "line " + std::to_string(line) + ": " + what + "\n";
    }
};

#define NS_CHECK(f, cond)                    \
    do {                                     \
        if (!(cond)) {                       \
            (f).add(__LINE__, "not " #cond); \
        }                                    \
    } while (0)

#define NS_CHECK_EQ(f, a, b)                                                                 \
    do {                                                                                     \
        auto va_ = (a);                                                                      \
        auto vb_ = (b);                                                                      \
        if (!(va_ == vb_)) {                                                                 \
            (f).add(__LINE__,                                                                \
                    #a " == " #b ": " + std::to_string(va_) + " vs " + std::to_string(vb_)); \
        }                                                                                    \
    } while (0)

// A fixture whose tests run their body in a child that enter() has set up.
class ChildNamespace : public ::testing::Test {
  protected:
    // In the child, before the body: leaves the host's namespaces and makes
    // what every test of the fixture needs. False, with the reason in f->text,
    // when the system refuses, which skips the test.
    virtual bool enter(Failures* f) = 0;

    // Answers the child's report: passes when every check held.
    void run_in_namespace(const std::function<void(Failures&)>& body) {
        using Clock = std::chrono::steady_clock;
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            Failures f;
            int status = enter(&f) ? 0 : kSkipStatus;
            if (status == 0) {
                body(f);
                status = f.text.empty() ? 0 : 1;
            }
            size_t off = 0;
            while (off < f.text.size()) {
                ssize_t n = write(fds[1], f.text.data() + off, f.text.size() - off);
                if (n <= 0) {
                    break;
                }
                off += static_cast<size_t>(n);
            }
            _exit(status);
        }
        close(fds[1]);
        std::string report;
        auto end = Clock::now() + kChildLimit;
        bool timed_out = false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[512];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            report.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (timed_out) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_FALSE(timed_out) << "the namespace child did not finish within its limit";
        ASSERT_TRUE(WIFEXITED(status))
            << "the namespace child ended by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == kSkipStatus) {
            GTEST_SKIP() << report;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    }
};

}  // namespace netns_test
