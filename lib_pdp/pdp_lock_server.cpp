// The lock exchange and the device-internal lock notices.
#include <cstring>

#include "lib_pdp/pdp_lock.h"
#include "lib_pdp/pdp_message_layer.h"

namespace {

// Builds and parses the lock messages on top of the shared message layer. A builder lets the layer
// start the message, fills fixed payload fields through a wire writer, places variable blocks on
// the heap and ends in done(). A reader lets the layer check opcode, minimum size and request id,
// takes the payload fields in wire order, tests ok() once, and resolves any heap block before
// handing out its results. Field order in each builder and its reader must therefore change
// together.
constexpr uint16_t kResponseMin = 12;         // head and header block
// The 12 bytes before the payload plus two 16-bit fields.
constexpr uint16_t kLockExchangeMin = 16;     // nonce and setlock responses
// 12 plus the 8 payload bytes the builder reserves; three 16-bit fields use the first 6 of them.
constexpr uint16_t kSetlockRequestMin = 20;
constexpr uint16_t kInternalLockMin = 16;
// Again 12 plus 8: state, count and array offset take 6 bytes of the payload.
constexpr uint16_t kResetStateMin = 20;

// Builders ignore the result of single writes and rely on this one check at the end, so a builder
// that writes fields must not return success without it.
vel_error_t done(const vel_wire_writer& p) { return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY; }

// Makes an output optional. T is deduced from both arguments, so the value must have exactly the
// output's type; that is why a caller writes uint16_t{0} and not a plain 0.
template <typename T>
void give(T* out, T value) {
    if (out != nullptr) {
        *out = value;
    }
}

// A status-only response: {request id, status} and no payload.
vel_error_t read_status_response(const pdp_message_read_info* message, uint16_t opcode, uint16_t* request_id,
                                 uint16_t* status) {
    // No body reader is asked for, since the status sits in the header block. On failure `status`
    // is left as it was.
    vel_error_t err = pdp_layer_begin_read(message, opcode, kResponseMin, request_id, nullptr);
    if (err == VEL_ERR_SUCCESS) {
        give(status, pdp_packet_read_response_status(message));
    }
    return err;
}

// A heap block of `length` bytes whose offset and length go into the payload
// at `field` and `field + 2`; nothing when there is no block.
vel_error_t put_block(pdp_message_write_info* m, vel_wire_writer& p, size_t field, const uint8_t* block,
                      uint16_t length) {
    if (block == nullptr || length == 0) {
        return VEL_ERR_SUCCESS;
    }
    // The allocator gets the address of the offset field and fills it in itself, which leaves only
    // the length to write here.
    if (pdp_message_allocate_data(m, m->payload + field, length, block) == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    return p.be16_at(field + 2, length) ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

}  // namespace

// --- Lock exchange -----------------------------------------------------------------------

vel_error_t pdp_add_lock_nonce_request(pdp_packet_write_info* writer, uint16_t request_id) {
    pdp_message_write_info m{};
    return pdp_layer_begin_request(writer, &m, PDP_OPCODE_LOCK_NONCE, request_id, 0, nullptr);
}

// The 4-byte payload is the nonce's heap offset at 0 and its length at 2, the order in which the
// reader takes them.
vel_error_t pdp_add_lock_nonce_response(pdp_packet_write_info* writer, uint16_t request_id, uint16_t status,
                                        const uint8_t* nonce, uint16_t nonce_length) {
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err = pdp_layer_begin_response(writer, &m, PDP_OPCODE_LOCK_NONCE, request_id, status, 4, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = put_block(&m, p, 0, nonce, nonce_length);
    return err != VEL_ERR_SUCCESS ? err : done(p);
}

vel_error_t pdp_read_lock_nonce_response(const pdp_message_read_info* message, uint16_t* request_id,
                                         uint16_t* status, const uint8_t** nonce, uint16_t* nonce_length) {
    vel_wire_reader body;
    vel_error_t err = pdp_layer_begin_read(message, PDP_OPCODE_LOCK_NONCE, kLockExchangeMin, request_id, &body);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint16_t offset = body.be16();
    uint16_t length = body.be16();
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint8_t* bytes = nullptr;
    // The length alone decides whether there is a nonce; with length 0 the offset is ignored. A
    // non-zero length that does not resolve is an error, not an absent nonce.
    if (length != 0) {
        bytes = pdp_heap_resolve_sized(message, offset, length);
        if (bytes == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    // Stored only after the last check, so a malformed response leaves status, nonce and length
    // untouched. The length is the one the message states, not necessarily PDP_LOCK_NONCE_SIZE.
    give(status, pdp_packet_read_response_status(message));
    give(nonce, bytes);
    give(nonce_length, bytes != nullptr ? length : uint16_t{0});
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_add_lock_setlock_request(pdp_packet_write_info* writer, uint16_t request_id,
                                         uint16_t lock_request, const uint8_t* sealed, uint16_t sealed_length) {
    // put_block would skip an empty block and report success, so it is refused here, before
    // anything is written to the packet.
    if (sealed == nullptr || sealed_length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err = pdp_layer_begin_request(writer, &m, PDP_OPCODE_LOCK_SETLOCK, request_id, 8, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Writes by position: the operation at 0, then the block's offset at 2 and its length at 4.
    p.be16_at(0, lock_request);
    err = put_block(&m, p, 2, sealed, sealed_length);
    return err != VEL_ERR_SUCCESS ? err : done(p);
}

vel_error_t pdp_read_lock_setlock_request(const pdp_message_read_info* message, uint16_t* request_id,
                                          uint16_t* lock_request, uint8_t* sealed, uint16_t expected_length) {
    vel_wire_reader body;
    vel_error_t err = pdp_layer_begin_read(message, PDP_OPCODE_LOCK_SETLOCK, kSetlockRequestMin, request_id, &body);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Unlike the other readers' outputs, these two are mandatory. The test comes after the
    // layer's, so a wrong opcode is reported first.
    if (lock_request == nullptr || sealed == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t request = body.be16();
    uint16_t offset = body.be16();
    uint16_t length = body.be16();
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    *lock_request = request;
    // The operation is already stored at this point, so the caller has it even when the block is
    // refused. Comparing lengths before the copy keeps it within the caller's buffer: if 20 bytes
    // are expected, a stated length of 24 ends here.
    if (length != expected_length) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint8_t* block = pdp_heap_resolve_sized(message, offset, expected_length);
    if (block == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    std::memcpy(sealed, block, expected_length);
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_add_lock_setlock_response(pdp_packet_write_info* writer, uint16_t request_id, uint16_t status,
                                          uint16_t lock_state, uint16_t value) {
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err = pdp_layer_begin_response(writer, &m, PDP_OPCODE_LOCK_SETLOCK, request_id, status, 4, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Sequential writes: the state lands at payload offset 0 and the value at 2.
    p.be16(lock_state);
    p.be16(value);
    return done(p);
}

// Requests use the same opcode, so the caller has to know that it expects a response.
vel_error_t pdp_read_lock_setlock_response(const pdp_message_read_info* message, uint16_t* request_id,
                                           uint16_t* status, uint16_t* lock_state, uint16_t* value) {
    vel_wire_reader body;
    vel_error_t err = pdp_layer_begin_read(message, PDP_OPCODE_LOCK_SETLOCK, kLockExchangeMin, request_id, &body);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint16_t state = body.be16();
    uint16_t second = body.be16();
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    give(status, pdp_packet_read_response_status(message));
    give(lock_state, state);
    give(value, second);
    return VEL_ERR_SUCCESS;
}

// --- Device-internal lock notices --------------------------------------------------------

vel_error_t pdp_add_device_internal_lock_request(pdp_packet_write_info* writer, uint16_t request_id,
                                                 uint32_t locked) {
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err = pdp_layer_begin_request(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_LOCK, request_id, 4, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Any non-zero value goes out as 1, so 7 is sent as 1.
    p.be32(locked != 0 ? 1 : 0);
    return done(p);
}

vel_error_t pdp_read_device_internal_lock_request(const pdp_message_read_info* message, uint16_t* request_id,
                                                  uint32_t* locked) {
    vel_wire_reader body;
    vel_error_t err =
        pdp_layer_begin_read(message, PDP_OPCODE_DEVICE_INTERNAL_LOCK, kInternalLockMin, request_id, &body);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint32_t flag = body.be32();
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    // The flag is passed on as received, not reduced to 0 or 1, so callers should compare it with
    // zero.
    give(locked, flag);
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_add_device_internal_lock_response(pdp_packet_write_info* writer, uint16_t request_id,
                                                  uint16_t status) {
    pdp_message_write_info m{};
    return pdp_layer_begin_response(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_LOCK, request_id, status, 0, nullptr);
}

vel_error_t pdp_read_device_internal_lock_response(const pdp_message_read_info* message, uint16_t* request_id,
                                                   uint16_t* status) {
    return read_status_response(message, PDP_OPCODE_DEVICE_INTERNAL_LOCK, request_id, status);
}

vel_error_t pdp_add_device_internal_lock_reset_state(pdp_packet_write_info* writer, uint16_t request_id,
                                                     uint16_t state, uint16_t count, const void* entries) {
    // Refused before the message is begun, so the packet stays as it was.
    if (count > 0 && entries == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err =
        pdp_layer_begin_request(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_LOCK_RESET_STATE, request_id, 8, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    p.be16(state);
    // Without entries only the state is written; the count and offset fields are not touched.
    if (count == 0) {
        return done(p);
    }
    // The array is allocated before the count and offset are written because its offset is known
    // only afterwards.
    pdp_heap_array_write_info array{};
    err = pdp_allocate_heap_array(&m, &array, count, PDP_LOCK_RESET_ENTRY_SIZE);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Entries are packed 8 bytes apart, so three of them copy 24 bytes; size_t keeps large counts
    // from wrapping.
    std::memcpy(array.first, entries, size_t{count} * PDP_LOCK_RESET_ENTRY_SIZE);
    p.be16(count);
    p.be16(array.offset);
    return done(p);
}

vel_error_t pdp_read_device_internal_lock_reset_state(const pdp_message_read_info* message, uint16_t* request_id,
                                                      uint16_t* state, uint16_t* count, const uint8_t** entries) {
    vel_wire_reader body;
    vel_error_t err = pdp_layer_begin_read(message, PDP_OPCODE_DEVICE_INTERNAL_LOCK_RESET_STATE, kResetStateMin,
                                           request_id, &body);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint16_t value = body.be16();
    uint16_t n = body.be16();
    uint16_t offset = body.be16();
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    give(state, value);
    // The state is delivered even when the array is not wanted. If just one of the two pointers is
    // null, the other's target is left unchanged.
    if (count == nullptr || entries == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    // Entries lie on the heap: never in the head, header block or payload fields.
    pdp_heap_array_read_info array{};
    // Resolving a single byte tests only where the array starts; its full extent is left to
    // pdp_read_heap_array.
    bool on_heap = pdp_heap_resolve_sized(message, offset, 1) != nullptr;
    // A bad array does not fail the read: the caller gets success with count 0 and null, just as
    // for a notice without entries.
    if (n != 0 && on_heap &&
        pdp_read_heap_array(message, &array, offset, n, PDP_LOCK_RESET_ENTRY_SIZE) == VEL_ERR_SUCCESS) {
        *count = array.count;
        *entries = array.first;
    } else {
        *count = 0;
        *entries = nullptr;
    }
    return VEL_ERR_SUCCESS;
}

// The answer has no payload; its status travels in the header block, where read_status_response()
// looks for it.
vel_error_t pdp_add_device_internal_lock_reset_state_response(pdp_packet_write_info* writer, uint16_t request_id,
                                                              uint16_t status) {
    pdp_message_write_info m{};
    return pdp_layer_begin_response(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_LOCK_RESET_STATE, request_id, status, 0,
                                    nullptr);
}

vel_error_t pdp_read_device_internal_lock_reset_state_response(const pdp_message_read_info* message,
                                                               uint16_t* request_id, uint16_t* status) {
    return read_status_response(message, PDP_OPCODE_DEVICE_INTERNAL_LOCK_RESET_STATE, request_id, status);
}
