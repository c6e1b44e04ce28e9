/*
 * Joins two independent halves behind one C-style handle: a message client that asks the
 * sound-card driver side to start and stop a device, and a process manager that runs the engine.
 * Creation builds both halves, initialise brings up the link and then the manager, and only a
 * READY handle accepts a driver or engine start. Link status arrives on the I/O thread, is stored
 * under a mutex and is passed on to the runtime's thread through a notification queue; the
 * engine's state changes come from the manager's handler. Teardown runs manager, link, queue, and
 * leaves a handle that can be initialised again with a fresh client.
 */
#include "vek_manager/assistant/vek_assistant.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/vel_log.h"
#include "vek_manager/assistant/comm/json_message_client.h"
#include "vek_manager/assistant/comm/json_messages.h"
#include "vek_manager/assistant/comm/loop_handover.h"
#include "vek_manager/assistant/comm/shortage.h"
#include "vek_manager/assistant/engine_port_linux.h"
#include "vek_manager/ethernet_report/ethernet_report_linux.h"
#include "vek_manager/assistant/manager/assistant_manager.h"
#include "vek_manager/assistant/vek_assistant_internal.h"
#include "vek_manager/base/vek_base.h"

namespace VA = Vek::Assistant;
namespace VE = Vek::Ethernet;

namespace {

// How long a driver start waits for the link to come up.
constexpr std::chrono::milliseconds kLinkWait{3000};

// The engine's control port on the loopback interface.
constexpr uint16_t kEngineVevaPort = 4444;

// A client in its second argument, or the code why there is none.
using ClientFactory =
    std::function<vel_error_t(Pelix::Runtime&, std::shared_ptr<VA::MessageClient>*)>;

}  // namespace

// The driver status is written by the link's I/O thread (under statusMutex,
// so that a driver start waiting on statusChanged cannot miss it) and read
// anywhere with an atomic load. Everything else belongs to the runtime's
// thread; the I/O thread reaches it only through notifications, which run
// there.
struct vek_assistant {
    // Keeps only a reference to the runtime, so the runtime has to outlive the handle and its
    // notification queue.
    explicit vek_assistant(Pelix::Runtime& rt) : runtime(rt), notifications(rt) {}

    void* user = nullptr;
    vel_env* env = nullptr;
    Pelix::Runtime& runtime;
    vek_assistant_config config{};
    uint32_t state = VEK_ASSISTANT_MANAGER_ALLOCATED;
    // A stopped link does not start again: every initialise after a
    // terminate gets a fresh client from the factory.
    ClientFactory makeClient;
    std::shared_ptr<VA::MessageClient> client;
    // Set by takeDown and cleared only once the factory has delivered a replacement, so a failed
    // replacement is attempted again by the next initialise.
    bool clientStopped = false;
    // The last START the driver side accepted. An empty device list means there is nothing to
    // stop.
    VA::StartAudioDevicesRequest started;

    // Guards the writes to driverStatus so that they pair with the condition variable; plain
    // readers don't take it.
    std::mutex statusMutex;
    std::condition_variable statusChanged;
    std::atomic<uint32_t> driverStatus{VEK_ASSISTANT_DRIVER_STATUS_NONE};
    vek_assistant_cb driverStatusCb = nullptr;
    VA::QueuedNotifications notifications;

    std::shared_ptr<VA::Manager> manager;
    // The last engine state reported to the service, 0 or 1. It changes through the manager's
    // events and goes back to 0 at every initialise that gets as far as the manager.
    uint32_t processState = 0;
    vek_assistant_cb processStateCb = nullptr;
    // Can be replaced, even by null, in which case the default thread interval is used.
    std::unique_ptr<VE::EthernetReportSource> ethernetReport =
        std::make_unique<VE::SysfsEthernetReport>();

    // Gives null when the handle was made without an environment, so log calls in this file pass
    // through here instead of reading env directly.
    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
};

