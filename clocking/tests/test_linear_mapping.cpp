/*
 * Checks the piecewise linear map between a tick counter and buffer time. A mapping holds a rate
 * and up to sixteen segments; a lookup picks the segment in force at a counter value, and that
 * segment's start, rate and correction give the buffer time. The tests cover the forward
 * direction, the inverse from buffer time to counter, round trips between the two, moving a
 * segment along its own line by whole seconds, dropping the oldest segment when full, and the
 * binary layout of a segment. Refused calls are also checked for leaving their data untouched
 * where the tests depend on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clocking/vel_linear_mapping.h"

namespace {

// The parameters put rate_correction before delta, whereas the struct's fields have the delta
// first, so the initialiser below swaps them. The order of the last arguments in the tables
// follows this function, not the struct.
vel_linear_mapping_segment Seg(uint64_t x0, uint32_t seconds, uint32_t nanoseconds,
                               int32_t rate_correction = 0, int64_t delta = 0, uint32_t flags = 0,
                               uint64_t sequence = 0) {
    return vel_linear_mapping_segment{x0,    seconds, nanoseconds, delta, rate_correction,
                                      flags, sequence};
}

vel_union64 U(uint64_t v) {
    return vel_union64_from_u64(v);
}

// Whole nanoseconds in 128 bits, so that large second counts cannot overflow and two times can be
// compared or subtracted as plain numbers.
__int128 ns_of(const vel_ntime& t) {
    return static_cast<__int128>(t.seconds) * VEL_NS_PER_SEC + t.nanoseconds;
}

// A mapping over its own 16 slots.
struct Mapping {
    // The mapping m writes into these slots through the pointer it was given, so a copy of this
    // struct would still refer to the slots of the original.
    vel_linear_mapping_segment slots[16]{};
    vel_linear_mapping m{};

    explicit Mapping(uint64_t rate, std::vector<vel_linear_mapping_segment> segments = {}) {
        vel_linear_mapping_init(&m, rate, slots, 16);
        // Pushing adds them in order, oldest first; a seventeenth would drop the first.
        for (const auto& s : segments) {
            vel_linear_mapping_push_segment(&m, &s);
        }
    }
};

vel_ntime buffer_time(uint64_t rate, const vel_linear_mapping_segment& s, uint64_t counter) {
    vel_linear_mapping m{};
    // Evaluating a given segment needs only the rate from the mapping, so no slots are supplied.
    vel_linear_mapping_init(&m, rate, nullptr, 0);
    const vel_union64 c = U(counter);
    // A start value that no expected time in these tests has, so an output left unwritten is
    // noticed.
    vel_ntime t{-1, 1};
    EXPECT_EQ(vel_linear_mapping_segment_get_buffer_ntime(&m, &s, &c, &t), VEL_ERR_SUCCESS);
    return t;
}

TEST(LinearMapping, BufferTimeOfACounterInASegment) {
    // Buffer time is the segment's start plus the elapsed ticks as seconds, plus k nanoseconds for
    // each elapsed second, where k = correction * 10^9 / rate, cut to a whole number. For the
    // carry case, one tick at 44100 Hz is 22675 ns, and 999999999 + 22675 passes one second and
    // leaves 22674. Before x0 the distance is negative: 456000 - 480000 = -24000 ticks, or -0.5 s,
    // so 10 s becomes 9.5 s.
    struct Case {
        const char* what;
        uint64_t rate;
        vel_linear_mapping_segment segment;
        uint64_t counter;
        vel_ntime time;
    } cases[] = {
        {"half a second on", 24000000, Seg(24000000, 100, 0), 36000000, {100, 500000000}},
        {"a correction of 1000 at 10^9 adds 1 us a second",
         1000000000,
         Seg(5000000000, 7, 0, 1000),
         6000000000,
         {8, 1000}},
        // k = 10^9 / 24e6 = 41 ns a second: 2 * 41 + 41 * 0.5.
        {"a correction scaled by the rate", 24000000, Seg(0, 10, 0, 1), 60000000, {12, 500000102}},
        // k = -62500 ns a second: 3.5 s - 187500 - 31250 ns.
        {"a negative correction", 48000, Seg(0, 0, 0, -3), 168000, {3, 499781250}},
        {"before x0 the line extends backwards", 48000, Seg(480000, 10, 0), 456000, {9, 500000000}},
        {"the fraction carries into the seconds", 44100, Seg(1000, 1, 999999999), 1001, {2, 22674}},
        // (3e10 - 1) * 10^9 does not fit 64 bits.
        {"a rate whose fraction product passes 64 bits",
         30000000000,
         Seg(0, 0, 0),
         30000000000 - 1,
         {0, 999999999}},
    };
    for (const Case& c : cases) {
        const vel_ntime t = buffer_time(c.rate, c.segment, c.counter);
        EXPECT_EQ(t.seconds, c.time.seconds) << c.what;
        EXPECT_EQ(t.nanoseconds, c.time.nanoseconds) << c.what;
    }
}

TEST(LinearMapping, FindsTheLastSegmentNotAfterTheCounter) {
    // The sequence numbers serve as labels that tell which segment was found. A segment is in
    // force from its own x0, so 2000 already belongs to the second and 1999 still to the first.
    // The last one has no end, and a counter before the first has no data.
    Mapping mp(1000, {Seg(1000, 1, 0, 0, 0, 0, 1), Seg(2000, 2, 0, 0, 0, 0, 2),
                      Seg(3000, 3, 0, 0, 0, 0, 3)});
    struct Case {
        uint64_t counter;
        vel_error_t err;
        uint64_t sequence;
    } cases[] = {
        {0, VEL_ERR_NODATA, 0},     {999, VEL_ERR_NODATA, 0},         {1000, VEL_ERR_SUCCESS, 1},
        {1999, VEL_ERR_SUCCESS, 1}, {2000, VEL_ERR_SUCCESS, 2},       {2999, VEL_ERR_SUCCESS, 2},
        {3000, VEL_ERR_SUCCESS, 3}, {UINT64_MAX, VEL_ERR_SUCCESS, 3},
    };
    for (const Case& c : cases) {
        const vel_union64 counter = U(c.counter);
        vel_linear_mapping_segment s{};
        ASSERT_EQ(vel_linear_mapping_get_segment(&mp.m, &counter, &s), c.err) << c.counter;
        if (c.err == VEL_ERR_SUCCESS) {
            EXPECT_EQ(s.sequence, c.sequence) << c.counter;
        }
    }
}

TEST(LinearMapping, RefusesMalformedMappings) {
    Mapping mp(24000000, {Seg(24000000, 100, 0)});
    const vel_union64 counter = U(36000000);
    vel_linear_mapping_segment s{};
    // The untouched mapping must work first, so that the refusals below can be put down to the one
    // field spoiled in each case.
    ASSERT_EQ(vel_linear_mapping_get_segment(&mp.m, &counter, &s), VEL_ERR_SUCCESS);

    struct Case {
        const char* what;
        void (*spoil)(vel_linear_mapping&);
    } cases[] = {
        {"header size 32", [](vel_linear_mapping& m) { m.header_size = 32; }},
        {"segment size 32", [](vel_linear_mapping& m) { m.segment_size = 32; }},
        {"rate 0", [](vel_linear_mapping& m) { m.rate = 0; }},
        {"more segments than room", [](vel_linear_mapping& m) { m.count = m.capacity + 1; }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that the damage from one does not reach the next.
        Mapping bad(24000000, {Seg(24000000, 100, 0)});
        c.spoil(bad.m);
        EXPECT_EQ(vel_linear_mapping_get_segment(&bad.m, &counter, &s), VEL_ERR_INVALIDDATA)
            << c.what;
    }
    EXPECT_EQ(vel_linear_mapping_get_segment(nullptr, &counter, &s), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_linear_mapping_get_segment(&mp.m, nullptr, &s), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_linear_mapping_get_segment(&mp.m, &counter, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(LinearMapping, AnEmptyMappingCountsFromTheCounterOrigin) {
    Mapping mp(24000000);
    const vel_union64 counter = U(36000000);
    // Filled with nonzero values, so that the comparison shows the lookup itself wrote the zero
    // segment. With no segments, time runs from counter 0 at the plain rate: 36000000 / 24000000 =
    // 1.5 s.
    vel_linear_mapping_segment s = Seg(1, 2, 3, 4, 5, 6, 7);
    ASSERT_EQ(vel_linear_mapping_get_segment(&mp.m, &counter, &s), VEL_ERR_SUCCESS);
    const vel_linear_mapping_segment zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);

    vel_ntime t{};
    int64_t delta = 99;
    uint32_t flags = 99;
    ASSERT_EQ(
        vel_linear_mapping_get_buffer_network_ntime_flags(&mp.m, &counter, &t, &delta, &flags),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(t.seconds, 1);
    EXPECT_EQ(t.nanoseconds, 500000000u);
    EXPECT_EQ(delta, 0);
    EXPECT_EQ(flags, 0u);

    // The inverse uses the same implied line, so 1.5 s must lead back to the same counter.
    const vel_ntime back{1, 500000000};
    vel_union64 x{};
    ASSERT_EQ(vel_linear_mapping_get_monotonic_time_for_buffer_ntime(&mp.m, &back, &x),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_union64_to_u64(x), 36000000u);
}

TEST(LinearMapping, BufferTimeDeltaAndFlagsOfACounter) {
    // The delta is handed out beside the buffer time and is not added to it: counter 1500 gives
    // 1.5 s even though its segment carries a delta of -1.5 s.
    Mapping mp(1000, {Seg(1000, 1, 0, 0, -1500000000, 3, 1), Seg(2000, 2, 0, 0, 250, 1, 2)});
    struct Case {
        uint64_t counter;
        vel_ntime time;
        int64_t delta;
        uint32_t flags;
    } cases[] = {
        {1500, {1, 500000000}, -1500000000, 3},
        {2500, {2, 500000000}, 250, 1},
    };
    for (const Case& c : cases) {
        const vel_union64 counter = U(c.counter);
        vel_ntime t{};
        int64_t delta = 0;
        uint32_t flags = 0;
        ASSERT_EQ(
            vel_linear_mapping_get_buffer_network_ntime_flags(&mp.m, &counter, &t, &delta, &flags),
            VEL_ERR_SUCCESS);
        EXPECT_EQ(t.seconds, c.time.seconds);
        EXPECT_EQ(t.nanoseconds, c.time.nanoseconds);
        EXPECT_EQ(delta, c.delta);
        EXPECT_EQ(flags, c.flags);
        // Either output alone is enough.
        int64_t delta_only = 0;
        EXPECT_EQ(vel_linear_mapping_get_buffer_network_ntime_flags(&mp.m, &counter, nullptr,
                                                                    &delta_only, nullptr),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(delta_only, c.delta);
    }

    const vel_union64 early = U(999);
    vel_ntime t{};
    EXPECT_EQ(
        vel_linear_mapping_get_buffer_network_ntime_flags(&mp.m, &early, &t, nullptr, nullptr),
        VEL_ERR_NODATA);
    // Asking for neither the time nor the delta is a bad argument, and that is reported even
    // though this counter also has no segment.
    EXPECT_EQ(
        vel_linear_mapping_get_buffer_network_ntime_flags(&mp.m, &early, nullptr, nullptr, nullptr),
        VEL_ERR_INVALIDPARAMETER);
    // Without a rate there is a delta (zero) but no buffer time.
    mp.m.rate = 0;
    // The same counter had no data a moment ago. With a rate of 0 the call succeeds with a zero
    // delta instead, so the rate decides before the segments do.
    int64_t delta = 5;
    EXPECT_EQ(
        vel_linear_mapping_get_buffer_network_ntime_flags(&mp.m, &early, nullptr, &delta, nullptr),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(delta, 0);
    EXPECT_EQ(
        vel_linear_mapping_get_buffer_network_ntime_flags(&mp.m, &early, &t, nullptr, nullptr),
        VEL_ERR_INVALIDDATA);
}

TEST(LinearMapping, SegmentLookupRefusesARateOfZero) {
    vel_linear_mapping m{};
    vel_linear_mapping_init(&m, 0, nullptr, 0);
    const vel_linear_mapping_segment s = Seg(0, 1, 0);
    const vel_union64 counter = U(5);
    vel_ntime t{};
    EXPECT_EQ(vel_linear_mapping_segment_get_buffer_ntime(&m, &s, &counter, &t),
              VEL_ERR_INVALIDDATA);
    // With a usable rate the time output may be null.
    m.rate = 1000;
    EXPECT_EQ(vel_linear_mapping_segment_get_buffer_ntime(&m, &s, &counter, nullptr),
              VEL_ERR_SUCCESS);
}

struct RoundTripCase {
    uint64_t rate;
    int32_t rate_correction;
};

// The rates lie on both sides of one tick a nanosecond, and 44100 does not divide 10^9, so
// truncation shows in different places. The corrections include both signs and zero.
const RoundTripCase ROUND_TRIP_CASES[] = {
    {24000000, 0},      {24000000, 1},         {24000000, -2},   {48000, 0},      {44100, 7},
    {1000000000, 1000}, {1000000000, -123456}, {30000000000, 5}, {1000000000, 0},
};

TEST(LinearMapping, CounterToBufferTimeAndBackLosesLessThanTheTruncations) {
    for (const RoundTripCase& c : ROUND_TRIP_CASES) {
        const vel_linear_mapping_segment s = Seg(5 * c.rate, 1000, 123456789, c.rate_correction);
        // The forward and the inverse each truncate about one nanosecond.
        const uint64_t tolerance = 2 * c.rate / VEL_NS_PER_SEC + 2;
        // The offsets cover the segment's start, the first tick, the ticks on both sides of a full
        // second, and about an hour, where an error in the correction would have added up.
        const uint64_t offsets[] = {
            0, 1, c.rate / 3, c.rate - 1, c.rate, 7 * c.rate + 12345, 3600 * c.rate + 1};
        for (uint64_t off : offsets) {
            const uint64_t x = s.x0 + off;
            const vel_ntime t = buffer_time(c.rate, s, x);
            vel_union64 back{};
            ASSERT_EQ(vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&s, U(c.rate),
                                                                                     &t, &back),
                      VEL_ERR_SUCCESS);
            // The counters are unsigned, so the check below subtracts the smaller from the larger
            // to avoid wrapping.
            const uint64_t x2 = vel_union64_to_u64(back);
            // Truncation toward zero of a negative correction can land one tick late.
            EXPECT_LE(x2 > x ? x2 - x : x - x2, tolerance)
                << "rate " << c.rate << " correction " << c.rate_correction << " +" << off;
        }
    }
}

TEST(LinearMapping, BufferTimeToCounterAndBackLosesLessThanOneTick) {
    for (const RoundTripCase& c : ROUND_TRIP_CASES) {
        const vel_linear_mapping_segment s = Seg(5 * c.rate, 1000, 123456789, c.rate_correction);
        // Nanoseconds a second that the correction adds, as in the forward formula. Widening the
        // correction before it meets the unsigned rate keeps negative values negative.
        const __int128 k = static_cast<__int128>(c.rate_correction) * VEL_NS_PER_SEC / c.rate;
        // The length of one tick, rounded down, with the correction counted by size whatever its
        // sign. It is 22675 ns at 44100 Hz without correction and 0 at 30 GHz, where only the
        // extra 2 ns below remain as room.
        const __int128 ns_per_tick = (VEL_NS_PER_SEC + (k < 0 ? -k : k)) / c.rate;
        // These run from the segment's exact start to one nanosecond short of an hour later. None
        // lies before the start, because the inverse refuses such times.
        const vel_ntime times[] = {{1000, 123456789},
                                   {1000, 123456790},
                                   {1000, 623456789},
                                   {1001, 123456789},
                                   {4600, 123456788}};
        for (const vel_ntime& t : times) {
            vel_union64 x{};
            ASSERT_EQ(vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&s, U(c.rate),
                                                                                     &t, &x),
                      VEL_ERR_SUCCESS);
            const vel_ntime t2 = buffer_time(c.rate, s, vel_union64_to_u64(x));
            const std::string what = "rate " + std::to_string(c.rate) + " correction " +
                                     std::to_string(c.rate_correction) + " at " +
                                     std::to_string(t.seconds) + "." +
                                     std::to_string(t.nanoseconds);
            // The inverse rounds down to a tick, so going back to time may fall short of the
            // requested moment but must not pass it.
            EXPECT_LE(ns_of(t2), ns_of(t)) << what;
            EXPECT_LE(static_cast<int64_t>(ns_of(t) - ns_of(t2)),
                      static_cast<int64_t>(ns_per_tick + 2))
                << what;
        }
    }
}

TEST(LinearMapping, InverseRefusesTimesItCannotReach) {
    // A recognisable value that must still be there after the refusals, as checked near the end.
    vel_union64 x = U(77);
    // One nanosecond before the segment's start at 10 s. The forward direction extends backwards
    // past the start, but the inverse does not.
    const vel_ntime before{9, 999999999};
    const vel_ntime later{11, 0};
    const vel_linear_mapping_segment s = Seg(480000, 10, 0);
    EXPECT_EQ(
        vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&s, U(48000), &before, &x),
        VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&s, U(0), &later, &x),
              VEL_ERR_INVALIDDATA);
    // A correction of -rate ticks a second stops buffer time: no inverse.
    const vel_linear_mapping_segment stopped = Seg(480000, 10, 0, -48000);
    // Here k = -48000 * 10^9 / 48000 = -10^9, so a counter second advances buffer time by 10^9 + k
    // = 0 ns and the division has no answer.
    EXPECT_EQ(vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&stopped, U(48000),
                                                                             &later, &x),
              VEL_ERR_INVALIDDATA);
    // The counter would pass 64 bits.
    const vel_linear_mapping_segment high = Seg(UINT64_MAX - 10, 0, 0);
    // The origin is 10 ticks below the 64-bit limit, and 11 s at 1000 ticks a second needs 11000
    // more.
    EXPECT_EQ(
        vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&high, U(1000), &later, &x),
        VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_union64_to_u64(x), 77u);
    EXPECT_EQ(vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(nullptr, U(1000),
                                                                             &later, &x),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(LinearMapping, InverseThroughAMappingPicksTheSegmentByBufferTime) {
    // The second segment starts its line anew at 5 s although its counter is 2000.
    Mapping mp(1000, {Seg(1000, 1, 0), Seg(2000, 5, 0)});
    // Buffer time jumps from 2 s to 5 s where the second segment starts, and times inside the gap
    // still go to the first one, since the choice is by buffer time alone. So 4.999 s gives 1000 +
    // 3999 = 4999, a counter beyond the second segment's x0, while 5 s gives 2000.
    struct Case {
        vel_ntime time;
        vel_error_t err;
        uint64_t counter;
    } cases[] = {
        {{0, 999999999}, VEL_ERR_NODATA, 0},     {{1, 500000000}, VEL_ERR_SUCCESS, 1500},
        {{4, 999000000}, VEL_ERR_SUCCESS, 4999}, {{5, 0}, VEL_ERR_SUCCESS, 2000},
        {{6, 250000000}, VEL_ERR_SUCCESS, 3250},
    };
    for (const Case& c : cases) {
        vel_union64 x{};
        ASSERT_EQ(vel_linear_mapping_get_monotonic_time_for_buffer_ntime(&mp.m, &c.time, &x), c.err)
            << c.time.seconds << "." << c.time.nanoseconds;
        if (c.err == VEL_ERR_SUCCESS) {
            EXPECT_EQ(vel_union64_to_u64(x), c.counter);
        }
    }
    // One more than the sixteen slots, with a time that was answered correctly just above, so the
    // refusal can only come from the count.
    mp.m.count = 17;
    vel_union64 x{};
    EXPECT_EQ(vel_linear_mapping_get_monotonic_time_for_buffer_ntime(&mp.m, &cases[1].time, &x),
              VEL_ERR_INVALIDDATA);
}

TEST(LinearMapping, ShiftMovesOriginAndBufferTimeTogether) {
    // A correction of 1000 at 10^9 ticks a second adds 1000 ns to each second, so one second on is
    // 8 s and 1000 ns. Shifting back must take away the same amount and restore the start exactly.
    vel_linear_mapping_segment s = Seg(5000000000, 7, 0, 1000);
    ASSERT_EQ(vel_linear_mapping_segment_shift_x_seconds(&s, U(1000000000), 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.x0, 6000000000u);
    EXPECT_EQ(s.seconds, 8u);
    EXPECT_EQ(s.nanoseconds, 1000u);
    ASSERT_EQ(vel_linear_mapping_segment_shift_x_seconds(&s, U(1000000000), -1), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.x0, 5000000000u);
    EXPECT_EQ(s.seconds, 7u);
    EXPECT_EQ(s.nanoseconds, 0u);
}

TEST(LinearMapping, ShiftedSegmentStaysOnTheSameLine) {
    // At 24 MHz a correction of one tick a second is 41 ns a second: a shift
    // that moved the start by 1 ns a second would leave the line.
    const uint64_t rate = 24000000;
    const vel_linear_mapping_segment original = Seg(100 * rate, 50, 7, 1);
    const vel_linear_mapping_segment negative = Seg(100 * rate, 50, 7, -5);
    for (const vel_linear_mapping_segment& base : {original, negative}) {
        for (int64_t n : {1, 3, 60, -1, -2, -40}) {
            vel_linear_mapping_segment shifted = base;
            ASSERT_EQ(vel_linear_mapping_segment_shift_x_seconds(&shifted, U(rate), n),
                      VEL_ERR_SUCCESS);
            // The product is signed and turns unsigned when added to x0; wrapping modulo 2^64
            // makes a negative n subtract.
            EXPECT_EQ(shifted.x0, base.x0 + n * static_cast<int64_t>(rate));
            // Sampling begins at the later of the two origins, so both segments are evaluated
            // forwards and truncation works the same way in both.
            const uint64_t from = std::max(base.x0, shifted.x0);
            for (uint64_t j = 0; j < 20; ++j) {
                // A seventh of a second plus a growing number of ticks puts the samples at uneven
                // fractions, spread over almost three seconds.
                const uint64_t x = from + j * (rate / 7) + j;
                const vel_ntime a = buffer_time(rate, base, x);
                const vel_ntime b = buffer_time(rate, shifted, x);
                // The match must be exact. A shift moves by whole seconds and k is a whole number
                // of nanoseconds, so the fraction that gets truncated is the same for both
                // segments.
                EXPECT_EQ(ns_of(a), ns_of(b)) << "shift " << n << " at +" << x - from;
            }
        }
    }
}

TEST(LinearMapping, ShiftBackAnswersTheSecondBeforeTheSegment) {
    // A tick boundary can fall just before the segment in force.
    vel_linear_mapping_segment s = Seg(480000, 10, 0);
    // A quarter of a second before the segment's start. After the shift the segment begins at
    // 432000 and 9 s, so 0.75 s * 48000 = 36000 ticks on gives 468000.
    const vel_ntime boundary{9, 750000000};
    vel_union64 x{};
    EXPECT_EQ(
        vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&s, U(48000), &boundary, &x),
        VEL_ERR_INVALIDDATA);
    ASSERT_EQ(vel_linear_mapping_segment_shift_x_seconds(&s, U(48000), -1), VEL_ERR_SUCCESS);
    ASSERT_EQ(
        vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(&s, U(48000), &boundary, &x),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_union64_to_u64(x), 468000u);
}

TEST(LinearMapping, ShiftRefusesToLeaveTheRangeAndChangesNothing) {
    const uint64_t rate = 48000;
    // The borrowing case has k = 10^9 / 48000 = 20833 ns, so going back from exactly 1 s would end
    // 20833 ns below zero. The upper limit applies to the seconds field: 999999999.5 s plus one
    // gives 1000000000 whole seconds and is accepted, while plus two is not. A shift of 0 succeeds
    // even with a rate of 0, because nothing has to be computed.
    struct Case {
        const char* what;
        vel_linear_mapping_segment segment;
        uint64_t rate;
        int64_t n;
        vel_error_t err;
    } cases[] = {
        {"x0 below one second back", Seg(rate - 1, 10, 0), rate, -1, VEL_ERR_INVALIDDATA},
        {"buffer time below 0 s", Seg(10 * rate, 0, 5), rate, -1, VEL_ERR_INVALIDDATA},
        {"a correction that borrows below 0 s", Seg(10 * rate, 1, 0, 1), rate, -1,
         VEL_ERR_INVALIDDATA},
        {"x0 beyond 64 bits", Seg(UINT64_MAX - rate + 1, 10, 0), rate, 1, VEL_ERR_INVALIDDATA},
        {"seconds beyond 10^9", Seg(0, 999999999, 500000000), rate, 2, VEL_ERR_INVALIDDATA},
        {"seconds at 10^9", Seg(0, 999999999, 500000000), rate, 1, VEL_ERR_SUCCESS},
        {"rate 0", Seg(10 * rate, 10, 0), 0, 1, VEL_ERR_INVALIDDATA},
        {"no shift at all", Seg(10 * rate, 10, 0), 0, 0, VEL_ERR_SUCCESS},
    };
    for (const Case& c : cases) {
        vel_linear_mapping_segment s = c.segment;
        ASSERT_EQ(vel_linear_mapping_segment_shift_x_seconds(&s, U(c.rate), c.n), c.err) << c.what;
        // A refused shift must not leave a half-moved segment with a new x0 and an old time, so
        // the bytes are compared as a whole. The shift by 0 succeeds and must leave them alone
        // too.
        if (c.err != VEL_ERR_SUCCESS || c.n == 0) {
            EXPECT_EQ(std::memcmp(&s, &c.segment, sizeof s), 0) << c.what;
        }
    }
    EXPECT_EQ(vel_linear_mapping_segment_shift_x_seconds(nullptr, U(rate), 1),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(LinearMapping, AFullMappingDropsItsOldestSegment) {
    Mapping mp(1000);
    for (uint64_t i = 1; i <= 17; ++i) {
        const vel_linear_mapping_segment s = Seg(i * 1000, static_cast<uint32_t>(i), 0, 0, 0, 0, i);
        ASSERT_EQ(vel_linear_mapping_push_segment(&mp.m, &s), VEL_ERR_SUCCESS);
    }
    ASSERT_EQ(mp.m.count, 16u);
    // Sequence 1 is gone and the rest have moved down one slot, so slot 0 holds 2 and slot 15
    // holds 17. Index order stays age order, which the lookups and the tests that read the last
    // slot as the newest depend on.
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(mp.slots[i].sequence, i + 2u);
    }
    // A mapping that was never initialised has no slots to write to.
    vel_linear_mapping none{};
    const vel_linear_mapping_segment s{};
    EXPECT_EQ(vel_linear_mapping_push_segment(&none, &s), VEL_ERR_INVALIDPARAMETER);
}

TEST(LinearMapping, DecodesAHostOrderSegmentSlot) {
    // The fields follow one another without padding, 40 bytes in little-endian order. The delta is
    // in two's complement: its low half 0xa697d100 under a high half of all ones is -1500000000.
    const uint8_t slot[] = {
        0x00, 0x2d, 0x31, 0x01, 0x00, 0x00, 0x00, 0x00,  // x0 20000000
        0x64, 0x00, 0x00, 0x00,                          // seconds 100
        0x00, 0x65, 0xcd, 0x1d,                          // nanoseconds 500000000
        0x00, 0xd1, 0x97, 0xa6, 0xff, 0xff, 0xff, 0xff,  // network delta -1500000000
        0xfe, 0xff, 0xff, 0xff,                          // rate correction -2
        0x03, 0x00, 0x00, 0x00,                          // flags: delta valid, sync
        0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence 42
    };
    vel_linear_mapping_segment s{};
    // One byte short is bad data when decoding, but a bad argument when encoding below, where the
    // length describes the caller's own buffer.
    EXPECT_EQ(vel_linear_mapping_segment_decode(slot, sizeof slot - 1, &s), VEL_ERR_INVALIDDATA);
    ASSERT_EQ(vel_linear_mapping_segment_decode(slot, sizeof slot, &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.x0, 20000000u);
    EXPECT_EQ(s.seconds, 100u);
    EXPECT_EQ(s.nanoseconds, 500000000u);
    EXPECT_EQ(s.network_delta_ns, -1500000000);
    EXPECT_EQ(s.rate_correction, -2);
    EXPECT_EQ(s.flags, VEL_LINEAR_MAPPING_FLAG_DELTA_VALID | VEL_LINEAR_MAPPING_FLAG_SYNC);
    EXPECT_EQ(s.sequence, 42u);

    uint8_t out[40] = {};
    EXPECT_EQ(vel_linear_mapping_segment_encode(&s, out, sizeof out - 1), VEL_ERR_INVALIDPARAMETER);
    ASSERT_EQ(vel_linear_mapping_segment_encode(&s, out, sizeof out), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::memcmp(out, slot, sizeof slot), 0);
}

}  // namespace
