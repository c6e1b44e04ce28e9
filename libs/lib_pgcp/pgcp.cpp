/*
 * Builds and reads PGCP messages: a fixed head, then a body that may hold an array of entries and
 * a heap of data reached by 16-bit offsets from the start of the message. Builders work on a
 * pgcp_packet_buf and grow the message through pgcp_set_msg_size, which keeps it within the
 * capacity and zeroes the new bytes. Readers take a bare head and bound themselves by its size
 * field, so a received message has to pass pgcp_verify_size first. Offsets stay in wire order
 * until a resolver converts them, and 0 stands for no data. Functions that return sizes, offsets
 * or pointers report failure as 0 or null.
 */
#include "libs/lib_pgcp/pgcp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/lib_pelix/px_log.h"
#include "platform/vel_wire.h"

// The tables are searched from the front by pgcp_code_name_find, so the order of rows does not
// matter unless a code appears twice, when the first row wins.
const pgcp_code_name k_pgcp_status_extended[] = {
    {0x00, "Request"},
    {0x01, "Success"},
    {0x0F, "Fail"},
    {0x10, "Version error"},
    {0x14, "Version major obsolete"},
    {0x15, "Version major too new"},
    {0x16, "Version minor obsolete"},
    {0x17, "Version minor too new"},
    {0x20, "Size error"},
    {0x21, "Size exceeds max"},
    {0x22, "Size packet too small"},
    {0x23, "Size packet too large"},
    {0x24, "Size opcode mismatch"},
    {0x30, "Opcode unrecognised"},
    {0x31, "Opcode unsupported"},
    {0x32, "Opcode invalid"},
    {0x40, "Status not request"},
    {0x41, "Status not response"},
    {0xF0, "System error"},
    {0xF1, "System not ready"},
    {0xF2, "System is read only"},
    {0xF3, "System config locked"},
};
const size_t k_pgcp_status_extended_count =
    sizeof k_pgcp_status_extended / sizeof k_pgcp_status_extended[0];
const pgcp_code_name k_pgcp_status_minimal[] = {
    {0x00, "Request"},
    {0x01, "Success"},
    {0x0F, "Fail"},
};
// This count is written out by hand, like the two below, and has to change together with its
// table.
const size_t k_pgcp_status_minimal_count = 3;
const pgcp_code_name k_pgcp_status_flag_extended[] = {{0x8000, "Warning"}};
const size_t k_pgcp_status_flag_extended_count = 1;
const pgcp_code_name k_pgcp_opcodes[] = {{0x0000, "Null"}, {0x000F, "Reset"}};
const size_t k_pgcp_opcodes_count = 2;

int g_pgcp_msg_recv_require_exact_size = 1;

namespace {

// The two bytes after the head of an array message are its capacity, at 10, and its count, at 11.
// The entries follow from 12.
constexpr uint16_t kCountOffset = 11;
constexpr uint16_t kCapacityOffset = 10;
// A shift of 15 means an alignment of 32768, the largest power of two that a 16-bit offset can
// express.
constexpr unsigned kMaxAlignShift = 15;

// The message as its size field bounds it, never less than its head.
vel_wire_reader message_reader(const pgcp_msg_head* msg) {
    // The reader knows only the size field and not the real length of the memory behind it.
    // Raising a smaller size to that of the head keeps the head fields readable in a message whose
    // size is not set yet.
    uint16_t size = pgcp_size(msg);
    return vel_wire_reader(msg, size < PGCP_HEAD_SIZE ? PGCP_HEAD_SIZE : size);
}

// Offsets and sizes are 16 bits: a larger capacity cannot be used.
uint16_t capacity_of(pgcp_packet_buf* buf) {
    // This call stores the default capacity when none is set, which is why the buffer cannot be
    // const here.
    uint64_t cap = pgcp_packet_buf_infer_size(buf);
    return cap > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(cap);
}

vel_wire_writer message_writer(pgcp_packet_buf* buf) {
    // Bounded by the capacity and not by the message size, since pgcp_set_msg_size writes its
    // zeros behind the current end before it raises the size.
    return vel_wire_writer(buf->message, capacity_of(buf));
}

// Rounds up to a multiple of 1 << k: 13 with k = 2 gives (13 + 3) & ~3 = 16. Callers pass 16-bit
// values and a k of at most 15, so the sum cannot overflow 32 bits.
uint32_t round_up(uint32_t value, unsigned k) {
    uint32_t mask = (1u << k) - 1;
    return (value + mask) & ~mask;
}

// Keeps offsets out of the head: a lower limit of 0 means anywhere in the body.
uint16_t lower_limit(uint16_t lower) {
    return lower < PGCP_HEAD_SIZE ? PGCP_HEAD_SIZE : lower;
}

// An offset below the lower limit or at or past the upper one is refused
// with the same line by every resolver.
bool in_range(const char* fn, uint16_t at, uint16_t low, uint16_t limit) {
    if (at < low || at >= limit) {
        px_log(PX_LOG_NOTICE, "%s: offset %u not in range %u .. %u", fn, at, low, limit);
        return false;
    }
    return true;
}

uint8_t count_of(pgcp_packet_buf* buf) {
    return pgcp_array_msg_count(pgcp_packet_buf_head(buf));
}

// The bytes of an entry of a buffer's array message, zeroed, within its size.
uint8_t* entry_in(pgcp_packet_buf* buf, unsigned i, uint16_t esize) {
    if (esize == 0) {
        return nullptr;
    }
    // With 4-byte entries, entry 2 lies at 12 + 8 = 20 and needs a message of at least 24 bytes.
    // Callers take the index from an 8-bit count, so the product fits 32 bits. Only the place is
    // worked out here; pgcp_array_msg_buffer_alloc_entry does the clearing.
    uint32_t at = PGCP_ARRAY_MSG_HEAD_SIZE + static_cast<uint32_t>(i) * esize;
    uint16_t size = pgcp_size(pgcp_packet_buf_head(buf));
    // A size field above the capacity describes bytes the buffer does not have, so no entry is
    // given out then.
    if (size > capacity_of(buf) || at + esize > size) {
        return nullptr;
    }
    return buf->message + at;
}

}  // namespace

