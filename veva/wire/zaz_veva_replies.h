// The VEVA replies of plain values and value lists, each as one writer (the
// engine's handlers answer through it) and one reader (the engine control
// client reads through it), so that each layout is written down once. The
// limits, properties, rate and encoding lists and flow configurations are in
// zaz_veva.h.
//
// Writers fill a reply whose head the server has written: they write every
// byte from 10 to the reply's end (reserved words as zeros) and set the
// length; NOBUFS without room and INVALIDDATA for more values than the layout
// holds, nothing written either way. Readers look at the bytes a reader may
// use (the length field, cut to the bytes there are), never at the status;
// INVALIDDATA for fewer bytes than the reply's fixed part or a list that
// runs past them, outputs untouched. Lists that run to the end of the reply
// take as many whole values as there are.
//
// Ownership: the value lists a reader finds are views into the caller's
// datagram. Threads: every function is re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_wire.h"
#include "veva/wire/zaz_veva.h"

// count values of one width found inside a datagram; `values` covers exactly
// their bytes, big-endian as on the wire.
struct zaz_veva_values {
    uint32_t count;
    vel_wire_reader values;
};

inline uint8_t zaz_veva_value8(zaz_veva_values* v, uint32_t i) {
    return v->values.u8_at(i);
}
inline uint16_t zaz_veva_value16(zaz_veva_values* v, uint32_t i) {
    return v->values.be16_at(2ull * i);
}
inline uint32_t zaz_veva_value32(zaz_veva_values* v, uint32_t i) {
    return v->values.be32_at(4ull * i);
}

// --- Interface addresses (GET_IPV4_ADDRS) --------------------------------------------------
//
// 10 reserved, 12 one address per network (4 bytes, network order) to the end.

struct zaz_veva_interface_addresses {
    uint32_t count;
    uint32_t addrs[ZAZ_MAX_NETWORKS];  // network byte order, as on the wire
};

[[nodiscard]] vel_error_t zaz_veva_write_interface_addresses(
    zaz_veva_packet* packet, const zaz_veva_interface_addresses* addrs);
// INVALIDDATA as well for more addresses than ZAZ_MAX_NETWORKS.
[[nodiscard]] vel_error_t zaz_veva_read_interface_addresses(const zaz_veva_packet* packet,
                                                            zaz_veva_interface_addresses* addrs);

// --- Sample rate (GET_SRATE and SET_SRATE; GET_CURR_SRATE_0 to _3) --------------------------
//
// GET_SRATE: 10 reserved, 12 current rate, 16 rate after a reboot; length 20.
// GET_CURR_SRATE_n: 10 reserved, 12 current rate; length 16.

struct zaz_veva_samplerate {
    uint32_t current;
    uint32_t reboot;
};

[[nodiscard]] vel_error_t zaz_veva_write_samplerate(zaz_veva_packet* packet,
                                                    const zaz_veva_samplerate* rate);
[[nodiscard]] vel_error_t zaz_veva_read_samplerate(const zaz_veva_packet* packet,
                                                   zaz_veva_samplerate* rate);
[[nodiscard]] vel_error_t zaz_veva_write_current_samplerate(zaz_veva_packet* packet, uint32_t rate);
[[nodiscard]] vel_error_t zaz_veva_read_current_samplerate(const zaz_veva_packet* packet,
                                                           uint32_t* rate);

// --- Loopbacks (GET_IO_LOOPBACK, GET_RX_LOOPBACK) ------------------------------------------
//
// GET_IO_LOOPBACK: 10 1 when on, else 0; length 12.
// GET_RX_LOOPBACK: 10 the receive channel asked for, 12 the transmit channel
// it loops back from; length 14.

struct zaz_veva_rx_loopback {
    uint16_t rxchannel;
    uint16_t txchannel;
};

[[nodiscard]] vel_error_t zaz_veva_write_io_loopback(zaz_veva_packet* packet, bool on);
// Any value but 0 reads as on.
[[nodiscard]] vel_error_t zaz_veva_read_io_loopback(const zaz_veva_packet* packet, bool* on);
[[nodiscard]] vel_error_t zaz_veva_write_rx_loopback(zaz_veva_packet* packet,
                                                     const zaz_veva_rx_loopback* loopback);
[[nodiscard]] vel_error_t zaz_veva_read_rx_loopback(const zaz_veva_packet* packet,
                                                    zaz_veva_rx_loopback* loopback);

