// The domain proxy's own messages on its local socket: the hello with which
// a process of the device registers with the proxy (and, for a client with
// dynamic ids, keeps alive), and the update with which the proxy tells each
// registered client its state. Both travel one message to a packet, in
// packets with the link-infrastructure flag: requests in request packets,
// responses in response packets. Both sides use this header: the proxy
// reads hellos and writes updates, a client does the reverse.
//
// Offsets are counted from the message head; every field is big-endian; a
// request carries {request id, 0} and a response {request id, status} as
// its header block. Readers refuse another opcode and a message shorter
// than their kind's minimum (INVALIDDATA), check each optional field against
// the message's end before they read it, and resolve heap texts only inside
// the message. Every call answers INVALIDPARAMETER for a null writer,
// message or record.
//
// Ownership: nothing is allocated; texts and identifiers read point into the
// message and are valid as long as its bytes are. Threads: none of its own.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "platform/vel_error.h"

enum : uint16_t {
    PDP_OPCODE_DEVICE_INTERNAL_UPDATE = 0x2EFC,
    PDP_OPCODE_DEVICE_INTERNAL_HELLO = 0x2EFF,
};

// --- Hello ---------------------------------------------------------------------------------

constexpr uint16_t PDP_DEVICE_INTERNAL_HELLO_PAYLOAD_SIZE = 20;
constexpr uint16_t PDP_DEVICE_INTERNAL_HELLO_MIN_LENGTH = 32;
constexpr size_t PDP_DEVICE_INTERNAL_NAME_MAX = 32;  // characters of a dynamic client's name

// Status of a hello response.
enum : uint16_t {
    PDP_HELLO_STATUS_ACCEPTED = 0,
    PDP_HELLO_STATUS_NO_SLOT = 1,
    PDP_HELLO_STATUS_NO_REQUEST_ID = 4,
    PDP_HELLO_STATUS_INVALID = 5,
};

struct pdp_device_internal_hello_info {
    uint16_t component_id;      // static: the component (1-8); dynamic keepalive: the first id
    uint16_t dynamic_id_count;  // dynamic: ids asked for
    uint32_t dynamic;           // 1: a client with dynamic ids
    const char* name;           // dynamic: the client's name; null for none
    uint32_t keepalive;         // 1: a dynamic client's keepalive
};

struct pdp_device_internal_hello_response_info {
    uint16_t request_id;
    uint16_t status;
    uint16_t component_id;  // static: the component; dynamic: the first id
    uint16_t dynamic_id_count;
    uint32_t dynamic;
    uint32_t keepalive;            // the keepalive was acknowledged
    uint16_t keepalive_period_ms;  // dynamic clients only; 0 when not sent
};

// Count and name go out only with the dynamic flag; a name of more than 32
// characters is INVALIDPARAMETER, a heap without room NOMEMORY. Request id
// 0 is refused (INVALIDPARAMETER).
[[nodiscard]] vel_error_t pdp_add_device_internal_hello_request(
    pdp_packet_write_info* writer, uint16_t request_id, const pdp_device_internal_hello_info* info);
// INVALIDDATA also for a dynamic hello without a count. The name is null
// when it is not flagged or does not end inside the message.
[[nodiscard]] vel_error_t pdp_read_device_internal_hello_request(
    const pdp_message_read_info* message, uint16_t* request_id,
    pdp_device_internal_hello_info* info);
// Request id 0 is written as given: a hello without one is answered so.
// Fields beyond request id and status are sent only with status 0, which
// needs a component id (INVALIDDATA for 0).
[[nodiscard]] vel_error_t pdp_add_device_internal_hello_response(
    pdp_packet_write_info* writer, const pdp_device_internal_hello_response_info* info);
// For a refusal only the request id and status are read.
[[nodiscard]] vel_error_t pdp_read_device_internal_hello_response(
    const pdp_message_read_info* message, pdp_device_internal_hello_response_info* info);

// --- Update --------------------------------------------------------------------------------

constexpr uint16_t PDP_DEVICE_INTERNAL_UPDATE_PAYLOAD_SIZE = 96;
constexpr uint16_t PDP_DEVICE_INTERNAL_UPDATE_MIN_LENGTH = 88;
constexpr uint16_t PDP_DEVICE_INTERNAL_UPDATE_RESPONSE_MIN_LENGTH = 12;
constexpr uint32_t PDP_DEVICE_INTERNAL_POLICY_MASK = 0x301;

// Interface policy bits of the update.
enum : uint32_t {
    PDP_INTERFACE_POLICY_ADHOC = 0x001,
    PDP_INTERFACE_POLICY_TX_ADVERTS = 0x100,
    PDP_INTERFACE_POLICY_MEDIA_ENCRYPTION = 0x200,
};

// The proxy's state for one client. Writing, a field goes out when it has a
// value: a non-zero connection id or mask, a non-null identifier, a set
// valid flag. Reading, each field is filled only when the message flags it
// and it lies inside the message; the others stay as the caller set them
// (clear the record first).
struct pdp_device_internal_update_info {
    uint16_t component_id;  // of the receiving client
    uint32_t enrolled;
    uint32_t connected;
    uint32_t component_connections;  // every component present at the proxy
    uint32_t own_connection_flags;   // the proxy's own
    uint32_t interface_policy_value;
    uint32_t interface_policy_mask;
    uint32_t second_value;
    uint32_t second_mask;
    uint32_t connection_id;
    const uint8_t* device_id;    // 8 bytes
    const uint8_t* group_id;     // 8 bytes
    const uint8_t* domain_id;    // 16 bytes
    uint32_t domain_name_valid;  // with a null name: the proxy has none
    const char* domain_name;
    uint32_t access_policies_valid;
    uint32_t access_policy_local;
    uint32_t access_policy_adhoc;
    uint32_t access_policy_remote;
    uint32_t persistence_valid;
    uint32_t read_only;
    uint8_t reset_serial;  // written only when not 0
    uint32_t tx_routing_tag_valid;
    int16_t tx_routing_tag;
    uint32_t extra_valid;
    const uint8_t* extra;  // 16 bytes
    uint32_t oem_read_only_valid;
    uint32_t oem_read_only;
};

[[nodiscard]] vel_error_t pdp_add_device_internal_update_request(
    pdp_packet_write_info* writer, uint16_t request_id,
    const pdp_device_internal_update_info* info);
// INVALIDDATA also for a domain name flagged in a message too short for its offset.
[[nodiscard]] vel_error_t pdp_read_device_internal_update_request(
    const pdp_message_read_info* message, uint16_t* request_id,
    pdp_device_internal_update_info* info);
[[nodiscard]] vel_error_t pdp_add_device_internal_update_response(pdp_packet_write_info* writer,
                                                                  uint16_t request_id,
                                                                  uint16_t status);
[[nodiscard]] vel_error_t pdp_read_device_internal_update_response(
    const pdp_message_read_info* message, uint16_t* request_id, uint16_t* status);