const char* pgcp_code_name_find(const pgcp_code_name* table, size_t count, uint16_t code) {
    for (size_t i = 0; table != nullptr && i < count; ++i) {
        if (table[i].code == code) {
            return table[i].name;
        }
    }
    return nullptr;
}

// --- Head ------------------------------------------------------------------------------------

void pgcp_init(pgcp_msg_head* msg, uint16_t version, uint16_t seqnum, uint16_t opcode) {
    pgcp_set_version(msg, version);
    // A new message is a head without a body. The heap functions append at this size, so it has to
    // be set before they are used.
    pgcp_set_size(msg, PGCP_HEAD_SIZE);
    pgcp_set_seqnum(msg, seqnum);
    pgcp_set_opcode(msg, opcode);
    pgcp_set_status(msg, PGCP_STATUS_REQUEST);
}

// The head fields are byte arrays in big-endian order. Going through these accessors hides the
// byte order of the host and allows a message at any address.
uint16_t pgcp_version(const pgcp_msg_head* msg) { return vel_load_be16(msg->version); }
uint16_t pgcp_size(const pgcp_msg_head* msg) { return vel_load_be16(msg->size); }
uint16_t pgcp_seqnum(const pgcp_msg_head* msg) { return vel_load_be16(msg->seqnum); }
uint16_t pgcp_opcode(const pgcp_msg_head* msg) { return vel_load_be16(msg->opcode); }
uint16_t pgcp_status(const pgcp_msg_head* msg) { return vel_load_be16(msg->status); }
void pgcp_set_version(pgcp_msg_head* msg, uint16_t v) { vel_store_be16(msg->version, v); }
void pgcp_set_size(pgcp_msg_head* msg, uint16_t v) { vel_store_be16(msg->size, v); }
void pgcp_set_seqnum(pgcp_msg_head* msg, uint16_t v) { vel_store_be16(msg->seqnum, v); }
void pgcp_set_opcode(pgcp_msg_head* msg, uint16_t v) { vel_store_be16(msg->opcode, v); }
void pgcp_set_status(pgcp_msg_head* msg, uint16_t v) { vel_store_be16(msg->status, v); }

int pgcp_status_is_warning(const pgcp_msg_head* msg) {
    return (pgcp_status(msg) & PGCP_STATUS_FLAG_WARNING) != 0;
}

// The warning flag passes whatever code lies beneath it. A plain request status gives false,
// because it is neither a success nor a warning.
bool pgcp_status_is_not_error(const pgcp_msg_head* msg) {
    uint16_t status = pgcp_status(msg);
    return status == PGCP_STATUS_SUCCESS || (status & PGCP_STATUS_FLAG_WARNING) != 0;
}

void pgcp_set_warning(pgcp_msg_head* msg, uint16_t code) {
    // The mask ignores the flag bits, so only a success can turn into a warning. After code 0x12
    // the status is 0x8012, whose low bits no longer read as success, so a later warning does not
    // replace it and an error status is never softened.
    if ((pgcp_status(msg) & 0x0FFF) == PGCP_STATUS_SUCCESS) {
        pgcp_set_status(msg, static_cast<uint16_t>(code | PGCP_STATUS_FLAG_WARNING));
    }
}

// Returns the size the message claims, or 0 if that is below the head or above the bytes present.
// Extra bytes at the end are accepted: 20 bytes with a size field of 12 give 12, and the caller
// goes on with the 12.
uint16_t pgcp_verify_size(const void* msg, size_t len) {
    vel_wire_reader r(msg, len);
    uint16_t size = r.be16_at(2);
    if (!r.ok() || len < PGCP_HEAD_SIZE || size < PGCP_HEAD_SIZE || size > len) {
        return 0;
    }
    return size;
}

uint16_t pgcp_pkt_data_size(const pgcp_msg_head* msg) {
    uint16_t size = pgcp_size(msg);
    // A size below the head counts as no data; the subtraction would otherwise wrap to a large
    // number.
    return size < PGCP_HEAD_SIZE ? 0 : static_cast<uint16_t>(size - PGCP_HEAD_SIZE);
}

