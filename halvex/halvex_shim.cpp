/*
 * Keeps a halvex_client connected, registers the configured channel handlers with it and sends
 * queued message types, paced by an interval timer. The application fills a config, which the shim
 * copies, sets its event and prepare functions and calls start. change_state drives the shim
 * through CONNECTING, CONFIGURING if there are handlers to register, and ACTIVE, with ERROR as the
 * state it retries from. Messages are asked for by index; prepare_fn writes the body just before
 * each send, and the client's answer or a time-out decides what follows. One timer serves
 * CONFIGURING, ACTIVE and ERROR, so each stops it on leaving.
 */
#include "halvex/halvex_shim.h"

#include <cstdlib>
#include <cstring>

#include "platform/vel_list.h"
#include "platform/vel_log.h"

// Indexed by the numeric state, so the order has to follow the values of halvex_shim_state, and a
// further name needs a higher bound in halvex_shim_state_to_string.
const char* const HALVEX_SHIM_STATE_NAMES[5] = {"NONE", "CONNECTING", "CONFIGURING", "ACTIVE", "ERROR"};
const char* const HALVEX_SHIM_EVENT_NAMES[3] = {"STATE_CHANGED", "MESSAGE_SENT", "MESSAGE_FAILED"};

const char* halvex_shim_state_to_string(halvex_shim_state state) {
    return state < 5 ? HALVEX_SHIM_STATE_NAMES[state] : "???";
}

const char* halvex_shim_event_index_to_string(uint32_t bit_number) {
    return bit_number < 3 ? HALVEX_SHIM_EVENT_NAMES[bit_number] : "???";
}

// The event getters accept a null event and then answer 0 or a null pointer. A null body can
// therefore also come from a real event without one, such as STATE_CHANGED.
uint32_t halvex_shim_event_get_event_flags(const halvex_shim_event* e) {
    return e != nullptr ? e->flags : 0;
}

uint32_t halvex_shim_event_get_message_type(const halvex_shim_event* e) {
    return e != nullptr ? e->message_type : 0;
}

const uint8_t* halvex_shim_event_get_message_body(const halvex_shim_event* e) {
    return e != nullptr ? e->body : nullptr;
}

uint16_t halvex_shim_event_get_message_length(const halvex_shim_event* e) {
    return e != nullptr ? e->body_length : 0;
}

// --- Configuration ----------------------------------------------------------------------------

halvex_shim_config* halvex_shim_config_new() {
    // Zeroed memory means no message types and no handlers, so only the three times need a value.
    // Returns null when memory runs out.
    auto* c = static_cast<halvex_shim_config*>(std::calloc(1, sizeof(halvex_shim_config)));
    if (c != nullptr) {
        c->configure_timeout = HALVEX_SHIM_DEFAULT_CONFIGURE_TIMEOUT;
        c->send_interval = HALVEX_SHIM_DEFAULT_SEND_INTERVAL;
        c->retry_time = HALVEX_SHIM_DEFAULT_RECONNECT_TIMEOUT;
    }
    return c;
}

void halvex_shim_config_delete(halvex_shim_config* config) {
    std::free(config);
}

namespace {

// Gate for the per-type setters: an index is valid only below num_message_types, so the count has
// to be set first. With a count of 3, indexes 0 to 2 give an entry and 3 gives null.
halvex_shim_message_type* type_at(halvex_shim_config* config, uint32_t index) {
    return config != nullptr && index < config->num_message_types ? &config->message_types[index] : nullptr;
}

}  // namespace

