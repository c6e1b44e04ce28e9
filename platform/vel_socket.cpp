/*
 * Wraps Linux sockets and the addresses they use behind the platform's error codes. Addresses live
 * in one record that holds either an IPv4 address or a local socket path; the init functions fill
 * it, and it is converted to and from the system form around each system call. Socket calls go
 * through a few shared helpers for receiving, sending, integer options and group membership, which
 * turn a failed system call into an error code. Functions that create a socket expect a negative
 * descriptor on entry and close the socket again if a later step fails. Local sockets also leave a
 * file behind, which binding and closing clean up.
 */
#include "platform/vel_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/vel_interface.h"
#include "platform/vel_socket_linux.h"
#include "platform/vel_util.h"

static_assert(sizeof(vel_sockaddr_inet) == 16, "IPv4 layout is 16 bytes");
static_assert(offsetof(vel_sockaddr_inet, port) == 2 && offsetof(vel_sockaddr_inet, addr) == 4);
// The path follows two header bytes, a fact the length computed in vel_sockaddr_set_unix_path
// depends on.
static_assert(offsetof(vel_sockaddr_local, path) == 2);
// Clearing or comparing sizeof(vel_sockaddr) bytes thus covers whichever form the record holds.
static_assert(sizeof(vel_sockaddr) == VEL_SOCKADDR_SIZE, "raw covers the whole record");

