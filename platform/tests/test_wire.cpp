#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/vel_wire.h"

namespace {

// 0x01..0x08 then 0xf0..0xff: distinct bytes show which end is read first.
const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(WireReader, ReadsBothByteOrders) {
    vel_wire_reader r(kBytes, sizeof kBytes);
    EXPECT_EQ(r.be16(), 0x0102u);
    EXPECT_EQ(r.le16(), 0x0403u);
    EXPECT_EQ(r.be32(), 0x05060708u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);

    vel_wire_reader w(kBytes, sizeof kBytes);
    EXPECT_EQ(w.be64(), 0x0102030405060708ull);
    vel_wire_reader l(kBytes, sizeof kBytes);
    EXPECT_EQ(l.le64(), 0x0807060504030201ull);
    vel_wire_reader h(kBytes, sizeof kBytes);
    EXPECT_EQ(h.le32(), 0x04030201u);
    EXPECT_EQ(h.u8(), 0x05u);
    EXPECT_EQ(h.u8_at(7), 0x08u);
    EXPECT_EQ(h.be16_at(6), 0x0708u);
    EXPECT_EQ(h.le32_at(4), 0x08070605u);
    EXPECT_EQ(h.be64_at(0), 0x0102030405060708ull);
    EXPECT_EQ(h.position(), 5u);  // reads at an offset leave the position alone
    EXPECT_TRUE(h.ok());
}

// Every width at every start: a read that fits succeeds, one byte past the
// end fails, returns 0 and keeps the reader failed.
TEST(WireReader, FailsOnePastTheEndAtEveryLengthAndStaysFailed) {
    struct Width {
        size_t bytes;
        uint64_t (*read)(vel_wire_reader&);
    };
    const Width widths[] = {
        {1, [](vel_wire_reader& r) -> uint64_t { return r.u8(); }},
        {2, [](vel_wire_reader& r) -> uint64_t { return r.be16(); }},
        {2, [](vel_wire_reader& r) -> uint64_t { return r.le16(); }},
        {4, [](vel_wire_reader& r) -> uint64_t { return r.be32(); }},
        {4, [](vel_wire_reader& r) -> uint64_t { return r.le32(); }},
        {8, [](vel_wire_reader& r) -> uint64_t { return r.be64(); }},
        {8, [](vel_wire_reader& r) -> uint64_t { return r.le64(); }},
    };
    for (const Width& w : widths) {
        for (size_t size = 0; size <= sizeof kBytes; ++size) {
            // An exactly sized copy, so that the sanitizer sees an over-read.
            std::vector<uint8_t> data(kBytes, kBytes + size);
            vel_wire_reader r(data.data(), data.size());
            size_t reads = 0;
            while (r.remaining() >= w.bytes) {
                w.read(r);
                ++reads;
            }
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(reads, size / w.bytes);
            const size_t before = r.position();
            EXPECT_EQ(w.read(r), 0u) << "width " << w.bytes << " size " << size;
            EXPECT_TRUE(r.failed());
            EXPECT_EQ(r.position(), before);
            EXPECT_EQ(r.remaining(), 0u);
            EXPECT_EQ(r.u8(), 0u);  // sticky: even a read that would fit now fails
            EXPECT_FALSE(r.skip(0));
        }
    }
}

TEST(WireReader, CopiesSpansAndSubReadersWithinBounds) {
    vel_wire_reader r(kBytes, sizeof kBytes);
    uint8_t two[2];
    EXPECT_TRUE(r.bytes(two, 2));
    EXPECT_EQ(two[1], 0x02);
    vel_wire_reader sub = r.sub(3);
    EXPECT_EQ(sub.size(), 3u);
    EXPECT_EQ(sub.be16(), 0x0304u);
    EXPECT_EQ(sub.be16(), 0u);  // past the sub-span, though the parent has more
    EXPECT_TRUE(sub.failed());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u8(), 0x06u);

    uint8_t four[4] = {9, 9, 9, 9};
    EXPECT_FALSE(r.bytes(four, 4));  // 2 left
    EXPECT_EQ(four[0], 0);           // zero-filled on failure
    EXPECT_EQ(four[3], 0);
    EXPECT_TRUE(r.failed());
    EXPECT_TRUE(r.sub(0).failed());
}

