/*
 * Runs the client end of an encrypted datagram link. A hello with the client's certificate goes
 * out until a sealed session key comes back, an OK is then sent until it is acknowledged, and from
 * there data travels under that key. The event loop drives it: on_socket sorts packets by type and
 * state, one reusable protocol timer carries retries and timeouts, and to_state carries out the
 * transitions. An owner may stop or restart the client from inside a report, so code that runs on
 * after one first compares the generation. Credentials must be loaded before a start, and a device
 * record wins over the enrolment record.
 */
#include "garvel_crypto/crypto_client.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "garvel_crypto/crypto_credentials.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_filesys.h"
#include "platform/vel_interface.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"
#include "platform/vel_wire.h"

namespace {

// The pairs are seconds and microseconds, as ms() fills them, so this is half a second. It is the
// default delay of start_protocol_timer and so spaces both hellos and OKs.
constexpr vel_utime kHelloInterval{0, 500000};
// The pause in the error state before a new round of hellos begins.
constexpr vel_utime kErrorRetry{5, 0};
constexpr vel_utime kKeepalivePeriod{1, 0};
// Restarted by each data packet that opens and by each server keepalive; when it runs out the link
// counts as dead.
constexpr vel_utime kKeepaliveTimeout{5, 0};
constexpr vel_utime kReactivate{1, 0};
// The counter starts at 0 and is tested with >=: hellos go out at counts 0, 1 and 2, and the
// fourth timer run, at count 3, gives up about 1.5 s after the first hello.
constexpr uint8_t kHelloAttempts = 3;
// The counter starts at 1 here and is tested with >: OKs go out at counts 1 and 2, and count 3
// gives up. The different start and comparison belong together, so change them as a pair.
constexpr uint8_t kOkAttempts = 2;

// The last N nonces seen, oldest overwritten first.
template <size_t N>
struct NonceRing {
    uint8_t nonces[N][CRYPTO_NONCE_SIZE];
    // How many slots hold a nonce, at most N; next is the slot that will be written, which is the
    // oldest one once the ring is full.
    size_t count;
    size_t next;

    // Looks only at the filled slots, so the zeroes of a fresh ring do not match an all-zero
    // nonce. Order does not matter for the answer.
    bool contains(const uint8_t* nonce) const {
        for (size_t i = 0; i < count; ++i) {
            if (std::memcmp(nonces[i], nonce, CRYPTO_NONCE_SIZE) == 0) {
                return true;
            }
        }
        return false;
    }
    // Does not look for duplicates; callers ask contains() first. With N = 64, the 64th add brings
    // next back to 0 and count to 64, and the 65th overwrites slot 0, the oldest, while count
    // stays at 64.
    void add(const uint8_t* nonce) {
        std::memcpy(nonces[next], nonce, CRYPTO_NONCE_SIZE);
        next = (next + 1) % N;
        count = std::min(count + 1, N);
    }
    // Leaves the bytes where they are: with count at 0, contains() no longer reads them.
    void clear() {
        count = 0;
        next = 0;
    }
};

}  // namespace

// One step of the protocol, run by the protocol timer when it expires.
typedef void (*crypto_client_proto_fn)(crypto_client* client);

// One link with all its state. The client owns both timers, the socket and any queued error
// transition; env is borrowed and must outlive it, because deletion still needs the loop and the
// log.
struct crypto_client {
    // Handed back as the first argument of both callbacks; set at each start.
    void* owner = nullptr;
    vel_env* env = nullptr;
    vel_socket_t socket = VEL_SOCKET_INVALID;
    vel_sockaddr server_address{};
    // The family decides whether start_socket binds at all: VEL_AF_UNSPEC leaves the choice of
    // source address to the system.
    vel_sockaddr bind_address{};
    crypto_client_event_fn event_fn = nullptr;
    crypto_client_recv_fn recv_fn = nullptr;
    // Shared by hello retries, OK retries, the keepalive timeout, the pauses after an error or
    // abort, and socket retries. Arming it for one of these replaces whatever it was waiting for.
    vel_timer_event* protocol_timer = nullptr;
    vel_timer_event* keepalive_timer = nullptr;
    crypto_client_proto_fn protocol_fn = nullptr;
    const char* protocol_fn_name = "";
    // Set once file paths have been given, even if loading them failed; provisioned below tells
    // whether an enrolment record was really loaded.
    bool has_context = false;
    std::string enrol_file;
    std::string device_key_file;
    // Means something only while async_error_pending is true.
    uint32_t async_error_handle = 0;
    bool async_error_pending = false;
    crypto_client_internal_state state = CRYPTO_CLIENT_INIT;
    uint8_t packet_counter = 0;
    // Attempts made in the current round. Hello rounds start it at 0 and OK rounds at 1, as their
    // limits expect.
    uint8_t attempt_counter = 0;
    uint8_t kind = CRYPTO_CREDENTIALS_NONE;
    // Set when a send fails with connection refused; on_socket then lets its next wake-up pass
    // without reading.
    bool skip_next_receive = false;
    bool provisioned = false;
    uint8_t cert[CRYPTO_CERT_SIZE] = {};
    // Has two uses: the private half for keys sealed to a certificate, and the shared symmetric
    // key for session keys of the secret type.
    uint8_t secret_key[CRYPTO_KEY_SIZE] = {};
    // Filled when a session key packet opens, and wiped on leaving the active state and on every
    // stop.
    uint8_t session_key[CRYPTO_KEY_SIZE] = {};
    // Kept even when a device record is in use, because its issuer id and public key are what the
    // server's certificate is checked against.
    crypto_enrolment enrolment{};
    pelix_instance_id instance_id{};
    uint8_t subject_id[CRYPTO_UUID_SIZE] = {};
    uint8_t hello_identity = 0;  // 1 by instance id, 2 by subject id
    // Each state goes to the owner once, however often it is entered.
    crypto_state_t reported = CRYPTO_STATE_NONE;
    // Counts starts and stops, so that a transition whose report let the
    // owner stop or restart the client goes no further.
    uint32_t generation = 0;
    uint32_t backoff_first_ms = CRYPTO_CLIENT_ABORT_BACKOFF_FIRST_MS;
    uint32_t backoff_max_ms = CRYPTO_CLIENT_ABORT_BACKOFF_MAX_MS;
    // The wait the next abort will cost. It grows with each abort and falls back to the first
    // value when the link becomes active; a stop leaves it as it is.
    uint32_t backoff_next_ms = CRYPTO_CLIENT_ABORT_BACKOFF_FIRST_MS;
    // Session keys are remembered across sessions; data nonces for the session.
    NonceRing<64> key_nonces{};
    NonceRing<256> data_nonces{};
    // Apart, so that an answer sent from inside the receive callback cannot
    // overwrite the message being delivered. One byte more than a packet
    // tells an oversized datagram from one that fits.
    uint8_t tx[CRYPTO_PACKET_MAX] = {};
    uint8_t rx[CRYPTO_PACKET_MAX + 1] = {};
};

