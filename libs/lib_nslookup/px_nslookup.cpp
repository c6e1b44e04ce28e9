/*
 * Keeps a fixed number of DNS questions open over one UDP socket and hands the answers to
 * callbacks on an event loop. px_nslookup_query ties a caller's query to a free slot and sends it;
 * one shared timer repeats waiting questions. socket_cb drops a datagram unless it comes from the
 * server, carries a waiting id and parses to its end, and hand_on then runs the callbacks.
 * Questions and answers share one message buffer, so a question raised inside a callback goes out
 * after the pass. A new client has no socket until px_nslookup_init_with_port succeeds.
 */
#include "libs/lib_nslookup/px_nslookup.h"

#include <cstdlib>
#include <cstring>

#include "libs/lib_nslookup/px_nslookup_random_linux.h"
#include "platform/vel_log.h"

struct px_nslookup {
    vel_env* env;
    vel_event_loop* loop;
    vel_timer_event* retry_timer;  // null after stop processing
    vel_socket_t socket;
    // Both the destination of questions and the one source socket_cb accepts, so changing it also
    // shuts out late answers from the previous server.
    vel_sockaddr server;
    uint32_t receiving;  // an answer is being handed on
    uint32_t slot_count;
    // Allocated once and never resized: linked queries point into it through query->slot, and
    // moving the array would leave those pointers dangling.
    px_nslookup_slot* slots;
    px_nslookup_fn default_callback;
    // Not passed to default_callback, which can fetch it with px_nslookup_get_default_context.
    void* default_context;
    uint32_t notify_end_of_packet;
    // A socket replaced while its answer was being handed on: closed once
    // that is done, so the descriptor is not reused under the running pass.
    vel_socket_t retired;
    // Holds the question being built as well as the answer being read. A send while hand_on walks
    // an answer would overwrite the records still to come, which is why receiving and the slots'
    // deferred flags exist.
    px_nsmessage message;
};

