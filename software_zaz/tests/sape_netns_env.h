// Interfaces as the kernel of the calling thread's network namespace
// reports them, for tests that run devices in a namespace of their own
// (sysfs would still show the host's).
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/cpp/sape_socket.h"

namespace sape_test {

// Interfaces as the namespace's own kernel reports them; lookups can be made
// to fail, which makes a socket update fail after it has been started.
struct NamespaceEnv : SAPE::DefaultSapeEnv {
    bool fail_lookups = false;
    vel_error_t interfaceGetByIndex(vel_interface* out, uint32_t index) override {
        if (fail_lookups) {
            return VEL_ERR_NOTFOUND;
        }
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(index, name) == nullptr) {
            return VEL_ERR_NOTFOUND;
        }
        *out = vel_interface{};
        std::snprintf(out->name, sizeof out->name, "%s", name);
        out->index = index;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req{};
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
        const bool ok = s >= 0 && ioctl(s, SIOCGIFADDR, &req) == 0;
        if (s >= 0) {
            close(s);
        }
        if (!ok) {
            return VEL_ERR_NOTFOUND;
        }
        vel_sockaddr_init_inet(&out->address,
                               reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr, 0);
        out->multicast = 1;
        out->up = 1;
        return VEL_ERR_SUCCESS;
    }
};

}  // namespace sape_test
