// VTP, the engine's own audio transport: every datagram carries a 9-byte
// header (version 2, network time of its first sample as seconds and samples,
// big-endian) and then one block of interleaved big-endian samples, frames of
// the flow's slots in slot order.
//
// The flow updates (control thread) build a transport context per flow: the
// slot-to-ring entries, the sample sizes, the converter and the optional
// signal-presence tracker. The packet handlers (the owning processing thread)
// then only convert: the transmit handler fills a datagram from the rings at
// the flow's ring position, the receive handler writes a datagram's samples
// into the rings at the position of the packet time plus the flow's latency.
//
// Ownership: a context belongs to the flow configuration that holds it, from
// set-up (operation 0) to tear-down (operation 1). The rings are the
// channel-buffers view's.
//
// Threads: the flow updates check that they run on the control thread (when
// the device marked one); the handlers run on the owning processing thread
// and neither allocate, lock nor log above Debug.
#pragma once

#include <cstdint>

#include "libs/audio_kernels/audio_kernels.h"
#include "platform/vel_error.h"
#include "software_zaz/pelix_sampletime.h"
#include "software_zaz/sape_device.h"

constexpr uint32_t SAPE_VTP_HEADER_SIZE = 9;
constexpr uint8_t SAPE_VTP_VERSION = 2;

// Bytes per sample of an encoding on the wire and in the rings: PCM 1-64
// rounded up to whole bytes, 65 gives 4, 66 gives 8, custom32 4, others 0.
uint32_t sape_encoding_bytes_per_sample(uint32_t encoding);

// NODATA for fewer than 9 bytes.
vel_error_t sape_vtp_get_header(const uint8_t* packet, uint64_t length, uint8_t* version,
                                pelix_sampletime* time);
vel_error_t sape_vtp_set_header(uint8_t* bytes, uint8_t version, const pelix_sampletime* time);

struct sape_channel_entry {
    uint16_t slot;     // from 1
    uint16_t channel;  // from 1; 0 = none
    uint8_t* ring;     // null = none
};

struct sape_signal_presence_tracker {
    uint32_t next;
    uint32_t end;
    uint32_t interval;
    zaz_signal_presence_peak** records;  // one per entry, null for an entry without a channel
};

struct sape_vtp_rx_network_state {
    uint32_t resync;
    uint32_t write_position;
    pelix_sampletime expected;
    uint64_t previous_arrival;
};

// The most slots a flow may have and still convert whole frames; the
// handlers keep one ring pointer per slot on their stack.
constexpr uint32_t SAPE_WHOLE_FRAME_MAX_SLOTS = 64;

// How a flow's packets meet its rings: one strided conversion per channel,
// or, when every slot feeds at most one ring, one whole-frame conversion of
// all slots (audio_kernels_get_frame_converter). Made at flow set-up.
struct sape_frame_path {
    audio_kernels_frame_converter frames;
    uint32_t slots;
    uint8_t** slot_rings;  // one per slot, null for a slot without a ring; null: per channel
};

struct sape_vtp_rx_context {
    sape_device* device;
    zaz_thread* thread;
    sape_channel_buffers* view;
    _vel_log* log;
    uint32_t latency;
    uint32_t rate;
    uint32_t bps;
    uint32_t bpf;
    audio_kernels_format network_format;
    audio_kernels_format buffer_format;
    uint32_t ring_bps;
    uint32_t ring_length;
    audio_kernels_stride_convert_fn convert;
    uint32_t capacity;
    uint32_t count;
    sape_channel_entry* entries;
    sape_signal_presence_tracker* tracker;
    sape_frame_path path;
    sape_vtp_rx_network_state networks[ZAZ_MAX_NETWORKS];
    // The frames of the last datagram length seen (the receive handler's).
    uint64_t counted_length;
    uint32_t counted_frames;
};

