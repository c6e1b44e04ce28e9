// What changes the manager from outside its state machine: configuration
// and error requests, renames and credentials, network changes, sleep and
// wake, the monitoring tick and the domain shim's reports.
#include <cstring>

#include "libs/lib_vrcp/vrcp.h"
#include "platform/vel_filesys.h"
#include "platform/vel_interface.h"
#include "platform/vel_util.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/vek_manager_internal.h"
#include "vek_manager/vek_service_config.h"

using namespace vek_manager_detail;

namespace {

constexpr const char* kSetConfigFn = "vek_manager_set_system_config";
constexpr uint32_t kDomainLocalAccessConfigurable = 3;

const char* yes_no(uint32_t value) {
    return value != 0 ? "TRUE" : "FALSE";
}

// A configuration from outside must fit the option set before any of it is
// used. Its interface is the option row with its MAC (the row's name, not
// the request's), or the current interface when the request keeps that one
// while the machine lacks it; no MAC means no interface.
vel_error_t check_incoming(vek_manager* m, vek_config* config) {
    const uint8_t* mac = config->interface.mac_address;
    if (vel_etheraddr_is_zero(mac)) {
        config->interface = vek_interface{};
    } else if (const vek_interface* row = vek_options_interface_with_mac_address(&m->options, mac)) {
        config->interface = *row;
    } else if (std::memcmp(mac, m->config().interface.mac_address, VEK_MAC_ADDRESS_SIZE) == 0) {
        config->interface = m->config().interface;
    } else {
        return VEL_ERR_INVALIDDATA;
    }
    return vek_config_validate_values(config, &m->options) != 0 ? VEL_ERR_SUCCESS
                                                                : VEL_ERR_INVALIDDATA;
}

// Whether the stored configuration is unread: its read at start failed, and
// what the manager holds are the defaults it fell back to.
bool store_unread(const vek_manager* m) {
    return m->settings.save_settings != 0 &&
           vek_garvel_config_get_store_error(m->garvel_config.get()) != VEL_ERR_SUCCESS;
}

// While the stored configuration is unread, a change that would save reads
// it first, so that no save writes the defaults over what is stored and no
// change is answered as done and then lost. Once it reads, the manager
// holds the stored configuration, lock and domain UUID, and the windows see
// it; the state machine is the caller's to follow. SUCCESS when it is read
// (or was), the store's error when it still cannot be: the change is then
// refused before any of it holds. The card never runs while it is unread:
// the defaults name no interface, and switching on comes here first.
vel_error_t read_unread_store(vek_manager* m, vek_server_client* requester) {
    if (!store_unread(m)) {
        return VEL_ERR_SUCCESS;
    }
    vek_garvel_config* garvel = m->garvel_config.get();
    vek_config stored{};
    vek_manager_platform_init_default_config(&stored);
    vel_error_t err =
        vek_manager_platform_reload_config(load_context(m), &stored, &m->options, garvel);
    // Refused now (NOTFOUND), the document is set aside as at start: the
    // defaults hold, and the next save replaces it. Any other failure of the
    // read, one not taken whole included, leaves the store error standing
    // (the load sets it). What the check of the stored interface returns
    // then is no failure of the read: an interface the machine lacks, or
    // cannot be asked about now, stays as stored.
    if (vek_garvel_config_get_store_error(garvel) != VEL_ERR_SUCCESS) {
        err = vek_garvel_config_get_store_error(garvel);
        vel_log(m->log(), VEL_LOGLEVEL_ERROR,
                "%s: the stored configuration still cannot be read (%s): the change is refused\n",
                "vek_manager", vel_error_get_name(err));
        return err;
    }
    if (err == VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_NOTICE, "%s: the stored configuration was read again\n",
                "vek_manager");
    }
    vek_manager_validate_config(m, &stored);
    vek_config_normalise(&stored, &m->options);
    const uint16_t mask = vek_config_compare(&stored, &m->config());
    m->config() = stored;
    set_settings_not_saved(m, 0, requester);
    tell(m, VEK_SERVER_MESSAGE_STATE, requester);
    if (mask != 0) {
        m->halvex->on_config_changed(m->config(), mask);
    }
    m->platform->set_manager_iid(m->config());
    m->platform->set_path_config(audio_path(m));
    tell_publisher_state(m);  // the domain UUID
    return VEL_ERR_SUCCESS;
}

