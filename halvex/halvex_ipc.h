// The IPC codec of the control-and-monitoring link: the datagrams that a
// client and the control-and-monitoring server (a separate program on the
// same machine) exchange over loopback UDP. Every datagram is a 10-byte head
// followed by a body whose layout depends on the opcode, the status (request,
// response or event) and the protocol version (0x1000 to 0x1FFF; this codec
// writes the newest layout at 0x1503). Both sides are here: the client's
// requests and the server's responses and events, written and read.
//
// Byte order: the head and every body integer are in the host's order (both
// peers run on one machine); IPv4 addresses stay in network order; only the
// embedded 24-byte message heads are big-endian.
//
// Readers take a datagram and its received length, which halvex_ipc_validate
// has accepted; they read through the bounded wire cursor, so even an
// unvalidated datagram cannot make them read past its length. Writers take
// the output buffer and its capacity first, fill the head (size included) and
// every byte the size covers; the caller sends exactly `size` bytes. A buffer
// too small for the message gives NOBUFS and nothing to send.
//
// Ownership: nothing is allocated; pointers returned by readers point into
// the datagram. Threads: stateless; every call works on its caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_message.h"
#include "halvex/halvex_subscription.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"
#include "platform/vel_log.h"
#include "platform/vel_time.h"

// --- Head -------------------------------------------------------------------------------------

constexpr size_t HALVEX_IPC_HEAD_SIZE = 10;
// The largest datagram a client sends or receives: a Subscriptions Changed
// event of 96 records of 72 bytes is 6928.
constexpr size_t HALVEX_IPC_BUFFER_SIZE = 6940;

constexpr size_t HALVEX_IPC_OFFSET_VERSION = 0;
constexpr size_t HALVEX_IPC_OFFSET_SIZE = 2;
constexpr size_t HALVEX_IPC_OFFSET_SEQNUM = 4;
constexpr size_t HALVEX_IPC_OFFSET_OPCODE = 6;
constexpr size_t HALVEX_IPC_OFFSET_STATUS = 8;

struct halvex_ipc_head {
    uint16_t version;
    uint16_t size;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t status;  // low 12 bits: status code; top 4 bits: flags
};

// The head of a datagram; false (and a zeroed head) when it is shorter than 10 bytes.
bool halvex_ipc_read_head(const void* datagram, size_t length, halvex_ipc_head* out);

// --- Versions ---------------------------------------------------------------------------------

constexpr uint16_t HALVEX_IPC_VERSION_MASK = 0xF000;
constexpr uint16_t HALVEX_IPC_VERSION_FAMILY = 0x1000;
constexpr uint16_t HALVEX_IPC_VERSION_PORTS = 0x1100;        // ports, 72-byte subscriptions
constexpr uint16_t HALVEX_IPC_VERSION_NETWORKS = 0x1200;     // self-describing network records
constexpr uint16_t HALVEX_IPC_VERSION_CONNECTIONS = 0x1300;  // connection bytes in subscriptions
constexpr uint16_t HALVEX_IPC_VERSION_KEEPALIVE = 0x1400;    // fixed Connect request
constexpr uint16_t HALVEX_IPC_VERSION_NEWEST = 0x1503;

// The smaller of a version and the newest this codec writes.
uint16_t halvex_ipc_clamp_version(uint16_t version);

// --- Statuses ---------------------------------------------------------------------------------

enum : uint16_t {
    HALVEX_IPC_STATUS_REQUEST = 0,
    HALVEX_IPC_STATUS_RESPONSE = 1,
    HALVEX_IPC_STATUS_EVENT = 2,
    HALVEX_IPC_STATUS_INVALID_VERSION = 3,
    HALVEX_IPC_STATUS_INVALID_SIZE = 4,
    HALVEX_IPC_STATUS_INVALID_OPCODE = 5,
    HALVEX_IPC_STATUS_INVALID_STATUS = 6,
    HALVEX_IPC_STATUS_INVALID_DATA = 7,
    HALVEX_IPC_STATUS_INTERNAL_ERROR = 8,
    HALVEX_IPC_STATUS_NOT_SUPPORTED = 9,
    HALVEX_IPC_STATUS_TIMEOUT = 10,
    HALVEX_IPC_STATUS_INVALID_STATE = 11,
    HALVEX_IPC_STATUS_NO_BUFFERS = 12,
    HALVEX_IPC_STATUS_NOT_FOUND = 13,
};
constexpr uint16_t HALVEX_IPC_STATUS_CODE_MASK = 0x0FFF;
// On a request: the sender wants no response.
constexpr uint16_t HALVEX_IPC_STATUS_FLAG_NO_RESPONSE = 0xF000;
constexpr uint16_t HALVEX_IPC_STATUS_COUNT = 14;

