// Where the proxy's router sends each packet.
#include <string>

#include "garvel_pdp/device/tests/proxy_rig.h"
#include "garvel_pdp/domain/pdp_domain_events.h"

using namespace proxy_test;

namespace {

// Each test here starts with a connected, enrolled rig and two registered local clients, and hands
// hand-built packets straight to the routing function together with the component they claim to
// come from. A packet can then turn up in the transport's sent list, in one of the two in-process
// lists, or at a client, and the tests look there. The lists in the rig keep growing until a test
// clears them, so a count is only meaningful after a clear.
class ProxyRouter : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_.connect(true);
        ulka_ = rig_.registered("ulka", PDP_COMPONENT_ULKA);
        ptp_ = rig_.registered("ptp", PDP_COMPONENT_PTP);
        // Connecting and registering may already have sent packets to the manager, and the tests
        // count from zero.
        rig_.transport->sent.clear();
    }
    // The source is passed beside the packet, not read from it, so a test can put at(0, 0) in the
    // header and still speak as any component. A failed parse is only an EXPECT, because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    vel_error_t route(Bytes packet, uint16_t source) {
        pdp_packet_read_info reader{};
        EXPECT_EQ(
            pdp_packet_init_read(&reader, packet.data(), static_cast<uint16_t>(packet.size())),
            VEL_ERR_SUCCESS);
        return garvel_proxy_route_inbound_packet(rig_.proxy, &reader, source);
    }
    // Waits up to 2 s for a packet that should come but only 100 ms for one that should not, since
    // the second kind of wait runs to its end when all is well. It asserts nothing itself: the
    // caller judges whether nullopt is right.
    std::optional<Packet> at_client(LocalClient& c, bool expected) {
        auto got = rig_.receive_domain(c, expected ? 2000ms : 100ms);
        if (!got) {
            return std::nullopt;
        }
        return parse(*got);
    }

    // Declared before the clients, so it is destroyed after them: members go in reverse order.
    ProxyRig rig_;
    std::unique_ptr<LocalClient> ulka_;
    std::unique_ptr<LocalClient> ptp_;
};

enum class Where { kvr, ulka, in_process_request, in_process_response, nowhere };

