// The poll tracker: one pollfd entry per watch, in a growable array.
#include <cerrno>
#include <cstdlib>

#include "platform/vel_socket_events.h"

namespace Pelix::Platform {

namespace {

// Waits for socket events with poll, over an array to which each accepted watch appends one entry.
// The reference handed back is the entry's position plus one, which leaves 0 to mean refused. A
// wait stores its results in the entries, and fd_is_ready reads them there without another system
// call. Unwatch neither moves nor reuses entries, so other references stay valid; clear lets
// positions be handed out again, so older references must be dropped.
constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;
constexpr int64_t kMaxWaitSeconds = 3600;
constexpr uint32_t kMaxEntries = 1u << 24;

bool valid_type(vel_socket_event_type type) {
    return type >= VEL_SOCKET_EVENT_READ && type <= VEL_SOCKET_EVENT_EXCEPTION;
}

}  // namespace

// A reserve that is out of range or cannot be allocated leaves the capacity alone, and watch grows
// the array on demand.
vel_fdtracker_poll::vel_fdtracker_poll(uint32_t reserve) {
    if (reserve > 0 && reserve <= kMaxEntries) {
        entries_ = static_cast<pollfd*>(calloc(reserve, sizeof(pollfd)));
        if (entries_ != nullptr) {
            capacity_ = reserve;
        }
    }
}

vel_fdtracker_poll::~vel_fdtracker_poll() {
    free(entries_);
}

short vel_fdtracker_poll::event_bit(vel_socket_event_type type) {
    switch (type) {
        case VEL_SOCKET_EVENT_READ:
            return POLLIN;
        case VEL_SOCKET_EVENT_WRITE:
            return POLLOUT;
        case VEL_SOCKET_EVENT_EXCEPTION:
            return POLLERR;
    }
    return 0;
}

// Null becomes -1, which makes poll wait without limit. 2 s and 500000 us give 2000 + 500 = 2500
// ms. Waits are capped at an hour, so a request for 5000 s can time out after 3600 s.
int vel_fdtracker_poll::timeout_ms(const timeval* timeout) {
    if (timeout == nullptr) {
        return -1;
    }
    if (timeout->tv_sec <= 0) {
        return timeout->tv_sec < 0 || timeout->tv_usec < 0
                   ? 0
                   : static_cast<int>(timeout->tv_usec / 1000);
    }
    if (timeout->tv_sec > kMaxWaitSeconds) {
        return static_cast<int>(kMaxWaitSeconds * 1000);
    }
    int64_t us = timeout->tv_usec > 0 ? timeout->tv_usec : 0;
    return static_cast<int>(static_cast<int64_t>(timeout->tv_sec) * 1000 + us / 1000);
}

const pollfd* vel_fdtracker_poll::entry(vel_fdtracker_ref ref) const {
    if (ref == 0 || ref > in_use_) {
        return nullptr;
    }
    return &entries_[ref - 1];
}

vel_fdtracker_ref vel_fdtracker_poll::watch(int descriptor, vel_socket_event_type type) {
    if (!valid_type(type) || descriptor < 0) {
        return 0;
    }
    if (in_use_ == capacity_) {
        if (capacity_ >= kMaxEntries) {
            return 0;
        }
        // Capacity runs 0, 8, 16 and so on. A failed realloc leaves the old block valid, so
        // entries_ is replaced only after success.
        uint32_t capacity = capacity_ < 8 ? 8 : capacity_ * 2;
        auto* grown = static_cast<pollfd*>(realloc(entries_, capacity * sizeof(pollfd)));
        if (grown == nullptr) {
            return 0;  // not watched: the registration never becomes ready
        }
        entries_ = grown;
        capacity_ = capacity;
    }
    entries_[in_use_] = pollfd{descriptor, event_bit(type), 0};
    ++in_use_;
    ++watches_;
    return in_use_;
}

void vel_fdtracker_poll::unwatch(vel_fdtracker_ref ref, vel_socket_event_type type) {
    if (ref == 0 || ref > in_use_ || !valid_type(type)) {
        return;
    }
    pollfd& e = entries_[ref - 1];
    short bit = event_bit(type);
    // A repeated unwatch stops here, so watches_ drops once per watch.
    if ((e.events & bit) == 0) {
        return;
    }
    e.events = static_cast<short>(e.events & ~bit);
    --watches_;
    if (e.events == 0) {
        // poll reports errors even with no events asked for; a negative
        // descriptor makes it skip the entry.
        e.fd = -1;
        // Makes fd_is_ready answer false at once, before the next wait.
        e.revents = 0;
    }
}

vel_error_t vel_fdtracker_poll::wait_for_fds(const timeval* timeout) {
    int r = poll(entries_, in_use_, timeout_ms(timeout));
    if (r > 0) {
        ready_ = r;
        return VEL_ERR_SUCCESS;
    }
    ready_ = 0;
    if (r == 0) {
        return VEL_ERR_TIMEDOUT;
    }
    int error = errno;
    // Results of an earlier wait would otherwise still read as ready after a failed one.
    for (uint32_t i = 0; i < in_use_; ++i) {
        entries_[i].revents = 0;
    }
    return vel_error_from_system_error(error);
}

bool vel_fdtracker_poll::fd_is_ready(vel_fdtracker_ref ref, vel_socket_event_type type) const {
    const pollfd* e = entry(ref);
    if (e == nullptr || !valid_type(type)) {
        return false;
    }
    short wanted = event_bit(type);
    // Errors and hang-ups count as ready for reading and writing, so the caller's next operation
    // can meet them. An exception watch answers to POLLERR alone.
    if (type != VEL_SOCKET_EVENT_EXCEPTION) {
        wanted = static_cast<short>(wanted | kErrorEvents);
    }
    return (e->revents & wanted) != 0;
}

int vel_fdtracker_poll::socket_for_ref(vel_fdtracker_ref ref) const {
    const pollfd* e = entry(ref);
    return e != nullptr ? e->fd : -1;
}

// The array is kept, so watching again needs no allocation until the old capacity is exceeded.
void vel_fdtracker_poll::clear() {
    in_use_ = 0;
    watches_ = 0;
    ready_ = 0;
}

std::shared_ptr<FdTracker> vel_fdtracker_new_poll(uint32_t reserve) {
    try {
        return std::make_shared<vel_fdtracker_poll>(reserve);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Pelix::Platform
