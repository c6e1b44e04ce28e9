// The packet engine's processing step for 8, 32 and 64 transmit and receive
// flows on two networks, 64 channels each way, with the send and receive
// system calls replaced by no-ops through the socket environment: what is
// measured is the step itself (timing, packet handlers, conversion, socket
// list), not the kernel. The receive hook hands each socket the packets that
// fell due since the last step, with consecutive times, then answers "nothing
// more" as a non-blocking socket would.
//
// The time per iteration is the cost of one step, against a 1000 us period.
// Counters: packets per step each way, the calls that would reach the kernel
// (sends, receives, polls) per packet moved and per step.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtp.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kRing = 4800;
constexpr uint32_t kChannels = 64;
constexpr uint32_t kNetworks = 2;
constexpr uint16_t kFpp = 16;
constexpr uint32_t kStepSamples = 48;  // 1 ms

// Shared by the hooks and the benchmark loop; one thread only.
struct Wire {
    uint64_t now_samples = 0;
    uint32_t bytes_per_frame[1024] = {};  // by descriptor: 0 for a transmit socket
    uint64_t next_samples[1024] = {};
    uint64_t sent_packets = 0;
    uint64_t received_packets = 0;
    uint64_t calls = 0;   // send, receive and poll calls that would reach the kernel
    vel_sockaddr peer{};  // the sender every datagram claims to come from
};
Wire g_wire;

bool due(int fd) {
    return fd >= 0 && fd < 1024 && g_wire.bytes_per_frame[fd] != 0 &&
           g_wire.next_samples[fd] + kFpp <= g_wire.now_samples;
}

// The next packet that fell due on a receive socket, with consecutive times.
vel_error_t fake_packet(int fd, void* buf, size_t* len, vel_sockaddr* from) {
    if (!due(fd)) {
        return VEL_ERR_TIMEDOUT;
    }
    uint64_t& next = g_wire.next_samples[fd];
    const uint64_t s = uint64_t{1000} * kRate + next;
    pelix_sampletime t{static_cast<uint32_t>(s / kRate), static_cast<uint32_t>(s % kRate)};
    auto* p = static_cast<uint8_t*>(buf);
    sape_vtp_set_header(p, SAPE_VTP_VERSION, &t);
    const size_t n = SAPE_VTP_HEADER_SIZE + size_t{kFpp} * g_wire.bytes_per_frame[fd];
    std::memset(p + SAPE_VTP_HEADER_SIZE, 0x5A, n - SAPE_VTP_HEADER_SIZE);
    *len = n;
    if (from != nullptr) {
        *from = g_wire.peer;
    }
    next += kFpp;
    ++g_wire.received_packets;
    return VEL_ERR_SUCCESS;
}

