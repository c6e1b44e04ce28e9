// The proxy's local clients: registration, updates, keepalives, delivery.
#include "garvel_pdp/device/gp_clients_handler.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "garvel_pdp/device/garvel_proxy_internal.h"
#include "garvel_pdp/device/gp_clients_socket_linux.h"
#include "garvel_pdp/device/gp_scheduler.h"
#include "garvel_pdp/domain/pdp_routing.h"
#include "lib_pdp/pdp_proxy_messages.h"
#include "lib_pdp/pdp_psap.h"
#include "platform/vel_drop_log.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"

namespace {

// Marks the absence of a user: in a free slot, for a datagram that came without credentials, and
// in last_refused_uid before anyone was refused.
constexpr uint32_t kNoUid = 0xFFFFFFFF;

// Why an allowed sender's datagram that reads as a packet is not served:
// malformed, or a hello the proxy refuses. Each kind is named once a sender
// and then counted, as a companion program gone wrong repeats it as fast as
// the loop reads.
enum drop_kind : uint32_t {
    // The values index both kDropWhat and the handler's dropped array, so a new kind goes before
    // DROP_KINDS and needs its text at the same position in the table.
    DROP_NO_DIRECTION,
    DROP_UNKNOWN_RESPONDER,
    DROP_UNREADABLE_MESSAGE,
    DROP_UNKNOWN_OPCODE,
    DROP_UPDATE_RESPONSE,
    DROP_HELLO,
    DROP_NO_SOURCE,
    DROP_FOREIGN_SOURCE,
    DROP_HELLO_WITHOUT_ADDRESS,
    DROP_INVALID_COMPONENT,
    DROP_COMPONENT_OF_OTHER_USER,
    DROP_NO_STATIC_SLOT,
    DROP_NO_DYNAMIC_SLOT,
    DROP_KEEPALIVE_OF_GONE_CLIENT,
    DROP_KEEPALIVE_MISMATCH,
    DROP_KINDS,
};

// Indexed by drop_kind, so the order must follow the enum. DROP_KINDS fixes the size: a text left
// out at the end would still compile and leave a null pointer to be logged.
constexpr const char* kDropWhat[DROP_KINDS] = {
    "internal messages without direction",
    "responses from unknown clients",
    "unreadable messages",
    "messages of unknown opcode",
    "unreadable update responses",
    "unreadable hello requests",
    "packets without their source component",
    "packets from components outside their client's ids",
    "hello requests from sockets without address",
    "hello requests for invalid components",
    "hello requests for components of other users",
    "static hello requests without a free slot",
    "dynamic hello requests without a free slot",
    "keep-alives of clients that are gone",
    "keep-alives for another component",
};

}  // namespace

// One slot of the client table. A hello takes it from FREE to NEW, and process_hello makes it
// CONNECTED once the response has gone out. A known client that says hello again passes through
// RENEWED on its way back to CONNECTED. Clearing returns it to FREE with the same handler and
// index.
struct gp_client {
    gp_clients_handler* handler = nullptr;
    // Position in the handler's slots array and also the slot's bit number in pending_updates. It
    // decides whether the slot is static or dynamic, so it must survive each clearing.
    uint32_t index = 0;
    uint32_t state = GP_CLIENT_FREE;
    vel_sockaddr address{};
    // For a dynamic client this is the first id of its block. With component_id 32 and
    // dynamic_id_count 4 the client owns 32 to 35.
    uint16_t component_id = 0;
    // Id of the update request the client has yet to answer. Zero means that no answer is awaited,
    // which is why request ids skip zero.
    uint16_t pending_request_id = 0;
    // Zero after a successful send, one after the first retry pass that found the request
    // unanswered. The next pass then queues the update again.
    uint8_t retry_count = 0;
    char name[GP_CLIENTS_NAME_SIZE] = {};
    // Stays zero for static clients, and relay_domain_packet relies on that to take their
    // component from the slot.
    uint32_t dynamic_id_count = 0;
    // Raised by each keepalive pass and set back to zero by a matching keepalive hello.
    uint32_t missed_keepalives = 0;
    uint32_t uid = kNoUid;  // the user that registered it
};

// Holds the socket, the client table and the timers that drive updates, retries and keepalives.
// The code takes no lock: it expects the event loop callbacks and the interface functions not to
// run at the same time.
struct gp_clients_handler {
    vel_env* env = nullptr;
    garvel_proxy* proxy = nullptr;
    vel_socket_t socket = VEL_SOCKET_INVALID;
    vel_sockaddr address{};
    // Bit n is set while the static client with component n is connected. Static components are
    // limited to 1 to 8, so the bits fit. Dynamic clients are not shown here.
    uint16_t local_connection_flags = 0;
    uint16_t socket_mode = GP_CLIENTS_SOCKET_MODE;
    // Zero when no monitoring runs. Otherwise it is the number of counted retry passes left before
    // monitoring ends as timed out.
    uint16_t monitoring_countdown = 0;
    // The static slots come first and the dynamic ones follow. Slot indexes are used as shifts in
    // the 32-bit pending_updates, so the table must not grow beyond 32 slots.
    gp_client slots[GP_CLIENTS_SLOTS];
    uint8_t static_slot_count = GP_CLIENTS_STATIC_SLOTS;
    // A high-water mark and not a count: one more than the highest static slot ever taken since
    // the last full reset. Freeing a slot does not lower it, so scans up to it must still check
    // the state.
    uint8_t static_slots_in_use = 0;
    // Points into slots, at the first dynamic one. It is no allocation of its own and is not
    // freed.
    gp_client* dynamic_slots = nullptr;
    uint32_t dynamic_slot_count = GP_CLIENTS_DYNAMIC_SLOTS;
    // The real number of dynamic slots that are not free, unlike its static counterpart. It goes
    // up in allocate_dynamic and down in clear_slot, and at zero the keepalive timer is stopped.
    uint32_t dynamic_slots_in_use = 0;
    uint32_t max_dynamic_ids = GP_CLIENTS_MAX_DYNAMIC_IDS;
    uint16_t next_dynamic_id = GP_CLIENTS_FIRST_DYNAMIC_ID;
    uint16_t update_request_id = 1;
    vel_timer_event* update_timer = nullptr;
    vel_timer_event* retry_timer = nullptr;
    vel_timer_event* keepalive_timer = nullptr;
    // One bit for each slot, by index, whose client is to be sent an update on the next pass of
    // update_fired.
    uint32_t pending_updates = 0;
    // One while the update timer is armed, so that many scheduled updates share one pass. It must
    // go back to zero whenever the timer fires or is stopped, or no later update would arm it.
    uint32_t update_timer_flagged = 0;
    // The one receive buffer. process_datagram expects its input here, whether the socket or
    // gp_clients_handler_handle_datagram filled it, so a datagram must be finished before the next
    // one is read.
    uint8_t rx[GARVEL_PROXY_PACKET_SIZE] = {};
    uint32_t allowed_uids[GARVEL_PROXY_MAX_ALLOWED_UIDS] = {};
    uint32_t allowed_uid_count = 0;
    uint32_t last_refused_uid = kNoUid;  // logged once until another user is refused
    // Datagrams refused before a client's slot is known (longer than a
    // packet, unreadable, from no registered client): one line a sender,
    // then a count an interval, as a sender may send them as fast as the
    // loop reads.
    vel_drop_log refused;
    // Datagrams of an allowed sender that read as a packet but are not
    // served: a record a drop_kind.
    vel_drop_log dropped[DROP_KINDS];
    // True while send_list_postproc is queued. Several dynamic clients leaving in one turn of the
    // loop thus give one list update, and the destructor knows whether there is a call to remove.
    bool list_postproc_pending = false;
    uint32_t list_postproc_handle = 0;

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
    vel_event_loop* loop() const { return env != nullptr ? env->event_loop : nullptr; }
};

