/*
 * Presents the system layer's uptime nanoseconds as a tick count with its rate, and as seconds
 * with microseconds; each reading asks the system anew, and a failed one leaves the caller's
 * output untouched.
 */
#include "clocking/vel_timestamp_counter.h"

#include "clocking/vel_timestamp_counter_system.h"

vel_error_t vel_timestamp_counter_get_value(vel_union64* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint64_t ns = 0;
    const vel_error_t err = vel_timestamp_counter_system_ns(&ns);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    *out = vel_union64_from_u64(ns);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_counter_get_rate(vel_union64* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vel_union64_from_u64(VEL_NS_PER_SEC);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_counter_utime_get(vel_utime* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint64_t ns = 0;
    const vel_error_t err = vel_timestamp_counter_system_ns(&ns);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    out->seconds = static_cast<int64_t>(ns / VEL_NS_PER_SEC);
    // Truncates rather than rounds: 1,234,567,890 ns gives 1 s and 234,567 microseconds, so the
    // field stays below 1,000,000.
    out->microseconds = static_cast<int32_t>(ns % VEL_NS_PER_SEC / 1000);
    return VEL_ERR_SUCCESS;
}
