// The PGCP2 server: the service's end of the settings link. One UDP socket on
// the event loop, a fixed table of client slots, the Connect and Disconnect
// handshake, a keepalive timeout per client, and callbacks through which the
// host application accepts connections, answers requests and learns of
// clients that leave.
//
// A datagram is served only when it comes from 127.0.0.1 (unless remote
// access is on), is at least a head long, carries status 0 (a request), and
// its size field equals its length (else a reply with status 33 or 34). With a
// version range its version must fit (else status 20 or 22). Every datagram
// gets at most one reply.
//
// A slot runs Inactive -> Connecting -> Connected -> (Disconnected) ->
// Inactive. Whenever a slot that the host had accepted goes Inactive the host
// hears of it once, through the disconnecting or the keepalive-timeout
// callback, and the slot's keepalive timer is removed with it.
//
// Ownership: the server owns its slot table, its three message buffers and
// the slots' keepalive timers (made on the environment's event loop). It
// borrows the socket: pgcp2_server_init registers it with the loop,
// pgcp2_server_terminate and pgcp2_server_delete remove that registration,
// and the owner closes the socket. The server is deleted before its event
// loop, which frees the timers it holds. The response buffer is shared by every
// reply, so a callback builds its reply before it returns and keeps no
// pointer to it.
//
// Threads: only the event loop's thread enters the server (socket and timer
// callbacks and every call below); nothing is locked.
#pragma once

#include <cstdint>

#include "libs/lib_pgcp2/pgcp2.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

struct pgcp2_server;
struct pgcp2_server_client;

enum pgcp2_server_client_state : uint32_t {
    PGCP2_SERVER_CLIENT_INACTIVE = 0,
    PGCP2_SERVER_CLIENT_CONNECTING = 1,
    PGCP2_SERVER_CLIENT_CONNECTED = 2,
    PGCP2_SERVER_CLIENT_DISCONNECTED = 3,
};

enum pgcp2_server_event_type : uint32_t {
    PGCP2_SERVER_EVENT_CLIENT_CONNECTING = 0,
    PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING = 1,
    PGCP2_SERVER_EVENT_CLIENT_KEEPALIVE_TIMEOUT = 2,
    PGCP2_SERVER_EVENT_CLIENT_REQUEST = 3,
    PGCP2_SERVER_EVENT_REQUEST = 4,  // from a source that holds no slot
};
constexpr uint32_t PGCP2_SERVER_EVENT_TYPE_COUNT = 5;

struct pgcp2_server_event {
    pgcp2_server_event_type type;
    pgcp2_server_client* client;     // null for PGCP2_SERVER_EVENT_REQUEST
    const pgcp2_message* request;    // the datagram; null for a keepalive timeout
    const vel_sockaddr* address;     // its source; null for a keepalive timeout
    // Started as the response to the request; a callback may write a body and
    // set a status, or set this to null to send no reply.
    pgcp2_message* response;
};

typedef void (*pgcp2_server_event_fn)(pgcp2_server* server, pgcp2_server_event* event);

// --- Life cycle -------------------------------------------------------------------------------

// Null when memory runs out or the head type is not 1 or 2.
pgcp2_server* pgcp2_server_new(vel_env* env, uint16_t head_type, uint32_t client_limit);
// INVALIDPARAMETER for socket -1; the event loop's error when the socket
// cannot be registered. A keepalive timeout arms a timer per connected slot.
vel_error_t pgcp2_server_init(pgcp2_server* server, const pgcp2_version_range* versions,
                              vel_socket_t socket, const vel_utime* keepalive_timeout);
void pgcp2_server_terminate(pgcp2_server* server);
void pgcp2_server_delete(pgcp2_server* server);

// --- Configuration ----------------------------------------------------------------------------

vel_error_t pgcp2_server_set_event_cb(pgcp2_server* server, pgcp2_server_event_type type,
                                      pgcp2_server_event_fn fn);
pgcp2_server_event_fn pgcp2_server_get_event_cb(const pgcp2_server* server,
                                                pgcp2_server_event_type type);
void pgcp2_server_set_context(pgcp2_server* server, void* context);
void* pgcp2_server_get_context(const pgcp2_server* server);

uint32_t pgcp2_server_get_client_limit(const pgcp2_server* server);
// INVALIDSTATE while a slot is in use; NOMEMORY when the new table cannot be
// made (the old one stays).
vel_error_t pgcp2_server_set_client_limit(pgcp2_server* server, uint32_t limit);
uint32_t pgcp2_server_num_clients(const pgcp2_server* server);

pgcp2_message* pgcp2_server_get_response_buffer(pgcp2_server* server);
pgcp2_message* pgcp2_server_get_event_buffer(pgcp2_server* server);
// The server's own identity in the type-2 heads of its buffers (zeros for null).
void pgcp2_server_set_instance_id(pgcp2_server* server, const pelix_instance_id* id);
void pgcp2_server_set_remote_access_enabled(pgcp2_server* server, bool enabled);
// While sleeping, expired keepalives are re-armed instead of disconnecting;
// waking gives every connected client a full timeout again.
void pgcp2_server_set_sleeping(pgcp2_server* server, bool sleeping);

// --- Slots ------------------------------------------------------------------------------------

pgcp2_server* pgcp2_server_client_get_server(const pgcp2_server_client* client);
uint32_t pgcp2_server_client_get_index(const pgcp2_server_client* client);
pgcp2_server_client_state pgcp2_server_client_get_state(const pgcp2_server_client* client);
uint16_t pgcp2_server_client_get_version(const pgcp2_server_client* client);
const pelix_instance_id* pgcp2_server_client_get_client_id(const pgcp2_server_client* client);
const vel_sockaddr* pgcp2_server_client_get_address(const pgcp2_server_client* client);
void* pgcp2_server_client_get_context(const pgcp2_server_client* client);
void pgcp2_server_client_set_context(pgcp2_server_client* client, void* context);

// --- Sending ----------------------------------------------------------------------------------

// INVALIDSTATE for an Inactive slot.
[[nodiscard]] vel_error_t pgcp2_server_client_send_response(pgcp2_server_client* client,
                                                            const pgcp2_message* message);
[[nodiscard]] vel_error_t pgcp2_server_send_response(pgcp2_server* server,
                                                     const pgcp2_message* message,
                                                     const vel_sockaddr* address);
// Stamps the slot's next event sequence number into the buffer, then sends it.
[[nodiscard]] vel_error_t pgcp2_server_client_send_event(pgcp2_server_client* client,
                                                         pgcp2_message* message);
// The buffer unchanged to every slot in use but `skip`; the first error after
// trying them all.
[[nodiscard]] vel_error_t pgcp2_server_send_event(pgcp2_server* server,
                                                  const pgcp2_message* message,
                                                  const pgcp2_server_client* skip);

// --- Texts ------------------------------------------------------------------------------------

const char* pgcp2_server_client_state_to_string(uint32_t state);
const char* pgcp2_server_event_type_to_string(uint32_t type);
