// VRCP, the routing-control protocol of a device's routing listener: PGCP
// messages whose head carries the VRCP version, with bodies for node
// queries, relabelling, address and identity queries, default reloading
// and soft limits; a compact socket address carried in the bodies; label
// validation; and the relabel request as the service sends it, one
// datagram to the listener without waiting for an answer.
//
// Writers fill a pgcp_packet_buf and never write past its capacity;
// readers take the message head and read nothing at or past its size
// field (the caller guarantees that the message holds that many bytes, as
// pgcp_msg_recv does). Every record is read at its real size: a reader
// returns 0, false or null for a field that is missing, too new for the
// message's version, or outside the message.
//
// Ownership: nothing here keeps state; every function works on the
// caller's memory. Threads: any thread, one buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/lib_pgcp/pgcp.h"
#include "libs/lib_pgcp/pgcp_client.h"

constexpr uint16_t k_vrcp_version_curr = 0x280C;  // 2.8.12
constexpr uint16_t k_vrcp_default_port = 4440;
constexpr const char* k_vrcp_default_host = "localhost";
constexpr const char* k_vrcp_service_type = "_pelix-vrc._udp";
constexpr const char* k_vrcp_default_socket_path = "/var/run/pelix/vrcp";
extern const uint8_t k_vrcp_sockaddr_inaddr6_zero[16];

constexpr uint16_t VRCP_OPCODE_NODE_RELABEL = 0x1001;

// A label and its terminator: a label has at most 31 characters.
constexpr size_t VRCP_LABEL_SIZE = 32;

// --- Head and labels --------------------------------------------------------------------------

void vrcp_msg_head_init(pgcp_msg_head* msg, uint16_t seqnum, uint16_t opcode);
void vrcp_msg_head_init_vers(pgcp_msg_head* msg, uint16_t version, uint16_t seqnum,
                             uint16_t opcode);
// 1 to 31 characters, none of them '.', '=' or '@'.
bool vrcp_is_valid_label(const char* text);
// The label (null: empty) and its NUL at offset 10, the size covering
// exactly them; false, with nothing written, when they exceed 32 bytes or
// the buffer. Characters are not checked: see vrcp_is_valid_label.
bool vrcp_node_relabel_req_init(pgcp_packet_buf* buf, const char* label);

// The relabel request (version 2.8.12, sequence number 0, the label, empty
// when null) as one datagram from a fresh socket to host and service (null:
// "localhost" and "4440"), without waiting for an answer: the client's
// result (VRCP_RELABEL_SENT once it went out), or VRCP_RELABEL_INVALID_LABEL
// for a label that is neither empty nor valid.
constexpr int VRCP_RELABEL_SENT = PGCP_CLIENT_SUCCESS;
constexpr int VRCP_RELABEL_INVALID_LABEL = -1;
[[nodiscard]] int vrcp_send_node_relabel(const char* host, const char* service, const char* label);

// --- Node query response (48 bytes) -----------------------------------------------------------

pgcp_msg_head* vrcp_node_query_response_init(pgcp_packet_buf* buf, uint16_t tx_channels,
                                             uint16_t rx_channels, uint16_t tx_aliases,
                                             uint16_t tx_slots, uint16_t rx_slots,
                                             uint16_t tx_max_bundles, uint16_t rx_max_bundles,
                                             uint16_t tx_max_aliases,
                                             uint16_t tx_max_channel_aliases, uint16_t interfaces,
                                             uint16_t flags, uint32_t status);
