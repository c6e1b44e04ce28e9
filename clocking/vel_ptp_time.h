// Signed PTP times and the two-word 64-bit counts of the clock library.
//
// Plain functions over caller-owned records; none keeps state, locks or
// allocates, so any thread may call them. Outputs may alias inputs.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"

// Sign and magnitude: bit 31 of the nanoseconds is the sign of the whole value,
// so {1, 0x80000000 | 500} is -1.0000005 s. Normalised values keep the
// magnitude of the nanoseconds below 10^9, and 0 has the sign bit clear.
struct vel_ptp_time {
    uint32_t seconds;
    uint32_t nanoseconds;
};

// A 64-bit count as two words, the more significant first.
struct vel_union64 {
    uint32_t high;
    uint32_t low;
};

constexpr uint32_t VEL_PTP_TIME_SIGN = 0x80000000u;
constexpr uint32_t VEL_PTP_TIME_NS_MASK = 0x7fffffffu;
constexpr uint32_t VEL_NS_PER_SEC = 1000000000u;

// Sign, up to ten digits of seconds, a point, nine digits and the terminator.
constexpr unsigned VEL_PTP_TIME_STRING_SIZE = 22;

inline vel_union64 vel_union64_from_u64(uint64_t v) {
    return vel_union64{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

inline uint64_t vel_union64_to_u64(vel_union64 v) {
    return (static_cast<uint64_t>(v.high) << 32) | v.low;
}

inline bool vel_ptp_time_is_negative(const vel_ptp_time& t) {
    return (t.nanoseconds & VEL_PTP_TIME_SIGN) != 0;
}

// --- Arithmetic (never fails) ---------------------------------------------------------------

// out = a + b, normalised.
void vel_ptp_time_add(vel_ptp_time* out, const vel_ptp_time* a, const vel_ptp_time* b);

// out = a - b, normalised.
void vel_ptp_time_sub(vel_ptp_time* out, const vel_ptp_time* a, const vel_ptp_time* b);

// out = t / n in whole seconds plus (t.seconds mod n) times the integer quotient
// 10^9 / n, so the fraction of a second is only as exact as that quotient. The
// sign of t is kept; n = 0 gives 0.
void vel_ptp_time_div(vel_ptp_time* out, const vel_ptp_time* t, uint32_t n);

// out = |a| / |b| in double precision; 0 when b is 0.
void vel_ptp_time_div_ratio(double* out, const vel_ptp_time* a, const vel_ptp_time* b);

// out = t * ppb / 10^9, where only the low 32 bits of ppb count, as a signed
// number. Negative when exactly one of t and ppb is.
void vel_ptp_time_mult_ppb_64(vel_ptp_time* out, const vel_ptp_time* t, int64_t ppb);

// "%c%u.%09u" with '-' for a negative value and a blank otherwise, cut to
// VEL_PTP_TIME_STRING_SIZE bytes. Returns buffer (null for a null buffer).
char* vel_ptp_time_to_string(const vel_ptp_time* t, char* buffer);

// --- Conversions ----------------------------------------------------------------------------

// The value in signed nanoseconds; every magnitude a vel_ptp_time can hold fits.
int64_t vel_ptp_time_to_nanoseconds(const vel_ptp_time* t);

// RANGE when the seconds of |ns| do not fit 32 bits; out is then unchanged.
vel_error_t vel_ptp_time_from_nanoseconds(vel_ptp_time* out, int64_t ns);

// A counter value at rate ticks per second as a (non-negative) PTP time:
// counter / rate seconds, remainder * 10^9 / rate nanoseconds.
// INVALIDPARAMETER for a null out or rate 0; RANGE when the seconds do not fit.
vel_error_t vel_ptp_time_from_counter(vel_ptp_time* out, uint64_t counter, uint64_t rate);
