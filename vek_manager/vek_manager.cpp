// The manager's life cycle and state machine.
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_interface.h"
#include "platform/vel_util.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/vek_manager_internal.h"
#include "vek_manager/vek_service_config.h"

using namespace vek_manager_detail;

namespace {

// Indexed by the numeric value of the state, so the order here must match the enum's.
// vek_manager_state_to_string checks the index against the array's length and answers "?" beyond
// it.
constexpr const char* kStateNames[] = {
    "VEK_ALLOCATED", "VEK_INITIALISED", "VEK_READY",     "VEK_STARTING",
    "VEK_STOPPING",  "VEK_RUNNING",     "VEK_RECOVERING",
};
constexpr uint32_t kMaxRetries = 2;  // retry counts 0 to 2 may try again
// A platform layer whose state contradicts itself could chain entries for
// ever; no real sequence comes near this.
constexpr int kMaxChainedEntries = 16;
const vel_utime kMonitoringPeriod{1, 0};

const char* state_name(vek_manager_state state) {
    return vek_manager_state_to_string(state);
}

// For log lines only: a code without a name becomes "?", so that a %s never receives a null
// pointer.
const char* error_name(uint16_t code) {
    const char* name = vek_system_error_name(code);
    return name != nullptr ? name : "?";
}

void on_retry_timeout(int cause, vel_timer_event* timer);

vel_error_t enter_state(vek_manager* m, vek_manager_state entered, vek_server_client* requester,
                        vek_manager_state* next);

// The windows hear of the lock flags only when they change.
void set_config_lock_flags(vek_manager* m, uint16_t flags, vek_server_client* requester) {
    // flags is the complete new mask, not a difference. The public set and clear functions work it
    // out from the old mask before they call here.
    if (flags != m->system.config_lock_flags) {
        m->system.config_lock_flags = flags;
        tell(m, VEK_SERVER_MESSAGE_STATE, requester);
    }
}

// --- Construction steps -------------------------------------------------------------------

vel_error_t make_runtime(vek_manager* m) {
    return vek_manager_runtime_new(m->env, m->runtime.out());
}

// Runs one factory of the parts. An empty factory, and one that reports success but hands nothing
// over, both end in the error given as missing, so after a success the caller may use the part
// without a null check. A factory's own error passes through unchanged.
template <typename T>
vel_error_t make_part(vek_manager* m, const vek_part_factory<T>& factory, std::unique_ptr<T>* out,
                      vel_error_t missing) {
    if (!factory) {
        return missing;
    }
    vel_error_t err = factory(m, out);
    if (err == VEL_ERR_SUCCESS && !*out) {
        err = missing;
    }
    return err;
}

// Takes the inner runtime out of m->runtime, so make_runtime has to have succeeded before this
// step.
vel_error_t make_keepalives(vek_manager* m) {
    m->keepalives.reset(
        vek_manager_keepalives_new(vek_manager_runtime_get_runtime(m->runtime.get())));
    return m->keepalives ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t make_power_monitor(vek_manager* m) {
    std::unique_ptr<vel_power_source> source =
        m->parts.power_source ? m->parts.power_source(m->env->log)
                              : vel_power_source_new_system(m->env->log);
    if (!source) {
        return VEL_ERR_NOMEMORY;
    }
    // The power source is moved into the monitor, so the local pointer must not be used after this
    // call.
    vel_error_t err = vel_power_state_monitor_new_with_source(m->env, &m->parts.wake_delay,
                                                              std::move(source), m->power.out());
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The changed function gets the manager back as its context. The monitor is held in m->power
    // and stays from construction until the manager is deleted; vek_manager_terminate leaves it
    // alone.
    vel_power_state_monitor_set_changed_fn(m->power.get(), vek_manager_on_power_state_changed);
    vel_power_state_monitor_set_context(m->power.get(), m);
    return VEL_ERR_SUCCESS;
}

vel_error_t make_garvel_config(vek_manager* m) {
    return vek_garvel_config_new(m->garvel_config.out());
}

vel_error_t make_lock_guessing(vek_manager* m) {
    return lock_server_guessing_new(m->lock_guessing.out());
}

// --- Initialisation steps -----------------------------------------------------------------

vel_error_t initialise_platform(vek_manager* m) {
    vek_platform_context context;
    context.runtime = m->runtime.get();
    context.keepalives = m->keepalives.get();
    context.log_level = m->settings.log_level;
    context.timestamp_logs = m->settings.timestamp_logs;
    context.log_folder_ok = m->settings.log_folder_ok;
    // The platform's reports come back through this function and run the state machine again. It
    // captures the bare manager pointer, so the layer has to be terminated before the manager is
    // deleted, which vek_manager_delete does through vek_manager_terminate.
    context.report = [m](const vek_platform_report& report) {
        vek_manager_on_platform_state_changed(m, report);
    };
    vel_error_t err = m->platform->init(context);
    // A blocked driver still counts as a platform that is up, so vek_manager_terminate shuts it
    // down like any other, and initialisation goes on with the server and the publisher.
    if (err == VEL_ERR_POLICY) {
        // The operating system blocks the driver: the service stays up to
        // say so, without the audio path.
        m->platform_up = true;
        switch_off(m, nullptr);
        vek_manager_set_system_error(m, VEK_SYSTEM_ERROR_KERNEL_EXTENSION_BLOCKED, nullptr);
        err = VEL_ERR_SUCCESS;
    } else if (err == VEL_ERR_SUCCESS) {
        m->platform_up = true;
    }
    // Tested afresh because the blocked case above has turned its error into success: the
    // platform's versions and flags are copied in that case too.
    if (err == VEL_ERR_SUCCESS) {
        const vek_platform_info& info = m->platform->info();
        m->info.api = info.api;
        m->info.version = info.version;
        m->info.dynamic_config_flags = info.dynamic_config_flags;
    }
    return err;
}

vel_error_t initialise_server_and_publisher(vek_manager* m) {
    vel_error_t err = m->server->initialise(m->settings.server_address);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Set before the publisher is tried, so that a publisher that fails to start still leaves
    // vek_manager_terminate knowing that the server needs shutting down.
    m->server_up = true;
    vek_publisher_context context;
    context.env = m->env;
    // The publisher is given the platform's info, which is why the platform is initialised before
    // this step.
    context.info = m->platform->info();
    context.manufacturer_queries = m->settings.manufacturer_queries;
    context.preferences_folder = vek_manager_get_preferences_path();
    context.events = [m](const vek_publisher_event& event) { on_publisher_event(m, event); };
    err = m->halvex->init(context);
    m->publisher_up = err == VEL_ERR_SUCCESS;
    return err;
}

vel_error_t initialise_interface_notify(vek_manager* m) {
    return vel_interface_add_notify_with_env(m->env, vek_manager_on_interface_change, m,
                                             m->interface_notify.out());
}

// A host name that gives no usable device name does not fail the initialisation. The name is left
// empty instead, and vek_manager_is_runnable_config answers false for as long as it is, so the
// card waits in READY until a name is set.
void initialise_device_name(vek_manager* m) {
    size_t length = sizeof m->system.device_name;
    if (pelix_name_from_host_name(m->system.device_name, &length) != VEL_ERR_SUCCESS) {
        m->system.device_name[0] = 0;
    }
}

// The monitoring timer is made only when the settings ask for it and then recurs each second. The
// retry timer is always allocated, but gets its delay only in start_failed.
vel_error_t initialise_timers(vek_manager* m) {
    vel_event_loop* loop = m->env->event_loop;
    if (m->settings.monitoring != 0) {
        vel_error_t err =
            vel_event_loop_timer_add_recurring(loop, vek_manager_send_monitoring, nullptr,
                                               &kMonitoringPeriod, m, m->monitoring_timer.out());
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        vel_timer_event_set_tag(m->monitoring_timer.get(), "vek_manager", "monitoring");
    }
    vel_error_t err = vel_event_loop_timer_alloc(loop, on_retry_timeout, m, m->retry_timer.out());
    if (err == VEL_ERR_SUCCESS) {
        vel_timer_event_set_tag(m->retry_timer.get(), "vek_manager", "driver retry");
    }
    return err;
}

vel_error_t initialise_keepalives(vek_manager* m) {
    vel_error_t err = vek_manager_keepalives_initialise(m->keepalives.get());
    // Recorded only on success, so vek_manager_terminate does not terminate keepalives that never
    // came up.
    m->keepalives_up = err == VEL_ERR_SUCCESS;
    return err;
}

// --- Facts --------------------------------------------------------------------------------

bool options_list_mac(const vek_manager* m, const uint8_t* mac) {
    // Looks in the option set, not at the machine: an interface whose kind the settings exclude
    // fails here even while it is present.
    return !vel_etheraddr_is_zero(mac) &&
           vek_options_interface_with_mac_address(&m->options, mac) != nullptr;
}

// Nothing is cached: once the cheaper checks pass, each call lists the interfaces again, so the
// answer can change between two calls without any change of configuration.
bool can_run(vek_manager* m) {
    return vek_manager_is_runnable_config(m, &m->config());
}

// --- Entry actions ------------------------------------------------------------------------

vek_manager_state enter_ready(vek_manager* m, vek_server_client* requester) {
    // enter_starting set this flag. It is released on arrival in READY, by whichever way the start
    // ended; enter_running leaves it set, so it stays for as long as the card runs.
    vek_manager_clear_config_lock_flag(m, VEK_CONFIG_LOCK_STARTING, requester);
    // Asked at once, so that READY is passed straight through to STARTING when the card is wanted
    // and can run, for example after a stop that was followed by a new switch-on.
    return vek_manager_check_state(m);
}

// A failed start of the audio path: a driver failure that nobody asked for
// is retried; anything else ends in READY with the card switched off.
vel_error_t start_failed(vek_manager* m, vel_error_t err, vek_server_client* requester,
                         vek_manager_state* next) {
    vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to start VEK.\n", "vek_manager_enter_state");
    const uint16_t code = platform_failure_error(m);
    if (code == VEK_SYSTEM_ERROR_DRIVER && requester == nullptr) {
        // Traced: the first failure finds the count at 0 and arms the timer. The timer raises the
        // count to 1, 2 and 3 before its attempts; failures at 1 and 2 arm it again, and a failure
        // at 3 falls through to the give-up below. That makes one start and three retries.
        if (m->retry_count <= kMaxRetries) {
            vel_log(m->log(), VEL_LOGLEVEL_ERROR,
                    "%s: Audio driver failed while rebooting. Will retry connecting after a "
                    "while.\n",
                    "vek_manager_enter_state");
            // Set here as well as in *next for two reasons: vek_manager_to_state then finds
            // nothing to chain to, and vek_manager_set_system_error below sees RECOVERING and
            // leaves the card switched on. With the switch off, the retry's own state check would
            // take the path down again.
            m->state = VEK_RECOVERING;
            *next = VEK_RECOVERING;
            // Raised once. The retries go from RECOVERING to STARTING, and only leaving READY
            // clears an error, so it stays visible until a start succeeds or something else clears
            // it.
            if (m->retry_count == 0) {
                vek_manager_set_system_error(m, VEK_SYSTEM_ERROR_DRIVER, nullptr);
            }
            set_recovering(m, 1, nullptr);
            stop_garvel_shim(m);
            const vel_utime delay = m->platform->retry_timeout();
            vel_error_t armed = vel_timer_event_update_single(m->retry_timer.get(), nullptr, &delay);
            if (armed != VEL_ERR_SUCCESS) {
                vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to retry VEK error=%d.\n",
                        "vek_manager_enter_state", static_cast<int>(armed));
            }
            // An armed timer is reported as success although the start itself failed. A caller
            // that needs to know whether the card came up has to look at the state as well, as
            // on_retry_timeout does.
            return armed;
        }
        set_recovering(m, 0, nullptr);
        stop_garvel_shim(m);
        // The retries are used up. Switching the card off is what makes READY hold: with the
        // switch still on, enter_ready would chain straight back into STARTING.
        switch_off(m, nullptr);
        *next = VEK_READY;
        return err;
    }
    stop_garvel_shim(m);
    vek_manager_set_system_error(m, code, requester);
    // vek_manager_set_system_error normally switches the card off itself, but it returns early
    // when the code is already shown or another error is latched. This call covers those cases, so
    // that READY does not start the card again at once.
    switch_off(m, requester);
    *next = VEK_READY;
    return err;
}

// The order is lock flag, running lock, garvel shim, audio path. Each failure names READY as the
// next state, and a failure after the shim step also takes the shim down, so READY is not entered
// with a shim left over from this attempt.
vel_error_t enter_starting(vek_manager* m, vek_server_client* requester, vek_manager_state* next) {
    vek_manager_set_config_lock_flag(m, VEK_CONFIG_LOCK_STARTING, requester);
    // Every start holds the running lock, also one that a wake, a network
    // change or a retry brings after STOPPING gave the lock up.
    vel_error_t err = take_running_lock(m);
    if (err != VEL_ERR_SUCCESS) {
        vek_manager_set_system_error(m, VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING, requester);
        switch_off(m, requester);
        *next = VEK_READY;
        return err;
    }
    err = vek_start_garvel_shim(m);
    if (err != VEL_ERR_SUCCESS) {
        // Called although the start failed, because a shim may already be held in m->shim; when
        // there is none the call does nothing.
        stop_garvel_shim(m);
        vek_manager_set_system_error(m, VEK_SYSTEM_ERROR_GARVEL, nullptr);
        *next = VEK_READY;
        return err;
    }
    err = m->platform->start_vek(audio_path(m));
    // Success means the start was accepted, not that audio runs. vek_manager_check_state reads the
    // platform's state: RUNNING moves on to RUNNING, READY keeps the manager in STARTING until a
    // later report.
    if (err == VEL_ERR_SUCCESS) {
        *next = vek_manager_check_state(m);
        return VEL_ERR_SUCCESS;
    }
    return start_failed(m, err, requester, next);
}

vel_error_t enter_stopping(vek_manager* m, vek_server_client* requester, vek_manager_state* next) {
    stop_garvel_shim(m);
    // Given up before the stop is attempted, so it is released even when the stop fails. The next
    // start takes it again in enter_starting.
    m->platform->release_pelix_lock();
    // A stop may also finish later. Until the platform says READY the state check answers
    // STOPPING, nothing is chained, and the platform's next report moves the manager on.
    vel_error_t err = m->platform->stop_vek();
    if (err == VEL_ERR_SUCCESS) {
        *next = vek_manager_check_state(m);
        return VEL_ERR_SUCCESS;
    }
    // A failed stop does not leave the manager in STOPPING. The error, unless one is latched
    // already, also switches the card off, and READY is entered so that a later switch-on can try
    // again.
    vek_manager_set_system_error(m, platform_failure_error(m), requester);
    *next = VEK_READY;
    return err;
}

void enter_running(vek_manager* m, vek_server_client* requester) {
    // The shim is handed the derived interface facts on every entry to RUNNING. They are those
    // last stored by vek_manager_update_derived_config, not looked up afresh here.
    if (m->shim) {
        m->shim->on_network_changed(m->system.derived);
    }
    clear_error(m, requester);
    set_recovering(m, 0, requester);
}

// *next starts out as the entered state, which means "stay". States without an entry action, such
// as RECOVERING, therefore end the chain in vek_manager_to_state.
vel_error_t enter_state(vek_manager* m, vek_manager_state entered, vek_server_client* requester,
                        vek_manager_state* next) {
    *next = entered;
    switch (entered) {
        case VEK_READY:
            *next = enter_ready(m, requester);
            return VEL_ERR_SUCCESS;
        case VEK_STARTING:
            return enter_starting(m, requester, next);
        case VEK_STOPPING:
            return enter_stopping(m, requester, next);
        case VEK_RUNNING:
            enter_running(m, requester);
            return VEL_ERR_SUCCESS;
        default:
            return VEL_ERR_SUCCESS;
    }
}

void on_retry_timeout(int cause, vel_timer_event* timer) {
    auto* m = static_cast<vek_manager*>(vel_timer_event_user(timer));
    // The timer may fire when it is no longer wanted. If a platform report, for instance, has
    // already moved the manager out of RECOVERING, another start from here would disturb the one
    // in progress, so the call is dropped.
    if (cause != VEL_EVENT_CAUSE_RUN || m == nullptr || m->state != VEK_RECOVERING ||
        m->retry_count > kMaxRetries) {
        return;
    }
    // Counted before the attempt, because start_failed runs inside the call below and decides by
    // this number whether another retry follows.
    m->retry_count++;
    vel_log(m->log(), VEL_LOGLEVEL_WARNING, "%s: Retry VEK start. Attempt %d\n",
            "driver_error_retry_timeout", static_cast<int>(m->retry_count));
    vel_error_t err = vek_manager_to_state(m, VEK_STARTING, nullptr);
    // The result alone is not enough: a failed start that armed the next retry also returns
    // success, but leaves the state at RECOVERING. A start still waiting in STARTING passes this
    // test.
    if (err == VEL_ERR_SUCCESS && m->state != VEK_RECOVERING) {
        vel_log(m->log(), VEL_LOGLEVEL_WARNING, "%s: VEK start success on attempt %d.\n",
                "driver_error_retry_timeout", static_cast<int>(m->retry_count));
        set_recovering(m, 0, nullptr);
        clear_error(m, nullptr);
    }
}

// The audio path goes down and the manager back to INITIALISED.
void stop_audio_path(vek_manager* m) {
    // Goes round vek_manager_to_state on purpose of its effect: no entry action runs, so READY
    // cannot chain into a new start while the manager is being taken down.
    stop_garvel_shim(m);
    if (m->state == VEK_STARTING || m->state == VEK_RUNNING) {
        // The manager goes down whatever the path says; what it left running
        // is for the log, as nobody is there to retry the stop.
        if (const vel_error_t err = m->platform->stop_vek(); err != VEL_ERR_SUCCESS) {
            vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to stop VEK error=%d.\n",
                    "vek_manager_stop", static_cast<int>(err));
        }
    }
    if (m->state == VEK_STARTING || m->state == VEK_RUNNING || m->state == VEK_READY) {
        m->state = VEK_INITIALISED;
    }
}

}  // namespace

