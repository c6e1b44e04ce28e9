/*
 * Builds and takes apart the packets of the encrypted session through bounds-checked cursors over
 * the caller's buffer. Both packet readers go through crypto_header_read first, which ties the
 * declared length to the received one, and only then pick out the fields; nothing here decrypts or
 * authenticates. The hello writer works the other way, laying the header down first and the
 * identity and certificate behind it. A packet reader clears its output before it looks at the
 * datagram and fills it only once all the fields proved in bounds, and the pointers it hands back
 * live no longer than the datagram.
 */
#include "garvel_crypto/crypto_packet.h"

#include "platform/vel_wire.h"

vel_error_t crypto_header_write(uint8_t* buf, size_t capacity, uint16_t length, uint8_t type) {
    if (buf == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The writes are not checked one by one: the cursor remembers a write that did not fit, and
    // the one ok() at the end turns it into TRUNCATED.
    vel_wire_writer w(buf, capacity);
    w.u8(CRYPTO_MAGIC_0);
    w.u8(CRYPTO_MAGIC_1);
    w.be16(length);
    w.u8(type);
    w.u8(0);
    w.u8(0x00);
    w.u8(0x08);
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

vel_error_t crypto_header_read(const uint8_t* data, size_t length, crypto_header* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r(data, length);
    // The fields are read before anything is judged. A datagram of fewer than 8 bytes leaves
    // r.ok() false, and the values read from it are then dropped.
    uint8_t m0 = r.u8();
    uint8_t m1 = r.u8();
    uint16_t declared = r.be16();
    uint8_t type = r.u8();
    r.skip(3);
    // The three skipped bytes are not compared with what the writer puts there. The length must
    // match exactly, not just fit: 40 received bytes that declare 99 are refused, and so are 40
    // that declare 39.
    if (!r.ok() || m0 != CRYPTO_MAGIC_0 || m1 != CRYPTO_MAGIC_1 || declared != length) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = crypto_header{declared, type};
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_hello_write(uint8_t* buf, size_t capacity, uint8_t kind,
                               const pelix_instance_id* instance_id, const uint8_t* subject_id,
                               const uint8_t cert[CRYPTO_CERT_SIZE], size_t* written) {
    if (buf == nullptr || cert == nullptr || written == nullptr ||
        (instance_id == nullptr && subject_id == nullptr) ||
        (kind != CRYPTO_CREDENTIALS_DEVICE && kind != CRYPTO_CREDENTIALS_ENROL)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *written = 0;
    // The subject id wins when both identities are given. Without it the check above has made sure
    // that instance_id is not null, which the other branch relies on.
    const bool by_subject = subject_id != nullptr;
    const size_t size = by_subject ? CRYPTO_HELLO_SUBJECT_SIZE : CRYPTO_HELLO_SIZE;
    uint8_t type = 0;
    if (by_subject) {
        type = kind == CRYPTO_CREDENTIALS_DEVICE ? CRYPTO_PACKET_HELLO_DEVICE_SUBJECT
                                                 : CRYPTO_PACKET_HELLO_ENROL_SUBJECT;
    } else {
        type = kind == CRYPTO_CREDENTIALS_DEVICE ? CRYPTO_PACKET_HELLO_DEVICE
                                                 : CRYPTO_PACKET_HELLO_ENROL;
    }
    // Checked ahead of the header, which alone would fit in 8 bytes, so that a buffer too small
    // for the whole hello is left untouched.
    if (capacity < size) {
        return VEL_ERR_TRUNCATED;
    }
    vel_error_t err = crypto_header_write(buf, capacity, static_cast<uint16_t>(size), type);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // A second cursor, bounded by the hello's size rather than by the buffer, steps over the
    // header already written.
    vel_wire_writer w(buf, size);
    w.seek(CRYPTO_HEADER_SIZE);
    if (by_subject) {
        w.bytes(subject_id, CRYPTO_UUID_SIZE);
        w.u8(kind);
        w.zeros(3);
    } else {
        w.bytes(instance_id->device_id.data, sizeof instance_id->device_id.data);
        // The instance number goes out as the identifier holds it.
        w.host16(instance_id->instance);
        w.u8(kind);
        w.zeros(1);
    }
    w.bytes(cert, CRYPTO_CERT_SIZE);
    // The position check holds the fields to the size the header declared: 8 + 16 + 1 + 3 + 128 =
    // 156 by subject id, 148 by instance id. A field that changed its size would be caught here
    // instead of going out under a wrong length.
    if (!w.ok() || w.position() != size) {
        return VEL_ERR_TRUNCATED;
    }
    *written = size;
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_session_key_packet_read(const uint8_t* data, size_t length,
                                           crypto_session_key_packet* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = crypto_session_key_packet{};
    crypto_header h{};
    if (crypto_header_read(data, length, &h) != VEL_ERR_SUCCESS ||
        (h.type != CRYPTO_PACKET_SESSION_KEY_SECRET &&
         h.type != CRYPTO_PACKET_SESSION_KEY_PUBLIC) ||
        length < CRYPTO_SESSION_KEY_PACKET_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(data, length);
    crypto_session_key_packet p{};
    p.type = h.type;
    // Both types share fixed offsets, so a type 3 packet still spans bytes 20 to 147, which are
    // just not handed back. The fields follow each other: 20 + 128 = 148, + 24 = 172, + 32 = 204,
    // + 16 = 220, the least length accepted above.
    p.cert = h.type == CRYPTO_PACKET_SESSION_KEY_PUBLIC ? r.span_at(20, CRYPTO_CERT_SIZE) : nullptr;
    p.nonce = r.span_at(148, CRYPTO_NONCE_SIZE);
    p.sealed_key = r.span_at(172, CRYPTO_KEY_SIZE);
    p.mac = r.span_at(204, CRYPTO_MAC_SIZE);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = p;
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_data_packet_read(const uint8_t* data, size_t length, crypto_data_packet* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = crypto_data_packet{};
    crypto_header h{};
    if (crypto_header_read(data, length, &h) != VEL_ERR_SUCCESS || h.type != CRYPTO_PACKET_DATA) {
        return VEL_ERR_INVALIDDATA;
    }
    // Comes after the header check, so that TRUNCATED means a well-formed header on too short a
    // packet. Exactly 48 bytes pass, with an empty sealed message.
    if (length < CRYPTO_DATA_OVERHEAD) {
        return VEL_ERR_TRUNCATED;
    }
    vel_wire_reader r(data, length);
    r.skip(CRYPTO_HEADER_SIZE);
    crypto_data_packet p{};
    p.nonce = r.span(CRYPTO_NONCE_SIZE);
    p.mac = r.span(CRYPTO_MAC_SIZE);
    // Taken after nonce and authenticator are consumed, so it is the rest of the datagram: 60
    // bytes leave 60 - 48 = 12.
    p.sealed_length = r.remaining();
    p.sealed = r.span(p.sealed_length);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = p;
    return VEL_ERR_SUCCESS;
}

// Takes the raw byte, so a type from the wire can be logged unchecked; a value without a name,
// such as 7, gives "UNKNOWN". The strings are literals and need no freeing.
const char* crypto_packet_type_to_string(uint8_t type) {
    switch (type) {
        case CRYPTO_PACKET_DATA:
            return "DATA";
        case CRYPTO_PACKET_HELLO_DEVICE:
            return "HELLO_DEVICE";
        case CRYPTO_PACKET_HELLO_ENROL:
            return "HELLO_ENROL";
        case CRYPTO_PACKET_SESSION_KEY_SECRET:
            return "SESSION_KEY_SECRET";
        case CRYPTO_PACKET_SESSION_KEY_PUBLIC:
            return "SESSION_KEY_PUBLIC";
        case CRYPTO_PACKET_OK:
            return "OK";
        case CRYPTO_PACKET_OK_ACK:
            return "OK_ACK";
        case CRYPTO_PACKET_ABORT:
            return "ABORT";
        case CRYPTO_PACKET_KEEPALIVE:
            return "KEEPALIVE";
        case CRYPTO_PACKET_SERVER_KEEPALIVE:
            return "SERVER_KEEPALIVE";
        case CRYPTO_PACKET_HELLO_DEVICE_SUBJECT:
            return "HELLO_DEVICE_SUBJECT";
        case CRYPTO_PACKET_HELLO_ENROL_SUBJECT:
            return "HELLO_ENROL_SUBJECT";
        default:
            return "UNKNOWN";
    }
}
