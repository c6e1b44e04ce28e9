// The single-threaded event loop: timers, poll events, socket events and
// post-processing callbacks, taken in that order in every iteration.
//
// Ownership: whoever calls vel_event_loop_new owns the loop and frees it with
// vel_event_loop_delete. The loop owns every timer, poll event, socket
// registration and post-processing entry made on it, and its trace socket.
//
// Threads: a loop and everything registered on it belong to the one thread
// that runs it; nothing here locks or is atomic. Other threads reach a loop
// only through the event-loop runtime or a poll event guarded by the owner's
// own mutex.
#pragma once

#include "platform/vel_error.h"

struct vel_event_loop;

vel_error_t vel_event_loop_new(vel_event_loop** out);
vel_error_t vel_event_loop_delete(vel_event_loop* loop);
