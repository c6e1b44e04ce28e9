// The dispatch table of the converters that have vector versions: the four
// of the packet hot paths (24-bit network samples into 32-bit and float rings,
// and 32-bit and float rings out to 24-bit packets). The table is chosen once,
// on first use, from what the processor offers; the generic_stride_convert_
// entry points of those four call through it. Every table computes exactly what the
// reference loops compute, bit for bit, and touches the same bytes.
//
// Private to the audio kernels and their tests and benchmarks.
#pragma once

#include "libs/audio_kernels/audio_kernels.h"

struct audio_kernels_simd_table {
    const char* name;  // "reference", "sse4.1", "avx2"
    audio_kernels_stride_convert_fn pcm24b_to_pcm32l;
    audio_kernels_stride_convert_fn pcm24b_to_float32l4;
    audio_kernels_stride_convert_fn float32l4_to_pcm24b;
    audio_kernels_stride_convert_fn pcm32l_to_pcm24b;
};

extern const audio_kernels_simd_table AUDIO_KERNELS_REFERENCE_TABLE;

// The tables this build has, reference first and null-terminated; one that
// the processor lacks is still listed: ask audio_kernels_table_supported.
extern const audio_kernels_simd_table* const AUDIO_KERNELS_TABLES[];

bool audio_kernels_table_supported(const audio_kernels_simd_table* table);

// The best supported table; chosen once, safe from any thread.
const audio_kernels_simd_table* audio_kernels_active_table();

vel_error_t audio_kernels_reference_pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride);
