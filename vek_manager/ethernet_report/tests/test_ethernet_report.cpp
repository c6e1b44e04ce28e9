// The Ethernet report: the rule that picks the engine's thread interval from
// its text, and the report Linux builds from sysfs (folders laid out like
// /sys/class/net and /sys/devices, and the real ones).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "test_support/ts_temp_dir.h"
#include "vek_manager/ethernet_report/ethernet_report.h"
#include "vek_manager/ethernet_report/ethernet_report_linux.h"

namespace {

namespace fs = std::filesystem;
using Vek::Ethernet::SysfsEthernetReport;
using Vek::Ethernet::threadIntervalFromEthernetReport;

// Every case asks for "en0", and the intervals are written out as numbers so that a changed
// constant shows up here. In the cases on skipping and on the first match, the entry that must not
// decide would give the other answer: the incomplete "en0" on the PCI bus would yield 200, while
// the complete one behind it yields 600.
TEST(EthernetReport, TheFirstCompleteEntryWithTheNameDecides) {
    struct Case {
        const char* what;
        const char* report;
        uint32_t interval;
    } cases[] = {
        {"PCI bus",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_pci_device","spethernet_driver":"x"}]})",
         200},
        {"NCM driver on another bus",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_usb_device","spethernet_driver":"com.apple.driver.usb.cdc.ncm"}]})",
         200},
        {"neither",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_usb_device","spethernet_driver":"x"}]})",
         600},
        {"an entry lacking its driver is skipped though its name matches",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_pci_device"},)"
         R"({"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_usb_device","spethernet_driver":"x"}]})",
         600},
        {"the first match ends the walk",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0","spethernet_bus":"b","spethernet_driver":"x"},)"
         R"({"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_pci_device","spethernet_driver":"x"}]})",
         600},
        {"other names are passed over",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en00","spethernet_bus":"spethernet_pci_device","spethernet_driver":"x"},)"
         R"({"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_pci_device","spethernet_driver":"x"}]})",
         200},
        {"mistyped members match nothing",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0","spethernet_bus":1,"spethernet_driver":[]}]})",
         600},
        {"not an array", R"({"SPEthernetDataType":{"spethernet_BSD_Device_Name":"en0"}})", 600},
        {"empty array", R"({"SPEthernetDataType":[]})", 600},
        {"elements of other kinds", R"({"SPEthernetDataType":[1,"en0",null]})", 600},
        {"no member", R"({"other":[]})", 600},
        {"root not an object", R"(["SPEthernetDataType"])", 600},
        {"not JSON", "SPEthernetDataType", 600},
        {"text after the document",
         R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0","spethernet_bus":"spethernet_pci_device","spethernet_driver":"x"}]} x)",
         600},
        {"empty", "", 600},
    };
    for (const Case& c : cases) {
        // The case's description goes into the failure message, since all cases share this one
        // line.
        EXPECT_EQ(threadIntervalFromEthernetReport(c.report, "en0"), c.interval) << c.what;
    }
    // Equal length too: a name with a NUL inside is not "en0".
    const char* nul =
        R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0\u0000","spethernet_bus":"spethernet_pci_device","spethernet_driver":"x"}]})";
    // Cut off at the NUL, the name would match and the PCI bus would give 200; 600 shows that the
    // whole string, four characters against three, is compared.
    EXPECT_EQ(threadIntervalFromEthernetReport(nul, "en0"), 600u);
}

// A folder laid out like /sys/class/net, with the devices the interfaces'
// "device" links point to beside it as in /sys/devices.
class SysfsReportTest : public ::testing::Test {
  protected:
    // What one interface looks like in the folder. Apart from the name, an empty text leaves out
    // its file or link, which is how a test asks for a member the kernel does not give.
    struct Interface {
        std::string name;
        std::string subsystem;  // empty: no device behind it
        std::string driver;
        std::string address;
        std::string speed;  // the file's text; empty: no file
        std::string flags;
    };

