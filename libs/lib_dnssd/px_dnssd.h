// DNS-SD wrapper: runs operations of the system's DNS-SD daemon inside the
// event loop of an environment. A handle serves one user and, where the
// daemon allows, carries one shared daemon connection for all its
// operations. Service queries follow a service instance's SRV and TXT
// records into per-type record lists that remember on which interfaces each
// record was seen and in which order records arrived; record queries hand
// every answer to their owner. User callbacks are deferred to the end of a
// batch of daemon answers, so each fires once per batch. A blocking wait
// for one answer serves callers outside the event loop.
//
// The daemon is reached through the call table of px_dnssd_api.h (the
// system's library, or the fake daemon in tests). Logs go to the utility
// library's logger (px_log), whose first "%s" is the reporting function.
//
// Ownership: the creator of a handle releases it after deleting its
// queries; a query belongs to whoever started it, a record list owns its
// records, and the handle owns its post-processing queue. A query may be
// deleted, and a handle released, from inside their own callbacks: the free
// happens when the callback has returned.
// Threads: everything runs on the thread of the handle's event loop; no
// lock is taken. px_dnssd_sdref_process_one blocks its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/lib_dnssd/px_dnssd_api.h"
#include "platform/vel_env.h"
#include "platform/vel_time.h"

// Failures of the wrapper (not vel_error_t).
enum : int {
    PX_DNSSD_ERR_STATE = -1,        // inconsistent state
    PX_DNSSD_ERR_NOT_FOUND = -246,  // timed out or not found
    PX_DNSSD_ERR_BAD_ARGUMENT = -248,
    PX_DNSSD_ERR_BAD_INDEX = -249,
    PX_DNSSD_ERR_LIST_MEMORY = -251,  // out of memory in a list
    PX_DNSSD_ERR_EVENT_LOOP = -253,   // could not join the event loop
    PX_DNSSD_ERR_DAEMON = -254,       // the daemon refused
    PX_DNSSD_ERR_ALLOC = -255,        // allocation failed
};

// A daemon whose version is at least this offers shared connections.
constexpr uint32_t PX_DNSSD_SHARED_CONNECTION_VERSION = 1610100;

// --- Interface sets -------------------------------------------------------------------------

// The interfaces an answer was seen on: distinct interface indices in
// ascending order, the local-only interface (PX_DNSSD_INTERFACE_LOCAL_ONLY)
// among them as its own entry; index 0 (any) is never a member. Indices of
// any size stay apart.
struct px_dnssd_intf_set {
    uint32_t count;
    uint32_t capacity;
    uint32_t* indices;
};

// 0, or -1 when out of memory; adding 0 or a member changes nothing.
int px_dnssd_intf_set_add(px_dnssd_intf_set* set, uint32_t interface);
// True when it was a member.
bool px_dnssd_intf_set_remove(px_dnssd_intf_set* set, uint32_t interface);
bool px_dnssd_intf_set_has(const px_dnssd_intf_set* set, uint32_t interface);
// The n-th member in ascending order, 0 when there is none.
uint32_t px_dnssd_intf_set_nth(const px_dnssd_intf_set* set, uint32_t n);
void px_dnssd_intf_set_free(px_dnssd_intf_set* set);

// --- Records and record lists ---------------------------------------------------------------

// One record of a list (heap): its data follows the record.
struct px_dnssd_rdata {
    uint16_t length;
    uint32_t serial;  // order of insertion into its list (0: in no list)
    px_dnssd_intf_set interfaces;
};

// SRV data: u16 priority, weight, port (big-endian), then the target name
// in wire form, at least its terminating zero byte.
constexpr uint16_t PX_DNSSD_SRV_MIN_LENGTH = 7;

