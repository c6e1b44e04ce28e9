// The converter records, the lookup that picks one for a flow, and the
// listing.
#include <cstring>

#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/audio_kernels_dispatch.h"

// Uses the function's name twice, as the pointer and as the record's name string, so the two can't
// drift apart. The two triples are encoding, big-endian flag and required stride multiple, source
// first.
#define AK_INFO(fn, se, sb, sm, de, db, dm) \
    const audio_kernels_stride_convert_info fn##_info = {fn, #fn, {}, {se, sb, sm}, {de, db, dm}}

constexpr uint32_t kC32 = AUDIO_KERNELS_CUSTOM32_ENCODING;

// A multiple of 1 accepts a nonzero stride of any size, while 4 keeps the samples on whole words.
// The float sides here, encoding 65, all ask for 4.
AK_INFO(generic_stride_convert_pcm24b_to_pcm32l, 24, 1, 1, 32, 0, 1);
AK_INFO(generic_stride_convert_pcm24b_to_pcm32b, 24, 1, 1, 32, 1, 1);
AK_INFO(generic_stride_convert_pcm24b_to_float32l4, 24, 1, 1, 65, 0, 4);
AK_INFO(generic_stride_convert_pcm24b_to_float32b4, 24, 1, 1, 65, 1, 4);
AK_INFO(generic_stride_convert_pcm32l_to_pcm24b, 32, 0, 1, 24, 1, 1);
AK_INFO(generic_stride_convert_pcm32b_to_pcm24b, 32, 1, 1, 24, 1, 1);
AK_INFO(generic_stride_convert_float32l4_to_pcm24b, 65, 0, 4, 24, 1, 1);
AK_INFO(generic_stride_convert_float32b4_to_pcm24b, 65, 1, 4, 24, 1, 1);
AK_INFO(generic_stride_convert_pcm32b_to_pcm32l, 32, 1, 1, 32, 0, 1);
AK_INFO(generic_stride_convert_pcm32l_to_pcm32b, 32, 0, 1, 32, 1, 1);
AK_INFO(generic_stride_convert_pcm16b_to_pcm32l, 16, 1, 1, 32, 0, 1);
AK_INFO(generic_stride_convert_pcm32l_to_pcm16b, 32, 0, 1, 16, 1, 1);
AK_INFO(generic_stride_convert_pcm24l_to_float32l4, 24, 0, 1, 65, 0, 4);
// Both sides ask for a multiple of 4, unlike the other converters that read or write 32-bit PCM,
// so a PCM stride of 2 is not matched here.
AK_INFO(generic_stride_convert_pcm32l_to_float32l4, 32, 0, 4, 65, 0, 4);
AK_INFO(generic_stride_convert_float32l4_to_pcm32l, 65, 0, 4, 32, 0, 4);
AK_INFO(generic_stride_convert_custom32b_to_custom32l, kC32, 1, 1, kC32, 0, 1);
AK_INFO(generic_stride_convert_custom32l_to_custom32b, kC32, 0, 1, kC32, 1, 1);
AK_INFO(generic_stride_convert_custom32b_to_custom32b, kC32, 1, 1, kC32, 1, 1);

#undef AK_INFO

// The lookup walks to the null entry, but the listing indexes by the count constant, so rows and
// constant must change together. Too many rows do not compile; too high a constant leaves null
// entries that the listing would dereference. Row order is also search and listing order.
const audio_kernels_stride_convert_info* const
    ALL_CONVERTERS[AUDIO_KERNELS_STANDARD_CONVERTER_COUNT + 1] = {
        &generic_stride_convert_pcm24b_to_pcm32l_info,
        &generic_stride_convert_pcm24b_to_pcm32b_info,
        &generic_stride_convert_pcm24b_to_float32l4_info,
        &generic_stride_convert_pcm24b_to_float32b4_info,
        &generic_stride_convert_pcm32l_to_pcm24b_info,
        &generic_stride_convert_pcm32b_to_pcm24b_info,
        &generic_stride_convert_float32l4_to_pcm24b_info,
        &generic_stride_convert_float32b4_to_pcm24b_info,
        &generic_stride_convert_pcm32b_to_pcm32l_info,
        &generic_stride_convert_pcm32l_to_pcm32b_info,
        &generic_stride_convert_pcm16b_to_pcm32l_info,
        &generic_stride_convert_pcm32l_to_pcm16b_info,
        &generic_stride_convert_pcm24l_to_float32l4_info,
        &generic_stride_convert_pcm32l_to_float32l4_info,
        &generic_stride_convert_float32l4_to_pcm32l_info,
        nullptr,
};

// Kept apart because these are matched without comparing the flow's encoding with the record's.
const audio_kernels_stride_convert_info* const
    ALL_CUSTOM32_CONVERTERS[AUDIO_KERNELS_CUSTOM32_CONVERTER_COUNT + 1] = {
        &generic_stride_convert_custom32b_to_custom32l_info,
        &generic_stride_convert_custom32l_to_custom32b_info,
        &generic_stride_convert_custom32b_to_custom32b_info,
        nullptr,
};