// Accepts either the packed hexadecimal form or a dotted one: "0x280C" and "2.8.12" both give
// 0x280C, as (2 << 12) | (8 << 8) | 12. Parts left out count as 0, so "2.8" gives 0x2800. Null or
// text that matches neither form gives 0.
uint16_t pgcp_version_from_string(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        unsigned long v = std::strtoul(text + 2, &end, 16);
        // When no digit follows the "0x", strtoul leaves end at its start and the text is tried in
        // the dotted form instead.
        if (end != text + 2) {
            return static_cast<uint16_t>(v);
        }
    }
    unsigned major = 0, minor = 0, patch = 0;
    if (std::sscanf(text, "%u.%u.%u", &major, &minor, &patch) < 1) {
        return 0;
    }
    // The minor number is cut to four bits and the patch number to eight, and the cast drops
    // whatever the major number has above its four: a patch of 300 is packed as 44.
    return static_cast<uint16_t>((major << 12) | ((minor & 0xF) << 8) | (patch & 0xFF));
}

// A status other than 0 marks a response. Version, sequence number and opcode have to be echoed
// unchanged, while the size is free to differ.
bool pgcp_is_response_to_msg(const pgcp_msg_head* resp, const pgcp_msg_head* req) {
    return pgcp_status(resp) != 0 && pgcp_status(req) == 0 &&
           pgcp_opcode(resp) == pgcp_opcode(req) && pgcp_seqnum(resp) == pgcp_seqnum(req) &&
           pgcp_version(resp) == pgcp_version(req);
}

int pgcp_init_response_to_msg(pgcp_msg_head* resp, const pgcp_msg_head* req) {
    // Copying the whole head carries over the version, sequence number and opcode that
    // pgcp_is_response_to_msg compares. memmove allows resp and req to be the same message, whose
    // request status is then overwritten.
    std::memmove(resp, req, sizeof *resp);
    pgcp_set_size(resp, PGCP_HEAD_SIZE);
    pgcp_set_status(resp, PGCP_STATUS_SUCCESS);
    return 1;
}

// --- Packet buffers and sizes ----------------------------------------------------------------

uint64_t pgcp_packet_buf_infer_size(pgcp_packet_buf* buf) {
    // A capacity of 0 means that none was chosen. The default is stored and not just returned, so
    // that later checks of the field see it too.
    if (buf->capacity == 0) {
        buf->capacity = PGCP_MAX_MESSAGE_SIZE;
    }
    return buf->capacity;
}

pgcp_packet_buf* pgcp_packet_buf_alloc(size_t n) {
    if (n > UINT16_MAX) {
        return nullptr;
    }
    if (n == 0) {
        n = PGCP_MAX_MESSAGE_SIZE;
    }
    // Never fewer bytes than the type declares, so that its message array is
    // all there whatever the capacity.
    size_t bytes = offsetof(pgcp_packet_buf, message) + n;
    if (bytes < sizeof(pgcp_packet_buf)) {
        bytes = sizeof(pgcp_packet_buf);
    }
    // The zeroed memory leaves the size field at 0, which pgcp_set_msg_size takes as no size set
    // yet.
    auto* buf = static_cast<pgcp_packet_buf*>(std::calloc(1, bytes));
    if (buf != nullptr) {
        // The capacity stays at the requested number even if more bytes were allocated above, so a
        // buffer of 16 refuses a 17-byte message.
        buf->capacity = n;
    }
    return buf;
}

void pgcp_packet_buf_free(pgcp_packet_buf* buf) {
    std::free(buf);
}

// Growing a message zeroes the bytes between the old and the new end: from 12 to 20 it clears 12
// to 19. Shrinking leaves the dropped bytes alone, but any later growth clears them before they
// become part of the message again. A size of 0 asks for the head alone, and a refused size leaves
// the message unchanged.
uint16_t pgcp_set_msg_size(pgcp_packet_buf* buf, uint16_t size) {
    uint16_t cap = capacity_of(buf);
    if (size == 0) {
        size = PGCP_HEAD_SIZE;
    }
    if (size < PGCP_HEAD_SIZE || size > cap) {
        return 0;
    }
    pgcp_msg_head* head = pgcp_packet_buf_head(buf);
    uint16_t old = pgcp_size(head);
    if (old < PGCP_HEAD_SIZE || old > cap) {
        old = PGCP_HEAD_SIZE;  // no size set yet: the whole body is new
    }
    if (size > old) {
        vel_wire_writer w = message_writer(buf);
        w.seek(old);
        w.zeros(static_cast<size_t>(size - old));
    }
    pgcp_set_size(head, size);
    return size;
}

uint16_t pgcp_set_data_size(pgcp_packet_buf* buf, uint16_t n) {
    // Added in 32 bits, because 65530 + 10 would wrap to 4 in 16 and look like a small size.
    uint32_t size = static_cast<uint32_t>(n) + PGCP_HEAD_SIZE;
    return size > UINT16_MAX ? 0 : pgcp_set_msg_size(buf, static_cast<uint16_t>(size));
}

