// The service's own parts.
#include "vek_manager/vek_manager_parts.h"

#include <cstring>

#include "platform/vel_log.h"
#include "platform/vel_util.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/vek_garvel_shim.h"
#include "vek_manager/vek_halvex.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_manager_platform.h"
#include "vek_manager/vek_server.h"
#include "vek_product_version.h"

namespace {

// Indexed by the state's numeric value, so the order must match the vek_platform_state
// enumerators: VEK_PLATFORM_RUNNING is 3 and picks the fourth name.
constexpr const char* kPlatformStateNames[] = {
    "PLATFORM_ALLOCATED", "PLATFORM_READY", "PLATFORM_STARTING", "PLATFORM_RUNNING",
    "PLATFORM_STOPPING",
};

}  // namespace

// The state is unsigned, so this one upper bound covers every bad value: 5 is already past the
// table and gives "?".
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
    info->version = vek_version{VEK_VERSION_MAJOR, VEK_VERSION_MINOR, VEK_VERSION_PATCH,
                                VEK_VERSION_BUILD, {}};
    // Copies six characters without a terminator; the reset above leaves the last two of the eight
    // bytes zero.
    std::memcpy(info->device_model_id, "VekMac", 6);
    vel_strlcpy(info->device_model_name, "Quillane", sizeof info->device_model_name);
    // Fills all eight bytes, leaving no room for a terminator: read this field by its size, not as
    // a C string.
    std::memcpy(info->manufacturer_model_id, "VekMacOs", 8);
    vel_strlcpy(info->manufacturer_model_name, "Quillane", sizeof info->manufacturer_model_name);
    info->dynamic_config_flags = VEK_CONFIG_CHANNEL_COUNT | VEK_CONFIG_SAMPLE_RATE |
                                 VEK_CONFIG_SAMPLE_FORMAT | VEK_CONFIG_WANT_TO_RUN |
                                 VEK_CONFIG_PULLUP;
}

// Fields not set here keep their defaults from the struct, such as the 5 s wake delay and ten
// interface attempts.
vek_manager_parts vek_manager_default_parts() {
    vek_manager_parts parts;
    parts.platform = vek_manager_platform_factory();
    parts.gui_server = vek_server_part_new;
    parts.publisher = vek_halvex_factory();
    parts.domain_shim = vek_garvel_shim_factory();
    parts.power_source = vel_power_source_new_system;
    // Unlike the factories above, this is the source object itself, held by shared pointer.
    parts.interfaces = vek_interface_source_system();
    return parts;
}
