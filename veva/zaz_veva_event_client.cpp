/*
 * Tells a controller, over a connected datagram socket, that flow state on a device has changed,
 * keeping at most one message unacknowledged at a time. Device events add bits to pending_flags;
 * sending moves them to in_flight_flags, and a matching acknowledgement drops them, while a
 * refusal or timeout puts them back. The device, socket and timer handlers all end in the same
 * check, which decides whether a message may go out now. One timer serves both the wait for a
 * response and the delay after a failed send. A client must be created first and then given a
 * server address before anything is sent.
 */
#include "veva/zaz_veva_event_client.h"

#include <cstdlib>
#include <cstring>

#include "platform/vel_log.h"
#include "veva/wire/zaz_veva.h"

namespace {

constexpr const char* kPoolUser = "veva_event_client_request";

_vel_log* client_log(const zaz_veva_event_client* c) {
    return c->env != nullptr ? c->env->log : nullptr;
}

// A null result makes creation fail with VEL_ERR_NOTINITIALISED and makes close_socket skip the
// deregistration.
vel_event_loop* client_loop(const zaz_veva_event_client* c) {
    return c->env != nullptr ? c->env->event_loop : nullptr;
}

// The loop registration is undone while the descriptor is still open, because a closed descriptor
// number can be reused by an unrelated socket.
void close_socket(zaz_veva_event_client* c) {
    if (!vel_socket_is_valid(c->socket)) {
        return;
    }
    if (client_loop(c) != nullptr) {
        // Closing: a socket that was not registered has nothing to undo.
        (void)vel_event_loop_socket_update(client_loop(c), c->socket, VEL_SOCKET_EVENT_READ,
                                           nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    }
    vel_socket_close(&c->socket);
}

bool is_zero_address(const vel_sockaddr* sa) {
    if (sa->family == VEL_AF_UNSPEC) {
        return true;
    }
    return sa->family == VEL_AF_INET && sa->in.addr == 0 && sa->in.port == 0;
}

}  // namespace

vel_error_t zaz_veva_event_client_new(zaz_device* device, zaz_packet_buffer_pool* pool,
                                      zaz_veva_event_client** out) {
    if (device == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // Zeroed memory already means no pending flags, nothing in flight, no server address and no
    // timer, so only fields with other starting values are set below.
    auto* c = static_cast<zaz_veva_event_client*>(std::calloc(1, sizeof(zaz_veva_event_client)));
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    c->env = zaz_device_get_env__control(device);
    c->device = device;
    c->pool = pool;
    // Zero can be a real descriptor, so the zeroed field has to be overwritten before any path
    // reaches close_socket.
    c->socket = VEL_SOCKET_INVALID;
    // Numbering starts at 1 because an in_flight_sequence of 0 means that no message is
    // outstanding.
    c->next_sequence = 1;
    c->response_timeout = ZAZ_VEVA_EVENT_RESPONSE_TIMEOUT;
    c->retry_timeout = ZAZ_VEVA_EVENT_RETRY_TIMEOUT;
    zaz_device_set_event_fn(device, zaz_veva_event_client_handle_device_event);
    zaz_device_set_event_context(device, c);
    vel_error_t err =
        client_loop(c) == nullptr
            ? VEL_ERR_NOTINITIALISED
            : vel_event_loop_timer_alloc(client_loop(c), zaz_veva_event_client_handle_timer_event,
                                         c, &c->timer);
    if (err != VEL_ERR_SUCCESS) {
        // Delete copes with a half-built client: the socket is still invalid, a null timer is
        // skipped, and the device callback installed above is removed again.
        zaz_veva_event_client_delete(c);
        return err;
    }
    *out = c;
    return VEL_ERR_SUCCESS;
}

void zaz_veva_event_client_delete(zaz_veva_event_client* c) {
    if (c == nullptr) {
        return;
    }
    // The callback is cleared only while the device still points at this client, so deleting an
    // old client does not detach one that has since taken its place.
    if (zaz_device_get_event_context(c->device) == c) {
        zaz_device_set_event_fn(c->device, nullptr);
        zaz_device_set_event_context(c->device, nullptr);
    }
    close_socket(c);
    if (c->timer != nullptr) {
        vel_timer_event_remove(c->timer);
    }
    std::free(c);
}

// A null argument leaves that timeout as it is. New values are handed over the next time the timer
// is armed.
void zaz_veva_event_client_set_timeouts(zaz_veva_event_client* c, const vel_utime* response,
                                        const vel_utime* retry) {
    if (c == nullptr) {
        return;
    }
    if (response != nullptr) {
        c->response_timeout = *response;
    }
    if (retry != nullptr) {
        c->retry_timeout = *retry;
    }
}

// A null or zero address just disconnects and counts as success. Pending flags survive the change
// and can go to the next server. The in-flight state is not touched either, so an unanswered
// message holds back new ones until it is acknowledged or the timer handler gives up on it.
vel_error_t zaz_veva_event_client_set_server_address(zaz_veva_event_client* c,
                                                     const vel_sockaddr* address) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    close_socket(c);
    c->has_address = false;
    vel_sockaddr_init_null(&c->address);
    if (address == nullptr || is_zero_address(address)) {
        return VEL_ERR_SUCCESS;
    }
    c->address = *address;
    c->has_address = true;
    vel_error_t err = vel_socket_connect_datagram(&c->socket, &c->address);
    if (err != VEL_ERR_SUCCESS) {
        // Every failure path resets has_address, which is what stops the send check from using a
        // socket that is not ready.
        c->has_address = false;
        vel_sockaddr_init_null(&c->address);
        return err;
    }
    err = vel_event_loop_socket_update(client_loop(c), c->socket, VEL_SOCKET_EVENT_READ,
                                       zaz_veva_event_client_handle_socket_event, c,
                                       VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    if (err != VEL_ERR_SUCCESS) {
        vel_socket_close(&c->socket);
        c->has_address = false;
        vel_sockaddr_init_null(&c->address);
        return err;
    }
    // A controller that has just started re-reads the flow statuses. Raised
    // through the device so that it merges with whatever is pending there.
    zaz_device_set_event_flags__control(
        c->device,
        ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED | ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED, true);
    return VEL_ERR_SUCCESS;
}

void zaz_veva_event_client_handle_device_event(const zaz_device_event* event) {
    if (event == nullptr) {
        return;
    }
    auto* c = static_cast<zaz_veva_event_client*>(
        zaz_device_get_event_context(zaz_device_event_get_device(event)));
    if (c == nullptr) {
        return;
    }
    uint32_t flags = zaz_device_event_get_flags(event);
    char text[1024];
    // Keeps the buffer a valid string for the log even if the conversion writes nothing.
    text[0] = '\0';
    zaz_device_event_flags_to_string(flags, text, sizeof text);
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: starting, event_flags=0x%08x (%s)\n", __func__,
            flags, text);
    // Only the four kinds the controller knows travel; others would make
    // messages without news.
    c->pending_flags |= zaz_veva_event_flags_from_device_flags(flags);
    zaz_veva_event_client_check_send_events(c);
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished\n", __func__);
}

// Each early return leaves pending_flags intact, so changes collect until a later device event,
// acknowledgement or timer event runs this check again.
void zaz_veva_event_client_check_send_events(zaz_veva_event_client* c) {
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: starting\n", __func__);
    if (c->in_flight_sequence != 0) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (message in flight)\n", __func__);
        return;
    }
    if (c->pending_flags == 0) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (no changes)\n", __func__);
        return;
    }
    if (!c->has_address) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (no server address)\n", __func__);
        return;
    }
    uint8_t stack[ZAZ_VEVA_MAX_PACKET];
    uint8_t* buffer = stack;
    zaz_packet_buffer* pooled = nullptr;
    if (c->pool != nullptr) {
        vel_error_t err = zaz_packet_buffer_pool_acquire(c->pool, kPoolUser, &pooled);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(client_log(c), VEL_LOGLEVEL_ERROR, "%s: Error getting tx packet buffer: %s\n",
                    __func__, vel_error_get_name(err));
            return;
        }
        buffer = zaz_packet_buffer_get_buffer(pooled);
    }
    zaz_veva_event_client_send_events(c, buffer);
    if (pooled != nullptr) {
        zaz_packet_buffer_pool_release(c->pool, kPoolUser, pooled);
    }
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished\n", __func__);
}