// Counts from the current size field, so the size must have been set before: on a freshly
// allocated buffer the sum would be n alone.
uint16_t pgcp_increment_size(pgcp_packet_buf* buf, uint16_t n) {
    uint32_t size = static_cast<uint32_t>(pgcp_size(pgcp_packet_buf_head(buf))) + n;
    return size > UINT16_MAX ? 0 : pgcp_set_msg_size(buf, static_cast<uint16_t>(size));
}

// Tells whether a size saved earlier still marks a point inside the message, and returns it if so.
// It fails once the message has become shorter than the saved size, or when the saved size is
// below min.
uint16_t pgcp_packet_buf_size_cache_is_valid(const pgcp_packet_buf* buf, const uint16_t* saved,
                                             uint16_t min) {
    if (buf->capacity == 0 || saved == nullptr || *saved < PGCP_HEAD_SIZE ||
        *saved > pgcp_size(pgcp_packet_buf_head(buf)) || *saved < min) {
        return 0;
    }
    return *saved;
}

// Takes a message back to an earlier, smaller size, for instance after a failed series of
// allocations. With 20 saved and a size of 36, bytes 20 to 35 are cleared. Counts stored below the
// saved size are not lowered, so entries added since then have to be taken back separately.
uint16_t pgcp_packet_buf_size__restore(pgcp_packet_buf* buf, const uint16_t* saved) {
    if (buf->capacity == 0 || saved == nullptr || *saved < PGCP_HEAD_SIZE) {
        return 0;
    }
    pgcp_msg_head* head = pgcp_packet_buf_head(buf);
    uint16_t size = pgcp_size(head);
    if (*saved > size || size > capacity_of(buf)) {
        return 0;
    }
    vel_wire_writer w = message_writer(buf);
    w.seek(*saved);
    w.zeros(static_cast<size_t>(size - *saved));
    pgcp_set_size(head, *saved);
    return *saved;
}

// --- Offsets and the heap --------------------------------------------------------------------

const uint8_t* pgcp_offset_resolve_sized(const pgcp_msg_head* msg, pgcp_offset_t off,
                                         uint16_t lower, uint16_t upper, unsigned k, uint16_t min,
                                         uint16_t* avail) {
    static const char* const kFn = "pgcp_offset_resolve_sized";
    uint16_t at = pgcp_offset_from_wire(off);
    // Offset 0 means that there is no data, which is ordinary, so it returns without a log line.
    // The other refusals are logged.
    if (at == 0) {
        return nullptr;
    }
    uint16_t low = lower_limit(lower);
    // The window runs from low up to, but not including, limit. An upper bound can only narrow it
    // below the message size; with a size of 40 and no upper bound, offset 36 leaves 4 bytes.
    uint16_t limit = pgcp_size(msg);
    if (upper != 0 && upper < limit) {
        limit = upper;
    }
    if (upper != 0 && upper <= low) {
        px_log(PX_LOG_NOTICE, "%s: upper bound %u < lower bound %u", kFn, upper, low);
        return nullptr;
    }
    if (!in_range(kFn, at, low, limit)) {
        return nullptr;
    }
    uint16_t left = static_cast<uint16_t>(limit - at);
    if (left < min) {
        px_log(PX_LOG_NOTICE, "%s: max size %u < min size %u", kFn, left, min);
        return nullptr;
    }
    // The range of k is tested first because the shift is undefined for a large k; the log
    // arguments repeat the test for the same reason. Alignment is that of the offset within the
    // message, not of the address in memory.
    if (k > kMaxAlignShift || (at & ((1u << k) - 1)) != 0) {
        px_log(PX_LOG_NOTICE, "%s: offset %u mismatched alignment %u (%x)", kFn, at, k,
               k > kMaxAlignShift ? 0xFFFFu : (1u << k) - 1);
        return nullptr;
    }
    vel_wire_reader r = message_reader(msg);
    const uint8_t* p = r.span_at(at, left);
    // avail is written on success only, so a caller must not read it after a null result.
    if (p != nullptr && avail != nullptr) {
        *avail = left;
    }
    return p;
}

const uint8_t* pgcp_offset_resolve(const pgcp_msg_head* msg, pgcp_offset_t off, uint16_t lower,
                                   unsigned k, uint16_t min) {
    return pgcp_offset_resolve_sized(msg, off, lower, 0, k, min, nullptr);
}

// The string must end within the message, which lets callers use the result as an ordinary C
// string. The length excludes the terminator.
const char* pgcp_offset_resolve_str_len(const pgcp_msg_head* msg, pgcp_offset_t off,
                                        uint16_t lower, size_t* len) {
    static const char* const kFn = "pgcp_offset_resolve_str_len";
    uint16_t at = pgcp_offset_from_wire(off);
    if (at == 0) {
        return nullptr;
    }
    uint16_t size = pgcp_size(msg);
    // Passing this check makes size - at positive, so the lengths below cannot wrap.
    if (!in_range(kFn, at, lower_limit(lower), size)) {
        return nullptr;
    }
    vel_wire_reader r = message_reader(msg);
    const uint8_t* p = r.span_at(at, static_cast<size_t>(size - at));
    const void* nul = p != nullptr ? std::memchr(p, 0, static_cast<size_t>(size - at)) : nullptr;
    if (nul == nullptr) {
        px_log(PX_LOG_NOTICE, "%s: string offset %u does not terminate within packet len %u", kFn,
               at, static_cast<unsigned>(size - at));
        return nullptr;
    }
    if (len != nullptr) {
        *len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
    }
    return reinterpret_cast<const char*>(p);
}

