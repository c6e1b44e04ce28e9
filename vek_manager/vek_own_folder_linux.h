// Folders that only the service may write to: where it keeps what another
// user must not replace or redirect (the preferences store, the running
// lock, its log). A folder another user owns or may write to would let that
// user put a file or a link where the service reads, renames or locks.
//
// The files the service reads at start (its stored preferences, the JSON
// override, the options file) are taken on the terms of
// vel_filesys_read_input: never through a link, never anything but a
// regular file of the service's user that nobody else may write to, and
// never more than their format allows.
//
// Threads: any; nothing is kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/vel_error.h"
#include "platform/vel_log.h"

// SUCCESS when the folder is a directory (not a link to one) of this
// process's user that neither its group nor others may write to; ACCES
// (logged, with `what` naming the folder's use) when it is not; the
// system's error when it cannot be looked at.
vel_error_t vek_check_own_folder(const char* folder, const char* what, _vel_log* log);
// As above, with the reason for ACCES in *why instead of the log: "is a
// symbolic link", "is not a folder" or "is not the service's own (owner N,
// mode M)".
vel_error_t vek_own_folder_problem(const char* folder, std::string* why);
// The same over what lstat or fstat told of it.
vel_error_t vek_own_folder_stat_problem(const struct stat& st, std::string* why);
// Opens the folder for the calls made through it (O_DIRECTORY, closed on
// exec), never through a link: 0 with the descriptor in *fd, or the open's
// errno with *problem (when given) saying what stands in the folder's place
// where it is a link or no folder ("is a symbolic link", "is not a
// folder"), empty otherwise.
int vek_open_folder(const char* folder, int* fd, std::string* problem);

// Makes the folder with the mode when it is missing, its missing parents as
// ordinary folders; SUCCESS when it is there already, whatever it is.
// *sys_error (when given) gets the errno of the mkdir that failed, 0 when
// none did or it is not known.
vel_error_t vek_make_folder(const char* folder, mode_t mode, int* sys_error = nullptr);
// Makes it so (0700 unless said), then checks it as above.
vel_error_t vek_make_own_folder(const char* folder, const char* what, _vel_log* log,
                                mode_t mode = 0700);

// What a walk for unfinished saves met.
struct vek_unfinished_saves {
    int removed = 0;
    std::vector<std::string> stayed;  // each found and not removed, by path
    bool walked = true;  // false: the folder could not be read to its end
};

// Removes the temporaries that saves of the file at path left when the
// service ended before their rename (vel_filesys_remove_replace_temporaries:
// only that form, only regular files of the service's user), each logged at
// Warning with its name, or at Error with the system's message when it
// stays; *met (when given) gets what the walk met. Only while nothing can be
// saving the file. SUCCESS as well for a missing folder; the error of the
// first that stays, or the system's when the folder cannot be read to its
// end (logged at Error with the folder and why, vek_folder_unread_reason).
vel_error_t vek_remove_unfinished_saves(const char* path, _vel_log* log,
                                        vek_unfinished_saves* met = nullptr);
// The same for the file `name` in the folder open at folder_fd (`folder`
// names it in the lines), through that descriptor.
vel_error_t vek_remove_unfinished_saves_at(int folder_fd, const char* folder, const char* name,
                                           _vel_log* log, vek_unfinished_saves* met = nullptr);
// Names the same temporaries at Warning, each with `why` it is left, and
// removes none: for a time when a save of the file may be under way in a
// process this one cannot keep out. The walk's errors as above.
vel_error_t vek_name_unfinished_saves(const char* path, const char* why, _vel_log* log);

// Why a folder that a walk could not open or read was not read, for a log
// line after its path: "is a symbolic link" or "is not a folder" for what
// stands in its place (the walks never follow a link), else the system's
// message for error_number, or the error's text where it is 0.
std::string vek_folder_unread_reason(const char* folder, vel_error_t err, int error_number = 0);

enum vek_input_size : int {
    VEK_INPUT_REFUSE_LARGER = 0,  // a file larger than the limit is refused
    VEK_INPUT_READ_START = 1,     // only the first `limit` bytes count
};

// The whole text of an input file, at most `limit` bytes, read as
// vel_filesys_read_input reads (see there for the refusals). NOTFOUND for a
// missing file (nothing in *why); ACCES for one refused, with the reason in
// *why; the system's error when it cannot be read.
vel_error_t vek_read_input_file(const char* path, size_t limit, vek_input_size size,
                                std::string* text, std::string* why);