// Call this before the per-type setters, because it puts the types from 0 to count - 1 back to
// their defaults even when the count is merely raised; vendor_id is left as it is. A count of 0 is
// accepted, and one above the maximum leaves the config unchanged.
vel_error_t halvex_shim_config_set_num_message_types(halvex_shim_config* config, uint32_t count) {
    if (config == nullptr || count > HALVEX_SHIM_MAX_MESSAGE_TYPES) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    config->num_message_types = count;
    for (uint32_t i = 0; i < count; ++i) {
        halvex_shim_message_type& t = config->message_types[i];
        t.index = i;
        t.channel_type = HALVEX_CHANNEL_TYPE_STATUS;
        t.message_class = 0xFFFF;
        t.schedule_delay = HALVEX_SHIM_DEFAULT_MESSAGE_SCHEDULE_DELAY;
        t.response_timeout = HALVEX_SHIM_DEFAULT_MESSAGE_RESPONSE_TIMEOUT;
        t.max_send_attempts = HALVEX_SHIM_DEFAULT_MAX_SEND_ATTEMPTS;
        t.to_kvr = 0;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_max_send_attempts(halvex_shim_config* config, uint32_t index,
                                                     uint32_t attempts) {
    halvex_shim_message_type* t = type_at(config, index);
    if (t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An argument of 0 restores the default; it does not ask for no attempts.
    t->max_send_attempts = attempts != 0 ? attempts : HALVEX_SHIM_DEFAULT_MAX_SEND_ATTEMPTS;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_schedule_delay(halvex_shim_config* config, uint32_t index,
                                                  const vel_utime* delay) {
    halvex_shim_message_type* t = type_at(config, index);
    if (t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    t->schedule_delay = delay != nullptr ? *delay : HALVEX_SHIM_DEFAULT_MESSAGE_SCHEDULE_DELAY;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_channel_type(halvex_shim_config* config, uint32_t index,
                                                uint16_t channel_type) {
    halvex_shim_message_type* t = type_at(config, index);
    if (t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    t->channel_type = channel_type;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_channel_type_with_vendor_id(halvex_shim_config* config,
                                                               uint32_t index, uint16_t channel_type,
                                                               const halvex_vendor_id_t* vendor_id) {
    halvex_shim_message_type* t = type_at(config, index);
    // Both checks come before the first write, so a refused call leaves the type as it was.
    if (t == nullptr || vendor_id == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    t->channel_type = channel_type;
    t->vendor_id = *vendor_id;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_channel_type_with_message_class(halvex_shim_config* config,
                                                                   uint32_t index,
                                                                   uint16_t channel_type,
                                                                   uint16_t message_class) {
    halvex_shim_message_type* t = type_at(config, index);
    if (t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    t->channel_type = channel_type;
    t->message_class = message_class;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_destination_kvr(halvex_shim_config* config, uint32_t index,
                                                   bool to_kvr) {
    halvex_shim_message_type* t = type_at(config, index);
    if (t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    t->to_kvr = to_kvr ? 1 : 0;
    return VEL_ERR_SUCCESS;
}

// Overwrites the class of each type below the current count, including one set with
// halvex_shim_config_set_channel_type_with_message_class. Call it after setting the count and
// before giving single types their own class.
vel_error_t halvex_shim_config_set_message_class_default(halvex_shim_config* config,
                                                         uint16_t message_class) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    for (uint32_t i = 0; i < config->num_message_types; ++i) {
        config->message_types[i].message_class = message_class;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_vendor_id(halvex_shim_config* config,
                                             const halvex_vendor_id_t* vendor_id) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Serves as a fallback: halvex_shim_new gives this ID to the types whose own is still
    // HALVEX_VENDOR_ID_ZERO.
    config->vendor_id = vendor_id != nullptr ? *vendor_id : HALVEX_VENDOR_ID_ZERO;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_set_max_application_requests(halvex_shim_config* config,
                                                            uint32_t count) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // halvex_shim_new adds this number on top of the request limit it works out for the shim's own
    // needs.
    config->max_application_requests = count;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_register_control_channel(halvex_shim_config* config,
                                                        halvex_client_control_fn handler) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A non-null handler makes the shim pass through CONFIGURING after connecting; null takes it
    // out again. Only shims created afterwards notice, as each works on its own copy of the
    // config.
    config->handlers.control = handler;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_config_register_monitoring_channel(halvex_shim_config* config,
                                                           uint16_t channel_type, uint16_t direction,
                                                           halvex_client_monitoring_fn handler) {
    // Channel type 0 carries control messages: a monitoring handler there would
    // be called with the wrong arguments.
    if (config == nullptr || channel_type == HALVEX_CHANNEL_TYPE_CONTROL ||
        channel_type >= HALVEX_CHANNEL_TYPE_COUNT || direction > HALVEX_DIRECTION_RX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Both values index the table directly, hence the range checks above. enter_configuring reads
    // direction 0 as tx and 1 as rx, and takes a null slot as nothing to register.
    config->handlers.monitoring[channel_type][direction] = handler;
    return VEL_ERR_SUCCESS;
}

// --- The shim ---------------------------------------------------------------------------------

namespace {

// Run-time state of one message type, at the same index in the shim's array as its config entry.
// There is one queue link per type, so a request made while the type is queued is noted in resend
// instead of as a second entry. A type stays linked while its message is in flight.
struct handler {
    halvex_shim* shim;
    const halvex_shim_message_type* type;
    // Runs for the type's schedule_delay; when it fires, the type is enqueued.
    vel_timer_event* schedule_timer;
    uint32_t resend;
    // link.list is non-null while the type is in the queue, which is what queued tests; link.owner
    // leads from the node back to this handler.
    vel_list_node link;
    // Sends still allowed, counting one that is in flight. Loaded from max_send_attempts when the
    // type joins the queue.
    uint32_t attempts_left;
    // Null when no answer is awaited. process_send_queue passes over a type while this is set, and
    // handler_of matches answers against it.
    halvex_client_request* in_flight;
    vel_timer_event* response_timer;
    // Written again by prepare_fn for each attempt. The sent and failed events point into it, so
    // their body holds only until the type is next prepared.
    uint8_t body[HALVEX_MAX_BODY_SIZE];
    uint16_t body_length;
    uint32_t prepared;
};

}  // namespace

// Owns the client, the timers and the handlers array, which halvex_shim_delete releases; env is
// borrowed and has to outlive the shim.
struct halvex_shim {
    vel_env* env;
    halvex_client* client;
    // The shim's own copy. Each handler's type points into its message_types, so the struct must
    // not be moved or replaced while the shim lives.
    halvex_shim_config config;
    // Stored for the application; the shim itself does nothing with it. The client has a separate
    // context, which holds the shim.
    void* context;
    halvex_shim_event_fn event_fn;
    halvex_shim_prepare_fn prepare_fn;
    vel_timer_event* timer;  // configure time-out, send interval or retry time, by state
    // The client's state announcements are taken up here, once the client's
    // own path that made them has finished.
    vel_timer_event* client_state_timer;
    halvex_shim_state state;
    // Registrations awaiting their answer; [0][0] is the control handler's.
    halvex_client_request* config_requests[HALVEX_CHANNEL_TYPE_COUNT][2];
    // Types waiting to be sent or in flight. Entries made before ACTIVE is reached are kept until
    // then; leaving ACTIVE empties it.
    vel_list queue;
    handler* handlers;
    // Rewritten by each fire, so the pointer handed to the event function is good only during that
    // call.
    halvex_shim_event event;
};

namespace {

_vel_log* log_of(const halvex_shim* s) {
    return s->env != nullptr ? s->env->log : nullptr;
}

// The format must hold exactly one %s, for the function name; lines with more arguments call
// vel_log directly.
void debug(const halvex_shim* s, const char* format, const char* function) {
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, format, function);
}

const char* kDashes = "%s: ---------------------------------------\n";

// Decides whether a connected client leads to CONFIGURING or straight to ACTIVE. The loop starts
// at 1 because type 0 is the control channel, whose handler was looked at first.
bool any_handler(const halvex_shim* s) {
    if (s->config.handlers.control != nullptr) {
        return true;
    }
    for (uint16_t t = 1; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        if (s->config.handlers.monitoring[t][0] != nullptr || s->config.handlers.monitoring[t][1] != nullptr) {
            return true;
        }
    }
    return false;
}

// A null slot is either unused or already answered, so 0 means there is nothing left to wait for.
uint32_t outstanding_registrations(const halvex_shim* s) {
    uint32_t n = 0;
    for (const auto& row : s->config_requests) {
        for (halvex_client_request* r : row) {
            n += r != nullptr ? 1 : 0;
        }
    }
    return n;
}

// The event function runs in the middle of the shim's work and may call back into it, which is why
// change_state and process_send_queue look at the state again afterwards. It must not delete the
// shim, as the callers go on using it.
void fire(halvex_shim* s, uint32_t flags, uint32_t type, const uint8_t* body, uint16_t length) {
    s->event = halvex_shim_event{flags, type, body, length};
    if (s->event_fn != nullptr) {
        s->event_fn(s, &s->event);
    }
}

bool queued(const handler* h) {
    return h->link.list != nullptr;
}

void dequeue(handler* h) {
    vel_list_remove(&h->link);
}

// Clearing in_flight keeps an answer that still arrives from being matched to this type by
// handler_of.
void forget_request(halvex_shim* s, handler* h) {
    if (h->in_flight != nullptr) {
        halvex_client_request_cancel(s->client, h->in_flight);
        h->in_flight = nullptr;
    }
    vel_timer_event_stop(h->response_timer);
}

void change_state(halvex_shim* s, halvex_shim_state next, const char* operation, const char* reason);
void process_send_queue(halvex_shim* s);

void config_response(halvex_client* client, halvex_client_request* request, vel_error_t result);
void message_response(halvex_client* client, halvex_client_request* request, vel_error_t result);

// --- Leaving and entering states ---

void cancel_registrations(halvex_shim* s) {
    for (auto& row : s->config_requests) {
        for (halvex_client_request*& r : row) {
            if (r != nullptr) {
                halvex_client_request_cancel(s->client, r);
                r = nullptr;
            }
        }
    }
}

// Also called by enter_configuring when it fails part-way, to cancel the registrations made so
// far. The connection is kept only on the way to ACTIVE; otherwise it is dropped, so that a retry
// starts afresh.
void leave_configuring(halvex_shim* s, halvex_shim_state next) {
    vel_timer_event_stop(s->timer);
    cancel_registrations(s);
    if (next != HALVEX_SHIM_STATE_ACTIVE) {
        halvex_client_disconnect(s->client);
    }
}

// Forgets everything pending for a type: its send, its place in the queue, its schedule.
void forget_pending(halvex_shim* s, handler* h) {
    h->prepared = 0;
    forget_request(s, h);
    h->attempts_left = 0;
    // Runs whether or not the type is queued, so vel_list_remove has to accept a node that is in
    // no list.
    dequeue(h);
    h->resend = 0;
    vel_timer_event_stop(h->schedule_timer);
}

// Messages still pending are dropped here without a MESSAGE_FAILED event, whatever state comes
// next, and the application has to ask for them again. The disconnect comes last, after the
// requests have been cancelled and forgotten.
void leave_active(halvex_shim* s) {
    for (uint32_t i = 0; i < s->config.num_message_types; ++i) {
        forget_pending(s, &s->handlers[i]);
    }
    vel_timer_event_stop(s->timer);
    halvex_client_disconnect(s->client);
}

// Undoes what enter set up. It switches on s->state, so it has to run before the new state is
// stored.
void leave(halvex_shim* s, halvex_shim_state next) {
    switch (s->state) {
        case HALVEX_SHIM_STATE_CONNECTING:
            // CONFIGURING and ACTIVE take over the connection just made; any other way out gives
            // it up.
            if (next != HALVEX_SHIM_STATE_CONFIGURING && next != HALVEX_SHIM_STATE_ACTIVE) {
                halvex_client_disconnect(s->client);
            }
            break;
        case HALVEX_SHIM_STATE_CONFIGURING:
            leave_configuring(s, next);
            break;
        case HALVEX_SHIM_STATE_ACTIVE:
            leave_active(s);
            break;
        case HALVEX_SHIM_STATE_ERROR:
            vel_timer_event_stop(s->timer);
            break;
        default:
            break;
    }
}

vel_error_t start_timer(halvex_shim* s, const vel_utime& delay) {
    return vel_timer_event_update_single(s->timer, nullptr, &delay);
}

// Asks the client for each configured channel and keeps the request handles for config_response to
// match. A failure part-way has to clean up here, because change_state then goes to ERROR without
// calling leave.
vel_error_t enter_configuring(halvex_shim* s) {
    const char* fn = "halvex_shim_enter_state_configuring";
    halvex_client_request* r = nullptr;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (s->config.handlers.control != nullptr) {
        debug(s, "%s: registering for control messages\n", fn);
        err = halvex_client_register_control_messages(s->client, config_response, &r, s->config.handlers.control);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(s), VEL_LOGLEVEL_ERROR, "%s: error registering for control messages: %s\n", fn,
                    vel_error_get_name(err));
            leave_configuring(s, HALVEX_SHIM_STATE_ERROR);
            return err;
        }
        s->config_requests[0][0] = r;
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: registered for control messages, req_id=%p\n", fn,
                static_cast<void*>(r));
    }
    for (uint16_t t = 1; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        for (uint16_t dir = 0; dir < 2; ++dir) {
            halvex_client_monitoring_fn h = s->config.handlers.monitoring[t][dir];
            if (h == nullptr) {
                continue;
            }
            const char* d = dir == 0 ? "tx" : "rx";
            const char* name = halvex_str_or_null(halvex_channel_type_to_string(t));
            vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: registering for %s %s messages\n", fn, d, name);
            // Reset for each registration: if the client succeeds without handing out a request,
            // the previous handle would otherwise be stored in this slot and waited for twice.
            r = nullptr;
            err = halvex_client_register_monitoring_messages(s->client, config_response, &r, t, dir, h);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(s), VEL_LOGLEVEL_ERROR, "%s: error registering for %s %s messages: %s\n", fn, d,
                        name, vel_error_get_name(err));
                leave_configuring(s, HALVEX_SHIM_STATE_ERROR);
                return err;
            }
            // The client's own channels answer at once: nothing to wait for.
            s->config_requests[t][dir] = r;
            vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: registered for %s %s messages, req_id=%p\n", fn, d, name,
                    static_cast<void*>(r));
        }
    }
    debug(s, "%s: starting timer\n", fn);
    // One time-out covers all the registrations together and starts after the last has been asked
    // for.
    err = start_timer(s, s->config.configure_timeout);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(s), VEL_LOGLEVEL_ERROR, "%s: error starting timer: %s\n", fn, vel_error_get_name(err));
        leave_configuring(s, HALVEX_SHIM_STATE_ERROR);
        return err;
    }
    debug(s, "%s: started timer\n", fn);
    return VEL_ERR_SUCCESS;
}

// Sets up the state already stored in s->state. An error returned here makes change_state fall
// back to ERROR.
vel_error_t enter(halvex_shim* s) {
    switch (s->state) {
        case HALVEX_SHIM_STATE_CONNECTING:
            // No timer is started for this state: the way on comes from the client's state
            // announcements.
            return halvex_client_auto_connect(s->client);
        case HALVEX_SHIM_STATE_CONFIGURING:
            return enter_configuring(s);
        case HALVEX_SHIM_STATE_ACTIVE: {
            // The first send waits for one send_interval after ACTIVE is entered, even when
            // messages are already queued.
            vel_error_t err = start_timer(s, s->config.send_interval);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(s), VEL_LOGLEVEL_INFO, "%s: error re-scheduling interval timer\n",
                        "halvex_shim_enter_state_active");
            }
            return err;
        }
        case HALVEX_SHIM_STATE_ERROR:
            // ERROR is what change_state falls back to, so it reports success whatever the timer
            // call returns.
            start_timer(s, s->config.retry_time);
            return VEL_ERR_SUCCESS;
        default:
            return VEL_ERR_SUCCESS;
    }
}

// Changes of state after creation go through here: leave the old one, store and enter the new one,
// then tell the application. It can call itself once more when CONFIGURING turns out to be
// complete already.
void change_state(halvex_shim* s, halvex_shim_state next, const char* operation, const char* reason) {
    // Asking for the current state does nothing at all: no event, no disconnect and no restart of
    // the timer.
    if (next == s->state) {
        return;
    }
    const char* fn = "halvex_shim_to_state";
    halvex_shim_state old = s->state;
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%s): exiting state %s for state %s (%s)\n", fn,
            halvex_str_or_null(operation), halvex_shim_state_to_string(old), halvex_shim_state_to_string(next),
            reason != nullptr ? reason : "???");
    leave(s, next);
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: exited state %s\n", fn, halvex_shim_state_to_string(old));
    s->state = next;
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: entering state %s\n", fn, halvex_shim_state_to_string(next));
    if (enter(s) != VEL_ERR_SUCCESS) {
        vel_log(log_of(s), VEL_LOGLEVEL_ERROR, "%s: error entering state %s, chaining to state ERROR\n", fn,
                halvex_shim_state_to_string(next));
        s->state = HALVEX_SHIM_STATE_ERROR;
        enter(s);
    }
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: entered state %s\n", fn, halvex_shim_state_to_string(s->state));
    // Compares with the old state and not with next. ERROR to CONFIGURING with a failed
    // registration ends in ERROR again and fires nothing; the same failure coming from CONNECTING
    // fires one event, for ERROR.
    if (s->state != old) {
        fire(s, HALVEX_SHIM_EVENT_STATE_CHANGED, 0, nullptr, 0);
    }
    // A configuration with nothing to wait for is complete at once; else the
    // shim would time out and cycle through ERROR for ever.
    if (s->state == HALVEX_SHIM_STATE_CONFIGURING && outstanding_registrations(s) == 0) {
        change_state(s, HALVEX_SHIM_STATE_ACTIVE, operation, "Configuration complete");
    }
}

// What the client's state asks of the shim.
void follow_client(halvex_shim* s, const char* operation) {
    // Reads the client's present state instead of an announced one, so several announcements that
    // end in one timer run lead to the latest state.
    if (halvex_client_state(s->client) != HALVEX_CLIENT_STATE_CONNECTED) {
        change_state(s, HALVEX_SHIM_STATE_CONNECTING, operation, "Client not connected");
    } else if (any_handler(s)) {
        change_state(s, HALVEX_SHIM_STATE_CONFIGURING, operation, "Client connected, configuration required");
    } else {
        change_state(s, HALVEX_SHIM_STATE_ACTIVE, operation, "Client connected, no configuration required");
    }
}

// --- Callbacks of the client and the timers ---

void client_state_changed(halvex_client* client) {
    // Runs inside the client's own call, so it only arms a timer without delay and leaves the
    // state change to client_state_timer. While the shim is stopped, announcements are dropped.
    auto* s = static_cast<halvex_shim*>(halvex_client_context(client));
    if (s == nullptr || s->state == HALVEX_SHIM_STATE_NONE) {
        return;
    }
    vel_utime now{0, 0};
    // The shim's own timer, alive while the shim is, with a delay: it cannot refuse.
    (void)vel_timer_event_update_single(s->client_state_timer, nullptr, &now);
}

void client_state_timer(int cause, vel_timer_event* timer) {
    auto* s = static_cast<halvex_shim*>(vel_timer_event_user(timer));
    // The state is tested again because the shim may have been stopped between the announcement
    // and this run.
    if (cause != VEL_EVENT_CAUSE_RUN || s->state == HALVEX_SHIM_STATE_NONE) {
        return;
    }
    follow_client(s, "halvex_shim_handle_connection_state_changed");
}

// The opening of the shim's timer callbacks: false for a call that is not the expected timer firing.
bool timer_fired(const halvex_shim* s, const char* fn, int cause, const vel_timer_event* timer,
                 const vel_timer_event* expected) {
    debug(s, kDashes, fn);
    debug(s, "%s: starting\n", fn);
    if (cause != VEL_EVENT_CAUSE_RUN) {
        debug(s, "%s: finished (wrong cause)\n", fn);
        return false;
    }
    if (timer != expected) {
        debug(s, "%s: finished (wrong timer)\n", fn);
        return false;
    }
    return true;
}

void shim_timer(int cause, vel_timer_event* timer) {
    auto* s = static_cast<halvex_shim*>(vel_timer_event_user(timer));
    const char* fn = "halvex_shim_handle_timeout";
    if (!timer_fired(s, fn, cause, timer, s->timer)) {
        return;
    }
    switch (s->state) {
        case HALVEX_SHIM_STATE_CONFIGURING:
            // Leaving CONFIGURING cancels the open registrations and disconnects, so the next try
            // begins with a new connection.
            change_state(s, HALVEX_SHIM_STATE_ERROR, fn, "Timeout while configuring");
            break;
        case HALVEX_SHIM_STATE_ACTIVE:
            process_send_queue(s);
            break;
        case HALVEX_SHIM_STATE_ERROR:
            // The way out of ERROR depends on the client: if it was disconnected on the way in,
            // this leads to CONNECTING; if it is connected, to CONFIGURING or ACTIVE.
            follow_client(s, fn);
            break;
        default:
            break;
    }
    debug(s, "%s: finished\n", fn);
}

// Empties the slot of the answered request and counts the others in the same pass. With three
// registrations open, the answers leave outstanding at 2, 1 and 0, and the last one leads to
// ACTIVE. A single failed answer is enough for ERROR, and the rest are cancelled on the way there.
void config_response(halvex_client* client, halvex_client_request* request, vel_error_t result) {
    auto* s = static_cast<halvex_shim*>(halvex_client_context(client));
    const char* fn = "halvex_shim_handle_config_response";
    debug(s, kDashes, fn);
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: starting, req_id=%p\n", fn, static_cast<void*>(request));
    bool found = false;
    uint32_t outstanding = 0;
    for (uint16_t t = 0; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        for (uint16_t dir = 0; dir < 2; ++dir) {
            halvex_client_request*& slot = s->config_requests[t][dir];
            vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: handler %d %d has req_id %p\n", fn, t, dir,
                    static_cast<void*>(slot));
            // Without the null test, a null request would match each empty slot and pass for an
            // answer.
            if (slot == request && request != nullptr) {
                slot = nullptr;
                found = true;
            } else if (slot != nullptr) {
                ++outstanding;
            }
        }
    }
    // Cancelled registrations have had their slots emptied, so an answer that still arrives for
    // one ends here and leaves the state alone.
    if (!found) {
        vel_log(log_of(s), VEL_LOGLEVEL_WARNING, "%s: ignoring unexpected response %p!\n", fn,
                static_cast<void*>(request));
        return;
    }
    if (result != VEL_ERR_SUCCESS) {
        change_state(s, HALVEX_SHIM_STATE_ERROR, fn, "Error handling config response");
        debug(s, "%s: finished (error)\n", fn);
        return;
    }
    if (outstanding == 0) {
        change_state(s, HALVEX_SHIM_STATE_ACTIVE, fn, "Configuration complete");
    }
    debug(s, "%s: finished\n", fn);
}

// --- Sending ---

void append(halvex_shim* s, handler* h) {
    // Each time a type joins the queue it gets its full number of attempts and goes to the back,
    // so a repeat lets the other waiting types go first.
    h->attempts_left = h->type->max_send_attempts;
    vel_list_insert_tail(&s->queue, &h->link);
}

void message_sent(halvex_shim* s, handler* h) {
    h->attempts_left = 0;
    dequeue(h);
    h->prepared = 0;
    fire(s, HALVEX_SHIM_EVENT_MESSAGE_SENT, h->type->index, h->body, h->body_length);
    // A request came in while this message was in flight. The body just sent was prepared before
    // that request, so the type is queued again to get a fresh one.
    if (h->resend != 0) {
        h->resend = 0;
        append(s, h);
    }
}

// Uses up one attempt. With max_send_attempts at 3, the first two failures leave 2 and 1 and the
// type keeps its place in the queue; the third leaves 0, which unlinks it and fires
// MESSAGE_FAILED.
void send_failed(halvex_shim* s, handler* h) {
    h->prepared = 0;
    // The counter is unsigned: lowering it from 0 would wrap round to a huge number of attempts.
    if (h->attempts_left > 0) {
        --h->attempts_left;
    }
    if (h->attempts_left > 0) {
        return;  // tried again when its turn comes
    }
    dequeue(h);
    fire(s, HALVEX_SHIM_EVENT_MESSAGE_FAILED, h->type->index, h->body, h->body_length);
    // A repeat asked for in the meantime outlives the failure and starts with a full set of
    // attempts.
    if (h->resend != 0) {
        h->resend = 0;
        append(s, h);
    }
}

vel_error_t send_prepared(halvex_shim* s, handler* h) {
    const halvex_shim_message_type& t = *h->type;
    halvex_client_request* r = nullptr;
    vel_error_t err;
    // Tested before to_kvr, so that setting has no effect on a type sent on the control channel.
    if (t.channel_type == HALVEX_CHANNEL_TYPE_CONTROL) {
        err = halvex_client_send_control_message(s->client, message_response, &r, nullptr, t.message_class,
                                                 &t.vendor_id, h->body, h->body_length, nullptr);
    } else if (t.to_kvr != 0) {
        err = halvex_client_send_monitoring_message_to_kvr(s->client, message_response, &r, t.channel_type,
                                                           t.message_class, &t.vendor_id, h->body,
                                                           h->body_length);
    } else {
        err = halvex_client_send_monitoring_message(s->client, message_response, &r, t.channel_type,
                                                    t.message_class, &t.vendor_id, h->body, h->body_length);
    }
    // Success together with a null request means that no answer will come; handle_type relies on
    // this to tell the two kinds of success apart.
    h->in_flight = err == VEL_ERR_SUCCESS ? r : nullptr;
    return err;
}

// Sends the type at the head of its turn; false when the shim went to ERROR.
bool handle_type(halvex_shim* s, handler* h) {
    const char* fn = "halvex_shim_process_send_queue";
    if (s->prepare_fn == nullptr) {
        return true;  // nothing to send: the type stays queued
    }
    // Cleared and prepared for each attempt, so a retry carries current content and no bytes of an
    // earlier body are left behind.
    std::memset(h->body, 0, sizeof h->body);
    h->body_length = 0;
    vel_error_t prepared = s->prepare_fn(s, h->type->index, h->body, &h->body_length);
    // Not ready yet: the type keeps its place and its attempts and is asked again on a later pass.
    if (prepared == VEL_ERR_TRYAGAIN) {
        return true;
    }
    // Any other error from prepare_fn drops the message without a MESSAGE_FAILED event.
    if (prepared != VEL_ERR_SUCCESS) {
        h->attempts_left = 0;
        h->prepared = 0;
        dequeue(h);
        return true;
    }
    // Caps the length so that the send reads no further than the buffer. prepare_fn is not told
    // the size and has to keep its writes within HALVEX_MAX_BODY_SIZE itself.
    if (h->body_length > sizeof h->body) {
        h->body_length = sizeof h->body;
    }
    h->prepared = 1;
    vel_error_t err = send_prepared(s, h);
    if (err == VEL_ERR_SUCCESS) {
        if (h->in_flight == nullptr) {
            // Sent on one of the client's own channels: no answer will come,
            // so it counts as answered now rather than failing its time-outs.
            h->resend = 0;
            // resend has to be 0 by now: a repeat asked for earlier is covered by the body just
            // prepared, and message_sent would otherwise queue the type once more.
            message_sent(s, h);
            return true;
        }
        // With no response timer running, a lost answer would keep the type in flight for good. A
        // timer that cannot be started therefore leads to ERROR, and leaving ACTIVE cancels the
        // request just made.
        if (vel_timer_event_update_single(h->response_timer, nullptr, &h->type->response_timeout) !=
            VEL_ERR_SUCCESS) {
            h->prepared = 0;
            change_state(s, HALVEX_SHIM_STATE_ERROR, fn, "Error sending message");
            vel_log(log_of(s), VEL_LOGLEVEL_INFO, "%s: finished (error sending message %d)\n", fn,
                    static_cast<int>(h->type->index));
            return false;
        }
        // Repeats asked for up to now are covered by the body just prepared; only a request made
        // during the flight sets the flag again.
        h->resend = 0;
        return true;
    }
    h->prepared = 0;
    // This costs no attempt, as attempts_left is lowered only in send_failed.
    if (err == VEL_ERR_NOBUFS) {
        return true;  // no free request handle: wait for the next interval
    }
    // Taken as final for this message: no retry and no event, but the shim stays ACTIVE and goes
    // on with the other types.
    if (err == VEL_ERR_MSGSIZE) {
        h->attempts_left = 0;
        dequeue(h);
        return true;
    }
    // Any other error ends ACTIVE as a whole, which disconnects and empties the queue for all
    // types, not just this one.
    change_state(s, HALVEX_SHIM_STATE_ERROR, fn, "Error sending message");
    vel_log(log_of(s), VEL_LOGLEVEL_INFO, "%s: finished (error sending message %d)\n", fn,
            static_cast<int>(h->type->index));
    return false;
}

// One pass handles the first queued type that is not in flight, then restarts the interval timer,
// also when there was nothing to send, so that the queue is looked at again. With types 4, 1 and 2
// queued and 4 in flight, the pass handles 1, and 2 waits.
void process_send_queue(halvex_shim* s) {
    const char* fn = "halvex_shim_process_send_queue";
    debug(s, "%s: starting\n", fn);
    if (s->state != HALVEX_SHIM_STATE_ACTIVE) {
        debug(s, "%s: finished (not active)\n", fn);
        return;
    }
    // Keeps the sends apart: a call from enqueue or from a response returns here while the
    // interval runs, and the timer's firing does the work later.
    if (vel_timer_event_is_active(s->timer)) {
        debug(s, "%s: finished (interval timer already active)\n", fn);
        return;
    }
    int handled = -1;
    for (vel_list_node* n = s->queue.head; n != nullptr; n = n->next) {
        auto* h = static_cast<handler*>(n->owner);
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: next message in queue is %d\n", fn,
                static_cast<int>(h->type->index));
        if (h->in_flight != nullptr) {
            vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: message %d already in flight\n", fn,
                    static_cast<int>(h->type->index));
            continue;
        }
        handled = static_cast<int>(h->type->index);
        if (!handle_type(s, h)) {
            return;
        }
        // The loop has to end here, since handle_type may have unlinked the node and its next
        // pointer can no longer be followed.
        break;
    }
    // The timer is shared, so starting it now would replace the configure time-out or retry time
    // that the new state has set.
    if (s->state != HALVEX_SHIM_STATE_ACTIVE) {
        return;  // an event callback changed it
    }
    if (start_timer(s, s->config.send_interval) != VEL_ERR_SUCCESS) {
        change_state(s, HALVEX_SHIM_STATE_ERROR, fn, "Error updating inter-message timeout");
        vel_log(log_of(s), VEL_LOGLEVEL_INFO, "%s: finished message %d (error re-scheduling interval timer)\n", fn,
                handled);
        return;
    }
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: sent message %d\n", fn, handled);
    debug(s, "%s: finished (success)\n", fn);
}

