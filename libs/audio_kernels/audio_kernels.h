// Sample-format conversion kernels of the packet engine: stride converters
// that copy a run of samples between two interleaved layouts while changing
// the sample format and byte order, the table of converters with the formats
// each accepts, and the lookup that picks one for a pair of formats.
//
// A transport looks its converter up once when a flow is set up and then
// calls it once per channel for every packet, or its whole-frame pair once
// per packet. A converter touches sample i only at base + i x stride, and
// nothing else. Each is a plain loop over bytes, except that the six of the
// packet hot paths (24-bit and 16-bit network samples to and from 32-bit
// rings, 24-bit to and from float rings) run through SSE4.1 or AVX2 versions
// chosen once for the processor (audio_kernels_dispatch.h), with the same
// results bit for bit.
//
// Byte orders: `be` 1 is big-endian (the wire), 0 is host order, which is
// little-endian on every supported processor. Floats are IEEE 32-bit.
//
// Float to integer: NaN becomes 0; values beyond full scale saturate. Integer
// to float scales by 2^-31, so the most negative code maps to exactly -1.0.
//
// Whole-frame converters: when a packet's frame stride is its channel count
// times the sample width, one call converts every channel of a run of frames
// between the packet and one ring per channel, with contiguous loads and
// shuffles instead of one strided pass per channel. Each converter has one;
// the results are those of the per-channel converter, byte for byte.
//
// Ownership: nothing here allocates or keeps state; the converter records are
// static and callers own every buffer they pass. Threads: all functions are
// re-entrant; the converters are meant for the processing threads, the lookup
// and listing for flow set-up on the control thread.
#pragma once

#include <cstdint>

#include "pelix_common/pelix_encoding.h"
#include "platform/vel_error.h"

// One side of a conversion.
struct audio_kernels_format {
    uint16_t encoding;
    uint16_t encoding_high;  // must be 0: the lookup compares the 32-bit word
    uint32_t be;
    uint32_t stride_bytes;
};

// Byte strides a flow will pass to its converter, as the lookup checks them
// against each record's stride multiples.
struct audio_kernels_strides {
    uint32_t source;
    uint32_t destination;
};

// Converts count samples: sample i is read at src + i x src_stride and
// written at dst + i x dst_stride (strides in bytes). The caller's buffers
// must hold (count - 1) x stride + the sample width bytes on each side.
// INVALIDPARAMETER for a null pointer or a zero stride; count 0 touches
// nothing and succeeds.
typedef vel_error_t (*audio_kernels_stride_convert_fn)(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);

struct audio_kernels_stride_convert_side {
    uint32_t encoding;
    uint32_t be;
    uint64_t stride_multiple;
};

// 56 bytes: one per converter, and the lookup's result.
struct audio_kernels_stride_convert_info {
    audio_kernels_stride_convert_fn convert;
    const char* name;
    uint8_t reserved[8];
    audio_kernels_stride_convert_side source;
    audio_kernels_stride_convert_side destination;
};
static_assert(sizeof(audio_kernels_stride_convert_info) == 56);

// Number of converters: 15 standard ones, then 3 for the custom32 family.
constexpr uint32_t AUDIO_KERNELS_STANDARD_CONVERTER_COUNT = 15;
constexpr uint32_t AUDIO_KERNELS_CUSTOM32_CONVERTER_COUNT = 3;
constexpr uint32_t AUDIO_KERNELS_CONVERTER_COUNT =
    AUDIO_KERNELS_STANDARD_CONVERTER_COUNT + AUDIO_KERNELS_CUSTOM32_CONVERTER_COUNT;

// The encoding the custom32 records carry; the custom32 match ignores it.
constexpr uint32_t AUDIO_KERNELS_CUSTOM32_ENCODING = PELIX_ENCODING_CUSTOM32_FIRST;

// --- The reference converters -------------------------------------------------------------------
// Names: source and destination as <format><bits><l|b>[<stride multiple>];
// float32l4 is a host-order float whose strides must be multiples of 4.

