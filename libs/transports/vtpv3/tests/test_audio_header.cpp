// The audio head of VTPv3 packets.
#include <gtest/gtest.h>

#include "libs/transports/vtpv3/tests/vtpv3_test_util.h"
#include "libs/transports/vtpv3/vtpv3_audio.h"

using vek_test::Bytes;
using vek_test::hex;

namespace {

// Neighbouring bytes differ in most fields, so a swapped byte order shows up in the output. The
// sequence number is at its maximum, and the samples value fits the 24 bits it has on the wire.
sape_vtpv3_header plain_header() {
    sape_vtpv3_header h{};
    h.stream_id = 0x0102;
    h.sequence = 0xFFFF;
    h.seconds = 0x01020304;
    h.samples = 0x0A0B0C;
    return h;
}

}  // namespace

TEST(Vtpv3AudioHeader, WritesTheSixteenByteHead) {
    // Filled with a marker, so that the seventeenth byte shows whether the writer went past its
    // 16.
    Bytes packet(32, 0xEE);
    size_t length = 0;
    const sape_vtpv3_header h = plain_header();
    ASSERT_EQ(sape_vtpv3_set_header(packet.data(), packet.size(), &h, &length), VEL_ERR_SUCCESS);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 17), hex("03"        // version
                                                              "00"        // audio, no extension
                                                              "00"        // reserved
                                                              "04"        // 4 words
                                                              "0102"      // stream identifier
                                                              "FFFF"      // sequence number
                                                              "01020304"  // seconds
                                                              "00"        // reserved
                                                              "0A0B0C"    // samples (24 bits)
                                                              "EE"));     // untouched
}

TEST(Vtpv3AudioHeader, WritesTheEncryptionExtension) {
    // Exactly the size of the extended head: 16 bytes plus 8 for the extension, which is the 6
    // words of 4 bytes in the length field.
    Bytes packet(24, 0xEE);
    size_t length = 0;
    sape_vtpv3_header h = plain_header();
    h.extension = 1;
    h.key_valid = 1;
    // The slot shares a byte with the valid flag: 0x80 for a valid key plus 0x40 for slot 1 gives
    // the C0 expected below.
    h.key_slot = 1;
    h.session_key_id = 0x2A;
    // Six different bytes, written high byte first, show both the order and the full 48-bit width.
    h.packet_counter = 0x010203040506;
    ASSERT_EQ(sape_vtpv3_set_header(packet.data(), packet.size(), &h, &length), VEL_ERR_SUCCESS);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(packet, hex("03"                  // version
                          "40"                  // extension present
                          "00"                  // reserved
                          "06"                  // 6 words
                          "0102 FFFF 01020304"  // stream, sequence, seconds
                          "00 0A0B0C"           // reserved, samples
                          "C0"                  // key valid, key slot 1
                          "2A"                  // session key id
                          "010203040506"));     // packet counter (48 bits)
}

TEST(Vtpv3AudioHeader, ReadsEveryFieldAndIgnoresTheReservedBytes) {
    const Bytes packet =
        hex("03 40"         // version; extension
            "77"            // reserved: not read
            "06"            // 6 words
            "ABCD 0001"     // stream, sequence
            "FFFFFFFF"      // seconds
            "99"            // reserved: ignored
            "FFFFFF"        // samples
            "40"            // key not valid, slot 1
            "05"            // session key id
            "FFFFFFFFFFFF"  // packet counter
            "1122");        // payload
    sape_vtpv3_header h{};
    size_t length = 0;
    ASSERT_EQ(sape_vtpv3_get_header(packet.data(), packet.size(), &h, &length), VEL_ERR_SUCCESS);
    // 6 words of 4 bytes. The two payload bytes at the end are not part of the header length.
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(h.metadata, 0u);
    EXPECT_EQ(h.extension, 1u);
    EXPECT_EQ(h.stream_id, 0xABCD);
    EXPECT_EQ(h.sequence, 1);
    EXPECT_EQ(h.seconds, 0xFFFFFFFFu);
    // If the reserved byte before the samples were read along with them, this would be 0x99FFFFFF.
    EXPECT_EQ(h.samples, 0xFFFFFFu);
    // The byte 40 has the slot bit without the valid bit, so the two must be read independently:
    // slot 1, key not valid.
    EXPECT_EQ(h.key_valid, 0u);
    EXPECT_EQ(h.key_slot, 1);
    EXPECT_EQ(h.session_key_id, 5);
    EXPECT_EQ(h.packet_counter, SAPE_VTPV3_PACKET_COUNTER_MAX);
}

