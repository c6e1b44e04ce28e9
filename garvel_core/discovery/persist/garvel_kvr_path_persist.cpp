/*
 * Turns a path record into a few lines of text and back, and keeps that text in one file. Reading
 * fetches the whole file into a bounded buffer and gives it to the parser, which splits it into
 * lines and lets parse_line fill the record word by word; any bad line empties the record again.
 * Writing first checks the record against what the parser accepts, then builds the full text and
 * replaces the file in one call. Both directions share the table of type names, so the names
 * written are those recognised.
 */
#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vel_filesys.h"
#include "platform/vel_wire.h"

// Indexed by type value, so the order must follow the enum: entry 3 is "DISCOVERED_MDNS". A new
// type needs its name here, or its entry would be null and the name search would pass that to
// strcasecmp.
const char* const k_garvel_kvr_path_type_to_string[GARVEL_KVR_PATH_TYPE_COUNT] = {
    "UNKNOWN", "STATIC", "DISCOVERED", "DISCOVERED_MDNS", "DISCOVERED_DNS",
};

// Owns only the file string, a copy made at init. The log and the callback context belong to the
// caller and are not freed with the record.
struct garvel_kvr_path_persist {
    char* file;
    _vel_log* log;
    void* on_write_context;
    garvel_kvr_path_persist_on_write_fn on_write;
};

