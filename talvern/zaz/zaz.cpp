/*
 * Runs a network audio endpoint over a set of audio buffers. The constructor makes the buffers,
 * timing object, view and time publisher; initialise then makes the device and its control
 * services, and both walk a table of steps that stops at the first error. A control caller and one
 * or two processing callers drive the engine by calling notify and then stepComplete, and thread 0
 * also settles network time and publishes ticks into the buffers. A sample rate set over veva can
 * silence audio until the bridge's peer confirms it. Terminating releases what initialise made and
 * leaves the buffers in place.
 */
#include "talvern/zaz/zaz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "libs/media_confidentiality/encryption_session.h"
#include "libs/media_confidentiality/pelix_media_crypto.h"
#include "platform/vel_handle.h"
#include "platform/vel_log.h"
#include "platform/vel_print.h"
#include "platform/vel_time.h"
#include "software_zaz/sape_channel_buffers.h"
#include "software_zaz/sape_device.h"
#include "talvern/buffers/talvern_buffers.h"
#include "talvern/clocking/zaz_clock.h"
#include "talvern/zaz/zaz_rules.h"
#include "talvern/zaz/zaz_time_publisher.h"
#include "veva/wire/zaz_veva.h"
#include "veva/zaz_veva_event_client.h"
#include "veva/zaz_veva_server.h"
#include "zaz_model/zaz_actions.h"
#include "zaz_model/zaz_device.h"
#include "zaz_model/zaz_server_config.h"

