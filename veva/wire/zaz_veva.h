// VEVA: the engine's control protocol on loopback UDP. This library holds the
// message head, the status codes, the opcodes and the codec of the structured
// bodies (limits, properties, sample-rate and encoding lists, flow
// configurations, slot maps, addresses, the flow key), read into and written
// from the wire-level records below and the device values of
// zaz_device_values.h. It needs only the platform library, so that a client of
// the engine links it without the server or the device model.
//
// Every multi-byte integer on the wire is big-endian; IPv4 addresses travel as
// their four bytes in network order, never converted.
//
// A zaz_veva_packet is a view on a whole datagram, head included. Its size is
// the number of bytes a reader may look at (the received length) or the room
// a writer may fill. Readers never look past size nor past the length field
// (they walk the datagram with vel_wire_reader); writers never write past
// size and answer NOBUFS instead.
//
// Ownership: nothing here allocates; records read into are the caller's, and
// the slot lists a reader finds are views into the caller's datagram.
// Threads: every function is re-entrant; the records and packet passed belong
// to the calling thread for the duration of the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_wire.h"
#include "veva/wire/zaz_device_values.h"

// --- Head ---------------------------------------------------------------------------------

constexpr size_t ZAZ_VEVA_HEAD_SIZE = 10;
constexpr size_t ZAZ_VEVA_MAX_PACKET = 1500;

constexpr uint16_t ZAZ_VEVA_PROTOCOL_CONTROLLER = 0x0102;
constexpr uint16_t ZAZ_VEVA_PROTOCOL_EVENTS = 0x0201;

constexpr size_t ZAZ_VEVA_OFFSET_PROTOCOL = 0;
constexpr size_t ZAZ_VEVA_OFFSET_LENGTH = 2;
constexpr size_t ZAZ_VEVA_OFFSET_SEQUENCE = 4;
constexpr size_t ZAZ_VEVA_OFFSET_OPCODE = 6;
constexpr size_t ZAZ_VEVA_OFFSET_STATUS = 8;

struct zaz_veva_packet {
    uint8_t* data;
    size_t size;  // readable bytes (received length) or writable room
};

// --- Status codes -------------------------------------------------------------------------

constexpr uint16_t ZAZ_VEVA_STATUS_SUCCESS = 0x0001;
constexpr uint16_t ZAZ_VEVA_STATUS_NOT_SUPPORTED = 0x0003;
constexpr uint16_t ZAZ_VEVA_STATUS_BAD_REQUEST = 0x0004;
constexpr uint16_t ZAZ_VEVA_STATUS_FAILED = 0x0005;
constexpr uint16_t ZAZ_VEVA_STATUS_ADDRESS_NOT_AVAILABLE = 0x0100;
constexpr uint16_t ZAZ_VEVA_STATUS_SRATE_MODE_MISMATCH = 0x0102;
constexpr uint16_t ZAZ_VEVA_STATUS_BAD_CHANNEL = 0x0200;
constexpr uint16_t ZAZ_VEVA_STATUS_INVALID_PARAMETER = 0x0300;
constexpr uint16_t ZAZ_VEVA_STATUS_FLOW_NOT_CONFIGURED = 0x0302;
constexpr uint16_t ZAZ_VEVA_STATUS_BAD_NETWORK = 0x0304;
constexpr uint16_t ZAZ_VEVA_STATUS_BAD_ENCODING = 0x0305;
constexpr uint16_t ZAZ_VEVA_STATUS_BAD_SLOT_MAP = 0x0306;
constexpr uint16_t ZAZ_VEVA_STATUS_BANDWIDTH_EXCEEDED = 0x030C;
constexpr uint16_t ZAZ_VEVA_STATUS_BAD_SAMPLERATE = 0x030D;

// --- Opcodes ------------------------------------------------------------------------------

