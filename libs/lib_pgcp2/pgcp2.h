// PGCP2: the datagram protocol between the settings application and the
// service. One message is one UDP datagram of at most 1472 bytes: a
// big-endian head (10 bytes, or 20 with the sender's identity) and a body
// that is a small heap of items addressed by their offset from the body's
// start (pgcp2_heap.h). This header holds the heads, the buffer of one
// message, the protocol's own statuses and opcodes, version negotiation, and
// the receive and send steps that the server and the client share.
//
// A received message is trusted only after pgcp2_message_check_received: from
// then on its size field equals the datagram's length, and every heap reader
// stays inside the body that the size field gives.
//
// Ownership: a pgcp2_message is plain memory owned by whoever declared it;
// nothing here allocates. Threads: every function is re-entrant; a buffer is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

// --- Sizes ----------------------------------------------------------------------------------

constexpr uint16_t PGCP2_MAX_PACKET_SIZE = 1472;
constexpr uint16_t PGCP2_HEAD_SIZE = 10;
constexpr uint16_t PGCP2_HEAD2_SIZE = 20;
constexpr uint16_t PGCP2_MAX_BODY_SIZE = PGCP2_MAX_PACKET_SIZE - PGCP2_HEAD_SIZE;    // 1462
constexpr uint16_t PGCP2_MAX_BODY2_SIZE = PGCP2_MAX_PACKET_SIZE - PGCP2_HEAD2_SIZE;  // 1452

// A datagram is received with one byte more room than the largest message, so
// that an oversize datagram shows as such instead of being cut to a size that
// happens to match its size field.
constexpr size_t PGCP2_RECEIVE_CAPACITY = PGCP2_MAX_PACKET_SIZE + 1;

enum : uint16_t {
    PGCP2_HEAD_TYPE_1 = 1,
    PGCP2_HEAD_TYPE_2 = 2,
};

// --- Statuses and opcodes -------------------------------------------------------------------

enum : uint16_t {
    PGCP2_STATUS_REQUEST = 0,
    PGCP2_STATUS_RESPONSE = 1,
    PGCP2_STATUS_EVENT = 2,
    PGCP2_STATUS_VERSION_ERROR = 16,
    PGCP2_STATUS_MAJOR_VERSION_TOO_LOW = 20,
    PGCP2_STATUS_VERSION_ERROR_21 = 21,
    PGCP2_STATUS_MINOR_VERSION_TOO_LOW = 22,
    PGCP2_STATUS_SIZE_ERROR = 32,
    PGCP2_STATUS_MESSAGE_TOO_LARGE = 33,
    PGCP2_STATUS_SIZE_MISMATCH = 34,
    PGCP2_STATUS_SIZE_ERROR_35 = 35,
    PGCP2_STATUS_OPCODE_ERROR = 48,
    PGCP2_STATUS_UNRECOGNISED_OPCODE = 49,
    PGCP2_STATUS_UNSUPPORTED_OPCODE = 50,
    PGCP2_STATUS_BODY_ERROR = 64,
    PGCP2_STATUS_SERVER_ERROR = 128,
    PGCP2_STATUS_NOT_CONNECTED = 129,
    PGCP2_STATUS_TOO_MANY_CLIENTS = 130,
    // Statuses from here upwards belong to the application.
    PGCP2_STATUS_APPLICATION = 0x100,
};

enum : uint16_t {
    PGCP2_OPCODE_NULL = 0,  // keepalive
    PGCP2_OPCODE_CONNECT = 1,
    PGCP2_OPCODE_DISCONNECT = 2,
};

// "Request", "Response", "Event", "Opcode error", ...; "?" for every status
// without a text of its own (the version and size statuses among them), so
// that a log line can always print the result.
const char* pgcp2_status_to_string(uint16_t status);
const char* pgcp2_opcode_to_string(uint16_t opcode);  // "???" beyond Disconnect
vel_error_t pgcp2_status_to_error(uint16_t status);

// --- Heads ----------------------------------------------------------------------------------
//
// The fields are kept as the bytes of the wire; the accessors convert. A head
// is always read from a buffer whose length was checked against the head
// size, so the accessors need no bound of their own.

struct pgcp2_head {
    uint8_t bytes[PGCP2_HEAD_SIZE];  // version, size, seqnum, opcode, status
};

struct pgcp2_head2 {
    pgcp2_head head;
    uint8_t process_id[2];  // the sender's instance number, big-endian
    uint8_t device_id[8];   // the sender's device identifier, as it is
};

static_assert(sizeof(pgcp2_head) == PGCP2_HEAD_SIZE);
static_assert(sizeof(pgcp2_head2) == PGCP2_HEAD2_SIZE);

uint16_t pgcp2_head_get_version(const pgcp2_head* head);
uint16_t pgcp2_head_get_size(const pgcp2_head* head);
uint16_t pgcp2_head_get_seqnum(const pgcp2_head* head);
uint16_t pgcp2_head_get_opcode(const pgcp2_head* head);
uint16_t pgcp2_head_get_status(const pgcp2_head* head);
void pgcp2_head_set_version(pgcp2_head* head, uint16_t version);
void pgcp2_head_set_size(pgcp2_head* head, uint16_t size);
void pgcp2_head_set_seqnum(pgcp2_head* head, uint16_t seqnum);
void pgcp2_head_set_opcode(pgcp2_head* head, uint16_t opcode);
void pgcp2_head_set_status(pgcp2_head* head, uint16_t status);
void pgcp2_head_inc_size(pgcp2_head* head, uint16_t bytes);