struct sape_vtp_tx_context {
    sape_device* device;
    zaz_thread* thread;
    sape_channel_buffers* view;
    _vel_log* log;
    uint32_t fpp;
    uint32_t bps;
    uint32_t bpf;
    uint32_t bpp;
    audio_kernels_format network_format;
    audio_kernels_format buffer_format;
    uint32_t ring_bps;
    uint32_t ring_length;
    audio_kernels_stride_convert_fn convert;
    uint32_t count;
    sape_channel_entry* entries;
    sape_signal_presence_tracker* tracker;
    sape_frame_path path;
    // Every slot has a ring: the per-channel conversions write every byte of
    // a packet's frames, which then need no clearing first.
    bool every_slot_read;
};

// A received run of n frames into the rings from ring position W on,
// wrapping at the ring's end (n <= ring length).
void sape_vtp_frames_to_rings__processing(const sape_vtp_rx_context* c, const uint8_t* payload,
                                          uint32_t W, uint32_t n);
// A received run of n frames into the rings at W (n at most the ring
// length), with its signal presence; nothing while the flow has nowhere to
// put them (no rings, W outside them, audio suppressed, no converter).
// lead: samples from the step's now to the play time of the first frame
// (INT64_MAX when not known). While another thread reads the receive rings
// the frames that would land less than the read guard ahead of now are
// dropped as too late, and the packet counts as late once.
void sape_vtp_deliver__processing(sape_vtp_rx_context* c, zaz_rxflow_status_entry* st,
                                  const uint8_t* payload, uint32_t W, uint32_t n, int64_t lead);
// Sets the error's flag (raising the event when it is new) and counts it.
void sape_vtp_raise_rx_error__processing(sape_vtp_rx_context* c, zaz_rxflow_status_entry* e,
                                         uint32_t type);
// One packet's payload of payload_bytes: the frames the timing leaves to
// be read from the rings at its position, with their signal presence, the
// rest silence; all of it silence while the flow has no audio to send.
void sape_vtp_fill_payload__processing(const sape_vtp_tx_context* c, uint8_t* payload,
                                       uint32_t payload_bytes, const sape_tx_timing* timing);

vel_error_t sape_vtp_rxflow_transport_update_audio_kernel(sape_device* device, zaz_thread* thread,
                                                          sape_rxflow_config* config,
                                                          uint32_t operation);
vel_error_t sape_vtp_txflow_transport_update_audio_kernel(sape_device* device, zaz_thread* thread,
                                                          sape_txflow_config* config,
                                                          uint32_t operation);
vel_error_t sape_vtp_rx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    sape_rx_info* info, void* context);
vel_error_t sape_vtp_tx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    const sape_tx_timing* timing, void* context);

// The datagrams of one receive batch of one flow and network, in arrival
// order, each taken as sape_vtp_rx_packet_handler_audio_kernel takes it: its
// result in results[i] and, on success, its packet time in times[i]. What is
// the same for all of them is looked up once, and frames that land one after
// the other in the rings are marked for the lazy clearing and sampled for
// signal presence as one run.
void sape_vtp_rx_batch_audio_kernel(sape_packet* const* packets, uint32_t count, uint32_t flow_id,
                                    const sape_rx_info* info, void* context, vel_error_t* results,
                                    pelix_sampletime* times);

// Audio-transfer mode: the view supplies no transfer functions in this
// engine, so these keep the timing and statistics and move no audio.
vel_error_t sape_vtp_rxflow_transport_update_audio_transfer(sape_device* device, zaz_thread* thread,
                                                            sape_rxflow_config* config,
                                                            uint32_t operation);
vel_error_t sape_vtp_txflow_transport_update_audio_transfer(sape_device* device, zaz_thread* thread,
                                                            sape_txflow_config* config,
                                                            uint32_t operation);
vel_error_t sape_vtp_rx_packet_handler_audio_transfer(sape_packet* packet, uint32_t flow_id,
                                                      sape_rx_info* info, void* context);
vel_error_t sape_vtp_tx_packet_handler_audio_transfer(sape_packet* packet, uint32_t flow_id,
                                                      const sape_tx_timing* timing, void* context);

// Signal-presence sampling over n samples from ring index start (32-bit
// samples), shared with the other transports.
void sape_signal_presence_sample(sape_signal_presence_tracker* tracker,
                                 const sape_channel_entry* entries, uint32_t count, uint32_t start,
                                 uint32_t n, uint32_t ring_length);