namespace {

const char* stateName(uint32_t state) {
    switch (state) {
        case VEK_ASSISTANT_MANAGER_ALLOCATED:
            return "VEK_ASSISTANT_MANAGER_ALLOCATED";
        case VEK_ASSISTANT_MANAGER_READY:
            return "VEK_ASSISTANT_MANAGER_READY";
        default:
            return "?";
    }
}

// Does not check the transition; callers test the current state first and call this last, once the
// work behind the new state is done.
void enterState(vek_assistant* a, uint32_t state) {
    a->state = state;
    vel_log(a->log(), VEL_LOGLEVEL_WARNING, "%s: entered state %s\n", "vek_assistant_to_state",
            stateName(state));
}

// A NUL-terminated text of a fixed-size field; one that lacks its
// terminator ends at the field's end.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    // strnlen stops at N, so a 128-byte name without a terminator yields 128 characters instead of
    // reading on into the next field.
    return std::string(field, strnlen(field, N));
}

// On the link's I/O thread: nothing of the bridge but the status is touched
// here; the log line and the service's callback run on the runtime's thread.
void assistant_driver_comm_status_changed(vek_assistant* a, VA::MessageClientConnectionStatus status) {
    // The client's codes 0 to 2 are shifted up by one because 0 is taken by NONE: code 0 is stored
    // as 1 (CONNECTED), code 2 as 3 (CLOSED). Another code leaves the stored status alone and is
    // only logged.
    const int code = static_cast<int>(status);
    const bool known = code >= 0 && code <= 2;
    if (known) {
        {
            std::lock_guard<std::mutex> lock(a->statusMutex);
            a->driverStatus.store(static_cast<uint32_t>(code) + 1);
        }
        // Called after the lock is released, so a woken driver start can take the mutex at once.
        a->statusChanged.notify_all();
    }
    // The lambda holds the raw handle, which is why takeDown must cancel the queue before the
    // handle can be freed. The code is captured for the log line, while the callback reads the
    // stored status when it runs: after two quick changes, the first callback may already see the
    // second status.
    const vel_error_t err = a->notifications.queue([a, code, known] {
        vel_log(a->log(), VEL_LOGLEVEL_INFO, "%s: called status=%d\n",
                "assistant_driver_comm_status_changed", code);
        if (known && a->driverStatusCb != nullptr) {
            a->driverStatusCb(a->user);
        }
    });
    if (err != VEL_ERR_SUCCESS) {
        // The service's log belongs to the runtime's thread; the status itself
        // is stored above, where the next wait for the driver reads it.
        std::fprintf(stderr, "%s: status %d not handed over: %u\n",
                     "assistant_driver_comm_status_changed", code, static_cast<unsigned>(err));
    }
}

// Turns the manager's events into changes between 0 and 1 and tells the service only about real
// ones. Events for another process kind are logged and dropped.
void assistant_manager_process_state_changed(vek_assistant* a, VA::ProcessKind kind,
                                             VA::ProcessState state) {
    static const char* const kFn = "assistant_manager_process_state_changed";
    const auto k = static_cast<unsigned>(kind);
    const auto s = static_cast<unsigned>(state);
    if (kind != VA::ProcessKind::Zaz) {
        vel_log(a->log(), VEL_LOGLEVEL_WARNING,
                "%s: an unexpected process state change event occurred(kind=%u, state=%u)\n", kFn,
                k, s);
        return;
    }
    // Only a step from 0 to 1 or from 1 to 0 passes. The reports 1, 1, 0 lead to two callbacks,
    // and a state above 1 leads to none.
    if (s == 1 && a->processState == 0) {
        a->processState = 1;
    } else if (s == 0 && a->processState == 1) {
        a->processState = 0;
    } else {
        return;
    }
    // processState is updated before this point, so a callback that asks for the state gets the
    // new value.
    if (a->processStateCb != nullptr) {
        vel_log(a->log(), VEL_LOGLEVEL_NOTICE,
                "%s: a process state change event occurred(kind=%u, state=%u)\n", kFn, k,
                a->processState);
        a->processStateCb(a->user);
    }
}

