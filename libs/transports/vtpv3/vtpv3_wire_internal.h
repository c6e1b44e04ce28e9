// Private to the module: the 24- and 48-bit big-endian fields of the VTPv3
// layouts, which the platform's wire loads do not cover, for callers that
// have checked the packet's length already.
#pragma once

#include <climits>
#include <cstdint>

#include "platform/vel_wire.h"

namespace vtpv3_wire {

inline uint32_t get_u24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | vel_load_be16(p + 1);
}

inline uint64_t get_u48(const uint8_t* p) {
    return (uint64_t{vel_load_be16(p)} << 32) | vel_load_be32(p + 2);
}

inline void put_u24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    vel_store_be16(p + 1, static_cast<uint16_t>(v));
}

inline void put_u48(uint8_t* p, uint64_t v) {
    vel_store_be16(p, static_cast<uint16_t>(v >> 32));
    vel_store_be32(p + 2, static_cast<uint32_t>(v));
}

// Lengths go into "%d" log fields; a datagram never comes near the clamp.
inline int log_int(uint64_t v) {
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace vtpv3_wire
