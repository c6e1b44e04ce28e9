// Metadata payloads and session notifications.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libs/transports/vtpv3/tests/vtpv3_test_util.h"
#include "libs/transports/vtpv3/vtpv3_pkt.h"

using vek_test::Bytes;
using vek_test::concat;
using vek_test::hex;
using vtpv3_test::LogCapture;
using vtpv3_test::Reader;
using vek_test::text_bytes;
using vtpv3_test::Writer;

namespace {

// A metadata packet of stream 0 around a JSON text, laid out by hand.
Bytes metadata_packet(const std::string& json, uint16_t stream = 0) {
    // The length field has 16 bits and the cast below would cut a longer text, so this helper is
    // for texts of up to 65535 bytes.
    const size_t n = json.size();
    return concat({{0x03, 0x80, 0x00, 0x02},  // version, metadata flag, byte 2, 2 words
                   vek_test::be16({stream, 0x0001}),                      // stream, counter
                   vek_test::be16({0x8000, static_cast<uint16_t>(n)}),  // JSON text, its length
                   text_bytes(json)});
}

// The result of reading one notification. Being zero-initialised, n shows both slots as ABSENT
// when the header is already refused.
struct Parsed {
    vel_error_t err;
    vtpv3_pkt_session_notification n;
};

Parsed parse_notification(const Bytes& packet) {
    Reader r(packet);
    Parsed p{};
    // The header has to be read first, because it tells the payload reader where the payload
    // starts and whether it is metadata at all.
    p.err = vtpv3_pkt_read_pkt_hdr(r.reader, nullptr);
    if (p.err == VEL_ERR_SUCCESS) {
        p.err = vtpv3_pkt_read_payload_session_notification(r.reader, &p.n);
    }
    return p;
}

// A key entry with fixed contents: nonce bytes 00 to 0F and an IV prefix ending in 01. With id 7
// and "fk-1" it matches kOneKeyText, so the two must be changed together.
vtpv3_pkt_key_info present_key(uint8_t id, const char* fki) {
    vtpv3_pkt_key_info k{};
    k.status = VTPV3_KEY_INFO_PRESENT;
    k.session_key_id = id;
    // snprintf cuts a long id to the field and always adds the terminator.
    std::snprintf(k.flow_key_id, sizeof k.flow_key_id, "%s", fki);
    for (uint8_t i = 0; i < 16; ++i) {
        k.nonce[i] = i;
    }
    k.iv_prefix[7] = 1;
    return k;
}

// The text is 118 bytes long, and the packets built around it carry that as 0076. Any edit to it
// changes that length too.
const char* const kOneKeyText =
    R"({"b":{"skn":{"k":[{"ski":7,"fki":"fk-1","non_16":"000102030405060708090a0b0c0d0e0f","ivp_8":"0000000000000001"},{}]}}})";

// The ASSERT returns only from this helper, not from the calling test. After success the cursor
// stands at 8, the size of a two-word header.
void write_header(Writer& w, uint16_t stream, uint16_t sequence) {
    vtpv3_pkt_hdr hdr{};
    hdr.metadata = 1;
    hdr.stream_id = stream;
    hdr.sequence = sequence;
    ASSERT_EQ(vtpv3_pkt_write_pkt_hdr(w.writer, &hdr), VEL_ERR_SUCCESS);
}

}  // namespace

// --- Metadata payload ---------------------------------------------------------------------

TEST(Vtpv3Metadata, WritesHeadAndCompactTextAfterTheHeader) {
    Writer w(64);
    write_header(w, 0, 1);
    json_t* body = json_pack("{s:i}", "x", 1);
    // After the body come a flag and value for "t", then a flag and value for "r". Here "t" is 5
    // and the flag of "r" is 0, so the text has no "r" member.
    vtpv3_pkt_metadata_body record{body, 1, 5, 0, 0};
    ASSERT_EQ(vtpv3_pkt_write_metadata_payload(w.writer, &record), VEL_ERR_SUCCESS);
    // Writing does not take over the body; the test still owns it and frees it.
    vtpv3_pkt_free_metadata_body(body);
    EXPECT_EQ(w.written(), concat({hex("03 80 00 02 0000 0001"  // packet header
                                       "80"                     // payload valid
                                       "00"                     // reserved
                                       "0013"),                 // 19 bytes of JSON follow
                                   text_bytes(R"({"b":{"x":1},"t":5})")}));
}

