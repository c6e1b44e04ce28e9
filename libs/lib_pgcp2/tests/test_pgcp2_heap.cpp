/*
 * GoogleTest cases that pin down the byte layout, offsets and error codes of the pgcp2 heap, the
 * message body to which writers append items and from which readers fetch them by offset. A writer
 * pads the end of the body to the item's alignment, appends big-endian data and reports the offset
 * where the item starts; that offset is what a reader is later given. The tests compare whole
 * bodies against hex text, then check the 1452-byte limit, short caller buffers, malformed bodies
 * and missing arguments. All cases share one fixture whose message starts with an empty body, so
 * expected offsets count from 0.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "libs/lib_pgcp2/pgcp2_heap.h"
#include "test_support/pgcp2/ts_pgcp2.h"
#include "test_support/ts_bytes.h"

using vek_test::pgcp2_body_of;
using vek_test::hex;
using vek_test::pgcp2_load_body;

namespace {

// Gives each test its own message. SetUp loads an empty body, so the first item written lands at
// offset 0 unless the test calls fill_to first.
struct Heap : ::testing::Test {
    pgcp2_message m;
    void SetUp() override { pgcp2_load_body(&m, {}); }
    // Pads the body to `size` bytes with a fixed raw item of 0xAA bytes.
    void fill_to(uint16_t size) {
        // Loading replaces the whole body instead of appending, so a test can call this again
        // midway to start over at another offset, and items written earlier are gone.
        std::vector<uint8_t> filler(size, 0xAA);
        pgcp2_load_body(&m, filler);
    }
};

// --- Writers: byte layouts ---------------------------------------------------------------------

TEST_F(Heap, TextsTakeTheirNulAndPadToEvenLength) {
    // Starting at 99, a value no expected offset has, shows that the writer really stored an
    // offset, which matters most for the first text, whose offset is 0.
    uint16_t empty = 99, abc = 99, ab = 99;
    ASSERT_EQ(pgcp2_heap_write_str(&m, "", &empty), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_str(&m, "abc", &abc), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_str(&m, "ab", &ab), VEL_ERR_SUCCESS);
    // Each text takes its length plus one for the NUL, rounded up to even: 1 becomes 2, 4 stays 4,
    // 3 becomes 4. The items therefore start at 0, 2 and 6, and the body ends at 10.
    EXPECT_EQ(pgcp2_body_of(&m), hex("00 00"          // "" and its NUL, one padding byte
                               "61 62 63 00"    // "abc"
                               "61 62 00 00")); // "ab", NUL, padding
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(abc, 2);
    EXPECT_EQ(ab, 6);
    // The text is required, while the offset pointer is optional: other tests pass null for it and
    // succeed.
    EXPECT_EQ(pgcp2_heap_write_str(&m, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(Heap, Uint32IsPaddedToAFourAlignedOffset) {
    // An end of 6 is even but not a multiple of 4, so the value moves up to 8. The reported offset
    // is that of the value, not of the padding before it.
    fill_to(6);
    uint16_t at = 0;
    ASSERT_EQ(pgcp2_heap_write_uint32(&m, 0x01020304, &at), VEL_ERR_SUCCESS);
    EXPECT_EQ(at, 8);
    ASSERT_EQ(pgcp2_heap_write_uint32(&m, 0xA0B0C0D0, &at), VEL_ERR_SUCCESS);
    EXPECT_EQ(at, 12);
    EXPECT_EQ(pgcp2_body_of(&m), hex("aaaaaaaaaaaa"  // filler to 6
                               "0000"          // padding
                               "01020304"      // at 8
                               "a0b0c0d0"));   // at 12, no padding
}

TEST_F(Heap, Array32PadsBetweenCountAndElementsWhenNeeded) {
    // The count only needs an even offset, but the elements need a multiple of 4. A count at 4
    // ends at 6, so two padding bytes follow; a count at 6 ends at 8 and needs none. In both cases
    // the reported offset is the count's.
    fill_to(4);
    const uint32_t values[] = {0x11223344, 5};
    uint16_t at4 = 0, at6 = 0;
    ASSERT_EQ(pgcp2_heap_write_array32(&m, 2, values, &at4), VEL_ERR_SUCCESS);
    EXPECT_EQ(at4, 4);
    fill_to(6);
    ASSERT_EQ(pgcp2_heap_write_array32(&m, 2, values, &at6), VEL_ERR_SUCCESS);
    EXPECT_EQ(at6, 6);
    EXPECT_EQ(pgcp2_body_of(&m), hex("aaaaaaaaaaaa"  // filler to 6
                               "0002"          // count at 6; elements follow at 8
                               "11223344 00000005"));

    // Back to the first layout, this time to compare its bytes, since the earlier body was
    // replaced before it was looked at.
    pgcp2_load_body(&m, std::vector<uint8_t>(4, 0xAA));
    ASSERT_EQ(pgcp2_heap_write_array32(&m, 2, values, &at4), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_body_of(&m), hex("aaaaaaaa"
                               "0002 0000"  // count at 4, two padding bytes
                               "11223344 00000005"));

    // The count goes in as the capacity of the buffer and comes out as the item's count. The
    // reader gets the count's offset, 4, and must itself skip from 6 to 8 to find the elements.
    uint16_t count = 2;
    uint32_t back[2] = {};
    ASSERT_EQ(pgcp2_heap_read_array32(&m, 4, &count, back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back[0], 0x11223344u);
    EXPECT_EQ(back[1], 5u);
}

TEST_F(Heap, WideTextIsFourAlignedUnitsWithAZeroUnit) {
    fill_to(2);
    uint16_t at = 0;
    ASSERT_EQ(pgcp2_heap_write_wcs32(&m, L"e\u00e9", &at), VEL_ERR_SUCCESS);
    EXPECT_EQ(at, 4);
    EXPECT_EQ(pgcp2_body_of(&m), hex("aaaa 0000"  // filler, padding
                               "00000065 000000e9 00000000"));
    // On input, units is the buffer's capacity; on output it leaves out the closing zero unit, so
    // the three units stored are reported as 2.
    wchar_t back[8];
    size_t units = 8;
    ASSERT_EQ(pgcp2_heap_read_wcs32(&m, 4, back, &units), VEL_ERR_SUCCESS);
    EXPECT_EQ(units, 2u);
    EXPECT_EQ(std::wstring(back), L"e\u00e9");
}

TEST_F(Heap, RawItemsPadOddLengths) {
    // Fixed raw stores no length, so its reader has to be told the size. Sized raw puts a 16-bit
    // length in front of the bytes.
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    uint16_t fixed = 0, sized = 0, zeros = 0;
    ASSERT_EQ(pgcp2_heap_write_fixed_raw(&m, 3, mac, &fixed), VEL_ERR_SUCCESS);
    // Two length bytes and five data bytes make 7, padded to 8. Starting at 4, the item ends at
    // 12, where the next one begins.
    ASSERT_EQ(pgcp2_heap_write_sized_raw(&m, 5, mac, &sized), VEL_ERR_SUCCESS);
    // A null source writes zero bytes instead of being refused.
    ASSERT_EQ(pgcp2_heap_write_fixed_raw(&m, 2, nullptr, &zeros), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_body_of(&m), hex("010203 00"            // fixed raw 3 and padding
                               "0005 0102030405 00"   // sized raw: length, bytes, padding
                               "0000"));              // fixed raw of 2 zero bytes
    EXPECT_EQ(fixed, 0);
    EXPECT_EQ(sized, 4);
    EXPECT_EQ(zeros, 12);

    uint8_t back[6] = {};
    uint16_t length = 6;
    ASSERT_EQ(pgcp2_heap_read_sized_raw(&m, 4, &length, back), VEL_ERR_SUCCESS);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), hex("0102030405"));
    // A result larger than the capacity passed in is how a caller learns that the copy was cut,
    // because the call still returns success.
    length = 2;
    ASSERT_EQ(pgcp2_heap_read_sized_raw(&m, 4, &length, back), VEL_ERR_SUCCESS);
    EXPECT_EQ(length, 5);  // the item's length, though only 2 bytes were copied
}

TEST_F(Heap, SocketAddressesOfNoneAndIpv4) {
    // An absent address takes just a two-byte zero family. An IPv4 address takes 8 bytes from a
    // multiple of 4: family, port, then the address. Port 8899 is 0x22c3.
    vel_sockaddr none{};
    vel_sockaddr_init_null(&none);
    vel_sockaddr ipv4{};
    vel_sockaddr_init(&ipv4, VEL_AF_INET, "192.168.1.20", 8899);
    uint16_t at_none = 9, at_ipv4 = 9;
    ASSERT_EQ(pgcp2_heap_write_sockaddr(&m, &none, &at_none), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_sockaddr(&m, &ipv4, &at_ipv4), VEL_ERR_SUCCESS);
    EXPECT_EQ(at_none, 0);
    EXPECT_EQ(at_ipv4, 4);
    EXPECT_EQ(pgcp2_body_of(&m), hex("0000"                 // no address
                               "0000"                 // padding to 4
                               "0002 22c3 c0a80114")); // family, port 8899, 192.168.1.20

    vel_sockaddr back{};
    ASSERT_EQ(pgcp2_heap_read_sockaddr(&m, 4, &back), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_sockaddr_equal(&back, &ipv4));
    // The same variable is read into again, so the reader has to replace the IPv4 family left by
    // the previous call.
    ASSERT_EQ(pgcp2_heap_read_sockaddr(&m, 0, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.family, VEL_AF_UNSPEC);

    // A Unix socket address has no encoding here. The refusal must come before anything is
    // appended, so the body size stays the same.
    vel_sockaddr local{};
    vel_sockaddr_init_unix(&local, "/tmp/pgcp2_heap_test");
    uint16_t size_before = pgcp2_message_get_body_size(&m);
    EXPECT_EQ(pgcp2_heap_write_sockaddr(&m, &local, nullptr), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(pgcp2_message_get_body_size(&m), size_before);
}

TEST_F(Heap, ReservedArraysAreZeroedAndFilledInPlace) {
    // Reserving an array first lets a root at offset 0 refer to items that are appended after it.
    // Its count and three slots take 8 bytes, so the uint32 lands at 8 without padding, and that
    // offset then goes into slot 2. The descriptor must stay usable after the body has grown.
    pgcp2_array16_desc root{};
    ASSERT_EQ(pgcp2_heap_alloc_array16(&m, 3, &root), VEL_ERR_SUCCESS);
    EXPECT_EQ(root.offset, 0);
    uint16_t child = 0;
    ASSERT_EQ(pgcp2_heap_write_uint32(&m, 7, &child), VEL_ERR_SUCCESS);
    EXPECT_TRUE(pgcp2_array16_set(&root, 0, 0x1234));
    EXPECT_TRUE(pgcp2_array16_set(&root, 2, child));
    EXPECT_FALSE(pgcp2_array16_set(&root, 3, 1));  // beyond the count: nothing written
    pgcp2_array32_desc words{};
    ASSERT_EQ(pgcp2_heap_alloc_array32(&m, 1, &words), VEL_ERR_SUCCESS);
    EXPECT_TRUE(pgcp2_array32_set(&words, 0, 0xCAFEF00D));
    EXPECT_EQ(pgcp2_body_of(&m), hex("0003 1234 0000 0008"  // root: value, untouched slot, offset
                               "00000007"             // uint32 at 8
                               "0001 0000 cafef00d")); // array32 at 12: count, padding, element

    // An array already in the body can be reopened for writing by its offset. The const view then
    // reads the changed slot, and a get beyond the count yields 0 instead of reading on.
    pgcp2_array16_desc again{};
    ASSERT_EQ(pgcp2_heap_update_array16(&m, 0, &again), VEL_ERR_SUCCESS);
    pgcp2_array16_set(&again, 1, 0xBEEF);
    pgcp2_const_array16_desc view{};
    ASSERT_EQ(pgcp2_heap_get_array16(&m, 0, &view), VEL_ERR_SUCCESS);
    EXPECT_EQ(view.count, 3);
    EXPECT_EQ(pgcp2_array16_get(&view, 1), 0xBEEF);
    EXPECT_EQ(pgcp2_array16_get(&view, 3), 0);
}

// --- Writers: room ------------------------------------------------------------------------------

TEST_F(Heap, AType2BodyOfExactly1452BytesFitsAndOneMoreDoesNot) {
    // A sized raw of 1450 bytes fills the body to 1452.
    std::vector<uint8_t> bytes(1450, 0x5A);
    // The two length bytes count towards the limit: 2 + 1450 = 1452. The size in the head is 20
    // more than the body size. After that even an empty text fails, since it needs 2 bytes.
    ASSERT_EQ(pgcp2_heap_write_sized_raw(&m, 1450, bytes.data(), nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_message_get_body_size(&m), 1452);
    EXPECT_EQ(pgcp2_head_get_size(pgcp2_message_get_const_head(&m)), 1472);
    EXPECT_EQ(pgcp2_heap_write_str(&m, "", nullptr), VEL_ERR_MSGSIZE);

    pgcp2_load_body(&m, {});
    // Here 2 + 1451 = 1453 is over the limit. The size must stay 0, so not even the length field
    // may be left behind.
    std::vector<uint8_t> one_more(1451, 0x5A);
    EXPECT_EQ(pgcp2_heap_write_sized_raw(&m, 1451, one_more.data(), nullptr), VEL_ERR_MSGSIZE);
    EXPECT_EQ(pgcp2_message_get_body_size(&m), 0);
}

TEST_F(Heap, AFailedWriterLeavesSizeAndBytesAsTheyWere) {
    // The end at 1446 is even but not a multiple of 4, so padding adds to some of the needs below.
    // The wide text wants 2 + 8 bytes, the array16 2 + 6, and the array32 2 + 8 with no padding,
    // because its count ends at 1448.
    fill_to(1446);
    const std::vector<uint8_t> before = vek_test::pgcp2_bytes_of(&m);
    uint16_t at = 77;
    // Each needs more than the 6 bytes left.
    EXPECT_EQ(pgcp2_heap_write_str(&m, "abcdefg", &at), VEL_ERR_MSGSIZE);
    EXPECT_EQ(pgcp2_heap_write_wcs32(&m, L"a", &at), VEL_ERR_MSGSIZE);
    EXPECT_EQ(pgcp2_heap_write_array16(&m, 3, nullptr, &at), VEL_ERR_MSGSIZE);
    EXPECT_EQ(pgcp2_heap_write_array32(&m, 2, nullptr, &at), VEL_ERR_MSGSIZE);
    EXPECT_EQ(pgcp2_heap_write_fixed_raw(&m, 7, nullptr, &at), VEL_ERR_MSGSIZE);
    // A failed writer also leaves the caller's offset alone, so 77 survives all five calls.
    EXPECT_EQ(at, 77);
    EXPECT_EQ(vek_test::pgcp2_bytes_of(&m), before);
    // A uint32 at an unaligned end asks for its padding twice: 2 + 4 + 2 > 6.
    EXPECT_EQ(pgcp2_heap_write_uint32(&m, 1, &at), VEL_ERR_MSGSIZE);
    fill_to(1448);
    EXPECT_EQ(pgcp2_heap_write_uint32(&m, 1, &at), VEL_ERR_SUCCESS);  // aligned: 4 <= 4
    EXPECT_EQ(at, 1448);
}

// --- Readers ------------------------------------------------------------------------------------

TEST_F(Heap, ReadingAnArrayOfMoreThanTheCapacityCopiesTheCapacityAndReportsTheCount) {
    // Elements run from 100 to 119, so each value tells its index: slot 15 must hold 115.
    std::vector<uint16_t> values(20);
    for (uint16_t i = 0; i < 20; ++i) {
        values[i] = static_cast<uint16_t>(100 + i);
    }
    ASSERT_EQ(pgcp2_heap_write_array16(&m, 20, values.data(), nullptr), VEL_ERR_SUCCESS);
    // One slot more than the capacity of 16 acts as a guard; it turns nonzero if the reader copies
    // a seventeenth element.
    uint16_t out[17] = {};
    uint16_t count = 16;
    ASSERT_EQ(pgcp2_heap_read_array16(&m, 0, &count, out), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(out[15], 115);
    EXPECT_EQ(out[16], 0);  // not written past the capacity
    // With a capacity of 0 the buffer may be null, which lets a caller ask for the count before
    // allocating.
    count = 0;
    ASSERT_EQ(pgcp2_heap_read_array16(&m, 0, &count, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 20);
}

TEST_F(Heap, TextsAreCutToTheBufferAndReportTheirLength) {
    ASSERT_EQ(pgcp2_heap_write_str(&m, "abcdef", nullptr), VEL_ERR_SUCCESS);
    // Four chars hold three letters and the NUL, so the copy is cut to "abc" while the length
    // still reports all 6.
    char text[4];
    size_t length = sizeof text;
    ASSERT_EQ(pgcp2_heap_read_str(&m, 0, text, &length), VEL_ERR_SUCCESS);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(length, 6u);
    // This variant takes no buffer from the caller, so nothing is cut and the full text is seen.
    const char* in_place = nullptr;
    ASSERT_EQ(pgcp2_heap_get_str(&m, 0, &in_place, &length), VEL_ERR_SUCCESS);
    EXPECT_STREQ(in_place, "abcdef");

    pgcp2_load_body(&m, {});
    ASSERT_EQ(pgcp2_heap_write_wcs32(&m, L"abcdef", nullptr), VEL_ERR_SUCCESS);
    wchar_t wide[4];
    size_t units = 4;
    ASSERT_EQ(pgcp2_heap_read_wcs32(&m, 0, wide, &units), VEL_ERR_SUCCESS);
    // A cut wide text reports the units copied, 3, unlike the narrow reader, which reports the
    // full length. A caller cannot detect a cut here by comparing the result with the capacity.
    EXPECT_EQ(units, 3u);
    EXPECT_EQ(std::wstring(wide), L"abc");
}

TEST_F(Heap, AStrWhoseNulLiesPastTheBodyIsInvalidEvenThoughThePacketGoesOn) {
    pgcp2_load_body(&m, hex("6162"));
    // The packet holds a NUL right after the body; the reader must not see it.
    pgcp2_message_get_body(&m)[2] = 0;
    char text[8];
    size_t length = sizeof text;
    EXPECT_EQ(pgcp2_heap_read_str(&m, 0, text, &length), VEL_ERR_INVALIDDATA);
    // The buffer was never initialised, so the empty string has to come from the reader, which
    // terminates it even on failure.
    EXPECT_STREQ(text, "");
}

// Each body is read with one reader at one offset; every case is outside
// data that a reader must refuse without looking past the body.
TEST_F(Heap, RefusesMalformedItemsWithTheirErrorCodes) {
    // Selects which read call the switch below makes for a row.
    enum Reader { kArray16, kArray32, kUint32, kStr, kWcs32, kFixed, kSized, kSockaddr };
    // The expected code depends on what is wrong. An offset that is odd, misaligned or leaves no
    // room for the item's first field or fixed size gives INVALIDPARAMETER; an item that starts
    // inside the body but whose content is bad or runs past the end gives INVALIDDATA. For "0003
    // 0001 0002" the array needs 2 + 3 * 2 = 8 bytes and the body has 6. A count of ffff needs
    // 131072 bytes, which would wrap to 0 in 16-bit arithmetic and seem to fit.
    struct Case {
        const char* what;
        const char* body;
        Reader reader;
        uint16_t offset;
        vel_error_t expected;
    } cases[] = {
        {"odd offset", "0001 0002", kArray16, 1, VEL_ERR_INVALIDPARAMETER},
        {"array16 count outside", "0001", kArray16, 2, VEL_ERR_INVALIDPARAMETER},
        {"array16 slots past end", "0003 0001 0002", kArray16, 0, VEL_ERR_INVALIDDATA},
        {"array16 count of all ones", "ffff", kArray16, 0, VEL_ERR_INVALIDDATA},
        {"array32 elements past end", "0002 0000 00000001", kArray32, 0, VEL_ERR_INVALIDDATA},
        {"array32 padding past end", "0000", kArray32, 0, VEL_ERR_INVALIDDATA},
        {"array32 count outside", "0000 0000", kArray32, 4, VEL_ERR_INVALIDPARAMETER},
        {"uint32 unaligned", "0000 0000 0000 0000", kUint32, 2, VEL_ERR_INVALIDPARAMETER},
        {"uint32 past end", "0000 0000 0000", kUint32, 4, VEL_ERR_INVALIDPARAMETER},
        {"str at the end", "6100", kStr, 2, VEL_ERR_INVALIDPARAMETER},
        {"str without NUL", "6162 6364", kStr, 0, VEL_ERR_INVALIDDATA},
        {"wcs32 in a short body", "0000", kWcs32, 0, VEL_ERR_INVALIDDATA},
        {"wcs32 without zero unit", "00000061 00000062", kWcs32, 0, VEL_ERR_INVALIDDATA},
        {"wcs32 zero unit cut", "00000061 0000", kWcs32, 0, VEL_ERR_INVALIDDATA},
        {"wcs32 at the end", "00000000", kWcs32, 4, VEL_ERR_INVALIDPARAMETER},
        {"fixed raw past end", "0102 0304", kFixed, 2, VEL_ERR_INVALIDPARAMETER},
        {"sized raw length outside", "0001", kSized, 2, VEL_ERR_INVALIDPARAMETER},
        {"sized raw bytes past end", "0004 0102", kSized, 0, VEL_ERR_INVALIDDATA},
        {"sockaddr family outside", "0000", kSockaddr, 2, VEL_ERR_INVALIDPARAMETER},
        {"sockaddr ipv4 cut", "0002 22c3 c0a8", kSockaddr, 0, VEL_ERR_INVALIDDATA},
        {"sockaddr family 1", "0001 0000 0000 0000", kSockaddr, 0, VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        pgcp2_load_body(&m, hex(c.body));
        // What follows the body in the packet would make each item whole.
        std::memset(pgcp2_message_get_body(&m) + pgcp2_message_get_body_size(&m), 0x00, 16);
        // Sized for the largest use: 16 elements of 4 bytes for the array32 reader fill exactly 64
        // bytes. Raising the count below requires raising this too.
        uint8_t scratch[64];
        uint16_t count = 16;
        uint16_t length = 16;
        size_t capacity = 16;
        uint32_t value = 0;
        wchar_t wide[16];
        char text[16];
        vel_sockaddr address{};
        // Each row expects an error, so a reader kind without a case in the switch would leave
        // success here and fail the check.
        vel_error_t err = VEL_ERR_SUCCESS;
        switch (c.reader) {
            case kArray16:
                err = pgcp2_heap_read_array16(&m, c.offset, &count, reinterpret_cast<uint16_t*>(scratch));
                break;
            case kArray32:
                err = pgcp2_heap_read_array32(&m, c.offset, &count, reinterpret_cast<uint32_t*>(scratch));
                break;
            case kUint32:
                err = pgcp2_heap_read_uint32(&m, c.offset, &value);
                break;
            case kStr:
                err = pgcp2_heap_read_str(&m, c.offset, text, &capacity);
                break;
            case kWcs32:
                err = pgcp2_heap_read_wcs32(&m, c.offset, wide, &capacity);
                break;
            case kFixed:
                // The size comes from the caller, not from the body: 4 bytes at offset 2 would end
                // at 6 in a body of 4.
                err = pgcp2_heap_read_fixed_raw(&m, c.offset, 4, scratch);
                break;
            case kSized:
                err = pgcp2_heap_read_sized_raw(&m, c.offset, &length, scratch);
                break;
            case kSockaddr:
                err = pgcp2_heap_read_sockaddr(&m, c.offset, &address);
                break;
        }
        // A failed expectation does not stop the loop, and the row's description in the message
        // tells which one broke.
        EXPECT_EQ(err, c.expected) << c.what;
    }
}

TEST_F(Heap, RefusesMissingArguments) {
    // A well-formed array at offset 0 makes sure that the read refusals below come from the
    // arguments and not from a bad offset or an empty body.
    ASSERT_EQ(pgcp2_heap_write_array16(&m, 1, nullptr, nullptr), VEL_ERR_SUCCESS);
    uint16_t count = 1;
    EXPECT_EQ(pgcp2_heap_read_array16(nullptr, 0, &count, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_heap_read_array16(&m, 0, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_heap_get_array16(&m, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_heap_read_uint32(&m, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_heap_read_fixed_raw(&m, 0, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
    char text[1];
    // A text buffer needs room for at least the NUL, so a capacity of 0 is an error here, whereas
    // the array16 reader accepts it as a query for the count.
    size_t capacity = 0;
    EXPECT_EQ(pgcp2_heap_read_str(&m, 0, text, &capacity), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_heap_write_wcs32(&m, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_heap_alloc_array16(&m, 1, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(Heap, EveryItemKindReadsBackWhatWasWritten) {
    // The values sit at the edges of their types, including all ones and a lone top bit, to catch
    // sign extension or truncation on the way through.
    const uint16_t shorts[] = {1, 0xFFFF, 3};
    const uint32_t longs[] = {0xFFFFFFFF, 0};
    const uint8_t raw[] = {9, 8, 7};
    vel_sockaddr address{};
    vel_sockaddr_init(&address, VEL_AF_INET, "127.0.0.1", 65535);
    // Left uninitialised because each is set by a writer whose success is asserted before the
    // offset is used.
    uint16_t a16, a32, u32, str, wcs, fixed, sized, sock;
    // The order mixes alignments so that padding falls between items: the text is at 0, the
    // array16 at 2, the uint32 moves from 10 to 12, the fixed raw is at 16 and the array32 count
    // at 20 with its elements at 24.
    ASSERT_EQ(pgcp2_heap_write_str(&m, "x", &str), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_array16(&m, 3, shorts, &a16), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_uint32(&m, 0x80000001, &u32), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_fixed_raw(&m, 3, raw, &fixed), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_array32(&m, 2, longs, &a32), VEL_ERR_SUCCESS);
    // U+1F600 does not fit in 16 bits, so this shows that a unit carries a full 32-bit value.
    ASSERT_EQ(pgcp2_heap_write_wcs32(&m, L"\U0001F600z", &wcs), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_sized_raw(&m, 3, raw, &sized), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_heap_write_sockaddr(&m, &address, &sock), VEL_ERR_SUCCESS);

    char text[4];
    size_t capacity = sizeof text;
    ASSERT_EQ(pgcp2_heap_read_str(&m, str, text, &capacity), VEL_ERR_SUCCESS);
    EXPECT_STREQ(text, "x");
    uint16_t shorts_back[3];
    uint16_t count = 3;
    ASSERT_EQ(pgcp2_heap_read_array16(&m, a16, &count, shorts_back), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint16_t>(shorts_back, shorts_back + 3), std::vector<uint16_t>({1, 0xFFFF, 3}));
    uint32_t value = 0;
    ASSERT_EQ(pgcp2_heap_read_uint32(&m, u32, &value), VEL_ERR_SUCCESS);
    EXPECT_EQ(value, 0x80000001u);
    uint8_t raw_back[3];
    ASSERT_EQ(pgcp2_heap_read_fixed_raw(&m, fixed, 3, raw_back), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(raw_back, raw_back + 3), hex("090807"));
    uint32_t longs_back[2];
    // The count still holds 3 from the array16 read and must be reset, as it is the capacity of
    // the next buffer, which has 2 elements.
    count = 2;
    ASSERT_EQ(pgcp2_heap_read_array32(&m, a32, &count, longs_back), VEL_ERR_SUCCESS);
    EXPECT_EQ(longs_back[0], 0xFFFFFFFFu);
    wchar_t wide[4];
    // The text read left its length, 1, in this variable; without the reset the wide text would be
    // cut.
    capacity = 4;
    ASSERT_EQ(pgcp2_heap_read_wcs32(&m, wcs, wide, &capacity), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::wstring(wide), L"\U0001F600z");
    uint16_t length = 3;
    ASSERT_EQ(pgcp2_heap_read_sized_raw(&m, sized, &length, raw_back), VEL_ERR_SUCCESS);
    EXPECT_EQ(length, 3);
    vel_sockaddr back{};
    ASSERT_EQ(pgcp2_heap_read_sockaddr(&m, sock, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_sockaddr_port(&back), 65535);
    // The address field is held in network byte order, hence the conversion of the host-order
    // constant, while the port accessor returns host order.
    EXPECT_EQ(back.in.addr, htonl(INADDR_LOOPBACK));
}

}  // namespace
