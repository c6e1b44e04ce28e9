// File-system helpers of the platform library: directory creation with
// options, existence and deletion of files, joining path components,
// normalising a path in place, reading a file that comes from outside the
// process on the terms every such file is read on, and replacing a file
// whole.
//
// Nothing here keeps state: the caller owns every buffer it
// passes. All functions may be called from any thread; they act on the
// process's file system directly, so two threads working on the same paths
// see each other's effects in the order the system applies them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vel_error.h"

enum : uint32_t {
    // A missing parent is made (with its own missing parents) and the
    // directory is tried again.
    VEL_FILESYS_DIR_MAKE_PARENTS = 1,
    // An existing directory is reported as ALREADY.
    VEL_FILESYS_DIR_FAIL_IF_EXISTS = 2,
    // The path names a file: only the directories leading to it are made.
    VEL_FILESYS_DIR_PATH_IS_FILE = 4,
};

struct vel_filesys_dir_options {
    uint32_t flags;  // VEL_FILESYS_DIR_*
    // Non-zero: every directory made here gets 0711, and the final directory
    // (the one holding the file with PATH_IS_FILE) gets 0755 at the end.
    uint32_t open_up;
};

// MAKE_PARENTS together with PATH_IS_FILE is refused with INVALIDPARAMETER,
// as are a null or empty path; null options mean all zero. Directories are made with 0777 less the
// process's file-creation mask. *error_number (when given) gets the system's
// error number of the step that failed, 0 otherwise: the code alone cannot
// tell a shortage of descriptors or memory from a failing disk.
vel_error_t vel_filesys_create_dir_with_options(const char* path,
                                                const vel_filesys_dir_options* options,
                                                int* error_number = nullptr);
vel_error_t vel_filesys_create_dir(const char* path, uint32_t flags);

// True when stat() of the path succeeds.
bool vel_filesys_file_exists(const char* path);
vel_error_t vel_filesys_delete_file(const char* path);

bool vel_filesys_is_path_separator(char c);

// Append path components to the path already held in buf, one separator
// between each, dropping the components' own leading and trailing
// separators. The list of texts ends with a null pointer. Returns the length
// the whole result would have; what does not fit is counted but not
// written, and buf stays terminated within size. When buf holds no
// terminator within size, nothing is written and 0 is returned.
size_t vel_filesys_append_path_with_separator(char* buf, size_t size, char separator,
                                              va_list texts);
size_t vel_filesys_append_path(char* buf, size_t size, const char* text, ...);
size_t vel_filesys_append_to_path(char* buf, size_t size, const char* text);

// Collapses repeated separators, drops "." components and resolves ".."
// against the preceding component, in place; the result is never longer
// than the input. ".." that climbs above the root of an absolute path is
// dropped (the root's parent is the root). A path emptied of components
// becomes "." (after the leading '/' of an absolute one); "/" alone stays.
// INVALIDPARAMETER for a null or empty path, which is left as it is.
vel_error_t vel_filesys_normalize_path(char* path);

// --- Input files ------------------------------------------------------------------------
//
// What the service reads at start (its preferences, the override and options
// files, the domain credentials, the domain-manager path) must be its own:
// never reached through a link (another user's link would lead it to read a
// file of their choice), never anything but a regular file (a FIFO would
// hold the open, a device would never end), owned by the process's user (or
// root, who may write anything anyway), writable by nobody else, and no
// longer than its format allows.

enum : uint32_t {
    // Only the first `capacity` bytes count: a longer file is read in part
    // (file_size tells how long it is). Without it a longer file is refused.
    VEL_FILESYS_INPUT_READ_START = 1,
    // A file holding a secret: its group and others may not read it either.
    VEL_FILESYS_INPUT_PRIVATE = 2,
};

constexpr size_t VEL_FILESYS_REFUSAL_SIZE = 96;

struct vel_filesys_input {
    size_t length;       // the bytes read into the buffer
    uint64_t file_size;  // the file's size when it was opened
    // Why the file was refused (ACCES), as a phrase after its name
    // ("it is a symbolic link"); empty otherwise.
    char refusal[VEL_FILESYS_REFUSAL_SIZE];
};

// Reads the file into buf (at most capacity bytes). NOTFOUND for a missing
// file; ACCES for one refused, with the reason in out->refusal ("it is a
// symbolic link", "it is not a regular file", "it belongs to user N",
// "its group or every user may write to it", "its group or every user may
// read it", "it is larger than the limit of N bytes"); the system's error
// when it cannot be opened or read (EACCES, EIO). Never blocks on what
// stands at the path. On any failure out->length is 0 and what buf
// received is wiped. INVALIDPARAMETER for a null path or out, or a null buf
// with a capacity.
vel_error_t vel_filesys_read_input(const char* path, void* buf, size_t capacity, uint32_t flags,
                                   vel_filesys_input* out);

// --- Log files ---------------------------------------------------------------------------
//
// Every log file the service and its children write is opened on these
// terms: never through a link (one planted in a log folder would have the
// writer cut and write a file of another's choice), never anything but a
// regular file (a FIFO would hold the open until someone read it), and every
// write appended at the end, so that two writers never write over each
// other's lines.

enum : uint32_t {
    // The file is begun afresh, once it is known to be a regular file.
    VEL_FILESYS_LOG_TRUNCATE = 1,
};