namespace Talvern {

namespace {

// Sizes the stack array in sumErrorCounters: 256 counters of 4 bytes take 1 KiB.
constexpr uint32_t kMaxErrorCounterFlows = 256;
// Used on the loopback address when the configured sample rate server address has port 0.
constexpr uint16_t kSampleRateServerPort = 7788;
// Compared with "greater than", so the resend starts on the fifth tick; at 200 ms a tick that is
// about one second after the timer was armed.
constexpr uint16_t kTimerTicksBeforeResend = 4;

// The names the set-up's log lines give.
constexpr const char* kConstructFn = "createAudioBuffer";
// The step functions log this name instead of their own, so a failure in any of them reads as a
// failure of initialise.
constexpr const char* kInitialiseFn = "initialise";

// The server configuration owns its arrays; deleting it frees them too.
using ServerConfigHandle = vel_handle<zaz_server_config, zaz_server_config_delete>;

// One available-encodings entry per channel, in a table the server
// configuration then owns (and frees, also when a later entry fails).
vel_error_t channelEncodingsTable(const std::vector<uint16_t>& encodings, zaz_encodings** out) {
    // An empty list leaves *out as it was, so the caller must pass a pointer that is already null;
    // the zeroed record provides that. Returning here also avoids calloc with a count of zero,
    // which may return null and would then be reported as out of memory.
    if (encodings.empty()) {
        return VEL_ERR_SUCCESS;
    }
    *out = static_cast<zaz_encodings*>(std::calloc(encodings.size(), sizeof(zaz_encodings)));
    if (*out == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    for (size_t i = 0; i < encodings.size(); ++i) {
        // Entry i describes channel i, so the order of the configured list is the channel order.
        vel_error_t err = channelEncodingsEntry(encodings[i], &(*out)[i]);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// The records of one processing thread; written only by that thread once
// the threads run.
struct ProcessingThreadRecord {
    // Belongs to the device, which is why Running declares its thread records after the device:
    // they are dropped before it.
    zaz_thread* handle = nullptr;
    // Counter value at the start of the last completed step. Zero means there is none yet, and
    // stepCompleteProcessing then records no interval.
    uint64_t previousStart = 0;
    // Set by notifyProcessing and read by stepCompleteProcessing, so the two calls must come in
    // pairs on the same thread.
    uint64_t currentStart = 0;
};

namespace {

// Runs whenever the device handle lets go, after a failed set-up step as well as on terminate. The
// device must still exist for the unmarking and the termination, so deletion comes last.
void releaseDevice(sape_device* device) {
    zaz_device_unmark_control_thread(&device->base);
    sape_device_terminate(device);
    sape_device_delete(device);
}

// Termination needs the server object, so it precedes the delete. The server works on the device's
// actions, so this has to run before releaseDevice; the member order in Running sees to that.
void releaseVevaServer(zaz_veva_server* server) {
    zaz_veva_server_terminate(server);
    zaz_veva_server_delete(server);
}

using DeviceHandle = vel_handle<sape_device, releaseDevice>;
using VevaServerHandle = vel_handle<zaz_veva_server, releaseVevaServer>;
using EventClientHandle = vel_handle<zaz_veva_event_client, zaz_veva_event_client_delete>;
using TrackerHandle = vel_handle<zaz_interface_tracker, zaz_interface_tracker_delete>;
using TimerHandle = vel_handle<vel_timer_event, vel_timer_event_remove>;
using ViewHandle = vel_handle<sape_channel_buffers, sape_channel_buffers_delete>;

}  // namespace

// Holds the state behind the facade in two lifetimes: what construct makes lives as long as the
// object, and what initialise makes lives in m_run. An empty m_run is the mark of "not running":
// device(), veva() and tracker() then return null, and the callers test for that instead of
// keeping a separate flag.
class Zaz::Impl {
  public:
    // The configuration is copied, but the environment is only borrowed and must outlive this
    // object. No part is made here; construct does that, because it can return an error.
    Impl(const Config& config, vel_env* env) : m_env(env), m_config(config) {}

    // Null when there is no environment.
    _vel_log* log() const { return m_env != nullptr ? m_env->log : nullptr; }

    vel_error_t construct();
    vel_error_t initialise(const std::vector<ProcessingThreadConfig>& threads);
    // Resetting the record destroys its members in reverse order of declaration. On an empty
    // record it does nothing, so terminate may be called twice or before initialise.
    void terminate() { m_run.reset(); }

    sape_device* device() const { return m_run ? m_run->device.get() : nullptr; }
    zaz_veva_server* veva() const { return m_run ? m_run->veva.get() : nullptr; }
    zaz_interface_tracker* tracker() const { return m_run ? m_run->tracker.get() : nullptr; }

    vel_error_t notifyControl(const ZazTime& time, NotifyControlStatus& status);
    void stepCompleteControl();
    vel_error_t notifyProcessing(uint32_t index, const ZazTime& time,
                                 NotifyProcessingStatus& status);
    void stepCompleteProcessing(uint32_t index);

    // The static functions have the plain signatures that the C interfaces call. Each gets the
    // Impl back from the context or user pointer it was registered with and passes the call to the
    // member of similar name.
    static void sVevaSetSampleRate(zaz_veva_server* server, const zaz_veva_packet* request,
                                   zaz_veva_packet* response);
    static void sVevaSetNativeEncoding(zaz_veva_server* server, const zaz_veva_packet* request,
                                       zaz_veva_packet* response);
    static void sSampleRateTimerEvent(int cause, vel_timer_event* timer);
    static void sRxTimestampCb(sape_device* device, uint16_t flow, uint32_t flowId,
                               const pelix_sampletime* packetTime);
    static void sNetworkTimeReset(void* self);

    void vevaSetSampleRate(zaz_veva_server* server, const zaz_veva_packet* request,
                           zaz_veva_packet* response);
    void vevaSetNativeEncoding(zaz_veva_server* server, const zaz_veva_packet* request,
                               zaz_veva_packet* response);
    void vevaSetSampleRateCb(uint32_t rate);
    void sampleRateTimerEventCb();
    void rxTimestampCb(const pelix_sampletime& packetTime);

    // The sample rate in this bundle is the configured starting rate, which a later rate change
    // does not update. The validating calls therefore also take the rate they should judge.
    ZazLatencySettings latencySettings() const {
        return ZazLatencySettings{m_config.bufferLength, m_config.silenceDelayMs,
                                  m_config.rxLatencyMaxMs, m_config.rxLatencyMinUs,
                                  m_config.currentSampleRate};
    }
    sape_step_time stepTime(const ZazTime& time) const;

    // --- Construction steps: the buffers, the timing object and the view ----------------
    vel_error_t readCounterRate();
    vel_error_t createBuffers();
    vel_error_t connectBuffers();
    vel_error_t initialiseTiming();
    vel_error_t createView();
    vel_error_t createPublisher();

    // --- Initialisation steps ---------------------------------------------------------------
    // What one step hands the next, needed only until the device holds its
    // own copies: the device's permanent configuration, the packet engine's
    // settings and the threads' shares of the flows.
    struct SetUp {
        // A reference to the caller's vector, valid because a SetUp lives no longer than the
        // initialise call that was given the vector.
        const std::vector<ProcessingThreadConfig>& threads;
        // Null until describeDevice fills it. The steps after that one dereference it without a
        // check, so describeDevice must stay ahead of them in the table.
        ServerConfigHandle record;
        sape_device_config settings{};
        // One entry per processing thread. After shareFlowsAmongThreads its size also serves as
        // the thread count for createDevice and attachDevice.
        std::vector<zaz_thread_config> shares;
    };
    vel_error_t activateChannels(SetUp&);
    vel_error_t describeDevice(SetUp& setUp);
    vel_error_t addSamplerateConfigs(SetUp& setUp);
    vel_error_t addEncodings(SetUp& setUp);
    vel_error_t packetEngineSettings(SetUp& setUp);
    vel_error_t shareFlowsAmongThreads(SetUp& setUp);
    vel_error_t openSessionManager(SetUp& setUp);
    vel_error_t createDevice(SetUp& setUp);
    vel_error_t attachDevice(SetUp& setUp);
    vel_error_t openVevaServer(SetUp&);
    vel_error_t openSampleRateBridge(SetUp&);
    vel_error_t openEventClient(SetUp&);
    vel_error_t trackInterfaces(SetUp&);
    vel_error_t followRxTimestamps(SetUp&);

    // What construction makes, in the order it is made; the members below
    // them go first.
    vel_env* m_env;
    // Counter ticks per second. Read by the first construction step, since the publisher, the
    // packet engine settings and the interval statistics all need it.
    uint64_t m_counterRate = 0;
    // A constructor returns no value, so the result of construct is kept here for initialise to
    // return.
    vel_error_t m_constructionError = VEL_ERR_SUCCESS;
    std::shared_ptr<AudioBuffers> m_buffers;
    TimingObject m_timing;
    ViewHandle m_view;
    // Holds plain pointers to the buffers and the timing object. Declared after both, it is
    // destroyed before them.
    std::unique_ptr<ZazTimePublisher> m_publisher;

    uint16_t m_samplesPerTick = 0;
    // Nonzero selects the mode in which network time comes from received packets instead of from
    // the step's ZazTime.
    uint8_t m_rxTimestampMode = 0;

    // Receive timestamps: written within thread 0's step (the callback runs
    // inside it), read by the same thread.
    bool m_haveRxTimestamp = false;
    // Moves forward only while running: rxTimestampCb ignores a packet time that is not later than
    // this one.
    pelix_sampletime m_latestRxTimestamp{};
    // The value of the latest timestamp before the current step polled its sockets, kept so that
    // notifyProcessing can measure the jump.
    pelix_sampletime m_previousRxTimestamp{};

    // Counter value at the start of the last completed control step; zero means that no interval
    // can be measured yet.
    uint64_t m_previousControlStart = 0;
    uint64_t m_currentControlStart = 0;

    // The server's own handlers, saved when ours replace them. Ours call them first, since they do
    // the actual setting and write the response.
    zaz_veva_handler_fn m_oldSetSampleRate = nullptr;
    zaz_veva_handler_fn m_oldSetNativeEncoding = nullptr;

    uint16_t m_timerTicks = 0;  // of the sample rate timer (control thread only)
    // Channels in use in each direction: zero until activateChannels runs, then updated by a
    // successful rate change. They keep their last values after terminate.
    uint32_t m_activatedRx = 0;
    uint32_t m_activatedTx = 0;

    Config m_config;

    // What initialisation makes, declared in the order it is made, so that
    // terminating (resetting the record) takes it down in reverse: the sample
    // rate timer (armed later, by a sample-rate change) first, the device last.
    struct Running {
        // First in the record and so destroyed last: the veva server, event client, tracker and
        // thread records below all refer to it.
        DeviceHandle device;
        std::vector<ProcessingThreadRecord> threads;
        VevaServerHandle veva;
        std::unique_ptr<Clocking::SampleRateBridge> bridge;  // with the clock bridge
        EventClientHandle eventClient;                       // with an events address
        TrackerHandle tracker;
        TimerHandle sampleRateTimer;  // while a new rate waits for the bridge's answer
    };
    // The last member of Impl, so it is destroyed first. The device uses the view, and the view
    // uses the buffers, so both must still exist while the device is being released.
    std::optional<Running> m_run;
};

// --- Construction -------------------------------------------------------------------------

vel_error_t Zaz::Impl::construct() {
    // Copied before the steps run, because createPublisher reads m_samplesPerTick.
    m_samplesPerTick = m_config.samplesPerTick;
    m_rxTimestampMode = m_config.rxTimestampMode;
    // In the order the parts are made; each logs its own failure. What was
    // made stays until the facade goes, and initialise refuses to run.
    static constexpr vel_error_t (Impl::*kSteps[])() = {
        &Impl::readCounterRate, &Impl::createBuffers, &Impl::connectBuffers,
        &Impl::initialiseTiming, &Impl::createView, &Impl::createPublisher,
    };
    for (auto step : kSteps) {
        const vel_error_t err = (this->*step)();
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t Zaz::Impl::readCounterRate() {
    vel_error_t err = vel_monotonic_counter_get_rate(&m_counterRate);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error getting monotonic counter rate : %s\n",
                kConstructFn, vel_error_get_name(err));
    }
    return err;
}

// Local buffers take precedence over a mapped file when both options are set; shared memory is
// what remains when neither is.
vel_error_t Zaz::Impl::createBuffers() {
    if (m_config.localBuffers != 0) {
        m_buffers = createLocalBuffers(m_env);
    } else if (m_config.mappedFileBuffers != 0) {
        m_buffers = createMappedFileBuffers(m_env);
    } else {
        m_buffers = createSharedMemoryBuffers(
            m_env, static_cast<Pelix::SharedMemoryMode>(m_config.sharedMemoryMode));
    }
    if (!m_buffers) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error creating talvern buffers: NOMEMORY\n",
                kConstructFn);
        return VEL_ERR_NOMEMORY;
    }
    return VEL_ERR_SUCCESS;
}

// Turns the configuration into one layout request. The encoding is either a single one for all
// channels or a list for each direction, with bc.encoding then giving the value common to both, or
// 0 if they differ.
vel_error_t Zaz::Impl::connectBuffers() {
    AudioBuffersConfig bc;
    // An empty name in the configuration is replaced here and not in m_config, so getBufferName
    // asks the buffers for the name.
    bc.name = m_config.bufferName.empty() ? std::string("PelixEP") : m_config.bufferName;
    bc.sampleRate = m_config.currentSampleRate;
    bc.txChannelCount = m_config.txChannels;
    bc.rxChannelCount = m_config.rxChannels;
    bc.ringLength = m_config.bufferLength;
    bc.alignment = 4;
    bc.samplesPerTick = m_config.samplesPerTick;
    bc.timingMode = m_config.timingMode;
    bc.timingSignalNamed = m_config.timingSignalNamed;
    bc.timingSignalName = m_config.timingSignalName;
    bc.timingSignalValue = m_config.timingSignalValue;
    if (m_config.mappedFileBuffers != 0) {
        bc.mappedFileOffset = m_config.mappedFileOffset;
        bc.mappedFileCapacity = m_config.mappedFileCapacity;
        bc.mappedFileDevice = m_config.mappedFileDevice;
    }
    // A list for just one direction is enough to select per-channel mode, and m_config.encodings
    // is then not consulted.
    const bool perChannel =
        !m_config.txChannelEncodings.empty() || !m_config.rxChannelEncodings.empty();
    if (!perChannel) {
        vel_error_t err = bufferEncodingFor(m_config.encodings, &bc.encoding);
        // The empty list has to return here: the message below reads encodings.front(), which is
        // undefined for an empty vector.
        if (err == VEL_ERR_INVALIDSTATE) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: no encodings have been specified\n",
                    kConstructFn);
            return err;
        }
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: default encoding %hu is invalid\n",
                    kConstructFn, m_config.encodings.front());
            return err;
        }
    } else {
        uint16_t txCommon = 0;
        uint16_t rxCommon = 0;
        bc.txChannelEncodings = bufferChannelEncodings(m_config.txChannelEncodings, &txCommon);
        bc.rxChannelEncodings = bufferChannelEncodings(m_config.rxChannelEncodings, &rxCommon);
        // A direction without a list must not take part in the comparison, or its zero would look
        // like a mismatch. With both lists present, 32 and 32 give 32, while 32 and 16 give 0.
        if (m_config.rxChannelEncodings.empty()) {
            bc.encoding = txCommon;
        } else if (m_config.txChannelEncodings.empty()) {
            bc.encoding = rxCommon;
        } else {
            bc.encoding = txCommon == rxCommon ? txCommon : 0;
        }
    }
    vel_error_t err = m_buffers->connect(bc);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error connecting talvern buffers: %s\n",
                kConstructFn, vel_error_get_name(err));
    }
    return err;
}

