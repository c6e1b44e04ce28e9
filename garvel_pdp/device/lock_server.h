// The device lock server: lets a user lock the device with a four-digit PIN.
//
// It listens on UDP 0.0.0.0:8002 on its environment's event loop and answers
// the lock exchange of lib_pdp/pdp_lock.h: a nonce request gets a nonce of
// 24 bytes, and the setlock request that follows carries the operation (lock,
// unlock, reset, clear domain) and the PIN sealed under that nonce
// (lock_server_key.h). The server keeps the locked flag and the PIN in
// memory; every change goes first to the owner's lock callback, which must
// persist it (a 44-byte record when locked: the exchange's nonce, then the
// sealed PIN) and may refuse it. The owner gives the stored record back at
// the next start.
//
// Nonces hold no state: each is a keyed hash (crypto_generichash, under a
// secret drawn at every start) of the requester's address and port, the
// request id and the 200 ms slot it was asked in, so that a flood of nonce
// requests, from however many ports, fills nothing. The setlock does not
// carry its nonce, so the server must be able to make it again from what the
// setlock does carry: random bytes would have to be kept per request. So
// two nonces are alike only when one socket asks twice with one request id
// within a slot; a client numbers its requests (lock_client.h does), and
// what it seals under a nonce is taken once. A setlock is taken when its
// box opens under the nonce of its own source and request id in the current
// or the previous slot, and that nonce was not spent by an earlier setlock
// (a replay is answered 0x1105; the spent nonces of the last two slots are
// kept, at most LOCK_SERVER_SPENT_NONCES, the oldest given up first). A
// box that opens under none is answered 0x1104 and counts as no guess: it
// tells nothing of the PIN.
//
// Guessing is limited per address and across addresses. Per source
// address: from the fifth wrong PIN on, requests from it are refused
// (0x1103) for 2^(n-4) s (n wrong PINs; at most 300 s) until a setlock from
// it succeeds; a record in its back-off is never forgotten, so while all
// LOCK_SERVER_MAX_TRACKED_ADDRESSES records are in one, a new address is
// refused too. 127.0.0.1 (exactly; 127.0.0.2 and up are other addresses)
// has a record of its own beside those: 32 other addresses and this
// computer. It is never taken over and never wants room, and from its
// fifth wrong PIN on only its unlocks are refused, as long, until an unlock
// from it succeeds (each back-off logged at Warning): the sealing key is
// readable by every local user, and one PIN may lock many devices. Its
// nonce requests, lock, reset and clear domain are always served, so that
// no local process keeps the settings window (whose unlock is the PIN-less
// reset) from locking or resetting the device. Across all other addresses,
// as a host may own any number of them: their wrong PINs draw on a budget
// of LOCK_SERVER_FAILURE_BUDGET that refills by one every
// LOCK_SERVER_BUDGET_REFILL_SECONDS, never past it; while it is empty every
// nonce request and setlock from them is refused (0x1103), the first
// refusal after it ran dry logged at Warning. So other hosts get 20 PINs at
// once and then 20 an hour, however they spread them; a key holder who
// goes on guessing keeps other hosts' lock clients out as long.
//
// The guessing state (the records, the budget, the clock and the tuning
// below) is an object of its own, so that it can outlive the server: the
// service keeps one as long as it runs and hands it to every server it
// makes, so that a restart of the card gives no guesser fresh guesses. A
// server given none makes and owns its own.
//
// A stored record that does not open (damaged, another key, another length)
// keeps the device locked with no PIN that unlocks it, logged at Error with
// the reason; the reset from 127.0.0.1 frees it.
// A datagram that is no PDP packet, or longer than any request, is dropped,
// logged once per source and then only counted (platform/vel_drop_log.h).
//
// Ownership: lock_server_new's caller owns the server and frees it with
// lock_server_delete; the server owns its socket and buffer.
// lock_server_guessing_new's caller owns that state, which must outlive
// every server it is given to. PINs, the key and every buffer that held a
// PIN are wiped when done with.
//
// Threads: everything, callbacks included, runs on the event loop's thread;
// a guessing state shared by servers is used on their loop's thread only.
// The callbacks run inside the receive path and must not terminate or
// delete the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "garvel_pdp/device/lock_server_key.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

constexpr uint16_t LOCK_SERVER_PORT = 8002;
constexpr uint32_t LOCK_SERVER_STORE_SIZE = LOCK_NONCE_SIZE + LOCK_SEALED_PIN_SIZE;  // 44
constexpr size_t LOCK_SERVER_BUFFER_SIZE = 64;
constexpr size_t LOCK_SERVER_SPENT_NONCES = 1024;
constexpr size_t LOCK_SERVER_RECEIVE_BATCH = 64;  // datagrams handled a wake-up
constexpr size_t LOCK_SERVER_MAX_TRACKED_ADDRESSES = 32;
constexpr uint32_t LOCK_SERVER_FAILURE_BUDGET = 20;
constexpr uint32_t LOCK_SERVER_BUDGET_REFILL_SECONDS = 180;
constexpr uint32_t LOCK_SERVER_FREE_GUESSES = 4;
constexpr uint32_t LOCK_SERVER_MAX_BACKOFF_SECONDS = 300;

// Bits of the lock state that every setlock response carries.
enum : uint16_t {
    LOCK_SERVER_STATE_LOCKED = 0x1,
    LOCK_SERVER_STATE_ENROLLED = 0x2,
};

struct lock_server;
struct lock_server_guessing;