px_dnssd_rdata* px_dnssd_rdata_new(const void* data, uint16_t length, uint32_t interface);
// Null as well for data shorter than PX_DNSSD_SRV_MIN_LENGTH.
px_dnssd_rdata* px_dnssd_srv_new(const void* data, uint16_t length, uint32_t interface);
void px_dnssd_rdata_free(px_dnssd_rdata* record);
uint16_t px_dnssd_rdata_len(const px_dnssd_rdata* record);
uint32_t px_dnssd_rdata_serial(const px_dnssd_rdata* record);
const uint8_t* px_dnssd_rdata_data(const px_dnssd_rdata* record);
// True when the record was seen on the interface (false for interface 0).
bool px_dnssd_rdata_on_intf(const px_dnssd_rdata* record, uint32_t interface);
// SRV fields in host order; 0 for data shorter than an SRV record.
uint16_t px_dnssd_srv_priority(const px_dnssd_rdata* record);
uint16_t px_dnssd_srv_weight(const px_dnssd_rdata* record);
uint16_t px_dnssd_srv_port(const px_dnssd_rdata* record);
// The target as dotted text with a trailing dot (px_dns_rdata_to_name):
// its length or a negative code; text holds max + 1 bytes.
int px_dnssd_srv_host(const px_dnssd_rdata* record, char* text, int max);
// Asks the daemon to reconfirm the record on every interface it was seen
// on (never the local-only one); VEL_ERR_DNSSDFAIL at the first refusal.
vel_error_t px_dnssd_rdata_reconfirm(const px_dnssd_rdata* record, const char* name, uint16_t type);

// Slots of records, empty slots null; the list owns its records.
struct px_dnssd_rdata_list {
    uint32_t count;      // records held
    uint32_t allocated;  // slots
    uint32_t used;       // one past the highest slot ever filled; never shrinks
    uint32_t serial;     // the last serial given
    px_dnssd_rdata** slots;
};

void px_dnssd_rdata_list_init(px_dnssd_rdata_list* list);
// Frees every record and the slots; the list is empty again.
void px_dnssd_rdata_list_clear(px_dnssd_rdata_list* list);
// The slot the new record went into (the lowest empty one below `used`,
// else the next), or -248, -251, -1.
int px_dnssd_rdata_list_add(px_dnssd_rdata_list* list, const void* data, uint16_t length,
                            uint32_t interface);
// A record made from the data at the index (null data empties the slot).
int px_dnssd_rdata_list_set(px_dnssd_rdata_list* list, uint32_t index, const void* data,
                            uint16_t length, uint32_t interface);
// Stores the record (taking it over) at the index, freeing the one there
// and growing the slots as needed; every stored record gets the next
// serial. The index, or -251.
int px_dnssd_rdata_list_set_rdata(px_dnssd_rdata_list* list, uint32_t index,
                                  px_dnssd_rdata* record);
// The index, or -249 for an empty or out-of-range slot (or -251).
int px_dnssd_rdata_list_add_intf(px_dnssd_rdata_list* list, uint32_t index, uint32_t interface);
// Frees the record and empties the slot when no interface remains or the
// interface is 0 (result 0); otherwise the index; -249 for an empty or
// out-of-range slot.
int px_dnssd_rdata_list_remove_intf(px_dnssd_rdata_list* list, uint32_t index, uint32_t interface);
px_dnssd_rdata* px_dnssd_rdata_list_get(const px_dnssd_rdata_list* list, uint32_t index);
// The first record at or after *index; *index moves only when it had to skip.
px_dnssd_rdata* px_dnssd_rdata_list_get_next(const px_dnssd_rdata_list* list, uint32_t* index);
uint32_t px_dnssd_rdata_list_count(const px_dnssd_rdata_list* list);
uint32_t px_dnssd_rdata_list_max_index(const px_dnssd_rdata_list* list);
// The first record with the same bytes seen on the interface (any for 0); -1.
int px_dnssd_rdata_list_find_match(const px_dnssd_rdata_list* list, const void* data,
                                   uint16_t length, uint32_t interface);
// The record whose serial follows (precedes) `serial`, else the nearest
// above (below) it; serial 0 stands above every serial. *index is written
// when one is found.
px_dnssd_rdata* px_dnssd_rdata_list_get_next_by_serial(const px_dnssd_rdata_list* list,
                                                       uint32_t serial, uint32_t* index);
px_dnssd_rdata* px_dnssd_rdata_list_get_prev_by_serial(const px_dnssd_rdata_list* list,
                                                       uint32_t serial, uint32_t* index);