// Uses the same mode and signal values that connectBuffers put into the buffer configuration.
// Whoever changes one of the two places must change the other.
vel_error_t Zaz::Impl::initialiseTiming() {
    TimingSignal signal;
    signal.named = m_config.timingSignalNamed != 0;
    signal.name = m_config.timingSignalName;
    signal.value = m_config.timingSignalValue;
    vel_error_t err = m_timing.initialise(m_config.timingMode, signal);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error initialising timing object: %s\n",
                kConstructFn, vel_error_get_name(err));
    }
    return err;
}

// The view presents the buffers in the form the packet engine takes. attachDevice later gives the
// device a plain pointer to it, so ownership stays with m_view.
vel_error_t Zaz::Impl::createView() {
    m_view.reset(sape_channel_buffers_new(m_buffers));
    if (!m_view) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error creating talvern buffers: NOMEMORY\n",
                kConstructFn);
        return VEL_ERR_NOMEMORY;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t Zaz::Impl::createPublisher() {
    // Thread 0 follows the suppression request only with the clock bridge,
    // the one source of such requests.
    m_publisher = std::make_unique<ZazTimePublisher>(m_buffers.get(), &m_timing, m_samplesPerTick,
                                                     m_counterRate, m_config.clockBridge != 0,
                                                     &Impl::sNetworkTimeReset, this);
    return VEL_ERR_SUCCESS;
}

// --- Initialisation -----------------------------------------------------------------------

vel_error_t Zaz::Impl::initialise(const std::vector<ProcessingThreadConfig>& threads) {
    // Repeats the constructor's error on each call, so an object that was only partly built cannot
    // be started.
    if (m_constructionError != VEL_ERR_SUCCESS) {
        return m_constructionError;
    }
    if (!m_buffers || !m_view) {
        return VEL_ERR_INVALIDSTATE;
    }
    // In the order the parts are made; each logs its own failure, and the
    // first that fails takes down, in reverse, what the earlier ones made.
    static constexpr vel_error_t (Impl::*kSteps[])(SetUp&) = {
        &Impl::activateChannels,      // the channels in use at the current rate
        &Impl::describeDevice,        // the device's permanent configuration
        &Impl::addSamplerateConfigs,  // its limits per sample rate
        &Impl::addEncodings,
        &Impl::packetEngineSettings,
        &Impl::shareFlowsAmongThreads,
        &Impl::openSessionManager,  // with encryption
        &Impl::createDevice,
        &Impl::attachDevice,  // buffers, context, thread records, control thread
        &Impl::openVevaServer,
        &Impl::openSampleRateBridge,  // with the clock bridge
        &Impl::openEventClient,       // with an events address
        &Impl::trackInterfaces,
        &Impl::followRxTimestamps,  // in receive-timestamp mode
    };
    // The steps store what they make in this record, so it must exist before the first of them
    // runs. If an earlier run was not terminated, emplace destroys its parts here before the new
    // ones are made.
    m_run.emplace();
    SetUp setUp{threads, {}, {}, {}};
    for (auto step : kSteps) {
        const vel_error_t err = (this->*step)(setUp);
        if (err != VEL_ERR_SUCCESS) {
            terminate();
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

// Takes the smaller of the configured channel count and the limit for the current rate. With 64
// receive channels configured and a limit of 32 at that rate, 32 are in use; with no entry for the
// rate, all 64 are. The first matching entry decides.
vel_error_t Zaz::Impl::activateChannels(SetUp&) {
    m_activatedRx = m_config.rxChannels;
    m_activatedTx = m_config.txChannels;
    for (const auto& limits : m_config.srateLimits) {
        if (limits.sampleRate == m_config.currentSampleRate) {
            m_activatedRx = std::min<uint32_t>(m_activatedRx, limits.rxChannels);
            m_activatedTx = std::min<uint32_t>(m_activatedTx, limits.txChannels);
            break;
        }
    }
    // The buffers were laid out during construction and are not enlarged here, so they must
    // already hold each channel about to be put in use.
    if (m_buffers->getRxChannelCount() < m_activatedRx) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "Active Rx channels (%i) was not adjusted to configured channels (%i)\n",
                static_cast<int>(m_config.rxChannels), static_cast<int>(m_activatedRx));
        return VEL_ERR_INVALIDDATA;
    }
    if (m_buffers->getTxChannelCount() < m_activatedTx) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "Active Tx channels (%i) was not adjusted to configured channels (%i)\n",
                static_cast<int>(m_config.txChannels), static_cast<int>(m_activatedTx));
        return VEL_ERR_INVALIDDATA;
    }
    // Runs before the device exists, so the counts in the buffers are set by the time a processing
    // step can move audio.
    m_buffers->setChannelsInUse__control(m_activatedTx, m_activatedRx);
    return VEL_ERR_SUCCESS;
}

// Fills the record that later steps build on: the samplerate table copies its limits and format,
// the packet engine settings read its latency and capabilities, and the thread shares use its flow
// counts.
vel_error_t Zaz::Impl::describeDevice(SetUp& setUp) {
    // Every field is the command line's, so the record starts from zero
    // rather than from its defaults.
    vel_error_t err = zaz_server_config_new_defaults(setUp.record.out());
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_server_config& sc = *setUp.record;
    sc = zaz_server_config{};
    sc.capabilities.flags =
        ZAZ_CAPABILITY_SIGNAL_PRESENCE | ZAZ_CAPABILITY_TIMER_STATS | ZAZ_CAPABILITY_SET_IPV4_ADDRS;
    if (m_config.rxLoopbackDisabled == 0) {
        sc.capabilities.flags |= ZAZ_CAPABILITY_RX_LOOPBACK;
    }
    if (m_config.encryption == 0) {
        sc.capabilities.flags |= ZAZ_CAPABILITY_IO_LOOPBACK;
    }
    // A bit mask with one bit per transport number, which is why each constant is used as a shift
    // count.
    sc.capabilities.transports = 1u << ZAZ_TRANSPORT_VTP;
    if (m_config.rtp != 0) {
        sc.capabilities.transports |= 1u << ZAZ_TRANSPORT_RTP;
    }
    zaz_capabilities_set_extra(&sc.capabilities, 0, m_rxTimestampMode != 0 ? 0x24 : 0x17,
                               1000000000u);
    sc.device_flags =
        m_config.rxLoopbackDisabled == 0 ? ZAZ_DEVICE_FLAG_RX_LOOPBACK_SIGNAL_PRESENCE : 0;
    zaz_limits& limits = sc.limits;
    limits.num_networks = static_cast<uint16_t>(m_config.interfaces.size());
    limits.num_txchannels = m_config.txChannels;
    limits.num_rxchannels = m_config.rxChannels;
    limits.num_txflows = deriveFlowCount(m_config.txFlows, m_config.txChannels);
    limits.num_rxflows = deriveFlowCount(m_config.rxFlows, m_config.rxChannels);
    // One slot per transmit channel up to eight: 2 channels give 2 slots, 64 channels give 8.
    limits.max_txflow_slots = std::min<uint16_t>(m_config.txChannels, 8);
    limits.max_rxflow_slots = 8;
    sc.format.tx_fpp_mode = ZAZ_TX_FPP_MODE_ALL;
    // Zero means "not given" for both bounds. With neither set the range is 1 to 64; a minimum of
    // 100 alone gives 100 to 100, because the default maximum is raised to the minimum. A maximum
    // that was given is used as it stands.
    sc.format.tx_fpp_min = static_cast<uint16_t>(m_config.txFppMin != 0 ? m_config.txFppMin : 1);
    sc.format.tx_fpp_max = static_cast<uint16_t>(
        m_config.txFppMax != 0 ? m_config.txFppMax : std::max<uint32_t>(sc.format.tx_fpp_min, 64));
    bool valid = false;
    // Judged at the starting rate only; addSamplerateConfigs repeats the check for each available
    // rate when there is a table. The result is stored even when it is invalid, so that the
    // message can show it.
    sc.format.rx_latency_max =
        validateAndGetMaxRxLatencySamples(latencySettings(), m_config.currentSampleRate, &valid);
    if (!valid) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "Configured maximum RX latency (%d samples) invalid",
                static_cast<int>(sc.format.rx_latency_max));
        return VEL_ERR_INVALIDPARAMETER;
    }
    sc.samplerate_mode = m_config.sampleRateMode;
    sc.default_samplerate = m_config.defaultSampleRate;
    // The device serves at most six rates; the command line's first six are kept.
    sc.available_samplerates.count =
        static_cast<uint32_t>(std::min<size_t>(m_config.sampleRates.size(), ZAZ_MAX_SAMPLERATES));
    std::copy_n(m_config.sampleRates.begin(), sc.available_samplerates.count,
                sc.available_samplerates.rates);
    sc.encryption_scheme = m_config.encryption != 0 ? 1 : 0;
    return VEL_ERR_SUCCESS;
}

