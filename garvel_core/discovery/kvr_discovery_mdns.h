// Multicast-DNS half of domain-manager discovery: a service query for the
// instance name (its target's address looked up in turn), or an address
// lookup for a host name, through the DNS-SD wrapper on the event loop.
// Every lookup is asynchronous: the loop goes on while the daemon answers.
//
// Ownership: the discovery layer (kvr_discovery.h) owns the record and its
// DNS-SD handle. Threads: the loop's thread; the result callback runs from
// the wrapper's callbacks and may stop or run this record again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/lib_dnssd/px_dnssd.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

constexpr size_t KVR_DISCOVERY_MDNS_NAME_SIZE = 1009;  // 1008 characters
constexpr size_t KVR_DISCOVERY_MDNS_HOST_SIZE = 256;   // a full DNS name

// Flags.
constexpr uint32_t KVR_DISCOVERY_MDNS_RESOLVE_TARGET = 0x1;

enum : uint32_t {
    KVR_DISCOVERY_MDNS_IDLE = 0,
    KVR_DISCOVERY_MDNS_RUNNING = 1,
    KVR_DISCOVERY_MDNS_ANSWERED = 2,
    KVR_DISCOVERY_MDNS_STOPPED = 3,  // or the host name resolved
};

// address in network order, 0 when none; port 0 for a host-name lookup.
typedef void (*kvr_discovery_mdns_result_fn)(void* owner, uint32_t address, uint16_t port);

struct kvr_discovery_mdns {
    vel_env* env;
    px_dnssd* dnssd;
    px_dnssd_query* query;  // the service query, or null
    kvr_discovery_mdns_result_fn result;
    void* owner;
    uint32_t state;  // KVR_DISCOVERY_MDNS_*
    uint32_t flags;
    // The address lookup running (of the host name, or of the service's
    // target) and what it is for.
    px_dnssd_record_query host_query;
    uint32_t host_query_running;
    uint32_t host_for_service;
    char host[KVR_DISCOVERY_MDNS_HOST_SIZE];
    uint16_t port;  // the service's, while its target is looked up
    char name[KVR_DISCOVERY_MDNS_NAME_SIZE];
};

// A DNS-SD handle of its own, without a shared daemon connection.
// NOMEMORY when it cannot be had (logged).
[[nodiscard]] vel_error_t kvr_discovery_mdns_new(kvr_discovery_mdns** out,
                                                 kvr_discovery_mdns_result_fn result,
                                                 uint32_t flags, void* owner, vel_env* env);
// Asks for the name with "local" appended (the name ends with ".") unless
// it is a qualified address lookup. A lookup already running stays and 0 is
// returned. DNSSDFAIL when an address lookup cannot start, NOMEMORY a
// service query, INVALIDPARAMETER a name of more than 1008 characters.
[[nodiscard]] vel_error_t kvr_discovery_mdns_run(kvr_discovery_mdns* mdns, const char* name,
                                                 bool is_address, bool qualified);
void kvr_discovery_mdns_stop(kvr_discovery_mdns* mdns);
// As stop, and closes the DNS-SD handle's daemon connection.
void kvr_discovery_mdns_stop_processing(kvr_discovery_mdns* mdns);
// Stops and frees; null is ignored.
vel_error_t kvr_discovery_mdns_delete(kvr_discovery_mdns* mdns);

// The IPv4 address of an address answer: INVALIDSTATE unless the answer
// adds a record (flags bit 1), NODATA when it holds no IPv4 address.
[[nodiscard]] vel_error_t kvr_discovery_mdns_parse_host_results(
    const px_dnssd_record_result* result, uint32_t flags, uint32_t* address);
