// Fuzz target: one datagram through the VTP header reader and into a VTP
// receive flow, once with the current network time and once with only an
// arrival counter, so that both the statistics paths run. The flow's state
// (continuity, write position) carries over from input to input.
#include <cstdint>

#include "software_zaz/fuzz/fuzz_rx_support.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtp.h"

namespace {

struct Target {
    fuzz_rx::Device device;
    fuzz_rx::Flow flow;
    bool ok = false;

    Target() {
        if (!device.open(fuzz_rx::server_config(ZAZ_TRANSPORT_VTP, 1))) {
            return;
        }
        flow.make(ZAZ_TRANSPORT_VTP);
        ok = sape_vtp_rxflow_transport_update_audio_kernel(device.device, nullptr, &flow.config,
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
    uint8_t version = 0;
    pelix_sampletime t{};
    sape_vtp_get_header(d.bytes.get(), d.length, &version, &t);
    fuzz_rx::feed_timed_and_counted(target.flow.config, d);
    return 0;
}
