/*
 * Gives the packet engine a flat set of sape_ functions over shared socket objects, with two
 * places to substitute behaviour: the factories that create sockets and the environment that
 * carries out operations on them. A typical operation checks the wrapper, goes to gEnv, and in
 * DefaultSapeEnv reaches the ISocket held by the wrapper. Creating, copying, comparing and reading
 * the descriptor skip the environment. The usual order is calloc, create, an opening call such as
 * init_datagram, use, close and then free, since freeing a wrapper only drops its reference.
 */
#include "platform/cpp/sape_socket.h"

#include <new>
#include <string>

namespace SAPE {

// These globals are initialised in the order they are written. gEnv copies gDefaultEnv, and the
// two factory pointers below copy socketFactory, so each source must stay above its copies or they
// would start out null.
std::shared_ptr<SapeEnv> gDefaultEnv = std::make_shared<DefaultSapeEnv>();
std::shared_ptr<SapeEnv> gEnv = gDefaultEnv;
std::shared_ptr<Pelix::Platform::ISocketFactory> socketFactory =
    std::make_shared<Pelix::Platform::SocketFactory>();
// Sending and receiving start with the same factory object but have separate pointers, so one
// direction can be given another factory without touching the other.
std::shared_ptr<Pelix::Platform::ISocketFactory> gSocketFactoryTx = socketFactory;
std::shared_ptr<Pelix::Platform::ISocketFactory> gSocketFactoryRx = socketFactory;

// Passing null restores the default environment, so gEnv does not become null here and the sape_
// functions can use it without a check. The assignment takes no lock, so it must not overlap with
// sape_ calls on other threads.
void setSapeEnv(std::shared_ptr<SapeEnv> env) {
    gEnv = env ? std::move(env) : gDefaultEnv;
}

vel_error_t DefaultSapeEnv::interfaceGetByIndex(vel_interface* out, uint32_t index) {
    return vel_interface_get_by_index(out, index);
}

// The wrapper is checked here as well as in the sape_ function, because environment methods can
// also be called directly through gEnv. The same holds for the other socket methods of this class.
vel_error_t DefaultSapeEnv::socketInitDatagram(SapeSocketWrapper* w, vel_af_t family) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->initDatagram(family);
}

// Closes the descriptor but leaves the socket object in the wrapper, so it can be opened again.
// Other wrappers sharing the object see it closed too.
vel_error_t DefaultSapeEnv::socketClose(SapeSocketWrapper* w) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->close();
}

vel_error_t DefaultSapeEnv::socketGetPeerName(SapeSocketWrapper* w, vel_sockaddr* out) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->getPeerName(out);
}

vel_error_t DefaultSapeEnv::socketBind(SapeSocketWrapper* w, const vel_sockaddr* address) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->bind(address);
}

// Works on the descriptor the socket already has, so socketInitDatagram() comes first; the two
// connect-datagram calls below make their own.
vel_error_t DefaultSapeEnv::socketConnect(SapeSocketWrapper* w, const vel_sockaddr* address) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->connect(address);
}

vel_error_t DefaultSapeEnv::socketConnectDatagram(SapeSocketWrapper* w,
                                                  const vel_sockaddr* address) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->connectDatagram(address);
}

vel_error_t DefaultSapeEnv::socketConnectDatagramOnInterface(SapeSocketWrapper* w,
                                                             const vel_sockaddr* address,
                                                             const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->initDatagramConnectOnInterface(address, iface);
}

// Flags arrive as uint32_t, and any nonzero value means on: 2 becomes true here, and Socket then
// passes 1 to the library. The other on/off options do the same.
vel_error_t DefaultSapeEnv::socketSetBlocking(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->setBlocking(on != 0);
}

vel_error_t DefaultSapeEnv::socketSetTos(SapeSocketWrapper* w, uint8_t tos) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->setTos(tos);
}

vel_error_t DefaultSapeEnv::socketSetTosAndPriority(SapeSocketWrapper* w, uint8_t tos,
                                                    uint32_t priority) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Only the low byte goes on, as the socket takes a uint8_t: 6 stays 6, while 0x106 also
    // becomes 6.
    return w->socket->setTosAndPriority(tos, static_cast<uint8_t>(priority & 0xFF));
}

vel_error_t DefaultSapeEnv::socketSetBindToInterface(SapeSocketWrapper* w, const char* name) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Building a std::string from a null pointer is undefined, so a null name is replaced by an
    // empty one first.
    return w->socket->bindToInterface(std::string(name != nullptr ? name : ""));
}

vel_error_t DefaultSapeEnv::socketSetReuseAddress(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->setReuseAddress(on != 0);
}

