// Heads of domain packets and the error answer to a packet of requests.
#include "garvel_pdp/domain/pdp_routing.h"

// Starts domain packets with room kept in the extension area for the routing records, and builds
// answers on top of that. The plain head reserves the area, the response head adds the direction
// and the request's addresses swapped, and the error answer then appends one response per message
// read. The steps share the caller's writer, and the head must come first because each later step
// adds to it.
vel_error_t pdp_domain_packet_header_init(pdp_packet_write_info* writer, void* buffer, uint16_t capacity,
                                          uint16_t extension_bytes) {
    // Added in 32 bits so that a sum past 0xFFFF is refused instead of wrapping to a small area.
    uint32_t area = uint32_t{extension_bytes} + PDP_DOMAIN_ROUTING_EXTENSION_BYTES;
    if (area > 0xFFFF) {
        return VEL_ERR_NOMEMORY;
    }
    return pdp_packet_init_write_with_extension(writer, buffer, capacity, static_cast<uint16_t>(area));
}

vel_error_t pdp_domain_packet_header_init_response(pdp_packet_write_info* writer, void* buffer,
                                                   uint16_t capacity, uint16_t extension_bytes,
                                                   const pdp_routing_headers* request) {
    vel_error_t err = pdp_domain_packet_header_init(writer, buffer, capacity, extension_bytes);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    pdp_packet_write_apply_direction(writer, PDP_DIRECTION_RESPONSES);
    // Without a request the head is still valid, only without routing records.
    if (request == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return pdp_packet_write_add_reverse_address(writer, request);
}

vel_error_t pdp_domain_packet_init_error_response_messages(pdp_packet_write_info* writer, void* buffer,
                                                           uint16_t capacity, const pdp_packet_read_info* request,
                                                           uint16_t status) {
    if (writer == nullptr || request == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_routing_headers routing{};
    vel_error_t err = pdp_domain_packet_get_routing_extensions(request, &routing);
    // A request with no extension area stops here with VEL_ERR_NOTFOUND, before the writer is
    // touched. An area that merely lacks routing records goes on and is answered with zero
    // addresses.
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = pdp_domain_packet_header_init_response(writer, buffer, capacity, 0, &routing);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint16_t offset = 0;
    uint16_t next = 0;
    while (pdp_packet_next_message_offset(request, &next, offset) == VEL_ERR_SUCCESS) {
        pdp_message_read_info message{};
        // An unreadable message ends the walk but not the answer: the responses already added stay
        // and the result is success.
        if (pdp_packet_read_message(request, &message, next) != VEL_ERR_SUCCESS) {
            break;
        }
        pdp_message_write_info answer{};
        // Opcode and request id are taken from the message, so the sender can match each answer to
        // its request.
        err = pdp_packet_allocate_response(writer, &answer, message.opcode,
                                           pdp_packet_read_response_request_id(&message), status, 0);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // Moves the search past this message; without it the loop would ask for the same one
        // again.
        offset = next;
    }
    return VEL_ERR_SUCCESS;
}
