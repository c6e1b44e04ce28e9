#include "platform/vel_interface.h"

#include <arpa/inet.h>

#include <cstdio>

vel_error_t vel_inet_aton(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // inet_pton, not inet_aton: the latter accepts "127.1", hex parts and
    // trailing words, none of which a configuration means.
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = a.s_addr;
    return VEL_ERR_SUCCESS;
}

char* vel_inet_ntoa(uint32_t addr_netorder, char* buf, size_t size) {
    if (buf == nullptr || size < 16) {
        return nullptr;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&addr_netorder);
    std::snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}
