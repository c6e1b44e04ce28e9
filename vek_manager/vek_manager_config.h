// The service's start-up settings (vek_manager_config: filled by vekd's
// entry point, copied by the manager), the folders the service works in, and
// the JSON override file that an administrator may place in the preferences
// folder to change a few settings at start.
//
// Folders. Every folder lies under one root, "/" unless vek_manager_set_root
// names another (vekd's --root; tests use a temporary folder):
//
//   preferences  <root>/var/lib/vek   the preferences store, the override file,
//                                     the companion programs' and domain files
//   logs         <root>/var/log/vek   the service's log and its children's
//   installation <root>/usr/lib/vek   the companion programs
//   run          <root>/run/vek       the machine-wide running lock
//
// Ownership: the settings are plain values; the folder texts are static and
// valid until the root changes. Threads: the root is process-wide; set it on
// the main thread before the manager exists. Everything else may be called
// from the thread that runs the service.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"

constexpr size_t VEK_PATH_SIZE = 1024;
constexpr uint16_t VEK_MANAGER_SERVER_PORT = 8899;
constexpr const char* VEK_JSON_OVERRIDE_FILE = "com.velmorin.pelix.Quillane.config.json";

struct vek_manager_config {
    vel_sockaddr server_address;  // where the settings link is served
    uint32_t save_settings;       // load the stored configuration at start and save changes
    uint32_t monitoring;          // run the one-second monitoring timer
    uint32_t manufacturer_queries;
    uint32_t log_level;  // vel_loglevel
    uint32_t timestamp_logs;
    uint32_t allow_virtual_interfaces;
    uint32_t allow_wireless_interfaces;
    // Non-zero: the log folder passed the service's check (vekd's entry
    // point makes and checks it), so the engine and the companion programs
    // log into it. Zero: no child gets a log file, and their output goes
    // where the service's own standard output and error go.
    uint32_t log_folder_ok;
    // The domain enrolment file provisioned at install (root's, mode 0600);
    // empty for <root>/etc/vek/com.velmorin.pelix.vek.enrolment. Without a
    // usable file the device takes part in no domain.
    char enrolment_file[VEK_PATH_SIZE];
};

// 127.0.0.1:8899, save and monitoring and manufacturer queries on, log level
// Warning, the rest off (the log folder among them, until it is checked).
void vek_manager_config_init_defaults(vek_manager_config* config);
// Applies each override of the override file that is present and valid
// (enrolmentFile names the enrolment file).
// A file that is refused (its folder not the service's own, a link, not a
// regular file, another user's, writable by others) applies none. What of
// an existing file does not hold (refused, unreadable, empty, longer than
// what is read, not whole JSON, a key without a value or with one it does
// not take) goes to *refused as one line naming the file and each reason
// (empty when the whole file holds or is absent), for the caller to log
// once its log is open.
void vek_manager_config_init_overrides(vek_manager_config* config,
                                       std::string* refused = nullptr);

// --- Folders ----------------------------------------------------------------------------

// Where each folder lies under the root.
constexpr const char* VEK_PREFERENCES_UNDER_ROOT = "var/lib/vek";
constexpr const char* VEK_LOGS_UNDER_ROOT = "var/log/vek";
constexpr const char* VEK_INSTALL_UNDER_ROOT = "usr/lib/vek";
constexpr const char* VEK_RUN_UNDER_ROOT = "run/vek";

// Null or empty: "/". TRUNCATED (the root unchanged) when a folder would not
// fit in VEK_PATH_SIZE.
vel_error_t vek_manager_set_root(const char* root);
const char* vek_manager_get_root();

const char* vek_manager_platform_get_preferences_path();
const char* vek_manager_platform_get_log_path();
const char* vek_manager_platform_get_install_path();
const char* vek_manager_platform_get_run_path();
// The same folders under the names the rest of the service uses.
const char* vek_manager_get_preferences_path();
const char* vek_manager_get_install_path();

// "<folder>/<name>" into buf; TRUNCATED when it does not fit.
vel_error_t vek_manager_path_in(const char* folder, const char* name, char* buf, size_t size);

// --- JSON overrides ---------------------------------------------------------------------
//
// Only the first 1023 bytes of the file count. The text is cut into tokens at
// blanks, line ends, braces, double quotes, commas and colons; a key's value
// is the token after the first token equal to the key. So the file need not
// be valid JSON, and a key's value is one word.

// The file's text, at most its first 1023 bytes, and in *size (when given)
// its whole size: NOTFOUND when there is none, ACCES when it is refused (the
// reason in *why, which names the file), the system's error when it cannot
// be read.
vel_error_t vek_json_override_read(std::string* text, std::string* why,
                                   uint64_t* size = nullptr);
// The value of the key, cut to the buffer. INVALIDDATA when the file cannot
// be read or is refused, the key is absent or nothing follows it;
// INVALIDPARAMETER for a null argument or a zero size.
vel_error_t get_json_override_value(const char* key, char* out, size_t size);
// The same over text of `length` bytes (at most 1023 of them are read).
vel_error_t vek_json_override_value_from_text(const char* text, size_t length, const char* key,
                                              char* out, size_t size);

// One key each. INVALIDDATA when it is absent (and for a log level that
// vel_loglevel_from_string does not know); *out is written only on success.
vel_error_t vek_manager_platform_get_log_level_override(uint32_t* out);
vel_error_t vek_manager_platform_get_log_timestamp_override(uint32_t* out);
vel_error_t vek_manager_platform_get_virtual_interfaces_override(uint32_t* out);
vel_error_t vek_manager_platform_get_wireless_interfaces_override(uint32_t* out);
// "enrolmentFile": an absolute path (INVALIDDATA for any other), cut to `size`.
vel_error_t vek_manager_platform_get_enrolment_file_override(char* out, size_t size);
