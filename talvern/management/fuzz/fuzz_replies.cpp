// The control client's reply readers on arbitrary datagrams: byte 0 picks
// the room each output offers, the rest is the reply. No reader writes
// past the room it was given (the guards around each output stay), a
// count it reports for success is what the datagram holds, and a refused
// reply leaves the detailed vectors as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "talvern/management/zid_ederuv_replies.h"

namespace {

using namespace Talvern::Management;

constexpr uint8_t kGuard = 0xA5;

template <class T>
struct Guarded {
    explicit Guarded(size_t room) : bytes((room + 2) * sizeof(T), kGuard) {}
    T* data() { return reinterpret_cast<T*>(bytes.data() + sizeof(T)); }
    bool intact(size_t room) const {
        for (size_t i = 0; i < sizeof(T); ++i) {
            if (bytes[i] != kGuard || bytes[(room + 1) * sizeof(T) + i] != kGuard) {
                return false;
            }
        }
        return true;
    }
    std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint16_t room = static_cast<uint16_t>(data[0] * 3);
    const uint8_t* reply = data + 1;
    const size_t length = size - 1;

    Guarded<uint32_t> values(room);
    uint16_t count = room;
    if (ZidEderuvReplies::readRxFlow(reply, length, values.data(), &count) == VEL_ERR_SUCCESS &&
        20u + 4u * count > length) {
        std::abort();
    }
    if (!values.intact(room)) {
        std::abort();
    }

    Guarded<uint8_t> tx(room), rx(room);
    uint16_t txCount = room, rxCount = room;
    if (ZidEderuvReplies::readSignalPresence(reply, length, tx.data(), &txCount, rx.data(),
                                             &rxCount) == VEL_ERR_SUCCESS &&
        24u + txCount + rxCount > length) {
        std::abort();
    }
    if (!tx.intact(room) || !rx.intact(room)) {
        std::abort();
    }

    Guarded<pelix_timer_stat_t> records(room);
    uint16_t recordCount = room;
    uint32_t value = 0;
    if (ZidEderuvReplies::readTimerStats(reply, length, &value, records.data(), &recordCount) ==
            VEL_ERR_SUCCESS &&
        (recordCount > IZidEderuv::kMaxTimerStatRecords || 28u + 8u * recordCount > length)) {
        std::abort();
    }
    if (!records.intact(room)) {
        std::abort();
    }

    std::vector<uint16_t> lost{1, 2, 3};
    if (ZidEderuvReplies::readDetailedLostPackets(reply, length, 0, 0, lost) != VEL_ERR_SUCCESS &&
        lost != std::vector<uint16_t>{1, 2, 3}) {
        std::abort();
    }
    std::vector<IZidEderuv::DetailedLatency> latencies(2);
    if (ZidEderuvReplies::readDetailedLatencies(reply, length, 0, 0, latencies) !=
            VEL_ERR_SUCCESS &&
        latencies.size() != 2) {
        std::abort();
    }
    ZidEderuvReplies::answers(reply, length, 0x0510, 0);
    return 0;
}