// Expects the caller to have checked that nothing is in flight, flags are pending and an address
// is set. The buffer must hold at least ZAZ_VEVA_EVENT_MESSAGE_SIZE bytes.
void zaz_veva_event_client_send_events(zaz_veva_event_client* c, uint8_t* buffer) {
    uint16_t sequence = c->next_sequence;
    c->next_sequence = static_cast<uint16_t>(c->next_sequence + 1);
    // The 16-bit counter wraps from 65535 to 0, which is reserved for "nothing in flight", so it
    // moves on to 1.
    if (c->next_sequence == 0) {
        c->next_sequence = 1;
    }
    zaz_veva_packet p{buffer, ZAZ_VEVA_EVENT_MESSAGE_SIZE};
    zaz_veva_packet_write_head(&p, ZAZ_VEVA_PROTOCOL_EVENTS, ZAZ_VEVA_EVENT_MESSAGE_SIZE, sequence,
                               ZAZ_VEVA_EVENT_CHANGES, 0);
    vel_wire_writer(buffer, ZAZ_VEVA_EVENT_MESSAGE_SIZE)
        .be16_at(ZAZ_VEVA_HEAD_SIZE,
                 static_cast<uint16_t>(zaz_veva_event_flags_from_device_flags(c->pending_flags)));
    size_t length = ZAZ_VEVA_EVENT_MESSAGE_SIZE;
    vel_error_t err = vel_socket_send(c->socket, buffer, &length);
    if (err == VEL_ERR_SUCCESS && length == ZAZ_VEVA_EVENT_MESSAGE_SIZE) {
        // From here new changes gather in pending_flags apart from those already sent. If 0x1 is
        // in flight and 0x2 arrives, a timeout merges them and the next message carries 0x3.
        c->in_flight_sequence = sequence;
        c->in_flight_flags = c->pending_flags;
        c->pending_flags = 0;
        err = vel_timer_event_update_single(c->timer, nullptr, &c->response_timeout);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(client_log(c), VEL_LOGLEVEL_ERROR, "%s: Error scheduling response timer: %s\n",
                    __func__, vel_error_get_name(err));
        }
        return;
    }
    // A short send reports success, so it is given an error code here and takes the same retry
    // path as a real failure.
    if (err == VEL_ERR_SUCCESS) {
        err = VEL_ERR_TRUNCATED;
    }
    vel_log(client_log(c), VEL_LOGLEVEL_ERROR, "%s: Error sending message: %s\n", __func__,
            vel_error_get_name(err));
    // pending_flags has not been cleared, so the timer handler sends the same changes again, under
    // the next sequence number.
    err = vel_timer_event_update_single(c->timer, nullptr, &c->retry_timeout);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(client_log(c), VEL_LOGLEVEL_ERROR, "%s: Error scheduling retry timer: %s\n",
                __func__, vel_error_get_name(err));
    }
}