namespace {

// Splits milliseconds into whole seconds and a rest in microseconds: 2500 would give 2 and 500 *
// 1000 = 500000.
const vel_utime kRetry{PX_NSLOOKUP_RETRY_MS / 1000, (PX_NSLOOKUP_RETRY_MS % 1000) * 1000};

_vel_log* log_of(const px_nslookup* client) {
    return client->env != nullptr ? client->env->log : nullptr;
}

void socket_cb(int cause, int descriptor, vel_socket_event_type type, void* user);
void retry_timer_cb(int cause, vel_timer_event* timer);

// One timer serves all slots and is set to the full interval again after each question that goes
// out. Once processing has stopped the pointer is null and nothing is armed.
void arm_retry(px_nslookup* client) {
    if (client->retry_timer != nullptr &&
        vel_timer_event_update_single(client->retry_timer, nullptr, &kRetry) != VEL_ERR_SUCCESS) {
        vel_log(log_of(client), VEL_LOGLEVEL_ERROR, "%s: cannot arm the retry timer\n", __func__);
    }
}

// Allocates only when there is no timer, so px_nslookup_init_with_port can use it both on a fresh
// client and on one whose timer px_nslookup_stop_processing dropped.
vel_error_t ensure_timer(px_nslookup* client) {
    if (client->retry_timer != nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return vel_event_loop_timer_alloc(client->loop, retry_timer_cb, client, &client->retry_timer);
}

// Takes the socket off the loop before closing or parking it. Suppose an answer from descriptor 5
// is being handed on and a callback installs a new socket, 7: 5 is parked in retired. A second
// replacement in the same pass finds retired taken and closes 7 at once, while 5 stays open until
// socket_cb has finished.
void close_socket(px_nslookup* client) {
    if (!vel_socket_is_valid(client->socket)) {
        return;
    }
    (void)vel_event_loop_socket_update(client->loop, client->socket, VEL_SOCKET_EVENT_READ,
                                       nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    if (client->receiving != 0 && !vel_socket_is_valid(client->retired)) {
        client->retired = client->socket;
        client->socket = VEL_SOCKET_INVALID;
    } else {
        (void)vel_socket_close(&client->socket);  // nothing is left to lose on it
    }
}

// A new id that no active slot uses and that differs from the slot's last
// one, so an answer to the question the slot held before never matches.
uint16_t new_id(const px_nslookup* client, const px_nslookup_slot* slot) {
    // Draws until an id passes both tests. A slot fresh from calloc has id 0, so its first id is
    // never 0; an id held by another active slot, say 0x1234, is drawn again.
    for (;;) {
        const uint16_t id = px_nslookup_random_id();
        bool taken = id == slot->id;
        for (uint32_t i = 0; i < client->slot_count && !taken; ++i) {
            const px_nslookup_slot& other = client->slots[i];
            taken = &other != slot && other.query != nullptr && other.id == id;
        }
        if (!taken) {
            return id;
        }
    }
}

// Overwrites the shared message, so it must not run while an answer is being handed on. The slot
// keeps its id when a question is repeated, so an answer to an earlier copy still matches. On
// failure the slot stays waiting.
vel_error_t send_slot(px_nslookup* client, px_nslookup_slot* slot) {
    if (!vel_socket_is_valid(client->socket)) {
        return VEL_ERR_NOTINITIALISED;
    }
    px_nsmessage* m = &client->message;
    px_nssupport_init_message(m);
    m->id = slot->id;
    m->flags = PX_NS_FLAG_RD;
    vel_error_t err = message_qd(m, slot->query->name, slot->query->type, PX_NS_CLASS_IN);
    if (err == VEL_ERR_SUCCESS) {
        err = px_nssupport_send_message(client->socket, &client->server, m);
    }
    if (err == VEL_ERR_SUCCESS) {
        arm_retry(client);
    } else {
        vel_log(log_of(client), VEL_LOGLEVEL_DEBUG, "%s: cannot send the question for %s: %s\n",
                __func__, slot->query->name, vel_error_get_name(err));
    }
    return err;
}

// Every active question waits again and goes out now, or after the answer
// being handed on.
vel_error_t resend_all(px_nslookup* client) {
    vel_error_t first = VEL_ERR_SUCCESS;
    for (uint32_t i = 0; i < client->slot_count; ++i) {
        px_nslookup_slot* slot = &client->slots[i];
        if (slot->query == nullptr) {
            continue;
        }
        // This takes in answered and failed slots too, as long as their query is linked, so their
        // callbacks can run again.
        slot->state = PX_NSLOOKUP_SLOT_WAITING;
        if (client->receiving != 0) {
            slot->deferred = 1;
            continue;
        }
        const vel_error_t err = send_slot(client, slot);
        // Only the first failure is reported, but the remaining slots are still tried: success,
        // error A, error B returns A.
        if (first == VEL_ERR_SUCCESS) {
            first = err;
        }
    }
    return first;
}

void send_deferred(px_nslookup* client) {
    for (uint32_t i = 0; i < client->slot_count; ++i) {
        px_nslookup_slot* slot = &client->slots[i];
        if (slot->deferred == 0) {
            continue;
        }
        slot->deferred = 0;
        if (slot->query != nullptr && slot->state == PX_NSLOOKUP_SLOT_WAITING) {
            (void)send_slot(client, slot);  // a failure leaves it to the retry timer
        }
    }
}

void retry_timer_cb(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    // Read only for a real firing; on any other cause nothing of the client is touched.
    auto* client = static_cast<px_nslookup*>(vel_timer_event_user(timer));
    bool waiting = false;
    for (uint32_t i = 0; i < client->slot_count; ++i) {
        px_nslookup_slot* slot = &client->slots[i];
        if (slot->query != nullptr && slot->state == PX_NSLOOKUP_SLOT_WAITING) {
            waiting = true;
            (void)send_slot(client, slot);  // the next firing tries again
        }
    }
    // send_slot arms the timer only when a send worked. Without this call, a round in which every
    // send failed would bring no further firing.
    if (waiting) {
        arm_retry(client);
    }
}

// new_id keeps the ids of active slots distinct, so at most one slot matches. Answered and failed
// slots are passed over, which drops a second copy of an answer already handed on.
px_nslookup_slot* waiting_slot_with_id(px_nslookup* client, uint16_t id) {
    for (uint32_t i = 0; i < client->slot_count; ++i) {
        px_nslookup_slot* slot = &client->slots[i];
        if (slot->query != nullptr && slot->state == PX_NSLOOKUP_SLOT_WAITING && slot->id == id) {
            return slot;
        }
    }
    return nullptr;
}

// Picks the first linked slot that asked for the record's name and type. Answered slots count
// because hand_on marks its slot before looking up the records. Another waiting question may be
// given the record as well, and it goes on waiting. A CNAME record in reply to an A question
// matches no A query, so it falls to the default callback.
struct px_nslookup_query* query_for_record(px_nslookup* client, const px_nsrecord* record) {
    for (uint32_t i = 0; i < client->slot_count; ++i) {
        px_nslookup_slot* slot = &client->slots[i];
        struct px_nslookup_query* q = slot->query;
        if (q != nullptr &&
            (slot->state == PX_NSLOOKUP_SLOT_WAITING || slot->state == PX_NSLOOKUP_SLOT_ANSWERED) &&
            (q->type == PX_NS_TYPE_ANY || q->type == record->type) &&
            px_ns_name_equal(q->name, record->name)) {
            return q;
        }
    }
    return nullptr;
}

// True when the answer is one to hand on: it answers the slot's question,
// echoes it, and every entry after it reads.
bool answer_is_sound(px_nsmessage* m, const struct px_nslookup_query* query) {
    // Exactly one question is required because the next read takes the first entry for it. With 0
    // that entry would be a record, and with 2 the second question would later be handed on as
    // one.
    if ((m->flags & PX_NS_FLAG_QR) == 0 || (m->flags & PX_NS_FLAG_OPCODE) != 0 ||
        m->counts[PX_NS_SECTION_QUESTION] != 1) {
        return false;
    }
    px_nsrecord entry;
    if (message_parse_next(m, &entry) != VEL_ERR_SUCCESS || entry.type != query->type ||
        entry.klass != PX_NS_CLASS_IN || !px_ns_name_equal(entry.name, query->name)) {
        return false;
    }
    const size_t after_question = m->cursor;
    uint16_t counts[PX_NS_SECTION_COUNT];
    std::memcpy(counts, m->counts, sizeof counts);
    vel_error_t err = VEL_ERR_SUCCESS;
    // A dry run: only VEL_ERR_DONE means the packet was read to its end. Without it, callbacks
    // could receive the first records of an answer that proves malformed further on.
    while ((err = message_parse_next(m, &entry)) == VEL_ERR_SUCCESS) {
    }
    if (err != VEL_ERR_DONE) {
        return false;
    }
    // The dry run has moved the message past its records, so cursor and counts both go back to
    // just after the question for hand_on to read them again.
    m->cursor = after_question;
    std::memcpy(m->counts, counts, sizeof counts);
    return true;
}

void hand_on(px_nslookup* client, px_nslookup_slot* slot) {
    px_nsmessage* m = &client->message;
    struct px_nslookup_query* query = slot->query;
    const uint32_t rcode = m->flags & PX_NS_FLAG_RCODE;
    if (rcode != 0) {
        // Set before the callback, so that a callback which releases the query or asks again has
        // the last word on the slot. The timer no longer repeats a failed question, but the slot
        // stays taken until px_nslookup_query_done.
        slot->state = PX_NSLOOKUP_SLOT_ERROR;
        if (query->callback != nullptr) {
            query->callback(client, query, rcode, nullptr);
        }
    } else {
        slot->state = PX_NSLOOKUP_SLOT_ANSWERED;
        px_nsrecord record;
        while (message_parse_next(m, &record) == VEL_ERR_SUCCESS) {
            // Looked up afresh for each record, since the callback before may have released its
            // query or started another one.
            struct px_nslookup_query* q = query_for_record(client, &record);
            if (q != nullptr) {
                if (q->callback != nullptr) {
                    q->callback(client, q, 0, &record);
                }
            } else if (client->default_callback != nullptr) {
                client->default_callback(client, nullptr, 0, &record);
            }
        }
    }
    // A null record with code 0 marks the end of the packet; it follows an error answer too.
    if (client->notify_end_of_packet != 0 && client->default_callback != nullptr) {
        client->default_callback(client, nullptr, 0, nullptr);
    }
}

void socket_cb(int cause, int, vel_socket_event_type type, void* user) {
    if (cause != VEL_EVENT_CAUSE_RUN || type != VEL_SOCKET_EVENT_READ) {
        return;
    }
    auto* client = static_cast<px_nslookup*>(user);
    px_nsmessage* m = &client->message;
    vel_sockaddr from{};
    if (!vel_socket_is_valid(client->socket) ||
        px_nssupport_recv_message(client->socket, m, &from) != VEL_ERR_SUCCESS) {
        return;
    }
    // A bound UDP socket takes datagrams from any sender, so the source is compared before
    // anything is parsed.
    if (!vel_sockaddr_equal(&from, &client->server)) {
        char text[64];
        vel_log(log_of(client), VEL_LOGLEVEL_DEBUG, "%s: dropping a datagram from %s\n", __func__,
                vel_sockaddr_to_string(&from, text, sizeof text));
        return;
    }
    // This buffer ends with the stack frame, so whatever the parser keeps in it is gone once
    // socket_cb returns.
    char work[PX_NSMESSAGE_WORK_SIZE];
    px_nssupport_set_work_area(m, work, sizeof work);
    px_nslookup_slot* slot = nullptr;
    // The order matters: the head supplies the id, the id finds the slot, and only then is there a
    // query to check the answer against.
    if (message_parse_head(m, m->packet_length) != VEL_ERR_SUCCESS ||
        (slot = waiting_slot_with_id(client, m->id)) == nullptr ||
        !answer_is_sound(m, slot->query)) {
        vel_log(log_of(client), VEL_LOGLEVEL_DEBUG, "%s: dropping an answer (id 0x%04x)\n",
                __func__, m->id);
        return;
    }
    // While this is set, new questions are only marked deferred and a replaced socket is parked.
    // send_deferred comes last because it reuses the message hand_on was reading.
    client->receiving = 1;
    hand_on(client, slot);
    client->receiving = 0;
    (void)vel_socket_close(&client->retired);  // its registration went when it was replaced
    send_deferred(client);
}

}  // namespace

// Without a loop of its own the client takes the one in env, and with neither the result is null.
// A slot count out of range is refused, not adjusted.
px_nslookup* px_nslookup_alloc(vel_env* env, vel_event_loop* loop, uint32_t slots) {
    if (loop == nullptr && env != nullptr) {
        loop = env->event_loop;
    }
    // The low 7 bits of a message id name its slot: a count past them would
    // have answers land in the wrong slot, and cutting it down would give a
    // count nobody asked for.
    if (slots == 0 || slots > PX_NSLOOKUP_MAX_SLOTS) {
        vel_log(env != nullptr ? env->log : nullptr, VEL_LOGLEVEL_ERROR,
                "%s: %u slots asked for, 1 to %u allowed\n", __func__, slots,
                PX_NSLOOKUP_MAX_SLOTS);
        return nullptr;
    }
    if (loop == nullptr) {
        return nullptr;
    }
    auto* client = static_cast<px_nslookup*>(std::calloc(1, sizeof(px_nslookup)));
    if (client == nullptr) {
        return nullptr;
    }
    client->slots = static_cast<px_nslookup_slot*>(std::calloc(slots, sizeof(px_nslookup_slot)));
    client->env = env;
    client->loop = loop;
    // 0 is a usable descriptor number, so the zeroed memory does not mark the sockets as absent.
    client->socket = VEL_SOCKET_INVALID;
    client->retired = VEL_SOCKET_INVALID;
    client->slot_count = slots;
    (void)vel_sockaddr_init_inet(&client->server, 0, PX_NSLOOKUP_DNS_PORT);  // cannot fail
    px_nssupport_init_message(&client->message);
    // The slots are tested first, so on either failure there is no timer to undo; freeing a null
    // pointer does nothing.
    if (client->slots == nullptr || ensure_timer(client) != VEL_ERR_SUCCESS) {
        std::free(client->slots);
        std::free(client);
        return nullptr;
    }
    return client;
}

void px_nslookup_free(px_nslookup* client) {
    if (client == nullptr) {
        return;
    }
    // Comes first because the timer and the socket registration both carry the client as their
    // user pointer and must go before its memory does.
    px_nslookup_stop_processing(client);
    (void)vel_socket_close(&client->retired);
    // Queries still linked are not touched: their owner may have freed them.
    std::free(client->slots);
    std::free(client);
}

// The new socket is made, bound and registered in a local variable, so a failure up to there
// leaves the old socket and server in use. An error from resend_all is different: the new socket
// and server are already in place.
vel_error_t px_nslookup_init_with_port(px_nslookup* client, uint32_t addr_netorder,
                                       uint16_t port) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = ensure_timer(client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_sockaddr any{};
    err = vel_socket_init_datagram(&s, VEL_AF_INET);
    if (err == VEL_ERR_SUCCESS) {
        // Reading must not block, as it happens on the event loop.
        err = vel_socket_set_blocking(s, 0);
    }
    if (err == VEL_ERR_SUCCESS) {
        (void)vel_sockaddr_init_inet(&any, 0, 0);
        // Port 0 has the system choose a free port, which px_nslookup_get_local_addr can report.
        err = vel_socket_bind(s, &any);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_socket_update(client->loop, s, VEL_SOCKET_EVENT_READ, socket_cb,
                                           client, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    }
    if (err != VEL_ERR_SUCCESS) {
        (void)vel_socket_close(&s);  // it was never used
        return err;
    }
    close_socket(client);
    client->socket = s;
    (void)vel_sockaddr_init_inet(&client->server, addr_netorder, port);
    // Questions asked from the old port would be answered there: ask again.
    return resend_all(client);
}

vel_error_t px_nslookup_set_dns_addr(px_nslookup* client, uint32_t addr_netorder) {
    return px_nslookup_set_dns_addr_port(client, addr_netorder, PX_NSLOOKUP_DNS_PORT);
}

vel_error_t px_nslookup_set_dns_addr_port(px_nslookup* client, uint32_t addr_netorder,
                                          uint16_t port) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_sockaddr next{};
    (void)vel_sockaddr_init_inet(&next, addr_netorder, port);
    // Setting the current address again sends nothing and leaves answered slots answered.
    if (vel_sockaddr_equal(&next, &client->server)) {
        return VEL_ERR_SUCCESS;
    }
    // The address is stored even when there is no socket yet; resend_all then reports
    // VEL_ERR_NOTINITIALISED if a question is linked.
    client->server = next;
    return resend_all(client);
}

const vel_sockaddr* px_nslookup_get_dns_addr(const px_nslookup* client) {
    return client != nullptr ? &client->server : nullptr;
}

bool px_nslookup_is_initialised(const px_nslookup* client) {
    return client != nullptr && vel_socket_is_valid(client->socket);
}

vel_error_t px_nslookup_get_local_addr(const px_nslookup* client, vel_sockaddr* out) {
    if (client == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Having no socket is not an error here: the caller gets address 0 and port 0.
    if (!vel_socket_is_valid(client->socket)) {
        return vel_sockaddr_init_inet(out, 0, 0);
    }
    return vel_socket_get_name(client->socket, out);
}

// query->slot must be null on entry, so a new query has to start with it cleared. The client keeps
// the pointer, so the query must outlive its slot. If the send fails the error is returned but the
// query stays linked, and it still needs px_nslookup_query_done before it is freed or reused.
vel_error_t px_nslookup_query(px_nslookup* client, struct px_nslookup_query* query) {
    if (client == nullptr || query == nullptr || !px_ns_name_is_valid(query->name)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (query->slot != nullptr) {
        return VEL_ERR_ALREADY;
    }
    px_nslookup_slot* slot = nullptr;
    for (uint32_t i = 0; i < client->slot_count && slot == nullptr; ++i) {
        if (client->slots[i].query == nullptr) {
            slot = &client->slots[i];
        }
    }
    // Answered and failed queries hold their slots until released, so this can happen with nothing
    // waiting.
    if (slot == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    slot->id = new_id(client, slot);
    slot->query = query;
    slot->state = PX_NSLOOKUP_SLOT_WAITING;
    slot->deferred = 0;
    query->slot = slot;
    // Success here means accepted, not sent; a later send failure is not reported to the caller.
    if (client->receiving != 0) {
        slot->deferred = 1;
        return VEL_ERR_SUCCESS;
    }
    return send_slot(client, slot);
}

vel_error_t px_nslookup_query_done(px_nslookup* client, struct px_nslookup_query* query) {
    if (client == nullptr || query == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    px_nslookup_slot* slot = query->slot;
    // A query without a slot is accepted, so a second call changes nothing. Callbacks may call
    // this, as hand_on does not use the query again after its callback.
    if (slot != nullptr) {
        slot->query = nullptr;  // the id stays, so a late answer to it is known as stale
        slot->state = PX_NSLOOKUP_SLOT_FREE;
        slot->deferred = 0;
        query->slot = nullptr;
    }
    return VEL_ERR_SUCCESS;
}

void px_nslookup_set_default_callback(px_nslookup* client, px_nslookup_fn callback,
                                      void* context) {
    if (client != nullptr) {
        client->default_callback = callback;
        client->default_context = context;
    }
}

void* px_nslookup_get_default_context(const px_nslookup* client) {
    return client != nullptr ? client->default_context : nullptr;
}

void px_nslookup_set_notify_end_of_packet(px_nslookup* client, bool on) {
    if (client != nullptr) {
        client->notify_end_of_packet = on ? 1 : 0;
    }
}

uint32_t px_nslookup_num_active_queries(const px_nslookup* client) {
    // Counts waiting slots only: with three linked queries of which one is answered, the result is
    // 2.
    uint32_t n = 0;
    for (uint32_t i = 0; client != nullptr && i < client->slot_count; ++i) {
        n += client->slots[i].query != nullptr &&
             client->slots[i].state == PX_NSLOOKUP_SLOT_WAITING;
    }
    return n;
}

uint32_t px_nslookup_query_state(const struct px_nslookup_query* query) {
    return query != nullptr && query->slot != nullptr ? query->slot->state
                                                      : PX_NSLOOKUP_SLOT_FREE;
}

// Linked queries keep their slots, and a later px_nslookup_init_with_port makes a new timer and
// asks them again. Called from a callback, it parks the socket for socket_cb to close.
void px_nslookup_stop_processing(px_nslookup* client) {
    if (client == nullptr) {
        return;
    }
    close_socket(client);
    if (client->retry_timer != nullptr) {
        (void)vel_timer_event_remove(client->retry_timer);  // the loop frees it
        client->retry_timer = nullptr;
    }
}