TEST(Vtpv3Metadata, ReadsBodyAndTheIntegerMembers) {
    const Bytes packet = concat({hex("03 80 00 02 0000 0001"  // packet header
                                     "80 00"                  // valid; reserved
                                     "0021"),                 // 33 bytes
                                 text_bytes(R"({"b":[1,2],"t":-7,"r":2147483647})")});
    Reader r(packet);
    ASSERT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, nullptr), VEL_ERR_SUCCESS);
    vtpv3_pkt_metadata_body out{};
    ASSERT_EQ(vtpv3_pkt_read_metadata_payload(r.reader, &out), VEL_ERR_SUCCESS);
    ASSERT_TRUE(json_is_array(out.body));
    EXPECT_EQ(json_array_size(out.body), 2u);
    // The has flags separate a member that was sent from one that was not, which the value alone
    // could not do for 0.
    EXPECT_EQ(out.has_t, 1u);
    EXPECT_EQ(out.t, -7);
    EXPECT_EQ(out.has_r, 1u);
    // The largest value a signed 32-bit member can hold.
    EXPECT_EQ(out.r, 2147483647);
    // The cursor ends behind the whole payload: 8 bytes of header, 4 of payload head and 33 of
    // JSON.
    EXPECT_EQ(r.cursor.position, packet.size());
    // A successful read hands the parsed body to the caller, who must free it. Freeing a null body
    // is allowed, so cleanup needs no check.
    vtpv3_pkt_free_metadata_body(out.body);
    vtpv3_pkt_free_metadata_body(nullptr);
}

TEST(Vtpv3Metadata, IgnoresMembersThatAreNotThirtyTwoBitIntegers) {
    // Here "t" has the wrong type and "r" is 2 to the power of 32, too large for the field.
    // Neither makes the packet fail; they are treated as not sent. A JSON null is still a body,
    // unlike a missing "b".
    const Bytes packet = metadata_packet(R"({"b":null,"t":"5","r":4294967296})");
    Reader r(packet);
    ASSERT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, nullptr), VEL_ERR_SUCCESS);
    vtpv3_pkt_metadata_body out{};
    ASSERT_EQ(vtpv3_pkt_read_metadata_payload(r.reader, &out), VEL_ERR_SUCCESS);
    EXPECT_TRUE(json_is_null(out.body));
    EXPECT_EQ(out.has_t, 0u);
    EXPECT_EQ(out.has_r, 0u);
    vtpv3_pkt_free_metadata_body(out.body);
}

TEST(Vtpv3Metadata, FindsThePayloadAtTheHeaderLength) {
    const Bytes packet = concat({hex("03 80 00 03 0000 0001"  // 3 words: 4 more header bytes
                                     "AABBCCDD"               // the rest of the header
                                     "80 00 0008"),
                                 text_bytes(R"({"b":42})")});
    // The payload is found from the word count in the header: 3 * 4 = 12, so its head starts at
    // byte 12 and the text at 16. A reader that assumed 8 would take AABBCCDD for the payload
    // head.
    Reader r(packet);
    ASSERT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, nullptr), VEL_ERR_SUCCESS);
    vtpv3_pkt_metadata_body out{};
    ASSERT_EQ(vtpv3_pkt_read_metadata_payload(r.reader, &out), VEL_ERR_SUCCESS);
    EXPECT_EQ(json_integer_value(out.body), 42);
    vtpv3_pkt_free_metadata_body(out.body);
}

