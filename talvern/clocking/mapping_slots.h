// Two slots that hand a linear mapping of up to 16 segments from one writer
// to any number of lock-free readers, none of whom can see a torn copy.
//
// A generation counter names the slot in force (generation & 1). The writer
// fills the other slot and then publishes it by a release store of the next
// generation. A reader loads the generation, copies the slot, and loads the
// generation again: when it changed, the writer may have come round to the
// reader's slot, so the copy is dropped and read again; after three attempts
// the reader gives up with TRYAGAIN. A bare 0/1 index would not do: a reader
// overtaken twice sees the same index and keeps a torn copy.
//
// Every word of a slot is a std::atomic: the writer stores with release and
// the reader loads with acquire, so a reader that sees any word of a newer
// fill also sees the generation that came before that fill, and the race the
// scheme tolerates by design is no data race (ThreadSanitizer stays clean).
//
// Threads: publish on one writer thread only (the control thread); read and
// generation on any thread. Neither allocates or locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "clocking/vel_linear_mapping.h"
#include "platform/vel_error.h"

namespace Talvern::Clocking {

constexpr uint32_t kMappingSlotCapacity = 16;

// A reader's own copy: mapping.segments points at segments, so the record
// is filled in place and never copied.
struct MappingCopy {
    vel_linear_mapping mapping;
    vel_linear_mapping_segment segments[kMappingSlotCapacity];

    MappingCopy() = default;
    MappingCopy(const MappingCopy&) = delete;
    MappingCopy& operator=(const MappingCopy&) = delete;
};

class MappingSlots {
  public:
    // Both slots empty; every copy has this counter rate, capacity 16 and the
    // 24/40 sizes.
    explicit MappingSlots(uint64_t rate);
    MappingSlots(const MappingSlots&) = delete;
    MappingSlots& operator=(const MappingSlots&) = delete;

    // Writer: the newest min(count, 16) of segments (oldest first) become the
    // mapping in force. INVALIDPARAMETER for a null array with a count.
    vel_error_t publish(const vel_linear_mapping_segment* segments, uint32_t count);

    // Reader: a whole copy of the mapping in force; TRYAGAIN when the writer
    // replaced it during each of three attempts.
    vel_error_t read(MappingCopy& out) const;

    // Reader: the segment in force at counter (vel_linear_mapping_get_segment
    // on a whole copy), with the same three attempts.
    vel_error_t getSegment(uint64_t counter, vel_linear_mapping_segment* out,
                           MappingCopy& scratch) const;

    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    uint64_t rate() const { return rate_; }

    static constexpr int kReadAttempts = 3;

  private:
    static constexpr uint32_t kWordsPerSegment = sizeof(vel_linear_mapping_segment) / 8;
    static_assert(sizeof(vel_linear_mapping_segment) % 8 == 0);

    struct Slot {
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> words[kMappingSlotCapacity * kWordsPerSegment] = {};
    };

    // Copies the slot of generation g; false when the generation moved on.
    bool tryRead(MappingCopy& out) const;

    const uint64_t rate_;
    Slot slots_[2];
    // Written by the writer only (release); read with acquire before a copy.
    std::atomic<uint64_t> generation_{0};
};

}  // namespace Talvern::Clocking
