// A packet-engine device over local buffers, for the packet engine's tests
// and its benchmark: processing-thread records that the caller drives
// itself, the networks on one interface and address, and flow
// configurations built from plain values. It needs no GoogleTest, so that
// the benchmark, built without tests, uses the same rig; the tests' face
// (software_zaz/tests/sape_rig.h) asserts on setup().
//
// Ownership: the rig owns its buffers and its device. Threads: the caller's
// thread is the control thread and drives the processing records; control()
// runs a stand-in processing thread for the length of one operation.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_flow_socket.h"
#include "talvern/buffers/talvern_buffers.h"
#include "zaz_model/zaz_device.h"

namespace sape_test {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kRing = 4800;
constexpr uint32_t kResetSeconds = 1000;

inline uint32_t open_descriptors() {
    uint32_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

inline vel_sockaddr inet(const char* dotted, uint16_t port) {
    vel_sockaddr sa{};
    vel_sockaddr_init(&sa, VEL_AF_INET, dotted, port);
    return sa;
}

inline uint16_t port_of(vel_socket_t s) {
    vel_sockaddr sa{};
    vel_socket_get_name(s, &sa);
    return vel_sockaddr_port(&sa);
}

inline sape_step_time step_at(uint64_t sample_index) {
    sape_step_time t{};
    t.flags = SAPE_STEP_TIME_COUNTER_RATE | SAPE_STEP_TIME_COUNTER_NOW | SAPE_STEP_TIME_BUFFER_NS |
              SAPE_STEP_TIME_BUFFER_SAMPLES | SAPE_STEP_TIME_NETWORK;
    t.counter_rate = 1000000;
    // One microsecond per tick, the counter never at 0.
    t.counter_now = 1 + sample_index * 1000000 / kRate;
    const uint64_t s = uint64_t{kResetSeconds} * kRate + sample_index;
    t.network_time =
        pelix_sampletime{static_cast<uint32_t>(s / kRate), static_cast<uint32_t>(s % kRate)};
    t.buffer_seconds = t.network_time.seconds;
    t.buffer_nanoseconds =
        static_cast<uint32_t>(uint64_t{t.network_time.samples} * 1000000000 / kRate);
    return t;
}

// The most slots a flow configuration holds.
constexpr uint32_t kMaxFlowSlots = 8;

// A transmit flow to `dest` on network 0; add_network() gives network 1 a
// destination of its own.
struct TxConfig {
    zaz_txflow_network nets[ZAZ_MAX_NETWORKS]{};
    uint16_t slots[kMaxFlowSlots]{};
    zaz_txflow_config c{};
    TxConfig(const vel_sockaddr& dest, std::vector<uint16_t> channels, uint16_t fpp,
             uint16_t encoding = 24) {
        c.transport = ZAZ_TRANSPORT_VTP;
        c.encoding = encoding;
        c.fpp = fpp;
        c.num_networks = 1;
        nets[0].address = dest;
        c.networks[0] = &nets[0];
        c.networks[1] = &nets[1];
        c.num_slots = static_cast<uint16_t>(std::min<size_t>(channels.size(), kMaxFlowSlots));
        for (uint16_t i = 0; i < c.num_slots; ++i) {
            slots[i] = channels[i];
        }
        c.slots = slots;
        c.max_slots = kMaxFlowSlots;
    }
    void add_network(const vel_sockaddr& dest) {
        if (c.num_networks < ZAZ_MAX_NETWORKS) {
            nets[c.num_networks++].address = dest;
        }
    }
};

// A receive flow on `address` (network 0), one channel per slot; each
// slot's channel set has words_per_set words (one covers channels 0 to 15).
struct RxConfig {
    static constexpr uint32_t kMaxWordsPerSet = 4;
    zaz_rxflow_network nets[ZAZ_MAX_NETWORKS]{};
    uint16_t words[kMaxFlowSlots * kMaxWordsPerSet]{};  // set s from words[s * words_per_set]
    zaz_indexset sets[kMaxFlowSlots]{};
    zaz_rxflow_config c{};
    RxConfig(const vel_sockaddr& address, std::vector<uint16_t> channels, uint32_t latency,
             uint16_t encoding = 24, uint16_t words_per_set = 1) {
        words_per_set = std::clamp<uint16_t>(words_per_set, 1, kMaxWordsPerSet);
        c.transport = ZAZ_TRANSPORT_VTP;
        c.encoding = encoding;
        c.latency = latency;
        c.num_networks = 1;
        nets[0].address = address;
        c.networks[0] = &nets[0];
        c.networks[1] = &nets[1];
        c.num_slots = static_cast<uint16_t>(std::min<size_t>(channels.size(), kMaxFlowSlots));
        for (uint16_t i = 0; i < c.num_slots; ++i) {
            sets[i].num_words = words_per_set;
            sets[i].words = &words[i * words_per_set];
            zaz_indexset_set(&sets[i], channels[i]);
        }
        c.slots = sets;
        c.max_slots = kMaxFlowSlots;
    }
    void add_network(const vel_sockaddr& address) {
        if (c.num_networks < ZAZ_MAX_NETWORKS) {
            nets[c.num_networks++].address = address;
        }
    }
};

struct DeviceRig {
    std::shared_ptr<Talvern::LocalBuffers> buffers = Talvern::createLocalBuffers(nullptr);
    sape_channel_buffers* view = nullptr;
    sape_device* dev = nullptr;
    zaz_thread* thread = nullptr;
    zaz_server_config server{};
    sape_device_config settings{};
    uint16_t num_networks = 1;  // all on the one interface and address
    uint16_t channels = 4;      // per direction
    uint16_t flows = 2;         // per direction
    uint16_t slots = 0;         // the most slots a flow has; 0: as many as channels
    // Two: the first thread (thread) takes the transmit flows, the second
    // (rx_thread) the receive flows, as in the engine.
    uint32_t threads = 1;
    zaz_thread* rx_thread = nullptr;
    // Per-rate configurations: when not empty the device changes rate
    // dynamically between the rates they name (kRate among them).
    std::vector<zaz_samplerate_config> rate_configs;
    vel_env* env = nullptr;          // the device's environment: its logger, when set
    _vel_log* thread_log = nullptr;  // the processing thread's logger, when set

    DeviceRig() = default;
    DeviceRig(const DeviceRig&) = delete;
    DeviceRig& operator=(const DeviceRig&) = delete;

    // interface: index of the networks' interface; address in network order.
    // The first failing step's error; the rig is unusable then.
    [[nodiscard]] vel_error_t setup(uint32_t interface_index, uint32_t address,
                                    uint32_t transports = 1u << ZAZ_TRANSPORT_VTP,
                                    uint32_t encryption_scheme = 0) {
        Talvern::AudioBuffersConfig bc;
        bc.name = "rig";
        bc.sampleRate = kRate;
        bc.encoding = 32;
        bc.txChannelCount = channels;
        bc.rxChannelCount = channels;
        bc.ringLength = kRing;
        bc.alignment = 4;
        bc.samplesPerTick = 48;
        vel_error_t err = buffers->connect(bc);
        if (err == VEL_ERR_SUCCESS) {
            err = buffers->resetTime__processing(kResetSeconds, 0, kRate);
        }
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        view = sape_channel_buffers_new(buffers);
        if (view == nullptr) {
            return VEL_ERR_NOMEMORY;
        }

        const uint16_t flow_slots = slots != 0 ? slots : channels;
        server.limits =
            zaz_limits{num_networks, channels, channels, flows, flows, flow_slots, flow_slots, 0};
        server.capabilities.transports = transports;
        server.samplerate_mode = ZAZ_SAMPLERATE_MODE_NONE;
        server.default_samplerate = kRate;
        zaz_samplerates_add(&server.available_samplerates, kRate);
        zaz_encodings_add(&server.available_encodings, 20);  // no converter exists for it
        zaz_encodings_add(&server.available_encodings, 24);
        zaz_encodings_add(&server.available_encodings, 32);
        zaz_encodings_add(&server.native_encodings, 32);
        server.encryption_scheme = encryption_scheme;
        server.format = zaz_flow_format{ZAZ_TX_FPP_MODE_ALL, 1, 512, 4800, 0, 0};
        for (uint16_t n = 0; n < num_networks; ++n) {
            server.ipv4_addresses[n] = address;
        }
        if (!rate_configs.empty()) {
            server.samplerate_mode = ZAZ_SAMPLERATE_MODE_DYNAMIC;
            for (const zaz_samplerate_config& rc : rate_configs) {
                if (rc.samplerate != kRate) {
                    zaz_samplerates_add(&server.available_samplerates, rc.samplerate);
                }
            }
            server.limits.num_samplerate_configs = static_cast<uint16_t>(rate_configs.size());
            server.samplerate_configs = rate_configs.data();
        }
        if (settings.counter_rate == 0) {
            settings.counter_rate = 1000000;
        }
        settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;

        zaz_thread_config tc[2]{};
        const uint64_t user = reinterpret_cast<uint64_t>(thread_log);
        if (threads == 2) {
            zaz_thread_config_init(&tc[0], &server.limits, user, true, false);
            zaz_thread_config_init(&tc[1], &server.limits, user, false, true);
        } else {
            zaz_thread_config_init(&tc[0], &server.limits, user, true, true);
        }
        err = sape_device_new(env, threads == 2 ? 2 : 1, tc, &server, &settings, &dev);
        if (err == VEL_ERR_SUCCESS) {
            err = sape_device_initialise(dev, nullptr);
        }
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        sape_device_set_channel_buffers(dev, view);
        for (uint16_t n = 0; n < num_networks; ++n) {
            dev->base.networks[n]->present = 1;
            dev->base.networks[n]->interface_index = interface_index;
        }
        thread = dev->base.threads[0];
        rx_thread = dev->base.threads[threads == 2 ? 1 : 0];
        return VEL_ERR_SUCCESS;
    }

    ~DeviceRig() {
        sape_device_delete(dev);
        sape_channel_buffers_delete(view);
    }

    // Runs a control operation while a stand-in processing thread takes the
    // interlocked actions, as the engine's own thread would. The stand-in
    // spins, so it leaves a real-time policy it inherited (a benchmark run
    // under chrt): on one core it then runs while the configuring thread
    // sleeps between its looks, instead of sharing its priority with it.
    template <typename F>
    vel_error_t control(F op) {
        std::atomic<bool> done{false};
        std::thread pump([&] {
            const sched_param normal{};
            (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);  // best effort
            sape_step_time t = step_at(0);
            while (!done.load()) {
                sape_device_apply_interlocked_actions__processing(thread, &t);
                std::this_thread::yield();
            }
        });
        vel_error_t err = op();
        done = true;
        pump.join();
        return err;
    }

    vel_error_t configure_tx(uint16_t flow, const zaz_txflow_config* c) {
        return control([&] {
            return zaz_device_get_actions(&dev->base)->configure_txflow(&dev->base, flow, c);
        });
    }
    vel_error_t configure_rx(uint16_t flow, const zaz_rxflow_config* c) {
        return control([&] {
            return zaz_device_get_actions(&dev->base)->configure_rxflow(&dev->base, flow, c);
        });
    }

    uint32_t* tx_ring(uint32_t channel) {
        void* p = nullptr;
        sape_channel_buffers_get_tx_buffer(view, channel, &p);
        return static_cast<uint32_t*>(p);
    }
    uint32_t* rx_ring(uint32_t channel) {
        void* p = nullptr;
        sape_channel_buffers_get_rx_buffer(view, channel, &p);
        return static_cast<uint32_t*>(p);
    }

    bool tx_staging_clear() const {
        auto* st = sape_txcfg(dev->base.tx_staging);
        return st->base.transport == 0 && st->base.num_networks == 0 &&
               st->packet_handler == nullptr && st->transport_context == nullptr &&
               sape_socket_is_invalid(sape_txnet(st->base.networks[0])->socket);
    }
    bool rx_staging_clear() const {
        auto* st = sape_rxcfg(dev->base.rx_staging);
        return st->base.transport == 0 && st->base.num_networks == 0 &&
               st->packet_handler == nullptr && st->transport_context == nullptr &&
               sape_socket_is_invalid(sape_rxnet(st->base.networks[0])->socket);
    }
};

}  // namespace sape_test
