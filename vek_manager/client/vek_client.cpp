/*
 * Keeps one datagram conversation with a service: sends it a single request at a time and caches
 * the info, options, state and name it reports. An owner creates the client, initialises its
 * socket, connects, and then calls vek_client_process repeatedly to run the link. What the link
 * finds comes back through on_link_event, which updates the shared vek_client struct first and
 * calls the owner's callback afterwards, so the getters already show the new values inside the
 * callback. A cached record is announced only when it differs from the one held, and leaving the
 * connected state drops them all.
 */
#include "vek_manager/client/vek_client.h"

#include <cstring>
#include <new>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_log.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/base/vekp_codec.h"

namespace {

// Bits of vek_client::have. With all four records received it reads 0x01 | 0x02 | 0x04 | 0x10 =
// 0x17.
enum : uint32_t {
    HAVE_INFO = 0x01,
    HAVE_OPTIONS = 0x02,
    HAVE_STATE = 0x04,
    HAVE_NAME = 0x10,
};

}  // namespace

// The link's context points back at this struct once vek_client_init has run, so it must stay at
// one address until vek_client_delete. It owns the link and the socket; env and context are
// borrowed and are not released with it.
struct vek_client {
    vel_env* env;
    uint32_t api;
    vel_socket_t socket;
    pgcp2_client2* link;
    void* context;
    pgcp2_client2_request* pending;  // the one request in flight
    // Result of the last finished request. It is not reset when a new request goes out, so it
    // speaks of the new one only after REQUEST_COMPLETED.
    vel_error_t last_result;
    // Raw protocol status behind last_result. Set to 0 when a request is sent, and also written by
    // a Connect reply.
    uint16_t last_reply_status;
    // The state last announced to the owner. It can trail the link's own state while the callbacks
    // of a lost connection run; vek_client_get_link_state asks the link directly.
    vek_connection_state_t connection_state;
    vek_client_event_fn event_cb;
    // Says which of the records below hold something the service sent; the getters go by these
    // bits and never by the contents.
    uint32_t have;
    vek_info info;
    vek_options options;
    vek_state state;
    char name[VEK_DEVICE_NAME_SIZE];
    // What the reply to the last request said of the state, kept apart from
    // `state`, which events overwrite: a caller judging its own change must
    // not read a later event's state, nor an earlier one where the reply
    // carried none. Cleared when a request goes out.
    bool have_reply_state;
    vek_state reply_state;
};

