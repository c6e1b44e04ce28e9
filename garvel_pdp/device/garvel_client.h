// The client API of the domain-manager proxy: the one interface through which
// a component of the device talks to the proxy. A client handle pairs the
// client's data record with an operations table, so that one set of calls
// serves a client that lives in the proxy's own process (garvel_client_local.h,
// the service's component 4) and one that would reach the proxy over its unix
// socket (the socket table is not part of this system). The configuration
// describes a client of either kind; the client copies it.
//
// The data record holds what the proxy last told the client (enrolment,
// component connections, policies, the domain name); the accessors read it.
// The event callback hears of each change as a set of GARVEL_CLIENT_EVENT_*
// flags, the receive callback gets the requests and responses addressed to
// the client's component.
//
// Ownership: garvel_client_config_new's caller frees the configuration with
// garvel_client_config_delete, also after handing it to a client. A client's
// creator frees it with its kind's delete. Threads: everything runs on the
// proxy's event loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "garvel_pdp/domain/pdp_routing.h"
#include "lib_pdp/pdp_packet.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

struct garvel_proxy;
struct garvel_client;

constexpr size_t GARVEL_CLIENT_NAME_SIZE = 32;
constexpr size_t GARVEL_CLIENT_DOMAIN_NAME_SIZE = 128;
constexpr uint16_t GARVEL_CLIENT_SOCKET_MODE = 0777;
constexpr uint32_t GARVEL_CLIENT_STATE_CONNECTED = 3;

// Flags of the event callback.
enum : uint32_t {
    GARVEL_CLIENT_EVENT_DESTINATIONS = 0x1,        // the proxy's component connections changed
    GARVEL_CLIENT_EVENT_STATE = 0x2,               // a state delivery (always set)
    GARVEL_CLIENT_EVENT_INTERFACE_POLICY = 0x4,
    GARVEL_CLIENT_EVENT_ACCESS_POLICY = 0x8,
    GARVEL_CLIENT_EVENT_PERSIST_READ_ONLY = 0x10,
    GARVEL_CLIENT_EVENT_TX_ROUTING_TAG = 0x20,
    GARVEL_CLIENT_EVENT_OEM_READ_ONLY = 0x10000,
    GARVEL_CLIENT_EVENT_RESET_SERIAL = 0x200000,
    GARVEL_CLIENT_EVENT_NEW_KVR_CONNECTION = 0x800000,  // while enrolled, once per connection
    GARVEL_CLIENT_EVENT_DOMAIN_NAME = 0x1000000,
};

// Bits of the interface policy.
enum : uint32_t {
    GARVEL_CLIENT_POLICY_ADHOC = 0x1,
    GARVEL_CLIENT_POLICY_TX_ADVERTS = 0x100,
};

struct garvel_client_config {
    char name[GARVEL_CLIENT_NAME_SIZE];  // the component's for a static client
    uint32_t dynamic;                    // 1: a dynamic client (component index 0)
    int32_t component_index;             // 2 to 8 for a static client
    uint16_t dynamic_id_count;
    uint8_t auto_response;  // 1: the client answers each request itself
    vel_sockaddr server_address;
    garvel_proxy* local_context;  // set: the client is in-process, bound to this proxy
    uint16_t socket_mode;
};

// State 3 (GARVEL_CLIENT_STATE_CONNECTED): connected.
typedef void (*garvel_client_connection_state_fn)(garvel_client* client, uint32_t state);
typedef void (*garvel_client_event_fn)(garvel_client* client, uint32_t flags);
// A request (with the response writer when the client answers itself, else
// null) or a response addressed to the client's component.
typedef vel_error_t (*garvel_client_recv_fn)(garvel_client* client, bool is_request,
                                             pdp_packet_read_info* packet,
                                             pdp_packet_write_info* response);

// What the proxy last told the client, and the client's own state.
struct garvel_client_data {
    vel_env* env;
    garvel_client_config config;  // the client's copy
    void* user_context;
    uint32_t request_source_client;  // routing address of the request being answered
    uint16_t request_source_component;
    garvel_client_connection_state_fn on_connection_state;
    garvel_client_event_fn on_event;
    garvel_client_recv_fn on_receive;
    uint8_t ready_flags;  // 7 after the first state delivery; ready = bit 1
    uint32_t enrolled;
    uint32_t kvr_online;  // not filled by the in-process client
    uint32_t new_connection_pending;
    uint32_t kvr_connection_id;  // last non-zero active connection id seen
    uint16_t destination_flags;  // the proxy's component connections
    uint32_t interface_policy;   // GARVEL_CLIENT_POLICY_*
    uint32_t access_policy_local;
    uint32_t access_policy_remote;
    int16_t tx_routing_tag;
    uint32_t persist_read_only;
    uint8_t reset_serial;
    uint8_t domain_id[16];  // not filled by the in-process client
    char domain_name[GARVEL_CLIENT_DOMAIN_NAME_SIZE];
    uint16_t component_id;
    uint16_t component_id_count;
    uint16_t request_id_counter;
    uint8_t group_id[8];  // not filled by the in-process client
    uint32_t oem_read_only;  // 1 when the proxy's OEM read-only state is 2
    uint32_t connection_postproc;  // the queued connection notice, 0 when none
    pdp_routing_headers* current_request;  // set while a request is handled
    uint32_t oem_read_only_state;
};

