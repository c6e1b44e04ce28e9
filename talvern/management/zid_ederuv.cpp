/*
 * Runs one request-and-reply exchange over a UDP socket per query and hands the reply's bytes to
 * the readers in ZidEderuvReplies. The public methods forward to Impl, where ask lays out the
 * request and exchange drains the socket, sends and waits for the matching reply. Reply buffers
 * live on the stack of the query, except in sendVevaQuery, where the caller supplies one. The
 * queries share the socket, the sequence counter, the port and the timeout without a lock. The
 * socket must have been initialised and the port set before a query can get its answer.
 */
#include "talvern/management/zid_ederuv.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "platform/vel_wire.h"
#include "talvern/management/zid_ederuv_replies.h"
#include "veva/wire/zaz_veva.h"

namespace Talvern::Management {

namespace {

// A stray flood cannot keep a query draining for ever.
constexpr int kMaxStaleDrained = 64;

int64_t toMicros(const vel_utime& t) {
    return t.seconds * 1000000 + t.microseconds;
}

}  // namespace

class ZidEderuv::Impl : public AbstractPimplComponent::BaseImpl {
  public:
    explicit Impl(Pelix::Runtime& runtime) : BaseImpl(runtime) {}
    ~Impl() override { vel_socket_close(&socket_); }

    vel_error_t _initialise(const Components&) override {
        // A repeated initialise keeps the socket already open; opening another here would
        // overwrite the only handle to the first.
        if (vel_socket_is_valid(socket_)) {
            return VEL_ERR_SUCCESS;
        }
        return vel_socket_init_datagram(&socket_, VEL_AF_INET);
    }
    void _terminate() override { vel_socket_close(&socket_); }
    vel_error_t _start() override { return VEL_ERR_SUCCESS; }
    void _stop() override {}

    // Takes effect at the next query, because exchange builds the engine's address from port_ each
    // time.
    void setPort(uint16_t port) { port_ = port; }
    uint16_t port() const { return port_; }
    // Counted from just after the request is sent. With zero or a negative value the query still
    // sends its request, then returns TIMEDOUT without waiting for a reply.
    void setReplyTimeout(int64_t us) { replyTimeoutUs_ = us; }
    uint16_t sequence() const { return sequence_; }

    // Writes the head (and the argument) of a request of `length` bytes.
    uint16_t writeRequest(uint8_t* request, size_t length, uint16_t opcode) {
        // The request takes the old value and the counter moves on, so sequence() names the number
        // of the next request. It wraps from 65535 to 0, which is harmless because replies are
        // compared for equality only. A request that then fails to go out has still used up its
        // number.
        const uint16_t sequence = sequence_++;
        zaz_veva_packet p{request, length};
        zaz_veva_packet_write_head(&p, ZAZ_VEVA_PROTOCOL_CONTROLLER, static_cast<uint16_t>(length),
                                   sequence, opcode, 0);
        zaz_veva_packet_zero_payload(&p, length);
        return sequence;
    }

    // One request out, its reply in: the exchange every query makes.
    vel_error_t exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                         size_t* received) {
        // The sequence and opcode to match are read back from the request itself, so the test on
        // the reply cannot drift from what was sent.
        vel_wire_reader head(request, length);
        const uint16_t sequence = head.be16_at(ZAZ_VEVA_OFFSET_SEQUENCE);
        const uint16_t opcode = head.be16_at(ZAZ_VEVA_OFFSET_OPCODE);
        vel_sockaddr engine{};
        vel_error_t err = vel_sockaddr_init_loopback(&engine, VEL_AF_INET, port_);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // Must come before the send: draining afterwards could throw away the very reply this
        // query waits for. The caller's reply buffer doubles as scratch space, so its contents may
        // change even when the query fails.
        drainStale(reply, capacity);
        size_t sent = length;
        err = vel_socket_sendto(socket_, request, &sent, &engine);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        vel_utime now{};
        if ((err = vel_utime_get_for_timing(&now)) != VEL_ERR_SUCCESS) {
            return err;
        }
        // The deadline is fixed once, outside the loop. Unrelated datagrams therefore use up the
        // budget instead of renewing it, and a steady stream of them cannot hold the caller past
        // the timeout.
        const int64_t deadline = toMicros(now) + replyTimeoutUs_;
        for (;;) {
            if ((err = vel_utime_get_for_timing(&now)) != VEL_ERR_SUCCESS) {
                return err;
            }
            const int64_t left = deadline - toMicros(now);
            if (left <= 0) {
                return VEL_ERR_TIMEDOUT;
            }
            // Only the time still left is waited for, split into seconds and microseconds: 1250000
            // becomes {1, 250000} and 110000 becomes {0, 110000}. The check above keeps left
            // positive, so neither part is negative.
            const vel_utime wait{left / 1000000, static_cast<int32_t>(left % 1000000)};
            if ((err = vel_socket_wait_for_read(socket_, &wait)) != VEL_ERR_SUCCESS) {
                return err;
            }
            // Holds the room on entry and the received length afterwards, so it is set afresh for
            // each datagram; otherwise a short stray one would shrink the room for the real reply.
            size_t n = capacity;
            vel_sockaddr from{};
            if ((err = vel_socket_recvfrom(socket_, reply, &n, &from)) != VEL_ERR_SUCCESS) {
                return err;
            }
            // Both the content and the sender must match. A datagram that fails either test is
            // simply overwritten by the next receive, and *received is set only for the accepted
            // one.
            if (ZidEderuvReplies::answers(reply, n, opcode, sequence) &&
                vel_sockaddr_equal(&from, &engine)) {
                *received = n;
                return VEL_ERR_SUCCESS;
            }
        }
    }

