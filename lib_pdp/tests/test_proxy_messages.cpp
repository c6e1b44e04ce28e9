/*
 * Tests the writers and readers of the device-internal hello and update messages, requests and
 * responses, against hand-written big-endian hex. A writer test fills an info struct, adds it to a
 * fresh Packet and compares the resulting bytes; most then pass the packet's first message to the
 * matching reader and check the fields. Reads of update requests start from kFullUpdate instead,
 * so a mistake shared by writer and reader can't cancel out. kFullUpdate, full_update() and the
 * offsets in cut_update() describe one layout and must change together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_pdp/pdp_proxy_messages.h"
#include "lib_pdp/tests/pdp_test_packet.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

using pdp_test::message_of;
using pdp_test::Packet;

namespace {

// No byte repeats within either id, so a shifted, reversed or truncated copy shows up in the
// comparison. The same bytes are spelled out in kFullUpdate and have to match it.
const uint8_t kDeviceId[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
const uint8_t kDomainId[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// An update of every field the proxy sends, for component 32 (request id 9).
const char* const kFullUpdate =
    "0070 2EFC 0004 0060 0009 0000"  // 112 bytes: 108 and a 4-byte heap
    "0053175B"                       // valid: 0,1,3,4,6,8-10,12,16,17,20,22
    "0020 05 00"                     // component 32; enrolled and connected
    "00000002"                       // connection id
    "01 00 02 00"                    // access policies local, adhoc, remote
    "00000016 00000004"              // component connections, own flags
    "00000101 00000301"              // interface policy value and mask
    "00000000 00000000"              // second value and mask: not sent
    "0011223344556677"               // device id
    "0000000000000000"               // 8-byte id: not sent
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
    "03 07"  // read only, reset serial 7
    "FFFF"   // tx routing tag
    "006C"   // domain name at 108
    "01 00"  // OEM read-only
    "00000000000000000000000000000000"
    "646F6D00";  // "dom"

// The struct form of kFullUpdate. Fields left at zero by the initialiser, such as the group id and
// the second mask, are the ones that message marks as not sent. The pointers refer to file-level
// arrays and a string literal, so they stay valid after the return.
pdp_device_internal_update_info full_update() {
    pdp_device_internal_update_info u{};
    u.component_id = 32;
    u.enrolled = 1;
    u.connected = 1;
    u.component_connections = 0x16;
    u.own_connection_flags = 0x4;
    u.interface_policy_value = 0x101;
    u.interface_policy_mask = PDP_DEVICE_INTERNAL_POLICY_MASK;
    u.connection_id = 2;
    u.device_id = kDeviceId;
    u.domain_id = kDomainId;
    u.domain_name_valid = 1;
    u.domain_name = "dom";
    u.access_policies_valid = 1;
    u.access_policy_local = 1;
    u.access_policy_adhoc = 0;
    u.access_policy_remote = 2;
    u.persistence_valid = 1;
    u.read_only = 1;
    u.reset_serial = 7;
    u.tx_routing_tag_valid = 1;
    // Goes out as FFFF and must come back as -1, which checks that the 16-bit tag keeps its sign.
    u.tx_routing_tag = -1;
    u.oem_read_only_valid = 1;
    u.oem_read_only = 1;
    return u;
}

// The full update cut to `length` bytes, with another valid word.
Bytes cut_update(uint16_t length, uint32_t valid) {
    // Usable lengths run from 16, which still holds the valid word at offset 12, to 108, where the
    // domain name begins. Past 108 the size written below would count name bytes, which the full
    // message leaves out: 112 bytes long, yet a payload size of 0x60 = 96.
    Bytes bytes = hex(kFullUpdate);
    bytes.resize(length);
    // The header has to agree with the shortened buffer, otherwise the message could be rejected
    // before the reader under test sees it.
    vel_store_be16(bytes.data(), length);
    // The 12 bytes taken off are the 8-byte header plus the request id and status. A cut to 88
    // gives 76.
    vel_store_be16(bytes.data() + 6, static_cast<uint16_t>(length - 12));  // payload size
    vel_store_be32(bytes.data() + 12, valid);
    return bytes;
}

}  // namespace

// --- Hello ---------------------------------------------------------------------------------

TEST(PdpDeviceInternalHello, StaticRequestCarriesNeitherCountNorName) {
    Packet p;
    // Initialiser order is component id, id count, dynamic, name, keepalive. With dynamic at 0 the
    // writer has to drop the count and the name although both are filled in.
    pdp_device_internal_hello_info info{5, 3, 0, "ignored", 0};
    ASSERT_EQ(pdp_add_device_internal_hello_request(&p.w, 7, &info), VEL_ERR_SUCCESS);
    // Length 0x20 = 32 is 8 bytes of header, 4 of request id and status, and 0x14 = 20 of payload.
    // The 3 in the second payload word is not the id count: the next test sends 8 ids and has the
    // same word.
    EXPECT_EQ(p.messages(), hex("0020 2EFF 0004 0014 0007 0000"
                                "00000000 00000003 00000000"  // nothing valid; 3; no flags
                                "0005 0000 0000 0000"));      // component 5
    pdp_message_read_info m = p.first_message();
    uint16_t id = 0;
    pdp_device_internal_hello_info back{};
    ASSERT_EQ(pdp_read_device_internal_hello_request(&m, &id, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(back.component_id, 5);
    EXPECT_EQ(back.dynamic, 0u);
    EXPECT_EQ(back.dynamic_id_count, 0);
    EXPECT_EQ(back.name, nullptr);
}

TEST(PdpDeviceInternalHello, DynamicKeepaliveWithName) {
    Packet p;
    pdp_device_internal_hello_info info{40, 8, 1, "ulka_x", 1};
    // The two bytes of request id 0x0102 differ, so a swapped byte order would fail here.
    ASSERT_EQ(pdp_add_device_internal_hello_request(&p.w, 0x0102, &info), VEL_ERR_SUCCESS);
    // The name adds 8 bytes to the length (0x28 = 40) but nothing to the payload size, still 20.
    // Its six letters and terminator make 7 bytes, and one zero pads them to 8. The name offset
    // 0x20 = 32 counts from the start of the message.
    EXPECT_EQ(p.messages(), hex("0028 2EFF 0004 0014 0102 0000"
                                "00000003 00000003 00000003"  // count and name; dynamic, keepalive
                                "0028 0008 0020 0000"         // id 40, 8 ids, name at 32
                                "756C6B615F780000"));         // "ulka_x"
    pdp_message_read_info m = p.first_message();
    pdp_device_internal_hello_info back{};
    // The request id output is optional: a null pointer is accepted and the rest is still read.
    ASSERT_EQ(pdp_read_device_internal_hello_request(&m, nullptr, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.component_id, 40);
    EXPECT_EQ(back.dynamic_id_count, 8);
    EXPECT_EQ(back.dynamic, 1u);
    EXPECT_EQ(back.keepalive, 1u);
    EXPECT_STREQ(back.name, "ulka_x");
}

TEST(PdpDeviceInternalHello, WriterRefusals) {
    const std::string name32(32, 'n');
    const std::string name33(33, 'n');
    // 32 characters is the longest name accepted. Component id 0 is allowed here because the hello
    // is dynamic.
    pdp_device_internal_hello_info ok{0, 1, 1, name32.c_str(), 0};
    pdp_device_internal_hello_info long_name{0, 1, 1, name33.c_str(), 0};
    Packet p;
    EXPECT_EQ(pdp_add_device_internal_hello_request(&p.w, 1, &ok), VEL_ERR_SUCCESS);
    Packet q;
    EXPECT_EQ(pdp_add_device_internal_hello_request(&q.w, 1, &long_name), VEL_ERR_INVALIDPARAMETER);
    // A hello request needs a non-zero id, whereas a response may carry 0, as the refusal in the
    // next test does.
    EXPECT_EQ(pdp_add_device_internal_hello_request(&q.w, 0, &ok), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_add_device_internal_hello_request(nullptr, 1, &ok), VEL_ERR_INVALIDPARAMETER);
    // Of the 48 bytes, 8 go to the packet header and 32 to the fixed part, leaving 8 for the 32
    // characters and terminator. Lack of room is reported as VEL_ERR_NOMEMORY, apart from the
    // bad-argument error above.
    Packet small(8 + 32 + 8);  // the fixed part fits, a 33-byte name does not
    EXPECT_EQ(pdp_add_device_internal_hello_request(&small.w, 1, &ok), VEL_ERR_NOMEMORY);
}

TEST(PdpDeviceInternalHello, Responses) {
    Packet accepted;
    // Initialiser order is request id, status, component id, id count, dynamic, keepalive,
    // keepalive period in ms.
    pdp_device_internal_hello_response_info dyn{7, 0, 40, 8, 1, 1, 7000};
    ASSERT_EQ(pdp_add_device_internal_hello_response(&accepted.w, &dyn), VEL_ERR_SUCCESS);
    // The response shares opcode 2EFF and the 32-byte size with the request, but offset 28 holds
    // the period (7000 = 0x1B58) where the request has its name offset.
    EXPECT_EQ(accepted.messages(),
              hex("0020 2EFF 0004 0014 0007 0000"
                  "00000003 00000003 00000003"  // count and period; dynamic, keepalive
                  "0028 0008 1B58 0000"));      // id 40, 8 ids, 7000 ms
    pdp_message_read_info m = accepted.first_message();
    pdp_device_internal_hello_response_info back{};
    ASSERT_EQ(pdp_read_device_internal_hello_response(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.request_id, 7);
    EXPECT_EQ(back.component_id, 40);
    EXPECT_EQ(back.dynamic_id_count, 8);
    EXPECT_EQ(back.keepalive_period_ms, 7000);
    EXPECT_EQ(back.dynamic, 1u);
    EXPECT_EQ(back.keepalive, 1u);

    // A refusal to a hello without request id: only id and status.
    Packet refused;
    // Component, count, flags and period are filled in on purpose: with a non-zero status the
    // writer must send them as zero.
    pdp_device_internal_hello_response_info no{0, 4, 40, 8, 1, 1, 7000};
    ASSERT_EQ(pdp_add_device_internal_hello_response(&refused.w, &no), VEL_ERR_SUCCESS);
    EXPECT_EQ(refused.messages(), hex("0020 2EFF 0004 0014 0000 0004"
                                      "00000000 00000003 00000000 0000 0000 0000 0000"));
    m = refused.first_message();
    // back still holds component 40 from the accepted response, so the 0 expected below proves
    // that the reader overwrites it.
    ASSERT_EQ(pdp_read_device_internal_hello_response(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.status, 4);
    EXPECT_EQ(back.component_id, 0);

    Packet zero;
    // Status 0 means accepted, and an accepted hello must name a component. Id 0 is refused with
    // VEL_ERR_INVALIDDATA, not the VEL_ERR_INVALIDPARAMETER used for bad request arguments.
    pdp_device_internal_hello_response_info no_component{1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(pdp_add_device_internal_hello_response(&zero.w, &no_component), VEL_ERR_INVALIDDATA);
}

// --- Update --------------------------------------------------------------------------------

TEST(PdpDeviceInternalUpdate, RequestOfEveryField) {
    Packet p;
    pdp_device_internal_update_info u = full_update();
    ASSERT_EQ(pdp_add_device_internal_update_request(&p.w, 9, &u), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex(kFullUpdate));

    // Reads the literal rather than the packet just written, so the reader is checked
    // independently of the writer.
    Bytes bytes = hex(kFullUpdate);
    pdp_message_read_info m = message_of(bytes);
    uint16_t id = 0;
    pdp_device_internal_update_info back{};
    ASSERT_EQ(pdp_read_device_internal_update_request(&m, &id, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 9);
    EXPECT_EQ(back.component_id, 32);
    EXPECT_EQ(back.enrolled, 1u);
    EXPECT_EQ(back.connected, 1u);
    EXPECT_EQ(back.connection_id, 2u);
    EXPECT_EQ(back.component_connections, 0x16u);
    EXPECT_EQ(back.own_connection_flags, 0x4u);
    EXPECT_EQ(back.interface_policy_value, 0x101u);
    EXPECT_EQ(back.interface_policy_mask, 0x301u);
    EXPECT_EQ(back.second_mask, 0u);
    ASSERT_NE(back.device_id, nullptr);
    EXPECT_EQ(std::memcmp(back.device_id, kDeviceId, 8), 0);
    // The message does contain 8 zero bytes for this id, but its valid bit is clear, so the reader
    // gives a null pointer instead of a pointer to zeros.
    EXPECT_EQ(back.group_id, nullptr);
    ASSERT_NE(back.domain_id, nullptr);
    EXPECT_EQ(std::memcmp(back.domain_id, kDomainId, 16), 0);
    EXPECT_EQ(back.access_policies_valid, 1u);
    EXPECT_EQ(back.access_policy_local, 1u);
    EXPECT_EQ(back.access_policy_remote, 2u);
    EXPECT_EQ(back.persistence_valid, 1u);
    EXPECT_EQ(back.read_only, 1u);
    EXPECT_EQ(back.reset_serial, 7);
    EXPECT_EQ(back.tx_routing_tag_valid, 1u);
    EXPECT_EQ(back.tx_routing_tag, -1);
    EXPECT_EQ(back.domain_name_valid, 1u);
    EXPECT_STREQ(back.domain_name, "dom");
    EXPECT_EQ(back.oem_read_only_valid, 1u);
    EXPECT_EQ(back.oem_read_only, 1u);
    EXPECT_EQ(back.extra_valid, 0u);
}

TEST(PdpDeviceInternalUpdate, MinimalRequest) {
    // Not connected: no connection id, no policies, no name; byte 84 without a serial.
    Packet p;
    pdp_device_internal_update_info u{};
    u.component_id = 5;
    u.component_connections = 0x12;
    // Valid with a null name still sets bit 20. The offset stays 0 and no text follows, which
    // tells "there is no name" apart from "name not mentioned".
    u.domain_name_valid = 1;
    // Sets bit 16 for the read-only byte. Bit 17 goes with the reset serial and stays clear
    // because the serial is 0; the full update, with serial 7, has both.
    u.persistence_valid = 1;
    ASSERT_EQ(pdp_add_device_internal_update_request(&p.w, 1, &u), VEL_ERR_SUCCESS);
    // 0x6C = 108 bytes, the fixed part alone. Fields not sent keep their place as zeros, so later
    // offsets don't move.
    EXPECT_EQ(p.messages(), hex("006C 2EFC 0004 0060 0001 0000"
                                "00110003"  // valid: 0, 1, 16, 20
                                "0005 00 00 00000000 00 00 00 00"
                                "00000012 00000000"
                                "00000000 00000000 00000000 00000000"
                                "0000000000000000 0000000000000000"
                                "00000000000000000000000000000000"
                                "00 00 0000 0000 00 00"  // writable, no serial, no name
                                "00000000000000000000000000000000"));
}

TEST(PdpDeviceInternalUpdate, ShortMessageGivesOnlyWhatItHolds) {
    // 88 bytes whose valid word flags the OEM byte (90) and the 16-byte field
    // (92): both lie past the end and are left alone.
    Bytes bytes = cut_update(88, (0x0053175Bu & ~(1u << 20)) | (1u << 21));
    // The valid word is now 0x0063175B: bit 20 cleared, bit 21 set, bit 22 kept for the OEM byte.
    // Bit 20 has to go because a flagged name whose offset lies past the end makes the reader
    // refuse the whole message, unlike these two fields, which it skips.
    pdp_message_read_info m = message_of(bytes);
    pdp_device_internal_update_info back{};
    // An arbitrary non-zero marker: if the reader stored even a zero here, the check for 9 below
    // would fail.
    back.oem_read_only = 9;
    ASSERT_EQ(pdp_read_device_internal_update_request(&m, nullptr, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.oem_read_only_valid, 0u);
    EXPECT_EQ(back.oem_read_only, 9u);
    EXPECT_EQ(back.extra_valid, 0u);
    EXPECT_EQ(back.extra, nullptr);
    EXPECT_EQ(back.tx_routing_tag, -1);  // offset 86 is inside
}

TEST(PdpDeviceInternal, ReadersRefuseMalformedMessages) {
    // One malformed message and the reader that must refuse it. The text in what labels the
    // failure output.
    struct Case {
        const char* what;
        Bytes message;
        int reader;  // 0 hello request, 1 hello response, 2 update request, 3 update response
    };
    const Case cases[] = {
        {"a hello of another opcode",
         hex("0020 2EFE 0004 0014 0007 0000 00000000 00000003 00000000 0005 0000 0000 0000"), 0},
        {"a hello of 28 bytes",
         hex("001C 2EFF 0004 0010 0007 0000 00000000 00000003 00000000 0005 0000"), 0},
        {"a dynamic hello without count",
         hex("0020 2EFF 0004 0014 0007 0000 00000002 00000003 00000001 0000 0008 0000 0000"), 0},
        {"a hello response of 28 bytes",
         hex("001C 2EFF 0004 0010 0007 0000 00000000 00000003 00000000 0005 0000"), 1},
        {"an update of 84 bytes", cut_update(84, 0x3), 2},
        {"an update flagging its name at 88 bytes", cut_update(88, 0x100003), 2},
        {"an update response of another opcode", hex("000C 2EFD 0004 0000 0001 0000"), 3},
        {"an update response of 8 bytes", hex("0008 2EFC 0000 0000"), 3},
    };
    for (const Case& c : cases) {
        pdp_message_read_info m{};
        // The generic parser must accept the message first, so that the refusal comes from the
        // specific reader. A broken fixture is recorded as a failure and skipped, and the
        // remaining cases still run.
        if (pdp_message_init_read(&m, c.message.data(), c.message.size()) != VEL_ERR_SUCCESS) {
            ADD_FAILURE() << c.what << ": the fixture does not read as a message";
            continue;
        }
        // Fresh outputs for each case, so nothing carries over from an earlier one.
        pdp_device_internal_hello_info hello{};
        pdp_device_internal_hello_response_info response{};
        pdp_device_internal_update_info update{};
        uint16_t status = 0;
        vel_error_t err = VEL_ERR_SUCCESS;
        switch (c.reader) {
            case 0:
                err = pdp_read_device_internal_hello_request(&m, nullptr, &hello);
                break;
            case 1:
                err = pdp_read_device_internal_hello_response(&m, &response);
                break;
            case 2:
                err = pdp_read_device_internal_update_request(&m, nullptr, &update);
                break;
            // Reader 3 lands here, as would any number without its own case, so a further reader
            // needs a case above.
            default:
                err = pdp_read_device_internal_update_response(&m, nullptr, &status);
                break;
        }
        EXPECT_EQ(err, VEL_ERR_INVALIDDATA) << c.what;
    }
    // Long enough for its name offset, the same update reads.
    Bytes longer = cut_update(92, 0x100003);
    // The name offset occupies bytes 88 and 89: outside the refused 88-byte cut, inside this one
    // of 92. It still says 108, beyond the end, so success depends on the offset field being
    // present, not on the name text.
    pdp_message_read_info m = message_of(longer);
    pdp_device_internal_update_info update{};
    EXPECT_EQ(pdp_read_device_internal_update_request(&m, nullptr, &update), VEL_ERR_SUCCESS);
}

TEST(PdpDeviceInternalUpdate, Response) {
    Packet p;
    ASSERT_EQ(pdp_add_device_internal_update_response(&p.w, 0x0033, 0), VEL_ERR_SUCCESS);
    // Compares the whole datagram, including the 8 bytes ahead of the message that messages()
    // leaves out. The response has no payload: 0x0C = 12 bytes, ending with request id 0x0033 and
    // status 0.
    EXPECT_EQ(p.datagram(), hex("0008 0001 1000 03 00  000C 2EFC 0004 0000 0033 0000"));
    pdp_message_read_info m = p.first_message();
    uint16_t id = 0;
    // Starts at 9 so that the expected 0 can only come from the reader.
    uint16_t status = 9;
    ASSERT_EQ(pdp_read_device_internal_update_response(&m, &id, &status), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 0x33);
    EXPECT_EQ(status, 0);
}
