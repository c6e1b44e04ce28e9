// Time values, clocks, sleeps and ticks of the platform library.
//
// vel_utime is the time value of every timer, poll deadline and wait bound;
// its arithmetic helpers are inline. Clocks and sleeps are safe on any
// thread. The monotonic counter's rate is computed once, on first use; a
// program triggers that in its start-up.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"

struct vel_utime {
    int64_t seconds;
    int32_t microseconds;
};

struct vel_ntime {
    int32_t seconds;
    uint32_t nanoseconds;
};

constexpr uint32_t VEL_TICKS_PER_SEC = 1024;

// Size of the buffer that the ctime helpers write: 24 characters, newline, terminator.
constexpr unsigned VEL_CTIME_BUFFER_SIZE = 26;

// --- Clocks -------------------------------------------------------------------------------

// The monotonic clock; seconds are the low 32 bits of the clock's seconds, sign-extended.
vel_error_t vel_utime_get_for_timing(vel_utime* out);
vel_error_t vel_utime_get_monotonic(vel_utime* out);
vel_error_t vel_ntime_get(vel_ntime* out);

// The wall clock (gettimeofday).
vel_error_t vel_utime_get_for_reporting(vel_utime* out);
vel_error_t vel_utime_get_wallclock(vel_utime* out);

// The 26-character ctime text (newline included) of t, or of the wall clock now
// for a null t, in local time. Returns buf, or null when the conversion fails.
// Reentrant: engine threads format times at once through their own loggers.
char* vel_utime_ctime(const vel_utime* t, char* buf);
char* vel_ntime_ctime(const vel_ntime* t, char* buf);

// --- Ticks (1024 per second; upper 22 bits seconds, lower 10 bits fraction) ---------------

void vel_tick_init();
uint32_t vel_tick_count();
void vel_utime_from_ticks(vel_utime* out, uint32_t ticks);
void vel_ntime_from_ticks(vel_ntime* out, uint32_t ticks);

// --- Sleeps -------------------------------------------------------------------------------

vel_error_t vel_usleep(const vel_utime* t);
vel_error_t vel_nsleep(const vel_ntime* t);
vel_error_t vel_ssleep(int64_t seconds);

// --- Monotonic high-resolution counter ----------------------------------------------------

vel_error_t vel_monotonic_counter_get_rate(uint64_t* out);
vel_error_t vel_monotonic_counter_get_value(uint64_t* out);

// --- Arithmetic ---------------------------------------------------------------------------

constexpr int32_t VEL_USEC_PER_SEC = 1000000;

inline void vel_utime_normalise(vel_utime* t) {
    if (t->microseconds >= VEL_USEC_PER_SEC) {
        t->seconds += t->microseconds / VEL_USEC_PER_SEC;
        t->microseconds %= VEL_USEC_PER_SEC;
    }
}

inline vel_utime vel_utime_add(const vel_utime& a, const vel_utime& b) {
    // Summed in 64 bits so that raw (unnormalised) inputs cannot overflow; like
    // vel_utime_normalise this carries but never borrows.
    int64_t us = static_cast<int64_t>(a.microseconds) + b.microseconds;
    int64_t s = a.seconds + b.seconds;
    if (us >= VEL_USEC_PER_SEC) {
        s += us / VEL_USEC_PER_SEC;
        us %= VEL_USEC_PER_SEC;
    }
    return vel_utime{s, static_cast<int32_t>(us)};
}

inline vel_utime vel_utime_sub(const vel_utime& a, const vel_utime& b) {
    int64_t us = static_cast<int64_t>(a.microseconds) - b.microseconds;
    int64_t s = a.seconds - b.seconds;
    if (us < 0) {
        int64_t borrow = (-us + VEL_USEC_PER_SEC - 1) / VEL_USEC_PER_SEC;
        s -= borrow;
        us += borrow * VEL_USEC_PER_SEC;
    }
    return vel_utime{s, static_cast<int32_t>(us)};
}

// a earlier than b. Seconds compare with 32-bit wrap-around so that monotonic
// times, whose seconds are 32-bit values, stay ordered across the wrap.
inline bool vel_utime_lt(const vel_utime& a, const vel_utime& b) {
    if (a.seconds != b.seconds) {
        return static_cast<int32_t>(static_cast<uint32_t>(a.seconds) -
                                    static_cast<uint32_t>(b.seconds)) < 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(a.microseconds) -
                                static_cast<uint32_t>(b.microseconds)) < 0;
}

inline bool vel_utime_is_zero(const vel_utime& t) {
    return t.seconds == 0 && t.microseconds == 0;
}

// Negative after normalising: the event loop refuses such delays and periods.
inline bool vel_utime_is_negative(vel_utime t) {
    vel_utime_normalise(&t);
    return t.seconds < 0;
}
