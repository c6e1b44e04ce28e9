// Control and monitoring messages, the server's events and the
// subscriptions, against the fake server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/halvex_client_internal.h"
#include "halvex/tests/client_fixture.h"

using namespace halvex_test;
using std::chrono::milliseconds;

namespace {

// What the latest handler call saw. The handlers take no user-data argument, so they leave their
// findings here and the tests read them once run_until returns. The 0xFFFF defaults keep an unset
// field from passing for channel type 0 or direction 0, both of which are real values.
struct Delivery {
    uint16_t channel_type = 0xFFFF;
    uint16_t direction = 0xFFFF;
    uint16_t message_class = 0;
    uint16_t body_size = 0;
    uint8_t first_byte = 0;
    uint32_t source = 0xFFFF;
    bool had_info = false;
    std::string sender;
    int calls = 0;
};

// One instance for the whole process, because plain function pointers have no other way to reach a
// test's state. It outlives each test, so SetUp must reset it.
Delivery& delivered() {
    static Delivery d;
    return d;
}

// A control handler is told neither channel nor direction: channel_type is set to 0 by hand and
// direction keeps its 0xFFFF. The body is read only when the head gives it a size, so an empty
// message never touches the pointer. The callback information is asked for here because it exists
// only during a delivery.
void control_handler(halvex_client* c, const halvex_message_head* head, const uint8_t* body) {
    Delivery& d = delivered();
    ++d.calls;
    d.channel_type = 0;
    d.message_class = halvex_message_head_get_message_class(head);
    d.body_size = halvex_message_head_get_body_size(head);
    d.first_byte = d.body_size > 0 ? body[0] : 0;
    const halvex_client_callback_info* info = halvex_client_get_callback_info(c);
    d.had_info = info != nullptr;
    d.source = halvex_client_callback_info__get_message_source(info);
}

// Channel type and direction come as arguments here, unlike in control_handler. The sender's name
// has to be looked up inside the call, since the client knows it only during the delivery, and it
// is copied into a std::string so that it can be compared afterwards.
void monitoring_handler(halvex_client* c, uint16_t channel_type, uint16_t direction,
                        const halvex_message_head* head, const uint8_t*) {
    Delivery& d = delivered();
    ++d.calls;
    d.channel_type = channel_type;
    d.direction = direction;
    d.message_class = halvex_message_head_get_message_class(head);
    d.had_info = halvex_client_get_callback_info(c) != nullptr;
    pelix_instance_id sender;
    halvex_message_head_get_instance_id(head, &sender);
    const char* name = halvex_client_device_name_for_instance_id(c, &sender);
    d.sender = name != nullptr ? name : "";
}

class Messages : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        // Without this the call count and values of the previous test would still stand, and a
        // wait for calls == 1 could end before anything was delivered.
        delivered() = Delivery{};
    }
};

}  // namespace

// --- Registration -------------------------------------------------------------------------------

TEST_F(Messages, RegisteringTheControlHandlerSendsOneRegisterRequest) {
    connect();
    halvex_client_control_fn got = nullptr;
    ASSERT_EQ(halvex_client_register_control_messages(client, on_response, nullptr, control_handler),
              VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0300));
    const Received* r = server->last(0x0300);
    EXPECT_EQ(r->version, 0x1503);
    // The 10-byte head and three 16-bit fields: 10 + 3 * 2 = 16.
    EXPECT_EQ(r->size, 16);
    EXPECT_EQ(r->field16(10), 0);  // control
    EXPECT_EQ(r->field16(12), 1);  // rx
    EXPECT_EQ(r->field16(14), 0);  // port
    // The register call returns before the server's answer is in; on_response puts the outcome
    // into results only while the loop runs.
    ASSERT_TRUE(run_until([&] { return !results.empty(); }));
    EXPECT_EQ(results[0], VEL_ERR_SUCCESS);
    ASSERT_EQ(halvex_client_get_control_messages_cb(client, &got), VEL_ERR_SUCCESS);
    EXPECT_EQ(got, control_handler);
    // A null handler means unregistering, which goes out under its own opcode, 0x0301 instead of
    // 0x0300.
    ASSERT_EQ(halvex_client_register_control_messages(client, nullptr, nullptr, nullptr), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0301));
}

