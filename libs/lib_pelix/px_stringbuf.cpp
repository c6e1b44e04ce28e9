/*
 * Keeps a text as a linked list of chunks and edits it by position. Insertions look up a chunk
 * with find, then use its spare room, split it or link a new chunk beside it; formatted text and
 * copies of other buffers come in as ready-made chunks through insert_chunk. Reading out in bulk
 * goes through copy_out, which px_stringbuf_compact uses to melt the list into one chunk for
 * px_stringbuf_rawbuf. No chunk in the list is empty, and the buffer's length is the sum of the
 * chunk lengths; both have to hold after each change.
 */
#include "libs/lib_pelix/px_stringbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Every chunk's block holds capacity + 1 bytes and stays zero behind its
// length, so a buffer of one chunk is always a terminated text.
struct px_stringbuf_chunk {
    // The node's owner points back at the chunk, which is how chunk_of gets from the list to it.
    vel_list_node node;
    char* data;
    // Characters that fit, not counting the terminator's byte; length must not exceed it.
    uint64_t capacity;
    uint64_t length;
    void* allocation;
};

px_stringbuf_chunk* chunk_of(vel_list_node* node) {
    return static_cast<px_stringbuf_chunk*>(node->owner);
}

px_stringbuf_chunk* chunk_alloc(uint64_t capacity) {
    auto* c = static_cast<px_stringbuf_chunk*>(std::calloc(1, sizeof(px_stringbuf_chunk)));
    if (c == nullptr) {
        return nullptr;
    }
    c->allocation = std::calloc(1, capacity + 1);
    if (c->allocation == nullptr) {
        std::free(c);
        return nullptr;
    }
    c->node.owner = c;
    c->data = static_cast<char*>(c->allocation);
    c->capacity = capacity;
    return c;
}

// Takes over a terminated text of `length` characters allocated with malloc.
px_stringbuf_chunk* chunk_adopt(char* text, uint64_t length) {
    auto* c = static_cast<px_stringbuf_chunk*>(std::calloc(1, sizeof(px_stringbuf_chunk)));
    // On failure the text still belongs to the caller, who has to free it.
    if (c == nullptr) {
        return nullptr;
    }
    c->node.owner = c;
    c->allocation = text;
    c->data = text;
    // No spare room is recorded, so text appended behind an adopted chunk starts a new one.
    c->capacity = length;
    c->length = length;
    return c;
}

// Also called for chunks that were not linked yet, so vel_list_remove has to accept a zeroed node.
// An adopted text is freed here too and must not be freed again.
void chunk_free(px_stringbuf_chunk* c) {
    vel_list_remove(&c->node);
    std::free(c->allocation);
    std::free(c);
}

// The chunk that holds position (a position at a chunk's end belongs to that
// chunk), with the position inside it; null for an empty buffer.
px_stringbuf_chunk* find(const px_stringbuf* b, uint64_t position, uint64_t* local) {
    uint64_t offset = 0;
    for (vel_list_node* n = b->chunks.head; n != nullptr; n = n->next) {
        px_stringbuf_chunk* c = chunk_of(n);
        // Less-or-equal puts an insertion between two chunks at the end of the first, where there
        // may be room. With chunks of 3 and 4 characters, position 3 gives the first chunk and
        // local 3, position 5 the second and local 2. As no chunk is empty, local is 0 only for
        // position 0.
        if (position <= offset + c->length || n->next == nullptr) {
            *local = std::min(position - offset, c->length);
            return c;
        }
        offset += c->length;
    }
    return nullptr;
}

