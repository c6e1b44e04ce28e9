// The receive bundle reader; the first byte picks the limits read against.
#include <cstdint>
#include <vector>

#include "veva/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const zaz_limits& limits = veva_fuzz::pick_limits(data[0]);
    zaz_veva_packet in{const_cast<uint8_t*>(data + 1), size - 1};
    veva_fuzz::RxStorage rx;
    uint16_t index = 0;
    if (zaz_veva_read_rxflow_config(nullptr, &in, &index, &rx.config, &limits) == VEL_ERR_SUCCESS) {
        std::vector<uint8_t> out(ZAZ_VEVA_MAX_PACKET, 0);
        zaz_veva_packet p{out.data(), out.size()};
        // What was read is written back; a refusal there is the writer's own bound.
        (void)zaz_veva_write_rxflow_config(nullptr, &p, index, &rx.config, &limits);
    }
    return 0;
}
