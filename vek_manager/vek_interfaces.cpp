/*
 * Lists the machine's interfaces through the platform and looks one up by hardware address. The
 * system source copies the platform's rows into the caller's vector and frees the platform's array
 * before it returns. The lookup asks the given source for a list on each call instead of keeping
 * one, so its answer is as current as that listing, and a failed listing comes back as its own
 * error rather than as NOTFOUND.
 */
#include "vek_manager/vek_interfaces.h"

#include <cstring>

namespace {

class system_interface_source final : public vek_interface_source {
  public:
    vel_error_t list(vel_env* env, std::vector<vel_interface>* out) override {
        out->clear();
        vel_interface* array = nullptr;
        uint32_t count = 0;
        vel_error_t err = vel_interface_list_with_env(env, &array, &count);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        out->assign(array, array + count);
        vel_interface_list_free(array);
        return VEL_ERR_SUCCESS;
    }
};

}  // namespace

std::shared_ptr<vek_interface_source> vek_interface_source_system() {
    return std::make_shared<system_interface_source>();
}

vel_error_t vek_interface_find_by_mac(vek_interface_source* source, vel_env* env,
                                      const uint8_t* mac_address, vel_interface* out) {
    if (source == nullptr || mac_address == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::vector<vel_interface> interfaces;
    vel_error_t err = source->list(env, &interfaces);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    for (const vel_interface& candidate : interfaces) {
        if (std::memcmp(candidate.hardware_address, mac_address, 6) == 0) {
            *out = candidate;
            return VEL_ERR_SUCCESS;
        }
    }
    return VEL_ERR_NOTFOUND;
}