// Builds one entry per available rate: a copy of the general limits and format, narrowed by the
// configured entry for that rate if there is one. Without configured limits or rates no table is
// made and num_samplerate_configs stays zero, which createDevice takes to mean that there is
// nothing to hand over.
vel_error_t Zaz::Impl::addSamplerateConfigs(SetUp& setUp) {
    zaz_server_config& sc = *setUp.record;
    if (m_config.srateLimits.empty() || sc.available_samplerates.count == 0) {
        return VEL_ERR_SUCCESS;
    }
    const ZazLatencySettings latency = latencySettings();
    zaz_limits& limits = sc.limits;
    // The record owns the table from here on, also when a rate below fails.
    sc.samplerate_configs = static_cast<zaz_samplerate_config*>(
        std::calloc(sc.available_samplerates.count, sizeof(zaz_samplerate_config)));
    if (sc.samplerate_configs == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    for (uint32_t i = 0; i < sc.available_samplerates.count; ++i) {
        const uint32_t r = sc.available_samplerates.rates[i];
        zaz_samplerate_config& rc = sc.samplerate_configs[i];
        rc.samplerate = r;
        // These copies are the fallback: a rate without an entry in srateLimits keeps the general
        // values, and a zero packet-size bound in an entry leaves the general bound in force.
        rc.limits = limits;
        rc.format = sc.format;
        for (const auto& l : m_config.srateLimits) {
            if (l.sampleRate != r) {
                continue;
            }
            // A per-rate limit can lower the channel count but not raise it: 128 in the entry with
            // 64 configured gives 64.
            rc.limits.num_txchannels = std::min<uint16_t>(l.txChannels, m_config.txChannels);
            rc.limits.num_rxchannels = std::min<uint16_t>(l.rxChannels, m_config.rxChannels);
            if (l.txFppMin != 0) {
                rc.format.tx_fpp_min = l.txFppMin;
            }
            if (l.txFppMax != 0) {
                rc.format.tx_fpp_max = l.txFppMax;
            }
            break;
        }
        bool valid = false;
        // A latency in time is a different number of samples at each rate: 10 ms is 480 samples at
        // 48000 Hz and 960 at 96000 Hz. A setting that passes at one rate can therefore fail at
        // another, and one failure rejects the whole set-up.
        rc.format.rx_latency_max = validateAndGetMaxRxLatencySamples(latency, r, &valid);
        if (!valid) {
            vel_log(log(), VEL_LOGLEVEL_ERROR,
                    "Configured maximum RX latency (%d samples) at samplerate %d invalid",
                    static_cast<int>(rc.format.rx_latency_max), static_cast<int>(r));
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    // The count is set once each entry has passed, so a table that failed halfway is not
    // announced. The entries copied their limits while the count was still zero, so the loop below
    // writes it into each of them.
    limits.num_samplerate_configs = static_cast<uint16_t>(sc.available_samplerates.count);
    for (uint32_t i = 0; i < limits.num_samplerate_configs; ++i) {
        sc.samplerate_configs[i].limits.num_samplerate_configs = limits.num_samplerate_configs;
    }
    return VEL_ERR_SUCCESS;
}

// Describes the encodings in one of two ways: a table per direction when channel lists are
// configured, otherwise one available set and one native set for the whole device.
vel_error_t Zaz::Impl::addEncodings(SetUp& setUp) {
    zaz_server_config& sc = *setUp.record;
    if (!m_config.txChannelEncodings.empty() || !m_config.rxChannelEncodings.empty()) {
        // Both lists must match their channel counts exactly. A configuration that lists one
        // direction only therefore passes only if the other direction has no channels;
        // connectBuffers is less strict and accepts it earlier.
        if (m_config.txChannelEncodings.size() != m_config.txChannels ||
            m_config.rxChannelEncodings.size() != m_config.rxChannels) {
            return VEL_ERR_INVALIDDATA;
        }
        sc.capabilities.flags |= ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
        vel_error_t err =
            channelEncodingsTable(m_config.txChannelEncodings, &sc.tx_channel_encodings);
        if (err == VEL_ERR_SUCCESS) {
            err = channelEncodingsTable(m_config.rxChannelEncodings, &sc.rx_channel_encodings);
        }
        return err;
    }
    // Must come before the copy further down: a list that this call rejects as too long returns
    // here and is not written into the record's native array.
    vel_error_t err = availableEncodings(m_config.encodings, &sc.available_encodings);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "%s: total supported channel encodings exceeds the maximum\n", kInitialiseFn);
        return err;
    }
    // Sorts a copy, so the configured list keeps its own order.
    std::vector<uint16_t> native = m_config.encodings;
    std::sort(native.begin(), native.end());
    sc.native_encodings.count = static_cast<uint32_t>(native.size());
    std::copy(native.begin(), native.end(), sc.native_encodings.encodings);
    return VEL_ERR_SUCCESS;
}

// Collects the packet engine's settings from the configuration and the device record. It has to
// follow describeDevice, whose maximum latency limits the silence delay and whose capability flags
// decide on loopback. Settings not assigned here stay zero.
vel_error_t Zaz::Impl::packetEngineSettings(SetUp& setUp) {
    const zaz_server_config& sc = *setUp.record;
    const ZazLatencySettings latency = latencySettings();
    const uint32_t rate = m_config.currentSampleRate;
    sape_device_config& settings = setUp.settings;
    settings.counter_rate = m_counterRate;
    settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;
    settings.rx_keepalives_on_control = 1;
    settings.tx_keepalives_on_control = 1;
    // Off in receive-timestamp mode, where the time comes from packets and notifyProcessing does
    // not go through the publisher's settle step.
    settings.suppression_follows_clock = m_rxTimestampMode != 0 ? 0 : 1;
    settings.tx_bandwidth_limit = m_config.txBandwidth;
    settings.rx_bandwidth_limit = m_config.rxBandwidth;
    settings.rx_fpp = m_config.rxFpp;
    // Translates the positional socketOptions array into named fields: 0 binds to the interface, 1
    // binds to the group, 2 joins before binding, 3 connects. The two transports differ only in
    // the type-of-service value passed in.
    auto socketSettings = [&](uint8_t tos) {
        sape_socket_settings s{};
        s.tos = tos;
        s.priority = m_config.socketPriority;
        s.priority_given = m_config.socketPriorityGiven;
        s.connect = m_config.socketOptions[3];
        s.bind_to_group = m_config.socketOptions[1];
        s.join_before_bind = m_config.socketOptions[2];
        s.bind_to_interface = m_config.socketOptions[0];
        return s;
    };
    settings.vtp_socket = socketSettings(m_config.tosVtp);
    settings.rtp_socket = socketSettings(m_config.tosRtp);
    if (m_config.silenceDisabled == 0) {
        bool fits = false;
        settings.silence_enabled = 1;
        // The delay has to fit in the buffer together with the maximum receive latency, so the
        // latency already worked out for this rate is passed along. With silence disabled the
        // check is skipped and the settings stay zero.
        settings.silence_head_delay =
            validateAndGetSilenceDelaySamples(latency, rate, sc.format.rx_latency_max, &fits);
        if (!fits) {
            vel_log(log(), VEL_LOGLEVEL_ERROR,
                    "Silence delay %d samples with latency %d samples too large for buffer size "
                    "%d samples at samplerate %d Hz",
                    static_cast<int>(settings.silence_head_delay),
                    static_cast<int>(sc.format.rx_latency_max),
                    static_cast<int>(m_config.bufferLength), static_cast<int>(rate));
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    // Read from the capability flag instead of the configuration, so what the device announces and
    // what the engine does cannot differ.
    settings.rx_loopback_enabled = (sc.capabilities.flags & ZAZ_CAPABILITY_RX_LOOPBACK) != 0;
    settings.rx_loopback_latency = rxLoopbackLatencySamples(latency, rate);
    settings.packet_rate_limit = m_config.txThrottlePps;
    return VEL_ERR_SUCCESS;
}

vel_error_t Zaz::Impl::shareFlowsAmongThreads(SetUp& setUp) {
    // One thread moves both directions; two split them, transmit on the first.
    const std::vector<ProcessingThreadConfig>& threads = setUp.threads;
    const zaz_limits& limits = setUp.record->limits;
    std::vector<zaz_thread_config>& tc = setUp.shares;
    // Starts each share from zero, so a direction that a thread is not given below stays empty for
    // it.
    tc.assign(threads.size(), zaz_thread_config{});
    if (threads.size() == 1) {
        // The thread's log pointer travels as an integer in the user value, so the log must stay
        // valid for as long as the device's threads use it.
        tc[0].user_value = reinterpret_cast<uint64_t>(threads[0].log);
        tc[0].tx = zaz_thread_share{0, limits.num_txflows, 1, 1};
        tc[0].rx = zaz_thread_share{0, limits.num_rxflows, 1, 1};
        tc[0].receive = 1;
        return VEL_ERR_SUCCESS;
    }
    if (threads.size() == 2) {
        // Thread 0 only transmits here, and thread 1 is the one marked as receiving. Thread 0
        // remains the one that publishes time and ticks in notifyProcessing.
        tc[0].user_value = reinterpret_cast<uint64_t>(threads[0].log);
        tc[0].tx = zaz_thread_share{0, limits.num_txflows, 1, 1};
        tc[1].user_value = reinterpret_cast<uint64_t>(threads[1].log);
        tc[1].rx = zaz_thread_share{0, limits.num_rxflows, 1, 1};
        tc[1].receive = 1;
        return VEL_ERR_SUCCESS;
    }
    // No threads at all, or three and more, end the set-up here, before a device has been created.
    return VEL_ERR_NOTSUPPORTED;
}

// Places a plain pointer in the settings, which has no owner until createDevice passes it on.
// createDevice must therefore follow directly: a step between them that failed would leave the
// manager unreleased.
vel_error_t Zaz::Impl::openSessionManager(SetUp& setUp) {
    if (m_config.encryption == 0) {
        return VEL_ERR_SUCCESS;
    }
    // The device takes the manager over when it is created, on every path.
    std::shared_ptr<Pelix::IKmsCrypto> provider = Pelix::createStandardKmsCrypto();
    setUp.settings.session_manager =
        provider ? Pelix::Encryption::create_standard_session_manager(provider) : nullptr;
    return setUp.settings.session_manager != nullptr ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Creates the device from the collected set-up and then initialises it at the starting rate. The
// new device goes straight into m_run, so if its initialisation fails, the terminate call in
// initialise still releases it.
vel_error_t Zaz::Impl::createDevice(SetUp& setUp) {
    const zaz_server_config& sc = *setUp.record;
    vel_error_t err =
        sape_device_new(m_env, static_cast<uint32_t>(setUp.shares.size()), setUp.shares.data(),
                        &sc, &setUp.settings, m_run->device.out());
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error creating sape_device: %s\n", kInitialiseFn,
                vel_error_get_name(err));
        return err;
    }
    sape_device* device = m_run->device.get();
    // The per-rate table goes in before sape_device_initialise is given the starting rate. A zero
    // count means that no table was built.
    if (sc.limits.num_samplerate_configs != 0) {
        zaz_device_set_samplerate_configs(&device->base, sc.limits.num_samplerate_configs,
                                          sc.samplerate_configs);
    }
    const uint32_t rate = m_config.currentSampleRate;
    err = sape_device_initialise(device, &rate);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error initialising sape_device: %s\n",
                kInitialiseFn, vel_error_get_name(err));
    }
    return err;
}