namespace {

const char* error_name(vel_error_t err) {
    return garvel_error_name(err);
}

// Decided by position and not by state or component id, so the answer also holds for a slot that
// is free or just being filled.
bool is_dynamic(const gp_client* c) {
    return c->index >= GP_CLIENTS_STATIC_SLOTS;
}

const char* direction_text(uint8_t direction) {
    switch (direction) {
        case PDP_DIRECTION_NONE:
            return "--";
        case PDP_DIRECTION_REQUESTS:
            return "req";
        case PDP_DIRECTION_RESPONSES:
            return "resp";
        default:
            return "?";
    }
}

// Splits milliseconds into seconds and microseconds: 2500 gives 2 seconds and 500 * 1000 = 500000
// microseconds.
vel_utime ms(uint32_t n) {
    return vel_utime{static_cast<int64_t>(n / 1000), static_cast<int32_t>((n % 1000) * 1000)};
}

// A running timer is left alone. Restarting it at each send would let steady traffic put off the
// retries for ever.
void arm_retry_timer(gp_clients_handler* h) {
    if (!vel_timer_event_is_active(h->retry_timer)) {
        vel_utime delay = ms(RETRY_TIMEOUT);
        (void)vel_timer_event_update_single(h->retry_timer, nullptr,
                                            &delay);  // armed on a live timer
    }
}

// Common exit for hello responses, updates and relayed packets. The retry timer is armed whatever
// the outcome, so an update that failed to go out is tried again. If no client owes an answer,
// retry_fired finds nothing to do and lets the timer rest.
vel_error_t send_to(gp_clients_handler* h, const vel_sockaddr* to, const void* bytes,
                    size_t length) {
    // The socket call takes the length by pointer, so it gets a copy of its own.
    size_t n = length;
    vel_error_t err = vel_socket_sendto(h->socket, bytes, &n, to);
    arm_retry_timer(h);
    return err;
}

// These two errors are taken to mean that nobody is at the address any more, and the callers then
// free the slot. After other errors, such as a full queue, the client keeps its slot.
bool departed(vel_error_t err) {
    return err == VEL_ERR_CONNREFUSED || err == VEL_ERR_NOTFOUND;
}

// True when this datagram is the one its sender is named for, for its kind.
bool first_of_kind(gp_clients_handler* h, drop_kind kind, const vel_sockaddr* from) {
    // The call counts the datagram as well as answering the question, so it belongs exactly once
    // on each path that drops one.
    return vel_drop_log_note_now(&h->dropped[kind], h->log(), "gp_clients_handler_process_socket",
                                 kDropWhat[kind], from);
}

// --- Freeing a slot -----------------------------------------------------------------------

void send_list_postproc(int cause, vel_event_loop*, uint32_t, void* user) {
    auto* h = static_cast<gp_clients_handler*>(user);
    // Reset before the cause is looked at: once this runs the queued call is used up, and a later
    // departure must be able to queue a new one.
    h->list_postproc_pending = false;
    h->list_postproc_handle = 0;
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    // Asked again although set_disconnected asked before queuing, as enrolment may have ended
    // between the two.
    if (garvel_proxy_is_conn_enrolled(h->proxy) &&
        garvel_proxy_get_scheduler(h->proxy) != nullptr) {
        (void)gp_scheduler_update_kvr_client_connections(
            garvel_proxy_get_scheduler(h->proxy));  // logged inside
    }
}

// Resets a slot to its defaults without telling anyone. set_disconnected adds the notifications.
void clear_slot(gp_client* c) {
    gp_clients_handler* h = c->handler;
    const uint32_t index = c->index;
    // Must run before the reset, which sets the state to FREE. A slot that is already free does
    // not lower the count a second time.
    if (is_dynamic(c) && c->state != GP_CLIENT_FREE && h->dynamic_slots_in_use > 0) {
        --h->dynamic_slots_in_use;
    }
    *c = gp_client{};
    // The reset wiped these two as well. Without them the slot could no longer find its handler or
    // its own bit.
    c->handler = h;
    c->index = index;
    // An update still queued for the old client must not go to the next one that takes this slot.
    h->pending_updates &= ~(1u << index);
}

// gp_client_set_disconnected
void set_disconnected(gp_client* c) {
    // Frees a slot and tells those who knew of the client. How far the news goes depends on the
    // state and kind: nobody for a new client, the proxy at once for a static one, and the
    // scheduler from a queued call for a dynamic one.
    gp_clients_handler* h = c->handler;
    const uint32_t state = c->state;
    if (state == GP_CLIENT_FREE) {
        return;
    }
    // A NEW client was not announced yet, as that happens after its hello response is sent. So
    // there is no departure to report.
    if (state == GP_CLIENT_NEW) {
        clear_slot(c);
        return;
    }
    if (!is_dynamic(c)) {
        // Comes before clear_slot, which wipes the component id that names the bit. For component
        // 3 the mask clears bit 3, value 8.
        h->local_connection_flags &= static_cast<uint16_t>(~(1u << c->component_id));
        clear_slot(c);
        // Told last, when the flags and the slot already show the client as gone, because the
        // proxy may come back into this handler and update the clients that are left.
        garvel_proxy_notify_client_connections_changed(h->proxy);
        return;
    }
    clear_slot(c);
    // Put off to the end of the loop's turn, so that keepalive_fired can drop several clients and
    // the list is still sent once. If queuing fails the flag stays false and the next departure
    // tries again.
    if (garvel_proxy_is_conn_enrolled(h->proxy) && !h->list_postproc_pending) {
        if (vel_event_loop_postproc_add(h->loop(), &h->list_postproc_handle, send_list_postproc,
                                        h) == VEL_ERR_SUCCESS) {
            h->list_postproc_pending = true;
        }
    }
}

// --- Updates ------------------------------------------------------------------------------

void schedule_update(gp_client* c) {
    // Queues an update; the sending happens in update_fired. Calling it twice for a client before
    // that pass still gives one request.
    gp_clients_handler* h = c->handler;
    // Gives up the request now under way. A late answer to it no longer matches and is discarded,
    // so that it cannot pass for an answer to the newer update.
    c->pending_request_id = 0;
    h->pending_updates |= 1u << c->index;
    // Armed with no delay, so the update goes out from the loop and not from inside the caller,
    // which may be in the middle of walking the slots or holding the send buffer.
    if (h->update_timer_flagged == 0) {
        h->update_timer_flagged = 1;
        vel_utime now{0, 0};
        (void)vel_timer_event_update_single(h->update_timer, nullptr,
                                            &now);  // armed on a live timer
    }
}

// Zero is kept back to mean that nothing is awaited. After 65535 the increment wraps to 0, and the
// next call turns that into 1.
uint16_t next_update_request_id(gp_clients_handler* h) {
    if (h->update_request_id == 0) {
        h->update_request_id = 1;
    }
    return h->update_request_id++;
}

// Builds one update request in the proxy's send buffer and sends it to the client. The answer
// comes back through process_response, which compares its id with pending_request_id.
void send_update(gp_clients_handler* h, gp_client* c) {
    static const char* const kName = "gp_clients_handler_send_update";
    _vel_log* log = h->log();
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    // The buffer is borrowed from the proxy. Once this succeeds, every path below has to reach the
    // release.
    vel_error_t err = garvel_proxy_get_tx_packet_buf(h->proxy, &buffer, &size);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: error %s (%d)", kName, error_name(err),
                static_cast<int>(err));
        return;
    }
    pdp_packet_write_info w{};
    pdp_device_internal_update_info info{};
    garvel_proxy_populate_pdp_update_request(h->proxy, &info, c->component_id);
    const uint16_t id = next_update_request_id(h);
    err = pdp_packet_init_write(&w, buffer, size);
    if (err == VEL_ERR_SUCCESS) {
        // Marks the packet as internal to the link. process_datagram tests the same flag to tell
        // such packets from those to be routed.
        pdp_packet_write_set_link_infrastructure(&w);
        err = pdp_add_device_internal_update_request(&w, id, &info);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: add failed: %s (%u)", kName, error_name(err),
                    static_cast<unsigned>(err));
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        // Noted before the send. If the send then fails without the client being gone, the id
        // stays pending, and the retry timer armed in send_to brings the update round again. If
        // building the packet failed, no id is noted and no retry follows.
        c->pending_request_id = id;
        vel_log(log, VEL_LOGLEVEL_INFO, "%s: sending Update request of size %d to comp %d", kName,
                static_cast<int>(w.used), static_cast<int>(c->component_id));
        err = send_to(h, &c->address, buffer, w.used);
    }
    // Given back before the failure is handled, since set_disconnected can call into the proxy and
    // should not do so while the buffer is held.
    garvel_proxy_release_tx_packet_buf(h->proxy);
    if (err == VEL_ERR_SUCCESS) {
        // Starts a fresh wait: the next retry pass marks the request and the one after it sends
        // again.
        c->retry_count = 0;
        return;
    }
    vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: send failed: %s (%u)", kName, error_name(err),
            static_cast<unsigned>(err));
    vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: send update request failed\n", kName);
    if (departed(err)) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: comms error to client %d - disconnecting", kName,
                static_cast<int>(c->component_id));
        set_disconnected(c);
    }
}

