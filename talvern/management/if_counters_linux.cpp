// The interface counters on Linux: a dump of every link over an rtnetlink
// socket, whose IFLA_STATS64 attributes carry the 64-bit counters. Sending
// the dump request is the first step, reading the dump to its end the
// second.
#include "talvern/management/if_counters_linux.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/vel_wire.h"

namespace Talvern::Management {

namespace IfCountersLinux {

namespace {

constexpr size_t kMessageHead = 16;  // struct nlmsghdr
constexpr size_t kLinkHead = 16;     // struct ifinfomsg
constexpr size_t kAttributeHead = 4;  // struct rtattr
// rtnl_link_stats64 up to tx_errors, the last counter read.
constexpr size_t kStatsNeeded = 48;

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// One link message of `length` bytes (head included); false when it is
// too short for its link head or an attribute reaches past it.
bool readLink(const uint8_t* message, size_t length, std::vector<IfCounters>& out) {
    if (length < kMessageHead + kLinkHead) {
        return false;
    }
    vel_wire_reader m(message, length);
    IfCounters link{};
    link.index = m.host32_at(kMessageHead + 4);
    bool found = false;
    size_t at = kMessageHead + kLinkHead;
    while (length - at >= kAttributeHead) {
        const uint16_t size = m.host16_at(at);
        const uint16_t type = m.host16_at(at + 2) & NLA_TYPE_MASK;
        if (size < kAttributeHead || size > length - at) {
            return false;
        }
        if (type == IFLA_STATS64 && size >= kAttributeHead + kStatsNeeded) {
            const size_t stats = at + kAttributeHead;
            link.rxBytes = m.host64_at(stats + 16);
            link.txBytes = m.host64_at(stats + 24);
            link.rxErrors = m.host64_at(stats + 32);
            link.txErrors = m.host64_at(stats + 40);
            found = true;
        }
        at = length - at > align4(size) ? at + align4(size) : length;
    }
    if (found && m.ok()) {
        out.push_back(link);
    }
    return m.ok();
}

}  // namespace

DumpPart readDumpDatagram(const uint8_t* data, size_t length, uint32_t sequence, uint32_t portId,
                          std::vector<IfCounters>& out, int* kernelError) {
    vel_wire_reader d(data, length);
    size_t at = 0;
    while (at < length) {
        if (length - at < kMessageHead) {
            return DumpPart::Malformed;
        }
        const uint32_t size = d.host32_at(at);
        const uint16_t type = d.host16_at(at + 4);
        const uint32_t messageSequence = d.host32_at(at + 8);
        const uint32_t messagePort = d.host32_at(at + 12);
        if (size < kMessageHead || size > length - at) {
            return DumpPart::Malformed;
        }
        if (messageSequence == sequence && messagePort == portId) {
            if (type == NLMSG_DONE) {
                return DumpPart::Done;
            }
            if (type == NLMSG_ERROR) {
                if (size < kMessageHead + 4) {
                    return DumpPart::Malformed;
                }
                if (kernelError != nullptr) {
                    *kernelError = static_cast<int32_t>(d.host32_at(at + kMessageHead));
                }
                return DumpPart::Refused;
            }
            if (type == RTM_NEWLINK && !readLink(data + at, size, out)) {
                return DumpPart::Malformed;
            }
        }
        at = length - at > align4(size) ? at + align4(size) : length;
    }
    return DumpPart::More;
}

}  // namespace IfCountersLinux

namespace {

using IfCountersLinux::DumpPart;

// A dump answers within microseconds; the bound only keeps a kernel that
// never finishes from holding the runtime's thread.
constexpr time_t kReceiveTimeoutSeconds = 1;
// More datagrams than any dump of a real machine's links takes.
constexpr int kMaxDatagrams = 4096;
constexpr size_t kFirstCapacity = 32768;

class NetlinkIfCounterSource : public IfCounterSource {
  public:
    ~NetlinkIfCounterSource() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int request() override {
        pending_ = false;
        if (fd_ < 0 && open() != 0) {
            return -1;
        }
        drainStale();
        uint8_t message[kMessageSize];
        vel_wire_writer w(message, sizeof message);
        w.host32(kMessageSize);
        w.host16(RTM_GETLINK);
        w.host16(NLM_F_REQUEST | NLM_F_DUMP);
        w.host32(++sequence_);
        w.host32(0);                 // sender port: the kernel fills in ours
        w.zeros(kMessageSize - 16);  // ifinfomsg: any family, every link
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const ssize_t sent = ::sendto(fd_, message, sizeof message, 0,
                                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent != static_cast<ssize_t>(sizeof message)) {
            return -1;
        }
        pending_ = true;
        return 0;
    }

    int receive() override {
        interfaces_.clear();
        if (!pending_) {
            errno = EINVAL;
            return -1;
        }
        pending_ = false;
        for (int i = 0; i < kMaxDatagrams; ++i) {
            // The size first, so that no part of the dump is cut.
            const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (size < 0) {
                return -1;
            }
            if (buffer_.size() < static_cast<size_t>(size)) {
                buffer_.resize(static_cast<size_t>(size));
            }
            const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n < 0) {
                return -1;
            }
            int kernelError = 0;
            switch (IfCountersLinux::readDumpDatagram(buffer_.data(), static_cast<size_t>(n),
                                                      sequence_, portId_, interfaces_,
                                                      &kernelError)) {
                case DumpPart::More:
                    continue;
                case DumpPart::Done:
                    return 0;
                case DumpPart::Refused:
                    interfaces_.clear();
                    return kernelError < 0 ? kernelError : -1;
                case DumpPart::Malformed:
                    interfaces_.clear();
                    errno = EPROTO;
                    return -1;
            }
        }
        interfaces_.clear();
        errno = EPROTO;
        return -1;
    }

    const std::vector<IfCounters>& interfaces() const override { return interfaces_; }

  private:
    static constexpr uint32_t kMessageSize = 32;  // nlmsghdr and ifinfomsg

    int open() {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) {
            return -1;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        socklen_t length = sizeof local;
        const timeval timeout{kReceiveTimeoutSeconds, 0};
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        fd_ = fd;
        portId_ = local.nl_pid;
        buffer_.resize(kFirstCapacity);
        return 0;
    }

    // What is left of a dump that an earlier receive gave up on.
    void drainStale() {
        for (int i = 0; i < kMaxDatagrams; ++i) {
            if (::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT) < 0) {
                return;
            }
        }
    }

    int fd_ = -1;
    uint32_t portId_ = 0;
    uint32_t sequence_ = 0;
    bool pending_ = false;
    std::vector<uint8_t> buffer_;  // grows to the largest datagram, never shrinks
    std::vector<IfCounters> interfaces_;
};

}  // namespace

std::unique_ptr<IfCounterSource> makeSystemIfCounterSource() {
    return std::make_unique<NetlinkIfCounterSource>();
}

}  // namespace Talvern::Management
