// Control-and-monitoring messages: the 24-byte big-endian message head that
// starts every message (on a channel socket or inside an IPC datagram), the
// small value types that travel with it (vendor ids, endpoint addresses), the
// name tables and text renderings used in log lines, and the duplicate window
// with which a channel drops the second copy of a message.
//
// A `halvex_message_head` is a view of 24 raw bytes: a pointer to one promises
// that 24 bytes are readable there, so the accessors read without a further
// bound. Code that receives a message checks its length before it makes one.
//
// Ownership: nothing here allocates except the duplicate window, which its
// creator frees with halvex_message_window_delete. Every text returned is the
// caller's buffer or static.
//
// Threads: everything is re-entrant; a window belongs to one channel and is
// used on that channel's event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

// --- Vendor ids ---------------------------------------------------------------------------------

struct halvex_vendor_id_t {
    uint8_t data[8];
};

extern const halvex_vendor_id_t HALVEX_VENDOR_ID_ZERO;
extern const halvex_vendor_id_t HALVEX_VENDOR_ID_VELMORIN_TOKEN;  // "Velmorin"
extern const halvex_vendor_id_t* const HALVEX_VENDOR_ID_VELMORIN;

bool halvex_vendor_id_equals(const halvex_vendor_id_t* a, const halvex_vendor_id_t* b);

// --- Message head -----------------------------------------------------------------------------

constexpr size_t HALVEX_MESSAGE_HEAD_SIZE = 24;
// The largest body a client sends or accepts for control and monitoring messages.
constexpr size_t HALVEX_MAX_BODY_SIZE = 1448;

constexpr size_t HALVEX_MESSAGE_HEAD_OFFSET_CLASS = 0;
constexpr size_t HALVEX_MESSAGE_HEAD_OFFSET_SIZE = 2;
constexpr size_t HALVEX_MESSAGE_HEAD_OFFSET_SEQNUM = 4;
constexpr size_t HALVEX_MESSAGE_HEAD_OFFSET_PROCESS_ID = 6;
constexpr size_t HALVEX_MESSAGE_HEAD_OFFSET_SOURCE_ID = 8;
constexpr size_t HALVEX_MESSAGE_HEAD_OFFSET_VENDOR_ID = 16;

struct halvex_message_head {
    uint8_t bytes[HALVEX_MESSAGE_HEAD_SIZE];
};

// A view of the head at the start of `data` when `length` covers it, else null.
const halvex_message_head* halvex_message_head_view(const void* data, size_t length);

uint16_t halvex_message_head_get_message_class(const halvex_message_head* head);
// Size field minus the head; 0 for a size field below the head's 24 bytes.
uint16_t halvex_message_head_get_body_size(const halvex_message_head* head);
uint16_t halvex_message_head_get_size(const halvex_message_head* head);
uint16_t halvex_message_head_get_seqnum(const halvex_message_head* head);
uint16_t halvex_message_head_get_process_id(const halvex_message_head* head);
const uint8_t* halvex_message_head_get_source_id(const halvex_message_head* head);
const uint8_t* halvex_message_head_get_vendor_id(const halvex_message_head* head);
void halvex_message_head_get_instance_id(const halvex_message_head* head, pelix_instance_id* out);

// Same device id and process id.
bool halvex_instance_id_equals(const pelix_instance_id* a, const pelix_instance_id* b);

// Writes class, size (head + body), vendor id and zero sequence number,
// process id and source id: the head the IPC writers embed.
void halvex_message_head_init(halvex_message_head* head, uint16_t message_class, uint16_t body_size,
                              const halvex_vendor_id_t* vendor_id);
void halvex_message_head_set_seqnum(halvex_message_head* head, uint16_t seqnum);
void halvex_message_head_set_instance_id(halvex_message_head* head, const pelix_instance_id* id);

// --- Endpoint addresses -------------------------------------------------------------------------

