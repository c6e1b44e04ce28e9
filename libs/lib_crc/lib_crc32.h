// CRC-32 of stored records: the reflected polynomial 0xEDB88320, register
// preset to 0xFFFFFFFF and the result complemented (check value 0xCBF43926
// over "123456789"), the form the device credential files carry.
//
// lib_crc32_large_update works on the register itself (neither preset nor
// complemented), two bytes a turn through two 256-entry tables, so that a
// record read in pieces is checked by chaining updates between
// lib_crc32_init and lib_crc32_final; lib_crc32 does all three at once.
//
// Ownership: nothing is allocated; the tables are constants. Threads: every
// function is pure and may be called on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t LIB_CRC32_INIT = 0xFFFFFFFFu;

inline uint32_t lib_crc32_init() {
    return LIB_CRC32_INIT;
}
inline uint32_t lib_crc32_final(uint32_t reg) {
    return reg ^ 0xFFFFFFFFu;
}

// A null pointer is taken as no bytes.
uint32_t lib_crc32_large_update(uint32_t reg, const void* data, size_t length);

// The finished CRC-32 of the bytes.
uint32_t lib_crc32(const void* data, size_t length);
