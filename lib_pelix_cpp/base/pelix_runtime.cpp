/*
 * Runs an event loop by waiting on its descriptors with poll and dispatching what is ready to
 * weakly held listeners, tasks and queued functions. A pass starts in step(), which lets one
 * caller through to stepOnce(): that collects descriptors and timeout under stateMutex_, polls
 * unlocked, has the loop process the result under the mutex again, then calls the queued
 * functions. The loop calls back through the static s-handlers, which turn its user pointer into
 * the runtime and look up the registration in the maps that the add and remove methods fill.
 * initialise() must succeed before stepping, and stop() comes before terminate() so that no own
 * thread is left inside a pass.
 */
#include "lib_pelix_cpp/base/pelix_runtime.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <vector>

namespace Pelix {

namespace {

// One second and no microseconds: the longest a single wait lasts in run() and runOwnThread()
// before their loop conditions are read again.
constexpr vel_utime kOwnThreadMaxWait{1, 0};
constexpr size_t kStackPollfds = 64;
constexpr size_t kWakeReadSize = 1024;

// Splits milliseconds into whole seconds and the remaining microseconds, so 2500 becomes {2,
// 500000}.
vel_utime delay_of(int ms) {
    return vel_utime{ms / 1000, (ms % 1000) * 1000};
}

// Converts to the int that poll takes. A negative time becomes 0 rather than a negative number,
// which would make poll wait without limit. Fractions of a millisecond are cut off, so {0, 999}
// gives 0 and poll returns at once; long waits are capped at INT32_MAX.
int wait_ms(const vel_utime& t) {
    if (t.seconds < 0) {
        return 0;
    }
    int64_t ms = t.seconds * 1000 + t.microseconds / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Strict comparison, seconds first and microseconds only on a tie; equal times are not earlier. It
// relies on microseconds staying below one second, as delay_of produces them.
bool earlier(const vel_utime& a, const vel_utime& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
}

}  // namespace

// Only records the choices; nothing is created until initialise(). With kNoOwnThread as the state,
// start() is refused and stop() returns at once, and no later code leaves that state.
EventLoopRuntime::EventLoopRuntime(vel_env* env, bool ownThread)
    : ownsEnv_(env == nullptr), env_(env), threadState_(ownThread ? kIdle : kNoOwnThread) {}

// stop() joins the own thread first, because terminate() deletes the outer handle a running pass
// would be using. Called from a destructor, terminate() is this class's version even if a derived
// class overrides it.
EventLoopRuntime::~EventLoopRuntime() {
    stop();
    terminate();
    std::lock_guard<std::recursive_mutex> lock(functionMutex_);
    pendingFunctions_.clear();  // dropped, not called
    pendingIds_.clear();
}

// --- Set-up and take-down -------------------------------------------------------------------

vel_error_t EventLoopRuntime::initialise() {
    // Held to the end, and recursive, so the failure path can call terminate(), which takes it
    // again. Below, each step runs only if err is still success, so the first failure skips the
    // rest and is the error returned.
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (outer_ != nullptr) {
        return VEL_ERR_ALREADY;
    }
    vel_error_t err = VEL_ERR_SUCCESS;
    // Also true after terminate() has deleted an owned environment, so a second initialise() makes
    // a new one.
    if (env_ == nullptr) {
        ownsEnv_ = true;
        err = vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env_);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = pelix_runtime_new(env_, &outer_);
    }
    if (err == VEL_ERR_SUCCESS) {
        pelix_runtime_enable_async_change_event(outer_, 1);
        pelix_runtime_set_async_change_event(outer_, sHandleAsyncChange, this);
    }
    vel_sockaddr recvAddr{};
    vel_sockaddr sendAddr{};
    if (err == VEL_ERR_SUCCESS) {
        vel_sockaddr any{};
        vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
        err = vel_socket_bind_datagram(&wakeRecv_, &any);
    }
    if (err == VEL_ERR_SUCCESS) {
        // The socket was bound with port 0, which leaves the choice of port to the system; the
        // real address has to be read back before the sender can connect to it.
        err = vel_socket_get_name(wakeRecv_, &recvAddr);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_socket_connect_datagram(&wakeSend_, &recvAddr);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_socket_get_name(wakeSend_, &sendAddr);
    }
    if (err == VEL_ERR_SUCCESS) {
        // Connected back to the sender, the receiving socket takes datagrams
        // from it alone: no other process on the host can drive the wake-ups.
        err = vel_socket_connect(wakeRecv_, &sendAddr);
    }
    if (err == VEL_ERR_SUCCESS) {
        // Never block: a full send buffer already means a wake-up is pending.
        err = vel_socket_set_blocking(wakeSend_, 0);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_socket_set_blocking(wakeRecv_, 0);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_socket_update(loop(), wakeRecv_, VEL_SOCKET_EVENT_READ,
                                           sHandleAsyncEventsSocketEvent, this,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    }
    if (err == VEL_ERR_SUCCESS) {
        // The hooks find the runtime through this context, so it is set before they are installed.
        vel_event_loop_set_hook_context(loop(), this);
        vel_event_loop_set_callback_pre_hook(loop(), sPreHook);
        vel_event_loop_set_callback_post_hook(loop(), sPostHook);
    }
    if (err != VEL_ERR_SUCCESS) {
        // Undoes whatever part was completed. terminate() copes with a partial set-up: it checks
        // the outer handle and the receiving socket before using them, and ignores the result of
        // removing a registration that was never made.
        terminate();
    }
    return err;
}

void EventLoopRuntime::terminate() {
    // The order matters: registrations leave the loop while the maps still hold their handles, the
    // wake-up sockets are closed after the loop has let go of them, and the outer handle, made
    // from the environment, is deleted before the environment.
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    vel_event_loop* l = loop();
    if (l != nullptr && outer_ != nullptr) {
        // Everything registered with `this` as its user goes, so that a
        // borrowed loop that outlives the runtime never calls into it.
        for (auto& [key, info] : sockets_) {
            (void)vel_event_loop_socket_update(l, key.first,
                                               static_cast<vel_socket_event_type>(key.second),
                                               nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
        }
        for (auto& [id, info] : timers_) {
            vel_timer_event_remove(info.timer);
        }
        for (auto& [id, info] : tasks_) {
            vel_event_loop_postproc_remove(l, info.handle, sHandlePostprocEvent, this);
        }
        if (vel_socket_is_valid(wakeRecv_)) {
            // Taken down with the runtime: nothing to undo.
            (void)vel_event_loop_socket_update(l, wakeRecv_, VEL_SOCKET_EVENT_READ, nullptr,
                                               nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
        }
        // The loop has one hook context, so the hooks are removed only while it still names this
        // runtime; hooks installed by another user stay.
        if (vel_event_loop_get_hook_context(l) == this) {
            vel_event_loop_set_callback_pre_hook(l, nullptr);
            vel_event_loop_set_callback_post_hook(l, nullptr);
            vel_event_loop_set_hook_context(l, nullptr);
        }
    }
    sockets_.clear();
    timers_.clear();
    timerIds_.clear();
    tasks_.clear();
    taskIds_.clear();
    vel_socket_close(&wakeRecv_);
    vel_socket_close(&wakeSend_);
    if (outer_ != nullptr) {
        pelix_runtime_enable_async_change_event(outer_, 0);
        pelix_runtime_delete(outer_);
        outer_ = nullptr;
    }
    // A borrowed environment is neither deleted nor forgotten: env_ keeps pointing to it after
    // termination.
    if (ownsEnv_ && env_ != nullptr) {
        vel_env_delete(env_);  // with the logger and the loop it owns
        env_ = nullptr;
    }
}

// --- Registrations --------------------------------------------------------------------------

vel_error_t EventLoopRuntime::addSocket(int descriptor, SocketEvent::Type type,
                                        std::shared_ptr<Listener<SocketEvent>> listener,
                                        const char* name) {
    if (descriptor < 0 || listener == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (loop() == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    // Keyed by descriptor and type together, so one descriptor can have separate listeners for
    // READ and WRITE. The type is cast directly to the loop's own enum here and back in
    // handleSocketEvent, so the two sets of values must stay equal.
    auto key = std::make_pair(descriptor, static_cast<int>(type));
    if (sockets_.count(key) != 0) {
        return VEL_ERR_ALREADY;
    }
    // MUST_NOT_EXIST also covers a registration that somebody else made on the same loop, which
    // sockets_ knows nothing of. The map entry is added only on success, and under the same lock,
    // so an event cannot look for it too early.
    vel_error_t err = vel_event_loop_socket_update(
        loop(), descriptor, static_cast<vel_socket_event_type>(type), sHandleSocketEvent, this,
        VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    if (err == VEL_ERR_SUCCESS) {
        sockets_[key] = SocketInfo{listener, name != nullptr ? name : ""};
    }
    return err;
}

void EventLoopRuntime::removeSocket(int descriptor, SocketEvent::Type type) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    auto key = std::make_pair(descriptor, static_cast<int>(type));
    auto it = sockets_.find(key);
    if (it == sockets_.end()) {
        return;  // not ours: another component's registration stays
    }
    // With the entry gone, an event already on its way for this key finds nothing in
    // handleSocketEvent and is dropped.
    sockets_.erase(it);
    if (loop() != nullptr) {
        // A registration the loop no longer has is gone already.
        (void)vel_event_loop_socket_update(loop(), descriptor,
                                           static_cast<vel_socket_event_type>(type), nullptr,
                                           nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
    }
}

IdResult EventLoopRuntime::addTimer(int ms, bool recurring,
                                    std::shared_ptr<Listener<TimerEvent>> listener,
                                    const char* name) {
    // A period of 0 is refused for recurring timers only; a single timer may have a delay of 0.
    if (listener == nullptr || ms < 0 || (recurring && ms == 0)) {
        return {VEL_ERR_INVALIDPARAMETER, 0};
    }
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (loop() == nullptr) {
        return {VEL_ERR_NOTINITIALISED, 0};
    }
    vel_utime now{};
    vel_error_t err = vel_utime_get_for_timing(&now);
    if (err != VEL_ERR_SUCCESS) {
        return {err, 0};
    }
    vel_utime delay = delay_of(ms);
    vel_timer_event* timer = nullptr;
    // The two loop calls take time differently: the recurring one gets an absolute first time, now
    // plus one period, and then the period, while the single one gets now and the delay
    // separately.
    if (recurring) {
        vel_utime first = vel_utime_add(now, delay);
        err = vel_event_loop_timer_add_recurring(loop(), sHandleTimerEvent, &first, &delay, this,
                                                 &timer);
    } else {
        err =
            vel_event_loop_timer_add_single(loop(), sHandleTimerEvent, &now, &delay, this, &timer);
    }
    if (err != VEL_ERR_SUCCESS) {
        return {err, 0};
    }
    // Incremented before use, so the first id is 1 and 0 stays free to mean failure. The two maps
    // mirror each other, timers_ for callers who hold an id and timerIds_ for the callback, which
    // gets only the timer pointer; they must change together.
    uint64_t id = ++lastTimerId_;
    timers_[id] = TimerInfo{timer, listener, name != nullptr ? name : ""};
    timerIds_[timer] = id;
    return {VEL_ERR_SUCCESS, id};
}

IdResult EventLoopRuntime::addSingleTimer(int ms, std::shared_ptr<Listener<TimerEvent>> listener,
                                          const char* name) {
    return addTimer(ms, false, std::move(listener), name);
}

IdResult EventLoopRuntime::addRecurringTimer(int ms, std::shared_ptr<Listener<TimerEvent>> listener,
                                             const char* name) {
    return addTimer(ms, true, std::move(listener), name);
}

vel_error_t EventLoopRuntime::updateSingleTimer(uint64_t timerId, int ms) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // The id is looked up before ms is checked, so an unknown id with a negative ms answers
    // NOTFOUND.
    auto it = timers_.find(timerId);
    if (it == timers_.end()) {
        return VEL_ERR_NOTFOUND;
    }
    if (ms < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_utime now{};
    vel_error_t err = vel_utime_get_for_timing(&now);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_utime delay = delay_of(ms);
    return vel_timer_event_update_single(it->second.timer, &now, &delay);
}

void EventLoopRuntime::removeTimer(uint64_t timerId) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    auto it = timers_.find(timerId);
    if (it == timers_.end()) {
        return;
    }
    vel_timer_event_remove(it->second.timer);
    // Goes before timers_.erase(it), because the key is read through that iterator. An entry left
    // behind would tie the old id to a pointer value that a later timer might have.
    timerIds_.erase(it->second.timer);
    timers_.erase(it);
}

IdResult EventLoopRuntime::scheduleTask(std::shared_ptr<Task> task) {
    if (task == nullptr) {
        return {VEL_ERR_INVALIDPARAMETER, 0};
    }
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        if (loop() == nullptr) {
            return {VEL_ERR_NOTINITIALISED, 0};
        }
        uint32_t handle = 0;
        // The lock is held from here until both maps are filled, so handlePostprocEvent on the
        // stepping thread cannot see the handle before its id is recorded.
        vel_error_t err = vel_event_loop_postproc_add(loop(), &handle, sHandlePostprocEvent, this);
        if (err != VEL_ERR_SUCCESS) {
            return {err, 0};
        }
        uint64_t id = ++lastTaskId_;
        tasks_[id] = TaskInfo{handle, task};
        taskIds_[handle] = id;
        // Ends a poll in progress, so the task does not wait for the next timeout or socket event.
        sendAsyncNotification();
        return {VEL_ERR_SUCCESS, id};
    }
}

void EventLoopRuntime::unscheduleTask(uint64_t taskId) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    auto it = tasks_.find(taskId);
    if (it == tasks_.end()) {
        return;
    }
    if (loop() != nullptr) {
        vel_event_loop_postproc_remove(loop(), it->second.handle, sHandlePostprocEvent, this);
    }
    // Read through the iterator, so this entry goes before the one in tasks_.
    taskIds_.erase(it->second.handle);
    tasks_.erase(it);
}

IdResult EventLoopRuntime::scheduleFunction(ScheduledFunction function) {
    if (!function) {
        return {VEL_ERR_INVALIDPARAMETER, 0};  // an empty function could never be called
    }
    uint64_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(functionMutex_);
        // Leaves at least one non-zero id unused, so the search below is sure to end.
        if (pendingIds_.size() >= UINT64_MAX - 1) {
            return {VEL_ERR_NOBUFS, 0};
        }
        id = lastFunctionId_;
        // Normally one round, such as 7 to 8. After UINT64_MAX the increment wraps to 0, which is
        // skipped in favour of 1, and ids still waiting in the queue are passed over.
        do {
            ++id;
        } while (id == 0 || pendingIds_.count(id) != 0);
        lastFunctionId_ = id;
        pendingFunctions_.emplace_back(id, std::move(function));
        pendingIds_.insert(id);
    }
    // Sent after the queue mutex is released and the function is queued, so the woken thread finds
    // it.
    sendAsyncNotification();
    return {VEL_ERR_SUCCESS, id};
}

void EventLoopRuntime::cancelFunction(uint64_t functionId) {
    // Reaches only functions still in the queue. Once stepOnce has swapped the queue out, the id
    // is not found here and the function still runs, even if an earlier function of the same batch
    // cancels it.
    std::lock_guard<std::recursive_mutex> lock(functionMutex_);
    auto it = std::find_if(pendingFunctions_.begin(), pendingFunctions_.end(),
                           [&](const auto& p) { return p.first == functionId; });
    if (it != pendingFunctions_.end()) {
        pendingFunctions_.erase(it);
        pendingIds_.erase(functionId);
    }
}

void EventLoopRuntime::setTraceTimingFn(std::function<void(bool)> fn) {
    traceFn_ = std::move(fn);
}

// --- Stepping -------------------------------------------------------------------------------

vel_error_t EventLoopRuntime::step(const vel_utime& maxWait) {
    // One pass at a time. A pass started from inside a listener would end
    // the outer pass's processing flag and mutex hold under its feet, and a
    // second thread would take the loop's bookkeeping from the first.
    bool idle = false;
    if (!stepping_.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The trace function gets false just before the pass and true just after it, whether or not
    // the pass succeeded. Both calls happen with stepping_ set, so a step() from inside the trace
    // function is refused.
    if (traceFn_) {
        traceFn_(false);
    }
    vel_error_t err = stepOnce(maxWait);
    if (traceFn_) {
        traceFn_(true);
    }
    // The release pairs with the acquire above: the next thread to step sees everything this pass
    // wrote.
    stepping_.store(false, std::memory_order_release);
    return err;
}

vel_error_t EventLoopRuntime::stepOnce(const vel_utime& maxWait) {
    std::array<pollfd, kStackPollfds> onStack;
    std::vector<pollfd> onHeap;
    pelix_pollfd_list list{0, 0, onStack.data()};
    vel_utime timeout{};
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        if (outer_ == nullptr) {
            return VEL_ERR_NOTINITIALISED;
        }
        // Counted and filled in under one lock, so other threads cannot register a socket through
        // this runtime in between and make the array too small. Up to 64 entries use the stack
        // array; 65 or more go to the vector.
        uint32_t n = pelix_runtime_num_sockets(outer_);
        if (n > kStackPollfds) {
            onHeap.resize(n);
            list.entries = onHeap.data();
        }
        list.capacity = n;
        vel_error_t err = pelix_runtime_get_pollfds_and_timeout(outer_, &list, &timeout);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // The shorter of the two: with a maxWait of 1 s and the loop's next deadline in 200 ms, poll
    // waits 200 ms. No mutex is held during poll, so other threads can register and remove
    // meanwhile.
    vel_utime wait = earlier(maxWait, timeout) ? maxWait : timeout;
    int ready = poll(list.entries, static_cast<nfds_t>(list.count), wait_ms(wait));
    // Returns before any processing, for instance when a signal interrupts poll. Queued functions
    // stay in the queue for a later step.
    if (ready < 0) {
        return vel_error_from_last_system_error();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        // Checked again because terminate() may have run on another thread while the mutex was
        // free during poll.
        if (outer_ == nullptr) {
            return VEL_ERR_NOTINITIALISED;
        }
        // Tells the hooks that this thread holds stateMutex_ through the guard above, exactly
        // once, so that one unlock in sPreHook really frees it.
        processing_ = true;
        // A wait that ended with no descriptor ready still needs a pass, since timers may be due
        // and tasks may be waiting.
        vel_error_t err = ready > 0 ? pelix_runtime_process_pollfds(outer_, &list)
                                    : pelix_runtime_process(outer_);
        processing_ = false;
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    std::deque<std::pair<uint64_t, ScheduledFunction>> running;
    {
        std::lock_guard<std::recursive_mutex> lock(functionMutex_);
        // Taking the whole queue lets the functions run without the mutex, so they can schedule
        // and cancel freely. What they schedule goes into the now empty queue and runs in the next
        // step, so a function that reschedules itself cannot keep this loop going.
        running.swap(pendingFunctions_);
        pendingIds_.clear();
    }
    for (auto& [id, fn] : running) {
        fn(id);
    }
    return VEL_ERR_SUCCESS;
}

void EventLoopRuntime::run(const std::atomic<bool>& stopFlag) {
    while (!stopFlag.load()) {
        // The flag is read only between steps, so setting it can take up to a full wait to be
        // noticed. Unlike runOwnThread(), this returns on INVALIDSTATE, so it ends if another
        // thread is stepping.
        vel_error_t err = step(kOwnThreadMaxWait);
        if (err != VEL_ERR_SUCCESS && err != VEL_ERR_INTERRUPTED) {
            return;
        }
    }
}

vel_error_t EventLoopRuntime::start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (threadState_.load() != kIdle) {
        return VEL_ERR_INVALIDSTATE;
    }
    // A thread that ended on an error leaves the state at kIdle but thread_ still joinable, and
    // assigning to a joinable std::thread ends the program.
    if (thread_.joinable()) {
        thread_.join();  // an earlier run that ended by itself
    }
    // Set before the thread exists, because runOwnThread() goes on only if it finds kStarting.
    threadState_.store(kStarting);
    thread_ = std::thread([this] { runOwnThread(); });
    return VEL_ERR_SUCCESS;
}

void EventLoopRuntime::stop() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (threadState_.load() == kNoOwnThread) {
        return;
    }
    // Tried in the order in which the own thread moves. If it passes from kStarting to kRunning
    // just before the first exchange, that one fails and the second catches it; the other way
    // round, the change could be missed. A failed exchange overwrites s, so it is set again. From
    // kIdle both fail and the state stays kIdle.
    int s = kStarting;
    if (!threadState_.compare_exchange_strong(s, kStopping)) {
        s = kRunning;
        threadState_.compare_exchange_strong(s, kStopping);
    }
    sendAsyncNotification();  // so the thread notices now, not after its wait
    // The join also applies to a thread that already ended by itself. The id comparison keeps the
    // own thread from waiting for itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void EventLoopRuntime::runOwnThread() {
    int s = kStarting;
    // Fails if stop() came before the thread got going; the loop is then skipped without a single
    // step.
    if (threadState_.compare_exchange_strong(s, kRunning)) {
        while (threadState_.load() == kRunning) {
            vel_error_t err = step(kOwnThreadMaxWait);
            // Another thread is in step() at the moment, so this one gives way and tries again
            // instead of ending.
            if (err == VEL_ERR_INVALIDSTATE) {
                std::this_thread::yield();
            } else if (err != VEL_ERR_SUCCESS && err != VEL_ERR_INTERRUPTED) {
                break;
            }
        }
    }
    // Reached on every normal way out, by stop() or by a failed step, and lets start() be called
    // again.
    threadState_.store(kIdle);
}

// --- Callbacks from the loop ----------------------------------------------------------------

void EventLoopRuntime::sendAsyncNotification() {
    static const uint8_t zero = 0;
    size_t len = 1;
    // A full socket means a wake is pending already.
    (void)vel_socket_send_non_blocking(wakeSend_, &zero, &len);
}

void EventLoopRuntime::handleAsyncChange() {
    sendAsyncNotification();
}

void EventLoopRuntime::handleAsyncEventsSocketEvent() {
    // Drained, so that a burst of wake-ups costs one pass, not one each.
    uint8_t buf[kWakeReadSize];
    // Ends when the empty socket reports an error, which depends on initialise() having made it
    // non-blocking; a blocking socket would hold the stepping thread here.
    for (;;) {
        size_t len = sizeof buf;
        if (vel_socket_recv(wakeRecv_, buf, &len) != VEL_ERR_SUCCESS) {
            return;
        }
    }
}

void EventLoopRuntime::handleSocketEvent(int descriptor, vel_socket_event_type type) {
    std::shared_ptr<Listener<SocketEvent>> listener;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        auto it = sockets_.find(std::make_pair(descriptor, static_cast<int>(type)));
        if (it != sockets_.end()) {
            // The lock turns the weak reference into a shared one, which keeps the listener alive
            // through the call below, made after the mutex is released. If the listener is gone,
            // the event is dropped and the registration stays.
            listener = it->second.listener.lock();
        }
    }
    if (listener != nullptr) {
        listener->handleEvent(SocketEvent(descriptor, static_cast<SocketEvent::Type>(type)));
    }
}

void EventLoopRuntime::handleTimerEvent(vel_timer_event* timer) {
    std::shared_ptr<Listener<TimerEvent>> listener;
    uint64_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        auto found = timerIds_.find(timer);
        if (found == timerIds_.end()) {
            return;
        }
        // Copied out because the entry may be erased below, while the listener still needs the id.
        id = found->second;
        auto it = timers_.find(id);
        if (it != timers_.end()) {
            listener = it->second.listener.lock();
            // Done even if the listener no longer exists, so a fired one-shot timer leaves no
            // entry behind. A recurring timer keeps both entries until removeTimer() or
            // terminate().
            if (!vel_timer_event_is_recurring(timer)) {
                // The loop frees a one-shot timer after its pass: forget it
                // now, so its own listener cannot reach it.
                timers_.erase(it);
                timerIds_.erase(found);
            }
        }
    }
    if (listener != nullptr) {
        listener->handleEvent(TimerEvent(id));
    }
}

void EventLoopRuntime::handlePostprocEvent(int cause, uint32_t handle) {
    // Held through process() as well. Being recursive, it lets the task register or schedule from
    // inside process(), while other threads that need it wait until the task returns.
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    auto found = taskIds_.find(handle);
    if (found == taskIds_.end()) {
        return;
    }
    uint64_t id = found->second;
    taskIds_.erase(found);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
        return;
    }
    // Both map entries are gone before process() runs, so a task that schedules itself again gets
    // a new id and entry that nothing here erases. They go for other causes too, though the task
    // is then not called.
    std::shared_ptr<Task> task = it->second.task.lock();
    tasks_.erase(it);
    if (task != nullptr && cause == VEL_EVENT_CAUSE_RUN) {
        task->process(id);
    }
}