handler* handler_of(halvex_shim* s, const halvex_client_request* request) {
    // A null request belongs to no type. Idle handlers have a null in_flight, and the first of
    // them would otherwise be taken for its owner.
    for (uint32_t i = 0; request != nullptr && i < s->config.num_message_types; ++i) {
        if (s->handlers[i].in_flight == request) {
            return &s->handlers[i];
        }
    }
    return nullptr;
}

void message_response(halvex_client* client, halvex_client_request* request, vel_error_t result) {
    auto* s = static_cast<halvex_shim*>(halvex_client_context(client));
    const char* fn = "halvex_shim_handle_message_response";
    debug(s, kDashes, fn);
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: starting req_id is %p result=0x%04x\n", fn,
            static_cast<void*>(request), result);
    handler* h = handler_of(s, request);
    // The answer belongs to a request that was cancelled or given up, so no type is changed, but
    // the queue still gets its pass.
    if (h == nullptr) {
        process_send_queue(s);
        debug(s, "%s: finished (no handler)\n", fn);
        return;
    }
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: handler is %d\n", fn, static_cast<int>(h->type->index));
    // Both are settled before the outcome is handled: a timer left running would count a second
    // failure, and a type with in_flight set would be passed over when the queue is processed.
    vel_timer_event_stop(h->response_timer);
    h->in_flight = nullptr;
    if (result != VEL_ERR_SUCCESS) {
        send_failed(s, h);
        process_send_queue(s);
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: finished (error sending: %d)\n", fn, static_cast<int>(result));
        return;
    }
    message_sent(s, h);
    process_send_queue(s);
    debug(s, "%s: finished (success)\n", fn);
}

