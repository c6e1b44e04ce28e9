// The shim against the fake server: its configuration, its states, the
// registrations after each connection, and the spacing, retries and
// re-sends of its message types.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "halvex/halvex_client_internal.h"
#include "halvex/halvex_shim.h"
#include "test_support/ts_halvex_server.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_wait.h"

using namespace halvex_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The tests look at how handlers are registered, not at what arrives, so both handlers do nothing.
void ignore_control(halvex_client*, const halvex_message_head*, const uint8_t*) {}
void ignore_monitoring(halvex_client*, uint16_t, uint16_t, const halvex_message_head*, const uint8_t*) {}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us, 300 becomes 0
// s and 300000 us.
vel_utime ms(int32_t n) {
    return vel_utime{n / 1000, (n % 1000) * 1000};
}

// Runs the shim, its client and the fake server on one event loop. A test first adjusts config and
// client_config, then calls create() or start_active(), which build the shim from them. From then
// on nothing moves unless the loop runs, so a test can change the responder or the prepare
// callback between two runs without locking.
class Shim : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env), VEL_ERR_SUCCESS);
        env->log = log.log();
        // The server shares the environment's loop, so running that loop drives both ends of the
        // connection.
        server = std::make_unique<FakeServer>(env->event_loop);
        halvex_client_config_init_defaults(&client_config, "vekd");
        // The client has to be pointed at the port this server instance reports.
        halvex_client_config_set_server_port(&client_config, server->port());
        config = halvex_shim_config_new();
        ASSERT_NE(config, nullptr);
        // The shim's own times are settings: short ones keep the tests quick.
        config->configure_timeout = ms(300);
        config->retry_time = ms(300);
        // The default body carries its type in byte 0, which sends_of() looks for, and in byte 1
        // how many times that type has been prepared, which tells a fresh body from a repeated
        // one.
        prepare = [this](uint32_t type, uint8_t* body, uint16_t* length) {
            body[0] = static_cast<uint8_t>(type);
            body[1] = static_cast<uint8_t>(++prepared[type]);
            *length = 8;
            return VEL_ERR_SUCCESS;
        };
    }

    void TearDown() override {
        // The shim and the server both work on the environment's loop, so they go before the
        // environment does.
        halvex_shim_delete(shim);
        halvex_shim_config_delete(config);
        server.reset();
        // The log belongs to the fixture, not to the environment, so it is detached before the
        // environment is deleted.
        env->log = nullptr;
        vel_env_delete(env);
    }

    // Sets the number of types and shortens their response timeout, which is two seconds by
    // default. Settings for a single type have to come after this call, because an index is only
    // accepted once its type exists.
    void types(uint32_t n, int32_t response_timeout_ms = 300) {
        ASSERT_EQ(halvex_shim_config_set_num_message_types(config, n), VEL_ERR_SUCCESS);
        for (uint32_t i = 0; i < n; ++i) {
            config->message_types[i].response_timeout = ms(response_timeout_ms);
        }
    }

    // Builds the shim without starting it, so a test can look at it or replace callbacks first. A
    // failed ASSERT in here leaves only this helper, not the test that called it.
    void create() {
        ASSERT_EQ(halvex_shim_new(env, &client_config, config, &shim), VEL_ERR_SUCCESS);
        // The callbacks below are plain functions without captures; the context is how they find
        // the fixture again.
        halvex_shim_set_context(shim, this);
        halvex_shim_set_event_fn(shim, [](halvex_shim* s, const halvex_shim_event* e) {
            auto* self = static_cast<Shim*>(halvex_shim_get_context(s));
            self->events.push_back(*e);
            if (e->flags == HALVEX_SHIM_EVENT_STATE_CHANGED) {
                // The state is read inside the event, so a state that lasts only briefly is
                // recorded too, where polling from the test could miss it.
                self->states.push_back(halvex_shim_get_state(s));
            }
        });
        halvex_shim_set_prepare_message_fn(shim, [](halvex_shim* s, uint32_t type, uint8_t* body, uint16_t* len) {
            // Goes through the member at each call, so a test can swap prepare while the shim is
            // running.
            return static_cast<Shim*>(halvex_shim_get_context(s))->prepare(type, body, len);
        });
    }

    // Returns once the shim is ACTIVE, with any registrations behind it. Tests that need to watch
    // the states before that call create() and start the shim themselves.
    void start_active() {
        create();
        ASSERT_EQ(halvex_shim_start(shim), VEL_ERR_SUCCESS);
        ASSERT_TRUE(run_until([&] { return halvex_shim_get_state(shim) == HALVEX_SHIM_STATE_ACTIVE; }));
    }

    // Runs the loop until the condition holds or the limit passes, and the result says which.
    // Where a test has to show that nothing happens, it calls run_loop_until() with a condition
    // that stays false, which simply runs the loop for a fixed time.
    bool run_until(const std::function<bool()>& cond, milliseconds limit = milliseconds(3000)) {
        return vek_test::run_loop_until(env->event_loop, cond, limit);
    }

    // Counts the events recorded so far that match both the flag and the type.
    size_t count(uint32_t flag, uint32_t type) const {
        size_t n = 0;
        for (const halvex_shim_event& e : events) {
            n += e.flags == flag && e.message_type == type ? 1 : 0;
        }
        return n;
    }

    // The Send Message requests of one type, by the type byte the prepare callback wrote.
    std::vector<const Received*> sends_of(uint32_t type) const {
        // The results point at entries of the server's own list, so a test asks again after
        // running the loop instead of keeping them.
        std::vector<const Received*> out;
        for (const Received& r : server->requests) {
            // The body of these requests starts at byte 36; the size check comes first so that a
            // shorter request isn't read past its end. It doesn't fit the control layout, which
            // has more in front of the body.
            if (r.opcode == 0x0400 && r.bytes.size() > 36 && r.bytes[36] == type) {
                out.push_back(&r);
            }
        }
        return out;
    }

    vek_test::LogCapture log;
    vel_env* env = nullptr;
    std::unique_ptr<FakeServer> server;
    halvex_client_config client_config{};
    halvex_shim_config* config = nullptr;
    halvex_shim* shim = nullptr;
    std::vector<halvex_shim_event> events;
    std::vector<halvex_shim_state> states;
    std::vector<halvex_client_state_t> announced;  // the client's state as its event callback sees it
    std::function<vel_error_t(uint32_t, uint8_t*, uint16_t*)> prepare;
    // Counts the bodies made per type; the default prepare callback writes the count into the
    // body.
    int prepared[HALVEX_SHIM_MAX_MESSAGE_TYPES] = {};
};

}  // namespace

