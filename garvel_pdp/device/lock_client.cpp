// The lock client: the exchange from the client's side, in both forms.
#include "garvel_pdp/device/lock_client.h"

#include <poll.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "garvel_pdp/device/lock_server.h"
#include "lib_pdp/pdp_lock.h"
#include "lib_pdp/pdp_packet.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_time.h"

namespace {

// An operation goes from idle to waiting for a nonce, to waiting for the set-lock answer, and back
// to idle. A delete during the exchange lays STATE_DELETE_PENDING over the waiting state, which
// moves to running_state until the exchange ends.
enum : uint32_t {
    STATE_IDLE = 0,
    STATE_WAITING_NONCE = 1,
    STATE_WAITING_SETLOCK = 2,
    STATE_DELETE_PENDING = 3,
};

constexpr vel_utime kLoopTimeout{5, 0};
constexpr vel_utime kPollingTimeout{1, 0};
constexpr uint8_t kMaxNonceAttempts = 3;    // a fourth in a row ends the operation
constexpr uint8_t kMaxSetlockAttempts = 4;  // unanswered setlocks
constexpr size_t kBufferSize = 64;

}  // namespace

// One client runs one operation at a time and owns its socket, its timer and a copy of the key.
// env and user are borrowed and must stay valid until the client is freed, which may be later than
// its delete when an exchange is still running.
struct lock_client {
    void* user = nullptr;
    vel_env* env = nullptr;
    bool loop_driven = false;
    vel_socket_t socket = VEL_SOCKET_INVALID;
    lock_client_status_fn status_fn = nullptr;
    uint8_t buffer[kBufferSize] = {};
    vel_timer_event* retry_timer = nullptr;  // loop-driven form; reusable, armed per request
    vel_utime retry_deadline{};              // polling form; zero when none
    uint8_t nonce_attempts = 0;
    uint8_t setlock_attempts = 0;
    uint32_t state = STATE_IDLE;
    uint32_t delete_now = 0;
    // The state before a delete became pending: whether the exchange still waits.
    uint32_t running_state = STATE_IDLE;
    vel_sockaddr server{};
    // Goes on counting across operations, so that a late answer to an earlier one does not match
    // the current request.
    uint16_t request_id = 0;
    uint16_t lock_request = 0;
    char pin[LOCK_PIN_LENGTH] = {};
    uint8_t sealed[LOCK_SEALED_PIN_SIZE] = {};
    uint8_t nonce[LOCK_NONCE_SIZE] = {};
    lock_key key{};
    bool has_key = false;

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
    vel_event_loop* loop() const { return env != nullptr ? env->event_loop : nullptr; }
    // False once a delete is pending, although the exchange still goes on; waiting_state gives the
    // phase in both cases.
    bool running() const { return state == STATE_WAITING_NONCE || state == STATE_WAITING_SETLOCK; }

    void wipe_secrets() {
        // sodium_memzero is not optimised away, as a plain memset just before the object's end
        // could be. The key stays, since the client may run further operations; the destructor
        // wipes it.
        sodium_memzero(pin, sizeof pin);
        sodium_memzero(sealed, sizeof sealed);
        sodium_memzero(nonce, sizeof nonce);
        sodium_memzero(buffer, sizeof buffer);
    }
    ~lock_client() {
        wipe_secrets();
        lock_key_wipe(&key);
    }
};

namespace {

void free_client(lock_client* c) {
    // Also called by make on a half-built client, hence a check before each step. The timer and
    // the socket's callback hold a pointer to the client, so both are taken off the loop before it
    // is deleted.
    if (c->loop_driven && c->loop() != nullptr) {
        if (c->retry_timer != nullptr &&
            vel_timer_event_remove(c->retry_timer) != VEL_ERR_SUCCESS) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "failed to remove timer from loop\n");
        }
        // The loop must forget the descriptor before it is closed, as the system may give the same
        // number to the next file opened.
        if (vel_socket_is_valid(c->socket) &&
            vel_event_loop_socket_update(c->loop(), c->socket, VEL_SOCKET_EVENT_READ, nullptr,
                                         nullptr,
                                         VEL_EVENT_LOOP_UPDATE_DONT_CARE) != VEL_ERR_SUCCESS) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "failed to remove socket from event loop\n");
        }
    }
    if (vel_socket_is_valid(c->socket) && vel_socket_close(&c->socket) != VEL_ERR_SUCCESS) {
        vel_log(c->log(), VEL_LOGLEVEL_ERROR, "failed to close socket\n");
    }
    delete c;
}

