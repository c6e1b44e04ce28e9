/*
 * Parses the report and walks its array to the first complete entry with the interface's name,
 * whose bus or driver then picks the interval. Every way out before such an entry, from a parse
 * error to the end of the array, gives the default. Nothing is kept between calls.
 */
#include "vek_manager/ethernet_report/ethernet_report.h"

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"

namespace Vek::Ethernet {

namespace {

constexpr const char* kRoot = kEthernetReportRoot;
constexpr const char* kName = kEthernetReportName;
constexpr const char* kBus = kEthernetReportBus;
constexpr const char* kDriver = kEthernetReportDriver;

// A member's text; empty for a member that is not a string.
std::string text(const Json::Value& entry, const char* key) {
    // The const lookup adds nothing to the entry; a missing key yields a null value, so its text
    // is empty.
    const Json::Value& v = entry[key];
    return v.isString() ? v.asString() : std::string();
}

}  // namespace

uint32_t threadIntervalFromEthernetReport(const std::string& report,
                                          const std::string& interfaceName) {
    Json::Value root;
    if (!JsonUtils::JsonCppParser::JsonParse(report, root) || !root.isObject()) {
        return kDefaultThreadIntervalUs;
    }
    // The object test above must come first: jsoncpp refuses a lookup by key on an array or a
    // number.
    const Json::Value& entries = root[kRoot];
    if (!entries.isArray()) {
        return kDefaultThreadIntervalUs;
    }
    for (const Json::Value& entry : entries) {
        if (!entry.isObject() || !entry.isMember(kName) || !entry.isMember(kBus) ||
            !entry.isMember(kDriver)) {
            continue;
        }
        if (text(entry, kName) != interfaceName) {
            continue;
        }
        if (text(entry, kBus) == kEthernetReportPciBus ||
            text(entry, kDriver) == kEthernetReportNcmDriver) {
            return kFastThreadIntervalUs;
        }
        return kDefaultThreadIntervalUs;
    }
    return kDefaultThreadIntervalUs;
}

}  // namespace Vek::Ethernet