namespace {

_vel_log* log_of(const vek_client* c) { return c->env != nullptr ? c->env->log : nullptr; }

// The callback runs in the middle of the update, and several callers go on using the client once
// it returns, so a callback must not delete the client.
void tell(vek_client* c, vek_client_event_t event) {
    if (c->event_cb != nullptr) {
        c->event_cb(c, event);
    }
}

// strncmp stops at the terminator, so leftover bytes behind a shorter text do not count as a
// difference.
bool same_text(const char* a, const char* b, size_t size) { return std::strncmp(a, b, size) == 0; }

// Field by field: the records' padding is not part of what they say.
bool same_state(const vek_state& a, const vek_state& b) {
    // A field added to vek_state has to be added here too: store_state returns early on equal
    // states, so a change in a field left out would be neither announced nor stored. For example,
    // settings_not_saved going from 0 to 1 with all else equal gives exactly one STATE_CHANGED.
    return vek_config_compare(&a.config, &b.config) == 0 &&
           a.config_lock_flags == b.config_lock_flags && a.system_error == b.system_error &&
           a.recovering == b.recovering && a.settings_not_saved == b.settings_not_saved &&
           a.derived.link_up == b.derived.link_up &&
           vek_derived_config_is_equal(&a.derived, &b.derived) &&
           same_text(a.device_name, b.device_name, sizeof a.device_name) &&
           a.garvel_lock_status == b.garvel_lock_status &&
           a.kvr_enrolled_status == b.kvr_enrolled_status &&
           a.kvr_connected_status == b.kvr_connected_status &&
           same_text(a.kvr_domain_name, b.kvr_domain_name, sizeof a.kvr_domain_name) &&
           same_text(a.kvr_hostname, b.kvr_hostname, sizeof a.kvr_hostname) &&
           a.kvr_ip_address == b.kvr_ip_address &&
           a.kvr_allow_config_status == b.kvr_allow_config_status;
}

bool same_info(const vek_info& a, const vek_info& b) {
    return a.api == b.api && a.version.major == b.version.major &&
           a.version.minor == b.version.minor && a.version.patch == b.version.patch &&
           a.version.build == b.version.build &&
           same_text(a.version.suffix, b.version.suffix, sizeof a.version.suffix) &&
           a.dynamic_config_flags == b.dynamic_config_flags;
}

// Shared by state events and by replies that carry a state, so a reply and a following event with
// the same content lead to one STATE_CHANGED between them.
void store_state(vek_client* c, const vek_state& state) {
    if ((c->have & HAVE_STATE) != 0 && same_state(c->state, state)) {
        return;
    }
    c->state = state;
    c->have |= HAVE_STATE;
    tell(c, VEK_CLIENT_EVENT_STATE_CHANGED);
}

// The request in flight is over, with its result.
void finish_pending(vek_client* c, vel_error_t result) {
    // Cleared before the callback, so that the owner may start its next request from within
    // REQUEST_COMPLETED; with the slot still set, that request would be refused with INVALIDSTATE.
    c->pending = nullptr;
    c->last_result = result;
    tell(c, VEK_CLIENT_EVENT_REQUEST_COMPLETED);
}

// Folds the link's states into those the owner sees: a link still saying goodbye already counts as
// disconnected, and a state not named here becomes NONE.
vek_connection_state_t connection_state_of(int link_state) {
    switch (link_state) {
        case PELIX_CLIENT_STATE_DISCONNECTED:
        case PELIX_CLIENT_STATE_DISCONNECTING:
            return VEK_CONNECTION_STATE_DISCONNECTED;
        case PELIX_CLIENT_STATE_CONNECTING:
            return VEK_CONNECTION_STATE_CONNECTING;
        case PELIX_CLIENT_STATE_CONNECTED:
            return VEK_CONNECTION_STATE_CONNECTED;
        default:
            return VEK_CONNECTION_STATE_NONE;
    }
}

// Drops one cached record and announces it, but stays silent when the record was not held: a
// connection attempt that fails before any record arrived causes no such events.
void forget(vek_client* c, uint32_t flag, vek_client_event_t event) {
    if ((c->have & flag) == 0) {
        return;
    }
    // The bit goes before the callback, so the matching getter already returns null (or an empty
    // name) when the owner asks.
    c->have &= ~flag;
    switch (flag) {
        case HAVE_INFO:
            c->info = vek_info{};
            break;
        case HAVE_OPTIONS:
            c->options = vek_options{};
            break;
        case HAVE_STATE:
            c->state = vek_state{};
            break;
        // Stands for HAVE_NAME. A new flag needs a case of its own, or forgetting it would wipe
        // the name instead.
        default:
            std::memset(c->name, 0, sizeof c->name);
            break;
    }
    tell(c, event);
}

// Handles both directions of a state change. Entering CONNECTED announces the connection and then
// the info from the Connect reply; any other state ends the pending request and empties the cache.
void on_connection_change(vek_client* c, const pgcp2_client2_event* event) {
    const int link_state = pgcp2_client2_get_state(c->link);
    const pgcp2_message* reply = event->message;
    // Done before the link state is looked at, so the status of a Connect that was refused is kept
    // as well.
    if (reply != nullptr &&
        pgcp2_head_get_opcode(pgcp2_message_get_const_head(reply)) == PGCP2_OPCODE_CONNECT) {
        c->last_reply_status = pgcp2_head_get_status(pgcp2_message_get_const_head(reply));
    }
    if (link_state == PELIX_CLIENT_STATE_CONNECTED) {
        if (c->connection_state != VEK_CONNECTION_STATE_CONNECTED) {
            c->connection_state = VEK_CONNECTION_STATE_CONNECTED;
            tell(c, VEK_CLIENT_EVENT_CONNECTION_CHANGED);
        }
        const pgcp2_message* m = event->message;
        if (m != nullptr &&
            pgcp2_head_get_opcode(pgcp2_message_get_const_head(m)) == PGCP2_OPCODE_CONNECT) {
            vek_info info{};
            // A Connect reply whose body does not read still leaves the client connected, only
            // without info. After a lost connection the info was forgotten, so the same info is
            // announced again on reconnecting.
            if (vekp_read_info(m, &info) == VEL_ERR_SUCCESS &&
                ((c->have & HAVE_INFO) == 0 || !same_info(c->info, info))) {
                c->info = info;
                c->have |= HAVE_INFO;
                tell(c, VEK_CLIENT_EVENT_INFO_CHANGED);
            }
        }
        return;
    }
    // Out of CONNECTED by any way (refused, silent, "Not connected", a failed
    // send): the link has failed the request in flight already; a request
    // still held here would refuse every later one.
    if (c->pending != nullptr) {
        pgcp2_client2_request_cancel(c->pending);
        // A change that carries no error of its own is reported as NOTCONN, so that a request cut
        // off by the lost connection cannot end as SUCCESS.
        finish_pending(c, event->error != VEL_ERR_SUCCESS ? event->error : VEL_ERR_NOTCONN);
    }
    forget(c, HAVE_INFO, VEK_CLIENT_EVENT_INFO_CHANGED);
    forget(c, HAVE_OPTIONS, VEK_CLIENT_EVENT_OPTIONS_CHANGED);
    forget(c, HAVE_NAME, VEK_CLIENT_EVENT_NAME_CHANGED);
    forget(c, HAVE_STATE, VEK_CLIENT_EVENT_STATE_CHANGED);
    // The connection state is changed last, so callbacks for the request and the forgotten records
    // still see the old one. After a "Not connected" reply the owner hears REQUEST_COMPLETED,
    // INFO, OPTIONS, NAME and STATE while the getter says CONNECTED, then CONNECTION_CHANGED with
    // CONNECTING.
    const vek_connection_state_t now = connection_state_of(link_state);
    if (now != c->connection_state) {
        c->connection_state = now;
        tell(c, VEK_CLIENT_EVENT_CONNECTION_CHANGED);
    }
}

void on_response(vek_client* c, const pgcp2_client2_event* event) {
    const pgcp2_message* m = event->message;
    const pgcp2_head* head = pgcp2_message_get_const_head(m);
    const uint16_t status = pgcp2_head_get_status(head);
    const uint16_t opcode = pgcp2_head_get_opcode(head);
    // Set before any callback below, so the owner finds the result ready. Status 0x102, for
    // instance, becomes VEL_ERR_INVALIDSTATE.
    c->last_result = vekp_status_to_vel_error(status);
    c->last_reply_status = status;
    // These are the two replies read for a state. For other opcodes only the status counts.
    if (opcode == VEKP_OPCODE_SET_CONFIG || opcode == VEKP_OPCODE_CLEAR_SYSTEM_ERROR) {
        const char* what =
            opcode == VEKP_OPCODE_SET_CONFIG ? "SET_CONFIG" : "CLEAR_SYSTEM_ERROR";
        if (status != PGCP2_STATUS_RESPONSE) {
            vel_log(log_of(c), VEL_LOGLEVEL_NOTICE, "%s: %s response status=%s\n", __func__, what,
                    vekp_status_to_string(status));
        }
        // The state in a refusal is the service's state all the same.
        vek_state state{};
        // A body that is missing or does not read is no failure of the request: the status alone
        // decides the result, and the cached state stays as the last event left it.
        const bool read = vekp_read_state(m, &state) == VEL_ERR_SUCCESS;
        // Only the reply to the request in flight speaks of its change.
        if (event->request != nullptr && event->request == c->pending) {
            // Stored before store_state runs, so a STATE_CHANGED callback can already read the
            // reply's own state.
            c->have_reply_state = read;
            c->reply_state = read ? state : vek_state{};
        }
        if (read) {
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: %s: state is now:\n", __func__, what);
            vek_log_state(log_of(c), VEL_LOGLEVEL_DEBUG, "  ", &state);
            store_state(c, state);
        } else {
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: %s: the reply carried no state\n", __func__,
                    what);
        }
    }
    // Completion comes after the state was stored, so the owner hears STATE_CHANGED first and
    // REQUEST_COMPLETED second. Until then pending is still set and a new request from the
    // STATE_CHANGED callback is refused. A reply that does not belong to the pending request
    // completes nothing.
    if (event->request != nullptr && event->request == c->pending) {
        c->pending = nullptr;
        tell(c, VEK_CLIENT_EVENT_REQUEST_COMPLETED);
    }
}

