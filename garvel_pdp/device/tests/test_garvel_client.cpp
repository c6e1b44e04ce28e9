// The client API and its in-process client, bound to a real proxy whose
// local clients are real sockets: the configuration, the generic calls, the
// connection notice, the state deliveries with their event flags, and
// packets both ways between component 4 and a socket client.
#include <cstring>
#include <string>
#include <vector>

#include "garvel_pdp/device/garvel_client.h"
#include "garvel_pdp/device/garvel_client_local.h"
#include "garvel_pdp/device/tests/proxy_rig.h"
#include "lib_pdp/pdp_lock.h"

using namespace proxy_test;

namespace {

// Each row builds a fresh configuration and compares it with the expected name and dynamic flag.
// Index 0 is the only row that comes out dynamic, and it starts with an empty name. Indexes 1 and
// 9 still give a usable object named UNKNOWN, so a non-null result does not show that the index
// was a known component.
TEST(GarvelClientConfig, NamesItsComponentByIndex) {
    struct Case {
        int32_t index;
        const char* name;
        uint32_t dynamic;
    };
    const Case cases[] = {
        {0, "", 1},        {2, "PSAP", 0}, {3, "HOST CPU", 0}, {4, "CONFIGD", 0},
        {5, "ULKA", 0},    {6, "PTP", 0},  {7, "HALVEX", 0},   {8, "USER", 0},
        {9, "UNKNOWN", 0}, {1, "UNKNOWN", 0},
    };
    for (const Case& c : cases) {
        garvel_client_config* config = garvel_client_config_new(c.index);
        ASSERT_NE(config, nullptr);
        EXPECT_STREQ(config->name, c.name) << c.index;
        EXPECT_EQ(config->dynamic, c.dynamic) << c.index;
        // The socket path, the mode and the non-local default do not depend on the index. The mode
        // is octal, so 0777 must keep its leading zero.
        EXPECT_STREQ(vel_sockaddr_unix_path(&config->server_address), "/tmp/garvel_proxy");
        EXPECT_EQ(config->socket_mode, 0777);
        EXPECT_FALSE(garvel_client_config_is_local(config));
        garvel_client_config_delete(config);
    }
    // Deleting null has to be harmless. There is no result to check, so the test passes by getting
    // past the call.
    garvel_client_config_delete(nullptr);
}

TEST(GarvelClientConfig, OnlyADynamicClientTakesANameOfAtMost32Characters) {
    garvel_client_config* fixed = garvel_client_config_new(4);
    // Index 4 is a fixed component, so both setters refuse with INVALIDDATA and the built-in name
    // survives. A dynamic client with a bad length gets INVALIDPARAMETER instead, which lets a
    // caller tell the two refusals apart.
    EXPECT_EQ(garvel_client_config_set_name(fixed, "mine"), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(garvel_client_config_set_num_dynamic_ids(fixed, 2), VEL_ERR_INVALIDDATA);
    EXPECT_STREQ(fixed->name, "CONFIGD");
    garvel_client_config_delete(fixed);

    garvel_client_config* dynamic = garvel_client_config_new(0);
    // One character over the limit is refused outright rather than cut short, and the name stays
    // empty as it was.
    EXPECT_EQ(garvel_client_config_set_name(dynamic, std::string(33, 'n').c_str()),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_STREQ(dynamic->name, "");
    // The boundary case: 32 characters are accepted, but the stored name reads back as 31. Code
    // that compares names must expect the last character to be gone at this length.
    EXPECT_EQ(garvel_client_config_set_name(dynamic, std::string(32, 'n').c_str()),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(dynamic->name), std::string(31, 'n'));
    EXPECT_EQ(garvel_client_config_set_num_dynamic_ids(dynamic, 3), VEL_ERR_SUCCESS);
    EXPECT_EQ(dynamic->dynamic_id_count, 3);
    garvel_client_config_delete(dynamic);
}

TEST(GarvelClient, GenericCallsAnswerForAMissingEntry) {
    const garvel_client_ops none{};
    garvel_client_data data{};
    garvel_client client{};
    // Every entry of this table is null, so each generic call has to test its entry before calling
    // through it. Calls with an error code answer INVALIDPARAMETER, while the readiness query can
    // only answer false.
    garvel_client_init(&client, &data, &none);
    pdp_packet_write_info w{};
    EXPECT_EQ(garvel_client_connect(&client), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_client_disconnect(&client), VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(garvel_client_is_ready(&client));
    EXPECT_EQ(garvel_client_send_message(&client, &w, 5), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_client_send_raw_message(&client, "x", 1), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_client_send_response(&client, &w), VEL_ERR_INVALIDPARAMETER);
    garvel_client_release_tx_packet(&client);  // nothing done
    EXPECT_EQ(garvel_client_connect(nullptr), VEL_ERR_INVALIDPARAMETER);

    // The in-process table has every entry but the raw send.
    const garvel_client_ops& local = k_handler_local;
    EXPECT_NE(local.connect, nullptr);
    EXPECT_NE(local.disconnect, nullptr);
    EXPECT_NE(local.is_ready, nullptr);
    EXPECT_NE(local.send_message, nullptr);
    EXPECT_NE(local.send_response, nullptr);
    EXPECT_NE(local.init_pdp_packet, nullptr);
    EXPECT_NE(local.init_pdp_response, nullptr);
    EXPECT_NE(local.set_recv_callback, nullptr);
    // With this entry null, a raw send on an in-process client ends in the same INVALIDPARAMETER
    // as with the empty table above.
    EXPECT_EQ(local.send_raw_message, nullptr);
    EXPECT_NE(local.release_tx_packet, nullptr);
}

TEST(GarvelClient, RequestIdsAndTheRoutingModeFromTheData) {
    garvel_client_data data{};
    garvel_client client{};
    garvel_client_init(&client, &data, &k_handler_local);
    // The data starts zeroed, yet the first id is 1: a counter standing at 0 is stepped over
    // before an id is handed out.
    EXPECT_EQ(garvel_client_get_request_id(&client), 1);
    EXPECT_EQ(garvel_client_get_request_id(&client), 2);
    EXPECT_EQ(garvel_client_get_request_id(&client), 3);
    // At the top of the 16-bit range 0xFFFF is still handed out. The next value would wrap to 0,
    // which is skipped, so the sequence goes 0xFFFF, 1.
    data.request_id_counter = 0xFFFF;
    EXPECT_EQ(garvel_client_get_request_id(&client), 0xFFFF);
    EXPECT_EQ(garvel_client_get_request_id(&client), 1) << "0 is never an id";

    // The mode comes from the signed 16-bit tag. 0xFFFF becomes -1 and gives mode 1, 0 gives mode
    // 0, and every other value tried gives 2. The 0x8000 row is -32768 and shows that -1 is
    // matched exactly, not as any negative tag.
    const std::pair<uint16_t, uint32_t> modes[] = {{0xFFFF, 1}, {0, 0}, {7, 2}, {0x8000, 2}};
    for (const auto& [tag, mode] : modes) {
        data.tx_routing_tag = static_cast<int16_t>(tag);
        EXPECT_EQ(garvel_client_get_tx_routing_mode(&client), mode) << tag;
    }
    EXPECT_EQ(garvel_client_get_domain_name(&client), nullptr);
    // A null client yields 0, which is never a valid id, so the caller can recognise the failure.
    EXPECT_EQ(garvel_client_get_request_id(nullptr), 0);
}

// --- Bound to a proxy ---------------------------------------------------------------------------

struct Heard {
    // Filled by the client's callbacks in order of arrival, one entry per call, so tests can check
    // how often something was reported as well as what.
    std::vector<uint32_t> states;
    std::vector<uint32_t> events;
    std::vector<Packet> requests;
    std::vector<Packet> responses;
    // Written into the response of each request, when the client answers.
    uint16_t answer_status = 0;
};

// The tests call make() themselves instead of relying on a SetUp, because some need automatic
// responses and one needs no client at all.
class InProcessClient : public ::testing::Test {
  protected:
    explicit InProcessClient(ProxyRig::Options options = {false, true, {}}) : rig_(options) {}
    void TearDown() override {
        // The proxy keeps the client's hooks: it goes first.
        garvel_proxy_delete(rig_.proxy);
        // rig_ is destroyed only after TearDown, so it must not keep a pointer to the deleted
        // proxy.
        rig_.proxy = nullptr;
        // The client stays null in tests that never create one, and deleting null reports
        // INVALIDPARAMETER, which would fail the expectation below.
        if (client_ != nullptr) {
            EXPECT_EQ(garvel_client_local_delete(client_), VEL_ERR_SUCCESS);
        }
    }

    void make(bool auto_response = false) {
        ASSERT_EQ(rig_.make(), VEL_ERR_SUCCESS);
        garvel_client_config* config = garvel_client_config_new(PDP_COMPONENT_CONFIGD);
        ASSERT_NE(config, nullptr);
        // The proxy has to be set before the client is created: garvel_client_local_new refuses a
        // configuration that is not bound to one.
        ASSERT_EQ(garvel_client_config_set_local_context(config, rig_.proxy), VEL_ERR_SUCCESS);
        ASSERT_EQ(garvel_client_config_set_auto_response(config, auto_response ? 1 : 0),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(garvel_client_local_new(rig_.env.env(), config, &client_), VEL_ERR_SUCCESS);
        garvel_client_config_delete(config);  // the client has its copy
        // The context goes in before the callbacks, since each of them casts it to Heard and uses
        // it without a check.
        garvel_client_set_context(client_, &heard_);
        // The callbacks capture nothing, so the recorder is reached only through the client's
        // context.
        garvel_client_set_connection_state_changed_callback(client_, [](garvel_client* c, uint32_t s) {
            static_cast<Heard*>(garvel_client_context(c))->states.push_back(s);
        });
        garvel_client_set_garvel_event_callback(client_, [](garvel_client* c, uint32_t flags) {
            static_cast<Heard*>(garvel_client_context(c))->events.push_back(flags);
        });
        ASSERT_EQ(garvel_client_set_recv_callback(client_, receive), VEL_ERR_SUCCESS);
    }

    static vel_error_t receive(garvel_client* c, bool is_request, pdp_packet_read_info* packet,
                               pdp_packet_write_info* response) {
        auto* heard = static_cast<Heard*>(garvel_client_context(c));
        // The bytes are copied before parsing, so the recorded packet does not depend on the
        // buffer behind the read info once the callback has returned.
        Packet p = parse(Bytes(packet->packet, packet->packet + packet->length));
        // An answer is built only for a request that came with a response writer and holds at
        // least one message, as messages[0] is read below. Opcode and request id are echoed so
        // that the requester can match the answer, and the status is whatever the test put in
        // answer_status.
        if (is_request && response != nullptr && !p.messages.empty()) {
            pdp_message_write_info m{};
            EXPECT_EQ(pdp_packet_allocate_response(response, &m, p.messages[0].opcode,
                                                   p.messages[0].request_id, heard->answer_status,
                                                   0),
                      VEL_ERR_SUCCESS);
        }
        (is_request ? heard->requests : heard->responses).push_back(p);
        return VEL_ERR_SUCCESS;
    }

    // A lock request to the component, built and sent through the client.
    vel_error_t send_lock(uint16_t component, uint16_t id) {
        pdp_packet_write_info w{};
        vel_error_t err = garvel_client_init_pdp_packet(client_, &w);
        // Nothing was taken when this fails, so there is no buffer to give back.
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        err = pdp_add_device_internal_lock_request(&w, id, 1);
        if (err == VEL_ERR_SUCCESS) {
            err = garvel_client_send_message(client_, &w, component);
        }
        // Runs whether building or sending succeeded or not. There is a single transmit buffer,
        // and if it stayed taken the next garvel_client_init_pdp_packet would answer NOBUFS.
        garvel_client_release_tx_packet(client_);
        return err;
    }

    ProxyRig rig_;
    // Owned by the fixture: make() fills it and TearDown deletes it after the proxy.
    garvel_client* client_ = nullptr;
    Heard heard_;
};

TEST_F(InProcessClient, ANewClientLeavesItsConfigurationToTheCaller) {
    ASSERT_EQ(rig_.make(), VEL_ERR_SUCCESS);
    garvel_client_config* config = garvel_client_config_new(PDP_COMPONENT_CONFIGD);
    // Three refusals in turn: no environment, nowhere to put the result, no proxy. None of them
    // takes over the configuration, which is why the same one serves all three calls and is still
    // deleted by the test.
    EXPECT_EQ(garvel_client_local_new(nullptr, config, &client_), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_client_local_new(rig_.env.env(), config, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_client_local_new(rig_.env.env(), config, &client_), VEL_ERR_INVALIDPARAMETER)
        << "not bound to a proxy";
    EXPECT_STREQ(config->name, "CONFIGD") << "the caller's, untouched";
    garvel_client_config_delete(config);
    // A refused creation must leave the output alone, because TearDown deletes whatever non-null
    // pointer it finds here.
    EXPECT_EQ(client_, nullptr);
    EXPECT_EQ(garvel_client_local_delete(nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(InProcessClient, ConnectingTwiceQueuesOneNoticeAndDisconnectingCancelsIt) {
    make();
    EXPECT_EQ(garvel_client_connect(client_), VEL_ERR_SUCCESS);
    EXPECT_EQ(garvel_client_connect(client_), VEL_ERR_SUCCESS);
    EXPECT_TRUE(heard_.states.empty()) << "the notice comes from the loop";
    // A fixed run instead of waiting for the first notice, so that a second one would have time to
    // show up. The exact comparison below then proves that two connects gave one.
    rig_.run_for(50ms);
    EXPECT_EQ(heard_.states, std::vector<uint32_t>{GARVEL_CLIENT_STATE_CONNECTED});

    // Now the disconnect comes before the loop has run, while the notice is still queued. The size
    // of 1 is the entry left from the first half.
    EXPECT_EQ(garvel_client_connect(client_), VEL_ERR_SUCCESS);
    EXPECT_EQ(garvel_client_disconnect(client_), VEL_ERR_SUCCESS);
    rig_.run_for(50ms);
    EXPECT_EQ(heard_.states.size(), 1u) << "the cancelled notice never came";
}

TEST_F(InProcessClient, StateDeliveriesReportWhatChangedAndAlwaysTheDelivery) {
    make();
    ASSERT_EQ(garvel_client_connect(client_), VEL_ERR_SUCCESS);
    // Connecting alone does not make the client ready. It becomes so once the running proxy has
    // delivered a state to it.
    EXPECT_FALSE(garvel_client_is_ready(client_));
    ASSERT_EQ(garvel_proxy_run(rig_.proxy), VEL_ERR_SUCCESS);
    garvel_proxy_update_clients(rig_.proxy, GARVEL_UPDATE_IN_PROCESS);
    ASSERT_FALSE(heard_.events.empty());
    EXPECT_TRUE(garvel_client_is_ready(client_));
    // 0x12 has bits 1 and 4 set, and bit 4 matches this client's own component number.
    EXPECT_EQ(garvel_client_get_destination_flags(client_), 0x12);
    EXPECT_EQ(garvel_client_get_component_id(client_), PDP_COMPONENT_CONFIGD);
    EXPECT_EQ(garvel_client_get_num_component_ids(client_), 1);

    heard_.events.clear();
    garvel_proxy_update_clients(rig_.proxy, GARVEL_UPDATE_IN_PROCESS);
    // The whole list is compared: one update gives exactly one event, and with nothing changed its
    // only flag is the delivery itself.
    EXPECT_EQ(heard_.events, std::vector<uint32_t>{GARVEL_CLIENT_EVENT_STATE}) << "nothing changed";

    // A socket client registers: the proxy's components change.
    heard_.events.clear();
    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);
    ASSERT_FALSE(heard_.events.empty());
    // Registration may cause several deliveries, so only the last one is checked for the flag.
    // Component 5 then adds bit 5, which is 0x20.
    EXPECT_NE(heard_.events.back() & GARVEL_CLIENT_EVENT_DESTINATIONS, 0u);
    EXPECT_EQ(garvel_client_get_destination_flags(client_), 0x12 | 0x20);
}

class InProcessClientOnAPath : public InProcessClient {
  protected:
    InProcessClientOnAPath() : InProcessClient(ProxyRig::Options{true, true, {}}) {}
    // Run towards a static manager with the session active.
    void connect(bool enrolled) {
        // The order matters to the tests: server address, run, network change, and only then the
        // transport state. The loopback address is written in host order, hence htonl.
        ASSERT_EQ(garvel_proxy_set_server_address(rig_.proxy, htonl(0x7F000001), 9001, nullptr),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(garvel_proxy_run(rig_.proxy), VEL_ERR_SUCCESS);
        garvel_proxy_on_network_change(rig_.proxy, 1, 1);
        rig_.transport->setState(enrolled ? State::ActiveEnrolled : State::ActiveUnenrolled);
    }
    // Merges the flags of all recorded events, for checks where it does not matter which delivery
    // carried a change. Repeats are lost, so counting needs a loop over the events.
    uint32_t all_events() const {
        uint32_t all = 0;
        for (uint32_t e : heard_.events) {
            all |= e;
        }
        return all;
    }
};

TEST_F(InProcessClientOnAPath, EnrolmentNewConnectionsAndTheDomainNameAreReported) {
    make();
    ASSERT_EQ(garvel_client_connect(client_), VEL_ERR_SUCCESS);
    connect(false);
    EXPECT_EQ(garvel_client_get_kvr_enrolment_state(client_), 0u);
    EXPECT_EQ(all_events() & GARVEL_CLIENT_EVENT_NEW_KVR_CONNECTION, 0u) << "not enrolled";
    EXPECT_EQ(garvel_client_get_access_policy_local(client_), 3u);

    heard_.events.clear();
    // The session is already active, so this step isolates what enrolment alone changes.
    rig_.transport->setState(State::ActiveEnrolled);
    EXPECT_EQ(garvel_client_get_kvr_enrolment_state(client_), 1u);
    EXPECT_EQ(garvel_client_get_access_policy_local(client_), 2u);
    EXPECT_EQ(garvel_client_get_access_policy_remote(client_), 1u);
    // Mode 0 corresponds to a tag of 0, as in the table of the routing mode test.
    EXPECT_EQ(garvel_client_get_tx_routing_mode(client_), 0u);
    const uint32_t enrolled = all_events();
    EXPECT_NE(enrolled & GARVEL_CLIENT_EVENT_ACCESS_POLICY, 0u);
    EXPECT_NE(enrolled & GARVEL_CLIENT_EVENT_TX_ROUTING_TAG, 0u);
    // Counted per event, since a merged mask would look the same if the new connection were
    // reported twice.
    size_t new_connections = 0;
    for (uint32_t e : heard_.events) {
        new_connections += (e & GARVEL_CLIENT_EVENT_NEW_KVR_CONNECTION) != 0 ? 1 : 0;
    }
    EXPECT_EQ(new_connections, 1u) << "the enrolled connection, once";

    heard_.events.clear();
    garvel_proxy_internal_set_domain_name(rig_.proxy, "studio.example");
    EXPECT_NE(all_events() & GARVEL_CLIENT_EVENT_DOMAIN_NAME, 0u);
    EXPECT_STREQ(garvel_client_get_domain_name(client_), "studio.example");
    heard_.events.clear();
    // Clearing the name counts as a change too: the flag is raised again and the getter goes back
    // to null, not to an empty string.
    garvel_proxy_internal_set_domain_name(rig_.proxy, nullptr);
    EXPECT_NE(all_events() & GARVEL_CLIENT_EVENT_DOMAIN_NAME, 0u);
    EXPECT_EQ(garvel_client_get_domain_name(client_), nullptr);
}

TEST_F(InProcessClient, SendsAsComponentFourAndHearsTheAnswer) {
    make();
    ASSERT_EQ(garvel_client_connect(client_), VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_proxy_run(rig_.proxy), VEL_ERR_SUCCESS);
    // The socket client must be registered before the send, because a component without a
    // registration cannot be routed to.
    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);

    ASSERT_EQ(send_lock(PDP_COMPONENT_ULKA, 0x0101), VEL_ERR_SUCCESS);
    std::optional<Bytes> got = rig_.receive_domain(*ulka);
    ASSERT_TRUE(got.has_value());
    Packet p = parse(*got);
    EXPECT_EQ(p.destination_component, PDP_COMPONENT_ULKA);
    EXPECT_EQ(p.source_component, PDP_COMPONENT_CONFIGD);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].opcode, PDP_OPCODE_DEVICE_INTERNAL_LOCK);
    EXPECT_EQ(p.messages[0].request_id, 0x0101);

    // ULKA answers back along the routing.
    ASSERT_TRUE(ulka->send(domain_packet(at(p.source_client, p.source_component),
                                         at(p.destination_client, p.destination_component),
                                         response_of(PDP_OPCODE_DEVICE_INTERNAL_LOCK, 0x0101))));
    ASSERT_TRUE(rig_.run_until([&] { return !heard_.responses.empty(); }));
    EXPECT_EQ(heard_.responses[0].messages.at(0).request_id, 0x0101);

    // A component nobody registered as fails the route, and says so.
    EXPECT_EQ(send_lock(PDP_COMPONENT_PTP, 0x0102), VEL_ERR_NOTFOUND);
    EXPECT_TRUE(rig_.log.has("Error routing packet to 6"));

    // The one transmit buffer: taken, the next packet waits for it.
    pdp_packet_write_info w{};
    ASSERT_EQ(garvel_client_init_pdp_packet(client_, &w), VEL_ERR_SUCCESS);
    pdp_packet_write_info second{};
    EXPECT_EQ(garvel_client_init_pdp_packet(client_, &second), VEL_ERR_NOBUFS);
    garvel_client_release_tx_packet(client_);
    // The buffer was released just above, so this refusal is about state and not about space.
    EXPECT_EQ(garvel_client_init_pdp_response(client_, &second), VEL_ERR_INVALIDSTATE)
        << "no request is being handled";
}

TEST_F(InProcessClient, AnsweringItselfItRespondsToEachRequestAlongItsRouting) {
    make(true);
    ASSERT_EQ(garvel_client_connect(client_), VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_proxy_run(rig_.proxy), VEL_ERR_SUCCESS);
    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);
    heard_.answer_status = 3;
    // The source is sent as zeros, yet the client sees ULKA as the sender below, so the source has
    // been filled in on the way. The answer depends on this to find its way back.
    ASSERT_TRUE(ulka->send(domain_packet(at(0, PDP_COMPONENT_CONFIGD), at(0, 0),
                                         request_of(PDP_OPCODE_DEVICE_INTERNAL_LOCK, 0x77))));
    std::optional<Bytes> got = rig_.receive_domain(*ulka);
    ASSERT_TRUE(got.has_value()) << "no answer came";
    ASSERT_EQ(heard_.requests.size(), 1u);
    EXPECT_EQ(heard_.requests[0].source_component, PDP_COMPONENT_ULKA);
    Packet answer = parse(*got);
    EXPECT_EQ(answer.direction, PDP_DIRECTION_RESPONSES);
    EXPECT_EQ(answer.destination_component, PDP_COMPONENT_ULKA);
    EXPECT_EQ(answer.source_component, PDP_COMPONENT_CONFIGD);
    ASSERT_EQ(answer.messages.size(), 1u);
    EXPECT_EQ(answer.messages[0].request_id, 0x77);
    // The 3 has travelled from answer_status through receive() into the response packet and back
    // over the socket.
    EXPECT_EQ(answer.messages[0].status, 3);
    // The source component is only meaningful while a request is being handled, so a callback that
    // needs it later must keep its own copy.
    EXPECT_EQ(garvel_client_recv__get_source_component_id(client_), 0) << "the request is over";

    // Without a receive callback a request has nowhere to go.
    ASSERT_EQ(garvel_client_set_recv_callback(client_, nullptr), VEL_ERR_SUCCESS);
    pdp_routing_headers routing{};
    pdp_packet_read_info none{};
    // The handler is called directly with empty inputs, so the missing callback is reported
    // straight to the test as INVALIDSTATE.
    EXPECT_EQ(garvel_client_local_handle_request(client_, &none, &routing, PDP_COMPONENT_CONFIGD),
              VEL_ERR_INVALIDSTATE);
}

}  // namespace