TEST(WireReader, OffsetReadsAreBoundedAndSticky) {
    vel_wire_reader r(kBytes, sizeof kBytes);
    EXPECT_TRUE(r.has(6, 2));
    EXPECT_FALSE(r.has(7, 2));
    EXPECT_FALSE(r.has(SIZE_MAX, 2));  // offset + n would wrap
    EXPECT_EQ(r.be16_at(7), 0u);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.be16_at(0), 0u);
    EXPECT_EQ(r.span_at(0, 1), nullptr);

    vel_wire_reader s(kBytes, sizeof kBytes);
    EXPECT_TRUE(s.seek(8));
    EXPECT_EQ(s.remaining(), 0u);
    EXPECT_FALSE(s.seek(9));
    EXPECT_TRUE(s.failed());

    vel_wire_reader none(nullptr, 10);  // a null span has no bytes, whatever size is given
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.u8(), 0u);
    EXPECT_TRUE(none.failed());
}

// An empty body is a whole one: zero bytes of it are there, whether its
// data is null (an empty vector's) or not, and taking them fails nothing.
TEST(WireCursors, ZeroBytesOfAnEmptySpanAreThere) {
    const std::vector<uint8_t> empty;
    for (const uint8_t* data : {empty.data(), kBytes}) {
        vel_wire_reader r(data, 0);
        uint8_t out[1] = {7};
        EXPECT_TRUE(r.skip(0));
        EXPECT_TRUE(r.bytes(out, 0));
        EXPECT_TRUE(r.bytes_at(0, out, 0));
        EXPECT_TRUE(r.sub(0).ok());
        EXPECT_TRUE(r.ok());
        EXPECT_FALSE(r.skip(1));
        EXPECT_FALSE(r.bytes(out, 0));  // and once failed, not even those
    }
    std::vector<uint8_t> none;
    vel_wire_writer w(none.data(), 0);
    EXPECT_TRUE(w.bytes(kBytes, 0));
    EXPECT_TRUE(w.zeros(0));
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE(w.zeros(1));
}

TEST(WireWriter, WritesBothByteOrdersAndFailsWithoutWritingPastTheEnd) {
    uint8_t out[10];
    std::memset(out, 0xee, sizeof out);
    vel_wire_writer w(out, 8);
    EXPECT_TRUE(w.be16(0x0102));
    EXPECT_TRUE(w.le16(0x0403));
    EXPECT_TRUE(w.be32(0x05060708));
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE(w.u8(0x99));
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(std::memcmp(out, kBytes, 8), 0);
    EXPECT_EQ(out[8], 0xee);  // nothing written beyond the span
    EXPECT_FALSE(w.be16_at(0, 0));  // sticky
    EXPECT_EQ(out[0], 0x01);

    uint8_t buf[8];
    vel_wire_writer v(buf, sizeof buf);
    EXPECT_TRUE(v.zeros(2));
    EXPECT_TRUE(v.le32(0x11223344));
    EXPECT_TRUE(v.be16_at(0, 0xabcd));
    EXPECT_FALSE(v.be32(1));  // 2 left: fails, writes nothing
    EXPECT_EQ(v.position(), 6u);
    EXPECT_EQ(buf[0], 0xab);
    EXPECT_EQ(buf[2], 0x44);
    EXPECT_EQ(buf[5], 0x11);

    uint8_t r8[8];
    vel_wire_writer x(r8, sizeof r8);
    EXPECT_TRUE(x.be64(0x0102030405060708ull));
    EXPECT_EQ(std::memcmp(r8, kBytes, 8), 0);
    vel_wire_writer y(r8, sizeof r8);
    EXPECT_TRUE(y.le64(0x0102030405060708ull));
    EXPECT_EQ(r8[0], 0x08);
    EXPECT_FALSE(y.bytes_at(7, kBytes, 2));
}

TEST(WireWriter, RoundTripsThroughTheReader) {
    uint8_t buf[32];
    vel_wire_writer w(buf, sizeof buf);
    w.u8(0x7f);
    w.be16(0xbeef);
    w.le32(0xdeadbeef);
    w.be64(0x0123456789abcdefull);
    w.host32(0x01020304);
    w.bytes("abc", 3);
    ASSERT_TRUE(w.ok());
    vel_wire_reader r(buf, w.position());
    EXPECT_EQ(r.u8(), 0x7fu);
    EXPECT_EQ(r.be16(), 0xbeefu);
    EXPECT_EQ(r.le32(), 0xdeadbeefu);
    EXPECT_EQ(r.be64(), 0x0123456789abcdefull);
    EXPECT_EQ(r.host32(), 0x01020304u);
    const uint8_t* abc = r.span(3);
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(abc[2], 'c');
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
