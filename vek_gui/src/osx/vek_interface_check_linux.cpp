/*
 * Turns the JSON Ethernet report into interface records and judges one of them, found by name, for
 * audio use. osx_check_network_interface drives it: it makes the manager over the shared report
 * source on first use, looks the record up, collects a line of text for each issue test that
 * fails, and may then put that text to the user and act on the answer. A record keeps its raw JSON
 * and reads it anew at each call, so a missing or mistyped member becomes empty text, false or
 * zero instead of an error. Source, manager and dialog are shared by the whole process without a
 * lock.
 */
#include "vek_gui/src/osx/vek_interface_check_linux.h"

#include <wx/config.h>
#include <wx/thread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "vek_gui/src/osx/vek_opener_linux.h"
#include "vek_manager/ethernet_report/ethernet_report_linux.h"

#ifndef VEK_QUILLANE_WEB_SITE
// Has to be a string literal, because the help address is made by joining it to the path's literal
// at compile time.
#define VEK_QUILLANE_WEB_SITE "https://www.velmorin.example"
#endif

namespace VE = Vek::Ethernet;

namespace {

// The interface flags of the kernel (linux/if.h).
constexpr uint64_t kIffAllMulti = 0x200;
constexpr uint64_t kIffMulticast = 0x1000;

// A USB speed class as the report spells it, with the Mbit/s its bus can carry at most.
struct UsbSpeedClass {
    const char* name;
    float mbps;
};
constexpr UsbSpeedClass kUsbSpeedClasses[] = {{"low_speed", 1.5f},
                                              {"full_speed", 12.0f},
                                              {"high_speed", 480.0f},
                                              {"super_speed", 5000.0f},
                                              {"super_speed_plus", 10000.0f}};

// Both made on first use, on the main thread only.
std::unique_ptr<VE::EthernetReportSource> g_source;
// Keeps a bare pointer to the object in g_source, so it has to go first whenever that object is
// replaced.
std::unique_ptr<VEKGuiOSXInterfaceManager> g_interfaceManager;
VekInterfaceIssueDialog g_dialog;

// Also makes the system's source anew after a null one was handed in, which is how the default
// comes back.
VE::EthernetReportSource* reportSource() {
    if (g_source == nullptr) {
        g_source = std::make_unique<VE::SysfsEthernetReport>();
    }
    return g_source.get();
}

// The object test comes first because jsoncpp does not allow a member lookup on a value such as a
// number or an array. A missing member reads as JSON null and so gives empty text, as does a
// member that is a number.
std::string memberText(const Json::Value& entry, const char* member) {
    if (!entry.isObject()) {
        return {};
    }
    const Json::Value& v = entry[member];
    return v.isString() ? v.asString() : std::string();
}

// Only a JSON true counts; a 1 or the text "true" reads as false.
bool memberTrue(const Json::Value& entry, const char* member) {
    if (!entry.isObject()) {
        return false;
    }
    const Json::Value& v = entry[member];
    return v.isBool() && v.asBool();
}

}  // namespace

// --- VEKGuiOSXInterface ---------------------------------------------------------------------

VEKGuiOSXInterface::VEKGuiOSXInterface(Json::Value entry) : entry_(std::move(entry)) {}

wxString VEKGuiOSXInterface::getJsonValue(const char* member) const {
    return wxString::FromUTF8(memberText(entry_, member));
}

wxString VEKGuiOSXInterface::bsdName() const { return getJsonValue(VE::kEthernetReportName); }

wxString VEKGuiOSXInterface::productName() const {
    const wxString product = getJsonValue(VE::kEthernetReportProductName);
    if (!product.empty()) {
        return product;
    }
    // Tested before the wireless mark, so a record that carries both is called virtual.
    if (memberTrue(entry_, VE::kEthernetReportLinuxNoDevice)) {
        return "Virtual interface";
    }
    return memberTrue(entry_, VE::kEthernetReportLinuxWireless) ? "Wireless interface"
                                                                 : "Network interface";
}

wxString VEKGuiOSXInterface::macAddress() const {
    return getJsonValue(VE::kEthernetReportMacAddress);
}

bool VEKGuiOSXInterface::isBuiltInDevice() const {
    return memberText(entry_, VE::kEthernetReportBus) == VE::kEthernetReportPciBus;
}