vel_utime now() {
    vel_utime t{};
    (void)vel_utime_get_monotonic(&t);  // cannot fail on this system's clock
    return t;
}

// The next request's wait: the loop's timer or the polling deadline.
void arm_wait(lock_client* c) {
    if (!c->loop_driven) {
        c->retry_deadline = vel_utime_add(now(), kPollingTimeout);
        return;
    }
    if (c->retry_timer != nullptr &&
        vel_timer_event_update_single(c->retry_timer, nullptr, &kLoopTimeout) != VEL_ERR_SUCCESS) {
        vel_log(c->log(), VEL_LOGLEVEL_ERROR, "failed to update timer\n");
    }
}

void clear_wait(lock_client* c) {
    // A zero deadline tells lock_client_process_socket that nothing is waited for. The loop's
    // timer is stopped but kept for the next operation.
    c->retry_deadline = vel_utime{};
    if (c->loop_driven && c->retry_timer != nullptr &&
        vel_timer_event_stop(c->retry_timer) != VEL_ERR_SUCCESS) {
        vel_log(c->log(), VEL_LOGLEVEL_ERROR, "failed to remove timer from loop\n");
    }
}

vel_error_t send_buffer(lock_client* c, const pdp_packet_write_info& w) {
    size_t length = w.used;
    return vel_socket_sendto(c->socket, c->buffer, &length, &c->server);
}