// The engine is offered what the service's option set offers.
std::vector<std::string> offeredEncodings() {
    // Builds each name from the table's bit width, so an entry of 16 becomes "PCM16". A width
    // added to the table is offered to the engine with no change here.
    std::vector<std::string> names;
    for (uint16_t bits : vek_sample_format_table) {
        names.push_back("PCM" + std::to_string(bits));
    }
    return names;
}

// Takes only the rate of each row, in table order, so the offer to the engine follows the
// service's own rate table.
std::vector<uint32_t> offeredSampleRates() {
    std::vector<uint32_t> rates;
    for (const vek_sample_rate_divisor& row : vek_sample_rate_table) {
        rates.push_back(row.rate);
    }
    return rates;
}

// The engine settings the service fixes; the process options override some
// of them at every start.
VA::ManagerConfig engineConfig(const vek_assistant_config& c) {
    using Talvern::Management::DirectoryType;
    // Built afresh from the stored config at each initialise, so overrides from earlier engine
    // starts are not carried into it.
    VA::ManagerConfig m;
    m.logLevel = c.log_level;
    m.platform.directory(DirectoryType::Binary) = fieldText(c.binaries_folder);
    m.platform.directory(DirectoryType::Config) = fieldText(c.config_folder);
    m.platform.directory(DirectoryType::Log) = fieldText(c.log_folder);
    m.platform.ownConsole = false;
    VA::AudioConfig& audio = m.audio;
    audio.setNumTxChannels(64);
    audio.setNumRxChannels(64);
    audio.sampleRate = 48000;
    audio.vevaPort = kEngineVevaPort;
    audio.vevaEventsDescriptor = "4449";
    // 64 samples times 750 ticks is 48000 samples, one second at the rate set above. Changing one
    // of the three means changing the others; overrideProcessConfig also relies on ticks of 64.
    audio.samplesPerTick = 64;
    audio.ticksPerBuffer = 750;
    audio.setAvailableEncodings(offeredEncodings());
    audio.audioBuffersName = "VekAudio";
    audio.numProcessingThreads = 2;
    // A starting value; each engine start replaces it with one chosen for the interface in its
    // options.
    audio.threadIntervalUs = VE::kDefaultThreadIntervalUs;
    audio.availableSampleRates = offeredSampleRates();
    audio.rxLatencyMaxMs = 500;
    audio.silenceDelayMs = 500;
    audio.disableRxLoopback = true;
    audio.txFppMin = 32;
    audio.txFppMax = 128;
    m.clock.port = 4445;
    return m;
}

// Chooses the interval from the ethernet report entry for the named interface. An interface
// without a valid name, a missing report source or a failed read all give the default, so a start
// never fails for want of a report.
uint32_t threadIntervalFor(vek_assistant* a, const vel_interface_identifier_t& interface) {
    if ((interface.flags & VEL_INTERFACE_IDENTIFIER_NAME_VALID) == 0 ||
        a->ethernetReport == nullptr) {
        return VE::kDefaultThreadIntervalUs;
    }
    std::string report;
    if (!a->ethernetReport->read(report)) {
        return VE::kDefaultThreadIntervalUs;
    }
    return VE::threadIntervalFromEthernetReport(report, fieldText(interface.name));
}