float VEKGuiOSXInterface::maxLinkSpeedMbps() const {
    // The Linux report gives the kernel's figure as plain decimal text.
    const std::string text = memberText(entry_, VE::kEthernetReportMaxLinkSpeed);
    // Text that does not begin with a number also gives 0 and so counts as unknown.
    float speed = text.empty() ? 0.0f : std::strtof(text.c_str(), nullptr);
    if (memberText(entry_, VE::kEthernetReportBus) == VE::kEthernetReportUsbBus) {
        // A USB adaptor cannot carry more than its bus, whatever its link says.
        const std::string speedClass = memberText(entry_, VE::kEthernetReportUsbDeviceSpeed);
        for (const UsbSpeedClass& c : kUsbSpeedClasses) {
            if (speedClass == c.name) {
                // The bus figure stands in for an unknown link speed and otherwise caps it: a link
                // of 1000 on a high_speed bus gives 480, one of 100 stays 100, and no figure on a
                // super_speed bus gives 5000. A class that is not in the table leaves the link's
                // figure as it is.
                speed = speed <= 0.0f ? c.mbps : std::min(speed, c.mbps);
                break;
            }
        }
    }
    return speed;
}

bool VEKGuiOSXInterface::hasLinkSpeedIssue() const {
    const float speed = maxLinkSpeedMbps();
    // An unknown speed is no issue, and exactly 1000 passes. A gigabit USB adaptor on a high_speed
    // bus fails, since it is judged by its 480.
    return speed > 0.0f && speed < 1000.0f;
}

bool VEKGuiOSXInterface::hasEthernetDriverIssue() const {
    // These marks are looked at before the bus, so a wireless card on PCI is an issue although it
    // is built in.
    if (memberTrue(entry_, VE::kEthernetReportLinuxNoDevice) ||
        memberTrue(entry_, VE::kEthernetReportLinuxWireless)) {
        return true;
    }
    // A PCI device passes even when the report names no driver for it; for any other bus, or none,
    // an empty driver text is the issue.
    if (isBuiltInDevice()) {
        return false;
    }
    return memberText(entry_, VE::kEthernetReportDriver).empty();
}

bool VEKGuiOSXInterface::hasMulticastSupportIssue() const {
    if (!entry_.isObject()) {
        return false;
    }
    const Json::Value& flags = entry_[VE::kEthernetReportLinuxFlags];
    // Flags that are missing, negative or given as text are unknown, and unknown is not held
    // against the interface.
    if (!flags.isUInt64()) {
        return false;
    }
    // One of the two bits is enough: 0x1003 leaves 0x1000 and passes, while 0x3 leaves 0 and is an
    // issue.
    return (flags.asUInt64() & (kIffMulticast | kIffAllMulti)) == 0;
}

// Built on the MAC text and not the name, so the choice follows an adaptor that comes back under
// another name. Interfaces with the same MAC text share one choice.
wxString VEKGuiOSXInterface::createPreferencesKey() const {
    const wxString mac = macAddress();
    if (mac.empty()) {
        return {};
    }
    return wxString::Format("IGNORE_INTERFACE_ISSUES_%s", mac);
}

void VEKGuiOSXInterface::setIgnoreIssues(bool ignore) {
    const wxString key = createPreferencesKey();
    wxConfigBase* config = wxConfigBase::Get();
    if (key.empty() || config == nullptr) {
        return;
    }
    config->Write(key, ignore);
    config->Flush();
}

bool VEKGuiOSXInterface::isIgnoreIssues() const {
    const wxString key = createPreferencesKey();
    wxConfigBase* config = wxConfigBase::Get();
    if (key.empty() || config == nullptr) {
        return false;
    }
    bool ignore = false;
    // Both halves are needed: a key that was never written makes Read answer false, which means
    // not ignored.
    return config->Read(key, &ignore) && ignore;
}

// --- VEKGuiOSXInterfaceManager --------------------------------------------------------------

VEKGuiOSXInterfaceManager::VEKGuiOSXInterfaceManager(VE::EthernetReportSource* source)
    : source_(source) {
    updateInterfaces();
}

void VEKGuiOSXInterfaceManager::updateInterfaces() {
    std::string text;
    const bool read = source_ != nullptr && source_->read(text);
    // Destroys the old records even when the reading failed, so pointers from getInterface are
    // invalid after any update. After a failure the list stays empty, and checks answer false
    // until one of them asks for a refresh.
    interfaces_.clear();
    if (!read) {
        std::fprintf(stderr, "updateInterfaces: no Ethernet report\n");
        return;
    }
    Json::Value root;
    if (!JsonUtils::JsonCppParser::JsonParse(text, root) || !root.isObject()) {
        std::fprintf(stderr, "updateInterfaces: failed parsing the Ethernet report\n");
        return;
    }
    const Json::Value& entries = root[VE::kEthernetReportRoot];
    // A report without the list is taken as one with no interfaces, and nothing is printed.
    if (!entries.isArray()) {
        return;
    }
    for (const Json::Value& entry : entries) {
        interfaces_.push_back(std::make_unique<VEKGuiOSXInterface>(entry));
    }
}