namespace {

_vel_log* log_of(const crypto_client* c) {
    return c->env != nullptr ? c->env->log : nullptr;
}

vel_event_loop* loop_of(const crypto_client* c) {
    return c->env != nullptr ? c->env->event_loop : nullptr;
}

const char* error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "?";
}

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 gives {1, 500000}.
vel_utime ms(uint32_t milliseconds) {
    return vel_utime{static_cast<int64_t>(milliseconds / 1000),
                     static_cast<int32_t>((milliseconds % 1000) * 1000)};
}

const char* state_name(crypto_client_internal_state s) {
    switch (s) {
        case CRYPTO_CLIENT_INIT:
            return "init";
        case CRYPTO_CLIENT_WAIT_HELLO:
            return "wait_hello";
        case CRYPTO_CLIENT_WAIT_OK:
            return "wait_ok";
        case CRYPTO_CLIENT_ACTIVE:
            return "active";
        case CRYPTO_CLIENT_ERROR:
            return "error";
        case CRYPTO_CLIENT_ABORT:
            return "abort";
    }
    return "?";
}

// Declared ahead because the transitions arm timers whose steps in turn make transitions.
void to_state(crypto_client* c, crypto_client_internal_state next);
void async_error_fn(int cause, vel_event_loop* loop, uint32_t handle, void* user);
void send_hello(crypto_client* c);
void start_socket(crypto_client* c);

// Reports a state once; false when the owner stopped or restarted the
// client from inside the report, so the caller must go no further.
bool report(crypto_client* c, crypto_state_t s) {
    // Hello retries come through here each time, and this is what keeps the owner from hearing of
    // them again.
    if (s == c->reported) {
        return true;
    }
    // Recorded before the callback runs, so that a nested report of the same state stays silent,
    // and so that the reset done by a stop inside the callback is not overwritten afterwards.
    c->reported = s;
    uint32_t generation = c->generation;
    if (c->event_fn != nullptr) {
        c->event_fn(c->owner, s);
    }
    // This reads the client after the callback has returned, so an owner may stop or restart it in
    // there but must not delete it.
    return generation == c->generation;
}

// The credentials in use decide what the owner hears while there is no session: a device record
// gives ENROLLING, anything else CONNECTING.
crypto_state_t connecting_state(const crypto_client* c) {
    return c->kind == CRYPTO_CREDENTIALS_DEVICE ? CRYPTO_STATE_ENROLLING : CRYPTO_STATE_CONNECTING;
}

// --- The protocol timer: one callback at a time ---------------------------------------------

void dummy_function(crypto_client* c) {
    // Stands in protocol_fn from creation until the first real step is set, so on_protocol_timer
    // can call the pointer without a null test.
    vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s: Unexpected", "crypto_client_dummy_function");
}

void on_protocol_timer(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* c = static_cast<crypto_client*>(vel_timer_event_user(timer));
    // The timer fires once per arming, so a step that wants to run again must arm it again itself.
    c->protocol_fn(c);
}

void set_proto_fn(crypto_client* c, crypto_client_proto_fn fn, const char* name) {
    // Replacing a step that is still waiting is allowed and only noted in the log; the old step
    // will not run.
    if (vel_timer_event_is_active(c->protocol_timer) && c->protocol_fn != fn) {
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: overwrite protocol fn from %s -> %s",
                "crypto_client_set_proto_fn", c->protocol_fn_name, name);
    }
    c->protocol_fn = fn;
    c->protocol_fn_name = name;
}

// Sets the step first and then arms the timer for a single run. A timer that is already waiting
// starts over with the new delay.
void start_protocol_timer(crypto_client* c, crypto_client_proto_fn fn, const char* name,
                          const vel_utime& delay = kHelloInterval) {
    set_proto_fn(c, fn, name);
    if (vel_timer_event_update_single(c->protocol_timer, nullptr, &delay) != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: cannot arm the protocol timer for %s",
                "crypto_client_start_protocol_timer_with_timeout", name);
    }
}

void stop_protocol_timer(crypto_client* c) {
    (void)vel_timer_event_stop(c->protocol_timer);  // a reusable timer always stops
    // The starting count for send_ok. A hello round needs 0 instead, which is why
    // start_hello_timer has to come after this call and not before it.
    c->attempt_counter = 1;
}

// Begins a full round: the first hello goes out after the delay, with all its attempts still to
// come.
void start_hello_timer(crypto_client* c, const vel_utime& delay) {
    start_protocol_timer(c, send_hello, "crypto_client_send_hello", delay);
    c->attempt_counter = 0;
}

// --- Sending ----------------------------------------------------------------------------------

vel_error_t send_tx(crypto_client* c, size_t length) {
    // An in-out value: the buffer length going in, the bytes really sent coming out. A datagram
    // cut short is of no use to the receiver, so that counts as an error too.
    size_t sent = length;
    vel_error_t err = vel_socket_send(c->socket, c->tx, &sent);
    if (err == VEL_ERR_SUCCESS && sent != length) {
        err = VEL_ERR_TRUNCATED;
    }
    return err;
}

// Builds a packet that is only a header, with the header's own size as its length. It overwrites
// the start of tx, so nothing may be kept there between sends.
vel_error_t send_control(crypto_client* c, uint8_t type) {
    vel_error_t err = crypto_header_write(c->tx, sizeof c->tx, CRYPTO_HEADER_SIZE, type);
    return err == VEL_ERR_SUCCESS ? send_tx(c, CRYPTO_HEADER_SIZE) : err;
}

void send_keepalive(crypto_client* c) {
    ++c->packet_counter;
    vel_error_t err = send_control(c, CRYPTO_PACKET_KEEPALIVE);
    // A lost keepalive changes no state: the recurring timer sends another one a second later, and
    // a dead link shows itself through the keepalive timeout.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: send %s\n", "crypto_client_send_ka",
                error_name(err));
    }
}

void on_keepalive_timer(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    send_keepalive(static_cast<crypto_client*>(vel_timer_event_user(timer)));
}

