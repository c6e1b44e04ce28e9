// The main frame and the error listener in this process, against a scripted
// service (inprocess_fixture.h): the client, its watcher, the frame, the
// panel and VekErrors are the real ones. Alerts are answered and buttons
// clicked through the X test extension, while a script on the event loop's
// timer watches what happens meanwhile.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/notebook.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_gui/src/VekModel.h"
#include "vek_gui/src/osx/vek_opener_linux.h"
#include "vek_gui/tests/inprocess_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek_gui_test::Datagram;
using vek_gui_test::kConnecting;
using vek_gui_test::RecordingPanel;
using vek_gui_test::shown_window;
using vek_gui_test::Window;
namespace twx = vek_test::wx;

// The client reports an error from inside its processing pass, under its
// lock: the alert must wait until the pass is over, or the client could not
// process while it is open, its keepalives would stop and the service would
// drop the window before the user answers.
TEST_F(Window, AnErrorIsAlertedOnceAndClearedAfterOkWhileTheClientGoesOnWithTheService) {
    connected();
    twx::ModalRecorder dialogs;
    state_event(0x200);
    bool keepalive_while_open = false;
    bool cleared_before_ok = false;
    twx::Script script;
    script
        .wait(
            "the alert", [&] { return dialogs.open() == 1; }, 5s)
        .then("what the client sent before is set aside",
              [&] {
                  while (std::optional<Datagram> d = from_client()) {
                  }
              })
        .pause(300ms)  // the box is mapped a moment after its loop starts
        .then("a look", [] { twx::screenshot("alert"); })
        .wait(
            "a keepalive answered while it is open",
            [&] {
                std::optional<Datagram> d = from_client();
                cleared_before_ok =
                    cleared_before_ok || (d && d->opcode() == VEKP_OPCODE_CLEAR_SYSTEM_ERROR);
                keepalive_while_open = d && d->opcode() == PGCP2_OPCODE_NULL;
                return keepalive_while_open;
            },
            5s)
        .then("OK", [] { twx::key_to("VEK Error", WXK_RETURN); })
        .wait(
            "closed", [&] { return dialogs.open() == 0; }, 5s);
    ASSERT_TRUE(run(script, 20s));
    EXPECT_TRUE(keepalive_while_open);
    EXPECT_FALSE(cleared_before_ok);
    ASSERT_EQ(dialogs.dialogs().size(), 1u);
    EXPECT_EQ(dialogs.dialogs()[0].title, "VEK Error");
    EXPECT_EQ(dialogs.dialogs()[0].message, "Audio driver failed (512)");
    EXPECT_TRUE(dialogs.dialogs()[0].style & wxICON_ERROR);

    // The clear goes out after OK; the service answers with the same error
    // still there, which is not alerted again.
    std::optional<Datagram> clear = service_.next_with(VEKP_OPCODE_CLEAR_SYSTEM_ERROR, 3000ms, 49);
    ASSERT_TRUE(clear);
    service_.reply(*clear, PGCP2_STATUS_RESPONSE, vek_test::vekp_state_body(2, 0x200));
    ASSERT_TRUE(twx::pump_until([&] { return !client_->hasPendingRequest(); }));
    state_event(0x200);
    twx::pump_until([] { return false; }, 500ms);  // time for an alert that must not come
    EXPECT_EQ(dialogs.dialogs().size(), 1u);
}

TEST_F(Window, SleepingIsNotAnErrorAndACodeWithoutATextIsShownByNumber) {
    connected();
    twx::ModalRecorder dialogs;
    dialogs.answer_after(300ms);
    state_event(0x102);
    ASSERT_TRUE(
        twx::pump_until([&] { return client_->getSystemState()->getSystemError() == 0x102; }));
    twx::pump_until([] { return false; }, 500ms);  // time for an alert that must not come
    EXPECT_TRUE(dialogs.dialogs().empty());
    EXPECT_FALSE(service_.next_with(VEKP_OPCODE_CLEAR_SYSTEM_ERROR, 100ms, 49));

    state_event(0x1234);
    ASSERT_TRUE(
        twx::pump_until([&] { return dialogs.dialogs().size() == 1 && dialogs.open() == 0; }, 10s));
    EXPECT_EQ(dialogs.dialogs()[0].message, "Unknown error code (4660)");
    EXPECT_TRUE(service_.next_with(VEKP_OPCODE_CLEAR_SYSTEM_ERROR, 3000ms, 49));
}