TEST(Vtpv3Metadata, ReaderRefusesBadPayloads) {
    struct Case {
        const char* name;
        Bytes packet;
        vel_error_t expected;
        // Part of the expected log line. Several cases share one error code, so the message shows
        // which check refused the packet.
        const char* logged;
    };
    // The cases follow the order of the checks: metadata flag, payload head, valid bit, length,
    // outer braces, JSON syntax, then the body member. "[1]" fails at the braces, while {"b":}
    // passes them and fails in the parser. The line break after "incomplete metadata payload"
    // keeps that case from matching the similar message about the payload header.
    const Case cases[] = {
        {"not a metadata packet", hex("03 00 00 02 0000 0001  80 00 0002") + text_bytes("{}"),
         VEL_ERR_INVALIDSTATE, "non-metadata packet"},
        {"no room for the head", hex("03 80 00 02 0000 0001  80 00 00"), VEL_ERR_INVALIDDATA,
         "incomplete metadata payload header"},
        {"valid bit clear", hex("03 80 00 02 0000 0001  7F 00 0002") + text_bytes("{}"),
         VEL_ERR_INVALIDDATA, "valid flag not set"},
        {"length 3 over two bytes", hex("03 80 00 02 0000 0001  80 00 0003") + text_bytes("{}"),
         VEL_ERR_INVALIDDATA, "incomplete metadata payload\n"},
        {"length 3, third byte not }", hex("03 80 00 02 0000 0001  80 00 0003") + text_bytes("{}x"),
         VEL_ERR_INVALIDDATA, "Invalid json payload object"},
        {"empty text", hex("03 80 00 02 0000 0001  80 00 0000"), VEL_ERR_INVALIDDATA,
         "Invalid json payload object"},
        {"an array", metadata_packet("[1]"), VEL_ERR_INVALIDDATA, "Invalid json payload object"},
        {"broken JSON", metadata_packet(R"({"b":})"), VEL_ERR_INVALIDDATA,
         "Failed to parse json payload"},
        {"two objects", metadata_packet(R"({"b":1}{"b":2})"), VEL_ERR_INVALIDDATA,
         "Failed to parse json payload"},
        {"no body", metadata_packet(R"({"t":1})"), VEL_ERR_SYSTEM, "Failed to parse body field"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a message logged by an earlier one cannot satisfy this
        // check.
        LogCapture log;
        Reader r(c.packet);
        ASSERT_EQ(vtpv3_pkt_read_pkt_hdr(r.reader, nullptr), VEL_ERR_SUCCESS) << c.name;
        vtpv3_pkt_metadata_body out{};
        EXPECT_EQ(vtpv3_pkt_read_metadata_payload(r.reader, &out), c.expected) << c.name;
        // No refusal hands out a body, so the caller has nothing to free on an error.
        EXPECT_EQ(out.body, nullptr) << c.name;
        EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, c.logged)) << c.name;
    }
}

TEST(Vtpv3Metadata, ReaderNeedsTheHeaderFirst) {
    const Bytes packet = metadata_packet(R"({"b":1})");
    Reader r(packet);
    vtpv3_pkt_metadata_body out{};
    // The packet itself is well formed. The read fails because the reader does not yet know the
    // header, so the state is at fault and not the data.
    EXPECT_EQ(vtpv3_pkt_read_metadata_payload(r.reader, &out), VEL_ERR_INVALIDSTATE);
}

TEST(Vtpv3Metadata, WriterRefusesWhatDoesNotFit) {
    json_t* body = json_pack("{s:i}", "x", 1);
    const vtpv3_pkt_metadata_body record{body, 0, 0, 0, 0};
    {
        LogCapture log;
        // The payload head takes 4 bytes and only 3 are left after the header.
        Writer w(11);  // header and 3 bytes
        write_header(w, 0, 0);
        EXPECT_EQ(vtpv3_pkt_write_metadata_payload(w.writer, &record), VEL_ERR_NOMEMORY);
        EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, "payload hdr. Pkt buffer too small"));
        // A failed write leaves the cursor at the end of the header, so no half-written payload
        // counts as part of the packet.
        EXPECT_EQ(w.cursor.position, 8u);
    }
    {
        LogCapture log;
        // One byte short for the text. The head would fit, but the cursor still goes back to 8.
        Writer w(8 + 4 + 12);  // {"b":{"x":1}} is 13 bytes
        write_header(w, 0, 0);
        EXPECT_EQ(vtpv3_pkt_write_metadata_payload(w.writer, &record), VEL_ERR_NOMEMORY);
        EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, "payload body. Pkt too small"));
        EXPECT_EQ(w.cursor.position, 8u);
    }
    {
        // An exact fit: 8 + 4 + 13 = 25 bytes, so the text needs no spare byte for a terminator.
        Writer w(8 + 4 + 13);
        write_header(w, 0, 0);
        EXPECT_EQ(vtpv3_pkt_write_metadata_payload(w.writer, &record), VEL_ERR_SUCCESS);
        EXPECT_EQ(w.cursor.position, 25u);
    }
    {
        Writer w(64);
        // A record without a body cannot be written, since "b" is the one member a payload must
        // have.
        const vtpv3_pkt_metadata_body none{nullptr, 0, 0, 0, 0};
        EXPECT_EQ(vtpv3_pkt_write_metadata_payload(w.writer, &none), VEL_ERR_SYSTEM);
    }
    // The same body served all the writers above and is freed once, at the end.
    vtpv3_pkt_free_metadata_body(body);
}