void response_timeout(int cause, vel_timer_event* timer) {
    auto* h = static_cast<handler*>(vel_timer_event_user(timer));
    halvex_shim* s = h->shim;
    const char* fn = "halvex_shim_message_handler_handle_response_timeout";
    if (!timer_fired(s, fn, cause, timer, h->response_timer)) {
        return;
    }
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s: cancelling and rescheduling message %d, req_id %p)\n", fn,
            static_cast<int>(h->type->index), static_cast<void*>(h->in_flight));
    // The old request is forgotten before the retry, so that its late answer is not counted for
    // the new one. A time-out costs one attempt, just as an error answer does.
    if (h->in_flight != nullptr) {
        halvex_client_request_cancel(s->client, h->in_flight);
        h->in_flight = nullptr;
    }
    send_failed(s, h);
    process_send_queue(s);
    debug(s, "%s: finished\n", fn);
}

void enqueue(halvex_shim* s, handler* h);

void schedule_timeout(int cause, vel_timer_event* timer) {
    auto* h = static_cast<handler*>(vel_timer_event_user(timer));
    halvex_shim* s = h->shim;
    const char* fn = "halvex_shim_message_handler_handle_schedule_timeout";
    debug(s, kDashes, fn);
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): starting \n", fn, static_cast<int>(h->type->index));
    if (cause != VEL_EVENT_CAUSE_RUN || timer != h->schedule_timer) {
        return;
    }
    // The type joins the queue, or is marked for a repeat if it is still there from an earlier
    // request.
    enqueue(s, h);
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): finished \n", fn, static_cast<int>(h->type->index));
}

