// The packet engine's socket environment: every socket operation of the
// packet engine goes through one replaceable environment object and a pair
// of socket factories, so that its network access can be exchanged as a
// whole (a simulated network, a benchmark's no-op sockets, another platform)
// without touching the device or the transports.
//
// The function-style code holds sockets as SapeSocketWrapper pointers and
// calls the sape_socket_ family; each call goes to SAPE::gEnv. A wrapper
// holds one shared reference to a Pelix::Platform::ISocket, or none.
//
// Ownership: wrappers belong to whoever allocated them (sape_socket_calloc /
// sape_socket_free). Emptying or freeing a wrapper never closes its socket:
// the owners close explicitly (sape_socket_close) before the last wrapper
// lets go. The globals live from before main until the process ends.
//
// Threads: the wrappers of one flow and network are used by the control
// thread and by the owning processing thread, never at the same moment (the
// device hands them over only around an interlocked action). SAPE::setSapeEnv
// and the factory globals are plain assignments, to be changed only before
// the first device is created.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/cpp/pelix_socket.h"
#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "platform/vel_socket.h"

struct SapeSocketWrapper {
    std::shared_ptr<Pelix::Platform::ISocket> socket;
};

namespace SAPE {

class SapeEnv {
  public:
    virtual ~SapeEnv() = default;

    virtual vel_error_t interfaceGetByIndex(vel_interface* out, uint32_t index) = 0;
    virtual vel_error_t socketInitDatagram(SapeSocketWrapper* w, vel_af_t family) = 0;
    virtual vel_error_t socketClose(SapeSocketWrapper* w) = 0;
    virtual vel_error_t socketGetPeerName(SapeSocketWrapper* w, vel_sockaddr* out) = 0;
    virtual vel_error_t socketBind(SapeSocketWrapper* w, const vel_sockaddr* address) = 0;
    virtual vel_error_t socketConnect(SapeSocketWrapper* w, const vel_sockaddr* address) = 0;
    virtual vel_error_t socketConnectDatagram(SapeSocketWrapper* w,
                                              const vel_sockaddr* address) = 0;
    virtual vel_error_t socketConnectDatagramOnInterface(SapeSocketWrapper* w,
                                                         const vel_sockaddr* address,
                                                         const vel_interface* iface) = 0;
    virtual vel_error_t socketSetBlocking(SapeSocketWrapper* w, uint32_t on) = 0;
    virtual vel_error_t socketSetTos(SapeSocketWrapper* w, uint8_t tos) = 0;
    virtual vel_error_t socketSetTosAndPriority(SapeSocketWrapper* w, uint8_t tos,
                                                uint32_t priority) = 0;
    virtual vel_error_t socketSetBindToInterface(SapeSocketWrapper* w, const char* name) = 0;
    virtual vel_error_t socketSetReuseAddress(SapeSocketWrapper* w, uint32_t on) = 0;
    virtual vel_error_t socketSetReusePort(SapeSocketWrapper* w, uint32_t on) = 0;
    virtual vel_error_t socketSetMulticastAll(SapeSocketWrapper* w, uint32_t on) = 0;
    virtual vel_error_t socketSetMulticastLoopback(SapeSocketWrapper* w, uint32_t on) = 0;
    virtual vel_error_t socketSetMulticastInterface(SapeSocketWrapper* w,
                                                    const vel_interface* iface) = 0;
    virtual vel_error_t socketAddMembership(SapeSocketWrapper* w, uint32_t group,
                                            const vel_interface* iface) = 0;
    virtual vel_error_t socketDropMembership(SapeSocketWrapper* w, uint32_t group,
                                             const vel_interface* iface) = 0;
    virtual vel_error_t socketRecvFrom(SapeSocketWrapper* w, void* buf, size_t* len,
                                       vel_sockaddr* from) = 0;
    virtual vel_error_t socketSend(SapeSocketWrapper* w, const void* data, size_t* len) = 0;
    virtual vel_error_t socketSendTo(SapeSocketWrapper* w, const void* data, size_t* len,
                                     const vel_sockaddr* to) = 0;

