// The local connection: one connected UDP socket to the control-and-
// monitoring server, its four states and their timers, the Connect
// exchange with its version fall-back, keepalives, and the dispatch of what
// the server sends to the waiting request or to the client.
#include <cstdlib>
#include <cstring>

#include "halvex/halvex_client_internal.h"
#include "platform/vel_dns.h"
#include "platform/vel_util.h"

namespace {

// Both delays matter to an auto-connecting client alone, since rearm does nothing for a manual
// connection. With a silent server they add up: the attempt is given up after 2 s and the next
// starts 5 s later, so attempts come about 7 s apart. A refused port ends the attempt at once and
// leaves just the 5 s.
constexpr int64_t kConnectingTimeout = 2;  // seconds without a Connect answer
constexpr int64_t kReconnectDelay = 5;     // seconds before the next attempt
// A manual connection announces 0 instead. The number is fixed and does not follow
// config.keepalive_interval, which sets how often keepalives really go out.
constexpr uint16_t kConnectKeepalive = 10;  // what an auto-connecting client announces

_vel_log* log_of(const halvex_client_local* local) {
    return local->env != nullptr ? local->env->log : nullptr;
}

vel_event_loop* loop_of(const halvex_client_local* local) {
    return local->env != nullptr ? local->env->event_loop : nullptr;
}

const char* error_text(halvex_client_local* local, vel_error_t error) {
    return vel_error_message(error, local->errbuf);
}

// The length to send is taken from the message's own head, so the head must be complete before
// send_raw runs. The copy through memcpy avoids an unaligned read from the byte buffer.
uint16_t request_size(const uint8_t* request) {
    uint16_t size;
    std::memcpy(&size, request + HALVEX_IPC_OFFSET_SIZE, sizeof size);
    return size;
}

uint16_t request_opcode(const uint8_t* request) {
    uint16_t opcode;
    std::memcpy(&opcode, request + HALVEX_IPC_OFFSET_OPCODE, sizeof opcode);
    return opcode;
}

// A request without a sequence number takes the next one; 0 is never used.
uint16_t assign_seqnum(halvex_client_local* local, uint8_t* request) {
    uint16_t seq;
    std::memcpy(&seq, request + HALVEX_IPC_OFFSET_SEQNUM, sizeof seq);
    if (seq == 0) {
        // The counter wraps past zero: once 65535 has been handed out the cast stores 0, and the
        // next call turns that into 1. A new connection record starts from the same zero, so its
        // first request carries 1. Zero must stay out of use because it marks a request that has
        // no number yet.
        seq = local->next_seqnum != 0 ? local->next_seqnum : 1;
        local->next_seqnum = static_cast<uint16_t>(seq + 1);
        std::memcpy(request + HALVEX_IPC_OFFSET_SEQNUM, &seq, sizeof seq);
    }
    return seq;
}

// The socket is connected, so no address is passed. Nothing here checks the state or the sequence
// number; callers run assign_seqnum first, as handle_response could not match the answer
// otherwise.
vel_error_t send_raw(halvex_client_local* local, const uint8_t* request) {
    size_t length = request_size(request);
    return vel_socket_send(local->socket, request, &length);
}

// Clearing in_use is what stops handle_response from matching a late answer; the old seqnum and
// opcode stay behind and mean nothing from then on. The same slot serves the Connect request first
// and the keepalives afterwards.
void free_connection_request(halvex_client_local* local) {
    local->connection_request.in_use = 0;
    local->connection_request.handler = nullptr;
}

vel_utime seconds(int64_t s) {
    return vel_utime{s, 0};
}

// --- Timers and deadlines ---

void stop_timers(halvex_client_local* local) {
    // Testing one timer covers both: halvex_client_local_new allocates the keepalive timer first
    // and drops the whole record if either allocation fails, so a connection timer implies a
    // keepalive timer.
    if (local->connection_timer != nullptr) {
        vel_timer_event_stop(local->connection_timer);
        vel_timer_event_stop(local->keepalive_timer);
    }
    local->connection_deadline = vel_utime{0, 0};
    local->keepalive_deadline = vel_utime{0, 0};
}

// Restarts one of the two waits from the present moment, using the event-loop timer if there is
// one and an absolute deadline otherwise. A manual connection has no timed behaviour at all, and a
// zero interval means that the current state does not use this wait; in both cases nothing is
// touched, not even a deadline already set.
void rearm(halvex_client_local* local, vel_timer_event* timer, const vel_utime& interval,
           vel_utime* deadline, const char* function) {
    if (local->auto_connect == 0) {
        vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: finished (manually connected)\n", function);
        return;
    }
    if (vel_utime_is_zero(interval)) {
        vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: finished (no timeout interval)\n", function);
        return;
    }
    if (timer != nullptr) {
        // A live timer and a positive interval: nothing left to refuse.
        (void)vel_timer_event_update_recurring(timer, nullptr, &interval);
        vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: finished (updated recurring timer to %lu.%06lu)\n",
                function, static_cast<unsigned long>(interval.seconds),
                static_cast<unsigned long>(interval.microseconds));
        return;
    }
    // The deadline is absolute and on the timing clock that process_actions reads too. At 100.25
    // with an interval of 5 s it becomes 105.25, and process_actions acts on the first call after
    // that moment.
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    *deadline = vel_utime_add(now, interval);
    vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: finished (next connection timeout is now %lu.%06lu\n",
            function, static_cast<unsigned long>(deadline->seconds),
            static_cast<unsigned long>(deadline->microseconds));
}

// Called on a state change and after valid traffic from the server, so in the connected state the
// wait measures how long the server has been silent.
void update_connection_timeout(halvex_client_local* local) {
    rearm(local, local->connection_timer, local->connection_interval, &local->connection_deadline,
          "halvex_client_local_update_connection_timeout");
}

// Called after a send that expects an answer, so that a keepalive goes out only once the client
// has been quiet for a whole interval.
void update_keepalive_send_time(halvex_client_local* local) {
    rearm(local, local->keepalive_timer, local->keepalive_interval, &local->keepalive_deadline,
          "halvex_client_local_update_keepalive_send_time");
}

// --- States ---