TEST_F(Messages, RegistrationRespectsTheEnabledChannels) {
    // The channels are chosen in the configuration, so this has to come before create().
    halvex_client_config_set_serial_channel_enabled(&config, true);
    create();
    // There is no connection yet either, but the channel that is not enabled is what gets
    // reported: VEL_ERR_NOTINITIALISED, not VEL_ERR_NOTCONN.
    EXPECT_EQ(halvex_client_register_monitoring_messages(client, nullptr, nullptr, HALVEX_CHANNEL_TYPE_METERING,
                                                         1, monitoring_handler),
              VEL_ERR_NOTINITIALISED);
    halvex_client_monitoring_fn got = nullptr;
    EXPECT_EQ(halvex_client_get_monitoring_messages_cb(client, 2, 1, &got), VEL_ERR_NOTCONN);
    // The serial channel is the client's own: nothing goes to the server.
    halvex_client_request* out = reinterpret_cast<halvex_client_request*>(&got);
    ASSERT_EQ(halvex_client_register_monitoring_messages(client, on_response, &out, HALVEX_CHANNEL_TYPE_SERIAL, 1,
                                                         monitoring_handler),
              VEL_ERR_SUCCESS);
    // out began as a non-null pointer that is never dereferenced, so null here shows that the call
    // itself cleared it: with no request sent there is no handle to give back.
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(server->requests.empty());
}

// --- Sending ------------------------------------------------------------------------------------

TEST_F(Messages, BodySizesAndTheMakersMinimum) {
    connect();
    // One byte more than the largest body. The cases pass a length of their own and send only that
    // much of it.
    std::vector<uint8_t> body(1449, 0x42);
    // The expected sizes are the body plus 36 bytes: 10 of IPC head, 2 of channel type and 24 of
    // embedded message head. So 1448 gives 1484, 8 gives 44 and 1 gives 37. The 8-byte minimum
    // depends on the vendor id: the same call with the zero vendor takes a single byte.
    struct Case {
        const char* what;
        uint16_t channel_type;
        const halvex_vendor_id_t* vendor;
        uint16_t length;
        vel_error_t result;
        uint16_t sent_size;  // 0: nothing goes out
    } cases[] = {
        {"largest monitoring body", 2, HALVEX_VENDOR_ID_VELMORIN, 1448, VEL_ERR_SUCCESS, 1484},
        {"one byte more", 2, HALVEX_VENDOR_ID_VELMORIN, 1449, VEL_ERR_TRUNCATED, 0},
        {"the maker's 7-byte body", 2, HALVEX_VENDOR_ID_VELMORIN, 7, VEL_ERR_MSGSIZE, 0},
        {"the maker's 8-byte body", 2, HALVEX_VENDOR_ID_VELMORIN, 8, VEL_ERR_SUCCESS, 44},
        {"another vendor's 1-byte body", 8, &HALVEX_VENDOR_ID_ZERO, 1, VEL_ERR_SUCCESS, 37},
        {"keepalive channel", 6, &HALVEX_VENDOR_ID_ZERO, 8, VEL_ERR_INVALIDPARAMETER, 0},
        {"metering, not enabled", 1, &HALVEX_VENDOR_ID_ZERO, 8, VEL_ERR_NOTINITIALISED, 0},
    };
    for (const Case& c : cases) {
        // Taken before the send, so that the wait below asks for one more request than earlier
        // cases left behind and last() cannot return an old one.
        size_t before = server->count(0x0400);
        results.clear();
        EXPECT_EQ(halvex_client_send_monitoring_message(client, on_response, nullptr, c.channel_type, 0x0042,
                                                        c.vendor, body.data(), c.length),
                  c.result)
            << c.what;
        if (c.sent_size != 0) {
            ASSERT_TRUE(received(0x0400, before + 1)) << c.what;
            EXPECT_EQ(server->last(0x0400)->size, c.sent_size) << c.what;
            EXPECT_EQ(server->last(0x0400)->field16(10), c.channel_type) << c.what;
            // Waiting for the answer keeps it from arriving in the next case, where it would land
            // in results after the clear.
            ASSERT_TRUE(run_until([&] { return !results.empty(); })) << c.what;
        }
    }
    EXPECT_EQ(halvex_client_send_control_message(client, on_response, nullptr, "peer", 0x0042,
                                                 HALVEX_VENDOR_ID_VELMORIN, body.data(), 1448, nullptr),
              VEL_ERR_SUCCESS);
    // The count is read after the send has returned, so this wait relies on the server not having
    // taken the request in by then.
    ASSERT_TRUE(received(0x0400, server->count(0x0400) + 1));
    // A control message has 76 bytes before its body: head 10, channel type 2, time-out 8,
    // destination 32 and embedded head 24. 1448 + 76 = 1524.
    EXPECT_EQ(server->last(0x0400)->size, 1524);
    // The destination follows the head, the channel type and the two time-out words: 10 + 2 + 8 =
    // 20.
    EXPECT_STREQ(reinterpret_cast<const char*>(server->last(0x0400)->bytes.data() + 20), "peer");
    // Control messages keep the same body limits as monitoring: 1449 is over the maximum, and 7 is
    // under the minimum for this vendor id.
    EXPECT_EQ(halvex_client_send_control_message(client, on_response, nullptr, "peer", 0x0042,
                                                 HALVEX_VENDOR_ID_VELMORIN, body.data(), 1449, nullptr),
              VEL_ERR_TRUNCATED);
    EXPECT_EQ(halvex_client_send_control_message(client, on_response, nullptr, "peer", 0x0042,
                                                 HALVEX_VENDOR_ID_VELMORIN, body.data(), 7, nullptr),
              VEL_ERR_MSGSIZE);
}

