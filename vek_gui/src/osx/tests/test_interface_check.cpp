// The check of the interface chosen for audio, on the Ethernet report that
// sysfs gives: interfaces laid out in a folder like /sys/class/net (the
// devices beside it as in /sys/devices), the user's preferences in a
// wxFileConfig of the test's own, the dialog recorded and answered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <wx/fileconf.h>
#include <wx/init.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_gui/src/osx/vek_interface_check_linux.h"
#include "vek_gui/src/osx/vek_opener_linux.h"
#include "vek_manager/ethernet_report/ethernet_report_linux.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vek_test::read_file;

// Empty text creates no file at all, so an empty field in a case stands for an attribute the
// kernel does not give, not for a blank one.
void write(const fs::path& file, const std::string& text) {
    if (!text.empty()) {
        std::ofstream(file) << text << "\n";
    }
}

// A report of fixed text.
class TextReport : public Vek::Ethernet::EthernetReportSource {
  public:
    explicit TextReport(std::string text) : text_(std::move(text)) {}
    // Reading succeeds whatever the text is, so malformed reports reach the parser instead of
    // being stopped here as a failed read.
    bool read(std::string& report) override {
        report = text_;
        return true;
    }

  private:
    std::string text_;
};

// Each test lays out its interfaces with add() and then calls the check, which reads them through
// the source set in SetUp. The report source, the dialog and the opener are process-wide hooks, so
// TearDown must undo them or the next test would inherit them. What the dialog was asked to show
// collects in shown_, and answer_ is what it replies.
class InterfaceCheck : public ::testing::Test {
  protected:
    struct Interface {
        std::string name;
        std::string subsystem;  // empty: no device behind it
        std::string driver;
        std::string address;
        std::string speed;
        // Hexadecimal text as in sysfs. In the table below, the values without the 0x1000 bit
        // (0x43 and 0x91) are the ones expected to have the multicast issue; a missing file is
        // expected to raise none.
        std::string flags;
        std::string usbSpeed = {};  // the USB device's speed file
        bool wireless = false;
    };

    void SetUp() override {
        fs::create_directories(net_);
        config_ = new wxFileConfig("Quillane", "", dir_.at("config"), "", wxCONFIG_USE_LOCAL_FILE);
        // Set() returns the configuration that was current before, which the caller has to delete.
        // From here on the new one is the global one, and TearDown deletes it the same way.
        delete wxConfigBase::Set(config_);
        vek_linux_set_interface_report_source(
            std::make_unique<Vek::Ethernet::SysfsEthernetReport>(net_.string()));
        // The callback captures the fixture, so it must be removed before the fixture goes. It
        // reads answer_ at the time of the call, which lets a test change the reply between two
        // checks.
        vek_linux_set_interface_issue_dialog([this](const wxString& message, bool offerIgnore) {
            shown_.push_back({message, offerIgnore});
            return answer_;
        });
    }

    void TearDown() override {
        vek_linux_set_interface_issue_dialog(nullptr);
        vek_linux_set_interface_report_source(nullptr);
        vek_linux_set_opener("");
        // Takes the test's configuration back out and deletes it. A wxFileConfig writes unsaved
        // changes when destroyed, so this has to happen while dir_ still exists.
        delete wxConfigBase::Set(nullptr);
    }

    // Builds the sysfs shape for one interface. For usb0 that is net/usb0 with its attribute files
    // and a device link to devices/usb0/usb0:1.0, which in turn holds the subsystem and driver
    // links. Call it before the check that should see the interface, because the list is kept
    // after the first read.
    void add(const Interface& i) {
        const fs::path dir = net_ / i.name;
        fs::create_directories(dir);
        write(dir / "address", i.address);
        write(dir / "speed", i.speed);
        write(dir / "flags", i.flags);
        if (i.wireless) {
            fs::create_directories(dir / "wireless");
        }
        // A virtual interface has no device link, and thus neither bus nor driver.
        if (i.subsystem.empty()) {
            return;
        }
        const fs::path usbDevice = fs::path(dir_.path()) / "devices" / i.name;
        const fs::path device = usbDevice / (i.name + ":1.0");
        fs::create_directories(device);
        fs::create_directory_symlink(device, dir / "device");
        // The bus folder is never created, so this link and the driver link dangle. Only the last
        // part of the link's own text can supply the name; code that followed the link would find
        // nothing.
        fs::create_directory_symlink("../../../bus/" + i.subsystem, device / "subsystem");
        if (!i.driver.empty()) {
            fs::create_directory_symlink("../../../bus/" + i.subsystem + "/drivers/" + i.driver,
                                         device / "driver");
        }
        // The bus speed belongs to the USB device, one level above the interface folder that the
        // device link points to. Cases without a usbSpeed get no such file.
        write(usbDevice / "speed", i.usbSpeed);
    }

