/*
 * Serves the settings windows over a PGCP2 datagram socket: answers their requests through the
 * manager and sends them options, state and name as events. vek_server_new makes the server,
 * vek_server_initialise then registers the callbacks and binds the socket, and the event loop
 * drives the rest. A connected window has an entry in `clients`, at the index of its PGCP2 slot,
 * with a pending flag for each message kind. Changes set flags; a recurring timer works them off
 * one event per firing and is removed when none is left. Bodies are read from the manager at
 * sending, so a late event still carries current values.
 */
#include "vek_manager/vek_server.h"

#include <new>

#include "platform/vel_event_loop.h"
#include "platform/vel_handle.h"
#include "platform/vel_log.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/base/vekp_codec.h"
#include "vek_manager/vek_manager.h"

namespace {

constexpr uint32_t kPgcp2HeadType = PGCP2_HEAD_TYPE_2;
// The name both request callbacks log under: on_request shares log_request and log_head with
// on_client_request.
constexpr const char* kRequestFn = "vek_server_on_client_request";

// What sending and logging need to know of an event kind besides its body, which
// vek_server_send_message picks in a switch of its own.
struct message_kind {
    uint16_t opcode;
    const char* name;    // for the log
    const char* label;   // in the "Sending ... event" line
};
// Indexed by vek_server_message, so the rows must keep the order of its values. With the first two
// rows swapped, an options body would go out under the opcode for state.
constexpr message_kind kKinds[VEK_SERVER_MESSAGE_COUNT] = {
    {VEKP_OPCODE_GET_OPTIONS, "Options", "OPTIONS"},
    {VEKP_OPCODE_GET_STATE, "State", "STATE"},
    {VEKP_OPCODE_GET_NAME, "Name", "NAME"},
};

void delete_pgcp2_server(pgcp2_server* server) {
    pgcp2_server_delete(server);
}
void remove_timer(vel_timer_event* timer) {
    vel_timer_event_remove(timer);
}

}  // namespace

struct vek_server {
    // Borrowed, as is the manager: nothing here frees either, and the callbacks use both for as
    // long as the server runs.
    vel_env* env = nullptr;
    vek_manager* manager = nullptr;
    // Made in vek_server_new, which gives no server without it, so the other functions use it
    // unchecked.
    vel_handle<pgcp2_server, delete_pgcp2_server> pgcp2;
    // Also tells whether the server is initialised: vek_server_initialise refuses while it is
    // valid, and vek_server_get_address has an answer only then.
    vel_socket_t socket = VEL_SOCKET_INVALID;
    // Exists only while an event is pending; freed by the loop once removed.
    vel_handle<vel_timer_event, remove_timer> update_timer;
    // Held in place rather than in a growing container, so an entry's address stays the same for
    // the server's life. The manager is handed such addresses as `requester`, and
    // vek_server_set_client_changes compares them to tell who asked.
    vek_server_client clients[VEK_SERVER_MAX_CLIENTS] = {};
    char error_text[VEL_ERROR_MESSAGE_SIZE] = {};

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
    // Each call is given the same buffer, so use the text before the next call, and not two of
    // them in one log line.
    const char* error(vel_error_t err) { return vel_error_message(err, error_text); }
};