TEST_F(Messages, MonitoringToTheDomainManagerUsesTheFlaggedRequest) {
    connect();
    const uint8_t body[8] = {};
    ASSERT_EQ(halvex_client_send_monitoring_message_to_kvr(client, on_response, nullptr, 8, 0x0100,
                                                           &HALVEX_VENDOR_ID_ZERO, body, 8),
              VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0401));
    // Byte 15 holds the flags of the 0x0401 layout, which the plain 0x0400 request does not have;
    // 1 marks the message for the domain manager.
    EXPECT_EQ(server->last(0x0401)->bytes[15], 1);
    // Channel type 0 is control, which a monitoring call refuses.
    EXPECT_EQ(halvex_client_send_monitoring_message_to_kvr(client, nullptr, nullptr, 0, 0x0100,
                                                           &HALVEX_VENDOR_ID_ZERO, body, 8),
              VEL_ERR_INVALIDPARAMETER);
}

TEST_F(Messages, TxMeteringIsSwitchedByTheServersAnswerAndOffAtOnce) {
    halvex_client_config_set_metering_channel_enabled(&config, true);
    connect();
    // The configuration makes the metering channel active on connecting. Sending metering is a
    // separate switch and is still off at this point.
    ASSERT_TRUE(halvex_client_is_metering_channel_active(client));
    // While tx metering is off a report of metering receivers changes nothing;
    // the rx report behind it shows that the first was handled.
    server->send(fx::subscriptions_changed(0x1503, 0, {"early"}));
    // Direction 1 is rx and 0 is tx. Events are handled in the order they were sent, so once
    // "marker" can be found, "early" has been dealt with too.
    server->send(fx::subscriptions_changed(0x1503, 1, {"marker"}));
    ASSERT_TRUE(run_until([&] { return halvex_client_get_subscription(client, 2, "marker") != nullptr; }));
    // A null first entry means the tx table is empty.
    EXPECT_EQ(halvex_client_subscriptions_subscription_at_index_const(client->tx_subscriptions, 0), nullptr);
    ASSERT_EQ(halvex_client_set_tx_metering_enabled(client, on_response, nullptr, true), VEL_ERR_SUCCESS);
    // Switching on takes effect only with the server's answer, so directly after the call the
    // client still reports off.
    EXPECT_FALSE(halvex_client_is_tx_metering_enabled(client));
    ASSERT_TRUE(run_until([&] { return halvex_client_is_tx_metering_enabled(client); }));
    // A report of this client's metering receivers fills the tx table.
    Wire report = fx::subscriptions_changed(0x1503, 0, {"listener"});
    server->send(report);
    ASSERT_TRUE(run_until([&] {
        return halvex_client_subscriptions_subscription_at_index_const(client->tx_subscriptions, 0) != nullptr;
    }));
    // Switching off does not wait for an answer: the flag falls and the tx table is emptied within
    // the call, though request 0x0321 still goes out to tell the server.
    ASSERT_EQ(halvex_client_set_tx_metering_enabled(client, nullptr, nullptr, false), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0321));
    EXPECT_FALSE(halvex_client_is_tx_metering_enabled(client));
    EXPECT_EQ(halvex_client_subscriptions_subscription_at_index_const(client->tx_subscriptions, 0), nullptr);
    ASSERT_EQ(halvex_client_set_tx_metering_enabled(client, nullptr, nullptr, false), VEL_ERR_SUCCESS);
    EXPECT_EQ(server->count(0x0321), 1u);  // already off: nothing sent
}

