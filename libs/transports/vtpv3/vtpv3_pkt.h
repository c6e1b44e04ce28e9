// VTPv3 wire codec: what travels besides audio on a VTPv3 flow's sockets.
//
// - the 8-byte packet header that opens a metadata packet (transmitter to
//   receivers), and the metadata payload after it: a 4-byte head and a
//   compact JSON text {"b": body[, "t": int][, "r": int]};
// - the session notification, the body {"skn": {"k": [slot 0, slot 1]}}
//   through which a transmitter announces its two encryption key slots;
// - the 8-byte back-channel header (receiver to transmitter): keepalive,
//   session-key query or metadata.
// The audio head and the payload encryption are in vtpv3_audio.h.
//
// A writer or reader is a pointer to a cursor that the caller owns: the bytes,
// their length (capacity when writing, datagram length when reading) and the
// position (0 before the first header, 8 after it). Every reader checks each
// length before it reads; bad input gives INVALIDDATA, never a read outside
// the datagram. A metadata body (json_t) handed out by a reader belongs to
// the caller, who releases it with vtpv3_pkt_free_metadata_body.
//
// Threads: the header writers and readers (packet and back-channel) are
// re-entrant and neither allocate nor lock; they log only when they refuse.
// Everything that touches JSON (metadata payloads, session notifications)
// allocates. All of this file runs on the control thread, except the
// mailbox's __processing side: a receive flow's processing thread reads
// audio heads with sape_vtpv3_get_header (vtpv3_audio.h, which never logs)
// and hands a metadata datagram over (vtpv3_metadata_mailbox) instead of
// parsing it. Failures are logged at level 2 (unless said otherwise) through
// the codec's one process-wide logger, null and silent unless vtpv3_set_log
// gave one; a logger has no lock, which is why only the control thread logs.
#pragma once

#include <jansson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libs/media_confidentiality/pelix_media_crypto.h"
#include "platform/vel_error.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"

constexpr uint8_t VTPV3_VERSION = 3;
constexpr size_t VTPV3_PKT_HDR_SIZE = 8;
constexpr uint8_t VTPV3_PKT_HDR_WORDS = 2;
constexpr size_t VTPV3_BACK_CHANNEL_HDR_SIZE = 8;
constexpr size_t VTPV3_METADATA_HEAD_SIZE = 4;
constexpr size_t VTPV3_KEY_INFO_COUNT = 2;

// --- Logger -------------------------------------------------------------------------------

void vtpv3_set_log(_vel_log* log);
_vel_log* vtpv3_log();

// --- Cursors ------------------------------------------------------------------------------

struct vtpv3_pkt_write_cursor {
    uint8_t* bytes;
    uint64_t length;  // capacity
    uint64_t position;
};

struct vtpv3_pkt_read_cursor {
    const uint8_t* bytes;
    uint64_t length;  // datagram length
    uint64_t position;
};

typedef vtpv3_pkt_write_cursor* vtpv3_pkt_writer;
typedef vtpv3_pkt_read_cursor* vtpv3_pkt_reader;

// Store the cursor in the writer or reader and set its position to 0.
// INVALIDPARAMETER for a null argument.
[[nodiscard]] vel_error_t vtpv3_pkt_write_init(vtpv3_pkt_writer* writer,
                                               vtpv3_pkt_write_cursor* cursor);
vel_error_t vtpv3_pkt_read_init(vtpv3_pkt_reader* reader, vtpv3_pkt_read_cursor* cursor);

// --- Packet header ------------------------------------------------------------------------

struct vtpv3_pkt_hdr {
    uint32_t extension;   // byte 1 bit 6 (written 0 by this engine)
    uint32_t metadata;    // byte 1 bit 7: a metadata payload follows
    uint32_t byte2_flag;  // byte 2 bit 7 (written 0 by this engine)
    uint16_t stream_id;
    uint16_t sequence;  // the notification counter in a session-key notification
};

