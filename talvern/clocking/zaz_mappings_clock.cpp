/*
 * Receives clock mappings over UDP, publishes them for lock-free readers and can pass them on to a
 * bridge peer. The event loop calls socketHandler(), which reads one datagram; after the source
 * check it is decoded by the configured kind, stored in slots_ and forwarded from there. getTime()
 * takes the other side, copying the mapping out of slots_ and adding the sync_ flag. The sample
 * rate bridge stands apart with its own socket: send() numbers a request and pollReply() looks for
 * the answer with that number.
 */
#include <arpa/inet.h>

#include <new>

#include "clocking/clock_mapper.h"
#include "platform/vel_time.h"
#include "talvern/clocking/zaz_clock.h"

namespace Talvern {

namespace {

constexpr size_t kMaxDatagram = 1500;

// A failed query gives rate 0, which the constructor hands on to the postprocessor and the slots.
uint64_t counterRate() {
    uint64_t rate = 0;
    if (vel_monotonic_counter_get_rate(&rate) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return rate;
}

// Lets a clock be constructed with a null environment; initialise() is where that is refused.
_vel_log* logOf(vel_env* env) {
    return env != nullptr ? env->log : nullptr;
}

}  // namespace

bool isLoopbackSource(const vel_sockaddr& address) {
    return vel_sockaddr_is_loopback_net(&address);
}

ZazMappingsClockConfig makeZazMappingsClockConfig(uint32_t mappingKind, bool clockBridge,
                                                  uint16_t clockPort) {
    ZazMappingsClockConfig config;
    config.mappingKind = mappingKind;
    config.clockBridge = clockBridge ? 1 : 0;
    vel_sockaddr_init_loopback(&config.clockAddress, VEL_AF_INET, clockPort);
    vel_sockaddr_init_loopback(&config.bridgeAddress, VEL_AF_INET, Clocking::kClockBridgePort);
    return config;
}

// Members are initialised in declaration order, so rate_ must stay declared ahead of
// postprocessor_ and slots_, which both take it.
ZazMappingsClock::ZazMappingsClock(vel_env* env, const ZazMappingsClockConfig& config)
    : env_(env),
      config_(config),
      rate_(counterRate()),
      postprocessor_(logOf(env), rate_),
      slots_(rate_) {}

// The event loop holds this object as the handler's user pointer, so the registration has to go
// before the object does.
ZazMappingsClock::~ZazMappingsClock() {
    terminate();
}

vel_error_t ZazMappingsClock::initialise() {
    if (socket_ != VEL_SOCKET_INVALID) {
        return VEL_ERR_ALREADY;
    }
    if (env_ == nullptr || env_->event_loop == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_error_t err = vel_socket_bind_datagram(&socket_, &config_.clockAddress);
    if (err != VEL_ERR_SUCCESS) {
        terminate();
        return err;
    }
    // From here the loop calls back with this pointer; MUST_NOT_EXIST asks for a fresh
    // registration rather than replacing another handler.
    err = vel_event_loop_socket_update(env_->event_loop, socket_, VEL_SOCKET_EVENT_READ,
                                       &ZazMappingsClock::socketHandler, this,
                                       VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    if (err != VEL_ERR_SUCCESS) {
        // A socket nobody reads would only fill up; leave none behind.
        vel_socket_close(&socket_);
        socket_ = VEL_SOCKET_INVALID;
    }
    return err;
}

// May be called repeatedly or without initialise(). The handler is withdrawn before the socket
// closes, while the descriptor is still this clock's own.
void ZazMappingsClock::terminate() {
    if (socket_ == VEL_SOCKET_INVALID) {
        return;
    }
    if (env_ != nullptr && env_->event_loop != nullptr) {
        // Closing: a socket that was not registered has nothing to undo.
        (void)vel_event_loop_socket_update(env_->event_loop, socket_, VEL_SOCKET_EVENT_READ,
                                           nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    }
    vel_socket_close(&socket_);
    socket_ = VEL_SOCKET_INVALID;
}

// Asks the socket rather than the configuration, so a clock configured with port 0 reports the
// port the system assigned. Returns 0 when no socket is open or the query fails.
uint16_t ZazMappingsClock::getPort() {
    if (socket_ == VEL_SOCKET_INVALID) {
        return 0;
    }
    vel_sockaddr name{};
    if (vel_socket_get_name(socket_, &name) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return vel_sockaddr_port(&name);
}

vel_error_t ZazMappingsClock::getValue(uint64_t* out) const {
    return vel_monotonic_counter_get_value(out);
}

vel_error_t ZazMappingsClock::getTime(ZazTime& time, int /*threadIndex*/) {
    // Zero means now; any other value is the caller's chosen instant. The reading is stored in
    // time, so a caller who reuses the object must zero counterTime to get a fresh one.
    if (time.counterTime == 0) {
        const vel_error_t err = vel_monotonic_counter_get_value(&time.counterTime);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // On the reader's stack: getTime may run on every thread at once.
    Clocking::MappingCopy copy;
    vel_linear_mapping_segment segment{};
    vel_error_t err = slots_.getSegment(time.counterTime, &segment, copy);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Uses the copy that getSegment() filled instead of reading the store again, so a publish in
    // between cannot pair the segment with another mapping.
    err = Clocking::fillZazTime(time, copy.mapping, segment);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Loaded apart from the mapping, so the flag may stem from a later datagram than the copy
    // does.
    time.sync = sync_.load(std::memory_order_relaxed);
    return VEL_ERR_SUCCESS;
}

void ZazMappingsClock::socketHandler(int cause, int /*descriptor*/, vel_socket_event_type type,
                                     void* user) {
    if (cause != VEL_EVENT_CAUSE_RUN || type != VEL_SOCKET_EVENT_READ || user == nullptr) {
        return;
    }
    static_cast<ZazMappingsClock*>(user)->receive__control();
}

void ZazMappingsClock::receive__control() {
    uint8_t bytes[kMaxDatagram];
    // Goes in as the buffer's capacity and comes back as the datagram's size.
    size_t length = sizeof bytes;
    vel_sockaddr from{};
    if (vel_socket_recvfrom(socket_, bytes, &length, &from) != VEL_ERR_SUCCESS) {
        return;
    }
    handleDatagram__control(bytes, length, from);
}

void ZazMappingsClock::handleDatagram__control(const uint8_t* bytes, size_t length,
                                               const vel_sockaddr& from) {
    // The port is bound to loopback, but a datagram from elsewhere must not
    // steer the clock even if routing delivers one.
    if (!isLoopbackSource(from)) {
        return;
    }
    switch (config_.mappingKind) {
        case kZazMappingKindTimestamp:
            processTimestampMapping__control(bytes, length);
            break;
        case kZazMappingKindLinear:
            processLinearMapping__control(bytes, length);
            break;
        // With any other kind the bytes are not parsed; the datagram merely prompts forwarding of
        // the mapping already stored.
        default:
            forward__control();
            break;
    }
}

void ZazMappingsClock::processTimestampMapping__control(const uint8_t* bytes, size_t length) {
    vel_timestamp_clock_veva_mapping_t datagram{};
    if (vel_timestamp_clock_veva_mapping_decode(bytes, length, &datagram) != VEL_ERR_SUCCESS) {
        return;
    }
    const bool synchronised = datagram.sync == VEL_TIMESTAMP_CLOCK_SYNC;
    // Stored before the early return: an unsynchronised datagram lowers the flag but leaves the
    // mapping alone, so getTime() goes on using the last one with sync 0.
    sync_.store(synchronised ? 1 : 0, std::memory_order_relaxed);
    if (!synchronised) {
        return;
    }
    bool changed = false;
    if (postprocessor_.processVevaMapping(datagram, &changed) == VEL_ERR_SUCCESS && changed) {
        const vel_linear_mapping& m = postprocessor_.getMapping();
        slots_.publish(m.segments, m.count);
    }
    // Reached even when no segment was added or the postprocessor failed; the peer then gets the
    // stored mapping again.
    forward__control();
}

void ZazMappingsClock::processLinearMapping__control(const uint8_t* bytes, size_t length) {
    clock_mapper_message message{};
    if (clock_mapper_message_decode(bytes, length, &message) != VEL_ERR_SUCCESS) {
        return;
    }
    slots_.publish(message.segments, message.count);
    // The last segment's flag speaks for the whole message. Unlike the timestamp path, an
    // unsynchronised mapping is still published and forwarded.
    const uint32_t lastFlags = message.segments[message.count - 1].flags;
    sync_.store((lastFlags & VEL_LINEAR_MAPPING_FLAG_SYNC) != 0 ? 1 : 0, std::memory_order_relaxed);
    forward__control();
}

// Sends what the store holds, not the datagram's bytes, so both mapping kinds reach the peer in
// one format. It goes out through the clock port's own socket.
void ZazMappingsClock::forward__control() {
    if (config_.clockBridge == 0 || socket_ == VEL_SOCKET_INVALID) {
        return;
    }
    // The writer's own read of the store is never overtaken.
    Clocking::MappingCopy copy;
    if (slots_.read(copy) != VEL_ERR_SUCCESS) {
        return;
    }
    uint8_t message[Clocking::kBridgeMappingSize];
    if (Clocking::encodeBridgeMapping(copy.mapping, message, sizeof message) != VEL_ERR_SUCCESS) {
        return;
    }
    size_t length = sizeof message;
    // The peer reads no answer back; a failed send is the next mapping's to mend.
    (void)vel_socket_sendto(socket_, message, &length, &config_.bridgeAddress);
}

// The clock comes back unopened; the caller still has to call initialise() before datagrams
// arrive.
IZazClock* createZazMappingsClock(vel_env* env, const ZazMappingsClockConfig& config) {
    return new (std::nothrow) ZazMappingsClock(env, config);
}

// --- Sample rate bridge ---------------------------------------------------------------------

namespace Clocking {

SampleRateBridge::SampleRateBridge(const vel_sockaddr* peer) {
    if (peer != nullptr) {
        peer_ = *peer;
    } else {
        vel_sockaddr_init_loopback(&peer_, VEL_AF_INET, kClockBridgePort);
    }
}

SampleRateBridge::~SampleRateBridge() {
    close();
}

vel_error_t SampleRateBridge::open() {
    if (socket_ != VEL_SOCKET_INVALID) {
        return VEL_ERR_ALREADY;
    }
    // Checked before a socket exists, so a peer outside the loopback net leaves nothing to close.
    if (!isLoopbackSource(peer_)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = vel_socket_connect_datagram(&socket_, &peer_);
    if (err == VEL_ERR_SUCCESS) {
        // pollReply() reads until a receive fails; on a blocking socket it would stall the control
        // thread once the queue was empty.
        err = vel_socket_set_blocking(socket_, 0);
    }
    if (err != VEL_ERR_SUCCESS) {
        close();
    }
    return err;
}

void SampleRateBridge::close() {
    if (socket_ != VEL_SOCKET_INVALID) {
        vel_socket_close(&socket_);
        socket_ = VEL_SOCKET_INVALID;
    }
}

vel_error_t SampleRateBridge::send(uint32_t sampleRate) {
    if (socket_ == VEL_SOCKET_INVALID) {
        return VEL_ERR_NOTINITIALISED;
    }
    // Rate and sequence number are kept before encoding and sending, so resend() can repeat a
    // failed attempt and that attempt still uses up its number. The number wraps from 65535 to 0.
    sampleRate_ = sampleRate;
    ++sequence_;
    uint8_t message[kSampleRateSetSize];
    const vel_error_t encoded = encodeSampleRateSet(sequence_, sampleRate, message, sizeof message);
    if (encoded != VEL_ERR_SUCCESS) {
        return encoded;
    }
    size_t length = sizeof message;
    return vel_socket_send(socket_, message, &length);
}

// Because the number advances, a late reply to the earlier attempt no longer matches in
// pollReply().
vel_error_t SampleRateBridge::resend() {
    return send(sampleRate_);
}

vel_error_t SampleRateBridge::pollReply(Reply* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = Reply::None;
    if (socket_ == VEL_SOCKET_INVALID) {
        return VEL_ERR_NOTINITIALISED;
    }
    // Stale replies are consumed on the way: with sequence_ at 7 and replies 6 and 7 waiting, 6 is
    // dropped and 7 decides the result. Replies behind the match stay queued for the next call.
    for (;;) {
        uint8_t bytes[kSampleRateReplyMaxSize];
        size_t length = sizeof bytes;
        vel_sockaddr from{};
        // Non-blocking: an empty queue ends the look.
        if (vel_socket_recvfrom(socket_, bytes, &length, &from) != VEL_ERR_SUCCESS) {
            return VEL_ERR_SUCCESS;
        }
        if (!isLoopbackSource(from)) {
            continue;
        }
        uint16_t sequence = 0;
        uint16_t status = 0;
        if (decodeSampleRateReply(bytes, length, &sequence, &status) != VEL_ERR_SUCCESS ||
            sequence != sequence_) {
            continue;
        }
        *out = status == kSampleRateReplyConfirmed ? Reply::Confirmed : Reply::Refused;
        return VEL_ERR_SUCCESS;
    }
}

}  // namespace Clocking
}  // namespace Talvern