struct halvex_address {
    uint32_t ipv4;  // network order
    uint16_t port;  // host order
};

constexpr uint16_t HALVEX_ENDPOINT_ADDRESSES_MAX = 2;
// The block as it travels on the IPC link.
constexpr size_t HALVEX_ENDPOINT_ADDRESSES_WIRE_SIZE = 20;

struct halvex_endpoint_addresses {
    uint16_t count;  // at most 2
    uint16_t valid_mask;  // bit i: address i is valid
    halvex_address addresses[HALVEX_ENDPOINT_ADDRESSES_MAX];
};

int halvex_address_compare(const halvex_address* a, const halvex_address* b);
int halvex_endpoint_addresses_compare(const halvex_endpoint_addresses* a,
                                      const halvex_endpoint_addresses* b);

// --- Networks and metering subscribers: the in-memory forms of two IPC records ----------------

constexpr uint16_t HALVEX_NETWORKS_MAX = 2;
constexpr size_t HALVEX_NETWORK_NAME_SIZE = 64;

struct halvex_network {
    char name[HALVEX_NETWORK_NAME_SIZE];  // left empty
    uint32_t interface_index;
    uint32_t flags;
    uint32_t link_up;
    uint8_t mac[6];
    uint32_t link_speed;
    uint32_t ip_address;  // these four in network order
    uint32_t netmask;
    uint32_t gateway;
    uint32_t dns_server;
};

struct halvex_networks_t {
    uint16_t count;  // at most 2
    halvex_network networks[HALVEX_NETWORKS_MAX];
};

bool halvex_networks_equal(const halvex_networks_t* a, const halvex_networks_t* b);

// A metering subscriber and its addresses, as the Legacy Metering Addresses
// event lists them.
struct halvex_subscription_info {
    uint8_t reserved[32];  // carried for its owner; the IPC neither reads nor writes it
    pelix_instance_id instance_id;
    halvex_endpoint_addresses addresses;
};

// --- Device ids ---------------------------------------------------------------------------------

constexpr size_t HALVEX_DEVICE_ID_HEX_SIZE = 17;  // 16 digits and a terminator

// 16 lower-case hex digits into `out` (at least 17 bytes); null for a null argument.
char* halvex_device_id_to_str(const pelix_id64* id, char* out);
// Leading white space and a "0x" prefix are skipped; exactly 16 hex digits
// must follow, ended by the text's end or white space. Null when not.
pelix_id64* halvex_device_id_from_str(pelix_id64* out, const char* text);
// The first 16 of `length` characters must all be hex digits; null when not.
pelix_id64* halvex_device_id_from_buf(pelix_id64* out, const char* chars, size_t length);

// --- Channel types, receive statuses, client events ---------------------------------------------

typedef uint16_t halvex_channel_type;
enum : halvex_channel_type {
    HALVEX_CHANNEL_TYPE_CONTROL = 0,
    HALVEX_CHANNEL_TYPE_METERING = 1,
    HALVEX_CHANNEL_TYPE_STATUS = 2,
    HALVEX_CHANNEL_TYPE_BROADCAST = 3,
    HALVEX_CHANNEL_TYPE_LOCAL = 4,
    HALVEX_CHANNEL_TYPE_SERIAL = 5,
    HALVEX_CHANNEL_TYPE_KEEPALIVE = 6,
    HALVEX_CHANNEL_TYPE_VENDOR_BROADCAST = 7,
    HALVEX_CHANNEL_TYPE_MONITORING = 8,
};
constexpr uint16_t HALVEX_CHANNEL_TYPE_COUNT = 9;
constexpr uint16_t HALVEX_CHANNEL_TYPE_INVALID = 0xFFFF;

enum : uint16_t {
    HALVEX_DIRECTION_TX = 0,
    HALVEX_DIRECTION_RX = 1,
};

struct halvex_code_name {
    uint32_t code;
    const char* name;
};
extern const halvex_code_name HALVEX_CHANNEL_TYPE_STRINGS[HALVEX_CHANNEL_TYPE_COUNT];