TEST_F(Messages, ADeviceNameAnswerUpdatesTheNameWithoutItsCallback) {
    connect();
    // The callback is a plain function pointer, so the lambda cannot capture; self(c) leads from
    // the client back to the running test and its counters.
    halvex_client_set_pelix_device_name_changed_callback(client, [](halvex_client* c) { ++self(c)->name_changes; });
    ASSERT_EQ(halvex_client_set_pelix_device_name(client, on_response, nullptr, "studio-2"), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !results.empty(); }));
    // The client takes the name over from the answer to its own request. The callback is kept for
    // changes that the server announces, hence the zero below.
    EXPECT_STREQ(halvex_client_get_pelix_device_name(client), "studio-2");
    EXPECT_EQ(name_changes, 0);
    // The head and a 32-byte name field, whatever the name's length: 10 + 32 = 42.
    EXPECT_EQ(server->last(0x0200)->size, 42);
}

// --- Events -------------------------------------------------------------------------------------

TEST_F(Messages, ServerEventsCallTheirCallbacksOnlyOnAChange) {
    connect();
    halvex_client_set_networks_changed_callback(client, [](halvex_client* c) { ++self(c)->network_changes; });
    halvex_client_set_pelix_device_name_changed_callback(client, [](halvex_client* c) { ++self(c)->name_changes; });
    halvex_client_set_dns_domain_name_changed_callback(client, [](halvex_client* c) { ++self(c)->dns_changes; });
    server->send(fx::networks_changed(0x1503, 2, 7));
    ASSERT_TRUE(run_until([&] { return network_changes == 1; }));
    EXPECT_EQ(halvex_client_get_networks(client)->count, 2);
    EXPECT_TRUE(log.has("Error initialising interfaces"));  // the fixture's interface indexes do not exist here
    // The repeat has no visible effect to wait for, so a name event is sent behind it. Events are
    // handled in order, and when name_changes reaches 1 the repeat has been handled, which is what
    // makes the later check of network_changes meaningful.
    server->send(fx::networks_changed(0x1503, 2, 7));
    // The same builder serves answers and events; opcode 0x0501 with type 2 makes this one an
    // event.
    server->send(fx::device_name_response(0x1503, 0, "renamed", 0x0501, 2));
    ASSERT_TRUE(run_until([&] { return name_changes == 1; }));
    EXPECT_EQ(network_changes, 1);  // the same block again
    EXPECT_STREQ(halvex_client_get_pelix_device_name(client), "renamed");
    // The same arrangement again: the repeated name is sent first and the DNS event behind it
    // shows when it has been handled.
    server->send(fx::device_name_response(0x1503, 0, "renamed", 0x0501, 2));
    // The domain name has a fixed field of 256 bytes after the 10-byte head, which makes 266.
    Wire dns = fx::head(0x1503, 266, 0, 0x0502, 2);
    dns.at(10).text("new.example", 256);
    server->send(dns);
    ASSERT_TRUE(run_until([&] { return dns_changes == 1; }));
    EXPECT_EQ(name_changes, 1);
    EXPECT_STREQ(halvex_client_get_dns_domain_name(client), "new.example");
}