// Takes in the records the service sends unasked. One that does not read is logged and dropped,
// leaving the cached record and its bit untouched; an unknown opcode is ignored.
void on_service_event(vek_client* c, const pgcp2_message* m) {
    char text[VEL_ERROR_MESSAGE_SIZE];
    switch (pgcp2_head_get_opcode(pgcp2_message_get_const_head(m))) {
        case VEKP_OPCODE_GET_OPTIONS: {
            vek_options options{};
            vel_error_t err = vekp_read_options(m, &options);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: Error reading options: %s\n",
                        __func__, vel_error_message(err, text));
                return;
            }
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: options are:\n", __func__);
            vek_log_options(log_of(c), VEL_LOGLEVEL_DEBUG, "  ", &options);
            if ((c->have & HAVE_OPTIONS) == 0 || !vek_options_equal(&c->options, &options)) {
                c->options = options;
                c->have |= HAVE_OPTIONS;
                tell(c, VEK_CLIENT_EVENT_OPTIONS_CHANGED);
            }
            return;
        }
        case VEKP_OPCODE_GET_STATE: {
            vek_state state{};
            vel_error_t err = vekp_read_state(m, &state);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: Error reading state: %s\n", __func__,
                        vel_error_message(err, text));
                return;
            }
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: state is:\n", __func__);
            vek_log_state(log_of(c), VEL_LOGLEVEL_DEBUG, "  ", &state);
            store_state(c, state);
            return;
        }
        case VEKP_OPCODE_GET_NAME: {
            // Starts zeroed because the memcmp below compares the whole buffer, including the
            // bytes after the terminator.
            char name[VEK_DEVICE_NAME_SIZE] = {};
            vel_error_t err = vekp_read_name(m, name);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: Error reading name: %s\n", __func__,
                        vel_error_message(err, text));
                return;
            }
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: name is: %s\n", __func__, name);
            if ((c->have & HAVE_NAME) == 0 || std::memcmp(c->name, name, sizeof name) != 0) {
                std::memcpy(c->name, name, sizeof name);
                c->have |= HAVE_NAME;
                tell(c, VEK_CLIENT_EVENT_NAME_CHANGED);
            }
            return;
        }
        default:
            return;
    }
}

