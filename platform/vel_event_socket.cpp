// The loop's wrapper around its registry, and the loop-level socket calls
// through which components register and outer loops dispatch.
#include <new>

#include "platform/vel_event_socket.h"
#include "platform/vel_socket_events.h"
#include "platform/vel_event_loop_internal.h"

using Pelix::Platform::ISocketEvents;
using Pelix::Platform::SocketEventsFactory;

// Read once for each new wrapper. Changing it does not affect loops that already have a registry;
// those switch through use_mode.
int vel_event_socket::default_event_mode = SocketEventsFactory::kModeSelect;

namespace {

// Relies on the event types forming one unbroken range from read to exception, so a new type has
// to lie between these two.
bool valid_type(int type) {
    return type >= VEL_SOCKET_EVENT_READ && type <= VEL_SOCKET_EVENT_EXCEPTION;
}

// The registry of a loop for the calls below: INVALIDSTATE inside the loop's
// changed callback, NOTINITIALISED without a registry.
vel_error_t registry_of(vel_event_loop* loop, ISocketEvents** out) {
    *out = nullptr;
    if (loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Tested before the registry, so a call from the changed callback gets VEL_ERR_INVALIDSTATE
    // whether or not a registry exists.
    if (loop->changed_running) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (loop->sockets == nullptr || loop->sockets->registry == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    *out = loop->sockets->registry.get();
    return VEL_ERR_SUCCESS;
}

// Unlike registry_of, this does not refuse calls made inside the changed callback, so the queries
// built on it also answer there. The wrapper keeps ownership of the registry.
ISocketEvents* registry_or_null(vel_event_loop* loop) {
    if (loop == nullptr || loop->sockets == nullptr) {
        return nullptr;
    }
    return loop->sockets->registry.get();
}

vel_error_t use_mode(vel_event_loop* loop, int mode) {
    ISocketEvents* registry = nullptr;
    vel_error_t err = registry_of(loop, &registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (loop->sockets->mode == mode) {
        return VEL_ERR_SUCCESS;
    }
    // The factory works on the existing registry instead of creating another, so the wrapper's
    // pointer stays as it is.
    err = SocketEventsFactory(mode).updateEvents(registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Recorded only after success. Otherwise the comparison above would take a failed switch for a
    // finished one, and a second attempt would do nothing.
    loop->sockets->mode = mode;
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- Wrapper ----------------------------------------------------------------------------

vel_error_t vel_event_socket_new(vel_event_loop* loop, vel_event_socket** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // The non-throwing form turns a failed allocation into an error code for the caller.
    auto* wrapper = new (std::nothrow) vel_event_socket(loop);
    if (wrapper == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    wrapper->mode = vel_event_socket::default_event_mode;
    // The hooks are a member of the wrapper and already constructed here, so the factory can be
    // given their address.
    wrapper->registry = SocketEventsFactory(wrapper->mode).createWithHooks(&wrapper->hooks);
    if (wrapper->registry == nullptr) {
        // The wrapper has not been handed out yet, so it is freed here and *out stays null.
        delete wrapper;
        return VEL_ERR_NOMEMORY;
    }
    *out = wrapper;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_socket_delete(vel_event_socket** wrapper) {
    // Since a successful delete nulls the caller's pointer, a second call with the same variable
    // ends here with an error.
    if (wrapper == nullptr || *wrapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    delete *wrapper;
    *wrapper = nullptr;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_socket_remove_all(vel_event_socket* wrapper) {
    if (wrapper == nullptr || wrapper->registry == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return wrapper->registry->remove_all();
}

vel_error_t vel_event_socket_process(vel_event_socket* wrapper, const vel_utime* limit,
                                     vel_event_loop_count* count) {
    if (wrapper == nullptr || wrapper->registry == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return wrapper->registry->process(limit, count);
}

void vel_event_socket_validate(vel_event_socket*) {}

// --- Loop-level calls -------------------------------------------------------------------

vel_error_t vel_event_loop_socket_update(vel_event_loop* loop, int descriptor,
                                         vel_socket_event_type type, vel_socket_event_fn fn,
                                         void* user, vel_event_loop_update mode) {
    ISocketEvents* registry = nullptr;
    vel_error_t err = registry_of(loop, &registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Descriptor, type, callback and mode are passed on unchecked; the caller gets the registry's
    // own verdict.
    return registry->updateEvent(descriptor, type, fn, user, mode);
}

// Zero can mean that nothing changed or that registry_of refused the call, for example inside the
// changed callback.
uint32_t vel_event_loop_sockets_have_changed(vel_event_loop* loop) {
    ISocketEvents* registry = nullptr;
    if (registry_of(loop, &registry) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return registry->get_sockets_have_changed();
}

// Here too, zero covers both no descriptors and a refused call.
uint32_t vel_event_loop_sockets__num_for_event(vel_event_loop* loop, vel_socket_event_type type) {
    ISocketEvents* registry = nullptr;
    if (registry_of(loop, &registry) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return registry->num_fds_for_event(type);
}

vel_error_t vel_event_loop_sockets__get_for_event(vel_event_loop* loop, vel_socket_event_type type,
                                                  int* descriptors, uint32_t* n) {
    ISocketEvents* registry = nullptr;
    vel_error_t err = registry_of(loop, &registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = registry->get_fds_for_event(type, descriptors, n);
    // The call takes no type, so fetching one type's descriptors is not limited to acknowledging
    // that type's changes. Ask vel_event_loop_sockets_have_changed before fetching the first type.
    registry->clear_changed();
    return err;
}

// Only adds descriptors to the set and never empties it, so several types or loops can be gathered
// into one set. A caller that wants just this type must clear the set first.
vel_error_t vel_event_loop_sockets_get(vel_event_loop* loop, vel_socket_event_type type,
                                       vel_fdset_ref set) {
    ISocketEvents* registry = nullptr;
    vel_error_t err = registry_of(loop, &registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (!valid_type(type) || set.set == nullptr || set.count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t n = registry->num_fds_for_event(type);
    vel_error_t result = VEL_ERR_SUCCESS;
    if (n > 0) {
        int* descriptors = new (std::nothrow) int[n];
        // Returns before clear_changed, so the change is still reported and the caller can try
        // again.
        if (descriptors == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        registry->get_fds_for_event(type, descriptors, &n);
        for (uint32_t i = 0; i < n; ++i) {
            // VEL_FDSET_SIZE is the first descriptor that does not fit. With three descriptors of
            // which one is too large, the other two are still entered and the result is
            // VEL_ERR_TRUNCATED.
            if (descriptors[i] >= VEL_FDSET_SIZE) {
                result = VEL_ERR_TRUNCATED;  // would not fit an fd_set
                continue;
            }
            vel_fdset_ref_set(set, descriptors[i]);
        }
        delete[] descriptors;
    }
    registry->clear_changed();
    return result;
}

vel_error_t vel_event_loop_sockets__process_for_sockets(vel_event_loop* loop,
                                                        vel_socket_event_type type,
                                                        const int* descriptors, uint32_t n,
                                                        vel_event_loop_count* count) {
    ISocketEvents* registry = nullptr;
    vel_error_t err = registry_of(loop, &registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // A null array is accepted when n is 0; the call then resets the ready marks and dispatches
    // with none set.
    if (!valid_type(type) || (descriptors == nullptr && n > 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Marks left by an earlier call must go first, or their callbacks could run again for
    // descriptors that are not in this list.
    registry->ext_reset_ready(type);
    for (uint32_t i = 0; i < n; ++i) {
        // The result is ignored, so a descriptor the registry does not accept does not keep the
        // rest from being dispatched.
        registry->ext_set_fd_is_ready(type, descriptors[i]);
    }
    return registry->ext_process_one_type(type, count);
}

vel_error_t vel_event_loop_process_socket_fds(vel_event_loop* loop, vel_socket_event_type type,
                                              vel_fdset_ref set, vel_event_loop_count* count) {
    ISocketEvents* registry = nullptr;
    vel_error_t err = registry_of(loop, &registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (!valid_type(type) || set.set == nullptr || set.count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    registry->ext_reset_ready(type);
    // Reads no further than the set's capacity, whatever count says. A count of 5 checks
    // descriptors 0 to 4.
    int limit = *set.count < VEL_FDSET_SIZE ? *set.count : VEL_FDSET_SIZE;
    for (int fd = 0; fd < limit; ++fd) {
        // A bit is cleared only when the registry accepts the descriptor. If the set holds 3 and 7
        // and only 3 is accepted, 7 stays set for the caller to handle.
        if (vel_fdset_ref_isset(set, fd) &&
            registry->ext_set_fd_is_ready(type, fd) == VEL_ERR_SUCCESS) {
            vel_fdset_ref_clr(set, fd);
        }
    }
    return registry->ext_process_one_type(type, count);
}

// The dispatch calls above handle one type each and do not do this step themselves. An outer loop
// calls it after the last type it dispatches.
vel_error_t vel_event_loop_process_sockets_done(vel_event_loop* loop) {
    ISocketEvents* registry = nullptr;
    vel_error_t err = registry_of(loop, &registry);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return registry->ext_post_process();
}

// Switches this loop only; the default mode for new loops is unchanged.
vel_error_t vel_event_loop_sockets__use_select(vel_event_loop* loop) {
    return use_mode(loop, SocketEventsFactory::kModeSelect);
}

vel_error_t vel_event_loop_sockets__use_poll(vel_event_loop* loop) {
    return use_mode(loop, SocketEventsFactory::kModePoll);
}

bool vel_event_loop__has_invalid_sockets(vel_event_loop* loop) {
    ISocketEvents* registry = registry_or_null(loop);
    return registry != nullptr && registry->status_has_invalid_sockets();
}

// The -1 here stands for a loop without a registry, a null loop included.
int vel_event_loop_sockets_feature__max_sockfd(vel_event_loop* loop) {
    ISocketEvents* registry = registry_or_null(loop);
    return registry != nullptr ? registry->feature_max_sockfd() : -1;
}

int vel_event_loop_sockets_feature__validate_on_add(vel_event_loop*) {
    return 0;
}
