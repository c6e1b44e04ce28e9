// The current domain info update event.
#include <cstring>

#include "garvel_pdp/domain/pdp_domain_events.h"

namespace {

// Wire flags: the other way round from the record's.
constexpr uint32_t kWireName = 0x01;
constexpr uint32_t kWireId = 0x02;
constexpr size_t kNameOffsetField = 4;
constexpr size_t kIdField = 8;

}  // namespace

vel_error_t pdp_current_domain_info_update_event_write(pdp_message_write_info* message,
                                                       const pdp_current_domain_info* info) {
    if (message == nullptr || info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t flags = info->flags & (PDP_CURRENT_DOMAIN_INFO_ID | PDP_CURRENT_DOMAIN_INFO_NAME);
    bool with_name = (flags & PDP_CURRENT_DOMAIN_INFO_NAME) != 0;
    // Checked before the payload is added, so a refused event leaves the message as it was.
    if (flags == 0 || (with_name && (info->name == nullptr || info->name[0] == '\0'))) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = pdp_message_allocate_payload(message, PDP_CURRENT_DOMAIN_INFO_PAYLOAD_SIZE);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer w = pdp_message_payload_writer(message);
    w.zeros(PDP_CURRENT_DOMAIN_INFO_PAYLOAD_SIZE);
    uint32_t wire = 0;
    if (with_name) {
        if (pdp_message_allocate_string(message, message->payload + kNameOffsetField, info->name) == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        wire |= kWireName;
    }
    if (flags & PDP_CURRENT_DOMAIN_INFO_ID) {
        w.bytes_at(kIdField, info->id.data, sizeof info->id.data);
        wire |= kWireId;
    }
    w.be32_at(0, wire);
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_current_domain_info_update_event_read(const pdp_message_read_info* message,
                                                      pdp_current_domain_info* info) {
    if (message == nullptr || info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (message->payload == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r = pdp_message_body_reader(message);
    if (!r.has(PDP_CURRENT_DOMAIN_INFO_PAYLOAD_SIZE)) {
        return VEL_ERR_INVALIDDATA;
    }
    *info = {};
    uint32_t wire = r.be32_at(0);
    if (wire & kWireName) {
        info->name = pdp_heap_read_string(message, r.be16_at(kNameOffsetField));
        if (info->name == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        // A named domain always brings its id field: senders that mark the
        // name alone still fill it, and their receivers take it.
        info->flags |= PDP_CURRENT_DOMAIN_INFO_NAME | PDP_CURRENT_DOMAIN_INFO_ID;
    }
    // An event may also name the domain by its id alone.
    if (wire & kWireId) {
        info->flags |= PDP_CURRENT_DOMAIN_INFO_ID;
    }
    if (info->flags & PDP_CURRENT_DOMAIN_INFO_ID) {
        r.bytes_at(kIdField, info->id.data, sizeof info->id.data);
    }
    return r.ok() ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}
