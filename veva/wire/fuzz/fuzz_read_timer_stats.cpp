// The timer-statistics reply reader on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    uint32_t rate = 0;
    zaz_veva_values records{};
    if (zaz_veva_read_timer_stats(&in, &rate, &records) == VEL_ERR_SUCCESS) {
        veva_fuzz::check_inside(records, data, size);
        std::vector<zaz_veva_timer_record> v(records.count);
        for (uint32_t i = 0; i < records.count; ++i) {
            v[i] = zaz_veva_timer_record_at(&records, i);
        }
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_timer_stats(&out.packet, rate, v.data(), records.count));
    }
    return 0;
}
