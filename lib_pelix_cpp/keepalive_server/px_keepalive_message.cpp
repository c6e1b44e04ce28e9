#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"

#include <cstring>

namespace {

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

}  // namespace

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
    put16(out + 0, m->version);
    put16(out + 2, m->size);
    put16(out + 4, m->sequence);
    put16(out + 6, m->opcode);
    put16(out + 8, m->status);
    put16(out + 10, m->client_tag);
    std::memcpy(out + 12, m->reserved, sizeof m->reserved);
    put64(out + 16, m->server_tag);
    return VEL_ERR_SUCCESS;
}

vel_error_t px_keepalive_message_read(const uint8_t* data, size_t length,
                                      px_keepalive_message* out) {
    if (out == nullptr || (data == nullptr && length != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length < PX_KEEPALIVE_MESSAGE_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    out->version = get16(data + 0);
    out->size = get16(data + 2);
    out->sequence = get16(data + 4);
    out->opcode = get16(data + 6);
    out->status = get16(data + 8);
    out->client_tag = get16(data + 10);
    std::memcpy(out->reserved, data + 12, sizeof out->reserved);
    out->server_tag = get64(data + 16);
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
    return m.version >= version && m.opcode == opcode && m.server_tag == server_tag;
}

vel_error_t px_keepalive_message_make_reply(const uint8_t* request, size_t length,
                                            uint64_t server_tag, uint8_t* out, size_t room) {
    if (request == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length < PX_KEEPALIVE_MESSAGE_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    if (room < PX_KEEPALIVE_MESSAGE_SIZE) {
        return VEL_ERR_NOBUFS;
    }
    std::memmove(out, request, 16);
    put16(out + 8, PX_KEEPALIVE_STATUS_REPLY);
    put64(out + 16, server_tag);
    return VEL_ERR_SUCCESS;
}