// Both the first hello and its retries: it arms the timer for itself and counts up, until either
// another packet changes the state or the attempts run out.
void send_hello(crypto_client* c) {
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s retry %d\n", "crypto_client_send_hello",
            c->attempt_counter);
    // The error state arms its own, longer pause with the count back at 0, so giving up here leads
    // to a later round.
    if (c->attempt_counter >= kHelloAttempts) {
        to_state(c, CRYPTO_CLIENT_ERROR);
        return;
    }
    // The buffer still holds the previous packet, so the hello's area is cleared before it is
    // filled.
    std::memset(c->tx, 0, CRYPTO_HELLO_SUBJECT_SIZE);
    size_t length = 0;
    // At most one of the two identity pointers is non-null, as chosen by crypto_client_start.
    vel_error_t err = crypto_hello_write(
        c->tx, sizeof c->tx, c->kind, c->hello_identity == 1 ? &c->instance_id : nullptr,
        c->hello_identity == 2 ? c->subject_id : nullptr, c->cert, &length);
    // Must come before the timer is armed: if the owner stopped the client in the report, arming
    // it now would set a stopped client going again.
    if (!report(c, connecting_state(c))) {
        return;
    }
    // Armed before the send, so that a hello that could not be built or sent is still followed by
    // another try.
    start_protocol_timer(c, send_hello, "crypto_client_send_hello");
    ++c->attempt_counter;
    if (err == VEL_ERR_SUCCESS) {
        err = send_tx(c, length);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: send %s\n", "crypto_client_send_hello",
                error_name(err));
        return;
    }
    // Only now are session key packets accepted. On a retry the state is already this one and the
    // call does nothing.
    to_state(c, CRYPTO_CLIENT_WAIT_HELLO);
}

// Sends the OK and arms its own repetition. It relies on stop_protocol_timer having set the count
// to 1 beforehand.
void send_ok(crypto_client* c) {
    if (c->attempt_counter > kOkAttempts) {
        to_state(c, CRYPTO_CLIENT_ERROR);
        return;
    }
    // As with the hello, arming comes first, so a failed send is simply covered by the next
    // attempt.
    start_protocol_timer(c, send_ok, "crypto_client_ok_event");
    ++c->attempt_counter;
    vel_error_t err = send_control(c, CRYPTO_PACKET_OK);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: send %s\n", "crypto_client_send_ok",
                error_name(err));
    }
}

// Runs only if nothing re-armed the protocol timer in time, since each sign of life pushes it back
// by the full timeout.
void keepalive_timeout(crypto_client* c) {
    vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s: nothing from the domain manager for %d s",
            "crypto_client_ka_timeout_event", static_cast<int>(kKeepaliveTimeout.seconds));
    to_state(c, CRYPTO_CLIENT_ERROR);
}

// In the active state the protocol timer has no retries to drive and serves as the watchdog;
// calling this again restarts its five seconds.
void update_keepalive(crypto_client* c) {
    start_protocol_timer(c, keepalive_timeout, "crypto_client_ka_timeout_event", kKeepaliveTimeout);
}

// --- The error transition, after the socket phase ----------------------------------------------

void discard_async_error(crypto_client* c) {
    // A real transition or a stop overtakes a queued error. Left in the queue, the error would
    // later throw the client out of the state it had just reached.
    if (!c->async_error_pending) {
        return;
    }
    c->async_error_pending = false;
    vel_log(log_of(c), VEL_LOGLEVEL_NOTICE, "%s: discarding transition to error state",
            "crypto_client_to_state");
    (void)vel_event_loop_postproc_remove(loop_of(c), c->async_error_handle, async_error_fn, c);
    c->async_error_handle = 0;  // gone either way: removed now or already run
}

void async_error_fn(int cause, vel_event_loop*, uint32_t handle, void* user) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* c = static_cast<crypto_client*>(user);
    // Only the callback that is still pending under this very handle may act; one that was
    // discarded meanwhile must not cause a transition.
    if (!c->async_error_pending || handle != c->async_error_handle) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "unhandled %s\n", "crypto_client_async_error_fn");
        return;
    }
    // Cleared before to_state, which would otherwise take this running callback for one still
    // queued and try to remove it.
    c->async_error_pending = false;
    c->async_error_handle = 0;
    to_state(c, CRYPTO_CLIENT_ERROR);
}

// Puts the error transition off until the loop's post-processing, so that the owner's report does
// not run inside its own call to crypto_client_sendmsg or in the middle of a socket event.
void async_error(crypto_client* c) {
    // Several failures before the callback runs lead to one transition.
    if (c->async_error_pending) {
        return;
    }
    vel_error_t err =
        vel_event_loop_postproc_add(loop_of(c), &c->async_error_handle, async_error_fn, c);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: cannot schedule the error state: %s",
                "crypto_client_async_error", error_name(err));
        return;
    }
    // Set only once the callback is really queued, so a failed attempt does not block the next
    // one.
    c->async_error_pending = true;
}

// --- States -----------------------------------------------------------------------------------

