// Sockets and socket addresses of the platform library.
//
// vel_sockaddr holds an IPv4 address and port, or a local (unix-domain) path,
// in a BSD-style layout with a length byte; it is converted to the system's own
// address structures at every system call, so the record means the same on
// every platform. Only datagram sockets are created here (plus a connected
// local stream pair), and IPv4 is the only internet family.
//
// Ownership: a socket made by one of the create operations belongs to the
// caller, who closes it with vel_socket_close (which also removes the file of a
// socket bound to a local path). Handles passed by pointer to a create
// operation must hold -1; on any failure they hold -1 again.
//
// Threads: nothing here keeps state; every function may be called on any
// thread. A socket itself is used by one thread at a time unless the caller
// arranges otherwise.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_time.h"

struct vel_interface;

typedef int vel_socket_t;
constexpr vel_socket_t VEL_SOCKET_INVALID = -1;

typedef uint8_t vel_af_t;
enum : vel_af_t {
    VEL_AF_UNSPEC = 0,
    VEL_AF_LOCAL = 1,
    VEL_AF_INET = 2,
};

// Room for a local path with its terminator: at most 103 characters.
constexpr size_t VEL_SOCKADDR_PATH_SIZE = 104;
constexpr uint8_t VEL_SOCKADDR_INET_LEN = 16;

struct vel_sockaddr_inet {
    uint8_t len;  // 16
    vel_af_t family;
    uint16_t port;  // network byte order
    uint32_t addr;  // network byte order
    uint8_t zero[8];
};

struct vel_sockaddr_local {
    uint8_t len;  // path length + 3
    vel_af_t family;
    char path[VEL_SOCKADDR_PATH_SIZE];
};

constexpr size_t VEL_SOCKADDR_SIZE = 108;

// The length byte and family are shared by both layouts: read them as
// sa.len and sa.family whatever the family. `raw` comes first so that
// `vel_sockaddr sa{}` zeroes every byte, not just the first member's.
struct vel_sockaddr {
    union {
        uint8_t raw[VEL_SOCKADDR_SIZE];
        struct {
            uint8_t len;
            vel_af_t family;
        };
        vel_sockaddr_inet in;
        vel_sockaddr_local local;
    };
};

// --- Addresses ----------------------------------------------------------------------------

bool vel_inaddr_is_multicast(uint32_t addr_netorder);

// Every initialiser but init_null zeroes the whole record first.
vel_error_t vel_sockaddr_init_null(vel_sockaddr* sa);
vel_error_t vel_sockaddr_init_unspec(vel_sockaddr* sa, vel_af_t family, uint16_t port);
vel_error_t vel_sockaddr_init(vel_sockaddr* sa, vel_af_t family, const char* dotted, uint16_t port);
vel_error_t vel_sockaddr_init_inet(vel_sockaddr* sa, uint32_t addr_netorder, uint16_t port);
vel_error_t vel_sockaddr_init_inaddr(vel_sockaddr* sa, in_addr addr, uint16_t port);
vel_error_t vel_sockaddr_init_loopback(vel_sockaddr* sa, vel_af_t family, uint16_t port);

// From a system address of addr_len bytes. Only IPv4 and local addresses are
// taken (AFNOSUPPORT otherwise), and never more than the record holds: a local
// path that does not fit gives TRUNCATED. The record is zeroed on failure.
vel_error_t vel_sockaddr_init_struct_sockaddr(vel_sockaddr* sa, const sockaddr* addr,
                                              socklen_t addr_len);

// A null or empty path makes a new unique path ("/tmp/sXXXXXX"), whose
// placeholder file is created and left in place; a relative path is taken
// from the working directory. TRUNCATED beyond 103 characters.
vel_error_t vel_sockaddr_init_unix(vel_sockaddr* sa, const char* path);
vel_error_t vel_sockaddr_set_unix_path(vel_sockaddr* sa, const char* path);
vel_error_t vel_get_unique_unix_path(char* buf, size_t size);
vel_error_t vel_get_prefixed_unique_unix_path(const char* prefix, char* buf, size_t size);
const char* vel_sockaddr_unix_path(const vel_sockaddr* sa);  // null unless local