namespace {

vek_server* server_of(pgcp2_server* pgcp2) {
    return static_cast<vek_server*>(pgcp2_server_get_context(pgcp2));
}

// A slot and its entry share an index. Null when the index is past the entries; free_entry takes
// that null, and on_client_connecting turns the window away for it.
vek_server_client* entry_of(vek_server* s, const pgcp2_server_client* slot) {
    const uint32_t index = pgcp2_server_client_get_index(slot);
    return index < VEK_SERVER_MAX_CLIENTS ? &s->clients[index] : nullptr;
}

// Empties the entry for its next holder. The null slot makes the send loops pass over it, and the
// cleared flags keep a new window from inheriting what the old one was owed.
void free_entry(vek_server_client* entry) {
    if (entry != nullptr) {
        *entry = vek_server_client{};
    }
}

// The body written so far is dropped: a partly written body never leaves.
void clear_body(pgcp2_message* message) {
    // The size in the head counts head and body together, so setting it to the head's own size
    // leaves a body of nothing.
    pgcp2_head_set_size(pgcp2_message_get_head(message), pgcp2_message_get_head_size(message));
}

void client_update(int cause, vel_timer_event* timer);

vel_error_t start_update_timer(vek_server* s) {
    // One timer serves all windows, so callers may ask for it whenever they have set a flag,
    // without looking whether it runs.
    if (s->update_timer) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err = vel_event_loop_timer_add_recurring(s->env->event_loop, client_update, nullptr,
                                                         &VEK_MANAGER_CLIENT_UPDATE_INTERVAL, s,
                                                         s->update_timer.out());
    if (err == VEL_ERR_SUCCESS) {
        vel_timer_event_set_tag(s->update_timer.get(), "vek_server", "client update");
    }
    return err;
}

// One pending event per firing: the first entry in index order with a flag
// set, its first kind in the order options, state, name.
void client_update(int cause, vel_timer_event* timer) {
    // On a cause other than a firing nothing is sent, and the server behind the timer is not
    // touched.
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* s = static_cast<vek_server*>(vel_timer_event_user(timer));
    constexpr const char* fn = "vek_server_client_update";
    vel_log(s->log(), VEL_LOGLEVEL_DEBUG, "%s: client update timer fired\n", fn);
    // Two windows that have just connected have six flags between them: firings one to three send
    // options, state and name to the lower index, four to six the same to the other, if no send
    // fails. The seventh finds no flag and removes the timer.
    for (uint32_t index = 0; index < VEK_SERVER_MAX_CLIENTS; ++index) {
        vek_server_client& entry = s->clients[index];
        if (entry.slot == nullptr) {
            continue;
        }
        for (uint32_t kind = 0; kind < VEK_SERVER_MESSAGE_COUNT; ++kind) {
            if (entry.pending[kind] == 0) {
                continue;
            }
            vel_log(s->log(), VEL_LOGLEVEL_DEBUG, "%s: client %u needs update for message %s\n",
                    fn, index, vek_server_message_to_string(kind));
            // A send the system refused (logged there) stays pending: the
            // window is given it at a later firing rather than kept stale.
            if (vek_server_send_message(s, &entry, kind) == VEL_ERR_SUCCESS) {
                entry.pending[kind] = 0;
            }
            // Ends the firing after one attempt, whether it went out or not, so a burst of changes
            // is spread over several intervals.
            return;
        }
    }
    vel_log(s->log(), VEL_LOGLEVEL_DEBUG, "%s: No updates required, removing timer\n", fn);
    // Emptying the handle matters as much as stopping the timer: start_update_timer goes by it,
    // and would never add a new timer if it stayed set.
    s->update_timer.reset();
}

// --- The PGCP2 server's callbacks -------------------------------------------------------------

void log_head(vek_server* s, vel_loglevel level, const char* what, const pgcp2_message* m) {
    const pgcp2_head* h = pgcp2_message_get_const_head(m);
    vel_log(s->log(), level, "%s: %s: v=0x%04x s=0x%04x s=0x%04x o=0x%04x s=0x%04x\n", kRequestFn,
            what, pgcp2_head_get_version(h), pgcp2_head_get_size(h), pgcp2_head_get_seqnum(h),
            pgcp2_head_get_opcode(h), pgcp2_head_get_status(h));
}

vel_loglevel level_of(const pgcp2_message* request) {
    // The keepalive comes every few seconds from every window.
    return pgcp2_head_get_opcode(pgcp2_message_get_const_head(request)) == PGCP2_OPCODE_NULL
               ? VEL_LOGLEVEL_VERBOSE
               : VEL_LOGLEVEL_DEBUG;
}

void log_request(vek_server* s, const pgcp2_message* request) {
    const vel_loglevel level = level_of(request);
    vel_log(s->log(), level, "\n");
    vel_log(s->log(), level, "--------------------------------------------\n");
    log_head(s, level, "Request", request);
}

void set_status(pgcp2_message* response, uint16_t status) {
    pgcp2_head_set_status(pgcp2_message_get_head(response), status);
}

// The reply body of Set Config and Clear System Error: the state after the call.
void reply_with_state(vek_server* s, pgcp2_message* response) {
    // Callers set their own status first. A state that cannot be written replaces that status with
    // SYSTEM_ERROR, so this has to run after theirs.
    const vel_error_t err = vekp_write_state(response, vek_manager_get_system_state(s->manager));
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "%s: Error writing state: %s\n", kRequestFn,
                s->error(err));
        clear_body(response);
        set_status(response, VEKP_STATUS_SYSTEM_ERROR);
    }
}

