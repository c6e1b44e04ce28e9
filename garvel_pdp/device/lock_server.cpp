// The lock server: the stateless nonces, the lock operations and the guessing limit.
#include "garvel_pdp/device/lock_server.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "lib_pdp/pdp_lock.h"
#include "lib_pdp/pdp_packet.h"
#include "platform/vel_drop_log.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_time.h"

namespace {

constexpr uint64_t kSlotMs = 200;       // a nonce holds for its slot and the next
constexpr uint16_t kResponseValue = 3;  // a fixed word of every setlock response

// A nonce that a setlock has spent, kept until it could no longer be taken.
struct spent_nonce {
    bool used = false;
    uint64_t slot = 0;
    uint8_t nonce[LOCK_NONCE_SIZE] = {};
};

// Wrong PINs from one IPv4 address.
struct guess_record {
    bool used = false;
    uint32_t address = 0;  // network order
    uint32_t failures = 0;
    uint64_t blocked_until_ms = 0;
    uint64_t last_failure_ms = 0;
};

uint64_t monotonic_ms(void*) {
    vel_utime t{};
    (void)vel_utime_get_monotonic(&t);  // cannot fail on this system's clock
    return static_cast<uint64_t>(t.seconds) * 1000u + static_cast<uint64_t>(t.microseconds) / 1000u;
}

uint32_t ipv4_of(const vel_sockaddr* a) {
    return a->family == VEL_AF_INET ? a->in.addr : 0;
}

bool is_loopback_host(const vel_sockaddr* a) {
    return a->family == VEL_AF_INET && a->in.addr == htonl(INADDR_LOOPBACK);
}

}  // namespace

// What guessers have spent, kept apart from the server so that it can
// outlive one (lock_server.h): the records of 32 other addresses and this
// computer, and the budget of the others.
struct lock_server_guessing {
    guess_record others[LOCK_SERVER_MAX_TRACKED_ADDRESSES];
    guess_record local;  // 127.0.0.1's: never taken over, never short of room
    // A token bucket of wrong PINs from every other address.
    uint32_t budget_size = LOCK_SERVER_FAILURE_BUDGET;
    uint64_t refill_ms = LOCK_SERVER_BUDGET_REFILL_SECONDS * 1000ull;
    uint32_t budget_left = LOCK_SERVER_FAILURE_BUDGET;
    uint64_t refill_from_ms = 0;  // while not full: where the next refill's time counts from
    bool dry_told = false;        // the refusals since it ran dry were logged
    lock_server_clock_fn clock = monotonic_ms;
    void* clock_user = nullptr;
};

struct lock_server {
    void* context = nullptr;
    vel_env* env = nullptr;
    vel_socket_t socket = VEL_SOCKET_INVALID;
    uint8_t pin[LOCK_PIN_LENGTH] = {};
    uint32_t locked = 0;
    // False while locked by a stored record that did not open: no PIN unlocks it.
    bool pin_known = false;
    // Nonces are derived, not stored: a flood of nonce requests holds nothing.
    uint8_t nonce_secret[crypto_generichash_KEYBYTES] = {};
    spent_nonce spent[LOCK_SERVER_SPENT_NONCES];
    uint8_t last_nonce[LOCK_NONCE_SIZE] = {};
    bool nonce_drawn = false;
    uint32_t lock_disable = 0;
    lock_server_lock_fn lock_fn = nullptr;
    lock_server_lock_reset_fn lock_reset_fn = nullptr;
    lock_key key{};
    bool has_key = false;
    // The owner's when it gave one, else own_guessing.
    lock_server_guessing* guessing = nullptr;
    std::unique_ptr<lock_server_guessing> own_guessing;
    uint64_t pin_checks = 0;
    // The port is open to the network: junk is named once per source, then counted.
    vel_drop_log malformed;
    // Answers the system would not send (a flood can fill its queues): likewise.
    vel_drop_log unsent;
    uint8_t buffer[LOCK_SERVER_BUFFER_SIZE] = {};

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
    vel_event_loop* loop() const { return env != nullptr ? env->event_loop : nullptr; }
    uint64_t now_ms() const { return guessing->clock(guessing->clock_user); }

    ~lock_server() {
        sodium_memzero(pin, sizeof pin);
        sodium_memzero(buffer, sizeof buffer);
        sodium_memzero(nonce_secret, sizeof nonce_secret);
        lock_key_wipe(&key);
    }
};

