// The engine clock: how every engine step learns its time.
//
// A process outside the engine follows the network's PTP clock and tells the
// engine, in datagrams on a loopback UDP port (the clock port), how the host's
// monotonic counter maps onto network time: either one timestamp mapping per
// datagram (turned into one-second segments by TimestampClockPostprocessor)
// or ready-made linear mappings (CLKMAP). ZazMappingsClock keeps the mapping
// in force in a two-slot store (MappingSlots) and gives every step a ZazTime.
// With the clock bridge on it forwards every mapping it accepts to the sample
// rate server; SampleRateBridge tells that server about sample-rate changes.
//
// Only datagrams from a loopback source are taken, on the clock port and on
// the bridge socket alike.
//
// Ownership: createZazMappingsClock hands the caller a clock it deletes; the
// clock owns its socket (opened by initialise, closed by terminate) and its
// postprocessor. The environment and its event loop are the caller's and must
// outlive the clock.
//
// Threads: initialise, terminate, getPort and the socket handler run on the
// control thread (the thread of the environment's event loop), which is the
// mapping store's only writer. getTime may be called from any thread at any
// time: it takes no lock, allocates nothing and makes no system call beyond
// reading the counter.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "talvern/clocking/mapping_slots.h"
#include "talvern/clocking/timestamp_clock_postprocessor.h"
#include "talvern/clocking/zaz_clock_messages.h"
#include "talvern/clocking/zaz_time.h"

namespace Talvern {

class IZazClock {
  public:
    virtual vel_error_t initialise() = 0;
    virtual void terminate() = 0;
    // threadIndex: -1 for the control step, else the processing thread's
    // index; the time does not depend on it.
    virtual vel_error_t getTime(ZazTime& time, int threadIndex) = 0;
    virtual uint16_t getPort() = 0;
    virtual ~IZazClock() = default;
};

enum : uint32_t {
    kZazMappingKindTimestamp = 0,
    kZazMappingKindLinear = 1,
};

struct ZazMappingsClockConfig {
    uint32_t mappingKind = kZazMappingKindTimestamp;
    uint8_t clockBridge = 0;
    vel_sockaddr clockAddress{};  // 127.0.0.1 and the clock port
    // Where forwarded mappings go: 127.0.0.1:7788 unless a test stands in.
    vel_sockaddr bridgeAddress{};
};

// 127.0.0.1 and port; the bridge address at its fixed default.
ZazMappingsClockConfig makeZazMappingsClockConfig(uint32_t mappingKind, bool clockBridge,
                                                  uint16_t clockPort);

// Any address in 127.0.0.0/8.
bool isLoopbackSource(const vel_sockaddr& address);

class ZazMappingsClock final : public IZazClock {
  public:
    ZazMappingsClock(vel_env* env, const ZazMappingsClockConfig& config);
    ~ZazMappingsClock() override;
    ZazMappingsClock(const ZazMappingsClock&) = delete;
    ZazMappingsClock& operator=(const ZazMappingsClock&) = delete;

    vel_error_t initialise() override;
    void terminate() override;
    vel_error_t getTime(ZazTime& time, int threadIndex) override;
    uint16_t getPort() override;

    uint64_t getRate() const { return rate_; }
    vel_error_t getValue(uint64_t* out) const;

    // The bytes of one received datagram, as the socket handler takes them
    // (control thread); from is its source.
    void handleDatagram__control(const uint8_t* bytes, size_t length, const vel_sockaddr& from);

    const Clocking::MappingSlots& slots() const { return slots_; }
    bool sync() const { return sync_.load(std::memory_order_relaxed) != 0; }

  private:
    static void socketHandler(int cause, int descriptor, vel_socket_event_type type, void* user);
    void receive__control();
    void processTimestampMapping__control(const uint8_t* bytes, size_t length);
    void processLinearMapping__control(const uint8_t* bytes, size_t length);
    void forward__control();

    vel_env* env_;
    const ZazMappingsClockConfig config_;
    uint64_t rate_ = 0;
    vel_socket_t socket_ = VEL_SOCKET_INVALID;  // control thread only
    Clocking::TimestampClockPostprocessor postprocessor_;
    Clocking::MappingSlots slots_;
    // Written by the control thread, read relaxed by any: a lone flag that
    // orders nothing else.
    std::atomic<uint8_t> sync_{0};
};

// A new clock, or null when memory runs out.
IZazClock* createZazMappingsClock(vel_env* env, const ZazMappingsClockConfig& config);

namespace Clocking {

// The facade's side of the sample-rate exchange with the sample rate server:
// a datagram socket connected to the peer, a u16 sequence number that every
// send and resend advances, and a non-blocking look at the replies.
// Control thread only.
class SampleRateBridge {
  public:
    enum class Reply { None, Confirmed, Refused };

    // peer null: 127.0.0.1:7788.
    explicit SampleRateBridge(const vel_sockaddr* peer = nullptr);
    ~SampleRateBridge();
    SampleRateBridge(const SampleRateBridge&) = delete;
    SampleRateBridge& operator=(const SampleRateBridge&) = delete;

    vel_error_t open();
    void close();

    // The 16-byte sample rate set message with the next sequence number.
    [[nodiscard]] vel_error_t send(uint32_t sampleRate);
    // The last rate again, with the next sequence number.
    [[nodiscard]] vel_error_t resend();

    // Reads the waiting replies without blocking and reports the one that
    // answers the last message sent: Confirmed for status 1, Refused for any
    // other; None when none does (older sequence numbers, replies shorter
    // than 10 bytes and replies from outside the loopback net included).
    vel_error_t pollReply(Reply* out);

    uint16_t sequence() const { return sequence_; }
    vel_socket_t socket() const { return socket_; }

  private:
    vel_sockaddr peer_{};
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    uint16_t sequence_ = 0;
    uint32_t sampleRate_ = 0;
};

}  // namespace Clocking
}  // namespace Talvern