TEST(Vtpv3AudioHeader, PayloadStartsAtTheHeaderLength) {
    // 8 words: the payload is taken to start at byte 32.
    const Bytes packet =
        hex("03 00 00 08  0000 0000  00000000  00 000000") + Bytes(16, 0) + hex("AABB");
    sape_vtpv3_header h{};
    size_t length = 0;
    ASSERT_EQ(sape_vtpv3_get_header(packet.data(), packet.size(), &h, &length), VEL_ERR_SUCCESS);
    // The length field decides, not the 16 bytes that are understood: 8 * 4 = 32. The 16 bytes in
    // between are skipped, although no extension flag announces them.
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(packet[length], 0xAA);
}

TEST(Vtpv3AudioHeader, ReadsTheMetadataFlag) {
    const Bytes packet = hex("03 80 00 04  0000 0000  00000000  00 000000");
    sape_vtpv3_header h{};
    size_t length = 0;
    ASSERT_EQ(sape_vtpv3_get_header(packet.data(), packet.size(), &h, &length), VEL_ERR_SUCCESS);
    // The second byte carries both flags: 0x80 is metadata and 0x40 the extension.
    EXPECT_EQ(h.metadata, 1u);
}

TEST(Vtpv3AudioHeader, RoundTripsBothForms) {
    for (uint32_t extension : {0u, 1u}) {
        sape_vtpv3_header in = plain_header();
        in.extension = extension;
        in.key_valid = extension;
        in.session_key_id = 200;
        // The plain form has no place for a counter, so it would read back as 0. Starting from 0
        // lets one comparison below serve both forms.
        in.packet_counter = extension ? 77 : 0;
        Bytes packet(24);
        size_t written = 0;
        ASSERT_EQ(sape_vtpv3_set_header(packet.data(), packet.size(), &in, &written),
                  VEL_ERR_SUCCESS);
        sape_vtpv3_header out{};
        size_t read = 0;
        // Reads just the bytes that were written, so the plain form has to parse from 16 bytes
        // without help from the rest of the buffer.
        ASSERT_EQ(sape_vtpv3_get_header(packet.data(), written, &out, &read), VEL_ERR_SUCCESS);
        EXPECT_EQ(read, written);
        EXPECT_EQ(out.stream_id, in.stream_id);
        EXPECT_EQ(out.sequence, in.sequence);
        EXPECT_EQ(out.seconds, in.seconds);
        EXPECT_EQ(out.samples, in.samples);
        EXPECT_EQ(out.extension, extension);
        EXPECT_EQ(out.key_valid, in.key_valid);
        // The id is set to 200 in both rounds, but the plain form does not carry it and the reader
        // leaves 0.
        EXPECT_EQ(out.session_key_id, extension ? 200 : 0);
        EXPECT_EQ(out.packet_counter, in.packet_counter);
    }
}

