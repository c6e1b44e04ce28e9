// Turns timestamp mapping datagrams into one-second segments of the engine
// clock's linear mapping: it keeps the most recent mappings, trusts a rate
// averaged over at least 0.2 s of them, and grows its mapping with the clock
// mapper's segment extension under the gentler postprocessor rule.
//
// Ownership: the postprocessor owns its mapping and list (fixed arrays, no
// allocation after construction); the logger is the caller's.
// Threads: the control thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clocking/clock_mapper.h"
#include "clocking/vel_timestamp_mapping.h"
#include "platform/vel_error.h"
#include "platform/vel_log.h"

namespace Talvern::Clocking {

class TimestampClockPostprocessor {
  public:
    static constexpr size_t kMaxMappings = 120;
    // Two mappings this far apart (both in counter and PTP time) measure a rate.
    static constexpr int64_t kRateSpanNs = 200000000;
    // A step in PTP time this large between two mappings is no drift but a
    // jump that the sender did not flag: it is taken as a reset.
    static constexpr int64_t kJumpNs = 1000000000;

    // rate: the counter's ticks per second; source (null: the platform
    // monotonic counter) tells the counter now.
    TimestampClockPostprocessor(_vel_log* log, uint64_t rate,
                                const vel_timestamp_source* source = nullptr);
    TimestampClockPostprocessor(const TimestampClockPostprocessor&) = delete;
    TimestampClockPostprocessor& operator=(const TimestampClockPostprocessor&) = delete;

    // changed: a segment was added. The counter's error, or the extension's
    // (nothing changes then).
    vel_error_t processVevaMapping(const vel_timestamp_clock_veva_mapping_t& datagram,
                                   bool* changed);
    // The same with the counter time now given.
    vel_error_t processVevaMappingAt(const vel_timestamp_clock_veva_mapping_t& datagram,
                                     uint64_t now, bool* changed);

    const vel_linear_mapping& getMapping() const { return state_.mapping; }
    void resetPtpMappings();
    uint64_t getRate() const { return state_.mapping.rate; }

    const vel_timestamp_clock_mapping_t& currentMapping() const { return current_; }
    size_t mappingCount() const { return count_; }
    int64_t lastRateCorrection() const { return state_.last_ppr; }
    bool firstMapping() const { return state_.first_mapping != 0; }

  private:
    void update(const vel_timestamp_clock_mapping_t& m);
    void addPtpMapping(const vel_timestamp_clock_mapping_t& m);
    void startAnew();
    const vel_timestamp_clock_mapping_t& entry(size_t i) const;  // 0 newest
    void trace(const vel_timestamp_clock_mapping_t& m);

    _vel_log* log_;
    const vel_timestamp_source* source_;
    clock_mapper_state state_;
    // Newest first: entry i lives at ring_[(head_ + i) % kMaxMappings].
    vel_timestamp_clock_mapping_t ring_[kMaxMappings] = {};
    size_t head_ = 0;
    size_t count_ = 0;
    vel_timestamp_clock_mapping_t current_ = {};
};

}  // namespace Talvern::Clocking
