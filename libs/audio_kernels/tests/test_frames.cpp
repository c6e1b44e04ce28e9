/*
 * Checks that converting whole interleaved frames gives, byte for byte, the same result as
 * converting one channel at a time. The converter records come from the library's own listing, and
 * each record's entry point is the key for fetching its pair of whole-frame functions. Input comes
 * from a generator with a fixed seed, so a failure repeats. Output buffers start with a known
 * fill, so a stray or skipped write shows up when buffers are compared. The other tests cover how
 * a pair is found, from a resolved converter and from a function the table does not hold.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/tests/kernel_widths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The count goes in as the room in the vector. A fatal ASSERT cannot be used here, because it
// returns without a value and this function has to return one.
std::vector<audio_kernels_stride_convert_info> all_records() {
    uint32_t n = AUDIO_KERNELS_CONVERTER_COUNT;
    std::vector<audio_kernels_stride_convert_info> v(n);
    EXPECT_EQ(audio_kernels_list_stride_converters(&n, v.data()), VEL_ERR_SUCCESS);
    return v;
}

// The generator is passed by reference so that each call continues the sequence; with a copy,
// successive buffers would begin with the same bytes.
Bytes random_bytes(size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) {
        x = uint8_t(rng());
    }
    return b;
}

// Every converter's whole-frame pair does what one per-channel call per
// channel does: into rings, and out of rings with a missing channel written
// as zero samples.
TEST(WholeFrame, MatchesThePerChannelPathOnEveryEncodingPair) {
    std::mt19937 rng(11);
    for (const auto& info : all_records()) {
        audio_kernels_frame_converter pair{};
        ASSERT_EQ(audio_kernels_get_frame_converter(info.convert, &pair), VEL_ERR_SUCCESS)
            << info.name;
        const uint32_t sw = width_of(info.source.encoding);
        const uint32_t dw = width_of(info.destination.encoding);
        for (uint32_t channels = 1; channels <= 8; ++channels) {
            // Zero checks that an empty run writes nothing. 7, 8, 9 and 47, 48 lie around
            // multiples of eight, so runs with and without a remainder are covered.
            for (uint32_t count : {0u, 1u, 7u, 8u, 9u, 16u, 47u, 48u, 100u}) {
                // k never reaches channels, so the first value means that no channel is missing,
                // while the second drops the last one. With a single channel the second value is 0
                // and the only pointer is null.
                for (uint32_t missing : {channels, channels - 1}) {
                    SCOPED_TRACE(std::string(info.name) + " channels " + std::to_string(channels) +
                                 " count " + std::to_string(count) + " missing " +
                                 std::to_string(missing));
                    // Into rings: the interleaved side is the source.
                    const Bytes in = random_bytes(size_t(count) * channels * sw + 1, rng);
                    // The extra byte is a guard behind the last sample: with count 7 and dw 4 the
                    // samples fill bytes 0 to 27, and byte 28 must keep its 0xC3.
                    std::vector<Bytes> want(channels, Bytes(size_t(count) * dw + 1, 0xC3));
                    std::vector<Bytes> got = want;
                    std::vector<uint8_t*> rings;
                    for (uint32_t k = 0; k < channels; ++k) {
                        if (k != missing) {
                            // Channel k starts k samples into the first frame and then steps a
                            // whole frame. With 3 channels and sw 3, channel 2 is read at bytes 6,
                            // 15 and 24.
                            ASSERT_EQ(info.convert(want[k].data(), in.data() + k * sw, count, dw,
                                                   channels * sw),
                                      VEL_ERR_SUCCESS);
                        }
                        // The missing channel's buffer keeps its fill in want, so its samples must
                        // be passed over without shifting the other channels.
                        rings.push_back(k == missing ? nullptr : got[k].data());
                    }
                    ASSERT_EQ(pair.to_rings(rings.data(), in.data(), channels, count),
                              VEL_ERR_SUCCESS);
                    EXPECT_EQ(got, want);

                    // Out of rings: the rings are the source.
                    std::vector<Bytes> src;
                    std::vector<const uint8_t*> from;
                    for (uint32_t k = 0; k < channels; ++k) {
                        src.push_back(random_bytes(size_t(count) * sw + 1, rng));
                    }
                    Bytes frames_want(size_t(count) * channels * dw + 1, 0xC3);
                    Bytes frames_got = frames_want;
                    for (uint32_t k = 0; k < channels; ++k) {
                        if (k != missing) {
                            // The strides trade places here: the destination steps by a frame and
                            // the source ring by one sample.
                            ASSERT_EQ(info.convert(frames_want.data() + k * dw, src[k].data(),
                                                   count, channels * dw, sw),
                                      VEL_ERR_SUCCESS);
                        } else {
                            for (uint32_t f = 0; f < count; ++f) {
                                // With 2 channels, k 1 and dw 4, frame 3 is cleared from byte (3 *
                                // 2 + 1) * 4 = 28. As the fill is not zero, leaving the channel
                                // unwritten would fail.
                                std::fill_n(frames_want.data() + (f * channels + k) * dw, dw, 0);
                            }
                        }
                        from.push_back(k == missing ? nullptr : src[k].data());
                    }
                    ASSERT_EQ(pair.to_frames(frames_got.data(), from.data(), channels, count),
                              VEL_ERR_SUCCESS);
                    EXPECT_EQ(frames_got, frames_want);
                }
            }
        }
    }
}

// A flow keeps the version the processor runs (audio_kernels_resolve_converter)
// and asks for the whole-frame pair with it: the pair is its entry point's.
TEST(WholeFrame, TheResolvedConverterHasItsEntryPointsPair) {
    for (const auto& info : all_records()) {
        audio_kernels_frame_converter want{};
        audio_kernels_frame_converter got{};
        ASSERT_EQ(audio_kernels_get_frame_converter(info.convert, &want), VEL_ERR_SUCCESS);
        ASSERT_EQ(
            audio_kernels_get_frame_converter(audio_kernels_resolve_converter(info.convert), &got),
            VEL_ERR_SUCCESS)
            << info.name;
        // The function pointers themselves are compared, so a different function with equal output
        // would not pass.
        EXPECT_EQ(got.to_rings, want.to_rings) << info.name;
        EXPECT_EQ(got.to_frames, want.to_frames) << info.name;
    }
}

TEST(WholeFrame, OnlyTheTableConvertersHaveAPair) {
    audio_kernels_frame_converter pair{};
    // to_rings starts out non-null, so finding it null after the failed lookup proves that the
    // call cleared the result.
    pair.to_rings = [](uint8_t* const*, const void*, uint32_t, uint32_t) -> vel_error_t {
        return VEL_ERR_SUCCESS;
    };
    audio_kernels_stride_convert_fn other = [](void*, const void*, uint32_t, uint32_t,
                                               uint32_t) -> vel_error_t { return VEL_ERR_SUCCESS; };
    EXPECT_EQ(audio_kernels_get_frame_converter(other, &pair), VEL_ERR_NOTFOUND);
    EXPECT_EQ(pair.to_rings, nullptr);
    EXPECT_EQ(pair.to_frames, nullptr);
    EXPECT_EQ(audio_kernels_get_frame_converter(generic_stride_convert_pcm24b_to_pcm32l, nullptr),
              VEL_ERR_INVALIDPARAMETER);
}

}  // namespace