// --- Shared helpers -----------------------------------------------------------------------

namespace vek_manager_detail {

// Marks one kind of message as changed for the server's clients. The requester is the client named
// as the cause, or null when none is.
void tell(vek_manager* m, vek_server_message kind, vek_server_client* requester) {
    if (m->server) {
        m->server->set_client_changes(kind, requester);
    }
}

vel_error_t save_config(vek_manager* m, vek_server_client* requester) {
    // With saving turned off this counts as success and the not-saved flag is left as it is, so
    // clients are not warned about a save that nobody wanted.
    if (m->settings.save_settings == 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err =
        vek_manager_platform_save_config(m->log(), &m->config(), m->garvel_config.get());
    if (err != VEL_ERR_SUCCESS) {
        // The store's own line says why; a code's name here would only
        // hide it (most causes are SYSTEM or NOTFOUND).
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: the settings are not saved\n", "vek_manager");
    }
    // Called after a success as well, which takes the warning away once a save works again.
    set_settings_not_saved(m, err != VEL_ERR_SUCCESS ? 1 : 0, requester);
    return err;
}

void set_settings_not_saved(vek_manager* m, uint32_t not_saved, vek_server_client* requester) {
    if (m->system.settings_not_saved != not_saved) {
        m->system.settings_not_saved = not_saved;
        tell(m, VEK_SERVER_MESSAGE_STATE, requester);
    }
}

vek_config_load_context load_context(vek_manager* m) {
    return vek_config_load_context{m->log(), m->env, m->parts.interfaces.get(),
                                   m->parts.interface_attempts, m->parts.interface_interval};
}

void switch_off(vek_manager* m, vek_server_client* requester) {
    // Only the change from on to off tells the clients and saves. A second call finds the switch
    // off and goes on to the lock alone.
    if (m->config().want_to_run != 0) {
        m->config().want_to_run = 0;
        tell(m, VEK_SERVER_MESSAGE_STATE, requester);
        // Logged there; the card stays off in memory and the next save
        // writes it. Never while the stored configuration is unread: the
        // card is never on then (the defaults name no interface, and a
        // switch-on reads the document first).
        (void)save_config(m, requester);
    }
    // Outside the branch above, so the running lock is also given back when it was held with the
    // switch already off.
    if (m->platform) {
        m->platform->release_pelix_lock();
    }
}

// The latch has to go together with the code: left set, it would make vek_manager_set_system_error
// turn down the next error although none is shown.
void clear_error(vek_manager* m, vek_server_client* requester) {
    if (m->system.system_error != 0 || m->system.error_latched != 0) {
        m->system.system_error = 0;
        m->system.error_latched = 0;
        tell(m, VEK_SERVER_MESSAGE_STATE, requester);
    }
}

void set_recovering(vek_manager* m, uint32_t recovering, vek_server_client* requester) {
    if (m->system.recovering != recovering) {
        m->system.recovering = recovering;
        tell(m, VEK_SERVER_MESSAGE_STATE, requester);
    }
}

void stop_garvel_shim(vek_manager* m) {
    if (!m->shim) {
        return;  // stopped already (a stop, then the termination)
    }
    vel_log(m->log(), VEL_LOGLEVEL_NOTICE, "%s: Stopping garvel shim.\n",
            "vek_manager_shutdown_garvel_shim");
    // Destroying the shim is what stops it. The publisher's domain_shim fact and the proxy
    // accessor both go by this pointer, so from here on they say that there is none.
    m->shim.reset();
}

// Works for any configuration, so one can be tested before it is adopted. A null configuration, a
// zero address and an interface the machine does not list at the moment all leave *out empty, and
// callers recognise that by an interface_index of 0.
void derive(vek_manager* m, const vek_config* config, vek_derived_config* out) {
    *out = vek_derived_config{};
    if (config == nullptr || vel_etheraddr_is_zero(config->interface.mac_address)) {
        return;
    }
    vel_interface found{};
    if (vek_interface_find_by_mac(m->parts.interfaces.get(), m->env,
                                  config->interface.mac_address, &found) == VEL_ERR_SUCCESS) {
        vek_derived_config_from_interface(out, config, &found);
    }
}

vek_audio_path_config audio_path(vek_manager* m) {
    const vek_config& config = m->config();
    vek_audio_path_config path{};
    // The configuration has one channel count and it is used for both directions: a count of 64
    // asks for 64 transmit and 64 receive channels.
    path.tx_channels = config.channel_count;
    path.rx_channels = config.channel_count;
    path.sample_rate = config.sample_rate;
    path.sample_format = config.sample_format;
    const vek_latency_option* latency =
        vek_options_latency_option_with_name(&m->options, vek_config_get_latency(&config));
    // A latency name that the option set does not hold is passed on as unknown with 0
    // microseconds, so the 0 must be read together with latency_known.
    path.latency_known = latency != nullptr;
    path.latency_us = latency != nullptr ? latency->latency_us : 0;
    path.interface = config.interface;
    vel_interface found{};
    // The interface is looked up again for its present name and index, since the configuration
    // identifies it by address. If it is gone, the path is still built, but without the valid
    // flags for name and index.
    if (vek_interface_find_by_mac(m->parts.interfaces.get(), m->env, config.interface.mac_address,
                                  &found) == VEL_ERR_SUCCESS) {
        path.engine_interface.flags =
            VEL_INTERFACE_IDENTIFIER_NAME_VALID | VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
        vel_strlcpy(path.engine_interface.name, found.name, sizeof path.engine_interface.name);
        path.engine_interface.index = found.index;
    }
    path.locked = vek_garvel_config_get_lock_status(m->garvel_config.get()) != 0;
    return path;
}

void tell_publisher_state(vek_manager* m) {
    vek_publisher_state state;
    state.manager_state = m->state;
    // system and options point into the manager and are not copies, so the publisher sees the live
    // values behind them. The identifier is copied, and keeps its initial value when the
    // configuration gives none.
    state.system = &m->system;
    state.options = &m->options;
    const uint8_t* uuid = vek_garvel_config_get_uuid(m->garvel_config.get());
    if (uuid != nullptr) {
        std::memcpy(state.domain_uuid, uuid, sizeof state.domain_uuid);
    }
    state.domain_shim = m->shim != nullptr;
    m->halvex->on_manager_state_changed(state);
}

// Carries out what the publisher asks for, with no client as the requester. Configuration changes
// go through the manager's own function, so the publisher cannot alter the state behind it.
void on_publisher_event(vek_manager* m, const vek_publisher_event& event) {
    switch (event.kind) {
        case VEK_PUBLISHER_CONFIG_REQUESTED:
            (void)vek_manager_set_system_config(m, event.config, nullptr);  // logged there
            break;
        case VEK_PUBLISHER_DEVICE_NAME_CHANGED:
            vek_manager_update_device_name_change(m, nullptr);
            break;
        case VEK_PUBLISHER_NETWORKS_CHANGED:
            vek_manager_on_networks_changed(m);
            break;
        case VEK_PUBLISHER_DOMAIN_MANAGER_ADDRESS:
            // The address is only passed to a shim that runs now. Without one it is dropped and
            // not kept for the next start.
            if (m->shim && event.domain_manager != nullptr) {
                const vel_error_t err = m->shim->set_server_address(*event.domain_manager);
                if (err != VEL_ERR_SUCCESS) {
                    vel_log(m->log(), VEL_LOGLEVEL_WARNING,
                            "%s: domain manager address not set: %s\n", "on_publisher_event",
                            vel_error_get_name(err));
                }
            }
            break;
        default:
            break;
    }
}

// Puts the manager's general code in place of NONE. A failed start or stop would otherwise pass
// NONE to vek_manager_set_system_error, which takes it as the order to clear the error.
uint16_t platform_failure_error(vek_manager* m) {
    const uint16_t code = m->platform->system_error();
    return code != VEK_SYSTEM_ERROR_NONE ? code : uint16_t{VEK_SYSTEM_ERROR_MANAGER};
}

vel_error_t take_running_lock(vek_manager* m) {
    vel_error_t err = m->platform->acquire_pelix_lock();
    // ALREADY is expected: vek_manager_start takes the lock before its first state change, and
    // enter_starting then asks for it a second time.
    return err == VEL_ERR_ALREADY ? VEL_ERR_SUCCESS : err;
}

}  // namespace vek_manager_detail

// --- Life cycle ---------------------------------------------------------------------------

const char* vek_manager_state_to_string(vek_manager_state state) {
    return state < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[state] : "?";
}

vel_error_t vek_manager_new(vel_env* env, vek_manager** out) {
    return vek_manager_new_with_parts(env, vek_manager_default_parts(), out);
}

vel_error_t vek_manager_new_with_parts(vel_env* env, const vek_manager_parts& parts,
                                       vek_manager** out) {
    if (env == nullptr || env->event_loop == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Held by a unique_ptr until every step has succeeded, so each early return deletes the partly
    // built manager and *out is not written on failure.
    std::unique_ptr<vek_manager> m(new (std::nothrow) vek_manager());
    if (!m) {
        return VEL_ERR_NOMEMORY;
    }
    m->env = env;
    m->parts = parts;
    // An empty interface source is replaced here once, which lets the later code call
    // m->parts.interfaces without testing it.
    if (!m->parts.interfaces) {
        m->parts.interfaces = vek_interface_source_system();
    }
    // The runtime comes first because later steps build on it. After the first failure the
    // remaining steps are skipped and that error is returned.
    vel_error_t err = make_runtime(m.get());
    if (err == VEL_ERR_SUCCESS) {
        err = make_part(m.get(), m->parts.platform, &m->platform, VEL_ERR_NOMEMORY);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = make_keepalives(m.get());
    }
    if (err == VEL_ERR_SUCCESS) {
        err = make_part(m.get(), m->parts.gui_server, &m->server, VEL_ERR_NOMEMORY);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = make_part(m.get(), m->parts.publisher, &m->halvex, VEL_ERR_NOMEMORY);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = make_power_monitor(m.get());
    }
    if (err == VEL_ERR_SUCCESS) {
        err = make_garvel_config(m.get());
    }
    if (err == VEL_ERR_SUCCESS) {
        err = make_lock_guessing(m.get());
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    m->state = VEK_ALLOCATED;
    *out = m.release();
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_initialise(vek_manager* m, const vek_manager_config* settings) {
    if (m == nullptr || settings == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // ALLOCATED is also the state vek_manager_terminate goes back to, so the same manager can be
    // initialised again after a termination.
    if (m->state != VEK_ALLOCATED) {
        return VEL_ERR_INVALIDSTATE;
    }
    m->settings = *settings;
    vel_error_t err = initialise_platform(m);
    if (err == VEL_ERR_SUCCESS) {
        err = initialise_server_and_publisher(m);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = initialise_interface_notify(m);
    }
    if (err == VEL_ERR_SUCCESS) {
        initialise_device_name(m);
        err = initialise_timers(m);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = initialise_keepalives(m);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: %s\n", "vek_manager_initialise",
                vel_error_get_name(err));
        // The up flags and the timer handles show which steps were completed, so this undoes
        // exactly those. The state is still ALLOCATED here, and the caller may try again or delete
        // the manager.
        vek_manager_terminate(m);
        return err;
    }
    m->state = VEK_INITIALISED;
    m->retry_count = 0;
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_start(vek_manager* m) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m->state != VEK_INITIALISED) {
        return VEL_ERR_INVALIDSTATE;
    }
    m->options = vek_options{};
    // The options come first because the loading, the validation and the runnable check below all
    // read them. If the interfaces cannot be listed, the state stays INITIALISED and the start can
    // be repeated.
    vel_error_t err = vek_manager_update_options(m);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_log(m->log(), VEL_LOGLEVEL_DEBUG, "%s: Initialised options:\n", "vek_manager_start");
    vek_log_options(m->log(), VEL_LOGLEVEL_DEBUG, "  ", &m->options);

    vek_config config{};
    vek_manager_platform_init_default_config(&config);
    if (m->settings.save_settings != 0) {
        err = vek_manager_platform_load_config(load_context(m), &config, &m->options,
                                               m->garvel_config.get());
        if (err != VEL_ERR_SUCCESS) {
            char text[513];
            vel_log(m->log(), VEL_LOGLEVEL_WARNING, "%s: Error loading config, reverting to defaults: %s\n",
                    "vek_manager_start", vel_error_message(err, text));
            // The load writes into the same structure, so the defaults are put back in full;
            // nothing a failed load left behind is used.
            vek_manager_platform_init_default_config(&config);
        }
        // A document that could not be read (not one refused and set aside,
        // which the next save replaces) is read again before any change.
        if (vek_garvel_config_get_store_error(m->garvel_config.get()) != VEL_ERR_SUCCESS) {
            set_settings_not_saved(m, 1, nullptr);
        }
    }
    // Brings each field into the option set by itself first, so that the normalisation after it
    // judges the channel count against a sample rate that is on the list.
    vek_manager_validate_config(m, &config);
    // A stored channel count above its rate's limit would reach the driver.
    vek_config_normalise(&config, &m->options);
    vel_log(m->log(), VEL_LOGLEVEL_DEBUG, "%s: Prepared initial config:\n", "vek_manager_start");
    vek_log_config(m->log(), VEL_LOGLEVEL_DEBUG, "  ", &config);
    m->config() = config;
    m->platform->set_manager_iid(m->config());

    // Not an error: without a usable interface or a device name the manager waits in READY, takes
    // no running lock and makes no identifier. A later state check starts the card when the
    // conditions are met.
    if (!can_run(m)) {
        m->state = VEK_READY;
        return VEL_ERR_SUCCESS;
    }
    vek_manager_update_derived_config(m);
    if (m->config().want_to_run != 0 && take_running_lock(m) != VEL_ERR_SUCCESS) {
        // With the switch off, the check at the end answers READY again. Since that is the present
        // state, vek_manager_to_state returns at once and does not clear the error raised here.
        switch_off(m, nullptr);
        vek_manager_set_system_error(m, VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING, nullptr);
    }
    // Never while the stored configuration is unread (the defaults cannot
    // run); were it so, the store would refuse the save, and the document
    // read again keeps this identifier only where it holds none.
    if (vek_manager_init_uuid_if_unset(m) != 0) {
        (void)save_config(m, nullptr);  // logged there; the next save writes the new identifier
    }
    m->state = VEK_READY;
    // The first state's failure is in the system error it raised.
    (void)vek_manager_to_state(m, vek_manager_check_state(m), nullptr);
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_step(vek_manager* m, const vel_utime* wait) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime before{};
    vel_utime after{};
    vel_utime_get_for_timing(&before);
    vel_error_t err = vek_manager_runtime_step(m->runtime.get(), wait);
    // Placed after the runtime's turn, so that it sees the state which the events handled in that
    // turn have left.
    vek_manager_detail::allow_sleep_once_stopped(m);
    vel_utime_get_for_timing(&after);
    const vel_utime duration = vel_utime_sub(after, before);
    const uint32_t seconds = static_cast<uint32_t>(duration.seconds);
    const uint32_t micros = static_cast<uint32_t>(duration.microseconds);
    // A new maximum is always a warning and replaces the long-step line. With a maximum of 5 s so
    // far, a step of 1.9 s logs nothing, 2.4 s logs at info, 3.1 s at notice, 4.7 s at warning,
    // and 5.2 s becomes the new maximum.
    if (vel_utime_lt(m->max_step, duration)) {
        vel_log(m->log(), VEL_LOGLEVEL_WARNING, "%s: new maximum processing time %u.%06u\n",
                "vek_manager_step", seconds, micros);
        m->max_step = duration;
    } else if (duration.seconds >= 2) {
        const vel_loglevel level = duration.seconds >= 4   ? VEL_LOGLEVEL_WARNING
                                   : duration.seconds == 3 ? VEL_LOGLEVEL_NOTICE
                                                           : VEL_LOGLEVEL_INFO;
        vel_log(m->log(), level, "%s: long step() time %u.%06u\n", "vek_manager_step", seconds,
                micros);
    }
    return err;
}

// Takes down the audio path alone. The server, the publisher and the timers stay up until
// vek_manager_terminate.
void vek_manager_stop(vek_manager* m) {
    if (m != nullptr) {
        stop_audio_path(m);
    }
}

// Can be called after a failed initialisation, and more than once: each step depends on its own
// flag or on a handle that is empty after the first time.
void vek_manager_terminate(vek_manager* m) {
    if (m == nullptr) {
        return;
    }
    if (m->state != VEK_ALLOCATED) {
        stop_audio_path(m);
    } else {
        m->shim.reset();
    }
    if (m->keepalives_up) {
        vek_manager_keepalives_terminate(m->keepalives.get());
        m->keepalives_up = false;
    }
    // The timers go before the parts below, because a retry that fired later would call into a
    // platform already terminated.
    m->monitoring_timer.reset();
    m->retry_timer.reset();
    // The publisher, the server and the platform go down in the reverse of the order in which they
    // came up.
    if (m->publisher_up) {
        m->halvex->terminate();
        m->publisher_up = false;
    }
    if (m->server_up) {
        m->server->terminate();
        m->server_up = false;
    }
    if (m->platform_up) {
        m->platform->terminate();
        m->platform_up = false;
    }
    m->interface_notify.reset();
    m->settings = vek_manager_config{};
    m->state = VEK_ALLOCATED;
}

void vek_manager_delete(vek_manager* m) {
    if (m == nullptr) {
        return;
    }
    vek_manager_terminate(m);
    delete m;
}

// --- State machine ------------------------------------------------------------------------

vek_manager_state vek_manager_target_state(vek_manager_state state, bool want, bool can_run,
                                           vek_platform_state platform, const char** reason) {
    // The transition table without side effects: the answer depends on the arguments alone. The
    // reason stays null where there is nothing to log, which includes the step from STOPPING to
    // READY.
    const char* why = nullptr;
    vek_manager_state target = state;
    // While the audio path starts or runs: what takes it down, if anything.
    const char* stop = !want      ? "want_to_run == FALSE"
                       : !can_run ? "want_to_run == TRUE, can_run == FALSE"
                                  : nullptr;
    switch (state) {
        // RECOVERING does not insist on its timer: any state check made while the card is wanted
        // and can run answers STARTING.
        case VEK_READY:
        case VEK_RECOVERING:
            if (want && can_run) {
                target = VEK_STARTING;
                why = "want_to_run && can_run";
            }
            break;
        case VEK_STARTING:
        case VEK_RUNNING:
            // The switch and the configuration outrank the platform. A card switched off at the
            // moment its platform reaches RUNNING goes to STOPPING, not first to RUNNING.
            if (stop != nullptr) {
                target = VEK_STOPPING;
                why = stop;
            } else if (platform == VEK_PLATFORM_STOPPING) {
                target = VEK_STOPPING;
                why = "platform_state == STOPPING";
            } else if (platform == VEK_PLATFORM_READY) {
                // A start in progress waits for its platform; a running
                // card whose platform is back at READY has stopped.
                target = state == VEK_RUNNING ? VEK_READY : VEK_STARTING;
                why = "platform_state == READY";
            } else if (platform == VEK_PLATFORM_RUNNING && state == VEK_STARTING) {
                target = VEK_RUNNING;
                why = "platform_state == RUNNING";
            }
            break;
        case VEK_STOPPING:
            // The switch is not looked at here. A card switched on again while it stops waits for
            // the platform to reach READY, and the entry into READY then starts it.
            if (platform == VEK_PLATFORM_READY) {
                target = VEK_READY;
            }
            break;
        // ALLOCATED and INITIALISED are left through the life-cycle functions only, so a platform
        // report that arrives before vek_manager_start changes nothing.
        default:
            break;
    }
    if (reason != nullptr) {
        *reason = why;
    }
    return target;
}

// Decides but does not move. The result goes to vek_manager_to_state, or, inside an entry action,
// into *next.
vek_manager_state vek_manager_check_state(vek_manager* m) {
    const char* reason = nullptr;
    const vek_manager_state target = vek_manager_target_state(
        m->state, m->config().want_to_run != 0, can_run(m), m->platform->state(), &reason);
    if (reason != nullptr) {
        vel_log(m->log(), VEL_LOGLEVEL_DEBUG, "%s: state=%s target=%s (%s)\n",
                "vek_manager_check_state", state_name(m->state), state_name(target), reason);
    }
    return target;
}

vel_error_t vek_manager_to_state(vek_manager* m, vek_manager_state target,
                                 vek_server_client* requester) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Entering the present state again does nothing: its entry action does not run twice and the
    // publisher is not told.
    if (target == m->state) {
        return VEL_ERR_SUCCESS;
    }
    _vel_log* log = m->log();
    vel_log(log, VEL_LOGLEVEL_INFO, "%s: exiting state %s\n", "vek_manager_to_state",
            state_name(m->state));
    // The error that explains why the card sat in READY ends with the new attempt. The latch is
    // cleared with it, so that the attempt can report an error of its own.
    if (m->state == VEK_READY && m->system.system_error != 0) {
        clear_error(m, requester);
    }
    vel_log(log, VEL_LOGLEVEL_INFO, "%s: exited state %s\n", "vek_manager_to_state",
            state_name(m->state));
    // Set before the entry action runs, since the action reads it: the state check starts from it,
    // and vek_manager_set_system_error uses it to decide about the switch.
    m->state = target;
    vel_log(log, VEL_LOGLEVEL_INFO, "%s: entering state %s\n", "vek_manager_to_state",
            state_name(target));
    vek_manager_state next = target;
    const vel_error_t result = enter_state(m, target, requester, &next);
    // Entry actions name the next state instead of calling this function again, and the loop walks
    // the chain. A restart can run STOPPING, READY, STARTING, RUNNING in one call when the
    // platform follows at once; RUNNING names itself and ends it.
    for (int chained = 0; next != m->state; ++chained) {
        if (chained == kMaxChainedEntries) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: state %s keeps chaining, staying\n",
                    "vek_manager_to_state", state_name(m->state));
            break;
        }
        vel_log(log, VEL_LOGLEVEL_INFO, "%s: enter state %s was chained to %s\n",
                "vek_manager_to_state", state_name(m->state), state_name(next));
        m->state = next;
        // Only the first entry's result is returned. A failure further along the chain shows in
        // the system error it raised and in the final state.
        enter_state(m, next, requester, &next);
    }
    vel_log(log, VEL_LOGLEVEL_INFO, "%s: entered state %s\n", "vek_manager_to_state",
            state_name(m->state));
    // Told once at the end, so the publisher hears of the state the manager settled in and not of
    // those it passed through.
    tell_publisher_state(m);
    return result;
}