void to_state(crypto_client* c, crypto_client_internal_state next) {
    // Entering the same state again does nothing. An abort repeated during the back-off therefore
    // neither restarts the wait nor doubles it.
    if (c->state == next) {
        return;
    }
    discard_async_error(c);
    const crypto_client_internal_state previous = c->state;
    // Changed before any report, so an owner that asks for the internal state or tries to send
    // from its callback meets the new state.
    c->state = next;
    _vel_log* log = log_of(c);
    if (previous == CRYPTO_CLIENT_INIT || previous == CRYPTO_CLIENT_WAIT_HELLO ||
        previous == CRYPTO_CLIENT_WAIT_OK) {
        vel_log(log, VEL_LOGLEVEL_DEBUG, "%s: leaving %s for %s", "crypto_client_to_state",
                state_name(previous), state_name(next));
    }
    const uint32_t generation = c->generation;
    // Leaving an active link means the key is finished: keepalives stop and the key is wiped
    // before the owner hears anything. The owner is told of connecting or enrolling first, and of
    // the error or abort after that.
    if (previous == CRYPTO_CLIENT_ACTIVE) {
        (void)vel_timer_event_stop(c->keepalive_timer);  // a reusable timer always stops
        sodium_memzero(c->session_key, sizeof c->session_key);
        if (!report(c, connecting_state(c))) {
            return;
        }
    }
    // The report above may have stopped the client or led to another transition. The generation
    // shows the first and the state the second; in either case the actions below belong to a state
    // that no longer holds.
    if (generation != c->generation || c->state != next) {
        return;
    }
    const bool device = c->kind == CRYPTO_CREDENTIALS_DEVICE;
    switch (next) {
        case CRYPTO_CLIENT_WAIT_HELLO:
            vel_log(log, VEL_LOGLEVEL_INFO, "%s %s\n", "crypto_client_to_state",
                    device ? "enrolling" : "connecting");
            (void)report(c, connecting_state(c));
            break;
        case CRYPTO_CLIENT_ACTIVE:
            vel_log(log, VEL_LOGLEVEL_INFO, "%s %s\n", "crypto_client_to_state",
                    device ? "active enrol" : "active");
            // The first run comes a full period from now; on_socket sends one keepalive by hand to
            // cover the gap.
            if (vel_timer_event_update_recurring(c->keepalive_timer, nullptr, &kKeepalivePeriod) !=
                VEL_ERR_SUCCESS) {
                vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot arm the keepalive timer",
                        "crypto_client_to_state");
            }
            // The timeout must run from the first moment, or a server that falls silent right
            // after its acknowledgement would go unnoticed.
            update_keepalive(c);
            // Only a link that became active resets the back-off, so aborts that keep interrupting
            // the handshake go on lengthening the wait.
            c->backoff_next_ms = c->backoff_first_ms;
            (void)report(c, device ? CRYPTO_STATE_ACTIVE_ENROLLED : CRYPTO_STATE_ACTIVE_UNENROLLED);
            break;
        case CRYPTO_CLIENT_ERROR:
            // The order matters three times: stopping sets the count to 1, arming the hello sets
            // it to 0, and the report comes last because the owner may stop the client in it and
            // nothing may arm a timer after that.
            stop_protocol_timer(c);
            start_hello_timer(c, kErrorRetry);
            (void)report(c, CRYPTO_STATE_ERROR);
            break;
        case CRYPTO_CLIENT_ABORT: {
            // Anyone on the path can send an abort: it costs a back-off, not the link.
            const uint32_t wait = c->backoff_next_ms;
            // Doubles up to the maximum. Comparing with half the maximum first keeps wait * 2 from
            // overflowing. With a first wait of 1000 and a maximum of 5000 the waits are 1000,
            // 2000, 4000, then 5000, as 4000 is above 2500.
            c->backoff_next_ms = std::min(
                c->backoff_max_ms, wait > c->backoff_max_ms / 2 ? c->backoff_max_ms : wait * 2);
            vel_log(log, VEL_LOGLEVEL_WARNING,
                    "%s: aborted by the domain manager, hello again in %u ms",
                    "crypto_client_to_state", wait);
            stop_protocol_timer(c);
            start_hello_timer(c, ms(wait));
            (void)report(c, CRYPTO_STATE_ABORT);
            break;
        }
        // Nothing to arm: send_ok has already set its own retry before WAIT_OK is entered, and
        // INIT is set directly by stop_internal.
        case CRYPTO_CLIENT_INIT:
        case CRYPTO_CLIENT_WAIT_OK:
            break;
    }
}

// --- Receiving ----------------------------------------------------------------------------------

bool open_session_key(crypto_client* c, const crypto_session_key_packet& p,
                      uint8_t key[CRYPTO_KEY_SIZE]) {
    _vel_log* log = log_of(c);
    // With the public type the sender proves itself by a certificate. That is checked against the
    // enrolment's issuer before the public key inside it is used, since a box that opens shows
    // only that its sender holds the matching private key.
    if (p.type == CRYPTO_PACKET_SESSION_KEY_PUBLIC) {
        crypto_cert_check check =
            crypto_cert_verify(p.cert, c->enrolment.issuer_id, c->enrolment.issuer_public_key);
        if (check == CRYPTO_CERT_WRONG_ISSUER) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: invalid kvr cert - invalid issuer\n",
                    "crypto_client_validate_cert");
            return false;
        }
        if (check != CRYPTO_CERT_VALID) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: invalid kvr cert\n",
                    "crypto_client_validate_cert");
            return false;
        }
        // Opened with the sender's public key and our private one; a non-zero result means that
        // the MAC did not match.
        if (crypto_box_open_detached(key, p.sealed_key, p.mac, CRYPTO_KEY_SIZE, p.nonce,
                                     p.cert + CRYPTO_CERT_PUBLIC_KEY_OFFSET, c->secret_key) != 0) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot decrypt session key\n",
                    "crypto_client_validate_cert");
            return false;
        }
        return true;
    }
    // The secret type carries no certificate that is checked here: knowing the shared key is the
    // proof, and the MAC tests it.
    if (crypto_secretbox_open_detached(key, p.sealed_key, p.mac, CRYPTO_KEY_SIZE, p.nonce,
                                       c->secret_key) != 0) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot decrypt session key\n",
                "crypto_client_decrypt_key");
        return false;
    }
    return true;
}

// Takes a session key and answers with an OK. Until the key has opened, nothing in the client
// changes, so the hello round continues undisturbed after a bad packet.
void on_session_key(crypto_client* c, uint8_t type, size_t length) {
    crypto_session_key_packet p{};
    uint8_t key[CRYPTO_KEY_SIZE];
    bool opened = false;
    if (crypto_session_key_packet_read(c->rx, length, &p) == VEL_ERR_SUCCESS) {
        // A repeated packet would open just as well as the first time and bring an old session key
        // back, so it is turned away before any decryption.
        if (c->key_nonces.contains(p.nonce)) {
            vel_log(log_of(c), VEL_LOGLEVEL_WARNING,
                    "%s: session key %d with a nonce seen before, dropped", "crypto_client_recv_fn",
                    type);
            return;
        }
        opened = open_session_key(c, p, key);
    }
    if (!opened) {
        // The hello cycle goes on: a packet anyone could have sent must not
        // end it, nor earn an OK.
        sodium_memzero(key, sizeof key);
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: invalid cert %d", "crypto_client_recv_fn",
                type);
        return;
    }
    // Remembered only after the key opened, so packets that fail cannot push good nonces out of
    // the ring.
    c->key_nonces.add(p.nonce);
    std::memcpy(c->session_key, key, sizeof key);
    sodium_memzero(key, sizeof key);
    // The stored nonces belong to packets under the previous key, which the new key does not open,
    // so the whole ring is free for this session.
    c->data_nonces.clear();
    // Ends the hello round and sets the count to 1, from which send_ok starts; it must come before
    // send_ok, whose retry uses the same timer.
    stop_protocol_timer(c);
    const uint32_t generation = c->generation;
    send_ok(c);
    if (generation == c->generation) {
        to_state(c, CRYPTO_CLIENT_WAIT_OK);
    }
}

