// The background service's standing with systemd, where the settings
// application would ask for its launch daemon's registration: whether the
// `vekd` unit is installed, enabled and running, and what to tell the user
// when it is not. Where systemd does not run the machine (a container, this
// build machine) there is nothing to ask and nothing to say.
//
// systemctl is run without a shell, its answers read from its output with
// a bound on the wait.
//
// Threads: the caller's (the window's main thread); a check blocks it for
// as long as systemctl takes, at most the probe's limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

enum class VekServiceStatus {
    NO_SYSTEMD,     // systemd does not run this machine: nothing to check
    RUNNING,        // enabled (or started by another unit) and active
    NOT_RUNNING,    // installed, but not enabled or not active
    NOT_INSTALLED,  // systemd knows no such unit
    UNKNOWN,        // systemctl missing, failing or too slow
};

// The environment variable that puts the paths below under another root
// folder (the window's tests give it a machine with or without systemd).
constexpr const char* VEK_SYSTEM_ROOT_VARIABLE = "QUILLANE_SYSTEM_ROOT";

struct VekServiceProbe {
    // Present exactly when systemd is the machine's service manager.
    std::string systemdRuntime = "/run/systemd/system";
    std::string systemctl = "/usr/bin/systemctl";
    std::string unit = "vekd.service";
    // Where the unit's file may lie: the administrator's folder and the
    // packages' (the package installs it into the latter).
    std::vector<std::string> unitFiles = {"/etc/systemd/system/vekd.service",
                                          "/usr/lib/systemd/system/vekd.service",
                                          "/lib/systemd/system/vekd.service"};
    std::chrono::milliseconds limit{5000};  // per systemctl run

    // The paths above under the root the variable names, when it is set.
    static VekServiceProbe forThisMachine();
};

VekServiceStatus vek_linux_service_status(
    const VekServiceProbe& probe = VekServiceProbe::forThisMachine());

// What the user is told for a status (the command that starts the service
// for good when it is off), or empty when there is nothing to say.
std::string vek_linux_service_advice(VekServiceStatus status);

// The command that starts the service by hand, as root, where systemd does
// not run it: the one the package's installation prints.
constexpr const char* VEK_SERVICE_BY_HAND = "setsid -f /usr/sbin/vekd --dir=/etc/vek";

// What to do when the service does not answer: restart its unit where
// systemd runs the machine and the unit's file is there, else start the
// service by hand. Looks at files only (no systemctl): it is asked while
// the service is already known to be silent.
std::string vek_linux_service_restart_advice(
    const VekServiceProbe& probe = VekServiceProbe::forThisMachine());
