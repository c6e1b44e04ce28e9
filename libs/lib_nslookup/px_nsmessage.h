// DNS messages in the wire format of RFC 1035, for the DNS client
// (px_nslookup.h): one record that a question is written into before it is
// sent, and that an answer is received into and read back from, entry by
// entry. Writer and reader both go through the bounded wire cursor, so
// neither can pass the 1024-byte packet area.
//
// Reading is strict, as the bytes come from the network: a name stays below
// 256 characters, each compression pointer must point strictly before the
// run of labels it continues (so every jump goes backwards and a loop cannot
// be built) and at most PX_NS_MAX_POINTERS of them are followed; an A record
// has exactly 4 bytes of data, an SRV record at least 7 with its target
// inside the record; no entry passes the packet's end. Anything else is
// INVALIDDATA, and the caller drops the packet.
//
// Names are dotted text in which every label is followed by "." (a full
// name ends with "."; the root is "."); a label holding a dot or a zero byte
// is refused, as its text would read as another name.
//
// Ownership: the record is a plain value with its packet inside; the names
// an entry points to live in a work area the caller lends (valid until the
// next entry is read), its record data in the packet (valid until the next
// message). Threads: one record is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"

constexpr size_t PX_NSMESSAGE_PACKET_SIZE = 1024;
constexpr size_t PX_NSMESSAGE_HEADER_SIZE = 12;
constexpr size_t PX_NS_NAME_MAX = 255;  // characters of a dotted name
constexpr size_t PX_NS_NAME_SIZE = PX_NS_NAME_MAX + 1;
constexpr uint32_t PX_NSMESSAGE_DICTIONARY_SIZE = 18;
// An honest message compresses a name through a few pointers at most.
constexpr uint32_t PX_NS_MAX_POINTERS = 32;
// Room for the two names of one entry (its own and, for NS, CNAME, PTR and
// SRV, the one in its data).
constexpr size_t PX_NSMESSAGE_WORK_SIZE = 2 * PX_NS_NAME_SIZE;

// Record types and the class the client uses.
enum : uint16_t {
    PX_NS_TYPE_A = 1,
    PX_NS_TYPE_NS = 2,
    PX_NS_TYPE_CNAME = 5,
    PX_NS_TYPE_PTR = 12,
    PX_NS_TYPE_SRV = 33,
    PX_NS_TYPE_ANY = 255,
    PX_NS_CLASS_IN = 1,
};

// The header's flag word as it travels (bit 0 of RFC 1035 is the top bit).
enum : uint16_t {
    PX_NS_FLAG_QR = 0x8000,
    PX_NS_FLAG_OPCODE = 0x7800,
    PX_NS_FLAG_AA = 0x0400,
    PX_NS_FLAG_TC = 0x0200,
    PX_NS_FLAG_RD = 0x0100,
    PX_NS_FLAG_RA = 0x0080,
    PX_NS_FLAG_Z = 0x0070,
    PX_NS_FLAG_RCODE = 0x000F,
};

enum px_ns_section : uint32_t {
    PX_NS_SECTION_QUESTION = 0,
    PX_NS_SECTION_ANSWER = 1,
    PX_NS_SECTION_AUTHORITY = 2,
    PX_NS_SECTION_ADDITIONAL = 3,
};
constexpr uint32_t PX_NS_SECTION_COUNT = 4;

// One question or record read from a message. A question fills name, type
// and klass only.
struct px_nsrecord {
    px_ns_section section;
    const char* name;  // in the work area
    uint16_t type;
    uint16_t klass;
    uint32_t ttl;
    uint16_t rdlength;
    const uint8_t* rdata;  // in the packet
    // Decoded data: A gives ip; NS, CNAME and PTR give target; SRV gives
    // priority, weight, port and target. Zero (null) for other types.
    uint32_t ip;  // host order
    const char* target;
    uint16_t priority;
    uint16_t weight;
    uint16_t port;
};

