// The signal-presence reply reader on arbitrary datagrams: what a reader
// takes lies inside the datagram, and its writer writes it again.
#include <cstdint>
#include <cstdlib>

#include "veva/wire/fuzz/fuzz_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in = veva_fuzz::datagram(data, size);
    zaz_veva_signal_presence s{};
    if (zaz_veva_read_signal_presence(&in, &s) == VEL_ERR_SUCCESS) {
        veva_fuzz::check_inside(s.tx, data, size);
        veva_fuzz::check_inside(s.rx, data, size);
        veva_fuzz::Room out;
        veva_fuzz::require(zaz_veva_write_signal_presence(
            &out.packet, &s.time, s.tx.values.data(), s.tx.count, s.rx.values.data(), s.rx.count));
    }
    return 0;
}
