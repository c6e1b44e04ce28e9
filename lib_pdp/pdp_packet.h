// PDP packets: the framing shared by the device's domain traffic, its lock
// exchange and its monitoring reports.
//
// A packet is an 8-byte head, an optional area of header extensions and one
// or more messages; a message is an 8-byte head, a header block, a payload
// and a heap. Every wire integer is big-endian. Heap items are addressed by
// u16 offsets counted from the first byte of their message head, 0 meaning
// none. This module knows the framing only; the message layers on top of it
// (monitoring, device and lock messages here, domain routing and events in
// garvel_pdp/domain) know what each opcode carries.
//
// Writing: `pdp_packet_init_write*` points a writer at a caller's buffer;
// `pdp_packet_allocate_*` append messages, `pdp_message_allocate_*` append
// payloads and heap items to the last message. Every reservation is rounded
// up to a multiple of 4 and its pad bytes are zeroed; a payload or header
// block that the reader would refuse is refused or rounded here, so that
// every message written reads back.
//
// Reading: `pdp_packet_init_read` points a reader at a received datagram;
// `pdp_packet_read_message` checks one message and hands out pointers into
// the datagram; `pdp_heap_*` resolve heap offsets only inside their message.
// All reads go through `vel_wire_reader`, so none passes the received length.
//
// Offsets and sizes kept in the records below are in host order; the codec
// converts them when it writes a field.
//
// Ownership: nothing here allocates. Writers, readers and every record point
// into the caller's buffer or datagram and are valid as long as those bytes
// are; a message record can grow only while its message is the last one of
// its packet.
//
// Threads: none of its own; each writer, reader and record belongs to the one
// thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_wire.h"

// --- Wire constants -----------------------------------------------------------------------

constexpr uint16_t PDP_PACKET_HEAD_SIZE = 8;
constexpr uint16_t PDP_MESSAGE_HEAD_SIZE = 8;
constexpr uint16_t PDP_PACKET_VERSION = 1;
constexpr uint16_t PDP_PACKET_FORMAT = 0x1000;

// Packet head fields (offsets in the packet).
constexpr size_t PDP_PACKET_OFFSET_HEAD_LENGTH = 0;
constexpr size_t PDP_PACKET_OFFSET_VERSION = 2;
constexpr size_t PDP_PACKET_OFFSET_FORMAT = 4;
constexpr size_t PDP_PACKET_OFFSET_FLAGS = 6;
constexpr size_t PDP_PACKET_OFFSET_EXTENSION = 7;

// Message head fields (offsets in the message).
constexpr size_t PDP_MESSAGE_OFFSET_LENGTH = 0;
constexpr size_t PDP_MESSAGE_OFFSET_OPCODE = 2;
constexpr size_t PDP_MESSAGE_OFFSET_HEADER_SIZE = 4;
constexpr size_t PDP_MESSAGE_OFFSET_PAYLOAD_SIZE = 6;

// Direction bits of the packet flags.
constexpr uint8_t PDP_DIRECTION_MASK = 0x03;
constexpr uint8_t PDP_DIRECTION_NONE = 0;
constexpr uint8_t PDP_DIRECTION_REQUESTS = 2;
constexpr uint8_t PDP_DIRECTION_RESPONSES = 3;
constexpr uint8_t PDP_FLAG_LINK_INFRASTRUCTURE = 0x80;

// The one opcode whose payload size need not be a multiple of 4 (timer accuracy).
constexpr uint16_t PDP_OPCODE_UNALIGNED_PAYLOAD = 0x8005;

// Sizes of the header-block kinds.
constexpr uint16_t PDP_REQUEST_HEADER_SIZE = 4;
constexpr uint16_t PDP_LOCAL_HEADER_SIZE = 8;

constexpr uint32_t pdp_round4(uint32_t n) { return (n + 3u) & ~3u; }

// --- Records ------------------------------------------------------------------------------

struct pdp_packet_write_info {
    uint8_t* buffer;    // caller-owned
    uint16_t capacity;  // bytes of the buffer the packet may use
    uint16_t used;      // bytes written; 8 after initialisation, always a multiple of 4
};