vel_error_t generic_stride_convert_pcm24b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm24b_to_pcm32b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm24b_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm24b_to_float32b4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm32l_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm32b_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_float32l4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_float32b4_to_pcm24b(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm32b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm32l_to_pcm32b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm16b_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm32l_to_pcm16b(void* dst, const void* src, uint32_t count,
                                                    uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_pcm24l_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);
// These two step in whole 4-byte units: a stride is rounded down to a multiple
// of 4, and one that rounds down to 0 is refused like a zero stride.
vel_error_t generic_stride_convert_pcm32l_to_float32l4(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_float32l4_to_pcm32l(void* dst, const void* src, uint32_t count,
                                                       uint32_t dst_stride, uint32_t src_stride);
vel_error_t generic_stride_convert_custom32b_to_custom32l(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride);
vel_error_t generic_stride_convert_custom32l_to_custom32b(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride);
vel_error_t generic_stride_convert_custom32b_to_custom32b(void* dst, const void* src,
                                                          uint32_t count, uint32_t dst_stride,
                                                          uint32_t src_stride);

// --- The converter records ----------------------------------------------------------------------

extern const audio_kernels_stride_convert_info generic_stride_convert_pcm24b_to_pcm32l_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm24b_to_pcm32b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm24b_to_float32l4_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm24b_to_float32b4_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm32l_to_pcm24b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm32b_to_pcm24b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_float32l4_to_pcm24b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_float32b4_to_pcm24b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm32b_to_pcm32l_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm32l_to_pcm32b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm16b_to_pcm32l_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm32l_to_pcm16b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm24l_to_float32l4_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_pcm32l_to_float32l4_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_float32l4_to_pcm32l_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_custom32b_to_custom32l_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_custom32l_to_custom32b_info;
extern const audio_kernels_stride_convert_info generic_stride_convert_custom32b_to_custom32b_info;

// The 15 standard records in table order, then a null entry.
extern const audio_kernels_stride_convert_info* const
    ALL_CONVERTERS[AUDIO_KERNELS_STANDARD_CONVERTER_COUNT + 1];
// The 3 custom32 records in table order, then a null entry.
extern const audio_kernels_stride_convert_info* const
    ALL_CUSTOM32_CONVERTERS[AUDIO_KERNELS_CUSTOM32_CONVERTER_COUNT + 1];

// --- Whole-frame converters ---------------------------------------------------------------------
// `frames` holds count frames of `channels` interleaved samples (frame stride
// channels x that side's sample width); `rings` one pointer per channel, each
// to count contiguous samples (stride the ring side's sample width).
// INVALIDPARAMETER for a null pointer or no channels; count 0 touches nothing.

// The interleaved side is the source: channel k of frame f goes to rings[k]
// at f. A null rings[k] skips that channel.
typedef vel_error_t (*audio_kernels_frames_to_rings_fn)(uint8_t* const* rings, const void* frames,
                                                        uint32_t channels, uint32_t count);
// The rings are the source. A null rings[k] writes zero samples for that
// channel, so every byte of the frames is written.
typedef vel_error_t (*audio_kernels_rings_to_frames_fn)(void* frames, const uint8_t* const* rings,
                                                        uint32_t channels, uint32_t count);

struct audio_kernels_frame_converter {
    audio_kernels_frames_to_rings_fn to_rings;
    audio_kernels_rings_to_frames_fn to_frames;
};

// The whole-frame pair of a converter from the table (the `convert` of its
// record, or the version audio_kernels_resolve_converter gives for it), as
// the processor runs it. NOTFOUND, with *out zeroed, for any other function.
vel_error_t audio_kernels_get_frame_converter(audio_kernels_stride_convert_fn convert,
                                              audio_kernels_frame_converter* out);

// The function that does a converter's work on this processor: for an entry
// point with vector versions, the version chosen for it, which a flow can
// call without going through the entry point on every packet; any other
// function is its own. Same results either way.
audio_kernels_stride_convert_fn audio_kernels_resolve_converter(
    audio_kernels_stride_convert_fn convert);

// --- Lookup and listing (control thread, at flow set-up) ---------------------------------------

// Picks the first record that fits the two formats and strides (null strides
// mean {1, 1}). Custom32 pairs try the custom32 records first, matching only
// byte orders and strides. INVALIDPARAMETER for a null format or info;
// INVALIDDATA when a stride is neither 0 nor a power of two; NOTFOUND when no
// record fits. On every refusal but INVALIDPARAMETER *info is zero-filled, so
// a caller that misses the code still holds no converter.
vel_error_t audio_kernels_get_stride_convert_info(const audio_kernels_format* src,
                                                  const audio_kernels_format* dst,
                                                  const audio_kernels_strides* strides,
                                                  audio_kernels_stride_convert_info* info);

// Full match: encoding words, byte orders and strides. False for any null.
bool audio_kernels_stride_convert_info_matches(const audio_kernels_stride_convert_info* info,
                                               const audio_kernels_format* src,
                                               const audio_kernels_format* dst,
                                               const audio_kernels_strides* strides);

// Custom32 match: byte orders and strides only. False for any null.
bool audio_kernels_stride_convert_info_matches_custom32(
    const audio_kernels_stride_convert_info* info, const audio_kernels_format* src,
    const audio_kernels_format* dst, const audio_kernels_strides* strides);

// Copies record i (standard ones, then custom32) to array[i] for each i below
// the count passed in, when array is not null, and sets *count to 18.
// INVALIDPARAMETER without count.
vel_error_t audio_kernels_list_stride_converters(uint32_t* count,
                                                 audio_kernels_stride_convert_info* array);