enum : uint16_t {
    ZAZ_VEVA_RESET = 0x0100,
    ZAZ_VEVA_GET_PROPS = 0x0102,
    ZAZ_VEVA_SET_IPV4_ADDR = 0x0103,
    ZAZ_VEVA_GET_IPV4_ADDRS = 0x0109,
    ZAZ_VEVA_SET_IO_LOOPBACK = 0x010C,
    ZAZ_VEVA_GET_IO_LOOPBACK = 0x010D,
    ZAZ_VEVA_GET_LIMITS = 0x0110,
    ZAZ_VEVA_GET_PAYLOAD_LIMITS = 0x0111,
    ZAZ_VEVA_SET_SRATE = 0x0180,
    ZAZ_VEVA_SET_NATIVE_ENCODING = 0x0182,
    ZAZ_VEVA_GET_SRATE = 0x0190,
    ZAZ_VEVA_GET_OPTION_ENCS = 0x0192,
    ZAZ_VEVA_FLOW_GROUP_ENCRYPTION_KEY_UPDATE = 0x0193,
    ZAZ_VEVA_SET_RX_SRATE = 0x0200,
    ZAZ_VEVA_SET_RX_LOOPBACK = 0x0208,
    ZAZ_VEVA_SET_RX_AES67_OPTS = 0x0209,
    ZAZ_VEVA_GET_CURR_SRATE_0 = 0x0210,
    ZAZ_VEVA_GET_RX_LOOPBACK = 0x0218,
    ZAZ_VEVA_GET_RX_AES67_OPTS = 0x0219,
    ZAZ_VEVA_AVAIL_RX_ENCS = 0x0222,
    ZAZ_VEVA_GET_CURR_SRATE_1 = 0x0250,
    ZAZ_VEVA_ALL_AVAIL_RX_ENCS = 0x0262,
    ZAZ_VEVA_GET_CURR_SRATE_2 = 0x0290,
    ZAZ_VEVA_AVAIL_TX_ENCS = 0x02A2,
    ZAZ_VEVA_GET_CURR_SRATE_3 = 0x02D0,
    ZAZ_VEVA_RX_REPLACE_MAP = 0x0301,
    ZAZ_VEVA_RX_INVL_BUNDLE = 0x0302,
    ZAZ_VEVA_INVL_ALL_BUNDLES = 0x0303,
    ZAZ_VEVA_RX_INIT_BUNDLES = 0x0305,
    ZAZ_VEVA_RX_SET_ADDR_BUNDLE = 0x0306,
    ZAZ_VEVA_RX_GET_BUNDLES = 0x0307,
    ZAZ_VEVA_TX_REPLACE_MAP = 0x0381,
    ZAZ_VEVA_TX_INVL_BUNDLE = 0x0382,
    ZAZ_VEVA_TX_INVL_ALL_BUNDLES = 0x0383,
    ZAZ_VEVA_TX_INIT_BUNDLES = 0x0385,
    ZAZ_VEVA_TX_SET_ADDR_BUNDLE = 0x0386,
    ZAZ_VEVA_TX_GET_BUNDLES = 0x0387,
    ZAZ_VEVA_GET_RX_STATUS_SUM = 0x0404,
    ZAZ_VEVA_GET_TX_STATUS_SUM = 0x0480,
    ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS = 0x0500,
    ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS = 0x0510,
    ZAZ_VEVA_GET_RXFLOW_LATE_PACKETS = 0x0511,
    ZAZ_VEVA_GET_RXFLOW_DROPPED_PACKETS = 0x0512,
    ZAZ_VEVA_GET_RXFLOW_OUT_OF_ORDER_PACKETS = 0x0513,
    ZAZ_VEVA_GET_RXFLOW_MAX_LATENCY = 0x0520,
    ZAZ_VEVA_GET_RXFLOW_MAX_INTERVAL = 0x0521,
    ZAZ_VEVA_GET_RXFLOW_DETAILED_LOST_PACKETS = 0x0530,
    ZAZ_VEVA_GET_RXFLOW_DETAILED_LATENCIES = 0x0531,
    ZAZ_VEVA_GET_SIGNAL_PRESENCE = 0x0580,
    ZAZ_VEVA_GET_TIMER_ACCURACY = 0x0581,
    ZAZ_VEVA_GET_TIMERS = 0x0582,
    ZAZ_VEVA_EVENT_CHANGES = 0x1000,
};

constexpr uint16_t ZAZ_VEVA_OPCODE_VENDOR = 0x8000;

// Names of the opcode table; "???" for anything else (and for the opcodes
// that have no text).
const char* zaz_veva_opcode_to_string(uint16_t opcode);
const char* zaz_veva_event_opcode_to_string(uint16_t opcode);