uint16_t pgcp2_head2_get_process_id(const pgcp2_head2* head);
void pgcp2_head2_get_device_id(const pgcp2_head2* head, pelix_id64* out);
void pgcp2_head2_get_instance_id(const pgcp2_head2* head, pelix_instance_id* out);
void pgcp2_head2_set_process_id(pgcp2_head2* head, uint16_t process_id);
void pgcp2_head2_set_device_id(pgcp2_head2* head, const pelix_id64* id);
// A null identity writes zeros.
void pgcp2_head2_set_instance_id(pgcp2_head2* head, const pelix_instance_id* id);

// The client id is the sender's identity as the server reads it from a request.
inline void pgcp2_head2_get_client_id(const pgcp2_head2* head, pelix_instance_id* out) {
    pgcp2_head2_get_instance_id(head, out);
}
inline void pgcp2_head2_set_client_id(pgcp2_head2* head, const pelix_instance_id* id) {
    pgcp2_head2_set_instance_id(head, id);
}

// --- The buffer of one message ----------------------------------------------------------------

// The body starts head_size bytes into the packet; it is computed, not stored,
// so that a copied buffer never points into its original.
struct pgcp2_message {
    uint16_t head_type;      // 1 or 2; anything else: no head and no body room
    uint16_t head_size;      // 10 or 20
    uint16_t max_body_size;  // 1462 or 1452
    uint8_t packet[PGCP2_RECEIVE_CAPACITY];  // the datagram (the last byte only detects oversize)
};

[[nodiscard]] vel_error_t pgcp2_message_prepare(pgcp2_message* message, uint16_t head_type);

uint8_t* pgcp2_message_get_packet(pgcp2_message* message);
const uint8_t* pgcp2_message_get_const_packet(const pgcp2_message* message);
pgcp2_head* pgcp2_message_get_head(pgcp2_message* message);
const pgcp2_head* pgcp2_message_get_const_head(const pgcp2_message* message);
// Null unless the buffer has a type-2 head.
pgcp2_head2* pgcp2_message_get_head2(pgcp2_message* message);
const pgcp2_head2* pgcp2_message_get_const_head2(const pgcp2_message* message);
uint8_t* pgcp2_message_get_body(pgcp2_message* message);
const uint8_t* pgcp2_message_get_const_body(const pgcp2_message* message);

uint16_t pgcp2_message_get_head_size(const pgcp2_message* message);
uint16_t pgcp2_message_get_max_body_size(const pgcp2_message* message);
// The size field minus the head size: 0 when the field is smaller, never more
// than the body room.
uint16_t pgcp2_message_get_body_size(const pgcp2_message* message);
uint16_t pgcp2_message_get_header_version(const pgcp2_message* message);  // the head type

// Writes the identity into a type-2 head (zeros for null); INVALIDPARAMETER
// for another head type.
[[nodiscard]] vel_error_t pgcp2_message_set_instance_id(pgcp2_message* message,
                                                        const pelix_instance_id* id);

[[nodiscard]] vel_error_t pgcp2_message_init_request(pgcp2_message* message, uint16_t version,
                                                     uint16_t opcode);
// Version: the given one when non-zero, else the request's field as it stands.
// The type-2 identity of the response buffer is left as it is.
[[nodiscard]] vel_error_t pgcp2_message_init_response(pgcp2_message* response,
                                                      const pgcp2_message* request,
                                                      uint16_t version);
[[nodiscard]] vel_error_t pgcp2_message_init_event(pgcp2_message* message, uint16_t version,
                                                   uint16_t opcode);

// --- Receiving and sending --------------------------------------------------------------------

// Receives one datagram into the packet; *length is its full length (up to
// PGCP2_RECEIVE_CAPACITY). The socket's errors unchanged.
vel_error_t pgcp2_message_receive(pgcp2_message* message, vel_socket_t socket, size_t* length,
                                  vel_sockaddr* source);

enum pgcp2_receive_check : uint32_t {
    PGCP2_RECEIVED_OK = 0,
    PGCP2_RECEIVED_TOO_SHORT,  // shorter than the head
    PGCP2_RECEIVED_TOO_LARGE,  // size field above 1472: status 33
    PGCP2_RECEIVED_SIZE_MISMATCH,  // size field differs from the length: status 34
};
// What a received datagram of `length` bytes is, by its head alone.
pgcp2_receive_check pgcp2_message_check_received(const pgcp2_message* message, size_t length);

// Sends the message (its size field gives the length) to the address, or on
// the connected socket when the address is null. MSGSIZE for a size field
// outside [head size, 1472], so that no stale bytes ever leave.
[[nodiscard]] vel_error_t pgcp2_message_send(const pgcp2_message* message, vel_socket_t socket,
                                             const vel_sockaddr* to);

// --- Versions ----------------------------------------------------------------------------------
//
// The top 4 bits of a version are its major part, the low 12 bits its minor part.

struct pgcp2_version_range {
    uint16_t lowest;
    uint16_t highest;
};

// 0 when the ranges do not overlap, else the smaller of the two highest.
uint16_t pgcp2_select_request_version(const pgcp2_version_range* a, const pgcp2_version_range* b);
// 0 when the version is below the range, else the smaller of it and the highest.
uint16_t pgcp2_select_response_version(const pgcp2_version_range* range, uint16_t version);
// PGCP2_STATUS_RESPONSE (1) when acceptable, the version lowered to the
// range's highest when above it; else status 20 (major part below the
// lowest's) or 22 (minor part below the lowest's, whatever the major parts).
uint16_t pgcp2_validate_request_version(const pgcp2_version_range* range, uint16_t* version);
