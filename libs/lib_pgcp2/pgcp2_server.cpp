/*
 * Serves PGCP2 clients over one datagram socket driven by the event loop. A datagram is received
 * into the server's single receive buffer, checked, and dispatched by opcode to connect,
 * disconnect or request handling, which prepares the shared response buffer, lets the host's
 * callback edit it and then sends it. Clients live in a fixed table of slots; a slot leaves the
 * inactive state on connect and returns to it through release_slot. With keepalive on, messages
 * from a client push its one-shot timer forward, and its expiry ends the connection. Create the
 * server first, then init it with a socket; terminate or delete undoes that.
 */
#include <cstring>
#include <new>

#include "libs/lib_pgcp2/pgcp2_server_internal.h"
#include "platform/vel_log.h"
#include "platform/vel_time.h"

namespace {

// A keepalive that fires this many whole seconds late or more says more about
// the machine (a stalled loop, a suspended process) than about the client.
constexpr int64_t kExcessiveLatenessSeconds = 5;

// Gives null for a server created without an env; loop_of does the same, which is how
// pgcp2_server_init notices that there is no loop to register with.
_vel_log* log_of(const pgcp2_server* server) {
    return server->env != nullptr ? server->env->log : nullptr;
}

vel_event_loop* loop_of(const pgcp2_server* server) {
    return server->env != nullptr ? server->env->event_loop : nullptr;
}

// The text may be built in the server's own scratch buffer, so use it before asking for the next
// one; two calls within one log line could overwrite each other.
const char* error_text(pgcp2_server* server, vel_error_t err) {
    return vel_error_message(err, server->error_text);
}

// Formats an address once, on construction, into storage that lives as long as the object. Keep it
// as a named local for as long as its text is being logged.
struct address_text {
    char text[128];
    explicit address_text(const vel_sockaddr* address) {
        vel_sockaddr_to_string(address, text, sizeof text);
    }
};

// The one place that changes clients_in_use, so state must not be assigned directly. Only crossing
// the inactive boundary counts: inactive to connecting adds 1, connected to disconnected adds 0,
// disconnected to inactive subtracts 1. Setting inactive twice is harmless, which lets
// release_all_slots run over free slots.
void set_state(pgcp2_server_client* slot, pgcp2_server_client_state state) {
    bool was_in_use = slot->state != PGCP2_SERVER_CLIENT_INACTIVE;
    bool in_use = state != PGCP2_SERVER_CLIENT_INACTIVE;
    if (in_use && !was_in_use) {
        ++slot->server->clients_in_use;
    } else if (was_in_use && !in_use) {
        --slot->server->clients_in_use;
    }
    slot->state = state;
}

// Clears the pointer after removal, so a second call does nothing and a later arm_keepalive adds a
// new timer instead of updating one that is gone.
void remove_keepalive(pgcp2_server_client* slot) {
    if (slot->keepalive_timer != nullptr) {
        vel_timer_event_remove(slot->keepalive_timer);
        slot->keepalive_timer = nullptr;
    }
}

// Every way out of a connection ends here, so that no timer outlives it.
void release_slot(pgcp2_server_client* slot) {
    remove_keepalive(slot);
    set_state(slot, PGCP2_SERVER_CLIENT_INACTIVE);
    slot->context = nullptr;
}

// Starts the timer on first use and otherwise restarts the existing one, so a slot holds at most
// one timer. The slot itself is the timer's user pointer, which is why the slot table must not be
// replaced while a timer is pending.
vel_error_t arm_keepalive(pgcp2_server_client* slot) {
    pgcp2_server* server = slot->server;
    if (slot->keepalive_timer != nullptr) {
        return vel_timer_event_update_single(slot->keepalive_timer, nullptr,
                                             &server->keepalive_timeout);
    }
    return vel_event_loop_timer_add_single(loop_of(server), pgcp2_server_client_keepalive_timeout,
                                           nullptr, &server->keepalive_timeout, slot,
                                           &slot->keepalive_timer);
}

// Overwrites each slot whole, including its timer pointer, without removing anything from the
// loop. Call it only on a table in which no slot holds a timer.
void init_slots(pgcp2_server* server) {
    for (uint32_t i = 0; i < server->client_limit; ++i) {
        pgcp2_server_client& slot = server->slots[i];
        slot = pgcp2_server_client{};
        slot.server = server;
        slot.index = i;
    }
}

// Frees the slots without calling the host back, so the host gets no disconnecting events from
// here.
void release_all_slots(pgcp2_server* server) {
    for (uint32_t i = 0; i < server->client_limit; ++i) {
        release_slot(&server->slots[i]);
    }
}

// Both parts must agree: two instances on the same device differ in the instance field and count
// as two clients.
bool same_client_id(const pelix_instance_id& a, const pelix_instance_id& b) {
    return a.instance == b.instance &&
           std::memcmp(a.device_id.data, b.device_id.data, sizeof a.device_id.data) == 0;
}

// The slot in use that the request belongs to: by the client id of a type-2
// head, by the source address with type-1 heads.
pgcp2_server_client* find_slot(pgcp2_server* server, const vel_sockaddr* source) {
    pelix_instance_id id{};
    const pgcp2_head2* head2 = pgcp2_message_get_const_head2(&server->receive);
    if (head2 != nullptr) {
        pgcp2_head2_get_client_id(head2, &id);
    }
    // Slots that are not in use keep the id and address of their last client, so they must be
    // skipped or a departed client would still be found.
    for (uint32_t i = 0; i < server->client_limit; ++i) {
        pgcp2_server_client* slot = &server->slots[i];
        if (slot->state == PGCP2_SERVER_CLIENT_INACTIVE) {
            continue;
        }
        // With client ids the source address plays no part, so a client whose address or port
        // changed still finds its slot. Without them, a new port makes it an unknown client.
        bool match = head2 != nullptr ? same_client_id(slot->client_id, id)
                                      : vel_sockaddr_equal(&slot->address, source);
        if (match) {
            return slot;
        }
    }
    return nullptr;
}

// Returns the lowest free index, so indexes are reused soon after a client leaves and do not
// identify a client over time.
pgcp2_server_client* first_inactive_slot(pgcp2_server* server) {
    for (uint32_t i = 0; i < server->client_limit; ++i) {
        if (server->slots[i].state == PGCP2_SERVER_CLIENT_INACTIVE) {
            return &server->slots[i];
        }
    }
    return nullptr;
}

// Every message of the server leaves through here, so each one is logged with its head fields
// before the attempt. The message must already have a head, as it is read without a check.
[[nodiscard]] vel_error_t send_to(pgcp2_server* server, const pgcp2_message* message,
                                  const vel_sockaddr* address) {
    const pgcp2_head* head = pgcp2_message_get_const_head(message);
    address_text to(address);
    vel_log(log_of(server), VEL_LOGLEVEL_INFO,
            "%s: sending v=0x%04x s=0x%04x s=0x%04x o=0x%04x s=0x%04x to %s\n", __func__,
            pgcp2_head_get_version(head), pgcp2_head_get_size(head), pgcp2_head_get_seqnum(head),
            pgcp2_head_get_opcode(head), pgcp2_head_get_status(head), to.text);
    return pgcp2_message_send(message, server->socket, address);
}

// The response to what a client sent: one that cannot go out is said, as the
// client hears nothing and asks again or gives up.
void send_response(pgcp2_server* server, const vel_sockaddr* address, const char* caller) {
    vel_error_t err = send_to(server, &server->response, address);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(server), VEL_LOGLEVEL_WARNING, "%s: error sending response: %s\n", caller,
                error_text(server, err));
    }
}

