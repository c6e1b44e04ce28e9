// The single-threaded event loop: timers, poll events, socket events and
// post-processing callbacks, taken in that order in every iteration.
//
// Ownership: whoever calls vel_event_loop_new owns the loop and frees it with
// vel_event_loop_delete (never from inside one of the loop's own callbacks).
// The loop owns every timer, poll event, socket registration and
// post-processing entry made on it, and its trace socket. A timer or poll
// event handle stays valid until it is removed (a removal from inside a pass
// frees it when the pass ends) or, for a one-shot timer that is not reusable,
// until its callback has returned without re-arming it.
//
// Threads: a loop and everything registered on it belong to the one thread
// that runs it; nothing here locks or is atomic. Other threads reach a loop
// only through the event-loop runtime or a poll event guarded by the owner's
// own mutex. The pre- and post-callback hooks bracket every callback so that
// such an owner can drop its lock while a callback runs.
//
// Changes made from inside a callback (new, re-armed or removed timers, poll
// events, socket registrations, post-processing entries) take effect when the
// current pass ends: nothing registered during a pass runs in that pass.
#pragma once

#include <cstdint>
#include <sys/select.h>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

struct vel_event_loop;
struct vel_timer_event;
struct vel_poll_event;

// --- Socket event vocabulary ------------------------------------------------------------

enum vel_socket_event_type : int {
    VEL_SOCKET_EVENT_READ = 0,
    VEL_SOCKET_EVENT_WRITE = 1,
    VEL_SOCKET_EVENT_EXCEPTION = 2,
};
constexpr int VEL_SOCKET_EVENT_TYPE_COUNT = 3;

enum vel_event_loop_update : int {
    VEL_EVENT_LOOP_UPDATE_DONT_CARE = 0,
    VEL_EVENT_LOOP_UPDATE_MUST_EXIST = 1,
    VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST = 2,
};

// Causes handed to callbacks: 0 normal run; 1 the loop is being deleted
// (post-processing entries still queued at deletion).
constexpr int VEL_EVENT_CAUSE_RUN = 0;
constexpr int VEL_EVENT_CAUSE_TEARDOWN = 1;

typedef void (*vel_socket_event_fn)(int cause, int descriptor, vel_socket_event_type type,
                                    void* user);
typedef void (*vel_timer_event_fn)(int cause, vel_timer_event* timer);
typedef void (*vel_poll_event_fn)(int cause, vel_poll_event* poll);
typedef void (*vel_postproc_fn)(int cause, vel_event_loop* loop, uint32_t handle, void* user);

// Changed-callback bits: 2 socket registrations changed, 4 the earliest timer moved.
constexpr uint32_t VEL_EVENT_LOOP_CHANGED_SOCKETS = 2;
constexpr uint32_t VEL_EVENT_LOOP_CHANGED_TIMERS = 4;
typedef void (*vel_event_loop_changed_fn)(vel_event_loop* loop, void* user, uint32_t bits);

struct vel_event_loop_hook_data {
    uint32_t word;  // always 0
};
typedef void (*vel_event_loop_hook_fn)(vel_event_loop* loop, const vel_event_loop_hook_data* data);

// Trace points, by their bit in the trace mask.
constexpr uint32_t VEL_EVENT_LOOP_TRACE_AT_START = 0x1;
constexpr uint32_t VEL_EVENT_LOOP_TRACE_AT_END = 0x2;
constexpr uint32_t VEL_EVENT_LOOP_TRACE_PRE_TIMER = 0x10;
constexpr uint32_t VEL_EVENT_LOOP_TRACE_PRE_POLL = 0x100;
constexpr uint32_t VEL_EVENT_LOOP_TRACE_PRE_SOCKET = 0x1000;
constexpr uint32_t VEL_EVENT_LOOP_TRACE_PRE_POSTPROC = 0x4000;

// --- Per-iteration counts ---------------------------------------------------------------

constexpr uint32_t VEL_EVENT_LOOP_COUNT_CALLER_FLAGS = 0x1;  // flags chosen by the caller
constexpr uint32_t VEL_EVENT_LOOP_COUNT_DEFAULT = 0x2;       // set when the caller chose none
constexpr uint32_t VEL_EVENT_LOOP_COUNT_TIMESTAMPS = 0x4;    // times around the socket phase
constexpr uint32_t VEL_EVENT_LOOP_COUNT_STILL_READY = 0x8;   // re-poll after the callbacks

// Filled by one iteration; vel_event_loop_process zeroes every field but flags.
struct vel_event_loop_count {
    uint32_t flags;
    int32_t total;
    int32_t timers;
    int32_t polls;
    int32_t sockets[VEL_SOCKET_EVENT_TYPE_COUNT];  // by vel_socket_event_type
    int32_t postprocs;
    vel_utime timer_time;    // the time handed to the timer phase
    vel_utime socket_limit;  // absolute time the socket wait may last until
    vel_utime before_socket;
    vel_utime socket_wait_returned;
    vel_utime after_socket;
    int32_t still_ready;
};

