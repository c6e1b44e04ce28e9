#include "talvern/management/zid_ederuv_replies.h"

#include <algorithm>
#include <cstring>

#include "platform/vel_wire.h"
#include "veva/wire/zaz_veva.h"

namespace Talvern::Management::ZidEderuvReplies {

namespace {

constexpr size_t kRxFlowMinimum = 20;
constexpr size_t kSignalPresenceMinimum = 24;
constexpr size_t kTimersMinimum = 28;
constexpr size_t kDetailedLostMinimum = 20;
constexpr size_t kDetailedLatenciesMinimum = 18;

bool served(const uint8_t* reply, size_t length) {
    return status(reply, length) == ZAZ_VEVA_STATUS_SUCCESS;
}

// The detailed replies: where the selectors are echoed (count and offset
// follow them), how short a reply may be, how large an entry is.
template <class Entry, class Read>
vel_error_t readDetailed(const uint8_t* reply, size_t length, size_t echo, size_t minimum,
                         size_t entrySize, uint16_t first, uint16_t second, std::vector<Entry>& out,
                         Read read) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    vel_wire_reader r(reply, length);
    if (length < minimum || r.be16_at(echo) != first || r.be16_at(echo + 2) != second) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint16_t count = r.be16_at(echo + 4);
    const uint16_t offset = r.be16_at(echo + 6);
    if (!r.has(offset, size_t{count} * entrySize)) {
        return VEL_ERR_INVALIDDATA;
    }
    out.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
        out[i] = read(r, offset + entrySize * i);
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

bool answers(const uint8_t* reply, size_t length, uint16_t opcode, uint16_t sequence) {
    vel_wire_reader r(reply, length);
    return length >= ZAZ_VEVA_HEAD_SIZE && r.be16_at(ZAZ_VEVA_OFFSET_LENGTH) == length &&
           r.be16_at(ZAZ_VEVA_OFFSET_OPCODE) == opcode &&
           r.be16_at(ZAZ_VEVA_OFFSET_SEQUENCE) == sequence;
}

uint16_t status(const uint8_t* reply, size_t length) {
    if (length < ZAZ_VEVA_HEAD_SIZE) {
        return 0;
    }
    return vel_wire_reader(reply, length).be16_at(ZAZ_VEVA_OFFSET_STATUS);
}

vel_error_t readRxFlow(const uint8_t* reply, size_t length, uint32_t* values, uint16_t* count) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    if (length < kRxFlowMinimum) {
        *count = 0;
        return VEL_ERR_INVALIDDATA;
    }
    const size_t reported = std::min<size_t>((length - kRxFlowMinimum) / 4, UINT16_MAX);
    std::memcpy(values, reply + kRxFlowMinimum, std::min<size_t>(reported, *count) * 4);
    *count = static_cast<uint16_t>(reported);
    return VEL_ERR_SUCCESS;
}

vel_error_t readSignalPresence(const uint8_t* reply, size_t length, uint8_t* txBytes,
                               uint16_t* txCount, uint8_t* rxBytes, uint16_t* rxCount) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    vel_wire_reader r(reply, length);
    const uint16_t tx = r.be16_at(20);
    const uint16_t rx = r.be16_at(22);
    if (length < kSignalPresenceMinimum || !r.has(kSignalPresenceMinimum, size_t{tx} + rx)) {
        *txCount = 0;
        *rxCount = 0;
        return VEL_ERR_INVALIDDATA;
    }
    std::memcpy(txBytes, reply + kSignalPresenceMinimum, std::min(tx, *txCount));
    std::memcpy(rxBytes, reply + kSignalPresenceMinimum + tx, std::min(rx, *rxCount));
    *txCount = tx;
    *rxCount = rx;
    return VEL_ERR_SUCCESS;
}

vel_error_t readTimerStats(const uint8_t* reply, size_t length, uint32_t* value,
                           pelix_timer_stat_t* records, uint16_t* count) {
    if (!served(reply, length)) {
        return VEL_ERR_SYSTEM;
    }
    vel_wire_reader r(reply, length);
    const uint16_t reported = r.be16_at(24);
    if (length < kTimersMinimum || !r.has(kTimersMinimum, size_t{reported} * 8)) {
        *count = 0;
        return VEL_ERR_INVALIDDATA;
    }
    *value = r.be32_at(20);
    // Never more than one monitoring packet carries.
    const uint16_t delivered = std::min(reported, IZidEderuv::kMaxTimerStatRecords);
    const uint16_t copied = std::min(delivered, *count);
    for (uint16_t i = 0; i < copied; ++i) {
        const size_t at = kTimersMinimum + 8u * i;
        records[i].thread_kind = r.be16_at(at);
        records[i].statistic = r.be16_at(at + 2);
        records[i].value = r.be32_at(at + 4);
    }
    *count = delivered;
    return VEL_ERR_SUCCESS;
}

vel_error_t readDetailedLostPackets(const uint8_t* reply, size_t length, uint16_t first,
                                    uint16_t second, std::vector<uint16_t>& values) {
    return readDetailed(reply, length, 12, kDetailedLostMinimum, 2, first, second, values,
                        [](vel_wire_reader& r, size_t at) { return r.be16_at(at); });
}

vel_error_t readDetailedLatencies(const uint8_t* reply, size_t length, uint16_t first,
                                  uint16_t second,
                                  std::vector<IZidEderuv::DetailedLatency>& entries) {
    return readDetailed(reply, length, 10, kDetailedLatenciesMinimum, 4, first, second, entries,
                        [](vel_wire_reader& r, size_t at) {
                            return IZidEderuv::DetailedLatency{r.be16_at(at), r.be16_at(at + 2)};
                        });
}

}  // namespace Talvern::Management::ZidEderuvReplies
