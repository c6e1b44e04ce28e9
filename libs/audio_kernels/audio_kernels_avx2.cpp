// AVX2 versions of the dispatched converters, eight samples per vector.
//
// Per channel: a strided run is built into a vector in registers, one
// 4-byte load per lane (a round trip through the stack stalls every vector on
// store forwarding), and a packed run (stride = sample width) with contiguous
// loads and one shuffle. A run of at least eight samples is covered whole:
// the last block starts eight samples before the end, overlapping the one
// before it, which writes the same bytes again. A 24-bit sample read as four
// bytes would reach one byte past the run's last sample, so the block that
// holds it reads that lane one byte early and shuffles it accordingly.
//
// Whole frame: with 2, 4 or 8 channels, eight frames are read as contiguous
// runs of samples, turned into 32-bit words, transposed into one vector per
// channel and stored to the rings (and the reverse for transmit); with 8,
// frames f and f + 4 share a vector so that the transpose stays within its
// halves. Other channel counts take the per-channel path for each channel.
//
// Stores never touch a byte outside the samples they own, except that a
// packed 24-bit store of a block followed by at least one more full block
// writes 32 bytes: the 8 past its 24 belong to the next block, which is
// written after it; and eight float rings go out in 16-byte stores of 12
// bytes each, the last 4 of which the next store writes again, up to the
// packet's last run, which is stored exactly.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "libs/audio_kernels/audio_kernels_dispatch.h"
#include "libs/audio_kernels/audio_kernels_sample.h"

using namespace audio_kernels_detail;

#define AK_AVX2 __attribute__((target("avx2")))
// The loops over a block's vectors must be unrolled whole: a vector array
// the compiler keeps in memory turns every shuffle into a store and a reload.
#define AK_UNROLL _Pragma("GCC unroll 8")

namespace {

constexpr size_t kLanes = 8;

enum class Wire { be24, be16 };
enum class Ring { pcm32, f32 };

template <Wire W>
constexpr uint32_t kWireWidth = W == Wire::be24 ? 3 : 2;

inline int load_u32(const uint8_t* p) {
    int32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

inline int load_u16(const uint8_t* p) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

// --- Network samples into words with the value in the upper bits -----------

// Eight packed 24-bit samples: bytes 0-15 in the low half and 8-23 in the
// high half, so that not one byte past the 24th is read.
AK_AVX2 inline __m256i be24_packed(const uint8_t* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    const __m256i shuffle =
        _mm256_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 6, 5, 4, -1, 9,
                         8, 7, -1, 12, 11, 10, -1, 15, 14, 13);
    return _mm256_shuffle_epi8(v, shuffle);
}

// Eight strided 24-bit samples, four bytes per lane. `ends_run`: lane 7 is
// the run's last sample, read from one byte before it.
AK_AVX2 inline __m256i be24_strided(const uint8_t* p, size_t stride, bool ends_run) {
    __m128i lo = _mm_cvtsi32_si128(load_u32(p));
    lo = _mm_insert_epi32(lo, load_u32(p + stride), 1);
    lo = _mm_insert_epi32(lo, load_u32(p + 2 * stride), 2);
    lo = _mm_insert_epi32(lo, load_u32(p + 3 * stride), 3);
    __m128i hi = _mm_cvtsi32_si128(load_u32(p + 4 * stride));
    hi = _mm_insert_epi32(hi, load_u32(p + 5 * stride), 1);
    hi = _mm_insert_epi32(hi, load_u32(p + 6 * stride), 2);
    hi = _mm_insert_epi32(hi, load_u32(p + 7 * stride - (ends_run ? 1 : 0)), 3);
    const __m256i v = _mm256_set_m128i(hi, lo);
    const __m256i inner = _mm256_setr_epi8(-1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12,
                                           -1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12);
    const __m256i last = _mm256_setr_epi8(-1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12,
                                          -1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 15, 14, 13);
    return _mm256_shuffle_epi8(v, ends_run ? last : inner);
}

// 16-bit samples, zero-extended into words: [s0 s1 0 0] -> [0 0 s1 s0].
AK_AVX2 inline __m256i be16_words(__m128i samples) {
    const __m256i shuffle =
        _mm256_setr_epi8(-1, -1, 1, 0, -1, -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12, -1, -1, 1, 0, -1,
                         -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12);
    return _mm256_shuffle_epi8(_mm256_cvtepu16_epi32(samples), shuffle);
}

AK_AVX2 inline __m256i be16_packed(const uint8_t* p) {
    return be16_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

AK_AVX2 inline __m256i be16_strided(const uint8_t* p, size_t stride) {
    __m128i v = _mm_cvtsi32_si128(load_u16(p));
    v = _mm_insert_epi16(v, load_u16(p + stride), 1);
    v = _mm_insert_epi16(v, load_u16(p + 2 * stride), 2);
    v = _mm_insert_epi16(v, load_u16(p + 3 * stride), 3);
    v = _mm_insert_epi16(v, load_u16(p + 4 * stride), 4);
    v = _mm_insert_epi16(v, load_u16(p + 5 * stride), 5);
    v = _mm_insert_epi16(v, load_u16(p + 6 * stride), 6);
    v = _mm_insert_epi16(v, load_u16(p + 7 * stride), 7);
    return be16_words(v);
}

template <Wire W>
AK_AVX2 inline __m256i wire_packed(const uint8_t* p) {
    if constexpr (W == Wire::be24) {
        return be24_packed(p);
    } else {
        return be16_packed(p);
    }
}

template <Wire W>
AK_AVX2 inline __m256i wire_strided(const uint8_t* p, size_t stride, bool ends_run) {
    if constexpr (W == Wire::be24) {
        return be24_strided(p, stride, ends_run);
    } else {
        return be16_strided(p, stride);
    }
}

// --- Words out to network samples ----------------------------------------

// Eight samples of the upper three bytes, most significant first, packed.
// Not `exact`: one 32-byte store whose last 8 bytes the caller rewrites.
AK_AVX2 inline void be24_store_packed(uint8_t* d, __m256i w, bool exact) {
    const __m256i shuffle =
        _mm256_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1, 3, 2, 1, 7, 6, 5,
                         11, 10, 9, 15, 14, 13, -1, -1, -1, -1);
    const __m256i v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(w, shuffle),
                                                  _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    if (!exact) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
        return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(v, 1));
}

