// The client handle: configuration, creation and deletion, accessors,
// callbacks, request handles, announcements and the domain side.
#include <cstdlib>
#include <cstring>

#include "halvex/halvex_client_internal.h"
#include "papi_core/papi_core.h"
#include "platform/vel_util.h"

// --- Configuration ----------------------------------------------------------------------------

namespace {

// Shared by the defaults and by halvex_client_config_set_server_address with a null address, so
// both fall back to the same IPv4 loopback address and port.
void set_default_server(vel_sockaddr* address) {
    vel_sockaddr_init_loopback(address, VEL_AF_INET, HALVEX_CLIENT_DEFAULT_SERVER_PORT);
}

// Changes one channel's bit and leaves the others as they were. With type 2 the bit is 1u << 2 =
// 4, so a mask of 3 becomes 7 when switched on, and 7 becomes 3 when switched off. The type must
// be below 32, the width of the mask.
void set_bit(uint32_t* mask, uint16_t channel_type, bool on) {
    uint32_t bit = 1u << channel_type;
    *mask = on ? (*mask | bit) : (*mask & ~bit);
}

}  // namespace

void halvex_client_config_init_defaults(halvex_client_config* config, const char* name) {
    if (config == nullptr) {
        return;
    }
    // Fields not set below stay zero, and zero has a meaning for some: a metering channel failure
    // is then fatal to creation, and a vendor-broadcast address of zero is no multicast group, so
    // open_channels leaves that channel out.
    std::memset(config, 0, sizeof *config);
    set_default_server(&config->server_address);
    config->ipc_version = HALVEX_IPC_VERSION_NEWEST;
    config->enabled_channels = HALVEX_CLIENT_DEFAULT_ENABLED_CHANNELS;
    config->keepalive_interval = HALVEX_CLIENT_DEFAULT_KEEPALIVE_INTERVAL;
    config->keepalive_timeout = HALVEX_CLIENT_DEFAULT_KEEPALIVE_TIMEOUT;
    // A null name is ignored by the setter, which leaves the empty name from the memset above.
    halvex_client_config_set_name(config, name);
}

// A failed allocation needs no check of its own: the defaults function returns at once on null,
// and the null goes back to the caller. The caller owns the result and gives it back through
// halvex_client_config_delete.
halvex_client_config* halvex_client_config_new(const char* name) {
    auto* config = static_cast<halvex_client_config*>(std::calloc(1, sizeof(halvex_client_config)));
    halvex_client_config_init_defaults(config, name);
    return config;
}

void halvex_client_config_delete(halvex_client_config* config) {
    std::free(config);
}

// Clears the whole field before copying, so no tail of a longer earlier name stays behind the new
// terminator. A name too long for the field is cut to its size less one. A null name keeps the
// current one.
void halvex_client_config_set_name(halvex_client_config* config, const char* name) {
    if (config != nullptr && name != nullptr) {
        std::memset(config->name, 0, sizeof config->name);
        vel_strlcpy(config->name, name, sizeof config->name);
    }
}

// Replaces the whole address, port included, so a port chosen earlier with
// halvex_client_config_set_server_port is lost; call that one afterwards. A null address goes back
// to the default server.
void halvex_client_config_set_server_address(halvex_client_config* config,
                                             const vel_sockaddr* address) {
    if (config == nullptr) {
        return;
    }
    if (address != nullptr) {
        config->server_address = *address;
    } else {
        set_default_server(&config->server_address);
    }
}

// Only the port is changed, within whatever address the configuration holds now; an error from the
// address helper is passed on to the caller.
vel_error_t halvex_client_config_set_server_port(halvex_client_config* config, uint16_t port) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_sockaddr_set_port(&config->server_address, port);
}

void halvex_client_config_set_server_host_ipv4(halvex_client_config* config, uint32_t address) {
    if (config != nullptr) {
        // The port must be read before the next line, which builds the address anew with the port
        // it is given. Reading it here lets the host change while the port stays.
        uint16_t port = vel_sockaddr_port(&config->server_address);
        vel_sockaddr_init_inet(&config->server_address, address, port);
    }
}

vel_error_t halvex_client_config_set_server_unix_path(halvex_client_config*, const char*) {
    return VEL_ERR_NOTSUPPORTED;  // the server is reached over UDP only
}

// The version is stored unchecked; a value that is not supported is not reported here.
void halvex_client_config_set_ipc_version(halvex_client_config* config, uint16_t version) {
    if (config != nullptr) {
        config->ipc_version = version;
    }
}