// One event may carry several flags, and the order of the checks matters. The failed request is
// finished first, with the link's own error; the state change that may follow then finds pending
// empty and does not complete the request a second time.
void on_link_event(pgcp2_client2* link, const pgcp2_client2_event* event) {
    auto* c = static_cast<vek_client*>(pgcp2_client2_get_context(link));
    if (c == nullptr) {
        return;
    }
    if ((event->flags & PGCP2_CLIENT2_EVENT_REQUEST_FAILED) != 0 && event->request != nullptr &&
        event->request == c->pending) {
        char text[VEL_ERROR_MESSAGE_SIZE];
        vel_log(log_of(c), VEL_LOGLEVEL_NOTICE, "%s: request %p failed: %s\n", __func__,
                static_cast<void*>(event->request), vel_error_message(event->error, text));
        finish_pending(c, event->error);
    }
    if ((event->flags & PGCP2_CLIENT2_EVENT_STATE_CHANGED) != 0) {
        on_connection_change(c, event);
    }
    if ((event->flags & PGCP2_CLIENT2_EVENT_RESPONSE) != 0 && event->message != nullptr) {
        on_response(c, event);
    }
    if ((event->flags & PGCP2_CLIENT2_EVENT_EVENT) != 0 && event->message != nullptr) {
        on_service_event(c, event->message);
    }
}

