/*
 * Runs the engine from the command line to exit. An entry function calls runEngine, which creates
 * the control environment, parses the options and hands over to zazMain; that builds the pieces
 * through runStartUp, turns the control loop and ends in shutDown whether or not start-up
 * succeeded. Processing threads run main__processing beside the loop and share the engine and the
 * clock with it through ZazMain. A stop is asked for by storing 1 in g_running, which the signal
 * handler, the keepalive callback and zazRequestStop do alike; the control loop sees it at its
 * next turn.
 */
#include "talvern/zaz/zaz_main.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

#include "platform/vel_event_loop.h"
#include "platform/vel_filesys.h"
#include "platform/vel_log.h"
#include "platform/vel_print.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

namespace Talvern {

namespace {

// Lock-free, so setting it from a signal handler is safe.
std::atomic<uint8_t> g_running{0};
// The flag holds 0 while the control loop may run and 1 once a stop is asked for. Nothing puts it
// back to 0, so a request that arrives during start-up is kept: start-up runs on, and the loop is
// then left at its first test.
static_assert(std::atomic<uint8_t>::is_always_lock_free);

// How long start-up waits for a processing thread to begin its loop.
constexpr uint32_t kThreadStartTimeoutMs = 5000;

void message(const char* text, vel_error_t code) {
    vel_print(VEL_PRINT_STDERR, "%s%s\n", text, vel_error_get_name(code));
}

// The service stopped answering: leave exactly as on SIGTERM.
void handle_keepalive_client_timeout(px_keepalive_client*) {
    g_running.store(1);
}

void signal_handler(int) {
    g_running.store(1);
    // Some systems put a signal back to its default action once it has been delivered, and a
    // second Ctrl-C would then kill the process in the middle of the orderly stop.
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
}

// One period of one processing thread.
class ProcessingStep final : public IPacedStep {
  public:
    explicit ProcessingStep(ZazProcessingThread& t) : t_(t) {}
    uint32_t intervalUs() override { return t_.main->config.threadIntervalUs; }
    void step() override {
        ZazTime time{};
        // The struct goes to the clock with the engine's present rate already in it, as in
        // zazMain. The thread passes its own index, 0 and up, where the control loop passes -1.
        time.sampleRate = t_.main->engine->getSamplerate();
        if (t_.main->clock->getTime(time, static_cast<int>(t_.index)) != VEL_ERR_SUCCESS) {
            return;  // no time this period: skip the step
        }
        Zaz::NotifyProcessingStatus status{};
        // The two calls form a pair for one thread index. The early return above comes before
        // both, so a period without a time leaves no step half done.
        t_.main->engine->notify__processing(t_.index, time, status);
        t_.main->engine->stepComplete__processing(t_.index);
    }

