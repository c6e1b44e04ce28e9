/*
 * Converts between host counter values and buffer time along straight segments, in integer
 * arithmetic with no floating point. A forward lookup picks the newest segment whose x0 is not
 * after the counter and follows its line; the inverse picks by buffer start time and solves the
 * same line for the counter. Pushing keeps the newest segments in the caller's array, and the
 * searches rely on their order there. The forward path, the inverse and the origin shift scale the
 * rate correction with the same rounding, so a change to one must be made in all three.
 */
#include "clocking/vel_linear_mapping.h"

#include <cstring>

namespace {

using i128 = __int128;

// Held in 128 bits so that a product with it is formed at that width, whatever the other operand's
// type.
constexpr i128 NS = VEL_NS_PER_SEC;

// These offsets, with the 40-byte size asserted in the header, leave no padding, so the plain
// copies in decode and encode move exactly the fields. nanoseconds needs no check of its own: it
// fills the four bytes between seconds at 8 and network_delta_ns at 16.
static_assert(offsetof(vel_linear_mapping_segment, seconds) == 8);
static_assert(offsetof(vel_linear_mapping_segment, network_delta_ns) == 16);
static_assert(offsetof(vel_linear_mapping_segment, rate_correction) == 24);
static_assert(offsetof(vel_linear_mapping_segment, flags) == 28);
static_assert(offsetof(vel_linear_mapping_segment, sequence) == 32);

i128 start_ns(const vel_linear_mapping_segment& s) {
    return static_cast<i128>(s.seconds) * NS + s.nanoseconds;
}

i128 ntime_ns(const vel_ntime& t) {
    return static_cast<i128>(t.seconds) * NS + t.nanoseconds;
}

// Floor division, so that the nanoseconds land in [0, 10^9) also for times
// that borrow from the seconds.
void split_ns(i128 total, i128* seconds, i128* nanoseconds) {
    // C++ division rounds towards zero, so a negative remainder needs the borrow below:
    // -1,500,000,000 gives -1 and -500,000,000, which becomes -2 s and 500,000,000 ns.
    i128 s = total / NS;
    i128 n = total % NS;
    if (n < 0) {
        n += NS;
        s -= 1;
    }
    *seconds = s;
    *nanoseconds = n;
}

// Whole counter seconds add 10^9 + k nanoseconds, k being the correction in
// nanoseconds per second; the fraction of a second f adds f + k * f / 10^9.
// The products (d's remainder by 10^9, k by the seconds) exceed 64 bits at
// high rates or long distances, hence 128 bits throughout.
vel_ntime buffer_time_on(const vel_linear_mapping_segment& s, uint64_t rate, uint64_t counter) {
    const i128 r = rate;
    // The unsigned difference wraps and is then read as signed, so a counter before x0 gives a
    // negative distance: x0 1000 and counter 400 give -600. Distances must stay below 2^63 ticks
    // to keep their sign.
    const i128 d = static_cast<int64_t>(counter - s.x0);
    const i128 q = d / r;
    // The leftover ticks as nanoseconds, multiplied before dividing to keep precision. f carries
    // the sign of d, so q and f point the same way before x0 too.
    const i128 f = (d - q * r) * NS / r;
    i128 extra = 0;
    if (s.rate_correction != 0) {
        // At rate 48000 a correction of 48 gives k = 1,000,000. For d = 120000, q is 2 and f is
        // 500,000,000, so extra is 2,500,000 and the result lies 2.5025 s after the segment's
        // start.
        const i128 k = static_cast<i128>(s.rate_correction) * NS / r;
        extra = k * q + k * f / NS;
    }
    i128 seconds = 0;
    i128 nanoseconds = 0;
    split_ns(start_ns(s) + q * NS + f + extra, &seconds, &nanoseconds);
    // Seconds beyond 32 bits wrap, as they do in the segment's own field.
    return vel_ntime{static_cast<int32_t>(static_cast<uint32_t>(seconds)),
                     static_cast<uint32_t>(nanoseconds)};
}

// Solves the line of buffer_time_on for the counter. Both directions drop remainders, so a round
// trip can land one tick low: at rate 48000 tick 1 is 20833 ns, which comes back as tick 0. out is
// written only on success.
vel_error_t counter_for_buffer_time(const vel_linear_mapping_segment& s, uint64_t rate,
                                    const vel_ntime& t, uint64_t* out) {
    if (rate == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    const i128 r = rate;
    const i128 elapsed = ntime_ns(t) - start_ns(s);
    if (elapsed < 0) {
        return VEL_ERR_INVALIDDATA;
    }
    i128 x = s.x0;
    if (s.rate_correction == 0) {
        x += elapsed / NS * r + elapsed % NS * r / NS;
    } else {
        // Buffer nanoseconds per counter second; a correction of -rate or
        // less would stop or reverse time and has no inverse.
        const i128 g = static_cast<i128>(s.rate_correction) * NS / r + NS;
        if (g <= 0) {
            return VEL_ERR_INVALIDDATA;
        }
        // Whole counter seconds first, then the rest in billionths of one. With g = 1,001,000,000,
        // an elapsed 2,502,500,000 ns gives whole 2 and fraction 500,000,000, hence 120000 ticks
        // at rate 48000.
        const i128 whole = elapsed / g;
        const i128 fraction = (elapsed - whole * g) * NS / g;
        x += whole * r + fraction * r / NS;
    }
    // Checked before narrowing, since the cast would wrap a counter past 2^64 - 1 to a small,
    // plausible value.
    if (x > static_cast<i128>(UINT64_MAX)) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = static_cast<uint64_t>(x);
    return VEL_ERR_SUCCESS;
}

bool has_segments(const vel_linear_mapping& m) {
    return m.count != 0 && m.segments != nullptr;
}

// The last segment with x0 <= counter, scanning from the newest; null before the first.
const vel_linear_mapping_segment* segment_in_force(const vel_linear_mapping& m, uint64_t counter) {
    // Counting i down to 1 and indexing i - 1 keeps the unsigned index from passing below zero. Of
    // segments with equal x0 the later one wins.
    for (uint32_t i = m.count; i > 0; --i) {
        if (m.segments[i - 1].x0 <= counter) {
            return &m.segments[i - 1];
        }
    }
    return nullptr;
}

}  // namespace

vel_error_t vel_linear_mapping_init(vel_linear_mapping* mapping, uint64_t rate,
                                    vel_linear_mapping_segment* segments, uint32_t capacity) {
    if (mapping == nullptr || (segments == nullptr && capacity != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    mapping->rate = rate;
    mapping->count = 0;
    mapping->capacity = capacity;
    mapping->header_size = VEL_LINEAR_MAPPING_HEADER_SIZE;
    mapping->segment_size = VEL_LINEAR_MAPPING_SEGMENT_SIZE;
    mapping->segments = segments;
    return VEL_ERR_SUCCESS;
}

// Does not compare x0 with the segment before it; the caller must push in increasing order, or the
// searches from the newest end can pick the wrong segment.
vel_error_t vel_linear_mapping_push_segment(vel_linear_mapping* mapping,
                                            const vel_linear_mapping_segment* segment) {
    if (mapping == nullptr || segment == nullptr || mapping->segments == nullptr ||
        mapping->capacity == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A count past capacity would put the write below outside the array.
    if (mapping->count > mapping->capacity) {
        return VEL_ERR_INVALIDDATA;
    }
    const vel_linear_mapping_segment added = *segment;  // segment may live in the array
    // A full array moves down one place: A, B, C at capacity 3 becomes B, C, D. With capacity 1
    // nothing is moved and the one slot is overwritten.
    if (mapping->count == mapping->capacity) {
        std::memmove(&mapping->segments[0], &mapping->segments[1],
                     (mapping->capacity - 1) * sizeof(vel_linear_mapping_segment));
        mapping->count--;
    }
    mapping->segments[mapping->count++] = added;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linear_mapping_get_segment(const vel_linear_mapping* mapping,
                                           const vel_union64* counter,
                                           vel_linear_mapping_segment* out) {
    if (mapping == nullptr || counter == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (mapping->rate == 0 || mapping->header_size != VEL_LINEAR_MAPPING_HEADER_SIZE ||
        mapping->segment_size != VEL_LINEAR_MAPPING_SEGMENT_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    if (!has_segments(*mapping)) {
        *out = vel_linear_mapping_segment{};
        return VEL_ERR_SUCCESS;
    }
    if (mapping->count > mapping->capacity) {
        return VEL_ERR_INVALIDDATA;
    }
    const vel_linear_mapping_segment* s = segment_in_force(*mapping, vel_union64_to_u64(*counter));
    if (s == nullptr) {
        return VEL_ERR_NODATA;
    }
    *out = *s;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linear_mapping_get_buffer_network_ntime_flags(const vel_linear_mapping* mapping,
                                                              const vel_union64* counter,
                                                              vel_ntime* buffer_time,
                                                              int64_t* network_delta_ns,
                                                              uint32_t* flags) {
    if (mapping == nullptr || counter == nullptr ||
        (buffer_time == nullptr && network_delta_ns == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint64_t x = vel_union64_to_u64(*counter);
    // Stays all zero when the rate is 0 or there are no segments. With a rate, the line then
    // starts at counter 0 and time 0, so 72000 ticks at rate 48000 read as 1.5 s.
    vel_linear_mapping_segment s{};
    if (mapping->rate != 0 && has_segments(*mapping)) {
        if (mapping->count > mapping->capacity) {
            return VEL_ERR_INVALIDDATA;
        }
        const vel_linear_mapping_segment* found = segment_in_force(*mapping, x);
        if (found == nullptr) {
            return VEL_ERR_NODATA;
        }
        s = *found;
    }
    // Without a rate there is no buffer time to give, only the zero delta.
    if (buffer_time != nullptr && mapping->rate == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    // The error returns all lie above, so a failed call leaves the outs untouched.
    if (buffer_time != nullptr) {
        *buffer_time = buffer_time_on(s, mapping->rate, x);
    }
    if (network_delta_ns != nullptr) {
        *network_delta_ns = s.network_delta_ns;
    }
    if (flags != nullptr) {
        *flags = s.flags;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linear_mapping_segment_get_buffer_ntime(const vel_linear_mapping* mapping,
                                                        const vel_linear_mapping_segment* segment,
                                                        const vel_union64* counter,
                                                        vel_ntime* out) {
    if (mapping == nullptr || segment == nullptr || counter == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (mapping->rate == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    // The given segment is used as it is, without asking whether it is the one in force at
    // counter.
    if (out != nullptr) {
        *out = buffer_time_on(*segment, mapping->rate, vel_union64_to_u64(*counter));
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(
    const vel_linear_mapping_segment* segment, vel_union64 rate, const vel_ntime* buffer_time,
    vel_union64* out) {
    if (segment == nullptr || buffer_time == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint64_t x = 0;
    const vel_error_t err =
        counter_for_buffer_time(*segment, vel_union64_to_u64(rate), *buffer_time, &x);
    if (err == VEL_ERR_SUCCESS) {
        *out = vel_union64_from_u64(x);
    }
    return err;
}

vel_error_t vel_linear_mapping_get_monotonic_time_for_buffer_ntime(
    const vel_linear_mapping* mapping, const vel_ntime* buffer_time, vel_union64* out) {
    if (mapping == nullptr || buffer_time == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_linear_mapping_segment s{};
    if (has_segments(*mapping)) {
        if (mapping->count > mapping->capacity) {
            return VEL_ERR_INVALIDDATA;
        }
        // The search goes by buffer start rather than x0. Where buffer time stepped back between
        // two segments, a time may lie on both lines, and the newer one wins.
        const i128 t = ntime_ns(*buffer_time);
        const vel_linear_mapping_segment* found = nullptr;
        for (uint32_t i = mapping->count; i > 0 && found == nullptr; --i) {
            if (start_ns(mapping->segments[i - 1]) <= t) {
                found = &mapping->segments[i - 1];
            }
        }
        if (found == nullptr) {
            return VEL_ERR_NODATA;
        }
        s = *found;
    }
    uint64_t x = 0;
    // Rate 0 is refused inside this call, after the search, so a time before every segment gives
    // NODATA even then.
    const vel_error_t err = counter_for_buffer_time(s, mapping->rate, *buffer_time, &x);
    if (err == VEL_ERR_SUCCESS) {
        *out = vel_union64_from_u64(x);
    }
    return err;
}

vel_error_t vel_linear_mapping_segment_shift_x_seconds(vel_linear_mapping_segment* segment,
                                                       vel_union64 rate, int64_t n) {
    if (segment == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Comes before the rate check, so a shift by 0 succeeds even at rate 0.
    if (n == 0) {
        return VEL_ERR_SUCCESS;
    }
    const uint64_t r = vel_union64_to_u64(rate);
    if (r == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    // |n| < 2^63 and r < 2^64: the product stays inside a signed 128-bit value.
    const i128 x0 = static_cast<i128>(segment->x0) + static_cast<i128>(n) * r;
    if (x0 < 0 || x0 > static_cast<i128>(UINT64_MAX)) {
        return VEL_ERR_INVALIDDATA;
    }
    // The correction scaled exactly as the lookups scale it, so that the
    // shifted segment stays on the same line.
    const i128 k = static_cast<i128>(segment->rate_correction) * NS / r;
    i128 seconds = 0;
    i128 nanoseconds = 0;
    // Each counter second moves the start by NS + k: at rate 48000 with correction 48, n = 2 adds
    // 96000 to x0 and 2.002 s to the start.
    split_ns(start_ns(*segment) + static_cast<i128>(n) * (NS + k), &seconds, &nanoseconds);
    // A backward shift is bounded above only by what the 32-bit seconds field holds. Below, a
    // start of 0.5 s moved back one uncorrected second gives -1 s and 500,000,000 ns, and is
    // refused.
    const i128 limit = n > 0 ? static_cast<i128>(VEL_NS_PER_SEC) : static_cast<i128>(UINT32_MAX);
    if (seconds < 0 || seconds > limit) {
        return VEL_ERR_INVALIDDATA;
    }
    // x0 and the start must change together, as either alone would move the line. network_delta_ns
    // stays, being relative to buffer time.
    segment->x0 = static_cast<uint64_t>(x0);
    segment->seconds = static_cast<uint32_t>(seconds);
    segment->nanoseconds = static_cast<uint32_t>(nanoseconds);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linear_mapping_segment_decode(const uint8_t* bytes, size_t length,
                                              vel_linear_mapping_segment* out) {
    if (bytes == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Longer input is accepted and the bytes past 40 are ignored. The copy needs no alignment of
    // bytes.
    if (length < VEL_LINEAR_MAPPING_SEGMENT_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    // The record's layout is the slot's (checked above), in host order.
    std::memcpy(out, bytes, VEL_LINEAR_MAPPING_SEGMENT_SIZE);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linear_mapping_segment_encode(const vel_linear_mapping_segment* segment,
                                              uint8_t* bytes, size_t length) {
    // A short output buffer counts as a wrong argument here, whereas decode answers INVALIDDATA
    // for short input.
    if (segment == nullptr || bytes == nullptr || length < VEL_LINEAR_MAPPING_SEGMENT_SIZE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memcpy(bytes, segment, VEL_LINEAR_MAPPING_SEGMENT_SIZE);
    return VEL_ERR_SUCCESS;
}
