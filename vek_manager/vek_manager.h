// The service core: the manager that owns every component of vekd, holds
// the state the settings application shows, and runs the state machine that
// starts and stops the audio path (driver, companion programs, engine): the
// card runs while the user wants it to and it can run (a listed interface
// that the machine has, a device name, the machine awake).
//
// States: ALLOCATED (vek_manager_new) -> INITIALISED (_initialise) -> READY
// (_start) -> STARTING <-> STOPPING, RUNNING, RECOVERING as the facts change
// -> INITIALISED (_stop) -> ALLOCATED (_terminate). A driver start that
// fails without a client asking for it (a wake, a network change, a retry)
// is retried through RECOVERING three times, one retry timeout apart; every
// other failure returns the card to READY with the user's switch off and the
// error latched until the user clears it or the card runs again.
//
// Configuration lock: bit 0 of the state's config-lock flags is set on
// entering STARTING and cleared on entering READY, so it stays set while the
// audio path starts, runs and stops. While it is set only the dynamic
// changes (channel count, sample rate, sample format, pull-up) and switching
// on or off are accepted; a latency or interface change is refused with
// INVALIDSTATE, which the settings link answers with status 0x102. The
// settings window therefore offers those two only while the bit is clear.
//
// Requests from outside (the settings link, the publisher's remote changes)
// are checked against the option set before anything is stored: a
// configuration that does not fit is refused with INVALIDDATA (status
// 0x101), and the interface is always the option row with the request's
// MAC address, so nothing unchecked reaches the driver or a command line.
//
// Settings not saved: the state's flag is set when the stored configuration
// could not be read at start (not when it was refused and set aside) and
// when a save fails, and cleared when a save succeeds or the document is
// read again; no clearing of the system error touches it. While the
// document is unread, each change that would save (a configuration, even
// one equal to what memory holds, a lock, the domain's reset) reads it again
// first, with one look for its interface and no wait: the change then goes
// over what is stored (of a configuration, its want-to-run and the fields in
// which it differs from the defaults in memory), or, where it still cannot
// be read, it is refused with the store's error before any of it holds. The
// card cannot run meanwhile: the defaults name no interface.
//
// Ownership: vek_manager_new's caller owns the manager and frees it with
// vek_manager_delete. The manager owns its components (vek_manager_parts.h)
// and frees them in reverse order of making; the runtime, which all of them
// use, is made first and freed last. Threads: every function here runs on
// the service's loop thread, the thread that calls vek_manager_step; the
// callbacks of the platform layer, the power monitor, the interface
// notification and the timers arrive there too.
#pragma once

#include <cstdint>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "platform/vel_power.h"
#include "platform/vel_time.h"
#include "vek_manager/base/vek_base.h"
#include "vek_manager/vek_garvel_config.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_manager_keepalives.h"
#include "vek_manager/vek_manager_parts.h"
#include "vek_manager/vek_manager_runtime.h"

typedef uint32_t vek_manager_state;
enum : vek_manager_state {
    VEK_ALLOCATED = 0,
    VEK_INITIALISED = 1,
    VEK_READY = 2,
    VEK_STARTING = 3,
    VEK_STOPPING = 4,
    VEK_RUNNING = 5,
    VEK_RECOVERING = 6,
};
// "VEK_ALLOCATED" ... "VEK_RECOVERING", "?" otherwise.
const char* vek_manager_state_to_string(vek_manager_state state);

struct vek_manager;

// --- Life cycle ---------------------------------------------------------------------------

// With the service's own parts (vek_manager_default_parts).
vel_error_t vek_manager_new(vel_env* env, vek_manager** out);
// Makes the runtime, the platform layer, the keepalive server, the GUI
// control server, the publisher, the power monitor and the domain
// configuration, in this order; on failure nothing is left.
vel_error_t vek_manager_new_with_parts(vel_env* env, const vek_manager_parts& parts,
                                       vek_manager** out);
