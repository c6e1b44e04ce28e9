// The clock library: the engine's arithmetic of time.
//
// - vel_ptp_time.h: signed PTP times (sign and magnitude) and vel_union64.
// - vel_linear_mapping.h: piecewise-linear mappings from a host counter to
//   buffer and network time, their lookups and inverses.
// - vel_clock.h: the interface record over any clock that tells PTP time.
// - vel_timestamp_counter.h: a nanosecond uptime counter of the library's own.
//
// Ownership: every record is the caller's; the library keeps no global state.
// Only vel_clock_new allocates (the record that vel_clock_delete frees).
// Threads: nothing locks. The arithmetic and the lookups allocate nothing and
// make no system call, so the processing threads may use them; a mapping may
// be read from any thread while no one changes it. The timestamp counter is
// safe on any thread. A vel_clock is used as its implementation allows.
#pragma once

#include "clocking/vel_clock.h"
#include "clocking/vel_linear_mapping.h"
#include "clocking/vel_ptp_time.h"
#include "clocking/vel_timestamp_counter.h"
