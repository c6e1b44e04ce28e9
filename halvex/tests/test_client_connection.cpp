// The client's configuration, handle and local connection against the fake
// server: connecting, the version fall-back, keepalives, sequence numbers,
// losing and closing the connection, and the request handles.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "halvex/halvex_client_internal.h"
#include "halvex/tests/client_fixture.h"

using namespace halvex_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// --- Configuration and handle -------------------------------------------------------------------

TEST(ClientConfig, DefaultsAndSetters) {
    // Forty digits go in so that the name has to be cut: three runs of 0 to 9 and one more 0
    // remain.
    halvex_client_config* c = halvex_client_config_new("0123456789012345678901234567890123456789");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "0123456789012345678901234567890");  // its first 31 characters
    EXPECT_EQ(c->ipc_version, 0x1503);
    EXPECT_EQ(c->enabled_channels, 0x15Du);
    EXPECT_EQ(c->keepalive_interval, 3);
    EXPECT_EQ(c->keepalive_timeout, 10);
    EXPECT_EQ(vel_sockaddr_port(&c->server_address), 8900);
    EXPECT_TRUE(vel_sockaddr_is_loopback(&c->server_address));
    // The default 0x15D leaves three bits of 0x1FF clear, together 0xA2, and these three setters
    // fill them in.
    halvex_client_config_set_metering_channel_enabled(c, true);
    halvex_client_config_set_serial_channel_enabled(c, true);
    halvex_client_config_set_vendor_broadcast_channel_enabled(c, true);
    EXPECT_EQ(c->enabled_channels, 0x1FFu);
    // Clears the serial bit alone: 0x1FF without 0x20 is 0x1DF.
    halvex_client_config_set_serial_channel_enabled(c, false);
    EXPECT_EQ(c->enabled_channels, 0x1DFu);
    EXPECT_EQ(halvex_client_config_set_server_unix_path(c, "/tmp/x"), VEL_ERR_NOTSUPPORTED);
    ASSERT_EQ(halvex_client_config_set_server_port(c, 9999), VEL_ERR_SUCCESS);
    halvex_client_config_set_server_host_ipv4(c, htonl(0x7F000002));
    EXPECT_EQ(vel_sockaddr_port(&c->server_address), 9999);
    // A null address brings back the default one, port included: 9999 becomes 8900 again.
    halvex_client_config_set_server_address(c, nullptr);
    EXPECT_EQ(vel_sockaddr_port(&c->server_address), 8900);
    halvex_client_config_set_name(c, nullptr);  // keeps the name
    EXPECT_EQ(c->name[0], '0');
    halvex_client_config_delete(c);
    // Deleting null must be harmless.
    halvex_client_config_delete(nullptr);
}

// The client is created but not connected, so these are the values an application sees before it
// has talked to a server.
TEST_F(ClientTest, ADefaultClientHasNoChannelSocketsTenHandlesAndItsBodySize) {
    create();
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_NO_CONNECTION);
    EXPECT_EQ(halvex_client_request_limit(client), 10u);
    EXPECT_EQ(halvex_client_control_message_max_body_size(client), 1448u);
    EXPECT_EQ(halvex_client_monitoring_message_max_body_size(client), 1448u);
    EXPECT_FALSE(halvex_client_is_metering_channel_active(client));
    EXPECT_EQ(halvex_client_get_component(client), nullptr);  // no domain outside a managed domain
    // Outside a managed domain the domain id reads as all FF bytes rather than null, so a caller
    // can compare it without a check.
    pelix_domain_uuid all_ff;
    std::memset(all_ff.data, 0xFF, sizeof all_ff.data);
    EXPECT_EQ(pelix_domain_uuid_cmp(halvex_client_get_domain_uuid(client), all_ff), 0);
    EXPECT_FALSE(halvex_client_is_domain_changing(client));
    EXPECT_FALSE(halvex_client_get_kvr_is_connected(client));
    EXPECT_EQ(halvex_client_set_domain(client, &all_ff), VEL_ERR_NOTSUPPORTED);
    for (uint16_t t = 0; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        EXPECT_EQ(halvex_channels_get_channel(client->channels, t), nullptr) << t;
    }
    EXPECT_EQ(halvex_client_get_socket(client), VEL_SOCKET_INVALID);
    vel_fdset set{};
    EXPECT_EQ(halvex_client_get_sockets(client, &set), VEL_ERR_NOTSUPPORTED);  // the loop has them
    EXPECT_EQ(halvex_client_new_papi(nullptr, &config, &client), VEL_ERR_INVALIDPARAMETER);
    // The address of a plain zero int is not null, so it gets past the null check and is refused
    // for its content, with a different error.
    int not_null = 0;
    halvex_client* other = nullptr;
    EXPECT_EQ(halvex_client_new_papi(reinterpret_cast<papi_env*>(&not_null), &config, &other),
              VEL_ERR_INVALIDDATA);
    EXPECT_EQ(halvex_client_new_config(nullptr, &config, &other), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(halvex_client_delete(nullptr), VEL_ERR_INVALIDPARAMETER);
}