void call_back(pgcp2_server* server, pgcp2_server_event* event) {
    pgcp2_server_event_fn fn = server->callbacks[event->type];
    if (fn != nullptr) {
        fn(server, event);
    }
}

// The event points at the server's shared buffers and at the caller's source address, not at
// copies. The next datagram overwrites the buffers, so a handler that needs their contents later
// must copy them.
pgcp2_server_event make_event(pgcp2_server_event_type type, pgcp2_server_client* slot,
                              pgcp2_server* server, const vel_sockaddr* source) {
    return pgcp2_server_event{type, slot, &server->receive, source, &server->response};
}

// Answers a request that is refused before any handler sees it. It goes to the datagram's source
// and touches no slot, so a malformed request from a connected client neither ends nor prolongs
// its connection.
void error_reply(pgcp2_server* server, uint16_t status, const vel_sockaddr* source) {
    // The server's buffers were prepared with its valid head type at creation,
    // so writing a head into them has nothing to refuse (here and below).
    (void)pgcp2_message_init_response(&server->response, &server->receive, 0);
    pgcp2_head_set_status(pgcp2_message_get_head(&server->response), status);
    vel_error_t err = send_to(server, &server->response, source);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(server), VEL_LOGLEVEL_WARNING, "%s: error sending status %u: %s\n",
                __func__, status, error_text(server, err));
    }
}