void to_state(halvex_client_local* local, halvex_client_state_t state, const char* operation,
              const char* reason, bool announce) {
    // Entering the present state again is a complete no-op: the timers keep running from their old
    // start and nobody is told. Code that wants a wait restarted has to call rearm's wrappers
    // itself.
    if (state == local->state) {
        return;
    }
    vel_log(log_of(local), VEL_LOGLEVEL_INFO, "%s(%s): %s->%s (%s)\n",
            "halvex_client_local_to_state_inner", halvex_str_or_null(operation),
            halvex_client_state_to_string(local->state), halvex_client_state_to_string(state),
            reason != nullptr ? reason : "???");
    halvex_client* client = local->client;
    // A change nobody hears of still moves the ready flags, so that they never
    // report a connection that has gone; the next announcement then carries
    // only what changed since.
    uint32_t unheard = 0;
    // A manual connection ignores the announce argument: reaching CONNECTED is always passed on as
    // quiet, and other changes just refresh the ready flags. Its owner learns the outcome through
    // the Connect handler instead. Returning here also leaves the timers and intervals alone.
    if (local->auto_connect == 0) {
        local->state = state;
        if (state == HALVEX_CLIENT_STATE_CONNECTED) {
            halvex_client_fire_connection_state_changed(client, true);
        } else {
            halvex_client_update_ready(client, &unheard);
        }
        return;
    }
    // Both waits belong to the state being left, so they are cancelled and zeroed before the new
    // state picks its own. Without this a keepalive deadline could outlive the connection, or the
    // 2 s Connect limit could cut off an established one.
    stop_timers(local);
    local->connection_interval = vel_utime{0, 0};
    local->keepalive_interval = vel_utime{0, 0};
    local->state = state;
    switch (state) {
        case HALVEX_CLIENT_STATE_CONNECTING:
            local->connection_interval = seconds(kConnectingTimeout);
            break;
        case HALVEX_CLIENT_STATE_CONNECTED:
            // Both values are whole seconds from the configuration. A keepalive_interval of 0
            // means that no keepalives are sent, and a keepalive_timeout of 0 that a silent server
            // is never given up.
            local->connection_interval = seconds(client->config.keepalive_timeout);
            local->keepalive_interval = seconds(client->config.keepalive_interval);
            break;
        case HALVEX_CLIENT_STATE_RECONNECT_PENDING:
            local->connection_interval = seconds(kReconnectDelay);
            break;
        default:
            break;
    }
    // In NO_CONNECTION the interval is still zero here, so the call returns without arming
    // anything and the timers stay stopped.
    update_connection_timeout(local);
    if (!vel_utime_is_zero(local->keepalive_interval)) {
        update_keepalive_send_time(local);
    }
    // The client is told last, when the state, intervals and timers already agree. A callback that
    // asks for the state or the next action time therefore gets the new values.
    if (announce) {
        halvex_client_fire_connection_state_changed(client, false);
    } else {
        halvex_client_update_ready(client, &unheard);
    }
}

// --- Socket ---

void socket_handler(int cause, int descriptor, vel_socket_event_type type, void* user);

// Closes without a Disconnect request and without calling sockets_changed_fn. The event loop has
// to let go of the descriptor before it is closed, because the system may hand the same number to
// the next socket that is opened.
void close_socket(halvex_client_local* local) {
    if (!vel_socket_is_valid(local->socket)) {
        return;
    }
    if (loop_of(local) != nullptr) {
        // Closing: a socket that was not registered has nothing to undo.
        (void)vel_event_loop_socket_update(loop_of(local), local->socket, VEL_SOCKET_EVENT_READ,
                                           nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    }
    vel_socket_close(&local->socket);
}

// Prepares what an attempt needs and can be repeated before each one. The address is completed in
// the client's own configuration, so a default filled in on the first attempt is still there for
// the later ones.
vel_error_t pre_connect(halvex_client_local* local) {
    halvex_client* client = local->client;
    if (!halvex_client_allocate_requests(client)) {
        return VEL_ERR_NOMEMORY;
    }
    vel_sockaddr& server = client->config.server_address;
    if (server.family == VEL_AF_UNSPEC) {
        vel_error_t err = vel_sockaddr_init_dns_datagram(&server, VEL_AF_INET, "127.0.0.1", "8900");
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: Unknown address %s port %s",
                    "halvex_client_pre_connect", "127.0.0.1", "8900");
            return err;
        }
    } else if (vel_sockaddr_port(&server) == 0) {
        vel_sockaddr_set_port(&server, HALVEX_CLIENT_DEFAULT_SERVER_PORT);
    }
    return VEL_ERR_SUCCESS;
}

// Opens the datagram socket and hooks it up for reading. Being connected, it takes datagrams from
// the server's address alone and can report a closed port as a read error, which on_socket_error
// relies on. On failure no socket is left open by this call, so a later attempt can start afresh.
vel_error_t open_socket(halvex_client_local* local, bool announce) {
    const char* fn = "halvex_client_local_open_socket";
    if (vel_socket_is_valid(local->socket)) {
        vel_log(log_of(local), VEL_LOGLEVEL_WARNING, "%s: Already connected", fn);
        return VEL_ERR_ISCONN;
    }
    vel_error_t err = vel_socket_connect_datagram(&local->socket, &local->client->config.server_address);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: Error initialising socket", fn);
        return err;
    }
    vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: opened halvex client socket %d\n", fn, local->socket);
    // Non-blocking, because process_sockets_inner tries a read on each call whether or not
    // something has arrived, and must go on to the channels and deadlines.
    if (vel_socket_set_blocking(local->socket, 0) != VEL_ERR_SUCCESS) {
        vel_log(log_of(local), VEL_LOGLEVEL_WARNING, "%s: Could not set halvex socket %d to blocking", fn,
                local->socket);
    }
    if (loop_of(local) != nullptr) {
        err = vel_event_loop_socket_update(loop_of(local), local->socket, VEL_SOCKET_EVENT_READ,
                                           socket_handler, local, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(local), VEL_LOGLEVEL_WARNING, "%s: Could not add Halvex socket %d to event loop: %s (%d)",
                    fn, local->socket, error_text(local, err), static_cast<int>(err));
            // Closed directly and not through close_socket: the registration was refused, so the
            // loop holds nothing to remove.
            vel_socket_close(&local->socket);
            return err;
        }
    } else {
        vel_log(log_of(local), VEL_LOGLEVEL_NOTICE,
                "%s: No event loop in env, assuming application is managing sockets", fn);
        // Without a loop the application waits on the descriptors itself and must pick up the new
        // one. A first attempt made by its own call passes announce as false; the timed reconnects
        // pass true, as the application could not know of those otherwise.
        if (announce && local->client->sockets_changed_fn != nullptr) {
            local->client->sockets_changed_fn(local->client);
        }
    }
    return VEL_ERR_SUCCESS;
}

