// The engine control client: the component through which the service asks
// the running audio engine, over VEVA on loopback UDP, for its receive-flow
// packet statistics, the signal presence of its channels and its timer
// statistics. Packet monitoring calls it once a second.
//
// Every query sends one request and waits on the calling thread, for at
// most 110 ms in all, for its reply: a datagram from 127.0.0.1 and the
// engine's port that is at least a head long, whose length field is the
// length received and whose opcode and sequence number are the request's.
// Anything else is dropped and the wait goes on; replies left over from an
// earlier query (one that came after its deadline) are drained before the
// next request goes out, so a late reply is never taken for a new one.
// There is no retransmission and no background activity.
//
// Every count a reply carries is checked against the bytes received before
// anything is copied; a reply whose lists reach past its end is refused
// with INVALIDDATA, never cut.
//
// Results: INVALIDPARAMETER for a null output pointer (nothing sent), the
// socket's error (TIMEDOUT when no reply came in time), SYSTEM for a reply
// whose status is not success (outputs untouched), INVALIDDATA for a reply
// too short for its query (counts set to 0). The client logs nothing.
//
// It links the VEVA wire library alone, not the engine's server.
//
// Ownership: the component owns its socket, from initialise to terminate;
// queries work in between, whatever the running state. Threads: only the
// runtime's thread; two queries at once would share one socket and one
// sequence counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pelix_common/pelix_timer_stat.h"
#include "platform/vel_error.h"
#include "talvern/management/component.h"

namespace Talvern::Management {

class IZidEderuv {
  public:
    struct DetailedLatency {
        uint16_t first;
        uint16_t second;
    };

    // The most timer records a query delivers: what one 1448-byte monitoring
    // packet holds behind its 8-byte head in a timer-statistics message
    // (24 bytes and 8 per record), well inside the 3000-byte reply buffer.
    static constexpr uint16_t kMaxTimerStatRecords = (1448 - 8 - 24 - 1) / 8;

    virtual void setPort(uint16_t port) = 0;
    // On entry *count is the room in values. The values stay in the
    // engine's (network) byte order; *count becomes the number the engine
    // reported, which may exceed the room (only the room is filled). The
    // three packet counters are read without clearing them; the two maxima
    // are cleared by every read, so each gives the maximum since the last.
    virtual vel_error_t getRxFlowEarlyPacketsRaw(uint32_t* values, uint16_t* count) = 0;
    virtual vel_error_t getRxFlowLatePacketsRaw(uint32_t* values, uint16_t* count) = 0;
    virtual vel_error_t getRxFlowOutOfOrderPacketsRaw(uint32_t* values, uint16_t* count) = 0;
    virtual vel_error_t getRxFlowMaxLatenciesRaw(uint32_t* values, uint16_t* count) = 0;
    virtual vel_error_t getRxFlowMaxIntervalsRaw(uint32_t* values, uint16_t* count) = 0;
    // One byte per channel; counts as above, in bytes.
    virtual vel_error_t getSignalPresence(uint8_t* txBytes, uint16_t* txCount, uint8_t* rxBytes,
                                          uint16_t* rxCount) = 0;
    // Records in host order. *count becomes the number reported, but never
    // more than kMaxTimerStatRecords; the room given is filled up to that.
    virtual vel_error_t getTimerStats(uint32_t* value, pelix_timer_stat_t* records,
                                      uint16_t* count) = 0;
    // Not served by this system's engine (SYSTEM); no caller uses them.
    virtual vel_error_t getDetailedLostPackets(uint16_t first, uint16_t second,
                                               std::vector<uint16_t>& values) = 0;
    virtual vel_error_t getDetailedLatencies(uint16_t first, uint16_t second,
                                             std::vector<DetailedLatency>& entries) = 0;

  protected:
    // Never deleted through this interface.
    ~IZidEderuv() = default;
};

class ZidEderuv : public IZidEderuv, public AbstractPimplComponent {
  public:
    static constexpr const char* kId = "ZidEderuv";
    static constexpr int64_t kReplyTimeoutUs = 110000;
    static constexpr size_t kReplyBufferSize = 3000;

    class Impl;

    explicit ZidEderuv(Pelix::Runtime& runtime);
    ~ZidEderuv() override;

    void setPort(uint16_t port) override;
    // How long a query waits for its reply: kReplyTimeoutUs unless set.
    // Tests whose peer must answer set more, as on a loaded machine a peer
    // thread may not run within the budget.
    void setReplyTimeout(int64_t microseconds);
    vel_error_t getRxFlowEarlyPacketsRaw(uint32_t* values, uint16_t* count) override;
    vel_error_t getRxFlowLatePacketsRaw(uint32_t* values, uint16_t* count) override;
    vel_error_t getRxFlowOutOfOrderPacketsRaw(uint32_t* values, uint16_t* count) override;
    vel_error_t getRxFlowMaxLatenciesRaw(uint32_t* values, uint16_t* count) override;
    vel_error_t getRxFlowMaxIntervalsRaw(uint32_t* values, uint16_t* count) override;
    vel_error_t getSignalPresence(uint8_t* txBytes, uint16_t* txCount, uint8_t* rxBytes,
                                  uint16_t* rxCount) override;
    vel_error_t getTimerStats(uint32_t* value, pelix_timer_stat_t* records,
                              uint16_t* count) override;
    vel_error_t getDetailedLostPackets(uint16_t first, uint16_t second,
                                       std::vector<uint16_t>& values) override;
    vel_error_t getDetailedLatencies(uint16_t first, uint16_t second,
                                     std::vector<DetailedLatency>& entries) override;

    // The general 10-byte query (12 bytes with an argument): SUCCESS when a
    // reply came and its status is success, SYSTEM otherwise. *length (when
    // given) receives the reply's length.
    [[nodiscard]] vel_error_t sendVevaQuery(uint16_t opcode, const uint16_t* argument,
                                            uint8_t* reply, size_t capacity,
                                            size_t* length = nullptr);
    // The next request's sequence number, and the engine port (tests).
    uint16_t nextSequence() const;
    uint16_t getPort() const;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management