// The fields of `mask` (vek_config_compare's bits) from `from` over *to.
void take_fields(vek_config* to, const vek_config& from, uint16_t mask) {
    if ((mask & VEK_CONFIG_CHANNEL_COUNT) != 0) {
        to->channel_count = from.channel_count;
    }
    if ((mask & VEK_CONFIG_INTERFACE) != 0) {
        to->interface = from.interface;
    }
    if ((mask & VEK_CONFIG_SAMPLE_RATE) != 0) {
        to->sample_rate = from.sample_rate;
    }
    if ((mask & VEK_CONFIG_SAMPLE_FORMAT) != 0) {
        to->sample_format = from.sample_format;
    }
    if ((mask & VEK_CONFIG_LATENCY) != 0) {
        std::memcpy(to->latency, from.latency, sizeof to->latency);
    }
    if ((mask & VEK_CONFIG_WANT_TO_RUN) != 0) {
        to->want_to_run = from.want_to_run;
    }
    if ((mask & VEK_CONFIG_PULLUP) != 0) {
        to->pullup = from.pullup;
    }
}

// The state the configuration now asks for.
vel_error_t follow_config(vek_manager* m, vek_server_client* requester) {
    vek_manager_update_derived_config(m);
    return vek_manager_to_state(m, vek_manager_check_state(m), requester);
}

// A running change that failed: the card is off and the error shown, and the
// state follows, so the manager never stays RUNNING without its audio path.
vel_error_t dynamic_change_failed(vek_manager* m, vel_error_t err, uint16_t mask,
                                  vek_server_client* requester) {
    stop_garvel_shim(m);
    vek_manager_set_system_error(m, platform_failure_error(m), requester);
    switch_off(m, requester);
    char text[513];
    vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Error updating VEK with changes 0x%08x: %s\n",
            kSetConfigFn, static_cast<unsigned>(mask), vel_error_message(err, text));
    // The update's own error is the one to report.
    (void)vek_manager_to_state(m, vek_manager_check_state(m), requester);
    return err;
}

}  // namespace

