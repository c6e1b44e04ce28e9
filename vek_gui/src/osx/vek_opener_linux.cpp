#include "vek_gui/src/osx/vek_opener_linux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <mutex>

namespace {

const char* const kXdgOpen = "/usr/bin/xdg-open";

std::mutex g_mutex;
std::string g_opener;  // under g_mutex; empty for xdg-open

}  // namespace

void vek_linux_set_opener(const std::string& program) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_opener = program;
}

bool vek_linux_open(const std::string& target, std::chrono::milliseconds failure_wait) {
    if (target.empty() || target[0] == '-') {
        return false;
    }
    std::string program;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        program = g_opener.empty() ? kXdgOpen : g_opener;
    }
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return false;
    }
    // Two forks: the middle child ends at once and is reaped here, so the
    // opener, which may live as long as the browser it starts, is nobody's
    // child to wait for. Between fork and exec only calls that are safe in
    // a child of a threaded process.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        close(null);
        return false;
    }
    const pid_t middle = fork();
    if (middle < 0) {
        close(null);
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    const char failed_byte = 1;
    if (middle == 0) {
        const pid_t opener = fork();
        if (opener < 0) {
            (void)!write(ready[1], &failed_byte, 1);
            _exit(1);
        }
        if (opener > 0) {
            // An opener that fails fails at once; one that works may run on.
            const timespec step{0, 20 * 1000 * 1000};
            for (long waited = 0; waited < failure_wait.count(); waited += 20) {
                int opened = 0;
                if (waitpid(opener, &opened, WNOHANG) == opener) {
                    _exit(WIFEXITED(opened) && WEXITSTATUS(opened) == 0 ? 0 : 1);
                }
                nanosleep(&step, nullptr);
            }
            _exit(0);
        }
        setsid();
        dup2(null, 0);
        dup2(null, 1);
        execv(argv[0], argv);
        // The parent learns from the pipe that the program did not start.
        (void)!write(ready[1], &failed_byte, 1);
        _exit(127);
    }
    close(null);
    close(ready[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes at the exec (close-on-exec) or carries one byte when
    // the exec failed.
    char failed = 0;
    ssize_t n = 0;
    while ((n = read(ready[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
