// Linux layer of the socket calls. BSD systems carry a length byte in their
// socket addresses and name some options differently (IP_BOUND_IF,
// IP_RECVDSTADDR, IP_RECVIF); everything that depends on that lives here.
#include "platform/vel_socket_linux.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/vel_interface.h"
#include "platform/vel_util.h"

// The output is zeroed first, so the padding of an IPv4 address and the bytes behind a path are
// defined. A refused record leaves out zeroed and out_len unwritten, so the caller must check the
// result before using the length.
vel_error_t vel_linux_sockaddr_to_system(const vel_sockaddr* sa, sockaddr_storage* out,
                                         socklen_t* out_len) {
    std::memset(out, 0, sizeof *out);
    if (sa->family == VEL_AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        // Port and address are copied unconverted, so the record must already hold both in network
        // byte order.
        in->sin_port = sa->in.port;
        in->sin_addr.s_addr = sa->in.addr;
        *out_len = sizeof(sockaddr_in);
        return VEL_ERR_SUCCESS;
    }
    if (sa->family == VEL_AF_LOCAL) {
        size_t n = strnlen(sa->local.path, sizeof sa->local.path);
        if (n == sizeof sa->local.path) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        auto* un = reinterpret_cast<sockaddr_un*>(out);
        un->sun_family = AF_UNIX;
        // n + 1 takes the terminator along and the reported length counts it: a path of 9
        // characters gives 2 + 9 + 1 = 12 bytes.
        std::memcpy(un->sun_path, sa->local.path, n + 1);
        *out_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
        return VEL_ERR_SUCCESS;
    }
    return VEL_ERR_AFNOSUPPORT;
}