TEST(Vtpv3Metadata, WriterRefusesATextLongerThanItsLengthField) {
    // Wrapped as {"b":"..."} the text has 70008 bytes, more than the 65535 a 16-bit length can
    // state. Cut to 16 bits it would read 4472, and the receiver would take only a piece of the
    // text.
    std::string big(70000, 'a');
    json_t* body = json_string(big.c_str());
    const vtpv3_pkt_metadata_body record{body, 0, 0, 0, 0};
    // The buffer is large enough for the text, so the refusal can only come from the length field.
    Writer w(80000);
    write_header(w, 0, 0);
    EXPECT_EQ(vtpv3_pkt_write_metadata_payload(w.writer, &record), VEL_ERR_INVALIDPARAMETER);
    vtpv3_pkt_free_metadata_body(body);
}

// --- Session notification: writing --------------------------------------------------------

TEST(Vtpv3SessionNotification, WritesAPresentKeyAndAnEmptySlotByteExact) {
    Writer w(1500);
    write_header(w, 0x0003, 0x0002);
    vtpv3_pkt_session_notification n{};
    // Compared with a text written by hand, so the order of the members, the lower-case hex digits
    // and the missing spaces are all fixed by this test.
    n.keys[0] = present_key(7, "fk-1");
    n.keys[1].status = VTPV3_KEY_INFO_NO_KEY;
    ASSERT_EQ(vtpv3_pkt_write_payload_session_notification(w.writer, &n), VEL_ERR_SUCCESS);
    EXPECT_EQ(w.written(), concat({hex("03 80 00 02"  // version, metadata, byte 2, 2 words
                                       "0003"         // stream identifier
                                       "0002"         // notification counter
                                       "80 00"        // payload valid; reserved
                                       "0076"),       // 118 bytes of JSON
                                   text_bytes(kOneKeyText)}));
}

TEST(Vtpv3SessionNotification, WritesAbsentSlotsAsNull) {
    Writer w(1500);
    write_header(w, 0, 1);
    // Zero-initialised, so slot 0 has status 0, which is ABSENT and written as null. NO_KEY is
    // written as {}; the reader treats the two differently.
    vtpv3_pkt_session_notification n{};
    n.keys[1].status = VTPV3_KEY_INFO_NO_KEY;
    ASSERT_EQ(vtpv3_pkt_write_payload_session_notification(w.writer, &n), VEL_ERR_SUCCESS);
    EXPECT_EQ(w.written(), concat({hex("03 80 00 02 0000 0001  80 00 001D"),  // 29 bytes
                                   text_bytes(R"({"b":{"skn":{"k":[null,{}]}}})")}));
}

TEST(Vtpv3SessionNotification, WriterRefusesAnUnknownStatus) {
    LogCapture log;
    Writer w(1500);
    write_header(w, 0, 1);
    vtpv3_pkt_session_notification n{};
    // Slot 0 is fine and only the second entry is wrong, yet nothing of the payload remains: the
    // cursor stays behind the header.
    n.keys[1].status = 3;
    EXPECT_EQ(vtpv3_pkt_write_payload_session_notification(w.writer, &n), VEL_ERR_SYSTEM);
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, "Unknown key info status 3"));
    EXPECT_EQ(w.cursor.position, 8u);
}

