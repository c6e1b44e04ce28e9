// The runtime interface for outer loops: a program that waits on
// descriptors itself (its own select or poll, or the event-loop runtime)
// drives an environment's event loop through it. It exports the loop's
// registered descriptors, as three descriptor sets or as a pollfd list, with
// the time until the loop next needs to run; after the outer wait it hands
// the ready descriptors back and runs the loop's timers, poll events and
// post-processing. An optional change callback tells the outer loop that
// the descriptors or the earliest timer changed, so it can stop waiting and
// export again.
//
// Ownership: pelix_runtime_new's caller owns the runtime and frees it with
// pelix_runtime_delete. The runtime never owns the loop: an environment
// without a loop gets a new one that the environment owns. Socket sets and
// pollfd lists (with their storage) belong to the caller.
//
// Threads: nothing here locks. The caller serialises every call with the
// loop's own use (the event-loop runtime does so with its state mutex). The
// change callback runs on whichever thread made the change.
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <cstdint>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_time.h"

struct pelix_runtime;

// The three sets share one count (highest descriptor + 1). Zero it before an export.
struct pelix_sockets {
    int count;
    fd_set read;
    fd_set write;
    fd_set exception;
};

// Storage is the caller's: capacity entries at `entries`.
struct pelix_pollfd_list {
    uint64_t capacity;
    uint64_t count;
    pollfd* entries;
};

// Requested-event bit of each socket event type.
constexpr short PELIX_POLL_READ = POLLIN;
constexpr short PELIX_POLL_WRITE = POLLOUT;
constexpr short PELIX_POLL_EXCEPTION = POLLERR;
// Returned conditions that poll reports whatever was asked for: they make READ
// and WRITE registrations ready, so that their callbacks meet the error
// instead of the outer loop waking again and again for nothing.
constexpr short PELIX_POLL_ERROR_CONDITIONS = POLLERR | POLLHUP | POLLNVAL;

// Longest time an export hands out when the loop has nothing due.
constexpr int64_t PELIX_RUNTIME_MAX_TIMEOUT_SECONDS = 60;

// bits: VEL_EVENT_LOOP_CHANGED_SOCKETS and/or VEL_EVENT_LOOP_CHANGED_TIMERS.
typedef void (*pelix_runtime_change_fn)(pelix_runtime* runtime, void* context, uint32_t bits);

vel_error_t pelix_runtime_new(vel_env* env, pelix_runtime** out);
vel_error_t pelix_runtime_delete(pelix_runtime* runtime);
vel_event_loop* pelix_runtime_get_events(const pelix_runtime* runtime);

// fn is called outside a processing pass while the change event is enabled;
// null removes the loop's changed callback.
vel_error_t pelix_runtime_set_async_change_event(pelix_runtime* runtime, pelix_runtime_change_fn fn,
                                                 void* context);
vel_error_t pelix_runtime_enable_async_change_event(pelix_runtime* runtime, int on);
bool pelix_runtime_sockets_have_changed(pelix_runtime* runtime);
uint32_t pelix_runtime_num_sockets(pelix_runtime* runtime);
// DONE when the cache already holds n descriptors.
vel_error_t pelix_runtime_preallocate_socket_cache(pelix_runtime* runtime, uint64_t n);

// Either output may be null. TRUNCATED when a descriptor above 1023 was left
// out of the sets (the timeout is computed all the same).
vel_error_t pelix_runtime_get_sockets_and_timeout(pelix_runtime* runtime, pelix_sockets* sockets,
                                                  vel_utime* timeout);
// One entry per registered descriptor with the bits of all its types;
// descriptors that do not fit the list's capacity are left out.
vel_error_t pelix_runtime_get_pollfds_and_timeout(pelix_runtime* runtime, pelix_pollfd_list* list,
                                                  vel_utime* timeout);

// After the outer wait: dispatch the ready descriptors, then post-processing,
// timers and poll events, post-processing again. INVALIDSTATE from inside one
// of the loop's callbacks (a processing call is running) or without a loop.
vel_error_t pelix_runtime_process_with_sockets(pelix_runtime* runtime, pelix_sockets* ready);
vel_error_t pelix_runtime_process_pollfds(pelix_runtime* runtime, const pelix_pollfd_list* list);
// As above, with the loop's own tracker checking readiness without waiting.
vel_error_t pelix_runtime_process(pelix_runtime* runtime);

vel_error_t pelix_pollfd_list_add_socket(pelix_pollfd_list* list, int descriptor, short events);
