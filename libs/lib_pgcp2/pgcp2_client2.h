// The client end of the settings link: connects to the service, keeps the
// connection alive, reconnects when the service falls silent or goes away,
// matches responses to the requests it sent, and hands events, responses and
// connection changes to its owner through one callback.
//
// With a connection configuration the client runs its connect cycle by
// itself: CONNECTING sends Connect; a reply of status 1 gives CONNECTED, any
// other status, no reply within the connect retry interval (Disconnect sent)
// or a refused socket gives DISCONNECTED, and Connect goes out again after
// the reconnect interval. While CONNECTED a Null keepalive goes out every
// keepalive interval, and the connection drops back to DISCONNECTED when
// nothing but "Not connected" replies came within the receive timeout, when
// the socket reports the service gone, when a send fails, and at once (then
// straight to CONNECTING) when the service answers "Not connected" (status
// 129: it has forgotten this client, after a restart say). Requests go out
// only while CONNECTED (NOTCONN otherwise). A request whose reply does not come
// within the request timeout, and every request still in flight when the
// client leaves CONNECTED, is released and reported to the owner as failed,
// so a lost reply never holds its slot. ERROR is entered only when a timer of
// event-loop timing cannot be armed; it is final and reports no next action.
//
// Timing comes in two forms. Event-loop timing registers the socket and
// timers with the environment's loop. Polled timing registers nothing: the
// owner calls pgcp2_client2_process whenever the socket is readable or the
// next action time (monotonic clock, vel_utime_get_for_timing) has come.
//
// Ownership: the client owns its request slots and buffers and borrows the
// socket (its owner closes it after terminating the client). The event
// callback's message is the client's receive buffer, valid during the call.
// Threads: none of its own and no locks; the owner serialises every call,
// including the callbacks, which run inside pgcp2_client2_process or the
// loop's callbacks. A callback may send a request or cancel one, but must not
// terminate or delete the client.
#pragma once

#include <cstdint>

#include "libs/lib_pgcp2/pgcp2.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

struct pgcp2_client2;
struct pgcp2_client2_request;

typedef uint32_t pgcp2_client2_flags_t;
enum : pgcp2_client2_flags_t {
    PGCP2_CLIENT2_FLAG_EVENT_LOOP = 0x1,      // socket and timers on the event loop
    PGCP2_CLIENT2_FLAG_SERVER_ADDRESS = 0x2,  // datagrams go to and come only from it
    PGCP2_CLIENT2_FLAG_CONFIG = 0x4,          // the connect cycle runs
};

// The client states are the shared PELIX_CLIENT_STATE_* values.
typedef int pgcp2_client2_state_t;

// Writes the body of the Connect request that `message` has been started as.
typedef vel_error_t (*pgcp2_client2_connect_fn)(pgcp2_client2* client, pgcp2_message* message);

struct pgcp2_client2_config {
    pgcp2_client2_connect_fn connect_request;  // may be null: an empty Connect body
    uint16_t version;                          // of every message sent
    vel_utime connect_retry_interval;  // CONNECTING without a reply for this long: Disconnect
    vel_utime reconnect_interval;      // DISCONNECTED for this long: Connect again
    vel_utime keepalive_interval;      // a Null while CONNECTED
    vel_utime receive_timeout;         // CONNECTED and silent for this long: DISCONNECTED
    vel_utime request_timeout;         // a request without a reply for this long fails; 0: never
};

typedef uint32_t pgcp2_client2_event_flags_t;
enum : pgcp2_client2_event_flags_t {
    PGCP2_CLIENT2_EVENT_STATE_CHANGED = 0x1,
    PGCP2_CLIENT2_EVENT_SERVER_SILENT = 0x2,
    PGCP2_CLIENT2_EVENT_RESPONSE = 0x4,  // request: the slot answered (now released)
    PGCP2_CLIENT2_EVENT_EVENT = 0x8,
    // request: a slot released without its reply; error: why (TIMEDOUT after
    // the request timeout, else what ended the connection). Reported on its
    // own, before the event that tells of the state change.
    PGCP2_CLIENT2_EVENT_REQUEST_FAILED = 0x10,
};

struct pgcp2_client2_event {
    pgcp2_client2_event_flags_t flags;
    pgcp2_client2_request* request;
    const pgcp2_message* message;  // the datagram; null for a timeout or a failure
    vel_error_t error;  // what ended the connection or the request, else SUCCESS
};

typedef void (*pgcp2_client2_event_fn)(pgcp2_client2* client, const pgcp2_client2_event* event);

// --- Life cycle -------------------------------------------------------------------------------