// Lane J's 24-bit sample, already in the lane's first three bytes.
template <int J>
AK_AVX2 inline void be24_store_lane(uint8_t* q, __m128i v) {
    const uint16_t head = static_cast<uint16_t>(_mm_extract_epi16(v, 2 * J));
    std::memcpy(q, &head, 2);
    q[2] = static_cast<uint8_t>(_mm_extract_epi8(v, 4 * J + 2));
}

AK_AVX2 inline void be24_store_half(uint8_t* d, size_t stride, __m128i v) {
    be24_store_lane<0>(d, v);
    be24_store_lane<1>(d + stride, v);
    be24_store_lane<2>(d + 2 * stride, v);
    be24_store_lane<3>(d + 3 * stride, v);
}

AK_AVX2 inline void be24_store_strided(uint8_t* d, size_t stride, __m256i w) {
    const __m256i to_be24 =
        _mm256_setr_epi8(3, 2, 1, -1, 7, 6, 5, -1, 11, 10, 9, -1, 15, 14, 13, -1, 3, 2, 1, -1, 7, 6,
                         5, -1, 11, 10, 9, -1, 15, 14, 13, -1);
    const __m256i v = _mm256_shuffle_epi8(w, to_be24);
    be24_store_half(d, stride, _mm256_castsi256_si128(v));
    be24_store_half(d + 4 * stride, stride, _mm256_extracti128_si256(v, 1));
}

// The upper half of each word, big-endian, in eight 16-bit lanes.
AK_AVX2 inline __m128i be16_of_words(__m256i w) {
    const __m256i shuffle =
        _mm256_setr_epi8(3, 2, 7, 6, 11, 10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 7, 6, 11,
                         10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(w, shuffle), 0xD8);
    return _mm256_castsi256_si128(v);
}

template <int J>
AK_AVX2 inline void be16_store_lane(uint8_t* q, __m128i v) {
    const uint16_t s = static_cast<uint16_t>(_mm_extract_epi16(v, J));
    std::memcpy(q, &s, 2);
}

template <Wire W>
AK_AVX2 inline void wire_store_packed(uint8_t* d, __m256i w, bool exact) {
    if constexpr (W == Wire::be24) {
        be24_store_packed(d, w, exact);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), be16_of_words(w));
    }
}