namespace {

constexpr char kUniqueDirectory[] = "/tmp";

// Translates the error of the system call that just failed, so it must run before another call can
// overwrite errno.
vel_error_t fail_last() {
    return vel_error_from_last_system_error();
}

// A socket file left by an earlier run would make bind fail; anything else
// at the path is somebody's file and stays.
void unlink_stale_socket(const vel_sockaddr* sa) {
    if (sa->family != VEL_AF_LOCAL || sa->local.path[0] == '\0') {
        return;
    }
    struct stat st {};
    // lstat does not follow symbolic links, so a link that points to a socket is left in place.
    if (lstat(sa->local.path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(sa->local.path);
    }
}

// Reserves a fresh name by letting mkstemp replace the six X characters and create the file. The
// descriptor is closed but the empty file stays, so whoever binds a socket to the name must remove
// it first.
vel_error_t make_unique(const char* prefix, char* buf, size_t size) {
    int n = std::snprintf(buf, size, "%s/sXXXXXX", prefix);
    // A cut template would no longer end in the six X characters that mkstemp requires.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return VEL_ERR_INVALIDDATA;
    }
    int fd = mkstemp(buf);
    if (fd < 0) {
        return VEL_ERR_NODATA;
    }
    close(fd);
    return VEL_ERR_SUCCESS;
}

vel_error_t set_int_option(vel_socket_t s, int level, int name, int value) {
    if (setsockopt(s, level, name, &value, sizeof value) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t get_int_option(vel_socket_t s, int level, int name, int* value) {
    socklen_t len = sizeof *value;
    if (getsockopt(s, level, name, value, &len) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}

// Returns the address in network order. Without an interface, or with one that has no IPv4
// address, it gives the wildcard, which leaves the choice of interface to the kernel in the
// multicast options.
uint32_t interface_addr(const vel_interface* iface) {
    if (iface == nullptr || iface->address.family != VEL_AF_INET) {
        return htonl(INADDR_ANY);
    }
    return iface->address.in.addr;
}

using SystemCall = int (*)(int, const sockaddr*, socklen_t);

// Shared path of bind and connect: converts the record to the system form, then makes the call
// with the length that the conversion produced.
vel_error_t call_with_address(SystemCall call, vel_socket_t s, const vel_sockaddr* sa) {
    sockaddr_storage ss;
    socklen_t len = 0;
    vel_error_t err = vel_linux_sockaddr_to_system(sa, &ss, &len);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (call(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}

int system_bind(int s, const sockaddr* a, socklen_t l) {
    return bind(s, a, l);
}

int system_connect(int s, const sockaddr* a, socklen_t l) {
    return connect(s, a, l);
}

// One receive through recvmsg, which says when a datagram was longer than
// the buffer: the buffer then holds its first bytes, and the result is
// TRUNCATED unless a peek asked for only part of it. from (optional)
// receives the sender's address.
vel_error_t recv_with_flags(vel_socket_t s, void* buf, size_t* len, int flags, vel_sockaddr* from) {
    if (s < 0 || buf == nullptr || len == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sockaddr_storage ss{};
    iovec iov{buf, *len};
    msghdr msg{};
    // The sender's address is requested only when the caller wants it; otherwise the message
    // header stays without a name buffer.
    if (from != nullptr) {
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(s, &msg, flags);
    if (n < 0) {
        return fail_last();
    }
    *len = static_cast<size_t>(n);
    if (from != nullptr && vel_sockaddr_init_struct_sockaddr(from, reinterpret_cast<sockaddr*>(&ss),
                                                             msg.msg_namelen) != VEL_ERR_SUCCESS) {
        // An unnamed local sender has no address; the datagram still counts.
        std::memset(from, 0, sizeof *from);
    }
    // The length was already updated, so a truncated result still says how many bytes are valid: a
    // 1500-byte datagram read into 1000 bytes gives TRUNCATED with length 1000.
    if ((msg.msg_flags & MSG_TRUNC) != 0 && (flags & MSG_PEEK) == 0) {
        return VEL_ERR_TRUNCATED;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t send_with_flags(vel_socket_t s, const void* data, size_t* len, int flags) {
    if (s < 0 || data == nullptr || len == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The length is the request on entry and the count the kernel accepted on return. A stream
    // socket may accept less than was asked, so the caller has to compare the two. On failure the
    // length is unchanged.
    ssize_t n = send(s, data, *len, flags | VEL_LINUX_SEND_FLAGS);
    if (n < 0) {
        return fail_last();
    }
    *len = static_cast<size_t>(n);
    return VEL_ERR_SUCCESS;
}

// Joins or leaves a group, depending on the option passed. The group is in network order, and a
// non-multicast address is refused before the kernel is asked.
vel_error_t membership(vel_socket_t s, int option, uint32_t group, const vel_interface* iface) {
    if (s < 0 || !vel_inaddr_is_multicast(group)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interface_addr(iface);
    if (setsockopt(s, IPPROTO_IP, option, &m, sizeof m) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- Addresses ----------------------------------------------------------------------------

bool vel_inaddr_is_multicast(uint32_t addr_netorder) {
    return (ntohl(addr_netorder) & 0xf0000000u) == 0xe0000000u;
}

vel_error_t vel_sockaddr_init_null(vel_sockaddr* sa) {
    if (sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Changes the family alone; the other bytes keep their values, unlike in the other init
    // functions, which clear the record.
    sa->family = VEL_AF_UNSPEC;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_sockaddr_init_unspec(vel_sockaddr* sa, vel_af_t family, uint16_t port) {
    if (sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Cleared before the family is checked, so a refused family leaves an all-zero record instead
    // of old contents.
    std::memset(sa, 0, sizeof *sa);
    if (family == VEL_AF_UNSPEC) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (family != VEL_AF_INET) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return vel_sockaddr_init_inet(sa, htonl(INADDR_ANY), port);
}

vel_error_t vel_sockaddr_init(vel_sockaddr* sa, vel_af_t family, const char* dotted,
                              uint16_t port) {
    if (sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(sa, 0, sizeof *sa);
    if (family == VEL_AF_UNSPEC) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (family != VEL_AF_INET) {
        return VEL_ERR_NOTSUPPORTED;
    }
    uint32_t addr = 0;
    // Text that cannot be parsed is reported as a bad parameter, and the record stays cleared.
    if (vel_inet_aton(dotted, &addr) != VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_sockaddr_init_inet(sa, addr, port);
}

// The other IPv4 init functions end here. The address comes in network order but the port in host
// order: port 5000 is 0x1388 and is stored as the bytes 13 88.
vel_error_t vel_sockaddr_init_inet(vel_sockaddr* sa, uint32_t addr_netorder, uint16_t port) {
    if (sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(sa, 0, sizeof *sa);
    sa->in.len = VEL_SOCKADDR_INET_LEN;
    sa->in.family = VEL_AF_INET;
    sa->in.port = htons(port);
    sa->in.addr = addr_netorder;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_sockaddr_init_inaddr(vel_sockaddr* sa, in_addr addr, uint16_t port) {
    return vel_sockaddr_init_inet(sa, addr.s_addr, port);
}

vel_error_t vel_sockaddr_init_loopback(vel_sockaddr* sa, vel_af_t family, uint16_t port) {
    if (sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(sa, 0, sizeof *sa);
    if (family != VEL_AF_INET) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return vel_sockaddr_init_inet(sa, htonl(INADDR_LOOPBACK), port);
}

vel_error_t vel_sockaddr_init_unix(vel_sockaddr* sa, const char* path) {
    if (sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(sa, 0, sizeof *sa);
    // The family has to be set first, because vel_sockaddr_set_unix_path refuses a record that is
    // not local.
    sa->family = VEL_AF_LOCAL;
    return vel_sockaddr_set_unix_path(sa, path);
}

// Stores a path in one of three ways. A null or empty path becomes a new unique name, whose
// placeholder file then exists on disk. An absolute path is copied as it is, and a relative one is
// joined to the current directory, so a later change of directory does not alter its meaning.
vel_error_t vel_sockaddr_set_unix_path(vel_sockaddr* sa, const char* path) {
    if (sa == nullptr || sa->family != VEL_AF_LOCAL) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char* dst = sa->local.path;
    const size_t size = sizeof sa->local.path;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (path == nullptr || path[0] == '\0') {
        err = make_unique(kUniqueDirectory, dst, size);
    } else if (path[0] == '/') {
        // The copy returns the full source length, so a result equal to the buffer size already
        // means that the last character was lost to the terminator.
        if (vel_strlcpy(dst, path, size) >= size) {
            err = VEL_ERR_TRUNCATED;
        }
    } else {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            err = fail_last();
        } else if (vel_strl_concat(dst, size, cwd, "/", path, nullptr) >= size) {
            err = VEL_ERR_TRUNCATED;
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        // Never leave a cut path behind: it would name some other file.
        std::memset(dst, 0, size);
        sa->len = 0;
        return err;
    }
    // Two header bytes plus the terminator make 3: the path /tmp/a has 6 characters and gives
    // length 9.
    sa->len = static_cast<uint8_t>(strlen(dst) + 3);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_get_unique_unix_path(char* buf, size_t size) {
    // sizeof counts the directory's terminator, so /tmp needs 5 + 8 = 13 bytes, exactly the 12
    // characters of the template and its terminator.
    if (buf == nullptr || size < sizeof kUniqueDirectory + 8) {
        return VEL_ERR_NOBUFS;
    }
    return make_unique(kUniqueDirectory, buf, size);
}

vel_error_t vel_get_prefixed_unique_unix_path(const char* prefix, char* buf, size_t size) {
    if (prefix == nullptr || prefix[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The 9 extra bytes are the slash, the letter s, six replaced characters and the terminator. A
    // 6-character prefix therefore needs a buffer of at least 15.
    if (buf == nullptr || size < strlen(prefix) + 9) {
        return VEL_ERR_NOBUFS;
    }
    return make_unique(prefix, buf, size);
}

// The pointer leads into the caller's record: it lasts as long as the record does and shows later
// changes to the path.
const char* vel_sockaddr_unix_path(const vel_sockaddr* sa) {
    if (sa == nullptr || sa->family != VEL_AF_LOCAL) {
        return nullptr;
    }
    return sa->local.path;
}

vel_error_t vel_sockaddr_set_port(vel_sockaddr* sa, uint16_t port) {
    if (sa == nullptr || sa->family != VEL_AF_INET) {
        return VEL_ERR_AFNOSUPPORT;
    }
    sa->in.port = htons(port);
    return VEL_ERR_SUCCESS;
}

// Returns host order. Null and non-IPv4 records give 0, which cannot be told apart from an IPv4
// record whose port is 0.
uint16_t vel_sockaddr_port(const vel_sockaddr* sa) {
    return sa != nullptr && sa->family == VEL_AF_INET ? ntohs(sa->in.port) : 0;
}

uint16_t vel_sockaddr_port_netorder(const vel_sockaddr* sa) {
    return sa != nullptr && sa->family == VEL_AF_INET ? sa->in.port : 0;
}

bool vel_sockaddr_is_multicast(const vel_sockaddr* sa) {
    return sa != nullptr && sa->family == VEL_AF_INET && vel_inaddr_is_multicast(sa->in.addr);
}

// An unspecified family counts as zero, while a null pointer does not. The port plays no part.
bool vel_sockaddr_is_zero_addr(const vel_sockaddr* sa) {
    return sa != nullptr && (sa->family == VEL_AF_UNSPEC ||
                             (sa->family == VEL_AF_INET && sa->in.addr == htonl(INADDR_ANY)));
}

bool vel_sockaddr_is_loopback(const vel_sockaddr* sa) {
    return sa != nullptr && sa->family == VEL_AF_INET && sa->in.addr == htonl(INADDR_LOOPBACK);
}

bool vel_sockaddr_is_loopback_net(const vel_sockaddr* sa) {
    return sa != nullptr && sa->family == VEL_AF_INET && (ntohl(sa->in.addr) >> 24) == 127;
}

bool vel_sockaddr_is_local(const vel_sockaddr* sa) {
    return sa != nullptr && (sa->family == VEL_AF_LOCAL || vel_sockaddr_is_loopback(sa));
}

// Returns the caller's buffer so that the call can sit inside an expression. Given a buffer with
// room, the result is terminated even for a null record or a family without a text form, which
// both give an empty string.
char* vel_sockaddr_host_str(const vel_sockaddr* sa, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    buf[0] = '\0';
    if (sa == nullptr) {
        return buf;
    }
    if (sa->family == VEL_AF_LOCAL) {
        // The record's path may lack its terminator; never read past it.
        size_t n = strnlen(sa->local.path, sizeof sa->local.path);
        // Leaves one byte for the terminator: a 9-character path in a 5-byte buffer yields its
        // first 4 characters.
        size_t c = n < size - 1 ? n : size - 1;
        std::memcpy(buf, sa->local.path, c);
        buf[c] = '\0';
    } else if (sa->family == VEL_AF_INET) {
        if (vel_inet_ntoa(sa->in.addr, buf, size) == nullptr) {
            buf[0] = '\0';
        }
    }
    return buf;
}

char* vel_sockaddr_to_string(const vel_sockaddr* sa, char* buf, size_t size) {
    vel_sockaddr_host_str(sa, buf, size);
    if (buf == nullptr || size == 0 || sa == nullptr) {
        return buf;
    }
    size_t used = strlen(buf);
    // An empty host text means that the address did not fit, so no port is appended on its own.
    // Otherwise the suffix is added and cut where the buffer ends.
    if (sa->family == VEL_AF_INET && used > 0) {
        std::snprintf(buf + used, size - used, ":%u (len=%u)", ntohs(sa->in.port),
                      static_cast<unsigned>(sa->len));
    }
    return buf;
}

bool vel_sockaddr_equal(const vel_sockaddr* a, const vel_sockaddr* b) {
    // An unspecified address equals nothing, not even another unspecified one.
    if (a == nullptr || b == nullptr || a->family == VEL_AF_UNSPEC || b->family == VEL_AF_UNSPEC) {
        return false;
    }
    if (a->family == VEL_AF_LOCAL && b->family == VEL_AF_LOCAL) {
        // Local records are compared as text up to the terminator, so the length byte and leftover
        // bytes after the path do not matter.
        return strncmp(a->local.path, b->local.path, sizeof a->local.path) == 0;
    }
    // The length byte is data: never let it take the comparison past the record.
    size_t n = a->len < sizeof(vel_sockaddr) ? a->len : sizeof(vel_sockaddr);
    return std::memcmp(a, b, n) == 0;
}

// Compares the IPv4 address alone, so two endpoints on the same host with different ports are
// equal here but not in vel_sockaddr_equal.
bool vel_sockaddr_addr_equal(const vel_sockaddr* a, const vel_sockaddr* b) {
    return a != nullptr && b != nullptr && a->family == VEL_AF_INET && b->family == VEL_AF_INET &&
           a->in.addr == b->in.addr;
}

// --- Sockets ------------------------------------------------------------------------------

vel_error_t vel_socket_init_datagram(vel_socket_t* s, vel_af_t family) {
    // Requires a negative descriptor on entry, so an open socket is not overwritten and lost.
    // Callers start with VEL_SOCKET_INVALID.
    if (s == nullptr || *s >= 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_linux_socket_open(family, SOCK_DGRAM, s);
}

vel_error_t vel_socket_close(vel_socket_t* s) {
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A second close is harmless, because the first one set the descriptor to the invalid value.
    if (*s < 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_sockaddr own{};
    // The socket's own name can be read only while it is open, so the file of a bound local socket
    // is looked up and removed before the close.
    if (vel_socket_get_name(*s, &own) == VEL_ERR_SUCCESS) {
        unlink_stale_socket(&own);
    }
    int r = close(*s);
    *s = VEL_SOCKET_INVALID;
    // Linux releases the descriptor even when close reports an error.
    return r == 0 || errno == EINTR ? VEL_ERR_SUCCESS : fail_last();
}

vel_error_t vel_socket_bind(vel_socket_t s, const vel_sockaddr* sa) {
    if (s < 0 || sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Affects local addresses with a path. A regular file there is kept, and the bind then fails
    // because the name is taken.
    unlink_stale_socket(sa);
    return call_with_address(system_bind, s, sa);
}

vel_error_t vel_socket_connect(vel_socket_t s, const vel_sockaddr* sa) {
    if (s < 0 || sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return call_with_address(system_connect, s, sa);
}

namespace {

// Creates a datagram socket for the address's family and applies op to it; on
// any failure the new socket is closed again, so no half-made socket is left.
vel_error_t create_datagram_and(vel_socket_t* s, const vel_sockaddr* sa,
                                vel_error_t (*op)(vel_socket_t, const vel_sockaddr*)) {
    // The two functions below pass bind or connect as op and inherit these checks.
    if (s == nullptr || *s >= 0 || sa == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = vel_socket_init_datagram(s, sa->family);
    if (err == VEL_ERR_SUCCESS) {
        err = op(*s, sa);
    }
    if (err != VEL_ERR_SUCCESS) {
        // If opening failed and the descriptor is still negative, this close does nothing. After a
        // failed op it closes the socket and resets the caller's variable.
        vel_socket_close(s);
    }
    return err;
}

}  // namespace

vel_error_t vel_socket_bind_datagram(vel_socket_t* s, const vel_sockaddr* sa) {
    return create_datagram_and(s, sa, vel_socket_bind);
}

vel_error_t vel_socket_connect_datagram(vel_socket_t* s, const vel_sockaddr* sa) {
    return create_datagram_and(s, sa, vel_socket_connect);
}

// Binds to the interface's address before connecting. On an unbound socket, connect would pick the
// local address itself, and a bind after that would come too late. A failing step skips the rest
// and closes the socket.
vel_error_t vel_socket_connect_datagram_on_interface(vel_socket_t* s, const vel_sockaddr* sa,
                                                     const vel_interface* iface) {
    if (s == nullptr || *s >= 0 || sa == nullptr || iface == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = vel_socket_init_datagram(s, sa->family);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_socket_bind(*s, vel_interface_sockaddr(iface));
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_linux_socket_tie_to_interface(*s, iface);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_socket_connect(*s, sa);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_socket_close(s);
    }
    return err;
}

vel_error_t vel_socket_bind_auto_datagram(vel_socket_t* s, vel_af_t family, vel_sockaddr* out) {
    if (family != VEL_AF_LOCAL) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (s == nullptr || *s >= 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_sockaddr sa{};
    // A null path asks for a generated unique name.
    vel_error_t err = vel_sockaddr_init_unix(&sa, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The unique name comes with a placeholder file, which is ours: it goes
    // so that the socket can take the name.
    unlink(sa.local.path);
    err = vel_socket_bind_datagram(s, &sa);
    // The address is handed out on success alone, so on failure the caller's record is untouched.
    if (err == VEL_ERR_SUCCESS && out != nullptr) {
        *out = sa;
    }
    return err;
}

// Reports the address the socket is bound to; vel_socket_close uses it to find the socket file.
vel_error_t vel_socket_get_name(vel_socket_t s, vel_sockaddr* out) {
    if (s < 0 || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return fail_last();
    }
    return vel_sockaddr_init_struct_sockaddr(out, reinterpret_cast<sockaddr*>(&ss), len);
}

// Works on connected sockets; without a peer, getpeername fails and its error is returned.
vel_error_t vel_socket_get_peer_name(vel_socket_t s, vel_sockaddr* out) {
    if (s < 0 || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return fail_last();
    }
    return vel_sockaddr_init_struct_sockaddr(out, reinterpret_cast<sockaddr*>(&ss), len);
}

vel_error_t vel_socket_pair(vel_socket_t out[2]) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int fds[2];
    // Makes a connected two-way stream pair that is not inherited across exec. The caller's array
    // is written after success and the caller then owns both ends.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return fail_last();
    }
    out[0] = fds[0];
    out[1] = fds[1];
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_socket_recv(vel_socket_t s, void* buf, size_t* len) {
    return recv_with_flags(s, buf, len, 0, nullptr);
}

// Leaves the data queued for the next receive and does not wait, even on a blocking socket. A
// buffer shorter than the datagram is not an error here, so a few leading bytes can be inspected.
vel_error_t vel_socket_recv_peek_no_wait(vel_socket_t s, void* buf, size_t* len) {
    return recv_with_flags(s, buf, len, MSG_PEEK | MSG_DONTWAIT, nullptr);
}

vel_error_t vel_socket_recvfrom(vel_socket_t s, void* buf, size_t* len, vel_sockaddr* from) {
    return recv_with_flags(s, buf, len, 0, from);
}

vel_error_t vel_socket_send(vel_socket_t s, const void* data, size_t* len) {
    return send_with_flags(s, data, len, 0);
}

// Makes this one send non-blocking without changing the socket's mode; a full send buffer comes
// back as an error instead of a wait.
vel_error_t vel_socket_send_non_blocking(vel_socket_t s, const void* data, size_t* len) {
    return send_with_flags(s, data, len, MSG_DONTWAIT);
}

vel_error_t vel_socket_sendto(vel_socket_t s, const void* data, size_t* len,
                              const vel_sockaddr* to) {
    if (s < 0 || data == nullptr || len == nullptr || to == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sockaddr_storage ss;
    socklen_t sslen = 0;
    vel_error_t err = vel_linux_sockaddr_to_system(to, &ss, &sslen);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // As with the other sends, the length is replaced by the count sent, and only on success.
    ssize_t n =
        sendto(s, data, *len, VEL_LINUX_SEND_FLAGS, reinterpret_cast<sockaddr*>(&ss), sslen);
    if (n < 0) {
        return fail_last();
    }
    *len = static_cast<size_t>(n);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_socket_wait_for_read(vel_socket_t s, const vel_utime* timeout) {
    // The descriptor is passed as an array of one element, the local parameter itself.
    return vel_sockets_wait_for_read(&s, 1, timeout);
}

// --- Options ------------------------------------------------------------------------------

vel_error_t vel_socket_set_blocking(vel_socket_t s, int blocking) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) {
        return fail_last();
    }
    // Changes one bit of the flags just read, so the socket's other status flags survive.
    flags = blocking != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(s, F_SETFL, flags) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}

// Limits how long a blocking receive waits. A zero timeout does not mean an immediate return: for
// SO_RCVTIMEO it means waiting without limit.
vel_error_t vel_socket_set_recv_timeout(vel_socket_t s, const vel_utime* timeout) {
    if (s < 0 || timeout == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout->seconds);
    tv.tv_usec = timeout->microseconds;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_socket_set_reuse_address(vel_socket_t s, int on) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Exactly 1 turns the option on; other values, such as 2 or -1, turn it off. The other on/off
    // setters in this group follow the same rule.
    return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, on == 1 ? 1 : 0);
}

vel_error_t vel_socket_set_reuse_port(vel_socket_t s, int on) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = set_int_option(s, SOL_SOCKET, SO_REUSEPORT, on == 1 ? 1 : 0);
    // A kernel that does not know the option is reported as NOTSUPPORTED, so callers can tell that
    // apart from a real failure.
    return err == VEL_ERR_NOPROTOOPT ? VEL_ERR_NOTSUPPORTED : err;
}

vel_error_t vel_socket_set_broadcast(vel_socket_t s, int on) {
    return set_int_option(s, SOL_SOCKET, SO_BROADCAST, on == 1 ? 1 : 0);
}

vel_error_t vel_socket_get_recv_buffer_size(vel_socket_t s, int* size) {
    if (s < 0 || size == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return get_int_option(s, SOL_SOCKET, SO_RCVBUF, size);
}

vel_error_t vel_socket_set_recv_buffer_size(vel_socket_t s, int size) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Linux doubles the requested size for its own bookkeeping, after capping it at the system
    // limit. Setting 65536 and reading it back therefore normally gives 131072. The send buffer
    // below behaves alike.
    return set_int_option(s, SOL_SOCKET, SO_RCVBUF, size);
}

vel_error_t vel_socket_get_send_buffer_size(vel_socket_t s, int* size) {
    if (s < 0 || size == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return get_int_option(s, SOL_SOCKET, SO_SNDBUF, size);
}

vel_error_t vel_socket_set_send_buffer_size(vel_socket_t s, int size) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return set_int_option(s, SOL_SOCKET, SO_SNDBUF, size);
}

vel_error_t vel_socket_set_tos(vel_socket_t s, int tos) {
    return set_int_option(s, IPPROTO_IP, IP_TOS, tos);
}

// Sets the hop limit of multicast datagrams alone; unicast traffic keeps its own. A value of 1
// keeps them on the local network.
vel_error_t vel_socket_set_multicast_ttl(vel_socket_t s, int ttl) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return set_int_option(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

// Chooses where outgoing multicast leaves. A null interface sets the wildcard again, which returns
// the choice to the kernel's routing.
vel_error_t vel_socket_set_multicast_interface(vel_socket_t s, const vel_interface* iface) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    in_addr a{};
    a.s_addr = interface_addr(iface);
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_socket_add_membership(vel_socket_t s, uint32_t group, const vel_interface* iface) {
    return membership(s, IP_ADD_MEMBERSHIP, group, iface);
}

// Should be given the same group and interface as the join, since the kernel looks the membership
// up by both.
vel_error_t vel_socket_drop_membership(vel_socket_t s, uint32_t group, const vel_interface* iface) {
    return membership(s, IP_DROP_MEMBERSHIP, group, iface);
}

// Decides whether multicast sent from this socket is also delivered to listeners on the same host.
// The value is passed as a single byte, a size that Linux accepts for this option.
vel_error_t vel_socket_set_multicast_loopback(vel_socket_t s, int on) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    unsigned char v = on == 1 ? 1 : 0;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) != 0) {
        return fail_last();
    }
    return VEL_ERR_SUCCESS;
}