// The largest message fills the receive buffer: a longer datagram arrives
// cut, and the cut part, a name event whose size field says just its
// length, is still refused as invalid in size.
TEST_F(Messages, ADatagramLongerThanTheLargestMessageIsRefusedWhateverItsHeadSays) {
    connect();
    halvex_client_set_pelix_device_name_changed_callback(client, [](halvex_client* c) { ++self(c)->name_changes; });
    // This begins as a valid name event, so its length is the only thing the client can object to.
    Wire longer = fx::device_name_response(0x1503, 0, "cut", 0x0501, 2);
    longer.zeros(HALVEX_IPC_BUFFER_SIZE - longer.size()).ipc_size();  // size field 6940
    longer.zeros(60);                                                // 7000 bytes in all
    server->send(longer);
    ASSERT_TRUE(run_until([&] { return log.has("process_local_message: Error validating: Invalid size!"); }));
    // An ordinary event behind the refused one shows that the client dropped a single datagram and
    // went on reading. Since name_changes is 1 with the name "whole", the name "cut" was not
    // applied.
    server->send(fx::device_name_response(0x1503, 0, "whole", 0x0501, 2));
    ASSERT_TRUE(run_until([&] { return name_changes == 1; }));
    EXPECT_STREQ(halvex_client_get_pelix_device_name(client), "whole");
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_CONNECTED);
}

TEST_F(Messages, AControlMessageReachesTheControlHandlerInEitherDirection) {
    connect();
    ASSERT_EQ(halvex_client_register_control_messages(client, nullptr, nullptr, control_handler), VEL_ERR_SUCCESS);
    // Registration takes no direction for control messages: the one handler gets rx (1) and tx (0)
    // alike.
    for (uint16_t direction : {1, 0}) {
        // Cleared in each round, so that calls == 1 waits for this round's message and no field is
        // left from the one before.
        delivered() = Delivery{};
        server->send(fx::channel_message(0x1503, 0, direction, 0x02, 0x1009, 4));
        ASSERT_TRUE(run_until([&] { return delivered().calls == 1; })) << direction;
        EXPECT_EQ(delivered().message_class, 0x1009);
        EXPECT_EQ(delivered().body_size, 4);
        EXPECT_TRUE(delivered().had_info);
        // The source comes from the 0x02 the message was built with.
        EXPECT_EQ(delivered().source, 2u);
    }
    EXPECT_EQ(halvex_client_get_callback_info(client), nullptr);  // outside a delivery
}