template <Wire W>
AK_AVX2 inline void wire_store_strided(uint8_t* d, size_t stride, __m256i w) {
    if constexpr (W == Wire::be24) {
        be24_store_strided(d, stride, w);
    } else {
        const __m128i v = be16_of_words(w);
        be16_store_lane<0>(d, v);
        be16_store_lane<1>(d + stride, v);
        be16_store_lane<2>(d + 2 * stride, v);
        be16_store_lane<3>(d + 3 * stride, v);
        be16_store_lane<4>(d + 4 * stride, v);
        be16_store_lane<5>(d + 5 * stride, v);
        be16_store_lane<6>(d + 6 * stride, v);
        be16_store_lane<7>(d + 7 * stride, v);
    }
}

// --- Ring side -------------------------------------------------------------

AK_AVX2 inline __m256i ring_load(const uint8_t* p, size_t stride) {
    if (stride == 4) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    __m128i lo = _mm_cvtsi32_si128(load_u32(p));
    lo = _mm_insert_epi32(lo, load_u32(p + stride), 1);
    lo = _mm_insert_epi32(lo, load_u32(p + 2 * stride), 2);
    lo = _mm_insert_epi32(lo, load_u32(p + 3 * stride), 3);
    __m128i hi = _mm_cvtsi32_si128(load_u32(p + 4 * stride));
    hi = _mm_insert_epi32(hi, load_u32(p + 5 * stride), 1);
    hi = _mm_insert_epi32(hi, load_u32(p + 6 * stride), 2);
    hi = _mm_insert_epi32(hi, load_u32(p + 7 * stride), 3);
    return _mm256_set_m128i(hi, lo);
}

template <int J>
AK_AVX2 inline void ring_store_lane(uint8_t* q, __m256i v) {
    const int32_t w = _mm256_extract_epi32(v, J);
    std::memcpy(q, &w, 4);
}

// Always inline: with the fortified memcpy the compiler would split the
// strided stores out into a call, and every converter would then realign its
// stack for the AVX registers around it, stride 4 included (1-2 ns a call).
AK_AVX2 inline __attribute__((always_inline)) void ring_store(uint8_t* d, size_t stride,
                                                              __m256i v) {
    if (stride == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
        return;
    }
    ring_store_lane<0>(d, v);
    ring_store_lane<1>(d + stride, v);
    ring_store_lane<2>(d + 2 * stride, v);
    ring_store_lane<3>(d + 3 * stride, v);
    ring_store_lane<4>(d + 4 * stride, v);
    ring_store_lane<5>(d + 5 * stride, v);
    ring_store_lane<6>(d + 6 * stride, v);
    ring_store_lane<7>(d + 7 * stride, v);
}

// Words (value in the upper bits) to what the ring holds, and back.
template <Ring R>
AK_AVX2 inline __m256i to_ring(__m256i w) {
    if constexpr (R == Ring::f32) {
        return _mm256_castps_si256(
            _mm256_mul_ps(_mm256_cvtepi32_ps(w), _mm256_set1_ps(kPcm32ToFloat)));
    } else {
        return w;
    }
}

// The float times 2^31, toward zero, with the value in its upper three
// bytes only: the one float ring goes out as 24-bit samples.
AK_AVX2 inline __m256i float_to_upper24(__m256 f) {
    return _mm256_cvttps_epi32(_mm256_mul_ps(f, _mm256_set1_ps(kFloatToPcm32)));
}

template <Ring R>
AK_AVX2 inline __m256i from_ring(__m256i v) {
    if constexpr (R == Ring::f32) {
        // cvtt gives 0x80000000 for NaN and for anything out of range, which
        // is right at and below -2^31. Above, the largest float under 2^31
        // (0x7FFFFF80) has the upper three bytes of the saturated 0x7FFFFFFF;
        // min keeps its constant for NaN, and the ordered mask clears it.
        const __m256 f = _mm256_castsi256_ps(v);
        const __m256 ordered = _mm256_cmp_ps(f, f, _CMP_ORD_Q);
        const __m256 x = _mm256_min_ps(_mm256_mul_ps(f, _mm256_set1_ps(kFloatToPcm32)),
                                       _mm256_set1_ps(0x1.fffffep30f));
        return _mm256_and_si256(_mm256_cvttps_epi32(x), _mm256_castps_si256(ordered));
    } else {
        return v;
    }
}

// --- Transposes between runs of interleaved samples and channels -----------
// v[i] holds interleaved samples 8i..8i+7 of a block of eight frames; after
// streams_to_channels<C>, v[k] holds channel k's eight samples.

AK_AVX2 inline void transpose_4x4_in_halves(__m256i* v) {
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    v[0] = _mm256_unpacklo_epi64(t0, t2);
    v[1] = _mm256_unpackhi_epi64(t0, t2);
    v[2] = _mm256_unpacklo_epi64(t1, t3);
    v[3] = _mm256_unpackhi_epi64(t1, t3);
}