// Takes a new client or restarts one that already holds a slot, and lets the host decide by the
// status it leaves in the response. A slot survives only if that status is PGCP2_STATUS_RESPONSE
// and the reply was sent, or the host withheld the reply; otherwise it is released before
// returning.
void handle_connect(pgcp2_server* server, const vel_sockaddr* source) {
    (void)pgcp2_message_init_response(&server->response, &server->receive, 0);
    pgcp2_head* response_head = pgcp2_message_get_head(&server->response);
    const pgcp2_head2* head2 = pgcp2_message_get_const_head2(&server->receive);

    // Look for an existing slot first: a client that connects again, perhaps because it missed the
    // reply, must reuse its slot instead of using up a second one.
    pgcp2_server_client* slot = find_slot(server, source);
    if (slot == nullptr) {
        slot = first_inactive_slot(server);
        if (slot != nullptr) {
            address_text from(source);
            char id_text[PELIX_INSTANCE_ID_STRING_SIZE] = "";
            if (head2 != nullptr) {
                pelix_instance_id id{};
                pgcp2_head2_get_client_id(head2, &id);
                pelix_instance_id_to_string(&id, id_text);
                vel_log(log_of(server), VEL_LOGLEVEL_DEBUG,
                        "%s: creating new client for client_id %s\n", __func__, id_text);
            } else {
                vel_log(log_of(server), VEL_LOGLEVEL_DEBUG,
                        "%s: creating new client for client_id at %s\n", __func__, from.text);
            }
        }
    }
    // The table is full and the client is not in it. It still gets an answer, so it can tell a
    // full server from one that does not respond; no slot is changed and the host is not called.
    if (slot == nullptr) {
        pgcp2_head_set_status(response_head, PGCP2_STATUS_TOO_MANY_CLIENTS);
        send_response(server, source, __func__);
        vel_log(log_of(server), VEL_LOGLEVEL_DEBUG, "%s: finished (TOO_MANY_CLIENTS)\n",
                __func__);
        return;
    }

    // Must be read before set_state below, which makes every slot look held. It decides at the end
    // whether the host has to be told about a failed reconnect.
    bool was_held = slot->state != PGCP2_SERVER_CLIENT_INACTIVE;
    slot->version = pgcp2_head_get_version(pgcp2_message_get_const_head(&server->receive));
    slot->client_id = pelix_instance_id{};
    if (head2 != nullptr) {
        pgcp2_head2_get_client_id(head2, &slot->client_id);
    }
    slot->address = *source;
    // A reconnect starts from scratch: the next event sent to this client carries sequence number
    // 0 again, and the host's earlier context pointer is dropped before the connecting event, so
    // the host has to set it anew.
    slot->event_seqnum = 0;
    slot->context = nullptr;
    // The slot has to be in use before the callback runs, or pgcp2_server_client_send_response and
    // pgcp2_server_client_send_event would refuse it with VEL_ERR_INVALIDSTATE. It also makes
    // pgcp2_server_set_client_limit refuse to replace the table under the handler.
    set_state(slot, PGCP2_SERVER_CLIENT_CONNECTING);

    pgcp2_server_event event = make_event(PGCP2_SERVER_EVENT_CLIENT_CONNECTING, slot, server, source);
    call_back(server, &event);

    vel_error_t sent = VEL_ERR_SUCCESS;
    if (event.response != nullptr) {
        sent = send_to(server, &server->response, &slot->address);
    }
    // Read only after the callback, since this is where the host's verdict is found. It comes from
    // the server's response buffer even when the host set event.response to null, so withholding
    // the reply does not by itself reject the client.
    uint16_t status = pgcp2_head_get_status(response_head);
    if (status == PGCP2_STATUS_RESPONSE && sent == VEL_ERR_SUCCESS) {
        if ((server->flags & PGCP2_SERVER_FLAG_KEEPALIVE) != 0) {
            // A failure here is logged but not fatal: the client stays connected without a timer
            // until a later request arms one.
            vel_error_t err = arm_keepalive(slot);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(server), VEL_LOGLEVEL_ERROR, "%s: error arming keepalive: %s\n",
                        __func__, error_text(server, err));
            }
        }
        set_state(slot, PGCP2_SERVER_CLIENT_CONNECTED);
        vel_log(log_of(server), VEL_LOGLEVEL_DEBUG, "%s: finished (connected client #%u)\n",
                __func__, slot->index);
        return;
    }
    if (status == PGCP2_STATUS_RESPONSE) {
        vel_log(log_of(server), VEL_LOGLEVEL_DEBUG, "%s: finished (error sending response: %s)\n",
                __func__, error_text(server, sent));
    } else {
        vel_log(log_of(server), VEL_LOGLEVEL_DEBUG,
                "%s: connection rejected by host application (response status=0x%04x)\n",
                __func__, status);
    }
    // The host accepted this slot before (or just now, when the reply could
    // not go out): it must forget it, or it would keep an entry for a slot
    // that is free again.
    if (status == PGCP2_STATUS_RESPONSE || was_held) {
        pgcp2_server_event gone =
            make_event(PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING, slot, server, source);
        // Any reply was already attempted, so the handler is given no response to fill in.
        gone.response = nullptr;
        call_back(server, &gone);
    }
    release_slot(slot);
}

