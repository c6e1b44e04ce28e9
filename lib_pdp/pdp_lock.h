// PDP lock messages: the lock exchange between the settings application's
// lock client and the service's lock server (a nonce, then the PIN sealed
// under it), and the device-internal lock notices the service sends to local
// components.
//
// Both sides use this header: the server reads setlock requests and writes
// the responses, the client writes the requests and reads the responses.
// Builders refuse request id 0; readers refuse another opcode or a message
// shorter than its kind's minimum, and resolve the nonce and the sealed PIN
// only inside the message.
//
// Ownership: nothing is allocated; pointers read point into the message.
// Threads: none of its own.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "platform/vel_error.h"

enum : uint16_t {
    PDP_OPCODE_DEVICE_INTERNAL_LOCK = 0x2EFD,
    PDP_OPCODE_DEVICE_INTERNAL_LOCK_RESET_STATE = 0x2EFE,
    PDP_OPCODE_LOCK_NONCE = 0x2FFE,
    PDP_OPCODE_LOCK_SETLOCK = 0x2FFF,
};

// Operations of a setlock request.
enum : uint16_t {
    PDP_LOCK_REQUEST_LOCK = 1,
    PDP_LOCK_REQUEST_UNLOCK = 2,
    PDP_LOCK_REQUEST_RESET = 3,
    PDP_LOCK_REQUEST_CLEAR_DOMAIN = 4,
};

// Status codes of the lock exchange; some only the client produces.
enum pdp_lock_error : uint16_t {
    PDP_LOCK_ERROR_NONE = 0,
    PDP_LOCK_ERROR_PIN_MISMATCH = 0x1001,     // PIN and confirmation differ (client)
    PDP_LOCK_ERROR_WRONG_PIN = 0x1002,
    PDP_LOCK_ERROR_PIN_LENGTH = 0x1003,       // client
    PDP_LOCK_ERROR_PIN_NOT_DIGITS = 0x1004,   // client
    PDP_LOCK_ERROR_NOT_SAVED = 0x1101,
    PDP_LOCK_ERROR_ALREADY = 0x1102,
    PDP_LOCK_ERROR_BUSY = 0x1103,
    PDP_LOCK_ERROR_MALFORMED = 0x1104,
    PDP_LOCK_ERROR_INVALID = 0x1105,
    PDP_LOCK_ERROR_NO_ANSWER = 0x1106,        // client
    PDP_LOCK_ERROR_NOT_LOCAL = 0x1107,
    PDP_LOCK_ERROR_GENERAL = 0x1108,          // client
    PDP_LOCK_ERROR_DISABLED = 0x1109,
};

constexpr uint16_t PDP_LOCK_NONCE_SIZE = 24;
constexpr uint16_t PDP_LOCK_SEALED_PIN_SIZE = 20;  // 4 sealed bytes and a 16-byte authenticator

// --- Lock exchange -----------------------------------------------------------------------

vel_error_t pdp_add_lock_nonce_request(pdp_packet_write_info* writer, uint16_t request_id);
// Without a nonce (null or length 0) both payload fields stay 0.
vel_error_t pdp_add_lock_nonce_response(pdp_packet_write_info* writer, uint16_t request_id, uint16_t status,
                                        const uint8_t* nonce, uint16_t nonce_length);
// The nonce in place, or null and 0 when the response carries none.
vel_error_t pdp_read_lock_nonce_response(const pdp_message_read_info* message, uint16_t* request_id,
                                         uint16_t* status, const uint8_t** nonce, uint16_t* nonce_length);

vel_error_t pdp_add_lock_setlock_request(pdp_packet_write_info* writer, uint16_t request_id,
                                         uint16_t lock_request, const uint8_t* sealed, uint16_t sealed_length);
// Copies the sealed block, which must be exactly `expected_length` bytes
// (INVALIDPARAMETER otherwise), into `sealed`.
vel_error_t pdp_read_lock_setlock_request(const pdp_message_read_info* message, uint16_t* request_id,
                                          uint16_t* lock_request, uint8_t* sealed, uint16_t expected_length);
vel_error_t pdp_add_lock_setlock_response(pdp_packet_write_info* writer, uint16_t request_id, uint16_t status,
                                          uint16_t lock_state, uint16_t value);
vel_error_t pdp_read_lock_setlock_response(const pdp_message_read_info* message, uint16_t* request_id,
                                           uint16_t* status, uint16_t* lock_state, uint16_t* value);

// --- Device-internal lock notices --------------------------------------------------------

constexpr uint16_t PDP_LOCK_RESET_ENTRY_SIZE = 8;

vel_error_t pdp_add_device_internal_lock_request(pdp_packet_write_info* writer, uint16_t request_id,
                                                 uint32_t locked);
vel_error_t pdp_read_device_internal_lock_request(const pdp_message_read_info* message, uint16_t* request_id,
                                                  uint32_t* locked);
vel_error_t pdp_add_device_internal_lock_response(pdp_packet_write_info* writer, uint16_t request_id,
                                                  uint16_t status);
vel_error_t pdp_read_device_internal_lock_response(const pdp_message_read_info* message, uint16_t* request_id,
                                                   uint16_t* status);

// `entries` holds `count` 8-byte entries, copied as given.
vel_error_t pdp_add_device_internal_lock_reset_state(pdp_packet_write_info* writer, uint16_t request_id,
                                                     uint16_t state, uint16_t count, const void* entries);
// The entries are read only when both `count` and `entries` are asked for;
// an array that does not lie in the message gives count 0 and null.
vel_error_t pdp_read_device_internal_lock_reset_state(const pdp_message_read_info* message, uint16_t* request_id,
                                                      uint16_t* state, uint16_t* count, const uint8_t** entries);
vel_error_t pdp_add_device_internal_lock_reset_state_response(pdp_packet_write_info* writer, uint16_t request_id,
                                                              uint16_t status);
vel_error_t pdp_read_device_internal_lock_reset_state_response(const pdp_message_read_info* message,
                                                               uint16_t* request_id, uint16_t* status);
