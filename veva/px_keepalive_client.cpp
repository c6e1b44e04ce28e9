/*
 * Sends numbered keepalive requests over a connected loopback datagram socket and reports once
 * when valid replies stop coming. Initialising copies the options, opens the socket and arms a
 * recurring send timer and a one-shot receive timer; from then on the event loop drives the three
 * handlers. An accepted reply puts the receive timer off by the full timeout. When that timer runs
 * out, its pointer is cleared and the callback called, while requests go on until the client is
 * terminated. The handlers ignore an event whose timer or descriptor is not the one in the record.
 */
#include "veva/px_keepalive_client.h"

#include <cstdlib>
#include <cstring>

#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"
#include "platform/vel_log.h"
#include "veva/wire/zaz_veva.h"

namespace {

// Null without an environment: initialising then fails with NOTINITIALISED, and terminating skips
// the deregistration.
vel_event_loop* loop_of(const px_keepalive_client* c) {
    return c->env != nullptr ? c->env->event_loop : nullptr;
}

_vel_log* log_of(const px_keepalive_client* c) {
    return c->env != nullptr ? c->env->log : nullptr;
}

}  // namespace

px_keepalive_client_options* px_keepalive_client_options_init_defaults(
    px_keepalive_client_options* o) {
    if (o == nullptr) {
        return nullptr;
    }
    // This leaves server_port at 0, which initialising refuses, so the caller has to set a port.
    std::memset(o, 0, sizeof *o);
    o->version = PX_KEEPALIVE_DEFAULT_VERSION;
    o->opcode = PX_KEEPALIVE_DEFAULT_OPCODE;
    // With these values two exchanges in a row may be lost: after a reply at 3 s the timeout is
    // due at 13 s, so if the requests at 6 and 9 s fail, the one at 12 s can still be answered in
    // time.
    o->send_period = vel_utime{3, 0};
    o->receive_timeout = vel_utime{10, 0};
    return o;
}

px_keepalive_client* px_keepalive_client_new(vel_env* env) {
    // Zeroed memory leaves the timers, callback and context null, which the null checks in
    // terminate and in the timeout handler rely on.
    auto* c = static_cast<px_keepalive_client*>(std::calloc(1, sizeof(px_keepalive_client)));
    if (c == nullptr) {
        return nullptr;
    }
    c->env = env;
    // The zero from calloc would be a real descriptor, which terminating an unused client would
    // then close.
    c->socket = VEL_SOCKET_INVALID;
    c->sequence = 1;
    return c;
}

