// Fuzz target: one datagram through the RTP header reader and into an RTP
// receive flow, once with the current network time and once with only an
// arrival counter, so that both the placement and the lock paths run. The
// flow's state carries over from input to input, as a receiver's does.
#include <cstdint>
#include <cstring>
#include <memory>

#include "software_zaz/sape_device.h"
#include "software_zaz/sape_rtp.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

constexpr uint32_t kRate = 48000;

struct Target {
    std::shared_ptr<Talvern::LocalBuffers> buffers = Talvern::createLocalBuffers(nullptr);
    sape_channel_buffers* view = nullptr;
    sape_device* device = nullptr;
    zaz_rxflow_network nets[ZAZ_MAX_NETWORKS]{};
    uint16_t words[2]{};
    zaz_indexset sets[2]{};
    sape_rxflow_config config{};
    bool ok = false;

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
        server.limits = zaz_limits{1, 2, 2, 1, 1, 2, 2, 0};
        server.capabilities.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP);
        server.default_samplerate = kRate;
        zaz_samplerates_add(&server.available_samplerates, kRate);
        zaz_encodings_add(&server.available_encodings, 24);
        zaz_encodings_add(&server.available_encodings, 32);
        zaz_encodings_add(&server.native_encodings, 32);
        server.format = zaz_flow_format{ZAZ_TX_FPP_MODE_ALL, 1, 512, 4800, 0, 0};
        sape_device_config settings{};
        settings.counter_rate = 1000000;
        settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;
        // No processing threads: the handler runs on this thread.
        if (view == nullptr ||
            sape_device_new(nullptr, 0, nullptr, &server, &settings, &device) != VEL_ERR_SUCCESS ||
            sape_device_initialise(device, nullptr) != VEL_ERR_SUCCESS) {
            return;
        }
        sape_device_set_channel_buffers(device, view);
        config.base.transport = ZAZ_TRANSPORT_RTP;
        config.base.encoding = 24;
        config.base.latency = 480;
        config.base.num_networks = 1;
        config.base.networks[0] = &nets[0];
        config.base.networks[1] = &nets[1];
        config.base.num_slots = 2;
        for (uint16_t s = 0; s < 2; ++s) {
            sets[s].num_words = 1;
            sets[s].words = &words[s];
            zaz_indexset_set(&sets[s], s);
        }
        config.base.slots = sets;
        config.base.rtp_b = 0x10000000;
        ok = sape_rtp_rxflow_transport_update_audio_kernel(device, nullptr, &config, 0) ==
             VEL_ERR_SUCCESS;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    if (!target.ok) {
        __builtin_trap();
    }
    // An exact-size copy, so that a read past the datagram trips the address
    // sanitizer.
    const size_t n = size < SAPE_PACKET_CAPACITY ? size : SAPE_PACKET_CAPACITY;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[n != 0 ? n : 1]);
    if (n != 0) {
        std::memcpy(buffer.get(), data, n);
    }
    sape_rtp_header h{};
    if (sape_rtp_read_header(buffer.get(), n, &h) == VEL_ERR_SUCCESS &&
        uint64_t{h.payload_offset} + h.payload_length > n) {
        __builtin_trap();
    }
    sape_packet p{};
    p.data = buffer.get();
    p.length = n;
    const pelix_sampletime now{1000, 960};
    sape_rx_info timed{&now, nullptr, {}};
    target.config.packet_handler(&p, sape_flow_id(0, 0), &timed, target.config.transport_context);
    const uint64_t counter = 5000000;
    sape_rx_info counted{nullptr, &counter, {}};
    target.config.packet_handler(&p, sape_flow_id(0, 0), &counted, target.config.transport_context);
    return 0;
}
