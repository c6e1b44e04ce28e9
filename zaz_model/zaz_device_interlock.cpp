// The hand-over between the control thread and the processing threads.
//
// One action at a time is posted to a thread through its pending word (see
// zaz_thread). A wait that times out revokes the action with a
// compare-and-swap; when the processing thread has taken it already, the
// control thread waits until it is done, so that no staging record is ever
// touched while a processing thread may be working on it.
#include <cstring>

#include "zaz_model/zaz_device.h"
#include "zaz_model/zaz_device_internal.h"

namespace {

constexpr vel_utime kPollInterval{0, 1000};

template <typename T>
void swap_pointers(T*& a, T*& b) {
    T* t = a;
    a = b;
    b = t;
}

// What the owner does for a flow action when the device has no processing
// threads: the control thread's status record is the only one, so nothing is
// transferred.
void apply_without_threads(zaz_device* d, uint32_t direction, uint16_t flow) {
    if (zaz_internal::is_tx(direction)) {
        zaz_txflow* f = d->txflows[flow];
        swap_pointers(f->config, d->tx_staging);
        for (uint32_t n = 0; n < zaz_device_num_networks(d); ++n) {
            zaz_txflow_update_status_on_network__processing(nullptr, f, n);
        }
    } else {
        zaz_rxflow* f = d->rxflows[flow];
        swap_pointers(f->config, d->rx_staging);
        for (uint32_t n = 0; n < zaz_device_num_networks(d); ++n) {
            zaz_rxflow_init_status_on_network__processing(nullptr, f, n);
        }
    }
}

bool flow_in_range(const zaz_device* d, uint32_t direction, uint32_t flow) {
    if (zaz_internal::is_tx(direction)) {
        return d->txflows != nullptr && flow < d->permanent_limits.num_txflows;
    }
    return direction == ZAZ_DIRECTION_RX && d->rxflows != nullptr &&
           flow < d->permanent_limits.num_rxflows;
}

}  // namespace

void zaz_internal::carry_out_flow_action(zaz_device* d, zaz_thread* t, uint32_t type,
                                         uint32_t direction, uint16_t flow) {
    const uint32_t nets = zaz_device_num_networks(d);
    if (is_tx(direction)) {
        zaz_txflow* f = d->txflows[flow];
        swap_pointers(f->config, d->tx_staging);
        switch (type) {
            case ZAZ_ACTION_CONFIGURE_FLOW:
                for (uint32_t n = 0; n < nets; ++n) {
                    zaz_txflow_update_status_on_network__processing(t, f, n);
                }
                for (uint32_t n = 0; n < nets; ++n) {
                    zaz_txflow_transfer_status_on_network__processing(t, f, n);
                }
                break;
            case ZAZ_ACTION_FLOW_ADDRESS:
                for (uint32_t n = 0; n < nets; ++n) {
                    zaz_txflow_update_status_on_network__processing(t, f, n);
                }
                break;
            case ZAZ_ACTION_INVALIDATE_FLOW:
                zaz_device_clear_txflow_status__processing(t, f);
                for (uint32_t n = 0; n < nets; ++n) {
                    zaz_txflow_transfer_status_on_network__processing(t, f, n);
                }
                break;
            default:  // slots, encryption: the exchange alone
                break;
        }
        return;
    }
    zaz_rxflow* f = d->rxflows[flow];
    swap_pointers(f->config, d->rx_staging);
    switch (type) {
        case ZAZ_ACTION_CONFIGURE_FLOW:
            for (uint32_t n = 0; n < nets; ++n) {
                zaz_rxflow_init_status_on_network__processing(t, f, n);
            }
            for (uint32_t n = 0; n < nets; ++n) {
                zaz_rxflow_transfer_status_on_network__processing(t, f, n);
            }
            break;
        case ZAZ_ACTION_FLOW_ADDRESS:
            for (uint32_t n = 0; n < nets; ++n) {
                zaz_rxflow_update_status_on_network__processing(t, f, n);
            }
            break;
        case ZAZ_ACTION_INVALIDATE_FLOW:
            zaz_device_clear_rxflow_status__processing(t, f);
            for (uint32_t n = 0; n < nets; ++n) {
                zaz_rxflow_transfer_status_on_network__processing(t, f, n);
            }
            break;
        default:
            break;
    }
}

