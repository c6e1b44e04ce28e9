// Fuzz target: one datagram through the RTP header reader and into an RTP
// receive flow, once with the current network time and once with only an
// arrival counter, so that both the placement and the lock paths run. The
// flow's state carries over from input to input, as a receiver's does.
#include <cstdint>

#include "software_zaz/fuzz/fuzz_rx_support.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_rtp.h"

namespace {

struct Target {
    fuzz_rx::Device device;
    fuzz_rx::Flow flow;
    bool ok = false;

    Target() {
        if (!device.open(fuzz_rx::server_config(ZAZ_TRANSPORT_RTP, 1))) {
            return;
        }
        flow.make(ZAZ_TRANSPORT_RTP);
        flow.config.base.rtp_b = 0x10000000;
        ok = sape_rtp_rxflow_transport_update_audio_kernel(device.device, nullptr, &flow.config,
                                                           0) == VEL_ERR_SUCCESS;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    if (!target.ok) {
        __builtin_trap();
    }
    const fuzz_rx::Datagram d(data, size);
    sape_rtp_header h{};
    if (sape_rtp_read_header(d.bytes.get(), d.length, &h) == VEL_ERR_SUCCESS &&
        uint64_t{h.payload_offset} + h.payload_length > d.length) {
        __builtin_trap();
    }
    fuzz_rx::feed_timed_and_counted(target.flow.config, d);
    return 0;
}
