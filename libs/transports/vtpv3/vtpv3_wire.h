// Private to the module: big-endian field access for the VTPv3 layouts.
#pragma once

#include <climits>
#include <cstdint>

namespace vtpv3_wire {

inline uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t get_u24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
inline uint32_t get_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t get_u48(const uint8_t* p) {
    uint64_t v = 0;
    // Each round moves the earlier bytes up by eight bits, so p[0] ends in bits 40 to 47 and the
    // top 16 bits stay zero.
    for (int i = 0; i < 6; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Bits 24 to 31 are dropped without notice: 0x01ABCDEF is stored as AB CD EF.
inline void put_u24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

inline void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void put_u48(uint8_t* p, uint64_t v) {
    // Runs from the last byte to the first because the lowest eight bits are taken off first.
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Lengths go into "%d" log fields; a datagram never comes near the clamp.
inline int log_int(uint64_t v) {
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace vtpv3_wire