TEST(Vtpv3SessionNotification, WriterCutsAnUnterminatedFlowKeyIdAtItsField) {
    Writer w(1500);
    write_header(w, 0, 1);
    vtpv3_pkt_session_notification n{};
    n.keys[0] = present_key(1, "");
    // Overwrites the terminator as well, so a writer that looked for the end of the string would
    // run on into the next field.
    std::memset(n.keys[0].flow_key_id, 'z', sizeof n.keys[0].flow_key_id);  // no NUL
    ASSERT_EQ(vtpv3_pkt_write_payload_session_notification(w.writer, &n), VEL_ERR_SUCCESS);
    Bytes packet = w.written();
    Parsed p = parse_notification(packet);
    ASSERT_EQ(p.err, VEL_ERR_SUCCESS);
    // 36 characters come back, the longest id the format allows.
    EXPECT_EQ(std::string(p.n.keys[0].flow_key_id), std::string(36, 'z'));
}

// --- Session notification: reading --------------------------------------------------------

TEST(Vtpv3SessionNotification, ReadsTheHandWrittenFixture) {
    // Read from a packet laid out by hand and not by the writer, so a mistake shared by writer and
    // reader cannot hide here.
    const Bytes packet =
        concat({hex("03 80 00 02 0003 0002  80 00 0076"), text_bytes(kOneKeyText)});
    Parsed p = parse_notification(packet);
    ASSERT_EQ(p.err, VEL_ERR_SUCCESS);
    const auto& k = p.n.keys[0];
    EXPECT_EQ(k.status, VTPV3_KEY_INFO_PRESENT);
    EXPECT_EQ(k.session_key_id, 7);
    EXPECT_STREQ(k.flow_key_id, "fk-1");
    EXPECT_EQ(Bytes(k.nonce, k.nonce + 16), hex("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(Bytes(k.iv_prefix, k.iv_prefix + 8), hex("0000000000000001"));
    EXPECT_EQ(p.n.keys[1].status, VTPV3_KEY_INFO_NO_KEY);
}

TEST(Vtpv3SessionNotification, RoundTripsBothSlots) {
    Writer w(1500);
    write_header(w, 9, 4);
    vtpv3_pkt_session_notification in{};
    // 255 is the largest id that fits in its 8-bit field; the smaller ids elsewhere would not show
    // a sign error.
    in.keys[0] = present_key(255, "group-a");
    in.keys[1] = present_key(1, "123456789012345678901234567890123456");  // 36: the most
    in.keys[1].nonce[15] = 0xFF;
    ASSERT_EQ(vtpv3_pkt_write_payload_session_notification(w.writer, &in), VEL_ERR_SUCCESS);
    Bytes packet = w.written();
    Parsed p = parse_notification(packet);
    ASSERT_EQ(p.err, VEL_ERR_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p.n.keys[i].status, in.keys[i].status);
        EXPECT_EQ(p.n.keys[i].session_key_id, in.keys[i].session_key_id);
        EXPECT_STREQ(p.n.keys[i].flow_key_id, in.keys[i].flow_key_id);
        EXPECT_EQ(0, std::memcmp(p.n.keys[i].nonce, in.keys[i].nonce, 16));
        EXPECT_EQ(0, std::memcmp(p.n.keys[i].iv_prefix, in.keys[i].iv_prefix, 8));
    }
}

TEST(Vtpv3SessionNotification, ReadsEachFormOfEntry) {
    // The session key id 263 is 0x107, beyond 8 bits. The entry is still accepted and keeps the
    // low byte, which is 7.
    const std::string key =
        R"({"ski":263,"fki":"f","non_16":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","ivp_8":"0102030405060708"})";
    struct Case {
        const char* name;
        std::string entry;
        uint32_t status;
    };
    // Only a JSON null means ABSENT. Anything else without a usable "ski", even a number or a
    // text, counts as a slot without a key and is not an error.
    const Case cases[] = {
        {"null", "null", VTPV3_KEY_INFO_ABSENT},
        {"empty object", "{}", VTPV3_KEY_INFO_NO_KEY},
        {"a number", "5", VTPV3_KEY_INFO_NO_KEY},
        {"a text", R"("k")", VTPV3_KEY_INFO_NO_KEY},
        {"no ski", R"({"fki":"f"})", VTPV3_KEY_INFO_NO_KEY},
        {"ski null", R"({"ski":null,"fki":"f"})", VTPV3_KEY_INFO_NO_KEY},
        {"key info", key, VTPV3_KEY_INFO_PRESENT},
    };
    for (const auto& c : cases) {
        Parsed p =
            parse_notification(metadata_packet(R"({"b":{"skn":{"k":[)" + c.entry + R"(,null]}}})"));
        ASSERT_EQ(p.err, VEL_ERR_SUCCESS) << c.name;
        EXPECT_EQ(p.n.keys[0].status, c.status) << c.name;
        EXPECT_EQ(p.n.keys[1].status, VTPV3_KEY_INFO_ABSENT) << c.name;
    }
    // The full entry is now in second place behind a null, which shows that the position in the
    // array picks the slot.
    Parsed p = parse_notification(metadata_packet(R"({"b":{"skn":{"k":[null,)" + key + "]}}}"));
    ASSERT_EQ(p.err, VEL_ERR_SUCCESS);
    EXPECT_EQ(p.n.keys[1].session_key_id, 263 & 0xFF);  // the low 8 bits
    EXPECT_EQ(p.n.keys[1].nonce[0], 0xFF);              // upper-case digits too
    EXPECT_EQ(p.n.keys[1].iv_prefix[7], 0x08);
}

