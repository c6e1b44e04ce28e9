// The window's scenarios: this test program started again by a test
// (window_fixture.h, WindowChild) with --window-scenario=NAME runs the real
// application object, as the program Quillane does, and plays a person in
// front of the window: a script on the event loop's timer waits for what the
// window shows, reads it back, types and clicks through the X test
// extension, answers dialogs, and writes what it saw to the report, one
// "KEY value" line at a time, with times in milliseconds since the start.
// The test that started it judges the report, the exit status and the
// service's log.
//
// Scenarios:
//   service     the window with the service: the four pages, connected; with
//               --switch-on the card switched on as the power button does,
//               the alert that follows answered after --ok-after=MS, the
//               error cleared; then the window closed
//   person      the window with the service as a person uses it, in two
//               phases: --phase=first reads the first view, picks the
//               interface v0 and 16 channels, and closes; --phase=second
//               reads the channels, switches the card on, locks it with a
//               PIN typed with a letter among the digits and unlocks it, then
//               says READY_FOR_RESTART, waits for the window to show the
//               restarted service and switches the card off
//   noservice   no service: the connecting dialog, then the failed popup,
//               whose Close button ends the application
//   start       the window opens and is closed at once
//   second      a second start while another holds the user's window: the
//               alert that says so is answered, and start-up ends
//   sleep       the window with a running card through the machine's sleep:
//               switched on as the power button does, READY_FOR_SLEEP, then
//               (the test has logind announce the sleep) the window's client
//               sleeping and the service's sleeping error with no alert,
//               READY_FOR_WAKE, then (the wake) the card running again; then
//               the window closed
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support/ts_display.h"
#include "test_support/ts_loop_env.h"
#include "test_support/wx/ts_wx.h"
#include "vek_gui/VekErrors.h"
#include "vek_gui/VekFrame.h"
#include "vek_gui/VekGui.h"
#include "vek_gui/src/VekLockClient.h"
#include "vek_gui/src/VekModel.h"
#include "vek_manager/base/vek_strings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace twx = vek_test::wx;

struct Options {
    std::string scenario;
    std::string report;
    std::string shot = "window";
    bool switch_on = false;
    long ok_after_ms = 500;
    std::string phase;     // person: "first" or "second"
    std::string lock_key;  // the service's key file, for the lock client
};

class Report {
  public:
    explicit Report(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
    ~Report() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    void line(const std::string& key, const wxString& value) {
        if (file_ != nullptr) {
            std::string text = value.utf8_string();
            for (char& c : text) {
                c = c == '\n' ? '|' : c;  // one line per report entry
            }
            std::fprintf(file_, "%s %s\n", key.c_str(), text.c_str());
            std::fflush(file_);
        }
    }
    void now(const std::string& key) { line(key, std::to_string(millis())); }
    long millis() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

  private:
    std::FILE* file_;
    Clock::time_point start_ = Clock::now();
};

// A shown top-level window of that title, or null.
wxTopLevelWindow* shown_window(const wxString& title) {
    for (wxWindow* w : wxTopLevelWindows) {
        auto* tlw = dynamic_cast<wxTopLevelWindow*>(w);
        if (tlw != nullptr && tlw->IsShown() && tlw->GetTitle() == title &&
            !tlw->IsBeingDeleted()) {
            return tlw;
        }
    }
    return nullptr;
}

// The texts of a window's static texts, in order, joined by '|'.
wxString texts_of(wxWindow* window) {
    wxString joined;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child)) {
            joined += (joined.empty() ? "" : "|") + text->GetLabel();
        }
    }
    return joined;
}

wxNotebook* notebook_of(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* book = dynamic_cast<wxNotebook*>(child)) {
            return book;
        }
        if (wxNotebook* inner = notebook_of(child)) {
            return inner;
        }
    }
    return nullptr;
}

// The controls of a kind under a window, in the order of the window tree.
template <typename T>
void find_all(wxWindow* window, std::vector<T*>& found) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* t = dynamic_cast<T*>(child)) {
            found.push_back(t);
        }
        find_all(child, found);
    }
}
template <typename T>
std::vector<T*> all_of(wxWindow* window) {
    std::vector<T*> found;
    find_all(window, found);
    return found;
}

wxButton* button_labelled(wxWindow* window, const std::vector<wxString>& labels) {
    for (wxButton* b : all_of<wxButton>(window)) {
        if (std::find(labels.begin(), labels.end(), b->GetLabel()) != labels.end()) {
            return b;
        }
    }
    return nullptr;
}

