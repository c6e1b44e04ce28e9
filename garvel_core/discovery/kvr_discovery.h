// Domain-manager discovery: finds the domain manager's path (address and
// port, from the service record "default._pelix-kvr-d._udp" or
// "_pelix-kvr-d._udp") or the address of a known host name, and reports it
// to the proxy through one callback.
//
// Three layers: device_kvr_discovery (the proxy's front end, which reads
// the answers), kvr_discovery (unicast DNS to the system's first IPv4 name
// server, the timers and the sequence) and kvr_discovery_mdns (multicast
// DNS, kvr_discovery_mdns.h). Without answers a run cycles for ever: 5 s of
// unicast questions, then 10 s with the multicast lookup running, and again;
// without an IPv4 name server, multicast alone on the 10 s cycle. Each run
// asks from a fresh socket.
//
// Ownership: the proxy creates one device_kvr_discovery for its life and
// starts a new run on it for every discovery; the front end owns its
// kvr_discovery, which owns the DNS client and the multicast part.
// Threads: everything runs on the environment's loop thread. The result
// callback may stop discovery or start a new run, but not delete it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "garvel_core/discovery/kvr_discovery_mdns.h"
#include "libs/lib_nslookup/px_nslookup.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"

constexpr const char* KVR_DISCOVERY_SERVICE_TYPE = "_pelix-kvr-d._udp";
constexpr const char* KVR_DISCOVERY_FIRST_NAME = "default._pelix-kvr-d._udp";
constexpr uint32_t KVR_DISCOVERY_UNICAST_MS = 5000;
constexpr uint32_t KVR_DISCOVERY_WAIT_MS = 10000;
constexpr uint32_t KVR_DISCOVERY_MAX_DNS_SERVERS = 16;

// --- The front end ---------------------------------------------------------------------------

// Result kinds.
enum : uint32_t {
    KVR_DISCOVERY_KIND_DNS = 1,       // unicast: service record and its target's address
    KVR_DISCOVERY_KIND_MDNS = 2,      // multicast: service record and its target's address
    KVR_DISCOVERY_KIND_HOSTNAME = 3,  // a host name's address (port 0)
};

struct device_kvr_discovery_result {
    uint32_t address;  // IPv4, network order
    uint16_t port;     // host order; 0 for a host-name result
};

typedef void (*device_kvr_discovery_result_fn)(const device_kvr_discovery_result* result,
                                               uint32_t kind, void* owner);

enum : uint32_t {
    DEVICE_KVR_DISCOVERY_MODE_PATH = 1,
    DEVICE_KVR_DISCOVERY_MODE_HOSTNAME = 2,
};

enum : uint32_t {
    DEVICE_KVR_DISCOVERY_NOTHING_YET = 0,
    DEVICE_KVR_DISCOVERY_ADDRESS_FIRST = 1,  // the target's address came before its record
    DEVICE_KVR_DISCOVERY_SERVICE_SEEN = 2,
    DEVICE_KVR_DISCOVERY_DONE = 3,
};

struct kvr_discovery;

struct device_kvr_discovery {
    vel_env* env;
    kvr_discovery* discovery;
    void* owner;
    uint32_t mode;      // DEVICE_KVR_DISCOVERY_MODE_*
    uint32_t progress;  // DEVICE_KVR_DISCOVERY_*
    char target[PX_NS_NAME_SIZE];  // the service record's target, without its final dot
    uint16_t port;                 // the service record's
    uint32_t address;              // network order
    device_kvr_discovery_result_fn result;
};

// NOMEMORY when it cannot be had, or the error of the layers below (logged).
[[nodiscard]] vel_error_t device_kvr_discovery_new(vel_env* env, device_kvr_discovery** out,
                                                   device_kvr_discovery_result_fn result,
                                                   void* owner);
[[nodiscard]] vel_error_t device_kvr_discovery_run_path_discovery(device_kvr_discovery* d);
[[nodiscard]] vel_error_t device_kvr_discovery_run_hostname_discovery(device_kvr_discovery* d,
                                                                      const char* host_name);
bool device_kvr_discovery_is_running(const device_kvr_discovery* d);
vel_error_t device_kvr_discovery_stop(device_kvr_discovery* d);
// Stops and frees; on failure logs and keeps the handle. Null is ignored.
vel_error_t device_kvr_discovery_delete(device_kvr_discovery* d);

// --- Unicast, timers and the sequence --------------------------------------------------------

enum : uint32_t {
    KVR_DISCOVERY_IDLE = 0,
    KVR_DISCOVERY_UNICAST = 1,  // unicast questions out
    KVR_DISCOVERY_WAITING = 2,  // the 10 s wait, multicast running
    KVR_DISCOVERY_STOPPED = 3,  // done or stopped
};

enum : uint32_t {
    KVR_DISCOVERY_QUERY_NONE = 0,
    KVR_DISCOVERY_QUERY_SENT = 1,
    KVR_DISCOVERY_QUERY_SERVICE_ANSWERED = 2,
};

struct kvr_discovery {
    vel_env* env;
    px_nslookup* dns;  // 4 slots
    struct px_nslookup_query queries[2];  // for the first and the second name
    char first_name[PX_NS_NAME_SIZE];     // the record prefix with the DNS domain
    uint32_t first_failed;
    char prefix[PX_NS_NAME_SIZE];  // the name asked for
    uint32_t first_status;         // KVR_DISCOVERY_QUERY_*
    char second_query_name[PX_NS_NAME_SIZE];
    uint32_t second_failed;
    char second_name[PX_NS_NAME_SIZE];  // the plain service type, or empty
    uint32_t second_status;
    uint16_t record_type;  // PX_NS_TYPE_SRV or PX_NS_TYPE_A
    uint32_t state;        // KVR_DISCOVERY_IDLE ...
    void* owner;
    vel_timer_event* timer;
    px_nslookup_fn dns_result;
    kvr_discovery_mdns* mdns;
    uint32_t qualified;  // an address lookup of a name with a dot
    uint32_t local;      // ... that ends in "local": multicast only
    uint32_t fresh_socket;  // the next unicast lookup opens a new socket
};

// The DNS client's callbacks get `owner` as their context; the multicast
// part calls mdns_result with it.
[[nodiscard]] vel_error_t kvr_discovery_new(vel_env* env, kvr_discovery** out, void* owner,
                                            px_nslookup_fn dns_result,
                                            kvr_discovery_mdns_result_fn mdns_result,
                                            uint32_t mdns_flags);
// A new run: names set up (a second name may be null) and the unicast
// lookup started (or the multicast one, where unicast cannot be asked).
[[nodiscard]] vel_error_t kvr_discovery_run(kvr_discovery* k, const char* name,
                                            const char* second_name, uint16_t record_type);
void kvr_discovery_stop(kvr_discovery* k);
// As stop, and closes the DNS client's socket and the daemon connection.
void kvr_discovery_stop_processing(kvr_discovery* k);
// Stops and frees; null is ignored.
vel_error_t kvr_discovery_delete(kvr_discovery* k);
bool kvr_discovery_is_running(const kvr_discovery* k);
// A result was reported: the timer stops and the run is done.
void kvr_discovery_finish(kvr_discovery* k);
// The multicast lookup of the run's name (a failure is logged and returned).
[[nodiscard]] vel_error_t kvr_discovery_start_mdns(kvr_discovery* k);
// The name an address answer must carry for a host-name lookup: the prefix
// with the DNS domain appended unless qualified.
const char* kvr_discovery_expected_host(const kvr_discovery* k);
