// The main frame with its panel, the client, its watcher and the error
// listener in this process, under the test's display, against a scripted
// service on 127.0.0.1 (test_support/pgcp2) that answers as vekd does and
// sends the records each case needs: only the client's address is the
// scripted service's.
//
//   Window          the fixture: open() makes the window as start-up does,
//                   connected() also answers its Connect with the records a
//                   new window receives
//   RecordingPanel  the panel with its controls opened to the tests and the
//                   ends of lock operations recorded
//
// Ownership: the fixture owns the window, client and listener it made.
// Threads: the toolkit's main thread.
#pragma once

#include <gtest/gtest.h>

#include <wx/toplevel.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/pgcp2/ts_pgcp2_service.h"
#include "test_support/pgcp2/ts_vekp_bodies.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/wx/ts_wx.h"
#include "vek_gui/VekErrors.h"
#include "vek_gui/VekFrame.h"
#include "vek_gui/VekPanel.h"
#include "vek_gui/src/ui/VekUi.h"
#include "vek_gui/tests/window_fixture.h"
#include "vek_gui/vek_factory_linux.h"
#include "vek_manager/base/vekp_codec.h"

namespace vek_gui_test {

using namespace std::chrono_literals;
using Datagram = vek_test::Pgcp2Datagram;
namespace twx = vek_test::wx;

// The platform's client, on the scripted service's address.
class TestClient : public VekClient {
  public:
    TestClient(VekFactory* factory, vel_sockaddr service)
        : VekClient(factory), m_service(service) {}
    vel_error_t createClient(vel_env* env, vek_client** out) override {
        vek_client* c = vek_client_new(env, false);
        if (c == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        const vel_error_t err = vek_client_init(c, VEK_API_MAC_OS_X, &m_service);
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

// The panel with what reaches it from the frame recorded.
class RecordingPanel : public VekPanel {
  public:
    using VekPanel::VekPanel;
    wxTextCtrl* pin() const { return m_pinText; }
    // What a person sees and uses, read back by the tests.
    using VekPanelGen::m_channelChoice;
    using VekPanelGen::m_clearCredentialsButton;
    using VekPanelGen::m_confirmPinText;
    using VekPanelGen::m_domainIcon;
    using VekPanelGen::m_domainLockedIcon;
    using VekPanelGen::m_domainNameText;
    using VekPanelGen::m_domainStatusText;
    using VekPanelGen::m_domainWarningIcon;
    using VekPanelGen::m_errorIcon;
    using VekPanelGen::m_interfaceChoice;
    using VekPanelGen::m_interfaceWarningButton;
    using VekPanelGen::m_ipAddressText;
    using VekPanelGen::m_kvrAddressText;
    using VekPanelGen::m_kvrConfigText;
    using VekPanelGen::m_kvrHostnameText;
    using VekPanelGen::m_latencyChoice;
    using VekPanelGen::m_learnMorePanel;
    using VekPanelGen::m_linkSpeedText;
    using VekPanelGen::m_lockButton;
    using VekPanelGen::m_lockEntryPanel;
    using VekPanelGen::m_lockIcon;
    using VekPanelGen::m_lockPanel;
    using VekPanelGen::m_lockStatusText;
    using VekPanelGen::m_messageIconPanel;
    using VekPanelGen::m_notebook;
    using VekPanelGen::m_pinMismatchText;
    using VekPanelGen::m_pinText;
    using VekPanelGen::m_powerButton;
    using VekPanelGen::m_settingsNotSavedText;
    using VekPanelGen::m_unlockButton;
    using VekPanelGen::m_unlockPanel;
    using VekPanelGen::m_versionText;
    using VekPanelGen::m_warningIcon;
    // Passed on to the panel as well when asked.
    bool forward_lock_results = false;
    void onLockClientOpResults(uint32_t result, uint32_t lockError) override {
        results.push_back({result, lockError});
        if (forward_lock_results) {
            VekPanel::onLockClientOpResults(result, lockError);
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> results;
};

class TestFactory : public VekLinuxFactory {
  public:
    explicit TestFactory(vel_sockaddr service) : m_service(service) {}
    VekClient* createClient() override { return new TestClient(this, m_service); }
    VekPanel* createPanel(wxWindow* parent, VekImageManager* images) override {
        panel = new RecordingPanel(parent, this, images);
        return panel;
    }
    RecordingPanel* panel = nullptr;

  private:
    vel_sockaddr m_service;
};

inline wxTopLevelWindow* shown_window(const wxString& title) {
    for (wxWindow* w : wxTopLevelWindows) {
        auto* tlw = dynamic_cast<wxTopLevelWindow*>(w);
        if (tlw != nullptr && tlw->IsShownOnScreen() && tlw->GetTitle() == title &&
            !tlw->IsBeingDeleted()) {
            return tlw;
        }
    }
    return nullptr;
}

inline const char* const kConnecting = "Connecting to VEK Manager";

class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!twx::ready()) {
            GTEST_SKIP() << twx::why_not_ready();
        }
        vek_gui_test::use_source_resources();
        images_ = VekImageManager::forResources();
    }
    void TearDown() override {
        if (frame_ != nullptr) {
            frame_->Close(true);
            twx::pump_until([] { return wxTopLevelWindows.empty(); });
        }
        delete errors_;
        if (client_ != nullptr) {
            client_->terminateThread();
            delete client_;
        }
    }

    // The window as start-up makes it, its client started; with_errors:
    // with the listener that alerts the service's errors.
    void open(bool connect = true, bool with_errors = true) {
        frame_ = new VekFrame(&factory_, images_.get());
        client_ = factory_.createClient();
        ASSERT_EQ(client_->initClient(env_.env()), VEL_ERR_SUCCESS);
        if (connect) {
            ASSERT_EQ(client_->connect(), VEL_ERR_SUCCESS);
            ASSERT_EQ(client_->initThread(frame_), VEL_ERR_SUCCESS);
            frame_->setClient(client_);
        }
        if (with_errors) {
            errors_ = new VekErrors(client_, frame_);
        }
        frame_->Show(true);
        ASSERT_TRUE(twx::pump_until([&] { return frame_->IsShownOnScreen(); }));
    }
    // The service answers the Connect with everything a new window receives.
    void answer_connect(const Datagram& connect, uint16_t system_error = 0) {
        service_.reply(connect, PGCP2_STATUS_RESPONSE, vek_test::vekp_info_body());
        service_.event(seq_++, VEKP_OPCODE_GET_OPTIONS, vek_test::vekp_options_body());
        service_.event(seq_++, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(2, system_error));
        service_.event(seq_++, VEKP_OPCODE_GET_NAME, vek_test::vekp_name_body());
    }
    void connected(uint16_t system_error = 0, bool with_errors = true) {
        open(true, with_errors);
        std::optional<Datagram> c = service_.next_with(PGCP2_OPCODE_CONNECT);
        ASSERT_TRUE(c);
        answer_connect(*c, system_error);
        ASSERT_TRUE(twx::pump_until([&] { return client_->getSystemDeviceName() == "vek-test"; }));
    }
    void state_event(uint16_t system_error) {
        service_.event(seq_++, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(2, system_error));
    }
    // What the client sent meanwhile, a keepalive answered as vekd does.
    std::optional<Datagram> from_client() {
        std::optional<Datagram> d = service_.next(0ms);
        if (d && d->opcode() == PGCP2_OPCODE_NULL) {
            service_.reply(*d, 49);
        }
        return d;
    }
    // Runs the script while the toolkit processes; false when it failed.
    bool run(twx::Script& script, std::chrono::milliseconds limit) {
        std::string failure = "did not end";
        bool ok = false;
        script.start([&](bool good, const std::string& why) {
            ok = good;
            failure = why;
        });
        twx::pump_until([&] { return !script.running(); }, limit);
        EXPECT_TRUE(ok) << failure;
        return ok;
    }

    vek_test::LogCapture capture_{VEL_LOGLEVEL_DEBUG};
    vek_test::LoopEnv env_{capture_.log()};
    vek_test::Pgcp2Service service_;
    TestFactory factory_{service_.address()};
    std::unique_ptr<VekImageManager> images_;
    VekFrame* frame_ = nullptr;
    VekClient* client_ = nullptr;
    VekErrors* errors_ = nullptr;
    uint16_t seq_ = 10;
};

}  // namespace vek_gui_test