  private:
    ZazProcessingThread& t_;
};

}  // namespace

void zazRequestStop() {
    g_running.store(1);
}

bool zazStopRequested() {
    return g_running.load() == 1;
}

// The context is the record that runStartUp passed to spawn. The log belongs to the thread's own
// environment, which shutDown deletes only after it has waited for the thread.
uint32_t main__processing(Thread& thread) {
    auto* t = static_cast<ZazProcessingThread*>(thread.context());
    _vel_log* log = t->env != nullptr ? t->env->log : nullptr;
    vel_log(log, VEL_LOGLEVEL_INFO, "Processing Thread starting!\n");
    ProcessingStep step(*t);
    runPacedLoop(thread, step);
    vel_log(log, VEL_LOGLEVEL_INFO, "Processing Thread finished!\n");
    return 0;
}

Zaz::Config makeEngineConfig(const ZazMainConfig& c) {
    Zaz::Config e;
    e.reserved = 0;
    e.rxTimestampMode = 0;
    e.watchInterfaces = 1;
    e.currentSampleRate = c.currentSampleRate;
    e.defaultSampleRate = c.defaultSampleRate;
    e.sampleRates = c.sampleRates;
    e.sampleRateMode = c.sampleRateMode;
    // Defaults of list options are added by parseConfig, which the zazThreadMain without arguments
    // does not run, so the list can arrive empty; the engine then gets the single encoding 24.
    e.encodings = c.encodings.empty() ? std::vector<uint16_t>{24} : c.encodings;
    e.txChannelEncodings = c.txChannelEncodings;
    e.rxChannelEncodings = c.rxChannelEncodings;
    e.txChannels = c.txChannels;
    e.rxChannels = c.rxChannels;
    e.txFlows = c.txFlows;
    e.rxFlows = c.rxFlows;
    vel_sockaddr_init_loopback(&e.vevaAddress, VEL_AF_INET, c.vevaPort);
    e.vevaEventAddress = vel_sockaddr{};
    if (c.vevaEventPort != 0) {
        vel_sockaddr_init_loopback(&e.vevaEventAddress, VEL_AF_INET, c.vevaEventPort);
    }
    e.interfaces = c.interfaces;
    // The length is counted in samples: a tick of 48 samples and 100 ticks per buffer give 4800.
    e.bufferLength = c.tick * c.ticksPerBuffer;
    e.samplesPerTick = static_cast<uint16_t>(c.tick);
    e.tosVtp = c.tosVtp;
    e.tosRtp = c.tosRtp;
    e.socketPriority = c.socketPriority;
    e.socketPriorityGiven = c.socketPriorityGiven ? 1 : 0;
    e.bufferName = c.audioBuffersName;
    e.timingMode = c.timingMode;
    e.timingSignalNamed = c.namedTimingObject ? 1 : 0;
    // A name goes out only with a named object. With --disableNamedSem the result is empty even if
    // --timingObjectName was given; a named object without a name gets XepSignal.
    e.timingSignalName =
        c.namedTimingObject
            ? (c.timingObjectName.empty() ? std::string("XepSignal") : c.timingObjectName)
            : std::string();
    e.timingSignalValue = 0;
    e.txThrottlePps = c.txThrottlePps;
    e.txBandwidth = c.txBandwidth;
    e.rxBandwidth = c.rxBandwidth;
    e.rxFpp = c.rxFpp;
    std::memcpy(e.oemManufacturerId, c.oemManufacturerId, sizeof(e.oemManufacturerId));
    std::memcpy(e.oemModelId, c.oemModelId, sizeof(e.oemModelId));
    e.localBuffers = c.localBuffers ? 1 : 0;
    e.clockBridge = c.clockBridge ? 1 : 0;
    vel_sockaddr_init_loopback(&e.sampleRateServerAddress, VEL_AF_INET, c.clockBridgePort);
    e.rxLatencyMinUs = c.rxLatencyMinUs;
    e.rxLatencyMaxMs = c.rxLatencyMaxMs;
    e.silenceDisabled = c.silenceDisabled ? 1 : 0;
    e.silenceDelayMs = c.silenceDelayMs;
    e.rxLoopbackDisabled = c.rxLoopbackDisabled ? 1 : 0;
    e.rtp = c.rtp ? 1 : 0;
    e.encryption = c.encryption ? 1 : 0;
    e.txFppMin = c.txFppMin;
    e.txFppMax = c.txFppMax;
    std::memcpy(e.socketOptions, c.socketOptions, sizeof(e.socketOptions));
    e.sharedMemoryMode = c.sharedMemoryMode;
    e.srateLimits = c.srateLimits;
    e.mappedFileBuffers = c.mappedFileBuffers ? 1 : 0;
    e.mappedFileOffset = c.mappedFileBuffersOffset;
    e.mappedFileCapacity = c.mappedFileBuffersCapacity;
    e.mappedFileDevice = c.mappedFileBuffersDevice;
    return e;
}

namespace {

// Undoes start-up, however far it got, so each piece is tested before it is touched. The order
// matters: threads stop first, because their steps use the clock and the engine; the thread
// environments go after the engine, which was given their logs; the log file is closed after the
// pieces that may log to it. terminate and stopAndWait are also reached by a piece whose
// initialise or spawn failed, so they must cope with that.
void shutDown(ZazMain& m) {
    for (auto& t : m.threads) {
        if (t.thread) {
            t.thread->stopAndWait();
        }
    }
    if (m.keepalive != nullptr) {
        px_keepalive_client_terminate(m.keepalive);
        px_keepalive_client_delete(m.keepalive);
        m.keepalive = nullptr;
    }
    if (m.clock) {
        m.clock->terminate();
        m.clock.reset();
    }
    if (m.engine) {
        m.engine->terminate();
        m.engine.reset();
    }
    for (auto& t : m.threads) {
        t.thread.reset();
        if (t.env != nullptr) {
            vel_env_delete(t.env);
            t.env = nullptr;
        }
    }
    m.threads.clear();
    if (m.logFile != nullptr) {
        // The log must let go of the stream before it is closed, since the control environment
        // outlives this function and a later message would write to a closed file.
        if (m.env != nullptr && m.env->log != nullptr) {
            vel_log_set_stream(m.env->log, nullptr);
        }
        std::fclose(m.logFile);
        m.logFile = nullptr;
    }
    m.threadConfigs.clear();
}

vel_error_t runStartUp(ZazMain& m) {
    ZazMainConfig& c = m.config;
    c.env = m.env;
    uint64_t rate = 0;
    vel_monotonic_counter_get_rate(&rate);  // computed once, before any other thread

    // Logging: begun afresh, and never through a link or into a FIFO that
    // another user put in the log folder.
    if (!c.logFile.empty()) {
        int fd = -1;
        std::string refusal;
        vel_error_t err =
            vel_filesys_open_log(c.logFile.c_str(), VEL_FILESYS_LOG_TRUNCATE, &fd, &refusal);
        if (err == VEL_ERR_SUCCESS) {
            // fdopen takes over the descriptor, so the fclose in shutDown closes both. If fdopen
            // fails, the descriptor is still open and has to be closed here.
            m.logFile = fdopen(fd, "a");
            if (m.logFile == nullptr) {
                err = VEL_ERR_NOMEMORY;
                close(fd);
            }
        }
        if (m.logFile == nullptr) {
            vel_print(VEL_PRINT_STDERR, "Error opening logfile %s: %s\n", c.logFile.c_str(),
                      !refusal.empty() ? refusal.c_str() : vel_error_get_name(err));
            return VEL_ERR_INVALIDSTATE;
        }
        vel_log_set_stream(m.env->log, m.logFile);
        vel_log_set_threshold(m.env->log, VEL_LOG_SINK_STREAM, c.logLevel);
    } else {
        vel_log_set_threshold(m.env->log, VEL_LOG_SINK_STDERR, c.logLevel);
    }

    // Processing-thread records and their environments.
    m.threads.resize(c.threads);
    m.threadConfigs.resize(c.threads);
    for (uint32_t i = 0; i < c.threads; ++i) {
        ZazProcessingThread& t = m.threads[i];
        t.index = i;
        t.main = &m;
        vel_error_t err = vel_env_new(VEL_ENV_OWNS_LOG, &t.env);
        if (err != VEL_ERR_SUCCESS) {
            vel_print(VEL_PRINT_STDERR, "Error creating env for processing thread %u: %s\n", i,
                      vel_error_get_name(err));
            return err;
        }
        vel_log_set_threshold(t.env->log, VEL_LOG_SINK_STDERR, c.logLevel);
        m.threadConfigs[i].log = t.env->log;
    }

    // Before the segment exists, so that a signal at any later point still
    // ends in the orderly stop that clears the segment's magic.
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);