// Accepts a datagram only if its declared length equals the received length and it answers the
// outstanding sequence. Rejecting an in_flight of 0 keeps a packet numbered 0 from matching when
// nothing is outstanding. The status is written only when the result is true.
bool zaz_veva_event_client_read_ack(const uint8_t* bytes, size_t length, uint16_t in_flight,
                                    uint16_t* status) {
    if (bytes == nullptr || status == nullptr || in_flight == 0 || length < ZAZ_VEVA_HEAD_SIZE) {
        return false;
    }
    zaz_veva_packet p{const_cast<uint8_t*>(bytes), length};
    if (zaz_veva_packet_length(&p) != length || zaz_veva_packet_opcode(&p) != ZAZ_VEVA_EVENT_CHANGES ||
        zaz_veva_packet_sequence(&p) != in_flight) {
        return false;
    }
    *status = zaz_veva_packet_status(&p);
    return true;
}

void zaz_veva_event_client_recv_response(zaz_veva_event_client* c, uint8_t* buffer, size_t size) {
    size_t length = size;
    vel_sockaddr from{};
    if (vel_socket_recvfrom(c->socket, buffer, &length, &from) != VEL_ERR_SUCCESS) {
        return;
    }
    uint16_t status = 0;
    // A datagram that fails any of these tests changes nothing: the message stays in flight and
    // the timer keeps running.
    if (!zaz_veva_is_loopback_source(&from) || !vel_sockaddr_equal(&from, &c->address) ||
        !zaz_veva_event_client_read_ack(buffer, length, c->in_flight_sequence, &status)) {
        return;
    }
    // The timer must stop before the check below, which may send the next message and arm it
    // again; stopping it afterwards would cancel that new wait.
    vel_timer_event_stop(c->timer);
    c->in_flight_sequence = 0;
    if (status != ZAZ_VEVA_STATUS_SUCCESS) {
        // Refused changes are merged with any that arrived meanwhile and go out again through the
        // check below.
        c->pending_flags |= c->in_flight_flags;
    }
    c->in_flight_flags = 0;
    zaz_veva_event_client_check_send_events(c);
}