// gp_clients_handler_schedule_update_fired
void update_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* h = static_cast<gp_clients_handler*>(vel_timer_event_user(timer));
    // Cleared before anything is sent, so that schedule_update can arm the timer again for updates
    // that come up during this pass.
    h->update_timer_flagged = 0;
    // Updates scheduled while this pass sends (a slot freed on the way tells
    // the proxy, which updates everyone) wait for the next pass.
    const uint32_t pending = h->pending_updates;
    h->pending_updates = 0;
    if (pending == 0) {
        return;
    }
    // Works on the copied bits but reads the state afresh, because a failed send earlier in the
    // loop may have freed slots.
    for (gp_client& c : h->slots) {
        if ((pending & (1u << c.index)) != 0 && c.state != GP_CLIENT_FREE) {
            send_update(h, &c);
        }
    }
    // schedule_update arms the timer itself when it adds a bit, so this is a backstop: bits must
    // not be left waiting with no timer to serve them.
    if (h->pending_updates != 0 && h->update_timer_flagged == 0) {
        h->update_timer_flagged = 1;
        vel_utime now{0, 0};
        (void)vel_timer_event_update_single(h->update_timer, nullptr,
                                            &now);  // armed on a live timer
    }
}

// The countdown is cleared first. If the proxy starts a new monitoring run from within the
// notification, its countdown is then not overwritten.
void end_monitoring(gp_clients_handler* h, bool timed_out) {
    h->monitoring_countdown = 0;
    garvel_proxy_notify_monitoring_update_done(h->proxy, timed_out);
}

// Handles unanswered updates in two steps. A request sent just before the timer fires would have
// had no time for an answer, so the first pass only marks it and the second queues it again.
void retry_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* h = static_cast<gp_clients_handler*>(vel_timer_event_user(timer));
    bool waiting = false;
    for (gp_client& c : h->slots) {
        if (c.state == GP_CLIENT_FREE || c.pending_request_id == 0) {
            continue;
        }
        if (c.retry_count == 0) {
            c.retry_count = 1;
            // Set only for requests in their first wait. Those queued again need no timer from
            // here, as send_to arms it when they go out.
            waiting = true;
        } else {
            schedule_update(&c);  // clears the pending request
        }
    }
    // Without a client in its first wait the pass ends here, and the monitoring countdown does not
    // move. With one silent client it therefore falls on every second pass: mark and count, send
    // again, mark and count.
    if (!waiting) {
        return;
    }
    arm_retry_timer(h);
    // The first test keeps the countdown from wrapping below zero when no monitoring runs.
    // Reaching zero reports a timeout.
    if (h->monitoring_countdown > 0 && --h->monitoring_countdown == 0) {
        end_monitoring(h, true);
    }
}

// Ages the dynamic clients. Static clients send no keepalives and are noticed as gone when a send
// to them fails.
void keepalive_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* h = static_cast<gp_clients_handler*>(vel_timer_event_user(timer));
    for (uint32_t i = 0; i < h->dynamic_slot_count; ++i) {
        gp_client* c = &h->dynamic_slots[i];
        if (c->state == GP_CLIENT_FREE) {
            continue;
        }
        // Raised first and compared after, so a client goes on the pass that makes the count equal
        // to the limit. With a limit of 3, that is the third pass in a row without a keepalive.
        if (++c->missed_keepalives >= GP_CLIENTS_KEEPALIVE_MISSES) {
            vel_log(h->log(), VEL_LOGLEVEL_NOTICE,
                    "%s: dynamic client #%u id %u: keepalive failure",
                    "gp_clients_handler_keepalive_fired", c->index,
                    static_cast<unsigned>(c->component_id));
            set_disconnected(c);
        }
    }
    // Checked after the loop because set_disconnected lowers the count. allocate_dynamic starts
    // the timer again for the next client.
    if (h->dynamic_slots_in_use == 0) {
        (void)vel_timer_event_stop(h->keepalive_timer);  // a reusable timer
    }
}

// --- Hello --------------------------------------------------------------------------------

gp_client* find_by_address(gp_clients_handler* h, const vel_sockaddr* from, uint32_t uid) {
    for (gp_client& c : h->slots) {
        if (c.state != GP_CLIENT_FREE && c.uid == uid && vel_sockaddr_equal(&c.address, from)) {
            return &c;
        }
    }
    return nullptr;
}

// What a hello led to, handed from the allocation step to the response. The slot is set when the
// status is ACCEPTED and stays null for a refusal.
struct hello_answer {
    uint16_t status = PDP_HELLO_STATUS_ACCEPTED;
    gp_client* slot = nullptr;
    // One when the hello was a keepalive for a live client. The slot's state is then untouched, so
    // no update follows.
    uint32_t keepalive = 0;
};

// Tests whether the candidate lies within the block of a client in use. A client at 32 with 4 ids
// covers 32 to 35, so 32 counts as taken and 40 does not.
bool id_in_use(gp_clients_handler* h, uint16_t candidate) {
    for (uint32_t i = 0; i < h->dynamic_slot_count; ++i) {
        const gp_client* c = &h->dynamic_slots[i];
        vel_log(h->log(), VEL_LOGLEVEL_DEBUG, "%s: %d) state %d component_id %d\n",
                "gp_clients_handler_allocate_dynamic_client", static_cast<int>(c->index),
                static_cast<int>(c->state), static_cast<int>(c->component_id));
        if (c->state != GP_CLIENT_FREE && candidate >= c->component_id &&
            candidate < c->component_id + c->dynamic_id_count) {
            return true;
        }
    }
    return false;
}

// Hands out block starts in turn, not the lowest free one, so the ids of a client that has just
// left are not given away again at once.
uint16_t take_candidate(gp_clients_handler* h) {
    const uint16_t candidate = h->next_dynamic_id;
    // Wraps when the next block would reach past 256. With a step of 8, 240 gives 240 + 16 = 256,
    // so 248 is still used; 248 gives 264, so the next start is 32.
    h->next_dynamic_id = candidate + 2 * GP_CLIENTS_DYNAMIC_ID_STEP > 256
                             ? GP_CLIENTS_FIRST_DYNAMIC_ID
                             : static_cast<uint16_t>(candidate + GP_CLIENTS_DYNAMIC_ID_STEP);
    return candidate;
}

// Gives a new dynamic client a block of ids and a slot, which is left in NEW for process_hello to
// confirm. The caller has checked the name and the number of ids.
hello_answer allocate_dynamic(gp_clients_handler* h, const vel_sockaddr* from, uint32_t uid,
                              const pdp_device_internal_hello_info& hello) {
    static const char* const kName = "gp_clients_handler_allocate_dynamic_client";
    hello_answer a;
    if (h->dynamic_slots_in_use >= h->dynamic_slot_count) {
        if (first_of_kind(h, DROP_NO_DYNAMIC_SLOT, from)) {
            char text[128];
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Unable to allocate dynamic client for %s\n",
                    kName, vel_sockaddr_to_string(from, text, sizeof text));
        }
        a.status = PDP_HELLO_STATUS_NO_SLOT;
        return a;
    }
    vel_log(h->log(), VEL_LOGLEVEL_NOTICE, "%s: Add new client: name %s", kName, hello.name);
    // 28 candidates from 32 to 248; five slots hold at most five of them.
    uint16_t candidate = take_candidate(h);
    // The limit of 32 tries is above the number of candidates, so the search goes round them all
    // if need be and still ends.
    for (int tries = 0; tries < 32 && id_in_use(h, candidate); ++tries) {
        candidate = take_candidate(h);
    }
    for (uint32_t i = 0; i < h->dynamic_slot_count; ++i) {
        gp_client* c = &h->dynamic_slots[i];
        if (c->state != GP_CLIENT_FREE) {
            continue;
        }
        // The slot counts as taken from here on. If the hello response cannot be sent,
        // process_hello clears it again and the count drops with it.
        c->state = GP_CLIENT_NEW;
        c->component_id = candidate;
        c->address = *from;
        // Cuts a long name to the size of the field and always terminates it.
        std::snprintf(c->name, sizeof c->name, "%s", hello.name);
        c->dynamic_id_count = hello.dynamic_id_count;
        c->pending_request_id = 0;
        c->missed_keepalives = 0;
        c->uid = uid;
        ++h->dynamic_slots_in_use;
        vel_log(h->log(), VEL_LOGLEVEL_DEBUG, "%s: used index %d: dynamic ids %d", kName,
                static_cast<int>(c->index), static_cast<int>(candidate));
        // Started for the first dynamic client only. A later one joins the running period, so its
        // first miss may be counted after less than a full period.
        if (!vel_timer_event_is_active(h->keepalive_timer)) {
            vel_utime period = ms(PROXY_CLIENT_KEEPALIVE_PERIOD);
            (void)vel_timer_event_update_recurring(h->keepalive_timer, nullptr,
                                                   &period);  // a live timer
        }
        a.slot = c;
        return a;
    }
    a.status = PDP_HELLO_STATUS_NO_SLOT;  // the count said there was room: never here
    return a;
}