TEST(Vtpv3SessionNotification, OneEntryLeavesSlotOneAbsentAndWarns) {
    LogCapture log;
    // A short array is accepted with a warning, and the slot without an entry becomes ABSENT.
    // Applying it therefore leaves that slot as it was.
    Parsed p = parse_notification(metadata_packet(R"({"b":{"skn":{"k":[{}]}}})"));
    ASSERT_EQ(p.err, VEL_ERR_SUCCESS);
    EXPECT_EQ(p.n.keys[0].status, VTPV3_KEY_INFO_NO_KEY);
    EXPECT_EQ(p.n.keys[1].status, VTPV3_KEY_INFO_ABSENT);
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_WARNING, "has 1 key infos, expected 2."));
}

TEST(Vtpv3SessionNotification, ThreeEntriesWarnAndOnlyTheFirstTwoAreRead) {
    LogCapture log;
    // The third entry would be refused if it were read.
    Parsed p =
        parse_notification(metadata_packet(R"({"b":{"skn":{"k":[{},null,{"ski":1,"fki":5}]}}})"));
    ASSERT_EQ(p.err, VEL_ERR_SUCCESS);
    EXPECT_EQ(p.n.keys[0].status, VTPV3_KEY_INFO_NO_KEY);
    EXPECT_EQ(p.n.keys[1].status, VTPV3_KEY_INFO_ABSENT);
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_WARNING, "has 3 key infos, expected 2."));
}

TEST(Vtpv3SessionNotification, ABodyWithoutSknIsNotFound) {
    // NOTFOUND separates metadata of some other kind from a broken notification. A body that is
    // not even an object gives the same answer.
    Parsed p = parse_notification(metadata_packet(R"({"b":{"other":{}}})"));
    EXPECT_EQ(p.err, VEL_ERR_NOTFOUND);
    p = parse_notification(metadata_packet(R"({"b":7})"));
    EXPECT_EQ(p.err, VEL_ERR_NOTFOUND);
}

