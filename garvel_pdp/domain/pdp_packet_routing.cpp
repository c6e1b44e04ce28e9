// The routing header extensions: writing, finding, reading and editing them.
#include "garvel_pdp/domain/pdp_routing.h"

namespace {

// Puts client and component addresses into a packet's header extensions, finds them again and
// edits them in place. Sending goes from an address through the insertion of a record to
// write_address; receiving walks the extension list, keeps pointers to the routing records and
// decodes them. Those pointers lead into the packet itself, so the garvel_pdp_set functions change
// the packet as well as the decoded fields. The routing headers must therefore be filled by a read
// first, and the packet buffer must outlive them.
constexpr size_t kAddressOffset = 2;  // after the length and type bytes
// Four bytes of client id followed by two of component id.
constexpr size_t kAddressSize = 6;

// Clearing the lowest type bit lets one comparison accept the destination type and the type that
// differs from it in that bit alone. Only the two head bytes are read here, so the caller must
// know that the record lies inside its packet.
bool is_routing_record(const uint8_t* record) {
    vel_wire_reader head(record, 2);
    uint8_t length = head.u8();
    uint8_t type = head.u8();
    return head.ok() && (type & 0xFE) == PDP_EXTENSION_ROUTING_DESTINATION && length >= PDP_EXTENSION_ROUTING_SIZE;
}

// Overwrites the six address bytes and leaves the length and type bytes alone, so the record must
// already exist. Client 12 with component 3 becomes 00 00 00 0C 00 03 in bytes 2 to 7.
vel_error_t write_address(uint8_t* record, pdp_routing_address address) {
    vel_wire_writer w(record, PDP_EXTENSION_ROUTING_SIZE);
    w.seek(kAddressOffset);
    w.be32(pdp_routing_address_client_id(address));
    w.be16(pdp_routing_address_component_id(address));
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

// Everything but the destination kind maps to source, so the kind must be checked beforehand.
uint8_t record_type(uint32_t kind) {
    return kind == PDP_ROUTING_DESTINATION ? PDP_EXTENSION_ROUTING_DESTINATION : PDP_EXTENSION_ROUTING_SOURCE;
}

}  // namespace

// Reads big-endian: 00 00 00 0C 00 03 gives client 12 and component 3. The caller must supply six
// readable bytes.
pdp_routing_address pdp_domain_routing_address_from_raw(const uint8_t raw[6]) {
    vel_wire_reader r(raw, kAddressSize);
    uint32_t client = r.be32();
    uint16_t component = r.be16();
    return pdp_routing_address_make(client, component);
}

// Inverse of pdp_domain_routing_address_from_raw; raw must have room for six bytes.
void pdp_domain_routing_address_to_raw(pdp_routing_address address, uint8_t raw[6]) {
    vel_wire_writer w(raw, kAddressSize);
    w.be32(pdp_routing_address_client_id(address));
    w.be16(pdp_routing_address_component_id(address));
}

vel_error_t pdp_packet_header_extension_routing_add_address(uint8_t* packet, uint16_t packet_length,
                                                            uint32_t kind, pdp_routing_address address) {
    if (packet == nullptr || (kind != PDP_ROUTING_DESTINATION && kind != PDP_ROUTING_SOURCE)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint8_t* record = nullptr;
    // The insertion supplies the record and its head; write_address then fills in only the
    // address.
    vel_error_t err =
        pdp_packet_insert_hdr_extension(packet, packet_length, record_type(kind), PDP_EXTENSION_ROUTING_SIZE, &record);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return write_address(record, address);
}

vel_error_t pdp_packet_write_add_routing_address(pdp_packet_write_info* writer, uint32_t kind,
                                                 pdp_routing_address address) {
    if (writer == nullptr || writer->buffer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The bytes used so far are the packet's length here, so the packet must have been started
    // before an address is added.
    return pdp_packet_header_extension_routing_add_address(writer->buffer, writer->used, kind, address);
}

vel_error_t pdp_packet_write_add_destination_with_source(pdp_packet_write_info* writer,
                                                         pdp_routing_address destination,
                                                         pdp_routing_address source) {
    // If the second record fails, the destination stays in the packet; the caller should drop the
    // packet on an error.
    vel_error_t err = pdp_packet_write_add_routing_address(writer, PDP_ROUTING_DESTINATION, destination);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return pdp_packet_write_add_routing_address(writer, PDP_ROUTING_SOURCE, source);
}

// Swaps the roles: the received source becomes the destination and the received destination the
// source. It reads the records, not the decoded ids, so a result of
// pdp_domain_packet_get_routing_extensions is enough. Edits made in place before this call show up
// in the answer.
vel_error_t pdp_packet_write_add_reverse_address(pdp_packet_write_info* writer,
                                                 const pdp_routing_headers* received) {
    if (received == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The addresses come from the received records themselves, so a record
    // the packet lacked is answered with zeros.
    pdp_routing_address to = 0;
    pdp_routing_address from = 0;
    // A missing record is allowed, but one that is present and malformed fails before anything is
    // written.
    if (received->source_extension != nullptr &&
        pdp_packet_header_extension_read_routing_address(received->source_extension, &to) != VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDDATA;
    }
    if (received->destination_extension != nullptr &&
        pdp_packet_header_extension_read_routing_address(received->destination_extension, &from) !=
            VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDDATA;
    }
    return pdp_packet_write_add_destination_with_source(writer, to, from);
}

vel_error_t pdp_packet_header_extension_read_routing_address(const uint8_t* record, pdp_routing_address* address) {
    const uint8_t* raw = nullptr;
    vel_error_t err = pdp_packet_header_extension_read_routing_address_raw(record, &raw);
    // A null address turns the call into a pure check of the record, which
    // garvel_pdp_set_dest_address uses.
    if (err == VEL_ERR_SUCCESS && address != nullptr) {
        *address = pdp_domain_routing_address_from_raw(raw);
    }
    return err;
}

// Gives a pointer into the record rather than a copy, so it follows later edits and lasts only as
// long as the packet.
vel_error_t pdp_packet_header_extension_read_routing_address_raw(const uint8_t* record, const uint8_t** raw) {
    if (record == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!is_routing_record(record)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (raw != nullptr) {
        *raw = record + kAddressOffset;
    }
    return VEL_ERR_SUCCESS;
}

// Sets only the two record pointers; direction and ids keep their values. Success does not mean
// that a record was found, so callers must test the pointers.
vel_error_t pdp_domain_packet_get_routing_extensions(const pdp_packet_read_info* reader,
                                                     pdp_routing_headers* routing) {
    if (reader == nullptr || reader->packet == nullptr || routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    routing->destination_extension = nullptr;
    routing->source_extension = nullptr;
    pdp_header_extension_read_info walk{};
    vel_error_t err = pdp_packet_header_extension_read_first(reader, &walk);
    if (err == VEL_ERR_NOTFOUND) {
        // No area at all, or an area whose list is empty.
        return walk.extension_offset == 0 ? VEL_ERR_NOTFOUND : VEL_ERR_SUCCESS;
    }
    while (err == VEL_ERR_SUCCESS) {
        // A routing record too short for an address is passed over, not treated as an error, so a
        // later full one can still be taken.
        if (walk.length >= PDP_EXTENSION_ROUTING_SIZE) {
            // The first record of each type wins; later duplicates are ignored.
            if (walk.type == PDP_EXTENSION_ROUTING_DESTINATION && routing->destination_extension == nullptr) {
                routing->destination_extension = walk.record;
            } else if (walk.type == PDP_EXTENSION_ROUTING_SOURCE && routing->source_extension == nullptr) {
                routing->source_extension = walk.record;
            }
        }
        err = pdp_packet_header_extension_read_next(&walk);
    }
    // Running out of records is the normal end. Any other error is passed on, and pointers found
    // before it remain set.
    return err == VEL_ERR_NOTFOUND ? VEL_ERR_SUCCESS : err;
}

vel_error_t pdp_domain_packet_read_routing_headers(const pdp_packet_read_info* reader,
                                                   pdp_routing_headers* routing) {
    if (reader == nullptr || reader->packet == nullptr || routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r(reader->packet, reader->length);
    // Set before the extensions are searched, so the direction is there even when the call ends in
    // VEL_ERR_NOTFOUND.
    routing->direction = r.u8_at(PDP_PACKET_OFFSET_FLAGS) & PDP_DIRECTION_MASK;
    vel_error_t err = pdp_domain_packet_get_routing_extensions(reader, routing);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // A destination is required while a source is optional. Without a source its id fields are not
    // written, so the caller should pass a zeroed struct.
    if (routing->destination_extension == nullptr) {
        return VEL_ERR_NOTFOUND;
    }
    pdp_routing_address address = 0;
    err = pdp_packet_header_extension_read_routing_address(routing->destination_extension, &address);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    routing->destination_client_id = pdp_routing_address_client_id(address);
    routing->destination_component_id = pdp_routing_address_component_id(address);
    if (routing->source_extension != nullptr) {
        err = pdp_packet_header_extension_read_routing_address(routing->source_extension, &address);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        routing->source_client_id = pdp_routing_address_client_id(address);
        routing->source_component_id = pdp_routing_address_component_id(address);
    }
    return VEL_ERR_SUCCESS;
}

// Fills in the component a local packet arrived from, but only where the sender left it 0; a
// component already named is kept. The client id stays as it was.
vel_error_t garvel_pdp_apply_return_path_from_local(pdp_routing_headers* routing, uint16_t component_id) {
    if (routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_routing_address source = 0;
    // Nothing to fill in counts as success here, unlike in the setters below, which report a
    // missing record.
    if (routing->source_extension == nullptr ||
        pdp_packet_header_extension_read_routing_address(routing->source_extension, &source) != VEL_ERR_SUCCESS ||
        pdp_routing_address_component_id(source) != 0) {
        return VEL_ERR_SUCCESS;
    }
    routing->source_component_id = component_id;
    return write_address(routing->source_extension,
                         pdp_routing_address_make(pdp_routing_address_client_id(source), component_id));
}

vel_error_t garvel_pdp_set_source_client_id(pdp_routing_headers* routing, uint32_t client_id) {
    if (routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_routing_address source = 0;
    if (routing->source_extension == nullptr ||
        pdp_packet_header_extension_read_routing_address(routing->source_extension, &source) != VEL_ERR_SUCCESS) {
        return VEL_ERR_NOTFOUND;
    }
    routing->source_client_id = client_id;
    // The component id comes from the record just read, so only the client half changes in the
    // packet.
    return write_address(routing->source_extension,
                         pdp_routing_address_make(client_id, pdp_routing_address_component_id(source)));
}

vel_error_t garvel_pdp_set_dest_address(pdp_routing_headers* routing, uint32_t client_id, uint16_t component_id) {
    if (routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Both halves are replaced, so the old address is not needed; the read only confirms that the
    // record can be overwritten.
    if (routing->destination_extension == nullptr ||
        pdp_packet_header_extension_read_routing_address(routing->destination_extension, nullptr) !=
            VEL_ERR_SUCCESS) {
        return VEL_ERR_NOTFOUND;
    }
    routing->destination_client_id = client_id;
    routing->destination_component_id = component_id;
    return write_address(routing->destination_extension, pdp_routing_address_make(client_id, component_id));
}

// Changes the component half alone. The client id is taken from the record, not from
// destination_client_id, so a stale decoded field cannot get into the packet.
vel_error_t garvel_pdp_set_dest_component_id(pdp_routing_headers* routing, uint16_t component_id) {
    if (routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_routing_address destination = 0;
    if (routing->destination_extension == nullptr ||
        pdp_packet_header_extension_read_routing_address(routing->destination_extension, &destination) !=
            VEL_ERR_SUCCESS) {
        return VEL_ERR_NOTFOUND;
    }
    routing->destination_component_id = component_id;
    return write_address(routing->destination_extension,
                         pdp_routing_address_make(pdp_routing_address_client_id(destination), component_id));
}
