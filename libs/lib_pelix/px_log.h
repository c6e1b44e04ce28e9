// The utility library's process-wide logger, for code that has no
// environment at hand (the device-protocol client, the DNS-SD wrapper, the
// line reader), and the segmented datagram send it uses for its network sink.
//
// Levels run the other way from vel_log's: higher is more severe and a
// message passes when its level is at least the threshold. Messages go to a
// redirect logger (vel_log) when one is set; otherwise to standard output,
// standard error, a stream, the system log and a UDP destination, each
// switched on by a destination bit. With the initial settings Warning and
// worse go to standard error with a timestamp.
//
// Ownership: the settings are one static record. The stream, the redirect
// logger and the formatting buffer are borrowed and must outlive their use;
// the network socket is opened and closed by px_logto.
//
// Threads: the settings are not locked. Set them during start-up, before
// other threads log. With a formatting buffer set only one thread may log at
// a time; without one every message has its own allocation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/vel_error.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"

struct px_stringbuf;

enum : uint32_t {
    PX_LOG_NO_ERROR = 0,
    PX_LOG_DEBUG = 1,
    PX_LOG_INFO = 2,
    PX_LOG_NOTICE = 3,
    PX_LOG_WARNING = 4,
    PX_LOG_ERROR = 5,
    PX_LOG_CRITICAL = 6,
    PX_LOG_FATAL = 7,
    PX_LOG_UNDEFINED = 8,  // also the text of every level above
};

extern const char* const k_log_txt[PX_LOG_UNDEFINED + 1];

enum : uint32_t {
    PX_LOG_TO_STDOUT = 1,
    PX_LOG_TO_STDERR = 2,
    PX_LOG_TO_SYSLOG = 4,
    PX_LOG_TO_NETWORK = 0x10,
    PX_LOG_TO_STREAM = 0x20,
};

constexpr size_t PX_LOG_INTERFACE_NAME_SIZE = 64;
constexpr size_t PX_LOG_NETWORK_TEXT_SIZE = 4096;
constexpr size_t PX_LOG_SEGMENT_SIZE = 1458;

struct px_log_settings {
    uint32_t destinations;       // PX_LOG_TO_*
    uint32_t threshold;          // derived from the others by px_logto and the setters
    uint32_t stream_threshold;   // standard output, standard error and the stream
    uint32_t stream_timestamps;  // non-zero: timestamp and blank before each line
    uint32_t reserved[2];
    uint32_t network_threshold;
    uint32_t network_timestamps;
    vel_sockaddr network_destination;
    char network_interface[PX_LOG_INTERFACE_NAME_SIZE];
    vel_socket_t network_socket;
    uint32_t busy;  // set while the network sink sends, so its own failure report stays local
};

// The process-wide record (internal: for the logger's own tests and tools).
px_log_settings* get_settings();

void px_log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void px_vlog(uint32_t level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void px_log_str(uint32_t level, const char* text);
void px_log_strbuf(uint32_t level, px_stringbuf* buffer);

void px_logto(uint32_t destinations);
uint32_t px_logto_get();
uint32_t px_log_threshold();
uint32_t px_log_set_stream_threshold(uint32_t level);  // returns the destination bits
uint32_t px_log_set_socket_threshold(uint32_t level);  // returns the destination bits
uint32_t px_log_get_stream_threshold();

void px_log_set_stream(FILE* stream);
FILE* px_log_get_stream();
// Where a dump of the logger's text should go: the stream, standard error or
// standard output by the destination bits, else null.
FILE* px_log_get_stream_active();

void px_log_set_socket_addr(const vel_sockaddr* address);
void px_log_set_socket_interface(const char* name);  // at most 63 characters; null clears
void px_log_set_tempbuf(size_t size, char* buffer);  // null: allocate per message
void px_log_set_redirect_log(_vel_log* log);
_vel_log* px_log_get_redirect_log();

const char* px_loglevel_to_str(uint32_t level);
// The vel_log level and system-log priority a level maps to; every level
// above 8 is Critical, so that no message slips past sinks switched off.
vel_loglevel px_loglevel_to_vel(uint32_t level);
int px_loglevel_to_syslog(uint32_t level);

// Sends data as consecutive datagrams of at most segment bytes. *length is
// the data's length on entry and the bytes sent on return (those before a
// failed send). INVALIDPARAMETER for a zero segment size.
[[nodiscard]] vel_error_t px_sendto_segments(vel_socket_t socket, const void* data, size_t* length,
                                             const vel_sockaddr* destination, size_t segment);
