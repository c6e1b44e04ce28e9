// The window's service client with its watcher thread (a wxThread), against a
// scripted service on 127.0.0.1. An event handler stands in for the main
// frame: it is handed the socket-ready events the watcher posts, and the
// test's thread, the main thread here, handles them as the frame would. The
// program links wxWidgets' base library alone and runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "test_support/pgcp2/ts_pgcp2_service.h"
#include "test_support/pgcp2/ts_vekp_bodies.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_wait.h"
#include "vek_gui/src/VekFactory.h"
#include "vek_gui/src/VekGuiClient.h"
#include "vek_gui/src/VekModel.h"
#include "vek_manager/base/vekp_codec.h"

namespace {

using namespace std::chrono_literals;
using Datagram = vek_test::Pgcp2Datagram;

// The toolkit's application object: posting an event needs one.
class WxConsoleApp : public ::testing::Environment {
  public:
    void SetUp() override {
        wxApp::SetInstance(new wxAppConsole());
        static char name[] = "vek_gui_src_tests";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        ASSERT_TRUE(wxEntryStart(argc, argv));
    }
    void TearDown() override { wxEntryCleanup(); }
};
::testing::Environment* const kApp = ::testing::AddGlobalTestEnvironment(new WxConsoleApp);

// The platform's client: the module on the scripted service's address.
class TestClient : public VekClient {
  public:
    TestClient(VekFactory* factory, vel_sockaddr service) : VekClient(factory), m_service(service) {}
    vel_error_t createClient(vel_env* env, vek_client** out) override {
        vek_client* c = vek_client_new(env, false);
        if (c == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        vel_error_t err = vek_client_init(c, VEK_API_MAC_OS_X, &m_service);
        if (err != VEL_ERR_SUCCESS) {
            vek_client_delete(c);
            return err;
        }
        *out = c;
        return VEL_ERR_SUCCESS;
    }

  private:
    vel_sockaddr m_service;
};

class TestFactory : public VekFactory {
  public:
    VekClient* createClient() override { return nullptr; }
    VekPanel* createPanel(wxWindow*, VekImageManager*) override { return nullptr; }
};

// The frame's stand-in: each socket-ready event runs the posting client's pass.
class FrameStandIn : public wxEvtHandler {
  public:
    FrameStandIn() {
        Bind(wxEVT_VEK_CLIENT_SOCKET_READY, [this](wxThreadEvent& event) {
            ++handled;
            on_main = on_main && wxThread::IsMain();
            EXPECT_EQ(VekClient::processSocketEvent(event), VEL_ERR_SUCCESS);
        });
    }
    int handled = 0;
    bool on_main = true;
};

struct Listener : VekClientListener {
    void update(vek_client_event_t event) override {
        events.push_back(event);
        on_main = on_main && wxThread::IsMain();
    }
    bool heard(vek_client_event_t event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::vector<vek_client_event_t> events;
    bool on_main = true;
};

class VekGuiClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client_.addListener(&listener_);
        ASSERT_EQ(client_.initClient(env_.env()), VEL_ERR_SUCCESS);
    }
    void TearDown() override { client_.terminateThread(); }