void vrcp_node_query_response_set_max_display_group_id(pgcp_msg_head* msg, uint16_t id);
uint16_t vrcp_node_query_flags(const pgcp_msg_head* msg);
uint16_t vrcp_node_query_tx_channels(const pgcp_msg_head* msg);
uint16_t vrcp_node_query_rx_channels(const pgcp_msg_head* msg);
uint16_t vrcp_node_query_tx_aliases(const pgcp_msg_head* msg);
uint16_t vrcp_node_query_tx_slots(const pgcp_msg_head* msg);
uint16_t vrcp_node_query_rx_slots(const pgcp_msg_head* msg);
uint16_t vrcp_node_query_tx_max_bund(const pgcp_msg_head* msg);              // from 2.6
uint16_t vrcp_node_query_rx_max_bund(const pgcp_msg_head* msg);              // from 2.6
uint16_t vrcp_node_query_tx_max_aliases(const pgcp_msg_head* msg);           // from 2.6
uint16_t vrcp_node_query_tx_max_chan_aliases(const pgcp_msg_head* msg);      // from 2.6
uint16_t vrcp_node_query_intfs(const pgcp_msg_head* msg);                    // from 2.6
uint32_t vrcp_node_query_status(const pgcp_msg_head* msg);                   // from 2.7.3
uint16_t vrcp_node_query_per_rxflow_error_flags(const pgcp_msg_head* msg);   // from 2.7.17
uint16_t vrcp_node_query_per_rxflow_error_fields(const pgcp_msg_head* msg);  // from 2.7.17
uint16_t vrcp_node_query_max_display_group_id(const pgcp_msg_head* msg);     // from 2.8.7

// --- Socket addresses -------------------------------------------------------------------------

enum : uint8_t {
    VRCP_AF_UNSPEC = 0,
    VRCP_AF_INET = 2,
    VRCP_AF_INET6 = 6,
};
constexpr uint8_t VRCP_SOCKADDR_INET_LEN = 8;
constexpr uint8_t VRCP_SOCKADDR_INET6_LEN = 20;
constexpr uint8_t VRCP_SOCKADDR_UNSPEC_LEN = 2;

// On the wire: u8 length (8, 20, or 2 unspecified), u8 family, u16 port
// (big-endian), then the address in network order. In memory a cleared
// 24-byte record. One found in a message holds only its length's bytes:
// read it through the functions below, or copy it with vrcp_sockaddr_copy.
struct vrcp_sockaddr {
    uint8_t len;
    uint8_t family;
    uint8_t port[2];
    uint8_t addr[16];
    uint8_t reserved[4];
};
static_assert(sizeof(vrcp_sockaddr) == 24, "a vrcp_sockaddr is 24 bytes in memory");

void vrcp_sockaddr_init_unspec(vrcp_sockaddr* sa, uint8_t family);
// A null text gives 0.0.0.0; false when the text is no IPv4 address.
bool vrcp_sockaddr_init_inet_str(vrcp_sockaddr* sa, const char* text, uint16_t port);
// A record of its own length's bytes into a cleared 24-byte record.
void vrcp_sockaddr_copy(vrcp_sockaddr* out, const vrcp_sockaddr* in);
uint16_t vrcp_sockaddr_port_raw(const vrcp_sockaddr* sa);  // network order, 0 for others
uint8_t vrcp_sockaddr_set_port_raw(vrcp_sockaddr* sa, uint16_t port);
uint32_t vrcp_sockaddr_inaddr_raw(const vrcp_sockaddr* sa);  // 0xFFFFFFFF unless IPv4
// At most *len characters and a NUL into text; *len becomes the whole
// text's length. A null address writes "null" and returns null.
char* vrcp_sockaddr_to_string(const vrcp_sockaddr* sa, char* text, size_t* len);
char* vrcp_sockaddr_addr_to_string(const vrcp_sockaddr* sa, char* text, size_t* len);
bool vrcp_sockaddr_equal(const vrcp_sockaddr* a, const vrcp_sockaddr* b);
bool vrcp_sockaddr_equal_addr(const vrcp_sockaddr* a, const vrcp_sockaddr* b);
bool vrcp_sockaddr_is_zero_addr(const vrcp_sockaddr* sa);
bool vrcp_sockaddr_is_multicast(const vrcp_sockaddr* sa);

// --- Address query response -------------------------------------------------------------------

constexpr uint8_t VRCP_ADDR_QUERY_MAX = 20;

// An offset array at 10 of that capacity: its size, or 0 beyond 20.
uint16_t vrcp_addr_query_resp_init(pgcp_packet_buf* buf, uint8_t capacity);
// An IPv4 address (network order) with its port on the heap, its offset
// in the next slot: the offset, or 0 when full, without an address or room.
pgcp_offset_t vrcp_addr_query_resp_inaddr_add(pgcp_packet_buf* buf, const uint32_t* inaddr,
                                              uint16_t port);