const char* pgcp_get_string(const pgcp_msg_head* msg, pgcp_offset_t off, uint16_t lower,
                            uint16_t upper, size_t* len) {
    uint16_t avail = 0;
    // With an upper bound the terminator has to lie below it too, since avail ends there. A string
    // without one is refused here without a log line, unlike in pgcp_offset_resolve_str_len.
    const uint8_t* p = pgcp_offset_resolve_sized(msg, off, lower, upper, 0, 1, &avail);
    if (p == nullptr) {
        return nullptr;
    }
    const void* nul = std::memchr(p, 0, avail);
    if (nul == nullptr) {
        return nullptr;
    }
    if (len != nullptr) {
        *len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
    }
    return reinterpret_cast<const char*>(p);
}

pgcp_offset_t pgcp_offset_calculate(const void* base, const void* ptr) {
    auto b = reinterpret_cast<uintptr_t>(base);
    auto p = reinterpret_cast<uintptr_t>(ptr);
    // A pointer before the base, or too far behind it for 16 bits, yields the null offset. The
    // base itself also yields 0.
    if (p < b || p - b > UINT16_MAX) {
        return 0;
    }
    return pgcp_offset_to_wire(static_cast<uint16_t>(p - b));
}

// Appends n zeroed bytes at the end of the message, aligned to 1 << k. With a size of 13, k = 2
// and n = 6, three fill bytes lead to offset 16 and a new size of 22. The buffer is never moved,
// so pointers returned by earlier calls stay valid.
pgcp_offset_t pgcp_offset_allocate(pgcp_packet_buf* buf, uint16_t n, unsigned k, uint8_t** ptr) {
    if (n == 0 || k > kMaxAlignShift) {
        return 0;
    }
    uint16_t cap = capacity_of(buf);
    uint32_t size = pgcp_size(pgcp_packet_buf_head(buf));
    uint32_t at = round_up(size, k);
    // The fill goes in first, under the same rule as any size: a failed
    // allocation may leave it, zeroed.
    if (at > cap || (at != size && pgcp_set_msg_size(buf, static_cast<uint16_t>(at)) == 0)) {
        return 0;
    }
    // at is 32 bits wide, so the sum cannot wrap before it is compared with the capacity.
    if (at + n > cap || pgcp_set_msg_size(buf, static_cast<uint16_t>(at + n)) == 0) {
        return 0;
    }
    if (ptr != nullptr) {
        *ptr = buf->message + at;
    }
    return pgcp_offset_to_wire(static_cast<uint16_t>(at));
}

pgcp_offset_t pgcp_offset_allocate_data(pgcp_packet_buf* buf, uint16_t n, unsigned k,
                                        const void* src) {
    uint8_t* p = nullptr;
    pgcp_offset_t off = pgcp_offset_allocate(buf, n, k, &p);
    // Without a source the space is still allocated and keeps its zeros for the caller to fill.
    if (off != 0 && src != nullptr) {
        std::memcpy(p, src, n);
    }
    return off;
}

pgcp_offset_t pgcp_offset_allocate_string(pgcp_packet_buf* buf, const char* s) {
    // Null and empty strings take no space and become offset 0. pgcp_store_string differs: it
    // stores an empty string as a single terminator with an offset of its own.
    if (s == nullptr || s[0] == '\0') {
        return 0;
    }
    return pgcp_store_string(buf, s);
}

pgcp_offset_t pgcp_store_string(pgcp_packet_buf* buf, const char* s) {
    return pgcp_store_string_p(buf, s, nullptr);
}

pgcp_offset_t pgcp_store_string_p(pgcp_packet_buf* buf, const char* s, char** ptr) {
    if (s == nullptr) {
        return 0;
    }
    // The terminator is counted and copied, as the readers insist on finding it within the
    // message.
    size_t len = std::strlen(s) + 1;
    if (len > UINT16_MAX) {
        return 0;
    }
    uint8_t* p = nullptr;
    pgcp_offset_t off = pgcp_offset_allocate(buf, static_cast<uint16_t>(len), 0, &p);
    if (off == 0) {
        return 0;
    }
    std::memcpy(p, s, len);
    if (ptr != nullptr) {
        *ptr = reinterpret_cast<char*>(p);
    }
    return off;
}

