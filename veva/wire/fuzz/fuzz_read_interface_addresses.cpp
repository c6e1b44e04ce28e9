// The interface-address reply reader on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_interface_addresses a{};
    if (zaz_veva_read_interface_addresses(&in, &a) == VEL_ERR_SUCCESS) {
        if (a.count > ZAZ_MAX_NETWORKS) {
            std::abort();
        }
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_interface_addresses(&out.packet, &a));
    }
    return 0;
}
