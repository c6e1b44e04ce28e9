// The event loop's handle on its socket-event registry. Only the loop calls
// these (from vel_event_loop_new, _delete and the socket phase of an
// iteration); components use vel_event_loop_socket_update and its siblings in
// platform/vel_event_loop.h. The wrapper belongs to its loop's thread.
#pragma once

#include "platform/vel_event_loop.h"

struct vel_event_socket;

// A wrapper whose registry uses the process-wide default tracker mode and
// whose hooks forward to the loop's callback hooks and changed callback.
vel_error_t vel_event_socket_new(vel_event_loop* loop, vel_event_socket** out);
// Releases the registry, frees the wrapper and sets *wrapper to null.
vel_error_t vel_event_socket_delete(vel_event_socket** wrapper);
vel_error_t vel_event_socket_remove_all(vel_event_socket* wrapper);
// The socket phase: waits at most until limit (no wait for a null limit) and
// runs the callbacks of ready descriptors.
vel_error_t vel_event_socket_process(vel_event_socket* wrapper, const vel_utime* limit,
                                     vel_event_loop_count* count);
void vel_event_socket_validate(vel_event_socket* wrapper);
