// Child processes, the machine-wide lock file and a few process queries.
//
// Spawning starts a program as a child with a chosen set of standard
// descriptors; the caller owns the child from then on and must reap it
// (vel_osx_reap_child, vel_osx_reap_children) or run it to completion
// (vel_osx_run_child). The lock file keeps a second instance of the service
// from running: the process holds it from acquire to release.
//
// Threads: everything runs on the calling thread; vel_osx_run_child and
// vel_osx_run_shell_cmd block until the child ends. The SIGCHLD flag is set
// by the signal handler and read (and cleared in one atomic step) by the
// owner's event-loop thread. The lock-file calls are safe from any thread.
// The system-specific parts (descriptor closing, the lock, the /proc
// queries) live in vel_process_linux.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/vel_error.h"

struct _vel_log;

struct vel_osx_child_info {
    int32_t pid;        // 0 once reaped
    int32_t status;     // as waitpid reports it
    uint32_t reserved;  // cleared at spawn
};

// The plan for a child's standard descriptors, one entry each for stdin,
// stdout and stderr.
enum : int32_t {
    VEL_OSX_CHILD_FD_CLOSE = -2,
    VEL_OSX_CHILD_FD_KEEP = -1,
    // 0 to 2 also keep; 3 and above are duplicated onto the standard descriptor.
};

struct vel_osx_child_fd_remap {
    int32_t stdin_fd;
    int32_t stdout_fd;
    int32_t stderr_fd;
};

// Standard input closed, output and error shared with the parent.
extern const vel_osx_child_fd_remap k_vel_osx_child_fd_remap_default;

// A process whose output the caller reads through a descriptor.
struct vel_process {
    int32_t pid;
    int32_t fd;
};

// --- Spawning and waiting -----------------------------------------------------------------

// Puts /dev/null (read-write) on each of standard input, output and error
// that is closed; those open are left as they are. A service's first step:
// started with one closed, it would otherwise get its first file or socket
// there and write its output into it. The children spawned here get the
// same for each entry their plan closes. The first failure's code (the
// descriptors before it are held).
vel_error_t vel_osx_hold_standard_descriptors();

// The program must be a regular file the caller may read and execute.
// Signals sent to the child before its program runs are held until then
// and meet the standard handlers, not the parent's.
// argv null: the child gets {path, null}; envp null: the parent's
// environment. With a plan, every descriptor from 3 up is closed in the
// child after the plan is applied. A child that cannot execute its program
// writes one line on its standard error and exits with the error number.
vel_error_t vel_osx_spawn_child(const char* path, char* const argv[], char* const envp[],
                                const vel_osx_child_fd_remap* remap, vel_osx_child_info* out);

// As vel_osx_spawn_child with the default plan; with a log path, the child's
// output and error are appended to that file, opened as vel_filesys_open_log
// opens it (made with 0644; a link, a FIFO or anything but a regular file
// fails with ACCES).
vel_error_t vel_osx_spawn_child_with_log(const char* path, char* const argv[], char* const envp[],
                                         vel_osx_child_info* out, const char* log_path,
                                         void* unused);

// Opens the file for appending as above and puts it in the plan's stderr
// entry; the caller closes that descriptor after spawning.
vel_error_t vel_osx_child_new_stderr(vel_osx_child_fd_remap* remap, const char* log_path);

// Spawns and waits. DONE (1) for a non-zero exit, INTERRUPTED for a child
// ended by a signal; the raw wait status goes to status in both cases.
vel_error_t vel_osx_run_child(const char* path, char* const argv[], char* const envp[],
                              const vel_osx_child_fd_remap* remap, int* status);

// Runs the command through /bin/sh and waits; results as vel_osx_run_child.
// Running a shell command is the whole point: pass only commands of your
// own making, never text from outside.
vel_error_t vel_osx_run_shell_cmd(const char* command, int* status);

// "/bin/mkdir -p -- path", without a shell.
vel_error_t vel_osx_mkdir(const char* path);

// SIGTERM to the child. NOTFOUND when the record has no process.
vel_error_t vel_osx_kill_child(const vel_osx_child_info* child);

// One wait without blocking. INVALIDDATA while the child runs (the record
// unchanged); once it has ended its pid becomes 0 and its status is stored.
vel_error_t vel_osx_reap_child(vel_osx_child_info* child);

// Reaps the ended children of the array (pid 0 and their status, counted);
// entries with pid 0 are skipped. Children the array does not list are left
// to their owners, with their exit status.
vel_error_t vel_osx_reap_children(vel_osx_child_info* children, size_t count, size_t* reaped);

// A handle on the child process itself rather than on its pid: it becomes
// readable (for poll and the event loop) once the child has ended, and a
// signal sent through it can never reach a process that took over the pid
// after the child was reaped. Open it while the child is unreaped; the
// caller closes it. NOTSUPPORTED where the system has no such handle: watch
// with vel_osx_reap_child and signal by pid then.
vel_error_t vel_osx_child_open_handle(const vel_osx_child_info* child, int* handle);

