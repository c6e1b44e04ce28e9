// The ad-hoc back end: every request to the server written into the
// client's request buffer, in the configured IPC version with sequence
// number 0 (the connection numbers it as it sends), and sent on the local
// connection.
#include <cstdlib>
#include <cstring>

#include "halvex/halvex_client_internal.h"

namespace {

// Gives a null log when the back end has no environment, so the failure paths that log never read
// through a null env.
_vel_log* log_of(const halvex_client_adhoc* adhoc) {
    return adhoc->env != nullptr ? adhoc->env->log : nullptr;
}

// Every request of this back end is built in the client's single request buffer, so a write
// destroys the message before it. Each method must therefore send what it wrote before anything
// else writes there; with everything on one thread and no locks, that order is the only
// protection.
uint8_t* buffer(halvex_client_adhoc* adhoc) {
    return adhoc->client->request_buffer;
}

// The bound handed to each writer. It must not exceed the real size of the client's
// request_buffer, and it can't be taken with sizeof from buffer(), which returns a plain pointer.
constexpr size_t kBufferSize = HALVEX_IPC_BUFFER_SIZE;

// Read from the client's configuration for each request rather than cached, so a changed
// ipc_version applies from the next message written.
uint16_t version(const halvex_client_adhoc* adhoc) {
    return adhoc->client->config.ipc_version;
}

// Sends what `written` left in the buffer; a failure is logged with the operation's name.
vel_error_t send(halvex_client_adhoc* adhoc, const char* function, vel_error_t written,
                 halvex_client_response_fn handler, halvex_client_request** out,
                 vel_loglevel level = VEL_LOGLEVEL_DEBUG) {
    // The caller has already run the writer and passes its result in. If that failed, the buffer
    // may not hold a whole message, so nothing is sent and the writer's error is the one returned.
    vel_error_t err = written;
    if (err == VEL_ERR_SUCCESS) {
        err = halvex_client_local_send_message_with_handler(adhoc->local, handler, out, buffer(adhoc));
    }
    // Reached by a failed write as well as a failed send, so the logged text says "sending" for
    // both; the error itself tells them apart.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(adhoc), level, "%s: error sending message: %s", function,
                vel_error_message(err, adhoc->errbuf));
    }
    return err;
}

}  // namespace

vel_error_t halvex_client_adhoc_new(halvex_client* client, halvex_client_local* local,
                                    halvex_client_adhoc** out) {
    // Zeroed memory, so a field not set below starts as zero or null.
    auto* adhoc = static_cast<halvex_client_adhoc*>(std::calloc(1, sizeof(halvex_client_adhoc)));
    if (adhoc == nullptr) {
        // The caller's out pointer is left untouched on this path.
        return VEL_ERR_NOMEMORY;
    }
    // These four pointers are borrowed: the back end must not be used once the client or its local
    // connection is gone. The error buffer is the client's own, shared rather than allocated here.
    adhoc->env = client->env;
    adhoc->errbuf = client->errbuf;
    adhoc->client = client;
    adhoc->local = local;
    *out = adhoc;
    return VEL_ERR_SUCCESS;
}

void halvex_client_adhoc_delete(halvex_client_adhoc* adhoc) {
    // Frees only the structure itself, not the client or connection it refers to. A null pointer
    // is accepted, as free ignores it.
    std::free(adhoc);
}

vel_error_t halvex_client_adhoc_register_control_messages(halvex_client_adhoc* adhoc,
                                                          halvex_client_response_fn handler,
                                                          halvex_client_request** out,
                                                          bool do_register) {
    // Control messages are registered as one more channel type, receive direction only, with port
    // 0. A failure is therefore logged under the shared register function's name.
    return halvex_client_adhoc_register_monitoring_messages(adhoc, handler, out, HALVEX_CHANNEL_TYPE_CONTROL,
                                                            HALVEX_DIRECTION_RX, 0, do_register);
}

vel_error_t halvex_client_adhoc_register_monitoring_messages(halvex_client_adhoc* adhoc,
                                                             halvex_client_response_fn handler,
                                                             halvex_client_request** out,
                                                             uint16_t channel_type,
                                                             uint16_t direction, uint16_t port,
                                                             bool do_register) {
    // One request both registers and unregisters, told apart by the 1 or 0 written from
    // do_register. The port counts only when registering: a call with port 5000 and do_register
    // false writes 0 for both.
    vel_error_t written = halvex_ipc_write_register_messages_request(
        buffer(adhoc), kBufferSize, version(adhoc), 0, do_register ? 1 : 0, channel_type, direction,
        do_register ? port : 0);
    return send(adhoc, "halvex_client_adhoc_register_messages", written, handler, out);
}

vel_error_t halvex_client_adhoc_send_control_message(halvex_client_adhoc* adhoc,
                                                     halvex_client_response_fn handler,
                                                     halvex_client_request** out,
                                                     const char* target_device_name,
                                                     uint16_t message_class,
                                                     const halvex_vendor_id_t* vendor_id,
                                                     const void* body, uint16_t body_length,
                                                     const vel_utime* timeout) {
    // Unlike the monitoring variants, this one passes on a timeout and a target device name.
    vel_error_t written = halvex_ipc_write_send_message(
        buffer(adhoc), kBufferSize, version(adhoc), 0, HALVEX_CHANNEL_TYPE_CONTROL, timeout,
        target_device_name, message_class, vendor_id, body, body_length);
    return send(adhoc, "halvex_client_adhoc_send_control_message", written, handler, out);
}