    // A request of the head and its argument words (from offset 10) out,
    // its reply in: the exchange every query makes.
    vel_error_t ask(uint16_t opcode, std::initializer_list<uint16_t> words, uint8_t* reply,
                    size_t capacity, size_t* received) {
        // Room for three argument words at most, which the detailed queries use in full; a longer
        // list would write past the array. With the 10-byte head, no words give a request of 10
        // bytes, one word gives 12 and three give 16.
        uint8_t request[ZAZ_VEVA_HEAD_SIZE + 6];
        const size_t length = ZAZ_VEVA_HEAD_SIZE + 2 * words.size();
        writeRequest(request, length, opcode);
        vel_wire_writer w(request, length);
        size_t at = ZAZ_VEVA_HEAD_SIZE;
        for (uint16_t word : words) {
            w.be16_at(at, word);
            at += 2;
        }
        return exchange(request, length, reply, capacity, received);
    }

    vel_error_t rxFlow(uint16_t opcode, uint16_t clear, uint32_t* values, uint16_t* count) {
        // Checked before ask, so a bad call neither sends anything nor uses up a sequence number.
        if (values == nullptr || count == nullptr) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        uint8_t reply[kReplyBufferSize];
        size_t n = 0;
        vel_error_t err = ask(opcode, {clear}, reply, sizeof reply, &n);
        // When the exchange itself fails the reader is not run, so values and *count keep what the
        // caller had in them.
        return err != VEL_ERR_SUCCESS ? err : ZidEderuvReplies::readRxFlow(reply, n, values, count);
    }

    vel_error_t signalPresence(uint8_t* txBytes, uint16_t* txCount, uint8_t* rxBytes,
                               uint16_t* rxCount) {
        if (txBytes == nullptr || txCount == nullptr || rxBytes == nullptr || rxCount == nullptr) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        uint8_t reply[kReplyBufferSize];
        size_t n = 0;
        vel_error_t err = ask(ZAZ_VEVA_GET_SIGNAL_PRESENCE, {}, reply, sizeof reply, &n);
        return err != VEL_ERR_SUCCESS ? err
                                      : ZidEderuvReplies::readSignalPresence(reply, n, txBytes,
                                                                             txCount, rxBytes,
                                                                             rxCount);
    }

    vel_error_t timerStats(uint32_t* value, pelix_timer_stat_t* records, uint16_t* count) {
        if (value == nullptr || records == nullptr || count == nullptr) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        uint8_t reply[kReplyBufferSize];
        size_t n = 0;
        vel_error_t err = ask(ZAZ_VEVA_GET_TIMERS, {}, reply, sizeof reply, &n);
        return err != VEL_ERR_SUCCESS
                   ? err
                   : ZidEderuvReplies::readTimerStats(reply, n, value, records, count);
    }

    // The two detailed queries: two selectors behind a reserved word.
    template <class Entry>
    vel_error_t detailed(uint16_t opcode, uint16_t first, uint16_t second, std::vector<Entry>& out,
                         vel_error_t (*read)(const uint8_t*, size_t, uint16_t, uint16_t,
                                             std::vector<Entry>&)) {
        uint8_t reply[kReplyBufferSize];
        size_t n = 0;
        // The selectors go out at offsets 12 and 14, behind the zero word at 10. They are also
        // passed to the reader, which compares them with the pair the reply carries.
        vel_error_t err = ask(opcode, {0, first, second}, reply, sizeof reply, &n);
        return err != VEL_ERR_SUCCESS ? err : read(reply, n, first, second, out);
    }