// Null when memory runs out, the head type is not 1 or 2, or event-loop timing
// is asked for without an event loop. One request slot with `request_slot`.
[[nodiscard]] pgcp2_client2* pgcp2_client2_new(vel_env* env, bool event_loop_timing,
                                               uint16_t head_type, bool request_slot);
// INVALIDPARAMETER for an invalid socket. The identity defaults to device id
// 0 and the socket's local port as instance number. Without a server address
// the socket must be connected. With a configuration the client enters
// CONNECTING at once, which sends the first Connect; the callback is not
// called for that first transition.
[[nodiscard]] vel_error_t pgcp2_client2_initialise(pgcp2_client2* client,
                                                   const pelix_instance_id* identity,
                                                   vel_socket_t socket,
                                                   const vel_sockaddr* server,
                                                   const pgcp2_client2_config* config);
// Sends Disconnect when CONNECTING or CONNECTED (a failed send is only
// logged), releases every request without telling the owner, forgets the
// socket; the client can be initialised again. No callback.
void pgcp2_client2_terminate(pgcp2_client2* client);
void pgcp2_client2_delete(pgcp2_client2* client);  // terminates first; null accepted

// --- Processing ---------------------------------------------------------------------------

// Handles every datagram waiting, then the due timeouts (polled timing), then
// hands out the next action time (zero: none). SUCCESS, or a receive error
// other than TIMEDOUT, CONNREFUSED and CONNRESET (the state is then unchanged);
// a datagram longer than any message is skipped like a malformed one.
[[nodiscard]] vel_error_t pgcp2_client2_process(pgcp2_client2* client, vel_utime* next_action);
// INVALIDPARAMETER for a null out-parameter. Zero unless polled timing with a
// configuration, and zero in ERROR.
[[nodiscard]] vel_error_t pgcp2_client2_get_next_action_time(const pgcp2_client2* client,
                                                             vel_utime* out);

// Enters the state, chaining as the state's entry asks, and adds
// PGCP2_CLIENT2_EVENT_STATE_CHANGED to *flags (may be null) when the state
// changed. Nothing happens in ERROR or when already in that state.
void pgcp2_client2_to_state(pgcp2_client2* client, pgcp2_client2_state_t state,
                            pgcp2_client2_event_flags_t* flags);
void pgcp2_client2_to_error_state(pgcp2_client2* client, vel_error_t error);

pgcp2_client2_state_t pgcp2_client2_get_state(const pgcp2_client2* client);
vel_error_t pgcp2_client2_get_error(const pgcp2_client2* client);
vel_socket_t pgcp2_client2_get_socket(const pgcp2_client2* client);
void* pgcp2_client2_get_context(const pgcp2_client2* client);
void pgcp2_client2_set_context(pgcp2_client2* client, void* context);
pgcp2_client2_event_fn pgcp2_client2_get_event_cb(const pgcp2_client2* client);
void pgcp2_client2_set_event_cb(pgcp2_client2* client, pgcp2_client2_event_fn fn);
// The number stamped on the latest message sent (0 before the first).
uint16_t pgcp2_client2_get_last_seqnum(const pgcp2_client2* client);

// --- Requests -------------------------------------------------------------------------------

// INVALIDPARAMETER without an out-parameter, NOTFOUND without slots, NOBUFS
// when every slot is in use. The slot's message is prepared for the head type
// with the client's identity; the owner starts it (pgcp2_message_init_request).
[[nodiscard]] vel_error_t pgcp2_client2_allocate_request(pgcp2_client2* client,
                                                         pgcp2_client2_request** out);
void pgcp2_client2_request_cancel(pgcp2_client2_request* request);  // releases a slot in use
// INVALIDPARAMETER for a slot not in use or for opcodes Connect and
// Disconnect; NOTCONN with a configuration unless CONNECTED. A socket error
// is returned and the slot stays the owner's to cancel; the connection then
// drops as if refused, which the owner hears of at the next processing.
[[nodiscard]] vel_error_t pgcp2_client2_request_send(pgcp2_client2_request* request);
pgcp2_client2_request* pgcp2_client2_request_at_index(pgcp2_client2* client, uint32_t index);
uint32_t pgcp2_client2_request_get_index(const pgcp2_client2_request* request);
pgcp2_message* pgcp2_client2_request_get_message(pgcp2_client2_request* request);
const pgcp2_message* pgcp2_client2_request_get_const_message(
    const pgcp2_client2_request* request);

uint32_t pgcp2_client2_get_request_limit(const pgcp2_client2* client);
uint32_t pgcp2_client2_num_requests_pending(const pgcp2_client2* client);
// INVALIDSTATE while a request is pending, NOMEMORY when the new table cannot
// be made (the old one stays); 0 counts as 1.
[[nodiscard]] vel_error_t pgcp2_client2_set_request_limit(pgcp2_client2* client, uint32_t limit);