// Answers a hello from a client that wants ids given to it. A keepalive that fits its slot is
// settled at once; otherwise the code goes on as for a registration, either renewing the known
// slot or taking a new one.
hello_answer handle_dynamic(gp_clients_handler* h, const vel_sockaddr* from, uint32_t uid,
                            const pdp_device_internal_hello_info& hello) {
    static const char* const kName = "gp_client_process_client_hello_request";
    hello_answer a;
    gp_client* known = find_by_address(h, from, uid);
    char text[128];
    if (hello.keepalive != 0) {
        // The normal keepalive. It leaves the state at CONNECTED, so process_hello sends the
        // answer and neither schedules an update nor drops the slot if the answer fails.
        if (known != nullptr && known->component_id == hello.component_id) {
            known->missed_keepalives = 0;
            a.slot = known;
            a.keepalive = 1;
            return a;
        }
        if (known != nullptr) {
            if (first_of_kind(h, DROP_KEEPALIVE_MISMATCH, from)) {
                vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                        "%s: K.A. component mismatch for #%u (%u != %u) from %s", kName,
                        known->index, static_cast<unsigned>(known->component_id),
                        static_cast<unsigned>(hello.component_id),
                        vel_sockaddr_to_string(from, text, sizeof text));
            }
            // Sender and proxy disagree about the ids, so the slot is given up. With known set to
            // null the rest treats the sender as unknown.
            set_disconnected(known);
            known = nullptr;
        } else if (first_of_kind(h, DROP_KEEPALIVE_OF_GONE_CLIENT, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                    "%s: K.A. for a dynamic client (%d) that no longer exists, from %s", kName,
                    static_cast<int>(hello.component_id),
                    vel_sockaddr_to_string(from, text, sizeof text));
        }
    }
    // Keepalives that found no matching client arrive here too. One that carries a name and a
    // usable count is registered anew; one without is refused, which tells the client that its
    // slot is gone.
    if (hello.name == nullptr || hello.dynamic_id_count == 0 ||
        hello.dynamic_id_count > h->max_dynamic_ids) {
        a.status = PDP_HELLO_STATUS_INVALID;
        return a;
    }
    // The client keeps its slot and its block of ids, whatever count the new hello asks for.
    // RENEWED makes process_hello send it a fresh update.
    if (known != nullptr && is_dynamic(known)) {
        known->state = GP_CLIENT_RENEWED;
        a.slot = known;
        return a;
    }
    if (known != nullptr) {
        set_disconnected(known);  // a static client there before
    }
    return allocate_dynamic(h, from, uid, hello);
}

// Components that live inside the proxy: a socket client may not take them
// (a client as 2 would be routed as the manager itself).
bool served_inside(uint16_t component) {
    return component == PDP_COMPONENT_PROXY_LOCAL || component == PDP_COMPONENT_PSAP ||
           component == PDP_COMPONENT_CONFIGD;
}

// Answers a hello from a client that names its own component. It tries in turn the sender's own
// slot, a slot that already holds this component, and a free slot.
hello_answer handle_static(gp_clients_handler* h, const vel_sockaddr* from, uint32_t uid,
                           const pdp_device_internal_hello_info& hello) {
    static const char* const kName = "gp_client_process_client_hello_request";
    hello_answer a;
    gp_client* known = find_by_address(h, from, uid);
    char text[128];
    // The same socket asks again for what it has, for instance after a restart on the same path.
    if (known != nullptr && known->component_id == hello.component_id) {
        known->state = GP_CLIENT_RENEWED;
        a.slot = known;
        return a;
    }
    // The socket now asks for another component. Its old slot goes first, as one address may hold
    // only one slot: find_by_address returns the first match. This happens even if the new request
    // is then refused.
    if (known != nullptr) {
        set_disconnected(known);
    }
    // The range 1 to 8 keeps the shift into the 16-bit local_connection_flags within bounds and
    // keeps static components clear of the dynamic ids.
    if (hello.component_id < 1 || hello.component_id > 8 || served_inside(hello.component_id)) {
        if (first_of_kind(h, DROP_INVALID_COMPONENT, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR,
                    "%s: Connect request from invalid component %u at %s\n", kName,
                    static_cast<unsigned>(hello.component_id),
                    vel_sockaddr_to_string(from, text, sizeof text));
        }
        a.status = PDP_HELLO_STATUS_INVALID;
        return a;
    }
    // Looks for another holder of this component. Freed slots may lie below the high-water mark,
    // hence the test of the state.
    for (uint32_t i = 0; i < h->static_slots_in_use; ++i) {
        gp_client* c = &h->slots[i];
        vel_log(h->log(), VEL_LOGLEVEL_DEBUG, "%s: %d) state %d component_id %d\n", kName,
                static_cast<int>(i), static_cast<int>(c->state), static_cast<int>(c->component_id));
        if (c->state == GP_CLIENT_FREE || c->component_id != hello.component_id) {
            continue;
        }
        // Only the user who registered a component may move it to a new address. Without this test
        // an allowed user could take over another user's client.
        if (c->uid != uid) {
            if (first_of_kind(h, DROP_COMPONENT_OF_OTHER_USER, from)) {
                vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                        "%s: component %u belongs to user %u, refused to user %u at %s\n", kName,
                        static_cast<unsigned>(hello.component_id), c->uid, uid,
                        vel_sockaddr_to_string(from, text, sizeof text));
            }
            a.status = PDP_HELLO_STATUS_INVALID;
            return a;
        }
        if (!vel_sockaddr_equal(&c->address, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_INFO,
                    "%s: An active client with same component index %d but different address "
                    "already exists. \n"
                    " Replacing address with new one\n",
                    "gp_client_update_address", static_cast<int>(hello.component_id));
            // From now on updates and relayed packets go to the new socket. The old one is unknown
            // and has to say hello again.
            c->address = *from;
        }
        // An update still awaited from the old address is given up later, when process_hello calls
        // schedule_update.
        c->state = GP_CLIENT_RENEWED;
        a.slot = c;
        return a;
    }
    // Takes the lowest free slot. Unlike the scan above it covers all static slots, as those
    // beyond the high-water mark are free.
    for (uint32_t i = 0; i < h->static_slot_count; ++i) {
        gp_client* c = &h->slots[i];
        if (c->state != GP_CLIENT_FREE) {
            continue;
        }
        vel_log(h->log(), VEL_LOGLEVEL_INFO, "%s: Add new client: component id %d", kName,
                static_cast<int>(hello.component_id));
        // dynamic_id_count is left at zero from the last clearing, which marks the client as
        // having just the one component.
        c->state = GP_CLIENT_NEW;
        c->component_id = hello.component_id;
        c->address = *from;
        c->uid = uid;
        c->pending_request_id = 0;
        // Raises the high-water mark so that later scans reach this slot. Taking slot 2 for the
        // first time makes it 3; taking slot 0 again after a departure leaves it at 3.
        if (i + 1 > h->static_slots_in_use) {
            h->static_slots_in_use = static_cast<uint8_t>(i + 1);
        }
        vel_log(h->log(), VEL_LOGLEVEL_DEBUG, "%s: used index %d\n", kName, static_cast<int>(i));
        a.slot = c;
        return a;
    }
    if (first_of_kind(h, DROP_NO_STATIC_SLOT, from)) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Unable to add static client for %s\n", kName,
                vel_sockaddr_to_string(from, text, sizeof text));
    }
    a.status = PDP_HELLO_STATUS_NO_SLOT;
    return a;
}

