/*
 * Runs the client end of a datagram protocol in which a Connect must be answered before requests
 * may go out. Control enters through pgcp2_client2_process, which drains the socket, or through
 * event-loop timers; both lead to transition, which undoes the old state with leave and sets up
 * the new one with enter. Internal messages and requests share one sequence counter, and
 * handle_datagram matches replies by that number. Lost requests are first marked, then freed and
 * reported by notify. Callers create, initialise, then allocate, fill and send requests, and
 * finally terminate or delete. Without a config the state machine stays off.
 */
#include "libs/lib_pgcp2/pgcp2_client2.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"

// A slot goes from free to in_use on allocation and to sent once its message is out. A reply frees
// it; a timeout or a lost connection sets failed and leaves it occupied until notify frees it. A
// slot that is in_use but not yet sent belongs to the owner, so expiry and connection loss pass it
// by.
struct pgcp2_client2_request {
    pgcp2_client2* client;
    uint32_t index;
    bool in_use;
    bool sent;        // the message went out and its reply is awaited
    bool failed;      // released without its reply; the owner has not heard yet
    // Meaningful while failed is set; notify copies it into the event that reports the failure.
    vel_error_t failure;
    vel_utime deadline;  // sent + request timeout, when the timeout is set
    // Filled in by the owner. Its head also holds the sequence number that a reply is matched
    // against, so it must stay as sent while the reply is awaited.
    pgcp2_message message;
};

// Creation value-initialises this, so unset times, pointers and counters start at zero or null.
// The flags tell which parts count: whether timers or a poller keep the time, whether the server
// address is known, and whether a config drives the state machine.
struct pgcp2_client2 {
    pgcp2_client2_flags_t flags;
    vel_env* env;
    pelix_instance_id identity;
    void* context;
    pgcp2_client2_state_t state;
    vel_error_t error;  // what put the client into ERROR
    uint16_t head_type;
    vel_socket_t socket;
    // Set once the loop watches the socket, so that terminate withdraws a registration just when
    // initialise made one.
    bool socket_registered;
    // Usable while PGCP2_CLIENT2_FLAG_SERVER_ADDRESS is set. Without the flag, sends pass a null
    // address and the source of a datagram is not compared.
    vel_sockaddr server;
    pgcp2_client2_config config;
    // Steps on for internal messages and requests alike, so two of them cannot carry the same
    // number until the 16-bit counter wraps.
    uint16_t last_seqnum;
    // A request's send failed while CONNECTED: the connection drops at the
    // next processing, after the owner has taken its slot back.
    vel_error_t send_failure;

    // Polled timing; zero means unset.
    vel_utime last_activity;
    // Entering CONNECTED leaves this at zero, so a polled client owes its first keepalive as soon
    // as the clock is past the bare interval: with an interval of 3 s and a clock at 500 s it is
    // due at once.
    vel_utime last_keepalive;
    // Start of the current wait in DISCONNECTED or CONNECTING; the retry intervals are added to
    // it.
    vel_utime entry_time;
    // The time a poller is told to come back at; it stays zero with event-loop timing.
    vel_utime next_action_time;

    // Event-loop timing: reusable timers, made at initialisation.
    vel_timer_event* keepalive_timer;  // recurring while CONNECTED
    vel_timer_event* receive_timer;    // single, re-armed by every datagram while CONNECTED
    vel_timer_event* reconnect_timer;  // single, in DISCONNECTED and CONNECTING
    vel_timer_event* request_timer;    // single, at the earliest request deadline

    pgcp2_client2_event_fn event_cb;
    // Equals the number of slots with in_use set. The slot table may be replaced only while this
    // is zero.
    uint32_t requests_pending;
    uint32_t request_limit;
    std::unique_ptr<pgcp2_client2_request[]> requests;

    // One buffer serves all three in turn. A new internal message overwrites the number of the one
    // before, so a late reply to the older one no longer matches.
    pgcp2_message internal;  // Connect, Disconnect and Null
    // Each read overwrites this, and the message pointer in an event refers to it, so a callback
    // must copy whatever it wants to keep.
    pgcp2_message receive;
    char error_text[VEL_ERROR_MESSAGE_SIZE];
};

namespace {

// A polled client may have been created without an environment, hence the null check.
_vel_log* log_of(const pgcp2_client2* c) { return c->env != nullptr ? c->env->log : nullptr; }

vel_event_loop* loop_of(const pgcp2_client2* c) {
    return c->env != nullptr ? c->env->event_loop : nullptr;
}

const char* error_text(pgcp2_client2* c, vel_error_t err) {
    return vel_error_message(err, c->error_text);
}

const char* state_text(pgcp2_client2_state_t state) { return pelix_client_state_to_string(state); }

bool has(const pgcp2_client2* c, pgcp2_client2_flags_t flag) { return (c->flags & flag) != 0; }
bool polled(const pgcp2_client2* c) { return !has(c, PGCP2_CLIENT2_FLAG_EVENT_LOOP); }

vel_utime now() {
    vel_utime t{};
    (void)vel_utime_get_for_timing(&t);  // the monotonic clock does not fail on Linux
    return t;
}

bool is_set(const vel_utime& t) { return !vel_utime_is_zero(t); }
// Due at or before now: a poller woken exactly at the deadline acts on it.
bool due(const vel_utime& deadline, const vel_utime& at) { return !vel_utime_lt(at, deadline); }

// The wipe drops any earlier number and body. Type 2 heads carry the identity, so this has to run
// again once the identity is known; initialise does that for the internal message and the slots.
void prepare(pgcp2_client2* c, pgcp2_message* m) {
    std::memset(m, 0, sizeof *m);
    (void)pgcp2_message_prepare(m, c->head_type);  // the head type was checked at creation
    if (c->head_type == PGCP2_HEAD_TYPE_2) {
        (void)pgcp2_message_set_instance_id(m, &c->identity);
    }
}

// Clears the flags directly rather than through release, because a table fresh from new[] holds
// indeterminate flags that release would read. It leaves requests_pending alone, so callers run it
// with no slot taken or reset the count themselves.
void init_requests(pgcp2_client2* c) {
    for (uint32_t i = 0; i < c->request_limit; ++i) {
        pgcp2_client2_request& r = c->requests[i];
        r.client = c;
        r.index = i;
        r.in_use = false;
        r.sent = false;
        r.failed = false;
        r.failure = VEL_ERR_SUCCESS;
        r.deadline = vel_utime{};
        prepare(c, &r.message);
    }
}

// The in_use test makes a second release harmless: the count drops once per allocation. The
// message and the failure code are left as they were.
void release(pgcp2_client2_request* r) {
    if (r->in_use) {
        --r->client->requests_pending;
    }
    r->in_use = false;
    r->sent = false;
    r->failed = false;
}

// Every message leaves here, so that each gets the next sequence number.
vel_error_t send_message(pgcp2_client2* c, pgcp2_message* m) {
    uint16_t seqnum = static_cast<uint16_t>(c->last_seqnum + 1);
    // Zero is reserved to mean "matches nothing", so the wrap skips it: after 0xffff the cast
    // yields 0 and the message goes out as 1.
    if (seqnum == 0) {
        seqnum = 1;
    }
    // Stored before the send, so a failed attempt uses up its number and a retry goes out under a
    // new one.
    c->last_seqnum = seqnum;
    pgcp2_head* head = pgcp2_message_get_head(m);
    pgcp2_head_set_seqnum(head, seqnum);
    vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE, "%s sending message (size=0x%04x seqnum=0x%04x)\n",
            __func__, pgcp2_head_get_size(head), seqnum);
    return pgcp2_message_send(m, c->socket,
                              has(c, PGCP2_CLIENT2_FLAG_SERVER_ADDRESS) ? &c->server : nullptr);
}

