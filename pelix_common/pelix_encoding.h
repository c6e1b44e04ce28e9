// Sample encodings shared by the engine: the u16 code space carried in the
// configuration, the shared audio buffers, the device model, VEVA and the
// packet heads, with how a sample of each code is stored; and the names of the
// receive-flow error types.
//
// Codes: 0 none; 1 to 64 linear PCM of that many bits; 65 32-bit float; 66
// 8-byte samples; 0x1000 to 0x1FFF custom formats whose bits 8-11 hold the
// bytes per sample less one and whose bit 7 is a format flag. The custom
// family 0x1300 to 0x13FF carries opaque 32-bit words ("custom32").
//
// Ownership: nothing here allocates or keeps state; the strings returned are
// static. Threads: every function is re-entrant and may be called from any
// thread, processing threads included.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"

typedef uint16_t pelix_encoding_t;

enum : pelix_encoding_t {
    PELIX_ENCODING_NONE = 0,
    PELIX_ENCODING_PCM_MIN = 1,
    PELIX_ENCODING_PCM16 = 16,
    PELIX_ENCODING_PCM24 = 24,
    PELIX_ENCODING_PCM32 = 32,
    PELIX_ENCODING_PCM_MAX = 64,
    PELIX_ENCODING_FLOAT32 = 65,
    PELIX_ENCODING_SAMPLE8 = 66,
    PELIX_ENCODING_CUSTOM_FIRST = 0x1000,
    PELIX_ENCODING_CUSTOM_LAST = 0x1FFF,
    PELIX_ENCODING_CUSTOM32_FIRST = 0x1300,
    PELIX_ENCODING_CUSTOM32_LAST = 0x13FF,
};

constexpr bool pelix_encoding_is_pcm(uint32_t code) {
    return code >= PELIX_ENCODING_PCM_MIN && code <= PELIX_ENCODING_PCM_MAX;
}

constexpr bool pelix_encoding_is_custom(uint32_t code) {
    return code >= PELIX_ENCODING_CUSTOM_FIRST && code <= PELIX_ENCODING_CUSTOM_LAST;
}

constexpr bool pelix_encoding_is_custom32(uint32_t code) {
    return code >= PELIX_ENCODING_CUSTOM32_FIRST && code <= PELIX_ENCODING_CUSTOM32_LAST;
}

struct pelix_encoding_info {
    uint32_t bytes_per_sample;
    uint32_t is_custom;    // 1 for a code in 0x1000-0x1FFF
    uint32_t format_flag;  // 1 for PCM, bit 7 of a custom code, 0 for code 0
};

// How a sample of the code is stored. Knows code 0, PCM 1-64 and the custom
// range only: 65, 66 and everything else answer NOTFOUND and leave *info as
// it was. INVALIDPARAMETER without info.
vel_error_t pelix_encoding_get_info(uint32_t code, pelix_encoding_info* info);

typedef uint32_t pelix_rxflow_error_type_t;

enum : pelix_rxflow_error_type_t {
    PELIX_RXFLOW_ERROR_TYPE_EARLY_PACKETS = 0,
    PELIX_RXFLOW_ERROR_TYPE_LATE_PACKETS = 1,
    PELIX_RXFLOW_ERROR_TYPE_OUT_OF_ORDER_PACKETS = 2,
    PELIX_RXFLOW_ERROR_TYPE_DROPPED_PACKETS = 3,
    PELIX_RXFLOW_ERROR_TYPE_MAX_LATENCY = 4,
    // VEVA's error counters also count the maximum interval; it has no name.
    PELIX_RXFLOW_ERROR_TYPE_MAX_INTERVAL = 5,
};

// "EARLY_PACKETS" ... "MAX_LATENCY" for 0 to 4, "?" for anything else.
const char* pelix_rxflow_error_type_to_string(pelix_rxflow_error_type_t type);