// Connects the new device to this object: the view for audio, the context for callbacks, and a
// record for each processing thread. notifyProcessing refuses thread indexes until the records are
// here.
vel_error_t Zaz::Impl::attachDevice(SetUp& setUp) {
    const size_t threadCount = setUp.shares.size();
    sape_device* device = m_run->device.get();
    sape_device_set_channel_buffers(device, m_view.get());
    zaz_device_set_timer_stats_rate(&device->base, static_cast<uint32_t>(m_counterRate));
    // sRxTimestampCb finds the Impl through this context, so it is set before followRxTimestamps
    // registers the callback.
    sape_device_set_context(device, this);
    std::vector<zaz_thread*> handles(threadCount, nullptr);
    zaz_device_get_processing_threads(&device->base, static_cast<uint32_t>(handles.size()),
                                      handles.data());
    m_run->threads.assign(handles.size(), ProcessingThreadRecord{});
    for (size_t i = 0; i < handles.size(); ++i) {
        m_run->threads[i].handle = handles[i];
    }
    // After a terminate and a new initialise, the old start value would make the first interval
    // span the whole pause between the two runs.
    m_previousControlStart = 0;
    // The control thread is the one that initialises the engine.
    zaz_device_mark_control_thread(&device->base);
    return VEL_ERR_SUCCESS;
}

// Creates and initialises the server, then puts our handlers in front of two of its own. The order
// matters: the context must be set before the handlers are replaced, since they find the Impl
// through it.
vel_error_t Zaz::Impl::openVevaServer(SetUp&) {
    zaz_veva_server_config vc{};
    vc.address = m_config.vevaAddress;
    vel_error_t err = zaz_veva_server_new(m_env, zaz_device_get_actions(&device()->base), nullptr,
                                          &vc, m_run->veva.out());
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error creating veva server: %s\n", kInitialiseFn,
                vel_error_get_name(err));
        return err;
    }
    zaz_veva_server* server = m_run->veva.get();
    err = zaz_veva_server_initialise(server);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error initialising veva server: %s\n",
                kInitialiseFn, vel_error_get_name(err));
        return err;
    }
    zaz_veva_server_set_context(server, this);
    // The previous handler is stored in m_oldSetSampleRate; without it our handler would have
    // nothing to carry out the actual rate change.
    err = zaz_veva_server_replace_handler(server, ZAZ_VEVA_SET_SRATE, &Impl::sVevaSetSampleRate,
                                          &m_oldSetSampleRate);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "%s: Error replacing veva server sample rate handler: %s\n", kInitialiseFn,
                vel_error_get_name(err));
        return err;
    }
    err = zaz_veva_server_replace_handler(server, ZAZ_VEVA_SET_NATIVE_ENCODING,
                                          &Impl::sVevaSetNativeEncoding, &m_oldSetNativeEncoding);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "%s: Error replacing veva server native encoding handler: %s\n", kInitialiseFn,
                vel_error_get_name(err));
    }
    return err;
}

// Leaves the bridge null when the option is off; vevaSetSampleRate tests for that and then neither
// arms the timer nor suppresses audio.
vel_error_t Zaz::Impl::openSampleRateBridge(SetUp&) {
    if (m_config.clockBridge == 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_sockaddr peer = m_config.sampleRateServerAddress;
    // Port 0 stands for "no server configured" and selects the local machine at the default port.
    // The change is made to a copy, so m_config keeps what was given.
    if (vel_sockaddr_port(&peer) == 0) {
        vel_error_t err = vel_sockaddr_init_loopback(&peer, VEL_AF_INET, kSampleRateServerPort);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR,
                    "%s: Error initialising sample rate server address: %s\n", kInitialiseFn,
                    vel_error_get_name(err));
            return err;
        }
    }
    m_run->bridge = std::make_unique<Clocking::SampleRateBridge>(&peer);
    vel_error_t err = m_run->bridge->open();
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error connecting to sample rate socket: %s\n",
                kInitialiseFn, vel_error_get_name(err));
    }
    return err;
}

vel_error_t Zaz::Impl::openEventClient(SetUp&) {
    // Address family 0 means that no events address was configured. The client stays null and the
    // set-up carries on.
    if (m_config.vevaEventAddress.family == 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err =
        zaz_veva_event_client_new(&device()->base, nullptr, m_run->eventClient.out());
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error creating veva event client: %s\n",
                kInitialiseFn, vel_error_get_name(err));
        return err;
    }
    err = zaz_veva_event_client_set_server_address(m_run->eventClient.get(),
                                                   &m_config.vevaEventAddress);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "%s: Error configuring veva event client server address: %s\n", kInitialiseFn,
                vel_error_get_name(err));
    }
    return err;
}

vel_error_t Zaz::Impl::trackInterfaces(SetUp&) {
    vel_error_t err = zaz_interface_tracker_new(
        &device()->base, static_cast<uint32_t>(m_config.interfaces.size()),
        m_config.interfaces.data(), m_config.watchInterfaces != 0, m_run->tracker.out());
    if (err == VEL_ERR_SUCCESS) {
        // Does a first update at once, so its failure is reported as a set-up error. Later updates
        // come through updateInterfaceAddresses.
        err = zaz_interface_tracker_update(m_run->tracker.get());
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error creating interface tracker: %s\n",
                kInitialiseFn, vel_error_get_name(err));
    }
    return err;
}