// The event flags of CHANGES are the device's event flags, bits 0-3.
constexpr uint32_t ZAZ_VEVA_EVENT_FLAGS_MASK = 0xF;
inline uint32_t zaz_veva_event_flags_from_device_flags(uint32_t flags) {
    return flags & ZAZ_VEVA_EVENT_FLAGS_MASK;
}
inline uint32_t zaz_veva_event_flags_to_device_flags(uint32_t flags) {
    return flags & ZAZ_VEVA_EVENT_FLAGS_MASK;
}

// True for an IPv4 address in 127.0.0.0/8: the only sources the engine's
// VEVA endpoints accept datagrams from.
bool zaz_veva_is_loopback_source(const vel_sockaddr* sa);

// --- Head access ---------------------------------------------------------------------------
//
// The head fields read 0, and writing them does nothing, on a packet too
// short to hold a head.

inline uint16_t zaz_veva_packet_head_field(const zaz_veva_packet* p, size_t offset) {
    return vel_wire_reader(p->data, p->size).be16_at(offset);
}
inline uint16_t zaz_veva_packet_protocol(const zaz_veva_packet* p) {
    return zaz_veva_packet_head_field(p, ZAZ_VEVA_OFFSET_PROTOCOL);
}
inline uint16_t zaz_veva_packet_length(const zaz_veva_packet* p) {
    return zaz_veva_packet_head_field(p, ZAZ_VEVA_OFFSET_LENGTH);
}
inline uint16_t zaz_veva_packet_opcode(const zaz_veva_packet* p) {
    return zaz_veva_packet_head_field(p, ZAZ_VEVA_OFFSET_OPCODE);
}
inline uint16_t zaz_veva_packet_sequence(const zaz_veva_packet* p) {
    return zaz_veva_packet_head_field(p, ZAZ_VEVA_OFFSET_SEQUENCE);
}
inline uint16_t zaz_veva_packet_status(const zaz_veva_packet* p) {
    return zaz_veva_packet_head_field(p, ZAZ_VEVA_OFFSET_STATUS);
}
inline void zaz_veva_packet_set_length(zaz_veva_packet* p, uint16_t length) {
    vel_wire_writer(p->data, p->size).be16_at(ZAZ_VEVA_OFFSET_LENGTH, length);
}
inline void zaz_veva_packet_set_status(zaz_veva_packet* p, uint16_t status) {
    vel_wire_writer(p->data, p->size).be16_at(ZAZ_VEVA_OFFSET_STATUS, status);
}

// The bytes a reader may use: the length field, cut to the bytes there are.
// 0 for a packet too short to hold a head.
size_t zaz_veva_packet_readable(const zaz_veva_packet* p);

// A reader over the bytes a reader may use (zaz_veva_packet_readable).
inline vel_wire_reader zaz_veva_packet_reader(const zaz_veva_packet* p) {
    return vel_wire_reader(p != nullptr ? p->data : nullptr, zaz_veva_packet_readable(p));
}

// Writes a whole head.
void zaz_veva_packet_write_head(zaz_veva_packet* p, uint16_t protocol, uint16_t length,
                                uint16_t sequence, uint16_t opcode, uint16_t status);

// Zeroes bytes 10 to length - 1 (cut to the packet's room).
void zaz_veva_packet_zero_payload(zaz_veva_packet* p, size_t length);

// --- Limits (GET_LIMITS) ------------------------------------------------------------------

constexpr uint16_t ZAZ_VEVA_LIMITS_VARIABLE_OFFSET = 88;
constexpr uint16_t ZAZ_VEVA_LIMITS_FLAG_NO_PER_CHANNEL_ENCODINGS = 0x0008;

struct zaz_veva_limits {
    uint16_t flags;  // limits flags: bits 0 and 1 always, bit 3 without per-channel encodings
    zaz_capabilities capabilities;
    uint32_t samplerate_mode;
    zaz_limits limits;
    zaz_samplerates samplerates;
    zaz_encodings encodings;
    uint32_t encryption_scheme;
};

[[nodiscard]] vel_error_t zaz_veva_write_limits(zaz_veva_packet* packet,
                                                const zaz_veva_limits* limits);