void vek_manager_set_system_error(vek_manager* m, uint16_t code, vek_server_client* requester) {
    // A code that is already shown changes nothing, and the switch is not touched either; callers
    // that need the card off call switch_off themselves.
    if (m == nullptr || code == m->system.system_error) {
        return;
    }
    if (code == VEK_SYSTEM_ERROR_NONE) {
        m->system.error_latched = 0;
        m->system.system_error = 0;
        tell(m, VEK_SERVER_MESSAGE_STATE, requester);
        return;
    }
    // The first latched error wins until it is cleared, so the cause is not hidden by the errors
    // that follow from it.
    if (m->system.error_latched != 0) {
        vel_log(m->log(), VEL_LOGLEVEL_WARNING, "Won't override error (%s) with (%s)\n",
                error_name(m->system.system_error), error_name(code));
        return;
    }
    // Sleeping only fills an empty place. It is neither latched nor a reason to switch off, so a
    // later error can replace it and the card can start again after the wake.
    if (code == VEK_SYSTEM_ERROR_SLEEPING) {
        if (m->system.system_error == 0) {
            m->system.system_error = code;
            tell(m, VEK_SERVER_MESSAGE_STATE, requester);
        }
        return;
    }
    m->system.error_latched = 1;
    // A lost interface while running keeps the switch on, so the card starts
    // again when the interface returns; a retry keeps it on by design.
    const bool keep_on = (m->state == VEK_RUNNING && code == VEK_SYSTEM_ERROR_INVALID_CONFIG) ||
                         m->state == VEK_RECOVERING;
    // Anywhere else the error turns the switch off, and switch_off saves that when saving is on.
    // The card then waits for someone to switch it on instead of failing again in a loop.
    if (!keep_on) {
        switch_off(m, requester);
    }
    vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s\n", vek_system_error_to_string(code));
    m->system.system_error = code;
    tell(m, VEK_SERVER_MESSAGE_STATE, requester);
}

