// Fixtures shared by the device model's tests: a logger whose lines the test
// reads, a device built from small limits, and a processing thread that steps
// on a std::thread of its own.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "test_support/ts_log_capture.h"
#include "zaz_model/zaz_actions.h"
#include "zaz_model/zaz_device.h"

namespace zaz_test {

using vek_test::LogCapture;

inline zaz_limits small_limits() {
    zaz_limits l{};
    l.num_networks = 2;
    l.num_txchannels = 8;
    l.num_rxchannels = 20;  // two words per receive set
    l.num_txflows = 4;
    l.num_rxflows = 4;
    l.max_txflow_slots = 4;
    l.max_rxflow_slots = 4;
    l.num_samplerate_configs = 2;
    return l;
}

inline vel_sockaddr inet(const char* dotted, uint16_t port) {
    vel_sockaddr sa{};
    vel_sockaddr_init(&sa, VEL_AF_INET, dotted, port);
    return sa;
}

inline uint32_t ipv4(const char* dotted) {
    return inet_addr(dotted);
}

// An environment with a capturing logger and an event loop of its own.
struct TestEnv {
    LogCapture capture;
    vel_event_loop* loop = nullptr;
    vel_env env{};
    TestEnv() {
        vel_event_loop_new(&loop);
        env.log = capture.log();
        env.event_loop = loop;
    }
    ~TestEnv() { vel_event_loop_delete(loop); }
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;
};

// A device as the engine sets one up, with num_threads processing threads
// (one owning everything, or two: transmit, then receive).
struct DeviceOptions {
    uint32_t threads = 0;
    uint32_t options = 0;
    uint32_t capabilities = ZAZ_CAPABILITY_CHANNEL_MUTE | ZAZ_CAPABILITY_RX_LOOPBACK |
                            ZAZ_CAPABILITY_IO_LOOPBACK | ZAZ_CAPABILITY_SIGNAL_PRESENCE |
                            ZAZ_CAPABILITY_TIMER_STATS | ZAZ_CAPABILITY_SET_IPV4_ADDRS;
    zaz_limits limits = small_limits();
};

inline zaz_device* make_device(vel_env* env, const DeviceOptions& o = DeviceOptions{}) {
    zaz_thread_config configs[2];
    if (o.threads == 1) {
        zaz_thread_config_init(&configs[0], &o.limits, 100, true, true);
    } else if (o.threads == 2) {
        zaz_thread_config_init(&configs[0], &o.limits, 100, true, false);
        zaz_thread_config_init(&configs[1], &o.limits, 101, false, true);
    }
    zaz_device_record_sizes sizes;
    zaz_device_record_sizes_init(&sizes);
    zaz_device* d = nullptr;
    if (zaz_device_new(env, o.threads, configs, o.options, &o.limits, &sizes, &d) !=
        VEL_ERR_SUCCESS) {
        return nullptr;
    }
    zaz_device_initialise(d);
    zaz_capabilities caps{};
    caps.flags = o.capabilities;
    caps.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP);
    zaz_device_set_permanent_capabilities(d, &caps);
    zaz_samplerates rates{};
    zaz_samplerates_add(&rates, 48000);
    zaz_samplerates_add(&rates, 96000);
    zaz_device_set_permanent_samplerates(d, ZAZ_SAMPLERATE_MODE_DYNAMIC, 48000, &rates);
    zaz_encodings encodings{};
    zaz_encodings_add(&encodings, 24);
    zaz_encodings_add(&encodings, 32);
    zaz_device_set_permanent_encodings(d, &encodings);
    zaz_flow_format format{};
    format.tx_fpp_mode = ZAZ_TX_FPP_MODE_POWERS_OF_TWO;
    format.tx_fpp_min = 1;
    format.tx_fpp_max = 64;
    format.rx_latency_max = 10000;
    if (zaz_device_set_current_configuration(d, &o.limits, &format) != VEL_ERR_SUCCESS) {
        zaz_device_delete(d);
        return nullptr;
    }
    d->samplerate = 48000;
    return d;
}