vel_error_t request_nonce(lock_client* c) {
    // 0 cannot be answered: the ids run 1 to 65535 and round again.
    c->request_id = static_cast<uint16_t>(c->request_id == 0xFFFF ? 1 : c->request_id + 1);
    pdp_packet_write_info w{};
    vel_error_t err = pdp_packet_init_write(&w, c->buffer, sizeof c->buffer);
    if (err == VEL_ERR_SUCCESS) {
        err = pdp_add_lock_nonce_request(&w, c->request_id);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = send_buffer(c, w);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Counted and waited for once the request is sent. The state is left to the caller: start and
    // on_deadline set it, msg_timeout leaves it as it is.
    ++c->nonce_attempts;
    arm_wait(c);
    return VEL_ERR_SUCCESS;
}

// The operation is over: idle again, or gone when its delete was pending.
// True when the client was freed.
bool end_operation(lock_client* c) {
    c->nonce_attempts = 0;
    c->setlock_attempts = 0;
    clear_wait(c);
    // This clears the buffer too, so a message read from it must not be used after this call.
    c->wipe_secrets();
    if (c->state == STATE_DELETE_PENDING) {
        c->delete_now = 1;
        // The client is gone after this; callers must act on the true result without touching c.
        free_client(c);
        return true;
    }
    c->state = STATE_IDLE;
    return false;
}

uint32_t waiting_state(const lock_client* c) {
    return c->state == STATE_DELETE_PENDING ? c->running_state : c->state;
}

// Keeps STATE_DELETE_PENDING in place, so that moving on in the exchange does not cancel the
// delete.
void set_waiting_state(lock_client* c, uint32_t state) {
    if (c->state == STATE_DELETE_PENDING) {
        c->running_state = state;
    } else {
        c->state = state;
    }
}

void report(lock_client* c, uint16_t status, uint16_t lock_state) {
    if (c->status_fn != nullptr) {
        char address[32];
        c->status_fn(c->user, vel_sockaddr_host_str(&c->server, address, sizeof address), status,
                     lock_state);
    }
}

// True when the answer ended the operation and a pending delete took the client.
bool on_setlock_response(lock_client* c, const pdp_message_read_info* m) {
    uint16_t id = 0, status = 0, state = 0;
    if (pdp_read_lock_setlock_response(m, &id, &status, &state, nullptr) != VEL_ERR_SUCCESS ||
        id != c->request_id || waiting_state(c) != STATE_WAITING_SETLOCK) {
        return false;  // unreadable, stale or not waited for
    }
    // A set-lock sent again because the answer to an earlier one was lost
    // or late finds the device as that one left it: the operation did what
    // was asked, and "already in the requested state" would report it failed.
    if (status == PDP_LOCK_ERROR_ALREADY && c->setlock_attempts > 1) {
        status = PDP_LOCK_ERROR_NONE;
    }
    // Reported before the operation ends, while the state is still a waiting one: a
    // lock_client_delete from the status function just becomes pending, and end_operation then
    // frees the client. A new operation started from there is refused with VEL_ERR_INVALIDSTATE.
    report(c, status, state);
    return end_operation(c);
}

// Turns a good nonce into the sealed set-lock request. Each early return leaves the state and the
// running wait as they are, so the timeout later asks for a fresh nonce.
void on_nonce_response(lock_client* c, const pdp_message_read_info* m) {
    uint16_t id = 0, status = 0, length = 0;
    const uint8_t* nonce = nullptr;
    // A busy server (0x1103) is asked again when the wait runs out.
    if (pdp_read_lock_nonce_response(m, &id, &status, &nonce, &length) != VEL_ERR_SUCCESS ||
        id != c->request_id || status != PDP_LOCK_ERROR_NONE || length != LOCK_NONCE_SIZE) {
        return;
    }
    // Copied first, because the set-lock request below is written over the buffer the answer was
    // read into.
    std::memcpy(c->nonce, nonce, LOCK_NONCE_SIZE);
    if (lock_key_seal_pin(&c->key, c->nonce, c->pin, c->sealed) != VEL_ERR_SUCCESS) {
        return;
    }
    pdp_packet_write_info w{};
    vel_error_t err = pdp_packet_init_write(&w, c->buffer, sizeof c->buffer);
    if (err == VEL_ERR_SUCCESS) {
        // Sent under the id of the nonce request it follows; on_setlock_response checks the answer
        // against the same id.
        err = pdp_add_lock_setlock_request(&w, c->request_id, c->lock_request, c->sealed,
                                           LOCK_SEALED_PIN_SIZE);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = send_buffer(c, w);
    }
    if (err != VEL_ERR_SUCCESS) {
        char text[VEL_ERROR_MESSAGE_SIZE];
        vel_log(c->log(), VEL_LOGLEVEL_ERROR, "failed to send to device %s\n",
                vel_error_message(err, text));
        return;
    }
    arm_wait(c);
    // on_deadline does not reset this count, so it covers the whole operation; it also tells
    // on_setlock_response whether an answer may belong to a repeat.
    ++c->setlock_attempts;
    set_waiting_state(c, STATE_WAITING_SETLOCK);
}

// Polling form: the deadline has passed. SUCCESS while the operation goes
// on, else the error that ended it (the client may be gone then).
vel_error_t on_deadline(lock_client* c) {
    // An unanswered set-lock is not repeated as it stands: the exchange starts over with a new
    // nonce. Attempts 1 to 3 restart it; when the fourth goes unanswered the operation ends.
    if (waiting_state(c) == STATE_WAITING_SETLOCK) {
        if (c->setlock_attempts >= kMaxSetlockAttempts) {
            vel_log(c->log(), VEL_LOGLEVEL_DEBUG, "Failure: Max number of overall retries done.\n");
            (void)end_operation(c);
            return VEL_ERR_HOSTUNREACH;
        }
        c->nonce_attempts = 0;
        vel_log(c->log(), VEL_LOGLEVEL_DEBUG, "No response to lock request; Restarting\n");
    }
    // The count is 1 after the first request. With a silent server the deadlines find 1, 2, 3 and
    // 4: the first three send again, the fourth ends the operation, after four requests and at
    // least 4 s.
    if (c->nonce_attempts > kMaxNonceAttempts) {
        vel_log(c->log(), VEL_LOGLEVEL_DEBUG, "Failure: Max number of nonce retries done.\n");
        (void)end_operation(c);
        // The polling form learns of the end from this return value; the status function is not
        // called.
        return VEL_ERR_HOSTUNREACH;
    }
    const vel_error_t err = request_nonce(c);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(c->log(), VEL_LOGLEVEL_DEBUG, "Retry failed: unable to process\n");
        (void)end_operation(c);
        return err;
    }
    set_waiting_state(c, STATE_WAITING_NONCE);
    return VEL_ERR_SUCCESS;
}

void socket_fired(int cause, int descriptor, vel_socket_event_type type, void* user) {
    (void)descriptor;
    if (cause == VEL_EVENT_CAUSE_RUN && type == VEL_SOCKET_EVENT_READ) {
        (void)lock_client_process_socket(
            static_cast<lock_client*>(user));  // ends report themselves
    }
}