// --- Configuration ------------------------------------------------------------------------------

TEST(ShimConfig, DefaultsAndTheIndexRule) {
    halvex_shim_config* c = halvex_shim_config_new();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->send_interval.microseconds, 100000);
    EXPECT_EQ(c->configure_timeout.seconds, 2);
    EXPECT_EQ(c->retry_time.seconds, 5);
    EXPECT_EQ(halvex_shim_config_set_num_message_types(c, 33), VEL_ERR_INVALIDPARAMETER);
    ASSERT_EQ(halvex_shim_config_set_num_message_types(c, 2), VEL_ERR_SUCCESS);
    // This is a reference to the entry itself, so the checks after the setters below see the
    // current values.
    const halvex_shim_message_type& t = c->message_types[1];
    EXPECT_EQ(t.index, 1u);
    EXPECT_EQ(t.channel_type, 2);
    EXPECT_EQ(t.message_class, 0xFFFF);
    EXPECT_EQ(t.schedule_delay.seconds, 1);
    EXPECT_EQ(t.response_timeout.seconds, 2);
    EXPECT_EQ(t.max_send_attempts, 3u);
    // With two types, the valid indexes are 0 and 1.
    EXPECT_EQ(halvex_shim_config_set_max_send_attempts(c, 2, 5), VEL_ERR_INVALIDPARAMETER);
    // Zero attempts is accepted but changes nothing: the call succeeds and the 3 stays.
    ASSERT_EQ(halvex_shim_config_set_max_send_attempts(c, 1, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.max_send_attempts, 3u);
    EXPECT_EQ(halvex_shim_config_set_channel_type_with_vendor_id(c, 0, 8, nullptr), VEL_ERR_INVALIDPARAMETER);
    ASSERT_EQ(halvex_shim_config_set_channel_type_with_message_class(c, 0, 8, 0x0100), VEL_ERR_SUCCESS);
    // The default class is written into the existing types and replaces the 0x0100 just set for
    // type 0, but leaves its channel type alone. Set the default first and single types after it.
    ASSERT_EQ(halvex_shim_config_set_message_class_default(c, 0x0200), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->message_types[0].message_class, 0x0200);
    EXPECT_EQ(c->message_types[0].channel_type, 8);
    // A null delay also succeeds and keeps the value already there, one second.
    ASSERT_EQ(halvex_shim_config_set_schedule_delay(c, 0, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->message_types[0].schedule_delay.seconds, 1);
    // Control messages have their own handler: channel type 0 is refused here.
    EXPECT_EQ(halvex_shim_config_register_monitoring_channel(c, 0, 0, ignore_monitoring), VEL_ERR_INVALIDPARAMETER);
    // 9 is one past the last channel type. In the next call the channel type is fine and the 2
    // after it is refused, where 1 is accepted.
    EXPECT_EQ(halvex_shim_config_register_monitoring_channel(c, 9, 0, ignore_monitoring), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(halvex_shim_config_register_monitoring_channel(c, 2, 2, ignore_monitoring), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(halvex_shim_config_register_monitoring_channel(c, 2, 1, ignore_monitoring), VEL_ERR_SUCCESS);
    EXPECT_STREQ(halvex_shim_state_to_string(4), "ERROR");
    EXPECT_STREQ(halvex_shim_state_to_string(5), "???");
    EXPECT_STREQ(halvex_shim_event_index_to_string(1), "MESSAGE_SENT");
    EXPECT_STREQ(halvex_shim_event_index_to_string(3), "???");
    halvex_shim_config_delete(c);
}

TEST_F(Shim, TheClientsRequestLimitMakesRoomForEveryTypeAndTheApplication) {
    types(30);
    halvex_shim_config_set_max_application_requests(config, 2);
    create();
    // 30 types and 2 application requests make 32, and the limit is one more. The second shim
    // below would need only 10 + 0 + 1 = 11 by the same sum, but its limit is 18: the limit
    // doesn't follow a small configuration down.
    EXPECT_EQ(halvex_client_request_limit(halvex_shim_get_client(shim)), 33u);
    halvex_shim_delete(shim);
    // TearDown deletes whatever shim points to, so the pointer is cleared to keep the old shim
    // from being deleted twice.
    shim = nullptr;
    types(10);
    halvex_shim_config_set_max_application_requests(config, 0);
    create();
    EXPECT_EQ(halvex_client_request_limit(halvex_shim_get_client(shim)), 18u);
    // The client's context is taken by the shim; an application keeps its own in the shim's
    // context instead.
    EXPECT_EQ(halvex_client_context(halvex_shim_get_client(shim)), shim);
}

// --- States -------------------------------------------------------------------------------------

TEST_F(Shim, WithoutHandlersItGoesFromConnectingStraightToActive) {
    types(0);
    start_active();
    // Starting is refused while the shim is already running; it needs a stop first, as the end of
    // this test shows.
    EXPECT_EQ(halvex_shim_start(shim), VEL_ERR_INVALIDSTATE);
    // With no handler to register there is nothing to wait for, so CONFIGURING doesn't appear
    // among the states.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], HALVEX_SHIM_STATE_CONNECTING);
    EXPECT_EQ(states[1], HALVEX_SHIM_STATE_ACTIVE);
    EXPECT_EQ(server->count(0x0300), 0u);
    ASSERT_EQ(halvex_shim_stop(shim), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_shim_get_state(shim), HALVEX_SHIM_STATE_NONE);
    EXPECT_EQ(halvex_client_state(halvex_shim_get_client(shim)), HALVEX_CLIENT_STATE_NO_CONNECTION);
    // Announcements of the client are ignored in NONE.
    halvex_client_fire_connection_state_changed(halvex_shim_get_client(shim), false);
    // The shim may react to the client later from the loop, so the loop gets a little time before
    // the state is checked.
    vek_test::run_loop_until(env->event_loop, [] { return false; }, milliseconds(50));
    EXPECT_EQ(halvex_shim_get_state(shim), HALVEX_SHIM_STATE_NONE);
    ASSERT_EQ(halvex_shim_start(shim), VEL_ERR_SUCCESS);  // and it can start again
}

TEST_F(Shim, ConfiguringWaitsForEveryRegistration) {
    types(0);
    ASSERT_EQ(halvex_shim_config_register_control_channel(config, ignore_control), VEL_ERR_SUCCESS);
    ASSERT_EQ(halvex_shim_config_register_monitoring_channel(config, 2, 1, ignore_monitoring),
              VEL_ERR_SUCCESS);
    // Holds the sequence numbers of the registrations, so that the test decides when each one is
    // answered.
    std::vector<uint16_t> held;
    server->responder = [&](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0300) {
            held.push_back(r.seq);
            return;
        }
        FakeServer::standard(s, r);
    };
    create();
    ASSERT_EQ(halvex_shim_start(shim), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return server->count(0x0300) == 2; }));
    EXPECT_EQ(halvex_shim_get_state(shim), HALVEX_SHIM_STATE_CONFIGURING);
    // Request 0 came before the registrations. The channel type is at byte 10, and at byte 12 is
    // the 1 given when registering the monitoring channel.
    EXPECT_EQ(server->requests[1].field16(10), 0);  // the control handler first
    EXPECT_EQ(server->requests[2].field16(10), 2);
    EXPECT_EQ(server->requests[2].field16(12), 1);
    server->send(fx::response(0x1503, held[0], 0x0300));
    // Long enough for the first answer to arrive, yet well below the configure timeout of 300 ms,
    // which would take the shim to ERROR instead.
    vek_test::run_loop_until(env->event_loop, [] { return false; }, milliseconds(50));
    EXPECT_EQ(halvex_shim_get_state(shim), HALVEX_SHIM_STATE_CONFIGURING);
    server->send(fx::response(0x1503, held[1], 0x0300));
    ASSERT_TRUE(run_until([&] { return halvex_shim_get_state(shim) == HALVEX_SHIM_STATE_ACTIVE; }));
}

