// The settings application as a person starts it: in a process of its own
// under the test's display, with the real vekd in a network namespace of the
// test's own or with no service at all. The window's side is played by a
// scenario (scenarios.cpp); here its report, its exit status (under the
// sanitizers, a leak or a double free of the project's makes it non-zero)
// and the service's log are judged. Screenshots land in the build tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "test_support/ts_child.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_logind.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/wx/ts_wx.h"
#include "vek_gui/src/osx/vek_service_linux.h"
#include "vek_gui/tests/window_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek_gui_test::Service;
using vek_gui_test::WindowChild;

const std::vector<std::string> kPages = {"Settings", "Device Lock", "Domains", "About"};

class QuillaneWithService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vek_test::wx::ready()) {
            GTEST_SKIP() << vek_test::wx::why_not_ready();
        }
        if (const std::string why = service_.unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        vek_gui_test::use_source_resources();
        ASSERT_TRUE(service_.prepare());
        ASSERT_TRUE(service_.start()) << service_.log();
    }
    // The window switches the card on, the service fails to reach the driver
    // side, and the window's alert is answered after ok_after.
    void switch_on_and_answer(std::chrono::milliseconds ok_after) {
        WindowChild window("service",
                           {"--switch-on", "--ok-after=" + std::to_string(ok_after.count())},
                           &service_.netns());
        ASSERT_TRUE(window.wait_for("ALERT_AT", 30s)) << window.all() << service_.log();
        // Nothing is cleared while the alert waits for the user.
        EXPECT_EQ(service_.log().find("CLEAR SYSTEM ERROR"), std::string::npos);
        const int status = window.wait_exit(ok_after + 30s);
        const std::string all = window.all();
        EXPECT_EQ(status, 0) << all;
        EXPECT_EQ(window.value("FAIL"), "") << all;

        EXPECT_EQ(window.value("TITLE"), "Quillane") << all;
        EXPECT_EQ(window.values("PAGE"), kPages) << all;
        EXPECT_NE(window.value("INTERFACES").find("v0"), std::string::npos) << all;
        EXPECT_EQ(window.value("SWITCH_ON_RESULT"), "0") << all;
        EXPECT_EQ(window.value("ALERT_TITLE"), "VEK Error") << all;
        EXPECT_EQ(window.value("ALERT_MESSAGE"), "Audio driver failed (512)") << all;
        EXPECT_EQ(window.value("ALERT_ICON"), "error") << all;
        // The service waits 3 s for the driver side before it gives up.
        const long after = window.millis("ALERT_AT") - window.millis("SWITCH_ON");
        EXPECT_GE(after, 2500) << all;
        EXPECT_LE(after, 8000) << all;
        // The window kept its connection while the alert was open, so the
        // clear went out after OK and the service took it.
        EXPECT_EQ(window.value("STILL_CONNECTED"), "yes") << all;
        EXPECT_GE(window.millis("OK") - window.millis("ALERT_AT"), ok_after.count()) << all;
        const std::string log = service_.log();
        const size_t clear = log.find("CLEAR SYSTEM ERROR");
        ASSERT_NE(clear, std::string::npos) << log;
        EXPECT_NE(log.find("System Error: 0 (None)", clear), std::string::npos) << log;
        EXPECT_EQ(log.find("Disconnecting client"), std::string::npos) << log;
        EXPECT_EQ(window.value("ALERTS"), "1") << all;
        EXPECT_EQ(window.values("DIALOG").size(), 1u) << all;
        // Closing the window said goodbye.
        EXPECT_NE(log.find("handle_disconnect: finished (disconnected)", clear), std::string::npos)
            << log;
    }

    Service service_;
};