// Clears the timestamps as well as registering the callback: initialise can run again after
// terminate, and a late time from the former run would make rxTimestampCb ignore earlier times in
// the new one.
vel_error_t Zaz::Impl::followRxTimestamps(SetUp&) {
    if (m_rxTimestampMode != 0) {
        sape_device_set_rx_timestamp_cb(device(), &Impl::sRxTimestampCb);
        m_haveRxTimestamp = false;
        m_latestRxTimestamp = {};
        m_previousRxTimestamp = {};
    }
    return VEL_ERR_SUCCESS;
}

// Copies the counter and buffer times that both kinds of step share. The flags tell the engine
// which fields are filled in; network time and sync are left out here, and the callers add them
// when they have them.
sape_step_time Zaz::Impl::stepTime(const ZazTime& time) const {
    sape_step_time st{};
    st.flags = SAPE_STEP_TIME_COUNTER_RATE | SAPE_STEP_TIME_COUNTER_NOW | SAPE_STEP_TIME_BUFFER_NS |
               SAPE_STEP_TIME_BUFFER_SAMPLES;
    st.counter_rate = m_counterRate;
    st.counter_now = time.counterTime;
    st.buffer_seconds = time.bufferTime.seconds;
    st.buffer_nanoseconds = time.bufferTime.nanoseconds;
    st.buffer_sample_seconds = time.bufferTimeSamples.seconds;
    st.buffer_samples = time.bufferTimeSamples.samples;
    return st;
}

// Runs one control step. The start time is stored first, for stepCompleteControl to measure from,
// and the status reports whether the engine updated the device.
vel_error_t Zaz::Impl::notifyControl(const ZazTime& time, NotifyControlStatus& status) {
    m_currentControlStart = time.counterTime;
    if (device() == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    sape_step_time st = stepTime(time);
    if (time.sync != 0) {
        st.flags |= SAPE_STEP_TIME_SYNC;
    }
    // In receive-timestamp mode the control step carries no network time, even if the ZazTime is
    // valid, since that mode takes time from packets.
    if (m_rxTimestampMode == 0 && time.valid != 0) {
        st.flags |= SAPE_STEP_TIME_NETWORK;
        st.network_time = pelix_sampletime{time.networkTime.seconds, time.networkTime.samples};
    }
    uint32_t updated = 0;
    const vel_error_t err = sape_device_notify__control(device(), &st, &updated);
    status.deviceUpdated = updated != 0 ? 1 : 0;
    return err;
}

// Call after notifyControl. Records the time from the previous step's start to this one's, and the
// time this step has taken so far. With starts at 1000 and 5000 and the counter now at 5600, the
// interval is 4000 and the duration 600.
void Zaz::Impl::stepCompleteControl() {
    if (device() != nullptr && m_previousControlStart != 0) {
        uint64_t now = 0;
        vel_monotonic_counter_get_value(&now);
        zaz_device_add_timer_stat__control(
            &device()->base, static_cast<uint32_t>(m_currentControlStart - m_previousControlStart),
            static_cast<uint32_t>(now - m_currentControlStart));
    }
    // Stored even when nothing was recorded, so the second step of a run has a start to measure
    // from.
    m_previousControlStart = m_currentControlStart;
}

// Runs one step of one processing thread, by one of two paths. In receive-timestamp mode the
// sockets are polled first and the newest packet time becomes network time. Otherwise the ZazTime
// supplies it, and thread 0 settles the published time before the engine runs and publishes ticks
// afterwards.
vel_error_t Zaz::Impl::notifyProcessing(uint32_t index, const ZazTime& time,
                                        NotifyProcessingStatus& status) {
    if (!m_run || index >= m_run->threads.size()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    ProcessingThreadRecord& record = m_run->threads[index];
    record.currentStart = time.counterTime;
    sape_step_time st = stepTime(time);
    status.deviceUpdated = 0;
    status.timeReset = 0;
    status.ticks = 0;

    if (m_rxTimestampMode != 0) {
        // Saved before the poll, because rxTimestampCb runs inside the poll and overwrites the
        // latest value.
        m_previousRxTimestamp = m_latestRxTimestamp;
        vel_error_t err = sape_device_poll_sockets__processing(record.handle, &st);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        st.flags |= SAPE_STEP_TIME_NETWORK;
        // Must be read after the poll, so that the engine's step works with the time of the
        // packets just received.
        st.network_time = m_latestRxTimestamp;
        const uint32_t r = time.sampleRate;
        if (r != 0 && index == 0) {
            const int64_t jump =
                sape_sampletime_diff(m_latestRxTimestamp, m_previousRxTimestamp, r);
            // More than one second of samples either way counts as a new timeline: at 48000 Hz a
            // difference of 48001 resets and 48000 does not. The first packet usually resets too,
            // since it is compared with zero. The signed 64-bit conversion is needed because
            // negating the unsigned rate would give a huge positive number.
            if (jump > int64_t{r} || jump < -int64_t{r}) {
                m_publisher->resetTime__processing(m_latestRxTimestamp.seconds,
                                                   m_latestRxTimestamp.samples, r);
                status.timeReset = 1;
                // The step that resets the time leaves out the engine's processing call; the next
                // step continues from the new time.
                return VEL_ERR_SUCCESS;
            }
        }
        // This path publishes no ticks, so status.ticks stays 0 in receive-timestamp mode.
        return sape_device_notify__processing(record.handle, &st, 1, 0);
    }

    if (time.valid != 0) {
        st.flags |= SAPE_STEP_TIME_NETWORK;
        st.network_time = pelix_sampletime{time.networkTime.seconds, time.networkTime.samples};
    }
    // Threads other than 0 run the engine but leave the publisher alone, so on this path the
    // published time and ticks have a single writer.
    if (index != 0) {
        return sape_device_notify__processing(record.handle, &st, 1, 1);
    }
    // Must come before the engine's step: the reset callback marks the threads' network time as
    // reset, and the result decides how this step runs. It reports true once when time becomes
    // valid, changes its delta, is lost or is suppressed, and false while nothing changes.
    const bool reset = m_publisher->settle__processing(time);
    status.timeReset = reset ? 1 : 0;
    // Both switches are off for the step in which the time was reset and on for the others.
    const uint32_t on = reset ? 0 : 1;
    const vel_error_t err = sape_device_notify__processing(record.handle, &st, on, on);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Ticks follow a successful engine step, so a step that failed does not advance them. With 16
    // samples per tick, a time 40 samples past the last boundary yields 2 ticks, and the remaining
    // 8 samples count towards the next.
    if ((st.flags & SAPE_STEP_TIME_NETWORK) != 0) {
        status.ticks = m_publisher->publishTicks__processing(time);
    }
    return VEL_ERR_SUCCESS;
}

// Call after notifyProcessing with the same index. Records the interval between step starts and
// the duration of this step; the first step of a run has no predecessor and just leaves its start.
void Zaz::Impl::stepCompleteProcessing(uint32_t index) {
    if (!m_run || index >= m_run->threads.size()) {
        return;
    }
    ProcessingThreadRecord& record = m_run->threads[index];
    if (record.previousStart != 0) {
        uint64_t now = 0;
        vel_monotonic_counter_get_value(&now);
        zaz_device_add_timer_stat__processing(
            record.handle, static_cast<uint32_t>(record.currentStart - record.previousStart),
            static_cast<uint32_t>(now - record.currentStart));
    }
    record.previousStart = record.currentStart;
}

// The publisher calls this when it resets the time. Each processing thread is marked, not just the
// one that noticed, because the others work from the same network time.
void Zaz::Impl::sNetworkTimeReset(void* self) {
    auto* impl = static_cast<Impl*>(self);
    // The publisher is made during construction and outlives each run, so there may be no threads
    // to tell.
    if (!impl->m_run) {
        return;
    }
    for (auto& t : impl->m_run->threads) {
        sape_device_thread_set_network_time_reset(t.handle);
    }
}

void Zaz::Impl::sRxTimestampCb(sape_device* device, uint16_t /*flow*/, uint32_t /*flowId*/,
                               const pelix_sampletime* packetTime) {
    auto* impl = static_cast<Impl*>(sape_device_get_context(device));
    if (impl != nullptr && packetTime != nullptr) {
        impl->rxTimestampCb(*packetTime);
    }
}

// Keeps the newest packet time seen on any flow, comparing seconds first and samples second. After
// {10, 47999}, {11, 0} is newer although its sample count is smaller, while a late {10, 100} is
// dropped.
void Zaz::Impl::rxTimestampCb(const pelix_sampletime& t) {
    const bool later =
        t.seconds > m_latestRxTimestamp.seconds ||
        (t.seconds == m_latestRxTimestamp.seconds && t.samples > m_latestRxTimestamp.samples);
    // The first packet is accepted whatever its time, since there is nothing real to compare it
    // with yet.
    if (!m_haveRxTimestamp || later) {
        m_latestRxTimestamp = t;
        m_haveRxTimestamp = true;
    }
}

void Zaz::Impl::sVevaSetSampleRate(zaz_veva_server* server, const zaz_veva_packet* request,
                                   zaz_veva_packet* response) {
    auto* impl = static_cast<Impl*>(zaz_veva_server_get_context(server));
    if (impl != nullptr) {
        impl->vevaSetSampleRate(server, request, response);
    }
}

// Lets the server's own handler change the rate, then brings everything that depends on it into
// line: channels in use, loopback latency, maximum receive latency, silence delay and finally the
// clock bridge.
void Zaz::Impl::vevaSetSampleRate(zaz_veva_server* server, const zaz_veva_packet* request,
                                  zaz_veva_packet* response) {
    sape_device* device = this->device();
    // Must be read before the old handler runs, because that handler changes the rate; afterwards
    // a real change could not be told from a repeated request.
    const uint32_t before = device != nullptr ? zaz_device_get_samplerate(&device->base) : 0;
    if (m_oldSetSampleRate != nullptr) {
        m_oldSetSampleRate(server, request, response);
    }
    if (device == nullptr) {
        return;
    }
    zaz_device* d = &device->base;
    // A refused request, or one for the rate in force, changed nothing: telling
    // the bridge would silence the audio until a peer confirms a rate nobody set.
    if (zaz_veva_packet_status(response) != ZAZ_VEVA_STATUS_SUCCESS ||
        zaz_device_get_samplerate(d) == before) {
        return;
    }
    const zaz_limits* current = zaz_device_get_current_limits(d);
    // The buffers keep the channel counts they were laid out with. If the new rate's limits ask
    // for more, the function stops here and does not go on to the latencies or the bridge.
    if (m_buffers->getTxChannelCount() < current->num_txchannels) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "Active Tx channels was not adjusted to new sample rate limits (%i)\n",
                static_cast<int>(current->num_txchannels));
        return;
    }
    if (m_buffers->getRxChannelCount() < current->num_rxchannels) {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "Active Rx channels was not adjusted to new sample rate limits (%i)\n",
                static_cast<int>(current->num_rxchannels));
        return;
    }
    m_activatedTx = current->num_txchannels;
    m_activatedRx = current->num_rxchannels;
    m_buffers->setChannelsInUse__control(m_activatedTx, m_activatedRx);

    const uint32_t r = zaz_device_get_samplerate(d);
    const ZazLatencySettings latency = latencySettings();
    // Latencies are held in samples, so the same time needs a new count at the new rate.
    sape_device_set_rx_loopback_latency_samples(device, rxLoopbackLatencySamples(latency, r));
    bool valid = false;
    const uint32_t maxLatency = validateAndGetMaxRxLatencySamples(latency, r, &valid);
    if (valid) {
        zaz_device_set_rx_latency_max(d, maxLatency);
    } else {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "Maximum rx latency %d samples calculated for samplerate %dHz not valid. Keeping "
                "previously configured value: %d samples",
                static_cast<int>(maxLatency), static_cast<int>(r),
                static_cast<int>(zaz_device_get_rx_latency_max(d)));
    }
    bool fits = false;
    // Read back from the device, since the step above may have kept the former maximum. The
    // silence delay must fit beside the maximum actually in force, so this check has to come
    // second.
    const uint32_t deviceMax = zaz_device_get_rx_latency_max(d);
    const uint32_t silence = validateAndGetSilenceDelaySamples(latency, r, deviceMax, &fits);
    if (fits) {
        sape_device_set_silence_head_delay_samples(device, silence);
    } else {
        vel_log(log(), VEL_LOGLEVEL_ERROR,
                "Silence head delay %d samples calculated for samplerate %dHz not valid with "
                "maximum rx latency %d and samples per buffer %d. Keeping previously configured "
                "value.",
                static_cast<int>(silence), static_cast<int>(r), static_cast<int>(deviceMax),
                static_cast<int>(m_config.bufferLength));
    }
    if (m_run->bridge) {
        vevaSetSampleRateCb(r);
    }
}