extern const halvex_code_name HALVEX_IPC_STATUS_MAP[HALVEX_IPC_STATUS_COUNT];

// --- Opcodes ----------------------------------------------------------------------------------

enum : uint16_t {
    HALVEX_IPC_OPCODE_NULL = 0x0000,
    HALVEX_IPC_OPCODE_CONNECT = 0x0100,
    HALVEX_IPC_OPCODE_DISCONNECT = 0x0101,
    HALVEX_IPC_OPCODE_SET_PELIX_DEVICE_NAME = 0x0200,
    HALVEX_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED = 0x0210,
    HALVEX_IPC_OPCODE_REGISTER = 0x0300,
    HALVEX_IPC_OPCODE_DEREGISTER = 0x0301,
    HALVEX_IPC_OPCODE_SUBSCRIBE = 0x0310,
    HALVEX_IPC_OPCODE_UNSUBSCRIBE = 0x0311,
    HALVEX_IPC_OPCODE_ENABLE_TX_METERING = 0x0320,
    HALVEX_IPC_OPCODE_DISABLE_TX_METERING = 0x0321,
    HALVEX_IPC_OPCODE_CLEAR_REMOTE = 0x0330,
    HALVEX_IPC_OPCODE_SEND_MESSAGE = 0x0400,
    HALVEX_IPC_OPCODE_SEND_MONITORING_MESSAGE_WITH_FLAGS = 0x0401,
    HALVEX_IPC_OPCODE_NETWORKS_CHANGED = 0x0500,
    HALVEX_IPC_OPCODE_PELIX_DEVICE_NAME_CHANGED = 0x0501,
    HALVEX_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED = 0x0502,
    HALVEX_IPC_OPCODE_CHANNEL_MESSAGE = 0x0510,
    HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE = 0x0511,
    HALVEX_IPC_OPCODE_LEGACY_METERING_ADDRESSES = 0x0520,
    HALVEX_IPC_OPCODE_SUBSCRIPTIONS_CHANGED = 0x0521,
};

struct halvex_ipc_opcode_name {
    uint64_t code;
    const char* name;
};
constexpr size_t HALVEX_IPC_OPCODE_COUNT = 19;
extern const halvex_ipc_opcode_name HALVEX_IPC_OPCODE_MAP[HALVEX_IPC_OPCODE_COUNT];

// The flag of a 0x0401 monitoring message for the domain manager.
constexpr uint8_t HALVEX_IPC_MONITORING_FLAG_TO_KVR = 1;

// --- Network records ------------------------------------------------------------------------

constexpr size_t HALVEX_IPC_NETWORK_RECORD_SIZE = 36;      // from 0x1200
constexpr size_t HALVEX_IPC_NETWORK_RECORD_OLD_SIZE = 88;  // below 0x1200

// --- Records the readers fill -----------------------------------------------------------------

constexpr size_t HALVEX_DNS_DOMAIN_NAME_SIZE = 256;  // 255 characters and a terminator

struct halvex_server_version {
    uint8_t major;
    uint8_t minor;
    uint16_t bugfix;
};

struct halvex_ipc_connect_response_data {
    uint16_t server_flags;
    halvex_server_version server_version;
    uint32_t server_build;
    char device_name[HALVEX_DEVICE_NAME_SIZE];
    char dns_domain_name[HALVEX_DNS_DOMAIN_NAME_SIZE];
    pelix_instance_id instance_id;
    halvex_networks_t networks;
};

// Bit 0 of the server flags: the server honours the no-response marker.
constexpr uint16_t HALVEX_SERVER_FLAG_NO_RESPONSE = 0x0001;


struct halvex_ipc_subscribe_request {
    uint16_t channel_type;
    const char* device_name;  // into the datagram; validated to be terminated
    uint16_t port;
};

// --- Connect ----------------------------------------------------------------------------------

