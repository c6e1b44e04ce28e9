// The tx message handler: per message, the destinations still to serve and
// those awaiting a response, one destination written per prepare call.
#include <new>
#include <vector>

#include "garvel_pdp/device/glc_shims.h"

namespace {

// Both fields are component masks. A destination moves from pending to awaiting when its tracked
// request has been sent, and back to pending when that request times out. A bit can stand in both
// when the message is scheduled again before the answer; choose then holds it back until awaiting
// is cleared.
struct message_state {
    uint16_t pending = 0;
    uint16_t awaiting = 0;
};

// Leads from a request id back to its message. The destination is not kept here, because the tx
// shim supplies it during the response call.
struct tracked_request {
    uint16_t request_id = 0;  // 0: free
    uint8_t message = 0;
};

}  // namespace

// Scheduled destinations gather in state and are handed to the tx shim entry, whose timer calls
// back into glc_tx_message_handler_on_prepare_msg_cb to write one of them. The response callback
// later settles that destination or makes it pending again. The shim empties its own pending set
// before each prepare call, so the handler has to schedule again whatever is left. in_flight
// counts the tracked entries that hold a sent request.
struct glc_tx_message_handler {
    glc_tx_shim_client* entry = nullptr;
    void* owner = nullptr;
    uintptr_t owner_value = 0;
    const glc_tx_message* messages = nullptr;
    uint16_t no_response = 0;
    uint8_t message_capacity = 0;
    uint8_t message_count = 0;
    uint8_t tracked_capacity = GLC_TX_MESSAGE_HANDLER_DEFAULT_TRACKED;
    uint8_t response_handler_id = 0;
    std::vector<message_state> state;
    std::vector<tracked_request> tracked;
    uint16_t pending_all = 0;  // of every message, as last gathered
    uint16_t remaining = 0;    // of the current message, still to be offered
    uint8_t current = GLC_NO_MESSAGE;
    uint8_t cursor = 0;
    uint8_t in_flight = 0;
};

namespace {

uint16_t bit(uint16_t component) {
    return static_cast<uint16_t>(1u << component);
}

void schedule(glc_tx_message_handler* h, uint16_t destinations) {
    if (destinations != 0) {
        (void)glc_tx_shim_schedule_message(h->entry, destinations);  // our entry: it takes it
    }
}

// The message to serve among the offered destinations, and its set; false
// when none has a destination that is pending, offered and not awaiting.
bool choose(glc_tx_message_handler* h, uint16_t offered, uint8_t* message, uint16_t* set) {
    // remaining is a snapshot of the current message's destinations. One scheduled for that
    // message meanwhile waits for a later turn, so a busy message cannot hold up the others.
    if (h->current != GLC_NO_MESSAGE && h->current < h->message_count &&
        (h->remaining & offered) != 0) {
        *message = h->current;
        *set = static_cast<uint16_t>(h->remaining & offered);
        return true;
    }
    // Round robin from the message after the current one, which itself comes last: with three
    // messages and current 1 the order is 2, 0, 1. Without messages the loop body does not run, so
    // the modulo never divides by zero.
    const uint8_t start = h->current == GLC_NO_MESSAGE ? 0 : static_cast<uint8_t>(h->current + 1);
    for (uint8_t k = 0; k < h->message_count; ++k) {
        const uint8_t i = static_cast<uint8_t>((start + k) % h->message_count);
        const message_state& s = h->state[i];
        // Pending 0b0110, awaiting 0b0010 and offered 0b0111 give 0b0100: component 1 waits for
        // its answer first, and component 0 was not asked for.
        const uint16_t candidates = static_cast<uint16_t>(s.pending & ~s.awaiting & offered);
        if (candidates != 0) {
            *message = i;
            *set = candidates;
            return true;
        }
    }
    return false;
}

// A free tracking entry from the cursor on, or null.
tracked_request* take_tracking(glc_tx_message_handler* h) {
    const size_t n = h->tracked.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (h->cursor + k) % n;
        if (h->tracked[i].request_id == 0) {
            h->cursor = static_cast<uint8_t>((i + 1) % n);
            return &h->tracked[i];
        }
    }
    return nullptr;
}

}  // namespace