// Builds the message in the shared internal buffer and returns without waiting. The number left in
// that buffer is what later ties the reply to it.
vel_error_t send_internal(pgcp2_client2* c, uint16_t opcode) {
    vel_error_t err = pgcp2_message_init_request(&c->internal, c->config.version, opcode);
    if (err == VEL_ERR_SUCCESS && opcode == PGCP2_OPCODE_CONNECT &&
        c->config.connect_request != nullptr) {
        // A Connect whose body could not be written is not sent half-built.
        err = c->config.connect_request(c, &c->internal);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = send_message(c, &c->internal);
    }
    // With the number back at zero no datagram can be taken for the reply to a message that did
    // not go out.
    if (err != VEL_ERR_SUCCESS) {
        pgcp2_head_set_seqnum(pgcp2_message_get_head(&c->internal), 0);
    }
    return err;
}

vel_error_t arm(vel_timer_event* timer, const vel_utime& delay) {
    return vel_timer_event_update_single(timer, nullptr, &delay);
}

void stop(vel_timer_event* timer) {
    // Lets leave call this for timers that were never started, have already fired or, in a polled
    // client, do not exist.
    if (timer != nullptr && vel_timer_event_is_active(timer)) {
        (void)vel_timer_event_stop(timer);  // only fails for a timer that is not reusable
    }
}

// --- Requests in flight ----------------------------------------------------------------------

void fail_sent_requests(pgcp2_client2* c, vel_error_t why) {
    // Marks the slots without freeing them or calling the owner, since this runs in the middle of
    // a state change; the next notify does both. A request that has already failed keeps its first
    // cause.
    for (uint32_t i = 0; i < c->request_limit; ++i) {
        pgcp2_client2_request& r = c->requests[i];
        if (r.in_use && r.sent && !r.failed) {
            r.failed = true;
            r.failure = why;
        }
    }
}

// The earliest deadline of a request awaiting its reply; false when none.
bool earliest_request_deadline(const pgcp2_client2* c, vel_utime* out) {
    bool found = false;
    for (uint32_t i = 0; i < c->request_limit; ++i) {
        const pgcp2_client2_request& r = c->requests[i];
        // The found test comes before the comparison because *out means nothing until the first
        // hit. Deadlines of 12 s, unset and 10 s give 10 s.
        if (r.in_use && r.sent && !r.failed && is_set(r.deadline) &&
            (!found || vel_utime_lt(r.deadline, *out))) {
            *out = r.deadline;
            found = true;
        }
    }
    return found;
}

void expire_requests(pgcp2_client2* c, const vel_utime& at) {
    for (uint32_t i = 0; i < c->request_limit; ++i) {
        pgcp2_client2_request& r = c->requests[i];
        // Marks the slot and nothing more, so every caller must follow up with notify or the slot
        // stays occupied.
        if (r.in_use && r.sent && !r.failed && is_set(r.deadline) && due(r.deadline, at)) {
            vel_log(log_of(c), VEL_LOGLEVEL_ERROR,
                    "%s: no reply to request %u (seqnum 0x%04x): releasing it\n", __func__, i,
                    pgcp2_head_get_seqnum(pgcp2_message_get_const_head(&r.message)));
            r.failed = true;
            r.failure = VEL_ERR_TIMEDOUT;
        }
    }
}

void arm_request_timer(pgcp2_client2* c) {
    if (c->request_timer == nullptr) {
        return;
    }
    // Stopped first, so that an old deadline does not linger when no request is left to wait for.
    stop(c->request_timer);
    vel_utime deadline{};
    if (c->state == PELIX_CLIENT_STATE_CONNECTED && earliest_request_deadline(c, &deadline)) {
        vel_utime at = now();
        // A deadline of 12.5 s seen at 12.0 s gives a delay of 0.5 s; one already passed gives
        // zero instead of a negative time.
        vel_utime delay = due(deadline, at) ? vel_utime{} : vel_utime_sub(deadline, at);
        if (arm(c->request_timer, delay) != VEL_ERR_SUCCESS) {
            // The poll of the receive timer still drops a dead connection.
            vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: cannot arm the request timer\n", __func__);
        }
    }
}

// The owner hears of every failed request first, then of the event.
void notify(pgcp2_client2* c, const pgcp2_client2_event& event) {
    // The one place where failed slots are freed. Passing an event with no flags is therefore a
    // way to report failed requests and nothing else.
    for (uint32_t i = 0; i < c->request_limit; ++i) {
        pgcp2_client2_request& r = c->requests[i];
        if (!r.failed) {
            continue;
        }
        const pgcp2_client2_event failed{PGCP2_CLIENT2_EVENT_REQUEST_FAILED, &r, nullptr,
                                         r.failure};
        // Freed before the callback runs, so the owner may allocate the slot again from inside it.
        // The cause is already in the event by then.
        release(&r);
        if (c->event_cb != nullptr) {
            c->event_cb(c, &failed);
        }
    }
    if (event.flags != 0 && c->event_cb != nullptr) {
        // The client is used again after the callback returns, so the callback must not delete it.
        c->event_cb(c, &event);
    }
}

// --- States ----------------------------------------------------------------------------------