// Ends a connection at the client's request. An unknown client gets no reply, and neither does a
// repeated disconnect, because the first one released the slot.
void handle_disconnect(pgcp2_server* server, const vel_sockaddr* source) {
    pgcp2_server_client* slot = find_slot(server, source);
    if (slot == nullptr) {
        vel_log(log_of(server), VEL_LOGLEVEL_DEBUG, "%s: finished (unknown client)\n", __func__);
        return;
    }
    // A client matched by its id may have moved since its last message; the reply below goes to
    // the slot's address, so it is refreshed first.
    slot->address = *source;
    (void)pgcp2_message_init_response(&server->response, &server->receive, 0);
    set_state(slot, PGCP2_SERVER_CLIENT_DISCONNECTED);

    pgcp2_server_event event =
        make_event(PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING, slot, server, source);
    call_back(server, &event);
    if (event.response != nullptr) {
        // Set after the callback, so whatever status the host wrote is replaced: a host can
        // suppress the reply or fill in its body, but cannot refuse a disconnect.
        pgcp2_head_set_status(pgcp2_message_get_head(&server->response), PGCP2_STATUS_RESPONSE);
        send_response(server, &slot->address, __func__);
    }
    // Comes after the callback, because releasing clears the context that the host needs to find
    // its own record of the client.
    release_slot(slot);
    vel_log(log_of(server), VEL_LOGLEVEL_DEBUG, "%s: finished (disconnected)\n", __func__);
}

// Serves every opcode other than connect and disconnect. Senders without a slot are not turned
// away here: they reach the host as PGCP2_SERVER_EVENT_REQUEST with a null client, and the host
// decides what they may do.
void handle_request(pgcp2_server* server, const vel_sockaddr* source) {
    pgcp2_server_client* slot = find_slot(server, source);
    if (slot != nullptr) {
        slot->address = *source;
    }
    uint16_t version = 0;
    // The version for the response is chosen only when a range was configured; otherwise 0 is
    // passed, as the connect and disconnect paths do.
    if ((server->flags & PGCP2_SERVER_FLAG_VERSION_RANGE) != 0) {
        version = pgcp2_select_response_version(
            &server->versions, pgcp2_head_get_version(pgcp2_message_get_const_head(&server->receive)));
    }
    (void)pgcp2_message_init_response(&server->response, &server->receive, version);

    pgcp2_server_event event;
    if (slot != nullptr) {
        event = make_event(PGCP2_SERVER_EVENT_CLIENT_REQUEST, slot, server, source);
        if ((server->flags & PGCP2_SERVER_FLAG_KEEPALIVE) != 0) {
            vel_log(log_of(server), VEL_LOGLEVEL_VERBOSE,
                    "%s: got message for client #%u, updating keepalive\n", __func__, slot->index);
            // Done before the handler check below, so a request proves the client alive even when
            // the host has no handler for it. If re-arming fails, the request is still served.
            vel_error_t err = arm_keepalive(slot);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(server), VEL_LOGLEVEL_ERROR, "%s: error updating keepalive: %s\n",
                        __func__, error_text(server, err));
            }
        }
    } else {
        event = make_event(PGCP2_SERVER_EVENT_REQUEST, nullptr, server, source);
    }
    // Without a handler nobody has filled in the response, so nothing is sent. Connect differs:
    // there a missing handler leaves the prepared response to go out.
    if (server->callbacks[event.type] == nullptr) {
        return;
    }
    call_back(server, &event);
    if (event.response != nullptr) {
        send_response(server, slot != nullptr ? &slot->address : source, __func__);
    }
}

}  // namespace

// --- Datagram path ----------------------------------------------------------------------------

void pgcp2_server_process_socket(int cause, int descriptor, vel_socket_event_type type,
                                 void* user) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* server = static_cast<pgcp2_server*>(user);
    if (type != VEL_SOCKET_EVENT_READ) {
        vel_log(log_of(server), VEL_LOGLEVEL_WARNING, "%s: unexpected event type %u for socket %d\n",
                __func__, static_cast<unsigned>(type), descriptor);
        return;
    }
    size_t length = 0;
    vel_sockaddr source{};
    vel_error_t err = pgcp2_message_receive(&server->receive, server->socket, &length, &source);
    if (err == VEL_ERR_TRUNCATED) {
        // Longer than the buffer, which holds one byte more than any
        // message: that length fails the size check as the datagram's own
        // would, so it is answered (33 or 34) and its log line rate-limited
        // like every other malformed one.
        length = PGCP2_RECEIVE_CAPACITY;
    } else if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(server), VEL_LOGLEVEL_ERROR, "%s: Error recving message: %s!\n", __func__,
                error_text(server, err));
        return;
    }
    pgcp2_server_handle_datagram(server, length, &source);
}