// Checks in rising order of cost: the layout, then the nonce, then the MAC. A packet that fails
// any of them is dropped without touching the session or the timeout.
void on_data(crypto_client* c, size_t length) {
    crypto_data_packet p{};
    vel_error_t err = crypto_data_packet_read(c->rx, length, &p);
    if (err == VEL_ERR_TRUNCATED) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: packet truncated", "crypto_client_recv_fn");
        return;
    }
    if (err != VEL_ERR_SUCCESS) {
        return;
    }
    if (c->data_nonces.contains(p.nonce)) {
        vel_log(log_of(c), VEL_LOGLEVEL_WARNING,
                "%s: data packet with a nonce seen before, dropped", "crypto_client_recv_fn");
        return;
    }
    // The plain text is written within the receive buffer, behind the header, nonce and MAC, so no
    // second buffer is needed.
    uint8_t* message = c->rx + CRYPTO_DATA_OVERHEAD;
    if (crypto_secretbox_open_detached(message, p.sealed, p.mac, p.sealed_length, p.nonce,
                                       c->session_key) != 0) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: packet corrupted", "crypto_client_recv_fn");
        return;
    }
    // Added only once the MAC has matched, for the same reason as with session keys: junk must not
    // displace real entries.
    c->data_nonces.add(p.nonce);
    // Done before the callback, which may stop the client; re-arming the timer after that would
    // bring a stopped client back to life.
    update_keepalive(c);
    if (c->recv_fn != nullptr) {
        // The message lies in rx and is good only during the callback, because the next datagram
        // overwrites it. The MAC is kept apart, so the plain length equals the sealed length.
        c->recv_fn(c->owner, message, p.sealed_length);
    }
}

void on_socket(int cause, int, vel_socket_event_type, void* user) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* c = static_cast<crypto_client*>(user);
    // The refusal was already handled as a failed send, so the wake-up that follows it is not
    // treated as a second fault.
    if (c->skip_next_receive) {
        c->skip_next_receive = false;
        return;
    }
    size_t length = sizeof c->rx;
    vel_error_t err = vel_socket_recv(c->socket, c->rx, &length);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: recvfrom  %s", "crypto_client_recv_fn",
                error_name(err));
        // TIMEDOUT is a wake-up with nothing waiting, not a fault of the link.
        if (err != VEL_ERR_DONE && err != VEL_ERR_INTERRUPTED && err != VEL_ERR_ALREADY &&
            err != VEL_ERR_TIMEDOUT) {
            // Deferred, so that the transition and its report do not run inside the handler of the
            // socket they concern.
            async_error(c);
        }
        return;
    }
    crypto_header h{};
    // The buffer is one byte longer than a packet, so a length above the maximum means the
    // datagram was too big and may have been cut.
    if (length > CRYPTO_PACKET_MAX || crypto_header_read(c->rx, length, &h) != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_WARNING,
                "%s: dropped a datagram of %zu bytes without a valid header",
                "crypto_client_recv_fn", length);
        return;
    }
    switch (h.type) {
        case CRYPTO_PACKET_DATA:
            // Before the active state the key has not been confirmed by the server, and after it
            // the key is wiped, so data is ignored in both cases.
            if (c->state == CRYPTO_CLIENT_ACTIVE) {
                on_data(c, length);
            }
            break;
        case CRYPTO_PACKET_SESSION_KEY_SECRET:
        case CRYPTO_PACKET_SESSION_KEY_PUBLIC:
            // Accepted only while a hello is open; a late or doubled answer cannot change the key
            // of a session that is already under way.
            if (c->state == CRYPTO_CLIENT_WAIT_HELLO) {
                on_session_key(c, h.type, length);
            }
            break;
        case CRYPTO_PACKET_OK_ACK:
            if (c->state == CRYPTO_CLIENT_WAIT_OK) {
                // Must come before to_state, which arms the keepalive timeout on this same timer;
                // stopping it afterwards would switch the watchdog off.
                stop_protocol_timer(c);
                const uint32_t generation = c->generation;
                to_state(c, CRYPTO_CLIENT_ACTIVE);
                // The report of the active state may have stopped the client, which also closes
                // the socket, so both the generation and the state are checked before sending.
                if (generation == c->generation && c->state == CRYPTO_CLIENT_ACTIVE) {
                    send_keepalive(c);
                }
            }
            break;
        case CRYPTO_PACKET_SERVER_KEEPALIVE:
            if (c->state == CRYPTO_CLIENT_ACTIVE) {
                update_keepalive(c);
            }
            break;
        case CRYPTO_PACKET_ABORT:
            // Taken in every state; to_state ignores it if a back-off is already running.
            to_state(c, CRYPTO_CLIENT_ABORT);
            break;
        default:
            break;
    }
}

// --- The socket ---------------------------------------------------------------------------------

void close_socket(crypto_client* c) {
    // Makes a stop before any start, or a second stop, harmless.
    if (!vel_socket_is_valid(c->socket)) {
        return;
    }
    // A null callback takes the socket out of the loop. This comes before the close, since the
    // system may give the same descriptor number to another socket straight away.
    vel_error_t err =
        vel_event_loop_socket_update(loop_of(c), c->socket, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                     VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: failed to remove socket from loop",
                "crypto_client_stop");
    }
    (void)vel_socket_close(&c->socket);  // the descriptor is released whatever close says
}

// The protocol timer's step for trying the whole socket set-up again after it failed.
void reactivate(crypto_client* c) {
    start_socket(c);
}

// Each step runs only if the ones before it succeeded, so all failures meet at one place, where
// the socket is closed and another try is set for a second later. The caller gets no error.
void start_socket(crypto_client* c) {
    static const char* const kName = "activate_socket";
    _vel_log* log = log_of(c);
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_error_t err = vel_socket_init_datagram(&s, VEL_AF_INET);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Socket init failed: %s (%d)", kName, error_name(err),
                static_cast<int>(err));
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_socket_set_blocking(s, 0);
    }
    if (err == VEL_ERR_SUCCESS && c->bind_address.family != VEL_AF_UNSPEC) {
        err = vel_socket_bind(s, &c->bind_address);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Socket bind failed: %s (%d)", kName,
                    error_name(err), static_cast<int>(err));
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        char host[32];
        vel_log(log, VEL_LOGLEVEL_INFO, "%s: Proxy server Address is %s and port %d", kName,
                vel_sockaddr_host_str(&c->server_address, host, sizeof host),
                static_cast<int>(vel_sockaddr_port(&c->server_address)));
        // Connecting a datagram socket sends nothing: it fixes the peer, so that plain sends go
        // there and datagrams from other addresses are not delivered.
        err = vel_socket_connect(s, &c->server_address);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Failed to connect client socket: %s (%d)", kName,
                    error_name(err), static_cast<int>(err));
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_socket_update(loop_of(c), s, VEL_SOCKET_EVENT_READ, on_socket, c,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: failed to add socket to loop: %s (%d)", kName,
                    error_name(err), static_cast<int>(err));
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        (void)vel_socket_close(&s);  // it was never handed out
        start_protocol_timer(c, reactivate, "crypto_client_reactivate_event", kReactivate);
        return;
    }
    c->socket = s;
    // A delay of 10 to 19 ms, as randombytes_uniform(10) gives 0 to 9. The hello, and with it the
    // first report, thus comes from the loop and not from within crypto_client_start.
    start_hello_timer(c, ms(10 + randombytes_uniform(10)));
}