// INVALIDDATA when the offset at 10 is not a multiple of 4 or the lists run
// past the packet; keeps at most 6 rates and 4 encodings.
vel_error_t zaz_veva_read_limits(const zaz_veva_packet* packet, zaz_veva_limits* limits);

// --- Properties (GET_PROPS) ---------------------------------------------------------------

struct zaz_veva_properties {
    uint16_t num_rxflows;
    uint16_t num_txflows;
    uint32_t rx_latency_max;
    uint16_t max_rxflow_slots;
    uint16_t max_txflow_slots;
    uint16_t tx_fpp_min;
    uint16_t tx_fpp_max;
    uint16_t num_networks;
    uint16_t num_rxchannels;
    uint16_t num_txchannels;
    uint16_t flags;  // property flags
};

constexpr uint16_t ZAZ_VEVA_PROPERTY_FLAGS_BASE = 0x000B;
constexpr uint16_t ZAZ_VEVA_PROPERTY_FLAG_NO_PER_CHANNEL_ENCODINGS = 0x0008;
constexpr uint16_t ZAZ_VEVA_PROPERTY_FLAG_IO_LOOPBACK = 0x0010;
constexpr uint16_t ZAZ_VEVA_PROPERTY_FLAG_PER_NETWORK_COUNTS = 0x0001;

[[nodiscard]] vel_error_t zaz_veva_write_properties(zaz_veva_packet* packet,
                                                    const zaz_veva_properties* props);
vel_error_t zaz_veva_read_properties(const zaz_veva_packet* packet, zaz_veva_properties* props);

// --- Lists --------------------------------------------------------------------------------

[[nodiscard]] vel_error_t zaz_veva_write_available_samplerates(zaz_veva_packet* packet,
                                                               const zaz_samplerates* rates);
// NOBUFS above 6 rates or for a length under 12.
vel_error_t zaz_veva_read_available_samplerates(const zaz_veva_packet* packet,
                                                zaz_samplerates* rates);
[[nodiscard]] vel_error_t zaz_veva_write_encodings(zaz_veva_packet* packet,
                                                   const zaz_encodings* encodings);
// NOBUFS above 4 encodings or for a length under 10.
vel_error_t zaz_veva_read_available_encodings(const zaz_veva_packet* packet,
                                              zaz_encodings* encodings);

// --- Flow configurations ("bundles") ------------------------------------------------------

constexpr size_t ZAZ_VEVA_BUNDLE_FIXED_SIZE = 44;
constexpr size_t ZAZ_VEVA_ADDRESS_ENTRY_WORDS = 4;

enum : uint16_t {
    ZAZ_VEVA_TRANSPORT_CODE_NONE = 0,
    ZAZ_VEVA_TRANSPORT_CODE_VTP = 1,
    ZAZ_VEVA_TRANSPORT_CODE_RTP = 2,
    ZAZ_VEVA_TRANSPORT_CODE_VTPV3 = 4,
};
uint32_t zaz_veva_transport_from_code(uint16_t code);
uint16_t zaz_veva_transport_to_code(uint32_t transport);

// Words of a receive channel set for the limits: (receive channels + 15) / 16.
inline uint32_t zaz_veva_rx_channel_words(const zaz_limits* limits) {
    return (static_cast<uint32_t>(limits->num_rxchannels) + 15u) / 16u;
}

// A slot list found inside a datagram: count slots, each stride words apart,
// of which the first `words` words are the slot's (one channel number for a
// transmit slot, the receive channel set for a receive slot). `list` covers
// exactly count x stride big-endian words.
struct zaz_veva_slots {
    uint32_t count;
    uint32_t words;
    uint32_t stride;
    vel_wire_reader list;
};

inline uint16_t zaz_veva_slot_word(zaz_veva_slots* slots, uint32_t slot, uint32_t word) {
    return slots->list.be16_at(2ull * (static_cast<uint64_t>(slot) * slots->stride + word));
}

// An IPv4 address entry of a bundle.
struct zaz_veva_ipv4_address {
    uint32_t addr;  // network byte order, as on the wire
    uint16_t port;
};

