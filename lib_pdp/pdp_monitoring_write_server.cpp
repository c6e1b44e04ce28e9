// Builders of the monitoring messages.
#include <cstring>

#include "lib_pdp/pdp_monitoring.h"

namespace {

// Added to a payload offset, this gives a message offset: heap offsets count from the message
// head, not from the payload.
constexpr uint16_t kMonitoringHead = PDP_MESSAGE_HEAD_SIZE + PDP_REQUEST_HEADER_SIZE;  // 12

// The sum must arrive in 32 bits, before any narrowing. 0xFFFF marks a message that cannot fit
// even an otherwise empty packet, because the packet head takes 8 bytes of a 16-bit capacity.
uint16_t saturate(uint32_t bytes) { return bytes > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(bytes); }

// Payload sizes above the 16-bit field cannot be asked for.
vel_error_t allocate(pdp_packet_write_info* writer, pdp_message_write_info* message, uint16_t opcode,
                     uint16_t sequence, uint32_t payload_size) {
    // Checked before the cast below, which would wrap: 16384 flow values need 4 x 16384 + 8 =
    // 65544 bytes, and the cast would turn that into 8.
    if (payload_size > 0xFFFF) {
        return VEL_ERR_NOMEMORY;
    }
    return pdp_packet_allocate_monitoring(writer, message, opcode, sequence, static_cast<uint16_t>(payload_size));
}

// The message offset at which a payload byte lies.
uint16_t message_offset(uint32_t payload_offset) { return static_cast<uint16_t>(kMonitoringHead + payload_offset); }

}  // namespace

