// The Linux layer of the process helpers (platform/vel_process.h): what
// macOS gives through its own calls (descriptor-table sweeps, exclusive
// opens, the kernel's process table) is done here with close_range, flock
// and /proc. A port replaces this file and its .cpp only.
//
// Private to the platform library. Every function returns 0 or an error
// number (errno value), except where said otherwise.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Closes every descriptor from low up. Async-signal-safe: runs in a child
// between fork and exec.
void vel_process_linux_close_from(int low);

// Has the system send the signal to this process when the thread that
// started it ends. Async-signal-safe: runs in a child between fork and exec.
int vel_process_linux_set_parent_death_signal(int signal);

// Opens path read-write (made with 0600, never through a symbolic link,
// closed on exec) and takes an exclusive lock without blocking. EAGAIN when
// another open file holds the lock, this process's own included. On
// success *fd holds the lock until it is closed.
int vel_process_linux_lock_file(const char* path, int* fd);

// The executable of a process (0 for this one), terminated, in buf; its
// length in *length. ENAMETOOLONG when it does not fit in size.
int vel_process_linux_exe_path(pid_t pid, char* buf, size_t size, size_t* length);

// The kernel's short name of a process, terminated, in buf; its length in
// *length (0 when the kernel has none).
int vel_process_linux_name(pid_t pid, char* buf, size_t size, size_t* length);

// The parent of a process, from its /proc stat line.
int vel_process_linux_parent(pid_t pid, pid_t* parent);
// The state and the parent from the `length` bytes of a /proc stat line;
// EINVAL when they are not there as the kernel writes them.
int vel_process_linux_parse_stat(const char* text, size_t length, char* state, pid_t* parent);

// A pidfd for a child: readable once the child has ended, and a signal
// sent through it reaches that process only, never one that took over its
// pid. ENOSYS on kernels before 5.3.
int vel_process_linux_pidfd_open(pid_t pid, int* fd);
int vel_process_linux_pidfd_signal(int fd, int signal);
