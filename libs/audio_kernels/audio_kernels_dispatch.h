// The dispatch of the converters that have vector versions: the six of the
// packet hot paths (24-bit and 16-bit network samples into 32-bit rings,
// 24-bit into float rings, and back), each per channel and whole-frame.
//
// Every table computes exactly what the reference loops compute, bit for bit,
// and touches the same bytes. Which table serves an entry is settled once, on
// first use: per entry, the widest table the processor supports among those
// that the benchmark (bench/audio_kernels_bench) shows faster than the plain
// loop at packet sizes, recorded in each table's `faster` flags. A wider
// table is not faster by itself: a strided pass can lose to the plain loop.
//
// Private to the audio kernels and their tests and benchmarks.
#pragma once

#include "libs/audio_kernels/audio_kernels.h"

enum audio_kernels_dispatched : uint32_t {
    AK_PCM24B_TO_PCM32L,
    AK_PCM24B_TO_FLOAT32L4,
    AK_PCM16B_TO_PCM32L,
    AK_FLOAT32L4_TO_PCM24B,
    AK_PCM32L_TO_PCM24B,
    AK_PCM32L_TO_PCM16B,
    AK_DISPATCHED_COUNT
};

struct audio_kernels_simd_table {
    const char* name;  // "reference", "sse4.1", "avx2"; "chosen" for the composite
    audio_kernels_stride_convert_fn convert[AK_DISPATCHED_COUNT];
    // Both directions of every entry; a table without a vector version of
    // one direction names the reference there.
    audio_kernels_frame_converter frames[AK_DISPATCHED_COUNT];
    // Per entry: measured faster than the plain loop, per channel and whole
    // frame, at 8x16, 8x48 and 1x48 frames (the reference's flags are unset).
    bool faster[AK_DISPATCHED_COUNT];
};

extern const audio_kernels_simd_table AUDIO_KERNELS_REFERENCE_TABLE;

// The tables this build has, reference first and null-terminated; one that
// the processor lacks is still listed: ask audio_kernels_table_supported.
extern const audio_kernels_simd_table* const AUDIO_KERNELS_TABLES[];

// True for the reference, for the composite below, and for a table whose
// instructions the processor has.
bool audio_kernels_table_supported(const audio_kernels_simd_table* table);

// The composite the entry points call through: entry by entry the table the
// rule above picks. Chosen once, safe from any thread.
const audio_kernels_simd_table* audio_kernels_active_table();

// The name of the table that serves entry i in the composite.
const char* audio_kernels_active_table_name(uint32_t entry);

// The entry of a dispatched converter; AK_DISPATCHED_COUNT for any other.
uint32_t audio_kernels_dispatched_entry(audio_kernels_stride_convert_fn convert);

// The entry's per-sample widths: network side, ring side.
uint32_t audio_kernels_dispatched_wire_width(uint32_t entry);

// Whether the entry carries network samples into rings (else rings out).
bool audio_kernels_dispatched_to_rings(uint32_t entry);

vel_error_t audio_kernels_reference_pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_pcm16b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                        uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride);
vel_error_t audio_kernels_reference_pcm32l_to_pcm16b(void* dst, const void* src, uint32_t count,
                                                     uint32_t dst_stride, uint32_t src_stride);

// A whole-frame pass made of per-channel calls of `convert`: what a table
// without a vector whole-frame version does, and the path for channel counts
// the vector versions do not cover. Widths are the interleaved and the ring
// side's bytes per sample.
vel_error_t audio_kernels_frames_to_rings_per_channel(audio_kernels_stride_convert_fn convert,
                                                      uint32_t frame_width, uint32_t ring_width,
                                                      uint8_t* const* rings, const void* frames,
                                                      uint32_t channels, uint32_t count);
vel_error_t audio_kernels_rings_to_frames_per_channel(audio_kernels_stride_convert_fn convert,
                                                      uint32_t frame_width, uint32_t ring_width,
                                                      void* frames, const uint8_t* const* rings,
                                                      uint32_t channels, uint32_t count);

// A table's whole-frame entries made of its per-channel converter F, for a
// table without a vector whole-frame version or for channel counts it does
// not cover. FW and RW: the interleaved and the ring side's sample widths.
template <audio_kernels_stride_convert_fn F, uint32_t FW, uint32_t RW>
vel_error_t audio_kernels_per_channel_to_rings(uint8_t* const* rings, const void* frames,
                                               uint32_t channels, uint32_t count) {
    return audio_kernels_frames_to_rings_per_channel(F, FW, RW, rings, frames, channels, count);
}

template <audio_kernels_stride_convert_fn F, uint32_t FW, uint32_t RW>
vel_error_t audio_kernels_per_channel_to_frames(void* frames, const uint8_t* const* rings,
                                                uint32_t channels, uint32_t count) {
    return audio_kernels_rings_to_frames_per_channel(F, FW, RW, frames, rings, channels, count);
}
