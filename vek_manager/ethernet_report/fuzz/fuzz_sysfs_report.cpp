// The interfaces' sysfs folders that the Linux Ethernet report is built
// from: their names and where their device's subsystem and driver links
// point, and the text of their attributes, are the kernel's and the
// drivers' words. The input gives up to four interfaces as name, subsystem,
// driver and then the texts of "address", "speed" and "flags" (split at
// 0xFF; a name that cannot be a folder of its own is skipped), laid out as
// /sys/class/net lays them out. The report built from them always reads back as JSON, and
// the engine's interval from it is one it knows.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "vek_manager/ethernet_report/ethernet_report.h"
#include "vek_manager/ethernet_report/ethernet_report_linux.h"

namespace {

namespace fs = std::filesystem;

// A folder of the run's own, removed when the run ends.
struct Folder {
    std::string path;
    Folder() {
        char pattern[] = "/tmp/vek_fuzz_sysfs_report_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        path = made;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const std::string& root() {
    static const Folder folder;
    return folder.path;
}

bool usable(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() < 64 &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path net = fs::path(root()) / "net";
    std::error_code ec;
    fs::remove_all(net, ec);
    fs::create_directories(net, ec);
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() <= 24; ++i) {
        if (data[i] == 0xFF) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < words.size(); i += 6) {
        const std::string& name = words[i];
        if (!usable(name)) {
            continue;
        }
        const fs::path device = net / name / "device";
        fs::create_directories(device, ec);
        const std::string subsystem = i + 1 < words.size() ? words[i + 1] : std::string();
        const std::string driver = i + 2 < words.size() ? words[i + 2] : std::string();
        if (!subsystem.empty() && subsystem.find('\0') == std::string::npos) {
            (void)symlink(("../../../bus/" + subsystem).c_str(), (device / "subsystem").c_str());
        }
        if (!driver.empty() && driver.find('\0') == std::string::npos) {
            (void)symlink(("../../../drivers/" + driver).c_str(), (device / "driver").c_str());
        }
        const char* attributes[] = {"address", "speed", "flags"};
        for (size_t a = 0; a < 3 && i + 3 + a < words.size(); ++a) {
            std::ofstream(net / name / attributes[a], std::ios::binary) << words[i + 3 + a];
        }
        names.push_back(name);
    }
    std::string report;
    if (!Vek::Ethernet::SysfsEthernetReport(net.string()).read(report)) {
        std::abort();
    }
    Json::Value value;
    if (!JsonUtils::JsonCppParser::JsonParse(report, value)) {
        std::abort();
    }
    names.push_back("eth0");
    for (const std::string& name : names) {
        const uint32_t us = Vek::Ethernet::threadIntervalFromEthernetReport(report, name);
        if (us != Vek::Ethernet::kDefaultThreadIntervalUs &&
            us != Vek::Ethernet::kFastThreadIntervalUs) {
            std::abort();
        }
    }
    return 0;
}
