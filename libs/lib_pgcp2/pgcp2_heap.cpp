/*
 * Appends typed items to the end of a message body and reads them back by 16-bit offset. An append
 * places a cursor at the body's current size, checks room for the whole item with its padding,
 * writes in big-endian order and only then raises the size field, so a refused item leaves the
 * body as it was. The offset handed out is what a reader needs to find the item again; no type tag
 * is stored, so the reader must ask for the kind that was written. Readers are bounded by the size
 * field, not by the buffer's capacity, and treat counts and lengths found in the body as unchecked
 * input. Items are padded to an even length, which is why readers refuse odd offsets.
 */
#include "libs/lib_pgcp2/pgcp2_heap.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/vel_wire.h"

namespace {

bool is_odd(size_t offset) {
    return (offset & 1) != 0;
}

bool is_4_aligned(size_t offset) {
    return (offset & 3) == 0;
}

// Two padding bytes bring an even end to the next 4-aligned offset.
size_t pad4(size_t end) {
    // Holds only for even ends: 6 gets 2 and becomes 8, 8 gets 0. The trailing byte that
    // odd-length raw items and strings receive keeps the end even for the next item.
    return is_4_aligned(end) ? 0 : 2;
}

// One byte after an odd length, none after an even one: 5 gives 1, 6 gives 0.
size_t pad2(size_t length) {
    return length & 1;
}

// One item appended at the end of a body: a cursor over the body's room from
// the current end, and the raise of the size field once the item is whole.
class heap_append {
public:
    // A null message, a zero head_size or a size field the cursor cannot seek to leaves the append
    // invalid, so writers test valid() before anything else. The cursor spans max_body_size, which
    // makes its remaining room the free space behind the current end.
    explicit heap_append(pgcp2_message* message) : message_(message) {
        if (message_ != nullptr && message_->head_size != 0) {
            used_ = pgcp2_message_get_body_size(message_);
            writer_ = vel_wire_writer(pgcp2_message_get_body(message_), message_->max_body_size);
            valid_ = writer_.seek(used_);
        }
    }

    bool valid() const { return valid_; }
    // Stays at the end the item started from while the cursor moves on; the padding sums and the
    // final size increase both count from it.
    size_t end() const { return used_; }
    bool fits(size_t n) const { return writer_.has(n); }
    vel_wire_writer& writer() { return writer_; }
    uint16_t position() const { return static_cast<uint16_t>(writer_.position()); }

