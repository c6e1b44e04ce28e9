/*
 * Gives every kind of client one set of calls. A handle pairs a data record with an operations
 * table: connecting, sending, packet set-up and the receive callback go through the table to the
 * client's implementation, while the getters and the other setters touch the record directly. Both
 * paths begin in small helpers that turn a null handle into a null pointer, so a handle has to
 * pass through garvel_client_init before use, as an uninitialised pointer would be followed. The
 * configuration calls need no client: they fill a separate heap record that describes one. Nothing
 * here takes a lock.
 */
#include "garvel_pdp/device/garvel_client.h"

#include <cstring>
#include <new>

#include "garvel_pdp/device/garvel_proxy.h"
#include "platform/vel_util.h"

namespace {

// Ordered by component index, starting at PDP_COMPONENT_PSAP, because garvel_client_component_name
// subtracts that constant to find the entry. With the static indexes 2 to 8, index 2 reads entry 0
// and index 8 reads entry 6. A new component needs its name at the matching place and the upper
// bound of that range test moved with it.
constexpr const char* kComponentNames[] = {"PSAP", "HOST CPU", "CONFIGD", "ULKA",
                                           "PTP",  "HALVEX",   "USER"};

// Covers both a null handle and a handle without a record, so callers test only the result. This
// overload keeps the record read-only for the getters.
const garvel_client_data* data_of(const garvel_client* client) {
    return client != nullptr ? client->data : nullptr;
}
// Chosen by overload resolution when the handle is not const; the setters and the request id
// counter need this writable record.
garvel_client_data* data_of(garvel_client* client) {
    return client != nullptr ? client->data : nullptr;
}
// The table may still have empty entries, so each forwarding call tests its own entry as well as
// this result.
const garvel_client_ops* ops_of(const garvel_client* client) {
    return client != nullptr ? client->ops : nullptr;
}

}  // namespace

// --- Generic calls ----------------------------------------------------------------------------

vel_error_t garvel_client_connect(garvel_client* client) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->connect != nullptr ? ops->connect(client)
                                                     : VEL_ERR_INVALIDPARAMETER;
}

vel_error_t garvel_client_disconnect(garvel_client* client) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->disconnect != nullptr ? ops->disconnect(client)
                                                        : VEL_ERR_INVALIDPARAMETER;
}

// False stands for a client that is not ready as well as for a missing handle, table or entry; the
// tests run left to right, so the entry is called only once it is known to exist.
bool garvel_client_is_ready(const garvel_client* client) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->is_ready != nullptr && ops->is_ready(client);
}

vel_error_t garvel_client_send_message(garvel_client* client, pdp_packet_write_info* packet,
                                       uint16_t destination_component) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->send_message != nullptr
               ? ops->send_message(client, packet, destination_component)
               : VEL_ERR_INVALIDPARAMETER;
}

vel_error_t garvel_client_send_raw_message(garvel_client* client, const void* bytes,
                                           size_t length) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->send_raw_message != nullptr
               ? ops->send_raw_message(client, bytes, length)
               : VEL_ERR_INVALIDPARAMETER;
}

vel_error_t garvel_client_send_response(garvel_client* client, pdp_packet_write_info* packet) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->send_response != nullptr ? ops->send_response(client, packet)
                                                           : VEL_ERR_INVALIDPARAMETER;
}

// Every implementation has the next three; a table without them is answered
// as a missing client rather than followed to a null function.
vel_error_t garvel_client_init_pdp_packet(garvel_client* client, pdp_packet_write_info* packet) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->init_pdp_packet != nullptr ? ops->init_pdp_packet(client, packet)
                                                             : VEL_ERR_INVALIDPARAMETER;
}

vel_error_t garvel_client_init_pdp_response(garvel_client* client,
                                            pdp_packet_write_info* packet) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->init_pdp_response != nullptr
               ? ops->init_pdp_response(client, packet)
               : VEL_ERR_INVALIDPARAMETER;
}

// Unlike the other two callback setters, this one goes through the table, so the implementation
// decides what installing a receiver involves and can refuse it with an error.
vel_error_t garvel_client_set_recv_callback(garvel_client* client, garvel_client_recv_fn fn) {
    const garvel_client_ops* ops = ops_of(client);
    return ops != nullptr && ops->set_recv_callback != nullptr ? ops->set_recv_callback(client, fn)
                                                               : VEL_ERR_INVALIDPARAMETER;
}

