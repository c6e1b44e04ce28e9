// The preferences store and the service configuration kept in it.
//
// A preferences domain is a set of keys, each holding a number, a string or
// data (bytes). vek_prefs_domain reads a domain's stored values
// (synchronise), changes them in memory and writes them back. On this
// platform a domain is one JSON document in the preferences folder,
// "<domain>.json": numbers as JSON integers, strings as JSON strings, data as
// an object {"data": "<base64>"}. It is written to a new file beside it
// (mode 0600) that then replaces it and the folder is flushed, so a reader
// sees the old document or the new one and never a part, even after a
// crash; both reading and writing refuse a folder that is not the service's
// own (another owner, or writable by others). No text is written that a
// start would refuse to read: it is read back, and kept within
// VEK_PREFS_DOCUMENT_LIMIT.
//
// vek_prefs_load_config and vek_prefs_save_config read and write the
// service configuration under the domain "com.velmorin.pelix.vek":
//
//   "nchan" "rate" "enc"  number  channel count, rate in Hz, bits per sample
//                                 (removed when zero)
//   "latency"             string  latency name (removed when empty)
//   "wantToRun"           number  0 or 1
//   "primaryInterfaceAddr" data   6 bytes, the configured interface's MAC
//   "primaryInterfaceName" data   63 bytes, its name, NUL-padded
//   "garvelPinStoreLen"   number  length of the sealed PIN record, 0 unlocked
//   "garvelPinStore"      data    the sealed PIN record (removed unlocked)
//   "garvelUuid"          data    16 bytes, the device's domain UUID
//
// Lock fields that are there but cannot be used (a length that is no
// integer, negative, or 0 beside a record; a record missing, not base64 or
// empty; a record without its length) are a lock that no PIN opens: the
// device is locked, an Error line names the key and what is wrong, and the
// local reset frees it. Saving such a lock keeps the fields as stored, or
// writes a length of -1 without a record, so that it stays one. A document
// refused before it is read starts the device locked the same way (whoever
// could write it could have written it unlocked), and so does one refused
// whole whose text still shows a lock.
//
// Ownership: a domain object is its caller's. Threads: the service's loop
// thread. Nothing is shared but one flag of the process: whether a failed
// flush of the folder has been logged since the last that succeeded (a
// domain object lives for one save), used on that thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vel_error.h"
#include "platform/vel_log.h"
#include "vek_manager/base/vek_base.h"
#include "vek_manager/vek_garvel_config.h"

constexpr const char* VEK_PREFS_DOMAIN = "com.velmorin.pelix.vek";
// A stored document larger than this is refused as damaged.
constexpr size_t VEK_PREFS_DOCUMENT_LIMIT = 256 * 1024;

// What synchronize tells of a document it refused.
struct vek_prefs_refusal {
    // Refused before its text was read (what vel_filesys_read_input
    // refuses): nothing is known of what it holds, a lock included.
    bool unread = false;
    std::string why;  // as logged: "it is a symbolic link", "it is not a preferences document"
    // The text of a document read whole but not one of this store's, for
    // the caller to look into and wipe; empty otherwise.
    std::string text;
    // SUCCESS once the refused entry is kept aside (or was already, or is
    // gone); otherwise the system's error that keeping it met (logged), and
    // it stays as it is: no save may then write over it.
    vel_error_t kept = VEL_ERR_SUCCESS;
};

class vek_prefs_domain {
  public:
    ~vek_prefs_domain();
    vek_prefs_domain(const vek_prefs_domain&) = delete;
    vek_prefs_domain& operator=(const vek_prefs_domain&) = delete;

