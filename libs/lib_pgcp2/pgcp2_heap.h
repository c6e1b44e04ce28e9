// The heap of a PGCP2 body: items appended one after another, referring to one
// another by their byte offset from the start of the body, so that a tree of
// records travels as one flat block that the reader checks against the
// datagram's length.
//
// Items start at even offsets; "4-aligned" counts from the start of the body.
// Padding is zero. Every integer is big-endian.
//
//   array16    u16 count, count u16 slots                           offset of the count
//   array32    u16 count, 2 padding bytes when (offset + 2) is not
//              4-aligned, count u32 elements                        offset of the count
//   uint32     2 padding bytes when the end is not 4-aligned, u32   offset of the value
//   str        the characters and their NUL, 1 padding byte when
//              that length is odd                                   offset of the first character
//   wcs32      2 padding bytes when the end is not 4-aligned, each
//              character as a u32, then a u32 0                     offset of the first character
//   fixed raw  n bytes, 1 padding byte when n is odd                offset of the first byte
//   sized raw  u16 length, the bytes, 1 padding byte when odd       offset of the length
//   sockaddr   none: 00 00; IPv4: 2 padding bytes when the end is
//              not 4-aligned, u16 family 2, u16 port, u32 address   offset of the family
//
// Writers append at the end of the body (the size field minus the head size),
// check the room before they write anything, raise the size field by what
// they wrote and hand back the item's offset. A writer that fails (MSGSIZE
// when the item does not fit, INVALIDPARAMETER for a missing argument,
// NOTSUPPORTED for an address family) leaves the message as it was.
//
// Readers take an offset and look only inside the body that the size field
// gives: INVALIDPARAMETER for an odd offset (a uint32 must be 4-aligned) or a
// count, length or start outside the body, INVALIDDATA for an item that runs
// past the end of the body or lacks its terminator. Readers do not skip
// padding: writers hand back the offset after it (array32 readers work out
// the padding between count and elements themselves).
//
// Ownership: descriptors point into the caller's buffer and are valid while
// it is. Threads: as for the buffer, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "libs/lib_pgcp2/pgcp2.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

// Wide text travels as 32-bit units; the platform's wide character is one.
static_assert(sizeof(wchar_t) == 4, "wcs32 items hold wchar_t text");

// The slots of an array16 in the buffer, big-endian. The accessors keep to
// count: an index beyond it reads 0 and writes nothing.
struct pgcp2_array16_desc {
    uint16_t offset;
    uint16_t count;
    uint8_t* slots;
};

struct pgcp2_const_array16_desc {
    uint16_t offset;
    uint16_t count;
    const uint8_t* slots;
};

struct pgcp2_array32_desc {
    uint16_t offset;
    uint16_t count;
    uint8_t* elements;  // 4-aligned from the body's start
};

struct pgcp2_const_array32_desc {
    uint16_t offset;
    uint16_t count;
    const uint8_t* elements;
};

uint16_t pgcp2_array16_get(const pgcp2_const_array16_desc* array, uint16_t index);
bool pgcp2_array16_set(const pgcp2_array16_desc* array, uint16_t index, uint16_t value);
uint32_t pgcp2_array32_get(const pgcp2_const_array32_desc* array, uint16_t index);
bool pgcp2_array32_set(const pgcp2_array32_desc* array, uint16_t index, uint32_t value);

// --- Writers ---------------------------------------------------------------------------------
// Every out-offset may be null.

[[nodiscard]] vel_error_t pgcp2_heap_write_uint32(pgcp2_message* message, uint32_t value,
                                                  uint16_t* offset);
[[nodiscard]] vel_error_t pgcp2_heap_write_str(pgcp2_message* message, const char* text,
                                               uint16_t* offset);
[[nodiscard]] vel_error_t pgcp2_heap_write_wcs32(pgcp2_message* message, const wchar_t* text,
                                                 uint16_t* offset);
// Null bytes write `length` zero bytes.
[[nodiscard]] vel_error_t pgcp2_heap_write_fixed_raw(pgcp2_message* message, uint16_t length,
                                                     const void* bytes, uint16_t* offset);
[[nodiscard]] vel_error_t pgcp2_heap_write_sized_raw(pgcp2_message* message, uint16_t length,
                                                     const void* bytes, uint16_t* offset);
// Host-order values, or zeros for null.
[[nodiscard]] vel_error_t pgcp2_heap_write_array16(pgcp2_message* message, uint16_t count,
                                                   const uint16_t* values, uint16_t* offset);
[[nodiscard]] vel_error_t pgcp2_heap_write_array32(pgcp2_message* message, uint16_t count,
                                                   const uint32_t* values, uint16_t* offset);
// Family 0 (none) or IPv4; NOTSUPPORTED for any other.
[[nodiscard]] vel_error_t pgcp2_heap_write_sockaddr(pgcp2_message* message,
                                                    const vel_sockaddr* address, uint16_t* offset);

// Reserve an item with zeroed slots or elements, to be filled in place.
vel_error_t pgcp2_heap_alloc_array16(pgcp2_message* message, uint16_t count,
                                     pgcp2_array16_desc* out);
vel_error_t pgcp2_heap_alloc_array32(pgcp2_message* message, uint16_t count,
                                     pgcp2_array32_desc* out);

// --- Readers ---------------------------------------------------------------------------------

vel_error_t pgcp2_heap_get_array16(const pgcp2_message* message, uint16_t offset,
                                   pgcp2_const_array16_desc* out);
// Copies min(*count, item count) values in host order; *count becomes the
// item's count, which may be larger. Null values only ask the count.
vel_error_t pgcp2_heap_read_array16(const pgcp2_message* message, uint16_t offset,
                                    uint16_t* count, uint16_t* values);
// The slots of an item already written, for rewriting them.
vel_error_t pgcp2_heap_update_array16(pgcp2_message* message, uint16_t offset,
                                      pgcp2_array16_desc* out);

vel_error_t pgcp2_heap_get_array32(const pgcp2_message* message, uint16_t offset,
                                   pgcp2_const_array32_desc* out);
vel_error_t pgcp2_heap_read_array32(const pgcp2_message* message, uint16_t offset,
                                    uint16_t* count, uint32_t* values);

vel_error_t pgcp2_heap_read_uint32(const pgcp2_message* message, uint16_t offset, uint32_t* value);

// The text in place (NUL-terminated inside the body) and its length.
vel_error_t pgcp2_heap_get_str(const pgcp2_message* message, uint16_t offset, const char** text,
                               size_t* length);
// Copies at most *length - 1 characters and a NUL (*length is the buffer's
// capacity, at least 1); *length becomes the text's full length.
vel_error_t pgcp2_heap_read_str(const pgcp2_message* message, uint16_t offset, char* buffer,
                                size_t* length);
// Copies up to the zero unit or *count - 1 characters (*count is the
// capacity in units, at least 1) and terminates; *count becomes the number
// copied.
vel_error_t pgcp2_heap_read_wcs32(const pgcp2_message* message, uint16_t offset, wchar_t* buffer,
                                  size_t* count);
// A length of 0 is INVALIDPARAMETER; null bytes only check the item.
vel_error_t pgcp2_heap_read_fixed_raw(const pgcp2_message* message, uint16_t offset,
                                      uint16_t length, void* bytes);
// Copies min(*length, item length) bytes; *length becomes the item's length.
vel_error_t pgcp2_heap_read_sized_raw(const pgcp2_message* message, uint16_t offset,
                                      uint16_t* length, void* bytes);
vel_error_t pgcp2_heap_read_sockaddr(const pgcp2_message* message, uint16_t offset,
                                     vel_sockaddr* address);