// Builds the Connect request in the shared request buffer, sends it and records it in
// connection_request, which is where handle_response looks for the answer. The handler is kept for
// manual connections; an auto-connecting one passes null.
vel_error_t send_connect_request(halvex_client_local* local, halvex_client_response_fn handler) {
    // There is one slot, so a second Connect must wait until the first is freed. The version
    // fall-back in on_connect_response frees it before sending again for this reason.
    if (local->connection_request.in_use != 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    halvex_client* client = local->client;
    uint8_t* request = client->request_buffer;
    std::memset(request, 0, sizeof client->request_buffer);
    vel_error_t err = halvex_ipc_write_connect_request(request, sizeof client->request_buffer,
                                                       client->config.ipc_version, 0, client->config.name,
                                                       local->auto_connect != 0 ? kConnectKeepalive : 0);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The writer was given sequence number 0, which makes this take the next free one. The value
    // is kept because it must go into the handle as well.
    uint16_t seq = assign_seqnum(local, request);
    // A lost Connect request is not an error: the connection timeout ends the attempt.
    if (send_raw(local, request) != VEL_ERR_SUCCESS) {
        return VEL_ERR_SUCCESS;
    }
    update_keepalive_send_time(local);
    halvex_client_request& r = local->connection_request;
    r.in_use = 1;
    r.local = 1;
    r.seqnum = seq;
    r.opcode = HALVEX_IPC_OPCODE_CONNECT;
    r.handler = handler;
    return VEL_ERR_SUCCESS;
}

// One connection attempt.
vel_error_t connect_inner(halvex_client_local* local, bool announce, halvex_client_response_fn handler) {
    vel_error_t err = pre_connect(local);
    if (err == VEL_ERR_SUCCESS) {
        err = open_socket(local, announce);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = send_connect_request(local, handler);
    if (err != VEL_ERR_SUCCESS) {
        close_socket(local);
        return err;
    }
    // The state moves after the request is out, which for an auto-connecting client starts the 2 s
    // wait. On a reconnect this also replaces the 5 s wait of RECONNECT_PENDING.
    to_state(local, HALVEX_CLIENT_STATE_CONNECTING, "halvex_client_local_connect_inner", "Connecting",
             announce);
    return VEL_ERR_SUCCESS;
}

// The common end of a connection, whether by timeout, socket error, cancellation or shutdown. An
// auto-connecting client lands in RECONNECT_PENDING and tries again after 5 s; a manual one lands
// in NO_CONNECTION. The error argument reaches just the handler of a manual Connect request that
// is still outstanding, and then only if announce is set.
void disconnect_inner(halvex_client_local* local, bool send_disconnect, vel_error_t error, bool announce) {
    halvex_client* client = local->client;
    if (vel_socket_is_valid(local->socket)) {
        if (loop_of(local) != nullptr) {
            // Closing: a socket that was not registered has nothing to undo.
            (void)vel_event_loop_socket_update(loop_of(local), local->socket, VEL_SOCKET_EVENT_READ,
                                               nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE);
        }
        // Must come before the close, while the socket can still send. Building the Disconnect
        // overwrites the shared request buffer, so nothing prepared there earlier survives this
        // call.
        if (send_disconnect &&
            halvex_ipc_write_head_only(client->request_buffer, sizeof client->request_buffer,
                                       client->config.ipc_version, 0, HALVEX_IPC_OPCODE_DISCONNECT,
                                       HALVEX_IPC_STATUS_REQUEST) == VEL_ERR_SUCCESS) {
            assign_seqnum(local, client->request_buffer);
            send_raw(local, client->request_buffer);  // no answer is awaited
        }
        vel_socket_close(&local->socket);
        if (announce && client->sockets_changed_fn != nullptr) {
            client->sockets_changed_fn(client);
        }
    }
    // Runs even if no socket was open, and before the state moves: code called from here finds the
    // socket closed but still reads the old state.
    halvex_client_on_local_disconnected(client);
    if (local->auto_connect != 0) {
        // Freed before the change is announced, so that the next attempt finds the slot empty. An
        // outstanding keepalive is forgotten here too.
        free_connection_request(local);
        to_state(local, HALVEX_CLIENT_STATE_RECONNECT_PENDING, "halvex_client_local_disconnect_inner",
                 "auto-connection disconnected", announce);
        return;
    }
    halvex_client_response_fn handler =
        local->connection_request.in_use != 0 ? local->connection_request.handler : nullptr;
    to_state(local, HALVEX_CLIENT_STATE_NO_CONNECTION, "halvex_client_local_disconnect_inner",
             "manual connection disconnected", announce);
    // The handler hears of the failure when the state is already NO_CONNECTION, but its request
    // still occupies the slot. A new halvex_client_connect from inside the handler is therefore
    // refused; it has to wait until the handler has returned.
    if (announce && handler != nullptr) {
        handler(client, &local->connection_request, error);
    }
    free_connection_request(local);
}

// --- What the server sends ---

void look_up_interfaces(halvex_client* client, const char* function, bool* all_found) {
    *all_found = true;
    // Starting from zeroed entries means that skipped networks, and those after a failed lookup,
    // hold no interface left from an earlier set. The entries keep the positions of the networks:
    // network 2 fills interface 2 even if network 1 was skipped.
    std::memset(client->interfaces, 0, sizeof client->interfaces);
    for (uint16_t i = 0; i < client->networks.count && i < HALVEX_NETWORKS_MAX; ++i) {
        uint32_t index = client->networks.networks[i].interface_index;
        // A network without an interface index is passed over and does not count as a failure.
        if (index == 0) {
            continue;
        }
        vel_error_t err = vel_interface_get_by_index(&client->interfaces[i], index);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(halvex_client_log(client), VEL_LOGLEVEL_WARNING, "%s: Error initialising interfaces: %s",
                    function, halvex_client_error_text(client, err));
            *all_found = false;
            return;
        }
    }
}

// Copies what the server said about itself into the client and brings the channels up on its
// networks. It runs before the state becomes CONNECTED, so callbacks fired by that change see the
// new data. Problems with interfaces or channels are logged and do not stop the connection from
// completing.
void store_server_information(halvex_client* client, const uint8_t* datagram, size_t length) {
    halvex_ipc_connect_response_data data;
    halvex_ipc_read_connect_response_data(datagram, length, &data);
    client->server_flags = data.server_flags;
    client->server_version = data.server_version;
    client->server_build = data.server_build;
    std::memcpy(client->device_name, data.device_name, sizeof client->device_name);
    std::memcpy(client->dns_domain_name, data.dns_domain_name, sizeof client->dns_domain_name);
    client->instance_id = data.instance_id;
    client->networks = data.networks;
    halvex_channels_set_instance_id(client->channels, &client->instance_id);
    bool all_found = false;
    look_up_interfaces(client, "halvex_client_set_ipc_connect_response_data", &all_found);
    // The channels are left as they were if an interface is missing, although the names, version
    // and networks above have already been stored.
    if (!all_found) {
        return;
    }
    vel_error_t err = halvex_channels_initialise(client->channels);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(halvex_client_log(client), VEL_LOGLEVEL_WARNING, "%s: Error initialising channel sockets: %s",
                "halvex_client_set_ipc_connect_response_data", halvex_client_error_text(client, err));
    }
    halvex_channels_on_address_change(client->channels);
}

