/*
 * Tests the arithmetic and byte layouts of the clock by direct calls, with no sockets, threads or
 * real counter. Timestamp datagrams go into the postprocessor, which turns them into linear
 * mapping segments; a segment and a counter value give a step's buffer and network time; a whole
 * mapping becomes a bridge message. Each stage is tested alone with hand-made input, so a failure
 * points at one stage. Postprocessor tests depend on call order, because each datagram is judged
 * against those kept before it. Counter rates are 10^9, so one tick is one nanosecond, and
 * host-order fields are expected in little-endian bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvern/clocking/timestamp_clock_postprocessor.h"
#include "talvern/clocking/zaz_clock_messages.h"
#include "talvern/clocking/zaz_time.h"
#include "test_support/ts_bytes.h"

namespace {

using Talvern::ZazTime;
using Talvern::Clocking::fillZazTime;

using vek_test::hex;
using vek_test::hex_zeros;

// --- Step time ------------------------------------------------------------------------------

TEST(ZazTime, FollowsTheSegmentInForce) {
    constexpr uint64_t kRate = 1000000000;
    struct Case {
        const char* what;
        uint32_t sampleRate;
        uint64_t counter;
        // Initialiser order is x0, seconds, nanoseconds, network delta in ns, rate correction,
        // flags, sequence. In the 44100 Hz row the counter is 1 s past x0 and the segment starts
        // at 5.5 s, so buffer time is 6.5 s and the half second is 22050 samples.
        vel_linear_mapping_segment segment;
        uint32_t bufferSeconds, bufferNs;
        uint32_t bufferSampleSeconds, bufferSamples;
        // The delta at the sample rate: 2.5 s * 48000 = 120000. It stays 0 when the segment's
        // delta is not flagged valid.
        int64_t deltaSamples;
        // Buffer time plus delta. 3 s - 1.5 s gives 1 s and 24000 samples, while 1 s - 1.5 s would
        // be negative, so the buffer time of 1 s is kept and the step still counts as valid.
        uint32_t networkSeconds, networkSamples;
        uint8_t valid;
    } cases[] = {
        {"no segment: time since the counter's origin",
         48000,
         10999999999,
         {},
         10,
         999999999,
         10,
         47999,
         0,
         0,
         0,
         0},
        {"a valid delta of 2.5 s",
         48000,
         1000000000,
         {0, 1, 0, 2500000000, 0, 1, 7},
         2,
         0,
         2,
         0,
         120000,
         4,
         24000,
         1},
        {"a delta that would go below zero keeps the buffer time",
         48000,
         1000000000,
         {0, 0, 0, -1500000000, 0, 1, 0},
         1,
         0,
         1,
         0,
         -72000,
         1,
         0,
         1},
        {"a negative delta borrows",
         48000,
         3000000000,
         {0, 0, 0, -1500000000, 0, 1, 0},
         3,
         0,
         3,
         0,
         -72000,
         1,
         24000,
         1},
        {"an invalid delta leaves network time alone",
         44100,
         2000000000,
         {1000000000, 5, 500000000, 7000000000, 0, 0, 0},
         6,
         500000000,
         6,
         22050,
         0,
         0,
         0,
         0},
        {"sample rate 0 leaves the sample fields",
         0,
         2000000000,
         {0, 0, 0, 5, 0, 1, 0},
         2,
         0,
         0,
         0,
         0,
         0,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vel_linear_mapping mapping{};
        // The mapping holds no segments and supplies the rate; the segment in force is passed
        // separately, so the choice of segment plays no part here.
        vel_linear_mapping_init(&mapping, kRate, nullptr, 0);
        // Starts from zero, so an expected 0 in the rows that leave fields alone is the untouched
        // initial value.
        ZazTime t{};
        t.sampleRate = c.sampleRate;
        t.counterTime = c.counter;
        ASSERT_EQ(fillZazTime(t, mapping, c.segment), VEL_ERR_SUCCESS);
        EXPECT_EQ(t.bufferTime.seconds, c.bufferSeconds);
        EXPECT_EQ(t.bufferTime.nanoseconds, c.bufferNs);
        EXPECT_EQ(t.bufferTimeSamples.seconds, c.bufferSampleSeconds);
        // Part samples are cut off, not rounded: 0.999999999 s * 48000 is 47999.99995 and gives
        // 47999. Rounding up would yield 48000, which is not a sample index within a second.
        EXPECT_EQ(t.bufferTimeSamples.samples, c.bufferSamples);
        // The nanosecond delta is copied whether or not it is flagged valid; the 44100 Hz row
        // expects 7000000000 here beside a sample delta of 0.
        EXPECT_EQ(t.networkDeltaNs, c.segment.network_delta_ns);
        EXPECT_EQ(t.networkDeltaSamples, c.deltaSamples);
        EXPECT_EQ(t.networkTime.seconds, c.networkSeconds);
        EXPECT_EQ(t.networkTime.samples, c.networkSamples);
        EXPECT_EQ(t.valid, c.valid);
        EXPECT_EQ(t.segment.sequence, c.segment.sequence);
    }
}

TEST(ZazTime, AHugeDeltaDoesNotOverflow) {
    vel_linear_mapping mapping{};
    vel_linear_mapping_init(&mapping, 1000000000, nullptr, 0);
    ZazTime t{};
    t.sampleRate = 0xffffffffu;
    t.counterTime = 1;
    // INT64_MAX ns is about 9.2 * 10^9 s; at about 4.3 * 10^9 samples a second that makes some 4 *
    // 10^19 samples, beyond the 64-bit signed limit of about 9.2 * 10^18. The result must stop at
    // the limit instead of wrapping.
    const vel_linear_mapping_segment s{0, 0, 0, INT64_MAX, 0, 1, 0};
    ASSERT_EQ(fillZazTime(t, mapping, s), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.networkDeltaSamples, INT64_MAX);
}

// --- Bridge messages ------------------------------------------------------------------------

TEST(ClockBridgeMessages, MappingMessageMatchesTheLayout) {
    vel_linear_mapping_segment segments[16] = {};
    segments[0] = {1000000000000, 100, 0, 5000000000, 10, 1, 5};
    vel_linear_mapping mapping{};
    vel_linear_mapping_init(&mapping, 1000000000, segments, 16);
    // One segment in use out of a capacity of 16, so the message must carry the two numbers
    // separately.
    mapping.count = 1;
    const std::vector<uint8_t> expected =
        hex("0102"              // protocol word, BE
            "02b0"              // length 688, BE
            "0000"              // sequence number
            "8000"              // opcode, BE
            "0000"              // status
            "000000000000"      // reserved
            "00ca9a3b00000000"  // rate 10^9, host order
            "01000000"          // count 1
            "10000000"          // capacity 16
            "18000000"          // header size 24
            "28000000"          // segment size 40
            "0000000000000000"  // reserved
            "0010a5d4e8000000"  // segment 0: x0 10^12
            "64000000"          //   seconds 100
            "00000000"          //   nanoseconds
            "00f2052a01000000"  //   network delta 5 s
            "0a000000"          //   rate correction 10
            "01000000"          //   flags
            "0500000000000000"  //   sequence 5
            + hex_zeros(15 * 40));  // unused slots
    // 48 bytes of head and 16 slots of 40 bytes make 688. The size is the same whatever the count.
    ASSERT_EQ(expected.size(), Talvern::Clocking::kBridgeMappingSize);
    // Filled with a non-zero byte so that a reserved field or unused slot the encoder fails to
    // clear shows in the comparison.
    std::vector<uint8_t> bytes(688, 0xee);
    ASSERT_EQ(Talvern::Clocking::encodeBridgeMapping(mapping, bytes.data(), bytes.size()),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(Talvern::Clocking::encodeBridgeMapping(mapping, bytes.data(), 687),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(ClockBridgeMessages, SampleRateSetAndReply) {
    const std::vector<uint8_t> expected =
        hex("0102"        // protocol word, BE
            "0010"        // length 16, BE
            "0003"        // sequence number 3, BE
            "8001"        // opcode, BE
            "0000"        // status
            "0000"        // reserved
            "80bb0000");  // 48000 Hz, host order
    uint8_t bytes[16];
    ASSERT_EQ(Talvern::Clocking::encodeSampleRateSet(3, 48000, bytes, sizeof bytes),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), expected);

    // Ten bytes, although the length field says 16: the decoder accepts a reply that ends after
    // the status word. One byte less cuts the status in half and is refused.
    const std::vector<uint8_t> reply = hex("0102 0010 0003 8001 0001");
    uint16_t sequence = 0;
    uint16_t status = 0;
    ASSERT_EQ(
        Talvern::Clocking::decodeSampleRateReply(reply.data(), reply.size(), &sequence, &status),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(sequence, 3);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Talvern::Clocking::decodeSampleRateReply(reply.data(), 9, &sequence, &status),
              VEL_ERR_INVALIDDATA);
}

// --- Postprocessor --------------------------------------------------------------------------

constexpr int64_t kBase = 1700000000000000000;

// Builds a synchronised datagram that pairs counter time x0 with PTP time y0, both in nanoseconds.
// Fields not set here stay zero.
vel_timestamp_clock_veva_mapping_t Datagram(int64_t x0, int64_t y0, int32_t ppb,
                                            uint32_t reset = 0) {
    vel_timestamp_clock_veva_mapping_t d{};
    vel_ptp_time_from_nanoseconds(&d.x0, x0);
    vel_ptp_time_from_nanoseconds(&d.y0, y0);
    d.ppb = ppb;
    d.reset = reset;
    d.sync = 1;
    return d;
}

TEST(TimestampClockPostprocessor, PlaceholderThenValidSegments) {
    Talvern::Clocking::TimestampClockPostprocessor p(nullptr, 1000000000);
    bool changed = false;
    // The current counter time is an argument, so the tests step time by hand and their results do
    // not depend on when they run.
    ASSERT_EQ(p.processVevaMappingAt(Datagram(10000000000, kBase, 0), 10000000000, &changed),
              VEL_ERR_SUCCESS);
    EXPECT_TRUE(changed);
    // One datagram gives a segment without the delta flag, for which fillZazTime leaves network
    // time alone.
    EXPECT_EQ(p.getMapping().segments[0].flags, 0u);
    ASSERT_EQ(
        p.processVevaMappingAt(Datagram(11000000000, kBase + 1000000000, 0), 11000000000, &changed),
        VEL_ERR_SUCCESS);
    EXPECT_TRUE(changed);
    ASSERT_EQ(p.getMapping().count, 2u);
    const vel_linear_mapping_segment& s = p.getMapping().segments[1];
    EXPECT_EQ(s.flags, VEL_LINEAR_MAPPING_FLAG_DELTA_VALID);
    // The segment starts one second after the datagram's 11 s, so the change is announced before
    // it takes effect.
    EXPECT_EQ(s.x0, 12000000000u);
    // PTP time at counter 12 s is kBase + 2 s; the buffer time there is 12 s.
    EXPECT_EQ(s.network_delta_ns, kBase + 2000000000 - 12000000000);
    // 0.1 s later the newest starts 0.9 s ahead: one more second is added,
    // and after that the newest is more than a second ahead.
    ASSERT_EQ(
        p.processVevaMappingAt(Datagram(11100000000, kBase + 1100000000, 0), 11100000000, &changed),
        VEL_ERR_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(p.getMapping().segments[2].x0, 13000000000u);
    ASSERT_EQ(
        p.processVevaMappingAt(Datagram(11200000000, kBase + 1200000000, 0), 11200000000, &changed),
        VEL_ERR_SUCCESS);
    // The newest segment starts at 13 s, 1.8 s ahead of 11.2 s, so nothing is added and the caller
    // is told there is nothing new to publish.
    EXPECT_FALSE(changed);
    EXPECT_EQ(p.getMapping().count, 3u);
}

TEST(TimestampClockPostprocessor, AveragesTheRateOverMappingsAtLeastAFifthOfASecondApart) {
    Talvern::Clocking::TimestampClockPostprocessor p(nullptr, 1000000000);
    bool changed = false;
    ASSERT_EQ(p.processVevaMappingAt(Datagram(10000000000, kBase, 500), 10000000000, &changed),
              VEL_ERR_SUCCESS);
    // 0.1 s later: the current mapping is simply the newer one.
    ASSERT_EQ(p.processVevaMappingAt(Datagram(10100000000, kBase + 100000000, 700), 10100000000,
                                     &changed),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(p.currentMapping().ppb, 700);
    EXPECT_EQ(vel_ptp_time_to_nanoseconds(&p.currentMapping().x0), 10100000000);
    // 1 s after the first with PTP 10 us ahead (10000 ppb): it keeps the
    // oldest anchor and averages the measured rate in.
    ASSERT_EQ(
        p.processVevaMappingAt(Datagram(11000000000, kBase + 1000010000, 0), 11000000000, &changed),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_ptp_time_to_nanoseconds(&p.currentMapping().x0), 10000000000);
    EXPECT_EQ(vel_ptp_time_to_nanoseconds(&p.currentMapping().y0), kBase);
    // (6300 + 10000) / 10 = 1630. The rate is measured from the oldest mapping: 10000 ns over 1 s.
    // Measured from the second one it would be 10000 ns over 0.9 s, about 11111 ppb. The
    // datagram's own ppb of 0 does not enter.
    EXPECT_EQ(p.currentMapping().ppb, (9 * 700 + 10000) / 10);
    EXPECT_EQ(p.currentMapping().reset, 0u);
    // The mapping that came only 0.1 s after the first is kept in the history too.
    EXPECT_EQ(p.mappingCount(), 3u);
}

TEST(TimestampClockPostprocessor, KeepsAtMostOneHundredTwentyMappings) {
    Talvern::Clocking::TimestampClockPostprocessor p(nullptr, 1000000000);
    bool changed = false;
    for (int i = 0; i < 130; ++i) {
        // The ll suffix makes the product 64-bit; with a 32-bit int it would overflow from i = 3.
        const int64_t t = 10000000000 + i * 1000000000ll;
        ASSERT_EQ(p.processVevaMappingAt(Datagram(t, kBase + t, 0), t, &changed), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(p.mappingCount(), 120u);
    // The anchor is the oldest kept: mapping 10.
    EXPECT_EQ(vel_ptp_time_to_nanoseconds(&p.currentMapping().x0), 20000000000);
}

TEST(TimestampClockPostprocessor, AnUnflaggedJumpOfManySecondsIsAReset) {
    Talvern::Clocking::TimestampClockPostprocessor p(nullptr, 1000000000);
    bool changed = false;
    for (int i = 0; i < 5; ++i) {
        const int64_t t = 10000000000 + i * 1000000000ll;
        ASSERT_EQ(p.processVevaMappingAt(Datagram(t, kBase + t, 0), t, &changed), VEL_ERR_SUCCESS);
    }
    // A year's jump: (dy - dx) * 10^9 would overflow 64 bits.
    const int64_t t = 15000000000;
    const int64_t jump = 365ll * 86400 * 1000000000;
    // The reset field is left at 0, so the jump has to be recognised from the times alone.
    ASSERT_EQ(p.processVevaMappingAt(Datagram(t, kBase + t + jump, 0), t, &changed),
              VEL_ERR_SUCCESS);
    EXPECT_TRUE(changed);
    // The five earlier mappings are dropped and only the one after the jump remains.
    EXPECT_EQ(p.mappingCount(), 1u);
    const vel_linear_mapping_segment& s = p.getMapping().segments[p.getMapping().count - 1];
    EXPECT_EQ(s.flags, VEL_LINEAR_MAPPING_FLAG_DELTA_VALID);
    EXPECT_EQ(s.network_delta_ns, kBase + jump);
    // The jump must not be taken for drift: the rate is the new datagram's own 0 ppb.
    EXPECT_EQ(s.rate_correction, 0);
}

TEST(TimestampClockPostprocessor, ResetFlagStartsAgain) {
    Talvern::Clocking::TimestampClockPostprocessor p(nullptr, 1000000000);
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        const int64_t t = 10000000000 + i * 1000000000ll;
        ASSERT_EQ(p.processVevaMappingAt(Datagram(t, kBase + t, 0), t, &changed), VEL_ERR_SUCCESS);
    }
    ASSERT_FALSE(p.firstMapping());
    const int64_t t = 13000000000;
    // A shift of 5 ns is far too small to pass for a jump, so the flag alone causes this restart.
    ASSERT_EQ(p.processVevaMappingAt(Datagram(t, kBase + t + 5, 0, 1), t, &changed),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(p.mappingCount(), 1u);
    // A reset empties the history but does not go back to the placeholder stage; the next segment
    // already has a usable delta.
    EXPECT_FALSE(p.firstMapping());
    // The earlier datagrams all have y0 - x0 equal to kBase, so the extra 5 can come only from the
    // flagged one.
    EXPECT_EQ(p.getMapping().segments[p.getMapping().count - 1].network_delta_ns, kBase + 5);
}

}  // namespace