// Handles come from a table whose size is fixed by the first connection attempt. The search for a
// free one goes round the table, so a handle just released is not handed out at once while another
// one is free further on.
TEST_F(ClientTest, RequestHandlesAreTakenRoundTheTableUpToTheLimit) {
    create();
    // A limit of 0 is not taken over; the call returns the limit in force, still the default 10.
    EXPECT_EQ(halvex_client_set_request_limit(client, 0), 10u);
    EXPECT_EQ(halvex_client_set_request_limit(client, 4), 4u);
    EXPECT_EQ(halvex_client_acquire_local_handle(client), nullptr);  // no table before connecting
    server->responder = nullptr;  // a silent server: the first attempt sizes the table
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    // The table exists now, so the limit can no longer change and the old one is returned.
    EXPECT_EQ(halvex_client_set_request_limit(client, 20), 4u);
    halvex_client_request* h[4];
    // All four can be taken although a connection attempt is under way: the Connect request does
    // not use up one of them.
    for (halvex_client_request*& r : h) {
        r = halvex_client_acquire_local_handle(client);
        ASSERT_NE(r, nullptr);
    }
    EXPECT_EQ(halvex_client_requests_pending(client), 4u);
    EXPECT_EQ(halvex_client_acquire_local_handle(client), nullptr);
    halvex_client_release_handle(client, h[1]);
    halvex_client_release_handle(client, h[1]);  // twice counts once
    EXPECT_EQ(halvex_client_requests_pending(client), 3u);
    // The only free entry, so the search must come back to it wherever it starts.
    EXPECT_EQ(halvex_client_acquire_local_handle(client), h[1]);
    // Entries 2 and 0 are now free and entry 1 was the last one taken. The search starts at 2 and
    // finds it first, although 0 was released later and has the lower index.
    halvex_client_release_handle(client, h[2]);
    halvex_client_release_handle(client, h[0]);
    EXPECT_EQ(halvex_client_acquire_domain_handle(client), h[2]);  // searched from after the last one taken
    EXPECT_EQ(halvex_client_get_handle_id(client, h[2]), h[2]);
    int mark = 0;
    halvex_client_request_set_context(client, h[2], &mark);
    EXPECT_EQ(halvex_client_request_get_context(client, h[2]), &mark);
    // Set by hand, so that the lookup by this id has one entry to find; an id that no entry
    // carries gives null.
    h[2]->pdp_request_id = 0x1234;
    EXPECT_EQ(halvex_client_handle_for_pdp_request_id(client, 0x1234), h[2]);
    EXPECT_EQ(halvex_client_handle_for_pdp_request_id(client, 0x4321), nullptr);
    // Cancelling frees the handle just as a release does: h[1] and h[3] are the two left pending.
    halvex_client_request_cancel(client, h[2]);
    EXPECT_EQ(halvex_client_requests_pending(client), 2u);
}

// --- Connecting ---------------------------------------------------------------------------------