// Returns false when the Connect request went out again: the timeout is then not re-armed.
bool on_connect_response(halvex_client_local* local, halvex_client_request* matched,
                         const uint8_t* datagram, size_t length, const halvex_ipc_head& head) {
    halvex_client* client = local->client;
    const char* fn = "halvex_client_local_on_connect_response";
    uint16_t status = head.status & HALVEX_IPC_STATUS_CODE_MASK;
    halvex_client_response_fn handler = matched->handler;
    if (status == HALVEX_IPC_STATUS_RESPONSE) {
        // A Connect answer counts only for the connection's own slot. One that matched a table
        // handle changes nothing, yet true is returned, so it still restarts the connection
        // timeout as a sign of life.
        if (matched != &local->connection_request) {
            vel_log(log_of(local), VEL_LOGLEVEL_NOTICE, "%s: connection handle mismatch, ignoring message!\n", fn);
            return true;
        }
        // Stored first, because both the state announcement and the manual handler below may read
        // it.
        store_server_information(client, datagram, length);
        if (local->auto_connect != 0) {
            free_connection_request(local);
            to_state(local, HALVEX_CLIENT_STATE_CONNECTED, fn, "auto-connection completed", true);
        } else {
            to_state(local, HALVEX_CLIENT_STATE_CONNECTED, fn, "manual connection completed", true);
            if (handler != nullptr) {
                handler(client, matched, VEL_ERR_SUCCESS);
            }
            free_connection_request(local);
        }
        return true;
    }
    // An older server refuses the newer Connect as too large: speak its version.
    if (status == HALVEX_IPC_STATUS_INVALID_SIZE && client->config.ipc_version >= HALVEX_IPC_VERSION_KEEPALIVE &&
        head.version < HALVEX_IPC_VERSION_KEEPALIVE) {
        // The lower version goes into the configuration, so the requests that follow, later
        // reconnects included, use it from the start. The state stays CONNECTING and the wait is
        // not restarted: both tries share the one 2 s limit.
        halvex_client_set_config_ipc_version(client, head.version);
        free_connection_request(local);
        send_connect_request(local, handler);
        return false;
    }
    // An answer that refuses the connection for another reason. The auto-connecting client drops
    // the socket and waits out the reconnect delay; no Disconnect is sent, as the server never
    // accepted it. A manual one passes the mapped error to its handler.
    if (local->auto_connect != 0) {
        free_connection_request(local);
        close_socket(local);
        to_state(local, HALVEX_CLIENT_STATE_RECONNECT_PENDING, fn, "auto-connection failed", true);
    } else {
        if (handler != nullptr) {
            handler(client, matched, halvex_ipc_status_to_error(status));
        }
        free_connection_request(local);
    }
    return true;
}

// The handler of a table handle hears the mapped status; the handle is then
// released unless the handler's own work already reused it.
void generic_response(halvex_client* client, halvex_client_request* r, vel_error_t result) {
    // Remembers which request the handle stood for. Say it carried number 7 and the handler
    // releases it and sends a new request that gets the same entry with number 8: the comparison
    // below then sees 8 instead of 7 and leaves the new request alone.
    uint16_t seq = r->seqnum;
    uint16_t opcode = r->opcode;
    if (r->handler != nullptr) {
        r->handler(client, r, result);
    }
    if (r->in_use != 0 && r->seqnum == seq && r->opcode == opcode) {
        halvex_client_release_handle(client, r);
    }
}

// Finds the waiting request by sequence number, the connection's own slot first and then the
// table, and updates the client before the handler runs. Returns whether the connection timeout is
// to be restarted, which is false only for a Connect request that went out again.
bool handle_response(halvex_client_local* local, const uint8_t* datagram, size_t length,
                     const halvex_ipc_head& head) {
    halvex_client* client = local->client;
    halvex_client_request* matched = nullptr;
    if (local->connection_request.in_use != 0 && local->connection_request.seqnum == head.seqnum) {
        matched = &local->connection_request;
    }
    // The table does not exist before the first connection attempt, hence the null test. Entries
    // not in use are skipped, since their old numbers may equal a current one.
    for (uint32_t i = 0; matched == nullptr && client->requests != nullptr && i < client->request_limit; ++i) {
        if (client->requests[i].in_use != 0 && client->requests[i].seqnum == head.seqnum) {
            matched = &client->requests[i];
        }
    }
    // Quite normal for a keepalive answered late: if number 20 was replaced by 21, the answer to
    // 20 matches nothing. It is logged and dropped, but still proves that the server is there and
    // restarts the timeout.
    if (matched == nullptr) {
        vel_log(log_of(local), VEL_LOGLEVEL_INFO, "%s: Unhandled response seqnum=0x%04x opcode=0x%04x",
                "halvex_client_local_handle_response", head.seqnum, head.opcode);
        return true;
    }
    bool connection = matched == &local->connection_request;
    // Right number, wrong operation: the request is used up and its handler hears INVALIDDATA, so
    // that nobody waits for an answer that has already been spent.
    if (matched->opcode != head.opcode) {
        vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: Response seqnum=0x%04x has opcode 0x%04x, expected 0x%04x",
                "halvex_client_local_handle_response", head.seqnum, head.opcode, matched->opcode);
        if (connection) {
            halvex_client_response_fn handler = matched->handler;
            free_connection_request(local);
            if (handler != nullptr) {
                handler(client, matched, VEL_ERR_INVALIDDATA);
            }
        } else {
            generic_response(client, matched, VEL_ERR_INVALIDDATA);
        }
        return true;
    }
    uint16_t status = head.status & HALVEX_IPC_STATUS_CODE_MASK;
    vel_error_t result = halvex_ipc_status_to_error(status);
    switch (head.opcode) {
        case HALVEX_IPC_OPCODE_NULL:
            // Only a keepalive sits in the connection's slot with this opcode. A null request from
            // the table is the caller's own and goes on to its handler.
            if (connection) {
                free_connection_request(local);  // a keepalive answered
                return true;
            }
            break;
        case HALVEX_IPC_OPCODE_CONNECT:
            return on_connect_response(local, matched, datagram, length, head);
        case HALVEX_IPC_OPCODE_SET_PELIX_DEVICE_NAME:
            // The new name is stored without calling device_name_changed_fn, as the requester's
            // handler reports the outcome. An event that later repeats the same name finds no
            // difference and stays silent too.
            if (status == HALVEX_IPC_STATUS_RESPONSE) {
                halvex_ipc_read_device_name(datagram, length, client->device_name);
            }
            break;
        case HALVEX_IPC_OPCODE_SUBSCRIBE:
            if (status == HALVEX_IPC_STATUS_RESPONSE) {
                halvex_client_subscription* changed[HALVEX_CLIENT_MAX_SUBSCRIPTIONS];
                // The order is apply, answer, report: the request's handler runs with the
                // subscriptions already up to date, and hears of its success before the change is
                // reported to the client.
                uint32_t count = halvex_client_apply_subscriptions(client, datagram, length, changed);
                generic_response(client, matched, VEL_ERR_SUCCESS);
                halvex_client_report_subscriptions(client, count, changed);
                return true;
            }
            break;
        case HALVEX_IPC_OPCODE_ENABLE_TX_METERING:
            if (status == HALVEX_IPC_STATUS_RESPONSE) {
                client->tx_metering_enabled = 1;
            }
            break;
        default:
            break;
    }
    if (connection) {
        free_connection_request(local);
    } else {
        generic_response(client, matched, result);
    }
    return true;
}