// Sends the signal through a handle from vel_osx_child_open_handle. NOTFOUND
// when the child has ended already.
vel_error_t vel_osx_child_handle_signal(int handle, int signal);

vel_osx_child_info* vel_osx_find_child_by_pid(vel_osx_child_info* children, size_t count,
                                              int32_t pid);

// The SIGCHLD handler only raises a flag; vel_osx_has_sigchld reads and
// clears it in one exchange, so that a signal in between is not lost.
// Uninit sets SIGCHLD to be ignored, after which the system reaps children
// by itself: callers that still wait for children must not uninit.
vel_error_t vel_osx_child_signal_init();
// From then on every child started here gets the signal when the thread
// that started it ends, a process killed outright included, so that no
// child outlives a service that cannot end it any more (0: none, the
// default). Meant for a program that starts its children from one thread
// that lives as long as it does: a child started from a thread that ends
// earlier gets the signal then.
void vel_osx_set_child_parent_death_signal(int signal);
vel_error_t vel_osx_child_signal_uninit();
bool vel_osx_has_sigchld();

size_t vel_osx_argcount(char* const argv[]);

// Reads from process->fd. With check_first, returns 0 at once when nothing
// is waiting. -1 for a null record or buffer, or when the read fails.
ssize_t vel_process_read(const vel_process* process, void* buf, size_t size, bool check_first);

// --- Lock file ----------------------------------------------------------------------------

// Opens (making it with 0600) and locks the file without blocking. ALREADY
// when another holder has it, this process included; the other failures
// are mapped. Both log at level 5 on the logger when one is given.
vel_error_t vel_osx_acquire_global_lock(_vel_log* logger, const char* path);

// When this process holds the lock: removes the file and closes the lock's
// descriptor, so that the lock can be taken again. A lock this process does
// not hold is left alone (NOTFOUND): removing it would let a third process
// run beside its holder.
vel_error_t vel_osx_release_global_lock(_vel_log* logger, const char* path);

// --- Who may change what the service runs -------------------------------------------------
//
// A program the service runs as root must be one that no other user could
// have chosen: the generic check above looks only at whether it may run.
// Safe from any thread (the walk of the users' list is one at a time).

// A user that counts as none other: root, who may write anywhere, or `service`.
bool vel_osx_is_ours(uid_t uid, uid_t service);

// No user but root and `uid` is in the group: none in its member list, and
// none with it as primary group. False when the group, or the users' list
// to its end, cannot be read.
bool vel_osx_group_is_private(gid_t gid, uid_t uid);

// What lets a user other than root and `uid` change the file or folder at
// `path`, whose lstat is `st`, as a phrase: "belongs to another user", "may
// be written by any user", "may be written by users or groups its ACL
// names" (with an access ACL the group bits are its mask; one whose ACL
// cannot be read counts as carrying one), "may be written by its group",
// "may be written by its group, which has other users". Null when nothing
// does. Its group may write where it is `gid`, the object has no ACL and
// `group_private` (asked only then) says no other user is in it. With
// `sticky_exempts`, a sticky folder that others may write to passes: they
// may add names to it, but rename or remove only their own.
const char* vel_osx_change_problem(const char* path, const struct stat& st, uid_t uid, gid_t gid,
                                   bool sticky_exempts, const std::function<bool()>& group_private);

// " (owner N, group G, mode M)", the mode in octal: what follows a problem
// of vel_osx_change_problem where it is named.
std::string vel_osx_ownership_text(const struct stat& st);

// Whether the service (its effective user and group) may run the program
// without another user choosing what it runs: a regular file of root's or
// the service's user, on the terms of vel_osx_change_problem, each link on
// the way to it (the path itself and every link it leads to, not the
// folders those lie in) root's or the service's user's. ACCES, with *why
// naming the program or link, its owner and mode; NOTFOUND when it is
// missing; the system's error when it cannot be looked at. Whether it may
// run is still vel_osx_spawn_child's to check. The program can still be
// swapped between this check and its start by whoever may write to its
// folders: keeping those is the caller's.
vel_error_t vel_osx_program_problem(const char* path, std::string* why);

// --- Queries ------------------------------------------------------------------------------

// 0 when the path is a regular file the caller may read, ACCES otherwise.
vel_error_t vel_osx_file_readable(const char* path);

// The directory of the running executable. *length is the buffer's size on
// entry (at least 1024) and the directory's length on return.
vel_error_t vel_osx_get_process_location(char* buf, size_t* length);

// The executable of a process; the buffer holds at least 4096 bytes.
vel_error_t vel_osx_get_process_path_from_pid(char* buf, size_t* length, pid_t pid);

// The system's name of a process, else the last component of its path;
// the buffer holds at least 128 bytes.
vel_error_t vel_osx_get_process_name_from_pid(char* buf, size_t* length, pid_t pid);

// INVALIDPARAMETER when the system does not know the process.
vel_error_t vel_osx_get_parent_pid_from_child_pid(pid_t pid, pid_t* parent);
