/*
 * Checks vel_ptp_time arithmetic, text and conversions. A time is a count of seconds plus a
 * nanosecond word that also holds the sign bit, so a value has a sign and a magnitude rather than
 * a two's complement form. The table-driven cases build operands with T, call one function per row
 * and compare the result word by word, with the operands printed in the failure message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clocking/vel_ptp_time.h"

namespace {

// Signed seconds and nanoseconds, written the way the cases read.
vel_ptp_time T(bool negative, uint32_t seconds, uint32_t nanoseconds) {
    // The nanoseconds passed in must leave the sign bit clear, or POS would still give a negative
    // time. Nothing is normalised here, so 1500000000 stays as written.
    return vel_ptp_time{seconds, nanoseconds | (negative ? VEL_PTP_TIME_SIGN : 0u)};
}
constexpr bool POS = false;
constexpr bool NEG = true;

void expect_time(const vel_ptp_time& got, const vel_ptp_time& want, const std::string& what) {
    // The raw words are compared, so a zero with its sign bit set fails against T(POS, 0, 0)
    // although both mean zero.
    EXPECT_EQ(got.seconds, want.seconds) << what;
    EXPECT_EQ(got.nanoseconds, want.nanoseconds) << what;
}

std::string text(const vel_ptp_time& t) {
    // The returned string copies the characters before buf goes out of scope. Callers build their
    // messages before checking, so the formatter runs in passing cases too.
    char buf[VEL_PTP_TIME_STRING_SIZE];
    return vel_ptp_time_to_string(&t, buf);
}

// Like signs add their magnitudes; unlike signs subtract the smaller from the larger and keep the
// larger one's sign. Both operand orders must give identical words.
TEST(PtpTime, AdditionFollowsSignAndMagnitude) {
    struct Case {
        vel_ptp_time a, b, sum;
    } cases[] = {
        {T(POS, 1, 400000000), T(NEG, 0, 600000000), T(POS, 0, 800000000)},
        {T(NEG, 1, 400000000), T(POS, 0, 600000000), T(NEG, 0, 800000000)},
        {T(POS, 0, 500000000), T(NEG, 0, 500000000), T(POS, 0, 0)},  // zero has the sign clear
        {T(NEG, 7, 5), T(POS, 7, 5), T(POS, 0, 0)},
        {T(POS, 0, 700000000), T(POS, 0, 600000000), T(POS, 1, 300000000)},  // carry
        {T(NEG, 0, 700000000), T(NEG, 2, 600000000), T(NEG, 3, 300000000)},
        {T(POS, 2, 100000000), T(NEG, 0, 300000000), T(POS, 1, 800000000)},  // borrow
        {T(NEG, 0, 300000000), T(POS, 2, 100000000), T(POS, 1, 800000000)},  // larger one's sign
        {T(POS, 0, 1500000000), T(POS, 0, 0), T(POS, 1, 500000000)},         // unnormalised input
        {T(POS, 0xffffffffu, 999999999), T(NEG, 0xffffffffu, 999999998), T(POS, 0, 1)},
    };
    for (const Case& c : cases) {
        vel_ptp_time r{};
        vel_ptp_time_add(&r, &c.a, &c.b);
        expect_time(r, c.sum, text(c.a) + " + " + text(c.b));
        vel_ptp_time_add(&r, &c.b, &c.a);
        expect_time(r, c.sum, text(c.b) + " + " + text(c.a));
    }
}

TEST(PtpTime, SubtractionAddsTheNegation) {
    struct Case {
        vel_ptp_time a, b, difference;
    } cases[] = {
        {T(POS, 1, 0), T(POS, 1, 0), T(POS, 0, 0)},
        {T(POS, 0, 200000000), T(POS, 0, 500000000), T(NEG, 0, 300000000)},
        {T(NEG, 0, 200000000), T(NEG, 0, 500000000), T(POS, 0, 300000000)},
        {T(POS, 1, 0), T(NEG, 0, 500000000), T(POS, 1, 500000000)},
        {T(POS, 0, 0), T(POS, 0, 0), T(POS, 0, 0)},
        {T(POS, 5, 0), T(POS, 0, 1), T(POS, 4, 999999999)},
    };
    for (const Case& c : cases) {
        vel_ptp_time r{};
        vel_ptp_time_sub(&r, &c.a, &c.b);
        expect_time(r, c.difference, text(c.a) + " - " + text(c.b));
    }
}

TEST(PtpTime, ResultMayOverwriteAnOperand) {
    vel_ptp_time a = T(POS, 1, 900000000);
    const vel_ptp_time b = T(POS, 0, 200000000);
    // The result shares storage with the first operand, so writing a field before all inputs are
    // read could spoil the carry in 1.9 s + 0.2 s = 2.1 s.
    vel_ptp_time_add(&a, &a, &b);
    expect_time(a, T(POS, 2, 100000000), "in place");
    // Now the second operand is overwritten: 0.2 s - 2.1 s is -1.9 s.
    vel_ptp_time_sub(&a, &b, &a);
    expect_time(a, T(NEG, 1, 900000000), "in place, second operand");
}

// The product is t * ppb / 10^9, so 10 s at 1000 ppb gives 10000 ns. INT32_MIN turns 1 s into
// -2.147483648 s, a magnitude that a positive int32_t can't hold.
TEST(PtpTime, MultiplicationByPartsPerBillion) {
    struct Case {
        vel_ptp_time t;
        int64_t ppb;
        vel_ptp_time product;
    } cases[] = {
        {T(POS, 10, 0), 1000, T(POS, 0, 10000)},
        {T(POS, 10, 0), -1000, T(NEG, 0, 10000)},
        {T(NEG, 10, 0), -1000, T(POS, 0, 10000)},
        {T(NEG, 10, 0), 1000, T(NEG, 0, 10000)},
        {T(NEG, 10, 0), 0, T(POS, 0, 0)},
        {T(POS, 1, 500000000), 1000000000, T(POS, 1, 500000000)},  // whole and fraction add up
        {T(POS, 0, 999999999), 999999999, T(POS, 0, 999999998)},   // fraction truncates
        {T(POS, 3, 0), 2000000000, T(POS, 6, 0)},
        {T(POS, 1, 0), INT32_MIN, T(NEG, 2, 147483648)},
        // Only the low 32 bits count: 2^32 + 1000 is 1000, 2^32 - 1 is -1.
        {T(POS, 10, 0), (int64_t{1} << 32) + 1000, T(POS, 0, 10000)},
        {T(POS, 10, 0), (int64_t{1} << 32) - 1, T(NEG, 0, 10)},
        // (2^32 - 1) s * 999999999 ppb: the whole product needs 62 bits.
        {T(POS, 0xffffffffu, 0), 999999999, T(POS, 4294967290u, 705032705)},
    };
    for (const Case& c : cases) {
        vel_ptp_time r{};
        vel_ptp_time_mult_ppb_64(&r, &c.t, c.ppb);
        expect_time(r, c.product, text(c.t) + " * " + std::to_string(c.ppb) + " ppb");
    }
}

TEST(PtpTime, DivisionKeepsTheSignAndByZeroGivesZero) {
    struct Case {
        vel_ptp_time t;
        uint32_t n;
        vel_ptp_time quotient;
    } cases[] = {
        {T(POS, 10, 0), 3, T(POS, 3, 333333333)},
        {T(NEG, 10, 0), 3, T(NEG, 3, 333333333)},
        {T(POS, 10, 600000000), 2, T(POS, 5, 300000000)},
        {T(POS, 7, 0), 0, T(POS, 0, 0)},
        {T(NEG, 0, 1), 3, T(POS, 0, 0)},
        {T(POS, 0xffffffffu, 999999999), 1, T(POS, 0xffffffffu, 999999999)},
    };
    for (const Case& c : cases) {
        // Starts non-zero so that division by zero has to store its zero; returning early without
        // writing would leave {1, 1}.
        vel_ptp_time r{1, 1};
        vel_ptp_time_div(&r, &c.t, c.n);
        expect_time(r, c.quotient, text(c.t) + " / " + std::to_string(c.n));
    }
}

// Signs are dropped: -3 s over 1.5 s gives 2.0. That value is still in r at the second call, so
// the 0.0 for a zero divisor must really be written.
TEST(PtpTime, RatioOfMagnitudes) {
    const vel_ptp_time a = T(NEG, 3, 0);
    const vel_ptp_time b = T(POS, 1, 500000000);
    const vel_ptp_time zero = T(POS, 0, 0);
    double r = -1;
    vel_ptp_time_div_ratio(&r, &a, &b);
    EXPECT_DOUBLE_EQ(r, 2.0);
    vel_ptp_time_div_ratio(&r, &a, &zero);
    EXPECT_DOUBLE_EQ(r, 0.0);
}

TEST(PtpTime, TextShowsSignSecondsAndNineDigits) {
    EXPECT_EQ(text(T(NEG, 3, 7)), "-3.000000007");
    EXPECT_EQ(text(T(POS, 3, 0)), " 3.000000000");
    EXPECT_EQ(text(T(POS, 4294967295u, 999999999)), " 4294967295.999999999");
    // An unnormalised magnitude has ten digits of nanoseconds: cut, not overrun.
    char buf[VEL_PTP_TIME_STRING_SIZE];
    // 0x7fffffff is 2147483647, so the full text would need a sign, ten digits, a point and ten
    // more digits: 22 characters before the terminator.
    const vel_ptp_time wide = T(NEG, 4294967295u, 0x7fffffff);
    EXPECT_EQ(vel_ptp_time_to_string(&wide, buf), buf);
    EXPECT_EQ(std::strlen(buf), VEL_PTP_TIME_STRING_SIZE - 1);
}

TEST(PtpTime, NanosecondConversionsRoundTrip) {
    const int64_t values[] = {0, 1, -1, 999999999, -1000000000, 1500000000, -4294967295999999999};
    for (int64_t ns : values) {
        vel_ptp_time t{};
        ASSERT_EQ(vel_ptp_time_from_nanoseconds(&t, ns), VEL_ERR_SUCCESS) << ns;
        // Without the mask, the sign bit would make a normalised negative time look larger than a
        // second.
        EXPECT_LT(t.nanoseconds & VEL_PTP_TIME_NS_MASK, VEL_NS_PER_SEC) << ns;
        EXPECT_EQ(vel_ptp_time_to_nanoseconds(&t), ns);
    }
    vel_ptp_time t = T(POS, 1, 2);
    // Both magnitudes need more seconds than 32 bits hold; 4294967296000000000 ns is exactly 2^32
    // s, one past the limit.
    EXPECT_EQ(vel_ptp_time_from_nanoseconds(&t, INT64_MIN), VEL_ERR_RANGE);
    EXPECT_EQ(vel_ptp_time_from_nanoseconds(&t, 4294967296000000000), VEL_ERR_RANGE);
    expect_time(t, T(POS, 1, 2), "unchanged after RANGE");
}

// Whole seconds come from counter / rate, and the remainder is scaled to nanoseconds and
// truncated: 47999 counts at 48000 per second are 999979166.67 ns, stored as 999979166.
TEST(PtpTime, CounterBecomesSecondsAndNanoseconds) {
    struct Case {
        uint64_t counter, rate;
        vel_ptp_time time;
    } cases[] = {
        {24000000ull * 100 + 12000000, 24000000, T(POS, 100, 500000000)},
        {47999, 48000, T(POS, 0, 999979166)},
        // remainder * 10^9 passes 64 bits at this rate.
        {30000000000ull - 1, 30000000000ull, T(POS, 0, 999999999)},
    };
    for (const Case& c : cases) {
        vel_ptp_time t{};
        ASSERT_EQ(vel_ptp_time_from_counter(&t, c.counter, c.rate), VEL_ERR_SUCCESS);
        expect_time(t, c.time, std::to_string(c.counter) + " at " + std::to_string(c.rate));
    }
    vel_ptp_time t{};
    EXPECT_EQ(vel_ptp_time_from_counter(&t, 5, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_ptp_time_from_counter(&t, UINT64_MAX, 1), VEL_ERR_RANGE);
}

TEST(PtpTime, TwoWordCountsKeepTheHighWordFirst) {
    const vel_union64 u = vel_union64_from_u64(0x0123456789abcdefull);
    EXPECT_EQ(u.high, 0x01234567u);
    EXPECT_EQ(u.low, 0x89abcdefu);
    EXPECT_EQ(vel_union64_to_u64(u), 0x0123456789abcdefull);
}

}  // namespace
