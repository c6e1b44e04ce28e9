// AVX2 versions of the dispatched converters. A 24-bit sample is loaded as
// four bytes, which stays inside the run for every sample but the last; so
// the vector loop covers whole blocks before the last sample and the rest
// take the reference path one sample at a time. 32-bit and float sources are
// read whole, every sample in the vector loop. Stores go lane by lane unless
// the destination is contiguous, so that the bytes between strided samples
// are never written.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "libs/audio_kernels/audio_kernels_dispatch.h"
#include "libs/audio_kernels/audio_kernels_sample.h"

using namespace audio_kernels_detail;

#define AK_AVX2 __attribute__((target("avx2")))

namespace {

constexpr size_t kLanes = 8;

// Eight words, stride bytes apart. Scalar loads into one vector beat the
// gather instruction on the processors measured, strided or not.
AK_AVX2 __m256i load_lanes(const uint8_t* p, size_t stride) {
    if (stride == 4) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    uint32_t w[kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
        std::memcpy(&w[j], p + j * stride, 4);
    }
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
}

// Big-endian 24-bit sample in a lane's first three bytes -> the value in the
// upper three bytes of the host word.
AK_AVX2 __m256i be24_to_word(__m256i v) {
    const __m256i shuffle =
        _mm256_setr_epi8(-1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1, 2, 1, 0, -1, 6,
                         5, 4, -1, 10, 9, 8, -1, 14, 13, 12);
    return _mm256_shuffle_epi8(v, shuffle);
}

AK_AVX2 void store_words(uint8_t* d, uint32_t dst_stride, __m256i v) {
    if (dst_stride == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
        return;
    }
    alignas(32) uint32_t lanes[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    for (size_t j = 0; j < kLanes; ++j) {
        std::memcpy(d + j * dst_stride, &lanes[j], 4);
    }
}

// Lane J of a 128-bit half, its 24-bit sample already in the lane's first
// three bytes, stored from the register: going through memory costs a
// reload for every lane.
template <int J>
AK_AVX2 void store_be24_lane(uint8_t* q, __m128i v) {
    const uint16_t head = static_cast<uint16_t>(_mm_extract_epi16(v, 2 * J));
    std::memcpy(q, &head, 2);
    q[2] = static_cast<uint8_t>(_mm_extract_epi8(v, 4 * J + 2));
}

AK_AVX2 void store_be24_half(uint8_t* d, size_t stride, __m128i v) {
    store_be24_lane<0>(d, v);
    store_be24_lane<1>(d + stride, v);
    store_be24_lane<2>(d + 2 * stride, v);
    store_be24_lane<3>(d + 3 * stride, v);
}

// Eight samples of 24 bits each, stride bytes apart, from the upper three
// bytes of each word, most significant first.
AK_AVX2 void store_be24(uint8_t* d, uint32_t dst_stride, __m256i w) {
    if (dst_stride == 3) {
        // The shuffle stays within each 128-bit half: twelve bytes from each.
        const __m256i packed =
            _mm256_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1, 3, 2, 1, 7, 6,
                             5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1);
        alignas(32) uint8_t lanes[kLanes * 4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_shuffle_epi8(w, packed));
        std::memcpy(d, lanes, 12);
        std::memcpy(d + 12, lanes + 16, 12);
        return;
    }
    const __m256i to_be24 =
        _mm256_setr_epi8(3, 2, 1, -1, 7, 6, 5, -1, 11, 10, 9, -1, 15, 14, 13, -1, 3, 2, 1, -1, 7, 6,
                         5, -1, 11, 10, 9, -1, 15, 14, 13, -1);
    const __m256i v = _mm256_shuffle_epi8(w, to_be24);
    store_be24_half(d, dst_stride, _mm256_castsi256_si128(v));
    store_be24_half(d + 4 * size_t{dst_stride}, dst_stride, _mm256_extracti128_si256(v, 1));
}

// Vector-loop length for 24-bit sources: whole blocks of samples 0..count-2.
size_t be24_vector_count(uint32_t count) {
    return count == 0 ? 0 : (size_t{count} - 1) / kLanes * kLanes;
}

template <void (*One)(uint8_t*, const uint8_t*)>
void scalar_tail(uint8_t* d, const uint8_t* s, size_t from, uint32_t count, uint32_t dst_stride,
                 uint32_t src_stride) {
    for (size_t i = from; i < count; ++i) {
        One(d + i * dst_stride, s + i * src_stride);
    }
}

template <bool ToFloat>
AK_AVX2 vel_error_t be24_to_word_converter(void* dst, const void* src, uint32_t count,
                                           uint32_t dst_stride, uint32_t src_stride) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const size_t vec = be24_vector_count(count);
    const __m256 scale = _mm256_set1_ps(kPcm32ToFloat);
    for (size_t i = 0; i < vec; i += kLanes) {
        const __m256i raw = load_lanes(s + i * src_stride, src_stride);
        __m256i w = be24_to_word(raw);
        if constexpr (ToFloat) {
            w = _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(w), scale));
        }
        store_words(d + i * dst_stride, dst_stride, w);
    }
    if constexpr (ToFloat) {
        scalar_tail<convert_one_pcm24b_to_float32l4>(d, s, vec, count, dst_stride, src_stride);
    } else {
        scalar_tail<convert_one_pcm24b_to_pcm32l>(d, s, vec, count, dst_stride, src_stride);
    }
    return VEL_ERR_SUCCESS;
}

