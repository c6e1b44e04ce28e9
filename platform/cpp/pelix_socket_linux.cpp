// Linux layer of the packet engine's socket object: what the platform
// library's option calls do not cover here.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/cpp/pelix_socket.h"
#include "platform/vel_error.h"
#include "platform/vel_socket_linux.h"

namespace Pelix::Platform {

// Priorities 0 to 6 need no privilege; a higher one fails with EPERM for an
// unprivileged engine, which the caller reports like any other option error.
vel_error_t pelix_socket_set_priority(vel_socket_t s, uint8_t priority) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int v = priority;
    if (setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v, sizeof v) != 0) {
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t Socket::recvBatch(Datagram* batch, uint32_t count, uint32_t* received) {
    if (batch == nullptr || received == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *received = 0;
    if (m_socket < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    while (*received < count) {
        const uint32_t n =
            count - *received < kDatagramBatchChunk ? count - *received : kDatagramBatchChunk;
        mmsghdr msgs[kDatagramBatchChunk];
        iovec iov[kDatagramBatchChunk];
        sockaddr_storage from[kDatagramBatchChunk];
        Datagram* d = batch + *received;
        for (uint32_t i = 0; i < n; ++i) {
            iov[i] = iovec{d[i].data, d[i].length};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int r = recvmmsg(m_socket, msgs, n, MSG_DONTWAIT, nullptr);
        if (r < 0) {
            // After the first datagram the error waits for the next call.
            return *received != 0 ? VEL_ERR_SUCCESS : vel_error_from_last_system_error();
        }
        for (int i = 0; i < r; ++i) {
            d[i].length = msgs[i].msg_len;
            d[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
            if (d[i].address != nullptr && vel_sockaddr_init_struct_sockaddr(
                                               d[i].address, reinterpret_cast<sockaddr*>(&from[i]),
                                               msgs[i].msg_hdr.msg_namelen) != VEL_ERR_SUCCESS) {
                // An unnamed local sender has no address; the datagram still counts.
                std::memset(d[i].address, 0, sizeof *d[i].address);
            }
        }
        *received += static_cast<uint32_t>(r);
        if (static_cast<uint32_t>(r) < n) {
            break;  // nothing more was waiting
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t Socket::sendBatch(const Datagram* batch, uint32_t count, uint32_t* sent) {
    if (batch == nullptr || sent == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *sent = 0;
    if (m_socket < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    while (*sent < count) {
        const uint32_t n =
            count - *sent < kDatagramBatchChunk ? count - *sent : kDatagramBatchChunk;
        mmsghdr msgs[kDatagramBatchChunk];
        iovec iov[kDatagramBatchChunk];
        sockaddr_storage to[kDatagramBatchChunk];
        const Datagram* d = batch + *sent;
        uint32_t ready = 0;
        vel_error_t refused = VEL_ERR_SUCCESS;
        for (; ready < n; ++ready) {
            iov[ready] = iovec{d[ready].data, d[ready].length};
            msgs[ready] = mmsghdr{};
            msgs[ready].msg_hdr.msg_iov = &iov[ready];
            msgs[ready].msg_hdr.msg_iovlen = 1;
            if (d[ready].address != nullptr) {
                socklen_t len = 0;
                refused = vel_linux_sockaddr_to_system(d[ready].address, &to[ready], &len);
                if (refused != VEL_ERR_SUCCESS) {
                    break;  // the ones before it go; it is refused when a call starts with it
                }
                msgs[ready].msg_hdr.msg_name = &to[ready];
                msgs[ready].msg_hdr.msg_namelen = len;
            }
        }
        if (ready == 0) {
            return *sent != 0 ? VEL_ERR_SUCCESS : refused;
        }
        const int r = sendmmsg(m_socket, msgs, ready, VEL_LINUX_SEND_FLAGS);
        if (r < 0) {
            return *sent != 0 ? VEL_ERR_SUCCESS : vel_error_from_last_system_error();
        }
        *sent += static_cast<uint32_t>(r);
        if (static_cast<uint32_t>(r) < n) {
            break;  // stopped at one that failed
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace Pelix::Platform