// Events answer no request. Those that carry networks or names are compared with what the client
// holds, and the callback fires only for a real difference, so a repeated event is harmless.
void handle_event(halvex_client_local* local, const uint8_t* datagram, size_t length,
                  const halvex_ipc_head& head) {
    halvex_client* client = local->client;
    switch (head.opcode) {
        case HALVEX_IPC_OPCODE_NETWORKS_CHANGED: {
            halvex_networks_t networks;
            halvex_ipc_read_networks_changed(datagram, length, &networks);
            if (halvex_networks_equal(&networks, &client->networks)) {
                return;
            }
            // Stored before the interface lookup, which reads client->networks. The channels
            // follow only if the interfaces were found, but networks_changed_fn is called either
            // way because the list itself did change.
            client->networks = networks;
            bool all_found = false;
            look_up_interfaces(client, "halvex_client_handle_local_event_message", &all_found);
            if (all_found) {
                halvex_channels_on_address_change(client->channels);
            }
            if (client->networks_changed_fn != nullptr) {
                client->networks_changed_fn(client);
            }
            return;
        }
        case HALVEX_IPC_OPCODE_PELIX_DEVICE_NAME_CHANGED: {
            char name[HALVEX_DEVICE_NAME_SIZE];
            halvex_ipc_read_device_name(datagram, length, name);
            // The field may be filled to its end without a terminator, so the comparison is
            // bounded by its size. The new name is in place before the callback runs.
            if (std::strncmp(name, client->device_name, sizeof name) != 0) {
                std::memcpy(client->device_name, name, sizeof name);
                if (client->device_name_changed_fn != nullptr) {
                    client->device_name_changed_fn(client);
                }
            }
            return;
        }
        case HALVEX_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED: {
            char name[HALVEX_DNS_DOMAIN_NAME_SIZE];
            halvex_ipc_read_dns_domain_name(datagram, length, name);
            if (std::strncmp(name, client->dns_domain_name, sizeof name) != 0) {
                std::memcpy(client->dns_domain_name, name, sizeof name);
                if (client->dns_domain_name_changed_fn != nullptr) {
                    client->dns_domain_name_changed_fn(client);
                }
            }
            return;
        }
        case HALVEX_IPC_OPCODE_CHANNEL_MESSAGE:
        case HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE:
            halvex_client_deliver_channel_message(client, datagram, length);
            return;
        case HALVEX_IPC_OPCODE_SUBSCRIPTIONS_CHANGED: {
            halvex_client_subscription* changed[HALVEX_CLIENT_MAX_SUBSCRIPTIONS];
            uint32_t count = halvex_client_apply_subscriptions(client, datagram, length, changed);
            halvex_client_report_subscriptions(client, count, changed);
            return;
        }
        default:
            return;  // Legacy Metering Addresses among them
    }
}

// An invalid datagram is dropped without re-arming the connection timeout.
void refuse_local_message(halvex_client_local* local, uint16_t status) {
    vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: Error validating: %s!", "process_local_message",
            halvex_str_or_null(halvex_ipc_status_to_string(status)));
}

// Handles one datagram in the client's receive buffer, which the next read overwrites. Validation
// comes first, since the readers further down rely on the sizes having been checked.
void process_local_message(halvex_client_local* local, size_t length) {
    const uint8_t* datagram = local->client->receive_buffer;
    uint16_t status = halvex_ipc_validate(datagram, length);
    if (status != 0) {
        refuse_local_message(local, status);
        return;
    }
    halvex_ipc_head head;
    halvex_ipc_read_head(datagram, length, &head);
    bool rearm = true;
    if (head.status == HALVEX_IPC_STATUS_EVENT) {
        handle_event(local, datagram, length, head);
    } else {
        rearm = handle_response(local, datagram, length, head);
    }
    // The interval used is that of the state the message led to. After an accepted Connect it is
    // already keepalive_timeout and no longer 2 s; in NO_CONNECTION it is zero and nothing is
    // armed.
    if (rearm) {
        update_connection_timeout(local);
    }
}

// Sends a bare request whose answer restarts the connection timeout; sending it does not. Say the
// interval is 3 s and the timeout 10 s: with a server gone silent, keepalives leave at 3, 6 and 9
// s and the connection is ended at 10 s.
void send_keepalive(halvex_client_local* local) {
    halvex_client* client = local->client;
    // At most one keepalive is outstanding: an unanswered one is replaced.
    free_connection_request(local);
    uint8_t* request = client->request_buffer;
    if (halvex_ipc_write_head_only(request, sizeof client->request_buffer, client->config.ipc_version,
                                   0, HALVEX_IPC_OPCODE_NULL, HALVEX_IPC_STATUS_REQUEST) != VEL_ERR_SUCCESS) {
        return;
    }
    uint16_t seq = assign_seqnum(local, request);
    // After a failed send nothing is recorded as outstanding. Without an event loop the deadline
    // remains in the past, so the next processing call tries again.
    if (send_raw(local, request) != VEL_ERR_SUCCESS) {
        return;
    }
    update_keepalive_send_time(local);
    halvex_client_request& r = local->connection_request;
    r.in_use = 1;
    r.local = 1;
    r.seqnum = seq;
    r.opcode = HALVEX_IPC_OPCODE_NULL;
    r.handler = nullptr;
}

