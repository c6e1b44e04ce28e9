// The loop record, one iteration, hooks, the changed callback and the trace socket.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vel_event_socket.h"
#include "platform/vel_event_loop_internal.h"

namespace {

// Runs one single-threaded event loop by driving separate timer, poll, socket and post-processing
// modules through fixed phases. An iteration reads the clock once for timers and polls, derives an
// absolute limit for the socket wait, dispatches sockets and then drains post-processing; the
// first error ends it. Two pieces of shared state guard re-entry: a processing flag held for the
// iteration, and a callback depth raised by the pre hook and lowered by the post hook. Outer loops
// can run the phases separately and learn of changes through the changed callback. Helpers for
// bounded descriptor sets close the code.
constexpr vel_event_loop_hook_data kHookData{0};
constexpr vel_utime kDefaultTimeout{60, 0};
// Stays well below 2^31 (2147483648), so now plus the longest accepted wait still compares as
// later than now.
constexpr int64_t kMaxTimeoutSeconds = 1000000000;

// A trace point must never hold the loop up: the send does not wait, and
// its errors are ignored.
void trace_socket_send(vel_socket_t s, const void* data, size_t length) {
    (void)vel_socket_send_non_blocking(s, data, &length);
}

// Resetting the field to -1 is what tells tracing() that no socket is left, so later trace points
// fall silent instead of using a closed descriptor.
void trace_socket_close(vel_socket_t* s) {
    (void)vel_socket_close(s);
    *s = -1;
}

bool tracing(const vel_event_loop* loop, uint32_t point) {
    return loop->trace_socket >= 0 && (loop->trace_mask & point) != 0;
}

// A null time means the clock is read here, and only once the point is known to be enabled, so
// disabled points cost no clock call. If the clock fails, the message is dropped.
void trace(vel_event_loop* loop, uint32_t point, const char* name, const vel_utime* when) {
    if (!tracing(loop, point)) {
        return;
    }
    vel_utime now;
    if (when == nullptr) {
        if (vel_utime_get_for_timing(&now) != VEL_ERR_SUCCESS) {
            return;
        }
        when = &now;
    }
    char text[512];
    int n = snprintf(text, sizeof text, "%ld.%lu: %s", static_cast<long>(when->seconds),
                     static_cast<unsigned long>(when->microseconds), name);
    if (n <= 0) {
        return;
    }
    // snprintf returns the length the full text would need, not what it stored. A result of 600 is
    // therefore cut to 511, and the send below adds one for the terminator, giving at most the 512
    // bytes of the buffer.
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    trace_socket_send(loop->trace_socket, text, length + 1);
}

// An iteration, or another phase, may not start from inside the loop's own
// callbacks or while an iteration runs.
bool busy(const vel_event_loop* loop) {
    return loop->processing || loop->callback_depth > 0;
}

// Runs the first two phases with the same time value. Counts are added to what the record already
// holds, and are stored before the error is checked, so a failing phase still reports what it ran.
// A timer error skips the polls.
vel_error_t timers_and_polls(vel_event_loop* loop, const vel_utime* now,
                             vel_event_loop_count* count) {
    trace(loop, VEL_EVENT_LOOP_TRACE_PRE_TIMER, "PRE_TIMER", now);
    int32_t n = 0;
    vel_error_t err = vel_event_timer_process(loop->timers, now, &n);
    if (count != nullptr) {
        count->timers += n;
        count->total += n;
        count->timer_time = *now;
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    trace(loop, VEL_EVENT_LOOP_TRACE_PRE_POLL, "PRE_POLL", now);
    // Cleared again so that the timer count cannot be added a second time as polls.
    n = 0;
    err = vel_event_poll_process(loop->polls, &n);
    if (count != nullptr) {
        count->polls += n;
        count->total += n;
    }
    return err;
}

// Lets timers, then polls, adjust the caller's limit in place. Queued post-processing comes last
// because it overrides both: the limit becomes zero, so the socket phase does not wait while work
// is ready.
void lower_limit(vel_event_loop* loop, const vel_utime* now, vel_utime* limit) {
    vel_event_timer_update_limit(loop->timers, limit);
    vel_event_poll_update_limit(loop->polls, now, limit);
    if (vel_event_postproc_has_queued(&loop->postproc)) {
        *limit = vel_utime{0, 0};
    }
}

// The null test on count must come first, since callers pass a null field exactly when count is
// null.
void stamp(const vel_event_loop_count* count, vel_utime* field) {
    if (count != nullptr && (count->flags & VEL_EVENT_LOOP_COUNT_TIMESTAMPS) != 0) {
        vel_utime_get_for_timing(field);
    }
}

// Also used on a loop whose construction stopped halfway. The record starts zeroed, so parts that
// were not created are null and skipped. The trace socket goes first, which makes trace points
// reached during teardown do nothing.
void free_parts(vel_event_loop* loop) {
    trace_socket_close(&loop->trace_socket);
    // Post-processing goes first: its teardown callbacks (cause 1) are where
    // owners release their timers, poll events and sockets, so those must
    // still exist. Whatever the callbacks add is freed just below.
    vel_event_postproc_uninit(&loop->postproc);
    if (loop->timers != nullptr) {
        vel_event_timer_delete(loop->timers);
        loop->timers = nullptr;
    }
    if (loop->polls != nullptr) {
        vel_event_poll_delete(loop->polls);
        loop->polls = nullptr;
    }
    if (loop->sockets != nullptr) {
        vel_event_socket_delete(&loop->sockets);
    }
}

}  // namespace

// --- Lifetime ---------------------------------------------------------------------------

vel_error_t vel_event_loop_new(vel_event_loop** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // Zeroed memory gives null parts, no hooks, depth 0 and clear flags, which free_parts and
    // busy() rely on.
    auto* loop = static_cast<vel_event_loop*>(calloc(1, sizeof(vel_event_loop)));
    if (loop == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // Zero is a valid descriptor, so the zeroed field has to be set to -1 before anything can
    // trace or free the loop.
    loop->trace_socket = -1;
    vel_error_t err = vel_event_timer_new(loop, &loop->timers);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_poll_new(loop, &loop->polls);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_socket_new(loop, &loop->sockets);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_postproc_init(&loop->postproc, loop);
    }
    if (err != VEL_ERR_SUCCESS) {
        free_parts(loop);
        free(loop);
        return err;
    }
    *out = loop;
    return VEL_ERR_SUCCESS;
}

// Refuses while any phase, changed callback or loop callback is still on the stack, because the
// code it returns to would use freed memory. On refusal nothing has been released and the caller
// still owns the loop.
vel_error_t vel_event_loop_delete(vel_event_loop* loop) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (busy(loop) || loop->changed_running || loop->postproc.running ||
        (loop->timers != nullptr && loop->timers->pending != nullptr) ||
        (loop->polls != nullptr && loop->polls->processing)) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The teardown callbacks of post-processing must not start an iteration.
    loop->processing = true;
    // The processing flag set above also makes vel_event_loop_fire_changed return early, so an
    // outer loop gets no change notices from a loop being torn down.
    free_parts(loop);
    free(loop);
    return VEL_ERR_SUCCESS;
}

