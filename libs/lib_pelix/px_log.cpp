/*
 * Sends log text to stdout, stderr, a caller's stream, syslog and a network socket, as chosen by
 * destination bits in one global settings struct. px_log and px_vlog format the text and
 * px_log_str hands it to each destination. A combined threshold, the lowest level that some
 * destination wants, lets unwanted messages stop before they are formatted; it is worked out again
 * when the destinations or a level are set through the functions here. A redirect log, when set,
 * gets the text before that threshold is looked at.
 */
#include "libs/lib_pelix/px_log.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "libs/lib_pelix/px_stringbuf.h"
#include "platform/vel_interface.h"
#include "platform/vel_time.h"

// Indexed by level, in the same order as k_to_vel and k_to_syslog, so a new level needs a row in
// each. The first letter of each text is also what network messages carry as their level.
const char* const k_log_txt[PX_LOG_UNDEFINED + 1] = {
    "No error", "Debug",          "Info",        "Notice",          "Warning",
    "Error",    "Critical error", "Fatal error", "Undefined error",
};

namespace {

// Starts with stderr from level 4, Warning. The threshold is written out here and has to equal
// what recompute_threshold would give for the other values.
px_log_settings g_log_settings = {
    PX_LOG_TO_STDERR,  // destinations
    4,                 // threshold
    4,                 // stream threshold
    1,                 // stream timestamps
    {0, 0},
    2,   // network threshold
    0,   // network timestamps
    {},  // network destination
    {},  // network interface
    VEL_SOCKET_INVALID,
    0,
};

// Borrowed from the caller and never closed here.
FILE* g_stream = nullptr;
_vel_log* g_redirect = nullptr;
// A caller's buffer for formatting; while it is set, px_vlog does not allocate.
char* g_tempbuf = nullptr;
size_t g_tempbuf_size = 0;

// The last three rows, critical, fatal and undefined, share VEL_LOGLEVEL_CRITICAL.
constexpr vel_loglevel k_to_vel[PX_LOG_UNDEFINED + 1] = {
    VEL_LOGLEVEL_VERBOSE,  VEL_LOGLEVEL_DEBUG,    VEL_LOGLEVEL_INFO,
    VEL_LOGLEVEL_NOTICE,   VEL_LOGLEVEL_WARNING,  VEL_LOGLEVEL_ERROR,
    VEL_LOGLEVEL_CRITICAL, VEL_LOGLEVEL_CRITICAL, VEL_LOGLEVEL_CRITICAL,
};

constexpr int k_to_syslog[PX_LOG_UNDEFINED + 1] = {
    LOG_INFO, LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_CRIT, LOG_ALERT, LOG_ERR,
};

// Keeps table lookups in range: level 200 reads the row for PX_LOG_UNDEFINED.
uint32_t row(uint32_t level) {
    return level > PX_LOG_UNDEFINED ? PX_LOG_UNDEFINED : level;
}

// Finds the lowest level that a chosen destination wants. With stderr at 4 and network at 2 the
// result is 2, and px_log_str then holds a level 2 message back from stderr by its own check. With
// no destination it stays at 8.
void recompute_threshold() {
    px_log_settings& s = g_log_settings;
    uint32_t t = 8;
    if (s.destinations & PX_LOG_TO_SYSLOG) {
        // Syslog has no threshold of its own, so nothing may be held back for it.
        t = 0;
    } else if (s.destinations != 0) {
        if ((s.destinations & (PX_LOG_TO_STDOUT | PX_LOG_TO_STDERR | PX_LOG_TO_STREAM)) &&
            s.stream_threshold <= 7) {
            t = s.stream_threshold;
        }
        if ((s.destinations & PX_LOG_TO_NETWORK) && s.network_threshold < t) {
            t = s.network_threshold;
        }
    }
    s.threshold = t;
}

// "%15.15s" of the ctime text from its fifth character: "Mon dd hh:mm:ss".
void make_timestamp(char out[16]) {
    char c[VEL_CTIME_BUFFER_SIZE];
    const char* text = vel_utime_ctime(nullptr, c);
    if (text == nullptr) {
        // Blanks of the same width keep the columns in line when there is no time text.
        std::memset(out, ' ', 15);
        out[15] = '\0';
        return;
    }
    std::snprintf(out, 16, "%15.15s", text + 4);
}

void write_stream(FILE* f, const char* timestamp, uint32_t level, const char* text) {
    if (timestamp != nullptr) {
        std::fprintf(f, "%s ", timestamp);
    }
    size_t n = std::strlen(text);
    // Adds a newline just when the text lacks one. The check of n comes first because text[n - 1]
    // does not exist for an empty text.
    std::fprintf(f, "%s: %s%s", px_loglevel_to_str(level), text,
                 n > 0 && text[n - 1] == '\n' ? "" : "\n");
    std::fflush(f);
}

void write_network(uint32_t level, const char* timestamp, const char* text) {
    px_log_settings& s = g_log_settings;
    // A failed send is itself logged through px_log, which comes back to px_log_str. This flag
    // makes that message skip the network, so a failure cannot call itself without end.
    s.busy = 1;
    char out[PX_LOG_NETWORK_TEXT_SIZE];
    size_t used = 0;
    if (timestamp != nullptr) {
        used = static_cast<size_t>(std::snprintf(out, sizeof out, "%s ", timestamp));
    }
    // Text that does not fit is cut off. A warning "disk full" goes out as "W disk full".
    std::snprintf(out + used, sizeof out - used, "%c %s", px_loglevel_to_str(level)[0], text);
    if (vel_socket_is_valid(s.network_socket)) {
        size_t length = std::strlen(out) + 1;  // the terminator travels too
        vel_error_t err = px_sendto_segments(s.network_socket, out, &length, &s.network_destination,
                                             PX_LOG_SEGMENT_SIZE);
        if (err != VEL_ERR_SUCCESS) {
            const char* name = vel_error_get_name(err);
            px_log(3, "%s: network logging failed: %s (%d)", "log_socket",
                   name != nullptr ? name : "?", static_cast<int>(err));
        }
    }
    s.busy = 0;
}

}  // namespace

