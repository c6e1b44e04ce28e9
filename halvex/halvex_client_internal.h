// Private to the control-and-monitoring client: the records of the client,
// its local connection and its ad-hoc back end, and the operations its parts
// call on one another.
#pragma once

#include <cstdint>

#include "halvex/halvex_channels.h"
#include "halvex/halvex_client.h"
#include "halvex/halvex_ipc.h"
#include "platform/vel_log.h"

struct halvex_client_request {
    uint32_t in_use;
    uint32_t local;  // 1 for the local connection's handles, 0 for the domain back end's
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t pdp_request_id;
    halvex_client_response_fn handler;
    void* context;
};

struct halvex_client_local {
    vel_env* env;
    char* errbuf;
    halvex_client* client;
    uint32_t auto_connect;
    vel_socket_t socket;
    halvex_client_state_t state;
    uint16_t next_seqnum;
    // Without an event loop the deadlines stand in for the timers; zero when not pending.
    vel_utime keepalive_deadline;
    vel_utime connection_deadline;
    vel_timer_event* keepalive_timer;   // absent without an event loop
    vel_timer_event* connection_timer;
    vel_utime keepalive_interval;   // zero when not running
    vel_utime connection_interval;
    // The outstanding Connect request or keepalive; outside the request table.
    halvex_client_request connection_request;
};

struct halvex_client_adhoc {
    vel_env* env;
    char* errbuf;
    halvex_client* client;
    halvex_client_local* local;
};

struct halvex_client_domain;

constexpr uint32_t HALVEX_CLIENT_DEFAULT_REQUEST_LIMIT = 10;
// The maker's bodies start with an 8-byte head of their own: anything shorter is refused.
constexpr uint16_t HALVEX_VELMORIN_BODY_MIN = 8;
constexpr uint32_t HALVEX_CLIENT_DOMAIN_MODE_ADHOC = 1;

struct halvex_client {
    vel_env* env;
    char errbuf[VEL_ERROR_MESSAGE_SIZE];
    papi_component* component;
    uint32_t owns_component;
    halvex_client_config config;

    halvex_channels* channels;
    halvex_client_local* local;
    halvex_client_adhoc* adhoc;
    halvex_client_domain* domain;

    // From the last successful Connect response.
    uint16_t server_flags;
    halvex_server_version server_version;
    uint32_t server_build;
    char device_name[HALVEX_DEVICE_NAME_SIZE];
    char dns_domain_name[HALVEX_DNS_DOMAIN_NAME_SIZE];
    pelix_instance_id instance_id;
    halvex_networks_t networks;
    vel_interface interfaces[HALVEX_NETWORKS_MAX];

    uint32_t domain_mode;
    uint64_t max_body_size;

    // The named-channel message being delivered: valid only during that delivery.
    // The sender name keeps room for its terminator behind the 32-byte field.
    char sender_name[HALVEX_DEVICE_NAME_SIZE + 1];
    const char* sender;
    const halvex_message_head* sender_head;

    uint32_t request_limit;
    uint32_t requests_pending;
    uint32_t request_next;
    halvex_client_request* requests;  // request_limit entries, from the first connection attempt

    uint32_t local_ready;
    uint32_t remote_ready;
    uint32_t tx_metering_enabled;

    halvex_client_subscriptions* tx_subscriptions;
    uint32_t subscribed_globally[HALVEX_CHANNEL_TYPE_COUNT];
    halvex_client_subscriptions* rx_subscriptions;

    void* context;
    halvex_client_event_fn event_fn;
    halvex_client_fn sockets_changed_fn;
    halvex_client_fn connection_state_changed_fn;
    halvex_client_fn networks_changed_fn;
    halvex_client_fn device_name_changed_fn;
    halvex_client_fn dns_domain_name_changed_fn;
    halvex_client_subscriptions_changed_fn subscriptions_changed_fn;

    // The control handler answers channel type 0 in either direction; the
    // monitoring handlers are kept per channel type and direction.
    halvex_client_control_fn control_handler;
    halvex_client_monitoring_fn monitoring_handlers[HALVEX_CHANNEL_TYPE_COUNT][2];

    const halvex_client_callback_info* callback_info;  // during a control-message delivery only

    uint8_t request_buffer[HALVEX_IPC_BUFFER_SIZE];
    uint8_t receive_buffer[HALVEX_IPC_BUFFER_SIZE];
    uint8_t monitoring_buffer[HALVEX_MESSAGE_HEAD_SIZE + HALVEX_MAX_BODY_SIZE];
};

// --- Logging ----------------------------------------------------------------------------------

inline _vel_log* halvex_client_log(const halvex_client* client) {
    return client->env != nullptr ? client->env->log : nullptr;
}

inline vel_event_loop* halvex_client_loop(const halvex_client* client) {
    return client->env != nullptr ? client->env->event_loop : nullptr;
}

// The error's text in the client's buffer, for one log line.
inline const char* halvex_client_error_text(halvex_client* client, vel_error_t error) {
    return vel_error_message(error, client->errbuf);
}

// An operation on a channel type the configuration leaves out fails with this.
inline vel_error_t halvex_client_not_initialised(const halvex_client* client, const char* function) {
    vel_log(halvex_client_log(client), VEL_LOGLEVEL_ERROR, "%s: not initialised", function);
    return VEL_ERR_NOTINITIALISED;
}

// --- Channels ---------------------------------------------------------------------------------

inline bool halvex_client_channel_enabled(const halvex_client* client, uint16_t channel_type) {
    return channel_type < 32 && (client->config.enabled_channels & (1u << channel_type)) != 0;
}

