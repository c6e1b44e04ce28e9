/*
 * Reads the kernel's two monotonic clocks and its random source for the platform layer; the clock
 * calls write their outputs only on success and otherwise return the system error, while the seed
 * call has no way to report a failure.
 */
#include "platform/vel_platform_linux.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

vel_error_t vel_linux_monotonic_raw_ns(uint64_t* out) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) {
        return vel_error_from_last_system_error();
    }
    *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linux_monotonic(int64_t* seconds, int64_t* nanoseconds) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return vel_error_from_last_system_error();
    }
    *seconds = ts.tv_sec;
    *nanoseconds = ts.tv_nsec;
    return VEL_ERR_SUCCESS;
}

uint32_t vel_linux_random_seed() {
    uint32_t seed = 0;
    for (;;) {
        // Flags 0 wait until the kernel's pool is ready; an interrupted call or a short count goes
        // round again.
        ssize_t n = getrandom(&seed, sizeof seed, 0);
        if (n == static_cast<ssize_t>(sizeof seed)) {
            return seed;
        }
        if (n < 0 && errno != EINTR) {
            // No entropy source: fall back to the clock rather than fail start-up.
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            return static_cast<uint32_t>(ts.tv_nsec ^ ts.tv_sec);
        }
    }
}
