/*
 * Finds out how the vekd unit stands with systemd and words the advice for the user.
 * vek_linux_service_status looks for systemd's runtime folder first and only then runs systemctl,
 * once for is-enabled and once for is-active, each through ask_systemctl. The two advice functions
 * start no program: one turns a status into text, the other chooses a command by the files it
 * finds.
 */
#include "vek_gui/src/osx/vek_service_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/vel_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// systemctl's one-word answer for the unit ("enabled", "inactive", ...),
// empty when it printed none; false when it could not be run or did not end
// within the limit (it is killed then).
bool ask_systemctl(const VekServiceProbe& probe, const char* question, std::string* answer) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string program = probe.systemctl;
    std::string verb = question;
    std::string unit = probe.unit;
    std::string no_pager = "--no-pager";
    char* argv[] = {program.data(), verb.data(), no_pager.data(), unit.data(), nullptr};
    // The child gets no input, the pipe as its output, and /dev/null for its errors, so that error
    // text does not mix with the answer.
    const vel_osx_child_fd_remap remap{VEL_OSX_CHILD_FD_CLOSE, out[1],
                                       null >= 0 ? null : VEL_OSX_CHILD_FD_CLOSE};
    vel_osx_child_info child{};
    const vel_error_t spawned =
        vel_osx_spawn_child(program.c_str(), argv, nullptr, &remap, &child);
    // This copy of the write end has to be closed, or the read below would never see the end of
    // the pipe.
    close(out[1]);
    if (null >= 0) {
        close(null);
    }
    if (spawned != VEL_ERR_SUCCESS) {
        close(out[0]);
        return false;
    }
    std::string text;
    const auto end = Clock::now() + probe.limit;
    bool ended = false;
    while (Clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // The wait is held at 0 or more because a negative one makes poll wait without limit. A
        // timeout or a signal goes back to the loop's own check of the clock.
        if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) {
            continue;
        }
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;  // its end of the pipe closed: it is done
            break;
        }
        // Further output is read and dropped, so a talkative child does not block on a full pipe.
        if (text.size() < 4096) {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    // Killed before the wait below, which would otherwise last as long as the child does.
    if (!ended) {
        kill(child.pid, SIGKILL);
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!ended) {
        return false;
    }
    const size_t first = text.find_first_not_of(" \t\r\n");
    answer->clear();
    if (first != std::string::npos) {
        // For "enabled\n" the word starts at 0 and the next blank is at 7, so 7 characters are
        // taken. With no blank after it the count is larger than the text, and assign stops at the
        // end.
        answer->assign(text, first, text.find_first_of(" \t\r\n", first) - first);
    }
    return true;
}

}  // namespace

VekServiceProbe VekServiceProbe::forThisMachine() {
    VekServiceProbe probe;
    const char* root = std::getenv(VEK_SYSTEM_ROOT_VARIABLE);
    // An empty variable counts as unset. The root is simply put in front: "/srv/t" gives
    // "/srv/t/usr/bin/systemctl".
    if (root != nullptr && *root != 0) {
        probe.systemdRuntime = root + probe.systemdRuntime;
        probe.systemctl = root + probe.systemctl;
        for (std::string& file : probe.unitFiles) {
            file = root + file;
        }
    }
    return probe;
}

VekServiceStatus vek_linux_service_status(const VekServiceProbe& probe) {
    struct stat st {};
    if (stat(probe.systemdRuntime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return VekServiceStatus::NO_SYSTEMD;
    }
    std::string enabled;
    std::string active;
    // The limit holds for each run, so two slow answers can together take nearly twice as long.
    // When the first run fails the second is not tried.
    if (!ask_systemctl(probe, "is-enabled", &enabled) ||
        !ask_systemctl(probe, "is-active", &active)) {
        return VekServiceStatus::UNKNOWN;
    }
    // is-enabled says "not-found", or nothing but an error, for a unit that
    // no unit file defines; is-active then reads "inactive".
    if (enabled.empty() || enabled == "not-found") {
        return active == "active" ? VekServiceStatus::RUNNING : VekServiceStatus::NOT_INSTALLED;
    }
    // Started at boot: enabled itself, or pulled in by another unit.
    const bool starts = enabled == "enabled" || enabled == "enabled-runtime" ||
                        enabled == "static" || enabled == "indirect" || enabled == "alias" ||
                        enabled == "linked" || enabled == "linked-runtime" ||
                        enabled == "generated" || enabled == "transient";
    // Both are needed: a unit that is "disabled" but "active" is NOT_RUNNING, as it would be gone
    // after the next boot.
    return starts && active == "active" ? VekServiceStatus::RUNNING
                                        : VekServiceStatus::NOT_RUNNING;
}

std::string vek_linux_service_advice(VekServiceStatus status) {
    switch (status) {
        case VekServiceStatus::NOT_RUNNING:
            return "The VEK Manager is not running in the background. To start it now and at "
                   "every start of the computer, run as root:\n\n"
                   "systemctl enable --now vekd";
        case VekServiceStatus::NOT_INSTALLED:
            return "The VEK Manager service (vekd.service) is not installed on this computer.";
        case VekServiceStatus::NO_SYSTEMD:
        case VekServiceStatus::RUNNING:
        case VekServiceStatus::UNKNOWN:
            break;
    }
    return {};
}

std::string vek_linux_service_restart_advice(const VekServiceProbe& probe) {
    struct stat st {};
    const bool systemd = stat(probe.systemdRuntime.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    bool unit = false;
    for (const std::string& file : probe.unitFiles) {
        // stat follows links, so a unit masked by a link to /dev/null is no regular file and does
        // not count.
        unit = unit || (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
    if (systemd && unit) {
        return "Please restart the service as root with\n\nsystemctl restart vekd\n\nand try "
               "again.";
    }
    return std::string("Please start the service by hand as root with\n\n") +
           VEK_SERVICE_BY_HAND + "\n\nand try again.";
}
