// The GET_LIMITS reader on arbitrary datagrams; what it accepts writes back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "veva/wire/zaz_veva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in{const_cast<uint8_t*>(data), size};
    zaz_veva_limits limits{};
    if (zaz_veva_read_limits(&in, &limits) == VEL_ERR_SUCCESS) {
        std::vector<uint8_t> out(ZAZ_VEVA_MAX_PACKET, 0);
        zaz_veva_packet p{out.data(), out.size()};
        // What was read is written back; a refusal there is the writer's own bound.
        (void)zaz_veva_write_limits(&p, &limits);
    }
    return 0;
}