    struct Shown {
        wxString message;
        bool offerIgnore;
    };

    // Declared first because net_ is built from its path; it is also destroyed last, after
    // everything that uses the folder.
    vek_test::TempDir dir_{"vek_interface_check_"};
    fs::path net_ = fs::path(dir_.path()) / "net";
    wxInitializer init_;
    wxFileConfig* config_ = nullptr;
    std::vector<Shown> shown_;
    VekInterfaceIssueChoice answer_ = VekInterfaceIssueChoice::CONTINUE;
};

// The same layout is judged in two ways: by a manager over a report captured as text, and by
// osx_check_network_interface over the fixture's own source. Both must agree with the table.
TEST_F(InterfaceCheck, JudgesLinkSpeedDriverAndMulticastFromSysfs) {
    const struct Case {
        Interface i;
        // The lower of link and USB speed: 1000 with a bus of 480 gives 480, and 1000 with 5000
        // stays 1000. The bus value 42 leaves the link's 1000 standing. 0 means no speed is known,
        // which is not an issue.
        float speed;
        bool speedIssue, driverIssue, multicastIssue;
    } cases[] = {
        {{"eth0", "pci", "igb", "00:1b:21:00:00:01", "1000", "0x1003"}, 1000, false, false, false},
        {{"eth1", "pci", "e100", "00:1b:21:00:00:02", "100", "0x1003"}, 100, true, false, false},
        {{"eth2", "pci", "", "00:1b:21:00:00:03", "10", "0x1003"}, 10, true, false, false},
        // A link that is down: the kernel gives no speed, which is no issue.
        {{"eth3", "pci", "igb", "00:1b:21:00:00:04", "", "0x1002"}, 0, false, false, false},
        {{"eth4", "pci", "igb", "00:1b:21:00:00:05", "1000", "0x1203"}, 1000, false, false, false},
        // The USB bus bounds what the link says, and stands in when it says nothing.
        {{"usb0", "usb", "r8152", "02:00:00:00:00:01", "1000", "0x1003", "480"}, 480, true, false,
         false},
        {{"usb1", "usb", "cdc_ncm", "02:00:00:00:00:02", "", "0x1003", "480"}, 480, true, false,
         false},
        {{"usb2", "usb", "r8152", "02:00:00:00:00:03", "1000", "0x1003", "5000"}, 1000, false,
         false, false},
        {{"usb3", "usb", "", "02:00:00:00:00:04", "1000", "0x1003", "42"}, 1000, false, true,
         false},
        {{"veth0", "", "", "ae:00:00:00:00:01", "10000", "0x1003"}, 10000, false, true, false},
        {{"wlan0", "pci", "iwlwifi", "02:00:00:00:00:05", "", "0x1003", "", true}, 0, false, true,
         false},
        {{"tun0", "", "", "", "10", "0x91"}, 10, true, true, true},
        {{"eth5", "pci", "igb", "00:1b:21:00:00:06", "1000", "0x43"}, 1000, false, false, true},
        {{"eth6", "pci", "igb", "00:1b:21:00:00:07", "1000", ""}, 1000, false, false, false},
    };
    // All interfaces have to be in place before the first check below, which reads the list once
    // for the whole loop.
    for (const Case& c : cases) {
        add(c.i);
    }
    std::string text;
    ASSERT_TRUE(Vek::Ethernet::SysfsEthernetReport(net_.string()).read(text));
    TextReport report(text);
    VEKGuiOSXInterfaceManager manager(&report);
    ASSERT_EQ(manager.size(), std::size(cases));
    for (const Case& c : cases) {
        const VEKGuiOSXInterface* i = manager.getInterface(c.i.name);
        ASSERT_NE(i, nullptr) << c.i.name;
        EXPECT_FLOAT_EQ(i->maxLinkSpeedMbps(), c.speed) << c.i.name;
        EXPECT_EQ(i->hasLinkSpeedIssue(), c.speedIssue) << c.i.name;
        EXPECT_EQ(i->hasEthernetDriverIssue(), c.driverIssue) << c.i.name;
        EXPECT_EQ(i->hasMulticastSupportIssue(), c.multicastIssue) << c.i.name;
        // The arguments after the name, as these tests use them: the first keeps the dialog away,
        // the second shows it even for an ignored interface, the third reads the list again. The
        // answer is whether there is any issue, dialog or not.
        EXPECT_EQ(osx_check_network_interface(c.i.name, true, false, false),
                  c.speedIssue || c.driverIssue || c.multicastIssue)
            << c.i.name;
    }
    EXPECT_TRUE(shown_.empty()) << "a quiet check showed a dialog";
    // Asking for the dialog makes no difference for a name that is not in the list.
    EXPECT_FALSE(osx_check_network_interface("eth9", false, true, false)) << "unknown interface";
    EXPECT_TRUE(shown_.empty());
}

