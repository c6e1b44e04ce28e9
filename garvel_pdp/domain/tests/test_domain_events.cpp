/*
 * Checks the writers and readers of the domain policy, current domain and PAPI policy payloads
 * against hand-written wire bytes. `Request` builds a packet holding one request head, the writer
 * under test appends its payload, and the test compares the buffer before reading the same message
 * back. Messages that the writers would not produce, such as cut payloads or bad offsets, are
 * spelled out in hex and opened with `message_of`.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "garvel_pdp/domain/pdp_domain_events.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

namespace {

// One request packet in its own buffer. The message that `read_back` returns points at the member
// `reader`, so it must not be used after this object is gone, and a second `read_back` overwrites
// the reader behind the first result.
struct Request {
    uint8_t buf[256];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    // `capacity` may be less than the buffer, to make a writer run out of room, but never above
    // its 256 bytes.
    explicit Request(uint16_t opcode, uint16_t capacity = 256) {
        // A non-zero fill makes a byte that the writer skipped show up as EE in the comparisons,
        // where a zeroed buffer would hide it in padding and absent fields.
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(pdp_packet_init_write(&w, buf, capacity), VEL_ERR_SUCCESS);
        EXPECT_EQ(pdp_packet_allocate_request_head(&w, &m, opcode, 0x0042), VEL_ERR_SUCCESS);
    }
    // Leaves out the 8 bytes of packet head. The message head takes 12 more, which is why other
    // tests find the payload at `buf + 20`.
    Bytes message() const { return Bytes(buf + 8, buf + w.used); }
    pdp_message_read_info read_back() {
        pdp_packet_read_info r{};
        pdp_message_read_info rm{};
        EXPECT_EQ(pdp_packet_read_message_from_write_message(&r, &rm, &m), VEL_ERR_SUCCESS);
        reader = r;
        // The local `r` ends with this call, so the message is pointed at the member copy instead.
        rm.packet = &reader;
        return rm;
    }
    pdp_packet_read_info reader{};
};

// The record is opened on the vector's own storage, so callers keep the bytes in a named variable
// for as long as they read the message. The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
pdp_message_read_info message_of(const Bytes& bytes) {
    pdp_message_read_info m{};
    EXPECT_EQ(pdp_message_init_read(&m, bytes.data(), bytes.size()), VEL_ERR_SUCCESS);
    return m;
}

}  // namespace

// The wire's valid word is 0x29 = 0x01 local + 0x08 legacy adverts + 0x20 media encryption,
// although the event flags local alone. Whether a boolean is really there is told by its own
// presence byte, 0 here. The unflagged 9, 9, 1 and 0x5555 go out as zeros, and 0x1234 is cut to
// its low byte 0x34.
TEST(PdpDomainPolicy, BooleansAlwaysCarryTheirValidBits) {
    Request q(PDP_OPCODE_DOMAIN_POLICY_UPDATE_EVENT);
    pdp_domain_policy_event event{PDP_DOMAIN_POLICY_LOCAL, 0x1234, 9, 9, 1, 0x5555, 1};
    ASSERT_EQ(pdp_domain_policy_update_event_write_payload(&q.m, &event), VEL_ERR_SUCCESS);
    EXPECT_EQ(q.message(), hex("001C 2020 0004 0010 0042 0000"  // 28 bytes, payload 16
                               "00000029"   // valid: local, plus legacy adverts and media encryption
                               "34 00 00 00"  // local (low byte), adhoc, remote out, 0
                               "00 00 0000"   // legacy adverts: not present; tx routing tag
                               "00 00 0000"));  // media encryption: not present
    pdp_domain_policy_event back{};
    pdp_message_read_info m = q.read_back();
    ASSERT_EQ(pdp_domain_policy_update_event_read(&m, &back), VEL_ERR_SUCCESS);
    // Both booleans had their valid bits on the wire but presence bytes of 0, so the reader drops
    // those bits.
    EXPECT_EQ(back.valid, PDP_DOMAIN_POLICY_LOCAL);
    EXPECT_EQ(back.local, 0x34u);
}

TEST(PdpDomainPolicy, EveryFieldRoundTrips) {
    Request q(PDP_OPCODE_DOMAIN_POLICY_UPDATE_EVENT);
    pdp_domain_policy_event event{PDP_DOMAIN_POLICY_ALL, 1, 2, 3, 7, 0xBEEF, 0};
    ASSERT_EQ(pdp_domain_policy_update_event_write_payload(&q.m, &event), VEL_ERR_SUCCESS);
    // Legacy adverts, given as 7, travels as presence 01 and value 01. Media encryption travels as
    // 01 00, present and false, which differs from the 00 00 of an absent one.
    EXPECT_EQ(Bytes(q.buf + 20, q.buf + q.w.used), hex("0000003F 01 02 03 00 01 01 BEEF 01 00 0000"));
    pdp_domain_policy_event back{};
    pdp_message_read_info m = q.read_back();
    ASSERT_EQ(pdp_domain_policy_update_event_read(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.valid, PDP_DOMAIN_POLICY_ALL);
    EXPECT_EQ(back.adhoc, 2u);
    EXPECT_EQ(back.remote_out, 3u);
    EXPECT_EQ(back.legacy_adverts, 1u);
    EXPECT_EQ(back.tx_routing_tag, 0xBEEF);
    EXPECT_EQ(back.media_encryption, 0u);
}

TEST(PdpDomainPolicy, ReadingNeedsTheWholePayloadAndThePresenceBytes) {
    // Valid bits for both booleans, but only media encryption's presence byte set.
    Bytes in = hex("001C 2020 0004 0010 0001 0000"
                   "0000002A 00 07 00 00 00 01 0000 03 01 0000");
    pdp_message_read_info m = message_of(in);
    pdp_domain_policy_event event{};
    ASSERT_EQ(pdp_domain_policy_update_event_read(&m, &event), VEL_ERR_SUCCESS);
    // The valid word 0x2A is adhoc 0x02 + legacy adverts 0x08 + media encryption 0x20. Legacy
    // adverts is dropped for its presence byte of 0 even though its value byte is 1, while a
    // presence byte of 3 counts as present for media encryption.
    EXPECT_EQ(event.valid, PDP_DOMAIN_POLICY_ADHOC | PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION);
    EXPECT_EQ(event.adhoc, 7u);
    EXPECT_EQ(event.media_encryption, 1u);

    // A payload length of 12 where the fixed layout needs 16.
    Bytes short_payload = hex("0018 2020 0004 000C 0001 0000 0000002A 00000000 00000000");
    m = message_of(short_payload);
    EXPECT_EQ(pdp_domain_policy_update_event_read(&m, &event), VEL_ERR_INVALIDDATA);
    // All 16 bytes lie within the 28-byte message, but the head gives a payload length of 0; the
    // reader goes by that length and not by the bytes that follow.
    Bytes no_payload = hex("001C 2020 0004 0000 0001 0000 0000002A 00000000 00000000 00000000");
    m = message_of(no_payload);
    EXPECT_EQ(pdp_domain_policy_update_event_read(&m, &event), VEL_ERR_INVALIDDATA);

    Request q(PDP_OPCODE_DOMAIN_POLICY_UPDATE_EVENT);
    // 0x40 lies just above the six known bits, 0x3F. The writer must refuse it before taking any
    // room, so `used` stays as it was.
    pdp_domain_policy_event bad{0x40, 0, 0, 0, 0, 0, 0};
    uint16_t used = q.w.used;
    EXPECT_EQ(pdp_domain_policy_update_event_write_payload(&q.m, &bad), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(q.w.used, used);
}

TEST(PdpCurrentDomainInfo, NameAndIdTravelByTheirOwnWireBits) {
    pelix_domain_uuid id{};
    for (int i = 0; i < 16; ++i) {
        id.data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Request both(PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT);
    pdp_current_domain_info info{PDP_CURRENT_DOMAIN_INFO_ID | PDP_CURRENT_DOMAIN_INFO_NAME, "studio", id};
    ASSERT_EQ(pdp_current_domain_info_update_event_write(&both.m, &info), VEL_ERR_SUCCESS);
    // The fixed payload is 4 bytes of flags, 2 of name offset, 2 of zeros and 16 of id, 24 in all.
    // The name follows the payload, and its offset counts from the start of the message: 12 + 24 =
    // 36 = 0x24. With the NUL and one pad byte the message is 36 + 8 = 44 bytes.
    EXPECT_EQ(both.message(), hex("002C 2021 0004 0018 0042 0000"  // 44 bytes, payload 24
                                  "00000003"                       // wire: name 0x01, id 0x02
                                  "0024 0000"                      // name at 36
                                  "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
                                  "73747564696F 00 00"));          // "studio", NUL, pad
    pdp_current_domain_info back{};
    pdp_message_read_info m = both.read_back();
    ASSERT_EQ(pdp_current_domain_info_update_event_read(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.flags, PDP_CURRENT_DOMAIN_INFO_ID | PDP_CURRENT_DOMAIN_INFO_NAME);
    EXPECT_STREQ(back.name, "studio");
    EXPECT_EQ(std::memcmp(back.id.data, id.data, 16), 0);

    Request id_only(PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT);
    // `info.name` still holds "studio"; the flags alone decide what is written.
    info.flags = PDP_CURRENT_DOMAIN_INFO_ID;
    ASSERT_EQ(pdp_current_domain_info_update_event_write(&id_only.m, &info), VEL_ERR_SUCCESS);
    m = id_only.read_back();
    ASSERT_EQ(pdp_current_domain_info_update_event_read(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.flags, PDP_CURRENT_DOMAIN_INFO_ID);
    // `back` still held the name from the earlier read, so null here shows that the reader clears
    // a name the message lacks.
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(std::memcmp(back.id.data, id.data, 16), 0);

    Request name_only(PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT);
    info.flags = PDP_CURRENT_DOMAIN_INFO_NAME;
    ASSERT_EQ(pdp_current_domain_info_update_event_write(&name_only.m, &info), VEL_ERR_SUCCESS);
    m = name_only.read_back();
    ASSERT_EQ(pdp_current_domain_info_update_event_read(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.flags, PDP_CURRENT_DOMAIN_INFO_ID | PDP_CURRENT_DOMAIN_INFO_NAME)
        << "a named domain reads with its id field, here all zero";
    EXPECT_STREQ(back.name, "studio");
    // `info.id` was filled but not flagged, so it went out as zeros, and the reader replaced the
    // 0xA0 left in `back`.
    EXPECT_EQ(back.id.data[0], 0);

    // A sender that marks the name alone but fills the id: the id is taken.
    Bytes marked_name_only = hex("002C 2021 0004 0018 0042 0000"  // 44 bytes, payload 24
                                 "00000001"                       // wire: name 0x01 alone
                                 "0024 0000"                      // name at 36
                                 "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
                                 "73747564696F 00 00");           // "studio", NUL, pad
    pdp_message_read_info peer{};
    ASSERT_EQ(pdp_message_init_read(&peer, marked_name_only.data(), marked_name_only.size()), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_current_domain_info_update_event_read(&peer, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.flags, PDP_CURRENT_DOMAIN_INFO_ID | PDP_CURRENT_DOMAIN_INFO_NAME);
    EXPECT_STREQ(back.name, "studio");
    EXPECT_EQ(std::memcmp(back.id.data, id.data, 16), 0);
}

TEST(PdpCurrentDomainInfo, RefusedEvents) {
    Request q(PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT);
    uint16_t used = q.w.used;
    // No field flagged, an empty name and a null name are each refused with nothing added to the
    // packet.
    pdp_current_domain_info none{0, "x", {}};
    pdp_current_domain_info empty_name{PDP_CURRENT_DOMAIN_INFO_NAME, "", {}};
    pdp_current_domain_info no_name{PDP_CURRENT_DOMAIN_INFO_NAME, nullptr, {}};
    EXPECT_EQ(pdp_current_domain_info_update_event_write(&q.m, &none), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_current_domain_info_update_event_write(&q.m, &empty_name), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_current_domain_info_update_event_write(&q.m, &no_name), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(q.w.used, used);

    // Room for the two heads (8 + 12 = 20), the 24-byte fixed payload and 4 bytes more; the 16
    // characters of the name and its NUL do not fit.
    Request small(PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT, 20 + 24 + 4);
    pdp_current_domain_info long_name{PDP_CURRENT_DOMAIN_INFO_NAME, "longer than four", {}};
    EXPECT_EQ(pdp_current_domain_info_update_event_write(&small.m, &long_name), VEL_ERR_NOMEMORY);

    struct Case {
        const char* name;
        const char* message;
    };
    // Each message has sound framing, so `message_of` accepts it and the refusal comes from the
    // payload reader. Offset 8 falls inside the 12-byte message head. The name without NUL starts
    // at 36 and fills the message to its end at 40, where the search for the NUL has to stop. The
    // payload of 20 cuts the id to 12 bytes.
    const Case cases[] = {
        {"name offset before the payload", "0024 2021 0004 0018 0001 0000 00000001 0008 0000"
                                           "00000000000000000000000000000000"},
        {"name offset 0", "0024 2021 0004 0018 0001 0000 00000001 0000 0000 00000000000000000000000000000000"},
        {"name without NUL", "0028 2021 0004 0018 0001 0000 00000001 0024 0000 00000000000000000000000000000000"
                             "41424344"},
        {"payload of 20", "0020 2021 0004 0014 0001 0000 00000002 0000 0000 000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.message);
        pdp_message_read_info m = message_of(in);
        pdp_current_domain_info info{};
        EXPECT_EQ(pdp_current_domain_info_update_event_read(&m, &info), VEL_ERR_INVALIDDATA);
    }
}

TEST(PdpPapiPolicy, PayloadsCarryOnlyTheirFlaggedFields) {
    pdp_papi_policy_register reg{PDP_PAPI_POLICY_ID, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    Request r(0x3000);
    ASSERT_EQ(pdp_papi_policy_register__payload_write(&r.m, &reg), VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(r.buf + 20, r.buf + r.w.used), hex("00000001 0102030405060708090A0B0C0D0E0F10"));
    pdp_papi_policy_register reg_back{};
    pdp_message_read_info m = r.read_back();
    // Written by the register call and read by the deregister one: the two share a layout, 4 bytes
    // of flags and the 16-byte id.
    ASSERT_EQ(pdp_papi_policy_deregister__payload_read(&m, &reg_back), VEL_ERR_SUCCESS);
    EXPECT_EQ(reg_back.flags, PDP_PAPI_POLICY_ID);
    EXPECT_EQ(reg_back.id[15], 16);

    pdp_papi_policy_update update{PDP_PAPI_POLICY_VALUE | PDP_PAPI_POLICY_FLAGS, {0xFF}, 0x1F, 0xFFFFFFFF};
    Request u(0x3001);
    ASSERT_EQ(pdp_papi_policy_update__payload_write(&u.m, &update), VEL_ERR_SUCCESS);
    // The id given as 0xFF is not flagged and goes out as zeros. The value keeps its low 4 bits,
    // 0x1F to 0x0F, and the flag set its low 29, 0xFFFFFFFF to 0x1FFFFFFF.
    EXPECT_EQ(Bytes(u.buf + 20, u.buf + u.w.used), hex("00000006"                           // value, flag set
                                                       "00000000000000000000000000000000"   // no id
                                                       "0000000F"                           // 4 bits
                                                       "1FFFFFFF"));                        // 29 bits
    Bytes in = hex("0028 3001 0004 001C 0001 0000"
                   "00000007 000102030405060708090A0B0C0D0E0F FFFFFFF5 FFFFFFFF");
    m = message_of(in);
    pdp_papi_policy_update back{};
    ASSERT_EQ(pdp_papi_policy_update__payload_read(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.flags, 7u);
    // The reader masks as the writer does, so stray high bits from a peer are ignored: 0xFFFFFFF5
    // reads as 5.
    EXPECT_EQ(back.value, 5u);
    EXPECT_EQ(back.flag_set, 0x1FFFFFFFu);
    EXPECT_EQ(back.id[1], 1);

    // A payload of 24 stops after the value; the full layout is 4 + 16 + 4 + 4 = 28.
    Bytes short_update = hex("0024 3001 0004 0018 0001 0000 00000007 000102030405060708090A0B0C0D0E0F 00000000");
    m = message_of(short_update);
    EXPECT_EQ(pdp_papi_policy_update__payload_read(&m, &back), VEL_ERR_INVALIDDATA);
    // A payload of 16 leaves 12 bytes for the 16-byte id.
    Bytes short_register = hex("001C 3000 0004 0010 0001 0000 00000001 000102030405060708090A0B");
    m = message_of(short_register);
    EXPECT_EQ(pdp_papi_policy_register__payload_read(&m, &reg_back), VEL_ERR_INVALIDDATA);
}
