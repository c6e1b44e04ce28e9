// The socket-event registry: registrations per type, a lazily rebuilt
// tracker, and dispatch that defers every change a callback makes.
#include <cstdlib>
#include <new>

#include "platform/vel_socket_events.h"

namespace Pelix::Platform {

namespace {

// Takes a plain int so that an out-of-range value can be tested before it is used as an index into
// lists_ or as a shift count in type_bit. The range test relies on the event types being
// consecutive.
bool valid_type(int type) {
    return type >= VEL_SOCKET_EVENT_READ && type <= VEL_SOCKET_EVENT_EXCEPTION;
}

uint32_t type_bit(vel_socket_event_type type) {
    return 1u << type;
}

// The list node carries a back pointer, set in register_event, so the walks get from node to
// registration without depending on where the node sits in the struct.
vel_socket_event* event_of(vel_list_node* node) {
    return static_cast<vel_socket_event*>(node->owner);
}

constexpr vel_socket_event_type kTypes[VEL_SOCKET_EVENT_TYPE_COUNT] = {
    VEL_SOCKET_EVENT_READ, VEL_SOCKET_EVENT_WRITE, VEL_SOCKET_EVENT_EXCEPTION};

// Fields are copied as they stand, with no carry, so the microseconds must already be below one
// million.
timeval to_timeval(const vel_utime& t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.seconds);
    tv.tv_usec = static_cast<suseconds_t>(t.microseconds);
    return tv;
}

}  // namespace

// --- Hooks ------------------------------------------------------------------------------

void SocketEventHooksStd::pre_callback() {
    vel_event_loop_hook_data data{0};
    vel_event_loop_fire_pre_hook(loop_, &data);
}

void SocketEventHooksStd::post_callback() {
    vel_event_loop_hook_data data{0};
    vel_event_loop_fire_post_hook(loop_, &data);
}

void SocketEventHooksStd::sockets_changed() {
    vel_event_loop_fire_changed(loop_, VEL_EVENT_LOOP_CHANGED_SOCKETS);
}

// --- Factories --------------------------------------------------------------------------

std::shared_ptr<ISocketEvents> SocketEventsInterface::create_with_tracker(
    std::shared_ptr<FdTracker> tracker) {
    try {
        return std::make_shared<SocketEvents>(std::move(tracker));
    } catch (const std::bad_alloc&) {
        // Allocation failure becomes a null result here, so callers test the pointer instead of
        // catching an exception.
        return nullptr;
    }
}

std::shared_ptr<ISocketEvents> SocketEventsInterface::create_with_select() {
    std::shared_ptr<FdTracker> tracker = vel_fdtracker_new_select();
    if (tracker == nullptr) {
        return nullptr;
    }
    return create_with_tracker(std::move(tracker));
}

// Returns null for an unknown mode as well as for a tracker that could not be made. Callers that
// must tell the two apart check mode_ first, as updateEvents does.
std::shared_ptr<FdTracker> SocketEventsFactory::make_tracker() const {
    switch (mode_) {
        case kModeSelect:
            return vel_fdtracker_new_select();
        case kModePoll:
            return vel_fdtracker_new_poll(0);
        default:
            return nullptr;
    }
}

// Hooks are attached before the registry is handed out, so the caller's first registration already
// reports to them.
std::shared_ptr<ISocketEvents> SocketEventsFactory::createWithHooks(
    ISocketEventHooks* hooks) const {
    std::shared_ptr<FdTracker> tracker = make_tracker();
    if (tracker == nullptr) {
        return nullptr;
    }
    std::shared_ptr<ISocketEvents> registry =
        SocketEventsInterface::create_with_tracker(std::move(tracker));
    if (registry != nullptr) {
        registry->set_event_hooks(hooks);
    }
    return registry;
}