TEST(Vtpv3SessionNotification, RefusesMalformedNotifications) {
    const std::string nonce = R"("non_16":"000102030405060708090a0b0c0d0e0f")";
    const std::string ivp = R"("ivp_8":"0000000000000001")";
    // Builds a notification whose first entry has the given parts, so that a case can spoil one
    // part and keep the others valid. The nonce and IV arguments are whole JSON members, name
    // included.
    auto entry = [&](const std::string& fki, const std::string& n, const std::string& i) {
        return R"({"b":{"skn":{"k":[{"ski":1,"fki":")" + fki + "\"," + n + "," + i + "},{}]}}}";
    };
    struct Case {
        const char* name;
        std::string json;
        vel_error_t expected;
        const char* logged;
    };
    // Three groups: a wrong shape of "skn" or "k", an entry with a member missing or of the wrong
    // type, and members with bad contents. The hex texts must have exactly two digits per byte, so
    // 15 digits are too few for the 8-byte prefix and 18, though an even number, make 9 bytes.
    const Case cases[] = {
        {"skn not an object", R"({"b":{"skn":[]}})", VEL_ERR_INVALIDDATA, "Unable to unpack body"},
        {"skn without k", R"({"b":{"skn":{}}})", VEL_ERR_INVALIDDATA, "Unable to unpack body"},
        {"k not an array", R"({"b":{"skn":{"k":{}}}})", VEL_ERR_INVALIDDATA,
         "Unable to unpack body"},
        {"ski a text", R"({"b":{"skn":{"k":[{"ski":"1","fki":"f","non_16":"","ivp_8":""},{}]}}})",
         VEL_ERR_INVALIDDATA, "Failed to unpack key_info entry 0"},
        {"no ivp_8", R"({"b":{"skn":{"k":[{},{"ski":1,"fki":"f","non_16":""}]}}})",
         VEL_ERR_INVALIDDATA, "Failed to unpack key_info entry 1"},
        {"fki of 37", entry(std::string(37, 'a'), nonce, ivp), VEL_ERR_INVALIDDATA,
         "Flow Key ID string exceeds max length"},
        {"ivp_8 of 15 digits", entry("f", nonce, R"("ivp_8":"000000000000001")"),
         VEL_ERR_INVALIDDATA, "Failed to convert IV hex str '000000000000001'"},
        {"ivp_8 of 18 digits", entry("f", nonce, R"("ivp_8":"000000000000000100")"),
         VEL_ERR_INVALIDDATA, "Failed to convert IV hex str"},
        {"ivp_8 not hex", entry("f", nonce, R"("ivp_8":"00000000000000g1")"), VEL_ERR_INVALIDDATA,
         "Failed to convert IV hex str"},
        {"empty nonce", entry("f", R"("non_16":"")", ivp), VEL_ERR_INVALIDDATA,
         "Failed to convert nonce hex str ''"},
        {"nonce of 31 digits", entry("f", R"("non_16":"000102030405060708090a0b0c0d0e0")", ivp),
         VEL_ERR_INVALIDDATA, "Failed to convert nonce hex str"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Parsed p = parse_notification(metadata_packet(c.json));
        EXPECT_EQ(p.err, c.expected) << c.name;
        EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, c.logged)) << c.name;
        // A refused notification leaves nothing to apply.
        EXPECT_EQ(p.n.keys[0].status, VTPV3_KEY_INFO_ABSENT) << c.name;
        // Both slots are ABSENT even where only one entry was bad. In the case without "ivp_8"
        // slot 0 is a valid {}, which would read as NO_KEY and clear the receiver's slot if it
        // were applied.
        EXPECT_EQ(p.n.keys[1].status, VTPV3_KEY_INFO_ABSENT) << c.name;
    }
    // The counterpart to the id of 37: with 36 characters the same builder gives an accepted text,
    // so the refusals above come from the spoiled part.
    Parsed ok = parse_notification(metadata_packet(entry(std::string(36, 'a'), nonce, ivp)));
    EXPECT_EQ(ok.err, VEL_ERR_SUCCESS);
}

// --- A receive flow taking a notification -------------------------------------------------

namespace {

// Both values are taken as already being in network order and are stored unchanged.
vel_sockaddr inet(uint32_t addr_netorder, uint16_t port_netorder) {
    vel_sockaddr sa{};
    sa.len = VEL_SOCKADDR_INET_LEN;
    sa.family = VEL_AF_INET;
    sa.in.addr = addr_netorder;
    sa.in.port = port_netorder;
    return sa;
}

}  // namespace