// The port other devices send this client's metering to: 0 without a metering channel.
inline uint16_t halvex_client_metering_port(const halvex_client* client) {
    halvex_channel* metering = halvex_channels_get_channel(client->channels, HALVEX_CHANNEL_TYPE_METERING);
    return metering != nullptr ? halvex_channel_get_unicast_port(metering) : 0;
}

// --- Local connection -------------------------------------------------------------------------

vel_error_t halvex_client_local_new(halvex_client* client, halvex_client_local** out);
void halvex_client_local_delete(halvex_client_local* local);
halvex_client_state_t halvex_client_local_get_state(const halvex_client_local* local);
bool halvex_client_local_is_auto_connect(const halvex_client_local* local);
halvex_client_request* halvex_client_local_get_connection_req_handle(halvex_client_local* local);
// Sends the request in the client's request buffer (its size from its head).
[[nodiscard]] vel_error_t halvex_client_local_send_message(halvex_client_local* local,
                                                           uint8_t* request, bool push);
[[nodiscard]] vel_error_t halvex_client_local_send_message_with_handler(
    halvex_client_local* local, halvex_client_response_fn handler, halvex_client_request** out,
    uint8_t* request);
// The connection request was cancelled by its owner.
void halvex_client_local_on_request_cancelled(halvex_client_local* local);
// Closes the connection with a Disconnect request, quietly, and switches
// auto-connection off; used by deletion.
void halvex_client_local_shutdown(halvex_client_local* local);

// --- Client parts the connection calls --------------------------------------------------------

void halvex_client_fire_connection_state_changed(halvex_client* client, bool quiet);
void halvex_client_update_ready(halvex_client* client, uint32_t* flags);
void halvex_client_on_local_disconnected(halvex_client* client);
bool halvex_client_allocate_requests(halvex_client* client);
// A Channel Message or Named Channel Message event from the server.
void halvex_client_deliver_channel_message(halvex_client* client, const uint8_t* datagram,
                                           size_t length);
// The records of a Subscribe response or Subscriptions Changed event;
// returns how many rx entries changed and fills `changed`.
uint32_t halvex_client_apply_subscriptions(halvex_client* client, const uint8_t* datagram,
                                           size_t length, halvex_client_subscription** changed);
void halvex_client_report_subscriptions(halvex_client* client, uint32_t count,
                                        halvex_client_subscription** changed);
void halvex_client_clear_tx_subscriptions(halvex_client* client);

// --- Ad-hoc back end --------------------------------------------------------------------------

vel_error_t halvex_client_adhoc_new(halvex_client* client, halvex_client_local* local,
                                    halvex_client_adhoc** out);
void halvex_client_adhoc_delete(halvex_client_adhoc* adhoc);
[[nodiscard]] vel_error_t halvex_client_adhoc_register_control_messages(
    halvex_client_adhoc* adhoc, halvex_client_response_fn handler, halvex_client_request** out,
    bool do_register);
[[nodiscard]] vel_error_t halvex_client_adhoc_send_control_message(
    halvex_client_adhoc* adhoc, halvex_client_response_fn handler, halvex_client_request** out,
    const char* target_device_name, uint16_t message_class, const halvex_vendor_id_t* vendor_id,
    const void* body, uint16_t body_length, const vel_utime* timeout);
[[nodiscard]] vel_error_t halvex_client_adhoc_register_monitoring_messages(
    halvex_client_adhoc* adhoc, halvex_client_response_fn handler, halvex_client_request** out,
    uint16_t channel_type, uint16_t direction, uint16_t port, bool do_register);
[[nodiscard]] vel_error_t halvex_client_adhoc_send_monitoring_message(
    halvex_client_adhoc* adhoc, halvex_client_response_fn handler, halvex_client_request** out,
    uint16_t channel_type, uint16_t message_class, const halvex_vendor_id_t* vendor_id,
    const void* body, uint16_t body_length);
[[nodiscard]] vel_error_t halvex_client_adhoc_send_monitoring_message_to_kvr(
    halvex_client_adhoc* adhoc, halvex_client_response_fn handler, halvex_client_request** out,
    uint16_t channel_type, uint16_t message_class, const halvex_vendor_id_t* vendor_id,
    const void* body, uint16_t body_length);
[[nodiscard]] vel_error_t halvex_client_adhoc_send_noop(halvex_client_adhoc* adhoc,
                                                        halvex_client_response_fn handler,
                                                        halvex_client_request** out);
vel_error_t halvex_client_adhoc_subscribe(halvex_client_adhoc* adhoc,
                                          halvex_client_response_fn handler,
                                          halvex_client_request** out, uint16_t channel_type,
                                          const char* device_name, uint16_t port, bool subscribe);
void halvex_client_adhoc_on_domain_changed(halvex_client_adhoc* adhoc);
void halvex_client_adhoc_on_domain_changing(halvex_client_adhoc* adhoc);

// The back end an operation that reaches the server goes through: the ad-hoc
// one (SUCCESS), none while the domain is unknown (INVALIDSTATE), or the
// domain back end (NOTSUPPORTED here: there is none).
vel_error_t halvex_client_backend(const halvex_client* client);

// --- Domain back end (stubs: never created in this system) ------------------------------------

vel_error_t halvex_client_domain_new(halvex_client* client, halvex_client_domain** out);
void halvex_client_domain_delete(halvex_client_domain* domain);
void halvex_client_domain_on_domain_changing(halvex_client_domain* domain);
void halvex_client_domain_on_domain_changed(halvex_client_domain* domain);
void halvex_client_domain_on_cancelling_request(halvex_client_domain* domain,
                                                halvex_client_request* request);
