// What the link's tests share: a runtime whose log lines the test reads, the
// driver side's stand-in server (driver_side_server.py, a real websocket
// server) run as a child process, and certificates made with the openssl
// command for the TLS cases.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_temp_dir.h"

namespace link_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A case's description as a test name: its letters and digits.
std::string test_name(const char* what);

// A runtime over a loop of its own, stepped by the test's thread (the owner's
// thread of everything under test), whose environment logs into a capture.
// Only the stepping thread may write to that logger: a write from another
// thread races with the stepping thread's under ThreadSanitizer.
class LoopWithLog {
  public:
    LoopWithLog();
    ~LoopWithLog();
    LoopWithLog(const LoopWithLog&) = delete;
    LoopWithLog& operator=(const LoopWithLog&) = delete;

    Pelix::Runtime& runtime() { return *runtime_; }
    // Steps the runtime (10 ms passes) until cond holds or limit passes.
    bool step_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms);
    // Steps for a while, for what other threads have queued meanwhile.
    void step_for(std::chrono::milliseconds time);

    size_t count(const std::string& part) { return log_.count(part); }
    bool has(vel_loglevel level, const std::string& part) { return log_.has(level, part); }
    std::vector<std::string> lines() { return log_.lines(); }
    void clear() { log_.clear(); }

  private:
    vek_test::LogCapture log_;
    vel_env* env_ = nullptr;
    std::shared_ptr<Pelix::EventLoopRuntime> runtime_;
};

// The driver side's stand-in, as a child process on a port of its own. Its
// event lines go to a file that the waits read.
class DriverSide {
  public:
    struct Options {
        std::string mode = "right";
        int status = 0;
        std::string errorMsg;  // empty: no "errorMsg" member
        double delayFirst = 0;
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
    vek_test::TempDir dir_{"vek_driver_side_"};
    std::string eventsPath_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A CA, and a server certificate it signed, in a folder removed afterwards.
class Certificates {
  public:
    struct Names {
        std::string caCommonName;
        std::string serverCommonName;
        std::string serverDnsName;  // empty: no subject alternative name
    };
    explicit Certificates(const Names& names);
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    bool ok() const { return ok_; }
    std::string ca() const { return dir_.at("ca.pem"); }
    std::string cert() const { return dir_.at("server.pem"); }
    std::string key() const { return dir_.at("server.key"); }

  private:
    vek_test::TempDir dir_{"vek_link_tls_"};
    bool ok_ = false;
};

}  // namespace link_test
