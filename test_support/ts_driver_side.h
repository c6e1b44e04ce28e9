// The sound-card driver side's assistant server, as the tests of the driver
// link and of the assistant bridge run it: driver_side_server.py beside this
// file, a real websocket server (python3-websockets) on 127.0.0.1, started
// as a child process that answers START and STOP requests the way its
// options say and reports what it saw (PORT, OPEN, RECV, SENT, CLOSED lines).
//
// Ownership: a DriverSide owns its server process and the folder of its
// event file; both go with it. Threads: the test's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support/ts_temp_dir.h"

namespace vek_test {

class DriverSide {
  public:
    struct Options {
        // right: the answer the link expects; wrong-id, wrong-op: one member
        // changed; noise: a REQUEST-type message and a text that is not JSON
        // before the answer; silent: no answer; close: every connection
        // closed right after its handshake.
        std::string mode = "right";
        int status = 0;
        std::string errorMsg;  // empty: no "errorMsg" member
        // The first answer of each connection goes out only when the next
        // request arrives, just before that one's answer.
        bool holdFirst = false;
        uint16_t port = 0;  // 0: a free one
        std::string cert, key, maxTls;
    };

    // GTEST_SKIP-worthy when false: python3-websockets is missing.
    static bool available();

    explicit DriverSide(const Options& options);
    ~DriverSide();  // ends the server (SIGTERM, then SIGKILL after a grace)
    DriverSide(const DriverSide&) = delete;
    DriverSide& operator=(const DriverSide&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // The server is gone at once, as if it had crashed.
    void kill();

    // Waits until at least count event lines start with prefix.
    bool wait_for(const std::string& prefix, size_t count, std::chrono::milliseconds limit);
    std::vector<std::string> events(const std::string& prefix);

  private:
    TempDir dir_{"vek_driver_side_"};
    std::string eventsPath_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vek_test