    // The engine.
    m.engine = std::make_unique<Zaz>(makeEngineConfig(c), m.env);
    vel_error_t err = m.engine->initialise(m.threadConfigs);
    if (err != VEL_ERR_SUCCESS) {
        message("Error initialising ZAZ: ", err);
        return err;
    }

    // The clock.
    ZazMappingsClockConfig clockConfig = makeZazMappingsClockConfig(
        c.linearMappings ? kZazMappingKindLinear : kZazMappingKindTimestamp, c.clockBridge,
        c.clockPort);
    // The port is the one makeEngineConfig puts in sampleRateServerAddress, so the clock and the
    // engine name the same endpoint.
    vel_sockaddr_init_loopback(&clockConfig.bridgeAddress, VEL_AF_INET, c.clockBridgePort);
    m.clock.reset(createZazMappingsClock(m.env, clockConfig));
    if (!m.clock) {
        message("Error allocating Clock: ", VEL_ERR_NOMEMORY);
        return VEL_ERR_NOMEMORY;
    }
    err = m.clock->initialise();
    if (err != VEL_ERR_SUCCESS) {
        message("Error initialising Clock: ", err);
        return err;
    }

    // The keepalive client ties the engine's life to the service's.
    if (c.keepalive.server_port != 0) {
        m.keepalive = px_keepalive_client_new(m.env);
        if (m.keepalive == nullptr) {
            message("Error allocating keepalive client: ", VEL_ERR_NOMEMORY);
            return VEL_ERR_NOMEMORY;
        }
        err = px_keepalive_client_initialise(m.keepalive, &c.keepalive);
        if (err != VEL_ERR_SUCCESS) {
            message("Error initialising keepalive client: ", err);
            return err;
        }
        px_keepalive_client_set_callback(m.keepalive, handle_keepalive_client_timeout);
        px_keepalive_client_set_context(m.keepalive, &m);
        vel_print(VEL_PRINT_STDERR, "Created keepalive client\n");
    }

