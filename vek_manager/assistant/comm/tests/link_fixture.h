// What the link's tests share: a runtime whose log lines the test reads, the
// driver side's stand-in server (test_support's DriverSide, a real websocket
// server run as a child process), and certificates made with the openssl
// command for the TLS cases.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_temp_dir.h"

namespace link_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A case's description as a test name: its letters and digits.
std::string test_name(const char* what);

// A runtime over a loop of its own, stepped by the test's thread (the owner's
// thread of everything under test), whose environment logs into a capture.
// Only the stepping thread may write to that logger, since the logger has no
// lock: a test fails when a line came from another thread (the websocket I/O
// thread must hand its lines to the loop).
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
    std::thread::id owner_ = std::this_thread::get_id();
    vel_env* env_ = nullptr;
    std::shared_ptr<Pelix::EventLoopRuntime> runtime_;
};

// The driver side's stand-in server (test_support).
using vek_test::DriverSide;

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
