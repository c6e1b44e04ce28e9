// The service's own log file: written afresh at each start, never through a
// link or into anything but a regular file, and bounded: once it would grow
// past its limit it is moved to the name with ".1" (vek_manager.log becomes
// vek_manager.1.log, replacing the one before) and a new one is begun, so a
// flood of lines fills at most twice the limit on disk.
//
// Ownership: the stream is the caller's, closed with fclose. Threads: the
// stream's own lock orders the writes, as with any stdio stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/vel_error.h"

constexpr uint64_t VEK_MANAGER_LOG_LIMIT = 16u * 1024 * 1024;

// The name the file is moved to: ".1" before a ".log" ending, else appended.
std::string vek_manager_log_file_old_name(const std::string& path);

// Opens the file for writing, truncated, mode 0644 when made. ACCES (with
// *why saying so) for a link, a FIFO, a device or anything else that is not
// a regular file; the system's error otherwise. A limit of 0 is no limit.
FILE* vek_manager_log_file_open(const char* path, uint64_t limit, vel_error_t* err,
                                std::string* why);
