// The main panel in this process as the service's records reach it: the
// scripted service (inprocess_fixture.h) sends each state as vekd would, the
// window's real client hands it to the panel, and what a person sees is read
// back from the controls, with a screenshot of each case.
#include <gtest/gtest.h>

#include <wx/choice.h>
#include <wx/fileconf.h>
#include <wx/notebook.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib_pdp/pdp_lock.h"
#include "libs/lib_pgcp2/pgcp2.h"
#include "test_support/ts_temp_dir.h"
#include "vek_gui/src/VekModel.h"
#include "vek_gui/src/osx/vek_interface_check_linux.h"
#include "vek_gui/tests/inprocess_fixture.h"
#include "vek_manager/ethernet_report/ethernet_report_linux.h"

namespace {

using namespace std::chrono_literals;
using vek_gui_test::RecordingPanel;
using vek_test::VekpState;
namespace twx = vek_test::wx;

// What the Settings page and the bottom bar show. The defaults are the
// service's default state (vekp_bodies.h) with the card off.
struct SettingsView {
    std::string power = "Start";
    std::string tooltip = "Turn VEK ON";
    bool power_enabled = true;
    std::string interface = "e0";
    bool interface_enabled = true;
    bool latency_enabled = true;
    std::string channels = "2 × 2,4 × 4,8 × 8";  // the items offered
    std::string channel = "2 × 2";               // the one selected
    bool channels_enabled = true;
    std::string speed = "1Gbps";
    std::string address = "10.231.8.1";
    bool clear_credentials = true;
    bool error_icon = false;
    bool not_saved_line = false;  // the Settings page tells that the settings are not saved
    bool warning_icon = false;
    bool lock_icon = false;
    bool unlock_area = false;  // the Device Lock page offers Unlock, not the PIN fields

    bool operator==(const SettingsView&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SettingsView& v) {
    return out << "{power '" << v.power << "' tip '" << v.tooltip << "' "
               << (v.power_enabled ? "enabled" : "disabled") << "; interface '"
               << v.interface << "' " << (v.interface_enabled ? "enabled" : "disabled")
               << "; latency " << (v.latency_enabled ? "enabled" : "disabled") << "; channels ["
               << v.channels << "] '" << v.channel << "' "
               << (v.channels_enabled ? "enabled" : "disabled") << "; speed '" << v.speed
               << "' address '" << v.address << "'; clear " << v.clear_credentials << " error icon "
               << v.error_icon << " not saved line " << v.not_saved_line << " warning icon "
               << v.warning_icon << " lock icon " << v.lock_icon << " unlock area " << v.unlock_area
               << "}";
}

std::string text(const wxString& s) {
    return s.utf8_string();
}

std::string items(wxChoice* choice) {
    std::string joined;
    for (unsigned i = 0; i < choice->GetCount(); ++i) {
        joined += (i == 0 ? "" : ",") + text(choice->GetString(i));
    }
    return joined;
}

SettingsView settings_of(RecordingPanel* p) {
    SettingsView v;
    v.power = text(p->m_powerButton->GetLabel());
    v.tooltip = text(p->m_powerButton->GetToolTipText());
    v.power_enabled = p->m_powerButton->IsEnabled();
    v.interface = text(p->m_interfaceChoice->GetStringSelection());
    v.interface_enabled = p->m_interfaceChoice->IsEnabled();
    v.latency_enabled = p->m_latencyChoice->IsEnabled();
    v.channels = items(p->m_channelChoice);
    v.channel = text(p->m_channelChoice->GetStringSelection());
    v.channels_enabled = p->m_channelChoice->IsEnabled();
    v.speed = text(p->m_linkSpeedText->GetLabel());
    v.address = text(p->m_ipAddressText->GetLabel());
    v.clear_credentials = p->m_clearCredentialsButton->IsEnabled();
    v.error_icon = p->m_errorIcon->IsShown();
    v.not_saved_line = p->m_settingsNotSavedText->IsShown();
    v.warning_icon = p->m_warningIcon->IsShown();
    v.lock_icon = p->m_lockIcon->IsShown();
    v.unlock_area = p->m_unlockPanel->IsShown() && !p->m_lockEntryPanel->IsShown();
    return v;
}

// Counts the client's state events; registered after the panel, so it hears
// each one after the panel has shown it.
class StateEvents : public VekClientListener {
  public:
    void update(vek_client_event_t event) override {
        count += event == VEK_CLIENT_EVENT_STATE_CHANGED ? 1 : 0;
    }
    int count = 0;
};

class Panel : public vek_gui_test::Window {
  protected:
    void SetUp() override {
        Window::SetUp();
        if (IsSkipped()) {
            return;
        }
        // No interface of this machine is judged: the report is the test's,
        // and the user's choices to ignore one are kept in its folder.
        delete wxConfigBase::Set(
            new wxFileConfig("Quillane", "", sysfs_.at("config"), "", wxCONFIG_USE_LOCAL_FILE));
        const std::string e0 = sysfs_.at("net/e0");
        if (slow_e0_) {
            // A 100 Mbit/s interface with nothing behind it.
            std::filesystem::create_directories(e0);
            std::ofstream(e0 + "/address") << "02:00:00:00:00:01\n";
            std::ofstream(e0 + "/speed") << "100\n";
            std::ofstream(e0 + "/flags") << "0x1003\n";
        } else {
            std::filesystem::create_directories(sysfs_.at("net"));
        }
        vek_linux_set_interface_report_source(
            std::make_unique<Vek::Ethernet::SysfsEthernetReport>(sysfs_.at("net")));
        // Without the error listener: its alerts are tested with the frame.
        connected(0, false);
        client_->addListener(&states_);
        panel_ = factory_.panel;
    }
    void TearDown() override {
        if (client_ != nullptr) {
            client_->removeListener(&states_);
        }
        Window::TearDown();
        vek_linux_set_interface_report_source(nullptr);
        delete wxConfigBase::Set(nullptr);
    }

