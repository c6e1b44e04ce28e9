/*
 * Takes components through their life cycle, one by one and as a set. AbstractPimplComponent
 * checks the state, moves it on and calls the matching hook of its implementation; when a hook
 * fails, the opposite hook cleans up and the state falls back. The order is initialise, start,
 * stop, terminate, and a call to initialise or start from the wrong state is refused. Components
 * keeps the set by id and runs a phase over a copy of it, stopping at the first failure for
 * initialise and start.
 */
#include "talvern/management/component.h"

#include <utility>

namespace Talvern::Management {

const char* toString(Component::State state) {
    switch (state) {
        case Component::Unknown:
            return "Unknown";
        case Component::Allocated:
            return "Allocated";
        case Component::Initialising:
            return "Initialising";
        case Component::Initialised:
            return "Initialised";
        case Component::Starting:
            return "Starting";
        case Component::Running:
            return "Running";
        case Component::Stopping:
            return "Stopping";
    }
    return "???";
}

// --- AbstractPimplComponent -----------------------------------------------------------------

AbstractPimplComponent::AbstractPimplComponent(std::string id, std::shared_ptr<BaseImpl> impl)
    : id_(std::move(id)), impl_(std::move(impl)) {}

// Ends a component whose owner did not terminate it. A virtual call made from here reaches this
// class's version, not a derived one, and impl_ is still held, so the hooks can run.
AbstractPimplComponent::~AbstractPimplComponent() {
    terminate();
}

vel_error_t AbstractPimplComponent::initialise(const Components& components) {
    if (state_ != Allocated) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Not owned by a shared pointer, the component could not be handed on by
    // its implementation: refused here rather than thrown at.
    std::shared_ptr<AbstractPimplComponent> self = weak_from_this().lock();
    if (self == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    state_ = Initialising;
    // Set before the hook, so that the implementation can already hand on its component while
    // initialising.
    impl_->setSelfComponent(self);
    vel_error_t err = impl_->_initialise(components);
    if (err != VEL_ERR_SUCCESS) {
        // The hook may have failed at any step, so _terminate() has to cope with a half-built
        // implementation. Back in Allocated, the component can be initialised again.
        impl_->_terminate();
        impl_->setSelfComponent(nullptr);
        state_ = Allocated;
        return err;
    }
    state_ = Initialised;
    return VEL_ERR_SUCCESS;
}

// A failed _start() is followed by _stop(), which must therefore accept a partial start. The
// component stays initialised and can be started again.
vel_error_t AbstractPimplComponent::start() {
    if (state_ != Initialised) {
        return VEL_ERR_INVALIDSTATE;
    }
    state_ = Starting;
    vel_error_t err = impl_->_start();
    if (err != VEL_ERR_SUCCESS) {
        impl_->_stop();
        state_ = Initialised;
        return err;
    }
    state_ = Running;
    return VEL_ERR_SUCCESS;
}

// The state leaves Running before the hook is called, so a nested stop() from inside _stop()
// returns at once.
void AbstractPimplComponent::stop() {
    if (state_ != Running) {
        return;
    }
    state_ = Stopping;
    impl_->_stop();
    state_ = Initialised;
}

void AbstractPimplComponent::terminate() {
    // Starting or Stopping means a hook of this component is still on the
    // stack: running _stop under it would re-enter it, so only a running
    // component is stopped first.
    stop();
    // Runs in whatever state the component is, even a second time when an explicit terminate() is
    // followed by the destructor, so the hook must allow being repeated.
    impl_->_terminate();
    impl_->setSelfComponent(nullptr);
    state_ = Allocated;
}

// --- Components -----------------------------------------------------------------------------

void Components::add(std::shared_ptr<Component> component) {
    if (component == nullptr) {
        return;
    }
    std::string id = component->getId();
    // A component with an id already present takes the place of the earlier one.
    byId_[id] = std::move(component);
}

void Components::remove(const std::string& id) {
    byId_.erase(id);
}

// The copy shares ownership, so a phase running over it is not disturbed when a hook adds or
// removes components.
std::vector<std::shared_ptr<Component>> Components::all() const {
    std::vector<std::shared_ptr<Component>> out;
    out.reserve(byId_.size());
    for (const auto& [id, component] : byId_) {
        out.push_back(component);
    }
    return out;
}

std::shared_ptr<Component> Components::find(const std::string& id) const {
    auto it = byId_.find(id);
    return it != byId_.end() ? it->second : nullptr;
}

namespace {

// Runs one phase until the first error and undoes nothing. Example: with A, B and C, if B fails to
// initialise, A stays initialised, C is not touched and failedId names B; the caller decides
// whether to terminate the set.
vel_error_t each_until_failure(const std::vector<std::shared_ptr<Component>>& components,
                               std::string* failedId,
                               vel_error_t (*phase)(Component&, const Components&),
                               const Components& set) {
    // Cleared first, so that after a success the caller finds it empty rather than holding an old
    // id.
    if (failedId != nullptr) {
        failedId->clear();
    }
    for (const auto& component : components) {
        vel_error_t err = phase(*component, set);
        if (err != VEL_ERR_SUCCESS) {
            if (failedId != nullptr) {
                *failedId = component->getId();
            }
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// Passes the whole set to each component so it can look up others; one that it finds may not be
// initialised yet.
vel_error_t Components::initialiseAll(std::string* failedId) const {
    return each_until_failure(
        all(), failedId, [](Component& c, const Components& set) { return c.initialise(set); },
        *this);
}

vel_error_t Components::startAll(std::string* failedId) const {
    return each_until_failure(
        all(), failedId, [](Component& c, const Components&) { return c.start(); }, *this);
}

void Components::stopAll() const {
    for (const auto& component : all()) {
        component->stop();
    }
}

void Components::terminateAll() const {
    for (const auto& component : all()) {
        component->terminate();
    }
}

}  // namespace Talvern::Management