// gp_clients_handler_send_hello_response
vel_error_t send_hello_response(gp_clients_handler* h, const vel_sockaddr* to, uint16_t request_id,
                                const hello_answer& a) {
    static const char* const kName = "gp_clients_handler_send_hello_response";
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    vel_error_t err = garvel_proxy_get_tx_packet_buf(h->proxy, &buffer, &size);
    // Returns without logging; process_hello reports the lack of a buffer.
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    pdp_packet_write_info w{};
    err = pdp_packet_init_write(&w, buffer, size);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Unable to init response packet header %s\n",
                kName, error_name(err));
    } else {
        pdp_packet_write_set_link_infrastructure(&w);
        pdp_device_internal_hello_response_info info{};
        info.request_id = request_id;
        info.status = a.status;
        // A refusal leaves these fields at zero from the initialisation above.
        if (a.status == PDP_HELLO_STATUS_ACCEPTED && a.slot != nullptr) {
            info.component_id = a.slot->component_id;
            info.keepalive = a.keepalive;
            // A dynamic client learns here which ids it was given, how many, and the period that
            // the keepalive timer counts by.
            if (is_dynamic(a.slot)) {
                info.dynamic = 1;
                info.dynamic_id_count = static_cast<uint16_t>(a.slot->dynamic_id_count);
                info.keepalive_period_ms = PROXY_CLIENT_KEEPALIVE_PERIOD;
            }
        }
        err = pdp_add_device_internal_hello_response(&w, &info);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Unable to add hello response message %s\n",
                    kName, error_name(err));
        } else {
            vel_log(h->log(), VEL_LOGLEVEL_INFO,
                    "%s: sending Hello response of size %d to comp %d\n", kName,
                    static_cast<int>(w.used), static_cast<int>(info.component_id));
            err = send_to(h, to, buffer, w.used);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(h->log(), VEL_LOGLEVEL_NOTICE, "%s: failed to send response", kName);
            }
        }
    }
    // Reached by every path that obtained the buffer, including those where building or sending
    // failed.
    garvel_proxy_release_tx_packet_buf(h->proxy);
    return err;
}

// Works in the order decide, answer, confirm. The slot is reserved first, the response tells the
// client, and only a response that went out makes the client CONNECTED and known to the proxy.
void process_hello(gp_clients_handler* h, const vel_sockaddr* from, uint32_t uid,
                   const pdp_message_read_info* m) {
    static const char* const kName = "gp_client_process_client_hello_request";
    uint16_t request_id = 0;
    pdp_device_internal_hello_info hello{};
    char text[128];
    vel_error_t err = pdp_read_device_internal_hello_request(m, &request_id, &hello);
    if (err != VEL_ERR_SUCCESS) {
        if (first_of_kind(h, DROP_HELLO, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Read hello request failed from %s: %s\n",
                    kName, vel_sockaddr_to_string(from, text, sizeof text), error_name(err));
        }
        return;
    }
    hello_answer a;
    // A hello without an id is still answered, with its own status, but no slot is looked up or
    // taken for it.
    if (request_id == 0) {
        if (first_of_kind(h, DROP_HELLO, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: No Request Id from %s\n", kName,
                    vel_sockaddr_to_string(from, text, sizeof text));
        }
        a.status = PDP_HELLO_STATUS_NO_REQUEST_ID;
    } else if (hello.dynamic != 0) {
        a = handle_dynamic(h, from, uid, hello);
    } else {
        a = handle_static(h, from, uid, hello);
    }
    err = send_hello_response(h, from, request_id, a);
    if (err == VEL_ERR_NOBUFS) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: error %s (%d)", kName, error_name(err),
                static_cast<int>(err));
    }
    // Null for a refusal, which has been answered by now and leaves no slot to confirm.
    gp_client* c = a.status == PDP_HELLO_STATUS_ACCEPTED ? a.slot : nullptr;
    if (c == nullptr) {
        return;
    }
    if (err != VEL_ERR_SUCCESS) {
        // The client did not learn of its registration, so the slot is freed and it can say hello
        // again. An answer to a keepalive leaves the state at CONNECTED, and such a client stays
        // in spite of the failed send.
        if (c->state == GP_CLIENT_NEW || c->state == GP_CLIENT_RENEWED) {
            set_disconnected(c);
        }
        return;
    }
    if (c->state == GP_CLIENT_NEW) {
        // Set before the notifications, as gp_clients_handler_prepare_proxy_update_request lists
        // only clients that are CONNECTED.
        c->state = GP_CLIENT_CONNECTED;
        schedule_update(c);
        if (!is_dynamic(c)) {
            h->local_connection_flags |= static_cast<uint16_t>(1u << c->component_id);
            garvel_proxy_notify_client_connections_changed(h->proxy);
        } else if (garvel_proxy_is_conn_enrolled(h->proxy) &&
                   garvel_proxy_get_scheduler(h->proxy) != nullptr) {
            (void)gp_scheduler_update_kvr_client_connections(
                garvel_proxy_get_scheduler(h->proxy));  // logged inside
        }
    } else if (c->state == GP_CLIENT_RENEWED) {
        // The set of connected clients has not changed, so nobody else is told. The client gets a
        // new update because it may have restarted and lost the earlier one.
        c->state = GP_CLIENT_CONNECTED;
        schedule_update(c);
    }
}

// --- Receiving ----------------------------------------------------------------------------

bool uid_allowed(const gp_clients_handler* h, uint32_t uid) {
    for (uint32_t i = 0; i < h->allowed_uid_count; ++i) {
        if (h->allowed_uids[i] == uid) {
            return true;
        }
    }
    return false;
}

// True when this refused datagram is the one its sender is named for.
bool first_refusal(gp_clients_handler* h, const vel_sockaddr* from) {
    // Counts the datagram as it asks, so it is called once for each refusal.
    return vel_drop_log_note_now(&h->refused, h->log(), "gp_clients_handler_process_socket",
                                 "refused datagrams", from);
}

// Hands a packet that is not internal to the proxy's router, together with the component it comes
// from. That component is what this handler vouches for, so it is taken from the slot or checked
// against it.
void relay_domain_packet(gp_clients_handler* h, gp_client* c, const vel_sockaddr* from,
                         pdp_packet_read_info* reader) {
    static const char* const kName = "gp_clients_handler_process_socket";
    if (c == nullptr) {
        if (first_refusal(h, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                    "%s: non-admin request from unknown client address", kName);
        }
        return;
    }
    // With no block or a block of one id, the slot alone tells the source, and the packet's own
    // claim is not consulted.
    uint16_t source = c->component_id;
    // With two or more ids only the packet can tell which one is speaking, so its routing header
    // must name it.
    if (c->dynamic_id_count >= 2) {
        pdp_routing_headers routing{};
        if (pdp_domain_packet_read_routing_headers(reader, &routing) != VEL_ERR_SUCCESS) {
            return;
        }
        // A header without the source extension counts as source 0, which no client owns, and is
        // dropped just below.
        source = routing.source_extension != nullptr ? routing.source_component_id : 0;
        if (source == 0) {
            if (first_of_kind(h, DROP_NO_SOURCE, from)) {
                vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                        "%s: packet from client with dynamic id has incomplete routing header\n",
                        kName);
            }
            return;
        }
        // Only its own ids: else any client could speak as any component.
        if (source < c->component_id || source >= c->component_id + c->dynamic_id_count) {
            // For a client at 32 with 4 ids, sources 32 to 35 go on to the router and 36 ends up
            // here.
            if (!first_of_kind(h, DROP_FOREIGN_SOURCE, from)) {
                return;
            }
            vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                    "%s: packet from client #%u names source %u outside its ids %u-%u, dropped\n",
                    kName, c->index, static_cast<unsigned>(source),
                    static_cast<unsigned>(c->component_id),
                    static_cast<unsigned>(c->component_id + c->dynamic_id_count - 1));
            return;
        }
    }
    (void)garvel_proxy_route_inbound_packet(h->proxy, reader,
                                            source);  // the router logs what it drops
}