// --- Flow result (RX_INIT_BUNDLES, TX_INIT_BUNDLES) ----------------------------------------
//
// 10 flow index, 12 networks - 1, 14 one result code per network; length
// 14 + 2 x networks.

enum : uint16_t {
    ZAZ_VEVA_FLOW_RESULT_NONE = 0,
    ZAZ_VEVA_FLOW_RESULT_CONFIGURED = 1,
    ZAZ_VEVA_FLOW_RESULT_ERROR = 4,
};

struct zaz_veva_flow_result {
    uint16_t flow_index;
    uint16_t num_networks;  // 1 to ZAZ_MAX_NETWORKS
    uint16_t codes[ZAZ_MAX_NETWORKS];
};

// INVALIDDATA for no network or more than ZAZ_MAX_NETWORKS.
[[nodiscard]] vel_error_t zaz_veva_write_flow_result(zaz_veva_packet* packet,
                                                     const zaz_veva_flow_result* result);
[[nodiscard]] vel_error_t zaz_veva_read_flow_result(const zaz_veva_packet* packet,
                                                    zaz_veva_flow_result* result);

// --- Flow status summary (GET_RX_STATUS_SUM, GET_TX_STATUS_SUM) ---------------------------
//
// 10 one status code (16 bits) per network and flow, network by network, to
// the end.

constexpr uint32_t ZAZ_VEVA_MAX_STATUS_CODES = (ZAZ_VEVA_MAX_PACKET - 10) / 2;

[[nodiscard]] vel_error_t zaz_veva_write_status_summary(zaz_veva_packet* packet,
                                                        const uint16_t* codes, uint32_t count);
[[nodiscard]] vel_error_t zaz_veva_read_status_summary(const zaz_veva_packet* packet,
                                                       zaz_veva_values* codes);

// --- Receive-flow errors (GET_RXFLOW_ERROR_FLAGS; the counters and maxima) ----------------
//
// 10 reserved, 12 the status time's seconds, 16 its fraction, 20 one value
// per network and flow, network by network, to the end: error flags of 16
// bits, counters and maxima of 32 bits.

struct zaz_veva_status_time {
    uint32_t seconds;
    uint32_t fraction;
};

constexpr uint32_t ZAZ_VEVA_MAX_RXFLOW_ERROR_FLAGS = (ZAZ_VEVA_MAX_PACKET - 20) / 2;
constexpr uint32_t ZAZ_VEVA_MAX_RXFLOW_COUNTERS = (ZAZ_VEVA_MAX_PACKET - 20) / 4;

[[nodiscard]] vel_error_t zaz_veva_write_rxflow_error_flags(zaz_veva_packet* packet,
                                                            const zaz_veva_status_time* time,
                                                            const uint16_t* flags, uint32_t count);
[[nodiscard]] vel_error_t zaz_veva_read_rxflow_error_flags(const zaz_veva_packet* packet,
                                                           zaz_veva_status_time* time,
                                                           zaz_veva_values* flags);
[[nodiscard]] vel_error_t zaz_veva_write_rxflow_counters(zaz_veva_packet* packet,
                                                         const zaz_veva_status_time* time,
                                                         const uint32_t* values, uint32_t count);
[[nodiscard]] vel_error_t zaz_veva_read_rxflow_counters(const zaz_veva_packet* packet,
                                                        zaz_veva_status_time* time,
                                                        zaz_veva_values* values);

// --- RTP options (SET_RX_AES67_OPTS, GET_RX_AES67_OPTS) ------------------------------------
//
// 10 reserved, 12 the fields the engine supports, 16 the fields reported,
// 20 the multicast prefix (network order), 24 its length in bits, 26
// reserved; length 28.

enum : uint32_t {
    ZAZ_VEVA_RTP_OPTION_MCAST_PREFIX = 1u << 0,
    ZAZ_VEVA_RTP_OPTION_MCAST_PREFIX_LEN = 1u << 1,
    ZAZ_VEVA_RTP_OPTIONS_ALL =
        ZAZ_VEVA_RTP_OPTION_MCAST_PREFIX | ZAZ_VEVA_RTP_OPTION_MCAST_PREFIX_LEN,
};

struct zaz_veva_rtp_options {
    uint32_t supported;
    uint32_t fields;
    uint32_t mcast_prefix;  // network byte order, as on the wire
    uint16_t mcast_prefix_len;
};