    // Lays out one interface and returns its device folder, or an empty path without a device. The
    // device sits one level down, "usb0" giving devices/usb0/usb0:1.0, so that its parent can play
    // the USB device that holds "product" and "speed".
    fs::path interface(const Interface& i) {
        const fs::path dir = net_ / i.name;
        fs::create_directories(dir);
        write(dir / "address", i.address);
        write(dir / "speed", i.speed);
        write(dir / "flags", i.flags);
        if (i.subsystem.empty()) {
            return {};
        }
        const fs::path device = fs::path(root_.path()) / "devices" / i.name / (i.name + ":1.0");
        fs::create_directories(device);
        // This link has to resolve: the report checks it with exists(), which follows links, and
        // finds the USB device through its canonical path.
        fs::create_directory_symlink(device, dir / "device");
        // The target is never created. The report reads only the link's own text and keeps the
        // last part, "pci" from ../../../bus/pci, so a dangling link is enough here and for the
        // driver.
        fs::create_directory_symlink("../../../bus/" + i.subsystem, device / "subsystem");
        if (!i.driver.empty()) {
            fs::create_directory_symlink("../../../bus/" + i.subsystem + "/drivers/" + i.driver,
                                         device / "driver");
        }
        return device;
    }

    // The line end is added as sysfs attributes have one, so the report has to strip it before it
    // compares or parses the text.
    static void write(const fs::path& file, const std::string& text) {
        if (!text.empty()) {
            std::ofstream(file) << text << "\n";
        }
    }

    // Reads the laid-out folder and returns the array of entries. The checks are EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    Json::Value report() {
        std::string text;
        EXPECT_TRUE(SysfsEthernetReport(net_.string()).read(text));
        Json::Value v;
        EXPECT_TRUE(JsonUtils::JsonCppParser::JsonParse(text, v)) << text;
        // Kept for the tests that pick an interval from the same text, and for failure messages.
        text_ = text;
        return v["SPEthernetDataType"];
    }

    vek_test::TempDir root_{"vek_sysfs_net_"};
    // Built from root_, so it must stay declared after it. The folder itself first appears when
    // interface() creates one below it.
    fs::path net_ = fs::path(root_.path()) / "net";
    std::string text_;
};

TEST_F(SysfsReportTest, DescribesEveryInterfaceInNameOrder) {
    // Created out of order on purpose: the report sorts the names, so the entries come back as
    // eth0, eth1, lo, usb0, and the indices below rely on that.
    interface({"usb0", "usb", "cdc_ncm", "02:00:00:00:00:01", "", "0x1003"});
    interface({"eth0", "pci", "igb", "00:1B:21:0a:0b:0c", "1000", "0x1003"});
    interface({"lo", "", "", "00:00:00:00:00:00", "", "0x9"});
    // A speed of "-1" parses as a number but is not above zero, so the member is left out just as
    // for a missing file.
    interface({"eth1", "pci", "", "", "-1", ""});
    const Json::Value entries = report();
    ASSERT_EQ(entries.size(), 4u) << text_;

    const Json::Value& eth0 = entries[0];
    EXPECT_EQ(eth0["spethernet_BSD_Device_Name"], "eth0");
    EXPECT_EQ(eth0["spethernet_bus"], "spethernet_pci_device");
    EXPECT_EQ(eth0["spethernet_driver"], "igb");
    // Off USB no "product" file is looked at, so the driver's name stands in.
    EXPECT_EQ(eth0["spethernet_product_name"], "igb");
    EXPECT_EQ(eth0["spethernet_mac_address"], "00:1B:21:0a:0b:0c");
    EXPECT_EQ(eth0["spethernet_max_link_speed"], "1000");
    // The flags text is read in base 16, prefix included: "0x1003" becomes 4099.
    EXPECT_EQ(eth0["linux_interface_flags"].asUInt64(), 0x1003u);
    EXPECT_FALSE(eth0.isMember("linux_no_device"));
    EXPECT_FALSE(eth0.isMember("linux_wireless"));

    const Json::Value& eth1 = entries[1];
    EXPECT_EQ(eth1["spethernet_BSD_Device_Name"], "eth1");
    for (const char* absent : {"spethernet_driver", "spethernet_mac_address",
                               "spethernet_max_link_speed", "linux_interface_flags"}) {
        EXPECT_FALSE(eth1.isMember(absent)) << absent << ": " << text_;
    }

    const Json::Value& lo = entries[2];
    EXPECT_EQ(lo["spethernet_BSD_Device_Name"], "lo");
    EXPECT_EQ(lo["linux_no_device"], true);
    EXPECT_FALSE(lo.isMember("spethernet_bus"));
    EXPECT_EQ(lo["linux_interface_flags"].asUInt64(), 0x9u);

    const Json::Value& usb0 = entries[3];
    EXPECT_EQ(usb0["spethernet_bus"], "spethernet_usb_device");
    EXPECT_EQ(usb0["spethernet_driver"], "com.apple.driver.usb.cdc.ncm");
    EXPECT_FALSE(usb0.isMember("spethernet_max_link_speed")) << "unknown speed";

    // eth0 gets the short interval through its bus, usb0 through its driver, as the USB bus alone
    // would not do. eth1 is on PCI too, but without a driver member its entry is incomplete.
    EXPECT_EQ(threadIntervalFromEthernetReport(text_, "eth0"), 200u);
    EXPECT_EQ(threadIntervalFromEthernetReport(text_, "usb0"), 200u);
    EXPECT_EQ(threadIntervalFromEthernetReport(text_, "eth1"), 600u) << "no driver: skipped";
    EXPECT_EQ(threadIntervalFromEthernetReport(text_, "lo"), 600u) << "no device: skipped";
}