    // The service's state as an event; true once the panel has shown it.
    // The client tells of a state only when it differs from the last one.
    bool state(const VekpState& s) {
        const std::vector<uint8_t> body = vek_test::vekp_state_body(s);
        if (body == last_state_) {
            return true;
        }
        last_state_ = body;
        const int before = states_.count;
        service_.event(seq_++, VEKP_OPCODE_GET_STATE, body);
        return twx::pump_until([&] { return states_.count > before; });
    }

    bool slow_e0_ = false;  // the report has e0, with issues
    vek_test::TempDir sysfs_{"vek_panel_sysfs_"};
    StateEvents states_;
    std::vector<uint8_t> last_state_ = vek_test::vekp_state_body();  // the connect's
    RecordingPanel* panel_ = nullptr;
};

struct SettingsCase {
    const char* name;
    VekpState state;
    SettingsView expect;
};

VekpState on() {
    VekpState s;
    s.want_to_run = 1;
    return s;
}

TEST_F(Panel, TheSettingsPageAndPowerButtonFollowTheServicesState) {
    const std::vector<SettingsCase> cases = [] {
        std::vector<SettingsCase> c;
        c.push_back({"off", {}, {}});
        c.push_back({"on",
                     on(),
                     {.power = "Stop",
                      .tooltip = "Turn VEK OFF",
                      .interface_enabled = false,
                      .clear_credentials = false}});
        {
            // The service wants the card on but the machine lacks its
            // interface: it can still be switched off.
            VekpState s = on();
            s.interface[1] = '9';
            c.push_back({"waiting_for_interface",
                         s,
                         {.power = "Waiting for Interface",
                          .tooltip = "Turn VEK OFF",
                          .interface = "",
                          .interface_enabled = false,
                          .speed = "N/A",
                          .address = "No Address",
                          .clear_credentials = false}});
        }
        {
            VekpState s = on();
            s.recovering = 1;
            c.push_back({"recovering",
                         s,
                         {.power = "Starting",
                          .tooltip = "Turn VEK OFF",
                          .power_enabled = false,
                          .interface_enabled = false,
                          .clear_credentials = false}});
        }
        {
            // A failed start: the service switched the card off and says why,
            // which shows apart from the power button.
            VekpState s;
            s.system_error = 0x200;
            c.push_back({"error_off", s, {.error_icon = true}});
            s = on();
            s.system_error = 0x300;
            c.push_back({"error_while_on",
                         s,
                         {.power = "Stop",
                          .tooltip = "Turn VEK OFF",
                          .interface_enabled = false,
                          .clear_credentials = false,
                          .error_icon = true}});
            s = VekpState();
            s.system_error = 0x101;  // an invalid configuration
            c.push_back({"invalid_config", s, {.power_enabled = false, .error_icon = true}});
        }
        {
            // Settings the service could not save are no error: the card
            // runs on, and an error beside them shows as it does alone.
            VekpState s = on();
            s.settings_not_saved = 1;
            c.push_back({"settings_not_saved",
                         s,
                         {.power = "Stop",
                          .tooltip = "Turn VEK OFF",
                          .interface_enabled = false,
                          .clear_credentials = false,
                          .not_saved_line = true,
                          .warning_icon = true}});
            s = VekpState();
            s.settings_not_saved = 1;
            s.system_error = 0x200;
            c.push_back({"settings_not_saved_and_an_error",
                         s,
                         {.error_icon = true, .not_saved_line = true, .warning_icon = true}});
            c.push_back({"settings_saved_again", VekpState(), {}});
        }
        {
            // A locked device may be switched on, not off.
            VekpState s = on();
            s.lock_status = 1;
            c.push_back({"locked_running",
                         s,
                         {.power = "Stop",
                          .tooltip = "Turn VEK OFF",
                          .power_enabled = false,
                          .interface_enabled = false,
                          .latency_enabled = false,
                          .channels_enabled = false,
                          .clear_credentials = false,
                          .lock_icon = true,
                          .unlock_area = true}});
            s.want_to_run = 0;
            c.push_back({"locked_stopped",
                         s,
                         {.latency_enabled = false, .channels_enabled = false, .lock_icon = true}});
        }
        {
            VekpState s = on();
            s.config_lock_flags = 0x0001;  // starting
            c.push_back({"config_lock_starting",
                         s,
                         {.power = "Stop",
                          .tooltip = "Turn VEK OFF",
                          .interface_enabled = false,
                          .latency_enabled = false,
                          .channels_enabled = false,
                          .clear_credentials = false}});
            s = VekpState();
            s.config_lock_flags = 0x0004;  // interface locked
            c.push_back({"config_lock_interface", s, {.interface_enabled = false}});
        }
        {
            // A domain that prevents local configuration keeps the card on.
            VekpState s = on();
            s.enrolled = 1;
            s.kvr_connected = 1;
            c.push_back({"domain_prevents",
                         s,
                         {.power = "Stop",
                          .tooltip = "Turn VEK OFF",
                          .power_enabled = false,
                          .interface_enabled = false,
                          .clear_credentials = false}});
            s.kvr_allow_config = 1;
            c.push_back({"domain_allows",
                         s,
                         {.power = "Stop",
                          .tooltip = "Turn VEK OFF",
                          .interface_enabled = false,
                          .clear_credentials = false}});
        }
        // The link: its speed class, or what the kernel says as it is.
        const struct {
            const char* name;
            uint32_t speed;
            uint16_t up;
            const char* text;
        } links[] = {{"speed_999", 999, 1, "100Mbps"},       {"speed_2500", 2500, 1, "2.5Gbps"},
                     {"speed_100000", 100000, 1, "100Gbps"}, {"speed_unknown", 0, 1, "Unknown"},
                     {"speed_10", 10, 1, "10Mbps"},          {"link_down", 1000, 0, "N/A"}};
        for (const auto& l : links) {
            VekpState s;
            s.link_speed = l.speed;
            s.link_up = l.up;
            c.push_back({l.name, s, {.speed = l.text}});
        }
        {
            VekpState s;
            s.ip[0] = s.ip[1] = s.ip[2] = s.ip[3] = 0;
            c.push_back({"no_address", s, {.address = "No Address"}});
        }
        // The channel counts a rate allows: 8 at 48 kHz, 16 at 44.1 kHz,
        // only the first at a rate the options do not list; a count beyond
        // them selects the last one offered.
        {
            VekpState s;
            s.channels = 16;
            c.push_back({"channels_beyond_the_rate", s, {.channel = "8 × 8"}});
            s.sample_rate = 44100;
            c.push_back(
                {"rate_44100", s, {.channels = "2 × 2,4 × 4,8 × 8,16 × 16", .channel = "16 × 16"}});
            s.sample_rate = 96000;
            c.push_back({"rate_not_offered", s, {.channels = "2 × 2", .channel = "2 × 2"}});
        }
        return c;
    }();

    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(state(c.state));
        EXPECT_EQ(settings_of(panel_), c.expect);
        EXPECT_EQ(twx::cut_controls_settled(panel_), std::vector<std::string>{});
        twx::screenshot(c.name);
    }
}

// The Device Lock and Domains pages and the bar's icons, with the domain
// manager's address given as a value (high byte first).
TEST_F(Panel, TheLockAndDomainPagesTellWhatTheDeviceIsPartOf) {
    struct Expect {
        std::string lock;
        std::string domain;
        std::vector<std::string> details;  // address, host, configuration, domain name; or none
        bool learn_more;
        bool domain_icon, domain_locked_icon, domain_warning_icon;
        bool pin_entry;  // the PIN fields take a lock
    };
    const std::string not_enrolled =
        " is not enrolled in a domain.\n\nThis Quillane is operating within a standard Pelix \n"
        "network. Enrollment indicates that the Pelix network is managed using \n"
        "software such as Kavro.";
    VekpState enrolled = on();
    enrolled.enrolled = 1;
    enrolled.kvr_connected = 1;
    enrolled.kvr_allow_config = 1;
    enrolled.kvr_address = 0x0A000105;
    enrolled.kvr_host = "kvr.example";
    enrolled.kvr_domain = "studio";
    VekpState prevented = enrolled;
    prevented.kvr_allow_config = 0;
    VekpState unreachable = enrolled;
    unreachable.kvr_connected = 0;
    unreachable.kvr_address = 0;
    unreachable.kvr_host.clear();
    unreachable.kvr_domain.clear();
    VekpState locked = on();
    locked.lock_status = 1;
    // The service wants the card on, but it does not run.
    VekpState recovering = on();
    recovering.recovering = 1;
    VekpState failed = on();
    failed.system_error = 0x300;
    VekpState waiting = on();
    waiting.interface[1] = '9';
    VekpState enrolled_waiting = enrolled;
    enrolled_waiting.interface[1] = '9';
    const Expect stopped{"Quillane is not running.", "Quillane is not running.", {}, false,
                         false, false, false, false};

    const struct {
        const char* name;
        VekpState state;
        Expect expect;
    } cases[] = {
        {"not_running", VekpState(), stopped},
        {"recovering", recovering, stopped},
        {"system_error", failed, stopped},
        {"waiting_for_interface", waiting, stopped},
        {"enrolled_waiting_for_interface", enrolled_waiting, stopped},
        {"unlocked",
         on(),
         {"vek-test is unlocked.", "vek-test" + not_enrolled, {}, true, false, false, false, true}},
        {"locked",
         locked,
         {"vek-test is locked.", "vek-test" + not_enrolled, {}, true, false, false, false, true}},
        {"enrolled",
         enrolled,
         {"vek-test is enrolled in a domain.",
          "vek-test is enrolled and connected to a domain manager.",
          {"IP Address: 10.0.1.5", "Hostname: kvr.example", "Configuration of this device: Allowed",
           "Domain Name: studio"},
          false,
          true,
          false,
          false,
          false}},
        {"enrolled_prevented",
         prevented,
         {"vek-test is enrolled in a domain.",
          "vek-test is enrolled and connected to a domain manager.",
          {"IP Address: 10.0.1.5", "Hostname: kvr.example",
           "Configuration of this device: Prevented \nPlease contact the KVR administrator for "
           "access",
           "Domain Name: studio"},
          false,
          false,
          true,
          false,
          false}},
        {"enrolled_unreachable",
         unreachable,
         {"vek-test is enrolled in a domain.",
          "vek-test is unable to contact the domain server.",
          {"IP Address: N/A", "Hostname: N/A", "Configuration of this device: Unknown",
           "Domain Name: N/A"},
          false,
          false,
          false,
          true,
          false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(state(c.state));
        RecordingPanel* p = panel_;
        EXPECT_EQ(text(p->m_lockStatusText->GetLabel()), c.expect.lock);
        EXPECT_EQ(text(p->m_domainStatusText->GetLabel()), c.expect.domain);
        std::vector<std::string> details;
        for (wxStaticText* t :
             {p->m_kvrAddressText, p->m_kvrHostnameText, p->m_kvrConfigText, p->m_domainNameText}) {
            if (t->IsShown()) {
                details.push_back(text(t->GetLabel()));
            }
        }
        EXPECT_EQ(details, c.expect.details);
        EXPECT_EQ(p->m_learnMorePanel->IsShown(), c.expect.learn_more);
        EXPECT_EQ(p->m_domainIcon->IsShown(), c.expect.domain_icon);
        EXPECT_EQ(p->m_domainLockedIcon->IsShown(), c.expect.domain_locked_icon);
        EXPECT_EQ(p->m_domainWarningIcon->IsShown(), c.expect.domain_warning_icon);
        EXPECT_EQ(p->m_lockPanel->IsEnabled(), c.expect.pin_entry);
        // On both pages every text and field has the room it needs, within
        // the page, once the window has grown: none is cut or wrapped into
        // fewer lines than it has.
        p->setMainNotebookPage(VekPanel::PAGE_DEVICE_LOCK);
        EXPECT_EQ(twx::cut_controls_settled(p), std::vector<std::string>{});
        twx::screenshot(std::string(c.name) + "-lock");
        p->setMainNotebookPage(VekPanel::PAGE_DOMAINS);
        EXPECT_EQ(twx::cut_controls_settled(p), std::vector<std::string>{});
        twx::screenshot(std::string(c.name) + "-domains");
    }

    // A locked device keeps the domain icons as they were.
    ASSERT_TRUE(state(prevented));
    VekpState prevented_locked = prevented;
    prevented_locked.lock_status = 1;
    ASSERT_TRUE(state(prevented_locked));
    EXPECT_TRUE(panel_->m_domainLockedIcon->IsShown());
    EXPECT_TRUE(panel_->m_lockIcon->IsShown());
}

// --- What the person does ----------------------------------------------------------------

// The configuration a request of the client carries.
vek_config sent_config(const vek_gui_test::Datagram& d) {
    vek_config config{};
    pgcp2_message m{};
    EXPECT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
    std::copy(d.bytes.begin(), d.bytes.end(), m.packet);
    EXPECT_EQ(vekp_read_config(&m, 0, &config), VEL_ERR_SUCCESS);
    return config;
}

std::string interface_name(const vek_config& c) {
    std::string name;
    for (const wchar_t* w = c.interface.name; *w != 0; ++w) {
        name += static_cast<char>(*w);
    }
    return name;
}

class PanelActions : public Panel {
  protected:
    // The client's next request of that opcode, keepalives answered.
    std::optional<vek_gui_test::Datagram> request(uint16_t opcode,
                                                  std::chrono::milliseconds limit = 3000ms) {
        std::optional<vek_gui_test::Datagram> found;
        twx::pump_until(
            [&] {
                while (std::optional<vek_gui_test::Datagram> d = from_client()) {
                    if (d->opcode() == opcode) {
                        found = d;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // The service's answer: the state it now has.
    void answer(const vek_gui_test::Datagram& d, const VekpState& s) {
        last_state_ = vek_test::vekp_state_body(s);
        service_.reply(d, PGCP2_STATUS_RESPONSE, last_state_);
        ASSERT_TRUE(twx::pump_until([&] { return !client_->hasPendingRequest(); }));
    }
};

TEST_F(PanelActions, WhatIsSentIsTheServicesConfigurationWithThePicksAndThePowerFlag) {
    // The channel count picked goes out with the rest as the service has it.
    ASSERT_TRUE(twx::select(panel_->m_channelChoice, wxString::FromUTF8("8 × 8")));
    std::optional<vek_gui_test::Datagram> set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    vek_config c = sent_config(*set);
    EXPECT_EQ(c.channel_count, 8);
    EXPECT_EQ(interface_name(c), "e0");
    EXPECT_EQ(c.interface.mac_address[0], 0x02);
    EXPECT_EQ(c.interface.mac_address[5], 0x01);
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.sample_format, 24);
    EXPECT_STREQ(c.latency, "Low");
    EXPECT_EQ(c.want_to_run, 0u);
    VekpState s;
    s.channels = 8;
    answer(*set, s);
    EXPECT_EQ(text(panel_->m_channelChoice->GetStringSelection()), "8 × 8");

    // Start: the button waits for the service's answer, disabled.
    ASSERT_TRUE(twx::click(panel_->m_powerButton));
    EXPECT_FALSE(panel_->m_powerButton->IsEnabled());
    set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    c = sent_config(*set);
    EXPECT_EQ(c.want_to_run, 1u);
    EXPECT_EQ(c.channel_count, 8);
    EXPECT_FALSE(panel_->m_powerButton->IsEnabled());
    twx::screenshot("starting");
    s.want_to_run = 1;
    answer(*set, s);
    EXPECT_EQ(text(panel_->m_powerButton->GetLabel()), "Stop");
    EXPECT_TRUE(panel_->m_powerButton->IsEnabled());

    // A service that refuses leaves the button as the service has it.
    ASSERT_TRUE(twx::click(panel_->m_powerButton));
    set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    EXPECT_EQ(sent_config(*set).want_to_run, 0u);
    last_state_ = vek_test::vekp_state_body(s);
    service_.reply(*set, 0x102, last_state_);
    ASSERT_TRUE(twx::pump_until([&] { return panel_->m_powerButton->IsEnabled(); }));
    EXPECT_EQ(text(panel_->m_powerButton->GetLabel()), "Stop");
    EXPECT_TRUE(panel_->powerOn());
}

// Without the machine's interface the service still hears the card
// switched off, on the interface it has.
TEST_F(PanelActions, WhileWaitingForItsInterfaceTheCardCanBeSwitchedOff) {
    VekpState s = on();
    s.interface[1] = '9';
    ASSERT_TRUE(state(s));
    ASSERT_EQ(text(panel_->m_powerButton->GetLabel()), "Waiting for Interface");
    ASSERT_TRUE(twx::click(panel_->m_powerButton));
    std::optional<vek_gui_test::Datagram> set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    const vek_config c = sent_config(*set);
    EXPECT_EQ(c.want_to_run, 0u);
    EXPECT_EQ(interface_name(c), "e9");
    s.want_to_run = 0;
    answer(*set, s);
    EXPECT_EQ(text(panel_->m_powerButton->GetLabel()), "Start");
}

// At a rate the options do not offer no channel count is allowed: the
// person is told, nothing goes out, and the power button is as before.
TEST_F(PanelActions, AClickWhoseConfigurationIsNotSentPutsThePowerButtonBackAtOnce) {
    VekpState s;
    s.sample_rate = 96000;
    ASSERT_TRUE(state(s));
    twx::ModalRecorder dialogs;
    dialogs.answer_after(300ms);
    ASSERT_TRUE(twx::click(panel_->m_powerButton));
    ASSERT_TRUE(
        twx::pump_until([&] { return dialogs.dialogs().size() == 1 && dialogs.open() == 0; }));
    EXPECT_EQ(dialogs.dialogs()[0].title, "Warning");
    EXPECT_EQ(dialogs.dialogs()[0].message, "Channel count reduced to 0 due to sample rate 96 KHz");
    EXPECT_FALSE(request(VEKP_OPCODE_SET_CONFIG, 300ms));
    EXPECT_TRUE(panel_->m_powerButton->IsEnabled());
    EXPECT_EQ(text(panel_->m_powerButton->GetLabel()), "Start");
    EXPECT_FALSE(panel_->powerOn());
}

TEST_F(PanelActions, ThePinFieldsTakeDigitsAndEditingKeysAndLockWantsTwoEqualFourDigitPins) {
    ASSERT_TRUE(state(on()));  // the PIN fields are for a running card
    panel_->setMainNotebookPage(VekPanel::PAGE_DEVICE_LOCK);
    wxTextCtrl* pin = panel_->m_pinText;
    wxTextCtrl* confirm = panel_->m_confirmPinText;
    ASSERT_TRUE(twx::type(pin, "12a45"));
    EXPECT_EQ(text(pin->GetValue()), "1245");
    twx::key(WXK_TAB);
    ASSERT_TRUE(twx::pump_until([&] { return wxWindow::FindFocus() == confirm; }));
    twx::key('1');
    twx::key('2');
    twx::key('4');
    twx::key('6');
    ASSERT_TRUE(twx::pump_until([&] { return text(confirm->GetValue()) == "1246"; }));
    EXPECT_TRUE(panel_->m_pinMismatchText->IsShown());
    EXPECT_EQ(text(panel_->m_pinMismatchText->GetLabel()), "PINs do not match!");
    EXPECT_FALSE(panel_->m_lockButton->IsEnabled());
    // Both fields show their four dots and the message its whole height.
    EXPECT_EQ(twx::cut_controls_settled(panel_), std::vector<std::string>{});
    twx::screenshot("mismatch");

    // Left and Delete edit the field; the Lock button follows.
    twx::key(WXK_LEFT);
    twx::key(WXK_DELETE);
    ASSERT_TRUE(twx::pump_until([&] { return text(confirm->GetValue()) == "124"; }));
    EXPECT_FALSE(panel_->m_pinMismatchText->IsShown());
    EXPECT_FALSE(panel_->m_lockButton->IsEnabled());
    twx::key(WXK_END);
    twx::key('5');
    ASSERT_TRUE(twx::pump_until([&] { return text(confirm->GetValue()) == "1245"; }));
    EXPECT_FALSE(panel_->m_pinMismatchText->IsShown());
    EXPECT_TRUE(panel_->m_lockButton->IsEnabled());

    // Two equal three-digit PINs: nothing to say, nothing to lock.
    twx::key(WXK_BACK);
    ASSERT_TRUE(twx::type(pin, ""));
    twx::key(WXK_END);
    twx::key(WXK_BACK);
    ASSERT_TRUE(twx::pump_until(
        [&] { return text(pin->GetValue()) == "124" && text(confirm->GetValue()) == "124"; }));
    EXPECT_FALSE(panel_->m_pinMismatchText->IsShown());
    EXPECT_FALSE(panel_->m_lockButton->IsEnabled());
}

TEST_F(PanelActions, ClearingTheDomainCredentialsIsAskedFirstAndCancelSendsNothing) {
    panel_->setMainNotebookPage(VekPanel::PAGE_DOMAINS);
    twx::ModalRecorder dialogs;
    dialogs.answer_after(300ms, WXK_ESCAPE);
    ASSERT_TRUE(twx::click(panel_->m_clearCredentialsButton));
    ASSERT_TRUE(
        twx::pump_until([&] { return dialogs.dialogs().size() == 1 && dialogs.open() == 0; }));
    EXPECT_EQ(dialogs.dialogs()[0].title, "Clear Domain Credentials?");
    EXPECT_EQ(dialogs.dialogs()[0].message,
              "Clearing Domain Credentials will prevent your VEK device from contacting the "
              "Domain Server. You may still need to un-enroll the device from Kavro if you have "
              "not already done so.\r\rPress OK to clear Domain Credentials");
    EXPECT_TRUE(dialogs.dialogs()[0].style & wxICON_WARNING);
    EXPECT_FALSE(request(VEKP_OPCODE_CLEAR_DOMAIN_CREDENTIALS, 300ms));

    dialogs.answer_after(300ms, WXK_RETURN);
    ASSERT_TRUE(twx::click(panel_->m_clearCredentialsButton));
    EXPECT_TRUE(request(VEKP_OPCODE_CLEAR_DOMAIN_CREDENTIALS));
}

class PanelWithASlowInterface : public PanelActions {
  protected:
    PanelWithASlowInterface() { slow_e0_ = true; }
};

// The warning button tells of the issues at any time; picking the interface
// shows them until the person chose to ignore them.
TEST_F(PanelWithASlowInterface, TheIssuesShowWhenTheInterfaceIsPickedUntilIgnored) {
    EXPECT_TRUE(panel_->m_interfaceWarningButton->IsShown());
    VekpState elsewhere;
    elsewhere.interface[1] = '9';
    ASSERT_TRUE(state(elsewhere));
    twx::ModalRecorder dialogs;
    dialogs.answer_after(300ms, WXK_ESCAPE);  // Ignore
    ASSERT_TRUE(twx::select(panel_->m_interfaceChoice, "e0"));
    std::optional<vek_gui_test::Datagram> set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    EXPECT_EQ(interface_name(sent_config(*set)), "e0");
    ASSERT_TRUE(
        twx::pump_until([&] { return dialogs.dialogs().size() == 1 && dialogs.open() == 0; }));
    EXPECT_EQ(dialogs.dialogs()[0].title, "Warning");
    EXPECT_NE(dialogs.dialogs()[0].message.find("e0"), wxString::npos)
        << dialogs.dialogs()[0].message;
    answer(*set, elsewhere);

    ASSERT_TRUE(twx::select(panel_->m_interfaceChoice, "e0"));
    set = request(VEKP_OPCODE_SET_CONFIG);
    ASSERT_TRUE(set);
    twx::pump_until([] { return false; }, 500ms);  // time for a dialog that must not come
    EXPECT_EQ(dialogs.dialogs().size(), 1u);
    answer(*set, VekpState());

    dialogs.answer_after(300ms, WXK_RETURN);  // Continue
    ASSERT_TRUE(twx::click(panel_->m_interfaceWarningButton));
    ASSERT_TRUE(
        twx::pump_until([&] { return dialogs.dialogs().size() == 2 && dialogs.open() == 0; }));
    // The same issues, with no Ignore for an interface already ignored.
    const std::string ignore_line =
        "\nClick Ignore to prevent showing this warning for 'Virtual interface (e0)' in the "
        "future.";
    EXPECT_EQ(text(dialogs.dialogs()[1].message) + ignore_line,
              text(dialogs.dialogs()[0].message));
}

TEST_F(PanelActions, TheBarsIconsShowTheirPagesAndTheLicenceIsOneWindow) {
    VekpState locked;
    locked.lock_status = 1;
    ASSERT_TRUE(state(locked));
    ASSERT_TRUE(twx::click(panel_->m_lockIcon));
    EXPECT_EQ(panel_->getMainNotebookPage(), VekPanel::PAGE_DEVICE_LOCK);
    EXPECT_EQ(twx::cut_controls_settled(panel_), std::vector<std::string>{});
    VekpState enrolled = on();
    enrolled.enrolled = 1;
    enrolled.kvr_connected = 1;
    ASSERT_TRUE(state(enrolled));
    ASSERT_TRUE(twx::click(panel_->m_domainLockedIcon));
    EXPECT_EQ(panel_->getMainNotebookPage(), VekPanel::PAGE_DOMAINS);
    EXPECT_EQ(twx::cut_controls_settled(panel_), std::vector<std::string>{});

    panel_->openEulaPopup();
    VekEulaWindow* eula = panel_->eulaWindow();
    ASSERT_NE(eula, nullptr);
    ASSERT_TRUE(twx::pump_until([&] { return eula->IsShownOnScreen(); }));
    EXPECT_EQ(eula->GetTitle(), "Quillane EULA");
    EXPECT_FALSE(eula->text()->GetValue().empty());  // the resources' License.txt
    eula->Move(40, 50);
    ASSERT_TRUE(twx::pump_until([&] { return eula->GetPosition() == wxPoint(40, 50); }));
    twx::screenshot("licence");
    ASSERT_TRUE(twx::click(eula->FindWindow(wxID_OK)));
    ASSERT_TRUE(twx::pump_until([&] { return !eula->IsShown(); }));
    panel_->openEulaPopup();
    EXPECT_EQ(panel_->eulaWindow(), eula);
    ASSERT_TRUE(twx::pump_until([&] { return eula->IsShownOnScreen(); }));
    EXPECT_EQ(eula->GetPosition(), wxPoint(40, 50));
}

TEST_F(PanelActions, ALockOperationsFailureIsAlertedWithItsText) {
    panel_->forward_lock_results = true;
    twx::ModalRecorder dialogs;
    dialogs.answer_after(300ms);
    // One operation at a time, each ending through the frame.
    const std::pair<uint32_t, uint32_t> ends[] = {
        {VEL_ERR_TIMEDOUT, 0}, {VEL_ERR_SUCCESS, PDP_LOCK_ERROR_WRONG_PIN}, {VEL_ERR_SUCCESS, 0}};
    for (const auto& [result, lock_error] : ends) {
        const size_t before = panel_->results.size();
        frame_->fireLockClientOpCompleteEvent(result, lock_error);
        ASSERT_TRUE(twx::pump_until(
            [&] { return panel_->results.size() == before + 1 && dialogs.open() == 0; }));
    }
    twx::pump_until([] { return false; }, 500ms);  // time for an alert that must not come
    ASSERT_EQ(dialogs.dialogs().size(), 2u);  // a success says nothing
    EXPECT_EQ(dialogs.dialogs()[0].message,
              "An error occurred: operation timed out: (0x000a=TIMEDOUT).");
    EXPECT_EQ(dialogs.dialogs()[1].message, "The PIN was incorrect.");
    for (const auto& d : dialogs.dialogs()) {
        EXPECT_EQ(d.title, "Error");
        EXPECT_TRUE(d.style & wxICON_ERROR);
    }
}

}  // namespace