TEST_F(ClientTest, AnAnsweredConnectBringsTheServerInformation) {
    create();
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_CONNECTING);
    EXPECT_TRUE(states.empty());  // the first attempt is not announced
    // The server's information is null until the Connect has been answered.
    EXPECT_EQ(halvex_client_get_pelix_device_name(client), nullptr);
    EXPECT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);  // already on
    // A manual connect is refused while the automatic one is under way, whereas repeating the
    // automatic one is accepted and changes nothing.
    EXPECT_EQ(halvex_client_connect(client, nullptr, nullptr), VEL_ERR_INVALIDSTATE);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED; }));

    // The Connect is 44 bytes long: the name starts at offset 10, right after the head, and the
    // keepalive time is the last two bytes, 42 and 43.
    ASSERT_EQ(server->requests.size(), 1u);
    const Received& connect = server->requests[0];
    EXPECT_EQ(connect.opcode, 0x0100);
    EXPECT_EQ(connect.version, 0x1503);
    EXPECT_EQ(connect.size, 44);
    EXPECT_EQ(connect.seq, 1);  // the first request after creation
    EXPECT_EQ(connect.status, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(connect.bytes.data() + 10), "vekd");
    EXPECT_EQ(connect.field16(42), 10);  // keepalive: auto-connected

    EXPECT_STREQ(halvex_client_get_pelix_device_name(client), "vek-device");
    EXPECT_STREQ(halvex_client_get_dns_domain_name(client), "example.org");
    EXPECT_EQ(halvex_client_get_instance_id(client)->instance, 0x4321);
    EXPECT_EQ(halvex_client_get_server_version(client)->major, 3);
    EXPECT_EQ(*halvex_client_get_server_version_build(client), 77u);
    EXPECT_EQ(halvex_client_get_networks(client)->count, 1);
    EXPECT_EQ(halvex_client_get_server_flags(client), 1);
    EXPECT_TRUE(halvex_client_is_local_ready(client));
    EXPECT_TRUE(halvex_client_is_remote_ready(client));
    // CONNECTING was passed through without a callback, so CONNECTED is the first state the
    // application hears of.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], HALVEX_CLIENT_STATE_CONNECTED);
    // The three bits come in a single callback, not in one each.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], 0x08u | 0x10u | 0x20u);
    EXPECT_TRUE(log.has("halvex_client_local_to_state_inner(halvex_client_local_connect_inner): "
                        "NO_CONNECTION->CONNECTING (Connecting)"));
}

// Each row: what the server answers to the Connect request, and where the
// auto-connecting client ends.
struct ConnectCase {
    // Printed with a failed check, to tell which row it was.
    const char* what;
    uint16_t status;              // 0: answer as a working server
    uint16_t answer_version;      // the head version of a refusal
    halvex_client_state_t state;  // where the client ends
    uint16_t second_version;      // the version of a second Connect, 0 when none
};

// Joins the client and fake server fixture with the row, so each row starts with a fresh pair.
class ConnectScenario : public ClientTest, public ::testing::WithParamInterface<ConnectCase> {};

// The first Connect gets the row's refusal and later requests get the standard answers. A client
// that falls back therefore connects on its second attempt, and one that does not waits in
// RECONNECT_PENDING.
TEST_P(ConnectScenario, EndsWhereTheAnswerLeadsIt) {
    const ConnectCase& c = GetParam();
    // Limits the refusal to one Connect; without it the second attempt would be refused too and
    // the fall-back row could not end connected.
    bool refused = false;
    server->responder = [&](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0100 && c.status != 0 && !refused) {
            refused = true;
            // The refusal carries the request's sequence number, by which the client finds the
            // request it answers.
            s.send(fx::failed_response(c.answer_version, r.seq, 0x0100, c.status));
            return;
        }
        FakeServer::standard(s, r);
    };
    create();
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == c.state; })) << c.what;
    if (c.second_version != 0) {
        ASSERT_EQ(server->count(0x0100), 2u) << c.what;
        EXPECT_EQ(server->requests[1].version, c.second_version) << c.what;
        // 15 is the 10-byte head, the four letters of "vekd" and the terminator.
        EXPECT_EQ(server->requests[1].size, 15) << c.what;  // the older layout: name and terminator
        // The client records the lower version in its own configuration, which is how later
        // requests come to use it.
        EXPECT_EQ(halvex_client_get_config(client)->ipc_version, c.second_version);
    } else {
        // A refusal without a fall-back does not lead to another Connect right away; the client
        // has to wait first.
        EXPECT_EQ(server->count(0x0100), 1u) << c.what;
    }
}

