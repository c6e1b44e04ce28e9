// The reference converters: one plain loop per format pair. Offsets are taken
// in size_t so that count x stride never wraps. The four converters of the
// receive and transmit hot paths go through the dispatch table; their plain
// loops stay here as the reference the vector versions are tested against.
#include <cstddef>

#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/audio_kernels_dispatch.h"
#include "libs/audio_kernels/audio_kernels_sample.h"

using namespace audio_kernels_detail;

namespace {

template <typename Op>
vel_error_t stride_loop(void* dst, const void* src, uint32_t count, uint32_t dst_stride,
                        uint32_t src_stride, Op op) {
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < count; ++i) {
        op(d + i * dst_stride, s + i * src_stride);
    }
    return VEL_ERR_SUCCESS;
}

// Strides of the whole-word converters count in 4-byte units.
constexpr uint32_t word_stride(uint32_t stride) {
    return stride & ~uint32_t{3};
}

}  // namespace

vel_error_t audio_kernels_reference_pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm24b_to_pcm32l);
}

vel_error_t generic_stride_convert_pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->pcm24b_to_pcm32l(dst, src, count, dst_stride, src_stride);
}

vel_error_t generic_stride_convert_pcm24b_to_pcm32b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 0;
    });
}

vel_error_t audio_kernels_reference_pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm24b_to_float32l4);
}

vel_error_t generic_stride_convert_pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->pcm24b_to_float32l4(dst, src, count, dst_stride,
                                                             src_stride);
}

vel_error_t generic_stride_convert_pcm24b_to_float32b4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        store_be32(d, float_to_bits(pcm32_to_float(load_be24_as32(s))));
    });
}

vel_error_t audio_kernels_reference_pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm32l_to_pcm24b);
}

vel_error_t generic_stride_convert_pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->pcm32l_to_pcm24b(dst, src, count, dst_stride, src_stride);
}

vel_error_t generic_stride_convert_pcm32b_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    });
}

vel_error_t audio_kernels_reference_float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_float32l4_to_pcm24b);
}

vel_error_t generic_stride_convert_float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->float32l4_to_pcm24b(dst, src, count, dst_stride,
                                                             src_stride);
}

vel_error_t generic_stride_convert_float32b4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        store_be24_of32(d, float_to_pcm32_full_scale(bits_to_float(load_be32(s))));
    });
}

vel_error_t generic_stride_convert_pcm32b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride,
                       [](uint8_t* d, const uint8_t* s) { store_le32(d, load_be32(s)); });
}

vel_error_t generic_stride_convert_pcm32l_to_pcm32b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride,
                       [](uint8_t* d, const uint8_t* s) { store_be32(d, load_le32(s)); });
}

vel_error_t generic_stride_convert_pcm16b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        d[0] = 0;
        d[1] = 0;
        d[2] = s[1];
        d[3] = s[0];
    });
}

vel_error_t generic_stride_convert_pcm32l_to_pcm16b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        d[0] = s[3];
        d[1] = s[2];
    });
}

vel_error_t generic_stride_convert_pcm24l_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        uint32_t w = (uint32_t{s[2]} << 24) | (uint32_t{s[1]} << 16) | (uint32_t{s[0]} << 8);
        store_le32(d, float_to_bits(pcm32_to_float(w)));
    });
}

vel_error_t generic_stride_convert_pcm32l_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, word_stride(dst_stride), word_stride(src_stride),
                       [](uint8_t* d, const uint8_t* s) {
                           store_le32(d, float_to_bits(pcm32_to_float(load_le32(s))));
                       });
}

vel_error_t generic_stride_convert_float32l4_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, word_stride(dst_stride), word_stride(src_stride),
                       [](uint8_t* d, const uint8_t* s) {
                           double x = static_cast<double>(bits_to_float(load_le32(s)));
                           store_le32(d,
                                      static_cast<uint32_t>(saturate_to_int32(x * 2147483647.0)));
                       });
}

vel_error_t generic_stride_convert_custom32b_to_custom32l(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride,
                       [](uint8_t* d, const uint8_t* s) { store_le32(d, load_be32(s)); });
}

vel_error_t generic_stride_convert_custom32l_to_custom32b(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride,
                       [](uint8_t* d, const uint8_t* s) { store_be32(d, load_le32(s)); });
}

vel_error_t generic_stride_convert_custom32b_to_custom32b(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, [](uint8_t* d, const uint8_t* s) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
    });
}
