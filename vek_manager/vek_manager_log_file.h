// The service's own log file: written afresh at each start that holds the
// lock of the preferences folder, never through a link or into anything but
// a regular file, and every line appended at the end, so that two services
// on one set of folders never write over each other's lines.
//
// The start that holds the lock keeps it bounded: once it would grow past
// its limit (with the other service's lines) it is moved to the name with
// ".1" (vek_manager.log becomes vek_manager.1.log, replacing the one before)
// and a new one is begun, so a flood of lines fills at most twice the limit
// on disk. A start that does not hold it appends to the file, never moves
// it, follows the name to the new file once the holder has moved it, and
// writes no more to a file that has passed twice the limit (after one line
// saying so): with two services on one log, neither file grows much past
// twice the limit, however little the holder writes.
//
// Ownership: the stream is the caller's, closed with fclose. Threads: the
// stream's own lock orders the writes, as with any stdio stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/vel_error.h"

constexpr uint64_t VEK_MANAGER_LOG_LIMIT = 16u * 1024 * 1024;

enum vek_manager_log_mode : uint32_t {
    // The start holds the preferences folder: begun afresh, moved aside when full.
    VEK_MANAGER_LOG_ROTATE = 0,
    // It does not: appended to, and its rotation left to the one that holds it.
    VEK_MANAGER_LOG_APPEND = 1,
};

// The name the file is moved to: ".1" before a ".log" ending, else appended.
std::string vek_manager_log_file_old_name(const std::string& path);

// Opens the file for writing (vel_filesys_open_log: mode 0644 when made),
// truncated with VEK_MANAGER_LOG_ROTATE. ACCES (with *why saying so) for a
// link, a FIFO, a device or anything else that is not a regular file; the
// system's error otherwise. A limit of 0 is no limit.
FILE* vek_manager_log_file_open(const char* path, uint64_t limit, vek_manager_log_mode mode,
                                vel_error_t* err, std::string* why);