// The milder way to show an error: no latch and no switch-off, so the card goes on running and a
// later vek_manager_set_system_error may replace the code. NONE is ignored, so this function
// cannot clear anything.
void vek_manager_report_system_error(vek_manager* m, uint16_t code, vek_server_client* requester) {
    if (m == nullptr || code == VEK_SYSTEM_ERROR_NONE || code == m->system.system_error) {
        return;
    }
    // A latched error or the sleeping one says why the card does not run,
    // which is what the windows show first.
    if (m->system.error_latched != 0 || m->system.system_error == VEK_SYSTEM_ERROR_SLEEPING) {
        vel_log(m->log(), VEL_LOGLEVEL_WARNING, "Won't override error (%s) with (%s)\n",
                error_name(m->system.system_error), error_name(code));
        return;
    }
    vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s\n", vek_system_error_to_string(code));
    m->system.system_error = code;
    tell(m, VEK_SERVER_MESSAGE_STATE, requester);
}

void vek_manager_update_derived_config(vek_manager* m) {
    if (m == nullptr) {
        return;
    }
    vek_derived_config derived{};
    if (can_run(m)) {
        derive(m, &m->config(), &derived);
    }
    if (derived.interface_index == 0) {
        // This is where a running card notices that its interface has gone. The error leads the
        // next state check to nothing by itself: what stops the card is that can_run is now false.
        if (m->state == VEK_RUNNING) {
            vek_manager_set_system_error(m, VEK_SYSTEM_ERROR_INVALID_CONFIG, nullptr);
        }
        // Drops any other field that was filled beside a zero index, so that the comparison below
        // sees one single form of "no interface" and the clients are not told twice.
        derived = vek_derived_config{};
    }
    if (!vek_derived_config_is_equal(&derived, &m->system.derived)) {
        m->system.derived = derived;
        tell(m, VEK_SERVER_MESSAGE_STATE, nullptr);
    }
}

