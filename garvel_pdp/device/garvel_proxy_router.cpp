// The proxy's router: where each domain packet goes, by its destination.
#include "garvel_pdp/device/garvel_proxy.h"
#include "garvel_pdp/device/garvel_proxy_internal.h"
#include "garvel_pdp/device/garvel_proxy_local.h"
#include "garvel_pdp/device/gp_clients_handler.h"
#include "lib_pdp/pdp_psap.h"
#include "platform/vel_log.h"

namespace {

// The component number must be below 16: bit(4) is 0x0010, but bit(16) would be 0x10000, which the
// cast to 16 bits cuts to 0, so that component would silently vanish from a mask.
constexpr uint16_t bit(uint16_t component) {
    return static_cast<uint16_t>(1u << component);
}

constexpr const char* kRouteName = "garvel_proxy_route_inbound_packet";

// True when this dropped packet is the one its source is named for. The
// drop log tells sources apart by address: the source component is the
// address here.
bool first_drop(garvel_proxy* p, uint16_t source) {
    vel_sockaddr key{};
    (void)vel_sockaddr_init_inet(&key, 0, source);  // an IPv4 record: cannot fail
    // The drops noted in this router share one record and one key per source, so the record does
    // not tell their reasons apart; the caller's own log line has to name the reason.
    return vel_drop_log_note_now(&p->unroutable, p->log(), kRouteName, "unroutable packets", &key);
}

// Each message addressed to the device as a whole.
void route_to_device(garvel_proxy* p, pdp_packet_read_info* packet, pdp_routing_headers* routing,
                     uint16_t source) {
    // Union of the component bits of the messages read so far. Two messages for the same component
    // set the same bit, which is what limits that component to a single copy of the packet.
    uint16_t forward = 0;
    uint16_t offset = 0;
    uint16_t next = 0;
    // Offset 0 asks for the first message, and passing the last offset found asks for the one
    // after it. Any result other than success ends the walk, the normal end of the packet
    // included.
    while (pdp_packet_next_message_offset(packet, &next, offset) == VEL_ERR_SUCCESS) {
        offset = next;
        pdp_message_read_info m{};
        // An unreadable message stops the walk but undoes nothing: messages before it have been
        // handled, and the components they named are still sent the whole packet below.
        if (pdp_packet_read_message(packet, &m, next) != VEL_ERR_SUCCESS) {
            break;
        }
        uint16_t one = 0;
        // A component the proxy reports for this opcode replaces the fixed table rather than
        // adding to it: if 0x2001 is reported as component 5, the mask is 0x0020 and the HALVEX
        // bit is not set. A reported number of 16 or more cannot be held in the mask, so the table
        // decides then.
        uint16_t components =
            garvel_proxy_local_get_inbound_component(p, m.opcode, &one) != 0 && one < 16
                ? bit(one)
                : garvel_proxy_get_inbound_component_flags(m.opcode);
        if ((components & bit(PDP_COMPONENT_PROXY_LOCAL)) != 0) {
            (void)garvel_proxy_local_process_request_msg(p, &m, routing);  // logged inside
        }
        // An opcode that neither lookup knows adds no bits. A packet made only of such opcodes
        // leaves the mask at 0 and goes nowhere, yet the router still returns success for it.
        forward |= components;
    }
    // The whole packet, once to each other component it names, never back to its sender.
    for (uint16_t c = PDP_COMPONENT_CONFIGD; c < 16; ++c) {
        // The walk starts at CONFIGD, so a bit for a lower component in the mask is not forwarded
        // from here.
        if ((forward & bit(c)) == 0 || c == source) {
            continue;
        }
        // CONFIGD is reached through the proxy's local client, which also needs the routing; the
        // others are looked up by component id. A failed delivery does not stop the remaining
        // ones.
        if (c == PDP_COMPONENT_CONFIGD) {
            (void)garvel_proxy_handle_local_client_request(p, packet, routing,
                                                           c);  // NOTFOUND while none is bound
        } else {
            (void)gp_clients_handler_send_msg_to_client_with_id(p->clients, packet,
                                                                c);  // logged inside
        }
    }
}

void route_to_proxy(garvel_proxy* p, pdp_packet_read_info* packet, pdp_routing_headers* routing) {
    uint16_t offset = 0;
    uint16_t next = 0;
    while (pdp_packet_next_message_offset(packet, &next, offset) == VEL_ERR_SUCCESS) {
        offset = next;
        pdp_message_read_info m{};
        if (pdp_packet_read_message(packet, &m, next) != VEL_ERR_SUCCESS) {
            break;
        }
        // The direction belongs to the packet, not to a message, so all its messages take the same
        // branch. Any direction other than requests is handled as a response.
        if (routing->direction == PDP_DIRECTION_REQUESTS) {
            (void)garvel_proxy_local_process_request_msg(p, &m,
                                                         routing);  // NOTSUPPORTED for others
        } else {
            (void)garvel_proxy_local_process_response_msg(p, &m);
        }
    }
}

}  // namespace