uint8_t* pgcp_array_allocate(pgcp_packet_buf* buf, uint8_t n, uint16_t esize, unsigned k,
                             pgcp_offset_t* off) {
    if (n == 0 || k > kMaxAlignShift) {
        return nullptr;
    }
    // An array is a capacity byte, a count byte and then the elements, each padded to the
    // alignment. The header is widened so that the first element is aligned too: 3 elements of 6
    // bytes with k = 2 take a stride of 8 and a header of 4, in total 28. With 255 elements at
    // most, the product fits 32 bits.
    uint32_t stride = round_up(esize, k);
    uint32_t header = k < 2 ? 2 : (1u << k);
    uint32_t total = n * stride + header;
    if (total > UINT16_MAX) {
        return nullptr;
    }
    uint8_t* p = nullptr;
    pgcp_offset_t at = pgcp_offset_allocate(buf, static_cast<uint16_t>(total), k < 1 ? 1 : k, &p);
    if (at == 0) {
        return nullptr;
    }
    p[0] = n;  // the allocation came zeroed: count 0, elements empty
    if (off != nullptr) {
        *off = at;
    }
    return p;
}

pgcp_offset_t pgcp_offset_array_allocate_element(pgcp_packet_buf* buf, uint8_t* arr, uint16_t n,
                                                 unsigned k, uint8_t** ptr) {
    // Checked before allocating, so that a full array does not leave data on the heap that no
    // element points to.
    if (arr == nullptr || arr[1] >= arr[0]) {
        return 0;
    }
    pgcp_offset_t off = pgcp_offset_allocate(buf, n, k, ptr);
    if (off != 0) {
        pgcp_offset_array_add_element(arr, off);
    }
    return off;
}

uint8_t pgcp_offset_array_add_element(uint8_t* arr, pgcp_offset_t off) {
    if (arr == nullptr || arr[1] >= arr[0]) {
        return 0;
    }
    // The offsets lie two bytes apart straight after the two header bytes, so the second goes to
    // arr + 4. This layout requires an array allocated for 2-byte elements with a k of at most 1.
    // The offset is copied in wire order, without conversion.
    std::memcpy(arr + 2 + 2 * arr[1], &off, sizeof off);
    return ++arr[1];
}

void pgcp_offset_array_remove_last_element(pgcp_packet_buf* buf, uint8_t* arr) {
    (void)buf;
    if (arr == nullptr || arr[1] == 0) {
        return;
    }
    // Only the slot is cleared. The data it pointed to stays on the heap until the message is cut
    // back to a smaller size.
    --arr[1];
    std::memset(arr + 2 + 2 * arr[1], 0, 2);
}

const uint8_t* pgcp_offset_array_resolve(const pgcp_msg_head* msg, pgcp_offset_t off,
                                         uint16_t lower) {
    uint16_t avail = 0;
    const uint8_t* p = pgcp_offset_resolve_sized(msg, off, lower, 0, 1, 2, &avail);
    // The minimum of 2 makes both header bytes readable and keeps avail - 2 from going negative.
    // The check covers the count in p[1] and not the capacity in p[0], so readers must loop over
    // the count: with 8 bytes available, up to 3 offsets are accepted.
    if (p == nullptr || 2u * p[1] > static_cast<unsigned>(avail - 2)) {
        return nullptr;
    }
    return p;
}

// Returns -1 for a pointer before the message, 0 for one inside it and 1 for one at or past its
// end. The addresses are compared as integers, since the pointer may belong to another object.
int pgcp_packet_validate_ptr(const pgcp_msg_head* msg, const void* p) {
    auto base = reinterpret_cast<uintptr_t>(msg);
    auto at = reinterpret_cast<uintptr_t>(p);
    if (at < base) {
        return -1;
    }
    return at - base >= pgcp_size(msg) ? 1 : 0;
}

// The object must lie wholly behind the head and within the size. Comparing n with the bytes left,
// after the distance has been checked, avoids adding n to an address, which could overflow.
bool pgcp_packet_object_is_valid(const pgcp_msg_head* msg, const void* p, size_t n) {
    auto base = reinterpret_cast<uintptr_t>(msg);
    auto at = reinterpret_cast<uintptr_t>(p);
    return at >= base + PGCP_HEAD_SIZE && at - base <= pgcp_size(msg) &&
           n <= pgcp_size(msg) - (at - base);
}

// --- Array messages --------------------------------------------------------------------------

uint16_t pgcp_array_msg_init(pgcp_packet_buf* buf) {
    // Starts an array message that grows by one entry at a time with pgcp_array_msg_alloc_entry.
    // The two bytes are written explicitly because a buffer used before may keep old values there
    // when its size does not grow.
    uint16_t size = pgcp_set_data_size(buf, 2);
    if (size != 0) {
        vel_wire_writer w = message_writer(buf);
        w.u8_at(kCapacityOffset, 0);
        w.u8_at(kCountOffset, 0);
    }
    return size;
}

