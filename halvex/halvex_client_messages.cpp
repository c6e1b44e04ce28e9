// Control and monitoring messages: registering handlers, sending messages
// through the server or on the client's own channels, the other simple
// requests, delivering received messages, and the name look-ups.
#include <cstring>

#include "halvex/halvex_client_internal.h"
#include "platform/vel_util.h"

namespace {

// Splits channel types by the route a message takes when sent. Together with through_server it
// does not cover HALVEX_CHANNEL_TYPE_CONTROL, so a monitoring send on that type that gets past
// check_monitoring ends in VEL_ERR_INVALIDPARAMETER.
bool own_channel(uint16_t channel_type) {
    return channel_type == HALVEX_CHANNEL_TYPE_METERING || channel_type == HALVEX_CHANNEL_TYPE_SERIAL ||
           channel_type == HALVEX_CHANNEL_TYPE_VENDOR_BROADCAST;
}

bool through_server(uint16_t channel_type) {
    return channel_type == HALVEX_CHANNEL_TYPE_STATUS || channel_type == HALVEX_CHANNEL_TYPE_BROADCAST ||
           channel_type == HALVEX_CHANNEL_TYPE_LOCAL || channel_type == HALVEX_CHANNEL_TYPE_MONITORING;
}

// A null vendor id counts as no match, so messages sent without one skip the minimum-size rule in
// the senders.
bool is_velmorin(const halvex_vendor_id_t* vendor_id) {
    return vendor_id != nullptr && halvex_vendor_id_equals(vendor_id, HALVEX_VENDOR_ID_VELMORIN);
}

// Defined by exclusion: any state other than the two named here counts as registered, and a state
// added to the enum later would too unless it is listed.
bool registered_state(const halvex_client* client) {
    halvex_client_state_t state = halvex_client_state(client);
    return state != HALVEX_CLIENT_STATE_NO_CONNECTION && state != HALVEX_CLIENT_STATE_CONNECTING;
}

// The checks both monitoring senders share: the mask, the size, the maker's minimum.
vel_error_t check_monitoring(halvex_client* client, const char* function, uint16_t channel_type,
                             const halvex_vendor_id_t* vendor_id, uint16_t body_length) {
    // This test comes first, so a disabled channel gives the not-initialised result even when the
    // body size is also wrong.
    if (!halvex_client_channel_enabled(client, channel_type)) {
        return halvex_client_not_initialised(client, function);
    }
    // A body of exactly max_body_size passes. For the client's own channels this is the only bound
    // applied before send_on_own_channel copies the body into monitoring_buffer.
    if (body_length > client->max_body_size) {
        return VEL_ERR_TRUNCATED;
    }
    // The minimum binds only bodies carrying the matching vendor id, and metering is exempt from
    // it. Too small gives VEL_ERR_MSGSIZE, while too large gave VEL_ERR_TRUNCATED above, so
    // callers can tell the two apart.
    if (channel_type != HALVEX_CHANNEL_TYPE_METERING && is_velmorin(vendor_id) &&
        body_length < HALVEX_VELMORIN_BODY_MIN) {
        vel_log(halvex_client_log(client), VEL_LOGLEVEL_ERROR,
                "%s: message (body) size too small %u channel type %d\n", function, body_length,
                channel_type);
        return VEL_ERR_MSGSIZE;
    }
    return VEL_ERR_SUCCESS;
}

// Builds the whole message in client->monitoring_buffer, head first and body directly after it,
// then hands it to the channel. The buffer belongs to the client and is overwritten by each call,
// so two such sends on one client must not overlap. The caller must already have limited
// body_length, because the copy is not checked here.
vel_error_t send_on_own_channel(halvex_client* client, const char* function, uint16_t channel_type,
                                uint16_t message_class, const halvex_vendor_id_t* vendor_id,
                                const void* body, uint16_t body_length, halvex_client_request** out) {
    halvex_channel* channel = halvex_channels_get_channel(client->channels, channel_type);
    if (channel == nullptr) {
        return halvex_client_not_initialised(client, function);
    }
    auto* head = reinterpret_cast<halvex_message_head*>(client->monitoring_buffer);
    halvex_message_head_init(head, message_class, body_length, vendor_id);
    // With an empty body the copy is skipped, so body may be null; memcpy must not be given a null
    // pointer even for zero bytes.
    if (body_length > 0) {
        std::memcpy(client->monitoring_buffer + HALVEX_MESSAGE_HEAD_SIZE, body, body_length);
    }
    // The client's own id goes into the head. halvex_client_handle_message compares that id with
    // client->instance_id to tell the client's own messages (TX) from those of others (RX).
    halvex_message_head_set_instance_id(head, &client->instance_id);
    halvex_channel_prepare_message(channel, head);
    vel_error_t err = halvex_channel_send_message(channel, head);
    // On failure the function returns before touching out, so the caller's pointer keeps whatever
    // it held.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(halvex_client_log(client), VEL_LOGLEVEL_DEBUG, "%s: error sending %s message: %s", function,
                halvex_str_or_null(halvex_channel_type_to_string(channel_type)),
                halvex_client_error_text(client, err));
        return err;
    }
    if (out != nullptr) {
        *out = nullptr;  // no response will come
    }
    return VEL_ERR_SUCCESS;
}

