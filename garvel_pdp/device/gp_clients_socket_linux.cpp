/*
 * Receives datagrams together with the user that sent them and wraps the few other system calls a
 * local socket needs. Credentials have to be enabled on a socket before gp_socket_recv_with_sender
 * can find them in a datagram's control data. Failed system calls go through last_error, so an
 * empty socket comes back as VEL_ERR_TIMEDOUT.
 */
#include "garvel_pdp/device/gp_clients_socket_linux.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

vel_error_t last_error() {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
        return VEL_ERR_TIMEDOUT;
    }
    return vel_error_from_system_error(e);
}

// An unbound sender has no path: the empty address, to which answers go
// nowhere; so has a sender with an abstract name.
vel_error_t sender_address(const sockaddr_un& source, socklen_t length, vel_sockaddr* from) {
    if (length <= offsetof(sockaddr_un, sun_path)) {
        return vel_sockaddr_init_null(from);
    }
    vel_error_t err =
        vel_sockaddr_init_struct_sockaddr(from, reinterpret_cast<const sockaddr*>(&source), length);
    const char* path = err == VEL_ERR_SUCCESS ? vel_sockaddr_unix_path(from) : nullptr;
    // An abstract name starts with a zero byte, so it reads as an empty path here.
    if (path == nullptr || path[0] == '\0') {
        return vel_sockaddr_init_null(from);
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t gp_socket_enable_sender_credentials(vel_socket_t socket) {
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return last_error();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t gp_socket_recv_with_sender(vel_socket_t socket, void* buffer, size_t* length,
                                       vel_sockaddr* from, uint32_t* uid, bool* has_uid) {
    if (!vel_socket_is_valid(socket) || buffer == nullptr || length == nullptr || from == nullptr ||
        uid == nullptr || has_uid == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *has_uid = false;
    sockaddr_un source{};
    iovec io{buffer, *length};
    // Aligned because the CMSG macros read it as a cmsghdr; it has room for one ucred.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps this call from blocking even when the socket itself is in blocking mode.
    ssize_t n = recvmsg(socket, &message, MSG_DONTWAIT);
    if (n < 0) {
        return last_error();
    }
    *length = static_cast<size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            // Copied out because CMSG_DATA need not be aligned for a ucred.
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *uid = cred.uid;
            *has_uid = true;
        }
    }
    vel_error_t err = sender_address(source, message.msg_namelen, from);
    // After truncation *length is the count of bytes stored, not the datagram's full size. An
    // address error is returned ahead of it.
    if (err == VEL_ERR_SUCCESS && (message.msg_flags & MSG_TRUNC) != 0) {
        return VEL_ERR_TRUNCATED;  // the buffer holds only its first bytes
    }
    return err;
}

vel_error_t gp_socket_set_file_mode(const char* path, uint16_t mode) {
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Unlike the mode a file is created with, this one is not reduced by the process's umask.
    if (chmod(path, mode) != 0) {
        return last_error();
    }
    return VEL_ERR_SUCCESS;
}

uint32_t gp_socket_own_uid() {
    return static_cast<uint32_t>(geteuid());
}
