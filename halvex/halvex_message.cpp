/*
 * Reads and writes the fields of a 24-byte big-endian message head in place, and compares, parses
 * and prints the ids, addresses and network records that go with it. Receiving code gets a head
 * pointer from the length-checking view and passes it to the getters; sending code initialises a
 * head first and then sets the sequence number and instance id, which initialisation zeroes. The
 * text renderings share one bounded appender that tracks how much of the caller's buffer is used.
 * The duplicate window is the one piece of lasting state: a ring of entries, searched on each
 * arrival and overwritten in turn.
 */
#include "halvex/halvex_message.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/lib_pelix/px_text.h"
#include "platform/vel_interface.h"
#include "platform/vel_wire.h"

// --- Message head -----------------------------------------------------------------------------

const halvex_message_head* halvex_message_head_view(const void* data, size_t length) {
    if (data == nullptr || length < HALVEX_MESSAGE_HEAD_SIZE) {
        return nullptr;
    }
    // No copy is made, so the view lasts only as long as the data. The head type is a plain byte
    // array, which puts no alignment demand on the buffer.
    return static_cast<const halvex_message_head*>(data);
}

uint16_t halvex_message_head_get_message_class(const halvex_message_head* head) {
    return vel_load_be16(head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_CLASS);
}

uint16_t halvex_message_head_get_size(const halvex_message_head* head) {
    return vel_load_be16(head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_SIZE);
}

// The value comes from the message's own size field, not from the number of bytes received, so a
// caller still has to compare it with what it holds. A size field of 124 gives a body of 100.
uint16_t halvex_message_head_get_body_size(const halvex_message_head* head) {
    uint16_t size = halvex_message_head_get_size(head);
    // A size below the head would wrap to a huge body: a message that small has none.
    return size < HALVEX_MESSAGE_HEAD_SIZE ? 0 : static_cast<uint16_t>(size - HALVEX_MESSAGE_HEAD_SIZE);
}

uint16_t halvex_message_head_get_seqnum(const halvex_message_head* head) {
    return vel_load_be16(head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_SEQNUM);
}

uint16_t halvex_message_head_get_process_id(const halvex_message_head* head) {
    return vel_load_be16(head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_PROCESS_ID);
}

// The pointer leads into the head itself: it is valid while the head is, and it addresses eight
// raw bytes without a terminator.
const uint8_t* halvex_message_head_get_source_id(const halvex_message_head* head) {
    return head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_SOURCE_ID;
}

const uint8_t* halvex_message_head_get_vendor_id(const halvex_message_head* head) {
    return head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_VENDOR_ID;
}

void halvex_message_head_get_instance_id(const halvex_message_head* head, pelix_instance_id* out) {
    // Clearing the whole struct first leaves nothing of its earlier contents behind, padding
    // included.
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->device_id.data, halvex_message_head_get_source_id(head), sizeof out->device_id.data);
    out->instance = halvex_message_head_get_process_id(head);
}

// Compares member by member, so padding bytes in the struct cannot make equal ids differ.
bool halvex_instance_id_equals(const pelix_instance_id* a, const pelix_instance_id* b) {
    return a->instance == b->instance &&
           std::memcmp(a->device_id.data, b->device_id.data, sizeof a->device_id.data) == 0;
}

// Fills the head front to back, so the order of the writes is the wire layout: 2 + 2 + 12 + 8
// bytes make up the 24. Call it before the setters, since it zeroes the fields they fill.
void halvex_message_head_init(halvex_message_head* head, uint16_t message_class, uint16_t body_size,
                              const halvex_vendor_id_t* vendor_id) {
    vel_wire_writer w(head->bytes, sizeof head->bytes);
    w.be16(message_class);
    // The size field counts the head too: a body of 100 is written as 124. The cast keeps 16 bits,
    // so the sum fits only for bodies up to 65511.
    w.be16(static_cast<uint16_t>(body_size + HALVEX_MESSAGE_HEAD_SIZE));
    w.zeros(12);  // sequence number, process id, source id
    // A null vendor id is written as eight zero bytes, so the head is completely filled either
    // way.
    if (vendor_id != nullptr) {
        w.bytes(vendor_id->data, sizeof vendor_id->data);
    } else {
        w.zeros(sizeof HALVEX_VENDOR_ID_ZERO.data);
    }
}

