// Fuzz target: one datagram into a VTPv3 receive flow, in the clear and
// encrypted, through the receive handler, and any metadata it posts through
// the control thread's parse and back into the received-key table.
#include <cstdint>
#include <cstring>
#include <memory>

#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtpv3.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

constexpr uint32_t kRate = 48000;

struct Flow {
    zaz_rxflow_network nets[ZAZ_MAX_NETWORKS]{};
    uint16_t words[2]{};
    zaz_indexset sets[2]{};
    sape_rxflow_config config{};
};

struct Target {
    std::shared_ptr<Talvern::LocalBuffers> buffers = Talvern::createLocalBuffers(nullptr);
    sape_channel_buffers* view = nullptr;
    sape_device* device = nullptr;
    Flow plain;
    Flow encrypted;
    vel_sockaddr transmitter{};
    bool ok = false;

    void make_flow(Flow& f, uint32_t encrypted_flag) {
        f.config.base.transport = ZAZ_TRANSPORT_VTPV3;
        f.config.base.encoding = 24;
        f.config.base.latency = 480;
        f.config.base.num_networks = 1;
        f.config.base.networks[0] = &f.nets[0];
        f.config.base.networks[1] = &f.nets[1];
        f.config.base.num_slots = 2;
        for (uint16_t s = 0; s < 2; ++s) {
            f.sets[s].num_words = 1;
            f.sets[s].words = &f.words[s];
            zaz_indexset_set(&f.sets[s], s);
        }
        f.config.base.slots = f.sets;
        f.config.base.encrypted = encrypted_flag;
        // A valid slot 0, so that packets reach the (failing, built-in) cipher.
        f.config.base.encryption.slots[0].valid = encrypted_flag;
        f.config.base.encryption.slots[0].params.session_key_id = 1;
    }

    Target() {
        Talvern::AudioBuffersConfig bc;
        bc.name = "fuzz";
        bc.sampleRate = kRate;
        bc.encoding = 32;
        bc.txChannelCount = 2;
        bc.rxChannelCount = 2;
        bc.ringLength = 4800;
        bc.alignment = 4;
        bc.samplesPerTick = 48;
        if (buffers->connect(bc) != VEL_ERR_SUCCESS ||
            buffers->resetTime__processing(1000, 0, kRate) != VEL_ERR_SUCCESS) {
            return;
        }
        view = sape_channel_buffers_new(buffers);
        zaz_server_config server{};
        server.limits = zaz_limits{1, 2, 2, 1, 2, 2, 2, 0};
        server.capabilities.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_VTPV3);
        server.default_samplerate = kRate;
        zaz_samplerates_add(&server.available_samplerates, kRate);
        zaz_encodings_add(&server.available_encodings, 24);
        zaz_encodings_add(&server.available_encodings, 32);
        zaz_encodings_add(&server.native_encodings, 32);
        server.encryption_scheme = 1;
        server.format = zaz_flow_format{ZAZ_TX_FPP_MODE_ALL, 1, 512, 4800, 0, 0};
        sape_device_config settings{};
        settings.counter_rate = 1000000;
        settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;
        // No processing threads: the handlers run on this thread.
        if (view == nullptr ||
            sape_device_new(nullptr, 0, nullptr, &server, &settings, &device) != VEL_ERR_SUCCESS ||
            sape_device_initialise(device, nullptr) != VEL_ERR_SUCCESS) {
            return;
        }
        sape_device_set_channel_buffers(device, view);
        make_flow(plain, 0);
        make_flow(encrypted, 1);
        if (sape_vtpv3_rxflow_transport_update_audio_kernel(device, nullptr, &plain.config, 0) !=
                VEL_ERR_SUCCESS ||
            sape_vtpv3_rxflow_transport_update_audio_kernel(device, nullptr, &encrypted.config,
                                                            0) != VEL_ERR_SUCCESS) {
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
    // An exact-size writable copy (the handler works in place), so that a
    // read past the datagram trips the address sanitizer.
    const size_t n = size < SAPE_PACKET_CAPACITY ? size : SAPE_PACKET_CAPACITY;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[n != 0 ? n : 1]);
    std::memcpy(buffer.get(), data, n);
    sape_packet p{};
    p.peer = t.transmitter;
    p.data = buffer.get();
    p.length = n;
    const pelix_sampletime now{1000, 960};
    sape_rx_info info{&now, nullptr, {}};
    f.config.packet_handler(&p, sape_flow_id(flow, 0), &info, c);
    sape_vtpv3_rxflow_process_metadata__control(&f.config);
    // An empty datagram only lets the handler take over what was parsed.
    sape_packet empty{};
    empty.peer = t.transmitter;
    empty.data = buffer.get();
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
