#include <bit>

#include "libs/audio_kernels/px_audio_tools.h"

// Level of the top set bit k (15 to 30), in half-decibels below full scale.
const uint8_t PELIX_2GC_MINUS_2GM_LOOKUP[16] = {193, 181, 169, 157, 145, 132, 120, 108,
                                                96,  84,  72,  60,  48,  36,  24,  12};
// Entry m: 40 x log10(1 + m/16), rounded; the refinement from the four bits
// below the top one.
const uint8_t PELIX_2GR_LOOKUP[16] = {0, 1, 2, 3, 4, 5, 6, 6, 7, 8, 8, 9, 10, 10, 11, 11};

uint8_t px_audio_pcm32_to_half_neg_dbfs(uint32_t peak) {
    if (peak < (uint32_t{1} << 15)) {
        return 193;
    }
    // Bit 31 comes only from a full-scale negative sample: that is full scale.
    if (peak >= (uint32_t{1} << 31)) {
        return 0;
    }
    const int k = 31 - std::countl_zero(peak);
    const uint32_t m = (peak >> (k - 4)) & 0xF;
    return static_cast<uint8_t>(PELIX_2GC_MINUS_2GM_LOOKUP[k - 15] - PELIX_2GR_LOOKUP[m]);
}