// Splits c at local so that the text behind it lives in a new chunk after c.
vel_error_t split(px_stringbuf* b, px_stringbuf_chunk* c, uint64_t local) {
    uint64_t tail = c->length - local;
    if (tail == 0) {
        return VEL_ERR_SUCCESS;
    }
    px_stringbuf_chunk* t = chunk_alloc(std::max(tail, b->chunk_size));
    if (t == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    std::memcpy(t->data, c->data + local, tail);
    t->length = tail;
    // Clearing the moved part restores the zeroes behind the new length, so c stays terminated.
    std::memset(c->data + local, 0, tail);
    c->length = local;
    vel_list_insert_after(&c->node, &t->node);
    return VEL_ERR_SUCCESS;
}

vel_error_t insert(px_stringbuf* b, uint64_t position, const char* text, uint64_t n) {
    if (n == 0) {
        return VEL_ERR_SUCCESS;
    }
    uint64_t local = 0;
    px_stringbuf_chunk* c = find(b, std::min(position, b->length), &local);
    if (c == nullptr) {
        px_stringbuf_chunk* fresh = chunk_alloc(std::max(n, b->chunk_size));
        if (fresh == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        std::memcpy(fresh->data, text, n);
        fresh->length = n;
        vel_list_insert_tail(&b->chunks, &fresh->node);
        b->length += n;
        return VEL_ERR_SUCCESS;
    }
    // At the very front the new chunk simply goes before c; a split at 0 would leave c empty in
    // the list.
    if (c->capacity - c->length < n && local == 0) {
        px_stringbuf_chunk* fresh = chunk_alloc(std::max(n, b->chunk_size));
        if (fresh == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        std::memcpy(fresh->data, text, n);
        fresh->length = n;
        vel_list_insert_before(&c->node, &fresh->node);
        b->length += n;
        return VEL_ERR_SUCCESS;
    }
    if (c->capacity - c->length < n) {
        // Made before the split, so that running out of memory changes nothing.
        px_stringbuf_chunk* fresh = chunk_alloc(std::max(n, b->chunk_size));
        if (fresh == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        if (split(b, c, local) != VEL_ERR_SUCCESS) {
            chunk_free(fresh);
            return VEL_ERR_NOMEMORY;
        }
        // The split may have made room. With capacity 64 and 60 characters in c, inserting 10 at
        // position 20 leaves 20 in c and 44 free, so the text goes into c and fresh is dropped.
        // Inserting 100 there does not fit, so fresh takes them and stands between c and the
        // split-off tail.
        if (c->capacity - c->length < n) {
            std::memcpy(fresh->data, text, n);
            fresh->length = n;
            vel_list_insert_after(&c->node, &fresh->node);
            b->length += n;
            return VEL_ERR_SUCCESS;
        }
        chunk_free(fresh);
    }
    // Opens a gap of n characters; memmove because the two ranges can overlap. After a split c
    // ends at local and nothing moves. The new length is at most the capacity, so the last zero
    // byte survives.
    std::memmove(c->data + local + n, c->data + local, c->length - local);
    std::memcpy(c->data + local, text, n);
    c->length += n;
    b->length += n;
    return VEL_ERR_SUCCESS;
}

// Places an adopted chunk at position.
vel_error_t insert_chunk(px_stringbuf* b, uint64_t position, px_stringbuf_chunk* fresh) {
    // The chunk must hold at least one character. When the split fails it is not linked, and the
    // caller still has to free it.
    uint64_t local = 0;
    px_stringbuf_chunk* c = find(b, std::min(position, b->length), &local);
    if (c == nullptr) {
        vel_list_insert_tail(&b->chunks, &fresh->node);
    } else if (local == 0) {
        vel_list_insert_before(&c->node, &fresh->node);
    } else {
        if (split(b, c, local) != VEL_ERR_SUCCESS) {
            return VEL_ERR_NOMEMORY;
        }
        vel_list_insert_after(&c->node, &fresh->node);
    }
    b->length += fresh->length;
    return VEL_ERR_SUCCESS;
}

// Collects characters across chunk borders; out needs length + 1 bytes. With chunks abc and def,
// start 2 and length 3, the first chunk gives c (from 2, take 1) and the second gives de (from 0,
// take 2).
void copy_out(const px_stringbuf* b, char* out, uint64_t start, uint64_t length) {
    uint64_t offset = 0;
    uint64_t written = 0;
    for (vel_list_node* n = b->chunks.head; n != nullptr && written < length; n = n->next) {
        px_stringbuf_chunk* c = chunk_of(n);
        uint64_t begin = offset;
        offset += c->length;
        if (offset <= start) {
            continue;
        }
        uint64_t from = start > begin ? start - begin : 0;
        uint64_t take = std::min(c->length - from, length - written);
        std::memcpy(out + written, c->data + from, take);
        written += take;
    }
    out[written] = '\0';
}

// The text is flattened before the list of b changes, so other may be b itself. However many
// chunks other has, it arrives as one.
vel_error_t insert_copy_of(px_stringbuf* b, uint64_t position, const px_stringbuf* other) {
    if (other == nullptr || other->length == 0) {
        return VEL_ERR_SUCCESS;
    }
    char* text = px_stringbuf_strdup(other);
    if (text == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    px_stringbuf_chunk* c = chunk_adopt(text, other->length);
    if (c == nullptr) {
        std::free(text);
        return VEL_ERR_NOMEMORY;
    }
    vel_error_t err = insert_chunk(b, position, c);
    if (err != VEL_ERR_SUCCESS) {
        chunk_free(c);
    }
    return err;
}

}  // namespace

vel_error_t px_stringbuf_new(px_stringbuf** out, uint64_t chunk_size) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* b = static_cast<px_stringbuf*>(std::calloc(1, sizeof(px_stringbuf)));
    if (b == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    b->chunk_size = chunk_size != 0 ? chunk_size : PX_STRINGBUF_DEFAULT_CHUNK_SIZE;
    *out = b;
    return VEL_ERR_SUCCESS;
}

void px_stringbuf_clear(px_stringbuf* buffer) {
    if (buffer == nullptr) {
        return;
    }
    // chunk_free unlinks the head, which is what moves the loop on. The chunk size is kept, so the
    // buffer can be filled again.
    while (buffer->chunks.head != nullptr) {
        chunk_free(chunk_of(buffer->chunks.head));
    }
    buffer->length = 0;
}

void px_stringbuf_free(px_stringbuf* buffer) {
    px_stringbuf_clear(buffer);
    std::free(buffer);
}

uint64_t px_stringbuf_len(const px_stringbuf* buffer) {
    return buffer->length;
}

char px_stringbuf_char(const px_stringbuf* buffer, uint64_t position) {
    uint64_t offset = 0;
    for (vel_list_node* n = buffer->chunks.head; n != nullptr; n = n->next) {
        px_stringbuf_chunk* c = chunk_of(n);
        // Strictly less, unlike in find: the position at a chunk's end is the first character of
        // the next chunk.
        if (position < offset + c->length) {
            return c->data[position - offset];
        }
        offset += c->length;
    }
    return '\0';
}

vel_error_t px_stringbuf_append_char(px_stringbuf* buffer, char c) {
    return insert(buffer, buffer->length, &c, 1);
}

// A null text counts as length 0, and insert returns success before it would read the pointer.
vel_error_t px_stringbuf_append_str(px_stringbuf* buffer, const char* text) {
    return insert(buffer, buffer->length, text, text != nullptr ? std::strlen(text) : 0);
}

vel_error_t px_stringbuf_insert_char(px_stringbuf* buffer, uint64_t position, char c) {
    return insert(buffer, position, &c, 1);
}

vel_error_t px_stringbuf_insert_str(px_stringbuf* buffer, uint64_t position, const char* text) {
    return insert(buffer, position, text, text != nullptr ? std::strlen(text) : 0);
}

int px_stringbuf_append_vprintf(px_stringbuf* buffer, const char* format, va_list args) {
    char* text = nullptr;
    int n = vasprintf(&text, format, args);
    if (n < 0) {
        return n;
    }
    // Even an empty result has a block to free, and adopting it would put an empty chunk into the
    // list.
    if (n == 0) {
        std::free(text);
        return 0;
    }
    px_stringbuf_chunk* c = chunk_adopt(text, static_cast<uint64_t>(n));
    if (c == nullptr) {
        std::free(text);
        return -1;
    }
    insert_chunk(buffer, buffer->length, c);  // at the end nothing is split: cannot fail
    return n;
}

int px_stringbuf_append_printf(px_stringbuf* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = px_stringbuf_append_vprintf(buffer, format, args);
    va_end(args);
    return n;
}

vel_error_t px_stringbuf_append_strbuf(px_stringbuf* buffer, const px_stringbuf* other) {
    return insert_copy_of(buffer, buffer->length, other);
}

vel_error_t px_stringbuf_insert_strbuf(px_stringbuf* buffer, uint64_t position,
                                       const px_stringbuf* other) {
    return insert_copy_of(buffer, position, other);
}

vel_error_t px_stringbuf_dup(px_stringbuf** out, const px_stringbuf* buffer) {
    px_stringbuf* copy = nullptr;
    vel_error_t err = px_stringbuf_new(&copy, buffer->chunk_size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The copy holds the text as a single chunk, whatever the layout of the source, and out is
    // written only on success.
    err = insert_copy_of(copy, 0, buffer);
    if (err != VEL_ERR_SUCCESS) {
        px_stringbuf_free(copy);
        return err;
    }
    *out = copy;
    return VEL_ERR_SUCCESS;
}

char* px_stringbuf_substr(const px_stringbuf* buffer, char* out, uint64_t start, uint64_t length) {
    if (start >= buffer->length) {
        out[0] = '\0';
        return out;
    }
    // Cut to what is left behind start: in abcdef, start 4 with length 10 gives ef.
    copy_out(buffer, out, start, std::min(length, buffer->length - start));
    return out;
}

char* px_stringbuf_strdup(const px_stringbuf* buffer) {
    auto* text = static_cast<char*>(std::malloc(buffer->length + 1));
    if (text != nullptr) {
        copy_out(buffer, text, 0, buffer->length);
    }
    return text;
}

vel_error_t px_stringbuf_compact(px_stringbuf* buffer) {
    if (buffer->chunks.count <= 1) {
        return VEL_ERR_SUCCESS;
    }
    char* text = px_stringbuf_strdup(buffer);
    if (text == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    px_stringbuf_chunk* c = chunk_adopt(text, buffer->length);
    if (c == nullptr) {
        std::free(text);
        return VEL_ERR_NOMEMORY;
    }
    // The flat copy and its chunk exist before the old chunks go, so a failure above leaves the
    // text as it was. Clearing also sets the length to 0, which insert_chunk then raises again;
    // with an empty list there is nothing to split, so it cannot fail.
    px_stringbuf_clear(buffer);
    insert_chunk(buffer, 0, c);
    return VEL_ERR_SUCCESS;
}

const char* px_stringbuf_rawbuf(px_stringbuf* buffer) {
    // An empty buffer has no head chunk to read from, so it has to be turned away before the last
    // line.
    if (buffer->length == 0 || px_stringbuf_compact(buffer) != VEL_ERR_SUCCESS) {
        return nullptr;
    }
    return chunk_of(buffer->chunks.head)->data;
}