namespace {

// --- Nonces -------------------------------------------------------------------------------

// The nonce of a source, request id and slot: a keyed hash under a secret
// drawn at start, so that only this server can make one and each goes to
// one socket and one request.
void nonce_for(const lock_server* s, const vel_sockaddr* from, uint16_t request_id, uint64_t slot,
               uint8_t out[LOCK_NONCE_SIZE]) {
    uint8_t input[4 + 2 + 2 + 8];
    const uint32_t address = ipv4_of(from);
    const uint16_t port = vel_sockaddr_port_netorder(from);
    std::memcpy(input, &address, 4);  // both already in network order
    std::memcpy(input + 4, &port, 2);
    input[6] = static_cast<uint8_t>(request_id >> 8);
    input[7] = static_cast<uint8_t>(request_id);
    for (int i = 0; i < 8; ++i) {
        input[8 + i] = static_cast<uint8_t>(slot >> (56 - 8 * i));
    }
    (void)crypto_generichash(out, LOCK_NONCE_SIZE, input, sizeof input, s->nonce_secret,
                             sizeof s->nonce_secret);  // fails only on sizes out of range
}

bool spent_is_live(const spent_nonce& n, uint64_t slot) {
    return n.used && n.slot + 1 >= slot;
}

bool is_spent(const lock_server* s, const uint8_t* nonce, uint64_t slot) {
    for (const spent_nonce& n : s->spent) {
        if (spent_is_live(n, slot) && std::memcmp(n.nonce, nonce, LOCK_NONCE_SIZE) == 0) {
            return true;
        }
    }
    return false;
}

// Into a free place, else over the oldest: one that holds the key could
// otherwise keep every place taken and lock genuine clients out, while what
// it gains is a replay of a setlock it would have to send from the very
// address and port that spent it, within the nonce's 400 ms.
void spend(lock_server* s, const uint8_t* nonce, uint64_t nonce_slot, uint64_t slot) {
    spent_nonce* into = &s->spent[0];
    for (spent_nonce& n : s->spent) {
        if (!spent_is_live(n, slot)) {
            into = &n;
            break;
        }
        if (n.slot < into->slot) {
            into = &n;
        }
    }
    into->used = true;
    into->slot = nonce_slot;
    std::memcpy(into->nonce, nonce, LOCK_NONCE_SIZE);
}

// --- Guessing limit -----------------------------------------------------------------------

guess_record* guesses_of(lock_server_guessing* gs, uint32_t address) {
    for (guess_record& g : gs->others) {
        if (g.used && g.address == address) {
            return &g;
        }
    }
    return nullptr;
}

bool is_blocked(const guess_record& g, uint64_t t) {
    return t < g.blocked_until_ms;
}

// A free record, else the one whose last failure is oldest among those not
// in a back-off; none when every record is blocked, as forgetting one would
// give its address its free guesses again.
guess_record* new_guesses(lock_server_guessing* gs, uint64_t t) {
    guess_record* oldest = nullptr;
    for (guess_record& g : gs->others) {
        if (!g.used) {
            return &g;
        }
        if (!is_blocked(g, t) &&
            (oldest == nullptr || g.last_failure_ms < oldest->last_failure_ms)) {
            oldest = &g;
        }
    }
    return oldest;
}

// Adds what the time since the last refill has earned. A full budget earns
// nothing: its time counts from the wrong PIN that next draws on it.
void refill(lock_server_guessing* gs, uint64_t t) {
    if (gs->budget_left >= gs->budget_size || t < gs->refill_from_ms) {
        return;
    }
    const uint64_t earned = (t - gs->refill_from_ms) / gs->refill_ms;
    if (earned >= gs->budget_size - gs->budget_left) {
        gs->budget_left = gs->budget_size;
    } else if (earned != 0) {
        gs->budget_left += static_cast<uint32_t>(earned);
        gs->refill_from_ms += earned * gs->refill_ms;
    }
}

bool budget_empty(lock_server_guessing* gs, uint64_t t) {
    refill(gs, t);
    return gs->budget_left == 0;
}

void spend_budget(lock_server_guessing* gs, uint64_t t) {
    refill(gs, t);
    if (gs->budget_left == gs->budget_size) {
        gs->refill_from_ms = t;
    }
    if (gs->budget_left != 0 && --gs->budget_left == 0) {
        gs->dry_told = false;
    }
}

// Once a dry spell: a flood of refusals writes one line.
void tell_budget_spent(lock_server* s, uint64_t t) {
    lock_server_guessing* gs = s->guessing;
    if (gs->dry_told) {
        return;
    }
    gs->dry_told = true;
    const uint64_t next_ms = gs->refill_from_ms + gs->refill_ms - t;
    vel_log(s->log(), VEL_LOGLEVEL_WARNING,
            "%s: the budget of %u wrong PINs from other hosts is spent; their nonce requests and "
            "set-locks are refused until it refills by one in %llu s\n",
            "lock_server_held_off", gs->budget_size,
            static_cast<unsigned long long>((next_ms + 999) / 1000));
}

// True when the request is refused for now. From 127.0.0.1 only an unlock,
// in its own back-off: what it guesses with is the unlock alone, and the
// settings window locks, resets and clears the domain from there. From any
// other address every request while the budget is empty, in its back-off,
// or when it cannot be tracked.
bool held_off(lock_server* s, const vel_sockaddr* from, bool unlock, uint64_t t) {
    lock_server_guessing* gs = s->guessing;
    if (is_loopback_host(from)) {
        return unlock && is_blocked(gs->local, t);
    }
    if (budget_empty(gs, t)) {
        tell_budget_spent(s, t);
        return true;
    }
    const guess_record* g = guesses_of(gs, ipv4_of(from));
    if (g != nullptr) {
        return is_blocked(*g, t);
    }
    return new_guesses(gs, t) == nullptr;
}

// One more wrong PIN in the record: the seconds of the back-off it starts, 0 for none.
uint32_t count_in(guess_record* g, uint64_t t) {
    ++g->failures;
    g->last_failure_ms = t;
    if (g->failures <= LOCK_SERVER_FREE_GUESSES) {
        return 0;
    }
    const uint32_t doublings = g->failures - LOCK_SERVER_FREE_GUESSES;
    uint32_t seconds = LOCK_SERVER_MAX_BACKOFF_SECONDS;
    if (doublings < 9) {  // 2^9 s is past the cap already
        seconds = std::min(1u << doublings, LOCK_SERVER_MAX_BACKOFF_SECONDS);
    }
    g->blocked_until_ms = t + seconds * 1000ull;
    return seconds;
}

void count_failure(lock_server* s, const vel_sockaddr* from, uint64_t t) {
    constexpr const char* fn = "lock_server_count_failure";
    lock_server_guessing* gs = s->guessing;
    if (is_loopback_host(from)) {
        // Never the budget: other hosts' guessing must not refuse the window.
        const uint32_t seconds = count_in(&gs->local, t);
        if (seconds != 0) {
            vel_log(s->log(), VEL_LOGLEVEL_WARNING,
                    "%s: %u wrong PINs from this computer (127.0.0.1); its unlocks are refused "
                    "for %u s\n",
                    fn, gs->local.failures, seconds);
        }
        return;
    }
    spend_budget(gs, t);
    const uint32_t address = ipv4_of(from);
    guess_record* g = guesses_of(gs, address);
    if (g == nullptr) {
        g = new_guesses(gs, t);
        if (g == nullptr) {
            return;  // held_off refused it before its PIN was checked
        }
        *g = guess_record{};
        g->used = true;
        g->address = address;
    }
    const uint32_t seconds = count_in(g, t);
    if (seconds != 0) {
        char text[64];
        vel_log(s->log(), VEL_LOGLEVEL_NOTICE, "%s: %u failed attempts from %s; refused for %u s\n",
                fn, g->failures, vel_sockaddr_host_str(from, text, sizeof text), seconds);
    }
}

// 127.0.0.1's back-off ends only with an unlock, the one request it is held from.
void forget_failures(lock_server* s, const vel_sockaddr* from, uint16_t lock_request) {
    lock_server_guessing* gs = s->guessing;
    if (is_loopback_host(from)) {
        if (lock_request == PDP_LOCK_REQUEST_UNLOCK) {
            gs->local = guess_record{};
        }
        return;
    }
    guess_record* g = guesses_of(gs, ipv4_of(from));
    if (g != nullptr) {
        *g = guess_record{};
    }
}

// --- Lock state ---------------------------------------------------------------------------

uint16_t lock_state(lock_server* s) {
    uint16_t state = s->locked != 0 ? LOCK_SERVER_STATE_LOCKED : 0;
    if (s->lock_reset_fn != nullptr) {
        lock_server_lock_reset_args args{LOCK_SERVER_RESET_QUERY_ENROLLED, 0};
        if (s->lock_reset_fn(s, &args) == VEL_ERR_SUCCESS && args.answer != 0) {
            state |= LOCK_SERVER_STATE_ENROLLED;
        }
    }
    return state;
}

// The owner stores the change first; only what it accepted is adopted.
uint16_t store_lock(lock_server* s, const uint8_t* nonce, const uint8_t* sealed,
                    const uint8_t* pin) {
    if (s->lock_fn == nullptr) {
        return PDP_LOCK_ERROR_NOT_SAVED;
    }
    lock_server_on_lock_callback_args args{};
    args.locked = 1;
    std::memcpy(args.record, nonce, LOCK_NONCE_SIZE);
    std::memcpy(args.record + LOCK_NONCE_SIZE, sealed, LOCK_SEALED_PIN_SIZE);
    const vel_error_t err = s->lock_fn(s, &args);
    sodium_memzero(&args, sizeof args);
    if (err != VEL_ERR_SUCCESS) {
        return PDP_LOCK_ERROR_NOT_SAVED;
    }
    s->locked = 1;
    s->pin_known = true;
    std::memcpy(s->pin, pin, LOCK_PIN_LENGTH);
    return PDP_LOCK_ERROR_NONE;
}

uint16_t store_unlock(lock_server* s) {
    if (s->lock_fn == nullptr) {
        return PDP_LOCK_ERROR_NOT_SAVED;
    }
    lock_server_on_lock_callback_args args{};
    args.locked = 0;
    if (s->lock_fn(s, &args) != VEL_ERR_SUCCESS) {
        return PDP_LOCK_ERROR_NOT_SAVED;
    }
    s->locked = 0;
    s->pin_known = false;
    sodium_memzero(s->pin, sizeof s->pin);
    return PDP_LOCK_ERROR_NONE;
}

uint16_t do_lock(lock_server* s, const vel_sockaddr* from, uint16_t request, const uint8_t* nonce,
                 const uint8_t* sealed, const uint8_t* pin) {
    constexpr const char* fn = "lock_server_do_lock";
    const bool loopback = is_loopback_host(from);
    vel_log(s->log(), VEL_LOGLEVEL_NOTICE,
            "%s: lock request: %u, lock server disable: %u, lock status: %u\n", fn,
            static_cast<unsigned>(request), s->lock_disable, s->locked);
    switch (request) {
        case PDP_LOCK_REQUEST_LOCK:
            if (s->lock_disable != 0) {
                return PDP_LOCK_ERROR_DISABLED;
            }
            if (s->locked != 0) {
                return PDP_LOCK_ERROR_ALREADY;
            }
            return store_lock(s, nonce, sealed, pin);
        case PDP_LOCK_REQUEST_UNLOCK:
            if (s->lock_disable != 0) {
                return PDP_LOCK_ERROR_DISABLED;
            }
            if (s->locked == 0) {
                return PDP_LOCK_ERROR_ALREADY;
            }
            ++s->pin_checks;
            // The time taken must not tell how much of a guess was right.
            if (sodium_memcmp(pin, s->pin, LOCK_PIN_LENGTH) != 0 || !s->pin_known) {
                return PDP_LOCK_ERROR_WRONG_PIN;
            }
            return store_unlock(s);
        case PDP_LOCK_REQUEST_RESET:
            if (!loopback) {
                return PDP_LOCK_ERROR_NOT_LOCAL;
            }
            if (s->lock_disable != 0 || (lock_state(s) & LOCK_SERVER_STATE_LOCKED) != 0) {
                vel_log(s->log(), VEL_LOGLEVEL_NOTICE, "%s: applying reset lock %d\n", fn,
                        static_cast<int>(s->locked));
                return s->locked != 0 ? store_unlock(s) : uint16_t{PDP_LOCK_ERROR_NONE};
            }
            vel_log(s->log(), VEL_LOGLEVEL_NOTICE, "%s: not locked\n", fn);
            return PDP_LOCK_ERROR_ALREADY;
        case PDP_LOCK_REQUEST_CLEAR_DOMAIN: {
            if (!loopback) {
                return PDP_LOCK_ERROR_NOT_LOCAL;
            }
            if ((lock_state(s) & LOCK_SERVER_STATE_ENROLLED) == 0) {
                vel_log(s->log(), VEL_LOGLEVEL_NOTICE, "%s: not enrolled\n", fn);
                return PDP_LOCK_ERROR_ALREADY;
            }
            lock_server_lock_reset_args args{LOCK_SERVER_RESET_CLEAR_DOMAIN, 0};
            return s->lock_reset_fn(s, &args) == VEL_ERR_SUCCESS ? PDP_LOCK_ERROR_NONE
                                                                 : PDP_LOCK_ERROR_NOT_SAVED;
        }
        default:
            // An operation this server does not know changes nothing, and says so.
            return PDP_LOCK_ERROR_INVALID;
    }
}

// --- Requests -----------------------------------------------------------------------------

// What the request carried, read before the answer overwrites the buffer.
struct request {
    uint16_t opcode = 0;
    uint16_t request_id = 0;
    vel_error_t setlock_read = VEL_ERR_SUCCESS;
    uint16_t lock_request = 0;
    uint8_t sealed[LOCK_SEALED_PIN_SIZE] = {};