TEST(Vtpv3AudioHeader, RefusesBadHeads) {
    struct Case {
        const char* name;
        Bytes packet;
        vel_error_t expected;
    };
    // A well-formed head of 16 bytes. Taking one byte off gives the "fifteen bytes" case, where
    // the length field claims more than is there.
    const Bytes plain = hex("03 00 00 04  0000 0000  00000000  00 000000");
    // A length of 0 words with no flags is a keepalive and gets an error of its own, so callers
    // can tell it from a damaged packet, but with a flag set it is malformed. A set extension flag
    // needs at least 6 words: "extension in 4 words" has all 24 bytes present and is still
    // refused, because its length field covers 16.
    const Case cases[] = {
        {"seven bytes", hex("03 00 00 04 0000 00"), VEL_ERR_INVALIDDATA},
        {"version 2", hex("02 00 00 04  0000 0000  00000000  00 000000"), VEL_ERR_INVALIDDATA},
        {"keepalive", hex("03 00 00 00  0000 0001"), VEL_ERR_NOTSUPPORTED},
        {"keepalive in 16 bytes", hex("03 00 00 00  0000 0001  00000000 00000000"),
         VEL_ERR_NOTSUPPORTED},
        {"length 8 words in 16 bytes", hex("03 00 00 08  0000 0000  00000000  00 000000"),
         VEL_ERR_INVALIDDATA},
        {"length 3 words: below the head", hex("03 00 00 03  0000 0000  00000000  00 000000"),
         VEL_ERR_INVALIDDATA},
        {"length 1 word", hex("03 00 00 01  0000 0000  00000000  00 000000"), VEL_ERR_INVALIDDATA},
        {"length 0 with a flag", hex("03 40 00 00  0000 0000  00000000  00 000000"),
         VEL_ERR_INVALIDDATA},
        {"extension in 4 words",
         hex("03 40 00 04  0000 0000  00000000  00 000000  80 01 000000000001"),
         VEL_ERR_INVALIDDATA},
        {"extension cut short", hex("03 40 00 04  0000 0000  00000000  00 000000  80 01 00"),
         VEL_ERR_INVALIDDATA},
        {"fifteen bytes", Bytes(plain.begin(), plain.end() - 1), VEL_ERR_INVALIDDATA},
    };
    for (const auto& c : cases) {
        sape_vtpv3_header h{};
        // An arbitrary value that no case would produce. It must survive, since a refused head may
        // not touch the output length.
        size_t length = 99;
        EXPECT_EQ(sape_vtpv3_get_header(c.packet.data(), c.packet.size(), &h, &length), c.expected)
            << c.name;
        EXPECT_EQ(length, 99u) << c.name;
    }
}

TEST(Vtpv3AudioHeader, WriterRefusesSmallBuffersAndOutOfRangeFields) {
    Bytes packet(24);
    size_t length = 0;
    sape_vtpv3_header h = plain_header();
    // One byte short of the plain head, and two lines on, 23 is one short of the extended one.
    EXPECT_EQ(sape_vtpv3_set_header(packet.data(), 15, &h, &length), VEL_ERR_INVALIDDATA);
    h.extension = 1;
    EXPECT_EQ(sape_vtpv3_set_header(packet.data(), 23, &h, &length), VEL_ERR_INVALIDDATA);
    // The buffer of 24 bytes is large enough from here on, so the field values cause the refusals,
    // with a different error code.
    h.packet_counter = SAPE_VTPV3_PACKET_COUNTER_MAX + 1;
    EXPECT_EQ(sape_vtpv3_set_header(packet.data(), 24, &h, &length), VEL_ERR_INVALIDPARAMETER);
    // Puts the counter back in range, so that slot 2, which does not fit the single slot bit, is
    // the one fault left.
    h.packet_counter = 1;
    h.key_slot = 2;
    EXPECT_EQ(sape_vtpv3_set_header(packet.data(), 24, &h, &length), VEL_ERR_INVALIDPARAMETER);
    h = plain_header();
    // The first value that needs a 25th bit. Cutting it to 24 bits would silently write 0.
    h.samples = 0x1000000;
    EXPECT_EQ(sape_vtpv3_set_header(packet.data(), 24, &h, &length), VEL_ERR_INVALIDPARAMETER);
}