// A shown static text whose label ends so, or null.
wxStaticText* text_ending(wxWindow* window, const wxString& end) {
    for (wxStaticText* t : all_of<wxStaticText>(window)) {
        if (t->IsShownOnScreen() && t->GetLabel().EndsWith(end)) {
            return t;
        }
    }
    return nullptr;
}

wxString items_of(wxChoice* choice) {
    wxString joined;
    for (unsigned i = 0; i < choice->GetCount(); ++i) {
        joined += (i == 0 ? "" : ",") + choice->GetString(i);
    }
    return joined;
}

class ScenarioApp : public VekGui {
  public:
    explicit ScenarioApp(const Options& options) : options_(options), report_(options.report) {}
    ~ScenarioApp() override {
        if (client() != nullptr) {
            client()->removeListener(&connection_);
        }
        // Every modal dialog the run saw (an alert about a picture would be
        // one of them), also when start-up ended early.
        for (const twx::ModalRecorder::Dialog& d : dialogs_.dialogs()) {
            report_.line("DIALOG", d.title + " / " + d.message);
        }
        report_.now("EXIT");
    }

    bool OnInit() override {
        report_.now("START");
        if (options_.scenario == "second" || options_.scenario == "person") {
            // The person answers each dialog with its default button (the
            // interface issues' with Continue).
            dialogs_.answer_after(500ms);
        }
        if (!VekGui::OnInit()) {
            report_.line("INIT", "failed");
            return false;
        }
        if (options_.scenario == "service") {
            service();
        } else if (options_.scenario == "person") {
            person();
        } else if (options_.scenario == "noservice") {
            noservice();
        } else if (options_.scenario == "sleep") {
            sleep_and_wake();
        } else {
            start_and_close();
        }
        script_.start([this](bool ok, const std::string& failure) {
            report_.line(ok ? "DONE" : "FAIL", failure);
            if (!ok && frame() != nullptr) {
                frame()->Close(true);
            }
        });
        return true;
    }

  private:
    void shot(const std::string& tag) { vek_test::take_screenshot(options_.shot + "-" + tag); }

    void window_opens() {
        script_.wait(
            "the window", [this] { return frame() != nullptr && frame()->IsShownOnScreen(); }, 10s);
        script_.then("its title and pages", [this] {
            report_.line("TITLE", frame()->GetTitle());
            if (wxNotebook* book = notebook_of(frame())) {
                for (size_t i = 0; i < book->GetPageCount(); ++i) {
                    report_.line("PAGE", book->GetPageText(i));
                }
                report_.line("SELECTED", std::to_string(book->GetSelection()));
            }
        });
    }

    void service() {
        window_opens();
        script_.wait(
            "connected with the service's records",
            [this] {
                return client()->getConnectionState() == VEK_CONNECTION_STATE_CONNECTED &&
                       client()->getSystemState() != nullptr &&
                       client()->getSystemOptions() != nullptr &&
                       client()->getSystemDeviceName() != "ERROR";
            },
            15s);
        script_.then("connected", [this] {
            report_.now("CONNECTED");
            report_.line("INTERFACES", wxJoin(client()->getSystemOptions()->getInterfaces(), ','));
            shot("connected");
        });
        if (options_.switch_on) {
            switch_on();
        }
        script_.then("close the window", [this] {
            report_.now("CLOSING");
            // What the title bar's close box does.
            frame()->Close();
        });
    }

