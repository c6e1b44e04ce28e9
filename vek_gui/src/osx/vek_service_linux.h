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

enum class VekServiceStatus {
    NO_SYSTEMD,     // systemd does not run this machine: nothing to check
    RUNNING,        // enabled (or started by another unit) and active
    NOT_RUNNING,    // installed, but not enabled or not active
    NOT_INSTALLED,  // systemd knows no such unit
    UNKNOWN,        // systemctl missing, failing or too slow
};

struct VekServiceProbe {
    // Present exactly when systemd is the machine's service manager.
    std::string systemdRuntime = "/run/systemd/system";
    std::string systemctl = "/usr/bin/systemctl";
    std::string unit = "vekd.service";
    std::chrono::milliseconds limit{5000};  // per systemctl run
};

VekServiceStatus vek_linux_service_status(const VekServiceProbe& probe = {});

// What the user is told for a status (the command that starts the service
// for good when it is off), or empty when there is nothing to say.
std::string vek_linux_service_advice(VekServiceStatus status);
