// The CLKMAP codec and the segment extension shared by the clock mapper and
// the engine clock's postprocessor.
#include <cstring>

#include "clocking/clock_mapper.h"

namespace {

using i128 = __int128;
// Translates a linear mapping to and from a fixed-size datagram, and grows such a mapping one
// segment at a time. The extension picks a start on a whole counter second, reads the buffer time
// there from the existing mapping, and then either starts a new PTP delta or keeps the old delta
// and corrects the rate. The segment is pushed only after its values have been computed and
// checked, and the sequence advances only after the push succeeds. Time arithmetic runs in 128-bit
// nanoseconds and is narrowed after range checks.
constexpr i128 NS = VEL_NS_PER_SEC;

// The number of bytes written follows from the argument's type, so changing the type of a mapping
// field would change the datagram layout. The copy also allows p to be unaligned.
template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <typename T>
T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

i128 ntime_ns(const vel_ntime& t) {
    // Buffer seconds are the segment's unsigned field seen through vel_ntime.
    return static_cast<i128>(static_cast<uint32_t>(t.seconds)) * NS + t.nanoseconds;
}

// The rate must not be zero here or in round_up; clock_mapper_extend checks that before calling
// either. With a rate of 1000, 12345 becomes 12000.
uint64_t round_down(uint64_t x, uint64_t rate) {
    return x - x % rate;
}

bool round_up(uint64_t x, uint64_t rate, uint64_t* out) {
    const uint64_t r = x % rate;
    if (r == 0) {
        *out = x;
        return true;
    }
    // Tests the room left before adding, as the unsigned sum would otherwise wrap to a small
    // counter value.
    if (x > UINT64_MAX - (rate - r)) {
        return false;
    }
    *out = x + (rate - r);
    return true;
}

// Asks only for the buffer time, without delta or flags. During an extension the new segment is
// not pushed yet, so the answer comes from the older segments.
vel_error_t buffer_time_at(const vel_linear_mapping& mapping, uint64_t x, vel_ntime* out) {
    const vel_union64 counter = vel_union64_from_u64(x);
    return vel_linear_mapping_get_buffer_network_ntime_flags(&mapping, &counter, out, nullptr,
                                                             nullptr);
}

bool fits_i32(i128 v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

}  // namespace

vel_error_t clock_mapper_message_encode(const vel_linear_mapping* mapping, uint8_t* bytes,
                                        size_t size) {
    if (mapping == nullptr || bytes == nullptr || size < CLOCK_MAPPER_MESSAGE_SIZE ||
        mapping->count > CLOCK_MAPPER_CAPACITY ||
        (mapping->count != 0 && mapping->segments == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Clearing first zeroes the unused segment slots and the gap between the tag, which ends at
    // byte 10, and the rate at byte 16.
    std::memset(bytes, 0, CLOCK_MAPPER_MESSAGE_SIZE);
    put(bytes + 0, CLOCK_MAPPER_MAGIC);
    std::memcpy(bytes + 4, "CLKMAP", 6);
    put(bytes + 16, mapping->rate);
    put(bytes + 24, mapping->count);
    put(bytes + 28, mapping->capacity);
    put(bytes + 32, mapping->header_size);
    put(bytes + 36, mapping->segment_size);
    // An empty mapping encodes successfully with a count of 0, though the decoder refuses such a
    // message. If a segment fails to encode, the buffer is left partly written.
    for (uint32_t i = 0; i < mapping->count; ++i) {
        vel_error_t err = vel_linear_mapping_segment_encode(
            &mapping->segments[i],
            bytes + CLOCK_MAPPER_MESSAGE_SEGMENTS_OFFSET + i * VEL_LINEAR_MAPPING_SEGMENT_SIZE,
            VEL_LINEAR_MAPPING_SEGMENT_SIZE);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t clock_mapper_message_decode(const uint8_t* bytes, size_t length,
                                        clock_mapper_message* out) {
    if (bytes == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The fixed head must be present before its fields are read, the last of which ends at byte
    // 39.
    if (length < CLOCK_MAPPER_MESSAGE_SEGMENTS_OFFSET) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint32_t count = get<uint32_t>(bytes + 24);
    const uint32_t capacity = get<uint32_t>(bytes + 28);
    const uint32_t header_size = get<uint32_t>(bytes + 32);
    const uint32_t segment_size = get<uint32_t>(bytes + 36);
    if (count < 1 || count > CLOCK_MAPPER_CAPACITY || capacity > CLOCK_MAPPER_CAPACITY ||
        header_size < VEL_LINEAR_MAPPING_HEADER_SIZE ||
        segment_size < VEL_LINEAR_MAPPING_SEGMENT_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    // A datagram cut short must not be made whole from whatever the receive
    // buffer held beyond it.
    if (length < CLOCK_MAPPER_MESSAGE_SEGMENTS_OFFSET +
                     static_cast<size_t>(count) * VEL_LINEAR_MAPPING_SEGMENT_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = clock_mapper_message{};
    out->rate = get<uint64_t>(bytes + 16);
    out->count = count;
    out->capacity = capacity;
    out->header_size = header_size;
    out->segment_size = segment_size;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t offset =
            CLOCK_MAPPER_MESSAGE_SEGMENTS_OFFSET + i * VEL_LINEAR_MAPPING_SEGMENT_SIZE;
        vel_linear_mapping_segment_decode(bytes + offset, length - offset, &out->segments[i]);
    }
    return VEL_ERR_SUCCESS;
}

void clock_mapper_state_init(clock_mapper_state* state, uint64_t rate) {
    // Clearing must come before the init call, which ties the mapping to the segment array inside
    // this same record.
    std::memset(state, 0, sizeof *state);
    vel_linear_mapping_init(&state->mapping, rate, state->segments, CLOCK_MAPPER_CAPACITY);
    state->first_mapping = 1;
}

vel_error_t clock_mapper_extend(clock_mapper_state* state, const vel_timestamp_clock_mapping_t* m,
                                const vel_timestamp_clock_mapping_t* rate_mapping,
                                clock_mapper_rule rule, uint64_t x, clock_mapper_extension* out) {
    if (state == nullptr || m == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = clock_mapper_extension{};
    const vel_linear_mapping& mapping = state->mapping;
    const uint64_t rate = mapping.rate;
    // A zero rate would divide by zero in the rounding, and a count above the capacity would read
    // the newest segment from outside the array.
    if (rate == 0 || mapping.count > mapping.capacity || mapping.capacity == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    if (rate_mapping == nullptr) {
        rate_mapping = m;
    }
    // Recorded before the early return below, so a reset that arrives while the mapping already
    // reaches ahead still applies to the next real segment.
    if (m->reset != 0) {
        state->first_mapping = 1;
    }

    // An empty mapping yields a zeroed segment, so the test for x0 == 0 further down also covers
    // the case of no segments.
    const vel_linear_mapping_segment last =
        mapping.count > 0 ? mapping.segments[mapping.count - 1] : vel_linear_mapping_segment{};
    uint64_t sequence = state->sequence == 0 ? last.sequence : state->sequence;

    // Signed: a newest segment behind x is the usual case, not a huge distance.
    if (static_cast<int64_t>(last.x0 - x) > static_cast<int64_t>(rate)) {
        out->future = 1;
        return VEL_ERR_SUCCESS;
    }

    vel_linear_mapping_segment segment{};
    i128 ppr = 0;
    bool starts_delta = false;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (last.x0 == 0) {
        // No real segment yet: a placeholder on the counter's own second,
        // carrying no delta until a first mapping has a partner.
        segment.x0 = round_down(x, rate);
        vel_ntime b1{};
        err = buffer_time_at(mapping, segment.x0, &b1);
        if (err != VEL_ERR_SUCCESS) {
            out->failed = CLOCK_MAPPER_STEP_PLACEHOLDER_BUFFER_TIME;
            return err;
        }
        segment.seconds = static_cast<uint32_t>(b1.seconds);
        segment.nanoseconds = b1.nanoseconds;
        // The rate correction stays zero and the first-mapping flag stays set, so the next segment
        // after a placeholder with a nonzero start sets the delta.
        segment.network_delta_ns = last.network_delta_ns;
        segment.flags = last.flags & VEL_LINEAR_MAPPING_FLAG_DELTA_VALID;
    } else {
        // The new start lies at least one second beyond both x and the newest segment. With a rate
        // of 1000, a newest start of 12000 and x = 12400, the sum 13400 rounds up to 14000.
        const uint64_t later = last.x0 > x ? last.x0 : x;
        // The last condition leaves room for one more second, as x2 is computed below as
        // segment.x0 + rate.
        if (later > UINT64_MAX - rate || !round_up(later + rate, rate, &segment.x0) ||
            segment.x0 > UINT64_MAX - rate) {
            out->failed = CLOCK_MAPPER_STEP_BUFFER_TIME;
            return VEL_ERR_RANGE;
        }
        vel_ntime b1{};
        err = buffer_time_at(mapping, segment.x0, &b1);
        if (err != VEL_ERR_SUCCESS) {
            out->failed = CLOCK_MAPPER_STEP_BUFFER_TIME;
            return err;
        }
        segment.seconds = static_cast<uint32_t>(b1.seconds);
        segment.nanoseconds = b1.nanoseconds;
        segment.flags = VEL_LINEAR_MAPPING_FLAG_DELTA_VALID;

        bool as_first = state->first_mapping != 0;
        if (!as_first) {
            // The old delta is kept, so network time does not step at the new segment. Any error
            // is worked off through the rate instead.
            const i128 t1 = ntime_ns(b1) + last.network_delta_ns;
            const uint64_t x2 = segment.x0 + rate;
            vel_ptp_time y2{};
            err = vel_timestamp_clock_mapping_evaluate(rate_mapping, rate, vel_union64_from_u64(x2),
                                                       &y2);
            if (err != VEL_ERR_SUCCESS) {
                out->failed = CLOCK_MAPPER_STEP_EVALUATE_NEXT;
                return err;
            }
            vel_ntime b2{};
            err = buffer_time_at(mapping, x2, &b2);
            if (err != VEL_ERR_SUCCESS) {
                out->failed = CLOCK_MAPPER_STEP_BUFFER_TIME_NEXT;
                return err;
            }
            const i128 y2_ns = vel_ptp_time_to_nanoseconds(&y2);
            const i128 t2 = ntime_ns(b2) + last.network_delta_ns;
            // If the segment starts at 5 s in network time and PTP time one second later is
            // 6.000000400 s, ppr is 400.
            ppr = (y2_ns - t1) - NS;
            if (rule == CLOCK_MAPPER_RULE_POSTPROCESSOR) {
                // A raw value of 1000 with a ppb of 200 gives (1000 + 19800) / 100 = 208, so only
                // a hundredth of the difference is taken up.
                ppr = (ppr + 99 * static_cast<i128>(rate_mapping->ppb)) / 100;
            }
            // A correction this large is no rate: the PTP time jumped without
            // the sender saying so, and the segment restarts the delta.
            if (!fits_i32(ppr * rate / NS)) {
                as_first = true;
            } else {
                segment.network_delta_ns = last.network_delta_ns;
                const i128 reported = y2_ns - t2;
                // Clamped rather than refused, because the value is only reported and does not
                // enter the segment.
                out->reported_error_ns = reported > INT64_MAX   ? INT64_MAX
                                         : reported < INT64_MIN ? INT64_MIN
                                                                : static_cast<int64_t>(reported);
            }
        }
        // Also reached from the block above when the correction was too large, so this is a second
        // test and not an else. It uses m even when a separate rate mapping was given.
        if (as_first) {
            vel_ptp_time y1{};
            err = vel_timestamp_clock_mapping_evaluate(m, rate, vel_union64_from_u64(segment.x0),
                                                       &y1);
            if (err != VEL_ERR_SUCCESS) {
                out->failed = CLOCK_MAPPER_STEP_EVALUATE_START;
                return err;
            }
            // A PTP time of 1000.5 s at a buffer time of 20 s gives a delta of 980.5 s, which
            // makes network time meet PTP time at the segment's start.
            const i128 delta = vel_ptp_time_to_nanoseconds(&y1) - ntime_ns(b1);
            if (delta > INT64_MAX || delta < INT64_MIN) {
                out->failed = CLOCK_MAPPER_STEP_EVALUATE_START;
                return VEL_ERR_RANGE;
            }
            segment.network_delta_ns = static_cast<int64_t>(delta);
            ppr = m->ppb;
            starts_delta = true;
            out->reported_error_ns = 0;
        }
    }

    // Converts nanoseconds per second into counts per second, dropping the fraction. At a rate of
    // 24,000,000, a ppr of 1000 becomes 24 and a ppr of -50 becomes -1.
    const i128 correction = ppr * rate / NS;
    if (!fits_i32(correction)) {
        out->failed = CLOCK_MAPPER_STEP_RATE;
        return VEL_ERR_RANGE;
    }
    segment.rate_correction = static_cast<int32_t>(correction);
    // Wraps to 1 and skips 0, because a stored 0 means that the number is taken from the newest
    // segment.
    sequence = sequence == UINT64_MAX ? 1 : sequence + 1;
    segment.sequence = sequence;

    // A refused push returns with no step named, and the sequence, last_ppr and first-mapping flag
    // keep their values for the next attempt.
    err = vel_linear_mapping_push_segment(&state->mapping, &segment);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    state->sequence = sequence;
    state->last_ppr = static_cast<int64_t>(ppr);
    // Cleared only once the segment that starts the delta is in the mapping. A placeholder does
    // not clear it.
    if (starts_delta) {
        state->first_mapping = 0;
    }
    out->added = 1;
    out->segment = segment;
    return VEL_ERR_SUCCESS;
}