TEST_F(QuillaneWithService,
       OpensTitledQuillaneWithFourPagesAndClosingEndsWithStatusZeroAndADisconnect) {
    WindowChild window("service", {}, &service_.netns());
    const int status = window.wait_exit(30s);
    const std::string all = window.all();
    EXPECT_EQ(status, 0) << all;
    EXPECT_EQ(window.value("FAIL"), "") << all;
    EXPECT_EQ(window.value("TITLE"), "Quillane") << all;
    EXPECT_EQ(window.values("PAGE"), kPages) << all;
    EXPECT_EQ(window.value("SELECTED"), "0") << all;
    EXPECT_EQ(window.values("DIALOG").size(), 0u) << "no window about pictures or else: " << all;
    const std::string log = service_.log();
    const size_t connected = log.find("handle_connect: finished (connected client");
    ASSERT_NE(connected, std::string::npos) << log;
    EXPECT_NE(log.find("handle_disconnect: finished (disconnected)", connected), std::string::npos)
        << log;
}

TEST_F(QuillaneWithService, SwitchingOnWithoutADriverSideAlertsTheServicesErrorWhichOkClears) {
    switch_on_and_answer(500ms);
}

// The alert left open longer than the service's 30 s of silence after which
// it drops a window.
class SlowQuillaneWithService : public QuillaneWithService {};

TEST_F(SlowQuillaneWithService, AnAlertAnsweredAfterFortySecondsStillClearsTheError) {
    switch_on_and_answer(40s);
}