namespace {

// More than any file this format can hold sensibly: a bound on what is read.
constexpr size_t kMaxFileSize = 64 * 1024;

// Counting the carriage return as blank lets files with CRLF line ends read the same: "port 443\r"
// gives the value "443".
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// One line's words: [begin, end) of the text.
struct Word {
    // Points into the caller's text and has no terminator, so a word must not outlive that text,
    // and C functions need str().
    const char* begin = nullptr;
    size_t length = 0;
    // Exact and case-sensitive, so "Type" is not the key "type", although the type names
    // themselves match in any case.
    bool is(const char* text) const {
        return length == std::strlen(text) && std::memcmp(begin, text, length) == 0;
    }
    std::string str() const { return std::string(begin, length); }
};

Word next_word(const char* line, size_t length, size_t* pos) {
    while (*pos < length && is_blank(line[*pos])) {
        ++*pos;
    }
    Word w;
    w.begin = line + *pos;
    while (*pos < length && !is_blank(line[*pos])) {
        ++*pos;
        ++w.length;
    }
    return w;
}

// Digits only, so a sign is refused, while leading zeros pass: "00080" is 80. Five digits make at
// most 99999, which cannot overflow the 32-bit sum, and 70000 then fails the range test. On
// failure *port is untouched.
bool parse_port(const Word& w, uint16_t* port) {
    if (w.length == 0 || w.length > 5) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < w.length; ++i) {
        if (w.begin[i] < '0' || w.begin[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(w.begin[i] - '0');
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// One line that is not a comment: SUCCESS, DONE for "type UNKNOWN" (the
// read ends there), INVALIDDATA with the reason in *why.
vel_error_t parse_line(const char* line, size_t length, garvel_kvr_path* path, const char** why) {
    // Only the first two words count and the rest of the line is ignored. A key that comes twice
    // overwrites the earlier value.
    size_t pos = 0;
    const Word key = next_word(line, length, &pos);
    const Word value = next_word(line, length, &pos);
    if (value.length == 0) {
        *why = "a key without a value";
        return VEL_ERR_INVALIDDATA;
    }
    if (value.begin[0] == '#' || value.begin[0] == '!') {
        *why = "a value that begins a comment";
        return VEL_ERR_INVALIDDATA;
    }
    if (key.is("type")) {
        uint32_t type = 0;
        if (garvel_kvr_path_string_to_type_ci(value.str().c_str(), &type) != VEL_ERR_SUCCESS) {
            *why = "a type that is no path type";
            return VEL_ERR_INVALIDDATA;
        }
        // Also wipes what earlier lines set, so an address placed before "type UNKNOWN" does not
        // survive. Lines after it are not looked at.
        if (type == GARVEL_KVR_PATH_TYPE_UNKNOWN) {
            *path = garvel_kvr_path{};
            return VEL_ERR_DONE;
        }
        path->type = type;
    } else if (key.is("addr")) {
        in_addr a{};
        if (inet_pton(AF_INET, value.str().c_str(), &a) != 1) {
            *why = "an address that is not dotted IPv4";
            return VEL_ERR_INVALIDDATA;
        }
        path->address = a.s_addr;
    } else if (key.is("port")) {
        if (!parse_port(value, &path->port)) {
            *why = "a port that is no number from 1 to 65535";
            return VEL_ERR_INVALIDDATA;
        }
    } else if (key.is("host")) {
        // A longer name cut to fit would be another host's.
        if (value.length >= sizeof path->host_name) {
            *why = "a host name longer than 255 characters";
            return VEL_ERR_INVALIDDATA;
        }
        std::memcpy(path->host_name, value.begin, value.length);
        path->host_name[value.length] = '\0';
    }
    return VEL_ERR_SUCCESS;
}

// Keeps the writer within what the parser reads back as one value. An empty name passes and means
// no host line; a buffer without a terminator is refused.
bool host_name_is_one_word(const char* name) {
    const size_t n = strnlen(name, GARVEL_KVR_PATH_HOST_NAME_SIZE);
    if (n == GARVEL_KVR_PATH_HOST_NAME_SIZE) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative and
        // fail the test below.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == 0x7f) {
            return false;  // a blank would end the word, a line end start a line
        }
    }
    // parse_line refuses a value that begins with a comment mark, so such a name could be written
    // but never read.
    return n == 0 || (name[0] != '#' && name[0] != '!');
}

// Called after a step has failed, so it must not return SUCCESS even when the system error does
// not map to one.
vel_error_t last_error() {
    const vel_error_t err = vel_error_from_last_system_error();
    return err == VEL_ERR_SUCCESS ? VEL_ERR_SYSTEM : err;
}

}  // namespace

vel_error_t garvel_kvr_path_parse(const char* text, size_t length, garvel_kvr_path* path,
                                  uint32_t* bad_line, const char** why) {
    if (path == nullptr || (text == nullptr && length != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *path = garvel_kvr_path{};
    vel_wire_reader r(text, length);
    uint32_t number = 0;
    while (r.remaining() > 0) {
        // Blank and comment lines count too, so the number matches what an editor shows.
        ++number;
        const uint8_t* rest = r.data() + r.position();
        // The last line may lack its line end; then all that remains is the line.
        const void* eol = std::memchr(rest, '\n', r.remaining());
        const size_t line_length =
            eol != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(eol) - rest)
                           : r.remaining();
        const char* line = reinterpret_cast<const char*>(r.span(line_length));
        (void)r.skip(eol != nullptr ? 1 : 0);  // the line end, which is there
        vel_error_t err = VEL_ERR_SUCCESS;
        const char* reason = nullptr;
        size_t start = 0;
        while (start < line_length && is_blank(line[start])) {
            ++start;
        }
        // These two checks come before the comment test, so an overlong comment or one with a NUL
        // byte also fails the file.
        if (line_length > GARVEL_KVR_PATH_LINE_MAX) {
            reason = "a line longer than 269 characters";
            err = VEL_ERR_INVALIDDATA;
        } else if (std::memchr(line, '\0', line_length) != nullptr) {
            // A NUL inside a word would end the C string early, and "STATIC" followed by NUL and
            // other bytes would pass as STATIC.
            reason = "a NUL byte";
            err = VEL_ERR_INVALIDDATA;
        } else if (start == line_length || line[start] == '#' || line[start] == '!') {
            continue;
        } else {
            err = parse_line(line, line_length, path, &reason);
        }
        if (err == VEL_ERR_DONE) {
            return VEL_ERR_SUCCESS;
        }
        // Drops the values of earlier good lines, so that no half-read path gets out. With "type
        // STATIC" and then "port 0", the record comes back empty and *bad_line is 2.
        if (err != VEL_ERR_SUCCESS) {
            *path = garvel_kvr_path{};
            if (bad_line != nullptr) {
                *bad_line = number;
            }
            if (why != nullptr) {
                *why = reason;
            }
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_kvr_path_persist_fs_init(garvel_kvr_path_persist** out, const char* file_path) {
    if (out == nullptr || file_path == nullptr || file_path[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* persist =
        static_cast<garvel_kvr_path_persist*>(std::calloc(1, sizeof(garvel_kvr_path_persist)));
    // If the copy fails, persist is freed without a file string; if the first allocation failed,
    // free gets null, which it accepts. *out is set only on success.
    if (persist == nullptr || (persist->file = strdup(file_path)) == nullptr) {
        std::free(persist);
        return VEL_ERR_NOMEMORY;
    }
    *out = persist;
    return VEL_ERR_SUCCESS;
}

void garvel_kvr_path_persist_fs_free(garvel_kvr_path_persist* persist) {
    if (persist != nullptr) {
        std::free(persist->file);
        std::free(persist);
    }
}

// The string belongs to the record and is gone once that is freed.
const char* garvel_kvr_path_persist_file(const garvel_kvr_path_persist* persist) {
    return persist != nullptr ? persist->file : nullptr;
}

void garvel_kvr_path_persist_set_log(garvel_kvr_path_persist* persist, _vel_log* log) {
    if (persist != nullptr) {
        persist->log = log;
    }
}

// Replaces the earlier callback; a null one turns the notice off.
void garvel_kvr_path_persist_fs_set_on_write(garvel_kvr_path_persist* persist,
                                             garvel_kvr_path_persist_on_write_fn callback,
                                             void* context) {
    if (persist != nullptr) {
        persist->on_write = callback;
        persist->on_write_context = context;
    }
}

vel_error_t garvel_kvr_path_persist_read(garvel_kvr_path_persist* persist, garvel_kvr_path* path) {
    if (persist == nullptr || path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *path = garvel_kvr_path{};
    // A path file another user could write to, or a link, would point the
    // device at a domain manager of their choice.
    std::string text(kMaxFileSize, '\0');
    vel_filesys_input input{};
    vel_error_t err = vel_filesys_read_input(persist->file, text.data(), text.size(), 0, &input);
    // No file is the normal state before the first write, so it returns the empty record and logs
    // nothing.
    if (err == VEL_ERR_NOTFOUND) {
        return VEL_ERR_SUCCESS;
    }
    // Cuts off the unused tail of the buffer, whose zero bytes would otherwise reach the parser as
    // text and could fail a good file.
    text.resize(input.length);
    // Kept apart from other errors because a refusal brings its own reason text, while the rest
    // have only the error's name.
    if (err == VEL_ERR_ACCES) {
        vel_log(persist->log, VEL_LOGLEVEL_WARNING,
                "%s: %s refused: %s; going on without a KVR path\n", __func__, persist->file,
                input.refusal);
        return err;
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(persist->log, VEL_LOGLEVEL_WARNING,
                "%s: %s cannot be read: %s; going on without a KVR path\n", __func__,
                persist->file, vel_error_get_name(err));
        return err;
    }
    uint32_t line = 0;
    const char* why = nullptr;
    err = garvel_kvr_path_parse(text.data(), text.size(), path, &line, &why);
    if (err == VEL_ERR_INVALIDDATA) {
        vel_log(persist->log, VEL_LOGLEVEL_WARNING,
                "%s: %s refused: line %u holds %s; going on without a KVR path\n", __func__,
                persist->file, line, why != nullptr ? why : "what does not read");
    }
    return err;
}

vel_error_t garvel_kvr_path_persist_write(garvel_kvr_path_persist* persist,
                                          const garvel_kvr_path* path) {
    if (persist == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Deleting a file that is already missing counts as done, and the callback below still runs.
    if (path == nullptr) {
        if (unlink(persist->file) != 0 && errno != ENOENT) {
            return last_error();
        }
    } else {
        // UNKNOWN may have port 0, since only its type line is written. The host name is checked
        // for every type, even those that do not store it. The type check also guards the table
        // lookup below.
        if (path->type >= GARVEL_KVR_PATH_TYPE_COUNT ||
            (path->type != GARVEL_KVR_PATH_TYPE_UNKNOWN && path->port == 0) ||
            !host_name_is_one_word(path->host_name)) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        std::string text = std::string("type ") + k_garvel_kvr_path_type_to_string[path->type] + "\n";
        if (path->type != GARVEL_KVR_PATH_TYPE_UNKNOWN) {
            char dotted[INET_ADDRSTRLEN];
            in_addr a{};
            a.s_addr = path->address;
            if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr) {
                return VEL_ERR_INVALIDPARAMETER;
            }
            text += std::string("addr ") + dotted + "\nport " + std::to_string(path->port) + "\n";
            if (path->type == GARVEL_KVR_PATH_TYPE_STATIC && path->host_name[0] != '\0') {
                text += std::string("host ") + path->host_name + "\n";
            }
        }
        const vel_error_t err = vel_filesys_replace_file(persist->file, text.data(), text.size());
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // Reached only when the file has been replaced or removed, so a callback that reads it finds
    // the new state.
    if (persist->on_write != nullptr) {
        persist->on_write(persist->on_write_context);
    }
    return VEL_ERR_SUCCESS;
}

// Two null pointers match through the first test; a null and a record do not.
bool garvel_kvr_path_matches(const garvel_kvr_path* a, const garvel_kvr_path* b) {
    if (a == b) {
        return true;
    }
    return a != nullptr && b != nullptr && a->type == b->type && a->address == b->address &&
           a->port == b->port;
}

const char* garvel_kvr_path_type_to_string(uint32_t type) {
    return type < GARVEL_KVR_PATH_TYPE_COUNT ? k_garvel_kvr_path_type_to_string[type] : nullptr;
}

// "UNKNOWN" is found like the others, and parse_line relies on that to end the read. *type is left
// alone when no name fits.
vel_error_t garvel_kvr_path_string_to_type_ci(const char* text, uint32_t* type) {
    if (text == nullptr || type == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    for (uint32_t t = 0; t < GARVEL_KVR_PATH_TYPE_COUNT; ++t) {
        if (strcasecmp(text, k_garvel_kvr_path_type_to_string[t]) == 0) {
            *type = t;
            return VEL_ERR_SUCCESS;
        }
    }
    return VEL_ERR_INVALIDSTATE;
}
