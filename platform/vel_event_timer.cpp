// The loop's timers: a list sorted by due time, and a pass that fires the due
// ones while deferring every change a callback makes until the pass ends.
#include <cstdio>
#include <cstdlib>

#include "platform/vel_event_loop_internal.h"
#include "platform/vel_print.h"
#include "platform/vel_util.h"

namespace {

// The period alone decides the kind, so the update calls can turn a one-shot timer into a
// recurring one and back.
bool is_recurring(const vel_timer_event* t) {
    return t->period.seconds != 0 || t->period.microseconds != 0;
}

// The pointer doubles as the flag for a running pass. It refers to a local list of
// vel_event_timer_process, so it must be null again before that function returns.
bool is_processing(const vel_event_timer_set* set) {
    return set->pending != nullptr;
}

// Works for nodes of the armed, pending and all lists, because make_timer sets the owner of both
// of a timer's nodes.
vel_timer_event* timer_of(vel_list_node* node) {
    return static_cast<vel_timer_event*>(node->owner);
}

// Walks from the tail: a timer due later than all others, the usual case,
// costs one comparison. Equal due times keep their insertion order. Returns
// true when the timer became the head.
bool insert_sorted(vel_event_timer_set* set, vel_timer_event* t) {
    // A timer being re-armed may still be on the list. It has to leave first, or the walk could
    // compare it with itself.
    vel_list_remove(&t->node);
    for (vel_list_node* n = set->armed.tail; n != nullptr; n = n->previous) {
        // Stops at the first timer from the tail that is not due later. With 10, 20, 20 on the
        // list, a new 20 goes after both others, while a 5 passes them all and becomes the head.
        if (!vel_utime_lt(t->due, timer_of(n)->due)) {
            vel_list_insert_after(n, &t->node);
            return false;
        }
    }
    vel_list_insert_head(&set->armed, &t->node);
    return true;
}

// A timer can be linked twice, through node for scheduling and through all_node for ownership.
// Both links must be gone before the memory is freed.
void free_timer(vel_event_timer_set* set, vel_timer_event* t) {
    vel_list_remove(&t->node);
    if (t->all_node.list == &set->all) {
        vel_list_remove(&t->all_node);
    }
    free(t);
}

// due = start (or now) + delay (when given).
vel_error_t compute_due(const vel_utime* start, const vel_utime* delay, vel_utime* out) {
    // Without a start the time counts from now: at 100.9 s, a delay of 0.3 s gives 101.2 s. A
    // result in the past is allowed and makes the timer due at once.
    vel_utime base;
    if (start != nullptr) {
        base = vel_utime_canonical(*start);
    } else {
        vel_error_t err = vel_utime_get_for_timing(&base);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    if (delay != nullptr) {
        base = vel_utime_canonical(vel_utime_add(base, vel_utime_canonical(*delay)));
    }
    *out = base;
    return VEL_ERR_SUCCESS;
}

// Judges the canonical value, so {0, 1500000} passes as 1.5 s while {1, -1000000} is refused as
// zero. A zero period must not get through, because is_recurring would take the timer for a
// one-shot.
bool period_is_positive(const vel_utime& period) {
    vel_utime p = vel_utime_canonical(period);
    return p.seconds >= 0 && !vel_utime_is_zero(p);
}

// Arms a timer that is on no list or on one of the set's lists.
void arm(vel_timer_event* t) {
    vel_event_timer_set* set = t->set;
    if (is_processing(set)) {
        // Left where it is so that the pass's walk stays valid; the end of
        // the pass sorts it in.
        if (t->node.list == nullptr) {
            // A stopped timer is on neither of the lists that the end of the pass goes through, so
            // without this it would not be armed.
            vel_list_insert_tail(set->pending, &t->node);
        }
        // Overwrites the state set before the callback. A one-shot timer that re-arms itself from
        // its own callback is thereby kept instead of being freed after it.
        t->state = VEL_TIMER_REARMED;
        return;
    }
    t->state = VEL_TIMER_ARMED;
    // Only a new head can shorten the wait, so other insertions are not announced. With the head
    // due at 10, a timer due at 12 causes no call.
    if (insert_sorted(set, t)) {
        vel_event_loop_fire_changed(set->loop, VEL_EVENT_LOOP_CHANGED_TIMERS);
    }
}

vel_error_t make_timer(vel_event_loop* loop, vel_timer_event_fn fn, void* user,
                       vel_timer_event** out) {
    auto* t = static_cast<vel_timer_event*>(calloc(1, sizeof(vel_timer_event)));
    if (t == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    t->set = loop->timers;
    t->fn = fn;
    t->user = user;
    // The timer starts on no scheduling list but is already on the all list, so deleting the set
    // frees it even if it is never armed.
    t->state = VEL_TIMER_STOPPED;
    t->node.owner = t;
    t->all_node.owner = t;
    vel_list_insert_tail(&loop->timers->all, &t->all_node);
    *out = t;
    return VEL_ERR_SUCCESS;
}

void add_new(vel_timer_event* t) {
    vel_event_timer_set* set = t->set;
    if (is_processing(set)) {
        // Kept off the armed list during the pass, so a timer added with a due time already past
        // waits for the next pass. A callback adding such timers cannot keep the pass going.
        t->state = VEL_TIMER_ADDED;
        vel_list_insert_tail(set->pending, &t->node);
        return;
    }
    arm(t);
}

}  // namespace

// --- The set ----------------------------------------------------------------------------

vel_error_t vel_event_timer_new(vel_event_loop* loop, vel_event_timer_set** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* set = static_cast<vel_event_timer_set*>(calloc(1, sizeof(vel_event_timer_set)));
    if (set == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    set->loop = loop;
    *out = set;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_timer_delete(vel_event_timer_set* set) {
    if (set == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A pass still uses the set after its callbacks return, so deletion from inside one is
    // refused.
    if (is_processing(set)) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_event_timer_remove_all(set);
    free(set);
    return VEL_ERR_SUCCESS;
}

void vel_event_timer_remove_all(vel_event_timer_set* set) {
    if (set == nullptr || is_processing(set)) {
        return;
    }
    // Goes through the all list because stopped timers are not on the armed one. free_timer
    // unlinks the head, which moves the loop on.
    while (set->all.head != nullptr) {
        free_timer(set, timer_of(set->all.head));
    }
}

// Lowers *limit to the earliest due time: a limit of 110 s with a head due at 105 s becomes 105 s.
// An empty list or a later head leaves it unchanged.
void vel_event_timer_update_limit(const vel_event_timer_set* set, vel_utime* limit) {
    if (set == nullptr || limit == nullptr) {
        return;
    }
    for (const vel_list_node* n = set->armed.head; n != nullptr; n = n->next) {
        const auto* t = static_cast<const vel_timer_event*>(n->owner);
        if (t->state != VEL_TIMER_ARMED) {
            continue;
        }
        if (vel_utime_lt(t->due, *limit)) {
            *limit = t->due;
        }
        // The list is sorted, so the first armed timer settles the matter.
        return;
    }
}

vel_error_t vel_event_timer_process(vel_event_timer_set* set, const vel_utime* now,
                                    int32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (set == nullptr || now == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (is_processing(set)) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Collects timers that callbacks add or arm from a stopped state, and later those whose due
    // time changed, until they can be sorted in.
    vel_list pending{};
    set->pending = &pending;
    int32_t fired = 0;

    // Callbacks change timers only by state during the walk, so the next node
    // taken before a callback is still on this list after it.
    vel_list_node* next = nullptr;
    for (vel_list_node* n = set->armed.head; n != nullptr; n = next) {
        next = n->next;
        vel_timer_event* t = timer_of(n);
        // Must come before the due-time test. A timer re-armed by an earlier callback keeps its
        // old place with a new due time, which would otherwise end the walk too early.
        if (t->state != VEL_TIMER_ARMED) {
            continue;
        }
        // A timer due exactly now fires. With now at 100, timers due at 99 and 100 run and one due
        // at 101 ends the walk, since those behind it are due no earlier.
        if (vel_utime_lt(*now, t->due)) {
            break;
        }
        if (is_recurring(t)) {
            // Set before the callback, so that any other state found afterwards shows that the
            // callback changed the timer.
            t->state = VEL_TIMER_FIRED;
            vel_event_loop_enter_callback(set->loop);
            t->fn(VEL_EVENT_CAUSE_RUN, t);
            vel_event_loop_leave_callback(set->loop);
            // From this pass's time, not the old due time: a late timer fires
            // once and does not catch up. A callback that re-armed, stopped or
            // removed its timer keeps what it asked for.
            if (t->state == VEL_TIMER_FIRED) {
                // With a period of 10, a due time of 100 and a pass at 125, the next due time is
                // 135, not 110.
                t->due = vel_utime_canonical(vel_utime_add(*now, t->period));
            }
        } else {
            // Decided before the callback so that the callback can still override it by re-arming
            // or removing the timer. The node stays linked until the walk below.
            t->state = (t->flags & VEL_TIMER_FLAG_REUSABLE) ? VEL_TIMER_STOPPED : VEL_TIMER_TO_FREE;
            vel_event_loop_enter_callback(set->loop);
            t->fn(VEL_EVENT_CAUSE_RUN, t);
            vel_event_loop_leave_callback(set->loop);
        }
        ++fired;
    }

    // No callbacks run from here on, so nodes can be moved and freed. Taking out every timer whose
    // state changed leaves a list that is sorted again.
    for (vel_list_node* n = set->armed.head; n != nullptr; n = next) {
        next = n->next;
        vel_timer_event* t = timer_of(n);
        switch (t->state) {
            case VEL_TIMER_ARMED:
                break;
            case VEL_TIMER_STOPPED:
                // Only the scheduling link goes. The timer stays on the all list and can be armed
                // again.
                vel_list_remove(n);
                break;
            case VEL_TIMER_TO_FREE:
                free_timer(set, t);
                break;
            default:
                // Timers that fired or were re-armed have a new due time and so may be in the
                // wrong place. They are sorted in below, once the armed list is in order.
                vel_list_insert_tail(&pending, n);
                break;
        }
    }

    vel_error_t result = VEL_ERR_SUCCESS;
    while (pending.head != nullptr) {
        vel_timer_event* t = timer_of(pending.head);
        vel_list_remove(&t->node);
        // Armed from a stopped state and stopped again within the same pass. It is already
        // unlinked, which is all that stopping needs.
        if (t->state == VEL_TIMER_STOPPED) {
            continue;
        }
        // Reached when a timer was added or armed onto the pending list and then removed in the
        // same pass.
        if (t->state == VEL_TIMER_TO_FREE) {
            free_timer(set, t);
            continue;
        }
        if (t->state == VEL_TIMER_ARMED) {
            result = VEL_ERR_INVALIDSTATE;  // broken bookkeeping; keep the timer all the same
        }
        t->state = VEL_TIMER_ARMED;
        insert_sorted(set, t);
    }
    // Ends the deferral. The local list is empty by now, and the pointer to it must not outlive
    // this call.
    set->pending = nullptr;
    if (count != nullptr) {
        *count = fired;
    }
    return result;
}

void vel_event_timer_validate(const vel_event_timer_set* set) {
    if (set == nullptr) {
        return;
    }
    const vel_list_node* bad = nullptr;
    // The links are checked first because the order check below has to follow them.
    int r = vel_list_validate(&set->armed, &bad);
    if (r != VEL_LIST_OK) {
        vel_print(VEL_PRINT_STDERR, "vel_event_timer_validate: timer list inconsistent (%d)\n", r);
        return;
    }
    const vel_timer_event* previous = nullptr;
    for (const vel_list_node* n = set->armed.head; n != nullptr; n = n->next) {
        const auto* t = static_cast<const vel_timer_event*>(n->owner);
        // Only armed timers are compared: during a pass, a timer that was re-armed keeps its old
        // place although its due time has changed.
        if (previous != nullptr && t->state == VEL_TIMER_ARMED &&
            vel_utime_lt(t->due, previous->due)) {
            vel_print(VEL_PRINT_STDERR, "vel_event_timer_validate: timer list out of order\n");
            return;
        }
        if (t->state == VEL_TIMER_ARMED) {
            previous = t;
        }
    }
}

// --- Public timer calls -----------------------------------------------------------------

vel_error_t vel_event_loop_timer_add_single(vel_event_loop* loop, vel_timer_event_fn fn,
                                            const vel_utime* start, const vel_utime* delay,
                                            void* user, vel_timer_event** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (loop == nullptr || loop->timers == nullptr || fn == nullptr || out == nullptr ||
        (start == nullptr && delay == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime due;
    // Computed before the allocation, so a failed clock read leaves no timer to undo.
    vel_error_t err = compute_due(start, delay, &due);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_timer_event* t = nullptr;
    err = make_timer(loop, fn, user, &t);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    t->due = due;
    // May run the loop's changed callback, when the timer becomes the head. At that point *out is
    // still null.
    add_new(t);
    *out = t;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_loop_timer_add_recurring(vel_event_loop* loop, vel_timer_event_fn fn,
                                               const vel_utime* start, const vel_utime* period,
                                               void* user, vel_timer_event** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (loop == nullptr || loop->timers == nullptr || fn == nullptr || period == nullptr ||
        out == nullptr || !period_is_positive(*period)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime p = vel_utime_canonical(*period);
    vel_utime due;
    // A given start is itself the first due time; without one, the first firing is one period
    // away. With now at 100 and a period of 5, the timer is due at 105, but with a start of 102 at
    // 102.
    vel_error_t err =
        start != nullptr ? compute_due(start, nullptr, &due) : compute_due(nullptr, &p, &due);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_timer_event* t = nullptr;
    err = make_timer(loop, fn, user, &t);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    t->due = due;
    t->period = p;
    add_new(t);
    *out = t;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_loop_timer_alloc(vel_event_loop* loop, vel_timer_event_fn fn, void* user,
                                       vel_timer_event** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (loop == nullptr || loop->timers == nullptr || fn == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_timer_event* t = nullptr;
    vel_error_t err = make_timer(loop, fn, user, &t);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Makes a pass stop the timer after a one-shot firing instead of freeing it, and lets
    // vel_timer_event_stop accept it. It does not fire until one of the update calls arms it.
    t->flags = VEL_TIMER_FLAG_REUSABLE;
    *out = t;
    return VEL_ERR_SUCCESS;
}

// On failure the timer keeps its old schedule, since nothing is written until the new due time is
// known.
vel_error_t vel_timer_event_update_single(vel_timer_event* timer, const vel_utime* start,
                                          const vel_utime* delay) {
    if (timer == nullptr || (start == nullptr && delay == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime due;
    vel_error_t err = compute_due(start, delay, &due);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    timer->due = due;
    // Makes a recurring timer a one-shot from now on.
    timer->period = vel_utime{0, 0};
    arm(timer);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timer_event_update_recurring(vel_timer_event* timer, const vel_utime* start,
                                             const vel_utime* period) {
    if (timer == nullptr || period == nullptr || !period_is_positive(*period)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime p = vel_utime_canonical(*period);
    vel_utime due;
    vel_error_t err =
        start != nullptr ? compute_due(start, nullptr, &due) : compute_due(nullptr, &p, &due);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // When called from the timer's own callback, this due time stands: arm changes the state, so
    // the pass does not replace it with now plus the period.
    timer->due = due;
    timer->period = p;
    arm(timer);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timer_event_stop(vel_timer_event* timer) {
    if (timer == nullptr || !(timer->flags & VEL_TIMER_FLAG_REUSABLE)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A timer waiting to be freed must keep that state. Marking it stopped would cancel its
    // removal.
    if (timer->state == VEL_TIMER_STOPPED || timer->state == VEL_TIMER_TO_FREE) {
        return VEL_ERR_SUCCESS;
    }
    timer->state = VEL_TIMER_STOPPED;
    // During a pass only the state changes, because the walk may hold this node as its next one.
    // The end of the pass unlinks it.
    if (!is_processing(timer->set)) {
        vel_list_remove(&timer->node);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timer_event_remove(vel_timer_event* timer) {
    if (timer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_event_timer_set* set = timer->set;
    // A timer on no list is not visited by the rest of the pass, so it can and must be freed at
    // once. One that is linked may be the walk's next node or the timer now running, so it is only
    // marked.
    if (is_processing(set) && timer->node.list != nullptr) {
        timer->state = VEL_TIMER_TO_FREE;
        return VEL_ERR_SUCCESS;
    }
    free_timer(set, timer);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timer_event_set_fn(vel_timer_event* timer, vel_timer_event_fn fn) {
    // Null is refused because the pass calls fn without testing it.
    if (timer == nullptr || fn == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    timer->fn = fn;
    return VEL_ERR_SUCCESS;
}

void* vel_timer_event_user(const vel_timer_event* timer) {
    return timer != nullptr ? timer->user : nullptr;
}

vel_error_t vel_timer_event_set_user(vel_timer_event* timer, void* user) {
    if (timer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    timer->user = user;
    return VEL_ERR_SUCCESS;
}

// The result points into the timer and ends with it. Inside a recurring timer's callback it still
// shows the old due time, and inside a reusable one-shot's callback the result is null unless the
// callback has re-armed the timer.
const vel_utime* vel_timer_event_time(const vel_timer_event* timer) {
    if (timer == nullptr || timer->state == VEL_TIMER_STOPPED) {
        return nullptr;
    }
    return &timer->due;
}

bool vel_timer_event_is_recurring(const vel_timer_event* timer) {
    return timer != nullptr && is_recurring(timer);
}

bool vel_timer_event_is_static(const vel_timer_event* timer) {
    return timer != nullptr && (timer->flags & VEL_TIMER_FLAG_REUSABLE) != 0;
}

// False for a timer that is not reusable, even while it is armed. A fired recurring timer counts
// as active because the end of the pass arms it again.
bool vel_timer_event_is_active(const vel_timer_event* timer) {
    return vel_timer_event_is_static(timer) &&
           (timer->state == VEL_TIMER_ARMED || timer->state == VEL_TIMER_FIRED ||
            timer->state == VEL_TIMER_REARMED);
}

vel_error_t vel_timer_event_set_tag(vel_timer_event* timer, const char* function,
                                    const char* text) {
    if (timer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Only the pointer is kept, so the string must live as long as the timer uses it. The text
    // below is copied instead, cut to 15 characters and a terminator.
    timer->tag_func = function;
    vel_strlcpy(timer->tag, text != nullptr ? text : "", sizeof timer->tag);
    return VEL_ERR_SUCCESS;
}

const char* vel_timer_event_tag(const vel_timer_event* timer) {
    // An empty tag counts as none, so setting a null or empty text clears it.
    if (timer == nullptr || timer->tag[0] == '\0') {
        return nullptr;
    }
    return timer->tag;
}

const char* vel_timer_event_tag_func(const vel_timer_event* timer) {
    return timer != nullptr ? timer->tag_func : nullptr;
}
