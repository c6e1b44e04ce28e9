// The event-loop runtime: how the service's class-based components use an
// event loop. They register sockets and timers with shared listener
// objects, schedule tasks and functions, and the owner steps the runtime
// from its main loop or lets it run on a thread of its own. The runtime
// waits on the loop's descriptors itself with poll (through the outer-loop
// interface, platform/vel_runtime.h) and hands the ready ones to the loop.
//
// Ownership: createEventLoopRuntime's caller owns the runtime. The runtime
// owns its outer-loop handle, its two wake-up sockets and, when made without
// one, its environment (with that environment's logger and loop). Listeners
// and tasks are held weakly: a component that goes away simply stops
// receiving events, and its registrations stay until removed. Everything
// the runtime registered on a borrowed loop is taken back when it
// terminates, so the loop never calls into a runtime that has gone.
//
// Threads: every Pelix::Runtime operation may be called from any thread.
// Registrations are serialised by a recursive state mutex that the stepping
// thread releases while it waits in poll and around every listener callback
// (a task's process() runs with it held); a one-byte datagram on a loopback
// UDP socket pair wakes the waiting thread. Listeners, tasks and scheduled
// functions run on the stepping thread; one thread steps at a time, and
// step() while a step is under way (from a listener, a task or a scheduled
// function, or from another thread) answers INVALIDSTATE and changes
// nothing. One runtime per event loop: it
// installs the loop's changed callback and callback hooks. stop() must not
// be called from the own thread.
//
// Identifiers of timers, tasks and functions are 64-bit counters that never
// repeat while the runtime lives; 0 is never a valid id.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "lib_pelix_cpp/base/pelix_listener.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_runtime.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

namespace Pelix {

struct SocketEvent {
    enum Type : int { READ = 0, WRITE = 1, EXCEPTION = 2 };
    SocketEvent(int d, Type t) : descriptor(d), type(t) {}
    virtual ~SocketEvent() = default;
    int descriptor;
    Type type;
};

struct TimerEvent {
    explicit TimerEvent(uint64_t id) : timerId(id) {}
    virtual ~TimerEvent() = default;
    uint64_t timerId;
};

class Task {
  public:
    virtual const char* getName() const = 0;
    virtual void process(uint64_t taskId) = 0;
    virtual ~Task() = default;
};

using IdResult = std::pair<vel_error_t, uint64_t>;
using ScheduledFunction = std::function<void(uint64_t functionId)>;

class Runtime {
  public:
    virtual ~Runtime() = default;
    virtual vel_env* getEnv() = 0;
    // INVALIDPARAMETER for descriptor -1 or a null listener; ALREADY when the
    // (descriptor, type) is registered with this runtime.
    virtual vel_error_t addSocket(int descriptor, SocketEvent::Type type,
                                  std::shared_ptr<Listener<SocketEvent>> listener,
                                  const char* name) = 0;
    virtual void removeSocket(int descriptor, SocketEvent::Type type) = 0;
    // Fires once, ms from now (0: in the next processing pass).
    virtual IdResult addSingleTimer(int ms, std::shared_ptr<Listener<TimerEvent>> listener,
                                    const char* name) = 0;
    // Every ms (> 0), first after one period.
    virtual IdResult addRecurringTimer(int ms, std::shared_ptr<Listener<TimerEvent>> listener,
                                       const char* name) = 0;
    // Makes the timer one-shot, due ms from now. NOTFOUND for an unknown id,
    // which is also what a one-shot timer's own listener gets.
    virtual vel_error_t updateSingleTimer(uint64_t timerId, int ms) = 0;
    virtual void removeTimer(uint64_t timerId) = 0;
    // Runs once, in the post-processing of the next processing pass.
    virtual IdResult scheduleTask(std::shared_ptr<Task> task) = 0;
    virtual void unscheduleTask(uint64_t taskId) = 0;
    // Called once, with its id, by the stepping thread after the next pass.
    virtual IdResult scheduleFunction(ScheduledFunction function) = 0;
    virtual void cancelFunction(uint64_t functionId) = 0;
    virtual bool hasOwnThread() const = 0;
    virtual vel_error_t start() = 0;
    virtual void stop() = 0;
    virtual vel_error_t step(const vel_utime& maxWait) = 0;
    // Steps (at most 1 s each) until the flag is set or a step fails with
    // anything but INTERRUPTED.
    virtual void run(const std::atomic<bool>& stopFlag) = 0;
    virtual void setTraceTimingFn(std::function<void(bool)> fn) = 0;
};

class EventLoopRuntime : public Runtime {
  public:
    enum ThreadState : int {
        kIdle = 0,
        kStarting = 1,
        kRunning = 2,
        kStopping = 3,
        kNoOwnThread = 4,
    };

    // A null environment: initialise makes one of its own (logger and loop).
    EventLoopRuntime(vel_env* env, bool ownThread);
    ~EventLoopRuntime() override;
    EventLoopRuntime(const EventLoopRuntime&) = delete;
    EventLoopRuntime& operator=(const EventLoopRuntime&) = delete;

