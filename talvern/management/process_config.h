// What a child process is: its configuration. Every child the supervision
// may run is described by a ProcessConfig (which kind of program, own
// console, keepalives, logging, and through generateArgs its whole command
// line); ProcessConfigPC adds the network interfaces it works on.
//
//   ProcessType, TimingMode, SharedMemoryMode, DirectoryType  and their texts
//   ProcessPaths       the folders (binaries, configuration, logs) and the
//                      binary file of each kind of program
//   ProcessArgs        collects argument elements: one flush of a stream
//                      attached to it is one element
//   ProcessArgWriter   how a generateArgs writes elements into it
//   ProcessKeepalives  the keepalive parameters the supervision hands over
//
// At every start of a child the supervision fills a ProcessKeepalives,
// calls generateArgs on a fresh ProcessArgs and spawns the binary that
// ProcessPaths names for the configuration's type, from the Binary folder;
// so a setting changed between starts counts from the next start.
//
// Ownership: configurations are created by their owner and shared with the
// supervision. Threads: none of their own, no locks; owners change them and
// the supervision reads them on the runtime's thread.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"
#include "talvern/management/process_logging.h"

namespace Talvern::Management {

enum class ProcessType : int32_t {
    Unknown = 0,
    Mdns = 1,
    HalvexServer = 2,
    Ptp = 3,
    ClockMapper = 4,
    Zaz = 5,
    Ulka = 6,
    // 7 to 14 belong to programs of other products built on this library.
    WvrServer = 15,
    AudioUser = 16,
};

enum class TimingMode : int32_t {
    Invalid = 0,
    Signal = 1,
    Poll = 2,
};

enum class SharedMemoryMode : int32_t {
    Direct = 0,
    Indirect = 1,
};

enum class DirectoryType : int32_t {
    Binary = 0,  // the child programs
    Config = 1,  // their configuration files
    Log = 2,     // their log files
};

// The names above; "???" for a value that names none.
const char* toString(ProcessType type);
const char* toString(TimingMode mode);
const char* toString(SharedMemoryMode mode);

class ProcessPaths {
  public:
    ProcessPaths() = default;
    explicit ProcessPaths(bool quote) : quote_(quote) {}
    virtual ~ProcessPaths() = default;

    // A copy of the entry; empty when the key was never set.
    virtual std::string getDirectory(DirectoryType type) const;
    virtual void setDirectory(DirectoryType type, const std::string& directory);
    virtual std::string getBinary(ProcessType type) const;
    virtual void setBinary(ProcessType type, const std::string& name);
    virtual std::string getPathSeparator() const { return "/"; }
    // getDirectory(type) + getPathSeparator() + name, both through the
    // virtual table.
    virtual std::string generatePath(DirectoryType type, const std::string& name) const;
    // Between double quotes when the quote flag is set (nothing inside is
    // escaped); unchanged otherwise.
    virtual std::string generateCommandLineString(const std::string& text) const;
    virtual std::string generateConfigFilename(const std::string& name) const { return name; }

  private:
    bool quote_ = false;
    std::map<DirectoryType, std::string> directories_;
    std::map<ProcessType, std::string> binaries_;
};

// A string buffer whose every synchronisation (a flush of the stream
// attached to it) moves what was written since the last one into the
// element list, as one element, also when it is empty.
class ProcessArgs : public std::stringbuf {
  public:
    ProcessArgs() : std::stringbuf(std::ios_base::in | std::ios_base::out) {}
    const std::vector<std::string>& elements() const { return elements_; }

  protected:
    int sync() override;

  private:
    std::vector<std::string> elements_;
};

// Writes elements into a ProcessArgs: the parts of one element are written
// in one go and flushed, and the stream's formatting is then reset, so that
// a base, width or fill set for one element never reaches the next.
class ProcessArgWriter {
  public:
    explicit ProcessArgWriter(ProcessArgs& args) : stream_(&args) {}

    template <class... Parts>
    void element(const Parts&... parts) {
        if constexpr (sizeof...(Parts) > 0) {
            (stream_ << ... << parts);
        }
        stream_ << std::flush;
        stream_.copyfmt(fresh_);
    }