// Goes through three rounds. The first registration is answered with a failure, the second gets no
// answer and runs into the configure timeout, and the third succeeds. After each of the first two,
// the shim waits out the retry time of 300 ms and connects again.
TEST_F(Shim, AFailedOrMissingRegistrationAnswerLeadsToErrorAndBack) {
    types(0);
    ASSERT_EQ(halvex_shim_config_register_monitoring_channel(config, 2, 1, ignore_monitoring),
              VEL_ERR_SUCCESS);
    int registrations = 0;
    server->responder = [&](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0300) {
            if (++registrations == 1) {
                s.send(fx::failed_response(0x1503, r.seq, 0x0300, 7));
            }
            return;  // the second goes unanswered, the third is answered
        }
        FakeServer::standard(s, r);
    };
    create();
    ASSERT_EQ(halvex_shim_start(shim), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return halvex_shim_get_state(shim) == HALVEX_SHIM_STATE_ERROR; }));
    EXPECT_TRUE(log.has("Error handling config response"));
    // On an error the shim also takes its client down, so the retry starts from a new connection.
    EXPECT_EQ(halvex_client_state(halvex_shim_get_client(shim)), HALVEX_CLIENT_STATE_NO_CONNECTION);
    // After the retry time it connects and configures again: this time no answer comes.
    ASSERT_TRUE(run_until([&] { return log.has("Timeout while configuring"); }));
    // The shim is now waiting for its next retry, so the standard answers are in place before the
    // third registration arrives.
    server->responder = FakeServer::standard;
    ASSERT_TRUE(run_until([&] { return halvex_shim_get_state(shim) == HALVEX_SHIM_STATE_ACTIVE; }));
}

