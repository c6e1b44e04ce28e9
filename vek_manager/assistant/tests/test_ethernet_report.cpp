// The Ethernet report: the rule that picks the engine's thread interval from
// its text, and the report Linux builds from sysfs (a folder laid out like
// /sys/class/net, and the real one).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "test_support/ts_temp_dir.h"
#include "vek_manager/assistant/ethernet_report.h"
#include "vek_manager/assistant/ethernet_report_linux.h"

namespace {

namespace fs = std::filesystem;
using Vek::Assistant::SysfsEthernetReport;
using Vek::Assistant::threadIntervalFromEthernetReport;

// Checks the rule on fixed texts and the Linux report on folders, then joins the two by feeding
// the report's text back into the rule. The first entry that has name, bus and driver, and whose
// name equals the one asked for, settles the result: 200 for the PCI bus or the NCM driver, 600
// for anything else. Text that does not parse or has another shape also ends at 600. The sysfs
// tests lay out the folder first, let SysfsEthernetReport read it and parse what it wrote, so they
// rely on the same JSON member names as the rule.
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
    // In the case with the missing driver, the first en0 entry is on PCI but incomplete, so the
    // second one, on USB with driver x, decides and gives 600. Had the incomplete entry counted,
    // the answer would be 200.
    for (const Case& c : cases) {
        EXPECT_EQ(threadIntervalFromEthernetReport(c.report, "en0"), c.interval) << c.what;
    }
    // Equal length too: a name with a NUL inside is not "en0".
    const char* nul =
        R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":"en0\u0000","spethernet_bus":"spethernet_pci_device","spethernet_driver":"x"}]})";
    // The raw literal leaves the escape to the JSON parser, which makes the name four characters
    // long against the three of en0. A comparison that stopped at the NUL would match this PCI
    // entry and give 200.
    EXPECT_EQ(threadIntervalFromEthernetReport(nul, "en0"), 600u);
}

// A folder laid out like /sys/class/net: each interface with a device gets
// the device's subsystem and driver links.
class SysfsReportTest : public ::testing::Test {
  protected:
    // An empty subsystem makes a virtual interface, and an empty driver makes a device without a
    // driver link.
    void interface(const std::string& name, const std::string& subsystem,
                   const std::string& driver) {
        const fs::path dir = fs::path(root_.path()) / name;
        fs::create_directories(dir);
        if (subsystem.empty()) {
            return;  // virtual: no device
        }
        const fs::path device = dir / "device";
        fs::create_directories(device);
        // Nothing here creates the link's target, and making a symlink does not need it. The
        // expected bus and driver names therefore have to come from the last part of the link's
        // own text.
        fs::create_directory_symlink("../../../bus/" + subsystem, device / "subsystem");
        if (!driver.empty()) {
            fs::create_directory_symlink("../../../bus/" + subsystem + "/drivers/" + driver,
                                         device / "driver");
        }
    }

    vek_test::TempDir root_{"vek_sysfs_net_"};
};

// The folders are made in another order than the one expected, so the name order has to come from
// the report.
TEST_F(SysfsReportTest, DescribesEveryInterfaceWithADeviceInNameOrder) {
    interface("usb0", "usb", "cdc_ncm");
    interface("eth0", "pci", "igb");
    interface("lo", "", "");
    interface("eth1", "pci", "");
    std::string report;
    ASSERT_TRUE(SysfsEthernetReport(root_.path()).read(report));

    Json::Value v;
    ASSERT_TRUE(JsonUtils::JsonCppParser::JsonParse(report, v)) << report;
    const Json::Value& entries = v["SPEthernetDataType"];
    // Four interfaces give three entries, as lo has no device. The check is fatal because the
    // lines below index up to entry 2.
    ASSERT_EQ(entries.size(), 3u) << report;
    EXPECT_EQ(entries[0]["spethernet_BSD_Device_Name"], "eth0");
    EXPECT_EQ(entries[0]["spethernet_bus"], "spethernet_pci_device");
    EXPECT_EQ(entries[0]["spethernet_driver"], "igb");
    EXPECT_EQ(entries[1]["spethernet_BSD_Device_Name"], "eth1");
    // A device without a driver is still listed, but with the member left out. The rule then
    // treats the entry as incomplete, which is why eth1 gets 600 below although it is on PCI.
    EXPECT_FALSE(entries[1].isMember("spethernet_driver"));
    EXPECT_EQ(entries[2]["spethernet_BSD_Device_Name"], "usb0");
    EXPECT_EQ(entries[2]["spethernet_bus"], "spethernet_usb_device");
    // The Linux name cdc_ncm is translated to the name the rule compares with, while igb goes
    // through unchanged. Without the translation usb0 would get 600, as its bus is not PCI.
    EXPECT_EQ(entries[2]["spethernet_driver"], "com.apple.driver.usb.cdc.ncm");

    EXPECT_EQ(threadIntervalFromEthernetReport(report, "eth0"), 200u);
    EXPECT_EQ(threadIntervalFromEthernetReport(report, "usb0"), 200u);
    EXPECT_EQ(threadIntervalFromEthernetReport(report, "eth1"), 600u) << "no driver: skipped";
    EXPECT_EQ(threadIntervalFromEthernetReport(report, "lo"), 600u);
}

TEST_F(SysfsReportTest, AFolderThatCannotBeReadGivesNoReport) {
    std::string report = "untouched";
    EXPECT_FALSE(SysfsEthernetReport(root_.at("missing")).read(report));
    // A failed read leaves the caller's string alone, so old text in it is no sign of success; the
    // return value has to be checked.
    EXPECT_EQ(report, "untouched");
}

TEST(SysfsReport, TheSystemsOwnFolderGivesAReportWithoutLoopback) {
    if (!fs::exists("/sys/class/net/lo")) {
        GTEST_SKIP() << "no /sys/class/net here";
    }
    std::string report;
    ASSERT_TRUE(SysfsEthernetReport().read(report));
    Json::Value v;
    ASSERT_TRUE(JsonUtils::JsonCppParser::JsonParse(report, v)) << report;
    // The array has to be there even on a machine where no interface has a device; the loop below
    // then has nothing to check.
    ASSERT_TRUE(v["SPEthernetDataType"].isArray());
    for (const Json::Value& e : v["SPEthernetDataType"]) {
        EXPECT_NE(e["spethernet_BSD_Device_Name"], "lo");
    }
}

}  // namespace
