/*
 * Reads the system clocks into the library's time values, turns those into text and ticks, and
 * sleeps for them. Interval timing rests on the monotonic clock; the wall clock serves reporting,
 * the tick count and the text for a null time. Sleeps run in two steps, whole seconds and then the
 * rest, and a failed first step ends the call. No state is kept between calls, so no order of
 * calls is needed.
 */
#include "platform/vel_time.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/vel_platform_linux.h"

vel_error_t vel_utime_get_for_timing(vel_utime* out) {
    int64_t s = 0;
    int64_t ns = 0;
    vel_error_t err = vel_linux_monotonic(&s, &ns);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Seconds wrap like a 32-bit counter: 2147483648 is stored as -2147483648. vel_utime_lt still
    // orders it after 2147483647, but a plain comparison would not.
    out->seconds = static_cast<int32_t>(static_cast<uint32_t>(s));
    out->microseconds = static_cast<int32_t>(ns / 1000);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_utime_get_monotonic(vel_utime* out) {
    return vel_utime_get_for_timing(out);
}

vel_error_t vel_ntime_get(vel_ntime* out) {
    int64_t s = 0;
    int64_t ns = 0;
    vel_error_t err = vel_linux_monotonic(&s, &ns);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    out->seconds = static_cast<int32_t>(static_cast<uint32_t>(s));
    out->nanoseconds = static_cast<uint32_t>(ns);
    return VEL_ERR_SUCCESS;
}

// Seconds keep their full width here, unlike the monotonic readings. This clock can be set and may
// jump, so differences between readings are no reliable durations.
vel_error_t vel_utime_get_for_reporting(vel_utime* out) {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        return vel_error_from_last_system_error();
    }
    out->seconds = tv.tv_sec;
    out->microseconds = static_cast<int32_t>(tv.tv_usec);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_utime_get_wallclock(vel_utime* out) {
    return vel_utime_get_for_reporting(out);
}

namespace {

char* ctime_of_seconds(const int64_t* seconds, char* buf) {
    time_t t = 0;
    if (seconds != nullptr) {
        t = static_cast<time_t>(*seconds);
    } else {
        // If the clock cannot be read, t stays 0 and the text shows the epoch.
        vel_utime now{};
        if (vel_utime_get_for_reporting(&now) == VEL_ERR_SUCCESS) {
            t = static_cast<time_t>(now.seconds);
        }
    }
    return ctime_r(&t, buf);
}

}  // namespace

char* vel_utime_ctime(const vel_utime* t, char* buf) {
    if (buf == nullptr) {
        return nullptr;
    }
    return ctime_of_seconds(t != nullptr ? &t->seconds : nullptr, buf);
}

char* vel_ntime_ctime(const vel_ntime* t, char* buf) {
    if (buf == nullptr) {
        return nullptr;
    }
    // The 32-bit seconds are widened into a local, because the helper takes a 64-bit pointer and
    // reads null as "now".
    int64_t s = t != nullptr ? t->seconds : 0;
    return ctime_of_seconds(t != nullptr ? &s : nullptr, buf);
}

void vel_tick_init() {}

uint32_t vel_tick_count() {
    vel_utime now{};
    vel_utime_get_for_reporting(&now);
    // 500000 us give 512. The largest result is 1023, so the fraction never reaches the seconds
    // bits. The cast below keeps 22 bits of seconds, so the count wraps after 4194304 s, about 48
    // days.
    uint64_t frac = static_cast<uint64_t>(now.microseconds) * VEL_TICKS_PER_SEC / 1000000u;
    return static_cast<uint32_t>((static_cast<uint64_t>(now.seconds) << 10) | frac);
}

void vel_utime_from_ticks(vel_utime* out, uint32_t ticks) {
    out->seconds = ticks >> 10;
    // 15625/16 is 1000000/1024 reduced, which keeps the product within 32 bits: 1536 ticks give 1
    // s and 500000 us.
    out->microseconds = static_cast<int32_t>((ticks & 1023u) * 15625u / 16u);
}

void vel_ntime_from_ticks(vel_ntime* out, uint32_t ticks) {
    out->seconds = static_cast<int32_t>(ticks >> 10);
    // 1953125/2 is 1000000000/1024 reduced; the largest product, 1023 * 1953125, still fits 32
    // unsigned bits.
    out->nanoseconds = (ticks & 1023u) * 1953125u / 2u;
}

namespace {

// Sleeps whole seconds; a signal that cuts the sleep short is reported.
vel_error_t sleep_seconds(int64_t seconds) {
    if (seconds <= 0) {
        return VEL_ERR_SUCCESS;
    }
    timespec req{static_cast<time_t>(seconds), 0};
    if (nanosleep(&req, nullptr) != 0) {
        return errno == EINTR ? VEL_ERR_INTERRUPTED : vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sleep_microseconds(int64_t microseconds) {
    if (microseconds <= 0) {
        return VEL_ERR_SUCCESS;
    }
    // Splitting accepts unnormalised values: 2500000 us become 2 s and 500000000 ns, where
    // nanosleep would refuse a full second of nanoseconds.
    timespec req{static_cast<time_t>(microseconds / 1000000),
                 static_cast<long>(microseconds % 1000000) * 1000};
    if (nanosleep(&req, nullptr) != 0) {
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t vel_usleep(const vel_utime* t) {
    if (t == nullptr || t->seconds < 0 || t->microseconds < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = sleep_seconds(t->seconds);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return sleep_microseconds(t->microseconds);
}

vel_error_t vel_nsleep(const vel_ntime* t) {
    if (t == nullptr || t->seconds < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = sleep_seconds(t->seconds);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Nanoseconds are cut to whole microseconds: 1999 sleeps 1 us, and below 1000 there is no
    // sleep.
    if (t->nanoseconds >= 1000) {
        return sleep_microseconds(t->nanoseconds / 1000);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_ssleep(int64_t seconds) {
    if (seconds < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return sleep_seconds(seconds);
}

vel_error_t vel_monotonic_counter_get_rate(uint64_t* out) {
    // The Linux counter runs in nanoseconds: a time base of 1/1.
    *out = 1000000000ULL;
    return VEL_ERR_SUCCESS;
}

// The value is in nanoseconds, which matches the rate reported above.
vel_error_t vel_monotonic_counter_get_value(uint64_t* out) {
    return vel_linux_monotonic_raw_ns(out);
}