void halvex_client_config_set_keepalive_interval(halvex_client_config* config, uint16_t seconds) {
    if (config != nullptr) {
        config->keepalive_interval = seconds;
    }
}

// Stored as given, without comparing it with the keepalive interval, so a caller changing one of
// the two has to keep them consistent.
void halvex_client_config_set_keepalive_timeout(halvex_client_config* config, uint16_t seconds) {
    if (config != nullptr) {
        config->keepalive_timeout = seconds;
    }
}

// Switches only the bit that open_channels consults. A client copies its configuration when it is
// created, so a later change here does not reach a client that already exists.
void halvex_client_config_set_metering_channel_enabled(halvex_client_config* config, bool on) {
    if (config != nullptr) {
        set_bit(&config->enabled_channels, HALVEX_CHANNEL_TYPE_METERING, on);
    }
}

void halvex_client_config_set_serial_channel_enabled(halvex_client_config* config, bool on) {
    if (config != nullptr) {
        set_bit(&config->enabled_channels, HALVEX_CHANNEL_TYPE_SERIAL, on);
    }
}

void halvex_client_config_set_vendor_broadcast_channel_enabled(halvex_client_config* config, bool on) {
    if (config != nullptr) {
        set_bit(&config->enabled_channels, HALVEX_CHANNEL_TYPE_VENDOR_BROADCAST, on);
    }
}

// Read by open_channels: with 1, a metering channel that cannot be opened is passed over and
// creation goes on; with 0, the same error ends creation.
void halvex_client_config_allow_metering_channel_init_failure(halvex_client_config* config, bool allow) {
    if (config != nullptr) {
        config->allow_metering_channel_init_failure = allow ? 1 : 0;
    }
}

void halvex_client_config_set_metering_channel_port(halvex_client_config* config, uint16_t port) {
    if (config != nullptr) {
        config->metering_channel_port = port;
    }
}

// The address is not checked here. If it is not a multicast group, open_channels skips the channel
// without an error, even when its bit is enabled.
void halvex_client_config_set_vendor_broadcast_channel_address(halvex_client_config* config,
                                                               uint32_t address) {
    if (config != nullptr) {
        config->vendor_broadcast_address = address;
    }
}

// Handed to the metering channel once, after it has been opened; the serial and vendor-broadcast
// limits travel the same way through open_multicast_channel.
void halvex_client_config_set_max_metering_packets_per_process(halvex_client_config* config,
                                                               uint32_t count) {
    if (config != nullptr) {
        config->max_metering_packets_per_process = count;
    }
}

void halvex_client_config_set_max_serial_packets_per_process(halvex_client_config* config,
                                                             uint32_t count) {
    if (config != nullptr) {
        config->max_serial_packets_per_process = count;
    }
}

void halvex_client_config_set_max_vendor_broadcast_packets_per_process(halvex_client_config* config,
                                                                       uint32_t count) {
    if (config != nullptr) {
        config->max_vendor_broadcast_packets_per_process = count;
    }
}

// The names are indexed by the state's value, so their order must follow the state constants.
// Values 0 to 3 give a name; 4 or more fails the bound check and gives the placeholder, never a
// read past the table.
const char* halvex_client_state_to_string(halvex_client_state_t state) {
    static const char* const kNames[] = {"NO_CONNECTION", "CONNECTING", "CONNECTED",
                                         "RECONNECT_PENDING"};
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "???";
}

// --- Creation and deletion --------------------------------------------------------------------