struct lock_server_on_lock_callback_args {
    uint32_t locked;                         // 1 lock, 0 unlock
    uint8_t record[LOCK_SERVER_STORE_SIZE];  // only when locked: nonce, then the sealed PIN
};
uint32_t lock_server_on_lock_callback_args_get_lock_status(
    const lock_server_on_lock_callback_args* args);
// The record when locked, else null (and length 0).
const uint8_t* lock_server_on_lock_callback_args_get_pin(
    const lock_server_on_lock_callback_args* args);
uint32_t lock_server_on_lock_callback_args_get_pin_len(
    const lock_server_on_lock_callback_args* args);

enum : uint32_t {
    LOCK_SERVER_RESET_QUERY_ENROLLED = 1,  // answer non-zero when enrolled
    LOCK_SERVER_RESET_CLEAR_DOMAIN = 2,
};
struct lock_server_lock_reset_args {
    uint32_t operation;
    uint32_t answer;  // cleared before each call
};

// Persists the new state; anything but SUCCESS refuses it (answered 0x1101).
typedef vel_error_t (*lock_server_lock_fn)(lock_server* server,
                                           const lock_server_on_lock_callback_args* args);
// Operation 1: SUCCESS with a non-zero answer when enrolled; 2: SUCCESS when cleared.
typedef vel_error_t (*lock_server_lock_reset_fn)(lock_server* server,
                                                 lock_server_lock_reset_args* args);

// The guessing state, every record empty and the budget full, on the
// monotonic clock. NOMEMORY; INVALIDPARAMETER without out.
[[nodiscard]] vel_error_t lock_server_guessing_new(lock_server_guessing** out);
void lock_server_guessing_delete(lock_server_guessing* guessing);  // null accepted

// The server with its buffer and a guessing state of its own, no socket.
// NOMEMORY; INVALIDPARAMETER without out.
[[nodiscard]] vel_error_t lock_server_new(void* context, lock_server** out, vel_env* env);
// Guesses are counted in `guessing` from now on, in place of the server's
// own state (dropped, with any clock or budget set on it); the caller keeps
// owning it. INVALIDPARAMETER without either, INVALIDSTATE while serving.
vel_error_t lock_server_set_guessing(lock_server* server, lock_server_guessing* guessing);
vel_error_t lock_server_set_lock_fn(lock_server* server, lock_server_lock_fn fn);
vel_error_t lock_server_set_lock_reset_fn(lock_server* server, lock_server_lock_reset_fn fn);
// The key boxes are opened with; required before init (copied, and wiped
// with the server).
vel_error_t lock_server_set_sealing_key(lock_server* server, const lock_key* key);

// Learns the lock from the stored record: none (null) is unlocked; any
// record given, whatever its length, is locked, by its PIN when it is 44
// bytes long and opens, else by none (logged at Error). Then draws a new
// nonce secret, binds 0.0.0.0:8002 and serves it on the loop. On failure the server is terminated
// and the error returned; NOTINITIALISED without a key, INVALIDSTATE when already serving.
[[nodiscard]] vel_error_t lock_server_init(lock_server* server, const uint8_t* record,
                                           uint32_t length);
// Stops serving and closes the socket; the close's result.
vel_error_t lock_server_terminate(lock_server* server);
void lock_server_delete(lock_server* server);  // terminates first; null accepted

void* lock_server_get_context(const lock_server* server);
// 1 when locked or when the lock is disabled.
uint32_t lock_server_get_lock_status(const lock_server* server);
// Lock and unlock are refused (0x1109) while disabled; reset still unlocks.
void lock_server_set_lock_disable(lock_server* server, uint32_t disable);
uint32_t lock_server_get_store_size();

// Stores a lock change made outside an exchange: the lock callback gets the
// flag and, when locking, a record of the last nonce the server drew and
// the given sealed PIN, which must open under them (INVALIDDATA otherwise).
// On the callback's SUCCESS the server adopts the change; else its result.
// INVALIDDATA without a server or callback.
[[nodiscard]] vel_error_t lock_server_save_pin(lock_server* server, uint32_t locked,
                                               const uint8_t sealed[LOCK_SEALED_PIN_SIZE]);

// The receive path without the socket: handles one datagram from `from` (at
// most LOCK_SERVER_BUFFER_SIZE bytes are read) and writes the answer to
// *answer (the server's buffer, valid until the next datagram) with its
// length; a datagram that gets no answer gives a null answer and 0. The
// socket callback is this plus a receive and a send.
[[nodiscard]] vel_error_t lock_server_handle_datagram(lock_server* server, const vel_sockaddr* from,
                                                      const uint8_t* datagram, size_t length,
                                                      const uint8_t** answer,
                                                      size_t* answer_length);

// Both act on the server's guessing state, so every server over that state
// sees them. A monotonic clock in milliseconds; the system's unless one is
// set (null restores it). Nonce slots, back-offs and the budget follow it.
typedef uint64_t (*lock_server_clock_fn)(void* user);
void lock_server_set_clock(lock_server* server, lock_server_clock_fn fn, void* user);
// The size of the budget of wrong PINs from other addresses than 127.0.0.1
// and the seconds it takes to refill by one; the budget starts full.
// INVALIDPARAMETER for 0.
vel_error_t lock_server_set_failure_budget(lock_server* server, uint32_t failures,
                                           uint32_t refill_seconds);
// How many times a PIN was compared with the stored one since the server was made.
uint64_t lock_server_get_pin_checks(const lock_server* server);