    // Batches, as Pelix::Platform::ISocket has them. These defaults go one
    // datagram at a time through socketRecvFrom, socketSend and socketSendTo,
    // so that an environment which replaces those sees every datagram.
    virtual vel_error_t socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                        uint32_t count, uint32_t* received);
    virtual vel_error_t socketSendBatch(SapeSocketWrapper* w,
                                        const Pelix::Platform::Datagram* batch, uint32_t count,
                                        uint32_t* sent);
    // Which of count sockets have something to read (a datagram or an
    // error), without waiting: readable[i] 1 or 0. scratch holds count
    // entries. This default says all of them, so that an environment whose
    // receives are its own is always asked.
    virtual vel_error_t socketsPollRead(SapeSocketWrapper* const* sockets, uint32_t count,
                                        pollfd* scratch, uint8_t* readable);
};

// Every operation on the wrapper's socket object, results unchanged.
class DefaultSapeEnv : public SapeEnv {
  public:
    vel_error_t interfaceGetByIndex(vel_interface* out, uint32_t index) override;
    vel_error_t socketInitDatagram(SapeSocketWrapper* w, vel_af_t family) override;
    vel_error_t socketClose(SapeSocketWrapper* w) override;
    vel_error_t socketGetPeerName(SapeSocketWrapper* w, vel_sockaddr* out) override;
    vel_error_t socketBind(SapeSocketWrapper* w, const vel_sockaddr* address) override;
    vel_error_t socketConnect(SapeSocketWrapper* w, const vel_sockaddr* address) override;
    vel_error_t socketConnectDatagram(SapeSocketWrapper* w, const vel_sockaddr* address) override;
    vel_error_t socketConnectDatagramOnInterface(SapeSocketWrapper* w, const vel_sockaddr* address,
                                                 const vel_interface* iface) override;
    vel_error_t socketSetBlocking(SapeSocketWrapper* w, uint32_t on) override;
    vel_error_t socketSetTos(SapeSocketWrapper* w, uint8_t tos) override;
    vel_error_t socketSetTosAndPriority(SapeSocketWrapper* w, uint8_t tos,
                                        uint32_t priority) override;
    vel_error_t socketSetBindToInterface(SapeSocketWrapper* w, const char* name) override;
    vel_error_t socketSetReuseAddress(SapeSocketWrapper* w, uint32_t on) override;
    vel_error_t socketSetReusePort(SapeSocketWrapper* w, uint32_t on) override;
    vel_error_t socketSetMulticastAll(SapeSocketWrapper* w, uint32_t on) override;
    vel_error_t socketSetMulticastLoopback(SapeSocketWrapper* w, uint32_t on) override;
    vel_error_t socketSetMulticastInterface(SapeSocketWrapper* w,
                                            const vel_interface* iface) override;
    vel_error_t socketAddMembership(SapeSocketWrapper* w, uint32_t group,
                                    const vel_interface* iface) override;
    vel_error_t socketDropMembership(SapeSocketWrapper* w, uint32_t group,
                                     const vel_interface* iface) override;
    vel_error_t socketRecvFrom(SapeSocketWrapper* w, void* buf, size_t* len,
                               vel_sockaddr* from) override;
    vel_error_t socketSend(SapeSocketWrapper* w, const void* data, size_t* len) override;
    vel_error_t socketSendTo(SapeSocketWrapper* w, const void* data, size_t* len,
                             const vel_sockaddr* to) override;
    // One system call per batch (recvmmsg, sendmmsg) and one poll for all.
    vel_error_t socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* received) override;
    vel_error_t socketSendBatch(SapeSocketWrapper* w, const Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* sent) override;
    vel_error_t socketsPollRead(SapeSocketWrapper* const* sockets, uint32_t count, pollfd* scratch,
                                uint8_t* readable) override;
};

extern std::shared_ptr<SapeEnv> gDefaultEnv;
extern std::shared_ptr<SapeEnv> gEnv;
extern std::shared_ptr<Pelix::Platform::ISocketFactory> socketFactory;
extern std::shared_ptr<Pelix::Platform::ISocketFactory> gSocketFactoryTx;
extern std::shared_ptr<Pelix::Platform::ISocketFactory> gSocketFactoryRx;