// Edits the manager's own configuration in place, so it has to run before the manager's start.
// Settings it does not touch keep the values from engineConfig.
void overrideProcessConfig(vek_assistant* a, const vek_assistant_process_options& o) {
    VA::ManagerConfig& m = a->manager->getConfig();
    m.audio.setNumTxChannels(static_cast<uint16_t>(o.tx_channels));
    m.audio.setNumRxChannels(static_cast<uint16_t>(o.rx_channels));
    // The ticks derived from this rate are rounded up only when 64 does not divide it: 48000 gives
    // 48063 / 64 = 750, while 44100 gives 44163 / 64 = 690, or 44160 samples. The sum is made in
    // 64 bits so that adding 63 cannot wrap.
    m.audio.sampleRate = o.sample_rate;
    // One buffer holds a second of audio in ticks of 64 samples.
    m.audio.ticksPerBuffer = static_cast<uint16_t>((uint64_t{o.sample_rate} + 63) / 64);
    // Above 96000 Hz the lower bound becomes 64, or the upper bound if that is smaller, so the
    // minimum never passes the maximum. With the fixed maximum of 128 the result is 64.
    if (o.sample_rate > 96000) {
        m.audio.txFppMin = std::min<uint32_t>(m.audio.txFppMax, 64);
    }
    m.audio.threadIntervalUs = threadIntervalFor(a, o.interface);
    m.halvex.serverPort = o.halvex_port;
    // Replaces the whole list, so the engine gets exactly the one interface of these options.
    m.interfaces = {o.interface};
    vel_log(a->log(), VEL_LOGLEVEL_NOTICE,
            "%s: override num_tx=%d, num_rx=%d, latency_ms=%d, sample_rate=%d, iface=%d, "
            "halvex_port=%d\n",
            "override_process_config", static_cast<int>(o.tx_channels),
            static_cast<int>(o.rx_channels), static_cast<int>(o.latency_ms),
            static_cast<int>(o.sample_rate), static_cast<int>(o.interface.index),
            static_cast<int>(o.halvex_port));
}

// The engine cannot bind a port another process holds; it would end and be
// started again and again with nothing said but the address in use.
void warnOfTakenEnginePort(vek_assistant* a) {
    constexpr uint16_t kPort = kEngineVevaPort;
    pid_t holder = 0;
    // This only explains a likely failure in the log; the caller starts the manager whatever is
    // found. The holder stays 0 unless the check identifies a process.
    if (!VA::enginePortTaken(kPort, "vek_zaz", getpid(), &holder)) {
        return;
    }
    // Tested before the error cases, since after a stop and quick restart a taken port is expected
    // and merits only a debug line. At this point the manager has not been asked to start again,
    // so a running process is the earlier engine.
    if (holder == 0 && a->manager->processesRunning()) {
        // The engine this service stopped (a change of settings restarts
        // it) is still on its way out, port and all; the new one is started
        // only once it has gone.
        vel_log(a->log(), VEL_LOGLEVEL_DEBUG,
                "%s: the engine's port 127.0.0.1:%u is still taken while the engine stopped "
                "before ends: the new engine starts once it has ended\n",
                "vek_assistant_process_start", static_cast<unsigned>(kPort));
        return;
    }
    if (holder != 0) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR,
                "%s: the engine's port 127.0.0.1:%u is held by process %d (vek_zaz), an engine "
                "this service did not start (left running by an earlier one?): the engine "
                "cannot start until it ends\n",
                "vek_assistant_process_start", static_cast<unsigned>(kPort),
                static_cast<int>(holder));
    } else {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR,
                "%s: the engine's port 127.0.0.1:%u is held by another program: the engine "
                "cannot start until it is free\n",
                "vek_assistant_process_start", static_cast<unsigned>(kPort));
    }
}

// Undoes what an initialise did, in the order terminate gives.
void takeDown(vek_assistant* a) {
    // The manager and client objects are kept, only shut down. This also runs when the client's
    // start failed, before that initialise has reached the manager.
    if (a->manager != nullptr) {
        a->manager->terminate();
    }
    if (a->client != nullptr) {
        // The link stops before its status function is removed and before the queue is cancelled.
        // A status reported while stopping may still queue a notification, and cancelling earlier
        // would leave it behind with a pointer to the handle.
        a->client->stop();
        a->client->setConnectionStatusChangedFn(nullptr);
        a->client->terminate();
        a->clientStopped = true;
    }
    // The I/O thread has ended: nothing can queue from here on.
    a->notifications.cancelAll();
}