// The pointer belongs to the manager and lasts until its next update; a caller that needs the
// record for longer has to copy it.
const VEKGuiOSXInterface* VEKGuiOSXInterfaceManager::getInterface(const wxString& bsdName) const {
    for (const auto& i : interfaces_) {
        if (i->bsdName() == bsdName) {
            return i.get();
        }
    }
    return nullptr;
}

// --- The check ------------------------------------------------------------------------------

void vek_linux_set_interface_issue_dialog(VekInterfaceIssueDialog dialog) {
    g_dialog = std::move(dialog);
}

void vek_linux_set_interface_report_source(std::unique_ptr<VE::EthernetReportSource> source) {
    // Dropped before the source is replaced, since the manager would otherwise point at a deleted
    // object.
    g_interfaceManager.reset();
    g_source = std::move(source);
}

wxString vek_linux_interface_help_address() {
    return VEK_QUILLANE_WEB_SITE "/usb-ethernet-adaptor-recommendations";
}

bool osx_check_network_interface(const wxString& bsdName, bool quiet, bool force, bool refresh) {
    if (!wxIsMainThread()) {
        return false;
    }
    if (g_interfaceManager == nullptr) {
        // The constructor reads the report, so a first check with refresh set does not read it
        // twice.
        g_interfaceManager = std::make_unique<VEKGuiOSXInterfaceManager>(reportSource());
    } else if (refresh) {
        g_interfaceManager->updateInterfaces();
    }
    const VEKGuiOSXInterface* found = g_interfaceManager->getInterface(bsdName);
    if (found == nullptr) {
        return false;
    }
    // A copy: while the dialog runs its own loop the window's refreshes may
    // read the report again and replace every record.
    VEKGuiOSXInterface interface = *found;

    wxString issues;
    if (interface.hasLinkSpeedIssue()) {
        // The speed is cut to whole Mbit/s for the text: 1.5 is shown as 1.
        issues += wxString::Format(
            "- It has a maximum link speed of %d Mbps which is below the recommended minimum "
            "speed of 1 Gbps.\n\n",
            static_cast<int>(interface.maxLinkSpeedMbps()));
    }
    if (interface.hasEthernetDriverIssue()) {
        issues += "- It does not have a kernel-space Ethernet driver.\n\n";
    }
    if (interface.hasMulticastSupportIssue()) {
        issues += "- It does not support receiving multicast network packets.\n\n";
    }
    const bool hasIssues = !issues.empty();
    // A quiet check returns before the ignore setting is read, so an ignored interface still
    // counts as having issues.
    if (!hasIssues || quiet) {
        return hasIssues;
    }
    // Read once and used twice: it skips the dialog unless force is set, and in a forced dialog it
    // leaves out the Ignore offer, which would change nothing.
    const bool ignored = interface.isIgnoreIssues();
    if (!force && ignored) {
        return true;
    }
    wxString message = wxString::Format(
        "Your system is not running with the highest performance network.\n'%s (%s)' has the "
        "following issues:\n\n",
        interface.productName(), interface.bsdName());
    message += issues;
    message += "Click Help to open a website on USB Ethernet adaptor recommendations.";
    if (!ignored) {
        message += wxString::Format(
            "\nClick Ignore to prevent showing this warning for '%s (%s)' in the future.",
            interface.productName(), interface.bsdName());
    }
    const VekInterfaceIssueChoice choice =
        g_dialog ? g_dialog(message, !ignored) : VekInterfaceIssueChoice::CONTINUE;
    switch (choice) {
        case VekInterfaceIssueChoice::HELP:
            // A browser that does not start is the opener's to report.
            (void)vek_linux_open(vek_linux_interface_help_address().ToStdString());
            break;
        case VekInterfaceIssueChoice::IGNORE:
            // Writing through the copy is enough, because the choice is kept in the configuration
            // under the MAC key and not in the record.
            interface.setIgnoreIssues(true);
            break;
        case VekInterfaceIssueChoice::CONTINUE:
            break;
    }
    return true;
}