vel_error_t vek_manager_update_options(vek_manager* m) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vek_options options{};
    vek_manager_platform_init_options(&options, m->log());
    std::vector<vel_interface> interfaces;
    vel_error_t err = m->parts.interfaces->list(m->env, &interfaces);
    // The new set is built in a local variable, so a failed listing leaves the previous options in
    // force.
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    for (const vel_interface& candidate : interfaces) {
        // Only accepted interfaces count towards the capacity, since the excluded ones are skipped
        // before they take a row. Interfaces beyond it are left out without an error.
        if (options.num_interfaces >= VEK_LIST_CAPACITY) {
            break;
        }
        // A zero address means "no interface" in a configuration, so such a
        // row could never be chosen.
        if (!vek_manager_allowed_interface_type(m, candidate.kind) ||
            vel_etheraddr_is_zero(candidate.hardware_address)) {
            continue;
        }
        vek_interface& row = options.interfaces[options.num_interfaces++];
        vel_wcslcpy_from_str(row.name, candidate.name, VEK_INTERFACE_NAME_SIZE);
        std::memcpy(row.mac_address, candidate.hardware_address, VEK_MAC_ADDRESS_SIZE);
    }
    // The loaded flag makes the first set count as news even if it equals the blank one; after
    // that, an unchanged list sends nothing to the clients.
    if (m->options_loaded != 0 && vek_options_equal(&options, &m->options)) {
        return VEL_ERR_SUCCESS;
    }
    m->options = options;
    m->options_loaded = 1;
    tell(m, VEK_SERVER_MESSAGE_OPTIONS, nullptr);
    return VEL_ERR_SUCCESS;
}