// The fall-back takes both conditions. Status 4 with head version 0x1503 does not cause it, and
// neither does head version 0x1200 with status 7. The rows are named by index because the
// descriptions contain spaces, which a test name may not.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectScenario,
    ::testing::Values(ConnectCase{"answered", 0, 0, HALVEX_CLIENT_STATE_CONNECTED, 0},
                      ConnectCase{"invalid size from a 0x1200 server", 4, 0x1200, HALVEX_CLIENT_STATE_CONNECTED, 0x1200},
                      ConnectCase{"invalid size from a new server", 4, 0x1503, HALVEX_CLIENT_STATE_RECONNECT_PENDING, 0},
                      ConnectCase{"invalid data", 7, 0x1200, HALVEX_CLIENT_STATE_RECONNECT_PENDING, 0},
                      ConnectCase{"not found", 13, 0x1503, HALVEX_CLIENT_STATE_RECONNECT_PENDING, 0}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::to_string(info.index); });

// The fall-back must hold for the whole connection and not just for the repeated Connect, so an
// ordinary request is looked at after it.
TEST_F(ClientTest, AfterTheFallBackEveryRequestCarriesTheOlderVersion) {
    bool refused = false;
    server->responder = [&](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0100 && !refused) {
            refused = true;
            s.send(fx::failed_response(0x1200, r.seq, 0x0100, 4));
            return;
        }
        FakeServer::standard(s, r);
    };
    connect();
    ASSERT_EQ(halvex_client_send_noop(client, on_response, nullptr), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0000));
    EXPECT_EQ(server->last(0x0000)->version, 0x1200);
}

// A manual connection reports to the handler given to it instead of the state callback, and leaves
// both the reconnect and the keepalive timer off.
TEST_F(ClientTest, AManualConnectionHearsItsOutcomeAndArmsNoTimer) {
    create();
    halvex_client_request* request = nullptr;
    ASSERT_EQ(halvex_client_connect(client, on_response, &request), VEL_ERR_SUCCESS);
    // The handle passed out is the connection's own one, not one from the request table.
    EXPECT_EQ(request, halvex_client_local_get_connection_req_handle(client->local));
    ASSERT_TRUE(run_until([&] { return !results.empty(); }));
    EXPECT_EQ(results[0], VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_CONNECTED);
    EXPECT_TRUE(states.empty());  // manual: no connection-state callback
    // The readiness callback still comes, unlike the one for the state.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(server->requests[0].field16(42), 0);  // keepalive 0: a manual connection
    EXPECT_FALSE(vel_timer_event_is_active(client->local->connection_timer));
    EXPECT_FALSE(vel_timer_event_is_active(client->local->keepalive_timer));
    // Its end is not announced, yet readiness goes with the connection.
    ASSERT_TRUE(halvex_client_is_local_ready(client));
    ASSERT_EQ(halvex_client_disconnect(client), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_NO_CONNECTION);
    // The count stays at one: the flags below fall without a callback.
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(halvex_client_is_local_ready(client));
    EXPECT_FALSE(halvex_client_is_remote_ready(client));
}

// Status 11 in the response reaches the handler as VEL_ERR_INVALIDSTATE.
TEST_F(ClientTest, AManualConnectionRefusedHandsTheMappedErrorToItsHandler) {
    server->responder = [](FakeServer& s, const Received& r) {
        s.send(fx::failed_response(0x1503, r.seq, r.opcode, 11));
    };
    create();
    ASSERT_EQ(halvex_client_connect(client, on_response, nullptr), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !results.empty(); }));
    EXPECT_EQ(results[0], VEL_ERR_INVALIDSTATE);
    // The refusal leaves the state as it was. An automatic connection would have gone on to
    // RECONNECT_PENDING.
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_CONNECTING);
}

// On loopback a datagram to a closed port is answered by the system, and the socket then reports
// the connection as refused. The client must take that as the end of the attempt instead of
// waiting out its timeout.
TEST_F(ClientTest, ARefusedPortEndsTheAttemptAtOnce) {
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_sockaddr any{};
    // Port 0 lets the system pick a free port, which is read back from the bound socket.
    vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
    ASSERT_EQ(vel_socket_bind_datagram(&s, &any), VEL_ERR_SUCCESS);
    vel_sockaddr bound{};
    vel_socket_get_name(s, &bound);
    vel_socket_close(&s);  // nobody listens there now
    // Set before create(), since the client is made from this configuration.
    halvex_client_config_set_server_port(&config, vel_sockaddr_port(&bound));
    create();
    auto start = Clock::now();
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_RECONNECT_PENDING; }));
    EXPECT_LT(Clock::now() - start, milliseconds(1500));  // not the 2 s connection timeout
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(log.has("Got a CONNREFUSED while waiting for a connect response"));
}