void on_set_config(vek_server* s, vek_server_client* requester, const pgcp2_message* request,
                   pgcp2_message* response) {
    _vel_log* log = s->log();
    vel_error_t err = VEL_ERR_SUCCESS;
    // An empty body is a request of its own: it passes a null config to the manager, which stands
    // for going back to the defaults.
    if (pgcp2_message_get_body_size(request) > 0) {
        // Value-initialised because it is logged below even when reading it failed.
        vek_config config{};
        err = vekp_read_config(request, 0, &config);
        vel_log(log, VEL_LOGLEVEL_DEBUG, "SET CONFIG: config=\n");
        vek_log_config(log, VEL_LOGLEVEL_DEBUG, "  ", &config);
        // A config that could not be read never reaches the manager; its error becomes the status
        // of the reply.
        if (err == VEL_ERR_SUCCESS) {
            err = vek_manager_set_system_config(s->manager, &config, requester);
        }
    } else {
        vel_log(log, VEL_LOGLEVEL_DEBUG, "SET CONFIG: reverting to defaults\n");
        err = vek_manager_set_system_config(s->manager, nullptr, requester);
    }
    set_status(response, vekp_status_from_vel_error(err));
    vel_log(log, VEL_LOGLEVEL_DEBUG, "SET CONFIG: result is now:\n");
    vek_log_state(log, VEL_LOGLEVEL_DEBUG, "  ", vek_manager_get_system_state(s->manager));
    // The state goes back after a refusal too, so the window sees what is in force and not what it
    // asked for.
    reply_with_state(s, response);
}

void on_clear_system_error(vek_server* s, vek_server_client* requester, pgcp2_message* response) {
    _vel_log* log = s->log();
    vel_log(log, VEL_LOGLEVEL_DEBUG, "CLEAR SYSTEM ERROR\n");
    const vel_error_t err = vek_manager_clear_system_error(s->manager, requester);
    set_status(response, vekp_status_from_vel_error(err));
    vel_log(log, VEL_LOGLEVEL_DEBUG, "CLEAR_SYSTEM_ERROR: result is now:\n");
    vek_log_state(log, VEL_LOGLEVEL_DEBUG, "  ", vek_manager_get_system_state(s->manager));
    reply_with_state(s, response);
}

void on_set_name(vek_server* s, const pgcp2_message* request, pgcp2_message* response) {
    // Zeroed so that the log line at the end has a terminated string even if reading fails before
    // anything is written.
    char name[VEK_DEVICE_NAME_SIZE] = {};
    vel_error_t err = vekp_read_name(request, name);
    if (err == VEL_ERR_SUCCESS) {
        err = vek_manager_set_device_name(s->manager, name);
    }
    // The reply is a status alone. Unlike a config or a cleared error, a new name is not echoed in
    // the body.
    set_status(response, vekp_status_from_vel_error(err));
    vel_log(s->log(), VEL_LOGLEVEL_DEBUG, "SET NAME: name is now: %s\n", name);
}

void on_clear_domain_credentials(vek_server* s, pgcp2_message* response) {
    vel_log(s->log(), VEL_LOGLEVEL_DEBUG, "CLEAR DOMAIN CREDENTIALS\n");
    set_status(response,
               vekp_status_from_vel_error(vek_manager_clear_domain_credentials(s->manager)));
}

void on_client_request(pgcp2_server* pgcp2, pgcp2_server_event* event) {
    vek_server* s = server_of(pgcp2);
    const pgcp2_message* request = event->request;
    pgcp2_message* response = event->response;
    if (s == nullptr || request == nullptr || response == nullptr) {
        return;
    }
    log_request(s, request);
    // Passed on to the manager with the calls whose reply already carries the state, to name the
    // window that asked.
    vek_server_client* requester = entry_of(s, event->client);
    switch (pgcp2_head_get_opcode(pgcp2_message_get_const_head(request))) {
        case VEKP_OPCODE_SET_CONFIG:
            on_set_config(s, requester, request, response);
            break;
        case VEKP_OPCODE_CLEAR_SYSTEM_ERROR:
            on_clear_system_error(s, requester, response);
            break;
        case VEKP_OPCODE_SET_NAME:
            on_set_name(s, request, response);
            break;
        case VEKP_OPCODE_CLEAR_DOMAIN_CREDENTIALS:
            on_clear_domain_credentials(s, response);
            break;
        // Answered apart from the default: the opcode is a known one that this server does not
        // carry out.
        case VEKP_OPCODE_DO_THROTTLE_ACTION:
            set_status(response, PGCP2_STATUS_UNSUPPORTED_OPCODE);
            break;
        default:  // Null, the keepalive, among them
            set_status(response, PGCP2_STATUS_UNRECOGNISED_OPCODE);
            break;
    }
    // The level comes from the request, so both halves of a keepalive stay at Verbose.
    log_head(s, level_of(request), "Response", response);
}

