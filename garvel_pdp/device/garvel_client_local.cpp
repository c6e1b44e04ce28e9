/*
 * Binds one in-process component to the proxy through a table of operations and three hooks.
 * Connecting stores the client pointer and the hooks in the proxy and queues a one-shot notice on
 * the event loop. Outbound packets are built in the buffer borrowed from the proxy, routed, and
 * followed by a release of that buffer. An inbound request publishes its routing headers in
 * current_request while the owner's callback runs, which is what lets a response be addressed.
 * State changes are found by comparing the proxy's values with the copies in the data record.
 */
#include "garvel_pdp/device/garvel_client_local.h"

#include <cstring>
#include <new>

#include "garvel_pdp/device/garvel_domain_policy.h"
#include "garvel_pdp/device/garvel_proxy.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_util.h"

namespace {

// The handle and its data in one allocation: the handle is what the proxy's
// hooks and the owner hold.
struct local_client {
    // Must stay the first member: garvel_client_local_delete casts the handle's address back to
    // local_client, which works only while both addresses are equal.
    garvel_client handle{};
    garvel_client_data data{};
};

garvel_client_data* data_of(garvel_client* client) {
    return client != nullptr ? client->data : nullptr;
}

// The operations use a null result as their one validity check, since it covers a null client, a
// missing data record and an unset context alike.
garvel_proxy* proxy_of(const garvel_client* client) {
    return client != nullptr && client->data != nullptr ? client->data->config.local_context
                                                        : nullptr;
}

_vel_log* log_of(const garvel_client* client) {
    return client != nullptr && client->data != nullptr && client->data->env != nullptr
               ? client->data->env->log
               : nullptr;
}

vel_event_loop* loop_of(const garvel_client* client) {
    return client != nullptr && client->data != nullptr && client->data->env != nullptr
               ? client->data->env->event_loop
               : nullptr;
}

const char* error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "?";
}

// garvel_client_local_connection_postproc
void connection_postproc(int cause, vel_event_loop*, uint32_t, void* user) {
    auto* client = static_cast<garvel_client*>(user);
    garvel_client_data* d = data_of(client);
    // Cleared before the cause check and before the callback. The step has left the queue, so
    // cancel_notice must not try to remove it, and a callback that connects again can queue a new
    // notice.
    d->connection_postproc = 0;
    // With another cause the step is not being run in the normal way, so the owner is not told of
    // a connection.
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    if (d->on_connection_state != nullptr) {
        d->on_connection_state(client, GARVEL_CLIENT_STATE_CONNECTED);
    }
}

void cancel_notice(garvel_client* client) {
    garvel_client_data* d = data_of(client);
    // Zero stands for "nothing queued", which makes the function repeatable: a delete after a
    // disconnect finds zero and does nothing.
    if (d->connection_postproc != 0) {
        (void)vel_event_loop_postproc_remove(loop_of(client), d->connection_postproc,
                                             connection_postproc,
                                             client);  // ours: it matches
        d->connection_postproc = 0;
    }
}

// Routes a written packet as component 4's.
vel_error_t route(garvel_client* client, pdp_packet_write_info* packet) {
    // The router takes a reader, so the written packet is viewed through one. The packet must be
    // complete by now, routing records included, and its buffer must stay taken until the router
    // returns.
    pdp_packet_read_info reader{};
    vel_error_t err = pdp_packet_init_read_from_write(&reader, packet);
    if (err == VEL_ERR_SUCCESS) {
        err = garvel_proxy_route_inbound_packet(proxy_of(client), &reader, PDP_COMPONENT_CONFIGD);
    }
    return err;
}

}  // namespace

// The entries are matched by position, so their order has to follow the members of
// garvel_client_ops.
const garvel_client_ops k_handler_local = {
    garvel_client_local_connect,
    garvel_client_local_disconnect,
    garvel_client_local_is_ready,
    garvel_client_local_send_message,
    garvel_client_local_send_response,
    garvel_client_local_init_pdp_packet,
    garvel_client_local_init_pdp_response,
    garvel_client_local_set_recv_callback,
    nullptr,  // in-process packets are never raw
    garvel_client_local_release_tx_packet,
};