struct pdp_packet_read_info {
    uint16_t length;  // bytes of the datagram
    uint8_t* packet;  // the datagram, left writable so routing can edit it in place
    uint16_t format;  // format word of the head, passed on unchanged
};

struct pdp_message_write_info {
    pdp_packet_write_info* packet;
    uint8_t* head;
    uint8_t* header_block;
    uint8_t* payload;  // null until a payload is allocated
};

struct pdp_message_read_info {
    const pdp_packet_read_info* packet;  // null when read with pdp_message_init_read
    uint16_t offset;                     // of the message in the packet
    uint16_t length;
    uint16_t opcode;
    uint16_t header_block_size;
    uint16_t payload_size;
    uint16_t heap_size;
    const uint8_t* head;
    const uint8_t* header_block;
    const uint8_t* payload;  // null when the payload size is 0
};

struct pdp_header_extension_read_info {
    const pdp_packet_read_info* packet;
    uint16_t extension_offset;
    uint16_t head_length;
    uint16_t offset;  // of the current record; 0 before the first
    uint8_t* record;  // the current record, in the datagram
    uint8_t length;   // the record's length byte rounded down to a multiple of 4
    uint8_t type;
};

struct pdp_heap_array_write_info {
    uint16_t offset;        // message offset of the array
    uint16_t count;
    uint16_t element_size;
    uint16_t size;          // count x element size rounded up to a multiple of 4
    uint8_t* first;
};

struct pdp_heap_array_read_info {
    const pdp_message_read_info* message;
    uint16_t count;
    uint16_t element_size;
    uint16_t size;
    const uint8_t* first;
};

// Lets the fields of one message share one heap copy of a repeated item. The
// caller provides the entries; `capacity` says how many.
struct pdp_message_write_offset_table_entry {
    const uint8_t* item;  // the stored copy in the packet
    uint16_t length;      // 0 for a string
    uint16_t offset;      // message offset of the copy
};

struct pdp_message_write_offset_table {
    uint64_t capacity;
    uint64_t count;
    pdp_message_write_offset_table_entry* entries;
};

// --- Writing a packet ---------------------------------------------------------------------

[[nodiscard]] vel_error_t pdp_packet_init_write(pdp_packet_write_info* writer, void* buffer,
                                                uint16_t capacity);
[[nodiscard]] vel_error_t pdp_packet_init_write_requests(pdp_packet_write_info* writer,
                                                         void* buffer, uint16_t capacity);
[[nodiscard]] vel_error_t pdp_packet_init_write_responses(pdp_packet_write_info* writer,
                                                          void* buffer, uint16_t capacity);
// Reserves a zeroed extension area of `extension_bytes` (a multiple of 4) after the head.
[[nodiscard]] vel_error_t pdp_packet_init_write_with_extension(pdp_packet_write_info* writer,
                                                               void* buffer, uint16_t capacity,
                                                               uint16_t extension_bytes);

// Sets the direction when none is set; true when the packet now has it.
bool pdp_packet_write_apply_direction(pdp_packet_write_info* writer, uint8_t direction);
bool pdp_packet_write_direction_is_valid(const pdp_packet_write_info* writer, uint8_t direction);
void pdp_packet_write_set_link_infrastructure(pdp_packet_write_info* writer);

// Reserves `bytes` rounded up at the packet's end (pad zeroed); null when they do not fit.
uint8_t* pdp_packet_write_grow_packet(pdp_packet_write_info* writer, uint16_t bytes);
// The same for the last message of the packet, whose length grows with it.
uint8_t* pdp_message_write_grow_packet(pdp_message_write_info* message, uint16_t bytes);

// --- Adding messages ----------------------------------------------------------------------
//
// Header-block sizes must be multiples of 4 (INVALIDPARAMETER otherwise). A
// payload size that is not a multiple of 4 is rounded up in the head, except
// under PDP_OPCODE_UNALIGNED_PAYLOAD, whose head keeps the size asked for.