    // What the power button does: the configuration as the service has it,
    // on the offered interface, with want-to-run set.
    void switch_on() {
        script_.then("switch on", [this] {
            VekConfig config;
            config.copy(client()->getSystemState()->getConfig());
            const wxString interface = "v0";
            config.setInterface(interface,
                                client()->getSystemOptions()->getInterfaceAddress(interface));
            config.setWantToRun(true);
            report_.now("SWITCH_ON");
            report_.line("SWITCH_ON_RESULT", std::to_string(client()->setSystemConfig(&config)));
        });
        script_.wait(
            "the alert", [this] { return dialogs_.open() > 0; }, 20s);
        script_.then("read the alert", [this] {
            const twx::ModalRecorder::Dialog& d = dialogs_.dialogs().back();
            report_.now("ALERT_AT");
            report_.line("ALERT_TITLE", d.title);
            report_.line("ALERT_MESSAGE", d.message);
            report_.line("ALERT_ICON", (d.style & wxICON_ERROR) != 0 ? "error" : "other");
        });
        // The toolkit maps the box a moment after it enters its loop.
        script_.pause(500ms);
        script_.then("a look at it", [this] { shot("alert"); });
        // A person who takes their time before pressing OK.
        script_.pause(std::chrono::milliseconds(options_.ok_after_ms));
        script_.then("press OK", [this] {
            report_.line(
                "STILL_CONNECTED",
                client()->getConnectionState() == VEK_CONNECTION_STATE_CONNECTED ? "yes" : "no");
            report_.now("OK");
            twx::key_to("VEK Error", WXK_RETURN);
        });
        script_.wait(
            "the alert closed", [this] { return dialogs_.open() == 0; }, 10s);
        script_.wait(
            "the error cleared",
            [this] {
                const VekState* state = client()->getSystemState();
                return state != nullptr && state->getSystemError() == 0;
            },
            10s);
        script_.then("cleared", [this] {
            report_.now("CLEARED");
            report_.line("ALERTS", std::to_string(dialogs_.dialogs().size()));
            shot("cleared");
        });
    }

    // The Settings page's choices: channels, latency, interface.
    std::vector<wxChoice*> choices() { return all_of<wxChoice>(frame()); }
    wxButton* power() {
        return button_labelled(frame(), {"Start", "Stop", "Starting", "Waiting for Interface"});
    }
    // The power button shows that label and takes a click.
    bool power_offers(const char* label) {
        wxButton* b = power();
        return b != nullptr && b->GetLabel() == label && b->IsEnabled();
    }
    const VekConfig* service_config() {
        const VekState* state = client()->getSystemState();
        return state != nullptr ? state->getConfig() : nullptr;
    }
    void wait_connected() {
        script_.wait(
            "connected with the service's records",
            [this] {
                return client()->getConnectionState() == VEK_CONNECTION_STATE_CONNECTED &&
                       client()->getSystemState() != nullptr &&
                       client()->getSystemOptions() != nullptr &&
                       client()->getSystemDeviceName() != "ERROR" && power() != nullptr;
            },
            15s);
    }
    void report_power(const std::string& key) {
        wxButton* b = power();
        report_.line(key, b == nullptr ? wxString("none")
                                       : b->GetLabel() + "/" + b->GetToolTipText() + "/" +
                                             (b->IsEnabled() ? "enabled" : "disabled"));
    }

    void person() {
        window_opens();
        wait_connected();
        if (options_.phase == "first") {
            person_first();
        } else {
            person_second();
        }
        script_.then("close the window", [this] {
            report_.now("CLOSING");
            frame()->Close();
        });
    }

    void person_first() {
        script_.then("the first view", [this] {
            report_.line("FIRST_INTERFACES", items_of(choices()[2]));
            report_.line("FIRST_INTERFACE", choices()[2]->GetStringSelection());
            report_.line("FIRST_CHANNELS", choices()[0]->GetStringSelection());
            report_power("FIRST_POWER");
            shot("first");
            report_.line("PICK_V0", twx::select(choices()[2], "v0") ? "yes" : "no");
        });
        script_.wait(
            "the service has v0",
            [this] {
                return service_config() != nullptr &&
                       service_config()->getInterfaceName() == "v0" && power() != nullptr &&
                       power()->IsEnabled();
            },
            10s);
        script_.then("what v0 shows", [this] {
            wxStaticText* speed = text_ending(frame(), "bps");
            report_.line("SPEED", speed != nullptr ? speed->GetLabel() : wxString("none"));
            wxStaticText* address = text_ending(frame(), ".1");
            report_.line("ADDRESS", address != nullptr ? address->GetLabel() : wxString("none"));
            report_power("V0_POWER");
            shot("v0");
            report_.line("PICK_16",
                         twx::select(choices()[0], wxString::FromUTF8("16 × 16")) ? "yes" : "no");
        });
        script_.wait(
            "the service has 16 channels",
            [this] {
                return service_config() != nullptr && service_config()->getChannelCount() == "16" &&
                       !client()->hasPendingRequest();
            },
            10s);
        script_.then("16", [this] {
            report_.line("CHANNELS", choices()[0]->GetStringSelection());
            shot("16");
        });
    }

