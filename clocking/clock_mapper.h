// The clock mapper: turns a stream of timestamp mappings into a linear mapping
// of one-second segments that follows PTP time smoothly, and can send every
// new version of it as a CLKMAP datagram to up to eight loopback ports.
//
// The segment extension (clock_mapper_extend) is a plain function over a
// clock_mapper_state, so that the engine clock's postprocessor grows its own
// mapping with the same arithmetic under its own rate rule.
//
// Ownership: clock_mapper_new makes the record and clock_mapper_delete frees
// it with its socket; the environment is the caller's and must outlive it.
// Threads: a mapper is used from one thread; nothing locks. The codec and the
// extension keep no state of their own and run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clocking/vel_linear_mapping.h"
#include "clocking/vel_timestamp_mapping.h"
#include "platform/vel_error.h"

struct vel_env;
struct clock_mapper;

constexpr uint32_t CLOCK_MAPPER_CAPACITY = 16;
constexpr uint32_t CLOCK_MAPPER_MAX_PORTS = 8;

// --- CLKMAP datagram (host order) ------------------------------------------------------------

constexpr size_t CLOCK_MAPPER_MESSAGE_SIZE = 680;
constexpr size_t CLOCK_MAPPER_MESSAGE_SEGMENTS_OFFSET = 40;
constexpr uint32_t CLOCK_MAPPER_MAGIC = 0xAAAAAAAAu;

struct clock_mapper_message {
    uint64_t rate;
    uint32_t count;
    uint32_t capacity;
    uint32_t header_size;
    uint32_t segment_size;
    vel_linear_mapping_segment segments[CLOCK_MAPPER_CAPACITY];  // the first count
};

// 680 bytes: magic, "CLKMAP", the mapping's head and its first count segments;
// unused slots are zero. INVALIDPARAMETER for nulls, a short buffer or a
// count beyond 16.
[[nodiscard]] vel_error_t clock_mapper_message_encode(const vel_linear_mapping* mapping,
                                                      uint8_t* bytes, size_t size);

// Takes count (1 to 16) segments at offset 40 with a stride of 40 whatever the
// size fields say. INVALIDDATA when capacity exceeds 16, the header size is
// below 24, the segment size below 40, or the datagram is shorter than its
// count of segments needs. Magic, tag and rate are not checked.
vel_error_t clock_mapper_message_decode(const uint8_t* bytes, size_t length,
                                        clock_mapper_message* out);

// --- Segment extension -----------------------------------------------------------------------

// A growing mapping and the bookkeeping of its extension. Not copyable as a
// plain struct: mapping.segments points into the record itself.
struct clock_mapper_state {
    vel_linear_mapping mapping;
    vel_linear_mapping_segment segments[CLOCK_MAPPER_CAPACITY];
    int64_t last_ppr;        // ns per second
    uint64_t sequence;       // of the newest segment made here; 0 takes the mapping's
    uint32_t first_mapping;  // 1: the next real segment starts a new delta
};

// Empty mapping at rate, first-mapping flag set.
void clock_mapper_state_init(clock_mapper_state* state, uint64_t rate);

// How a later segment's rate correction follows the PTP time one counter
// second after its start (y2; t1 is its start in network time):
//   MAPPER:        ppr = (y2 - t1) - 10^9
//   POSTPROCESSOR: ppr = ((y2 - t1) - 10^9 + 99 * ppb) / 100, y2 and ppb
//                  from the trusted rate mapping, a gentler pull.
enum clock_mapper_rule : uint32_t {
    CLOCK_MAPPER_RULE_MAPPER = 0,
    CLOCK_MAPPER_RULE_POSTPROCESSOR = 1,
};

// Which step failed, so that a caller can name it in its log.
enum clock_mapper_step : uint32_t {
    CLOCK_MAPPER_STEP_NONE = 0,
    CLOCK_MAPPER_STEP_PLACEHOLDER_BUFFER_TIME,  // buffer time of a placeholder's start
    CLOCK_MAPPER_STEP_BUFFER_TIME,              // buffer time of a new segment's start
    CLOCK_MAPPER_STEP_EVALUATE_START,           // PTP time of a first segment's start
    CLOCK_MAPPER_STEP_EVALUATE_NEXT,            // PTP time one second later
    CLOCK_MAPPER_STEP_BUFFER_TIME_NEXT,         // buffer time one second later
    CLOCK_MAPPER_STEP_RATE,                     // a rate correction beyond 32 bits
};

struct clock_mapper_extension {
    uint32_t added;   // 1: segment is now the newest
    uint32_t future;  // 1: nothing added, the newest segment already lies ahead
    clock_mapper_step failed;
    int64_t reported_error_ns;  // y2 - t2 of a later segment, else 0
    vel_linear_mapping_segment segment;
};

// Extends state by at most one segment for counter time x with timestamp
// mapping m (its reset flag sets the first-mapping flag). rate_mapping (null:
// m) gives y2 and ppb of a later segment. A later segment whose rate
// correction would not fit 32 bits means the PTP time jumped without a reset:
// it is made as a first segment instead. A failure leaves the mapping and the
// sequence as they were and names its step in out->failed.
vel_error_t clock_mapper_extend(clock_mapper_state* state, const vel_timestamp_clock_mapping_t* m,
                                const vel_timestamp_clock_mapping_t* rate_mapping,
                                clock_mapper_rule rule, uint64_t x, clock_mapper_extension* out);

// --- The mapper ------------------------------------------------------------------------------

// NOMEMORY when the record cannot be allocated; the rate error of the source
// (the platform monotonic counter without one).
vel_error_t clock_mapper_new(vel_env* env, const vel_timestamp_source* source, clock_mapper** out);
void clock_mapper_delete(clock_mapper* mapper);

// Opens the forwarding socket on 127.0.0.1 and stores the ports; nothing when
// already set up. INVALIDPARAMETER for more than eight ports or a null list
// with a count.
vel_error_t clock_mapper_forward_mappings_to(clock_mapper* mapper, const uint16_t* ports,
                                             uint32_t count);

// counter null: the source's counter now.
vel_error_t clock_mapper_update_mapping(clock_mapper* mapper, const vel_union64* counter,
                                        const vel_timestamp_clock_mapping_t* mapping);

vel_error_t clock_mapper_get_network_time(clock_mapper* mapper, const vel_union64* counter,
                                          vel_ptp_time* out);
vel_error_t clock_mapper_get_segment_for_time(clock_mapper* mapper, const vel_union64* counter,
                                              vel_linear_mapping_segment* out);

// The mapper's mapping, for reading on the mapper's thread.
const vel_linear_mapping* clock_mapper_get_mapping(const clock_mapper* mapper);