// Takes a client's answer to an update request. A match ends the wait for that client and may
// complete a monitoring run.
void process_response(gp_clients_handler* h, gp_client* c, const vel_sockaddr* from,
                      pdp_packet_read_info* reader) {
    static const char* const kName = "gp_clients_handler_process_socket";
    char text[128];
    if (c == nullptr) {
        if (first_of_kind(h, DROP_UNKNOWN_RESPONDER, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Response from unknown client %s", kName,
                    vel_sockaddr_to_string(from, text, sizeof text));
        }
        return;
    }
    uint16_t offset = 0;
    // Only the first message of the packet is read; an answer carries nothing else that is used
    // here.
    vel_error_t err = pdp_packet_next_message_offset(reader, &offset, 0);
    if (err != VEL_ERR_SUCCESS) {
        if (first_of_kind(h, DROP_UNREADABLE_MESSAGE, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR,
                    "%s: failed to get message from the packet of %s: %s", kName,
                    vel_sockaddr_to_string(from, text, sizeof text), error_name(err));
        }
        return;
    }
    pdp_message_read_info m{};
    if ((err = pdp_packet_read_message(reader, &m, offset)) != VEL_ERR_SUCCESS) {
        if (first_of_kind(h, DROP_UNREADABLE_MESSAGE, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Message read failed from %s: %s\n", kName,
                    vel_sockaddr_to_string(from, text, sizeof text), error_name(err));
        }
        return;
    }
    if (m.opcode != PDP_OPCODE_DEVICE_INTERNAL_UPDATE) {
        if (first_of_kind(h, DROP_UNKNOWN_OPCODE, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR,
                    "%s: Unknown opcode %x from %s. Discarding message\n", kName,
                    static_cast<unsigned>(m.opcode),
                    vel_sockaddr_to_string(from, text, sizeof text));
        }
        return;
    }
    uint16_t request_id = 0;
    uint16_t status = 0;
    if (pdp_read_device_internal_update_response(&m, &request_id, &status) != VEL_ERR_SUCCESS) {
        if (first_of_kind(h, DROP_UPDATE_RESPONSE, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Unable to read update response from %s\n",
                    kName, vel_sockaddr_to_string(from, text, sizeof text));
        }
        return;
    }
    // Zero needs its own test: with nothing awaited pending_request_id is also 0, and a response
    // with id 0 would otherwise match.
    if (request_id != c->pending_request_id || request_id == 0) {
        vel_log(h->log(), VEL_LOGLEVEL_INFO,
                "%s: discarding unexpected response (expected %u, got %u, status %u)", kName,
                static_cast<unsigned>(c->pending_request_id), static_cast<unsigned>(request_id),
                static_cast<unsigned>(status));
        return;
    }
    // Only once the id matches: one line for each update the client answers,
    // however many responses it sends.
    if (status != 0) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Update response PDP Status %d from %s\n", kName,
                static_cast<int>(status), vel_sockaddr_to_string(from, text, sizeof text));
    }
    // An answer with an error status also ends the wait. The update is not repeated until
    // something schedules it again.
    c->pending_request_id = 0;
    if (h->monitoring_countdown == 0) {
        return;
    }
    bool any = false;
    for (const gp_client& s : h->slots) {
        if (s.state == GP_CLIENT_FREE) {
            continue;
        }
        any = true;
        // Monitoring goes on while any client has an unanswered request or an update still queued.
        // The queued bit matters because schedule_update clears the request id before the new one
        // is sent.
        if (s.pending_request_id != 0 || (h->pending_updates & (1u << s.index)) != 0) {
            return;
        }
    }
    if (any) {
        // The last outstanding answer has come, so the run ends as complete and not as timed out.
        end_monitoring(h, false);
    }
}

// Serves requests from a client's socket, of which hello is the only one known. The sender need
// not be registered, since this is how it becomes so.
void process_request(gp_clients_handler* h, const vel_sockaddr* from, uint32_t uid,
                     pdp_packet_read_info* reader) {
    static const char* const kName = "gp_clients_handler_process_socket";
    uint16_t offset = 0;
    pdp_message_read_info m{};
    vel_error_t err = pdp_packet_next_message_offset(reader, &offset, 0);
    if (err == VEL_ERR_SUCCESS) {
        err = pdp_packet_read_message(reader, &m, offset);
    }
    char text[128];
    if (err != VEL_ERR_SUCCESS) {
        if (first_of_kind(h, DROP_UNREADABLE_MESSAGE, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Message read failed from %s: %s\n", kName,
                    vel_sockaddr_to_string(from, text, sizeof text), error_name(err));
        }
        return;
    }
    if (m.opcode != PDP_OPCODE_DEVICE_INTERNAL_HELLO) {
        if (first_of_kind(h, DROP_UNKNOWN_OPCODE, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_ERROR,
                    "%s: Unknown opcode %x from %s. Discarding message\n", kName,
                    static_cast<unsigned>(m.opcode),
                    vel_sockaddr_to_string(from, text, sizeof text));
        }
        return;
    }
    // A socket that was never bound has no path to send the response to, and a slot without an
    // address could not be served.
    if (vel_sockaddr_unix_path(from) == nullptr) {
        if (first_of_kind(h, DROP_HELLO_WITHOUT_ADDRESS, from)) {
            vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                    "%s: hello from a socket without address (user %u), not answered\n", kName,
                    uid);
        }
        return;
    }
    process_hello(h, from, uid, &m);
}

// One datagram in the handler's receive buffer, from a sender and its user.
void process_datagram(gp_clients_handler* h, size_t length, const vel_sockaddr& from, uint32_t uid,
                      bool has_uid) {
    static const char* const kName = "gp_clients_handler_process_socket";
    _vel_log* log = h->log();
    char text[128];
    vel_log(log, VEL_LOGLEVEL_DEBUG, "%s: Read message (size=%u source=%s)\n", kName,
            static_cast<unsigned>(length), vel_sockaddr_to_string(&from, text, sizeof text));
    // Comes before any parsing, so bytes from a user who is not on the list are not interpreted. A
    // datagram without credentials is refused in the same way.
    if (!has_uid || !uid_allowed(h, uid)) {
        const uint32_t shown = has_uid ? uid : kNoUid;
        vel_loglevel level =
            shown != h->last_refused_uid ? VEL_LOGLEVEL_WARNING : VEL_LOGLEVEL_DEBUG;
        h->last_refused_uid = shown;
        // A sender without credentials is shown as user -1.
        vel_log(log, level, "%s: datagram from user %d refused\n", kName,
                has_uid ? static_cast<int>(uid) : -1);
        return;
    }
    pdp_packet_read_info reader{};
    vel_error_t err = pdp_packet_init_read(&reader, h->rx, static_cast<uint16_t>(length));
    if (err != VEL_ERR_SUCCESS) {
        if (first_refusal(h, &from)) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Unable to read packet info: %s!", kName,
                    error_name(err));
        }
        return;
    }
    // Read directly from the buffer, which is possible once pdp_packet_init_read has accepted the
    // header.
    const uint8_t flags = h->rx[PDP_PACKET_OFFSET_FLAGS];
    const uint8_t direction = flags & PDP_DIRECTION_MASK;
    vel_log(log, VEL_LOGLEVEL_INFO,
            "=====================client rx=================================");
    vel_log(log, VEL_LOGLEVEL_INFO, "%s: ====Read message size=%u (%s flags=0x%02x)", kName,
            static_cast<unsigned>(length), direction_text(direction), static_cast<unsigned>(flags));
    // Null for a sender that is not registered. A hello may come from such a sender; relaying and
    // responses refuse it.
    gp_client* c = find_by_address(h, &from, uid);
    const bool internal = (flags & PDP_FLAG_LINK_INFRASTRUCTURE) != 0;
    if (direction == PDP_DIRECTION_NONE) {
        if (first_of_kind(h, DROP_NO_DIRECTION, &from)) {
            vel_log(log, VEL_LOGLEVEL_WARNING,
                    "%s: internal message without direction from %s (client %u)", kName,
                    vel_sockaddr_to_string(&from, text, sizeof text),
                    c != nullptr ? static_cast<unsigned>(c->component_id) : 0u);
        }
        // An internal message must be a request or a response to have a handler. A packet for the
        // router is noted as well but still goes on.
        if (internal) {
            return;
        }
    }
    // Three ways on: packets for other components to the router, answers to process_response, and
    // hellos to process_request.
    if (!internal) {
        relay_domain_packet(h, c, &from, &reader);
    } else if (direction == PDP_DIRECTION_RESPONSES) {
        process_response(h, c, &from, &reader);
    } else if (direction == PDP_DIRECTION_REQUESTS) {
        process_request(h, &from, uid, &reader);
    }
}

