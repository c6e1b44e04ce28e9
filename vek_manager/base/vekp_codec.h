// vekp: the application layer of the settings link. Its opcodes, reply
// statuses and the message bodies that carry the shared records
// (vek_base.h) between the settings application and the service. Both
// programs compile this one codec.
//
// Every body is a PGCP2 heap (libs/lib_pgcp2/pgcp2_heap.h) whose root, at
// body offset 0, is an array16; each slot holds a 16-bit value or the offset
// of another item. A record's array16 is reserved first and its children are
// written after it depth first, so the byte layout of each body is fixed:
//
//   connect request  [0] value  client API code
//   info             [0] API [1] major [2] minor [3] patch [4] build
//                    [5] str suffix [6] 0 [7] dynamic-config flags
//   interface        [0] wcs32 name [1] fixed raw 6 MAC
//   sample rate      [0] uint32 rate [1] value channel limit
//   latency          [0] str name [1] uint32 microseconds
//   options          [0] array16 channel counts [1] interfaces
//                    [2] sample rates [3] array16 formats [4] latencies [5] 0
//                    (each list an array16 of offsets of its rows)
//   configuration    [0] channels [1] interface [2] uint32 rate [3] format
//                    [4] str latency [5] want to run [6] 0 [7] pull-up
//   state            [0] configuration [1] lock flags [2] link up
//                    [3] uint32 link speed [4] fixed raw 4 IPv4 address
//                    [5] str device name [6] system error [7] recovering
//                    [8] settings not saved
//                    [9] device-lock status [10] domain
//   domain           [0] str host name [1] str domain name [2] uint32 address
//                    [3] enrolled [4] connected [5] allows local configuration
//   name             [0] str device name
//   throttle action  [0] value action code
//
// Writers take a buffer started by pgcp2_message_init_request, _response or
// _event and return the first heap error (MSGSIZE when the body runs out of
// room); a body whose writer failed must not be sent. Readers zero the record
// they fill, read at most the slots the record defines (missing slots leave
// zeros, extra ones are ignored), cut texts to their fields and lists to 16
// entries, and return the first heap error: INVALIDPARAMETER for an odd offset
// or one outside the body, INVALIDDATA for an item that runs past the body or
// lacks its terminator. Nothing is read outside the body that the message's
// size field gives.
//
// Ownership: the buffers and records are the caller's. Threads: pure
// functions over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/lib_pgcp2/pgcp2.h"
#include "platform/vel_error.h"
#include "vek_manager/base/vek_base.h"

constexpr uint16_t VEKP_PROTOCOL_VERSION = 0x1400;

enum : uint16_t {
    VEKP_OPCODE_CONNECT = PGCP2_OPCODE_CONNECT,
    VEKP_OPCODE_GET_OPTIONS = 0x0100,
    VEKP_OPCODE_GET_CONFIG = 0x0101,
    VEKP_OPCODE_GET_STATE = 0x0102,
    VEKP_OPCODE_GET_NAME = 0x0103,
    VEKP_OPCODE_SET_CONFIG = 0x0110,
    VEKP_OPCODE_CLEAR_SYSTEM_ERROR = 0x0111,
    VEKP_OPCODE_SET_NAME = 0x0112,
    VEKP_OPCODE_CLEAR_DOMAIN_CREDENTIALS = 0x0113,
    VEKP_OPCODE_DO_THROTTLE_ACTION = 0x0300,
    VEKP_OPCODE_PLATFORM_0 = 0x8000,
    VEKP_OPCODE_PLATFORM_1 = 0x8001,
    VEKP_OPCODE_PLATFORM_2 = 0x8002,
    VEKP_OPCODE_PLATFORM_3 = 0x8003,
};

enum : uint16_t {
    VEKP_STATUS_INVALID_API = 0x100,
    VEKP_STATUS_INVALID_DATA = 0x101,
    VEKP_STATUS_INVALID_STATE = 0x102,
    VEKP_STATUS_SYSTEM_ERROR = 0x103,
};

// "Get Options", ...; "?" for opcodes without a text (Connect among them).
const char* vekp_opcode_to_string(uint16_t opcode);
// The four statuses above; any other through pgcp2_status_to_string.
const char* vekp_status_to_string(uint16_t status);
// 0, 1, 2 -> SUCCESS; 0x100 -> INVALIDPARAMETER; 0x101 -> INVALIDDATA;
// 0x102 -> INVALIDSTATE; anything else -> SYSTEM.
vel_error_t vekp_status_to_vel_error(uint16_t status);
// The reply status for a result: SUCCESS -> 1 (Response); INVALIDPARAMETER
// and INVALIDDATA -> 0x101 (both mean the request carried something the
// service cannot take); INVALIDSTATE -> 0x102; anything else -> 0x103.
uint16_t vekp_status_from_vel_error(vel_error_t err);

