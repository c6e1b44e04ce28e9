// A system bus of the test's own with a logind stand-in on it: a dbus-daemon
// started with its own configuration in a temporary folder, the environment's
// DBUS_SYSTEM_BUS_ADDRESS pointed at it (so the code under test and every
// child the test starts afterwards find it), and python3-dbusmock's logind
// template (test_support/logind_mock.py on top) serving org.freedesktop.login1.
// The test emits PrepareForSleep through the mock and reads which inhibitors
// their holders still keep open.
//
// Threads: made, started and stopped on the test's thread (before the code
// under test starts threads: it sets an environment variable); the queries
// open a connection each, so a callback on another thread may call them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "test_support/ts_temp_dir.h"

namespace vek_test {

class LogindBus {
  public:
    struct Inhibitor {
        std::string what, who, why, mode;
        bool open = false;
    };

    // Starts the bus, and logind on it when with_logind. ok() says whether all came up.
    explicit LogindBus(bool with_logind = true);
    ~LogindBus();
    LogindBus(const LogindBus&) = delete;
    LogindBus& operator=(const LogindBus&) = delete;

    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }

    // The bus goes away (its daemon killed, logind's stand-in with it), and
    // comes back at the same address, with a logind that has no inhibitors yet.
    void stop_bus();
    bool start_bus();

    // PrepareForSleep(sleeping) from logind.
    bool emit_prepare_for_sleep(bool sleeping);
    // Every inhibitor taken since logind started, in order; empty on failure.
    std::vector<Inhibitor> inhibitors();
    // How many of them their holders keep open.
    size_t open_inhibitors();
    // Waits until exactly `count` are open.
    bool wait_open_inhibitors(size_t count,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  private:
    bool start_daemon();
    bool start_logind();

    TempDir dir_{"vek_logind_"};
    std::string address_;
    std::string previous_address_;
    bool had_previous_ = false;
    pid_t daemon_ = -1;
    pid_t logind_ = -1;
    bool with_logind_ = true;
    bool ok_ = false;
};

}  // namespace vek_test
