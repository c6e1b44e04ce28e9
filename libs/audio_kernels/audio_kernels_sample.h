// Per-sample arithmetic shared by the reference converters, the float
// transfers and any vectorised variant, so that every path rounds, saturates
// and treats NaN the same way. Private to the audio kernels.
#pragma once

#include <cstdint>
#include <cstring>

namespace audio_kernels_detail {

// 2^-31 written as the single-precision constant the format has always
// used; it rounds to exactly 2^-31.
constexpr float kPcm32ToFloat = 4.656613e-10f;
static_assert(kPcm32ToFloat == 0x1p-31f);
constexpr float kFloatToPcm32 = 2147483648.0f;

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t load_le32(const uint8_t* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

inline void store_be32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

inline void store_le32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

// The upper three bytes of w, most significant first.
inline void store_be24_of32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
}

inline float bits_to_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

inline uint32_t float_to_bits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

inline float pcm32_to_float(uint32_t w) {
    return static_cast<float>(static_cast<int32_t>(w)) * kPcm32ToFloat;
}

// Toward zero, saturating at the 32-bit limits; NaN (which fails every
// comparison) gives 0 rather than the undefined conversion.
inline int32_t saturate_to_int32(float x) {
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    if (!(x == x)) {
        return 0;
    }
    return static_cast<int32_t>(x);
}

inline int32_t saturate_to_int32(double x) {
    if (x >= 2147483647.0) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0) {
        return INT32_MIN;
    }
    if (!(x == x)) {
        return 0;
    }
    return static_cast<int32_t>(x);
}

inline uint32_t float_to_pcm32_full_scale(float f) {
    return static_cast<uint32_t>(saturate_to_int32(f * kFloatToPcm32));
}

}  // namespace audio_kernels_detail