// Replaces each value that the option set does not list by the first entry of its list, and
// answers 1 if it replaced at least one. The options must be filled beforehand, as entry 0 is
// taken without looking at a count. The interface is not checked here;
// vek_manager_is_runnable_config does that.
int vek_manager_validate_config(vek_manager* m, vek_config* config) {
    if (m == nullptr || config == nullptr) {
        return 0;
    }
    const vek_options& o = m->options;
    int replaced = 0;
    if (!vek_options_has_channel_count(&o, config->channel_count)) {
        config->channel_count = o.channel_counts[0];
        replaced = 1;
    }
    if (!vek_options_has_sample_rate(&o, config->sample_rate)) {
        config->sample_rate = o.sample_rates[0].rate;
        replaced = 1;
    }
    if (!vek_options_has_sample_format(&o, config->sample_format)) {
        config->sample_format = o.sample_formats[0];
        replaced = 1;
    }
    if (!vek_options_has_latency(&o, config->latency)) {
        vek_config_set_latency(config, o.latencies[0].name);
        replaced = 1;
    }
    return replaced;
}

void vek_manager_on_platform_state_changed(vek_manager* m, const vek_platform_report& report) {
    if (m == nullptr) {
        return;
    }
    // Raised as it stands, none included: the platform's report of no error
    // is what clears one it reported before (an interface that came back).
    // Not the sleeping error, which is the power monitor's: the engine that
    // ends as the machine goes to sleep reports no error, and the clients
    // would see the card idle rather than asleep. The wake clears it.
    const bool asleep = m->sleeping != 0 && m->system.system_error == VEK_SYSTEM_ERROR_SLEEPING;
    // Any other code still goes through during sleep, and it can replace the sleeping error
    // because that one is not latched.
    if (!(asleep && report.system_error == VEK_SYSTEM_ERROR_NONE)) {
        vek_manager_set_system_error(m, report.system_error, nullptr);
    }
    // A failed entry shows in the system error it raised: nobody to answer here.
    (void)vek_manager_to_state(m, vek_manager_check_state(m), nullptr);
}

