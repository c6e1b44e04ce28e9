// The sample-rate reply readers on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_samplerate r{};
    if (zaz_veva_read_samplerate(&in, &r) == VEL_ERR_SUCCESS) {
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_samplerate(&out.packet, &r));
    }
    uint32_t current = 0;
    if (zaz_veva_read_current_samplerate(&in, &current) == VEL_ERR_SUCCESS) {
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_current_samplerate(&out.packet, current));
    }
    return 0;
}