TEST_F(SysfsReportTest, AUsbAdaptorNamesItsProductAndSpeedClassFromTheUsbDevice) {
    const struct {
        const char* file;
        const char* speedClass;  // null: none
    } cases[] = {{"1.5", "low_speed"},       {"12", "full_speed"},
                 {"480", "high_speed"},      {"5000", "super_speed"},
                 {"10000", "super_speed_plus"}, {"20000", "super_speed_plus"},
                 {"42", nullptr}};
    for (const auto& c : cases) {
        // Each case starts from an empty tree, because creating the "device" link again over an
        // existing one would throw. interface() makes the missing folders anew.
        fs::remove_all(root_.path());
        const fs::path usbInterface =
            interface({"usb0", "usb", "r8152", "02:00:00:00:00:01", "100", "0x1003"});
        // Written after interface(), which creates the parent folder; the stream would not create
        // it.
        write(usbInterface.parent_path() / "product", "USB 10/100/1000 LAN");
        write(usbInterface.parent_path() / "speed", c.file);
        const Json::Value entries = report();
        ASSERT_EQ(entries.size(), 1u) << text_;
        // The product text replaces the driver's name, which is stored under the same member
        // first.
        EXPECT_EQ(entries[0]["spethernet_product_name"], "USB 10/100/1000 LAN");
        EXPECT_EQ(entries[0]["spethernet_driver"], "r8152");
        if (c.speedClass != nullptr) {
            EXPECT_EQ(entries[0]["spethernet_usb_device_speed"], c.speedClass) << c.file;
        } else {
            EXPECT_FALSE(entries[0].isMember("spethernet_usb_device_speed")) << c.file;
        }
    }
}

TEST_F(SysfsReportTest, AWirelessInterfaceIsFlagged) {
    interface({"wlan0", "pci", "iwlwifi", "02:00:00:00:00:02", "", "0x1003"});
    // Only the folder's existence counts, so it can stay empty. It belongs to the interface,
    // beside "device", not inside it.
    fs::create_directories(net_ / "wlan0" / "wireless");
    const Json::Value entries = report();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["linux_wireless"], true);
}

// The walk fails before anything is assigned, so the caller's string keeps its old value.
TEST_F(SysfsReportTest, AFolderThatCannotBeReadGivesNoReport) {
    std::string report = "untouched";
    EXPECT_FALSE(SysfsEthernetReport(root_.at("missing")).read(report));
    EXPECT_EQ(report, "untouched");
}

TEST(SysfsReport, TheSystemsOwnFolderGivesAReportWithLoopbackFlagged) {
    if (!fs::exists("/sys/class/net/lo")) {
        GTEST_SKIP() << "no /sys/class/net here";
    }
    std::string report;
    ASSERT_TRUE(SysfsEthernetReport().read(report));
    Json::Value v;
    ASSERT_TRUE(JsonUtils::JsonCppParser::JsonParse(report, v)) << report;
    ASSERT_TRUE(v["SPEthernetDataType"].isArray());
    bool sawLoopback = false;
    for (const Json::Value& e : v["SPEthernetDataType"]) {
        if (e["spethernet_BSD_Device_Name"] == "lo") {
            sawLoopback = true;
            EXPECT_EQ(e["linux_no_device"], true) << report;
            // Masked because other bits, such as the one for an interface that is up, may be set
            // as well: 0x9 & 0x8 is 0x8.
            EXPECT_EQ(e["linux_interface_flags"].asUInt64() & 0x8u, 0x8u) << "IFF_LOOPBACK";
        }
    }
    // Without this the loop would pass on a report that lacks "lo" altogether.
    EXPECT_TRUE(sawLoopback) << report;
}

}  // namespace
