// The whole-frame converters: the plain loops of every converter over frames,
// which are the reference the vector versions are held to, the lookup from a
// converter to its pair, and the whole-frame pass made of per-channel calls.
#include <cstddef>
#include <cstring>

#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/audio_kernels_dispatch.h"
#include "libs/audio_kernels/audio_kernels_sample.h"

using namespace audio_kernels_detail;

namespace {

// The six dispatched pairs go through the chosen table.
template <uint32_t Entry>
vel_error_t chosen_to_rings(uint8_t* const* rings, const void* frames, uint32_t channels,
                            uint32_t count) {
    // The table is looked up on every call, so a pointer to this function can sit in a constant
    // table before any choice of vector version has been made.
    return audio_kernels_active_table()->frames[Entry].to_rings(rings, frames, channels, count);
}

template <uint32_t Entry>
vel_error_t chosen_to_frames(void* frames, const uint8_t* const* rings, uint32_t channels,
                             uint32_t count) {
    return audio_kernels_active_table()->frames[Entry].to_frames(frames, rings, channels, count);
}

// Holds only the addresses of the two forwarding functions, so building a pair at compile time
// neither runs the processor check nor fixes a table.
template <uint32_t Entry>
constexpr audio_kernels_frame_converter chosen_pair() {
    return {chosen_to_rings<Entry>, chosen_to_frames<Entry>};
}

// One row of the lookup: convert is the key, compared by address, and pair is what the caller
// receives.
struct frame_entry {
    audio_kernels_stride_convert_fn convert;
    audio_kernels_frame_converter pair;
};

// The plain_pair widths are source bytes, then destination bytes, whichever side is the ring: <…,
// 3, 4> reads 3 and writes 4 in both directions. The byte-swap rows share convert_one_swap32
// because reversing four bytes is its own inverse.
const frame_entry kFrameEntries[] = {
    {generic_stride_convert_pcm24b_to_pcm32l, chosen_pair<AK_PCM24B_TO_PCM32L>()},
    {generic_stride_convert_pcm24b_to_pcm32b, plain_pair<convert_one_pcm24b_to_pcm32b, 3, 4>()},
    {generic_stride_convert_pcm24b_to_float32l4, chosen_pair<AK_PCM24B_TO_FLOAT32L4>()},
    {generic_stride_convert_pcm24b_to_float32b4,
     plain_pair<convert_one_pcm24b_to_float32b4, 3, 4>()},
    {generic_stride_convert_pcm32l_to_pcm24b, chosen_pair<AK_PCM32L_TO_PCM24B>()},
    {generic_stride_convert_pcm32b_to_pcm24b, plain_pair<convert_one_pcm32b_to_pcm24b, 4, 3>()},
    {generic_stride_convert_float32l4_to_pcm24b, chosen_pair<AK_FLOAT32L4_TO_PCM24B>()},
    {generic_stride_convert_float32b4_to_pcm24b,
     plain_pair<convert_one_float32b4_to_pcm24b, 4, 3>()},
    {generic_stride_convert_pcm32b_to_pcm32l, plain_pair<convert_one_swap32, 4, 4>()},
    {generic_stride_convert_pcm32l_to_pcm32b, plain_pair<convert_one_swap32, 4, 4>()},
    {generic_stride_convert_pcm16b_to_pcm32l, chosen_pair<AK_PCM16B_TO_PCM32L>()},
    {generic_stride_convert_pcm32l_to_pcm16b, chosen_pair<AK_PCM32L_TO_PCM16B>()},
    {generic_stride_convert_pcm24l_to_float32l4,
     plain_pair<convert_one_pcm24l_to_float32l4, 3, 4>()},
    {generic_stride_convert_pcm32l_to_float32l4,
     plain_pair<convert_one_pcm32l_to_float32l4, 4, 4>()},
    {generic_stride_convert_float32l4_to_pcm32l,
     plain_pair<convert_one_float32l4_to_pcm32l, 4, 4>()},
    {generic_stride_convert_custom32b_to_custom32l, plain_pair<convert_one_swap32, 4, 4>()},
    {generic_stride_convert_custom32l_to_custom32b, plain_pair<convert_one_swap32, 4, 4>()},
    {generic_stride_convert_custom32b_to_custom32b, plain_pair<convert_one_copy32, 4, 4>()},
};
// Breaks the build when a converter is counted in the header but has no row here, or the reverse.
// It compares numbers only, so a duplicated or wrong row still passes.
static_assert(sizeof kFrameEntries / sizeof kFrameEntries[0] == AUDIO_KERNELS_CONVERTER_COUNT);

}  // namespace

