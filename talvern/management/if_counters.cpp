/*
 * Reads the platform's wall clock and folds its seconds and microseconds into whole milliseconds,
 * giving 0 on failure.
 */
#include "talvern/management/if_counters.h"

#include "platform/vel_time.h"

namespace Talvern::Management {

uint64_t IfCounterSource::nowMs() const {
    vel_utime now{};
    if (vel_utime_get_wallclock(&now) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return static_cast<uint64_t>(now.seconds) * 1000 + static_cast<uint64_t>(now.microseconds) / 1000;
}

}  // namespace Talvern::Management
