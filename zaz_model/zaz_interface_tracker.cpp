// The interface tracker: the device's networks follow the host's interfaces.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/vel_log.h"
#include "zaz_model/zaz_actions.h"

namespace {

// The change callback handed to the source, with the tracker as user. The platform source also
// passes on the cause when its handle is being released, and that must not trigger a refresh.
void interface_tracker_notify(int cause, void* user) {
    if (cause != VEL_EVENT_CAUSE_RUN || user == nullptr) {
        return;
    }
    // Any change may touch any tracked interface: refresh them all.
    zaz_interface_tracker_update(static_cast<zaz_interface_tracker*>(user));
}

}  // namespace

vel_error_t zaz_interface_tracker_new(zaz_device* device, uint32_t num_networks,
                                      const vel_interface_identifier_t* identifiers, bool watch,
                                      zaz_interface_tracker** out) {
    return zaz_interface_tracker_new_with_source(nullptr, device, num_networks, identifiers, watch,
                                                 out);
}

vel_error_t zaz_interface_tracker_new_with_source(const zaz_interface_source* source,
                                                  zaz_device* device, uint32_t num_networks,
                                                  const vel_interface_identifier_t* identifiers,
                                                  bool watch, zaz_interface_tracker** out) {
    // Cleared before the checks, so a failed call leaves the caller with null.
    if (out != nullptr) {
        *out = nullptr;
    }
    if (device == nullptr || identifiers == nullptr || out == nullptr || num_networks == 0 ||
        num_networks > ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (source == nullptr) {
        source = zaz_interface_platform_source();
    }
    // Look-ups are needed in any case, but add_notify just for watching, so a source without it
    // still serves a tracker that is refreshed by hand.
    if (source->get == nullptr || (watch && source->add_notify == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* t = static_cast<zaz_interface_tracker*>(std::calloc(1, sizeof(zaz_interface_tracker)));
    if (t == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    t->device = device;
    t->num_networks = num_networks;
    std::memcpy(t->identifiers, identifiers, num_networks * sizeof(vel_interface_identifier_t));
    // The identifiers and the source record are copied, so the caller's own may go after this
    // call; what source.context points to is not copied and must outlive the tracker.
    t->source = *source;
    if (watch) {
        const vel_env* env = zaz_device_get_env__control(device);
        vel_event_loop* loop = env != nullptr ? env->event_loop : nullptr;
        // Watching needs the device's event loop; without one, creation fails rather than giving a
        // tracker that would not hear of changes.
        vel_error_t err = loop == nullptr
                              ? VEL_ERR_INVALIDPARAMETER
                              : t->source.add_notify(t->source.context, loop,
                                                     interface_tracker_notify, t, &t->watch);
        if (err != VEL_ERR_SUCCESS) {
            std::free(t);
            return err;
        }
    }
    *out = t;
    // The device's networks have not been set yet: that takes a call of
    // zaz_interface_tracker_update or a change notification.
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_interface_tracker_update(zaz_interface_tracker* t) {
    if (t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const vel_env* env = zaz_device_get_env__control(t->device);
    if (env != nullptr && env->log != nullptr) {
        vel_log(env->log, VEL_LOGLEVEL_NOTICE, "%s: Updating interfaces\n",
                "zaz_interface_tracker_update");
    }
    for (uint32_t n = 0; n < t->num_networks; ++n) {
        vel_interface iface{};
        bool present = false;
        uint32_t index = 0;
        uint32_t address = 0;
        // A failed look-up does not end the update: that network is set as absent with index and
        // address 0, and the loop goes on.
        if (t->source.get(t->source.context, &t->identifiers[n], &iface) == VEL_ERR_SUCCESS) {
            present = true;
            index = iface.index;
            // An interface that is down or has no IPv4 address still counts as present and keeps
            // its index, but its address is passed as 0.
            if (iface.address.family == VEL_AF_INET && iface.up != 0) {
                address = iface.address.in.addr;
            }
        }
        zaz_device_set_network_interface__control(t->device, static_cast<uint16_t>(n), present,
                                                  index, address, true, nullptr);
    }
    return VEL_ERR_SUCCESS;
}

void zaz_interface_tracker_delete(zaz_interface_tracker* t) {
    if (t == nullptr) {
        return;
    }
    // Notification has to stop before the memory is freed, since the callback holds t as its user
    // pointer. watch is null for a tracker made without watching.
    if (t->watch != nullptr && t->source.remove_notify != nullptr) {
        t->source.remove_notify(t->source.context, t->watch);
    }
    std::free(t);
}
