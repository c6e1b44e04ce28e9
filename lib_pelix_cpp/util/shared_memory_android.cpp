// Manager variant of the shared-memory segment: the segment's descriptor comes
// from the shared-memory manager service over a unix stream socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib_pelix_cpp/util/shared_memory.h"

namespace Pelix {

namespace P = SharedMemoryManagerProtocol;

namespace {

// A manager passes one descriptor; room for a few more lets us see (and close)
// what a faulty one sends instead of losing them to truncation.
constexpr size_t kMaxDescriptors = 8;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a vanished manager is an error, not SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

#ifdef MSG_CMSG_CLOEXEC
constexpr int kRecvFlags = MSG_CMSG_CLOEXEC;
#else
constexpr int kRecvFlags = 0;
#endif

class Socket {
  public:
    Socket() = default;
    ~Socket() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd = -1;
};

void closeAll(std::vector<int>& fds) {
    for (int f : fds) {
        close(f);
    }
    fds.clear();
}

vel_error_t waitFor(int fd, short events, int timeoutMs) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n > 0) {
            return VEL_ERR_SUCCESS;
        }
        if (n == 0) {
            return VEL_ERR_TIMEDOUT;
        }
        if (errno != EINTR) {
            return vel_error_from_last_system_error();
        }
    }
}

vel_error_t connectManager(const std::string& path, int timeoutMs, Socket& sock) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    memcpy(addr.sun_path, path.data(), path.size());

    sock.fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock.fd < 0) {
        return vel_error_from_last_system_error();
    }
    // Non-blocking, so that every wait below is bounded by poll.
    int flags = fcntl(sock.fd, F_GETFL);
    if (fcntl(sock.fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        fcntl(sock.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return vel_error_from_last_system_error();
    }
    if (connect(sock.fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        return vel_error_from_last_system_error();
    }
    vel_error_t err = waitFor(sock.fd, POLLOUT, timeoutMs);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
        return vel_error_from_last_system_error();
    }
    return soerr == 0 ? VEL_ERR_SUCCESS : vel_error_from_system_error(soerr);
}

vel_error_t sendAll(int fd, const uint8_t* data, size_t len, int timeoutMs) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, kSendFlags);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            vel_error_t err = waitFor(fd, POLLOUT, timeoutMs);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
            continue;
        }
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

// One recvmsg. Every descriptor that arrives is appended to `fds` so the caller
// owns (and closes) them whatever happens next. Control data of another kind,
// or control data cut short, makes the message unusable.
vel_error_t receiveOnce(int fd, uint8_t* buf, size_t len, int timeoutMs, size_t* got,
                        std::vector<int>& fds) {
    alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
    for (;;) {
        struct iovec iov = {buf, len};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);

        ssize_t n = recvmsg(fd, &msg, kRecvFlags);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                vel_error_t err = waitFor(fd, POLLIN, timeoutMs);
                if (err != VEL_ERR_SUCCESS) {
                    return err;
                }
                continue;
            }
            return vel_error_from_last_system_error();
        }

        vel_error_t err = P::takeDescriptors(&msg, &fds);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        *got = static_cast<size_t>(n);
        return VEL_ERR_SUCCESS;
    }
}

// Reads exactly `len` bytes; the end of the stream before that is INVALIDDATA.
vel_error_t receiveExact(int fd, uint8_t* buf, size_t len, int timeoutMs, std::vector<int>& fds) {
    size_t done = 0;
    while (done < len) {
        size_t got = 0;
        vel_error_t err = receiveOnce(fd, buf + done, len - done, timeoutMs, &got, fds);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        if (got == 0) {
            return VEL_ERR_INVALIDDATA;
        }
        done += got;
    }
    return VEL_ERR_SUCCESS;
}

void buildRequest(uint8_t* req, uint16_t operation, const std::string& name, uint64_t size) {
    memset(req, 0, P::kRequestSize);
    memcpy(req, &operation, sizeof(operation));
    memcpy(req + 8, &size, sizeof(size));
    // Names are at most 31 characters, so the field always keeps its NUL.
    memcpy(req + 16, name.data(), name.size() < P::kNameField ? name.size() : P::kNameField - 1);
}

struct Reply {
    uint16_t status;
    uint64_t size;
};

// Connects, sends the request and reads the 16-byte reply. Descriptors that
// arrive with the reply are left in `fds`.
vel_error_t request(const std::string& path, int timeoutMs, uint16_t operation,
                    const std::string& name, uint64_t size, Socket& sock, Reply* reply,
                    std::vector<int>& fds) {
    vel_error_t err = connectManager(path, timeoutMs, sock);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint8_t req[P::kRequestSize];
    buildRequest(req, operation, name, size);
    err = sendAll(sock.fd, req, sizeof(req), timeoutMs);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint8_t rep[P::kReplySize];
    err = receiveExact(sock.fd, rep, sizeof(rep), timeoutMs, fds);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    memcpy(&reply->status, rep, sizeof(reply->status));
    memcpy(&reply->size, rep + 8, sizeof(reply->size));
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t P::takeDescriptors(const struct msghdr* msg, std::vector<int>* fds) {
    bool foreign = false;
    // CMSG_NXTHDR takes a non-const header on some systems; it only reads it.
    struct msghdr* m = const_cast<struct msghdr*>(msg);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
            c->cmsg_len < CMSG_LEN(0)) {
            foreign = true;
            continue;
        }
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const uint8_t* p = CMSG_DATA(c);
        for (size_t i = 0; i < count; i++) {
            int d;
            memcpy(&d, p + i * sizeof(int), sizeof(int));
            fds->push_back(d);
        }
    }
    if ((msg->msg_flags & MSG_CTRUNC) != 0 || foreign) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

