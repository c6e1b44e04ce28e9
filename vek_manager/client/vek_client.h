// vek_client: the settings application's view of the service. It owns a UDP
// socket connected to the service's settings link (127.0.0.1:8899) and a
// PGCP2 client on it (head type 2, one request slot, polled or event-loop
// timing), sends the vekp requests one at a time, keeps the latest info,
// option set, state and device name that the service sent, and tells its
// owner through one callback whenever the connection or one of those records
// changes or a request completes. The records live from their first arrival
// until the connection leaves CONNECTED, when they are forgotten, each with its
// event, so a window shows empty values while it is not connected. Apart
// from the cached state it keeps the state that the last request's reply
// carried, so that whoever made a change can tell what the service said of
// that change, whatever events came before or after it.
//
// Requests go out only while connected. A request completes (event 0) with
// its reply, or fails with the reason as the last result: the connection left
// CONNECTED (NOTCONN, CONNREFUSED, TIMEDOUT when the service fell silent, ...)
// or no reply came within 8 s (TIMEDOUT; the service's longest request, a
// switch-on, blocks it for up to 6 s). So one lost reply never blocks the
// requests after it.
//
// The service, the settings application and vekp_probe compile this module;
// it needs no toolkit.
//
// Ownership: the client owns its socket and its PGCP2 client; records handed
// out by the getters belong to it and change at the next processing.
// Threads: none of its own and no locks. Every call, and every callback it
// makes, happens on the thread that calls vek_client_process (the settings
// application's main thread, under the lock of its wrapper).
#pragma once

#include <cstdint>

#include "libs/lib_pgcp2/pgcp2_client2.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "vek_manager/base/vek_base.h"

struct vek_client;

typedef uint32_t vek_connection_state_t;
enum : vek_connection_state_t {
    VEK_CONNECTION_STATE_NONE = 0,  // never started, or the link's final error
    VEK_CONNECTION_STATE_DISCONNECTED = 1,
    VEK_CONNECTION_STATE_CONNECTING = 2,
    VEK_CONNECTION_STATE_CONNECTED = 3,
};

typedef uint32_t vek_client_event_t;
enum : vek_client_event_t {
    VEK_CLIENT_EVENT_REQUEST_COMPLETED = 0,
    VEK_CLIENT_EVENT_CONNECTION_CHANGED = 1,
    VEK_CLIENT_EVENT_INFO_CHANGED = 2,
    VEK_CLIENT_EVENT_OPTIONS_CHANGED = 3,
    VEK_CLIENT_EVENT_STATE_CHANGED = 4,
    VEK_CLIENT_EVENT_NAME_CHANGED = 6,
};

typedef void (*vek_client_event_fn)(vek_client* client, vek_client_event_t event);

constexpr uint16_t VEK_CLIENT_SERVICE_PORT = 8899;
// The service's longest request blocks it for up to 6 s.
constexpr vel_utime VEK_CLIENT_REQUEST_TIMEOUT{8, 0};

// --- Creation and connection ------------------------------------------------------------------

// Sets up (or takes one more reference to) the process-wide environment with
// a logger and an event loop; its standard-error threshold becomes Notice.
[[nodiscard]] vel_error_t vek_client_env_setup(vel_env** out);

// A client for 127.0.0.1:8899 with API 2 ("Mac OS X", what the service
// speaks), polled timing.
[[nodiscard]] vel_error_t vek_client_new_coreaudio(vel_env* env, vek_client** out);
[[nodiscard]] vel_error_t vek_client_new_coreaudio_vel_event(vel_env* env, bool event_loop_timing,
                                                             vek_client** out);
[[nodiscard]] vel_error_t vek_client_new_for_api(vel_env* env, vek_client** out, uint32_t api);
// Allocates the client and its PGCP2 client (NOMEMORY), opens a non-blocking
// datagram socket connected to 127.0.0.1:8899. Any failure releases what was
// made and returns the error.
[[nodiscard]] vel_error_t vek_client_new_for_api_vel_event(vel_env* env, bool event_loop_timing,
                                                           vek_client** out, uint32_t api);
// The same two halves for another address: vek_client_new then vek_client_init.
[[nodiscard]] vek_client* vek_client_new(vel_env* env, bool event_loop_timing);
[[nodiscard]] vel_error_t vek_client_init(vek_client* client, uint32_t api,
                                          const vel_sockaddr* address);