TEST_F(Messages, MonitoringAndNamedChannelMessagesReachTheirHandlers) {
    connect();
    ASSERT_EQ(halvex_client_register_monitoring_messages(client, nullptr, nullptr, HALVEX_CHANNEL_TYPE_STATUS, 1,
                                                         monitoring_handler),
              VEL_ERR_SUCCESS);
    server->send(fx::channel_message(0x1503, 2, 1, 0, 0x0080, 2));
    ASSERT_TRUE(run_until([&] { return delivered().calls == 1; }));
    EXPECT_EQ(delivered().channel_type, 2);
    EXPECT_EQ(delivered().direction, 1);
    EXPECT_FALSE(delivered().had_info);  // no callback information for monitoring
    // Only rx is registered. The named message sent next carries another class, 0x2222, so if this
    // one had been delivered the second call would show 0x0080 and the check below would fail.
    server->send(fx::channel_message(0x1503, 2, 0, 0, 0x0080, 2));  // tx: no handler there
    server->send(fx::named_channel_message(0x1503, 2, 1, "dev-a", 0));
    ASSERT_TRUE(run_until([&] { return delivered().calls == 2; }));
    EXPECT_EQ(delivered().message_class, 0x2222);
    EXPECT_EQ(delivered().sender, "dev-a");  // the sender's name, during the delivery only
    pelix_instance_id sender{{{9, 9, 9, 9, 9, 9, 9, 9}}, 0x0099};
    EXPECT_EQ(halvex_client_device_name_for_instance_id(client, &sender), nullptr);
}

TEST_F(Messages, LosingTheConnectionDropsTheMonitoringHandlersButNotTheControlHandler) {
    connect();
    ASSERT_EQ(halvex_client_register_control_messages(client, nullptr, nullptr, control_handler),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(halvex_client_register_monitoring_messages(client, nullptr, nullptr, 2, 1,
                                                         monitoring_handler),
              VEL_ERR_SUCCESS);
    halvex_client_disconnect(client);
    // The handlers are looked up again only after a new connection, because the getter for
    // monitoring answers VEL_ERR_NOTCONN without one.
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED; }));
    // The two start with the opposite of what is expected, monitoring set and control null, so the
    // values checked at the end can only come from the getters.
    halvex_client_monitoring_fn monitoring = monitoring_handler;
    halvex_client_control_fn control = nullptr;
    ASSERT_EQ(halvex_client_get_monitoring_messages_cb(client, 2, 1, &monitoring), VEL_ERR_SUCCESS);
    ASSERT_EQ(halvex_client_get_control_messages_cb(client, &control), VEL_ERR_SUCCESS);
    EXPECT_EQ(monitoring, nullptr);
    EXPECT_EQ(control, control_handler);
}

// --- Subscriptions ------------------------------------------------------------------------------