vel_error_t glc_tx_message_handler__new(glc_tx_message_handler** out, glc_tx_shim_client* entry,
                                        uint8_t message_capacity, uint8_t tracked_capacity) {
    if (out == nullptr || entry == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* h = new (std::nothrow) glc_tx_message_handler;
    if (h == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    h->entry = entry;
    h->message_capacity = message_capacity;
    h->tracked_capacity =
        tracked_capacity != 0 ? tracked_capacity : GLC_TX_MESSAGE_HANDLER_DEFAULT_TRACKED;
    try {
        h->state.resize(message_capacity);
        h->tracked.resize(h->tracked_capacity);
    } catch (const std::bad_alloc&) {
        delete h;
        return VEL_ERR_NOMEMORY;
    }
    // The lookup reads the tx shim's client config, so that must be set before this call.
    // Otherwise the id is 0 and responses go to whatever handler has index 0.
    h->response_handler_id = glc_tx_shim_response_handler_id_for_fn(
        glc_tx_shim_client_get_shim(entry), glc_tx_message_handler_on_response_cb);
    (void)glc_tx_shim_set_context(entry, h);  // the entry is there
    *out = h;
    return VEL_ERR_SUCCESS;
}

void glc_tx_message_handler__delete(glc_tx_message_handler* handler) {
    if (handler == nullptr) {
        return;
    }
    (void)glc_tx_shim_set_context(handler->entry, nullptr);  // nothing more for it to write
    delete handler;
}

vel_error_t glc_tx_message_handler__set_owner(glc_tx_message_handler* handler, void* owner,
                                              uintptr_t value) {
    if (handler == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    handler->owner = owner;
    handler->owner_value = value;
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_tx_message_handler__set_messages(glc_tx_message_handler* handler, uint8_t count,
                                                 const glc_tx_message* table) {
    // The state vector is sized once, from the capacity. Bounding the count here lets the other
    // functions check an index against message_count alone.
    if (handler == nullptr || (count != 0 && table == nullptr) ||
        count > handler->message_capacity) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    handler->messages = table;
    handler->message_count = count;
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_tx_message_handler__set_no_response_destinations(glc_tx_message_handler* handler,
                                                                 uint16_t destinations) {
    if (handler == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // For these destinations a tracked answer is sent untracked, so nothing is awaited and no
    // time-out brings the message back.
    handler->no_response = destinations;
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_tx_message_handler__schedule_message(glc_tx_message_handler* handler,
                                                     uint8_t message_index, uint16_t destinations) {
    if (handler == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (message_index >= handler->message_count) {
        return VEL_ERR_NOTFOUND;
    }
    message_state& s = handler->state[message_index];
    const uint16_t before = s.pending;
    s.pending = static_cast<uint16_t>(s.pending | destinations);
    if (s.pending == before) {
        return VEL_ERR_SUCCESS;  // nothing new: it is on its way already
    }
    if ((s.pending & ~handler->pending_all) != 0) {
        handler->pending_all = static_cast<uint16_t>(handler->pending_all | s.pending);
        return glc_tx_shim_schedule_message(handler->entry, handler->pending_all);
    }
    return VEL_ERR_SUCCESS;
}

uint16_t glc_tx_message_handler__pending(const glc_tx_message_handler* handler,
                                         uint8_t message_index) {
    return handler != nullptr && message_index < handler->message_count
               ? handler->state[message_index].pending
               : 0;
}

uint16_t glc_tx_message_handler__awaiting(const glc_tx_message_handler* handler,
                                          uint8_t message_index) {
    return handler != nullptr && message_index < handler->message_count
               ? handler->state[message_index].awaiting
               : 0;
}

// --- The producer's functions -----------------------------------------------------------------

void glc_tx_message_handler_on_prepare_msg_cb(void* user, glc_tx_prepare* prepare) {
    auto* h = static_cast<glc_tx_message_handler*>(user);
    if (h == nullptr || prepare == nullptr || h->messages == nullptr) {
        return;
    }
    if (h->in_flight >= h->tracked_capacity) {
        return;  // a response or time-out schedules again
    }
    uint8_t index = GLC_NO_MESSAGE;
    uint16_t set = 0;
    // Example: one message pending for 0b0110. The first call serves component 1, the second
    // component 2, and the third finds nothing, so it recomputes pending_all as 0 and schedules no
    // more.
    if (!choose(h, prepare->destinations, &index, &set)) {
        h->current = GLC_NO_MESSAGE;
        h->remaining = 0;
        uint16_t all = 0;
        uint16_t servable = 0;
        for (uint8_t i = 0; i < h->message_count; ++i) {
            all = static_cast<uint16_t>(all | h->state[i].pending);
            // A destination counts as servable when at least one message can be written to it now.
            // Those not offered because their component is absent are included, so the tx shim
            // remembers them until it appears.
            servable = static_cast<uint16_t>(servable | (h->state[i].pending & ~h->state[i].awaiting));
        }
        h->pending_all = all;
        // What awaits a response is scheduled again by its response or
        // time-out, not polled for meanwhile.
        schedule(h, servable);
        return;
    }
    h->current = index;
    // The lowest component goes first: a set of 0b0110 gives destination 1 and leaves 0b0100 in
    // remaining. The set must not be 0 here, which choose ensures by returning true.
    const uint16_t destination = static_cast<uint16_t>(__builtin_ctz(set));
    const uint16_t b = bit(destination);
    h->remaining = static_cast<uint16_t>(set & ~b);
    // An entry is taken before it is known whether the message will be tracked; it is given back
    // below unless a tracked request went out.
    tracked_request* t = take_tracking(h);
    if (t == nullptr) {
        return;  // cannot happen below the capacity: every entry is a request in flight
    }
    t->request_id = prepare->request_id;
    t->message = index;
    message_state& s = h->state[index];
    // Cleared before the owner writes the message, so that a schedule of the same destination from
    // inside the prepare function sets the bit anew and is not lost. It also means that
    // GLC_TX_SEND_NOTHING drops the destination.
    s.pending = static_cast<uint16_t>(s.pending & ~b);
    const glc_tx_message& message = h->messages[index];
    const glc_tx_message_request request{message.opcode, prepare->request_id, index, destination};
    const int answer =
        message.prepare != nullptr ? message.prepare(h->owner, &request, prepare->packet) : 0;
    bool kept = false;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (answer == GLC_TX_SEND_UNTRACKED ||
        (answer == GLC_TX_SEND_TRACKED && (h->no_response & b) != 0)) {
        err = glc_tx_shim_send_untracked_packet(prepare->entry, destination);
    } else if (answer == GLC_TX_SEND_TRACKED) {
        err = glc_tx_shim_send_request_msg(prepare->entry, destination, h->response_handler_id);
        if (err == VEL_ERR_SUCCESS) {
            s.awaiting = static_cast<uint16_t>(s.awaiting | b);
            ++h->in_flight;
            kept = true;
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        // Sent again once the tx shim's back-off has passed.
        s.pending = static_cast<uint16_t>(s.pending | b);
        h->pending_all = static_cast<uint16_t>(h->pending_all | b);
    }
    if (!kept) {
        *t = tracked_request{};
    }
    // pending_all may still hold the destination just served. That costs at most a further call,
    // in which choose finds nothing and the mask is gathered afresh.
    schedule(h, h->pending_all);
}

void glc_tx_message_handler_on_garvel_events_cb(void*, uint32_t) {
    // The owner hears of the proxy's events as listener A of the packet
    // shim; the tx shim has already armed its timer for what they unblock.
}

void glc_tx_message_handler_on_response_cb(void* user, uint16_t request_id,
                                           const pdp_message_read_info* message) {
    auto* h = static_cast<glc_tx_message_handler*>(user);
    // Id 0 marks a free tracking entry, so it must not reach the search below, where it would
    // match one.
    if (h == nullptr || request_id == 0) {
        return;
    }
    tracked_request* t = nullptr;
    for (tracked_request& r : h->tracked) {
        if (r.request_id == request_id) {
            t = &r;
        }
    }
    if (t == nullptr) {
        return;
    }
    const uint8_t index = t->message;
    *t = tracked_request{};
    // At full capacity the prepare call returns without scheduling, although the shim has already
    // emptied its pending set. The request that ends here must therefore start things again, and
    // before the early return below.
    const bool was_full = h->in_flight >= h->tracked_capacity;
    if (h->in_flight > 0) {
        --h->in_flight;
    }
    if (was_full) {
        schedule(h, h->pending_all);
    }
    if (index >= h->message_count) {
        return;  // the table shrank meanwhile
    }
    // The tx shim knows the destination only for the duration of this call, so it is read now and
    // passed on by value.
    const uint16_t destination =
        glc_tx_shim_response_get_destination(glc_tx_shim_client_get_shim(h->entry));
    const uint16_t b = bit(destination);
    message_state& s = h->state[index];
    s.awaiting = static_cast<uint16_t>(s.awaiting & ~b);
    // A null message is a time-out: the destination becomes pending again, and the prepare
    // function will write the message afresh under a new request id.
    if (message == nullptr) {
        s.pending = static_cast<uint16_t>(s.pending | b);
        h->pending_all = static_cast<uint16_t>(h->pending_all | b);
    }
    const glc_tx_message& m = h->messages[index];
    // The masks are settled before the owner is called, so its response function can schedule the
    // same message again. On a time-out it is called too, with a null response.
    if (m.response != nullptr) {
        const glc_tx_message_request request{m.opcode, request_id, index, destination};
        m.response(h->owner, &request, message);
    }
    schedule(h, h->pending_all);
}
