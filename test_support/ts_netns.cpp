/*
 * Runs a test body in a forked child and turns what the child reports into a gtest result. The
 * child calls the fixture's enter() and then the body, and writes its collected text into a pipe;
 * its exit status says whether it passed (0), failed checks (1) or skips (kSkipStatus). The parent
 * reads the pipe to its end under a time limit and only then reaps the child, because a child with
 * a report larger than the pipe's buffer would block if nobody read.
 */
#include "test_support/ts_netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/vel_socket.h"

namespace vek_test {

using Clock = std::chrono::steady_clock;

const char* ip_command() {
    return find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}

bool ip(const std::vector<std::string>& args) {
    const char* path = ip_command();
    if (path == nullptr) {
        return false;
    }
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(words);
}

vel_error_t namespace_interface_by_index(vel_interface* out, uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr) {
        return VEL_ERR_NOTFOUND;
    }
    *out = vel_interface{};
    // From here on *out is partly filled, even when the lookup of the address below fails; an
    // unknown index leaves it untouched.
    std::snprintf(out->name, sizeof out->name, "%s", name);
    out->index = index;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
    const bool ok = s >= 0 && ioctl(s, SIOCGIFADDR, &req) == 0;
    if (s >= 0) {
        close(s);
    }
    if (!ok) {
        return VEL_ERR_NOTFOUND;
    }
    vel_sockaddr_init_inet(&out->address,
                           reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr, 0);
    out->multicast = 1;
    out->up = 1;
    return VEL_ERR_SUCCESS;
}

void ChildNamespace::run_in_namespace(const std::function<void(Failures&)>& body) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Emptied before the fork, or the child would inherit a copy of the unwritten output.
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
        // Leaves without running the exit handlers and static destructors inherited from the test
        // program.
        _exit(status);
    }
    // While the parent held this end open, read() would never report the end of the pipe.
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
        // A timeout or an interrupting signal only leads back to the top, where the remaining time
        // is worked out anew.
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
    ASSERT_TRUE(WIFEXITED(status)) << "the namespace child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kSkipStatus) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace vek_test