// The 4-byte payload holds just the offset of a heap descriptor {count, record size}, and the
// records follow that descriptor. With the 12 bytes of heads the descriptor lies at offset 16 and
// the table at 20, so two interfaces make a 52-byte message.
vel_error_t pdp_add_interface_statistics_monitoring(pdp_packet_write_info* writer, uint16_t sequence,
                                                    uint16_t count, const pdp_interface_statistics* records) {
    if (writer == nullptr || count == 0 || records == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_message_write_info m{};
    vel_error_t err = allocate(writer, &m, PDP_MONITORING_INTERFACE_STATISTICS, sequence, 4);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The payload is written whole before the heap grows: a message left by a
    // failed allocation reads as one without a descriptor, zero where
    // nothing was written (the heap arrays come zeroed), not as what the
    // buffer held before.
    vel_wire_writer payload = pdp_message_payload_writer(&m);
    payload.zeros(payload.remaining());
    pdp_heap_array_write_info descriptor{};
    pdp_heap_array_write_info table{};
    // The order matters: the descriptor stores no offset for the table, so the table has to come
    // directly after it on the heap.
    if (pdp_allocate_heap_array(&m, &descriptor, 1, 4) != VEL_ERR_SUCCESS ||
        pdp_allocate_heap_array(&m, &table, count, sizeof(pdp_interface_statistics)) != VEL_ERR_SUCCESS) {
        return VEL_ERR_NOMEMORY;
    }
    // A fresh cursor is needed because the first one stands at the payload's end after the zeros.
    payload = pdp_message_payload_writer(&m);
    payload.be16(descriptor.offset);
    payload.be16(0);
    vel_wire_writer d(descriptor.first, descriptor.size);
    d.be16(count);
    d.be16(sizeof(pdp_interface_statistics));
    vel_wire_writer t(table.first, table.size);
    for (uint16_t i = 0; i < count; ++i) {
        t.be32(records[i].tx_rate);
        t.be32(records[i].rx_rate);
        t.be32(records[i].tx_errors);
        t.be32(records[i].rx_errors);
    }
    return payload.ok() && d.ok() && t.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_add_clock_monitoring(pdp_packet_write_info* writer, uint16_t sequence, uint32_t value,
                                     const pdp_clock_monitoring* clock) {
    if (writer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Where each valid bit's value sits in the caller's record.
    static constexpr unsigned kRecordIndex[8] = {3, 4, 5, 6, 7, 0, 1, 2};
    // A null clock counts as no valid bits. Bits above 0x80 are dropped, so the word sent names no
    // value that has no slot.
    uint32_t valid = clock != nullptr ? clock->valid & 0xFF : 0;
    pdp_message_write_info m{};
    // 40 bytes are the two words and all eight slots; 16 are the two words and 8 zero bytes. A
    // slot is never left out on its own, so its position depends on its bit alone.
    vel_error_t err = allocate(writer, &m, PDP_MONITORING_CLOCK, sequence, valid != 0 ? 40 : 16);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer p = pdp_message_payload_writer(&m);
    p.be32(value);
    p.be32(valid);
    // Slot n belongs to bit n. With valid 0x21, slot 0 gets values[3], slot 5 gets values[0] and
    // the other six get 0. The test of valid also keeps a null clock from being dereferenced.
    for (unsigned slot = 0; slot < 8 && valid != 0; ++slot) {
        p.be32((valid & (1u << slot)) != 0 ? clock->values[kRecordIndex[slot]] : 0);
    }
    p.zeros(p.remaining());
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_add_signal_presence_monitoring(pdp_packet_write_info* writer, uint16_t sequence,
                                               uint16_t tx_count, uint16_t tx_start, uint16_t rx_count,
                                               uint16_t rx_start, const uint8_t* tx_bytes,
                                               const uint8_t* rx_bytes) {
    if (writer == nullptr || (tx_count == 0 && rx_count == 0) || (tx_count != 0 && tx_bytes == nullptr) ||
        (rx_count != 0 && rx_bytes == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    constexpr uint32_t kFixed = 12;
    pdp_message_write_info m{};
    // Three transmit and two receive bytes need 12 + 5 = 17, rounded up to 20; the last 3 are
    // zeroed below.
    vel_error_t err = allocate(writer, &m, PDP_MONITORING_SIGNAL_PRESENCE, sequence,
                               pdp_round4(kFixed + tx_count + rx_count));
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer p = pdp_message_payload_writer(&m);
    p.be16(tx_count);
    p.be16(tx_start);
    p.be16(rx_count);
    p.be16(rx_start);
    // One offset, 24, serves both groups: the receive bytes start tx_count bytes after it.
    p.be16(message_offset(kFixed));
    p.be16(0);
    p.bytes(tx_bytes, tx_count);
    p.bytes(rx_bytes, rx_count);
    p.zeros(p.remaining());
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_add_rxflow_monitoring_raw(pdp_packet_write_info* writer, uint16_t opcode, uint16_t sequence,
                                          uint32_t sample_rate, uint16_t count, uint16_t start,
                                          const uint32_t* values) {
    if (writer == nullptr || count == 0 || values == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    bool with_rate = opcode == PDP_MONITORING_RXFLOW_MAX_LATENCY;
    // The sample rate sits between the offset field and the values, so it moves them from message
    // offset 20 to 24. Any other opcode gets the short form, and its sample_rate argument is
    // ignored.
    uint32_t fixed = with_rate ? 12 : 8;
    pdp_message_write_info m{};
    vel_error_t err = allocate(writer, &m, opcode, sequence, fixed + 4u * count);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer p = pdp_message_payload_writer(&m);
    p.be16(count);
    p.be16(start);
    p.be16(message_offset(fixed));
    p.be16(0);
    if (with_rate) {
        p.be32(sample_rate);
    }
    // Copied as bytes, since be32 would convert values that are already in wire order.
    p.bytes(values, 4u * count);
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_add_timer_accuracy_monitoring(pdp_packet_write_info* writer, uint16_t sequence, uint16_t count,
                                              const void* samples) {
    if (writer == nullptr || count == 0 || samples == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The payload-size field says 8n + 6: the samples end two bytes past it,
    // inside the payload's rounding, which the message length covers.
    pdp_message_write_info m{};
    // For one sample the head says 14 while 16 bytes are reserved and written: 8 fixed and 8 of
    // sample. This opcode is the one whose head keeps an unrounded size; under another it would
    // say 16.
    vel_error_t err = allocate(writer, &m, PDP_MONITORING_TIMER_ACCURACY, sequence, 8u * count + 6);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer p = pdp_message_payload_writer(&m);
    p.be16(count);
    p.be16(message_offset(8));
    p.be16(0);
    p.be16(0);
    p.bytes(samples, 8u * count);
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_add_timer_stats(pdp_packet_write_info* writer, uint16_t sequence, uint32_t value, uint16_t count,
                                const pelix_timer_stat_t* records) {
    if (writer == nullptr || count == 0 || records == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    constexpr uint32_t kFixed = 12;
    pdp_message_write_info m{};
    vel_error_t err = allocate(writer, &m, PDP_MONITORING_TIMER_STATS, sequence, kFixed + 8u * count);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer p = pdp_message_payload_writer(&m);
    p.be16(count);
    p.be16(message_offset(kFixed));
    // The loop below writes 2 + 2 + 4 bytes per record, so this size must stay 8 for the stated
    // stride to match the data.
    p.be16(sizeof(pelix_timer_stat_t));
    p.be16(0);
    p.be32(value);
    for (uint16_t i = 0; i < count; ++i) {
        p.be16(records[i].thread_kind);
        p.be16(records[i].statistic);
        p.be32(records[i].value);
    }
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Starts a message without entries. The caller's record is filled in so that
// pdp_add_tracing_monitoring_msg can extend the same message; adding another message to the packet
// ends that.
vel_error_t pdp_add_tracing_monitoring_header(pdp_packet_write_info* writer, uint16_t sequence, uint16_t value,
                                              pdp_message_write_info* message) {
    if (writer == nullptr || message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = allocate(writer, message, PDP_MONITORING_TRACING, sequence, 4);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer p = pdp_message_payload_writer(message);
    p.be16(value);
    p.be16(0);
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Appends one entry {entry size, data length, data, zero pad} to the heap. Five data bytes give 4
// + 5 = 9, rounded to 12, so the entry starts with 12 and 5 and ends in 3 zero bytes.
vel_error_t pdp_add_tracing_monitoring_msg(pdp_message_write_info* message, const void* data, uint16_t length) {
    if (message == nullptr || data == nullptr || length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t size = pdp_round4(4u + length);
    // The sum is 32-bit, so a large length is caught here and not wrapped; the longest data that
    // passes is 65528 bytes.
    if (size > 0xFFFF) {
        return VEL_ERR_NOBUFS;
    }
    // No offset field is passed, as the payload has no place for one: entries simply follow each
    // other, each giving its own size. Skipping the zeroing is possible because the writes below
    // cover the whole entry, pad included.
    uint8_t* entry = pdp_message_allocate_on_heap_no_zero(message, nullptr, static_cast<uint16_t>(size));
    if (entry == nullptr) {
        return VEL_ERR_NOBUFS;
    }
    vel_wire_writer e(entry, size);
    e.be16(static_cast<uint16_t>(size));
    e.be16(length);
    e.bytes(data, length);
    e.zeros(e.remaining());
    return e.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOBUFS;
}

// The 20 are 12 bytes of heads, the 4-byte payload and the 4-byte descriptor. From 4095 records on
// the result is 0xFFFF.
uint16_t pdp_get_interface_statistics_monitoring_bytes(uint16_t count) { return saturate(16u * count + 20); }

uint16_t pdp_get_signal_presence_monitoring_bytes(uint16_t tx_bytes, uint16_t rx_bytes) {
    // This is 24 fixed bytes plus the channel bytes, rounded up to 4: for 3 and 2 channels, 32 &
    // ~3 = 32, the 12 of heads and the builder's 20 of payload.
    return saturate((uint32_t{tx_bytes} + rx_bytes + 27) & ~3u);
}

uint16_t pdp_get_rxflow_monitoring_bytes(uint16_t opcode, uint16_t count) {
    // Must follow the builder's choice of fixed part: 12 of heads plus 12 with the sample rate or
    // 8 without.
    return saturate(4u * count + (opcode == PDP_MONITORING_RXFLOW_MAX_LATENCY ? 24 : 20));
}

uint16_t pdp_get_timer_stats_monitoring_bytes(uint16_t count) { return saturate(8u * count + 24); }

uint16_t pdp_get_tracing_monitoring_header_bytes() { return 16; }

// The cost of one entry alone, by the same rounding as the builder; the 16 header bytes are
// counted once per message.
uint16_t pdp_get_tracing_monitoring_msg_bytes(uint16_t length) { return saturate(pdp_round4(4u + length)); }
