// The domain-manager proxy: the device's one point of contact with the
// domain manager. It routes domain packets (PDP packets with routing
// extensions, garvel_pdp/domain/pdp_routing.h) between three sides:
//
// - the manager, over the encrypted path (psap_device/garvel_proxy_psap_path.h),
//   found by discovery (garvel_core/discovery) or set as a static address,
//   the chosen path kept in a file (garvel_core/discovery/persist);
// - the device's other processes on a unix datagram socket (the local
//   clients handler, gp_clients_handler.h);
// - the service's own component (4), bound in-process through the hooks
//   below, and the proxy's own messages (garvel_proxy_local.h).
//
// It tracks the manager connection and the enrolment from the path's
// events, the domain policy, the access policies and the domain name, tells
// its owner and every local client when these change, keeps discovery going
// while no manager is connected, and follows network changes and renames.
//
// Without a usable enrolment file (missing, refused or invalid) the secure
// path is off: the proxy logs it once and serves its local clients alone,
// as one created with the path disabled, so the sound card still runs.
//
// Ownership: garvel_proxy_new's caller owns the proxy and frees it with
// garvel_proxy_delete; the proxy owns its clients handler (and socket), its
// path, discovery, persistence record, scheduler, local messages, domain
// policy and timers. The in-process client's hooks are borrowed: the
// client must outlive the proxy or clear them.
//
// Threads: everything, every callback included, runs on the environment's
// event loop thread. The one transmit buffer relies on it: a packet is
// built, handed on and released before the next is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "garvel_crypto/transport/garvel_transport.h"
#include "garvel_pdp/domain/pdp_routing.h"
#include "lib_pdp/pdp_proxy_messages.h"
#include "lib_pdp/pdp_packet.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "psap_device/garvel_proxy_psap_path.h"

constexpr const char* GARVEL_PROXY_SOCKET_PATH = "/tmp/garvel_proxy";
constexpr size_t GARVEL_PROXY_PACKET_SIZE = 1424;
constexpr size_t GARVEL_PROXY_DOMAIN_NAME_SIZE = 128;
constexpr uint32_t GARVEL_PROXY_CONNECTION_TIMEOUT_MS = 60000;  // k_default_connection_timeout
constexpr uint32_t GARVEL_PROXY_DISCOVERY_RETRY_MS = 5000;
constexpr uint32_t GARVEL_PROXY_MAX_ALLOWED_UIDS = 8;

// Component connection flags: bit c for component c.
constexpr uint16_t GARVEL_PROXY_ALWAYS_PRESENT = 0x12;  // the proxy itself and component 4
constexpr uint16_t GARVEL_PROXY_KVR_PRESENT = 0x4;

// Update flags of garvel_proxy_update_clients.
enum : uint32_t {
    GARVEL_UPDATE_IN_PROCESS = 0x1,
    GARVEL_UPDATE_STATIC = 0x2,
    GARVEL_UPDATE_DYNAMIC = 0x4,
    GARVEL_UPDATE_ALL = 0x7,
};

// Clear-configuration monitoring passes.
enum : uint32_t {
    GARVEL_MONITORING_NONE = 0,
    GARVEL_MONITORING_FIRST = 1,
    GARVEL_MONITORING_SECOND = 2,
};

struct garvel_proxy;
struct gp_clients_handler;
struct gp_scheduler;
struct garvel_proxy_local;
struct garvel_domain_policy;
struct device_kvr_discovery;

struct garvel_proxy_config {
    uint32_t psap_enabled;  // 0: local clients only (no path, discovery, persistence, scheduler)
    const char* interface_name;  // required with the path
    const char* kvr_path_file;
    const char* device_credential_file;
    // The provisioned enrolment file (crypto_credentials.h); null, missing
    // or unusable: the secure path is off.
    const char* enrolment_file;
    const char* socket_path;  // null or empty: GARVEL_PROXY_SOCKET_PATH
    // Users whose datagrams the local socket takes; none given: root and
    // the service's own user.
    const uint32_t* allowed_uids;
    uint32_t allowed_uid_count;  // at most GARVEL_PROXY_MAX_ALLOWED_UIDS
    // The secure transport; null: a crypto client on the environment's loop.
    std::shared_ptr<Garvel::Transport::ITransport> transport;
};

// The owner's hooks.
typedef void (*garvel_proxy_on_kvr_event_fn)(void* context);
typedef void (*garvel_proxy_on_clear_config_fn)(void* context, uint32_t mode);
// Fills the device messages the proxy sends to the manager: 1 (DONE) for an
// opcode it does not prepare, else the writer's result.
typedef vel_error_t (*garvel_proxy_prepare_message_fn)(void* user, pdp_packet_write_info* packet,
                                                       uint16_t request_id, uint16_t opcode);

