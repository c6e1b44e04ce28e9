// Fuzz target: one datagram into a VTPv3 receive flow, in the clear and
// encrypted, through the receive handler, and any metadata it posts through
// the control thread's parse and back into the received-key table.
#include <cstdint>

#include "software_zaz/fuzz/fuzz_rx_support.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtpv3.h"

namespace {

using fuzz_rx::Flow;

struct Target {
    fuzz_rx::Device device;
    Flow plain;
    Flow encrypted;
    vel_sockaddr transmitter{};
    bool ok = false;

    static void make_flow(Flow& f, uint32_t encrypted_flag) {
        f.make(ZAZ_TRANSPORT_VTPV3);
        f.config.base.encrypted = encrypted_flag;
        // A valid slot 0, so that packets reach the (failing, built-in) cipher.
        f.config.base.encryption.slots[0].valid = encrypted_flag;
        f.config.base.encryption.slots[0].params.session_key_id = 1;
    }

    Target() {
        zaz_server_config server = fuzz_rx::server_config(ZAZ_TRANSPORT_VTPV3, 2);
        server.encryption_scheme = 1;
        if (!device.open(server)) {
            return;
        }
        make_flow(plain, 0);
        make_flow(encrypted, 1);
        if (sape_vtpv3_rxflow_transport_update_audio_kernel(device.device, nullptr, &plain.config,
                                                            0) != VEL_ERR_SUCCESS ||
            sape_vtpv3_rxflow_transport_update_audio_kernel(
                device.device, nullptr, &encrypted.config, 0) != VEL_ERR_SUCCESS) {
            return;
        }
        vel_sockaddr_init(&transmitter, VEL_AF_INET, "10.0.0.1", 12345);
        ok = true;
    }
};

void feed(Target& t, Flow& f, const uint8_t* data, size_t size, uint16_t flow) {
    auto* c = static_cast<sape_vtpv3_rx_context*>(f.config.transport_context);
    // Metadata is taken only from the transmitter; let the input reach it.
    c->transmitter[0] = t.transmitter;
    // The handler works in place: it gets a copy.
    const fuzz_rx::Datagram d(data, size);
    sape_packet p{};
    p.peer = t.transmitter;
    p.data = d.bytes.get();
    p.length = d.length;
    const pelix_sampletime now{1000, 960};
    sape_rx_info info{&now, nullptr, {}};
    f.config.packet_handler(&p, sape_flow_id(flow, 0), &info, c);
    sape_vtpv3_rxflow_process_metadata__control(&f.config);
    // An empty datagram only lets the handler take over what was parsed.
    sape_packet empty{};
    empty.peer = t.transmitter;
    empty.data = d.bytes.get();
    f.config.packet_handler(&empty, sape_flow_id(flow, 0), &info, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    if (!target.ok) {
        __builtin_trap();
    }
    const uint8_t empty = 0;
    const uint8_t* bytes = data != nullptr ? data : &empty;
    feed(target, target.plain, bytes, size, 0);
    feed(target, target.encrypted, bytes, size, 1);
    return 0;
}
