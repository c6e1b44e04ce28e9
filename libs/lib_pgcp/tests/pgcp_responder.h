// A PGCP peer for the client's tests: a real datagram socket that answers
// each request it receives with datagrams written by the test, from a
// thread of its own (the client blocks on the test's thread).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vel_socket.h"
#include "test_support/ts_bytes.h"

namespace pgcp_test {

using vek_test::Bytes;

// Answers request i with script[i], from its own thread, until it ends.
class Responder {
  public:
    // Bound to an ephemeral port of 127.0.0.1, or of the address given.
    explicit Responder(std::vector<std::vector<Bytes>> script, const char* address = nullptr)
        : script_(std::move(script)) {
        vel_sockaddr at{};
        if (address != nullptr) {
            vel_sockaddr_init(&at, VEL_AF_INET, address, 0);
        } else {
            vel_sockaddr_init_loopback(&at, VEL_AF_INET, 0);
        }
        bound_ = vel_socket_bind_datagram(&socket_, &at) == VEL_ERR_SUCCESS;
        EXPECT_TRUE(bound_);
        vel_socket_get_name(socket_, &address_);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        vel_socket_close(&socket_);
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return vel_sockaddr_port(&address_); }
    const vel_sockaddr& address() const { return address_; }
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

  private:
    void run() {
        const vel_utime poll{0, 10000};
        while (!stop_) {
            if (vel_socket_wait_for_read(socket_, &poll) != VEL_ERR_SUCCESS) {
                continue;
            }
            uint8_t data[2048];
            size_t len = sizeof data;
            vel_sockaddr from{};
            if (vel_socket_recvfrom(socket_, data, &len, &from) != VEL_ERR_SUCCESS) {
                continue;
            }
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                index = received_.size();
                received_.emplace_back(data, data + len);
            }
            if (index >= script_.size()) {
                continue;
            }
            for (const Bytes& reply : script_[index]) {
                size_t n = reply.size();
                vel_socket_sendto(socket_, reply.data(), &n, &from);
            }
        }
    }

    std::vector<std::vector<Bytes>> script_;
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    bool bound_ = false;
    vel_sockaddr address_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> received_;
};

}  // namespace pgcp_test
