// The header-extension area: walking its records, inserting one, and copying
// a received packet into a larger area.
//
// A record whose length byte is 1 to 3 rounds down to 0 and could not be
// stepped over; both the walk and the insertion refuse it as INVALIDDATA.
// So is an extension offset inside the 8-byte head: records there would be
// read from, or written over, the head's own fields.
#include <cstring>

#include "lib_pdp/pdp_packet.h"

namespace {

// Positions the walk on the record at `offset` of the area.
vel_error_t stand_on(pdp_header_extension_read_info* walk, uint32_t offset) {
    // The cursor below is bounded by head_length alone, so callers must first check that
    // head_length lies within the received length. That bound keeps a record from running on into
    // the first message.
    const pdp_packet_read_info* reader = walk->packet;
    // Two bytes or fewer left hold no further record: an area ending at 16 can have one at 12 but
    // not at 14. This is the ordinary end of a walk, not an error.
    if (offset + 2 >= walk->head_length) {
        return VEL_ERR_NOTFOUND;
    }
    vel_wire_reader r(reader->packet, walk->head_length);
    uint8_t length_byte = r.u8_at(offset);
    uint8_t type = r.u8_at(offset + 1);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    // A zero length byte marks unused room, so the walk stops here though the area may go on.
    if (length_byte == 0) {
        return VEL_ERR_NOTFOUND;
    }
    // The low two bits are dropped, so a length byte of 10 is walked as 8.
    uint8_t length = length_byte & ~3u;
    if (length == 0 || !r.has(offset, length)) {
        return VEL_ERR_INVALIDDATA;
    }
    // The walk moves only after the checks above, so on NOTFOUND or INVALIDDATA it still stands on
    // the previous record. The cast fits because offset is below the 16-bit head_length.
    walk->offset = static_cast<uint16_t>(offset);
    walk->record = reader->packet + offset;
    walk->length = length;
    walk->type = type;
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t pdp_packet_header_extension_read_first(const pdp_packet_read_info* reader,
                                                   pdp_header_extension_read_info* walk) {
    if (reader == nullptr || reader->packet == nullptr || walk == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r(reader->packet, reader->length);
    uint16_t head_length = r.be16_at(PDP_PACKET_OFFSET_HEAD_LENGTH);
    uint8_t extension_offset = r.u8_at(PDP_PACKET_OFFSET_EXTENSION);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    // The walk is reset before the remaining checks so that offset 0 can mean "on no record",
    // which read_next answers with INVALIDSTATE. It keeps the reader's address, so the reader must
    // outlive it.
    walk->packet = reader;
    walk->extension_offset = extension_offset;
    walk->head_length = head_length;
    walk->offset = 0;
    walk->record = nullptr;
    walk->length = 0;
    walk->type = 0;
    if (extension_offset == 0) {
        return VEL_ERR_NOTFOUND;
    }
    if (extension_offset < PDP_PACKET_HEAD_SIZE || head_length > reader->length) {
        return VEL_ERR_INVALIDDATA;
    }
    return stand_on(walk, extension_offset);
}

vel_error_t pdp_packet_header_extension_read_next(pdp_header_extension_read_info* walk) {
    if (walk == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (walk->offset == 0 || walk->packet == nullptr || walk->packet->packet == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // head_length was copied by read_first, but the length is reached through the reader, which
    // may have been set up anew since then.
    if (walk->head_length > walk->packet->length) {
        return VEL_ERR_INVALIDDATA;
    }
    // Added in 32 bits, so a record near the end of the 16-bit range cannot wrap back to an
    // earlier one.
    return stand_on(walk, uint32_t{walk->offset} + walk->length);
}

// Places a record in the first free slot of an area that already exists; the area does not grow.
// length includes the record's two leading bytes, because its rounded value is stored as the step
// to the next record. *record is set only on success and points at the length byte.
vel_error_t pdp_packet_insert_hdr_extension(uint8_t* packet, uint16_t packet_length, uint8_t type,
                                            uint8_t length, uint8_t** record) {
    if (packet == nullptr || record == nullptr || length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w(packet, packet_length);
    vel_wire_reader r(packet, packet_length);
    uint16_t head_length = r.be16_at(PDP_PACKET_OFFSET_HEAD_LENGTH);
    uint8_t extension_offset = r.u8_at(PDP_PACKET_OFFSET_EXTENSION);
    if (!r.ok() || head_length == 0 || extension_offset < PDP_PACKET_HEAD_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    // The limit is the smallest of the head length, 255 and the packet length. The cap of 255 also
    // makes a length of 253 to 255 fail, as it rounds to 256, so the later cast to one byte loses
    // nothing.
    uint32_t limit = head_length < 0xFF ? head_length : 0xFF;
    if (limit > packet_length) {
        limit = packet_length;
    }
    uint32_t rounded = pdp_round4(length);
    if (extension_offset >= limit || extension_offset + rounded > limit) {
        return VEL_ERR_NOMEMORY;
    }
    uint32_t at = extension_offset;
    // With an area from 8 to 24, a first record of length 5 takes 8 to 15; a second one steps from
    // 8 to 16 and fills the rest.
    while (at + 2 <= limit) {
        uint8_t length_byte = r.u8_at(at);
        if (length_byte == 0) {
            if (at + rounded > limit) {
                return VEL_ERR_NOMEMORY;
            }
            w.seek(at);
            w.zeros(rounded);
            w.u8_at(at, static_cast<uint8_t>(rounded));
            w.u8_at(at + 1, type);
            if (!w.ok()) {
                return VEL_ERR_NOMEMORY;
            }
            *record = packet + at;
            return VEL_ERR_SUCCESS;
        }
        uint32_t step = length_byte & ~3u;
        if (step == 0) {
            return VEL_ERR_INVALIDDATA;
        }
        at += step;
    }
    return VEL_ERR_NOMEMORY;
}

vel_error_t pdp_packet_write_insert_hdr_extension(pdp_packet_write_info* writer, uint8_t type, uint8_t length,
                                                  uint8_t** record) {
    if (writer == nullptr || writer->buffer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Bounded by used, not capacity: a record may only go into room already reserved for the head.
    return pdp_packet_insert_hdr_extension(writer->buffer, writer->used, type, length, record);
}

// The buffer must not overlap the received packet, since the new head and zeroed area are written
// before the old records and messages are copied.
vel_error_t pdp_packet_read_grow_pkt_hdr_extension(const pdp_packet_read_info* reader,
                                                   pdp_packet_write_info* writer, void* buffer,
                                                   uint16_t capacity, uint16_t extra_bytes) {
    if (reader == nullptr || reader->packet == nullptr || writer == nullptr || extra_bytes == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader in(reader->packet, reader->length);
    uint16_t head_length = in.be16_at(PDP_PACKET_OFFSET_HEAD_LENGTH);
    uint16_t format = in.be16_at(PDP_PACKET_OFFSET_FORMAT);
    uint8_t flags = in.u8_at(PDP_PACKET_OFFSET_FLAGS);
    uint8_t extension_offset = in.u8_at(PDP_PACKET_OFFSET_EXTENSION);
    if (!in.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    uint32_t old_bytes = 0;
    if (extension_offset != 0) {
        if (extension_offset < PDP_PACKET_HEAD_SIZE || head_length < extension_offset) {
            return VEL_ERR_INVALIDDATA;
        }
        old_bytes = head_length - extension_offset;
    }
    // The total must be a multiple of 4, not extra_bytes alone. An old area of 8 bytes with 8
    // extra gives 16, which moves the first message from 16 to 24.
    uint32_t area = old_bytes + extra_bytes;
    if (area % 4 != 0 || area > 0xFFFF) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint8_t* old_area = old_bytes == 0 ? nullptr : in.span_at(extension_offset, old_bytes);
    if (!in.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_error_t err = pdp_packet_init_write_with_extension(writer, buffer, capacity, static_cast<uint16_t>(area));
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The writer is already initialised here, so on NOTSUPPORTED the buffer holds a fresh head and
    // an empty area.
    if (format != PDP_PACKET_FORMAT) {
        return VEL_ERR_NOTSUPPORTED;
    }
    vel_wire_writer out(writer->buffer, writer->used);
    out.u8_at(PDP_PACKET_OFFSET_FLAGS, flags);
    // Old records land right behind the head wherever they began. The bytes after them are already
    // zero, which the insertion takes as free room.
    out.bytes_at(PDP_PACKET_HEAD_SIZE, old_area, old_bytes);
    if (!out.ok()) {
        return VEL_ERR_NOMEMORY;
    }

    // Messages start at the head length rounded up, as the message walk has them.
    unsigned copied = 0;
    uint32_t offset = pdp_round4(head_length);
    uint16_t length = 0;
    // The walk ends when read_block_header finds four bytes or fewer left. The 0xFFFF test must
    // come first because the offset is then narrowed to 16 bits.
    while (offset <= 0xFFFF &&
           pdp_packet_read_block_header(reader, static_cast<uint16_t>(offset), &length, nullptr) ==
               VEL_ERR_SUCCESS) {
        if (length < PDP_MESSAGE_HEAD_SIZE || !in.has(offset, length)) {
            return VEL_ERR_INVALIDDATA;
        }
        uint8_t* to = pdp_packet_write_grow_packet(writer, length);
        if (to == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        std::memcpy(to, reader->packet + offset, length);
        offset += pdp_round4(length);
        ++copied;
    }
    // A packet that yields no message is not a packet worth forwarding.
    return copied == 0 ? VEL_ERR_NOTFOUND : VEL_ERR_SUCCESS;
}