// Every row is checked against all the places, not just the expected one, so a packet delivered
// twice or to an extra receiver fails too. In at(client, component), client 0 is what local
// senders use for the manager's address, while the manager must name this device as client 1:
// at(1, 5) reaches ULKA, at(0, 5) from the manager is refused.
TEST_F(ProxyRouter, TargetsByDestination) {
    struct Case {
        const char* what;
        uint16_t source;
        pdp_routing_address destination;
        bool request;
        vel_error_t result;
        Where where;
        // Read only for rows that end at the manager. There at(0, 2) from a client arrives as
        // client 0xFFFFFFFF, component 0, while at(7, 2) arrives unchanged.
        pdp_routing_address seen_destination;  // at the manager
        uint16_t seen_source_component;
    };
    const Case cases[] = {
        {"a client's packet for the manager", 5, at(0, 2), true, VEL_ERR_SUCCESS, Where::kvr,
         at(0xFFFFFFFF, 0), 5},
        {"a client's packet for another device", 5, at(7, 2), true, VEL_ERR_SUCCESS, Where::kvr,
         at(7, 2), 5},
        {"the in-process client's for the manager", 4, at(0, 2), false, VEL_ERR_SUCCESS, Where::kvr,
         at(0xFFFFFFFF, 0), 4},
        {"the manager's answer to a client", 2, at(1, 5), false, VEL_ERR_SUCCESS, Where::ulka, 0,
         0},
        {"the manager's request to component 4", 2, at(1, 4), true, VEL_ERR_SUCCESS,
         Where::in_process_request, 0, 0},
        {"the manager's answer to component 4", 2, at(1, 4), false, VEL_ERR_SUCCESS,
         Where::in_process_response, 0, 0},
        {"the host component", 2, at(1, 3), true, VEL_ERR_NOTFOUND, Where::nowhere, 0, 0},
        {"a client that is not there", 2, at(1, 8), true, VEL_ERR_NOTFOUND, Where::nowhere, 0, 0},
        {"the manager back to the manager", 2, at(1, 2), true, VEL_ERR_INVALIDDATA, Where::nowhere,
         0, 0},
        {"a response to the device as a whole", 2, at(1, 0), false, VEL_ERR_INVALIDDATA,
         Where::nowhere, 0, 0},
        {"the manager without a client id", 2, at(0, 5), true, VEL_ERR_INVALIDDATA, Where::nowhere,
         0, 0},
        {"a client to itself", 5, at(0, 5), true, VEL_ERR_INVALIDDATA, Where::nowhere, 0, 0},
        {"not routable", 5, at(0, 0xFFFF), true, VEL_ERR_INVALIDDATA, Where::nowhere, 0, 0},
    };
    uint16_t id = 100;
    for (const Case& c : cases) {
        // The checks below expect exactly one or zero entries, so nothing may be left from the
        // previous row.
        rig_.transport->sent.clear();
        rig_.in_process_requests.clear();
        rig_.in_process_responses.clear();
        // The same opcode in every row, so the different outcomes come from source, destination
        // and direction alone. For component 4 the direction is the only difference between the
        // two in-process lists.
        const uint16_t opcode = 0x7000;
        // The header's own source is at(0, 0), so the 5 or 4 seen at the manager can only come
        // from the source given to the router.
        Bytes packet = domain_packet(c.destination, at(0, 0),
                                     c.request ? request_of(opcode, id) : response_of(opcode, id));
        ++id;
        EXPECT_EQ(route(packet, c.source), c.result) << c.what;
        EXPECT_EQ(rig_.transport->sent.size(), c.where == Where::kvr ? 1u : 0u) << c.what;
        EXPECT_EQ(rig_.in_process_requests.size(), c.where == Where::in_process_request ? 1u : 0u)
            << c.what;
        EXPECT_EQ(rig_.in_process_responses.size(), c.where == Where::in_process_response ? 1u : 0u)
            << c.what;
        EXPECT_EQ(at_client(*ulka_, c.where == Where::ulka).has_value(), c.where == Where::ulka)
            << c.what;
        // The size check above does not end the test when it fails, so the list is tested again
        // before its first entry is read.
        if (c.where == Where::kvr && !rig_.transport->sent.empty()) {
            Packet p = parse(rig_.transport->sent[0]);
            EXPECT_EQ(p.destination_client, pdp_routing_address_client_id(c.seen_destination))
                << c.what;
            EXPECT_EQ(p.destination_component, pdp_routing_address_component_id(c.seen_destination))
                << c.what;
            EXPECT_EQ(p.source_component, c.seen_source_component)
                << c.what << ": the source is stamped";
        }
    }
    // Produced by the row from 2 to at(1, 2). The log is not cleared between rows, so one look
    // after the loop is enough.
    EXPECT_TRUE(rig_.log.has("discarding packet from the KVR addressed to the KVR"));
}

// Thirty packets are refused, each with its error code, yet only three lines are logged. Sources 2
// and 5 fail for the same reason and still get a line each, so the limit is kept per source and
// not per reason. The loop has to finish within one interval for the counts to hold.
TEST_F(ProxyRouter, PacketsItCannotRouteAreNamedOnceASourceAnInterval) {
    rig_.log.clear();
    for (uint16_t id = 1; id <= 10; ++id) {
        EXPECT_EQ(route(domain_packet(at(1, 0), at(0, 0), response_of(0x7000, id)), 2),
                  VEL_ERR_INVALIDDATA)
            << "the manager's response to the device as a whole";
        EXPECT_EQ(route(domain_packet(at(0, 0), at(0, 0), response_of(0x7000, id)), 5),
                  VEL_ERR_INVALIDDATA)
            << "a client's response to the device as a whole";
        EXPECT_EQ(route(domain_packet(at(0, 0xFFFF), at(0, 0), request_of(0x7000, id)), 6),
                  VEL_ERR_INVALIDDATA)
            << "a client's packet for no component";
    }
    EXPECT_EQ(rig_.log.count("discarding packet from 2: only requests"), 1u);
    EXPECT_EQ(rig_.log.count("discarding packet from 5: only requests"), 1u);
    EXPECT_EQ(rig_.log.count("discarding packet from 6: not routable"), 1u);
    // The total catches a further line for one of these sources with some other reason.
    EXPECT_EQ(rig_.log.count("discarding packet from"), 3u);
    EXPECT_TRUE(rig_.transport->sent.empty());
}

