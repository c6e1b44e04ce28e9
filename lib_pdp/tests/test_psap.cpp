/*
 * Checks the builders and readers of the PSAP and proxy update messages byte for byte against
 * hand-written hex. Builder tests let a Packet own the buffer and its writer, add one message and
 * compare everything behind the 8-byte packet header. Reader tests go the other way: hex text
 * becomes a byte buffer, message_of makes a view of it, and the fields and pointers read out are
 * compared. Offsets inside a message count from its own first byte, so variable data starts after
 * the 12-byte header and the fixed payload. No state is shared between tests, but pointers that a
 * reader returns point into the test's buffer, which must stay alive and unmoved.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_pdp/pdp_psap.h"
#include "lib_pdp/tests/pdp_test_packet.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

using pdp_test::message_of;
using pdp_test::Packet;

// --- Device basic ------------------------------------------------------------------------

TEST(PdpPsapBasic, RequestWithNothingOptional) {
    Packet p;
    pdp_psap_device_basic_info info{};
    ASSERT_EQ(pdp_add_psap_device_basic_request(&p.w, 0x0101, &info, false, nullptr), VEL_ERR_SUCCESS);
    // The fixed part keeps its full size when fields are absent: a missing name, id or version is
    // written as zeros, so no later field moves. With an all-zero info, 0x9E09 and 0x00000040 are
    // therefore exactly the bits that do not depend on a field being given.
    EXPECT_EQ(p.messages(), hex("0074 2000 0004 0068 0101 0000"  // 116 bytes, payload 104
                                "9E09"                           // always-set bits of the first word
                                "0000000000000000 0000"          // device id, instance
                                "0000 0000"                      // no names
                                "00000000 00000000"              // primary address and netmask
                                "00000000 00000000"              // no secondary
                                "0000000000000000 0000000000000000"  // no manufacturer or model id
                                "0000 0000"                      // no maker names
                                "00000000"                       // protocol bytes as given
                                "00000000 00000000 00000000 00000000"  // no versions
                                "00000040"                       // second word: the constant's bit
                                "00000000 0000"                  // optional u32, u16
                                "0000 0000 0000 0000 0000 0000"  // uuid, discovery, second identifier
                                "0000"                           // capabilities
                                "003F"                           // constant
                                "0000 0000 0000"));              // optional u16s, 0
}

// Gives each field a different value, so that two swapped fields or a wrong offset show up in the
// comparison. It also fixes the order in which variable data is laid out behind the fixed part.
TEST(PdpPsapBasic, RequestWithEveryField) {
    Packet p;
    const uint8_t manufacturer[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    const uint8_t model[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    uint8_t uuid[16];
    uint8_t second_id[16];
    for (int i = 0; i < 16; ++i) {
        uuid[i] = static_cast<uint8_t>(0x30 + i);
        second_id[i] = static_cast<uint8_t>(0x40 + i);
    }
    pdp_psap_device_basic_info info{};
    for (int i = 0; i < 8; ++i) {
        info.device_id.data[i] = static_cast<uint8_t>(i + 1);
    }
    info.instance = 0x0102;
    info.default_name = "dflt";
    info.friendly_name = "Friendly";
    // Copied as bytes because the builder passes addresses through unchanged. Assigning 0x0A000001
    // would come out reversed on a little-endian host.
    std::memcpy(&info.primary_address, "\x0A\x00\x00\x01", 4);  // network order, as the interface gives it
    std::memcpy(&info.primary_netmask, "\xFF\xFF\xFF\x00", 4);
    std::memcpy(&info.secondary_address, "\xC0\xA8\x00\x01", 4);
    std::memcpy(&info.secondary_netmask, "\xFF\xFF\x00\x00", 4);
    info.manufacturer_id = manufacturer;
    info.model_id = model;
    info.manufacturer_name = "Maker";
    info.model_name = "Model";
    const uint8_t protocol[4] = {3, 1, 3, 1};
    std::memcpy(info.protocol, protocol, 4);
    // Unlike the addresses, this is an ordinary host integer that the builder stores big-endian:
    // 0x01020003 becomes 01 02 00 03.
    info.software_version = 0x01020003;
    info.software_build = 42;
    info.second_version = 0x00050000;
    info.second_build = 7;
    // Passed through as given, like the addresses, so the bytes are set in wire order here.
    std::memcpy(&info.optional_u32, "\xDE\xAD\xBE\xEF", 4);
    info.optional_u16 = 0x0BAD;
    info.device_uuid = uuid;
    info.second_identifier = second_id;
    // All bits are set to expose the mask: 0xFFFF goes out as 0x037F, so 0x0080 and the six
    // highest bits are dropped.
    info.capabilities = 0xFFFF;
    info.optional_a = 0x0AAA;
    info.optional_b = 0x0BBB;
    pdp_psap_discovery_info discovery{2, "kvr.local"};
    ASSERT_EQ(pdp_add_psap_device_basic_request(&p.w, 5, &info, true, &discovery), VEL_ERR_SUCCESS);
    // Each string takes its length plus a terminating zero, rounded up to a multiple of 4. "dflt"
    // needs 5 bytes and takes 8, so the next string is at 116 + 8 = 124; "Friendly" needs 9 and
    // takes 12, giving 136. The two 16-byte blocks need no padding, and the host name at 184 takes
    // 12, which ends the message at 196.
    EXPECT_EQ(p.messages(), hex("00C4 2000 0004 0068 0005 0000"  // 196 bytes
                                "FFFF"                 // first word: every bit
                                "0102030405060708"     // device id
                                "0102"                 // instance
                                "0074 007C"            // default name at 116, friendly at 124
                                "0A000001 FFFFFF00"    // primary
                                "C0A80001 FFFF0000"    // secondary
                                "1112131415161718"     // manufacturer id
                                "2122232425262728"     // model id
                                "0088 0090"            // manufacturer name at 136, model name at 144
                                "03010301"             // protocol bytes
                                "01020003 0000002A"    // software version and build
                                "00050000 00000007"    // second pair
                                "000001FF"             // second word: every bit
                                "DEADBEEF"             // optional u32 as given
                                "0BAD"                 // optional u16
                                "0098 0010"            // uuid at 152, 16 bytes
                                "0002 00B8"            // discovery type, host name at 184
                                "00A8 0010"            // second identifier at 168, 16 bytes
                                "037F"                 // capabilities, masked
                                "003F"                 // constant
                                "0AAA 0BBB 0000"       // optional u16s
                                "64666C74 00 000000"   // at 116: "dflt"
                                "467269656E646C79 00 000000"  // at 124: "Friendly"
                                "4D616B6572 00 0000"   // at 136: "Maker"
                                "4D6F64656C 00 0000"   // at 144: "Model"
                                "303132333435363738393A3B3C3D3E3F"     // at 152: uuid
                                "404142434445464748494A4B4C4D4E4F"     // at 168: second identifier
                                "6B76722E6C6F63616C 00 0000"));        // at 184: "kvr.local"
}

// Pins the limits from both sides where it matters: a friendly name of 32 characters passes and
// one of 33 is refused, as is a model name of 129. The same info is reused, so each bad name is
// set back to null before the next call; otherwise the earlier fault would hide the one being
// tested.
TEST(PdpPsapBasic, NameLimits) {
    std::string name32(32, 'n');
    std::string name33(33, 'n');
    std::string maker129(129, 'm');
    pdp_psap_device_basic_info info{};
    Packet p;
    info.friendly_name = name33.c_str();
    EXPECT_EQ(pdp_add_psap_device_basic_request(&p.w, 1, &info, false, nullptr), VEL_ERR_INVALIDPARAMETER);
    // The 8 bytes are the packet header. A refused request must not advance the writer, or a
    // partial message would stay in the packet in front of the next one.
    EXPECT_EQ(p.w.used, 8);  // nothing added
    info.friendly_name = nullptr;
    info.model_name = maker129.c_str();
    EXPECT_EQ(pdp_add_psap_device_basic_request(&p.w, 1, &info, false, nullptr), VEL_ERR_INVALIDPARAMETER);
    info.model_name = nullptr;
    info.friendly_name = name32.c_str();
    ASSERT_EQ(pdp_add_psap_device_basic_request(&p.w, 1, &info, false, nullptr), VEL_ERR_SUCCESS);
    pdp_packet_read_info r{};
    pdp_message_read_info m{};
    // Reads back the packet that the two refused calls also used. Finding the good request as the
    // first message shows that neither of them left anything in front of it.
    ASSERT_EQ(pdp_packet_init_read_first_message(&r, &m, p.buf, p.w.used), VEL_ERR_SUCCESS);
    // 32 characters and the terminating zero make 33 bytes, padded to 36.
    EXPECT_EQ(m.length, 116 + 36);
    // The friendly name's offset sits at payload byte 14, after the first word (2), device id (8),
    // instance (2) and the default name's offset (2).
    EXPECT_STREQ(pdp_heap_read_string(&m, vel_load_be16(m.payload + 14)), name32.c_str());
    // Bit 0x0004 of the first word announces the friendly name. It is clear in 0x9E09, the value
    // sent when no names are given.
    EXPECT_EQ(vel_load_be16(m.payload) & 0x0004, 0x0004);

    // Room for the packet header, the 116 fixed bytes and 8 more. The fixed part would fit but the
    // 36 bytes of the name would not, so the failure comes from the variable data.
    Packet tight(8 + 116 + 8);
    info.friendly_name = name32.c_str();
    EXPECT_EQ(pdp_add_psap_device_basic_request(&tight.w, 1, &info, false, nullptr), VEL_ERR_NOMEMORY);
}

TEST(PdpPsapBasic, ResponseAndItsFurtherData) {
    Bytes kind10 = hex("0020 2000 0004 0010 0007 0003"  // 32 bytes; request id 7, status 3
                       "000A"                           // kind 10
                       "A1A2A3A4A5A6A7A8"               // identifier
                       "0055"                           // value
                       "001C 0000"                      // further data at 28
                       "CAFEBABE");
    pdp_message_read_info m = message_of(kind10);
    uint16_t id = 0;
    pdp_psap_device_basic_response r{};
    // Success only means that the message could be parsed. The status 3 sent by the other side is
    // a separate value, handed over in r.status.
    ASSERT_EQ(pdp_read_psap_device_basic_response(&m, &id, &r), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(r.kind, 10);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.identifier[7], 0xA8);
    EXPECT_EQ(r.value, 0x55);
    // The pointer leads into the input buffer and is not a copy, so it is valid only as long as
    // kind10 is.
    EXPECT_EQ(r.further, kind10.data() + 28);
    // No length is sent for the further data: it runs from its offset to the end of the message,
    // 32 - 28 = 4.
    EXPECT_EQ(r.further_length, 4);

    struct Case {
        const char* name;
        const char* message;
        vel_error_t want;
        bool further;
    };
    // The first three rows show that unusable or unexpected further data is no error: the rest of
    // the response is still delivered, with a null pointer. Offset 28 in a 28-byte message is
    // already past the last byte, and offset 8 lies inside the 12-byte header. Only a short
    // message or a wrong opcode makes the read fail.
    const Case cases[] = {
        {"further data beyond the message", "001C 2000 0004 0010 0007 0000 000A 0000000000000000 0000 001C 0000",
         VEL_ERR_SUCCESS, false},
        {"further data before the payload", "001C 2000 0004 0010 0007 0000 000A 0000000000000000 0000 0008 0000",
         VEL_ERR_SUCCESS, false},
        {"another kind keeps no pointer", "0020 2000 0004 0010 0007 0000 0001 0000000000000000 0000 001C 0000 00000000",
         VEL_ERR_SUCCESS, false},
        {"24 bytes is too short", "0018 2000 0004 000C 0007 0000 0001 0000000000000000 0000", VEL_ERR_INVALIDDATA,
         false},
        {"another opcode", "001C 2005 0004 0010 0007 0000 000A 0000000000000000 0000 0000 0000",
         VEL_ERR_INVALIDDATA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.message);
        pdp_message_read_info cm = message_of(in);
        pdp_psap_device_basic_response cr{};
        // The request id output is optional, so null is accepted for it here.
        EXPECT_EQ(pdp_read_psap_device_basic_response(&cm, nullptr, &cr), c.want);
        EXPECT_EQ(cr.further != nullptr, c.further);
    }
    EXPECT_EQ(pdp_read_psap_device_basic_response(nullptr, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// --- Enrol status ------------------------------------------------------------------------

TEST(PdpPsapEnrol, ShortRequestLeavesTheExtendedFields) {
    Bytes enrol = hex("0014 2005 0004 0008 0009 0000"  // exactly 20 bytes
                      "00000001"                       // flags: enrol
                      "0000 0000");                    // no key
    pdp_message_read_info m = message_of(enrol);
    uint16_t id = 0;
    pdp_psap_enrol_status_request r{};
    // Marker values that the message does not contain. They must survive, because a 20-byte
    // request ends before the extended fields, and a caller therefore has to set its own defaults
    // before reading.
    r.extended_flags = 0x77;
    r.value0 = 0x88;
    ASSERT_EQ(pdp_read_psap_device_enrol_status_request(&m, &id, &r), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 9);
    EXPECT_EQ(r.change, 1u);
    EXPECT_EQ(r.enrol, 1u);
    EXPECT_EQ(r.key, nullptr);
    EXPECT_EQ(r.key_length, 0);
    EXPECT_EQ(r.extended_flags, 0x77u);
    EXPECT_EQ(r.value0, 0x88);

    Bytes status_only = hex("0014 2005 0004 0008 0009 0000 00000002 0000 0000");
    m = message_of(status_only);
    pdp_psap_enrol_status_request s{};
    ASSERT_EQ(pdp_read_psap_device_enrol_status_request(&m, nullptr, &s), VEL_ERR_SUCCESS);
    // Flag 0x00000002 asks for the status only, so change is 0. Without that flag change is 1,
    // even when the enrol bit is clear and the request is an unenrol.
    EXPECT_EQ(s.change, 0u);
    EXPECT_EQ(s.enrol, 0u);
}

// A key belongs to an enrolment only: without the enrol bit (an unenrol,
// or a status-only request that keeps enrol 0) the key fields stay as the
// caller set them, whatever the message says.
TEST(PdpPsapEnrol, WithoutTheEnrolBitTheKeyFieldsStayAsSet) {
    const uint8_t mine[2] = {0xAB, 0xCD};
    for (const char* flags : {"00000000", "00000002"}) {
        SCOPED_TRACE(flags);
        // The std::string is needed so that + joins text; two plain character pointers cannot be
        // added. The key described here is well formed, 4 bytes at 20 in a 24-byte message, so it
        // is passed over because of the flags and not because its range is bad.
        Bytes in = hex(std::string("0018 2005 0004 000C 0009 0000") + flags +
                       "0004 0014"   // key: 4 bytes at 20
                       "01020304");  // at 20
        pdp_message_read_info m = message_of(in);
        pdp_psap_enrol_status_request r{};
        r.key = mine;
        r.key_length = 2;
        ASSERT_EQ(pdp_read_psap_device_enrol_status_request(&m, nullptr, &r), VEL_ERR_SUCCESS);
        EXPECT_EQ(r.enrol, 0u);
        EXPECT_EQ(r.key, mine);
        EXPECT_EQ(r.key_length, 2);
    }
}

// Covers the 28-byte form, whose payload has 8 more bytes than the short one: extended flags and
// two 16-bit values. Two switches are nested: flag 0x08 makes the extended flags count, and
// extended flag 1 makes the two values count.
TEST(PdpPsapEnrol, KeyAndExtendedPart) {
    Bytes in = hex("0024 2005 0004 0010 0009 0000"  // 36 bytes, payload 16
                   "00000009"                       // enrol, extended flags present
                   "0008 001C"                      // key: 8 bytes at 28
                   "00000001"                       // extended: the values follow
                   "1111 2222"                      // the two values
                   "0102030405060708");             // at 28: the key
    pdp_message_read_info m = message_of(in);
    pdp_psap_enrol_status_request r{};
    ASSERT_EQ(pdp_read_psap_device_enrol_status_request(&m, nullptr, &r), VEL_ERR_SUCCESS);
    // The key starts right behind the 28 fixed bytes and its 8 bytes end exactly at the message
    // length of 36, the last position that is still accepted.
    EXPECT_EQ(r.key, in.data() + 28);
    EXPECT_EQ(r.key_length, 8);
    EXPECT_EQ(r.extended_flags, 1u);
    EXPECT_EQ(r.value0, 0x1111);
    EXPECT_EQ(r.value1, 0x2222);

    // 28 bytes or more without flag 0x08: the extended flags are 0.
    Bytes plain = hex("001C 2005 0004 0010 0009 0000 00000000 0000 0000 FFFFFFFF FFFF FFFF");
    m = message_of(plain);
    pdp_psap_enrol_status_request u{};
    // A value other than 0, to show that the reader writes the field here. The message carries
    // FFFFFFFF in that place, but without flag 0x08 the result is 0, neither the sent value nor
    // the caller's 5. Compare the 20-byte request, which leaves the field alone.
    u.extended_flags = 5;
    ASSERT_EQ(pdp_read_psap_device_enrol_status_request(&m, nullptr, &u), VEL_ERR_SUCCESS);
    EXPECT_EQ(u.change, 1u);
    EXPECT_EQ(u.enrol, 0u);
    EXPECT_EQ(u.extended_flags, 0u);

    struct Case {
        const char* name;
        const char* message;
    };
    // With the enrol bit set, a bad key range is an error for the whole request. Offset 8 points
    // into the header; 8 bytes at offset 20 would end at 28, beyond the 24-byte message.
    const Case cases[] = {
        {"key before the payload", "0018 2005 0004 0008 0009 0000 00000001 0004 0008 00000000"},
        {"key past the message end", "0018 2005 0004 0008 0009 0000 00000001 0008 0014 00000000"},
        {"16 bytes", "0010 2005 0004 0004 0009 0000 00000001"},
        {"another opcode", "0014 2000 0004 0008 0009 0000 00000001 0000 0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = hex(c.message);
        m = message_of(bad);
        pdp_psap_enrol_status_request x{};
        // A marker again: a refused request must leave this field as the caller had it.
        x.value0 = 3;
        EXPECT_EQ(pdp_read_psap_device_enrol_status_request(&m, nullptr, &x), VEL_ERR_INVALIDDATA);
        EXPECT_EQ(x.value0, 3);
    }
}

// The result is the exception in these messages: 0x1234 goes out as 34 12, while the header and
// its status stay big-endian. Making it match its neighbours would break the format that this test
// fixes.
TEST(PdpPsapEnrol, ResponseResultIsLittleEndian) {
    Packet p;
    ASSERT_EQ(pdp_add_psap_device_enrol_status_response(&p.w, 9, 0x0004, 0x1234), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("0010 2005 0004 0004 0009 0004"  // status in the header block
                                "3412 0000"));                   // result little-endian, then 0
    // Byte 6 belongs to the packet header, which messages() leaves out, so the direction is
    // checked in the raw buffer.
    EXPECT_EQ(p.buf[6], PDP_DIRECTION_RESPONSES);
}

// --- Proxy update ------------------------------------------------------------------------

TEST(PdpProxyUpdate, EntriesOnTheHeap) {
    Packet none;
    // With a count of 0 the entries pointer may be null. The offset and the element size are then
    // 0 too, and the message ends after its 20 fixed bytes.
    ASSERT_EQ(pdp_add_device_proxy_update_request(&none.w, 3, 0, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(none.messages(), hex("0014 200F 0004 0008 0003 0000 0001 0000 0000 0000"));

    Packet two;
    const pdp_device_proxy_update_entry entries[2] = {{6, 1}, {7, 0x0203}};
    ASSERT_EQ(pdp_add_device_proxy_update_request(&two.w, 3, 2, entries), VEL_ERR_SUCCESS);
    // The payload length stays 8 because it covers the fixed fields only. The two 4-byte entries
    // follow behind it and count towards the message length: 20 + 2 * 4 = 28.
    EXPECT_EQ(two.messages(), hex("001C 200F 0004 0008 0003 0000"
                                  "0001 0002 0014 0004"   // 1, count, entries at 20, element size 4
                                  "0006 0001 0007 0203"));
    // A null pointer is refused as soon as the count says that there are entries to read.
    EXPECT_EQ(pdp_add_device_proxy_update_request(&two.w, 3, 2, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// --- Request ids -------------------------------------------------------------------------

TEST(PdpPsapBuilders, RefuseRequestIdZeroAndAMissingWriter) {
    Packet p;
    pdp_psap_device_basic_info info{};
    EXPECT_EQ(pdp_add_psap_device_basic_request(&p.w, 0, &info, false, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_add_psap_device_basic_request(nullptr, 1, &info, false, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_add_psap_device_enrol_status_response(&p.w, 0, 0, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_add_device_proxy_update_request(&p.w, 0, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
    // One check after all the calls is enough: had any of them added a message, the writer would
    // have moved past the 8-byte packet header.
    EXPECT_EQ(p.w.used, 8);
}

// --- Lookup ------------------------------------------------------------------------------

TEST(PdpPsapLookup, QuerySharesItsStringsThroughTheTable) {
    Packet p;
    pdp_message_write_info m{};
    // The message head must exist first, since the lookup functions write their payload and
    // strings through m. The 4 is the request id.
    ASSERT_EQ(pdp_packet_allocate_request_head(&p.w, &m, 0x2010, 4), VEL_ERR_SUCCESS);
    pdp_message_write_offset_table_entry entries[4]{};
    // Room for 4 strings, none recorded yet. The entries array is the caller's and must outlive
    // the use of the table.
    pdp_message_write_offset_table table{4, 0, entries};
    pdp_psap_lookup_info info{"svc", "name", "svc"};
    pdp_psap_lookup_writer lookup{};
    ASSERT_EQ(pdp_psap_lookup_message_init(&m, &info, &lookup, &table), VEL_ERR_SUCCESS);
    // The head item takes 12 bytes from 20 to 32, so the first string lands at 32 and takes 4. The
    // second starts at 36 and takes 8, ending the message at 44. The third equals the first, so it
    // reuses offset 32 and adds no bytes.
    EXPECT_EQ(p.messages(), hex("002C 2010 0004 0008 0004 0000"  // 44 bytes
                                "00000000 0014 0000"             // head item at 20
                                "000000000000 0020 0024 0020"    // first and third share 32, second at 36
                                "73766300"                       // at 32: "svc"
                                "6E616D65 00 000000"));          // at 36: "name"
    EXPECT_EQ(lookup.head_item, p.buf + 8 + 20);
    // Three strings were given but only two are recorded, since the repeated one was found in the
    // table.
    EXPECT_EQ(table.count, 2u);

    Packet q;
    // Points m at the new packet. Without this the next query would still be written through the
    // message in p.
    ASSERT_EQ(pdp_packet_allocate_request_head(&q.w, &m, 0x2010, 4), VEL_ERR_SUCCESS);
    pdp_psap_lookup_info only_second{"", "x", nullptr};
    ASSERT_EQ(pdp_psap_lookup_message_init_query(&m, &only_second), VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(q.buf + 8 + 20, q.buf + q.w.used), hex("000000000000 0000 0020 0000  7800 0000"));
    // The second string is required: leaving it null is refused even though the other two are
    // given.
    pdp_psap_lookup_info no_second{"a", nullptr, "b"};
    EXPECT_EQ(pdp_psap_lookup_message_init_query(&m, &no_second), VEL_ERR_INVALIDPARAMETER);
}

TEST(PdpPsapLookup, AnswersChainThroughTheHeap) {
    Bytes in = hex("0058 2010 0004 0004 0004 0000"   // 88 bytes, payload 4
                   "0010 0000"                       // payload: first answer at 16
                   // at 16: answer item
                   "00000000 002C 0048 004C 0000 0050 0000 0004 0054 1122334455667788"
                   // at 44: second answer item, no next
                   "00000000 0000 0000 0000 0000 0000 0000 0000 0000 0000000000000000"
                   "41 00 0000"                      // at 72: "A"
                   "42 00 0000"                      // at 76: "B"
                   "43 00 0000"                      // at 80: "C"
                   "DDCCBBAA");                      // at 84: data block
    pdp_message_read_info m = message_of(in);
    // The offset is the one stored in the payload. Asking for the full item size checks that the
    // whole 28-byte item fits, not just its first byte.
    const uint8_t* item = pdp_heap_resolve_sized(&m, 16, PDP_PSAP_LOOKUP_ANSWER_ITEM_SIZE);
    ASSERT_NE(item, nullptr);
    pdp_psap_lookup_answer a{};
    const uint8_t* next = nullptr;
    ASSERT_EQ(pdp_psap_lookup_message_read_next_answer(&m, &a, item, &next), VEL_ERR_SUCCESS);
    EXPECT_STREQ(a.strings[0], "A");
    EXPECT_STREQ(a.strings[1], "B");
    // Offset 0 stands for an absent string and is read as null, not as the start of the message.
    EXPECT_EQ(a.strings[2], nullptr);
    EXPECT_STREQ(a.strings[3], "C");
    EXPECT_EQ(a.data, in.data() + 84);
    EXPECT_EQ(a.data_length, 4);
    EXPECT_EQ(a.value[7], 0x88);
    ASSERT_EQ(next, in.data() + 44);
    // The same variable supplies the item and receives its successor, which is how a caller walks
    // the chain: repeat until it turns null.
    ASSERT_EQ(pdp_psap_lookup_message_read_next_answer(&m, &a, next, &next), VEL_ERR_SUCCESS);
    EXPECT_EQ(next, nullptr);
    // a still held the first answer, so this also shows that an item without data clears the
    // pointer left from the item before.
    EXPECT_EQ(a.data, nullptr);

    // A data block that runs past the message, one with no offset, an item outside the message.
    Bytes bad = in;
    // Changes the low byte of the data length, which is at byte 16 of the item that starts at 16.
    // Now 84 + 8 = 92 is beyond the 88 bytes of the message.
    bad[16 + 16 + 1] = 0x08;  // data length 8 at 84
    // The view must be made again for the copy: bad has its own memory, and item pointers are
    // checked against the message that m describes.
    m = message_of(bad);
    EXPECT_EQ(pdp_psap_lookup_message_read_next_answer(&m, &a, bad.data() + 16, nullptr), VEL_ERR_INVALIDDATA);
    // Clears the data offset while the length stays 8. A length without an offset is an error,
    // whereas both being 0 simply means no data.
    bad[16 + 18] = 0;
    bad[16 + 19] = 0;
    EXPECT_EQ(pdp_psap_lookup_message_read_next_answer(&m, &a, bad.data() + 16, nullptr), VEL_ERR_INVALIDDATA);
    // Byte 72 is inside the message, but a 28-byte item there would end at 100, past the end at
    // 88. The next call tries the other side, an item that begins in the header.
    EXPECT_EQ(pdp_psap_lookup_message_read_next_answer(&m, &a, bad.data() + 72, nullptr), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pdp_psap_lookup_message_read_next_answer(&m, &a, bad.data() + 4, nullptr), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pdp_psap_lookup_message_read_next_answer(&m, &a, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}
