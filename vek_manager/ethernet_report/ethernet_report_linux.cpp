#include "vek_manager/ethernet_report/ethernet_report_linux.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"

namespace Vek::Ethernet {

namespace fs = std::filesystem;

namespace {

// sysfs attributes are one short line; more than this is not one of them.
constexpr std::streamsize kAttributeLimit = 256;

// The last part of where a sysfs link points: "pci" for
// ../../../bus/pci; empty when it is no link.
std::string linkTarget(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

// An attribute's text without its line end; empty when it cannot be read
// (the kernel answers some reads with an error, "speed" of a down link).
std::string attribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string text(static_cast<size_t>(kAttributeLimit), '\0');
    in.read(text.data(), kAttributeLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

// A whole number in the given base, the entire text; false otherwise.
bool number(const std::string& text, int base, long long& out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || end != text.c_str() + text.size()) {
        return false;
    }
    out = value;
    return true;
}

std::string reportDriverName(const std::string& driver) {
    return driver == "cdc_ncm" ? std::string(kEthernetReportNcmDriver) : driver;
}

// The classes of the USB "speed" attribute (Mbit/s).
std::string usbSpeedClass(const std::string& speed) {
    if (speed == "1.5") return "low_speed";
    if (speed == "12") return "full_speed";
    if (speed == "480") return "high_speed";
    if (speed == "5000") return "super_speed";
    if (speed == "10000" || speed == "20000") return "super_speed_plus";
    return {};
}

// A network interface's device on USB is one interface of a USB device; the
// device itself, with its product and speed, is the folder above.
void describeUsbDevice(const fs::path& device, Json::Value& entry) {
    std::error_code ec;
    const fs::path usbInterface = fs::canonical(device, ec);
    if (ec) {
        return;
    }
    const fs::path usbDevice = usbInterface.parent_path();
    const std::string product = attribute(usbDevice / "product");
    if (!product.empty()) {
        entry[kEthernetReportProductName] = product;
    }
    const std::string speedClass = usbSpeedClass(attribute(usbDevice / "speed"));
    if (!speedClass.empty()) {
        entry[kEthernetReportUsbDeviceSpeed] = speedClass;
    }
}

Json::Value describe(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    Json::Value entry(Json::objectValue);
    entry[kEthernetReportName] = name;
    const std::string address = attribute(dir / "address");
    if (!address.empty()) {
        entry[kEthernetReportMacAddress] = address;
    }
    long long value = 0;
    if (number(attribute(dir / "speed"), 10, value) && value > 0) {
        entry[kEthernetReportMaxLinkSpeed] = std::to_string(value);
    }
    if (number(attribute(dir / "flags"), 16, value) && value >= 0) {
        entry[kEthernetReportLinuxFlags] = static_cast<Json::UInt64>(value);
    }
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) {
        entry[kEthernetReportLinuxWireless] = true;
    }
    const fs::path device = dir / "device";
    if (!fs::exists(device, ec)) {
        entry[kEthernetReportLinuxNoDevice] = true;
        return entry;
    }
    const std::string subsystem = linkTarget(device / "subsystem");
    if (!subsystem.empty()) {
        entry[kEthernetReportBus] = "spethernet_" + subsystem + "_device";
    }
    const std::string driver = linkTarget(device / "driver");
    if (!driver.empty()) {
        entry[kEthernetReportDriver] = reportDriverName(driver);
        entry[kEthernetReportProductName] = driver;
    }
    if (subsystem == "usb") {
        describeUsbDevice(device, entry);
    }
    return entry;
}

}  // namespace

SysfsEthernetReport::SysfsEthernetReport(std::string classFolder)
    : classFolder_(std::move(classFolder)) {}

bool SysfsEthernetReport::read(std::string& report) {
    std::error_code ec;
    fs::directory_iterator it(classFolder_, ec);
    if (ec) {
        return false;
    }
    std::set<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return false;
        }
        names.insert(it->path().filename().string());
    }
    Json::Value entries(Json::arrayValue);
    for (const std::string& name : names) {
        entries.append(describe(fs::path(classFolder_) / name, name));
    }
    Json::Value root(Json::objectValue);
    root[kEthernetReportRoot] = entries;
    report = JsonUtils::JsonCppParser::JsonWrite(root);
    return !report.empty();
}

}  // namespace Vek::Ethernet