namespace {

// Tells the two special identifiers apart from ordinary ones: all 0xFF stands for no managed
// domain, and all zero makes halvex_client_update_ready report the local side as not ready. One
// differing byte is enough for false.
bool is_all(const pelix_domain_uuid& uuid, uint8_t value) {
    for (uint8_t b : uuid.data) {
        if (b != value) {
            return false;
        }
    }
    return true;
}

// Opens channel `type` as a remote multicast channel on `group`:`port`.
vel_error_t open_multicast_channel(halvex_client* client, uint16_t type, uint32_t group,
                                   uint16_t port, uint32_t max_packets) {
    halvex_channel* channel = halvex_channels_get_channel(client->channels, type);
    // Nothing else is set on the channel if this fails; the limit, callback and enabled state
    // below apply only to an opened channel.
    vel_error_t err = halvex_channel_initialise_remote_multicast(channel, port, group);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    halvex_channel_set_max_packets_per_process(channel, max_packets);
    halvex_channel_set_message_callback(channel, halvex_client_handle_message, client);
    // The mode has to be settled before the channels are opened, since it is read here. create
    // sets ad-hoc mode first, so a channel opened during creation starts enabled.
    halvex_channel_set_enabled(channel, client->domain_mode == HALVEX_CLIENT_DOMAIN_MODE_ADHOC);
    return VEL_ERR_SUCCESS;
}

// Opens metering, serial and vendor broadcast in that order and stops at the first error that
// counts. Channels already opened are not closed here: create answers an error by deleting the
// whole client, channels included. The subscription tables and the channel set must exist
// beforehand.
vel_error_t open_channels(halvex_client* client) {
    const halvex_client_config& c = client->config;
    if (halvex_client_channel_enabled(client, HALVEX_CHANNEL_TYPE_METERING)) {
        halvex_channel* metering = halvex_channels_get_channel(client->channels, HALVEX_CHANNEL_TYPE_METERING);
        // The metering channel is given both subscription tables, which is why create allocates
        // them before it makes the channels.
        vel_error_t err = halvex_channel_initialise_remote_unicast(
            metering, c.metering_channel_port, client->tx_subscriptions, client->rx_subscriptions);
        // When failure is allowed, a metering channel that did not open gets neither limit nor
        // callback, and the error is dropped so that the remaining channels still get their turn.
        if (err == VEL_ERR_SUCCESS) {
            halvex_channel_set_max_packets_per_process(metering, c.max_metering_packets_per_process);
            halvex_channel_set_message_callback(metering, halvex_client_handle_message, client);
        } else if (c.allow_metering_channel_init_failure == 0) {
            return err;
        }
    }
    if (halvex_client_channel_enabled(client, HALVEX_CHANNEL_TYPE_SERIAL)) {
        uint32_t group = 0;
        vel_inet_aton(HALVEX_SERIAL_CHANNEL_GROUP, &group);
        vel_error_t err = open_multicast_channel(client, HALVEX_CHANNEL_TYPE_SERIAL, group,
                                                 HALVEX_SERIAL_CHANNEL_PORT,
                                                 c.max_serial_packets_per_process);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // A vendor-broadcast channel without a multicast group is silently left out.
    if (halvex_client_channel_enabled(client, HALVEX_CHANNEL_TYPE_VENDOR_BROADCAST) &&
        vel_inaddr_is_multicast(c.vendor_broadcast_address)) {
        vel_error_t err = open_multicast_channel(client, HALVEX_CHANNEL_TYPE_VENDOR_BROADCAST,
                                                 c.vendor_broadcast_address,
                                                 HALVEX_VENDOR_BROADCAST_CHANNEL_PORT,
                                                 c.max_vendor_broadcast_packets_per_process);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

// Builds the client in steps, each run only while err is still success, so the first failure falls
// through to the single cleanup near the end. The caller's handle is written only on success. The
// component is merely stored here; the client does not own it unless halvex_client_new_config
// marks it so.
vel_error_t create(vel_env* env, const halvex_client_config* config, papi_component* component,
                   halvex_client** out) {
    if (env == nullptr || config == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The zeroed memory matters beyond the defaults: a step that was not reached leaves a null
    // pointer, which lets halvex_client_delete tear down a client that is only half built.
    auto* client = static_cast<halvex_client*>(std::calloc(1, sizeof(halvex_client)));
    if (client == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    client->env = env;
    client->config = *config;
    // The caller may have filled the structure by hand, so the copied name is terminated whatever
    // its last byte held.
    client->config.name[sizeof client->config.name - 1] = '\0';
    client->component = component;
    // The local side comes first because the ad-hoc side is built on top of it and takes its
    // pointer.
    vel_error_t err = halvex_client_local_new(client, &client->local);
    if (err == VEL_ERR_SUCCESS) {
        err = halvex_client_adhoc_new(client, client->local, &client->adhoc);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = halvex_client_domain_new(client, &client->domain);
    }
    if (err == VEL_ERR_SUCCESS) {
        // Outside a managed domain the domain identifier is all 0xFF: ad-hoc mode.
        client->domain_mode = HALVEX_CLIENT_DOMAIN_MODE_ADHOC;
        // This one field serves both the control and the monitoring size accessors.
        client->max_body_size = HALVEX_MAX_BODY_SIZE;
        client->rx_subscriptions = halvex_client_subscriptions_new(HALVEX_CLIENT_MAX_SUBSCRIPTIONS);
        client->tx_subscriptions = halvex_client_subscriptions_new(HALVEX_CLIENT_MAX_SUBSCRIPTIONS);
        // If only one of the two allocations succeeded, its pointer is already in the client, so
        // the cleanup below releases it.
        if (client->rx_subscriptions == nullptr || client->tx_subscriptions == nullptr) {
            err = VEL_ERR_NOMEMORY;
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        // The channels get pointers to the client's own networks field, so they must be deleted
        // before the client is freed. The mask drops any enabled bits outside the set of channels
        // a client may have.
        client->channels = halvex_channels_new(env, client->errbuf, client->interfaces, &client->networks,
                                               config->enabled_channels & HALVEX_CLIENT_OWN_CHANNELS, 0);
        if (client->channels == nullptr) {
            err = VEL_ERR_NOMEMORY;
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        halvex_channels_set_instance_id(client->channels, &client->instance_id);
        // Both settings are made before open_channels, so they are in place before any socket of
        // these channels is opened.
        halvex_channels_set_validate_interface_index(client->channels, true);
        err = open_channels(client);
    }
    if (err != VEL_ERR_SUCCESS) {
        halvex_client_delete(client);
        return err;
    }
    // Only the limit is set now; the table itself waits for halvex_client_allocate_requests, which
    // leaves time for halvex_client_set_request_limit to change the number.
    client->request_limit = HALVEX_CLIENT_DEFAULT_REQUEST_LIMIT;
    *out = client;
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t halvex_client_new_config(vel_env* env, const halvex_client_config* config,
                                     halvex_client** out) {
    // The environment carries no domain core here, so no component is made.
    papi_component* component = papi_component_new(vel_env_get_papi_core(env), "halvex", nullptr);
    vel_error_t err = create(env, config, component, out);
    // The handle may be read only after success, since create leaves it unwritten on failure. The
    // mark set below makes halvex_client_delete delete the component along with the client.
    if (err == VEL_ERR_SUCCESS && component != nullptr) {
        (*out)->owns_component = 1;
    }
    return err;
}

// The configuration can live on the stack because create copies it into the client.
vel_error_t halvex_client_new(vel_env* env, halvex_client** out, const char* name) {
    halvex_client_config config;
    halvex_client_config_init_defaults(&config, name);
    return halvex_client_new_config(env, &config, out);
}

// A null server address keeps the loopback default, while the version given always replaces the
// default one.
vel_error_t halvex_client_new_extended(vel_env* env, const char* name,
                                       const vel_sockaddr* server_address, uint16_t ipc_version,
                                       halvex_client** out) {
    halvex_client_config config;
    halvex_client_config_init_defaults(&config, name);
    if (server_address != nullptr) {
        config.server_address = *server_address;
    }
    config.ipc_version = ipc_version;
    return halvex_client_new_config(env, &config, out);
}

// The component stays the caller's: it is not marked as owned, so halvex_client_delete leaves it
// alone and it has to outlive the client. Null is accepted and means running outside a domain.
vel_error_t halvex_client_new_with_component(vel_env* env, const halvex_client_config* config,
                                             papi_component* component, halvex_client** out) {
    return create(env, config, component, out);
}

// Fails on every path and leaves the output unwritten; only the error differs, depending on
// whether the handle is null.
vel_error_t halvex_client_new_papi(papi_env* handle, const halvex_client_config*, halvex_client**) {
    // There is no device-API environment to run inside.
    return handle == nullptr ? VEL_ERR_INVALIDPARAMETER : VEL_ERR_INVALIDDATA;
}

// Also the cleanup path of create, so any of the parts may still be null here, and the delete
// functions called below have to accept that.
vel_error_t halvex_client_delete(halvex_client* client) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Deletion calls no callback: the owner is tearing it down.
    client->event_fn = nullptr;
    client->sockets_changed_fn = nullptr;
    client->connection_state_changed_fn = nullptr;
    client->subscriptions_changed_fn = nullptr;
    // The local side is shut down while the request table, subscriptions and channels still exist;
    // its memory is released only further down.
    if (client->local != nullptr) {
        halvex_client_local_shutdown(client->local);
    }
    std::free(client->requests);
    // Other functions take a null table to mean there are no requests, so any of them reached
    // during the rest of the deletion leaves the freed memory alone.
    client->requests = nullptr;
    halvex_client_subscriptions_delete(client->rx_subscriptions);
    halvex_client_subscriptions_delete(client->tx_subscriptions);
    halvex_channels_delete(client->channels);
    halvex_client_domain_delete(client->domain);
    // The ad-hoc side was built on the local side, so it goes first.
    halvex_client_adhoc_delete(client->adhoc);
    halvex_client_local_delete(client->local);
    // The component goes after the parts that may still consult it, and only if this client made
    // it.
    if (client->owns_component != 0) {
        papi_component_delete(client->component);
    }
    std::free(client);
    return VEL_ERR_SUCCESS;
}

// --- Accessors --------------------------------------------------------------------------------

vel_env* halvex_client_get_env(halvex_client* client) {
    return client != nullptr ? client->env : nullptr;
}

char* halvex_client_get_errbuf(halvex_client* client) {
    return client != nullptr ? client->errbuf : nullptr;
}

// Points into the client, to its own copy. It becomes invalid when the client is deleted, and it
// shows later changes such as those of halvex_client_set_config_ipc_version.
const halvex_client_config* halvex_client_get_config(const halvex_client* client) {
    return client != nullptr ? &client->config : nullptr;
}

const char* halvex_client_get_client_name(const halvex_client* client) {
    return client != nullptr ? client->config.name : nullptr;
}

uint8_t* halvex_client_get_request_buffer(halvex_client* client) {
    return client != nullptr ? client->request_buffer : nullptr;
}

uint16_t halvex_client_get_server_flags(const halvex_client* client) {
    return client != nullptr ? client->server_flags : 0;
}

papi_component* halvex_client_get_component(const halvex_client* client) {
    return client != nullptr ? client->component : nullptr;
}

void halvex_client_set_context(halvex_client* client, void* context) {
    if (client != nullptr) {
        client->context = context;
    }
}

void* halvex_client_context(const halvex_client* client) {
    return client != nullptr ? client->context : nullptr;
}

halvex_client* halvex_client_event_get_client(const halvex_client_event* event) {
    return event != nullptr ? event->client : nullptr;
}

uint32_t halvex_client_event_get_flags(const halvex_client_event* event) {
    return event != nullptr ? event->flags : 0;
}

uint64_t halvex_client_control_message_max_body_size(const halvex_client* client) {
    return client != nullptr ? client->max_body_size : 0;
}

uint64_t halvex_client_monitoring_message_max_body_size(const halvex_client* client) {
    return client != nullptr ? client->max_body_size : 0;
}

bool halvex_client_is_metering_channel_active(const halvex_client* client) {
    if (client == nullptr) {
        return false;
    }
    // The channel may not be there, for instance when it was not enabled, so null counts as
    // inactive.
    halvex_channel* metering = halvex_channels_get_channel(client->channels, HALVEX_CHANNEL_TYPE_METERING);
    return metering != nullptr && halvex_channel_is_active(metering);
}

// Changes the client's copy only; the configuration the client was created from is untouched.
void halvex_client_set_config_ipc_version(halvex_client* client, uint16_t version) {
    if (client != nullptr) {
        client->config.ipc_version = version;
    }
}

namespace {

// The gate for the accessors below: what the server reported is handed out only while connected,
// and a null client counts as not connected. Callers must therefore be ready for null at any time.
bool connected(const halvex_client* client) {
    return client != nullptr && halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED;
}

}  // namespace

// halvex_client_on_local_disconnected does not clear the version, so it is this gate that keeps
// the previous server's version from being read after a disconnect.
const halvex_server_version* halvex_client_get_server_version(const halvex_client* client) {
    return connected(client) ? &client->server_version : nullptr;
}

const uint32_t* halvex_client_get_server_version_build(const halvex_client* client) {
    return connected(client) ? &client->server_build : nullptr;
}

const char* halvex_client_get_pelix_device_name(const halvex_client* client) {
    return connected(client) ? client->device_name : nullptr;
}

const char* halvex_client_get_dns_domain_name(const halvex_client* client) {
    return connected(client) ? client->dns_domain_name : nullptr;
}

// The pointer leads into the client, whose field is zeroed on disconnect, so a caller that needs
// the value for longer should copy it.
const pelix_instance_id* halvex_client_get_instance_id(const halvex_client* client) {
    return connected(client) ? &client->instance_id : nullptr;
}

const halvex_networks_t* halvex_client_get_networks(const halvex_client* client) {
    return connected(client) ? &client->networks : nullptr;
}

// There is one slot: a new function replaces the old one, and null turns the notification off.
void halvex_client_set_event_callback(halvex_client* client, halvex_client_event_fn fn) {
    if (client != nullptr) {
        client->event_fn = fn;
    }
}

void halvex_client_set_sockets_changed_callback(halvex_client* client, halvex_client_fn fn) {
    if (client != nullptr) {
        client->sockets_changed_fn = fn;
    }
}

void halvex_client_set_connection_state_changed_callback(halvex_client* client, halvex_client_fn fn) {
    if (client != nullptr) {
        client->connection_state_changed_fn = fn;
    }
}

void halvex_client_set_networks_changed_callback(halvex_client* client, halvex_client_fn fn) {
    if (client != nullptr) {
        client->networks_changed_fn = fn;
    }
}

void halvex_client_set_pelix_device_name_changed_callback(halvex_client* client, halvex_client_fn fn) {
    if (client != nullptr) {
        client->device_name_changed_fn = fn;
    }
}

void halvex_client_set_dns_domain_name_changed_callback(halvex_client* client, halvex_client_fn fn) {
    if (client != nullptr) {
        client->dns_domain_name_changed_fn = fn;
    }
}

void halvex_client_set_subscriptions_changed_callback(halvex_client* client,
                                                      halvex_client_subscriptions_changed_fn fn) {
    if (client != nullptr) {
        client->subscriptions_changed_fn = fn;
    }
}

// --- Request handles --------------------------------------------------------------------------

uint32_t halvex_client_request_limit(const halvex_client* client) {
    return client != nullptr ? client->request_limit : 0;
}

// Returns the limit in force, which tells the caller whether the request was taken. After a
// successful change to 64, asking for 0 returns 64, and asking for 128 once the table exists also
// returns 64.
uint32_t halvex_client_set_request_limit(halvex_client* client, uint32_t limit) {
    if (client == nullptr) {
        return 0;
    }
    // The table is sized once, at the first connection attempt.
    if (limit != 0 && client->requests == nullptr) {
        client->request_limit = limit;
    }
    return client->request_limit;
}

uint32_t halvex_client_requests_pending(const halvex_client* client) {
    return client != nullptr ? client->requests_pending : 0;
}

// Calling it again is harmless: an existing table is kept with its requests. The zeroed memory
// marks every slot as free. After a failed allocation the table stays null, so a later call tries
// again. The client must not be null.
bool halvex_client_allocate_requests(halvex_client* client) {
    if (client->requests == nullptr) {
        client->requests = static_cast<halvex_client_request*>(
            std::calloc(client->request_limit, sizeof(halvex_client_request)));
    }
    return client->requests != nullptr;
}

namespace {

// Looks for a free slot starting after the last one handed out and wrapping round. With a limit of
// 4, request_next at 3, and slots 3 and 0 in use, it tries 3, 0, then 1, takes 1 and sets
// request_next to 2. Null means no client, no table yet, or a full table.
halvex_client_request* acquire(halvex_client* client, uint32_t local) {
    if (client == nullptr || client->requests == nullptr ||
        client->requests_pending >= client->request_limit) {
        return nullptr;
    }
    for (uint32_t n = 0; n < client->request_limit; ++n) {
        uint32_t i = (client->request_next + n) % client->request_limit;
        halvex_client_request* r = &client->requests[i];
        if (r->in_use == 0) {
            // Wipes what the slot's previous user left, including the context and the request
            // identifier, which a release does not clear. It must come before the fields set
            // below.
            std::memset(r, 0, sizeof *r);
            r->in_use = 1;
            r->local = local;
            ++client->requests_pending;
            client->request_next = (i + 1) % client->request_limit;
            return r;
        }
    }
    // Reached only if the pending count and the in_use marks disagree, as the count was already
    // found to be below the limit.
    return nullptr;
}

// Decides by address whether a request is one of the table's slots; the end is exclusive.
bool in_table(const halvex_client* client, const halvex_client_request* request) {
    return client->requests != nullptr && request >= client->requests &&
           request < client->requests + client->request_limit;
}

}  // namespace

// The mark 1 ties the request to the server connection: halvex_client_on_local_disconnected
// releases such requests, while domain requests, marked 0, stay in use.
halvex_client_request* halvex_client_acquire_local_handle(halvex_client* client) {
    return acquire(client, 1);
}

halvex_client_request* halvex_client_acquire_domain_handle(halvex_client* client) {
    return acquire(client, 0);
}

// A second release of the same slot does nothing, because in_use is already zero, so the count is
// not lowered twice. The context stays readable until the slot is acquired again.
void halvex_client_release_handle(halvex_client* client, halvex_client_request* request) {
    if (client == nullptr || request == nullptr || request->in_use == 0) {
        return;
    }
    request->in_use = 0;
    request->handler = nullptr;
    // Only table handles count; the connection request is outside the table.
    if (in_table(client, request) && client->requests_pending > 0) {
        --client->requests_pending;
    }
}

// The request's own address serves as its identifier, so it can be compared with the pointer
// returned when the handle was acquired.
const halvex_client_request* halvex_client_get_handle_id(const halvex_client*,
                                                         const halvex_client_request* request) {
    return request;
}

void* halvex_client_request_get_context(const halvex_client*, const halvex_client_request* request) {
    return request != nullptr ? request->context : nullptr;
}

void halvex_client_request_set_context(halvex_client*, halvex_client_request* request, void* context) {
    if (request != nullptr) {
        request->context = context;
    }
}

// The handler is not called from here. The connection request takes its own path through the local
// side; other requests are announced to the domain side, if there is one, and then released.
void halvex_client_request_cancel(halvex_client* client, halvex_client_request* request) {
    if (client == nullptr || request == nullptr || request->in_use == 0) {
        return;
    }
    if (client->local != nullptr && request == halvex_client_local_get_connection_req_handle(client->local)) {
        // The local side is told while the request is still marked as in use. The mark is cleared
        // here directly, since this request has no slot in the table and no part in the pending
        // count.
        halvex_client_local_on_request_cancelled(client->local);
        request->in_use = 0;
        return;
    }
    // Outside a domain this pointer is null, because halvex_client_domain_new hands out nothing,
    // and the release alone is enough.
    if (client->domain != nullptr) {
        halvex_client_domain_on_cancelling_request(client->domain, request);
    }
    halvex_client_release_handle(client, request);
}

halvex_client_request* halvex_client_handle_for_pdp_request_id(halvex_client* client, uint16_t id) {
    if (client == nullptr || client->requests == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < client->request_limit; ++i) {
        // The in_use test is needed because a released slot keeps its old identifier until it is
        // acquired again; without it an answer could be matched to a finished request. If two
        // active slots shared an identifier, the lower one would win.
        if (client->requests[i].in_use != 0 && client->requests[i].pdp_request_id == id) {
            return &client->requests[i];
        }
    }
    return nullptr;
}

// --- Announcements ----------------------------------------------------------------------------

void halvex_client_update_ready(halvex_client* client, uint32_t* flags) {
    // Outside a domain the identifier is never all zero and no domain change runs,
    // so both flags follow the local connection.
    uint32_t local_ready =
        halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED &&
                !is_all(halvex_client_get_domain_uuid(client), 0)
            ? 1
            : 0;
    // Starting from zero means that a domain change in progress makes the remote side not ready,
    // whatever the mode.
    uint32_t remote_ready = 0;
    if (!halvex_client_is_domain_changing(client)) {
        remote_ready = client->domain_mode == HALVEX_CLIENT_DOMAIN_MODE_ADHOC
                           ? local_ready
                           : (halvex_client_get_kvr_is_connected(client) ? 1 : 0);
    }
    // A flag is raised only when the value differs from the one stored last. On connecting in
    // ad-hoc mode both values go from 0 to 1 and both flags are added; a second call with nothing
    // changed adds none. Flags already set by the caller are kept.
    if (local_ready != client->local_ready) {
        client->local_ready = local_ready;
        *flags |= HALVEX_CLIENT_EVENT_LOCAL_READY_CHANGED;
    }
    if (remote_ready != client->remote_ready) {
        client->remote_ready = remote_ready;
        *flags |= HALVEX_CLIENT_EVENT_REMOTE_READY_CHANGED;
    }
}

// The quiet argument silences only the connection state callback; the event is still sent and the
// ready values are still brought up to date. The client is used after the first callback returns,
// so it must still exist then.
void halvex_client_fire_connection_state_changed(halvex_client* client, bool quiet) {
    if (!quiet && client->connection_state_changed_fn != nullptr) {
        client->connection_state_changed_fn(client);
    }
    halvex_client_event event{client, HALVEX_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED};
    // Has to run before the event is sent, so that the event carries the ready flags. It runs even
    // without an event callback, which keeps the stored values right for a callback set later.
    halvex_client_update_ready(client, &event.flags);
    // The event lives on this function's stack, so a callback may use its pointer only until it
    // returns.
    if (client->event_fn != nullptr) {
        client->event_fn(&event);
    }
}

// Drops the state that belonged to the lost server connection. What is cleared on the receiving
// side depends on the mode; the transmit handlers go in either mode. The configuration and the
// request table itself remain for the next connection.
void halvex_client_on_local_disconnected(halvex_client* client) {
    // In ad-hoc mode the receiving side depends on the local connection, so its handlers and
    // subscriptions end with it. In any other mode they are left in place.
    if (client->domain_mode == HALVEX_CLIENT_DOMAIN_MODE_ADHOC) {
        for (uint16_t t = HALVEX_CHANNEL_TYPE_METERING; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
            client->monitoring_handlers[t][HALVEX_DIRECTION_RX] = nullptr;
            client->subscribed_globally[t] = 0;
        }
        halvex_client_subscriptions_clear(client->rx_subscriptions);
    }
    halvex_channels_terminate(client->channels);
    // The server forgets this connection's requests: their answers will not come.
    for (uint32_t i = 0; client->requests != nullptr && i < client->request_limit; ++i) {
        // Domain requests, with local at 0, are passed over. The release clears the handler
        // without calling it and lowers the pending count, so the slots are free for the next
        // connection.
        if (client->requests[i].in_use != 0 && client->requests[i].local != 0) {
            halvex_client_release_handle(client, &client->requests[i]);
        }
    }
    for (uint16_t t = 0; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        client->monitoring_handlers[t][HALVEX_DIRECTION_TX] = nullptr;
    }
    std::memset(client->device_name, 0, sizeof client->device_name);
    std::memset(&client->networks, 0, sizeof client->networks);
    std::memset(&client->instance_id, 0, sizeof client->instance_id);
    // Must follow the memset above, so that the channels are given the zeroed identifier rather
    // than that of the server just lost.
    halvex_channels_set_instance_id(client->channels, &client->instance_id);
}

// --- Domain side ------------------------------------------------------------------------------

pelix_domain_uuid halvex_client_get_domain_uuid(const halvex_client* client) {
    pelix_domain_uuid uuid;
    // With a component the answer is always the component's. Without one, or without a client, the
    // identifier is filled with 0xFF, which the callers read as being outside any domain.
    if (client != nullptr && client->component != nullptr) {
        return papi_component_get_domain_uuid(client->component);
    }
    std::memset(uuid.data, 0xFF, sizeof uuid.data);
    return uuid;
}

// Without a component no domain change can be under way, so the answer is false, and
// halvex_client_update_ready goes on to work out the remote side.
bool halvex_client_is_domain_changing(const halvex_client* client) {
    return client != nullptr && client->component != nullptr &&
           papi_component_is_domain_changing(client->component);
}

bool halvex_client_get_kvr_is_connected(const halvex_client* client) {
    return client != nullptr && client->component != nullptr &&
           papi_component_get_kvr_connection_state(client->component) == 2;
}

// A null client is passed on as a null component, so the result in that case is whatever the
// component library returns for it.
vel_error_t halvex_client_set_domain(halvex_client* client, const pelix_domain_uuid* uuid) {
    return papi_component_set_domain(client != nullptr ? client->component : nullptr, uuid);
}

// Has three outcomes: all 0xFF is success, all zero is an invalid state, and anything else is not
// supported. An identifier of 0xFF bytes with a single 0x01 among them fails both tests and gives
// the last one.
vel_error_t halvex_client_backend(const halvex_client* client) {
    pelix_domain_uuid uuid = halvex_client_get_domain_uuid(client);
    if (is_all(uuid, 0xFF)) {
        return VEL_ERR_SUCCESS;
    }
    return is_all(uuid, 0) ? VEL_ERR_INVALIDSTATE : VEL_ERR_NOTSUPPORTED;
}

// --- Domain back end: nothing to serve outside a domain ---------------------------------------

vel_error_t halvex_client_domain_new(halvex_client*, halvex_client_domain** out) {
    *out = nullptr;
    // Success with a null result lets create carry on; code using client->domain has to check it
    // first, as halvex_client_request_cancel does.
    return VEL_ERR_SUCCESS;
}

// Empty because halvex_client_domain_new allocates nothing; halvex_client_delete calls it with the
// null it was given.
void halvex_client_domain_delete(halvex_client_domain*) {}

void halvex_client_domain_on_domain_changing(halvex_client_domain*) {}

void halvex_client_domain_on_domain_changed(halvex_client_domain*) {}

void halvex_client_domain_on_cancelling_request(halvex_client_domain*, halvex_client_request*) {}
