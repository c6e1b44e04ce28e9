// The RTP-option reply reader on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_rtp_options o{};
    if (zaz_veva_read_rtp_options(&in, &o) == VEL_ERR_SUCCESS) {
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_rtp_options(&out.packet, &o));
    }
    return 0;
}