TEST(Vtpv3FlowNotification, AcceptsOnlyTheTransmitterOnTheFlowsStream) {
    const Bytes packet =
        concat({hex("03 80 00 02 0003 0002  80 00 0076"), text_bytes(kOneKeyText)});
    // On a little-endian host the port 0x3930 is stored as 30 39, which is 12345. The cases below
    // change only the last byte of the address or of the port.
    const vel_sockaddr transmitter = inet(0x0A01A8C0, 0x3930);
    struct Case {
        const char* name;
        vel_sockaddr source;
        vel_sockaddr transmitter;
        uint16_t stream;
        vel_error_t expected;
    };
    // Host and port must both match. A transmitter that is not yet known, given as an all-zero
    // address, is reported as a state error and not as a foreign sender. The packet carries stream
    // 3, so a flow on stream 4 refuses it even from the right source.
    const Case cases[] = {
        {"the transmitter", transmitter, transmitter, 3, VEL_ERR_SUCCESS},
        {"another host", inet(0x0B01A8C0, 0x3930), transmitter, 3, VEL_ERR_ACCES},
        {"another port", inet(0x0A01A8C0, 0x3A30), transmitter, 3, VEL_ERR_ACCES},
        {"no transmitter yet", transmitter, vel_sockaddr{}, 3, VEL_ERR_INVALIDSTATE},
        {"another stream", transmitter, transmitter, 4, VEL_ERR_INVALIDDATA},
    };
    for (const auto& c : cases) {
        vtpv3_pkt_session_notification n{};
        // A value that no notification produces. If it were still there after a refusal, the
        // caller could apply stale contents.
        n.keys[0].status = 9;  // must not survive a refusal
        EXPECT_EQ(vtpv3_read_flow_session_notification__control(
                      packet.data(), packet.size(), &c.source, &c.transmitter, c.stream, &n),
                  c.expected)
            << c.name;
        EXPECT_EQ(n.keys[0].status,
                  c.expected == VEL_ERR_SUCCESS ? VTPV3_KEY_INFO_PRESENT : VTPV3_KEY_INFO_ABSENT)
            << c.name;
    }
}

TEST(Vtpv3FlowNotification, RefusesAPacketWithoutTheMetadataFlag) {
    // The second byte is 00 in place of 80. Source and stream both match, so the flag alone
    // decides. The flow reader reports this as bad data, while the payload reader gives a state
    // error for the same kind of packet.
    Bytes packet = concat({hex("03 00 00 02 0000 0002  80 00 0076"), text_bytes(kOneKeyText)});
    const vel_sockaddr t = inet(0x0100007F, 0x3930);
    vtpv3_pkt_session_notification n{};
    EXPECT_EQ(
        vtpv3_read_flow_session_notification__control(packet.data(), packet.size(), &t, &t, 0, &n),
        VEL_ERR_INVALIDDATA);
}

TEST(Vtpv3FlowNotification, ApplyStoresClearsOrLeavesEachSlot) {
    pelix_media_session_params_aes256_t slots[2]{};
    // Non-zero ids in both slots make the three outcomes distinct: overwritten, cleared to zero,
    // or left as they were.
    slots[0].session_key_id = 99;
    slots[1].session_key_id = 98;
    vtpv3_pkt_session_notification n{};
    n.keys[0] = present_key(5, "grp");
    // Slot 0 is PRESENT and takes over all its parameters; slot 1 is ABSENT and keeps its 98.
    vtpv3_session_notification_apply(&n, &slots[0], &slots[1]);
    EXPECT_EQ(slots[0].session_key_id, 5);
    EXPECT_STREQ(slots[0].flow_key_id, "grp");
    EXPECT_EQ(slots[0].nonce.bytes[15], 15);
    EXPECT_EQ(slots[0].iv_prefix[7], 1);
    EXPECT_EQ(slots[1].session_key_id, 98);  // status 0: untouched

    // Only the status changes, and the old parameters stay in the entry. The slot must still be
    // cleared, so the status decides and not the contents.
    n.keys[0].status = VTPV3_KEY_INFO_NO_KEY;
    vtpv3_session_notification_apply(&n, &slots[0], &slots[1]);
    const pelix_media_session_params_aes256_t zero{};
    // Compares the whole structure, so a flow key id, nonce or prefix left over from the earlier
    // key would show as well.
    EXPECT_EQ(0, std::memcmp(&slots[0], &zero, sizeof zero));
}