vel_error_t garvel_client_local_new(vel_env* env, const garvel_client_config* config,
                                    garvel_client** out) {
    // Tested before out is written: a rejected call leaves the caller's pointer as it was, while a
    // failed allocation leaves it null.
    if (env == nullptr || out == nullptr || config == nullptr ||
        config->local_context == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* c = new (std::nothrow) local_client;
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // Comes before the assignments below, so that whatever it sets in the record cannot replace
    // them.
    garvel_client_init(&c->handle, &c->data, &k_handler_local);
    c->data.env = env;
    // Copies the structure, so the caller's record may go away after the call. What its pointers
    // refer to is not duplicated, so the proxy in local_context must outlive its use here.
    c->data.config = *config;
    // Matches the locked state in which a proxy is created, so the first update reports a
    // read-only change only if the proxy has been unlocked since.
    c->data.persist_read_only = 1;
    // A fixed component gets its one id here: index 4 gives component_id 4 and a count of 1. A
    // dynamic client, or index 0, gets no id at this point.
    if (config->dynamic == 0 && config->component_index > 0) {
        c->data.component_id = static_cast<uint16_t>(config->component_index);
        c->data.component_id_count = 1;
    }
    *out = &c->handle;
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_local_delete(garvel_client* client) {
    if (client == nullptr || client->data == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The queued step carries this client as its user pointer, so it has to be withdrawn before
    // the memory is freed.
    cancel_notice(client);
    // The handle is the first member of its allocation.
    delete reinterpret_cast<local_client*>(client);
    return VEL_ERR_SUCCESS;
}

// --- The operations -----------------------------------------------------------------------

vel_error_t garvel_client_local_connect(garvel_client* client) {
    garvel_proxy* proxy = proxy_of(client);
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    garvel_client_data* d = data_of(client);
    // The context goes in before the hooks, because the proxy passes it to them as their first
    // argument.
    garvel_proxy_local_client_set_context(proxy, client);
    garvel_proxy_local_client_set_receive_cbs(proxy, garvel_client_local_handle_request,
                                              garvel_client_local_handle_response);
    garvel_proxy_local_client_set_event_cb(proxy, garvel_client_local_on_device_update);
    // A second connect while a notice is pending keeps that notice and leaves readiness alone.
    // After the notice has run, another connect queues a new one.
    if (d->connection_postproc == 0) {
        vel_error_t err = vel_event_loop_postproc_add(loop_of(client), &d->connection_postproc,
                                                      connection_postproc, client);
        if (err != VEL_ERR_SUCCESS) {
            // Back to zero, so that a later connect tries again and cancel_notice does not look
            // for a step that was not queued.
            d->connection_postproc = 0;
            return err;
        }
        // Not ready again until the proxy's next call of garvel_client_local_on_device_update.
        d->ready_flags = 0;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_local_disconnect(garvel_client* client) {
    if (data_of(client) == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Withdraws just the notice. The data record, ready_flags included, keeps its values.
    cancel_notice(client);
    return VEL_ERR_SUCCESS;
}

bool garvel_client_local_is_ready(const garvel_client* client) {
    // The update hook stores 7, that is 0x4 + 0x2 + 0x1, so the tested bit is set from then on
    // until a new connection notice is queued and stores 0.
    return client != nullptr && client->data != nullptr && (client->data->ready_flags & 0x2) != 0;
}

vel_error_t garvel_client_local_send_message(garvel_client* client, pdp_packet_write_info* packet,
                                             uint16_t component) {
    static const char* const kName = "garvel_client_local_send_message";
    if (proxy_of(client) == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    _vel_log* log = log_of(client);
    vel_log(log, VEL_LOGLEVEL_INFO, "%s: dest %u", kName, static_cast<unsigned>(component));
    // The addresses must be in the packet before route() builds its reader. For component 3 the
    // destination is (0, 3) and the source (0, 0). If this fails nothing is routed, and the
    // transmit buffer stays with the caller to release, as it also does after a successful send.
    vel_error_t err = pdp_packet_write_add_destination_with_source(
        packet, pdp_routing_address_make(0, component), pdp_routing_address_make(0, 0));
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: failed to set destination to %u: %s (%d)", kName,
                static_cast<unsigned>(component), error_name(err), static_cast<int>(err));
        return err;
    }
    err = route(client, packet);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error routing packet to %u: %s (%u)", kName,
                static_cast<unsigned>(component), error_name(err), static_cast<unsigned>(err));
    }
    return err;
}

vel_error_t garvel_client_local_send_response(garvel_client* client,
                                              pdp_packet_write_info* packet) {
    if (proxy_of(client) == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // No destination is added here, unlike in send_message: the header was built from the
    // request's routing headers in garvel_client_local_init_pdp_response.
    vel_error_t err = route(client, packet);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(client), VEL_LOGLEVEL_ERROR, "%s: Error routing packet: %s (%u)",
                "garvel_client_local_send_response", error_name(err), static_cast<unsigned>(err));
    }
    return err;
}

vel_error_t garvel_client_local_init_pdp_packet(garvel_client* client,
                                                pdp_packet_write_info* packet) {
    garvel_proxy* proxy = proxy_of(client);
    if (proxy == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    vel_error_t err = garvel_proxy_get_tx_packet_buf(proxy, &buffer, &size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = pdp_domain_packet_header_init(packet, buffer, size, 0);
    if (err != VEL_ERR_SUCCESS) {
        // Without this the buffer would stay marked as taken and later packets would get NOBUFS.
        // On success it stays taken on purpose, until garvel_client_local_release_tx_packet.
        garvel_proxy_release_tx_packet_buf(proxy);
    }
    return err;
}

vel_error_t garvel_client_local_init_pdp_response(garvel_client* client,
                                                  pdp_packet_write_info* packet) {
    garvel_proxy* proxy = proxy_of(client);
    if (proxy == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    garvel_client_data* d = data_of(client);
    // Set only while garvel_client_local_handle_request runs, so a response can be started from
    // within the receive callback but not later.
    if (d->current_request == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    vel_error_t err = garvel_proxy_get_tx_packet_buf(proxy, &buffer, &size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = pdp_domain_packet_header_init_response(packet, buffer, size, 0, d->current_request);
    // The direction is applied only to a packet whose header was built; a refusal becomes
    // INVALIDDATA and gives the buffer back like any other failure.
    if (err == VEL_ERR_SUCCESS &&
        !pdp_packet_write_apply_direction(packet, PDP_DIRECTION_RESPONSES)) {
        err = VEL_ERR_INVALIDDATA;
    }
    if (err != VEL_ERR_SUCCESS) {
        garvel_proxy_release_tx_packet_buf(proxy);
        return err;
    }
    d->request_source_client = d->current_request->source_client_id;
    d->request_source_component = d->current_request->source_component_id;
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_local_set_recv_callback(garvel_client* client,
                                                  garvel_client_recv_fn fn) {
    garvel_client_data* d = data_of(client);
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Null is accepted and means no listener: requests then return INVALIDSTATE, and responses are
    // dropped with a warning.
    d->on_receive = fn;
    return VEL_ERR_SUCCESS;
}

void garvel_client_local_release_tx_packet(garvel_client* client) {
    garvel_proxy_release_tx_packet_buf(proxy_of(client));
}

// --- The proxy's hooks --------------------------------------------------------------------

vel_error_t garvel_client_local_handle_request(void* context, pdp_packet_read_info* packet,
                                               pdp_routing_headers* routing, uint16_t) {
    auto* client = static_cast<garvel_client*>(context);
    garvel_client_data* d = data_of(client);
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->on_receive == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Borrowed for the length of this call, so each return below this line sets it back to null
    // first.
    d->current_request = routing;
    // Read once, so the release further down matches the buffer taken here even if the owner
    // changes the setting in its callback.
    const bool answer = d->config.auto_response != 0;
    pdp_packet_write_info response{};
    if (answer && garvel_client_local_init_pdp_response(client, &response) != VEL_ERR_SUCCESS) {
        d->current_request = nullptr;
        return VEL_ERR_SUCCESS;  // nothing to answer with: the request is dropped
    }
    (void)d->on_receive(client, true, packet, answer ? &response : nullptr);  // the owner's own
    // Sent before the release, because the response lives in the shared buffer. Without automatic
    // response the owner was given null and builds, sends and releases its own packet.
    if (answer) {
        (void)garvel_client_local_send_response(client, &response);  // logged inside
        garvel_client_local_release_tx_packet(client);
    }
    d->current_request = nullptr;
    d->request_source_client = 0;
    d->request_source_component = 0;
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_local_handle_response(void* context, pdp_packet_read_info* packet) {
    auto* client = static_cast<garvel_client*>(context);
    garvel_client_data* d = data_of(client);
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->on_receive == nullptr) {
        vel_log(log_of(client), VEL_LOGLEVEL_WARNING, "%s: No client-shim listening\n",
                "garvel_client_local_handle_response");
        return VEL_ERR_SUCCESS;
    }
    return d->on_receive(client, false, packet, nullptr);
}

void garvel_client_local_on_device_update(void* context) {
    auto* client = static_cast<garvel_client*>(context);
    garvel_client_data* d = data_of(client);
    garvel_proxy* p = proxy_of(client);
    if (d == nullptr || p == nullptr) {
        return;
    }
    d->ready_flags = 7;
    // Starts with the state event, so the owner is called with a non-zero set even when no value
    // differs.
    uint32_t flags = GARVEL_CLIENT_EVENT_STATE;
    // Stores a value only when it differs and then adds its flag. The two access policies share
    // one flag, so a change in either or both is reported once.
    const auto take = [&flags](auto* stored, auto now, uint32_t flag) {
        if (*stored != now) {
            *stored = now;
            flags |= flag;
        }
    };
    d->enrolled = garvel_proxy_is_enrolled(p) ? 1 : 0;
    take(&d->destination_flags, garvel_proxy_get_component_connections(p),
         GARVEL_CLIENT_EVENT_DESTINATIONS);
    const garvel_domain_policy* policy = garvel_proxy_get_policy(p);
    uint32_t interface_policy = 0;
    if (garvel_domain_policy__get_adhoc_enabled(policy) != 0) {
        interface_policy |= GARVEL_CLIENT_POLICY_ADHOC;
    }
    if (garvel_domain_policy__get_tx_adverts_enabled(policy) != 0) {
        interface_policy |= GARVEL_CLIENT_POLICY_TX_ADVERTS;
    }
    take(&d->interface_policy, interface_policy, GARVEL_CLIENT_EVENT_INTERFACE_POLICY);
    take(&d->access_policy_local, garvel_proxy_get_access_policy_local(p),
         GARVEL_CLIENT_EVENT_ACCESS_POLICY);
    take(&d->access_policy_remote, garvel_proxy_get_access_policy_remote(p),
         GARVEL_CLIENT_EVENT_ACCESS_POLICY);
    // A proxy that is not enrolled gives 0xFFFF, which becomes -1 in this signed form.
    take(&d->tx_routing_tag, static_cast<int16_t>(garvel_proxy_get_tx_routing_tag(p)),
         GARVEL_CLIENT_EVENT_TX_ROUTING_TAG);
    take(&d->persist_read_only, garvel_proxy_persist_is_read_only(p),
         GARVEL_CLIENT_EVENT_PERSIST_READ_ONLY);
    take(&d->reset_serial, garvel_proxy_persist_get_reset_serial(p),
         GARVEL_CLIENT_EVENT_RESET_SERIAL);
    const uint32_t active = garvel_proxy_get_kvr_connection_id_active(p);
    // The active id is 0 while disconnected, so the last id is kept over a break and the next
    // connection shows up as a different one.
    if (active != 0 && active != d->kvr_connection_id) {
        d->kvr_connection_id = active;
        d->new_connection_pending = 1;
    }
    // Held back until enrolled. If connection 5 comes up unenrolled, the mark is set and nothing
    // is reported; the first update that finds the device enrolled reports it once and clears the
    // mark.
    if (d->new_connection_pending != 0 && d->enrolled != 0) {
        d->new_connection_pending = 0;
        flags |= GARVEL_CLIENT_EVENT_NEW_KVR_CONNECTION;
    }
    const char* name = garvel_proxy_get_domain_name(p);
    // Compares one character less than the buffer size because that is all the copy can hold;
    // comparing more would report a long name as changed on each update.
    if (name != nullptr &&
        std::strncmp(name, d->domain_name, sizeof d->domain_name - 1) != 0) {
        vel_strlcpy(d->domain_name, name, sizeof d->domain_name);
        flags |= GARVEL_CLIENT_EVENT_DOMAIN_NAME;
    } else if (name == nullptr && d->domain_name[0] != '\0') {
        d->domain_name[0] = '\0';
        flags |= GARVEL_CLIENT_EVENT_DOMAIN_NAME;
    }
    const uint32_t oem = garvel_proxy_get_oem_read_only_state(p);
    if (oem != d->oem_read_only_state) {
        d->oem_read_only_state = oem;
        // State 2 means on, 1 off and 0 not set yet. A step from 0 to 1 is therefore reported
        // although oem_read_only stays 0.
        d->oem_read_only = oem == 2 ? 1 : 0;
        flags |= GARVEL_CLIENT_EVENT_OEM_READ_ONLY;
    }
    // Called last, so the owner finds the whole record up to date.
    if (d->on_event != nullptr) {
        d->on_event(client, flags);
    }
}