void leave(pgcp2_client2* c, vel_error_t why) {
    // Undoes the entry actions of the current state, so it must run before c->state changes.
    // transition also calls it for a state whose entry failed half-way.
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: exiting state %s\n", __func__,
            state_text(c->state));
    switch (c->state) {
        case PELIX_CLIENT_STATE_DISCONNECTED:
        case PELIX_CLIENT_STATE_CONNECTING:
            stop(c->reconnect_timer);
            c->entry_time = vel_utime{};
            break;
        case PELIX_CLIENT_STATE_CONNECTED:
            stop(c->keepalive_timer);
            stop(c->receive_timer);
            stop(c->request_timer);
            c->last_activity = vel_utime{};
            c->last_keepalive = vel_utime{};
            // A failure carried over would make the next connection drop at its first processing.
            c->send_failure = VEL_ERR_SUCCESS;
            // Their replies can no longer come: a slot held for ever would
            // refuse every later request.
            fail_sent_requests(c, why != VEL_ERR_SUCCESS ? why : VEL_ERR_NOTCONN);
            break;
        case PELIX_CLIENT_STATE_ERROR:
            c->error = VEL_ERR_SUCCESS;
            break;
        default:
            break;
    }
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: exited state %s\n", __func__,
            state_text(c->state));
}

// The entry actions of the state just entered; *next is where to chain to
// (the state itself when the transition ends here), *cause why.
void enter(pgcp2_client2* c, pgcp2_client2_state_t* next, vel_error_t* cause) {
    // Reports where to go next instead of changing the state itself, which keeps chained changes
    // in the loop of transition rather than in recursion.
    vel_error_t err = VEL_ERR_SUCCESS;
    switch (c->state) {
        case PELIX_CLIENT_STATE_DISCONNECTED:
            // DISCONNECTED is a timed pause: when reconnect_interval has passed, the timer or the
            // poller moves on to CONNECTING.
            if (polled(c)) {
                c->entry_time = now();
                c->next_action_time = vel_utime_add(c->entry_time, c->config.reconnect_interval);
            } else {
                err = arm(c->reconnect_timer, c->config.reconnect_interval);
            }
            break;
        case PELIX_CLIENT_STATE_CONNECTING:
            // Sent before the wait is set up, so a Connect that fails leaves no timer running.
            err = send_internal(c, PGCP2_OPCODE_CONNECT);
            if (err != VEL_ERR_SUCCESS) {
                // A refused socket reports itself on send as well as on
                // receive; either way the service is not there yet.
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR,
                        "%s: error sending Connect: %s; retrying after the reconnect interval\n",
                        __func__, error_text(c, err));
                *next = PELIX_CLIENT_STATE_DISCONNECTED;
                *cause = err;
                return;
            }
            if (polled(c)) {
                c->entry_time = now();
                c->next_action_time =
                    vel_utime_add(c->entry_time, c->config.connect_retry_interval);
            } else {
                err = arm(c->reconnect_timer, c->config.connect_retry_interval);
            }
            break;
        case PELIX_CLIENT_STATE_CONNECTED:
            if (polled(c)) {
                c->entry_time = vel_utime{};
                c->last_activity = now();
            } else {
                err = vel_timer_event_update_recurring(c->keepalive_timer, nullptr,
                                                       &c->config.keepalive_interval);
                // If this second timer cannot be armed the keepalive timer is already running; the
                // chain to ERROR goes through leave, which stops it.
                if (err == VEL_ERR_SUCCESS) {
                    err = arm(c->receive_timer, c->config.receive_timeout);
                }
            }
            break;
        case PELIX_CLIENT_STATE_DISCONNECTING: {
            // The reply is not awaited. *cause stays at success, so a failed Disconnect does not
            // replace the reason the transition was started for.
            vel_error_t sent = send_internal(c, PGCP2_OPCODE_DISCONNECT);
            if (sent != VEL_ERR_SUCCESS) {
                // The service that would hear it is gone or going: nothing to wait for.
                vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s: error sending Disconnect: %s\n",
                        __func__, error_text(c, sent));
            }
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: entered state %s, chaining to state %s\n",
                    __func__, state_text(c->state), state_text(PELIX_CLIENT_STATE_DISCONNECTED));
            *next = PELIX_CLIENT_STATE_DISCONNECTED;
            return;
        }
        default:
            break;
    }
    // Reached with an error only under event-loop timing. Without its timer nothing would wake the
    // client in this state, hence ERROR instead of a silent stall.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: error enter state %s, chaining to state %s\n",
                __func__, state_text(c->state), state_text(PELIX_CLIENT_STATE_ERROR));
        *next = PELIX_CLIENT_STATE_ERROR;
        *cause = err;
        return;
    }
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: entered state %s\n", __func__,
            state_text(c->state));
}

// `why` is what ends the state left (it fails the requests in flight when
// that is CONNECTED) and goes into the event with the change.
void transition(pgcp2_client2* c, pgcp2_client2_state_t target, vel_error_t why,
                pgcp2_client2_event* event) {
    // ERROR cannot be left this way; a new initialise with a config starts over. Asking for the
    // current state does nothing, so running waits are not restarted.
    if (c->state == PELIX_CLIENT_STATE_ERROR || c->state == target) {
        return;
    }
    leave(c, why);
    // Each pass enters one state, and a state may chain on. If the Connect cannot be sent, the
    // first pass enters CONNECTING and gets DISCONNECTED as next; the second enters DISCONNECTED,
    // which names no further state, and the loop ends.
    while (c->state != target) {
        c->state = target;
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: entering state %s\n", __func__,
                state_text(target));
        if (event != nullptr) {
            event->flags |= PGCP2_CLIENT2_EVENT_STATE_CHANGED;
            // An error is replaced only by another error, so a later change without one keeps the
            // earlier reason in the same event.
            if (why != VEL_ERR_SUCCESS) {
                event->error = why;
            }
        }
        pgcp2_client2_state_t next = target;
        vel_error_t cause = VEL_ERR_SUCCESS;
        enter(c, &next, &cause);
        if (next != target) {
            if (next == PELIX_CLIENT_STATE_ERROR) {
                c->error = cause;
            }
            if (cause != VEL_ERR_SUCCESS) {
                why = cause;
            }
            // The state just entered is left properly too, which stops whatever part of its entry
            // had succeeded.
            leave(c, why);
            target = next;
        }
    }
    if (c->state == PELIX_CLIENT_STATE_ERROR) {
        // Nothing more will happen: a poller must not be woken for it.
        c->next_action_time = vel_utime{};
    }
}

// The connection is gone: DISCONNECTED, and Connect again after the reconnect interval.
void drop_connection(pgcp2_client2* c, vel_error_t why, pgcp2_client2_event* event) {
    transition(c, PELIX_CLIENT_STATE_DISCONNECTED, why, event);
}

