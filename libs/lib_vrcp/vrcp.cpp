/*
 * Builds and reads the bodies of VRCP messages inside PGCP packets. An init function sets the
 * message's size and lays out the fixed part, setters and adders then fill fields or append
 * records to the heap behind it, and readers follow the 16-bit offsets back to those records. Init
 * must therefore run before the setters of the same message. State lives in the caller's buffer:
 * the size field bounds the readers and nearly all writers, so it has to be right before a body is
 * touched. Heap offsets are kept in wire order and converted just where they serve as positions.
 */
#include "libs/lib_vrcp/vrcp.h"

#include <cstdio>
#include <cstring>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_interface.h"
#include "platform/vel_wire.h"

// The IPv6 address that vrcp_sockaddr_is_zero_addr compares with.
const uint8_t k_vrcp_sockaddr_inaddr6_zero[16] = {};

namespace {

// Offsets of the bodies' fixed fields.
constexpr size_t kBody = PGCP_HEAD_SIZE;
// 10 bytes of head, eleven 16-bit fields up to 32, the 32-bit status up to 36, then 12 more bytes.
constexpr uint16_t kNodeQuerySize = 48;
constexpr uint16_t kIdentitySize = 124;
// The identity parts adjoin, so moving one moves the rest: names block at 28 (5 words, to 38),
// versions block at 40 (10 words, to 60), then two name fields of 32 bytes at 60 and 92, which end
// at 124.
constexpr uint16_t kIdentityNames = 28;
constexpr uint16_t kIdentityVersions = 40;
constexpr uint16_t kIdentityFirstName = 60;
constexpr uint16_t kIdentitySecondName = 92;
constexpr uint16_t kSoftLimitsSize = 32;
// The record starts at 16 and takes 16 bytes, which gives the message size of 32.
constexpr uint16_t kSoftLimitsRecord = 16;

// Bounded by the size field in the head, not by the buffer's capacity, so the head must be filled
// in before this is used.
vel_wire_reader reader(const pgcp_msg_head* msg) {
    return vel_wire_reader(msg, pgcp_size(msg));
}

// Bounded by the room in the buffer rather than by the message's current size, unlike body_writer.
vel_wire_writer writer(pgcp_packet_buf* buf) {
    return vel_wire_writer(buf->message, static_cast<size_t>(pgcp_packet_buf_infer_size(buf)));
}

// The message's bytes up to its size field, for writers that fill fields
// of a body laid out already.
vel_wire_writer body_writer(pgcp_packet_buf* buf) {
    // The bound is the size at this moment. After a heap allocation take a new writer, or the
    // added record may lie beyond the old bound.
    pgcp_packet_buf_infer_size(buf);
    return vel_wire_writer(buf->message, pgcp_size(pgcp_packet_buf_head(buf)));
}

// The pointer must lie inside the same message, as those returned by the offset resolvers do.
size_t offset_of(const pgcp_msg_head* msg, const uint8_t* p) {
    return static_cast<size_t>(p - reinterpret_cast<const uint8_t*>(msg));
}

// A field that exists from a version on: 0 in older messages and where the
// message ends before it.
uint16_t field16(const pgcp_msg_head* msg, size_t offset, uint16_t since = 0) {
    // A since of 0 means that the field has no version requirement.
    if (since != 0 && pgcp_version(msg) < since) {
        return 0;
    }
    vel_wire_reader r = reader(msg);
    return r.be16_at(offset);
}

}  // namespace

// --- Head and labels --------------------------------------------------------------------------

void vrcp_msg_head_init(pgcp_msg_head* msg, uint16_t seqnum, uint16_t opcode) {
    pgcp_init(msg, k_vrcp_version_curr, seqnum, opcode);
}

// The version given here decides what the readers show: with 0x2500 in the head,
// vrcp_node_query_tx_max_bund returns 0 even if the body holds a value.
void vrcp_msg_head_init_vers(pgcp_msg_head* msg, uint16_t version, uint16_t seqnum,
                             uint16_t opcode) {
    pgcp_init(msg, version, seqnum, opcode);
}

bool vrcp_is_valid_label(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    // The terminator must turn up within the first 32 bytes: 31 characters put it at index 31 and
    // pass, while 32 characters run out of the loop and fail.
    for (size_t i = 0; i < VRCP_LABEL_SIZE; ++i) {
        const char c = text[i];
        if (c == '\0') {
            return true;
        }
        if (c == '.' || c == '=' || c == '@') {
            return false;
        }
    }
    return false;  // no room for the terminator
}

