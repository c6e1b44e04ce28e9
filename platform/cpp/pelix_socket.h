// The packet engine's socket object over the platform library's sockets.
//
// Pelix::Platform::ISocket is what the packet engine holds a socket as, so
// that a simulated network or another platform can stand in for the real one;
// Pelix::Platform::Socket forwards every operation to the vel_socket call of
// the same meaning on its one descriptor. A socket factory makes the objects.
//
// Ownership: a socket object is shared (std::shared_ptr) between everyone who
// holds it. Dropping the last reference does NOT close the descriptor: the
// owners close explicitly with close() first, because the packet engine moves
// a socket between configurations by sharing it and must not lose it by
// accident when one holder lets go.
//
// Threads: a socket object keeps only its descriptor and is used by one
// thread at a time (the packet engine hands sockets between its control and
// processing threads only around an interlocked action).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

namespace Pelix::Platform {

// One datagram of a batch. Receiving: data and capacity (length) in, the
// length received and its source (when address is not null) out, and
// truncated set when the datagram was longer than the capacity (data then
// holds its first length bytes). Sending: data and length in, address the
// destination (null: the connected peer).
struct Datagram {
    void* data;
    size_t length;
    vel_sockaddr* address;
    bool truncated = false;
};

// The most datagrams one batch call hands to the system at a time; longer
// batches go in several calls.
constexpr uint32_t kDatagramBatchChunk = 16;

// A batch as single calls, with the batch calls' results (see ISocket):
// recv_one(data, &length, address), send_one(data, &length, address) with
// a null address for the connected peer. Every layer whose batch defaults
// go one datagram at a time shares these.
template <typename RecvOne>
vel_error_t recv_batch_one_at_a_time(Datagram* batch, uint32_t count, uint32_t* received,
                                     RecvOne&& recv_one) {
    if (batch == nullptr || received == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *received = 0;
    for (uint32_t i = 0; i < count; ++i) {
        vel_error_t err = recv_one(batch[i].data, &batch[i].length, batch[i].address);
        batch[i].truncated = err == VEL_ERR_TRUNCATED;
        if (err != VEL_ERR_SUCCESS && err != VEL_ERR_TRUNCATED) {
            return i != 0 ? VEL_ERR_SUCCESS : err;
        }
        *received = i + 1;
    }
    return VEL_ERR_SUCCESS;
}

template <typename SendOne>
vel_error_t send_batch_one_at_a_time(const Datagram* batch, uint32_t count, uint32_t* sent,
                                     SendOne&& send_one) {
    if (batch == nullptr || sent == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *sent = 0;
    for (uint32_t i = 0; i < count; ++i) {
        size_t len = batch[i].length;
        vel_error_t err = send_one(batch[i].data, &len, batch[i].address);
        if (err != VEL_ERR_SUCCESS) {
            return i != 0 ? VEL_ERR_SUCCESS : err;
        }
        *sent = i + 1;
    }
    return VEL_ERR_SUCCESS;
}

class ISocket {
  public:
    virtual ~ISocket() = default;

    virtual vel_socket_t getSocket() const = 0;
    virtual bool isOpen() const = 0;
    virtual vel_error_t initDatagram(vel_af_t family) = 0;
    virtual vel_error_t initDatagramConnectOnInterface(const vel_sockaddr* address,
                                                       const vel_interface* iface) = 0;
    virtual vel_error_t connectDatagram(const vel_sockaddr* address) = 0;
    virtual vel_error_t bind(const vel_sockaddr* address) = 0;
    virtual vel_error_t connect(const vel_sockaddr* address) = 0;
    virtual vel_error_t close() = 0;
    virtual vel_error_t setBlocking(bool on) = 0;
    virtual vel_error_t setReuseAddress(bool on) = 0;
    virtual vel_error_t setReusePort(bool on) = 0;
    virtual vel_error_t setMulticastLoopback(bool on) = 0;
    virtual vel_error_t setMulticastAll(bool on) = 0;
    virtual vel_error_t addMembership(uint32_t group, const vel_interface* iface) = 0;
    virtual vel_error_t dropMembership(uint32_t group, const vel_interface* iface) = 0;
    virtual vel_error_t setMulticastInterface(const vel_interface* iface) = 0;
    virtual vel_error_t setRecvTimeout(const vel_utime* timeout) = 0;
    virtual vel_error_t setRecvBufferSize(uint32_t size) = 0;
    virtual vel_error_t setSendBufferSize(uint32_t size) = 0;
    virtual vel_error_t bindToInterface(const std::string& name) = 0;
    virtual vel_error_t setTos(uint8_t tos) = 0;
    virtual vel_error_t setTosAndPriority(uint8_t tos, uint8_t priority) = 0;
    virtual vel_error_t getPeerName(vel_sockaddr* out) = 0;
    [[nodiscard]] virtual vel_error_t send(const void* data, size_t* len) = 0;
    [[nodiscard]] virtual vel_error_t sendTo(const void* data, size_t* len,
                                             const vel_sockaddr* to) = 0;
    virtual vel_error_t recvFrom(void* buf, size_t* len, vel_sockaddr* from) = 0;

    // Up to count datagrams without waiting: SUCCESS with *received from 1
    // to count (fewer: nothing more was waiting), TIMEDOUT with 0 when none
    // was, another error with 0. An error met after the first datagram is
    // left for the next call. A datagram longer than its capacity counts
    // among those received, marked truncated. These defaults go one
    // datagram at a time.
    virtual vel_error_t recvBatch(Datagram* batch, uint32_t count, uint32_t* received);
    // The datagrams in order: SUCCESS with *sent the number taken, all of
    // them unless one failed, which sending again from it reports; the first
    // one's error with 0.
    [[nodiscard]] virtual vel_error_t sendBatch(const Datagram* batch, uint32_t count,
                                                uint32_t* sent);
};

class ISocketFactory {
  public:
    virtual ~ISocketFactory() = default;
    virtual std::shared_ptr<ISocket> createSocket() = 0;
    virtual void setNetIface(int index) = 0;
};

class Socket : public ISocket {
  public:
    Socket() = default;
    // Deliberately leaves the descriptor open: see the header's block.
    ~Socket() override = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    vel_socket_t getSocket() const override { return m_socket; }
    bool isOpen() const override { return m_socket != VEL_SOCKET_INVALID; }
    vel_error_t initDatagram(vel_af_t family) override;
    vel_error_t initDatagramConnectOnInterface(const vel_sockaddr* address,
                                               const vel_interface* iface) override;
    vel_error_t connectDatagram(const vel_sockaddr* address) override;
    vel_error_t bind(const vel_sockaddr* address) override;
    vel_error_t connect(const vel_sockaddr* address) override;
    vel_error_t close() override;
    vel_error_t setBlocking(bool on) override;
    vel_error_t setReuseAddress(bool on) override;
    vel_error_t setReusePort(bool on) override;
    vel_error_t setMulticastLoopback(bool on) override;
    vel_error_t setMulticastAll(bool on) override;
    vel_error_t addMembership(uint32_t group, const vel_interface* iface) override;
    vel_error_t dropMembership(uint32_t group, const vel_interface* iface) override;
    vel_error_t setMulticastInterface(const vel_interface* iface) override;
    vel_error_t setRecvTimeout(const vel_utime* timeout) override;
    vel_error_t setRecvBufferSize(uint32_t size) override;
    vel_error_t setSendBufferSize(uint32_t size) override;
    vel_error_t bindToInterface(const std::string& name) override;
    vel_error_t setTos(uint8_t tos) override;
    vel_error_t setTosAndPriority(uint8_t tos, uint8_t priority) override;
    vel_error_t getPeerName(vel_sockaddr* out) override;
    [[nodiscard]] vel_error_t send(const void* data, size_t* len) override;
    [[nodiscard]] vel_error_t sendTo(const void* data, size_t* len,
                                     const vel_sockaddr* to) override;
    vel_error_t recvFrom(void* buf, size_t* len, vel_sockaddr* from) override;
    // One system call for up to kDatagramBatchChunk datagrams (recvmmsg,
    // sendmmsg): the Linux layer, pelix_socket_linux.cpp.
    vel_error_t recvBatch(Datagram* batch, uint32_t count, uint32_t* received) override;
    [[nodiscard]] vel_error_t sendBatch(const Datagram* batch, uint32_t count,
                                        uint32_t* sent) override;

  private:
    vel_socket_t m_socket = VEL_SOCKET_INVALID;
};

class SocketFactory : public ISocketFactory {
  public:
    std::shared_ptr<ISocket> createSocket() override;
    void setNetIface(int) override {}
};

// The socket priority (SO_PRIORITY on Linux), which the platform library's
// ToS-and-priority call leaves unapplied. Platform layer: pelix_socket_linux.cpp.
vel_error_t pelix_socket_set_priority(vel_socket_t s, uint8_t priority);

}  // namespace Pelix::Platform
