/*
 * Pins the flow cost formulas and the limit check to hand-worked numbers. The first tests use
 * ordinary flows, where framing, the minimum payload and both rounding directions show; later ones
 * push arguments to the u32 edge, where a result has to saturate. Cost and check meet in the
 * huge-flow test, which feeds a saturated rate to the check and expects a refusal. The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include "libs/audio_tools/veva_bandwidth.h"

namespace {

TEST(Bandwidth, TwoChannelsOf24BitAt48kIn16FramePackets) {
    // 2 x 24 x 16 = 768 bits, or 96 payload bytes; 48000 / 16 then gives 3000 packets a second.
    EXPECT_EQ(veva_eth_bytes_per_packet(2, 24, 16), 96u + 75u);
    EXPECT_EQ(veva_eth_bytes_per_sec(2, 24, 48000, 16), 3000u * 171u);
    EXPECT_EQ(veva_eth_bytes_per_sec(2, 24, 48000, 16), 513000u);
}

TEST(Bandwidth, ASmallPayloadIsChargedNineBytes) {
    EXPECT_EQ(veva_eth_bytes_per_packet(1, 16, 1), 84u);
    // 8 bytes is still below the minimum, 10 is not.
    EXPECT_EQ(veva_eth_bytes_per_packet(1, 16, 4), 84u);
    // 80 bits are 10 bytes, above the minimum, so the cost starts to follow the size: 10 + 75.
    EXPECT_EQ(veva_eth_bytes_per_packet(1, 16, 5), 85u);
}

TEST(Bandwidth, PacketsPerSecondRoundUp) {
    // 44100 / 32 = 1378.125 -> 1379 packets of 1 x 32 x 32 / 8 + 75 = 203 bytes.
    EXPECT_EQ(veva_eth_bytes_per_sec(1, 32, 44100, 32), 1379u * 203u);
}

TEST(Bandwidth, PayloadBitsRoundDownToBytes) {
    // 3 channels x 20 bits x 3 frames = 180 bits = 22.5 bytes -> 22.
    EXPECT_EQ(veva_eth_bytes_per_packet(3, 20, 3), 22u + 75u);
}

TEST(Bandwidth, AnyZeroArgumentCostsNothing) {
    EXPECT_EQ(veva_eth_bytes_per_packet(0, 24, 16), 0u);
    EXPECT_EQ(veva_eth_bytes_per_packet(2, 0, 16), 0u);
    EXPECT_EQ(veva_eth_bytes_per_packet(2, 24, 0), 0u);
    EXPECT_EQ(veva_eth_bytes_per_sec(0, 24, 48000, 16), 0u);
    EXPECT_EQ(veva_eth_bytes_per_sec(2, 0, 48000, 16), 0u);
    EXPECT_EQ(veva_eth_bytes_per_sec(2, 24, 0, 16), 0u);
    EXPECT_EQ(veva_eth_bytes_per_sec(2, 24, 48000, 0), 0u);
}

TEST(Bandwidth, LimitIsInclusiveAtOneMegabitPer125000Bytes) {
    EXPECT_EQ(veva_stats_check_bandwidth(12500000, 100, 100), 1u);
    EXPECT_EQ(veva_stats_check_bandwidth(12500001, 100, 100), 0u);
    // The comparison is inclusive, so a limit of 0 still admits a total of 0, but not one byte.
    EXPECT_EQ(veva_stats_check_bandwidth(0, 0, 100), 1u);
    EXPECT_EQ(veva_stats_check_bandwidth(1, 0, 100), 0u);
    EXPECT_EQ(veva_stats_check_bandwidth(6250000, 100, 50), 1u);
    EXPECT_EQ(veva_stats_check_bandwidth(6250001, 100, 50), 0u);
}

TEST(Bandwidth, AHighLimitDoesNotWrapToASmallAllowance) {
    // 40000 Mbit/s x 100 x 1250 is beyond 2^32; cut to 32 bits it would
    // refuse a 1 GB/s flow that fits.
    EXPECT_EQ(veva_stats_check_bandwidth(1000000000, 40000, 100), 1u);
    EXPECT_EQ(veva_stats_check_bandwidth(UINT32_MAX, 0xFFFFFFFF, 0xFFFFFFFF), 1u);
}

TEST(Bandwidth, AHugeFlowSaturatesInsteadOfWrappingToACheapOne) {
    // 2^16 channels x 64 bits x 2^16 frames is 2^35 bytes of payload.
    EXPECT_EQ(veva_eth_bytes_per_packet(65536, 64, 65536), UINT32_MAX);
    // 48000 / 65536 rounds up to one packet, whose cost is already beyond u32; the function
    // returns before it multiplies that marker value.
    EXPECT_EQ(veva_eth_bytes_per_sec(65536, 64, 48000, 65536), UINT32_MAX);
    EXPECT_EQ(veva_eth_bytes_per_sec(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), UINT32_MAX);
    // Many small packets: 48 M x 84 bytes still fits; 2^32 - 1 x 84 does not.
    EXPECT_EQ(veva_eth_bytes_per_sec(1, 16, 48000000, 1), 48000000u * 84u);
    EXPECT_EQ(veva_eth_bytes_per_sec(1, 16, 0xFFFFFFFF, 1), UINT32_MAX);
    EXPECT_EQ(
        veva_stats_check_bandwidth(veva_eth_bytes_per_sec(65536, 64, 48000, 65536), 1000, 100), 0u);
}

// Codes on both sides of the range edges: 12 becomes (12 + 7) / 8 * 8 = 16, 0x12FF and 0x1400
// enclose the custom32 codes, and 0x11300 shows that bits above the low 16 count.
TEST(Bandwidth, AccountingWidthOfEachEncoding) {
    struct {
        uint32_t encoding;
        uint32_t bits;
    } const cases[] = {
        {1, 8},   {8, 8},      {12, 16},    {16, 16},    {20, 24},     {24, 24},     {32, 32},
        {33, 40}, {64, 64},    {65, 32},    {66, 64},    {0x1300, 32}, {0x13FF, 32}, {0, 0},
        {67, 0},  {0x1000, 0}, {0x12FF, 0}, {0x1400, 0}, {0x11300, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veva_eth_encoding_bits(c.encoding), c.bits) << std::hex << c.encoding;
    }
}

TEST(Bandwidth, AnEncodingOutsideTheTableMakesTheFlowFree) {
    EXPECT_EQ(veva_eth_bytes_per_sec(8, veva_eth_encoding_bits(0x1000), 48000, 16), 0u);
}

}  // namespace