// The in-process client's hooks (its context is the client).
typedef vel_error_t (*garvel_proxy_local_request_fn)(void* client, pdp_packet_read_info* packet,
                                                     pdp_routing_headers* routing,
                                                     uint16_t component);
typedef vel_error_t (*garvel_proxy_local_response_fn)(void* client, pdp_packet_read_info* packet);
typedef void (*garvel_proxy_local_event_fn)(void* client);
// True (non-zero) when it names the component that takes messages of the opcode.
typedef int (*garvel_proxy_local_inbound_component_fn)(void* client, uint16_t opcode,
                                                       uint16_t* component);

// --- Life cycle and configuration ------------------------------------------------------------

[[nodiscard]] vel_error_t garvel_proxy_new(vel_env* env, const garvel_proxy_config* config,
                                           garvel_proxy** out);
// INVALIDSTATE when running; loads the persisted path and starts.
[[nodiscard]] vel_error_t garvel_proxy_run(garvel_proxy* proxy);
void garvel_proxy_stop(garvel_proxy* proxy);
void garvel_proxy_delete(garvel_proxy* proxy);  // null ignored

void garvel_proxy_set_uuid(garvel_proxy* proxy, const uint8_t uuid[16]);
void garvel_proxy_set_instance_id(garvel_proxy* proxy, const pelix_instance_id* id);
// A STATIC path; NOTSUPPORTED without the secure path, INVALIDPARAMETER for
// a host name of 256 characters or more.
[[nodiscard]] vel_error_t garvel_proxy_set_server_address(garvel_proxy* proxy, uint32_t address,
                                                          uint16_t port, const char* host_name);
[[nodiscard]] vel_error_t garvel_proxy_clear_server_address(garvel_proxy* proxy);

void garvel_proxy_set_context(garvel_proxy* proxy, void* context);
void garvel_proxy_set_on_kvr_event(garvel_proxy* proxy, garvel_proxy_on_kvr_event_fn fn);
void garvel_proxy_set_on_clear_config_cb(garvel_proxy* proxy, garvel_proxy_on_clear_config_fn fn);
void garvel_proxy_set_prepare_message(garvel_proxy* proxy, garvel_proxy_prepare_message_fn fn,
                                      void* user);

void garvel_proxy_local_client_set_context(garvel_proxy* proxy, void* client);
void garvel_proxy_local_client_set_receive_cbs(garvel_proxy* proxy,
                                               garvel_proxy_local_request_fn request,
                                               garvel_proxy_local_response_fn response);
void garvel_proxy_local_client_set_event_cb(garvel_proxy* proxy, garvel_proxy_local_event_fn fn);
void garvel_proxy_local_client_set_inbound_component_cb(garvel_proxy* proxy,
                                                        garvel_proxy_local_inbound_component_fn fn);

// --- Events from the owner -------------------------------------------------------------------

// Bit 0 of each mask stands for the configured interface.
void garvel_proxy_on_network_change(garvel_proxy* proxy, uint32_t connected, uint32_t changed);
void garvel_proxy_on_device_rename(garvel_proxy* proxy);
void garvel_proxy_reconnect_kvr(garvel_proxy* proxy);
void garvel_proxy_set_device_basic_dirty(garvel_proxy* proxy);
[[nodiscard]] vel_error_t garvel_proxy_unenrol_now(garvel_proxy* proxy);

// --- State -----------------------------------------------------------------------------------