// Places the new entry at the current end of the message: at 12 with 4-byte entries, after which
// the size is 16. Entries are found by index times size, so nothing else may be appended between
// them. The count is one byte, which limits the array to 255 entries, and the growth leaves the
// new entry zeroed.
uint8_t* pgcp_array_msg_alloc_entry(pgcp_packet_buf* buf, uint16_t esize) {
    pgcp_msg_head* head = pgcp_packet_buf_head(buf);
    uint16_t size = pgcp_size(head);
    uint8_t count = count_of(buf);
    if (esize == 0 || size < PGCP_ARRAY_MSG_HEAD_SIZE || count == UINT8_MAX ||
        pgcp_increment_size(buf, esize) == 0) {
        return nullptr;
    }
    buf->message[kCountOffset] = static_cast<uint8_t>(count + 1);
    return buf->message + size;
}

uint16_t pgcp_array_msg_buffer_init(pgcp_packet_buf* buf, uint8_t capacity, uint16_t esize) {
    // Reserves room for all entries at once, so that heap data can follow them: 5 entries of 4
    // bytes give 22 data bytes and a message of 32, and the heap starts there.
    uint32_t data = 2u + static_cast<uint32_t>(capacity) * esize;
    if (data + PGCP_HEAD_SIZE > UINT16_MAX) {
        return 0;
    }
    uint16_t size = pgcp_set_data_size(buf, static_cast<uint16_t>(data));
    if (size == 0) {
        return 0;
    }
    // A buffer used before may hold old entries where the new ones go.
    vel_wire_writer w = message_writer(buf);
    w.seek(kCapacityOffset);
    w.u8(capacity);
    w.u8(0);
    w.zeros(data - 2);
    return size;
}

uint8_t* pgcp_array_msg_buffer_alloc_entry(pgcp_packet_buf* buf, uint16_t esize) {
    pgcp_msg_head* head = pgcp_packet_buf_head(buf);
    if (pgcp_size(head) < PGCP_ARRAY_MSG_HEAD_SIZE) {
        return nullptr;
    }
    // Takes the next reserved slot and leaves the message size alone. A message started by
    // pgcp_array_msg_init has a capacity of 0 and is therefore refused here.
    uint8_t count = buf->message[kCountOffset];
    if (count >= buf->message[kCapacityOffset]) {
        return nullptr;
    }
    uint8_t* entry = entry_in(buf, count, esize);
    if (entry == nullptr) {
        return nullptr;
    }
    std::memset(entry, 0, esize);
    buf->message[kCountOffset] = static_cast<uint8_t>(count + 1);
    return entry;
}

uint8_t* pgcp_array_msg_entry_at_index_mutable(pgcp_packet_buf* buf, unsigned i, uint16_t esize) {
    return i < count_of(buf) ? entry_in(buf, i, esize) : nullptr;
}

uint8_t pgcp_array_msg_decrement(pgcp_packet_buf* buf) {
    uint8_t count = count_of(buf);
    if (count == 0) {
        return 0;
    }
    // Only the count goes down; the message size and the bytes of the entry stay.
    // pgcp_array_msg_buffer_alloc_entry hands the same slot out again and clears it then.
    buf->message[kCountOffset] = static_cast<uint8_t>(count - 1);
    return static_cast<uint8_t>(count - 1);
}

uint8_t pgcp_array_msg_count(const pgcp_msg_head* msg) {
    vel_wire_reader r = message_reader(msg);
    uint8_t count = r.u8_at(kCountOffset);
    // A message too short to hold the count byte has no entries. Otherwise this is the number the
    // message claims, which its size need not bear out.
    return r.ok() ? count : 0;
}

const uint8_t* pgcp_array_msg_entry_at_index(const pgcp_msg_head* msg, unsigned i,
                                             uint16_t esize) {
    if (esize == 0 || i >= pgcp_array_msg_count(msg)) {
        return nullptr;
    }
    vel_wire_reader r = message_reader(msg);
    // The count alone does not prove that the entry is there. With a count of 3, 4-byte entries
    // and a size of 20, index 2 would need bytes 20 to 23 and gives null.
    return r.span_at(PGCP_ARRAY_MSG_HEAD_SIZE + static_cast<size_t>(i) * esize, esize);
}

// The end of the counted entries, which can lie beyond the size field if the count claims too
// much. The largest result, 12 + 255 * 65535, fits 32 bits.
uint32_t pgcp_array_msg_size(const pgcp_msg_head* msg, uint16_t esize) {
    return PGCP_ARRAY_MSG_HEAD_SIZE + static_cast<uint32_t>(pgcp_array_msg_count(msg)) * esize;
}

namespace {

// The heap of an array message starts after its entries; one that would
// start beyond what an offset reaches holds nothing.
uint16_t heap_start(const pgcp_msg_head* msg, uint16_t esize) {
    // Follows the count, not the capacity: 2 entries of 4 bytes put the start at 20. At the cap of
    // 65535 no offset is accepted, because it would have to be below a message size that is at
    // most 65535.
    uint32_t start = pgcp_array_msg_size(msg, esize);
    return start > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(start);
}

}  // namespace

const uint8_t* pgcp_array_msg_buffer_get_data(const pgcp_msg_head* msg, pgcp_offset_t off,
                                              uint16_t esize, unsigned k, uint16_t min) {
    return pgcp_offset_resolve(msg, off, heap_start(msg, esize), k, min);
}

