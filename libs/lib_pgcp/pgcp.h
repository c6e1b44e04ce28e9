// PGCP messages: a datagram request/response protocol. Every message starts
// with a 10-byte big-endian head; a body may follow, whose variable parts
// (strings, arrays, data) lie on a heap behind the fixed fields and are
// addressed by 16-bit byte offsets from the start of the message.
//
//   head    0 u16 version   2 u16 size (head included)   4 u16 sequence number
//           6 u16 opcode    8 u16 status (0 in a request; code in the low 12
//                                 bits and flags in the top 4 in a response)
//   array message body  10 u8 capacity  11 u8 count  12.. fixed-size entries,
//                       then the heap
//   property entry      {u16 key, u16 value}; with key bit 0x8000 the value
//                       is the offset of the property's data on the heap
//
// Offsets travel as pgcp_offset_t in wire order: writers hand them back as
// they go into a field, readers take them as read from one, so an offset is
// copied into a field without conversion. Offset 0 means "absent".
//
// Writers take a pgcp_packet_buf (they need its capacity) and never write
// past it; every byte that no field fills is zero, so no stale memory goes
// out. They report lack of room with 0 or null and leave the message as it
// was (apart from alignment fill). Readers take the head and read nothing
// at or past the message's size field: the caller guarantees that the
// message holds that many bytes (pgcp_msg_recv and pgcp_verify_size do).
// Every read and write goes through the platform's bounded wire cursor.
//
// Ownership: nothing here keeps state but one process-wide switch and the
// constant tables; every function works on the caller's memory.
// Threads: any thread, one buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/vel_wire.h"

constexpr uint16_t PGCP_HEAD_SIZE = 10;
// The largest message accepted on receive and the default capacity.
constexpr uint16_t PGCP_MAX_MESSAGE_SIZE = 1400;
constexpr uint16_t PGCP_ARRAY_MSG_HEAD_SIZE = 12;

// Status codes (low 12 bits) and the one flag.
enum : uint16_t {
    PGCP_STATUS_REQUEST = 0x00,
    PGCP_STATUS_SUCCESS = 0x01,
    PGCP_STATUS_FAIL = 0x0F,
    PGCP_STATUS_VERSION_ERROR = 0x10,
    PGCP_STATUS_VERSION_MAJOR_OBSOLETE = 0x14,
    PGCP_STATUS_VERSION_MAJOR_TOO_NEW = 0x15,
    PGCP_STATUS_VERSION_MINOR_OBSOLETE = 0x16,
    PGCP_STATUS_VERSION_MINOR_TOO_NEW = 0x17,
    PGCP_STATUS_SIZE_ERROR = 0x20,
    PGCP_STATUS_SIZE_EXCEEDS_MAX = 0x21,
    PGCP_STATUS_SIZE_PACKET_TOO_SMALL = 0x22,
    PGCP_STATUS_SIZE_PACKET_TOO_LARGE = 0x23,
    PGCP_STATUS_SIZE_OPCODE_MISMATCH = 0x24,
    PGCP_STATUS_OPCODE_UNRECOGNISED = 0x30,
    PGCP_STATUS_OPCODE_UNSUPPORTED = 0x31,
    PGCP_STATUS_OPCODE_INVALID = 0x32,
    PGCP_STATUS_STATUS_NOT_REQUEST = 0x40,
    PGCP_STATUS_STATUS_NOT_RESPONSE = 0x41,
    PGCP_STATUS_SYSTEM_ERROR = 0xF0,
    PGCP_STATUS_SYSTEM_NOT_READY = 0xF1,
    PGCP_STATUS_SYSTEM_READ_ONLY = 0xF2,
    PGCP_STATUS_SYSTEM_CONFIG_LOCKED = 0xF3,
    PGCP_STATUS_FLAG_WARNING = 0x8000,
};

enum : uint16_t {
    PGCP_OPCODE_NULL = 0x0000,
    PGCP_OPCODE_RESET = 0x000F,
};

// Key bit of a property whose value is the offset of its data.
constexpr uint16_t PGCP_PROP_KEY_HAS_DATA = 0x8000;
// Availability flags of a property.
constexpr uint16_t PGCP_PROP_AVAIL_READ = 0x0001;
constexpr uint16_t PGCP_PROP_AVAIL_WRITE = 0x0002;

