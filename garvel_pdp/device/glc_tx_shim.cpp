// The tx shim: producers served one per prepare-timer firing, and the pool
// of tracked requests with their 2 s response deadlines.
#include <algorithm>
#include <new>
#include <vector>

#include "garvel_pdp/device/glc_shims.h"
#include "platform/vel_log.h"

namespace {

// The values of callback_state. glc_tx_shim_response_get_destination gives a destination in
// kStateResponse and 0 in the other states.
enum : uint8_t {
    kStateNone = 0,
    kStatePrepare = 1,
    kStateEvent = 2,
    kStateResponse = 3,
};

constexpr uint8_t kNone = 0;  // list end; slots and producers count from 1

// A slot is in the free list, in the in-flight list, or reserved for the running prepare call.
// Both lists use the same next field, so it must leave one before it joins the other. request_id
// outlives the request, because the next use continues its sequence.
struct slot {
    uint16_t request_id = 0;  // slot index (1-based) << 8 | sequence
    uint8_t handler_id = 0;
    uint8_t producer = 0;  // 1-based
    uint16_t remaining_ms = 0;  // until the deadline, from the reference time
    uint8_t destination = 0;
    uint8_t next = kNone;
};

}  // namespace

// One producer's entry. pending collects what glc_tx_shim_schedule_message asks for and is emptied
// as the prepare call begins. Pointers to entries are handed out, so the vector holding them must
// not be resized after glc_tx_shim_new.
struct glc_tx_shim_client {
    glc_tx_shim* shim = nullptr;
    void* context = nullptr;
    uint8_t index = 0;  // 1-based
    uint16_t pending = 0;
};

// Two timers drive this. The prepare timer picks a producer, reserves a slot and a packet for it,
// and lets it send within that call; a tracked send moves the slot to the in-flight list. A
// response or the response timer then takes the slot out, and complete frees it and calls the
// handler. All in-flight deadlines are offsets from the one reference time, and the list stays in
// deadline order.
struct glc_tx_shim {
    glc_packet_shim* packet_shim = nullptr;
    vel_timer_event* prepare_timer = nullptr;
    vel_timer_event* response_timer = nullptr;
    std::vector<glc_tx_shim_client> producers;
    std::vector<slot> slots;
    uint16_t prepare_delay_ms = GLC_TX_SHIM_PREPARE_DELAY_MS;
    const glc_tx_shim_client_config* config = nullptr;
    glc_tx_prepare* prepare = nullptr;  // during a prepare call
    uint8_t reserved = kNone;           // the slot of that call
    bool reserved_used = false;
    uint16_t response_destination = 0;  // during a response call
    vel_utime reference{0, 0};
    uint16_t backoff_ms = 0;
    uint16_t destination_flags = 0;
    uint8_t in_flight_head = kNone, in_flight_tail = kNone;
    uint8_t free_head = kNone, free_tail = kNone;
    uint8_t callback_state = kStateNone;
    uint8_t prioritised = 0;  // 0-based producer index
    uint32_t connected = 0;

    _vel_log* log() const {
        vel_env* env = glc_packet_shim__get_env(packet_shim);
        return env != nullptr ? env->log : nullptr;
    }
    // Takes the 1-based index. kNone would wrap round to a huge subscript, so callers test for it
    // first.
    slot& at(uint8_t index) { return slots[index - 1u]; }
};

