/*
 * Writes DNS messages into a packet buffer and reads them back one entry at a time. For writing,
 * append_head puts an entry's name, type and class at the cursor and, for a record, leaves it
 * open; append_rdata then adds the length and data, or takes the record out again. The header is
 * filled in from the fields just before sending. For reading, message_parse_head loads the header,
 * and each message_parse_next hands one entry to parse_entry, which copies its names into the lent
 * work area. Both directions share the cursor and the section counts, so one message value does
 * one job at a time. The usual order for an answer is receive, lend the work area, parse the head,
 * then parse entries until DONE.
 */
#include "libs/lib_nslookup/px_nsmessage.h"

#include <strings.h>

#include <cstring>

#include "platform/vel_wire.h"

namespace {

// The top two bits of a length byte tell its kind: 11 starts a two-byte pointer, 00 a plain label.
// That leaves six bits for a label's length, hence the limit of 63.
constexpr uint8_t kPointerBits = 0xC0;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxPointerTarget = 0x3FFF;
// Reached by one-character labels without a final dot: 128 letters and 127 dots make 255
// characters.
constexpr size_t kMaxLabels = PX_NS_NAME_MAX / 2 + 1;

// --- Names as text ------------------------------------------------------------------------

// The labels of a dotted name: where each starts in the text and its length.
struct Labels {
    size_t count = 0;
    size_t start[kMaxLabels];
    size_t length[kMaxLabels];
};

// Splits without copying: the offsets refer to the caller's string, which must stay unchanged
// while they are used. A final dot is accepted because the scan then ends exactly at n, while
// "a..b" and ".a" fail on an empty label.
bool split_name(const char* name, Labels* out) {
    if (name == nullptr) {
        return false;
    }
    // The scan stops at 256 bytes, so an unterminated or overlong string is refused without
    // reading further.
    const size_t n = strnlen(name, PX_NS_NAME_SIZE);
    if (n > PX_NS_NAME_MAX) {
        return false;
    }
    out->count = 0;
    if (n == 0 || (n == 1 && name[0] == '.')) {
        return true;  // the root
    }
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && name[j] != '.') {
            ++j;
        }
        const size_t len = j - i;
        if (len == 0 || len > kMaxLabel || out->count == kMaxLabels) {
            return false;
        }
        out->start[out->count] = i;
        out->length[out->count] = len;
        ++out->count;
        i = j + 1;
    }
    return true;
}

