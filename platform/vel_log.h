// The per-object logger of the platform library.
//
// One logger fans each message out to six sinks, each with its own level
// threshold and timestamp choice: the network (UDP to up to two endpoints),
// standard output, standard error, a caller's stream, the system log and a
// custom function. A message of level L reaches a sink when L is at most that
// sink's threshold; a message above every threshold costs one comparison.
//
// Ownership: vel_log_new's caller (an environment or a program's entry point)
// owns the logger and frees it with vel_log_delete. The logger owns its
// endpoint sockets and its own format buffer; it never opens or closes the
// stream, and never frees an external buffer.
//
// Threads: a logger has no lock. One thread at a time may use it, because the
// format buffer and the endpoint sockets are shared state; components on
// several threads give each thread its own logger or serialise their calls.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

typedef uint32_t vel_loglevel;
enum : vel_loglevel {
    VEL_LOGLEVEL_NONE = 0,
    VEL_LOGLEVEL_CRITICAL = 1,
    VEL_LOGLEVEL_ERROR = 2,
    VEL_LOGLEVEL_WARNING = 3,
    VEL_LOGLEVEL_NOTICE = 4,
    VEL_LOGLEVEL_INFO = 5,
    VEL_LOGLEVEL_DEBUG = 6,
    VEL_LOGLEVEL_VERBOSE = 7,
    VEL_LOGLEVEL_UNDEF = 8,
};

// "None" to "Verbose", then "Undef" for 8 and above.
extern const char* const VEL_LOGLEVEL_STRINGS[VEL_LOGLEVEL_UNDEF + 1];

typedef uint32_t vel_log_sink;
enum : vel_log_sink {
    VEL_LOG_SINK_NETWORK = 0,
    VEL_LOG_SINK_STDOUT = 1,
    VEL_LOG_SINK_STDERR = 2,
    VEL_LOG_SINK_STREAM = 3,
    VEL_LOG_SINK_SYSLOG = 4,
    VEL_LOG_SINK_CUSTOM = 5,
    VEL_LOG_SINK_COUNT = 6,
};

// A sink's timestamp bit is 1 << its index.
constexpr uint32_t VEL_LOG_TIMESTAMP_DEFAULT =
    (1u << VEL_LOG_SINK_STDOUT) | (1u << VEL_LOG_SINK_STDERR) | (1u << VEL_LOG_SINK_STREAM);
constexpr size_t VEL_LOG_DEFAULT_BUFSIZE = 16384;
constexpr size_t VEL_LOG_DATAGRAM_SIZE = 1458;
constexpr size_t VEL_LOG_TIMESTAMP_LEN = 15;
constexpr size_t VEL_LOG_NAME_SIZE = 128;
constexpr uint32_t VEL_LOG_ENDPOINT_COUNT = 2;

struct vel_log_endpoint {
    vel_sockaddr destination;
    vel_interface multicast_interface;  // all zero: none
    vel_socket_t socket;                // -1: none
};

struct _vel_log;

// timestamp is null unless the custom sink's timestamp bit is set.
typedef void (*vel_log_custom_fn)(_vel_log* log, const char* timestamp, vel_loglevel level,
                                  const char* text, size_t length);

struct _vel_log {
    char name[VEL_LOG_NAME_SIZE];
    uint32_t threshold;  // always the highest of the sink thresholds
    uint32_t thresholds[VEL_LOG_SINK_COUNT];
    uint32_t timestamp_flags;
    FILE* stream;
    vel_log_endpoint endpoints[VEL_LOG_ENDPOINT_COUNT];
    vel_log_custom_fn custom_fn;
    void* custom_context;
    char* buf;
    size_t bufsize;
    uint32_t external_buf;
};

// --- Creation and settings ----------------------------------------------------------------

_vel_log* vel_log_new();  // null when memory runs out
void vel_log_delete(_vel_log* log);

void vel_log_set_name(_vel_log* log, const char* name);
const char* vel_log_get_name(const _vel_log* log);

uint32_t vel_log_threshold(const _vel_log* log, vel_log_sink sink);
vel_error_t vel_log_set_threshold(_vel_log* log, vel_log_sink sink, vel_loglevel level);
vel_error_t vel_log_set_all_thresholds(_vel_log* log, vel_loglevel level);
vel_error_t vel_log_set_timestamping(_vel_log* log, vel_log_sink sink, int on);
vel_error_t vel_log_set_all_timestamping(_vel_log* log, int on);

vel_error_t vel_log_set_stream(_vel_log* log, FILE* stream);
FILE* vel_log_stream(const _vel_log* log);

vel_error_t vel_log_set_custom_fn(_vel_log* log, vel_log_custom_fn fn);
vel_error_t vel_log_set_custom_context(_vel_log* log, void* context);
void* vel_log_get_custom_context(const _vel_log* log);

// Size 0 drops the buffer (an external one is only forgotten). INVALIDSTATE
// while an external buffer is set; NOMEMORY keeps the old buffer.
vel_error_t vel_log_set_bufsize(_vel_log* log, size_t size);
// With both non-zero the caller's buffer replaces the logger's own; with either
// zero an external buffer is forgotten.
vel_error_t vel_log_set_external_buf(_vel_log* log, char* buf, size_t size);

// --- Network sink -------------------------------------------------------------------------

// Copies the destination and opens the endpoint's socket when it has none;
// null clears the destination and closes the socket.
vel_error_t vel_log_set_sockaddr_by_endpoint(_vel_log* log, const vel_sockaddr* sa,
                                             uint32_t endpoint);
vel_error_t vel_log_set_sockaddr(_vel_log* log, const vel_sockaddr* sa);
// Applied at once when the endpoint's socket is open; null clears it.
vel_error_t vel_log_set_multicast_interface_by_endpoint(_vel_log* log, const vel_interface* iface,
                                                        uint32_t endpoint);
vel_error_t vel_log_set_multicast_interface(_vel_log* log, const vel_interface* iface);
const vel_sockaddr* vel_log_sockaddr(const _vel_log* log);
const vel_sockaddr* vel_log_sockaddr_by_endpoint(const _vel_log* log, uint32_t endpoint);
void vel_log_socket_ensure_closed(vel_log_endpoint* endpoint);

// --- Writing ------------------------------------------------------------------------------

void vel_log(_vel_log* log, vel_loglevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vel_vlog(_vel_log* log, vel_loglevel level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The timestamp comes from t instead of the wall clock (null: the wall clock).
void vel_log_timestamp(_vel_log* log, vel_loglevel level, const vel_utime* t, const char* format,
                       ...) __attribute__((format(printf, 4, 5)));
void vel_vlog_timestamp(_vel_log* log, vel_loglevel level, const vel_utime* t, const char* format,
                        va_list args) __attribute__((format(printf, 4, 0)));
// Already formatted text: the format buffer is not touched.
void vel_log_str(_vel_log* log, vel_loglevel level, const char* text);
void vel_log_str_timestamp(_vel_log* log, vel_loglevel level, const vel_utime* t, const char* text);

const char* vel_loglevel_to_string(vel_loglevel level);
// A decimal number (8 and above give 8) or a level name in any case; else 8.
vel_loglevel vel_loglevel_from_string(const char* text);

// The system-log priority of a level: levels 1 to 6 give LOG_CRIT to
// LOG_DEBUG, everything else LOG_ERR.
int vel_log_syslog_priority(vel_loglevel level);
