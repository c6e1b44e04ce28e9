// The wrapper: the three shim layers built on one client, and taken down.
#include <cstdio>

#include "garvel_pdp/device/glc_shims.h"

namespace {

// The lookup may return null, and the result goes straight into a %s, so a null name is turned
// into "?" before printing.
const char* error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "?";
}

}  // namespace

// The client must already be set in the wrapper. The layers go up in order: packet shim on the
// client, TX shim on the packet shim, message handler on a client of the TX shim.
vel_error_t glc_wrapper_init_config(glc_wrapper* wrapper, void* owner, vel_env* env,
                                    const glc_wrapper_config* config) {
    static const char* const kName = "glc_wrapper_init_config";
    if (wrapper == nullptr || config == nullptr || wrapper->client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Cleared before the first allocation, so that the clean-up on a later failure meets null and
    // not a stale pointer. Pointers held before the call are overwritten, not freed.
    wrapper->packet_shim = nullptr;
    wrapper->tx_shim = nullptr;
    wrapper->message_handler = nullptr;
    wrapper->packet_shim = glc_packet_shim__alloc(env, wrapper->client);
    if (wrapper->packet_shim == nullptr) {
        std::fprintf(stderr, "%s %s: Error initialising packet shim\n", "Critical", kName);
        return VEL_ERR_NOMEMORY;
    }
    vel_error_t err =
        glc_tx_shim_new(&wrapper->tx_shim, wrapper->packet_shim, config->tx_shim_configuration);
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "%s %s: Error initialising TX shim: %s (%u)\n", "Critical", kName,
                     error_name(err), static_cast<unsigned>(err));
        glc_wrapper_free_components(wrapper);
        return err;
    }
    // Has to follow glc_tx_shim_new, since the packet shim is given the TX shim's pointer here.
    glc_packet_shim__set_callbacks(wrapper->packet_shim, config->callbacks, owner,
                                   wrapper->tx_shim, owner);
    (void)glc_tx_shim_set_client_config(wrapper->tx_shim,
                                        config->tx_client_config);  // the shim is there
    err = glc_tx_message_handler__new(
        &wrapper->message_handler,
        glc_tx_shim_get_client(wrapper->tx_shim, config->handler_producer_index),
        config->message_count, config->tracked_capacity);
    if (err == VEL_ERR_SUCCESS) {
        (void)glc_tx_message_handler__set_owner(wrapper->message_handler, owner, 0);  // it is there
        err = glc_tx_message_handler__set_messages(wrapper->message_handler, config->message_count,
                                                   config->messages);
    }
    // Zero means there are no such destinations, and the handler keeps what it was created with.
    if (err == VEL_ERR_SUCCESS && config->no_response_destinations != 0) {
        err = glc_tx_message_handler__set_no_response_destinations(
            wrapper->message_handler, config->no_response_destinations);
    }
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "%s %s: Error initialising message handler: %s (%u)\n", "Critical",
                     kName, error_name(err), static_cast<unsigned>(err));
        glc_wrapper_free_components(wrapper);
        return err;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t glc_wrapper_init(glc_wrapper* wrapper, void* owner, vel_env* env,
                             const glc_wrapper_config* config) {
    return glc_wrapper_init_config(wrapper, owner, env, config);
}

void glc_wrapper_free_components(glc_wrapper* wrapper) {
    if (wrapper == nullptr) {
        return;
    }
    // Taken down in the reverse order of building, as an upper layer was made from the one below
    // it. The client stays with the wrapper. After a failed init some of these pointers are still
    // null.
    glc_tx_message_handler__delete(wrapper->message_handler);
    wrapper->message_handler = nullptr;
    glc_tx_shim_free(wrapper->tx_shim);
    wrapper->tx_shim = nullptr;
    glc_packet_shim__free(wrapper->packet_shim);
    wrapper->packet_shim = nullptr;
}
