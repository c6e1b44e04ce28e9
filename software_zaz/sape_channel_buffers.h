// The packet engine's handle on the audio buffers shared with the driver.
//
// The packet engine works on plain records and functions; this view gives it
// what it needs of a Talvern::AudioBuffers object: encodings, ring length and
// sample size, each channel's ring, and where a network time falls in the
// rings. Channels are numbered from 1 in every call.
//
// Ownership: the engine facade creates one view over its buffers, hands it to
// the device and deletes it when the facade goes. The view holds a shared
// reference, so the buffers live at least as long as the view.
//
// Threads: the view has no state of its own beyond that reference; any thread
// may call it. Functions ending in __processing are meant for the processing
// threads' hot path and neither allocate, lock nor log.
//
// The ring length comes from the buffers' configuration and the time reset
// (sample rate included) from the engine's own record of what it published,
// never from the shared header: the driver can write the header, and a ring
// length or rate taken from there would steer the packet engine's writes.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/vel_error.h"
#include "software_zaz/pelix_sampletime.h"
#include "talvern/buffers/talvern_buffers.h"

struct sape_channel_buffers;

sape_channel_buffers* sape_channel_buffers_new(std::shared_ptr<Talvern::AudioBuffers> buffers);
void sape_channel_buffers_delete(sape_channel_buffers* view);

// 0 for a null view or buffers; 0 also means per-channel encodings.
uint16_t sape_channel_buffers_get_encoding(const sape_channel_buffers* view);
// 0 for a null view or buffers, channel 0, or a channel the list does not hold.
uint16_t sape_channel_buffers_get_tx_channel_encoding(const sape_channel_buffers* view,
                                                      uint32_t channel);
uint16_t sape_channel_buffers_get_rx_channel_encoding(const sape_channel_buffers* view,
                                                      uint32_t channel);

uint32_t sape_channel_buffers_get_length_samples(const sape_channel_buffers* view);
uint32_t sape_channel_buffers_get_bytes_per_sample(const sape_channel_buffers* view);
// Rings are not interleaved: the stride is the sample size.
uint32_t sape_channel_buffers_get_sample_stride_bytes(const sape_channel_buffers* view);

// INVALIDPARAMETER for a null view or out pointer or channel 0; INVALIDSTATE
// while not connected; SUCCESS with the ring's start, or null for a channel
// past the last one.
vel_error_t sape_channel_buffers_get_tx_buffer(const sape_channel_buffers* view, uint32_t channel,
                                               void** out);
vel_error_t sape_channel_buffers_get_rx_buffer(const sape_channel_buffers* view, uint32_t channel,
                                               void** out);

// Every ring of one direction at once, for a step that visits each
// channel: (*rings)[i] is channel i + 1's, *count of them. The array stays
// as it is while the buffers stay connected. INVALIDPARAMETER for a null
// view or out pointer; INVALIDSTATE while not connected.
vel_error_t sape_channel_buffers_get_tx_rings(const sape_channel_buffers* view, void* const** rings,
                                              uint32_t* count);
vel_error_t sape_channel_buffers_get_rx_rings(const sape_channel_buffers* view, void* const** rings,
                                              uint32_t* count);

// Ring index of network time `time` (null: 0), counted from the last time
// reset and taken modulo the ring length. INVALIDDATA for a time before the
// reset (out unchanged); INVALIDSTATE while not connected.
vel_error_t sape_channel_buffers_get_network_time_offset_samples__processing(
    const sape_channel_buffers* view, const pelix_sampletime* time, uint32_t* out);

// A run of `count` samples from ring index `start`, cut where the ring ends.
struct sape_ring_runs {
    uint32_t first_start;   // = start
    uint32_t first_count;   // samples from first_start up to the ring's end at most
    uint32_t second_count;  // samples from index 0; 0 when the run does not wrap
};

// Splits a run so that no copy crosses the ring's end. RANGE when `count`
// exceeds the ring (the second part would run past the start position and,
// for a short ring, past the ring itself); INVALIDPARAMETER for a ring length
// of 0, a start outside the ring or a null out pointer.
vel_error_t sape_ring_split(uint32_t ring_length, uint32_t start, uint32_t count,
                            sape_ring_runs* out);

// The packet engine's audio-transfer mode, which this engine never selects:
// always NOTSUPPORTED.
vel_error_t sape_channel_buffers_get_tx_audio_transfer_mix_fn(const sape_channel_buffers* view,
                                                              void** fn_out);
vel_error_t sape_channel_buffers_get_rx_audio_transfer_fn(const sape_channel_buffers* view,
                                                          void** fn_out);
vel_error_t sape_channel_buffers_generate_tx_audio_transfer_mix_params(
    const sape_channel_buffers* view, const void* config, void* params_out);
vel_error_t sape_channel_buffers_generate_rx_audio_transfer_params(const sape_channel_buffers* view,
                                                                   const void* config,
                                                                   void* params_out);

// Signal presence is measured by the packet engine's transport handlers on
// the samples they move (mode 4); the buffers measure none themselves.
constexpr uint32_t SAPE_SIGNAL_PRESENCE_MODE_TRANSPORT = 4;
uint32_t sape_channel_buffers_get_signal_presence_mode(const sape_channel_buffers* view);
vel_error_t sape_channel_buffers_get_signal_presence__control(const sape_channel_buffers* view,
                                                              void* tx_out, void* rx_out);
uint32_t sape_channel_buffers_get_signal_presence_subsample_interval(
    const sape_channel_buffers* view);
uint32_t sape_channel_buffers_get_signal_presence_transfer_check_interval(
    const sape_channel_buffers* view);