// Returns the client to its resting state without a report to the owner. Both timers must exist.
// Credentials, callbacks, remembered key nonces and the back-off are kept for the next start.
void stop_internal(crypto_client* c) {
    stop_protocol_timer(c);
    (void)vel_timer_event_stop(c->keepalive_timer);  // a reusable timer always stops
    discard_async_error(c);
    close_socket(c);
    c->state = CRYPTO_CLIENT_INIT;
    // Lets the next session report every state afresh, including the one that was last reported
    // before the stop.
    c->reported = CRYPTO_STATE_NONE;
    c->skip_next_receive = false;
    // Tells any function still waiting for a report to return that its work has been overtaken.
    ++c->generation;
    sodium_memzero(c->session_key, sizeof c->session_key);
}

// --- Credentials --------------------------------------------------------------------------------

void forget_credentials(crypto_client* c) {
    // Wipes what was loaded and clears the flags that depend on it, so a reload that fails later
    // cannot leave an old key in use.
    sodium_memzero(c->cert, sizeof c->cert);
    sodium_memzero(c->secret_key, sizeof c->secret_key);
    sodium_memzero(&c->enrolment, sizeof c->enrolment);
    c->kind = CRYPTO_CREDENTIALS_NONE;
    c->provisioned = false;
}

// Fills the certificate and key from the device record. Any result other than success sends the
// caller back to the enrolment record, so the exact error matters little.
vel_error_t load_device_record(crypto_client* c) {
    _vel_log* log = log_of(c);
    if (c->device_key_file.empty()) {
        return VEL_ERR_NOTFOUND;
    }
    uint8_t record[CRYPTO_DEVICE_RECORD_SIZE];
    size_t length = 0;
    std::string refusal;
    vel_error_t err =
        crypto_file_read(c->device_key_file.c_str(), record, sizeof record, &length, &refusal);
    if (err == VEL_ERR_ACCES) {
        // Another user's file, or a link to one, would put their key in the
        // device's hello: the enrolment record is used instead.
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s refused: %s\n",
                "crypto_client_reload_credentials", c->device_key_file.c_str(), refusal.c_str());
    }
    if (err == VEL_ERR_SUCCESS && length != sizeof record) {
        err = VEL_ERR_SYSTEM;  // a short file
    }
    if (err != VEL_ERR_SUCCESS) {
        // The buffer may already hold part of a key, even when the read failed.
        sodium_memzero(record, sizeof record);
        return err == VEL_ERR_NOTFOUND || err == VEL_ERR_ACCES ? VEL_ERR_SYSTEM : err;
    }
    // Reading at offset 8 relies on the length check above, which has refused short files.
    vel_log(log, VEL_LOGLEVEL_DEBUG, "%s offset=%d\n", "crypto_client_reload_credentials",
            static_cast<int>(vel_load_be32(record + 8)));
    crypto_device_credentials creds{};
    crypto_record_fault fault = CRYPTO_RECORD_OK;
    err = crypto_device_record_read(record, length, &creds, &fault);
    sodium_memzero(record, sizeof record);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_INFO, "%s: %s\n", "crypto_client_reload_credentials",
                crypto_record_fault_to_string(fault));
        return err;
    }
    vel_log(log, VEL_LOGLEVEL_INFO, "%s: loading device cert", "crypto_client_reload_credentials");
    // Copied only after the record has been accepted, so a faulty one leaves the client's fields
    // as they were.
    std::memcpy(c->cert, creds.cert, sizeof c->cert);
    std::memcpy(c->secret_key, creds.secret_key, sizeof c->secret_key);
    sodium_memzero(&creds, sizeof creds);
    c->kind = CRYPTO_CREDENTIALS_DEVICE;
    return VEL_ERR_SUCCESS;
}

// Starts from nothing and loads the enrolment record, then the device record if there is one. A
// missing enrolment file is not an error: it returns success with provisioned false, and
// crypto_client_start refuses later.
vel_error_t reload_credentials(crypto_client* c) {
    static const char* const kName = "crypto_client_reload_credentials";
    _vel_log* log = log_of(c);
    forget_credentials(c);
    if (c->enrol_file.empty()) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: no enrolment file set: the domain link is off",
                kName);
        return VEL_ERR_SUCCESS;
    }
    crypto_record_fault fault = CRYPTO_RECORD_OK;
    std::string refusal;
    vel_error_t err =
        crypto_enrol_file_load(c->enrol_file.c_str(), &c->enrolment, &fault, &refusal);
    if (err == VEL_ERR_NOTFOUND) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: no enrolment file %s: the domain link is off", kName,
                c->enrol_file.c_str());
        return VEL_ERR_SUCCESS;
    }
    if (err != VEL_ERR_SUCCESS && !refusal.empty()) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Load enrol key failure: %d (%s refused: %s)", kName,
                static_cast<int>(err), c->enrol_file.c_str(), refusal.c_str());
    } else if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Load enrol key failure: %d (%s)", kName,
                static_cast<int>(err),
                fault != CRYPTO_RECORD_OK ? crypto_record_fault_to_string(fault) : error_name(err));
    }
    if (err != VEL_ERR_SUCCESS) {
        // A failed load may have filled part of the enrolment, so everything is wiped once more.
        forget_credentials(c);
        return err;
    }
    // The enrolment is needed even for a device key, as it holds the issuer's public key; a device
    // record alone is not enough.
    c->provisioned = true;
    if (load_device_record(c) != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_INFO, "%s: cannot load device keys - try enrol key", kName);
        // The enrolment record brings its own certificate and key, with which the link can run
        // until a device record is saved.
        std::memcpy(c->cert, c->enrolment.cert, sizeof c->cert);
        std::memcpy(c->secret_key, c->enrolment.secret_key, sizeof c->secret_key);
        c->kind = CRYPTO_CREDENTIALS_ENROL;
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- The interface ------------------------------------------------------------------------------