// The reverse of vel_linux_sockaddr_to_system. The record is cleared before addr is examined, so
// an address refused here leaves zeros rather than old content. addr_len must be the length the
// system reported, because it bounds what is read from addr.
vel_error_t vel_sockaddr_init_struct_sockaddr(vel_sockaddr* sa, const sockaddr* addr,
                                              socklen_t addr_len) {
    if (sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(sa, 0, sizeof *sa);
    if (addr == nullptr || addr_len < static_cast<socklen_t>(sizeof(sa_family_t))) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (addr->sa_family == AF_INET) {
        if (addr_len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        // The copy goes through a local so that addr need not be aligned for a sockaddr_in. The
        // port is converted because vel_sockaddr_init_inet is given it in host order.
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        return vel_sockaddr_init_inet(sa, in.sin_addr.s_addr, ntohs(in.sin_port));
    }
    if (addr->sa_family == AF_UNIX) {
        // The path runs to its terminator or to the end of what the system
        // gave, whichever comes first; the record never takes more than it holds.
        size_t room = static_cast<size_t>(addr_len) - offsetof(sockaddr_un, sun_path);
        // addr_len was checked to cover the two family bytes, so the subtraction above cannot
        // wrap. An unnamed socket reports just those two bytes: room is 0 and the path comes out
        // empty.
        if (room > sizeof(sockaddr_un::sun_path)) {
            room = sizeof(sockaddr_un::sun_path);
        }
        const char* path = reinterpret_cast<const sockaddr_un*>(addr)->sun_path;
        size_t n = strnlen(path, room);
        // The copy below brings no terminator and relies on the zeroed record for it, so a path
        // has to stay shorter than the limit.
        if (n >= VEL_SOCKADDR_PATH_SIZE) {
            return VEL_ERR_TRUNCATED;
        }
        sa->family = VEL_AF_LOCAL;
        std::memcpy(sa->local.path, path, n);
        // Family bytes, path and terminator: 9 characters give 12, the same length that
        // vel_linux_sockaddr_to_system computes.
        sa->len = static_cast<uint8_t>(n + 3);
        return VEL_ERR_SUCCESS;
    }
    return VEL_ERR_AFNOSUPPORT;
}

vel_error_t vel_linux_socket_open(vel_af_t family, int type, vel_socket_t* out) {
    int domain = 0;
    int protocol = 0;
    if (family == VEL_AF_INET) {
        domain = AF_INET;
        protocol = type == SOCK_DGRAM ? IPPROTO_UDP : 0;
    } else if (family == VEL_AF_LOCAL) {
        domain = AF_UNIX;
    } else {
        return VEL_ERR_NOTSUPPORTED;
    }
    // The close-on-exec flag is part of the creating call. Setting it afterwards would leave a
    // moment in which another thread's fork and exec could inherit the descriptor.
    int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return vel_error_from_last_system_error();
    }
    *out = fd;
    return VEL_ERR_SUCCESS;
}

// The name wins over the index when the record has both; the index is only translated when the
// name is empty. A record with neither, or with an index the system does not know, gives NODEV.
vel_error_t vel_linux_socket_tie_to_interface(vel_socket_t s, const vel_interface* iface) {
    char name[IF_NAMESIZE] = {};
    if (iface->name[0] != '\0') {
        vel_strlcpy(name, iface->name, sizeof name);
    } else if (iface->index == 0 || if_indextoname(iface->index, name) == nullptr) {
        return VEL_ERR_NODEV;
    }
    if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name))) ==
        0) {
        return VEL_ERR_SUCCESS;
    }
    // Only a refusal for lack of rights leads to the weaker binding. Other errors, such as an
    // unknown device, are returned, since falling back would hide them.
    if (errno != EPERM && errno != EACCES) {
        return vel_error_from_last_system_error();
    }
    // Without the right to bind to a device, at least send through it.
    uint32_t index = iface->index != 0 ? iface->index : if_nametoindex(name);
    if (index == 0) {
        return VEL_ERR_NODEV;
    }
    // IP_UNICAST_IF expects the index in network byte order: index 2 is passed as the bytes 00 00
    // 00 02.
    uint32_t index_netorder = htonl(index);
    if (setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, &index_netorder, sizeof index_netorder) != 0) {
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

// --- Waiting ------------------------------------------------------------------------------

// poll, not select: select cannot take a descriptor at or above FD_SETSIZE,
// and a daemon with many files open gets such descriptors.
vel_error_t vel_sockets_wait_for_read(vel_socket_t* sockets, uint32_t count,
                                      const vel_utime* timeout) {
    // The array is both input and result: on success, entries that are not readable are
    // overwritten with VEL_SOCKET_INVALID, so a caller must refill it before waiting again. On
    // timeout or error it is left as it was. With a count of 0 the call just waits out the
    // timeout.
    if (count > 0 && sockets == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    constexpr uint32_t kOnStack = 16;
    pollfd on_stack[kOnStack];
    std::unique_ptr<pollfd[]> on_heap;
    pollfd* fds = on_stack;
    // Up to 16 sockets are handled without an allocation; on_heap frees a larger array on every
    // return path.
    if (count > kOnStack) {
        on_heap.reset(new (std::nothrow) pollfd[count]);
        if (!on_heap) {
            return VEL_ERR_NOMEMORY;
        }
        fds = on_heap.get();
    }
    for (uint32_t i = 0; i < count; ++i) {
        fds[i] = pollfd{sockets[i], POLLIN, 0};
    }
    timespec ts{};
    timespec* tsp = nullptr;
    // A null timeout leaves tsp null and waits without limit. A negative one keeps ts at zero,
    // which polls once and returns at once.
    if (timeout != nullptr) {
        vel_utime t = *timeout;
        // ppoll refuses a nanosecond part of a full second or more, so the carry must come first:
        // 0 s and 1500000 us become 1 s and 500000000 ns.
        vel_utime_normalise(&t);
        if (t.seconds >= 0 && t.microseconds >= 0) {
            ts.tv_sec = static_cast<time_t>(t.seconds);
            ts.tv_nsec = static_cast<long>(t.microseconds) * 1000;
        }
        tsp = &ts;
    }
    int r = ppoll(count > 0 ? fds : nullptr, count, tsp, nullptr);
    if (r < 0) {
        return vel_error_from_last_system_error();
    }
    if (r == 0) {
        return VEL_ERR_TIMEDOUT;
    }
    // Hang-up and error count as readable although only POLLIN was requested: a read will not
    // block then, and it tells the caller what happened.
    constexpr short kReadable = POLLIN | POLLRDNORM | POLLRDBAND | POLLPRI | POLLHUP | POLLERR;
    // This check runs over all entries before the next loop changes any, so a BADF result leaves
    // the caller's array intact.
    for (uint32_t i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) {
            return VEL_ERR_BADF;  // what select says of a descriptor that is not open
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if ((fds[i].revents & kReadable) == 0) {
            sockets[i] = VEL_SOCKET_INVALID;
        }
    }
    return VEL_ERR_SUCCESS;
}

// --- Per-datagram receive information -----------------------------------------------------

vel_error_t vel_socket_set_recv_destination(vel_socket_t s, int on) {
    int v = on != 0 ? 1 : 0;
    // The two options are set one after the other without undoing: if the second call fails, the
    // TTL option keeps its new value.
    if (setsockopt(s, IPPROTO_IP, IP_RECVTTL, &v, sizeof v) != 0) {
        return vel_error_from_last_system_error();
    }
    // IP_PKTINFO carries both the destination address and the arrival
    // interface, which BSD systems deliver as IP_RECVDSTADDR and IP_RECVIF.
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &v, sizeof v) != 0) {
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_socket_recv_destination(vel_socket_t s, void* buf, size_t* len,
                                        vel_recv_destination* rd) {
    if (rd == nullptr || s < 0 || buf == nullptr || len == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // flags works in both directions: on entry it names the wanted items, on return those actually
    // filled in. It is cleared before receiving, so after a failure no old field looks valid.
    const uint32_t want = rd->flags;
    rd->flags = 0;

    sockaddr_storage from{};
    // The buffer is read through cmsghdr pointers, so it needs that type's alignment.
    alignas(cmsghdr) unsigned char control[1024];
    iovec iov{buf, *len};
    msghdr msg{};
    if (want & VEL_RECV_DEST_SOURCE) {
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s, &msg, 0);
    if (n < 0) {
        return vel_error_from_last_system_error();
    }
    *len = static_cast<size_t>(n);
    if ((want & VEL_RECV_DEST_SOURCE) &&
        vel_sockaddr_init_struct_sockaddr(&rd->source, reinterpret_cast<sockaddr*>(&from),
                                          msg.msg_namelen) == VEL_ERR_SUCCESS) {
        rd->flags |= VEL_RECV_DEST_SOURCE;
    }
    // The record is filled all the same, so that a caller can say where a
    // datagram too long for its buffer came from.
    const vel_error_t result = (msg.msg_flags & MSG_TRUNC) != 0 ? VEL_ERR_TRUNCATED : VEL_ERR_SUCCESS;
    // Without complete control data the walk is skipped. The datagram still counts as received,
    // and the source flag set above stays.
    if (msg.msg_controllen < sizeof(cmsghdr) || (msg.msg_flags & MSG_CTRUNC)) {
        return result;
    }

    const unsigned char* end = control + msg.msg_controllen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // A header must be at least its own size, or data_len below would wrap to a huge value,
        // and its data must end inside what was received.
        if (c->cmsg_len < CMSG_LEN(0) || reinterpret_cast<unsigned char*>(c) + c->cmsg_len > end) {
            break;
        }
        if (c->cmsg_level != IPPROTO_IP) {
            continue;
        }
        const size_t data_len = c->cmsg_len - CMSG_LEN(0);
        const unsigned char* data = CMSG_DATA(c);
        if (c->cmsg_type == IP_PKTINFO && data_len >= sizeof(in_pktinfo)) {
            in_pktinfo pi{};
            std::memcpy(&pi, data, sizeof pi);
            if (want & VEL_RECV_DEST_DESTINATION) {
                // The packet information carries no port, so the destination's port is 0.
                vel_sockaddr_init_inet(&rd->destination, pi.ipi_addr.s_addr, 0);
                rd->flags |= VEL_RECV_DEST_DESTINATION;
            }
            if (want & VEL_RECV_DEST_INTERFACE_INDEX) {
                rd->interface_index = static_cast<uint32_t>(pi.ipi_ifindex);
                rd->flags |= VEL_RECV_DEST_INTERFACE_INDEX;
            }
            char name[IF_NAMESIZE];
            // The name lookup can fail, for example when the interface has gone since the datagram
            // arrived. The name flag then stays clear while the index is still reported.
            if ((want & VEL_RECV_DEST_INTERFACE_NAME) && rd->interface_name != nullptr &&
                rd->interface_name_size > 0 &&
                if_indextoname(static_cast<unsigned>(pi.ipi_ifindex), name) != nullptr) {
                vel_strlcpy(rd->interface_name, name, static_cast<size_t>(rd->interface_name_size));
                rd->flags |= VEL_RECV_DEST_INTERFACE_NAME;
            }
        } else if (c->cmsg_type == IP_TTL && data_len >= 1) {
            if (want & VEL_RECV_DEST_TTL) {
                // Linux hands the TTL over as an int, BSD systems as a byte.
                if (data_len >= sizeof(int)) {
                    int ttl = 0;
                    std::memcpy(&ttl, data, sizeof ttl);
                    rd->ttl = static_cast<uint8_t>(ttl);
                } else {
                    rd->ttl = data[0];
                }
                rd->flags |= VEL_RECV_DEST_TTL;
            }
        }
    }
    return result;
}

// --- Options that exist under other names or only here ------------------------------------

vel_error_t vel_socket_set_tos_and_priority(vel_socket_t s, int tos, int /*priority*/) {
    // The priority stays unapplied as on the other platforms: SO_PRIORITY
    // above 6 needs privileges the programs do not have.
    return vel_socket_set_tos(s, tos);
}

vel_error_t vel_socket_set_bind_to_interface(vel_socket_t s, const char* name) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A null or empty name gives length 0, which removes an existing binding. IF_NAMESIZE includes
    // the terminator, so with its value of 16 a name may have 15 characters; longer ones are
    // refused rather than cut to another name.
    socklen_t n = name != nullptr ? static_cast<socklen_t>(strnlen(name, IF_NAMESIZE)) : 0;
    if (n >= IF_NAMESIZE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, n > 0 ? name : "", n) != 0) {
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_socket_set_multicast_all(vel_socket_t s, int on) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // With 0 the socket receives only from groups it joined itself; with 1 also from groups that
    // other sockets on the host joined.
    int v = on != 0 ? 1 : 0;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &v, sizeof v) != 0) {
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

// Both arguments are ignored and the socket stays unchanged, so callers must cope with
// NOTSUPPORTED.
vel_error_t vel_socket_set_multicast_loopback_disable(vel_socket_t /*s*/, int /*disable*/) {
    return VEL_ERR_NOTSUPPORTED;
}