TEST_F(Shim, HandlersOnTheClientsOwnChannelsNeedNoAnswer) {
    types(0);
    // The client is built from this configuration in create(), so the channel has to be enabled
    // before start_active().
    halvex_client_config_set_serial_channel_enabled(&client_config, true);
    ASSERT_EQ(halvex_shim_config_register_monitoring_channel(config, HALVEX_CHANNEL_TYPE_SERIAL, 1,
                                                             ignore_monitoring),
              VEL_ERR_SUCCESS);
    start_active();  // CONFIGURING had nothing outstanding: it did not wait for a time-out
    EXPECT_EQ(server->count(0x0300), 0u);
    EXPECT_FALSE(log.has("Timeout while configuring"));
}

TEST_F(Shim, LosingTheConnectionForgetsTheQueueAndConfiguresAgain) {
    types(2);
    ASSERT_EQ(halvex_shim_config_register_monitoring_channel(config, 2, 1, ignore_monitoring),
              VEL_ERR_SUCCESS);
    // A type whose prepare callback says TRYAGAIN stays in the queue, so both are still there when
    // the connection is lost.
    prepare = [](uint32_t, uint8_t*, uint16_t*) { return VEL_ERR_TRYAGAIN; };  // keeps both queued
    client_config.keepalive_interval = 1;
    client_config.keepalive_timeout = 2;
    start_active();
    halvex_shim_enqueue_message(shim, 0);
    halvex_shim_enqueue_message(shim, 1);
    // Drops the states of the first connection, so states[0] below is the first change after the
    // loss.
    states.clear();
    // The shim follows the client only once the client's announcement is over,
    // so the announcement still describes the change it announces.
    halvex_client_set_event_callback(halvex_shim_get_client(shim), [](const halvex_client_event* e) {
        // The way back to the fixture takes two steps: the client's context is the shim, and the
        // shim's context is the fixture.
        auto* s = static_cast<halvex_shim*>(halvex_client_context(e->client));
        static_cast<Shim*>(halvex_shim_get_context(s))->announced.push_back(halvex_client_state(e->client));
    });
    // The server stops answering: the client loses the connection after its keepalive timeout.
    server->responder = [](FakeServer& s, const Received& r) {
        // Only opcode 0x0000 goes unanswered; the other requests still get their standard answers.
        if (r.opcode != 0x0000) {
            FakeServer::standard(s, r);
        }
    };
    // The loss is noticed only after the keepalive timeout, so this wait gets more than the usual
    // three seconds.
    ASSERT_TRUE(run_until([&] { return states.size() >= 1; }, milliseconds(5000)));
    EXPECT_EQ(states[0], HALVEX_SHIM_STATE_CONNECTING);
    ASSERT_FALSE(announced.empty());
    // Had the shim acted during the announcement, the client could already have moved on from
    // RECONNECT_PENDING here.
    EXPECT_EQ(announced[0], HALVEX_CLIENT_STATE_RECONNECT_PENDING);
    server->responder = FakeServer::standard;
    ASSERT_TRUE(run_until([&] { return halvex_shim_get_state(shim) == HALVEX_SHIM_STATE_ACTIVE; }));
    EXPECT_EQ(states.back(), HALVEX_SHIM_STATE_ACTIVE);
    EXPECT_NE(std::find(states.begin(), states.end(), HALVEX_SHIM_STATE_CONFIGURING), states.end());
    EXPECT_EQ(server->count(0x0300), 2u);  // registered again after the new connection
    int asked = 0;
    prepare = [&](uint32_t, uint8_t*, uint16_t*) {
        ++asked;
        return VEL_ERR_TRYAGAIN;
    };
    // A type still in the queue would be asked for at each send interval of 100 ms, so 250 ms
    // would show at least one call.
    vek_test::run_loop_until(env->event_loop, [] { return false; }, milliseconds(250));
    EXPECT_EQ(asked, 0);  // the queue was forgotten
}