vel_error_t crypto_client_new(crypto_client** out, vel_env* env) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    if (env == nullptr || env->event_loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Must succeed before any other libsodium call. It returns 1 if the library was already set
    // up, so only a negative value is a failure.
    if (sodium_init() < 0) {
        return VEL_ERR_SYSTEM;
    }
    auto* c = new (std::nothrow) crypto_client;
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    c->env = env;
    c->protocol_fn = dummy_function;
    c->protocol_fn_name = "crypto_client_dummy_function";
    vel_error_t err =
        vel_event_loop_timer_alloc(env->event_loop, on_protocol_timer, c, &c->protocol_timer);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(env->log, VEL_LOGLEVEL_ERROR, "%s: failed to allocate protocol timer: %s (%u)",
                "crypto_client_new", error_name(err), err);
        // Deletion copes with a client that has only some of its timers, so every failure from
        // here on can use it.
        crypto_client_delete(c);
        return err;
    }
    err = vel_event_loop_timer_alloc(env->event_loop, on_keepalive_timer, c, &c->keepalive_timer);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(env->log, VEL_LOGLEVEL_ERROR, "%s: failed to allocate keepalive timer: %s (%u)",
                "crypto_client_new", error_name(err), err);
        crypto_client_delete(c);
        return err;
    }
    (void)vel_timer_event_set_tag(c->protocol_timer, "crypto_client_new", "crypto proto");
    (void)vel_timer_event_set_tag(c->keepalive_timer, "crypto_client_new", "crypto ka");
    *out = c;
    return VEL_ERR_SUCCESS;
}

// Undoes everything and wipes keys and buffers before the memory is released. It must not be
// called from inside the client's own callbacks, which go on using the client when they return.
void crypto_client_delete(crypto_client* client) {
    if (client == nullptr) {
        return;
    }
    // stop_internal needs both timers. A client whose creation broke off has at most one, and only
    // the parts that do not touch a timer are run.
    if (client->protocol_timer != nullptr && client->keepalive_timer != nullptr) {
        stop_internal(client);
    } else {
        discard_async_error(client);
        close_socket(client);
    }
    if (client->protocol_timer != nullptr) {
        (void)vel_timer_event_remove(client->protocol_timer);  // frees it; nothing to undo
    }
    if (client->keepalive_timer != nullptr) {
        (void)vel_timer_event_remove(client->keepalive_timer);
    }
    forget_credentials(client);
    // The buffers may still hold a packet or a decrypted message.
    sodium_memzero(client->tx, sizeof client->tx);
    sodium_memzero(client->rx, sizeof client->rx);
    delete client;
}

vel_error_t crypto_client_set_event_fn(crypto_client* client, crypto_client_event_fn fn) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Null is allowed and turns the reports off; states are still followed and recorded.
    client->event_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_client_set_recv_fn(crypto_client* client, crypto_client_recv_fn fn) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // With null, messages are still decrypted and still count as signs of life, but go nowhere.
    client->recv_fn = fn;
    return VEL_ERR_SUCCESS;
}

// Copies both paths, so the context need not outlive the call. An absent path becomes empty, which
// switches off the enrolment or the device record.
vel_error_t crypto_client_initialise_credentials(crypto_client* client,
                                                 const crypto_client_persist_context* context) {
    if (client == nullptr || context == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    client->enrol_file = context->enrol_file != nullptr ? context->enrol_file : "";
    client->device_key_file = context->device_key_file != nullptr ? context->device_key_file : "";
    client->has_context = true;
    return reload_credentials(client);
}

// Checks that need no change to the client come first, so a refused call there leaves a running
// link alone. Once stop_internal has run, any error leaves the client stopped.
vel_error_t crypto_client_start(crypto_client* client, void* owner,
                                const crypto_client_start_config* config) {
    static const char* const kName = "crypto_client_start";
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    _vel_log* log = log_of(client);
    if (!client->has_context) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: persist_context not set", kName);
        return VEL_ERR_INVALIDSTATE;
    }
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!client->provisioned) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: no enrolment file: the domain link is off", kName);
        return VEL_ERR_NOTSUPPORTED;
    }
    stop_internal(client);
    client->owner = owner;
    client->attempt_counter = 1;
    vel_sockaddr_init_null(&client->bind_address);

    vel_interface iface{};
    bool have_iface = false;
    // The interface is optional. If named, it supplies the source address and, failing other
    // identities, the hardware address.
    if (config->interface_name != nullptr && config->interface_name[0] != '\0') {
        vel_error_t err = vel_interface_get_by_name(&iface, config->interface_name);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot get interface %s: %s", kName,
                    config->interface_name, error_name(err));
            return err;
        }
        if (iface.address.family != VEL_AF_INET || vel_sockaddr_is_zero_addr(&iface.address)) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: interface %s has no IPv4 address", kName,
                    config->interface_name);
            return VEL_ERR_NETDOWN;
        }
        client->bind_address = iface.address;
        (void)vel_sockaddr_set_port(&client->bind_address, 0);  // an IPv4 address takes a port
        have_iface = true;
    }

    // An instance id goes before a subject id, and the hardware address is only the last resort.
    if (config->instance_id != nullptr) {
        client->instance_id = *config->instance_id;
        client->hello_identity = 1;
    } else if (config->subject_id != nullptr) {
        std::memcpy(client->subject_id, config->subject_id, sizeof client->subject_id);
        client->hello_identity = 2;
    } else {
        if (!have_iface || vel_etheraddr_is_zero(iface.hardware_address)) {
            vel_log(log, VEL_LOGLEVEL_ERROR,
                    "%s: no identity: no instance id, subject id or hardware address", kName);
            return VEL_ERR_INVALIDPARAMETER;
        }
        const uint8_t* m = iface.hardware_address;
        // Stretches a six-byte hardware address to eight by putting FF FE in the middle:
        // 02:11:22:33:44:55 becomes 02 11 22 FF FE 33 44 55. The first byte is taken over
        // unchanged.
        const uint8_t id[8] = {m[0], m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
        std::memcpy(client->instance_id.device_id.data, id, sizeof id);
        client->instance_id.instance = 0;
        client->hello_identity = 1;
    }

    vel_log(log, VEL_LOGLEVEL_INFO, "%s: connecting with %s", kName,
            client->kind == CRYPTO_CREDENTIALS_DEVICE ? "device key" : "enrol key");
    vel_error_t err = config->server_address != nullptr
                          ? vel_sockaddr_init(&client->server_address, VEL_AF_INET,
                                              config->server_address, config->port)
                          : VEL_ERR_INVALIDPARAMETER;
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Sockaddr init failure: %s", kName, error_name(err));
        return err;
    }
    // Success below means that the start was accepted, not that there is a socket: a failed set-up
    // is retried by timer.
    start_socket(client);
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_client_stop(crypto_client* client) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // May be called from inside a callback; the raised generation makes the interrupted code
    // return without further steps.
    stop_internal(client);
    return VEL_ERR_SUCCESS;
}