void halvex_message_head_set_seqnum(halvex_message_head* head, uint16_t seqnum) {
    vel_store_be16(head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_SEQNUM, seqnum);
}

// Writes two separate fields: the instance goes big-endian into the process id, and the device id
// is copied byte for byte into the source id.
void halvex_message_head_set_instance_id(halvex_message_head* head, const pelix_instance_id* id) {
    vel_store_be16(head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_PROCESS_ID, id->instance);
    std::memcpy(head->bytes + HALVEX_MESSAGE_HEAD_OFFSET_SOURCE_ID, id->device_id.data,
                sizeof id->device_id.data);
}

// --- Vendor ids ---------------------------------------------------------------------------------

const halvex_vendor_id_t HALVEX_VENDOR_ID_ZERO = {{0, 0, 0, 0, 0, 0, 0, 0}};
const halvex_vendor_id_t HALVEX_VENDOR_ID_VELMORIN_TOKEN = {{'V', 'e', 'l', 'm', 'o', 'r', 'i', 'n'}};
const halvex_vendor_id_t* const HALVEX_VENDOR_ID_VELMORIN = &HALVEX_VENDOR_ID_VELMORIN_TOKEN;

bool halvex_vendor_id_equals(const halvex_vendor_id_t* a, const halvex_vendor_id_t* b) {
    if (a == nullptr || b == nullptr) {
        // At least one pointer is null here, so the result is true only when both are.
        return a == b;
    }
    return std::memcmp(a->data, b->data, sizeof a->data) == 0;
}

// --- Endpoint addresses -------------------------------------------------------------------------