// Loop-driven form: no answer within 5 s.
void msg_timeout(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    lock_client* c = static_cast<lock_client*>(vel_timer_event_user(timer));
    // Nonce answers do not reset the count here, so it bounds the whole operation. With a silent
    // server requests go out at 0, 5, 10 and 15 s and the failure is reported at 20 s. A send that
    // fails ends the operation at once.
    if (c->nonce_attempts <= kMaxNonceAttempts && request_nonce(c) == VEL_ERR_SUCCESS) {
        return;  // the request re-armed the timer; the state stays
    }
    report(c, PDP_LOCK_ERROR_NO_ANSWER, 0);
    (void)end_operation(c);
}

vel_error_t make(void* user, lock_client** out, vel_env* env, bool loop_driven) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    lock_client* c = new (std::nothrow) lock_client();
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    c->user = user;
    c->env = env;
    // Without an event loop the client falls back to the polling form, and its owner has to call
    // lock_client_process_socket.
    c->loop_driven = loop_driven && c->loop() != nullptr;
    vel_error_t err = vel_socket_init_datagram(&c->socket, VEL_AF_INET);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(c->log(), VEL_LOGLEVEL_ERROR, "Init dgram failure\n");
    } else if ((err = vel_socket_set_blocking(c->socket, 0)) != VEL_ERR_SUCCESS) {
        vel_log(c->log(), VEL_LOGLEVEL_ERROR, "Set non-blocking failure\n");
    } else if (c->loop_driven) {
        err = vel_event_loop_socket_update(c->loop(), c->socket, VEL_SOCKET_EVENT_READ,
                                           socket_fired, c, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "event loop socket add failure\n");
        } else if ((err = vel_event_loop_timer_alloc(c->loop(), msg_timeout, c, &c->retry_timer)) !=
                   VEL_ERR_SUCCESS) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "failed to start timer\n");
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        free_client(c);
        return err;
    }
    *out = c;
    return VEL_ERR_SUCCESS;
}

