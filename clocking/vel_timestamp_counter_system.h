// The system layer under the timestamp counter; private to the clock library.
// A port replaces only its implementation file (vel_timestamp_counter_linux.cpp).
#pragma once

#include <cstdint>

#include "platform/vel_error.h"

// The uptime clock that does not count during sleep, in nanoseconds; the
// mapped system error when the system cannot read it.
vel_error_t vel_timestamp_counter_system_ns(uint64_t* out);
