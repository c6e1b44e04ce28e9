// A string buffer built from chunks, for texts assembled piece by piece
// (reports, packet dumps): inserting anywhere moves at most one chunk's tail.
//
// Ownership: px_stringbuf_new's caller owns the buffer and frees it with
// px_stringbuf_free; the buffer owns its chunks. Texts handed in are copied
// (or, for the formatted appends, adopted from their own allocation). Texts
// returned by px_stringbuf_strdup belong to the caller (free()).
//
// Threads: a buffer belongs to one thread at a time; nothing is shared.
// Every call that allocates answers NOMEMORY when memory runs out and leaves
// the text as it was; nothing else fails.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_list.h"

constexpr uint64_t PX_STRINGBUF_DEFAULT_CHUNK_SIZE = 64;

struct px_stringbuf {
    vel_list chunks;  // px_stringbuf_chunk, in text order
    uint64_t length;
    uint64_t chunk_size;  // least capacity of a new chunk
};

vel_error_t px_stringbuf_new(px_stringbuf** out, uint64_t chunk_size);
void px_stringbuf_free(px_stringbuf* buffer);
void px_stringbuf_clear(px_stringbuf* buffer);

uint64_t px_stringbuf_len(const px_stringbuf* buffer);
char px_stringbuf_char(const px_stringbuf* buffer, uint64_t position);  // 0 at or past the end

vel_error_t px_stringbuf_append_char(px_stringbuf* buffer, char c);
vel_error_t px_stringbuf_append_str(px_stringbuf* buffer, const char* text);
// A position past the end appends.
vel_error_t px_stringbuf_insert_char(px_stringbuf* buffer, uint64_t position, char c);
vel_error_t px_stringbuf_insert_str(px_stringbuf* buffer, uint64_t position, const char* text);

// The formatted length; -1 when the chunk cannot be added.
int px_stringbuf_append_printf(px_stringbuf* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int px_stringbuf_append_vprintf(px_stringbuf* buffer, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

vel_error_t px_stringbuf_append_strbuf(px_stringbuf* buffer, const px_stringbuf* other);
vel_error_t px_stringbuf_insert_strbuf(px_stringbuf* buffer, uint64_t position,
                                       const px_stringbuf* other);
vel_error_t px_stringbuf_dup(px_stringbuf** out, const px_stringbuf* buffer);

// At most length characters from start into out (length + 1 bytes), terminated.
char* px_stringbuf_substr(const px_stringbuf* buffer, char* out, uint64_t start, uint64_t length);
char* px_stringbuf_strdup(const px_stringbuf* buffer);
vel_error_t px_stringbuf_compact(px_stringbuf* buffer);
// The whole text, terminated, inside the buffer; valid until the buffer
// changes. Null for an empty buffer or when compaction fails.
const char* px_stringbuf_rawbuf(px_stringbuf* buffer);