// Hands out the live struct. Changing destinations or levels through it does not update threshold;
// the setters below do.
px_log_settings* get_settings() {
    return &g_log_settings;
}

const char* px_loglevel_to_str(uint32_t level) {
    return k_log_txt[row(level)];
}

vel_loglevel px_loglevel_to_vel(uint32_t level) {
    return k_to_vel[row(level)];
}

int px_loglevel_to_syslog(uint32_t level) {
    return k_to_syslog[row(level)];
}

void px_vlog(uint32_t level, const char* format, va_list args) {
    if (g_redirect != nullptr) {
        vel_vlog(g_redirect, px_loglevel_to_vel(level), format, args);
        return;
    }
    // Leaves before any formatting, so a message nobody wants costs little.
    if (level < g_log_settings.threshold) {
        return;
    }
    if (g_tempbuf != nullptr) {
        int n = std::vsnprintf(g_tempbuf, g_tempbuf_size, format, args);
        // With size 0 vsnprintf writes nothing, not even a terminator, so the buffer must not be
        // read as text.
        if (n > 0 && g_tempbuf_size > 0) {
            px_log_str(level, g_tempbuf);
        }
        return;
    }
    char* text = nullptr;
    // After a failure the pointer's value is not defined, so it is neither used nor freed.
    if (vasprintf(&text, format, args) < 0) {
        return;
    }
    px_log_str(level, text);
    std::free(text);
}

void px_log(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    px_vlog(level, format, args);
    va_end(args);
}

void px_log_str(uint32_t level, const char* text) {
    if (text == nullptr) {
        return;
    }
    if (g_redirect != nullptr) {
        // Does not return: the text goes on to the destinations below as well, while px_vlog and
        // px_log_strbuf stop after the redirect.
        vel_log_str(g_redirect, px_loglevel_to_vel(level), text);
    }
    px_log_settings& s = g_log_settings;
    if (level < s.threshold || text[0] == '\0') {
        return;
    }
    // Made once, so each destination shows the same time for one message.
    char stamp[16] = {};
    if (s.stream_timestamps || s.network_timestamps) {
        make_timestamp(stamp);
    }
    const char* stream_stamp = s.stream_timestamps ? stamp : nullptr;
    if (level >= s.stream_threshold) {
        if (s.destinations & PX_LOG_TO_STDOUT) {
            write_stream(stdout, stream_stamp, level, text);
        }
        if (s.destinations & PX_LOG_TO_STDERR) {
            write_stream(stderr, stream_stamp, level, text);
        }
        if ((s.destinations & PX_LOG_TO_STREAM) && g_stream != nullptr) {
            write_stream(g_stream, stream_stamp, level, text);
        }
    }
    if (s.destinations & PX_LOG_TO_SYSLOG) {
        syslog(px_loglevel_to_syslog(level), "%s", text);
    }
    if ((s.destinations & PX_LOG_TO_NETWORK) && level >= s.network_threshold && !s.busy) {
        write_network(level, s.network_timestamps ? stamp : nullptr, text);
    }
}

void px_log_strbuf(uint32_t level, px_stringbuf* buffer) {
    if (buffer == nullptr) {
        return;
    }
    const char* text = nullptr;
    if (g_tempbuf != nullptr) {
        // Without this check, size - 1 below would wrap round to a huge number.
        if (g_tempbuf_size == 0) {
            return;
        }
        px_stringbuf_substr(buffer, g_tempbuf, 0, g_tempbuf_size - 1);
        text = g_tempbuf;
    } else {
        text = px_stringbuf_rawbuf(buffer);
    }
    if (text == nullptr) {
        return;
    }
    if (g_redirect != nullptr) {
        vel_log_str(g_redirect, px_loglevel_to_vel(level), text);
    } else if (level >= g_log_settings.threshold) {
        px_log_str(level, text);
    }
}

