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
//
// BM_StandIn is the floor under the step: the same sockets and packets with
// no engine, only what the stand-in for the kernel does for one step (the
// readiness scan, each receive socket's packets written into a batch, a call
// per transmit socket). A step can cost no less than that. BM_MemcpyStep
// copies the bytes of a step's packets, each way, one memcpy a packet. The
// summary after the runs gives each one's fastest repetition, the step as a
// share of its period and the step over both floors.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/fastest_reporter.h"
#include "platform/vel_interface.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtp.h"
#include "test_support/sape/ts_sape_rig.h"

namespace {

using sape_test::kRate;
using sape_test::step_at;
constexpr uint16_t kChannels = 64;
constexpr uint16_t kNetworks = 2;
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
    const uint64_t s = uint64_t{sape_test::kResetSeconds} * kRate + next;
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

// For the length of a benchmark the sockets' system calls are the no-ops
// above, over a fresh wire.
struct StubbedSockets {
    StubbedSockets() {
        SAPE::setSapeEnv(std::make_shared<NoopEnv>());
        g_wire = Wire{};
        vel_sockaddr_init(&g_wire.peer, VEL_AF_INET, "127.0.0.1", 5004);
    }
    ~StubbedSockets() { SAPE::setSapeEnv(nullptr); }
    StubbedSockets(const StubbedSockets&) = delete;
    StubbedSockets& operator=(const StubbedSockets&) = delete;
};

// The device with `flows` transmit and receive flows on both networks, the
// channels shared out evenly among them.
struct Engine {
    StubbedSockets stubbed;  // first: the rig's sockets use the no-ops, which outlive them
    sape_test::DeviceRig rig;
    bool ok = false;

