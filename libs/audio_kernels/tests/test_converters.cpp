/*
 * Runs the converter records through tables of exact bytes and through their argument rules. A
 * table case supplies one input sample and its expected output, and two parameterized tests use
 * it: once alone, then repeated at wide strides with guard bytes in the gaps. The remaining tests
 * walk the two record lists for null, zero-stride and zero-count calls, or call single converters
 * for stride rounding and the 24-bit round trip. Samples are written in memory order, so the cases
 * for host-order converters assume a little-endian host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/tests/kernel_widths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One sample through one converter: input bytes in memory order, expected
// output bytes in memory order.
struct ConvertCase {
    // Also supplies the encodings and stride multiples from which the tests derive sample widths
    // and strides.
    const audio_kernels_stride_convert_info* info;
    Bytes in;
    Bytes out;
    const char* what;
};

// Test names must be unique and limited to letters, digits and underscores. The first case becomes
// pcm24b_to_pcm32l_min_0; the index keeps names apart even if a converter repeats a label.
std::string case_name(const ::testing::TestParamInfo<ConvertCase>& p) {
    // Skips the shared prefix by pointer arithmetic, so the record's name must begin with it.
    std::string n = p.param.info->name + std::strlen("generic_stride_convert_");
    n += "_";
    n += p.param.what;
    return n + "_" + std::to_string(p.index);
}

// The byte lists are passed in parentheses because the preprocessor would otherwise split them at
// their commas. Bytes followed by such an argument is then a constructor call.
#define CASE(conv, in, out, what)                                        \
    ConvertCase {                                                        \
        &generic_stride_convert_##conv##_info, Bytes in, Bytes out, what \
    }

// Floats by their IEEE bits, written out in the byte order of the case:
// +1.0 3F800000, -1.0 BF800000, 0.5 3F000000, 2.0 40000000, +inf 7F800000,
// quiet NaN 7FC00000, smallest denormal 00000001, -2^-31 B0000000.
const ConvertCase kCases[] = {
    // 1: 24b -> 32l, the value in the upper three bytes
    CASE(pcm24b_to_pcm32l, ({0x80, 0x00, 0x00}), ({0x00, 0x00, 0x00, 0x80}), "min"),
    CASE(pcm24b_to_pcm32l, ({0x7F, 0xFF, 0xFF}), ({0x00, 0xFF, 0xFF, 0x7F}), "max"),
    CASE(pcm24b_to_pcm32l, ({0x12, 0x34, 0x56}), ({0x00, 0x56, 0x34, 0x12}), "pattern"),
    // 2: 24b -> 32b
    CASE(pcm24b_to_pcm32b, ({0x80, 0x00, 0x00}), ({0x80, 0x00, 0x00, 0x00}), "min"),
    CASE(pcm24b_to_pcm32b, ({0x7F, 0xFF, 0xFF}), ({0x7F, 0xFF, 0xFF, 0x00}), "max"),
    // 3: 24b -> host float
    CASE(pcm24b_to_float32l4, ({0x80, 0x00, 0x00}), ({0x00, 0x00, 0x80, 0xBF}), "min_is_minus1"),
    CASE(pcm24b_to_float32l4, ({0x7F, 0xFF, 0xFF}), ({0xFE, 0xFF, 0x7F, 0x3F}), "max"),
    CASE(pcm24b_to_float32l4, ({0x00, 0x00, 0x01}), ({0x00, 0x00, 0x00, 0x34}), "lsb"),
    CASE(pcm24b_to_float32l4, ({0xFF, 0xFF, 0xFF}), ({0x00, 0x00, 0x00, 0xB4}), "minus_lsb"),
    CASE(pcm24b_to_float32l4, ({0x00, 0x00, 0x00}), ({0x00, 0x00, 0x00, 0x00}), "zero"),
    // 4: 24b -> big-endian float
    CASE(pcm24b_to_float32b4, ({0x80, 0x00, 0x00}), ({0xBF, 0x80, 0x00, 0x00}), "min_is_minus1"),
    CASE(pcm24b_to_float32b4, ({0x7F, 0xFF, 0xFF}), ({0x3F, 0x7F, 0xFF, 0xFE}), "max"),
    // 5: 32l -> 24b, low byte dropped
    CASE(pcm32l_to_pcm24b, ({0x00, 0x00, 0x00, 0x80}), ({0x80, 0x00, 0x00}), "min"),
    CASE(pcm32l_to_pcm24b, ({0xFF, 0xFF, 0xFF, 0x7F}), ({0x7F, 0xFF, 0xFF}), "max"),
    CASE(pcm32l_to_pcm24b, ({0x78, 0x56, 0x34, 0x12}), ({0x12, 0x34, 0x56}), "pattern"),
    // 6: 32b -> 24b
    CASE(pcm32b_to_pcm24b, ({0x80, 0x00, 0x00, 0x00}), ({0x80, 0x00, 0x00}), "min"),
    CASE(pcm32b_to_pcm24b, ({0x12, 0x34, 0x56, 0x78}), ({0x12, 0x34, 0x56}), "pattern"),
    // 7: host float -> 24b, x 2^31 toward zero, saturating
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0x80, 0x3F}), ({0x7F, 0xFF, 0xFF}), "plus1"),
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0x80, 0xBF}), ({0x80, 0x00, 0x00}), "minus1"),
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0x00, 0x3F}), ({0x40, 0x00, 0x00}), "half"),
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0x00, 0x40}), ({0x7F, 0xFF, 0xFF}), "two"),
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0x80, 0x7F}), ({0x7F, 0xFF, 0xFF}), "plus_inf"),
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0x80, 0xFF}), ({0x80, 0x00, 0x00}), "minus_inf"),
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0xC0, 0x7F}), ({0x00, 0x00, 0x00}), "nan"),
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0xC0, 0xFF}), ({0x00, 0x00, 0x00}), "minus_nan"),
    CASE(float32l4_to_pcm24b, ({0x01, 0x00, 0x00, 0x00}), ({0x00, 0x00, 0x00}), "denormal"),
    CASE(float32l4_to_pcm24b, ({0x01, 0x00, 0x00, 0x80}), ({0x00, 0x00, 0x00}), "minus_denormal"),
    // -2^-31 is -1 exactly: all ones
    CASE(float32l4_to_pcm24b, ({0x00, 0x00, 0x00, 0xB0}), ({0xFF, 0xFF, 0xFF}), "minus_lsb32"),
    // 8: big-endian float -> 24b
    CASE(float32b4_to_pcm24b, ({0x3F, 0x80, 0x00, 0x00}), ({0x7F, 0xFF, 0xFF}), "plus1"),
    CASE(float32b4_to_pcm24b, ({0xBF, 0x80, 0x00, 0x00}), ({0x80, 0x00, 0x00}), "minus1"),
    CASE(float32b4_to_pcm24b, ({0x7F, 0xC0, 0x00, 0x00}), ({0x00, 0x00, 0x00}), "nan"),
    CASE(float32b4_to_pcm24b, ({0x00, 0x00, 0x00, 0x01}), ({0x00, 0x00, 0x00}), "denormal"),
    // 9, 10: byte swaps
    CASE(pcm32b_to_pcm32l, ({0x80, 0x00, 0x00, 0x00}), ({0x00, 0x00, 0x00, 0x80}), "min"),
    CASE(pcm32b_to_pcm32l, ({0x12, 0x34, 0x56, 0x78}), ({0x78, 0x56, 0x34, 0x12}), "pattern"),
    CASE(pcm32l_to_pcm32b, ({0xFF, 0xFF, 0xFF, 0x7F}), ({0x7F, 0xFF, 0xFF, 0xFF}), "max"),
    CASE(pcm32l_to_pcm32b, ({0x78, 0x56, 0x34, 0x12}), ({0x12, 0x34, 0x56, 0x78}), "pattern"),
    // 11: 16b -> 32l, the value in the upper half
    CASE(pcm16b_to_pcm32l, ({0x80, 0x00}), ({0x00, 0x00, 0x00, 0x80}), "min"),
    CASE(pcm16b_to_pcm32l, ({0x7F, 0xFF}), ({0x00, 0x00, 0xFF, 0x7F}), "max"),
    CASE(pcm16b_to_pcm32l, ({0x12, 0x34}), ({0x00, 0x00, 0x34, 0x12}), "pattern"),
    // 12: 32l -> 16b, the upper half
    CASE(pcm32l_to_pcm16b, ({0x00, 0x00, 0x00, 0x80}), ({0x80, 0x00}), "min"),
    CASE(pcm32l_to_pcm16b, ({0xFF, 0xFF, 0xFF, 0x7F}), ({0x7F, 0xFF}), "max"),
    CASE(pcm32l_to_pcm16b, ({0x78, 0x56, 0x34, 0x12}), ({0x12, 0x34}), "pattern"),
    // 13: host 24-bit -> host float
    CASE(pcm24l_to_float32l4, ({0x00, 0x00, 0x80}), ({0x00, 0x00, 0x80, 0xBF}), "min_is_minus1"),
    CASE(pcm24l_to_float32l4, ({0xFF, 0xFF, 0x7F}), ({0xFE, 0xFF, 0x7F, 0x3F}), "max"),
    CASE(pcm24l_to_float32l4, ({0x01, 0x00, 0x00}), ({0x00, 0x00, 0x00, 0x34}), "lsb"),
    // 14: host 32-bit -> host float, rounding to nearest
    CASE(pcm32l_to_float32l4, ({0x00, 0x00, 0x00, 0x80}), ({0x00, 0x00, 0x80, 0xBF}), "min"),
    CASE(pcm32l_to_float32l4, ({0xFF, 0xFF, 0xFF, 0x7F}), ({0x00, 0x00, 0x80, 0x3F}), "max_is_1"),
    CASE(pcm32l_to_float32l4, ({0xC0, 0xFF, 0xFF, 0x7F}), ({0x00, 0x00, 0x80, 0x3F}), "tie_up"),
    CASE(pcm32l_to_float32l4, ({0xBF, 0xFF, 0xFF, 0x7F}), ({0xFF, 0xFF, 0x7F, 0x3F}), "below_tie"),
    CASE(pcm32l_to_float32l4, ({0x01, 0x00, 0x00, 0x00}), ({0x00, 0x00, 0x00, 0x30}), "lsb"),
    CASE(pcm32l_to_float32l4, ({0xFF, 0xFF, 0xFF, 0xFF}), ({0x00, 0x00, 0x00, 0xB0}), "minus_lsb"),
    // 15: host float -> host 32-bit, x 2147483647 in double toward zero, saturating
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0x80, 0x3F}), ({0xFF, 0xFF, 0xFF, 0x7F}), "plus1"),
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0x80, 0xBF}), ({0x01, 0x00, 0x00, 0x80}), "minus1"),
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0x00, 0x3F}), ({0xFF, 0xFF, 0xFF, 0x3F}), "half"),
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0x00, 0xBF}), ({0x01, 0x00, 0x00, 0xC0}), "minus_half"),
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0x00, 0xC0}), ({0x00, 0x00, 0x00, 0x80}), "minus2"),
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0x80, 0x7F}), ({0xFF, 0xFF, 0xFF, 0x7F}), "plus_inf"),
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0x80, 0xFF}), ({0x00, 0x00, 0x00, 0x80}), "minus_inf"),
    CASE(float32l4_to_pcm32l, ({0x00, 0x00, 0xC0, 0x7F}), ({0x00, 0x00, 0x00, 0x00}), "nan"),
    CASE(float32l4_to_pcm32l, ({0x01, 0x00, 0x00, 0x00}), ({0x00, 0x00, 0x00, 0x00}), "denormal"),
    // 16-18: opaque words
    CASE(custom32b_to_custom32l, ({0x12, 0x34, 0x56, 0x78}), ({0x78, 0x56, 0x34, 0x12}), "swap"),
    CASE(custom32l_to_custom32b, ({0x80, 0x00, 0x00, 0x01}), ({0x01, 0x00, 0x00, 0x80}), "swap"),
    CASE(custom32b_to_custom32b, ({0x12, 0x34, 0x56, 0x78}), ({0x12, 0x34, 0x56, 0x78}), "copy"),
};

#undef CASE

// This value occurs in no expected output of the table, so an output byte that was not written
// shows up as a mismatch, not just a stray write.
constexpr uint8_t kGuard = 0xA5;

class Converter : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(Converter, ConvertsOneSampleAndTouchesNothingElse) {
    const ConvertCase& c = GetParam();
    // Catches a table row with the wrong number of bytes before the converter can read past the
    // short input.
    ASSERT_EQ(c.in.size(), width_of(c.info->source.encoding));
    ASSERT_EQ(c.out.size(), width_of(c.info->destination.encoding));
    // Exact-size source, so a read past the sample is caught by the sanitizer.
    Bytes src = c.in;
    // The 4 extra bytes reveal a converter that stores a whole word for a 2- or 3-byte sample.
    Bytes dst(c.out.size() + 4, kGuard);
    // The arguments are destination, source, count, destination stride and source stride. A stride
    // of 4 suits byte and word converters alike.
    ASSERT_EQ(c.info->convert(dst.data(), src.data(), 1, 4, 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + c.out.size()), c.out);
    for (size_t i = c.out.size(); i < dst.size(); ++i) {
        EXPECT_EQ(dst[i], kGuard) << "byte " << i;
    }
}

TEST_P(Converter, StridesPlaceEverySampleAndLeaveTheGaps) {
    const ConvertCase& c = GetParam();
    const uint32_t sw = c.in.size();
    const uint32_t dw = c.out.size();
    // Interleaved as in a packet of several slots; the word converters need
    // multiples of 4.
    const uint32_t src_stride = sw * 3 + (c.info->source.stride_multiple == 4 ? 0 : 1);
    const uint32_t dst_stride = dw * 2 + (c.info->destination.stride_multiple == 4 ? 0 : 3);
    constexpr uint32_t kCount = 5;
    // Ends with the last sample and not with a full stride, so reading a gap after it leaves the
    // buffer. With stride 10 and width 3 that is 4 x 10 + 3 = 43 bytes.
    Bytes src((kCount - 1) * src_stride + sw, 0x00);
    for (uint32_t i = 0; i < kCount; ++i) {
        std::memcpy(&src[i * src_stride], c.in.data(), sw);
    }
    Bytes dst((kCount - 1) * dst_stride + dw, kGuard);
    ASSERT_EQ(c.info->convert(dst.data(), src.data(), kCount, dst_stride, src_stride),
              VEL_ERR_SUCCESS);
    for (uint32_t i = 0; i < dst.size(); ++i) {
        // The position within a stride tells sample bytes from gap bytes. With stride 11 and width
        // 4, byte 25 is k = 3 of sample 2, and byte 26 is the first gap byte after it.
        const uint32_t k = i % dst_stride;
        if (k < dw) {
            EXPECT_EQ(dst[i], c.out[k]) << "sample " << i / dst_stride << " byte " << k;
        } else {
            EXPECT_EQ(dst[i], kGuard) << "gap byte " << i;
        }
    }
}

// Runs the whole table through both parameterized tests above.
INSTANTIATE_TEST_SUITE_P(EdgePatterns, Converter, ::testing::ValuesIn(kCases), case_name);

// Follows the lists to their null entries, so a converter added there is covered by the argument
// tests without a change here.
std::vector<const audio_kernels_stride_convert_info*> all_records() {
    std::vector<const audio_kernels_stride_convert_info*> v;
    for (const auto* const* r = ALL_CONVERTERS; *r != nullptr; ++r) {
        v.push_back(*r);
    }
    for (const auto* const* r = ALL_CUSTOM32_CONVERTERS; *r != nullptr; ++r) {
        v.push_back(*r);
    }
    return v;
}

// The rejected calls vary one argument at a time, so a failure points to the check concerned.
// Strides are passed destination first.
TEST(ConverterArguments, RefusesNullPointersAndZeroStridesBeforeCountingAnything) {
    uint8_t src[8] = {};
    uint8_t dst[8] = {};
    for (const auto* r : all_records()) {
        SCOPED_TRACE(r->name);
        EXPECT_EQ(r->convert(nullptr, src, 1, 4, 4), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(r->convert(dst, nullptr, 1, 4, 4), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(r->convert(dst, src, 1, 0, 4), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(r->convert(dst, src, 1, 4, 0), VEL_ERR_INVALIDPARAMETER);
        // With a count of zero there is nothing to convert, yet null pointers must still be
        // refused: the argument check comes before the early return for an empty run.
        EXPECT_EQ(r->convert(nullptr, nullptr, 0, 4, 4), VEL_ERR_INVALIDPARAMETER);
    }
}

TEST(ConverterArguments, CountZeroTouchesNothing) {
    uint8_t src[8];
    uint8_t dst[8];
    // The source differs from the guard, so a plain copy of it would show. The destination is
    // shared by the loop and not refilled, so after a stray write the later records fail too; the
    // first one traced is the culprit.
    std::memset(src, 0x7F, sizeof src);
    std::memset(dst, kGuard, sizeof dst);
    for (const auto* r : all_records()) {
        SCOPED_TRACE(r->name);
        EXPECT_EQ(r->convert(dst, src, 0, 4, 4), VEL_ERR_SUCCESS);
        for (uint8_t b : dst) {
            EXPECT_EQ(b, kGuard);
        }
    }
}

TEST(ConverterArguments, WordConvertersRoundStridesDownToWholeWords) {
    // Strides 9 and 6 act as 8 and 4.
    const uint8_t src[12] = {0x00, 0x00, 0x80, 0x3F, 0xEE, 0xEE,
                             0xEE, 0xEE, 0x00, 0x00, 0x80, 0xBF};
    uint8_t dst[8];
    std::memset(dst, kGuard, sizeof dst);
    // The destination stride 6 becomes 4, so two results fill the 8 bytes exactly. -1.0 gives
    // 0x80000001 and not 0x80000000 because this converter scales by 2147483647.
    ASSERT_EQ(generic_stride_convert_float32l4_to_pcm32l(dst, src, 2, 6, 9), VEL_ERR_SUCCESS);
    const uint8_t expected[8] = {0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80};
    EXPECT_EQ(0, std::memcmp(dst, expected, 8));

    // The samples are 0x80000000 and 0x40000000, which become -1.0 and 0.5. Strides 7 and 5 both
    // act as 4 here, so the words are adjacent on both sides.
    const uint8_t pcm[8] = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40};
    uint8_t f[8];
    ASSERT_EQ(generic_stride_convert_pcm32l_to_float32l4(f, pcm, 2, 7, 5), VEL_ERR_SUCCESS);
    const uint8_t expected_f[8] = {0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F};
    EXPECT_EQ(0, std::memcmp(f, expected_f, 8));
}

TEST(ConverterArguments, WordConvertersRefuseAStrideBelowOneWord) {
    // Rounded down these would be 0: every sample on top of the first.
    uint8_t src[16] = {};
    uint8_t dst[16] = {};
    // One side is tried at a time with the other at a valid 4, so that each stride has to be
    // checked for itself. The values 1 to 3 are nonzero and would pass a test for zero made before
    // the rounding.
    for (uint32_t stride : {1u, 2u, 3u}) {
        EXPECT_EQ(generic_stride_convert_float32l4_to_pcm32l(dst, src, 4, stride, 4),
                  VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(generic_stride_convert_float32l4_to_pcm32l(dst, src, 4, 4, stride),
                  VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(generic_stride_convert_pcm32l_to_float32l4(dst, src, 4, stride, 4),
                  VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(generic_stride_convert_pcm32l_to_float32l4(dst, src, 4, 4, stride),
                  VEL_ERR_INVALIDPARAMETER);
    }
}

TEST(ConverterRoundTrip, TwentyFourBitSurvivesFloatAndBackExactly) {
    // Every 24-bit code is exact in a float, so the ring round trip is lossless
    // except at +full scale, which converter 7 saturates to the same code.
    for (uint32_t code :
         {0x800000u, 0x800001u, 0xFFFFFFu, 0x000000u, 0x000001u, 0x3FFFFFu, 0x7FFFFEu, 0x7FFFFFu}) {
        // Written most significant byte first, as the big-endian converter reads it: 0x3FFFFF
        // becomes 3F FF FF.
        const uint8_t in[3] = {uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
        uint8_t ring[4];
        uint8_t out[3];
        // Code 0x000001 becomes 2^-23 as a float. Scaled back by 2^31 it is 256, or 0x00000100,
        // whose upper three bytes are 00 00 01 again. The strides swap places in the second call
        // because the destination comes first.
        ASSERT_EQ(generic_stride_convert_pcm24b_to_float32l4(ring, in, 1, 4, 3), VEL_ERR_SUCCESS);
        ASSERT_EQ(generic_stride_convert_float32l4_to_pcm24b(out, ring, 1, 3, 4), VEL_ERR_SUCCESS);
        EXPECT_EQ(0, std::memcmp(in, out, 3)) << std::hex << code;
    }
}

}  // namespace
