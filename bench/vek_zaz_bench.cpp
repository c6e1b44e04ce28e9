// The engine's processing loop under load, next to cyclictest.
//
// Runs the engine in this process as vek_zaz runs it (facade, engine clock fed
// with timestamp mappings at 1 Hz over loopback, two processing threads on the
// real-time layer, the control loop on the main thread) with 64 transmit and
// 64 receive channels: eight transmit flows of eight channels send over
// loopback to eight receive flows of eight channels. It reports the wake-up
// lateness of the processing threads against their deadlines (median, 99.9th
// percentile, maximum), the longest step and the CPU time used; then it runs
// cyclictest (Debian's rt-tests: apt-get install rt-tests) for the same
// period and duration and reports the same percentiles.
//
// Usage: vek_zaz_bench [seconds, default 30] [period in µs, default 1000]
//                      [flow pairs, 0 to 8, default 8] [fifo]
// Build it optimised and unsanitised: cmake -DVEK_BUILD_BENCH=ON
// -DCMAKE_BUILD_TYPE=Release.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_wire.h"
#include "talvern/clocking/zaz_clock.h"
#include "talvern/zaz/zaz.h"
#include "talvern/zaz/zaz_thread.h"

using namespace Talvern;

namespace {

constexpr int kFlows = 8;
constexpr int kSlots = 8;
constexpr int kChannels = kFlows * kSlots;


int udpSocket(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

uint16_t freePort() {
    uint16_t port = 0;
    close(udpSocket(&port));
    return port;
}

void sendTo(int fd, uint16_t port, const uint8_t* data, size_t length) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

uint64_t monotonicRawNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// A 48-byte timestamp mapping: counter against a PTP time 1e9 s ahead.
void sendMapping(int fd, uint16_t port, uint16_t sequence) {
    uint8_t d[48] = {};
    vel_store_be16(d + 2, 48);
    const uint64_t x = monotonicRawNs();
    const uint64_t y = x + 1000000000ULL * 1000000000ULL;
    const uint32_t words[4] = {
        static_cast<uint32_t>(x / 1000000000ULL), static_cast<uint32_t>(x % 1000000000ULL),
        static_cast<uint32_t>(y / 1000000000ULL), static_cast<uint32_t>(y % 1000000000ULL)};
    std::memcpy(d + 12, words, sizeof(words));
    const uint32_t reset = sequence == 0 ? 1 : 0;
    std::memcpy(d + 40, &reset, 4);
    std::memcpy(d + 44, &sequence, 2);
    const uint16_t sync = 1;
    std::memcpy(d + 46, &sync, 2);
    sendTo(fd, port, d, sizeof(d));
}

// The real-time layer with a record of how late each wake-up came.
class MeasuringPolicy final : public IRealtimePolicy {
  public:
    MeasuringPolicy(size_t capacity, bool fifoOnly) : fifoOnly_(fifoOnly) {
        lateness_.reserve(capacity);
    }
    vel_error_t setFixedPriority() override { return inner().setFixedPriority(); }
    vel_error_t setTimeConstraint(const RealtimeConstraint& c) override {
        if (fifoOnly_) {
            // The layer's second choice, for comparison with its first.
            sched_param param{};
            param.sched_priority = 80;
            realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
            return realtime_ ? VEL_ERR_SUCCESS : VEL_ERR_POLICY;
        }
        const vel_error_t err = inner().setTimeConstraint(c);
        realtime_ = err == VEL_ERR_SUCCESS;
        return err;
    }
    bool runsWithoutRealtime() const override { return true; }
    uint64_t nanosecondsToAbsolute(uint64_t ns) const override {
        return inner().nanosecondsToAbsolute(ns);
    }
    uint64_t now() override { return inner().now(); }
    void waitUntil(uint64_t deadline) override {
        inner().waitUntil(deadline);
        const uint64_t woke = inner().now();
        if (recording_.load(std::memory_order_relaxed) && lateness_.size() < lateness_.capacity()) {
            lateness_.push_back(woke > deadline ? woke - deadline : 0);
        }
    }
    std::vector<uint64_t>& lateness() { return lateness_; }
    std::atomic<bool> recording_{false};
    bool realtime_ = false;

  private:
    static IRealtimePolicy& inner() { return linuxRealtimePolicy(); }
    bool fifoOnly_;
    std::vector<uint64_t> lateness_;
};

struct BenchThread {
    uint32_t index = 0;
    Zaz* zaz = nullptr;
    IZazClock* clock = nullptr;
    uint32_t intervalUs = 1000;
    MeasuringPolicy* policy = nullptr;
    uint64_t maxStepNs = 0;
    uint64_t steps = 0;
    double cpuSeconds = 0;  // while recording
    double cpuAtStart = -1;
    bool wasRecording = false;
    std::unique_ptr<Thread> thread;
};

class BenchStep final : public IPacedStep {
  public:
    explicit BenchStep(BenchThread& t) : t_(t) {}
    uint32_t intervalUs() override { return t_.intervalUs; }
    void step() override {
        const uint64_t start = t_.policy->now();
        ZazTime time{};
        time.sampleRate = t_.zaz->getSamplerate();
        if (t_.clock->getTime(time, static_cast<int>(t_.index)) == VEL_ERR_SUCCESS) {
            Zaz::NotifyProcessingStatus status{};
            t_.zaz->notify__processing(t_.index, time, status);
            t_.zaz->stepComplete__processing(t_.index);
        }
        const uint64_t took = t_.policy->now() - start;
        const bool recording = t_.policy->recording_.load(std::memory_order_relaxed);
        if (recording != t_.wasRecording) {
            t_.wasRecording = recording;
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            const double now =
                static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
            if (recording) {
                t_.cpuAtStart = now;
            } else if (t_.cpuAtStart >= 0) {
                t_.cpuSeconds = now - t_.cpuAtStart;
            }
        }
        if (recording) {
            t_.maxStepNs = std::max(t_.maxStepNs, took);
            t_.steps++;
        }
    }

  private:
    BenchThread& t_;
};

uint32_t benchBody(Thread& thread) {
    auto* t = static_cast<BenchThread*>(thread.context());
    BenchStep step(*t);
    runPacedLoop(thread, step);
    return 0;
}

// One VEVA request and its response (retried a few times).
std::vector<uint8_t> vevaCall(int fd, uint16_t port, uint16_t sequence, uint16_t opcode,
                              const std::vector<uint8_t>& body, vel_event_loop* loop) {
    std::vector<uint8_t> request(10 + body.size(), 0);
    vel_store_be16(request.data(), 0x0102);
    vel_store_be16(request.data() + 2, static_cast<uint16_t>(request.size()));
    vel_store_be16(request.data() + 4, sequence);
    vel_store_be16(request.data() + 6, opcode);
    std::copy(body.begin(), body.end(), request.begin() + 10);
    for (int attempt = 0; attempt < 10; ++attempt) {
        sendTo(fd, port, request.data(), request.size());
        for (int pass = 0; pass < 10; ++pass) {
            // The server answers from the control loop, which is ours to run.
            const vel_utime wait{0, 20000};
            vel_event_loop_process(loop, &wait, nullptr);
            uint8_t b[1500];
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = recv(fd, b, sizeof(b), 0);
                if (n >= 10 && vel_load_be16(b + 4) == sequence) {
                    return std::vector<uint8_t>(b, b + n);
                }
            }
        }
    }
    return {};
}

struct Percentiles {
    double median, p999, max;
};

Percentiles percentiles(std::vector<uint64_t> v) {
    if (v.empty()) {
        return {0, 0, 0};
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]);
    };
    return {at(0.5) / 1000.0, at(0.999) / 1000.0, static_cast<double>(v.back()) / 1000.0};
}