const char* pgcp_array_msg_buffer_get_string(const pgcp_msg_head* msg, pgcp_offset_t off,
                                             uint16_t esize) {
    return pgcp_offset_resolve_str_len(msg, off, heap_start(msg, esize), nullptr);
}

// Reads an array message whose entries are themselves offsets. Each has to point behind the
// entries, to an even offset with at least min bytes after it.
const uint8_t* pgcp_array_msg_offset_at_index(const pgcp_msg_head* msg, unsigned i,
                                              uint16_t min) {
    const uint8_t* entry = pgcp_array_msg_entry_at_index(msg, i, 2);
    if (entry == nullptr) {
        return nullptr;
    }
    pgcp_offset_t off;
    std::memcpy(&off, entry, sizeof off);
    return pgcp_offset_resolve(msg, off, heap_start(msg, 2), 1, min);
}

// --- Property messages -----------------------------------------------------------------------

uint16_t pgcp_prop_key(const uint8_t* entry) {
    return vel_load_be16(entry);
}

uint16_t pgcp_prop_valint(const uint8_t* entry) {
    return vel_load_be16(entry + 2);
}

pgcp_offset_t pgcp_prop_offset(const uint8_t* entry) {
    pgcp_offset_t off;
    std::memcpy(&off, entry + 2, sizeof off);
    return off;
}

namespace {

// Returns the first entry that satisfies match, so of several with the same key only the first is
// found this way.
template <class Match>
const uint8_t* find_prop(const pgcp_msg_head* msg, Match match) {
    unsigned count = pgcp_array_msg_count(msg);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* entry = pgcp_array_msg_entry_at_index(msg, i, PGCP_PROP_SIZE);
        if (entry == nullptr) {
            return nullptr;  // the count claims more entries than the message holds
        }
        if (match(entry)) {
            return entry;
        }
    }
    return nullptr;
}

}  // namespace

// The whole key is compared, including the PGCP_PROP_KEY_HAS_DATA bit, so the same number with and
// without the bit is two different keys.
const uint8_t* pgcp_props_by_key(const pgcp_msg_head* msg, uint16_t key) {
    return find_prop(msg, [key](const uint8_t* e) { return pgcp_prop_key(e) == key; });
}

// Compares the second word of each entry whatever its key says, so the word of an entry with data,
// its offset, can match too.
const uint8_t* pgcp_props_by_valint(const pgcp_msg_head* msg, uint16_t value) {
    return find_prop(msg, [value](const uint8_t* e) { return pgcp_prop_valint(e) == value; });
}

uint8_t* pgcp_props_alloc(pgcp_packet_buf* buf, uint16_t key, uint16_t value_wire) {
    uint8_t* entry = pgcp_array_msg_buffer_alloc_entry(buf, PGCP_PROP_SIZE);
    if (entry != nullptr) {
        vel_store_be16(entry, key);
        // The value is stored as given and must already be in wire order, as an offset from
        // pgcp_offset_allocate_data is; the key is converted here.
        std::memcpy(entry + 2, &value_wire, sizeof value_wire);
    }
    return entry;
}

uint8_t* pgcp_props_alloc_data(pgcp_packet_buf* buf, uint16_t key, uint16_t n, unsigned k,
                               const void* src) {
    if ((key & PGCP_PROP_KEY_HAS_DATA) == 0) {
        return nullptr;
    }
    // The entry's room is checked first, so that no data goes onto the heap
    // for an entry that cannot be added.
    const pgcp_msg_head* head = pgcp_packet_buf_head(buf);
    uint8_t count = pgcp_array_msg_count(head);
    if (pgcp_size(head) < PGCP_ARRAY_MSG_HEAD_SIZE || count >= buf->message[kCapacityOffset] ||
        entry_in(buf, count, PGCP_PROP_SIZE) == nullptr) {
        return nullptr;
    }
    pgcp_offset_t off = pgcp_offset_allocate_data(buf, n, k, src);
    if (off == 0) {
        return nullptr;
    }
    // This cannot run out of room: the slot was checked above, and the heap allocation changes
    // neither the count nor the capacity byte.
    return pgcp_props_alloc(buf, key, off);
}

uint8_t* pgcp_props_avail_resp_alloc(pgcp_packet_buf* buf, uint16_t key, uint16_t flags) {
    // Grows the message by one entry, so it needs a message started with pgcp_array_msg_init and
    // no heap data after the entries. The flags are given in host order and converted, unlike the
    // value in pgcp_props_alloc.
    uint8_t* entry = pgcp_array_msg_alloc_entry(buf, PGCP_PROP_SIZE);
    if (entry != nullptr) {
        vel_store_be16(entry, key);
        vel_store_be16(entry + 2, flags);
    }
    return entry;
}

uint8_t* pgcp_props_query_alloc(pgcp_packet_buf* buf, uint16_t key) {
    // A query entry is the bare 2-byte key, so such a message has to be read with an entry size of
    // 2 and not PGCP_PROP_SIZE.
    uint8_t* entry = pgcp_array_msg_alloc_entry(buf, 2);
    if (entry != nullptr) {
        vel_store_be16(entry, key);
    }
    return entry;
}