namespace {

// True when this malformed datagram is the one its source is named for.
bool first_malformed(pgcp2_server* server, const vel_sockaddr* source) {
    return vel_drop_log_note_now(&server->malformed, log_of(server), "pgcp2_server_handle_datagram",
                                 "malformed datagrams", source);
}

}  // namespace

// Filters a datagram already in server->receive and dispatches it. The order matters: locality
// first, so remote senders get no answer at all when remote access is off; then enough bytes for a
// head; then the status; and only then checks whose failure is answered.
void pgcp2_server_handle_datagram(pgcp2_server* server, size_t length, const vel_sockaddr* source) {
    address_text from(source);
    vel_log(log_of(server), VEL_LOGLEVEL_VERBOSE, "%s: %zu bytes from %s\n", __func__, length,
            from.text);
    if (!server->remote_access && !vel_sockaddr_is_loopback(source)) {
        vel_log(log_of(server), VEL_LOGLEVEL_DEBUG,
                "%s: Discarding on-local message from address %s!\n", __func__, from.text);
        return;
    }
    pgcp2_receive_check check = pgcp2_message_check_received(&server->receive, length);
    // Nothing can be answered here, since a reply is built from the request's head and that is not
    // complete. No head field may be read before this point.
    if (check == PGCP2_RECEIVED_TOO_SHORT) {
        if (first_malformed(server, source)) {
            vel_log(log_of(server), VEL_LOGLEVEL_WARNING,
                    "%s: Message too small (size=%zu source=%s)\n", __func__, length, from.text);
        }
        return;
    }
    pgcp2_head* head = pgcp2_message_get_head(&server->receive);
    uint16_t status = pgcp2_head_get_status(head);
    // Only requests get replies. Answering a message that is itself a response or an error could
    // set two endpoints replying to each other without end, so this stands before every
    // error_reply.
    if (status != PGCP2_STATUS_REQUEST) {
        if (first_malformed(server, source)) {
            vel_log(log_of(server), VEL_LOGLEVEL_WARNING,
                    "%s: Invalid status 0x%04x (size=%zu source=%s)\n", __func__, status, length,
                    from.text);
        }
        return;
    }
    // The size verdict was computed above but is acted on only now, once the status has shown that
    // the sender expects an answer.
    if (check != PGCP2_RECEIVED_OK) {
        if (first_malformed(server, source)) {
            vel_log(log_of(server), VEL_LOGLEVEL_WARNING,
                    "%s: Invalid size field %u (size=%zu source=%s)\n", __func__,
                    pgcp2_head_get_size(head), length, from.text);
        }
        error_reply(server,
                    check == PGCP2_RECEIVED_TOO_LARGE ? PGCP2_STATUS_MESSAGE_TOO_LARGE
                                                      : PGCP2_STATUS_SIZE_MISMATCH,
                    source);
        return;
    }
    if ((server->flags & PGCP2_SERVER_FLAG_VERSION_RANGE) != 0) {
        uint16_t version = pgcp2_head_get_version(head);
        // The version is passed by pointer and written back to the head whatever the verdict, so
        // the error reply, handle_connect and handle_request all work with the value this call
        // left.
        uint16_t verdict = pgcp2_validate_request_version(&server->versions, &version);
        pgcp2_head_set_version(head, version);
        if (verdict != PGCP2_STATUS_RESPONSE) {
            if (first_malformed(server, source)) {
                vel_log(log_of(server), VEL_LOGLEVEL_WARNING,
                        "%s: Unsupported version 0x%04x (status %u, source=%s)\n", __func__,
                        version, verdict, from.text);
            }
            error_reply(server, verdict, source);
            return;
        }
    }
    switch (pgcp2_head_get_opcode(head)) {
        case PGCP2_OPCODE_DISCONNECT:
            handle_disconnect(server, source);
            break;
        case PGCP2_OPCODE_CONNECT:
            handle_connect(server, source);
            break;
        default:
            handle_request(server, source);
            break;
    }
}

