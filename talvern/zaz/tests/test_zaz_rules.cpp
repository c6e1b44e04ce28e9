/*
 * Checks the arithmetic rules for receive latency, flow counts and sample encodings with worked
 * numbers. The functions are called directly on plain values, with no device or thread involved.
 * Latency cases start from defaults() and change one or two settings, while the encoding cases
 * follow a list from what is configured to what is offered and what the buffers use.
 */
#include <gtest/gtest.h>

#include <vector>

#include "talvern/zaz/zaz_rules.h"

using namespace Talvern;

namespace {

ZazLatencySettings defaults() {
    // The 0 is rxLatencyMaxMs and means that no maximum is given; the latency is then taken from
    // what the buffer leaves free.
    return ZazLatencySettings{48000, 20, 0, 2000, 48000};
}

TEST(ZazLatency, DefaultsAtTheCommonRates) {
    struct Case {
        ZazLatencySettings s;
        uint32_t rate;
        uint32_t silence;
        uint32_t latency;
        bool valid;
        uint32_t loopback;
    };
    ZazLatencySettings zeroDelay = defaults();
    zeroDelay.silenceDelayMs = 0;  // means 20
    ZazLatencySettings tooLong = defaults();
    tooLong.rxLatencyMaxMs = 1001;  // 48048 samples > 48000
    ZazLatencySettings fixed = defaults();
    fixed.rxLatencyMaxMs = 10;
    ZazLatencySettings tiny = defaults();
    tiny.bufferLength = 1000;  // the guard of 1920 leaves nothing
    ZazLatencySettings highMin = defaults();
    highMin.rxLatencyMaxMs = 1;
    highMin.rxLatencyMinUs = 2000;  // 1 ms is below the 2 ms minimum
    ZazLatencySettings longDelay = defaults();
    longDelay.silenceDelayMs = 500;  // guard = min(24000 + 960, 48000)
    // With no maximum set, the latency is the buffer length less a guard of the silence delay plus
    // 20 ms: at 48000 that is 48000 - (960 + 960) = 46080, at 44100 it is 48000 - (882 + 882) =
    // 46236. A guard larger than the buffer gives 0 and not a wrapped number. Loopback is 2 ms
    // with fractions dropped, so 88.2 samples become 88.
    const Case cases[] = {
        {defaults(), 48000, 960, 46080, true, 96},
        {defaults(), 44100, 882, 46236, true, 88},
        {defaults(), 96000, 1920, 44160, true, 192},
        {zeroDelay, 48000, 960, 46080, true, 96},
        {tooLong, 48000, 960, 48048, false, 96},
        {fixed, 48000, 960, 480, true, 96},
        {tiny, 48000, 960, 0, false, 96},
        {highMin, 48000, 960, 48, false, 96},
        {longDelay, 48000, 24000, 48000 - 24960, true, 96},
    };
    for (const auto& tc : cases) {
        // Starting from the opposite of the expected answer proves that the function writes the
        // flag in both outcomes.
        bool valid = !tc.valid;
        EXPECT_EQ(silenceDelaySamples(tc.s, tc.rate), tc.silence) << tc.rate;
        EXPECT_EQ(validateAndGetMaxRxLatencySamples(tc.s, tc.rate, &valid), tc.latency) << tc.rate;
        EXPECT_EQ(valid, tc.valid) << tc.rate << " " << tc.s.rxLatencyMaxMs;
        EXPECT_EQ(rxLoopbackLatencySamples(tc.s, tc.rate), tc.loopback) << tc.rate;
    }
}

TEST(ZazLatency, MinimumIsTakenAtTheStartRate) {
    ZazLatencySettings s = defaults();
    s.rxLatencyMaxMs = 2;  // 96 samples at 48000, 192 at 96000
    s.rxLatencyMinUs = 3000;
    s.startSampleRate = 32000;  // minimum: 96 samples
    bool valid = false;
    // The limit itself is allowed: 3000 µs at 32000 is 96 samples, and 2 ms at 48000 is also 96.
    // At 44100 the same 2 ms is 88 samples, below that fixed 96, so the flag turns false.
    EXPECT_EQ(validateAndGetMaxRxLatencySamples(s, 48000, &valid), 96u);
    EXPECT_TRUE(valid);
    EXPECT_EQ(validateAndGetMaxRxLatencySamples(s, 44100, &valid), 88u);
    EXPECT_FALSE(valid);
}

TEST(ZazLatency, SilenceFitsOnlyWithTheLatencyInTheBuffer) {
    bool fits = false;
    EXPECT_EQ(validateAndGetSilenceDelaySamples(defaults(), 48000, 46080, &fits), 960u);
    EXPECT_TRUE(fits);
    // 960 + 47041 = 48001, one more than the buffer of 48000. The delay is returned even so, and
    // callers must look at the flag.
    EXPECT_EQ(validateAndGetSilenceDelaySamples(defaults(), 48000, 47041, &fits), 960u);
    EXPECT_FALSE(fits);
}

TEST(ZazFlows, DerivedFromChannelsUnlessBothAreGiven) {
    struct Case {
        uint16_t flows, channels, expected;
    };
    // No channels means no flows, whatever was asked for. A given count is kept, even 7 for 2
    // channels. Otherwise there is one flow per two channels, rounded up and at least 2: 5 gives
    // 3, 1 gives 2. For 65535 the rounding passes through 65536, which needs more than 16 bits.
    for (const Case tc : {Case{0, 5, 3}, Case{0, 1, 2}, Case{0, 2, 2}, Case{4, 0, 0}, Case{0, 0, 0},
                          Case{7, 2, 7}, Case{0, 64, 32}, Case{0, 65535, 32768}}) {
        EXPECT_EQ(deriveFlowCount(tc.flows, tc.channels), tc.expected)
            << tc.flows << " " << tc.channels;
    }
}

// Only the first count entries are meaningful, so the comparison leaves out the rest of the array.
std::vector<uint16_t> listOf(const zaz_encodings& e) {
    return std::vector<uint16_t>(e.encodings, e.encodings + e.count);
}

TEST(ZazEncodings, AvailableListAddsTheStandardDepthsUpToFour) {
    zaz_encodings e{};
    ASSERT_EQ(availableEncodings({24}, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(listOf(e), (std::vector<uint16_t>{24, 16, 32}));
    // All of 16, 24 and 32 are already listed, so nothing is added twice and the four places are
    // just filled.
    ASSERT_EQ(availableEncodings({32, 24, 16, 0x1301}, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(listOf(e), (std::vector<uint16_t>{32, 24, 16, 0x1301}));
    EXPECT_EQ(availableEncodings({8, 24, 0x1301}, &e), VEL_ERR_NOTSUPPORTED);  // 8,24,x,16,32
    ASSERT_EQ(availableEncodings({0x1302}, &e), VEL_ERR_SUCCESS);  // no depth: nothing added
    EXPECT_EQ(listOf(e), (std::vector<uint16_t>{0x1302}));
}

TEST(ZazEncodings, BufferEncodingFollowsTheFirstListed) {
    uint16_t out = 0;
    EXPECT_EQ(bufferEncodingFor({}, &out), VEL_ERR_INVALIDSTATE);
    // 24 bits are stored in 32-bit samples, while 0x1301 is kept as it is. Only the first entry
    // decides, as swapping the two shows.
    EXPECT_EQ(bufferEncodingFor({24, 0x1301}, &out), VEL_ERR_SUCCESS);
    EXPECT_EQ(out, 32);
    EXPECT_EQ(bufferEncodingFor({0x1301, 24}, &out), VEL_ERR_SUCCESS);
    EXPECT_EQ(out, 0x1301);
    EXPECT_EQ(bufferEncodingFor({65}, &out), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(bufferEncodingFor({0}, &out), VEL_ERR_NOTSUPPORTED);
}

TEST(ZazEncodings, PerChannelListsAndEntries) {
    uint16_t common = 1;
    EXPECT_EQ(bufferChannelEncodings({16, 24, 32}, &common), (std::vector<uint16_t>{32, 32, 32}));
    EXPECT_EQ(common, 32);
    EXPECT_EQ(bufferChannelEncodings({24, 0x1301}, &common), (std::vector<uint16_t>{32, 0x1301}));
    // 0 reports that the channels do not share one buffer encoding; the returned list then holds
    // each channel's own.
    EXPECT_EQ(common, 0);
    zaz_encodings e{};
    ASSERT_EQ(channelEncodingsEntry(24, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(listOf(e), (std::vector<uint16_t>{24, 16, 32}));
    // A depth of 8 succeeds with an empty list, so callers must check count as well as the result.
    ASSERT_EQ(channelEncodingsEntry(8, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(e.count, 0u);
    ASSERT_EQ(channelEncodingsEntry(0x1305, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(listOf(e), (std::vector<uint16_t>{0x1305}));
    EXPECT_EQ(channelEncodingsEntry(65, &e), VEL_ERR_NOTSUPPORTED);
}

}  // namespace