// INVALIDPARAMETER when the position is not 0 or the capacity below 8.
[[nodiscard]] vel_error_t vtpv3_pkt_write_pkt_hdr(vtpv3_pkt_writer writer,
                                                  const vtpv3_pkt_hdr* hdr);
// INVALIDSTATE when the position is not 0. INVALIDDATA for fewer than 8 bytes,
// a header length below 2 words or beyond the datagram, or a version other
// than 3. hdr may be null (the header is only checked and skipped).
vel_error_t vtpv3_pkt_read_pkt_hdr(vtpv3_pkt_reader reader, vtpv3_pkt_hdr* hdr);

// --- Back channel -------------------------------------------------------------------------

enum : uint32_t {
    VTPV3_BACK_CHANNEL_UNKNOWN = 0,
    VTPV3_BACK_CHANNEL_KEEPALIVE = 1,
    VTPV3_BACK_CHANNEL_SKEY_QUERY = 2,
    VTPV3_BACK_CHANNEL_METADATA = 3,
};

struct vtpv3_pkt_back_channel_hdr {
    uint32_t type;  // VTPV3_BACK_CHANNEL_*
    uint16_t stream_id;
    uint16_t value;  // keepalive: the last sequence number received; query: 0
};

// INVALIDPARAMETER when the position is not 0, the capacity below 8 or the
// type not 1 to 3.
[[nodiscard]] vel_error_t vtpv3_pkt_back_channel_write_hdr(vtpv3_pkt_writer writer,
                                                           const vtpv3_pkt_back_channel_hdr* hdr);
// INVALIDSTATE when the position is not 0; INVALIDDATA for fewer than 8 bytes,
// a header length beyond the datagram, a header length below 2 words on
// anything but a keepalive (whose length field is 0), or a version other than
// 3. hdr may be null.
vel_error_t vtpv3_pkt_back_channel_read_hdr(vtpv3_pkt_reader reader,
                                            vtpv3_pkt_back_channel_hdr* hdr);

// --- Metadata payload (control thread) ----------------------------------------------------

struct vtpv3_pkt_metadata_body {
    json_t* body;  // "b": any JSON value; the record holds one reference
    uint32_t has_t;
    int32_t t;  // transmit id
    uint32_t has_r;
    int32_t r;
};

// Writes the head and {"b":body[,"t":t][,"r":r]} at the position. SYSTEM when
// the JSON cannot be built or dumped, NOMEMORY when it does not fit,
// INVALIDPARAMETER for a text longer than the 16-bit length field.
[[nodiscard]] vel_error_t vtpv3_pkt_write_metadata_payload(vtpv3_pkt_writer writer,
                                                           const vtpv3_pkt_metadata_body* body);
// After vtpv3_pkt_read_pkt_hdr. INVALIDSTATE without a header or in a packet
// without the metadata flag; INVALIDDATA for anything short, a clear valid
// bit or a text that is not one JSON object; SYSTEM when there is no "b".
// "t" and "r" are taken only when they are integers that fit 32 bits.
vel_error_t vtpv3_pkt_read_metadata_payload(vtpv3_pkt_reader reader, vtpv3_pkt_metadata_body* out);
void vtpv3_pkt_free_metadata_body(json_t* body);  // null accepted

// --- Session notification (control thread) ------------------------------------------------

enum : uint32_t {
    VTPV3_KEY_INFO_ABSENT = 0,   // JSON null, or no entry at all
    VTPV3_KEY_INFO_PRESENT = 1,  // the slot's parameters follow
    VTPV3_KEY_INFO_NO_KEY = 2,   // {}: the transmitter has no key in this slot
};

struct vtpv3_pkt_key_info {
    uint32_t status;  // VTPV3_KEY_INFO_*
    uint8_t session_key_id;
    char flow_key_id[PELIX_MEDIA_FLOW_KEY_ID_SIZE];  // NUL-terminated
    uint8_t nonce[PELIX_MEDIA_NONCE_SIZE];
    uint8_t iv_prefix[PELIX_MEDIA_IV_PREFIX_SIZE];
};