TEST_F(Window, CancelInTheConnectingDialogBringsThePopupAtTheNextAttemptAndCloseEndsTheWindow) {
    service_.go_away();
    open();
    ASSERT_TRUE(twx::pump_until([] { return shown_window(kConnecting) != nullptr; }, 10s));
    twx::screenshot("connecting");
    wxWindow* cancel = shown_window(kConnecting)->FindWindow(wxID_CANCEL);
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(twx::click(cancel));
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(twx::pump_until([&] { return errors_->failedPopup() != nullptr; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, VekErrors::kConnectLimit);
    EXPECT_EQ(errors_->failedPopup()->GetTitle(), "Unable to connect to the VEK Manager");
    EXPECT_EQ(shown_window(kConnecting), nullptr);
    twx::screenshot("failed");

    // Its Close ends the application through the window's own close.
    ASSERT_TRUE(twx::click(errors_->failedPopup()->FindWindow(wxID_CLOSE)));
    ASSERT_TRUE(twx::pump_until([] { return wxTopLevelWindows.empty(); }));
    frame_ = nullptr;
    EXPECT_EQ(errors_->failedPopup(), nullptr);  // gone with the window tree, once
}

TEST_F(Window, AnAnsweringServiceClosesTheConnectingDialogAndALaterLossOpensANewOne) {
    service_.go_away();
    open();
    ASSERT_TRUE(twx::pump_until([] { return shown_window(kConnecting) != nullptr; }, 10s));
    service_.come_back();
    // The client's next attempt finds the service.
    ASSERT_TRUE(twx::pump_until(
        [&] {
            std::optional<Datagram> d = from_client();
            if (d && d->opcode() == PGCP2_OPCODE_CONNECT) {
                answer_connect(*d);
            }
            return client_->getConnectionState() == VEK_CONNECTION_STATE_CONNECTED;
        },
        10s));
    ASSERT_TRUE(twx::pump_until([] { return shown_window(kConnecting) == nullptr; }));
    EXPECT_EQ(errors_->progressDialog(), nullptr);

    // The service no longer knows the window (it restarted): connecting again.
    ASSERT_TRUE(twx::pump_until(
        [&] {
            std::optional<Datagram> d = service_.next(0ms);
            if (d && d->opcode() == PGCP2_OPCODE_NULL) {
                service_.reply(*d, PGCP2_STATUS_NOT_CONNECTED);
            }
            return shown_window(kConnecting) != nullptr;
        },
        10s));
    EXPECT_EQ(errors_->failedPopup(), nullptr);
}

// A client whose link has reached its end connects no more: the window says
// so instead of showing nothing.
TEST_F(Window, AClientThatHasGivenUpShowsTheFailedPopupAtOnce) {
    open(false);
    ASSERT_EQ(client_->getConnectionState(), VEK_CONNECTION_STATE_NONE);
    errors_->update(VEK_CLIENT_EVENT_CONNECTION_CHANGED);
    ASSERT_TRUE(twx::pump_until([&] { return errors_->failedPopup() != nullptr; }));
    EXPECT_TRUE(errors_->failedPopup()->IsShown());
}

TEST_F(Window, TheMenusShowTheirPageOpenTheGuidesAndQuitLeavesTheService) {
    connected();
    vek_test::TempDir dir("vek_opener_");
    const std::string seen = dir.at("seen");
    {
        std::ofstream script(dir.at("opener"));
        script << "#!/bin/sh\necho \"$1\" >> " << seen << "\n";
    }
    chmod(dir.at("opener").c_str(), 0755);
    vek_linux_set_opener(dir.at("opener"));

    RecordingPanel* panel = factory_.panel;
    wxMenu* help = frame_->GetMenuBar()->GetMenu(1);
    panel->setMainNotebookPage(VekPanel::PAGE_DOMAINS);
    help->SendEvent(wxID_ABOUT);
    EXPECT_EQ(panel->getMainNotebookPage(), VekPanel::PAGE_ABOUT);
    help->SendEvent(wxID_PREFERENCES);
    EXPECT_EQ(panel->getMainNotebookPage(), VekPanel::PAGE_SETTINGS);

    help->SendEvent(wxID_HELP);
    help->SendEvent(help->FindItemByPosition(3)->GetId());  // Quillane Offline Help
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            const std::string text = vek_gui_test::read_file(seen);
            return std::count(text.begin(), text.end(), '\n') == 2;
        },
        5000ms));
    vek_linux_set_opener("");
    const std::string opened = vek_gui_test::read_file(seen);
    EXPECT_EQ(opened, std::string(VEK_QUILLANE_USER_GUIDE_URL) + "\n" + VEK_SOURCE_RESOURCES_DIR +
                          "/res/QuillaneUserGuide.pdf\n");

    // Ctrl+Q, typed into the window, closes it: the watcher stops and the
    // service is told Disconnect. The PIN field takes keys while the card
    // is on.
    service_.event(seq_++, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(2, 0, 1));
    ASSERT_TRUE(twx::pump_until([&] { return panel->pin()->IsEnabled(); }));
    panel->setMainNotebookPage(VekPanel::PAGE_DEVICE_LOCK);
    ASSERT_TRUE(twx::type(panel->pin(), ""));
    twx::key('Q', wxMOD_CONTROL);
    ASSERT_TRUE(twx::pump_until([] { return wxTopLevelWindows.empty(); }));
    frame_ = nullptr;
    EXPECT_TRUE(service_.next_with(PGCP2_OPCODE_DISCONNECT, 2000ms, 49));
}

TEST_F(Window, ALockOperationsEndReachesThePanelWithItsResultsOnTheMainThread) {
    open(false);
    frame_->fireLockClientOpCompleteEvent(VEL_ERR_TIMEDOUT, 0x1106);
    EXPECT_TRUE(factory_.panel->results.empty());  // queued, not run in the caller
    ASSERT_TRUE(twx::pump_until([&] { return !factory_.panel->results.empty(); }));
    EXPECT_EQ(factory_.panel->results,
              (std::vector<std::pair<uint32_t, uint32_t>>{{VEL_ERR_TIMEDOUT, 0x1106}}));
}

}  // namespace