    ~request() { sodium_memzero(sealed, sizeof sealed); }
};

void answer_nonce(lock_server* s, const vel_sockaddr* from, const request& r,
                  pdp_packet_write_info* w) {
    vel_log(s->log(), VEL_LOGLEVEL_INFO, "opcode 0x%x request_id %d\n", r.opcode, r.request_id);
    if (r.request_id == 0) {
        w->used = 0;  // cannot be answered
        return;
    }
    const uint64_t t = s->now_ms();
    const bool refused = held_off(s, from, false, t);
    uint8_t nonce[LOCK_NONCE_SIZE];
    if (!refused) {
        nonce_for(s, from, r.request_id, t / kSlotMs, nonce);
        std::memcpy(s->last_nonce, nonce, sizeof nonce);
        s->nonce_drawn = true;
    }
    if (pdp_add_lock_nonce_response(
            w, r.request_id, refused ? PDP_LOCK_ERROR_BUSY : PDP_LOCK_ERROR_NONE,
            refused ? nullptr : nonce, refused ? 0 : LOCK_NONCE_SIZE) != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "pdp write payload failed\n");
        w->used = 0;
    }
}

// `required`: nothing goes out when the response cannot be written;
// otherwise the bare packet head does.
void add_setlock_response(lock_server* s, pdp_packet_write_info* w, const request& r,
                          uint16_t status, uint16_t state, bool required) {
    if (pdp_add_lock_setlock_response(w, r.request_id, status, state, kResponseValue) !=
            VEL_ERR_SUCCESS &&
        required) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "pdp write payload failed\n");
        w->used = 0;
    }
}