struct vtpv3_pkt_session_notification {
    vtpv3_pkt_key_info keys[VTPV3_KEY_INFO_COUNT];  // key slot 0, then 1
};

// The metadata payload {"b":{"skn":{"k":[slot 0, slot 1]}}}. SYSTEM for an
// unknown status or JSON that cannot be built; else the payload writer's result.
[[nodiscard]] vel_error_t vtpv3_pkt_write_payload_session_notification(
    vtpv3_pkt_writer writer, const vtpv3_pkt_session_notification* notification);
// After vtpv3_pkt_read_pkt_hdr. NOTFOUND when the body carries no "skn" (not
// a notification; ignore it); INVALIDDATA for a malformed one: an "fki" of 37
// characters or more, or a nonce or IV prefix that is not exactly 32 or 16
// hex digits. Entries beyond the second are ignored (logged at level 3).
vel_error_t vtpv3_pkt_read_payload_session_notification(vtpv3_pkt_reader reader,
                                                        vtpv3_pkt_session_notification* out);

// The whole check a receive flow makes before it takes a notification into
// its received-key table: the datagram came from the flow's transmitter
// (source equal to it in IPv4 address and port), is a metadata packet of the
// flow's stream and carries a notification.
//
// transmitter: the source of the audio packets that the flow last accepted
// (not merely of the last datagram, which anyone can send). INVALIDPARAMETER
// for a null argument; INVALIDSTATE while the transmitter is unknown (zero
// address); ACCES for a datagram from anyone else; INVALIDDATA for another
// stream or a packet without the metadata flag; otherwise as the readers.
vel_error_t vtpv3_read_flow_session_notification__control(const uint8_t* bytes, size_t length,
                                                          const vel_sockaddr* source,
                                                          const vel_sockaddr* transmitter,
                                                          uint16_t stream_id,
                                                          vtpv3_pkt_session_notification* out);

// Puts a notification into the flow's two received-key records (slot 0, 1):
// status 1 stores its parameters, status 2 zeroes the record, status 0 leaves it.
void vtpv3_session_notification_apply(const vtpv3_pkt_session_notification* notification,
                                      pelix_media_session_params_aes256_t* slot0,
                                      pelix_media_session_params_aes256_t* slot1);

// --- Handing metadata from a processing thread to the control thread ----------------------

// One datagram in flight per receive flow: the processing thread that owns
// the flow posts a metadata datagram it received (a copy, no allocation, no
// lock), the control thread takes it, parses it with
// vtpv3_read_flow_session_notification__control and releases the slot. A
// datagram that arrives while one is pending is dropped and counted: the
// transmitter repeats its notifications.
//
// `state` is the hand-over: 0 empty (the processing thread may write the
// other fields), 1 full (the control thread may read them). Each side writes
// it with release order after its own writes and reads it with acquire order
// before touching the fields. `dropped` is written by the processing thread
// only and read relaxed.
constexpr size_t VTPV3_METADATA_MAILBOX_SIZE = 1500;

struct vtpv3_metadata_mailbox {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> dropped;
    vel_sockaddr source;
    size_t length;
    uint8_t bytes[VTPV3_METADATA_MAILBOX_SIZE];
};

// SUCCESS when posted; TRYAGAIN (dropped, counted) while one is pending;
// MSGSIZE for a datagram longer than the mailbox.
vel_error_t vtpv3_metadata_mailbox_post__processing(vtpv3_metadata_mailbox* mailbox,
                                                    const uint8_t* bytes, size_t length,
                                                    const vel_sockaddr* source);
// True with the pending datagram (valid until the release); false when empty.
bool vtpv3_metadata_mailbox_peek__control(vtpv3_metadata_mailbox* mailbox, const uint8_t** bytes,
                                          size_t* length, const vel_sockaddr** source);
void vtpv3_metadata_mailbox_release__control(vtpv3_metadata_mailbox* mailbox);