// Logs around an operation and its failed send, as every sender does.
struct Traced {
    // Not owned. Constructor and destructor both fetch the log through it, so the senders reject a
    // null client before they create a Traced, and the client must outlive it.
    halvex_client* client;
    // Only the pointer is kept, so the text must live as long as the object; the senders pass
    // string literals. They also reuse it as the name handed to the helpers.
    const char* function;
    // Applies to the starting and finished lines only; result() logs failures at debug level
    // whatever is set here.
    vel_loglevel level;
    Traced(halvex_client* c, const char* f, vel_loglevel l = VEL_LOGLEVEL_DEBUG) : client(c), function(f), level(l) {
        vel_log(halvex_client_log(client), level, "%s: starting", function);
    }
    // Runs on every way out of the sender, early returns included, so each starting line gets its
    // finished line without any code at the return statements.
    ~Traced() { vel_log(halvex_client_log(client), level, "%s: finished", function); }
    // Passes err through unchanged, so it can wrap the value in a return statement. Its error line
    // comes before the finished line, because the destructor runs after the return value has been
    // worked out.
    vel_error_t result(vel_error_t err) {
        if (err != VEL_ERR_SUCCESS) {
            vel_log(halvex_client_log(client), VEL_LOGLEVEL_DEBUG, "%s: error sending message: %s", function,
                    halvex_client_error_text(client, err));
        }
        return err;
    }
};

}  // namespace

// --- Registration -----------------------------------------------------------------------------

vel_error_t halvex_client_register_control_messages(halvex_client* client,
                                                    halvex_client_response_fn response,
                                                    halvex_client_request** out,
                                                    halvex_client_control_fn handler) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Stored before the back end is asked for, so the new handler stays in place even when a later
    // step fails. A null handler removes the current one, and the request below then carries false
    // as its last argument.
    client->control_handler = handler;
    vel_error_t err = halvex_client_backend(client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return halvex_client_adhoc_register_control_messages(client->adhoc, response, out, handler != nullptr);
}

