// The control-and-monitoring client: the service's end of the link to the
// control-and-monitoring server, an outside program on the same machine
// that owns the device's presence on the network. The client connects to it
// over one connected UDP socket on loopback (auto-connection retries for
// ever; a manual connection makes one attempt), keeps the connection alive,
// registers handlers for control and monitoring messages, sends such
// messages, subscribes to other devices' messages and mirrors the server's
// subscription reports, and serves a few monitoring channel types on
// sockets of its own (halvex_channels.h). Every request to the server goes
// through the ad-hoc back end, which writes the IPC requests of
// halvex_ipc.h onto the local connection; this system runs outside any
// managed domain, so the domain back end is never used.
//
// Ownership: halvex_client_new_config's caller owns the client and frees it
// with halvex_client_delete (never from inside one of its callbacks). The
// client owns its local connection, back ends, channels, subscription
// tables and request table; it references the environment, which must
// outlive it. Pointers the getters return point into the client and stay
// valid until the next call that changes what they show. Request handles
// belong to the client: a caller identifies its request by the handle's
// address and must not use it after its response handler has run.
//
// Threads: everything runs on the thread of the environment's event loop:
// the socket handler, the timers, every callback and every operation. Without
// an event loop the application drives the sockets itself from one thread
// (halvex_client_get_sockets, halvex_client_process). Nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_ipc.h"
#include "halvex/halvex_message.h"
#include "halvex/halvex_subscription.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

struct halvex_client;
struct halvex_client_request;
struct halvex_channel;
struct papi_component;
struct papi_env;

// --- Configuration ----------------------------------------------------------------------------

constexpr uint16_t HALVEX_CLIENT_DEFAULT_SERVER_PORT = 8900;
constexpr uint32_t HALVEX_CLIENT_DEFAULT_ENABLED_CHANNELS = 0x15D;
// The channel types a client serves itself: metering, serial, vendor broadcast.
constexpr uint32_t HALVEX_CLIENT_OWN_CHANNELS = 0xA2;
constexpr uint16_t HALVEX_CLIENT_DEFAULT_KEEPALIVE_INTERVAL = 3;
constexpr uint16_t HALVEX_CLIENT_DEFAULT_KEEPALIVE_TIMEOUT = 10;

struct halvex_client_config {
    char name[HALVEX_DEVICE_NAME_SIZE];  // sent in the Connect request
    vel_sockaddr server_address;         // 127.0.0.1 port 8900
    uint16_t ipc_version;                // 0x1503
    uint32_t enabled_channels;           // bit (1 << channel type); 0x15D
    uint16_t metering_channel_port;      // 0: the system chooses
    uint32_t vendor_broadcast_address;   // multicast group, network order
    uint32_t allow_metering_channel_init_failure;
    uint32_t max_metering_packets_per_process;
    uint32_t max_serial_packets_per_process;
    uint32_t max_vendor_broadcast_packets_per_process;
    uint16_t keepalive_interval;  // seconds between keepalives: 3
    uint16_t keepalive_timeout;   // seconds of silence that drop the connection: 10
};

halvex_client_config* halvex_client_config_new(const char* name);
void halvex_client_config_init_defaults(halvex_client_config* config, const char* name);
void halvex_client_config_delete(halvex_client_config* config);
void halvex_client_config_set_name(halvex_client_config* config, const char* name);
void halvex_client_config_set_server_address(halvex_client_config* config, const vel_sockaddr* address);
vel_error_t halvex_client_config_set_server_port(halvex_client_config* config, uint16_t port);
void halvex_client_config_set_server_host_ipv4(halvex_client_config* config, uint32_t address);
vel_error_t halvex_client_config_set_server_unix_path(halvex_client_config* config, const char* path);
void halvex_client_config_set_ipc_version(halvex_client_config* config, uint16_t version);
void halvex_client_config_set_keepalive_interval(halvex_client_config* config, uint16_t seconds);
void halvex_client_config_set_keepalive_timeout(halvex_client_config* config, uint16_t seconds);
void halvex_client_config_set_metering_channel_enabled(halvex_client_config* config, bool on);
void halvex_client_config_set_serial_channel_enabled(halvex_client_config* config, bool on);
void halvex_client_config_set_vendor_broadcast_channel_enabled(halvex_client_config* config, bool on);
void halvex_client_config_allow_metering_channel_init_failure(halvex_client_config* config, bool allow);
void halvex_client_config_set_metering_channel_port(halvex_client_config* config, uint16_t port);
void halvex_client_config_set_vendor_broadcast_channel_address(halvex_client_config* config,
                                                               uint32_t address);
void halvex_client_config_set_max_metering_packets_per_process(halvex_client_config* config,
                                                               uint32_t count);