void EventLoopRuntime::sHandleAsyncChange(pelix_runtime*, void* self, uint32_t) {
    static_cast<EventLoopRuntime*>(self)->handleAsyncChange();
}

void EventLoopRuntime::sHandleAsyncEventsSocketEvent(int cause, int, vel_socket_event_type,
                                                     void* self) {
    if (cause == VEL_EVENT_CAUSE_RUN) {
        static_cast<EventLoopRuntime*>(self)->handleAsyncEventsSocketEvent();
    }
}

void EventLoopRuntime::sPreHook(vel_event_loop* loop, const vel_event_loop_hook_data*) {
    auto* self = static_cast<EventLoopRuntime*>(vel_event_loop_get_hook_context(loop));
    // Without processing_ set, the loop is running callbacks outside stepOnce's processing call,
    // where the mutex was not taken for it and must not be unlocked.
    if (self != nullptr && self->processing_) {
        self->stateMutex_.unlock();
    }
}

void EventLoopRuntime::sPostHook(vel_event_loop* loop, const vel_event_loop_hook_data*) {
    auto* self = static_cast<EventLoopRuntime*>(vel_event_loop_get_hook_context(loop));
    if (self != nullptr && self->processing_) {
        // Takes the mutex back so that the loop continues its bookkeeping under it and the guard
        // in stepOnce has a lock to release.
        self->stateMutex_.lock();
    }
}

