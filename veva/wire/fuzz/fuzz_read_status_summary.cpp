// The status-summary reply reader on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_values codes{};
    if (zaz_veva_read_status_summary(&in, &codes) == VEL_ERR_SUCCESS) {
        veva_fuzz::check_inside(codes, data, size);
        std::vector<uint16_t> v(codes.count);
        for (uint32_t i = 0; i < codes.count; ++i) {
            v[i] = zaz_veva_value16(&codes, i);
        }
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_status_summary(&out.packet, v.data(), codes.count));
    }
    return 0;
}