vel_error_t vel_sockaddr_set_port(vel_sockaddr* sa, uint16_t port);
uint16_t vel_sockaddr_port(const vel_sockaddr* sa);           // host order, 0 unless IPv4
uint16_t vel_sockaddr_port_netorder(const vel_sockaddr* sa);  // as stored, 0 unless IPv4

bool vel_sockaddr_is_multicast(const vel_sockaddr* sa);
bool vel_sockaddr_is_zero_addr(const vel_sockaddr* sa);
bool vel_sockaddr_is_loopback(const vel_sockaddr* sa);
// Any IPv4 address in 127.0.0.0/8: how control sockets tell a local sender.
bool vel_sockaddr_is_loopback_net(const vel_sockaddr* sa);
bool vel_sockaddr_is_local(const vel_sockaddr* sa);

// Texts: the path, or the dotted address; to_string adds ":port (len=N)" for
// IPv4. Both return buf and write the empty text when nothing fits.
char* vel_sockaddr_host_str(const vel_sockaddr* sa, char* buf, size_t size);
char* vel_sockaddr_to_string(const vel_sockaddr* sa, char* buf, size_t size);

bool vel_sockaddr_equal(const vel_sockaddr* a, const vel_sockaddr* b);
bool vel_sockaddr_addr_equal(const vel_sockaddr* a, const vel_sockaddr* b);

// --- Sockets ------------------------------------------------------------------------------

inline bool vel_socket_is_valid(vel_socket_t s) {
    return s >= 0;
}

[[nodiscard]] vel_error_t vel_socket_init_datagram(vel_socket_t* s, vel_af_t family);
vel_error_t vel_socket_close(vel_socket_t* s);

// Binding a local path first removes a stale socket file at that path (only a
// socket: any other file there makes the bind fail).
[[nodiscard]] vel_error_t vel_socket_bind(vel_socket_t s, const vel_sockaddr* sa);
[[nodiscard]] vel_error_t vel_socket_connect(vel_socket_t s, const vel_sockaddr* sa);
[[nodiscard]] vel_error_t vel_socket_bind_datagram(vel_socket_t* s, const vel_sockaddr* sa);
[[nodiscard]] vel_error_t vel_socket_connect_datagram(vel_socket_t* s, const vel_sockaddr* sa);

// Binds to the interface's own address, ties the socket to the interface and
// connects it to sa.
[[nodiscard]] vel_error_t vel_socket_connect_datagram_on_interface(vel_socket_t* s,
                                                                   const vel_sockaddr* sa,
                                                                   const vel_interface* iface);
[[nodiscard]] vel_error_t vel_socket_bind_auto_datagram(vel_socket_t* s, vel_af_t family,
                                                        vel_sockaddr* out);

vel_error_t vel_socket_get_name(vel_socket_t s, vel_sockaddr* out);
vel_error_t vel_socket_get_peer_name(vel_socket_t s, vel_sockaddr* out);

// A connected local stream pair.
vel_error_t vel_socket_pair(vel_socket_t out[2]);

// len: the buffer size or data length on entry, the bytes moved on return.
// A datagram longer than the buffer gives TRUNCATED (not for a peek, which
// may look at part of one): the buffer holds its first len bytes, and the
// rest of it is gone. The sender's address is filled all the same.
vel_error_t vel_socket_recv(vel_socket_t s, void* buf, size_t* len);
vel_error_t vel_socket_recv_peek_no_wait(vel_socket_t s, void* buf, size_t* len);
vel_error_t vel_socket_recvfrom(vel_socket_t s, void* buf, size_t* len, vel_sockaddr* from);
[[nodiscard]] vel_error_t vel_socket_send(vel_socket_t s, const void* data, size_t* len);
[[nodiscard]] vel_error_t vel_socket_send_non_blocking(vel_socket_t s, const void* data,
                                                       size_t* len);
