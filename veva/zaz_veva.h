// VEVA: the engine's control protocol on loopback UDP. This header holds the
// message head, the status codes, the opcodes and the codec of the structured
// bodies (limits, properties, sample-rate and encoding lists, flow
// configurations, slot maps, addresses), read into and written from the
// device model's records.
//
// Every multi-byte integer on the wire is big-endian; IPv4 addresses travel as
// their four bytes in network order, never converted.
//
// A zaz_veva_packet is a view on a whole datagram, head included. Its size is
// the number of bytes a reader may look at (the received length) or the room
// a writer may fill. Readers never look past size nor past the length field;
// writers never write past size and answer NOBUFS instead.
//
// Ownership: nothing here allocates; configurations read into are the
// caller's, with slot and address storage sized from the permanent limits.
// Threads: every function is re-entrant; the configuration and packet passed
// belong to the calling thread for the duration of the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "zaz_model/zaz_device.h"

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

// --- Byte access --------------------------------------------------------------------------

inline uint16_t zaz_veva_get_u16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t zaz_veva_get_u32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void zaz_veva_put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void zaz_veva_put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// True when [offset, offset + width) lies inside the packet's bytes. The sum
// is formed in 64 bits so that offsets and counts from the wire cannot wrap.
inline bool zaz_veva_packet_has(const zaz_veva_packet* p, uint64_t offset, uint64_t width) {
    return offset <= p->size && width <= p->size - offset;
}

inline uint16_t zaz_veva_packet_length(const zaz_veva_packet* p) {
    return zaz_veva_get_u16(p->data + ZAZ_VEVA_OFFSET_LENGTH);
}
inline uint16_t zaz_veva_packet_opcode(const zaz_veva_packet* p) {
    return zaz_veva_get_u16(p->data + ZAZ_VEVA_OFFSET_OPCODE);
}
inline uint16_t zaz_veva_packet_sequence(const zaz_veva_packet* p) {
    return zaz_veva_get_u16(p->data + ZAZ_VEVA_OFFSET_SEQUENCE);
}
inline uint16_t zaz_veva_packet_status(const zaz_veva_packet* p) {
    return zaz_veva_get_u16(p->data + ZAZ_VEVA_OFFSET_STATUS);
}
inline void zaz_veva_packet_set_length(zaz_veva_packet* p, uint16_t length) {
    zaz_veva_put_u16(p->data + ZAZ_VEVA_OFFSET_LENGTH, length);
}
inline void zaz_veva_packet_set_status(zaz_veva_packet* p, uint16_t status) {
    zaz_veva_put_u16(p->data + ZAZ_VEVA_OFFSET_STATUS, status);
}

// The bytes a reader may use: the length field, cut to the bytes there are.
// 0 for a packet too short to hold a head.
size_t zaz_veva_packet_readable(const zaz_veva_packet* p);

// Writes a whole head.
void zaz_veva_packet_write_head(zaz_veva_packet* p, uint16_t protocol, uint16_t length,
                                uint16_t sequence, uint16_t opcode, uint16_t status);

// Zeroes bytes 10 to length - 1 (cut to the packet's room).
void zaz_veva_packet_zero_payload(zaz_veva_packet* p, size_t length);

// --- Capability words carried for the control server --------------------------------------
//
// The last 8 bytes of the capabilities: supported receive-flow error flags
// (u16), supported error counter types (u16, bit n = type n) and a last word
// (u32), kept in host order.

uint16_t zaz_capabilities_get_rxflow_error_flags(const zaz_capabilities* caps);
uint16_t zaz_capabilities_get_rxflow_counter_types(const zaz_capabilities* caps);
uint32_t zaz_capabilities_get_last_word(const zaz_capabilities* caps);
void zaz_capabilities_set_extra(zaz_capabilities* caps, uint16_t error_flags,
                                uint16_t counter_types, uint32_t last_word);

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

vel_error_t zaz_veva_write_limits(zaz_veva_packet* packet, const zaz_veva_limits* limits);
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

vel_error_t zaz_veva_write_properties(zaz_veva_packet* packet, const zaz_veva_properties* props);
vel_error_t zaz_veva_read_properties(const zaz_veva_packet* packet, zaz_veva_properties* props);

// --- Lists --------------------------------------------------------------------------------

vel_error_t zaz_veva_write_available_samplerates(zaz_veva_packet* packet,
                                                 const zaz_samplerates* rates);
// NOBUFS above 6 rates or for a length under 12.
vel_error_t zaz_veva_read_available_samplerates(const zaz_veva_packet* packet,
                                                zaz_samplerates* rates);
vel_error_t zaz_veva_write_encodings(zaz_veva_packet* packet, const zaz_encodings* encodings);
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

// Readers write straight into the configuration, field by field, so a reader
// that fails leaves the fields before the failing check changed. The slot and
// address arrays of the configuration must hold the limits' slots and
// networks. INVALIDPARAMETER for counts or entry sizes the limits refuse;
// TRUNCATED when a list runs past the packet (or data_size).
vel_error_t zaz_veva_read_txflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_txflow_config* config,
                                        const zaz_limits* limits);
vel_error_t zaz_veva_read_rxflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_rxflow_config* config,
                                        const zaz_limits* limits);

// data: count x words_per_slot big-endian words, data_size bytes readable.
vel_error_t zaz_veva_read_txflow_slots(zaz_txflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits);
// words_per_slot 0: as many as the limits' receive channels need.
vel_error_t zaz_veva_read_rxflow_slots(zaz_rxflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits);
// addresses[i] receives entry i; *num_networks the count.
vel_error_t zaz_veva_read_flow_addresses_ipv4(vel_sockaddr* const* addresses,
                                              uint16_t* num_networks, uint32_t count,
                                              uint32_t words_per_entry, const uint8_t* data,
                                              size_t data_size, const zaz_limits* limits);

vel_error_t zaz_veva_write_txflow_config(vel_env* env, zaz_veva_packet* packet, uint16_t flow_index,
                                         const zaz_txflow_config* config);
// INVALIDDATA, leaving the length at 10, when a slot's set does not have the
// words the limits' receive channels need.
vel_error_t zaz_veva_write_rxflow_config(vel_env* env, zaz_veva_packet* packet, uint16_t flow_index,
                                         const zaz_rxflow_config* config, const zaz_limits* limits);

// Words of a receive channel set for the limits: (receive channels + 15) / 16.
inline uint32_t zaz_veva_rx_channel_words(const zaz_limits* limits) {
    return (static_cast<uint32_t>(limits->num_rxchannels) + 15u) / 16u;
}

// --- Flow key (FLOW_GROUP_ENCRYPTION_KEY_UPDATE) ------------------------------------------

constexpr size_t ZAZ_VEVA_FLOW_KEY_REQUEST_SIZE = 96;
constexpr size_t ZAZ_VEVA_FLOW_KEY_ID_OFFSET = 16;
constexpr size_t ZAZ_VEVA_FLOW_KEY_KEY_OFFSET = 53;

// The key id is copied with a bound and always terminated; the wrapped key is
// zero-padded. INVALIDDATA for a length field under 96 or a packet that does
// not hold 96 bytes; MSGSIZE for a key length above 40. Wipe *key after use.
vel_error_t zaz_veva_read_flow_key(const zaz_veva_packet* packet, uint32_t* flow_group,
                                   pelix_media_flow_key_t* key);