void enqueue(halvex_shim* s, handler* h) {
    const char* fn = "halvex_shim_enqueue_message";
    int index = static_cast<int>(h->type->index);
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): starting\n", fn, index);
    // resend is a flag and not a count, so several requests made while the type is queued fold
    // into one repeat.
    if (queued(h)) {
        h->resend = 1;
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): finished (already in list, marking for re-sending)\n", fn,
                index);
        return;
    }
    append(s, h);
    // The new entry also serves a schedule that is still running, which would otherwise lead to a
    // second send of the same message.
    vel_timer_event_stop(h->schedule_timer);
    // Outside ACTIVE this returns without sending, and the type waits in the queue until the shim
    // gets there.
    process_send_queue(s);
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): finished (success)\n", fn, index);
}

// The user pointer comes back to the callback through vel_timer_event_user: the shim for its own
// two timers, the handler for those of a message type. Without an event loop this fails, and so
// does halvex_shim_new.
vel_error_t alloc_timer(halvex_shim* s, vel_timer_event_fn fn, void* user, const char* tag,
                        vel_timer_event** out) {
    vel_error_t err = s->env->event_loop != nullptr
                          ? vel_event_loop_timer_alloc(s->env->event_loop, fn, user, out)
                          : VEL_ERR_NOTINITIALISED;
    if (err == VEL_ERR_SUCCESS) {
        vel_timer_event_set_tag(*out, "halvex_shim_new", tag);
    }
    return err;
}