// --- Iterations -------------------------------------------------------------------------

vel_error_t vel_event_loop_process(vel_event_loop* loop, const vel_utime* timeout,
                                   vel_event_loop_count* count) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Sent before the busy check, so a refused call is traced as well. This message has no
    // timestamp; sizeof includes the terminator.
    if (tracing(loop, VEL_EVENT_LOOP_TRACE_AT_START)) {
        trace_socket_send(loop->trace_socket, "AT_START", sizeof "AT_START");
    }
    if (busy(loop)) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_utime wait = kDefaultTimeout;
    if (timeout != nullptr) {
        // Normalised before the sign test, so the check on seconds sees the carried value.
        wait = vel_utime_canonical(*timeout);
        if (wait.seconds < 0) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        // Times compare with 32-bit wrap-around of their seconds: a limit more
        // than 2^31 s ahead would read as passed and the loop would spin.
        if (wait.seconds > kMaxTimeoutSeconds) {
            wait = vel_utime{kMaxTimeoutSeconds, 0};
        }
    }
    if (count != nullptr) {
        // Flags are the one input in the record, so they are saved across the reset. Caller flags
        // count only with bit 0x1: 0x5 is kept and enables timestamps, while 0x4 alone is replaced
        // by the default 0x2 and does not.
        uint32_t flags = count->flags;
        *count = vel_event_loop_count{};
        count->flags =
            (flags & VEL_EVENT_LOOP_COUNT_CALLER_FLAGS) ? flags : VEL_EVENT_LOOP_COUNT_DEFAULT;
    }
    vel_utime now;
    // Read before the processing flag is set, so this early return cannot leave the loop marked
    // busy.
    vel_error_t err = vel_utime_get_for_timing(&now);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }

    // From here on there is no early return: each failure falls through to the reset at the end. A
    // return added in between would leave the loop refusing further iterations and deletion.
    loop->processing = true;
    err = timers_and_polls(loop, &now, count);
    if (err == VEL_ERR_SUCCESS) {
        // The limit is an absolute time. With now at 100 s and no timeout given it starts at 160
        // s, before timers, polls and queued post-processing adjust it.
        vel_utime limit = vel_utime_canonical(vel_utime_add(now, wait));
        // Done after the timer and poll callbacks, so timers they armed and post-processing they
        // queued are taken into account for this wait.
        lower_limit(loop, &now, &limit);
        trace(loop, VEL_EVENT_LOOP_TRACE_PRE_SOCKET, "PRE_SOCKET", nullptr);
        if (count != nullptr) {
            count->socket_limit = limit;
        }
        // The conditional avoids forming a field address from a null count; stamp() then does
        // nothing.
        stamp(count, count != nullptr ? &count->before_socket : nullptr);
        err = vel_event_socket_process(loop->sockets, &limit, count);
        stamp(count, count != nullptr ? &count->after_socket : nullptr);
    }
    if (err == VEL_ERR_SUCCESS) {
        // Post-processing is skipped after a failed socket phase and stays
        // queued for the next iteration.
        trace(loop, VEL_EVENT_LOOP_TRACE_PRE_POSTPROC, "PRE_POSTPROC", nullptr);
        int32_t n = 0;
        err = vel_event_postproc_process(&loop->postproc, &n);
        if (count != nullptr) {
            count->postprocs = n;
            count->total += n;
        }
    }
    // Sent only when all phases succeeded, so a start without an end in the trace can mean a
    // failed or refused iteration.
    if (err == VEL_ERR_SUCCESS) {
        trace(loop, VEL_EVENT_LOOP_TRACE_AT_END, "AT_END", nullptr);
    }
    loop->processing = false;
    return err;
}