// Shared by both public constructors, which differ only in the factory. Until the release at the
// end the handle is held by a unique_ptr, so each failure frees what was built, and out is written
// only on success.
vel_error_t createAssistant(vel_env* env, Pelix::Runtime* runtime, void* user,
                            const ClientFactory& makeClient, vek_assistant** out) {
    static const char* const kFn = "vek_assistant_new";
    if (runtime == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto a = std::unique_ptr<vek_assistant>(new (std::nothrow) vek_assistant(*runtime));
    if (a == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // Set before the parts are made, because log() needs it to report their failures.
    a->env = env;
    a->user = user;
    // Kept as a copy because initialise calls it again after a terminate, long after this call has
    // returned.
    a->makeClient = makeClient;
    vel_error_t err = makeClient(*runtime, &a->client);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create a message client\n", kFn);
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create an assistant manager\n", kFn);
        return err;
    }
    err = VA::catchShortage(a->log(), kFn,
                            [&] { a->manager = std::make_shared<VA::Manager>(*runtime); });
    if (err != VEL_ERR_SUCCESS) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create an assistant manager\n", kFn);
        return err;
    }
    enterState(a.get(), VEK_ASSISTANT_MANAGER_ALLOCATED);
    *out = a.release();
    return VEL_ERR_SUCCESS;
}

}  // namespace

// A zeroed record is not yet usable: its device count is 0, and the driver start accepts only 1.
void vek_assistant_init_driver_options(vek_assistant_driver_options* options) {
    if (options != nullptr) {
        std::memset(options, 0, sizeof(*options));
    }
}

// Zeroed interface flags mark the name as not valid, so a caller that leaves them so gets the
// default thread interval.
void vek_assistant_init_process_options(vek_assistant_process_options* options) {
    if (options != nullptr) {
        std::memset(options, 0, sizeof(*options));
    }
}

vel_error_t vek_assistant_new(vel_env* env, Pelix::Runtime* runtime, void* user,
                              vek_assistant** out) {
    return createAssistant(
        env, runtime, user,
        [](Pelix::Runtime& rt, std::shared_ptr<VA::MessageClient>* client) {
            return VA::MessageClient::create(rt, client);
        },
        out);
}

vel_error_t vek_assistant_new_for_target(vel_env* env, Pelix::Runtime* runtime, void* user,
                                         const VA::WebSocketTarget& target, vek_assistant** out) {
    // The target is captured by value, since the factory outlives the caller's reference and is
    // used again for later clients.
    return createAssistant(
        env, runtime, user,
        [target](Pelix::Runtime& rt, std::shared_ptr<VA::MessageClient>* client) {
            return VA::MessageClient::create(rt, client, target);
        },
        out);
}

vel_error_t vek_assistant_initialise(vek_assistant* a, const vek_assistant_config* config) {
    static const char* const kFn = "vek_assistant_initialise";
    if (a == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (a->state != VEK_ASSISTANT_MANAGER_ALLOCATED) {
        return VEL_ERR_INVALIDSTATE;
    }
    a->config = *config;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (a->clientStopped) {
        // The stopped client is released before its replacement is made, so the two never exist
        // side by side in this handle.
        a->client.reset();
        {
            // The new link has reported nothing yet.
            std::lock_guard<std::mutex> lock(a->statusMutex);
            a->driverStatus.store(VEK_ASSISTANT_DRIVER_STATUS_NONE);
        }
        if ((err = a->makeClient(a->runtime, &a->client)) != VEL_ERR_SUCCESS) {
            // Still stopped: the next initialise tries again.
            vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create a message client\n", kFn);
            return err;
        }
        a->clientStopped = false;
    }
    if (a->client != nullptr) {
        // A failure here returns without takeDown: the link was not started, clientStopped stays
        // false, and the next initialise tries this same client again.
        if ((err = a->client->initialise()) != VEL_ERR_SUCCESS) {
            vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to initialise a message client\n",
                    kFn);
            return err;
        }
        // Installed before start so that the first status the I/O thread reports is not lost. The
        // lambda holds the raw handle; takeDown removes it again.
        a->client->setConnectionStatusChangedFn(std::make_shared<VA::ConnectionStatusChangedFn>(
            [a](VA::MessageClientConnectionStatus status) {
                assistant_driver_comm_status_changed(a, status);
            }));
        if ((err = a->client->start()) != VEL_ERR_SUCCESS) {
            vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to start a message client\n", kFn);
            takeDown(a);
            return err;
        }
    }
    if (a->manager != nullptr) {
        // A terminate can leave this at 1 if no stop event arrived. Without the reset, the next
        // engine's first running report would look like a repeat and be dropped.
        a->processState = 0;
        err = a->manager->initialise(engineConfig(a->config),
                                     [a](VA::ProcessKind kind, VA::ProcessState state) {
                                         assistant_manager_process_state_changed(a, kind, state);
                                     });
        if (err != VEL_ERR_SUCCESS) {
            vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to initialise a process manager\n",
                    kFn);
            // A later initialise must find the link stopped, not started twice.
            takeDown(a);
            return err;
        }
    }
    // Reached only when both halves are up, so READY is enough for the driver and engine starts to
    // rely on.
    enterState(a, VEK_ASSISTANT_MANAGER_READY);
    return VEL_ERR_SUCCESS;
}