// Only in ALLOCATED (else INVALIDSTATE). A failure leaves it ALLOCATED.
vel_error_t vek_manager_initialise(vek_manager* manager, const vek_manager_config* settings);
// Only in INITIALISED (else INVALIDSTATE): builds the option set, loads the
// stored configuration (the defaults when it cannot be read) and starts the
// card when it is wanted and can run.
[[nodiscard]] vel_error_t vek_manager_start(vek_manager* manager);
// One step of the runtime waiting at most `wait` ({1 s, 0} when null);
// logs each new longest step and steps of 2 s or more.
vel_error_t vek_manager_step(vek_manager* manager, const vel_utime* wait);
// Stops the domain shim and the audio path; STARTING, RUNNING and READY
// become INITIALISED.
void vek_manager_stop(vek_manager* manager);
// Stops, then takes back everything initialise set up; state ALLOCATED.
void vek_manager_terminate(vek_manager* manager);
void vek_manager_delete(vek_manager* manager);  // null accepted

// --- State machine ------------------------------------------------------------------------

// The target for these facts (the transition table); *reason, when given,
// the text logged for the row (null for rows without one).
vek_manager_state vek_manager_target_state(vek_manager_state state, bool want_to_run,
                                           bool can_run, vek_platform_state platform,
                                           const char** reason);
vek_manager_state vek_manager_check_state(vek_manager* manager);
// Leaves the state, enters the target and any state its entry chains to;
// the first entry action's result.
[[nodiscard]] vel_error_t vek_manager_to_state(vek_manager* manager, vek_manager_state target,
                                               vek_server_client* requester);
void vek_manager_set_system_error(vek_manager* manager, uint16_t code,
                                  vek_server_client* requester);
// An error the windows are told of that says nothing about the card: it
// leaves the switch and the stored configuration as they are and does not
// latch, so the next error of the card takes its place. A latched or the
// sleeping error stays.
void vek_manager_report_system_error(vek_manager* manager, uint16_t code,
                                     vek_server_client* requester);
void vek_manager_update_derived_config(vek_manager* manager);
vel_error_t vek_manager_update_options(vek_manager* manager);
// Replaces each value the option set does not offer by its list's first
// entry; 1 when anything was replaced.
int vek_manager_validate_config(vek_manager* manager, vek_config* config);
// The audio path's report of its state and system error.
void vek_manager_on_platform_state_changed(vek_manager* manager, const vek_platform_report& report);
bool vek_manager_is_running(const vek_manager* manager);
// The can-run rule for a configuration.
bool vek_manager_is_runnable_config(vek_manager* manager, const vek_config* config);
void vek_manager_set_config_lock_flag(vek_manager* manager, uint16_t flags,
                                      vek_server_client* requester);
void vek_manager_clear_config_lock_flag(vek_manager* manager, uint16_t flags,
                                        vek_server_client* requester);
// Every non-zero error but 0x102 (sleeping).
bool vek_manager_is_fatal_error(uint16_t code);
// A new domain UUID when none is set (all zero); 1 when one was made.
int vek_manager_init_uuid_if_unset(vek_manager* manager);
bool vek_manager_allowed_interface_type(const vek_manager* manager, uint32_t kind);

// --- Requests and events ------------------------------------------------------------------

// A new configuration from the settings link (null: the defaults) or the
// publisher (requester null). INVALIDSTATE before start and for a change
// the configuration lock forbids, INVALIDDATA for a configuration the option
// set does not offer (also over the stored configuration read again); the
// store's error while the stored configuration cannot be read; otherwise
// the outcome of the state change or of the in-place update it leads to.
// One equal to what memory holds does nothing but save it again where its
// save failed, and answers SUCCESS either way: the state says whether it
// is saved.
[[nodiscard]] vel_error_t vek_manager_set_system_config(vek_manager* manager,
                                                        const vek_config* config,
                                                        vek_server_client* requester);