void send_keepalive(pgcp2_client2* c, pgcp2_client2_event* event) {
    vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE,
            "%s: keepalive interval has expired, sending keepalive!\n", __func__);
    vel_error_t err = send_internal(c, PGCP2_OPCODE_NULL);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: error sending keepalive: %s: disconnecting\n",
                __func__, error_text(c, err));
        // A keepalive that cannot be sent counts as a lost connection, so callers must look at the
        // state again after this returns.
        drop_connection(c, err, event);
        return;
    }
    // Read by polled timing; with the event loop the recurring timer sets the pace.
    c->last_keepalive = now();
}

void compute_next_action(pgcp2_client2* c) {
    // Zero tells a poller that there is nothing to wake for.
    if (!polled(c) || !has(c, PGCP2_CLIENT2_FLAG_CONFIG)) {
        c->next_action_time = vel_utime{};
        return;
    }
    switch (c->state) {
        case PELIX_CLIENT_STATE_CONNECTED: {
            // Asks the poller back at once, so that the drop held over by request_send happens
            // without delay.
            if (c->send_failure != VEL_ERR_SUCCESS) {
                c->next_action_time = now();
                return;
            }
            // The earliest of three times wins. Last activity at 100 s with a 10 s timeout gives
            // 110, a keepalive sent at 103 with a 3 s interval gives 106, and a request due at 105
            // makes the answer 105.
            vel_utime next = vel_utime_add(c->last_activity, c->config.receive_timeout);
            vel_utime keepalive = vel_utime_add(c->last_keepalive, c->config.keepalive_interval);
            if (vel_utime_lt(keepalive, next)) {
                next = keepalive;
            }
            vel_utime request{};
            if (earliest_request_deadline(c, &request) && vel_utime_lt(request, next)) {
                next = request;
            }
            c->next_action_time = next;
            return;
        }
        case PELIX_CLIENT_STATE_CONNECTING:
            c->next_action_time = vel_utime_add(c->entry_time, c->config.connect_retry_interval);
            return;
        case PELIX_CLIENT_STATE_DISCONNECTED:
            c->next_action_time = vel_utime_add(c->entry_time, c->config.reconnect_interval);
            return;
        default:
            c->next_action_time = vel_utime{};
            return;
    }
}

// --- Datagrams -------------------------------------------------------------------------------

void refresh_receive_timeout(pgcp2_client2* c) {
    // Polled clients note the time and compare later; the others push their one-shot timer back.
    if (polled(c)) {
        c->last_activity = now();
    } else if (arm(c->receive_timer, c->config.receive_timeout) != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: cannot re-arm the receive timer\n", __func__);
    }
}

void handle_datagram(pgcp2_client2* c, size_t length, const vel_sockaddr* source) {
    // Tested before anything else, so that a datagram from another address can neither refresh the
    // receive timeout nor answer a request.
    if (has(c, PGCP2_CLIENT2_FLAG_SERVER_ADDRESS) && !vel_sockaddr_equal(source, &c->server)) {
        char server[64];
        char from[64];
        vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s: not from server (server=%s address=%s)\n",
                __func__, vel_sockaddr_to_string(&c->server, server, sizeof server),
                vel_sockaddr_to_string(source, from, sizeof from));
        return;
    }
    const pgcp2_message* m = &c->receive;
    // The length has to be checked before the head is read for its meaning, since a short datagram
    // does not fill it.
    switch (pgcp2_message_check_received(m, length)) {
        case PGCP2_RECEIVED_OK:
            break;
        case PGCP2_RECEIVED_TOO_SHORT:
            vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s: message too small for head (%u < %u)\n",
                    __func__, static_cast<unsigned>(length),
                    static_cast<unsigned>(pgcp2_message_get_head_size(m)));
            return;
        default:
            vel_log(log_of(c), VEL_LOGLEVEL_WARNING,
                    "%s: invalid size in message (msg=%u, recved=%u)\n", __func__,
                    pgcp2_head_get_size(pgcp2_message_get_const_head(m)),
                    static_cast<unsigned>(length));
            return;
    }
    const pgcp2_head* head = pgcp2_message_get_const_head(m);
    const uint16_t status = pgcp2_head_get_status(head);
    const uint16_t seqnum = pgcp2_head_get_seqnum(head);
    vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE,
            "%s: received message (size=0x%04x seqnum=0x%04x opcode=0x%04x status=0x%04x)\n",
            __func__, pgcp2_head_get_size(head), seqnum, pgcp2_head_get_opcode(head), status);

    if (has(c, PGCP2_CLIENT2_FLAG_CONFIG)) {
        if (c->state == PELIX_CLIENT_STATE_CONNECTED) {
            if (status == PGCP2_STATUS_NOT_CONNECTED) {
                // The service has forgotten this client (it restarted, or
                // dropped it): every request would be refused until it
                // connects again, so it does at once.
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR,
                        "%s: the service does not know this client (status %u): reconnecting\n",
                        __func__, status);
                pgcp2_client2_event event{0, nullptr, m, VEL_ERR_NOTCONN};
                // Passing through DISCONNECTED fails the requests in flight with VEL_ERR_NOTCONN,
                // and the second step skips the reconnect pause. The function returns before the
                // internal number is cleared further down, because that number now belongs to the
                // new Connect.
                drop_connection(c, VEL_ERR_NOTCONN, &event);
                transition(c, PELIX_CLIENT_STATE_CONNECTING, VEL_ERR_SUCCESS, &event);
                notify(c, event);
                return;
            }
            // Any well-formed datagram that gets this far proves the service alive, be it an
            // event, a reply or one that matches no request.
            refresh_receive_timeout(c);
        }
        if (status == PGCP2_STATUS_EVENT) {
            vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE, "%s: Got an event!\n", __func__);
            if (c->state == PELIX_CLIENT_STATE_CONNECTED) {
                notify(c, pgcp2_client2_event{PGCP2_CLIENT2_EVENT_EVENT, nullptr, m,
                                              VEL_ERR_SUCCESS});
            } else {
                vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: event dropped in state %s\n",
                        __func__, state_text(c->state));
            }
            return;
        }
        pgcp2_head* internal = pgcp2_message_get_head(&c->internal);
        // Tested ahead of the request slots. A reply to a keepalive lands here as well, changes
        // nothing and leaves the event without flags, so the owner is not called for it.
        if (seqnum != 0 && seqnum == pgcp2_head_get_seqnum(internal)) {
            vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE, "%s: Got an internal message!\n", __func__);
            pgcp2_client2_event event{0, nullptr, m, VEL_ERR_SUCCESS};
            if (c->state == PELIX_CLIENT_STATE_CONNECTING &&
                pgcp2_head_get_opcode(head) == PGCP2_OPCODE_CONNECT) {
                // A refused Connect goes to DISCONNECTED, so the next attempt waits for
                // reconnect_interval rather than following at once.
                transition(c,
                           status == PGCP2_STATUS_RESPONSE ? PELIX_CLIENT_STATE_CONNECTED
                                                           : PELIX_CLIENT_STATE_DISCONNECTED,
                           VEL_ERR_SUCCESS, &event);
            }
            // A repeated reply must match nothing.
            pgcp2_head_set_seqnum(internal, 0);
            notify(c, event);
            return;
        }
    }

    // Without a config this loop is all that happens to a datagram after the checks. Cancelled and
    // expired requests no longer match, so their late replies end in the log line below.
    for (uint32_t i = 0; i < c->request_limit; ++i) {
        pgcp2_client2_request& r = c->requests[i];
        if (r.in_use && r.sent && !r.failed &&
            pgcp2_head_get_seqnum(pgcp2_message_get_const_head(&r.message)) == seqnum) {
            vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE, "%s: Got a respone!\n", __func__);
            // Freed first, so that the timer is re-armed without this deadline and the callback
            // can reuse the slot. The event still points at the slot, whose message is unchanged
            // until then.
            release(&r);
            arm_request_timer(c);
            notify(c, pgcp2_client2_event{PGCP2_CLIENT2_EVENT_RESPONSE, &r, m, VEL_ERR_SUCCESS});
            return;
        }
    }
    vel_log(log_of(c), VEL_LOGLEVEL_INFO,
            "%s: No active request for message with seqnum 0x%04x: ignoring message\n", __func__,
            seqnum);
}