// Builds the packet in tx as header, nonce, MAC and sealed message, in that order, and sends it at
// once. Nothing is queued for later.
vel_error_t crypto_client_sendmsg(crypto_client* client, const void* data, size_t length) {
    static const char* const kName = "crypto_client_sendmsg";
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    _vel_log* log = log_of(client);
    if (client->state != CRYPTO_CLIENT_ACTIVE) {
        vel_log(log, VEL_LOGLEVEL_WARNING,
                "%s: client attempt to send while in internal state %d (not active)", kName,
                static_cast<int>(client->state));
        return VEL_ERR_INVALIDSTATE;
    }
    // Tested before the overhead is added, so that the sum cannot wrap for a huge length.
    if (length > CRYPTO_MESSAGE_MAX) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: a message of %zu bytes does not fit a packet (%zu)",
                kName, length, CRYPTO_MESSAGE_MAX);
        return VEL_ERR_MSGSIZE;
    }
    // An empty message is allowed, even with a null pointer; it goes out as the overhead alone.
    if (data == nullptr && length > 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const size_t size = length + CRYPTO_DATA_OVERHEAD;
    vel_error_t err = crypto_header_write(client->tx, sizeof client->tx,
                                          static_cast<uint16_t>(size), CRYPTO_PACKET_DATA);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    ++client->packet_counter;
    uint8_t* nonce = client->tx + CRYPTO_HEADER_SIZE;
    uint8_t* mac = nonce + CRYPTO_NONCE_SIZE;
    // A fresh random nonce for each message: using one twice under the same key would give away
    // how the two messages relate.
    randombytes_buf(nonce, CRYPTO_NONCE_SIZE);
    crypto_secretbox_detached(client->tx + CRYPTO_DATA_OVERHEAD, mac,
                              static_cast<const uint8_t*>(data), length, nonce,
                              client->session_key);
    err = send_tx(client, size);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: failed to send to KVR: %s (%d), internal state %d msg_len %llu pkt_size=%llu",
                kName, error_name(err), static_cast<int>(err), static_cast<int>(client->state),
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(size));
        if (err == VEL_ERR_CONNREFUSED) {
            client->skip_next_receive = true;
        }
        // The caller gets the error first, while the client still counts as active; the error
        // state and its report follow from the loop.
        async_error(client);
    }
    return err;
}

vel_error_t crypto_client_save_key(crypto_client* client, const void* record, size_t length) {
    static const char* const kName = "crypto_client_save_key";
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    _vel_log* log = log_of(client);
    if (!client->has_context || client->device_key_file.empty()) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: persist_context not set", kName);
        return VEL_ERR_INVALIDSTATE;
    }
    crypto_device_credentials creds{};
    crypto_record_fault fault = CRYPTO_RECORD_OK;
    // Parsed only to test it, and the result is wiped at once. A faulty record must not replace a
    // good one on disk.
    vel_error_t err =
        crypto_device_record_read(static_cast<const uint8_t*>(record), length, &creds, &fault);
    sodium_memzero(&creds, sizeof creds);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: refused a device credential record of %zu bytes: %s",
                kName, length, crypto_record_fault_to_string(fault));
        return err;
    }
    err = crypto_file_replace(client->device_key_file.c_str(), static_cast<const uint8_t*>(record),
                              length);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot write %s: %s", kName,
                client->device_key_file.c_str(), error_name(err));
        return err;
    }
    // Reads the new file back in. The session key is not touched, so a running session carries on
    // and the next hello uses the new certificate.
    return reload_credentials(client);
}

vel_error_t crypto_client_delete_key(crypto_client* client) {
    static const char* const kName = "crypto_client_delete_key";
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!client->has_context || client->device_key_file.empty()) {
        vel_log(log_of(client), VEL_LOGLEVEL_ERROR, "%s: persist_context not set", kName);
        return VEL_ERR_INVALIDSTATE;
    }
    vel_error_t err = vel_filesys_delete_file(client->device_key_file.c_str());
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(client), VEL_LOGLEVEL_WARNING, "%s: cannot delete %s: %s", kName,
                client->device_key_file.c_str(), error_name(err));
    }
    // Runs even if the deletion failed, so that memory matches what is on disk; the deletion's
    // error is the one returned in that case.
    vel_error_t reloaded = reload_credentials(client);
    return err != VEL_ERR_SUCCESS ? err : reloaded;
}

// Tells which credentials are loaded, not whether the link is up.
bool crypto_client_is_conn_enrolled(const crypto_client* client) {
    return client != nullptr && client->kind == CRYPTO_CREDENTIALS_DEVICE;
}

const uint8_t* crypto_client_get_domain_uuid(const crypto_client* client) {
    // Points into the client's own certificate: the bytes change with the next reload of
    // credentials, so a caller that needs them longer must copy them.
    return crypto_client_is_conn_enrolled(client) ? client->cert + CRYPTO_CERT_ISSUER_OFFSET
                                                  : nullptr;
}

const uint8_t* crypto_client_get_subject_uuid(const crypto_client* client) {
    return crypto_client_is_conn_enrolled(client) ? client->cert + CRYPTO_CERT_SUBJECT_OFFSET
                                                  : nullptr;
}

vel_error_t crypto_client_set_abort_backoff(crypto_client* client, uint32_t first_ms,
                                            uint32_t max_ms) {
    // A first wait of 0 is refused because doubling would leave it at 0 and hellos would follow
    // aborts without a pause.
    if (client == nullptr || first_ms == 0 || max_ms < first_ms) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    client->backoff_first_ms = first_ms;
    client->backoff_max_ms = max_ms;
    // Starts the series again at the first value. A wait already running keeps its old length.
    client->backoff_next_ms = first_ms;
    return VEL_ERR_SUCCESS;
}

// The wait for the next abort, not the one in progress: with a first wait of 1000 and room to
// double, it gives 2000 after one abort.
uint32_t crypto_client_next_abort_backoff_ms(const crypto_client* client) {
    return client != nullptr ? client->backoff_next_ms : 0;
}

crypto_client_internal_state crypto_client_get_internal_state(const crypto_client* client) {
    // A null client looks like a stopped one.
    return client != nullptr ? client->state : CRYPTO_CLIENT_INIT;
}

const char* crypto_state_to_string(crypto_state_t state) {
    switch (state) {
        case CRYPTO_STATE_NONE:
            return "NONE";
        case CRYPTO_STATE_CONNECTING:
            return "CONNECTING";
        case CRYPTO_STATE_ACTIVE_ENROLLED:
            return "ACTIVE_ENROLLED";
        case CRYPTO_STATE_ERROR:
            return "ERROR";
        case CRYPTO_STATE_ENROLLING:
            return "ENROLLING";
        case CRYPTO_STATE_ACTIVE_UNENROLLED:
            return "ACTIVE_UNENROLLED";
        case CRYPTO_STATE_ABORT:
            return "ABORT";
    }
    // Reached only by a value outside the listed states.
    return "UNKNOWN";
}
