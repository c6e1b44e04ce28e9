// The main frame and the error listener in this process, against a scripted
// service (inprocess_fixture.h): the client, its watcher, the frame, the
// panel and VekErrors are the real ones. Alerts are answered and buttons
// clicked through the X test extension, while a script on the event loop's
// timer watches what happens meanwhile.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notebook.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "garvel_pdp/device/lock_server_key.h"
#include "libs/lib_pgcp2/pgcp2.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_gui/src/VekModel.h"
#include "vek_gui/src/osx/vek_opener_linux.h"
#include "vek_gui/src/osx/vek_service_linux.h"
#include "vek_gui/tests/inprocess_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek_gui_test::Datagram;
using vek_gui_test::kConnecting;
using vek_gui_test::RecordingPanel;
using vek_gui_test::shown_window;
using vek_gui_test::Window;
namespace twx = vek_test::wx;

std::string text(const wxString& s) { return s.utf8_string(); }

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

// What the Settings page's line shows, its wrapping undone.
std::string one_line(const wxString& label) {
    std::string s = label.utf8_string();
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

// Settings the service could not save are told in the window as long as it
// says so, and never as an alert: with an error beside them, the error is
// alerted and cleared as ever and the line stays; the error alone shows no
// line.
TEST_F(Window, SettingsNotSavedShowALineAndTheWarningIconApartFromTheErrorsAlert) {
    connected();
    RecordingPanel* panel = factory_.panel;
    twx::ModalRecorder dialogs;
    dialogs.answer_after(300ms);
    const auto send = [&](const vek_test::VekpState& s) {
        service_.event(seq_++, VEKP_OPCODE_GET_STATE, vek_test::vekp_state_body(s));
    };
    // The next alert's text, once it was answered.
    const auto next_alert = [&] {
        const size_t n = dialogs.dialogs().size() + 1;
        return twx::pump_until([&] { return dialogs.dialogs().size() == n && dialogs.open() == 0; },
                               10s)
                   ? text(dialogs.dialogs().back().message)
                   : std::string("none");
    };
    const auto shown = [&](bool line, bool warning, bool error) {
        return panel->m_settingsNotSavedText->IsShown() == line &&
               panel->m_warningIcon->IsShown() == warning && panel->m_errorIcon->IsShown() == error;
    };

    vek_test::VekpState unsaved;
    unsaved.settings_not_saved = 1;
    send(unsaved);
    ASSERT_TRUE(twx::pump_until([&] { return shown(true, true, false); }));
    EXPECT_EQ(one_line(panel->m_settingsNotSavedText->GetLabel()),
              "Settings not saved: the VEK Manager could not store its configuration. Changes "
              "last only until it restarts. See /var/log/vek/vek_manager.log.");
    EXPECT_EQ(one_line(panel->m_settingsNotSavedText->GetLabel()), VekPanel::kSettingsNotSaved);
    EXPECT_EQ(panel->m_warningIcon->GetToolTipText(), VekPanel::kSettingsNotSaved);
    EXPECT_EQ(twx::cut_controls_settled(frame_), std::vector<std::string>{});
    twx::screenshot("not-saved");
    twx::pump_until([] { return false; }, 500ms);  // time for an alert that must not come
    EXPECT_TRUE(dialogs.dialogs().empty());
    EXPECT_FALSE(service_.next_with(VEKP_OPCODE_CLEAR_SYSTEM_ERROR, 100ms, 49));

    // From another page, the icon leads to the line.
    panel->setMainNotebookPage(VekPanel::PAGE_DOMAINS);
    ASSERT_TRUE(twx::click(panel->m_warningIcon));
    ASSERT_TRUE(
        twx::pump_until([&] { return panel->getMainNotebookPage() == VekPanel::PAGE_SETTINGS; }));

    // An error beside it: alerted once and cleared; the line stays.
    unsaved.system_error = 0x200;
    send(unsaved);
    EXPECT_EQ(next_alert(), "Audio driver failed (512)");
    EXPECT_TRUE(shown(true, true, true));
    EXPECT_EQ(twx::cut_controls_settled(frame_), std::vector<std::string>{});
    twx::screenshot("not-saved-and-error");
    std::optional<Datagram> clear = service_.next_with(VEKP_OPCODE_CLEAR_SYSTEM_ERROR, 3000ms, 49);
    ASSERT_TRUE(clear);
    unsaved.system_error = 0;
    service_.reply(*clear, PGCP2_STATUS_RESPONSE, vek_test::vekp_state_body(unsaved));
    ASSERT_TRUE(twx::pump_until([&] { return shown(true, true, false); }));

    // Saved again: both go.
    send(vek_test::VekpState());
    ASSERT_TRUE(twx::pump_until([&] { return shown(false, false, false); }));
    EXPECT_FALSE(panel->m_messageIconPanel->IsShown());
    twx::screenshot("saved");

    // An error alone shows no line.
    vek_test::VekpState failed;
    failed.system_error = 0x300;
    send(failed);
    EXPECT_EQ(next_alert(), "PTP failed (768)");
    EXPECT_TRUE(shown(false, false, true));
}

TEST_F(Window, CancelInTheConnectingDialogBringsThePopupAtTheNextAttemptAndCloseEndsTheWindow) {
    service_.go_away();
    open();
    ASSERT_TRUE(twx::pump_until([] { return shown_window(kConnecting) != nullptr; }, 10s));
    EXPECT_EQ(twx::cut_controls_settled(shown_window(kConnecting)), std::vector<std::string>{});
    twx::screenshot("connecting");
    wxWindow* cancel = shown_window(kConnecting)->FindWindow(wxID_CANCEL);
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(twx::click(cancel));
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(twx::pump_until([&] { return errors_->failedPopup() != nullptr; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, VekErrors::kConnectLimit);
    EXPECT_EQ(errors_->failedPopup()->GetTitle(), "Unable to connect to the VEK Manager");
    EXPECT_EQ(shown_window(kConnecting), nullptr);
    ASSERT_TRUE(twx::pump_until([&] { return errors_->failedPopup()->IsShownOnScreen(); }));
    EXPECT_EQ(twx::cut_controls_settled(errors_->failedPopup()), std::vector<std::string>{});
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
    EXPECT_EQ(twx::cut_controls_settled(frame_), std::vector<std::string>{});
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

// --- Closing while work is under way --------------------------------------------------------

// A lock with no lock server to answer ends about 4 s after it started, at
// a wake-up of its worker; a close 3 s in must stop it then and there, and
// nothing may reach the window once it is gone (under the address
// sanitizer a post to it is a report): the lock client outlives the window
// past the time the lock would have ended, as it does in the application.
TEST_F(Window, ClosingWhileALockRunsStopsItAndNothingReachesTheGoneWindow) {
    vek_test::OwnNetns netns;  // no lock server in it
    if (!netns.ok()) {
        GTEST_SKIP() << "the lock client runs in a network namespace of its own: " << netns.why();
    }
    ASSERT_EQ(lock_crypto_startup(), VEL_ERR_SUCCESS);
    connected();
    std::unique_ptr<VekLockClient> lock;
    {
        vek_test::OwnNetns::Inside in(netns);
        ASSERT_TRUE(in.ok());
        lock = std::make_unique<VekLockClient>(&factory_, env_.env(), VEK_LOCK_KEY_DEFAULT);
    }
    lock->setFrame(frame_);
    frame_->setLockClient(lock.get());
    ASSERT_EQ(lock->lockDevice("1234", "1234"), VEL_ERR_SUCCESS);
    twx::pump_until([] { return false; }, 3200ms);  // the person closes the window meanwhile
    ASSERT_FALSE(lock->isIdle()) << "the lock ended before the close";
    frame_->Close(true);
    ASSERT_TRUE(twx::pump_until([] { return wxTopLevelWindows.empty(); }));
    frame_ = nullptr;
    EXPECT_TRUE(lock->isIdle());
    twx::pump_until([] { return false; }, 2000ms);  // past the lock's own end
    lock.reset();  // as the application's end does, after the window
}

// A request the service has not answered yet does not keep the window from
// saying goodbye: the service frees its slot at once, not after 30 s.
TEST_F(Window, ClosingWithARequestInFlightStillSendsDisconnectAtOnce) {
    connected();
    ASSERT_EQ(client_->clearDomainCredentials(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(service_.next_with(VEKP_OPCODE_CLEAR_DOMAIN_CREDENTIALS, 3000ms, 49));
    ASSERT_TRUE(client_->hasPendingRequest());
    const auto closing = std::chrono::steady_clock::now();
    frame_->Close(true);
    ASSERT_TRUE(twx::pump_until([] { return wxTopLevelWindows.empty(); }));
    frame_ = nullptr;
    EXPECT_TRUE(service_.next_with(PGCP2_OPCODE_DISCONNECT, 1000ms, 49));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 1500ms);
}

// --- What the window advises when the service does not answer --------------------------------

// A machine under a root of the test's own: systemd running or not, the
// unit's file installed or not, and a systemctl that answers for the unit
// as told.
class Machine {
  public:
    Machine(bool systemd, bool unit, const std::string& enabled, const std::string& active) {
        if (systemd) {
            std::filesystem::create_directories(root_.at("run/systemd/system"));
            std::filesystem::create_directories(root_.at("usr/bin"));
            const std::string systemctl = root_.at("usr/bin/systemctl");
            std::ofstream(systemctl) << "#!/bin/sh\ncase \"$1\" in\n  is-enabled) echo " << enabled
                                     << ";;\n  is-active) echo " << active << ";;\nesac\n";
            chmod(systemctl.c_str(), 0755);
        }
        if (unit) {
            std::filesystem::create_directories(root_.at("usr/lib/systemd/system"));
            std::ofstream(root_.at("usr/lib/systemd/system/vekd.service")) << "[Service]\n";
        }
        setenv(VEK_SYSTEM_ROOT_VARIABLE, root_.path().c_str(), 1);
    }
    ~Machine() { unsetenv(VEK_SYSTEM_ROOT_VARIABLE); }

  private:
    vek_test::TempDir root_{"vek_machine_"};
};

// What a text control shows, without the line breaks its wrapping put in
// place of blanks (a blank line stays).
std::string unwrapped(const wxString& label) {
    std::string s = label.utf8_string();
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\n' && s[i - 1] != '\n' && s[i + 1] != '\n') {
            s[i] = ' ';
        }
    }
    return s;
}

// The text the popup shows.
wxString popup_text(wxWindow* popup) {
    for (wxWindow* child : popup->GetChildren()) {
        if (auto* t = dynamic_cast<wxStaticText*>(child); t != nullptr) {
            return t->GetLabel();
        }
    }
    return {};
}

// Whether the label shows the line whole, on one line of its own.
bool on_one_line(const wxString& label, const std::string& line) {
    const std::string s = "\n" + label.utf8_string() + "\n";
    return s.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Window, TheFailedPopupsAdviceFitsHowTheMachineRunsTheService) {
    const std::string restart = "systemctl restart vekd";
    const std::string by_hand = "setsid -f /usr/sbin/vekd --dir=/etc/vek";
    const struct {
        const char* name;
        bool systemd, unit;
        const char* enabled;  // systemctl's answer, which the alert before the wait follows
        std::string advice;
        std::string command;
    } cases[] = {
        {"systemd", true, true, "enabled",
         "Please restart the service as root with\n\n" + restart + "\n\nand try again.",
         restart},
        {"no_systemd", false, false, "",
         "Please start the service by hand as root with\n\n" + by_hand + "\n\nand try again.",
         by_hand},
        {"systemd_without_the_unit", true, false, "not-found",
         "Please start the service by hand as root with\n\n" + by_hand + "\n\nand try again.",
         by_hand},
        {"unit_without_systemd", false, true, "",
         "Please start the service by hand as root with\n\n" + by_hand + "\n\nand try again.",
         by_hand},
    };
    EXPECT_EQ(by_hand, VEK_SERVICE_BY_HAND);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine(c.systemd, c.unit, c.enabled, "active");
        twx::ModalRecorder dialogs;
        dialogs.answer_after(300ms);  // the alert before the wait, where there is one
        vek_test::Pgcp2Service silent;
        silent.go_away();
        vek_gui_test::TestFactory factory(silent.address());
        VekFrame* frame = new VekFrame(&factory, images_.get());
        VekClient* client = factory.createClient();
        ASSERT_EQ(client->initClient(env_.env()), VEL_ERR_SUCCESS);
        ASSERT_EQ(client->connect(), VEL_ERR_SUCCESS);
        ASSERT_EQ(client->initThread(frame), VEL_ERR_SUCCESS);
        frame->setClient(client);
        auto errors = std::make_unique<VekErrors>(client, frame);
        frame->Show(true);
        ASSERT_TRUE(twx::pump_until([&] { return frame->IsShownOnScreen(); }));
        ASSERT_TRUE(twx::pump_until([] { return shown_window(kConnecting) != nullptr; }, 10s));
        ASSERT_TRUE(twx::click(shown_window(kConnecting)->FindWindow(wxID_CANCEL)));
        ASSERT_TRUE(twx::pump_until([&] { return errors->failedPopup() != nullptr; }, 10s));
        VekConnectionFailedPopup* popup = errors->failedPopup();
        const std::string said =
            "\nThe Quillane manager service is no longer responding.\n\n" + c.advice;
        EXPECT_EQ(text(popup->message()), said);
        // What it shows: the same, broken into lines, the command whole on one.
        const wxString shown = popup_text(popup);
        EXPECT_EQ(unwrapped(shown), said);
        EXPECT_TRUE(on_one_line(shown, c.command)) << text(shown);
        ASSERT_TRUE(twx::pump_until([&] { return popup->IsShownOnScreen(); }));
        EXPECT_EQ(twx::cut_controls_settled(popup), std::vector<std::string>{});
        twx::pump_until([] { return false; }, 300ms);  // mapped and drawn
        twx::screenshot(std::string("failed-") + c.name);
        frame->Close(true);
        ASSERT_TRUE(twx::pump_until([] { return wxTopLevelWindows.empty(); }));
        errors.reset();
        client->terminateThread();
        delete client;
    }
}

// The advice alert runs a loop of its own in which the client goes on: when
// it connects meanwhile, the window does not open the connecting dialog
// after OK (it would stay until the next disconnection).
TEST_F(Window, AServiceThatAnswersWhileTheAdviceIsOpenLeavesNoConnectingDialog) {
    Machine machine(true, true, "disabled", "inactive");
    twx::ModalRecorder dialogs;
    twx::Script script;
    script
        .wait(
            "the advice", [&] { return dialogs.open() == 1; }, 10s)
        // The Connect the client sent before the alert may have lapsed:
        // the service answers the next one.
        .wait(
            "the service answers, and the window is connected",
            [&] {
                if (std::optional<Datagram> d = service_.next(0ms);
                    d && d->opcode() == PGCP2_OPCODE_CONNECT) {
                    answer_connect(*d);
                }
                return client_->getConnectionState() == VEK_CONNECTION_STATE_CONNECTED;
            },
            10s)
        .pause(300ms)
        .then("a look", [] { twx::screenshot("advice"); })
        .then("OK", [] { twx::key_to("Error", WXK_RETURN); })
        .wait(
            "closed", [&] { return dialogs.open() == 0; }, 5s);
    // The alert comes while the window opens: the script runs in its loop.
    bool ok = false;
    std::string failure = "did not end";
    script.start([&](bool good, const std::string& why) {
        ok = good;
        failure = why;
    });
    open();
    twx::pump_until([&] { return !script.running(); }, 20s);
    ASSERT_TRUE(ok) << failure;
    ASSERT_FALSE(dialogs.dialogs().empty());
    EXPECT_NE(dialogs.dialogs()[0].message.find("systemctl enable --now vekd"), wxString::npos);
    twx::pump_until([] { return false; }, 500ms);  // time for a dialog that must not come
    EXPECT_EQ(shown_window(kConnecting), nullptr);
    EXPECT_EQ(errors_->progressDialog(), nullptr);
}

// A service whose table of windows is full answers the Connect with 130:
// the window says what holds it, while it waits and in the popup.
TEST_F(Window, AServiceWithNoRoomForTheWindowIsNamedAsTheCause) {
    const std::string full =
        "The VEK Manager has no free connection slot for this window: other programs on this "
        "computer, perhaps another user's, hold all 16 of them.";
    EXPECT_EQ(full, VekErrors::kServiceFull);
    Machine machine(false, false, "", "");
    open();
    std::optional<Datagram> c = service_.next_with(PGCP2_OPCODE_CONNECT);
    ASSERT_TRUE(c);
    service_.reply(*c, PGCP2_STATUS_TOO_MANY_CLIENTS);
    // The dialog may have opened before the refusal came: it says so then.
    const std::string waiting = full + " The window tries again until one is free.";
    wxProgressDialog* progress = nullptr;
    EXPECT_TRUE(twx::pump_until(
        [&] {
            progress = errors_->progressDialog();
            return progress != nullptr && shown_window(kConnecting) != nullptr &&
                   unwrapped(progress->GetMessage()) == waiting;
        },
        10s))
        << (progress != nullptr ? text(progress->GetMessage()) : "no dialog");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(twx::cut_controls_settled(progress), std::vector<std::string>{});
    twx::pump_until([] { return false; }, 300ms);  // drawn
    twx::screenshot("full");

    // Cancel: the next refusal brings the popup, which names the cause too.
    ASSERT_TRUE(twx::click(shown_window(kConnecting)->FindWindow(wxID_CANCEL)));
    ASSERT_TRUE(twx::pump_until(
        [&] {
            if (std::optional<Datagram> d = service_.next(0ms);
                d && d->opcode() == PGCP2_OPCODE_CONNECT) {
                service_.reply(*d, PGCP2_STATUS_TOO_MANY_CLIENTS);
            }
            return errors_->failedPopup() != nullptr;
        },
        10s));
    VekConnectionFailedPopup* popup = errors_->failedPopup();
    const std::string said = "\n" + full + "\n\nClose those programs, then open Quillane again.";
    EXPECT_EQ(text(popup->message()), said);
    EXPECT_EQ(unwrapped(popup_text(popup)), said);
    ASSERT_TRUE(twx::pump_until([&] { return popup->IsShownOnScreen(); }));
    EXPECT_EQ(twx::cut_controls_settled(popup), std::vector<std::string>{});
    twx::pump_until([] { return false; }, 300ms);  // drawn
    twx::screenshot("full-popup");
}

// --- Collect Logs and the offline guide ------------------------------------------------------

TEST_F(Window, CollectLogsSaysWhereTheArchiveWentOrWhyItFailed) {
    connected();
    vek_test::TempDir dir("vek_logs_");
    const struct {
        const char* name;
        std::string body;
        std::string message;
        long icon;
    } cases[] = {
        {"saved", "echo collecting >&2\necho " + dir.at("vek-logs-host.tar.gz") + "\n",
         "The logs for support were saved in " + dir.at("vek-logs-host.tar.gz") + ".",
         wxICON_INFORMATION},
        // More than the window keeps of what it says, faster than it reads:
        // the path is its last line.
        {"verbose",
         "head -c 100000 /dev/zero | tr '\\0' x\necho\necho " + dir.at("vek-logs-host.tar.gz") +
             "\n",
         "The logs for support were saved in " + dir.at("vek-logs-host.tar.gz") + ".",
         wxICON_INFORMATION},
        {"failed", "echo 'tar: no space left on device' >&2\nexit 1\n",
         "Log collection failed: it ended with status 1:\n\ntar: no space left on device",
         wxICON_ERROR},
    };
    // The application logs to standard error; the toolkit's own log would
    // put up boxes of its own.
    struct StderrLog {
        wxLog* was = wxLog::SetActiveTarget(new wxLogStderr());
        ~StderrLog() { delete wxLog::SetActiveTarget(was); }
    } log;
    wxMenu* help = frame_->GetMenuBar()->GetMenu(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = dir.at(std::string(c.name) + ".command");
        std::ofstream(script) << "#!/bin/sh\n" << c.body;
        chmod(script.c_str(), 0755);
        setenv(VEK_LOG_COLLECTION_SCRIPT_VARIABLE, script.c_str(), 1);
        twx::ModalRecorder dialogs;
        twx::Script look;
        look.wait("the message", [&] { return dialogs.open() == 1; }, 10s)
            .pause(300ms)
            .then("a look", [&] { twx::screenshot(std::string("logs-") + c.name); })
            .then("OK", [] { twx::key_to("Collect Logs for Support", WXK_RETURN); })
            .wait("closed", [&] { return dialogs.open() == 0; }, 5s);
        bool ok = false;
        look.start([&](bool good, const std::string&) { ok = good; });
        help->SendEvent(help->FindItemByPosition(7)->GetId());  // returns when it has ended
        twx::pump_until([&] { return !look.running(); }, 10s);
        unsetenv(VEK_LOG_COLLECTION_SCRIPT_VARIABLE);
        EXPECT_TRUE(ok);
        ASSERT_EQ(dialogs.dialogs().size(), 1u);
        EXPECT_EQ(text(dialogs.dialogs()[0].message), c.message);
        EXPECT_TRUE(dialogs.dialogs()[0].style & c.icon);
        EXPECT_TRUE(help->FindItemByPosition(7)->IsEnabled());
    }
}

TEST_F(Window, OfflineHelpThatNothingCanOpenSaysSo) {
    connected();
    vek_test::TempDir dir("vek_opener_");
    const std::string failing = dir.at("failing-opener");
    std::ofstream(failing) << "#!/bin/sh\nexit 3\n";  // xdg-open's "no program for it"
    chmod(failing.c_str(), 0755);
    const struct {
        const char* name;
        std::string opener;
    } cases[] = {{"no_opener", dir.at("no-such-opener")}, {"no_viewer", failing}};
    wxMenu* help = frame_->GetMenuBar()->GetMenu(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vek_linux_set_opener(c.opener);
        twx::ModalRecorder dialogs;
        dialogs.answer_after(300ms);
        help->SendEvent(help->FindItemByPosition(3)->GetId());
        ASSERT_TRUE(
            twx::pump_until([&] { return dialogs.dialogs().size() == 1 && dialogs.open() == 0; }));
        const std::string message = text(dialogs.dialogs()[0].message);
        EXPECT_NE(message.find("cannot be opened"), std::string::npos) << message;
        EXPECT_NE(message.find(std::string(VEK_SOURCE_RESOURCES_DIR) + "/res/QuillaneUserGuide.pdf"),
                  std::string::npos)
            << message;
    }
    vek_linux_set_opener("");
}

}  // namespace