// Fixed table from opcode to a mask of component bits, used when the proxy has no component of its
// own for the opcode. 0 means no component takes it. A mask may hold several bits: 0x2022 goes to
// three components, while the other opcodes listed have one each.
uint16_t garvel_proxy_get_inbound_component_flags(uint16_t opcode) {
    switch (opcode) {
        case 0x0000:
            return bit(PDP_COMPONENT_CONFIGD);
        case 0x0001:
        case 0x0002:
        case 0x2004:
        case 0x2114:
            return bit(PDP_COMPONENT_ULKA);
        case 0x2000:
        case 0x2005:
        case 0x200F:
        case 0x2020:
        case 0x2021:
            return bit(PDP_COMPONENT_PROXY_LOCAL);
        case 0x2001:
        case 0x2002:
        case 0x2003:
            return bit(PDP_COMPONENT_HALVEX);
        case 0x2006:
            return bit(PDP_COMPONENT_PTP);
        case 0x2022:
            return bit(PDP_COMPONENT_CONFIGD) | bit(PDP_COMPONENT_ULKA) | bit(PDP_COMPONENT_PTP);
        default:
            return 0;
    }
}

// Resolves the destination, drops what cannot be delivered, writes the return path, then
// dispatches. For the device as a whole and for the proxy, success means only that the messages
// were handed out, since the handlers' results are discarded; sends to the manager or to a client
// by id return their own result.
vel_error_t garvel_proxy_route_inbound_packet(garvel_proxy* proxy, pdp_packet_read_info* packet,
                                              uint16_t source_component) {
    if (proxy == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    garvel_proxy* p = proxy;
    pdp_routing_headers routing{};
    vel_error_t err = garvel_pdp_route_inbound_packet(packet, p->route_id, source_component,
                                                      PDP_COMPONENT_PSAP, &routing);
    if (err != VEL_ERR_SUCCESS) {
        if (first_drop(p, source_component)) {
            vel_log(p->log(), VEL_LOGLEVEL_NOTICE,
                    "%s: discarding packet from %u: not routable: %s (%u)", kRouteName,
                    static_cast<unsigned>(source_component), garvel_error_name(err),
                    static_cast<unsigned>(err));
        }
        return err;
    }
    const uint16_t target = routing.chosen_component;
    // Resolving can succeed and still choose no component; this is reported as INVALIDDATA, apart
    // from the resolver's own errors above.
    if (target == PDP_COMPONENT_NOT_ROUTABLE) {
        if (first_drop(p, source_component)) {
            vel_log(p->log(), VEL_LOGLEVEL_NOTICE,
                    "%s: discarding packet from %u: no target component", kRouteName,
                    static_cast<unsigned>(source_component));
        }
        return VEL_ERR_INVALIDDATA;
    }
    // The return path has to be in place before the switch, because the sends below pass on these
    // same packet bytes. Packets from the manager are left as they came.
    if (source_component != PDP_COMPONENT_PSAP) {
        (void)garvel_pdp_apply_return_path_from_local(
            &routing, source_component);  // writes inside the packet
    } else if (target == PDP_COMPONENT_PSAP) {
        // Sent back it would loop between the manager and the device.
        if (first_drop(p, source_component)) {
            vel_log(p->log(), VEL_LOGLEVEL_NOTICE,
                    "%s: discarding packet from the KVR addressed to the KVR", kRouteName);
        }
        return VEL_ERR_INVALIDDATA;
    }
    switch (target) {
        case PDP_COMPONENT_NONE:
            if (routing.direction != PDP_DIRECTION_REQUESTS) {
                // The device as a whole asks nothing, so nothing answers it.
                if (first_drop(p, source_component)) {
                    vel_log(p->log(), VEL_LOGLEVEL_NOTICE,
                            "%s: discarding packet from %u: only requests go to the device as a "
                            "whole (direction %u)",
                            kRouteName, static_cast<unsigned>(source_component),
                            static_cast<unsigned>(routing.direction));
                }
                return VEL_ERR_INVALIDDATA;
            }
            route_to_device(p, packet, &routing, source_component);
            return VEL_ERR_SUCCESS;
        case PDP_COMPONENT_PROXY_LOCAL:
            route_to_proxy(p, packet, &routing);
            return VEL_ERR_SUCCESS;
        case PDP_COMPONENT_PSAP:
            // Only a destination with client id 0 and a component set is rewritten: client 0,
            // component 3 becomes client 0xFFFFFFFF, component 0, while client 7, component 3 goes
            // out unchanged. It must happen before the send, which is given the packet bytes and
            // not the routing.
            if (routing.destination_client_id == 0 && routing.destination_component_id != 0) {
                (void)garvel_pdp_set_dest_address(&routing, 0xFFFFFFFF,
                                                  0);  // the record is there: routed by it
            }
            return garvel_proxy_send_msg_to_psap(p, packet->packet, packet->length);
        // Listed by itself so that it does not reach the default case, which would search the
        // clients for this id.
        case PDP_COMPONENT_HOST:
            return VEL_ERR_NOTFOUND;
        case PDP_COMPONENT_CONFIGD:
            // A response's result is discarded and success returned, while a request's result goes
            // back to the caller. Any other direction is refused.
            if (routing.direction == PDP_DIRECTION_RESPONSES) {
                (void)garvel_proxy_handle_local_client_response(p, packet);
                return VEL_ERR_SUCCESS;
            }
            if (routing.direction == PDP_DIRECTION_REQUESTS) {
                return garvel_proxy_handle_local_client_request(p, packet, &routing,
                                                                PDP_COMPONENT_CONFIGD);
            }
            return VEL_ERR_INVALIDDATA;
        default:
            return gp_clients_handler_send_msg_to_client_with_id(p->clients, packet, target);
    }
}
