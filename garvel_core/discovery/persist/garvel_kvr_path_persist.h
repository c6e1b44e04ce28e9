// How the proxy last reached the domain manager, kept in a small text file
// (GARVEL_KVR_PATH_FILE_NAME in the service's preferences folder) so that
// after a restart it tries that path first: the path record, the names of
// the path types, the file's format, and reading and writing it.
//
// The file holds lines "key value": "type NAME", then unless the type is
// UNKNOWN "addr A.B.C.D" and "port N", and for a STATIC path with a host
// name "host NAME". Blank lines and lines whose first non-blank character is
// "#" or "!" are comments; other keys are ignored.
//
// A file that does not read as that (a line of more than 269 characters, a
// type that is none, an address that is not dotted IPv4, a port that is not
// a number from 1 to 65535, a host name of more than 255 characters) is
// INVALIDDATA; one that is refused (a link, another user's, writable by
// others) or cannot be read is likewise logged with its reason. The record
// comes back empty (no path), and the caller goes on without a path, so
// discovery runs; the next write replaces the file. Writing goes through a temporary file beside it, fsync and
// rename, every step checked: a write that fails half-way (a full folder, a
// read-only one) leaves the previous file whole.
//
// Ownership: each user makes a persistence record of its own
// (garvel_kvr_path_persist_fs_init, one per proxy) and frees it; the record
// keeps its own copy of the file path. Threads: a record is used on one
// thread, the service's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_log.h"

constexpr const char* GARVEL_KVR_PATH_FILE_NAME = "com.velmorin.pelix.vek.kvr.conf";
constexpr size_t GARVEL_KVR_PATH_HOST_NAME_SIZE = 256;
constexpr size_t GARVEL_KVR_PATH_LINE_MAX = 269;  // characters, without the line end

enum : uint32_t {
    GARVEL_KVR_PATH_TYPE_UNKNOWN = 0,  // no path
    GARVEL_KVR_PATH_TYPE_STATIC = 1,   // set by the user
    GARVEL_KVR_PATH_TYPE_DISCOVERED = 2,
    GARVEL_KVR_PATH_TYPE_DISCOVERED_MDNS = 3,
    GARVEL_KVR_PATH_TYPE_DISCOVERED_DNS = 4,
};
constexpr uint32_t GARVEL_KVR_PATH_TYPE_COUNT = 5;

// The type names by value: "UNKNOWN", "STATIC", "DISCOVERED",
// "DISCOVERED_MDNS", "DISCOVERED_DNS".
extern const char* const k_garvel_kvr_path_type_to_string[GARVEL_KVR_PATH_TYPE_COUNT];

struct garvel_kvr_path {
    uint32_t address;  // IPv4, network order
    uint16_t port;     // host order
    uint32_t type;     // GARVEL_KVR_PATH_TYPE_*
    char host_name[GARVEL_KVR_PATH_HOST_NAME_SIZE];  // used with STATIC; terminated
};

typedef void (*garvel_kvr_path_persist_on_write_fn)(void* context);
struct garvel_kvr_path_persist;

// A new record for the file; INVALIDPARAMETER for a null argument or an
// empty path, NOMEMORY.
[[nodiscard]] vel_error_t garvel_kvr_path_persist_fs_init(garvel_kvr_path_persist** out,
                                                          const char* file_path);
void garvel_kvr_path_persist_fs_free(garvel_kvr_path_persist* persist);  // null accepted
const char* garvel_kvr_path_persist_file(const garvel_kvr_path_persist* persist);
// Where a file that is not used is reported (null: nowhere).
void garvel_kvr_path_persist_set_log(garvel_kvr_path_persist* persist, _vel_log* log);
// Called after every write or delete that succeeded.
void garvel_kvr_path_persist_fs_set_on_write(garvel_kvr_path_persist* persist,
                                             garvel_kvr_path_persist_on_write_fn callback,
                                             void* context);

// Reads the file into *path (cleared first), on the terms of
// vel_filesys_read_input (never through a link, a regular file of the
// service's user that nobody else may write to). A missing file is SUCCESS
// with type UNKNOWN. Otherwise the record stays empty and one line names the
// file and why: INVALIDDATA for a malformed file (the line and what it
// holds), ACCES for one refused, the system's error for one that cannot be
// read (EACCES, EIO). INVALIDPARAMETER for a null argument.
[[nodiscard]] vel_error_t garvel_kvr_path_persist_read(garvel_kvr_path_persist* persist,
                                                       garvel_kvr_path* path);
// Writes the path, or deletes the file for null (a missing file is no
// error). INVALIDPARAMETER for a type above DISCOVERED_DNS, a port of 0 with
// a type that has an address, or a host name that is not one word of at
// most 255 characters; the system's error when a step fails (the old file
// is left as it was).
[[nodiscard]] vel_error_t garvel_kvr_path_persist_write(garvel_kvr_path_persist* persist,
                                                        const garvel_kvr_path* path);

// The text of a file, as read: SUCCESS, or INVALIDDATA with the record
// empty, *bad_line (when given) the 1-based line that did not read and *why
// (when given) what that line holds ("a port that is no number from 1 to
// 65535").
[[nodiscard]] vel_error_t garvel_kvr_path_parse(const char* text, size_t length,
                                                garvel_kvr_path* path, uint32_t* bad_line,
                                                const char** why = nullptr);

// True when both are the same record, or both exist with equal type,
// address and port (the host name does not count).
bool garvel_kvr_path_matches(const garvel_kvr_path* a, const garvel_kvr_path* b);
// Null above DISCOVERED_DNS.
const char* garvel_kvr_path_type_to_string(uint32_t type);
// The type of a name, in any letter case; INVALIDSTATE for any other text.
[[nodiscard]] vel_error_t garvel_kvr_path_string_to_type_ci(const char* text, uint32_t* type);