    // The domain as stored in the preferences folder; a domain never
    // written reads as empty. NOTFOUND when its document was refused: what
    // vel_filesys_read_input refuses (a link, not a regular file, another
    // owner, writable by others, too large) or a text that is not one of
    // this store's documents, told in *refusal when given. That is logged
    // and the document kept aside (keep_aside), before any save can write
    // the defaults over it. ACCES for a folder that is not the service's
    // own; NOMEMORY; the system's error (logged) when the folder or the
    // document cannot be read (no descriptor left, an I/O error, a document
    // the service may not open): the document is left as it is.
    static vel_error_t synchronize(const char* domain, _vel_log* log,
                                   std::unique_ptr<vek_prefs_domain>* out,
                                   vek_prefs_refusal* refusal = nullptr);
    // Keeps the domain's document, as it stands, aside as
    // "<document>.refused-<UTC time>-<count>": a second name of the same
    // entry (a hard link, which follows nothing and opens nothing), so that
    // its own name is only ever replaced by a save's rename; a directory is
    // renamed aside instead. Nothing is made when a name beginning as the
    // copies' already is this entry (the same device and inode). Of the copies the three of
    // the highest counts are kept, the one just made always among them; no
    // name but a copy's own form ("-<time>" or "-<time>-<count>" after the
    // prefix, a count of 1 to 18 digits) counts as a copy, and nothing is
    // removed when the new copy would not read back with the highest count.
    // SUCCESS when kept (logged), already kept or missing; the system's
    // error (logged) when it cannot be linked (a file system without hard
    // links, another user's file under protected links) or renamed: the
    // document is then left as it is.
    static vel_error_t keep_aside(const char* domain, _vel_log* log);
    // The domain with no values, written over whatever is stored (what a
    // writer starts from when the stored document is damaged).
    static vel_error_t empty(const char* domain, std::unique_ptr<vek_prefs_domain>* out);
    // A domain from the text of a document, not tied to a file (writing it
    // fails); INVALIDDATA when the text is not such a document.
    static vel_error_t from_text(const std::string& text, std::unique_ptr<vek_prefs_domain>* out);

    // NOTFOUND when the key is absent or holds another type. A number must
    // be an integer that fits 64 bits.
    vel_error_t get_number(const char* key, int64_t* out) const;
    vel_error_t get_string(const char* key, std::string* out) const;
    vel_error_t get_data(const char* key, std::vector<uint8_t>* out) const;
    // Copies the data when it fits: NOTFOUND absent or not data, INVALIDDATA
    // when longer than size; *length the bytes copied.
    vel_error_t get_data(const char* key, uint8_t* buffer, size_t size, size_t* length) const;

    // Whether the key holds a value of any type.
    bool has(const char* key) const;

    void set_number(const char* key, int64_t value);
    void set_string(const char* key, const std::string& value);
    void set_data(const char* key, const uint8_t* bytes, size_t length);
    void remove(const char* key);

    // Writes the values to the domain's document, never a text a start
    // would refuse (text_to_write). Where that text leaves the document's
    // comments out, the document is kept aside first (keep_aside; the save
    // goes on when it cannot be), logged at Error. MSGSIZE (logged, nothing
    // written, the reason in *why) when no text of these values would be
    // read back within VEK_PREFS_DOCUMENT_LIMIT; NOTFOUND when it cannot be
    // written (logged with the step that failed and the system's message).
    // What is left out is said before the write, that it is written only
    // after it. A folder that cannot be flushed after the rename
    // fails nothing (the document is in place) but is logged at Warning,
    // once until a flush succeeds.
    [[nodiscard]] vel_error_t write(_vel_log* log, std::string* why = nullptr);
    // The document's text for people: indented, comments kept.
    std::string to_text() const;
    // The text a write puts in the document: to_text() where it is within
    // VEK_PREFS_DOCUMENT_LIMIT and reads back, else the compact text without
    // comments (*comments_left_out when there were any) where that does;
    // MSGSIZE when neither does, NOMEMORY. *why tells which check the text
    // not taken failed, the size or the read back (with the reader's
    // message, one line): the indented text's where the compact one is
    // written, the compact text's for MSGSIZE; empty otherwise.
    vel_error_t text_to_write(std::string* text, bool* comments_left_out,
                              std::string* why = nullptr) const;

  private:
    struct impl;
    explicit vek_prefs_domain(std::unique_ptr<impl> impl);
    static vel_error_t hand_out(std::unique_ptr<impl> state,
                                std::unique_ptr<vek_prefs_domain>* out);
    std::unique_ptr<impl> impl_;
};

// The lock file by which the service holds its preferences folder for its
// life, so that a second vekd started on the same folders (by hand, in
// another network namespace or a container, where the settings link's port
// keeps nobody out) ends before it touches them. Its name holds no name of
// the service's other files, so that nothing that walks or matches those
// takes it for one of them.
constexpr const char* VEK_PREFS_SERVICE_LOCK_FILE_NAME = "vekd-in-use.lock";
// Takes that lock (vek_lock_file_acquire, in the preferences folder, made
// when missing, on the terms VEK_LOCK_FILE_OWNER_ONLY: a lock file that its
// group or others may open is refused): TRYAGAIN when another process holds
// it, as another vekd does; any other failure, with its reason in *why and
// the errno of the call that failed in *sys_error (when given, 0 for none),
// leaves the folder unheld. *fd is the caller's to keep open for the
// service's life.
vel_error_t vek_prefs_hold_folder(int* fd, std::string* why, int* sys_error = nullptr);
// Writes this process's pid, in decimal with a newline, into the lock file
// that vek_prefs_hold_folder took (`fd`), so that a stop by that file as
// pid file finds the service of this folder alone: services of other roots
// or mount namespaces write into their own. The number goes over what stood
// there before the file is cut to its length, so that a reader never finds
// it empty. On a write that fails the file is emptied, so that it names no
// killed service's pid that another process may have by now, and the system's
// error comes back with its reason in *why.
vel_error_t vek_prefs_name_holder(int fd, std::string* why);
// Lets go of the hold: the lock file emptied, so that only a killed service
// leaves a pid behind, then *fd closed (vek_lock_file_release).
void vek_prefs_release_folder(int* fd);

