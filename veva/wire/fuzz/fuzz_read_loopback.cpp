// The loopback reply readers on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    bool on = false;
    if (zaz_veva_read_io_loopback(&in, &on) == VEL_ERR_SUCCESS) {
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_io_loopback(&out.packet, on));
    }
    zaz_veva_rx_loopback l{};
    if (zaz_veva_read_rx_loopback(&in, &l) == VEL_ERR_SUCCESS) {
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_rx_loopback(&out.packet, &l));
    }
    return 0;
}