// --- Writers ----------------------------------------------------------------------------------
// Nested writers hand back their item's offset through `offset`, which may be null.

[[nodiscard]] vel_error_t vekp_write_connect_request(pgcp2_message* message, vek_api api);
[[nodiscard]] vel_error_t vekp_write_info(pgcp2_message* message, const vek_info* info);
[[nodiscard]] vel_error_t vekp_write_interface(pgcp2_message* message,
                                               const vek_interface* interface, uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_interfaces(pgcp2_message* message, uint16_t count,
                                                const vek_interface* rows, uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_sample_rate_option(pgcp2_message* message,
                                                        const vek_sample_rate_option* option,
                                                        uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_sample_rate_options(pgcp2_message* message, uint16_t count,
                                                         const vek_sample_rate_option* rows,
                                                         uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_latency_option(pgcp2_message* message,
                                                    const vek_latency_option* option,
                                                    uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_latency_options(pgcp2_message* message, uint16_t count,
                                                     const vek_latency_option* rows,
                                                     uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_options(pgcp2_message* message, const vek_options* options);
[[nodiscard]] vel_error_t vekp_write_config(pgcp2_message* message, const vek_config* config,
                                            uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_state(pgcp2_message* message, const vek_state* state);
[[nodiscard]] vel_error_t vekp_write_garvel_config(pgcp2_message* message, const vek_state* state,
                                                   uint16_t* offset);
[[nodiscard]] vel_error_t vekp_write_name(pgcp2_message* message, const char* name);
[[nodiscard]] vel_error_t vekp_write_throttle_action(pgcp2_message* message, uint16_t action);
// A list of `count` texts laid out `stride` bytes apart from `first`.
vel_error_t vekp_add_fixed_str_array(pgcp2_message* message, uint16_t count, size_t stride,
                                     const char* first, uint16_t* offset);

// --- Readers ----------------------------------------------------------------------------------

// A root without slots gives API 0.
vel_error_t vekp_read_connect_request(const pgcp2_message* message, vek_api* api);
vel_error_t vekp_read_info(const pgcp2_message* message, vek_info* info);
vel_error_t vekp_read_interface(const pgcp2_message* message, uint16_t offset,
                                vek_interface* interface);
// *count: the room in rows on entry (at most 16 are read), the rows read on return.
vel_error_t vekp_read_interfaces(const pgcp2_message* message, uint16_t offset, uint16_t* count,
                                 vek_interface* rows);
vel_error_t vekp_read_sample_rate_option(const pgcp2_message* message, uint16_t offset,
                                         vek_sample_rate_option* option);
vel_error_t vekp_read_sample_rate_options(const pgcp2_message* message, uint16_t offset,
                                          uint16_t* count, vek_sample_rate_option* rows);
vel_error_t vekp_read_latency_option(const pgcp2_message* message, uint16_t offset,
                                     vek_latency_option* option);
vel_error_t vekp_read_latency_options(const pgcp2_message* message, uint16_t offset,
                                      uint16_t* count, vek_latency_option* rows);
vel_error_t vekp_read_options(const pgcp2_message* message, vek_options* options);
vel_error_t vekp_read_config(const pgcp2_message* message, uint16_t offset, vek_config* config);
// The derived interface index, netmask and MAC, the second link-up word and
// the error-latched flag do not travel: they read as zero.
vel_error_t vekp_read_state(const pgcp2_message* message, vek_state* state);
// Fills (and first zeroes) only the domain fields of the state.
vel_error_t vekp_read_garvel_config(const pgcp2_message* message, uint16_t offset,
                                    vek_state* state);
// Leaves the name as it was when the root has no slot.
vel_error_t vekp_read_name(const pgcp2_message* message, char name[VEK_DEVICE_NAME_SIZE]);
// 0 when the root has no slot.
vel_error_t vekp_read_throttle_action(const pgcp2_message* message, uint16_t* action);
// INVALIDDATA when the list holds more texts than *count or a text does not
// fit in `stride` bytes with its terminator.
vel_error_t vekp_read_fixed_str_array(const pgcp2_message* message, uint16_t offset,
                                      uint16_t* count, size_t stride, char* buffer);