// Opens the log file at path for writing, made with mode 0644 (less the
// file-creation mask) when missing, appended to unless TRUNCATE; the
// descriptor (close-on-exec, writes blocking) goes to *fd. ACCES for what
// is refused, with the reason in *refusal when given ("it is a symbolic
// link", "it is a FIFO", "it is not a regular file"); the system's error
// when it cannot be opened (NOTFOUND for a missing folder). Never blocks
// on what stands at the path. INVALIDPARAMETER for a null or empty path or
// a null fd.
vel_error_t vel_filesys_open_log(const char* path, uint32_t flags, int* fd,
                                 std::string* refusal = nullptr);

// --- Replacing a file --------------------------------------------------------------------
//
// A replacement writes its bytes to a temporary file beside the file, named
// "<file's name>.saving-" and the six letters and digits mkostemp draws
// ("doc.json.saving-Ab12Cd"), a form that only a replacement makes: a start
// that removes what a crash left takes nothing a person named, such as a
// copy made before an edit ("doc.json.backup", "doc.json.orig-1").

constexpr const char* VEL_FILESYS_REPLACE_MARK = ".saving-";
// What a temporary's name adds to the file's: the mark and six characters.
// A file whose name would then pass NAME_MAX cannot be replaced.
constexpr size_t VEL_FILESYS_REPLACE_NAME_EXTRA = 14;
static_assert(VEL_FILESYS_REPLACE_NAME_EXTRA ==
                  std::char_traits<char>::length(VEL_FILESYS_REPLACE_MARK) + 6,
              "the mark and mkostemp's six characters");

// Which step of a replacement or a walk failed, and the system's error
// number as that step met it: a code alone cannot say why (ENOSPC, EIO and
// EDQUOT are all SYSTEM; EPERM and EACCES are both ACCES).
struct vel_filesys_failure {
    int error_number = 0;    // 0 where the step set none
    const char* step = "";   // "renaming the new file over it", "reading the folder"
};

// Replaces the file at path with the bytes so that a reader sees the old
// file or the new one whole, and a crash leaves one of them on disk: they
// are written to a temporary file beside it (mode 0600, the form above),
// flushed, renamed over it, and then the folder is flushed, as the rename
// is an entry of the folder. On failure the old file stays and the
// temporary file is removed, and *failure (when given) names the step and
// its error; ENAMETOOLONG (mapped) for a name that leaves no room for the
// temporary's. A folder that cannot be flushed fails nothing, as the new
// file is in place, but after a power loss the old one may come back: the
// flush's result goes to *folder_flush when given (and, when the flush
// fails, its step and error to *flush_failure), both left untouched when
// the replacement fails before it.
vel_error_t vel_filesys_replace_file(const char* path, const void* data, size_t length,
                                     vel_error_t* folder_flush = nullptr,
                                     vel_filesys_failure* failure = nullptr,
                                     vel_filesys_failure* flush_failure = nullptr);

// Whether `entry`, a name in a folder, is a temporary that a replacement of
// the file named `file` (its name, not a path) makes.
bool vel_filesys_is_replace_temporary(const char* file, const char* entry);
// Whether it has the form that replacements gave their temporaries before
// the mark: "<file>." and six letters or digits. A person may name a copy so.
bool vel_filesys_is_unmarked_temporary(const char* file, const char* entry);

typedef bool (*vel_filesys_name_fn)(const char* file, const char* entry);
// Called for each file found: its path, and the system's error number of
// its removal where one was asked for (0 when removed, or none asked).
typedef void (*vel_filesys_found_fn)(void* context, const char* path, int error_number);

// The regular files of the process's user beside the file at path whose
// names `match` takes for the file's (looked at without following a link:
// links, folders and other users' files are never among them), each handed
// to fn, and first removed when `remove` is set. The folder itself is not
// reached through a link. INVALIDPARAMETER for a null or empty path or a
// null match; the system's error (NOTFOUND for a missing folder) when the
// folder cannot be opened or read to its end, with the step and its error
// in *failure when given (errno holds that error too).
vel_error_t vel_filesys_each_own_file_beside(const char* path, vel_filesys_name_fn match,
                                             bool remove, vel_filesys_found_fn fn, void* context,
                                             vel_filesys_failure* failure = nullptr);
// The same in the folder open at folder_fd (which stays the caller's; the
// walk reads it through a descriptor of its own), for the file named `file`
// in it; the paths handed to fn are folder, '/' and the entry's name.
vel_error_t vel_filesys_each_own_file_at(int folder_fd, const char* folder, const char* file,
                                         vel_filesys_name_fn match, bool remove,
                                         vel_filesys_found_fn fn, void* context,
                                         vel_filesys_failure* failure = nullptr);

// Removes the temporaries that replacements of the file at path left beside
// it when the process ended before their rename: the files of the form
// above that vel_filesys_each_own_file_beside finds, and no others. Only for
// a time when no replacement of the file can be under way.
vel_error_t vel_filesys_remove_replace_temporaries(const char* path, vel_filesys_found_fn fn,
                                                   void* context,
                                                   vel_filesys_failure* failure = nullptr);

// Flushes the folder that holds path (its entries: a rename or a new name)
// to disk; the system's error when it cannot be opened or flushed, with the
// step and its error in *failure when given.
vel_error_t vel_filesys_sync_folder_of(const char* path, vel_filesys_failure* failure = nullptr);

// The folder part of a path: "." where it has none, "/" for a file there;
// empty for a null path.
std::string vel_filesys_folder_of(const char* path);