vel_error_t DefaultSapeEnv::socketSetReusePort(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->setReusePort(on != 0);
}

vel_error_t DefaultSapeEnv::socketSetMulticastAll(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->setMulticastAll(on != 0);
}

vel_error_t DefaultSapeEnv::socketSetMulticastLoopback(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->setMulticastLoopback(on != 0);
}

vel_error_t DefaultSapeEnv::socketSetMulticastInterface(SapeSocketWrapper* w,
                                                        const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->setMulticastInterface(iface);
}

vel_error_t DefaultSapeEnv::socketAddMembership(SapeSocketWrapper* w, uint32_t group,
                                                const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->addMembership(group, iface);
}

vel_error_t DefaultSapeEnv::socketDropMembership(SapeSocketWrapper* w, uint32_t group,
                                                 const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->dropMembership(group, iface);
}

vel_error_t DefaultSapeEnv::socketRecvFrom(SapeSocketWrapper* w, void* buf, size_t* len,
                                           vel_sockaddr* from) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->recvFrom(buf, len, from);
}

vel_error_t DefaultSapeEnv::socketSend(SapeSocketWrapper* w, const void* data, size_t* len) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->send(data, len);
}

vel_error_t DefaultSapeEnv::socketSendTo(SapeSocketWrapper* w, const void* data, size_t* len,
                                         const vel_sockaddr* to) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->sendTo(data, len, to);
}

// Fallback for environments that supply only the single receive. With count 4 and a third receive
// that times out, the result is success with *received at 2; a timeout on the very first receive
// is returned as the error with *received at 0. The wrapper is not checked here but passed on to
// socketRecvFrom().
vel_error_t SapeEnv::socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                     uint32_t count, uint32_t* received) {
    return Pelix::Platform::recv_batch_one_at_a_time(
        batch, count, received, [this, w](void* data, size_t* len, vel_sockaddr* from) {
            return socketRecvFrom(w, data, len, from);
        });
}

// Counterpart of the receive fallback: datagrams go out in order and sending stops at the first
// failure. If the second of three fails, the result is success with *sent at 1, and the caller
// learns the error by calling again from that datagram.
vel_error_t SapeEnv::socketSendBatch(SapeSocketWrapper* w, const Pelix::Platform::Datagram* batch,
                                     uint32_t count, uint32_t* sent) {
    return Pelix::Platform::send_batch_one_at_a_time(
        batch, count, sent, [this, w](const void* data, size_t* len, const vel_sockaddr* to) {
            // A null address means the connected peer, so the choice between the two send calls is
            // made separately for each datagram.
            return to != nullptr ? socketSendTo(w, data, len, to) : socketSend(w, data, len);
        });
}

// Without a way to ask the system, this marks each entry that has a socket object as worth trying.
// A 1 therefore does not promise that data is waiting, and the receive that follows has to cope
// with finding none.
vel_error_t SapeEnv::socketsPollRead(SapeSocketWrapper* const* sockets, uint32_t count, pollfd*,
                                     uint8_t* readable) {
    for (uint32_t i = 0; i < count; ++i) {
        readable[i] = sockets[i] != nullptr && sockets[i]->socket ? 1 : 0;
    }
    return VEL_ERR_SUCCESS;
}

// Hands the whole batch to the socket, so that Socket can use one system call for many datagrams.
// It does not pass through socketRecvFrom(), so a derived environment that changes the single
// receive must override this as well to affect batches.
vel_error_t DefaultSapeEnv::socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                            uint32_t count, uint32_t* received) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->recvBatch(batch, count, received);
}

// As with receiving, the batch bypasses socketSend() and socketSendTo(), so an override of those
// alone does not see datagrams sent this way.
vel_error_t DefaultSapeEnv::socketSendBatch(SapeSocketWrapper* w,
                                            const Pelix::Platform::Datagram* batch, uint32_t count,
                                            uint32_t* sent) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->socket->sendBatch(batch, count, sent);
}