// Opens the network socket when its bit is first set and closes it when the bit is cleared. While
// a redirect log is set the socket is left as it is.
void px_logto(uint32_t destinations) {
    px_log_settings& s = g_log_settings;
    s.destinations = destinations;
    if (g_redirect == nullptr) {
        if ((destinations & PX_LOG_TO_NETWORK) && !vel_socket_is_valid(s.network_socket)) {
            // The interface is applied just when the socket is created, so
            // px_log_set_socket_interface has to be called before this.
            if (vel_socket_init_datagram(&s.network_socket, VEL_AF_INET) == VEL_ERR_SUCCESS &&
                s.network_interface[0] != '\0') {
                vel_interface iface{};
                if (vel_interface_get_by_name(&iface, s.network_interface) == VEL_ERR_SUCCESS) {
                    vel_socket_set_multicast_interface(s.network_socket, &iface);
                }
            }
        } else if (!(destinations & PX_LOG_TO_NETWORK) && vel_socket_is_valid(s.network_socket)) {
            vel_socket_close(&s.network_socket);
        }
    }
    recompute_threshold();
}

uint32_t px_logto_get() {
    return g_log_settings.destinations;
}

uint32_t px_log_threshold() {
    return g_log_settings.threshold;
}

// Returns the current destinations, not the previous level.
uint32_t px_log_set_stream_threshold(uint32_t level) {
    g_log_settings.stream_threshold = level;
    recompute_threshold();
    return g_log_settings.destinations;
}

uint32_t px_log_set_socket_threshold(uint32_t level) {
    g_log_settings.network_threshold = level;
    recompute_threshold();
    return g_log_settings.destinations;
}

uint32_t px_log_get_stream_threshold() {
    return g_log_settings.stream_threshold;
}

void px_log_set_stream(FILE* stream) {
    g_stream = stream;
}

FILE* px_log_get_stream() {
    return g_stream;
}

// Picks one stream where several may be on: the caller's first, then stderr, then stdout; null if
// none is.
FILE* px_log_get_stream_active() {
    uint32_t d = g_log_settings.destinations;
    if ((d & PX_LOG_TO_STREAM) && g_stream != nullptr) {
        return g_stream;
    }
    if (d & PX_LOG_TO_STDERR) {
        return stderr;
    }
    if (d & PX_LOG_TO_STDOUT) {
        return stdout;
    }
    return nullptr;
}

void px_log_set_socket_addr(const vel_sockaddr* address) {
    if (address == nullptr) {
        g_log_settings.network_destination = vel_sockaddr{};
    } else {
        g_log_settings.network_destination = *address;
    }
}

void px_log_set_socket_interface(const char* name) {
    char* field = g_log_settings.network_interface;
    // strncpy adds no terminator when the name fills its limit, so the last byte is zeroed here
    // and left alone by the copy.
    std::memset(field, 0, PX_LOG_INTERFACE_NAME_SIZE);
    if (name != nullptr) {
        std::strncpy(field, name, PX_LOG_INTERFACE_NAME_SIZE - 1);
    }
}

// The buffer stays the caller's and must live until another one, or null, is set.
void px_log_set_tempbuf(size_t size, char* buffer) {
    g_tempbuf = buffer;
    g_tempbuf_size = buffer != nullptr ? size : 0;
}

void px_log_set_redirect_log(_vel_log* log) {
    g_redirect = log;
}

_vel_log* px_log_get_redirect_log() {
    return g_redirect;
}

// Sends the data in pieces of at most segment bytes: 2500 bytes with a segment of 1000 go as 1000,
// 1000 and 500. On return length holds the bytes sent, also when a send fails part way. With
// length 0 nothing is sent and the call succeeds.
vel_error_t px_sendto_segments(vel_socket_t socket, const void* data, size_t* length,
                               const vel_sockaddr* destination, size_t segment) {
    if (length == nullptr || segment == 0 || (data == nullptr && *length != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t total = *length;
    size_t sent = 0;
    while (sent < total) {
        // n goes in as the size of the piece and comes back as what was taken, so a short send
        // continues from the right byte.
        size_t n = total - sent < segment ? total - sent : segment;
        vel_error_t err = vel_socket_sendto(socket, p + sent, &n, destination);
        if (err == VEL_ERR_SUCCESS && n == 0) {
            err = VEL_ERR_NOBUFS;  // nothing moved: retrying at once would spin
        }
        if (err != VEL_ERR_SUCCESS) {
            *length = sent;
            return err;
        }
        sent += n;
    }
    *length = sent;
    return VEL_ERR_SUCCESS;
}