// --- Keepalives and sequence numbers -----------------------------------------------------------

TEST_F(ClientTest, AnsweredKeepalivesKeepTheConnectionDroppedOnesLoseIt) {
    // Short times, in seconds, keep the test quick. They have to be set before connect(), which
    // creates the client.
    config.keepalive_interval = 1;
    config.keepalive_timeout = 2;
    connect();
    ASSERT_TRUE(received(0x0000, 3, milliseconds(5000)));
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_CONNECTED);
    // Keepalives go out only when nothing else did for an interval.
    auto gap = server->requests.back().at - server->requests[server->requests.size() - 2].at;
    // The interval is one second; the 100 ms below it allow for timer and scheduling jitter.
    EXPECT_GE(gap, milliseconds(900));

    server->responder = [](FakeServer&, const Received&) {};  // silent from now on
    // The last real answer came slightly before this moment, so the 2 s timeout may seem to end
    // early. That is why the lower bound is 1700 ms, while the upper one leaves room for a late
    // timer.
    auto last_answer = Clock::now();
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_RECONNECT_PENDING; },
                          milliseconds(5000)));
    auto lost_after = Clock::now() - last_answer;
    EXPECT_GE(lost_after, milliseconds(1700));
    EXPECT_LE(lost_after, milliseconds(3500));
    // The client still tells the server that it is leaving, although it has just given up on
    // hearing from it.
    ASSERT_TRUE(received(0x0101));  // a Disconnect request
    // What the server had told the client goes with the connection, so pointers fetched earlier
    // must not be kept across a loss.
    EXPECT_EQ(halvex_client_get_networks(client), nullptr);
    EXPECT_EQ(halvex_client_get_pelix_device_name(client), nullptr);
    EXPECT_EQ(states.back(), HALVEX_CLIENT_STATE_RECONNECT_PENDING);
    EXPECT_FALSE(halvex_client_is_local_ready(client));
    // The same bits as on connecting: they say which flags changed, not to what, so the
    // application has to ask for the values.
    EXPECT_EQ(events.back(), 0x08u | 0x10u | 0x20u);
}

// The timeout is far longer than the interval, so the connection outlives several unanswered
// keepalives.
TEST_F(ClientTest, AnUnansweredKeepaliveIsReplacedAndItsLateAnswerStillCounts) {
    config.keepalive_interval = 1;
    config.keepalive_timeout = 10;
    std::vector<uint16_t> unanswered;
    server->responder = [&](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0000) {
            unanswered.push_back(r.seq);
            return;
        }
        FakeServer::standard(s, r);
    };
    connect();
    ASSERT_TRUE(received(0x0000, 2, milliseconds(4000)));
    // Each replacement is a new request with its own sequence number, not the old one sent again.
    EXPECT_NE(unanswered[0], unanswered[1]);
    server->send(fx::response(0x1503, unanswered[0], 0x0000));
    // The first keepalive has been replaced, so its answer finds no request and is logged as
    // unhandled. The text is built from a one-digit number: the Connect took 1, so a first
    // keepalive numbered 2 is logged as 0x0002.
    ASSERT_TRUE(run_until([&] { return log.has("Unhandled response seqnum=0x000" + std::to_string(unanswered[0])); }));
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_CONNECTED);
}

TEST_F(ClientTest, SequenceNumbersStartAtOneAndSkipZero) {
    connect();
    EXPECT_EQ(server->requests[0].seq, 1);
    // Puts the counter on the last 16-bit value, so that the next request takes it and the one
    // after must wrap.
    client->local->next_seqnum = 65535;
    ASSERT_EQ(halvex_client_send_noop(client, on_response, nullptr), VEL_ERR_SUCCESS);
    ASSERT_EQ(halvex_client_send_noop(client, on_response, nullptr), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0000, 2));
    // Index 0 is the Connect, so the two requests sent here are at 1 and 2.
    EXPECT_EQ(server->requests[1].seq, 65535);
    EXPECT_EQ(server->requests[2].seq, 1);  // after 65535 comes 1, never 0
    // Both answers must find their requests across the wrap.
    ASSERT_TRUE(run_until([&] { return results.size() == 2; }));
    EXPECT_EQ(results[0], VEL_ERR_SUCCESS);
}

