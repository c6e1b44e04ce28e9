// PSAP device messages: how the device introduces itself to the domain
// manager (the basic request and its response), answers its enrolment
// requests, tells it which local components are connected (the proxy
// update), and the lookup query and answers of the library.
//
// Every message is a request {request id, 0} or a response {request id,
// status}; fields are big-endian unless said otherwise; heap offsets count
// from the message head. Builders refuse request id 0; readers refuse
// another opcode and a message shorter than their kind's minimum, check a
// length before every field, and resolve heap offsets only between the
// payload's start and the message end.
//
// Ownership: nothing is allocated; records read point into the message and
// are valid as long as its bytes are. Threads: none of its own.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"

enum : uint16_t {
    PDP_OPCODE_PSAP_DEVICE_BASIC = 0x2000,
    PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS = 0x2005,
    PDP_OPCODE_DEVICE_PROXY_UPDATE = 0x200F,
};

// --- Device basic ------------------------------------------------------------------------

constexpr uint16_t PDP_PSAP_DEVICE_BASIC_PAYLOAD_SIZE = 104;
constexpr size_t PDP_PSAP_NAME_MAX = 32;          // default and friendly name
constexpr size_t PDP_PSAP_MAKER_NAME_MAX = 128;   // manufacturer and model name
constexpr uint16_t PDP_PSAP_CAPABILITY_MASK = 0x037F;

// What the device says about itself. Addresses and the optional u32 are
// copied as given (network order); strings and pointers are null for none; a
// version pair is sent only when both its values are non-zero, the optional
// u16 values only when non-zero.
struct pdp_psap_device_basic_info {
    pelix_id64 device_id;
    uint16_t instance;
    const char* default_name;
    const char* friendly_name;
    uint32_t primary_address;
    uint32_t primary_netmask;
    uint32_t secondary_address;
    uint32_t secondary_netmask;
    const uint8_t* manufacturer_id;  // 8 bytes
    const uint8_t* model_id;         // 8 bytes
    const char* manufacturer_name;
    const char* model_name;
    uint8_t protocol[4];
    uint32_t software_version;
    uint32_t software_build;
    uint32_t second_version;
    uint32_t second_build;
    uint32_t optional_u32;
    uint16_t optional_u16;
    const uint8_t* device_uuid;        // 16 bytes
    const uint8_t* second_identifier;  // 16 bytes
    uint16_t capabilities;             // only PDP_PSAP_CAPABILITY_MASK is sent
    uint16_t optional_a;
    uint16_t optional_b;
};

// How the domain manager was found.
struct pdp_psap_discovery_info {
    uint16_t type;
    const char* host_name;  // null for none; no length limit
};

struct pdp_psap_device_basic_response {
    uint16_t kind;
    uint16_t status;  // from the header block
    uint8_t identifier[8];
    uint16_t value;
    const uint8_t* further;   // kind 10 only, when its offset lies inside the message
    uint16_t further_length;  // bytes from `further` to the message end
};

constexpr uint16_t PDP_PSAP_BASIC_RESPONSE_KIND_FURTHER = 10;

vel_error_t pdp_add_psap_device_basic_request(pdp_packet_write_info* writer, uint16_t request_id,
                                              const pdp_psap_device_basic_info* info, bool send_secondary,
                                              const pdp_psap_discovery_info* discovery);
vel_error_t pdp_read_psap_device_basic_response(const pdp_message_read_info* message, uint16_t* request_id,
                                                pdp_psap_device_basic_response* response);

// --- Enrol status ------------------------------------------------------------------------

enum : uint32_t {
    PDP_PSAP_ENROL_FLAG_ENROL = 0x01,        // clear: unenrol
    PDP_PSAP_ENROL_FLAG_STATUS_ONLY = 0x02,  // no change asked
    PDP_PSAP_ENROL_FLAG_EXTENDED = 0x08,     // extended flags follow
    PDP_PSAP_ENROL_EXTENDED_VALUES = 0x01,   // the two values follow
};

struct pdp_psap_enrol_status_request {
    uint32_t change;  // 1 when an enrol or unenrol is asked
    uint32_t enrol;   // 1 enrol, 0 unenrol
    const uint8_t* key;
    uint16_t key_length;
    uint32_t extended_flags;
    uint16_t value0;
    uint16_t value1;
};

// The caller clears the record first: a status-only request keeps its enrol
// field, and a message too short for the extended part keeps those fields.
vel_error_t pdp_read_psap_device_enrol_status_request(const pdp_message_read_info* message, uint16_t* request_id,
                                                      pdp_psap_enrol_status_request* request);
// The key-operation result travels little-endian, the one such field here.
vel_error_t pdp_add_psap_device_enrol_status_response(pdp_packet_write_info* writer, uint16_t request_id,
                                                      uint16_t status, uint16_t key_result);

// --- Proxy update ------------------------------------------------------------------------

struct pdp_device_proxy_update_entry {
    uint16_t component_id;
    uint16_t second_id;
};

vel_error_t pdp_add_device_proxy_update_request(pdp_packet_write_info* writer, uint16_t request_id,
                                                uint16_t count, const pdp_device_proxy_update_entry* entries);

// --- Lookup ------------------------------------------------------------------------------

constexpr uint16_t PDP_PSAP_LOOKUP_HEAD_ITEM_SIZE = 12;
constexpr uint16_t PDP_PSAP_LOOKUP_ANSWER_ITEM_SIZE = 28;

struct pdp_psap_lookup_info {
    const char* first;   // optional
    const char* second;  // required
    const char* third;   // optional
};

struct pdp_psap_lookup_writer {
    pdp_message_write_info* message;
    uint8_t* head_item;
    pdp_message_write_offset_table* table;
};

struct pdp_psap_lookup_answer {
    const char* strings[4];  // null for none or for one that does not read
    const uint8_t* data;
    uint16_t data_length;
    uint8_t value[8];
};

// Add the query payload and its head item to a request that has no payload
// yet; strings already in the table are shared.
vel_error_t pdp_psap_lookup_message_init(pdp_message_write_info* message, const pdp_psap_lookup_info* info,
                                         pdp_psap_lookup_writer* lookup, pdp_message_write_offset_table* table);
vel_error_t pdp_psap_lookup_message_init_query(pdp_message_write_info* message, const pdp_psap_lookup_info* info);
// `item` is an answer item of the message (28 bytes on its heap); `next`
// gets the following one or null.
vel_error_t pdp_psap_lookup_message_read_next_answer(const pdp_message_read_info* message,
                                                     pdp_psap_lookup_answer* answer, const uint8_t* item,
                                                     const uint8_t** next);
