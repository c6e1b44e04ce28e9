// The prologues shared by the device and lock message layers.
#include "lib_pdp/pdp_message_layer.h"

namespace {

// Zeroes the whole payload and rewinds to offset 0, so a field that a builder skips goes out as 0
// and sequential writes start at the first byte. A null payload means the caller wants no writer,
// and nothing is zeroed here.
vel_error_t finish_payload(pdp_message_write_info* message, uint16_t payload_size, vel_wire_writer* payload) {
    if (payload == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    *payload = pdp_message_payload_writer(message);
    if (payload_size > 0) {
        payload->zeros(payload->remaining());
        payload->seek(0);
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// Both outputs are optional and stay untouched on an error. The request id is stored before the
// calling reader checks its body, so it can be set even when that reader then answers INVALIDDATA.
vel_error_t pdp_layer_begin_read(const pdp_message_read_info* message, uint16_t opcode, uint16_t min_length,
                                 uint16_t* request_id, vel_wire_reader* body) {
    if (message == nullptr || message->head == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (message->opcode != opcode || message->length < min_length) {
        return VEL_ERR_INVALIDDATA;
    }
    if (request_id != nullptr) {
        *request_id = pdp_packet_read_response_request_id(message);
    }
    if (body != nullptr) {
        *body = pdp_message_body_reader(message);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_layer_begin_request(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                    uint16_t opcode, uint16_t request_id, uint16_t payload_size,
                                    vel_wire_writer* payload) {
    // Tested before the allocation, so a refusal here adds nothing to the packet.
    if (writer == nullptr || request_id == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = pdp_packet_allocate_request(writer, message, opcode, request_id, payload_size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return finish_payload(message, payload_size, payload);
}

// Differs from the request prologue only in the status, which goes into the header block and not
// the payload. Id 0 is refused here too, so a response that must echo 0 cannot be built through
// this call.
vel_error_t pdp_layer_begin_response(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                     uint16_t opcode, uint16_t request_id, uint16_t status, uint16_t payload_size,
                                     vel_wire_writer* payload) {
    if (writer == nullptr || request_id == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = pdp_packet_allocate_response(writer, message, opcode, request_id, status, payload_size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return finish_payload(message, payload_size, payload);
}