vel_error_t start(lock_client* c, const char* server_address, const char* pin,
                  uint16_t lock_request) {
    if (c->state != STATE_IDLE) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (!c->has_key) {
        return VEL_ERR_NOTINITIALISED;
    }
    vel_error_t err = vel_sockaddr_init(&c->server, VEL_AF_INET, server_address, LOCK_SERVER_PORT);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    c->nonce_attempts = 0;
    c->setlock_attempts = 0;
    // Sent before the PIN is stored and the state changes, so a failed send leaves the client idle
    // with no PIN in it. The answer is handled in a later lock_client_process_socket call, when
    // both are set.
    err = request_nonce(c);
    if (err != VEL_ERR_SUCCESS) {
        clear_wait(c);
        return err;
    }
    std::memcpy(c->pin, pin, LOCK_PIN_LENGTH);
    c->lock_request = lock_request;
    c->state = STATE_WAITING_NONCE;
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t lock_client_new(void* user, lock_client** out, vel_env* env) {
    return make(user, out, env, true);
}

vel_error_t lock_client_new_polling(void* user, lock_client** out, vel_env* env) {
    return make(user, out, env, false);
}

vel_error_t lock_client_set_status_fn(lock_client* c, lock_client_status_fn fn) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    c->status_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_client_set_sealing_key(lock_client* c, const lock_key* key) {
    if (c == nullptr || key == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A copy, so the caller may wipe its own key at once. The next PIN sealed uses the new key,
    // even in a running exchange.
    c->key = *key;
    c->has_key = true;
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_client_setlock(lock_client* c, const char* server_address, const char* pin,
                                const char* confirmation, uint32_t lock_flag) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (c->state != STATE_IDLE) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (lock_client_validate_pin(pin, confirmation) != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    return start(c, server_address, pin,
                 lock_flag != 0 ? PDP_LOCK_REQUEST_LOCK : PDP_LOCK_REQUEST_UNLOCK);
}

vel_error_t lock_client_reset(lock_client* c, const char* server_address) {
    // A reset takes no PIN from the caller; the zeros fill the field and are sealed like one.
    return c != nullptr ? start(c, server_address, "0000", PDP_LOCK_REQUEST_RESET)
                        : VEL_ERR_INVALIDPARAMETER;
}

vel_error_t lock_client_clear_domain(lock_client* c, const char* server_address) {
    return c != nullptr ? start(c, server_address, "0000", PDP_LOCK_REQUEST_CLEAR_DOMAIN)
                        : VEL_ERR_INVALIDPARAMETER;
}

// Handles at most one datagram and then, in the polling form, an expired deadline. With a delete
// pending the client may be freed in here.
vel_error_t lock_client_process_socket(lock_client* c) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!vel_socket_is_valid(c->socket)) {
        return VEL_ERR_SUCCESS;
    }
    size_t length = sizeof c->buffer;
    vel_sockaddr from{};
    const vel_error_t received = vel_socket_recvfrom(c->socket, c->buffer, &length, &from);
    if (received == VEL_ERR_TRUNCATED) {
        // Longer than any answer: not one, whoever sent it.
    } else if (received != VEL_ERR_SUCCESS) {
        // Read at once, before another call can change it. An empty socket is normal here, since
        // the polling form also calls just to have its deadline checked.
        const int system_error = vel_system_error_get_last();
        if (system_error != EAGAIN && system_error != EWOULDBLOCK) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "recv() failed\n");
        }
    } else if (from.family == VEL_AF_INET && from.in.addr == c->server.in.addr &&
               from.in.port == c->server.in.port && c->state != STATE_IDLE) {
        // Reached for datagrams from the server's own address and port while an operation runs;
        // the rest are dropped, but the deadline below is still checked.
        pdp_packet_read_info reader{};
        pdp_message_read_info message{};
        uint16_t offset = 0;
        if (pdp_packet_init_read(&reader, c->buffer, static_cast<uint16_t>(length)) !=
            VEL_ERR_SUCCESS) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "pdp packet init failed\n");
        } else if (pdp_packet_next_message_offset(&reader, &offset, 0) != VEL_ERR_SUCCESS) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "pdp next message offset failed\n");
        } else if (pdp_packet_read_message(&reader, &message, offset) != VEL_ERR_SUCCESS) {
            vel_log(c->log(), VEL_LOGLEVEL_ERROR, "pdp read msg failed\n");
        } else if (message.opcode == PDP_OPCODE_LOCK_SETLOCK) {
            if (on_setlock_response(c, &message)) {
                // The client has been freed, so the deadline check below must not run.
                return VEL_ERR_SUCCESS;
            }
        } else if (message.opcode == PDP_OPCODE_LOCK_NONCE) {
            on_nonce_response(c, &message);
        }
    }
    // Checked after the datagram, so an answer that came late still counts: a nonce read 1.2 s
    // after its request sends the set-lock, which sets a new deadline, and no retry follows.
    if (!c->loop_driven && !vel_utime_is_zero(c->retry_deadline) &&
        vel_utime_lt(c->retry_deadline, now())) {
        return on_deadline(c);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_client_get_socket(const lock_client* c, vel_socket_t* out) {
    if (c == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!vel_socket_is_valid(c->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    *out = c->socket;
    return VEL_ERR_SUCCESS;
}

uint32_t lock_client_get_state(const lock_client* c) {
    // A client with a pending delete still counts as busy.
    return c != nullptr && c->state != STATE_IDLE ? 1 : 0;
}

vel_error_t lock_client_delete(lock_client* c) {
    if (c == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    // The exchange is left to finish, so the status function may still be called and user must
    // stay valid. In the polling form it finishes only if lock_client_process_socket goes on being
    // called.
    if (c->running()) {
        c->running_state = c->state;
        c->state = STATE_DELETE_PENDING;
        return VEL_ERR_SUCCESS;
    }
    if (c->state == STATE_DELETE_PENDING && c->delete_now == 0) {
        return VEL_ERR_SUCCESS;
    }
    free_client(c);
    return VEL_ERR_SUCCESS;
}

const char* lock_client_get_response_code_string(uint32_t code) {
    switch (code) {
        case PDP_LOCK_ERROR_NONE:
            return "The operation was successful.";
        case PDP_LOCK_ERROR_PIN_MISMATCH:
            return "The PIN and PIN Confirmation do not match.";
        case PDP_LOCK_ERROR_WRONG_PIN:
            return "The PIN was incorrect.";
        case PDP_LOCK_ERROR_PIN_LENGTH:
            return "The PIN must be four digits.";
        case PDP_LOCK_ERROR_PIN_NOT_DIGITS:
            return "The PIN must be numeric.";
        case PDP_LOCK_ERROR_NOT_SAVED:
            return "The device failed to save the new lock state.";
        case PDP_LOCK_ERROR_ALREADY:
            return "The device was already in the requested state.";
        case PDP_LOCK_ERROR_BUSY:
            return "The device was already changing lock states.";
        case PDP_LOCK_ERROR_MALFORMED:
            return "The message was malformed.";
        case PDP_LOCK_ERROR_INVALID:
            return "The message was invalid.";
        case PDP_LOCK_ERROR_NO_ANSWER:
            return "Timed out attempting to change the device lock state.";
        case PDP_LOCK_ERROR_NOT_LOCAL:
            return "The device could not be reset.";
        case PDP_LOCK_ERROR_GENERAL:
            return "An error occurred while changing the device lock state.";
        default:
            return "An unknown error occurred while changing the device lock state.";
    }
}

// The first failing test decides: null or different strings give a mismatch, "123" twice the
// length error, "12a4" twice the digit error, and "1234" twice 0.
uint32_t lock_client_validate_pin(const char* pin, const char* confirmation) {
    if (pin == nullptr || confirmation == nullptr || std::strcmp(pin, confirmation) != 0) {
        return PDP_LOCK_ERROR_PIN_MISMATCH;
    }
    if (std::strlen(pin) != LOCK_PIN_LENGTH) {
        return PDP_LOCK_ERROR_PIN_LENGTH;
    }
    for (size_t i = 0; i < LOCK_PIN_LENGTH; ++i) {
        if (pin[i] < '0' || pin[i] > '9') {
            return PDP_LOCK_ERROR_PIN_NOT_DIGITS;
        }
    }
    return 0;
}

// Runs one operation to its end on the calling thread. The loop sees the result only through
// run->done, so the client's status function has to fill in *run. It relies on the polling form,
// whose deadlines are checked in lock_client_process_socket; no event loop is run meanwhile.
vel_error_t lock_client_run_operation(lock_client* c, uint32_t kind, const char* pin,
                                      const char* confirmation, lock_client_run* run,
                                      const std::function<bool()>& stop, bool* stopped) {
    if (c == nullptr || run == nullptr || stopped == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *stopped = false;
    *run = lock_client_run{};
    vel_socket_t socket = VEL_SOCKET_INVALID;
    vel_error_t err = lock_client_get_socket(c, &socket);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    constexpr const char* kServer = "127.0.0.1";
    // An unlock is sent as a reset request, so pin and confirmation are not looked at.
    if (kind == LOCK_CLIENT_OPERATION_UNLOCK) {
        err = lock_client_reset(c, kServer);
    } else if (kind == LOCK_CLIENT_OPERATION_LOCK) {
        // Checked here too because lock_client_setlock would return just VEL_ERR_INVALIDDATA; this
        // way run->lock_error names the reason and the call itself succeeds.
        const uint32_t refused = lock_client_validate_pin(pin, confirmation);
        if (refused != 0) {
            run->done = 1;
            run->lock_error = refused;
            return VEL_ERR_SUCCESS;
        }
        err = lock_client_setlock(c, kServer, pin, confirmation, 1);
    } else {
        err = VEL_ERR_INVALIDPARAMETER;
    }
    while (err == VEL_ERR_SUCCESS) {
        // poll, not select: a descriptor above 1023 is watched as well.
        pollfd watch{socket, POLLIN, 0};
        // Wakes at least once a second, so that the deadline and stop are looked at without
        // traffic. A timeout or EINTR goes on to the socket call, which copes with an empty
        // socket.
        if (::poll(&watch, 1, 1000) < 0 && errno != EINTR) {
            // Taken first, because the calls in end_operation may change errno.
            err = vel_error_from_last_system_error();
            (void)end_operation(c);  // so that the next operation can start
            break;
        }
        err = lock_client_process_socket(c);
        // done is looked at before err, so a reported result wins. An error here comes from
        // on_deadline, which has already ended the operation, so the loop just leaves.
        if (run->done != 0) {
            return VEL_ERR_SUCCESS;
        }
        if (err == VEL_ERR_SUCCESS && stop && stop()) {
            (void)end_operation(c);
            *stopped = true;
            return VEL_ERR_SUCCESS;
        }
    }
    return err;
}