[[nodiscard]] vel_error_t halvex_ipc_write_connect_request(uint8_t* buf, size_t capacity,
                                                           uint16_t version, uint16_t seqnum,
                                                           const char* client_name,
                                                           uint16_t keepalive);
// The name points into the datagram; the keepalive is 0 below 0x1400.
vel_error_t halvex_ipc_read_connect_request(const uint8_t* datagram, size_t length,
                                            const char** name, uint16_t* keepalive);
[[nodiscard]] vel_error_t halvex_ipc_write_connect_response(
    uint8_t* buf, size_t capacity, const uint8_t* request, size_t request_length,
    uint16_t server_flags, const halvex_server_version* server_version, uint32_t server_build,
    const char* device_name, const char* dns_domain_name, const pelix_instance_id* instance_id,
    const halvex_networks_t* networks, size_t* size);
// Outputs marked optional may be null. The names are copied into the
// caller's fields of 32 and 256 bytes.
vel_error_t halvex_ipc_read_connect_response(const uint8_t* datagram, size_t length,
                                             uint16_t* server_flags,
                                             halvex_server_version* server_version,
                                             uint32_t* server_build, char* device_name,
                                             char* dns_domain_name, pelix_instance_id* instance_id,
                                             halvex_networks_t* networks);
vel_error_t halvex_ipc_read_connect_response_data(const uint8_t* datagram, size_t length,
                                                  halvex_ipc_connect_response_data* out);

// --- Networks Changed -------------------------------------------------------------------------

[[nodiscard]] vel_error_t halvex_ipc_write_networks_changed(uint8_t* buf, size_t capacity,
                                                            uint16_t version, uint16_t seqnum,
                                                            const halvex_networks_t* networks,
                                                            size_t* size);
vel_error_t halvex_ipc_read_networks_changed(const uint8_t* datagram, size_t length,
                                             halvex_networks_t* networks);

// --- Register and Deregister ------------------------------------------------------------------

[[nodiscard]] vel_error_t halvex_ipc_write_register_messages_request(
    uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum, int do_register,
    uint16_t channel_type, uint16_t direction, uint16_t port);
vel_error_t halvex_ipc_read_register(const uint8_t* datagram, size_t length,
                                     uint16_t* channel_type, uint16_t* direction, uint16_t* port);
[[nodiscard]] vel_error_t halvex_ipc_write_register_messages_response(uint8_t* buf, size_t capacity,
                                                                      const uint8_t* request,
                                                                      size_t request_length,
                                                                      size_t* size);

// --- Subscribe and Unsubscribe ----------------------------------------------------------------

[[nodiscard]] vel_error_t halvex_ipc_write_subscribe_request(uint8_t* buf, size_t capacity,
                                                             uint16_t version, uint16_t seqnum,
                                                             uint16_t channel_type,
                                                             const char* device_name,
                                                             uint16_t port);
[[nodiscard]] vel_error_t halvex_ipc_write_unsubscribe_request(uint8_t* buf, size_t capacity,
                                                               uint16_t version, uint16_t seqnum,
                                                               uint16_t channel_type,
                                                               const char* device_name,
                                                               uint16_t port);
vel_error_t halvex_ipc_read_subscribe_request(const uint8_t* datagram, size_t length,
                                              halvex_ipc_subscribe_request* out);

// Writes record `index` in the layout of the version already in buf's head.
[[nodiscard]] vel_error_t halvex_ipc_write_subscription(
    uint8_t* buf, size_t capacity, uint32_t index, const halvex_client_subscription* subscription);
[[nodiscard]] vel_error_t halvex_ipc_write_subscribe_response(
    uint8_t* buf, size_t capacity, const uint8_t* request, size_t request_length,
    const halvex_client_subscription* subscription, size_t* size);
[[nodiscard]] vel_error_t halvex_ipc_write_subscriptions_changed(
    uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum, uint16_t direction,
    uint32_t count, const halvex_client_subscription* subscriptions, size_t* size);
// Direction reads as rx below 0x1100; either output may be null.
vel_error_t halvex_ipc_read_subscription_changes(const uint8_t* datagram, size_t length,
                                                 uint16_t* direction, uint16_t* count);
// INVALIDPARAMETER for an index at or beyond the count.
vel_error_t halvex_ipc_read_subscription_change(const uint8_t* datagram, size_t length,
                                                uint32_t index,
                                                halvex_client_subscription* subscription);