// Removes the temporaries that saves of the files the service replaces in
// its preferences folder left when it ended before their rename: of the
// document, the domain manager's path (GARVEL_KVR_PATH_FILE_NAME) and the
// device credential record (vek_remove_unfinished_saves: that form only,
// each logged at Warning). A file beside the credential record in the form
// that older versions gave their temporaries ("<name>." and six letters or
// digits) stays, as a person's copy may have that form too, and is named at
// Warning as a possible copy of the device's secret key. Nothing is touched
// in a folder that is not the service's own. Once at start, before anything
// is read or saved. Only `held` (vek_prefs_hold_folder took the lock)
// removes anything: without the lock a second vekd may be on the same
// folders, in the middle of a save whose temporary would go before its
// rename, so each temporary is named at Warning with that reason and stays
// (vek_name_unfinished_saves).
vel_error_t vek_prefs_remove_unfinished_saves(_vel_log* log, bool held);

// The stored values over *config (what is absent keeps its value), the
// interface bound to the option set's row with that MAC and name or, when the
// machine lacks it now, kept as stored; the domain configuration's lock
// state, PIN record and UUID (where none is stored, the one the domain
// configuration has, else a new one). NOTFOUND when
// the document was refused and kept aside (synchronize), or could not be
// kept aside and stays as it is: *config is left, and the device is locked
// without a record (logged at Error with the reason) when the document was
// refused before it was read, or its refused text still shows a lock
// (vek_prefs_text_shows_lock); unlocked otherwise. Any other failure to read
// it is returned: the device is then locked and the domain configuration's
// store error set, so that no save writes over the document what was never
// read from it.
vel_error_t vek_prefs_load_config(_vel_log* log, vek_config* config, const vek_options* options,
                                  vek_garvel_config* garvel);
// Writes the configuration and the domain configuration; the store error of
// the last load while it stands (nothing written, logged), the read's error
// when the stored document cannot be read (it is left as it is), the error
// of keeping a refused document aside (nothing written, logged), NOTFOUND
// when the store cannot be written. Where the user's own keys would keep a
// start from reading the document (too large, or not read back), the whole
// document is kept aside and only the service's keys are written, afresh
// (logged at Error with which check failed): the lock is saved whatever
// else the document holds.
[[nodiscard]] vel_error_t vek_prefs_save_config(_vel_log* log, const vek_config* config,
                                                const vek_garvel_config* garvel);

// Whether the text of a document refused whole still shows a stored lock:
// the record's key "garvelPinStore", or its length key "garvelPinStoreLen"
// followed by anything but a colon and the number 0 (a 0 with a blank, a
// comma, '}' or a comment after it). A key counts as the parser reads it,
// escapes decoded, from any '"' of the text on: a stray quote of a damaged
// document hides no key after it. A text that ends after the key, or right
// after its 0, counts as a lock. Bounded: a few dozen bytes from each quote.
bool vek_prefs_text_shows_lock(const std::string& text);

// The same over a domain object: reading (NOMEMORY only) and the values that
// saving sets, without writing.
vel_error_t vek_prefs_read_config(_vel_log* log, const vek_prefs_domain& domain,
                                  vek_config* config, const vek_options* options,
                                  vek_garvel_config* garvel);
void vek_prefs_write_config(_vel_log* log, vek_prefs_domain* domain, const vek_config* config,
                            const vek_garvel_config* garvel);

// Tests only: forgets that a failed flush of the folder was logged.
void vek_prefs_forget_folder_flush_failure_for_tests();

// Base64 of the standard alphabet with padding, as data is stored.
std::string vek_base64_encode(const uint8_t* bytes, size_t length);
// False for anything but whole, padded groups of the standard alphabet.
bool vek_base64_decode(const std::string& text, std::vector<uint8_t>* out);

