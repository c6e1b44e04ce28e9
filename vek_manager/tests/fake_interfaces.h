// The machine's interfaces as a test wants them: a list the test changes,
// behind the interface source the service lists interfaces through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/vel_interface.h"
#include "platform/vel_socket.h"
#include "vek_manager/vek_interfaces.h"

namespace vek_manager_test {

// Builds interface records and serves them through list(), which copies the test's vector at the
// time of the call, so a change the test makes shows at the next listing. The two hardware
// addresses differ only in their last byte.
constexpr uint8_t kMacA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
constexpr uint8_t kMacB[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};

inline vel_interface make_interface(const char* name, uint32_t index, const uint8_t (&mac)[6],
                                    uint32_t kind = VEL_INTERFACE_KIND_WIRED, uint32_t up = 1) {
    vel_interface i{};
    std::snprintf(i.name, sizeof i.name, "%s", name);
    i.index = index;
    i.kind = kind;
    std::memcpy(i.hardware_address, mac, 6);
    i.up = up;
    i.link_speed = 1000;
    // An interface that is down keeps the zeroed address and netmask of the initialiser above.
    if (up != 0) {
        vel_sockaddr_init(&i.address, VEL_AF_INET, "10.0.0.5", 0);
        vel_sockaddr_init(&i.netmask, VEL_AF_INET, "255.255.255.0", 0);
    }
    return i;
}

class FakeInterfaces : public vek_interface_source {
  public:
    std::vector<vel_interface> interfaces;
    vel_error_t error = VEL_ERR_SUCCESS;
    vel_error_t list(vel_env*, std::vector<vel_interface>* out) override {
        *out = error == VEL_ERR_SUCCESS ? interfaces : std::vector<vel_interface>{};
        return error;
    }
};

}  // namespace vek_manager_test
