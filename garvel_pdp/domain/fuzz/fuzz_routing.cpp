// The proxy's handling of an arbitrary received packet: the routing
// decision, the in-place edits it allows, a response head that reverses the
// addresses, and the error answer to every request. The first input byte
// chooses the arrival component and whether the device has a client id; the
// rest is the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "garvel_pdp/domain/pdp_routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF) {
        return 0;
    }
    uint16_t arrival = data[0] & 0x0F;
    uint32_t own_client = (data[0] & 0x10) != 0 ? 12 : 0;
    std::vector<uint8_t> packet(data + 1, data + size);
    pdp_packet_read_info reader{};
    if (pdp_packet_init_read(&reader, packet.data(), static_cast<uint16_t>(packet.size())) != VEL_ERR_SUCCESS) {
        return 0;
    }
    const uint8_t* begin = packet.data();
    const uint8_t* end = begin + packet.size();
    pdp_routing_headers routing{};
    vel_error_t err = garvel_pdp_route_inbound_packet(&reader, own_client, arrival, PDP_COMPONENT_PSAP, &routing);
    for (const uint8_t* record : {routing.destination_extension, routing.source_extension}) {
        if (record != nullptr && (record < begin + 8 || record + PDP_EXTENSION_ROUTING_SIZE > end)) {
            std::abort();
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        garvel_pdp_apply_return_path_from_local(&routing, arrival);
        garvel_pdp_set_source_client_id(&routing, own_client);
        garvel_pdp_set_dest_component_id(&routing, routing.chosen_component);
        garvel_pdp_set_dest_address(&routing, own_client, routing.chosen_component);
        pdp_routing_headers again{};
        if (pdp_domain_packet_read_routing_headers(&reader, &again) != VEL_ERR_SUCCESS ||
            again.destination_client_id != own_client ||
            again.destination_component_id != routing.chosen_component) {
            std::abort();
        }
    }
    std::vector<uint8_t> out(packet.size() + 64);
    pdp_packet_write_info writer{};
    pdp_domain_packet_header_init_response(&writer, out.data(), static_cast<uint16_t>(out.size()), 0, &routing);
    if (pdp_domain_packet_init_error_response_messages(&writer, out.data(), static_cast<uint16_t>(out.size()),
                                                       &reader, 5) == VEL_ERR_SUCCESS) {
        pdp_packet_read_info answer{};
        pdp_routing_headers back{};
        if (pdp_packet_init_read_from_write(&answer, &writer) != VEL_ERR_SUCCESS ||
            pdp_domain_packet_read_routing_headers(&answer, &back) != VEL_ERR_SUCCESS ||
            back.direction != PDP_DIRECTION_RESPONSES) {
            std::abort();
        }
    }
    return 0;
}
