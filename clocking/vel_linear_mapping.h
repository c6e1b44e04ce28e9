// Piecewise-linear mappings from a host counter to buffer and network time.
//
// A mapping and its segment array belong to whoever made them; these functions
// only read or change the records they are handed and never allocate, lock or
// make a system call, so the processing threads use them on their hot path.
// Lookups only read and may run on any thread while nobody changes the mapping;
// sharing a mapping between a writer and readers is the owner's business (the
// engine clock publishes whole copies through two slots).
//
// Counters and rates are passed as vel_union64. Every product that can pass
// 64 bits is formed in 128 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clocking/vel_ptp_time.h"
#include "platform/vel_error.h"
#include "platform/vel_time.h"

// One straight piece: counter x >= x0 maps to buffer time
// (seconds, nanoseconds) + (x - x0) / rate, lengthened by rate_correction
// counter ticks for every counter second. Network time = buffer time +
// network_delta_ns. The layout is also the 40-byte host-order wire slot.
struct vel_linear_mapping_segment {
    uint64_t x0;
    uint32_t seconds;
    uint32_t nanoseconds;
    int64_t network_delta_ns;
    int32_t rate_correction;
    uint32_t flags;
    uint64_t sequence;
};

// Segments oldest first with increasing x0; the segment in force at x is the
// last one whose x0 is not after x.
struct vel_linear_mapping {
    uint64_t rate;  // counter ticks per second
    uint32_t count;
    uint32_t capacity;
    uint32_t header_size;   // VEL_LINEAR_MAPPING_HEADER_SIZE
    uint32_t segment_size;  // VEL_LINEAR_MAPPING_SEGMENT_SIZE
    vel_linear_mapping_segment* segments;
};

// rate, count, capacity, header size and segment size.
constexpr uint32_t VEL_LINEAR_MAPPING_HEADER_SIZE = 24;
constexpr uint32_t VEL_LINEAR_MAPPING_SEGMENT_SIZE = 40;

constexpr uint32_t VEL_LINEAR_MAPPING_FLAG_DELTA_VALID = 1u << 0;
constexpr uint32_t VEL_LINEAR_MAPPING_FLAG_SYNC = 1u << 1;

static_assert(sizeof(vel_linear_mapping_segment) == VEL_LINEAR_MAPPING_SEGMENT_SIZE);

// --- Set-up ---------------------------------------------------------------------------------

// An empty mapping over the caller's array of capacity segments.
// INVALIDPARAMETER for a null mapping, or a null array with a capacity.
vel_error_t vel_linear_mapping_init(vel_linear_mapping* mapping, uint64_t rate,
                                    vel_linear_mapping_segment* segments, uint32_t capacity);

// Appends segment as the newest; a full mapping drops its oldest first.
// INVALIDPARAMETER for null arguments or no room at all; INVALIDDATA when
// count exceeds capacity.
vel_error_t vel_linear_mapping_push_segment(vel_linear_mapping* mapping,
                                            const vel_linear_mapping_segment* segment);

// --- Lookups --------------------------------------------------------------------------------

// The segment in force at counter. INVALIDPARAMETER for a null argument;
// INVALIDDATA when the rate is 0, the sizes are not 24 and 40 or count exceeds
// capacity; an all-zero segment when there are no segments; NODATA when
// counter lies before the first segment.
vel_error_t vel_linear_mapping_get_segment(const vel_linear_mapping* mapping,
                                           const vel_union64* counter,
                                           vel_linear_mapping_segment* out);

// The buffer time, network delta and flags of counter; any out may be null but
// not both the buffer time and the delta (INVALIDPARAMETER). The sizes are not
// checked; rate 0, count 0 or no array give the all-zero segment.
vel_error_t vel_linear_mapping_get_buffer_network_ntime_flags(const vel_linear_mapping* mapping,
                                                              const vel_union64* counter,
                                                              vel_ntime* buffer_time,
                                                              int64_t* network_delta_ns,
                                                              uint32_t* flags);

// The buffer time of counter on segment's line at the mapping's rate; nothing
// is written for a null out. INVALIDPARAMETER for a null mapping, segment or
// counter; INVALIDDATA for rate 0. A counter before x0 extends the line
// backwards.
vel_error_t vel_linear_mapping_segment_get_buffer_ntime(const vel_linear_mapping* mapping,
                                                        const vel_linear_mapping_segment* segment,
                                                        const vel_union64* counter, vel_ntime* out);

// --- Inverses -------------------------------------------------------------------------------

// The counter value at which segment reaches buffer_time. INVALIDDATA for a
// buffer time before the segment's start, rate 0, a rate correction that stops
// or reverses time, or a counter beyond 64 bits; INVALIDPARAMETER for nulls.
vel_error_t vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(
    const vel_linear_mapping_segment* segment, vel_union64 rate, const vel_ntime* buffer_time,
    vel_union64* out);

// The same through the last segment whose start is not later than buffer_time
// (NODATA when none is; the all-zero segment when there are no segments).
vel_error_t vel_linear_mapping_get_monotonic_time_for_buffer_ntime(
    const vel_linear_mapping* mapping, const vel_ntime* buffer_time, vel_union64* out);

// Moves segment's origin by n counter seconds along its own line: from the
// later of the two origins on, both give the same buffer time. INVALIDDATA
// (segment unchanged) for rate 0, an x0 that would leave 64 bits, or a start
// below 0 s or, moving forward, beyond 10^9 s. INVALIDPARAMETER for null.
vel_error_t vel_linear_mapping_segment_shift_x_seconds(vel_linear_mapping_segment* segment,
                                                       vel_union64 rate, int64_t n);

// --- Wire slot ------------------------------------------------------------------------------

// A 40-byte host-order segment slot of a mapping datagram. Decoding refuses
// fewer than 40 bytes with INVALIDDATA.
vel_error_t vel_linear_mapping_segment_decode(const uint8_t* bytes, size_t length,
                                              vel_linear_mapping_segment* out);
[[nodiscard]] vel_error_t vel_linear_mapping_segment_encode(
    const vel_linear_mapping_segment* segment, uint8_t* bytes, size_t length);