void on_request(pgcp2_server* pgcp2, pgcp2_server_event* event) {
    vek_server* s = server_of(pgcp2);
    if (s == nullptr || event->request == nullptr || event->response == nullptr) {
        return;
    }
    // A window the service does not know, for example one that was
    // connected before the service restarted: it connects again on this.
    log_request(s, event->request);
    set_status(event->response, PGCP2_STATUS_NOT_CONNECTED);
    log_head(s, level_of(event->request), "Response", event->response);
}

void on_client_connecting(pgcp2_server* pgcp2, pgcp2_server_event* event) {
    vek_server* s = server_of(pgcp2);
    if (s == nullptr || event->client == nullptr || event->response == nullptr) {
        return;
    }
    constexpr const char* fn = "vek_server_on_client_connecting";
    _vel_log* log = s->log();
    pgcp2_message* response = event->response;
    vek_server_client* entry = entry_of(s, event->client);
    vel_log(log, VEL_LOGLEVEL_DEBUG, "%s: Client connecting at index %d\n", fn,
            static_cast<int>(pgcp2_server_client_get_index(event->client)));
    // A window that connects again refuses or replaces what it held.
    free_entry(entry);

    vek_api api = 0;
    vel_error_t err = vekp_read_connect_request(event->request, &api);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error reading connect request: %s\n", fn,
                s->error(err));
        set_status(response, VEKP_STATUS_INVALID_DATA);
        return;
    }
    const vek_info* info = vek_manager_get_system_info(s->manager);
    // Written before the API is compared, so a window refused for its API still receives the info
    // in the reply's body.
    err = vekp_write_info(response, info);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error writing info: %s\n", fn, s->error(err));
        clear_body(response);
        set_status(response, VEKP_STATUS_SYSTEM_ERROR);
        return;
    }
    if (api != info->api) {
        vel_log(log, VEL_LOGLEVEL_DEBUG, "%s: API mismatch (server API=%s client API=%s\n", fn,
                vek_api_to_string(info->api), vek_api_to_string(api));
        set_status(response, VEKP_STATUS_INVALID_API);
        return;
    }
    if (entry == nullptr) {  // a slot table larger than the entries: not made so
        set_status(response, PGCP2_STATUS_TOO_MANY_CLIENTS);
        return;
    }
    // Set only once every check has passed. A refused window's entry stays without a slot, and so
    // is sent no events.
    entry->slot = event->client;
    // The reply holds only the info. Options, state and name follow as events from the timer, as
    // if all three had just changed.
    for (uint32_t& pending : entry->pending) {
        pending = 1;
    }
    err = start_update_timer(s);
    // The window stays connected without the timer: its flags remain set, and a timer started
    // later for another change sends them too.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: error setting client update timer: %s\n", fn,
                s->error(err));
    }
}

// Disconnect and keepalive expiry alike: the window is gone.
void on_client_gone(pgcp2_server* pgcp2, pgcp2_server_event* event) {
    vek_server* s = server_of(pgcp2);
    if (s != nullptr && event->client != nullptr) {
        // Clears the entry's pointer to the slot, so that no later event is sent through it.
        free_entry(entry_of(s, event->client));
    }
}

}  // namespace

// --- Life cycle -------------------------------------------------------------------------------

vek_server* vek_server_new(vel_env* env, vek_manager* manager) {
    // Owned by the unique_ptr until the end, so the early return below frees it. No socket is open
    // yet, so a plain delete is enough.
    std::unique_ptr<vek_server> s(new (std::nothrow) vek_server());
    if (!s) {
        return nullptr;
    }
    s->env = env;
    s->manager = manager;
    s->pgcp2.reset(pgcp2_server_new(env, kPgcp2HeadType, VEK_SERVER_MAX_CLIENTS));
    if (!s->pgcp2) {
        return nullptr;
    }
    return s.release();
}

