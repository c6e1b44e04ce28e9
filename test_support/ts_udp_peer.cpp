/*
 * Gives tests a bound loopback peer, and a port number for a program that binds it itself. A peer
 * binds in its constructor and keeps the socket until its destructor. Reading goes through wait,
 * on which poll, receive and drain build with different bounds.
 */
#include "test_support/ts_udp_peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vek_test {

uint16_t unassigned_udp_port() {
    // The ephemeral range starts at 32768 unless the system says otherwise.
    uint32_t first = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned lo = 0;
        unsigned hi = 0;
        if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 2048 && lo <= 65535) {
            first = lo;
        }
        std::fclose(f);
    }
    // With first at 32768 the span is 10000 and the candidates run from 32767 down to 22768; a lo
    // of 2049 gives a span of 1025 and ends at 1024, so no lower port is tried.
    const uint32_t span = first - 1024 < 10000 ? first - 1024 : 10000;
    // Processes start apart and each steps on, so that two tests seldom
    // try the same number at once.
    static std::atomic<uint32_t> next{static_cast<uint32_t>(getpid()) * 7919u};
    for (int tries = 0; tries < 500; ++tries) {
        const auto port = static_cast<uint16_t>(first - 1 - next.fetch_add(1) % span);
        vel_sockaddr any{};
        vel_sockaddr_init_inet(&any, 0, port);
        vel_socket_t probe = VEL_SOCKET_INVALID;
        if (vel_socket_bind_datagram(&probe, &any) == VEL_ERR_SUCCESS) {
            // Closed so that the program can bind the port; nothing reserves it from here on.
            vel_socket_close(&probe);
            return port;
        }
    }
    ADD_FAILURE() << "no free UDP port below " << first;
    return 0;
}

UdpPeer::UdpPeer() : UdpPeer("127.0.0.1") {}

UdpPeer::UdpPeer(const char* local_address) {
    vel_sockaddr local{};
    EXPECT_EQ(vel_sockaddr_init(&local, VEL_AF_INET, local_address, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_bind_datagram(&socket_, &local), VEL_ERR_SUCCESS);
    // Port 0 let the system choose, so the real port is read back after the bind.
    EXPECT_EQ(vel_socket_get_name(socket_, &address_), VEL_ERR_SUCCESS);
}

UdpPeer::~UdpPeer() {
    vel_socket_close(&socket_);
}

void UdpPeer::send_to(uint16_t port, const Bytes& bytes, size_t length) {
    vel_sockaddr to{};
    vel_sockaddr_init_loopback(&to, VEL_AF_INET, port);
    size_t n = length == SIZE_MAX ? bytes.size() : length;
    ASSERT_LE(n, bytes.size());
    ASSERT_EQ(vel_socket_sendto(socket_, bytes.data(), &n, &to), VEL_ERR_SUCCESS);
}

Bytes UdpPeer::wait(const vel_utime& bound, vel_sockaddr* from) {
    if (vel_socket_wait_for_read(socket_, &bound) != VEL_ERR_SUCCESS) {
        return {};
    }
    Bytes bytes(2048);
    // Goes in as the room in the buffer and comes back as the datagram's length, which the resize
    // below applies.
    size_t n = bytes.size();
    vel_sockaddr source{};
    if (vel_socket_recvfrom(socket_, bytes.data(), &n, &source) != VEL_ERR_SUCCESS) {
        return {};
    }
    if (from != nullptr) {
        *from = source;
    }
    bytes.resize(n);
    return bytes;
}

void UdpPeer::drain() {
    while (!poll().empty()) {
    }
}

}  // namespace vek_test
