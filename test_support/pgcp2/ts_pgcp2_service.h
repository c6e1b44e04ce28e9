// A scripted service for the tests of the settings link's client side: a
// UDP socket of the test on 127.0.0.1 that reads what the client sends and
// answers with type-2 datagrams that the test writes from the wire layout.
// It can go away (its port then refuses) and come back on the same port.
//
// Ownership: the service owns its socket. Threads: the test's own; one
// thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "platform/vel_wire.h"

namespace vek_test {

// A datagram from the client, read by its head's fields.
struct Pgcp2Datagram {
    std::vector<uint8_t> bytes;
    uint16_t field(size_t at) const {
        return at + 2 <= bytes.size() ? vel_load_be16(bytes.data() + at) : 0xFFFF;
    }
    uint16_t version() const { return field(0); }
    uint16_t size() const { return field(2); }
    uint16_t seqnum() const { return field(4); }
    uint16_t opcode() const { return field(6); }
    uint16_t status() const { return field(8); }
    uint16_t process_id() const { return field(10); }
    std::vector<uint8_t> body() const {
        return std::vector<uint8_t>(bytes.begin() + std::min<size_t>(20, bytes.size()),
                                    bytes.end());
    }
};

// A type-2 datagram of the service: version 0x1400, size, seqnum, opcode,
// status, the service's identity (ten zero bytes), then the body.
inline std::vector<uint8_t> pgcp2_from_service(uint16_t seqnum, uint16_t opcode, uint16_t status,
                                               const std::vector<uint8_t>& body = {}) {
    const uint16_t size = static_cast<uint16_t>(20 + body.size());
    std::vector<uint8_t> d = {0x14, 0x00,
                              static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                              static_cast<uint8_t>(seqnum >> 8), static_cast<uint8_t>(seqnum),
                              static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode),
                              static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    d.resize(20, 0);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

class Pgcp2Service {
  public:
    Pgcp2Service() { open(0); }
    ~Pgcp2Service() { (void)vel_socket_close(&socket_); }
    Pgcp2Service(const Pgcp2Service&) = delete;
    Pgcp2Service& operator=(const Pgcp2Service&) = delete;

    uint16_t port() const { return port_; }
    vel_sockaddr address() const {
        vel_sockaddr a{};
        (void)vel_sockaddr_init_loopback(&a, VEL_AF_INET, port_);
        return a;
    }
    // Closed: the client's datagrams to the port are refused.
    void go_away() { (void)vel_socket_close(&socket_); }
    void come_back() { open(port_); }

    // The next datagram from the client within the bound.
    std::optional<Pgcp2Datagram> next(
        std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) {
        const vel_utime wait{bound.count() / 1000,
                             static_cast<int32_t>(bound.count() % 1000) * 1000};
        if (vel_socket_wait_for_read(socket_, &wait) != VEL_ERR_SUCCESS) {
            return std::nullopt;
        }
        Pgcp2Datagram d;
        d.bytes.resize(2048);
        size_t n = d.bytes.size();
        if (vel_socket_recvfrom(socket_, d.bytes.data(), &n, &client_) != VEL_ERR_SUCCESS) {
            return std::nullopt;
        }
        d.bytes.resize(n);
        return d;
    }
    // The next datagram of that opcode; the others on the way are dropped,
    // or answered with `others` when given (a keepalive gets 49 from the
    // real service).
    std::optional<Pgcp2Datagram> next_with(
        uint16_t opcode, std::chrono::milliseconds bound = std::chrono::milliseconds(2000),
        std::optional<uint16_t> others = std::nullopt) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) {
                return std::nullopt;
            }
            std::optional<Pgcp2Datagram> d = next(left);
            if (!d || d->opcode() == opcode) {
                return d;
            }
            if (others) {
                reply(*d, *others);
            }
        }
    }
    void send(const std::vector<uint8_t>& bytes) {
        size_t n = bytes.size();
        EXPECT_EQ(vel_socket_sendto(socket_, bytes.data(), &n, &client_), VEL_ERR_SUCCESS);
    }
    void reply(const Pgcp2Datagram& request, uint16_t status,
               const std::vector<uint8_t>& body = {}) {
        send(pgcp2_from_service(request.seqnum(), request.opcode(), status, body));
    }
    void event(uint16_t seqnum, uint16_t opcode, const std::vector<uint8_t>& body) {
        send(pgcp2_from_service(seqnum, opcode, 2, body));
    }
    void drain() {
        while (next(std::chrono::milliseconds(0))) {
        }
    }

  private:
    void open(uint16_t port) {
        vel_sockaddr at{};
        (void)vel_sockaddr_init_loopback(&at, VEL_AF_INET, port);
        ASSERT_EQ(vel_socket_bind_datagram(&socket_, &at), VEL_ERR_SUCCESS);
        vel_sockaddr name{};
        ASSERT_EQ(vel_socket_get_name(socket_, &name), VEL_ERR_SUCCESS);
        port_ = vel_sockaddr_port(&name);
    }

    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    uint16_t port_ = 0;
    vel_sockaddr client_{};
};

}  // namespace vek_test
