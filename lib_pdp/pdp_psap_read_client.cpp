// Readers of the PSAP device messages the device receives.
#include <cstring>

#include "lib_pdp/pdp_message_layer.h"
#include "lib_pdp/pdp_psap.h"

namespace {

constexpr uint16_t kBasicResponseMin = 28;
constexpr uint16_t kEnrolRequestMin = 20;
// The 8 bytes above the plain minimum are the extended flags word and the two 16-bit values (20 +
// 4 + 2 + 2 = 28).
constexpr uint16_t kEnrolExtendedMin = 28;

// The message offset of a pointer into the message, or -1 when it is not in it.
int32_t offset_in(const pdp_message_read_info* message, const uint8_t* p) {
    // Compared as integers because the pointer may belong to another buffer. The first test keeps
    // the subtraction from wrapping. With a length of 100, head + 40 gives 40 and head + 100 gives
    // -1.
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    uintptr_t head = reinterpret_cast<uintptr_t>(message->head);
    if (at < head || at - head >= message->length) {
        return -1;
    }
    return static_cast<int32_t>(at - head);
}

}  // namespace

vel_error_t pdp_read_psap_device_basic_response(const pdp_message_read_info* message, uint16_t* request_id,
                                                pdp_psap_device_basic_response* response) {
    vel_wire_reader body;
    vel_error_t err =
        pdp_layer_begin_read(message, PDP_OPCODE_PSAP_DEVICE_BASIC, kBasicResponseMin, request_id, &body);
    // A null record is allowed: the caller then gets the opcode and length checks and the request
    // id, but no body field is read.
    if (err != VEL_ERR_SUCCESS || response == nullptr) {
        return err;
    }
    // Filled locally and copied out at the end, so a refused message leaves the caller's record
    // unchanged.
    pdp_psap_device_basic_response out{};
    out.status = pdp_packet_read_response_status(message);
    out.kind = body.be16();
    body.bytes(out.identifier, sizeof out.identifier);
    out.value = body.be16();
    if (out.kind == PDP_PSAP_BASIC_RESPONSE_KIND_FURTHER) {
        uint16_t offset = body.be16();
        // An offset of 0 or one outside the message is no error here: the response is still
        // accepted, with `further` null and its length 0.
        const uint8_t* further = offset != 0 ? pdp_heap_resolve_sized(message, offset, 1) : nullptr;
        if (further != nullptr) {
            out.further = further;
            // The data has no length field of its own, so it runs to the message end: length 60
            // and offset 40 give 20 bytes.
            out.further_length = static_cast<uint16_t>(message->length - offset);
        }
    }
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    *response = out;
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_read_psap_device_enrol_status_request(const pdp_message_read_info* message, uint16_t* request_id,
                                                      pdp_psap_enrol_status_request* request) {
    vel_wire_reader body;
    vel_error_t err =
        pdp_layer_begin_read(message, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, kEnrolRequestMin, request_id, &body);
    if (err != VEL_ERR_SUCCESS || request == nullptr) {
        return err;
    }
    uint32_t flags = body.be32();
    uint16_t key_length = body.be16();
    uint16_t key_offset = body.be16();
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    // Filled into a copy first, so that a refused request leaves the caller's record as it was.
    pdp_psap_enrol_status_request out = *request;
    // Flags 0x01 give change 1 and enrol 1, flags 0x00 give change 1 and enrol 0, and flags 0x03
    // give change 0 with enrol as the caller left it.
    if (flags & PDP_PSAP_ENROL_FLAG_STATUS_ONLY) {
        out.change = 0;
    } else {
        out.change = 1;
        out.enrol = (flags & PDP_PSAP_ENROL_FLAG_ENROL) != 0 ? 1 : 0;
    }
    // The key belongs to an enrolment: otherwise its fields stay as the caller set them.
    if (out.enrol == 1) {
        out.key = nullptr;
        out.key_length = 0;
        // A zero length or offset means an enrolment without a key, which is accepted with a null
        // key. Once both are non-zero, the key must lie wholly inside the message or the request
        // is refused.
        if (key_length != 0 && key_offset != 0) {
            out.key = pdp_heap_resolve_sized(message, key_offset, key_length);
            if (out.key == nullptr) {
                return VEL_ERR_INVALIDDATA;
            }
            out.key_length = key_length;
        }
    }
    // The length decides first: a message of 20 to 27 bytes keeps the caller's extended fields
    // even when the extended flag is set.
    if (message->length >= kEnrolExtendedMin) {
        if (flags & PDP_PSAP_ENROL_FLAG_EXTENDED) {
            // The body reader still stands right behind the key offset, because the key was
            // resolved through the message and not read from the body.
            out.extended_flags = body.be32();
            if (out.extended_flags & PDP_PSAP_ENROL_EXTENDED_VALUES) {
                out.value0 = body.be16();
                out.value1 = body.be16();
            }
        } else {
            // Only the flags are cleared; value0 and value1 keep what the caller had, so they mean
            // something only when PDP_PSAP_ENROL_EXTENDED_VALUES is set in extended_flags.
            out.extended_flags = 0;
        }
    }
    if (!body.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    *request = out;
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_psap_lookup_message_read_next_answer(const pdp_message_read_info* message,
                                                     pdp_psap_lookup_answer* answer, const uint8_t* item,
                                                     const uint8_t** next) {
    if (message == nullptr || message->head == nullptr || message->payload == nullptr || item == nullptr ||
        answer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int32_t at = offset_in(message, item);
    // offset_in only shows that the first byte is inside the message; this call also requires all
    // 28 bytes of the item to fit.
    if (at < 0 || pdp_heap_resolve_sized(message, static_cast<uint16_t>(at), PDP_PSAP_LOOKUP_ANSWER_ITEM_SIZE) ==
                      nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    *answer = {};
    // Bounded to the one item, so the field positions below count from the item, while the offsets
    // stored in those fields count from the message head.
    vel_wire_reader r(item, PDP_PSAP_LOOKUP_ANSWER_ITEM_SIZE);
    uint16_t next_offset = r.be16_at(4);
    const size_t string_fields[4] = {6, 8, 10, 12};
    for (size_t i = 0; i < 4; ++i) {
        // A string that cannot be read becomes null and the answer still counts, unlike the data
        // block below, whose bad offset refuses the whole answer.
        answer->strings[i] = pdp_heap_read_string(message, r.be16_at(string_fields[i]));
    }
    uint16_t data_length = r.be16_at(16);
    uint16_t data_offset = r.be16_at(18);
    r.bytes_at(20, answer->value, sizeof answer->value);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    if (data_length != 0) {
        const uint8_t* data = data_offset != 0 ? pdp_heap_resolve_sized(message, data_offset, data_length) : nullptr;
        if (data == nullptr) {
            // The record has already been cleared and partly filled by now, and `next` is not
            // written, so neither may be used after an error.
            return VEL_ERR_INVALIDDATA;
        }
        answer->data = data;
        answer->data_length = data_length;
    }
    if (next != nullptr) {
        *next = pdp_heap_resolve_sized(message, next_offset, PDP_PSAP_LOOKUP_ANSWER_ITEM_SIZE);
    }
    return VEL_ERR_SUCCESS;
}
