#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "talvern/clocking/mapping_slots.h"

namespace {

using Talvern::Clocking::MappingCopy;
using Talvern::Clocking::MappingSlots;

// Every field of every segment of mapping n derives from n and the index, so
// a copy mixing two mappings shows.
uint32_t CountOf(uint64_t n) {
    return static_cast<uint32_t>(n % 16 + 1);
}

vel_linear_mapping_segment SegmentOf(uint64_t n, uint32_t i) {
    return vel_linear_mapping_segment{n * 1000 + i,
                                      static_cast<uint32_t>(n),
                                      i,
                                      static_cast<int64_t>(n * 7 + i),
                                      static_cast<int32_t>(n ^ i),
                                      static_cast<uint32_t>(n & 3),
                                      n};
}

bool SameSegment(const vel_linear_mapping_segment& a, const vel_linear_mapping_segment& b) {
    return a.x0 == b.x0 && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds &&
           a.network_delta_ns == b.network_delta_ns && a.rate_correction == b.rate_correction &&
           a.flags == b.flags && a.sequence == b.sequence;
}

// True when copy is mapping n written whole.
bool IsWhole(const MappingCopy& copy) {
    if (copy.mapping.count == 0) {
        return false;
    }
    const uint64_t n = copy.segments[0].sequence;
    if (copy.mapping.count != CountOf(n)) {
        return false;
    }
    for (uint32_t i = 0; i < copy.mapping.count; ++i) {
        if (!SameSegment(copy.segments[i], SegmentOf(n, i))) {
            return false;
        }
    }
    return true;
}

TEST(MappingSlots, StartsEmptyAndHandsOverTheNewestSixteen) {
    MappingSlots slots(1000000000);
    MappingCopy copy;
    ASSERT_EQ(slots.read(copy), VEL_ERR_SUCCESS);
    EXPECT_EQ(copy.mapping.count, 0u);
    EXPECT_EQ(copy.mapping.rate, 1000000000u);
    EXPECT_EQ(copy.mapping.header_size, VEL_LINEAR_MAPPING_HEADER_SIZE);
    vel_linear_mapping_segment out{};
    ASSERT_EQ(slots.getSegment(5, &out, copy), VEL_ERR_SUCCESS);
    EXPECT_EQ(out.x0, 0u);  // the all-zero segment

    std::vector<vel_linear_mapping_segment> many;
    for (uint32_t i = 0; i < 20; ++i) {
        many.push_back({(i + 1) * 1000ull, i, 0, 0, 0, 0, i});
    }
    ASSERT_EQ(slots.publish(many.data(), 20), VEL_ERR_SUCCESS);
    EXPECT_EQ(slots.generation(), 1u);
    ASSERT_EQ(slots.read(copy), VEL_ERR_SUCCESS);
    ASSERT_EQ(copy.mapping.count, 16u);
    EXPECT_EQ(copy.segments[0].sequence, 4u);
    EXPECT_EQ(copy.segments[15].sequence, 19u);

    ASSERT_EQ(slots.getSegment(6500, &out, copy), VEL_ERR_SUCCESS);
    EXPECT_EQ(out.sequence, 5u);
    EXPECT_EQ(slots.getSegment(4999, &out, copy), VEL_ERR_NODATA);

    // The next publication fills the other slot and leaves the first intact.
    ASSERT_EQ(slots.publish(many.data(), 2), VEL_ERR_SUCCESS);
    ASSERT_EQ(slots.read(copy), VEL_ERR_SUCCESS);
    EXPECT_EQ(copy.mapping.count, 2u);
    EXPECT_EQ(slots.publish(nullptr, 1), VEL_ERR_INVALIDPARAMETER);
}

// One writer publishes as fast as it can, with short pauses so that readers
// also finish reads; two readers check that every copy they are handed is a
// mapping the writer wrote whole. Run under ThreadSanitizer as well.
TEST(StressMappingStore, ReadersNeverSeeATornMapping) {
    MappingSlots slots(1000000000);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> whole{0};
    std::atomic<uint64_t> retried{0};

    auto reader = [&] {
        MappingCopy copy;
        uint64_t lastSeen = 0;
        while (!done.load(std::memory_order_acquire)) {
            const vel_error_t err = slots.read(copy);
            if (err == VEL_ERR_TRYAGAIN) {
                retried.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (err != VEL_ERR_SUCCESS || copy.mapping.count == 0) {
                continue;
            }
            if (!IsWhole(copy) || copy.segments[0].sequence < lastSeen) {
                torn.fetch_add(1, std::memory_order_relaxed);
            } else {
                whole.fetch_add(1, std::memory_order_relaxed);
            }
            lastSeen = copy.segments[0].sequence;
        }
    };

    std::thread r1(reader);
    std::thread r2(reader);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    vel_linear_mapping_segment segments[16];
    uint64_t n = 0;
    while (std::chrono::steady_clock::now() < end) {
        ++n;
        for (uint32_t i = 0; i < CountOf(n); ++i) {
            segments[i] = SegmentOf(n, i);
        }
        ASSERT_EQ(slots.publish(segments, CountOf(n)), VEL_ERR_SUCCESS);
        // Bursts back to back, then a breath: readers both get overtaken and
        // get through.
        if (n % 64 == 0) {
            std::this_thread::yield();
        }
    }
    done.store(true, std::memory_order_release);
    r1.join();
    r2.join();

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(whole.load(), 0u);
    EXPECT_GT(n, 1000u);
    RecordProperty("published", static_cast<int>(n > INT32_MAX ? INT32_MAX : n));
    RecordProperty("whole", static_cast<int>(whole.load() > INT32_MAX ? INT32_MAX : whole.load()));
    RecordProperty("retried",
                   static_cast<int>(retried.load() > INT32_MAX ? INT32_MAX : retried.load()));
}

}  // namespace
