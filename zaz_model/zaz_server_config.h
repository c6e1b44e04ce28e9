// The device's permanent configuration: capabilities, limits, sample rates,
// encodings and per-rate limits, as the engine's facade builds it from the
// command line before the device exists. The packet engine keeps a deep copy
// and creates its device model from it.
//
// Ownership: a record from zaz_server_config_new_defaults or _clone owns its
// three arrays; zaz_server_config_delete frees them with it. A record the
// caller fills on the stack owns nothing.
// Threads: a plain value, built and copied on the control thread.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"
#include "zaz_model/zaz_device.h"

struct zaz_server_config {
    zaz_capabilities capabilities;  // flags, transports; extra via zaz_capabilities_set_extra
    uint32_t device_flags;
    uint32_t ipv4_addresses[ZAZ_MAX_NETWORKS];  // network byte order
    zaz_limits limits;                          // num_samplerate_configs counts samplerate_configs
    zaz_flow_format format;
    uint32_t samplerate_mode;
    uint32_t default_samplerate;
    zaz_samplerates available_samplerates;
    zaz_encodings available_encodings;
    uint32_t encryption_scheme;
    zaz_encodings native_encodings;
    zaz_encodings* tx_channel_encodings;  // one per permanent transmit channel, or null
    zaz_encodings* rx_channel_encodings;
    zaz_samplerate_config* samplerate_configs;  // the device model's own per-rate record
};

vel_error_t zaz_server_config_new_defaults(zaz_server_config** out);
// Deep copy; INVALIDDATA when a count says an array exists and it does not.
vel_error_t zaz_server_config_clone(const zaz_server_config* source, zaz_server_config** out);
void zaz_server_config_delete(zaz_server_config* config);