// The program itself, Quillane: SIGTERM ends it the way closing its window
// does.
TEST_F(QuillaneWithService, TheProgramEndsOnSigtermWithStatusZeroAndTellsTheService) {
    pid_t pid = -1;
    vek_test::TempDir out("vek_quillane_");
    {
        vek_test::OwnNetns::Inside in(service_.netns());
        pid = vek_test::start_program({QUILLANE_PATH}, {out.at("output"), true});
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(service_.log_has("handle_connect: finished (connected client", 15s))
        << vek_gui_test::read_file(out.at("output")) << service_.log();
    EXPECT_FALSE(vek_test::wx::screenshot("running").empty());
    int status = -1;
    vek_test::stop_program(&pid, SIGTERM, 15s, &status);
    ASSERT_TRUE(WIFEXITED(status)) << status << vek_gui_test::read_file(out.at("output"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << vek_gui_test::read_file(out.at("output"));
    EXPECT_TRUE(service_.log_has("handle_disconnect: finished (disconnected)", 5s))
        << service_.log();
}

// The toolkit's options are the toolkit's, their values as one word or two:
// with DISPLAY unset, GTK opens the display --display names, loads (or fails
// to find, and says so) the module --gtk-module names and gives the window
// manager the name and class asked for; an argument neither GTK nor wx
// takes ends the program with 1 and a line that names it.
TEST_F(QuillaneWithService, TakesTheToolkitsOptionsAndRefusesWhatNeitherTakes) {
    const char* xwininfo = vek_test::find_program({"/usr/bin/xwininfo"});
    const char* env = vek_test::find_program({"/usr/bin/env"});
    if (xwininfo == nullptr || env == nullptr) {
        GTEST_SKIP() << "xwininfo (x11-utils) or env is not installed";
    }
    const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    ASSERT_FALSE(display.empty());
    vek_test::TempDir out("vek_quillane_");
    // Stopped on every way out, so that no window outlives a failed case.
    struct Program {
        pid_t pid = -1;
        ~Program() { vek_test::stop_program(&pid, SIGKILL, 5000ms); }
    } program;
    const auto start = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{env, "-u", "DISPLAY", QUILLANE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        vek_test::OwnNetns::Inside in(service_.netns());
        program.pid = vek_test::start_program(argv, {out.at("output"), true});
        return program.pid > 0;
    };
    const auto connects = [&] {
        const std::string log = service_.log();
        const std::string line = "handle_connect: finished (connected client";
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++n;
        }
        return n;
    };

    const struct {
        const char* form;
        std::vector<std::string> args;
        const char* module;
    } forms[] = {
        {"one-word",
         {"--display=" + display, "--name=vek-test", "--class=VekTest",
          "--gtk-module=vek-no-module-1"},
         "vek-no-module-1"},
        {"two-words",
         {"--display", display, "--name", "vek-test", "--class", "VekTest", "--gtk-module",
          "vek-no-module-2"},
         "vek-no-module-2"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        const size_t before = connects();
        ASSERT_TRUE(start(f.args));
        ASSERT_TRUE(vek_test::wait_until([&] { return connects() > before; }, 15000ms, 20ms))
            << vek_gui_test::read_file(out.at("output")) << service_.log();
        std::string windows;
        const bool shown = vek_test::wait_until(
            [&] {
                pid_t lister = vek_test::start_program(
                    {xwininfo, "-display", display, "-root", "-tree"}, {out.at("windows"), false});
                int status = -1;
                if (lister <= 0 || !vek_test::wait_program(&lister, 5000ms, &status)) {
                    vek_test::stop_program(&lister, SIGKILL, 1000ms);
                    return false;
                }
                windows = vek_gui_test::read_file(out.at("windows"));
                return windows.find("\"Quillane\": (\"vek-test\" \"VekTest\")") !=
                       std::string::npos;
            },
            15000ms, 50ms);
        EXPECT_TRUE(shown) << "no frame named so on " << display << ":\n" << windows;
        EXPECT_FALSE(vek_test::wx::screenshot(std::string("toolkit-options-") + f.form).empty());
        int status = -1;
        vek_test::stop_program(&program.pid, SIGTERM, 15s, &status);
        const std::string output = vek_gui_test::read_file(out.at("output"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << output;
        EXPECT_NE(output.find(std::string("Failed to load module \"") + f.module + "\""),
                  std::string::npos)
            << output;
    }

    const struct {
        std::vector<std::string> args;
        const char* line;
    } refusals[] = {
        {{"--display=" + display, "--bogus"}, "unknown argument '--bogus'"},
        {{"--display", display, "--name=vek-test", "--verbose", "stray"},
         "unknown argument 'stray'"},
        {{"--display", display, "--name"}, "option '--name' needs a value"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.line);
        ASSERT_TRUE(start(r.args));
        int status = -1;
        ASSERT_TRUE(vek_test::wait_program(&program.pid, 30s, &status));
        const std::string output = vek_gui_test::read_file(out.at("output"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << output;
        EXPECT_NE(output.find(std::string("Quillane: ") + r.line), std::string::npos) << output;
    }
}

// One window per user: a second start says so and ends, the first goes on.
TEST_F(QuillaneWithService, ASecondStartSaysTheWindowIsOpenAlreadyAndEnds) {
    pid_t first = -1;
    vek_test::TempDir out("vek_quillane_");
    {
        vek_test::OwnNetns::Inside in(service_.netns());
        first = vek_test::start_program({QUILLANE_PATH}, {out.at("output"), true});
    }
    ASSERT_GT(first, 0);
    ASSERT_TRUE(service_.log_has("handle_connect: finished (connected client", 15s));
    WindowChild second("second", {}, &service_.netns());
    const int status = second.wait_exit(30s);
    const std::string all = second.all();
    EXPECT_EQ(status, 255) << all;  // start-up ended: the toolkit's -1
    EXPECT_EQ(second.value("INIT"), "failed") << all;
    EXPECT_EQ(second.values("DIALOG"),
              (std::vector<std::string>{"Warning / Quillane is already running."}))
        << all;
    EXPECT_EQ(vek_test::wait_program(&first, 0ms), false) << "the first window ended";
    int first_status = -1;
    vek_test::stop_program(&first, SIGTERM, 15s, &first_status);
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0)
        << first_status << vek_gui_test::read_file(out.at("output"));
}

// A person at the window, with the driver side and the companions' stand-ins
// beside the service, so that the card really runs.
class QuillaneAsAPersonUsesIt : public QuillaneWithService {
  protected:
    void SetUp() override {
        if (!vek_test::DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
        QuillaneWithService::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(service_.stop(), 0);
        ASSERT_TRUE(service_.prepare_audio_path());
        ASSERT_TRUE(service_.start()) << service_.log();
    }
};

TEST_F(QuillaneAsAPersonUsesIt, PicksTheInterfaceAndChannelsSwitchesOnLocksAndOutlivesARestart) {
    {
        // The first view: nothing chosen yet, so Start waits for an interface.
        WindowChild first("person", {"--phase=first"}, &service_.netns());
        const int status = first.wait_exit(60s);
        const std::string all = first.all();
        ASSERT_EQ(first.value("FAIL"), "") << all << service_.log();
        EXPECT_EQ(status, 0) << all;
        EXPECT_NE((first.value("FIRST_INTERFACES") + ",").find("v0,"), std::string::npos) << all;
        EXPECT_EQ(first.value("FIRST_INTERFACE"), "") << all;
        EXPECT_EQ(first.value("FIRST_CHANNELS"), "8 × 8") << all;
        EXPECT_EQ(first.value("FIRST_POWER"), "Start/Turn VEK ON/disabled") << all;
        // v0 reached the service, which tells its speed and address.
        EXPECT_EQ(first.value("PICK_V0"), "yes") << all;
        EXPECT_EQ(first.value("SPEED"), "10Gbps") << all;
        EXPECT_EQ(first.value("ADDRESS"), "10.231.8.1") << all;
        EXPECT_EQ(first.value("V0_POWER"), "Start/Turn VEK ON/enabled") << all;
        EXPECT_EQ(first.value("PICK_16"), "yes") << all;
        EXPECT_EQ(first.value("CHANNELS"), "16 × 16") << all;
        // A veth has no Ethernet device behind it: picking it tells so.
        const std::vector<std::string> dialogs = first.values("DIALOG");
        ASSERT_EQ(dialogs.size(), 1u) << all;
        EXPECT_NE(dialogs[0].find("'Virtual interface (v0)' has the following issues"), std::string::npos) << all;
    }
    EXPECT_NE(service_.prefs().find("\"nchan\" : 16,"), std::string::npos) << service_.prefs();

    WindowChild second("person",
                       {"--phase=second", std::string("--lock-key=") + VEK_LOCK_KEY_DEFAULT},
                       &service_.netns());
    ASSERT_TRUE(second.wait_for("READY_FOR_RESTART", 60s)) << second.all() << service_.log();
    // The service restarted: the window finds it again and its click reaches
    // it.
    const long restart = second.millis("READY_FOR_RESTART");
    ASSERT_EQ(service_.stop(), 0) << service_.log();
    ASSERT_TRUE(service_.start()) << service_.log();
    const int status = second.wait_exit(90s);
    const std::string all = second.all();
    ASSERT_EQ(second.value("FAIL"), "") << all << service_.log();
    EXPECT_EQ(status, 0) << all;
    EXPECT_EQ(second.value("SECOND_CHANNELS"), "16 × 16") << all;
    EXPECT_EQ(second.value("RUNNING_POWER"), "Stop/Turn VEK OFF/enabled") << all;
    EXPECT_EQ(second.value("RUNNING_INTERFACE_CHOICE"), "disabled") << all;
    // The service holds its configuration while it runs.
    EXPECT_EQ(second.value("RUNNING_CHANNEL_CHOICE"), "disabled") << all;
    EXPECT_EQ(second.value("PIN"), "1245") << all;
    EXPECT_EQ(second.value("CONFIRM"), "1245") << all;
    EXPECT_TRUE(second.value("LOCKED").ends_with(" is locked.")) << all;
    EXPECT_EQ(second.value("LOCKED_POWER"), "Stop/Turn VEK OFF/disabled") << all;
    EXPECT_EQ(second.value("UNLOCK_SHOWN"), "yes") << all;
    EXPECT_TRUE(second.value("UNLOCKED").ends_with(" is unlocked.")) << all;
    EXPECT_LE(second.millis("BACK") - restart, 15000) << all;
    EXPECT_EQ(second.value("BACK_CHANNELS"), "16 × 16") << all;
    EXPECT_EQ(second.value("STOPPED_POWER"), "Start/Turn VEK ON/enabled") << all;
    const std::string log = service_.log();
    EXPECT_NE(log.find("Want to Run: false"), std::string::npos) << log;
}

// The machine sleeps with the card running: logind, a stand-in on a system
// bus of the test's own, tells the service and the window alike. Waits out
// the service's 5 s wake delay (about 15 s in all).
class SlowQuillaneThroughASleep : public QuillaneAsAPersonUsesIt {
  protected:
    void SetUp() override {
        // Before the service and the window: both find the bus through the
        // environment.
        bus_ = std::make_unique<vek_test::LogindBus>();
        ASSERT_TRUE(bus_->ok()) << "no private system bus with a logind stand-in";
        QuillaneAsAPersonUsesIt::SetUp();
    }
    std::unique_ptr<vek_test::LogindBus> bus_;
};

TEST_F(SlowQuillaneThroughASleep, TheWindowRaisesNoAlertAndFollowsTheServiceAgainAfterTheWake) {
    WindowChild window("sleep", {}, &service_.netns());
    ASSERT_TRUE(window.wait_for("READY_FOR_SLEEP", 60s)) << window.all() << service_.log();
    EXPECT_EQ(window.value("RUNNING_POWER"), "Stop/Turn VEK OFF/enabled") << window.all();
    // The service's inhibitor and the window's.
    ASSERT_TRUE(bus_->wait_open_inhibitors(2)) << window.all();
    const size_t taken = bus_->inhibitors().size();
    ASSERT_TRUE(bus_->emit_prepare_for_sleep(true));
    ASSERT_TRUE(window.wait_for("READY_FOR_WAKE", 30s)) << window.all() << service_.log();
    // Both let the sleep go on: the window once its client was told.
    EXPECT_TRUE(bus_->wait_open_inhibitors(0)) << window.all();
    ASSERT_TRUE(bus_->emit_prepare_for_sleep(false));
    const int status = window.wait_exit(60s);
    const std::string all = window.all();
    ASSERT_EQ(window.value("FAIL"), "") << all << service_.log();
    EXPECT_EQ(status, 0) << all;
    EXPECT_EQ(window.value("SWITCH_ON_RESULT"), "0") << all;
    EXPECT_EQ(window.value("ASLEEP_ERROR"), "258") << all;  // 0x102, sleeping
    EXPECT_EQ(window.value("ASLEEP_DIALOGS"), "0") << all;
    EXPECT_EQ(window.value("ALERTS"), "0") << all;
    // The card starts again after the service's wake delay, and the window shows it.
    EXPECT_GE(window.millis("AWAKE") - window.millis("READY_FOR_WAKE"), 4500) << all;
    EXPECT_EQ(window.value("AWAKE_POWER"), "Stop/Turn VEK OFF/enabled") << all;
    // A new inhibitor each for the next sleep; the window's went with it.
    EXPECT_EQ(bus_->inhibitors().size(), taken + 2);
    EXPECT_TRUE(bus_->wait_open_inhibitors(1));
    EXPECT_NE(service_.log().find("going to sleep (stopping VEK)"), std::string::npos);
}

class QuillaneAlone : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vek_test::wx::ready()) {
            GTEST_SKIP() << vek_test::wx::why_not_ready();
        }
        if (!netns_.ok()) {
            GTEST_SKIP() << "a namespace of its own keeps a service of the host away: "
                         << netns_.why();
        }
        vek_gui_test::use_source_resources();
    }
    // No service: nothing listens on 127.0.0.1:8899 there.
    vek_test::OwnNetns netns_;
};

TEST_F(QuillaneAlone, MissingPicturesAreLoggedOnceEachAndOpenNoWindow) {
    vek_test::TempDir empty("vek_no_resources_");
    setenv("QUILLANE_RESOURCES_DIR", empty.c_str(), 1);
    WindowChild window("start", {}, &netns_);
    const int status = window.wait_exit(30s);
    const std::string all = window.all();
    EXPECT_EQ(status, 0) << all;
    EXPECT_EQ(window.value("TITLE"), "Quillane") << all;
    EXPECT_EQ(window.values("DIALOG").size(), 0u) << all;
    const std::string output = window.output();
    for (const char* picture : {"lock-circle-64x64.png", "PelixLogo-VEK-v2@2x.png"}) {
        const std::string line = std::string("no picture ") + picture;
        const size_t first = output.find(line);
        EXPECT_NE(first, std::string::npos) << output;
        EXPECT_EQ(output.find(line, first + 1), std::string::npos) << "logged twice: " << output;
    }
}

// Started where there is no display, it says so and ends with an error.
TEST(QuillaneWithoutADisplay, SaysSoOnStandardErrorAndEndsWithAnError) {
    vek_test::TempDir out("vek_quillane_");
    std::vector<std::string> argv{"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "DISPLAY=:65000",
                                  QUILLANE_PATH};
    pid_t pid = vek_test::start_program(argv, {out.at("output"), true});
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(vek_test::wait_program(&pid, 30s, &status))
        << vek_gui_test::read_file(out.at("output"));
    const std::string output = vek_gui_test::read_file(out.at("output"));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << output;
    EXPECT_NE(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("Unable to initialize"), std::string::npos) << output;
}

// Waits out the 15 s the connecting dialog gives the service.
class SlowQuillaneAlone : public QuillaneAlone {};

TEST_F(SlowQuillaneAlone, TheConnectingDialogGivesWayToThePopupAfterFifteenSecondsAndCloseEndsIt) {
    // A machine without systemd, whatever this one runs.
    vek_test::TempDir machine("vek_machine_");
    setenv(VEK_SYSTEM_ROOT_VARIABLE, machine.c_str(), 1);
    WindowChild window("noservice", {}, &netns_);
    unsetenv(VEK_SYSTEM_ROOT_VARIABLE);
    const int status = window.wait_exit(60s);
    const std::string all = window.all();
    EXPECT_EQ(status, 0) << all;
    EXPECT_EQ(window.value("FAIL"), "") << all;
    EXPECT_EQ(window.value("TITLE"), "Quillane") << all;
    EXPECT_EQ(window.value("PROGRESS_TEXT"), "Connecting to the VEK Manager. Please wait...")
        << all;
    EXPECT_EQ(window.value("POPUP_TITLE"), "Unable to connect to the VEK Manager") << all;
    // Wrapped at 280 pixels: the report shows its line ends as '|'.
    std::string text = window.value("POPUP_TEXT");
    std::replace(text.begin(), text.end(), '|', ' ');
    EXPECT_NE(text.find("service is no longer responding."), std::string::npos) << all;
    // Where systemd does not run the service, how to start it by hand.
    EXPECT_NE(text.find("Please start the service by hand as root with"), std::string::npos)
        << all;
    EXPECT_NE(window.value("POPUP_TEXT").find("|setsid -f /usr/sbin/vekd --dir=/etc/vek|"),
              std::string::npos)
        << all;
    // The limit is looked at when the client's next attempt fails, every 3 s.
    const long after = window.millis("POPUP_AT") - window.millis("PROGRESS_AT");
    EXPECT_GE(after, 15000) << all;
    EXPECT_LE(after, 19500) << all;
    EXPECT_EQ(window.value("PROGRESS_LEFT"), "no") << all;
    EXPECT_EQ(window.value("POPUPS"), "1") << all;
    EXPECT_EQ(window.value("PROGRESS_LEFT_LATER"), "no") << all;
    EXPECT_EQ(window.values("DIALOG").size(), 0u) << all;
}

}  // namespace
