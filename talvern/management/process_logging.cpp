/*
 * Writes a child's output into log files and keeps a numbered row of older ones. LogFile owns one
 * descriptor and counts the bytes since its last create, while ProcessLogging works out the path
 * and decides when to close, rotate and create again. In DirectLog mode createDirectLogFile must
 * come before the first logMsgs, and logger lines join the same path through customSinkHook. In
 * Parent mode the descriptor only goes into a plan for the child's streams.
 */
#include "talvern/management/process_logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include "platform/vel_filesys.h"
#include "platform/vel_print.h"
#include "talvern/utility/file_utility.h"

namespace Talvern::Management {

namespace {

void toStderr(const std::string& text) {
    vel_print(VEL_PRINT_STDERR, "%s", text.c_str());
}

}  // namespace

// --- LogFile ------------------------------------------------------------------------------

LogFile::LogFile(std::string path) : path_(std::move(path)) {
    logfileCreate();
}

LogFile::~LogFile() {
    if (open_) {
        logfileClose();
    }
}

bool LogFile::logfileCreate() {
    // As every log is opened: never through a link or into a FIFO that
    // somebody left in the log folder, a regular file only, emptied once it
    // is known to be one; never inherited by a child the descriptor was not
    // meant for (the Parent-mode plan duplicates it onto the child's
    // streams, which clears the flag there).
    std::string refusal;
    if (vel_filesys_open_log(path_.c_str(), VEL_FILESYS_LOG_TRUNCATE, &fd_, &refusal) !=
        VEL_ERR_SUCCESS) {
        // errno is saved first, since building and printing the message may change it; the number
        // is shown only when refusal is empty.
        const int error = errno;
        fd_ = -1;
        open_ = false;
        toStderr("Failed to create log file " + path_ + " due to error " +
                 (refusal.empty() ? std::to_string(error) : refusal) + "\n");
        return false;
    }
    bytesWritten_ = 0;
    open_ = true;
    return true;
}

size_t LogFile::logfileWrite(const std::string& text) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
        toStderr("Unsuccessful file writing due to error " + std::to_string(errno) + "\n");
        return 0;
    }
    bytesWritten_ += static_cast<uint32_t>(n);
    return static_cast<size_t>(n);
}

bool LogFile::logfileClose() {
    if (::close(fd_) != 0) {
        toStderr("logfileClose Failed to close logfile " + path_ + "\n");
        return false;
    }
    fd_ = -1;
    open_ = false;
    return true;
}

// --- ProcessLogging -----------------------------------------------------------------------

ProcessLogging::ProcessLogging() : impl_(std::make_shared<Impl>()) {}

void ProcessLogging::setFileName(const std::string& name) {
    fileName_ = name;
    impl_->fullPath.clear();
}

void ProcessLogging::setTimestampInName(bool on) {
    timestampInName_ = on;
    impl_->fullPath.clear();
}

void ProcessLogging::setDirectory(const std::string& directory) {
    directory_ = directory;
    impl_->fullPath.clear();
}