// --- Descriptor sets for select-style callers -------------------------------------------

constexpr int VEL_FDSET_SIZE = 1024;  // descriptors 0-1023; others are ignored

struct vel_fdset {
    int count;  // highest descriptor + 1
    fd_set set;
};

struct vel_fdset_ref {
    int* count;
    fd_set* set;
};

struct vel_fdset_const_ref {
    int count;
    const fd_set* set;
};

bool vel_fdset_isset(const vel_fdset* set, int descriptor);
void vel_fdset_set(vel_fdset* set, int descriptor);
void vel_fdset_clr(vel_fdset* set, int descriptor);
void vel_fdset_merge(vel_fdset* destination, const vel_fdset* source);
bool vel_fdset_ref_isset(vel_fdset_ref ref, int descriptor);
bool vel_fdset_const_ref_isset(vel_fdset_const_ref ref, int descriptor);
void vel_fdset_ref_set(vel_fdset_ref ref, int descriptor);
void vel_fdset_ref_clr(vel_fdset_ref ref, int descriptor);
void vel_fdset_ref_merge(vel_fdset_ref destination, vel_fdset_const_ref source);

// --- Loop -------------------------------------------------------------------------------

vel_error_t vel_event_loop_new(vel_event_loop** out);
vel_error_t vel_event_loop_delete(vel_event_loop* loop);

// One iteration: timers, poll events, a socket wait of at most the timeout
// (60 s when null, none when post-processing is queued), post-processing.
vel_error_t vel_event_loop_process(vel_event_loop* loop, const vel_utime* timeout,
                                   vel_event_loop_count* count);

// For outer loops that do their own waiting.
vel_error_t vel_event_loop_process_sockets(vel_event_loop* loop, vel_event_loop_count* count);
vel_error_t vel_event_loop_process_timers_and_polls(vel_event_loop* loop, const vel_utime* now,
                                                    vel_event_loop_count* count);
vel_error_t vel_event_loop_postprocess_now(vel_event_loop* loop, vel_event_loop_count* count);
vel_error_t vel_event_loop_update_limit(vel_event_loop* loop, vel_utime* limit);

// Post-processing: fn runs once, at the end of the current or next iteration.
[[nodiscard]] vel_error_t vel_event_loop_postproc_add(vel_event_loop* loop, uint32_t* out_handle,
                                                      vel_postproc_fn fn, void* user);
vel_error_t vel_event_loop_postproc_remove(vel_event_loop* loop, uint32_t handle,
                                           vel_postproc_fn fn, void* user);

// Changed callback for an outer loop; installed only with a user pointer and a mask.
vel_error_t vel_event_loop_set_changed_callback(vel_event_loop* loop, vel_event_loop_changed_fn fn,
                                                void* user, uint32_t mask);
vel_error_t vel_event_loop_fire_changed(vel_event_loop* loop, uint32_t bits);
bool vel_event_loop_deny_access(const vel_event_loop* loop);

vel_error_t vel_event_loop_set_hook_context(vel_event_loop* loop, void* context);
void* vel_event_loop_get_hook_context(const vel_event_loop* loop);
vel_error_t vel_event_loop_set_callback_pre_hook(vel_event_loop* loop, vel_event_loop_hook_fn hook);
vel_error_t vel_event_loop_set_callback_post_hook(vel_event_loop* loop,
                                                  vel_event_loop_hook_fn hook);
vel_error_t vel_event_loop_fire_pre_hook(vel_event_loop* loop,
                                         const vel_event_loop_hook_data* data);
vel_error_t vel_event_loop_fire_post_hook(vel_event_loop* loop,
                                          const vel_event_loop_hook_data* data);

// Trace socket: a connected datagram socket that the loop takes ownership of.
[[nodiscard]] vel_error_t vel_event_loop_set_heartbeat_socket(vel_event_loop* loop,
                                                              vel_socket_t socket);
vel_error_t vel_event_loop_set_heartbeat_events(vel_event_loop* loop, uint32_t mask);
uint32_t vel_event_loop_heartbeat_events(const vel_event_loop* loop);

// Checks the loop's lists; reports an inconsistency on standard error.
void vel_event_loop_validate(vel_event_loop* loop);

const char* vel_socket_event_type_to_string(int type);
const char* vel_event_loop_update_to_string(int mode);

// --- Timers -----------------------------------------------------------------------------

// Due at start (or now) plus delay; at least one of the two is required.
[[nodiscard]] vel_error_t vel_event_loop_timer_add_single(vel_event_loop* loop,
                                                          vel_timer_event_fn fn,
                                                          const vel_utime* start,
                                                          const vel_utime* delay, void* user,
                                                          vel_timer_event** out);
// First due at start, or now + period; then every period after the pass it fired in.
[[nodiscard]] vel_error_t vel_event_loop_timer_add_recurring(vel_event_loop* loop,
                                                             vel_timer_event_fn fn,
                                                             const vel_utime* start,
                                                             const vel_utime* period, void* user,
                                                             vel_timer_event** out);
