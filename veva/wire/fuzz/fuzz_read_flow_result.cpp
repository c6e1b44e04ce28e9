// The flow-result reply reader on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_flow_result r{};
    if (zaz_veva_read_flow_result(&in, &r) == VEL_ERR_SUCCESS) {
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_flow_result(&out.packet, &r));
    }
    return 0;
}
