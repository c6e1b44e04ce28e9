// Building PDP packets in a caller's buffer.
#include <cstring>

#include "lib_pdp/pdp_packet.h"

namespace {

// The largest packet a u16 length can describe that keeps the 4-byte alignment.
constexpr uint32_t kMaxPacket = 0xFFFC;

// The test the writing functions rely on before touching the buffer. used is at least the head
// size only after init_head has run, so a writer that was never started is refused.
bool writer_usable(const pdp_packet_write_info* writer) {
    return writer != nullptr && writer->buffer != nullptr && writer->used >= PDP_PACKET_HEAD_SIZE &&
           writer->used <= writer->capacity;
}

// Bounded by capacity because reserve writes the padding before it moves used forward.
vel_wire_writer packet_cursor(const pdp_packet_write_info* writer) {
    return vel_wire_writer(writer->buffer, writer->capacity);
}

// Reserves `bytes` rounded up at the packet's end and zeroes the pad; the
// offset of the reservation, or -1 when it does not fit.
int32_t reserve(pdp_packet_write_info* writer, uint32_t bytes) {
    if (!writer_usable(writer)) {
        return -1;
    }
    // Only the padding is cleared; the reserved bytes keep what the buffer held, so the caller
    // must fill them. Since used starts at 8 and grows in multiples of 4, the returned offset is
    // aligned.
    uint32_t rounded = pdp_round4(bytes);
    uint32_t limit = writer->capacity < kMaxPacket ? writer->capacity : kMaxPacket;
    // The first test keeps limit - rounded from going below zero. With 8 bytes used, 13 bytes
    // round to 16: a capacity of 24 just holds them, while 22 leaves only 6 and fails. On failure
    // used does not change.
    if (rounded > limit || writer->used > limit - rounded) {
        return -1;
    }
    int32_t at = writer->used;
    vel_wire_writer w = packet_cursor(writer);
    w.seek(at + bytes);
    w.zeros(rounded - bytes);
    if (!w.ok()) {
        return -1;
    }
    writer->used = static_cast<uint16_t>(at + rounded);
    return at;
}

uint8_t flags_of(const pdp_packet_write_info* writer) {
    vel_wire_reader r(writer->buffer, writer->used);
    return r.u8_at(PDP_PACKET_OFFSET_FLAGS);
}

void set_flags(pdp_packet_write_info* writer, uint8_t flags) {
    vel_wire_writer w(writer->buffer, writer->used);
    w.u8_at(PDP_PACKET_OFFSET_FLAGS, flags);
}

vel_error_t init_head(pdp_packet_write_info* writer, void* buffer, uint16_t capacity) {
    if (writer == nullptr || buffer == nullptr || capacity == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (capacity < PDP_PACKET_HEAD_SIZE) {
        return VEL_ERR_NOMEMORY;
    }
    vel_wire_writer w(buffer, capacity);
    w.be16(PDP_PACKET_HEAD_SIZE);
    w.be16(PDP_PACKET_VERSION);
    w.be16(PDP_PACKET_FORMAT);
    // The last two bytes are the flags and the extension offset: no direction chosen yet and no
    // extension area.
    w.u8(0);
    w.u8(0);
    if (!w.ok()) {
        return VEL_ERR_NOMEMORY;
    }
    // The writer is filled in last, so a failed start leaves it as it was.
    writer->buffer = static_cast<uint8_t*>(buffer);
    writer->capacity = capacity;
    writer->used = PDP_PACKET_HEAD_SIZE;
    return VEL_ERR_SUCCESS;
}

// The message's offset in its packet, or -1 when it is not the packet's last
// message (only the last one may grow).
int32_t last_message_offset(const pdp_message_write_info* message) {
    if (message == nullptr || message->head == nullptr || !writer_usable(message->packet)) {
        return -1;
    }
    const pdp_packet_write_info* writer = message->packet;
    uintptr_t head = reinterpret_cast<uintptr_t>(message->head);
    uintptr_t start = reinterpret_cast<uintptr_t>(writer->buffer);
    if (head < start || head - start >= writer->used) {
        return -1;
    }
    int32_t at = static_cast<int32_t>(head - start);
    vel_wire_reader r(writer->buffer, writer->used);
    uint16_t length = r.be16_at(at + PDP_MESSAGE_OFFSET_LENGTH);
    // A message is the last one when it ends exactly at used. One at 8 with length 20 can grow
    // while used is 28; once a 12-byte message follows, used is 40 and the test fails.
    if (!r.ok() || at + length != writer->used) {
        return -1;
    }
    return at;
}

// Grows the last message by `bytes` rounded up; the item's message offset, or -1.
int32_t grow_message(pdp_message_write_info* message, uint32_t bytes) {
    int32_t at = last_message_offset(message);
    if (at < 0) {
        return -1;
    }
    pdp_packet_write_info* writer = message->packet;
    // The length before growth is also the new item's offset from the message head, as the item
    // starts where the message used to end. Adding 5 bytes to a message of length 20 returns 20
    // and makes the length 28.
    uint16_t length = static_cast<uint16_t>(writer->used - at);
    if (reserve(writer, bytes) < 0) {
        return -1;
    }
    vel_wire_writer w = packet_cursor(writer);
    // The length field takes in the padding, so the message again ends at used and can grow once
    // more.
    w.be16_at(at + PDP_MESSAGE_OFFSET_LENGTH, static_cast<uint16_t>(writer->used - at));
    return length;
}

// Records the padded size, since read_at refuses a payload size that is not a multiple of 4: 10
// bytes are announced as 12. Only the unaligned-payload opcode keeps the exact size. Sizes that
// would round to 65536 do not get here, because grow_message has refused them.
uint16_t head_payload_size(uint16_t opcode, uint16_t payload_size) {
    if (opcode == PDP_OPCODE_UNALIGNED_PAYLOAD) {
        return payload_size;
    }
    return static_cast<uint16_t>(pdp_round4(payload_size));
}

// Selects how allocate fills the header block. Only request and response also fix the packet's
// direction; the other kinds leave it alone.
enum class Kind { plain, request, response, monitoring, local };

// The values for one header block. first and second serve the request, response and monitoring
// kinds, while the remaining fields serve the local kind, where raw takes precedence over local0
// and local1 when it is set.
struct HeaderFill {
    Kind kind;
    uint16_t first;
    uint16_t second;
    uint32_t local0;
    uint32_t local1;
    const uint8_t* raw;  // a local header block given as bytes
};

// The common path of the allocating functions: fix the direction, reserve and write the head and
// header block, fill in the message, then add the payload. If only the payload does not fit, the
// result is NOMEMORY with the head already in the packet.
vel_error_t allocate(pdp_packet_write_info* writer, pdp_message_write_info* message, uint16_t opcode,
                     uint16_t header_block_size, uint16_t payload_size, bool with_payload,
                     const HeaderFill& fill) {
    if (!writer_usable(writer)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The direction is fixed before anything else is checked: a failed request
    // still marks the packet as one of requests.
    if (fill.kind == Kind::request && !pdp_packet_write_apply_direction(writer, PDP_DIRECTION_REQUESTS)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (fill.kind == Kind::response && !pdp_packet_write_apply_direction(writer, PDP_DIRECTION_RESPONSES)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (message == nullptr || header_block_size % 4 != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Computed in 32 bits so that a large header block cannot wrap. Once reserve has succeeded the
    // sum fits the 16-bit length field.
    uint32_t head_bytes = PDP_MESSAGE_HEAD_SIZE + uint32_t{header_block_size};
    int32_t at = reserve(writer, head_bytes);
    if (at < 0) {
        return VEL_ERR_NOMEMORY;
    }
    vel_wire_writer w = packet_cursor(writer);
    w.seek(at);
    w.be16(static_cast<uint16_t>(head_bytes));
    w.be16(opcode);
    w.be16(header_block_size);
    // The payload size stays 0 until pdp_message_allocate_payload has found room, so a message
    // without payload is already complete and readable.
    w.be16(0);
    switch (fill.kind) {
        case Kind::request:
        case Kind::response:
        case Kind::monitoring:
            w.be16(fill.first);
            w.be16(fill.second);
            // The two values above take 4 bytes, so these kinds need a header block of at least
            // that size.
            w.zeros(header_block_size - 4);
            break;
        case Kind::local:
            // Raw bytes go out exactly as given, whereas the two values are written in big-endian
            // order.
            if (fill.raw != nullptr) {
                w.bytes(fill.raw, PDP_LOCAL_HEADER_SIZE);
            } else {
                w.be32(fill.local0);
                w.be32(fill.local1);
            }
            break;
        case Kind::plain:
            // Zeroed, so a caller that fills only some fields sends no stale bytes.
            w.zeros(header_block_size);
            break;
    }
    if (!w.ok()) {
        return VEL_ERR_NOMEMORY;
    }
    message->packet = writer;
    message->head = writer->buffer + at;
    message->header_block = message->head + PDP_MESSAGE_HEAD_SIZE;
    // Must be null before the call below, which takes a set payload pointer to mean that the
    // payload has already been allocated.
    message->payload = nullptr;
    if (with_payload && payload_size > 0) {
        return pdp_message_allocate_payload(message, payload_size);
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t pdp_packet_init_write(pdp_packet_write_info* writer, void* buffer, uint16_t capacity) {
    return init_head(writer, buffer, capacity);
}

vel_error_t pdp_packet_init_write_requests(pdp_packet_write_info* writer, void* buffer, uint16_t capacity) {
    vel_error_t err = init_head(writer, buffer, capacity);
    if (err == VEL_ERR_SUCCESS) {
        // The result can be ignored: a fresh head has no direction set, so there is nothing to
        // conflict with.
        pdp_packet_write_apply_direction(writer, PDP_DIRECTION_REQUESTS);
    }
    return err;
}

vel_error_t pdp_packet_init_write_responses(pdp_packet_write_info* writer, void* buffer, uint16_t capacity) {
    vel_error_t err = init_head(writer, buffer, capacity);
    if (err == VEL_ERR_SUCCESS) {
        pdp_packet_write_apply_direction(writer, PDP_DIRECTION_RESPONSES);
    }
    return err;
}

vel_error_t pdp_packet_init_write_with_extension(pdp_packet_write_info* writer, void* buffer, uint16_t capacity,
                                                 uint16_t extension_bytes) {
    // Messages must start on a 4-byte boundary, and the first one follows this area directly.
    if (extension_bytes % 4 != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = init_head(writer, buffer, capacity);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (reserve(writer, extension_bytes) < 0) {
        return VEL_ERR_NOMEMORY;
    }
    vel_wire_writer w = packet_cursor(writer);
    w.seek(PDP_PACKET_HEAD_SIZE);
    // The explicit clearing is needed because reserve zeroes only padding, and a multiple of 4 has
    // none. Zero is what the insertion recognises as a free slot; stale bytes would be walked as
    // records.
    w.zeros(extension_bytes);
    // 16 extension bytes give a head length of 24. With 0 bytes the extension offset equals the
    // head length, which a walk reports as NOTFOUND and an insertion as NOMEMORY.
    w.be16_at(PDP_PACKET_OFFSET_HEAD_LENGTH, static_cast<uint16_t>(PDP_PACKET_HEAD_SIZE + extension_bytes));
    w.u8_at(PDP_PACKET_OFFSET_EXTENSION, PDP_PACKET_HEAD_SIZE);
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// The first direction applied to a packet is stored; after that the call only compares, so a
// packet marked for requests refuses responses. The other flag bits are preserved.
bool pdp_packet_write_apply_direction(pdp_packet_write_info* writer, uint8_t direction) {
    if (!writer_usable(writer)) {
        return false;
    }
    uint8_t flags = flags_of(writer);
    if ((flags & PDP_DIRECTION_MASK) == PDP_DIRECTION_NONE) {
        set_flags(writer, static_cast<uint8_t>((flags & ~PDP_DIRECTION_MASK) | (direction & PDP_DIRECTION_MASK)));
        return true;
    }
    return (flags & PDP_DIRECTION_MASK) == (direction & PDP_DIRECTION_MASK);
}

// Asks whether a direction would be accepted without fixing it, unlike
// pdp_packet_write_apply_direction.
bool pdp_packet_write_direction_is_valid(const pdp_packet_write_info* writer, uint8_t direction) {
    if (!writer_usable(writer)) {
        return false;
    }
    uint8_t bits = flags_of(writer) & PDP_DIRECTION_MASK;
    return bits == PDP_DIRECTION_NONE || bits == (direction & PDP_DIRECTION_MASK);
}

// Adds its bit to the flags and keeps the direction. A writer that is not usable is ignored
// without notice.
void pdp_packet_write_set_link_infrastructure(pdp_packet_write_info* writer) {
    if (writer_usable(writer)) {
        set_flags(writer, flags_of(writer) | PDP_FLAG_LINK_INFRASTRUCTURE);
    }
}

// Hands out raw room at the packet's end for the caller to fill with a complete message. Only the
// padding is cleared, and the message that was last before can no longer grow.
uint8_t* pdp_packet_write_grow_packet(pdp_packet_write_info* writer, uint16_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    int32_t at = reserve(writer, bytes);
    return at < 0 ? nullptr : writer->buffer + at;
}

// Extends the message length but not its payload size, so a reader counts the new bytes as heap.
// The result is null when the message is no longer the last one or the packet is full.
uint8_t* pdp_message_write_grow_packet(pdp_message_write_info* message, uint16_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    int32_t at = grow_message(message, bytes);
    return at < 0 ? nullptr : message->head + at;
}

vel_error_t pdp_packet_allocate_message(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                        uint16_t opcode, uint16_t header_block_size, uint16_t payload_size) {
    return allocate(writer, message, opcode, header_block_size, payload_size, true, {Kind::plain, 0, 0, 0, 0, nullptr});
}

// For callers that learn the payload size later. They must call pdp_message_allocate_payload
// before adding heap items or another message.
vel_error_t pdp_packet_allocate_message_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                             uint16_t opcode, uint16_t header_block_size) {
    return allocate(writer, message, opcode, header_block_size, 0, false, {Kind::plain, 0, 0, 0, 0, nullptr});
}

vel_error_t pdp_packet_allocate_request_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                             uint16_t opcode, uint16_t request_id) {
    return allocate(writer, message, opcode, PDP_REQUEST_HEADER_SIZE, 0, false,
                    {Kind::request, request_id, 0, 0, 0, nullptr});
}

vel_error_t pdp_packet_allocate_request(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                        uint16_t opcode, uint16_t request_id, uint16_t payload_size) {
    return allocate(writer, message, opcode, PDP_REQUEST_HEADER_SIZE, payload_size, true,
                    {Kind::request, request_id, 0, 0, 0, nullptr});
}

// The status goes out as 0 unless the caller writes it through header_block.
vel_error_t pdp_packet_allocate_response_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                              uint16_t opcode, uint16_t request_id) {
    return allocate(writer, message, opcode, PDP_REQUEST_HEADER_SIZE, 0, false,
                    {Kind::response, request_id, 0, 0, 0, nullptr});
}

vel_error_t pdp_packet_allocate_response(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                         uint16_t opcode, uint16_t request_id, uint16_t status,
                                         uint16_t payload_size) {
    return allocate(writer, message, opcode, PDP_REQUEST_HEADER_SIZE, payload_size, true,
                    {Kind::response, request_id, status, 0, 0, nullptr});
}

// The sequence takes the place a request id has in other messages. The packet's direction is
// neither checked nor set.
vel_error_t pdp_packet_allocate_monitoring(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                           uint16_t opcode, uint16_t sequence, uint16_t payload_size) {
    return allocate(writer, message, opcode, PDP_REQUEST_HEADER_SIZE, payload_size, true,
                    {Kind::monitoring, sequence, 0, 0, 0, nullptr});
}

vel_error_t pdp_packet_allocate_local(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                      uint16_t opcode, uint32_t value0, uint32_t value1, uint16_t payload_size) {
    return allocate(writer, message, opcode, PDP_LOCAL_HEADER_SIZE, payload_size, true,
                    {Kind::local, 0, 0, value0, value1, nullptr});
}

vel_error_t pdp_packet_allocate_local_head(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                           uint16_t opcode, const uint8_t header_block[8]) {
    // Refused here because allocate reads a null raw pointer as "use the two values", which would
    // send a header block of zeros.
    if (header_block == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return allocate(writer, message, opcode, PDP_LOCAL_HEADER_SIZE, 0, false,
                    {Kind::local, 0, 0, 0, 0, header_block});
}

// Gives the last message its payload, at most once. The payload bytes are not cleared, so the
// caller must write the whole of it.
vel_error_t pdp_message_allocate_payload(pdp_message_write_info* message, uint16_t payload_size) {
    int32_t at = last_message_offset(message);
    if (at < 0 || message->payload != nullptr) {
        return message == nullptr ? VEL_ERR_INVALIDPARAMETER : VEL_ERR_INVALIDSTATE;
    }
    pdp_packet_write_info* writer = message->packet;
    vel_wire_reader r(writer->buffer, writer->used);
    uint16_t length = r.be16_at(at + PDP_MESSAGE_OFFSET_LENGTH);
    uint16_t opcode = r.be16_at(at + PDP_MESSAGE_OFFSET_OPCODE);
    uint16_t header_block_size = r.be16_at(at + PDP_MESSAGE_OFFSET_HEADER_SIZE);
    // The payload must follow the header block directly: not after heap items.
    if (!r.ok() || length != PDP_MESSAGE_HEAD_SIZE + header_block_size) {
        return VEL_ERR_INVALIDSTATE;
    }
    // An empty payload succeeds without setting the pointer, so a later call may still allocate a
    // real one.
    if (payload_size == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (grow_message(message, payload_size) < 0) {
        return VEL_ERR_NOMEMORY;
    }
    vel_wire_writer w = packet_cursor(writer);
    w.be16_at(at + PDP_MESSAGE_OFFSET_PAYLOAD_SIZE, head_payload_size(opcode, payload_size));
    // length was read before the growth, so it is the offset at which the payload begins. The
    // buffer does not move, and earlier pointers into the message stay valid.
    message->payload = message->head + length;
    return VEL_ERR_SUCCESS;
}

// Appends a message that was read elsewhere, byte for byte. The packet's direction is not
// consulted, so the caller must see that the message belongs there.
vel_error_t pdp_packet_write_add_message(pdp_packet_write_info* writer, const pdp_message_read_info* message) {
    if (!writer_usable(writer) || message == nullptr || message->head == nullptr || message->length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int32_t at = reserve(writer, message->length);
    if (at < 0) {
        return VEL_ERR_NOMEMORY;
    }
    // memmove because the source may lie in this same buffer, as when the message was read back
    // from this writer.
    std::memmove(writer->buffer + at, message->head, message->length);
    return VEL_ERR_SUCCESS;
}

// --- Heap items ---------------------------------------------------------------------------

namespace {

void store_offset(uint8_t* field, uint16_t offset) {
    if (field != nullptr) {
        vel_store_be16(field, offset);
    }
}

// Appends an item to the last message and stores its offset from the message head, the form the
// heap readers resolve. A null message or zero size stores offset 0, meaning no item; when there
// is no room the field is left unchanged. Both return null, so the caller must tell them apart by
// its own arguments.
uint8_t* heap_item(pdp_message_write_info* message, uint8_t* offset_field, uint32_t size, bool zero) {
    if (message == nullptr || size == 0) {
        store_offset(offset_field, 0);
        return nullptr;
    }
    int32_t offset = grow_message(message, size);
    if (offset < 0) {
        return nullptr;
    }
    store_offset(offset_field, static_cast<uint16_t>(offset));
    uint8_t* item = message->head + offset;
    if (zero) {
        std::memset(item, 0, size);
    }
    return item;
}

}  // namespace

uint8_t* pdp_message_allocate_on_heap(pdp_message_write_info* message, uint8_t* offset_field, uint16_t size) {
    return heap_item(message, offset_field, size, true);
}

// The item keeps what the buffer held before, so the caller must write the full size or old bytes
// go out with the packet. The padding after it is zero in any case.
uint8_t* pdp_message_allocate_on_heap_no_zero(pdp_message_write_info* message, uint8_t* offset_field,
                                              uint16_t size) {
    return heap_item(message, offset_field, size, false);
}

uint8_t* pdp_message_allocate_data(pdp_message_write_info* message, uint8_t* offset_field, uint16_t size,
                                   const void* data) {
    // Null data means an absent item, recorded as offset 0, and takes no heap room.
    if (data == nullptr) {
        store_offset(offset_field, 0);
        return nullptr;
    }
    uint8_t* item = heap_item(message, offset_field, size, false);
    if (item != nullptr) {
        std::memcpy(item, data, size);
    }
    return item;
}

char* pdp_message_allocate_string(pdp_message_write_info* message, uint8_t* offset_field, const char* string) {
    if (string == nullptr) {
        store_offset(offset_field, 0);
        return nullptr;
    }
    // The terminator is counted because pdp_heap_read_string refuses a string without one inside
    // the message. "abcd" needs 5 bytes and takes 8 with padding.
    size_t size = std::strlen(string) + 1;
    if (size > 0xFFFF) {
        return nullptr;  // can never fit: no room, the field stays
    }
    uint8_t* item = heap_item(message, offset_field, static_cast<uint32_t>(size), false);
    if (item != nullptr) {
        std::memcpy(item, string, size);
    }
    return reinterpret_cast<char*>(item);
}

// Reserves zeroed room for count elements in one piece. No offset field is passed on, so the
// caller must store array->offset in the message itself, or the receiver cannot find the array.
vel_error_t pdp_allocate_heap_array(pdp_message_write_info* message, pdp_heap_array_write_info* array,
                                    uint16_t count, uint16_t element_size) {
    if (message == nullptr || array == nullptr || count == 0 || element_size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t size = uint32_t{count} * element_size;
    if (size > 0xFFFF) {
        array->offset = 0;
        return VEL_ERR_NOMEMORY;
    }
    uint8_t* first = heap_item(message, nullptr, size, true);
    if (first == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    array->offset = static_cast<uint16_t>(first - message->head);
    array->count = count;
    array->element_size = element_size;
    // This size includes the padding, while the read side keeps the exact product: 3 elements of 6
    // bytes give 20 here and 18 there. A product that would round to 65536 has already been
    // refused by heap_item.
    array->size = static_cast<uint16_t>(pdp_round4(size));
    array->first = first;
    return VEL_ERR_SUCCESS;
}
