// The device's small value records that the VEVA wire carries: limits,
// capabilities, sample-rate and encoding lists, transports and sample-rate
// modes. The device model keeps its state in them and the codec reads and
// writes them, so they live here, below both: a client of the protocol needs
// no device model to decode a reply.
//
// Ownership: plain values, copied freely. Threads: no state of their own.
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint16_t ZAZ_MAX_NETWORKS = 2;

struct zaz_limits {
    uint16_t num_networks;  // at most ZAZ_MAX_NETWORKS
    uint16_t num_txchannels;
    uint16_t num_rxchannels;
    uint16_t num_txflows;
    uint16_t num_rxflows;
    uint16_t max_txflow_slots;
    uint16_t max_rxflow_slots;
    uint16_t num_samplerate_configs;
};

constexpr uint32_t ZAZ_MAX_SAMPLERATES = 6;
constexpr uint32_t ZAZ_MAX_ENCODINGS = 4;

struct zaz_samplerates {
    uint32_t count;
    uint32_t rates[ZAZ_MAX_SAMPLERATES];
};

// Kept in ascending order.
struct zaz_encodings {
    uint32_t count;
    uint16_t encodings[ZAZ_MAX_ENCODINGS];
};

typedef uint32_t zaz_device_capability;
enum : zaz_device_capability {
    ZAZ_CAPABILITY_SPARSE_CHANNELS = 1u << 0,
    ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS = 1u << 1,
    ZAZ_CAPABILITY_CHANNEL_MUTE = 1u << 2,
    ZAZ_CAPABILITY_RX_LOOPBACK = 1u << 3,
    ZAZ_CAPABILITY_IO_LOOPBACK = 1u << 4,
    ZAZ_CAPABILITY_SIGNAL_PRESENCE = 1u << 5,
    ZAZ_CAPABILITY_TIMER_STATS = 1u << 6,
    ZAZ_CAPABILITY_SET_IPV4_ADDRS = 1u << 7,
    ZAZ_CAPABILITY_VEVA_EVENTS = 1u << 8,
};
constexpr uint32_t ZAZ_CAPABILITY_COUNT = 9;

struct zaz_capabilities {
    uint32_t flags;       // zaz_device_capability bits
    uint32_t transports;  // bit n: zaz_transport n is supported
    uint8_t extra[8];     // carried for the control server; the model does not read them
};

// The extra words, kept in host order: supported receive-flow error flags
// (u16), supported error counter types (u16, bit n = type n) and a last word
// (u32), the last 8 bytes of the capabilities on the wire.
inline uint16_t zaz_capabilities_get_rxflow_error_flags(const zaz_capabilities* caps) {
    uint16_t v;
    std::memcpy(&v, caps->extra, sizeof v);
    return v;
}
inline uint16_t zaz_capabilities_get_rxflow_counter_types(const zaz_capabilities* caps) {
    uint16_t v;
    std::memcpy(&v, caps->extra + 2, sizeof v);
    return v;
}
inline uint32_t zaz_capabilities_get_last_word(const zaz_capabilities* caps) {
    uint32_t v;
    std::memcpy(&v, caps->extra + 4, sizeof v);
    return v;
}
inline void zaz_capabilities_set_extra(zaz_capabilities* caps, uint16_t error_flags,
                                       uint16_t counter_types, uint32_t last_word) {
    std::memcpy(caps->extra, &error_flags, sizeof error_flags);
    std::memcpy(caps->extra + 2, &counter_types, sizeof counter_types);
    std::memcpy(caps->extra + 4, &last_word, sizeof last_word);
}

typedef uint32_t zaz_transport;
enum : zaz_transport {
    ZAZ_TRANSPORT_NONE = 0,
    ZAZ_TRANSPORT_VTP = 1,
    ZAZ_TRANSPORT_RTP = 2,
    ZAZ_TRANSPORT_VTPV3 = 3,
};

enum : uint32_t {
    ZAZ_SAMPLERATE_MODE_NONE = 0,     // the rate cannot change
    ZAZ_SAMPLERATE_MODE_REBOOT = 1,   // a new rate applies at the next start
    ZAZ_SAMPLERATE_MODE_DYNAMIC = 2,  // the rate changes at once
};
