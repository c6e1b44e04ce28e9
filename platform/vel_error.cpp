/*
 * Translates between result codes, their texts and the operating system's error numbers, using two
 * constant tables. Code lookups index the first table directly by value, while system error
 * numbers are searched for in the second from the top. The message formatter joins these lookups
 * into one line and reads errno itself for the SYSTEM code, so errno must still hold the failure
 * when it is called. Apart from errno and the C library's strerror text, no changing state is
 * involved.
 */
#include "platform/vel_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One code with its texts. The lookups go by a row's position and do not read its code, which
// shows the reader which row is which.
struct ErrorRow {
    vel_error_t code;
    // The constant's name without its VEL_ERR_ prefix.
    const char* name;
    const char* description;
};

// Row n must describe code n, as find_row does no search: kErrors[11] has to be NOTFOUND, which is
// 11. A new code needs its row at the same position and VEL_ERR_COUNT raised. Too many rows fail
// to compile, but too few or swapped ones do not: missing rows would be zero-filled with null
// texts.
constexpr ErrorRow kErrors[VEL_ERR_COUNT] = {
    {VEL_ERR_SUCCESS, "SUCCESS", "success"},
    {VEL_ERR_DONE, "DONE", "operation done"},
    {VEL_ERR_SYSTEM, "SYSTEM", "system-specific error"},
    {VEL_ERR_INVALIDPARAMETER, "INVALIDPARAMETER", "invalid parameter"},
    {VEL_ERR_INVALIDDATA, "INVALIDDATA", "invalid data"},
    {VEL_ERR_INVALIDSTATE, "INVALIDSTATE", "invalid state"},
    {VEL_ERR_NOMEMORY, "NOMEMORY", "out of memory"},
    {VEL_ERR_INTERRUPTED, "INTERRUPTED", "interrupted"},
    {VEL_ERR_TRUNCATED, "TRUNCATED", "message truncated"},
    {VEL_ERR_NOTSUPPORTED, "NOTSUPPORTED", "operation not supported"},
    {VEL_ERR_TIMEDOUT, "TIMEDOUT", "operation timed out"},
    {VEL_ERR_NOTFOUND, "NOTFOUND", "object or item not found"},
    {VEL_ERR_DNSSDFAIL, "DNSSDFAIL", "DNS-SD system failed"},
    {VEL_ERR_RANGE, "RANGE", "data out of range"},
    {VEL_ERR_POLICY, "POLICY", "administrative policy violation"},
    {VEL_ERR_VERSION, "VERSION", "unsupported version"},
    {VEL_ERR_CANCELLED, "CANCELLED", "operation was cancelled"},
    {VEL_ERR_CLOSING, "CLOSING", "resource is closing"},
    {VEL_ERR_ACCES, "ACCES", "access"},
    {VEL_ERR_ADDRINUSE, "ADDRINUSE", "address in use"},
    {VEL_ERR_ADDRNOTAVAIL, "ADDRNOTAVAIL", "address not available"},
    {VEL_ERR_AFNOSUPPORT, "AFNOSUPPORT", "address family not supported"},
    {VEL_ERR_ALREADY, "ALREADY", "operation already in progress"},
    {VEL_ERR_BADF, "BADF", "bad file"},
    {VEL_ERR_CONNABORTED, "CONNABORTED", "connection aborted"},
    {VEL_ERR_CONNREFUSED, "CONNREFUSED", "connection refused"},
    {VEL_ERR_CONNRESET, "CONNRESET", "connection reset"},
    {VEL_ERR_DESTADDRREQ, "DESTADDRREQ", "destination address required"},
    {VEL_ERR_FAULT, "FAULT", "fault"},
    {VEL_ERR_HOSTUNREACH, "HOSTUNREACH", "host unreachable"},
    {VEL_ERR_INPROGRESS, "INPROGRESS", "operation in progress"},
    {VEL_ERR_ISCONN, "ISCONN", "socket already connected"},
    {VEL_ERR_MFILE, "MFILE", "too many open files"},
    {VEL_ERR_MSGSIZE, "MSGSIZE", "message too long"},
    {VEL_ERR_NETDOWN, "NETDOWN", "network down"},
    {VEL_ERR_NETRESET, "NETRESET", "network reset"},
    {VEL_ERR_NETUNREACH, "NETUNREACH", "network unreachable"},
    {VEL_ERR_NOBUFS, "NOBUFS", "no buffers"},
    {VEL_ERR_NODATA, "NODATA", "no data"},
    {VEL_ERR_NODEV, "NODEV", "no such device"},
    {VEL_ERR_NOPROTOOPT, "NOPROTOOPT", "protocol not available"},
    {VEL_ERR_NORECOVERY, "NORECOVERY", "non-recoverable error"},
    {VEL_ERR_NOTCONN, "NOTCONN", "not connected"},
    {VEL_ERR_NOTINITIALISED, "NOTINITIALISED", "not initialised"},
    {VEL_ERR_NOTSOCK, "NOTSOCK", "not a socket"},
    {VEL_ERR_PROTONOSUPPORT, "PROTONOSUPPORT", "unsupported protocol"},
    {VEL_ERR_PROTOTYPE, "PROTOTYPE", "wrong protocol type for socket"},
    {VEL_ERR_SHUTDOWN, "SHUTDOWN", "socket has shut down"},
    {VEL_ERR_SOCKTNOSUPPORT, "SOCKTNOSUPPORT", "socket type not supported"},
    {VEL_ERR_TRYAGAIN, "TRYAGAIN", "try again"},
    {VEL_ERR_NOTRUNNING, "NOTRUNNING", "not running"},
    {VEL_ERR_BANDWIDTH_EXCEEDED, "BANDWIDTH_EXCEEDED", "bandwidth exceeded"},
};

