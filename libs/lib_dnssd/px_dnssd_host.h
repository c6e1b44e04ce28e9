// Multicast-DNS host names to IPv4 addresses, on the DNS-SD wrapper: a
// blocking lookup of one A record for callers outside the event loop, and
// reference-counted host objects that keep an A-record query running and
// follow the host's addresses, with the interfaces each was seen on and
// callbacks for added and removed addresses.
//
// Ownership: a host lives until the release that brings its count to 0; a
// host collection holds one reference of each host it made. An address
// lives while it is on its host's list and while others hold references to
// it. A host may be released, and callbacks unset, from inside the host's
// own callbacks: the free happens when the callback has returned.
// Threads: hosts live on the thread of their handle's event loop, which
// calls every callback; the blocking lookup blocks its caller for at most
// its timeout and may run on any thread.
#pragma once

#include <cstdint>

#include "libs/lib_dnssd/px_dnssd.h"
#include "platform/vel_list.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

// --- Blocking lookup ------------------------------------------------------------------------

struct px_dnssd_hostbyname_request {
    uint32_t family;  // must be 2 (IPv4)
    const char* name;
    const vel_utime* timeout;  // null: 0.5 s
    uint32_t interface;        // 0: any
    uint32_t force_multicast;  // non-zero adds PX_DNSSD_FLAG_FORCE_MULTICAST
    uint8_t address[4];        // out: network order
};

// The answer the lookup expects: an A record's 4 bytes.
struct px_dnssd_answer_info {
    uint16_t length;
};
extern const px_dnssd_answer_info info_inet;

// 0; 45 (PROTONOSUPPORT) for another family; 11 (NOTFOUND) when an answer
// came but gave no address; 12 (DNSSDFAIL) when the daemon refused or no
// answer came in time.
vel_error_t px_dnssd_gethostbyname_s(px_dnssd_hostbyname_request* request);
vel_error_t px_dnssd_gethostbyname_inet(const char* name, uint8_t address[4],
                                        const vel_utime* timeout, uint32_t force_multicast);

// --- Hosts ----------------------------------------------------------------------------------

struct px_dnssd_host;
struct px_dnssd_host_addr;

enum : uint32_t {
    PX_DNSSD_HOST_ADDR_REMOVED = 0x1,
    PX_DNSSD_HOST_ADDR_ADDED = 0x2,
};

typedef void (*px_dnssd_host_callback)(px_dnssd_host* host, uint32_t events);
// A null address on an added-callback: the host is going away.
typedef void (*px_dnssd_addr_callback_fn)(px_dnssd_host* host, px_dnssd_host_addr* address,
                                          void* context);

struct px_dnssd_addr_callback {
    vel_list* owner;
    vel_list_node node;
    uint32_t active;
    px_dnssd_addr_callback_fn function;
    void* context;
};

enum : uint32_t {
    PX_DNSSD_HOST_IN_CALLBACK = 0x1,      // a callback of the host runs
    PX_DNSSD_HOST_RELEASE_PENDING = 0x2,  // its count reached 0 meanwhile
    PX_DNSSD_HOST_FREEING = 0x4,
};

struct px_dnssd_host {
    px_dnssd* handle;
    char* name;
    uint32_t interface;  // made for (0: any)
    uint32_t state;      // PX_DNSSD_HOST_*
    uint32_t query_running;
    px_dnssd_record_query query;
    vel_list addresses;  // newest first
    void* user_context;
    px_dnssd_host_callback user_callback;
    uint32_t events;  // PX_DNSSD_HOST_ADDR_* since the last callback
    vel_list added_callbacks;
    uint32_t added_calling;
    uint32_t refcount;
    vel_list_node node;  // in its collection
};

struct px_dnssd_host_addr {
    vel_list_node node;  // in the host's list; off any list once removed
    uint32_t refcount;
    px_dnssd_host* parent;  // null once removed
    px_dnssd_intf_set interfaces;
    uint32_t unscoped;     // 1: also seen on no particular interface (index 0)
    vel_sockaddr address;  // IPv4, port 0
    vel_list removed_callbacks;
    uint32_t removed_calling;
};

struct px_dnssd_hosts {
    vel_list hosts;
    px_dnssd* handle;
};

vel_error_t px_dnssd_hosts_new(px_dnssd_hosts** hosts, px_dnssd* handle);
void px_dnssd_hosts_release(px_dnssd_hosts* hosts);
// The first matching host retained, or a new one; INVALIDPARAMETER when
// none matches and no name is given.
vel_error_t px_dnssd_hosts_new_host(px_dnssd_hosts* hosts, px_dnssd_host** host, const char* name,
                                    uint32_t interface);
px_dnssd_host* px_dnssd_hosts_lookup(px_dnssd_hosts* hosts, const char* name, uint32_t interface);

// A host whose query could not start is still made, and learns nothing.
vel_error_t px_dnssd_host_new(px_dnssd_host** host, px_dnssd* handle, const char* name,
                              uint32_t interface);
px_dnssd_host* px_dnssd_host_retain(px_dnssd_host* host);
void px_dnssd_host_release(px_dnssd_host* host);
const char* px_dnssd_host_name(const px_dnssd_host* host);
void px_dnssd_host_set_callback(px_dnssd_host* host, px_dnssd_host_callback callback);
void px_dnssd_host_set_context(px_dnssd_host* host, void* context);
void* px_dnssd_host_context(const px_dnssd_host* host);
px_dnssd_host* px_dnssd_host_next(px_dnssd_host* host);
px_dnssd_host* px_dnssd_host_prev(px_dnssd_host* host);
uint32_t px_dnssd_host_addrs_count(const px_dnssd_host* host, vel_af_t family);
px_dnssd_host_addr* px_dnssd_host_addr_get(px_dnssd_host* host, vel_af_t family, uint32_t n);
px_dnssd_host_addr* px_dnssd_host_has_addr(px_dnssd_host* host, const vel_sockaddr* address);
vel_error_t px_dnssd_host_addr_set_added_callback(px_dnssd_host* host,
                                                  px_dnssd_addr_callback_fn function,
                                                  void* context);
vel_error_t px_dnssd_host_addr_unset_added_callback(px_dnssd_host* host,
                                                    px_dnssd_addr_callback_fn function,
                                                    void* context);

px_dnssd_host_addr* px_dnssd_host_addr_retain(px_dnssd_host_addr* address);
void px_dnssd_host_addr_release(px_dnssd_host_addr* address);
bool px_dnssd_host_addr_valid(const px_dnssd_host_addr* address);
const vel_sockaddr* px_dnssd_host_addr_sa(const px_dnssd_host_addr* address);
uint32_t px_dnssd_host_addr_nintf(const px_dnssd_host_addr* address);
bool px_dnssd_host_addr_has_intf(const px_dnssd_host_addr* address, uint32_t interface);
// Interfaces count index 0 too (an answer tied to none) as one of them.
// The n-th interface in ascending order of index, 0 when there is none.
uint32_t px_dnssd_host_addr_intf(const px_dnssd_host_addr* address, uint32_t n);
vel_error_t px_dnssd_host_addr_set_removed_callback(px_dnssd_host_addr* address,
                                                    px_dnssd_addr_callback_fn function,
                                                    void* context);
vel_error_t px_dnssd_host_addr_unset_removed_callback(px_dnssd_host_addr* address,
                                                      px_dnssd_addr_callback_fn function,
                                                      void* context);