void EventLoopRuntime::sHandleSocketEvent(int cause, int descriptor, vel_socket_event_type type,
                                          void* self) {
    if (cause == VEL_EVENT_CAUSE_RUN) {
        static_cast<EventLoopRuntime*>(self)->handleSocketEvent(descriptor, type);
    }
}

void EventLoopRuntime::sHandleTimerEvent(int cause, vel_timer_event* timer) {
    if (cause == VEL_EVENT_CAUSE_RUN) {
        // This callback has no user argument, so the runtime comes from the timer, which was given
        // `this` in addTimer.
        static_cast<EventLoopRuntime*>(vel_timer_event_user(timer))->handleTimerEvent(timer);
    }
}

void EventLoopRuntime::sHandlePostprocEvent(int cause, vel_event_loop*, uint32_t handle,
                                            void* self) {
    // Passes on every cause, unlike the socket and timer handlers, because handlePostprocEvent has
    // to drop the entries even when the task is not to run.
    static_cast<EventLoopRuntime*>(self)->handlePostprocEvent(cause, handle);
}

// --- Creation -------------------------------------------------------------------------------

std::pair<vel_error_t, std::shared_ptr<EventLoopRuntime>> createEventLoopRuntime(vel_env* env,
                                                                                 bool ownThread) {
    auto runtime = std::make_shared<EventLoopRuntime>(env, ownThread);
    vel_error_t err = runtime->initialise();
    if (err != VEL_ERR_SUCCESS) {
        // The runtime is destroyed on return; initialise() has already called terminate(), and the
        // destructor's second call finds nothing left to take back.
        return {err, nullptr};
    }
    return {VEL_ERR_SUCCESS, runtime};
}

std::pair<vel_error_t, std::shared_ptr<EventLoopRuntime>> createEventLoopRuntime() {
    // Gets its own environment and is allowed a thread of its own, but none runs until the caller
    // calls start().
    return createEventLoopRuntime(nullptr, true);
}

}  // namespace Pelix
