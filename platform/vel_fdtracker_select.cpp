// The select tracker: watch sets kept ready to copy, so a wait costs three
// set copies and one system call.
#include <cerrno>
#include <cstdio>

#include "platform/vel_print.h"
#include "platform/vel_socket_events.h"

namespace Pelix::Platform {

namespace {

// Waits for socket events with select, keeping one watch set and one result set per event type.
// The reference is the descriptor plus one, whatever the type, so the type must be passed again to
// tell watches apart. A wait copies the watch sets into the result sets, which select overwrites,
// and fd_is_ready reads those. Descriptors outside the set's range are refused with 0.
bool in_set_range(int descriptor) {
    return descriptor >= 0 && descriptor < FD_SETSIZE;
}

bool valid_type(vel_socket_event_type type) {
    return type >= VEL_SOCKET_EVENT_READ && type <= VEL_SOCKET_EVENT_EXCEPTION;
}

}  // namespace

vel_fdtracker_select::vel_fdtracker_select() {
    for (int t = 0; t < VEL_SOCKET_EVENT_TYPE_COUNT; ++t) {
        FD_ZERO(&watch_[t]);
        FD_ZERO(&result_[t]);
    }
}

vel_fdtracker_ref vel_fdtracker_select::watch(int descriptor, vel_socket_event_type type) {
    if (!valid_type(type)) {
        return 0;
    }
    if (!in_set_range(descriptor)) {
        // FD_SET beyond the set would write past it. Report each new highest
        // descriptor once, not on every rebuild.
        refused_any_ = true;
        // With 2000 already reported, 1500 stays silent and 2100 is reported.
        if (descriptor > highest_refused_) {
            highest_refused_ = descriptor;
            vel_print(VEL_PRINT_STDERR, "CRITICAL ERROR: select on socket out of range: %d > FD_SETSIZE\n",
                    descriptor);
        }
        return 0;
    }
    // Watching the same descriptor and type twice counts once, which matches the single decrement
    // in unwatch.
    if (!FD_ISSET(descriptor, &watch_[type])) {
        FD_SET(descriptor, &watch_[type]);
        ++watches_;
    }
    // select wants the highest descriptor plus one: watching 5 and then 3 leaves 6. Unwatch does
    // not lower it, which only makes select look at more bits.
    if (nfds_ < descriptor + 1) {
        nfds_ = descriptor + 1;
    }
    return static_cast<vel_fdtracker_ref>(descriptor) + 1;
}

void vel_fdtracker_select::unwatch(vel_fdtracker_ref ref, vel_socket_event_type type) {
    if (ref == 0 || !valid_type(type)) {
        return;
    }
    int descriptor = static_cast<int>(ref - 1);
    if (!in_set_range(descriptor) || !FD_ISSET(descriptor, &watch_[type])) {
        return;
    }
    FD_CLR(descriptor, &watch_[type]);
    --watches_;
}

vel_error_t vel_fdtracker_select::wait_for_fds(const timeval* timeout) {
    for (int t = 0; t < VEL_SOCKET_EVENT_TYPE_COUNT; ++t) {
        result_[t] = watch_[t];
    }
    timeval copy{};
    timeval* tv = nullptr;
    if (timeout != nullptr) {
        copy = *timeout;  // select may change it
        tv = &copy;
    }
    int r = select(nfds_, &result_[VEL_SOCKET_EVENT_READ], &result_[VEL_SOCKET_EVENT_WRITE],
                   &result_[VEL_SOCKET_EVENT_EXCEPTION], tv);
    if (r > 0) {
        // select counts bits over the three sets, so a descriptor ready for both reading and
        // writing adds 2.
        ready_ = r;
        return VEL_ERR_SUCCESS;
    }
    ready_ = 0;
    if (r == 0) {
        return VEL_ERR_TIMEDOUT;
    }
    int error = errno;
    // After a failure the result sets may still hold the copied watches, and each would read as
    // ready.
    for (int t = 0; t < VEL_SOCKET_EVENT_TYPE_COUNT; ++t) {
        FD_ZERO(&result_[t]);
    }
    return vel_error_from_system_error(error);
}

bool vel_fdtracker_select::fd_is_ready(vel_fdtracker_ref ref, vel_socket_event_type type) const {
    if (ref == 0 || !valid_type(type)) {
        return false;
    }
    int descriptor = static_cast<int>(ref - 1);
    return in_set_range(descriptor) && FD_ISSET(descriptor, &result_[type]);
}

// Plain arithmetic, without a look at the sets: 0 gives -1, and a descriptor no longer watched is
// still returned.
int vel_fdtracker_select::socket_for_ref(vel_fdtracker_ref ref) const {
    return static_cast<int>(ref) - 1;
}

void vel_fdtracker_select::clear() {
    // The highest refused descriptor survives, so that a refusal is reported
    // once and the invalid-sockets status stays.
    for (int t = 0; t < VEL_SOCKET_EVENT_TYPE_COUNT; ++t) {
        FD_ZERO(&watch_[t]);
        FD_ZERO(&result_[t]);
    }
    nfds_ = 0;
    watches_ = 0;
    ready_ = 0;
}

// Running out of memory gives a null pointer instead of an exception.
std::shared_ptr<FdTracker> vel_fdtracker_new_select() {
    try {
        return std::make_shared<vel_fdtracker_select>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Pelix::Platform
