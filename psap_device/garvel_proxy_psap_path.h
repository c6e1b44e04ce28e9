// The domain proxy's path to the domain manager: the current endpoint, the
// interface it is reached on, and the encrypted session over the crypto
// wrapper (garvel_crypto/transport/crypto_wrapper.h). The path turns the
// session's state changes into connection and enrolment events for its
// owner, hands every packet received from the manager to the owner's
// router, sends the owner's packets to the manager, and reaches the stored
// domain key and the enrolment's identifiers.
//
// The owner (the proxy) is reached through the table below, so that this
// module does not depend on it: an event is (connection state 0 none, 1
// connected and not enrolled, 2 connected and enrolled; enrolment state 1
// unenrolled, 2 enrolled; error flag).
//
// Restarts: a restart asked for while the path is inside one of its own
// callbacks (a packet or an event from the session) cannot reopen the
// session under the session's feet; garvel_proxy_psap_path_in_callback
// tells the owner so, and the owner defers the restart to the loop's
// post-processing.
//
// Ownership: the owner creates and deletes the path; the path owns its
// wrapper (and through it the session). Threads: the event loop's thread
// only; callbacks run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "garvel_crypto/crypto_client.h"
#include "garvel_crypto/transport/garvel_transport.h"
#include "lib_pdp/pdp_packet.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

// The identity the device presents to the domain manager.
enum : uint32_t {
    GARVEL_PROXY_IDENTITY_NONE = 0,
    GARVEL_PROXY_IDENTITY_INSTANCE_ID = 1,  // a pelix_instance_id at the start of the bytes
    GARVEL_PROXY_IDENTITY_UUID = 2,
};

struct garvel_proxy_local_id {
    uint8_t id[16];
    uint32_t kind;  // GARVEL_PROXY_IDENTITY_*
};

// Link states the crypto wrapper reports (the crypto client's).
enum : uint32_t {
    GARVEL_PSAP_LINK_NONE = 0,
    GARVEL_PSAP_LINK_CONNECTING = 1,
    GARVEL_PSAP_LINK_ACTIVE_ENROLLED = 2,
    GARVEL_PSAP_LINK_ERROR = 3,
    GARVEL_PSAP_LINK_ENROLLING = 4,
    GARVEL_PSAP_LINK_ACTIVE_UNENROLLED = 5,
    GARVEL_PSAP_LINK_ABORT = 7,
};

// Connection and enrolment states of the events.
constexpr uint16_t GARVEL_KVR_NOT_CONNECTED = 0;
constexpr uint16_t GARVEL_KVR_CONNECTED_UNENROLLED = 1;
constexpr uint16_t GARVEL_KVR_CONNECTED_ENROLLED = 2;
constexpr uint32_t GARVEL_ENROL_UNKNOWN = 0;
constexpr uint32_t GARVEL_ENROL_UNENROLLED = 1;
constexpr uint32_t GARVEL_ENROL_ENROLLED = 2;

struct garvel_proxy_psap_path_owner {
    void* context;
    void (*on_event)(void* context, uint16_t connection_state, uint32_t enrolment_state,
                     bool error);
    // A packet from the manager; the reader's bytes are the session's and
    // valid during the call only.
    vel_error_t (*on_packet)(void* context, pdp_packet_read_info* reader);
    const garvel_proxy_local_id* (*local_id)(void* context);
};

struct garvel_proxy_psap_path;

// Makes the wrapper over the given transport, or over a crypto client of its
// own when it is null; NOMEMORY or the wrapper's error. The owner table is
// copied.
[[nodiscard]] vel_error_t garvel_proxy_psap_path_new(
    vel_env* env, const garvel_proxy_psap_path_owner* owner, garvel_proxy_psap_path** out,
    std::shared_ptr<Garvel::Transport::ITransport> transport = nullptr);
// Closes (no event), deletes the wrapper and frees; null is ignored.
void garvel_proxy_psap_path_delete(garvel_proxy_psap_path* path);

[[nodiscard]] vel_error_t garvel_proxy_psap_path_init_crypto(
    garvel_proxy_psap_path* path, const crypto_client_persist_context* context);
// INVALIDPARAMETER for a null path or name; at most 63 characters are kept.
vel_error_t garvel_proxy_psap_path_set_iface(garvel_proxy_psap_path* path, const char* name);

// The current endpoint, or null when there is none (type UNKNOWN).
const garvel_kvr_path* garvel_proxy_psap_path_current_kvr_path(const garvel_proxy_psap_path* path);
// Stores address, port and type (null: none); with restart, restarts the
// session and returns that result.
[[nodiscard]] vel_error_t garvel_proxy_psap_path_set_curr_address(garvel_proxy_psap_path* path,
                                                                  const garvel_kvr_path* kvr_path,
                                                                  bool restart);
void garvel_proxy_psap_path_clear_addr(garvel_proxy_psap_path* path);

// Closes (with the owner's event) and opens the session towards the current
// endpoint: INVALIDSTATE without a wrapper, INVALIDDATA for address or port
// 0, the session's start error; 0 for a null path.
[[nodiscard]] vel_error_t garvel_proxy_psap_path_restart(garvel_proxy_psap_path* path);
void garvel_proxy_psap_path_close(garvel_proxy_psap_path* path);
vel_error_t garvel_proxy_psap_path_close_with_events(garvel_proxy_psap_path* path);
// True while a packet or an event of the session is being handed on.
bool garvel_proxy_psap_path_in_callback(const garvel_proxy_psap_path* path);

// NOTCONN while the session was never started, is closed or is in error;
// else the session's send result.
[[nodiscard]] vel_error_t garvel_proxy_psap_path_send_msg(garvel_proxy_psap_path* path,
                                                          const void* bytes, size_t length);

// Stores what the device believes and tells the owner (not connected).
void garvel_proxy_psap_path_init_enrol_state(garvel_proxy_psap_path* path, bool enrolled);
bool garvel_proxy_psap_path_is_enrolled(const garvel_proxy_psap_path* path);

const uint8_t* garvel_proxy_psap_path_get_domain_uuid(const garvel_proxy_psap_path* path);
const uint8_t* garvel_proxy_psap_path_get_subject_uuid(const garvel_proxy_psap_path* path);
bool garvel_proxy_psap_path_is_conn_enrolled(const garvel_proxy_psap_path* path);
bool garvel_proxy_psap_path_get_state_is_active_unenrolled(const garvel_proxy_psap_path* path);
uint32_t garvel_proxy_psap_path_get_link_state(const garvel_proxy_psap_path* path);
bool garvel_proxy_psap_path_is_opened(const garvel_proxy_psap_path* path);

// The domain key (a device credential record) through the session's
// credentials; 0 for a null path.
[[nodiscard]] vel_error_t garvel_proxy_psap_path_save_crypto_key(garvel_proxy_psap_path* path,
                                                                 const void* bytes, size_t length);
[[nodiscard]] vel_error_t garvel_proxy_psap_path_delete_crypto_key(garvel_proxy_psap_path* path);
