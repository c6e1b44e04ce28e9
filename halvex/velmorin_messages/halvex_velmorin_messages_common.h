// The maker's control-and-monitoring message bodies: status reports of a
// device (versions, manufacturer information, sample rate, encoding,
// pull-up, lock and enrolment state, network interfaces), control requests
// that change one setting, and queries that ask for a status report. Each
// body travels behind the 24-byte message head and starts with an 8-byte
// head of its own; every field is big-endian and every offset counts from
// the body's first byte.
//
// Layouts grew over time: a getter of a field that a later layout added
// compares the body's version with the first version that carries it and
// returns its default below (0, null, or the value the field documents).
//
// A received body is checked once, against its received length, by
// halvex_velmorin_message_validate: its fixed part for its version, every
// string terminated inside its field, every offset and list inside the body.
// The getters then read without a bound of their own, so no getter may run
// on a body that has not passed it. Builders work in the caller's buffer of
// the kind's size, which starts cleared; setters trust their caller.
//
// This header: the body head, the message types, queries, the lock status
// and validation. The other bodies have headers of their own beside it.
//
// Ownership: nothing is allocated; pointers returned point into the body.
// Threads: stateless; every call works on its caller's body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"

constexpr uint16_t HALVEX_VELMORIN_MESSAGE_VERSION = 0x0738;  // 1848: every initialiser writes it
constexpr size_t HALVEX_VELMORIN_MESSAGE_HEAD_SIZE = 8;

enum : uint16_t {
    HALVEX_VELMORIN_TYPE_INTERFACE_STATUS = 0x0011,
    HALVEX_VELMORIN_TYPE_INTERFACE_CONTROL = 0x0013,
    HALVEX_VELMORIN_TYPE_VERSIONS_STATUS = 0x0060,
    HALVEX_VELMORIN_TYPE_SRATE_STATUS = 0x0080,
    HALVEX_VELMORIN_TYPE_SRATE_CONTROL = 0x0081,
    HALVEX_VELMORIN_TYPE_ENC_STATUS = 0x0082,
    HALVEX_VELMORIN_TYPE_ENC_CONTROL = 0x0083,
    HALVEX_VELMORIN_TYPE_SRATE_PULLUP_STATUS = 0x0084,
    HALVEX_VELMORIN_TYPE_SRATE_PULLUP_CONTROL = 0x0085,
    HALVEX_VELMORIN_TYPE_MANF_VERSIONS_STATUS = 0x00C0,
    HALVEX_VELMORIN_TYPE_LOCK_STATUS = 0x1009,
    HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_CONTROL = 0xFF06,
    HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_STATUS = 0xFF07,
};

// A version record and the word it travels as: major << 24 | minor << 16 | patch.
struct halvex_velmorin_version_t {
    uint8_t major;
    uint8_t minor;
    uint16_t patch;
};
uint32_t halvex_velmorin_version_to_word(const halvex_velmorin_version_t* version);
halvex_velmorin_version_t halvex_velmorin_version_from_word(uint32_t word);

// --- Validation -------------------------------------------------------------------------------

// SUCCESS when every getter of the body's type may read it: TRUNCATED when
// the length is below the head or the fixed part of its version, INVALIDDATA
// for a string without its terminator or an offset or list outside the body,
// NOTSUPPORTED for a type this library does not read. A query has no fields
// to read and so does not pass: tell it apart first with
// halvex_velmorin_message_is_query.
vel_error_t halvex_velmorin_message_validate(const uint8_t* body, size_t length);

// True for a body of the head alone: a query for the status body its type names.
bool halvex_velmorin_message_is_query(const uint8_t* body, size_t length);

// --- Head and queries -------------------------------------------------------------------------

size_t halvex_velmorin_message_get_head_size();
uint16_t halvex_velmorin_message_get_version(const uint8_t* body);
uint16_t halvex_velmorin_message_get_type(const uint8_t* body);
uint32_t halvex_velmorin_message_get_congestion_delay(const uint8_t* body);

// Writes the body head: version 0x0738, type and congestion delay.
void halvex_velmorin_message_init_head(uint8_t* body, uint16_t type, uint32_t congestion_delay);
void halvex_velmorin_init_query_message(uint8_t* body, uint16_t type, uint32_t congestion_delay);
size_t halvex_velmorin_query_message_get_size();

// --- Lock status (0x1009) ---------------------------------------------------------------------

constexpr size_t HALVEX_VELMORIN_LOCK_STATUS_SIZE = 24;
constexpr uint16_t HALVEX_VELMORIN_LOCK_FLAG_REBOOT_REQUIRED = 0x0001;

uint16_t halvex_velmorin_get_lock_status(const uint8_t* body);  // not 0 when locked
uint16_t halvex_velmorin_get_lock_reset_status(const uint8_t* body);
bool halvex_velmorin_get_enrol_status(const uint8_t* body);  // false below 1826
bool halvex_velmorin_is_reboot_required(const uint8_t* body);  // false below 1828
uint16_t halvex_velmorin_get_lock_reset_num_uuids(const uint8_t* body);
uint16_t halvex_velmorin_get_lock_reset_uuid_size(const uint8_t* body);
// body + offset + index x size; null when the index is not below the count
// or the count or the offset is 0.
const uint8_t* halvex_velmorin_get_lock_reset_uuid_at_index(const uint8_t* body, uint32_t index);

// --- Model ids --------------------------------------------------------------------------------

constexpr size_t HALVEX_VELMORIN_MODEL_ID_STRING_SIZE = 17;
// The 8 bytes as 16 lower-case hex digits, cut to the buffer; returns it.
char* halvex_velmorin_model_id_to_string(const uint8_t* model_id, char* buf, size_t size);