vel_error_t pdp_packet_allocate_message(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                        uint16_t opcode, uint16_t header_block_size, uint16_t payload_size);
vel_error_t pdp_packet_allocate_message_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                             uint16_t opcode, uint16_t header_block_size);
vel_error_t pdp_packet_allocate_request_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                             uint16_t opcode, uint16_t request_id);
vel_error_t pdp_packet_allocate_request(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                        uint16_t opcode, uint16_t request_id, uint16_t payload_size);
vel_error_t pdp_packet_allocate_response_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                              uint16_t opcode, uint16_t request_id);
vel_error_t pdp_packet_allocate_response(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                         uint16_t opcode, uint16_t request_id, uint16_t status,
                                         uint16_t payload_size);
vel_error_t pdp_packet_allocate_monitoring(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                           uint16_t opcode, uint16_t sequence, uint16_t payload_size);
vel_error_t pdp_packet_allocate_local(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                      uint16_t opcode, uint32_t value0, uint32_t value1, uint16_t payload_size);
// The header block is the caller's 8 bytes as given.
vel_error_t pdp_packet_allocate_local_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                           uint16_t opcode, const uint8_t header_block[8]);
// Gives the last message, which has no payload and no heap yet, a payload.
vel_error_t pdp_message_allocate_payload(pdp_message_write_info* message, uint16_t payload_size);
// Copies a message read from another packet, unchanged.
[[nodiscard]] vel_error_t pdp_packet_write_add_message(pdp_packet_write_info* writer,
                                                       const pdp_message_read_info* message);

// --- Heap items ---------------------------------------------------------------------------
//
// Each appends to the last message and stores the item's offset, big-endian,
// into the 2-byte field `offset_field` points to (may be null). With nothing
// to store the field gets 0; with no room it is left unchanged. The result is
// the item's first byte, or null.

uint8_t* pdp_message_allocate_on_heap(pdp_message_write_info* message, uint8_t* offset_field, uint16_t size);
uint8_t* pdp_message_allocate_on_heap_no_zero(pdp_message_write_info* message, uint8_t* offset_field,
                                              uint16_t size);
uint8_t* pdp_message_allocate_data(pdp_message_write_info* message, uint8_t* offset_field, uint16_t size,
                                   const void* data);
char* pdp_message_allocate_string(pdp_message_write_info* message, uint8_t* offset_field, const char* string);
vel_error_t pdp_allocate_heap_array(pdp_message_write_info* message, pdp_heap_array_write_info* array,
                                    uint16_t count, uint16_t element_size);

// As pdp_message_allocate_data and _string, but an item already in the table
// is not stored again; with a null table they are the plain operations.
// `_string_case` compares exactly, as `_string` does; only
// pdp_message_write_offset_table_get_strcase ignores case.
const uint8_t* pdp_message_write_offset_table_allocate_data(pdp_message_write_info* message,
                                                            pdp_message_write_offset_table* table,
                                                            uint8_t* offset_field, const void* data,
                                                            uint16_t length);
const char* pdp_message_write_offset_table_allocate_string(pdp_message_write_info* message,
                                                           pdp_message_write_offset_table* table,
                                                           uint8_t* offset_field, const char* string);
const char* pdp_message_write_offset_table_allocate_string_case(pdp_message_write_info* message,
                                                                pdp_message_write_offset_table* table,
                                                                uint8_t* offset_field, const char* string);
const uint8_t* pdp_message_write_offset_table_get_entry(const pdp_message_write_offset_table* table,
                                                        uint16_t* offset, const void* data, uint16_t length);
const char* pdp_message_write_offset_table_get_strcase(const pdp_message_write_offset_table* table,
                                                       uint16_t* offset, const char* string);

// --- Reading a packet ---------------------------------------------------------------------

vel_error_t pdp_packet_init_read(pdp_packet_read_info* reader, void* packet, uint16_t length);
vel_error_t pdp_packet_init_read_from_write(pdp_packet_read_info* reader, const pdp_packet_write_info* writer);
vel_error_t pdp_packet_first_message_offset(pdp_packet_read_info* reader, uint16_t* offset, void* packet,
                                            uint16_t length);