// Asks about all sockets with one poll. Both scratch and readable need room for count entries. For
// sockets with descriptors 5, none and 9, scratch holds 5, -1 and 9; if only 9 has data, readable
// becomes 0, 0, 1.
vel_error_t DefaultSapeEnv::socketsPollRead(SapeSocketWrapper* const* sockets, uint32_t count,
                                            pollfd* scratch, uint8_t* readable) {
    nfds_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        readable[i] = 0;
        // A missing socket still takes up an entry, which keeps scratch[i] in step with
        // sockets[i]; skipping it would shift the results read back below.
        const vel_socket_t fd =
            sockets[i] != nullptr && sockets[i]->socket ? sockets[i]->socket->getSocket() : -1;
        // A negative descriptor is ignored by poll and never reported.
        scratch[n++] = pollfd{fd, POLLIN, 0};
    }
    // Each pass of the loop adds an entry, so this is true only when count is 0.
    if (n == 0) {
        return VEL_ERR_SUCCESS;
    }
    // The timeout of 0 makes poll return at once. When nothing is ready it returns 0 with the
    // revents fields clear, and the last loop then leaves the readable flags at 0.
    if (poll(scratch, n, 0) < 0) {
        // The system error is read straight after the failed poll, before another call can change
        // it.
        const vel_error_t err = vel_error_from_last_system_error();
        // Without an answer every socket is asked, as without the poll.
        for (uint32_t i = 0; i < count; ++i) {
            readable[i] = scratch[i].fd >= 0 ? 1 : 0;
        }
        // The error is returned although readable has been filled in, so a caller may still go on
        // and try the marked sockets.
        return err;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // An error or a hang-up is read too: the receive reports it.
        readable[i] = (scratch[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 1 : 0;
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace SAPE

// The new wrapper holds no socket until sape_socket_create() or sape_socket_copy() gives it one.
// Returns null when memory runs out; release it with sape_socket_free().
SapeSocketWrapper* sape_socket_calloc() {
    return new (std::nothrow) SapeSocketWrapper();
}

// Takes the address of the caller's pointer so that it can be cleared, which makes a second call
// through the same pointer do nothing. Deleting the wrapper drops one reference to the socket and,
// for Socket, leaves the descriptor open, so sape_socket_close() belongs before the last reference
// goes.
void sape_socket_free(SapeSocketWrapper** wrapper) {
    if (wrapper == nullptr || *wrapper == nullptr) {
        return;
    }
    delete *wrapper;
    *wrapper = nullptr;
}

// Any nonzero receive selects the receiving factory. Success means that a socket object exists,
// not that it is open: with the default factory an opening call must still follow.
vel_error_t sape_socket_create(SapeSocketWrapper* wrapper, uint32_t receive) {
    if (wrapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto& factory = receive != 0 ? SAPE::gSocketFactoryRx : SAPE::gSocketFactoryTx;
    // The old reference goes before anything can fail, so after an error the wrapper is empty
    // instead of still holding the previous socket. This does not close that socket's descriptor.
    wrapper->socket.reset();
    if (!factory) {
        return VEL_ERR_NOMEMORY;
    }
    wrapper->socket = factory->createSocket();
    return wrapper->socket ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Shares the socket object and does not duplicate the descriptor: options set or a close made
// through one wrapper take effect for both. The reference that the target held before is dropped
// without a close.
vel_error_t sape_socket_copy(const SapeSocketWrapper* from, SapeSocketWrapper* to) {
    if (from == nullptr || to == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    to->socket = from->socket;
    return VEL_ERR_SUCCESS;
}

// Returns 1 for equal and 0 for different, the reverse of strcmp. Equality means the same socket
// object, not the same address or descriptor number. Two null wrappers are equal, as are two empty
// ones, but a null wrapper and an empty one are not.
int sape_socket_compare(const SapeSocketWrapper* a, const SapeSocketWrapper* b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 1 : 0;
    }
    return a->socket == b->socket ? 1 : 0;
}

// Tells only whether a socket object is present. Right after sape_socket_create() with the default
// factory this returns 0, although sape_socket_get_socket() still gives VEL_SOCKET_INVALID.
int sape_socket_is_invalid(const SapeSocketWrapper* wrapper) {
    return wrapper == nullptr || !wrapper->socket ? 1 : 0;
}

// Lets go of the socket without closing it; other wrappers that share it keep working.
vel_error_t sape_socket_set_invalid(SapeSocketWrapper* wrapper) {
    if (wrapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    wrapper->socket.reset();
    return VEL_ERR_SUCCESS;
}

// Reads the descriptor straight from the socket object, not through gEnv. It stays owned by the
// socket, so close it with sape_socket_close() to keep the stored value in step.
vel_socket_t sape_socket_get_socket(const SapeSocketWrapper* wrapper) {
    if (wrapper == nullptr || !wrapper->socket) {
        return VEL_SOCKET_INVALID;
    }
    return wrapper->socket->getSocket();
}

// Reaches only the factories installed at the time of the call. While both pointers share one
// factory, that object is told twice; the default SocketFactory ignores the index.
void sape_socketfactory_set_network_interface(int index) {
    if (SAPE::gSocketFactoryTx) {
        SAPE::gSocketFactoryTx->setNetIface(index);
    }
    if (SAPE::gSocketFactoryRx) {
        SAPE::gSocketFactoryRx->setNetIface(index);
    }
}

vel_error_t sape_interface_get_by_index(vel_interface* out, uint32_t index) {
    return SAPE::gEnv->interfaceGetByIndex(out, index);
}

// An empty wrapper is turned away before the environment is asked, so a replacement environment
// called from here receives a wrapper with a socket in it. The wrapper functions below keep the
// same rule.
vel_error_t sape_socket_init_datagram(SapeSocketWrapper* w, vel_af_t family) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketInitDatagram(w, family);
}

// The wrapper keeps its socket object after this, so sape_socket_is_invalid() still returns 0;
// sape_socket_set_invalid() or sape_socket_free() drops the reference.
vel_error_t sape_socket_close(SapeSocketWrapper* w) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketClose(w);
}

vel_error_t sape_socket_get_peer_name(SapeSocketWrapper* w, vel_sockaddr* out) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketGetPeerName(w, out);
}

vel_error_t sape_socket_bind(SapeSocketWrapper* w, const vel_sockaddr* address) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketBind(w, address);
}

vel_error_t sape_socket_connect(SapeSocketWrapper* w, const vel_sockaddr* address) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketConnect(w, address);
}

vel_error_t sape_socket_connect_datagram(SapeSocketWrapper* w, const vel_sockaddr* address) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketConnectDatagram(w, address);
}

