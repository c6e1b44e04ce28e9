// The device's end of the encrypted session with the domain manager: a UDP
// socket connected to the manager (bound to the chosen interface's IPv4
// address), a hello exchange in which the device presents its certificate
// and receives a session key, then sealed datagrams both ways with
// keepalives. The client also owns the device's credentials: the device
// credential record that the manager issues on enrolment, and the
// enrolment file provisioned at install (see crypto_credentials.h).
//
// Session: start opens the socket and sends up to three hellos 500 ms
// apart; a session key (secret box under the device's secret key, or
// public-key box from a manager certificate that the configured issuer
// signed) is answered with up to two OKs; the manager's OK acknowledgement
// makes the session active. Active: a keepalive every second, and an error
// when nothing authenticated (data) or no manager keepalive arrives for 5 s.
// An error starts the hello cycle again after 5 s. A session key that does
// not check out is dropped and the hello cycle goes on; an abort from the
// manager (which carries no authentication) is followed by a new hello
// cycle after a back-off of 30 s that doubles with each abort in a row, up
// to 300 s; an active session starts the back-off afresh. A session key or
// data packet whose nonce was seen already is dropped.
//
// Without an enrolment file the domain link stays off: the credentials
// load, and start answers NOTSUPPORTED without opening anything.
//
// States reported to the owner (each change once): CONNECTING or ENROLLING
// when a hello cycle starts or an active session ends (enrolment or device
// credentials), ACTIVE_UNENROLLED or ACTIVE_ENROLLED, ERROR, ABORT.
//
// Ownership: the client owns its socket, its two timers (made on the
// environment's event loop at creation) and a pending error transition; it
// copies the persist context's paths and the start configuration. Delete it
// before its event loop, and never from inside one of its own callbacks.
// Secret keys are wiped when replaced and when the client is deleted.
//
// Threads: only the event loop's thread calls in; callbacks run on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "garvel_crypto/crypto_packet.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

struct crypto_client;

enum crypto_state_t : uint32_t {
    CRYPTO_STATE_NONE = 0,
    CRYPTO_STATE_CONNECTING = 1,
    CRYPTO_STATE_ACTIVE_ENROLLED = 2,
    CRYPTO_STATE_ERROR = 3,
    CRYPTO_STATE_ENROLLING = 4,
    CRYPTO_STATE_ACTIVE_UNENROLLED = 5,
    CRYPTO_STATE_ABORT = 7,
};

// Internal states, for diagnostics.
enum crypto_client_internal_state : uint32_t {
    CRYPTO_CLIENT_INIT = 0,
    CRYPTO_CLIENT_WAIT_HELLO = 2,
    CRYPTO_CLIENT_WAIT_OK = 4,
    CRYPTO_CLIENT_ACTIVE = 5,
    CRYPTO_CLIENT_ERROR = 6,
    CRYPTO_CLIENT_ABORT = 9,
};

typedef void (*crypto_client_event_fn)(void* owner, crypto_state_t state);
// data points into the client's receive buffer, valid during the call only.
typedef void (*crypto_client_recv_fn)(void* owner, const uint8_t* data, size_t length);

struct crypto_client_persist_context {
    // The enrolment file provisioned at install; null or missing: no domain link.
    const char* enrol_file;
    // The device credential file, written on enrolment.
    const char* device_key_file;
};

struct crypto_client_start_config {
    const char* interface_name;            // null: no interface (no bind address)
    const pelix_instance_id* instance_id;  // null: none
    const uint8_t* subject_id;             // 16 bytes, or null
    const char* server_address;            // IPv4 dotted text
    uint16_t port;
};

// The back-off after an abort.
constexpr uint32_t CRYPTO_CLIENT_ABORT_BACKOFF_FIRST_MS = 30000;
constexpr uint32_t CRYPTO_CLIENT_ABORT_BACKOFF_MAX_MS = 300000;

[[nodiscard]] vel_error_t crypto_client_new(crypto_client** out, vel_env* env);
void crypto_client_delete(crypto_client* client);

vel_error_t crypto_client_set_event_fn(crypto_client* client, crypto_client_event_fn fn);
vel_error_t crypto_client_set_recv_fn(crypto_client* client, crypto_client_recv_fn fn);

// Stores (copies) the context and loads the credentials: the enrolment file
// first (missing: link off, SUCCESS; refused or invalid: its error), then
// the device credential record, falling back to the enrolment credentials.
[[nodiscard]] vel_error_t crypto_client_initialise_credentials(
    crypto_client* client, const crypto_client_persist_context* context);

// Starts (or starts again) the connection; the identity is the instance id,
// else the subject id, else one made from the interface's hardware address.
// INVALIDPARAMETER without a usable identity or address; INVALIDSTATE before
// the credentials; NOTSUPPORTED without an enrolment file; NETDOWN for an
// interface without IPv4 address; the interface look-up's error.
[[nodiscard]] vel_error_t crypto_client_start(crypto_client* client, void* owner,
                                              const crypto_client_start_config* config);
// Back to init: timers stopped, socket closed, nothing reported.
vel_error_t crypto_client_stop(crypto_client* client);

// One sealed data packet: INVALIDSTATE unless active, MSGSIZE over 1424
// bytes (nothing is written or sent), the send's error.
[[nodiscard]] vel_error_t crypto_client_sendmsg(crypto_client* client, const void* data,
                                                size_t length);

// Checks a device credential record (INVALIDDATA when it does not hold up,
// and the old file stays), replaces the device credential file with it and
// reloads the credentials; INVALIDSTATE without persist context.
[[nodiscard]] vel_error_t crypto_client_save_key(crypto_client* client, const void* record,
                                                 size_t length);
// Deletes the device credential file and reloads; INVALIDSTATE without
// persist context; the deletion's error.
[[nodiscard]] vel_error_t crypto_client_delete_key(crypto_client* client);

bool crypto_client_is_conn_enrolled(const crypto_client* client);
// The certificate's issuer (domain) and subject ids under device
// credentials; null otherwise.
const uint8_t* crypto_client_get_domain_uuid(const crypto_client* client);
const uint8_t* crypto_client_get_subject_uuid(const crypto_client* client);

// The back-off after an abort: first, doubling up to max (milliseconds);
// INVALIDPARAMETER for zero or max below first.
[[nodiscard]] vel_error_t crypto_client_set_abort_backoff(crypto_client* client, uint32_t first_ms,
                                                          uint32_t max_ms);
// The back-off the next abort will wait.
uint32_t crypto_client_next_abort_backoff_ms(const crypto_client* client);

crypto_client_internal_state crypto_client_get_internal_state(const crypto_client* client);
const char* crypto_state_to_string(crypto_state_t state);
