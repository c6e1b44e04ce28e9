// SSE4.1 versions of the 24-bit dispatched converters, four samples at a
// time, per channel only: 24-bit samples are read as four bytes only where a
// byte of the run follows them, and strided stores go lane by lane. 32-bit
// and float sources are read whole, every sample in the vector loop. Their
// whole-frame entries are per-channel passes.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "libs/audio_kernels/audio_kernels_dispatch.h"
#include "libs/audio_kernels/audio_kernels_sample.h"

using namespace audio_kernels_detail;

#define AK_SSE41 __attribute__((target("sse4.1")))

namespace {

constexpr size_t kLanes = 4;

inline int load_u32(const uint8_t* p) {
    int32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Four words, stride bytes apart, built in registers: a round trip through
// the stack stalls every vector on store forwarding.
AK_SSE41 __m128i load_lanes(const uint8_t* p, size_t stride) {
    if (stride == 4) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    __m128i v = _mm_cvtsi32_si128(load_u32(p));
    v = _mm_insert_epi32(v, load_u32(p + stride), 1);
    v = _mm_insert_epi32(v, load_u32(p + 2 * stride), 2);
    return _mm_insert_epi32(v, load_u32(p + 3 * stride), 3);
}

AK_SSE41 void store_words(uint8_t* d, uint32_t dst_stride, __m128i v) {
    if (dst_stride == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        return;
    }
    alignas(16) uint32_t lanes[kLanes];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    for (size_t j = 0; j < kLanes; ++j) {
        std::memcpy(d + j * dst_stride, &lanes[j], 4);
    }
}

// Lane J's 24-bit sample, already in its first three bytes, stored from the
// register: going through memory costs a reload for every lane.
template <int J>
AK_SSE41 void store_be24_lane(uint8_t* q, __m128i v) {
    const uint16_t head = static_cast<uint16_t>(_mm_extract_epi16(v, 2 * J));
    std::memcpy(q, &head, 2);
    q[2] = static_cast<uint8_t>(_mm_extract_epi8(v, 4 * J + 2));
}

// Four samples of 24 bits each, stride bytes apart, from the upper three
// bytes of each word, most significant first.
AK_SSE41 void store_be24(uint8_t* d, uint32_t dst_stride, __m128i w) {
    if (dst_stride == 3) {
        const __m128i packed =
            _mm_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1);
        alignas(16) uint8_t lanes[kLanes * 4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_shuffle_epi8(w, packed));
        std::memcpy(d, lanes, kLanes * 3);
        return;
    }
    const __m128i to_be24 = _mm_setr_epi8(3, 2, 1, -1, 7, 6, 5, -1, 11, 10, 9, -1, 15, 14, 13, -1);
    const __m128i v = _mm_shuffle_epi8(w, to_be24);
    store_be24_lane<0>(d, v);
    store_be24_lane<1>(d + size_t{dst_stride}, v);
    store_be24_lane<2>(d + 2 * size_t{dst_stride}, v);
    store_be24_lane<3>(d + 3 * size_t{dst_stride}, v);
}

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
AK_SSE41 vel_error_t be24_to_word_converter(void* dst, const void* src, uint32_t count,
                                            uint32_t dst_stride, uint32_t src_stride) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const size_t vec = be24_vector_count(count);
    const __m128i shuffle = _mm_setr_epi8(-1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12);
    const __m128 scale = _mm_set1_ps(kPcm32ToFloat);
    for (size_t i = 0; i < vec; i += kLanes) {
        __m128i w = _mm_shuffle_epi8(load_lanes(s + i * src_stride, src_stride), shuffle);
        if constexpr (ToFloat) {
            w = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(w), scale));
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

AK_SSE41 vel_error_t pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                      uint32_t dst_stride, uint32_t src_stride) {
    return be24_to_word_converter<false>(dst, src, count, dst_stride, src_stride);
}

AK_SSE41 vel_error_t pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                         uint32_t dst_stride, uint32_t src_stride) {
    return be24_to_word_converter<true>(dst, src, count, dst_stride, src_stride);
}

AK_SSE41 vel_error_t float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                         uint32_t dst_stride, uint32_t src_stride) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const size_t vec = size_t{count} / kLanes * kLanes;
    const __m128 full_scale = _mm_set1_ps(kFloatToPcm32);
    for (size_t i = 0; i < vec; i += kLanes) {
        const __m128 x =
            _mm_mul_ps(_mm_castsi128_ps(load_lanes(s + i * src_stride, src_stride)), full_scale);
        // cvtt gives 0x80000000 for NaN and out of range: flip it above
        // 2^31, clear it for NaN.
        __m128i w = _mm_cvttps_epi32(x);
        w = _mm_xor_si128(w, _mm_castps_si128(_mm_cmpge_ps(x, full_scale)));
        w = _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(x, x)), w);
        store_be24(d + i * dst_stride, dst_stride, w);
    }
    scalar_tail<convert_one_float32l4_to_pcm24b>(d, s, vec, count, dst_stride, src_stride);
    return VEL_ERR_SUCCESS;
}

AK_SSE41 vel_error_t pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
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

extern const audio_kernels_simd_table AUDIO_KERNELS_SSE41_TABLE;
const audio_kernels_simd_table AUDIO_KERNELS_SSE41_TABLE = {
    .name = "sse4.1",
    .convert =
        {
            pcm24b_to_pcm32l,
            pcm24b_to_float32l4,
            audio_kernels_reference_pcm16b_to_pcm32l,
            float32l4_to_pcm24b,
            pcm32l_to_pcm24b,
            audio_kernels_reference_pcm32l_to_pcm16b,
        },
    .frames =
        {
            {audio_kernels_per_channel_to_rings<pcm24b_to_pcm32l, 3, 4>,
             plain_to_frames<convert_one_pcm24b_to_pcm32l, 3, 4>},
            {audio_kernels_per_channel_to_rings<pcm24b_to_float32l4, 3, 4>,
             plain_to_frames<convert_one_pcm24b_to_float32l4, 3, 4>},
            plain_pair<convert_one_pcm16b_to_pcm32l, 2, 4>(),
            {plain_to_rings<convert_one_float32l4_to_pcm24b, 4, 3>,
             audio_kernels_per_channel_to_frames<float32l4_to_pcm24b, 3, 4>},
            {plain_to_rings<convert_one_pcm32l_to_pcm24b, 4, 3>,
             audio_kernels_per_channel_to_frames<pcm32l_to_pcm24b, 3, 4>},
            plain_pair<convert_one_pcm32l_to_pcm16b, 4, 2>(),
        },
    // bench/audio_kernels_bench: the 24-bit receive converters and float
    // transmit beat the plain loop at 8x16, 8x48 and 1x48; 32-bit transmit
    // loses at 8x16, and the 16-bit entries are the plain loops.
    .faster = {true, true, false, true, false, false},
};

#endif
