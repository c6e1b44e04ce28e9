// Pull-up bodies: the status (0x0084) with the current, the next and the
// available pull-ups, flags and a clock subdomain name, and the control
// (0x0085) that asks for a pull-up and a subdomain. See
// halvex_velmorin_messages_common.h for the body rules.
//
// The subdomain field is 16 bytes and carries no terminator when the name
// fills it, so its getters copy it into a caller's buffer of 17 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"

constexpr size_t HALVEX_VELMORIN_PULLUP_STATUS_LIST = 48;
constexpr size_t HALVEX_VELMORIN_PULLUP_CONTROL_SIZE = 32;
constexpr size_t HALVEX_VELMORIN_SUBDOMAIN_FIELD = 16;
constexpr size_t HALVEX_VELMORIN_SUBDOMAIN_SIZE = HALVEX_VELMORIN_SUBDOMAIN_FIELD + 1;

enum : uint32_t {
    HALVEX_VELMORIN_PULLUP_VALID_RATE = 0x01,
    HALVEX_VELMORIN_PULLUP_VALID_SUBDOMAIN = 0x02,
};

// Head (delay 0), flags known 1, flags 0, no subdomain, the list; the buffer
// holds 48 + 4 x count bytes.
void halvex_velmorin_init_srate_pullup_status(uint8_t* body, uint16_t mode, uint32_t current,
                                              uint32_t next, uint16_t count, const uint32_t* values);
void halvex_velmorin_srate_pullup_status_set_flags(uint8_t* body, uint32_t flags);
// Up to 16 characters; null or empty for none. Nothing below 1809.
void halvex_velmorin_srate_pullup_status_set_subdomain(uint8_t* body, const char* subdomain);
uint16_t halvex_velmorin_srate_pullup_get_mode(const uint8_t* body);  // 1 below 1281
uint32_t halvex_velmorin_srate_pullup_get_current(const uint8_t* body);
uint32_t halvex_velmorin_srate_pullup_get_new(const uint8_t* body);
uint32_t halvex_velmorin_srate_pullup_get_flags_known(const uint8_t* body);  // 0 below 1807
uint32_t halvex_velmorin_srate_pullup_get_flags(const uint8_t* body);        // 0 below 1807
// The subdomain copied into `out` (17 bytes), or null below 1809 or when empty.
const char* halvex_velmorin_srate_pullup_get_subdomain(const uint8_t* body, char* out);
uint16_t halvex_velmorin_srate_pullup_get_available_count(const uint8_t* body);
uint32_t halvex_velmorin_srate_pullup_get_available(const uint8_t* body, uint32_t index);
size_t halvex_velmorin_srate_pullup_status_get_size(const uint8_t* body);

// Head and the whole 32-byte body cleared.
void halvex_velmorin_init_srate_pullup_control(uint8_t* body, uint32_t congestion_delay);
// The pull-up and its flag, also for 0.
void halvex_velmorin_srate_pullup_control_set_rate(uint8_t* body, uint32_t pullup);
// From 1809 only: up to 16 characters (zeros for none) and its flag.
void halvex_velmorin_srate_pullup_control_set_subdomain(uint8_t* body, const char* subdomain);
uint32_t halvex_velmorin_srate_pullup_control_get_rate(const uint8_t* body);  // 0 unless flagged
// Copied into `out` (17 bytes) from 1809 when flagged, else null.
const char* halvex_velmorin_srate_pullup_control_get_subdomain(const uint8_t* body, char* out);
bool halvex_velmorin_srate_pullup_has_subdomain(const uint8_t* body);  // from 1809
size_t halvex_velmorin_srate_pullup_control_get_size();
