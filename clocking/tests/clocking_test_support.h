// PTP times from nanoseconds and back, for the clock tests of this module.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "clocking/vel_ptp_time.h"

namespace ClockTest {

inline vel_ptp_time Ptp(int64_t ns) {
    vel_ptp_time t{};
    EXPECT_EQ(vel_ptp_time_from_nanoseconds(&t, ns), VEL_ERR_SUCCESS);
    return t;
}

inline int64_t Ns(const vel_ptp_time& t) {
    return vel_ptp_time_to_nanoseconds(&t);
}

}  // namespace ClockTest
