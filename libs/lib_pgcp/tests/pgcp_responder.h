// A PGCP peer for the client's tests: a real datagram socket that answers
// each request it receives with datagrams written by the test, from a
// thread of its own (the client blocks on the test's thread).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vel_socket.h"
#include "test_support/ts_bytes.h"

namespace pgcp_test {

using vek_test::Bytes;

// Answers request i with script[i], from its own thread, until it ends.
// Threads: the test's thread makes, asks and ends it; `received_` is
// shared under the mutex and `stop_` is atomic.
class Responder {
  public:
    // Bound to an ephemeral port of 127.0.0.1, or of the address given.
    explicit Responder(std::vector<std::vector<Bytes>> script, const char* address = nullptr);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return vel_sockaddr_port(&address_); }
    const vel_sockaddr& address() const { return address_; }
    std::vector<Bytes> received();

  private:
    void run();

    const std::vector<std::vector<Bytes>> script_;
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    bool bound_ = false;
    vel_sockaddr address_{};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

}  // namespace pgcp_test