// With no return value, a missing entry is passed over silently and the caller cannot learn
// whether a packet was released.
void garvel_client_release_tx_packet(garvel_client* client) {
    const garvel_client_ops* ops = ops_of(client);
    if (ops != nullptr && ops->release_tx_packet != nullptr) {
        ops->release_tx_packet(client);
    }
}

// --- The client's data ------------------------------------------------------------------------

void garvel_client_init(garvel_client* handle, garvel_client_data* data,
                        const garvel_client_ops* ops) {
    // Only the two pointers are stored. The handle takes no ownership here, so the record and the
    // table must outlive every call made through it.
    if (handle != nullptr) {
        handle->data = data;
        handle->ops = ops;
    }
}

void garvel_client_set_context(garvel_client* client, void* context) {
    if (garvel_client_data* d = data_of(client)) {
        d->user_context = context;
    }
}

void* garvel_client_context(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->user_context : nullptr;
}

// Replaces the earlier callback, and a null fn clears it. Without a record the call does nothing
// and the caller gets no sign of it.
void garvel_client_set_connection_state_changed_callback(garvel_client* client,
                                                         garvel_client_connection_state_fn fn) {
    if (garvel_client_data* d = data_of(client)) {
        d->on_connection_state = fn;
    }
}

void garvel_client_set_garvel_event_callback(garvel_client* client, garvel_client_event_fn fn) {
    if (garvel_client_data* d = data_of(client)) {
        d->on_event = fn;
    }
}

uint16_t garvel_client_get_destination_flags(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->destination_flags : 0;
}

// A result of 0 does not separate a client that is not enrolled from one without a record; the
// same holds for the numeric getters below.
uint32_t garvel_client_get_kvr_enrolment_state(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->enrolled : 0;
}

uint32_t garvel_client_is_kvr_online(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->kvr_online : 0;
}

uint32_t garvel_client_get_interface_policy(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->interface_policy : 0;
}

uint32_t garvel_client_get_access_policy_local(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->access_policy_local : 0;
}

uint32_t garvel_client_get_access_policy_remote(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->access_policy_remote : 0;
}

uint32_t garvel_client_get_persist_read_only(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->persist_read_only : 0;
}

int16_t garvel_client_get_tx_routing_tag(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->tx_routing_tag : 0;
}

uint32_t garvel_client_get_tx_routing_mode(const garvel_client* client) {
    // The cast matters: the tag is signed, so a stored -1 would be promoted to the int -1 and
    // never equal 0xFFFF. As uint16_t it becomes 65535 and gives mode 1. A client without a record
    // reads as tag 0 and so gives mode 0.
    const uint16_t tag = static_cast<uint16_t>(garvel_client_get_tx_routing_tag(client));
    return tag == 0xFFFF ? 1 : tag == 0 ? 0 : 2;
}

const char* garvel_client_get_domain_name(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    // The pointer leads into the client's own record, so the text changes when the record does;
    // copy it to keep it.
    return d != nullptr && d->domain_name[0] != '\0' ? d->domain_name : nullptr;
}

const uint8_t* garvel_client_get_pelix_domain_uuid(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    // Non-null whenever there is a record, even if the id was never filled in, so the pointer
    // alone does not show that a domain is known.
    return d != nullptr ? d->domain_id : nullptr;
}

uint16_t garvel_client_get_component_id(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->component_id : 0;
}

uint16_t garvel_client_get_num_component_ids(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->component_id_count : 0;
}

const uint8_t* garvel_client_get_peer_group_id(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->group_id : nullptr;
}

uint32_t garvel_client_get_oem_read_only(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    return d != nullptr ? d->oem_read_only : 0;
}

uint16_t garvel_client_recv__get_source_component_id(const garvel_client* client) {
    const garvel_client_data* d = data_of(client);
    // The request pointer is set only while a request is being handled, so ask during the receive
    // callback; later the answer is 0.
    return d != nullptr && d->current_request != nullptr ? d->current_request->source_component_id
                                                         : 0;
}

