// What the audio path's platform layer takes from the operating system on
// Linux: the system's version, the machine-wide running lock, and the
// child-exit signal's disposition once the layer no longer watches it. A
// port to another system replaces this file and its .cpp.
//
// Threads: the service's loop thread.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_log.h"

// The first three numbers of the kernel's release ("6.1.0-18-amd64" gives
// 6, 1, 0); a number that is missing reads 0. The system's error when the
// release cannot be read.
vel_error_t vek_platform_os_version(uint8_t* major, uint8_t* minor, uint16_t* third);
// The same from a release text; INVALIDDATA when it does not begin with a
// number.
vel_error_t vek_platform_os_version_from(const char* release, uint8_t* major, uint8_t* minor,
                                         uint16_t* third);

// The running lock: the file `name` in `folder`, a folder only the service
// may write to (made when missing). The file is opened without following a
// link, made with 0600 when missing, and locked exclusively without
// waiting. TRYAGAIN when another open file holds the lock (another service,
// or this one through another descriptor); ACCES for a folder that is not
// the service's own or a path that is not a regular file; the system's
// error otherwise. *fd holds the lock's descriptor on success.
//
// The file is never removed: a holder that removed it while others wait to
// lock it would let a newcomer lock a fresh file beside the one still held.
// Closing the descriptor releases the lock.
vel_error_t vek_running_lock_acquire(const char* folder, const char* name, _vel_log* log, int* fd);
// Closes *fd (when open) and sets it to -1.
void vek_running_lock_release(int* fd);

// The child-exit signal back to the system's default. Ignoring it instead
// would have the system discard the exit status of every later child,
// including those the process supervision still waits for.
vel_error_t vek_child_signal_restore_default();