bool vrcp_node_relabel_req_init(pgcp_packet_buf* buf, const char* label) {
    const char* text = label != nullptr ? label : "";
    // strnlen stops at 32, so an overlong text gives n = 33 and is refused below without being
    // read further. "abcd" gives n = 5 with its NUL, and a message of 15 bytes.
    const size_t n = strnlen(text, VRCP_LABEL_SIZE) + 1;
    // Checked before the size is set, so that a refused label leaves the message as it was.
    if (n > VRCP_LABEL_SIZE || kBody + n > pgcp_packet_buf_infer_size(buf)) {
        return false;
    }
    if (pgcp_set_data_size(buf, static_cast<uint16_t>(n)) == 0) {
        return false;
    }
    vel_wire_writer w = writer(buf);
    // The terminator was counted in n and goes out with the text.
    return w.bytes_at(kBody, text, n);
}

// --- Node query response ----------------------------------------------------------------------

pgcp_msg_head* vrcp_node_query_response_init(pgcp_packet_buf* buf, uint16_t tx_channels,
                                             uint16_t rx_channels, uint16_t tx_aliases,
                                             uint16_t tx_slots, uint16_t rx_slots,
                                             uint16_t tx_max_bundles, uint16_t rx_max_bundles,
                                             uint16_t tx_max_aliases,
                                             uint16_t tx_max_channel_aliases, uint16_t interfaces,
                                             uint16_t flags, uint32_t status) {
    if (pgcp_set_msg_size(buf, kNodeQuerySize) == 0) {
        return nullptr;
    }
    vel_wire_writer w = body_writer(buf);
    w.seek(kBody);
    // The wire order differs from the parameter order: flags come first, at 10, and the getters
    // below read at these same positions.
    w.be16(flags);
    w.be16(tx_channels);
    w.be16(rx_channels);
    w.be16(tx_aliases);
    w.be16(tx_slots);
    w.be16(rx_slots);
    w.be16(tx_max_bundles);
    w.be16(rx_max_bundles);
    w.be16(tx_max_aliases);
    w.be16(tx_max_channel_aliases);
    w.be16(interfaces);
    w.be32(status);
    // The position is 36 here, so 12 bytes are cleared. This wipes the display group id at 46, so
    // its setter has to be called after init.
    w.zeros(kNodeQuerySize - w.position());  // error fields, reserved bytes, display group
    return w.ok() ? pgcp_packet_buf_head(buf) : nullptr;
}

void vrcp_node_query_response_set_max_display_group_id(pgcp_msg_head* msg, uint16_t id) {
    // These are the last two bytes of the 48-byte response. The writer is bounded by the message's
    // size, so init must have set that size first.
    vel_wire_writer(msg, pgcp_size(msg)).be16_at(46, id);
}

uint16_t vrcp_node_query_flags(const pgcp_msg_head* msg) {
    return field16(msg, 10);
}
uint16_t vrcp_node_query_tx_channels(const pgcp_msg_head* msg) {
    return field16(msg, 12);
}
uint16_t vrcp_node_query_rx_channels(const pgcp_msg_head* msg) {
    return field16(msg, 14);
}
uint16_t vrcp_node_query_tx_aliases(const pgcp_msg_head* msg) {
    return field16(msg, 16);
}
uint16_t vrcp_node_query_tx_slots(const pgcp_msg_head* msg) {
    return field16(msg, 18);
}
uint16_t vrcp_node_query_rx_slots(const pgcp_msg_head* msg) {
    return field16(msg, 20);
}
uint16_t vrcp_node_query_tx_max_bund(const pgcp_msg_head* msg) {
    // Versions hold major and minor in one hex digit each and the patch in the low byte: 0x2600 is
    // 2.6.0, and 0x2711 below is 2.7.17, not 2.7.11.
    return field16(msg, 22, 0x2600);
}
uint16_t vrcp_node_query_rx_max_bund(const pgcp_msg_head* msg) {
    return field16(msg, 24, 0x2600);
}
uint16_t vrcp_node_query_tx_max_aliases(const pgcp_msg_head* msg) {
    return field16(msg, 26, 0x2600);
}
uint16_t vrcp_node_query_tx_max_chan_aliases(const pgcp_msg_head* msg) {
    return field16(msg, 28, 0x2600);
}
uint16_t vrcp_node_query_intfs(const pgcp_msg_head* msg) {
    return field16(msg, 30, 0x2600);
}

uint32_t vrcp_node_query_status(const pgcp_msg_head* msg) {
    // The check stands here because field16 reads 16 bits and the status has 32.
    if (pgcp_version(msg) < 0x2703) {
        return 0;
    }
    vel_wire_reader r = reader(msg);
    return r.be32_at(32);
}

