#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "talvern/buffers/talvern_buffers.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    memcpy(b.data() + off, &v, 4);
}

// One transmit and two receive rings of 10 samples of 4 bytes, alignment 4,
// written field by field from the format (not by the code under test).
std::vector<uint8_t> fixture() {
    std::vector<uint8_t> b(488, 0);
    put32(b, 0, 0x544C5642);  // magic "TLVB"
    put32(b, 4, 488);         // total size: 368 + 3 x 40
    put32(b, 8, 104);         // header length
    put32(b, 12, 0);          // flags
    put32(b, 16, 368);        // tx area: 104 + 264
    put32(b, 20, 408);        // rx area: tx area + 1 x 40
    put32(b, 24, 104);        // sub-header offset
    put32(b, 28, 0);          // sequence counter
    put32(b, 32, 48000);      // sample rate
    put32(b, 36, 32);         // encoding
    put32(b, 40, 10);         // ring length
    put32(b, 44, 40);         // ring bytes
    put32(b, 48, 1);          // tx channels in use
    put32(b, 52, 2);          // rx channels in use
    put32(b, 72, 64);         // samples per tick
    put32(b, 104, 264);       // sub-header size
    put32(b, 108, 0);         // signal mode
    return b;
}

TEST(SegmentReader, ReadsAWellFormedSegment) {
    std::vector<uint8_t> b = fixture();
    Talvern::SegmentLayout l;
    ASSERT_EQ(Talvern::readSegmentLayout(b.data(), b.size(), &l), VEL_ERR_SUCCESS);
    EXPECT_EQ(l.totalSize, 488u);
    EXPECT_EQ(l.txAreaOffset, 368u);
    EXPECT_EQ(l.rxAreaOffset, 408u);
    EXPECT_EQ(l.txChannelsLaidOut, 1u);
    EXPECT_EQ(l.rxChannelsLaidOut, 2u);
    EXPECT_EQ(l.txChannelsInUse, 1u);
    EXPECT_EQ(l.rxChannelsInUse, 2u);
    EXPECT_EQ(l.ringLength, 10u);
    EXPECT_EQ(l.samplesPerTick, 64u);
}