namespace {

// A zero multiple is refused before it can divide. The size test refuses stride 0, whose remainder
// would be 0. For a multiple of 4, 8 fits, while 2 and 6 do not.
bool stride_fits(uint32_t stride, uint64_t multiple) {
    return multiple != 0 && stride >= multiple && stride % multiple == 0;
}

bool is_power_of_two_or_zero(uint32_t v) {
    // Clears the lowest set bit: 8 & 7 is 0, but 6 & 5 leaves 4. Zero wraps to all ones and still
    // yields 0.
    return (v & (v - 1)) == 0;
}

uint32_t encoding_word(const audio_kernels_format* f) {
    // A nonzero upper half keeps a format from matching a plain record: encoding 24 with high half
    // 1 becomes 0x10018, not 24.
    return uint32_t{f->encoding} | (uint32_t{f->encoding_high} << 16);
}

bool sides_fit(const audio_kernels_stride_convert_info* info, const audio_kernels_format* src,
               const audio_kernels_format* dst, const audio_kernels_strides* strides) {
    // Leaves the encodings to the caller. Byte order must be equal on both sides, as no record
    // stands in for the opposite order.
    return src->be == info->source.be &&
           stride_fits(strides->source, info->source.stride_multiple) &&
           dst->be == info->destination.be &&
           stride_fits(strides->destination, info->destination.stride_multiple);
}

bool is_custom32_format(const audio_kernels_format* f) {
    return pelix_encoding_is_custom32(f->encoding);
}

}  // namespace

bool audio_kernels_stride_convert_info_matches(const audio_kernels_stride_convert_info* info,
                                               const audio_kernels_format* src,
                                               const audio_kernels_format* dst,
                                               const audio_kernels_strides* strides) {
    // Null strides are a mismatch here, whereas the lookup replaces them with 1 and 1.
    if (info == nullptr || src == nullptr || dst == nullptr || strides == nullptr) {
        return false;
    }
    return encoding_word(src) == info->source.encoding &&
           encoding_word(dst) == info->destination.encoding && sides_fit(info, src, dst, strides);
}

bool audio_kernels_stride_convert_info_matches_custom32(
    const audio_kernels_stride_convert_info* info, const audio_kernels_format* src,
    const audio_kernels_format* dst, const audio_kernels_strides* strides) {
    if (info == nullptr || src == nullptr || dst == nullptr || strides == nullptr) {
        return false;
    }
    // The caller must already know that both formats are custom32: a PCM flow with the same byte
    // orders and fitting strides would match as well.
    return sides_fit(info, src, dst, strides);
}

vel_error_t audio_kernels_get_stride_convert_info(const audio_kernels_format* src,
                                                  const audio_kernels_format* dst,
                                                  const audio_kernels_strides* strides,
                                                  audio_kernels_stride_convert_info* info) {
    // These failures leave *info untouched; the later ones zero it.
    if (src == nullptr || dst == nullptr || info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Settle the vector table here, at flow set-up on the control thread, so
    // that no processing thread's first packet pays for the choice.
    (void)audio_kernels_active_table();
    // The default of 1 fits records whose multiple is 1 on both sides, so a flow with a float side
    // needs explicit strides to be found.
    const audio_kernels_strides s = strides != nullptr ? *strides : audio_kernels_strides{1, 1};
    // A stride of 3 or 12 is INVALIDDATA. Zero passes this test but fits no record, so it ends as
    // NOTFOUND.
    if (!is_power_of_two_or_zero(s.source) || !is_power_of_two_or_zero(s.destination)) {
        std::memset(info, 0, sizeof *info);
        return VEL_ERR_INVALIDDATA;
    }
    // A flow with one custom32 side, or with no fit in this list, goes on to the exact-encoding
    // search below.
    if (is_custom32_format(src) && is_custom32_format(dst)) {
        for (const auto* const* r = ALL_CUSTOM32_CONVERTERS; *r != nullptr; ++r) {
            if (audio_kernels_stride_convert_info_matches_custom32(*r, src, dst, &s)) {
                *info = **r;
                return VEL_ERR_SUCCESS;
            }
        }
    }
    for (const auto* const* r = ALL_CONVERTERS; *r != nullptr; ++r) {
        if (audio_kernels_stride_convert_info_matches(*r, src, dst, &s)) {
            *info = **r;
            return VEL_ERR_SUCCESS;
        }
    }
    // Zeroed so that a caller does not go on with a record from an earlier lookup.
    std::memset(info, 0, sizeof *info);
    return VEL_ERR_NOTFOUND;
}

vel_error_t audio_kernels_list_stride_converters(uint32_t* count,
                                                 audio_kernels_stride_convert_info* array) {
    if (count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // *count is the array's capacity on entry and the total on return. With room for 5, the first
    // 5 records are copied, the total is still reported and the result is success, so the caller
    // must compare the two.
    const uint32_t room = *count;
    for (uint32_t i = 0; i < AUDIO_KERNELS_CONVERTER_COUNT; ++i) {
        // The index runs on from the standard list into the custom32 list: with 15 standard
        // records, i = 16 reads custom32 entry 1.
        const audio_kernels_stride_convert_info* r =
            i < AUDIO_KERNELS_STANDARD_CONVERTER_COUNT
                ? ALL_CONVERTERS[i]
                : ALL_CUSTOM32_CONVERTERS[i - AUDIO_KERNELS_STANDARD_CONVERTER_COUNT];
        if (array != nullptr && i < room) {
            array[i] = *r;
        }
    }
    *count = AUDIO_KERNELS_CONVERTER_COUNT;
    return VEL_ERR_SUCCESS;
}