[[nodiscard]] vel_error_t zaz_veva_write_rtp_options(zaz_veva_packet* packet,
                                                     const zaz_veva_rtp_options* options);
[[nodiscard]] vel_error_t zaz_veva_read_rtp_options(const zaz_veva_packet* packet,
                                                    zaz_veva_rtp_options* options);

// --- Signal presence (GET_SIGNAL_PRESENCE) -------------------------------------------------
//
// 10 reserved, 12 the status time, 20 transmit count, 22 receive count, 24
// one level byte per transmit channel, then one per receive channel; length
// 24 + both counts.

struct zaz_veva_signal_presence {
    zaz_veva_status_time time;
    zaz_veva_values tx;  // one byte each
    zaz_veva_values rx;
};

[[nodiscard]] vel_error_t zaz_veva_write_signal_presence(zaz_veva_packet* packet,
                                                         const zaz_veva_status_time* time,
                                                         const uint8_t* tx, uint32_t tx_count,
                                                         const uint8_t* rx, uint32_t rx_count);
[[nodiscard]] vel_error_t zaz_veva_read_signal_presence(const zaz_veva_packet* packet,
                                                        zaz_veva_signal_presence* presence);

// --- Timer statistics (GET_TIMERS) ---------------------------------------------------------
//
// 10 to 19 reserved, 20 the timer rate, 24 record count, 26 reserved, 28 records
// of 8 bytes: thread kind, statistic (16 bits each), value (32 bits); length
// 28 + 8 x records.

struct zaz_veva_timer_record {
    uint16_t thread_kind;
    uint16_t statistic;
    uint32_t value;
};

constexpr uint32_t ZAZ_VEVA_MAX_TIMER_RECORDS = (ZAZ_VEVA_MAX_PACKET - 28) / 8;

[[nodiscard]] vel_error_t zaz_veva_write_timer_stats(zaz_veva_packet* packet, uint32_t rate,
                                                     const zaz_veva_timer_record* records,
                                                     uint32_t count);
// *records: count records of 8 bytes, read with zaz_veva_timer_record_at.
[[nodiscard]] vel_error_t zaz_veva_read_timer_stats(const zaz_veva_packet* packet, uint32_t* rate,
                                                    zaz_veva_values* records);

inline zaz_veva_timer_record zaz_veva_timer_record_at(zaz_veva_values* records, uint32_t i) {
    const uint64_t at = 8ull * i;
    return zaz_veva_timer_record{records->values.be16_at(at), records->values.be16_at(at + 2),
                                 records->values.be32_at(at + 4)};
}

// --- Detailed receive-flow statistics (GET_RXFLOW_DETAILED_*) -----------------------------
//
// Each echoes the request's two selectors, then gives the value count and
// the values' offset from the start of the reply; the writers put the
// values right behind the fixed part.
// LOST_PACKETS: 10 reserved, 12 and 14 the selectors, 16 count, 18 offset;
// values of 16 bits.
// LATENCIES: 10 and 12 the selectors, 14 count, 16 offset; entries of two
// 16-bit values.

struct zaz_veva_detailed {
    uint16_t first;
    uint16_t second;
    zaz_veva_values values;  // 2 bytes each for lost packets, 4 for latencies
};

struct zaz_veva_latency_entry {
    uint16_t first;
    uint16_t second;
};

[[nodiscard]] vel_error_t zaz_veva_write_detailed_lost_packets(zaz_veva_packet* packet,
                                                               uint16_t first, uint16_t second,
                                                               const uint16_t* values,
                                                               uint32_t count);
[[nodiscard]] vel_error_t zaz_veva_read_detailed_lost_packets(const zaz_veva_packet* packet,
                                                              zaz_veva_detailed* lost);
[[nodiscard]] vel_error_t zaz_veva_write_detailed_latencies(zaz_veva_packet* packet, uint16_t first,
                                                            uint16_t second,
                                                            const zaz_veva_latency_entry* entries,
                                                            uint32_t count);
[[nodiscard]] vel_error_t zaz_veva_read_detailed_latencies(const zaz_veva_packet* packet,
                                                           zaz_veva_detailed* latencies);

inline zaz_veva_latency_entry zaz_veva_latency_entry_at(zaz_veva_values* entries, uint32_t i) {
    const uint64_t at = 4ull * i;
    return zaz_veva_latency_entry{entries->values.be16_at(at), entries->values.be16_at(at + 2)};
}
