/*
 * Reads and writes the big-endian head at the front of a message's packet, moves whole packets
 * through datagram sockets and negotiates versions. A buffer goes through pgcp2_message_prepare
 * first, because the body address, the size limits and the init functions all depend on the head
 * size it stores. A sender then inits the head, lets the size field grow with the body, and sends
 * as many bytes as that field says. A receiver passes the length from pgcp2_message_receive to
 * pgcp2_message_check_received before relying on the size field. No state is kept between calls.
 */
#include "libs/lib_pgcp2/pgcp2.h"

#include <cstring>

#include "platform/vel_wire.h"

namespace {

// Byte offsets of five adjacent 16-bit fields; the last ends at 8 + 2 = 10, which is
// PGCP2_HEAD_SIZE.
constexpr size_t kOffsetVersion = 0;
constexpr size_t kOffsetSize = 2;
constexpr size_t kOffsetSeqnum = 4;
constexpr size_t kOffsetOpcode = 6;
constexpr size_t kOffsetStatus = 8;

// Assembles the value from two bytes, high byte first, so the result doesn't depend on the host's
// byte order: bytes 05 C0 give 0x05C0 = 1472.
uint16_t get16(const pgcp2_head* head, size_t offset) {
    return vel_load_be16(head->bytes + offset);
}

void set16(pgcp2_head* head, size_t offset, uint16_t value) {
    vel_store_be16(head->bytes + offset, value);
}

// A head size of 0 is what pgcp2_message_prepare leaves for an unknown head type, so this one test
// refuses both null and such a buffer. It relies on prepare having run, as the field means nothing
// before that.
bool has_head(const pgcp2_message* message) {
    return message != nullptr && message->head_size != 0;
}

// Empty body, given version, opcode and status; sequence number 0.
vel_error_t init_head(pgcp2_message* message, uint16_t version, uint16_t opcode, uint16_t status) {
    if (!has_head(message)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pgcp2_head* head = pgcp2_message_get_head(message);
    pgcp2_head_set_version(head, version);
    // The size field counts the head as well, so an empty body is written as 10 or 20, not 0. Body
    // bytes are added on top with pgcp2_head_inc_size.
    pgcp2_head_set_size(head, message->head_size);
    pgcp2_head_set_seqnum(head, 0);
    pgcp2_head_set_opcode(head, opcode);
    pgcp2_head_set_status(head, status);
    return VEL_ERR_SUCCESS;
}

// For 0x1400 the major part is 1 and the minor part, below, is 0x400.
uint16_t major_part(uint16_t version) {
    return version >> 12;
}

uint16_t minor_part(uint16_t version) {
    return version & 0x0FFF;
}

}  // namespace

// --- Texts ----------------------------------------------------------------------------------

const char* pgcp2_status_to_string(uint16_t status) {
    switch (status) {
        case PGCP2_STATUS_REQUEST:
            return "Request";
        case PGCP2_STATUS_RESPONSE:
            return "Response";
        case PGCP2_STATUS_EVENT:
            return "Event";
        case PGCP2_STATUS_OPCODE_ERROR:
            return "Opcode error";
        case PGCP2_STATUS_UNRECOGNISED_OPCODE:
            return "Unrecognised opcode";
        case PGCP2_STATUS_UNSUPPORTED_OPCODE:
            return "Unsupported opcode";
        case PGCP2_STATUS_SERVER_ERROR:
            return "Server error";
        case PGCP2_STATUS_NOT_CONNECTED:
            return "Not connected";
        case PGCP2_STATUS_TOO_MANY_CLIENTS:
            return "Too many clients";
        default:
            return "?";
    }
}

const char* pgcp2_opcode_to_string(uint16_t opcode) {
    switch (opcode) {
        case PGCP2_OPCODE_NULL:
            return "Null";
        case PGCP2_OPCODE_CONNECT:
            return "Connect";
        case PGCP2_OPCODE_DISCONNECT:
            return "Disconnect";
        default:
            return "???";
    }
}

// Folds many wire statuses into a few local errors, so the mapping can't be reversed. Request,
// response and event name kinds of message rather than failures, hence success.
vel_error_t pgcp2_status_to_error(uint16_t status) {
    switch (status) {
        case PGCP2_STATUS_REQUEST:
        case PGCP2_STATUS_RESPONSE:
        case PGCP2_STATUS_EVENT:
            return VEL_ERR_SUCCESS;
        case PGCP2_STATUS_VERSION_ERROR:
        case PGCP2_STATUS_MAJOR_VERSION_TOO_LOW:
        case PGCP2_STATUS_VERSION_ERROR_21:
        case PGCP2_STATUS_MINOR_VERSION_TOO_LOW:
            return VEL_ERR_VERSION;
        case PGCP2_STATUS_SIZE_ERROR:
        case PGCP2_STATUS_MESSAGE_TOO_LARGE:
        case PGCP2_STATUS_SIZE_MISMATCH:
        case PGCP2_STATUS_SIZE_ERROR_35:
            return VEL_ERR_MSGSIZE;
        case PGCP2_STATUS_OPCODE_ERROR:
        case PGCP2_STATUS_UNRECOGNISED_OPCODE:
        case PGCP2_STATUS_BODY_ERROR:
            return VEL_ERR_INVALIDDATA;
        case PGCP2_STATUS_UNSUPPORTED_OPCODE:
            return VEL_ERR_NOTSUPPORTED;
        case PGCP2_STATUS_NOT_CONNECTED:
            return VEL_ERR_NOTCONN;
        case PGCP2_STATUS_TOO_MANY_CLIENTS:
            return VEL_ERR_NOBUFS;
        // Server error (128) and the application's own statuses from 0x100 upwards end here too; a
        // caller that must tell them apart has to read the status field itself.
        default:
            return VEL_ERR_SYSTEM;
    }
}

// --- Heads ----------------------------------------------------------------------------------

uint16_t pgcp2_head_get_version(const pgcp2_head* head) {
    return get16(head, kOffsetVersion);
}
uint16_t pgcp2_head_get_size(const pgcp2_head* head) {
    return get16(head, kOffsetSize);
}
uint16_t pgcp2_head_get_seqnum(const pgcp2_head* head) {
    return get16(head, kOffsetSeqnum);
}
uint16_t pgcp2_head_get_opcode(const pgcp2_head* head) {
    return get16(head, kOffsetOpcode);
}
uint16_t pgcp2_head_get_status(const pgcp2_head* head) {
    return get16(head, kOffsetStatus);
}
void pgcp2_head_set_version(pgcp2_head* head, uint16_t version) {
    set16(head, kOffsetVersion, version);
}
void pgcp2_head_set_size(pgcp2_head* head, uint16_t size) {
    set16(head, kOffsetSize, size);
}
void pgcp2_head_set_seqnum(pgcp2_head* head, uint16_t seqnum) {
    set16(head, kOffsetSeqnum, seqnum);
}
void pgcp2_head_set_opcode(pgcp2_head* head, uint16_t opcode) {
    set16(head, kOffsetOpcode, opcode);
}
void pgcp2_head_set_status(pgcp2_head* head, uint16_t status) {
    set16(head, kOffsetStatus, status);
}
// Adds to the stored size, for example 10 + 6 = 16. The sum is cut to 16 bits and not compared
// with the body room, so the caller must know that the bytes fit.
void pgcp2_head_inc_size(pgcp2_head* head, uint16_t bytes) {
    set16(head, kOffsetSize, static_cast<uint16_t>(get16(head, kOffsetSize) + bytes));
}

uint16_t pgcp2_head2_get_process_id(const pgcp2_head2* head) {
    return vel_load_be16(head->process_id);
}

// The identifier is copied byte for byte with no change of order, unlike the process id, which is
// a big-endian number.
void pgcp2_head2_get_device_id(const pgcp2_head2* head, pelix_id64* out) {
    std::memcpy(out->data, head->device_id, sizeof out->data);
}

void pgcp2_head2_get_instance_id(const pgcp2_head2* head, pelix_instance_id* out) {
    pgcp2_head2_get_device_id(head, &out->device_id);
    out->instance = pgcp2_head2_get_process_id(head);
}

void pgcp2_head2_set_process_id(pgcp2_head2* head, uint16_t process_id) {
    vel_store_be16(head->process_id, process_id);
}

void pgcp2_head2_set_device_id(pgcp2_head2* head, const pelix_id64* id) {
    std::memcpy(head->device_id, id->data, sizeof head->device_id);
}

// A null identity is replaced by an all-zero one, so the ten identity bytes are overwritten in
// either case and no earlier sender's identity stays in a reused buffer.
void pgcp2_head2_set_instance_id(pgcp2_head2* head, const pelix_instance_id* id) {
    static const pelix_instance_id kNone{};
    const pelix_instance_id* from = id != nullptr ? id : &kNone;
    pgcp2_head2_set_device_id(head, &from->device_id);
    pgcp2_head2_set_process_id(head, from->instance);
}

// --- Buffer ---------------------------------------------------------------------------------

vel_error_t pgcp2_message_prepare(pgcp2_message* message, uint16_t head_type) {
    // Sets only the three layout fields and leaves the packet bytes alone, so a head must still be
    // received or initialised before its fields are read.
    if (message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    message->head_type = head_type;
    switch (head_type) {
        case PGCP2_HEAD_TYPE_1:
            message->head_size = PGCP2_HEAD_SIZE;
            message->max_body_size = PGCP2_MAX_BODY_SIZE;
            return VEL_ERR_SUCCESS;
        case PGCP2_HEAD_TYPE_2:
            message->head_size = PGCP2_HEAD2_SIZE;
            message->max_body_size = PGCP2_MAX_BODY2_SIZE;
            return VEL_ERR_SUCCESS;
        default:
            // Zero sizes make has_head fail afterwards, so the init, check and send functions
            // refuse the buffer even if the caller ignored this error.
            message->head_size = 0;
            message->max_body_size = 0;
            return VEL_ERR_INVALIDPARAMETER;
    }
}

uint8_t* pgcp2_message_get_packet(pgcp2_message* message) {
    return message->packet;
}
const uint8_t* pgcp2_message_get_const_packet(const pgcp2_message* message) {
    return message->packet;
}
// The cast works at this address because both head structs consist of byte arrays only: they have
// an alignment of 1 and no padding.
pgcp2_head* pgcp2_message_get_head(pgcp2_message* message) {
    return reinterpret_cast<pgcp2_head*>(message->packet);
}
const pgcp2_head* pgcp2_message_get_const_head(const pgcp2_message* message) {
    return reinterpret_cast<const pgcp2_head*>(message->packet);
}
// The type must be tested because in a type-1 buffer bytes 10 to 19 already belong to the body,
// and an identity written there would overwrite items.
pgcp2_head2* pgcp2_message_get_head2(pgcp2_message* message) {
    return message->head_type == PGCP2_HEAD_TYPE_2 ? reinterpret_cast<pgcp2_head2*>(message->packet)
                                                   : nullptr;
}
const pgcp2_head2* pgcp2_message_get_const_head2(const pgcp2_message* message) {
    return message->head_type == PGCP2_HEAD_TYPE_2
               ? reinterpret_cast<const pgcp2_head2*>(message->packet)
               : nullptr;
}
uint8_t* pgcp2_message_get_body(pgcp2_message* message) {
    return message->packet + message->head_size;
}
const uint8_t* pgcp2_message_get_const_body(const pgcp2_message* message) {
    return message->packet + message->head_size;
}

uint16_t pgcp2_message_get_head_size(const pgcp2_message* message) {
    return message->head_size;
}
uint16_t pgcp2_message_get_max_body_size(const pgcp2_message* message) {
    return message->max_body_size;
}
// Keeps the result within the body room even for a head that was never checked. With a type-2
// head, a size field of 30 gives 10, a field of 5 gives 0, and 65535 gives 1452.
uint16_t pgcp2_message_get_body_size(const pgcp2_message* message) {
    if (!has_head(message)) {
        return 0;
    }
    uint16_t size = pgcp2_head_get_size(pgcp2_message_get_const_head(message));
    // Must come before the subtraction, which would otherwise wrap to a large body size when the
    // field is smaller than the head.
    if (size <= message->head_size) {
        return 0;
    }
    uint16_t body = static_cast<uint16_t>(size - message->head_size);
    return body < message->max_body_size ? body : message->max_body_size;
}
// Returns the head layout, 1 or 2, not the version field that pgcp2_head_get_version reads from
// the packet.
uint16_t pgcp2_message_get_header_version(const pgcp2_message* message) {
    return message->head_type;
}

vel_error_t pgcp2_message_set_instance_id(pgcp2_message* message, const pelix_instance_id* id) {
    // The null test is needed here because pgcp2_message_get_head2 dereferences the message. A
    // type-1 buffer also ends up as a null head and is refused below.
    pgcp2_head2* head = message != nullptr ? pgcp2_message_get_head2(message) : nullptr;
    if (head == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pgcp2_head2_set_instance_id(head, id);
    return VEL_ERR_SUCCESS;
}

vel_error_t pgcp2_message_init_request(pgcp2_message* message, uint16_t version, uint16_t opcode) {
    return init_head(message, version, opcode, PGCP2_STATUS_REQUEST);
}

vel_error_t pgcp2_message_init_event(pgcp2_message* message, uint16_t version, uint16_t opcode) {
    return init_head(message, version, opcode, PGCP2_STATUS_EVENT);
}

// The response buffer must have been prepared itself; its head type isn't taken from the request
// and may differ from it. The body starts out empty.
vel_error_t pgcp2_message_init_response(pgcp2_message* response, const pgcp2_message* request,
                                        uint16_t version) {
    if (!has_head(request)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const pgcp2_head* from = pgcp2_message_get_const_head(request);
    uint16_t chosen = version != 0 ? version : pgcp2_head_get_version(from);
    // Read before writing: the two buffers may be one.
    uint16_t seqnum = pgcp2_head_get_seqnum(from);
    uint16_t opcode = pgcp2_head_get_opcode(from);
    vel_error_t err = init_head(response, chosen, opcode, PGCP2_STATUS_RESPONSE);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // init_head has just written 0 here, so the request's number is put back last to make the
    // response carry the same one.
    pgcp2_head_set_seqnum(pgcp2_message_get_head(response), seqnum);
    return VEL_ERR_SUCCESS;
}

// --- Receiving and sending --------------------------------------------------------------------

vel_error_t pgcp2_message_receive(pgcp2_message* message, vel_socket_t socket, size_t* length,
                                  vel_sockaddr* source) {
    if (message == nullptr || length == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *length = sizeof message->packet;
    // The capacity passed in is 1473, one more than the largest message, and the call replaces it
    // with the length received.
    vel_error_t err = vel_socket_recvfrom(socket, message->packet, length, source);
    if (err != VEL_ERR_SUCCESS) {
        *length = 0;
    }
    return err;
}

// The order of the tests matters. The length comes first, since the size field may be read only if
// the head arrived. A field of 1473 is then too large even when the length agrees, while a field
// of 1472 on a 1473-byte datagram is a mismatch. After OK the field equals the length and is at
// least the head size.
pgcp2_receive_check pgcp2_message_check_received(const pgcp2_message* message, size_t length) {
    if (!has_head(message) || length < message->head_size) {
        return PGCP2_RECEIVED_TOO_SHORT;
    }
    uint16_t size = pgcp2_head_get_size(pgcp2_message_get_const_head(message));
    if (size > PGCP2_MAX_PACKET_SIZE) {
        return PGCP2_RECEIVED_TOO_LARGE;
    }
    if (size != length) {
        return PGCP2_RECEIVED_SIZE_MISMATCH;
    }
    return PGCP2_RECEIVED_OK;
}

vel_error_t pgcp2_message_send(const pgcp2_message* message, vel_socket_t socket,
                               const vel_sockaddr* to) {
    if (!has_head(message)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The length on the wire comes from the head, so body bytes written without raising the size
    // field are not sent.
    size_t length = pgcp2_head_get_size(pgcp2_message_get_const_head(message));
    if (length < message->head_size || length > PGCP2_MAX_PACKET_SIZE) {
        return VEL_ERR_MSGSIZE;
    }
    return to != nullptr ? vel_socket_sendto(socket, message->packet, &length, to)
                         : vel_socket_send(socket, message->packet, &length);
}

// --- Versions ----------------------------------------------------------------------------------

uint16_t pgcp2_select_request_version(const pgcp2_version_range* a, const pgcp2_version_range* b) {
    // With ranges 0x1000 to 0x1400 and 0x1200 to 0x1600 the result is 0x1400, the highest version
    // both sides share. The order of the arguments makes no difference.
    if (a == nullptr || b == nullptr || a->highest < b->lowest || b->highest < a->lowest) {
        return 0;
    }
    return a->highest < b->highest ? a->highest : b->highest;
}

// For a range of 0x1000 to 0x1400, version 0x1200 stays, 0x1600 becomes 0x1400 and 0x0F00 gives 0.
uint16_t pgcp2_select_response_version(const pgcp2_version_range* range, uint16_t version) {
    if (range == nullptr || version < range->lowest) {
        return 0;
    }
    return version < range->highest ? version : range->highest;
}

// Returns a wire status, not a vel_error_t, so the result can go straight into a response head. A
// refused version is left unchanged.
uint16_t pgcp2_validate_request_version(const pgcp2_version_range* range, uint16_t* version) {
    if (range == nullptr || version == nullptr) {
        return PGCP2_STATUS_VERSION_ERROR;
    }
    if (major_part(*version) < major_part(range->lowest)) {
        return PGCP2_STATUS_MAJOR_VERSION_TOO_LOW;
    }
    // The minor parts are compared on their own: with a lowest of 0x1400, version 0x2100 passes
    // the major test (2 against 1) but fails here, as 0x100 is below 0x400.
    if (minor_part(*version) < minor_part(range->lowest)) {
        return PGCP2_STATUS_MINOR_VERSION_TOO_LOW;
    }
    // Compares the whole value, so a higher major part is lowered as well: with a highest of
    // 0x1400, both 0x1600 and 0x2500 become 0x1400.
    if (*version > range->highest) {
        *version = range->highest;
    }
    return PGCP2_STATUS_RESPONSE;
}
