// Float transfers and mixers over described rings. Every access goes through
// a RingCursor, which keeps its position as an offset from base and wraps
// before a sample would cross end, so that no descriptor can make a transfer
// touch memory outside [base, end).
#include <cmath>
#include <cstddef>
#include <cstring>

#include "libs/audio_kernels/audio_kernels_sample.h"
#include "libs/audio_kernels/px_audio_tools.h"
#include "pelix_common/pelix_encoding.h"

using namespace audio_kernels_detail;

namespace {

// 1 - 2^-15: the clip point of every float-to-integer width.
constexpr float kClipHigh = 0.999969482421875f;

// Keeps offset_ at or below span_ - width_, so at() has width_ bytes before the end of the ring.
// With a span of 16, a stride of 6 and a width of 4, the offsets run 0, 6, 12 and then 0 again, as
// 18 exceeds 12.
class RingCursor {
  public:
    // Lets mix_sum declare a fixed array of cursors; an entry must be assigned a real cursor
    // before at() is used.
    RingCursor() = default;
    // Valid only for a descriptor that passed check_geometry with the same
    // start and width.
    RingCursor(const px_audio_transfer_buffer* b, uint32_t start, size_t width)
        : base_(b->base),
          span_(static_cast<size_t>(b->end - b->base)),
          offset_(static_cast<size_t>(start) * b->stride_bytes),
          stride_(b->stride_bytes),
          width_(width) {}

    uint8_t* at() const { return base_ + offset_; }

    void step() {
        offset_ += stride_;
        // The subtraction can't wrap below zero, because geometry_ok demands a span of at least
        // one width. A wrap goes to offset 0 and does not carry over the excess.
        if (offset_ > span_ - width_) {
            offset_ = 0;
        }
    }