void vek_client_delete(vek_client* client);  // closes the socket; null accepted

// Starts the connect cycle; the first Connect goes out at once.
[[nodiscard]] vel_error_t vek_client_connect(vek_client* client);
// SUCCESS for null; INVALIDSTATE while a request is pending; else a
// Disconnect goes out when connecting or connected. No callback.
[[nodiscard]] vel_error_t vek_client_disconnect(vek_client* client);
// Writes the Connect body with the client's API code into the started buffer.
vel_error_t vek_client_init_connect_request(pgcp2_client2* client, pgcp2_message* message);

// --- Processing -------------------------------------------------------------------------------

// When the socket is readable or the next action time has come.
[[nodiscard]] vel_error_t vek_client_process(vek_client* client, vel_utime* next_action);
[[nodiscard]] vel_error_t vek_client_get_next_action_time(const vek_client* client,
                                                          vel_utime* out);
vel_socket_t vek_client_get_socket(const vek_client* client);
vek_connection_state_t vek_client_get_connection_state(const vek_client* client);
// The PGCP2 client's own state (PELIX_CLIENT_STATE_*), for diagnostics.
int vek_client_get_link_state(const vek_client* client);

vek_client_event_fn vek_client_get_event_cb(const vek_client* client);
void vek_client_set_event_cb(vek_client* client, vek_client_event_fn fn);
void* vek_client_get_context(const vek_client* client);
void vek_client_set_context(vek_client* client, void* context);

// --- Requests ---------------------------------------------------------------------------------
// SUCCESS when sent; a sent request completes with event 0. Refused without
// traffic: INVALIDSTATE while another is pending, INVALIDPARAMETER for a
// missing argument, NOTCONN unless connected, and as each says.

// INVALIDSTATE without a cached option set; INVALIDDATA when the
// configuration does not fit it as the service checks it: no interface (a
// zero MAC), an offered one or the one in force, and values the options
// offer (vek_config_validate_values).
[[nodiscard]] vel_error_t vek_client_set_system_config(vek_client* client,
                                                       const vek_config* config);
// INVALIDSTATE without a cached name.
[[nodiscard]] vel_error_t vek_client_set_name(vek_client* client, const char* name);
// INVALIDPARAMETER for code 0.
[[nodiscard]] vel_error_t vek_client_do_throttle_action(vek_client* client, uint16_t code);
[[nodiscard]] vel_error_t vek_client_clear_system_error(vek_client* client);
[[nodiscard]] vel_error_t vek_client_clear_domain_credentials(vek_client* client);
[[nodiscard]] vel_error_t vek_client_send_plain_request(vek_client* client, uint16_t opcode);

bool vek_client_has_pending_request(const vek_client* client);
void vek_client_cancel_request(vek_client* client);  // releases the slot; no event
// The platform code of the last reply's status (vekp_status_to_vel_error),
// or why the last request failed.
vel_error_t vek_client_get_last_request_result(const vek_client* client);
// The status field of the reply to the request last sent (0 while it is in
// flight, or when it ended without one), or of a Connect reply that came
// after it; for diagnostics that print what the service said.
uint16_t vek_client_get_last_reply_status(const vek_client* client);
// The state that the reply to the request last sent carried, as that reply
// said it: null while the request is in flight, when it ended without a
// reply, when its reply carried no state or one that did not read, and for
// the requests whose replies carry none (all but Set Config and Clear System
// Error). Apart from the cached state below, which events update too: a
// caller that judges what its own request did reads it here, never from an
// event that came before or after. It stays until the next request goes
// out, also when the connection drops.
const vek_state* vek_client_get_last_reply_state(const vek_client* client);

// --- Cached records (null, or an empty name, until received) ----------------------------------

bool vek_client_has_system_info(const vek_client* client);
const vek_info* vek_client_get_system_info(const vek_client* client);
bool vek_client_has_system_options(const vek_client* client);
const vek_options* vek_client_get_system_options(const vek_client* client);
bool vek_client_has_system_state(const vek_client* client);
const vek_state* vek_client_get_system_state(const vek_client* client);
bool vek_client_has_name(const vek_client* client);
const char* vek_client_get_name(const vek_client* client);