[[nodiscard]] vel_error_t vel_socket_sendto(vel_socket_t s, const void* data, size_t* len,
                                            const vel_sockaddr* to);

// Waits until one of the sockets is readable (null timeout: without limit).
// On success every entry that is not readable is replaced by -1; TIMEDOUT
// when the time ran out. Negative entries are ignored.
vel_error_t vel_socket_wait_for_read(vel_socket_t s, const vel_utime* timeout);
vel_error_t vel_sockets_wait_for_read(vel_socket_t* sockets, uint32_t count,
                                      const vel_utime* timeout);

// --- Per-datagram receive information -----------------------------------------------------

enum : uint32_t {
    VEL_RECV_DEST_SOURCE = 1,
    VEL_RECV_DEST_DESTINATION = 2,
    VEL_RECV_DEST_INTERFACE_NAME = 4,
    VEL_RECV_DEST_INTERFACE_INDEX = 8,
    VEL_RECV_DEST_TTL = 16,
};

struct vel_recv_destination {
    uint32_t flags;  // on entry the items wanted, on return those filled
    vel_sockaddr source;
    vel_sockaddr destination;  // IPv4, port 0
    char* interface_name;      // caller's buffer
    int32_t interface_name_size;
    uint32_t interface_index;
    uint8_t ttl;
};

vel_error_t vel_socket_set_recv_destination(vel_socket_t s, int on);
// TRUNCATED as for vel_socket_recv, with the record filled.
vel_error_t vel_socket_recv_destination(vel_socket_t s, void* buf, size_t* len,
                                        vel_recv_destination* rd);

// --- Options ------------------------------------------------------------------------------

vel_error_t vel_socket_set_blocking(vel_socket_t s, int blocking);
vel_error_t vel_socket_set_recv_timeout(vel_socket_t s, const vel_utime* timeout);
vel_error_t vel_socket_set_reuse_address(vel_socket_t s, int on);
vel_error_t vel_socket_set_reuse_port(vel_socket_t s, int on);  // NOTSUPPORTED when unavailable
vel_error_t vel_socket_set_broadcast(vel_socket_t s, int on);
vel_error_t vel_socket_get_recv_buffer_size(vel_socket_t s, int* size);
vel_error_t vel_socket_set_recv_buffer_size(vel_socket_t s, int size);
vel_error_t vel_socket_get_send_buffer_size(vel_socket_t s, int* size);
vel_error_t vel_socket_set_send_buffer_size(vel_socket_t s, int size);
vel_error_t vel_socket_set_tos(vel_socket_t s, int tos);
vel_error_t vel_socket_set_tos_and_priority(vel_socket_t s, int tos, int priority);
vel_error_t vel_socket_set_multicast_ttl(vel_socket_t s, int ttl);
// The interface's IPv4 address, or any interface for null.
vel_error_t vel_socket_set_multicast_interface(vel_socket_t s, const vel_interface* iface);
// group in network order; INVALIDPARAMETER outside 224.0.0.0/4.
[[nodiscard]] vel_error_t vel_socket_add_membership(vel_socket_t s, uint32_t group,
                                                    const vel_interface* iface);
vel_error_t vel_socket_drop_membership(vel_socket_t s, uint32_t group, const vel_interface* iface);
vel_error_t vel_socket_set_multicast_loopback(vel_socket_t s, int on);

// Platform-dependent: see the system layer for what each does here.
// A null or empty name removes the binding.
vel_error_t vel_socket_set_bind_to_interface(vel_socket_t s, const char* name);
vel_error_t vel_socket_set_multicast_all(vel_socket_t s, int on);
vel_error_t vel_socket_set_multicast_loopback_disable(vel_socket_t s, int disable);