AK_AVX2 inline void transpose_8x8(__m256i* v) {
    __m256i lo[4] = {v[0], v[1], v[2], v[3]};
    __m256i hi[4] = {v[4], v[5], v[6], v[7]};
    transpose_4x4_in_halves(lo);
    transpose_4x4_in_halves(hi);
    AK_UNROLL
    for (int k = 0; k < 4; ++k) {
        v[k] = _mm256_permute2x128_si256(lo[k], hi[k], 0x20);
        v[k + 4] = _mm256_permute2x128_si256(lo[k], hi[k], 0x31);
    }
}

template <uint32_t C>
AK_AVX2 inline void streams_to_channels(__m256i* v) {
    if constexpr (C == 8) {
        transpose_8x8(v);
    } else if constexpr (C == 4) {
        // Each half holds one frame; after the in-half transpose a channel's
        // vector holds frames 0 2 4 6 | 1 3 5 7.
        transpose_4x4_in_halves(v);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        AK_UNROLL
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm256_permutevar8x32_epi32(v[k], order);
        }
    } else {
        static_assert(C == 2);
        const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m256i x = _mm256_permutevar8x32_epi32(v[0], split);
        const __m256i z = _mm256_permutevar8x32_epi32(v[1], split);
        v[0] = _mm256_permute2x128_si256(x, z, 0x20);
        v[1] = _mm256_permute2x128_si256(x, z, 0x31);
    }
}

template <uint32_t C>
AK_AVX2 inline void channels_to_streams(__m256i* v) {
    if constexpr (C == 8) {
        transpose_8x8(v);
    } else if constexpr (C == 4) {
        const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        AK_UNROLL
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm256_permutevar8x32_epi32(v[k], order);
        }
        transpose_4x4_in_halves(v);
    } else {
        static_assert(C == 2);
        const __m256i x = _mm256_permute2x128_si256(v[0], v[1], 0x20);
        const __m256i z = _mm256_permute2x128_si256(v[0], v[1], 0x31);
        const __m256i merge = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        v[0] = _mm256_permutevar8x32_epi32(x, merge);
        v[1] = _mm256_permutevar8x32_epi32(z, merge);
    }
}

// --- Block iteration -------------------------------------------------------

// Blocks of eight start at 0, 8, ..., the last one at count - 8 (count >= 8),
// overlapping the one before it.
inline size_t block_start(size_t i, uint32_t count, bool* last) {
    *last = i + kLanes >= count;
    return *last ? size_t{count} - kLanes : i;
}

// Whether a packed store of the block at i must stay within its own bytes:
// the junk of a wide store is rewritten only by a following full block.
inline bool packed_store_exact(size_t i, uint32_t count) {
    return i + 2 * kLanes > count;
}

// --- Per-channel converters ------------------------------------------------

template <Wire W, Ring R, void (*One)(uint8_t*, const uint8_t*)>
AK_AVX2 vel_error_t wire_to_ring(void* dst, const void* src, uint32_t count, uint32_t dst_stride,
                                 uint32_t src_stride) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    if (count < kLanes) {
        for (size_t i = 0; i < count; ++i) {
            One(d + i * dst_stride, s + i * src_stride);
        }
        return VEL_ERR_SUCCESS;
    }
    const bool packed = src_stride == kWireWidth<W>;
    bool last = false;
    for (size_t b = 0; !last; b += kLanes) {
        const size_t i = block_start(b, count, &last);
        const uint8_t* p = s + i * src_stride;
        const __m256i w = packed ? wire_packed<W>(p) : wire_strided<W>(p, src_stride, last);
        ring_store(d + i * dst_stride, dst_stride, to_ring<R>(w));
    }
    return VEL_ERR_SUCCESS;
}

template <Ring R, Wire W, void (*One)(uint8_t*, const uint8_t*)>
AK_AVX2 vel_error_t ring_to_wire(void* dst, const void* src, uint32_t count, uint32_t dst_stride,
                                 uint32_t src_stride) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    if (count < kLanes) {
        for (size_t i = 0; i < count; ++i) {
            One(d + i * dst_stride, s + i * src_stride);
        }
        return VEL_ERR_SUCCESS;
    }
    const bool packed = dst_stride == kWireWidth<W>;
    bool last = false;
    for (size_t b = 0; !last; b += kLanes) {
        const size_t i = block_start(b, count, &last);
        const __m256i w = from_ring<R>(ring_load(s + i * src_stride, src_stride));
        if (packed) {
            wire_store_packed<W>(d + i * dst_stride, w, packed_store_exact(i, count));
        } else {
            wire_store_strided<W>(d + i * dst_stride, dst_stride, w);
        }
    }
    return VEL_ERR_SUCCESS;
}

