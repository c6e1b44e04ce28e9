// Variable parts appended behind a body's fixed layout (domain names, web
// plug-in ids), addressed by 16-bit offsets from the body's first byte: the
// size record of a body being built, and the helpers that reserve room in it
// and resolve an offset of a received body.
//
// Offsets are numbers here (host order); the bodies store them big-endian.
//
// Ownership: nothing is allocated. Threads: stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"

// Capacity and bytes used of a body being built.
struct halvex_velmorin_message_size_info {
    uint64_t capacity;  // 1448 when the caller gives 0: the largest body a client sends
    uint64_t used;      // 8 when the caller gives 0: the body head
};

// Sets the capacity to 1448 when it is 0 and the bytes used to `used`, or 8.
void init_message_size_info(halvex_velmorin_message_size_info* info, uint64_t used);

// Reserves `size` bytes at the bytes used rounded up to the alignment
// (mask + 1). Size 0 gives offset 0. NOMEMORY when it does not fit the
// capacity (or an offset), INVALIDPARAMETER for a missing argument.
vel_error_t offset_allocate(uint8_t* body, halvex_velmorin_message_size_info* info,
                           uint32_t alignment_mask, size_t size, uint16_t* offset,
                           uint8_t** pointer);
// Appends the string and its terminator, unaligned; a null string gives
// offset 0. NOMEMORY when it does not fit.
vel_error_t offset_allocate_string(uint8_t* body, halvex_velmorin_message_size_info* info,
                                  const char* string, uint16_t* offset);

// The item at the offset: NOTFOUND for offset 0, INVALIDPARAMETER without an
// output, TRUNCATED when it runs past the length, INVALIDDATA when its
// address is not aligned to the mask.
vel_error_t offset_to_pointer(const uint8_t* body, size_t length, uint16_t offset, size_t size,
                              const uint8_t** pointer, uint32_t alignment_mask);
// The string at the offset: NOTFOUND for offset 0, INVALIDPARAMETER without
// an output, TRUNCATED (and a null string) when the offset is at or beyond
// the length or no terminator lies before it.
vel_error_t offset_to_string(const uint8_t* body, size_t length, uint16_t offset,
                             const char** string);