// The service's own rule for a configuration from a window: no interface, an
// offered one, or the one in force while the machine lacks it; and values
// the options offer. Stricter here, a window without an interface chosen
// could change nothing that the service would take.
bool fits_options(const vek_client* c, const vek_config& config) {
    // With an option set that allows 8 channels at 48000 Hz, a configuration of 16 fails the value
    // check below; one whose address differs from both the offered ones and the current one fails
    // here. The caller turns either into VEL_ERR_INVALIDDATA.
    const uint8_t* mac = config.interface.mac_address;
    static const uint8_t kNone[VEK_MAC_ADDRESS_SIZE] = {};
    const bool known =
        std::memcmp(mac, kNone, sizeof kNone) == 0 ||
        vek_options_interface_with_mac_address(&c->options, mac) != nullptr ||
        ((c->have & HAVE_STATE) != 0 &&
         std::memcmp(mac, c->state.config.interface.mac_address, VEK_MAC_ADDRESS_SIZE) == 0);
    return known && vek_config_validate_values(&config, &c->options) != 0;
}

// Intervals are {seconds, microseconds}. The receive timeout spans ten keepalive intervals (30 s
// against 3 s), so a few lost keepalives do not end the connection.
pgcp2_client2_config link_config() {
    pgcp2_client2_config config{};
    config.connect_request = vek_client_init_connect_request;
    config.version = VEKP_PROTOCOL_VERSION;
    config.connect_retry_interval = vel_utime{2, 0};
    config.reconnect_interval = vel_utime{3, 0};
    config.keepalive_interval = vel_utime{3, 0};
    config.receive_timeout = vel_utime{30, 0};
    config.request_timeout = VEK_CLIENT_REQUEST_TIMEOUT;
    return config;
}

// Takes a slot, starts it with the opcode and lets `write` fill the body;
// then sends it as the pending request.
template <typename Write>
vel_error_t send_request(vek_client* c, uint16_t opcode, Write&& write) {
    // The caller has checked that nothing is pending. Once a slot is allocated, each failing path
    // below cancels it, so it is not held for a request that never goes out. `write` runs before
    // this returns, which is why the callers' lambdas may capture by reference.
    pgcp2_client2_request* slot = nullptr;
    // Being connected is left to the link to check: a request made while still connecting comes
    // back from here or from the send as VEL_ERR_NOTCONN.
    vel_error_t err = pgcp2_client2_allocate_request(c->link, &slot);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    pgcp2_message* m = pgcp2_client2_request_get_message(slot);
    err = pgcp2_message_init_request(m, VEKP_PROTOCOL_VERSION, opcode);
    if (err == VEL_ERR_SUCCESS) {
        err = write(m);
    }
    if (err != VEL_ERR_SUCCESS) {
        pgcp2_client2_request_cancel(slot);
        return err;
    }
    // Set before the send, so that an event the link raised for this slot during the send would
    // already match the pending request.
    c->pending = slot;
    err = pgcp2_client2_request_send(slot);
    if (err != VEL_ERR_SUCCESS) {
        pgcp2_client2_request_cancel(slot);
        // The caller learns of this failure from the return value alone; no REQUEST_COMPLETED is
        // announced here and last_result keeps its earlier value.
        c->pending = nullptr;
        return err;
    }
    // Reset only after a successful send: a request that could not go out leaves the previous
    // reply's status and state readable.
    c->last_reply_status = 0;
    c->have_reply_state = false;
    c->reply_state = vek_state{};
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s: Sent request, request id is %p\n", __func__,
            static_cast<void*>(slot));
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- Creation and connection ------------------------------------------------------------------

vel_error_t vek_client_env_setup(vel_env** out) {
    vel_error_t err = vel_env_setup_all(out);
    // The client logs full options and states at DEBUG, and refused or failed requests at NOTICE,
    // so this threshold keeps the dumps off standard error. Failing to set it does not fail the
    // setup.
    if (err == VEL_ERR_SUCCESS && *out != nullptr && (*out)->log != nullptr) {
        (void)vel_log_set_threshold((*out)->log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_NOTICE);
    }
    return err;
}

vel_error_t vek_client_new_coreaudio(vel_env* env, vek_client** out) {
    return vek_client_new_for_api(env, out, VEK_API_MAC_OS_X);
}

vel_error_t vek_client_new_coreaudio_vel_event(vel_env* env, bool event_loop_timing,
                                               vek_client** out) {
    return vek_client_new_for_api_vel_event(env, event_loop_timing, out, VEK_API_MAC_OS_X);
}