// --- Whole-frame converters ------------------------------------------------

template <Wire W, Ring R, uint32_t C>
AK_AVX2 void frames_to_rings_n(uint8_t* const* rings, const uint8_t* s, uint32_t count) {
    constexpr size_t run = kLanes * kWireWidth<W>;  // bytes of eight interleaved samples
    constexpr size_t frame = C * kWireWidth<W>;
    bool last = false;
    for (size_t b = 0; !last; b += kLanes) {
        const size_t f = block_start(b, count, &last);
        __m256i v[C];
        AK_UNROLL
        for (uint32_t i = 0; i < C; ++i) {
            v[i] = wire_packed<W>(s + f * frame + i * run);
        }
        streams_to_channels<C>(v);
        AK_UNROLL
        for (uint32_t k = 0; k < C; ++k) {
            if (rings[k] != nullptr) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(rings[k] + f * 4), to_ring<R>(v[k]));
            }
        }
    }
}

template <Ring R, Wire W, uint32_t C>
AK_AVX2 void rings_to_frames_n(uint8_t* d, const uint8_t* const* rings, uint32_t count) {
    constexpr size_t run = kLanes * kWireWidth<W>;
    constexpr size_t frame = C * kWireWidth<W>;
    bool last = false;
    for (size_t b = 0; !last; b += kLanes) {
        const size_t f = block_start(b, count, &last);
        __m256i v[C];
        AK_UNROLL
        for (uint32_t k = 0; k < C; ++k) {
            v[k] = rings[k] != nullptr ? from_ring<R>(_mm256_loadu_si256(
                                             reinterpret_cast<const __m256i*>(rings[k] + f * 4)))
                                       : _mm256_setzero_si256();
        }
        channels_to_streams<C>(v);
        AK_UNROLL
        for (uint32_t i = 0; i < C; ++i) {
            // Within the block each store's junk lands in the next run,
            // written right after; past the block only a full block follows.
            const bool exact = i + 1 == C && packed_store_exact(f, count);
            wire_store_packed<W>(d + f * frame + i * run, v[i], exact);
        }
    }
}

// Eight channels: frames f and f + 4 of a block share a vector, one in each
// half, so that the in-half transpose alone sorts the words by channel and
// no shuffle crosses the halves.
AK_AVX2 inline __m256i two_frames(const uint8_t* p, size_t frame, size_t offset) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * frame + offset));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

template <Wire W, Ring R>
AK_AVX2 void frames_to_rings_8(uint8_t* const* rings, const uint8_t* s, uint32_t count) {
    constexpr size_t frame = 8 * kWireWidth<W>;
    // Channels 0-3 and 4-7 of a frame as words: 24-bit from its bytes 0-15
    // and 8-23, 16-bit from its one 16-byte run.
    const __m256i low =
        W == Wire::be24 ? _mm256_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,
                                           2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
                        : _mm256_setr_epi8(-1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6,
                                           -1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6);
    const __m256i high =
        W == Wire::be24
            ? _mm256_setr_epi8(-1, 6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13, -1, 6, 5,
                               4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13)
            : _mm256_setr_epi8(-1, -1, 9, 8, -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14, -1, -1,
                               9, 8, -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14);
    bool last = false;
    for (size_t b = 0; !last; b += kLanes) {
        const size_t f = block_start(b, count, &last);
        const uint8_t* p = s + f * frame;
        __m256i lo[4];
        __m256i hi[4];
        AK_UNROLL
        for (int j = 0; j < 4; ++j) {
            const uint8_t* q = p + j * frame;
            if constexpr (W == Wire::be24) {
                lo[j] = _mm256_shuffle_epi8(two_frames(q, frame, 0), low);
                hi[j] = _mm256_shuffle_epi8(two_frames(q, frame, 8), high);
            } else {
                const __m256i v = two_frames(q, frame, 0);
                lo[j] = _mm256_shuffle_epi8(v, low);
                hi[j] = _mm256_shuffle_epi8(v, high);
            }
        }
        transpose_4x4_in_halves(lo);
        transpose_4x4_in_halves(hi);
        AK_UNROLL
        for (int k = 0; k < 4; ++k) {
            if (rings[k] != nullptr) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(rings[k] + f * 4),
                                    to_ring<R>(lo[k]));
            }
            if (rings[k + 4] != nullptr) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(rings[k + 4] + f * 4),
                                    to_ring<R>(hi[k]));
            }
        }
    }
}

