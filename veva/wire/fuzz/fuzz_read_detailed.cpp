// The detailed receive-flow reply readers on arbitrary datagrams: what a
// reader takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "veva/wire/fuzz/fuzz_reply.h"

namespace {

// A reply as long as its 16-bit length allows can place its values so far
// back that they no longer fit behind the fixed part: the write-back holds
// for the datagrams an engine sends.
constexpr uint32_t kRewritable = ZAZ_VEVA_MAX_PACKET;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_detailed d{};
    if (zaz_veva_read_detailed_lost_packets(&in, &d) == VEL_ERR_SUCCESS) {
        veva_fuzz::check_inside(d.values, data, size);
        std::vector<uint16_t> v(d.values.count);
        for (uint32_t i = 0; i < d.values.count; ++i) {
            v[i] = zaz_veva_value16(&d.values, i);
        }
        veva_fuzz::Room out;
        if (d.values.count <= kRewritable) {
            veva_fuzz::require(zaz_veva_write_detailed_lost_packets(&out.packet, d.first, d.second,
                                                                    v.data(), d.values.count));
        }
    }
    if (zaz_veva_read_detailed_latencies(&in, &d) == VEL_ERR_SUCCESS) {
        veva_fuzz::check_inside(d.values, data, size);
        std::vector<zaz_veva_latency_entry> v(d.values.count);
        for (uint32_t i = 0; i < d.values.count; ++i) {
            v[i] = zaz_veva_latency_entry_at(&d.values, i);
        }
        veva_fuzz::Room out;
        if (d.values.count <= kRewritable) {
            veva_fuzz::require(zaz_veva_write_detailed_latencies(&out.packet, d.first, d.second,
                                                                 v.data(), d.values.count));
        }
    }
    return 0;
}