uint16_t vrcp_node_query_per_rxflow_error_flags(const pgcp_msg_head* msg) {
    // The init function writes zeros at 36 and 38, so a response built here reads 0 until
    // something else fills them.
    return field16(msg, 36, 0x2711);
}
uint16_t vrcp_node_query_per_rxflow_error_fields(const pgcp_msg_head* msg) {
    return field16(msg, 38, 0x2711);
}
uint16_t vrcp_node_query_max_display_group_id(const pgcp_msg_head* msg) {
    return field16(msg, 46, 0x2807);
}

// --- Socket addresses -------------------------------------------------------------------------

void vrcp_sockaddr_init_unspec(vrcp_sockaddr* sa, uint8_t family) {
    *sa = vrcp_sockaddr{};
    // The record was cleared first, so port and address are zero, and a family other than IPv4 or
    // IPv6 leaves family at VRCP_AF_UNSPEC with length 2.
    if (family == VRCP_AF_INET) {
        sa->family = VRCP_AF_INET;
        sa->len = VRCP_SOCKADDR_INET_LEN;
    } else if (family == VRCP_AF_INET6) {
        sa->family = VRCP_AF_INET6;
        sa->len = VRCP_SOCKADDR_INET6_LEN;
    } else {
        sa->len = VRCP_SOCKADDR_UNSPEC_LEN;
    }
}

bool vrcp_sockaddr_init_inet_str(vrcp_sockaddr* sa, const char* text, uint16_t port) {
    uint32_t addr = 0;
    // The text is parsed before the record is cleared, so a bad address leaves the caller's record
    // unchanged. With a null text addr stays 0, which is 0.0.0.0.
    if (text != nullptr && vel_inet_aton(text, &addr) != VEL_ERR_SUCCESS) {
        return false;
    }
    *sa = vrcp_sockaddr{};
    sa->len = VRCP_SOCKADDR_INET_LEN;
    sa->family = VRCP_AF_INET;
    // The port comes in host order and is stored big-endian: 4440 (0x1158) becomes the bytes 11
    // 58.
    vel_store_be16(sa->port, port);
    std::memcpy(sa->addr, &addr, sizeof addr);
    return true;
}

// The output is cleared before the input is read, so the two must not be the same record. A null
// input leaves the cleared record.
void vrcp_sockaddr_copy(vrcp_sockaddr* out, const vrcp_sockaddr* in) {
    *out = vrcp_sockaddr{};
    if (in != nullptr) {
        // A record inside a message may be followed directly by other data, so no more than its
        // own length is read. The cap at 24 keeps a length byte of, say, 200 from overrunning the
        // output.
        const size_t n = in->len < sizeof *out ? in->len : sizeof *out;
        std::memcpy(out, in, n);
    }
}

uint16_t vrcp_sockaddr_port_raw(const vrcp_sockaddr* sa) {
    if (sa == nullptr || (sa->family != VRCP_AF_INET && sa->family != VRCP_AF_INET6)) {
        return 0;
    }
    uint16_t port;
    std::memcpy(&port, sa->port, sizeof port);
    return port;
}

// Takes the port in network order, as vrcp_sockaddr_port_raw returns it, and not in host order as
// vrcp_sockaddr_init_inet_str does. Returns the family on success and 0 when there is no port to
// set.
uint8_t vrcp_sockaddr_set_port_raw(vrcp_sockaddr* sa, uint16_t port) {
    if (sa == nullptr || (sa->family != VRCP_AF_INET && sa->family != VRCP_AF_INET6)) {
        return 0;
    }
    std::memcpy(sa->port, &port, sizeof port);
    return sa->family;
}

uint32_t vrcp_sockaddr_inaddr_raw(const vrcp_sockaddr* sa) {
    if (sa == nullptr || sa->family != VRCP_AF_INET) {
        return 0xFFFFFFFFu;
    }
    uint32_t addr;
    std::memcpy(&addr, sa->addr, sizeof addr);
    return addr;
}