    // Raises the size field by what the item took and hands its offset back.
    vel_error_t commit(uint16_t item_offset, uint16_t* offset_out) {
        if (!writer_.ok()) {
            return VEL_ERR_MSGSIZE;  // not reached: every item checks its room first
        }
        // The increase runs from the old end to the cursor, so padding in front of, inside and
        // behind the item is counted. With an old end of 6, 2 bytes of padding and a 4-byte value
        // the size grows by 6.
        pgcp2_head_inc_size(pgcp2_message_get_head(message_),
                            static_cast<uint16_t>(writer_.position() - used_));
        if (offset_out != nullptr) {
            *offset_out = item_offset;
        }
        return VEL_ERR_SUCCESS;
    }

private:
    pgcp2_message* message_;
    vel_wire_writer writer_;
    size_t used_ = 0;
    bool valid_ = false;
};

// The received body, as far as the size field reaches.
vel_wire_reader body_reader(const pgcp2_message* message) {
    return vel_wire_reader(pgcp2_message_get_const_body(message),
                           pgcp2_message_get_body_size(message));
}

bool readable(const pgcp2_message* message) {
    return message != nullptr && message->head_size != 0;
}

// Where the elements of an array32 whose count is at `offset` begin.
size_t array32_elements(size_t offset) {
    // Padding sits between the count and the elements, not before the count. A count at 4 ends at
    // 6, so the elements begin at 8; a count at 6 ends at 8 and they follow directly. This must
    // agree with the padding in write_array.
    return offset + 2 + pad4(offset + 2);
}

// Length of a text that must fit into `room` bytes with its terminator; more
// than room when it does not, without reading further than that.
template <typename Char>
size_t bounded_length(const Char* text, size_t room) {
    // Stops at room + 1, which callers need not tell apart from the real length: with the
    // terminator added, their room check fails either way.
    size_t n = 0;
    while (n <= room && text[n] != 0) {
        ++n;
    }
    return n;
}

// Serves both raw forms; the length prefix is written only when sized. Null bytes reserve a zeroed
// block of the given length.
template <typename Raw>
vel_error_t write_raw(pgcp2_message* message, bool sized, uint16_t length, const Raw* bytes,
                      uint16_t* offset) {
    heap_append a(message);
    if (!a.valid()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t head = sized ? 2 : 0;
    // The prefix holds the unpadded length, while the room check includes the pad byte: 5 sized
    // bytes take 2 + 5 + 1 = 8.
    if (!a.fits(head + length + pad2(length))) {
        return VEL_ERR_MSGSIZE;
    }
    uint16_t at = a.position();
    vel_wire_writer& w = a.writer();
    if (sized) {
        w.be16(length);
    }
    if (bytes != nullptr) {
        w.bytes(bytes, length);
    } else {
        w.zeros(length);
    }
    w.zeros(pad2(length));
    return a.commit(at, offset);
}

// The element width follows from Value: 4-byte elements are aligned to 4 within the body, 2-byte
// ones follow the count directly. The returned offset is that of the count, so for 32-bit arrays
// it may be even without being a multiple of 4.
template <typename Value>
vel_error_t write_array(pgcp2_message* message, uint16_t count, const Value* values,
                        uint16_t* offset, uint8_t** elements_out) {
    heap_append a(message);
    if (!a.valid()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t pad = sizeof(Value) == 4 ? pad4(a.end() + 2) : 0;
    if (!a.fits(2 + pad + sizeof(Value) * count)) {
        return VEL_ERR_MSGSIZE;
    }
    uint16_t at = a.position();
    vel_wire_writer& w = a.writer();
    w.be16(count);
    w.zeros(pad);
    // Taken after the count and padding but before the first element, so that it points at element
    // 0 inside the message's own body.
    if (elements_out != nullptr) {
        *elements_out = w.data() + w.position();
    }
    for (uint16_t i = 0; i < count; ++i) {
        // Null values fill the array with zeros, which reserve_array relies on.
        Value v = values != nullptr ? values[i] : 0;
        if constexpr (sizeof(Value) == 4) {
            w.be32(v);
        } else {
            w.be16(v);
        }
    }
    return a.commit(at, offset);
}

// Validates an array item and gives its count and element bytes.
template <size_t ElementSize>
vel_error_t locate_array(const pgcp2_message* message, uint16_t offset, uint16_t* count,
                         size_t* elements) {
    // Evenness is enough even for 32-bit arrays, because only their elements are 4-aligned, not
    // their count.
    if (!readable(message) || is_odd(offset)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = body_reader(message);
    // The error tells whose mistake it is: an offset with no room for a count is INVALIDPARAMETER,
    // a count that claims more elements than the body holds is INVALIDDATA.
    if (!r.has(offset, 2)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t n = r.be16_at(offset);
    size_t start = ElementSize == 4 ? array32_elements(offset) : offset + 2u;
    // The count comes from the message, so the full extent is checked before a caller touches an
    // element. The product is computed as size_t; 4 * 65535 does not wrap at 16 bits.
    if (!r.has(start, ElementSize * n)) {
        return VEL_ERR_INVALIDDATA;
    }
    *count = n;
    *elements = start;
    return VEL_ERR_SUCCESS;
}

// On entry *count is the capacity of values, on success the number of elements in the item. With
// room for 3 and an item of 5, three are copied and *count becomes 5, so a result above the
// capacity means truncation. Null values just ask for the count; on error *count is unchanged.
template <typename Value>
vel_error_t read_array(const pgcp2_message* message, uint16_t offset, uint16_t* count,
                       Value* values) {
    if (count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t n = 0;
    size_t start = 0;
    vel_error_t err = locate_array<sizeof(Value)>(message, offset, &n, &start);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (values != nullptr) {
        vel_wire_reader r = body_reader(message);
        r.seek(start);
        uint16_t copy = n < *count ? n : *count;
        for (uint16_t i = 0; i < copy; ++i) {
            if constexpr (sizeof(Value) == 4) {
                values[i] = r.be32();
            } else {
                values[i] = r.be16();
            }
        }
    }
    *count = n;
    return VEL_ERR_SUCCESS;
}

// The descriptor of an item just reserved with zeroed elements.
template <typename Value, typename Desc>
vel_error_t reserve_array(pgcp2_message* message, uint16_t count, Desc* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint8_t* elements = nullptr;
    uint16_t at = 0;
    // Null values make write_array zero the elements, so slots the caller never sets go out as 0.
    vel_error_t err = write_array<Value>(message, count, nullptr, &at, &elements);
    if (err == VEL_ERR_SUCCESS) {
        *out = Desc{at, count, elements};
    }
    return err;
}

uint8_t* body_of(pgcp2_message* message) {
    return pgcp2_message_get_body(message);
}

const uint8_t* body_of(const pgcp2_message* message) {
    return pgcp2_message_get_const_body(message);
}

// The descriptor of an item already in the body, for reading or rewriting.
template <size_t ElementSize, typename Message, typename Desc>
vel_error_t describe_array(Message* message, uint16_t offset, Desc* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t count = 0;
    size_t start = 0;
    // The descriptor points into the message body rather than at a copy, so it is usable only
    // while that body stays in place. Writing through it changes neither count nor size field.
    vel_error_t err = locate_array<ElementSize>(message, offset, &count, &start);
    if (err == VEL_ERR_SUCCESS) {
        *out = Desc{offset, count, body_of(message) + start};
    }
    return err;
}

// Finds the terminator of a text of `unit`-byte characters at `offset`.
vel_error_t locate_text(const pgcp2_message* message, uint16_t offset, size_t unit,
                        size_t* characters) {
    if (!readable(message) || is_odd(offset)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = body_reader(message);
    // An offset at or behind the end is the caller's error; a text that starts inside the body but
    // has no terminator there is INVALIDDATA.
    if (offset >= r.size()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (unit == 4 && r.size() < 4) {
        return VEL_ERR_INVALIDDATA;
    }
    // Every character is checked against the body's end before it is read, so the search cannot
    // run past the received data. The count excludes the terminator: two characters and a zero
    // give 2.
    for (size_t n = 0, at = offset; r.has(at, unit); ++n, at += unit) {
        uint32_t c = unit == 4 ? r.be32_at(at) : r.u8_at(at);
        if (c == 0) {
            *characters = n;
            return VEL_ERR_SUCCESS;
        }
    }
    return VEL_ERR_INVALIDDATA;
}

}  // namespace

// --- Array slots ------------------------------------------------------------------------------

uint16_t pgcp2_array16_get(const pgcp2_const_array16_desc* array, uint16_t index) {
    // A bad descriptor or index reads as 0, the same as a stored zero; callers who must tell them
    // apart compare the index with count first.
    if (array == nullptr || array->slots == nullptr || index >= array->count) {
        return 0;
    }
    // Elements are kept in wire order in the body, so each access converts; reading slots directly
    // as uint16_t would give swapped values on a little-endian host.
    return vel_load_be16(array->slots + 2u * index);
}

bool pgcp2_array16_set(const pgcp2_array16_desc* array, uint16_t index, uint16_t value) {
    // Unlike the getter, the setter reports a bad descriptor or index, and writes nothing then.
    if (array == nullptr || array->slots == nullptr || index >= array->count) {
        return false;
    }
    vel_store_be16(array->slots + 2u * index, value);
    return true;
}

uint32_t pgcp2_array32_get(const pgcp2_const_array32_desc* array, uint16_t index) {
    if (array == nullptr || array->elements == nullptr || index >= array->count) {
        return 0;
    }
    return vel_load_be32(array->elements + 4u * index);
}

bool pgcp2_array32_set(const pgcp2_array32_desc* array, uint16_t index, uint32_t value) {
    if (array == nullptr || array->elements == nullptr || index >= array->count) {
        return false;
    }
    vel_store_be32(array->elements + 4u * index, value);
    return true;
}

// --- Writers ---------------------------------------------------------------------------------

vel_error_t pgcp2_heap_write_uint32(pgcp2_message* message, uint32_t value, uint16_t* offset) {
    heap_append a(message);
    if (!a.valid()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An end of 6 needs 2 bytes of padding, so 8 bytes of room are demanded although 6 are
    // written; at an end of 8 both figures are 4.
    size_t pad = pad4(a.end());
    // The padding is demanded twice, as the peers' writers do, so that a
    // body that fits here fits there too.
    if (!a.fits(pad + 4 + pad)) {
        return VEL_ERR_MSGSIZE;
    }
    vel_wire_writer& w = a.writer();
    w.zeros(pad);
    // Taken after the padding, so the offset names the value itself and meets the 4-alignment that
    // pgcp2_heap_read_uint32 insists on.
    uint16_t at = a.position();
    w.be32(value);
    return a.commit(at, offset);
}

vel_error_t pgcp2_heap_write_str(pgcp2_message* message, const char* text, uint16_t* offset) {
    heap_append a(message);
    if (!a.valid() || text == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t room = a.writer().remaining();
    // With 6 bytes left, a text of 5 characters takes 6 with its NUL and fits; one of 6 characters
    // comes to 7 and is refused.
    size_t length = bounded_length(text, room) + 1;  // with the NUL
    if (!a.fits(length + pad2(length))) {
        return VEL_ERR_MSGSIZE;
    }
    uint16_t at = a.position();
    a.writer().bytes(text, length);
    a.writer().zeros(pad2(length));
    return a.commit(at, offset);
}

vel_error_t pgcp2_heap_write_wcs32(pgcp2_message* message, const wchar_t* text, uint16_t* offset) {
    heap_append a(message);
    if (!a.valid() || text == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t pad = pad4(a.end());
    // Room in whole 4-byte units, ignoring the padding. It only limits how far the text is
    // scanned; the check below, which adds the padding, decides whether the item fits.
    size_t room = a.writer().remaining() / 4;
    size_t units = bounded_length(text, room) + 1;  // with the zero unit
    if (!a.fits(pad + 4 * units)) {
        return VEL_ERR_MSGSIZE;
    }
    vel_wire_writer& w = a.writer();
    w.zeros(pad);
    uint16_t at = a.position();
    // Each character goes out as 32 bits, whatever the width of wchar_t; the loop leaves out the
    // terminator, which is written separately after it.
    for (size_t i = 0; i + 1 < units; ++i) {
        w.be32(static_cast<uint32_t>(text[i]));
    }
    w.be32(0);
    return a.commit(at, offset);
}

vel_error_t pgcp2_heap_write_fixed_raw(pgcp2_message* message, uint16_t length, const void* bytes,
                                       uint16_t* offset) {
    return write_raw(message, false, length, static_cast<const uint8_t*>(bytes), offset);
}

vel_error_t pgcp2_heap_write_sized_raw(pgcp2_message* message, uint16_t length, const void* bytes,
                                       uint16_t* offset) {
    return write_raw(message, true, length, static_cast<const uint8_t*>(bytes), offset);
}

vel_error_t pgcp2_heap_write_array16(pgcp2_message* message, uint16_t count, const uint16_t* values,
                                     uint16_t* offset) {
    return write_array(message, count, values, offset, nullptr);
}

vel_error_t pgcp2_heap_write_array32(pgcp2_message* message, uint16_t count, const uint32_t* values,
                                     uint16_t* offset) {
    return write_array(message, count, values, offset, nullptr);
}

vel_error_t pgcp2_heap_write_sockaddr(pgcp2_message* message, const vel_sockaddr* address,
                                      uint16_t* offset) {
    heap_append a(message);
    if (!a.valid() || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer& w = a.writer();
    // An unspecified address is just its 2-byte family and needs no padding; an IPv4 one takes 8
    // aligned bytes: family, port, address. Other families are refused before anything is written.
    if (address->family == VEL_AF_UNSPEC) {
        if (!a.fits(2)) {
            return VEL_ERR_MSGSIZE;
        }
        uint16_t at = a.position();
        w.be16(VEL_AF_UNSPEC);
        return a.commit(at, offset);
    }
    if (address->family != VEL_AF_INET) {
        return VEL_ERR_NOTSUPPORTED;
    }
    size_t pad = pad4(a.end());
    if (!a.fits(pad + 8)) {
        return VEL_ERR_MSGSIZE;
    }
    w.zeros(pad);
    uint16_t at = a.position();
    w.be16(VEL_AF_INET);
    w.be16(vel_sockaddr_port(address));
    // The address is held in network order and be32 expects a host value, so ntohl comes first;
    // without it the bytes would be swapped on a little-endian host. The reader undoes this with
    // htonl.
    w.be32(ntohl(address->in.addr));
    return a.commit(at, offset);
}

vel_error_t pgcp2_heap_alloc_array16(pgcp2_message* message, uint16_t count,
                                     pgcp2_array16_desc* out) {
    // Reserves the slots now so that they can be filled later through pgcp2_array16_set, even
    // after further items have been appended behind them.
    return reserve_array<uint16_t>(message, count, out);
}

vel_error_t pgcp2_heap_alloc_array32(pgcp2_message* message, uint16_t count,
                                     pgcp2_array32_desc* out) {
    return reserve_array<uint32_t>(message, count, out);
}

// --- Readers ---------------------------------------------------------------------------------

vel_error_t pgcp2_heap_get_array16(const pgcp2_message* message, uint16_t offset,
                                   pgcp2_const_array16_desc* out) {
    return describe_array<2>(message, offset, out);
}

vel_error_t pgcp2_heap_read_array16(const pgcp2_message* message, uint16_t offset,
                                    uint16_t* count, uint16_t* values) {
    return read_array(message, offset, count, values);
}

vel_error_t pgcp2_heap_update_array16(pgcp2_message* message, uint16_t offset,
                                      pgcp2_array16_desc* out) {
    // Same lookup as the get form, but the descriptor is writable: values of an array already in
    // the body can be replaced in place, its count cannot.
    return describe_array<2>(message, offset, out);
}

vel_error_t pgcp2_heap_get_array32(const pgcp2_message* message, uint16_t offset,
                                   pgcp2_const_array32_desc* out) {
    return describe_array<4>(message, offset, out);
}

vel_error_t pgcp2_heap_read_array32(const pgcp2_message* message, uint16_t offset,
                                    uint16_t* count, uint32_t* values) {
    return read_array(message, offset, count, values);
}

vel_error_t pgcp2_heap_read_uint32(const pgcp2_message* message, uint16_t offset, uint32_t* value) {
    // Stricter than the other readers: the offset must be a multiple of 4, matching where the
    // writer puts the value.
    if (!readable(message) || value == nullptr || !is_4_aligned(offset)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = body_reader(message);
    if (!r.has(offset, 4)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *value = r.be32_at(offset);
    return VEL_ERR_SUCCESS;
}

// Hands out a pointer into the body without copying. The terminator has been found inside the
// body, so the text can be used as a C string for as long as the message's body is kept unchanged.
vel_error_t pgcp2_heap_get_str(const pgcp2_message* message, uint16_t offset, const char** text,
                               size_t* length) {
    if (text == nullptr || length == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t n = 0;
    vel_error_t err = locate_text(message, offset, 1, &n);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    *text = reinterpret_cast<const char*>(pgcp2_message_get_const_body(message) + offset);
    *length = n;
    return VEL_ERR_SUCCESS;
}

vel_error_t pgcp2_heap_read_str(const pgcp2_message* message, uint16_t offset, char* buffer,
                                size_t* length) {
    // A capacity of 0 is refused because there would be no room for the terminator and *length - 1
    // below would wrap.
    if (buffer == nullptr || length == nullptr || *length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Emptied before the lookup, so that a failed read leaves a valid empty string; *length then
    // keeps its old value.
    buffer[0] = '\0';
    const char* text = nullptr;
    size_t n = 0;
    vel_error_t err = pgcp2_heap_get_str(message, offset, &text, &n);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Truncates to the buffer but reports the full length: with a capacity of 4, "hello" becomes
    // "hel" and *length is 5. A result not below the capacity therefore means the text was cut.
    size_t copy = n < *length - 1 ? n : *length - 1;
    std::memcpy(buffer, text, copy);
    buffer[copy] = '\0';
    *length = n;
    return VEL_ERR_SUCCESS;
}

vel_error_t pgcp2_heap_read_wcs32(const pgcp2_message* message, uint16_t offset, wchar_t* buffer,
                                  size_t* count) {
    if (buffer == nullptr || count == nullptr || *count == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    buffer[0] = 0;
    size_t n = 0;
    vel_error_t err = locate_text(message, offset, 4, &n);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_reader r = body_reader(message);
    r.seek(offset);
    // The capacity counts characters, not bytes, and includes the terminator. Unlike
    // pgcp2_heap_read_str, the count handed back is that of the characters copied, so a cut text
    // cannot be recognised from it: 5 characters read with a capacity of 4 give 3.
    size_t copy = n < *count - 1 ? n : *count - 1;
    for (size_t i = 0; i < copy; ++i) {
        buffer[i] = static_cast<wchar_t>(r.be32());
    }
    buffer[copy] = 0;
    *count = copy;
    return VEL_ERR_SUCCESS;
}

vel_error_t pgcp2_heap_read_fixed_raw(const pgcp2_message* message, uint16_t offset,
                                      uint16_t length, void* bytes) {
    // The body holds no length for this item, so the caller must know it; a range beyond the body
    // is therefore INVALIDPARAMETER rather than INVALIDDATA.
    if (!readable(message) || is_odd(offset) || length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = body_reader(message);
    if (!r.has(offset, length)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // With null bytes the call only checks that the range lies within the body.
    if (bytes != nullptr) {
        r.bytes_at(offset, bytes, length);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t pgcp2_heap_read_sized_raw(const pgcp2_message* message, uint16_t offset,
                                      uint16_t* length, void* bytes) {
    if (!readable(message) || length == nullptr || is_odd(offset)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = body_reader(message);
    if (!r.has(offset, 2)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // This is the stored length without the pad byte, so 5 bytes written read back as 5.
    uint16_t n = r.be16_at(offset);
    if (!r.has(offset + 2u, n)) {
        return VEL_ERR_INVALIDDATA;
    }
    // On entry *length is the buffer's capacity; at most that much is copied, while the stored
    // length is handed back. Null bytes ask for the length alone, so a caller can size its buffer
    // first.
    if (bytes != nullptr) {
        r.bytes_at(offset + 2u, bytes, n < *length ? n : *length);
    }
    *length = n;
    return VEL_ERR_SUCCESS;
}

vel_error_t pgcp2_heap_read_sockaddr(const pgcp2_message* message, uint16_t offset,
                                     vel_sockaddr* address) {
    if (!readable(message) || address == nullptr || is_odd(offset)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = body_reader(message);
    if (!r.has(offset, 2)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The family decides how long the item is, so only its 2 bytes are required up front and the
    // full 8 are checked once it turns out to be IPv4.
    switch (r.be16_at(offset)) {
        case VEL_AF_UNSPEC:
            std::memset(address, 0, sizeof *address);
            return vel_sockaddr_init_null(address);
        case VEL_AF_INET: {
            if (!r.has(offset, 8)) {
                return VEL_ERR_INVALIDDATA;
            }
            uint16_t port = r.be16_at(offset + 2u);
            uint32_t addr = r.be32_at(offset + 4u);
            return vel_sockaddr_init_inet(address, htonl(addr), port);
        }
        default:
            return VEL_ERR_INVALIDDATA;
    }
}
