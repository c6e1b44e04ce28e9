// Helpers of the VEVA tests: hand-written wire fixtures and flow
// configurations with their own storage.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/ts_bytes.h"
#include "test_support/veva/ts_veva.h"
#include "veva/zaz_veva_flow_config.h"

namespace veva_test {

using vek_test::hex;

using Buffer = vek_test::VevaBuffer;

// A transmit configuration whose pointers lead into the object's own arrays, so it is usable only
// while this object lives.
struct TxStorage {
    zaz_txflow_network networks[ZAZ_MAX_NETWORKS]{};
    uint16_t slots[256]{};
    zaz_txflow_config config{};
    TxStorage() {
        for (uint32_t i = 0; i < ZAZ_MAX_NETWORKS; ++i) {
            config.networks[i] = &networks[i];
        }
        config.slots = slots;
    }
    // A copied config would still point into the source's arrays.
    TxStorage(const TxStorage&) = delete;
};

// The receive counterpart, one level deeper: config points to sets, and each set to its share of
// words.
struct RxStorage {
    zaz_rxflow_network networks[ZAZ_MAX_NETWORKS]{};
    zaz_indexset sets[256]{};
    uint16_t words[256 * 8]{};
    zaz_rxflow_config config{};
    explicit RxStorage(uint16_t words_per_set = 8) {
        for (uint32_t i = 0; i < ZAZ_MAX_NETWORKS; ++i) {
            config.networks[i] = &networks[i];
        }
        for (uint32_t i = 0; i < 256; ++i) {
            // The stride stays 8 whatever words_per_set is, so set 3 starts at word 24 and
            // words_per_set must not exceed 8.
            sets[i].words = words + 8 * i;
            sets[i].num_words = words_per_set;
        }
        config.slots = sets;
    }
    RxStorage(const RxStorage&) = delete;
};

// One flow count and one slot count serve both directions: limits(2, 8, 20, 4, 4) gives {2, 8, 20,
// 4, 4, 4, 4, 0}.
inline zaz_limits limits(uint16_t networks, uint16_t tx_channels, uint16_t rx_channels,
                         uint16_t flows, uint16_t slots) {
    return zaz_limits{networks, tx_channels, rx_channels, flows, flows, slots, slots, 0};
}

}  // namespace veva_test