const char* halvex_channel_type_to_string(uint16_t type);    // null above 8
uint16_t halvex_channel_type_from_string(const char* name);  // exact name; 0xFFFF when unknown

enum : uint16_t {
    HALVEX_RXSTATUS_NONE = 0x0000,
    HALVEX_RXSTATUS_PREPARING = 0x0001,
    HALVEX_RXSTATUS_RESOLVED = 0x0002,
    HALVEX_RXSTATUS_UNRESOLVED = 0x0010,
    HALVEX_RXSTATUS_UNICAST = 0x0011,
    HALVEX_RXSTATUS_MULTICAST = 0x0012,
    HALVEX_RXSTATUS_DOMAIN = 0x0013,
    HALVEX_RXSTATUS_COMMS_ERROR = 0x0101,
    HALVEX_RXSTATUS_NO_CONNECTION = 0x0102,
    HALVEX_RXSTATUS_INVALID_REPLY = 0x0103,
    HALVEX_RXSTATUS_POLICY = 0x0104,
    HALVEX_RXSTATUS_TX_NO_CHANNEL = 0x0110,
};
const char* halvex_rxstatus_to_string(uint16_t status);  // null for a code without a name

constexpr uint32_t HALVEX_CLIENT_EVENT_TYPE_COUNT = 7;
const char* halvex_client_event_type_to_string(uint32_t type);  // null above 6

// --- Text renderings ----------------------------------------------------------------------------
//
// Each writes into the caller's buffer of `size` bytes, cuts the text at the
// buffer's end and returns the buffer.

constexpr size_t HALVEX_INSTANCE_ID_STRING_SIZE = 22;  // 16 digits, '/', 4 digits, terminator
// Enough for any endpoint-address block: "[" + 2 x "255.255.255.255:65535" + "," + "]".
constexpr size_t HALVEX_ENDPOINT_ADDRESSES_STRING_SIZE = 48;

char* halvex_device_id_to_string(const pelix_id64* id, char* buf, size_t size);
char* halvex_vendor_id_to_string(const halvex_vendor_id_t* id, char* buf, size_t size);
char* halvex_instance_id_to_string(const pelix_instance_id* id, char* buf, size_t size);
char* halvex_endpoint_addresses_to_string(const halvex_endpoint_addresses* a, char* buf,
                                          size_t size);
char* halvex_networks_to_string(const halvex_networks_t* networks, char* buf, size_t size);
char* halvex_subscription_infos_to_string(const halvex_subscription_info* infos, uint32_t count,
                                          char* buf, size_t size);
// The platform's error text; `buf` holds at least VEL_ERROR_MESSAGE_SIZE bytes.
char* halvex_error_message(vel_error_t error, char* buf);

// Logs the head's fields in six lines, each behind the prefix.
void halvex_log_message(_vel_log* log, vel_loglevel level, const halvex_message_head* head,
                        const char* prefix);

// A text for printf's "%s": the literal "(null)" for a missing one.
inline const char* halvex_str_or_null(const char* text) {
    return text != nullptr ? text : "(null)";
}

// --- Duplicate window ---------------------------------------------------------------------------

struct halvex_message_window;

constexpr uint16_t HALVEX_MESSAGE_WINDOW_NETWORKS = 2;

// A window of `capacity` entries, all free; null when out of memory.
halvex_message_window* halvex_message_window_new(uint16_t capacity, uint16_t timeout_seconds);
void halvex_message_window_delete(halvex_message_window* window);
// 1 for a new message, 0 for a copy of one seen within the time-out (which
// then records the network it came on). `id` may be null: any sender matches.
int halvex_message_window_add(halvex_message_window* window, const pelix_instance_id* id,
                              uint16_t seqnum, uint32_t network, const vel_sockaddr* source,
                              const vel_utime* now);