vel_error_t sape_socket_connect_datagram_on_interface(SapeSocketWrapper* w,
                                                      const vel_sockaddr* address,
                                                      const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketConnectDatagramOnInterface(w, address, iface);
}

vel_error_t sape_socket_set_blocking(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetBlocking(w, on);
}

vel_error_t sape_socket_set_tos(SapeSocketWrapper* w, uint8_t tos) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetTos(w, tos);
}

// The full 32-bit priority reaches the environment; it is DefaultSapeEnv that narrows it to a
// byte.
vel_error_t sape_socket_set_tos_and_priority(SapeSocketWrapper* w, uint8_t tos, uint32_t priority) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetTosAndPriority(w, tos, priority);
}

vel_error_t sape_socket_set_bind_to_interface(SapeSocketWrapper* w, const char* name) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetBindToInterface(w, name);
}

vel_error_t sape_socket_set_reuse_address(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetReuseAddress(w, on);
}

vel_error_t sape_socket_set_reuse_port(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetReusePort(w, on);
}

vel_error_t sape_socket_set_multicast_all(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetMulticastAll(w, on);
}

vel_error_t sape_socket_set_multicast_loopback(SapeSocketWrapper* w, uint32_t on) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetMulticastLoopback(w, on);
}

vel_error_t sape_socket_set_multicast_interface(SapeSocketWrapper* w, const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSetMulticastInterface(w, iface);
}

vel_error_t sape_socket_add_membership(SapeSocketWrapper* w, uint32_t group,
                                       const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketAddMembership(w, group, iface);
}

vel_error_t sape_socket_drop_membership(SapeSocketWrapper* w, uint32_t group,
                                        const vel_interface* iface) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketDropMembership(w, group, iface);
}

vel_error_t sape_socket_recvfrom(SapeSocketWrapper* w, void* buf, size_t* len, vel_sockaddr* from) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketRecvFrom(w, buf, len, from);
}

vel_error_t sape_socket_send(SapeSocketWrapper* w, const void* data, size_t* len) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSend(w, data, len);
}

vel_error_t sape_socket_sendto(SapeSocketWrapper* w, const void* data, size_t* len,
                               const vel_sockaddr* to) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSendTo(w, data, len, to);
}

// Only the wrapper is checked here. Null batch or received pointers are left to the batch code
// further down, which rejects them.
vel_error_t sape_socket_recv_batch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                   uint32_t count, uint32_t* received) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketRecvBatch(w, batch, count, received);
}

vel_error_t sape_socket_send_batch(SapeSocketWrapper* w, const Pelix::Platform::Datagram* batch,
                                   uint32_t count, uint32_t* sent) {
    if (w == nullptr || !w->socket) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketSendBatch(w, batch, count, sent);
}

// The three arrays must be non-null even when count is 0. Single entries of sockets may be null or
// empty, unlike the wrapper in the calls above, and both poll implementations here mark those as
// not readable.
vel_error_t sape_sockets_poll_read(SapeSocketWrapper* const* sockets, uint32_t count,
                                   pollfd* scratch, uint8_t* readable) {
    if (sockets == nullptr || scratch == nullptr || readable == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return SAPE::gEnv->socketsPollRead(sockets, count, scratch, readable);
}