// The nonce of this source and request id, of this slot or the one before,
// under which the box opens; false when there is none.
bool open_under_own_nonce(lock_server* s, const vel_sockaddr* from, const request& r, uint64_t slot,
                          uint8_t nonce[LOCK_NONCE_SIZE], uint64_t* nonce_slot,
                          uint8_t pin[LOCK_PIN_LENGTH]) {
    for (uint64_t candidate : {slot, slot - 1}) {
        nonce_for(s, from, r.request_id, candidate, nonce);
        if (lock_key_open_pin(&s->key, nonce, r.sealed, pin) == VEL_ERR_SUCCESS) {
            *nonce_slot = candidate;
            return true;
        }
    }
    return false;
}

void answer_setlock(lock_server* s, const vel_sockaddr* from, const request& r,
                    pdp_packet_write_info* w) {
    const uint64_t t = s->now_ms();
    const uint64_t slot = t / kSlotMs;
    vel_log(s->log(), VEL_LOGLEVEL_INFO, "setlock opcode 0x%x request_id %d\n", r.opcode,
            r.request_id);
    const uint16_t state = lock_state(s);
    if (held_off(s, from, r.lock_request == PDP_LOCK_REQUEST_UNLOCK, t)) {
        add_setlock_response(s, w, r, PDP_LOCK_ERROR_BUSY, state, false);
        return;
    }
    uint8_t nonce[LOCK_NONCE_SIZE] = {};
    uint64_t nonce_slot = 0;
    uint8_t pin[LOCK_PIN_LENGTH] = {};
    vel_error_t err = r.setlock_read;
    // No nonce of its own (id 0 never has one) is the missing exchange, and
    // goes unanswered when it cannot be; a request that does not read is
    // answered with the bare head then.
    const bool own_nonce_missing =
        err == VEL_ERR_SUCCESS && !open_under_own_nonce(s, from, r, slot, nonce, &nonce_slot, pin);
    if (own_nonce_missing) {
        // Another key, another source or request id, a nonce too old or none:
        // nothing of it tells about the PIN, so it is not counted as a guess.
        err = VEL_ERR_INVALIDDATA;
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_INFO, "malformed message status %d\n",
                static_cast<int>(err));
        add_setlock_response(s, w, r, PDP_LOCK_ERROR_MALFORMED, state, own_nonce_missing);
        return;
    }
    if (is_spent(s, nonce, slot)) {
        sodium_memzero(pin, sizeof pin);
        vel_log(s->log(), VEL_LOGLEVEL_INFO, "Error invalid message\n");
        add_setlock_response(s, w, r, PDP_LOCK_ERROR_INVALID, state, false);
        return;
    }
    spend(s, nonce, nonce_slot, slot);
    const uint16_t status = do_lock(s, from, r.lock_request, nonce, r.sealed, pin);
    sodium_memzero(pin, sizeof pin);
    if (status == PDP_LOCK_ERROR_WRONG_PIN) {
        count_failure(s, from, t);
    } else if (status == PDP_LOCK_ERROR_NONE) {
        forget_failures(s, from, r.lock_request);
    }
    const uint16_t after = lock_state(s);
    vel_log(s->log(), VEL_LOGLEVEL_INFO, " performing lock Status %d state %d\n", status, after);
    add_setlock_response(s, w, r, status, after, true);
}