vel_error_t vek_manager_set_system_config(vek_manager* m, const vek_config* given,
                                          vek_server_client* requester) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m->state == VEK_ALLOCATED || m->state == VEK_INITIALISED) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR,
                "%s: Error setting system config: manager not ready (state=%s)\n", kSetConfigFn,
                vek_manager_state_to_string(m->state));
        return VEL_ERR_INVALIDSTATE;
    }
    vek_config next{};
    if (given != nullptr) {
        next = *given;
        vek_config_normalise(&next, &m->options);
        vel_error_t err = check_incoming(m, &next);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(m->log(), VEL_LOGLEVEL_ERROR,
                    "%s: Error setting system config: not one the service offers\n", kSetConfigFn);
            vek_log_config(m->log(), VEL_LOGLEVEL_ERROR, "  ", &next);
            return err;
        }
    } else {
        // The defaults go over what is stored, not over the defaults that a
        // failed read left in memory (which would compare equal and be lost).
        vel_error_t err = read_unread_store(m, requester);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        vek_manager_platform_init_default_config(&next);
        vek_manager_validate_config(m, &next);
    }

    uint16_t mask = vek_config_compare(&next, &m->config());
    if (store_unread(m)) {
        // The request is a whole configuration made from the defaults the
        // windows saw: what it changes there goes over the stored one, and
        // its want-to-run always does. The windows show the card off while
        // it cannot run, so a request asks to switch it on only where the
        // user did; a card stored on is not switched on by another change.
        // Even a request that changes nothing they see is read first:
        // answered as done, it would be lost at the next start.
        const uint16_t asked = static_cast<uint16_t>(mask | VEK_CONFIG_WANT_TO_RUN);
        vel_error_t err = read_unread_store(m, requester);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        vek_config merged = m->config();
        take_fields(&merged, next, asked);
        vek_config_normalise(&merged, &m->options);
        err = check_incoming(m, &merged);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(m->log(), VEL_LOGLEVEL_ERROR,
                    "%s: Error setting system config: not one the service offers over the "
                    "stored configuration\n",
                    kSetConfigFn);
            vek_log_config(m->log(), VEL_LOGLEVEL_ERROR, "  ", &merged);
            (void)follow_config(m, requester);  // the refusal is the answer
            return err;
        }
        next = merged;
        mask = vek_config_compare(&next, &m->config());
        if (mask == 0) {
            return follow_config(m, requester);
        }
    } else if (mask == 0) {
        // The same change asked again, after its save failed, is the user's
        // way to try the save again: memory already holds it, so nothing
        // else of a change runs. The reply's state says whether it is saved.
        if (m->system.settings_not_saved != 0) {
            (void)save_config(m, requester);  // logged there
        }
        return VEL_ERR_SUCCESS;
    }
    if (m->system.config_lock_flags != 0) {
        const uint16_t allowed =
            static_cast<uint16_t>(m->info.dynamic_config_flags | VEK_CONFIG_WANT_TO_RUN);
        if ((mask & ~allowed) != 0) {
            vel_log(m->log(), VEL_LOGLEVEL_ERROR,
                    "%s: Error setting system config: invalid state for config modifications "
                    "0x%04x state=%s, dynamic_config_flags=0x%08x)\n",
                    kSetConfigFn, static_cast<unsigned>(mask),
                    vek_manager_state_to_string(m->state), static_cast<unsigned>(allowed));
            return VEL_ERR_INVALIDSTATE;
        }
    }
    const bool dynamic = m->state == VEK_RUNNING && (mask & VEK_CONFIG_WANT_TO_RUN) == 0;
    uint16_t pending = VEK_SYSTEM_ERROR_NONE;
    if (!dynamic && next.want_to_run != 0 && m->config().want_to_run == 0 &&
        take_running_lock(m) != VEL_ERR_SUCCESS) {
        pending = VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING;
    }

    m->config() = next;
    if (m->config().want_to_run == 0) {
        m->platform->release_pelix_lock();
    }
    if (pending != VEK_SYSTEM_ERROR_NONE) {
        switch_off(m, requester);
        vek_manager_set_system_error(m, pending, requester);
        stop_garvel_shim(m);
    }
    tell(m, VEK_SERVER_MESSAGE_STATE, requester);
    m->halvex->on_config_changed(m->config(), mask);
    // Logged there: the change holds in memory, the windows are told it is
    // not saved, and the next save writes it.
    (void)save_config(m, requester);
    m->platform->set_manager_iid(m->config());

    if (!dynamic) {
        return follow_config(m, requester);
    }
    vel_error_t err = m->platform->update_vek(audio_path(m));
    if (err != VEL_ERR_SUCCESS) {
        return dynamic_change_failed(m, err, mask, requester);
    }
    tell_publisher_state(m);
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_clear_system_error(vek_manager* m, vek_server_client* requester) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m->state == VEK_ALLOCATED || m->state == VEK_INITIALISED) {
        return VEL_ERR_INVALIDSTATE;
    }
    clear_error(m, requester);
    return VEL_ERR_SUCCESS;
}

void vek_manager_update_device_name_change(vek_manager* m, vek_server_client* requester) {
    if (m == nullptr) {
        return;
    }
    tell(m, VEK_SERVER_MESSAGE_NAME, requester);
    const char* name = m->halvex->device_name();
    if (name != nullptr && m->shim) {
        m->shim->set_friendly_name(name);
    }
}