// Caller-owned configurations, as a control request would decode them.
struct TxConfig {
    zaz_txflow_network nets[ZAZ_MAX_NETWORKS]{};
    uint16_t slots[16]{};
    zaz_txflow_config c{};
    TxConfig() {
        c.networks[0] = &nets[0];
        c.networks[1] = &nets[1];
        c.slots = slots;
        c.max_slots = 16;
    }
    TxConfig(const TxConfig&) = delete;
    // A complete VTP flow to one unicast destination carrying channels 0, 1.
    static void basic(TxConfig& t) {
        t.c.transport = ZAZ_TRANSPORT_VTP;
        t.c.encoding = 24;
        t.c.fpp = 16;
        t.c.num_networks = 1;
        t.nets[0].address = inet("10.0.0.2", 4321);
        t.c.num_slots = 2;
        t.slots[0] = 0;
        t.slots[1] = 1;
    }
};

struct RxConfig {
    zaz_rxflow_network nets[ZAZ_MAX_NETWORKS]{};
    uint16_t words[16][2]{};
    zaz_indexset sets[16]{};
    zaz_rxflow_config c{};
    RxConfig() {
        c.networks[0] = &nets[0];
        c.networks[1] = &nets[1];
        for (int i = 0; i < 16; ++i) {
            sets[i].num_words = 2;
            sets[i].words = words[i];
        }
        c.slots = sets;
        c.max_slots = 16;
    }
    RxConfig(const RxConfig&) = delete;
    // A complete VTP flow from one multicast group into receive channels 0 and 17.
    static void basic(RxConfig& r) {
        r.c.transport = ZAZ_TRANSPORT_VTP;
        r.c.encoding = 24;
        r.c.latency = 1000;
        r.c.num_networks = 1;
        r.nets[0].address = inet("239.1.2.3", 5004);
        r.c.num_slots = 1;
        zaz_indexset_set(&r.sets[0], 0);
        zaz_indexset_set(&r.sets[0], 17);
    }
};

// A processing thread of the test: steps the device's thread record on a
// std::thread of its own while stepping is on.
class ProcessingThread {
  public:
    explicit ProcessingThread(zaz_thread* t) : thread_(t) {
        worker_ = std::thread([this] { run(); });
    }
    ~ProcessingThread() {
        stop_.store(true);
        worker_.join();
    }
    ProcessingThread(const ProcessingThread&) = delete;
    ProcessingThread& operator=(const ProcessingThread&) = delete;

    // Switching stepping off returns once no step can still be running, so
    // that nothing posted afterwards is taken.
    void set_stepping(bool on) {
        stepping_.store(on);
        if (!on) {
            std::unique_lock<std::mutex> lock(mutex_);
            const uint64_t seen = loops_;
            looped_.wait_for(lock, std::chrono::seconds(5), [&] { return loops_ >= seen + 2; });
        }
    }
    uint64_t steps() const { return steps_.load(); }
    // Results the step returned other than SUCCESS.
    uint32_t errors() const { return errors_.load(); }
    vel_error_t last_error() const { return last_error_.load(); }
    // The actions the thread carried out, in order (read after stopping stepping).
    std::vector<uint32_t> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

  private:
    void run() {
        while (!stop_.load()) {
            if (stepping_.load()) {
                zaz_interlocked_action action{};
                zaz_status_timestamp ts{7, 9};
                vel_error_t err =
                    zaz_device_apply_interlocked_actions__processing(thread_, &ts, &action);
                if (err != VEL_ERR_SUCCESS) {
                    errors_.fetch_add(1);
                    last_error_.store(err);
                } else if (action.type != 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    taken_.push_back(action.type);
                }
                steps_.fetch_add(1);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++loops_;
            }
            looped_.notify_all();
            // The thread's period.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    zaz_thread* thread_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stepping_{true};
    std::atomic<uint64_t> steps_{0};
    std::atomic<uint32_t> errors_{0};
    std::atomic<vel_error_t> last_error_{0};
    std::mutex mutex_;
    std::condition_variable looped_;
    uint64_t loops_ = 0;
    std::vector<uint32_t> taken_;
};

}  // namespace zaz_test