SharedMemoryAndroid::SharedMemoryAndroid(std::string socketPath, int timeoutMs)
    : m_socketPath(std::move(socketPath)), m_timeoutMs(timeoutMs) {}

SharedMemoryAndroid::~SharedMemoryAndroid() {
    disconnect();
}

vel_error_t SharedMemoryAndroid::createNew(const std::string& name, uint64_t size) {
    if (!nameIsValid(name) || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m_data != nullptr || m_fd >= 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    m_isCreator = true;
    vel_error_t err = exchange(P::kCreate, name, size);
    if (err != VEL_ERR_SUCCESS && m_name.empty()) {
        m_isCreator = false;
    }
    return err;
}

vel_error_t SharedMemoryAndroid::connectExisting(const std::string& name) {
    if (!nameIsValid(name)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m_data != nullptr || m_fd >= 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    return exchange(P::kConnect, name, 0);
}

vel_error_t SharedMemoryAndroid::exchange(uint16_t operation, const std::string& name,
                                          uint64_t size) {
    std::vector<int> fds;
    vel_error_t err;
    uint64_t mapSize = 0;
    bool accepted = false;  // the manager answered with success
    {
        Socket sock;
        Reply reply = {};
        err = request(m_socketPath, m_timeoutMs, operation, name, size, sock, &reply, fds);
        if (err == VEL_ERR_SUCCESS && reply.status != 0) {
            err = VEL_ERR_INVALIDDATA;
        }
        accepted = err == VEL_ERR_SUCCESS;
        if (err == VEL_ERR_SUCCESS && fds.empty()) {
            uint8_t data[P::kDescriptorData];
            size_t got = 0;
            err = receiveOnce(sock.fd, data, sizeof(data), m_timeoutMs, &got, fds);
        }
        if (err == VEL_ERR_SUCCESS && fds.empty()) {
            err = VEL_ERR_INVALIDDATA;
        }
        mapSize = reply.size;
    }
    if (err != VEL_ERR_SUCCESS) {
        closeAll(fds);
        if (accepted && operation == P::kCreate) {
            // The manager made the segment; a refusal must not leave it behind.
            destroy(name);
        }
        return err;
    }

    // The first descriptor is the segment; anything further is not ours to keep.
    int fd = fds[0];
    for (size_t i = 1; i < fds.size(); i++) {
        close(fds[i]);
    }
    fds.clear();

    // The manager's size wins over the requested one, but never a segment
    // smaller than asked for or than the manager claims: mapping past the end
    // of the object would fault on first touch.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = vel_error_from_last_system_error();
    } else if (mapSize == 0 || mapSize < size || st.st_size < 0 ||
               static_cast<uint64_t>(st.st_size) < mapSize || mapSize > SIZE_MAX) {
        err = VEL_ERR_INVALIDDATA;
    }
    if (err != VEL_ERR_SUCCESS) {
        close(fd);
        if (operation == P::kCreate) {
            destroy(name);
        }
        return err;
    }

    m_fd = fd;
    m_name = name;
    m_size = mapSize;
    void* data =
        mmap(nullptr, static_cast<size_t>(mapSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        err = vel_error_from_last_system_error();
        disconnect();
        return err;
    }
    m_data = data;
    return VEL_ERR_SUCCESS;
}

void SharedMemoryAndroid::disconnect() {
    releaseMapping();
    if (m_name.empty()) {
        m_isCreator = false;
        return;
    }
    if (m_isCreator) {
        Socket sock;
        Reply reply = {};
        std::vector<int> fds;
        vel_error_t err =
            request(m_socketPath, m_timeoutMs, P::kDestroy, m_name, 0, sock, &reply, fds);
        closeAll(fds);
        if (err != VEL_ERR_SUCCESS || reply.status != 0) {
            // The name stays held: the segment still exists under it.
            return;
        }
    }
    m_name.clear();
    m_isCreator = false;
}

void SharedMemoryAndroid::destroy(const std::string& name) {
    if (name.empty() || !nameIsValid(name)) {
        return;
    }
    Socket sock;
    Reply reply = {};
    std::vector<int> fds;
    request(m_socketPath, m_timeoutMs, P::kDestroy, name, 0, sock, &reply, fds);
    closeAll(fds);
}

}  // namespace Pelix
