// RTP transport: the engine's audio as RTP version 2 packets (RFC 3550)
// carrying linear PCM, the format other systems speak. The payload is laid out
// as VTP's (frames of the flow's slots, big-endian samples); the header is
// RTP's 12 bytes, and the packet time travels as an RTP timestamp: network
// time in samples plus the flow's timestamp offset, modulo 2^32.
//
// The transport builds on the VTP transport: a flow's RTP context holds the
// VTP context that the VTP set-up made (slot-to-ring entries, sample sizes,
// converter, signal-presence tracker) and adds the RTP state to it.
//
// Transmit: one sequence number per packet time, whatever the number of
// networks, so redundant streams on two networks carry the same numbers.
// Receive: the header is read in full (CSRC list, extension, padding, each
// bounded by the datagram), packets of another payload type or SSRC than the
// one the network locked onto are counted and refused, and a flow marked
// encrypted is refused, since RTP here carries no encryption.
//
// Ownership: a context belongs to the flow configuration that holds it, from
// set-up (operation 0) to tear-down (operation 1).
//
// Threads: the flow updates run on the control thread (reset, operation 2,
// on the owning processing thread); the packet handlers on the flow's
// processing thread, where they neither allocate, lock nor log above Debug.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"
#include "software_zaz/pelix_sampletime.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtp.h"

constexpr uint32_t SAPE_RTP_HEADER_SIZE = 12;
constexpr uint8_t SAPE_RTP_VERSION = 2;

// What the header reader found; offsets are from the start of the datagram.
struct sape_rtp_header {
    uint8_t version;
    uint8_t marker;
    uint8_t payload_type;
    uint16_t sequence;
    uint32_t timestamp;  // as sent, no offset taken off
    uint32_t ssrc;
    uint32_t payload_offset;  // 12 + 4 x CC, plus 4 + 4 x length of an extension
    uint32_t payload_length;  // without the padding
};

// Reads the whole header of one datagram. NODATA: shorter than 12 bytes or
// than its CSRC list and extension say; INVALIDDATA: not version 2, or a
// padding count of 0 or beyond the payload. Nothing is read past length.
vel_error_t sape_rtp_read_header(const uint8_t* packet, uint64_t length, sape_rtp_header* out);

// The fixed part only: version, sequence number and timestamp minus
// timestamp_offset (modulo 2^32). NODATA for fewer than 12 bytes.
vel_error_t sape_rtp_get_header(const uint8_t* packet, uint64_t length, uint32_t timestamp_offset,
                                uint8_t* version, uint16_t* sequence, uint32_t* timestamp);

// The RTP fields of a transmit flow.
struct sape_rtp_tx_fields {
    uint32_t timestamp_offset;
    uint16_t payload_type;
    uint16_t sequence;
    uint32_t ssrc;
};

// Writes 12 bytes: version 2 without padding, extension, CSRCs or marker.
vel_error_t sape_rtp_set_header(uint8_t* bytes, uint32_t rate, const sape_rtp_tx_fields* fields,
                                const pelix_sampletime* time);

// Per network of a receive flow; written only by the owning processing thread.
struct sape_rtp_rx_network_state {
    uint32_t expected;  // timestamp (offset taken off) of the next packet; 0 none yet
    uint32_t locked;    // ssrc and payload_type hold the stream this network takes
    uint32_t ssrc;
    uint8_t payload_type;
    uint32_t last_seen_valid;
    uint64_t last_seen;             // when the locked stream last delivered, in the clock below
    uint32_t last_seen_by_counter;  // 1: last_seen is counter ticks, 0: samples of network time
    uint32_t wrong_ssrc;
    uint32_t wrong_payload_type;
    uint32_t malformed;
};

struct sape_rtp_rx_context {
    sape_vtp_rx_context* audio;  // entries, formats, converter, tracker; resync and write position
    uint32_t timestamp_offset;
    sape_rtp_rx_network_state networks[ZAZ_MAX_NETWORKS];
};

struct sape_rtp_tx_context {
    sape_vtp_tx_context* audio;
    uint32_t bpp;               // FPP x bpf + 12
    sape_rtp_tx_fields fields;  // fields.sequence: the next packet time's number
    // The packet time the last number went to, so that every network's
    // packet of one packet time carries the same number.
    uint32_t numbered;
    pelix_sampletime numbered_time;
    uint16_t numbered_sequence;
};

vel_error_t sape_rtp_rxflow_transport_update_audio_kernel(sape_device* device, zaz_thread* thread,
                                                          sape_rxflow_config* config,
                                                          uint32_t operation);
vel_error_t sape_rtp_txflow_transport_update_audio_kernel(sape_device* device, zaz_thread* thread,
                                                          sape_txflow_config* config,
                                                          uint32_t operation);
// The next sequence number goes on from the context a re-apply replaces.
void sape_rtp_txflow_carry__processing(const sape_txflow_config* from, sape_txflow_config* to);
vel_error_t sape_rtp_rx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    sape_rx_info* info, void* context);
vel_error_t sape_rtp_tx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    const sape_tx_timing* timing, void* context);
