/*
 * Formats a message once and hands it to the sinks whose threshold admits its level: the standard
 * streams, a caller's stream, network endpoints, syslog and a custom function. The public writers
 * drop messages above log->threshold, the highest of the sinks' thresholds, then call fan_out,
 * which asks each sink in turn. Formatted messages share one buffer per log and no lock is taken,
 * so threads sharing a log must take turns. When a datagram can't be sent, the logger reports that
 * through the same fan_out, with the failing endpoint shut off meanwhile.
 */
#include "platform/vel_log.h"

#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

// Indexed by the level's number, so the order is fixed. The first letter also marks the level in
// network datagrams.
const char* const VEL_LOGLEVEL_STRINGS[VEL_LOGLEVEL_UNDEF + 1] = {
    "None", "Critical", "Error", "Warning", "Notice", "Info", "Debug", "Verbose", "Undef",
};

namespace {

constexpr uint32_t kAllTimestamps = (1u << VEL_LOG_SINK_COUNT) - 1;

// Reports about the logger's own network failures are short; they are
// formatted here so that the message being written, which lives in the
// format buffer, stays as it was for the sinks and datagrams still to come.
constexpr size_t kReportSize = 512;

// A null t means the current time. The fixed width pads with spaces, so even without a usable text
// the result is 15 characters long and send_network can copy it as a block of fixed length.
void make_timestamp(const vel_utime* t, char out[VEL_LOG_TIMESTAMP_LEN + 1]) {
    vel_utime now{};
    if (t == nullptr) {
        vel_utime_get_for_reporting(&now);
        t = &now;
    }
    char c[VEL_CTIME_BUFFER_SIZE];
    const char* text = vel_utime_ctime(t, c);
    // "Thu Nov 24 18:22:48 2022\n" from its fifth character: "Nov 24 18:22:48".
    std::snprintf(out, VEL_LOG_TIMESTAMP_LEN + 1, "%15.15s",
                  text != nullptr && std::strlen(text) > 4 ? text + 4 : "");
}

void write_line(FILE* f, const char* timestamp, const char* level_name, const char* text,
                size_t len) {
    if (timestamp != nullptr) {
        std::fputs(timestamp, f);
        std::fputc(' ', f);
    }
    std::fputs(level_name, f);
    std::fputc(' ', f);
    std::fwrite(text, 1, len, f);
    // Testing len first keeps text[len - 1] inside the text. A message that ends in a newline
    // doesn't get a second one.
    if (len == 0 || text[len - 1] != '\n') {
        std::fputc('\n', f);
    }
    std::fflush(f);
}

void fan_out(_vel_log* log, vel_loglevel level, const vel_utime* t, const char* text, size_t len);

void report(_vel_log* log, vel_loglevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void report(_vel_log* log, vel_loglevel level, const char* format, ...) {
    if (level > log->threshold) {
        return;
    }
    char text[kReportSize];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    // vsnprintf returns the length the full text would have had. For 600 characters and the
    // 512-byte buffer the clamp gives 511, the characters really stored before the terminator.
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    fan_out(log, level, nullptr, text, len);
}

const char* error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "(null)";
}

void report_send_failure(_vel_log* log, uint32_t endpoint, vel_error_t err) {
    vel_log_endpoint& e = log->endpoints[endpoint];
    const vel_socket_t old = e.socket;
    char dest[50];
    vel_sockaddr_to_string(&e.destination, dest, sizeof dest);
    // While the report is written the endpoint counts as closed, so the report
    // is not sent where sending just failed.
    e.socket = VEL_SOCKET_INVALID;
    if (err == VEL_ERR_NOTSOCK) {
        // The descriptor is no longer a socket, so it is no longer ours: it is
        // forgotten, never closed, since that could close somebody else's file.
        std::memset(&e.destination, 0, sizeof e.destination);
        report(log, VEL_LOGLEVEL_ERROR,
               "vel_log: bad network logging socket %d - network logging disabled: %s (%d)", old,
               error_name(err), static_cast<int>(err));
        return;
    }
    // The report can itself fail on another endpoint, which leads back here. Since each failing
    // endpoint is marked closed first, the nesting ends at the latest when no endpoint is open.
    report(log, VEL_LOGLEVEL_NOTICE, "vel_log: network logging to %s (fd %d) failed: %s (%d)", dest,
           old, error_name(err), static_cast<int>(err));
    if (e.socket < 0) {
        e.socket = old;
    }
}

// Sends one datagram to each open endpoint. A send that reports no more than
// `at_least` bytes counts as failed. False when the rest of the message is to
// be dropped.
bool send_datagram(_vel_log* log, const char* data, size_t len, size_t at_least) {
    bool used_first = false;
    for (uint32_t i = 0; i < VEL_LOG_ENDPOINT_COUNT; ++i) {
        vel_log_endpoint& e = log->endpoints[i];
        if (e.socket < 0) {
            continue;
        }
        if (i == 0) {
            used_first = true;
        }
        size_t sent = len;
        vel_error_t err = vel_socket_sendto(e.socket, data, &sent, &e.destination);
        bool failed = true;
        if (err != VEL_ERR_SUCCESS) {
            report_send_failure(log, i, err);
        } else if (sent <= at_least) {
            // A send can succeed and still carry no text, so a short count is turned into an error
            // here. For the first datagram at_least is the prefix length, which means at least one
            // byte of text must have gone out.
            report_send_failure(log, i, VEL_ERR_FAULT);
        } else {
            failed = false;
        }
        // Endpoint 1 failed and was the only one in use. If endpoint 0 was open too, the rest of
        // the message still goes out for its sake.
        if (i == 1 && failed && !used_first) {
            return false;
        }
    }
    return true;
}

bool any_endpoint_open(const _vel_log* log) {
    return log->endpoints[0].socket >= 0 || log->endpoints[1].socket >= 0;
}

void send_network(_vel_log* log, vel_loglevel level, const char* timestamp, const char* text,
                  size_t len) {
    if (len == 0 || !any_endpoint_open(log)) {
        return;
    }
    // The first datagram starts with the timestamp, if any, and the level's initial between
    // spaces. A warning without a timestamp begins with " W ", a prefix of 3 bytes.
    char first[VEL_LOG_DATAGRAM_SIZE];
    size_t prefix = 0;
    if (timestamp != nullptr) {
        std::memcpy(first, timestamp, VEL_LOG_TIMESTAMP_LEN);
        prefix = VEL_LOG_TIMESTAMP_LEN;
    }
    first[prefix++] = ' ';
    first[prefix++] = vel_loglevel_to_string(level)[0];
    first[prefix++] = ' ';
    size_t chunk = len < sizeof first - prefix ? len : sizeof first - prefix;
    std::memcpy(first + prefix, text, chunk);
    if (!send_datagram(log, first, prefix + chunk, prefix)) {
        return;
    }
    // The remainder goes out without a prefix. With datagram size D and a 3-byte prefix, the first
    // datagram takes up to D - 3 bytes of text and the second starts at offset D - 3. The
    // endpoints are tested each round because a failed send can leave them closed.
    for (size_t offset = chunk; offset < len && any_endpoint_open(log); offset += chunk) {
        chunk = len - offset < VEL_LOG_DATAGRAM_SIZE ? len - offset : VEL_LOG_DATAGRAM_SIZE;
        if (!send_datagram(log, text + offset, chunk, 0)) {
            return;
        }
    }
}

void fan_out(_vel_log* log, vel_loglevel level, const vel_utime* t, const char* text, size_t len) {
    char timestamp[VEL_LOG_TIMESTAMP_LEN + 1] = {};
    // Made once and shared, so the sinks that want a timestamp show the same time; skipped when no
    // sink wants one.
    if (log->timestamp_flags & kAllTimestamps) {
        make_timestamp(t, timestamp);
    }
    auto stamp_for = [&](vel_log_sink sink) -> const char* {
        return (log->timestamp_flags & (1u << sink)) ? timestamp : nullptr;
    };
    const char* name = vel_loglevel_to_string(level);

    if (level <= log->thresholds[VEL_LOG_SINK_STDOUT]) {
        write_line(stdout, stamp_for(VEL_LOG_SINK_STDOUT), name, text, len);
    }
    if (level <= log->thresholds[VEL_LOG_SINK_STDERR]) {
        write_line(stderr, stamp_for(VEL_LOG_SINK_STDERR), name, text, len);
    }
    if (level <= log->thresholds[VEL_LOG_SINK_STREAM] && log->stream != nullptr) {
        write_line(log->stream, stamp_for(VEL_LOG_SINK_STREAM), name, text, len);
    }
    if (level <= log->thresholds[VEL_LOG_SINK_NETWORK]) {
        send_network(log, level, stamp_for(VEL_LOG_SINK_NETWORK), text, len);
    }
    if (level <= log->thresholds[VEL_LOG_SINK_SYSLOG]) {
        // Bounded by len: a text handed in with its length need not be terminated there.
        syslog(vel_log_syslog_priority(level), "%s %.*s", name,
               static_cast<int>(len < 0x7fffffff ? len : 0x7fffffff), text);
    }
    // The custom function gets a null timestamp unless its flag is set. If it writes a formatted
    // message to the same log, it overwrites the buffer that text may point into.
    if (level <= log->thresholds[VEL_LOG_SINK_CUSTOM] && log->custom_fn != nullptr) {
        log->custom_fn(log, stamp_for(VEL_LOG_SINK_CUSTOM), level, text, len);
    }
}

void recompute_threshold(_vel_log* log) {
    uint32_t highest = 0;
    for (uint32_t t : log->thresholds) {
        highest = t > highest ? t : highest;
    }
    log->threshold = highest;
}

}  // namespace