// The i-th address: a whole IPv4 or IPv6 record inside the message, or null.
const vrcp_sockaddr* vrcp_addr_query_resp_addr(const pgcp_msg_head* msg, unsigned i);

// --- Identity query response (124 bytes and heap strings) ------------------------------------

uint16_t vrcp_identity_query_response_init(pgcp_packet_buf* buf, uint32_t value32,
                                           uint16_t value16);
// The names block with the first name, the second (its own field unless it
// is the first name's own text) and the third (a heap string unless it is
// the first name's own text); offset 34's value.
pgcp_offset_t vrcp_identity_query_response_set_names(pgcp_packet_buf* buf, const char* first,
                                                     const char* second, const char* third);
bool vrcp_identity_query_response_set_domain(pgcp_packet_buf* buf, const char* text);
bool vrcp_identity_query_response_set_info(pgcp_packet_buf* buf, const char* text);
bool vrcp_identity_query_response_set_debug(pgcp_packet_buf* buf, const char* text);
bool vrcp_identity_query_response_set_release_id(pgcp_packet_buf* buf, const char* text);
bool vrcp_identity_query_response_set_platform(pgcp_packet_buf* buf, const char* text);
bool vrcp_identity_query_response_set_timestamp(pgcp_packet_buf* buf, const char* text);
bool vrcp_identity_query_response_set_build_id(pgcp_packet_buf* buf, const char* text);
int vrcp_identity_query_response_set_pbcp_versions(pgcp_packet_buf* buf, uint16_t native,
                                                   uint16_t minimum);
int vrcp_identity_query_response_set_vrcp_version(pgcp_packet_buf* buf, uint16_t version);

// The names and versions blocks the response's offsets point at, when
// the message holds them whole (as far as their first byte says); else null.
const uint8_t* vrcp_identity_query_response_names(const pgcp_msg_head* msg);
const uint8_t* vrcp_identity_query_response_versions(const pgcp_msg_head* msg);
// With a names block of at least 5 words and a domain: the third name.
const char* vrcp_identity_query_response_name_domain(const pgcp_msg_head* msg,
                                                     const uint8_t* names);
// The PBCP versions of a versions block long enough to hold them, else 0.
uint16_t vrcp_identity_query_response_version_pbcp_native(const pgcp_msg_head* msg,
                                                          const uint8_t* versions);
uint16_t vrcp_identity_query_response_version_pbcp_min(const pgcp_msg_head* msg,
                                                       const uint8_t* versions);

// --- Reload defaults --------------------------------------------------------------------------

// Two lists of 1 to 255 host-order values: 0, or 37 (NOBUFS) when an
// array cannot be allocated (a count of 0 included).
vel_error_t vrcp_reload_defaults_response_init(pgcp_packet_buf* buf, uint32_t first_count,
                                               const uint16_t* first_values, uint32_t second_count,
                                               const uint16_t* second_values);
// For each list whose counter is given: room in values on entry, the
// list's count on return, min(room, count) values copied in host order.
// 3 (INVALIDPARAMETER) without a buffer, 4 (INVALIDDATA) when the top
// array or a list is not whole inside the message.
vel_error_t vrcp_reload_defaults_response_parse(const pgcp_packet_buf* buf, uint32_t* first_count,
                                                uint16_t* first_values, uint32_t* second_count,
                                                uint16_t* second_values);

// --- Soft limits (32 bytes) -------------------------------------------------------------------

struct vrcp_soft_limits {
    uint32_t flags_a;  // bit 0 limit 1, bit 1 limit 2, bit 2 limit 3 present
    uint32_t flags_b;
    uint16_t limit1;
    uint16_t limit2;
    uint32_t limit3;
};

constexpr uint16_t VRCP_SOFT_LIMITS_RECORD_SIZE = 16;

uint16_t vrcp_soft_limit_init(pgcp_packet_buf* buf, const vrcp_soft_limits* limits);
// False when the record is absent or not whole inside the message.
bool vrcp_soft_limits_from_packet(const pgcp_msg_head* msg, vrcp_soft_limits* limits);
