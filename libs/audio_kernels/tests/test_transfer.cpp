/*
 * Checks the transfers that move samples between ring buffers, with float and integer conversion,
 * byte order, gain, peaks, wrapping, zero fill, parameter checks and mixing. A typical test builds
 * Ring objects, points a parameter struct at their descriptors and a range, runs a transfer and
 * reads the ring memory back. The parameter structs hold plain pointers, so rings, ranges and
 * level records must outlive the call, and a descriptor changed between calls takes effect in the
 * next one. Ring memory starts out as 0xA5, which shows where nothing was written. MixSetup wires
 * four rings together for the mixing tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "libs/audio_kernels/px_audio_tools.h"
#include "platform/vel_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A ring of `length` samples of `bps` bytes, `stride` bytes apart, in a heap
// block of exactly its size so that the sanitizer sees any access past end.
struct Ring {
    // Both bps and stride are in bytes, and the descriptor gets the stride in samples too: 8 over
    // 4 gives 2. The division rounds down, so 3-byte samples in 4-byte slots give 1, and a stride
    // below bps would give 0, which the parameter check refuses.
    Ring(uint16_t encoding, uint32_t length, uint32_t bps, uint32_t stride, uint32_t be = 0)
        : mem(new uint8_t[size_t(length) * stride]), bytes(size_t(length) * stride) {
        std::memset(mem.get(), 0xA5, bytes);
        desc = {encoding, stride / bps, mem.get(), length, be, bps, stride, mem.get() + bytes};
    }
    // Neither wraps nor checks i, which must stay within the allocated length. It steps by the
    // descriptor's stride_bytes, so changing that field changes where samples are looked for.
    uint8_t* at(uint32_t i) { return mem.get() + size_t(i) * desc.stride_bytes; }
    // memcpy keeps the access valid whatever the alignment of the slot, and stores the float in
    // host byte order.
    void set_float(uint32_t i, float f) { std::memcpy(at(i), &f, 4); }
    float get_float(uint32_t i) {
        float f;
        std::memcpy(&f, at(i), 4);
        return f;
    }
    // The bits go through an integer so that the byte order can be chosen: 0.5f is 0x3F000000 and
    // is stored as 3F 00 00 00.
    void set_be_float(uint32_t i, float f) {
        uint32_t w;
        std::memcpy(&w, &f, 4);
        vel_store_be32(at(i), w);
    }
    // Returns the sample alone, without the gap up to the next stride.
    Bytes sample(uint32_t i) { return Bytes(at(i), at(i) + desc.bytes_per_sample); }

    std::unique_ptr<uint8_t[]> mem;
    size_t bytes;
    // Holds raw pointers into mem, so it must not be used after the Ring is gone.
    px_audio_transfer_buffer desc;
};

// A level keeps its value as a 32-bit word. With kind 65 that word holds the bits of a float, so
// it has to be copied out and not converted as a number.
float level_float(const px_audio_level& l) {
    float f;
    std::memcpy(&f, &l.value, 4);
    return f;
}

// Kind 65 marks the record as already holding a float peak, which a float transfer compares with
// its own.
px_audio_level float_level(float f) {
    px_audio_level l{65, 0};
    std::memcpy(&l.value, &f, 4);
    return l;
}

// --- Float to integer ---------------------------------------------------------------------------

struct IntCase {
    float value;
    uint32_t bps;
    Bytes network;  // most significant first; host order is the reverse
};

class FloatToInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(FloatToInt, ClipsRoundsAndOrdersTheBytes) {
    const IntCase& c = GetParam();
    for (bool network : {false, true}) {
        Ring src(65, 1, 4, 4);
        // The encoding stays 24 for all widths, so it is bytes_per_sample that sets the size of
        // the output: a case with bps 4 still expects a full 32-bit result.
        Ring dst(24, 1, c.bps, c.bps);
        src.set_float(0, c.value);
        px_audio_transfer_range range{0, 0, 1};
        px_audio_transfer_params p{&src.desc, 1.0f, nullptr, &dst.desc, &range};
        ASSERT_EQ(network ? px_audio_transfer_default_float_native_to_int_network(&p)
                          : px_audio_transfer_default_float_native_to_int_native(&p),
                  VEL_ERR_SUCCESS);
        Bytes expected = c.network;
        if (!network) {
            // Reversing the bytes gives host order on a little-endian machine: 40 00 00 becomes 00
            // 00 40.
            expected.assign(c.network.rbegin(), c.network.rend());
        }
        EXPECT_EQ(dst.sample(0), expected) << c.value << (network ? " network" : " native");
    }
}

// NaN has no integer value, and the cases expect zero for it at each width. The 16-bit cases also
// try it with the sign flipped.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// 0.999969482421875 is 1 - 2^-15. Scaled by 2^31 it would be 0x7FFF0000, but the 32-bit case
// expects 0x7FFFFFFF, so values from there upwards are clipped to the maximum. The 16-bit cases
// show that halves round upwards: 2^-16 scales to 32768, and adding 32768 and shifting by 16 gives
// 1, while -2^-16 scales to -32768 and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Widths, FloatToInt,
    ::testing::Values(
        // 32-bit: v x 2^31 + 0.5 in single precision
        IntCase{-1.0f, 4, {0x80, 0x00, 0x00, 0x00}}, IntCase{-2.0f, 4, {0x80, 0x00, 0x00, 0x00}},
        IntCase{0.999969482421875f, 4, {0x7F, 0xFF, 0xFF, 0xFF}},
        IntCase{0.75f, 4, {0x60, 0x00, 0x00, 0x00}}, IntCase{0.5f, 4, {0x40, 0x00, 0x00, 0x00}},
        IntCase{-0.5f, 4, {0xC0, 0x00, 0x00, 0x00}}, IntCase{0x1p-31f, 4, {0x00, 0x00, 0x00, 0x01}},
        IntCase{kNaN, 4, {0x00, 0x00, 0x00, 0x00}}, IntCase{kInf, 4, {0x7F, 0xFF, 0xFF, 0xFF}},
        IntCase{-kInf, 4, {0x80, 0x00, 0x00, 0x00}},
        IntCase{0x1p-149f, 4, {0x00, 0x00, 0x00, 0x00}},
        // 24-bit: upper three bytes of v x 2^31 + 128
        IntCase{-1.0f, 3, {0x80, 0x00, 0x00}}, IntCase{0.999969482421875f, 3, {0x7F, 0xFF, 0xFF}},
        IntCase{0.5f, 3, {0x40, 0x00, 0x00}}, IntCase{-0.5f, 3, {0xC0, 0x00, 0x00}},
        IntCase{0x1p-24f, 3, {0x00, 0x00, 0x01}}, IntCase{kNaN, 3, {0x00, 0x00, 0x00}},
        // 16-bit: (v x 2^31 + 32768) >> 16
        IntCase{-1.0f, 2, {0x80, 0x00}}, IntCase{0.999969482421875f, 2, {0x7F, 0xFF}},
        IntCase{0.5f, 2, {0x40, 0x00}}, IntCase{-0.5f, 2, {0xC0, 0x00}},
        IntCase{0x1p-16f, 2, {0x00, 0x01}}, IntCase{-0x1p-16f, 2, {0x00, 0x00}},
        IntCase{-0x1p-15f, 2, {0xFF, 0xFF}}, IntCase{kNaN, 2, {0x00, 0x00}},
        IntCase{-kNaN, 2, {0x00, 0x00}}));

// 0.5 times 2 is 1.0, one step beyond the largest 16-bit value, and must become 0x7FFF instead of
// turning into the negative 0x8000. The level reads 1.0, so it is taken after the gain and before
// the clipping.
TEST(FloatTransfer, HalfWithGainTwoClipsAtTheTopOfSixteenBits) {
    Ring src(65, 1, 4, 4);
    Ring dst(16, 1, 2, 2);
    src.set_float(0, 0.5f);
    px_audio_transfer_range range{0, 0, 1};
    px_audio_level level{0, 0};
    px_audio_transfer_params p{&src.desc, 2.0f, &level, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_default_float_native_to_int_network(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(dst.sample(0), (Bytes{0x7F, 0xFF}));
    EXPECT_EQ(level.kind, 65);
    EXPECT_EQ(level_float(level), 1.0f);
}

// The level is the largest magnitude after the gain, so the negative sample sets it: |-0.75 * 0.5|
// = 0.375.
TEST(FloatTransfer, NetworkSourceIsSwappedAndScaled) {
    Ring src(65, 3, 4, 4, 1);
    Ring dst(65, 3, 4, 4);
    src.set_be_float(0, 0.25f);
    src.set_be_float(1, -0.75f);
    src.set_be_float(2, 0.5f);
    px_audio_transfer_range range{0, 0, 3};
    px_audio_level level{0, 0};
    px_audio_transfer_params p{&src.desc, 0.5f, &level, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_default_float_network_to_native(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(dst.get_float(0), 0.125f);
    EXPECT_EQ(dst.get_float(1), -0.375f);
    EXPECT_EQ(dst.get_float(2), 0.25f);
    EXPECT_EQ(level_float(level), 0.375f);
}

// The gain does not count in this level: -0.5 is written as -0.25 but measured as 0.5. The
// network-to-native transfer measures after the gain, so the two levels cannot be swapped for one
// another.
TEST(FloatTransfer, NativeToNetworkWritesBigEndianAndMeasuresTheUnscaledSource) {
    Ring src(65, 1, 4, 4);
    Ring dst(65, 1, 4, 4, 1);
    src.set_float(0, -0.5f);
    px_audio_transfer_range range{0, 0, 1};
    px_audio_level level{0, 0};
    px_audio_transfer_params p{&src.desc, 0.5f, &level, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_default_float_native_to_network(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(dst.sample(0), (Bytes{0xBE, 0x80, 0x00, 0x00}));  // -0.25
    EXPECT_EQ(level_float(level), 0.5f);
}

TEST(FloatTransfer, AddVariantsAccumulateIntoTheDestination) {
    Ring src(65, 2, 4, 4);
    Ring net(65, 2, 4, 4, 1);
    Ring dst(65, 2, 4, 4);
    src.set_float(0, 0.25f);
    src.set_float(1, 0.5f);
    net.set_be_float(0, 0.125f);
    net.set_be_float(1, -1.0f);
    dst.set_float(0, 0.5f);
    dst.set_float(1, 0.5f);
    px_audio_transfer_range range{0, 0, 2};
    px_audio_transfer_params p{&src.desc, 1.0f, nullptr, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_default_float_native_to_native_add(&p), VEL_ERR_SUCCESS);
    // The second call adds to what the first one left behind. Index 0 goes 0.5 + 0.25 + 0.125 =
    // 0.875 and index 1 goes 0.5 + 0.5 - 1 = 0; overwriting would leave 0.125 and -1.
    p.source = &net.desc;
    ASSERT_EQ(px_audio_transfer_default_float_network_to_native_add(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(dst.get_float(0), 0.875f);
    EXPECT_EQ(dst.get_float(1), 0.0f);
}

// The two byte orders are independent: the float is read most significant byte first, while its
// 24-bit value 0x400000 is written least significant byte first.
TEST(FloatTransfer, NetworkToIntNative) {
    Ring src(65, 1, 4, 4, 1);
    Ring dst(24, 1, 3, 3);
    src.set_be_float(0, 0.5f);
    px_audio_transfer_range range{0, 0, 1};
    px_audio_transfer_params p{&src.desc, 1.0f, nullptr, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_default_float_network_to_int_native(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(dst.sample(0), (Bytes{0x00, 0x00, 0x40}));
}

TEST(FloatTransfer, CursorsStartAtTheirIndexAndWrapAtTheEnd) {
    // Interleaved: two channels of floats, this one at offset 0, stride 8.
    Ring src(65, 4, 4, 8);
    Ring dst(65, 4, 4, 8);
    for (uint32_t i = 0; i < 4; ++i) {
        src.set_float(i, float(i + 1));
        dst.set_float(i, 0.0f);
    }
    // The starts differ, so the cursors wrap at different moments, the source after one sample and
    // the destination after two. A wrap shared by both would put samples in the wrong slots.
    px_audio_transfer_range range{3, 2, 4};
    px_audio_transfer_params p{&src.desc, 1.0f, nullptr, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_default_float_native_to_native(&p), VEL_ERR_SUCCESS);
    // Source 3,0,1,2 (values 4,1,2,3) into destination 2,3,0,1.
    EXPECT_EQ(dst.get_float(2), 4.0f);
    EXPECT_EQ(dst.get_float(3), 1.0f);
    EXPECT_EQ(dst.get_float(0), 2.0f);
    EXPECT_EQ(dst.get_float(1), 3.0f);
    // The other channel's bytes are untouched.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(src.at(i)[4], 0xA5);
        EXPECT_EQ(dst.at(i)[4], 0xA5);
    }
}

TEST(FloatTransfer, ADescriptorLongerThanItsMemoryWrapsEarlyInsteadOfOverrunning) {
    Ring src(65, 4, 4, 4);
    Ring dst(65, 4, 4, 4);
    for (uint32_t i = 0; i < 4; ++i) {
        src.set_float(i, float(i + 1));
    }
    // Claims 8 samples over 4 samples' worth of memory; the end pointer rules.
    src.desc.length = 8;
    dst.desc.length = 8;
    // The count of 8 passes because the claimed length is 8, but both cursors wrap after 4.
    // Sources 2, 3, 0, 1, 2, 3, 0, 1 go to destinations 0, 1, 2, 3, 0, 1, 2, 3.
    px_audio_transfer_range range{2, 0, 8};
    px_audio_transfer_params p{&src.desc, 1.0f, nullptr, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_default_float_native_to_native(&p), VEL_ERR_SUCCESS);
    // Written last: source 1 (value 2) at destination 3.
    EXPECT_EQ(dst.get_float(3), 2.0f);
    // An end that leaves room for only part of a sample wraps before it.
    Ring odd(65, 3, 4, 4);
    // Ten bytes remain, enough for two whole samples. The three values 1, 2, 3 therefore go to
    // indices 0, 1 and 0 again, which leaves 3 at index 0 and index 2 untouched.
    odd.desc.end -= 2;
    px_audio_transfer_range r2{0, 0, 3};
    px_audio_transfer_params p2{&src.desc, 1.0f, nullptr, &odd.desc, &r2};
    ASSERT_EQ(px_audio_transfer_default_float_native_to_native(&p2), VEL_ERR_SUCCESS);
    EXPECT_EQ(odd.get_float(0), 3.0f);
    EXPECT_EQ(odd.at(2)[0], 0xA5);
}

TEST(FloatTransfer, LevelRecordFollowsItsKind) {
    Ring src(65, 1, 4, 4);
    Ring dst(65, 1, 4, 4);
    src.set_float(0, -0.5f);
    px_audio_transfer_range range{0, 0, 1};
    px_audio_transfer_params p{&src.desc, 1.0f, nullptr, &dst.desc, &range};

    // A record of kind 65 acts as a running peak over several transfers: 0.25 rises to 0.5 here,
    // while the 0.75 in the next step is kept because the new peak is lower.
    px_audio_level smaller = float_level(0.25f);
    p.level = &smaller;
    ASSERT_EQ(px_audio_transfer_default_float_native_to_native(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(level_float(smaller), 0.5f);

    px_audio_level larger = float_level(0.75f);
    p.level = &larger;
    ASSERT_EQ(px_audio_transfer_default_float_native_to_native(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(level_float(larger), 0.75f);

    // Kind 24 means that the word is an integer peak. Float bits written there would be read as a
    // number, so the transfer succeeds and leaves both fields alone.
    px_audio_level pcm{24, 1234};
    p.level = &pcm;
    ASSERT_EQ(px_audio_transfer_default_float_native_to_native(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(pcm.kind, 24);
    EXPECT_EQ(pcm.value, 1234u);
}

// --- The parameter check
// --------------------------------------------------------------------------

// A float source and a 16-bit destination of four samples each.
struct ValidatePair {
    ValidatePair() : src(65, 4, 4, 4), dst(16, 4, 2, 2) {}
    vel_error_t check() {
        px_audio_transfer_params p{&src.desc, 1.0f, nullptr, &dst.desc, &range};
        // The flags tell whether the source and the destination have to be float; here the source
        // must be and the destination must not.
        return px_audio_transfer_params_validate(&p, true, false);
    }
    Ring src;
    Ring dst;
    px_audio_transfer_range range{0, 0, 4};
};

TEST(Validate, AcceptsAGoodPairAndRefusesNull) {
    ValidatePair v;
    EXPECT_EQ(v.check(), VEL_ERR_SUCCESS);
    EXPECT_EQ(px_audio_transfer_params_validate(nullptr, true, true), VEL_ERR_INVALIDPARAMETER);
}

TEST(Validate, RefusesEachBadFieldAsInvalidData) {
    struct Mutation {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*apply)(ValidatePair&);
    } const mutations[] = {
        {"float side not 65", [](ValidatePair& v) { v.src.desc.encoding = 32; }},
        {"int side not 16/24/32", [](ValidatePair& v) { v.dst.desc.encoding = 65; }},
        {"int side of 1 byte", [](ValidatePair& v) { v.dst.desc.bytes_per_sample = 1; }},
        {"float of 2 bytes", [](ValidatePair& v) { v.src.desc.bytes_per_sample = 2; }},
        {"zero stride", [](ValidatePair& v) { v.src.desc.stride_samples = 0; }},
        {"null base", [](ValidatePair& v) { v.dst.desc.base = nullptr; }},
        {"zero length", [](ValidatePair& v) { v.src.desc.length = 0; }},
        {"zero bytes per sample", [](ValidatePair& v) { v.dst.desc.bytes_per_sample = 0; }},
        {"zero byte stride", [](ValidatePair& v) { v.src.desc.stride_bytes = 0; }},
        {"null end", [](ValidatePair& v) { v.dst.desc.end = nullptr; }},
        {"end at base", [](ValidatePair& v) { v.src.desc.end = v.src.desc.base; }},
        {"zero count", [](ValidatePair& v) { v.range.count = 0; }},
        {"source start at length", [](ValidatePair& v) { v.range.source_start = 4; }},
        {"destination start at length", [](ValidatePair& v) { v.range.destination_start = 4; }},
        {"count above a length", [](ValidatePair& v) { v.range.count = 5; }},
        {"start beyond memory",
         [](ValidatePair& v) {
             // Start 50 lies within the claimed length of 100, but 50 * 4 = 200 bytes is past the
             // 16 that exist. The start has to be checked against the end pointer and not just the
             // length.
             v.src.desc.length = 100;
             v.range.source_start = 50;
         }},
    };
    for (const auto& m : mutations) {
        // Each case breaks a pair built afresh, so a refusal can come only from its own mutation.
        ValidatePair v;
        m.apply(v);
        EXPECT_EQ(v.check(), VEL_ERR_INVALIDDATA) << m.what;
    }
    ValidatePair v;
    // A null pointer inside the struct counts as invalid data, unlike a null struct, which is an
    // invalid parameter.
    px_audio_transfer_params missing{nullptr, 1.0f, nullptr, &v.dst.desc, &v.range};
    EXPECT_EQ(px_audio_transfer_params_validate(&missing, true, false), VEL_ERR_INVALIDDATA);
    px_audio_transfer_params no_range{&v.src.desc, 1.0f, nullptr, &v.dst.desc, nullptr};
    EXPECT_EQ(px_audio_transfer_params_validate(&no_range, true, false), VEL_ERR_INVALIDDATA);
}

// A count of zero is an error and not an empty transfer, so a caller with nothing to move has to
// skip the call.
TEST(Validate, TransfersRunTheCheckFirst) {
    ValidatePair v;
    v.range.count = 0;
    px_audio_transfer_params p{&v.src.desc, 1.0f, nullptr, &v.dst.desc, &v.range};
    EXPECT_EQ(px_audio_transfer_default_float_native_to_int_native(&p), VEL_ERR_INVALIDDATA);
    // A float transfer refuses an integer destination.
    v.range.count = 4;
    EXPECT_EQ(px_audio_transfer_default_float_native_to_native(&p), VEL_ERR_INVALIDDATA);
}

// --- Zeroes and source levels
// ---------------------------------------------------------------------

TEST(Zeroes, WritesCountZeroSamplesFromTheStartWithWrap) {
    Ring dst(24, 4, 3, 4);
    // With 4 slots, two samples from index 3 clear index 3 and then index 0. The source start is
    // not needed, and the source itself may be null, since zero filling reads nothing.
    px_audio_transfer_range range{0, 3, 2};
    px_audio_transfer_params p{nullptr, 1.0f, nullptr, &dst.desc, &range};
    ASSERT_EQ(px_audio_transfer_zeroes(&p), VEL_ERR_SUCCESS);
    EXPECT_EQ(dst.sample(3), (Bytes{0, 0, 0}));
    EXPECT_EQ(dst.sample(0), (Bytes{0, 0, 0}));
    EXPECT_EQ(dst.sample(1), (Bytes{0xA5, 0xA5, 0xA5}));
    EXPECT_EQ(dst.at(0)[3], 0xA5);  // the stride's gap

    px_audio_transfer_mix_params mix = {};
    mix.transfer = p;
    // mix received a copy of p, but the copy points to the same descriptor, so this change reaches
    // both calls. Sample sizes of 1 and 8 bytes are refused.
    dst.desc.bytes_per_sample = 1;
    EXPECT_EQ(px_audio_transfer_mix_zeroes(&mix), VEL_ERR_INVALIDDATA);
    dst.desc.bytes_per_sample = 8;
    EXPECT_EQ(px_audio_transfer_zeroes(&p), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(px_audio_transfer_zeroes(nullptr), VEL_ERR_INVALIDPARAMETER);
}

// Samples are moved to the top of a 32-bit word, so widths share one scale: 0x1234 counts as
// 0x12340000. The magnitude of 0x8000 becomes 0x80000000, which is above 0x7FFF0000 and fits
// because the value is unsigned.
TEST(MaxSourceLevel, LargestMagnitudeInTheUpperBits) {
    Ring src(16, 3, 2, 2, 1);
    std::memcpy(src.at(0), "\x12\x34", 2);
    std::memcpy(src.at(1), "\x80\x00", 2);  // full-scale negative
    std::memcpy(src.at(2), "\x7F\xFF", 2);
    px_audio_transfer_range range{0, 0, 3};
    px_audio_transfer_params p{&src.desc, 1.0f, nullptr, nullptr, &range};
    px_audio_level level{0, 0};
    ASSERT_EQ(px_audio_transfer_get_max_source_level(&p, &level), VEL_ERR_SUCCESS);
    EXPECT_EQ(level.kind, 16);
    EXPECT_EQ(level.value, 0x80000000u);

    Ring le24(24, 2, 3, 3, 0);
    std::memcpy(le24.at(0), "\x56\x34\x12", 3);
    // As a magnitude this is 1, or 0x00000100 once shifted up. Compared as plain unsigned bits it
    // would wrongly become the peak.
    std::memcpy(le24.at(1), "\xFF\xFF\xFF", 3);  // -1
    // Starts at the last sample, so the second one is reached by wrapping to index 0.
    range = {1, 0, 2};
    p.source = &le24.desc;
    // The record still holds 0x80000000 with kind 16. The smaller result shows that a peak of
    // another kind is replaced and not carried over.
    ASSERT_EQ(px_audio_transfer_get_max_source_level(&p, &level), VEL_ERR_SUCCESS);
    EXPECT_EQ(level.kind, 24);
    EXPECT_EQ(level.value, 0x12345600u);
}

// Success does not mean that the level was filled in: a float source returns without touching the
// record, so the 7 stays. Encoding 66 is neither float nor one of the integer encodings and is an
// error.
TEST(MaxSourceLevel, FloatSourceLeavesTheRecordAndOthersAreInvalid) {
    Ring src(65, 1, 4, 4);
    px_audio_transfer_range range{0, 0, 1};
    px_audio_transfer_params p{&src.desc, 1.0f, nullptr, nullptr, &range};
    px_audio_level level{7, 7};
    ASSERT_EQ(px_audio_transfer_get_max_source_level(&p, &level), VEL_ERR_SUCCESS);
    EXPECT_EQ(level.kind, 7);
    src.desc.encoding = 66;
    EXPECT_EQ(px_audio_transfer_get_max_source_level(&p, &level), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(px_audio_transfer_get_max_source_level(&p, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// --- Mixing
// ---------------------------------------------------------------------------------------

// Two float sources into a mix buffer, moved on into a 16-bit ring; the
// range starts at index 1 so that index 0 shows what lies before it.
struct MixSetup {
    // With gains of 1 and 2 the sources cancel at each index: 0.25 * i - 2 * 0.125 * i = 0. Tests
    // that need a sum other than zero change a sample or a gain.
    MixSetup() : a(65, 4, 4, 4), b(65, 4, 4, 4), mixbuf(65, 4, 4, 4), out(16, 4, 2, 2) {
        for (uint32_t i = 0; i < 4; ++i) {
            a.set_float(i, 0.25f * float(i));    // 0, .25, .5, .75
            b.set_float(i, -0.125f * float(i));  // 0, -.125, -.25, -.375
        }
        // params stores addresses of this object's own members, so a MixSetup has to stay where it
        // was built.
        params.source_count = 2;
        params.sources[0] = {&a.desc, 1.0f, &level_a};
        params.sources[1] = {&b.desc, 2.0f, &level_b};
        params.level = &level_sum;
        // The mix buffer is the destination of the sum and then the source of this transfer, whose
        // gain of 0.5 applies on top of the gains of the single sources.
        params.transfer = {&mixbuf.desc, 0.5f, &level_out, &out.desc, &range};
    }
    Ring a, b, mixbuf, out;
    px_audio_level level_a{0, 0}, level_b{0, 0}, level_sum{0, 0}, level_out{0, 0};
    // The sources and the mix buffer start at index 1, the output ring at 0, so mix index 1 ends
    // up at output index 0.
    px_audio_transfer_range range{1, 0, 3};
    px_audio_transfer_mix_params params = {};
};

// Inheriting from MixSetup gives the tests direct access to its members, while the mutation cases
// can still build a MixSetup without a fixture.
class Mix : public ::testing::Test, public MixSetup {};

TEST_F(Mix, SumsTheSourcesWithTheirGainsAndPeaks) {
    // b x 2 cancels a except where the gains leave a remainder: a + 2b = 0.
    b.set_float(3, -0.25f);  // 0.75 - 0.5 = 0.25 at index 3
    ASSERT_EQ(px_audio_transfer_mix_default_mix_float_native_to_native(&params), VEL_ERR_SUCCESS);
    EXPECT_EQ(mixbuf.get_float(1), 0.0f);
    EXPECT_EQ(mixbuf.get_float(2), 0.0f);
    EXPECT_EQ(mixbuf.get_float(3), 0.25f);
    EXPECT_EQ(mixbuf.at(0)[0], 0xA5);  // before the start index
    // Each source has its own peak after its gain, 0.75 for a and |-0.25 * 2| = 0.5 for b. The
    // sum's peak is taken from the added samples and not from these two, hence only 0.25.
    EXPECT_EQ(level_float(level_a), 0.75f);
    EXPECT_EQ(level_float(level_b), 0.5f);
    EXPECT_EQ(level_float(level_sum), 0.25f);
}

TEST_F(Mix, MixThenTransferToNetworkSixteenBits) {
    ASSERT_EQ(px_audio_transfer_mix_default_float_native_to_int_network(&params), VEL_ERR_SUCCESS);
    // Sums 0, 0, 0 at indices 1..3 except b at 3 is -.375 x 2: 0.75 - 0.75 = 0.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.sample(i), (Bytes{0x00, 0x00})) << i;
    }
    // Muting b leaves a alone in the mix, so the output is no longer zero.
    params.sources[1].gain = 0.0f;
    ASSERT_EQ(px_audio_transfer_mix_default_float_native_to_int_network(&params), VEL_ERR_SUCCESS);
    // a x 1 x 0.5: .125, .25, .375 -> 0x1000, 0x2000, 0x3000
    EXPECT_EQ(out.sample(0), (Bytes{0x10, 0x00}));
    EXPECT_EQ(out.sample(1), (Bytes{0x20, 0x00}));
    EXPECT_EQ(out.sample(2), (Bytes{0x30, 0x00}));
    // This peak is measured after the transfer's gain: 0.75 * 0.5 = 0.375.
    EXPECT_EQ(level_float(level_out), 0.375f);
}

TEST_F(Mix, MixThenFloatTransfers) {
    Ring fout(65, 4, 4, 4);
    Ring fnet(65, 4, 4, 4, 1);
    params.sources[1].gain = 0.0f;
    params.transfer.destination = &fout.desc;
    ASSERT_EQ(px_audio_transfer_mix_default_float_native_to_native(&params), VEL_ERR_SUCCESS);
    // Output index 2 comes from mix index 3: 0.75 * 0.5 = 0.375.
    EXPECT_EQ(fout.get_float(2), 0.375f);
    params.transfer.destination = &fnet.desc;
    ASSERT_EQ(px_audio_transfer_mix_default_float_native_to_network(&params), VEL_ERR_SUCCESS);
    EXPECT_EQ(fnet.sample(2), (Bytes{0x3E, 0xC0, 0x00, 0x00}));  // 0.375
    Ring iout(32, 4, 4, 4);
    params.transfer.destination = &iout.desc;
    ASSERT_EQ(px_audio_transfer_mix_default_float_native_to_int_native(&params), VEL_ERR_SUCCESS);
    // 0.125 * 2^31 is 0x10000000, so the one byte that is not zero comes last.
    EXPECT_EQ(iout.sample(0), (Bytes{0x00, 0x00, 0x00, 0x10}));  // 0.125 host order
}

// Without sources the sum succeeds but writes nothing, neither zeroes nor a level. A caller cannot
// count on it to silence a mix buffer that still holds older samples.
TEST_F(Mix, NoSourcesSumNothing) {
    params.source_count = 0;
    ASSERT_EQ(px_audio_transfer_mix_default_mix_float_native_to_native(&params), VEL_ERR_SUCCESS);
    EXPECT_EQ(mixbuf.at(1)[0], 0xA5);
    EXPECT_EQ(level_sum.kind, 0);
}

// One range indexes the sources and the mix buffer alike, so a source has to share the buffer's
// length, strides, sample size and byte order. The end pointer counts too: a source that claims 4
// samples but ends after the first 4 bytes is refused although its length matches.
TEST_F(Mix, TheCheckRefusesSourcesThatDoNotMatchTheMixBuffer) {
    EXPECT_EQ(px_audio_transfer_mix_params_validate(&params, true, false), VEL_ERR_SUCCESS);
    EXPECT_EQ(px_audio_transfer_mix_params_validate(nullptr, true, false),
              VEL_ERR_INVALIDPARAMETER);
    struct Mutation {
        const char* what;
        void (*apply)(MixSetup&);
    } const mutations[] = {
        {"too many sources", [](MixSetup& m) { m.params.source_count = 17; }},
        {"network mix buffer", [](MixSetup& m) { m.mixbuf.desc.be = 1; }},
        {"missing source", [](MixSetup& m) { m.params.sources[1].buffer = nullptr; }},
        {"source not float", [](MixSetup& m) { m.b.desc.encoding = 32; }},
        {"source network order", [](MixSetup& m) { m.b.desc.be = 1; }},
        {"source other length", [](MixSetup& m) { m.b.desc.length = 3; }},
        {"source other stride", [](MixSetup& m) { m.b.desc.stride_bytes = 8; }},
        {"source other sample stride", [](MixSetup& m) { m.b.desc.stride_samples = 2; }},
        {"source other sample size", [](MixSetup& m) { m.b.desc.bytes_per_sample = 8; }},
        {"source without base", [](MixSetup& m) { m.a.desc.base = nullptr; }},
        {"source without end", [](MixSetup& m) { m.a.desc.end = nullptr; }},
        {"source shorter in memory", [](MixSetup& m) { m.a.desc.end = m.a.desc.base + 4; }},
    };
    for (const auto& m : mutations) {
        // Built anew for each case, because a mutation changes descriptors that the parameters
        // merely point to.
        MixSetup fresh;
        m.apply(fresh);
        EXPECT_EQ(px_audio_transfer_mix_params_validate(&fresh.params, true, false),
                  VEL_ERR_INVALIDDATA)
            << m.what;
        // The sum checks what it reads even when called on its own.
        if (fresh.params.source_count > 0) {
            EXPECT_EQ(px_audio_transfer_mix_default_mix_float_native_to_native(&fresh.params),
                      VEL_ERR_INVALIDDATA)
                << m.what;
        }
        // Mixing and transferring in one call must report the same error as the check on its own.
        EXPECT_EQ(px_audio_transfer_mix_default_float_native_to_int_native(&fresh.params),
                  VEL_ERR_INVALIDDATA)
            << m.what;
    }
}

}  // namespace
