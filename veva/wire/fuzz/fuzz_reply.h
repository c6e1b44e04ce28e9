// Shared by the reply readers' fuzz targets: the datagram as a packet, the
// checks on the views a reader finds, and room to write a reply back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "veva/wire/zaz_veva_replies.h"

namespace veva_fuzz {

inline zaz_veva_packet datagram(const uint8_t* data, size_t size) {
    return zaz_veva_packet{const_cast<uint8_t*>(data), size};
}

// A list a reader found lies inside the datagram, and every byte of it is
// read, so that the sanitizers see one that does not.
inline void check_inside(const zaz_veva_values& v, const uint8_t* data, size_t size) {
    const uint8_t* p = v.values.data();
    const size_t n = v.values.size();
    if (n != 0 && (p < data || p + n > data + size)) {
        std::abort();
    }
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < n; ++i) {
        sink = sink ^ p[i];
    }
}

// What a reader took, its writer writes again: room for the longest reply a
// 16-bit length can announce, head included.
struct Room {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(UINT16_MAX, 0);
    zaz_veva_packet packet{bytes.data(), bytes.size()};
};

inline void require(vel_error_t err) {
    if (err != VEL_ERR_SUCCESS) {
        std::abort();
    }
}

}  // namespace veva_fuzz