void remove_timer(vel_timer_event** timer) {
    // Null is passed over because halvex_shim_delete also clears up a shim whose creation stopped
    // before all its timers existed.
    if (*timer != nullptr) {
        vel_timer_event_remove(*timer);
        *timer = nullptr;
    }
}

}  // namespace

// Builds the shim without connecting; that waits for halvex_shim_start. A failure in any later
// step is cleaned up through halvex_shim_delete, and *out is written only on success.
vel_error_t halvex_shim_new(vel_env* env, const halvex_client_config* client_config,
                            const halvex_shim_config* shim_config, halvex_shim** out) {
    if (env == nullptr || client_config == nullptr || shim_config == nullptr || out == nullptr ||
        shim_config->num_message_types > HALVEX_SHIM_MAX_MESSAGE_TYPES) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* s = static_cast<halvex_shim*>(std::calloc(1, sizeof(halvex_shim)));
    if (s == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    s->env = env;
    // From here on the shim uses its own copy: the caller may change or free shim_config, and the
    // vendor IDs filled in below do not show up in it.
    s->config = *shim_config;
    // The extra element keeps the size above zero. With no message types, calloc might otherwise
    // return null, which would be taken for lack of memory.
    s->handlers = static_cast<handler*>(std::calloc(s->config.num_message_types + 1, sizeof(handler)));
    vel_error_t err = s->handlers != nullptr ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    if (err == VEL_ERR_SUCCESS) {
        err = halvex_client_new_config(env, client_config, &s->client);
    }
    if (err == VEL_ERR_SUCCESS) {
        // The client's callbacks get back to the shim through this context, so whoever obtains the
        // client from halvex_shim_get_client must not replace it.
        halvex_client_set_context(s->client, s);
        halvex_client_set_connection_state_changed_callback(s->client, client_state_changed);
        uint32_t types = s->config.num_message_types + 1;
        // With 10 message types and 2 application requests, types is 11; if the minimum is 11 or
        // less, the limit is 11 + 2 = 13. A smaller number of types is raised to the minimum
        // before the addition.
        uint32_t limit = (types > HALVEX_SHIM_MIN_REQUESTS ? types : HALVEX_SHIM_MIN_REQUESTS) +
                         s->config.max_application_requests;
        halvex_client_set_request_limit(s->client, limit);
        err = alloc_timer(s, shim_timer, s, "shim", &s->timer);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = alloc_timer(s, client_state_timer, s, "client state", &s->client_state_timer);
    }
    for (uint32_t i = 0; err == VEL_ERR_SUCCESS && i < s->config.num_message_types; ++i) {
        handler* h = &s->handlers[i];
        h->shim = s;
        halvex_shim_message_type& t = s->config.message_types[i];
        if (halvex_vendor_id_equals(&t.vendor_id, &HALVEX_VENDOR_ID_ZERO)) {
            t.vendor_id = s->config.vendor_id;
        }
        h->type = &t;
        h->link.owner = h;
        err = alloc_timer(s, schedule_timeout, h, "handler schedule", &h->schedule_timer);
        if (err == VEL_ERR_SUCCESS) {
            err = alloc_timer(s, response_timeout, h, "handler send", &h->response_timer);
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        halvex_shim_delete(s);
        return err;
    }
    s->state = HALVEX_SHIM_STATE_NONE;
    *out = s;
    return VEL_ERR_SUCCESS;
}

// Accepts null and a partly built shim. Stopping comes first, while the client, timers and
// handlers still exist, and a shim that was running fires one last STATE_CHANGED event for NONE
// during this call.
void halvex_shim_delete(halvex_shim* s) {
    if (s == nullptr) {
        return;
    }
    if (s->client != nullptr) {
        halvex_client_disconnect(s->client);
        change_state(s, HALVEX_SHIM_STATE_NONE, "halvex_shim_delete", "shim stopped");
    }
    for (uint32_t i = 0; s->handlers != nullptr && i < s->config.num_message_types; ++i) {
        // The timers hold pointers to the handlers and the shim, so they are removed before that
        // memory is freed.
        remove_timer(&s->handlers[i].schedule_timer);
        remove_timer(&s->handlers[i].response_timer);
    }
    remove_timer(&s->client_state_timer);
    remove_timer(&s->timer);
    halvex_client_delete(s->client);
    std::free(s->handlers);
    std::free(s);
}

vel_error_t halvex_shim_start(halvex_shim* s) {
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Only a stopped shim can be started; in ERROR it retries by itself and needs no second start.
    if (s->state != HALVEX_SHIM_STATE_NONE) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Success tells only that the start was accepted. If the client refuses to connect at once,
    // the shim goes to ERROR and this function still returns success.
    change_state(s, HALVEX_SHIM_STATE_CONNECTING, "halvex_shim_start", "shim started");
    return VEL_ERR_SUCCESS;
}

// Works in any state, and the shim can be started again afterwards. Stopping from ACTIVE drops the
// pending messages; one queued before ACTIVE was reached stays for the next start.
vel_error_t halvex_shim_stop(halvex_shim* s) {
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    halvex_client_disconnect(s->client);
    change_state(s, HALVEX_SHIM_STATE_NONE, "halvex_shim_stop", "shim stopped");
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_shim_schedule_message(halvex_shim* s, uint32_t index) {
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const char* fn = "halvex_shim_schedule_message";
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): starting\n", fn, static_cast<int>(index));
    if (index >= s->config.num_message_types) {
        vel_log(log_of(s), VEL_LOGLEVEL_INFO, "%s(%d): finished (invalid parameter)\n", fn, static_cast<int>(index));
        return VEL_ERR_INVALIDPARAMETER;
    }
    handler* h = &s->handlers[index];
    if (h->resend != 0) {
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): finished (already want to send)\n", fn, static_cast<int>(index));
        return VEL_ERR_SUCCESS;
    }
    // The first call fixes the moment, and later ones do not push it back. With a delay of 100 ms,
    // calls at 0 and 60 ms lead to one enqueue at 100 ms.
    if (vel_timer_event_is_active(h->schedule_timer)) {
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): finished (already scheduled)\n", fn, static_cast<int>(index));
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err = vel_timer_event_update_single(h->schedule_timer, nullptr, &h->type->schedule_delay);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(s), VEL_LOGLEVEL_INFO, "%s(%d): finished (error scheduling timer: %d)\n", fn,
                static_cast<int>(index), static_cast<int>(err));
        return err;
    }
    vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): finished (success)\n", fn, static_cast<int>(index));
    return VEL_ERR_SUCCESS;
}

