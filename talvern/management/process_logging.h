// How a supervised child's output is logged. Every process configuration
// carries one ProcessLogging; its owner field says who writes the log:
//
//   Child      the child writes its own log (the engine: its configuration
//              puts getFullPath() on its command line); nothing is
//              redirected.
//   Parent     the service creates the file at every start of the child and
//              hands it over as standard output, error or both (the stream
//              bits); nothing is rotated.
//   DirectLog  the service reads the child's output from a pipe
//              (pipe_handler.h) and writes it into a file that it rotates by
//              size: name.log, name.log.1 (newer) .. name.log.N-1 (oldest).
//
// A vel_log logger can also write into such a log through its custom sink
// (logMsgViaVelLogCustomFn).
//
// Log files are opened 0644, never through a symbolic link, and close on
// exec: the service runs as root and writes into folders it does not
// guard, and a file meant for one child must not leak into the next.
//
// Ownership: ProcessLogging is a value. Copies share the implementation (the
// Parent-mode file, the DirectLog file and the cached path), so every
// copy writes into the same file and sees one path, fixed at its first use
// (the seconds of a timestamped name are those of that use). A LogFile
// closes its descriptor when its last reference goes.
//
// Failures never end the service or stop the child: they are written to the
// process's standard error stream and turn into a false result or a
// dropped text.
//
// Threads: none of its own and no locks; everything on the thread of the
// supervision's runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vel_log.h"
#include "talvern/management/process_executor.h"

namespace Talvern::Management {

class LogFile {
  public:
    // Opens the file at once (logfileCreate); isOpen() says whether it worked.
    explicit LogFile(std::string path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Create, truncate, append; on success the byte count restarts at 0.
    bool logfileCreate();
    // One write of the whole text; the bytes written (0 on an error).
    size_t logfileWrite(const std::string& text);
    bool logfileClose();

    int descriptor() const { return fd_; }
    const std::string& path() const { return path_; }
    uint32_t bytesWritten() const { return bytesWritten_; }
    bool isOpen() const { return open_; }

  private:
    int fd_ = -1;
    std::string path_;
    uint32_t bytesWritten_ = 0;
    bool open_ = false;
};

class ProcessLogging {
  public:
    enum LogOwner : int32_t {
        Child = 1,
        Parent = 2,
        DirectLog = 3,
    };
    enum StreamBits : uint32_t {
        StreamOutBit = 1,
        StreamErrBit = 2,
    };

    static constexpr uint16_t kDefaultMaxFiles = 1;
    static constexpr uint32_t kDefaultMaxFileSize = 102400;

    ProcessLogging();

    // The settings. Changing one that makes up the path forgets the cached
    // path (for every copy), so the next use computes it afresh.
    const std::string& getFileNameSetting() const { return fileName_; }
    void setFileName(const std::string& name);
    vel_loglevel getLogThreshold() const { return threshold_; }
    void setLogThreshold(vel_loglevel level) { threshold_ = level; }
    bool getTimestampInName() const { return timestampInName_; }
    void setTimestampInName(bool on);
    LogOwner getOwner() const { return owner_; }
    void setOwner(LogOwner owner) { owner_ = owner; }
    uint32_t getStreams() const { return streams_; }
    void setStreams(uint32_t bits) { streams_ = bits & (StreamOutBit | StreamErrBit); }
    const std::string& getDirectory() const { return directory_; }
    void setDirectory(const std::string& directory);
    uint16_t getMaxFiles() const { return maxFiles_; }
    void setMaxFiles(uint16_t count) { maxFiles_ = count; }
    uint32_t getMaxFileSize() const { return maxFileSize_; }
    void setMaxFileSize(uint32_t bytes) { maxFileSize_ = bytes; }

    // Empty without a file name; else the name, "-" and the seconds since
    // 1970 when the timestamp flag is set, and ".log".
    std::string getFilename() const;
    // directory + "/" + getFilename(), cached at the first call that has
    // both; empty while either is empty.
    std::string getFullPath();

    // DirectLog: the file logMsgs writes into; call before the child runs.
    void createDirectLogFile();
    // Parent with a file name: a new file (truncated) and the plan that puts
    // it on the chosen streams; otherwise the default plan {-2, -1, -1}.
    std::shared_ptr<ChildInfoMap> createLogFileAndGetLogFileMap();

    // Appends a piece of the child's output (DirectLog only), rotating first
    // when the piece would take the file past its maximum size.
    void logMsgs(const std::string& text);
    bool logFileRotate();
    // DirectLog with a file: closes it; false otherwise.
    bool endLogging();

    // Makes the logger's custom sink (threshold: the log threshold,
    // timestamps on) write into this log. This object must outlive that use.
    vel_error_t logMsgViaVelLogCustomFn(_vel_log* log);

    // The open files, for whoever needs to know (tests, diagnostics).
    std::shared_ptr<LogFile> getDirectLogFile() const { return impl_->directLogFile; }
    std::shared_ptr<LogFile> getParentLogFile() const { return impl_->parentLogFile; }

  private:
    struct Impl {
        std::shared_ptr<LogFile> parentLogFile;
        std::shared_ptr<LogFile> directLogFile;
        std::string fullPath;
    };

    static void customSinkHook(_vel_log* log, const char* timestamp, vel_loglevel level,
                               const char* text, size_t length);

    std::string fileName_;
    vel_loglevel threshold_ = VEL_LOGLEVEL_NONE;
    bool timestampInName_ = false;
    LogOwner owner_ = Child;
    uint32_t streams_ = 0;
    std::string directory_;
    uint16_t maxFiles_ = kDefaultMaxFiles;
    uint32_t maxFileSize_ = kDefaultMaxFileSize;
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management
