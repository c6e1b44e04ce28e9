// Per-sample arithmetic shared by the reference converters, the float
// transfers and any vectorised variant, so that every path rounds, saturates
// and treats NaN the same way. Private to the audio kernels.
#pragma once

#include <cstdint>
#include <cstring>

#include "libs/audio_kernels/audio_kernels.h"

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

inline uint32_t load_be24_as32(const uint8_t* s) {
    return (uint32_t{s[0]} << 24) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 8);
}

// One sample of each accelerated converter, for the reference loops and for
// the scalar heads and tails of the vector ones.
inline void convert_one_pcm24b_to_pcm32l(uint8_t* d, const uint8_t* s) {
    d[0] = 0;
    d[1] = s[2];
    d[2] = s[1];
    d[3] = s[0];
}

inline void convert_one_pcm24b_to_float32l4(uint8_t* d, const uint8_t* s) {
    store_le32(d, float_to_bits(pcm32_to_float(load_be24_as32(s))));
}

inline void convert_one_float32l4_to_pcm24b(uint8_t* d, const uint8_t* s) {
    store_be24_of32(d, float_to_pcm32_full_scale(bits_to_float(load_le32(s))));
}

// The upper three bytes of the ring word, most significant first.
inline void convert_one_pcm32l_to_pcm24b(uint8_t* d, const uint8_t* s) {
    d[0] = s[3];
    d[1] = s[2];
    d[2] = s[1];
}

inline void convert_one_pcm16b_to_pcm32l(uint8_t* d, const uint8_t* s) {
    d[0] = 0;
    d[1] = 0;
    d[2] = s[1];
    d[3] = s[0];
}

// The upper half of the ring word, big-endian.
inline void convert_one_pcm32l_to_pcm16b(uint8_t* d, const uint8_t* s) {
    d[0] = s[3];
    d[1] = s[2];
}

inline void convert_one_pcm24b_to_pcm32b(uint8_t* d, const uint8_t* s) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 0;
}

inline void convert_one_pcm24b_to_float32b4(uint8_t* d, const uint8_t* s) {
    store_be32(d, float_to_bits(pcm32_to_float(load_be24_as32(s))));
}

inline void convert_one_pcm32b_to_pcm24b(uint8_t* d, const uint8_t* s) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
}

inline void convert_one_float32b4_to_pcm24b(uint8_t* d, const uint8_t* s) {
    store_be24_of32(d, float_to_pcm32_full_scale(bits_to_float(load_be32(s))));
}

// A byte swap of a whole word: 32b <-> 32l and the custom32 pairs.
inline void convert_one_swap32(uint8_t* d, const uint8_t* s) {
    store_le32(d, load_be32(s));
}

inline void convert_one_copy32(uint8_t* d, const uint8_t* s) {
    std::memcpy(d, s, 4);
}

inline void convert_one_pcm24l_to_float32l4(uint8_t* d, const uint8_t* s) {
    const uint32_t w = (uint32_t{s[2]} << 24) | (uint32_t{s[1]} << 16) | (uint32_t{s[0]} << 8);
    store_le32(d, float_to_bits(pcm32_to_float(w)));
}

inline void convert_one_pcm32l_to_float32l4(uint8_t* d, const uint8_t* s) {
    store_le32(d, float_to_bits(pcm32_to_float(load_le32(s))));
}

inline void convert_one_float32l4_to_pcm32l(uint8_t* d, const uint8_t* s) {
    const double x = static_cast<double>(bits_to_float(load_le32(s)));
    store_le32(d, static_cast<uint32_t>(saturate_to_int32(x * 2147483647.0)));
}

inline bool stride_args_ok(const void* dst, const void* src, uint32_t dst_stride,
                           uint32_t src_stride) {
    return dst != nullptr && src != nullptr && dst_stride != 0 && src_stride != 0;
}

// The plain whole-frame loops over any per-sample operation: the reference
// of every whole-frame converter.
using One = void (*)(uint8_t*, const uint8_t*);

inline bool frame_args_ok(const void* rings, const void* frames, uint32_t channels) {
    return rings != nullptr && frames != nullptr && channels != 0;
}

// SW and DW: the converter's source and destination bytes per sample.
template <One Op, uint32_t SW, uint32_t DW>
vel_error_t plain_to_rings(uint8_t* const* rings, const void* frames, uint32_t channels,
                           uint32_t count) {
    if (!frame_args_ok(rings, frames, channels)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const auto* s = static_cast<const uint8_t*>(frames);
    const size_t frame = size_t{channels} * SW;
    for (size_t f = 0; f < count; ++f) {
        for (uint32_t k = 0; k < channels; ++k) {
            if (rings[k] != nullptr) {
                Op(rings[k] + f * DW, s + f * frame + size_t{k} * SW);
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

template <One Op, uint32_t SW, uint32_t DW>
vel_error_t plain_to_frames(void* frames, const uint8_t* const* rings, uint32_t channels,
                            uint32_t count) {
    if (!frame_args_ok(rings, frames, channels)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(frames);
    const size_t frame = size_t{channels} * DW;
    for (size_t f = 0; f < count; ++f) {
        for (uint32_t k = 0; k < channels; ++k) {
            uint8_t* q = d + f * frame + size_t{k} * DW;
            if (rings[k] != nullptr) {
                Op(q, rings[k] + f * SW);
            } else {
                std::memset(q, 0, DW);
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

template <One Op, uint32_t SW, uint32_t DW>
constexpr audio_kernels_frame_converter plain_pair() {
    return {plain_to_rings<Op, SW, DW>, plain_to_frames<Op, SW, DW>};
}

}  // namespace audio_kernels_detail