void log_malformed(lock_server* s, const vel_sockaddr* from, const char* text) {
    if (vel_drop_log_note(&s->malformed, s->log(), "lock_server_recv_fn", "malformed datagrams",
                          from, s->now_ms())) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "%s", text);
    }
}

// One datagram: false when none was waiting.
bool receive_one(lock_server* s) {
    size_t length = sizeof s->buffer;
    vel_sockaddr from{};
    const vel_error_t received = vel_socket_recvfrom(s->socket, s->buffer, &length, &from);
    if (received == VEL_ERR_TIMEDOUT || received == VEL_ERR_TRYAGAIN) {  // EAGAIN: none left
        return false;
    }
    if (received == VEL_ERR_TRUNCATED) {
        // No request is that long: its first bytes are not read as one.
        log_malformed(s, &from, "datagram longer than a request\n");
        sodium_memzero(s->buffer, sizeof s->buffer);
        return true;
    }
    if (received != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "recv() failed\n");
        return false;
    }
    const uint8_t* answer = nullptr;
    size_t answer_length = 0;
    // Malformed requests are logged and dropped inside; the answer says the rest.
    (void)lock_server_handle_datagram(s, &from, s->buffer, length, &answer, &answer_length);
    if (answer != nullptr && answer_length != 0) {
        vel_error_t err = vel_socket_sendto(s->socket, answer, &answer_length, &from);
        if (err != VEL_ERR_SUCCESS && vel_drop_log_note(&s->unsent, s->log(), "lock_server_recv_fn",
                                                        "answers not sent", &from, s->now_ms())) {
            char text[VEL_ERROR_MESSAGE_SIZE];
            vel_log(s->log(), VEL_LOGLEVEL_ERROR, "failed to send to controller %s\n",
                    vel_error_message(err, text));
        }
    }
    sodium_memzero(s->buffer, sizeof s->buffer);
    return true;
}