// Pairs a code with one system error number. A code may have several rows, as ACCES has for EPERM
// and EACCES.
struct SystemRow {
    vel_error_t code;
    int system_error;  // 0: the row can never match (row 0 takes 0)
};

// Searched from the top; the first matching row wins, so EINVAL gives
// INVALIDPARAMETER and never INVALIDDATA. Symbolic names keep this right on
// every platform (on Linux ENOTSUP equals EOPNOTSUPP).
constexpr SystemRow kSystemErrors[] = {
    {VEL_ERR_SUCCESS, 0},
    {VEL_ERR_SYSTEM, 0},
    {VEL_ERR_INVALIDPARAMETER, EINVAL},
    {VEL_ERR_INVALIDDATA, EINVAL},
    {VEL_ERR_INVALIDSTATE, 0},
    {VEL_ERR_NOMEMORY, ENOMEM},
    {VEL_ERR_INTERRUPTED, EINTR},
    {VEL_ERR_TRUNCATED, 0},
    {VEL_ERR_NOTSUPPORTED, ENOTSUP},
    {VEL_ERR_TIMEDOUT, ETIMEDOUT},
    {VEL_ERR_TIMEDOUT, EAGAIN},
    {VEL_ERR_NOTFOUND, ENOENT},
    {VEL_ERR_RANGE, ERANGE},
    {VEL_ERR_ACCES, EPERM},
    {VEL_ERR_ACCES, EACCES},
    {VEL_ERR_ADDRINUSE, EADDRINUSE},
    {VEL_ERR_ADDRNOTAVAIL, EADDRNOTAVAIL},
    {VEL_ERR_AFNOSUPPORT, EAFNOSUPPORT},
    {VEL_ERR_ALREADY, EALREADY},
    {VEL_ERR_ALREADY, EEXIST},
    {VEL_ERR_BADF, EBADF},
    {VEL_ERR_CONNABORTED, ECONNABORTED},
    {VEL_ERR_CONNREFUSED, ECONNREFUSED},
    {VEL_ERR_CONNRESET, ECONNRESET},
    {VEL_ERR_DESTADDRREQ, EDESTADDRREQ},
    {VEL_ERR_FAULT, EFAULT},
    {VEL_ERR_HOSTUNREACH, EHOSTUNREACH},
    {VEL_ERR_INPROGRESS, EINPROGRESS},
    {VEL_ERR_ISCONN, EISCONN},
    {VEL_ERR_MFILE, EMFILE},
    {VEL_ERR_MSGSIZE, EMSGSIZE},
    {VEL_ERR_NETDOWN, ENETDOWN},
    {VEL_ERR_NETRESET, ENETRESET},
    {VEL_ERR_NETUNREACH, ENETUNREACH},
    {VEL_ERR_NOBUFS, ENOBUFS},
    {VEL_ERR_NODATA, ENODATA},
    {VEL_ERR_NODEV, ENODEV},
    {VEL_ERR_NOPROTOOPT, ENOPROTOOPT},
    {VEL_ERR_NORECOVERY, 0},
    {VEL_ERR_NOTCONN, ENOTCONN},
    {VEL_ERR_NOTINITIALISED, 0},
    {VEL_ERR_NOTSOCK, ENOTSOCK},
    {VEL_ERR_PROTONOSUPPORT, EPROTONOSUPPORT},
    {VEL_ERR_PROTOTYPE, EPROTOTYPE},
    {VEL_ERR_SHUTDOWN, ESHUTDOWN},
    {VEL_ERR_SOCKTNOSUPPORT, ESOCKTNOSUPPORT},
    {VEL_ERR_TRYAGAIN, 0},
};

