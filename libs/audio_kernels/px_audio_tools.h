// Sample arithmetic beside the converters: the level of a 32-bit peak in
// half-decibel steps below full scale (the device's signal-presence levels),
// and float transfers and mixers over described ring buffers (the
// audio-transfer mode).
//
// A buffer descriptor names a ring: samples of bytes_per_sample bytes,
// stride_bytes apart from base, and a cursor that steps past the last sample
// that fits before end starts again at base. Every access stays inside
// [base, end): a descriptor whose numbers disagree with its end pointer makes
// the cursor wrap early, never read or write beyond end.
//
// "native" is a host-order float, "network" a big-endian float, "int" PCM of
// 16, 24 or 32 bits by the destination's bytes per sample. Float to integer
// clips at -1.0 and at 1 - 2^-15; NaN becomes 0.
//
// Ownership: nothing here allocates or keeps state; callers own the
// descriptors, the rings and the level records. Threads: all functions are
// re-entrant and free of locks and system calls, for the processing threads.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"

// --- Level in half-decibel steps below full scale --------------------------------------------

extern const uint8_t PELIX_2GC_MINUS_2GM_LOOKUP[16];
extern const uint8_t PELIX_2GR_LOOKUP[16];

// 193 for a peak below 2^15, 1 for 0x7FFFFFFF. A peak of 2^31 or more (a
// full-scale negative sample ORed in) reads as full scale: level 0.
uint8_t px_audio_pcm32_to_half_neg_dbfs(uint32_t peak);

// --- Transfers ---------------------------------------------------------------------------------

// 40 bytes.
struct px_audio_transfer_buffer {
    uint16_t encoding;
    uint32_t stride_samples;
    uint8_t* base;
    uint32_t length;  // in samples
    uint32_t be;
    uint32_t bytes_per_sample;
    uint32_t stride_bytes;
    uint8_t* end;  // where a cursor wraps back to base
};
static_assert(sizeof(px_audio_transfer_buffer) == 40);

struct px_audio_transfer_range {
    uint32_t source_start;
    uint32_t destination_start;
    uint32_t count;
};

// kind 0: nothing measured yet; 65: value holds a float peak's bits; a PCM
// encoding: value is an integer magnitude.
struct px_audio_level {
    uint16_t kind;
    uint32_t value;
};

// 40 bytes.
struct px_audio_transfer_params {
    const px_audio_transfer_buffer* source;
    float gain;
    px_audio_level* level;  // may be null
    const px_audio_transfer_buffer* destination;
    const px_audio_transfer_range* range;
};
static_assert(sizeof(px_audio_transfer_params) == 40);

constexpr uint32_t PX_AUDIO_TRANSFER_MAX_MIX_SOURCES = 16;

struct px_audio_transfer_mix_source {
    const px_audio_transfer_buffer* buffer;
    float gain;
    px_audio_level* level;  // may be null
};

// 440 bytes. transfer.source is the mix buffer.
struct px_audio_transfer_mix_params {
    uint32_t source_count;
    px_audio_transfer_mix_source sources[PX_AUDIO_TRANSFER_MAX_MIX_SOURCES];
    px_audio_level* level;  // of the sum; may be null
    px_audio_transfer_params transfer;
};
static_assert(sizeof(px_audio_transfer_mix_params) == 440);

// INVALIDPARAMETER for null params; INVALIDDATA for a missing descriptor or
// range, a side of the wrong kind (float: 65; integer: 16, 24 or 32 stored
// in 2 to 4 bytes), a descriptor with a zero field, a null base or end, an
// end not beyond base or a first sample that does not fit before it, a zero
// count, a start not below its length, or a count above either length.
vel_error_t px_audio_transfer_params_validate(const px_audio_transfer_params* params,
                                              bool source_is_float, bool destination_is_float);
// The transfer check, a host-order mix buffer, at most 16 sources, and every
// source a host-order float ring of the mix buffer's strides, length and
// sample size.
vel_error_t px_audio_transfer_mix_params_validate(const px_audio_transfer_mix_params* params,
                                                  bool source_is_float, bool destination_is_float);

// Count zero samples of 2, 3 or 4 bytes into the destination from its start.
vel_error_t px_audio_transfer_zeroes(const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_mix_zeroes(const px_audio_transfer_mix_params* params);

// {source encoding, largest magnitude} of count PCM samples from the source
// start; a float source succeeds without writing *level.
vel_error_t px_audio_transfer_get_max_source_level(const px_audio_transfer_params* params,
                                                   px_audio_level* level);

// Each checks its parameters, then moves count samples times the gain and
// updates the level record with the peak magnitude (of the scaled samples;
// native_to_network alone measures the unscaled source).
vel_error_t px_audio_transfer_default_float_native_to_native(
    const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_default_float_native_to_network(
    const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_default_float_network_to_native(
    const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_default_float_native_to_native_add(
    const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_default_float_network_to_native_add(
    const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_default_float_native_to_int_native(
    const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_default_float_native_to_int_network(
    const px_audio_transfer_params* params);
vel_error_t px_audio_transfer_default_float_network_to_int_native(
    const px_audio_transfer_params* params);

// Sums the sources times their gains into the mix buffer from the range's
// source start, with each source's and the sum's peak. No sources: nothing
// happens. The sources are checked as the mix check does before anything is
// read.
vel_error_t px_audio_transfer_mix_default_mix_float_native_to_native(
    const px_audio_transfer_mix_params* params);

// The mix check, the sum, then the float transfer of the same direction from
// the mix buffer.
vel_error_t px_audio_transfer_mix_default_float_native_to_native(
    const px_audio_transfer_mix_params* params);
vel_error_t px_audio_transfer_mix_default_float_native_to_network(
    const px_audio_transfer_mix_params* params);
vel_error_t px_audio_transfer_mix_default_float_native_to_int_native(
    const px_audio_transfer_mix_params* params);
vel_error_t px_audio_transfer_mix_default_float_native_to_int_network(
    const px_audio_transfer_mix_params* params);