bool garvel_proxy_is_running(const garvel_proxy* proxy);
bool garvel_proxy_is_enrolled(const garvel_proxy* proxy);
bool garvel_proxy_is_connected(const garvel_proxy* proxy);
bool garvel_proxy_is_conn_enrolled(const garvel_proxy* proxy);
bool garvel_proxy_is_network_up(const garvel_proxy* proxy);
// The secure path exists: enabled, and the enrolment file was usable.
bool garvel_proxy_has_psap_path(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_kvr_enrollment_state(const garvel_proxy* proxy);
uint16_t garvel_proxy_get_kvr_connection_state(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_kvr_connection_id(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_kvr_connection_id_active(const garvel_proxy* proxy);
uint16_t garvel_proxy_get_component_connections(const garvel_proxy* proxy);
const uint8_t* garvel_proxy_get_domain_uuid(const garvel_proxy* proxy);
const uint8_t* garvel_proxy_get_subject_uuid(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_domain_ip_address(const garvel_proxy* proxy);
const char* garvel_proxy_get_domain_hostname(const garvel_proxy* proxy);
const char* garvel_proxy_get_domain_name(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_kvr_dynamic_discovery_type(const garvel_proxy* proxy);
bool garvel_proxy_is_curr_path_static(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_access_policy_local(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_access_policy_remote(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_access_policy_adhoc(const garvel_proxy* proxy);
uint16_t garvel_proxy_get_tx_routing_tag(const garvel_proxy* proxy);
uint32_t garvel_proxy_persist_is_read_only(const garvel_proxy* proxy);
uint8_t garvel_proxy_persist_get_reset_serial(const garvel_proxy* proxy);
uint32_t garvel_proxy_persist_requires_reboot(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_oem_read_only_state(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_monitoring_type(const garvel_proxy* proxy);

garvel_kvr_path_persist* garvel_proxy_get_kvr_path_persist(const garvel_proxy* proxy);
garvel_domain_policy* garvel_proxy_get_policy(const garvel_proxy* proxy);
garvel_proxy_psap_path* garvel_proxy_get_psap_path(const garvel_proxy* proxy);
gp_clients_handler* garvel_proxy_get_clients_handler(const garvel_proxy* proxy);
gp_scheduler* garvel_proxy_get_scheduler(const garvel_proxy* proxy);
garvel_proxy_local* garvel_proxy_get_local_messages(const garvel_proxy* proxy);
uint32_t garvel_proxy_get_route_id(const garvel_proxy* proxy);
vel_env* garvel_proxy_get_env(const garvel_proxy* proxy);
_vel_log* garvel_proxy_get_log(const garvel_proxy* proxy);
const garvel_proxy_local_id* garvel_proxy_get_local_id(const garvel_proxy* proxy);

// --- Services for the proxy's parts and its in-process client -------------------------------

// The one transmit buffer, cleared and marked in use; NOBUFS while another
// packet holds it.
[[nodiscard]] vel_error_t garvel_proxy_get_tx_packet_buf(garvel_proxy* proxy, uint8_t** buffer,
                                                         uint16_t* size);
void garvel_proxy_release_tx_packet_buf(garvel_proxy* proxy);

[[nodiscard]] vel_error_t garvel_proxy_send_msg_to_psap(garvel_proxy* proxy, const void* bytes,
                                                        size_t length);
[[nodiscard]] vel_error_t garvel_proxy_send_msg_to_client(garvel_proxy* proxy,
                                                          const pdp_packet_read_info* packet,
                                                          uint16_t component);
[[nodiscard]] vel_error_t garvel_proxy_prepare_device_basic_message(garvel_proxy* proxy,
                                                                    pdp_packet_write_info* packet,
                                                                    uint16_t request_id);
void garvel_proxy_update_clients(garvel_proxy* proxy, uint32_t flags);
void garvel_proxy_notify_client_connections_changed(garvel_proxy* proxy);
void garvel_proxy_policy_changed(garvel_proxy* proxy);
void garvel_proxy_internal_set_domain_name(garvel_proxy* proxy, const char* name);
// The update a client of the component gets (texts and identifiers point
// into the proxy; valid until its state changes).
void garvel_proxy_populate_pdp_update_request(garvel_proxy* proxy,
                                              pdp_device_internal_update_info* info,
                                              uint16_t component);

[[nodiscard]] vel_error_t garvel_proxy_handle_local_client_request(garvel_proxy* proxy,
                                                                   pdp_packet_read_info* packet,
                                                                   pdp_routing_headers* routing,
                                                                   uint16_t component);
vel_error_t garvel_proxy_handle_local_client_response(garvel_proxy* proxy,
                                                      pdp_packet_read_info* packet);
// The in-process client's answer (0: none).
int garvel_proxy_local_get_inbound_component(garvel_proxy* proxy, uint16_t opcode,
                                             uint16_t* component);
// The components a message addressed to the device goes to, by opcode (a mask).
uint16_t garvel_proxy_get_inbound_component_flags(uint16_t opcode);

// Routes a received or built packet by its destination; the source is 2 for
// the manager, 1 for the proxy's own packets, 4 for the in-process client
// and the client's component for the socket. A packet from the manager
// addressed back to the manager is dropped (INVALIDDATA).
[[nodiscard]] vel_error_t garvel_proxy_route_inbound_packet(garvel_proxy* proxy,
                                                            pdp_packet_read_info* packet,
                                                            uint16_t source_component);

// From the path: its events (see garvel_proxy_psap_path.h).
void garvel_proxy_handle_psap_event(garvel_proxy* proxy, uint16_t connection_state,
                                    uint32_t enrolment_state, bool error);
// Restarts the path, or, from inside one of the path's own callbacks, at
// the end of the loop pass; 0 without a path.
[[nodiscard]] vel_error_t garvel_proxy_restart_psap_path(garvel_proxy* proxy);

// --- Clear-configuration sequence -----------------------------------------------------------

void garvel_proxy_process_clear_config(garvel_proxy* proxy, uint32_t mode);
void garvel_proxy_notify_monitoring_update_done(garvel_proxy* proxy, bool timed_out);
void garvel_proxy_set_persist_read_only(garvel_proxy* proxy, uint32_t flag);
void garvel_proxy_set_oem_read_only(garvel_proxy* proxy, uint32_t flag);
