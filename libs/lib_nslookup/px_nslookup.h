// A small asynchronous DNS client on an event loop: questions go over UDP
// to one configured server, unanswered ones are sent again every 3 s, and
// every record of an answer reaches the callback of the question it names,
// or the default callback when it names none.
//
// An answer counts only when it comes from the server's address and port,
// carries the id of a question still waiting (a random 16-bit id, drawn for
// each question placed in a slot) and echoes that question's name, type and
// class; the whole message must read (px_nsmessage.h) before any of it is
// handed on. Anything else is dropped without a trace but a debug line.
//
// Ownership: the caller owns the client (px_nslookup_alloc, px_nslookup_free)
// and every px_nslookup_query, which stays linked to its slot from
// px_nslookup_query until px_nslookup_query_done. The client owns its
// socket, its retry timer and the message record.
// Threads: everything runs on the loop's thread. Callbacks may add and
// withdraw queries, change the server and re-initialise the client (the
// sends wait until the answer has been handed on, so the message being read
// is never overwritten), but not free the client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/lib_nslookup/px_nsmessage.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_socket.h"

constexpr uint16_t PX_NSLOOKUP_DNS_PORT = 53;
constexpr uint32_t PX_NSLOOKUP_MAX_SLOTS = 127;
constexpr uint32_t PX_NSLOOKUP_RETRY_MS = 3000;

struct px_nslookup;
struct px_nslookup_query;
struct px_nslookup_slot;

// error: 0 with a record; an answer's RCODE with no record; for the
// default callback's end-of-message call, 0 with neither query nor record.
typedef void (*px_nslookup_fn)(px_nslookup* client, px_nslookup_query* query, uint32_t error,
                               const px_nsrecord* record);

struct px_nslookup_query {
    char name[PX_NS_NAME_SIZE];  // dotted
    uint16_t type;               // PX_NS_TYPE_ANY asks for any
    px_nslookup_fn callback;
    void* context;
    px_nslookup_slot* slot;  // set by the client while the query is active
};

// Slot states.
enum : uint32_t {
    PX_NSLOOKUP_SLOT_FREE = 0,
    PX_NSLOOKUP_SLOT_ERROR = 1,  // answered with an error code
    PX_NSLOOKUP_SLOT_WAITING = 2,
    PX_NSLOOKUP_SLOT_ANSWERED = 3,
};

struct px_nslookup_slot {
    px_nslookup_query* query;  // null when free
    uint32_t deferred;         // send once the current answer has been handed on
    uint16_t id;
    uint32_t state;
};

// A null loop takes the environment's. slots: 1 to PX_NSLOOKUP_MAX_SLOTS.
// Null for a slot count outside that range (logged), without a loop, or when
// memory or the timer cannot be had.
px_nslookup* px_nslookup_alloc(vel_env* env, vel_event_loop* loop, uint32_t slots);
// Stops processing, then frees; null is ignored. Queries still linked are
// not touched (their owner may have freed them already); one that is to be
// asked again elsewhere is withdrawn first.
void px_nslookup_free(px_nslookup* client);

// Sets the server and opens a fresh socket on an ephemeral port, closing any
// socket before it, so each run of questions comes from a new port. The
// socket is registered for reading; on failure none is left open.
[[nodiscard]] vel_error_t px_nslookup_init_with_port(px_nslookup* client, uint32_t addr_netorder,
                                                     uint16_t port);
// A changed server: every active question waits again and is sent to it at
// once (after the current answer when called from a callback). Nothing when
// unchanged. The result of the first send that failed.
[[nodiscard]] vel_error_t px_nslookup_set_dns_addr(px_nslookup* client, uint32_t addr_netorder);
[[nodiscard]] vel_error_t px_nslookup_set_dns_addr_port(px_nslookup* client,
                                                        uint32_t addr_netorder, uint16_t port);
const vel_sockaddr* px_nslookup_get_dns_addr(const px_nslookup* client);
bool px_nslookup_is_initialised(const px_nslookup* client);
// The socket's own address (port 0 and zero address before initialisation).
vel_error_t px_nslookup_get_local_addr(const px_nslookup* client, vel_sockaddr* out);

// (The function px_nslookup_query hides the record's name from here on:
// callers write `struct px_nslookup_query`.)
// Places the query in the first free slot with a new id and sends it (or,
// from a callback, marks it to be sent after the answer). NOMEMORY when no
// slot is free, ALREADY when it is active, INVALIDPARAMETER for a name that
// cannot be asked. A failed send is returned and the query stays waiting:
// the retry timer sends it again once armed.
[[nodiscard]] vel_error_t px_nslookup_query(px_nslookup* client, struct px_nslookup_query* query);
// Frees the query's slot; nothing when it has none.
vel_error_t px_nslookup_query_done(px_nslookup* client, struct px_nslookup_query* query);

void px_nslookup_set_default_callback(px_nslookup* client, px_nslookup_fn callback,
                                      void* context);
void* px_nslookup_get_default_context(const px_nslookup* client);
// When set, the default callback is called with neither query nor record
// after each answer has been handed on.
void px_nslookup_set_notify_end_of_packet(px_nslookup* client, bool on);
uint32_t px_nslookup_num_active_queries(const px_nslookup* client);
// The slot's state for a query (PX_NSLOOKUP_SLOT_FREE when it has none).
uint32_t px_nslookup_query_state(const struct px_nslookup_query* query);

// Closes the socket and removes the retry timer; a later init opens both again.
void px_nslookup_stop_processing(px_nslookup* client);