// --- Requests and responses ---------------------------------------------------------------------

TEST_F(ClientTest, RequestsNeedAConnectionAndAFreeHandle) {
    create();
    // Without a connection the request is refused at once, and the caller learns it from the
    // return value.
    EXPECT_EQ(halvex_client_register_control_messages(client, on_response, nullptr,
                                                      [](halvex_client*, const halvex_message_head*,
                                                         const uint8_t*) {}),
              VEL_ERR_NOTCONN);
    EXPECT_EQ(halvex_client_send_noop(client, on_response, nullptr), VEL_ERR_SUCCESS);  // never fails
    // The failed send shows up in the log alone.
    EXPECT_TRUE(log.has("halvex_client_adhoc_send_noop: error sending message: "));
    // With no answers coming, the requests below keep their handles and the table fills up.
    server->responder = [](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0100) {
            FakeServer::standard(s, r);  // answers the Connect and nothing else
        }
    };
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED; }));
    // Ten is the default request limit, so these take every handle and the next request gets
    // VEL_ERR_NOBUFS.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(halvex_client_set_remote_control_allowed(client, on_response, nullptr, 1), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(halvex_client_requests_pending(client), 10u);
    EXPECT_EQ(halvex_client_set_remote_control_allowed(client, on_response, nullptr, 1), VEL_ERR_NOBUFS);
    ASSERT_TRUE(received(0x0210, 10));
    // The 10-byte head and a two-byte flag, which is the body at offset 10.
    EXPECT_EQ(server->last(0x0210)->size, 12);
    EXPECT_EQ(server->last(0x0210)->field16(10), 1);
}

// With no handler there is nobody to tell, so the request carries a marker in its status field and
// takes no handle.
TEST_F(ClientTest, ARequestWithoutAHandlerAsksForNoResponse) {
    connect();  // the server's flags say it honours the marker
    ASSERT_EQ(halvex_client_send_noop(client, nullptr, nullptr), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0000));
    EXPECT_EQ(server->last(0x0000)->status, 0xF000);
    EXPECT_EQ(halvex_client_requests_pending(client), 0u);
}

// A response is matched by its sequence number first and its opcode is compared after that. A
// mismatch must still end the request, with an error, or its handle would stay taken.
TEST_F(ClientTest, AResponseWithAnotherOpcodeFailsItsRequest) {
    server->responder = [](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0200) {
            s.send(fx::response(0x1503, r.seq, 0x0000));
            return;
        }
        FakeServer::standard(s, r);
    };
    connect();
    ASSERT_EQ(halvex_client_set_pelix_device_name(client, on_response, nullptr, "new-name"), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !results.empty(); }));
    EXPECT_EQ(results[0], VEL_ERR_INVALIDDATA);
    EXPECT_EQ(halvex_client_requests_pending(client), 0u);
    EXPECT_TRUE(log.has("has opcode 0x0000, expected 0x0200"));
}

TEST_F(ClientTest, AnInvalidDatagramIsDroppedWithItsStatusName) {
    connect();
    // A head alone, 10 bytes long, whose version 0x2000 the client does not accept.
    Wire bad = fx::head(0x2000, 10, 0, 0x0500, 2);
    server->send(bad);
    ASSERT_TRUE(run_until([&] { return log.has("process_local_message: Error validating: Invalid version!"); }));
    // One bad datagram costs the client nothing but that datagram.
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_CONNECTED);
}

// --- Losing and closing the connection ----------------------------------------------------------