// A reusable timer, stopped until armed with an update; freed only by vel_timer_event_remove.
[[nodiscard]] vel_error_t vel_event_loop_timer_alloc(vel_event_loop* loop, vel_timer_event_fn fn,
                                                     void* user, vel_timer_event** out);

[[nodiscard]] vel_error_t vel_timer_event_update_single(vel_timer_event* timer,
                                                        const vel_utime* start,
                                                        const vel_utime* delay);
[[nodiscard]] vel_error_t vel_timer_event_update_recurring(vel_timer_event* timer,
                                                           const vel_utime* start,
                                                           const vel_utime* period);
vel_error_t vel_timer_event_stop(vel_timer_event* timer);  // reusable timers only
vel_error_t vel_timer_event_remove(vel_timer_event* timer);
vel_error_t vel_timer_event_set_fn(vel_timer_event* timer, vel_timer_event_fn fn);
void* vel_timer_event_user(const vel_timer_event* timer);
vel_error_t vel_timer_event_set_user(vel_timer_event* timer, void* user);
const vel_utime* vel_timer_event_time(const vel_timer_event* timer);  // null when stopped
bool vel_timer_event_is_recurring(const vel_timer_event* timer);
bool vel_timer_event_is_static(const vel_timer_event* timer);
bool vel_timer_event_is_active(const vel_timer_event* timer);
vel_error_t vel_timer_event_set_tag(vel_timer_event* timer, const char* function, const char* text);
const char* vel_timer_event_tag(const vel_timer_event* timer);
const char* vel_timer_event_tag_func(const vel_timer_event* timer);

// --- Poll events ------------------------------------------------------------------------

// Runs in every iteration; its deadline and period only bound the socket wait.
[[nodiscard]] vel_error_t vel_event_loop_poll_add(vel_event_loop* loop, vel_poll_event_fn fn,
                                                  void* user, vel_poll_event** out);
vel_error_t vel_poll_event_remove(vel_poll_event* poll);
void* vel_poll_event_user(const vel_poll_event* poll);
vel_error_t vel_poll_event_set_user(vel_poll_event* poll, void* user);
const vel_utime* vel_poll_event_timeout(const vel_poll_event* poll);  // null when none
vel_error_t vel_poll_event_set_timeout(vel_poll_event* poll, const vel_utime* deadline);
vel_error_t vel_poll_event_set_delay(vel_poll_event* poll, const vel_utime* delay);
vel_error_t vel_poll_event_set_period(vel_poll_event* poll, const vel_utime* period);

// --- Sockets (the loop's socket-event registry) -----------------------------------------
//
// Every call below except the three feature queries answers INVALIDSTATE
// while the loop's changed callback runs, and NOTINITIALISED when the loop
// has no registry (during its deletion).

// Registers (fn non-null), replaces or removes (fn null) the callback of one
// (descriptor, type). A descriptor may be registered once per type.
[[nodiscard]] vel_error_t vel_event_loop_socket_update(vel_event_loop* loop, int descriptor,
                                                       vel_socket_event_type type,
                                                       vel_socket_event_fn fn, void* user,
                                                       vel_event_loop_update mode);

// Changed bits (1 << type) since last cleared; 0 when refused.
uint32_t vel_event_loop_sockets_have_changed(vel_event_loop* loop);
// Number of registrations of the type; 0 when refused.
uint32_t vel_event_loop_sockets__num_for_event(vel_event_loop* loop, vel_socket_event_type type);
// Copies at most *n descriptors, sets *n to the full number (TRUNCATED when
// larger) and clears the changed bits.
vel_error_t vel_event_loop_sockets__get_for_event(vel_event_loop* loop, vel_socket_event_type type,
                                                  int* descriptors, uint32_t* n);
// Sets the type's descriptors in the set (TRUNCATED when one above 1023 was left out).
vel_error_t vel_event_loop_sockets_get(vel_event_loop* loop, vel_socket_event_type type,
                                       vel_fdset_ref set);
// Outer-loop dispatch of one type; end it with vel_event_loop_process_sockets_done.
vel_error_t vel_event_loop_sockets__process_for_sockets(vel_event_loop* loop,
                                                        vel_socket_event_type type,
                                                        const int* descriptors, uint32_t n,
                                                        vel_event_loop_count* count);
// As above from a descriptor set; the dispatched descriptors are cleared from it.
vel_error_t vel_event_loop_process_socket_fds(vel_event_loop* loop, vel_socket_event_type type,
                                              vel_fdset_ref set, vel_event_loop_count* count);
vel_error_t vel_event_loop_process_sockets_done(vel_event_loop* loop);

vel_error_t vel_event_loop_sockets__use_select(vel_event_loop* loop);
vel_error_t vel_event_loop_sockets__use_poll(vel_event_loop* loop);

bool vel_event_loop__has_invalid_sockets(vel_event_loop* loop);
int vel_event_loop_sockets_feature__max_sockfd(vel_event_loop* loop);  // -1: no limit
int vel_event_loop_sockets_feature__validate_on_add(vel_event_loop* loop);