// cyclictest's histogram (one line per µs: "NNNNNN CCCCCC") into percentiles.
bool runCyclictest(int seconds, int periodUs, Percentiles* out) {
    const int loops = seconds * 1000000 / periodUs;
    const std::string command = "cyclictest -q -m -p 80 -t 1 -i " + std::to_string(periodUs) +
                                " -l " + std::to_string(loops) + " -h 20000 2>/dev/null";
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    std::vector<std::pair<uint64_t, uint64_t>> histogram;
    uint64_t total = 0;
    double maximum = -1;
    char line[512];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned long long us = 0;
        unsigned long long count = 0;
        if (line[0] != '#' && std::sscanf(line, "%llu %llu", &us, &count) == 2) {
            if (count != 0) {
                histogram.emplace_back(us, count);
                total += count;
            }
        } else if (std::strncmp(line, "# Max Latencies:", 16) == 0) {
            maximum = std::atof(line + 16);
        }
    }
    const int status = pclose(f);
    if (status != 0 || total == 0) {
        return false;
    }
    auto at = [&](double q) {
        const uint64_t target = static_cast<uint64_t>(q * static_cast<double>(total));
        uint64_t seen = 0;
        for (const auto& [us, count] : histogram) {
            seen += count;
            if (seen > target) {
                return static_cast<double>(us);
            }
        }
        return static_cast<double>(histogram.back().first);
    };
    out->median = at(0.5);
    out->p999 = at(0.999);
    out->max = maximum >= 0 ? maximum : static_cast<double>(histogram.back().first);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const uint32_t periodUs = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1000;
    // Flow pairs to configure (each eight channels each way): 8 by default.
    const int flows = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, kFlows) : kFlows;
    // "fifo": SCHED_FIFO instead of SCHED_DEADLINE, to compare the two.
    const bool fifoOnly = argc > 4 && std::strcmp(argv[4], "fifo") == 0;
    if (seconds <= 0 || periodUs < 100) {
        std::fprintf(stderr, "usage: %s [seconds > 0] [period in us >= 100]\n", argv[0]);
        return 2;
    }
    vel_platform_startup();
    vel_env* env = nullptr;
    if (vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env) != VEL_ERR_SUCCESS) {
        return 1;
    }
    vel_log_set_all_thresholds(env->log, VEL_LOGLEVEL_ERROR);
    uint64_t rate = 0;
    vel_monotonic_counter_get_rate(&rate);

    const uint16_t vevaPort = freePort();
    const uint16_t clockPort = freePort();
    Zaz::Config config;
    config.localBuffers = 1;
    config.timingMode = 0;
    config.txChannels = kChannels;
    config.rxChannels = kChannels;
    config.txFlows = kFlows;
    config.rxFlows = kFlows;
    vel_sockaddr_init_loopback(&config.vevaAddress, VEL_AF_INET, vevaPort);
    vel_interface_identifier_t lo{};
    lo.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID;
    std::strcpy(lo.name, "lo");
    config.interfaces = {lo};

    std::vector<vel_env*> threadEnvs(2, nullptr);
    std::vector<Zaz::ProcessingThreadConfig> threadConfigs(2);
    for (int i = 0; i < 2; ++i) {
        vel_env_new(VEL_ENV_OWNS_LOG, &threadEnvs[i]);
        vel_log_set_all_thresholds(threadEnvs[i]->log, VEL_LOGLEVEL_ERROR);
        threadConfigs[i].log = threadEnvs[i]->log;
    }
    auto zaz = std::make_unique<Zaz>(config, env);
    vel_error_t err = zaz->initialise(threadConfigs);
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "engine: %s\n", vel_error_get_name(err));
        return 1;
    }
    std::unique_ptr<IZazClock> clock(createZazMappingsClock(
        env, makeZazMappingsClockConfig(kZazMappingKindTimestamp, false, clockPort)));
    if (!clock || clock->initialise() != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "clock did not start\n");
        return 1;
    }

    const size_t capacity = static_cast<size_t>(seconds + 5) * 1000000 / periodUs;
    std::vector<std::unique_ptr<MeasuringPolicy>> policies;
    std::vector<BenchThread> threads(2);
    for (uint32_t i = 0; i < 2; ++i) {
        policies.push_back(std::make_unique<MeasuringPolicy>(capacity, fifoOnly));
        BenchThread& t = threads[i];
        t.index = i;
        t.zaz = zaz.get();
        t.clock = clock.get();
        t.intervalUs = periodUs;
        t.policy = policies[i].get();
        t.thread = std::make_unique<Thread>(t.policy);
        t.thread->setPeriodUs(periodUs);
        if (t.thread->spawn(threadEnvs[i], benchBody, &t) != VEL_ERR_SUCCESS ||
            t.thread->waitUntilStarted(5000) != VEL_ERR_SUCCESS) {
            std::fprintf(stderr, "processing thread %u did not start\n", i);
            return 1;
        }
    }

    // The control loop, with a mapping every second, until the time is
    // valid; then the flows; then the measured run.
    uint16_t feederPort = 0;
    const int feeder = udpSocket(&feederPort);
    uint16_t controllerPort = 0;
    const int controller = udpSocket(&controllerPort);
    uint16_t mappingSequence = 0;
    auto lastMapping = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    auto controlPass = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastMapping >= std::chrono::seconds(1)) {
            sendMapping(feeder, clockPort, mappingSequence++);
            lastMapping = now;
        }
        ZazTime time{};
        time.sampleRate = zaz->getSamplerate();
        if (clock->getTime(time, -1) != VEL_ERR_SUCCESS) {
            return false;
        }
        Zaz::NotifyControlStatus status{};
        zaz->notify__control(time, status);
        const vel_utime wait{0, 20000};
        vel_event_loop_process(env->event_loop, &wait, nullptr);
        zaz->stepComplete__control();
        return time.valid != 0;
    };
    const auto validBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!controlPass()) {
        if (std::chrono::steady_clock::now() > validBy) {
            std::fprintf(stderr, "the clock never became valid\n");
            return 1;
        }
    }

    uint16_t sequence = 0;
    int configured = 0;
    for (int f = 0; f < flows; ++f) {
        const uint16_t port = freePort();
        // Receive flow f on 127.0.0.1:port, receive channels 8f..8f+7.
        const int words = (kChannels + 15) / 16;
        std::vector<uint8_t> rx(34 + 8 + 2 * kSlots * words, 0);
        uint8_t* r = rx.data() - 10;
        vel_store_be16(r + 10, static_cast<uint16_t>(f));
        vel_store_be16(r + 14, (44 + 8) / 2);
        vel_store_be16(r + 16, kSlots);
        vel_store_be16(r + 18, static_cast<uint16_t>(words));
        vel_store_be16(r + 20, 22);
        vel_store_be16(r + 22, 1);
        vel_store_be16(r + 24, 4);
        vel_store_be16(r + 26, 24);
        vel_store_be32(r + 28, 4800);  // latency in samples
        vel_store_be16(r + 32, 1);     // VTP
        r[44] = 127;
        r[47] = 1;
        vel_store_be16(r + 48, port);
        for (int s = 0; s < kSlots; ++s) {
            const int channel = f * kSlots + s;
            vel_store_be16(r + 52 + 2 * (s * words + channel / 16),
                    static_cast<uint16_t>(1u << (channel % 16)));
        }
        std::vector<uint8_t> result =
            vevaCall(controller, vevaPort, ++sequence, 0x0305, rx, env->event_loop);
        configured += result.size() >= 10 && vel_load_be16(result.data() + 8) == 1;

        // Transmit flow f: transmit channels 8f..8f+7 to that port.
        std::vector<uint8_t> tx(34 + 8 + 2 * kSlots, 0);
        uint8_t* t = tx.data() - 10;
        vel_store_be16(t + 10, static_cast<uint16_t>(f));
        vel_store_be16(t + 14, (44 + 8) / 2);
        vel_store_be16(t + 16, kSlots);
        vel_store_be16(t + 18, 1);
        vel_store_be16(t + 20, 22);
        vel_store_be16(t + 22, 1);
        vel_store_be16(t + 24, 4);
        vel_store_be16(t + 26, 24);
        vel_store_be16(t + 28, 48);  // frames per packet: one packet a millisecond
        vel_store_be16(t + 32, 1);
        t[44] = 127;
        t[47] = 1;
        vel_store_be16(t + 48, port);
        for (int s = 0; s < kSlots; ++s) {
            vel_store_be16(t + 52 + 2 * s, static_cast<uint16_t>(f * kSlots + s));
        }
        result = vevaCall(controller, vevaPort, ++sequence, 0x0385, tx, env->event_loop);
        configured += result.size() >= 10 && vel_load_be16(result.data() + 8) == 1;
    }

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (auto& p : policies) {
        p->recording_.store(true);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        controlPass();
    }
    for (auto& p : policies) {
        p->recording_.store(false);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // A few more periods, so that each thread takes its closing CPU reading.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < settle) {
        controlPass();
    }
    for (auto& t : threads) {
        t.thread->stopAndWait();
    }
    auto tv = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
    };
    const double processCpu =
        (tv(after.ru_utime) + tv(after.ru_stime)) - (tv(before.ru_utime) + tv(before.ru_stime));

    std::vector<uint64_t> all;
    uint64_t maxStep = 0;
    uint64_t steps = 0;
    for (size_t i = 0; i < threads.size(); ++i) {
        all.insert(all.end(), policies[i]->lateness().begin(), policies[i]->lateness().end());
        maxStep = std::max(maxStep, threads[i].maxStepNs);
        steps += threads[i].steps;
    }
    const Percentiles engine = percentiles(all);
    std::printf(
        "vek_zaz processing loop: %d s at %u us, %d x %d channels, %d of %d flows "
        "configured, real-time policy %s\n",
        seconds, periodUs, kChannels, kChannels, configured, 2 * kFlows,
        policies[0]->realtime_ ? (fifoOnly ? "SCHED_FIFO" : "SCHED_DEADLINE or SCHED_FIFO")
                               : "refused (normal priority)");
    std::printf("  wake-up lateness (us): median %.1f, p99.9 %.1f, max %.1f over %zu wake-ups\n",
                engine.median, engine.p999, engine.max, all.size());
    std::printf("  longest step: %.1f us over %llu steps\n", static_cast<double>(maxStep) / 1000.0,
                static_cast<unsigned long long>(steps));
    std::printf(
        "  CPU: whole process %.2f %% of one core (control thread included);"
        " processing threads %.2f %% and %.2f %%\n",
        100.0 * processCpu / wall, 100.0 * threads[0].cpuSeconds / wall,
        100.0 * threads[1].cpuSeconds / wall);

    clock->terminate();
    clock.reset();
    zaz.reset();
    for (auto* e : threadEnvs) {
        vel_env_delete(e);
    }
    close(feeder);
    close(controller);
    vel_env_delete(env);
    vel_platform_shutdown();

    Percentiles ct{};
    if (runCyclictest(seconds, static_cast<int>(periodUs), &ct)) {
        std::printf("cyclictest, same period and duration: median %.1f, p99.9 %.1f, max %.1f us\n",
                    ct.median, ct.p999, ct.max);
        if (ct.p999 > 0) {
            std::printf("  engine p99.9 / cyclictest p99.9 = %.2f (goal: at most 1.5)\n",
                        engine.p999 / ct.p999);
        }
    } else {
        std::printf("cyclictest not run: install Debian's rt-tests (apt-get install rt-tests)\n");
    }
    return 0;
}
