/*
 * Decides whether a datagram answers a given request and turns accepted replies into the caller's
 * arrays and vectors. Each reader first checks the status, then lets the VEVA codec parse the
 * reply into a view, and copies out only once that has succeeded. The functions keep no state;
 * views point into the reply buffer, which must outlive the call. For the array readers a count is
 * the room on entry and the reported number on return, so it has to be read before it is
 * overwritten.
 */
#include "talvern/management/zid_ederuv_replies.h"

#include <algorithm>
#include <cstring>

#include "veva/wire/zaz_veva.h"
#include "veva/wire/zaz_veva_replies.h"

namespace Talvern::Management::ZidEderuvReplies {

namespace {

// The readers only read: the packet view is not const only because the
// codec's views are shared with its writers.
zaz_veva_packet received(const uint8_t* reply, size_t length) {
    return zaz_veva_packet{const_cast<uint8_t*>(reply), length};
}

bool served(const uint8_t* reply, size_t length) {
    return status(reply, length) == ZAZ_VEVA_STATUS_SUCCESS;
}

// Shared by both detailed queries: read parses the reply into a view and entry extracts one
// element from it. On failure out keeps its former contents; on success they are replaced, and a
// reply with no entries leaves it empty.
template <class Entry>
vel_error_t readDetailed(const uint8_t* reply, size_t length,
                         vel_error_t (*read)(const zaz_veva_packet*, zaz_veva_detailed*),
                         Entry (*entry)(zaz_veva_values*, uint32_t), uint16_t first,
                         uint16_t second, std::vector<Entry>& out) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    const zaz_veva_packet p = received(reply, length);
    zaz_veva_detailed detailed{};
    // The selectors are compared only after a successful parse, as detailed is not filled before
    // that. A reply about another pair is refused even though its opcode and sequence matched.
    if (read(&p, &detailed) != VEL_ERR_SUCCESS || detailed.first != first ||
        detailed.second != second) {
        return VEL_ERR_INVALIDDATA;
    }
    out.resize(detailed.values.count);
    for (uint32_t i = 0; i < detailed.values.count; ++i) {
        out[i] = entry(&detailed.values, i);
    }
    return VEL_ERR_SUCCESS;
}

// Adapts the codec's entry type to the public one, in the signature readDetailed expects of its
// entry argument.
IZidEderuv::DetailedLatency latencyAt(zaz_veva_values* entries, uint32_t i) {
    const zaz_veva_latency_entry e = zaz_veva_latency_entry_at(entries, i);
    return IZidEderuv::DetailedLatency{e.first, e.second};
}

}  // namespace

bool answers(const uint8_t* reply, size_t length, uint16_t opcode, uint16_t sequence) {
    const zaz_veva_packet p = received(reply, length);
    // The length test has to stay first: it stops the accessors behind it from reading a head that
    // did not fully arrive. A datagram of 12 bytes whose length field says 14 is rejected.
    return length >= ZAZ_VEVA_HEAD_SIZE && zaz_veva_packet_length(&p) == length &&
           zaz_veva_packet_opcode(&p) == opcode && zaz_veva_packet_sequence(&p) == sequence;
}

uint16_t status(const uint8_t* reply, size_t length) {
    // Keeps the read of the status field inside the bytes received.
    if (length < ZAZ_VEVA_HEAD_SIZE) {
        return 0;
    }
    const zaz_veva_packet p = received(reply, length);
    return zaz_veva_packet_status(&p);
}

vel_error_t readRxFlow(const uint8_t* reply, size_t length, uint32_t* values, uint16_t* count) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    const zaz_veva_packet p = received(reply, length);
    zaz_veva_status_time time{};
    zaz_veva_values found{};
    if (zaz_veva_read_rxflow_counters(&p, &time, &found) != VEL_ERR_SUCCESS) {
        *count = 0;
        return VEL_ERR_INVALIDDATA;
    }
    // Capped so that the number fits the 16-bit *count. With 20 values reported and room for 16,
    // 64 bytes are copied and *count becomes 20, so the caller must not index values by *count
    // without regard to its own room.
    const size_t reported = std::min<size_t>(found.count, UINT16_MAX);
    // Raw: the caller takes the values in the engine's byte order.
    std::memcpy(values, found.values.data(), std::min<size_t>(reported, *count) * 4);
    *count = static_cast<uint16_t>(reported);
    return VEL_ERR_SUCCESS;
}

vel_error_t readSignalPresence(const uint8_t* reply, size_t length, uint8_t* txBytes,
                               uint16_t* txCount, uint8_t* rxBytes, uint16_t* rxCount) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    const zaz_veva_packet p = received(reply, length);
    zaz_veva_signal_presence presence{};
    if (zaz_veva_read_signal_presence(&p, &presence) != VEL_ERR_SUCCESS) {
        *txCount = 0;
        *rxCount = 0;
        return VEL_ERR_INVALIDDATA;
    }
    // The counts are 16 bits wide on the wire.
    const auto tx = static_cast<uint16_t>(presence.tx.count);
    const auto rx = static_cast<uint16_t>(presence.rx.count);
    // The copies use the caller's room, so they must precede the updates of the counts. For 32
    // reported bytes and room for 24, 24 are copied and the count becomes 32.
    std::memcpy(txBytes, presence.tx.values.data(), std::min(tx, *txCount));
    std::memcpy(rxBytes, presence.rx.values.data(), std::min(rx, *rxCount));
    *txCount = tx;
    *rxCount = rx;
    return VEL_ERR_SUCCESS;
}

vel_error_t readTimerStats(const uint8_t* reply, size_t length, uint32_t* value,
                           pelix_timer_stat_t* records, uint16_t* count) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    const zaz_veva_packet p = received(reply, length);
    uint32_t rate = 0;
    zaz_veva_values found{};
    if (zaz_veva_read_timer_stats(&p, &rate, &found) != VEL_ERR_SUCCESS) {
        *count = 0;
        return VEL_ERR_INVALIDDATA;
    }
    *value = rate;
    // Never more than one monitoring packet carries.
    const auto delivered =
        static_cast<uint16_t>(std::min<uint32_t>(found.count, IZidEderuv::kMaxTimerStatRecords));
    // The limit works out as 1415 / 8 = 176 records. If 200 are reported and the caller has room
    // for 100, delivered is 176, 100 are copied and *count becomes 176.
    const uint16_t copied = std::min(delivered, *count);
    for (uint16_t i = 0; i < copied; ++i) {
        // Copied field by field through the codec, which decodes each record, rather than as raw
        // bytes like the flow counters.
        const zaz_veva_timer_record r = zaz_veva_timer_record_at(&found, i);
        records[i].thread_kind = r.thread_kind;
        records[i].statistic = r.statistic;
        records[i].value = r.value;
    }
    *count = delivered;
    return VEL_ERR_SUCCESS;
}

vel_error_t readDetailedLostPackets(const uint8_t* reply, size_t length, uint16_t first,
                                    uint16_t second, std::vector<uint16_t>& values) {
    // Entry is uint16_t here, so the codec's own accessor serves directly and no adapter is
    // needed.
    return readDetailed(reply, length, &zaz_veva_read_detailed_lost_packets, &zaz_veva_value16,
                        first, second, values);
}

vel_error_t readDetailedLatencies(const uint8_t* reply, size_t length, uint16_t first,
                                  uint16_t second,
                                  std::vector<IZidEderuv::DetailedLatency>& entries) {
    return readDetailed(reply, length, &zaz_veva_read_detailed_latencies, &latencyAt, first, second,
                        entries);
}

}  // namespace Talvern::Management::ZidEderuvReplies