vel_error_t px_dnssd_rdata_list_reconfirm(const px_dnssd_rdata_list* list, const char* name,
                                          uint16_t type);

// --- Handle, operations and batches ---------------------------------------------------------

struct px_dnssd;

// Called at the end of a batch with the address of a copy of its context.
typedef void (*px_dnssd_notify_fn)(void** context);

// One daemon operation, embedded in its owner.
struct px_dnssd_service {
    px_dnssd* handle;  // null once released
    px_dnssd_sdref ref;
    uint32_t shared;             // 1: rides on the handle's connection, no socket of its own
    uint32_t connection_serial;  // the connection it rides on
    px_dnssd_notify_fn notify;   // unshared: what to call at the end of a batch
    void* notify_context;
};

constexpr unsigned PX_DNSSD_POSTPROCESS_NODE_ENTRIES = 32;

struct px_dnssd_postprocess_entry {
    px_dnssd_notify_fn function;  // null: empty
    void* context;
    px_dnssd_service* service;
};

struct px_dnssd_postprocess_node {
    uint32_t count;
    px_dnssd_postprocess_node* next;
    px_dnssd_postprocess_entry entries[PX_DNSSD_POSTPROCESS_NODE_ENTRIES];
};

// Callbacks waiting for the end of the shared connection's current batch.
struct px_dnssd_postprocess_queue {
    px_dnssd_postprocess_node* pending;
    px_dnssd_postprocess_node* running;
};

struct px_dnssd {
    vel_env* env;
    px_dnssd_sdref connection;   // the shared connection, or null
    uint32_t flags;              // PX_DNSSD_FLAG_SHARE_CONNECTION while it is open
    uint32_t shared_mode;        // made with a shared connection
    uint32_t connection_serial;  // counts connections given up
    char* domain;                // null: "local"
    px_dnssd_postprocess_queue postprocess;
    uint32_t busy;             // dispatches in progress
    uint32_t release_pending;  // released during one
};

// flags bit 0 asks for a shared connection; size has no effect. 0, -255
// (out of memory, or the connection could not join the loop), -254 (the
// daemon's version unreadable, or no connection).
constexpr uint32_t PX_DNSSD_NEW_SHARED = 1;
int px_dnssd_new_with_size(vel_env* env, px_dnssd** handle, uint32_t flags, size_t size);
vel_error_t px_dnssd_stop_processing(px_dnssd* handle);
void px_dnssd_release(px_dnssd* handle);
vel_error_t px_dnssd_set_domain(px_dnssd* handle, const char* text);
const char* px_dnssd_domain(const px_dnssd* handle);
const char* px_dnssd_domain_name(const px_dnssd* handle);

vel_error_t px_dnssd_add_handler(px_dnssd* handle, px_dnssd_sdref ref, px_dnssd_service* service);
vel_error_t px_dnssd_remove_handler(px_dnssd_service* service);
int px_dnssd_init_service(px_dnssd* handle, px_dnssd_service* service);
vel_error_t px_dnssd_release_service(px_dnssd_service* service);
void px_dnssd_disconnect_service(px_dnssd_service* service);
void px_dnssd_disconnect_sdref(px_dnssd* handle, px_dnssd_sdref ref);

void px_dnssd_service_handle_event_callback(int cause, int fd, vel_socket_event_type type,
                                            void* service);
void px_dnssd_handle_handle_event_callback(int cause, int fd, vel_socket_event_type type,
                                           void* handle);
int32_t px_dns_sd_process_result(void* ignored, px_dnssd_sdref ref);
// Waits for one answer and processes it: 0, -246 when the time ran out, -1
// on a wait error. A null timeout means 0.5 s.
int px_dnssd_sdref_process_one(px_dnssd_sdref ref, const vel_utime* timeout);
// Processes until the reply function has set *answered or the time (null:
// 0.5 s) runs out: 0, -246 when it ran out, -1 on a wait error.
int px_dnssd_sdref_process_until(px_dnssd_sdref ref, const vel_utime* timeout,
                                 const bool* answered);

