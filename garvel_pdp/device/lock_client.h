// The lock client: one run of the lock exchange (lib_pdp/pdp_lock.h) with a
// lock server at <address>:8002 over UDP: nonce request, the PIN sealed
// under the nonce (lock_server_key.h), setlock request, setlock response,
// with time-outs and retries. The end of every exchange that got an answer
// is reported to the status callback; one that got none ends with an error.
//
// Two forms, fixed at creation:
//   loop-driven  (lock_client_new with an environment that has an event
//                loop its owner runs): the socket is served by the loop and
//                each request sent arms a 5 s timer; at most 4 nonce
//                requests go out, then the callback gets 0x1106.
//   polling      (lock_client_new_polling, or an environment without a
//                loop): the owner waits on lock_client_get_socket itself
//                (poll) and calls lock_client_process_socket after every
//                wake-up or time-out of at most a second; each request sent
//                sets a 1 s deadline. A nonce is asked for at most 4 times
//                in a row, each unanswered setlock starts the nonce attempts
//                again and the fourth ends the operation: HOSTUNREACH.
// Answers count only from the server's address and port and with the
// current request id, which is never 0.
//
// Ownership: lock_client_new's caller owns the client and frees it with
// lock_client_delete, which frees it at once or, while an exchange runs,
// when that exchange ends. The client owns its socket; PINs, sealed PINs,
// nonces and the key are wiped when done with.
//
// Threads: not thread-safe. One thread at a time calls a client; the
// loop-driven form only on its loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "garvel_pdp/device/lock_server_key.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

struct lock_client;

// Once per finished exchange: the server's address as dotted text, its
// status (a pdp_lock_error) and the lock state it reported.
typedef void (*lock_client_status_fn)(void* user, const char* server_address, uint16_t status,
                                      uint16_t lock_state);

// Opens a non-blocking IPv4 UDP socket (the system picks the port); the
// form follows the environment. On failure the error (logged), nothing made.
[[nodiscard]] vel_error_t lock_client_new(void* user, lock_client** out, vel_env* env);
[[nodiscard]] vel_error_t lock_client_new_polling(void* user, lock_client** out, vel_env* env);
vel_error_t lock_client_set_status_fn(lock_client* client, lock_client_status_fn fn);
// Required before an operation starts (copied, wiped with the client).
vel_error_t lock_client_set_sealing_key(lock_client* client, const lock_key* key);

// Starts a lock (lock_flag non-zero) or an unlock with the PIN. INVALIDSTATE
// while an operation runs, NOTINITIALISED without a key, INVALIDDATA for a
// PIN that lock_client_validate_pin refuses, INVALIDPARAMETER for an
// address that is no IPv4 address, or the error of sending the nonce request.
[[nodiscard]] vel_error_t lock_client_setlock(lock_client* client, const char* server_address,
                                              const char* pin, const char* confirmation,
                                              uint32_t lock_flag);
// Reset and clear domain carry the PIN "0000"; the server takes them only
// from 127.0.0.1.
[[nodiscard]] vel_error_t lock_client_reset(lock_client* client, const char* server_address);
[[nodiscard]] vel_error_t lock_client_clear_domain(lock_client* client, const char* server_address);

// Reads one waiting datagram, if any, and (polling form) handles the
// deadline: SUCCESS while the operation goes on or when it ended with an
// answer, else the error that ended it.
[[nodiscard]] vel_error_t lock_client_process_socket(lock_client* client);
// The socket to poll for reading; INVALIDSTATE without one.
[[nodiscard]] vel_error_t lock_client_get_socket(const lock_client* client, vel_socket_t* out);
// 1 while an operation runs.
uint32_t lock_client_get_state(const lock_client* client);
vel_error_t lock_client_delete(lock_client* client);

// The user text of a result code.
const char* lock_client_get_response_code_string(uint32_t code);
// 0x1001 when the PIN and its confirmation differ, 0x1003 when the PIN is
// not four characters long, 0x1004 when one is not a digit, else 0 (tested
// in that order).
uint32_t lock_client_validate_pin(const char* pin, const char* confirmation);

// --- One operation on a thread of its own ---------------------------------------------------
//
// What the settings application's worker thread runs: one lock (with a PIN
// and its confirmation) or unlock towards "127.0.0.1", to its end. The
// unlock is a reset, which the server takes from this computer without the
// PIN. A PIN that lock_client_validate_pin refuses ends the operation before
// anything is sent.

enum : uint32_t {
    LOCK_CLIENT_OPERATION_LOCK = 0,
    LOCK_CLIENT_OPERATION_UNLOCK = 1,
};

// Filled by the owner's status callback (done and the status as lock error)
// and by the PIN check; cleared when a run begins.
struct lock_client_run {
    uint32_t done = 0;
    uint32_t lock_error = 0;  // a pdp_lock_error
};

// Waits on the socket with poll (1 s at a time) and processes it until the
// run is done (SUCCESS), the operation ends with an error (its code:
// HOSTUNREACH when the server never answered, a start call's or poll's
// error, INVALIDPARAMETER for another kind), or `stop` says to stop between
// waits: then *stopped is set and the result means nothing.
[[nodiscard]] vel_error_t lock_client_run_operation(lock_client* client, uint32_t kind,
                                                    const char* pin, const char* confirmation,
                                                    lock_client_run* run,
                                                    const std::function<bool()>& stop,
                                                    bool* stopped);
