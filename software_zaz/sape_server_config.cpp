/*
 * Copies and frees heap-held configurations, turning a failed allocation into an error code
 * instead of an exception.
 */
#include "software_zaz/sape_server_config.h"

#include <new>

vel_error_t sape_server_config_clone(const sape_server_config* source, sape_server_config** out) {
    if (source == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // Copying the vectors can throw too; the new expression then frees the partial object and *out
    // stays null.
    try {
        *out = new sape_server_config(*source);
    } catch (const std::bad_alloc&) {
        return VEL_ERR_NOMEMORY;
    }
    return VEL_ERR_SUCCESS;
}

void sape_server_config_delete(sape_server_config* config) {
    delete config;
}
