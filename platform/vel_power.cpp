#include "platform/vel_power.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_print.h"

struct vel_power_state_monitor {
    vel_env* env;
    vel_poll_event* poll;
    vel_timer_event* wake_timer;  // only while the wake delay runs
    vel_power_state_changed_fn changed_fn;
    void* context;
    vel_utime wake_delay;
    vel_power_state state;  // loop thread only
    std::unique_ptr<vel_power_source> source;

    // Guards the fields below: the source's thread writes them, the loop thread reads them.
    std::mutex mutex;
    int pending;  // 0 none yet, 1 has woken, 2 will sleep: a level, not a queue
    intptr_t sleep_id;
    intptr_t allowed_id;  // the will-sleep handled last (allowed or deferred); loop thread only
    bool defer_asked;      // by the callback running now; loop thread only
    bool deferred;         // sleep_id waits for allow_sleep; loop thread only
    uint32_t last_message;
    uint32_t unlogged;  // notifications since the loop thread last logged
    uint32_t source_lost;  // the source's standing changes, not yet logged
    uint32_t source_back;
};

namespace {

constexpr int kPendingNone = 0;
constexpr int kPendingWoken = 1;
constexpr int kPendingWillSleep = 2;

void notify_changed(vel_power_state_monitor* m) {
    if (m->changed_fn != nullptr) {
        m->changed_fn(m);
    }
}

void wake_delay_timeout(int cause, vel_timer_event* timer) {
    auto* m = static_cast<vel_power_state_monitor*>(vel_timer_event_user(timer));
    if (m->wake_timer == timer) {
        m->wake_timer = nullptr;  // one-shot: the loop frees it after this pass
    }
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    vel_print(VEL_PRINT_STDERR, "%s: wakeup delay complete\n",
              "vel_power_state_monitor_wake_delay_timeout");
    m->state = VEL_POWER_STATE_AWAKE;
    notify_changed(m);
}

void poll_event(int cause, vel_poll_event* poll) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    static const char* const k_fn = "power_state_monitor_poll_event";
    auto* m = static_cast<vel_power_state_monitor*>(vel_poll_event_user(poll));
    std::lock_guard<std::mutex> lock(m->mutex);
    _vel_log* log = m->env->log;
    if (m->unlogged != 0 && log != nullptr) {
        // Logged here rather than on the source's thread: a logger has no lock.
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: %u notification(s), last 0x%08x (state=%d)\n",
                "vel_power_state_monitor_proc", m->unlogged, m->last_message, m->state);
    }
    m->unlogged = 0;
    if (m->source_lost != 0) {
        vel_log(log, VEL_LOGLEVEL_WARNING,
                "%s: the system's sleep notifications are lost (%u time(s)): sleep is not "
                "watched until they are back\n",
                "vel_power_state_monitor_proc", m->source_lost);
    }
    if (m->source_back != 0) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: the system's sleep notifications are back\n",
                "vel_power_state_monitor_proc");
    }
    m->source_lost = 0;
    m->source_back = 0;
    if (m->pending == kPendingWoken && m->state == VEL_POWER_STATE_ASLEEP) {
        vel_power_state next = VEL_POWER_STATE_AWAKE;
        if (!vel_utime_is_zero(m->wake_delay) && m->wake_timer == nullptr) {
            vel_error_t err = vel_event_loop_timer_add_single(
                m->env->event_loop, wake_delay_timeout, nullptr, &m->wake_delay, m, &m->wake_timer);
            if (err == VEL_ERR_SUCCESS) {
                next = VEL_POWER_STATE_WAKING;
            } else if (log != nullptr) {
                vel_log(log, VEL_LOGLEVEL_ERROR, "%s: error starting wake delay: %u)\n", k_fn, err);
            }
        }
        m->state = next;
        m->deferred = false;  // the sleep it was for is over
        notify_changed(m);
    } else if (m->pending == kPendingWillSleep && m->state != VEL_POWER_STATE_ASLEEP) {
        if (m->wake_timer != nullptr) {
            vel_timer_event_remove(m->wake_timer);
            m->wake_timer = nullptr;
        }
        m->state = VEL_POWER_STATE_ASLEEP;
        m->defer_asked = false;
        notify_changed(m);
        // Only now: the owner has prepared for the sleep, or says when it has.
        m->allowed_id = m->sleep_id;
        m->deferred = m->defer_asked;
        m->defer_asked = false;
        if (!m->deferred) {
            m->source->allow(m->sleep_id);
        }
    } else if (m->pending == kPendingWillSleep && m->sleep_id != m->allowed_id && !m->deferred) {
        // A wake and the next sleep both came between two passes: the owner
        // is still prepared, and the new request would otherwise wait out
        // the system's own timeout.
        m->allowed_id = m->sleep_id;
        m->source->allow(m->sleep_id);
    }
}

}  // namespace

