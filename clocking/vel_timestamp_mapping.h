// Timestamp mappings: one pair of points (counter time, PTP time) and a rate,
// the unit that timestamp clocks serve and that the mappers turn into linear
// mappings; and the two datagram forms that carry one.
//
// Plain functions over caller-owned records; no state, no locks, no
// allocation, so any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clocking/vel_ptp_time.h"
#include "platform/vel_error.h"

// PTP time at counter x (as PTP time) = y0 + d + d * ppb / 10^9, d = x - x0.
// Only ppb enters the evaluation; calibration and pull-up ride along.
struct vel_timestamp_clock_mapping_t {
    vel_ptp_time x0;
    vel_ptp_time y0;
    int32_t ppb;
    int32_t calibration_ppb;
    int32_t pullup_ppb;
    uint32_t reset;  // non-zero: the mapping starts anew (the PTP time jumped)
    uint16_t sequence;
    uint16_t pad;
};
static_assert(sizeof(vel_timestamp_clock_mapping_t) == 36);

// Where a counter comes from when it is not the timestamp counter: a test's
// fake, or the platform's monotonic counter so that mappings line up with the
// engine's clock.
typedef vel_error_t (*vel_timestamp_source_get_value_fn)(void* context, vel_union64* out);
typedef vel_error_t (*vel_timestamp_source_get_rate_fn)(void* context, vel_union64* out);
struct vel_timestamp_source {
    void* context;
    vel_timestamp_source_get_value_fn get_value;
    vel_timestamp_source_get_rate_fn get_rate;
};

// The platform monotonic counter as a source (the counter the engine clock reads).
extern const vel_timestamp_source vel_timestamp_source_monotonic;

// The source's value and rate, or the timestamp counter's without a source.
vel_error_t vel_timestamp_source_get_value(const vel_timestamp_source* source, vel_union64* out);
vel_error_t vel_timestamp_source_get_rate(const vel_timestamp_source* source, vel_union64* out);

// The evaluation at counter (ticks at rate). INVALIDPARAMETER for nulls or
// rate 0; INVALIDDATA when the counter lies before x0; RANGE when the
// counter's seconds do not fit a PTP time.
vel_error_t vel_timestamp_clock_mapping_evaluate(const vel_timestamp_clock_mapping_t* mapping,
                                                 uint64_t rate, vel_union64 counter,
                                                 vel_ptp_time* out);

// The evaluation at a counter already in PTP form, without refusing a time
// before x0 (the line is extended backwards).
void vel_timestamp_clock_mapping_evaluate_ptp(const vel_timestamp_clock_mapping_t* mapping,
                                              const vel_ptp_time* x, vel_ptp_time* out);

// --- Datagrams ------------------------------------------------------------------------------

// The 48-byte timestamp mapping datagram. Its head has the layout of a
// control-protocol head (big-endian); the body is host order.
constexpr size_t VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE = 48;
constexpr size_t VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE = 36;
constexpr uint16_t VEL_TIMESTAMP_CLOCK_SYNC = 1;

struct vel_timestamp_clock_veva_mapping_t {
    uint16_t protocol;
    uint16_t length;
    uint16_t sequence;
    uint16_t opcode;
    uint16_t status;
    vel_ptp_time x0;
    vel_ptp_time y0;
    int32_t ppb;
    int32_t calibration_ppb;
    int32_t pullup_ppb;
    uint32_t reset;
    uint16_t mapping_sequence;
    uint16_t sync;  // 1: the sender is synchronised
};

// Writes 48 bytes; INVALIDPARAMETER for nulls or a shorter buffer. The
// length field is written as given.
[[nodiscard]] vel_error_t vel_timestamp_clock_veva_mapping_encode(
    const vel_timestamp_clock_veva_mapping_t* m, uint8_t* bytes, size_t size);
// INVALIDDATA for fewer than 48 bytes; the head's words are taken as they are.
vel_error_t vel_timestamp_clock_veva_mapping_decode(const uint8_t* bytes, size_t length,
                                                    vel_timestamp_clock_veva_mapping_t* out);

// The 36-byte raw form: the mapping record itself in host order.
[[nodiscard]] vel_error_t vel_timestamp_clock_raw_mapping_encode(
    const vel_timestamp_clock_mapping_t* m, uint8_t* bytes, size_t size);
// INVALIDDATA unless exactly 36 bytes.
vel_error_t vel_timestamp_clock_raw_mapping_decode(const uint8_t* bytes, size_t length,
                                                   vel_timestamp_clock_mapping_t* out);

// The mapping a datagram carries (calibration as sent).
void vel_timestamp_clock_veva_mapping_to_mapping(const vel_timestamp_clock_veva_mapping_t* m,
                                                 vel_timestamp_clock_mapping_t* out);
