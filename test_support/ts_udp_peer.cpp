#include "test_support/ts_udp_peer.h"

#include <gtest/gtest.h>

namespace vek_test {

UdpPeer::UdpPeer() : UdpPeer("127.0.0.1") {}

UdpPeer::UdpPeer(const char* local_address) {
    vel_sockaddr local{};
    EXPECT_EQ(vel_sockaddr_init(&local, VEL_AF_INET, local_address, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_bind_datagram(&socket_, &local), VEL_ERR_SUCCESS);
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