vel_error_t vek_client_new_for_api(vel_env* env, vek_client** out, uint32_t api) {
    return vek_client_new_for_api_vel_event(env, false, out, api);
}

// The other creating functions end up here. The out pointer is nulled before anything can fail, so
// after an error the caller holds null and has nothing to delete.
vel_error_t vek_client_new_for_api_vel_event(vel_env* env, bool event_loop_timing,
                                             vek_client** out, uint32_t api) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    vek_client* c = vek_client_new(env, event_loop_timing);
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    vel_sockaddr service{};
    vel_error_t err =
        vel_sockaddr_init(&service, VEL_AF_INET, "127.0.0.1", VEK_CLIENT_SERVICE_PORT);
    if (err == VEL_ERR_SUCCESS) {
        err = vek_client_init(c, api, &service);
    }
    if (err != VEL_ERR_SUCCESS) {
        // Also right for a client whose init failed halfway, since it releases the link, the
        // socket and the struct together.
        vek_client_delete(c);
        return err;
    }
    *out = c;
    return VEL_ERR_SUCCESS;
}

// Makes the client and its link but opens no socket; vek_client_init has to follow before
// connecting. Returns null when either allocation fails.
vek_client* vek_client_new(vel_env* env, bool event_loop_timing) {
    auto* c = new (std::nothrow) vek_client{};
    if (c == nullptr) {
        return nullptr;
    }
    c->env = env;
    // The zeroed struct would otherwise hold 0, which is a usable descriptor on POSIX systems:
    // init would take the client for initialised, and delete would close a socket that is not its
    // own.
    c->socket = VEL_SOCKET_INVALID;
    c->link = pgcp2_client2_new(env, event_loop_timing, PGCP2_HEAD_TYPE_2, true);
    if (c->link == nullptr) {
        delete c;
        return nullptr;
    }
    return c;
}