    void person_second() {
        script_.then("what a second window reads", [this] {
            report_.line("SECOND_CHANNELS", choices()[0]->GetStringSelection());
            // The lock client on the service's key.
            lock_client_ =
                std::make_unique<VekLockClient>(nullptr, lock_env_.env(), options_.lock_key);
            lock_client_->setFrame(frame());
            frame()->setLockClient(lock_client_.get());
            report_.now("START");
            twx::click(power());
        });
        script_.wait(
            "running",
            [this] { return power_offers("Stop"); },
            20s);
        script_.then("running", [this] {
            report_.now("RUNNING");
            report_power("RUNNING_POWER");
            report_.line("RUNNING_INTERFACE_CHOICE",
                         choices()[2]->IsEnabled() ? "enabled" : "disabled");
            report_.line("RUNNING_CHANNEL_CHOICE",
                         choices()[0]->IsEnabled() ? "enabled" : "disabled");
            shot("running");
            // The Device Lock page, from its tab.
            notebook_of(frame())->SetSelection(1);
        });
        script_.then("type the PINs", [this] {
            std::vector<wxTextCtrl*> pins = all_of<wxTextCtrl>(frame());
            twx::type(pins[0], "12a45");
            twx::type(pins[1], "1245");
            report_.line("PIN", pins[0]->GetValue());
            report_.line("CONFIRM", pins[1]->GetValue());
            shot("pins");
            twx::key(WXK_RETURN);  // in the confirmation: Lock
        });
        // The service tells the lock before the lock client's exchange has
        // ended, and a busy lock client refuses the next operation: the
        // Unlock click waits for the exchange's end too.
        script_.wait(
            "locked",
            [this] {
                return text_ending(frame(), " is locked.") != nullptr && lock_client_->isIdle();
            },
            15s);
        script_.then("locked", [this] {
            report_.line("LOCKED", text_ending(frame(), " is locked.")->GetLabel());
            report_power("LOCKED_POWER");
            shot("locked");
            wxButton* unlock = button_labelled(frame(), {"Unlock"});
            report_.line("UNLOCK_SHOWN",
                         unlock != nullptr && unlock->IsShownOnScreen() ? "yes" : "no");
            if (unlock != nullptr) {
                twx::click(unlock);
            }
        });
        script_.wait(
            "unlocked", [this] { return text_ending(frame(), " is unlocked.") != nullptr; }, 15s);
        script_.then("unlocked", [this] {
            report_.line("UNLOCKED", text_ending(frame(), " is unlocked.")->GetLabel());
            shot("unlocked");
            notebook_of(frame())->SetSelection(0);
            client()->addListener(&connection_);
            report_.now("READY_FOR_RESTART");
        });
        // The test restarts the service meanwhile. A service that comes
        // back before the next keepalive is found again at once, so the
        // window's loss of it may last less than a look: its connection's
        // changes are counted instead.
        script_.wait(
            "the service gone and found again",
            [this] {
                return connection_.changes >= 2 &&
                       client()->getConnectionState() == VEK_CONNECTION_STATE_CONNECTED;
            },
            30s);
        script_.then("found", [this] { report_.now("FOUND"); });
        wait_connected();
        script_.wait(
            "its values again",
            [this] {
                return service_config() != nullptr &&
                       service_config()->getChannelCount() == "16" && power_offers("Stop");
            },
            30s);
        script_.then("back", [this] {
            report_.now("BACK");
            report_.line("BACK_CHANNELS", choices()[0]->GetStringSelection());
            shot("back");
            twx::click(power());
        });
        script_.wait(
            "stopped",
            [this] { return power_offers("Start"); },
            15s);
        script_.then("stopped", [this] {
            report_.now("STOPPED");
            report_power("STOPPED_POWER");
        });
    }

    void noservice() {
        window_opens();
        script_.wait(
            "the connecting dialog",
            [] { return shown_window("Connecting to VEK Manager") != nullptr; }, 10s);
        script_.then("read it", [this] {
            report_.now("PROGRESS_AT");
            report_.line("PROGRESS_TEXT", texts_of(shown_window("Connecting to VEK Manager")));
            shot("connecting");
        });
        script_.wait(
            "the failed popup",
            [this] {
                return errors()->failedPopup() != nullptr &&
                       errors()->failedPopup()->IsShownOnScreen();
            },
            30s);
        script_.then("read it", [this] {
            report_.now("POPUP_AT");
            report_.line("POPUP_TITLE", errors()->failedPopup()->GetTitle());
            report_.line("POPUP_TEXT", texts_of(errors()->failedPopup()));
            report_.line("PROGRESS_LEFT",
                         shown_window("Connecting to VEK Manager") != nullptr ? "yes" : "no");
            shot("failed");
        });
        // Another connection attempt fails meanwhile: nothing changes.
        script_.pause(4s);
        script_.then("count the popups", [this] {
            int popups = 0;
            for (wxWindow* w : wxTopLevelWindows) {
                popups += dynamic_cast<VekConnectionFailedPopup*>(w) != nullptr ? 1 : 0;
            }
            report_.line("POPUPS", std::to_string(popups));
            report_.line("PROGRESS_LEFT_LATER",
                         shown_window("Connecting to VEK Manager") != nullptr ? "yes" : "no");
            report_.now("CLOSING");
            twx::click(errors()->failedPopup()->FindWindow(wxID_CLOSE));
        });
    }