// --- Event-loop timing -----------------------------------------------------------------------

pgcp2_client2* client_of(vel_timer_event* timer) {
    return static_cast<pgcp2_client2*>(vel_timer_event_user(timer));
}

void socket_event(int cause, int, vel_socket_event_type, void* user) {
    // Any other cause means the callback is not reporting a readable socket, so the client is left
    // alone.
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* c = static_cast<pgcp2_client2*>(user);
    // No next action time is needed here, because the timers cover every wait.
    vel_error_t err = pgcp2_client2_process(c, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: error processing: %s\n", __func__,
                error_text(c, err));
    }
}

void keepalive_timer_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    pgcp2_client2* c = client_of(timer);
    const vel_utime* was_due = vel_timer_event_time(timer);
    const vel_utime at = now();
    // A tick that runs more than a whole interval late is skipped. With an interval of 3 s and a
    // due time of 100 s, a run at 102 s sends and a run at 104 s does not.
    if (was_due != nullptr &&
        vel_utime_lt(vel_utime_add(*was_due, c->config.keepalive_interval), at)) {
        const vel_utime late = vel_utime_sub(at, *was_due);
        vel_log(log_of(c), VEL_LOGLEVEL_WARNING,
                "%s: keepalive transmit interval expiry was excessively delayed:%ld.%d > %ld.%d. "
                "NOT firing.\n",
                __func__, static_cast<long>(late.seconds), late.microseconds,
                static_cast<long>(c->config.keepalive_interval.seconds),
                c->config.keepalive_interval.microseconds);
        return;
    }
    pgcp2_client2_event event{0, nullptr, nullptr, VEL_ERR_SUCCESS};
    send_keepalive(c, &event);
    notify(c, event);
}

void receive_timer_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    pgcp2_client2* c = client_of(timer);
    pgcp2_client2_event event{0, nullptr, nullptr, VEL_ERR_SUCCESS};
    // This timer has two uses: it runs out when the service is silent, and request_send arms it
    // without delay after a failed send. send_failure tells them apart, and SERVER_SILENT is
    // raised for silence alone.
    if (c->send_failure != VEL_ERR_SUCCESS) {
        drop_connection(c, c->send_failure, &event);
    } else {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: server has disappeared, disconnecting!\n",
                __func__);
        event.flags |= PGCP2_CLIENT2_EVENT_SERVER_SILENT;
        drop_connection(c, VEL_ERR_TIMEDOUT, &event);
    }
    notify(c, event);
}

void reconnect_timer_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    pgcp2_client2* c = client_of(timer);
    pgcp2_client2_event event{0, nullptr, nullptr, VEL_ERR_SUCCESS};
    // One timer serves both waits, with its meaning taken from the state. An unanswered Connect
    // falls back to DISCONNECTED, which arms the timer again; with a retry interval of 2 s and a
    // reconnect interval of 1 s, Connects go out about 3 s apart.
    if (c->state == PELIX_CLIENT_STATE_CONNECTING) {
        transition(c, PELIX_CLIENT_STATE_DISCONNECTED, VEL_ERR_SUCCESS, &event);
    } else if (c->state == PELIX_CLIENT_STATE_DISCONNECTED) {
        transition(c, PELIX_CLIENT_STATE_CONNECTING, VEL_ERR_SUCCESS, &event);
    }
    notify(c, event);
}

void request_timer_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    pgcp2_client2* c = client_of(timer);
    // Expired slots are marked before the timer is re-armed, or their past deadlines would be
    // picked again. notify comes last because a callback may send a new request, which arms the
    // timer itself.
    expire_requests(c, now());
    arm_request_timer(c);
    notify(c, pgcp2_client2_event{0, nullptr, nullptr, VEL_ERR_SUCCESS});
}

void remove_timers(pgcp2_client2* c) {
    // Each pointer is cleared after removal, so this can run on a partly made set and more than
    // once.
    for (vel_timer_event** t :
         {&c->keepalive_timer, &c->receive_timer, &c->reconnect_timer, &c->request_timer}) {
        if (*t != nullptr) {
            (void)vel_timer_event_remove(*t);  // the loop frees it; nothing to do on failure
            *t = nullptr;
        }
    }
}

