/*
 * Exercises the clock interface and the timestamp counter through their C functions. The clock is
 * an opaque object that forwards calls to function pointers given at creation, and the tests build
 * it twice: once with no callbacks, to see what it stores and what it refuses by itself, and once
 * over a fake that records what it receives. The name lookups are checked in both directions. The
 * counter is checked by reading the system's raw monotonic clock before and after it, so its
 * readings must fall between the two.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <memory>

#include "clocking/vel_clock.h"
#include "clocking/vel_timestamp_counter.h"

namespace {

// An implementation that records what the interface hands it.
struct FakeClock {
    int deleted = 0;
    // These start values match no mode, source or sync value that the tests send, so a later match
    // shows that the callback really ran.
    uint16_t last_mode = 0xffff;
    uint16_t last_source = 0xffff;
    uint8_t last_sync = 0xff;
    // The status the callbacks for time, mode, source and sync return; changing it in the middle
    // of a test makes the implementation refuse.
    vel_error_t answer = VEL_ERR_SUCCESS;
};

FakeClock* fake(void* impl) {
    return static_cast<FakeClock*>(impl);
}

struct ClockDeleter {
    void operator()(vel_clock* c) const { vel_clock_delete(c); }
};

// With no callbacks the setters still succeed, because storing the value is all they have to do.
// Reading time has nothing to fall back on and reports VEL_ERR_NOTSUPPORTED.
TEST(Clock, ABareClockStoresModesAndSupportsNoTime) {
    vel_clock* raw = nullptr;
    ASSERT_EQ(vel_clock_new(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &raw),
              VEL_ERR_SUCCESS);
    // Owns the clock from here on, so a later fatal assertion cannot leak it.
    std::unique_ptr<vel_clock, ClockDeleter> clock(raw);

    EXPECT_EQ(vel_clock_get_discipline_mode(raw), VEL_CLOCK_DISCIPLINE_MODE_PASSIVE);
    EXPECT_EQ(vel_clock_get_source(raw), 0);
    EXPECT_EQ(vel_clock_get_hw_source(raw), 0);
    EXPECT_EQ(vel_clock_get_syncmode(raw), 0);
    EXPECT_EQ(vel_clock_get_name(raw), nullptr);

    vel_ptp_time t{};
    EXPECT_EQ(vel_clock_get_ptp_time(raw, &t, nullptr), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(vel_clock_get_ptp_time_at(raw, vel_union64{0, 5}, &t), VEL_ERR_NOTSUPPORTED);

    EXPECT_EQ(vel_clock_set_discipline_mode(raw, VEL_CLOCK_DISCIPLINE_MODE_DISCIPLINED),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_clock_set_source(raw, VEL_CLOCK_SOURCE_AES_3), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_clock_set_hw_source(raw, VEL_CLOCK_SOURCE_BNC), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_clock_set_syncmode(raw, 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_clock_get_discipline_mode(raw), VEL_CLOCK_DISCIPLINE_MODE_DISCIPLINED);
    EXPECT_EQ(vel_clock_get_source(raw), VEL_CLOCK_SOURCE_AES_3);
    EXPECT_EQ(vel_clock_get_hw_source(raw), VEL_CLOCK_SOURCE_BNC);
    EXPECT_EQ(vel_clock_get_syncmode(raw), 4);

    EXPECT_EQ(vel_clock_get_ptp_time(nullptr, &t, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_clock_new(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              VEL_ERR_INVALIDPARAMETER);
}

// The callbacks are lambdas without captures, which convert to plain function pointers; their
// state therefore travels through the impl pointer and comes back through fake().
TEST(Clock, OperationsReachTheImplementation) {
    FakeClock impl;
    vel_clock* clock = nullptr;
    ASSERT_EQ(vel_clock_new(
                  &impl, [](void* i) { fake(i)->deleted++; }, [](void*) { return "fake"; },
                  [](void* i, vel_ptp_time* t, vel_ptp_time* counter) {
                      *t = vel_ptp_time{12, 34};
                      // The counter output is optional: the bare clock test passes nullptr for it.
                      if (counter != nullptr) {
                          *counter = vel_ptp_time{5, 6};
                      }
                      return fake(i)->answer;
                  },
                  [](void* i, uint16_t mode) {
                      fake(i)->last_mode = mode;
                      return fake(i)->answer;
                  },
                  [](void* i, uint16_t source) {
                      fake(i)->last_source = source;
                      return fake(i)->answer;
                  },
                  [](void* i, uint8_t mode) {
                      fake(i)->last_sync = mode;
                      return fake(i)->answer;
                  },
                  &clock),
              VEL_ERR_SUCCESS);
    // This callback is installed separately because vel_clock_new has no parameter for it. It
    // copies the counter's high half to seconds and its low half to nanoseconds, so {7, 8} coming
    // back as 7 s and 8 ns shows the halves arrive unswapped.
    vel_clock_set_get_ptp_time_at_fn(
        clock, [](void*, vel_union64 counter, vel_ptp_time* t) -> vel_error_t {
            *t = vel_ptp_time{counter.high, counter.low};
            return VEL_ERR_SUCCESS;
        });

    EXPECT_STREQ(vel_clock_get_name(clock), "fake");
    vel_ptp_time t{};
    vel_ptp_time counter{};
    ASSERT_EQ(vel_clock_get_ptp_time(clock, &t, &counter), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.seconds, 12u);
    EXPECT_EQ(counter.nanoseconds, 6u);
    ASSERT_EQ(vel_clock_get_ptp_time_at(clock, vel_union64{7, 8}, &t), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.seconds, 7u);
    EXPECT_EQ(t.nanoseconds, 8u);

    // The value is stored even when the implementation refuses it.
    impl.answer = VEL_ERR_INVALIDSTATE;
    EXPECT_EQ(vel_clock_set_source(clock, VEL_CLOCK_SOURCE_AES_8), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(vel_clock_get_source(clock), VEL_CLOCK_SOURCE_AES_8);
    EXPECT_EQ(impl.last_source, VEL_CLOCK_SOURCE_AES_8);
    EXPECT_EQ(vel_clock_set_syncmode(clock, 2), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(vel_clock_get_syncmode(clock), 2);
    EXPECT_EQ(impl.last_sync, 2);
    EXPECT_EQ(vel_clock_set_discipline_mode(clock, VEL_CLOCK_DISCIPLINE_MODE_UNDISCIPLINED),
              VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(vel_clock_get_discipline_mode(clock), VEL_CLOCK_DISCIPLINE_MODE_UNDISCIPLINED);
    EXPECT_EQ(impl.last_mode, VEL_CLOCK_DISCIPLINE_MODE_UNDISCIPLINED);

    // The delete callback must run exactly once. It only counts, because impl lives on the stack.
    vel_clock_delete(clock);
    EXPECT_EQ(impl.deleted, 1);
}

// Matching is exact: a different case or a trailing space gives 0, the same value as "None", so
// callers cannot tell an unknown name from that one. In the other direction the first number past
// the end, 4 for modes and 11 for sources, gives nullptr.
TEST(Clock, ModeAndSourceNames) {
    struct Case {
        const char* text;
        uint16_t mode;
    } cases[] = {
        {"Passive", 1}, {"Undisciplined", 2}, {"Disciplined", 3},
        {"None", 0},    {"passive", 0},       {"Passive ", 0},
        {"", 0},        {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vel_clock_discipline_mode_from_string(c.text), c.mode)
            << (c.text != nullptr ? c.text : "(null)");
    }
    EXPECT_STREQ(vel_clock_discipline_mode_to_string(0), "None");
    EXPECT_STREQ(vel_clock_discipline_mode_to_string(3), "Disciplined");
    EXPECT_EQ(vel_clock_discipline_mode_to_string(4), nullptr);
    EXPECT_STREQ(vel_clock_source_to_string(0), "INTERNAL");
    EXPECT_STREQ(vel_clock_source_to_string(2), "AES");
    EXPECT_STREQ(vel_clock_source_to_string(10), "AES_8");
    EXPECT_EQ(vel_clock_source_to_string(11), nullptr);
}

uint64_t raw_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // Widening before the multiplication keeps the product in 64 bits.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(TimestampCounter, CountsNanosecondsOfTheRawUptimeClock) {
    vel_union64 rate{};
    ASSERT_EQ(vel_timestamp_counter_get_rate(&rate), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_union64_to_u64(rate), 1000000000u);

    // The order of these four reads matters: both counter readings must lie between before and
    // after. The microsecond reading is compared with bounds divided by 1000, since rounding down
    // keeps the order: 5999 ns, 6001 ns and 6999 ns become 5, 6 and 6.
    const uint64_t before = raw_ns();
    vel_union64 value{};
    ASSERT_EQ(vel_timestamp_counter_get_value(&value), VEL_ERR_SUCCESS);
    vel_utime ut{};
    ASSERT_EQ(vel_timestamp_counter_utime_get(&ut), VEL_ERR_SUCCESS);
    const uint64_t after = raw_ns();

    EXPECT_GE(vel_union64_to_u64(value), before);
    EXPECT_LE(vel_union64_to_u64(value), after);
    const uint64_t ut_us = static_cast<uint64_t>(ut.seconds) * 1000000u + ut.microseconds;
    EXPECT_GE(ut_us, before / 1000);
    EXPECT_LE(ut_us, after / 1000);
    EXPECT_LT(ut.microseconds, 1000000);

    EXPECT_EQ(vel_timestamp_counter_get_value(nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_timestamp_counter_utime_get(nullptr), VEL_ERR_INVALIDPARAMETER);
}

}  // namespace
