// A private multicast-DNS responder for tests that run in network and mount
// namespaces of their own (ts_netns.h): a D-Bus system bus of its own, the
// avahi daemon announcing on one interface, and avahi-publish processes for
// address and service records. The host's bus, daemon and /run are never
// touched: the daemon's run folder is a fresh tmpfs of the namespace.
//
// Ownership: everything it starts it stops (by process id) and removes when
// it goes. Threads: one, the test's (in the namespace child).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/ts_netns.h"

namespace vek_test {

// The reason a test of this kind cannot run here (not root, no iproute2,
// a program missing), or null.
const char* avahi_namespace_unavailable();

class AvahiResponder {
  public:
    AvahiResponder();
    ~AvahiResponder();
    AvahiResponder(const AvahiResponder&) = delete;
    AvahiResponder& operator=(const AvahiResponder&) = delete;

    // The first program it needs that is not installed, or null.
    static const char* missing_program();

    // In the forked child: leaves the host's network and mount namespaces,
    // makes the veth pair vdn0 (10.231.0.1/24) and vdn1, and starts the
    // responder on vdn0 as vektest.local. False, with the reason, when the
    // system refuses.
    bool enter_namespace(std::string* why);

    // Starts the bus and the daemon, announcing on `interface` as
    // `host`.local, and waits (bounded) until the daemon is up. The bus
    // address goes into this process's environment, where the DNS-SD
    // library finds it. False, with the reason, when something refuses.
    bool start(const std::string& interface, const std::string& host, std::string* why);

    // Publishes an address record, or a service instance with its TXT
    // strings, and waits until the daemon has it: an id, or -1 with why.
    int publish_address(const std::string& name, const std::string& address, std::string* why);
    // A service's target is this daemon's host unless `host` names another.
    int publish_service(const std::string& instance, const std::string& type, uint16_t port,
                        const std::vector<std::string>& txt, std::string* why,
                        const std::string& host = "");
    // Stops one publisher; the daemon withdraws its records.
    void unpublish(int id);

  private:
    struct Child {
        pid_t pid;
        std::string log;
    };

    bool spawn(const std::vector<std::string>& argv, const std::string& log, pid_t* pid,
               std::string* why);
    int publish(std::vector<std::string> argv, const std::string& what, std::string* why);
    bool wait_for_text(const std::string& log, const std::string& text, pid_t pid,
                       std::chrono::milliseconds limit);
    static void stop(pid_t* pid);

    std::string dir_;
    pid_t bus_ = -1;
    pid_t daemon_ = -1;
    std::vector<Child> publishers_;
};

// A fixture whose tests run in a namespace child with the responder
// started (enter_namespace); it skips where that cannot be. The child ends
// with _exit, so the responder is stopped when the body returns.
class AvahiNamespaceTest : public ChildNamespace {
  protected:
    void SetUp() override;
    bool enter(Failures* f) override;
    void run_in_namespace(const std::function<void(Failures&)>& body);

    std::unique_ptr<AvahiResponder> responder_;
};

}  // namespace vek_test