    explicit Engine(uint16_t flows) {
        const auto slots = static_cast<uint16_t>(kChannels / flows);
        rig.channels = kChannels;
        rig.num_networks = kNetworks;
        rig.flows = flows;
        rig.slots = slots;
        // The engine's own settings: keepalives on the control thread.
        rig.settings.rx_keepalives_on_control = 1;
        rig.settings.tx_keepalives_on_control = 1;
        vel_interface lo{};
        vel_interface_get_loopback(&lo);
        if (rig.setup(lo.index, htonl(INADDR_LOOPBACK)) != VEL_ERR_SUCCESS) {
            return;
        }
        for (uint16_t f = 0; f < flows; ++f) {
            std::vector<uint16_t> channels(slots);
            for (uint16_t s = 0; s < slots; ++s) {
                channels[s] = static_cast<uint16_t>(f * slots + s);
            }
            // Four words a channel set: channels up to 63.
            sape_test::RxConfig rx(sape_test::inet("127.0.0.1", 0), channels, 480, 24, 4);
            rx.add_network(sape_test::inet("127.0.0.1", 0));
            if (rig.configure_rx(f, &rx.c) != VEL_ERR_SUCCESS) {
                return;
            }
            for (uint16_t n = 0; n < kNetworks; ++n) {
                const int fd = sape_device_get_rxflow_socket(rig.dev, f, n);
                if (fd >= 0 && fd < 1024) {
                    g_wire.bytes_per_frame[fd] = 3u * slots;
                    g_wire.next_samples[fd] = 0;
                }
            }
            const auto port = static_cast<uint16_t>(20000 + f * kNetworks);
            sape_test::TxConfig tx(sape_test::inet("127.0.0.1", port), channels, kFpp);
            tx.add_network(sape_test::inet("127.0.0.1", static_cast<uint16_t>(port + 1)));
            if (rig.configure_tx(f, &tx.c) != VEL_ERR_SUCCESS) {
                return;
            }
        }
        ok = true;
    }
};

// The engine of a benchmark's run, or null (the run skipped) when the device
// could not be set up.
std::unique_ptr<Engine> engine_for(benchmark::State& state) {
    auto e = std::make_unique<Engine>(static_cast<uint16_t>(state.range(0)));
    if (!e->ok) {
        state.SkipWithError("the device could not be set up");
        return nullptr;
    }
    return e;
}

void BM_ProcessingStep(benchmark::State& state) {
    const std::unique_ptr<Engine> e = engine_for(state);
    if (e == nullptr) {
        return;
    }
    uint64_t at = 0;
    // Warm up: start the flows' timing and pass the first packets.
    for (int i = 0; i < 20; ++i) {
        g_wire.now_samples = at;
        sape_step_time t = step_at(at);
        sape_device_notify__processing(e->rig.thread, &t, 1, 1);
        at += kStepSamples;
    }
    const uint64_t tx0 = g_wire.sent_packets;
    const uint64_t calls0 = g_wire.calls;
    const uint64_t rx0 = g_wire.received_packets;
    uint64_t steps = 0;
    for (auto _ : state) {
        g_wire.now_samples = at;
        sape_step_time t = step_at(at);
        benchmark::DoNotOptimize(sape_device_notify__processing(e->rig.thread, &t, 1, 1));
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

void BM_StandIn(benchmark::State& state) {
    const std::unique_ptr<Engine> e = engine_for(state);
    if (e == nullptr) {
        return;
    }
    const auto flows = static_cast<uint16_t>(state.range(0));
    std::vector<int> rx_fds;
    for (uint16_t f = 0; f < flows; ++f) {
        for (uint16_t n = 0; n < kNetworks; ++n) {
            rx_fds.push_back(sape_device_get_rxflow_socket(e->rig.dev, f, n));
        }
    }
    const size_t tx_sockets = size_t{flows} * kNetworks;
    constexpr uint32_t kBatch = Pelix::Platform::kDatagramBatchChunk;
    std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(1500));
    std::vector<vel_sockaddr> peers(kBatch);
    std::vector<Pelix::Platform::Datagram> batch(kBatch);
    std::vector<uint8_t> readable(rx_fds.size());
    uint64_t at = 0;
    for (auto _ : state) {
        g_wire.now_samples = at;
        for (size_t i = 0; i < rx_fds.size(); ++i) {
            readable[i] = due(rx_fds[i]) ? 1 : 0;
        }
        for (size_t i = 0; i < rx_fds.size(); ++i) {
            if (readable[i] == 0) {
                continue;
            }
            // Batches until one comes back short, as the engine drains a socket.
            uint32_t got = 0;
            do {
                got = 0;
                for (; got < kBatch; ++got) {
                    batch[got] = Pelix::Platform::Datagram{buffers[got].data(), buffers[got].size(),
                                                           &peers[got]};
                    if (fake_packet(rx_fds[i], batch[got].data, &batch[got].length,
                                    batch[got].address) != VEL_ERR_SUCCESS) {
                        break;
                    }
                }
                ++g_wire.calls;
                benchmark::DoNotOptimize(batch.data());
            } while (got == kBatch);
        }
        for (size_t i = 0; i < tx_sockets; ++i) {
            ++g_wire.calls;
            benchmark::DoNotOptimize(g_wire.calls);
        }
        benchmark::ClobberMemory();
        at += kStepSamples;
    }
}

// The bytes of a step's packets each way, a memcpy a packet, from the
// packets' buffers into others as the system calls would.
void BM_MemcpyStep(benchmark::State& state) {
    const auto flows = static_cast<uint16_t>(state.range(0));
    const size_t bytes = SAPE_VTP_HEADER_SIZE + size_t{kFpp} * 3u * (kChannels / flows);
    const size_t packets = 2u * size_t{flows} * kNetworks * (kStepSamples / kFpp);
    std::vector<std::vector<uint8_t>> from(packets, std::vector<uint8_t>(bytes, 0x5A));
    std::vector<std::vector<uint8_t>> to(packets, std::vector<uint8_t>(bytes));
    for (auto _ : state) {
        for (size_t i = 0; i < packets; ++i) {
            std::memcpy(to[i].data(), from[i].data(), bytes);
        }
        benchmark::ClobberMemory();
    }
}

constexpr int64_t kFlowCounts[] = {8, 32, 64};

// The step beside its floors, from each one's fastest repetition, after the
// console has printed the runs.
class SummaryReporter : public bench::FastestReporter {
  public:
    void Summarise() const {
        std::printf(
            "\nFastest repetitions (us; CPU time, and wall time beside it), the step's share of "
            "its 1000 us period, and the step over its floors (CPU times):\n");
        std::printf("%6s %10s %10s %8s %10s %10s %10s %10s %12s %12s\n", "flows", "step cpu",
                    "step wall", "period", "stand cpu", "stand wall", "memcpy cpu", "memcpy wall",
                    "step/stand", "step/memcpy");
        for (const int64_t f : kFlowCounts) {
            const std::string arg = "/" + std::to_string(f);
            const double step = fastest("BM_ProcessingStep" + arg);
            const double stand = fastest("BM_StandIn" + arg);
            const double copy = fastest("BM_MemcpyStep" + arg);
            if (step <= 0 || stand <= 0 || copy <= 0) {
                continue;
            }
            std::printf("%6lld %10.2f %10.2f %7.2f%% %10.2f %10.2f %10.3f %10.3f %12.1f %12.1f\n",
                        static_cast<long long>(f), step, fastest_wall("BM_ProcessingStep" + arg),
                        step / 10.0, stand, fastest_wall("BM_StandIn" + arg), copy,
                        fastest_wall("BM_MemcpyStep" + arg), step / stand, step / copy);
        }
    }
};

void register_all() {
    for (const int64_t f : kFlowCounts) {
        benchmark::RegisterBenchmark("BM_ProcessingStep", BM_ProcessingStep)
            ->Arg(f)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_StandIn", BM_StandIn)
            ->Arg(f)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_MemcpyStep", BM_MemcpyStep)
            ->Arg(f)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_summary<SummaryReporter>(argc, argv, register_all);
}
