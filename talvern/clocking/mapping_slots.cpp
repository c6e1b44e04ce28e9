#include "talvern/clocking/mapping_slots.h"

#include <cstring>

namespace Talvern::Clocking {

MappingSlots::MappingSlots(uint64_t rate) : rate_(rate) {}

vel_error_t MappingSlots::publish(const vel_linear_mapping_segment* segments, uint32_t count) {
    if (segments == nullptr && count != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint32_t n = count < kMappingSlotCapacity ? count : kMappingSlotCapacity;
    const vel_linear_mapping_segment* first = segments + (count - n);
    const uint64_t g = generation_.load(std::memory_order_relaxed);
    Slot& slot = slots_[(g + 1) & 1];
    // Release on every word: a reader whose acquire load sees one of them
    // also sees generation g, which tells it that its copy may be torn.
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t w[kWordsPerSegment];
        std::memcpy(w, &first[i], sizeof w);
        for (uint32_t k = 0; k < kWordsPerSegment; ++k) {
            slot.words[i * kWordsPerSegment + k].store(w[k], std::memory_order_release);
        }
    }
    slot.count.store(n, std::memory_order_release);
    generation_.store(g + 1, std::memory_order_release);
    return VEL_ERR_SUCCESS;
}

bool MappingSlots::tryRead(MappingCopy& out) const {
    const uint64_t g = generation_.load(std::memory_order_acquire);
    const Slot& slot = slots_[g & 1];
    uint64_t n = slot.count.load(std::memory_order_acquire);
    // A torn count is caught below; it must not run past the array first.
    if (n > kMappingSlotCapacity) {
        n = kMappingSlotCapacity;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t w[kWordsPerSegment];
        for (uint32_t k = 0; k < kWordsPerSegment; ++k) {
            w[k] = slot.words[i * kWordsPerSegment + k].load(std::memory_order_acquire);
        }
        std::memcpy(&out.segments[i], w, sizeof w);
    }
    // Relaxed is enough: the acquire loads above already order this load
    // after every fill whose words they saw.
    if (generation_.load(std::memory_order_relaxed) != g) {
        return false;
    }
    vel_linear_mapping_init(&out.mapping, rate_, out.segments, kMappingSlotCapacity);
    out.mapping.count = static_cast<uint32_t>(n);
    return true;
}

vel_error_t MappingSlots::read(MappingCopy& out) const {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (tryRead(out)) {
            return VEL_ERR_SUCCESS;
        }
    }
    return VEL_ERR_TRYAGAIN;
}

vel_error_t MappingSlots::getSegment(uint64_t counter, vel_linear_mapping_segment* out,
                                     MappingCopy& scratch) const {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const vel_error_t err = read(scratch);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const vel_union64 c = vel_union64_from_u64(counter);
    return vel_linear_mapping_get_segment(&scratch.mapping, &c, out);
}

}  // namespace Talvern::Clocking