uint16_t garvel_client_get_request_id(garvel_client* client) {
    garvel_client_data* d = data_of(client);
    if (d == nullptr) {
        return 0;
    }
    // Moves an unused counter past 0, which keeps 0 from being handed out as an id.
    if (d->request_id_counter == 0) {
        d->request_id_counter = 1;
    }
    const uint16_t id = d->request_id_counter;
    // Wraps by hand, since adding 1 to 0xFFFF in 16 bits would give 0. The ids run 0xFFFE, 0xFFFF,
    // 1, 2, so an id comes back after 65535 calls.
    d->request_id_counter = id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
    return id;
}

vel_error_t garvel_client_init_pdp_packet_with_buffer(garvel_client* client,
                                                      pdp_packet_write_info* packet, void* buffer,
                                                      uint16_t size) {
    // The client is only checked for a record and its table is not consulted, so this works for
    // any kind of client. The packet is written into the caller's buffer, which must stay alive as
    // long as the packet is in use.
    if (data_of(client) == nullptr || packet == nullptr || buffer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return pdp_domain_packet_header_init(packet, buffer, size, 0);
}

// --- Configuration ----------------------------------------------------------------------------

const char* garvel_client_component_name(int32_t component_index) {
    // Tested ahead of the range so that index 0 yields null and not "UNKNOWN";
    // garvel_client_config_new relies on this to leave a dynamic client's name empty.
    if (component_index == 0) {
        return nullptr;
    }
    // Index 4 passes and reads entry 4 - 2 = 2, "CONFIGD". Indexes 1, 9 and negative ones fall
    // through to the last return.
    if (component_index >= PDP_COMPONENT_PSAP && component_index <= PDP_COMPONENT_USER) {
        return kComponentNames[component_index - PDP_COMPONENT_PSAP];
    }
    return "UNKNOWN";
}

garvel_client_config* garvel_client_config_new(int32_t component_index) {
    // The empty braces zero every field, so a new configuration has no local proxy, no automatic
    // response and no dynamic ids until the setters change them.
    auto* config = new (std::nothrow) garvel_client_config{};
    if (config == nullptr) {
        return nullptr;
    }
    // Fixed here from the index; the name and dynamic id setters later read it to refuse static
    // clients.
    config->dynamic = component_index == 0 ? 1 : 0;
    config->component_index = component_index;
    if (const char* name = garvel_client_component_name(component_index)) {
        vel_strlcpy(config->name, name, sizeof config->name);
    }
    (void)vel_sockaddr_init_unix(&config->server_address,
                                 GARVEL_PROXY_SOCKET_PATH);  // a constant that fits
    config->socket_mode = GARVEL_CLIENT_SOCKET_MODE;
    return config;
}

void garvel_client_config_delete(garvel_client_config* config) {
    delete config;
}

vel_error_t garvel_client_config_set_server_address(garvel_client_config* config,
                                                    const vel_sockaddr* address) {
    if (config == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Copied by value, so the caller's address may go away afterwards.
    config->server_address = *address;
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_config_set_local_context(garvel_client_config* config,
                                                   garvel_proxy* proxy) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Stores the bare pointer; garvel_client_config_delete does not free the proxy. Null is
    // accepted and makes the configuration non-local again.
    config->local_context = proxy;
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_config_set_auto_response(garvel_client_config* config, uint8_t flag) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Any non-zero flag is stored as 1, so 5 reads back as 1.
    config->auto_response = flag != 0 ? 1 : 0;
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_config_set_name(garvel_client_config* config, const char* name) {
    if (config == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (config->dynamic == 0) {
        return VEL_ERR_INVALIDDATA;  // a static client carries its component's name
    }
    // Checked before the copy, so a refused name leaves the earlier one in place.
    if (std::strlen(name) > GARVEL_CLIENT_NAME_SIZE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_strlcpy(config->name, name, sizeof config->name);
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_client_config_set_num_dynamic_ids(garvel_client_config* config, uint16_t n) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (config->dynamic == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    // The count is stored as given, without a range check, 0 included.
    config->dynamic_id_count = n;
    return VEL_ERR_SUCCESS;
}

bool garvel_client_config_is_local(const garvel_client_config* config) {
    return config != nullptr && config->local_context != nullptr;
}
