// Shared by the receive-flow fuzz targets: a device over local buffers of two
// channels each way, with no processing threads so that the receive handlers
// run on the fuzzing thread, two-slot receive flows on one network, and an
// exact-size copy of each input. A target makes these once, in a static, and
// never frees them: a receiver's state carries over from input to input.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "software_zaz/sape_device.h"
#include "talvern/buffers/talvern_buffers.h"

namespace fuzz_rx {

constexpr uint32_t kRate = 48000;

// One network, two channels each way, num_rxflows receive flows; the
// transport is offered beside VTP.
inline zaz_server_config server_config(uint32_t transport, uint16_t num_rxflows) {
    zaz_server_config server{};
    server.limits = zaz_limits{1, 2, 2, 1, num_rxflows, 2, 2, 0};
    server.capabilities.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << transport);
    server.default_samplerate = kRate;
    zaz_samplerates_add(&server.available_samplerates, kRate);
    zaz_encodings_add(&server.available_encodings, 24);
    zaz_encodings_add(&server.available_encodings, 32);
    zaz_encodings_add(&server.native_encodings, 32);
    server.format = zaz_flow_format{ZAZ_TX_FPP_MODE_ALL, 1, 512, 4800, 0, 0};
    return server;
}

struct Device {
    std::shared_ptr<Talvern::LocalBuffers> buffers = Talvern::createLocalBuffers(nullptr);
    sape_channel_buffers* view = nullptr;
    sape_device* device = nullptr;

    // False when any step fails.
    bool open(const zaz_server_config& server) {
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
            return false;
        }
        view = sape_channel_buffers_new(buffers);
        sape_device_config settings{};
        settings.counter_rate = 1000000;
        settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;
        // No processing threads: the handlers run on this thread.
        if (view == nullptr ||
            sape_device_new(nullptr, 0, nullptr, &server, &settings, &device) != VEL_ERR_SUCCESS ||
            sape_device_initialise(device, nullptr) != VEL_ERR_SUCCESS) {
            return false;
        }
        sape_device_set_channel_buffers(device, view);
        return true;
    }
};

// A receive flow of 24-bit samples on one network, channel s in slot s.
struct Flow {
    zaz_rxflow_network nets[ZAZ_MAX_NETWORKS]{};
    uint16_t words[2]{};
    zaz_indexset sets[2]{};
    sape_rxflow_config config{};

    void make(uint32_t transport) {
        config.base.transport = transport;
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
    }
};

// An exact-size writable copy of an input, cut to the packet capacity, so that
// a read past the datagram trips the address sanitizer (and a handler that
// works in place may).
struct Datagram {
    size_t length;
    std::unique_ptr<uint8_t[]> bytes;

    Datagram(const uint8_t* data, size_t size)
        : length(size < SAPE_PACKET_CAPACITY ? size : SAPE_PACKET_CAPACITY),
          bytes(new uint8_t[length != 0 ? length : 1]) {
        if (length != 0) {
            std::memcpy(bytes.get(), data, length);
        }
    }
};

// The datagram through the flow's packet handler twice: with the current
// network time (the placement and delay statistics) and with only an
// arrival counter (the interval statistics and the stream lock).
inline void feed_timed_and_counted(const sape_rxflow_config& c, const Datagram& d) {
    sape_packet p{};
    p.data = d.bytes.get();
    p.length = d.length;
    const pelix_sampletime now{1000, 960};
    sape_rx_info timed{&now, nullptr, {}};
    c.packet_handler(&p, sape_flow_id(0, 0), &timed, c.transport_context);
    const uint64_t counter = 5000000;
    sape_rx_info counted{nullptr, &counter, {}};
    c.packet_handler(&p, sape_flow_id(0, 0), &counted, c.transport_context);
}

}  // namespace fuzz_rx