    void sleep_and_wake() {
        window_opens();
        wait_connected();
        script_.then("switch on", [this] {
            VekConfig config;
            config.copy(client()->getSystemState()->getConfig());
            config.setInterface("v0", client()->getSystemOptions()->getInterfaceAddress("v0"));
            config.setWantToRun(true);
            report_.line("SWITCH_ON_RESULT", std::to_string(client()->setSystemConfig(&config)));
        });
        script_.wait(
            "running", [this] { return power_offers("Stop"); }, 20s);
        script_.then("ready for the sleep", [this] {
            report_power("RUNNING_POWER");
            report_.now("READY_FOR_SLEEP");
        });
        // Apart, so that a failure says which of the two never came.
        script_.wait(
            "the client told of the sleep", [this] { return client()->isSleeping(); }, 20s);
        script_.wait(
            "the service's sleeping error",
            [this] {
                const VekState* state = client()->getSystemState();
                return state != nullptr && state->getSystemError() == VEK_SYSTEM_ERROR_SLEEPING;
            },
            20s);
        // Long enough for an alert to come up, had the error raised one.
        script_.pause(500ms);
        script_.then("asleep", [this] {
            report_.now("ASLEEP");
            report_.line("ASLEEP_ERROR",
                         std::to_string(client()->getSystemState()->getSystemError()));
            report_.line("ASLEEP_DIALOGS", std::to_string(dialogs_.open()));
            report_power("ASLEEP_POWER");
            shot("asleep");
            report_.now("READY_FOR_WAKE");
        });
        script_.wait(
            "awake, the card running again",
            [this] {
                const VekState* state = client()->getSystemState();
                return !client()->isSleeping() && state != nullptr &&
                       state->getSystemError() == 0 && power_offers("Stop");
            },
            30s);
        script_.then("awake", [this] {
            report_.now("AWAKE");
            report_power("AWAKE_POWER");
            report_.line("ALERTS", std::to_string(dialogs_.dialogs().size()));
            shot("awake");
        });
        script_.then("close the window", [this] {
            report_.now("CLOSING");
            frame()->Close();
        });
    }

    void start_and_close() {
        window_opens();
        script_.then("shown", [this] { shot("shown"); });
        script_.then("close the window", [this] {
            report_.now("CLOSING");
            frame()->Close();
        });
    }

    Options options_;
    Report report_;
    struct ConnectionChanges : VekClientListener {
        void update(vek_client_event_t event) override {
            changes += event == VEK_CLIENT_EVENT_CONNECTION_CHANGED ? 1 : 0;
        }
        int changes = 0;
    } connection_;
    vek_test::LoopEnv lock_env_;
    std::unique_ptr<VekLockClient> lock_client_;
    twx::ModalRecorder dialogs_;
    twx::Script script_;
};

int run_window_scenario(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            const size_t n = std::strlen(name);
            return arg.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
        };
        if (const char* v = value("--window-scenario=")) {
            options.scenario = v;
        } else if (const char* v = value("--report=")) {
            options.report = v;
        } else if (const char* v = value("--shot=")) {
            options.shot = v;
        } else if (const char* v = value("--ok-after=")) {
            options.ok_after_ms = std::atol(v);
        } else if (arg == "--switch-on") {
            options.switch_on = true;
        } else if (const char* v = value("--phase=")) {
            options.phase = v;
        } else if (const char* v = value("--lock-key=")) {
            options.lock_key = v;
        }
    }
    // The application sees its own name only, as when a person starts it.
    char* app_argv[] = {argv[0], nullptr};
    return vek_gui_main(1, app_argv, new ScenarioApp(options));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--window-scenario=", 18) == 0) {
            return run_window_scenario(argc, argv);
        }
    }
    return vek_test::wx::run_tests(argc, argv);
}