void recv_fn(int cause, int descriptor, vel_socket_event_type type, void* user) {
    (void)descriptor;
    (void)type;
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    // Several a wake-up, so that a flood costs one poll per batch and not
    // per datagram; bounded, so that the loop's other work still runs.
    lock_server* s = static_cast<lock_server*>(user);
    for (size_t i = 0; i < LOCK_SERVER_RECEIVE_BATCH && receive_one(s); ++i) {
    }
}

}  // namespace

// --- Callback arguments -------------------------------------------------------------------

uint32_t lock_server_on_lock_callback_args_get_lock_status(
    const lock_server_on_lock_callback_args* args) {
    return args != nullptr ? args->locked : 0;
}

const uint8_t* lock_server_on_lock_callback_args_get_pin(
    const lock_server_on_lock_callback_args* args) {
    return args != nullptr && args->locked != 0 ? args->record : nullptr;
}

uint32_t lock_server_on_lock_callback_args_get_pin_len(
    const lock_server_on_lock_callback_args* args) {
    return args != nullptr && args->locked != 0 ? LOCK_SERVER_STORE_SIZE : 0;
}

// --- Life cycle -----------------------------------------------------------------------

namespace {

// A record that was stored but does not open keeps the device locked with no
// PIN that unlocks it: a damaged or forged record must not open the lock.
// The local reset still frees it.
void learn_stored_lock(lock_server* s, const uint8_t* record, uint32_t length) {
    s->locked = 0;
    s->pin_known = false;
    sodium_memzero(s->pin, sizeof s->pin);
    if (record == nullptr) {
        return;
    }
    s->locked = 1;
    if (length != LOCK_SERVER_STORE_SIZE) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR,
                "%s: the stored PIN record is %u bytes long, not %u; the device stays locked "
                "until a reset from this computer\n",
                "lock_server_init", length, LOCK_SERVER_STORE_SIZE);
        return;
    }
    if (lock_key_open_pin(&s->key, record, record + LOCK_NONCE_SIZE, s->pin) != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR,
                "%s: the stored PIN record does not open under the sealing key (damaged, or "
                "sealed under another key); the device stays locked until a reset from this "
                "computer\n",
                "lock_server_init");
        return;
    }
    s->pin_known = true;
}

}  // namespace

// --- Life cycle, public ------------------------------------------------------------------