// gp_clients_handler_process_socket
void process_socket(int cause, int, vel_socket_event_type, void* user) {
    // Other causes than a run mean that there is nothing to read, so the socket is not touched.
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* h = static_cast<gp_clients_handler*>(user);
    // Carries the room in the buffer into the call and the size of the datagram out of it.
    size_t length = sizeof h->rx;
    vel_sockaddr from{};
    uint32_t uid = kNoUid;
    bool has_uid = false;
    vel_error_t err = gp_socket_recv_with_sender(h->socket, h->rx, &length, &from, &uid, &has_uid);
    if (err == VEL_ERR_TIMEDOUT) {
        return;  // woken with nothing waiting
    }
    if (err == VEL_ERR_TRUNCATED) {
        // Its first bytes are no packet of their own: relayed, they would
        // reach a client or the manager cut short.
        if (first_refusal(h, &from)) {
            char text[128];
            vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                    "%s: datagram longer than %u bytes from %s (user %d) refused\n",
                    "gp_clients_handler_process_socket", static_cast<unsigned>(sizeof h->rx),
                    vel_sockaddr_to_string(&from, text, sizeof text),
                    has_uid ? static_cast<int>(uid) : -1);
        }
        return;
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Error recving message: %s!\n",
                "gp_clients_handler_process_socket", error_name(err));
        return;
    }
    process_datagram(h, length, from, uid, has_uid);
}

void close_socket(gp_clients_handler* h) {
    if (!vel_socket_is_valid(h->socket)) {
        return;
    }
    // The socket leaves the loop before it is closed. In the other order the loop would watch a
    // descriptor that is gone, or one the system has since given to something else.
    if (vel_event_loop_socket_update(h->loop(), h->socket, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                     VEL_EVENT_LOOP_UPDATE_MUST_EXIST) != VEL_ERR_SUCCESS) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: failed to remove socket from loop\n",
                "gp_clients_handler_terminate");
    }
    (void)vel_socket_close(
        &h->socket);  // unlinks the path; the descriptor goes whatever close says
}

// Empties the table in one go and without notifications, unlike set_disconnected. Handler and
// index are put back, since slots must keep them for as long as the handler lives.
void free_all_slots(gp_clients_handler* h) {
    for (gp_client& c : h->slots) {
        const uint32_t index = c.index;
        c = gp_client{};
        c.handler = h;
        c.index = index;
    }
    h->dynamic_slots_in_use = 0;
    // The one place where the high-water mark goes back to zero.
    h->static_slots_in_use = 0;
    h->local_connection_flags = 0;
    h->pending_updates = 0;
}

}  // namespace

// --- Interface ----------------------------------------------------------------------------------

