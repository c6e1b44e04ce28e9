// Shared by the VEVA fuzz targets: limits to read against and flow
// configurations with storage sized for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veva/zaz_veva_flow_config.h"

namespace veva_fuzz {

// The first input byte picks one of these; the rest is the datagram.
inline const zaz_limits& pick_limits(uint8_t selector) {
    static const zaz_limits table[] = {
        {2, 8, 20, 4, 4, 8, 8, 0},     // two words per receive set
        {1, 64, 64, 8, 8, 64, 64, 0},  // four words, many slots
        {2, 0, 0, 0, 0, 0, 0, 0},      // no channels, no slots
        {1, 2, 1, 1, 1, 1, 1, 0},      // one of everything
    };
    return table[selector % (sizeof table / sizeof table[0])];
}

constexpr uint32_t kMaxSlots = 64;
constexpr uint32_t kMaxWords = 4;

struct TxStorage {
    zaz_txflow_network networks[ZAZ_MAX_NETWORKS]{};
    uint16_t slots[kMaxSlots]{};
    zaz_txflow_config config{};
    TxStorage() {
        for (uint32_t i = 0; i < ZAZ_MAX_NETWORKS; ++i) {
            config.networks[i] = &networks[i];
        }
        config.slots = slots;
        config.max_slots = kMaxSlots;
    }
};

struct RxStorage {
    zaz_rxflow_network networks[ZAZ_MAX_NETWORKS]{};
    zaz_indexset sets[kMaxSlots]{};
    uint16_t words[kMaxSlots * kMaxWords]{};
    zaz_rxflow_config config{};
    RxStorage() {
        for (uint32_t i = 0; i < ZAZ_MAX_NETWORKS; ++i) {
            config.networks[i] = &networks[i];
        }
        for (uint32_t i = 0; i < kMaxSlots; ++i) {
            sets[i].words = words + kMaxWords * i;
            sets[i].num_words = kMaxWords;
        }
        config.slots = sets;
        config.max_slots = kMaxSlots;
    }
};

}  // namespace veva_fuzz
