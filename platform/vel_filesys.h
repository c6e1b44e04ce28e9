// File-system helpers of the platform library: directory creation with
// options, existence and deletion of files, joining path components and
// normalising a path in place.
//
// Nothing here keeps state or allocates: the caller owns every buffer it
// passes. All functions may be called from any thread; they act on the
// process's file system directly, so two threads working on the same paths
// see each other's effects in the order the system applies them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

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
// process's file-creation mask.
vel_error_t vel_filesys_create_dir_with_options(const char* path,
                                                const vel_filesys_dir_options* options);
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