bool vek_manager_is_running(const vek_manager* m) {
    return m != nullptr && m->state == VEK_RUNNING;
}

bool vek_manager_is_runnable_config(vek_manager* m, const vek_config* config) {
    // The cheap tests come first, and the interfaces are listed only when all of them pass. While
    // the machine sleeps no configuration is runnable, which is what takes a running card down at
    // the next state check.
    if (m == nullptr || config == nullptr || m->options_loaded == 0 || m->sleeping != 0 ||
        m->system.device_name[0] == 0 || !options_list_mac(m, config->interface.mac_address)) {
        return false;
    }
    // The option set may be older than the machine's present state, so a listed address must also
    // be found in a new listing.
    vek_derived_config derived{};
    derive(m, config, &derived);
    return derived.interface_index != 0;
}

void vek_manager_set_config_lock_flag(vek_manager* m, uint16_t flags,
                                      vek_server_client* requester) {
    // Adds bits and keeps those that are set, so several reasons can hold the lock at the same
    // time. The cast is needed because the OR is computed as an int.
    set_config_lock_flags(m, static_cast<uint16_t>(m->system.config_lock_flags | flags),
                          requester);
}

void vek_manager_clear_config_lock_flag(vek_manager* m, uint16_t flags,
                                        vek_server_client* requester) {
    // Removes only the given bits: a mask of 5 with flag 1 cleared leaves 4, and the configuration
    // stays locked for the other reason.
    set_config_lock_flags(m, static_cast<uint16_t>(m->system.config_lock_flags & ~flags),
                          requester);
}