int px_dnssd_set_notify_when_done(px_dnssd_service* service, px_dnssd_notify_fn function,
                                  void* context);
int px_dnssd_clear_notify_when_done(px_dnssd_service* service, px_dnssd_notify_fn function,
                                    void* context);
void px_dnssd_process_morecoming(px_dnssd_service* service, uint32_t flags);

void px_dnssd_postprocess_init(px_dnssd_postprocess_queue* queue);
void px_dnssd_postprocess(px_dnssd_postprocess_queue* queue);
int px_dnssd_postprocess_add_node(px_dnssd_postprocess_queue* queue, px_dnssd_notify_fn function,
                                  void* context, px_dnssd_service* service);
int px_dnssd_postprocess_remove_node(px_dnssd_postprocess_queue* queue, px_dnssd_notify_fn function,
                                     void* context);
int px_dnssd_postprocess_remove_service(px_dnssd_postprocess_queue* queue,
                                        px_dnssd_service* service);
// Frees every node of both lists (a handle that goes away).
void px_dnssd_postprocess_free(px_dnssd_postprocess_queue* queue);

// --- Service queries ------------------------------------------------------------------------

enum : uint32_t {
    PX_DNSSD_QUERY_SRV_ADDED = 0x01,
    PX_DNSSD_QUERY_SRV_REMOVED = 0x02,
    PX_DNSSD_QUERY_TXT_ADDED = 0x10,
    PX_DNSSD_QUERY_TXT_REMOVED = 0x20,
    PX_DNSSD_QUERY_EVENTS = 0x33,
    PX_DNSSD_QUERY_IN_CALLBACK = 0x100,
    PX_DNSSD_QUERY_DELETE_PENDING = 0x200,
};

struct px_dnssd_query;
typedef void (*px_dnssd_query_callback)(px_dnssd_query* query, void* context, uint32_t flags);

struct px_dnssd_query {
    px_dnssd* handle;
    char* name;
    px_dnssd_service srv;
    px_dnssd_service txt;
    px_dnssd_rdata_list srv_results;
    px_dnssd_rdata_list txt_results;
    uint32_t flags;  // PX_DNSSD_QUERY_*
    px_dnssd_query_callback callback;
    void* context;
};

// Follows the SRV and TXT records of a service instance; null when it
// cannot start (the failure is logged).
px_dnssd_query* px_dnssd_query_service(px_dnssd* handle, const char* name,
                                       px_dnssd_query_callback callback, void* context);
void px_dnssd_query_delete(px_dnssd_query* query);
const char* px_dnssd_query_name(const px_dnssd_query* query);
px_dnssd_rdata_list* px_dnssd_query_results_srv(px_dnssd_query* query);
px_dnssd_rdata_list* px_dnssd_query_results_txt(px_dnssd_query* query);
// Re-creates both daemon queries; on failure the query is deleted and the
// error returned.
int px_dnssd_query_retry(px_dnssd_query* query);
vel_error_t px_dnssd_query_reconfirm(px_dnssd_query* query);

// --- Record queries -------------------------------------------------------------------------

struct px_dnssd_record_query;

struct px_dnssd_record_result {
    px_dnssd_record_query* query;
    int32_t error;
    uint32_t flags;
    uint32_t interface;
    const char* fullname;
    uint16_t rrtype;
    uint16_t rdlen;
    const void* rdata;
};

typedef void (*px_dnssd_record_callback)(const px_dnssd_record_result* result, void* context);

struct px_dnssd_record_query {
    px_dnssd_service service;
    px_dnssd_record_callback callback;
    void* context;
};

struct px_dnssd_record_params {
    const char* name;
    uint32_t interface;  // not passed on: record queries cover all interfaces
    uint16_t rrtype;
    uint32_t flags;  // added to the handle's
    px_dnssd_record_callback callback;
    void* context;
};

// 0, -254 (refused), -253 (could not join the event loop).
int px_dnssd_query_record(px_dnssd* handle, px_dnssd_record_query* query,
                          const px_dnssd_record_params* params);
void px_dnssd_query_record_delete(px_dnssd_record_query* query);
