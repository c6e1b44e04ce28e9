// A datagram socket on 127.0.0.1 with an ephemeral port, standing in for the
// peer of the component under test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "test_support/ts_bytes.h"

namespace vek_test {

// A UDP port for a program the test starts, which binds it itself. It lies
// below the system's ephemeral range, so no socket asking for port 0 (other
// tests make many) can be given it between this probe and that bind, as an
// ephemeral port probed free can; it was free on every address when probed,
// and each call of a process gives another.
uint16_t unassigned_udp_port();

class UdpPeer {
  public:
    UdpPeer();  // fails the test when the socket cannot be bound
    // On another loopback address ("127.0.0.2"), for a server that tells senders apart.
    explicit UdpPeer(const char* local_address);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    vel_socket_t socket() const { return socket_; }
    const vel_sockaddr& address() const { return address_; }
    uint16_t port() const { return vel_sockaddr_port(&address_); }

    // Sends the first `length` bytes (all unless given) to 127.0.0.1:port.
    void send_to(uint16_t port, const Bytes& bytes, size_t length = SIZE_MAX);

    // One datagram if one comes within the bound; empty otherwise.
    Bytes wait(const vel_utime& bound, vel_sockaddr* from = nullptr);
    // One datagram if one is waiting (no wait); empty otherwise.
    Bytes poll(vel_sockaddr* from = nullptr) { return wait(vel_utime{0, 0}, from); }
    // Waits up to two seconds for one datagram.
    Bytes receive() { return wait(vel_utime{2, 0}); }
    // Drops every datagram waiting.
    void drain();

  private:
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    vel_sockaddr address_{};
};

}  // namespace vek_test