    vel_env* getEnv() override { return env_; }
    vel_error_t addSocket(int descriptor, SocketEvent::Type type,
                          std::shared_ptr<Listener<SocketEvent>> listener,
                          const char* name) override;
    void removeSocket(int descriptor, SocketEvent::Type type) override;
    IdResult addSingleTimer(int ms, std::shared_ptr<Listener<TimerEvent>> listener,
                            const char* name) override;
    IdResult addRecurringTimer(int ms, std::shared_ptr<Listener<TimerEvent>> listener,
                               const char* name) override;
    vel_error_t updateSingleTimer(uint64_t timerId, int ms) override;
    void removeTimer(uint64_t timerId) override;
    IdResult scheduleTask(std::shared_ptr<Task> task) override;
    void unscheduleTask(uint64_t taskId) override;
    IdResult scheduleFunction(ScheduledFunction function) override;
    void cancelFunction(uint64_t functionId) override;
    bool hasOwnThread() const override { return threadState_.load() != kNoOwnThread; }
    vel_error_t start() override;
    void stop() override;
    vel_error_t step(const vel_utime& maxWait) override;
    void run(const std::atomic<bool>& stopFlag) override;
    void setTraceTimingFn(std::function<void(bool)> fn) override;

    virtual vel_error_t initialise();
    // Takes back everything the runtime gave the loop; safe to call twice.
    virtual void terminate();
    virtual void runOwnThread();

    int threadState() const { return threadState_.load(); }

  private:
    struct SocketInfo {
        std::weak_ptr<Listener<SocketEvent>> listener;
        std::string name;
    };
    struct TimerInfo {
        vel_timer_event* timer;
        std::weak_ptr<Listener<TimerEvent>> listener;
        std::string name;
    };
    struct TaskInfo {
        uint32_t handle;  // the loop's post-processing handle
        std::weak_ptr<Task> task;
    };

    static void sHandleAsyncChange(pelix_runtime* runtime, void* self, uint32_t bits);
    static void sHandleAsyncEventsSocketEvent(int cause, int descriptor, vel_socket_event_type type,
                                              void* self);
    static void sPreHook(vel_event_loop* loop, const vel_event_loop_hook_data* data);
    static void sPostHook(vel_event_loop* loop, const vel_event_loop_hook_data* data);
    static void sHandleSocketEvent(int cause, int descriptor, vel_socket_event_type type,
                                   void* self);
    static void sHandleTimerEvent(int cause, vel_timer_event* timer);
    static void sHandlePostprocEvent(int cause, vel_event_loop* loop, uint32_t handle, void* self);

    void handleAsyncChange();
    void handleAsyncEventsSocketEvent();
    void handleSocketEvent(int descriptor, vel_socket_event_type type);
    void handleTimerEvent(vel_timer_event* timer);
    void handlePostprocEvent(int cause, uint32_t handle);
    void sendAsyncNotification();
    IdResult addTimer(int ms, bool recurring, std::shared_ptr<Listener<TimerEvent>> listener,
                      const char* name);
    vel_error_t stepOnce(const vel_utime& maxWait);
    vel_event_loop* loop() const { return env_ != nullptr ? env_->event_loop : nullptr; }

    bool ownsEnv_;
    vel_env* env_;

    // Guards everything below up to the function queue. Held by the stepping
    // thread while it prepares the wait and while the loop does its own
    // bookkeeping, never during poll or a listener callback.
    std::recursive_mutex stateMutex_;
    pelix_runtime* outer_ = nullptr;
    // Written by the stepping thread under stateMutex_, read by the hooks on
    // the same thread.
    bool processing_ = false;
    vel_socket_t wakeSend_ = VEL_SOCKET_INVALID;
    vel_socket_t wakeRecv_ = VEL_SOCKET_INVALID;
    std::map<std::pair<int, int>, SocketInfo> sockets_;
    uint64_t lastTimerId_ = 0;
    std::map<uint64_t, TimerInfo> timers_;
    std::map<const vel_timer_event*, uint64_t> timerIds_;
    uint64_t lastTaskId_ = 0;
    std::map<uint64_t, TaskInfo> tasks_;
    std::map<uint32_t, uint64_t> taskIds_;  // by post-processing handle
    std::function<void(bool)> traceFn_;

    // The function queue, under its own mutex; never taken before stateMutex_.
    std::recursive_mutex functionMutex_;
    std::deque<std::pair<uint64_t, ScheduledFunction>> pendingFunctions_;
    std::set<uint64_t> pendingIds_;
    uint64_t lastFunctionId_ = 0;

    // Set for the length of a step() by the thread that steps: a second
    // step, from a listener or another thread, is refused while it is set.
    std::atomic<bool> stepping_{false};

    // The own thread: threadMutex_ serialises start and stop; the state is
    // atomic because the own thread reads it between steps without the mutex.
    std::mutex threadMutex_;
    std::atomic<int> threadState_;
    std::thread thread_;
};

std::pair<vel_error_t, std::shared_ptr<EventLoopRuntime>> createEventLoopRuntime(vel_env* env,
                                                                                 bool ownThread);
std::pair<vel_error_t, std::shared_ptr<EventLoopRuntime>> createEventLoopRuntime();

}  // namespace Pelix