// With the timestamp flag each call reads the clock, so two calls can differ; getFullPath keeps
// one result. Name "engine" at second 1000 gives engine-1000.log.
std::string ProcessLogging::getFilename() const {
    if (fileName_.empty()) {
        return {};
    }
    std::string name = fileName_;
    if (timestampInName_) {
        name += "-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    }
    return name + ".log";
}

std::string ProcessLogging::getFullPath() {
    if (impl_->fullPath.empty()) {
        const std::string name = getFilename();
        if (!directory_.empty() && !name.empty()) {
            impl_->fullPath = directory_ + "/" + name;
        }
    }
    return impl_->fullPath;
}

// The LogFile constructor truncates an existing file at once and nothing is rotated here; to keep
// an earlier log, call logFileRotate first with maxFiles_ at 2 or more.
void ProcessLogging::createDirectLogFile() {
    impl_->directLogFile = std::make_shared<LogFile>(getFullPath());
}

std::shared_ptr<ChildInfoMap> ProcessLogging::createLogFileAndGetLogFileMap() {
    auto map = std::make_shared<ChildInfoMap>();
    if (fileName_.empty() || owner_ != Parent) {
        toStderr("Skip creating log file due to owner is not 'Parent'\n");
        return map;
    }
    // Held in impl_ because the plan carries only the descriptor's number: dropping the last
    // reference would close the file before the child got it.
    impl_->parentLogFile = std::make_shared<LogFile>(getFullPath());
    const int fd = impl_->parentLogFile->descriptor();
    // With both bits set (3) the two streams get the same descriptor and so share one file offset,
    // which keeps them from overwriting each other.
    map->stdoutFd = (streams_ & StreamOutBit) != 0 ? fd : VEL_OSX_CHILD_FD_KEEP;
    map->stderrFd = (streams_ & StreamErrBit) != 0 ? fd : VEL_OSX_CHILD_FD_KEEP;
    return map;
}

// With maxFiles_ 4 this moves name.log.2 to .3, then .1 to .2, and last name.log to .1. Close the
// file before and create it after, as logMsgs does: a descriptor left open would follow the
// renamed file.
bool ProcessLogging::logFileRotate() {
    const std::string path = getFullPath();
    if (path.empty()) {
        toStderr(
            "logFileRotate"
            "Unable to rotate log files with empty file name or an empty file path. \n");
        return false;
    }
    if (timestampInName_) {
        toStderr(
            "logFileRotate: Warning Skip rotating log files when timestamp is used in the file "
            "name.\n");
        return false;
    }
    // Oldest first, so that each rename finds its target already moved on.
    for (int k = static_cast<int>(maxFiles_) - 2; k >= 1; --k) {
        const std::string from = path + "." + std::to_string(k);
        const std::string to = path + "." + std::to_string(k + 1);
        // A gap in the numbers is no error, but a failed rename stops here and leaves the newer
        // files under their old names.
        if (Utility::fileExists(from, true) && !Utility::rename(from, to, true)) {
            toStderr("logFileRotateUnable to rename " + from + " to " + to + "\n");
            return false;
        }
    }
    if (maxFiles_ < 2) {
        return true;  // one file only: the next open truncates it
    }
    if (Utility::fileExists(path, true)) {
        return Utility::rename(path, path + ".1", true);
    }
    return true;
}

void ProcessLogging::logMsgs(const std::string& text) {
    const std::shared_ptr<LogFile> file = impl_->directLogFile;
    if (owner_ != DirectLog || file == nullptr) {
        toStderr("logMsgs can only be used in DirectLog mode\n");
        return;
    }
    // Reached after endLogging or a failed create: the text starts a new file. If create fails
    // again, the write below fails on descriptor -1 and the text is dropped.
    if (!file->isOpen()) {
        if (!logFileRotate()) {
            toStderr("Unable to rotate the previous log files.\n");
        }
        file->logfileCreate();
    }
    // Tested before the write, so a file ends at most at the limit unless a
    // single piece is larger. A timestamped name is never rotated.
    if (!timestampInName_ &&
        static_cast<uint64_t>(file->bytesWritten()) + text.size() > maxFileSize_ && file->isOpen()) {
        // With a limit of 102400 and 102000 bytes written, 400 more still fit and 401 lead here.
        // The sum is taken in 64 bits so that it cannot wrap.
        if (file->logfileClose()) {
            if (!logFileRotate()) {
                toStderr("Unable to close the current file or rotate previous log files.\n");
            }
            if (!file->logfileCreate()) {
                toStderr("Unable to create a new logfile after rotation. Dump the msg\n");
                return;
            }
        }
    }
    if (file->logfileWrite(text) < text.size()) {
        toStderr("logMsgsIncomplete file writing\n");
    }
}

// The closed LogFile stays in impl_, so a later logMsgs creates the file again. A second call in a
// row gives false, as close fails on -1.
bool ProcessLogging::endLogging() {
    const std::shared_ptr<LogFile> file = impl_->directLogFile;
    if (owner_ != DirectLog || file == nullptr) {
        return false;
    }
    return file->logfileClose();
}

vel_error_t ProcessLogging::logMsgViaVelLogCustomFn(_vel_log* log) {
    vel_log_set_custom_context(log, this);
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, threshold_);
    vel_log_set_custom_fn(log, &ProcessLogging::customSinkHook);
    return vel_log_set_timestamping(log, VEL_LOG_SINK_CUSTOM, 1);
}

void ProcessLogging::customSinkHook(_vel_log* log, const char* timestamp, vel_loglevel level,
                                    const char* text, size_t length) {
    auto* self = static_cast<ProcessLogging*>(vel_log_get_custom_context(log));
    if (self == nullptr) {
        return;
    }
    std::string line;
    if (timestamp != nullptr) {
        line += timestamp;
        line += " ";
    }
    line += vel_loglevel_to_string(level);
    line += " ";
    if (text != nullptr) {
        line.append(text, length);
    }
    if (line.empty() || line.back() != '\n') {
        line += "\n";
    }
    // Handed over as one piece, because rotation happens only between pieces: timestamp, level and
    // text stay in the same file.
    self->logMsgs(line);
}

}  // namespace Talvern::Management
