// The service's own parts, and the stand-ins that take the place of the
// components not built yet: each behaves as the service does without that
// component, and says so where it matters.
#include "vek_manager/vek_manager_parts.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "platform/vel_log.h"
#include "platform/vel_util.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/vek_garvel_shim.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_manager_platform.h"
#include "vek_manager/vek_server.h"

namespace {

constexpr const char* kPlatformStateNames[] = {
    "PLATFORM_ALLOCATED", "PLATFORM_READY", "PLATFORM_STARTING", "PLATFORM_RUNNING",
    "PLATFORM_STOPPING",
};

// No control-and-monitoring publisher yet.
class absent_publisher final : public vek_publisher {
  public:
    vel_error_t init(std::function<void(const vek_publisher_event&)>) override {
        return VEL_ERR_SUCCESS;
    }
    void terminate() override {}
    void on_config_changed(const vek_config&, uint16_t) override {}
    void on_manager_state_changed(uint32_t, const vek_state&) override {}
    void on_lock_state_changed(uint32_t) override {}
    void on_garvel_enrollment_changed(uint32_t, uint32_t) override {}
    const char* device_name() const override { return nullptr; }
    void set_sleeping(bool) override {}
    void send_monitoring(const vek_monitoring_sample&) override {}
};

template <typename Interface, typename Implementation>
vek_part_factory<Interface> factory_of() {
    return [](vek_manager* manager, std::unique_ptr<Interface>* out) {
        if constexpr (std::is_constructible_v<Implementation, vek_manager*>) {
            out->reset(new (std::nothrow) Implementation(manager));
        } else {
            (void)manager;
            out->reset(new (std::nothrow) Implementation());
        }
        return *out ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    };
}

}  // namespace

const char* vek_platform_state_to_string(vek_platform_state state) {
    return state < sizeof kPlatformStateNames / sizeof kPlatformStateNames[0]
               ? kPlatformStateNames[state]
               : "?";
}

void vek_platform_info_init(vek_platform_info* info) {
    if (info == nullptr) {
        return;
    }
    *info = vek_platform_info{};
    info->api = VEK_API_MAC_OS_X;
    info->version = vek_version{4, 5, 1, 1, {}};
    std::memcpy(info->device_model_id, "VekMac", 6);
    vel_strlcpy(info->device_model_name, "Quillane", sizeof info->device_model_name);
    std::memcpy(info->manufacturer_model_id, "VekMacOs", 8);
    vel_strlcpy(info->manufacturer_model_name, "Quillane", sizeof info->manufacturer_model_name);
    info->dynamic_config_flags = VEK_CONFIG_CHANNEL_COUNT | VEK_CONFIG_SAMPLE_RATE |
                                 VEK_CONFIG_SAMPLE_FORMAT | VEK_CONFIG_WANT_TO_RUN |
                                 VEK_CONFIG_PULLUP;
}

vek_manager_parts vek_manager_default_parts() {
    vek_manager_parts parts;
    parts.platform = vek_manager_platform_factory();
    parts.gui_server = vek_server_part_new;
    parts.publisher = factory_of<vek_publisher, absent_publisher>();
    parts.domain_shim = vek_garvel_shim_factory();
    parts.power_source = vel_power_source_new_system;
    parts.interfaces = vek_interface_source_system();
    return parts;
}
