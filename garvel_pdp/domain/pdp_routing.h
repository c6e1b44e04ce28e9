// Domain packets: PDP packets that travel between the domain manager, the
// device's domain-manager proxy and the proxy's local clients, addressed by
// two routing header extensions (where the packet goes, where it comes
// from). This module builds their heads, writes and reads the routing
// records, edits them in place, takes the proxy's routing decision for every
// packet it receives, and answers a packet's requests with an error. The
// domain events and policy payloads are in pdp_domain_events.h.
//
// A routing address is a device on the domain (u32 client id, 0 where not
// given) and a component on it (u16, 0 where not given, 0xFFFF for a packet
// that must not be routed). In memory it is one 64-bit value, the client id
// in bits 0-31 and the component id in bits 32-47; on the wire 6 bytes, both
// big-endian.
//
// Ownership: nothing is allocated. A pdp_routing_headers record points into
// the packet it was read from and is valid as long as those bytes are; the
// editing calls write through it into that packet.
//
// Threads: none of its own; a routing record belongs to the handling of one
// packet on the proxy's event loop.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "platform/vel_error.h"

typedef uint64_t pdp_routing_address;

enum : uint16_t {
    PDP_COMPONENT_NONE = 0,
    PDP_COMPONENT_PROXY_LOCAL = 1,
    PDP_COMPONENT_PSAP = 2,  // the secure path to the domain manager
    PDP_COMPONENT_HOST = 3,
    PDP_COMPONENT_CONFIGD = 4,
    PDP_COMPONENT_ULKA = 5,
    PDP_COMPONENT_PTP = 6,
    PDP_COMPONENT_HALVEX = 7,
    PDP_COMPONENT_USER = 8,
    PDP_COMPONENT_NOT_ROUTABLE = 0xFFFF,
};

// Kinds of routing record.
enum : uint32_t {
    PDP_ROUTING_DESTINATION = 0,
    PDP_ROUTING_SOURCE = 1,
};

constexpr uint8_t PDP_EXTENSION_ROUTING_DESTINATION = 0x40;
constexpr uint8_t PDP_EXTENSION_ROUTING_SOURCE = 0x41;
constexpr uint8_t PDP_EXTENSION_ROUTING_SIZE = 8;
// Extension area every domain packet reserves for its two routing records.
constexpr uint16_t PDP_DOMAIN_ROUTING_EXTENSION_BYTES = 16;

struct pdp_routing_headers {
    uint8_t* destination_extension;  // in the packet; null when there is none
    uint8_t* source_extension;
    uint32_t source_client_id;  // left as the caller set them when there is no source record
    uint16_t source_component_id;
    uint32_t destination_client_id;
    uint16_t destination_component_id;
    uint16_t chosen_component;  // set by the routing decision
    uint8_t direction;          // the packet's direction bits
};

inline pdp_routing_address pdp_routing_address_make(uint32_t client_id, uint16_t component_id) {
    return uint64_t{client_id} | uint64_t{component_id} << 32;
}
inline uint32_t pdp_routing_address_client_id(pdp_routing_address address) {
    return static_cast<uint32_t>(address);
}
inline uint16_t pdp_routing_address_component_id(pdp_routing_address address) {
    return static_cast<uint16_t>(address >> 32);
}
// The 6 wire bytes: client id, then component id, big-endian.
pdp_routing_address pdp_domain_routing_address_from_raw(const uint8_t raw[6]);
void pdp_domain_routing_address_to_raw(pdp_routing_address address, uint8_t raw[6]);

// --- Packet heads -------------------------------------------------------------------------

// A packet writer whose extension area holds `extension_bytes` plus the two routing records.
vel_error_t pdp_domain_packet_header_init(pdp_packet_write_info* writer, void* buffer, uint16_t capacity,
                                          uint16_t extension_bytes);
// The same for responses; with the request's routing record, the addresses reversed.
vel_error_t pdp_domain_packet_header_init_response(pdp_packet_write_info* writer, void* buffer,
                                                   uint16_t capacity, uint16_t extension_bytes,
                                                   const pdp_routing_headers* request);
// A response packet that answers every request of `request` with `status`.
vel_error_t pdp_domain_packet_init_error_response_messages(pdp_packet_write_info* writer, void* buffer,
                                                           uint16_t capacity, const pdp_packet_read_info* request,
                                                           uint16_t status);

// --- Writing routing records --------------------------------------------------------------

[[nodiscard]] vel_error_t pdp_packet_write_add_routing_address(pdp_packet_write_info* writer,
                                                               uint32_t kind,
                                                               pdp_routing_address address);
// The same on the first `packet_length` bytes of a packet being written.
vel_error_t pdp_packet_header_extension_routing_add_address(uint8_t* packet, uint16_t packet_length,
                                                            uint32_t kind, pdp_routing_address address);
[[nodiscard]] vel_error_t pdp_packet_write_add_destination_with_source(
    pdp_packet_write_info* writer, pdp_routing_address destination, pdp_routing_address source);
// Destination: the received packet's source; source: its destination. A
// record the received packet lacked is written as zeros.
[[nodiscard]] vel_error_t pdp_packet_write_add_reverse_address(pdp_packet_write_info* writer,
                                                               const pdp_routing_headers* received);

// --- Reading routing records --------------------------------------------------------------

// `record` is an extension record found by the walk of lib_pdp (its length
// byte is within the packet's head).
vel_error_t pdp_packet_header_extension_read_routing_address(const uint8_t* record, pdp_routing_address* address);
vel_error_t pdp_packet_header_extension_read_routing_address_raw(const uint8_t* record, const uint8_t** raw);
// Finds the first destination and the first source record.
vel_error_t pdp_domain_packet_get_routing_extensions(const pdp_packet_read_info* reader,
                                                     pdp_routing_headers* routing);
// Direction, records and addresses; NOTFOUND without a destination record.
vel_error_t pdp_domain_packet_read_routing_headers(const pdp_packet_read_info* reader,
                                                   pdp_routing_headers* routing);

// --- Editing a received packet in place ---------------------------------------------------
//
// The source setters need a source record and the destination setters a
// destination record (NOTFOUND otherwise, nothing written).

// Gives a source record without a component the local component it came from.
vel_error_t garvel_pdp_apply_return_path_from_local(pdp_routing_headers* routing, uint16_t component_id);
vel_error_t garvel_pdp_set_source_client_id(pdp_routing_headers* routing, uint32_t client_id);
vel_error_t garvel_pdp_set_dest_address(pdp_routing_headers* routing, uint32_t client_id, uint16_t component_id);
vel_error_t garvel_pdp_set_dest_component_id(pdp_routing_headers* routing, uint16_t component_id);

// --- Routing decision ---------------------------------------------------------------------

// Fills the routing record and chooses the local component that is to
// receive the packet: the path component (the packet leaves for the domain
// manager), the proxy's own side or a local client. `own_client_id` is 0
// while the device has none.
vel_error_t garvel_pdp_route_inbound_packet(const pdp_packet_read_info* reader, uint32_t own_client_id,
                                            uint16_t arrival_component, uint16_t path_component,
                                            pdp_routing_headers* routing);
