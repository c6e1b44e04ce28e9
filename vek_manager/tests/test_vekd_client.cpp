// The settings application's own service client (vek_manager/client) against
// the real vekd in a network namespace of its own: what a window receives,
// its requests reaching the service, and the client coming back when the
// service restarts, even in the middle of a switch-on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vel_socket.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_own_shm.h"
#include "test_support/ts_wait.h"
#include "vek_manager/client/vek_client.h"
#include "vek_manager/tests/vekd_fixture.h"

namespace {

using namespace std::chrono_literals;

class VekdClient : public vek_manager_test::VekdFixture {
  protected:
    void TearDown() override {
        vek_client_delete(client_);
        VekdFixture::TearDown();
    }

    void serve() {
        spawn({"--ll=debug"});
        ASSERT_TRUE(started()) << output();
    }
    // The window's client, its socket in the namespace, connecting.
    void open_client() {
        {
            auto in = inside();
            ASSERT_EQ(vek_client_new_coreaudio(env_.env(), &client_), VEL_ERR_SUCCESS);
        }
        vek_client_set_context(client_, this);
        vek_client_set_event_cb(client_, [](vek_client* c, vek_client_event_t e) {
            static_cast<VekdClient*>(vek_client_get_context(c))->heard_.push_back(e);
        });
        ASSERT_EQ(vek_client_connect(client_), VEL_ERR_SUCCESS);
    }
    // One pass of the window's watcher and main thread.
    void pass() {
        vel_utime wait{0, 20000};
        (void)vel_socket_wait_for_read(vek_client_get_socket(client_), &wait);
        (void)vek_client_process(client_, nullptr);
    }
    bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
        return vek_test::step_until([&] { pass(); }, cond, limit);
    }
    bool has_everything() const {
        return vek_client_get_connection_state(client_) == VEK_CONNECTION_STATE_CONNECTED &&
               vek_client_has_system_options(client_) && vek_client_has_system_state(client_) &&
               vek_client_has_name(client_);
    }
    // Sent, and answered (or ended) within the limit.
    void complete(vel_error_t sent, std::chrono::milliseconds limit = 10000ms) {
        ASSERT_EQ(sent, VEL_ERR_SUCCESS);
        ASSERT_TRUE(run_until([&] { return !vek_client_has_pending_request(client_); }, limit));
    }

    vek_test::LogCapture capture_{VEL_LOGLEVEL_DEBUG};
    vek_test::LoopEnv env_{capture_.log()};
    vek_client* client_ = nullptr;
    std::vector<vek_client_event_t> heard_;
};

TEST_F(VekdClient, ReadsTheRecordsInOrderAndItsRequestsReachTheService) {
    serve();
    open_client();
    ASSERT_TRUE(run_until([&] { return has_everything(); }, 10000ms)) << log();
    // Connecting, connected, then the info and the three first events in order.
    EXPECT_EQ(heard_, (std::vector<vek_client_event_t>{
                          VEK_CLIENT_EVENT_CONNECTION_CHANGED, VEK_CLIENT_EVENT_CONNECTION_CHANGED,
                          VEK_CLIENT_EVENT_INFO_CHANGED, VEK_CLIENT_EVENT_OPTIONS_CHANGED,
                          VEK_CLIENT_EVENT_STATE_CHANGED, VEK_CLIENT_EVENT_NAME_CHANGED}));
    EXPECT_EQ(vek_client_get_system_info(client_)->api, VEK_API_MAC_OS_X);

    // 16 channels, with no interface chosen (the namespace offers none).
    vek_config config = vek_client_get_system_state(client_)->config;
    config.channel_count = 16;
    complete(vek_client_set_system_config(client_, &config));
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_SUCCESS);
    EXPECT_EQ(vek_client_get_system_state(client_)->config.channel_count, 16);
    const std::string prefs = vek_manager_test::read_file(prefs_folder() +
                                                          "/com.velmorin.pelix.vek.json");
    const size_t key = prefs.find("\"nchan\"");
    ASSERT_NE(key, std::string::npos) << prefs;
    const size_t value = prefs.find_first_not_of(" \t\n:", key + 7);
    EXPECT_EQ(std::atoi(prefs.c_str() + value), 16) << prefs;

    complete(vek_client_clear_system_error(client_));
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_SUCCESS);
    EXPECT_TRUE(log_has("CLEAR SYSTEM ERROR")) << log();
}

// The restarted service does not know the window: its first answer ("Not
// connected", or a refused port while it is away) has the client connect
// again at once or after the reconnect interval, never after the 30 s in
// which it would look connected while everything is dropped.
TEST_F(VekdClient, AfterARestartTheClientIsBackWithinSecondsAndItsNextRequestIsServed) {
    serve();
    open_client();
    ASSERT_TRUE(run_until([&] { return has_everything(); }, 10000ms)) << log();
    stop();
    child_ = {};
    serve();
    const auto restarted = std::chrono::steady_clock::now();
    heard_.clear();
    // Away (its records forgotten) and back, with the new service's records.
    ASSERT_TRUE(run_until(
        [&] {
            return std::count(heard_.begin(), heard_.end(),
                              VEK_CLIENT_EVENT_CONNECTION_CHANGED) >= 2 &&
                   has_everything();
        },
        8000ms))
        << log();
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 8000ms);
    EXPECT_TRUE(log_has("Client connecting")) << log();
    complete(vek_client_clear_system_error(client_));
    EXPECT_EQ(vek_client_get_last_request_result(client_), VEL_ERR_SUCCESS);
}

// With an interface to switch on with and no driver side, a switch-on holds
// the service for about 3 s. Killed then and started again, the service
// never answers the Set Config in flight: the request ends, and the
// requests after it go through.
class VekdClientSwitchOn : public VekdClient {
  protected:
    void SetUp() override {
        VekdClient::SetUp();
        if (!IsSkipped()) {
            offer_a_veth("10.231.9.1/24");
        }
    }
};

TEST_F(VekdClientSwitchOn, AServiceKilledDuringASwitchOnAndStartedAgainServesTheNextRequests) {
    serve();
    open_client();
    ASSERT_TRUE(run_until([&] { return has_everything(); }, 10000ms)) << log();
    const vek_interface* v0 =
        vek_options_interface_with_name(vek_client_get_system_options(client_), L"v0");
    ASSERT_NE(v0, nullptr) << "the service offers no v0";
    vek_config config = vek_client_get_system_state(client_)->config;
    config.interface = *v0;
    config.want_to_run = 1;
    ASSERT_EQ(vek_client_set_system_config(client_, &config), VEL_ERR_SUCCESS);
    ASSERT_TRUE(log_has("entering state VEK_STARTING")) << log();

    ASSERT_EQ(signal_child(SIGKILL), 0);
    wait_exit(5000ms);
    child_ = {};
    heard_.clear();
    serve();

    // The Set Config in flight ends (the service that held it is gone) ...
    ASSERT_TRUE(run_until([&] { return !vek_client_has_pending_request(client_); }, 12000ms))
        << "the Set Config never ended";
    // ... and the client, away and back, holds the new service's records.
    ASSERT_TRUE(run_until(
        [&] {
            return std::count(heard_.begin(), heard_.end(),
                              VEK_CLIENT_EVENT_CONNECTION_CHANGED) >= 2 &&
                   has_everything();
        },
        20000ms))
        << log();
    complete(vek_client_clear_system_error(client_), 12000ms);
    EXPECT_EQ(vek_client_get_last_reply_status(client_), PGCP2_STATUS_RESPONSE);
}

}  // namespace