// Runs the socket phase alone, passing a null limit in place of a deadline. The whole count record
// is reset, including flags, so flags set by the caller do not reach the socket phase.
vel_error_t vel_event_loop_process_sockets(vel_event_loop* loop, vel_event_loop_count* count) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (busy(loop)) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (count != nullptr) {
        *count = vel_event_loop_count{};
    }
    loop->processing = true;
    vel_error_t err = vel_event_socket_process(loop->sockets, nullptr, count);
    loop->processing = false;
    return err;
}

// Leaves the processing flag unset, so changes made here can still be reported to the outer loop.
// The count is not cleared: two calls running 2 and 3 timers leave 5 in a record that began at
// zero.
vel_error_t vel_event_loop_process_timers_and_polls(vel_event_loop* loop, const vel_utime* now,
                                                    vel_event_loop_count* count) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (loop->changed_running || busy(loop)) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_utime t;
    if (now != nullptr) {
        t = *now;
    } else {
        vel_error_t err = vel_utime_get_for_timing(&t);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return timers_and_polls(loop, &t, count);
}

// Overwrites the post-processing count but adds to the total, so a record can be carried over from
// the separate timer and socket calls.
vel_error_t vel_event_loop_postprocess_now(vel_event_loop* loop, vel_event_loop_count* count) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (loop->changed_running || busy(loop)) {
        return VEL_ERR_INVALIDSTATE;
    }
    int32_t n = 0;
    vel_error_t err = vel_event_postproc_process(&loop->postproc, &n);
    if (count != nullptr) {
        count->postprocs = n;
        count->total += n;
    }
    return err;
}

