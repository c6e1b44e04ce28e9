// The packet header of metadata packets and the back-channel header.
#include <gtest/gtest.h>

#include "libs/transports/vtpv3/tests/vtpv3_test_util.h"
#include "libs/transports/vtpv3/vtpv3_pkt.h"

using vek_test::Bytes;
using vek_test::hex;
using vtpv3_test::LogCapture;
using vtpv3_test::Reader;
using vtpv3_test::Writer;

// --- Packet header ------------------------------------------------------------------------

TEST(Vtpv3PktHdr, WritesTheEightBytesOfAMetadataHeader) {
    // The 64-byte buffer is larger than the header, so the final position of 8 shows that the
    // cursor moves by the header size and not to the end of the buffer. The length field counts
    // 4-byte words, hence 02 for 8 bytes.
    Writer w(64);
    vtpv3_pkt_hdr hdr{};
    hdr.metadata = 1;
    hdr.stream_id = 0x1234;
    hdr.sequence = 0x0005;
    ASSERT_EQ(vtpv3_pkt_write_pkt_hdr(w.writer, &hdr), VEL_ERR_SUCCESS);
    EXPECT_EQ(w.written(), hex("03"       // version
                               "80"       // metadata payload follows; extension clear
                               "00"       // byte-2 flag clear
                               "02"       // header length: 2 words
                               "1234"     // stream identifier
                               "0005"));  // sequence field
    EXPECT_EQ(w.cursor.position, 8u);
}

TEST(Vtpv3PktHdr, ReadsEveryFieldAndTheFlags) {
    // 0xC0 is the metadata bit 0x80 together with the extension bit 0x40. The packet is 10 bytes
    // long but declares 2 words, so the cursor must stop at 8 and leave the two payload bytes to
    // the next read.
    const Bytes packet =
        hex("03"      // version
            "C0"      // metadata + extension
            "80"      // byte-2 flag
            "02"      // 2 words
            "ABCD"    // stream identifier
            "0102"    // sequence field
            "FFFF");  // a payload, not read here
    Reader r(packet);
    vtpv3_pkt_hdr hdr{};
    ASSERT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, &hdr), VEL_ERR_SUCCESS);
    EXPECT_EQ(hdr.metadata, 1u);
    EXPECT_EQ(hdr.extension, 1u);
    EXPECT_EQ(hdr.byte2_flag, 1u);
    EXPECT_EQ(hdr.stream_id, 0xABCD);
    EXPECT_EQ(hdr.sequence, 0x0102);
    EXPECT_EQ(r.cursor.position, 8u);
}

TEST(Vtpv3PktHdr, RoundTripsItsRecordAndMayBeReadWithoutOne) {
    // Exactly 8 bytes is the smallest capacity the writer accepts; a later test shows 7 being
    // refused.
    Writer w(8);
    // The initialiser is positional, and the checks below show its order: extension, metadata,
    // byte2_flag, stream_id, sequence. Reordering the struct's fields would silently change what
    // this test writes. 0xFFFF and 0x8000 check that the top bit of both 16-bit fields survives.
    const vtpv3_pkt_hdr in{1, 0, 1, 0xFFFF, 0x8000};
    ASSERT_EQ(vtpv3_pkt_write_pkt_hdr(w.writer, &in), VEL_ERR_SUCCESS);
    // The reader keeps a pointer into these bytes, so they need a named copy that outlives it.
    Bytes packet = w.written();
    Reader r(packet);
    vtpv3_pkt_hdr out{};
    ASSERT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, &out), VEL_ERR_SUCCESS);
    EXPECT_EQ(out.extension, 1u);
    EXPECT_EQ(out.metadata, 0u);
    EXPECT_EQ(out.byte2_flag, 1u);
    EXPECT_EQ(out.stream_id, 0xFFFF);
    EXPECT_EQ(out.sequence, 0x8000);
    // A fresh reader is needed because a reader takes the packet header only once. A null record
    // still parses the header and merely drops the fields.
    Reader again(packet);
    EXPECT_EQ(vtpv3_pkt_read_pkt_hdr(again.reader, nullptr), VEL_ERR_SUCCESS);
}

TEST(Vtpv3PktHdr, RefusesBadHeaders) {
    struct Case {
        const char* name;
        const char* packet;
        vel_error_t expected;
        const char* logged;
    };
    // The length field is in 4-byte words: 03 claims 12 bytes of an 8-byte datagram, and 01 claims
    // 4, less than the header itself. The seven-byte row also claims 8 bytes, yet its expected
    // message is the incomplete one, so the size check has to come before the length check.
    const Case cases[] = {
        {"seven bytes", "03 80 00 02 0000 00", VEL_ERR_INVALIDDATA, "incomplete packet header (7)"},
        {"empty", "", VEL_ERR_INVALIDDATA, "incomplete packet header (0)"},
        {"length field beyond the datagram", "03 80 00 03 0000 0000", VEL_ERR_INVALIDDATA,
         "shorter than total pkt hdr len (12)"},
        {"length field below the minimum", "03 80 00 01 0000 0000", VEL_ERR_INVALIDDATA,
         "below the minimum"},
        {"length field zero", "03 80 00 00 0000 0000", VEL_ERR_INVALIDDATA, "below the minimum"},
        {"version 2", "02 80 00 02 0000 0000", VEL_ERR_INVALIDDATA, "Invalid VTP version (2)"},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps a message logged by an earlier row from satisfying this
        // one.
        LogCapture log;
        const Bytes packet = hex(c.packet);
        Reader r(packet);
        vtpv3_pkt_hdr hdr{};
        EXPECT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, &hdr), c.expected) << c.name;
        // A refused header must consume nothing, so the cursor stays at the start.
        EXPECT_EQ(r.cursor.position, 0u) << c.name;
        EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, c.logged)) << c.name;
    }
}