    // The main thread's loop: the frame's pending events, until cond holds.
    bool pump(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
        return vek_test::wait_until(
            [&] {
                wxTheApp->ProcessPendingEvents();
                return cond();
            },
            limit);
    }
    // Connected through the watcher, with everything a new window receives.
    void connect() {
        ASSERT_EQ(client_.connect(), VEL_ERR_SUCCESS);
        ASSERT_EQ(client_.initThread(&frame_), VEL_ERR_SUCCESS);
        std::optional<Datagram> c = service_.next_with(PGCP2_OPCODE_CONNECT);
        ASSERT_TRUE(c);
        service_.reply(*c, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
        service_.event(0, VEKP_OPCODE_GET_OPTIONS, vek_test::vekp_options_body());
        service_.event(1, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body());
        service_.event(2, VEKP_OPCODE_GET_NAME, vek_test::vekp_name_body());
        ASSERT_TRUE(pump([&] { return listener_.heard(VEK_CLIENT_EVENT_NAME_CHANGED); }));
    }
    // The socket-ready requests outstanding, as the watcher sees them.
    uint32_t processing_needed() {
        vek_client_socket_info_t info{};
        client_.getSocketInfo__locked(&info);
        return info.processing_needed;
    }

    vek_test::LogCapture capture_{VEL_LOGLEVEL_DEBUG};
    vek_test::LoopEnv env_{capture_.log()};
    vek_test::Pgcp2Service service_;
    TestFactory factory_;
    TestClient client_{&factory_, service_.address()};
    FrameStandIn frame_;
    Listener listener_;
};

TEST_F(VekGuiClientTest, TheWatcherBringsTheServicesRecordsToTheListenersOnTheMainThread) {
    EXPECT_EQ(client_.getSystemDeviceName(), "ERROR");
    EXPECT_EQ(client_.getSystemState(), nullptr);
    connect();
    EXPECT_EQ(client_.initThread(&frame_), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(frame_.on_main);
    EXPECT_TRUE(listener_.on_main);
    EXPECT_EQ(client_.getConnectionState(), VEK_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(client_.getSystemDeviceName(), "vek-test");
    ASSERT_NE(client_.getSystemInfo(), nullptr);
    EXPECT_EQ(client_.getSystemInfo()->getVersion(), "4.5.1 (4.5.1.1)");
    ASSERT_NE(client_.getSystemOptions(), nullptr);
    EXPECT_EQ(wxJoin(client_.getSystemOptions()->getSampleRates(), ','), "48 KHz,44.1 KHz");
    ASSERT_NE(client_.getSystemState(), nullptr);
    EXPECT_EQ(client_.getSystemState()->getConfig()->getLatencyMs(), "1 ms");

    // A request from the window, its reply brought in by the watcher.
    std::unique_ptr<VekConfig> config(factory_.createConfig());
    config->copy(client_.getSystemState()->getConfig());
    config->setChannelCount("16");
    config->setSampleRate("44.1 KHz");
    ASSERT_EQ(client_.setSystemConfig(config.get()), VEL_ERR_SUCCESS);
    std::optional<Datagram> set = service_.next_with(VEKP_OPCODE_SET_CONFIG, 2000ms, 49);
    ASSERT_TRUE(set);
    service_.reply(*set, PGCP2_STATUS_RESPONSE, vek_test::vekp_state_body(16));
    listener_.events.clear();
    ASSERT_TRUE(pump([&] { return !client_.hasPendingRequest(); }));
    EXPECT_EQ(client_.getSystemState()->getConfig()->getChannelCount(), "16");
    EXPECT_EQ(listener_.events,
              (std::vector<vek_client_event_t>{VEK_CLIENT_EVENT_STATE_CHANGED,
                                               VEK_CLIENT_EVENT_REQUEST_COMPLETED}));

    // One that does not convert goes nowhere.
    config->setLatencyMs("7 ms");
    EXPECT_EQ(client_.setSystemConfig(config.get()), VEL_ERR_INVALIDDATA);
    EXPECT_FALSE(service_.next_with(VEKP_OPCODE_SET_CONFIG, 100ms, 49));

    client_.terminateThread();
    listener_.events.clear();
    EXPECT_EQ(client_.disconnect(), VEL_ERR_SUCCESS);
    EXPECT_TRUE(service_.next_with(PGCP2_OPCODE_DISCONNECT, 1000ms));
    EXPECT_EQ(listener_.events,
              (std::vector<vek_client_event_t>{VEK_CLIENT_EVENT_OPTIONS_CHANGED,
                                               VEK_CLIENT_EVENT_STATE_CHANGED}));
}

// While a pass is queued the watcher posts nothing more: what arrives
// meanwhile is read in that pass.
TEST_F(VekGuiClientTest, ADatagramThatArrivesWhileAPassIsQueuedCausesNoSecondPost) {
    connect();
    // No pass asked for: nothing is queued either, as the watcher posts only
    // when it asks.
    ASSERT_TRUE(pump([&] { return processing_needed() == 0; }));
    const int handled = frame_.handled;
    listener_.events.clear();
    service_.event(3, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(4));
    ASSERT_TRUE(vek_test::wait_until([&] { return processing_needed() != 0; }, 2000ms));
    service_.event(4, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(8));
    // Time for the watcher to see the second datagram, which it must not post.
    std::this_thread::sleep_for(200ms);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(frame_.handled, handled + 1);
    EXPECT_EQ(listener_.events, (std::vector<vek_client_event_t>{VEK_CLIENT_EVENT_STATE_CHANGED,
                                                                 VEK_CLIENT_EVENT_STATE_CHANGED}));
    EXPECT_EQ(client_.getSystemState()->getConfig()->getChannelCount(), "8");
}

// A socket-ready event handled while the client has no module (before it is
// made, after it is gone) clears the request; else the watcher would wait
// for a pass that never comes and never post again.
TEST_F(VekGuiClientTest, AnEventHandledWithoutModuleClearsTheRequest) {
    TestClient bare(&factory_, service_.address());
    FrameStandIn frame;
    bare.setProcessingNeeded__locked(&frame);
    vek_client_socket_info_t info{};
    bare.getSocketInfo__locked(&info);
    ASSERT_EQ(info.processing_needed, 1u);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(frame.handled, 1);
    bare.getSocketInfo__locked(&info);
    EXPECT_EQ(info.processing_needed, 0u);
    EXPECT_EQ(info.socket, VEL_SOCKET_INVALID);
}

// The link never started (or ended in its final state): a socket-ready
// event without a pass asked for stops the watcher and tells the listeners.
TEST_F(VekGuiClientTest, WithTheLinkInItsFinalStateTheWatcherIsStopped) {
    ASSERT_EQ(client_.initThread(&frame_), VEL_ERR_SUCCESS);
    wxThreadEvent event(wxEVT_VEK_CLIENT_SOCKET_READY);
    event.SetPayload<VekClient*>(&client_);
    EXPECT_EQ(VekClient::processSocketEvent(event), VEL_ERR_SUCCESS);
    EXPECT_EQ(listener_.events,
              (std::vector<vek_client_event_t>{VEK_CLIENT_EVENT_OPTIONS_CHANGED,
                                               VEK_CLIENT_EVENT_STATE_CHANGED}));
    EXPECT_EQ(client_.initThread(&frame_), VEL_ERR_SUCCESS) << "the first watcher is gone";
}

TEST_F(VekGuiClientTest, TheWaitingHelpersRunTheProtocolOnTheCallingThread) {
    ASSERT_EQ(client_.connect(), VEL_ERR_SUCCESS);
    EXPECT_EQ(client_.waitForConnectionState(VEK_CONNECTION_STATE_CONNECTED, vel_utime{0, 200000}),
              VEL_ERR_TIMEDOUT);
    std::optional<Datagram> c = service_.next_with(PGCP2_OPCODE_CONNECT);
    ASSERT_TRUE(c);
    service_.reply(*c, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
    EXPECT_EQ(client_.waitForConnectionState(VEK_CONNECTION_STATE_CONNECTED, vel_utime{2, 0}),
              VEL_ERR_SUCCESS);

    ASSERT_EQ(client_.clearSystemError(), VEL_ERR_SUCCESS);
    std::optional<Datagram> clear = service_.next_with(VEKP_OPCODE_CLEAR_SYSTEM_ERROR, 2000ms, 49);
    ASSERT_TRUE(clear);
    service_.reply(*clear, PGCP2_STATUS_RESPONSE, vek_test::vekp_state_body());
    std::vector<long> progress;
    EXPECT_EQ(client_.waitFor(
                  vel_utime{2, 0}, [&] { return !client_.hasPendingRequest(); },
                  [&](const vel_utime& elapsed) { progress.push_back(static_cast<long>(elapsed.seconds)); }),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(client_.waitForPendingRequest(vel_utime{0, 10000}), VEL_ERR_SUCCESS);
    EXPECT_TRUE(listener_.heard(VEK_CLIENT_EVENT_REQUEST_COMPLETED));
}

class SlowVekGuiClient : public VekGuiClientTest {};

// No service: the watcher posts once per due action of the reconnect cycle
// (a Connect every 3 s, each refused), never continually.
TEST_F(SlowVekGuiClient, WithTheServiceStoppedTheWatcherPostsOncePerDueAction) {
    service_.go_away();
    ASSERT_EQ(client_.connect(), VEL_ERR_SUCCESS);
    ASSERT_EQ(client_.initThread(&frame_), VEL_ERR_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    pump([] { return false; }, 6500ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A refusal and a reconnect per cycle: a few posts, not one per 10 ms.
    EXPECT_LE(frame_.handled, static_cast<int>(seconds) + 4) << "over " << seconds << " s";
    EXPECT_GE(frame_.handled, 2);
    EXPECT_TRUE(listener_.heard(VEK_CLIENT_EVENT_CONNECTION_CHANGED));
    EXPECT_GE(capture_.count("error recving (CONNREFUSED)"), 2u);
    EXPECT_EQ(client_.getConnectionState(), VEK_CONNECTION_STATE_DISCONNECTED);
}

}  // namespace
