// The service's one event-loop runtime: a Pelix::EventLoopRuntime over the
// environment's loop, without a thread of its own, stepped by vekd's main
// loop. Every component of the service that needs a Pelix::Runtime is given
// this one, so one step serves all their sockets, timers and queued work.
//
// Ownership: the manager owns the handle; the handle owns the runtime, which
// borrows the environment and its loop. Threads: new, step and delete on the
// main thread; the runtime's thread-safe entries (scheduleFunction and the
// like) from any thread.
#pragma once

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_time.h"

struct vek_manager_runtime;

// INVALIDPARAMETER for a null argument, NOMEMORY, or the runtime's own error
// when it cannot be initialised (nothing is left allocated).
vel_error_t vek_manager_runtime_new(vel_env* env, vek_manager_runtime** out);
// One step of the runtime waiting at most `wait` ({1 s, 0} when null).
vel_error_t vek_manager_runtime_step(vek_manager_runtime* runtime, const vel_utime* wait);
Pelix::Runtime* vek_manager_runtime_get_runtime(vek_manager_runtime* runtime);
void vek_manager_runtime_delete(vek_manager_runtime* runtime);  // null accepted