TEST_F(Messages, ASubscribeAnswerWithABodyIsMirroredAfterItsHandler) {
    // Answers Subscribe with one record in its body and leaves all other requests to the standard
    // responder. It must be in place before connect(), and it must pass Connect on, or no
    // connection would come about.
    server->responder = [](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0310) {
            Wire w = fx::head(0x1503, 0, r.seq, 0x0310, 1);
            // Count 1, direction rx and a zero field; the record begins at offset 16. The size in
            // the head was given as 0 and is filled in by ipc_size() once the record is written.
            w.at(10).h16(1).h16(1).h16(0).at(16);
            fx::subscription_record(w, 0x0001, 2, "dev-a", 0x0011, 0, 1, 1);
            s.send(w.ipc_size());
            return;
        }
        FakeServer::standard(s, r);
    };
    connect();
    // Static because both lambdas are plain function pointers and cannot capture a local. It also
    // keeps its contents between runs in one process, so it is cleared first.
    static std::vector<std::string> order;
    order.clear();
    halvex_client_set_subscriptions_changed_callback(
        client, [](halvex_client* c, uint32_t count, halvex_client_subscription* list[]) {
            order.push_back("callback");
            self(c)->changed.assign(list, list + count);
        });
    // The request's own handler runs first, and only then are the records from the answer put into
    // the table and reported.
    ASSERT_EQ(halvex_client_subscribe(client,
                                      [](halvex_client*, halvex_client_request*, vel_error_t result) {
                                          order.push_back(result == VEL_ERR_SUCCESS ? "handler" : "failed");
                                      },
                                      nullptr, HALVEX_CHANNEL_TYPE_STATUS, "dev-a"),
              VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return order.size() == 2; }));
    EXPECT_EQ(order[0], "handler");
    EXPECT_EQ(order[1], "callback");
    const Received* r = server->last(0x0310);
    // Head 10, channel type 2, port 2, "dev-a" with its terminator 6 and ten zero bytes: 30.
    EXPECT_EQ(r->size, 30);
    EXPECT_STREQ(reinterpret_cast<const char*>(r->bytes.data() + 14), "dev-a");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]->port, 0);
    EXPECT_EQ(changed[0]->rxstatus, 0x0011);
    const halvex_client_subscription* found = halvex_client_get_subscription(client, 2, "DEV-A");
    // The callback is handed pointers to the client's own entries, not copies, so a lookup gives
    // the same address.
    ASSERT_EQ(found, changed[0]);  // names compare case-insensitively
    const pelix_instance_id* id = halvex_client_instance_id_for_device_name(client, "dev-a");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->instance, 0x0077);
    EXPECT_EQ(halvex_client_instance_id_for_device_name(client, "dev-b"), nullptr);
    EXPECT_STREQ(halvex_client_device_name_for_instance_id(client, id), "dev-a");

    // The same report again changes nothing and calls nothing; a changed
    // status is reported. The events are handled in order.
    order.clear();
    Wire same = fx::head(0x1503, 0, 0, 0x0521, 2);
    same.at(10).h16(1).h16(1).h16(0).at(16);
    fx::subscription_record(same, 0x0001, 2, "dev-a", 0x0011, 0, 1, 1);
    server->send(same.ipc_size());
    Wire moved = fx::head(0x1503, 0, 0, 0x0521, 2);
    moved.at(10).h16(1).h16(1).h16(0).at(16);
    fx::subscription_record(moved, 0x0001, 2, "dev-a", 0x0012, 0, 1, 1);
    server->send(moved.ipc_size());
    // Had the first report called back, the wait could end on it with rxstatus still 0x0011, so
    // the two checks below are needed together.
    ASSERT_TRUE(run_until([&] { return !order.empty(); }));
    EXPECT_EQ(order.size(), 1u);
    // found was taken before the change: the entry is updated in place and its address stays the
    // same.
    EXPECT_EQ(found->rxstatus, 0x0012);
}

TEST_F(Messages, UnsubscribingRemovesTheEntryEvenWhenTheRequestCannotGo) {
    connect();
    server->send(fx::subscriptions_changed(0x1503, 1, {"dev-a", "dev-b"}));
    ASSERT_TRUE(run_until([&] { return halvex_client_get_subscription(client, 2, "dev-b") != nullptr; }));
    // The entry goes within the call and does not wait for the server's answer.
    ASSERT_EQ(halvex_client_unsubscribe(client, nullptr, nullptr, 2, "dev-a"), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0311));
    EXPECT_EQ(server->last(0x0311)->field16(12), 0);  // port 0
    EXPECT_EQ(halvex_client_get_subscription(client, 2, "dev-a"), nullptr);
    halvex_client_disconnect(client);
    EXPECT_EQ(halvex_client_get_subscription(client, 2, "dev-b"), nullptr);  // the connection took them
    server->send(fx::subscriptions_changed(0x1503, 1, {"dev-c"}));
    EXPECT_EQ(halvex_client_unsubscribe(client, nullptr, nullptr, 2, "dev-c"), VEL_ERR_NOTCONN);
}