TEST_F(InterfaceCheck, TheDialogNamesTheIssuesAndIgnoreSilencesIt) {
    add({"usb0", "usb", "r8152", "02:00:00:00:00:01", "100", "0x1003", "480"});
    answer_ = VekInterfaceIssueChoice::IGNORE;
    // The link's 100 is below the bus's 480, so 100 is the speed that the message has to name.
    EXPECT_TRUE(osx_check_network_interface("usb0", false, false, false));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].offerIgnore);
    EXPECT_EQ(shown_[0].message,
              "Your system is not running with the highest performance network.\n"
              "'r8152 (usb0)' has the following issues:\n\n"
              "- It has a maximum link speed of 100 Mbps which is below the recommended minimum "
              "speed of 1 Gbps.\n\n"
              "Click Help to open a website on USB Ethernet adaptor recommendations.\n"
              "Click Ignore to prevent showing this warning for 'r8152 (usb0)' in the future.");
    {
        // Flushed at once: the file reads it back.
        wxFileConfig stored("Quillane", "", dir_.at("config"), "", wxCONFIG_USE_LOCAL_FILE);
        bool ignore = false;
        // The key ends in the hardware address, not in the name usb0, so the choice stays with the
        // adaptor if its name changes.
        EXPECT_TRUE(stored.Read("IGNORE_INTERFACE_ISSUES_02:00:00:00:00:01", &ignore));
        EXPECT_TRUE(ignore);
    }

    // Ignored: selecting it again answers true without a dialog ...
    EXPECT_TRUE(osx_check_network_interface("usb0", false, false, false));
    EXPECT_EQ(shown_.size(), 1u);
    // ... the warning button still shows it, without Ignore.
    answer_ = VekInterfaceIssueChoice::CONTINUE;
    EXPECT_TRUE(osx_check_network_interface("usb0", false, true, false));
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_FALSE(shown_[1].offerIgnore);
    EXPECT_EQ(shown_[1].message.Find("Click Ignore"), wxNOT_FOUND);
    EXPECT_TRUE(shown_[1].message.EndsWith("adaptor recommendations."));

    // The choice outlives the program: a new list, the same preference.
    vek_linux_set_interface_report_source(
        std::make_unique<Vek::Ethernet::SysfsEthernetReport>(net_.string()));
    // Setting a source drops the list held so far, so the silence here can come only from the
    // stored preference.
    EXPECT_TRUE(osx_check_network_interface("usb0", false, false, false));
    EXPECT_EQ(shown_.size(), 2u);
}

// The preference is stored under the hardware address. Without one, Ignore is still offered but
// has nothing to be stored under, so the second check shows the dialog again.
TEST_F(InterfaceCheck, AnInterfaceWithoutAnAddressCanNeverBeIgnored) {
    add({"tun0", "", "", "", "", "0x91"});
    answer_ = VekInterfaceIssueChoice::IGNORE;
    EXPECT_TRUE(osx_check_network_interface("tun0", false, false, false));
    EXPECT_TRUE(osx_check_network_interface("tun0", false, false, false));
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_TRUE(shown_[1].offerIgnore);
    EXPECT_NE(shown_[1].message.Find("'Virtual interface (tun0)'"), wxNOT_FOUND);
    EXPECT_NE(shown_[1].message.Find("kernel-space Ethernet driver"), wxNOT_FOUND);
    EXPECT_NE(shown_[1].message.Find("multicast"), wxNOT_FOUND);
    EXPECT_EQ(read_file(dir_.at("config")).find("IGNORE"), std::string::npos);
}

