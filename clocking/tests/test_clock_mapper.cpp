/*
 * Checks the path from a sender's timestamp mapping to the segments that describe buffer time and
 * its distance from PTP time. The first tests evaluate a mapping at a counter value and decode its
 * two binary layouts; the next ones do the same for the CLKMAP datagram, which carries a list of
 * segments. The rest drive the extension step by step: a call takes the current mapping and
 * counter, and adds a segment, reports that the newest one is far enough ahead, or fails. State
 * carries over from one call to the next, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clocking/clock_mapper.h"
#include "clocking/tests/clocking_test_support.h"
#include "clocking/vel_timestamp_mapping.h"
#include "test_support/ts_bytes.h"

namespace {

using vek_test::hex;
using ClockTest::Ptp;

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Pairs the counter time x0 with the PTP time y0, both given in nanoseconds; fields not set here
// stay zero.
vel_timestamp_clock_mapping_t Mapping(int64_t x0_ns, int64_t y0_ns, int32_t ppb,
                                      uint32_t reset = 0) {
    vel_timestamp_clock_mapping_t m{};
    m.x0 = Ptp(x0_ns);
    m.y0 = Ptp(y0_ns);
    m.ppb = ppb;
    m.reset = reset;
    return m;
}

// --- Timestamp mappings ----------------------------------------------------------------------

TEST(TimestampMapping, EvaluatesThroughItsRate) {
    // The expected value is y0 plus the elapsed time, stretched by ppb. The elapsed time is
    // counter / rate minus x0, so for the 24 MHz case 36000000 ticks are 1.5 s, less x0 of 1 s,
    // which leaves 0.5 s. At 1000 ppb, 10 s gain 10^10 * 1000 / 10^9 = 10000 ns.
    struct Case {
        const char* what;
        int64_t x0, y0;
        int32_t ppb;
        uint64_t rate, counter;
        int64_t expected;
    } cases[] = {
        {"at x0 gives y0", 5000000000, 1700000000000000000, 0, 1000000000, 5000000000,
         1700000000000000000},
        {"one second on at 0 ppb", 5000000000, 100000000000, 0, 1000000000, 6000000000,
         101000000000},
        {"10 s on at 1000 ppb gains 10 us", 0, 100000000000, 1000, 1000000000, 10000000000,
         110000010000},
        {"negative ppb loses", 0, 100000000000, -1000, 1000000000, 10000000000, 109999990000},
        {"a 24 MHz counter", 1000000000, 0, 0, 24000000, 36000000, 500000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vel_timestamp_clock_mapping_t m = Mapping(c.x0, c.y0, c.ppb);
        vel_ptp_time out{};
        ASSERT_EQ(
            vel_timestamp_clock_mapping_evaluate(&m, c.rate, vel_union64_from_u64(c.counter), &out),
            VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_ptp_time_to_nanoseconds(&out), c.expected);
    }
}

// The first counter is a single nanosecond before x0, so the boundary itself is pinned: the table
// above accepts a counter equal to x0. A mapping that lies ahead of the counter is bad data, while
// a rate of zero is a bad argument.
TEST(TimestampMapping, RefusesACounterBeforeX0AndRateZero) {
    const vel_timestamp_clock_mapping_t m = Mapping(5000000000, 0, 0);
    vel_ptp_time out{};
    EXPECT_EQ(vel_timestamp_clock_mapping_evaluate(&m, 1000000000, vel_union64_from_u64(4999999999),
                                                   &out),
              VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_timestamp_clock_mapping_evaluate(&m, 0, vel_union64_from_u64(6000000000), &out),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(TimestampMappingDatagram, DecodesTheHandWrittenLayout) {
    const std::vector<uint8_t> bytes =
        hex("0102"               // protocol word, BE
            "0030"               // length 48, BE
            "0007"               // sequence number 7, BE
            "00aa"               // opcode, BE
            "0000"               // status
            "0000"               // reserved
            "05000000 00e1f505"  // x0: 5 s, 100000000 ns (host order)
            "10000000 00000000"  // y0: 16 s, 0 ns
            "e8030000"           // ppb 1000
            "feffffff"           // calibration ppb -2
            "0a000000"           // pull-up ppb 10
            "01000000"           // reset 1
            "3412"               // mapping sequence 0x1234
            "0100");             // sync 1
    ASSERT_EQ(bytes.size(), 48u);
    vel_timestamp_clock_veva_mapping_t d{};
    ASSERT_EQ(vel_timestamp_clock_veva_mapping_decode(bytes.data(), bytes.size(), &d),
              VEL_ERR_SUCCESS);
    // The four leading words are big-endian and the mapping after them is in host order, so "0007"
    // reads as 7 while "3412" reads as 0x1234. The expected bytes therefore hold on a
    // little-endian host.
    EXPECT_EQ(d.protocol, 0x0102);
    EXPECT_EQ(d.length, 48);
    EXPECT_EQ(d.sequence, 7);
    EXPECT_EQ(d.opcode, 0xaa);
    EXPECT_EQ(d.x0.seconds, 5u);
    EXPECT_EQ(d.x0.nanoseconds, 100000000u);
    EXPECT_EQ(d.y0.seconds, 16u);
    EXPECT_EQ(d.ppb, 1000);
    EXPECT_EQ(d.calibration_ppb, -2);
    EXPECT_EQ(d.pullup_ppb, 10);
    EXPECT_EQ(d.reset, 1u);
    EXPECT_EQ(d.mapping_sequence, 0x1234);
    EXPECT_EQ(d.sync, 1);

    // Encoding the decoded struct must give back the same 48 bytes, which also covers the zero
    // status and reserved words that have no check of their own above.
    uint8_t again[48];
    ASSERT_EQ(vel_timestamp_clock_veva_mapping_encode(&d, again, sizeof again), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(again, again + 48), bytes);
    EXPECT_EQ(vel_timestamp_clock_veva_mapping_decode(bytes.data(), 47, &d), VEL_ERR_INVALIDDATA);
}

// The length must match exactly: 35 bytes and 37 bytes are both refused, unlike the CLKMAP
// datagram below, which may be shorter than its full size.
TEST(TimestampMappingDatagram, RawFormIsExactlyThirtySixBytes) {
    const std::vector<uint8_t> bytes =
        hex("05000000 00000000"  // x0 5 s
            "06000000 f4010080"  // y0 -6.0000005 s
            "32000000"           // ppb 50
            "00000000"           // calibration
            "00000000"           // pull-up
            "00000000"           // reset
            "0900 0000");        // sequence 9, pad
    vel_timestamp_clock_mapping_t m{};
    ASSERT_EQ(vel_timestamp_clock_raw_mapping_decode(bytes.data(), bytes.size(), &m),
              VEL_ERR_SUCCESS);
    // The sign sits in the top bit of the nanoseconds word. The bytes f4010080 read as 0x800001f4,
    // so the bit is set and 500 ns remain, giving -(6 s + 500 ns) = -6000000500.
    EXPECT_EQ(vel_ptp_time_to_nanoseconds(&m.y0), -6000000500);
    EXPECT_EQ(m.ppb, 50);
    EXPECT_EQ(m.sequence, 9);
    EXPECT_EQ(vel_timestamp_clock_raw_mapping_decode(bytes.data(), 35, &m), VEL_ERR_INVALIDDATA);
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(vel_timestamp_clock_raw_mapping_decode(longer.data(), longer.size(), &m),
              VEL_ERR_INVALIDDATA);
}

// --- CLKMAP datagram -------------------------------------------------------------------------

std::string ClkmapHead(const std::string& count, const std::string& capacity,
                       const std::string& header, const std::string& segment) {
    // The head is 40 bytes: 4 of magic, 12 of name, 8 of rate and four 4-byte fields. The segments
    // start right after it.
    return "aaaaaaaa"                   // magic
           "434c4b4d4150 000000000000"  // "CLKMAP" and six zero bytes
           "00e1f50500000000"           // rate 100000000
           + count + capacity + header + segment;
}

// A segment takes 40 bytes, 8 + 4 + 4 + 8 + 4 + 4 + 8, in host order.
const std::string kSegmentA =
    "0010a5d4e8000000"   // x0 1000000000000
    "64000000"           // seconds 100
    "00000000"           // nanoseconds 0
    "00f2052a01000000"   // network delta 5000000000
    "0a000000"           // rate correction 10
    "01000000"           // flags: delta valid
    "0500000000000000";  // sequence 5
const std::string kSegmentB =
    "00e8764817000000"   // x0 100000000000
    "65000000"           // seconds 101
    "00000000"           // nanoseconds
    "00f2052a01000000"   // network delta
    "f6ffffff"           // rate correction -10
    "03000000"           // flags: delta valid, sync
    "0600000000000000";  // sequence 6

// The datagram has room for sixteen segments, 40 + 16 * 40 = 680 bytes. Two are filled and the
// other fourteen are zero, so the encoder must also write zeros for unused slots to match.
TEST(ClkmapDatagram, DecodesCountSegmentsFromTheFixedStride) {
    const std::vector<uint8_t> bytes =
        hex(ClkmapHead("02000000", "10000000", "18000000", "28000000") + kSegmentA + kSegmentB +
            Repeat("00", 14 * 40));
    ASSERT_EQ(bytes.size(), CLOCK_MAPPER_MESSAGE_SIZE);
    clock_mapper_message m{};
    ASSERT_EQ(clock_mapper_message_decode(bytes.data(), bytes.size(), &m), VEL_ERR_SUCCESS);
    EXPECT_EQ(m.rate, 100000000u);
    ASSERT_EQ(m.count, 2u);
    EXPECT_EQ(m.segments[0].x0, 1000000000000u);
    EXPECT_EQ(m.segments[0].seconds, 100u);
    EXPECT_EQ(m.segments[0].network_delta_ns, 5000000000);
    EXPECT_EQ(m.segments[0].rate_correction, 10);
    EXPECT_EQ(m.segments[0].sequence, 5u);
    EXPECT_EQ(m.segments[1].rate_correction, -10);
    EXPECT_EQ(m.segments[1].flags, 3u);

    // Round trip through the encoder over the same mapping.
    vel_linear_mapping mapping{};
    // Initialising leaves a mapping empty, so the count is set by hand to expose the two decoded
    // segments already lying in the slots.
    vel_linear_mapping_init(&mapping, m.rate, m.segments, 16);
    mapping.count = 2;
    uint8_t again[CLOCK_MAPPER_MESSAGE_SIZE];
    ASSERT_EQ(clock_mapper_message_encode(&mapping, again, sizeof again), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(again, again + sizeof again), bytes);
}

TEST(ClkmapDatagram, RefusesBadHeadsAndShortDatagrams) {
    struct Case {
        const char* what;
        std::string head;
        size_t length;  // 0: all 680
    } cases[] = {
        {"count 0", ClkmapHead("00000000", "10000000", "18000000", "28000000"), 0},
        {"count 17", ClkmapHead("11000000", "10000000", "18000000", "28000000"), 0},
        {"capacity 17", ClkmapHead("02000000", "11000000", "18000000", "28000000"), 0},
        {"header size 23", ClkmapHead("02000000", "10000000", "17000000", "28000000"), 0},
        {"segment size 32", ClkmapHead("02000000", "10000000", "18000000", "20000000"), 0},
        {"shorter than its two segments",
         ClkmapHead("02000000", "10000000", "18000000", "28000000"), 40 + 40 + 39},
        {"cut inside the head", ClkmapHead("01000000", "10000000", "18000000", "28000000"), 39},
    };
    // The bytes behind the head are well formed and fill the datagram, 40 + 2 * 40 + 560 = 680, so
    // a refusal can only come from the head or from the shortened length. The 119-byte case is one
    // byte short of two whole segments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = hex(c.head + kSegmentA + kSegmentB + Repeat("00", 560));
        clock_mapper_message m{};
        EXPECT_EQ(clock_mapper_message_decode(bytes.data(), c.length ? c.length : bytes.size(), &m),
                  VEL_ERR_INVALIDDATA);
    }
    // Exactly the bytes two segments need is enough, and larger size fields are allowed.
    const std::vector<uint8_t> exact =
        hex(ClkmapHead("02000000", "00000000", "20000000", "30000000") + kSegmentA + kSegmentB);
    // These 120 bytes are 40 + 2 * 40 although the segment size field says 48, so the stride does
    // not follow that field. Capacity 0 passes with two segments present, whereas capacity 17 is
    // refused above.
    clock_mapper_message m{};
    EXPECT_EQ(clock_mapper_message_decode(exact.data(), exact.size(), &m), VEL_ERR_SUCCESS);
}

// --- Segment extension -----------------------------------------------------------------------

constexpr uint64_t kRate = 1000000000;
constexpr int64_t kPtpBase = 1700000000000000000;  // PTP time at counter 0 of the tests

// Keeps the state between calls. At the default rate of 10^9 a counter tick is one nanosecond, so
// counter values in the tests read directly as times.
struct Extender {
    clock_mapper_state state{};
    Extender(uint64_t rate = kRate) { clock_mapper_state_init(&state, rate); }

    vel_error_t Extend(const vel_timestamp_clock_mapping_t& m, uint64_t x,
                       clock_mapper_extension* out,
                       clock_mapper_rule rule = CLOCK_MAPPER_RULE_MAPPER) {
        return clock_mapper_extend(&state, &m, nullptr, rule, x, out);
    }
    // Segments are kept oldest first, so the newest is the last one counted. At least one must
    // exist, or the index wraps below zero.
    const vel_linear_mapping_segment& Newest() const {
        return state.segments[state.mapping.count - 1];
    }
};

TEST(ClockMapperExtension, PlaceholderThenFirstSegmentThenLaterOnes) {
    Extender e;
    const vel_timestamp_clock_mapping_t m = Mapping(0, kPtpBase, 0);
    clock_mapper_extension ext{};

    // A placeholder on the counter's own second, with no delta.
    ASSERT_EQ(e.Extend(m, 10500000000, &ext), VEL_ERR_SUCCESS);
    // The counter stands at 10.5 s and the placeholder starts on the whole second below it, 10 s.
    ASSERT_EQ(ext.added, 1u);
    EXPECT_EQ(e.Newest().x0, 10000000000u);
    EXPECT_EQ(e.Newest().seconds, 10u);  // the empty mapping's buffer time: counter / rate
    EXPECT_EQ(e.Newest().flags, 0u);
    EXPECT_EQ(e.Newest().network_delta_ns, 0);
    EXPECT_EQ(e.Newest().sequence, 1u);
    EXPECT_TRUE(e.state.first_mapping);

    // The first real segment starts a whole second after the later of x and
    // the newest start, with delta = PTP - buffer time there.
    ASSERT_EQ(e.Extend(m, 10600000000, &ext), VEL_ERR_SUCCESS);
    // Here x = 10.6 s is later than the placeholder's 10 s, and the next whole second that lies at
    // least one second on is 12 s. PTP time there is kPtpBase + 12 s and buffer time is 12 s, so
    // the delta is kPtpBase.
    ASSERT_EQ(ext.added, 1u);
    EXPECT_EQ(e.Newest().x0, 12000000000u);
    EXPECT_EQ(e.Newest().seconds, 12u);
    EXPECT_EQ(e.Newest().network_delta_ns, kPtpBase);
    EXPECT_EQ(e.Newest().flags, VEL_LINEAR_MAPPING_FLAG_DELTA_VALID);
    EXPECT_EQ(e.Newest().sequence, 2u);
    EXPECT_FALSE(e.state.first_mapping);

    // More than a second ahead of x already: nothing.
    ASSERT_EQ(e.Extend(m, 10900000000, &ext), VEL_ERR_SUCCESS);
    // The newest start, 12 s, is 1.1 s ahead of 10.9 s.
    EXPECT_EQ(ext.added, 0u);
    EXPECT_EQ(ext.future, 1u);
    EXPECT_EQ(e.state.mapping.count, 2u);

    // A later one on a sender running 100 ppm fast: ppr pulls the segment to
    // reach y2 one counter second after its start.
    const vel_timestamp_clock_mapping_t fast = Mapping(12000000000, kPtpBase + 12000000000, 100000);
    // At 11 s the lead is exactly one second, which no longer counts as far enough ahead. The
    // newest start is now the later of the two, so the new segment begins at 12 + 1 = 13 s.
    ASSERT_EQ(e.Extend(fast, 11000000000, &ext), VEL_ERR_SUCCESS);
    ASSERT_EQ(ext.added, 1u);
    EXPECT_EQ(e.Newest().x0, 13000000000u);
    EXPECT_EQ(e.Newest().network_delta_ns, kPtpBase);
    // y2 at 14 s = base + 14 s + 200 us; t1 = base + 13 s: ppr = 200000 ns/s.
    EXPECT_EQ(e.state.last_ppr, 200000);
    // The delta is left alone although the sender is already 100 us ahead at 13 s. The correction
    // makes up that 100 us and the further 100 us gained by 14 s. At 10^9 ticks a second the field
    // equals ppr.
    EXPECT_EQ(e.Newest().rate_correction, 200000);
    EXPECT_EQ(ext.reported_error_ns, 200000);
}

TEST(ClockMapperExtension, RateCorrectionFieldScalesWithTheCounterRate) {
    // 24 MHz and 50 ppb on the first real segment: 50 * 24e6 / 1e9 = 1.2 -> 1.
    Extender e(24000000);
    const vel_timestamp_clock_mapping_t m = Mapping(0, kPtpBase, 50);
    clock_mapper_extension ext{};
    // The first call only places the placeholder; the second, one tick later, adds the first real
    // segment, the one that carries the correction.
    ASSERT_EQ(e.Extend(m, 24000000 * 10ull, &ext), VEL_ERR_SUCCESS);
    ASSERT_EQ(e.Extend(m, 24000000 * 10ull + 1, &ext), VEL_ERR_SUCCESS);
    EXPECT_EQ(e.Newest().rate_correction, 1);
    // The state keeps the full 50 ns/s, while the segment's field holds whole ticks a second and
    // loses the fraction.
    EXPECT_EQ(e.state.last_ppr, 50);
}

TEST(ClockMapperExtension, KeepsTheNewestSixteen) {
    Extender e;
    const vel_timestamp_clock_mapping_t m = Mapping(0, kPtpBase, 0);
    clock_mapper_extension ext{};
    // Steps of two seconds keep the newest segment from being too far ahead, so 17 calls add 17
    // segments, numbered 1 to 17. The sixteen slots then hold 2 to 17, and the placeholder is the
    // one dropped.
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(e.Extend(m, 10000000000ull + i * 2000000000ull, &ext), VEL_ERR_SUCCESS);
        ASSERT_EQ(ext.added, 1u) << i;
    }
    ASSERT_EQ(e.state.mapping.count, 16u);
    EXPECT_EQ(e.state.segments[0].sequence, 2u);
    EXPECT_EQ(e.Newest().sequence, 17u);
}

TEST(ClockMapperExtension, TenUpdatesASecondAddOnlyWhileTheNewestIsNotAhead) {
    Extender e;
    const vel_timestamp_clock_mapping_t m = Mapping(0, kPtpBase, 0);
    clock_mapper_extension ext{};
    int added = 0;
    for (int i = 0; i < 50; ++i) {  // five seconds
        ASSERT_EQ(e.Extend(m, 10000000000ull + i * 100000000ull, &ext), VEL_ERR_SUCCESS);
        added += static_cast<int>(ext.added);
        // The two must differ: a call either adds a segment or reports that the newest is ahead.
        EXPECT_NE(ext.added, ext.future);
        // Never more than two seconds of mapping beyond the counter.
        EXPECT_LE(e.Newest().x0, 10000000000ull + i * 100000000ull + 2 * kRate);
    }
    // By the rule traced in the first extension test, segments are added at 10.0, 10.1, 11.0,
    // 12.0, 13.0 and 14.0 s, six in total. The bounds leave one either way.
    EXPECT_GE(added, 5);
    EXPECT_LE(added, 7);
}

TEST(ClockMapperExtension, ResetStartsANewDelta) {
    Extender e;
    clock_mapper_extension ext{};
    const vel_timestamp_clock_mapping_t m = Mapping(0, kPtpBase, 0);
    ASSERT_EQ(e.Extend(m, 10000000000, &ext), VEL_ERR_SUCCESS);
    ASSERT_EQ(e.Extend(m, 10000000000, &ext), VEL_ERR_SUCCESS);
    // Reset goes from 0 to 1 along with the jump of one hour. The buffer time line runs on
    // undisturbed, and the hour shows up in the delta alone.
    const vel_timestamp_clock_mapping_t jumped = Mapping(0, kPtpBase + 3600000000000, 0, 1);
    ASSERT_EQ(e.Extend(jumped, 11500000000, &ext), VEL_ERR_SUCCESS);
    ASSERT_EQ(ext.added, 1u);
    EXPECT_EQ(e.Newest().network_delta_ns, kPtpBase + 3600000000000);
}

TEST(ClockMapperExtension, AnUnflaggedJumpIsTakenAsAReset) {
    // An hour's jump without the reset flag: ppr would be 3.6e12 ns/s and its
    // field far beyond 32 bits; the segment restarts the delta instead.
    for (clock_mapper_rule rule : {CLOCK_MAPPER_RULE_MAPPER, CLOCK_MAPPER_RULE_POSTPROCESSOR}) {
        // Each rule gets a fresh state, so the second pass also begins with a placeholder.
        Extender e;
        clock_mapper_extension ext{};
        const vel_timestamp_clock_mapping_t m = Mapping(0, kPtpBase, 0);
        ASSERT_EQ(e.Extend(m, 10000000000, &ext, rule), VEL_ERR_SUCCESS);
        ASSERT_EQ(e.Extend(m, 10000000000, &ext, rule), VEL_ERR_SUCCESS);
        const vel_timestamp_clock_mapping_t jumped = Mapping(0, kPtpBase + 3600000000000, 0);
        ASSERT_EQ(e.Extend(jumped, 11500000000, &ext, rule), VEL_ERR_SUCCESS);
        ASSERT_EQ(ext.added, 1u);
        EXPECT_EQ(e.Newest().network_delta_ns, kPtpBase + 3600000000000);
        // No correction may remain from the jump: both mappings run at 0 ppb, so the restarted
        // segment has nothing to catch up.
        EXPECT_EQ(e.Newest().rate_correction, 0);
    }
}

TEST(ClockMapperExtension, AFailedEvaluationChangesNothing) {
    Extender e;
    clock_mapper_extension ext{};
    const vel_timestamp_clock_mapping_t m = Mapping(0, kPtpBase, 0);
    ASSERT_EQ(e.Extend(m, 10000000000, &ext), VEL_ERR_SUCCESS);
    // x0 in the counter's future: the first segment's start cannot be evaluated.
    const vel_timestamp_clock_mapping_t ahead = Mapping(50000000000, kPtpBase, 0);
    // The new segment would start at 11 s, long before the mapping's x0 of 50 s, so evaluating
    // there fails. The count and the sequence number must both stay at 1, or the next successful
    // call would leave a gap in the numbering.
    EXPECT_EQ(e.Extend(ahead, 10000000000, &ext), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(ext.failed, CLOCK_MAPPER_STEP_EVALUATE_START);
    EXPECT_EQ(e.state.mapping.count, 1u);
    EXPECT_EQ(e.state.sequence, 1u);
}

}  // namespace