struct pgcp_code_name {
    uint16_t code;
    const char* name;
};
extern const pgcp_code_name k_pgcp_status_extended[];
extern const size_t k_pgcp_status_extended_count;
extern const pgcp_code_name k_pgcp_status_minimal[];  // the first three rows
extern const size_t k_pgcp_status_minimal_count;
extern const pgcp_code_name k_pgcp_status_flag_extended[];  // 0x8000 "Warning"
extern const size_t k_pgcp_status_flag_extended_count;
extern const pgcp_code_name k_pgcp_opcodes[];  // "Null", "Reset"
extern const size_t k_pgcp_opcodes_count;
// The name of code in a table, or null.
const char* pgcp_code_name_find(const pgcp_code_name* table, size_t count, uint16_t code);

// While set (the initial value, never changed by the system), a datagram
// longer than its size field is refused.
extern int g_pgcp_msg_recv_require_exact_size;

// The head, in wire layout.
struct pgcp_msg_head {
    uint8_t version[2];
    uint8_t size[2];
    uint8_t seqnum[2];
    uint8_t opcode[2];
    uint8_t status[2];
};
static_assert(sizeof(pgcp_msg_head) == PGCP_HEAD_SIZE, "the head is 10 bytes");

// A message with its room. A buffer from pgcp_packet_buf_alloc has at least
// the bytes this type declares; capacity 0 means 1400, stored by the first
// writer that meets it.
struct pgcp_packet_buf {
    uint64_t capacity;
    uint8_t message[PGCP_MAX_MESSAGE_SIZE];
};

typedef uint16_t pgcp_offset_t;  // in wire order

// An offset from host order into the wire order it is held in, and back.
inline pgcp_offset_t pgcp_offset_to_wire(uint16_t offset) {
    uint8_t b[2];
    vel_store_be16(b, offset);
    pgcp_offset_t wire;
    std::memcpy(&wire, b, sizeof wire);
    return wire;
}
inline uint16_t pgcp_offset_from_wire(pgcp_offset_t wire) {
    uint8_t b[2];
    std::memcpy(b, &wire, sizeof b);
    return vel_load_be16(b);
}

inline pgcp_msg_head* pgcp_packet_buf_head(pgcp_packet_buf* buf) {
    return reinterpret_cast<pgcp_msg_head*>(buf->message);
}
inline const pgcp_msg_head* pgcp_packet_buf_head(const pgcp_packet_buf* buf) {
    return reinterpret_cast<const pgcp_msg_head*>(buf->message);
}

// --- Head ------------------------------------------------------------------------------------

// Size 10, status 0.
void pgcp_init(pgcp_msg_head* msg, uint16_t version, uint16_t seqnum, uint16_t opcode);
uint16_t pgcp_version(const pgcp_msg_head* msg);
uint16_t pgcp_size(const pgcp_msg_head* msg);
uint16_t pgcp_seqnum(const pgcp_msg_head* msg);
uint16_t pgcp_opcode(const pgcp_msg_head* msg);
uint16_t pgcp_status(const pgcp_msg_head* msg);
void pgcp_set_version(pgcp_msg_head* msg, uint16_t version);
void pgcp_set_size(pgcp_msg_head* msg, uint16_t size);
void pgcp_set_seqnum(pgcp_msg_head* msg, uint16_t seqnum);
void pgcp_set_opcode(pgcp_msg_head* msg, uint16_t opcode);
void pgcp_set_status(pgcp_msg_head* msg, uint16_t status);

int pgcp_status_is_warning(const pgcp_msg_head* msg);
// Success (exactly 0x0001), or anything flagged Warning.
bool pgcp_status_is_not_error(const pgcp_msg_head* msg);
// A successful status (whatever its flags) becomes code | Warning; any
// other is left.
void pgcp_set_warning(pgcp_msg_head* msg, uint16_t code);

// The size field when len bytes hold a head and at least the size field's
// bytes, and the size field covers a head; 0 otherwise. msg may hold fewer
// than 10 bytes: only len of them are read.
uint16_t pgcp_verify_size(const void* msg, size_t len);
// size - 10 (0 for a size field below 10).
uint16_t pgcp_pkt_data_size(const pgcp_msg_head* msg);

// "0x" and hex digits: that number; else "major.minor.patch" as
// (major << 12) | ((minor & 0xF) << 8) | (patch & 0xFF), missing parts 0;
// 0 when nothing matches.
uint16_t pgcp_version_from_string(const char* text);

// resp's status is non-zero, req's is 0, and opcode, sequence number and
// version agree.
bool pgcp_is_response_to_msg(const pgcp_msg_head* resp, const pgcp_msg_head* req);
// req's head with size 10 and status Success; returns 1.
int pgcp_init_response_to_msg(pgcp_msg_head* resp, const pgcp_msg_head* req);

