// Reading PDP packets in place. Every field is read through a cursor bounded
// by the received length (or by the message), so malformed lengths and
// offsets end in an error, never in a read past the datagram.
#include <cstring>

#include "lib_pdp/pdp_packet.h"

namespace {

vel_wire_reader packet_cursor(const pdp_packet_read_info* reader) {
    return vel_wire_reader(reader->packet, reader->length);
}

// Reads and checks the message in `bytes[0, available)`; fills every field of
// the record but the packet and the offset.
vel_error_t read_at(pdp_message_read_info* message, const uint8_t* bytes, size_t available) {
    vel_wire_reader r(bytes, available);
    uint16_t length = r.be16();
    uint16_t opcode = r.be16();
    uint16_t header_block_size = r.be16();
    uint16_t payload_size = r.be16();
    // A single check after the four reads is enough because a failed read leaves the cursor
    // failed.
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    // The length counts the message's own head. Requiring a multiple of 4 keeps whatever follows
    // the message aligned.
    if (length % 4 != 0 || length > available || length < PDP_MESSAGE_HEAD_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    // The unaligned-payload opcode is exempt from both tests; its sizes are still held to the
    // message length below.
    if (opcode != PDP_OPCODE_UNALIGNED_PAYLOAD && (header_block_size % 4 != 0 || payload_size % 4 != 0)) {
        return VEL_ERR_INVALIDDATA;
    }
    // Summed in 32 bits because two 16-bit sizes plus the head can pass 65535 and would otherwise
    // wrap to a small value that fits.
    uint32_t used = uint32_t{PDP_MESSAGE_HEAD_SIZE} + header_block_size + payload_size;
    if (used > length) {
        return VEL_ERR_INVALIDDATA;
    }
    // The record is filled only after the checks, and its pointers lead into the caller's bytes,
    // so it is valid only while those are. With an 8-byte head, a length of 32, a header block of
    // 4 and a payload of 16 leave 32 - 28 = 4 heap bytes.
    message->length = length;
    message->opcode = opcode;
    message->header_block_size = header_block_size;
    message->payload_size = payload_size;
    message->heap_size = static_cast<uint16_t>(length - used);
    message->head = bytes;
    message->header_block = bytes + PDP_MESSAGE_HEAD_SIZE;
    // A null payload marks an empty one, and heap_bounds then refuses heap lookups in that
    // message.
    message->payload = payload_size == 0 ? nullptr : message->header_block + header_block_size;
    return VEL_ERR_SUCCESS;
}

// Version 1 and a head length of at least 8: what every first-message lookup needs.
vel_error_t check_head(const pdp_packet_read_info* reader, uint16_t* head_length) {
    vel_wire_reader r = packet_cursor(reader);
    uint16_t length = r.be16_at(PDP_PACKET_OFFSET_HEAD_LENGTH);
    uint16_t version = r.be16_at(PDP_PACKET_OFFSET_VERSION);
    // A head length beyond the received bytes passes here; callers find it when they compare the
    // resulting offset with the packet length.
    if (!r.ok() || length < PDP_PACKET_HEAD_SIZE || version != PDP_PACKET_VERSION) {
        return VEL_ERR_INVALIDDATA;
    }
    *head_length = length;
    return VEL_ERR_SUCCESS;
}

}  // namespace

// Borrows the packet without copying it, so the bytes must outlive the reader. The format is
// recorded but not judged, and the version is left to check_head, which runs once a first message
// is looked for.
vel_error_t pdp_packet_init_read(pdp_packet_read_info* reader, void* packet, uint16_t length) {
    if (reader == nullptr || packet == nullptr || length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r(packet, length);
    uint16_t head_length = r.be16_at(PDP_PACKET_OFFSET_HEAD_LENGTH);
    uint16_t format = r.be16_at(PDP_PACKET_OFFSET_FORMAT);
    if (!r.ok() || length < PDP_PACKET_HEAD_SIZE || head_length < PDP_PACKET_HEAD_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    reader->length = length;
    reader->packet = static_cast<uint8_t*>(packet);
    reader->format = format;
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_packet_init_read_from_write(pdp_packet_read_info* reader, const pdp_packet_write_info* writer) {
    if (reader == nullptr || writer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (writer->buffer == nullptr || writer->used == 0) {
        return VEL_ERR_NOTINITIALISED;
    }
    // Only the used bytes become readable. The reader keeps that length, so messages added to the
    // writer later need a new call.
    return pdp_packet_init_read(reader, writer->buffer, writer->used);
}

// Sets up the reader as well as finding the offset, so on NOTFOUND the reader is still usable.
// offset may be null when only the check matters.
vel_error_t pdp_packet_first_message_offset(pdp_packet_read_info* reader, uint16_t* offset, void* packet,
                                            uint16_t length) {
    vel_error_t err = pdp_packet_init_read(reader, packet, length);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint16_t head_length = 0;
    if (length <= 4 || check_head(reader, &head_length) != VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDDATA;
    }
    // A head length of 10 puts the first message at 12. Four bytes or fewer after that point count
    // as no message, which is how a packet of nothing but a head ends in NOTFOUND.
    uint32_t first = pdp_round4(head_length);
    if (first + 4 >= length) {
        return VEL_ERR_NOTFOUND;
    }
    if (offset != nullptr) {
        *offset = static_cast<uint16_t>(first);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_packet_init_read_first_message(pdp_packet_read_info* reader, pdp_message_read_info* message,
                                               void* packet, uint16_t length) {
    uint16_t offset = 0;
    vel_error_t err = pdp_packet_first_message_offset(reader, &offset, packet, length);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The offset is at least 8 here, so read_message uses it directly and does not take its path
    // for offset 0.
    return pdp_packet_read_message(reader, message, offset);
}

// Offset 0 stands for the first message, since the packet head occupies that place and no message
// can start there. The message keeps the reader's address, so the reader must outlive it.
vel_error_t pdp_packet_read_message(const pdp_packet_read_info* reader, pdp_message_read_info* message,
                                    uint16_t offset) {
    if (message == nullptr || offset % 4 != 0 || reader == nullptr || reader->packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t at = offset;
    if (at == 0) {
        uint16_t head_length = 0;
        if (check_head(reader, &head_length) != VEL_ERR_SUCCESS) {
            return VEL_ERR_INVALIDDATA;
        }
        // Kept in 32 bits: a head length of 65535 rounds up to 65536, which the length test below
        // then refuses.
        at = pdp_round4(head_length);
    }
    if (at >= reader->length) {
        return VEL_ERR_INVALIDDATA;
    }
    // Passing only the bytes left after this offset is what stops a message from claiming more
    // than was received.
    vel_error_t err = read_at(message, reader->packet + at, reader->length - at);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    message->packet = reader;
    message->offset = static_cast<uint16_t>(at);
    return VEL_ERR_SUCCESS;
}

// Offset 0 steps over the packet head and other offsets step over a message, so a walk can start
// from 0. INVALIDDATA means the current position is bad; NOTFOUND means the packet ended normally.
vel_error_t pdp_packet_next_message_offset(const pdp_packet_read_info* reader, uint16_t* next, uint16_t offset) {
    if (reader == nullptr || reader->packet == nullptr || offset % 4 != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (uint32_t{offset} + 4 >= reader->length) {
        return VEL_ERR_INVALIDDATA;
    }
    uint16_t step = 0;
    if (offset == 0) {
        if (check_head(reader, &step) != VEL_ERR_SUCCESS) {
            return VEL_ERR_INVALIDDATA;
        }
    } else {
        vel_wire_reader r = packet_cursor(reader);
        step = r.be16_at(offset + PDP_MESSAGE_OFFSET_LENGTH);
        // A message shorter than its own head would keep a walk in place.
        if (!r.ok() || step < PDP_MESSAGE_HEAD_SIZE) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    // A message of 20 bytes at 8 is followed by 28. A packet of 40 bytes has room for one there;
    // in a packet of 28 bytes the walk ends.
    uint32_t following = uint32_t{offset} + pdp_round4(step);
    if (following + 4 >= reader->length) {
        return VEL_ERR_NOTFOUND;
    }
    if (next != nullptr) {
        *next = static_cast<uint16_t>(following);
    }
    return VEL_ERR_SUCCESS;
}

// Reads the two 16-bit values at the start of a block: for a message, its length and opcode.
// Neither is checked, so a caller that steps by the length must test it first, as the extension
// copy does.
vel_error_t pdp_packet_read_block_header(const pdp_packet_read_info* reader, uint16_t offset, uint16_t* first,
                                         uint16_t* second) {
    if (reader == nullptr || reader->packet == nullptr || offset % 4 != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (uint32_t{offset} + 4 >= reader->length) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r = packet_cursor(reader);
    uint16_t a = r.be16_at(offset);
    uint16_t b = r.be16_at(offset + 2u);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    if (first != nullptr) {
        *first = a;
    }
    if (second != nullptr) {
        *second = b;
    }
    return VEL_ERR_SUCCESS;
}

// Reads a message that stands outside a packet. The null packet and zero offset record that, and
// bytes beyond the message's own length are tolerated.
vel_error_t pdp_message_init_read(pdp_message_read_info* message, const void* bytes, size_t available) {
    if (message == nullptr || bytes == nullptr || available == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = read_at(message, static_cast<const uint8_t*>(bytes), available);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    message->packet = nullptr;
    message->offset = 0;
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_packet_read_message_from_write_message(pdp_packet_read_info* reader,
                                                       pdp_message_read_info* message,
                                                       const pdp_message_write_info* written) {
    if (reader == nullptr || message == nullptr || written == nullptr || written->packet == nullptr ||
        written->head == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const pdp_packet_write_info* writer = written->packet;
    vel_error_t err = pdp_packet_init_read_from_write(reader, writer);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Compared as integers because ordering pointers into different buffers is not defined in C++.
    // The offset is below used, so it fits 16 bits.
    uintptr_t head = reinterpret_cast<uintptr_t>(written->head);
    uintptr_t start = reinterpret_cast<uintptr_t>(writer->buffer);
    if (head < start || head - start >= writer->used) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return pdp_packet_read_message(reader, message, static_cast<uint16_t>(head - start));
}

namespace {

// The response readers have no error result, so a missing message is passed on as a failed cursor
// instead of being dereferenced.
vel_wire_reader header_block_cursor(const pdp_message_read_info* message) {
    if (message == nullptr || message->header_block == nullptr) {
        vel_wire_reader failed;
        failed.fail();
        return failed;
    }
    return vel_wire_reader(message->header_block, message->header_block_size);
}

// The message offset of a heap item of `size` bytes when it lies between the
// payload's start and the message end.
// An item of size bytes at offset, from the payload on and within the
// message; at_end lets it start at the message's end.
bool heap_bounds(const pdp_message_read_info* message, uint16_t offset, size_t size, bool at_end = false) {
    if (message == nullptr || message->head == nullptr || message->payload == nullptr || offset == 0) {
        return false;
    }
    // Offsets count from the message head, and those before the payload are refused so that an
    // item cannot alias the head or header block. With a payload start of 12 and a length of 32,
    // offset 28 admits 4 bytes but not 5.
    size_t payload_start = PDP_MESSAGE_HEAD_SIZE + size_t{message->header_block_size};
    vel_wire_reader r(message->head, message->length);
    const bool starts_inside = offset < message->length || (at_end && offset == message->length);
    return offset >= payload_start && starts_inside && r.has(offset, size);
}

}  // namespace

// Takes the first 16-bit value of the header block, where allocate puts the request id. The opcode
// is not looked at, so the caller must know that the message is a response.
uint16_t pdp_packet_read_response_request_id(const pdp_message_read_info* message) {
    vel_wire_reader r = header_block_cursor(message);
    return r.be16_at(0);
}

uint16_t pdp_packet_read_response_status(const pdp_message_read_info* message) {
    vel_wire_reader r = header_block_cursor(message);
    return r.be16_at(2);
}

const char* pdp_heap_read_string(const pdp_message_read_info* message, uint16_t offset) {
    if (!heap_bounds(message, offset, 1)) {
        return nullptr;
    }
    const uint8_t* start = message->head + offset;
    // The terminator must lie inside the message, otherwise a caller treating the result as a C
    // string would read past it. The returned pointer leads into the packet and lives as long as
    // it does.
    if (std::memchr(start, 0, message->length - offset) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(start);
}

const uint8_t* pdp_heap_resolve_sized(const pdp_message_read_info* message, uint16_t offset, uint16_t size) {
    // An empty item may sit at the message's end: its pointer is the end pointer.
    if (!heap_bounds(message, offset, size, size == 0)) {
        return nullptr;
    }
    return message->head + offset;
}

vel_error_t pdp_read_heap_array(const pdp_message_read_info* message, pdp_heap_array_read_info* array,
                                uint16_t offset, uint16_t count, uint16_t element_size) {
    if (message == nullptr || message->head == nullptr || array == nullptr || count == 0 || element_size == 0 ||
        offset % 4 != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The product of two 16-bit values fits 32 bits. One above 65535, such as 300 elements of 300
    // bytes, cannot lie in a message and would not fit the 16-bit size field.
    uint32_t size = uint32_t{count} * element_size;
    vel_wire_reader r(message->head, message->length);
    const uint8_t* first = size > 0xFFFF ? nullptr : r.span_at(offset, size);
    if (first == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    array->message = message;
    array->count = count;
    array->element_size = element_size;
    array->size = static_cast<uint16_t>(size);
    array->first = first;
    return VEL_ERR_SUCCESS;
}

// The whole array was bounded when it was read, so comparing the index with count is enough. A
// null result past the last element can end a loop.
const uint8_t* pdp_read_heap_element_at_index(const pdp_heap_array_read_info* array, size_t index) {
    if (array == nullptr || array->first == nullptr || index >= array->count) {
        return nullptr;
    }
    return array->first + index * array->element_size;
}