void process_connection_timeout(halvex_client_local* local) {
    switch (local->state) {
        case HALVEX_CLIENT_STATE_CONNECTING:
        case HALVEX_CLIENT_STATE_CONNECTED:
            // The server may still be alive and merely slow, so it gets a Disconnect. An
            // auto-connecting client goes to RECONNECT_PENDING from here, where the same wait then
            // triggers the next attempt.
            disconnect_inner(local, true, VEL_ERR_TIMEDOUT, true);
            return;
        case HALVEX_CLIENT_STATE_RECONNECT_PENDING:
            // A failed attempt leaves the state and its timer: the next comes 5 s later.
            connect_inner(local, true, nullptr);
            return;
        default:
            // A library never ends the service: report the broken invariant and stand still.
            vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: Ignoring event in unexpected state %s\n",
                    "halvex_client_local_process_connection_timeout",
                    halvex_client_state_to_string(local->state));
            stop_timers(local);
            return;
    }
}

void connection_timeout_handler(int cause, vel_timer_event* timer) {
    auto* local = static_cast<halvex_client_local*>(vel_timer_event_user(timer));
    const char* fn = "hcl_handle_connection_timeout";
    // Any other cause is not an expiry, so the connection must not be judged by it.
    if (cause != VEL_EVENT_CAUSE_RUN) {
        vel_log(log_of(local), VEL_LOGLEVEL_INFO, "%s: finished (cause != FIRED)\n", fn);
        return;
    }
    vel_log(log_of(local), VEL_LOGLEVEL_INFO, "%s: connection timed out\n", fn);
    process_connection_timeout(local);
}

void keepalive_handler(int cause, vel_timer_event* timer) {
    auto* local = static_cast<halvex_client_local*>(vel_timer_event_user(timer));
    const char* fn = "hcl_handle_send_keepalive";
    if (cause != VEL_EVENT_CAUSE_RUN) {
        vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: finished (cause != FIRED)\n", fn);
        return;
    }
    // Leaving CONNECTED stops the timer; this check covers a call that arrives in another state
    // all the same, where a keepalive would take over the slot of the Connect request.
    if (local->state != HALVEX_CLIENT_STATE_CONNECTED) {
        vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: finished (not connected)\n", fn);
        return;
    }
    vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: sending keepalive\n", fn);
    send_keepalive(local);
}

// A refused or reset port: true when the connection took the error.
bool on_socket_error(halvex_client_local* local, vel_error_t error) {
    // Nobody listens on the port, so no Disconnect is sent. An auto-connecting client waits 5 s
    // and tries again; a manual one passes the error to its handler and returns to NO_CONNECTION.
    if (local->state == HALVEX_CLIENT_STATE_CONNECTING) {
        vel_log(log_of(local), VEL_LOGLEVEL_INFO,
                "%s: Got a CONNREFUSED while waiting for a connect response, aborting connect\n",
                "halvex_client_local_on_socket_error");
        disconnect_inner(local, false, error, true);
        return true;
    }
    if (local->state == HALVEX_CLIENT_STATE_CONNECTED && local->auto_connect != 0) {
        free_connection_request(local);
        disconnect_inner(local, false, error, true);
        return true;
    }
    // A manual connection that is already established does not take the error: its state stays,
    // and process_sockets_inner logs the error and returns it to the caller.
    return false;
}

// Does the timers' work when there is no event loop, so the waits are only as punctual as the
// application's calls. The connection comes before the keepalive: if it has expired, the state
// change clears the keepalive deadline and the second check finds nothing to send.
void process_actions(halvex_client_local* local) {
    if (local->auto_connect == 0) {
        return;
    }
    const char* fn = "halvex_client_local_process_actions";
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    if (!vel_utime_is_zero(local->connection_deadline) && vel_utime_lt(local->connection_deadline, now)) {
        vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: time to process connection timeout\n", fn);
        // Cleared before the work, so that the check below can tell whether a new deadline was
        // set. If a reconnect attempt fails in connect_inner the state does not change and nothing
        // arms the wait; the zero shows this, and the next attempt is put 5 s ahead.
        local->connection_deadline = vel_utime{0, 0};
        process_connection_timeout(local);
        // The state change re-armed it, or a failed attempt repeats after the reconnect delay.
        if (local->state == HALVEX_CLIENT_STATE_RECONNECT_PENDING && vel_utime_is_zero(local->connection_deadline)) {
            update_connection_timeout(local);
        }
    }
    if (!vel_utime_is_zero(local->keepalive_deadline) && vel_utime_lt(local->keepalive_deadline, now)) {
        vel_log(log_of(local), VEL_LOGLEVEL_DEBUG, "%s: time to send keepalive\n", fn);
        if (local->state == HALVEX_CLIENT_STATE_CONNECTED) {
            send_keepalive(local);
        } else {
            // No keepalive is due outside CONNECTED, and a stale deadline would otherwise keep
            // next_action pointing at a moment already past.
            local->keepalive_deadline = vel_utime{0, 0};
        }
    }
}

// Zero stands for nothing pending, so a zero deadline must not win as the smaller one. With the
// timeout at 112 s and the keepalive at 105 s the result is 105 s; with no keepalive pending it is
// 112 s. With an event loop, or for a manual connection, there is never anything to wait for.
vel_utime next_action(const halvex_client_local* local) {
    if (loop_of(local) != nullptr || local->auto_connect == 0) {
        return vel_utime{0, 0};
    }
    const vel_utime& a = local->connection_deadline;
    const vel_utime& b = local->keepalive_deadline;
    if (vel_utime_is_zero(a)) {
        return b;
    }
    if (vel_utime_is_zero(b)) {
        return a;
    }
    return vel_utime_lt(a, b) ? a : b;
}