namespace {

int64_t ms_since(const vel_utime& reference) {
    vel_utime now{};
    (void)vel_utime_get_monotonic(&now);  // the monotonic clock does not fail
    const vel_utime d = vel_utime_sub(now, reference);
    const int64_t ms = d.seconds * 1000 + d.microseconds / 1000;
    return ms < 0 ? 0 : ms;
}

vel_utime now_time() {
    vel_utime now{};
    (void)vel_utime_get_monotonic(&now);
    return now;
}

void arm(vel_timer_event* timer, int64_t ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    const vel_utime delay{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
    (void)vel_timer_event_update_single(timer, nullptr, &delay);  // a reusable timer of ours
}

void arm_prepare(glc_tx_shim* tx) {
    // A running timer is left alone. Otherwise each new schedule would push the firing further
    // away, and a schedule during a back-off would cut the wait short.
    if (!vel_timer_event_is_active(tx->prepare_timer)) {
        arm(tx->prepare_timer, tx->backoff_ms != 0 ? tx->backoff_ms : tx->prepare_delay_ms);
    }
}

// --- Slot lists -------------------------------------------------------------------------------

void push_free(glc_tx_shim* tx, uint8_t index) {
    slot& s = tx->at(index);
    s.next = kNone;
    s.remaining_ms = 0;
    s.handler_id = 0;
    s.producer = 0;
    s.destination = 0;
    if (tx->free_tail == kNone) {
        tx->free_head = index;
    } else {
        tx->at(tx->free_tail).next = index;
    }
    tx->free_tail = index;
}

uint8_t pop_free(glc_tx_shim* tx) {
    const uint8_t index = tx->free_head;
    if (index != kNone) {
        tx->free_head = tx->at(index).next;
        if (tx->free_head == kNone) {
            tx->free_tail = kNone;
        }
        tx->at(index).next = kNone;
    }
    return index;
}

// Takes the slot out of the in-flight list; false when it is not there.
bool unlink_in_flight(glc_tx_shim* tx, uint8_t index) {
    uint8_t before = kNone;
    // before trails one slot behind i, also through the continue. When the only slot is removed,
    // it is kNone, which empties both head and tail.
    for (uint8_t i = tx->in_flight_head; i != kNone; before = i, i = tx->at(i).next) {
        if (i != index) {
            continue;
        }
        const uint8_t next = tx->at(i).next;
        if (before == kNone) {
            tx->in_flight_head = next;
        } else {
            tx->at(before).next = next;
        }
        if (tx->in_flight_tail == i) {
            tx->in_flight_tail = before;
        }
        tx->at(i).next = kNone;
        return true;
    }
    return false;
}

void reset_slots(glc_tx_shim* tx) {
    tx->in_flight_head = tx->in_flight_tail = kNone;
    tx->free_head = tx->free_tail = kNone;
    for (uint8_t i = 1; i <= tx->slots.size(); ++i) {
        push_free(tx, i);
    }
}

// --- Deadlines --------------------------------------------------------------------------------

// The in-flight slots' remaining times counted from now.
void rebase(glc_tx_shim* tx, int64_t elapsed, uint16_t floor) {
    // Moves the reference time to now without moving the deadlines: 1500 ms left with 400 ms
    // elapsed becomes 1100. A slot already past its deadline gets the floor instead of a negative
    // value.
    for (uint8_t i = tx->in_flight_head; i != kNone; i = tx->at(i).next) {
        slot& s = tx->at(i);
        s.remaining_ms = s.remaining_ms > elapsed ? static_cast<uint16_t>(s.remaining_ms - elapsed)
                                                  : floor;
    }
    tx->reference = now_time();
}

void arm_response(glc_tx_shim* tx) {
    if (tx->in_flight_head == kNone) {
        (void)vel_timer_event_stop(tx->response_timer);  // a reusable timer of ours
        return;
    }
    // The head has the earliest deadline, so one timer serves the whole list. An overdue head
    // gives 0, which fires as soon as the loop gets to it.
    const int64_t left = tx->at(tx->in_flight_head).remaining_ms - ms_since(tx->reference);
    arm(tx->response_timer, left > 0 ? left : 0);
}

void add_in_flight(glc_tx_shim* tx, uint8_t index) {
    int64_t elapsed = 0;
    if (tx->in_flight_head == kNone) {
        tx->reference = now_time();
    } else {
        elapsed = ms_since(tx->reference);
        // The reference can grow old while requests keep overlapping, and remaining_ms has 16
        // bits. At 64000 ms elapsed the sum would be 66000, so the list is rebased first: a slot
        // at 65000 becomes 1000 and the new one gets 2000.
        if (elapsed + GLC_TX_SHIM_RESPONSE_TIMEOUT_MS > 0xFFFF) {
            rebase(tx, elapsed, 1);
            elapsed = 0;
        }
    }
    slot& s = tx->at(index);
    // Counted from the reference, not from now. A first request gets 2000; one added 300 ms later
    // gets 2300, while the timer is armed for the 1700 ms the first has left.
    s.remaining_ms = static_cast<uint16_t>(elapsed + GLC_TX_SHIM_RESPONSE_TIMEOUT_MS);
    s.next = kNone;
    if (tx->in_flight_tail == kNone) {
        tx->in_flight_head = index;
    } else {
        tx->at(tx->in_flight_tail).next = index;
    }
    tx->in_flight_tail = index;
    arm_response(tx);
}

// The request is over: answered (message) or timed out (null).
void complete(glc_tx_shim* tx, uint8_t index, const pdp_message_read_info* message) {
    // Copied because push_free clears the handler, producer and destination. The caller must
    // already have unlinked the slot from the in-flight list, as push_free overwrites its next
    // field.
    const slot s = tx->at(index);
    push_free(tx, index);
    glc_tx_response_handler_fn fn = glc_tx_shim_response_handler_fn_for_id(tx, s.handler_id);
    if (fn == nullptr || s.producer == 0 || s.producer > tx->producers.size()) {
        return;
    }
    // Saved and restored rather than set to none, so that a response call made inside another
    // callback leaves the outer state as it was.
    const uint8_t state = tx->callback_state;
    tx->callback_state = kStateResponse;
    tx->response_destination = s.destination;
    fn(tx->producers[s.producer - 1u].context, s.request_id, message);
    tx->response_destination = 0;
    tx->callback_state = state;
}

void note_send(glc_tx_shim* tx, vel_error_t err) {
    // Repeated failures give 500, 1000, 1000 and so on, and one success returns to the normal
    // delay. The value takes effect at the next arm_prepare, so it has to be noted before the
    // timer is armed.
    if (err == VEL_ERR_SUCCESS) {
        tx->backoff_ms = 0;
    } else {
        tx->backoff_ms = tx->backoff_ms == 0
                             ? GLC_TX_SHIM_BACKOFF_FIRST_MS
                             : std::min<uint16_t>(static_cast<uint16_t>(tx->backoff_ms * 2),
                                                  GLC_TX_SHIM_BACKOFF_MAX_MS);
    }
}

// --- Timers -----------------------------------------------------------------------------------

// glc_tx_shim_prepare_timer_fired
void prepare_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* tx = static_cast<glc_tx_shim*>(vel_timer_event_user(timer));
    const uint16_t present = glc_packet_shim__get_destination_flags(tx->packet_shim);
    const size_t n = tx->producers.size();
    size_t chosen = n;
    // Round robin starting at prioritised, skipping producers whose pending destinations are all
    // absent. n doubles as the mark for none found; glc_tx_shim_new refuses a count of 0, so the
    // modulo is defined.
    for (size_t k = 0; k < n && chosen == n; ++k) {
        const size_t i = (tx->prioritised + k) % n;
        if ((tx->producers[i].pending & present) != 0) {
            chosen = i;
        }
    }
    if (chosen == n) {
        return;  // nobody to serve: idle until a schedule or an event
    }
    glc_tx_shim_client& entry = tx->producers[chosen];
    const glc_tx_shim_producer_config* producer =
        tx->config != nullptr && chosen < tx->config->producer_count ? &tx->config->producers[chosen]
                                                                     : nullptr;
    // Such a producer cannot be served. Its pending set is dropped, since it would otherwise be
    // chosen at every firing and keep the others from their turn.
    if (producer == nullptr || producer->prepare == nullptr || entry.context == nullptr) {
        entry.pending = 0;
        arm_prepare(tx);
        return;
    }
    // The slot is reserved before the producer runs, because the request id it writes into its
    // message comes from the slot. Whether it will be needed is known only afterwards.
    const uint8_t index = pop_free(tx);
    if (index == kNone) {
        return;  // every slot awaits its response: a response or time-out schedules again
    }
    slot& s = tx->at(index);
    const uint8_t sequence = static_cast<uint8_t>(s.request_id & 0xFF);
    // The sequence skips 0: slot 2 goes from 0x0204 to 0x0205, and from 0x02FF to 0x0201. As the
    // index is at least 1 as well, no request id is ever 0.
    s.request_id = static_cast<uint16_t>(index << 8 | (sequence == 255 ? 1 : sequence + 1));
    pdp_packet_write_info* packet = nullptr;
    vel_error_t err = glc_packet_shim__init_new_packet(tx->packet_shim, &packet);
    if (err != VEL_ERR_SUCCESS) {
        // The transmit buffer is the loop's and free between callbacks, so a
        // later firing gets it; the pending destinations stay.
        vel_log(tx->log(), VEL_LOGLEVEL_WARNING, "%s: no packet: %s\n",
                "glc_tx_shim_prepare_timer_fired", vel_error_get_name(err));
        push_free(tx, index);
        note_send(tx, err);
        arm_prepare(tx);
        return;
    }
    // With pending 0b0110 and only component 1 present, the producer is offered 0b0010.
    glc_tx_prepare prepare{&entry, s.request_id,
                           static_cast<uint16_t>(entry.pending & present), packet};
    // Emptied after the offer is computed and before the producer runs, so what it schedules
    // during the call is kept. Absent destinations are dropped too; the producer has to schedule
    // them again if it still wants them.
    entry.pending = 0;
    tx->prepare = &prepare;
    tx->reserved = index;
    tx->reserved_used = false;
    tx->callback_state = kStatePrepare;
    producer->prepare(entry.context, &prepare);
    tx->callback_state = kStateNone;
    tx->prepare = nullptr;
    tx->reserved = kNone;
    // Nothing tracked was sent, so the slot goes back. Its sequence number stays used up, and the
    // next use gets a new id.
    if (!tx->reserved_used) {
        push_free(tx, index);
    }
    if (glc_packet_shim__packet(tx->packet_shim) != nullptr) {
        (void)glc_packet_shim__release_packet(tx->packet_shim);  // there is one
    }
    tx->prioritised = static_cast<uint8_t>((chosen + 1) % n);
    // Armed even if nothing seems to be left. The next firing then finds no producer to serve and
    // does not arm again, which is how the timer comes to rest.
    arm_prepare(tx);
}

// glc_tx_shim_response_timer_fired
void response_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* tx = static_cast<glc_tx_shim*>(vel_timer_event_user(timer));
    const int64_t elapsed = ms_since(tx->reference);
    // Slots join at the tail with the same timeout, so the list is in
    // deadline order: the due ones are at its head.
    std::vector<uint8_t> due;
    // The indices are collected first because unlinking clears the next field this loop follows.
    for (uint8_t i = tx->in_flight_head; i != kNone && tx->at(i).remaining_ms <= elapsed;
         i = tx->at(i).next) {
        due.push_back(i);
    }
    for (uint8_t i : due) {
        (void)unlink_in_flight(tx, i);  // it is there: taken from the list above
    }
    // The list and the reference are brought up to date before any handler runs, so the callbacks
    // meet a consistent shim. The due slots are already unlinked and are not touched by this.
    rebase(tx, elapsed, 1);
    for (uint8_t i : due) {
        complete(tx, i, nullptr);
    }
    arm_response(tx);
}

