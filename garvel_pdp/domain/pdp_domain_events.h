// Payloads of the domain events that the domain side announces to local
// components (a policy update, the current domain's identity) and the three
// policy payloads of the device API.
//
// Each writer gives a message that the caller has allocated without a
// payload (pdp_packet_allocate_request_head and its relatives) its payload;
// each reader checks that the payload is there and long enough before it
// reads a field, and resolves heap offsets only inside the message.
//
// Ownership: records read point into the message (the domain name) or hold
// copies. Threads: none of its own.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"

enum : uint16_t {
    PDP_OPCODE_DOMAIN_POLICY_UPDATE_EVENT = 0x2020,
    PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT = 0x2021,
};

// --- Domain policy update -----------------------------------------------------------------

enum : uint32_t {
    PDP_DOMAIN_POLICY_LOCAL = 0x01,
    PDP_DOMAIN_POLICY_ADHOC = 0x02,
    PDP_DOMAIN_POLICY_REMOTE_OUT = 0x04,
    PDP_DOMAIN_POLICY_LEGACY_ADVERTS = 0x08,
    PDP_DOMAIN_POLICY_TX_ROUTING_TAG = 0x10,
    PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION = 0x20,
    PDP_DOMAIN_POLICY_ALL = 0x3F,
};

constexpr uint16_t PDP_DOMAIN_POLICY_PAYLOAD_SIZE = 16;

struct pdp_domain_policy_event {
    uint32_t valid;  // PDP_DOMAIN_POLICY_*: which fields carry values
    uint32_t local;
    uint32_t adhoc;
    uint32_t remote_out;
    uint32_t legacy_adverts;  // boolean
    uint16_t tx_routing_tag;
    uint32_t media_encryption;  // boolean
};

[[nodiscard]] vel_error_t pdp_domain_policy_update_event_write_payload(
    pdp_message_write_info* message, const pdp_domain_policy_event* event);
vel_error_t pdp_domain_policy_update_event_read(const pdp_message_read_info* message,
                                                pdp_domain_policy_event* event);

// --- Current domain info ------------------------------------------------------------------

// Flags of the record in memory (the wire has the two bits the other way round).
enum : uint32_t {
    PDP_CURRENT_DOMAIN_INFO_ID = 0x01,
    PDP_CURRENT_DOMAIN_INFO_NAME = 0x02,
};

constexpr uint16_t PDP_CURRENT_DOMAIN_INFO_PAYLOAD_SIZE = 24;

struct pdp_current_domain_info {
    uint32_t flags;    // PDP_CURRENT_DOMAIN_INFO_*
    const char* name;  // read: points into the message
    pelix_domain_uuid id;
};

[[nodiscard]] vel_error_t pdp_current_domain_info_update_event_write(
    pdp_message_write_info* message, const pdp_current_domain_info* info);
// Takes what the wire flags say is there: the name, the id, or both.
vel_error_t pdp_current_domain_info_update_event_read(const pdp_message_read_info* message,
                                                      pdp_current_domain_info* info);

// --- Device API policy payloads -----------------------------------------------------------

enum : uint32_t {
    PDP_PAPI_POLICY_ID = 0x01,
    PDP_PAPI_POLICY_VALUE = 0x02,  // update only: a 4-bit value
    PDP_PAPI_POLICY_FLAGS = 0x04,  // update only: a 29-bit flag set
};

constexpr uint16_t PDP_PAPI_POLICY_REGISTER_PAYLOAD_SIZE = 20;
constexpr uint16_t PDP_PAPI_POLICY_UPDATE_PAYLOAD_SIZE = 28;

struct pdp_papi_policy_register {
    uint32_t flags;
    uint8_t id[16];
};

struct pdp_papi_policy_update {
    uint32_t flags;
    uint8_t id[16];
    uint32_t value;      // low 4 bits
    uint32_t flag_set;   // low 29 bits
};

[[nodiscard]] vel_error_t pdp_papi_policy_register__payload_write(
    pdp_message_write_info* message, const pdp_papi_policy_register* policy);
[[nodiscard]] vel_error_t pdp_papi_policy_deregister__payload_write(
    pdp_message_write_info* message, const pdp_papi_policy_register* policy);
[[nodiscard]] vel_error_t pdp_papi_policy_update__payload_write(
    pdp_message_write_info* message, const pdp_papi_policy_update* policy);
vel_error_t pdp_papi_policy_register__payload_read(const pdp_message_read_info* message,
                                                   pdp_papi_policy_register* policy);
vel_error_t pdp_papi_policy_deregister__payload_read(const pdp_message_read_info* message,
                                                     pdp_papi_policy_register* policy);
vel_error_t pdp_papi_policy_update__payload_read(const pdp_message_read_info* message,
                                                 pdp_papi_policy_update* policy);