// Success does not mean that a handler is set: once the client is registered, out receives null if
// none was stored.
vel_error_t halvex_client_get_control_messages_cb(const halvex_client* client,
                                                  halvex_client_control_fn* out) {
    if (client == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!registered_state(client)) {
        return VEL_ERR_NOTCONN;
    }
    *out = client->control_handler;
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_client_register_monitoring_messages(halvex_client* client,
                                                       halvex_client_response_fn response,
                                                       halvex_client_request** out,
                                                       uint16_t channel_type, uint16_t direction,
                                                       halvex_client_monitoring_fn handler) {
    // direction is the second index into monitoring_handlers, so it has to be bounded before the
    // store below.
    if (client == nullptr || direction > HALVEX_DIRECTION_RX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A channel type that is out of range gets the same not-initialised result as a disabled
    // channel, whereas halvex_client_get_monitoring_messages_cb answers VEL_ERR_INVALIDPARAMETER
    // for it.
    if (!halvex_client_channel_enabled(client, channel_type) || channel_type >= HALVEX_CHANNEL_TYPE_COUNT) {
        return halvex_client_not_initialised(client, "halvex_client_register_monitoring_messages");
    }
    client->monitoring_handlers[channel_type][direction] = handler;
    // own_channel() would not do here: metering is sent on the client's own channel, yet its
    // registration still goes on to the server with a port.
    if (channel_type == HALVEX_CHANNEL_TYPE_SERIAL || channel_type == HALVEX_CHANNEL_TYPE_VENDOR_BROADCAST) {
        if (out != nullptr) {
            *out = nullptr;  // the client's own channel: nothing to ask the server
        }
        return VEL_ERR_SUCCESS;
    }
    // Stays 0 for all channel types but metering, and also when a metering handler is being
    // removed.
    uint16_t port = 0;
    if (channel_type == HALVEX_CHANNEL_TYPE_METERING && handler != nullptr) {
        port = halvex_client_metering_port(client);
    }
    vel_error_t err = halvex_client_backend(client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return halvex_client_adhoc_register_monitoring_messages(client->adhoc, response, out, channel_type,
                                                            direction, port, handler != nullptr);
}

vel_error_t halvex_client_get_monitoring_messages_cb(const halvex_client* client,
                                                     uint16_t channel_type, uint16_t direction,
                                                     halvex_client_monitoring_fn* out) {
    if (client == nullptr || out == nullptr || channel_type >= HALVEX_CHANNEL_TYPE_COUNT ||
        direction > HALVEX_DIRECTION_RX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!registered_state(client)) {
        return VEL_ERR_NOTCONN;
    }
    *out = client->monitoring_handlers[channel_type][direction];
    return VEL_ERR_SUCCESS;
}

// --- Sending ----------------------------------------------------------------------------------

vel_error_t halvex_client_send_control_message(halvex_client* client,
                                               halvex_client_response_fn response,
                                               halvex_client_request** out,
                                               const char* target_device_name,
                                               uint16_t message_class,
                                               const halvex_vendor_id_t* vendor_id,
                                               const void* body, uint16_t body_length,
                                               const vel_utime* timeout) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_send_control_message");
    // Both size checks come before the back end is asked for, so a body of the wrong size is
    // refused whatever the state of the connection.
    if (body_length > client->max_body_size) {
        return VEL_ERR_TRUNCATED;
    }
    if (is_velmorin(vendor_id) && body_length < HALVEX_VELMORIN_BODY_MIN) {
        vel_log(halvex_client_log(client), VEL_LOGLEVEL_ERROR, "%s: message (body) size too small %u\n",
                t.function, body_length);
        return VEL_ERR_MSGSIZE;
    }
    vel_error_t err = halvex_client_backend(client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return t.result(halvex_client_adhoc_send_control_message(client->adhoc, response, out,
                                                             target_device_name, message_class,
                                                             vendor_id, body, body_length, timeout));
}

// Picks one of two routes by channel type. Metering, serial and vendor broadcast go out directly
// through send_on_own_channel; status, broadcast, local and monitoring go to the ad hoc part of
// the client once the back end is ready.
vel_error_t halvex_client_send_monitoring_message(halvex_client* client,
                                                  halvex_client_response_fn response,
                                                  halvex_client_request** out,
                                                  uint16_t channel_type, uint16_t message_class,
                                                  const halvex_vendor_id_t* vendor_id,
                                                  const void* body, uint16_t body_length) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_send_monitoring_message");
    // Has to come before the choice of route, since send_on_own_channel relies on the size limit
    // checked here.
    vel_error_t err = check_monitoring(client, t.function, channel_type, vendor_id, body_length);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // response is not handed on along this route, so a caller must not wait for it to be called on
    // these channels.
    if (own_channel(channel_type)) {
        // Sent whatever the state of the connection to the server.
        return send_on_own_channel(client, t.function, channel_type, message_class, vendor_id, body,
                                   body_length, out);
    }
    if (!through_server(channel_type)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    err = halvex_client_backend(client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return t.result(halvex_client_adhoc_send_monitoring_message(client->adhoc, response, out, channel_type,
                                                                message_class, vendor_id, body,
                                                                body_length));
}

vel_error_t halvex_client_send_monitoring_message_to_kvr(halvex_client* client,
                                                         halvex_client_response_fn response,
                                                         halvex_client_request** out,
                                                         uint16_t channel_type,
                                                         uint16_t message_class,
                                                         const halvex_vendor_id_t* vendor_id,
                                                         const void* body, uint16_t body_length) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_send_monitoring_message_to_kvr");
    vel_error_t err = check_monitoring(client, t.function, channel_type, vendor_id, body_length);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The client's own channels have no such route, so they are refused outright. As
    // check_monitoring runs first, a disabled metering channel gives the not-initialised result
    // and an enabled one gives VEL_ERR_NOTSUPPORTED.
    if (own_channel(channel_type)) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (!through_server(channel_type)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    err = halvex_client_backend(client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return t.result(halvex_client_adhoc_send_monitoring_message_to_kvr(
        client->adhoc, response, out, channel_type, message_class, vendor_id, body, body_length));
}

// Success does not prove that anything was sent; only a null client is reported as an error.
vel_error_t halvex_client_send_noop(halvex_client* client, halvex_client_response_fn response,
                                    halvex_client_request** out) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_send_noop", VEL_LOGLEVEL_VERBOSE);
    // The back end logs a failure; a no-op never fails its caller.
    if (halvex_client_backend(client) == VEL_ERR_SUCCESS) {
        (void)halvex_client_adhoc_send_noop(client->adhoc, response, out);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_client_set_pelix_device_name(halvex_client* client,
                                                halvex_client_response_fn response,
                                                halvex_client_request** out, const char* name) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_set_pelix_device_name");
    // request_buffer is a single scratch buffer in the client that all three setters here write
    // their request into, so they must not run at the same time on one client.
    vel_error_t err = halvex_ipc_write_device_name(client->request_buffer, sizeof client->request_buffer,
                                                   client->config.ipc_version, 0,
                                                   HALVEX_IPC_OPCODE_SET_PELIX_DEVICE_NAME,
                                                   HALVEX_IPC_STATUS_REQUEST, name);
    // Nothing is sent unless the request was written in full. A failed write is logged by result()
    // with the same wording as a failed send.
    if (err == VEL_ERR_SUCCESS) {
        err = halvex_client_local_send_message_with_handler(client->local, response, out,
                                                            client->request_buffer);
    }
    return t.result(err);
}

vel_error_t halvex_client_set_remote_control_allowed(halvex_client* client,
                                                     halvex_client_response_fn response,
                                                     halvex_client_request** out,
                                                     uint16_t allowed) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_set_remote_control_allowed");
    vel_error_t err = halvex_ipc_write_set_remote_control_allowed(
        client->request_buffer, sizeof client->request_buffer, client->config.ipc_version, 0, allowed);
    if (err == VEL_ERR_SUCCESS) {
        err = halvex_client_local_send_message_with_handler(client->local, response, out,
                                                            client->request_buffer);
    }
    return t.result(err);
}

// Sends a request only when the wanted state differs from the one on record. Its two directions
// are not alike: switching on leaves the flag alone, switching off changes it right after the
// send.
vel_error_t halvex_client_set_tx_metering_enabled(halvex_client* client,
                                                  halvex_client_response_fn response,
                                                  halvex_client_request** out, bool on) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_set_tx_metering_enabled");
    if (!halvex_client_channel_enabled(client, HALVEX_CHANNEL_TYPE_METERING)) {
        return halvex_client_not_initialised(client, t.function);
    }
    // Nothing is sent and out is left untouched. With the flag at 0, on = false compares false
    // with false and returns here, while on = true goes on. As enabling does not set the flag, a
    // second enable before the answer sends a second request.
    if ((client->tx_metering_enabled != 0) == on) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err = halvex_ipc_write_set_tx_metering_enabled_request(
        client->request_buffer, sizeof client->request_buffer, client->config.ipc_version, 0, on ? 1 : 0);
    if (err == VEL_ERR_SUCCESS) {
        err = halvex_client_local_send_message_with_handler(client->local, response, out,
                                                            client->request_buffer);
    }
    // Leaving here on failure keeps the flag and the TX subscriptions as they were, so the client
    // does not act as if metering were off when the request never went out.
    if (err != VEL_ERR_SUCCESS) {
        return t.result(err);
    }
    // Enabling takes effect with the server's answer; disabling at once.
    if (!on) {
        client->tx_metering_enabled = 0;
        halvex_client_clear_tx_subscriptions(client);
    }
    return VEL_ERR_SUCCESS;
}

// May still be false after a successful call to enable, because that call does not set the flag
// itself.
bool halvex_client_is_tx_metering_enabled(const halvex_client* client) {
    return client != nullptr && client->tx_metering_enabled != 0;
}

// --- Delivery ---------------------------------------------------------------------------------

void halvex_client_deliver_channel_message(halvex_client* client, const uint8_t* datagram,
                                           size_t length) {
    // Filled in by the reader in the condition below. Its fields are looked at only after the read
    // has succeeded, and the two range tests there are what make the handler look-up further down
    // stay within the table.
    halvex_ipc_channel_message m;
    if (halvex_ipc_read_channel_message(datagram, length, &m) != VEL_ERR_SUCCESS ||
        m.channel_type >= HALVEX_CHANNEL_TYPE_COUNT || m.direction > HALVEX_DIRECTION_RX) {
        return;
    }
    halvex_ipc_head head;
    halvex_ipc_read_head(datagram, length, &head);
    // The opcode decides the path before the channel type does: a named message of type control
    // goes to the monitoring handlers, not to the control handler.
    bool named = head.opcode == HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE;
    if (m.channel_type == HALVEX_CHANNEL_TYPE_CONTROL && !named) {
        // A control message reaches the control handler whichever direction it names.
        if (client->control_handler == nullptr) {
            return;
        }
        // Lives on this stack frame and is lent to the client only while the control handler runs.
        // A handler that needs the source later must copy the value, not keep the pointer.
        halvex_client_callback_info info{HALVEX_CLIENT_CALLBACK_INFO_SOURCE_VALID, m.source_type};
        client->callback_info = &info;
        client->control_handler(client, m.head, m.body);
        // Cleared so that halvex_client_get_callback_info returns null outside a control callback
        // rather than a pointer to a dead local.
        client->callback_info = nullptr;
        return;
    }
    if (named) {
        halvex_client_fire_named_channel_message(client, m.channel_type, m.direction,
                                                 m.source_name[0] != '\0' ? m.source_name : nullptr,
                                                 m.head);
        return;
    }
    halvex_client_monitoring_fn handler = client->monitoring_handlers[m.channel_type][m.direction];
    if (handler != nullptr) {
        handler(client, m.channel_type, m.direction, m.head, m.body);
    }
}

// Makes the sender known to the client for the length of one callback. During the handler,
// halvex_client_device_name_for_instance_id can resolve the sender's id even without a
// subscription; afterwards the fields are cleared.
void halvex_client_fire_named_channel_message(halvex_client* client, uint16_t channel_type,
                                              uint16_t direction, const char* sender_name,
                                              const halvex_message_head* head) {
    if (client == nullptr || channel_type >= HALVEX_CHANNEL_TYPE_COUNT || direction > HALVEX_DIRECTION_RX) {
        return;
    }
    halvex_client_monitoring_fn handler = client->monitoring_handlers[channel_type][direction];
    if (handler == nullptr) {
        return;
    }
    // Clearing first means a message without a name cannot show the name of an earlier sender.
    std::memset(client->sender_name, 0, sizeof client->sender_name);
    client->sender = nullptr;
    if (sender_name != nullptr && sender_name[0] != '\0') {
        vel_strlcpy(client->sender_name, sender_name, sizeof client->sender_name);
        client->sender = client->sender_name;
    }
    client->sender_head = head;
    // The body is taken to follow the head directly in memory, the same layout that
    // send_on_own_channel writes.
    handler(client, channel_type, direction, head,
            reinterpret_cast<const uint8_t*>(head) + HALVEX_MESSAGE_HEAD_SIZE);
    // head belongs to the caller and may not outlive this call, so the borrowed pointers are
    // dropped as soon as the handler returns.
    client->sender = nullptr;
    client->sender_head = nullptr;
    std::memset(client->sender_name, 0, sizeof client->sender_name);
}

// Receives messages from a channel, with user carrying the client. No direction comes with them,
// so it is worked out from the sender's id in the head.
void halvex_client_handle_message(halvex_channel* channel, const halvex_message_head* head, void* user) {
    auto* client = static_cast<halvex_client*>(user);
    if (client == nullptr || channel == nullptr || head == nullptr) {
        return;
    }
    uint16_t channel_type = halvex_channel_get_channel_type(channel);
    if (channel_type >= HALVEX_CHANNEL_TYPE_COUNT) {
        return;
    }
    pelix_instance_id sender;
    halvex_message_head_get_instance_id(head, &sender);
    // The whole instance id must match. A message from another process on the same device
    // therefore counts as RX.
    bool own = halvex_instance_id_equals(&sender, &client->instance_id);
    uint16_t direction = own ? HALVEX_DIRECTION_TX : HALVEX_DIRECTION_RX;
    halvex_client_monitoring_fn handler = client->monitoring_handlers[channel_type][direction];
    if (handler != nullptr) {
        handler(client, channel_type, direction, head,
                reinterpret_cast<const uint8_t*>(head) + HALVEX_MESSAGE_HEAD_SIZE);
    }
}

// Gives a pointer only while a control handler is being called from
// halvex_client_deliver_channel_message; monitoring handlers get null.
const halvex_client_callback_info* halvex_client_get_callback_info(const halvex_client* client) {
    return client != nullptr ? client->callback_info : nullptr;
}

// Returns 0 both for missing info and for info without the valid flag, so 0 has to be read as no
// known source.
uint32_t halvex_client_callback_info__get_message_source(const halvex_client_callback_info* info) {
    return info != nullptr && (info->flags & HALVEX_CLIENT_CALLBACK_INFO_SOURCE_VALID) != 0
               ? info->source_type
               : 0;
}

// --- Look-ups ---------------------------------------------------------------------------------

namespace {

// Compares the device part alone and ignores the rest of the instance id, unlike
// halvex_instance_id_equals.
bool same_device(const pelix_instance_id& a, const pelix_instance_id& b) {
    return std::memcmp(a.device_id.data, b.device_id.data, sizeof a.device_id.data) == 0;
}

}  // namespace

// Tries the client itself, then the RX subscriptions, then the sender of the message now being
// delivered. The returned text belongs to the client or to a subscription; callers must not free
// it, and should copy it if they need it for long.
const char* halvex_client_device_name_for_instance_id(const halvex_client* client,
                                                      const pelix_instance_id* id) {
    if (client == nullptr || id == nullptr) {
        return nullptr;
    }
    if (halvex_instance_id_equals(id, &client->instance_id)) {
        return client->device_name;
    }
    for (uint16_t i = 0; i < halvex_client_subscriptions_size(client->rx_subscriptions); ++i) {
        const halvex_client_subscription* s =
            halvex_client_subscriptions_subscription_at_index_const(client->rx_subscriptions, i);
        const pelix_instance_id* sid = s != nullptr ? halvex_client_subscription_get_instance_id(s) : nullptr;
        if (sid != nullptr && same_device(*sid, *id)) {  // any process of that device
            return s->device_name;
        }
    }
    // Set only while halvex_client_fire_named_channel_message runs its handler. The result can
    // still be null here, when that message came without a name.
    if (client->sender_head != nullptr) {
        pelix_instance_id sender;
        halvex_message_head_get_instance_id(client->sender_head, &sender);
        if (halvex_instance_id_equals(&sender, id)) {
            return client->sender;
        }
    }
    return nullptr;
}

// The reverse look-up covers the client and its RX subscriptions only, so a sender known just from
// the message being delivered is not found by name. An empty name is refused at once.
const pelix_instance_id* halvex_client_instance_id_for_device_name(const halvex_client* client,
                                                                   const char* name) {
    if (client == nullptr || name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    if (pelix_name_equals(name, client->device_name)) {
        return &client->instance_id;
    }
    for (uint16_t i = 0; i < halvex_client_subscriptions_size(client->rx_subscriptions); ++i) {
        const halvex_client_subscription* s =
            halvex_client_subscriptions_subscription_at_index_const(client->rx_subscriptions, i);
        const pelix_instance_id* sid = s != nullptr ? halvex_client_subscription_get_instance_id(s) : nullptr;
        // An exact, case-sensitive comparison of at most HALVEX_DEVICE_NAME_SIZE characters; the
        // first match wins. If several processes of one device are subscribed under the same name,
        // the one with the lowest index is returned.
        if (sid != nullptr && std::strncmp(s->device_name, name, HALVEX_DEVICE_NAME_SIZE) == 0) {
            return sid;
        }
    }
    return nullptr;
}
