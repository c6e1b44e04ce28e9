// The device's permanent configuration as the packet-engine device takes it.
//
// The engine facade builds this from its command line; the device keeps its
// own deep copy. It carries what the device copies into its base model at
// initialisation: limits, capabilities, sample rates, encodings (device-wide
// or per channel), per-rate configurations and the networks' addresses.
//
// Ownership: sape_server_config_clone makes a copy that its caller frees
// with sape_server_config_delete. Threads: control thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vel_error.h"
#include "zaz_model/zaz_device.h"

struct sape_server_config {
    zaz_limits permanent_limits{};
    zaz_capabilities capabilities{};
    uint32_t device_flags = 0;
    uint32_t samplerate_mode = ZAZ_SAMPLERATE_MODE_NONE;
    uint32_t default_samplerate = 0;
    zaz_samplerates available_samplerates{};
    uint32_t encryption_scheme = 0;
    // Device-wide encodings; with no native encodings the per-channel lists
    // below hold each channel's available encodings instead.
    zaz_encodings available_encodings{};
    zaz_encodings native_encodings{};
    std::vector<zaz_encodings> tx_channel_encodings;
    std::vector<zaz_encodings> rx_channel_encodings;
    std::vector<zaz_samplerate_config> samplerate_configs;
    zaz_flow_format format{};
    uint16_t num_networks = 0;                       // networks in use now
    uint32_t ipv4_addresses[ZAZ_MAX_NETWORKS] = {};  // network byte order
};

// NOMEMORY when the copy cannot be made; INVALIDPARAMETER for nulls.
vel_error_t sape_server_config_clone(const sape_server_config* source, sape_server_config** out);
void sape_server_config_delete(sape_server_config* config);