// Skips the type's schedule_delay, but the message still waits for ACTIVE, for its turn in the
// queue and for the send interval.
vel_error_t halvex_shim_enqueue_message(halvex_shim* s, uint32_t index) {
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (index >= s->config.num_message_types) {
        const char* fn = "halvex_shim_enqueue_message";
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): starting\n", fn, static_cast<int>(index));
        vel_log(log_of(s), VEL_LOGLEVEL_DEBUG, "%s(%d): finished (invalid parameter)\n", fn, static_cast<int>(index));
        return VEL_ERR_INVALIDPARAMETER;
    }
    enqueue(s, &s->handlers[index]);
    return VEL_ERR_SUCCESS;
}

// Fires no event, and returns success also when nothing was pending for the type.
vel_error_t halvex_shim_cancel_message(halvex_shim* s, uint32_t index) {
    if (s == nullptr || index >= s->config.num_message_types) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    forget_pending(s, &s->handlers[index]);
    return VEL_ERR_SUCCESS;
}

halvex_shim_state halvex_shim_get_state(const halvex_shim* s) {
    // A null shim reads the same as a stopped one.
    return s != nullptr ? s->state : HALVEX_SHIM_STATE_NONE;
}

// The client stays the shim's property: the caller must not delete it, and the pointer ends with
// halvex_shim_delete.
halvex_client* halvex_shim_get_client(const halvex_shim* s) {
    return s != nullptr ? s->client : nullptr;
}

const halvex_shim_config* halvex_shim_get_config(const halvex_shim* s) {
    // This is the shim's copy, with the fallback vendor ID already filled in, and not the config
    // passed to halvex_shim_new.
    return s != nullptr ? &s->config : nullptr;
}

void* halvex_shim_get_context(const halvex_shim* s) {
    return s != nullptr ? s->context : nullptr;
}

void halvex_shim_set_context(halvex_shim* s, void* context) {
    if (s != nullptr) {
        s->context = context;
    }
}

// Null turns the events off; set the function before halvex_shim_start to be told of the first
// state change.
void halvex_shim_set_event_fn(halvex_shim* s, halvex_shim_event_fn fn) {
    if (s != nullptr) {
        s->event_fn = fn;
    }
}

// Without a prepare function queued types keep their place and their attempts, so one set later
// still finds them.
void halvex_shim_set_prepare_message_fn(halvex_shim* s, halvex_shim_prepare_fn fn) {
    if (s != nullptr) {
        s->prepare_fn = fn;
    }
}
