// The proxy's routing decision for a packet it has received.
#include "garvel_pdp/domain/pdp_routing.h"

vel_error_t garvel_pdp_route_inbound_packet(const pdp_packet_read_info* reader, uint32_t own_client_id,
                                            uint16_t arrival_component, uint16_t path_component,
                                            pdp_routing_headers* routing) {
    if (reader == nullptr || reader->packet == nullptr || routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = pdp_domain_packet_read_routing_headers(reader, routing);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (routing->destination_component_id == PDP_COMPONENT_NOT_ROUTABLE) {
        return VEL_ERR_INVALIDDATA;
    }

    if (arrival_component == path_component) {
        // From the domain manager: it must name this device, or any device
        // while this one has no client id yet.
        if (routing->destination_client_id == 0) {
            return VEL_ERR_INVALIDDATA;
        }
        if (own_client_id != 0 && routing->destination_client_id != own_client_id) {
            return VEL_ERR_HOSTUNREACH;
        }
        routing->chosen_component = routing->destination_component_id;
        return VEL_ERR_SUCCESS;
    }

    // From a local component.
    bool for_this_device = routing->destination_client_id == 0 || routing->destination_client_id == own_client_id;
    if (for_this_device) {
        if (routing->destination_component_id == arrival_component) {
            return VEL_ERR_INVALIDDATA;
        }
        routing->chosen_component = routing->destination_component_id;
    } else {
        routing->chosen_component = path_component;
    }

    // A local component may not send requests in another's name.
    if (routing->direction == PDP_DIRECTION_REQUESTS && routing->source_extension != nullptr) {
        bool foreign_client = routing->source_client_id != 0 && routing->source_client_id != own_client_id;
        bool foreign_component =
            routing->source_component_id != 0 && routing->source_component_id != arrival_component;
        if (foreign_client || foreign_component) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    return VEL_ERR_SUCCESS;
}