// Ten entries, in this order; an implementation leaves out what it lacks.
struct garvel_client_ops {
    vel_error_t (*connect)(garvel_client* client);
    vel_error_t (*disconnect)(garvel_client* client);
    bool (*is_ready)(const garvel_client* client);
    vel_error_t (*send_message)(garvel_client* client, pdp_packet_write_info* packet,
                                uint16_t destination_component);
    vel_error_t (*send_response)(garvel_client* client, pdp_packet_write_info* packet);
    vel_error_t (*init_pdp_packet)(garvel_client* client, pdp_packet_write_info* packet);
    vel_error_t (*init_pdp_response)(garvel_client* client, pdp_packet_write_info* packet);
    vel_error_t (*set_recv_callback)(garvel_client* client, garvel_client_recv_fn fn);
    vel_error_t (*send_raw_message)(garvel_client* client, const void* bytes, size_t length);
    void (*release_tx_packet)(garvel_client* client);
};

struct garvel_client {
    garvel_client_data* data;
    const garvel_client_ops* ops;
};

// --- Generic calls, through the operations table ---------------------------------------------
//
// A null client gives INVALIDPARAMETER (false, nothing) as a missing entry does.

[[nodiscard]] vel_error_t garvel_client_connect(garvel_client* client);
vel_error_t garvel_client_disconnect(garvel_client* client);
bool garvel_client_is_ready(const garvel_client* client);
[[nodiscard]] vel_error_t garvel_client_send_message(garvel_client* client,
                                                     pdp_packet_write_info* packet,
                                                     uint16_t destination_component);
[[nodiscard]] vel_error_t garvel_client_send_raw_message(garvel_client* client, const void* bytes,
                                                         size_t length);
[[nodiscard]] vel_error_t garvel_client_send_response(garvel_client* client,
                                                      pdp_packet_write_info* packet);
[[nodiscard]] vel_error_t garvel_client_init_pdp_packet(garvel_client* client,
                                                        pdp_packet_write_info* packet);
[[nodiscard]] vel_error_t garvel_client_init_pdp_response(garvel_client* client,
                                                          pdp_packet_write_info* packet);
vel_error_t garvel_client_set_recv_callback(garvel_client* client, garvel_client_recv_fn fn);
void garvel_client_release_tx_packet(garvel_client* client);

// --- The client's data ------------------------------------------------------------------------
//
// Getters give 0 (null) for a client without data.

void garvel_client_init(garvel_client* handle, garvel_client_data* data,
                        const garvel_client_ops* ops);
void garvel_client_set_context(garvel_client* client, void* context);
void* garvel_client_context(const garvel_client* client);
void garvel_client_set_connection_state_changed_callback(garvel_client* client,
                                                         garvel_client_connection_state_fn fn);
void garvel_client_set_garvel_event_callback(garvel_client* client, garvel_client_event_fn fn);
uint16_t garvel_client_get_destination_flags(const garvel_client* client);
uint32_t garvel_client_get_kvr_enrolment_state(const garvel_client* client);
uint32_t garvel_client_is_kvr_online(const garvel_client* client);
uint32_t garvel_client_get_interface_policy(const garvel_client* client);
uint32_t garvel_client_get_access_policy_local(const garvel_client* client);
uint32_t garvel_client_get_access_policy_remote(const garvel_client* client);
uint32_t garvel_client_get_persist_read_only(const garvel_client* client);
int16_t garvel_client_get_tx_routing_tag(const garvel_client* client);
// Tag 0xFFFF gives 1, tag 0 gives 0, any other 2.
uint32_t garvel_client_get_tx_routing_mode(const garvel_client* client);
const char* garvel_client_get_domain_name(const garvel_client* client);  // null when empty
const uint8_t* garvel_client_get_pelix_domain_uuid(const garvel_client* client);
uint16_t garvel_client_get_component_id(const garvel_client* client);
uint16_t garvel_client_get_num_component_ids(const garvel_client* client);
const uint8_t* garvel_client_get_peer_group_id(const garvel_client* client);
uint32_t garvel_client_get_oem_read_only(const garvel_client* client);
// The component of the request being answered (0 when none).
uint16_t garvel_client_recv__get_source_component_id(const garvel_client* client);
// Returns the counter and advances it; never 0 (a counter of 0 gives 1).
uint16_t garvel_client_get_request_id(garvel_client* client);
// A domain packet over the caller's buffer.
[[nodiscard]] vel_error_t garvel_client_init_pdp_packet_with_buffer(garvel_client* client,
                                                                    pdp_packet_write_info* packet,
                                                                    void* buffer, uint16_t size);

// --- Configuration ----------------------------------------------------------------------------

// Component index 0 gives a dynamic configuration with an empty name, 2 to 8
// the component's name ("PSAP" ... "USER"), another index "UNKNOWN". The
// server address is the proxy's socket, the socket mode 0777. Null when out
// of memory.
garvel_client_config* garvel_client_config_new(int32_t component_index);
void garvel_client_config_delete(garvel_client_config* config);  // null ignored
// The component's name for an index (null for 0).
const char* garvel_client_component_name(int32_t component_index);
vel_error_t garvel_client_config_set_server_address(garvel_client_config* config,
                                                    const vel_sockaddr* address);
vel_error_t garvel_client_config_set_local_context(garvel_client_config* config,
                                                   garvel_proxy* proxy);
vel_error_t garvel_client_config_set_auto_response(garvel_client_config* config, uint8_t flag);
// INVALIDDATA for a static client; INVALIDPARAMETER for more than 32
// characters (at most 31 are kept).
vel_error_t garvel_client_config_set_name(garvel_client_config* config, const char* name);
// INVALIDDATA for a static client.
vel_error_t garvel_client_config_set_num_dynamic_ids(garvel_client_config* config, uint16_t n);
bool garvel_client_config_is_local(const garvel_client_config* config);