TEST_F(Messages, AGlobalSubscriptionIsRecordedOnlyWhenItsRequestWent) {
    create();
    // Without a connection the request cannot be sent, and the subscription is not noted for later
    // either.
    EXPECT_EQ(halvex_client_subscribe_global(client, nullptr, nullptr, 2), VEL_ERR_NOTCONN);
    EXPECT_FALSE(halvex_client_is_subscribed_global(client, 2));
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED; }));
    ASSERT_EQ(halvex_client_subscribe_global(client, nullptr, nullptr, 2), VEL_ERR_SUCCESS);
    // Recorded as soon as the request went out, before any answer.
    EXPECT_TRUE(halvex_client_is_subscribed_global(client, 2));
    ASSERT_TRUE(received(0x0310));
    // Head 10, channel type 2, port 2, a lone terminator 1 and ten zero bytes: 25. The empty name
    // is what marks the request as global.
    EXPECT_EQ(server->last(0x0310)->size, 25);  // an empty device name
    EXPECT_EQ(server->last(0x0310)->bytes[14], 0);
    ASSERT_EQ(halvex_client_unsubscribe_global(client, nullptr, nullptr, 2), VEL_ERR_SUCCESS);
    EXPECT_FALSE(halvex_client_is_subscribed_global(client, 2));
}

TEST_F(Messages, AFullRxTableStopsTheReport) {
    connect();
    halvex_client_set_subscriptions_changed_callback(
        client, [](halvex_client* c, uint32_t count, halvex_client_subscription**) { self(c)->reported = count; });
    // The largest report (96 records) fits one datagram; a second one overflows the table.
    auto report = [&](int first, int count) {
        Wire w = fx::head(0x1503, 0, 0, 0x0521, 2);
        w.at(10).h16(static_cast<uint16_t>(count)).h16(1).h16(0);
        for (int i = first; i < first + count; ++i) {
            fx::subscription_record(w, 0x0001, 2, ("dev-" + std::to_string(i)).c_str(), 0x0012, 0, 0, 0);
        }
        server->send(w.ipc_size());
    };
    report(0, 90);
    ASSERT_TRUE(run_until([&] { return reported == 90; }));
    reported = 0;
    // The table has 96 places and 90 are taken, so dev-90 to dev-95 go in and dev-96 to dev-99
    // find no room. The entries applied before that stay and are still reported.
    report(90, 10);
    ASSERT_TRUE(run_until([&] { return reported != 0; }));
    EXPECT_EQ(reported, 6u);  // the entries applied before the table filled
    EXPECT_NE(halvex_client_get_subscription(client, 2, "dev-95"), nullptr);
    EXPECT_EQ(halvex_client_get_subscription(client, 2, "dev-96"), nullptr);
}

TEST_F(Messages, ReplacingOneRxEntry) {
    // No connection is needed: the table is changed locally and nothing is asked of the server.
    create();
    halvex_client_set_subscriptions_changed_callback(
        client, [](halvex_client* c, uint32_t count, halvex_client_subscription**) { self(c)->reported += count; });
    halvex_client_subscription record{};
    halvex_client_rx_key key{2, "dev-a", 0};
    halvex_client_subscription_initialise_rx(&record, &key, 0x0012);
    // Positions count from 1 here, so 0 and 97 lie just outside a table of 96.
    EXPECT_EQ(halvex_client_update_subscription(client, 0, &record), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(halvex_client_update_subscription(client, 97, &record), VEL_ERR_INVALIDDATA);
    ASSERT_EQ(halvex_client_update_subscription(client, 1, &record), VEL_ERR_SUCCESS);
    EXPECT_EQ(reported, 1u);
    ASSERT_EQ(halvex_client_update_subscription(client, 1, &record), VEL_ERR_SUCCESS);
    EXPECT_EQ(reported, 1u);  // equal: nothing changed
    // This accessor counts from 0, so its index 0 is the position 1 written above.
    EXPECT_NE(halvex_client_subscription_at_index(client, 0), nullptr);
    // A null record empties the position. That counts as a change only if something was there, so
    // doing it twice reports once.
    ASSERT_EQ(halvex_client_update_subscription(client, 1, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(reported, 2u);
    ASSERT_EQ(halvex_client_update_subscription(client, 1, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(reported, 2u);
    EXPECT_EQ(halvex_client_subscription_at_index(client, 0), nullptr);
    EXPECT_EQ(halvex_client_max_subscriptions(client), 96u);
}