// Catches a row added or dropped by accident; a deliberate change to the table has to change this
// number too. It checks the count only, not the order.
static_assert(sizeof(kSystemErrors) / sizeof(kSystemErrors[0]) == 47);

// The code is unsigned, so one comparison covers the whole range: 51 is the last valid index, and
// 52 or more gives null.
const ErrorRow* find_row(vel_error_t code) {
    return code < VEL_ERR_COUNT ? &kErrors[code] : nullptr;
}

// Passing a null pointer to a %s conversion is undefined, so a missing text is replaced by a
// visible one.
const char* or_null_text(const char* s) {
    return s != nullptr ? s : "(null)";
}

}  // namespace

// Returns a string constant, valid for the whole run and not to be freed.
const char* vel_error_get_name(vel_error_t code) {
    const ErrorRow* row = find_row(code);
    return row != nullptr ? row->name : nullptr;
}

const char* vel_error_get_description(vel_error_t code) {
    const ErrorRow* row = find_row(code);
    return row != nullptr ? row->description : nullptr;
}

// Chooses among three layouts: a bare word for success, the errno text for SYSTEM, and
// description, number and name for the rest. snprintf cuts anything longer than the buffer size
// and still terminates it. A null buf is handed back as null with nothing written.
char* vel_error_message(vel_error_t code, char* buf) {
    if (buf == nullptr) {
        return nullptr;
    }
    if (code == VEL_ERR_SUCCESS) {
        std::snprintf(buf, VEL_ERROR_MESSAGE_SIZE, "success");
    } else if (code == VEL_ERR_SYSTEM) {
        // Read errno first: strerror itself may not change it, but nothing else may run before.
        int last = vel_system_error_get_last();
        // On Linux an errno of ENOENT, which is 2, gives "System error: No such file or directory:
        // (0x0002)". The number shown is the errno, not the result code.
        std::snprintf(buf, VEL_ERROR_MESSAGE_SIZE, "System error: %s: (0x%04x)",
                      or_null_text(vel_system_error_get_description(last)),
                      static_cast<unsigned>(last));
    } else {
        // NOTFOUND gives "object or item not found: (0x000b=NOTFOUND)". A value outside the table,
        // such as 52, still gives a line: "(null): (0x0034=(null))".
        std::snprintf(buf, VEL_ERROR_MESSAGE_SIZE, "%s: (0x%04x=%s)",
                      or_null_text(vel_error_get_description(code)), code,
                      or_null_text(vel_error_get_name(code)));
    }
    return buf;
}

// A linear search in which row order decides between duplicates. EINVAL stops at the
// INVALIDPARAMETER row, and EAGAIN gives TIMEDOUT, not TRYAGAIN, whose row holds 0. An input of 0
// matches row 0 at once and gives SUCCESS, so call this only after a real failure.
vel_error_t vel_error_from_system_error(int system_error) {
    for (const SystemRow& row : kSystemErrors) {
        if (row.system_error == system_error) {
            // Row 0 is the only one with error number 0 that can match.
            if (system_error != 0 || row.code == VEL_ERR_SUCCESS) {
                // Reached for 0 only through the SUCCESS row; the other rows holding 0 mark codes
                // that have no system error number.
                return row.code;
            }
        }
    }
    // Numbers without a row, EPIPE for one, end here. The original number is lost from the result,
    // so a caller that needs it must keep errno.
    return VEL_ERR_SYSTEM;
}

// Reads errno without clearing it. A successful call need not reset errno, so the value means
// something only right after a call that reported failure.
int vel_system_error_get_last() {
    return errno;
}

// The text belongs to the C library and a later strerror call may overwrite it, so it should be
// copied before another lookup, as vel_error_message does.
const char* vel_system_error_get_description(int system_error) {
    return std::strerror(system_error);
}
