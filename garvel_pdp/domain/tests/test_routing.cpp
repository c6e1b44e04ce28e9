/*
 * Checks how routing addresses are packed, written into domain packet heads, read back, routed and
 * edited in place. Packets are spelled as hex text from the layout and not built with the writer
 * under test, so a mistake shared by reader and writer cannot cancel itself out. Received turns
 * such text into bytes with a reader over them, and written() gives back what a writer produced
 * for comparison with more hex. The routing tests run on tables whose rows carry their own name
 * for the failure trace.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "garvel_pdp/domain/pdp_routing.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

namespace {

// Compares by the writer's own count and not by the buffer's size, so a record too many or too few
// shows as a difference in length.
Bytes written(const pdp_packet_write_info& w) { return Bytes(w.buffer, w.buffer + w.used); }

// A domain packet as it arrives, spelled out from the layout: head with a
// 16-byte extension area, the routing records asked for, one message.
std::string domain_packet(uint8_t direction, const char* destination, const char* source) {
    char head[64];
    // The head length 0018 is 24: the 8 fixed bytes plus the 16-byte area, which begins at offset
    // 08. The callers vary the direction byte and the records, and the lengths stay as they are.
    std::snprintf(head, sizeof head, "0018 0001 1000 %02X 08", direction);
    std::string out = head;
    std::string area;
    // A null address leaves its record out and the padding below takes its place, so the head
    // length holds for no record, one or two. In a record 08 is its length in bytes and 40 or 41
    // its type.
    if (destination != nullptr) {
        area += std::string("08 40 ") + destination;  // client id, component id
    }
    if (source != nullptr) {
        area += std::string("08 41 ") + source;
    }
    // Counts decoded bytes and not characters: after one 8-byte record eight zero bytes are added,
    // after two none.
    while (hex(area).size() < 16) {
        area += " 00";
    }
    return out + area + " 000C 2000 0004 0000 0001 0000";  // a basic request, id 1
}

// Keeps the bytes and their reader together, because routing edits made through the reader land in
// this vector and the tests look for them there. A constructor cannot use the ASSERT macros, so a
// bad head is reported and the test runs on.
struct Received {
    Bytes bytes;
    pdp_packet_read_info reader{};
    explicit Received(const std::string& text) : bytes(hex(text)) {
        EXPECT_EQ(pdp_packet_init_read(&reader, bytes.data(), static_cast<uint16_t>(bytes.size())), VEL_ERR_SUCCESS);
    }
};

}  // namespace

// The first four raw bytes are the client id and the last two the component id, so 00 00 01 02 00
// 07 is client 0x102, component 7.
TEST(PdpRoutingAddress, RawFormIsClientThenComponentBigEndian) {
    const uint8_t raw[6] = {0x00, 0x00, 0x01, 0x02, 0x00, 0x07};
    pdp_routing_address a = pdp_domain_routing_address_from_raw(raw);
    EXPECT_EQ(pdp_routing_address_client_id(a), 0x0102u);
    EXPECT_EQ(pdp_routing_address_component_id(a), 7);
    // The packed value keeps the component above the 32-bit client id: 7 shifted up by 32, plus
    // 0x102.
    EXPECT_EQ(a, 0x0000000700000102ull);
    uint8_t back[6] = {};
    pdp_domain_routing_address_to_raw(pdp_routing_address_make(0xA1B2C3D4, 0xFFFF), back);
    EXPECT_EQ(Bytes(back, back + 6), hex("A1B2C3D4 FFFF"));
}

// Two 8-byte records fill the 16-byte area, so a third finds no room although the buffer has 100
// bytes: the limit is the head and not the buffer.
TEST(PdpDomainPacket, HeadHoldsExactlyTwoRoutingRecords) {
    uint8_t buf[100];
    pdp_packet_write_info w{};
    ASSERT_EQ(pdp_domain_packet_header_init(&w, buf, sizeof buf, 0), VEL_ERR_SUCCESS);
    // The length already counts the area before a record has been written into it.
    EXPECT_EQ(vel_load_be16(buf), 24);
    ASSERT_EQ(pdp_packet_write_add_destination_with_source(&w, pdp_routing_address_make(9, 2),
                                                           pdp_routing_address_make(7, 5)),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(pdp_packet_write_add_routing_address(&w, PDP_ROUTING_DESTINATION, 0), VEL_ERR_NOMEMORY);
    // The area is full by now, yet the answer is a bad parameter: the kind of address is judged
    // before the room for it.
    EXPECT_EQ(pdp_packet_write_add_routing_address(&w, 2, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(written(w), hex("0018 0001 1000 00 08"   // head length 24, extension offset 8
                              "08 40 00000009 0002"    // destination (9, 2)
                              "08 41 00000007 0005"));  // source (7, 5)
    // A writer that was never given a buffer is refused as a parameter, not reported as full.
    pdp_packet_write_info none{};
    EXPECT_EQ(pdp_packet_write_add_routing_address(&none, PDP_ROUTING_SOURCE, 0), VEL_ERR_INVALIDPARAMETER);
}

// The routing read from the request is what links the two packets: the response head is built from
// it without the reader. Direction 2 comes back as 3 and the two addresses change places.
TEST(PdpDomainPacket, ResponseHeadReversesTheRequestsAddresses) {
    Received request(domain_packet(2, "00000009 0002", "00000007 0005"));
    pdp_routing_headers routing{};
    ASSERT_EQ(pdp_domain_packet_read_routing_headers(&request.reader, &routing), VEL_ERR_SUCCESS);
    EXPECT_EQ(routing.direction, 2);
    EXPECT_EQ(routing.destination_client_id, 9u);
    EXPECT_EQ(routing.destination_component_id, 2);
    EXPECT_EQ(routing.source_client_id, 7u);
    EXPECT_EQ(routing.source_component_id, 5);

    uint8_t buf[64];
    pdp_packet_write_info w{};
    ASSERT_EQ(pdp_domain_packet_header_init_response(&w, buf, sizeof buf, 0, &routing), VEL_ERR_SUCCESS);
    EXPECT_EQ(written(w), hex("0018 0001 1000 03 08"    // responses
                              "08 40 00000007 0005"     // destination: the request's source
                              "08 41 00000009 0002"));  // source: the request's destination
}

// A missing source is no read error. The response still carries a destination record, filled with
// zeros, so its head keeps both records and its length of 24.
TEST(PdpDomainPacket, RequestWithoutSourceIsAnsweredToZeros) {
    Received request(domain_packet(2, "00000009 0002", nullptr));
    pdp_routing_headers routing{};
    ASSERT_EQ(pdp_domain_packet_read_routing_headers(&request.reader, &routing), VEL_ERR_SUCCESS);
    // The null pointer is what tells a missing source from one that is present and all zeros.
    EXPECT_EQ(routing.source_extension, nullptr);
    uint8_t buf[64];
    pdp_packet_write_info w{};
    ASSERT_EQ(pdp_domain_packet_header_init_response(&w, buf, sizeof buf, 0, &routing), VEL_ERR_SUCCESS);
    EXPECT_EQ(written(w), hex("0018 0001 1000 03 08"
                              "08 40 00000000 0000"
                              "08 41 00000009 0002"));
}

// Each request comes back with its type and id, the given status 5 in the last field and no
// payload: the second shrinks from 0010 to 000C and its payload length from 4 to 0. The head is
// built anew, so the request's 32 bytes become 24.
TEST(PdpDomainPacket, ErrorResponseAnswersEveryRequest) {
    Received request("0020 0001 1000 02 08"            // head length 32: 24 bytes of area
                     "08 40 00000003 0002"             // destination (3, 2)
                     "08 41 00000000 0006"             // source (0, 6)
                     "0000000000000000"                // the rest of the area
                     "000C 2000 0004 0000 0011 0000"   // request 0x11
                     "0010 2005 0004 0004 0012 0000 00000000"  // request 0x12 with a payload
                     "000C 200F 0004 0000 0013 0000");         // request 0x13
    uint8_t buf[128];
    pdp_packet_write_info w{};
    ASSERT_EQ(pdp_domain_packet_init_error_response_messages(&w, buf, sizeof buf, &request.reader, 0x0005),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(written(w), hex("0018 0001 1000 03 08"
                              "08 40 00000000 0006"
                              "08 41 00000003 0002"
                              "000C 2000 0004 0000 0011 0005"
                              "000C 2005 0004 0000 0012 0005"
                              "000C 200F 0004 0000 0013 0005"));

    // Without routing records there is nobody to address the answer to.
    Received plain("0008 0001 1000 02 00 000C 2000 0004 0000 0011 0000");
    EXPECT_EQ(pdp_domain_packet_init_error_response_messages(&w, buf, sizeof buf, &plain.reader, 5),
              VEL_ERR_NOTFOUND);
    // The head takes 24 bytes and a message 12, so 40 bytes hold one answer (36) but not a second
    // (48). Failing here also needs the reader to find the messages again after the first call has
    // walked them.
    EXPECT_EQ(pdp_domain_packet_init_error_response_messages(&w, buf, 40, &request.reader, 5), VEL_ERR_NOMEMORY);
}

// The destination is the record a read cannot do without: a source alone still gives NOTFOUND, the
// same as an empty area.
TEST(PdpRoutingRead, RecordsAndTheirFaults) {
    struct Case {
        const char* name;
        std::string packet;
        vel_error_t want;
    };
    // In the row with the record past the head, the head is 16 bytes long, which leaves 8 for the
    // area, and the record claims 0x0C, or 12. In the last row the 4-byte record moves the walk
    // from offset 8 to 12, where the real destination starts.
    const Case cases[] = {
        {"no extension area", "0008 0001 1000 02 00 000C 2000 0004 0000 0001 0000", VEL_ERR_NOTFOUND},
        {"empty area: no destination", domain_packet(2, nullptr, nullptr), VEL_ERR_NOTFOUND},
        {"source only", domain_packet(2, nullptr, "00000007 0005"), VEL_ERR_NOTFOUND},
        {"record past the head", "0010 0001 1000 02 08 0C40 0000 0000 0000 0000 0000", VEL_ERR_INVALIDDATA},
        {"both", domain_packet(3, "00000001 0003", "00000002 0004"), VEL_ERR_SUCCESS},
        // A short record of type 0x40 is not a routing record; the walk goes on to the real one.
        {"short record skipped", "0018 0001 1000 02 08 04 40 0000 08 40 00000001 0003 0000 0000", VEL_ERR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received in(c.packet);
        pdp_routing_headers routing{};
        EXPECT_EQ(pdp_domain_packet_read_routing_headers(&in.reader, &routing), c.want);
    }
    // One record has the right type but is too short for an address, the other has the right
    // length but type 0x42.
    const uint8_t short_record[4] = {0x04, 0x40, 0, 0};
    const uint8_t other_type[8] = {0x08, 0x42, 0, 0, 0, 0, 0, 0};
    // The output is null here too, yet the answer is bad data, so the record is judged before the
    // output is used.
    EXPECT_EQ(pdp_packet_header_extension_read_routing_address(short_record, nullptr), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pdp_packet_header_extension_read_routing_address(other_type, nullptr), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pdp_packet_header_extension_read_routing_address(nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// Own client ids are decimal and packet ids hex: 13 is 0000000D and 12 is 0000000C. From the
// manager an own id of 0 accepts whichever device is named. From a local component, client 0 means
// this device, another client goes out by component 2, and the source is checked for requests (2)
// but not for responses (3).
TEST(PdpRoutingDecision, Table) {
    struct Case {
        const char* name;
        uint8_t direction;
        const char* destination;
        const char* source;
        uint32_t own_client;
        uint16_t arrival;
        vel_error_t want;
        uint16_t chosen;
    };
    const Case cases[] = {
        // From the domain manager (arrival = the path, 2).
        {"manager: for another device", 2, "0000000C 0003", nullptr, 13, 2, VEL_ERR_HOSTUNREACH, 0},
        {"manager: device has no client id yet", 2, "0000000C 0003", nullptr, 0, 2, VEL_ERR_SUCCESS, 3},
        {"manager: for this device", 2, "0000000D 0007", nullptr, 13, 2, VEL_ERR_SUCCESS, 7},
        {"manager: no client id given", 2, "00000000 0003", nullptr, 13, 2, VEL_ERR_INVALIDDATA, 0},
        {"manager: not routable", 2, "0000000D FFFF", nullptr, 13, 2, VEL_ERR_INVALIDDATA, 0},
        // From local components.
        {"local: back to its own component", 2, "00000000 0006", nullptr, 12, 6, VEL_ERR_INVALIDDATA, 0},
        {"local: for another device goes out", 2, "0000002C 0003", nullptr, 12, 6, VEL_ERR_SUCCESS, 2},
        {"local: for this device by id", 3, "0000000C 0003", nullptr, 12, 6, VEL_ERR_SUCCESS, 3},
        {"local: not routable", 3, "00000000 FFFF", nullptr, 12, 6, VEL_ERR_INVALIDDATA, 0},
        {"local: to the proxy itself", 2, "00000000 0001", "00000000 0006", 12, 6, VEL_ERR_SUCCESS, 1},
        {"local request: source component of another", 2, "00000000 0003", "00000000 0005", 12, 6,
         VEL_ERR_INVALIDDATA, 0},
        {"local responses: source component of another", 3, "00000000 0003", "00000000 0005", 12, 6,
         VEL_ERR_SUCCESS, 3},
        {"local request: source client of another", 2, "00000000 0003", "00000009 0006", 12, 6,
         VEL_ERR_INVALIDDATA, 0},
        {"local request: own source", 2, "00000000 0003", "0000000C 0006", 12, 6, VEL_ERR_SUCCESS, 3},
        {"local request: source client set, device has none", 2, "00000000 0003", "0000000C 0000", 0, 6,
         VEL_ERR_INVALIDDATA, 0},
        {"local request out: source checked too", 2, "0000002C 0003", "00000000 0005", 12, 6,
         VEL_ERR_INVALIDDATA, 2},
        {"no destination", 2, nullptr, "00000000 0006", 12, 6, VEL_ERR_NOTFOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received in(domain_packet(c.direction, c.destination, c.source));
        pdp_routing_headers routing{};
        EXPECT_EQ(garvel_pdp_route_inbound_packet(&in.reader, c.own_client, c.arrival, PDP_COMPONENT_PSAP, &routing),
                  c.want);
        // A failing row with a nonzero choice is checked as well: in the row for a local request
        // going out, the destination has already led to component 2 when the source is refused.
        if (c.want == VEL_ERR_SUCCESS || c.chosen != 0) {
            EXPECT_EQ(routing.chosen_component, c.chosen);
        }
        // Holds for failing rows too, even the one without a destination.
        EXPECT_EQ(routing.direction, c.direction);
    }
}

// The routing structure points into the packet, so a setter changes both the field and the bytes
// that will be forwarded.
TEST(PdpRoutingEdit, WritesThroughIntoThePacket) {
    Received in(domain_packet(2, "00000000 0003", "00000000 0000"));
    pdp_routing_headers routing{};
    ASSERT_EQ(garvel_pdp_route_inbound_packet(&in.reader, 12, 6, PDP_COMPONENT_PSAP, &routing), VEL_ERR_SUCCESS);
    // The source component is 0 in the packet, so the arrival component 6 is filled in as the way
    // back.
    ASSERT_EQ(garvel_pdp_apply_return_path_from_local(&routing, 6), VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_pdp_set_source_client_id(&routing, 12), VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_pdp_set_dest_address(&routing, 44, 4), VEL_ERR_SUCCESS);
    // Replaces the component 4 set just before and leaves the client id 44, which is 2C in the
    // bytes below.
    ASSERT_EQ(garvel_pdp_set_dest_component_id(&routing, 8), VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(in.bytes.begin() + 8, in.bytes.begin() + 24), hex("08 40 0000002C 0008"    // destination
                                                                      "08 41 0000000C 0006"));  // source
    EXPECT_EQ(routing.source_component_id, 6);
    EXPECT_EQ(routing.source_client_id, 12u);
    EXPECT_EQ(routing.destination_client_id, 44u);
    EXPECT_EQ(routing.destination_component_id, 8);
    // A source that names its component keeps it.
    ASSERT_EQ(garvel_pdp_apply_return_path_from_local(&routing, 5), VEL_ERR_SUCCESS);
    // Offset 23 is the low byte of the source component: 8 for the head, 8 for the destination
    // record, then the last byte of the source record.
    EXPECT_EQ(in.bytes[23], 0x06);

    Received bare(domain_packet(3, "00000000 0003", nullptr));
    pdp_routing_headers r2{};
    ASSERT_EQ(pdp_domain_packet_read_routing_headers(&bare.reader, &r2), VEL_ERR_SUCCESS);
    // With no source record there is nothing to fill in, and that counts as success, while setting
    // the source client id explicitly reports NOTFOUND.
    EXPECT_EQ(garvel_pdp_apply_return_path_from_local(&r2, 6), VEL_ERR_SUCCESS);
    EXPECT_EQ(garvel_pdp_set_source_client_id(&r2, 1), VEL_ERR_NOTFOUND);
    pdp_routing_headers empty{};
    EXPECT_EQ(garvel_pdp_set_dest_address(&empty, 1, 1), VEL_ERR_NOTFOUND);
    EXPECT_EQ(garvel_pdp_set_dest_component_id(&empty, 1), VEL_ERR_NOTFOUND);
}