// Sends the new rate to the bridge's peer and silences audio until sampleRateTimerEventCb sees it
// confirmed. A failed send returns before anything is silenced.
void Zaz::Impl::vevaSetSampleRateCb(uint32_t rate) {
    vel_error_t err = m_run->bridge->send(rate);
    if (err != VEL_ERR_SUCCESS) {
        vel_print(VEL_PRINT_STDERR, "Error: send of new sample rate failed - result = %u\n",
                  static_cast<unsigned>(err));
        return;
    }
    // A timer still running means that an earlier change is unconfirmed and audio is already
    // suppressed. The new rate has been sent, and the running timer goes on to wait for the
    // answer.
    if (m_run->sampleRateTimer) {
        return;
    }
    // Seconds and microseconds: a tick every 200 ms.
    const vel_utime period{0, 200000};
    err = vel_event_loop_timer_add_recurring(m_env->event_loop, &Impl::sSampleRateTimerEvent,
                                             nullptr, &period, this,
                                             m_run->sampleRateTimer.out());
    if (err != VEL_ERR_SUCCESS) {
        vel_print(VEL_PRINT_STDERR,
                  "Error: could not add recurring sample rate timer - result = %u\n",
                  static_cast<unsigned>(err));
        return;
    }
    // Suppression starts once the timer is armed, because the timer's callback is what lifts it.
    // In the opposite order, a timer that could not be added would leave the audio silent with
    // nothing to end it.
    if (m_publisher) {
        m_publisher->requestSuppression__control(true);
    }
    sape_device_set_suppress_audio(device(), 1);
    m_timerTicks = 0;
}

// A nonzero cause is not an ordinary tick and is ignored before the user pointer is read.
void Zaz::Impl::sSampleRateTimerEvent(int cause, vel_timer_event* timer) {
    if (cause != 0) {
        return;
    }
    auto* impl = static_cast<Impl*>(vel_timer_event_user(timer));
    if (impl != nullptr) {
        impl->sampleRateTimerEventCb();
    }
}

// Polls for the peer's answer on each tick. Confirmation ends the wait; a refusal, or silence for
// more than four ticks, sends the message again. Resending does not clear the count, so from the
// fifth tick on each unconfirmed tick resends.
void Zaz::Impl::sampleRateTimerEventCb() {
    m_timerTicks++;
    // Starts as None, so a poll that stores no reply counts as "no answer yet".
    Clocking::SampleRateBridge::Reply reply = Clocking::SampleRateBridge::Reply::None;
    m_run->bridge->pollReply(&reply);
    if (reply == Clocking::SampleRateBridge::Reply::Confirmed) {
        // Removes the timer and empties its handle, which vevaSetSampleRateCb tests before arming
        // a new one for the next change.
        m_run->sampleRateTimer.reset();
        if (m_publisher) {
            // Thread 0 picks this up in its next settle call, which publishes the time afresh if
            // it is valid.
            m_publisher->requestSuppression__control(false);
        }
        sape_device_set_suppress_audio(device(), 0);
        return;
    }
    if (reply == Clocking::SampleRateBridge::Reply::Refused ||
        m_timerTicks > kTimerTicksBeforeResend) {
        vel_print(VEL_PRINT_STDERR, "Error: resending sample rate set message\n");
        // The timer's next tick resends a message that did not go out.
        const vel_error_t err = m_run->bridge->resend();
        if (err != VEL_ERR_SUCCESS) {
            vel_print(VEL_PRINT_STDERR, "Error: resend of sample rate failed - result = %u\n",
                      static_cast<unsigned>(err));
        }
    }
}

void Zaz::Impl::sVevaSetNativeEncoding(zaz_veva_server* server, const zaz_veva_packet* request,
                                       zaz_veva_packet* response) {
    auto* impl = static_cast<Impl*>(zaz_veva_server_get_context(server));
    if (impl != nullptr) {
        impl->vevaSetNativeEncoding(server, request, response);
    }
}

// Lets the server's own handler set the encoding, then just logs the buffer encoding that goes
// with it. The buffers themselves are not changed.
void Zaz::Impl::vevaSetNativeEncoding(zaz_veva_server* server, const zaz_veva_packet* request,
                                      zaz_veva_packet* response) {
    if (m_oldSetNativeEncoding != nullptr) {
        m_oldSetNativeEncoding(server, request, response);
    }
    if (device() == nullptr || zaz_veva_packet_status(response) != ZAZ_VEVA_STATUS_SUCCESS) {
        return;
    }
    const uint16_t native = zaz_device_get_current_native_encoding(&device()->base);
    if (native != sape_channel_buffers_get_encoding(m_view.get())) {
        // PCM depths are held in 32-bit samples in the buffers, so each of them is reported as 32;
        // other encodings are reported as they are.
        const uint16_t encoding = isPcmDepth(native) ? uint16_t{32} : native;
        vel_log(log(), VEL_LOGLEVEL_INFO, "%s: Current buffer encoding is: %hu",
                "vevaSetNativeEncoding", encoding);
    }
}