vel_error_t vek_manager_clear_domain_credentials(vek_manager* m) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m->state == VEK_RUNNING) {
        vel_log(m->log(), VEL_LOGLEVEL_WARNING, "%s: Unable to clear credentials, VEK is running.\n",
                "vek_manager_clear_domain_credentials");
        return VEL_ERR_INVALIDSTATE;
    }
    vel_log(m->log(), VEL_LOGLEVEL_NOTICE, "%s: Clearing credentials\n",
            "vek_manager_clear_domain_credentials");
    const vel_error_t err = vek_garvel_shim_clear_credentials(m->log());
    if (err != VEL_ERR_SUCCESS) {
        // The reply's status says it to the window that asked; the system
        // error is what every window shows, so the user learns that the
        // device may still reach the domain manager. Only reported: a card
        // waiting for its interface or recovering keeps its switch on.
        vek_manager_report_system_error(m, VEK_SYSTEM_ERROR_GARVEL_CREDENTIALS, nullptr);
    }
    return err;
}

// --- Network, power and monitoring --------------------------------------------------------

void vek_manager_on_interface_change(int cause, vel_interface_handle* handle, uint32_t) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* m = static_cast<vek_manager*>(vel_interface_handle_user(handle));
    vel_log(m->log(), VEL_LOGLEVEL_NOTICE, "%s: event INTERFACE_CHANGE\n",
            "vek_manager_on_interface_change");
    vek_manager_on_networks_changed(m);
}

void vek_manager_on_networks_changed(vek_manager* m) {
    if (m == nullptr || m->state == VEK_ALLOCATED || m->state == VEK_INITIALISED) {
        return;
    }
    vek_manager_update_options(m);
    vek_interface& configured = m->config().interface;
    vek_config_set_interface_ext(&m->config(), &m->options, configured.mac_address,
                                 configured.name, 0);
    vek_manager_update_derived_config(m);
    if (m->shim) {
        m->shim->on_network_changed(m->system.derived);
    }
    m->platform->set_manager_iid(m->config());
    // What the running path launches again follows the machine's interfaces.
    m->platform->set_path_config(audio_path(m));
    m->platform->on_networks_changed();
    // A failed entry shows in the system error it raised: nobody to answer here.
    (void)vek_manager_to_state(m, vek_manager_check_state(m), nullptr);
}

