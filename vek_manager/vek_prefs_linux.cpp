// The preferences store on this platform: one JSON document per domain in
// the preferences folder. A port to a system with a preferences service
// replaces this file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <json/json.h>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "libs/lib_json_utils/json_cpp_parser.h"
#include "platform/vel_filesys.h"
#include "vek_manager/vek_garvel_config.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_manager_platform_linux.h"
#include "vek_manager/vek_own_folder_linux.h"
#include "vek_manager/vek_prefs.h"

namespace {

constexpr const char* kDataMember = "data";

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

bool document_path(const char* domain, std::string* out) {
    char path[VEK_PATH_SIZE];
    std::string name = std::string(domain) + ".json";
    if (vek_manager_path_in(vek_manager_get_preferences_path(), name.c_str(), path, sizeof path) !=
        VEL_ERR_SUCCESS) {
        return false;
    }
    *out = path;
    return true;
}

// How many refused documents are kept beside the store.
constexpr size_t kRefusedKept = 3;
constexpr const char* kRefusedInfix = ".refused-";
// The time in a copy's name, as strftime writes it: 20240131T235959Z.
constexpr const char* kStampFormat = "%Y%m%dT%H%M%SZ";
constexpr size_t kStampSize = 16;
// Counts past this are not read as counts.
constexpr size_t kCountDigits = 18;

struct refused_copy {
    uint64_t count;
    std::string name;
};

bool all_digits(const std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// Whether what follows "<document>.refused-" in a name is a copy's part as
// this store writes it or has written it: the time alone (copies made before
// counts were kept, count 0) or the time, '-' and a count of 1 to 18 digits,
// nothing after. No other file counts, so none other is ever deleted.
bool copy_suffix(const std::string& rest, uint64_t* count) {
    if (rest.size() < kStampSize || !all_digits(rest, 0, 8) || rest[8] != 'T' ||
        !all_digits(rest, 9, 15) || rest[15] != 'Z') {
        return false;
    }
    *count = 0;
    if (rest.size() == kStampSize) {
        return true;
    }
    const size_t digits = rest.size() - kStampSize - 1;
    if (rest[kStampSize] != '-' || digits == 0 || digits > kCountDigits ||
        !all_digits(rest, kStampSize + 1, rest.size())) {
        return false;
    }
    for (size_t i = kStampSize + 1; i < rest.size(); ++i) {
        *count = *count * 10 + static_cast<uint64_t>(rest[i] - '0');
    }
    return true;
}

struct refused_names {
    std::vector<refused_copy> copies;  // of the copies' own forms, oldest first
    std::string same;                  // a name beginning as theirs that is this entry
};

// The refused copies of a document, oldest first. The time in a name is for
// people; the order is the count kept after it, as the wall clock (and so
// every modification time) goes back when the clock is set back or a machine
// without a clock battery boots before its time is synced: a count only goes
// up. Names break ties among copies of one count. Whether this entry already
// has such a name is looked for among every name with the copies' prefix,
// as a copy made past the counts read back has none of their forms.
refused_names refused_copies(const std::string& folder, const std::string& name,
                             const struct stat& entry) {
    refused_names found;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return found;
    }
    const std::string prefix = name + kRefusedInfix;
    while (const dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) {
            continue;
        }
        uint64_t count = 0;
        if (copy_suffix(e->d_name + prefix.size(), &count)) {
            found.copies.push_back({count, e->d_name});
        }
        struct stat st {};
        if (found.same.empty() && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == entry.st_dev && st.st_ino == entry.st_ino) {
            found.same = e->d_name;
        }
    }
    closedir(dir);
    std::sort(found.copies.begin(), found.copies.end(),
              [](const refused_copy& a, const refused_copy& b) {
                  return a.count != b.count ? a.count < b.count : a.name < b.name;
              });
    return found;
}