// --- The facade -------------------------------------------------------------------------------

Zaz::Zaz(const Config& config, vel_env* env) : m_impl(new Impl(config, env)) {
    // A failure here does not throw: the object exists, its getters can be called, and initialise
    // returns the stored error.
    m_impl->m_constructionError = m_impl->construct();
}

// The parts go in the reverse of their making: what initialise made, then
// the view, the timing object and the buffers.
Zaz::~Zaz() {
    // Deleting the Impl also ends a run that was not terminated, since m_run is destroyed along
    // with it.
    delete m_impl;
}

vel_error_t Zaz::initialise(const std::vector<ProcessingThreadConfig>& threads) {
    return m_impl->initialise(threads);
}

void Zaz::terminate() {
    m_impl->terminate();
}

// Does nothing while no run is active, so it can be called at any time between or before runs.
void Zaz::updateInterfaceAddresses() {
    if (m_impl->tracker() != nullptr) {
        zaz_interface_tracker_update(m_impl->tracker());
    }
}

// Asks the running server for its address instead of reading the configured one. Zero means that
// there is no server or that the query failed.
uint16_t Zaz::getVevaPort() const {
    if (m_impl->veva() == nullptr) {
        return 0;
    }
    vel_sockaddr address{};
    if (zaz_veva_server_get_address(m_impl->veva(), &address) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return vel_sockaddr_port(&address);
}

vel_error_t Zaz::notify__control(const ZazTime& time, NotifyControlStatus& status) {
    return m_impl->notifyControl(time, status);
}

void Zaz::stepComplete__control() {
    m_impl->stepCompleteControl();
}

vel_error_t Zaz::notify__processing(uint32_t thread, const ZazTime& time,
                                    NotifyProcessingStatus& status) {
    return m_impl->notifyProcessing(thread, time, status);
}

void Zaz::stepComplete__processing(uint32_t thread) {
    m_impl->stepCompleteProcessing(thread);
}

// Gives the device's rate in force, which may differ from the configured one after a change over
// veva; 0 when not running.
uint32_t Zaz::getSamplerate() const {
    return m_impl->device() != nullptr ? zaz_device_get_samplerate(&m_impl->device()->base) : 0;
}

// Answered by the view, which construction makes, so it works before initialise and after
// terminate. The same holds for getSamplesPerBuffer and the channel buffer getters.
uint32_t Zaz::getBytesPerSample() const {
    return m_impl->m_view ? sape_channel_buffers_get_bytes_per_sample(m_impl->m_view.get()) : 0;
}

uint32_t Zaz::getSamplesPerBuffer() const {
    return m_impl->m_view ? sape_channel_buffers_get_length_samples(m_impl->m_view.get()) : 0;
}

// Channels count from 0 here and from 1 in the view, so channel 0 asks for buffer 1. The result is
// cast to int32_t whatever the encoding, so check getBytesPerSample first; a channel the view
// refuses gives null.
int32_t* Zaz::getTxChannelBufferInt32(uint32_t channel) const {
    if (!m_impl->m_view) {
        return nullptr;
    }
    void* ring = nullptr;
    if (sape_channel_buffers_get_tx_buffer(m_impl->m_view.get(), channel + 1, &ring) !=
        VEL_ERR_SUCCESS) {
        return nullptr;
    }
    return static_cast<int32_t*>(ring);
}

// The receive counterpart of getTxChannelBufferInt32, with the same shift from 0-based to 1-based
// channel numbers and the same unchecked cast.
int32_t* Zaz::getRxChannelBufferInt32(uint32_t channel) const {
    if (!m_impl->m_view) {
        return nullptr;
    }
    void* ring = nullptr;
    if (sape_channel_buffers_get_rx_buffer(m_impl->m_view.get(), channel + 1, &ring) !=
        VEL_ERR_SUCCESS) {
        return nullptr;
    }
    return static_cast<int32_t*>(ring);
}

// Either pointer may be null when the caller wants just one value. With no device or no status
// record, both values are 0.
void Zaz::getStatusTimestamp(uint32_t* seconds, uint32_t* samples) const {
    uint32_t s = 0;
    uint32_t n = 0;
    if (m_impl->device() != nullptr) {
        const zaz_status_record* r = zaz_device_get_status_timestamp(&m_impl->device()->base);
        if (r != nullptr) {
            s = r->timestamp.seconds;
            n = r->timestamp.fraction;
        }
    }
    if (seconds != nullptr) {
        *seconds = s;
    }
    if (samples != nullptr) {
        *samples = n;
    }
}

namespace {

// Multiplies in 64 bits, since 32 would overflow beyond 4294 ticks. At a rate of 1000000000,
// 2500000 ticks give 2500 microseconds. A rate of 0, left by a failed counter query, gives 0
// instead of a division by zero.
uint32_t toMicroseconds(uint32_t ticks, uint64_t rate) {
    return rate != 0 ? static_cast<uint32_t>(uint64_t{ticks} * 1000000ULL / rate) : 0;
}

}  // namespace

// The longest gap between control steps, as recorded by stepCompleteControl in counter ticks and
// converted here. It needs two completed steps before there is a gap to report.
uint32_t Zaz::getMaxControlIntervalUs() const {
    if (m_impl->device() == nullptr) {
        return 0;
    }
    zaz_timer_stat stat{ZAZ_TIMER_STAT_THREAD_CONTROL, ZAZ_TIMER_STAT_MAX_GAP, 0};
    if (zaz_device_get_timer_stat(&m_impl->device()->base, &stat) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return toMicroseconds(stat.value, m_impl->m_counterRate);
}

uint32_t Zaz::getMaxProcessingIntervalUs() const {
    if (m_impl->device() == nullptr) {
        return 0;
    }
    // Over every processing thread: the single-record getter answers 0
    // unless there is exactly one.
    zaz_timer_stat stats[4] = {};
    // Carries the array's capacity into the call and the number of records out of it, so it must
    // match the size of stats.
    uint32_t count = 4;
    if (zaz_device_get_timer_stats(&m_impl->device()->base, nullptr, &count, stats) !=
        VEL_ERR_SUCCESS) {
        return 0;
    }
    // The records cover several threads and statistics; the first one for the processing threads'
    // maximum gap is the answer, and 0 is returned if there is none.
    for (uint32_t i = 0; i < count; ++i) {
        if (stats[i].thread_kind == ZAZ_TIMER_STAT_THREAD_PROCESSING &&
            stats[i].statistic == ZAZ_TIMER_STAT_MAX_GAP) {
            return toMicroseconds(stats[i].value, m_impl->m_counterRate);
        }
    }
    return 0;
}

namespace {

// Adds up one kind of error counter over the receive flows. No device and a failed query both give
// 0, so the result alone does not tell "no errors" from "not known".
uint32_t sumErrorCounters(const sape_device* device, uint32_t type) {
    if (device == nullptr) {
        return 0;
    }
    uint32_t counters[kMaxErrorCounterFlows] = {};
    uint32_t count = kMaxErrorCounterFlows;
    if (zaz_device_get_rxflow_current_error_counters(&device->base, type, &count, counters) !=
        VEL_ERR_SUCCESS) {
        return 0;
    }
    uint32_t sum = 0;
    // Bounded by the array size as well as by the returned count, so a count larger than the array
    // cannot make the loop read past its end.
    for (uint32_t i = 0; i < count && i < kMaxErrorCounterFlows; ++i) {
        sum += counters[i];
    }
    return sum;
}

}  // namespace

// Counter type 1 selects late packets; getCurrentOutOfOrderPacketCount uses type 2 with the same
// summing function.
uint32_t Zaz::getCurrentLatePacketCount() const {
    return sumErrorCounters(m_impl->device(), 1);
}

uint32_t Zaz::getCurrentOutOfOrderPacketCount() const {
    return sumErrorCounters(m_impl->device(), 2);
}

// The count in use, which the current rate's limits may hold below the configured one; 0 until
// initialise has run.
uint32_t Zaz::getActivatedNumRxChannels() const {
    return m_impl->m_activatedRx;
}

uint32_t Zaz::getActivatedNumTxChannels() const {
    return m_impl->m_activatedTx;
}

// Taken from the buffers' own configuration, because the name in m_config may be empty when the
// default was used. Without buffers the result is an empty string.
std::string Zaz::getBufferName() const {
    return m_impl->m_buffers ? m_impl->m_buffers->getConfig().name : std::string();
}

}  // namespace Talvern
