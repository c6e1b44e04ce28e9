/*
 * Creates, deep-copies and frees server configuration records on the C heap. Defaults start from
 * zeroed memory and set the fields that need another value; a clone copies the flat fields first
 * and then duplicates the three arrays one by one. Delete frees the arrays with the record, and
 * the clone also uses it to undo a copy that failed halfway.
 */
#include "zaz_model/zaz_server_config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

vel_error_t zaz_server_config_new_defaults(zaz_server_config** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Zeroed memory leaves the three array pointers null, so the record can go to
    // zaz_server_config_delete as it is.
    auto* c = static_cast<zaz_server_config*>(std::calloc(1, sizeof(zaz_server_config)));
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // The transport's value is its bit number in this mask.
    c->capabilities.transports = 1u << ZAZ_TRANSPORT_VTP;
    zaz_capabilities_set_extra(&c->capabilities, 7, 0x0017, 1000000);
    c->ipv4_addresses[0] = htonl(INADDR_LOOPBACK);
    c->limits = zaz_limits{1, 8, 8, 8, 8, 8, 8, 0};
    c->format.tx_fpp_min = 2;
    c->format.tx_fpp_max = 64;
    c->format.rx_latency_max = 480;
    c->default_samplerate = 48000;
    c->available_samplerates.count = 1;
    c->available_samplerates.rates[0] = 48000;
    c->available_encodings.count = 1;
    c->available_encodings.encodings[0] = 24;
    *out = c;
    return VEL_ERR_SUCCESS;
}

void zaz_server_config_delete(zaz_server_config* config) {
    if (config == nullptr) {
        return;
    }
    std::free(config->tx_channel_encodings);
    std::free(config->rx_channel_encodings);
    std::free(config->samplerate_configs);
    std::free(config);
}

namespace {

// A count of 0 succeeds with a null result and ignores source. T must be trivially copyable, as
// the elements are copied byte by byte.
template <typename T>
vel_error_t clone_array(const T* source, size_t count, T** out) {
    *out = nullptr;
    if (count == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (source == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = static_cast<T*>(std::malloc(sizeof(T) * count));
    if (*out == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    std::memcpy(*out, source, sizeof(T) * count);
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t zaz_server_config_clone(const zaz_server_config* source, zaz_server_config** out) {
    if (source == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* c = static_cast<zaz_server_config*>(std::calloc(1, sizeof(zaz_server_config)));
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    *c = *source;
    // The struct copy left these pointing at the source's arrays. They are reset before the first
    // clone_array can fail, or the clean-up below would free memory the source still owns.
    c->tx_channel_encodings = nullptr;
    c->rx_channel_encodings = nullptr;
    c->samplerate_configs = nullptr;
    // Without this flag the channel counts passed on are 0, so the clone gets null encoding arrays
    // even if the source has some. With it and num_txchannels of 8, eight records are copied, and
    // a null source array gives VEL_ERR_INVALIDDATA.
    bool per_channel = (source->capabilities.flags & ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS) != 0;
    vel_error_t err =
        clone_array(source->tx_channel_encodings, per_channel ? source->limits.num_txchannels : 0,
                    &c->tx_channel_encodings);
    if (err == VEL_ERR_SUCCESS) {
        err =
            clone_array(source->rx_channel_encodings,
                        per_channel ? source->limits.num_rxchannels : 0, &c->rx_channel_encodings);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = clone_array(source->samplerate_configs, source->limits.num_samplerate_configs,
                          &c->samplerate_configs);
    }
    if (err != VEL_ERR_SUCCESS) {
        zaz_server_config_delete(c);
        return err;
    }
    *out = c;
    return VEL_ERR_SUCCESS;
}

