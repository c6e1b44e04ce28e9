// The keepalive message between a supervised child process and the
// service's keepalive server: one 24-byte datagram, every field big-endian.
// The child sends requests (status 0) at a fixed period; the server answers
// each valid one with a reply (status 1) that repeats the request's first 16
// bytes and carries the server tag.
//
//   0  u16 protocol version     8  u16 status (0 request, 1 reply)
//   2  u16 size (24)           10  u16 client tag
//   4  u16 sequence number     12  4 bytes reserved, zero
//   6  u16 opcode              16  u64 server tag
//
// Both ends build and check their datagrams here: the engine's keepalive
// client and the service's keepalive server.
//
// Ownership: nothing here allocates. Threads: every function is re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"

constexpr size_t PX_KEEPALIVE_MESSAGE_SIZE = 24;
// The bytes of a request that its reply repeats.
constexpr size_t PX_KEEPALIVE_REPLY_COPIED = 16;
constexpr uint16_t PX_KEEPALIVE_DEFAULT_VERSION = 0x0102;
constexpr uint16_t PX_KEEPALIVE_DEFAULT_OPCODE = 0x8001;
constexpr uint16_t PX_KEEPALIVE_STATUS_REQUEST = 0x0000;
constexpr uint16_t PX_KEEPALIVE_STATUS_REPLY = 0x0001;

struct px_keepalive_message {
    uint16_t version;
    uint16_t size;
    uint16_t sequence;
    uint16_t opcode;
    uint16_t status;
    uint16_t client_tag;
    uint8_t reserved[4];
    uint64_t server_tag;
};

// A request as a client sends it: size 24, status 0, reserved bytes zero.
px_keepalive_message px_keepalive_message_request(uint16_t version, uint16_t sequence,
                                                  uint16_t opcode, uint16_t client_tag,
                                                  uint64_t server_tag);

// NOBUFS when room is under 24 bytes.
[[nodiscard]] vel_error_t px_keepalive_message_write(const px_keepalive_message* message,
                                                     uint8_t* out, size_t room);
// INVALIDDATA for fewer than 24 bytes; reads the first 24 of a longer datagram.
vel_error_t px_keepalive_message_read(const uint8_t* data, size_t length,
                                      px_keepalive_message* out);

// What a client accepts as the reply to its requests: at least 24 bytes, a
// version not below its own, a size field equal to the datagram's length,
// its opcode, status 1, its client tag and its server tag. The sequence
// number and the reserved bytes are not looked at.
bool px_keepalive_message_is_reply(const uint8_t* data, size_t length, uint16_t version,
                                   uint16_t opcode, uint16_t client_tag, uint64_t server_tag);

// What a server accepts as a request: at least 24 bytes, a version not below
// its own, its opcode, status 0 and its server tag. The size field, the
// sequence number and the reserved bytes are not looked at; whether it
// knows the client tag is the server's own business.
bool px_keepalive_message_is_request(const uint8_t* data, size_t length, uint16_t version,
                                     uint16_t opcode, uint64_t server_tag);

// The server's reply to a request: the request's first 16 bytes unchanged
// except the status, which becomes 1, then the server tag. INVALIDDATA for a
// request under 24 bytes, NOBUFS for room under 24.
[[nodiscard]] vel_error_t px_keepalive_message_make_reply(const uint8_t* request, size_t length,
                                                          uint64_t server_tag, uint8_t* out,
                                                          size_t room);