vel_error_t halvex_client_adhoc_send_monitoring_message(halvex_client_adhoc* adhoc,
                                                        halvex_client_response_fn handler,
                                                        halvex_client_request** out,
                                                        uint16_t channel_type,
                                                        uint16_t message_class,
                                                        const halvex_vendor_id_t* vendor_id,
                                                        const void* body, uint16_t body_length) {
    // Uses the same writer as control messages; the two nulls stand for the timeout and the target
    // device name, which a monitoring message doesn't carry here.
    vel_error_t written = halvex_ipc_write_send_message(buffer(adhoc), kBufferSize, version(adhoc), 0,
                                                        channel_type, nullptr, nullptr, message_class,
                                                        vendor_id, body, body_length);
    return send(adhoc, "halvex_client_adhoc_send_monitoring_message", written, handler, out);
}

vel_error_t halvex_client_adhoc_send_monitoring_message_to_kvr(
    halvex_client_adhoc* adhoc, halvex_client_response_fn handler, halvex_client_request** out,
    uint16_t channel_type, uint16_t message_class, const halvex_vendor_id_t* vendor_id,
    const void* body, uint16_t body_length) {
    // Needs a different writer because the plain send writer takes no flags; the flag is what
    // marks the message as meant for the KVR.
    vel_error_t written = halvex_ipc_write_send_monitoring_message_with_flags(
        buffer(adhoc), kBufferSize, version(adhoc), 0, channel_type, message_class, vendor_id, body,
        body_length, HALVEX_IPC_MONITORING_FLAG_TO_KVR);
    return send(adhoc, "halvex_client_adhoc_send_monitoring_message_to_kvr", written, handler, out);
}

vel_error_t halvex_client_adhoc_send_noop(halvex_client_adhoc* adhoc,
                                          halvex_client_response_fn handler,
                                          halvex_client_request** out) {
    // The message is a head with no body, so the opcode and the request status say everything.
    vel_error_t written = halvex_ipc_write_head_only(buffer(adhoc), kBufferSize, version(adhoc), 0,
                                                     HALVEX_IPC_OPCODE_NULL, HALVEX_IPC_STATUS_REQUEST);
    // The one request here whose failure is logged as an error instead of at debug level.
    return send(adhoc, "halvex_client_adhoc_send_noop", written, handler, out, VEL_LOGLEVEL_ERROR);
}

vel_error_t halvex_client_adhoc_subscribe(halvex_client_adhoc* adhoc,
                                          halvex_client_response_fn handler,
                                          halvex_client_request** out, uint16_t channel_type,
                                          const char* device_name, uint16_t port, bool subscribe) {
    // Subscribing and unsubscribing are separate requests with separate writers. The port matters
    // only when subscribing; unsubscribing writes 0 whatever the caller passed. Both log failures
    // under the same name.
    vel_error_t written =
        subscribe ? halvex_ipc_write_subscribe_request(buffer(adhoc), kBufferSize, version(adhoc), 0,
                                                       channel_type, device_name, port)
                  : halvex_ipc_write_unsubscribe_request(buffer(adhoc), kBufferSize, version(adhoc), 0,
                                                         channel_type, device_name, 0);
    return send(adhoc, "halvex_client_adhoc_subscribe", written, handler, out);
}

// Nothing to do after the change: this back end acts beforehand, in the changing handler.
void halvex_client_adhoc_on_domain_changed(halvex_client_adhoc*) {}

void halvex_client_adhoc_on_domain_changing(halvex_client_adhoc* adhoc) {
    pelix_domain_uuid uuid = halvex_client_get_domain_uuid(adhoc->client);
    // One byte other than 0xFF is enough to return without touching the buffer. Only a UUID of all
    // 0xFF, the value reported outside a managed domain, goes on to send CLEAR_REMOTE.
    for (uint8_t b : uuid.data) {
        if (b != 0xFF) {
            return;
        }
    }
    vel_error_t err = halvex_ipc_write_head_only(buffer(adhoc), kBufferSize, version(adhoc), 0,
                                                 HALVEX_IPC_OPCODE_CLEAR_REMOTE, HALVEX_IPC_STATUS_REQUEST);
    if (err == VEL_ERR_SUCCESS) {
        // With neither handler nor out-parameter the request takes no handle and no answer is
        // expected. The function returns nothing, so a failure shows only in the debug log.
        err = halvex_client_local_send_message_with_handler(adhoc->local, nullptr, nullptr, buffer(adhoc));
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(adhoc), VEL_LOGLEVEL_DEBUG, "%s: error sending CLEAR_REMOTE message: %s",
                "halvex_client_adhoc_on_domain_changing", vel_error_message(err, adhoc->errbuf));
    }
}
