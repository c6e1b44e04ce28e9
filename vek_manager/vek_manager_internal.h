// The manager record, shared by the state machine (vek_manager.cpp) and the
// requests and events (vek_manager_requests.cpp). Private to this module.
#pragma once

#include <memory>

#include "garvel_pdp/device/lock_server.h"
#include "platform/vel_handle.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_service_config.h"

namespace vek_manager_detail {

inline void remove_timer(vel_timer_event* timer) {
    vel_timer_event_remove(timer);
}
inline void delete_power_monitor(vel_power_state_monitor* monitor) {
    vel_power_state_monitor_delete(monitor);
}
inline void remove_interface_notify(vel_interface_handle* handle) {
    vel_interface_handle_remove(handle);
}

using runtime_handle = vel_handle<vek_manager_runtime, vek_manager_runtime_delete>;
using keepalives_handle = vel_handle<vek_manager_keepalives, vek_manager_keepalives_delete>;
using power_handle = vel_handle<vel_power_state_monitor, delete_power_monitor>;
using garvel_config_handle = vel_handle<vek_garvel_config, vek_garvel_config_delete>;
using lock_guessing_handle = vel_handle<lock_server_guessing, lock_server_guessing_delete>;
using timer_handle = vel_handle<vel_timer_event, remove_timer>;
using interface_notify_handle = vel_handle<vel_interface_handle, remove_interface_notify>;

}  // namespace vek_manager_detail

// Members that own a component are declared in the order they are made, so
// that they go in the reverse order.
struct vek_manager {
    vel_env* env = nullptr;
    vek_manager_parts parts;

    // Made by vek_manager_new.
    vek_manager_detail::runtime_handle runtime;
    std::unique_ptr<vek_platform_layer> platform;
    vek_manager_detail::keepalives_handle keepalives;
    std::unique_ptr<vek_gui_server> server;
    std::unique_ptr<vek_publisher> halvex;
    vek_manager_detail::power_handle power;
    vek_manager_detail::garvel_config_handle garvel_config;
    // What guessers of the device lock's PIN have spent, kept while the
    // service runs (every shim's lock server counts there).
    vek_manager_detail::lock_guessing_handle lock_guessing;

    // Made by vek_manager_initialise, taken back by vek_manager_terminate.
    vek_manager_detail::interface_notify_handle interface_notify;
    vek_manager_detail::timer_handle monitoring_timer;
    vek_manager_detail::timer_handle retry_timer;  // armed while a retry is due
    // Present from the STARTING entry until the audio path stops.
    std::unique_ptr<vek_domain_shim> shim;

    // What initialise brought up, for terminate (a failed initialise takes
    // back only what it made).
    bool platform_up = false;
    bool server_up = false;
    bool publisher_up = false;
    bool keepalives_up = false;

    vek_manager_state state = VEK_ALLOCATED;
    vek_manager_config settings{};
    uint32_t options_loaded = 0;
    vek_info info{};
    vek_options options{};
    vek_state system{};
    uint32_t sleeping = 0;
    uint32_t sleep_count = 0;
    // The machine's sleep waits until the audio path has ended.
    bool sleep_deferred = false;
    uint32_t wake_count = 0;
    uint32_t retry_count = 0;  // reset only by initialise
    vel_utime max_step{0, 0};

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
    vek_config& config() { return system.config; }
    const vek_config& config() const { return system.config; }
};

namespace vek_manager_detail {

// Tells the settings windows that a kind of record changed; the requester
// reads it in its reply.
void tell(vek_manager* m, vek_server_message kind, vek_server_client* requester);
// Saves the configuration with the domain configuration when the settings
// say save; the store's error (logged). The state's "settings not saved"
// follows the outcome, and the windows hear of it when it changes.
[[nodiscard]] vel_error_t save_config(vek_manager* m, vek_server_client* requester);
void set_settings_not_saved(vek_manager* m, uint32_t not_saved, vek_server_client* requester);
// What loading the stored configuration needs of the manager's parts.
vek_config_load_context load_context(vek_manager* m);
// When the card is switched on: switches it off, tells the windows, saves;
// the running lock is given up in any case.
void switch_off(vek_manager* m, vek_server_client* requester);
// Clears the system error and its latch, telling the windows when it changed.
void clear_error(vek_manager* m, vek_server_client* requester);
void set_recovering(vek_manager* m, uint32_t recovering, vek_server_client* requester);
void stop_garvel_shim(vek_manager* m);
// The link facts of a configuration's interface as the machine has it now.
void derive(vek_manager* m, const vek_config* config, vek_derived_config* out);
// The platform layer's system error of a failure it reported; a failure
// without one is shown as a manager error, never as success.
uint16_t platform_failure_error(vek_manager* m);
// Takes the running lock; ALREADY counts as taken.
vel_error_t take_running_lock(vek_manager* m);
// The audio path as the configuration, the option set, the device lock and
// the machine's interfaces give it now.
vek_audio_path_config audio_path(vek_manager* m);
// What the publisher is told of the manager's state, and what it asks.
void tell_publisher_state(vek_manager* m);
void on_publisher_event(vek_manager* m, const vek_publisher_event& event);
// After each step: a sleep that waits for the audio path goes on once it has ended.
void allow_sleep_once_stopped(vek_manager* m);

}  // namespace vek_manager_detail