template <Ring R, Wire W>
AK_AVX2 void rings_to_frames_8(uint8_t* d, const uint8_t* const* rings, uint32_t count) {
    constexpr size_t frame = 8 * kWireWidth<W>;
    // Words of channels 0-3 (and 4-7) of one frame per half, packed: 24-bit
    // into the half's first 12 bytes, 16-bit into bytes 0-7 (8-15).
    const __m256i pack_low =
        W == Wire::be24
            ? _mm256_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1, 3, 2, 1, 7,
                               6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1)
            : _mm256_setr_epi8(3, 2, 7, 6, 11, 10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 7,
                               6, 11, 10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pack_high =
        W == Wire::be24
            ? pack_low
            : _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 7, 6, 11, 10, 15, 14, -1, -1,
                               -1, -1, -1, -1, -1, -1, 3, 2, 7, 6, 11, 10, 15, 14);
    bool last = false;
    for (size_t b = 0; !last; b += kLanes) {
        const size_t f = block_start(b, count, &last);
        __m256i lo[4];
        __m256i hi[4];
        AK_UNROLL
        for (int k = 0; k < 4; ++k) {
            lo[k] = rings[k] != nullptr ? from_ring<R>(_mm256_loadu_si256(
                                              reinterpret_cast<const __m256i*>(rings[k] + f * 4)))
                                        : _mm256_setzero_si256();
            hi[k] = rings[k + 4] != nullptr
                        ? from_ring<R>(_mm256_loadu_si256(
                              reinterpret_cast<const __m256i*>(rings[k + 4] + f * 4)))
                        : _mm256_setzero_si256();
        }
        // lo[j] now holds channels 0-3 of frame j and, in its upper half,
        // of frame j + 4.
        transpose_4x4_in_halves(lo);
        transpose_4x4_in_halves(hi);
        uint8_t* p = d + f * frame;
        if constexpr (W == Wire::be16) {
            AK_UNROLL
            for (int j = 0; j < 4; ++j) {
                const __m256i v = _mm256_or_si256(_mm256_shuffle_epi8(lo[j], pack_low),
                                                  _mm256_shuffle_epi8(hi[j], pack_high));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p + j * frame),
                                 _mm256_castsi256_si128(v));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p + (j + 4) * frame),
                                 _mm256_extracti128_si256(v, 1));
            }
        } else {
            // Channels 0-3 packed into bytes 4-15 and 4-7 into bytes 0-11
            // of each half: one byte shift joins a frame's first 16 bytes,
            // another leaves its last 8, and no store overlaps another.
            const __m256i pack_late =
                _mm256_setr_epi8(-1, -1, -1, -1, 3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1,
                                 -1, -1, 3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13);
            AK_UNROLL
            for (int j = 0; j < 4; ++j) {
                const __m256i x = _mm256_shuffle_epi8(lo[j], pack_late);
                const __m256i y = _mm256_shuffle_epi8(hi[j], pack_low);
                const __m256i head = _mm256_alignr_epi8(y, x, 4);
                const __m256i tail = _mm256_bsrli_epi128(y, 4);
                uint8_t* q = p + j * frame;
                uint8_t* r = p + (j + 4) * frame;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_castsi256_si128(head));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 16), _mm256_castsi256_si128(tail));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(r), _mm256_extracti128_si256(head, 1));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(r + 16),
                                 _mm256_extracti128_si256(tail, 1));
            }
        }
    }
}