void vek_manager_on_power_state_changed(vel_power_state_monitor* monitor) {
    auto* m = static_cast<vek_manager*>(vel_power_state_monitor_get_context(monitor));
    if (m == nullptr) {
        return;
    }
    const vel_power_state power = vel_power_state_monitor_get_state(monitor);
    const uint32_t want = m->config().want_to_run;
    vel_log(m->log(), VEL_LOGLEVEL_NOTICE, "%s: state=%s want_to_run=%s sleeping=%s power_state=%u\n",
            "vek_manager_on_power_state_changed", vek_manager_state_to_string(m->state),
            yes_no(want), yes_no(m->sleeping), static_cast<unsigned>(power));
    m->server->set_sleeping(power == VEL_POWER_STATE_ASLEEP);
    const uint32_t sleeping =
        power == VEL_POWER_STATE_ASLEEP || power == VEL_POWER_STATE_WAKING ? 1 : 0;
    m->halvex->set_sleeping(sleeping != 0);
    if (sleeping == m->sleeping) {
        return;
    }
    m->sleeping = sleeping;
    m->sleep_deferred = false;  // a wake: the sleep that waited is over
    if (sleeping != 0) {
        m->sleep_count++;
        if (want == 0) {
            return;
        }
        vel_log(m->log(), VEL_LOGLEVEL_INFO, "%s: going to sleep (stopping VEK)!\n",
                "vek_manager_on_power_state_changed");
        if (m->system.system_error != VEK_SYSTEM_ERROR_SLEEPING) {
            if (m->system.error_latched != 0) {
                const char* current = vek_system_error_name(m->system.system_error);
                const char* asleep = vek_system_error_name(VEK_SYSTEM_ERROR_SLEEPING);
                vel_log(m->log(), VEL_LOGLEVEL_WARNING, "Won't override error (%s) with (%s)\n",
                        current != nullptr ? current : "?", asleep != nullptr ? asleep : "?");
            } else if (m->system.system_error == VEK_SYSTEM_ERROR_NONE) {
                m->system.system_error = VEK_SYSTEM_ERROR_SLEEPING;
                tell(m, VEK_SERVER_MESSAGE_STATE, nullptr);
            }
        }
    } else {
        m->wake_count++;
        if (want == 0) {
            return;
        }
        vel_log(m->log(), VEL_LOGLEVEL_INFO, "%s: waking up (starting VEK)!\n",
                "vek_manager_on_power_state_changed");
        clear_error(m, nullptr);
        vek_manager_update_derived_config(m);
    }
    vel_error_t err = vek_manager_to_state(m, vek_manager_check_state(m), nullptr);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: error changing state: %u!\n",
                "vek_manager_on_power_state_changed", static_cast<unsigned>(err));
    }
    // The engine and the companion programs were only asked to end: the
    // machine sleeps once they have (allow_sleep_once_stopped).
    if (sleeping != 0 && !m->platform->path_ended() &&
        vel_power_state_monitor_defer_sleep(monitor) == VEL_ERR_SUCCESS) {
        m->sleep_deferred = true;
    }
}

void vek_manager_detail::allow_sleep_once_stopped(vek_manager* m) {
    if (!m->sleep_deferred || !m->platform || !m->platform->path_ended()) {
        return;
    }
    m->sleep_deferred = false;
    vel_log(m->log(), VEL_LOGLEVEL_INFO, "%s: audio path stopped, the machine may sleep\n",
            "vek_manager_on_power_state_changed");
    (void)vel_power_state_monitor_allow_sleep(m->power.get());
}

void vek_manager_send_monitoring(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* m = static_cast<vek_manager*>(vel_timer_event_user(timer));
    const uint32_t interface_index = m->system.derived.interface_index;
    m->platform->update_stats(interface_index);
    if (m->state == VEK_RUNNING) {
        vek_monitoring_sample sample{};
        sample.interface_index = interface_index;
        sample.result =
            m->platform->get_network_utilisation(interface_index, &sample.tx_rate, &sample.rx_rate,
                                                 &sample.tx_errors, &sample.rx_errors);
        m->halvex->send_monitoring(sample);
    }
}

bool vek_manager_is_sleeping(const vek_manager* m) {
    return m != nullptr && m->sleeping != 0;
}

uint32_t vek_manager_get_sleep_count(const vek_manager* m) {
    return m != nullptr ? m->sleep_count : 0;
}

uint32_t vek_manager_get_wake_count(const vek_manager* m) {
    return m != nullptr ? m->wake_count : 0;
}

// --- Domain -------------------------------------------------------------------------------