// Runs no callbacks; it only adjusts the limit an outer loop is about to wait for. If the clock
// fails, the limit is left as it was.
vel_error_t vel_event_loop_update_limit(vel_event_loop* loop, vel_utime* limit) {
    if (loop == nullptr || limit == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime now;
    vel_error_t err = vel_utime_get_for_timing(&now);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    lower_limit(loop, &now, limit);
    return VEL_ERR_SUCCESS;
}

// --- Post-processing --------------------------------------------------------------------

vel_error_t vel_event_loop_postproc_add(vel_event_loop* loop, uint32_t* out_handle,
                                        vel_postproc_fn fn, void* user) {
    // The handle is cleared even on this failure, so the caller does not read an uninitialised
    // value.
    if (loop == nullptr) {
        if (out_handle != nullptr) {
            *out_handle = 0;
        }
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_event_postproc_add(&loop->postproc, out_handle, fn, user);
}

vel_error_t vel_event_loop_postproc_remove(vel_event_loop* loop, uint32_t handle,
                                           vel_postproc_fn fn, void* user) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_event_postproc_remove(&loop->postproc, handle, fn, user);
}

// --- Changed callback and hooks ---------------------------------------------------------

vel_error_t vel_event_loop_set_changed_callback(vel_event_loop* loop, vel_event_loop_changed_fn fn,
                                                void* user, uint32_t mask) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Lacking either value uninstalls the callback, clearing all three fields together so no stale
    // user pointer remains.
    if (user != nullptr && mask != 0) {
        loop->changed_fn = fn;
        loop->changed_user = user;
        loop->changed_mask = mask;
    } else {
        loop->changed_fn = nullptr;
        loop->changed_user = nullptr;
        loop->changed_mask = 0;
    }
    return VEL_ERR_SUCCESS;
}

// Passes on only the bits the owner asked for: bits 6 with mask 4 deliver 4. Changes raised during
// an iteration are dropped, not queued, and still return success.
vel_error_t vel_event_loop_fire_changed(vel_event_loop* loop, uint32_t bits) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t masked = bits & loop->changed_mask;
    if (loop->changed_fn == nullptr || loop->processing || masked == 0) {
        return VEL_ERR_SUCCESS;
    }
    // The callback may cause a nested call. Restoring the earlier value, instead of writing false,
    // keeps access denied until the outermost callback has returned.
    bool was_running = loop->changed_running;
    loop->changed_running = true;
    loop->changed_fn(loop, loop->changed_user, masked);
    loop->changed_running = was_running;
    return VEL_ERR_SUCCESS;
}

bool vel_event_loop_deny_access(const vel_event_loop* loop) {
    return loop != nullptr && loop->changed_running;
}

vel_error_t vel_event_loop_set_hook_context(vel_event_loop* loop, void* context) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    loop->hook_context = context;
    return VEL_ERR_SUCCESS;
}

void* vel_event_loop_get_hook_context(const vel_event_loop* loop) {
    return loop != nullptr ? loop->hook_context : nullptr;
}