// --- Creation and settings ----------------------------------------------------------------

_vel_log* vel_log_new() {
    auto* log = new (std::nothrow) _vel_log{};
    if (log == nullptr) {
        return nullptr;
    }
    log->timestamp_flags = VEL_LOG_TIMESTAMP_DEFAULT;
    // Zero is a valid descriptor, so the zeroed sockets must be marked invalid, or the log would
    // send to descriptor 0 and close it.
    for (vel_log_endpoint& e : log->endpoints) {
        e.socket = VEL_SOCKET_INVALID;
    }
    return log;
}

// Closes the sockets and frees the buffer if the log allocated it. The stream, an external buffer
// and the custom context stay with the caller and are left alone.
void vel_log_delete(_vel_log* log) {
    if (log == nullptr) {
        return;
    }
    for (vel_log_endpoint& e : log->endpoints) {
        vel_log_socket_ensure_closed(&e);
    }
    if (!log->external_buf) {
        std::free(log->buf);
    }
    delete log;
}

void vel_log_set_name(_vel_log* log, const char* name) {
    if (log == nullptr) {
        return;
    }
    std::snprintf(log->name, sizeof log->name, "%s", name != nullptr ? name : "");
}

const char* vel_log_get_name(const _vel_log* log) {
    return log != nullptr ? log->name : nullptr;
}