// --- Packet buffers and sizes ----------------------------------------------------------------

// The capacity, storing 1400 first when it is 0.
uint64_t pgcp_packet_buf_infer_size(pgcp_packet_buf* buf);
// Capacity n (0: 1400), zero-filled; free it with pgcp_packet_buf_free.
// Null when out of memory or n is above what a size field can say.
pgcp_packet_buf* pgcp_packet_buf_alloc(size_t n);
void pgcp_packet_buf_free(pgcp_packet_buf* buf);

// Size 0 means 10. Refuses (0, size unchanged) a size above the capacity or
// below a head. Bytes the message grows by are zeroed. Returns the size set.
uint16_t pgcp_set_msg_size(pgcp_packet_buf* buf, uint16_t size);
uint16_t pgcp_set_data_size(pgcp_packet_buf* buf, uint16_t n);
uint16_t pgcp_increment_size(pgcp_packet_buf* buf, uint16_t n);
// For a writer that notes the size, tries to append optional parts and
// rolls back: the saved size when the capacity is set, saved is not 0,
// 10 <= saved <= the current size and saved >= min; else 0.
uint16_t pgcp_packet_buf_size_cache_is_valid(const pgcp_packet_buf* buf, const uint16_t* saved,
                                             uint16_t min);
// Under the first three of those conditions sets the size back to the
// saved one and returns it (the bytes given up are zeroed); else 0.
uint16_t pgcp_packet_buf_size__restore(pgcp_packet_buf* buf, const uint16_t* saved);

// --- Offsets and the heap --------------------------------------------------------------------

// The byte at off, when off lies in [max(lower, 10), limit) with limit the
// size lowered to upper (when upper is not 0), at least min bytes remain up
// to limit, and off is a multiple of 2^k. avail (optional) gets the bytes
// from off to limit. Null otherwise, with a Notice log line (offset 0:
// silently).
const uint8_t* pgcp_offset_resolve_sized(const pgcp_msg_head* msg, pgcp_offset_t off,
                                         uint16_t lower, uint16_t upper, unsigned k, uint16_t min,
                                         uint16_t* avail);
const uint8_t* pgcp_offset_resolve(const pgcp_msg_head* msg, pgcp_offset_t off, uint16_t lower,
                                   unsigned k, uint16_t min);
// A string that ends with a NUL before the end of the message; len
// (optional) gets its length.
const char* pgcp_offset_resolve_str_len(const pgcp_msg_head* msg, pgcp_offset_t off,
                                        uint16_t lower, size_t* len);
// As pgcp_offset_resolve_sized with alignment 1 and minimum 1; a string
// without its NUL in the bytes available gives null, silently.
const char* pgcp_get_string(const pgcp_msg_head* msg, pgcp_offset_t off, uint16_t lower,
                            uint16_t upper, size_t* len);

// The wire-order offset of ptr from base; 0 when ptr lies before base or
// further than an offset reaches.
pgcp_offset_t pgcp_offset_calculate(const void* base, const void* ptr);
// n bytes (zeroed) at the end of the message, aligned to 2^k (the fill is
// zero too); their offset, and their address in ptr when asked. 0 for n = 0
// or no room.
pgcp_offset_t pgcp_offset_allocate(pgcp_packet_buf* buf, uint16_t n, unsigned k, uint8_t** ptr);
pgcp_offset_t pgcp_offset_allocate_data(pgcp_packet_buf* buf, uint16_t n, unsigned k,
                                        const void* src);
// s with its NUL, no alignment; null or empty s gives 0.
pgcp_offset_t pgcp_offset_allocate_string(pgcp_packet_buf* buf, const char* s);
// s with its NUL (an empty s takes one byte); null s gives 0.
pgcp_offset_t pgcp_store_string(pgcp_packet_buf* buf, const char* s);
pgcp_offset_t pgcp_store_string_p(pgcp_packet_buf* buf, const char* s, char** ptr);

// An array of n elements: u8 capacity, u8 count, then n elements whose
// stride is esize rounded up to 2^k, after a header of 2 bytes (k < 2) or
// 2^k; aligned to at least 2, zero-filled, capacity set. Its address, and
// its offset in off. Null for n = 0 or no room.
uint8_t* pgcp_array_allocate(pgcp_packet_buf* buf, uint8_t n, uint16_t esize, unsigned k,
                             pgcp_offset_t* off);
