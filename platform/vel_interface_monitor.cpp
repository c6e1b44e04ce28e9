// Change notification: a system socket that reports link and address changes,
// registered for READ on an event loop.
#include <unistd.h>

#include <new>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "platform/vel_interface_linux.h"

struct vel_interface_handle {
    vel_event_loop* loop;
    vel_socket_t socket;
    vel_interface_changed_fn fn;
    void* user;
};

namespace {

// Not vel_socket_close: that one looks for a socket file to remove, which a
// netlink socket never has.
void close_socket(vel_socket_t* s) {
    if (*s >= 0) {
        close(*s);
        *s = VEL_SOCKET_INVALID;
    }
}

void on_readable(int cause, int /*descriptor*/, vel_socket_event_type /*type*/, void* user) {
    auto* h = static_cast<vel_interface_handle*>(user);
    if (cause == VEL_EVENT_CAUSE_TEARDOWN) {
        h->fn(VEL_EVENT_CAUSE_TEARDOWN, h, 0);
        close_socket(&h->socket);
        delete h;
        return;
    }
    // One datagram per call: the loop calls again while more are waiting, and
    // the callback may remove the handle, after which it must not be touched.
    bool changed = false;
    uint32_t mask = 0;
    if (vel_linux_interface_change_read(h->socket, &changed, &mask) == VEL_ERR_SUCCESS && changed) {
        h->fn(VEL_EVENT_CAUSE_RUN, h, mask);
    }
}

}  // namespace

vel_error_t vel_interface_add_notify(vel_event_loop* loop, vel_interface_changed_fn fn, void* user,
                                     vel_interface_handle** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (loop == nullptr || fn == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* h = new (std::nothrow) vel_interface_handle{loop, VEL_SOCKET_INVALID, fn, user};
    if (h == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    vel_error_t err = vel_linux_interface_change_socket_open(&h->socket);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_socket_update(loop, h->socket, VEL_SOCKET_EVENT_READ, on_readable, h,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    }
    if (err != VEL_ERR_SUCCESS) {
        close_socket(&h->socket);
        delete h;
        return err;
    }
    *out = h;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_interface_add_notify_with_env(vel_env* env, vel_interface_changed_fn fn, void* user,
                                              vel_interface_handle** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (env == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_interface_add_notify(env->event_loop, fn, user, out);
}

vel_error_t vel_interface_handle_remove(vel_interface_handle* handle) {
    if (handle == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err =
        vel_event_loop_socket_update(handle->loop, handle->socket, VEL_SOCKET_EVENT_READ, nullptr,
                                     nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
    if (err == VEL_ERR_INVALIDSTATE) {
        return err;
    }
    close_socket(&handle->socket);
    delete handle;
    return VEL_ERR_SUCCESS;
}

void* vel_interface_handle_user(const vel_interface_handle* handle) {
    return handle != nullptr ? handle->user : nullptr;
}