vel_error_t vek_start_garvel_shim(vek_manager* m) {
    vel_log(m->log(), VEL_LOGLEVEL_NOTICE, "%s: Starting garvel shim.\n", "vek_start_garvel_shim");
    if (!m->parts.domain_shim) {
        return VEL_ERR_SUCCESS;  // a service without domain support
    }
    vel_error_t err = m->parts.domain_shim(m, &m->shim);
    if (err == VEL_ERR_SUCCESS && !m->shim) {
        err = VEL_ERR_NOMEMORY;
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vek_domain_start input;
    input.lock_guessing = m->lock_guessing.get();
    vek_manager_load_pin(m, &input.locked, &input.pin_record, &input.pin_record_length);
    input.preferences_folder = vek_manager_get_preferences_path();
    input.interface_name = m->config().interface.name;
    input.device_name = m->system.device_name;
    input.network_name = m->halvex->device_name();
    input.domain_uuid = vek_garvel_config_get_uuid(m->garvel_config.get());
    input.version = m->platform->info().version;
    input.network = m->system.derived;
    err = m->shim->start(input, [m](const vek_domain_event& event) {
        return vek_manager_on_domain_event(m, event);
    });
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    m->system.garvel_lock_status = m->shim->lock_status();
    vek_manager_set_garvel_enrolled(m, m->shim->enrolled_status(), m->shim->connected_status());
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_on_domain_event(vek_manager* m, const vek_domain_event& event) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    switch (event.kind) {
    case VEK_DOMAIN_EVENT_LOCK: {
        // Stored before it counts: a change that is not saved is refused.
        const vel_error_t err =
            vek_manager_save_pin(m, event.locked, event.pin_record, event.pin_record_length);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        if (event.locked != m->system.garvel_lock_status) {
            vek_manager_on_lock_status_cb(m, event.locked);
        }
        return VEL_ERR_SUCCESS;
    }
    case VEK_DOMAIN_EVENT_ENROLMENT:
        vek_manager_set_garvel_enrolled(m, event.enrolled, event.connected);
        return VEL_ERR_SUCCESS;
    case VEK_DOMAIN_EVENT_ACCESS_POLICY:
        vek_manager_set_garvel_config_update(m, event.local_access_policy);
        return VEL_ERR_SUCCESS;
    case VEK_DOMAIN_EVENT_DOMAIN_NAME:
        vek_manager_set_garvel_domain_name(m);
        return VEL_ERR_SUCCESS;
    default:
        return VEL_ERR_INVALIDPARAMETER;
    }
}

void vek_manager_on_lock_status_cb(vek_manager* m, uint32_t locked) {
    if (m == nullptr) {
        return;
    }
    m->halvex->on_lock_state_changed(locked);
    m->system.garvel_lock_status = locked;
    tell(m, VEK_SERVER_MESSAGE_STATE, nullptr);
}

void vek_manager_set_garvel_enrolled(vek_manager* m, uint32_t enrolled, uint32_t connected) {
    if (m == nullptr) {
        return;
    }
    m->halvex->on_garvel_enrollment_changed(enrolled, connected);
    m->system.kvr_enrolled_status = enrolled;
    m->system.kvr_connected_status = connected;
    if (enrolled != 0 && m->shim) {
        m->system.kvr_ip_address = m->shim->kvr_ip_address();
        vel_strlcpy(m->system.kvr_hostname, m->shim->kvr_hostname(),
                    sizeof m->system.kvr_hostname);
        const char* domain = m->shim->kvr_domain_name();
        if (domain != nullptr && domain[0] != 0) {
            vel_strlcpy(m->system.kvr_domain_name, domain, sizeof m->system.kvr_domain_name);
        }
    } else {
        m->system.kvr_ip_address = 0;
        std::memset(m->system.kvr_hostname, 0, sizeof m->system.kvr_hostname);
        std::memset(m->system.kvr_domain_name, 0, sizeof m->system.kvr_domain_name);
    }
    tell(m, VEK_SERVER_MESSAGE_STATE, nullptr);
}

void vek_manager_set_garvel_domain_name(vek_manager* m) {
    if (m == nullptr || !m->shim) {
        return;
    }
    const char* domain = m->shim->kvr_domain_name();
    if (domain != nullptr && domain[0] != 0) {
        vel_strlcpy(m->system.kvr_domain_name, domain, sizeof m->system.kvr_domain_name);
        tell(m, VEK_SERVER_MESSAGE_STATE, nullptr);
    }
}

void vek_manager_set_garvel_config_update(vek_manager* m, uint32_t local_access_policy) {
    if (m == nullptr) {
        return;
    }
    const uint32_t allow = local_access_policy == kDomainLocalAccessConfigurable ? 1 : 0;
    vek_garvel_set_allow_config_device(m->garvel_config.get(), allow);
    m->system.kvr_allow_config_status = allow;
    tell(m, VEK_SERVER_MESSAGE_STATE, nullptr);
}

void vek_manager_load_pin(vek_manager* m, uint32_t* locked, const uint8_t** record,
                          uint32_t* length) {
    const vek_garvel_config* garvel = m != nullptr ? m->garvel_config.get() : nullptr;
    const uint32_t status = vek_garvel_config_get_lock_status(garvel);
    if (locked != nullptr) {
        *locked = status;
    }
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    if (status != 0) {
        vek_garvel_config_get_pin_store(garvel, &bytes, &n);
    }
    if (record != nullptr) {
        *record = bytes;
    }
    if (length != nullptr) {
        *length = n;
    }
}

vel_error_t vek_manager_save_pin(vek_manager* m, uint32_t locked, const uint8_t* record,
                                 uint32_t length) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Built on the stored configuration, never on the defaults of a start
    // that could not read it.
    vel_error_t err = read_unread_store(m, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vek_garvel_config* garvel = m->garvel_config.get();
    // What was stored comes back when the new state cannot be saved, so the
    // next save of anything else does not write a refused change.
    vel_handle<vek_garvel_config, vek_garvel_config_delete> before;
    err = vek_garvel_config_new(before.out());
    if (err == VEL_ERR_SUCCESS) {
        err = vek_garvel_config_copy(before.get(), garvel);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vek_garvel_config_set_pin_store(garvel, locked != 0 ? record : nullptr,
                                              locked != 0 ? length : 0);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vek_garvel_config_set_lock_status(garvel, locked);
    err = save_config(m, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        // Only a failed allocation stops it, and then nothing more can be done.
        (void)vek_garvel_config_copy(garvel, before.get());
    }
    // The engine controller launched again takes the lock as it now stands.
    m->platform->set_path_config(audio_path(m));
    return err;
}

void vek_manager_set_garvel_clear_config(vek_manager* m) {
    if (m == nullptr) {
        return;
    }
    constexpr const char* fn = "vek_manager_set_garvel_clear_config";
    // The reset keeps the stored interface and switch, so it needs them;
    // without them nothing of it is done.
    if (read_unread_store(m, nullptr) != VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: vek configuration not reset\n", fn);
        return;
    }
    m->platform->stop_process_ulka();
    char path[VEK_PATH_SIZE];
    if (vek_manager_path_in(vek_manager_get_preferences_path(), "com.velmorin.pelix.ulka.conf",
                            path, sizeof path) != VEL_ERR_SUCCESS ||
        vel_filesys_delete_file(path) != VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to remove ulka.conf\n", fn);
    }
    if (vek_manager_platform_reset_config(&m->config()) != VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to reset vek configuration\n", fn);
    }
    if (save_config(m, nullptr) != VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to save vek configuration\n", fn);
    }
    if (m->platform->update_vek(audio_path(m)) != VEL_ERR_SUCCESS) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: Failed to update vek\n", fn);
    }
}

// --- Renaming -----------------------------------------------------------------------------

vel_error_t vek_manager_set_device_name(vek_manager* m, const char* name) {
    if (m == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The new name comes back through the publisher once the listener has
    // applied it; the manager's own name stays until then.
    const int sent = vrcp_send_node_relabel(m->parts.relabel_host.c_str(),
                                            m->parts.relabel_service.c_str(), name);
    if (sent == VRCP_RELABEL_INVALID_LABEL) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (sent != VRCP_RELABEL_SENT) {
        vel_log(m->log(), VEL_LOGLEVEL_ERROR, "%s: relabel request not sent (%d)\n",
                "vek_manager_set_device_name", sent);
        return VEL_ERR_FAULT;
    }
    return VEL_ERR_SUCCESS;
}
