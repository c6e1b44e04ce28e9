// A stand-in for the engine's VEVA control server: a thread that answers
// each request the way a test's script says, from the engine's port or from
// another one, now or late. Replies are written by hand in the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/ts_bytes.h"

namespace vek_test {

inline int boundSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

inline uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One datagram the peer sends back.
struct Answer {
    Bytes bytes;
    bool foreign = false;  // from another port than the engine's
    int delayMs = 0;       // before it goes out: a reply that comes late
};
using Script = std::function<std::vector<Answer>(const Bytes& request)>;

class ScriptedEngine {
  public:
    explicit ScriptedEngine(Script script)
        : script_(std::move(script)), fd_(boundSocket()), foreign_(boundSocket()) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedEngine() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::close(foreign_);
    }
    uint16_t port() const { return portOf(fd_); }
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Datagrams sent so far. On loopback a datagram is in the receiver's
    // queue once sendto has returned.
    int sent() const { return sent_.load(); }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1) {
                continue;
            }
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                continue;
            }
            Bytes request(buffer, buffer + n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            for (const Answer& a : script_(request)) {
                if (a.delayMs > 0) {
                    // The script wants this reply late; nothing waits on it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
                }
                ::sendto(a.foreign ? foreign_ : fd_, a.bytes.data(), a.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
                ++sent_;
            }
        }
    }

    Script script_;
    int fd_;
    int foreign_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

inline uint16_t sequenceOf(const Bytes& request) {
    return static_cast<uint16_t>(request[4] << 8 | request[5]);
}
inline uint16_t opcodeOf(const Bytes& request) {
    return static_cast<uint16_t>(request[6] << 8 | request[7]);
}

// A reply head for the request, with its own length, then the body.
inline Bytes reply(const Bytes& request, uint16_t status, const Bytes& body,
            int sequenceDelta = 0) {
    return be16({0x0102, static_cast<uint16_t>(10 + body.size()),
                 static_cast<uint16_t>(sequenceOf(request) + sequenceDelta), opcodeOf(request),
                 status}) +
           body;
}

}  // namespace vek_test