void halvex_client_config_set_max_serial_packets_per_process(halvex_client_config* config,
                                                             uint32_t count);
void halvex_client_config_set_max_vendor_broadcast_packets_per_process(halvex_client_config* config,
                                                                       uint32_t count);

// --- States, events and callbacks -------------------------------------------------------------

typedef uint32_t halvex_client_state_t;
enum : halvex_client_state_t {
    HALVEX_CLIENT_STATE_NO_CONNECTION = 0,
    HALVEX_CLIENT_STATE_CONNECTING = 1,
    HALVEX_CLIENT_STATE_CONNECTED = 2,
    HALVEX_CLIENT_STATE_RECONNECT_PENDING = 3,
};
const char* halvex_client_state_to_string(halvex_client_state_t state);  // "???" when unknown

enum : uint32_t {
    HALVEX_CLIENT_EVENT_DOMAIN_CHANGING = 0x01,
    HALVEX_CLIENT_EVENT_DOMAIN_CHANGED = 0x02,
    HALVEX_CLIENT_EVENT_KVR_CONNECTION_CHANGED = 0x04,
    HALVEX_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED = 0x08,
    HALVEX_CLIENT_EVENT_LOCAL_READY_CHANGED = 0x10,
    HALVEX_CLIENT_EVENT_REMOTE_READY_CHANGED = 0x20,
    HALVEX_CLIENT_EVENT_MAX_BODY_SIZE_CHANGED = 0x40,
};

// Valid only during the event callback.
struct halvex_client_event {
    halvex_client* client;
    uint32_t flags;  // HALVEX_CLIENT_EVENT_*
};

typedef void (*halvex_client_event_fn)(const halvex_client_event* event);
typedef void (*halvex_client_fn)(halvex_client* client);
typedef void (*halvex_client_subscriptions_changed_fn)(halvex_client* client, uint32_t count,
                                                       halvex_client_subscription* list[]);
// Called once per request with the error the server's status maps to; the
// handle is released right after.
typedef void (*halvex_client_response_fn)(halvex_client* client, halvex_client_request* request,
                                          vel_error_t result);
// Head and body point into the received datagram; valid only during the call.
typedef void (*halvex_client_control_fn)(halvex_client* client, const halvex_message_head* head,
                                         const uint8_t* body);
typedef void (*halvex_client_monitoring_fn)(halvex_client* client, uint16_t channel_type,
                                            uint16_t direction, const halvex_message_head* head,
                                            const uint8_t* body);

// --- Creation and deletion --------------------------------------------------------------------

// INVALIDPARAMETER for a null argument, NOMEMORY, or the error of a channel
// that fails to open.
vel_error_t halvex_client_new_config(vel_env* env, const halvex_client_config* config,
                                     halvex_client** out);
vel_error_t halvex_client_new(vel_env* env, halvex_client** out, const char* name);
vel_error_t halvex_client_new_extended(vel_env* env, const char* name,
                                       const vel_sockaddr* server_address, uint16_t ipc_version,
                                       halvex_client** out);
// Constructors with a domain component: never used outside a managed domain.
vel_error_t halvex_client_new_with_component(vel_env* env, const halvex_client_config* config,
                                             papi_component* component, halvex_client** out);
vel_error_t halvex_client_new_papi(papi_env* handle, const halvex_client_config* config,
                                   halvex_client** out);
// Disconnects (a Disconnect request when a socket is open) and frees
// everything, calling no callback. INVALIDPARAMETER for null.
vel_error_t halvex_client_delete(halvex_client* client);

// --- Accessors --------------------------------------------------------------------------------

vel_env* halvex_client_get_env(halvex_client* client);
char* halvex_client_get_errbuf(halvex_client* client);
const halvex_client_config* halvex_client_get_config(const halvex_client* client);
const char* halvex_client_get_client_name(const halvex_client* client);
uint8_t* halvex_client_get_request_buffer(halvex_client* client);
uint16_t halvex_client_get_server_flags(const halvex_client* client);
papi_component* halvex_client_get_component(const halvex_client* client);
void halvex_client_set_context(halvex_client* client, void* context);
void* halvex_client_context(const halvex_client* client);
halvex_client* halvex_client_event_get_client(const halvex_client_event* event);
uint32_t halvex_client_event_get_flags(const halvex_client_event* event);
uint64_t halvex_client_control_message_max_body_size(const halvex_client* client);
uint64_t halvex_client_monitoring_message_max_body_size(const halvex_client* client);
bool halvex_client_is_metering_channel_active(const halvex_client* client);
void halvex_client_set_config_ipc_version(halvex_client* client, uint16_t version);
// The server information of the last Connect response: null unless CONNECTED.
const halvex_server_version* halvex_client_get_server_version(const halvex_client* client);
const uint32_t* halvex_client_get_server_version_build(const halvex_client* client);
const char* halvex_client_get_pelix_device_name(const halvex_client* client);
const char* halvex_client_get_dns_domain_name(const halvex_client* client);
const pelix_instance_id* halvex_client_get_instance_id(const halvex_client* client);
const halvex_networks_t* halvex_client_get_networks(const halvex_client* client);