vel_error_t px_keepalive_client_initialise(px_keepalive_client* c,
                                           const px_keepalive_client_options* options) {
    if (c == nullptr || options == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Checked before anything is stored or opened, so a refused call leaves the client as it was.
    if (options->server_port == 0 || vel_utime_is_zero(options->send_period) ||
        vel_utime_is_zero(options->receive_timeout)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (loop_of(c) == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    // The timers below are given pointers into this copy, so it is filled first, and the caller's
    // record is not needed after the call. The client must be new or terminated, since the socket
    // and timer pointers are overwritten without a release.
    c->options = *options;
    vel_sockaddr_init_loopback(&c->server_address, VEL_AF_INET, options->server_port);
    c->sequence = 1;
    vel_error_t err = vel_socket_connect_datagram(&c->socket, &c->server_address);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_socket_update(loop_of(c), c->socket, VEL_SOCKET_EVENT_READ,
                                           px_keepalive_client_handle_socket_event, c,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
        // Returns directly because terminating would also deregister the descriptor, and this
        // registration did not take place; only the socket is closed.
        if (err != VEL_ERR_SUCCESS) {
            vel_socket_close(&c->socket);
            return err;
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        err =
            vel_event_loop_timer_add_recurring(loop_of(c), px_keepalive_client_handle_send_message,
                                               nullptr, &c->options.send_period, c, &c->send_timer);
    }
    if (err == VEL_ERR_SUCCESS) {
        // The first timeout runs from here and not from the first request, so a server that never
        // answers is reported too.
        err = vel_event_loop_timer_add_single(loop_of(c), px_keepalive_client_handle_recv_timeout,
                                              nullptr, &c->options.receive_timeout, c,
                                              &c->receive_timer);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s: Error: %s\n", __func__,
                vel_error_get_name(err));
        // Works after a failure at either timer, since terminating tests each resource before
        // releasing it.
        px_keepalive_client_terminate(c);
    }
    return err;
}

void px_keepalive_client_set_callback(px_keepalive_client* c,
                                      px_keepalive_client_callback callback) {
    if (c != nullptr) {
        c->callback = callback;
    }
}

void px_keepalive_client_set_context(px_keepalive_client* c, void* context) {
    if (c != nullptr) {
        c->context = context;
    }
}

// The callback is handed only the client, so this is its way to the data set with it.
void* px_keepalive_client_get_context(const px_keepalive_client* c) {
    return c != nullptr ? c->context : nullptr;
}

// May be called again, as timer pointers are cleared on release. Options, callback and context are
// kept.
void px_keepalive_client_terminate(px_keepalive_client* c) {
    if (c == nullptr) {
        return;
    }
    if (c->receive_timer != nullptr) {
        vel_timer_event_remove(c->receive_timer);
        c->receive_timer = nullptr;
    }
    if (c->send_timer != nullptr) {
        vel_timer_event_remove(c->send_timer);
        c->send_timer = nullptr;
    }
    if (vel_socket_is_valid(c->socket)) {
        // Deregistered before the close: the system may give the same descriptor number to another
        // socket, and the loop would still hold this client's entry for it.
        if (loop_of(c) != nullptr) {
            // Closing: a socket that was not registered has nothing to undo.
            (void)vel_event_loop_socket_update(loop_of(c), c->socket, VEL_SOCKET_EVENT_READ,
                                               nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE);
        }
        vel_socket_close(&c->socket);
    }
}

void px_keepalive_client_delete(px_keepalive_client* c) {
    if (c == nullptr) {
        return;
    }
    // The loop holds this client as the user pointer of its timers and socket, so they have to go
    // before the memory does.
    px_keepalive_client_terminate(c);
    std::free(c);
}

void px_keepalive_client_handle_send_message(int cause, vel_timer_event* timer) {
    auto* c = static_cast<px_keepalive_client*>(vel_timer_event_user(timer));
    if (cause != VEL_EVENT_CAUSE_RUN || c == nullptr || timer != c->send_timer) {
        return;
    }
    px_keepalive_message m =
        px_keepalive_message_request(c->options.version, c->sequence, c->options.opcode,
                                     c->options.client_tag, c->options.server_tag);
    // Counts even if the send fails, so numbers may have gaps. After 65535 the cast gives 0, which
    // is replaced by 1.
    c->sequence = static_cast<uint16_t>(c->sequence + 1);
    if (c->sequence == 0) {
        c->sequence = 1;
    }
    uint8_t out[PX_KEEPALIVE_MESSAGE_SIZE];
    if (px_keepalive_message_write(&m, out, sizeof out) != VEL_ERR_SUCCESS) {
        return;  // the buffer is the message's size: only a broken build gets here
    }
    size_t length = sizeof out;
    // A lost request costs nothing: the next period sends again.
    (void)vel_socket_send(c->socket, out, &length);
}

void px_keepalive_client_handle_socket_event(int cause, int descriptor, vel_socket_event_type type,
                                             void* user) {
    auto* c = static_cast<px_keepalive_client*>(user);
    if (cause != VEL_EVENT_CAUSE_RUN || type != VEL_SOCKET_EVENT_READ || c == nullptr ||
        descriptor != c->socket) {
        return;
    }
    uint8_t buffer[PX_KEEPALIVE_CLIENT_RECEIVE_SIZE];
    size_t length = sizeof buffer;
    vel_sockaddr from{};
    // A failed read, such as the refusal a connected datagram socket can report when nobody
    // listens on the port, counts as no reply, and the receive timer runs on.
    if (vel_socket_recvfrom(c->socket, buffer, &length, &from) != VEL_ERR_SUCCESS) {
        return;
    }
    // The sequence number is not passed to the check, so a late answer to an earlier request also
    // counts as a sign of life.
    if (!zaz_veva_is_loopback_source(&from) ||
        !px_keepalive_message_is_reply(buffer, length, c->options.version, c->options.opcode,
                                       c->options.client_tag, c->options.server_tag)) {
        return;
    }
    // After the timeout has been reported, replies re-arm nothing.
    if (c->receive_timer != nullptr) {
        // A live timer and a delay: nothing left to refuse.
        (void)vel_timer_event_update_single(c->receive_timer, nullptr, &c->options.receive_timeout);
    }
}

void px_keepalive_client_handle_recv_timeout(int cause, vel_timer_event* timer) {
    auto* c = static_cast<px_keepalive_client*>(vel_timer_event_user(timer));
    if (cause != VEL_EVENT_CAUSE_RUN || c == nullptr || timer != c->receive_timer) {
        return;
    }
    // The loop frees a one-shot timer that its callback does not re-arm.
    c->receive_timer = nullptr;
    // Microseconds are padded to six digits, so 2 s and 5000 us print as 2.005000.
    vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s: no keepalive reply for %lld.%06d s\n", __func__,
            static_cast<long long>(c->options.receive_timeout.seconds),
            c->options.receive_timeout.microseconds);
    if (c->callback != nullptr) {
        // Nothing touches the client after this call, and the fired timer's pointer is already
        // null, so a callback that terminates the client does not remove that timer a second time.
        c->callback(c);
    }
}