void vek_assistant_terminate(vek_assistant* a) {
    // Allocated: never initialised, or taken down already (a failed
    // initialise does that itself), so the link is not stopped twice.
    if (a == nullptr || a->state == VEK_ASSISTANT_MANAGER_ALLOCATED) {
        return;
    }
    takeDown(a);
    enterState(a, VEK_ASSISTANT_MANAGER_ALLOCATED);
}

void vek_assistant_delete(vek_assistant* a) {
    if (a == nullptr) {
        return;
    }
    // Does nothing for a handle that is still ALLOCATED; the parts made at creation are then
    // simply released below.
    vek_assistant_terminate(a);
    a->manager.reset();
    a->client.reset();
    delete a;
}

vel_error_t vek_assistant_driver_start(vek_assistant* a,
                                       const vek_assistant_driver_options* options) {
    static const char* const kFn = "vek_assistant_driver_start";
    if (a == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (a->state != VEK_ASSISTANT_MANAGER_READY || a->client == nullptr) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Invalid assistant manager state=%s\n", kFn,
                stateName(a->state));
        return VEL_ERR_INVALIDSTATE;
    }
    // Null options are reported as a count of 0, which shares the error path with a wrong count.
    if (options == nullptr || options->device_count != 1) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: The number of audio devices is wrong num=%d\n",
                kFn, options != nullptr ? static_cast<int>(options->device_count) : 0);
        return VEL_ERR_INVALIDPARAMETER;
    }
    const vek_assistant_device& d = options->device;
    VA::AudioDeviceDescription device;
    device.name = fieldText(d.name);
    device.uid = fieldText(d.uid);
    device.sampleRate = d.sample_rate;
    device.numTxChannels = d.tx_channels;
    device.numRxChannels = d.rx_channels;
    device.samplesPerBuffer = d.samples_per_buffer;
    device.latencyMs = d.latency_ms;
    device.isDefault = d.is_default != 0;
    // There is just one device, so its channels begin at the first index in both directions.
    device.startTxChannelIndex = 0;
    device.startRxChannelIndex = 0;
    VA::StartAudioDevicesRequest request;
    request.addAudioDeviceDescription(device);

    {
        // Woken by the link's status handler, so a link that comes up
        // during the wait is used at once.
        std::unique_lock<std::mutex> lock(a->statusMutex);
        // The condition is tested before sleeping, so a link that is already up costs no wait.
        // Waiting releases the mutex, which lets the I/O thread store a new status. FAILED or
        // CLOSED does not end the wait early, as the link may still connect within the limit.
        if (!a->statusChanged.wait_for(lock, kLinkWait, [a] {
                return a->driverStatus.load() == VEK_ASSISTANT_DRIVER_STATUS_CONNECTED;
            })) {
            return VEL_ERR_NOTCONN;
        }
    }
    // The lock is released by now, so status changes can be stored while this waits for the
    // answer. A link lost after the check above shows up here as a failed send.
    if (!a->client->sendStartRequest(request)) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to send a start request\n", kFn);
        return VEL_ERR_CONNREFUSED;
    }
    // Stored only after acceptance, so a refused START leaves the earlier record in place for the
    // next stop.
    a->started = request;
    return VEL_ERR_SUCCESS;
}

