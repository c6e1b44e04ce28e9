// The engine's processing loop under load, next to cyclictest, under the
// same conditions.
//
// Runs the engine in this process as vek_zaz runs it (facade, engine clock fed
// with timestamp mappings at 1 Hz over loopback, two processing threads on the
// real-time layer, the control loop on the main thread) with 64 transmit and
// 64 receive channels: eight transmit flows of eight channels send over
// loopback to eight receive flows of eight channels. It reports the wake-up
// lateness of the processing threads against their deadlines (median, 99.9th
// percentile, maximum), the longest step and the CPU time used; then it runs
// cyclictest (Debian's rt-tests: apt-get install rt-tests) with as many
// threads at the same period and duration and reports the same percentiles
// and its CPU time.
//
// cyclictest holds /dev/cpu_dma_latency at 0 unless told --laptop, which
// keeps the processor out of deep idle states and changes both lateness and
// CPU time; so the comparison runs both ways: both holding it, and neither.
//
// Beside the engine's CPU it prints the floor: cyclictest's CPU for the same
// number of periodic threads plus the time the engine's steps spent in their
// system calls (measured around every send, receive and poll the packet
// engine makes).
//
// Usage: vek_zaz_bench [seconds, default 30] [period in us, default 1000]
//                      [flow pairs, 0 to 8, default 8] [fifo] [held|laptop]
// ("held" or "laptop" runs one way only.) Build it optimised and unsanitised:
// cmake --preset release.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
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
#include "platform/cpp/sape_socket.h"
#include "platform/vel_wire.h"
#include "talvern/clocking/zaz_clock.h"
#include "talvern/zaz/zaz.h"
#include "talvern/zaz/zaz_thread.h"

using namespace Talvern;

