// The clock library's own nanosecond counter, independent of the platform's
// monotonic counter: an uptime clock that stops while the computer sleeps.
// Safe on any thread; reading it takes one system call and no lock.
#pragma once

#include "clocking/vel_ptp_time.h"
#include "platform/vel_error.h"
#include "platform/vel_time.h"

// Nanoseconds of the counter; the mapped system error when it cannot be read.
vel_error_t vel_timestamp_counter_get_value(vel_union64* out);

// Always 10^9 ticks per second.
vel_error_t vel_timestamp_counter_get_rate(vel_union64* out);

// The same counter as seconds and whole microseconds.
vel_error_t vel_timestamp_counter_utime_get(vel_utime* out);