// Reads the name at *pos of the packet into text (PX_NS_NAME_SIZE bytes);
// *pos moves past the name's bytes where they began, not where a pointer
// led. Every pointer must lead strictly before the run of labels it
// continues, so each jump goes backwards and the walk ends.
vel_error_t read_name(const uint8_t* packet, size_t length, size_t* pos, char* text,
                      size_t* text_length) {
    vel_wire_reader r(packet, length);
    size_t p = *pos;
    size_t run_start = p;
    size_t end = 0;
    bool jumped = false;
    uint32_t jumps = 0;
    size_t used = 0;
    for (;;) {
        const uint8_t b = r.u8_at(p);
        if (!r.ok()) {
            return VEL_ERR_INVALIDDATA;
        }
        if (b == 0) {
            // After a jump the end was already fixed behind the first pointer, and the zero byte
            // found here belongs to the earlier name.
            if (!jumped) {
                end = p + 1;
            }
            break;
        }
        if ((b & kPointerBits) == kPointerBits) {
            const uint8_t low = r.u8_at(p + 1);
            if (!r.ok()) {
                return VEL_ERR_INVALIDDATA;
            }
            const size_t target = (static_cast<size_t>(b & ~kPointerBits) << 8) | low;
            // Comparing with the start of the run, not with p, also refuses a pointer into the
            // labels just read, which would repeat them. The count further limits the work one
            // name can cause.
            if (target >= run_start || ++jumps > PX_NS_MAX_POINTERS) {
                return VEL_ERR_INVALIDDATA;
            }
            if (!jumped) {
                end = p + 2;
                jumped = true;
            }
            p = target;
            run_start = target;
            continue;
        }
        if ((b & kPointerBits) != 0) {
            return VEL_ERR_INVALIDDATA;  // the extended label kinds are not in use
        }
        const uint8_t* label = r.span_at(p + 1, b);
        // The extra 1 is the dot added after each label. Keeping used at 255 or less leaves the
        // last byte of text for the terminator.
        if (label == nullptr || used + b + 1 > PX_NS_NAME_MAX ||
            std::memchr(label, '.', b) != nullptr || std::memchr(label, '\0', b) != nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        std::memcpy(text + used, label, b);
        used += b;
        text[used++] = '.';
        p += 1 + static_cast<size_t>(b);
    }
    // A name without labels is the root, which gets its single dot here as no label supplied one.
    if (used == 0) {
        text[used++] = '.';
    }
    text[used] = '\0';
    *pos = end;
    *text_length = used;
    return VEL_ERR_SUCCESS;
}

// --- Writing ------------------------------------------------------------------------------

vel_wire_writer writer_at_cursor(px_nsmessage* m) {
    vel_wire_writer w(m->packet, sizeof m->packet);
    (void)w.seek(m->cursor);  // the cursor never passes the packet
    return w;
}

// True when the name written at `offset` equals the dotted text.
bool written_name_equals(const px_nsmessage* m, size_t offset, const char* text) {
    char written[PX_NS_NAME_SIZE];
    size_t length = 0;
    size_t pos = offset;
    // Reading stops at the message's cursor, which still stands before the entry part being
    // written. Dictionary offsets learned during the current name therefore fail to read and
    // cannot match a half-written name. The comparison ignores the final dot, which read_name adds
    // and the caller's text may lack.
    return read_name(m->packet, m->cursor, &pos, written, &length) == VEL_ERR_SUCCESS &&
           px_ns_name_equal(written, text);
}

// Writes the name, each suffix already written replaced by a pointer to it
// when compress is set; the dictionary learns the new label positions.
bool put_name(px_nsmessage* m, vel_wire_writer* w, const char* name, bool compress) {
    Labels labels;
    if (!split_name(name, &labels)) {
        return false;
    }
    for (size_t k = 0; k < labels.count; ++k) {
        const char* suffix = name + labels.start[k];
        if (compress) {
            for (uint32_t d = 0; d < m->dictionary_count; ++d) {
                if (written_name_equals(m, m->dictionary[d], suffix)) {
                    // A pointer ends the name, so no zero byte follows it.
                    return w->be16(static_cast<uint16_t>(0xC000 | m->dictionary[d]));
                }
            }
            // A full dictionary only costs compression; the label is still written. Entries added
            // here stay even if a later write fails, so the callers put the old count back.
            if (w->position() <= kMaxPointerTarget &&
                m->dictionary_count < PX_NSMESSAGE_DICTIONARY_SIZE) {
                m->dictionary[m->dictionary_count++] = static_cast<uint16_t>(w->position());
            }
        }
        if (!w->u8(static_cast<uint8_t>(labels.length[k])) ||
            !w->bytes(suffix, labels.length[k])) {
            return false;
        }
    }
    return w->u8(0);
}

// Works on a local writer and moves the message's cursor only once everything fits. After a
// failure the bytes beyond the cursor are leftovers that the next append overwrites. Entries land
// in call order and the counts carry no positions, so callers must append questions, answers,
// authority and additional records in that order.
vel_error_t append_head(px_nsmessage* m, px_ns_section section, const char* name, uint16_t type,
                        uint16_t klass, uint32_t ttl) {
    if (m == nullptr || !px_ns_name_is_valid(name)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A new entry here would land where the open record's length and data belong.
    if (m->open_record_at != 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    const uint32_t dictionary = m->dictionary_count;
    vel_wire_writer w = writer_at_cursor(m);
    const size_t start = w.position();
    bool ok = put_name(m, &w, name, true) && w.be16(type) && w.be16(klass);
    if (section != PX_NS_SECTION_QUESTION) {
        ok = ok && w.be32(ttl);
    }
    if (!ok || m->counts[section] == UINT16_MAX) {
        // Without this the dictionary would point at labels that are no longer part of the
        // message.
        m->dictionary_count = dictionary;
        return VEL_ERR_NOMEMORY;
    }
    m->cursor = w.position();
    m->packet_length = m->cursor;
    ++m->counts[section];
    if (section != PX_NS_SECTION_QUESTION) {
        // Zero can mean "none open" because entries start behind the 12-byte header. The
        // dictionary count from before the head is kept, so that undoing the record also forgets
        // its owner name.
        m->open_record_at = start;
        m->open_record_dictionary = dictionary;
        m->open_record_section = section;
    }
    return VEL_ERR_SUCCESS;
}

// Writes the data length and the data that `fill` puts; a failure takes the
// whole record back out, so the packet stays one that reads.
template <typename Fill>
vel_error_t append_rdata(px_nsmessage* m, Fill fill) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m->open_record_at == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_wire_writer w = writer_at_cursor(m);
    const size_t length_at = w.position();
    // The length is not known until the data is written, as a compressed name may shrink to two
    // bytes. A zero holds the place and is overwritten at length_at afterwards.
    bool ok = w.be16(0);
    const size_t data_at = w.position();
    ok = ok && fill(&w);
    const size_t data_length = w.position() - data_at;
    ok = ok && data_length <= UINT16_MAX &&
         w.be16_at(length_at, static_cast<uint16_t>(data_length));
    if (!ok) {
        // Goes back to the start of the record's head, not just of its data. The caller has to
        // append the head again before trying other data.
        m->cursor = m->open_record_at;
        m->packet_length = m->cursor;
        m->dictionary_count = m->open_record_dictionary;
        --m->counts[m->open_record_section];
        m->open_record_at = 0;
        return VEL_ERR_NOMEMORY;
    }
    m->cursor = w.position();
    m->packet_length = m->cursor;
    m->open_record_at = 0;
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- Names ------------------------------------------------------------------------------------

bool px_ns_name_is_valid(const char* name) {
    Labels labels;
    // Only the verdict matters here. An empty string and "." both pass as the root; null does not.
    return split_name(name, &labels);
}

// Null equals nothing, not even another null. Since a final dot is dropped, "" and "." are equal,
// as are "Example.com" and "example.COM.".
bool px_ns_name_equal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    size_t la = strnlen(a, PX_NS_NAME_SIZE + 1);
    size_t lb = strnlen(b, PX_NS_NAME_SIZE + 1);
    if (la > 0 && a[la - 1] == '.') {
        --la;
    }
    if (lb > 0 && b[lb - 1] == '.') {
        --lb;
    }
    return la == lb && strncasecmp(a, b, la) == 0;
}

// --- Send and receive layer ------------------------------------------------------------------

void px_nssupport_init_message(px_nsmessage* message) {
    // This also clears the work area pointer, so an area lent earlier must be lent again.
    std::memset(message, 0, sizeof *message);
    message->cursor = PX_NSMESSAGE_HEADER_SIZE;
    message->packet_length = PX_NSMESSAGE_HEADER_SIZE;
}

// Starts again at the area's beginning, so names handed out from it before may be overwritten. A
// null area counts as size 0, and reading an entry then fails with NOMEMORY.
void px_nssupport_set_work_area(px_nsmessage* message, char* area, size_t size) {
    message->work = area;
    message->work_size = area == nullptr ? 0 : size;
    message->work_used = 0;
}

vel_error_t px_nssupport_send_message(vel_socket_t socket, const vel_sockaddr* address,
                                      px_nsmessage* message) {
    if (message == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (message->open_record_at != 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The header is written only now, so id and flags may be set at any time before sending.
    const uint8_t* packet = message_packet(message);
    const size_t want = message_packet_len(message);
    // Goes in as the size wanted and comes back as the size sent.
    size_t sent = want;
    const vel_error_t err = vel_socket_sendto(socket, packet, &sent, address);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return sent == want ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

vel_error_t px_nssupport_recv_message(vel_socket_t socket, px_nsmessage* message,
                                      vel_sockaddr* from) {
    if (message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Lend the work area after receiving, not before, as this call drops it.
    px_nssupport_init_message(message);
    size_t length = sizeof message->packet;
    const vel_error_t err = vel_socket_recvfrom(socket, message->packet, &length, from);
    // The caller passes this length on to message_parse_head; after a failure it is 0, which that
    // function refuses.
    message->packet_length = err == VEL_ERR_SUCCESS ? length : 0;
    return err;
}

// --- Writing ---------------------------------------------------------------------------------

vel_error_t message_qd(px_nsmessage* message, const char* name, uint16_t type, uint16_t klass) {
    // The ttl of 0 is a filler: append_head writes none for a question and leaves no record open.
    return append_head(message, PX_NS_SECTION_QUESTION, name, type, klass, 0);
}

vel_error_t message_an(px_nsmessage* message, const char* name, uint16_t type, uint16_t klass,
                       uint32_t ttl) {
    return append_head(message, PX_NS_SECTION_ANSWER, name, type, klass, ttl);
}

vel_error_t message_ns(px_nsmessage* message, const char* name, uint16_t type, uint16_t klass,
                       uint32_t ttl) {
    return append_head(message, PX_NS_SECTION_AUTHORITY, name, type, klass, ttl);
}

vel_error_t message_ar(px_nsmessage* message, const char* name, uint16_t type, uint16_t klass,
                       uint32_t ttl) {
    return append_head(message, PX_NS_SECTION_ADDITIONAL, name, type, klass, ttl);
}

vel_error_t message_rdata_long(px_nsmessage* message, uint32_t value) {
    return append_rdata(message, [&](vel_wire_writer* w) { return w->be32(value); });
}

vel_error_t message_rdata_ip(px_nsmessage* message, uint32_t addr) {
    // The address is already in network order, so its bytes go out as they lie in memory; be32
    // would swap them on a little-endian machine. Reading an A record gives host order instead.
    return append_rdata(message, [&](vel_wire_writer* w) { return w->host32(addr); });
}

vel_error_t message_rdata_name(px_nsmessage* message, const char* name) {
    // Checked before append_rdata, where a refused name would count as a lack of room and remove
    // the record. This way the record stays open and the caller can supply another name.
    if (!px_ns_name_is_valid(name)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return append_rdata(message,
                        [&](vel_wire_writer* w) { return put_name(message, w, name, true); });
}

vel_error_t message_rdata_srv(px_nsmessage* message, uint16_t priority, uint16_t weight,
                              uint16_t port, const char* target) {
    if (!px_ns_name_is_valid(target)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return append_rdata(message, [&](vel_wire_writer* w) {
        return w->be16(priority) && w->be16(weight) && w->be16(port) &&
               put_name(message, w, target, false);
    });
}

vel_error_t message_rdata_raw(px_nsmessage* message, const void* data, uint16_t length) {
    // Null with length 0 is allowed and closes the record with empty data.
    if (data == nullptr && length != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return append_rdata(message, [&](vel_wire_writer* w) { return w->bytes(data, length); });
}

// Writes through its own writer from offset 0 and leaves the cursor alone, so it can be called
// repeatedly.
const uint8_t* message_packet(px_nsmessage* message) {
    vel_wire_writer w(message->packet, sizeof message->packet);
    (void)(w.be16(message->id) && w.be16(message->flags) &&  // 12 bytes always fit
           w.be16(message->counts[PX_NS_SECTION_QUESTION]) &&
           w.be16(message->counts[PX_NS_SECTION_ANSWER]) &&
           w.be16(message->counts[PX_NS_SECTION_AUTHORITY]) &&
           w.be16(message->counts[PX_NS_SECTION_ADDITIONAL]));
    return message->packet;
}

size_t message_packet_len(const px_nsmessage* message) {
    return message->packet_length < PX_NSMESSAGE_HEADER_SIZE ? PX_NSMESSAGE_HEADER_SIZE
                                                              : message->packet_length;
}

// --- Reading ---------------------------------------------------------------------------------

vel_error_t message_parse_head(px_nsmessage* message, size_t length) {
    if (message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Capped at the buffer, so no later read can leave it whatever length is passed.
    message->packet_length = length < sizeof message->packet ? length : sizeof message->packet;
    message->failed = 0;
    vel_wire_reader r(message->packet, message->packet_length);
    message->id = r.be16();
    message->flags = r.be16();
    for (uint16_t& count : message->counts) {
        count = r.be16();
    }
    // One check covers all six fields, because the reader remembers a failed read. The counts are
    // cleared so that no half-read value is left.
    if (!r.ok()) {
        message->failed = 1;
        std::memset(message->counts, 0, sizeof message->counts);
        return VEL_ERR_INVALIDDATA;
    }
    message->cursor = r.position();
    message->section = PX_NS_SECTION_QUESTION;
    return VEL_ERR_SUCCESS;
}

namespace {

// Copies a name read from the packet into the work area.
vel_error_t take_name(px_nsmessage* m, size_t* pos, const char** out) {
    // Decoded into a local buffer first, so a malformed name uses up no work area.
    char text[PX_NS_NAME_SIZE];
    size_t length = 0;
    const vel_error_t err = read_name(m->packet, m->packet_length, pos, text, &length);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The 1 is the terminator: "a.b." needs 5 bytes. work_used never exceeds work_size, so the
    // subtraction cannot wrap.
    if (m->work == nullptr || m->work_size - m->work_used < length + 1) {
        return VEL_ERR_NOMEMORY;
    }
    char* place = m->work + m->work_used;
    std::memcpy(place, text, length + 1);
    m->work_used += length + 1;
    *out = place;
    return VEL_ERR_SUCCESS;
}

// Reads the owner name, the fixed fields and, for known types, the data. The cursor moves only on
// success.
vel_error_t parse_entry(px_nsmessage* m, px_ns_section section, px_nsrecord* e) {
    *e = px_nsrecord{};
    e->section = section;
    // Each entry reuses the work area from its start, which ends the life of the previous entry's
    // names.
    m->work_used = 0;
    size_t pos = m->cursor;
    vel_error_t err = take_name(m, &pos, &e->name);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_reader r(m->packet, m->packet_length);
    (void)r.seek(pos);  // read_name only ends inside the packet
    e->type = r.be16();
    e->klass = r.be16();
    if (section == PX_NS_SECTION_QUESTION) {
        if (!r.ok()) {
            return VEL_ERR_INVALIDDATA;
        }
        m->cursor = r.position();
        return VEL_ERR_SUCCESS;
    }
    e->ttl = r.be32();
    e->rdlength = r.be16();
    const size_t data_at = r.position();
    e->rdata = r.span(e->rdlength);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    const size_t data_end = data_at + e->rdlength;
    // Numbers are read through this reader, limited to the record's data. Names need the whole
    // packet, because their pointers lead to earlier entries.
    vel_wire_reader data(e->rdata, e->rdlength);
    switch (e->type) {
        case PX_NS_TYPE_A:
            if (e->rdlength != 4) {
                return VEL_ERR_INVALIDDATA;
            }
            e->ip = data.be32();
            break;
        case PX_NS_TYPE_NS:
        case PX_NS_TYPE_CNAME:
        case PX_NS_TYPE_PTR: {
            size_t at = data_at;
            err = take_name(m, &at, &e->target);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
            // The name was read with only the packet's end as limit, so it may have run into the
            // next record; with a data length of 0 it would have. Ending before data_end is
            // accepted.
            if (at > data_end) {
                return VEL_ERR_INVALIDDATA;
            }
            break;
        }
        case PX_NS_TYPE_SRV: {
            // Priority, weight and port, then at least the target's final zero byte.
            if (e->rdlength < 7) {
                return VEL_ERR_INVALIDDATA;
            }
            e->priority = data.be16();
            e->weight = data.be16();
            e->port = data.be16();
            size_t at = data_at + 6;
            err = take_name(m, &at, &e->target);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
            if (at > data_end) {
                return VEL_ERR_INVALIDDATA;
            }
            break;
        }
        // Other types are no error: the caller gets the raw data and its length.
        default:
            break;
    }
    // Uses the stated length, not the place where decoding stopped, so bytes left over in the data
    // are skipped.
    m->cursor = data_end;
    return VEL_ERR_SUCCESS;
}

}  // namespace

// The counts serve as what is left to read, so a caller that wants the totals must take them
// before the first call. A count larger than the packet holds ends as INVALIDDATA once an entry
// runs past the end.
vel_error_t message_parse_next(px_nsmessage* message, px_nsrecord* entry) {
    if (message == nullptr || entry == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (message->failed != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    uint32_t section = 0;
    // Sections are emptied in order, so the first one with a count left is the one the cursor
    // stands in.
    while (section < PX_NS_SECTION_COUNT && message->counts[section] == 0) {
        ++section;
    }
    if (section == PX_NS_SECTION_COUNT) {
        return VEL_ERR_DONE;
    }
    --message->counts[section];
    message->section = static_cast<px_ns_section>(section);
    const vel_error_t err = parse_entry(message, message->section, entry);
    if (err != VEL_ERR_SUCCESS) {
        // Set for NOMEMORY too: the cursor did not move but the count did, so reading cannot
        // resume. Later calls give INVALIDDATA until a new head is parsed.
        message->failed = 1;
        std::memset(message->counts, 0, sizeof message->counts);
        *entry = px_nsrecord{};
    }
    return err;
}