TEST_F(InterfaceCheck, HelpOpensTheRecommendationsPage) {
    add({"veth0", "", "", "ae:00:00:00:00:01", "10000", "0x1003"});
    const std::string seen = dir_.at("seen");
    // The script writes to a temporary name and then renames it, so the wait below sees either no
    // file or the whole address. The stream is a temporary, closed at the end of this statement
    // and so before the script is run.
    std::ofstream(dir_.at("opener")) << "#!/bin/sh\nprintf '%s' \"$1\" > " << seen << ".tmp; mv "
                                     << seen << ".tmp " << seen << "\n";
    chmod(dir_.at("opener").c_str(), 0755);
    vek_linux_set_opener(dir_.at("opener"));
    answer_ = VekInterfaceIssueChoice::HELP;
    EXPECT_TRUE(osx_check_network_interface("veth0", false, false, false));
    // The opener runs as a process of its own, so its result has to be waited for.
    EXPECT_TRUE(vek_test::wait_until([&] { return !read_file(seen).empty(); }, 5000ms));
    EXPECT_EQ(wxString(read_file(seen)), vek_linux_interface_help_address());
    EXPECT_EQ(read_file(dir_.at("config")).find("IGNORE"), std::string::npos);
}

TEST_F(InterfaceCheck, TheListIsReadOnceAndAgainOnlyWhenRefreshed) {
    add({"eth0", "pci", "e100", "00:1b:21:00:00:01", "100", "0x1003"});
    EXPECT_TRUE(osx_check_network_interface("eth0", true, false, false));
    add({"veth0", "", "", "ae:00:00:00:00:01", "10000", "0x1003"});
    // veth0 has an issue, but the list was read before it was added, so it is still an unknown
    // interface.
    EXPECT_FALSE(osx_check_network_interface("veth0", true, false, false)) << "not read again";
    EXPECT_TRUE(osx_check_network_interface("veth0", true, false, true));
    fs::remove_all(net_);
    // The folder is gone, yet eth0 is still answered from the list in memory. The refresh below
    // replaces that list with an empty one.
    EXPECT_TRUE(osx_check_network_interface("eth0", true, false, false));
    EXPECT_FALSE(osx_check_network_interface("eth0", true, false, true)) << "no report: no records";
}

TEST_F(InterfaceCheck, AReportOfOtherShapesGivesNoRecordsAndTheFirstOfANameCounts) {
    const struct {
        const char* report;
        // False covers both no record and a record without issues. In the case with eth0 twice,
        // true proves that the first record's 100 is used and not the second's 1000; a speed of
        // "fast" counts as unknown.
        bool eth0Issue;
    } cases[] = {
        {"not json", false},
        {R"({"SPEthernetDataType":{"spethernet_BSD_Device_Name":"eth0"}})", false},
        {R"({"SPEthernetDataType":[1,null,{"spethernet_BSD_Device_Name":7}]})", false},
        {R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"eth0","spethernet_bus":"spethernet_pci_device","spethernet_max_link_speed":"100"},)"
         R"({"spethernet_BSD_Device_Name":"eth0","spethernet_bus":"spethernet_pci_device","spethernet_max_link_speed":"1000"}]})",
         true},
        {R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"eth0","spethernet_bus":"spethernet_pci_device","spethernet_max_link_speed":"fast","linux_interface_flags":-1}]})",
         false},
    };
    for (const auto& c : cases) {
        vek_linux_set_interface_report_source(std::make_unique<TextReport>(c.report));
        EXPECT_EQ(osx_check_network_interface("eth0", true, false, false), c.eth0Issue)
            << c.report;
    }
}

TEST_F(InterfaceCheck, AnotherThreadIsAnsweredFalseAndShownNothing) {
    add({"veth0", "", "", "ae:00:00:00:00:01", "10000", "0x1003"});
    bool answer = true;
    // Joined at once, so answer is written before it is read. It starts as true, so the false must
    // come from the call.
    std::thread([&] { answer = osx_check_network_interface("veth0", false, true, true); }).join();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(shown_.empty());
    // The same request from the main thread does show the dialog, which proves that the thread,
    // not the interface, was the reason above.
    EXPECT_TRUE(osx_check_network_interface("veth0", false, true, false));
    EXPECT_EQ(shown_.size(), 1u);
}

}  // namespace