vel_error_t make_timers(pgcp2_client2* c) {
    struct Made {
        vel_timer_event** timer;
        vel_timer_event_fn fn;
    };
    for (const Made& m : {Made{&c->keepalive_timer, keepalive_timer_fired},
                          Made{&c->receive_timer, receive_timer_fired},
                          Made{&c->reconnect_timer, reconnect_timer_fired},
                          Made{&c->request_timer, request_timer_fired}}) {
        // Fills the client's own timer field through m.timer; on a failure the timers made so far
        // are removed, so the client ends up with all four or none.
        vel_error_t err = vel_event_loop_timer_alloc(loop_of(c), m.fn, c, m.timer);
        if (err != VEL_ERR_SUCCESS) {
            remove_timers(c);
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- Life cycle -----------------------------------------------------------------------------

pgcp2_client2* pgcp2_client2_new(vel_env* env, bool event_loop_timing, uint16_t head_type,
                                 bool request_slot) {
    // Refused here, which is what lets prepare ignore the result of pgcp2_message_prepare.
    if (head_type != PGCP2_HEAD_TYPE_1 && head_type != PGCP2_HEAD_TYPE_2) {
        return nullptr;
    }
    if (event_loop_timing && (env == nullptr || env->event_loop == nullptr)) {
        return nullptr;
    }
    auto* c = new (std::nothrow) pgcp2_client2{};
    if (c == nullptr) {
        return nullptr;
    }
    c->flags = event_loop_timing ? PGCP2_CLIENT2_FLAG_EVENT_LOOP : pgcp2_client2_flags_t{0};
    c->env = env;
    c->state = PELIX_CLIENT_STATE_NONE;
    c->head_type = head_type;
    c->socket = VEL_SOCKET_INVALID;
    // Without a slot the limit stays 0 and allocation answers VEL_ERR_NOTFOUND until
    // pgcp2_client2_set_request_limit makes a table.
    if (request_slot) {
        c->requests.reset(new (std::nothrow) pgcp2_client2_request[1]);
        if (!c->requests) {
            delete c;
            return nullptr;
        }
        c->request_limit = 1;
        init_requests(c);
    }
    prepare(c, &c->internal);
    prepare(c, &c->receive);
    return c;
}

vel_error_t pgcp2_client2_initialise(pgcp2_client2* client, const pelix_instance_id* identity,
                                     vel_socket_t socket, const vel_sockaddr* server,
                                     const pgcp2_client2_config* config) {
    if (client == nullptr || !vel_socket_is_valid(socket)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A client holds one socket at a time; terminate has to run before it can be given another.
    if (vel_socket_is_valid(client->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Processing reads until the socket has nothing more.
    vel_error_t err = vel_socket_set_blocking(socket, 0);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (identity != nullptr) {
        client->identity = *identity;
    } else {
        vel_sockaddr local{};
        // With no identity given, the local port of the socket serves as the instance; if it
        // cannot be read, the identity stays blank.
        client->identity = pelix_instance_id{};
        if (vel_socket_get_name(socket, &local) == VEL_ERR_SUCCESS) {
            client->identity.instance = vel_sockaddr_port(&local);
        }
    }
    // Keeps the timing mode chosen at creation and drops the server and config flags of an earlier
    // run.
    client->flags &= PGCP2_CLIENT2_FLAG_EVENT_LOOP;
    if (server != nullptr) {
        client->server = *server;
        client->flags |= PGCP2_CLIENT2_FLAG_SERVER_ADDRESS;
    }
    prepare(client, &client->internal);
    // Rebuilds every slot with the new identity and marks it free, so a slot allocated or filled
    // before this call is lost; allocate after initialising.
    init_requests(client);
    client->requests_pending = 0;
    client->socket = socket;
    if (!polled(client)) {
        // The timers come before the socket registration, because socket_event leads into code
        // that arms them.
        err = make_timers(client);
        if (err == VEL_ERR_SUCCESS) {
            err = vel_event_loop_socket_update(loop_of(client), socket, VEL_SOCKET_EVENT_READ,
                                               socket_event, client,
                                               VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
            if (err != VEL_ERR_SUCCESS) {
                remove_timers(client);
            }
        }
        if (err != VEL_ERR_SUCCESS) {
            // With the timers gone and the socket forgotten, initialise can be called again.
            client->socket = VEL_SOCKET_INVALID;
            return err;
        }
        client->socket_registered = true;
    }
    if (config != nullptr) {
        client->config = *config;
        client->flags |= PGCP2_CLIENT2_FLAG_CONFIG;
        // Set directly, without entry actions, which is also the way out of an ERROR left by an
        // earlier run. The transition then sends the first Connect; if that fails this still
        // returns success, and the state shows the outcome.
        client->error = VEL_ERR_SUCCESS;
        client->state = PELIX_CLIENT_STATE_DISCONNECTED;
        transition(client, PELIX_CLIENT_STATE_CONNECTING, VEL_ERR_SUCCESS, nullptr);
    }
    return VEL_ERR_SUCCESS;
}

void pgcp2_client2_terminate(pgcp2_client2* client) {
    if (client == nullptr) {
        return;
    }
    // Runs while the socket is still set, since DISCONNECTING sends a Disconnect over it. With no
    // event passed, the owner's callback is not called for the change.
    if (has(client, PGCP2_CLIENT2_FLAG_CONFIG) && vel_socket_is_valid(client->socket)) {
        if (client->state == PELIX_CLIENT_STATE_CONNECTING ||
            client->state == PELIX_CLIENT_STATE_CONNECTED) {
            transition(client, PELIX_CLIENT_STATE_DISCONNECTING, VEL_ERR_SUCCESS, nullptr);
        } else {
            transition(client, PELIX_CLIENT_STATE_DISCONNECTED, VEL_ERR_SUCCESS, nullptr);
        }
    }
    // Frees the slots that the transition has just marked as failed, so the owner gets no
    // REQUEST_FAILED for them and must not wait for one.
    for (uint32_t i = 0; i < client->request_limit; ++i) {
        release(&client->requests[i]);
    }
    if (client->socket_registered) {
        (void)vel_event_loop_socket_update(loop_of(client), client->socket, VEL_SOCKET_EVENT_READ,
                                           nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
        client->socket_registered = false;
    }
    // Also gets rid of the reconnect timer that entering DISCONNECTED has just armed.
    remove_timers(client);
    client->flags &= PGCP2_CLIENT2_FLAG_EVENT_LOOP;
    // The socket is forgotten but not closed here; closing it stays with whoever passed it in.
    client->socket = VEL_SOCKET_INVALID;
    client->last_seqnum = 0;
    client->send_failure = VEL_ERR_SUCCESS;
    client->next_action_time = vel_utime{};
}

void pgcp2_client2_delete(pgcp2_client2* client) {
    if (client == nullptr) {
        return;
    }
    pgcp2_client2_terminate(client);
    delete client;
}

// --- Processing -----------------------------------------------------------------------------

vel_error_t pgcp2_client2_process(pgcp2_client2* client, vel_utime* next_action) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!vel_socket_is_valid(client->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    pgcp2_client2* c = client;
    const bool config = has(c, PGCP2_CLIENT2_FLAG_CONFIG);
    pgcp2_client2_event event{0, nullptr, nullptr, VEL_ERR_SUCCESS};
    vel_error_t result = VEL_ERR_SUCCESS;

    // Handled before reading, because no reply should be matched on a connection that is already
    // given up. Its event goes out now and is then emptied, so that it is not reported a second
    // time below.
    if (config && c->state == PELIX_CLIENT_STATE_CONNECTED &&
        c->send_failure != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: a request could not be sent (%s): disconnecting\n",
                __func__, error_text(c, c->send_failure));
        drop_connection(c, c->send_failure, &event);
        notify(c, event);
        event = pgcp2_client2_event{0, nullptr, nullptr, VEL_ERR_SUCCESS};
    }

    // Set when the socket reported the peer gone. The timing checks are then skipped, and the call
    // still returns success because the drop has already been dealt with.
    bool refused = false;
    for (;;) {
        size_t length = 0;
        vel_sockaddr source{};
        vel_error_t err = pgcp2_message_receive(
            &c->receive, c->socket, &length,
            has(c, PGCP2_CLIENT2_FLAG_SERVER_ADDRESS) ? &source : nullptr);
        // The socket does not block, so this is the normal end of the loop: nothing more to read.
        if (err == VEL_ERR_TIMEDOUT) {
            break;
        }
        if (err == VEL_ERR_CONNREFUSED || err == VEL_ERR_CONNRESET) {
            vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: error recving (%s): disconnecting\n",
                    __func__, vel_error_get_name(err));
            if (config) {
                pgcp2_client2_event dropped{0, nullptr, nullptr, err};
                drop_connection(c, err, &dropped);
                notify(c, dropped);
            }
            refused = true;
            break;
        }
        if (err == VEL_ERR_TRUNCATED) {
            // Longer than any message: gone, and no reason to stop reading.
            vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s: message larger than %u bytes: skipped\n",
                    __func__, static_cast<unsigned>(PGCP2_MAX_PACKET_SIZE));
            continue;
        }
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: error recving: %s\n", __func__,
                    error_text(c, err));
            // Other read errors go to the caller and leave the state as it is. The timing checks
            // are skipped, but the next action time is still computed.
            result = err;
            break;
        }
        handle_datagram(c, length, &source);
    }

    if (result == VEL_ERR_SUCCESS && !refused) {
        vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE, "%s: timed out\n", __func__);
        if (polled(c) && config) {
            const vel_utime at = now();
            switch (c->state) {
                case PELIX_CLIENT_STATE_CONNECTED:
                    // Silence is tested before the keepalive, so a service that has timed out is
                    // dropped rather than sent another message.
                    if (due(vel_utime_add(c->last_activity, c->config.receive_timeout), at)) {
                        vel_log(log_of(c), VEL_LOGLEVEL_ERROR,
                                "%s: server has disappeared, disconnecting!\n", __func__);
                        event.flags |= PGCP2_CLIENT2_EVENT_SERVER_SILENT;
                        drop_connection(c, VEL_ERR_TIMEDOUT, &event);
                        break;
                    }
                    if (due(vel_utime_add(c->last_keepalive, c->config.keepalive_interval), at)) {
                        send_keepalive(c, &event);
                    }
                    // A failed keepalive has already dropped the connection and marked the
                    // requests in flight, so expiry applies only if the client is still CONNECTED.
                    if (c->state == PELIX_CLIENT_STATE_CONNECTED) {
                        expire_requests(c, at);
                    }
                    break;
                case PELIX_CLIENT_STATE_CONNECTING:
                    if (due(vel_utime_add(c->entry_time, c->config.connect_retry_interval), at)) {
                        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: time to retry connecting!\n",
                                __func__);
                        // Goes through DISCONNECTING, which sends a Disconnect and chains to
                        // DISCONNECTED; the new Connect follows after reconnect_interval.
                        transition(c, PELIX_CLIENT_STATE_DISCONNECTING, VEL_ERR_SUCCESS, &event);
                    }
                    break;
                case PELIX_CLIENT_STATE_DISCONNECTED:
                    if (due(vel_utime_add(c->entry_time, c->config.reconnect_interval), at)) {
                        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: time to retry connecting!\n",
                                __func__);
                        transition(c, PELIX_CLIENT_STATE_CONNECTING, VEL_ERR_SUCCESS, &event);
                    }
                    break;
                default:
                    break;
            }
        }
        // Called even when the event has no flags, because expire_requests may have marked slots.
        notify(c, event);
    }

    // Done after the callbacks, which may have sent requests or changed the state.
    compute_next_action(c);
    if (next_action != nullptr) {
        *next_action = c->next_action_time;
    }
    vel_log(log_of(c), VEL_LOGLEVEL_VERBOSE, "%s: finished: next_action_time=%d.%06d\n", __func__,
            static_cast<int>(c->next_action_time.seconds), c->next_action_time.microseconds);
    return result;
}

