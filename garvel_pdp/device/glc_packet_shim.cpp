// The packet shim: the client's callbacks, turned into the two listeners'.
#include <new>

#include "garvel_pdp/device/glc_shims.h"

// Holds one packet at a time: building is either null or points at the packet member, so the
// object must stay at one address. The request pointer is set only while a_request runs, and
// connected is the last state noted, kept as 0 or 1.
struct glc_packet_shim {
    vel_env* env = nullptr;
    garvel_client* client = nullptr;
    glc_request_context* request = nullptr;  // while a request is dispatched
    pdp_packet_write_info* building = nullptr;  // the packet being built, or null
    pdp_packet_write_info packet{};
    uint16_t head_used = 0;  // the packet's size when it was started
    glc_packet_shim_callbacks callbacks{};
    // Handed back unchanged as the second argument of the a_ callbacks, as the next field is for
    // the b_ callbacks.
    void* a = nullptr;
    void* b = nullptr;
    void* owner = nullptr;
    uint32_t connected = 0;
};

namespace {

glc_packet_shim* shim_of(garvel_client* client) {
    return static_cast<glc_packet_shim*>(garvel_client_context(client));
}

void on_connection_state(garvel_client* client, uint32_t state) {
    glc_packet_shim* s = shim_of(client);
    if (s == nullptr) {
        return;
    }
    const uint32_t connected = state == GARVEL_CLIENT_STATE_CONNECTED ? 1 : 0;
    // Only a change between connected and not connected is passed on. The states connected,
    // connected, other, other give two reports: 1, then 0.
    if (connected == s->connected) {
        return;
    }
    // Stored before the callbacks run, so a listener that asks glc_packet_shim__is_connected from
    // inside one gets the new state. The shim is still used after the first callback returns, so
    // that callback must not free it.
    s->connected = connected;
    if (s->callbacks.a_connection != nullptr) {
        s->callbacks.a_connection(s, s->a, connected);
    }
    if (s->callbacks.b_connection != nullptr) {
        s->callbacks.b_connection(s, s->b, connected);
    }
}

void on_event(garvel_client* client, uint32_t flags) {
    glc_packet_shim* s = shim_of(client);
    if (s == nullptr) {
        return;
    }
    if (s->callbacks.a_event != nullptr) {
        s->callbacks.a_event(s, s->a, flags);
    }
    if (s->callbacks.b_event != nullptr) {
        s->callbacks.b_event(s, s->b, flags);
    }
}

// Requests go to a_request and responses to b_response, one call per message in packet order. An
// unreadable message ends the walk, and the result is still success.
vel_error_t on_receive(garvel_client* client, bool is_request, pdp_packet_read_info* packet,
                       pdp_packet_write_info*) {
    glc_packet_shim* s = shim_of(client);
    if (s == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Without a listener for this kind of packet the loop is skipped and the messages are not
    // read.
    const bool listening = is_request ? s->callbacks.a_request != nullptr
                                      : s->callbacks.b_response != nullptr;
    uint16_t offset = 0;
    uint16_t next = 0;
    while (listening && pdp_packet_next_message_offset(packet, &next, offset) == VEL_ERR_SUCCESS) {
        offset = next;
        pdp_message_read_info m{};
        if (pdp_packet_read_message(packet, &m, next) != VEL_ERR_SUCCESS) {
            break;
        }
        if (is_request) {
            // The context lives on the stack for one message, so a listener must not keep its
            // address after a_request returns. Publishing it in the shim is what lets a response
            // be started and sent during the call; clearing it afterwards makes a late
            // glc_packet_shim__send_response fail with INVALIDSTATE.
            glc_request_context request{s, &m};
            s->request = &request;
            s->callbacks.a_request(s, s->a, &m, &request);
            s->request = nullptr;
        } else {
            s->callbacks.b_response(s, s->b, &m);
        }
    }
    // A listener that started a packet and did not send it gives the buffer back.
    if (s->building != nullptr) {
        (void)glc_packet_shim__release_packet(s);  // there is one: cannot fail
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// Attaches to a client the caller keeps owning. Null means no client, no memory, or a refused
// callback or connect; in the last two cases the client is detached again.
glc_packet_shim* glc_packet_shim__alloc(vel_env* env, garvel_client* client) {
    if (client == nullptr) {
        return nullptr;
    }
    auto* s = new (std::nothrow) glc_packet_shim;
    if (s == nullptr) {
        return nullptr;
    }
    s->env = env;
    s->client = client;
    // The handlers find the shim through this context, so it is set before they are installed, and
    // connecting comes last. State changes before glc_packet_shim__set_callbacks are recorded but
    // reach no listener, so read glc_packet_shim__is_connected after setting the table.
    garvel_client_set_context(client, s);
    garvel_client_set_connection_state_changed_callback(client, on_connection_state);
    garvel_client_set_garvel_event_callback(client, on_event);
    if (garvel_client_set_recv_callback(client, on_receive) != VEL_ERR_SUCCESS ||
        garvel_client_connect(client) != VEL_ERR_SUCCESS) {
        glc_packet_shim__free(s);
        return nullptr;
    }
    return s;
}

void glc_packet_shim__free(glc_packet_shim* shim) {
    if (shim == nullptr) {
        return;
    }
    garvel_client* client = shim->client;
    // The buffer goes back while the client is still attached. The callbacks are then removed
    // before the disconnect, so the disconnect is not reported to the listeners, and the client
    // itself is not freed.
    if (shim->building != nullptr) {
        garvel_client_release_tx_packet(client);
    }
    garvel_client_set_connection_state_changed_callback(client, nullptr);
    garvel_client_set_garvel_event_callback(client, nullptr);
    (void)garvel_client_set_recv_callback(client, nullptr);  // only a missing client refuses
    garvel_client_set_context(client, nullptr);
    (void)garvel_client_disconnect(client);  // a missing client has nothing to disconnect
    delete shim;
}

void glc_packet_shim__set_callbacks(glc_packet_shim* shim, const glc_packet_shim_callbacks* table,
                                    void* a, void* b, void* owner) {
    if (shim == nullptr) {
        return;
    }
    // The table is copied, so the caller's may be temporary. A null table silences the listeners;
    // the current connection state is not announced to new ones.
    shim->callbacks = table != nullptr ? *table : glc_packet_shim_callbacks{};
    shim->a = a;
    shim->b = b;
    shim->owner = owner;
}

vel_error_t glc_packet_shim__init_new_packet(glc_packet_shim* shim, pdp_packet_write_info** out) {
    if (shim == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (shim->building != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Clears what the previous packet left behind. building is set only once the client has filled
    // the packet in, so a failed start leaves none open and can be retried.
    shim->packet = pdp_packet_write_info{};
    vel_error_t err = garvel_client_init_pdp_packet(shim->client, &shim->packet);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    shim->building = &shim->packet;
    // The size with only what the client wrote at the start. If that is 40 and messages bring it
    // to 100, glc_packet_shim__reset_packet puts it back to 40.
    shim->head_used = shim->packet.used;
    if (out != nullptr) {
        *out = shim->building;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_packet_shim_packet__init_new_response(glc_request_context* request,
                                                      pdp_packet_write_info** out) {
    glc_packet_shim* s = request != nullptr ? request->shim : nullptr;
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Only the request being dispatched right now can be answered, and only with no other packet
    // open. The context was already read to find the shim, so it must still be alive when passed
    // in.
    if (s->request != request || s->building != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    s->packet = pdp_packet_write_info{};
    vel_error_t err = garvel_client_init_pdp_response(s->client, &s->packet);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    s->building = &s->packet;
    s->head_used = s->packet.used;
    if (out != nullptr) {
        *out = s->building;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_packet_shim__reset_packet(glc_request_context* request) {
    glc_packet_shim* s = request != nullptr ? request->shim : nullptr;
    if (s == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (s->building == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Drops the messages added so far but keeps the packet open, so an answer can be written anew.
    // Only the size moves back; the bytes after it stay until overwritten.
    s->building->used = s->head_used;
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_packet_shim__send_packet(glc_packet_shim* shim, uint16_t destination_component) {
    if (shim == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (shim->building == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Sending leaves building set, whatever the result. Outside a receive callback the caller must
    // call glc_packet_shim__release_packet before the next packet can be started.
    return garvel_client_send_message(shim->client, shim->building, destination_component);
}

vel_error_t glc_packet_shim__send_response(glc_packet_shim* shim) {
    if (shim == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Needs a request in dispatch as well as an open packet, so it works only from within
    // a_request.
    if (shim->building == nullptr || shim->request == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    return garvel_client_send_response(shim->client, shim->building);
}

vel_error_t glc_packet_shim__release_packet(glc_packet_shim* shim) {
    if (shim == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A second release is refused here, so the client is not asked to give back a buffer that is
    // no longer held.
    if (shim->building == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    garvel_client_release_tx_packet(shim->client);
    shim->building = nullptr;
    return VEL_ERR_SUCCESS;
}

pdp_packet_write_info* glc_packet_shim__packet(const glc_packet_shim* shim) {
    // Null when no packet is open, so it also tells whether a new one may be started.
    return shim != nullptr ? shim->building : nullptr;
}

uint32_t glc_packet_shim__is_connected(const glc_packet_shim* shim) {
    return shim != nullptr ? shim->connected : 0;
}

uint16_t glc_packet_shim__get_destination_flags(const glc_packet_shim* shim) {
    return shim != nullptr ? garvel_client_get_destination_flags(shim->client) : 0;
}

uint32_t glc_packet_shim__get_kvr_enrollment_state(const glc_packet_shim* shim) {
    // Any nonzero state from the client is reduced to 1; a null shim reads as 0, the same as not
    // enrolled.
    return shim != nullptr && garvel_client_get_kvr_enrolment_state(shim->client) != 0 ? 1 : 0;
}

uint16_t glc_packet_shim__get_source_component_id(const glc_packet_shim* shim) {
    return shim != nullptr ? garvel_client_recv__get_source_component_id(shim->client) : 0;
}

vel_env* glc_packet_shim__get_env(const glc_packet_shim* shim) {
    return shim != nullptr ? shim->env : nullptr;
}

garvel_client* glc_packet_shim__get_client(const glc_packet_shim* shim) {
    return shim != nullptr ? shim->client : nullptr;
}