// Sleeping is left out because it passes with the wake and does not switch the card off.
bool vek_manager_is_fatal_error(uint16_t code) {
    return code != VEK_SYSTEM_ERROR_NONE && code != VEK_SYSTEM_ERROR_SLEEPING;
}

// Answers 1 only when a new identifier was made, which tells the caller to save. An identifier
// already set and a failed attempt both give 0.
int vek_manager_init_uuid_if_unset(vek_manager* m) {
    if (m == nullptr || !vek_garvel_config_uuid_is_unset(m->garvel_config.get())) {
        return 0;
    }
    return vek_garvel_config_init_uuid(m->garvel_config.get()) == VEL_ERR_SUCCESS ? 1 : 0;
}

bool vek_manager_allowed_interface_type(const vek_manager* m, uint32_t kind) {
    return m != nullptr && vek_interface_kind_allowed(m->settings.allow_virtual_interfaces,
                                                      m->settings.allow_wireless_interfaces, kind);
}

// --- Accessors ----------------------------------------------------------------------------

vel_env* vek_manager_get_env(vek_manager* m) {
    // This and the accessors below accept a null manager. The pointers they return are borrowed:
    // the manager or its parts keep ownership, and none may be used after vek_manager_delete.
    return m != nullptr ? m->env : nullptr;
}

const vek_manager_config* vek_manager_get_config(const vek_manager* m) {
    return m != nullptr ? &m->settings : nullptr;
}

vek_manager_runtime* vek_manager_get_runtime(vek_manager* m) {
    return m != nullptr ? m->runtime.get() : nullptr;
}

vek_manager_keepalives* vek_manager_get_keepalives(vek_manager* m) {
    return m != nullptr ? m->keepalives.get() : nullptr;
}

const vek_info* vek_manager_get_system_info(const vek_manager* m) {
    return m != nullptr ? &m->info : nullptr;
}

const vek_options* vek_manager_get_system_options(const vek_manager* m) {
    return m != nullptr ? &m->options : nullptr;
}

const vek_config* vek_manager_get_system_config(const vek_manager* m) {
    return m != nullptr ? &m->system.config : nullptr;
}

const vek_state* vek_manager_get_system_state(const vek_manager* m) {
    // Points at the live state, so later changes show through it; a caller that wants to compare
    // before and after has to copy.
    return m != nullptr ? &m->system : nullptr;
}

const char* vek_manager_get_device_name(const vek_manager* m) {
    return m != nullptr ? m->system.device_name : nullptr;
}

vek_platform_layer* vek_manager_get_platform(vek_manager* m) {
    return m != nullptr ? m->platform.get() : nullptr;
}

vek_publisher* vek_manager_get_halvex(vek_manager* m) {
    return m != nullptr ? m->halvex.get() : nullptr;
}

const vek_derived_config* vek_manager_get_derived_config(const vek_manager* m) {
    return m != nullptr ? &m->system.derived : nullptr;
}

vek_garvel_config* vek_manager_get_garvel_config(vek_manager* m) {
    return m != nullptr ? m->garvel_config.get() : nullptr;
}

vek_domain_shim* vek_manager_get_garvel_shim(vek_manager* m) {
    return m != nullptr ? m->shim.get() : nullptr;
}

void* vek_manager_get_garvel_shim_proxy(vek_manager* m) {
    // Null while no shim is held. The shim is destroyed on every stop, so a proxy must be asked
    // for again after a restart and not kept.
    return m != nullptr && m->shim ? m->shim->proxy() : nullptr;
}

const char* vek_manager_get_log_path(const vek_manager*) {
    return vek_manager_platform_get_log_path();
}

vek_manager_state vek_manager_get_state(const vek_manager* m) {
    // A null manager is reported as ALLOCATED, the state in which nothing has been initialised.
    return m != nullptr ? m->state : VEK_ALLOCATED;
}

const vek_interface* vek_manager_get_configured_interface(const vek_manager* m) {
    // The result is a row of the option set, not the configuration's own copy, so
    // vek_manager_update_options can change what it points at. It is null when no interface is
    // chosen or when the chosen one is not among the options.
    if (m == nullptr || vel_etheraddr_is_zero(m->config().interface.mac_address)) {
        return nullptr;
    }
    return vek_options_interface_with_mac_address(&m->options, m->config().interface.mac_address);
}

vek_interface_source* vek_manager_get_interfaces(vek_manager* m) {
    return m != nullptr ? m->parts.interfaces.get() : nullptr;
}
