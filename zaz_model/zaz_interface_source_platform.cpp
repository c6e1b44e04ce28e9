// The host's own interfaces for the tracker: the platform library's look-ups
// and its change notification. A port replaces only this file.
#include <new>

#include "platform/vel_interface.h"
#include "zaz_model/zaz_actions.h"

namespace {

// Between the platform's callback and the tracker's.
struct platform_watch {
    zaz_interface_changed_fn fn;
    void* user;
    vel_interface_handle* handle;  // null once the loop has released it
};

void on_platform_change(int cause, vel_interface_handle* handle, uint32_t) {
    auto* w = static_cast<platform_watch*>(vel_interface_handle_user(handle));
    if (w == nullptr) {
        return;
    }
    if (cause != VEL_EVENT_CAUSE_RUN) {
        w->handle = nullptr;  // the handle frees itself after this call
    }
    w->fn(cause, w->user);
}

vel_error_t platform_get(void*, const vel_interface_identifier_t* id, vel_interface* out) {
    return vel_interface_get(out, id);
}

vel_error_t platform_add_notify(void*, vel_event_loop* loop, zaz_interface_changed_fn fn,
                                void* user, void** out) {
    auto* w = new (std::nothrow) platform_watch{fn, user, nullptr};
    if (w == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    vel_error_t err = vel_interface_add_notify(loop, on_platform_change, w, &w->handle);
    if (err != VEL_ERR_SUCCESS) {
        delete w;
        return err;
    }
    *out = w;
    return VEL_ERR_SUCCESS;
}

void platform_remove_notify(void*, void* watch) {
    auto* w = static_cast<platform_watch*>(watch);
    if (w->handle != nullptr && vel_interface_handle_remove(w->handle) != VEL_ERR_SUCCESS) {
        // The loop still holds the handle, whose user pointer is w: keeping w
        // is better than leaving the loop a dangling pointer.
        w->fn = [](int, void*) {};
        return;
    }
    delete w;
}

const zaz_interface_source kPlatformSource{nullptr, platform_get, platform_add_notify,
                                           platform_remove_notify};

}  // namespace

const zaz_interface_source* zaz_interface_platform_source() {
    return &kPlatformSource;
}