void halvex_client_set_event_callback(halvex_client* client, halvex_client_event_fn fn);
void halvex_client_set_sockets_changed_callback(halvex_client* client, halvex_client_fn fn);
void halvex_client_set_connection_state_changed_callback(halvex_client* client, halvex_client_fn fn);
void halvex_client_set_networks_changed_callback(halvex_client* client, halvex_client_fn fn);
void halvex_client_set_pelix_device_name_changed_callback(halvex_client* client, halvex_client_fn fn);
void halvex_client_set_dns_domain_name_changed_callback(halvex_client* client, halvex_client_fn fn);
void halvex_client_set_subscriptions_changed_callback(halvex_client* client,
                                                      halvex_client_subscriptions_changed_fn fn);

// --- Request handles --------------------------------------------------------------------------

uint32_t halvex_client_request_limit(const halvex_client* client);
// Sets and returns the limit, unless it is 0 or the table exists already:
// then returns the limit in force.
uint32_t halvex_client_set_request_limit(halvex_client* client, uint32_t limit);
uint32_t halvex_client_requests_pending(const halvex_client* client);
halvex_client_request* halvex_client_acquire_local_handle(halvex_client* client);
halvex_client_request* halvex_client_acquire_domain_handle(halvex_client* client);
void halvex_client_release_handle(halvex_client* client, halvex_client_request* request);
const halvex_client_request* halvex_client_get_handle_id(const halvex_client* client,
                                                         const halvex_client_request* request);
void* halvex_client_request_get_context(const halvex_client* client,
                                        const halvex_client_request* request);
void halvex_client_request_set_context(halvex_client* client, halvex_client_request* request,
                                       void* context);
// Forgets the request without calling its handler.
void halvex_client_request_cancel(halvex_client* client, halvex_client_request* request);
halvex_client_request* halvex_client_handle_for_pdp_request_id(halvex_client* client, uint16_t id);

// --- Local connection -------------------------------------------------------------------------

vel_error_t halvex_client_auto_connect(halvex_client* client);
vel_error_t halvex_client_connect(halvex_client* client, halvex_client_response_fn handler,
                                  halvex_client_request** out);
vel_error_t halvex_client_disconnect(halvex_client* client);
vel_error_t halvex_client_set_server_port(halvex_client* client, uint16_t port);
halvex_client_state_t halvex_client_state(const halvex_client* client);
bool halvex_client_is_local_ready(const halvex_client* client);
bool halvex_client_is_remote_ready(const halvex_client* client);
vel_socket_t halvex_client_get_socket(const halvex_client* client);  // -1 with an event loop
// Without an event loop: adds the local and channel sockets to a select set.
vel_error_t halvex_client_get_sockets(halvex_client* client, vel_fdset* set);
vel_error_t halvex_client_process(halvex_client* client);
vel_error_t halvex_client_process_sockets(halvex_client* client, const vel_fdset* ignored,
                                          vel_utime* next);
vel_error_t halvex_client_get_next_action_time(halvex_client* client, vel_utime* next);

// --- Control and monitoring messages ----------------------------------------------------------
//
// With a response handler or an out-parameter the request gets a handle
// whose handler hears the server's answer; without either no answer is
// expected. Requests while NO_CONNECTION give NOTCONN, with no free handle NOBUFS.

constexpr uint32_t HALVEX_CLIENT_CALLBACK_INFO_SOURCE_VALID = 0x1;

struct halvex_client_callback_info {
    uint32_t flags;
    uint32_t source_type;  // halvex_message_source_type: the low two bits of the event
};

[[nodiscard]] vel_error_t halvex_client_register_control_messages(
    halvex_client* client, halvex_client_response_fn response, halvex_client_request** out,
    halvex_client_control_fn handler);
vel_error_t halvex_client_get_control_messages_cb(const halvex_client* client,
                                                  halvex_client_control_fn* out);
[[nodiscard]] vel_error_t halvex_client_register_monitoring_messages(
    halvex_client* client, halvex_client_response_fn response, halvex_client_request** out,
    uint16_t channel_type, uint16_t direction, halvex_client_monitoring_fn handler);