uint32_t vel_log_threshold(const _vel_log* log, vel_log_sink sink) {
    return log != nullptr && sink < VEL_LOG_SINK_COUNT ? log->thresholds[sink] : 0;
}

vel_error_t vel_log_set_threshold(_vel_log* log, vel_log_sink sink, vel_loglevel level) {
    if (log == nullptr || sink >= VEL_LOG_SINK_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (log->thresholds[sink] == level) {
        return VEL_ERR_SUCCESS;
    }
    log->thresholds[sink] = level;
    // Raising a sink above the maximum makes it the new maximum. Otherwise this sink may have been
    // the one that held it: with 5 and 3, lowering the 5 to 2 makes the maximum 3, which only a
    // scan finds.
    if (level > log->threshold) {
        log->threshold = level;
    } else {
        recompute_threshold(log);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_log_set_all_thresholds(_vel_log* log, vel_loglevel level) {
    if (log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    log->threshold = level;
    for (uint32_t& t : log->thresholds) {
        t = level;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_log_set_timestamping(_vel_log* log, vel_log_sink sink, int on) {
    if (log == nullptr || sink >= VEL_LOG_SINK_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (on) {
        log->timestamp_flags |= 1u << sink;
    } else {
        log->timestamp_flags &= ~(1u << sink);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_log_set_all_timestamping(_vel_log* log, int on) {
    if (log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    log->timestamp_flags = on ? kAllTimestamps : 0;
    return VEL_ERR_SUCCESS;
}

// The stream stays the caller's and must remain open while it is set; null turns this sink off.
vel_error_t vel_log_set_stream(_vel_log* log, FILE* stream) {
    if (log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    log->stream = stream;
    return VEL_ERR_SUCCESS;
}

FILE* vel_log_stream(const _vel_log* log) {
    return log != nullptr ? log->stream : nullptr;
}

vel_error_t vel_log_set_custom_fn(_vel_log* log, vel_log_custom_fn fn) {
    if (log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    log->custom_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_log_set_custom_context(_vel_log* log, void* context) {
    if (log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    log->custom_context = context;
    return VEL_ERR_SUCCESS;
}

void* vel_log_get_custom_context(const _vel_log* log) {
    return log != nullptr ? log->custom_context : nullptr;
}

// The size limits later formatted messages, which are cut to size - 1 characters. Size 0 drops the
// buffer, whether owned or external, and the next formatted message allocates one of default size.
vel_error_t vel_log_set_bufsize(_vel_log* log, size_t size) {
    if (log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (size == 0) {
        if (!log->external_buf) {
            std::free(log->buf);
        }
        log->buf = nullptr;
        log->bufsize = 0;
        log->external_buf = 0;
        return VEL_ERR_SUCCESS;
    }
    if (log->external_buf) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Shrinking only lowers the limit and keeps the allocation. Going from 4096 to 1024 allocates
    // nothing, but going back up to 2048 does, since the old capacity isn't remembered.
    if (log->buf != nullptr && log->bufsize >= size) {
        log->bufsize = size;
        return VEL_ERR_SUCCESS;
    }
    auto* buf = static_cast<char*>(std::calloc(1, size));
    if (buf == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // Freed only after the new allocation has succeeded, so a failure leaves the log with the
    // buffer it had.
    std::free(log->buf);
    log->buf = buf;
    log->bufsize = size;
    return VEL_ERR_SUCCESS;
}

// buf stays the caller's and must outlive its use by the log. Null or size 0 detaches an external
// buffer and does nothing to one the log allocated.
vel_error_t vel_log_set_external_buf(_vel_log* log, char* buf, size_t size) {
    if (log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (buf != nullptr && size != 0) {
        if (!log->external_buf) {
            std::free(log->buf);
        }
        log->buf = buf;
        log->bufsize = size;
        log->external_buf = 1;
    } else if (log->external_buf) {
        log->buf = nullptr;
        log->bufsize = 0;
        log->external_buf = 0;
    }
    return VEL_ERR_SUCCESS;
}

// --- Network sink -------------------------------------------------------------------------

vel_error_t vel_log_set_sockaddr_by_endpoint(_vel_log* log, const vel_sockaddr* sa,
                                             uint32_t endpoint) {
    if (log == nullptr || endpoint >= VEL_LOG_ENDPOINT_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log_endpoint& e = log->endpoints[endpoint];
    if (sa == nullptr) {
        std::memset(&e.destination, 0, sizeof e.destination);
        vel_log_socket_ensure_closed(&e);
        return VEL_ERR_SUCCESS;
    }
    e.destination = *sa;
    if (e.socket >= 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err = vel_socket_init_datagram(&e.socket, VEL_AF_INET);
    // Applies an interface chosen while no socket was open; an empty name means none was chosen.
    if (err == VEL_ERR_SUCCESS && e.multicast_interface.name[0] != '\0') {
        err = vel_socket_set_multicast_interface(e.socket, &e.multicast_interface);
    }
    return err;
}

vel_error_t vel_log_set_sockaddr(_vel_log* log, const vel_sockaddr* sa) {
    return vel_log_set_sockaddr_by_endpoint(log, sa, 0);
}

vel_error_t vel_log_set_multicast_interface_by_endpoint(_vel_log* log, const vel_interface* iface,
                                                        uint32_t endpoint) {
    if (log == nullptr || endpoint >= VEL_LOG_ENDPOINT_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log_endpoint& e = log->endpoints[endpoint];
    if (iface != nullptr) {
        e.multicast_interface = *iface;
    } else {
        std::memset(&e.multicast_interface, 0, sizeof e.multicast_interface);
    }
    // The choice is stored either way and takes effect when vel_log_set_sockaddr_by_endpoint opens
    // the socket.
    if (e.socket < 0) {
        return VEL_ERR_SUCCESS;
    }
    return vel_socket_set_multicast_interface(e.socket, iface);
}

vel_error_t vel_log_set_multicast_interface(_vel_log* log, const vel_interface* iface) {
    return vel_log_set_multicast_interface_by_endpoint(log, iface, 0);
}

const vel_sockaddr* vel_log_sockaddr(const _vel_log* log) {
    return vel_log_sockaddr_by_endpoint(log, 0);
}

// Points into the log, so it is valid only while the log exists. An endpoint never given a
// destination yields a zeroed address, not null.
const vel_sockaddr* vel_log_sockaddr_by_endpoint(const _vel_log* log, uint32_t endpoint) {
    if (log == nullptr || endpoint >= VEL_LOG_ENDPOINT_COUNT) {
        return nullptr;
    }
    return &log->endpoints[endpoint].destination;
}

void vel_log_socket_ensure_closed(vel_log_endpoint* endpoint) {
    if (endpoint != nullptr && endpoint->socket >= 0) {
        vel_socket_close(&endpoint->socket);
    }
}

// --- Writing ------------------------------------------------------------------------------

void vel_vlog_timestamp(_vel_log* log, vel_loglevel level, const vel_utime* t, const char* format,
                        va_list args) {
    if (log == nullptr || level > log->threshold || format == nullptr) {
        return;
    }
    // Allocated on first use. If that fails the message is dropped silently, as there is no error
    // to return.
    if (log->buf == nullptr) {
        log->buf = static_cast<char*>(std::calloc(1, VEL_LOG_DEFAULT_BUFSIZE));
        if (log->buf == nullptr) {
            return;
        }
        log->bufsize = VEL_LOG_DEFAULT_BUFSIZE;
        log->external_buf = 0;
    }
    int n = std::vsnprintf(log->buf, log->bufsize, format, args);
    if (n <= 0) {
        return;
    }
    size_t len = static_cast<size_t>(n) < log->bufsize ? static_cast<size_t>(n) : log->bufsize - 1;
    // Happens with a buffer of 1 byte, which has room for the terminator alone.
    if (len == 0) {
        return;
    }
    fan_out(log, level, t, log->buf, len);
}

void vel_vlog(_vel_log* log, vel_loglevel level, const char* format, va_list args) {
    vel_vlog_timestamp(log, level, nullptr, format, args);
}

void vel_log(_vel_log* log, vel_loglevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vel_vlog_timestamp(log, level, nullptr, format, args);
    va_end(args);
}

void vel_log_timestamp(_vel_log* log, vel_loglevel level, const vel_utime* t, const char* format,
                       ...) {
    va_list args;
    va_start(args, format);
    vel_vlog_timestamp(log, level, t, format, args);
    va_end(args);
}

// Skips formatting, so percent signs are plain text, the buffer size doesn't limit the length, and
// log->buf is not touched.
void vel_log_str_timestamp(_vel_log* log, vel_loglevel level, const vel_utime* t,
                           const char* text) {
    if (log == nullptr || level > log->threshold || text == nullptr) {
        return;
    }
    fan_out(log, level, t, text, std::strlen(text));
}

void vel_log_str(_vel_log* log, vel_loglevel level, const char* text) {
    vel_log_str_timestamp(log, level, nullptr, text);
}

const char* vel_loglevel_to_string(vel_loglevel level) {
    // Levels beyond the table share its last entry, so the index stays in range.
    return VEL_LOGLEVEL_STRINGS[level < VEL_LOGLEVEL_UNDEF ? level : VEL_LOGLEVEL_UNDEF];
}

vel_loglevel vel_loglevel_from_string(const char* text) {
    if (text == nullptr) {
        return VEL_LOGLEVEL_UNDEF;
    }
    // A leading digit selects by number and strtoul stops at the first other character, so "3x"
    // gives 3, Warning. Numbers of VEL_LOGLEVEL_UNDEF or more give that value.
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        unsigned long v = std::strtoul(text, nullptr, 10);
        return v < VEL_LOGLEVEL_UNDEF ? static_cast<vel_loglevel>(v) : VEL_LOGLEVEL_UNDEF;
    }
    for (vel_loglevel l = VEL_LOGLEVEL_NONE; l < VEL_LOGLEVEL_UNDEF; ++l) {
        if (strcasecmp(text, VEL_LOGLEVEL_STRINGS[l]) == 0) {
            return l;
        }
    }
    return VEL_LOGLEVEL_UNDEF;
}

int vel_log_syslog_priority(vel_loglevel level) {
    static_assert(LOG_CRIT == 2 && LOG_DEBUG == 7, "levels 1 to 6 map to level + 1");
    // Error, 2, becomes 3, which is LOG_ERR. Levels outside the range, such as None and Verbose,
    // are sent as LOG_ERR too.
    if (level >= VEL_LOGLEVEL_CRITICAL && level <= VEL_LOGLEVEL_DEBUG) {
        return static_cast<int>(level) + 1;
    }
    return LOG_ERR;
}
