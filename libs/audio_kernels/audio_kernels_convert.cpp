// The reference converters: one plain loop per format pair. Offsets are taken
// in size_t so that count x stride never wraps. The six converters of the
// receive and transmit hot paths go through the dispatch table; their plain
// loops stay here as the reference the vector versions are tested against.
#include <cstddef>

#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/audio_kernels_dispatch.h"
#include "libs/audio_kernels/audio_kernels_sample.h"

using namespace audio_kernels_detail;

namespace {

// Converts runs of audio samples from one format to another, with separate byte strides for source
// and destination. Each converter shares one signature and hands a per-sample helper to
// stride_loop, which checks the arguments and then walks both buffers. For six format pairs the
// generic_ function instead calls through the active table, while its audio_kernels_reference_
// twin runs the loop directly and serves as the table's fallback entry. Nothing here keeps state;
// the first dispatched call may trigger the one-time choice of table.
template <typename Op>
vel_error_t stride_loop(void* dst, const void* src, uint32_t count, uint32_t dst_stride,
                        uint32_t src_stride, Op op) {
    // The check comes before any pointer arithmetic or write, so a rejected call leaves dst
    // untouched. It does not look at count, so bad arguments are refused even for zero samples,
    // while good arguments with a zero count return success.
    if (!stride_args_ok(dst, src, dst_stride, src_stride)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Byte pointers make the strides byte distances. For interleaved stereo with packed 3-byte
    // samples, a source stride of 6 picks out one channel, and the second channel starts 3 bytes
    // further on.
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // Samples go in ascending order, one at a time. With a destination stride of 4 and a source
    // stride of 6, sample 2 is read at offset 12 and written at offset 8. Widening in place would
    // destroy input: packed 3-byte samples written as 4 bytes overwrite the first byte of sample 1
    // while sample 0 is stored.
    for (size_t i = 0; i < count; ++i) {
        op(d + i * dst_stride, s + i * src_stride);
    }
    return VEL_ERR_SUCCESS;
}

// Strides of the whole-word converters count in 4-byte units.
constexpr uint32_t word_stride(uint32_t stride) {
    // Clearing the low two bits rounds down to a multiple of four: 10 becomes 8, 4 stays 4, and
    // anything below 4 becomes 0.
    return stride & ~uint32_t{3};
}

}  // namespace

// Must call the loop directly. The reference table holds this function, so going through the
// active table from here would recurse without end whenever no faster entry has replaced it.
vel_error_t audio_kernels_reference_pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm24b_to_pcm32l);
}

// The table is looked up on every call, and the first lookup in the process also makes the choice.
// Arguments pass through unchecked, so validation and the returned status come from whichever
// converter the entry holds. The index must name the same format pair as this function, since all
// entries share one type and the compiler cannot catch a mix-up.
vel_error_t generic_stride_convert_pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->convert[AK_PCM24B_TO_PCM32L](dst, src, count, dst_stride,
                                                                      src_stride);
}

// This pair has no entry in the dispatch table, so the plain loop is the implementation on every
// processor.
vel_error_t generic_stride_convert_pcm24b_to_pcm32b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm24b_to_pcm32b);
}

vel_error_t audio_kernels_reference_pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm24b_to_float32l4);
}

vel_error_t generic_stride_convert_pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->convert[AK_PCM24B_TO_FLOAT32L4](dst, src, count,
                                                                         dst_stride, src_stride);
}

vel_error_t generic_stride_convert_pcm24b_to_float32b4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm24b_to_float32b4);
}

// Also instantiated as a template argument of the per-channel frame adapter in the dispatch code,
// so its signature has to stay that of the table's converters.
vel_error_t audio_kernels_reference_pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm32l_to_pcm24b);
}

vel_error_t generic_stride_convert_pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->convert[AK_PCM32L_TO_PCM24B](dst, src, count, dst_stride,
                                                                      src_stride);
}

vel_error_t generic_stride_convert_pcm32b_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm32b_to_pcm24b);
}

vel_error_t audio_kernels_reference_float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_float32l4_to_pcm24b);
}

vel_error_t generic_stride_convert_float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->convert[AK_FLOAT32L4_TO_PCM24B](dst, src, count,
                                                                         dst_stride, src_stride);
}

vel_error_t generic_stride_convert_float32b4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_float32b4_to_pcm24b);
}

// Swapping the bytes of a word is its own inverse, so one helper serves both directions: 11 22 33
// 44 becomes 44 33 22 11, and a second pass restores it.
vel_error_t generic_stride_convert_pcm32b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_swap32);
}

vel_error_t generic_stride_convert_pcm32l_to_pcm32b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_swap32);
}

vel_error_t audio_kernels_reference_pcm16b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm16b_to_pcm32l);
}

vel_error_t generic_stride_convert_pcm16b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->convert[AK_PCM16B_TO_PCM32L](dst, src, count, dst_stride,
                                                                      src_stride);
}

// Here the 2-byte side is the destination, so a tightly packed mono output uses a destination
// stride of 2 and a source stride of 4.
vel_error_t audio_kernels_reference_pcm32l_to_pcm16b(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm32l_to_pcm16b);
}

vel_error_t generic_stride_convert_pcm32l_to_pcm16b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride) {
    return audio_kernels_active_table()->convert[AK_PCM32L_TO_PCM16B](dst, src, count, dst_stride,
                                                                      src_stride);
}

// The strides go in unrounded, unlike those of the next two converters: a packed 24-bit source has
// a stride of 3, which word_stride would turn into 0.
vel_error_t generic_stride_convert_pcm24l_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_pcm24l_to_float32l4);
}

// Both strides are rounded before stride_loop checks them, so the check sees the rounded values. A
// caller passing 10 gets samples 8 bytes apart, and one passing 3 is checked with a stride of 0.
vel_error_t generic_stride_convert_pcm32l_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, word_stride(dst_stride), word_stride(src_stride),
                       convert_one_pcm32l_to_float32l4);
}

// Rounds the same way as the opposite direction, so a buffer written with a given stride is read
// back at the same offsets.
vel_error_t generic_stride_convert_float32l4_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride) {
    return stride_loop(dst, src, count, word_stride(dst_stride), word_stride(src_stride),
                       convert_one_float32l4_to_pcm32l);
}

vel_error_t generic_stride_convert_custom32b_to_custom32l(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_swap32);
}

vel_error_t generic_stride_convert_custom32l_to_custom32b(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_swap32);
}

// The sample format stays the same, but the two strides may differ, so this can pull one channel
// out of interleaved data or put it back, which a single block copy could not do.
vel_error_t generic_stride_convert_custom32b_to_custom32b(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride) {
    return stride_loop(dst, src, count, dst_stride, src_stride, convert_one_copy32);
}
