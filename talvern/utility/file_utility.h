// Small file helpers of the in-house library, used by the service's log
// rotation. They act on plain paths of the system's file system, keep no
// state and may be called from any thread.
#pragma once

#include <string>

namespace Talvern::Utility {

// The text as a path of the standard library; no conversion on this platform.
std::string toStdFilePath(const char* text);
std::string toStdFilePath(const std::string& text);

// True when the path can be examined and, with notDirectory, is not a directory.
bool fileExists(const std::string& path, bool notDirectory = false);

// False when the source cannot be examined; otherwise renames it and, when
// that succeeded and sync is set, flushes every file system. True on success.
[[nodiscard]] bool rename(const std::string& from, const std::string& to, bool sync);

// -1 when the path cannot be examined; otherwise 0 when it was removed, -1 when not.
int deleteFile(const std::string& path);

// Forces the file's data to storage: 0, or -1 when it cannot be opened or flushed.
[[nodiscard]] int syncFile(const std::string& path);

}  // namespace Talvern::Utility