vel_error_t SocketEventsFactory::updateEvents(ISocketEvents* registry) const {
    if (registry == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // With the mode checked here, a null from make_tracker below can be reported as lack of
    // memory.
    if (mode_ != kModeSelect && mode_ != kModePoll) {
        return VEL_ERR_NOTSUPPORTED;
    }
    std::shared_ptr<FdTracker> tracker = make_tracker();
    if (tracker == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    registry->set_fdtracker(std::move(tracker));
    return VEL_ERR_SUCCESS;
}

// --- Registry ---------------------------------------------------------------------------

SocketEvents::SocketEvents(std::shared_ptr<FdTracker> tracker) : tracker_(std::move(tracker)) {
    // A tracker passed in may still hold watches from earlier use; refs are handed out anew by
    // reload_socket_tracking. A null tracker is accepted, and process then just sleeps.
    if (tracker_ != nullptr) {
        tracker_->clear();
    }
}

SocketEvents::~SocketEvents() {
    for (vel_list& list : lists_) {
        // Each release unlinks the head, so the loop ends when the list is empty. Entries are
        // freed whatever their state, with no deferral.
        while (list.head != nullptr) {
            release_event_memory(event_of(list.head));
        }
    }
}

void SocketEvents::fire_changed() {
    hooks_->sockets_changed();
}

void SocketEvents::set_changed(vel_socket_event_type type) {
    changed_ |= type_bit(type);
}

vel_socket_event* SocketEvents::acquire_event_memory() {
    // Zeroed memory matters: ref 0 means not watched and ready 0 means not runnable, so a new
    // entry stays idle until the tracker is reloaded.
    return static_cast<vel_socket_event*>(calloc(1, sizeof(vel_socket_event)));
}

void SocketEvents::release_event_memory(vel_socket_event* e) {
    vel_list_remove(&e->node);
    free(e);
}

// Linear search that also returns entries marked kRemoving; updateEvent depends on this to revive
// such an entry instead of linking a second one for the same descriptor and type.
vel_socket_event* SocketEvents::event_for_socket(int descriptor, vel_socket_event_type type) {
    for (vel_list_node* n = lists_[type].head; n != nullptr; n = n->next) {
        if (event_of(n)->descriptor == descriptor) {
            return event_of(n);
        }
    }
    return nullptr;
}

vel_error_t SocketEvents::register_event(int descriptor, vel_socket_event_type type,
                                         vel_socket_event_fn fn, void* user) {
    vel_socket_event* e = acquire_event_memory();
    if (e == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    e->owner = this;
    e->descriptor = descriptor;
    e->type = type;
    e->fn = fn;
    e->user = user;
    e->node.owner = e;
    // The new entry goes to the tail of a list that may be being walked right now. Marked kAdded,
    // it is skipped by the current pass and becomes kLive in post_process.
    if (dispatching_) {
        e->state = kAdded;
        pending_ |= type_bit(type);
    } else {
        e->state = kLive;
    }
    vel_list_insert_tail(&lists_[type], &e->node);
    reload_ = true;
    set_changed(type);
    fire_changed();
    return VEL_ERR_SUCCESS;
}

// Outside a dispatch the entry is freed at once, so the caller must not touch it afterwards.
// During one it stays linked, marked kRemoving, because the walk may be standing on it or hold it
// as its next node.
void SocketEvents::remove_event(vel_socket_event* e) {
    if (dispatching_) {
        e->state = kRemoving;
        pending_ |= type_bit(e->type);
    } else {
        release_event_memory(e);
    }
    reload_ = true;
}

vel_error_t SocketEvents::updateEvent(int descriptor, vel_socket_event_type type,
                                      vel_socket_event_fn fn, void* user,
                                      vel_event_loop_update mode) {
    // Any negative descriptor means none, and none can be watched.
    if (!valid_type(type) || descriptor < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_socket_event* e = event_for_socket(descriptor, type);
    // An entry waiting for removal counts as absent: MUST_EXIST fails, removing it again succeeds
    // without effect, and MUST_NOT_EXIST allows a new registration.
    if (e != nullptr && e->state == kRemoving) {
        if (mode == VEL_EVENT_LOOP_UPDATE_MUST_EXIST) {
            return VEL_ERR_NOTFOUND;
        }
        if (fn == nullptr) {
            return VEL_ERR_SUCCESS;
        }
        set_changed(type);
        fire_changed();
        e->fn = fn;
        e->user = user;
        // Reviving as kAdded rather than kLive keeps the new callback out of the current pass. If
        // a callback removes descriptor 7 and adds it back, the entry goes kLive, kRemoving,
        // kAdded, and then kLive in post_process.
        e->state = kAdded;
        pending_ |= type_bit(type);
        return VEL_ERR_SUCCESS;
    }
    if (e != nullptr) {
        if (mode == VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST) {
            return VEL_ERR_ALREADY;
        }
        set_changed(type);
        fire_changed();
        // Replacing the callback keeps the entry, its place in the list and its tracker ref, so no
        // reload is needed. A null fn means remove.
        if (fn != nullptr) {
            e->fn = fn;
            e->user = user;
        } else {
            remove_event(e);
        }
        return VEL_ERR_SUCCESS;
    }
    if (mode == VEL_EVENT_LOOP_UPDATE_MUST_EXIST) {
        return VEL_ERR_NOTFOUND;
    }
    if (fn == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return register_event(descriptor, type, fn, user);
}

vel_error_t SocketEvents::remove_all() {
    for (vel_socket_event_type type : kTypes) {
        vel_list_node* next = nullptr;
        for (vel_list_node* n = lists_[type].head; n != nullptr; n = next) {
            // The successor is read first because remove_event may free the entry immediately.
            next = n->next;
            vel_socket_event* e = event_of(n);
            if (e->state != kRemoving) {
                remove_event(e);
            }
        }
        set_changed(type);
    }
    // One notification covers the whole removal, after the lists have been handled.
    fire_changed();
    return VEL_ERR_SUCCESS;
}

int SocketEvents::feature_max_sockfd() const {
    return tracker_ != nullptr ? tracker_->feature_max_sockfd() : -1;
}

bool SocketEvents::status_has_invalid_sockets() const {
    return tracker_ != nullptr && tracker_->status_has_invalid_sockets();
}

uint32_t SocketEvents::num_fds_for_event(vel_socket_event_type type) {
    return valid_type(type) ? lists_[type].count : 0;
}

// On entry n is the room in descriptors, on return the number of registrations. With 5 registered
// and room for 3, three are written, n becomes 5 and the result is TRUNCATED. A null array with n
// at 0 therefore asks for the count.
vel_error_t SocketEvents::get_fds_for_event(vel_socket_event_type type, int* descriptors,
                                            uint32_t* n) {
    if (!valid_type(type) || n == nullptr || (descriptors == nullptr && *n > 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t room = *n;
    uint32_t i = 0;
    for (vel_list_node* node = lists_[type].head; node != nullptr; node = node->next, ++i) {
        if (i < room) {
            descriptors[i] = event_of(node)->descriptor;
        }
    }
    *n = i;
    return i > room ? VEL_ERR_TRUNCATED : VEL_ERR_SUCCESS;
}

// Both ready-flag setters leave a running dispatch alone: flags changed under
// its walk would run or skip registrations it has not reached yet.
void SocketEvents::ext_reset_ready(vel_socket_event_type type) {
    if (!valid_type(type) || dispatching_) {
        return;
    }
    for (vel_list_node* n = lists_[type].head; n != nullptr; n = n->next) {
        event_of(n)->ready = 0;
    }
}

vel_error_t SocketEvents::ext_set_fd_is_ready(vel_socket_event_type type, int descriptor) {
    if (!valid_type(type)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (dispatching_) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_socket_event* e = event_for_socket(descriptor, type);
    if (e == nullptr) {
        return VEL_ERR_NOTFOUND;
    }
    e->ready = 1;
    return VEL_ERR_SUCCESS;
}

// Runs the entries marked through ext_set_fd_is_ready, for a caller that does its own waiting.
// Changes made by the callbacks stay deferred until post_process runs, normally through
// ext_post_process after the last type.
vel_error_t SocketEvents::ext_process_one_type(vel_socket_event_type type,
                                               vel_event_loop_count* count) {
    if (!valid_type(type)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (dispatching_) {
        return VEL_ERR_INVALIDSTATE;
    }
    dispatching_ = true;
    process_one_type(type, count);
    dispatching_ = false;
    return VEL_ERR_SUCCESS;
}

vel_error_t SocketEvents::ext_post_process() {
    post_process();
    return VEL_ERR_SUCCESS;
}

// Existing refs belong to the old tracker, so reload_ makes the next process call watch every
// registration again before it waits. A callback may swap the tracker, since readiness has been
// copied into the entries before dispatch starts.
void SocketEvents::set_fdtracker(std::shared_ptr<FdTracker> tracker) {
    tracker_ = std::move(tracker);
    if (tracker_ != nullptr) {
        tracker_->clear();
    }
    reload_ = true;
}

void SocketEvents::update_ready(vel_socket_event_type type) {
    for (vel_list_node* n = lists_[type].head; n != nullptr; n = n->next) {
        vel_socket_event* e = event_of(n);
        // Overwrites the flag either way, so a ready mark left from an earlier pass does not
        // survive. Ref 0 means the tracker has no watch for the entry.
        e->ready = e->ref != 0 && tracker_->fd_is_ready(e->ref, type) ? 1 : 0;
    }
}

void SocketEvents::process_one_type(vel_socket_event_type type, vel_event_loop_count* count) {
    // Callbacks change registrations only by state while dispatching_ is set,
    // so the next node taken before a callback stays linked.
    bool ran = false;
    vel_list_node* next = nullptr;
    for (vel_list_node* n = lists_[type].head; n != nullptr; n = next) {
        next = n->next;
        vel_socket_event* e = event_of(n);
        // The state test is what makes deferral work: if a read callback removes the write
        // registration of the same descriptor, that entry is kRemoving by the time the write list
        // is walked and its callback does not run.
        if (!e->ready || e->state != kLive) {
            continue;
        }
        // Cleared before the call so that one readiness report gives one callback.
        e->ready = 0;
        hooks_->pre_callback();
        e->fn(VEL_EVENT_CAUSE_RUN, e->descriptor, type, e->user);
        hooks_->post_callback();
        ran = true;
        if (count != nullptr) {
            ++count->total;
            ++count->sockets[type];
        }
    }
    if (ran) {
        dispatched_ |= type_bit(type);
    }
}

// Rebuilds the watch set from nothing, since clear invalidates the refs held by the entries.
// Readiness is dropped too, as it came from the previous set.
void SocketEvents::reload_socket_tracking() {
    tracker_->clear();
    for (vel_socket_event_type type : kTypes) {
        for (vel_list_node* n = lists_[type].head; n != nullptr; n = n->next) {
            vel_socket_event* e = event_of(n);
            e->ref = tracker_->watch(e->descriptor, type);
            e->ready = 0;
        }
    }
    reload_ = false;
}

void SocketEvents::post_process() {
    dispatched_ = 0;
    for (vel_socket_event_type type : kTypes) {
        // Types without deferred changes are skipped, which spares a walk of their lists on a
        // quiet pass.
        if ((pending_ & type_bit(type)) == 0) {
            continue;
        }
        vel_list_node* next = nullptr;
        for (vel_list_node* n = lists_[type].head; n != nullptr; n = next) {
            next = n->next;
            vel_socket_event* e = event_of(n);
            if (e->state == kRemoving) {
                release_event_memory(e);
                // remove_event set this already, but process may have reloaded since, while the
                // entry was still linked. The tracker would then go on watching a descriptor whose
                // registration is gone.
                reload_ = true;
            } else if (e->state == kAdded) {
                e->state = kLive;
            }
        }
    }
    pending_ = 0;
}

// One pass: work out the wait, reload the tracker if registrations changed, wait, copy readiness
// into the entries, run callbacks for the three types, then apply deferred changes. The limit is a
// point in time on the timing clock, not a duration.
vel_error_t SocketEvents::process(const vel_utime* limit, vel_event_loop_count* count) {
    // A nested dispatch would free registrations under the outer walk.
    if (dispatching_) {
        return VEL_ERR_INVALIDSTATE;
    }
    // A null, zero or past limit leaves the wait at zero, which makes the pass a poll. With a
    // limit of 10.5 s and the clock at 10.2 s, the wait is 0.3 s.
    vel_utime wait{0, 0};
    if (limit != nullptr && !vel_utime_is_zero(*limit)) {
        vel_utime now;
        vel_error_t err = vel_utime_get_for_timing(&now);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        if (vel_utime_lt(now, *limit)) {
            wait = vel_utime_sub(*limit, now);
        }
    }
    if (tracker_ != nullptr && reload_) {
        reload_socket_tracking();
    }
    // With nothing to watch the time is still slept away, so a loop calling this does not spin
    // until its limit.
    if (tracker_ == nullptr || tracker_->num_watches() == 0) {
        return vel_usleep(&wait);
    }
    timeval tv = to_timeval(wait);
    vel_error_t r = tracker_->wait_for_fds(&tv);
    // Taken straight after the wait and before any callback, so the time excludes callback work;
    // it is recorded on timeout and error as well.
    if (count != nullptr && (count->flags & VEL_EVENT_LOOP_COUNT_TIMESTAMPS) != 0) {
        vel_utime_get_for_timing(&count->socket_wait_returned);
    }
    if (r == VEL_ERR_TIMEDOUT || r == VEL_ERR_DONE) {
        // Changes deferred by an earlier ext_process_one_type may still be pending, so they are
        // applied even when nothing was ready.
        post_process();
        return VEL_ERR_SUCCESS;
    }
    if (r != VEL_ERR_SUCCESS) {
        return r;
    }
    // Readiness of all types is fixed before the first callback, so callbacks cannot alter what
    // the tracker reported for later types.
    for (vel_socket_event_type type : kTypes) {
        update_ready(type);
    }
    // The flag spans all three types, so a change made in one type's callback is deferred for the
    // others too.
    dispatching_ = true;
    for (vel_socket_event_type type : kTypes) {
        process_one_type(type, count);
    }
    dispatching_ = false;
    // Polls again with a zero timeout to count what is ready after the callbacks. The null test is
    // repeated because a callback may have taken the tracker away.
    if (count != nullptr && (count->flags & VEL_EVENT_LOOP_COUNT_STILL_READY) != 0 &&
        tracker_ != nullptr) {
        timeval zero{};
        tracker_->wait_for_fds(&zero);
        count->still_ready = tracker_->num_ready();
    }
    post_process();
    return VEL_ERR_SUCCESS;
}

}  // namespace Pelix::Platform