AK_AVX2 vel_error_t pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                     uint32_t dst_stride, uint32_t src_stride) {
    return be24_to_word_converter<false>(dst, src, count, dst_stride, src_stride);
}

AK_AVX2 vel_error_t pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                        uint32_t dst_stride, uint32_t src_stride) {
    return be24_to_word_converter<true>(dst, src, count, dst_stride, src_stride);
}

AK_AVX2 vel_error_t float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                        uint32_t dst_stride, uint32_t src_stride) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // Float samples are read whole: every sample may take the vector path.
    const size_t vec = size_t{count} / kLanes * kLanes;
    const __m256 full_scale = _mm256_set1_ps(kFloatToPcm32);
    for (size_t i = 0; i < vec; i += kLanes) {
        const uint8_t* p = s + i * src_stride;
        const __m256 f = _mm256_castsi256_ps(load_lanes(p, src_stride));
        const __m256 x = _mm256_mul_ps(f, full_scale);
        // cvtt gives 0x80000000 for NaN and for anything out of range: that
        // is right below -2^31, flipped to 0x7FFFFFFF above 2^31, cleared for NaN.
        __m256i w = _mm256_cvttps_epi32(x);
        const __m256 over = _mm256_cmp_ps(x, full_scale, _CMP_GE_OQ);
        const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
        w = _mm256_xor_si256(w, _mm256_castps_si256(over));
        w = _mm256_andnot_si256(_mm256_castps_si256(nan), w);
        store_be24(d + i * dst_stride, dst_stride, w);
    }
    scalar_tail<convert_one_float32l4_to_pcm24b>(d, s, vec, count, dst_stride, src_stride);
    return VEL_ERR_SUCCESS;
}

AK_AVX2 vel_error_t pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                     uint32_t dst_stride, uint32_t src_stride) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // Ring words are read whole, so every sample may take the vector path.
    const size_t vec = size_t{count} / kLanes * kLanes;
    for (size_t i = 0; i < vec; i += kLanes) {
        store_be24(d + i * dst_stride, dst_stride, load_lanes(s + i * src_stride, src_stride));
    }
    scalar_tail<convert_one_pcm32l_to_pcm24b>(d, s, vec, count, dst_stride, src_stride);
    return VEL_ERR_SUCCESS;
}

}  // namespace

extern const audio_kernels_simd_table AUDIO_KERNELS_AVX2_TABLE;
const audio_kernels_simd_table AUDIO_KERNELS_AVX2_TABLE = {
    .name = "avx2",
    .pcm24b_to_pcm32l = pcm24b_to_pcm32l,
    .pcm24b_to_float32l4 = pcm24b_to_float32l4,
    .float32l4_to_pcm24b = float32l4_to_pcm24b,
    .pcm32l_to_pcm24b = pcm32l_to_pcm24b,
};

#endif