// Ends a client that stayed silent for the whole timeout, unless the delay says nothing about the
// client: while sleeping, or when the timer itself ran late, it gets another full period instead.
void pgcp2_server_client_keepalive_timeout(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* slot = static_cast<pgcp2_server_client*>(vel_timer_event_user(timer));
    pgcp2_server* server = slot->server;
    // The loop frees a one-shot timer once this returns.
    slot->keepalive_timer = nullptr;

    vel_utime now{};
    vel_utime_get_for_timing(&now);
    const vel_utime* due = vel_timer_event_time(timer);
    // A timer without a due time counts as punctual, so it goes on to the disconnect.
    vel_utime lateness = due != nullptr ? vel_utime_sub(now, *due) : vel_utime{0, 0};

    bool rearm = false;
    if (server->sleeping) {
        vel_log(log_of(server), VEL_LOGLEVEL_NOTICE,
                "%s: keepalive timer fired while sleeping. Rescheduling.\n", __func__);
        // The comparison is strict and on the seconds field alone: 5 still disconnects the client,
        // 6 gives it a new period.
        rearm = true;
    } else if (lateness.seconds > kExcessiveLatenessSeconds) {
        vel_log(log_of(server), VEL_LOGLEVEL_NOTICE,
                "%s: keepalive timer was excessively delayed and therefore unreliable. Not "
                "disconnecting.\n",
                __func__);
        rearm = true;
    }
    if (rearm) {
        // As the slot's timer pointer was cleared above, this adds a fresh timer instead of
        // updating the one that is firing. If that fails, the client is disconnected, since
        // nothing would otherwise ever time it out.
        vel_error_t err = arm_keepalive(slot);
        if (err == VEL_ERR_SUCCESS) {
            return;
        }
        vel_log(log_of(server), VEL_LOGLEVEL_ERROR, "%s: error resetting keepalive, disconnecting: %s\n",
                __func__, error_text(server, err));
    }

    char id_text[PELIX_INSTANCE_ID_STRING_SIZE];
    pelix_instance_id_to_string(&slot->client_id, id_text);
    vel_log(log_of(server), VEL_LOGLEVEL_NOTICE, "%s: Disconnecting client %s!\n", __func__,
            id_text);
    set_state(slot, PGCP2_SERVER_CLIENT_DISCONNECTED);
    // No datagram caused this event, so request, source and response are all null; a handler
    // shared with other event types must check them. The slot's id, address and context are still
    // readable until it is released below.
    pgcp2_server_event event{PGCP2_SERVER_EVENT_CLIENT_KEEPALIVE_TIMEOUT, slot, nullptr, nullptr,
                             nullptr};
    call_back(server, &event);
    release_slot(slot);
}

// --- Life cycle -------------------------------------------------------------------------------

pgcp2_server* pgcp2_server_new(vel_env* env, uint16_t head_type, uint32_t client_limit) {
    if (head_type != PGCP2_HEAD_TYPE_1 && head_type != PGCP2_HEAD_TYPE_2) {
        return nullptr;
    }
    auto* server = new (std::nothrow) pgcp2_server{};
    if (server == nullptr) {
        return nullptr;
    }
    server->env = env;
    server->socket = VEL_SOCKET_INVALID;
    server->head_type = head_type;
    // A head type checked above: nothing for the buffers to refuse.
    (void)pgcp2_message_prepare(&server->receive, head_type);
    (void)pgcp2_message_prepare(&server->response, head_type);
    (void)pgcp2_message_prepare(&server->event, head_type);
    if (client_limit > 0) {
        server->slots.reset(new (std::nothrow) pgcp2_server_client[client_limit]);
        if (server->slots == nullptr) {
            delete server;
            return nullptr;
        }
    }
    server->client_limit = client_limit;
    init_slots(server);
    return server;
}

