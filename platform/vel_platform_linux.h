// The Linux layer under the platform library's clocks and random seed. A port
// to another system replaces this header's implementation file only.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"

// Monotonic clock in nanoseconds that does not slew (CLOCK_MONOTONIC_RAW).
vel_error_t vel_linux_monotonic_raw_ns(uint64_t* out);

// Monotonic clock as seconds and nanoseconds (CLOCK_MONOTONIC).
vel_error_t vel_linux_monotonic(int64_t* seconds, int64_t* nanoseconds);

// A seed from the system's random device.
uint32_t vel_linux_random_seed();