// One pass: at most one datagram is read, and without an event loop the channels and the deadlines
// follow. More datagrams stay queued for the next call.
vel_error_t process_sockets_inner(halvex_client_local* local, vel_utime* next) {
    halvex_client* client = local->client;
    vel_error_t result = VEL_ERR_SUCCESS;
    size_t length = sizeof client->receive_buffer;
    // Having no socket is normal while a reconnect is pending. It is treated like an empty one, so
    // the pass still reaches process_actions, which starts the next attempt.
    vel_error_t err = vel_socket_is_valid(local->socket)
                          ? vel_socket_recv(local->socket, client->receive_buffer, &length)
                          : VEL_ERR_TIMEDOUT;
    bool pass_over = false;
    switch (err) {
        case VEL_ERR_SUCCESS:
            if (length > 0) {
                process_local_message(local, length);
            }
            break;
        case VEL_ERR_TRUNCATED:
            // Longer than the largest message: its size field cannot be
            // its length, whatever the cut part says.
            refuse_local_message(local, HALVEX_IPC_STATUS_INVALID_SIZE);
            break;
        case VEL_ERR_TIMEDOUT:
            break;
        case VEL_ERR_INTERRUPTED:
            return err;
        case VEL_ERR_CONNREFUSED:
        case VEL_ERR_CONNRESET:
            // An error the connection has dealt with by disconnecting is no failure of the call:
            // the result stays SUCCESS and just the rest of this pass is left out.
            if (on_socket_error(local, err)) {
                pass_over = true;
                break;
            }
            [[fallthrough]];
        default:
            vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: Error reading local socket: %s",
                    "halvex_client_process_sockets_inner", error_text(local, err));
            result = err;
            pass_over = true;
            break;
    }
    // With an event loop the timers run on their own, and only the datagram is handled here.
    if (!pass_over && loop_of(local) == nullptr) {
        err = halvex_channels_process(client->channels);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: Error processing channels: %s",
                    "halvex_client_process_sockets_inner", error_text(local, err));
            result = err;
        } else {
            process_actions(local);
        }
    }
    if (next != nullptr) {
        *next = next_action(local);
    }
    return result;
}

void socket_handler(int cause, int descriptor, vel_socket_event_type type, void* user) {
    auto* local = static_cast<halvex_client_local*>(user);
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    if (type != VEL_SOCKET_EVENT_READ) {
        vel_log(log_of(local), VEL_LOGLEVEL_ERROR, "%s: unhandled event type %u for socket %d\n",
                "hcl_handle_socket_event", static_cast<unsigned>(type), descriptor);
        return;
    }
    // There is no caller to return the error to; process_sockets_inner has logged it already.
    process_sockets_inner(local, nullptr);
}

halvex_client_local* local_of(const halvex_client* client) {
    return client != nullptr ? client->local : nullptr;
}

}  // namespace

// --- The connection's own operations ----------------------------------------------------------