struct px_nsmessage {
    size_t cursor;  // read position, or write position
    uint16_t id;
    uint16_t flags;  // PX_NS_FLAG_*
    px_ns_section section;  // of the entry read last
    // Writing: where names already written begin, to point back to.
    uint16_t dictionary[PX_NSMESSAGE_DICTIONARY_SIZE];
    uint32_t dictionary_count;
    size_t packet_length;  // bytes received, or written
    // Question, answer, authority, additional: written so far, or left to read.
    uint16_t counts[PX_NS_SECTION_COUNT];
    // Writing: the record whose data is still to come (0: none), and what
    // to fall back to when its data does not fit.
    size_t open_record_at;
    uint32_t open_record_dictionary;
    px_ns_section open_record_section;
    uint32_t failed;  // reading: a malformed entry was met
    char* work;
    size_t work_used;
    size_t work_size;
    uint8_t packet[PX_NSMESSAGE_PACKET_SIZE];
};

// --- The send and receive layer ------------------------------------------------------------

// Clears the record and its packet; no work area.
void px_nssupport_init_message(px_nsmessage* message);
// Lends the work area that entries are read into.
void px_nssupport_set_work_area(px_nsmessage* message, char* area, size_t size);
// Writes the header and sends the message in one datagram; TRUNCATED when
// the system sent less, INVALIDSTATE when a record still lacks its data.
// Receiving clears the record and takes one datagram of at most 1024 bytes
// (a longer one is cut) and its sender; the header is not read yet.
[[nodiscard]] vel_error_t px_nssupport_send_message(vel_socket_t socket, const vel_sockaddr* address,
                                                    px_nsmessage* message);
[[nodiscard]] vel_error_t px_nssupport_recv_message(vel_socket_t socket, px_nsmessage* message,
                                                    vel_sockaddr* from);

// --- Writing --------------------------------------------------------------------------------

// Each append is NOMEMORY when the packet is full (nothing of it stays
// written) and INVALIDPARAMETER for a name that is no dotted name of at most
// 255 characters with labels of 1 to 63. A record head must be followed by
// exactly one message_rdata_* before the next entry.
[[nodiscard]] vel_error_t message_qd(px_nsmessage* message, const char* name, uint16_t type,
                                     uint16_t klass);
[[nodiscard]] vel_error_t message_an(px_nsmessage* message, const char* name, uint16_t type,
                                     uint16_t klass, uint32_t ttl);
[[nodiscard]] vel_error_t message_ns(px_nsmessage* message, const char* name, uint16_t type,
                                     uint16_t klass, uint32_t ttl);
[[nodiscard]] vel_error_t message_ar(px_nsmessage* message, const char* name, uint16_t type,
                                     uint16_t klass, uint32_t ttl);
[[nodiscard]] vel_error_t message_rdata_long(px_nsmessage* message, uint32_t value);
// addr in network order.
[[nodiscard]] vel_error_t message_rdata_ip(px_nsmessage* message, uint32_t addr);
[[nodiscard]] vel_error_t message_rdata_name(px_nsmessage* message, const char* name);
// The target is written without compression (RFC 2782).
[[nodiscard]] vel_error_t message_rdata_srv(px_nsmessage* message, uint16_t priority,
                                            uint16_t weight, uint16_t port, const char* target);
[[nodiscard]] vel_error_t message_rdata_raw(px_nsmessage* message, const void* data,
                                            uint16_t length);
// Writes the 12-byte header (id, flags, the four counts) and returns the packet.
const uint8_t* message_packet(px_nsmessage* message);
// Bytes written, the header included (12 when nothing was appended).
size_t message_packet_len(const px_nsmessage* message);

// --- Reading --------------------------------------------------------------------------------

// Reads the header of the `length` bytes received into the packet (at most
// its size); the cursor moves past it. INVALIDDATA for fewer than 12 bytes.
[[nodiscard]] vel_error_t message_parse_head(px_nsmessage* message, size_t length);
// Reads the next question or record into *entry: SUCCESS, DONE when every
// section has been read, INVALIDDATA for a malformed entry (and from then
// on), NOMEMORY when its names do not fit the work area.
[[nodiscard]] vel_error_t message_parse_next(px_nsmessage* message, px_nsrecord* entry);

// --- Names ----------------------------------------------------------------------------------

// True for a dotted name the writer takes: at most 255 characters, labels
// of 1 to 63 characters.
bool px_ns_name_is_valid(const char* name);
// True when both name the same: letter case and one trailing "." on either
// side do not count.
bool px_ns_name_equal(const char* a, const char* b);