// Eight float rings out to 24-bit frames, the transmit path of most flows.
// A block's eight vectors are converted with the multiply and the truncation
// alone, which is exact for every float in (-1, 1) and gives 0x80000000 for
// the rest (NaN, at or beyond full scale); a running signed minimum notes
// whether that value came up at all, and only then is the packet converted
// again with the saturation and NaN handling of from_ring. Audio at or past
// full scale thus costs a second pass, the common packet one pass of two
// instructions a vector.
//
// After the in-half transposes a vector holds channels 0-3 (or 4-7) of frame
// j in its low half and of frame j + 4 in its high half; one shuffle packs
// each half's four samples into its first 12 bytes. Each half goes out in a
// 16-byte store whose last 4 bytes belong to the next 12-byte run, written
// after it: frames 0-3 first, then 4-7, and the next block after this one.
// Only the packet's last run is stored exactly.
template <bool Exact>
AK_AVX2 inline __attribute__((always_inline)) void floats_to_be24_block_8(
    uint8_t* p, const uint8_t* const* r, size_t f, bool ends_packet, __m256i* low) {
    const __m256i pack = _mm256_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1,
                                          3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1);
    __m256i lo[4];
    __m256i hi[4];
    AK_UNROLL
    for (int k = 0; k < 4; ++k) {
        const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(r[k] + f * 4));
        const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(r[k + 4] + f * 4));
        if constexpr (Exact) {
            lo[k] = from_ring<Ring::f32>(_mm256_castps_si256(a));
            hi[k] = from_ring<Ring::f32>(_mm256_castps_si256(b));
        } else {
            lo[k] = float_to_upper24(a);
            hi[k] = float_to_upper24(b);
        }
    }
    if constexpr (!Exact) {
        const __m256i m = _mm256_min_epi32(
            _mm256_min_epi32(_mm256_min_epi32(lo[0], lo[1]), _mm256_min_epi32(lo[2], lo[3])),
            _mm256_min_epi32(_mm256_min_epi32(hi[0], hi[1]), _mm256_min_epi32(hi[2], hi[3])));
        *low = _mm256_min_epi32(*low, m);
    }
    transpose_4x4_in_halves(lo);
    transpose_4x4_in_halves(hi);
    __m256i x[4];
    __m256i y[4];
    AK_UNROLL
    for (int j = 0; j < 4; ++j) {
        x[j] = _mm256_shuffle_epi8(lo[j], pack);
        y[j] = _mm256_shuffle_epi8(hi[j], pack);
    }
    AK_UNROLL
    for (int j = 0; j < 4; ++j) {
        uint8_t* q = p + j * 24;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_castsi256_si128(x[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 12), _mm256_castsi256_si128(y[j]));
    }
    AK_UNROLL
    for (int j = 0; j < 3; ++j) {
        uint8_t* q = p + (j + 4) * 24;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_extracti128_si256(x[j], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 12), _mm256_extracti128_si256(y[j], 1));
    }
    uint8_t* q = p + 7 * 24;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_extracti128_si256(x[3], 1));
    const __m128i tail = _mm256_extracti128_si256(y[3], 1);
    if (!ends_packet) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 12), tail);
        return;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 12), tail);
    const uint32_t last = static_cast<uint32_t>(_mm_extract_epi32(tail, 2));
    std::memcpy(q + 20, &last, 4);
}

// count >= 8, no ring null.
template <bool Exact>
AK_AVX2 __m256i floats_to_be24_frames_8(uint8_t* d, const uint8_t* const* rings, uint32_t count) {
    const uint8_t* r[8];
    AK_UNROLL
    for (int k = 0; k < 8; ++k) {
        r[k] = rings[k];
    }
    __m256i low = _mm256_set1_epi32(INT32_MAX);
    size_t f = 0;
    for (; f + kLanes < count; f += kLanes) {
        floats_to_be24_block_8<Exact>(d + f * 24, r, f, false, &low);
    }
    f = size_t{count} - kLanes;
    floats_to_be24_block_8<Exact>(d + f * 24, r, f, true, &low);
    return low;
}

AK_AVX2 void floats_to_be24_8(uint8_t* d, const uint8_t* const* rings, uint32_t count) {
    const __m256i low = floats_to_be24_frames_8<false>(d, rings, count);
    const __m256i special = _mm256_cmpeq_epi32(low, _mm256_set1_epi32(INT32_MIN));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(special)) != 0) {
        (void)floats_to_be24_frames_8<true>(d, rings, count);
    }
}