namespace {

// Flow f carries channels f * kSlots to f * kSlots + 7, so with eight flows the channel numbers
// run from 0 to 63 and just fill kChannels. main clamps the requested flow pairs to kFlows, which
// keeps runEngine inside that range.
constexpr int kFlows = 8;
constexpr int kSlots = 8;
constexpr int kChannels = kFlows * kSlots;
// report prints threadShare[0] and threadShare[1] by index, so its output has to change along with
// this number. cyclictest is started with the same count.
constexpr int kProcessingThreads = 2;

// Good for differences only, since the epoch of steady_clock is unspecified.
uint64_t steadyNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The packet engine's system calls, timed: the calls are non-blocking, so the
// time inside them is CPU time of the calling thread.
struct TimedCalls : SAPE::DefaultSapeEnv {
    // runEngine sets this just before the measured run and clears it after, so calls made while
    // the flows are being set up stay out of the totals.
    std::atomic<bool> recording{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> nanoseconds{0};

    // Runs f and adds its duration to the totals. The result of f is passed through unchanged, so
    // the engine sees the same errors with or without recording. Relaxed ordering is enough
    // because the counters are plain sums, which runEngine reads once the processing threads have
    // stopped.
    template <typename F>
    vel_error_t timed(F f) {
        // The flag is tested once per call. A call already under way when recording ends is
        // therefore still counted in full, and one that began before recording is left out in
        // full.
        if (!recording.load(std::memory_order_relaxed)) {
            return f();
        }
        const uint64_t start = steadyNs();
        const vel_error_t err = f();
        nanoseconds.fetch_add(steadyNs() - start, std::memory_order_relaxed);
        calls.fetch_add(1, std::memory_order_relaxed);
        return err;
    }
    vel_error_t socketRecvFrom(SapeSocketWrapper* w, void* buf, size_t* len,
                               vel_sockaddr* from) override {
        // The qualified name picks the base implementation. An unqualified call would dispatch
        // back to this override and recurse without end.
        return timed([&] { return DefaultSapeEnv::socketRecvFrom(w, buf, len, from); });
    }
    vel_error_t socketSend(SapeSocketWrapper* w, const void* data, size_t* len) override {
        return timed([&] { return DefaultSapeEnv::socketSend(w, data, len); });
    }
    vel_error_t socketSendTo(SapeSocketWrapper* w, const void* data, size_t* len,
                             const vel_sockaddr* to) override {
        return timed([&] { return DefaultSapeEnv::socketSendTo(w, data, len, to); });
    }
    vel_error_t socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* received) override {
        // A batch adds one to the call count however many datagrams it carries, so the printed
        // calls per second are not packets per second.
        return timed([&] { return DefaultSapeEnv::socketRecvBatch(w, batch, count, received); });
    }
    vel_error_t socketSendBatch(SapeSocketWrapper* w, const Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* sent) override {
        return timed([&] { return DefaultSapeEnv::socketSendBatch(w, batch, count, sent); });
    }
    vel_error_t socketsPollRead(SapeSocketWrapper* const* sockets, uint32_t count, pollfd* scratch,
                                uint8_t* readable) override {
        return timed(
            [&] { return DefaultSapeEnv::socketsPollRead(sockets, count, scratch, readable); });
    }
};

// Holds /dev/cpu_dma_latency at 0 for as long as it lives, as cyclictest
// does without --laptop.
class DmaLatencyHold {
  public:
    // The kernel honours the latency request only while the descriptor stays open, so the
    // descriptor is kept as a member instead of being closed after the write. If the open or the
    // write fails, fd_ is -1 and held() tells report, which prints that the latency could not be
    // held.
    DmaLatencyHold() {
        fd_ = open("/dev/cpu_dma_latency", O_RDWR | O_CLOEXEC);
        const int32_t zero = 0;
        if (fd_ >= 0 && write(fd_, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DmaLatencyHold() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time and could end the request while the
    // other object still counts on it.
    DmaLatencyHold(const DmaLatencyHold&) = delete;
    DmaLatencyHold& operator=(const DmaLatencyHold&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Binds to port 0 on loopback, which lets the kernel choose an unused port, then reads the chosen
// number back with getsockname. The port is returned in host byte order, and the caller owns the
// descriptor.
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

// Closes the socket at once so that the engine, the clock or a receive flow can bind the number
// itself. Callers get only the number, not a reservation.
uint16_t freePort() {
    uint16_t port = 0;
    close(udpSocket(&port));
    return port;
}

// Takes the port in host byte order. The result of sendto is not reported; vevaCall makes up for a
// lost request by repeating it, and the mapping feed by sending a new one each second.
void sendTo(int fd, uint16_t port, const uint8_t* data, size_t length) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// The raw monotonic clock is not slewed by time synchronisation on the host, so the mappings built
// from it advance at a steady rate.
uint64_t monotonicRawNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// A 48-byte timestamp mapping: counter against a PTP time 1e9 s ahead.
void sendMapping(int fd, uint16_t port, uint16_t sequence) {
    uint8_t d[48] = {};
    // The length field is big-endian, while the words copied in below keep the host's byte order.
    vel_store_be16(d + 2, 48);
    const uint64_t x = monotonicRawNs();
    // The offset is 1e18 ns, which fits in 64 bits. With x at 5.25 s the four words become 5,
    // 250000000, 1000000005 and 250000000: seconds and nanoseconds of the counter, then of the PTP
    // time.
    const uint64_t y = x + 1000000000ULL * 1000000000ULL;
    const uint32_t words[4] = {
        static_cast<uint32_t>(x / 1000000000ULL), static_cast<uint32_t>(x % 1000000000ULL),
        static_cast<uint32_t>(y / 1000000000ULL), static_cast<uint32_t>(y % 1000000000ULL)};
    std::memcpy(d + 12, words, sizeof(words));
    // Only a mapping with sequence 0, such as the first that runEngine sends, carries the reset
    // flag.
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
    // The buffer is reserved up front so that push_back in waitUntil does not allocate inside the
    // loop being measured.
    MeasuringPolicy(size_t capacity, bool fifoOnly) : fifoOnly_(fifoOnly) {
        lateness_.reserve(capacity);
    }
    vel_error_t setFixedPriority() override { return inner().setFixedPriority(); }
    // Applies to the calling thread, so it has to run on the processing thread itself. Either
    // branch leaves the outcome in realtime_, from which report tells whether the policy was
    // granted or refused.
    vel_error_t setTimeConstraint(const RealtimeConstraint& c) override {
        if (fifoOnly_) {
            // The layer's second choice, for comparison with its first.
            sched_param param{};
            // The same priority that runCyclictest passes with -p 80, so in fifo mode both sides
            // compete with the rest of the system on equal terms.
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
    // Reads the clock straight after the wait returns, so the sample holds the wake-up delay and
    // none of the step that follows. Samples beyond the reserved capacity are dropped, because
    // growing the vector would copy it in the middle of the run.
    void waitUntil(uint64_t deadline) override {
        inner().waitUntil(deadline);
        const uint64_t woke = inner().now();
        if (recording_.load(std::memory_order_relaxed) && lateness_.size() < lateness_.capacity()) {
            // The values are unsigned, so an early wake-up must be caught before subtracting:
            // waking at 990 for a deadline of 1000 counts as 0, where the bare difference would
            // wrap to a huge number.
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

// Shared between runEngine and one processing thread without a lock. runEngine fills in the inputs
// before spawn and reads the results only after stopAndWait; in between, the counters belong to
// the thread.
struct BenchThread {
    uint32_t index = 0;
    Zaz* zaz = nullptr;
    IZazClock* clock = nullptr;
    uint32_t intervalUs = 1000;
    MeasuringPolicy* policy = nullptr;
    uint64_t maxStepNs = 0;
    uint64_t steps = 0;
    double cpuSeconds = 0;  // while recording
    // A negative value means that no opening reading has been taken yet, and step then computes no
    // CPU time.
    double cpuAtStart = -1;
    bool wasRecording = false;
    std::unique_ptr<Thread> thread;
};

class BenchStep final : public IPacedStep {
  public:
    explicit BenchStep(BenchThread& t) : t_(t) {}
    uint32_t intervalUs() override { return t_.intervalUs; }
    // One period of engine work plus its bookkeeping. When the clock gives no time the engine
    // calls are skipped, yet the step is still timed and counted. notify__processing and
    // stepComplete__processing go together for the same thread index.
    void step() override {
        const uint64_t start = t_.policy->now();
        ZazTime time{};
        time.sampleRate = t_.zaz->getSamplerate();
        if (t_.clock->getTime(time, static_cast<int>(t_.index)) == VEL_ERR_SUCCESS) {
            Zaz::NotifyProcessingStatus status{};
            t_.zaz->notify__processing(t_.index, time, status);
            t_.zaz->stepComplete__processing(t_.index);
        }
        // Taken before the CPU clock is read below, so that the bookkeeping does not lengthen the
        // recorded step.
        const uint64_t took = t_.policy->now() - start;
        const bool recording = t_.policy->recording_.load(std::memory_order_relaxed);
        // CLOCK_THREAD_CPUTIME_ID covers only the calling thread, so the main thread cannot take
        // this reading. The step notices that the flag has flipped and reads the clock then: once
        // at the start, once at the end. The opening reading comes after the first recorded step
        // and the closing one after the first unrecorded step, so the interval still spans as many
        // steps as were recorded.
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

// Thread entry point. The context is the BenchThread that runEngine handed to spawn, and it must
// outlive the thread; the BenchStep lives on this thread's stack for as long as the loop runs.
uint32_t benchBody(Thread& thread) {
    auto* t = static_cast<BenchThread*>(thread.context());
    BenchStep step(*t);
    runPacedLoop(thread, step);
    return 0;
}

// One VEVA request and its response (retried a few times).
std::vector<uint8_t> vevaCall(int fd, uint16_t port, uint16_t sequence, uint16_t opcode,
                              const std::vector<uint8_t>& body, vel_event_loop* loop) {
    // Ten header bytes come first, then the body. Bytes 8 and 9 stay zero in the request; in the
    // response runEngine reads its result code there. The total size has to fit the 16-bit length
    // field.
    std::vector<uint8_t> request(10 + body.size(), 0);
    vel_store_be16(request.data(), 0x0102);
    vel_store_be16(request.data() + 2, static_cast<uint16_t>(request.size()));
    vel_store_be16(request.data() + 4, sequence);
    vel_store_be16(request.data() + 6, opcode);
    std::copy(body.begin(), body.end(), request.begin() + 10);
    // Sends at most ten times and runs up to ten passes of the event loop after each send, so at
    // most 100 passes go by before an empty vector reports failure.
    for (int attempt = 0; attempt < 10; ++attempt) {
        sendTo(fd, port, request.data(), request.size());
        for (int pass = 0; pass < 10; ++pass) {
            // The server answers from the control loop, which is ours to run.
            const vel_utime wait{0, 20000};
            vel_event_loop_process(loop, &wait, nullptr);
            uint8_t b[1500];
            pollfd p{fd, POLLIN, 0};
            // Polls with a zero timeout because the waiting is already done in the event loop.
            // Blocking here would keep the server, which runs on this same thread, from answering.
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = recv(fd, b, sizeof(b), 0);
                // Each attempt reuses the sequence number, so a late answer to an earlier attempt
                // is still accepted, while a leftover answer to a previous request is discarded.
                // The length test comes first and also covers a failed recv, which returns -1.
                if (n >= 10 && vel_load_be16(b + 4) == sequence) {
                    return std::vector<uint8_t>(b, b + n);
                }
            }
        }
    }
    return {};
}

// In microseconds, for the engine and for cyclictest alike.
struct Percentiles {
    double median, p999, max;
};

// Takes nanoseconds and works on its own copy, since sorting would disturb the caller's order. An
// empty input gives zeros.
Percentiles percentiles(std::vector<uint64_t> v) {
    if (v.empty()) {
        return {0, 0, 0};
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // The element at zero-based rank floor(q * n): of four samples the median is element 2 and
        // the 99.9th percentile element 3, as 3.996 is cut to 3. The min keeps the index inside
        // the vector.
        return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]);
    };
    return {at(0.5) / 1000.0, at(0.999) / 1000.0, static_cast<double>(v.back()) / 1000.0};
}

// Counts only children that have ended and been waited for. runCyclictest therefore takes its
// second reading after pclose, and subtracts the first because the sum also holds any earlier
// cyclictest run of this process.
double cpuOfChildren() {
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// cyclictest's histogram (one line per µs: "NNNNNN CCCCCC") into percentiles;
// *cpuShare: its CPU time over the run's wall time, one core being 1.
bool runCyclictest(int seconds, int periodUs, int threads, bool laptop, Percentiles* out,
                   double* cpuShare) {
    // Turns the duration into a number of wake-ups: 30 s at 1000 us is 30000 loops.
    const int loops = seconds * 1000000 / periodUs;
    // -d 0: every thread at the same period, as the engine's are; --laptop
    // leaves /dev/cpu_dma_latency alone.
    const std::string command = "cyclictest -q -m -p 80 -t " + std::to_string(threads) + " -i " +
                                std::to_string(periodUs) + " -d 0 -l " + std::to_string(loops) +
                                " -h 20000" + (laptop ? " --laptop" : "") + " 2>/dev/null";
    const double cpuBefore = cpuOfChildren();
    const auto started = std::chrono::steady_clock::now();
    // popen succeeds even when cyclictest is not installed, because it starts a shell. That case
    // shows up later as a non-zero exit status.
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    std::vector<std::pair<uint64_t, uint64_t>> histogram;
    uint64_t total = 0;
    double maximum = -1;
    char line[512];
    // Reads until end of file, which lasts for the whole cyclictest run, since the pipe stays open
    // until the program ends.
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned long long us = 0;
        unsigned long long count = 0;
        if (line[0] != '#' && std::sscanf(line, "%llu %llu", &us, &count) == 2) {
            // Empty bins are left out, so the last entry of the histogram is the largest latency
            // that was seen in it.
            if (count != 0) {
                histogram.emplace_back(us, count);
                total += count;
            }
        } else if (std::strncmp(line, "# Max Latencies:", 16) == 0) {
            // One column per thread: the largest.
            char* p = line + 16;
            for (;;) {
                char* end = nullptr;
                const double v = std::strtod(p, &end);
                // strtod leaves end at p when no number is left, which ends the walk over the
                // columns.
                if (end == p) {
                    break;
                }
                maximum = std::max(maximum, v);
                p = end;
            }
        }
    }
    const int status = pclose(f);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    *cpuShare = wall > 0 ? (cpuOfChildren() - cpuBefore) / wall : 0;
    // A total of zero must be turned away here, because the code below calls back() on the
    // histogram.
    if (status != 0 || total == 0) {
        return false;
    }
    // Uses the same rank as percentiles, so both sides compare like with like. With 3 counts at 2
    // us, 5 at 3 us and 2 at 9 us the total is 10: the median looks for more than 5 and stops at 3
    // us (3 + 5 = 8), and the 99.9th percentile looks for more than 9 and gives 9 us.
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
    // Prefers the printed maximum, which is not bound to the histogram's range; the last filled
    // bin stands in when that line was absent.
    out->max = maximum >= 0 ? maximum : static_cast<double>(histogram.back().first);
    return true;
}

// Shares are CPU seconds divided by wall seconds: 1.5 s of CPU in a 30 s run is 0.05, printed as
// 5.00 %. ok is set only at the end of a complete run, so every early return reads as a failure.
struct EngineRun {
    bool ok = false;
    Percentiles lateness{};
    double processShare = 0;     // whole process, one core being 1
    double processingShare = 0;  // the processing threads together
    double threadShare[kProcessingThreads] = {};
    double syscallShare = 0;  // time inside the packet engine's system calls
    uint64_t syscalls = 0;
    uint64_t maxStepNs = 0;
    uint64_t steps = 0;
    size_t wakeups = 0;
    int configured = 0;
    bool realtime = false;
};

// Sets up engine, clock and processing threads, waits for valid time, configures the flows and
// only then records for the given number of seconds. The calling thread doubles as the control
// loop throughout, so nothing here may block it for long once the engine runs.
EngineRun runEngine(int seconds, uint32_t periodUs, int flows, bool fifoOnly) {
    EngineRun out;
    auto calls = std::make_shared<TimedCalls>();
    // Installed before the engine is created, so that its socket calls go through the timing
    // wrapper. The local shared pointer keeps the counters readable to the end of the run.
    SAPE::setSapeEnv(calls);
    vel_platform_startup();
    vel_env* env = nullptr;
    if (vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env) != VEL_ERR_SUCCESS) {
        return out;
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

    std::vector<vel_env*> threadEnvs(kProcessingThreads, nullptr);
    std::vector<Zaz::ProcessingThreadConfig> threadConfigs(kProcessingThreads);
    for (int i = 0; i < kProcessingThreads; ++i) {
        vel_env_new(VEL_ENV_OWNS_LOG, &threadEnvs[i]);
        vel_log_set_all_thresholds(threadEnvs[i]->log, VEL_LOGLEVEL_ERROR);
        threadConfigs[i].log = threadEnvs[i]->log;
    }
    auto zaz = std::make_unique<Zaz>(config, env);
    vel_error_t err = zaz->initialise(threadConfigs);
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "engine: %s\n", vel_error_get_name(err));
        return out;
    }
    std::unique_ptr<IZazClock> clock(createZazMappingsClock(
        env, makeZazMappingsClockConfig(kZazMappingKindTimestamp, false, clockPort)));
    if (!clock || clock->initialise() != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "clock did not start\n");
        return out;
    }

    // Room for five seconds more than the recorded time: 30 s at 1000 us gives 35000 samples for
    // each thread.
    const size_t capacity = static_cast<size_t>(seconds + 5) * 1000000 / periodUs;
    std::vector<std::unique_ptr<MeasuringPolicy>> policies;
    // Sized once and never grown, because each thread keeps a pointer to its element. Declared
    // after policies, so the Thread objects are destroyed before the policies they point to.
    std::vector<BenchThread> threads(kProcessingThreads);
    for (uint32_t i = 0; i < kProcessingThreads; ++i) {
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
            return out;
        }
    }

    // The control loop, with a mapping every second, until the time is
    // valid; then the flows; then the measured run.
    uint16_t feederPort = 0;
    const int feeder = udpSocket(&feederPort);
    uint16_t controllerPort = 0;
    const int controller = udpSocket(&controllerPort);
    uint16_t mappingSequence = 0;
    // Two seconds in the past, so the first controlPass sends a mapping at once instead of after a
    // second.
    auto lastMapping = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    // One round of the control loop: feed the clock if a second has passed, tell the engine the
    // time, serve the event loop, close the step. Returns true only when the clock's time is
    // valid, which the start-up loop waits for and the measured run ignores.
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
            return out;
        }
    }

    uint16_t sequence = 0;
    int configured = 0;
    // Each round picks one port and uses it twice, first as the address the receive flow listens
    // on, then as the transmit flow's destination. With zero flow pairs the loop is skipped and
    // the run measures an engine without flows.
    for (int f = 0; f < flows; ++f) {
        const uint16_t port = freePort();
        // Receive flow f on 127.0.0.1:port, receive channels 8f..8f+7.
        const int words = (kChannels + 15) / 16;
        // Each slot has a bit mask with one bit per receive channel: 64 channels need 4 words of
        // 16 bits, so 8 slots take 64 bytes and the body is 106 bytes long.
        std::vector<uint8_t> rx(34 + 8 + 2 * kSlots * words, 0);
        // Offsets below count from the start of the whole request, whose ten header bytes vevaCall
        // adds; offset 10 is thus the first byte of the body.
        uint8_t* r = rx.data() - 10;
        vel_store_be16(r + 10, static_cast<uint16_t>(f));
        // The position of the channel map in 16-bit words: byte 52 is word 26. The transmit
        // request uses the same value.
        vel_store_be16(r + 14, (44 + 8) / 2);
        vel_store_be16(r + 16, kSlots);
        vel_store_be16(r + 18, static_cast<uint16_t>(words));
        vel_store_be16(r + 20, 22);
        vel_store_be16(r + 22, 1);
        vel_store_be16(r + 24, 4);
        vel_store_be16(r + 26, 24);
        // At 48 frames a millisecond this is 100 ms.
        vel_store_be32(r + 28, 4800);  // latency in samples
        vel_store_be16(r + 32, 1);     // VTP
        r[44] = 127;
        r[47] = 1;
        vel_store_be16(r + 48, port);
        for (int s = 0; s < kSlots; ++s) {
            const int channel = f * kSlots + s;
            // Sets the single bit that routes slot s to its channel. For flow 2, slot 3 the
            // channel is 19: word 3 * 4 + 1 = 13 of the map, at byte 78, gets bit 3, the value 8.
            vel_store_be16(r + 52 + 2 * (s * words + channel / 16),
                           static_cast<uint16_t>(1u << (channel % 16)));
        }
        std::vector<uint8_t> result =
            vevaCall(controller, vevaPort, ++sequence, 0x0305, rx, env->event_loop);
        // Adds one for a result code of 1. The size test guards the read, since vevaCall returns
        // an empty vector when no answer came. Eight flow pairs can reach 16.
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
            // Unlike the receive map, this one holds a plain channel number for each slot: flow 2,
            // slot 3 stores 19.
            vel_store_be16(t + 52 + 2 * s, static_cast<uint16_t>(f * kSlots + s));
        }
        result = vevaCall(controller, vevaPort, ++sequence, 0x0385, tx, env->event_loop);
        configured += result.size() >= 10 && vel_load_be16(result.data() + 8) == 1;
    }

    rusage before{};
    // RUSAGE_SELF sums all threads of the process, so the whole-process figure includes the
    // control loop and the measuring itself.
    getrusage(RUSAGE_SELF, &before);
    calls->recording.store(true);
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
    calls->recording.store(false);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // A few more periods, so that each thread takes its closing CPU reading.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    // The control loop keeps running here so that the engine is still served while the threads
    // finish. The wait has to span at least one period; at 1000 us it covers about 60.
    while (std::chrono::steady_clock::now() < settle) {
        controlPass();
    }
    // The lateness vectors and the counters in BenchThread are not atomic, so the threads must
    // have ended before they are read below.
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
        // The samples of both threads go into one set, so the percentiles describe all wake-ups
        // together, not an average of two percentiles.
        all.insert(all.end(), policies[i]->lateness().begin(), policies[i]->lateness().end());
        maxStep = std::max(maxStep, threads[i].maxStepNs);
        steps += threads[i].steps;
    }
    out.lateness = percentiles(all);
    out.wakeups = all.size();
    out.maxStepNs = maxStep;
    out.steps = steps;
    out.configured = configured;
    out.realtime = policies[0]->realtime_;
    out.processShare = processCpu / wall;
    for (int i = 0; i < kProcessingThreads; ++i) {
        out.threadShare[i] = threads[i].cpuSeconds / wall;
        out.processingShare += out.threadShare[i];
    }
    out.syscalls = calls->calls.load();
    out.syscallShare = static_cast<double>(calls->nanoseconds.load()) / 1e9 / wall;
    out.ok = true;

    // The clock and the engine were built on env and the thread logs, so they go first and the
    // environments after them.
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

    SAPE::setSapeEnv(nullptr);
    return out;
}

// Runs the engine and then cyclictest, one after the other, so that neither loads the machine for
// the other.
void report(const char* way, int seconds, uint32_t periodUs, int flows, bool fifoOnly,
            bool laptop) {
    std::printf("== %s ==\n", way);
    std::optional<DmaLatencyHold> hold;
    if (!laptop) {
        hold.emplace();
    }
    const EngineRun e = runEngine(seconds, periodUs, flows, fifoOnly);
    // Read before the hold is released. It is released before cyclictest starts, which then makes
    // its own request unless it is told --laptop.
    const bool held = hold.has_value() && hold->held();
    hold.reset();
    if (!e.ok) {
        std::printf("  the engine did not run\n");
        return;
    }
    std::printf(
        "vek_zaz processing loop: %d s at %u us, %d x %d channels, %d of %d flows "
        "configured, real-time policy %s, /dev/cpu_dma_latency %s\n",
        seconds, periodUs, kChannels, kChannels, e.configured, 2 * kFlows,
        e.realtime ? (fifoOnly ? "SCHED_FIFO" : "SCHED_DEADLINE or SCHED_FIFO")
                   : "refused (normal priority)",
        laptop ? "left alone"
        : held ? "held at 0"
               : "could not be held");
    std::printf("  wake-up lateness (us): median %.1f, p99.9 %.1f, max %.1f over %zu wake-ups\n",
                e.lateness.median, e.lateness.p999, e.lateness.max, e.wakeups);
    std::printf("  longest step: %.1f us over %llu steps\n",
                static_cast<double>(e.maxStepNs) / 1000.0,
                static_cast<unsigned long long>(e.steps));
    std::printf(
        "  CPU: processing threads %.2f %% (%.2f %% and %.2f %%) of one core; whole process "
        "%.2f %% (control thread included)\n",
        100.0 * e.processingShare, 100.0 * e.threadShare[0], 100.0 * e.threadShare[1],
        100.0 * e.processShare);
    std::printf("  system calls of the steps: %.2f %% of one core (%.0f calls a second)\n",
                100.0 * e.syscallShare, static_cast<double>(e.syscalls) / seconds);

    Percentiles ct{};
    double ctShare = 0;
    if (runCyclictest(seconds, static_cast<int>(periodUs), kProcessingThreads, laptop, &ct,
                      &ctShare)) {
        std::printf(
            "cyclictest, %d threads, same period and duration: median %.1f, p99.9 %.1f, "
            "max %.1f us; CPU %.2f %% of one core\n",
            kProcessingThreads, ct.median, ct.p999, ct.max, 100.0 * ctShare);
        // The histogram has whole microseconds, so on a quiet machine the percentile can be 0 and
        // the ratio would have no meaning.
        if (ct.p999 > 0) {
            std::printf("  engine p99.9 / cyclictest p99.9 = %.2f (goal: at most 1.5)\n",
                        e.lateness.p999 / ct.p999);
        }
        // With wakers at 2 %, system calls at 3 % and processing threads at 6 %, the floor is 5 %,
        // engine / floor is 1.20 and engine / wakers is 3.00.
        const double floor = ctShare + e.syscallShare;
        std::printf(
            "  floor: %.2f %% (cyclictest's wakers %.2f %% + the steps' system calls %.2f %%); "
            "engine / floor = %.2f, engine / wakers = %.2f\n",
            100.0 * floor, 100.0 * ctShare, 100.0 * e.syscallShare,
            floor > 0 ? e.processingShare / floor : 0.0,
            ctShare > 0 ? e.processingShare / ctShare : 0.0);
    } else {
        std::printf("cyclictest not run: install Debian's rt-tests (apt-get install rt-tests)\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which the check below turns away with the usage
    // message.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const uint32_t periodUs = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1000;
    // Flow pairs to configure (each eight channels each way): 8 by default.
    const int flows = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, kFlows) : kFlows;
    bool fifoOnly = false;
    bool heldOnly = false;
    bool laptopOnly = false;
    // The words are looked for from the fourth argument on, in any order, so the three numbers
    // have to be given before them.
    for (int i = 4; i < argc; ++i) {
        // "fifo": SCHED_FIFO instead of SCHED_DEADLINE, to compare the two.
        fifoOnly = fifoOnly || std::strcmp(argv[i], "fifo") == 0;
        heldOnly = heldOnly || std::strcmp(argv[i], "held") == 0;
        laptopOnly = laptopOnly || std::strcmp(argv[i], "laptop") == 0;
    }
    if (seconds <= 0 || periodUs < 100) {
        std::fprintf(stderr, "usage: %s [seconds > 0] [period in us >= 100]\n", argv[0]);
        return 2;
    }
    if (!laptopOnly) {
        report("both hold /dev/cpu_dma_latency at 0", seconds, periodUs, flows, fifoOnly, false);
    }
    if (!heldOnly) {
        report("neither holds it (cyclictest --laptop)", seconds, periodUs, flows, fifoOnly, true);
    }
    return 0;
}