vel_error_t vek_server_initialise(vek_server* s, const vel_sockaddr* address) {
    if (s == nullptr || address == nullptr || s->env == nullptr || s->env->event_loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Already bound: a second start would overwrite the open socket.
    if (vel_socket_is_valid(s->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    pgcp2_server* pgcp2 = s->pgcp2.get();
    // The callbacks find the server through this context, so it is set, with them, before the link
    // is started on the socket.
    pgcp2_server_set_context(pgcp2, s);
    pgcp2_server_set_event_cb(pgcp2, PGCP2_SERVER_EVENT_CLIENT_CONNECTING, on_client_connecting);
    pgcp2_server_set_event_cb(pgcp2, PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING, on_client_gone);
    pgcp2_server_set_event_cb(pgcp2, PGCP2_SERVER_EVENT_CLIENT_KEEPALIVE_TIMEOUT, on_client_gone);
    pgcp2_server_set_event_cb(pgcp2, PGCP2_SERVER_EVENT_CLIENT_REQUEST, on_client_request);
    pgcp2_server_set_event_cb(pgcp2, PGCP2_SERVER_EVENT_REQUEST, on_request);

    vel_error_t err = vel_socket_bind_datagram(&s->socket, address);
    if (err == VEL_ERR_SUCCESS) {
        err = pgcp2_server_init(pgcp2, nullptr, s->socket, &VEK_SERVER_KEEPALIVE_TIMEOUT);
    }
    if (err != VEL_ERR_SUCCESS) {
        char text[128];
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "%s: cannot serve the settings link on %s: %s\n",
                "vek_server_initialise", vel_sockaddr_to_string(address, text, sizeof text),
                s->error(err));
        // Undoes a partial start: if binding worked and pgcp2_server_init did not, the socket is
        // open and must be closed here.
        vek_server_terminate(s);
    }
    return err;
}

void vek_server_terminate(vek_server* s) {
    if (s == nullptr) {
        return;
    }
    // The PGCP2 server drops its slots without calling back: the entries go here.
    pgcp2_server_terminate(s->pgcp2.get());
    for (vek_server_client& entry : s->clients) {
        free_entry(&entry);
    }
    s->update_timer.reset();
    // Closed last, after the PGCP2 server that was using it. The check matters because
    // vek_server_delete comes here for a server that was never initialised, too.
    if (vel_socket_is_valid(s->socket)) {
        vel_socket_close(&s->socket);
    }
}

void vek_server_delete(vek_server* s) {
    if (s == nullptr) {
        return;
    }
    // The deleted struct's handles then free the PGCP2 server itself, which terminating leaves in
    // place.
    vek_server_terminate(s);
    delete s;
}

// --- What the manager calls -------------------------------------------------------------------

void vek_server_set_sleeping(vek_server* s, bool sleeping) {
    if (s != nullptr) {
        pgcp2_server_set_sleeping(s->pgcp2.get(), sleeping);
    }
}

void vek_server_set_client_changes(vek_server* s, vek_server_message kind,
                                   vek_server_client* requester) {
    if (s == nullptr || kind >= VEK_SERVER_MESSAGE_COUNT) {
        return;
    }
    bool marked = false;
    for (vek_server_client& entry : s->clients) {
        // Skips the requester and flags already set. Three state changes before the next firing
        // set one flag, and the single event sent for it carries the third state.
        if (entry.slot != nullptr && &entry != requester && entry.pending[kind] == 0) {
            entry.pending[kind] = 1;
            marked = true;
        }
    }
    // No flag was newly set, so there is no new work to start a timer for.
    if (!marked) {
        return;
    }
    vel_error_t err = start_update_timer(s);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "%s: error setting client update timer: %s\n",
                "vek_server_set_client_changes", s->error(err));
    }
}

void vek_server_fire_client_changes(vek_server* s, vek_server_message kind,
                                    vek_server_client* skip) {
    if (s == nullptr || kind >= VEK_SERVER_MESSAGE_COUNT) {
        return;
    }
    bool refused = false;
    for (vek_server_client& entry : s->clients) {
        if (entry.slot != nullptr && &entry != skip) {
            // A window whose event could not go out gets it from the update timer.
            const bool sent = vek_server_send_message(s, &entry, kind) == VEL_ERR_SUCCESS;
            // A successful send also settles a flag left from before, since the event carried the
            // present values; otherwise the timer would send the same again.
            entry.pending[kind] = sent ? 0 : 1;
            refused = refused || !sent;
        }
    }
    if (refused) {
        vel_error_t err = start_update_timer(s);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(s->log(), VEL_LOGLEVEL_ERROR, "%s: error setting client update timer: %s\n",
                    "vek_server_fire_client_changes", s->error(err));
        }
    }
}