vel_error_t zaz_device_apply_temp_flow_config(zaz_device* d, zaz_thread* owner, uint32_t type,
                                              uint32_t direction, uint16_t flow) {
    if (d == nullptr || !flow_in_range(d, direction, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->num_threads == 0) {
        apply_without_threads(d, direction, flow);
        return VEL_ERR_SUCCESS;
    }
    if (owner == nullptr) {
        owner = zaz_device_flow_owner(d, direction, flow);
        if (owner == nullptr) {
            return VEL_ERR_INVALIDSTATE;  // no thread's share holds the flow
        }
    }
    if (owner->pending.load(std::memory_order_acquire) != ZAZ_INTERLOCK_IDLE) {
        return VEL_ERR_SYSTEM;  // the arguments are not ours to write
    }
    owner->action_type = type;
    owner->direction = direction;
    owner->flow_index = flow;
    return zaz_device_wait_for_interlocked_action__control(d, owner, &d->interlock_timeout);
}

vel_error_t zaz_device_wait_for_interlocked_action__control(zaz_device* d, zaz_thread* t,
                                                            const vel_utime* timeout) {
    static const char* const fn = "zaz_device_wait_for_interlocked_action__control";
    if (d == nullptr || t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->num_threads == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (t->pending.load(std::memory_order_acquire) != ZAZ_INTERLOCK_IDLE) {
        return VEL_ERR_SYSTEM;
    }
    if (t->action_type == ZAZ_ACTION_NONE) {
        return VEL_ERR_INVALIDSTATE;
    }
    const vel_utime limit = timeout != nullptr ? *timeout : d->interlock_timeout;

    // Release: the arguments and the staging record, written with plain
    // stores, are visible to the thread that takes the action.
    t->pending.store(ZAZ_INTERLOCK_POSTED, std::memory_order_release);
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: Waiting for interlock buffer (%u.%06u)!\n", fn,
            static_cast<unsigned>(limit.seconds), static_cast<unsigned>(limit.microseconds));

    vel_utime now{};
    vel_utime_get_for_timing(&now);
    const vel_utime deadline = vel_utime_add(now, limit);
    bool taken_late = false;
    for (;;) {
        // Acquire: once the word reads IDLE, everything the processing thread
        // wrote while carrying the action out is visible here.
        uint64_t state = t->pending.load(std::memory_order_acquire);
        if (state == ZAZ_INTERLOCK_IDLE) {
            break;
        }
        if (!vel_utime_lt(now, deadline)) {
            if (state == ZAZ_INTERLOCK_POSTED) {
                uint64_t expected = ZAZ_INTERLOCK_POSTED;
                if (t->pending.compare_exchange_strong(expected, ZAZ_INTERLOCK_IDLE,
                                                       std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
                    // Revoked: the thread will never see it.
                    t->action_type = ZAZ_ACTION_NONE;
                    vel_log(d->log, VEL_LOGLEVEL_WARNING,
                            "%s: Timed out waiting for interlock buffer!\n", fn);
                    return VEL_ERR_SYSTEM;
                }
                if (expected == ZAZ_INTERLOCK_IDLE) {
                    break;  // completed just now
                }
            }
            // Taken: the thread is carrying it out without blocking, so it
            // finishes soon; until then nothing it uses may be touched.
            if (!taken_late) {
                taken_late = true;
                vel_log(d->log, VEL_LOGLEVEL_WARNING,
                        "%s: Interlock buffer taken as the wait timed out; waiting for it\n", fn);
            }
        }
        vel_usleep(&kPollInterval);
        vel_utime_get_for_timing(&now);
    }
    if (t->unknown_action_type != 0) {
        vel_log(d->log, VEL_LOGLEVEL_WARNING, "%s: Ignoring unexpected/unknown action type %u\n",
                "zaz_device_apply_interlocked_actions__processing", t->unknown_action_type);
        t->unknown_action_type = 0;
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: Interlock complete!\n", fn);
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_apply_interlocked_actions__processing(zaz_thread* t,
                                                             const zaz_status_timestamp* timestamp,
                                                             zaz_interlocked_action* out) {
    if (t == nullptr || t->device == nullptr || t->device->num_threads == 0) {
        return t == nullptr ? VEL_ERR_INVALIDPARAMETER : VEL_ERR_INVALIDSTATE;
    }
    zaz_device* d = t->device;
    if (out != nullptr) {
        out->type = ZAZ_ACTION_NONE;
    }
    // The cheap check of every step; only the take below orders memory.
    if (t->pending.load(std::memory_order_relaxed) != ZAZ_INTERLOCK_POSTED) {
        return VEL_ERR_SUCCESS;
    }
    uint64_t expected = ZAZ_INTERLOCK_POSTED;
    if (!t->pending.compare_exchange_strong(expected, ZAZ_INTERLOCK_TAKEN,
                                            std::memory_order_acquire, std::memory_order_relaxed)) {
        return VEL_ERR_SUCCESS;  // revoked by a control thread that gave up
    }
    const zaz_interlocked_action action{t->action_type, t->direction, t->flow_index};
    if (out != nullptr) {
        *out = action;
    }
    if (d->hook_before != nullptr) {
        vel_error_t err = d->hook_before(t, &action);
        if (err != VEL_ERR_SUCCESS) {
            // Still posted: the next step tries again, or the control thread
            // revokes it.
            t->pending.store(ZAZ_INTERLOCK_POSTED, std::memory_order_release);
            return err;
        }
    }
    switch (action.type) {
        case ZAZ_ACTION_CONFIGURE_FLOW:
        case ZAZ_ACTION_FLOW_SLOTS:
        case ZAZ_ACTION_FLOW_ADDRESS:
        case ZAZ_ACTION_FLOW_ENCRYPTION:
        case ZAZ_ACTION_INVALIDATE_FLOW:
            if (flow_in_range(d, action.direction, action.flow_index)) {
                zaz_internal::carry_out_flow_action(d, t, action.type, action.direction,
                                                    static_cast<uint16_t>(action.flow_index));
            } else {
                t->unknown_action_type = action.type;
            }
            break;
        case ZAZ_ACTION_TRANSFER_STATUSES:
            zaz_device_update_rxflow_statuses__processing(t);
            zaz_device_transfer_status__processing(t, timestamp);
            break;
        case ZAZ_ACTION_TRANSFER_SIGNAL_PRESENCE:
            zaz_device_transfer_signal_presence__processing(t);
            break;
        case ZAZ_ACTION_TRANSFER_TIMER_STATS:
            zaz_device_transfer_timer_stats__processing(t);
            break;
        case ZAZ_ACTION_TRANSFER_SESSION_PARAMS:
            zaz_device_transfer_encryption_session_params__processing(t);
            break;
        default:
            t->unknown_action_type = action.type;  // logged by the control thread
            break;
    }
    // The action has been carried out: it completes whatever the "after"
    // hook answers, since running it a second time would undo an exchange.
    vel_error_t result = VEL_ERR_SUCCESS;
    if (d->hook_after != nullptr) {
        result = d->hook_after(t, &action);
    }
    t->action_type = ZAZ_ACTION_NONE;
    t->pending.store(ZAZ_INTERLOCK_IDLE, std::memory_order_release);
    return result;
}

vel_error_t zaz_device_transfer_encryption_session_params__control(zaz_device* d,
                                                                   const vel_utime* timeout) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log(d->log, VEL_LOGLEVEL_DEBUG, "%s: starting\n",
            "zaz_device_transfer_encryption_session_params__control");
    if (d->encryption_scheme == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (d->num_threads == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    for (uint32_t i = 0; i < d->num_threads; ++i) {
        zaz_thread* t = d->threads[i];
        if (t->pending.load(std::memory_order_acquire) != ZAZ_INTERLOCK_IDLE) {
            return VEL_ERR_SYSTEM;
        }
        t->action_type = ZAZ_ACTION_TRANSFER_SESSION_PARAMS;
        vel_error_t err = zaz_device_wait_for_interlocked_action__control(d, t, timeout);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

void zaz_device_transfer_encryption_session_params__processing(zaz_thread* t) {
    zaz_device* d = t->device;
    if (d->session_params_block == nullptr) {
        return;
    }
    // Only the thread's own receive flows: the records of other threads'
    // flows are theirs to write.
    const uint32_t end = zaz_internal::share_end(t->rx, zaz_device_num_rxflows(d));
    for (uint32_t s = 0; s < ZAZ_ENCRYPTION_NUM_SLOTS; ++s) {
        for (uint32_t f = t->rx.first; f < end; ++f) {
            d->session_params_control[s][f] = d->session_params_processing[s][f];
        }
    }
}
