/*
 * Exercises the time-value functions with literal inputs: adding and subtracting with carry,
 * ordering, tick conversion, refused sleep lengths and the text form. Two tests read real clocks,
 * one around a short sleep and one through the monotonic counter. Those assert only lower bounds
 * and order, because the scheduler decides how much time really passes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/vel_time.h"

namespace {

// The carry takes out all whole seconds at once: 3500000 microseconds become 3 seconds and 500000
// left over.
TEST(Time, AdditionCarriesWholeSeconds) {
    struct Case {
        vel_utime a, b, sum;
    } cases[] = {
        {{1, 900000}, {0, 200000}, {2, 100000}},
        {{0, 3500000}, {0, 0}, {3, 500000}},
        {{5, 999999}, {0, 1}, {6, 0}},
        {{-2, 0}, {1, 0}, {-1, 0}},
    };
    for (const Case& c : cases) {
        vel_utime r = vel_utime_add(c.a, c.b);
        EXPECT_EQ(r.seconds, c.sum.seconds);
        EXPECT_EQ(r.microseconds, c.sum.microseconds);
    }
}

// A negative result keeps its microseconds non-negative: 2 s minus 2.5 s is -0.5 s, held as -1 s
// plus 500000 us.
TEST(Time, SubtractionBorrowsWholeSeconds) {
    struct Case {
        vel_utime a, b, diff;
    } cases[] = {
        {{2, 100000}, {0, 200000}, {1, 900000}},
        {{2, 0}, {0, 2500000}, {-1, 500000}},
        {{10, 500000}, {10, 500000}, {0, 0}},
    };
    for (const Case& c : cases) {
        vel_utime r = vel_utime_sub(c.a, c.b);
        EXPECT_EQ(r.seconds, c.diff.seconds);
        EXPECT_EQ(r.microseconds, c.diff.microseconds);
    }
}

TEST(Time, NormaliseLeavesNegativeMicrosecondsAlone) {
    vel_utime t{1, -5};
    vel_utime_normalise(&t);
    EXPECT_EQ(t.seconds, 1);
    EXPECT_EQ(t.microseconds, -5);
    // -1 s plus 999999 us is one microsecond below zero, so it counts as negative despite the
    // positive microseconds.
    EXPECT_TRUE(vel_utime_is_negative({-1, 999999}));
    EXPECT_FALSE(vel_utime_is_negative({0, 0}));
}

// Modulo 2^32, -0x80000000 is one second after 0x7fffffff, so the last case is less-than although
// a plain signed comparison would say otherwise.
TEST(Time, ComparisonWrapsAt32BitSeconds) {
    EXPECT_TRUE(vel_utime_lt({5, 0}, {5, 1}));
    EXPECT_FALSE(vel_utime_lt({5, 1}, {5, 1}));
    EXPECT_FALSE(vel_utime_lt({6, 0}, {5, 999999}));
    // 0x7fffffff is just before the wrap to -0x80000000.
    EXPECT_TRUE(vel_utime_lt({0x7fffffff, 0}, {-0x7fffffffLL - 1, 0}));
}

TEST(Time, TicksRoundTripThroughTimeValues) {
    vel_utime t{};
    // Ticks run at 1024 to the second: 10752 is 10 * 1024 + 512, and 512/1024 s is 500000 us.
    vel_utime_from_ticks(&t, 10752);
    EXPECT_EQ(t.seconds, 10);
    EXPECT_EQ(t.microseconds, 500000);
    vel_ntime n{};
    vel_ntime_from_ticks(&n, (3u << 10) | 256u);
    EXPECT_EQ(n.seconds, 3);
    EXPECT_EQ(n.nanoseconds, 250000000u);
}

TEST(Time, SleepsRefuseNegativeValues) {
    vel_utime bad_us{0, -1};
    EXPECT_EQ(vel_usleep(&bad_us), VEL_ERR_INVALIDPARAMETER);
    vel_utime bad_s{-1, 0};
    EXPECT_EQ(vel_usleep(&bad_s), VEL_ERR_INVALIDPARAMETER);
    vel_ntime bad_n{-1, 0};
    EXPECT_EQ(vel_nsleep(&bad_n), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_ssleep(-1), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_ssleep(0), VEL_ERR_SUCCESS);
}

TEST(Time, ShortSleepWaitsAtLeastItsLength) {
    vel_utime before{}, after{};
    ASSERT_EQ(vel_utime_get_for_timing(&before), VEL_ERR_SUCCESS);
    vel_utime d{0, 20000};
    ASSERT_EQ(vel_usleep(&d), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_utime_get_for_timing(&after), VEL_ERR_SUCCESS);
    // Written as not-less-than so that an elapsed time of exactly 20000 us passes.
    EXPECT_FALSE(vel_utime_lt(vel_utime_sub(after, before), d));
}

TEST(Time, CtimeHasTheSystemShape) {
    char buf[VEL_CTIME_BUFFER_SIZE];
    vel_utime t{0, 0};
    ASSERT_NE(vel_utime_ctime(&t, buf), nullptr);
    EXPECT_EQ(std::strlen(buf), 25u);
    EXPECT_EQ(buf[24], '\n');
    ASSERT_NE(vel_utime_ctime(nullptr, buf), nullptr);
    EXPECT_EQ(std::strlen(buf), 25u);
}

TEST(Time, MonotonicCounterAdvancesInNanoseconds) {
    uint64_t rate = 0, a = 0, b = 0;
    EXPECT_EQ(vel_monotonic_counter_get_rate(&rate), VEL_ERR_SUCCESS);
    EXPECT_EQ(rate, 1000000000u);
    vel_monotonic_counter_get_value(&a);
    vel_monotonic_counter_get_value(&b);
    // Two reads in a row may give the same value, so equality is allowed.
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0u);
}

}  // namespace