vel_error_t vek_server_send_message(vek_server* s, vek_server_client* entry,
                                    vek_server_message kind) {
    // Keeps kKinds[kind] below within the table, and leaves the name as the one kind for the
    // switch's default.
    if (s == nullptr || entry == nullptr || kind >= VEK_SERVER_MESSAGE_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (entry->slot == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    constexpr const char* fn = "vek_server_send_message";
    _vel_log* log = s->log();
    const int index = static_cast<int>(pgcp2_server_client_get_index(entry->slot));
    vel_log(log, VEL_LOGLEVEL_DEBUG, "%s: Sending %s event to client %d:\n", fn, kKinds[kind].label,
            index);
    pgcp2_message* event = pgcp2_server_get_event_buffer(s->pgcp2.get());
    // The link's own event buffer, prepared with the link: nothing to refuse.
    (void)pgcp2_message_init_event(event, VEKP_PROTOCOL_VERSION, kKinds[kind].opcode);
    // Fetched before the switch because two kinds need it: state as the body, name as the
    // fallback.
    const vek_state* state = vek_manager_get_system_state(s->manager);
    vel_error_t err = VEL_ERR_SUCCESS;
    switch (kind) {
        case VEK_SERVER_MESSAGE_OPTIONS: {
            const vek_options* options = vek_manager_get_system_options(s->manager);
            vek_log_options(log, VEL_LOGLEVEL_DEBUG, "  ", options);
            err = vekp_write_options(event, options);
            break;
        }
        case VEK_SERVER_MESSAGE_STATE:
            vek_log_state(log, VEL_LOGLEVEL_DEBUG, "  ", state);
            err = vekp_write_state(event, state);
            break;
        default: {
            // The network's name once the control-and-monitoring server has
            // reported one, the service's own until then.
            const vek_publisher* publisher = vek_manager_get_halvex(s->manager);
            const char* name = publisher != nullptr ? publisher->device_name() : nullptr;
            err = vekp_write_name(event, name != nullptr ? name : vek_state_get_device_name(state));
            break;
        }
    }
    // A body that could not be written in full is not sent. Either failure goes back to the
    // caller, which keeps the flag set for another try.
    if (err == VEL_ERR_SUCCESS) {
        err = pgcp2_server_client_send_event(entry->slot, event);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error sending message to client %d: %s\n", fn, index,
                s->error(err));
    }
    return err;
}

// --- Looking in -------------------------------------------------------------------------------

const char* vek_server_message_to_string(vek_server_message kind) {
    return kind < VEK_SERVER_MESSAGE_COUNT ? kKinds[kind].name : "?";
}

const vek_server_client* vek_server_get_client(const vek_server* s, uint32_t index) {
    // An index in range gives an entry even when no window holds it; its null slot tells.
    return s != nullptr && index < VEK_SERVER_MAX_CLIENTS ? &s->clients[index] : nullptr;
}

vel_error_t vek_server_get_address(const vek_server* s, vel_sockaddr* out) {
    if (s == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!vel_socket_is_valid(s->socket)) {
        return VEL_ERR_NOTCONN;
    }
    // Asked of the socket rather than remembered from vek_server_initialise, so it is the address
    // the system actually bound.
    return vel_socket_get_name(s->socket, out);
}

bool vek_server_update_timer_running(const vek_server* s) {
    // False again once client_update has found nothing pending, or after vek_server_terminate.
    return s != nullptr && static_cast<bool>(s->update_timer);
}

// --- The manager's part -----------------------------------------------------------------------

vek_server_part::vek_server_part(vek_server* server) : server_(server) {}

vek_server_part::~vek_server_part() {
    vek_server_delete(server_);
}

vel_error_t vek_server_part::initialise(const vel_sockaddr& address) {
    return vek_server_initialise(server_, &address);
}

void vek_server_part::terminate() {
    vek_server_terminate(server_);
}

void vek_server_part::set_client_changes(vek_server_message kind, vek_server_client* requester) {
    vek_server_set_client_changes(server_, kind, requester);
}

void vek_server_part::set_sleeping(bool asleep) {
    vek_server_set_sleeping(server_, asleep);
}

vel_error_t vek_server_part_new(vek_manager* manager, std::unique_ptr<vek_gui_server>* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The server is only made here; it serves nothing until initialise is called on the part.
    vek_server* server = vek_server_new(vek_manager_get_env(manager), manager);
    if (server == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    out->reset(new (std::nothrow) vek_server_part(server));
    if (!*out) {
        // With no part to own the server, it has to be deleted here. `out` is then empty, whereas
        // a failure to make the server leaves it as it was.
        vek_server_delete(server);
        return VEL_ERR_NOMEMORY;
    }
    return VEL_ERR_SUCCESS;
}
