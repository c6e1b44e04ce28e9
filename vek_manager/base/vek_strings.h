// Texts of the shared records: the API names, the pull-up names, the system
// errors with their names and messages, list texts, and the log lines that
// print an option set, a configuration or a state.
//
// Ownership: every text returned is static. Threads: pure functions; the log
// helpers keep the logger's own threading rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_log.h"
#include "vek_manager/base/vek_base.h"

// --- System errors ----------------------------------------------------------------------------
//
// Grouped by the failing part: 0x00xx the manager link, 0x01xx the service,
// 0x02xx the audio driver, 0x03xx the PTP program, 0x04xx the audio routing
// program, 0x05xx another product on the same audio network stack, 0x06xx
// the control-and-monitoring server, 0x07xx the audio engine. In the groups
// of programs, the base plus 1 means the program is missing.

typedef uint16_t vek_system_error;
enum : vek_system_error {
    VEK_SYSTEM_ERROR_NONE = 0x0000,
    VEK_SYSTEM_ERROR_RUNNING = 0x0001,
    VEK_SYSTEM_ERROR_MISSING = 0x0010,
    VEK_SYSTEM_ERROR_STOPPED = 0x0011,
    VEK_SYSTEM_ERROR_MANAGER = 0x0100,
    VEK_SYSTEM_ERROR_INVALID_CONFIG = 0x0101,
    VEK_SYSTEM_ERROR_SLEEPING = 0x0102,
    VEK_SYSTEM_ERROR_HXM = 0x0110,
    VEK_SYSTEM_ERROR_GARVEL = 0x0120,
    VEK_SYSTEM_ERROR_GARVEL_CREDENTIALS = 0x0121,  // a clear of the domain credentials failed
    VEK_SYSTEM_ERROR_DRIVER = 0x0200,
    VEK_SYSTEM_ERROR_DRIVER_MISSING = 0x0201,
    VEK_SYSTEM_ERROR_DRIVER_STOPPED = 0x0202,
    VEK_SYSTEM_ERROR_DRIVER_STALLED = 0x0203,
    VEK_SYSTEM_ERROR_KERNEL_EXTENSION_BLOCKED = 0x0204,
    VEK_SYSTEM_ERROR_PTP = 0x0300,
    VEK_SYSTEM_ERROR_PTP_MISSING = 0x0301,
    VEK_SYSTEM_ERROR_ULKA = 0x0400,
    VEK_SYSTEM_ERROR_ULKA_MISSING = 0x0401,
    VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING = 0x0500,
    VEK_SYSTEM_ERROR_HALVEX = 0x0600,
    VEK_SYSTEM_ERROR_HALVEX_MISSING = 0x0601,
    VEK_SYSTEM_ERROR_ZAZ = 0x0700,
    VEK_SYSTEM_ERROR_ZAZ_MISSING = 0x0701,
};

struct vek_system_error_string {
    vek_system_error code;
    const char* name;
    const char* message;
};

extern const vek_system_error_string k_system_error_strings[];
extern const size_t k_system_error_strings_count;

// Null for a code that is not in the table; callers print their own fallback.
const char* vek_system_error_name(vek_system_error code);
const char* vek_system_error_to_string(vek_system_error code);  // "No error" for 0

// "Dummy", "Mac OS X", "Windows" for 1 to 3, else "?".
const char* vek_api_to_string(vek_api api);
// "None", "+4.1667%", "+0.1%", "-0.1%", "-4%" for 0 to 4, else "?".
const char* vek_pullup_to_string(uint16_t pullup);

// --- List texts -------------------------------------------------------------------------------
// Each appends the entries, joined by ",", to the text already in the buffer,
// every write limited to the room left; the buffer stays terminated.

void vek_array16_to_string(uint32_t count, const uint16_t* values, char* buffer, size_t size);
void vek_array32_to_string(uint32_t count, const uint32_t* values, char* buffer, size_t size);
// The texts found every `stride` bytes from `first`.
void vek_str_array_to_string(uint32_t count, const char* first, size_t stride, char* buffer,
                             size_t size);

// --- Logging ----------------------------------------------------------------------------------
// Each line begins with the prefix (empty for null) and is logged at `level`.

void vek_log_options(_vel_log* log, vel_loglevel level, const char* prefix,
                     const vek_options* options);
void vek_log_config(_vel_log* log, vel_loglevel level, const char* prefix,
                    const vek_config* config);
void vek_log_state(_vel_log* log, vel_loglevel level, const char* prefix, const vek_state* state);