vel_error_t vel_event_loop_set_callback_pre_hook(vel_event_loop* loop,
                                                 vel_event_loop_hook_fn hook) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    loop->pre_hook = hook;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_loop_set_callback_post_hook(vel_event_loop* loop,
                                                  vel_event_loop_hook_fn hook) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    loop->post_hook = hook;
    return VEL_ERR_SUCCESS;
}

// The depth rises before the hook runs and even when none is installed, so the hook itself already
// counts as inside a callback. Each call needs a matching post hook, or busy() stays true and
// iterations and deletion are refused.
vel_error_t vel_event_loop_fire_pre_hook(vel_event_loop* loop,
                                         const vel_event_loop_hook_data* data) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    ++loop->callback_depth;
    if (loop->pre_hook != nullptr) {
        // Null data is replaced by a shared zero record, so hooks can read their argument without
        // a null check.
        loop->pre_hook(loop, data != nullptr ? data : &kHookData);
    }
    return VEL_ERR_SUCCESS;
}

// Mirrors the pre hook: the depth falls only after the hook returns, so the hook cannot start an
// iteration either.
vel_error_t vel_event_loop_fire_post_hook(vel_event_loop* loop,
                                          const vel_event_loop_hook_data* data) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (loop->post_hook != nullptr) {
        loop->post_hook(loop, data != nullptr ? data : &kHookData);
    }
    // Keeps an unmatched call from taking the depth below zero, which would hide the next real
    // callback from busy().
    if (loop->callback_depth > 0) {
        --loop->callback_depth;
    }
    return VEL_ERR_SUCCESS;
}

// Brackets a callback together with vel_event_loop_leave_callback; the two must be called in pairs
// to balance the depth.
void vel_event_loop_enter_callback(vel_event_loop* loop) {
    vel_event_loop_fire_pre_hook(loop, &kHookData);
}

void vel_event_loop_leave_callback(vel_event_loop* loop) {
    vel_event_loop_fire_post_hook(loop, &kHookData);
}

// --- Trace socket -----------------------------------------------------------------------