// Binds the server to a socket and starts receiving. It needs an env with an event loop and
// refuses a server that is already registered; after pgcp2_server_terminate it may be called
// again.
vel_error_t pgcp2_server_init(pgcp2_server* server, const pgcp2_version_range* versions,
                              vel_socket_t socket, const vel_utime* keepalive_timeout) {
    if (server == nullptr || !vel_socket_is_valid(socket) || loop_of(server) == nullptr ||
        server->socket_registered) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (versions != nullptr) {
        server->versions = *versions;
        server->flags |= PGCP2_SERVER_FLAG_VERSION_RANGE;
    }
    // Readiness can be spurious (a datagram dropped for its checksum); a
    // blocking receive would then stall the whole loop.
    vel_error_t err = vel_socket_set_blocking(socket, 0);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The loop now holds a pointer to the server, so the server must be terminated before its
    // memory goes away. The flag demands that the socket has no such registration yet, so another
    // user's handler is not silently replaced.
    err = vel_event_loop_socket_update(loop_of(server), socket, VEL_SOCKET_EVENT_READ,
                                       pgcp2_server_process_socket, server,
                                       VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Recorded only after registration succeeded, so that terminate never tries to undo a
    // registration that was not made.
    server->socket = socket;
    server->socket_registered = true;
    if (keepalive_timeout != nullptr) {
        server->keepalive_timeout = *keepalive_timeout;
        server->flags |= PGCP2_SERVER_FLAG_KEEPALIVE;
    }
    return VEL_ERR_SUCCESS;
}

// Stops receiving and drops all clients without any callback or message to them. The socket is not
// closed here, only forgotten. A second call finds nothing registered and no timers, so it does no
// harm.
void pgcp2_server_terminate(pgcp2_server* server) {
    if (server == nullptr) {
        return;
    }
    if (server->socket_registered) {
        // Taken down: a registration that is gone has nothing to undo.
        (void)vel_event_loop_socket_update(loop_of(server), server->socket, VEL_SOCKET_EVENT_READ,
                                           nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
        server->socket_registered = false;
    }
    server->socket = VEL_SOCKET_INVALID;
    // No keepalive may fire into a host that is shutting the link down.
    release_all_slots(server);
}

// Terminates first, because the loop's socket registration and the keepalive timers hold raw
// pointers to the server and its slots.
void pgcp2_server_delete(pgcp2_server* server) {
    if (server == nullptr) {
        return;
    }
    pgcp2_server_terminate(server);
    delete server;
}

// --- Configuration ----------------------------------------------------------------------------

vel_error_t pgcp2_server_set_event_cb(pgcp2_server* server, pgcp2_server_event_type type,
                                      pgcp2_server_event_fn fn) {
    if (server == nullptr || type >= PGCP2_SERVER_EVENT_TYPE_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    server->callbacks[type] = fn;
    return VEL_ERR_SUCCESS;
}

pgcp2_server_event_fn pgcp2_server_get_event_cb(const pgcp2_server* server,
                                                pgcp2_server_event_type type) {
    if (server == nullptr || type >= PGCP2_SERVER_EVENT_TYPE_COUNT) {
        return nullptr;
    }
    return server->callbacks[type];
}

void pgcp2_server_set_context(pgcp2_server* server, void* context) {
    if (server != nullptr) {
        server->context = context;
    }
}

void* pgcp2_server_get_context(const pgcp2_server* server) {
    return server != nullptr ? server->context : nullptr;
}

uint32_t pgcp2_server_get_client_limit(const pgcp2_server* server) {
    return server != nullptr ? server->client_limit : 0;
}

// Replaces the whole table, so slot pointers the host kept from before become invalid. It is
// refused while any client is in use, because timers and handlers refer to slots by address.
vel_error_t pgcp2_server_set_client_limit(pgcp2_server* server, uint32_t limit) {
    if (server == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (server->clients_in_use != 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    std::unique_ptr<pgcp2_server_client[]> table;
    if (limit > 0) {
        // The new table is allocated before the old one is given up, so running out of memory
        // leaves the server with its previous limit and slots.
        table.reset(new (std::nothrow) pgcp2_server_client[limit]);
        if (table == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
    }
    // No slot is in use, so none holds a timer.
    server->slots = std::move(table);
    server->client_limit = limit;
    init_slots(server);
    return VEL_ERR_SUCCESS;
}

// Counts every slot that is not inactive, so a client is still included during its own
// disconnecting or timeout callback.
uint32_t pgcp2_server_num_clients(const pgcp2_server* server) {
    return server != nullptr ? server->clients_in_use : 0;
}

// This is the buffer that incoming requests prepare anew, so anything left in it lasts only until
// the next one is handled.
pgcp2_message* pgcp2_server_get_response_buffer(pgcp2_server* server) {
    return server != nullptr ? &server->response : nullptr;
}

// Separate from the response buffer, so a handler can compose and send an event while its reply is
// still being built.
pgcp2_message* pgcp2_server_get_event_buffer(pgcp2_server* server) {
    return server != nullptr ? &server->event : nullptr;
}

// Stamps all three buffers so that they agree. Does nothing on a type-1 server, whose heads carry
// no instance id.
void pgcp2_server_set_instance_id(pgcp2_server* server, const pelix_instance_id* id) {
    if (server == nullptr || server->head_type != PGCP2_HEAD_TYPE_2) {
        return;
    }
    // Type-2 buffers, checked above: nothing to refuse.
    (void)pgcp2_message_set_instance_id(&server->receive, id);
    (void)pgcp2_message_set_instance_id(&server->response, id);
    (void)pgcp2_message_set_instance_id(&server->event, id);
}

void pgcp2_server_set_remote_access_enabled(pgcp2_server* server, bool enabled) {
    if (server != nullptr) {
        server->remote_access = enabled;
    }
}

void pgcp2_server_set_sleeping(pgcp2_server* server, bool sleeping) {
    // An unchanged value must return early: repeating "not sleeping" would otherwise give every
    // client a fresh timeout, and silent ones would never expire.
    if (server == nullptr || server->sleeping == sleeping) {
        return;
    }
    server->sleeping = sleeping;
    if (sleeping) {
        return;
    }
    // Whatever time passed asleep says nothing about the clients.
    for (uint32_t i = 0; i < server->client_limit; ++i) {
        pgcp2_server_client* slot = &server->slots[i];
        // A connected slot may have no timer, either because keepalive is off or because arming
        // failed. It is left alone so that waking up does not start a timeout that was not
        // running.
        if (slot->state != PGCP2_SERVER_CLIENT_CONNECTED || slot->keepalive_timer == nullptr) {
            continue;
        }
        if (arm_keepalive(slot) == VEL_ERR_SUCCESS) {
            vel_log(log_of(server), VEL_LOGLEVEL_NOTICE, "%s(%d): updated keepalive timeout\n",
                    __func__, static_cast<int>(slot->index));
        } else {
            vel_log(log_of(server), VEL_LOGLEVEL_ERROR, "%s: error updating keepalive timeout\n",
                    __func__);
        }
    }
}

// --- Slots ------------------------------------------------------------------------------------

pgcp2_server* pgcp2_server_client_get_server(const pgcp2_server_client* client) {
    return client != nullptr ? client->server : nullptr;
}

// A null client gives 0, which is also the index of the first slot, so the result alone does not
// show that a client exists.
uint32_t pgcp2_server_client_get_index(const pgcp2_server_client* client) {
    return client != nullptr ? client->index : 0;
}

pgcp2_server_client_state pgcp2_server_client_get_state(const pgcp2_server_client* client) {
    return client != nullptr ? client->state : PGCP2_SERVER_CLIENT_INACTIVE;
}

uint16_t pgcp2_server_client_get_version(const pgcp2_server_client* client) {
    return client != nullptr ? client->version : 0;
}

// Points into the slot, so the value changes when the slot is reused; copy it to keep it. For a
// client with type-1 heads it stays at its initial value, as such heads supply no id.
const pelix_instance_id* pgcp2_server_client_get_client_id(const pgcp2_server_client* client) {
    return client != nullptr ? &client->client_id : nullptr;
}

const vel_sockaddr* pgcp2_server_client_get_address(const pgcp2_server_client* client) {
    return client != nullptr ? &client->address : nullptr;
}

void* pgcp2_server_client_get_context(const pgcp2_server_client* client) {
    return client != nullptr ? client->context : nullptr;
}

void pgcp2_server_client_set_context(pgcp2_server_client* client, void* context) {
    if (client != nullptr) {
        client->context = context;
    }
}

// --- Sending ----------------------------------------------------------------------------------

vel_error_t pgcp2_server_client_send_response(pgcp2_server_client* client,
                                              const pgcp2_message* message) {
    if (client == nullptr || message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (client->state == PGCP2_SERVER_CLIENT_INACTIVE) {
        return VEL_ERR_INVALIDSTATE;
    }
    return send_to(client->server, message, &client->address);
}

vel_error_t pgcp2_server_send_response(pgcp2_server* server, const pgcp2_message* message,
                                       const vel_sockaddr* address) {
    if (server == nullptr || message == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return send_to(server, message, address);
}

vel_error_t pgcp2_server_client_send_event(pgcp2_server_client* client, pgcp2_message* message) {
    // A head size of 0 marks a message that was never prepared; it has no head to stamp with a
    // sequence number.
    if (client == nullptr || message == nullptr || message->head_size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (client->state == PGCP2_SERVER_CLIENT_INACTIVE) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Numbers run per client: after a connect the first event carries 0, the next 1. The counter
    // advances before the send is tried, so a failed send leaves a gap that the client can notice.
    // The caller's message is modified.
    pgcp2_head_set_seqnum(pgcp2_message_get_head(message), client->event_seqnum++);
    return send_to(client->server, message, &client->address);
}

// Sends one message to every slot in use except skip, which may be null to leave nobody out.
// Unlike pgcp2_server_client_send_event it stamps no sequence number and does not advance the
// clients' counters; all receive the same head.
vel_error_t pgcp2_server_send_event(pgcp2_server* server, const pgcp2_message* message,
                                    const pgcp2_server_client* skip) {
    if (server == nullptr || message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t first = VEL_ERR_SUCCESS;
    for (uint32_t i = 0; i < server->client_limit; ++i) {
        const pgcp2_server_client* slot = &server->slots[i];
        if (slot == skip || slot->state == PGCP2_SERVER_CLIENT_INACTIVE) {
            continue;
        }
        vel_error_t err = send_to(server, message, &slot->address);
        // One unreachable client must not keep the others from getting the event, so the loop goes
        // on and only the first error is kept: success, error A, success, error B returns A.
        if (first == VEL_ERR_SUCCESS) {
            first = err;
        }
    }
    return first;
}

// --- Texts ------------------------------------------------------------------------------------

const char* pgcp2_server_client_state_to_string(uint32_t state) {
    static const char* const kTexts[] = {"Inactive", "Connecting", "Connected", "Disconnected"};
    return state < sizeof kTexts / sizeof kTexts[0] ? kTexts[state] : "?";
}

// Works like the state texts: a new event type needs its text at the matching position, and values
// from 5 up give "?".
const char* pgcp2_server_event_type_to_string(uint32_t type) {
    static const char* const kTexts[] = {"Client connecting", "Client disconnecting",
                                         "Client keepalive timeout", "Client request", "Request"};
    return type < sizeof kTexts / sizeof kTexts[0] ? kTexts[type] : "?";
}