vel_error_t vek_manager_clear_system_error(vek_manager* manager, vek_server_client* requester);
// Asks the relabel listener on localhost port 4440 to rename the device;
// INVALIDPARAMETER for a name that is no valid label, FAULT when it cannot
// be sent. The new name comes back through the publisher.
vel_error_t vek_manager_set_device_name(vek_manager* manager, const char* name);
void vek_manager_update_device_name_change(vek_manager* manager, vek_server_client* requester);
// INVALIDSTATE while RUNNING. A file that cannot be removed gives that
// failure and reports VEK_SYSTEM_ERROR_GARVEL_CREDENTIALS to every window,
// the card's switch untouched.
vel_error_t vek_manager_clear_domain_credentials(vek_manager* manager);
void vek_manager_on_networks_changed(vek_manager* manager);
void vek_manager_on_interface_change(int cause, vel_interface_handle* handle, uint32_t mask);
void vek_manager_on_power_state_changed(vel_power_state_monitor* monitor);
void vek_manager_send_monitoring(int cause, vel_timer_event* timer);
bool vek_manager_is_sleeping(const vek_manager* manager);
uint32_t vek_manager_get_sleep_count(const vek_manager* manager);
uint32_t vek_manager_get_wake_count(const vek_manager* manager);

// The domain shim: made and started from the stored lock, and its events.
vel_error_t vek_start_garvel_shim(vek_manager* manager);
// LOCK saves the new lock (its error refuses the change) and tells the
// windows and the publisher when the status changed; the other kinds reach
// the functions below.
vel_error_t vek_manager_on_domain_event(vek_manager* manager, const vek_domain_event& event);
void vek_manager_on_lock_status_cb(vek_manager* manager, uint32_t locked);
void vek_manager_set_garvel_enrolled(vek_manager* manager, uint32_t enrolled,
                                     uint32_t connected);
void vek_manager_set_garvel_domain_name(vek_manager* manager);
// The device may be configured from the domain when the proxy's local
// access policy is 3.
void vek_manager_set_garvel_config_update(vek_manager* manager, uint32_t local_access_policy);
void vek_manager_load_pin(vek_manager* manager, uint32_t* locked, const uint8_t** record,
                          uint32_t* length);
[[nodiscard]] vel_error_t vek_manager_save_pin(vek_manager* manager, uint32_t locked,
                                               const uint8_t* record, uint32_t length);
void vek_manager_set_garvel_clear_config(vek_manager* manager);

// --- Accessors ----------------------------------------------------------------------------

vel_env* vek_manager_get_env(vek_manager* manager);
const vek_manager_config* vek_manager_get_config(const vek_manager* manager);
vek_manager_runtime* vek_manager_get_runtime(vek_manager* manager);
vek_manager_keepalives* vek_manager_get_keepalives(vek_manager* manager);
const vek_info* vek_manager_get_system_info(const vek_manager* manager);
const vek_options* vek_manager_get_system_options(const vek_manager* manager);
const vek_config* vek_manager_get_system_config(const vek_manager* manager);
const vek_state* vek_manager_get_system_state(const vek_manager* manager);
const char* vek_manager_get_device_name(const vek_manager* manager);
vek_platform_layer* vek_manager_get_platform(vek_manager* manager);
vek_publisher* vek_manager_get_halvex(vek_manager* manager);
const vek_derived_config* vek_manager_get_derived_config(const vek_manager* manager);
vek_garvel_config* vek_manager_get_garvel_config(vek_manager* manager);
vek_domain_shim* vek_manager_get_garvel_shim(vek_manager* manager);
void* vek_manager_get_garvel_shim_proxy(vek_manager* manager);
const char* vek_manager_get_log_path(const vek_manager* manager);
vek_manager_state vek_manager_get_state(const vek_manager* manager);
// The option row of the configured interface (by its MAC), null when the
// machine does not list it: where the interface name for child programs
// comes from.
const vek_interface* vek_manager_get_configured_interface(const vek_manager* manager);
// The interface source the manager lists interfaces through.
vek_interface_source* vek_manager_get_interfaces(vek_manager* manager);
