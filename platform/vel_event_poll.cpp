// Poll events: callbacks that run once in every iteration. Their deadlines
// and periods only bound how long the socket phase may wait.
#include <cstdio>
#include <cstdlib>

#include "platform/vel_event_loop_internal.h"
#include "platform/vel_print.h"

namespace {

// Valid only for nodes whose owner was set by vel_event_loop_poll_add, which is the case for the
// nodes on a set's events list.
vel_poll_event* poll_of(vel_list_node* node) {
    return static_cast<vel_poll_event*>(node->owner);
}

// The node is embedded in the event, so it has to leave the list before the memory goes. A caller
// walking the list must have read n->next beforehand.
void free_poll(vel_poll_event* e) {
    vel_list_remove(&e->node);
    free(e);
}

}  // namespace

vel_error_t vel_event_poll_new(vel_event_loop* loop, vel_event_poll_set** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* set = static_cast<vel_event_poll_set*>(calloc(1, sizeof(vel_event_poll_set)));
    if (set == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    set->loop = loop;
    *out = set;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_poll_delete(vel_event_poll_set* set) {
    if (set == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A pass still reads the set after each callback returns, so a callback may not delete it.
    if (set->processing) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_event_poll_remove_all(set);
    free(set);
    return VEL_ERR_SUCCESS;
}

void vel_event_poll_remove_all(vel_event_poll_set* set) {
    if (set == nullptr || set->processing) {
        return;
    }
    // free_poll unlinks the head, so each round brings up the next event until the list is empty.
    while (set->events.head != nullptr) {
        free_poll(poll_of(set->events.head));
    }
}

// Lowers *limit to the earliest deadline and never raises it. With now at 100 s, a period of 2 s,
// no deadline and a limit of 110 s, the deadline becomes 102 s and so does the limit.
void vel_event_poll_update_limit(vel_event_poll_set* set, const vel_utime* now, vel_utime* limit) {
    if (set == nullptr || now == nullptr || limit == nullptr) {
        return;
    }
    for (vel_list_node* n = set->events.head; n != nullptr; n = n->next) {
        vel_poll_event* e = poll_of(n);
        // A period starts counting only when no deadline is pending. Repeated calls before the
        // event runs therefore do not push its deadline further away.
        if (e->deadline.seconds == 0 && !vel_utime_is_zero(e->period)) {
            e->deadline = vel_utime_canonical(vel_utime_add(*now, e->period));
        }
        if (e->deadline.seconds > 0 && vel_utime_lt(e->deadline, *limit)) {
            *limit = e->deadline;
        }
    }
}

vel_error_t vel_event_poll_process(vel_event_poll_set* set, int32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (set == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (set->processing) {
        return VEL_ERR_INVALIDSTATE;
    }
    // From here vel_poll_event_remove only marks events, and vel_event_loop_poll_add marks new
    // ones as added.
    set->processing = true;
    int32_t ran = 0;
    // Removals and additions made by callbacks are states only, so the next
    // node taken before a callback is still linked after it.
    vel_list_node* next = nullptr;
    for (vel_list_node* n = set->events.head; n != nullptr; n = next) {
        next = n->next;
        vel_poll_event* e = poll_of(n);
        // Skips events added during this pass, which first run in the next one, and events that an
        // earlier callback removed.
        if (e->state != VEL_POLL_IDLE) {
            continue;
        }
        // Set before the callback, so that a callback removing its own event can overwrite it with
        // VEL_POLL_TO_FREE.
        e->state = VEL_POLL_RAN;
        // Also cleared before the callback: a deadline the callback sets survives, and otherwise
        // the next update of the limit starts a new period.
        e->deadline = vel_utime{0, 0};
        vel_event_loop_enter_callback(set->loop);
        e->fn(VEL_EVENT_CAUSE_RUN, e);
        vel_event_loop_leave_callback(set->loop);
        ++ran;
    }
    set->processing = false;
    // Applies what was deferred. No callback runs in this walk, so events can be freed here, with
    // next read before the node disappears.
    for (vel_list_node* n = set->events.head; n != nullptr; n = next) {
        next = n->next;
        vel_poll_event* e = poll_of(n);
        if (e->state == VEL_POLL_TO_FREE) {
            free_poll(e);
        } else {
            e->state = VEL_POLL_IDLE;
        }
    }
    if (count != nullptr) {
        *count = ran;
    }
    return VEL_ERR_SUCCESS;
}

void vel_event_poll_validate(const vel_event_poll_set* set) {
    if (set == nullptr) {
        return;
    }
    const vel_list_node* bad = nullptr;
    int r = vel_list_validate(&set->events, &bad);
    if (r != VEL_LIST_OK) {
        vel_print(VEL_PRINT_STDERR, "vel_event_poll_validate: poll list inconsistent (%d)\n", r);
    }
}

// --- Public poll-event calls ------------------------------------------------------------

vel_error_t vel_event_loop_poll_add(vel_event_loop* loop, vel_poll_event_fn fn, void* user,
                                    vel_poll_event** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (loop == nullptr || loop->polls == nullptr || fn == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* e = static_cast<vel_poll_event*>(calloc(1, sizeof(vel_poll_event)));
    if (e == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    e->set = loop->polls;
    e->fn = fn;
    e->user = user;
    // The new event goes to the tail, which the running walk may still reach. Without the added
    // state, it would run in this pass or not depending on whether the adding callback was the
    // last in the list.
    e->state = loop->polls->processing ? VEL_POLL_ADDED : VEL_POLL_IDLE;
    e->node.owner = e;
    vel_list_insert_tail(&loop->polls->events, &e->node);
    *out = e;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_poll_event_remove(vel_poll_event* poll) {
    if (poll == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The walk may already hold this event as its next node, so during a pass it is only marked.
    // An event added and removed in the same pass is freed without having run.
    if (poll->set->processing) {
        poll->state = VEL_POLL_TO_FREE;
        return VEL_ERR_SUCCESS;
    }
    free_poll(poll);
    return VEL_ERR_SUCCESS;
}

void* vel_poll_event_user(const vel_poll_event* poll) {
    return poll != nullptr ? poll->user : nullptr;
}

vel_error_t vel_poll_event_set_user(vel_poll_event* poll, void* user) {
    if (poll == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    poll->user = user;
    return VEL_ERR_SUCCESS;
}

// The result points into the event, so it follows later changes and ends with the event. It is
// null between a run and the next deadline, even when a period is set.
const vel_utime* vel_poll_event_timeout(const vel_poll_event* poll) {
    if (poll == nullptr || poll->deadline.seconds == 0) {
        return nullptr;
    }
    return &poll->deadline;
}

vel_error_t vel_poll_event_set_timeout(vel_poll_event* poll, const vel_utime* deadline) {
    if (poll == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    poll->deadline = deadline != nullptr ? vel_utime_canonical(*deadline) : vel_utime{0, 0};
    return VEL_ERR_SUCCESS;
}

// Sets a deadline relative to the current time. A negative delay or a failed clock read leaves the
// previous deadline in place, while a null delay clears it.
vel_error_t vel_poll_event_set_delay(vel_poll_event* poll, const vel_utime* delay) {
    if (poll == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (delay == nullptr) {
        poll->deadline = vel_utime{0, 0};
        return VEL_ERR_SUCCESS;
    }
    vel_utime d = vel_utime_canonical(*delay);
    if (d.seconds < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime now;
    vel_error_t err = vel_utime_get_for_timing(&now);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    poll->deadline = vel_utime_canonical(vel_utime_add(now, d));
    return VEL_ERR_SUCCESS;
}

// Leaves a pending deadline alone, so a new period counts only once that deadline has been
// cleared, by a run or by the caller. Unlike a negative delay, a negative period also drops the
// old value.
vel_error_t vel_poll_event_set_period(vel_poll_event* poll, const vel_utime* period) {
    if (poll == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (period == nullptr) {
        poll->period = vel_utime{0, 0};
        return VEL_ERR_SUCCESS;
    }
    vel_utime p = vel_utime_canonical(*period);
    if (p.seconds < 0) {
        poll->period = vel_utime{0, 0};
        return VEL_ERR_INVALIDPARAMETER;
    }
    poll->period = p;
    return VEL_ERR_SUCCESS;
}