vel_error_t vek_client_init(vek_client* client, uint32_t api, const vel_sockaddr* address) {
    if (client == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A client is initialised once; a second call is refused, since it would overwrite the open
    // socket.
    if (vel_socket_is_valid(client->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    client->api = api;
    vel_error_t err = vel_socket_connect_datagram(&client->socket, address);
    if (err == VEL_ERR_SUCCESS) {
        // Non-blocking because vek_client_process is called on the owner's main thread, which must
        // not wait for a datagram.
        err = vel_socket_set_blocking(client->socket, 0);
        if (err != VEL_ERR_SUCCESS) {
            (void)vel_socket_close(&client->socket);  // the error to report is the first one
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Both are in place before vek_client_connect starts the link: building the Connect request
    // finds the client, and its api, through this context.
    pgcp2_client2_set_context(client->link, client);
    pgcp2_client2_set_event_cb(client->link, on_link_event);
    return VEL_ERR_SUCCESS;
}

void vek_client_delete(vek_client* client) {
    if (client == nullptr) {
        return;
    }
    // The link was handed the socket by vek_client_connect, so it goes first and never outlives
    // it. No REQUEST_COMPLETED is announced here for a request still pending.
    pgcp2_client2_delete(client->link);
    (void)vel_socket_close(&client->socket);  // nothing left to tell of a failed close
    delete client;
}

vel_error_t vek_client_connect(vek_client* client) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_sockaddr local{};
    vel_error_t err = vel_socket_get_name(client->socket, &local);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The local port serves as the instance number beside an empty id, so clients on one machine
    // with different ports tell themselves apart. It is known only after init has connected the
    // socket.
    const pelix_instance_id identity{pelix_id64{}, vel_sockaddr_port(&local)};
    const pgcp2_client2_config config = link_config();
    err = pgcp2_client2_initialise(client->link, &identity, client->socket, nullptr, &config);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const vek_connection_state_t now = connection_state_of(pgcp2_client2_get_state(client->link));
    // Compared with what was last announced, so the owner is not told twice if an event during
    // initialise already recorded this state. Success means only that connecting has begun;
    // CONNECTED comes later, through vek_client_process.
    if (now != client->connection_state) {
        client->connection_state = now;
        tell(client, VEK_CLIENT_EVENT_CONNECTION_CHANGED);
    }
    return VEL_ERR_SUCCESS;
}

// Unlike the request functions it accepts a null client as nothing to do. With a request pending
// it refuses; the owner waits for completion or cancels first.
vel_error_t vek_client_disconnect(vek_client* client) {
    if (client == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    if (client->pending != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    pgcp2_client2_terminate(client->link);
    return VEL_ERR_SUCCESS;
}

// Called by the link through link_config whenever it needs a Connect, so reconnecting sends the
// same api without the owner's help.
vel_error_t vek_client_init_connect_request(pgcp2_client2* link, pgcp2_message* message) {
    auto* c = static_cast<vek_client*>(pgcp2_client2_get_context(link));
    if (c == nullptr || message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err =
        pgcp2_message_init_request(message, VEKP_PROTOCOL_VERSION, PGCP2_OPCODE_CONNECT);
    if (err == VEL_ERR_SUCCESS) {
        err = vekp_write_connect_request(message, static_cast<vek_api>(c->api));
    }
    return err;
}

// --- Processing -------------------------------------------------------------------------------

vel_error_t vek_client_process(vek_client* client, vel_utime* next_action) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Must be called when the socket has input and also when the link's next action is due, since
    // retries, keepalives and timeouts run from here. Owner callbacks are made during this call,
    // on its thread.
    return pgcp2_client2_process(client->link, next_action);
}

vel_error_t vek_client_get_next_action_time(const vek_client* client, vel_utime* out) {
    // With no client there is no action to wait for: the time is zeroed and the call succeeds,
    // provided there is somewhere to write it.
    if (client == nullptr) {
        if (out != nullptr) {
            *out = vel_utime{};
        }
        return out != nullptr ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDPARAMETER;
    }
    return pgcp2_client2_get_next_action_time(client->link, out);
}

vel_socket_t vek_client_get_socket(const vek_client* client) {
    return client != nullptr ? client->socket : VEL_SOCKET_INVALID;
}

vek_connection_state_t vek_client_get_connection_state(const vek_client* client) {
    return client != nullptr ? client->connection_state : VEK_CONNECTION_STATE_NONE;
}

int vek_client_get_link_state(const vek_client* client) {
    return client != nullptr ? pgcp2_client2_get_state(client->link) : PELIX_CLIENT_STATE_NONE;
}

vek_client_event_fn vek_client_get_event_cb(const vek_client* client) {
    return client != nullptr ? client->event_cb : nullptr;
}
void vek_client_set_event_cb(vek_client* client, vek_client_event_fn fn) {
    if (client != nullptr) {
        client->event_cb = fn;
    }
}
void* vek_client_get_context(const vek_client* client) {
    return client != nullptr ? client->context : nullptr;
}
void vek_client_set_context(vek_client* client, void* context) {
    if (client != nullptr) {
        client->context = context;
    }
}

// --- Requests ---------------------------------------------------------------------------------

vel_error_t vek_client_set_system_config(vek_client* client, const vek_config* config) {
    // Tested before the arguments, so a null configuration passed while a request is pending gives
    // INVALIDSTATE, not INVALIDPARAMETER.
    if (client != nullptr && client->pending != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (client == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Without the option set there is nothing to judge the configuration against. The state is not
    // required.
    if ((client->have & HAVE_OPTIONS) == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (!fits_options(client, *config)) {
        return VEL_ERR_INVALIDDATA;
    }
    return send_request(client, VEKP_OPCODE_SET_CONFIG, [&](pgcp2_message* m) {
        vel_log(log_of(client), VEL_LOGLEVEL_DEBUG,
                "vek_client_set_system_config: Sending SET CONFIG request with config:\n");
        vek_log_config(log_of(client), VEL_LOGLEVEL_DEBUG, "  ", config);
        return vekp_write_config(m, config, nullptr);
    });
}

vel_error_t vek_client_set_name(vek_client* client, const char* name) {
    if (client != nullptr && client->pending != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (client == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A name can be replaced only after the service has reported one on this connection.
    if ((client->have & HAVE_NAME) == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    return send_request(client, VEKP_OPCODE_SET_NAME, [&](pgcp2_message* m) {
        vel_log(log_of(client), VEL_LOGLEVEL_DEBUG,
                "vek_client_set_name: Sending SET NAME request with name %s:\n", name);
        return vekp_write_name(m, name);
    });
}

vel_error_t vek_client_do_throttle_action(vek_client* client, uint16_t code) {
    if (client != nullptr && client->pending != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Code 0 is refused here, before a slot is taken; other codes go to the service as they are.
    if (client == nullptr || code == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return send_request(client, VEKP_OPCODE_DO_THROTTLE_ACTION, [&](pgcp2_message* m) {
        vel_log(log_of(client), VEL_LOGLEVEL_DEBUG,
                "vek_client_do_throttle_action: Sending SET ACTION request with action %d:\n",
                code);
        return vekp_write_throttle_action(m, code);
    });
}

// For requests whose opcode says everything. The body stays empty, and the opcode is not checked.
vel_error_t vek_client_send_plain_request(vek_client* client, uint16_t opcode) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (client->pending != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    return send_request(client, opcode, [&](pgcp2_message*) {
        vel_log(log_of(client), VEL_LOGLEVEL_DEBUG,
                "vek_client_send_plain_request: Sending opcode %X request no config\n", opcode);
        return VEL_ERR_SUCCESS;
    });
}

vel_error_t vek_client_clear_system_error(vek_client* client) {
    return vek_client_send_plain_request(client, VEKP_OPCODE_CLEAR_SYSTEM_ERROR);
}

vel_error_t vek_client_clear_domain_credentials(vek_client* client) {
    return vek_client_send_plain_request(client, VEKP_OPCODE_CLEAR_DOMAIN_CREDENTIALS);
}

bool vek_client_has_pending_request(const vek_client* client) {
    return client != nullptr && client->pending != nullptr;
}

// Ends the request silently: no REQUEST_COMPLETED follows from here and last_result is unchanged,
// so the caller must do its own tidying up. The client can take a new request straight away.
void vek_client_cancel_request(vek_client* client) {
    if (client != nullptr && client->pending != nullptr) {
        pgcp2_client2_request_cancel(client->pending);
        client->pending = nullptr;
    }
}

vel_error_t vek_client_get_last_request_result(const vek_client* client) {
    return client != nullptr ? client->last_result : VEL_ERR_SUCCESS;
}

uint16_t vek_client_get_last_reply_status(const vek_client* client) {
    return client != nullptr ? client->last_reply_status : 0;
}

// Null before the first reply, while a request is in flight, and when the last reply carried no
// readable state. Use it rather than the cached state to judge one's own change: if the reply says
// 4 channels and a later event 8, this still says 4.
const vek_state* vek_client_get_last_reply_state(const vek_client* client) {
    return client != nullptr && client->have_reply_state ? &client->reply_state : nullptr;
}

// --- Cached records ---------------------------------------------------------------------------

bool vek_client_has_system_info(const vek_client* client) {
    return client != nullptr && (client->have & HAVE_INFO) != 0;
}
const vek_info* vek_client_get_system_info(const vek_client* client) {
    return vek_client_has_system_info(client) ? &client->info : nullptr;
}
bool vek_client_has_system_options(const vek_client* client) {
    return client != nullptr && (client->have & HAVE_OPTIONS) != 0;
}
const vek_options* vek_client_get_system_options(const vek_client* client) {
    return vek_client_has_system_options(client) ? &client->options : nullptr;
}
bool vek_client_has_system_state(const vek_client* client) {
    return client != nullptr && (client->have & HAVE_STATE) != 0;
}
// Points into the client, and the contents change as later events are processed. Copy what must
// outlast the next vek_client_process call.
const vek_state* vek_client_get_system_state(const vek_client* client) {
    return vek_client_has_system_state(client) ? &client->state : nullptr;
}
bool vek_client_has_name(const vek_client* client) {
    return client != nullptr && (client->have & HAVE_NAME) != 0;
}
// Gives an empty string rather than null, so the result can be printed as it is;
// vek_client_has_name tells a missing name from an empty one.
const char* vek_client_get_name(const vek_client* client) {
    return vek_client_has_name(client) ? client->name : "";
}