// Every call the step makes to the kernel, answered without it.
struct NoopEnv : SAPE::DefaultSapeEnv {
    vel_error_t socketSend(SapeSocketWrapper*, const void*, size_t*) override {
        ++g_wire.calls;
        ++g_wire.sent_packets;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t socketSendTo(SapeSocketWrapper*, const void*, size_t*,
                             const vel_sockaddr*) override {
        ++g_wire.calls;
        ++g_wire.sent_packets;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t socketSendBatch(SapeSocketWrapper*, const Pelix::Platform::Datagram*,
                                uint32_t count, uint32_t* sent) override {
        ++g_wire.calls;
        g_wire.sent_packets += count;
        *sent = count;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t socketRecvFrom(SapeSocketWrapper* w, void* buf, size_t* len,
                               vel_sockaddr* from) override {
        ++g_wire.calls;
        return fake_packet(sape_socket_get_socket(w), buf, len, from);
    }
    vel_error_t socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* received) override {
        ++g_wire.calls;
        *received = 0;
        const int fd = sape_socket_get_socket(w);
        while (*received < count && fake_packet(fd, batch[*received].data, &batch[*received].length,
                                                batch[*received].address) == VEL_ERR_SUCCESS) {
            ++*received;
        }
        return *received != 0 ? VEL_ERR_SUCCESS : VEL_ERR_TIMEDOUT;
    }
    vel_error_t socketsPollRead(SapeSocketWrapper* const* sockets, uint32_t count, pollfd*,
                                uint8_t* readable) override {
        ++g_wire.calls;
        for (uint32_t i = 0; i < count; ++i) {
            readable[i] = due(sape_socket_get_socket(sockets[i])) ? 1 : 0;
        }
        return VEL_ERR_SUCCESS;
    }
};

sape_step_time step_at(uint64_t sample_index) {
    sape_step_time t{};
    t.flags = SAPE_STEP_TIME_COUNTER_RATE | SAPE_STEP_TIME_COUNTER_NOW | SAPE_STEP_TIME_BUFFER_NS |
              SAPE_STEP_TIME_BUFFER_SAMPLES | SAPE_STEP_TIME_NETWORK;
    t.counter_rate = 1000000;
    t.counter_now = 1 + sample_index * 1000000 / kRate;
    const uint64_t s = uint64_t{1000} * kRate + sample_index;
    t.network_time =
        pelix_sampletime{static_cast<uint32_t>(s / kRate), static_cast<uint32_t>(s % kRate)};
    t.buffer_seconds = t.network_time.seconds;
    return t;
}

struct Engine {
    std::shared_ptr<Talvern::LocalBuffers> buffers = Talvern::createLocalBuffers(nullptr);
    sape_channel_buffers* view = nullptr;
    sape_device* dev = nullptr;
    zaz_thread* thread = nullptr;
    bool ok = false;

    template <typename F>
    vel_error_t control(F op) {
        std::atomic<bool> done{false};
        std::thread pump([&] {
            sape_step_time t = step_at(0);
            while (!done.load()) {
                sape_device_apply_interlocked_actions__processing(thread, &t);
            }
        });
        vel_error_t err = op();
        done = true;
        pump.join();
        return err;
    }

    explicit Engine(uint16_t flows) {
        Talvern::AudioBuffersConfig bc;
        bc.name = "bench";
        bc.sampleRate = kRate;
        bc.encoding = 32;
        bc.txChannelCount = kChannels;
        bc.rxChannelCount = kChannels;
        bc.ringLength = kRing;
        bc.alignment = 4;
        bc.samplesPerTick = kStepSamples;
        if (buffers->connect(bc) != VEL_ERR_SUCCESS ||
            buffers->resetTime__processing(1000, 0, kRate) != VEL_ERR_SUCCESS) {
            return;
        }
        view = sape_channel_buffers_new(buffers);
        const uint16_t slots = static_cast<uint16_t>(kChannels / flows);
        zaz_server_config server{};
        server.limits = zaz_limits{kNetworks, kChannels, kChannels, flows, flows, slots, slots, 0};
        server.capabilities.transports = 1u << ZAZ_TRANSPORT_VTP;
        server.default_samplerate = kRate;
        zaz_samplerates_add(&server.available_samplerates, kRate);
        zaz_encodings_add(&server.available_encodings, 24);
        zaz_encodings_add(&server.available_encodings, 32);
        zaz_encodings_add(&server.native_encodings, 32);
        server.format = zaz_flow_format{ZAZ_TX_FPP_MODE_ALL, 1, 512, 4800, 0, 0};
        server.ipv4_addresses[0] = server.ipv4_addresses[1] = htonl(INADDR_LOOPBACK);
        // The engine's own settings: keepalives on the control thread.
        sape_device_config settings{};
        settings.counter_rate = 1000000;
        settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;
        settings.rx_keepalives_on_control = 1;
        settings.tx_keepalives_on_control = 1;
        zaz_thread_config tc{};
        zaz_thread_config_init(&tc, &server.limits, 0, true, true);
        if (sape_device_new(nullptr, 1, &tc, &server, &settings, &dev) != VEL_ERR_SUCCESS ||
            sape_device_initialise(dev, nullptr) != VEL_ERR_SUCCESS) {
            return;
        }
        sape_device_set_channel_buffers(dev, view);
        vel_interface lo{};
        vel_interface_get_loopback(&lo);
        for (uint32_t n = 0; n < kNetworks; ++n) {
            dev->base.networks[n]->present = 1;
            dev->base.networks[n]->interface_index = lo.index;
        }
        thread = dev->base.threads[0];
        zaz_actions* actions = zaz_device_get_actions(&dev->base);
        for (uint16_t f = 0; f < flows; ++f) {
            zaz_rxflow_network rnets[kNetworks]{};
            uint16_t words[64][4] = {};
            zaz_indexset sets[64]{};
            zaz_rxflow_config rc{};
            rc.transport = ZAZ_TRANSPORT_VTP;
            rc.encoding = 24;
            rc.latency = 480;
            rc.num_networks = kNetworks;
            for (uint32_t n = 0; n < kNetworks; ++n) {
                vel_sockaddr_init(&rnets[n].address, VEL_AF_INET, "127.0.0.1", 0);
                rc.networks[n] = &rnets[n];
            }
            rc.num_slots = slots;
            for (uint16_t s = 0; s < slots; ++s) {
                sets[s].num_words = 4;
                sets[s].words = words[s];
                zaz_indexset_set(&sets[s], f * slots + s);
            }
            rc.slots = sets;
            rc.max_slots = slots;
            if (control([&] { return actions->configure_rxflow(&dev->base, f, &rc); }) != 0) {
                return;
            }
            for (uint16_t n = 0; n < kNetworks; ++n) {
                const int fd = sape_device_get_rxflow_socket(dev, f, n);
                if (fd >= 0 && fd < 1024) {
                    g_wire.bytes_per_frame[fd] = 3u * slots;
                    g_wire.next_samples[fd] = 0;
                }
            }

            zaz_txflow_network tnets[kNetworks]{};
            uint16_t tslots[64] = {};
            zaz_txflow_config tc2{};
            tc2.transport = ZAZ_TRANSPORT_VTP;
            tc2.encoding = 24;
            tc2.fpp = kFpp;
            tc2.num_networks = kNetworks;
            for (uint32_t n = 0; n < kNetworks; ++n) {
                vel_sockaddr_init(&tnets[n].address, VEL_AF_INET, "127.0.0.1",
                                  static_cast<uint16_t>(20000 + f * kNetworks + n));
                tc2.networks[n] = &tnets[n];
            }
            tc2.num_slots = slots;
            for (uint16_t s = 0; s < slots; ++s) {
                tslots[s] = static_cast<uint16_t>(f * slots + s);
            }
            tc2.slots = tslots;
            tc2.max_slots = slots;
            if (control([&] { return actions->configure_txflow(&dev->base, f, &tc2); }) != 0) {
                return;
            }
        }
        ok = true;
    }

    ~Engine() {
        sape_device_delete(dev);
        sape_channel_buffers_delete(view);
    }
};

void BM_ProcessingStep(benchmark::State& state) {
    const auto flows = static_cast<uint16_t>(state.range(0));
    SAPE::setSapeEnv(std::make_shared<NoopEnv>());
    g_wire = Wire{};
    vel_sockaddr_init(&g_wire.peer, VEL_AF_INET, "127.0.0.1", 5004);
    {
        Engine e(flows);
        if (!e.ok) {
            state.SkipWithError("the device could not be set up");
            SAPE::setSapeEnv(nullptr);
            return;
        }
        uint64_t at = 0;
        // Warm up: start the flows' timing and pass the first packets.
        for (int i = 0; i < 20; ++i) {
            g_wire.now_samples = at;
            sape_step_time t = step_at(at);
            sape_device_notify__processing(e.thread, &t, 1, 1);
            at += kStepSamples;
        }
        const uint64_t tx0 = g_wire.sent_packets;
        const uint64_t calls0 = g_wire.calls;
        const uint64_t rx0 = g_wire.received_packets;
        uint64_t steps = 0;
        for (auto _ : state) {
            g_wire.now_samples = at;
            sape_step_time t = step_at(at);
            benchmark::DoNotOptimize(sape_device_notify__processing(e.thread, &t, 1, 1));
            at += kStepSamples;
            ++steps;
        }
        const double sent = static_cast<double>(g_wire.sent_packets - tx0);
        const double received = static_cast<double>(g_wire.received_packets - rx0);
        const double calls = static_cast<double>(g_wire.calls - calls0);
        state.counters["tx_packets_per_step"] = sent / static_cast<double>(steps);
        state.counters["rx_packets_per_step"] = received / static_cast<double>(steps);
        state.counters["syscalls_per_packet"] = calls / (sent + received);
        state.counters["syscalls_per_step"] = calls / static_cast<double>(steps);
    }
    SAPE::setSapeEnv(nullptr);
}

BENCHMARK(BM_ProcessingStep)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
