// The event loop's records, shared by the loop's own files and its socket-event
// registry (vel_socket_events.h). Not for other modules: they use
// platform/vel_event_loop.h. Everything here belongs to the loop's thread.
#pragma once

#include <cstdint>

#include "platform/vel_event_loop.h"
#include "platform/vel_list.h"

struct vel_event_socket;

// --- Timers -----------------------------------------------------------------------------

enum vel_timer_state : uint8_t {
    VEL_TIMER_ARMED = 0,    // on the sorted list
    VEL_TIMER_ADDED = 1,    // added during a pass, on the pending list
    VEL_TIMER_TO_FREE = 2,  // freed when the pass ends
    VEL_TIMER_FIRED = 3,    // recurring timer that fired in this pass
    VEL_TIMER_REARMED = 4,  // re-armed during a pass
    VEL_TIMER_STOPPED = 5,  // on no list
};

constexpr uint32_t VEL_TIMER_FLAG_REUSABLE = 0x1;
constexpr unsigned VEL_TIMER_TAG_SIZE = 16;

struct vel_event_timer_set {
    vel_event_loop* loop;
    vel_list armed;     // sorted by due time, earliest first
    vel_list* pending;  // non-null exactly while the set is processed
    vel_list all;       // every timer of the set, stopped ones too, so deletion frees them
};

struct vel_timer_event {
    vel_event_timer_set* set;
    vel_timer_event_fn fn;
    void* user;
    uint32_t flags;
    vel_utime due;
    vel_utime period;  // zero for a one-shot timer
    uint8_t state;     // vel_timer_state
    const char* tag_func;
    char tag[VEL_TIMER_TAG_SIZE];
    vel_list_node node;
    vel_list_node all_node;
};

vel_error_t vel_event_timer_new(vel_event_loop* loop, vel_event_timer_set** out);
vel_error_t vel_event_timer_delete(vel_event_timer_set* set);
void vel_event_timer_remove_all(vel_event_timer_set* set);
void vel_event_timer_update_limit(const vel_event_timer_set* set, vel_utime* limit);
vel_error_t vel_event_timer_process(vel_event_timer_set* set, const vel_utime* now, int32_t* count);
void vel_event_timer_validate(const vel_event_timer_set* set);

// --- Poll events ------------------------------------------------------------------------

enum vel_poll_state : uint8_t {
    VEL_POLL_IDLE = 0,
    VEL_POLL_ADDED = 1,  // added during the current pass
    VEL_POLL_TO_FREE = 2,
    VEL_POLL_RAN = 3,  // ran in the current pass
};

struct vel_event_poll_set {
    vel_event_loop* loop;
    vel_list events;  // in order of addition
    bool processing;
};

struct vel_poll_event {
    vel_event_poll_set* set;
    vel_poll_event_fn fn;
    void* user;
    vel_utime deadline;  // absolute; seconds 0 means none
    vel_utime period;    // zero means none
    uint8_t state;       // vel_poll_state
    vel_list_node node;
};

vel_error_t vel_event_poll_new(vel_event_loop* loop, vel_event_poll_set** out);
vel_error_t vel_event_poll_delete(vel_event_poll_set* set);
void vel_event_poll_remove_all(vel_event_poll_set* set);
void vel_event_poll_update_limit(vel_event_poll_set* set, const vel_utime* now, vel_utime* limit);
vel_error_t vel_event_poll_process(vel_event_poll_set* set, int32_t* count);
void vel_event_poll_validate(const vel_event_poll_set* set);

// --- Post-processing --------------------------------------------------------------------

constexpr uint32_t VEL_POSTPROC_INITIAL_CAPACITY = 16;
constexpr uint32_t VEL_POSTPROC_HANDLE_IN_B = 0x80000000u;
constexpr uint32_t VEL_POSTPROC_HANDLE_INDEX_MASK = 0x7fffffffu;

struct vel_postproc_entry {
    vel_postproc_fn fn;  // null: cancelled or already run
    void* user;
};

struct vel_postproc_array {
    vel_postproc_entry* entries;
    uint32_t capacity;
    uint32_t count;
};

struct vel_event_postproc_queue {
    vel_event_loop* loop;
    vel_postproc_array a;
    vel_postproc_array b;
    vel_postproc_array* current;  // receives additions
    vel_postproc_array* other;    // the batch that runs (or ran) last
    bool running;                 // a batch is being run
};

vel_error_t vel_event_postproc_init(vel_event_postproc_queue* queue, vel_event_loop* loop);
void vel_event_postproc_uninit(vel_event_postproc_queue* queue);
vel_error_t vel_event_postproc_add(vel_event_postproc_queue* queue, uint32_t* out_handle,
                                   vel_postproc_fn fn, void* user);
vel_error_t vel_event_postproc_remove(vel_event_postproc_queue* queue, uint32_t handle,
                                      vel_postproc_fn fn, void* user);
vel_error_t vel_event_postproc_process(vel_event_postproc_queue* queue, int32_t* count);
vel_error_t vel_event_postproc_process_with_cause(vel_event_postproc_queue* queue, int cause,
                                                  int32_t* count);
bool vel_event_postproc_has_queued(const vel_event_postproc_queue* queue);

// --- Loop -------------------------------------------------------------------------------

struct vel_event_loop {
    vel_event_timer_set* timers;
    vel_event_poll_set* polls;
    vel_event_socket* sockets;
    vel_event_postproc_queue postproc;

    bool processing;  // for the whole of vel_event_loop_process(_sockets)
    bool changed_running;
    // Callbacks currently running (pre-hook fired, post-hook not yet): the
    // loop refuses deletion and iterations from inside its own callbacks.
    uint32_t callback_depth;

    vel_event_loop_changed_fn changed_fn;
    void* changed_user;
    uint32_t changed_mask;

    vel_socket_t trace_socket;
    uint32_t trace_mask;

    void* hook_context;
    vel_event_loop_hook_fn pre_hook;
    vel_event_loop_hook_fn post_hook;
};

// Brackets one callback of the loop with its hooks (and its callback depth).
void vel_event_loop_enter_callback(vel_event_loop* loop);
void vel_event_loop_leave_callback(vel_event_loop* loop);

// Carries whole seconds out of the microseconds and borrows for negative
// microseconds, so that a value is negative exactly when its seconds are.
inline vel_utime vel_utime_canonical(vel_utime t) {
    vel_utime_normalise(&t);
    if (t.microseconds < 0) {
        t = vel_utime_sub(t, vel_utime{0, 0});
    }
    return t;
}