// The send checks shared by both kinds.
vel_error_t check_send(glc_tx_shim_client* entry, uint16_t destination) {
    glc_tx_shim* tx = entry != nullptr ? entry->shim : nullptr;
    // tx->prepare is set only while a prepare call runs, so sending outside one, or through
    // another producer's entry, ends here.
    if (tx == nullptr || tx->prepare == nullptr || tx->prepare->entry != entry) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The range test comes first so that the shift below stays within the 16-bit mask.
    if (destination >= 16 || (tx->prepare->destinations & (1u << destination)) == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const pdp_packet_write_info* packet = tx->prepare->packet;
    if (packet == nullptr || packet->buffer == nullptr ||
        (packet->buffer[PDP_PACKET_OFFSET_FLAGS] & PDP_DIRECTION_MASK) == PDP_DIRECTION_NONE) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- Interface --------------------------------------------------------------------------------

vel_error_t glc_tx_shim_new(glc_tx_shim** out, glc_packet_shim* shim, uint32_t configuration) {
    if (out == nullptr || shim == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // For 0x202 both bytes are 2: two producers and two request slots. Bits above the low 16 are
    // ignored.
    const uint8_t n = static_cast<uint8_t>(configuration & 0xFF);
    const uint8_t m = static_cast<uint8_t>(configuration >> 8 & 0xFF);
    vel_env* env = glc_packet_shim__get_env(shim);
    if (n == 0 || m == 0 || env == nullptr || env->event_loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* tx = new (std::nothrow) glc_tx_shim;
    if (tx == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    tx->packet_shim = shim;
    try {
        tx->producers.resize(n);
        tx->slots.resize(m);
    } catch (const std::bad_alloc&) {
        delete tx;
        return VEL_ERR_NOMEMORY;
    }
    for (uint8_t i = 0; i < n; ++i) {
        // Entries point back at the shim, and their index counts from 1, while
        // glc_tx_shim_get_client and prioritised count from 0.
        tx->producers[i].shim = tx;
        tx->producers[i].index = static_cast<uint8_t>(i + 1);
    }
    reset_slots(tx);
    vel_error_t err =
        vel_event_loop_timer_alloc(env->event_loop, prepare_fired, tx, &tx->prepare_timer);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_timer_alloc(env->event_loop, response_fired, tx, &tx->response_timer);
    }
    if (err != VEL_ERR_SUCCESS) {
        // Usable on a half-built shim, since a timer that was not allocated is still null.
        glc_tx_shim_free(tx);
        return err;
    }
    // Starting from the current values keeps the first connection or destination event from
    // counting as a change when nothing differs.
    tx->connected = glc_packet_shim__is_connected(shim);
    tx->destination_flags = glc_packet_shim__get_destination_flags(shim);
    *out = tx;
    return VEL_ERR_SUCCESS;
}

void glc_tx_shim_free(glc_tx_shim* tx) {
    if (tx == nullptr) {
        return;
    }
    // The timers carry tx as their user pointer, so they have to go before it is deleted.
    if (tx->prepare_timer != nullptr) {
        (void)vel_timer_event_remove(tx->prepare_timer);  // ours
    }
    if (tx->response_timer != nullptr) {
        (void)vel_timer_event_remove(tx->response_timer);
    }
    delete tx;
}

vel_error_t glc_tx_shim_set_client_config(glc_tx_shim* tx, const glc_tx_shim_client_config* config) {
    if (tx == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Only the pointer is kept, so the config and its tables must stay valid while the shim uses
    // them.
    tx->config = config;
    return VEL_ERR_SUCCESS;
}

glc_tx_shim_client* glc_tx_shim_get_client(glc_tx_shim* tx, uint8_t index) {
    return tx != nullptr && index < tx->producers.size() ? &tx->producers[index] : nullptr;
}

vel_error_t glc_tx_shim_set_context(glc_tx_shim_client* entry, void* context) {
    if (entry == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    entry->context = context;
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_tx_shim_schedule_message(glc_tx_shim_client* entry, uint16_t destinations) {
    if (entry == nullptr || entry->shim == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    entry->pending = static_cast<uint16_t>(entry->pending | destinations);
    // Presence is not checked here. If no destination is present, the firing goes idle and the
    // next destination event arms the timer again.
    arm_prepare(entry->shim);
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_tx_shim_prioritise_message(glc_tx_shim_client* entry) {
    if (entry == nullptr || entry->shim == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (entry->pending == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    // This only sets where the next search starts. A producer whose destinations are all absent is
    // still passed over.
    entry->shim->prioritised = static_cast<uint8_t>(entry->index - 1);
    return VEL_ERR_SUCCESS;
}

uint8_t glc_tx_shim_response_handler_id_for_fn(const glc_tx_shim* tx,
                                               glc_tx_response_handler_fn fn) {
    if (tx == nullptr || tx->config == nullptr || fn == nullptr) {
        return 0;
    }
    for (uint8_t i = 0; i < tx->config->response_handler_count; ++i) {
        if (tx->config->response_handlers[i].fn == fn) {
            return i;
        }
    }
    // Not found looks the same as index 0, so the first table entry should be one that may safely
    // receive stray responses.
    return 0;
}

glc_tx_response_handler_fn glc_tx_shim_response_handler_fn_for_id(const glc_tx_shim* tx,
                                                                   uint8_t id) {
    if (tx == nullptr || tx->config == nullptr || id >= tx->config->response_handler_count) {
        return nullptr;
    }
    return tx->config->response_handlers[id].fn;
}

vel_error_t glc_tx_shim_send_request_msg(glc_tx_shim_client* entry, uint16_t destination,
                                         uint8_t response_handler_id) {
    vel_error_t err = check_send(entry, destination);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    glc_tx_shim* tx = entry->shim;
    // Each prepare call has one reserved slot, hence one request id to answer to.
    if (tx->reserved == kNone || tx->reserved_used) {
        return VEL_ERR_INVALIDSTATE;  // one tracked request per prepare call
    }
    if (!pdp_packet_write_apply_direction(tx->prepare->packet, PDP_DIRECTION_REQUESTS)) {
        return VEL_ERR_INVALIDDATA;
    }
    err = glc_packet_shim__send_packet(tx->packet_shim, destination);
    note_send(tx, err);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The slot is filled in only after the send succeeded. On a failure reserved_used stays false,
    // and prepare_fired returns the slot to the free list.
    slot& s = tx->at(tx->reserved);
    s.handler_id = response_handler_id;
    s.producer = entry->index;
    s.destination = static_cast<uint8_t>(destination);
    tx->reserved_used = true;
    add_in_flight(tx, tx->reserved);
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_tx_shim_send_untracked_packet(glc_tx_shim_client* entry, uint16_t destination) {
    glc_tx_shim* tx = entry != nullptr ? entry->shim : nullptr;
    vel_log(tx != nullptr ? tx->log() : nullptr, VEL_LOGLEVEL_DEBUG, "%s: starts",
            "glc_tx_shim_send_untracked_packet_internal");
    vel_error_t err = check_send(entry, destination);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = glc_packet_shim__send_packet(tx->packet_shim, destination);
    // Only the outcome of a real send changes the back-off; a call refused by check_send leaves it
    // as it was.
    note_send(tx, err);
    return err;
}

uint16_t glc_tx_shim_response_get_destination(const glc_tx_shim* tx) {
    return tx != nullptr && tx->callback_state == kStateResponse ? tx->response_destination : 0;
}

uint16_t glc_tx_shim_get_destination_flags(const glc_tx_shim* tx) {
    // Asks the packet shim for the present value. The shim's own destination_flags copy serves to
    // detect changes in the event callback.
    return tx != nullptr ? glc_packet_shim__get_destination_flags(tx->packet_shim) : 0;
}

uint32_t glc_tx_shim_get_kvr_enrollment_state(const glc_tx_shim* tx) {
    return tx != nullptr ? glc_packet_shim__get_kvr_enrollment_state(tx->packet_shim) : 0;
}

bool glc_tx_shim_has_active_kvr(const glc_tx_shim* tx) {
    return glc_tx_shim_get_kvr_enrollment_state(tx) != 0 &&
           (glc_tx_shim_get_destination_flags(tx) & (1u << PDP_COMPONENT_PSAP)) != 0;
}

glc_tx_shim* glc_tx_shim_client_get_shim(const glc_tx_shim_client* entry) {
    return entry != nullptr ? entry->shim : nullptr;
}

uint16_t glc_tx_shim_client_get_pending(const glc_tx_shim_client* entry) {
    return entry != nullptr ? entry->pending : 0;
}

uint16_t glc_tx_shim_get_backoff_ms(const glc_tx_shim* tx) {
    return tx != nullptr ? tx->backoff_ms : 0;
}

// --- Listener B -------------------------------------------------------------------------------

void glc_tx_shim_on_response_msg_cb(glc_packet_shim*, void* user,
                                    const pdp_message_read_info* message) {
    auto* tx = static_cast<glc_tx_shim*>(user);
    if (tx == nullptr || message == nullptr) {
        return;
    }
    const uint16_t id = pdp_packet_read_response_request_id(message);
    const uint8_t index = static_cast<uint8_t>(id >> 8);
    // The index is checked before it is used. An id of 0x0203 arriving when slot 2 has moved on to
    // 0x0204 is a late answer and is dropped; a matching id whose slot is no longer in flight
    // fails at the unlink.
    if (index == kNone || index > tx->slots.size() || tx->at(index).request_id != id ||
        !unlink_in_flight(tx, index)) {
        return;  // not ours, or answered already or timed out
    }
    complete(tx, index, message);
    // The answered request may have been the head, so the timer is set for the new first deadline
    // or stopped when none is left.
    arm_response(tx);
}

void glc_tx_shim_on_connection_cb(glc_packet_shim*, void* user, uint32_t connected) {
    auto* tx = static_cast<glc_tx_shim*>(user);
    // Repeated reports of the same state are ignored, so a second connected report does not arm
    // anything.
    if (tx == nullptr || connected == tx->connected) {
        return;
    }
    tx->connected = connected;
    if (connected == 0) {
        reset_slots(tx);
        for (glc_tx_shim_client& p : tx->producers) {
            p.pending = 0;
        }
        (void)vel_timer_event_stop(tx->prepare_timer);  // ours
        (void)vel_timer_event_stop(tx->response_timer);
        return;
    }
    // Producers may schedule while disconnected, since scheduling does not look at the connection.
    // Their work is picked up here.
    const bool pending = std::any_of(tx->producers.begin(), tx->producers.end(),
                                     [](const glc_tx_shim_client& p) { return p.pending != 0; });
    if (pending || tx->in_flight_head != kNone) {
        arm_prepare(tx);
    }
}

void glc_tx_shim_on_garvel_event_cb(glc_packet_shim* shim, void* user, uint32_t flags) {
    auto* tx = static_cast<glc_tx_shim*>(user);
    if (tx == nullptr) {
        return;
    }
    bool tell = (flags & GARVEL_CLIENT_EVENT_NEW_KVR_CONNECTION) != 0;
    if ((flags & GARVEL_CLIENT_EVENT_DESTINATIONS) != 0) {
        const uint16_t now = glc_packet_shim__get_destination_flags(shim);
        // A destination event that leaves the mask unchanged is not passed on, unless the same
        // flags also report a new KVR connection.
        if (now != tx->destination_flags) {
            tx->destination_flags = now;
            tell = true;
        }
    }
    if (!tell) {
        return;
    }
    const uint8_t state = tx->callback_state;
    tx->callback_state = kStateEvent;
    for (size_t i = 0; i < tx->producers.size(); ++i) {
        const glc_tx_shim_producer_config* producer =
            tx->config != nullptr && i < tx->config->producer_count ? &tx->config->producers[i]
                                                                    : nullptr;
        if (producer != nullptr && producer->event != nullptr) {
            producer->event(tx->producers[i].context, flags);
        }
    }
    tx->callback_state = state;
    // The prepare timer goes idle when no pending destination is present, so a component that has
    // just appeared needs this to get its waiting messages.
    arm_prepare(tx);
}
