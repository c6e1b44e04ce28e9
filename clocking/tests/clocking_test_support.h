// Shared by the clock tests of this module and of the engine's clock: hand-
// written hex fixtures, PTP times from nanoseconds, an event loop to pump with
// a bound, and a loopback datagram socket standing in for a peer.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clocking/vel_ptp_time.h"
#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_socket.h"

namespace ClockTest {

// Hex digits; everything else (blanks) is skipped.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            continue;
        }
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Hex text of n zero bytes.
inline std::string Zeros(size_t n) {
    return std::string(2 * n, '0');
}

inline vel_ptp_time Ptp(int64_t ns) {
    vel_ptp_time t{};
    EXPECT_EQ(vel_ptp_time_from_nanoseconds(&t, ns), VEL_ERR_SUCCESS);
    return t;
}

inline int64_t Ns(const vel_ptp_time& t) {
    return vel_ptp_time_to_nanoseconds(&t);
}

// An event loop and a local environment over it.
struct Loop {
    vel_event_loop* loop = nullptr;
    vel_env* env = nullptr;

    Loop() {
        EXPECT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_env_setup_local_no_log(&env, loop), VEL_ERR_SUCCESS);
    }
    ~Loop() {
        vel_env_release(env);
        vel_event_loop_delete(loop);
    }

    // Runs the loop until done() holds or about two seconds pass.
    bool RunUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            const vel_utime wait{0, 10000};
            vel_event_loop_process(loop, &wait, nullptr);
        }
        return true;
    }
};

// A datagram socket on 127.0.0.1 with an ephemeral port.
struct Peer {
    vel_socket_t socket = VEL_SOCKET_INVALID;
    vel_sockaddr address{};

    Peer() {
        vel_sockaddr any{};
        vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
        EXPECT_EQ(vel_socket_bind_datagram(&socket, &any), VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_socket_get_name(socket, &address), VEL_ERR_SUCCESS);
    }
    ~Peer() { vel_socket_close(&socket); }

    uint16_t Port() const { return vel_sockaddr_port(&address); }

    void SendTo(uint16_t port, const std::vector<uint8_t>& bytes, size_t length = SIZE_MAX) {
        vel_sockaddr to{};
        vel_sockaddr_init_loopback(&to, VEL_AF_INET, port);
        size_t n = length == SIZE_MAX ? bytes.size() : length;
        ASSERT_EQ(vel_socket_sendto(socket, bytes.data(), &n, &to), VEL_ERR_SUCCESS);
    }

    // One datagram if one comes within the bound; empty otherwise.
    std::vector<uint8_t> Wait(const vel_utime& bound, vel_sockaddr* from = nullptr) {
        if (vel_socket_wait_for_read(socket, &bound) != VEL_ERR_SUCCESS) {
            return {};
        }
        std::vector<uint8_t> bytes(2048);
        size_t n = bytes.size();
        vel_sockaddr source{};
        if (vel_socket_recvfrom(socket, bytes.data(), &n, &source) != VEL_ERR_SUCCESS) {
            return {};
        }
        if (from != nullptr) {
            *from = source;
        }
        bytes.resize(n);
        return bytes;
    }

    // One datagram if one is waiting (no wait); empty otherwise.
    std::vector<uint8_t> Poll(vel_sockaddr* from = nullptr) { return Wait(vel_utime{0, 0}, from); }

    // Waits up to two seconds for one datagram.
    std::vector<uint8_t> Receive() { return Wait(vel_utime{2, 0}); }
};

}  // namespace ClockTest