// --- Sending ------------------------------------------------------------------------------------

TEST_F(Shim, QueuedTypesGoOutOneSendIntervalApartInQueueOrder) {
    types(3);
    start_active();
    // The order differs from the order of the type numbers, so a shim that sent by number would
    // fail here.
    for (uint32_t t : {2u, 0u, 1u}) {
        ASSERT_EQ(halvex_shim_enqueue_message(shim, t), VEL_ERR_SUCCESS);
    }
    ASSERT_TRUE(run_until([&] { return count(HALVEX_SHIM_EVENT_MESSAGE_SENT, 1) == 1; }));
    std::vector<const Received*> sends;
    // Collects the sends of all types together, because their order relative to one another is
    // what matters; sends_of() would give one type only.
    for (const Received& r : server->requests) {
        if (r.opcode == 0x0400) {
            sends.push_back(&r);
        }
    }
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0]->bytes[36], 2);
    EXPECT_EQ(sends[1]->bytes[36], 0);
    EXPECT_EQ(sends[2]->bytes[36], 1);
    for (size_t i = 1; i < sends.size(); ++i) {
        // The send interval is 100 ms; the 5 ms less allow for timer inaccuracy.
        EXPECT_GE(sends[i]->at - sends[i - 1]->at, milliseconds(95)) << i;
    }
    ASSERT_EQ(count(HALVEX_SHIM_EVENT_MESSAGE_SENT, 2), 1u);
    const halvex_shim_event* sent = nullptr;
    for (const halvex_shim_event& e : events) {
        if (e.flags == HALVEX_SHIM_EVENT_MESSAGE_SENT && e.message_type == 2) {
            sent = &e;
        }
    }
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->body_length, 8);
}

