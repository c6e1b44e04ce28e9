// The service client against a scripted service on 127.0.0.1 (a UDP socket
// of the test that answers with bodies written from the layouts,
// test_support/pgcp2/ts_vekp_bodies.h), and vekp_probe, the client on the
// command line, against the same. The client runs with its real intervals,
// so the cases that wait out a protocol time sit in the Slow suite.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/vel_socket.h"
#include "test_support/pgcp2/ts_pgcp2_service.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_child.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_manager/base/vekp_codec.h"
#include "test_support/pgcp2/ts_vekp_bodies.h"
#include "vek_manager/client/vek_client.h"

namespace {

using namespace std::chrono_literals;
using vek_test::Bytes;
using vek_test::hex;
using Datagram = vek_test::Pgcp2Datagram;

// What the owner heard: the event and the connection state at that moment.
struct Heard {
    vek_client_event_t event;
    vek_connection_state_t connection;
    bool operator==(const Heard&) const = default;
};

class VekClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client_ = vek_client_new(env_.env(), false);
        ASSERT_NE(client_, nullptr);
        const vel_sockaddr at = service_.address();
        ASSERT_EQ(vek_client_init(client_, VEK_API_MAC_OS_X, &at), VEL_ERR_SUCCESS);
        vek_client_set_context(client_, this);
        vek_client_set_event_cb(client_, [](vek_client* c, vek_client_event_t e) {
            auto* self = static_cast<VekClientTest*>(vek_client_get_context(c));
            self->heard_.push_back({e, vek_client_get_connection_state(c)});
        });
    }
    void TearDown() override { vek_client_delete(client_); }

    // One pass of the window's watcher and main thread.
    void pass() {
        vel_utime wait{0, 10000};
        (void)vel_socket_wait_for_read(vek_client_get_socket(client_), &wait);
        ASSERT_EQ(vek_client_process(client_, nullptr), VEL_ERR_SUCCESS);
    }
    bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
        return vek_test::step_until([&] { pass(); }, cond, limit);
    }
    bool heard(vek_client_event_t event) const {
        for (const Heard& h : heard_) {
            if (h.event == event) {
                return true;
            }
        }
        return false;
    }

    // Connected, with the info, and the options, state and name that every
    // new window receives.
    void connect() {
        ASSERT_EQ(vek_client_connect(client_), VEL_ERR_SUCCESS);
        std::optional<Datagram> c = service_.next_with(PGCP2_OPCODE_CONNECT);
        ASSERT_TRUE(c);
        service_.reply(*c, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
        service_.event(0, VEKP_OPCODE_GET_OPTIONS, vek_test::vekp_options_body());
        service_.event(1, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body());
        service_.event(2, VEKP_OPCODE_GET_NAME, vek_test::vekp_name_body());
        ASSERT_TRUE(run_until([&] { return vek_client_has_name(client_); }));
    }

    // A request answered, its reply read and the request completed.
    std::optional<Datagram> request(uint16_t opcode) {
        std::optional<Datagram> d = service_.next_with(opcode, 2000ms, 49);
        EXPECT_TRUE(d) << "no request " << opcode;
        return d;
    }

    vek_config valid_config(uint16_t channels = 8) const {
        vek_config config = vek_client_get_system_state(client_)->config;
        config.channel_count = channels;
        return config;
    }

    vek_test::LogCapture capture_;
    vek_test::LoopEnv env_{capture_.log()};
    vek_test::Pgcp2Service service_;
    vek_client* client_ = nullptr;
    std::vector<Heard> heard_;
};