vel_error_t pdp_packet_init_read_first_message(pdp_packet_read_info* reader, pdp_message_read_info* message,
                                               void* packet, uint16_t length);
// Offset 0 stands for the first message.
vel_error_t pdp_packet_read_message(const pdp_packet_read_info* reader, pdp_message_read_info* message,
                                    uint16_t offset);
// Offset 0 stands for the packet head, so the first call gives the first message.
vel_error_t pdp_packet_next_message_offset(const pdp_packet_read_info* reader, uint16_t* next, uint16_t offset);
vel_error_t pdp_packet_read_block_header(const pdp_packet_read_info* reader, uint16_t offset, uint16_t* first,
                                         uint16_t* second);
vel_error_t pdp_message_init_read(pdp_message_read_info* message, const void* bytes, size_t available);
vel_error_t pdp_packet_read_message_from_write_message(pdp_packet_read_info* reader,
                                                       pdp_message_read_info* message,
                                                       const pdp_message_write_info* written);

// First and second u16 of the header block; 0 when the header block is too short.
uint16_t pdp_packet_read_response_request_id(const pdp_message_read_info* message);
uint16_t pdp_packet_read_response_status(const pdp_message_read_info* message);

// Heap items lie after the payload's start and inside their message.
const char* pdp_heap_read_string(const pdp_message_read_info* message, uint16_t offset);
const uint8_t* pdp_heap_resolve_sized(const pdp_message_read_info* message, uint16_t offset, uint16_t size);
vel_error_t pdp_read_heap_array(const pdp_message_read_info* message, pdp_heap_array_read_info* array,
                                uint16_t offset, uint16_t count, uint16_t element_size);
const uint8_t* pdp_read_heap_element_at_index(const pdp_heap_array_read_info* array, size_t index);

// A cursor over the message body: from the payload's start (after the header
// block) to the message end, so a layer's fixed fields and what follows them
// are read with one bound.
inline vel_wire_reader pdp_message_body_reader(const pdp_message_read_info* message) {
    if (message == nullptr || message->head == nullptr ||
        message->length < PDP_MESSAGE_HEAD_SIZE + message->header_block_size) {
        vel_wire_reader failed;
        failed.fail();
        return failed;
    }
    size_t start = PDP_MESSAGE_HEAD_SIZE + size_t{message->header_block_size};
    return vel_wire_reader(message->head + start, message->length - start);
}

// A cursor over the payload just allocated, rounding included.
inline vel_wire_writer pdp_message_payload_writer(const pdp_message_write_info* message) {
    if (message == nullptr || message->payload == nullptr || message->head == nullptr) {
        vel_wire_writer failed;
        failed.fail();
        return failed;
    }
    size_t start = static_cast<size_t>(message->payload - message->head);
    size_t length = vel_load_be16(message->head + PDP_MESSAGE_OFFSET_LENGTH);
    return vel_wire_writer(message->payload, length > start ? length - start : 0);
}

// --- Header extensions --------------------------------------------------------------------

vel_error_t pdp_packet_header_extension_read_first(const pdp_packet_read_info* reader,
                                                   pdp_header_extension_read_info* walk);
vel_error_t pdp_packet_header_extension_read_next(pdp_header_extension_read_info* walk);
// Puts a zeroed record of the type and length (rounded up) into the first
// free place of the extension area of the first `packet_length` bytes of a
// packet being written.
vel_error_t pdp_packet_insert_hdr_extension(uint8_t* packet, uint16_t packet_length, uint8_t type,
                                            uint8_t length, uint8_t** record);
// The same through the packet's writer.
[[nodiscard]] vel_error_t pdp_packet_write_insert_hdr_extension(pdp_packet_write_info* writer,
                                                                uint8_t type, uint8_t length,
                                                                uint8_t** record);
// Copies a received packet into `buffer` with `extra_bytes` more extension area.
vel_error_t pdp_packet_read_grow_pkt_hdr_extension(const pdp_packet_read_info* reader,
                                                   pdp_packet_write_info* writer, void* buffer,
                                                   uint16_t capacity, uint16_t extra_bytes);