TEST_F(Shim, ATypeQueuedWhileInFlightIsSentAgainWithAFreshBody) {
    types(1);
    std::vector<uint16_t> held;
    server->responder = [&](FakeServer& s, const Received& r) {
        // Only the first send is held back; once held has an entry, the re-send gets its standard
        // answer.
        if (r.opcode == 0x0400 && held.empty()) {
            held.push_back(r.seq);
            return;
        }
        FakeServer::standard(s, r);
    };
    start_active();
    ASSERT_EQ(halvex_shim_enqueue_message(shim, 0), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return held.size() == 1; }));
    ASSERT_EQ(halvex_shim_enqueue_message(shim, 0), VEL_ERR_SUCCESS);  // marked for re-sending
    // Queueing a type that is still waiting for its answer sends nothing yet. The second send goes
    // out only after the first has been answered.
    EXPECT_EQ(sends_of(0).size(), 1u);
    server->send(fx::response(0x1503, held[0], 0x0400));
    ASSERT_TRUE(run_until([&] { return count(HALVEX_SHIM_EVENT_MESSAGE_SENT, 0) == 2; }));
    std::vector<const Received*> sends = sends_of(0);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0]->bytes[37], 1);  // the first body
    // The body is made when the type is sent, not when it is queued, so a re-send carries the
    // current content instead of repeating the old one.
    EXPECT_EQ(sends[1]->bytes[37], 2);  // prepared again
}

// The default of three attempts applies, each waiting 300 ms for an answer, so the failure comes
// after about 900 ms. That is one event for the type, not one for each attempt.
TEST_F(Shim, AnUnansweredTypeIsTriedItsAttemptsThenReportedFailedOnce) {
    types(1, 300);
    server->responder = [](FakeServer& s, const Received& r) {
        if (r.opcode != 0x0400) {
            FakeServer::standard(s, r);
        }
    };
    start_active();
    ASSERT_EQ(halvex_shim_enqueue_message(shim, 0), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return count(HALVEX_SHIM_EVENT_MESSAGE_FAILED, 0) == 1; }));
    std::vector<const Received*> sends = sends_of(0);
    ASSERT_EQ(sends.size(), 3u);
    for (size_t i = 1; i < sends.size(); ++i) {
        EXPECT_GE(sends[i]->at - sends[i - 1]->at, milliseconds(290)) << i;  // the response time-out
    }
    // Longer than one response timeout, so a fourth attempt or a second failure event would show
    // up in this time.
    vek_test::run_loop_until(env->event_loop, [] { return false; }, milliseconds(400));
    EXPECT_EQ(sends_of(0).size(), 3u);
    EXPECT_EQ(count(HALVEX_SHIM_EVENT_MESSAGE_FAILED, 0), 1u);
    EXPECT_EQ(halvex_client_requests_pending(halvex_shim_get_client(shim)), 0u);  // each one cancelled
}

TEST_F(Shim, AnErrorAnswerCountsAsAFailedAttempt) {
    types(1);
    // Must come after types(), which creates entry 0.
    halvex_shim_config_set_max_send_attempts(config, 0, 2);
    server->responder = [](FakeServer& s, const Received& r) {
        if (r.opcode == 0x0400) {
            s.send(fx::failed_response(0x1503, r.seq, 0x0400, 12));
            return;
        }
        FakeServer::standard(s, r);
    };
    start_active();
    halvex_shim_enqueue_message(shim, 0);
    ASSERT_TRUE(run_until([&] { return count(HALVEX_SHIM_EVENT_MESSAGE_FAILED, 0) == 1; }));
    EXPECT_EQ(sends_of(0).size(), 2u);
    // Unlike a failed registration, a failed message leaves the connection and the state alone.
    EXPECT_EQ(halvex_shim_get_state(shim), HALVEX_SHIM_STATE_ACTIVE);
}

