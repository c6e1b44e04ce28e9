/*
 * Creates a network namespace by moving the calling thread into a new one, then returns the thread
 * and keeps the namespace alive through a descriptor. The constructor stores host_ for the way
 * back and ns_ for later entries, and an Inside switches between the two with setns(). ns_ is set
 * only after loopback is up, so a failed step leaves ok() false.
 */
#include "test_support/ts_own_netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vek_test {

namespace {

// Namespaces belong to threads; /proc/self would show the main thread's.
constexpr const char* kThreadNetns = "/proc/thread-self/ns/net";

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool loopback_up(std::string* why) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *why = failed("socket");
        return false;
    }
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &req) == 0;
    }
    if (!ok) {
        *why = failed("bringing lo up");
    }
    // Closed after the reason is taken, since close() may change errno.
    close(s);
    return ok;
}

// A thread that cannot get back to the host's namespace would run the rest
// of the test, and the tests after it, in the wrong place.
void back_to(int host) {
    if (setns(host, CLONE_NEWNET) != 0) {
        std::perror("vek_test::OwnNetns: cannot return to the host's network namespace");
        std::abort();
    }
}

}  // namespace

OwnNetns::OwnNetns() {
    host_ = open(kThreadNetns, O_RDONLY | O_CLOEXEC);
    if (host_ < 0) {
        why_ = failed(kThreadNetns);
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        why_ = failed("unshare(CLONE_NEWNET) (needs root)");
        return;
    }
    // After unshare() the same path leads to the new namespace.
    const int ns = open(kThreadNetns, O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        why_ = failed(kThreadNetns);
    } else if (!loopback_up(&why_)) {
        close(ns);
    } else {
        ns_ = ns;
    }
    // Reached on failure as well, because the thread has left the host's namespace by now.
    back_to(host_);
}

OwnNetns::~OwnNetns() {
    if (ns_ >= 0) {
        close(ns_);
    }
    if (host_ >= 0) {
        close(host_);
    }
}

OwnNetns::Inside::Inside(const OwnNetns& ns) : ns_(ns) {
    entered_ = ns_.ok() && setns(ns_.ns_, CLONE_NEWNET) == 0;
}

OwnNetns::Inside::~Inside() {
    if (entered_) {
        back_to(ns_.host_);
    }
}

}  // namespace vek_test