    // Cores: binding is not supported on this platform, so with any --cores
    // the threads run unbound.
    if (c.cores != 0 && !m.threads.empty()) {
        std::vector<int> cores;
        Thread probe;
        err = probe.getAffinity(&cores);
        if (err != VEL_ERR_SUCCESS && err != VEL_ERR_NOTSUPPORTED) {
            message("Error getting available CPU cores for ZAZ process: ", err);
            return err;
        }
    }

    // The processing threads; each must reach its loop, or the engine would
    // answer VEVA while every flow change times out.
    for (auto& t : m.threads) {
        t.thread = std::make_unique<Thread>();
        t.thread->setPeriodUs(c.threadIntervalUs);
        err = t.thread->spawn(t.env, main__processing, &t, -1);
        if (err == VEL_ERR_SUCCESS) {
            // Threads start one after another, each waited for in turn, so four slow ones can hold
            // start-up for nearly 20 s. After a timeout the thread may still be running; it stays
            // in t.thread and shutDown stops it.
            err = t.thread->waitUntilStarted(kThreadStartTimeoutMs);
        }
        if (err != VEL_ERR_SUCCESS) {
            message("Error spawning ZAZ thread: ", err);
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t zazMain(ZazMain& m) {
    vel_error_t err = runStartUp(m);
    if (err == VEL_ERR_SUCCESS) {
        const vel_utime wait{0, 20000};
        bool timeless = false;  // the last read failed: its run is logged already
        while (g_running.load() != 1) {
            ZazTime time{};
            time.sampleRate = m.engine->getSamplerate();
            // A mapping that lies ahead, or one replaced while it was read,
            // leaves this step without a time: skip the step as the
            // processing threads skip their period, but keep the loop
            // turning, for only its event loop can bring a mapping in force.
            const vel_error_t read = m.clock->getTime(time, -1);
            if (read != VEL_ERR_SUCCESS) {
                // Only the first failure of a run is logged, then the first good read after it.
                // Three failed reads followed by a good one give one warning and one notice.
                if (!timeless) {
                    vel_log(m.env->log, VEL_LOGLEVEL_WARNING,
                            "zazMain: no time for the control step (%s): skipping steps until "
                            "the clock reads again\n",
                            vel_error_get_name(read));
                    timeless = true;
                }
                vel_event_loop_process(m.env->event_loop, &wait, nullptr);
                continue;
            }
            if (timeless) {
                vel_log(m.env->log, VEL_LOGLEVEL_NOTICE, "zazMain: the clock reads again\n");
                timeless = false;
            }
            Zaz::NotifyControlStatus status{};
            // The event loop is served between the two engine calls, so callbacks it runs fall
            // inside the step. Both calls are left out when the clock gave no time.
            m.engine->notify__control(time, status);
            vel_event_loop_process(m.env->event_loop, &wait, nullptr);
            m.engine->stepComplete__control();
        }
    }
    shutDown(m);
    return err;
}

namespace {

// platform is true just for zazProcessMain; on a caller's own thread, platform start-up stays with
// the caller. A null argv skips parsing and keeps the constructor's defaults. Parsing comes after
// the environment exists, so a refused line still runs through the release steps at the end.
int runEngine(int argc, char* const* argv, ZazUsageFn usage, bool platform) {
    ZazMain m;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (platform) {
        err = vel_platform_startup();
        if (err != VEL_ERR_SUCCESS) {
            message("Error initialising platform: ", err);
            return static_cast<int>(err);
        }
    }
    err = vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &m.env);
    if (err != VEL_ERR_SUCCESS) {
        message("Error creating env__control: ", err);
        if (platform) {
            vel_platform_shutdown();
        }
        return static_cast<int>(err);
    }
    int status = argv != nullptr ? m.config.parseConfig(argc, argv, usage) : 0;
    if (status == 0) {
        status = static_cast<int>(zazMain(m));
    } else {
        // The usage or the version was asked for (2); otherwise the line was
        // refused, which reads apart from the engine's own error codes.
        status = status == 2 ? 0 : 1;
    }
    // shutDown has already released the engine and the clock, which were given this environment,
    // so nothing in m needs it when m is destroyed at return.
    vel_env_delete(m.env);
    m.env = nullptr;
    if (platform) {
        vel_platform_shutdown();
    }
    return status;
}

}  // namespace

int zazProcessMain(int argc, char* const* argv, ZazUsageFn usage) {
    return runEngine(argc, argv, usage, true);
}

int zazThreadMain(int argc, char* const* argv, ZazUsageFn usage) {
    return runEngine(argc, argv, usage, false);
}

int zazThreadMain() {
    return runEngine(0, nullptr, nullptr, false);
}

}  // namespace Talvern
