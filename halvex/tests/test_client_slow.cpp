// The connection's fixed times: 2 s for a Connect answer, 5 s before the
// next attempt. These wait them out, so they carry the label "slow".
#include <gtest/gtest.h>

#include "halvex/halvex_client_internal.h"
#include "halvex/tests/client_fixture.h"

using namespace halvex_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Adds a wait for one client state, with the limit given by each test because the fixed times run
// to seconds.
class SlowConnection : public ClientTest {
  protected:
    bool in_state(halvex_client_state_t state, milliseconds limit) {
        return run_until([&] { return halvex_client_state(client) == state; }, limit);
    }
};

// Binding to port 0 lets the system pick a free port. Its number is read while the socket is still
// open, and after the close nothing listens there, so a connect to it is refused.
uint16_t closed_port() {
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_sockaddr any{};
    vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
    EXPECT_EQ(vel_socket_bind_datagram(&s, &any), VEL_ERR_SUCCESS);
    vel_sockaddr bound{};
    vel_socket_get_name(s, &bound);
    vel_socket_close(&s);
    return vel_sockaddr_port(&bound);
}

}  // namespace

TEST_F(SlowConnection, AnUnansweredConnectIsAbandonedAfterTwoSecondsAndTriedAgainFiveLater) {
    // With no responder the server still records requests but answers none.
    server->responder = nullptr;
    create();
    auto start = Clock::now();
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(in_state(HALVEX_CLIENT_STATE_RECONNECT_PENDING, milliseconds(4000)));
    auto gave_up = Clock::now();
    // The lower bounds sit 100 ms under the nominal times: 1900 for 2 s here and 4900 for 5 s
    // below.
    EXPECT_GE(gave_up - start, milliseconds(1900));
    ASSERT_TRUE(received(0x0101));  // the attempt ends with a Disconnect request
    ASSERT_EQ(states.size(), 1u);
    ASSERT_TRUE(received(0x0100, 2, milliseconds(7000)));
    // Measured by the arrival of the second Connect at the server, not by when the wait noticed
    // it.
    EXPECT_GE(server->last(0x0100)->at - gave_up, milliseconds(4900));
    EXPECT_EQ(states.back(), HALVEX_CLIENT_STATE_CONNECTING);  // the retry is announced
}

TEST_F(SlowConnection, ARefusedPortIsTriedAgainFiveSecondsLater) {
    halvex_client_config_set_server_port(&config, closed_port());
    create();
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    // A limit of 1 s is under the 2 s answer time, so passing shows that the refusal itself ended
    // the attempt and not the timer.
    ASSERT_TRUE(in_state(HALVEX_CLIENT_STATE_RECONNECT_PENDING, milliseconds(1000)));
    auto refused = Clock::now();
    ASSERT_TRUE(run_until([&] { return states.size() >= 2; }, milliseconds(7000)));
    EXPECT_EQ(states[1], HALVEX_CLIENT_STATE_CONNECTING);
    EXPECT_GE(Clock::now() - refused, milliseconds(4900));
    ASSERT_TRUE(run_until([&] { return states.size() >= 3; }, milliseconds(1000)));
    EXPECT_EQ(states[2], HALVEX_CLIENT_STATE_RECONNECT_PENDING);  // refused again at once
}

TEST_F(SlowConnection, ARefusedConnectClosesItsSocketAndTheNextAttemptOpensANewOne) {
    // Only the first Connect is refused; the second goes to the standard responder and succeeds.
    bool refused = false;
    server->responder = [&](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0100 && !refused) {
            refused = true;
            s.send(fx::failed_response(0x1503, r.seq, 0x0100, 7));
            return;
        }
        FakeServer::standard(s, r);
    };
    create();
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    ASSERT_TRUE(in_state(HALVEX_CLIENT_STATE_RECONNECT_PENDING, milliseconds(1000)));
    // The socket is closed already while the client waits for its next attempt.
    EXPECT_FALSE(vel_socket_is_valid(client->local->socket));
    ASSERT_TRUE(in_state(HALVEX_CLIENT_STATE_CONNECTED, milliseconds(7000)));
    ASSERT_EQ(server->count(0x0100), 2u);
    // The two Connects come from different local ports, so the second was sent from a new socket.
    EXPECT_NE(vel_sockaddr_port(&server->requests[0].from), vel_sockaddr_port(&server->last(0x0100)->from));
}

TEST_F(SlowConnection, ATimeoutInAStateWithoutOneIsReportedAndStopsTheTimers) {
    server->responder = nullptr;
    create();
    ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
    // A broken invariant of the client's own: the timer runs, the state says it should not.
    client->local->state = HALVEX_CLIENT_STATE_NO_CONNECTION;
    // The time-out of the open attempt fires after 2 s, and 4 s leaves room for it.
    ASSERT_TRUE(run_until([&] { return log.has("Ignoring event in unexpected state NO_CONNECTION"); },
                          milliseconds(4000)));
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, "halvex_client_local_process_connection_timeout"));
    // Both timers must stop, or the same event would come back in a state that has no use for it.
    EXPECT_FALSE(vel_timer_event_is_active(client->local->connection_timer));
    EXPECT_FALSE(vel_timer_event_is_active(client->local->keepalive_timer));
}
