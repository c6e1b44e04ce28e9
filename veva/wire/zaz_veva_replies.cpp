/*
 * Builds VEVA reply datagrams field by field and parses them back, turning wire offsets into
 * structs or bounded value lists. A writer checks its arguments, opens a region of the exact reply
 * length with begin_reply(), puts its fields strictly in wire order and closes with end_reply(),
 * which sets the packet length only if the region came out exactly full. A reader goes through
 * open_reply() for the fixed part, then picks fields by absolute offset and bounds a list with
 * values_to_end() or values_at(). Readers assign their outputs after the last check that can fail.
 * The receive-flow and detailed replies share templated writers and common readers, told apart by
 * value width or by a small layout record. No state is kept between calls.
 */
#include "veva/wire/zaz_veva_replies.h"

namespace {

// Tests the pointers only; the room is compared with the reply length in begin_reply(), and the
// bytes present are checked through the reader.
bool usable(const zaz_veva_packet* p) {
    return p != nullptr && p->data != nullptr;
}

// A writer over a reply of `length` bytes, placed behind the head. The
// length field is 16 bits wide, so no reply may be longer whatever the room.
vel_error_t begin_reply(zaz_veva_packet* p, uint64_t length, vel_wire_writer* w) {
    // Both limits are tested before a writer exists, so a refusal leaves the packet as it was. For
    // example, 32762 status codes need 10 + 65524 = 65534 bytes and can pass, while 32763 need
    // 65536 and are refused even in a larger buffer.
    if (length > p->size || length > UINT16_MAX) {
        return VEL_ERR_NOBUFS;
    }
    *w = vel_wire_writer(p->data, static_cast<size_t>(length));
    // Starting behind the head keeps what the server wrote there, and makes the first value a
    // writer puts land at byte 10.
    w->seek(ZAZ_VEVA_HEAD_SIZE);
    return VEL_ERR_SUCCESS;
}

// The length covers exactly what the writer was opened for: begin_reply() checked
// the room, so a writer that failed or stopped short is a layout fault here.
vel_error_t end_reply(zaz_veva_packet* p, const vel_wire_writer& w) {
    // Catches a length formula and a sequence of puts that disagree. A sample rate reply without
    // its two reserved bytes, for instance, would stop at 18 of 20 and be reported here rather
    // than sent.
    if (!w.ok() || w.position() != w.size()) {
        return VEL_ERR_INVALIDDATA;
    }
    // Set last, so the length field changes only for a reply that was filled completely. The cast
    // loses nothing because begin_reply() capped the length at UINT16_MAX.
    zaz_veva_packet_set_length(p, static_cast<uint16_t>(w.size()));
    return VEL_ERR_SUCCESS;
}

// fixed is a minimum, not an exact length: longer replies pass, and the caller decides what the
// further bytes mean. The packet is tested before the reader is made from it. After success, the
// fields below fixed can be read without further checks.
vel_error_t open_reply(const zaz_veva_packet* p, size_t fixed, vel_wire_reader* r) {
    if (!usable(p)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *r = zaz_veva_packet_reader(p);
    // r has been assigned even when this fails, so callers use it only after VEL_ERR_SUCCESS.
    return r->has(0, fixed) ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

// The whole values of `width` bytes from `offset` (inside r) to the end.
zaz_veva_values values_to_end(const vel_wire_reader& r, size_t offset, size_t width) {
    // offset must not exceed r.size(), or the unsigned subtraction would wrap; callers pass the
    // same offset that open_reply() has just checked. With 23 bytes, offset 12 and width 4, 11 / 4
    // gives 2 values, and the view covers 8 bytes, leaving the last 3 out.
    const size_t count = (r.size() - offset) / width;
    return zaz_veva_values{static_cast<uint32_t>(count),
                           vel_wire_reader(r.data() + offset, count * width)};
}

// count values of `width` bytes at `offset`; false when they do not all lie
// inside r. Formed in 64 bits so that counts and offsets from the wire
// cannot wrap.
bool values_at(const vel_wire_reader& r, uint64_t offset, uint64_t count, uint64_t width,
               zaz_veva_values* out) {
    // The largest factors passed in this code are a 16-bit count, or that plus one, and a width of
    // 8, so the product stays far inside 64 bits.
    const uint64_t bytes = count * width;
    // The offset is tested first so that the subtraction cannot wrap. With 40 bytes, offset 36 and
    // two values of 4 bytes, 8 is more than the 4 left and the list is refused. An empty list may
    // start exactly at the end.
    if (offset > r.size() || bytes > r.size() - offset) {
        return false;
    }
    *out = zaz_veva_values{static_cast<uint32_t>(count),
                           vel_wire_reader(r.data() + offset, static_cast<size_t>(bytes))};
    // out is written only on this path, so a caller's list keeps its earlier value after a false.
    return true;
}

// Writes 8 bytes at the current position. Callers put the two reserved bytes first, which is what
// places the time at 12, where read_time() expects it.
void write_time(vel_wire_writer& w, const zaz_veva_status_time* time) {
    w.be32(time->seconds);
    w.be32(time->fraction);
}

// Reads at fixed offsets, so the reader must already be known to hold at least 20 bytes; callers
// open their replies with 20 or 24.
zaz_veva_status_time read_time(vel_wire_reader& r) {
    return zaz_veva_status_time{r.be32_at(12), r.be32_at(16)};
}

}  // namespace

// --- Interface addresses ------------------------------------------------------------------

vel_error_t zaz_veva_write_interface_addresses(zaz_veva_packet* packet,
                                               const zaz_veva_interface_addresses* addrs) {
    if (!usable(packet) || addrs == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Must come before the loop below, which would otherwise read past the end of addrs->addrs.
    if (addrs->count > ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_writer w;
    // 10 bytes of head, 2 reserved, then 4 per address: two networks give 20 bytes. Zero addresses
    // are valid and give 12.
    vel_error_t err = begin_reply(packet, 12 + 4ull * addrs->count, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.zeros(2);
    for (uint32_t i = 0; i < addrs->count; ++i) {
        w.host32(addrs->addrs[i]);  // network order as stored
    }
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_interface_addresses(const zaz_veva_packet* packet,
                                              zaz_veva_interface_addresses* addrs) {
    vel_wire_reader r;
    // The output pointer is tested before the packet is opened, and either failure ends in the
    // same error path. The other readers follow this pattern.
    vel_error_t err = addrs == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 12, &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The list has no count field; its length follows from the reply's. A reply of 12 bytes is
    // thus a valid empty list, and a remainder of 1 to 3 bytes is dropped.
    zaz_veva_values list = values_to_end(r, 12, 4);
    // Checked before *addrs is cleared, so a refused reply leaves the caller's old addresses in
    // place, and the copy below stays inside the array.
    if (list.count > ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDDATA;
    }
    *addrs = zaz_veva_interface_addresses{};
    // The struct was cleared just above, so entries from count onwards are 0 and not left over
    // from an earlier read.
    addrs->count = list.count;
    for (uint32_t i = 0; i < list.count; ++i) {
        // host32_at() mirrors the writer's host32(): the address stays in network order, unlike
        // the be32 fields elsewhere, which are converted.
        addrs->addrs[i] = list.values.host32_at(4 * i);
    }
    return VEL_ERR_SUCCESS;
}

// --- Sample rate --------------------------------------------------------------------------

vel_error_t zaz_veva_write_samplerate(zaz_veva_packet* packet, const zaz_veva_samplerate* rate) {
    if (!usable(packet) || rate == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    // 20 is the head of 10, 2 reserved bytes and two rates of 4 bytes; changing the fields below
    // means changing this number and the reader's offsets with it.
    vel_error_t err = begin_reply(packet, 20, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.zeros(2);
    w.be32(rate->current);
    w.be32(rate->reboot);
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_samplerate(const zaz_veva_packet* packet, zaz_veva_samplerate* rate) {
    vel_wire_reader r;
    vel_error_t err = rate == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 20, &r);
    if (err == VEL_ERR_SUCCESS) {
        *rate = zaz_veva_samplerate{r.be32_at(12), r.be32_at(16)};
    }
    return err;
}

// The short form, with one rate in place of two. Its 16 bytes are too few for
// zaz_veva_read_samplerate(), which asks for 20.
vel_error_t zaz_veva_write_current_samplerate(zaz_veva_packet* packet, uint32_t rate) {
    if (!usable(packet)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    vel_error_t err = begin_reply(packet, 16, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.zeros(2);
    w.be32(rate);
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_current_samplerate(const zaz_veva_packet* packet, uint32_t* rate) {
    vel_wire_reader r;
    // As 16 is only a minimum, a 20-byte reply with both rates is accepted too, and its current
    // rate is read from the same offset 12.
    vel_error_t err = rate == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 16, &r);
    if (err == VEL_ERR_SUCCESS) {
        *rate = r.be32_at(12);
    }
    return err;
}

// --- Loopbacks ----------------------------------------------------------------------------

vel_error_t zaz_veva_write_io_loopback(zaz_veva_packet* packet, bool on) {
    if (!usable(packet)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    vel_error_t err = begin_reply(packet, 12, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Sits directly behind the head at byte 10, with no reserved bytes before it, so the two bytes
    // complete the 12.
    w.be16(on ? 1 : 0);
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_io_loopback(const zaz_veva_packet* packet, bool* on) {
    vel_wire_reader r;
    vel_error_t err = on == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 12, &r);
    if (err == VEL_ERR_SUCCESS) {
        *on = r.be16_at(10) != 0;
    }
    return err;
}

vel_error_t zaz_veva_write_rx_loopback(zaz_veva_packet* packet,
                                       const zaz_veva_rx_loopback* loopback) {
    if (!usable(packet) || loopback == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    vel_error_t err = begin_reply(packet, 14, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.be16(loopback->rxchannel);
    w.be16(loopback->txchannel);
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_rx_loopback(const zaz_veva_packet* packet,
                                      zaz_veva_rx_loopback* loopback) {
    vel_wire_reader r;
    // The channels are at 10 and 12, so 14 bytes cover both reads.
    vel_error_t err = loopback == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 14, &r);
    if (err == VEL_ERR_SUCCESS) {
        *loopback = zaz_veva_rx_loopback{r.be16_at(10), r.be16_at(12)};
    }
    return err;
}

// --- Flow result --------------------------------------------------------------------------

vel_error_t zaz_veva_write_flow_result(zaz_veva_packet* packet,
                                       const zaz_veva_flow_result* result) {
    if (!usable(packet) || result == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Zero cannot be expressed, since the wire carries the number less one: 0 - 1 would be cast to
    // 65535. The upper bound keeps the loop inside codes.
    if (result->num_networks == 0 || result->num_networks > ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_writer w;
    vel_error_t err = begin_reply(packet, 14 + 2ull * result->num_networks, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.be16(result->flow_index);
    w.be16(static_cast<uint16_t>(result->num_networks - 1));
    for (uint32_t n = 0; n < result->num_networks; ++n) {
        w.be16(result->codes[n]);
    }
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_flow_result(const zaz_veva_packet* packet, zaz_veva_flow_result* result) {
    vel_wire_reader r;
    vel_error_t err = result == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 14, &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The 1u makes the sum 32 bits wide, so a field of 65535 becomes 65536 and does not wrap to 0
    // networks.
    const uint32_t networks = r.be16_at(12) + 1u;
    zaz_veva_values codes{};
    // open_reply() covered only the index and the network field, so the codes are checked here. A
    // field of 1 means 2 networks, whose codes need bytes 14 to 17, so a reply of 16 bytes is
    // refused.
    if (networks > ZAZ_MAX_NETWORKS || !values_at(r, 14, networks, 2, &codes)) {
        return VEL_ERR_INVALIDDATA;
    }
    *result = zaz_veva_flow_result{};
    result->flow_index = r.be16_at(10);
    result->num_networks = static_cast<uint16_t>(networks);
    for (uint32_t n = 0; n < networks; ++n) {
        result->codes[n] = zaz_veva_value16(&codes, n);
    }
    return VEL_ERR_SUCCESS;
}

// --- Flow status summary ------------------------------------------------------------------

vel_error_t zaz_veva_write_status_summary(zaz_veva_packet* packet, const uint16_t* codes,
                                          uint32_t count) {
    // A null list is accepted with a count of 0, which produces a reply of the bare 10-byte head.
    if (!usable(packet) || (codes == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    // 2ull keeps the product in 64 bits. In 32 bits a count of 0x80000000 would wrap to 0, pass as
    // a 10-byte reply and leave the loop below to run over the full count.
    vel_error_t err = begin_reply(packet, 10 + 2ull * count, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    for (uint32_t i = 0; i < count; ++i) {
        w.be16(codes[i]);
    }
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_status_summary(const zaz_veva_packet* packet, zaz_veva_values* codes) {
    vel_wire_reader r;
    // The fixed part is just the head, so a reply without any codes succeeds with a count of 0. An
    // odd last byte is left out of the list.
    vel_error_t err = codes == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 10, &r);
    if (err == VEL_ERR_SUCCESS) {
        *codes = values_to_end(r, 10, 2);
    }
    return err;
}

// --- Receive-flow errors ------------------------------------------------------------------

namespace {

// The width of Value decides both the reply length and how each value is put. Anything not 2 bytes
// wide goes out as 32 bits, so instantiate it only with 16-bit or 32-bit types, or the length and
// the bytes written will differ.
template <typename Value>
vel_error_t write_rxflow_values(zaz_veva_packet* packet, const zaz_veva_status_time* time,
                                const Value* values, uint32_t count) {
    if (!usable(packet) || time == nullptr || (values == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    // Three 16-bit flags give 20 + 6 = 26 bytes, three 32-bit counters 20 + 12 = 32.
    vel_error_t err = begin_reply(packet, 20 + uint64_t{sizeof(Value)} * count, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.zeros(2);
    write_time(w, time);
    for (uint32_t i = 0; i < count; ++i) {
        if constexpr (sizeof(Value) == 2) {
            w.be16(values[i]);
        } else {
            w.be32(values[i]);
        }
    }
    return end_reply(packet, w);
}

// The reply does not say how wide its values are, so the caller supplies the width. It must match
// the accessor later used on the list, because the list itself records only count and bytes.
vel_error_t read_rxflow_values(const zaz_veva_packet* packet, size_t width,
                               zaz_veva_status_time* time, zaz_veva_values* values) {
    vel_wire_reader r;
    vel_error_t err = time == nullptr || values == nullptr ? VEL_ERR_INVALIDPARAMETER
                                                           : open_reply(packet, 20, &r);
    if (err == VEL_ERR_SUCCESS) {
        *time = read_time(r);
        *values = values_to_end(r, 20, width);
    }
    return err;
}

}  // namespace

vel_error_t zaz_veva_write_rxflow_error_flags(zaz_veva_packet* packet,
                                              const zaz_veva_status_time* time,
                                              const uint16_t* flags, uint32_t count) {
    // Value is deduced as uint16_t from flags, which selects the 2-byte form.
    return write_rxflow_values(packet, time, flags, count);
}

vel_error_t zaz_veva_read_rxflow_error_flags(const zaz_veva_packet* packet,
                                             zaz_veva_status_time* time, zaz_veva_values* flags) {
    // Width 2 pairs with zaz_veva_value16() for reading the entries.
    return read_rxflow_values(packet, 2, time, flags);
}

vel_error_t zaz_veva_write_rxflow_counters(zaz_veva_packet* packet,
                                           const zaz_veva_status_time* time, const uint32_t* values,
                                           uint32_t count) {
    return write_rxflow_values(packet, time, values, count);
}

vel_error_t zaz_veva_read_rxflow_counters(const zaz_veva_packet* packet, zaz_veva_status_time* time,
                                          zaz_veva_values* values) {
    // Width 4 pairs with zaz_veva_value32(). Reading a flags reply this way would not fail but
    // join neighbouring flags into one value.
    return read_rxflow_values(packet, 4, time, values);
}

// --- RTP options --------------------------------------------------------------------------

vel_error_t zaz_veva_write_rtp_options(zaz_veva_packet* packet,
                                       const zaz_veva_rtp_options* options) {
    if (!usable(packet) || options == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    // 10 head, 2 reserved, three words of 4, the 2-byte prefix length and 2 reserved make 28.
    vel_error_t err = begin_reply(packet, 28, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.zeros(2);
    w.be32(options->supported);
    w.be32(options->fields);
    w.host32(options->mcast_prefix);  // network order as stored
    w.be16(options->mcast_prefix_len);
    // These trailing bytes belong to the length: without them the writer stops at 26 and
    // end_reply() fails.
    w.zeros(2);
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_rtp_options(const zaz_veva_packet* packet,
                                      zaz_veva_rtp_options* options) {
    vel_wire_reader r;
    // Asks for the full 28 bytes although the last field read ends at 26, so a reply cut before
    // its trailing reserved bytes is refused.
    vel_error_t err = options == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 28, &r);
    if (err == VEL_ERR_SUCCESS) {
        *options =
            zaz_veva_rtp_options{r.be32_at(12), r.be32_at(16), r.host32_at(20), r.be16_at(24)};
    }
    return err;
}

// --- Signal presence ----------------------------------------------------------------------

vel_error_t zaz_veva_write_signal_presence(zaz_veva_packet* packet,
                                           const zaz_veva_status_time* time, const uint8_t* tx,
                                           uint32_t tx_count, const uint8_t* rx,
                                           uint32_t rx_count) {
    // Each list is judged with its own count, so one may be null and empty while the other has
    // levels.
    if (!usable(packet) || time == nullptr || (tx == nullptr && tx_count != 0) ||
        (rx == nullptr && rx_count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    // 24ull comes first so that both additions run in 64 bits; tx_count + rx_count on its own
    // could wrap in 32 bits.
    vel_error_t err = begin_reply(packet, 24ull + tx_count + rx_count, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    w.zeros(2);
    write_time(w, time);
    w.be16(static_cast<uint16_t>(tx_count));  // begin_reply() bounds both counts to 16 bits
    w.be16(static_cast<uint16_t>(rx_count));
    w.bytes(tx, tx_count);
    w.bytes(rx, rx_count);
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_signal_presence(const zaz_veva_packet* packet,
                                          zaz_veva_signal_presence* presence) {
    vel_wire_reader r;
    vel_error_t err = presence == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, 24, &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const uint32_t tx_count = r.be16_at(20);
    const uint32_t rx_count = r.be16_at(22);
    // Both lists are found into locals, so presence stays untouched when the transmit list fits
    // but the receive list does not.
    zaz_veva_values tx{};
    zaz_veva_values rx{};
    // The receive list has no offset of its own and starts where the transmit list ends. With
    // counts 4 and 2, transmit levels are bytes 24 to 27 and receive levels 28 and 29, so at least
    // 30 bytes are needed.
    if (!values_at(r, 24, tx_count, 1, &tx) || !values_at(r, 24ull + tx_count, rx_count, 1, &rx)) {
        return VEL_ERR_INVALIDDATA;
    }
    *presence = zaz_veva_signal_presence{read_time(r), tx, rx};
    return VEL_ERR_SUCCESS;
}

// --- Timer statistics ---------------------------------------------------------------------

vel_error_t zaz_veva_write_timer_stats(zaz_veva_packet* packet, uint32_t rate,
                                       const zaz_veva_timer_record* records, uint32_t count) {
    if (!usable(packet) || (records == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    // 28 fixed bytes plus 8 per record: two records give 44.
    vel_error_t err = begin_reply(packet, 28 + 8ull * count, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Fills bytes 10 to 19, which brings the writer to 20 for the rate.
    w.zeros(10);
    w.be32(rate);
    w.be16(static_cast<uint16_t>(count));  // begin_reply() bounds it far below 16 bits
    w.zeros(2);
    // The three puts must add up to the 8 bytes per record used in the length above, and keep the
    // order zaz_veva_timer_record_at() reads.
    for (uint32_t i = 0; i < count; ++i) {
        w.be16(records[i].thread_kind);
        w.be16(records[i].statistic);
        w.be32(records[i].value);
    }
    return end_reply(packet, w);
}

vel_error_t zaz_veva_read_timer_stats(const zaz_veva_packet* packet, uint32_t* rate,
                                      zaz_veva_values* records) {
    vel_wire_reader r;
    vel_error_t err = rate == nullptr || records == nullptr ? VEL_ERR_INVALIDPARAMETER
                                                            : open_reply(packet, 28, &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_veva_values list{};
    // The record count comes from the reply, not from its length: a count of 3 needs 28 + 24 = 52
    // bytes, fewer are refused and bytes beyond them ignored. Neither output has been written at
    // this point.
    if (!values_at(r, 28, r.be16_at(24), 8, &list)) {
        return VEL_ERR_INVALIDDATA;
    }
    *rate = r.be32_at(20);
    *records = list;
    return VEL_ERR_SUCCESS;
}

// --- Detailed receive-flow statistics -----------------------------------------------------

namespace {

// Where a detailed reply echoes its selectors (count and offset follow
// them), and how wide one entry is.
struct detailed_layout {
    size_t echo;
    // Bytes per entry, used for the reply length, for the bounds check when reading, and as the
    // amount the put function must write.
    size_t entry;
    // Four 16-bit words follow from echo on: two selectors, the count and the offset. That gives
    // 20 for lost packets and 18 for latencies.
    size_t fixed() const { return echo + 8; }
};

// Two reserved bytes precede the selectors here; in the latencies layout they start right behind
// the head.
constexpr detailed_layout kLostPackets{12, 2};
constexpr detailed_layout kLatencies{10, 4};

// One writer for both detailed layouts. put writes a single entry, so the layout record and the
// put function passed together have to agree on the entry size; if they do not, end_reply()
// reports it for a non-empty list.
template <typename Entry, typename Put>
vel_error_t write_detailed(zaz_veva_packet* packet, const detailed_layout& layout, uint16_t first,
                           uint16_t second, const Entry* entries, uint32_t count, Put put) {
    if (!usable(packet) || (entries == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    vel_error_t err = begin_reply(packet, layout.fixed() + uint64_t{layout.entry} * count, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // 2 bytes for lost packets and none for latencies, so the selectors begin at layout.echo.
    w.zeros(layout.echo - ZAZ_VEVA_HEAD_SIZE);
    w.be16(first);
    w.be16(second);
    w.be16(static_cast<uint16_t>(count));  // begin_reply() bounds it to 16 bits
    // The values' offset from the start of the reply equals the fixed size, as the loop starts
    // writing exactly there.
    w.be16(static_cast<uint16_t>(layout.fixed()));
    for (uint32_t i = 0; i < count; ++i) {
        put(w, entries[i]);
    }
    return end_reply(packet, w);
}

vel_error_t read_detailed(const zaz_veva_packet* packet, const detailed_layout& layout,
                          zaz_veva_detailed* out) {
    vel_wire_reader r;
    vel_error_t err =
        out == nullptr ? VEL_ERR_INVALIDPARAMETER : open_reply(packet, layout.fixed(), &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_veva_values values{};
    // The offset is taken from the reply and not assumed to be layout.fixed(), so values placed
    // further back are found too. On the wire the count (echo + 4) comes before the offset (echo +
    // 6), the reverse of the argument order here. For lost packets, offset 20 and count 3 need 26
    // bytes.
    if (!values_at(r, r.be16_at(layout.echo + 6), r.be16_at(layout.echo + 4), layout.entry,
                   &values)) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = zaz_veva_detailed{r.be16_at(layout.echo), r.be16_at(layout.echo + 2), values};
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t zaz_veva_write_detailed_lost_packets(zaz_veva_packet* packet, uint16_t first,
                                                 uint16_t second, const uint16_t* values,
                                                 uint32_t count) {
    return write_detailed(packet, kLostPackets, first, second, values, count,
                          [](vel_wire_writer& w, uint16_t v) { w.be16(v); });
}

vel_error_t zaz_veva_read_detailed_lost_packets(const zaz_veva_packet* packet,
                                                zaz_veva_detailed* lost) {
    return read_detailed(packet, kLostPackets, lost);
}

vel_error_t zaz_veva_write_detailed_latencies(zaz_veva_packet* packet, uint16_t first,
                                              uint16_t second,
                                              const zaz_veva_latency_entry* entries,
                                              uint32_t count) {
    return write_detailed(packet, kLatencies, first, second, entries, count,
                          [](vel_wire_writer& w, const zaz_veva_latency_entry& e) {
                              // Two 16-bit puts make the 4 bytes of kLatencies.entry, in the order
                              // zaz_veva_latency_entry_at() reads them.
                              w.be16(e.first);
                              w.be16(e.second);
                          });
}

vel_error_t zaz_veva_read_detailed_latencies(const zaz_veva_packet* packet,
                                             zaz_veva_detailed* latencies) {
    return read_detailed(packet, kLatencies, latencies);
}