TEST(Vtpv3PktHdr, IsOnlyEverTheFirstHeader) {
    const Bytes packet = hex("03 80 00 02 0000 0000");
    Reader r(packet);
    ASSERT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, nullptr), VEL_ERR_SUCCESS);
    // The first read used up all 8 bytes, yet the expected error is the state error and not the
    // bad-data one: the refusal must come from the reader's progress, not from running out of
    // input.
    EXPECT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, nullptr), VEL_ERR_INVALIDSTATE);

    // 16 bytes leave room for a second header, so the refusal below is about order and not about
    // space.
    Writer w(16);
    const vtpv3_pkt_hdr hdr{};
    ASSERT_EQ(vtpv3_pkt_write_pkt_hdr(w.writer, &hdr), VEL_ERR_SUCCESS);
    EXPECT_EQ(vtpv3_pkt_write_pkt_hdr(w.writer, &hdr), VEL_ERR_INVALIDPARAMETER);
}

TEST(Vtpv3PktHdr, WriterRefusesABufferBelowEightBytes) {
    LogCapture log;
    Writer w(7);
    const vtpv3_pkt_hdr hdr{};
    EXPECT_EQ(vtpv3_pkt_write_pkt_hdr(w.writer, &hdr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(w.cursor.position, 0u);
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, "Packet buffer is too small"));

    // The cursor claims 64 bytes over a null buffer. Init accepts it, so the header write has to
    // test the pointer itself; a capacity check alone would let this through.
    vtpv3_pkt_write_cursor none{nullptr, 64, 0};
    vtpv3_pkt_writer writer = nullptr;
    ASSERT_EQ(vtpv3_pkt_write_init(&writer, &none), VEL_ERR_SUCCESS);
    EXPECT_EQ(vtpv3_pkt_write_pkt_hdr(writer, &hdr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(none.position, 0u);
}

// --- Back channel -------------------------------------------------------------------------

TEST(Vtpv3BackChannel, WritesEachTypeByteExact) {
    struct Case {
        uint32_t type;
        uint16_t stream;
        uint16_t value;
        const char* expected;
    };
    // All three rows share one 8-byte layout and differ in the flags and the length field. The
    // last two bytes carry the value.
    const Case cases[] = {
        {VTPV3_BACK_CHANNEL_KEEPALIVE, 0x0007, 0x1234,
         "03 00 00"  // version; no flags
         "00"        // length field 0: bytes 1 to 3 zero make a keepalive
         "0007"      // stream identifier
         "1234"},    // last sequence number received
        {VTPV3_BACK_CHANNEL_SKEY_QUERY, 0x0102, 0,
         "03 00"  // version; no flags in byte 1
         "20"     // query flag (byte 2 bit 5)
         "02"     // 2 words
         "0102"   // stream identifier
         "0000"},
        {VTPV3_BACK_CHANNEL_METADATA, 0xFFFF, 0x0009,
         "03 80"  // version; metadata flag
         "00 02"  // byte 2 clear; 2 words
         "FFFF"   // stream identifier
         "0009"},
    };
    for (const auto& c : cases) {
        Writer w(8);
        const vtpv3_pkt_back_channel_hdr hdr{c.type, c.stream, c.value};
        ASSERT_EQ(vtpv3_pkt_back_channel_write_hdr(w.writer, &hdr), VEL_ERR_SUCCESS) << c.type;
        EXPECT_EQ(w.written(), hex(c.expected)) << c.type;

        // Reading the same bytes back ties the reader to the byte-exact fixture, so the two sides
        // cannot drift together unnoticed.
        Bytes packet = w.written();
        Reader r(packet);
        vtpv3_pkt_back_channel_hdr back{};
        ASSERT_EQ(vtpv3_pkt_back_channel_read_hdr(r.reader, &back), VEL_ERR_SUCCESS);
        EXPECT_EQ(back.type, c.type);
        EXPECT_EQ(back.stream_id, c.stream);
        EXPECT_EQ(back.value, c.value);
    }
}

TEST(Vtpv3BackChannel, ReadsTheTypeFromTheFlags) {
    struct Case {
        const char* name;
        const char* packet;
        uint32_t type;
    };
    // Byte 2 bit 0x20 selects a query and byte 1 bit 0x80 selects metadata. 0xDF is every byte-2
    // bit except 0x20, so it must not count as a query. The last row declares 3 words, 12 bytes,
    // but the cursor still stops after the 8-byte header.
    const Case cases[] = {
        {"keepalive with length field 0", "03 00 00 00 0005 00FE", VTPV3_BACK_CHANNEL_KEEPALIVE},
        {"query", "03 00 20 02 0005 0000", VTPV3_BACK_CHANNEL_SKEY_QUERY},
        {"metadata", "03 80 00 02 0005 0000", VTPV3_BACK_CHANNEL_METADATA},
        {"no flag but a length", "03 00 00 02 0005 0000", VTPV3_BACK_CHANNEL_UNKNOWN},
        {"other byte-2 bits only", "03 00 DF 02 0005 0000", VTPV3_BACK_CHANNEL_UNKNOWN},
        {"longer than its header", "03 00 20 03 0005 0000 00000000", VTPV3_BACK_CHANNEL_SKEY_QUERY},
    };
    for (const auto& c : cases) {
        const Bytes packet = hex(c.packet);
        Reader r(packet);
        vtpv3_pkt_back_channel_hdr back{};
        // An unknown type is still a successful read, so callers have to look at the type and not
        // only at the error code.
        ASSERT_EQ(vtpv3_pkt_back_channel_read_hdr(r.reader, &back), VEL_ERR_SUCCESS) << c.name;
        EXPECT_EQ(back.type, c.type) << c.name;
        EXPECT_EQ(back.stream_id, 5) << c.name;
        EXPECT_EQ(r.cursor.position, 8u) << c.name;
    }
}

TEST(Vtpv3BackChannel, QueryWithTheMetadataFlagReadsAsAQueryAndWarns) {
    LogCapture log;
    // Both 0x80 in byte 1 and 0x20 in byte 2 are set; the query bit wins.
    const Bytes packet = hex("03 80 20 02 0001 0000");
    Reader r(packet);
    vtpv3_pkt_back_channel_hdr back{};
    ASSERT_EQ(vtpv3_pkt_back_channel_read_hdr(r.reader, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.type, VTPV3_BACK_CHANNEL_SKEY_QUERY);
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_WARNING, "Ignoring unexpected metadata in skey update query"));
}

TEST(Vtpv3BackChannel, RefusesBadHeaders) {
    struct Case {
        const char* name;
        const char* packet;
        vel_error_t expected;
    };
    // A length of zero is accepted only when the flags are clear too, which is why metadata with
    // length 0 fails. 0xFF claims 255 words, 1020 bytes, against the 8 present.
    const Case cases[] = {
        {"seven bytes", "03 00 00 00 0000 00", VEL_ERR_INVALIDDATA},
        {"length beyond the datagram", "03 00 20 03 0000 0000", VEL_ERR_INVALIDDATA},
        {"query with length below the header", "03 00 20 01 0000 0000", VEL_ERR_INVALIDDATA},
        {"metadata with length 0", "03 80 00 00 0000 0000", VEL_ERR_INVALIDDATA},
        {"version 4", "04 00 00 00 0000 0000", VEL_ERR_INVALIDDATA},
        {"largest length field", "03 00 20 FF 0000 0000", VEL_ERR_INVALIDDATA},
    };
    for (const auto& c : cases) {
        const Bytes packet = hex(c.packet);
        Reader r(packet);
        vtpv3_pkt_back_channel_hdr back{};
        EXPECT_EQ(vtpv3_pkt_back_channel_read_hdr(r.reader, &back), c.expected) << c.name;
    }
    const Bytes ok = hex("03 00 00 00 0000 0000");
    Reader r(ok);
    ASSERT_EQ(vtpv3_pkt_back_channel_read_hdr(r.reader, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(vtpv3_pkt_back_channel_read_hdr(r.reader, nullptr), VEL_ERR_INVALIDSTATE);
}

TEST(Vtpv3BackChannel, WriterRefusesUnknownTypesAndSmallBuffers) {
    // A refused type must leave the cursor at 0, with nothing counted as written.
    for (uint32_t type : {0u, 4u, 0xFFFFFFFFu}) {
        Writer w(8);
        const vtpv3_pkt_back_channel_hdr hdr{type, 0, 0};
        EXPECT_EQ(vtpv3_pkt_back_channel_write_hdr(w.writer, &hdr), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(w.cursor.position, 0u);
    }
    Writer small(7);
    const vtpv3_pkt_back_channel_hdr hdr{VTPV3_BACK_CHANNEL_KEEPALIVE, 0, 0};
    EXPECT_EQ(vtpv3_pkt_back_channel_write_hdr(small.writer, &hdr), VEL_ERR_INVALIDPARAMETER);
    // There is room for two headers, so the second write fails because a header has already been
    // written.
    Writer twice(16);
    ASSERT_EQ(vtpv3_pkt_back_channel_write_hdr(twice.writer, &hdr), VEL_ERR_SUCCESS);
    EXPECT_EQ(vtpv3_pkt_back_channel_write_hdr(twice.writer, &hdr), VEL_ERR_INVALIDPARAMETER);
}
