// Listeners: how the service's class-based components report events to
// the objects that want them, and hand out small identifiers.
//
//   Listener<T>            receives events of type T (the runtime's socket
//                          and timer events, a component's own events).
//   Listenable<T>          where listeners register; DefaultListenable<T>
//                          is the ready-made, thread-safe implementation.
//   ForwardingListener<T>  a listener that the runtime (or a listenable)
//                          holds, passing each event on to a weakly held
//                          ForwardedListener<T>: the owner receives events
//                          without being kept alive by whoever sends them.
//   FunctionListener<T>    a listener made of a callable.
//   IdPool<T, MIN, MAX>    identifiers from MIN to MAX, in increasing order,
//                          wrapping round and skipping those in use.
//
// Ownership: a listenable never holds a listener strongly; a listener that
// has gone is skipped when an event is fired (and stays listed until it is
// removed, or a new listener that took its address is added). Callables added with addListenerFn are owned by the listenable.
// A ForwardingListener holds its target weakly.
//
// Threads: DefaultListenable may be called from any thread. It fires with
// its mutex released, so a handler may add or remove listeners (also on
// the same listenable); such changes count from the next firing, and a
// listener removed during a firing still receives that one event. Lock
// order: the listenable's mutex, then its pool's. A ForwardingListener
// holds its own mutex while it forwards, so detaching it waits for an event
// in progress to finish. IdPool is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Pelix {

template <class T>
class Listener {
  public:
    virtual ~Listener() = default;
    virtual void handleEvent(const T& event) = 0;
};

// What a class derives from to receive events through a ForwardingListener.
// It is never deleted through this interface (the forwarder holds it
// weakly, through a shared pointer made for its real type), hence no
// virtual destructor.
template <class T>
class ForwardedListener {
  public:
    virtual void handleEvent(const T& event) = 0;

  protected:
    ~ForwardedListener() = default;
};

template <class T>
class ForwardingListener : public Listener<T> {
  public:
    ~ForwardingListener() override = default;

    void handleEvent(const T& event) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (std::shared_ptr<ForwardedListener<T>> target = target_.lock()) {
            target->handleEvent(event);
        }
    }

    // An empty pointer detaches: events are dropped from then on.
    virtual void setForwardedListener(std::shared_ptr<ForwardedListener<T>> target) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        target_ = target;
    }

  private:
    std::recursive_mutex mutex_;
    std::weak_ptr<ForwardedListener<T>> target_;
};

template <class T>
class FunctionListener : public Listener<T> {
  public:
    using Function = std::function<void(const T&)>;
    explicit FunctionListener(Function fn) : fn_(std::move(fn)) {}
    ~FunctionListener() override = default;

    // An empty callable receives nothing: nobody can be told, so the event
    // is dropped rather than ending the process.
    void handleEvent(const T& event) override {
        if (fn_) {
            fn_(event);
        }
    }

  private:
    Function fn_;
};

template <class T>
class Listenable {
  public:
    using Function = std::function<void(const T&)>;

    virtual void addListener(std::shared_ptr<Listener<T>> listener) = 0;
    virtual void removeListener(Listener<T>* listener) = 0;
    // 0: not stored (an implementation without function listeners, an
    // empty callable or no identifier left).
    virtual uint32_t addListenerFn(Function fn) {
        (void)fn;
        return 0;
    }
    virtual void removeListenerFn(uint32_t id) { (void)id; }
    virtual ~Listenable() = default;
};

template <class T, T MIN, T MAX>
class IdPool {
    static_assert(MIN <= MAX, "an empty range of identifiers");

  public:
    virtual ~IdPool() = default;

    // False when every identifier from MIN to MAX is in use.
    bool allocate(T& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (inUse_.size() > static_cast<uint64_t>(MAX - MIN)) {
            return false;
        }
        T candidate = cursor_;
        for (;;) {
            T next = candidate == MAX ? MIN : static_cast<T>(candidate + 1);
            if (inUse_.count(candidate) == 0) {
                inUse_.insert(candidate);
                cursor_ = next;
                id = candidate;
                return true;
            }
            if (next == cursor_) {
                return false;  // went all the way round
            }
            candidate = next;
        }
    }

    // The cursor stays: a released identifier comes back only when the
    // cursor reaches it again, so a stale one is not handed out at once.
    void release(T id) {
        std::lock_guard<std::mutex> lock(mutex_);
        inUse_.erase(id);
    }

  private:
    std::mutex mutex_;
    std::set<T> inUse_;
    T cursor_ = MIN;
};

template <class T>
class DefaultListenable : public virtual Listenable<T> {
  public:
    using Function = typename Listenable<T>::Function;

    void addListener(std::shared_ptr<Listener<T>> listener) override {
        if (listener == nullptr) {
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
            if (it->first != listener.get()) {
                continue;
            }
            if (!it->second.expired()) {
                return;  // listed already
            }
            // A listener that went without being removed, and a new one that
            // was given its address: the new one is a new registration, or
            // it would never hear a thing.
            listeners_.erase(it);
            break;
        }
        listeners_.emplace_back(listener.get(), listener);
    }

    void removeListener(Listener<T>* listener) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
            if (it->first == listener) {
                listeners_.erase(it);
                return;
            }
        }
    }

    uint32_t addListenerFn(Function fn) override {
        if (!fn) {
            return 0;
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        uint32_t id = 0;
        if (!ids_.allocate(id)) {
            return 0;
        }
        functions_.emplace(id, std::move(fn));
        return id;
    }

    // Identifiers are not given back to the pool: one that a caller still
    // keeps after removing it can never name somebody else's callable.
    void removeListenerFn(uint32_t id) override {
        if (id == 0) {
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        functions_.erase(id);
    }

    ~DefaultListenable() override = default;

    // Every live listener in registration order, then every callable in
    // identifier order; all called without the mutex held.
    virtual void fireListenerEvent(const T& event) const {
        std::vector<std::weak_ptr<Listener<T>>> listeners;
        std::vector<Function> functions;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            listeners.reserve(listeners_.size());
            for (const auto& entry : listeners_) {
                listeners.push_back(entry.second);
            }
            functions.reserve(functions_.size());
            for (const auto& entry : functions_) {
                functions.push_back(entry.second);
            }
        }
        for (const auto& weak : listeners) {
            if (std::shared_ptr<Listener<T>> listener = weak.lock()) {
                listener->handleEvent(event);
            }
        }
        for (const auto& fn : functions) {
            fn(event);
        }
    }

    virtual void fireEvent(const T& event) const { fireListenerEvent(event); }

  private:
    mutable std::recursive_mutex mutex_;
    std::vector<std::pair<Listener<T>*, std::weak_ptr<Listener<T>>>> listeners_;
    std::map<uint32_t, Function> functions_;
    IdPool<uint32_t, 1, 0xFFFFFFFFu> ids_;
};

}  // namespace Pelix
