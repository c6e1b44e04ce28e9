/*
 * Converts keepalive messages between struct and wire bytes, and decides whether a datagram is an
 * acceptable request or reply. Both checks go through px_keepalive_message_read, so a short
 * datagram is refused before a field is compared. The reply is made straight from the request's
 * bytes, without the struct, so what it repeats stays exactly as received. No state is kept
 * between calls.
 */
#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"

#include <cstring>

#include "platform/vel_wire.h"

px_keepalive_message px_keepalive_message_request(uint16_t version, uint16_t sequence,
                                                  uint16_t opcode, uint16_t client_tag,
                                                  uint64_t server_tag) {
    px_keepalive_message m{};
    m.version = version;
    m.size = PX_KEEPALIVE_MESSAGE_SIZE;
    m.sequence = sequence;
    m.opcode = opcode;
    m.status = PX_KEEPALIVE_STATUS_REQUEST;
    m.client_tag = client_tag;
    m.server_tag = server_tag;
    return m;
}

vel_error_t px_keepalive_message_write(const px_keepalive_message* m, uint8_t* out, size_t room) {
    if (m == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (room < PX_KEEPALIVE_MESSAGE_SIZE) {
        return VEL_ERR_NOBUFS;
    }
    // Bounded to the message, not to room. Six 16-bit fields, 4 reserved bytes and the 64-bit tag
    // are 12 + 4 + 8 = 24 bytes, an exact fit.
    vel_wire_writer w(out, PX_KEEPALIVE_MESSAGE_SIZE);
    w.be16(m->version);
    w.be16(m->size);
    w.be16(m->sequence);
    w.be16(m->opcode);
    w.be16(m->status);
    w.be16(m->client_tag);
    w.bytes(m->reserved, sizeof m->reserved);
    w.be64(m->server_tag);
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOBUFS;
}

vel_error_t px_keepalive_message_read(const uint8_t* data, size_t length,
                                      px_keepalive_message* out) {
    // A null pointer with length 0 counts as an empty datagram and ends as INVALIDDATA below.
    if (out == nullptr || (data == nullptr && length != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r(data, length);
    px_keepalive_message m{};
    m.version = r.be16();
    m.size = r.be16();
    m.sequence = r.be16();
    m.opcode = r.be16();
    m.status = r.be16();
    m.client_tag = r.be16();
    r.bytes(m.reserved, sizeof m.reserved);
    m.server_tag = r.be64();
    // One check covers all the reads above; out is written only after it, so a failed read leaves
    // the caller's struct as it was.
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = m;
    return VEL_ERR_SUCCESS;
}

bool px_keepalive_message_is_reply(const uint8_t* data, size_t length, uint16_t version,
                                   uint16_t opcode, uint16_t client_tag, uint64_t server_tag) {
    px_keepalive_message m;
    if (px_keepalive_message_read(data, length, &m) != VEL_ERR_SUCCESS) {
        return false;
    }
    return m.version >= version && m.size == length && m.opcode == opcode &&
           m.status == PX_KEEPALIVE_STATUS_REPLY && m.client_tag == client_tag &&
           m.server_tag == server_tag;
}

bool px_keepalive_message_is_request(const uint8_t* data, size_t length, uint16_t version,
                                     uint16_t opcode, uint64_t server_tag) {
    px_keepalive_message m;
    if (px_keepalive_message_read(data, length, &m) != VEL_ERR_SUCCESS) {
        return false;
    }
    // A reply (or anything but a request) is never answered: two servers
    // could otherwise keep answering each other.
    return m.version >= version && m.opcode == opcode &&
           m.status == PX_KEEPALIVE_STATUS_REQUEST && m.server_tag == server_tag;
}

vel_error_t px_keepalive_message_make_reply(const uint8_t* request, size_t length,
                                            uint64_t server_tag, uint8_t* out, size_t room) {
    if (request == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r(request, length);
    // Points into the request itself rather than at a copy, which is how the comparison with out
    // below detects an answer made in place.
    const uint8_t* first = r.span(PX_KEEPALIVE_REPLY_COPIED);
    if (length < PX_KEEPALIVE_MESSAGE_SIZE || first == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    if (room < PX_KEEPALIVE_MESSAGE_SIZE) {
        return VEL_ERR_NOBUFS;
    }
    vel_wire_writer w(out, PX_KEEPALIVE_MESSAGE_SIZE);
    if (out == first) {
        w.seek(PX_KEEPALIVE_REPLY_COPIED);  // answered in place: those bytes are there
    } else {
        w.bytes(first, PX_KEEPALIVE_REPLY_COPIED);
    }
    // Must follow the copy, which brings the request's status along. It patches bytes 8 and 9
    // without moving the write position, so the tag still lands at offset 16.
    w.be16_at(8, PX_KEEPALIVE_STATUS_REPLY);
    w.be64(server_tag);
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOBUFS;
}