vel_error_t lock_server_guessing_new(lock_server_guessing** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = new (std::nothrow) lock_server_guessing();
    return *out != nullptr ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

void lock_server_guessing_delete(lock_server_guessing* guessing) {
    delete guessing;
}

vel_error_t lock_server_new(void* context, lock_server** out, vel_env* env) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = new (std::nothrow) lock_server();
    if (*out == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    (*out)->own_guessing.reset(new (std::nothrow) lock_server_guessing());
    if (!(*out)->own_guessing) {
        delete *out;
        *out = nullptr;
        return VEL_ERR_NOMEMORY;
    }
    (*out)->guessing = (*out)->own_guessing.get();
    (*out)->context = context;
    (*out)->env = env;
    // Drawn again at each start; this one serves a receive path driven without a socket.
    randombytes_buf((*out)->nonce_secret, sizeof(*out)->nonce_secret);
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_server_set_lock_fn(lock_server* server, lock_server_lock_fn fn) {
    if (server == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    server->lock_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_server_set_lock_reset_fn(lock_server* server, lock_server_lock_reset_fn fn) {
    if (server == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    server->lock_reset_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_server_set_guessing(lock_server* server, lock_server_guessing* guessing) {
    if (server == nullptr || guessing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (vel_socket_is_valid(server->socket)) {
        return VEL_ERR_INVALIDSTATE;  // what it counted so far would be dropped
    }
    if (guessing != server->own_guessing.get()) {
        server->guessing = guessing;
        server->own_guessing.reset();
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_server_set_sealing_key(lock_server* server, const lock_key* key) {
    if (server == nullptr || key == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    server->key = *key;
    server->has_key = true;
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_server_init(lock_server* s, const uint8_t* record, uint32_t length) {
    if (s == nullptr || s->loop() == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (vel_socket_is_valid(s->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (!s->has_key) {
        return VEL_ERR_NOTINITIALISED;
    }
    learn_stored_lock(s, record, length);
    // A new secret at each start: no nonce of an earlier run is taken.
    randombytes_buf(s->nonce_secret, sizeof s->nonce_secret);
    for (spent_nonce& n : s->spent) {
        n = spent_nonce{};
    }

    char text[VEL_ERROR_MESSAGE_SIZE];
    vel_sockaddr address{};
    vel_error_t err = vel_socket_init_datagram(&s->socket, VEL_AF_INET);
    if (err == VEL_ERR_SUCCESS) {
        // The loop calls only when a datagram is there; a blocking receive
        // could still stall it on a spurious wake-up.
        err = vel_socket_set_blocking(s->socket, 0);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "Init dgram failure\n");
    } else if ((err = vel_sockaddr_init(&address, VEL_AF_INET, "0.0.0.0", LOCK_SERVER_PORT)) !=
               VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "Sockaddr init failure\n");
    } else if ((err = vel_socket_bind(s->socket, &address)) != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "Failed to connect server socket %s\n",
                vel_error_message(err, text));
    } else if ((err = vel_event_loop_socket_update(
                    s->loop(), s->socket, VEL_SOCKET_EVENT_READ, recv_fn, s,
                    VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST)) != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "failed to add socket to loop\n");
    }
    if (err != VEL_ERR_SUCCESS) {
        (void)lock_server_terminate(s);  // the set-up's error is the one that counts
    }
    return err;
}

vel_error_t lock_server_terminate(lock_server* s) {
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!vel_socket_is_valid(s->socket)) {
        return VEL_ERR_SUCCESS;
    }
    if (s->loop() != nullptr &&
        vel_event_loop_socket_update(s->loop(), s->socket, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                     VEL_EVENT_LOOP_UPDATE_DONT_CARE) != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "failed to remove socket from loop\n");
    }
    return vel_socket_close(&s->socket);
}

void lock_server_delete(lock_server* s) {
    if (s == nullptr) {
        return;
    }
    (void)lock_server_terminate(s);  // nothing is left to report it to
    delete s;
}

// --- Queries and changes ------------------------------------------------------------------

void* lock_server_get_context(const lock_server* s) {
    return s != nullptr ? s->context : nullptr;
}

uint32_t lock_server_get_lock_status(const lock_server* s) {
    return s != nullptr && (s->locked != 0 || s->lock_disable != 0) ? 1 : 0;
}

void lock_server_set_lock_disable(lock_server* s, uint32_t disable) {
    if (s != nullptr) {
        s->lock_disable = disable;
    }
}

uint32_t lock_server_get_store_size() {
    return LOCK_SERVER_STORE_SIZE;
}

vel_error_t lock_server_save_pin(lock_server* s, uint32_t locked,
                                 const uint8_t sealed[LOCK_SEALED_PIN_SIZE]) {
    if (s == nullptr || s->lock_fn == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    if (locked == 0) {
        lock_server_on_lock_callback_args args{};
        const vel_error_t err = s->lock_fn(s, &args);
        if (err == VEL_ERR_SUCCESS) {
            s->locked = 0;
            s->pin_known = false;
            sodium_memzero(s->pin, sizeof s->pin);
        }
        return err;
    }
    // Adopting the flag without the PIN would check a later unlock against
    // a stale one: the sealed PIN must open.
    uint8_t pin[LOCK_PIN_LENGTH];
    if (sealed == nullptr || !s->nonce_drawn ||
        lock_key_open_pin(&s->key, s->last_nonce, sealed, pin) != VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDDATA;
    }
    lock_server_on_lock_callback_args args{};
    args.locked = 1;
    std::memcpy(args.record, s->last_nonce, LOCK_NONCE_SIZE);
    std::memcpy(args.record + LOCK_NONCE_SIZE, sealed, LOCK_SEALED_PIN_SIZE);
    const vel_error_t err = s->lock_fn(s, &args);
    sodium_memzero(&args, sizeof args);
    if (err == VEL_ERR_SUCCESS) {
        s->locked = 1;
        s->pin_known = true;
        std::memcpy(s->pin, pin, sizeof pin);
    }
    sodium_memzero(pin, sizeof pin);
    return err;
}

// --- The receive path ---------------------------------------------------------------------

vel_error_t lock_server_handle_datagram(lock_server* s, const vel_sockaddr* from,
                                        const uint8_t* datagram, size_t length,
                                        const uint8_t** answer, size_t* answer_length) {
    if (answer != nullptr) {
        *answer = nullptr;
    }
    if (answer_length != nullptr) {
        *answer_length = 0;
    }
    if (s == nullptr || from == nullptr || datagram == nullptr || answer == nullptr ||
        answer_length == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length > sizeof s->buffer) {
        length = sizeof s->buffer;
    }
    if (datagram != s->buffer) {
        std::memmove(s->buffer, datagram, length);
    }

    pdp_packet_read_info reader{};
    pdp_message_read_info message{};
    uint16_t offset = 0;
    vel_error_t err = pdp_packet_init_read(&reader, s->buffer, static_cast<uint16_t>(length));
    if (err != VEL_ERR_SUCCESS) {
        log_malformed(s, from, "pdp packet init failed\n");
        return err;
    }
    if ((err = pdp_packet_next_message_offset(&reader, &offset, 0)) != VEL_ERR_SUCCESS) {
        log_malformed(s, from, "pdp next message offset failed\n");
        return err;
    }
    if ((err = pdp_packet_read_message(&reader, &message, offset)) != VEL_ERR_SUCCESS) {
        log_malformed(s, from, "pdp read msg failed\n");
        return err;
    }
    request r;
    r.opcode = message.opcode;
    r.request_id = pdp_packet_read_response_request_id(&message);
    if (r.opcode == PDP_OPCODE_LOCK_SETLOCK) {
        r.setlock_read = pdp_read_lock_setlock_request(&message, nullptr, &r.lock_request, r.sealed,
                                                       LOCK_SEALED_PIN_SIZE);
    }

    pdp_packet_write_info w{};
    if (pdp_packet_init_write(&w, s->buffer, sizeof s->buffer) != VEL_ERR_SUCCESS) {
        return VEL_ERR_SUCCESS;  // nothing can be answered
    }
    if (r.opcode == PDP_OPCODE_LOCK_NONCE) {
        answer_nonce(s, from, r, &w);
    } else if (r.opcode == PDP_OPCODE_LOCK_SETLOCK) {
        answer_setlock(s, from, r, &w);
    }
    // Any other opcode is answered with the bare packet head.
    if (w.used != 0) {
        *answer = s->buffer;
        *answer_length = w.used;
    }
    return VEL_ERR_SUCCESS;
}

// --- Tuning and counters ------------------------------------------------------------------

void lock_server_set_clock(lock_server* s, lock_server_clock_fn fn, void* user) {
    if (s != nullptr) {
        s->guessing->clock = fn != nullptr ? fn : monotonic_ms;
        s->guessing->clock_user = fn != nullptr ? user : nullptr;
    }
}

vel_error_t lock_server_set_failure_budget(lock_server* s, uint32_t failures,
                                           uint32_t refill_seconds) {
    if (s == nullptr || failures == 0 || refill_seconds == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    lock_server_guessing* gs = s->guessing;
    gs->budget_size = failures;
    gs->budget_left = failures;
    gs->refill_ms = refill_seconds * 1000ull;
    gs->dry_told = false;
    return VEL_ERR_SUCCESS;
}

uint64_t lock_server_get_pin_checks(const lock_server* s) {
    return s != nullptr ? s->pin_checks : 0;
}
