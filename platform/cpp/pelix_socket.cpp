/*
 * Keeps one descriptor in m_socket and hands it to the platform library for each operation,
 * returning the library's error code unchanged. The three opening calls fill m_socket; binding,
 * options and transfers then pass it on by value without checking isOpen(), so before an opening
 * call they hand over VEL_SOCKET_INVALID. The batch defaults of ISocket also live here and are
 * built on the virtual single-datagram calls, for socket classes that have no batch call of their
 * own.
 */
#include "platform/cpp/pelix_socket.h"

#include <new>

namespace Pelix::Platform {

// The four calls that make or drop a descriptor work on a local copy, so a
// failure leaves the stored one as it was (-1 after a failed open).
vel_error_t Socket::initDatagram(vel_af_t family) {
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_error_t err = vel_socket_init_datagram(&s, family);
    if (err == VEL_ERR_SUCCESS) {
        // This replaces the stored descriptor without closing it, so a socket that is already open
        // needs close() first.
        m_socket = s;
    }
    return err;
}

// The library makes and connects the descriptor in one call, so neither initDatagram() nor
// connect() has to come before it.
vel_error_t Socket::initDatagramConnectOnInterface(const vel_sockaddr* address,
                                                   const vel_interface* iface) {
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_error_t err = vel_socket_connect_datagram_on_interface(&s, address, iface);
    if (err == VEL_ERR_SUCCESS) {
        m_socket = s;
    }
    return err;
}

// Unlike connect(), which works on the descriptor already stored, this one produces a new
// descriptor and stores it.
vel_error_t Socket::connectDatagram(const vel_sockaddr* address) {
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_error_t err = vel_socket_connect_datagram(&s, address);
    if (err == VEL_ERR_SUCCESS) {
        m_socket = s;
    }
    return err;
}

// Passes the address of m_socket itself, so whatever the library writes there is what isOpen() and
// getSocket() report next.
vel_error_t Socket::close() {
    return vel_socket_close(&m_socket);
}

vel_error_t Socket::bind(const vel_sockaddr* address) {
    return vel_socket_bind(m_socket, address);
}
vel_error_t Socket::connect(const vel_sockaddr* address) {
    return vel_socket_connect(m_socket, address);
}
vel_error_t Socket::setBlocking(bool on) {
    return vel_socket_set_blocking(m_socket, on ? 1 : 0);
}
vel_error_t Socket::setReuseAddress(bool on) {
    return vel_socket_set_reuse_address(m_socket, on ? 1 : 0);
}
vel_error_t Socket::setReusePort(bool on) {
    return vel_socket_set_reuse_port(m_socket, on ? 1 : 0);
}
vel_error_t Socket::setMulticastLoopback(bool on) {
    return vel_socket_set_multicast_loopback(m_socket, on ? 1 : 0);
}
vel_error_t Socket::setMulticastAll(bool on) {
    return vel_socket_set_multicast_all(m_socket, on ? 1 : 0);
}
vel_error_t Socket::addMembership(uint32_t group, const vel_interface* iface) {
    return vel_socket_add_membership(m_socket, group, iface);
}
vel_error_t Socket::dropMembership(uint32_t group, const vel_interface* iface) {
    return vel_socket_drop_membership(m_socket, group, iface);
}
vel_error_t Socket::setMulticastInterface(const vel_interface* iface) {
    return vel_socket_set_multicast_interface(m_socket, iface);
}
vel_error_t Socket::setRecvTimeout(const vel_utime* timeout) {
    return vel_socket_set_recv_timeout(m_socket, timeout);
}
vel_error_t Socket::setRecvBufferSize(uint32_t size) {
    // The library takes an int, so size must not exceed INT_MAX to arrive unchanged.
    return vel_socket_set_recv_buffer_size(m_socket, static_cast<int>(size));
}
vel_error_t Socket::setSendBufferSize(uint32_t size) {
    return vel_socket_set_send_buffer_size(m_socket, static_cast<int>(size));
}
vel_error_t Socket::bindToInterface(const std::string& name) {
    return vel_socket_set_bind_to_interface(m_socket, name.c_str());
}
vel_error_t Socket::setTos(uint8_t tos) {
    return vel_socket_set_tos(m_socket, tos);
}
// Runs two steps, and the first failure ends it. If only the priority step fails, its error is
// returned and the first step is not undone.
vel_error_t Socket::setTosAndPriority(uint8_t tos, uint8_t priority) {
    vel_error_t err = vel_socket_set_tos_and_priority(m_socket, tos, priority);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return pelix_socket_set_priority(m_socket, priority);
}
vel_error_t Socket::getPeerName(vel_sockaddr* out) {
    return vel_socket_get_peer_name(m_socket, out);
}
vel_error_t Socket::send(const void* data, size_t* len) {
    return vel_socket_send(m_socket, data, len);
}
vel_error_t Socket::sendTo(const void* data, size_t* len, const vel_sockaddr* to) {
    return vel_socket_sendto(m_socket, data, len, to);
}
vel_error_t Socket::recvFrom(void* buf, size_t* len, vel_sockaddr* from) {
    return vel_socket_recvfrom(m_socket, buf, len, from);
}

// Returns an object without a descriptor; one of the opening calls must follow before it can carry
// data. Null means there was no memory for the object.
std::shared_ptr<ISocket> SocketFactory::createSocket() {
    Socket* s = new (std::nothrow) Socket();
    if (s == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<ISocket>(s);
}

// recvFrom() is called through the virtual table, so a derived class that supplies only the single
// receive gets a working batch.
vel_error_t ISocket::recvBatch(Datagram* batch, uint32_t count, uint32_t* received) {
    return recv_batch_one_at_a_time(
        batch, count, received,
        [this](void* data, size_t* len, vel_sockaddr* from) { return recvFrom(data, len, from); });
}

vel_error_t ISocket::sendBatch(const Datagram* batch, uint32_t count, uint32_t* sent) {
    return send_batch_one_at_a_time(
        batch, count, sent, [this](const void* data, size_t* len, const vel_sockaddr* to) {
            // A null address cannot go to sendTo() as a destination; it selects send(), which
            // needs a connected socket.
            return to != nullptr ? sendTo(data, len, to) : send(data, len);
        });
}

}  // namespace Pelix::Platform
