/*
 * Supplies the texts, paths and argument pieces from which a child's command line is put together,
 * and the interface lists of a configuration. Parts written through a ProcessArgWriter gather in
 * the ProcessArgs buffer until the writer's flush reaches sync(), which turns them into one
 * element. The hexadecimal operators change the stream's formatting and leave it to the writer to
 * reset it. Lookups report no error: a missing key or an index outside the list gives an empty
 * string or 0.
 */
#include "talvern/management/process_config.h"

#include <cstring>
#include <ios>

#include "platform/vel_log.h"

namespace Talvern::Management {

const char* toString(ProcessType type) {
    switch (type) {
        case ProcessType::Unknown:
            return "Unknown";
        case ProcessType::Mdns:
            return "Mdns";
        case ProcessType::HalvexServer:
            return "HalvexServer";
        case ProcessType::Ptp:
            return "Ptp";
        case ProcessType::ClockMapper:
            return "ClockMapper";
        case ProcessType::Zaz:
            return "Zaz";
        case ProcessType::Ulka:
            return "Ulka";
        case ProcessType::WvrServer:
            return "WvrServer";
        case ProcessType::AudioUser:
            return "AudioUser";
    }
    // Reached by a number cast to the enum that has no case, such as 7. Without a default label,
    // compilers that check enum switches can still point out a new enumerator left out above.
    return "???";
}

const char* toString(TimingMode mode) {
    switch (mode) {
        case TimingMode::Invalid:
            return "Invalid";
        case TimingMode::Signal:
            return "Signal";
        case TimingMode::Poll:
            return "Poll";
    }
    return "???";
}

const char* toString(SharedMemoryMode mode) {
    switch (mode) {
        case SharedMemoryMode::Direct:
            return "Direct";
        case SharedMemoryMode::Indirect:
            return "Indirect";
    }
    return "???";
}

// --- ProcessPaths -------------------------------------------------------------------------

std::string ProcessPaths::getDirectory(DirectoryType type) const {
    // find() rather than operator[], which would insert an empty entry and cannot be used in a
    // const method.
    auto it = directories_.find(type);
    return it != directories_.end() ? it->second : std::string();
}

void ProcessPaths::setDirectory(DirectoryType type, const std::string& directory) {
    directories_[type] = directory;
}

std::string ProcessPaths::getBinary(ProcessType type) const {
    auto it = binaries_.find(type);
    return it != binaries_.end() ? it->second : std::string();
}

void ProcessPaths::setBinary(ProcessType type, const std::string& name) {
    binaries_[type] = name;
}

std::string ProcessPaths::generatePath(DirectoryType type, const std::string& name) const {
    // The separator is added unconditionally, so folders are set without a trailing one:
    // "/var/log" and "a.log" give "/var/log/a.log".
    return getDirectory(type) + getPathSeparator() + name;
}

std::string ProcessPaths::generateCommandLineString(const std::string& text) const {
    return quote_ ? "\"" + text + "\"" : text;
}

// --- ProcessArgs --------------------------------------------------------------------------

int ProcessArgs::sync() {
    elements_.push_back(str());
    // Empties the buffer for the next element; otherwise "-a" followed by "-b" would be stored as
    // "-a" and "-a-b".
    str(std::string());
    return 0;
}

std::ostream& operator<<(std::ostream& out, ProcessArgWriter::Hex4 v) {
    out << std::hex << std::nouppercase;
    // The width holds for the next output only, so it is set right before the value; base and fill
    // stay on the stream.
    out.width(4);
    out.fill('0');
    return out << v.value;
}

std::ostream& operator<<(std::ostream& out, ProcessArgWriter::Hex v) {
    return out << std::hex << std::nouppercase << v.value;
}

// --- Common argument texts ---------------------------------------------------------------

namespace ProcessArgText {

bool isSet(const pelix_id64& id) {
    static const pelix_id64 kZero{};
    return std::memcmp(id.data, kZero.data, sizeof id.data) != 0;
}

bool isSet(const pelix_instance_id& id) {
    // Either part is enough: an all-zero device id with instance 3 counts as set.
    return isSet(id.device_id) || id.instance != 0;
}

std::string idText(const pelix_id64& id) {
    char text[PELIX_ID64_DNSSD_SIZE];
    return pelix_id64_to_dnssd_text(&id, text);
}

std::string idText(const pelix_instance_id& id) {
    char text[PELIX_INSTANCE_ID_STRING_SIZE];
    return pelix_instance_id_to_string(&id, text);
}

std::string levelName(const ProcessLogging& logging) {
    return vel_loglevel_to_string(logging.getLogThreshold());
}

bool childWritesLog(const ProcessLogging& logging) {
    // Both parts of the full path: without a folder there is no file to name.
    return !logging.getFileNameSetting().empty() && !logging.getDirectory().empty() &&
           logging.getOwner() == ProcessLogging::Child;
}

std::string logPath(const ProcessPaths& paths, const ProcessLogging& logging) {
    // A copy shares the cached path, so every use names the same file.
    ProcessLogging copy = logging;
    // Does not ask whether the child writes this log; childWritesLog() answers that.
    return paths.generateCommandLineString(copy.getFullPath());
}

}  // namespace ProcessArgText

// --- ProcessConfigPC ----------------------------------------------------------------------

unsigned ProcessConfigPC::getInterfaceIndex() const {
    // Goes through the virtual overload. After setting 3 and then 5 this still answers 3, until
    // the list is cleared.
    return getInterfaceIndex(0);
}

unsigned ProcessConfigPC::getInterfaceIndexCount() const {
    return static_cast<unsigned>(interfaceIndices_.size());
}

unsigned ProcessConfigPC::getInterfaceIndex(int i) const {
    // With two entries, 0 and 1 are valid, while -1 and 2 give 0. The sign is tested before the
    // cast, which would turn -1 into a huge index.
    if (i < 0 || static_cast<size_t>(i) >= interfaceIndices_.size()) {
        return 0;
    }
    return interfaceIndices_[static_cast<size_t>(i)];
}

unsigned ProcessConfigPC::getInterfaceNameCount() const {
    return static_cast<unsigned>(interfaceNames_.size());
}

std::string ProcessConfigPC::getInterfaceName(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= interfaceNames_.size()) {
        return {};
    }
    return interfaceNames_[static_cast<size_t>(i)];
}

}  // namespace Talvern::Management