// An array of offsets (element size 2, alignment 2) in which each element
// is allocated on the heap: when count < capacity, allocates n bytes, stores
// their offset in the next slot and counts it. The offset, or 0.
pgcp_offset_t pgcp_offset_array_allocate_element(pgcp_packet_buf* buf, uint8_t* arr, uint16_t n,
                                                 unsigned k, uint8_t** ptr);
// Stores off in the next slot; the new count, or 0 when full.
uint8_t pgcp_offset_array_add_element(uint8_t* arr, pgcp_offset_t off);
void pgcp_offset_array_remove_last_element(pgcp_packet_buf* buf, uint8_t* arr);
// An offset array whose count of offsets fits in the message.
const uint8_t* pgcp_offset_array_resolve(const pgcp_msg_head* msg, pgcp_offset_t off,
                                         uint16_t lower);
// -1 when p lies before the message, 1 at or past its size, else 0.
int pgcp_packet_validate_ptr(const pgcp_msg_head* msg, const void* p);
// p lies at or after the body and p + n within the size.
bool pgcp_packet_object_is_valid(const pgcp_msg_head* msg, const void* p, size_t n);

// --- Array messages --------------------------------------------------------------------------

// The growing form: data size 2, capacity and count 0; the size.
uint16_t pgcp_array_msg_init(pgcp_packet_buf* buf);
// Grows the size by esize; the zeroed new entry, counted. Null without room
// or with 255 entries.
uint8_t* pgcp_array_msg_alloc_entry(pgcp_packet_buf* buf, uint16_t esize);
// The fixed form: room for capacity entries reserved and zeroed; the size,
// or 0.
uint16_t pgcp_array_msg_buffer_init(pgcp_packet_buf* buf, uint8_t capacity, uint16_t esize);
uint8_t* pgcp_array_msg_buffer_alloc_entry(pgcp_packet_buf* buf, uint16_t esize);
uint8_t* pgcp_array_msg_entry_at_index_mutable(pgcp_packet_buf* buf, unsigned i, uint16_t esize);
// The count after taking one away (0 stays 0).
uint8_t pgcp_array_msg_decrement(pgcp_packet_buf* buf);

// 0 for a message too short to hold the count.
uint8_t pgcp_array_msg_count(const pgcp_msg_head* msg);
// Entry i when i < count and the entry lies within the size; else null.
const uint8_t* pgcp_array_msg_entry_at_index(const pgcp_msg_head* msg, unsigned i,
                                             uint16_t esize);
// 12 + count × esize: where the heap starts.
uint32_t pgcp_array_msg_size(const pgcp_msg_head* msg, uint16_t esize);
const uint8_t* pgcp_array_msg_buffer_get_data(const pgcp_msg_head* msg, pgcp_offset_t off,
                                              uint16_t esize, unsigned k, uint16_t min);
const char* pgcp_array_msg_buffer_get_string(const pgcp_msg_head* msg, pgcp_offset_t off,
                                             uint16_t esize);
// The entries are offsets: resolves entry i's offset on the heap after them.
const uint8_t* pgcp_array_msg_offset_at_index(const pgcp_msg_head* msg, unsigned i,
                                              uint16_t min);

// --- Property messages -----------------------------------------------------------------------

constexpr uint16_t PGCP_PROP_SIZE = 4;

uint16_t pgcp_prop_key(const uint8_t* entry);
uint16_t pgcp_prop_valint(const uint8_t* entry);
pgcp_offset_t pgcp_prop_offset(const uint8_t* entry);
// The first entry with that key (or value); null when none.
const uint8_t* pgcp_props_by_key(const pgcp_msg_head* msg, uint16_t key);
const uint8_t* pgcp_props_by_valint(const pgcp_msg_head* msg, uint16_t value);
// The next entry of a fixed array message: key big-endian, value stored as
// passed (callers pass it in wire order).
uint8_t* pgcp_props_alloc(pgcp_packet_buf* buf, uint16_t key, uint16_t value_wire);
// For a key with the data bit only: n bytes of data on the heap, then the
// entry {key, their offset}. Null otherwise or without room (nothing added).
uint8_t* pgcp_props_alloc_data(pgcp_packet_buf* buf, uint16_t key, uint16_t n, unsigned k,
                               const void* src);
// {key, flags} appended to a growing array message.
uint8_t* pgcp_props_avail_resp_alloc(pgcp_packet_buf* buf, uint16_t key, uint16_t flags);
// A 2-byte key appended to a growing array message.
uint8_t* pgcp_props_query_alloc(pgcp_packet_buf* buf, uint16_t key);