// A document that cannot be used is still the user's configuration and
// lock: it is kept aside before any save writes the defaults in its place,
// as "<document>.refused-<UTC time>-<count>", and only the last few such
// copies are kept. The copy is a second name of the same entry (a hard link
// never replaces, follows nothing and opens nothing: a FIFO cannot hold the
// service, a link cannot lead it elsewhere), so the document's own name is
// only ever replaced by a save's rename, and a start that dies before its
// save finds the same refused document again. A directory has no second
// name; it holds no lock to keep and is renamed aside. The copy just made is
// never among those removed, and nothing is removed when it would not read
// back as the highest count.
vel_error_t keep_entry_aside(const std::string& path, _vel_log* log) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            return VEL_ERR_SUCCESS;  // gone: nothing to keep
        }
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s could not be kept aside: %s\n", "vek_prefs",
                path.c_str(), std::strerror(err));
        return vel_error_from_system_error(err);
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const refused_names found = refused_copies(folder, name, st);
    if (!found.same.empty()) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: %s is already kept as %s/%s\n", "vek_prefs",
                path.c_str(), folder.c_str(), found.same.c_str());
        return VEL_ERR_SUCCESS;
    }
    const std::vector<refused_copy>& older = found.copies;
    const bool directory = S_ISDIR(st.st_mode);
    uint64_t count = older.empty() ? 1 : older.back().count + 1;
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, kStampFormat, &utc);
    std::string aside;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt, ++count) {
        aside = path + kRefusedInfix + stamp + "-" + std::to_string(count);
        const int done =
            directory
                ? renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE)
                : linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 0);
        err = done == 0 ? 0 : errno;
    }
    --count;
    if (err == ENOENT) {
        return VEL_ERR_SUCCESS;  // gone since it was looked at
    }
    if (err != 0) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s could not be kept aside: %s\n", "vek_prefs",
                path.c_str(), std::strerror(err));
        return vel_error_from_system_error(err);
    }
    (void)vel_filesys_sync_folder_of(path.c_str());
    vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s %s %s\n", "vek_prefs", path.c_str(),
            directory ? "moved aside to" : "kept aside as", aside.c_str());
    // A count planted past what is read back would sort the new copy first.
    if (std::to_string(count).size() > kCountDigits) {
        return VEL_ERR_SUCCESS;
    }
    for (size_t i = 0; i + (kRefusedKept - 1) < older.size(); ++i) {
        (void)unlink((folder + "/" + older[i].name).c_str());
    }
    return VEL_ERR_SUCCESS;
}

bool parse_document(const std::string& text, Json::Value* out, std::string* error = nullptr) {
    Json::Value doc;
    if (!JsonUtils::JsonCppParser::JsonParse(text, doc, error)) {
        return false;
    }
    if (!doc.isObject()) {
        if (error != nullptr) {
            *error = "the text is no object";
        }
        return false;
    }
    *out = std::move(doc);
    return true;
}

// The reader's message for a log line: one line, bytes that are not
// printable ASCII escaped (it quotes the document, keys of the user's
// included), and bounded.
std::string one_line(const std::string& message) {
    constexpr size_t kCap = 160;
    std::string line;
    // What separates the next character from the last: a blank, or the
    // reader's line break (the place, then the fault, then more faults).
    const char* gap = "";
    bool broken = false;
    bool line_start = true;  // where the reader puts its bullet
    for (const char c : message) {
        if (line.size() >= kCap) {
            line += "...";
            break;
        }
        if (c == '\n' || c == '\r') {
            if (!line.empty()) {
                gap = broken ? "; " : ": ";
                broken = true;
            }
            line_start = true;
            continue;
        }
        if (c == '\t' || c == ' ' || (c == '*' && line_start)) {
            if (!line.empty() && gap[0] == '\0') {
                gap = " ";
            }
            continue;
        }
        line_start = false;
        line += gap;
        gap = "";
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '\\') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            line += escape;
        } else {
            line += c;
        }
    }
    return line;
}

// Why a start would not take the text, for the log ("it would be ... bytes,
// past ...", "it would not be read back: ..."); empty when it would: within
// the limit and read back by the same reader.
std::string read_back_problem(const std::string& text) {
    if (text.size() > VEK_PREFS_DOCUMENT_LIMIT) {
        char why[128];
        std::snprintf(why, sizeof why, "it would be %zu bytes, past the %zu bytes a start takes",
                      text.size(), VEK_PREFS_DOCUMENT_LIMIT);
        return why;
    }
    Json::Value back;
    std::string error;
    if (parse_document(text, &back, &error)) {
        return std::string();
    }
    const std::string line = one_line(error);
    return "it would not be read back: " +
           (line.empty() ? std::string("the reader refuses it") : line);
}