// Null restores the default environment.
void setSapeEnv(std::shared_ptr<SapeEnv> env);

}  // namespace SAPE

// --- Wrappers ---------------------------------------------------------------------------------

SapeSocketWrapper* sape_socket_calloc();
void sape_socket_free(SapeSocketWrapper** wrapper);
// A new, unopened socket object from the receive (receive != 0) or transmit
// factory; the one held before is released, not closed.
vel_error_t sape_socket_create(SapeSocketWrapper* wrapper, uint32_t receive);
vel_error_t sape_socket_copy(const SapeSocketWrapper* from, SapeSocketWrapper* to);
// 1 when both are null or both hold the same socket object.
int sape_socket_compare(const SapeSocketWrapper* a, const SapeSocketWrapper* b);
int sape_socket_is_invalid(const SapeSocketWrapper* wrapper);
vel_error_t sape_socket_set_invalid(SapeSocketWrapper* wrapper);
vel_socket_t sape_socket_get_socket(const SapeSocketWrapper* wrapper);

void sape_socketfactory_set_network_interface(int index);

// --- Operations through SAPE::gEnv: INVALIDPARAMETER for a null or empty wrapper ---------

vel_error_t sape_interface_get_by_index(vel_interface* out, uint32_t index);
vel_error_t sape_socket_init_datagram(SapeSocketWrapper* w, vel_af_t family);
vel_error_t sape_socket_close(SapeSocketWrapper* w);
vel_error_t sape_socket_get_peer_name(SapeSocketWrapper* w, vel_sockaddr* out);
vel_error_t sape_socket_bind(SapeSocketWrapper* w, const vel_sockaddr* address);
vel_error_t sape_socket_connect(SapeSocketWrapper* w, const vel_sockaddr* address);
vel_error_t sape_socket_connect_datagram(SapeSocketWrapper* w, const vel_sockaddr* address);
vel_error_t sape_socket_connect_datagram_on_interface(SapeSocketWrapper* w,
                                                      const vel_sockaddr* address,
                                                      const vel_interface* iface);
vel_error_t sape_socket_set_blocking(SapeSocketWrapper* w, uint32_t on);
vel_error_t sape_socket_set_tos(SapeSocketWrapper* w, uint8_t tos);
vel_error_t sape_socket_set_tos_and_priority(SapeSocketWrapper* w, uint8_t tos, uint32_t priority);
vel_error_t sape_socket_set_bind_to_interface(SapeSocketWrapper* w, const char* name);
vel_error_t sape_socket_set_reuse_address(SapeSocketWrapper* w, uint32_t on);
vel_error_t sape_socket_set_reuse_port(SapeSocketWrapper* w, uint32_t on);
vel_error_t sape_socket_set_multicast_all(SapeSocketWrapper* w, uint32_t on);
vel_error_t sape_socket_set_multicast_loopback(SapeSocketWrapper* w, uint32_t on);
vel_error_t sape_socket_set_multicast_interface(SapeSocketWrapper* w, const vel_interface* iface);
vel_error_t sape_socket_add_membership(SapeSocketWrapper* w, uint32_t group,
                                       const vel_interface* iface);
vel_error_t sape_socket_drop_membership(SapeSocketWrapper* w, uint32_t group,
                                        const vel_interface* iface);
vel_error_t sape_socket_recvfrom(SapeSocketWrapper* w, void* buf, size_t* len, vel_sockaddr* from);
[[nodiscard]] vel_error_t sape_socket_send(SapeSocketWrapper* w, const void* data, size_t* len);
[[nodiscard]] vel_error_t sape_socket_sendto(SapeSocketWrapper* w, const void* data, size_t* len,
                                             const vel_sockaddr* to);
vel_error_t sape_socket_recv_batch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                   uint32_t count, uint32_t* received);
[[nodiscard]] vel_error_t sape_socket_send_batch(SapeSocketWrapper* w,
                                                 const Pelix::Platform::Datagram* batch,
                                                 uint32_t count, uint32_t* sent);
// INVALIDPARAMETER for a null array; empty wrappers are never readable.
vel_error_t sape_sockets_poll_read(SapeSocketWrapper* const* sockets, uint32_t count,
                                   pollfd* scratch, uint8_t* readable);