vel_error_t halvex_client_get_monitoring_messages_cb(const halvex_client* client,
                                                     uint16_t channel_type, uint16_t direction,
                                                     halvex_client_monitoring_fn* out);
[[nodiscard]] vel_error_t halvex_client_send_control_message(
    halvex_client* client, halvex_client_response_fn response, halvex_client_request** out,
    const char* target_device_name, uint16_t message_class, const halvex_vendor_id_t* vendor_id,
    const void* body, uint16_t body_length, const vel_utime* timeout);
[[nodiscard]] vel_error_t halvex_client_send_monitoring_message(
    halvex_client* client, halvex_client_response_fn response, halvex_client_request** out,
    uint16_t channel_type, uint16_t message_class, const halvex_vendor_id_t* vendor_id,
    const void* body, uint16_t body_length);
[[nodiscard]] vel_error_t halvex_client_send_monitoring_message_to_kvr(
    halvex_client* client, halvex_client_response_fn response, halvex_client_request** out,
    uint16_t channel_type, uint16_t message_class, const halvex_vendor_id_t* vendor_id,
    const void* body, uint16_t body_length);
[[nodiscard]] vel_error_t halvex_client_send_noop(halvex_client* client,
                                                  halvex_client_response_fn response,
                                                  halvex_client_request** out);
vel_error_t halvex_client_set_pelix_device_name(halvex_client* client,
                                                halvex_client_response_fn response,
                                                halvex_client_request** out, const char* name);
vel_error_t halvex_client_set_remote_control_allowed(halvex_client* client,
                                                     halvex_client_response_fn response,
                                                     halvex_client_request** out,
                                                     uint16_t allowed);
vel_error_t halvex_client_set_tx_metering_enabled(halvex_client* client,
                                                  halvex_client_response_fn response,
                                                  halvex_client_request** out, bool enabled);
bool halvex_client_is_tx_metering_enabled(const halvex_client* client);

// The message callback of the client's own channels.
void halvex_client_handle_message(halvex_channel* channel, const halvex_message_head* head,
                                  void* client);
void halvex_client_fire_named_channel_message(halvex_client* client, uint16_t channel_type,
                                              uint16_t direction, const char* sender_name,
                                              const halvex_message_head* head);
// Null outside the delivery of a control message.
const halvex_client_callback_info* halvex_client_get_callback_info(const halvex_client* client);
uint32_t halvex_client_callback_info__get_message_source(const halvex_client_callback_info* info);
const char* halvex_client_device_name_for_instance_id(const halvex_client* client,
                                                      const pelix_instance_id* id);
const pelix_instance_id* halvex_client_instance_id_for_device_name(const halvex_client* client,
                                                                   const char* name);

// --- Subscriptions ----------------------------------------------------------------------------

constexpr uint16_t HALVEX_CLIENT_MAX_SUBSCRIPTIONS = 96;

vel_error_t halvex_client_subscribe(halvex_client* client, halvex_client_response_fn response,
                                    halvex_client_request** out, uint16_t channel_type,
                                    const char* device_name);
vel_error_t halvex_client_unsubscribe(halvex_client* client, halvex_client_response_fn response,
                                      halvex_client_request** out, uint16_t channel_type,
                                      const char* device_name);
vel_error_t halvex_client_subscribe_global(halvex_client* client, halvex_client_response_fn response,
                                           halvex_client_request** out, uint16_t channel_type);
vel_error_t halvex_client_unsubscribe_global(halvex_client* client,
                                             halvex_client_response_fn response,
                                             halvex_client_request** out, uint16_t channel_type);
bool halvex_client_is_subscribed_global(const halvex_client* client, uint16_t channel_type);
const halvex_client_subscription* halvex_client_get_subscription(const halvex_client* client,
                                                                 uint16_t channel_type,
                                                                 const char* device_name);
uint32_t halvex_client_max_subscriptions(const halvex_client* client);
const halvex_client_subscription* halvex_client_subscription_at_index(const halvex_client* client,
                                                                      uint32_t index);
// Index from 1; INVALIDDATA for 0 or beyond the table. A null record frees the entry.
vel_error_t halvex_client_update_subscription(halvex_client* client, uint32_t index,
                                              const halvex_client_subscription* record);

// --- Domain side (no managed domain in this system) -------------------------------------------

pelix_domain_uuid halvex_client_get_domain_uuid(const halvex_client* client);  // all 0xFF
bool halvex_client_is_domain_changing(const halvex_client* client);            // false
bool halvex_client_get_kvr_is_connected(const halvex_client* client);          // false
vel_error_t halvex_client_set_domain(halvex_client* client, const pelix_domain_uuid* uuid);