// Tries three sources in turn: the dispatched entry points, the active table's own per-channel
// functions, then a linear search of kFrameEntries. A null out is refused before anything is
// written.
vel_error_t audio_kernels_get_frame_converter(audio_kernels_stride_convert_fn convert,
                                              audio_kernels_frame_converter* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Settle the vector tables at flow set-up, not on a processing thread.
    const audio_kernels_simd_table* active = audio_kernels_active_table();
    uint32_t entry = audio_kernels_dispatched_entry(convert);
    // The version a flow calls directly (audio_kernels_resolve_converter)
    // has its entry point's pair.
    for (uint32_t i = 0; i < AK_DISPATCHED_COUNT && entry == AK_DISPATCHED_COUNT; ++i) {
        // The first match wins, since the loop condition fails once entry drops below
        // AK_DISPATCHED_COUNT: a match at i = 2 sets entry to 2 and ends the search.
        entry = active->convert[i] == convert ? i : entry;
    }
    // The caller gets the active table's functions themselves, which spares it the lookup that
    // chosen_to_rings and chosen_to_frames repeat on each call.
    if (entry < AK_DISPATCHED_COUNT) {
        *out = active->frames[entry];
        return VEL_ERR_SUCCESS;
    }
    for (const frame_entry& e : kFrameEntries) {
        if (e.convert == convert) {
            *out = e.pair;
            return VEL_ERR_SUCCESS;
        }
    }
    *out = audio_kernels_frame_converter{};
    // By now out holds a value-initialised pair, so pointers from an earlier lookup do not survive
    // a failed one.
    return VEL_ERR_NOTFOUND;
}

// Cannot fail: a converter that is not a dispatched entry point comes back unchanged.
audio_kernels_stride_convert_fn audio_kernels_resolve_converter(
    audio_kernels_stride_convert_fn convert) {
    const uint32_t entry = audio_kernels_dispatched_entry(convert);
    return entry < AK_DISPATCHED_COUNT ? audio_kernels_active_table()->convert[entry] : convert;
}

// Walks the interleaved block once per channel. With 8 channels of 3-byte samples the source
// stride is 24, and channel 2 starts at byte 6.
vel_error_t audio_kernels_frames_to_rings_per_channel(audio_kernels_stride_convert_fn convert,
                                                      uint32_t frame_width, uint32_t ring_width,
                                                      uint8_t* const* rings, const void* frames,
                                                      uint32_t channels, uint32_t count) {
    if (!frame_args_ok(rings, frames, channels)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const auto* s = static_cast<const uint8_t*>(frames);
    const uint32_t stride = channels * frame_width;
    for (uint32_t k = 0; k < channels; ++k) {
        // A null ring means the channel is not wanted; its samples are skipped and the others keep
        // their positions.
        if (rings[k] != nullptr) {
            convert(rings[k], s + size_t{k} * frame_width, count, ring_width, stride);
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t audio_kernels_rings_to_frames_per_channel(audio_kernels_stride_convert_fn convert,
                                                      uint32_t frame_width, uint32_t ring_width,
                                                      void* frames, const uint8_t* const* rings,
                                                      uint32_t channels, uint32_t count) {
    if (!frame_args_ok(rings, frames, channels)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<uint8_t*>(frames);
    const uint32_t stride = channels * frame_width;
    for (uint32_t k = 0; k < channels; ++k) {
        uint8_t* q = d + size_t{k} * frame_width;
        if (rings[k] != nullptr) {
            // The strides trade places here: the destination steps by a whole frame, the source by
            // one ring sample.
            convert(q, rings[k], count, stride, ring_width);
        } else {
            // A channel without a ring is sent as zero samples, or its slots would keep whatever
            // the buffer held before. With 8 channels of 3 bytes, channel 5 clears bytes 15 to 17,
            // then 39 to 41, leaving its neighbours untouched.
            for (size_t f = 0; f < count; ++f) {
                std::memset(q + f * stride, 0, frame_width);
            }
        }
    }
    return VEL_ERR_SUCCESS;
}
