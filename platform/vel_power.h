// The power-state monitor: tells its owner, on the owner's event-loop
// thread, when the computer goes to sleep and when it has woken, with an
// optional settle time after waking during which the state reads "waking".
//
// The system's notifications come from a power source (vel_power_source.h)
// on a thread of the source's own; the monitor records the latest one under
// its mutex, and a poll event of the environment's loop turns it into a
// state change on the loop thread. A request to sleep is acknowledged only
// after the owner's callback has run, so the owner can prepare first.
//
// Ownership: vel_power_state_monitor_new's caller owns the monitor and
// deletes it, on the loop thread, before the environment's loop goes. The
// monitor owns its source; deleting the monitor first stops the source and
// joins its thread, so no notification runs after the free.
//
// Threads: the source's thread writes only the pending notification (and
// the identifier to acknowledge) under the monitor's mutex and never logs;
// the loop thread reads them under the same mutex and owns everything else,
// logging included. The changed callback runs on the loop thread with the
// mutex held: it must not delete the monitor.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_power_source.h"
#include "platform/vel_time.h"

typedef int vel_power_state;
enum : vel_power_state {
    VEL_POWER_STATE_AWAKE = 1,
    VEL_POWER_STATE_ASLEEP = 2,
    VEL_POWER_STATE_WAKING = 3,  // the wake delay runs
};

struct vel_power_state_monitor;
typedef void (*vel_power_state_changed_fn)(vel_power_state_monitor* monitor);

// With the system's power source (on Linux the null source, which never
// notifies). wake_delay may be null or zero for none. INVALIDPARAMETER for a
// null environment or out, INVALIDDATA for an environment without a loop,
// SYSTEM when the source refuses to start; out is left unchanged on failure.
vel_error_t vel_power_state_monitor_new(vel_env* env, const vel_utime* wake_delay,
                                        vel_power_state_monitor** out);
// The same with a source of the caller's choice, which the monitor takes over
// (also on failure).
vel_error_t vel_power_state_monitor_new_with_source(vel_env* env, const vel_utime* wake_delay,
                                                    std::unique_ptr<vel_power_source> source,
                                                    vel_power_state_monitor** out);
vel_error_t vel_power_state_monitor_delete(vel_power_state_monitor* monitor);

vel_power_state vel_power_state_monitor_get_state(const vel_power_state_monitor* monitor);
void* vel_power_state_monitor_get_context(const vel_power_state_monitor* monitor);
vel_error_t vel_power_state_monitor_set_context(vel_power_state_monitor* monitor, void* context);
vel_error_t vel_power_state_monitor_set_changed_fn(vel_power_state_monitor* monitor,
                                                   vel_power_state_changed_fn fn);

// Called from the changed callback of a will-sleep (state ASLEEP): the
// sleep waits for vel_power_state_monitor_allow_sleep instead of the
// callback's return, for an owner whose preparation ends later (a child
// process that has been asked to end). The system waits no longer than its
// own timeout; a wake forgets the deferral. Loop thread only.
vel_error_t vel_power_state_monitor_defer_sleep(vel_power_state_monitor* monitor);
// Lets a deferred sleep go on; nothing when none is deferred. Loop thread only.
vel_error_t vel_power_state_monitor_allow_sleep(vel_power_state_monitor* monitor);

// The source's notification entry (message VEL_POWER_MESSAGE_*, argument the
// notification's identifier); runs on the source's thread.
void vel_power_state_monitor_proc(void* monitor, uint32_t message, intptr_t argument);