// No deeper than the reader's nesting limit for a document that was read.
bool has_comments(const Json::Value& value) {
    if (value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
        value.hasComment(Json::commentAfter)) {
        return true;
    }
    if (value.isObject() || value.isArray()) {
        for (const Json::Value& member : value) {
            if (has_comments(member)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::string vek_base64_encode(const uint8_t* bytes, size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (left > 1) {
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        }
        if (left > 2) {
            group |= bytes[i + 2];
        }
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back(left > 2 ? kAlphabet[group & 0x3F] : '=');
    }
    return out;
}

bool vek_base64_decode(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int pad = (text[i + 3] == '=' ? 1 : 0) + (text[i + 2] == '=' ? 1 : 0);
        if (pad > 0 && !last) {
            return false;
        }
        if (pad == 1 && text[i + 2] == '=') {  // "x=y=" is no padding
            return false;
        }
        uint32_t group = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            int v = base64_value(text[i + static_cast<size_t>(k)]);
            if (v < 0) {
                return false;
            }
            group |= static_cast<uint32_t>(v) << (18 - 6 * k);
        }
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (pad < 2) {
            bytes.push_back(static_cast<uint8_t>(group >> 8));
        }
        if (pad < 1) {
            bytes.push_back(static_cast<uint8_t>(group));
        }
    }
    out->swap(bytes);
    return true;
}

struct vek_prefs_domain::impl {
    Json::Value doc{Json::objectValue};
    std::string path;  // empty: not tied to a file

    const Json::Value* find(const char* key) const {
        return key != nullptr ? doc.find(key, key + std::strlen(key)) : nullptr;
    }
};

vek_prefs_domain::vek_prefs_domain(std::unique_ptr<impl> impl) : impl_(std::move(impl)) {}
vek_prefs_domain::~vek_prefs_domain() = default;

vel_error_t vek_prefs_domain::hand_out(std::unique_ptr<impl> state,
                                       std::unique_ptr<vek_prefs_domain>* out) {
    out->reset(new (std::nothrow) vek_prefs_domain(std::move(state)));
    return *out ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t vek_prefs_domain::empty(const char* domain, std::unique_ptr<vek_prefs_domain>* out) {
    if (domain == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::unique_ptr<impl> state(new (std::nothrow) impl());
    if (!state) {
        return VEL_ERR_NOMEMORY;
    }
    if (!document_path(domain, &state->path)) {
        return VEL_ERR_NOTFOUND;
    }
    return hand_out(std::move(state), out);
}

vel_error_t vek_prefs_domain::synchronize(const char* domain, _vel_log* log,
                                          std::unique_ptr<vek_prefs_domain>* out,
                                          vek_prefs_refusal* refusal) {
    vek_prefs_refusal ignored;
    vek_prefs_refusal& told = refusal != nullptr ? *refusal : ignored;
    told = vek_prefs_refusal{};
    std::unique_ptr<vek_prefs_domain> fresh;
    vel_error_t err = empty(domain, &fresh);
    if (err != VEL_ERR_SUCCESS) {
        char message[VEL_ERROR_MESSAGE_SIZE];
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: the document of %s cannot be made: %s\n",
                "vek_prefs", domain != nullptr ? domain : "(null)",
                vel_error_message(err, message));
        return err;
    }
    impl& state = *fresh->impl_;
    err = vek_check_own_folder(vek_manager_get_preferences_path(), "preferences", log);
    if (err == VEL_ERR_NOTFOUND) {  // a missing folder holds no documents yet
        *out = std::move(fresh);
        return VEL_ERR_SUCCESS;
    }
    if (err != VEL_ERR_SUCCESS) {
        if (err != VEL_ERR_ACCES) {  // a refused folder is logged by the check
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error looking at %s: %s\n", "vek_prefs",
                    vek_manager_get_preferences_path(), vel_error_get_name(err));
        }
        return err;
    }
    std::string text;
    err = vek_read_input_file(state.path.c_str(), VEK_PREFS_DOCUMENT_LIMIT,
                              VEK_INPUT_REFUSE_LARGER, &text, &told.why);
    // Only what the read refuses, with its reason, is the document's own
    // fault. Any other failure (no descriptor or memory left, an I/O error,
    // a file the service may not open) says nothing of the document: it
    // stays where it is, and this read fails with its error.
    if (err == VEL_ERR_ACCES && !told.why.empty()) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s refused: %s\n", "vek_prefs", state.path.c_str(),
                told.why.c_str());
        told.unread = true;
        told.kept = keep_entry_aside(state.path, log);
        return VEL_ERR_NOTFOUND;
    }
    told.why.clear();
    if (err != VEL_ERR_SUCCESS && err != VEL_ERR_NOTFOUND) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error reading %s, left as it is: %s\n", "vek_prefs",
                state.path.c_str(), vel_error_get_name(err));
        return err;
    }
    if (err == VEL_ERR_SUCCESS && text.empty()) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: %s is empty\n", "vek_prefs", state.path.c_str());
    }
    if (!text.empty() && !parse_document(text, &state.doc)) {
        told.why = "it is not a preferences document";
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s is not a preferences document\n", "vek_prefs",
                state.path.c_str());
        told.kept = keep_entry_aside(state.path, log);
        if (refusal != nullptr) {
            told.text.swap(text);
        }
        explicit_bzero(text.data(), text.size());  // it may hold the sealed PIN record
        return VEL_ERR_NOTFOUND;
    }
    explicit_bzero(text.data(), text.size());
    *out = std::move(fresh);
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_prefs_domain::keep_aside(const char* domain, _vel_log* log) {
    std::string path;
    if (domain == nullptr || !document_path(domain, &path)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return keep_entry_aside(path, log);
}

vel_error_t vek_prefs_hold_folder(int* fd, std::string* why, int* sys_error) {
    return vek_lock_file_acquire(vek_manager_get_preferences_path(), "preferences",
                                 VEK_PREFS_SERVICE_LOCK_FILE_NAME, VEK_LOCK_FILE_OWNER_ONLY, fd,
                                 why, sys_error);
}

vel_error_t vek_prefs_name_holder(int fd, std::string* why) {
    // The hold took the same path, so it fits.
    char path[VEK_PATH_SIZE] = {};
    (void)vek_manager_path_in(vek_manager_get_preferences_path(), VEK_PREFS_SERVICE_LOCK_FILE_NAME,
                              path, sizeof path);
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    const ssize_t written = pwrite(fd, text, static_cast<size_t>(length), 0);
    // A regular file takes a write short only when its disk is full.
    int failed = written < 0 ? errno : written < length ? ENOSPC : 0;
    if (failed == 0 && ftruncate(fd, length) != 0) {
        failed = errno;
    }
    if (failed == 0) {
        return VEL_ERR_SUCCESS;
    }
    (void)!ftruncate(fd, 0);
    *why = std::string(path) + " cannot be written: " + vel_system_error_get_description(failed);
    return vel_error_from_system_error(failed);
}

void vek_prefs_release_folder(int* fd) {
    if (*fd >= 0) {
        (void)!ftruncate(*fd, 0);
    }
    vek_lock_file_release(fd);
}

vel_error_t vek_prefs_remove_unfinished_saves(_vel_log* log, bool held) {
    const char* folder = vek_manager_get_preferences_path();
    vel_error_t err = vek_check_own_folder(folder, "preferences", log);
    if (err != VEL_ERR_SUCCESS) {
        return err == VEL_ERR_NOTFOUND ? VEL_ERR_SUCCESS : err;
    }
    const std::string document = std::string(VEK_PREFS_DOMAIN) + ".json";
    const char* const replaced[] = {document.c_str(), GARVEL_KVR_PATH_FILE_NAME,
                                    VEK_GARVEL_DEVICE_CREDENTIAL_FILE_NAME};
    for (const char* name : replaced) {
        char path[VEK_PATH_SIZE];
        vel_error_t step = vek_manager_path_in(folder, name, path, sizeof path);
        if (step == VEL_ERR_SUCCESS) {
            step = held ? vek_remove_unfinished_saves(path, log)
                        : vek_name_unfinished_saves(
                              path,
                              "the preferences folder is not held, and a second vekd, which "
                              "this one cannot keep out, may be in the middle of that save",
                              log);
            if (name == replaced[2]) {
                // Named whatever the removal met: where the folder cannot be
                // walked, the removal said so.
                (void)vek_name_old_credential_copies(path, log);
            }
        }
        if (err == VEL_ERR_SUCCESS) {
            err = step;
        }
    }
    return err;
}

vel_error_t vek_prefs_domain::from_text(const std::string& text,
                                        std::unique_ptr<vek_prefs_domain>* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::unique_ptr<impl> state(new (std::nothrow) impl());
    if (!state) {
        return VEL_ERR_NOMEMORY;
    }
    if (!parse_document(text, &state->doc)) {
        return VEL_ERR_INVALIDDATA;
    }
    return hand_out(std::move(state), out);
}

vel_error_t vek_prefs_domain::get_number(const char* key, int64_t* out) const {
    const Json::Value* v = impl_->find(key);
    if (v == nullptr || !v->isInt64()) {
        return VEL_ERR_NOTFOUND;
    }
    if (out != nullptr) {
        *out = v->asInt64();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_prefs_domain::get_string(const char* key, std::string* out) const {
    const Json::Value* v = impl_->find(key);
    if (v == nullptr || !v->isString()) {
        return VEL_ERR_NOTFOUND;
    }
    if (out != nullptr) {
        *out = v->asString();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_prefs_domain::get_data(const char* key, std::vector<uint8_t>* out) const {
    const Json::Value* v = impl_->find(key);
    if (v == nullptr || !v->isObject() || v->size() != 1) {
        return VEL_ERR_NOTFOUND;
    }
    const Json::Value* text = v->find(kDataMember, kDataMember + std::strlen(kDataMember));
    std::vector<uint8_t> bytes;
    if (text == nullptr || !text->isString() || !vek_base64_decode(text->asString(), &bytes)) {
        return VEL_ERR_NOTFOUND;
    }
    if (out != nullptr) {
        out->swap(bytes);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_prefs_domain::get_data(const char* key, uint8_t* buffer, size_t size,
                                       size_t* length) const {
    std::vector<uint8_t> bytes;
    vel_error_t err = get_data(key, &bytes);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (bytes.size() > size || (buffer == nullptr && !bytes.empty())) {
        return VEL_ERR_INVALIDDATA;
    }
    if (!bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    if (length != nullptr) {
        *length = bytes.size();
    }
    return VEL_ERR_SUCCESS;
}

bool vek_prefs_domain::has(const char* key) const {
    return impl_->find(key) != nullptr;
}

void vek_prefs_domain::set_number(const char* key, int64_t value) {
    impl_->doc[key] = Json::Value(static_cast<Json::Int64>(value));
}

void vek_prefs_domain::set_string(const char* key, const std::string& value) {
    impl_->doc[key] = Json::Value(value);
}

void vek_prefs_domain::set_data(const char* key, const uint8_t* bytes, size_t length) {
    Json::Value data(Json::objectValue);
    data[kDataMember] = vek_base64_encode(bytes, length);
    impl_->doc[key] = std::move(data);
}

void vek_prefs_domain::remove(const char* key) {
    impl_->doc.removeMember(key);
}

std::string vek_prefs_domain::to_text() const {
    return JsonUtils::JsonCppParser::JsonWriteStyle(impl_->doc);
}

vel_error_t vek_prefs_domain::text_to_write(std::string* text, bool* comments_left_out,
                                            std::string* why) const {
    *comments_left_out = false;
    std::string ignored;
    std::string& told = why != nullptr ? *why : ignored;
    told.clear();
    // Indented for people where that is read back whole; jsoncpp writes
    // every non-ASCII character as an escape of up to 12 bytes and indents
    // each level of nesting afresh, so a document read within the limit can
    // be written past it. Two keys that differ only in bytes the writer
    // replaces come out as one key twice, which no reader takes.
    std::string styled = to_text();
    if (styled.empty()) {
        return VEL_ERR_NOMEMORY;
    }
    told = read_back_problem(styled);
    if (told.empty()) {
        text->swap(styled);
        return VEL_ERR_SUCCESS;
    }
    explicit_bzero(styled.data(), styled.size());
    // Compact text has no line break to end a '//' comment, so it carries none.
    std::string compact = JsonUtils::JsonCppParser::JsonWrite(impl_->doc);
    if (compact.empty()) {
        return VEL_ERR_NOMEMORY;
    }
    const std::string compact_problem = read_back_problem(compact);
    if (compact_problem.empty()) {
        *comments_left_out = has_comments(impl_->doc);
        text->swap(compact);
        return VEL_ERR_SUCCESS;
    }
    explicit_bzero(compact.data(), compact.size());
    told = compact_problem;
    return VEL_ERR_MSGSIZE;
}

namespace {

// Whether a folder flush that failed has been logged since the last one
// that succeeded, so that saves (which any local user can cause) log it
// once. The process's, as a domain object lives for one save; used on the
// service's loop thread only, as every save is.
bool g_folder_flush_failure_told = false;

// The system's message for the step's error: the code alone hides the
// cause (a full disk, a quota and an I/O error are all SYSTEM).
const char* failure_reason(const vel_filesys_failure& failure, vel_error_t err) {
    return failure.error_number != 0 ? vel_system_error_get_description(failure.error_number)
                                     : vel_error_get_description(err);
}

// The new document is in place whatever the folder's flush did, so nothing
// fails; but until the folder reaches the disk a power loss may bring the
// old one back.
void note_folder_flush(const std::string& path, vel_error_t flushed,
                       const vel_filesys_failure& failure, _vel_log* log) {
    if (flushed == VEL_ERR_SUCCESS) {
        g_folder_flush_failure_told = false;
        return;
    }
    if (g_folder_flush_failure_told) {
        return;
    }
    g_folder_flush_failure_told = true;
    vel_log(log, VEL_LOGLEVEL_WARNING,
            "%s: %s is saved, but its folder could not be flushed to disk (%s): after a power "
            "loss the document before it may come back (told once until a flush succeeds)\n",
            "vek_prefs", path.c_str(), failure_reason(failure, flushed));
}

}  // namespace

void vek_prefs_forget_folder_flush_failure_for_tests() {
    g_folder_flush_failure_told = false;
}

vel_error_t vek_prefs_domain::write(_vel_log* log, std::string* why) {
    if (why != nullptr) {
        why->clear();
    }
    if (impl_->path.empty()) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot write a document that has no file\n",
                "vek_prefs");
        return VEL_ERR_NOTFOUND;
    }
    std::string text;
    std::string problem;
    bool comments_left_out = false;
    bool comments_lost = false;
    vel_error_t err = text_to_write(&text, &comments_left_out, &problem);
    if (err == VEL_ERR_MSGSIZE) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s not written: even without indentation %s\n",
                "vek_prefs", impl_->path.c_str(), problem.c_str());
        if (why != nullptr) {
            why->swap(problem);
        }
        return err;
    }
    if (err != VEL_ERR_SUCCESS) {
        char message[VEL_ERROR_MESSAGE_SIZE];
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot write %s: its text cannot be made: %s\n",
                "vek_prefs", impl_->path.c_str(), vel_error_message(err, message));
    }
    if (comments_left_out) {
        // Only why: whether it is written is known once the write is done.
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: %s cannot keep its indentation and its comments: as indented %s\n",
                "vek_prefs", impl_->path.c_str(), problem.c_str());
        // The comments are the user's: the save goes on without a copy of
        // them rather than lose the lock it writes. What became of the
        // copy is logged there; the loss, once the write has made it one.
        comments_lost = keep_entry_aside(impl_->path, log) != VEL_ERR_SUCCESS;
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vek_make_own_folder(vek_manager_get_preferences_path(), "preferences", log);
        if (err != VEL_ERR_SUCCESS) {
            char message[VEL_ERROR_MESSAGE_SIZE];
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot write %s: its folder cannot be used: %s\n",
                    "vek_prefs", impl_->path.c_str(), vel_error_message(err, message));
        }
    }
    vel_error_t flushed = VEL_ERR_SUCCESS;
    vel_filesys_failure flush_failure;
    if (err == VEL_ERR_SUCCESS) {
        vel_filesys_failure failure;
        err = vel_filesys_replace_file(impl_->path.c_str(), text.data(), text.size(), &flushed,
                                       &failure, &flush_failure);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot write %s: %s failed: %s\n", "vek_prefs",
                    impl_->path.c_str(), failure.step, failure_reason(failure, err));
        }
    }
    explicit_bzero(text.data(), text.size());  // it holds the sealed PIN record
    if (err != VEL_ERR_SUCCESS) {
        return VEL_ERR_NOTFOUND;
    }
    if (comments_left_out) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: %s is written without indentation and without its comments\n", "vek_prefs",
                impl_->path.c_str());
    }
    if (comments_lost) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: the comments and the indentation of %s are lost, with no copy (its keys are "
                "all written)\n",
                "vek_prefs", impl_->path.c_str());
    }
    note_folder_flush(impl_->path, flushed, flush_failure, log);
    return VEL_ERR_SUCCESS;
}