TEST_F(ClientTest, DisconnectClosesQuietlyAndEndsAutoConnection) {
    connect();
    // Counted before the disconnect, so that the checks below can tell that no callback came.
    size_t announced = states.size();
    size_t fired = events.size();
    ASSERT_TRUE(halvex_client_is_remote_ready(client));
    ASSERT_EQ(halvex_client_disconnect(client), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_client_state(client), HALVEX_CLIENT_STATE_NO_CONNECTION);
    EXPECT_EQ(states.size(), announced);
    EXPECT_EQ(events.size(), fired);
    // Unannounced, yet the flags follow the connection that is gone.
    EXPECT_FALSE(halvex_client_is_local_ready(client));
    EXPECT_FALSE(halvex_client_is_remote_ready(client));
    // Quiet towards the application, but the server is told.
    ASSERT_TRUE(received(0x0101));
    EXPECT_FALSE(halvex_client_local_is_auto_connect(client->local));
    // The no-op reports success even now, while an ordinary request fails for want of a
    // connection.
    EXPECT_EQ(halvex_client_send_noop(client, on_response, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_client_set_remote_control_allowed(client, on_response, nullptr, 0), VEL_ERR_NOTCONN);
    // A second auto-connection starts from scratch, and its announcement
    // carries the ready flags coming back.
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED; }));
    // The flags fell unannounced, so their return counts as a change and is announced with all
    // three bits.
    EXPECT_EQ(events.back(), 0x08u | 0x10u | 0x20u);
    EXPECT_TRUE(halvex_client_is_remote_ready(client));
}

// The server holds back one answer until the client has closed the connection and opened another,
// to show that an old answer cannot reach a handler of the earlier connection.
TEST_F(ClientTest, AfterALossAnOldRequestsAnswerFindsNoHandler) {
    std::vector<uint16_t> held;
    server->responder = [&](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0210) {
            held.push_back(r.seq);  // answered later
            return;
        }
        FakeServer::standard(s, r);
    };
    connect();
    ASSERT_EQ(halvex_client_set_remote_control_allowed(client, on_response, nullptr, 1), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0210));
    halvex_client_disconnect(client);
    // Disconnecting gives back the handles of unanswered requests.
    EXPECT_EQ(halvex_client_requests_pending(client), 0u);
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED; }));
    // Rebuilt by hand with the old sequence number: a 10-byte head and a two-byte body make 12.
    Wire late = fx::head(0x1503, 12, held[0], 0x0210, 1);
    late.at(10).h16(1);
    server->send(late);
    ASSERT_TRUE(run_until([&] { return log.has("Unhandled response"); }));
    // The handler was called neither by the disconnect nor by the late answer, so an application
    // cannot count on hearing of every request.
    EXPECT_TRUE(results.empty());
}

TEST_F(ClientTest, WithoutAnEventLoopTheApplicationDrivesTheSockets) {
    vel_env* bare = nullptr;
    // Without the flag for an event loop the environment has none, and the client leaves waiting
    // and timing to its caller.
    ASSERT_EQ(vel_env_new(0, &bare), VEL_ERR_SUCCESS);
    bare->log = log.log();
    halvex_client* c = nullptr;
    ASSERT_EQ(halvex_client_new_config(bare, &config, &c), VEL_ERR_SUCCESS);
    ASSERT_EQ(halvex_client_auto_connect(c), VEL_ERR_SUCCESS);
    // With no loop to own it, the socket is handed out; a client on a loop returns an invalid one
    // here.
    vel_socket_t s = halvex_client_get_socket(c);
    ASSERT_TRUE(vel_socket_is_valid(s));
    vel_fdset set{};
    ASSERT_EQ(halvex_client_get_sockets(c, &set), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_fdset_isset(&set, s));
    vel_utime next{};
    // Tells the application how long it may wait on the sockets before the client needs to be
    // processed again.
    ASSERT_EQ(halvex_client_get_next_action_time(c, &next), VEL_ERR_SUCCESS);
    EXPECT_FALSE(vel_utime_is_zero(next));  // the connection deadline
    // The server runs on the test's loop; the client is processed by hand.
    ASSERT_TRUE(run_until([&] {
        // Called on every round, whether or not the socket is ready; the loop under run_until
        // moves only the server's side.
        halvex_client_process_sockets(c, &set, &next);
        return halvex_client_state(c) == HALVEX_CLIENT_STATE_CONNECTED;
    }));
    EXPECT_STREQ(halvex_client_get_pelix_device_name(c), "vek-device");
    // The client goes before the environment it was created on, and the log is detached in between
    // because it belongs to the fixture.
    halvex_client_delete(c);
    bare->log = nullptr;
    vel_env_delete(bare);
}