vel_error_t halvex_client_local_new(halvex_client* client, halvex_client_local** out) {
    // Zeroed memory is the wanted start for most fields: no deadline pending, no request
    // outstanding, auto-connection off and a sequence counter whose first number becomes 1. The
    // socket is set by hand because 0 can be a real descriptor.
    auto* local = static_cast<halvex_client_local*>(std::calloc(1, sizeof(halvex_client_local)));
    if (local == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    local->env = client->env;
    local->errbuf = client->errbuf;
    local->client = client;
    local->socket = VEL_SOCKET_INVALID;
    local->state = HALVEX_CLIENT_STATE_NO_CONNECTION;
    if (loop_of(local) != nullptr) {
        vel_error_t err = vel_event_loop_timer_alloc(loop_of(local), keepalive_handler, local,
                                                     &local->keepalive_timer);
        if (err == VEL_ERR_SUCCESS) {
            err = vel_event_loop_timer_alloc(loop_of(local), connection_timeout_handler, local,
                                             &local->connection_timer);
        }
        if (err != VEL_ERR_SUCCESS) {
            // Copes with a half-built record: timers that were not allocated are null and are
            // skipped. The caller's out pointer is not written on failure.
            halvex_client_local_delete(local);
            return err;
        }
        vel_timer_event_set_tag(local->keepalive_timer, "halvex_client_local_new", "keepalive send");
        vel_timer_event_set_tag(local->connection_timer, "halvex_client_local_new", "connection timeout");
    }
    *out = local;
    return VEL_ERR_SUCCESS;
}

// Closes without telling the server; halvex_client_local_shutdown has to run first if a Disconnect
// is wanted. The socket registration and both timers carry this record as their user pointer, so
// they must be gone before it is freed. A connection request pointer handed out earlier ends with
// it.
void halvex_client_local_delete(halvex_client_local* local) {
    if (local == nullptr) {
        return;
    }
    close_socket(local);
    if (local->keepalive_timer != nullptr) {
        vel_timer_event_remove(local->keepalive_timer);
    }
    if (local->connection_timer != nullptr) {
        vel_timer_event_remove(local->connection_timer);
    }
    std::free(local);
}

halvex_client_state_t halvex_client_local_get_state(const halvex_client_local* local) {
    return local != nullptr ? local->state : HALVEX_CLIENT_STATE_NO_CONNECTION;
}

bool halvex_client_local_is_auto_connect(const halvex_client_local* local) {
    return local != nullptr && local->auto_connect != 0;
}

halvex_client_request* halvex_client_local_get_connection_req_handle(halvex_client_local* local) {
    return local != nullptr ? &local->connection_request : nullptr;
}

// Writes the sequence number into the caller's buffer and keeps no handle, so an answer would be
// logged as unhandled. With push set, a successful send also postpones the next keepalive.
vel_error_t halvex_client_local_send_message(halvex_client_local* local, uint8_t* request, bool push) {
    assign_seqnum(local, request);
    vel_error_t err = send_raw(local, request);
    if (err == VEL_ERR_SUCCESS && push) {
        update_keepalive_send_time(local);
    }
    return err;
}

// Sends a request and, if the caller passed a handler or wants the handle, enters it in the
// request table so that handle_response can find it. The caller owns nothing on failure: the entry
// is released again and out is left unwritten.
vel_error_t halvex_client_local_send_message_with_handler(halvex_client_local* local,
                                                          halvex_client_response_fn handler,
                                                          halvex_client_request** out,
                                                          uint8_t* request) {
    if (local->state == HALVEX_CLIENT_STATE_NO_CONNECTION) {
        return VEL_ERR_NOTCONN;
    }
    halvex_client* client = local->client;
    if (handler == nullptr && out == nullptr) {
        // Nobody waits for the answer: tell a server that honours it not to send one.
        if ((client->server_flags & HALVEX_SERVER_FLAG_NO_RESPONSE) != 0) {
            uint16_t status;
            std::memcpy(&status, request + HALVEX_IPC_OFFSET_STATUS, sizeof status);
            status = static_cast<uint16_t>(status | HALVEX_IPC_STATUS_FLAG_NO_RESPONSE);
            std::memcpy(request + HALVEX_IPC_OFFSET_STATUS, &status, sizeof status);
        }
        // The keepalive is not postponed here. With no answer to come, a steady stream of such
        // requests could otherwise hold back the keepalives whose answers keep the connection
        // timeout from running out.
        assign_seqnum(local, request);
        return send_raw(local, request);
    }
    // The entry is taken before the send, so a full table is reported as NOBUFS while the request
    // has not yet left; afterwards its answer would have nowhere to go.
    halvex_client_request* r = halvex_client_acquire_local_handle(client);
    if (r == nullptr) {
        return VEL_ERR_NOBUFS;
    }
    uint16_t seq = assign_seqnum(local, request);
    vel_error_t err = send_raw(local, request);
    if (err != VEL_ERR_SUCCESS) {
        halvex_client_release_handle(client, r);
        return err;
    }
    update_keepalive_send_time(local);
    r->seqnum = seq;
    r->opcode = request_opcode(request);
    r->handler = handler;
    if (out != nullptr) {
        *out = r;
    }
    return VEL_ERR_SUCCESS;
}

void halvex_client_local_on_request_cancelled(halvex_client_local* local) {
    // A manual connection exists for its Connect request alone; an
    // auto-connecting one goes on by itself.
    if (local->auto_connect == 0) {
        // The server gets a Disconnect, but with announce off the Connect handler is not called:
        // the owner who cancelled needs no notice.
        disconnect_inner(local, true, VEL_ERR_SUCCESS, false);
    }
}

void halvex_client_local_shutdown(halvex_client_local* local) {
    disconnect_inner(local, true, VEL_ERR_SUCCESS, false);
    // The order matters. disconnect_inner has just put an auto-connecting client into
    // RECONNECT_PENDING with its 5 s wait running, and to_state stops timers only while
    // auto_connect is still set. Clearing the flag first would leave the timer armed.
    if (local->auto_connect != 0) {
        to_state(local, HALVEX_CLIENT_STATE_NO_CONNECTION, "halvex_client_local_disconnect",
                 "disabling auto-connection", false);
        local->auto_connect = 0;
    }
}

// --- Client operations ------------------------------------------------------------------------

vel_error_t halvex_client_auto_connect(halvex_client* client) {
    halvex_client_local* local = local_of(client);
    if (local == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (local->auto_connect != 0) {
        return VEL_ERR_SUCCESS;
    }
    if (local->state != HALVEX_CLIENT_STATE_NO_CONNECTION) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Set before the attempt, because the Connect request takes its announced keepalive from it
    // and to_state its timers. It stays set if the attempt fails: the caller gets SUCCESS and the
    // connection goes on trying every 5 s.
    local->auto_connect = 1;
    if (connect_inner(local, false, nullptr) != VEL_ERR_SUCCESS) {
        to_state(local, HALVEX_CLIENT_STATE_RECONNECT_PENDING, "halvex_client_local_auto_connect",
                 "Connection attempt failed", false);
    }
    return VEL_ERR_SUCCESS;
}

// Makes a single attempt without a time limit, since the timers are for auto-connection. The
// handle returned through out is the connection's own slot and not a table entry, and it is
// written on success alone.
vel_error_t halvex_client_connect(halvex_client* client, halvex_client_response_fn handler,
                                  halvex_client_request** out) {
    halvex_client_local* local = local_of(client);
    if (local == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const char* fn = "halvex_client_local_connect";
    if (local->auto_connect != 0) {
        vel_log(log_of(local), VEL_LOGLEVEL_WARNING, "%s: Invalid state auto-reconnect enabled", fn);
        return VEL_ERR_INVALIDSTATE;
    }
    if (local->state != HALVEX_CLIENT_STATE_NO_CONNECTION) {
        vel_log(log_of(local), VEL_LOGLEVEL_WARNING, "%s: Invalid state (Already connecting / connected)", fn);
        return VEL_ERR_INVALIDSTATE;
    }
    vel_error_t err = connect_inner(local, false, handler);
    if (err == VEL_ERR_SUCCESS && out != nullptr) {
        *out = &local->connection_request;
    }
    return err;
}

vel_error_t halvex_client_disconnect(halvex_client* client) {
    halvex_client_local* local = local_of(client);
    if (local == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_log(log_of(local), VEL_LOGLEVEL_INFO, "%s: disconnecting", "halvex_client_local_disconnect");
    // Also ends auto-connection, so nothing reconnects until the application asks again. No
    // callback for the sockets or the Connect handler is made from here.
    halvex_client_local_shutdown(local);
    return VEL_ERR_SUCCESS;
}

// Replaces the whole server address with the loopback one, including a host configured earlier. It
// is refused outside NO_CONNECTION, as an open socket would keep talking to the old port. A port
// of 0 becomes the default at the next attempt.
vel_error_t halvex_client_set_server_port(halvex_client* client, uint16_t port) {
    halvex_client_local* local = local_of(client);
    if (local == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (local->state != HALVEX_CLIENT_STATE_NO_CONNECTION) {
        return VEL_ERR_INVALIDSTATE;
    }
    return vel_sockaddr_init_loopback(&client->config.server_address, VEL_AF_INET, port);
}

halvex_client_state_t halvex_client_state(const halvex_client* client) {
    return halvex_client_local_get_state(local_of(client));
}

bool halvex_client_is_local_ready(const halvex_client* client) {
    return client != nullptr && client->local_ready != 0;
}

bool halvex_client_is_remote_ready(const halvex_client* client) {
    return client != nullptr && client->remote_ready != 0;
}

vel_socket_t halvex_client_get_socket(const halvex_client* client) {
    halvex_client_local* local = local_of(client);
    // With an event loop the loop watches the socket, so the application is not given it.
    if (local == nullptr || loop_of(local) != nullptr) {
        return VEL_SOCKET_INVALID;
    }
    return local->socket;
}

vel_error_t halvex_client_get_sockets(halvex_client* client, vel_fdset* set) {
    halvex_client_local* local = local_of(client);
    if (local == nullptr || set == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (loop_of(local) != nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    // A descriptor beyond the set's size has no bit in it, and setting one would write past its
    // end. Such a socket is left out of the set, but is still read by each processing call.
    if (vel_socket_is_valid(local->socket) && local->socket < VEL_FDSET_SIZE) {
        vel_fdset_set(set, local->socket);
    }
    halvex_channels_get_sockets(client->channels, set);
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_client_process(halvex_client* client) {
    return halvex_client_process_sockets(client, nullptr, nullptr);
}

// The set of ready descriptors is ignored: the reads do not block, so trying the socket costs
// little. Calls are also needed when nothing is readable, because the deadlines are handled here;
// next says when the following call is due, with zero for no such time.
vel_error_t halvex_client_process_sockets(halvex_client* client, const vel_fdset*, vel_utime* next) {
    halvex_client_local* local = local_of(client);
    if (local == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (loop_of(local) != nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return process_sockets_inner(local, next);
}

// Unlike the processing calls this also succeeds with an event loop, and then gives zero.
vel_error_t halvex_client_get_next_action_time(halvex_client* client, vel_utime* next) {
    halvex_client_local* local = local_of(client);
    if (local == nullptr || next == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *next = next_action(local);
    return VEL_ERR_SUCCESS;
}