namespace {

// Formats into a local buffer first, then copies what fits. The caller's text must have room for
// *len + 1 bytes. A returned *len greater than the one passed in tells that the text was cut.
char* sockaddr_text(const vrcp_sockaddr* sa, char* text, size_t* len, bool with_port) {
    if (sa == nullptr) {
        std::snprintf(text, *len + 1, "null");
        *len = 4;
        return nullptr;
    }
    // The longest text fits: eight groups of four hex digits, seven colons, and a port such as
    // .65535 make 45 characters.
    char full[64];
    int n = 0;
    if (sa->family == VRCP_AF_INET) {
        n = std::snprintf(full, sizeof full, "%u.%u.%u.%u", sa->addr[0], sa->addr[1], sa->addr[2],
                          sa->addr[3]);
    } else if (sa->family == VRCP_AF_INET6) {
        // Groups are written without zero compression, so the loopback address reads
        // 0:0:0:0:0:0:0:1. Each pass appends at n, the length so far.
        for (int g = 0; g < 8; ++g) {
            n += std::snprintf(full + n, sizeof full - static_cast<size_t>(n),
                               g == 0 ? "%x" : ":%x", vel_load_be16(sa->addr + 2 * g));
        }
    } else {
        n = std::snprintf(full, sizeof full, "<unknown>");
    }
    if (with_port && (sa->family == VRCP_AF_INET || sa->family == VRCP_AF_INET6)) {
        n += std::snprintf(full + n, sizeof full - static_cast<size_t>(n), ".%u",
                           vel_load_be16(sa->port));
    }
    std::snprintf(text, *len + 1, "%s", full);
    *len = static_cast<size_t>(n);
    return text;
}

bool sockaddr_equal(const vrcp_sockaddr* a, const vrcp_sockaddr* b, bool with_port) {
    if (a == nullptr || b == nullptr) {
        // Two null pointers are equal; one null pointer equals no record.
        return a == b;
    }
    if (a->len != b->len || a->family != b->family) {
        return false;
    }
    // The number of address bytes that count for the family. Bytes beyond it are left out, since a
    // record inside a message does not own them.
    size_t n = 0;
    if (a->family == VRCP_AF_INET6) {
        n = 16;
    } else if (a->family == VRCP_AF_INET) {
        n = 4;
    } else {
        // Records of an unspecified or unknown family are unequal to everything, even to
        // themselves.
        return false;
    }
    return (!with_port || std::memcmp(a->port, b->port, sizeof a->port) == 0) &&
           std::memcmp(a->addr, b->addr, n) == 0;
}

}  // namespace

char* vrcp_sockaddr_to_string(const vrcp_sockaddr* sa, char* text, size_t* len) {
    return sockaddr_text(sa, text, len, true);
}

char* vrcp_sockaddr_addr_to_string(const vrcp_sockaddr* sa, char* text, size_t* len) {
    return sockaddr_text(sa, text, len, false);
}

bool vrcp_sockaddr_equal(const vrcp_sockaddr* a, const vrcp_sockaddr* b) {
    return sockaddr_equal(a, b, true);
}

bool vrcp_sockaddr_equal_addr(const vrcp_sockaddr* a, const vrcp_sockaddr* b) {
    return sockaddr_equal(a, b, false);
}

// The port plays no part. A null pointer or another family gives false, so false does not mean
// that a usable address is present.
bool vrcp_sockaddr_is_zero_addr(const vrcp_sockaddr* sa) {
    if (sa == nullptr) {
        return false;
    }
    if (sa->family == VRCP_AF_INET6) {
        return std::memcmp(sa->addr, k_vrcp_sockaddr_inaddr6_zero, 16) == 0;
    }
    return sa->family == VRCP_AF_INET && vrcp_sockaddr_inaddr_raw(sa) == 0;
}

bool vrcp_sockaddr_is_multicast(const vrcp_sockaddr* sa) {
    if (sa == nullptr) {
        return false;
    }
    if (sa->family == VRCP_AF_INET6) {
        return sa->addr[0] == 0xFF;
    }
    // The first byte alone decides: 224 to 239 for IPv4, and 0xFF for IPv6 above.
    return sa->family == VRCP_AF_INET && sa->addr[0] >= 0xE0 && sa->addr[0] <= 0xEF;
}

// --- Address query response -------------------------------------------------------------------

uint16_t vrcp_addr_query_resp_init(pgcp_packet_buf* buf, uint8_t capacity) {
    if (capacity > VRCP_ADDR_QUERY_MAX) {
        return 0;
    }
    // The capacity fixes the slots for good, since heap records follow right behind them: 20
    // addresses give 12 + 40 = 52 bytes.
    const uint16_t size = static_cast<uint16_t>(PGCP_ARRAY_MSG_HEAD_SIZE + 2u * capacity);
    if (pgcp_set_msg_size(buf, size) == 0) {
        return 0;
    }
    vel_wire_writer w = body_writer(buf);
    w.seek(kBody);
    w.u8(capacity);
    // The count of slots in use starts at 0; vrcp_addr_query_resp_inaddr_add raises it.
    w.u8(0);
    w.zeros(2u * capacity);
    return w.ok() ? size : 0;
}

