/*
 * Checks the conversion of a 32-bit peak to a level in half decibels below full scale, where 0 is
 * the loudest and 193 the floor. The refinement table is compared with its formula, chosen peaks
 * with fixed levels, and a rising sweep with the level before it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "libs/audio_kernels/px_audio_tools.h"

namespace {

TEST(Level, RefinementTableIsFortyLogOfOnePlusMSixteenths) {
    for (int m = 0; m < 16; ++m) {
        // A factor of 40 instead of 20 gives half decibel steps: m = 8 yields 40 * log10(1.5) =
        // 7.04, so 7.
        EXPECT_EQ(PELIX_2GR_LOOKUP[m], std::lround(40.0 * std::log10(1.0 + m / 16.0))) << m;
    }
}

TEST(Level, KnownPeaks) {
    struct {
        uint32_t peak;
        uint8_t level;
    } const cases[] = {
        {0, 193},
        {0x00007FFF, 193},
        {0x00008000, 193},
        {0x00010000, 181},
        {0x00018000, 181 - 7},
        {0x40000000, 12},
        {0x7FFFFFFF, 1},
        // A full-scale negative sample ORed into the peak sets bit 31.
        {0x80000000, 0},
        {0x80007FFF, 0},
        {0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(px_audio_pcm32_to_half_neg_dbfs(c.peak), c.level) << std::hex << c.peak;
    }
}

TEST(Level, NeverRisesAsThePeakGrowsAndStaysInRange) {
    // Every top bit with every refinement pattern, in increasing order.
    int previous = 193;
    for (int k = 15; k <= 31; ++k) {
        for (uint32_t m = 0; m < 16; ++m) {
            // The bits below m are all ones, the largest peak with that pattern: k 16 and m 1 give
            // 0x11FFF.
            const uint32_t peak =
                (uint32_t{1} << k) | (m << (k - 4)) | ((uint32_t{1} << (k - 4)) - 1);
            const int level = px_audio_pcm32_to_half_neg_dbfs(peak);
            EXPECT_LE(level, previous) << std::hex << peak;
            EXPECT_LE(level, 193);
            previous = level;
        }
    }
    EXPECT_EQ(previous, 0);
}

}  // namespace
