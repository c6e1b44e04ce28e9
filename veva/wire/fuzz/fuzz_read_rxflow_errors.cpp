// The receive-flow error-flag and counter reply readers on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_status_time t{};
    zaz_veva_values flags{};
    // Both readers get the same datagram, whatever the other one answered. The time in `t` is
    // shared and overwritten, so each write-back has to stay inside the block of the read that
    // filled it.
    if (zaz_veva_read_rxflow_error_flags(&in, &t, &flags) == VEL_ERR_SUCCESS) {
        veva_fuzz::check_inside(flags, data, size);
        // The view holds the datagram's raw bytes, while the writer takes an array of values, so
        // each entry is decoded first. An empty list gives an empty vector and a count of 0.
        std::vector<uint16_t> v(flags.count);
        for (uint32_t i = 0; i < flags.count; ++i) {
            v[i] = zaz_veva_value16(&flags, i);
        }
        veva_fuzz::Room out;
        veva_fuzz::require(
            zaz_veva_write_rxflow_error_flags(&out.packet, &t, v.data(), flags.count));
    }
    zaz_veva_values counters{};
    if (zaz_veva_read_rxflow_counters(&in, &t, &counters) == VEL_ERR_SUCCESS) {
        veva_fuzz::check_inside(counters, data, size);
        std::vector<uint32_t> v(counters.count);
        for (uint32_t i = 0; i < counters.count; ++i) {
            v[i] = zaz_veva_value32(&counters, i);
        }
        veva_fuzz::Room out;
        veva_fuzz::require(
            zaz_veva_write_rxflow_counters(&out.packet, &t, v.data(), counters.count));
    }
    return 0;
}
