// The service's components: long-lived objects with a fixed text id, a
// small life-cycle (initialise, start, stop, terminate) and a private
// implementation object. The process executor, the child-process
// supervision, the engine's control client and the other parts of process
// supervision are components; their owner puts them all into one
// Components set and drives every phase through it, in the byte order of
// the ids, and components find their peers in that same set.
//
//   Component               the interface.
//   AbstractPimplComponent  carries the state machine; each concrete
//                           component derives from it and hands it its own
//                           BaseImpl, which supplies the four hooks.
//   Components              the set, ordered by id.
//
// Ownership: components are owned by shared pointers from the moment they
// are made (initialise hands the implementation a reference to its
// component). A component holds its implementation strongly; the
// implementation holds its component weakly. Components holds one strong
// reference to each member. A component that keeps a peer found in the set
// holds it from its _initialise to its _terminate.
//
// Threads: none of its own and no locks. Every operation is called on the
// thread that runs the components' runtime.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_error.h"

namespace Talvern::Management {

class Components;

class Component {
  public:
    enum State : int32_t {
        Unknown = 0,
        Allocated = 1,
        Initialising = 2,
        Initialised = 3,
        Starting = 4,
        Running = 5,
        Stopping = 6,
    };

    virtual ~Component() = default;
    virtual Pelix::Runtime& getRuntime() const = 0;
    virtual std::string getId() const = 0;
    virtual State getState() const = 0;
    virtual vel_error_t initialise(const Components& components) = 0;
    virtual vel_error_t start() = 0;
    virtual void stop() = 0;
    virtual void terminate() = 0;
};

// "Allocated" and so on; "???" for a value that names no state.
const char* toString(Component::State state);

class AbstractPimplComponent : public virtual Component,
                               public std::enable_shared_from_this<AbstractPimplComponent> {
  public:
    // The base of every component's implementation. Its hooks are called
    // by the state machine only: _terminate must be safe on an
    // implementation that was never initialised, and safe twice.
    class BaseImpl {
      public:
        explicit BaseImpl(Pelix::Runtime& runtime) : runtime_(runtime) {}
        virtual ~BaseImpl() = default;
        BaseImpl(const BaseImpl&) = delete;
        BaseImpl& operator=(const BaseImpl&) = delete;

        virtual Pelix::Runtime& getRuntime() const { return runtime_; }
        // An empty pointer clears the reference.
        virtual void setSelfComponent(const std::shared_ptr<Component>& self) { self_ = self; }

        virtual vel_error_t _initialise(const Components& components) = 0;
        virtual void _terminate() = 0;
        virtual vel_error_t _start() = 0;
        virtual void _stop() = 0;

      protected:
        // The component, for an event that has to carry it; empty outside
        // initialise .. terminate.
        std::shared_ptr<Component> selfComponent() const { return self_.lock(); }

      private:
        Pelix::Runtime& runtime_;
        std::weak_ptr<Component> self_;
    };

    ~AbstractPimplComponent() override;
    AbstractPimplComponent(const AbstractPimplComponent&) = delete;
    AbstractPimplComponent& operator=(const AbstractPimplComponent&) = delete;

    Pelix::Runtime& getRuntime() const override { return impl_->getRuntime(); }
    std::string getId() const override { return id_; }
    State getState() const override { return state_; }
    // From Allocated only (INVALIDSTATE otherwise, and for a component that
    // no shared pointer owns). A failing hook is followed by _terminate and
    // leaves the component Allocated.
    vel_error_t initialise(const Components& components) override;
    // From Initialised only; a failing hook is followed by _stop and leaves
    // the component Initialised.
    vel_error_t start() override;
    // From Running; anything else is left as it is.
    void stop() override;
    // From any state: stops a component that is starting, running or
    // stopping, then always runs _terminate. Leaves it Allocated.
    void terminate() override;

    virtual std::shared_ptr<BaseImpl> getBaseImpl() const { return impl_; }

  protected:
    AbstractPimplComponent(std::string id, std::shared_ptr<BaseImpl> impl);

  private:
    std::string id_;
    State state_ = Allocated;
    std::shared_ptr<BaseImpl> impl_;
};

// The owner's set of components, by id in byte order. Adding an id that is
// there already replaces the earlier component.
class Components {
  public:
    void add(std::shared_ptr<Component> component);
    void remove(const std::string& id);
    void clear() { byId_.clear(); }
    bool empty() const { return byId_.empty(); }

    // Every member in id order; a copy, so the caller may change the set
    // while it walks it.
    std::vector<std::shared_ptr<Component>> all() const;

    std::shared_ptr<Component> find(const std::string& id) const;
    // Null for a missing id and for a member of another class alike.
    template <class T>
    std::shared_ptr<T> find(const std::string& id) const {
        return std::dynamic_pointer_cast<T>(find(id));
    }

    // The owner's phases, each over all() in order. initialiseAll and
    // startAll stop at the first failure and name the failing component;
    // those before it stay as they got. The order is never reversed: a
    // component may keep a peer that is not initialised yet and use it only
    // later, from its callbacks.
    vel_error_t initialiseAll(std::string* failedId = nullptr) const;
    vel_error_t startAll(std::string* failedId = nullptr) const;
    void stopAll() const;
    void terminateAll() const;

  private:
    std::map<std::string, std::shared_ptr<Component>> byId_;
};

}  // namespace Talvern::Management