// --- Messages ---------------------------------------------------------------------------------

// INVALIDPARAMETER for a body longer than 1448 bytes or a channel type above 8.
[[nodiscard]] vel_error_t halvex_ipc_write_send_message(
    uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum, uint16_t channel_type,
    const vel_utime* timeout, const char* destination_name, uint16_t message_class,
    const halvex_vendor_id_t* vendor_id, const void* body, size_t body_length);
// INVALIDDATA for channel type 0 (checked first), INVALIDPARAMETER for a long body.
[[nodiscard]] vel_error_t halvex_ipc_write_send_monitoring_message_with_flags(
    uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum, uint16_t channel_type,
    uint16_t message_class, const halvex_vendor_id_t* vendor_id, const void* body,
    size_t body_length, uint8_t flags);

// A Channel Message or Named Channel Message event, in place.
struct halvex_ipc_channel_message {
    uint16_t channel_type;
    uint16_t direction;
    uint8_t source_type;  // Channel Message only: the low two bits
    // Named Channel Message only: the 32-byte field copied, always terminated.
    char source_name[HALVEX_DEVICE_NAME_SIZE + 1];
    const halvex_message_head* head;
    const uint8_t* body;
    uint16_t body_length;
};
vel_error_t halvex_ipc_read_channel_message(const uint8_t* datagram, size_t length,
                                            halvex_ipc_channel_message* out);

// --- Head-only and small requests -------------------------------------------------------------

[[nodiscard]] vel_error_t halvex_ipc_write_head_only(uint8_t* buf, size_t capacity,
                                                     uint16_t version, uint16_t seqnum,
                                                     uint16_t opcode, uint16_t status);
[[nodiscard]] vel_error_t halvex_ipc_write_set_tx_metering_enabled_request(
    uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum, int enabled);
// Set Pelix Device Name request (or, with another opcode and status, the
// response and the Pelix Device Name Changed event of the same layout).
[[nodiscard]] vel_error_t halvex_ipc_write_device_name(uint8_t* buf, size_t capacity,
                                                       uint16_t version, uint16_t seqnum,
                                                       uint16_t opcode, uint16_t status,
                                                       const char* name);
[[nodiscard]] vel_error_t halvex_ipc_write_set_remote_control_allowed(uint8_t* buf, size_t capacity,
                                                                      uint16_t version,
                                                                      uint16_t seqnum,
                                                                      uint16_t allowed);
// The device name at offset 10 into a 32-byte field, or the DNS domain name
// into a 256-byte one; both always terminated.
vel_error_t halvex_ipc_read_device_name(const uint8_t* datagram, size_t length, char* name);
vel_error_t halvex_ipc_read_dns_domain_name(const uint8_t* datagram, size_t length, char* name);

// --- Legacy Metering Addresses ----------------------------------------------------------------

[[nodiscard]] vel_error_t halvex_ipc_legacy_write_metering_addresses(
    uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum, uint16_t direction,
    uint32_t count, const halvex_subscription_info* infos, size_t* size);
// INVALIDPARAMETER for an index at or beyond the entry count, INVALIDDATA
// when the entry's addresses lie outside the datagram.
vel_error_t halvex_ipc_legacy_read_subscription_address(const uint8_t* datagram, size_t length,
                                                        uint32_t index,
                                                        halvex_subscription_info* info);

// --- Validation, statuses and names -----------------------------------------------------------

// 0 when the datagram is a well-formed IPC message, else the status to report.
uint16_t halvex_ipc_validate(const uint8_t* datagram, size_t length);
vel_error_t halvex_ipc_status_to_error(uint16_t status);
uint16_t halvex_ipc_status_from_error(vel_error_t error, uint16_t status_for_success);
const char* halvex_ipc_status_to_string(uint16_t status);  // masked to 12 bits; null above 13
const char* halvex_ipc_opcode_to_string(uint16_t opcode);  // null for an opcode without a row

// Logs a datagram field by field. Only what validation has checked is read:
// a datagram that fails it, or a failed response, logs its head alone.
void halvex_ipc_log_message(_vel_log* log, vel_loglevel level, const uint8_t* datagram,
                            size_t length, const char* prefix);
void halvex_ipc_log_subscriptions(_vel_log* log, vel_loglevel level, const uint8_t* datagram,
                                  size_t length, const char* prefix);
