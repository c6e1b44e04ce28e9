/*
 * Checks how a converter record is chosen for two sample formats and a pair of strides, and how
 * the records are listed. Each case in the lookup table names the record it expects, or null if
 * none may fit. Result structs are often filled with 0xAB before the call, so that a complete
 * copy, a cleared result and an untouched slot can be told apart. Pairs with both encodings of the
 * form 0x13xx are expected to reach the custom32 records, the others the standard ones. Further
 * tests fix the error codes, the default strides and the order and count of the listing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/audio_kernels/audio_kernels.h"

namespace {

// The second field stays 0, because a lookup finds nothing when it is set; the one case that sets
// it builds its format by hand.
audio_kernels_format fmt(uint16_t encoding, uint32_t be, uint32_t stride_bytes = 0) {
    return audio_kernels_format{encoding, 0, be, stride_bytes};
}

// Looks at raw bytes, so padding inside a struct counts as well. A size of zero gives true.
bool all_bytes(const void* p, size_t n, uint8_t v) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != v) {
            return false;
        }
    }
    return true;
}

TEST(ConverterTable, StandardRecordsComeInTableOrderAndEndWithNull) {
    const char* const names[] = {
        "generic_stride_convert_pcm24b_to_pcm32l",    "generic_stride_convert_pcm24b_to_pcm32b",
        "generic_stride_convert_pcm24b_to_float32l4", "generic_stride_convert_pcm24b_to_float32b4",
        "generic_stride_convert_pcm32l_to_pcm24b",    "generic_stride_convert_pcm32b_to_pcm24b",
        "generic_stride_convert_float32l4_to_pcm24b", "generic_stride_convert_float32b4_to_pcm24b",
        "generic_stride_convert_pcm32b_to_pcm32l",    "generic_stride_convert_pcm32l_to_pcm32b",
        "generic_stride_convert_pcm16b_to_pcm32l",    "generic_stride_convert_pcm32l_to_pcm16b",
        "generic_stride_convert_pcm24l_to_float32l4", "generic_stride_convert_pcm32l_to_float32l4",
        "generic_stride_convert_float32l4_to_pcm32l",
    };
    // Names are compared by position, so a reordered table fails even if it holds the same
    // records. The ASSERT stops the test before a null entry is dereferenced.
    for (uint32_t i = 0; i < 15; ++i) {
        ASSERT_NE(ALL_CONVERTERS[i], nullptr);
        EXPECT_STREQ(ALL_CONVERTERS[i]->name, names[i]);
        EXPECT_TRUE(all_bytes(ALL_CONVERTERS[i]->reserved, 8, 0));
    }
    // The table ends with a null entry, so a walk over it needs no separate count.
    EXPECT_EQ(ALL_CONVERTERS[15], nullptr);
    EXPECT_STREQ(ALL_CUSTOM32_CONVERTERS[0]->name, "generic_stride_convert_custom32b_to_custom32l");
    EXPECT_STREQ(ALL_CUSTOM32_CONVERTERS[1]->name, "generic_stride_convert_custom32l_to_custom32b");
    EXPECT_STREQ(ALL_CUSTOM32_CONVERTERS[2]->name, "generic_stride_convert_custom32b_to_custom32b");
    EXPECT_EQ(ALL_CUSTOM32_CONVERTERS[3], nullptr);
    // A matching name does not show that the record calls the right function, so the first and
    // last standard records are also tied to their entry points.
    EXPECT_EQ(generic_stride_convert_pcm24b_to_pcm32l_info.convert,
              &generic_stride_convert_pcm24b_to_pcm32l);
    EXPECT_EQ(generic_stride_convert_float32l4_to_pcm32l_info.convert,
              &generic_stride_convert_float32l4_to_pcm32l);
}

// expected points at the library's own record. The test compares contents and not addresses,
// because the lookup writes a copy into the caller's struct.
struct LookupCase {
    audio_kernels_format src;
    audio_kernels_format dst;
    audio_kernels_strides strides;
    const audio_kernels_stride_convert_info* expected;  // null: NOTFOUND
    const char* what;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

// In rx24_ring32, encoding 24 with be 1 goes to encoding 32 with be 0 at strides {1, 4} and must
// give the pcm24b to pcm32l record. Changing just the source's be to 0, as pcm24_host_to_ring32
// does, leaves no record that fits.
TEST_P(Lookup, PicksTheFirstFittingRecordOrNone) {
    const LookupCase& c = GetParam();
    audio_kernels_stride_convert_info info;
    std::memset(&info, 0xAB, sizeof info);
    vel_error_t err = audio_kernels_get_stride_convert_info(&c.src, &c.dst, &c.strides, &info);
    if (c.expected != nullptr) {
        ASSERT_EQ(err, VEL_ERR_SUCCESS);
        EXPECT_EQ(0, std::memcmp(&info, c.expected, sizeof info));
    } else {
        EXPECT_EQ(err, VEL_ERR_NOTFOUND);
        // A failed lookup zeroes the whole record, padding included, and not just the convert
        // pointer.
        EXPECT_TRUE(all_bytes(&info, sizeof info, 0));
    }
}

// How the transports ask: network side {flow encoding, be 1}, ring side
// {ring encoding, be 0}, strides {1, ring bytes} inbound and {ring bytes, 1}
// outbound.
const LookupCase kLookups[] = {
    {fmt(24, 1), fmt(32, 0), {1, 4}, &generic_stride_convert_pcm24b_to_pcm32l_info, "rx24_ring32"},
    {fmt(24, 1),
     fmt(65, 0),
     {1, 4},
     &generic_stride_convert_pcm24b_to_float32l4_info,
     "rx24_ringfloat"},
    {fmt(65, 0),
     fmt(24, 1),
     {4, 1},
     &generic_stride_convert_float32l4_to_pcm24b_info,
     "tx_ringfloat_24"},
    {fmt(32, 0), fmt(24, 1), {4, 1}, &generic_stride_convert_pcm32l_to_pcm24b_info, "tx32_24"},
    {fmt(16, 1), fmt(32, 0), {1, 4}, &generic_stride_convert_pcm16b_to_pcm32l_info, "rx16_ring32"},
    {fmt(32, 0), fmt(16, 1), {4, 1}, &generic_stride_convert_pcm32l_to_pcm16b_info, "tx32_16"},
    {fmt(32, 1), fmt(32, 0), {1, 4}, &generic_stride_convert_pcm32b_to_pcm32l_info, "rx32_ring32"},
    {fmt(0x1300, 1),
     fmt(0x13FF, 0),
     {1, 4},
     &generic_stride_convert_custom32b_to_custom32l_info,
     "custom_in"},
    {fmt(0x1380, 0),
     fmt(0x1301, 1),
     {4, 1},
     &generic_stride_convert_custom32l_to_custom32b_info,
     "custom_out"},
    {fmt(0x13AA, 1),
     fmt(0x1300, 1),
     {1, 1},
     &generic_stride_convert_custom32b_to_custom32b_info,
     "custom_copy"},
    // A 24-bit host-order ring has no converter.
    {fmt(24, 1), fmt(24, 0), {1, 1}, nullptr, "rx24_ring24"},
    // A float ring needs a stride multiple of 4.
    {fmt(24, 1), fmt(65, 0), {1, 2}, nullptr, "float_stride_too_small"},
    {fmt(24, 1), fmt(65, 0), {1, 1}, nullptr, "float_stride_1"},
    // The word converters need whole words on both sides.
    {fmt(32, 0), fmt(65, 0), {2, 4}, nullptr, "word_stride_2"},
    {fmt(32, 0), fmt(65, 0), {8, 4}, &generic_stride_convert_pcm32l_to_float32l4_info, "word_8_4"},
    // Zero passes the power-of-two rule but fits no record.
    {fmt(24, 1), fmt(32, 0), {0, 4}, nullptr, "zero_stride"},
    // Byte order matters.
    {fmt(24, 0), fmt(32, 0), {1, 4}, nullptr, "pcm24_host_to_ring32"},
    {fmt(24, 0),
     fmt(65, 0),
     {1, 4},
     &generic_stride_convert_pcm24l_to_float32l4_info,
     "pcm24_host_to_ringfloat"},
    // The custom32 pair host to host has no record, and the standard ones do
    // not know custom encodings.
    {fmt(0x1300, 0), fmt(0x1300, 0), {1, 1}, nullptr, "custom_host_to_host"},
    // One custom side is not a custom32 pair.
    {fmt(0x1300, 1), fmt(32, 0), {1, 4}, nullptr, "custom_to_pcm"},
    {fmt(0x1200, 1), fmt(0x1200, 0), {1, 4}, nullptr, "other_custom_family"},
    // The word after the encoding must be zero.
    {audio_kernels_format{24, 1, 1, 0}, fmt(32, 0), {1, 4}, nullptr, "encoding_high_set"},
};

INSTANTIATE_TEST_SUITE_P(Pairs, Lookup, ::testing::ValuesIn(kLookups),
                         [](const ::testing::TestParamInfo<LookupCase>& p) {
                             // The text becomes part of the test's name, so each case needs its
                             // own, made of letters, digits and underscores, as gtest demands.
                             return std::string(p.param.what);
                         });

// Each pair holds one stride that is not a power of two: 3, 6, 12 or 0xFFFFFFFF. The formats do
// have a converter, so the strides alone cause the refusal. The error differs from the NOTFOUND
// that a power of two gets when no record accepts it.
TEST(LookupRefusals, StridesThatAreNotPowersOfTwoAreInvalidData) {
    const audio_kernels_format src = fmt(24, 1);
    const audio_kernels_format dst = fmt(32, 0);
    for (audio_kernels_strides s :
         {audio_kernels_strides{3, 4}, audio_kernels_strides{1, 6}, audio_kernels_strides{12, 1},
          audio_kernels_strides{1, 0xFFFFFFFF}}) {
        audio_kernels_stride_convert_info info;
        std::memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(audio_kernels_get_stride_convert_info(&src, &dst, &s, &info),
                  VEL_ERR_INVALIDDATA);
        // The 0xAB fill would leave this pointer non-null, so null shows that the refusal cleared
        // it.
        EXPECT_EQ(info.convert, nullptr);
    }
}

// Null strides are allowed, so they are not what causes these refusals. In the last call the two
// formats have no converter between them, yet the result is still a parameter error: the null
// check comes before the search.
TEST(LookupRefusals, NullFormatsOrResultAreInvalidParameter) {
    const audio_kernels_format f = fmt(24, 1);
    audio_kernels_stride_convert_info info;
    EXPECT_EQ(audio_kernels_get_stride_convert_info(nullptr, &f, nullptr, &info),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(audio_kernels_get_stride_convert_info(&f, nullptr, nullptr, &info),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(audio_kernels_get_stride_convert_info(&f, &f, nullptr, nullptr),
              VEL_ERR_INVALIDPARAMETER);
}

// The same default suits one ring and not the other. A float destination needs a stride that is a
// multiple of 4, and the default of 1 is not.
TEST(LookupDefaults, NullStridesMeanOneAndOne) {
    const audio_kernels_format src = fmt(24, 1);
    const audio_kernels_format ring32 = fmt(32, 0);
    const audio_kernels_format ring_float = fmt(65, 0);
    audio_kernels_stride_convert_info info;
    ASSERT_EQ(audio_kernels_get_stride_convert_info(&src, &ring32, nullptr, &info),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(info.convert, &generic_stride_convert_pcm24b_to_pcm32l);
    EXPECT_EQ(audio_kernels_get_stride_convert_info(&src, &ring_float, nullptr, &info),
              VEL_ERR_NOTFOUND);
}

// Turns each record's own encodings, byte orders and stride multiples into a query and expects the
// same entry point back. A record hidden behind an earlier one that also fits would fail here.
TEST(LookupDefaults, EveryRecordIsFoundFromItsOwnColumns) {
    uint32_t n = AUDIO_KERNELS_CONVERTER_COUNT;
    audio_kernels_stride_convert_info all[AUDIO_KERNELS_CONVERTER_COUNT];
    ASSERT_EQ(audio_kernels_list_stride_converters(&n, all), VEL_ERR_SUCCESS);
    for (const auto& r : all) {
        SCOPED_TRACE(r.name);
        const audio_kernels_format src = fmt(uint16_t(r.source.encoding), r.source.be);
        const audio_kernels_format dst = fmt(uint16_t(r.destination.encoding), r.destination.be);
        const audio_kernels_strides s = {uint32_t(r.source.stride_multiple),
                                         uint32_t(r.destination.stride_multiple)};
        // The custom32 records have a matcher of their own, so the record's encoding decides which
        // of the two is asked.
        EXPECT_TRUE(r.source.encoding == AUDIO_KERNELS_CUSTOM32_ENCODING
                        ? audio_kernels_stride_convert_info_matches_custom32(&r, &src, &dst, &s)
                        : audio_kernels_stride_convert_info_matches(&r, &src, &dst, &s));
        audio_kernels_stride_convert_info got;
        ASSERT_EQ(audio_kernels_get_stride_convert_info(&src, &dst, &s, &got), VEL_ERR_SUCCESS);
        EXPECT_EQ(got.convert, r.convert);
    }
}

TEST(LookupMatches, NullArgumentsNeverMatch) {
    const auto* r = &generic_stride_convert_pcm24b_to_pcm32l_info;
    const audio_kernels_format src = fmt(24, 1);
    const audio_kernels_format dst = fmt(32, 0);
    const audio_kernels_strides s = {1, 1};
    // With nothing null the record matches, so the false results of the standard matcher below
    // come from the single null in each call.
    EXPECT_TRUE(audio_kernels_stride_convert_info_matches(r, &src, &dst, &s));
    EXPECT_FALSE(audio_kernels_stride_convert_info_matches(nullptr, &src, &dst, &s));
    EXPECT_FALSE(audio_kernels_stride_convert_info_matches(r, nullptr, &dst, &s));
    EXPECT_FALSE(audio_kernels_stride_convert_info_matches(r, &src, nullptr, &s));
    EXPECT_FALSE(audio_kernels_stride_convert_info_matches(r, &src, &dst, nullptr));
    EXPECT_FALSE(audio_kernels_stride_convert_info_matches_custom32(nullptr, &src, &dst, &s));
    EXPECT_FALSE(audio_kernels_stride_convert_info_matches_custom32(r, &src, &dst, nullptr));
}

// Encodings 24 and 16 are not custom ones, yet this matcher accepts them since byte orders and
// strides fit. The encodings therefore have to be checked before it is called.
TEST(LookupMatches, Custom32MatchIgnoresEncodings) {
    const auto* r = &generic_stride_convert_custom32b_to_custom32l_info;
    const audio_kernels_format src = fmt(24, 1);
    const audio_kernels_format dst = fmt(16, 0);
    const audio_kernels_strides s = {1, 1};
    EXPECT_TRUE(audio_kernels_stride_convert_info_matches_custom32(r, &src, &dst, &s));
    EXPECT_FALSE(audio_kernels_stride_convert_info_matches(r, &src, &dst, &s));
}

// The count is read as the room available and written back as the total. With a null array the
// value going in does not matter: 0 and 100 both come back as 18, that is 15 standard and 3
// custom32 records.
TEST(Listing, ANullArrayOnlyReportsTheCount) {
    uint32_t n = 0;
    ASSERT_EQ(audio_kernels_list_stride_converters(&n, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 18u);
    n = 100;
    ASSERT_EQ(audio_kernels_list_stride_converters(&n, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 18u);
    EXPECT_EQ(audio_kernels_list_stride_converters(nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(Listing, CopiesOnlyAsManyRecordsAsThereIsRoomFor) {
    audio_kernels_stride_convert_info out[20];
    std::memset(out, 0xAB, sizeof out);
    uint32_t n = 5;
    ASSERT_EQ(audio_kernels_list_stride_converters(&n, out), VEL_ERR_SUCCESS);
    // The total is reported even though only 5 records were copied, so a count larger than the
    // room tells the caller that the list was cut short.
    EXPECT_EQ(n, 18u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(0, std::memcmp(&out[i], ALL_CONVERTERS[i], sizeof out[i]));
    }
    // Slots 5 to 19, the 15 beyond the stated room, must keep their fill.
    EXPECT_TRUE(all_bytes(&out[5], sizeof out[0] * 15, 0xAB));
}

TEST(Listing, StandardRecordsComeFirstThenCustom32) {
    audio_kernels_stride_convert_info out[18];
    uint32_t n = 18;
    ASSERT_EQ(audio_kernels_list_stride_converters(&n, out), VEL_ERR_SUCCESS);
    for (uint32_t i = 0; i < 15; ++i) {
        EXPECT_EQ(0, std::memcmp(&out[i], ALL_CONVERTERS[i], sizeof out[i])) << i;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        // The custom32 records follow at index 15 directly; the null that ends the standard table
        // takes no slot in the listing.
        EXPECT_EQ(0, std::memcmp(&out[15 + i], ALL_CUSTOM32_CONVERTERS[i], sizeof out[i])) << i;
    }
}

}  // namespace