TEST_F(VekClientTest, ConnectsWithItsApiAndKeepsWhatTheServiceSends) {
    ASSERT_EQ(vek_client_connect(client_), VEL_ERR_SUCCESS);
    EXPECT_EQ(vek_client_get_connection_state(client_), VEK_CONNECTION_STATE_CONNECTING);
    std::optional<Datagram> c = service_.next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->opcode(), PGCP2_OPCODE_CONNECT);
    EXPECT_EQ(c->version(), 0x1400);
    EXPECT_EQ(c->body(), hex("00 01 00 02"));  // root array16 {2}: API Mac OS X
    vel_sockaddr local{};
    ASSERT_EQ(vel_socket_get_name(vek_client_get_socket(client_), &local), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->process_id(), vel_sockaddr_port(&local));

    heard_.clear();
    service_.reply(*c, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
    service_.event(0, VEKP_OPCODE_GET_OPTIONS, vek_test::vekp_options_body());
    service_.event(1, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body());
    service_.event(2, VEKP_OPCODE_GET_NAME, vek_test::vekp_name_body());
    ASSERT_TRUE(run_until([&] { return vek_client_has_name(client_); }));
    const std::vector<Heard> expected = {
        {VEK_CLIENT_EVENT_CONNECTION_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
        {VEK_CLIENT_EVENT_INFO_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
        {VEK_CLIENT_EVENT_OPTIONS_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
        {VEK_CLIENT_EVENT_STATE_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
        {VEK_CLIENT_EVENT_NAME_CHANGED, VEK_CONNECTION_STATE_CONNECTED}};
    EXPECT_EQ(heard_, expected);

    const vek_info* info = vek_client_get_system_info(client_);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version.major, 4);
    EXPECT_EQ(info->dynamic_config_flags, 0x006d);
    const vek_options* options = vek_client_get_system_options(client_);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->num_channel_counts, 4);
    EXPECT_EQ(options->sample_rates[1].rate, 44100u);
    const vek_state* state = vek_client_get_system_state(client_);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->config.sample_rate, 48000u);
    EXPECT_STREQ(state->device_name, "vek-test");
    EXPECT_STREQ(vek_client_get_name(client_), "vek-test");

    // The same records again say nothing new; a changed state does.
    heard_.clear();
    service_.event(3, VEKP_OPCODE_GET_OPTIONS, vek_test::vekp_options_body());
    service_.event(4, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body());
    service_.event(5, VEKP_OPCODE_GET_NAME, vek_test::vekp_name_body());
    service_.event(6, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(2, 0x0200));
    ASSERT_TRUE(run_until([&] { return !heard_.empty(); }));
    EXPECT_EQ(heard_, (std::vector<Heard>{{VEK_CLIENT_EVENT_STATE_CHANGED,
                                           VEK_CONNECTION_STATE_CONNECTED}}));
    EXPECT_EQ(vek_client_get_system_state(client_)->system_error, 0x0200);

    // Whether the settings are saved is a change of its own, both ways.
    vek_test::VekpState unsaved;
    unsaved.system_error = 0x0200;
    uint16_t seq = 7;
    for (const uint32_t flag : {1u, 0u}) {
        SCOPED_TRACE(flag);
        unsaved.settings_not_saved = static_cast<uint16_t>(flag);
        heard_.clear();
        service_.event(seq++, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(unsaved));
        ASSERT_TRUE(run_until([&] { return !heard_.empty(); }));
        EXPECT_EQ(heard_, (std::vector<Heard>{{VEK_CLIENT_EVENT_STATE_CHANGED,
                                               VEK_CONNECTION_STATE_CONNECTED}}));
        EXPECT_EQ(vek_client_get_system_state(client_)->settings_not_saved, flag);
    }
}

TEST_F(VekClientTest, RefusesRequestsItCannotSendWithoutTraffic) {
    // Connecting: no option set, no name, no connection yet.
    ASSERT_EQ(vek_client_connect(client_), VEL_ERR_SUCCESS);
    ASSERT_TRUE(service_.next_with(PGCP2_OPCODE_CONNECT));
    vek_config config{};
    EXPECT_EQ(vek_client_set_system_config(client_, &config), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(vek_client_set_name(client_, "x"), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(vek_client_clear_system_error(client_), VEL_ERR_NOTCONN);
    EXPECT_FALSE(vek_client_has_pending_request(client_));
    EXPECT_FALSE(service_.next(50ms));
    vek_client_delete(client_);
    client_ = nullptr;
    SetUp();

    connect();
    service_.drain();
    struct Case {
        const char* what;
        std::function<vel_error_t()> call;
        vel_error_t refused;
    };
    const vek_config over_limit = valid_config(16);  // 48000 Hz allows 8
    vek_config elsewhere = valid_config();
    elsewhere.interface.mac_address[5] = 0x77;  // neither offered nor in force
    const std::vector<Case> cases = {
        {"no configuration", [&] { return vek_client_set_system_config(client_, nullptr); },
         VEL_ERR_INVALIDPARAMETER},
        {"over the rate's channel limit",
         [&] { return vek_client_set_system_config(client_, &over_limit); },
         VEL_ERR_INVALIDDATA},
        {"an unknown interface", [&] { return vek_client_set_system_config(client_, &elsewhere); },
         VEL_ERR_INVALIDDATA},
        {"no name", [&] { return vek_client_set_name(client_, nullptr); },
         VEL_ERR_INVALIDPARAMETER},
        {"throttle action 0", [&] { return vek_client_do_throttle_action(client_, 0); },
         VEL_ERR_INVALIDPARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.refused) << c.what;
    }
    EXPECT_FALSE(service_.next_with(VEKP_OPCODE_SET_CONFIG, 100ms));

    ASSERT_EQ(vek_client_clear_domain_credentials(client_), VEL_ERR_SUCCESS);
    const vek_config fits = valid_config();
    EXPECT_EQ(vek_client_set_system_config(client_, &fits), VEL_ERR_INVALIDSTATE)
        << "a second request while one is pending";
    EXPECT_EQ(vek_client_disconnect(client_), VEL_ERR_INVALIDSTATE);
}

// The configuration names no interface, which the service takes (it keeps
// none chosen); the service refuses it all the same, and its state counts.
TEST_F(VekClientTest, ARefusedSetConfigStillStoresTheStateItCarries) {
    connect();
    heard_.clear();
    vek_config config = valid_config();
    config.interface = vek_interface{};
    ASSERT_EQ(vek_client_set_system_config(client_, &config), VEL_ERR_SUCCESS);
    std::optional<Datagram> set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    vek_config sent{};
    pgcp2_message m{};
    ASSERT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
    std::copy(set->bytes.begin(), set->bytes.end(), m.packet);
    ASSERT_EQ(vekp_read_config(&m, 0, &sent), VEL_ERR_SUCCESS);
    EXPECT_EQ(sent.channel_count, 8);

    service_.reply(*set, 0x102, vek_test::vekp_state_body(2, 0x0100));
    ASSERT_TRUE(run_until([&] { return !vek_client_has_pending_request(client_); }));
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(vek_client_get_system_state(client_)->system_error, 0x0100);
    EXPECT_EQ(heard_, (std::vector<Heard>{
                          {VEK_CLIENT_EVENT_STATE_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
                          {VEK_CLIENT_EVENT_REQUEST_COMPLETED, VEK_CONNECTION_STATE_CONNECTED}}));
    EXPECT_TRUE(capture_.has("SET_CONFIG response status=Invalid State"));
}

// The reply's own state stays what that reply said, whichever state events
// come after it; a reply that carries no state, or one that does not read,
// leaves none to be read, while the cached state stays the last event's.
TEST_F(VekClientTest, KeepsTheStateOfTheLastReplyApartFromTheCachedState) {
    connect();
    EXPECT_EQ(vek_client_get_last_reply_state(client_), nullptr) << "no request yet";
    const vek_config config = valid_config(4);
    ASSERT_EQ(vek_client_set_system_config(client_, &config), VEL_ERR_SUCCESS);
    std::optional<Datagram> set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    vek_test::VekpState replied;
    replied.channels = 4;
    replied.settings_not_saved = 1;
    vek_test::VekpState later;
    later.channels = 8;
    // Sent together, so that the event may be read in the pass that reads
    // the reply.
    service_.reply(*set, PGCP2_STATUS_RESPONSE, vek_test::vekp_state_body(replied));
    service_.event(3, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(later));
    ASSERT_TRUE(run_until([&] {
        return !vek_client_has_pending_request(client_) &&
               vek_client_get_system_state(client_)->config.channel_count == 8;
    }));
    const vek_state* reply = vek_client_get_last_reply_state(client_);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->config.channel_count, 4);
    EXPECT_EQ(reply->settings_not_saved, 1u);
    EXPECT_EQ(vek_client_get_system_state(client_)->settings_not_saved, 0u);

    struct Case {
        const char* what;
        Bytes body;
    };
    const std::vector<Case> cases = {
        {"no body", {}},
        {"a root of 11 slots that the body cannot hold", hex("00 0b 00 18")},
    };
    uint16_t seq = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier state event says not saved: it must not pass for the reply's.
        vek_test::VekpState before;
        before.channels = 2;
        before.settings_not_saved = 1;
        service_.event(seq++, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(before));
        ASSERT_TRUE(run_until(
            [&] { return vek_client_get_system_state(client_)->config.channel_count == 2; }));
        ASSERT_EQ(vek_client_clear_system_error(client_), VEL_ERR_SUCCESS);
        EXPECT_EQ(vek_client_get_last_reply_state(client_), nullptr) << "while in flight";
        std::optional<Datagram> clear = request(VEKP_OPCODE_CLEAR_SYSTEM_ERROR);
        ASSERT_TRUE(clear);
        heard_.clear();
        service_.reply(*clear, PGCP2_STATUS_RESPONSE, c.body);
        ASSERT_TRUE(run_until([&] { return !vek_client_has_pending_request(client_); }));
        EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_SUCCESS);
        EXPECT_EQ(vek_client_get_last_reply_state(client_), nullptr);
        const vek_state* cached = vek_client_get_system_state(client_);
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(cached->config.channel_count, 2);
        EXPECT_EQ(cached->settings_not_saved, 1u);
        EXPECT_EQ(heard_, (std::vector<Heard>{{VEK_CLIENT_EVENT_REQUEST_COMPLETED,
                                               VEK_CONNECTION_STATE_CONNECTED}}));
    }
}

// The service restarted and answers "Not connected": the request fails at
// once, the records are forgotten, and the client connects again straight
// away; the next request is served.
TEST_F(VekClientTest, ANotConnectedReplyEndsTheRequestAndTheClientConnectsAgainAtOnce) {
    connect();
    heard_.clear();
    ASSERT_EQ(vek_client_clear_system_error(client_), VEL_ERR_SUCCESS);
    std::optional<Datagram> clear = request(VEKP_OPCODE_CLEAR_SYSTEM_ERROR);
    ASSERT_TRUE(clear);
    service_.reply(*clear, PGCP2_STATUS_NOT_CONNECTED);
    ASSERT_TRUE(run_until([&] { return heard(VEK_CLIENT_EVENT_CONNECTION_CHANGED); }, 500ms));
    EXPECT_EQ(heard_, (std::vector<Heard>{
                          {VEK_CLIENT_EVENT_REQUEST_COMPLETED, VEK_CONNECTION_STATE_CONNECTED},
                          {VEK_CLIENT_EVENT_INFO_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
                          {VEK_CLIENT_EVENT_OPTIONS_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
                          {VEK_CLIENT_EVENT_NAME_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
                          {VEK_CLIENT_EVENT_STATE_CHANGED, VEK_CONNECTION_STATE_CONNECTED},
                          {VEK_CLIENT_EVENT_CONNECTION_CHANGED,
                           VEK_CONNECTION_STATE_CONNECTING}}));
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_NOTCONN);
    EXPECT_FALSE(vek_client_has_pending_request(client_));
    EXPECT_EQ(vek_client_get_system_state(client_), nullptr);

    std::optional<Datagram> again = service_.next_with(PGCP2_OPCODE_CONNECT, 200ms);
    ASSERT_TRUE(again) << "no Connect at once";
    service_.reply(*again, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
    ASSERT_TRUE(run_until([&] {
        return vek_client_get_connection_state(client_) == VEK_CONNECTION_STATE_CONNECTED;
    }));
    ASSERT_EQ(vek_client_clear_system_error(client_), VEL_ERR_SUCCESS);
    clear = request(VEKP_OPCODE_CLEAR_SYSTEM_ERROR);
    ASSERT_TRUE(clear);
    service_.reply(*clear, PGCP2_STATUS_RESPONSE, vek_test::vekp_state_body());
    ASSERT_TRUE(run_until([&] { return !vek_client_has_pending_request(client_); }));
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_SUCCESS);
}

// vekp_probe, the client on the command line, against the scripted service:
// an earlier state event says the device is locked and the settings are not
// saved, and the reply to its change carries no state. That earlier state
// is printed as it is, but the change is judged by the reply alone: it says
// the reply carried none, and a done change ends with 0, a refused one with 3.
TEST(VekpProbeOnAScriptedService, JudgesItsChangeByTheReplyAloneAndSaysWhenItCarriedNoState) {
    struct Case {
        uint16_t status;
        int exit_status;
    };
    for (const Case& c : {Case{PGCP2_STATUS_RESPONSE, 0}, Case{0x103, 3}}) {
        SCOPED_TRACE(c.status);
        vek_test::TempDir dir("vekp_probe_");
        vek_test::Pgcp2Service service;
        const std::string out = dir.at("probe.txt");
        pid_t pid = vek_test::start_program(
            {VEKP_PROBE_PATH, "--port=" + std::to_string(service.port()), "--channels=4"},
            {out, true});
        ASSERT_GT(pid, 0);
        struct Reaped {  // when a step fails before it ends by itself
            pid_t* pid;
            ~Reaped() { vek_test::stop_program(pid, SIGKILL, 0ms); }
        } reaped{&pid};
        std::optional<Datagram> connect = service.next_with(PGCP2_OPCODE_CONNECT, 5000ms);
        ASSERT_TRUE(connect);
        vek_test::VekpState earlier;
        earlier.settings_not_saved = 1;
        earlier.lock_status = 1;
        service.reply(*connect, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
        service.event(0, VEKP_OPCODE_GET_OPTIONS, vek_test::vekp_options_body());
        service.event(1, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(earlier));
        service.event(2, VEKP_OPCODE_GET_NAME, vek_test::vekp_name_body());
        std::optional<Datagram> set = service.next_with(VEKP_OPCODE_SET_CONFIG, 5000ms, 49);
        ASSERT_TRUE(set) << vek_test::read_file(out);
        service.reply(*set, c.status);
        std::optional<Datagram> bye = service.next_with(PGCP2_OPCODE_DISCONNECT, 5000ms, 49);
        ASSERT_TRUE(bye) << vek_test::read_file(out);
        service.reply(*bye, PGCP2_STATUS_RESPONSE);
        int status = -1;
        ASSERT_TRUE(vek_test::wait_program(&pid, 5000ms, &status));
        const std::string printed = vek_test::read_file(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << printed;

        const size_t state = printed.find("State:\n");
        const size_t reply = printed.find("Set Config: 0x");
        ASSERT_NE(state, std::string::npos) << printed;
        ASSERT_NE(reply, std::string::npos) << printed;
        const std::string before = printed.substr(state, reply - state);
        const std::string after = printed.substr(reply);
        EXPECT_NE(before.find("\n  Device lock: Locked\n"), std::string::npos) << printed;
        EXPECT_NE(before.find("\n  Settings not saved\n"), std::string::npos) << printed;
        EXPECT_NE(after.find("\nSet Config: the reply carried no state\n"), std::string::npos)
            << printed;
        for (const char* line : {"System error:", "Device lock:", "Settings not saved"}) {
            EXPECT_EQ(after.find(line), std::string::npos) << line << "\n" << printed;
        }
        EXPECT_NE(after.find("Disconnected\n"), std::string::npos) << printed;
    }
}

class SlowVekClient : public VekClientTest {};

// On Linux a service that went away shows as a refused socket, never as a
// reset one: the request in flight fails with it, and after the reconnect
// interval the client is back and serves the next request.
TEST_F(SlowVekClient, AServiceThatWentAwayFailsTheRequestInFlightAndTheNextOneIsServed) {
    connect();
    service_.go_away();
    heard_.clear();
    ASSERT_EQ(vek_client_clear_system_error(client_), VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] {
        return vek_client_get_connection_state(client_) == VEK_CONNECTION_STATE_DISCONNECTED;
    }));
    ASSERT_FALSE(heard_.empty());
    EXPECT_EQ(heard_.front().event, VEK_CLIENT_EVENT_REQUEST_COMPLETED);
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_CONNREFUSED);
    EXPECT_FALSE(vek_client_has_pending_request(client_));
    EXPECT_FALSE(vek_client_has_system_options(client_));

    service_.come_back();
    std::optional<Datagram> c;
    ASSERT_TRUE(run_until(
        [&] {
            c = service_.next(0ms);
            return c && c->opcode() == PGCP2_OPCODE_CONNECT;
        },
        5000ms));
    service_.reply(*c, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
    ASSERT_TRUE(run_until([&] {
        return vek_client_get_connection_state(client_) == VEK_CONNECTION_STATE_CONNECTED;
    }));
    ASSERT_EQ(vek_client_clear_system_error(client_), VEL_ERR_SUCCESS);
    std::optional<Datagram> clear = request(VEKP_OPCODE_CLEAR_SYSTEM_ERROR);
    ASSERT_TRUE(clear);
    service_.reply(*clear, PGCP2_STATUS_RESPONSE, vek_test::vekp_state_body());
    ASSERT_TRUE(run_until([&] { return !vek_client_has_pending_request(client_); }));
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_SUCCESS);
}

// The service dropped the reply (it went on answering keepalives): after 8 s
// the request ends with TIMEDOUT instead of refusing every later request.
TEST_F(SlowVekClient, ARequestWhoseReplyIsLostEndsAfterEightSeconds) {
    connect();
    ASSERT_EQ(vek_client_clear_system_error(client_), VEL_ERR_SUCCESS);
    ASSERT_TRUE(request(VEKP_OPCODE_CLEAR_SYSTEM_ERROR));
    const auto sent = std::chrono::steady_clock::now();
    heard_.clear();
    ASSERT_TRUE(run_until(
        [&] {
            while (std::optional<Datagram> d = service_.next(0ms)) {
                service_.reply(*d, 49);
            }
            return heard(VEK_CLIENT_EVENT_REQUEST_COMPLETED);
        },
        12000ms));
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, 7900ms);
    EXPECT_LT(waited, 10000ms);
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(vek_client_get_connection_state(client_), VEK_CONNECTION_STATE_CONNECTED);
    ASSERT_EQ(vek_client_clear_domain_credentials(client_), VEL_ERR_SUCCESS);
    EXPECT_TRUE(request(VEKP_OPCODE_CLEAR_DOMAIN_CREDENTIALS));
}

}  // namespace