TEST(SegmentReader, RefusesEveryLengthOrOffsetThatDoesNotFit) {
    struct Case {
        size_t offset;
        uint32_t value;
        vel_error_t expected;
        const char* what;
    } cases[] = {
        {0, 0, VEL_ERR_TRYAGAIN, "magic 0: being set up"},
        {0, 0x42564C54, VEL_ERR_INVALIDDATA, "magic in the wrong byte order"},
        {4, 489, VEL_ERR_INVALIDDATA, "total size beyond the mapping"},
        {4, 0xffffffff, VEL_ERR_INVALIDDATA, "total size huge"},
        {8, 96, VEL_ERR_INVALIDDATA, "header length"},
        {24, 100, VEL_ERR_INVALIDDATA, "sub-header inside the header"},
        {24, 0xfffffff0, VEL_ERR_INVALIDDATA, "sub-header offset wraps 32 bits"},
        {24, 200, VEL_ERR_INVALIDDATA, "sub-header runs into the rings"},
        {16, 300, VEL_ERR_INVALIDDATA, "tx area inside the sub-header"},
        {20, 360, VEL_ERR_INVALIDDATA, "rx area before the tx area"},
        {20, 500, VEL_ERR_INVALIDDATA, "rx area beyond the segment"},
        {44, 0, VEL_ERR_INVALIDDATA, "zero ring bytes with rings laid out"},
        {44, 30, VEL_ERR_INVALIDDATA, "areas not whole rings"},
        {44, 0x80000000, VEL_ERR_INVALIDDATA, "ring bytes larger than the areas"},
        {40, 0, VEL_ERR_INVALIDDATA, "ring length 0"},
        {40, 11, VEL_ERR_INVALIDDATA, "11 samples of 4 bytes in 40 ring bytes"},
        {36, 0, VEL_ERR_SUCCESS, "per-channel encodings: a byte per sample at least"},
        {48, 2, VEL_ERR_INVALIDDATA, "more tx channels in use than laid out"},
        {52, 0xffffffff, VEL_ERR_INVALIDDATA, "rx channels in use huge"},
        {104, 263, VEL_ERR_INVALIDDATA, "sub-header size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = fixture();
        put32(b, c.offset, c.value);
        Talvern::SegmentLayout l;
        EXPECT_EQ(Talvern::readSegmentLayout(b.data(), b.size(), &l), c.expected);
    }
}

TEST(SegmentReader, RefusesASubHeaderOffItsAlignment) {
    // The fixture with the sub-header a byte later and the rings moved on to
    // make room: everything fits, but the sub-header's fields lie off their
    // alignment and cannot be read in place.
    std::vector<uint8_t> b = fixture();
    b.resize(496, 0);
    put32(b, 4, 496);   // total size: 376 + 3 x 40
    put32(b, 16, 376);  // tx area
    put32(b, 20, 416);  // rx area
    put32(b, 24, 105);  // sub-header offset
    put32(b, 104, 0);
    put32(b, 105, 264);  // sub-header size at its new place
    Talvern::SegmentLayout l;
    EXPECT_EQ(Talvern::readSegmentLayout(b.data(), b.size(), &l), VEL_ERR_INVALIDDATA);
    put32(b, 24, 112);  // on a multiple of 8 it reads
    put32(b, 105, 0);
    put32(b, 112, 264);
    EXPECT_EQ(Talvern::readSegmentLayout(b.data(), b.size(), &l), VEL_ERR_SUCCESS);
}

TEST(SegmentReader, RefusesAMappingShorterThanTheHeader) {
    std::vector<uint8_t> b = fixture();
    Talvern::SegmentLayout l;
    EXPECT_EQ(Talvern::readSegmentLayout(b.data(), 103, &l), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(Talvern::readSegmentLayout(b.data(), 487, &l), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(Talvern::readSegmentLayout(nullptr, 488, &l), VEL_ERR_INVALIDPARAMETER);
}

TEST(SegmentReader, TimeResetIsReadUnderTheSequenceCounter) {
    std::vector<uint8_t> b = fixture();
    put32(b, 64, 1234);  // reset seconds
    put32(b, 68, 567);   // reset samples
    put32(b, 28, 6);     // even: settled
    const auto* h = reinterpret_cast<const Talvern::header*>(b.data());
    Talvern::TimeReset r;
    ASSERT_EQ(Talvern::readSegmentTimeReset(h, &r), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.seconds, 1234u);
    EXPECT_EQ(r.samples, 567u);
    EXPECT_EQ(r.sampleRate, 48000u);

    put32(b, 28, 7);  // odd: a writer that never finishes
    EXPECT_EQ(Talvern::readSegmentTimeReset(h, &r), VEL_ERR_TRYAGAIN);
}

TEST(SegmentReader, StatusReadsTheResetAndTicksOfASegmentThatChecksOut) {
    std::vector<uint8_t> b = fixture();
    put32(b, 64, 1234);  // reset seconds
    put32(b, 68, 567);   // reset samples
    put32(b, 80, 3000);  // tick count, low word
    put32(b, 84, 1);     // tick count, high word
    Talvern::SegmentStatus st{};
    ASSERT_EQ(Talvern::readSegmentStatus(b.data(), b.size(), &st), VEL_ERR_SUCCESS);
    EXPECT_EQ(st.layout.samplesPerTick, 64u);
    EXPECT_EQ(st.reset.sampleRate, 48000u);
    EXPECT_EQ(st.reset.seconds, 1234u);
    EXPECT_EQ(st.tickCount, (uint64_t{1} << 32) + 3000);

    st.tickCount = 77;
    put32(b, 44, 39);  // ring bytes that do not hold the rings: nothing is read
    EXPECT_EQ(Talvern::readSegmentStatus(b.data(), b.size(), &st), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(st.tickCount, 77u);
    b = fixture();
    put32(b, 28, 1);  // a reset being written
    EXPECT_EQ(Talvern::readSegmentStatus(b.data(), b.size(), &st), VEL_ERR_TRYAGAIN);
}

}  // namespace
