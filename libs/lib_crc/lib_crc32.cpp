#include "libs/lib_crc/lib_crc32.h"

#include <array>

namespace {

using Table = std::array<uint32_t, 256>;

constexpr Table byte_table() {
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

// The register after the byte of index i and then a zero byte: the CRC is
// linear, so the first of two bytes is looked up here and the second in the
// byte table, and their contributions combine by XOR.
constexpr Table pair_table(const Table& t0) {
    Table t1{};
    for (uint32_t i = 0; i < 256; ++i) {
        t1[i] = (t0[i] >> 8) ^ t0[t0[i] & 0xFFu];
    }
    return t1;
}

constexpr Table kT0 = byte_table();
constexpr Table kT1 = pair_table(kT0);

}  // namespace

uint32_t lib_crc32_large_update(uint32_t reg, const void* data, size_t length) {
    if (data == nullptr) {
        return reg;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    for (; length >= 2; length -= 2, p += 2) {
        uint32_t x = reg ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8);
        reg = kT1[x & 0xFFu] ^ kT0[(x >> 8) & 0xFFu] ^ (x >> 16);
    }
    if (length == 1) {
        reg = kT0[(reg ^ p[0]) & 0xFFu] ^ (reg >> 8);
    }
    return reg;
}

uint32_t lib_crc32(const void* data, size_t length) {
    return lib_crc32_final(lib_crc32_large_update(lib_crc32_init(), data, length));
}