// Appends an 8-byte IPv4 record to the heap, stores its offset in the next free slot and raises
// the count. The address must be in network order already, while the port is given in host order.
// The returned offset is in wire order.
pgcp_offset_t vrcp_addr_query_resp_inaddr_add(pgcp_packet_buf* buf, const uint32_t* inaddr,
                                              uint16_t port) {
    if (inaddr == nullptr) {
        return 0;
    }
    vel_wire_reader r = reader(pgcp_packet_buf_head(buf));
    const uint8_t capacity = r.u8_at(kBody);
    const uint8_t count = r.u8_at(kBody + 1);
    const size_t slot = PGCP_ARRAY_MSG_HEAD_SIZE + 2u * count;
    // Slot and capacity are checked before allocating, so a full array does not use up heap space.
    // With three addresses present the new slot is at 12 + 6 = 18.
    if (!r.ok() || count >= capacity || !r.has(slot, 2)) {
        return 0;
    }
    const pgcp_offset_t off = pgcp_offset_allocate(buf, VRCP_SOCKADDR_INET_LEN, 2, nullptr);
    if (off == 0) {
        return 0;
    }
    vel_wire_writer w = body_writer(buf);
    w.seek(pgcp_offset_from_wire(off));
    w.u8(VRCP_SOCKADDR_INET_LEN);
    w.u8(VRCP_AF_INET);
    w.be16(port);
    w.bytes(inaddr, sizeof *inaddr);
    // The offset is in wire order already, so its bytes are copied as they are; be16_at would
    // convert it a second time on a little-endian host.
    w.bytes_at(slot, &off, sizeof off);
    w.u8_at(kBody + 1, static_cast<uint8_t>(count + 1));
    return w.ok() ? off : 0;
}

// Returns a pointer into the message, valid as long as the message's memory and good for the
// record's own length, not for sizeof(vrcp_sockaddr).
const vrcp_sockaddr* vrcp_addr_query_resp_addr(const pgcp_msg_head* msg, unsigned i) {
    const uint8_t* array = pgcp_offset_array_resolve(msg, pgcp_offset_to_wire(kBody), kBody);
    if (array == nullptr || i >= array[1]) {
        return nullptr;
    }
    vel_wire_reader r = reader(msg);
    const pgcp_offset_t off = r.host16_at(kBody + 2 + 2u * i);
    uint16_t avail = 0;
    // Asks for 2 bytes at least, so that the length and family can be read. The record's stated
    // length is then held against avail.
    const uint8_t* record = pgcp_offset_resolve_sized(msg, off, PGCP_ARRAY_MSG_HEAD_SIZE, 0, 2,
                                                      VRCP_SOCKADDR_UNSPEC_LEN, &avail);
    if (!r.ok() || record == nullptr) {
        return nullptr;
    }
    const uint8_t len = record[0];
    const uint8_t family = record[1];
    // Family and length must agree: an IPv4 record with length 20 is refused even if the message
    // holds the 20 bytes.
    const bool whole = (family == VRCP_AF_INET && len == VRCP_SOCKADDR_INET_LEN) ||
                       (family == VRCP_AF_INET6 && len == VRCP_SOCKADDR_INET6_LEN);
    return whole && len <= avail ? reinterpret_cast<const vrcp_sockaddr*>(record) : nullptr;
}

// --- Identity query response ------------------------------------------------------------------

namespace {

bool is_identity(const pgcp_packet_buf* buf) {
    // At least rather than exactly 124, because heap strings make the message longer.
    return pgcp_size(pgcp_packet_buf_head(buf)) >= kIdentitySize;
}

// A string on the heap into the field; null or empty writes 0.
bool set_string_field(pgcp_packet_buf* buf, size_t field, const char* text) {
    if (!is_identity(buf)) {
        return false;
    }
    const pgcp_offset_t off =
        text != nullptr && text[0] != '\0' ? pgcp_offset_allocate_string(buf, text) : 0;
    vel_wire_writer w = body_writer(buf);
    // A failed allocation also writes 0, so the field reads as absent and the return value alone
    // tells failure from a string left out on purpose.
    w.bytes_at(field, &off, sizeof off);
    return w.ok() && (off != 0 || text == nullptr || text[0] == '\0');
}

// A block whose first byte counts its 16-bit words, header included.
const uint8_t* whole_block(const pgcp_msg_head* msg, size_t field) {
    vel_wire_reader r = reader(msg);
    const pgcp_offset_t off = r.host16_at(field);
    uint16_t avail = 0;
    const uint8_t* block =
        r.ok() ? pgcp_offset_resolve_sized(msg, off, kBody, 0, 1, 2, &avail) : nullptr;
    // A names block starting with 5 needs 10 bytes. A first byte of 0 passes here; block_words
    // then reports 0 words, so the field readers refuse it.
    return block != nullptr && 2u * block[0] <= avail ? block : nullptr;
}

// The block's word count, when the message holds the block's header and
// as many words as it says.
unsigned block_words(const pgcp_msg_head* msg, const uint8_t* block) {
    // The block pointer comes from the caller, so it is checked against this message again. The
    // two header bytes are tested before block[0] is read.
    if (block == nullptr || !pgcp_packet_object_is_valid(msg, block, 2)) {
        return 0;
    }
    return pgcp_packet_object_is_valid(msg, block, 2u * block[0]) ? block[0] : 0;
}

}  // namespace

