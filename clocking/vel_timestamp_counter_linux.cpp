// Linux: CLOCK_MONOTONIC_RAW neither slews nor counts while the system is
// suspended, which is what the counter promises.
#include "clocking/vel_timestamp_counter_system.h"

#include <time.h>

vel_error_t vel_timestamp_counter_system_ns(uint64_t* out) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) {
        return vel_error_from_last_system_error();
    }
    *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    return VEL_ERR_SUCCESS;
}