    // Four lower-case hexadecimal digits, zero-filled: "0100" for 0x100.
    struct Hex4 {
        uint16_t value;
    };
    // Lower-case hexadecimal without leading zeros: "0" for 0.
    struct Hex {
        uint64_t value;
    };

  private:
    std::ostream stream_;
    const std::ostream fresh_{nullptr};
};

std::ostream& operator<<(std::ostream& out, ProcessArgWriter::Hex4 v);
std::ostream& operator<<(std::ostream& out, ProcessArgWriter::Hex v);

// What every configuration's command line writes the same way.
namespace ProcessArgText {

// True for an identifier other than the all-zero one: only such ids are written.
bool isSet(const pelix_id64& id);
bool isSet(const pelix_instance_id& id);
// The DNS-SD text form of an identifier; "16 hex digits:instance" of an instance id.
std::string idText(const pelix_id64& id);
std::string idText(const pelix_instance_id& id);
// The level's name ("None" .. "Verbose", "Undef" above).
std::string levelName(const ProcessLogging& logging);
// A log file argument is written only for a log the child writes itself
// and that has a name and a folder.
bool childWritesLog(const ProcessLogging& logging);
// The log's full path in its command-line form.
std::string logPath(const ProcessPaths& paths, const ProcessLogging& logging);

}  // namespace ProcessArgText

// What the supervision gives a child for its keepalives. A zero port, server
// tag or client tag means that the child is not supervised with them.
struct ProcessKeepalives {
    uint16_t serverPort = 0;   // the keepalive server on 127.0.0.1
    uint16_t pgcpVersion = 0;  // the lowest version the server answers
    uint16_t pgcpOpcode = 0;
    uint64_t serverTag = 0;
    uint16_t clientTag = 0;

    bool inUse() const { return serverPort != 0 && serverTag != 0 && clientTag != 0; }
};

class ProcessConfig {
  public:
    virtual ~ProcessConfig() = default;

    // Appends the child's arguments (not its program path) to args.
    virtual vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                                     ProcessArgs& args) const = 0;

    virtual ProcessType getProcessType() const { return processType_; }
    virtual bool isOwnConsole() const { return ownConsole_; }
    virtual void setOwnConsole(bool on) { ownConsole_ = on; }
    virtual std::string getFriendlyName() const { return friendlyName_; }
    virtual void setFriendlyName(const std::string& name) { friendlyName_ = name; }
    virtual bool getUseKeepalives() const { return useKeepalives_; }
    virtual void setUseKeepalives(bool on) { useKeepalives_ = on; }
    virtual ProcessLogging& getLogging() { return logging_; }
    virtual const ProcessLogging& getLogging() const { return logging_; }
    virtual void setLogging(const ProcessLogging& logging) { logging_ = logging; }

  protected:
    explicit ProcessConfig(ProcessType type) : processType_(type) {}

  private:
    ProcessType processType_;
    bool ownConsole_ = false;
    std::string friendlyName_;
    bool useKeepalives_ = true;
    ProcessLogging logging_;
};

class ProcessConfigPC : public ProcessConfig {
  public:
    // Entry 0; 0 for an empty list.
    virtual unsigned getInterfaceIndex() const;
    // Appends, as addInterfaceIndex does: earlier entries stay.
    virtual void setInterfaceIndex(unsigned index) { interfaceIndices_.push_back(index); }
    virtual unsigned getInterfaceIndexCount() const;
    virtual void addInterfaceIndex(unsigned index) { interfaceIndices_.push_back(index); }
    virtual void clearInterfaceIndices() { interfaceIndices_.clear(); }
    // 0 outside the list.
    virtual unsigned getInterfaceIndex(int i) const;
    virtual unsigned getInterfaceNameCount() const;
    virtual void addInterfaceName(const std::string& name) { interfaceNames_.push_back(name); }
    virtual void clearInterfaceNames() { interfaceNames_.clear(); }
    // Empty outside the list.
    virtual std::string getInterfaceName(int i) const;

  protected:
    explicit ProcessConfigPC(ProcessType type) : ProcessConfig(type) {}

  private:
    std::vector<unsigned> interfaceIndices_;
    std::vector<std::string> interfaceNames_;
};

}  // namespace Talvern::Management
