// The service's configuration formats: the option set it offers and the
// fixed feature profile behind it, the default configuration, the options
// file "vek_opts.conf" (of which only the sample formats reach the option
// set), and the loading and saving of the configuration through the
// preferences store (vek_prefs.h) with the check of the stored interface
// against the machine.
//
// Ownership: every record is the caller's. Threads: the service's loop
// thread; loading blocks it while it waits for a stored interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_log.h"
#include "platform/vel_time.h"
#include "vek_manager/base/vek_base.h"
#include "vek_manager/vek_garvel_config.h"
#include "vek_manager/vek_interfaces.h"

constexpr const char* VEK_OPTIONS_FILE = "vek_opts.conf";
// Sixteen entries of each of the four lists on lines of at most 1023 bytes,
// with room for as much again in comments.
constexpr size_t VEK_OPTIONS_FILE_LIMIT = 2 * 4 * 16 * 1024;

// The fixed values the option tables, the companion programs' options and
// the published status are built from.
struct vek_feature_profile {
    uint16_t max_channel_count;
    uint32_t clock_leader_allowed;
    uint32_t ptp_priority;
    uint32_t wide_area;
    uint32_t unicast_clocking_allowed;
    uint32_t unicast_value;
    uint32_t virtual_interfaces_allowed;
};
const vek_feature_profile& vek_manager_feature_profile();

constexpr uint32_t VEK_AVAILABLE_CHANNEL_COUNTS = 11;
extern const uint16_t vek_available_channel_counts[VEK_AVAILABLE_CHANNEL_COUNTS];
constexpr uint32_t VEK_LATENCY_TABLE_SIZE = 5;
extern const vek_latency_option vek_latency_table[VEK_LATENCY_TABLE_SIZE];

// --- Options file -----------------------------------------------------------------------
//
// One option per line: "nchan COUNT", "format BITS", "rate HZ [LIMIT]",
// "latency MICROSECONDS" (named "L <us>"); a name may be shortened to any
// unique prefix; numbers in C notation (decimal, 0x hexadecimal, 0 octal);
// blank lines and lines starting with '#' are skipped. Messages name the
// line and go to `messages` (stderr when null).

// Zeroes the four list counts and reads the file: the system's error when it
// cannot be opened (NOTFOUND for a missing file); ACCES for one refused as
// the service's input files are (a link, not a regular file, another user's,
// writable by others, above VEK_OPTIONS_FILE_LIMIT), said on `messages`.
// Whatever of an existing file does not count (refused, unreadable, empty,
// the line that ended the parse) goes, with the file's name, to *refused
// (empty when the whole file counted or there is none).
vel_error_t vek_load_options(const char* path, vek_options* out, FILE* messages = nullptr,
                             std::string* refused = nullptr);
// NOTFOUND for an unknown or ambiguous option, INVALIDDATA for a word too
// many; entries read before stay. A 17th entry of a list is dropped.
vel_error_t vek_load_options_from_stream(FILE* stream, vek_options* out,
                                         FILE* messages = nullptr);

// --- Option set and configurations ------------------------------------------------------

// The offered lists from the tables, with the options file's formats (read
// from VEK_OPTIONS_FILE in the working directory) when it names any of the
// service's own (16, 24, 32; another value is dropped). The interface list
// is left to the manager. Always SUCCESS. What of the file does not count
// (see vek_load_options, and the formats dropped) is logged once, at Error
// on `log`, naming the file.
vel_error_t vek_manager_platform_init_options(vek_options* out, _vel_log* log = nullptr);
vel_error_t vek_manager_platform_init_options_from(const char* options_path, vek_options* out,
                                                   FILE* messages, _vel_log* log = nullptr);
vel_error_t vek_manager_platform_load_custom_options(vek_options* options);  // nothing
// 8 channels, 48000 Hz, 24 bits, latency "High", off, no interface.
vel_error_t vek_manager_platform_init_default_config(vek_config* out);
vel_error_t vek_manager_platform_normalise_config(vek_config* config);  // nothing
// The default channel count, rate, format and latency; the rest kept.
vel_error_t vek_manager_platform_reset_config(vek_config* config);

// What loading needs of the machine: where interfaces are listed and how
// long to wait for a stored one that is not there (attempts one interval
// apart).
struct vek_config_load_context {
    _vel_log* log;
    vel_env* env;
    vek_interface_source* interfaces;
    uint32_t interface_attempts;   // 10
    vel_utime interface_interval;  // 1 s
};

// The stored configuration over *config (vek_prefs_load_config), then an
// unknown latency name becomes "High" and the stored interface is looked up
// by its MAC: a name that differs from the machine's is repaired; one that is
// not there after every attempt is kept as stored (logged), so that the card
// starts once it appears. The store's error when it cannot be read.
vel_error_t vek_manager_platform_load_config(const vek_config_load_context& context,
                                             vek_config* config, const vek_options* options,
                                             vek_garvel_config* garvel);
// The same while the service runs, after a load that could not read the
// store: one look for the stored interface and no wait (one the machine
// lacks is kept as stored). A UUID the device has keeps its place where the
// document holds none.
vel_error_t vek_manager_platform_reload_config(const vek_config_load_context& context,
                                               vek_config* config, const vek_options* options,
                                               vek_garvel_config* garvel);
[[nodiscard]] vel_error_t vek_manager_platform_save_config(_vel_log* log, const vek_config* config,
                                                           const vek_garvel_config* garvel);

// Whether the option set lists interfaces of this kind: wired always,
// virtual when the settings or the feature profile allow them, wireless when
// the settings allow them.
bool vek_interface_kind_allowed(uint32_t allow_virtual, uint32_t allow_wireless, uint32_t kind);