vel_error_t pgcp2_client2_get_next_action_time(const pgcp2_client2* client, vel_utime* out) {
    // With a valid out pointer the call succeeds even for a null client, an event-loop client or
    // one in ERROR; the zero time then means there is nothing to wait for.
    if (out == nullptr) {
        if (client != nullptr) {
            vel_log(log_of(client), VEL_LOGLEVEL_ERROR, "%s: finished: invalid parameter\n",
                    __func__);
        }
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vel_utime{};
    if (client != nullptr && polled(client) && has(client, PGCP2_CLIENT2_FLAG_CONFIG) &&
        client->state != PELIX_CLIENT_STATE_ERROR) {
        *out = client->next_action_time;
    }
    return VEL_ERR_SUCCESS;
}

void pgcp2_client2_to_state(pgcp2_client2* client, pgcp2_client2_state_t state,
                            pgcp2_client2_event_flags_t* flags) {
    if (client == nullptr) {
        return;
    }
    pgcp2_client2_event event{0, nullptr, nullptr, VEL_ERR_SUCCESS};
    // The change is reported through flags and not through the callback. Requests failed by
    // leaving CONNECTED are only marked, so the owner hears of them at the next notify.
    transition(client, state, VEL_ERR_SUCCESS, &event);
    compute_next_action(client);
    if (flags != nullptr) {
        *flags |= event.flags;
    }
}

void pgcp2_client2_to_error_state(pgcp2_client2* client, vel_error_t error) {
    if (client == nullptr || client->state == PELIX_CLIENT_STATE_ERROR) {
        return;
    }
    // Stops the timers of the old state and marks requests in flight with this error, without the
    // entry and chaining steps of transition and without calling the owner.
    leave(client, error);
    client->state = PELIX_CLIENT_STATE_ERROR;
    client->error = error;
    client->next_action_time = vel_utime{};
    vel_log(log_of(client), VEL_LOGLEVEL_DEBUG, "%s: entered state %s (%s)\n", __func__,
            state_text(client->state), error_text(client, error));
}

// This and the accessors below accept a null client and answer with a neutral value.
pgcp2_client2_state_t pgcp2_client2_get_state(const pgcp2_client2* client) {
    return client != nullptr ? client->state : PELIX_CLIENT_STATE_NONE;
}
vel_error_t pgcp2_client2_get_error(const pgcp2_client2* client) {
    return client != nullptr ? client->error : VEL_ERR_SUCCESS;
}
vel_socket_t pgcp2_client2_get_socket(const pgcp2_client2* client) {
    return client != nullptr ? client->socket : VEL_SOCKET_INVALID;
}
void* pgcp2_client2_get_context(const pgcp2_client2* client) {
    return client != nullptr ? client->context : nullptr;
}
void pgcp2_client2_set_context(pgcp2_client2* client, void* context) {
    if (client != nullptr) {
        client->context = context;
    }
}
pgcp2_client2_event_fn pgcp2_client2_get_event_cb(const pgcp2_client2* client) {
    return client != nullptr ? client->event_cb : nullptr;
}
void pgcp2_client2_set_event_cb(pgcp2_client2* client, pgcp2_client2_event_fn fn) {
    if (client != nullptr) {
        client->event_cb = fn;
    }
}
// Zero means that nothing has been sent since creation or the last terminate.
uint16_t pgcp2_client2_get_last_seqnum(const pgcp2_client2* client) {
    return client != nullptr ? client->last_seqnum : 0;
}

// --- Requests -------------------------------------------------------------------------------

vel_error_t pgcp2_client2_allocate_request(pgcp2_client2* client, pgcp2_client2_request** out) {
    if (client == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (client->request_limit == 0) {
        return VEL_ERR_NOTFOUND;
    }
    // Takes the first free slot. A full table gives VEL_ERR_NOBUFS, whereas having no table at all
    // gives VEL_ERR_NOTFOUND above.
    for (uint32_t i = 0; i < client->request_limit; ++i) {
        pgcp2_client2_request& r = client->requests[i];
        if (!r.in_use) {
            // The message keeps the content of its previous use, so the owner must set it up
            // before sending.
            r.in_use = true;
            r.sent = false;
            r.failed = false;
            ++client->requests_pending;
            *out = &r;
            return VEL_ERR_SUCCESS;
        }
    }
    return VEL_ERR_NOBUFS;
}

void pgcp2_client2_request_cancel(pgcp2_client2_request* request) {
    if (request != nullptr) {
        pgcp2_client2* c = request->client;
        // Nothing is sent to the service. A reply that still comes matches no slot and is ignored,
        // and the timer is re-armed because this may have been the earliest deadline.
        release(request);
        arm_request_timer(c);
    }
}

vel_error_t pgcp2_client2_request_send(pgcp2_client2_request* request) {
    if (request == nullptr || !request->in_use) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pgcp2_client2* c = request->client;
    const uint16_t opcode = pgcp2_head_get_opcode(pgcp2_message_get_const_head(&request->message));
    // These two belong to the state machine; sent as requests they would change the connection
    // without c->state following.
    if (opcode == PGCP2_OPCODE_CONNECT || opcode == PGCP2_OPCODE_DISCONNECT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!vel_socket_is_valid(c->socket)) {
        return VEL_ERR_NOTCONN;
    }
    const bool config = has(c, PGCP2_CLIENT2_FLAG_CONFIG);
    if (config && (c->state != PELIX_CLIENT_STATE_CONNECTED ||
                   c->send_failure != VEL_ERR_SUCCESS)) {
        // The service would answer "Not connected", or nobody would.
        return VEL_ERR_NOTCONN;
    }
    vel_error_t err = send_message(c, &request->message);
    if (err != VEL_ERR_SUCCESS) {
        if (config) {
            // The state is not changed here, since that would fail requests and bring callbacks
            // while the caller is still inside this function. The drop is held over to the next
            // processing, or to the receive timer armed without delay. A first send that fails
            // leaves the slot unsent and in use, so the owner has to cancel it.
            c->send_failure = err;
            if (polled(c)) {
                c->next_action_time = now();
            } else if (arm(c->receive_timer, vel_utime{}) != VEL_ERR_SUCCESS) {
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: cannot arm the receive timer\n",
                        __func__);
            }
        }
        return err;
    }
    request->sent = true;
    request->failed = false;
    // A zero deadline never expires: with no request_timeout set, the slot is freed by a reply, a
    // lost connection, a cancel or terminate.
    request->deadline = vel_utime{};
    const vel_utime at = now();
    if (is_set(c->config.request_timeout)) {
        request->deadline = vel_utime_add(at, c->config.request_timeout);
    }
    if (config && polled(c) && c->state == PELIX_CLIENT_STATE_CONNECTED) {
        c->last_activity = at;
    }
    // Either way the new deadline is taken into account at once, as it may be earlier than
    // whatever the client was waiting for.
    if (!polled(c)) {
        arm_request_timer(c);
    } else {
        compute_next_action(c);
    }
    return VEL_ERR_SUCCESS;
}

// Gives out free slots as well as taken ones. The pointer is good until the table is replaced by a
// change of limit or the client is deleted.
pgcp2_client2_request* pgcp2_client2_request_at_index(pgcp2_client2* client, uint32_t index) {
    if (client == nullptr || index >= client->request_limit) {
        return nullptr;
    }
    return &client->requests[index];
}
uint32_t pgcp2_client2_request_get_index(const pgcp2_client2_request* request) {
    return request != nullptr ? request->index : 0;
}
pgcp2_message* pgcp2_client2_request_get_message(pgcp2_client2_request* request) {
    return request != nullptr ? &request->message : nullptr;
}
const pgcp2_message* pgcp2_client2_request_get_const_message(
    const pgcp2_client2_request* request) {
    return request != nullptr ? &request->message : nullptr;
}

uint32_t pgcp2_client2_get_request_limit(const pgcp2_client2* client) {
    return client != nullptr ? client->request_limit : 0;
}
uint32_t pgcp2_client2_num_requests_pending(const pgcp2_client2* client) {
    return client != nullptr ? client->requests_pending : 0;
}

vel_error_t pgcp2_client2_set_request_limit(pgcp2_client2* client, uint32_t limit) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Owners hold pointers into the table while slots are taken, so it is not replaced under them.
    if (client->requests_pending != 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    // A limit of 0 is raised to 1, so a client created without a slot gets one.
    if (limit == 0) {
        limit = 1;
    }
    if (limit == client->request_limit) {
        return VEL_ERR_SUCCESS;
    }
    std::unique_ptr<pgcp2_client2_request[]> table(new (std::nothrow)
                                                       pgcp2_client2_request[limit]);
    // The old table is still in place at this point, so running out of memory changes nothing.
    if (!table) {
        return VEL_ERR_NOMEMORY;
    }
    client->requests = std::move(table);
    client->request_limit = limit;
    // The new slots start with indeterminate flags and need their back pointer, index and prepared
    // message before use.
    init_requests(client);
    return VEL_ERR_SUCCESS;
}