  private:
    // Whatever waits on the socket now is left over from an earlier query.
    void drainStale(uint8_t* scratch, size_t capacity) {
        // A zero wait turns the readiness check into a poll, so an empty socket costs the query no
        // time.
        const vel_utime none{0, 0};
        // Should more than 64 datagrams be queued, the rest stay on the socket and exchange
        // discards them by its own matching test, within the query's time budget.
        for (int i = 0; i < kMaxStaleDrained; ++i) {
            if (vel_socket_wait_for_read(socket_, &none) != VEL_ERR_SUCCESS) {
                return;
            }
            size_t n = capacity;
            vel_sockaddr from{};
            if (vel_socket_recvfrom(socket_, scratch, &n, &from) != VEL_ERR_SUCCESS) {
                return;
            }
        }
    }

    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    uint16_t sequence_ = 0;
    uint16_t port_ = 0;
    int64_t replyTimeoutUs_ = kReplyTimeoutUs;
};

// The base is constructed before impl_, so getBaseImpl() already returns the Impl made here. The
// cast only recovers its concrete type; both pointers share ownership of one object.
ZidEderuv::ZidEderuv(Pelix::Runtime& runtime)
    : AbstractPimplComponent(kId, std::make_shared<Impl>(runtime)),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

ZidEderuv::~ZidEderuv() = default;

void ZidEderuv::setPort(uint16_t port) {
    impl_->setPort(port);
}

void ZidEderuv::setReplyTimeout(int64_t microseconds) {
    impl_->setReplyTimeout(microseconds);
}

uint16_t ZidEderuv::getPort() const {
    return impl_->port();
}

uint16_t ZidEderuv::nextSequence() const {
    return impl_->sequence();
}

vel_error_t ZidEderuv::getRxFlowEarlyPacketsRaw(uint32_t* values, uint16_t* count) {
    return impl_->rxFlow(ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS, 0, values, count);
}

vel_error_t ZidEderuv::getRxFlowLatePacketsRaw(uint32_t* values, uint16_t* count) {
    return impl_->rxFlow(ZAZ_VEVA_GET_RXFLOW_LATE_PACKETS, 0, values, count);
}

vel_error_t ZidEderuv::getRxFlowOutOfOrderPacketsRaw(uint32_t* values, uint16_t* count) {
    return impl_->rxFlow(ZAZ_VEVA_GET_RXFLOW_OUT_OF_ORDER_PACKETS, 0, values, count);
}

vel_error_t ZidEderuv::getRxFlowMaxLatenciesRaw(uint32_t* values, uint16_t* count) {
    // The 1 is the clear word of the request. As reading resets the maximum, two independent
    // callers would each see only the part since the other's last read.
    return impl_->rxFlow(ZAZ_VEVA_GET_RXFLOW_MAX_LATENCY, 1, values, count);
}

vel_error_t ZidEderuv::getRxFlowMaxIntervalsRaw(uint32_t* values, uint16_t* count) {
    return impl_->rxFlow(ZAZ_VEVA_GET_RXFLOW_MAX_INTERVAL, 1, values, count);
}

vel_error_t ZidEderuv::getSignalPresence(uint8_t* txBytes, uint16_t* txCount, uint8_t* rxBytes,
                                         uint16_t* rxCount) {
    return impl_->signalPresence(txBytes, txCount, rxBytes, rxCount);
}

vel_error_t ZidEderuv::getTimerStats(uint32_t* value, pelix_timer_stat_t* records,
                                     uint16_t* count) {
    return impl_->timerStats(value, records, count);
}

vel_error_t ZidEderuv::getDetailedLostPackets(uint16_t first, uint16_t second,
                                              std::vector<uint16_t>& values) {
    return impl_->detailed(ZAZ_VEVA_GET_RXFLOW_DETAILED_LOST_PACKETS, first, second, values,
                           &ZidEderuvReplies::readDetailedLostPackets);
}

vel_error_t ZidEderuv::getDetailedLatencies(uint16_t first, uint16_t second,
                                            std::vector<DetailedLatency>& entries) {
    return impl_->detailed(ZAZ_VEVA_GET_RXFLOW_DETAILED_LATENCIES, first, second, entries,
                           &ZidEderuvReplies::readDetailedLatencies);
}

vel_error_t ZidEderuv::sendVevaQuery(uint16_t opcode, const uint16_t* argument, uint8_t* reply,
                                     size_t capacity, size_t* length) {
    // Stays 0 unless a reply was accepted. The null test comes first in the chain below because
    // exchange writes into reply, even while draining.
    size_t n = 0;
    const vel_error_t err =
        reply == nullptr ? VEL_ERR_INVALIDPARAMETER
        : argument != nullptr ? impl_->ask(opcode, {*argument}, reply, capacity, &n)
                              : impl_->ask(opcode, {}, reply, capacity, &n);
    // The status is looked at only after a successful exchange, since until then reply may hold
    // leftovers of a drained datagram. A timeout, a socket error and a refusal by the engine all
    // look the same to the caller, and *length is left alone in each case.
    if (err != VEL_ERR_SUCCESS || ZidEderuvReplies::status(reply, n) != ZAZ_VEVA_STATUS_SUCCESS) {
        return VEL_ERR_SYSTEM;
    }
    if (length != nullptr) {
        *length = n;
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern::Management