uint16_t vrcp_identity_query_response_init(pgcp_packet_buf* buf, uint32_t value32,
                                           uint16_t value16) {
    if (pgcp_set_msg_size(buf, kIdentitySize) == 0) {
        return 0;
    }
    vel_wire_writer w = body_writer(buf);
    // Clears everything from 16 on, including the string offsets and both names, so setters called
    // earlier would lose their values.
    w.seek(16);
    w.zeros(kIdentitySize - 16);
    // The names block's offset goes to 10 here. The one at 12, which
    // vrcp_identity_query_response_names follows, is written by the names setter.
    w.be16_at(10, kIdentityNames);
    w.be16_at(14, kIdentityVersions);
    // The versions block at 40 counts 10 words, so its 20 bytes end at 60, where the first name
    // starts.
    w.u8_at(40, 10);
    w.u8_at(41, 10);
    w.be32_at(44, value32);
    w.be16_at(48, k_vrcp_version_curr);
    w.be16_at(50, value16);
    return w.ok() ? kIdentitySize : 0;
}

pgcp_offset_t vrcp_identity_query_response_set_names(pgcp_packet_buf* buf, const char* first,
                                                     const char* second, const char* third) {
    if (!is_identity(buf)) {
        return 0;
    }
    pelix_name name{};
    pelix_name_copy(name, first);
    // Without a third name, or when it is the same pointer as the first, the offset points at the
    // first name's field. Pointers are compared, not text, so an equal string elsewhere gets its
    // own heap copy.
    pgcp_offset_t third_off = pgcp_offset_to_wire(kIdentityFirstName);
    if (third != nullptr && third != first) {
        third_off = pgcp_offset_allocate_string(buf, third);
    }
    vel_wire_writer w = body_writer(buf);
    w.be16_at(12, kIdentityNames);
    // Five words cover 28 to 37: the header, the three name offsets at 30, 32 and 34, and the
    // domain offset at 36.
    w.u8_at(kIdentityNames, 5);
    w.u8_at(kIdentityNames + 1, 0);
    w.bytes_at(kIdentityFirstName, name, sizeof name);
    w.be16_at(30, kIdentityFirstName);
    if (second != nullptr && second != first) {
        pelix_name other{};
        pelix_name_copy(other, second);
        w.bytes_at(kIdentitySecondName, other, sizeof other);
        w.be16_at(32, kIdentitySecondName);
    } else {
        w.be16_at(32, kIdentityFirstName);
    }
    // Already in wire order, unlike the constants written with be16_at. It is 0 when the heap had
    // no room, and the function then returns 0 although the other names have been written.
    w.bytes_at(34, &third_off, sizeof third_off);
    return w.ok() ? third_off : 0;
}

bool vrcp_identity_query_response_set_domain(pgcp_packet_buf* buf, const char* text) {
    if (text == nullptr) {
        // A null text clears the domain and succeeds, while an empty one clears it and reports
        // false.
        return set_string_field(buf, 36, nullptr);
    }
    if (text[0] == '\0') {
        set_string_field(buf, 36, nullptr);
        return false;  // an empty domain gets no offset
    }
    return set_string_field(buf, 36, text);
}

// This setter and the five below fill the adjacent offset fields from 16 to 26. Init zeroes them,
// so a string that was not set reads as absent.
bool vrcp_identity_query_response_set_info(pgcp_packet_buf* buf, const char* text) {
    return set_string_field(buf, 16, text);
}
bool vrcp_identity_query_response_set_debug(pgcp_packet_buf* buf, const char* text) {
    return set_string_field(buf, 18, text);
}
bool vrcp_identity_query_response_set_release_id(pgcp_packet_buf* buf, const char* text) {
    return set_string_field(buf, 20, text);
}
bool vrcp_identity_query_response_set_platform(pgcp_packet_buf* buf, const char* text) {
    return set_string_field(buf, 22, text);
}
bool vrcp_identity_query_response_set_timestamp(pgcp_packet_buf* buf, const char* text) {
    return set_string_field(buf, 24, text);
}
bool vrcp_identity_query_response_set_build_id(pgcp_packet_buf* buf, const char* text) {
    return set_string_field(buf, 26, text);
}