namespace {

// Compares instead of subtracting, because a difference of 32-bit unsigned values may not fit an
// int: 3000000000 against 1 would come out negative.
template <typename T>
int compare_values(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int halvex_address_compare(const halvex_address* a, const halvex_address* b) {
    // The address as a number, not as its bytes happen to lie in memory.
    int c = compare_values(ntohl(a->ipv4), ntohl(b->ipv4));
    // The port decides only between equal addresses. It is already in host order and needs no
    // conversion.
    return c != 0 ? c : compare_values(a->port, b->port);
}

// Orders by count first, then slot by slot: a valid address ranks above an invalid one, and only
// slots with the same validity are compared by value. Two slots that are both invalid still have
// their contents compared, so blocks that differ there are not equal.
int halvex_endpoint_addresses_compare(const halvex_endpoint_addresses* a,
                                      const halvex_endpoint_addresses* b) {
    if (a->count != b->count) {
        // Both counts are 16 bits wide, so their difference always fits an int.
        return static_cast<int>(a->count) - static_cast<int>(b->count);
    }
    // The counts are equal from here on, so one clamp keeps the loop inside both arrays.
    uint16_t count = a->count < HALVEX_ENDPOINT_ADDRESSES_MAX ? a->count : HALVEX_ENDPOINT_ADDRESSES_MAX;
    for (uint16_t i = 0; i < count; ++i) {
        bool va = (a->valid_mask & (1u << i)) != 0;
        bool vb = (b->valid_mask & (1u << i)) != 0;
        if (va != vb) {
            return va ? 1 : -1;
        }
        int c = halvex_address_compare(&a->addresses[i], &b->addresses[i]);
        if (c != 0) {
            return c;
        }
    }
    return 0;
}

// Compares field by field rather than the structs as raw memory, where padding could differ
// between equal records.
bool halvex_networks_equal(const halvex_networks_t* a, const halvex_networks_t* b) {
    if (a->count != b->count) {
        return false;
    }
    // Runs over every slot, not just the first count ones. Leftover contents in an unused slot
    // therefore make two lists unequal, so unused slots need the same contents on both sides, such
    // as zeros.
    for (uint16_t i = 0; i < HALVEX_NETWORKS_MAX; ++i) {
        const halvex_network& x = a->networks[i];
        const halvex_network& y = b->networks[i];
        // Name comparison stops at the terminator, so bytes behind it do not matter, and the bound
        // covers a name that fills its array.
        if (std::strncmp(x.name, y.name, sizeof x.name) != 0 ||
            x.interface_index != y.interface_index || x.flags != y.flags ||
            x.link_up != y.link_up || std::memcmp(x.mac, y.mac, sizeof x.mac) != 0 ||
            x.link_speed != y.link_speed || x.ip_address != y.ip_address ||
            x.netmask != y.netmask || x.gateway != y.gateway || x.dns_server != y.dns_server) {
            return false;
        }
    }
    return true;
}

// --- Device ids ---------------------------------------------------------------------------------

namespace {

constexpr size_t kDeviceIdDigits = 16;

// Reads exactly n characters without looking for a terminator; callers first make sure that many
// are readable. The cast keeps characters above 0x7F from being passed as negative values.
bool all_hex_digits(const char* chars, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (px_hexchar_to_value(static_cast<unsigned char>(chars[i])) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

char* halvex_device_id_to_str(const pelix_id64* id, char* out) {
    if (id == nullptr || out == nullptr) {
        return nullptr;
    }
    return px_bytes_to_hex(id->data, sizeof id->data, out) == sizeof id->data ? out : nullptr;
}

// Checks the whole text before converting, so a rejected text leaves the output untouched. For
// example, " 0x00112233aabbccdd" followed by a newline is accepted, while a seventeenth digit
// causes rejection.
pelix_id64* halvex_device_id_from_str(pelix_id64* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return nullptr;
    }
    const char* p = px_str_skip_whitespace(text);
    // The second character is read only when the first is '0', so an empty text is not read past
    // its terminator. Only a lower-case x counts as the prefix.
    if (p[0] == '0' && p[1] == 'x') {
        p += 2;
    }
    // Exactly sixteen digits: a short text must not read as a zero-padded id.
    if (strnlen(p, kDeviceIdDigits) < kDeviceIdDigits || !all_hex_digits(p, kDeviceIdDigits)) {
        return nullptr;
    }
    // The length check found sixteen characters before any terminator, so this seventeenth
    // position is still inside the text, if only as its terminator.
    char end = p[kDeviceIdDigits];
    if (end != '\0' && std::isspace(static_cast<unsigned char>(end)) == 0) {
        return nullptr;
    }
    px_hex_to_bytes(p, out->data, sizeof out->data);
    return out;
}

// Unlike the text variant it skips neither white space nor a prefix, and it ignores whatever
// follows the sixteenth character.
pelix_id64* halvex_device_id_from_buf(pelix_id64* out, const char* chars, size_t length) {
    if (out == nullptr || chars == nullptr || length < kDeviceIdDigits ||
        !all_hex_digits(chars, kDeviceIdDigits)) {
        return nullptr;
    }
    // The digits need not be terminated: convert a terminated copy.
    char digits[kDeviceIdDigits + 1];
    std::memcpy(digits, chars, kDeviceIdDigits);
    digits[kDeviceIdDigits] = '\0';
    px_hex_to_bytes(digits, out->data, sizeof out->data);
    return out;
}

// --- Names --------------------------------------------------------------------------------------

const halvex_code_name HALVEX_CHANNEL_TYPE_STRINGS[HALVEX_CHANNEL_TYPE_COUNT] = {
    {0, "control"}, {1, "metering"},  {2, "status"},           {3, "broadcast"},  {4, "local"},
    {5, "serial"},  {6, "keepalive"}, {7, "vendor_broadcast"}, {8, "monitoring"},
};

// The type is used directly as the index, so row i of the table must hold code i.
const char* halvex_channel_type_to_string(uint16_t type) {
    return type < HALVEX_CHANNEL_TYPE_COUNT ? HALVEX_CHANNEL_TYPE_STRINGS[type].name : nullptr;
}

// Searches the same table that turns types into names, so every name given out there converts back
// to its type. Case matters.
uint16_t halvex_channel_type_from_string(const char* name) {
    if (name != nullptr) {
        for (const halvex_code_name& row : HALVEX_CHANNEL_TYPE_STRINGS) {
            if (std::strcmp(row.name, name) == 0) {
                return static_cast<uint16_t>(row.code);
            }
        }
    }
    return HALVEX_CHANNEL_TYPE_INVALID;
}

// The codes have gaps, such as the one from 0x0002 to 0x0010, so the table is searched rather than
// indexed.
const char* halvex_rxstatus_to_string(uint16_t status) {
    static const halvex_code_name kNames[] = {
        {HALVEX_RXSTATUS_NONE, "none"},
        {HALVEX_RXSTATUS_PREPARING, "preparing"},
        {HALVEX_RXSTATUS_RESOLVED, "resolved"},
        {HALVEX_RXSTATUS_UNRESOLVED, "unresolved"},
        {HALVEX_RXSTATUS_UNICAST, "unicast"},
        {HALVEX_RXSTATUS_MULTICAST, "multicast"},
        {HALVEX_RXSTATUS_DOMAIN, "domain"},
        {HALVEX_RXSTATUS_COMMS_ERROR, "comms error"},
        {HALVEX_RXSTATUS_NO_CONNECTION, "no connection"},
        {HALVEX_RXSTATUS_INVALID_REPLY, "invalid reply"},
        {HALVEX_RXSTATUS_POLICY, "policy"},
        {HALVEX_RXSTATUS_TX_NO_CHANNEL, "tx no channel"},
    };
    for (const halvex_code_name& row : kNames) {
        if (row.code == status) {
            return row.name;
        }
    }
    return nullptr;
}

const char* halvex_client_event_type_to_string(uint32_t type) {
    // Position is the code here: a new name belongs at the index of its event type, and the count
    // has to grow with it.
    static const char* const kNames[HALVEX_CLIENT_EVENT_TYPE_COUNT] = {
        "domain changing",          "domain changed",      "kvr connection changed",
        "local connection changed", "local ready changed", "remote ready changed",
        "max body size changed",
    };
    return type < HALVEX_CLIENT_EVENT_TYPE_COUNT ? kNames[type] : nullptr;
}

// --- Text renderings ----------------------------------------------------------------------------

namespace {

// Appends to a bounded text; the text stays terminated and is cut at the end.
struct Appender {
    char* buf;
    size_t size;
    // Characters written so far, without the terminator. It stays below size whenever size is not
    // zero.
    size_t used = 0;

    Appender(char* b, size_t s) : buf(b), size(s) {
        // With a size of zero the buffer is not touched at all, here or in add.
        if (size > 0) {
            buf[0] = '\0';
        }
    }

    // The format attribute counts the implicit object as argument 1, hence 2 and 3.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        // Stops once only the terminator's byte is left, so later pieces of a cut text are
        // dropped.
        if (size == 0 || used + 1 >= size) {
            return;
        }
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buf + used, size - used, format, args);
        va_end(args);
        // vsnprintf returns the length the full piece would have had, which can exceed the room.
        // With size 8 and "[null]" written, used is 6; adding "/0001" returns 5 and makes 11,
        // which is pulled back to 7, the index of the terminator.
        if (n > 0) {
            used += static_cast<size_t>(n);
            if (used >= size) {
                used = size - 1;
            }
        }
    }
};

const char* const kId64Format = "%02x%02x%02x%02x%02x%02x%02x%02x";

void add_id64(Appender& a, const uint8_t* d) {
    a.add(kId64Format, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void add_instance_id(Appender& a, const pelix_instance_id* id) {
    if (id == nullptr) {
        a.add("[null]");
        return;
    }
    add_id64(a, id->device_id.data);
    a.add("/%04x", id->instance);
}

// The fallback is a string literal with its const cast away: callers may print the result but must
// not write to it.
char* dotted(uint32_t addr, char* buf, size_t size) {
    char* text = vel_inet_ntoa(addr, buf, size);
    return text != nullptr ? text : const_cast<char*>("");
}

// Prints the first count addresses whether or not valid_mask marks them, with the count clamped to
// the array.
void add_endpoint_addresses(Appender& a, const halvex_endpoint_addresses* e) {
    uint16_t count = e->count < HALVEX_ENDPOINT_ADDRESSES_MAX ? e->count : HALVEX_ENDPOINT_ADDRESSES_MAX;
    if (count == 0) {
        a.add("[]");
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        // Sixteen bytes hold the longest dotted address, fifteen characters, and its terminator.
        char ip[16];
        a.add("%c%s:%u", i == 0 ? '[' : ',', dotted(e->addresses[i].ipv4, ip, sizeof ip),
              e->addresses[i].port);
    }
    a.add("]");
}

}  // namespace

char* halvex_device_id_to_string(const pelix_id64* id, char* buf, size_t size) {
    Appender a(buf, size);
    if (id != nullptr) {
        add_id64(a, id->data);
    }
    return buf;
}

char* halvex_vendor_id_to_string(const halvex_vendor_id_t* id, char* buf, size_t size) {
    Appender a(buf, size);
    if (id != nullptr) {
        add_id64(a, id->data);
    }
    return buf;
}

char* halvex_instance_id_to_string(const pelix_instance_id* id, char* buf, size_t size) {
    Appender a(buf, size);
    add_instance_id(a, id);
    return buf;
}

char* halvex_endpoint_addresses_to_string(const halvex_endpoint_addresses* e, char* buf,
                                          size_t size) {
    Appender a(buf, size);
    if (e != nullptr) {
        add_endpoint_addresses(a, e);
    } else {
        a.add("[]");
    }
    return buf;
}

char* halvex_networks_to_string(const halvex_networks_t* networks, char* buf, size_t size) {
    Appender a(buf, size);
    if (networks == nullptr) {
        return buf;
    }
    uint16_t count = networks->count < HALVEX_NETWORKS_MAX ? networks->count : HALVEX_NETWORKS_MAX;
    for (uint16_t i = 0; i < count; ++i) {
        const halvex_network& n = networks->networks[i];
        // Each address needs its own buffer, because all four are rendered before the one format
        // call reads them; a shared buffer would show the same text four times.
        char addr[16], mask[16], gw[16], dns[16];
        a.add("  %d: %d %s/%d %02x:%02x:%02x:%02x:%02x:%02x addr:%s mask:%s gw:%s dns:%s\n", i,
              static_cast<int>(n.interface_index), n.link_up != 0 ? "up" : "down",
              static_cast<int>(n.link_speed), n.mac[0], n.mac[1], n.mac[2], n.mac[3], n.mac[4],
              n.mac[5], dotted(n.ip_address, addr, sizeof addr),
              dotted(n.netmask, mask, sizeof mask), dotted(n.gateway, gw, sizeof gw),
              dotted(n.dns_server, dns, sizeof dns));
    }
    return buf;
}

char* halvex_subscription_infos_to_string(const halvex_subscription_info* infos, uint32_t count,
                                          char* buf, size_t size) {
    Appender a(buf, size);
    // A null list ends the loop at once and leaves an empty text, whatever the count says.
    for (uint32_t i = 0; infos != nullptr && i < count; ++i) {
        a.add("  %d: ", static_cast<int>(i));
        add_instance_id(a, &infos[i].instance_id);
        a.add(" ");
        add_endpoint_addresses(a, &infos[i].addresses);
        a.add("\n");
    }
    return buf;
}

char* halvex_error_message(vel_error_t error, char* buf) {
    return vel_error_message(error, buf);
}

void halvex_log_message(_vel_log* log, vel_loglevel level, const halvex_message_head* head,
                        const char* prefix) {
    if (head == nullptr) {
        return;
    }
    const char* p = prefix != nullptr ? prefix : "";
    char source[HALVEX_DEVICE_ID_HEX_SIZE];
    char vendor[HALVEX_DEVICE_ID_HEX_SIZE];
    // The head offers its ids as raw byte pointers, so they are copied into typed ids for the
    // renderers.
    pelix_id64 id;
    std::memcpy(id.data, halvex_message_head_get_source_id(head), sizeof id.data);
    halvex_device_id_to_string(&id, source, sizeof source);
    halvex_vendor_id_t v;
    std::memcpy(v.data, halvex_message_head_get_vendor_id(head), sizeof v.data);
    halvex_vendor_id_to_string(&v, vendor, sizeof vendor);
    vel_log(log, level, "%ssize  =%u\n", p, halvex_message_head_get_size(head));
    vel_log(log, level, "%sseqnum=%u\n", p, halvex_message_head_get_seqnum(head));
    vel_log(log, level, "%sclass =%u\n", p, halvex_message_head_get_message_class(head));
    vel_log(log, level, "%ssource=%s\n", p, source);
    vel_log(log, level, "%sprocess=%u\n", p, halvex_message_head_get_process_id(head));
    vel_log(log, level, "%svendor=%s\n", p, vendor);
}

// --- Duplicate window ---------------------------------------------------------------------------

struct halvex_message_window_entry {
    uint16_t seqnum;
    // Stays zeroed when the message was added without an id.
    pelix_instance_id id;
    uint16_t seen_on;  // bit n: arrived on network n; 0 marks a free entry
    // Indexed like the bits of seen_on. A slot keeps zeros when no source was given for it.
    vel_sockaddr from[HALVEX_MESSAGE_WINDOW_NETWORKS];
    // Set once when the entry is filled. Later copies do not move it, so repeated copies cannot
    // stretch the time-out.
    vel_utime first_arrival;
};

struct halvex_message_window {
    uint16_t capacity;
    uint16_t timeout;  // whole seconds
    // Index of the entry the next new message overwrites; below capacity whenever capacity is not
    // zero.
    uint16_t next;
    halvex_message_window_entry* entries;
};

halvex_message_window* halvex_message_window_new(uint16_t capacity, uint16_t timeout_seconds) {
    // Zeroed memory is what makes the window start empty, since a seen_on of 0 marks a free entry.
    auto* w = static_cast<halvex_message_window*>(std::calloc(1, sizeof(halvex_message_window)));
    if (w == nullptr) {
        return nullptr;
    }
    // A capacity of zero still allocates one entry, so a null result means out of memory and not
    // an empty request. The stored capacity remains zero.
    w->entries = static_cast<halvex_message_window_entry*>(
        std::calloc(capacity == 0 ? 1 : capacity, sizeof(halvex_message_window_entry)));
    if (w->entries == nullptr) {
        std::free(w);
        return nullptr;
    }
    w->capacity = capacity;
    w->timeout = timeout_seconds;
    return w;
}

void halvex_message_window_delete(halvex_message_window* window) {
    if (window == nullptr) {
        return;
    }
    std::free(window->entries);
    std::free(window);
}

namespace {

// Signed 32-bit differences, so that a wrap of the clock's seconds keeps the order.
bool still_live(const halvex_message_window_entry& e, uint16_t timeout, const vel_utime& now) {
    int32_t since_expiry = static_cast<int32_t>(static_cast<uint32_t>(now.seconds) -
                                                static_cast<uint32_t>(e.first_arrival.seconds + timeout));
    if (since_expiry < 0) {
        return true;
    }
    return since_expiry == 0 &&
           static_cast<int32_t>(static_cast<uint32_t>(now.microseconds) -
                                static_cast<uint32_t>(e.first_arrival.microseconds)) < 0;
}

}  // namespace

// Searches every entry for a live match and, finding none, records the message in the ring. With
// capacity 2 and sequence numbers 5, 6 and 7 from one sender, 7 overwrites 5, so another 5 counts
// as new even within the time-out.
int halvex_message_window_add(halvex_message_window* window, const pelix_instance_id* id,
                              uint16_t seqnum, uint32_t network, const vel_sockaddr* source,
                              const vel_utime* now) {
    // Without a window, entries or a clock nothing can be recognised as a copy, so the message
    // counts as new. This return also keeps the modulo below from dividing by zero.
    if (window == nullptr || window->capacity == 0 || now == nullptr) {
        return 1;
    }
    // A network number outside the range is booked under slot 0, which keeps the shift and the
    // array index in bounds.
    uint32_t slot = network < HALVEX_MESSAGE_WINDOW_NETWORKS ? network : 0;
    uint16_t bit = static_cast<uint16_t>(1u << slot);
    for (uint16_t i = 0; i < window->capacity; ++i) {
        halvex_message_window_entry& e = window->entries[i];
        // The free-entry test comes first because a zeroed entry would otherwise match sequence
        // number 0. Expired entries are passed over but not freed; they wait to be overwritten.
        if (e.seen_on == 0 || e.seqnum != seqnum || (id != nullptr && !halvex_instance_id_equals(id, &e.id)) ||
            !still_live(e, window->timeout, *now)) {
            continue;
        }
        // Adds the network to those already recorded: 1 becomes 3 when the second copy arrives on
        // network 1.
        e.seen_on = static_cast<uint16_t>(e.seen_on | bit);
        if (source != nullptr) {
            e.from[slot] = *source;
        }
        return 0;
    }
    // Round robin: once full, the oldest entry goes, live or not.
    halvex_message_window_entry& e = window->entries[window->next];
    // Wipes the previous message completely; otherwise its source on the other network would
    // appear to belong to the new one.
    std::memset(&e, 0, sizeof e);
    e.seqnum = seqnum;
    e.seen_on = bit;
    if (source != nullptr) {
        e.from[slot] = *source;
    }
    e.first_arrival = *now;
    if (id != nullptr) {
        e.id = *id;
    }
    // The sum is computed as an int, so it cannot wrap before the modulo. With capacity 4 the
    // index runs 0, 1, 2, 3, 0.
    window->next = static_cast<uint16_t>((window->next + 1) % window->capacity);
    return 1;
}