template <Wire W, Ring R, audio_kernels_stride_convert_fn PerChannel>
AK_AVX2 vel_error_t frames_to_rings(uint8_t* const* rings, const void* frames, uint32_t channels,
                                    uint32_t count) {
    if (!frame_args_ok(rings, frames, channels)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const auto* s = static_cast<const uint8_t*>(frames);
    if (count >= kLanes) {
        switch (channels) {
            case 2:
                frames_to_rings_n<W, R, 2>(rings, s, count);
                return VEL_ERR_SUCCESS;
            case 4:
                frames_to_rings_n<W, R, 4>(rings, s, count);
                return VEL_ERR_SUCCESS;
            case 8:
                frames_to_rings_8<W, R>(rings, s, count);
                return VEL_ERR_SUCCESS;
            default:
                break;
        }
    }
    return audio_kernels_frames_to_rings_per_channel(PerChannel, kWireWidth<W>, 4, rings, frames,
                                                     channels, count);
}

template <Ring R, Wire W, audio_kernels_stride_convert_fn PerChannel>
AK_AVX2 vel_error_t rings_to_frames(void* frames, const uint8_t* const* rings, uint32_t channels,
                                    uint32_t count) {
    if (!frame_args_ok(rings, frames, channels)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(frames);
    if (count >= kLanes) {
        switch (channels) {
            case 2:
                rings_to_frames_n<R, W, 2>(d, rings, count);
                return VEL_ERR_SUCCESS;
            case 4:
                rings_to_frames_n<R, W, 4>(d, rings, count);
                return VEL_ERR_SUCCESS;
            case 8:
                if constexpr (R == Ring::f32 && W == Wire::be24) {
                    if (std::find(rings, rings + 8, nullptr) == rings + 8) {
                        floats_to_be24_8(d, rings, count);
                        return VEL_ERR_SUCCESS;
                    }
                }
                rings_to_frames_8<R, W>(d, rings, count);
                return VEL_ERR_SUCCESS;
            default:
                break;
        }
    }
    return audio_kernels_rings_to_frames_per_channel(PerChannel, kWireWidth<W>, 4, frames, rings,
                                                     channels, count);
}

constexpr audio_kernels_stride_convert_fn pcm24b_to_pcm32l =
    wire_to_ring<Wire::be24, Ring::pcm32, convert_one_pcm24b_to_pcm32l>;
constexpr audio_kernels_stride_convert_fn pcm24b_to_float32l4 =
    wire_to_ring<Wire::be24, Ring::f32, convert_one_pcm24b_to_float32l4>;
constexpr audio_kernels_stride_convert_fn pcm16b_to_pcm32l =
    wire_to_ring<Wire::be16, Ring::pcm32, convert_one_pcm16b_to_pcm32l>;
constexpr audio_kernels_stride_convert_fn float32l4_to_pcm24b =
    ring_to_wire<Ring::f32, Wire::be24, convert_one_float32l4_to_pcm24b>;
constexpr audio_kernels_stride_convert_fn pcm32l_to_pcm24b =
    ring_to_wire<Ring::pcm32, Wire::be24, convert_one_pcm32l_to_pcm24b>;
constexpr audio_kernels_stride_convert_fn pcm32l_to_pcm16b =
    ring_to_wire<Ring::pcm32, Wire::be16, convert_one_pcm32l_to_pcm16b>;

}  // namespace

extern const audio_kernels_simd_table AUDIO_KERNELS_AVX2_TABLE;
const audio_kernels_simd_table AUDIO_KERNELS_AVX2_TABLE = {
    .name = "avx2",
    .convert =
        {
            pcm24b_to_pcm32l,
            pcm24b_to_float32l4,
            pcm16b_to_pcm32l,
            float32l4_to_pcm24b,
            pcm32l_to_pcm24b,
            pcm32l_to_pcm16b,
        },
    .frames =
        {
            {frames_to_rings<Wire::be24, Ring::pcm32, pcm24b_to_pcm32l>,
             plain_to_frames<convert_one_pcm24b_to_pcm32l, 3, 4>},
            {frames_to_rings<Wire::be24, Ring::f32, pcm24b_to_float32l4>,
             plain_to_frames<convert_one_pcm24b_to_float32l4, 3, 4>},
            {frames_to_rings<Wire::be16, Ring::pcm32, pcm16b_to_pcm32l>,
             plain_to_frames<convert_one_pcm16b_to_pcm32l, 2, 4>},
            {plain_to_rings<convert_one_float32l4_to_pcm24b, 4, 3>,
             rings_to_frames<Ring::f32, Wire::be24, float32l4_to_pcm24b>},
            {plain_to_rings<convert_one_pcm32l_to_pcm24b, 4, 3>,
             rings_to_frames<Ring::pcm32, Wire::be24, pcm32l_to_pcm24b>},
            {plain_to_rings<convert_one_pcm32l_to_pcm16b, 4, 2>,
             rings_to_frames<Ring::pcm32, Wire::be16, pcm32l_to_pcm16b>},
        },
    // bench/audio_kernels_bench: faster than the plain loop at 8x16, 8x48
    // and 1x48, per channel and whole frame, on every entry.
    .faster = {true, true, true, true, true, true},
};

#endif
