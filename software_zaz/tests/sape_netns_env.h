// Interfaces as the kernel of the calling thread's network namespace
// reports them, for tests that run devices in a namespace of their own
// (sysfs would still show the host's).
#pragma once

#include "platform/cpp/sape_socket.h"
#include "test_support/ts_netns.h"

namespace sape_test {

// Interfaces as the namespace's own kernel reports them; lookups can be made
// to fail, which makes a socket update fail after it has been started.
struct NamespaceEnv : SAPE::DefaultSapeEnv {
    bool fail_lookups = false;
    vel_error_t interfaceGetByIndex(vel_interface* out, uint32_t index) override {
        if (fail_lookups) {
            return VEL_ERR_NOTFOUND;
        }
        return vek_test::namespace_interface_by_index(out, index);
    }
};

}  // namespace sape_test