// Returns 0 whatever the write does, so the response must have been initialised first. 52 and 54
// are bytes 12 and 14 of the versions block at 40.
int vrcp_identity_query_response_set_pbcp_versions(pgcp_packet_buf* buf, uint16_t native,
                                                   uint16_t minimum) {
    vel_wire_writer w = body_writer(buf);
    w.be16_at(52, native);
    w.be16_at(54, minimum);
    return 0;
}

int vrcp_identity_query_response_set_vrcp_version(pgcp_packet_buf* buf, uint16_t version) {
    // Replaces the current version that init put here. The version in the message's head stays as
    // it is.
    body_writer(buf).be16_at(48, version);
    return 0;
}

const uint8_t* vrcp_identity_query_response_names(const pgcp_msg_head* msg) {
    return whole_block(msg, 12);
}

const uint8_t* vrcp_identity_query_response_versions(const pgcp_msg_head* msg) {
    return whole_block(msg, 14);
}

const char* vrcp_identity_query_response_name_domain(const pgcp_msg_head* msg,
                                                     const uint8_t* names) {
    // The domain offset is at byte 8 of the block, so five words (10 bytes) must be present.
    if (block_words(msg, names) < 5) {
        return nullptr;
    }
    vel_wire_reader r = reader(msg);
    const size_t at = offset_of(msg, names);
    // The domain offset serves as a switch: when it is nonzero, the string returned is the third
    // name, found through byte 6, and not the domain's text.
    if (r.be16_at(at + 8) == 0) {
        return nullptr;  // no domain
    }
    const pgcp_offset_t third = r.host16_at(at + 6);
    return r.ok() ? pgcp_get_string(msg, third, kIdentityNames, 0, nullptr) : nullptr;
}

uint16_t vrcp_identity_query_response_version_pbcp_native(const pgcp_msg_head* msg,
                                                          const uint8_t* versions) {
    // Bytes 12 and 13 lie in the seventh word, so a block of 6 words gives 0. The minimum version
    // below needs an eighth word.
    return block_words(msg, versions) >= 7 ? reader(msg).be16_at(offset_of(msg, versions) + 12) : 0;
}

uint16_t vrcp_identity_query_response_version_pbcp_min(const pgcp_msg_head* msg,
                                                       const uint8_t* versions) {
    return block_words(msg, versions) >= 8 ? reader(msg).be16_at(offset_of(msg, versions) + 14) : 0;
}

// --- Reload defaults --------------------------------------------------------------------------

namespace {

// A value list of `count` values: its offset, or 0.
pgcp_offset_t add_list(pgcp_packet_buf* buf, uint32_t count, const uint16_t* values) {
    // The count is stored in one byte, hence the limit of 255. An empty list counts as a failure,
    // because its offset of 0 could not be told from a failed allocation.
    if (count == 0 || count > 255 || values == nullptr) {
        return 0;
    }
    pgcp_offset_t off = 0;
    if (pgcp_array_allocate(buf, static_cast<uint8_t>(count), 2, 1, &off) == nullptr) {
        return 0;
    }
    // Taken after the allocation, so that its bound covers the new array.
    vel_wire_writer w = body_writer(buf);
    const size_t at = pgcp_offset_from_wire(off);
    w.u8_at(at + 1, static_cast<uint8_t>(count));
    w.seek(at + 2);
    for (uint32_t i = 0; i < count; ++i) {
        w.be16(values[i]);
    }
    return w.ok() ? off : 0;
}

// A value list whose count of values lies inside the message.
const uint8_t* value_list(const pgcp_msg_head* msg, pgcp_offset_t off) {
    uint16_t avail = 0;
    const uint8_t* list = pgcp_offset_resolve_sized(msg, off, kBody, 0, 1, 4, &avail);
    // The count is in byte 1 and the values start at byte 2: a list of 3 needs 8 available bytes.
    return list != nullptr && 2u + 2u * list[1] <= avail ? list : nullptr;
}

void copy_values(const pgcp_msg_head* msg, const uint8_t* list, uint32_t* counter,
                 uint16_t* values) {
    // A list without a counter is skipped, even if there is an array for its values.
    if (counter == nullptr) {
        return;
    }
    const uint32_t room = *counter;
    // The full count is returned even when fewer values fit: with room for 4 and a list of 6, four
    // are copied and the counter becomes 6. A null values array asks for the count alone.
    const uint32_t count = list[1];
    *counter = count;
    if (values == nullptr) {
        return;
    }
    vel_wire_reader r = reader(msg);
    const size_t at = offset_of(msg, list) + 2;
    for (uint32_t i = 0; i < count && i < room; ++i) {
        values[i] = r.be16_at(at + 2u * i);
    }
}

}  // namespace

