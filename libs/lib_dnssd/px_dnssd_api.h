// The DNS-SD daemon interface as the wrapper uses it: a table of the calls
// it makes, with two back ends. The system's back end calls the platform's
// DNS-SD client library (on Linux the compatibility library over the avahi
// daemon); the fake daemon (px_dnssd_fake.h) answers in-process from a
// script, for tests. The constants are those of the published interface.
//
// What the Linux library does not offer: the daemon version property (it
// reads as 0, so handles stay unshared), shared connections and record
// reconfirmation (both answer Unsupported). It refuses the long-lived and
// forced-multicast flags, whose meaning its queries have anyway, so its
// back end leaves them out. Its descriptor also wakes for events that carry
// no reply: a caller waiting for one reply processes until it comes
// (px_dnssd_sdref_process_until).
//
// Ownership: a reference made by a call of the table belongs to the caller,
// who gives it back with ref_deallocate of the same back end; a reference
// may be given back from inside its own reply, and the back end frees it
// when the reply returns. Threads: the back end is chosen during start-up
// (px_dnssd_api_set), before other threads use the wrapper; a reference is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque daemon reference; each back end has its own record behind it.
typedef struct px_dnssd_sdref_opaque* px_dnssd_sdref;

enum : uint32_t {
    PX_DNSSD_FLAG_MORE_COMING = 0x1,
    PX_DNSSD_FLAG_ADD = 0x2,
    PX_DNSSD_FLAG_LONG_LIVED_QUERY = 0x100,
    PX_DNSSD_FLAG_FORCE_MULTICAST = 0x400,
    PX_DNSSD_FLAG_SHARE_CONNECTION = 0x4000,
};

constexpr uint32_t PX_DNSSD_INTERFACE_ANY = 0;
constexpr uint32_t PX_DNSSD_INTERFACE_LOCAL_ONLY = 0xFFFFFFFFu;

enum : uint16_t {
    PX_DNS_CLASS_IN = 1,
    PX_DNS_TYPE_A = 1,
    PX_DNS_TYPE_TXT = 16,
    PX_DNS_TYPE_SRV = 33,
};

// The daemon's error codes (0 is success).
enum : int32_t {
    PX_DNSSD_NO_ERROR = 0,
    PX_DNSSD_ERR_UNKNOWN = -65537,
    PX_DNSSD_ERR_NO_SUCH_NAME = -65538,
    PX_DNSSD_ERR_NO_MEMORY = -65539,
    PX_DNSSD_ERR_BAD_PARAM = -65540,
    PX_DNSSD_ERR_BAD_REFERENCE = -65541,
    PX_DNSSD_ERR_UNSUPPORTED = -65544,
    PX_DNSSD_ERR_NO_SUCH_RECORD = -65554,
    PX_DNSSD_ERR_SERVICE_NOT_RUNNING = -65563,
};

// Room for a full name with its NUL, as the daemon interface writes one.
constexpr size_t PX_DNSSD_MAX_DOMAIN_NAME = 1009;
constexpr const char* PX_DNSSD_PROPERTY_DAEMON_VERSION = "DaemonVersion";

typedef void (*px_dnssd_query_reply_fn)(px_dnssd_sdref ref, uint32_t flags, uint32_t interface,
                                        int32_t error, const char* fullname, uint16_t rrtype,
                                        uint16_t rrclass, uint16_t rdlen, const void* rdata,
                                        uint32_t ttl, void* context);
// port in network order.
typedef void (*px_dnssd_resolve_reply_fn)(px_dnssd_sdref ref, uint32_t flags, uint32_t interface,
                                          int32_t error, const char* fullname, const char* host,
                                          uint16_t port, uint16_t txt_len, const uint8_t* txt,
                                          void* context);

struct px_dnssd_api {
    const char* name;
    int32_t (*get_property)(const char* property, void* result, uint32_t* size);
    int32_t (*create_connection)(px_dnssd_sdref* ref);
    int (*ref_sock_fd)(px_dnssd_sdref ref);
    // Reads one reply from the daemon and calls its reply function.
    int32_t (*process_result)(px_dnssd_sdref ref);
    void (*ref_deallocate)(px_dnssd_sdref ref);
    // With PX_DNSSD_FLAG_SHARE_CONNECTION, *ref holds a connection on entry
    // and the new reference rides on it.
    int32_t (*query_record)(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface,
                            const char* fullname, uint16_t rrtype, uint16_t rrclass,
                            px_dnssd_query_reply_fn reply, void* context);
    int32_t (*resolve)(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface, const char* name,
                       const char* regtype, const char* domain, px_dnssd_resolve_reply_fn reply,
                       void* context);
    int32_t (*reconfirm_record)(uint32_t flags, uint32_t interface, const char* fullname,
                                uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                const void* rdata);
    // full holds PX_DNSSD_MAX_DOMAIN_NAME bytes; 0, or -1 when refused.
    int (*construct_full_name)(char* full, const char* service, const char* regtype,
                               const char* domain);
};

// The back end in use: the system's unless another was set.
const px_dnssd_api* px_dnssd_api_get();
// Sets the back end (null: the system's); returns the one it replaces.
const px_dnssd_api* px_dnssd_api_set(const px_dnssd_api* api);
// The system's back end.
const px_dnssd_api* px_dnssd_system_api();

// What the process must set up before its first DNS-SD call; the service
// calls it at start, before it starts threads (it may change the process
// environment). On Linux it silences the compatibility library's warning.
void px_dnssd_prepare_process();