// The lookup needs only an opcode, so no rig is built. Bit n of the result stands for component n:
// opcode 0x2022 gives bits 4, 5 and 6, which is 0x70. An opcode the table does not know gives 0,
// as 0x2007 does although 0x2006 and 0x200F on either side are known.
TEST(ProxyRouterTable, ComponentsOfADeviceMessageByOpcode) {
    const uint16_t proxy = 1u << 1, configd = 1u << 4, ulka = 1u << 5, ptp = 1u << 6,
                   halvex = 1u << 7;
    const struct {
        uint16_t opcode;
        uint16_t components;
    } cases[] = {
        {0x0000, configd}, {0x0001, ulka},   {0x0002, ulka},
        {0x2004, ulka},    {0x2114, ulka},   {0x2000, proxy},
        {0x2005, proxy},   {0x200F, proxy},  {0x2020, proxy},
        {0x2021, proxy},   {0x2001, halvex}, {0x2002, halvex},
        {0x2003, halvex},  {0x2006, ptp},    {0x2022, static_cast<uint16_t>(configd | ulka | ptp)},
        {0x2007, 0},       {0x2EFF, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(garvel_proxy_get_inbound_component_flags(c.opcode), c.components)
            << std::hex << c.opcode;
    }
}

// Opcode 0x2022 is meant for components 4, 5 and 6, and the router takes the sender out of that
// set. Sent by ULKA, which is 5, it leaves 4 and 6; sent by the manager, it leaves all three.
TEST_F(ProxyRouter, DeviceBroadcastNeverReachesItsSender) {
    // From ULKA to the device: component 4 and PTP, not ULKA.
    EXPECT_EQ(route(domain_packet(at(0, 0), at(0, 0), request_of(0x2022, 1)), PDP_COMPONENT_ULKA),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(rig_.in_process_requests.size(), 1u);
    EXPECT_TRUE(at_client(*ptp_, true).has_value());
    EXPECT_FALSE(at_client(*ulka_, false).has_value());
    // A client's request to at(0, 0) is for this device, so no copy goes up to the manager.
    EXPECT_TRUE(rig_.transport->sent.empty());

    // From the manager: all three.
    rig_.in_process_requests.clear();
    EXPECT_EQ(route(domain_packet(at(1, 0), at(0xFFFFFFFF, 0), request_of(0x2022, 2)),
                    PDP_COMPONENT_PSAP),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(rig_.in_process_requests.size(), 1u);
    EXPECT_TRUE(at_client(*ptp_, true).has_value());
    EXPECT_TRUE(at_client(*ulka_, true).has_value());
}

// Component 0 in the destination leaves the choice of receiver to the opcode. The first half uses
// an opcode that the proxy handles itself, the second one that only the callback can place.
TEST_F(ProxyRouter, DeviceMessageForTheProxyIsAnsweredAndTheInProcessClientMayClaimOpcodes) {
    // A domain-info event to the device is the proxy's: acknowledged to the manager.
    Bytes info = domain_packet(at(1, 0), at(0xFFFFFFFF, 0), [](pdp_packet_write_info* w) {
        pdp_message_write_info m{};
        pdp_current_domain_info event{PDP_CURRENT_DOMAIN_INFO_NAME, "studio", {}};
        vel_error_t err =
            pdp_packet_allocate_request_head(w, &m, PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT, 9);
        return err != VEL_ERR_SUCCESS ? err
                                      : pdp_current_domain_info_update_event_write(&m, &event);
    });
    EXPECT_EQ(route(info, PDP_COMPONENT_PSAP), VEL_ERR_SUCCESS);
    // An ASSERT, because the next line reads the first entry.
    ASSERT_EQ(rig_.transport->sent.size(), 1u);
    Packet ack = parse(rig_.transport->sent[0]);
    EXPECT_EQ(ack.direction, PDP_DIRECTION_RESPONSES);
    ASSERT_EQ(ack.messages.size(), 1u);
    EXPECT_EQ(ack.messages[0].opcode, PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT);
    // The answer carries the request's id, 9, which is how the manager can match the two.
    EXPECT_EQ(ack.messages[0].request_id, 9);
    // The event was applied as well as acknowledged.
    EXPECT_STREQ(garvel_proxy_get_domain_name(rig_.proxy), "studio");

    // The in-process client's answer takes an opcode the table does not know.
    garvel_proxy_local_client_set_inbound_component_cb(
        rig_.proxy, [](void*, uint16_t opcode, uint16_t* component) {
            *component = PDP_COMPONENT_PTP;
            // The return value says whether the opcode is claimed; the component is written either
            // way. Only 0x7001 is claimed here, so that packet goes to PTP.
            return opcode == 0x7001 ? 1 : 0;
        });
    EXPECT_EQ(route(domain_packet(at(1, 0), at(0xFFFFFFFF, 0), request_of(0x7001, 3)),
                    PDP_COMPONENT_PSAP),
              VEL_ERR_SUCCESS);
    EXPECT_TRUE(at_client(*ptp_, true).has_value());
    EXPECT_FALSE(at_client(*ulka_, false).has_value());
}

}  // namespace