vel_error_t vrcp_reload_defaults_response_init(pgcp_packet_buf* buf, uint32_t first_count,
                                               const uint16_t* first_values, uint32_t second_count,
                                               const uint16_t* second_values) {
    // The top array must start the body.
    if (pgcp_set_msg_size(buf, PGCP_HEAD_SIZE) == 0) {
        return VEL_ERR_NOBUFS;
    }
    pgcp_offset_t top = 0;
    if (pgcp_array_allocate(buf, 2, 2, 1, &top) == nullptr || pgcp_offset_from_wire(top) != kBody) {
        return VEL_ERR_NOBUFS;
    }
    const pgcp_offset_t first = add_list(buf, first_count, first_values);
    // The second list is tried after the first succeeded. On failure the buffer holds a partly
    // built message that must not be sent.
    const pgcp_offset_t second = first != 0 ? add_list(buf, second_count, second_values) : 0;
    if (second == 0) {
        return VEL_ERR_NOBUFS;
    }
    vel_wire_writer w = body_writer(buf);
    // Two slots are in use; they are filled once both lists exist, at 12 and 14.
    w.u8_at(kBody + 1, 2);
    w.bytes_at(kBody + 2, &first, sizeof first);
    w.bytes_at(kBody + 4, &second, sizeof second);
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOBUFS;
}

vel_error_t vrcp_reload_defaults_response_parse(const pgcp_packet_buf* buf, uint32_t* first_count,
                                                uint16_t* first_values, uint32_t* second_count,
                                                uint16_t* second_values) {
    if (buf == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const pgcp_msg_head* msg = pgcp_packet_buf_head(buf);
    const uint8_t* top = pgcp_offset_array_resolve(msg, pgcp_offset_to_wire(kBody), kBody);
    // More than two entries are accepted, and those after the second are ignored.
    if (top == nullptr || top[1] < 2) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r = reader(msg);
    const uint8_t* first = value_list(msg, r.host16_at(kBody + 2));
    const uint8_t* second = value_list(msg, r.host16_at(kBody + 4));
    // Both lists are checked before anything is copied, so on VEL_ERR_INVALIDDATA the caller's
    // counters and arrays are unchanged.
    if (!r.ok() || first == nullptr || second == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    copy_values(msg, first, first_count, first_values);
    copy_values(msg, second, second_count, second_values);
    return VEL_ERR_SUCCESS;
}

// --- Soft limits ------------------------------------------------------------------------------

uint16_t vrcp_soft_limit_init(pgcp_packet_buf* buf, const vrcp_soft_limits* limits) {
    if (limits == nullptr || pgcp_set_msg_size(buf, kSoftLimitsSize) == 0) {
        return 0;
    }
    vel_wire_writer w = body_writer(buf);
    w.seek(kBody);
    w.be16(0);
    // The record's offset, at 12, where the reader looks for it. The zero fields at 10 and 14 fill
    // up the space before the record at 16.
    w.be16(kSoftLimitsRecord);
    w.be16(0);
    // Just the three presence bits go out. A limit is written even if its bit is clear, and the
    // reader then returns 0 for it.
    w.be32(limits->flags_a & 0x7u);
    w.be32(limits->flags_b & 0x7u);
    w.be16(limits->limit1);
    w.be16(limits->limit2);
    w.be32(limits->limit3);
    return w.ok() ? kSoftLimitsSize : 0;
}

bool vrcp_soft_limits_from_packet(const pgcp_msg_head* msg, vrcp_soft_limits* limits) {
    if (pgcp_size(msg) < 15 || limits == nullptr) {
        return false;
    }
    vel_wire_reader r = reader(msg);
    const pgcp_offset_t off = r.host16_at(12);
    // An offset of 0 means that the message carries no record.
    if (!r.ok() || pgcp_offset_from_wire(off) == 0) {
        return false;
    }
    const uint8_t* record = pgcp_offset_resolve(msg, off, 14, 2, VRCP_SOFT_LIMITS_RECORD_SIZE);
    if (record == nullptr) {
        return false;
    }
    const size_t at = offset_of(msg, record);
    const uint32_t a = r.be32_at(at);
    *limits = vrcp_soft_limits{};
    // Both flag words are handed on unmasked, so bits above the lowest three can be set in a
    // message from another sender.
    limits->flags_a = a;
    limits->flags_b = r.be32_at(at + 4);
    // The bits decide which limits count: flags_a = 5 takes limit1 and limit3 from the record and
    // leaves limit2 at 0, whatever its bytes hold.
    limits->limit1 = (a & 1u) != 0 ? r.be16_at(at + 8) : 0;
    limits->limit2 = (a & 2u) != 0 ? r.be16_at(at + 10) : 0;
    limits->limit3 = (a & 4u) != 0 ? r.be32_at(at + 12) : 0;
    return r.ok();
}
