/*
 * Gathers the interface names under the class folder, follows the sysfs links of each to build its
 * JSON entry, and writes the document in one step at the end. Apart from the folder path no state
 * is kept, so each read looks at sysfs afresh.
 */
#include "vek_manager/assistant/ethernet_report_linux.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"

namespace Vek::Assistant {

namespace fs = std::filesystem;

namespace {

// The last part of where a sysfs link points: "pci" for
// ../../../bus/pci; empty when it is no link.
std::string linkTarget(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    // A missing link and an unreadable one both come back empty, and read then leaves that field
    // out.
    return ec ? std::string() : target.filename().string();
}

std::string reportDriverName(const std::string& driver) {
    return driver == "cdc_ncm" ? std::string(kEthernetReportNcmDriver) : driver;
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
        // A directory walk has no defined order; the set sorts the names.
        names.insert(it->path().filename().string());
    }
    Json::Value entries(Json::arrayValue);
    for (const std::string& name : names) {
        const fs::path device = fs::path(classFolder_) / name / "device";
        // With ec a failed check gives false instead of throwing, so an interface that vanished
        // after the listing is skipped.
        if (!fs::exists(device, ec)) {
            continue;
        }
        Json::Value entry(Json::objectValue);
        entry["spethernet_BSD_Device_Name"] = name;
        const std::string subsystem = linkTarget(device / "subsystem");
        if (!subsystem.empty()) {
            entry["spethernet_bus"] = "spethernet_" + subsystem + "_device";
        }
        // A link ending in bus/pci/drivers/e1000e gives "e1000e".
        const std::string driver = linkTarget(device / "driver");
        if (!driver.empty()) {
            entry["spethernet_driver"] = reportDriverName(driver);
        }
        entries.append(entry);
    }
    Json::Value root(Json::objectValue);
    // Without devices the key is still written, with an empty array.
    root["SPEthernetDataType"] = entries;
    report = JsonUtils::JsonCppParser::JsonWrite(root);
    return !report.empty();
}

}  // namespace Vek::Assistant