TEST_F(Shim, PrepareDecidesAtEveryTurn) {
    types(2);
    int asked = 0;
    prepare = [&](uint32_t type, uint8_t* body, uint16_t* length) {
        // Returns before the counter, so asked counts the turns of type 0 only.
        if (type == 1) {
            return VEL_ERR_NOTFOUND;  // dropped without an event
        }
        if (++asked < 3) {
            return VEL_ERR_TRYAGAIN;  // stays queued for the next interval
        }
        body[0] = 0;
        *length = 8;
        return VEL_ERR_SUCCESS;
    };
    start_active();
    // Type 1 is queued first, so this also shows that a dropped type doesn't hold up the one
    // behind it.
    halvex_shim_enqueue_message(shim, 1);
    halvex_shim_enqueue_message(shim, 0);
    ASSERT_TRUE(run_until([&] { return count(HALVEX_SHIM_EVENT_MESSAGE_SENT, 0) == 1; }));
    // Two turns put off with TRYAGAIN and a third that sends. Being put off doesn't count as a
    // send attempt.
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(sends_of(1).size(), 0u);
    EXPECT_EQ(count(HALVEX_SHIM_EVENT_MESSAGE_FAILED, 1), 0u);
}

TEST_F(Shim, ABodyTheClientRefusesIsDroppedSilently) {
    types(1);
    halvex_shim_config_set_channel_type_with_vendor_id(config, 0, 2, HALVEX_VENDOR_ID_VELMORIN);
    prepare = [](uint32_t, uint8_t*, uint16_t* length) {
        *length = 7;  // below the maker's head
        return VEL_ERR_SUCCESS;
    };
    start_active();
    halvex_shim_enqueue_message(shim, 0);
    // Covers two send intervals, so a second try with the same body would be seen.
    vek_test::run_loop_until(env->event_loop, [] { return false; }, milliseconds(250));
    EXPECT_EQ(server->count(0x0400), 0u);
    EXPECT_TRUE(events.size() == 2u);  // the two state changes only
    EXPECT_EQ(halvex_shim_get_state(shim), HALVEX_SHIM_STATE_ACTIVE);
}

TEST_F(Shim, SchedulingWithinTheDelaySendsOnceAndCancellingForgetsIt) {
    types(2);
    config->message_types[0].schedule_delay = ms(150);
    config->message_types[1].schedule_delay = ms(150);
    start_active();
    // Taken before the first call, because the delay runs from there and the later calls only join
    // it.
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(halvex_shim_schedule_message(shim, 0), VEL_ERR_SUCCESS);
    }
    ASSERT_EQ(halvex_shim_schedule_message(shim, 1), VEL_ERR_SUCCESS);
    ASSERT_EQ(halvex_shim_cancel_message(shim, 1), VEL_ERR_SUCCESS);
    // Only types 0 and 1 exist. Scheduling, cancelling and queueing all check the index the same
    // way.
    EXPECT_EQ(halvex_shim_schedule_message(shim, 2), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(halvex_shim_cancel_message(shim, 2), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(halvex_shim_enqueue_message(shim, 2), VEL_ERR_INVALIDPARAMETER);
    ASSERT_TRUE(run_until([&] { return count(HALVEX_SHIM_EVENT_MESSAGE_SENT, 0) == 1; }));
    // The delay is 150 ms, less 10 ms for timer inaccuracy.
    EXPECT_GE(Clock::now() - start, milliseconds(140));
    // Twice the delay, so a second send of type 0 or the cancelled type 1 would have gone out by
    // now.
    vek_test::run_loop_until(env->event_loop, [] { return false; }, milliseconds(300));
    EXPECT_EQ(sends_of(0).size(), 1u);
    EXPECT_EQ(sends_of(1).size(), 0u);
}

TEST_F(Shim, ControlTypesGoAsControlMessagesAndDomainManagerTypesFlagged) {
    types(2);
    halvex_shim_config_set_channel_type(config, 0, HALVEX_CHANNEL_TYPE_CONTROL);
    halvex_shim_config_set_destination_kvr(config, 1, true);
    start_active();
    halvex_shim_enqueue_message(shim, 0);
    halvex_shim_enqueue_message(shim, 1);
    // Type 1 was queued last, so once it is reported sent, type 0 has gone out as well.
    ASSERT_TRUE(run_until([&] { return count(HALVEX_SHIM_EVENT_MESSAGE_SENT, 1) == 1; }));
    ASSERT_EQ(server->count(0x0400), 1u);
    // The control layout puts 76 bytes in front of the 8-byte body, which makes 84.
    EXPECT_EQ(server->last(0x0400)->size, 76 + 8);  // the control layout
    ASSERT_EQ(server->count(0x0401), 1u);
    // The second type goes out under opcode 0x0401 instead of 0x0400, with the flag from its
    // destination setting in byte 15.
    EXPECT_EQ(server->last(0x0401)->bytes[15], 1);
}