vel_error_t vel_event_loop_set_heartbeat_socket(vel_event_loop* loop, vel_socket_t socket) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Setting the socket already in use must change nothing, since closing it first would leave
    // the loop holding a closed descriptor. Any other value closes the old one, and a negative
    // value simply turns tracing off.
    if (socket != loop->trace_socket) {
        trace_socket_close(&loop->trace_socket);
        loop->trace_socket = socket < 0 ? -1 : socket;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_loop_set_heartbeat_events(vel_event_loop* loop, uint32_t mask) {
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    loop->trace_mask = mask;
    return VEL_ERR_SUCCESS;
}

uint32_t vel_event_loop_heartbeat_events(const vel_event_loop* loop) {
    return loop != nullptr ? loop->trace_mask : 0;
}

// --- Diagnostics and names --------------------------------------------------------------

void vel_event_loop_validate(vel_event_loop* loop) {
    if (loop == nullptr) {
        return;
    }
    vel_event_timer_validate(loop->timers);
    vel_event_poll_validate(loop->polls);
    vel_event_socket_validate(loop->sockets);
}

// Takes an int rather than the enum, so a value outside the known types yields a printable
// placeholder and not null.
const char* vel_socket_event_type_to_string(int type) {
    switch (type) {
        case VEL_SOCKET_EVENT_READ:
            return "READ";
        case VEL_SOCKET_EVENT_WRITE:
            return "WRITE";
        case VEL_SOCKET_EVENT_EXCEPTION:
            return "EXCEPTION";
        default:
            return "???";
    }
}

const char* vel_event_loop_update_to_string(int mode) {
    switch (mode) {
        case VEL_EVENT_LOOP_UPDATE_DONT_CARE:
            return "DONT_CARE";
        case VEL_EVENT_LOOP_UPDATE_MUST_EXIST:
            return "MUST_EXIST";
        case VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST:
            return "MUST_NOT_EXIST";
        default:
            return "???";
    }
}

// --- Descriptor sets --------------------------------------------------------------------

namespace {

// Must precede each FD_ macro on a caller's descriptor, because those macros do no bounds check
// and would touch memory outside the set. 1023 passes; 1024 and -1 do not.
bool fd_in_range(int descriptor) {
    return descriptor >= 0 && descriptor < VEL_FDSET_SIZE;
}

int merged_count(int destination, int source) {
    return destination > source ? destination : source;
}

}  // namespace

bool vel_fdset_isset(const vel_fdset* set, int descriptor) {
    return set != nullptr && fd_in_range(descriptor) && FD_ISSET(descriptor, &set->set);
}

void vel_fdset_set(vel_fdset* set, int descriptor) {
    if (set == nullptr || !fd_in_range(descriptor)) {
        return;
    }
    FD_SET(descriptor, &set->set);
    // The count only grows here: adding 7 to an empty set gives 8, and adding 3 afterwards leaves
    // 8.
    if (set->count < descriptor + 1) {
        set->count = descriptor + 1;
    }
}

void vel_fdset_clr(vel_fdset* set, int descriptor) {
    if (set == nullptr || !fd_in_range(descriptor)) {
        return;
    }
    // The count is not lowered, so after a clear it is an upper bound rather than exact. Scans up
    // to it still find every descriptor added through these helpers.
    FD_CLR(descriptor, &set->set);
}

void vel_fdset_merge(vel_fdset* destination, const vel_fdset* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    // Capped so a larger count cannot carry the scan past the set. A count of zero or less scans
    // nothing and leaves the destination unchanged, provided its own count is not negative.
    int n = source->count < VEL_FDSET_SIZE ? source->count : VEL_FDSET_SIZE;
    for (int fd = 0; fd < n; ++fd) {
        if (FD_ISSET(fd, &source->set)) {
            FD_SET(fd, &destination->set);
        }
    }
    destination->count = merged_count(destination->count, n);
}

bool vel_fdset_ref_isset(vel_fdset_ref ref, int descriptor) {
    return ref.set != nullptr && fd_in_range(descriptor) && FD_ISSET(descriptor, ref.set);
}

bool vel_fdset_const_ref_isset(vel_fdset_const_ref ref, int descriptor) {
    return ref.set != nullptr && fd_in_range(descriptor) && FD_ISSET(descriptor, ref.set);
}

// The reference is passed by value, but its pointers lead to the caller's set and count, so both
// are updated in place.
void vel_fdset_ref_set(vel_fdset_ref ref, int descriptor) {
    if (ref.set == nullptr || !fd_in_range(descriptor)) {
        return;
    }
    FD_SET(descriptor, ref.set);
    // The count pointer is optional; without one only the bit is set.
    if (ref.count != nullptr && *ref.count < descriptor + 1) {
        *ref.count = descriptor + 1;
    }
}

void vel_fdset_ref_clr(vel_fdset_ref ref, int descriptor) {
    if (ref.set == nullptr || !fd_in_range(descriptor)) {
        return;
    }
    FD_CLR(descriptor, ref.set);
}

// Adds the source's descriptors and removes none. Only those below the source count are looked at:
// with a count of 5, a bit set at 9 is not copied. The destination count becomes the larger of the
// two, so 8 stays 8.
void vel_fdset_ref_merge(vel_fdset_ref destination, vel_fdset_const_ref source) {
    if (destination.set == nullptr || source.set == nullptr) {
        return;
    }
    int n = source.count < VEL_FDSET_SIZE ? source.count : VEL_FDSET_SIZE;
    for (int fd = 0; fd < n; ++fd) {
        if (FD_ISSET(fd, source.set)) {
            FD_SET(fd, destination.set);
        }
    }
    if (destination.count != nullptr) {
        *destination.count = merged_count(*destination.count, n);
    }
}