void vel_power_state_monitor_proc(void* monitor, uint32_t message, intptr_t argument) {
    auto* m = static_cast<vel_power_state_monitor*>(monitor);
    if (m == nullptr) {
        return;
    }
    bool allow_now = false;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->last_message = message;
        ++m->unlogged;
        switch (message) {
            case VEL_POWER_MESSAGE_HAS_POWERED_ON:
                m->pending = kPendingWoken;
                break;
            case VEL_POWER_MESSAGE_WILL_SLEEP:
                m->pending = kPendingWillSleep;
                m->sleep_id = argument;
                break;
            case VEL_POWER_MESSAGE_CAN_SLEEP:
                allow_now = true;  // nothing to prepare for a mere question
                break;
            case VEL_POWER_MESSAGE_SOURCE_LOST:
                ++m->source_lost;
                break;
            case VEL_POWER_MESSAGE_SOURCE_BACK:
                ++m->source_back;
                break;
            default:
                break;
        }
    }
    if (allow_now) {
        m->source->allow(argument);
    }
}

vel_error_t vel_power_state_monitor_new_with_source(vel_env* env, const vel_utime* wake_delay,
                                                    std::unique_ptr<vel_power_source> source,
                                                    vel_power_state_monitor** out) {
    if (env == nullptr || out == nullptr || source == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (env->event_loop == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    auto* m = new (std::nothrow) vel_power_state_monitor{};
    if (m == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    m->env = env;
    m->state = VEL_POWER_STATE_AWAKE;
    m->pending = kPendingNone;
    if (wake_delay != nullptr) {
        m->wake_delay = *wake_delay;
    }
    m->source = std::move(source);
    vel_error_t err = VEL_ERR_SUCCESS;
    {
        // Held until the monitor is complete, so an early notification waits.
        std::lock_guard<std::mutex> lock(m->mutex);
        if (m->source->start(vel_power_state_monitor_proc, m) != VEL_ERR_SUCCESS) {
            err = VEL_ERR_SYSTEM;
        } else {
            err = vel_event_loop_poll_add(env->event_loop, poll_event, m, &m->poll);
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        m->source->stop();
        delete m;
        return err;
    }
    *out = m;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_power_state_monitor_new(vel_env* env, const vel_utime* wake_delay,
                                        vel_power_state_monitor** out) {
    if (env == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (env->event_loop == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    return vel_power_state_monitor_new_with_source(env, wake_delay,
                                                   vel_power_source_new_system(env->log), out);
}

vel_error_t vel_power_state_monitor_delete(vel_power_state_monitor* monitor) {
    if (monitor == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The source first: once it has joined its thread nothing can enter proc.
    monitor->source->stop();
    {
        std::lock_guard<std::mutex> lock(monitor->mutex);
        if (monitor->wake_timer != nullptr) {
            vel_timer_event_remove(monitor->wake_timer);
            monitor->wake_timer = nullptr;
        }
        if (monitor->poll != nullptr) {
            vel_poll_event_remove(monitor->poll);
            monitor->poll = nullptr;
        }
    }
    delete monitor;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_power_state_monitor_defer_sleep(vel_power_state_monitor* monitor) {
    if (monitor == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (monitor->state != VEL_POWER_STATE_ASLEEP) {
        return VEL_ERR_INVALIDSTATE;
    }
    monitor->defer_asked = true;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_power_state_monitor_allow_sleep(vel_power_state_monitor* monitor) {
    if (monitor == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // No lock: the fields are the loop thread's, and so is this call,
    // perhaps from inside the changed callback, which holds the mutex.
    if (monitor->deferred) {
        monitor->deferred = false;
        monitor->source->allow(monitor->allowed_id);
    }
    return VEL_ERR_SUCCESS;
}

vel_power_state vel_power_state_monitor_get_state(const vel_power_state_monitor* monitor) {
    return monitor != nullptr ? monitor->state : 0;
}

void* vel_power_state_monitor_get_context(const vel_power_state_monitor* monitor) {
    return monitor != nullptr ? monitor->context : nullptr;
}

vel_error_t vel_power_state_monitor_set_context(vel_power_state_monitor* monitor, void* context) {
    if (monitor == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    monitor->context = context;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_power_state_monitor_set_changed_fn(vel_power_state_monitor* monitor,
                                                   vel_power_state_changed_fn fn) {
    if (monitor == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    monitor->changed_fn = fn;
    return VEL_ERR_SUCCESS;
}