void zaz_veva_event_client_handle_socket_event(int cause, int descriptor,
                                               vel_socket_event_type type, void* user) {
    auto* c = static_cast<zaz_veva_event_client*>(user);
    if (c == nullptr) {
        return;
    }
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: starting\n", __func__);
    if (cause != VEL_EVENT_CAUSE_RUN) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (cause)\n", __func__);
        return;
    }
    if (type != VEL_SOCKET_EVENT_READ) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (type)\n", __func__);
        return;
    }
    // Ignores an event for a descriptor the client no longer uses, for example after the server
    // address was changed.
    if (descriptor != c->socket) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (socket)\n", __func__);
        return;
    }
    uint8_t stack[ZAZ_VEVA_MAX_PACKET];
    uint8_t* buffer = stack;
    size_t size = sizeof stack;
    zaz_packet_buffer* pooled = nullptr;
    if (c->pool != nullptr) {
        vel_error_t err = zaz_packet_buffer_pool_acquire(c->pool, kPoolUser, &pooled);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(client_log(c), VEL_LOGLEVEL_ERROR, "%s: Error getting resp packet buffer: %s\n",
                    __func__, vel_error_get_name(err));
            return;
        }
        buffer = zaz_packet_buffer_get_buffer(pooled);
        size = zaz_packet_buffer_pool_get_length(c->pool);
        // Limits the read to the largest packet even when pool buffers are longer, matching the
        // stack buffer's size.
        if (size > ZAZ_VEVA_MAX_PACKET) {
            size = ZAZ_VEVA_MAX_PACKET;
        }
    }
    zaz_veva_event_client_recv_response(c, buffer, size);
    if (pooled != nullptr) {
        zaz_packet_buffer_pool_release(c->pool, kPoolUser, pooled);
    }
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished\n", __func__);
}

void zaz_veva_event_client_handle_timer_event(int cause, vel_timer_event* timer) {
    auto* c = static_cast<zaz_veva_event_client*>(vel_timer_event_user(timer));
    if (c == nullptr) {
        return;
    }
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: starting\n", __func__);
    if (cause != VEL_EVENT_CAUSE_RUN) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (cause)\n", __func__);
        return;
    }
    if (timer != c->timer) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished (timer)\n", __func__);
        return;
    }
    // A non-zero sequence means the response wait ran out; zero means this is the retry after a
    // failed send, whose flags are still pending.
    if (c->in_flight_sequence != 0) {
        vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: cancelling current message\n", __func__);
        // Without this reset the check below would stop at "message in flight". If message 7 times
        // out and its changes leave again as 8, a late acknowledgement of 7 no longer matches and
        // is ignored.
        c->in_flight_sequence = 0;
        c->pending_flags |= c->in_flight_flags;
        c->in_flight_flags = 0;
    }
    zaz_veva_event_client_check_send_events(c);
    vel_log(client_log(c), VEL_LOGLEVEL_INFO, "%s: finished\n", __func__);
}