vel_error_t gp_clients_handler_new(vel_env* env, garvel_proxy* proxy, gp_clients_handler** out) {
    // Creates a handler with its timers but no socket; gp_clients_handler_init binds that. On
    // failure after the first check *out is null and nothing is left behind.
    if (out == nullptr || env == nullptr || env->event_loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* h = new (std::nothrow) gp_clients_handler;
    if (h == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    h->env = env;
    h->proxy = proxy;
    // Set once here. Later resets of a slot save and restore both.
    for (uint32_t i = 0; i < GP_CLIENTS_SLOTS; ++i) {
        h->slots[i].handler = h;
        h->slots[i].index = i;
    }
    h->dynamic_slots = &h->slots[GP_CLIENTS_STATIC_SLOTS];
    (void)gp_clients_handler_set_allowed_uids(h, nullptr, 0);  // the defaults cannot fail
    vel_error_t err = vel_event_loop_timer_alloc(h->loop(), update_fired, h, &h->update_timer);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_timer_alloc(h->loop(), retry_fired, h, &h->retry_timer);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_timer_alloc(h->loop(), keepalive_fired, h, &h->keepalive_timer);
    }
    if (err != VEL_ERR_SUCCESS) {
        // Copes with a half-built handler: the socket is still invalid and timers not yet
        // allocated are null, and both are skipped.
        gp_clients_handler_delete(h);
        return err;
    }
    *out = h;
    return VEL_ERR_SUCCESS;
}

// Replaces the whole list of users whose datagrams are served. Clients already registered keep
// their slots, but their next datagram is checked against the new list.
vel_error_t gp_clients_handler_set_allowed_uids(gp_clients_handler* handler, const uint32_t* uids,
                                                uint32_t count) {
    if (handler == nullptr || count > GARVEL_PROXY_MAX_ALLOWED_UIDS ||
        (count > 0 && uids == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The default is root, user 0, and the user this process runs as. A list given by the caller
    // does not include these two unless it names them.
    if (count == 0) {
        handler->allowed_uids[0] = 0;
        handler->allowed_uids[1] = gp_socket_own_uid();
        handler->allowed_uid_count = 2;
        return VEL_ERR_SUCCESS;
    }
    std::memcpy(handler->allowed_uids, uids, count * sizeof uids[0]);
    handler->allowed_uid_count = count;
    return VEL_ERR_SUCCESS;
}

// Binds the socket and starts serving it. On failure the socket is closed again, and the call may
// be repeated.
vel_error_t gp_clients_handler_init(gp_clients_handler* handler, const vel_sockaddr* address) {
    static const char* const kName = "gp_clients_handler_init";
    if (handler == nullptr || address == nullptr || vel_sockaddr_unix_path(address) == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A bound handler must be terminated first; a second bind would lose the descriptor in use.
    if (vel_socket_is_valid(handler->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    gp_clients_handler* h = handler;
    h->address = *address;
    const char* path = vel_sockaddr_unix_path(&h->address);
    char text[VEL_ERROR_MESSAGE_SIZE];
    vel_error_t err = vel_socket_bind_datagram(&h->socket, &h->address);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Error binding socket to address '%s': %s\n",
                kName, path, vel_error_message(err, text));
        return err;
    }
    // Failing to set the mode is only logged. The socket still works for those whom the existing
    // permissions let in.
    if ((err = gp_socket_set_file_mode(path, h->socket_mode)) != VEL_ERR_SUCCESS) {
        // Fetched at once, before logging can change the system's last error.
        int e = vel_system_error_get_last();
        vel_log(h->log(), VEL_LOGLEVEL_WARNING,
                "%s: failed to set permissions of %s to 0x%04x: %s (%d)", kName, path,
                static_cast<unsigned>(h->socket_mode), std::strerror(e), e);
    }
    // Switched on before the loop starts to read, as a datagram without its sender's user is
    // refused.
    err = gp_socket_enable_sender_credentials(h->socket);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_socket_set_blocking(h->socket,
                                      0);  // a client whose queue is full must not stall the loop
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_socket_update(h->loop(), h->socket, VEL_SOCKET_EVENT_READ,
                                           process_socket, h, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    }
    // Joining the loop is the last step, so after a failure there is no registration to undo and
    // closing the socket is enough.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(h->log(), VEL_LOGLEVEL_ERROR, "%s: Error serving socket '%s': %s\n", kName, path,
                vel_error_message(err, text));
        (void)vel_socket_close(&h->socket);  // the descriptor goes whatever close says
    }
    return err;
}

// Stops serving but keeps the handler, its timers and the list of allowed users, so
// gp_clients_handler_init can be called again. A queued list update stays queued;
// gp_clients_handler_delete removes it.
void gp_clients_handler_terminate(gp_clients_handler* handler) {
    if (handler == nullptr) {
        return;
    }
    (void)vel_timer_event_stop(handler->retry_timer);  // reusable timers
    (void)vel_timer_event_stop(handler->update_timer);
    (void)vel_timer_event_stop(handler->keepalive_timer);
    // The timer was stopped without firing. Were the flag left at one, schedule_update would take
    // the timer as armed and no update would go out after the next init.
    handler->update_timer_flagged = 0;
    close_socket(handler);
    free_all_slots(handler);
    handler->monitoring_countdown = 0;
}

// Final counterpart of gp_clients_handler_new. It does not need a terminate first, but the event
// loop must still be alive.
void gp_clients_handler_delete(gp_clients_handler* handler) {
    if (handler == nullptr) {
        return;
    }
    close_socket(handler);
    // The queued call holds a pointer to this handler and would otherwise run after it is freed.
    if (handler->list_postproc_pending) {
        (void)vel_event_loop_postproc_remove(handler->loop(), handler->list_postproc_handle,
                                             send_list_postproc,
                                             handler);  // queued by us: it matches
    }
    for (vel_timer_event* t :
         {handler->update_timer, handler->retry_timer, handler->keepalive_timer}) {
        // Null when gp_clients_handler_new failed before allocating this timer.
        if (t != nullptr) {
            (void)vel_timer_event_remove(t);  // ours, on a live loop
        }
    }
    delete handler;
}

uint16_t gp_clients_handler_get_local_connection_flags(const gp_clients_handler* handler) {
    return handler != nullptr ? handler->local_connection_flags : 0;
}

vel_socket_t gp_clients_handler_get_socket(const gp_clients_handler* handler) {
    return handler != nullptr ? handler->socket : VEL_SOCKET_INVALID;
}

// Counts clients, not ids: a client with a block of 4 ids adds one.
uint32_t gp_clients_handler_get_dynamic_slots_in_use(const gp_clients_handler* handler) {
    return handler != nullptr ? handler->dynamic_slots_in_use : 0;
}

// Copies one slot out for inspection. Free slots are reported as well, with state GP_CLIENT_FREE,
// so a caller can walk the indexes from 0 until VEL_ERR_NOTFOUND.
vel_error_t gp_clients_handler_get_client(const gp_clients_handler* handler, uint32_t index,
                                          gp_client_info* out) {
    if (handler == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (index >= GP_CLIENTS_SLOTS) {
        return VEL_ERR_NOTFOUND;
    }
    const gp_client& c = handler->slots[index];
    *out = gp_client_info{};
    out->state = c.state;
    out->component_id = c.component_id;
    out->dynamic_id_count = c.dynamic_id_count;
    out->pending_request_id = c.pending_request_id;
    out->missed_keepalives = c.missed_keepalives;
    out->uid = c.uid;
    std::memcpy(out->name, c.name, sizeof out->name);
    out->address = c.address;
    return VEL_ERR_SUCCESS;
}

// Queues updates for the kinds of client named in the flags, static, dynamic or both. Nothing is
// sent before this returns; update_fired does that from the loop.
void gp_clients_update(gp_clients_handler* handler, uint32_t flags) {
    if (handler == nullptr) {
        return;
    }
    for (gp_client& c : handler->slots) {
        if (c.state == GP_CLIENT_FREE) {
            continue;
        }
        const uint32_t wanted = is_dynamic(&c) ? GARVEL_UPDATE_DYNAMIC : GARVEL_UPDATE_STATIC;
        if ((flags & wanted) != 0) {
            schedule_update(&c);
        }
    }
}

// Delivers a packet to the client that owns a component. The id alone decides where to look: from
// GP_CLIENTS_FIRST_DYNAMIC_ID up in the dynamic slots, below it in the static ones.
vel_error_t gp_clients_handler_send_msg_to_client_with_id(gp_clients_handler* handler,
                                                          const pdp_packet_read_info* packet,
                                                          uint16_t component_id) {
    static const char* const kName = "gp_clients_handler_send_msg_to_client_with_id";
    if (handler == nullptr || packet == nullptr || packet->packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    gp_clients_handler* h = handler;
    gp_client* found = nullptr;
    if (component_id >= GP_CLIENTS_FIRST_DYNAMIC_ID) {
        for (uint32_t i = 0; i < h->dynamic_slot_count && found == nullptr; ++i) {
            gp_client* c = &h->dynamic_slots[i];
            vel_log(h->log(), VEL_LOGLEVEL_DEBUG, "%s: %d) state %d component_id %d\n", kName,
                    static_cast<int>(c->index), static_cast<int>(c->state),
                    static_cast<int>(c->component_id));
            // A dynamic client answers for its whole block, so component 34 finds the client at 32
            // with 4 ids.
            if (c->state != GP_CLIENT_FREE && component_id >= c->component_id &&
                component_id < c->component_id + c->dynamic_id_count) {
                found = c;
            }
        }
    } else {
        for (uint32_t i = 0; i < h->static_slots_in_use && found == nullptr; ++i) {
            gp_client* c = &h->slots[i];
            vel_log(h->log(), VEL_LOGLEVEL_DEBUG, "%s: %d) state %d component_id %d\n", kName,
                    static_cast<int>(i), static_cast<int>(c->state),
                    static_cast<int>(c->component_id));
            if (c->state != GP_CLIENT_FREE && c->component_id == component_id) {
                found = c;
            }
        }
    }
    if (found == nullptr) {
        vel_log(h->log(), VEL_LOGLEVEL_NOTICE, "%s: Client %d not found. Dropping msg\n", kName,
                static_cast<int>(component_id));
        return VEL_ERR_NOTFOUND;
    }
    vel_log(h->log(), VEL_LOGLEVEL_INFO, "%s: Client Found %d: sending msg...", kName,
            static_cast<int>(component_id));
    vel_error_t err = send_to(h, &found->address, packet->packet, packet->length);
    // A client that is gone loses its slot at once. For other errors it stays registered and the
    // caller gets the error; this packet is not sent again from here.
    if (departed(err)) {
        vel_log(h->log(), VEL_LOGLEVEL_NOTICE, "%s: comms error to client %d - disconnecting",
                kName, static_cast<int>(component_id));
        set_disconnected(found);
    }
    return err;
}

// Starts to wait until the clients have answered their updates. It queues none itself, so the
// caller has to do that, for example with gp_clients_update. The run ends with the last answer in
// process_response or when retry_fired has counted down.
uint32_t gp_clients_handler_start_monitoring(gp_clients_handler* handler) {
    if (handler == nullptr) {
        return 0;
    }
    handler->monitoring_countdown = GP_CLIENTS_MONITORING_PERIODS;
    for (const gp_client& c : handler->slots) {
        if (c.state != GP_CLIENT_FREE) {
            return 1;
        }
    }
    // With no client there is nothing to wait for. The proxy is told that monitoring is done
    // before this call returns 0.
    end_monitoring(handler, false);
    return 0;
}

// Writes the list of dynamic clients into a packet, as pairs of first id and number of ids. With
// no such client the request is written with an empty list.
vel_error_t gp_clients_handler_prepare_proxy_update_request(gp_clients_handler* handler,
                                                            pdp_packet_write_info* packet,
                                                            uint16_t request_id) {
    if (handler == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_device_proxy_update_entry entries[GP_CLIENTS_MAX_PROXY_UPDATE_PAIRS + 1];
    uint16_t count = 0;
    for (uint32_t i = 0; i < handler->dynamic_slot_count; ++i) {
        const gp_client* c = &handler->dynamic_slots[i];
        // Clients in NEW are left out, since their hello response may still fail and the slot be
        // freed.
        if (c->state != GP_CLIENT_CONNECTED) {
            continue;
        }
        // Too many clients give an error and not a shortened list, which the receiver could not
        // tell from a complete one.
        if (count == GP_CLIENTS_MAX_PROXY_UPDATE_PAIRS) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        entries[count++] = pdp_device_proxy_update_entry{
            c->component_id, static_cast<uint16_t>(c->dynamic_id_count)};
    }
    return pdp_add_device_proxy_update_request(packet, request_id, count, entries);
}

// Feeds a datagram in without the socket. It takes the same path through process_datagram,
// including the check of the given user. Success means that the datagram was handed on, not that
// it was accepted.
vel_error_t gp_clients_handler_handle_datagram(gp_clients_handler* handler,
                                               const vel_sockaddr* from, uint32_t uid,
                                               const void* bytes, size_t length) {
    if (handler == nullptr || from == nullptr || (bytes == nullptr && length > 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length > sizeof handler->rx) {
        return VEL_ERR_MSGSIZE;  // the socket refuses a longer one likewise
    }
    // An empty datagram may come with null bytes, and memcpy must not be given a null pointer even
    // for a length of zero.
    if (length > 0) {
        std::memcpy(handler->rx, bytes, length);
    }
    process_datagram(handler, length, *from, uid, true);
    return VEL_ERR_SUCCESS;
}

const char* proxy_component_id_to_string(uint16_t component_id) {
    static const char* const kNames[] = {"NONE", "???", "PSAP", "HOSTCPU", "CONFIGD",
                                         "ULKA", "PTP", "HXM",  "USR"};
    return component_id < sizeof kNames / sizeof kNames[0] ? kNames[component_id] : "???";
}
