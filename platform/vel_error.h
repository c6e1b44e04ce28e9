// Result codes of the platform library and of every module built on it.
//
// Every function-style call returns a vel_error_t; 0 is success and every other
// code, DONE included, is a failure unless the caller's contract says
// otherwise. The numeric values are fixed: logs print them in hexadecimal and
// callers compare against them. All functions here are safe on any thread.
#pragma once

#include <cstdint>

typedef uint32_t vel_error_t;

enum : vel_error_t {
    VEL_ERR_SUCCESS = 0,
    VEL_ERR_DONE = 1,
    VEL_ERR_SYSTEM = 2,
    VEL_ERR_INVALIDPARAMETER = 3,
    VEL_ERR_INVALIDDATA = 4,
    VEL_ERR_INVALIDSTATE = 5,
    VEL_ERR_NOMEMORY = 6,
    VEL_ERR_INTERRUPTED = 7,
    VEL_ERR_TRUNCATED = 8,
    VEL_ERR_NOTSUPPORTED = 9,
    VEL_ERR_TIMEDOUT = 10,
    VEL_ERR_NOTFOUND = 11,
    VEL_ERR_DNSSDFAIL = 12,
    VEL_ERR_RANGE = 13,
    VEL_ERR_POLICY = 14,
    VEL_ERR_VERSION = 15,
    VEL_ERR_CANCELLED = 16,
    VEL_ERR_CLOSING = 17,
    VEL_ERR_ACCES = 18,
    VEL_ERR_ADDRINUSE = 19,
    VEL_ERR_ADDRNOTAVAIL = 20,
    VEL_ERR_AFNOSUPPORT = 21,
    VEL_ERR_ALREADY = 22,
    VEL_ERR_BADF = 23,
    VEL_ERR_CONNABORTED = 24,
    VEL_ERR_CONNREFUSED = 25,
    VEL_ERR_CONNRESET = 26,
    VEL_ERR_DESTADDRREQ = 27,
    VEL_ERR_FAULT = 28,
    VEL_ERR_HOSTUNREACH = 29,
    VEL_ERR_INPROGRESS = 30,
    VEL_ERR_ISCONN = 31,
    VEL_ERR_MFILE = 32,
    VEL_ERR_MSGSIZE = 33,
    VEL_ERR_NETDOWN = 34,
    VEL_ERR_NETRESET = 35,
    VEL_ERR_NETUNREACH = 36,
    VEL_ERR_NOBUFS = 37,
    VEL_ERR_NODATA = 38,
    VEL_ERR_NODEV = 39,
    VEL_ERR_NOPROTOOPT = 40,
    VEL_ERR_NORECOVERY = 41,
    VEL_ERR_NOTCONN = 42,
    VEL_ERR_NOTINITIALISED = 43,
    VEL_ERR_NOTSOCK = 44,
    VEL_ERR_PROTONOSUPPORT = 45,
    VEL_ERR_PROTOTYPE = 46,
    VEL_ERR_SHUTDOWN = 47,
    VEL_ERR_SOCKTNOSUPPORT = 48,
    VEL_ERR_TRYAGAIN = 49,
    VEL_ERR_NOTRUNNING = 50,
    VEL_ERR_BANDWIDTH_EXCEEDED = 51,
};

// Number of rows in the code table; codes at or above it are not codes.
constexpr vel_error_t VEL_ERR_COUNT = 52;

// Smallest buffer vel_error_message accepts: 512 characters and a terminator.
constexpr unsigned VEL_ERROR_MESSAGE_SIZE = 513;

// The NAME of a code ("NOTFOUND"), or null for a value that is not a code.
const char* vel_error_get_name(vel_error_t code);

// The one-line description of a code, or null for a value that is not a code.
const char* vel_error_get_description(vel_error_t code);

// Writes one line describing the code into buf (at least
// VEL_ERROR_MESSAGE_SIZE bytes) and returns buf. For SYSTEM the text names the
// calling thread's current errno, so format it before the next system call.
char* vel_error_message(vel_error_t code, char* buf);

// Maps an operating-system error number to a code; unknown numbers give SYSTEM.
vel_error_t vel_error_from_system_error(int system_error);

// The calling thread's last operating-system error number (errno).
int vel_system_error_get_last();

// The operating system's description of an error number (strerror).
const char* vel_system_error_get_description(int system_error);

// The usual pattern after a failed system call.
inline vel_error_t vel_error_from_last_system_error() {
    return vel_error_from_system_error(vel_system_error_get_last());
}