  private:
    uint8_t* base_ = nullptr;
    size_t span_ = 0;
    size_t offset_ = 0;
    size_t stride_ = 0;
    size_t width_ = 1;
};

// What a RingCursor needs: a ring of at least one sample that holds the
// first one.
bool geometry_ok(const px_audio_transfer_buffer* b, uint32_t start, size_t width) {
    if (b == nullptr || b->base == nullptr || b->end == nullptr || b->stride_bytes == 0 ||
        width == 0 || b->end <= b->base) {
        return false;
    }
    const size_t span = static_cast<size_t>(b->end - b->base);
    // The span is compared first because the unsigned subtraction would otherwise wrap. The
    // product is taken in size_t, so two large 32-bit factors are not cut to 32 bits. With a span
    // of 16 and stride and width 4, start 3 gives 12 and passes, while start 4 gives 16 and fails.
    return span >= width && static_cast<size_t>(start) * b->stride_bytes <= span - width;
}

bool is_int_encoding(uint32_t e) {
    return e == PELIX_ENCODING_PCM16 || e == PELIX_ENCODING_PCM24 || e == PELIX_ENCODING_PCM32;
}

vel_error_t check_side(const px_audio_transfer_buffer* b, bool is_float, uint32_t start,
                       uint32_t count) {
    if (b == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    // Encoding and storage size are tested separately, so 24-bit PCM stored in 4 bytes is
    // accepted. Float samples may take more than 4 bytes; the transfers then use the first 4. Byte
    // order is not looked at here.
    if (is_float ? (b->encoding != PELIX_ENCODING_FLOAT32 || b->bytes_per_sample < 4)
                 : (!is_int_encoding(b->encoding) || b->bytes_per_sample < 2 ||
                    b->bytes_per_sample > 4)) {
        return VEL_ERR_INVALIDDATA;
    }
    // Start and count are each held against the length, not their sum, because the cursor wraps:
    // start 90 with count 20 is valid in a ring of 100.
    if (b->stride_samples == 0 || b->length == 0 || start >= b->length || count > b->length ||
        !geometry_ok(b, start, b->bytes_per_sample)) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

// The mix buffer and the sources: everything the sum reads or writes.
vel_error_t check_mix_inputs(const px_audio_transfer_mix_params* p) {
    const px_audio_transfer_range* range = p->transfer.range;
    const px_audio_transfer_buffer* mix = p->transfer.source;
    // The source limit protects the fixed arrays in mix_sum, which are indexed by source number
    // without a further test.
    if (range == nullptr || range->count == 0 ||
        p->source_count > PX_AUDIO_TRANSFER_MAX_MIX_SOURCES) {
        return VEL_ERR_INVALIDDATA;
    }
    // The mix buffer is written from the range's source start, the same position from which the
    // transfer later reads it.
    vel_error_t err = check_side(mix, true, range->source_start, range->count);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // mix_sum stores host-order floats, so a big-endian mix buffer would be filled in the wrong
    // order.
    if (mix->be != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    for (uint32_t i = 0; i < p->source_count; ++i) {
        const px_audio_transfer_buffer* s = p->sources[i].buffer;
        // The sources and the mix buffer are walked in step with one start and one sample width,
        // so their layouts must agree.
        if (s == nullptr || s->be != 0 || s->stride_samples != mix->stride_samples ||
            s->stride_bytes != mix->stride_bytes || s->length != mix->length ||
            s->bytes_per_sample != mix->bytes_per_sample) {
            return VEL_ERR_INVALIDDATA;
        }
        // Equal strides and lengths say nothing about base and end, which belong to each source,
        // so its ring is checked on its own.
        err = check_side(s, true, range->source_start, range->count);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

void update_level(px_audio_level* level, float peak) {
    if (level == nullptr) {
        return;
    }
    // The record holds the maximum over several transfers until its owner resets kind to 0. Peaks
    // of 0.25, 0.5 and 0.1 leave 0.25, then 0.5, then 0.5. A first peak of 0.0 still marks the
    // record as float, and a record of a PCM kind is left as it is.
    if (level->kind == 0) {
        level->kind = PELIX_ENCODING_FLOAT32;
        level->value = float_to_bits(peak);
    } else if (level->kind == PELIX_ENCODING_FLOAT32 && peak > bits_to_float(level->value)) {
        level->value = float_to_bits(peak);
    }
}

float load_float(const uint8_t* p, bool be) {
    if (be) {
        return bits_to_float(load_be32(p));
    }
    float f;
    // Copied bytewise because a ring position need not be aligned for a float.
    std::memcpy(&f, p, sizeof f);
    return f;
}

void store_float(uint8_t* p, float f, bool be) {
    if (be) {
        store_be32(p, float_to_bits(f));
    } else {
        std::memcpy(p, &f, sizeof f);
    }
}

// The integer code of v in the low width x 8 bits.
uint32_t float_to_int_code(float v, uint32_t width) {
    // Must come first: NaN fails both clip comparisons and would reach the cast, which has no
    // defined result for it.
    if (std::isnan(v)) {
        return 0;
    }
    // The clips precede the casts because converting a float outside the int32 range is undefined.
    // The clip points are the same for the three widths, so 0.99998 gives 0x7FFFFFFF, 0x7FFFFF or
    // 0x7FFF.
    switch (width) {
        case 4:
            if (v <= -1.0f) {
                return 0x80000000u;
            }
            if (v >= kClipHigh) {
                return 0x7FFFFFFFu;
            }
            return static_cast<uint32_t>(static_cast<int32_t>(v * kFloatToPcm32 + 0.5f));
        case 3:
            if (v <= -1.0f) {
                return 0x800000u;
            }
            if (v >= kClipHigh) {
                return 0x7FFFFFu;
            }
            // 128 is half of the 256 that one 24-bit step spans in the 32-bit scale. A scaled
            // value of 384 becomes 512 and gives code 2; 300 becomes 428 and gives 1.
            return (static_cast<uint32_t>(static_cast<int32_t>(v * kFloatToPcm32 + 128.0f)) >> 8) &
                   0xFFFFFFu;
        default:  // 2: the only other width a checked side has
            if (v <= -1.0f) {
                return 0x8000u;
            }
            if (v >= kClipHigh) {
                return 0x7FFFu;
            }
            // 32768 is half of one 16-bit step. The signed shift keeps the sign and the mask drops
            // its copies: a scaled -65536 becomes -32768, then -1, then 0xFFFF.
            return static_cast<uint32_t>(static_cast<int32_t>(v * kFloatToPcm32 + 32768.0f) >> 16) &
                   0xFFFFu;
    }
}

void store_int(uint8_t* p, uint32_t code, uint32_t width, bool be) {
    for (uint32_t i = 0; i < width; ++i) {
        // For code 0x123456 and width 3, big-endian shifts by 16, 8, 0 and stores 12 34 56;
        // little-endian shifts by 0, 8, 16 and stores 56 34 12.
        const uint32_t shift = 8 * (be ? width - 1 - i : i);
        p[i] = static_cast<uint8_t>(code >> shift);
    }
}

// The byte order of the output comes from this choice and not from the destination's be field, so
// the caller must pick the function that suits the buffer.
enum class Out { FloatNative, FloatNetwork, IntNative, IntNetwork };

// One loop behind the eight plain transfers, with the variants settled at compile time. Add has an
// effect for FloatNative alone. SrcBe likewise replaces the source's be field, which is not
// consulted.
template <bool SrcBe, Out K, bool Add, bool PeakUnscaled>
vel_error_t float_transfer(const px_audio_transfer_params* p) {
    constexpr bool dst_float = K == Out::FloatNative || K == Out::FloatNetwork;
    // Must precede the cursors, which dereference the descriptors and rely on a checked geometry.
    vel_error_t err = px_audio_transfer_params_validate(p, true, dst_float);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const px_audio_transfer_range& r = *p->range;
    // A float store writes 4 bytes, but the cursors below take the full bytes_per_sample, so their
    // bounds cover the whole slot.
    const uint32_t dst_width = dst_float ? 4 : p->destination->bytes_per_sample;
    RingCursor src(p->source, r.source_start, p->source->bytes_per_sample);
    RingCursor dst(p->destination, r.destination_start, p->destination->bytes_per_sample);
    const float gain = p->gain;
    float peak = 0.0f;
    for (uint32_t i = 0; i < r.count; ++i) {
        const float x = load_float(src.at(), SrcBe);
        const float v = x * gain;
        // A NaN sample fails the comparison and leaves the peak alone. When adding, the peak is
        // that of the incoming scaled sample, not of the sum in the destination.
        const float m = std::fabs(PeakUnscaled ? x : v);
        if (m > peak) {
            peak = m;
        }
        if constexpr (K == Out::FloatNative) {
            store_float(dst.at(), Add ? load_float(dst.at(), false) + v : v, false);
        } else if constexpr (K == Out::FloatNetwork) {
            store_float(dst.at(), v, true);
        } else {
            store_int(dst.at(), float_to_int_code(v, dst_width), dst_width, K == Out::IntNetwork);
        }
        // The two cursors wrap independently, so the rings may differ in length and stride.
        src.step();
        dst.step();
    }
    update_level(p->level, peak);
    return VEL_ERR_SUCCESS;
}

// Checks just what clearing needs: the source, the encoding and the length are not examined, and a
// count of zero succeeds. Zero bytes are silence in PCM and 0.0 in float, in either byte order.
vel_error_t zero_destination(const px_audio_transfer_params* p) {
    if (p == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const px_audio_transfer_buffer* d = p->destination;
    const px_audio_transfer_range* r = p->range;
    if (d == nullptr || r == nullptr || d->bytes_per_sample < 2 || d->bytes_per_sample > 4 ||
        !geometry_ok(d, r->destination_start, d->bytes_per_sample)) {
        return VEL_ERR_INVALIDDATA;
    }
    RingCursor dst(d, r->destination_start, d->bytes_per_sample);
    for (uint32_t i = 0; i < r->count; ++i) {
        std::memset(dst.at(), 0, d->bytes_per_sample);
        dst.step();
    }
    return VEL_ERR_SUCCESS;
}

// For parameters that passed check_mix_inputs.
void mix_sum(const px_audio_transfer_mix_params* p) {
    // Overwrites the mix buffer with the sum rather than adding to it, and does not limit the sum
    // to full scale.
    const px_audio_transfer_range& r = *p->transfer.range;
    const px_audio_transfer_buffer* mix_buffer = p->transfer.source;
    const uint32_t n = p->source_count;
    RingCursor mix(mix_buffer, r.source_start, mix_buffer->bytes_per_sample);
    RingCursor src[PX_AUDIO_TRANSFER_MAX_MIX_SOURCES];
    float peaks[PX_AUDIO_TRANSFER_MAX_MIX_SOURCES] = {};
    for (uint32_t s = 0; s < n; ++s) {
        // The mix buffer's width serves for the sources because check_mix_inputs required it to be
        // equal.
        src[s] = RingCursor(p->sources[s].buffer, r.source_start, mix_buffer->bytes_per_sample);
    }
    float sum_peak = 0.0f;
    for (uint32_t i = 0; i < r.count; ++i) {
        float sum = 0.0f;
        for (uint32_t s = 0; s < n; ++s) {
            // Peaks are taken after the gain. Samples 0.5 at gain 0.5 and 0.25 at gain 1.0 give
            // two source peaks of 0.25 and a sum of 0.5.
            const float v = load_float(src[s].at(), false) * p->sources[s].gain;
            const float m = std::fabs(v);
            if (m > peaks[s]) {
                peaks[s] = m;
            }
            sum += v;
            src[s].step();
        }
        const float m = std::fabs(sum);
        if (m > sum_peak) {
            sum_peak = m;
        }
        store_float(mix.at(), sum, false);
        mix.step();
    }
    for (uint32_t s = 0; s < n; ++s) {
        update_level(p->sources[s].level, peaks[s]);
    }
    // This is the record of the sum; transfer.level is a separate one, updated by the transfer
    // that follows.
    update_level(p->level, sum_peak);
}

// DstFloat must agree with the destination kind that Transfer checks for, or the first check would
// refuse what the transfer accepts. The whole set is checked before the sum, so a bad destination
// is refused with the mix buffer still unchanged.
template <vel_error_t (*Transfer)(const px_audio_transfer_params*), bool DstFloat>
vel_error_t mix_then_transfer(const px_audio_transfer_mix_params* p) {
    vel_error_t err = px_audio_transfer_mix_params_validate(p, true, DstFloat);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Without sources the sum is skipped and the transfer sends what the mix buffer already holds.
    if (p->source_count > 0) {
        mix_sum(p);
    }
    return Transfer(&p->transfer);
}

}  // namespace

vel_error_t px_audio_transfer_params_validate(const px_audio_transfer_params* params,
                                              bool source_is_float, bool destination_is_float) {
    if (params == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const px_audio_transfer_range* r = params->range;
    if (params->source == nullptr || params->destination == nullptr || r == nullptr ||
        r->count == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_error_t err = check_side(params->source, source_is_float, r->source_start, r->count);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return check_side(params->destination, destination_is_float, r->destination_start, r->count);
}

vel_error_t px_audio_transfer_mix_params_validate(const px_audio_transfer_mix_params* params,
                                                  bool source_is_float, bool destination_is_float) {
    if (params == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Covers the mix buffer as the transfer's source and the final destination. check_mix_inputs
    // then adds the sources; it stands apart because the sum alone has no destination to check.
    vel_error_t err =
        px_audio_transfer_params_validate(&params->transfer, source_is_float, destination_is_float);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return check_mix_inputs(params);
}

vel_error_t px_audio_transfer_zeroes(const px_audio_transfer_params* params) {
    return zero_destination(params);
}

vel_error_t px_audio_transfer_mix_zeroes(const px_audio_transfer_mix_params* params) {
    // Tested here because the address of a member of a null struct would not itself be null in
    // zero_destination.
    if (params == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return zero_destination(&params->transfer);
}

vel_error_t px_audio_transfer_get_max_source_level(const px_audio_transfer_params* params,
                                                   px_audio_level* level) {
    if (params == nullptr || level == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const px_audio_transfer_buffer* s = params->source;
    const px_audio_transfer_range* r = params->range;
    if (s == nullptr || r == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    if (s->encoding == PELIX_ENCODING_FLOAT32) {
        return VEL_ERR_SUCCESS;
    }
    if (!is_int_encoding(s->encoding)) {
        return VEL_ERR_INVALIDDATA;
    }
    // The width follows from the encoding, 16, 24 or 32 giving 2, 3 or 4 bytes, and not from
    // bytes_per_sample.
    const uint32_t width = s->encoding / 8u;
    if (!geometry_ok(s, r->source_start, width)) {
        return VEL_ERR_INVALIDDATA;
    }
    RingCursor src(s, r->source_start, width);
    uint32_t peak = 0;
    for (uint32_t i = 0; i < r->count; ++i) {
        const uint8_t* b = src.at();
        uint32_t w = 0;
        for (uint32_t j = 0; j < width; ++j) {
            // Puts the most significant byte at the top, so that peaks of different widths share
            // the 32-bit scale: 24-bit 0x123456 becomes 0x12345600 and 16-bit 0x4000 becomes
            // 0x40000000.
            const uint32_t byte = b[s->be ? j : width - 1 - j];
            w |= byte << (24 - 8 * j);
        }
        const int32_t v = static_cast<int32_t>(w);
        // Negated as unsigned because the most negative value has no positive int32 counterpart:
        // 0x80000000 stays 0x80000000, which px_audio_pcm32_to_half_neg_dbfs reads as level 0.
        const uint32_t m = v < 0 ? 0u - w : w;
        if (m > peak) {
            peak = m;
        }
        src.step();
    }
    *level = {s->encoding, peak};
    return VEL_ERR_SUCCESS;
}

// The template arguments are, in order: big-endian source, destination kind, add to the
// destination, and peak of the unscaled source.
vel_error_t px_audio_transfer_default_float_native_to_native(const px_audio_transfer_params* p) {
    return float_transfer<false, Out::FloatNative, false, false>(p);
}
vel_error_t px_audio_transfer_default_float_native_to_network(const px_audio_transfer_params* p) {
    return float_transfer<false, Out::FloatNetwork, false, true>(p);
}
vel_error_t px_audio_transfer_default_float_network_to_native(const px_audio_transfer_params* p) {
    return float_transfer<true, Out::FloatNative, false, false>(p);
}
vel_error_t px_audio_transfer_default_float_native_to_native_add(
    const px_audio_transfer_params* p) {
    return float_transfer<false, Out::FloatNative, true, false>(p);
}
vel_error_t px_audio_transfer_default_float_network_to_native_add(
    const px_audio_transfer_params* p) {
    return float_transfer<true, Out::FloatNative, true, false>(p);
}
vel_error_t px_audio_transfer_default_float_native_to_int_native(
    const px_audio_transfer_params* p) {
    return float_transfer<false, Out::IntNative, false, false>(p);
}
vel_error_t px_audio_transfer_default_float_native_to_int_network(
    const px_audio_transfer_params* p) {
    return float_transfer<false, Out::IntNetwork, false, false>(p);
}
vel_error_t px_audio_transfer_default_float_network_to_int_native(
    const px_audio_transfer_params* p) {
    return float_transfer<true, Out::IntNative, false, false>(p);
}

vel_error_t px_audio_transfer_mix_default_mix_float_native_to_native(
    const px_audio_transfer_mix_params* p) {
    if (p == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Returns before the checks, so an empty mix succeeds even without a range; the combined
    // functions below check their parameters in that case too.
    if (p->source_count == 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err = check_mix_inputs(p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    mix_sum(p);
    return VEL_ERR_SUCCESS;
}

vel_error_t px_audio_transfer_mix_default_float_native_to_native(
    const px_audio_transfer_mix_params* p) {
    return mix_then_transfer<px_audio_transfer_default_float_native_to_native, true>(p);
}
vel_error_t px_audio_transfer_mix_default_float_native_to_network(
    const px_audio_transfer_mix_params* p) {
    return mix_then_transfer<px_audio_transfer_default_float_native_to_network, true>(p);
}
vel_error_t px_audio_transfer_mix_default_float_native_to_int_native(
    const px_audio_transfer_mix_params* p) {
    return mix_then_transfer<px_audio_transfer_default_float_native_to_int_native, false>(p);
}
vel_error_t px_audio_transfer_mix_default_float_native_to_int_network(
    const px_audio_transfer_mix_params* p) {
    return mix_then_transfer<px_audio_transfer_default_float_native_to_int_network, false>(p);
}
