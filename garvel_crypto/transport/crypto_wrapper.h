// The secure transport as a C API for the domain-manager proxy: a wrapper
// holds a transport in a shared pointer and turns its events back into
// function-pointer callbacks with the owner's context. The codes handed to
// the event function are the crypto client's states (crypto_state_t; 0 for
// none).
//
// Calling order: crypto_wrapper_new, the set_*_fn calls,
// crypto_wrapper_initialise_credentials, crypto_wrapper_start; sendmsg
// while active; crypto_wrapper_stop before crypto_wrapper_delete.
//
// Results: INVALIDPARAMETER for a null wrapper, INVALIDDATA for a wrapper
// without transport; the transport's errors otherwise.
//
// Ownership: the wrapper holds one reference to its transport. A transport
// shared by several wrappers reports to the one created last; a deleted
// wrapper is never called back. Threads: the event loop's thread only; the
// wrapper must not be deleted from inside one of its callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "garvel_crypto/crypto_client.h"
#include "garvel_crypto/crypto_packet.h"
#include "garvel_crypto/transport/garvel_transport.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

struct crypto_wrapper;

typedef void (*crypto_wrapper_event_fn)(void* context, uint32_t code);
typedef void (*crypto_wrapper_recv_fn)(void* context, const uint8_t* data, size_t length);
typedef void (*crypto_wrapper_trace_fn)(void* context, bool sent, crypto_packet_t type);

// Shares the given transport, or makes one (createCryptoClientTransport)
// when it is null; NOMEMORY; the transport's creation error.
[[nodiscard]] vel_error_t crypto_wrapper_new(
    crypto_wrapper** out, vel_env* env,
    std::shared_ptr<Garvel::Transport::ITransport> transport = nullptr);
void crypto_wrapper_delete(crypto_wrapper* wrapper);

vel_error_t crypto_wrapper_set_event_fn(crypto_wrapper* wrapper, crypto_wrapper_event_fn fn);
vel_error_t crypto_wrapper_set_recv_fn(crypto_wrapper* wrapper, crypto_wrapper_recv_fn fn);
vel_error_t crypto_wrapper_set_trace_fn(crypto_wrapper* wrapper, crypto_wrapper_trace_fn fn);

[[nodiscard]] vel_error_t crypto_wrapper_initialise_credentials(
    crypto_wrapper* wrapper, const crypto_client_persist_context* context);
// Stores the owner context and starts the transport towards the config's
// server; the subject id when given, else the instance id when given.
// INVALIDPARAMETER for a null config.
[[nodiscard]] vel_error_t crypto_wrapper_start(crypto_wrapper* wrapper, void* context,
                                               const crypto_client_start_config* config);
vel_error_t crypto_wrapper_stop(crypto_wrapper* wrapper);
[[nodiscard]] vel_error_t crypto_wrapper_sendmsg(crypto_wrapper* wrapper, const void* data,
                                                 size_t length);

bool crypto_wrapper_is_conn_enrolled(const crypto_wrapper* wrapper);
const uint8_t* crypto_wrapper_get_domain_uuid(const crypto_wrapper* wrapper);
const uint8_t* crypto_wrapper_get_subject_uuid(const crypto_wrapper* wrapper);

[[nodiscard]] vel_error_t crypto_wrapper_save_key(crypto_wrapper* wrapper, const void* data,
                                                  size_t length);
[[nodiscard]] vel_error_t crypto_wrapper_delete_key(crypto_wrapper* wrapper);

// The transport a wrapper holds (for sharing it with another wrapper).
std::shared_ptr<Garvel::Transport::ITransport> crypto_wrapper_get_transport(
    const crypto_wrapper* wrapper);
