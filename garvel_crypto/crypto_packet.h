// The packets of the encrypted session between the device and the domain
// manager: the 8-byte header that starts every packet, the hellos the
// device sends, and the readers of what the manager sends (session keys
// and sealed data). One place reads and writes these layouts, through the
// bounded wire cursor.
//
// Header: u8 0x10, u8 0x01, u16 big-endian length of the whole packet,
// u8 type, u8 0, u8 0x00, u8 0x08. A received header is taken only when
// its magic is right and its length equals the datagram's.
//
// Ownership: nothing is allocated; readers hand back pointers into the
// caller's bytes. Threads: every function is pure and may be called on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"

enum crypto_packet_t : uint8_t {
    CRYPTO_PACKET_DATA = 0,
    CRYPTO_PACKET_HELLO_DEVICE = 1,        // device credentials, identity by instance id
    CRYPTO_PACKET_HELLO_ENROL = 2,         // enrolment credentials, identity by instance id
    CRYPTO_PACKET_SESSION_KEY_SECRET = 3,  // session key under secret box
    CRYPTO_PACKET_SESSION_KEY_PUBLIC = 4,  // session key under public-key box, with certificate
    CRYPTO_PACKET_OK = 5,
    CRYPTO_PACKET_OK_ACK = 6,
    CRYPTO_PACKET_ABORT = 8,
    CRYPTO_PACKET_KEEPALIVE = 9,
    CRYPTO_PACKET_SERVER_KEEPALIVE = 10,
    CRYPTO_PACKET_HELLO_DEVICE_SUBJECT = 13,  // device credentials, identity by subject id
    CRYPTO_PACKET_HELLO_ENROL_SUBJECT = 14,   // enrolment credentials, identity by subject id
};

constexpr size_t CRYPTO_HEADER_SIZE = 8;
constexpr uint8_t CRYPTO_MAGIC_0 = 0x10;
constexpr uint8_t CRYPTO_MAGIC_1 = 0x01;
// The largest datagram either side sends or takes.
constexpr size_t CRYPTO_PACKET_MAX = 1472;
constexpr size_t CRYPTO_NONCE_SIZE = 24;
constexpr size_t CRYPTO_MAC_SIZE = 16;
constexpr size_t CRYPTO_KEY_SIZE = 32;
// Header, nonce and authenticator ahead of a data packet's sealed message.
constexpr size_t CRYPTO_DATA_OVERHEAD = CRYPTO_HEADER_SIZE + CRYPTO_NONCE_SIZE + CRYPTO_MAC_SIZE;
constexpr size_t CRYPTO_MESSAGE_MAX = CRYPTO_PACKET_MAX - CRYPTO_DATA_OVERHEAD;  // 1424
constexpr size_t CRYPTO_CERT_SIZE = 128;
constexpr size_t CRYPTO_HELLO_SIZE = 148;
constexpr size_t CRYPTO_HELLO_SUBJECT_SIZE = 156;
constexpr size_t CRYPTO_SESSION_KEY_PACKET_SIZE = 220;
constexpr size_t CRYPTO_UUID_SIZE = 16;

// Credential kinds, as the hello carries them.
enum : uint8_t {
    CRYPTO_CREDENTIALS_NONE = 0,
    CRYPTO_CREDENTIALS_DEVICE = 1,
    CRYPTO_CREDENTIALS_ENROL = 2,
};

struct crypto_header {
    uint16_t length;
    uint8_t type;
};

// Writes the 8-byte header at the start of buf; INVALIDPARAMETER for a null
// buffer, TRUNCATED when it holds fewer than 8 bytes.
[[nodiscard]] vel_error_t crypto_header_write(uint8_t* buf, size_t capacity, uint16_t length,
                                              uint8_t type);

// INVALIDDATA for fewer than 8 bytes, a wrong magic, or a length field that
// differs from the datagram's length.
[[nodiscard]] vel_error_t crypto_header_read(const uint8_t* data, size_t length,
                                             crypto_header* out);

// The hello of the credentials of `kind` (device or enrolment) with the
// identity by instance id (148 bytes) or, when subject_id is given, by
// subject id (156 bytes); the length written goes to *written.
// INVALIDPARAMETER for a bad kind or missing argument, TRUNCATED when the
// buffer is too small.
[[nodiscard]] vel_error_t crypto_hello_write(uint8_t* buf, size_t capacity, uint8_t kind,
                                             const pelix_instance_id* instance_id,
                                             const uint8_t* subject_id,
                                             const uint8_t cert[CRYPTO_CERT_SIZE], size_t* written);

// The parts of a type 3 or 4 packet; cert is null for type 3.
struct crypto_session_key_packet {
    uint8_t type;
    const uint8_t* cert;
    const uint8_t* nonce;
    const uint8_t* sealed_key;
    const uint8_t* mac;
};

// A packet of type 3 or 4 (header checked) of at least 220 bytes;
// INVALIDDATA otherwise.
[[nodiscard]] vel_error_t crypto_session_key_packet_read(const uint8_t* data, size_t length,
                                                         crypto_session_key_packet* out);

struct crypto_data_packet {
    const uint8_t* nonce;
    const uint8_t* mac;
    const uint8_t* sealed;
    size_t sealed_length;
};

// A packet of type 0 (header checked) of at least 48 bytes; TRUNCATED for a
// shorter one with a good header, INVALIDDATA for anything else.
[[nodiscard]] vel_error_t crypto_data_packet_read(const uint8_t* data, size_t length,
                                                  crypto_data_packet* out);

const char* crypto_packet_type_to_string(uint8_t type);