// A bundle's fields as the wire carries them. Offset 28 holds the transmit
// frames per packet (u16) or the receive latency (u32); the payload type at
// 34 is a transmit field.
struct zaz_veva_bundle {
    uint16_t flow_index;
    uint16_t encoding;
    uint32_t transport;  // zaz_transport of the code at 32
    uint16_t fpp;
    uint32_t latency;
    uint16_t payload_type;
    uint32_t timestamp_offset;
    uint32_t encrypted;
    uint16_t num_networks;
    zaz_veva_ipv4_address addresses[ZAZ_MAX_NETWORKS];
    zaz_veva_slots slots;  // set by the readers; the writers take the slot shape apart
};

// Find a slot list of count slots of words_per_slot words in data[0, size).
// Transmit slots are one word each. For receive slots words_per_slot 0 means
// as many words as the limits' receive channels need; a wider stride is
// allowed and only the needed words are the slot's. INVALIDPARAMETER for
// counts or widths the limits refuse; TRUNCATED when the list runs past size.
vel_error_t zaz_veva_locate_txflow_slots(uint32_t count, uint32_t words_per_slot,
                                         const uint8_t* data, size_t size,
                                         const zaz_limits* limits, zaz_veva_slots* out);
vel_error_t zaz_veva_locate_rxflow_slots(uint32_t count, uint32_t words_per_slot,
                                         const uint8_t* data, size_t size,
                                         const zaz_limits* limits, zaz_veva_slots* out);
// count address entries of words_per_entry words (4) from data[0, size);
// INVALIDPARAMETER beyond the limits' networks, TRUNCATED past size.
vel_error_t zaz_veva_read_ipv4_addresses(uint32_t count, uint32_t words_per_entry,
                                         const uint8_t* data, size_t size,
                                         const zaz_limits* limits,
                                         zaz_veva_ipv4_address out[ZAZ_MAX_NETWORKS]);

// The whole bundle of an INIT_BUNDLES request or GET_BUNDLES reply: TRUNCATED
// for a datagram shorter than the fixed part or lists that run past it,
// INVALIDPARAMETER for counts or entry sizes the limits refuse. *out is
// written only on success.
vel_error_t zaz_veva_read_txbundle(const zaz_veva_packet* packet, const zaz_limits* limits,
                                   zaz_veva_bundle* out);
vel_error_t zaz_veva_read_rxbundle(const zaz_veva_packet* packet, const zaz_limits* limits,
                                   zaz_veva_bundle* out);

// Write a bundle: the fixed part, the addresses and num_slots slots of
// slot_words words (one for transmit), zeroed, which *slots then covers for
// the caller to fill slot by slot; the length covers them. INVALIDDATA above
// ZAZ_MAX_NETWORKS addresses; NOBUFS without room, nothing written.
[[nodiscard]] vel_error_t zaz_veva_write_txbundle(zaz_veva_packet* packet,
                                                  const zaz_veva_bundle* bundle, uint32_t num_slots,
                                                  vel_wire_writer* slots);
[[nodiscard]] vel_error_t zaz_veva_write_rxbundle(zaz_veva_packet* packet,
                                                  const zaz_veva_bundle* bundle, uint32_t num_slots,
                                                  uint32_t slot_words, vel_wire_writer* slots);

// --- Flow key (FLOW_GROUP_ENCRYPTION_KEY_UPDATE) ------------------------------------------

constexpr size_t ZAZ_VEVA_FLOW_KEY_REQUEST_SIZE = 96;
constexpr size_t ZAZ_VEVA_FLOW_KEY_ID_OFFSET = 16;
constexpr size_t ZAZ_VEVA_FLOW_KEY_ID_FIELD = 37;  // text, terminated only when shorter
constexpr size_t ZAZ_VEVA_FLOW_KEY_KEY_OFFSET = 53;
constexpr size_t ZAZ_VEVA_FLOW_KEY_MAX = 40;  // wrapped-key bytes that fit behind the id

// Holds key bytes: wipe it after use, never log it.
struct zaz_veva_flow_key {
    uint32_t flow_group;
    char id[ZAZ_VEVA_FLOW_KEY_ID_FIELD];  // the field's first 36 bytes, always terminated
    uint8_t key[ZAZ_VEVA_FLOW_KEY_MAX];       // zero-padded
    uint16_t key_length;
};

// INVALIDDATA for a length field under 96 or a packet that does not hold 96
// bytes; MSGSIZE for a key length above 40.
vel_error_t zaz_veva_read_flow_key(const zaz_veva_packet* packet, zaz_veva_flow_key* key);
