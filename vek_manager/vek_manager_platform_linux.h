// What the service takes from the operating system on Linux: the system's
// version, lock files (the audio path's machine-wide running lock, and the
// service's hold on its preferences folder), and the child-exit signal's
// disposition once the audio path's layer no longer watches it. A
// port to another system replaces this file and its .cpp.
//
// Threads: the service's loop thread.
#pragma once

#include <cstdint>
#include <string>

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

// Which lock files are taken beside the general terms below.
enum vek_lock_file_terms : int {
    // Whatever its mode: the run folder is 0700, so nobody else reaches it.
    VEK_LOCK_FILE_ANY_MODE = 0,
    // Only one that neither its group nor others may open (no permission
    // bit of theirs set): another user's descriptor on it could hold the
    // lock and keep the service out as if a second service held it.
    VEK_LOCK_FILE_OWNER_ONLY = 1,
};

// A lock file held for as long as the descriptor is open: the file `name`
// in `folder`, a folder only the service may write to (`what` names its use,
// "run" or "preferences"). A missing folder is made alone (0700, its
// missing parents as ordinary folders); the folder is then opened without
// following a link and checked as vek_own_folder_problem does, and the
// file is made or opened in it with 0600, without following a link and
// without waiting, looked at (`terms`), and locked exclusively without
// waiting.
//
// TRYAGAIN only when another open file holds the lock on a regular file of
// the service's user (another service, or this one through another
// descriptor); ACCES for a folder that is a link, not a folder or not the
// service's own, for a lock file that is a link or not a regular file of
// the service's user, and under VEK_LOCK_FILE_OWNER_ONLY for one whose mode
// lets its group or others open it (nothing is made in a folder refused,
// and a refused file is left as it is: changing its mode would not take
// back a descriptor opened already); the system's error otherwise (a
// folder that cannot be made, a file system that refuses the lock). *why
// gets the reason, with the path, on any failure: the caller logs it, or
// prints it where no log is open yet. *sys_error (when given) gets the
// errno of the call that failed (mkdir, an open, an fstat, the flock or the
// duplicate), 0 for a refusal that no failed call brought. *fd gets the
// lock's descriptor on success, above the standard ones and closed on exec,
// so that no program the service starts holds the lock.
//
// The file is never removed: a holder that removed it while others wait to
// lock it would let a newcomer lock a fresh file beside the one still held.
// Closing the descriptor releases the lock, and the kernel closes it when
// the process ends, however it ends.
vel_error_t vek_lock_file_acquire(const char* folder, const char* what, const char* name,
                                  vek_lock_file_terms terms, int* fd, std::string* why,
                                  int* sys_error = nullptr);
// Closes *fd (when open) and sets it to -1.
void vek_lock_file_release(int* fd);

// The child-exit signal back to the system's default. Ignoring it instead
// would have the system discard the exit status of every later child,
// including those the process supervision still waits for.
vel_error_t vek_child_signal_restore_default();