void vek_assistant_driver_stop(vek_assistant* a) {
    if (a == nullptr || a->client == nullptr ||
        a->started.getAudioDeviceDescriptions().empty()) {
        return;
    }
    VA::StopAudioDevicesRequest request;
    for (const VA::AudioDeviceDescription& d : a->started.getAudioDeviceDescriptions()) {
        // The driver side is told which devices to stop by name alone, so the names must be those
        // sent with START.
        request.addDeviceName(d.name);
    }
    if (!a->client->sendStopRequest(request)) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to stop audio driver\n",
                "vek_assistant_driver_stop");
        // The record is kept on failure, so calling stop again repeats the request.
        return;
    }
    a->started = VA::StartAudioDevicesRequest();
}

vel_error_t vek_assistant_process_start(vek_assistant* a,
                                        const vek_assistant_process_options* options) {
    static const char* const kFn = "vek_assistant_process_start";
    if (a == nullptr || options == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (a->state != VEK_ASSISTANT_MANAGER_READY || a->manager == nullptr) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Invalid assistant manager state=%s\n", kFn,
                stateName(a->state));
        return VEL_ERR_INVALIDSTATE;
    }
    // The order matters: the manager starts with the configuration written here, and the port is
    // checked before the start, since afterwards the new engine itself could be the one holding
    // it.
    overrideProcessConfig(a, *options);
    warnOfTakenEnginePort(a);
    const vel_error_t err = a->manager->start();
    if (err != VEL_ERR_SUCCESS) {
        vel_log(a->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to start the process manager rc=%d\n",
                kFn, static_cast<int>(err));
    }
    return err;
}

// Returns without waiting for the engine to end; its end shows in process_alive and in the state
// callback.
void vek_assistant_process_stop(vek_assistant* a) {
    if (a != nullptr && a->manager != nullptr) {
        a->manager->stop();
    }
}

bool vek_assistant_process_alive(const vek_assistant* a) {
    // Asks the manager directly instead of reading processState, which moves only when an event is
    // delivered.
    return a != nullptr && a->manager != nullptr && a->manager->processesRunning();
}

void vek_assistant_driver_set_status_changed_cb(vek_assistant* a, vek_assistant_cb cb) {
    if (a != nullptr) {
        // Read when a notification runs, not when it is queued, so a new callback also receives
        // changes already waiting. Null turns the calls off.
        a->driverStatusCb = cb;
    }
}

uint32_t vek_assistant_driver_get_status(const vek_assistant* a) {
    // An atomic load without the mutex, so it neither blocks nor is blocked by a driver start that
    // is waiting for the link.
    return a != nullptr ? a->driverStatus.load() : VEK_ASSISTANT_DRIVER_STATUS_NONE;
}

void vek_assistant_process_set_state_changed_cb(vek_assistant* a, vek_assistant_cb cb) {
    if (a != nullptr) {
        a->processStateCb = cb;
    }
}

uint32_t vek_assistant_process_get_state(const vek_assistant* a, int32_t kind) {
    if (a == nullptr || kind != static_cast<int32_t>(VA::ProcessKind::Zaz)) {
        return 0;
    }
    return a->processState;
}

void vek_assistant_set_ethernet_report_source(vek_assistant* a,
                                              std::unique_ptr<VE::EthernetReportSource> source) {
    if (a != nullptr) {
        // Takes ownership and destroys the previous source. The new one is first consulted at the
        // next engine start.
        a->ethernetReport = std::move(source);
    }
}

VA::Manager* vek_assistant_get_manager(vek_assistant* a) {
    // The handle keeps ownership. The same manager lives through terminate and a new initialise,
    // and the pointer is valid until the handle is deleted.
    return a != nullptr ? a->manager.get() : nullptr;
}
