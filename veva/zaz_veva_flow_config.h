// The device model's flow configurations on the VEVA wire: bundles and slot
// maps read into, and written from, zaz_txflow_config and zaz_rxflow_config,
// and the flow key handed to the encryption sessions.
// The wire codec (veva/wire) reads and bounds the datagram; these fill the
// model's records, whose slot and address storage belongs to the caller.
//
// Ownership: nothing here allocates. The slot and address arrays of a
// configuration read into must hold the limits' slots and networks.
// Threads: re-entrant; the configuration and packet belong to the calling
// thread for the duration of the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_env.h"
#include "libs/media_confidentiality/pelix_media_crypto.h"
#include "platform/vel_error.h"
#include "veva/wire/zaz_veva.h"
#include "zaz_model/zaz_device.h"

// A configuration is filled only once the datagram has passed every check of
// the wire reader (INVALIDPARAMETER for counts or entry sizes the limits
// refuse, TRUNCATED when a list runs past the packet); INVALIDPARAMETER when
// its own storage cannot hold what was read, which may leave it partly
// filled. A transmit configuration read gets a fresh initial sequence number
// and source.
vel_error_t zaz_veva_read_txflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_txflow_config* config,
                                        const zaz_limits* limits);
vel_error_t zaz_veva_read_rxflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_rxflow_config* config,
                                        const zaz_limits* limits);

// Slot maps: data holds count x words_per_slot big-endian words in data_size
// bytes (see zaz_veva_locate_txflow_slots).
vel_error_t zaz_veva_read_txflow_slots(zaz_txflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits);
// words_per_slot 0: as many as the limits' receive channels need.
vel_error_t zaz_veva_read_rxflow_slots(zaz_rxflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits);

// INVALIDDATA for a configuration the wire cannot carry (more networks than
// ZAZ_MAX_NETWORKS, slots missing); NOBUFS without room.
[[nodiscard]] vel_error_t zaz_veva_write_txflow_config(vel_env* env, zaz_veva_packet* packet,
                                                       uint16_t flow_index,
                                                       const zaz_txflow_config* config);
// INVALIDDATA, leaving the length at 10, also when a slot's set does not have
// the words the limits' receive channels need.
[[nodiscard]] vel_error_t zaz_veva_write_rxflow_config(vel_env* env, zaz_veva_packet* packet,
                                                       uint16_t flow_index,
                                                       const zaz_rxflow_config* config,
                                                       const zaz_limits* limits);

// The flow key as the encryption sessions take it. Both records hold key
// bytes: the caller wipes them.
void zaz_veva_flow_key_to_media(const zaz_veva_flow_key* wire, pelix_media_flow_key_t* key);
