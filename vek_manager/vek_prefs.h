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
// own (another owner, or writable by others).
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
// writes a length of -1 without a record, so that it stays one.
//
// Ownership: a domain object is its caller's. Threads: the service's loop
// thread; nothing is shared.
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

class vek_prefs_domain {
  public:
    ~vek_prefs_domain();
    vek_prefs_domain(const vek_prefs_domain&) = delete;
    vek_prefs_domain& operator=(const vek_prefs_domain&) = delete;

    // The domain as stored in the preferences folder; a domain never
    // written reads as empty. NOTFOUND when its document was refused: what
    // vel_filesys_read_input refuses (a link, not a regular file, another
    // owner, writable by others, too large) or a text that is not one of
    // this store's documents. That is logged and the document moved aside,
    // before any save can write the defaults over it, as
    // "<document>.refused-<UTC time>-<count>" (the three of the highest
    // counts kept, the one just made always among them; the move logged);
    // *refused_text, when given, then holds the text of a document read
    // whole but not one of this store's (empty for the other refusals), for
    // the caller to look into and wipe. ACCES for a folder that is not the
    // service's own; NOMEMORY; the system's error (logged) when the folder
    // or the document cannot be read (no descriptor left, an I/O error, a
    // document the service may not open): the document is left as it is.
    static vel_error_t synchronize(const char* domain, _vel_log* log,
                                   std::unique_ptr<vek_prefs_domain>* out,
                                   std::string* refused_text = nullptr);
    // Removes the new documents that saves of the domain left beside it
    // when the service was killed before their rename ("<domain>.json."
    // and six characters), in a folder that is the service's own; files
    // of another user are left. Run at start, before any save. The count
    // goes to *removed.
    static vel_error_t remove_stale_temporaries(const char* domain, _vel_log* log,
                                                size_t* removed = nullptr);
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

    // Writes the values to the domain's document: NOTFOUND (logged) when it
    // cannot be written.
    [[nodiscard]] vel_error_t write(_vel_log* log);
    // The document's text as it would be written.
    std::string to_text() const;

  private:
    struct impl;
    explicit vek_prefs_domain(std::unique_ptr<impl> impl);
    static vel_error_t hand_out(std::unique_ptr<impl> state,
                                std::unique_ptr<vek_prefs_domain>* out);
    std::unique_ptr<impl> impl_;
};

// The stored values over *config (what is absent keeps its value), the
// interface bound to the option set's row with that MAC and name or, when the
// machine lacks it now, kept as stored; the domain configuration's lock
// state, PIN record and UUID (a new UUID when none is stored). NOTFOUND when
// the document was refused and moved aside (synchronize): *config is left,
// and the device is locked without a record when the refused text still
// shows a lock (the record's key, or its length key with a value other than
// 0), unlocked otherwise. Any other failure to read it is returned: the
// device is then locked and the domain configuration's store error set, so
// that no save writes over the document what was never read from it.
vel_error_t vek_prefs_load_config(_vel_log* log, vek_config* config, const vek_options* options,
                                  vek_garvel_config* garvel);
// Writes the configuration and the domain configuration; the store error of
// the last load while it stands (nothing written, logged), the read's error
// when the stored document cannot be read (it is left as it is), NOTFOUND
// when the store cannot be written.
[[nodiscard]] vel_error_t vek_prefs_save_config(_vel_log* log, const vek_config* config,
                                                const vek_garvel_config* garvel);

// The same over a domain object: reading (NOMEMORY only) and the values that
// saving sets, without writing.
vel_error_t vek_prefs_read_config(_vel_log* log, const vek_prefs_domain& domain,
                                  vek_config* config, const vek_options* options,
                                  vek_garvel_config* garvel);
void vek_prefs_write_config(_vel_log* log, vek_prefs_domain* domain, const vek_config* config,
                            const vek_garvel_config* garvel);

// Base64 of the standard alphabet with padding, as data is stored.
std::string vek_base64_encode(const uint8_t* bytes, size_t length);
// False for anything but whole, padded groups of the standard alphabet.
bool vek_base64_decode(const std::string& text, std::vector<uint8_t>* out);

// Whether the stored document holds a domain UUID (data under "garvelUuid",
// as vek_prefs_read_config takes it), from a read of its own: SUCCESS and
// *held, or the error of synchronize (NOTFOUND: refused and moved aside).
vel_error_t vek_prefs_holds_uuid(_vel_log* log, bool* held);
