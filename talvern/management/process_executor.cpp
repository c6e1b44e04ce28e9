/*
 * Starts child programs, keeps one record per running child and confirms each end by reaping it. A
 * spawn builds the argument vector, starts the program and hands it to watch, which registers its
 * process handle with the runtime or falls back on a shared poll timer. Socket and timer events
 * come in through two forwarders and lead to confirmEnd, which takes the record away before it
 * tells the listeners. Terminating a child sends SIGTERM and arms a grace timer that ends in
 * SIGKILL, while endAll does the same for all children in a blocking wait without events.
 */
#include "talvern/management/process_executor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/vel_log.h"

namespace Talvern::Management {

namespace {

// How often children without a process handle are looked at.
constexpr int kPollMs = 100;
// At shut-down: how often a child without a handle is looked at, and how
// long a killed child is given to be reaped.
constexpr int kEndPollMs = 10;
constexpr int kKilledWaitMs = 1000;

// Gives null when the runtime has no environment, so the lookup itself never dereferences a null
// pointer.
_vel_log* log_of(Pelix::Runtime& runtime) {
    vel_env* env = runtime.getEnv();
    return env != nullptr ? env->log : nullptr;
}

// Used for the log line alone: {"a","b"} becomes "[a,b]" and no arguments give "[]". Elements are
// not quoted, so an argument holding a comma reads like two.
std::string joined(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            out += ",";
        }
        out += args[i];
    }
    return out + "]";
}

}  // namespace

const char* toString(ProcessEvent::Type type) {
    switch (type) {
        case ProcessEvent::Exited:
            return "Exited";
    }
    return "???";
}

// Holds all state behind ProcessExecutor. It is the target of both forwarders, so the runtime's
// socket and timer events arrive in the two handleEvent overloads.
class ProcessExecutor::Impl : public AbstractPimplComponent::BaseImpl,
                              public Pelix::ForwardedListener<Pelix::SocketEvent>,
                              public Pelix::ForwardedListener<Pelix::TimerEvent> {
  public:
    // The forwarders need a shared pointer to this object, and none exists while the constructor
    // runs, so the wiring happens here after make_shared. Construct through create, or no event
    // will ever reach the object.
    static std::shared_ptr<Impl> create(Pelix::Runtime& runtime) {
        auto impl = std::make_shared<Impl>(runtime);
        // This pointer shares ownership with impl but points at one of its two listener bases. The
        // line for timer events does the same with the other base.
        impl->socketForwarder_->setForwardedListener(
            std::shared_ptr<Pelix::ForwardedListener<Pelix::SocketEvent>>(impl, impl.get()));
        impl->timerForwarder_->setForwardedListener(
            std::shared_ptr<Pelix::ForwardedListener<Pelix::TimerEvent>>(impl, impl.get()));
        return impl;
    }

    explicit Impl(Pelix::Runtime& runtime) : BaseImpl(runtime) {}

    ~Impl() override {
        // Detached first, so that no event reaches an executor being torn down.
        socketForwarder_->setForwardedListener(nullptr);
        timerForwarder_->setForwardedListener(nullptr);
        // Takes back sockets, handles and grace timers but sends no signal, so children that still
        // run carry on.
        for (auto& [pid, child] : children_) {
            forget(child);
        }
        if (pollTimer_ != 0) {
            getRuntime().removeTimer(pollTimer_);
        }
    }

    // The executor has nothing to set up: its state lives in its records.
    vel_error_t _initialise(const Components&) override { return VEL_ERR_SUCCESS; }
    void _terminate() override {}
    vel_error_t _start() override { return VEL_ERR_SUCCESS; }
    void _stop() override {}

    // Checks the argument count, builds the vector, lets the platform check the program and then
    // starts it. Any failure along the way ends in one exit that returns the error with pid 0 and
    // leaves no record behind.
    SpawnResult spawn(const std::string& binDir, const std::string& binary,
                      const std::vector<std::string>& args, bool ownConsole,
                      const std::shared_ptr<ChildInfoMap>& fdMap) {
        static const char* const kFn = "spawnProcess";
        vel_log(log(), VEL_LOGLEVEL_WARNING,
                "%s:starting, binDir=%s binary=%s, args=%s, ownConsole=%s\n", kFn, binDir.c_str(),
                binary.c_str(), joined(args).c_str(), ownConsole ? "true" : "false");
        vel_error_t err = VEL_ERR_SUCCESS;
        vel_osx_child_info info{};
        if (args.size() > kMaxArguments) {
            err = VEL_ERR_INVALIDPARAMETER;
        } else {
            std::string path = binDir + "/" + binary;
            // The vector needs writable char pointers, so the arguments are copied. The pointers
            // lead into storage and path, and neither may change or go out of scope before the
            // spawn call has returned.
            std::vector<std::string> storage(args);
            std::vector<char*> argv;
            // Room for the path, the arguments and the closing null: three arguments make five
            // entries.
            argv.reserve(args.size() + 2);
            argv.push_back(path.data());
            for (std::string& arg : storage) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            vel_osx_child_fd_remap remap = k_vel_osx_child_fd_remap_default;
            // Without a plan the platform's default stays in place; with one, its three
            // descriptors replace the default as a whole.
            if (fdMap != nullptr) {
                remap = vel_osx_child_fd_remap{fdMap->stdinFd, fdMap->stdoutFd, fdMap->stderrFd};
            }
            std::string why;
            // The returned error alone decides whether the start goes ahead. The text in why is
            // for the log.
            err = vel_osx_program_problem(path.c_str(), &why);
            if (!why.empty()) {
                vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: %s; not started\n", kFn, why.c_str());
            }
            if (err == VEL_ERR_SUCCESS) {
                err = vel_osx_spawn_child(path.c_str(), argv.data(), nullptr, &remap, &info);
            }
        }
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: finished, returning {%s,0}\n", kFn,
                    vel_error_get_name(err));
            return {err, 0};
        }
        const auto pid = static_cast<uint32_t>(info.pid);
        // The record exists before the pid is returned, so isRunning is already true for the
        // caller.
        watch(pid, info);
        vel_log(log(), VEL_LOGLEVEL_WARNING, "%s:finished, returning {%s, %d}\n", kFn, "SUCCESS",
                info.pid);
        return {VEL_ERR_SUCCESS, pid};
    }

    // Sends SIGTERM and returns without waiting. The record stays in the map until the end is
    // confirmed, and a second call for the same pid stops at the requested flag, so it neither
    // repeats the signal nor arms a second timer.
    void terminate(uint32_t pid) {
        vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: starting, pid=%d\n", "terminateProcess",
                static_cast<int>(pid));
        auto it = children_.find(pid);
        if (it == children_.end() || it->second.requested) {
            return;  // not ours, or on its way out already
        }
        Child& child = it->second;
        child.requested = true;
        // A child that has just ended refuses the signal; its end is seen
        // all the same, and the grace timer then finds nothing to do.
        sendSignal(child, SIGTERM);
        // The timer id is kept in the record: handleEvent finds the child by it, and forget uses
        // it to cancel the timer when the child ends in time.
        auto [err, timer] = getRuntime().addSingleTimer(
            graceMs_, timerForwarder_, ("ProcessExecutor." + std::to_string(pid) + ".grace").c_str());
        if (err == VEL_ERR_SUCCESS) {
            child.graceTimer = timer;
        } else {
            // Without a timer there would be no SIGKILL later: send it now.
            vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: no grace timer for pid=%d (%s), killing\n",
                    "terminateProcess", static_cast<int>(pid), vel_error_get_name(err));
            killNow(child);
        }
    }

    // Works in two bounded waits, graceMs_ and then kKilledWaitMs. With the default grace of 2000
    // ms that is about 3000 ms at worst, and less when the children end sooner, since each wait
    // returns once the map is empty.
    void endAll() {
        if (children_.empty()) {
            return;
        }
        for (auto& [pid, child] : children_) {
            // A child that terminate has already asked gets no second SIGTERM, but it is given the
            // full grace period of this wait. Its own grace timer is cancelled when its record
            // goes.
            if (!child.requested) {
                child.requested = true;
                sendSignal(child, SIGTERM);
            }
        }
        waitForEnds(graceMs_);
        // Whatever is still in the map here has outlived the grace period, because waitForEnds
        // removes the records of ended children.
        for (auto& [pid, child] : children_) {
            vel_log(log(), VEL_LOGLEVEL_WARNING,
                    "%s: pid=%d still running %d ms after SIGTERM, sending SIGKILL\n", "endAll",
                    static_cast<int>(pid), graceMs_);
            killNow(child);
        }
        waitForEnds(kKilledWaitMs);
        for (auto& [pid, child] : children_) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: pid=%d did not end after SIGKILL, forgotten\n",
                    "endAll", static_cast<int>(pid));
            forget(child);
        }
        // Cleared after the loop, as forget changes the records but does not erase them. With the
        // map empty, updatePollTimer then removes the poll timer.
        children_.clear();
        updatePollTimer();
    }

    bool isRunning(uint32_t pid) const { return children_.count(pid) != 0; }
    size_t runningCount() const { return children_.size(); }
    // Zero and negative values are ignored and the former grace stays. Grace timers that are
    // already running keep the time they were armed with.
    void setGraceMs(int ms) {
        if (ms > 0) {
            graceMs_ = ms;
        }
    }
    int graceMs() const { return graceMs_; }
    Pelix::DefaultListenable<ProcessEvent>& listeners() { return listeners_; }

    // A process handle became readable: that child has ended.
    void handleEvent(const Pelix::SocketEvent& event) override {
        // The map is keyed by pid, so the descriptor is searched for. The loop must return right
        // after confirmEnd, which may erase the current record and run listeners that change the
        // map.
        for (auto& [pid, child] : children_) {
            if (child.handle == event.descriptor) {
                confirmEnd(pid, true);
                return;
            }
        }
    }

    // Two kinds of timer share this entry: the recurring poll timer, told apart by its id, and the
    // single grace timers, matched against the records. An id that matches neither is ignored.
    void handleEvent(const Pelix::TimerEvent& event) override {
        if (event.timerId == pollTimer_) {
            pollChildrenWithoutHandle();
            return;
        }
        for (auto& [pid, child] : children_) {
            if (child.graceTimer == event.timerId) {
                child.graceTimer = 0;  // a single timer is gone once it fired
                vel_log(log(), VEL_LOGLEVEL_WARNING,
                        "%s: pid=%d still running %d ms after SIGTERM, sending SIGKILL\n",
                        "terminateProcess", static_cast<int>(pid), graceMs_);
                // The record stays after SIGKILL. It goes when the handle or the poll timer
                // reports the end, and the event then carries the killed flag.
                killNow(child);
                return;
            }
        }
    }

  private:
    // What is kept for one child from its start until its end is confirmed. The record owns the
    // handle and the grace timer, and forget must give both back before the record is dropped.
    struct Child {
        vel_osx_child_info info{};
        int handle = -1;  // the process handle, -1 when the system has none
        uint64_t graceTimer = 0;
        // Set with the first request to end, by terminate or endAll. It holds back a second
        // SIGTERM and is copied into the Exited event.
        bool requested = false;
        bool killed = false;
    };

    _vel_log* log() { return log_of(getRuntime()); }

    // Tries the process handle first. If it can't be opened, or the runtime won't watch it, the
    // child is left with handle -1 and the poll timer looks after it. A child that has ended
    // before this point is still unreaped, so its end is found all the same.
    void watch(uint32_t pid, const vel_osx_child_info& info) {
        Child child;
        child.info = info;
        if (vel_osx_child_open_handle(&info, &child.handle) == VEL_ERR_SUCCESS) {
            vel_error_t err = getRuntime().addSocket(
                child.handle, Pelix::SocketEvent::READ, socketForwarder_,
                ("ProcessExecutor." + std::to_string(pid)).c_str());
            if (err != VEL_ERR_SUCCESS) {
                // A handle nobody watches would never report an end, so it is closed and the child
                // is treated like one without a handle.
                close(child.handle);
                child.handle = -1;
            }
        } else {
            child.handle = -1;
        }
        // A pid is not handed out again before its child is reaped, and only
        // the executor reaps its children: no record can be there already.
        children_.emplace(pid, child);
        // One recurring timer serves all children without a handle, so it is added for the first
        // of them and not again while it runs.
        if (child.handle < 0 && pollTimer_ == 0) {
            auto [err, timer] =
                getRuntime().addRecurringTimer(kPollMs, timerForwarder_, "ProcessExecutor.poll");
            if (err == VEL_ERR_SUCCESS) {
                pollTimer_ = timer;
            }
        }
    }

    // Prefers the handle. Without one, SIGTERM goes through the platform's call, which takes no
    // signal number, and any other signal goes straight to the pid.
    void sendSignal(Child& child, int sig) {
        if (child.handle >= 0) {
            vel_osx_child_handle_signal(child.handle, sig);
        } else if (sig == SIGTERM) {
            vel_osx_kill_child(&child.info);
        } else if (child.info.pid > 0) {
            ::kill(child.info.pid, sig);  // unreaped, the pid is still this child's
        }
    }

    void killNow(Child& child) {
        child.killed = true;
        sendSignal(child, SIGKILL);
    }

    // Takes the record's registrations back from the runtime.
    void forget(Child& child) {
        if (child.handle >= 0) {
            // The socket leaves the runtime before the close. In the other order the descriptor
            // number could be handed out again while the runtime still watched it.
            getRuntime().removeSocket(child.handle, Pelix::SocketEvent::READ);
            close(child.handle);
            // Back to -1, and the timer back to 0 below, so that a second call for the same record
            // does nothing.
            child.handle = -1;
        }
        if (child.graceTimer != 0) {
            getRuntime().removeTimer(child.graceTimer);
            child.graceTimer = 0;
        }
    }

    // An end the loop reported (a readable handle) or the poll timer found:
    // the record goes first, then the event.
    void confirmEnd(uint32_t pid, bool handleReadable) {
        // Looked up afresh, since a listener told of an earlier end may have removed this record
        // meanwhile.
        auto it = children_.find(pid);
        if (it == children_.end()) {
            return;
        }
        std::optional<ProcessEvent> event = takeIfEnded(it, handleReadable, "ProcessExecutor");
        if (!event.has_value()) {
            return;  // still running
        }
        // After the erase, so that the ended child no longer counts as one that needs polling.
        updatePollTimer();
        // Last, with the record gone: a listener may start the child again.
        listeners_.fireEvent(*event);
    }

    // Reaps the child when it has ended and takes its record away; nothing
    // while it still runs. A readable handle says it has ended, even when
    // there is nothing to reap (somebody else took the status).
    std::optional<ProcessEvent> takeIfEnded(std::map<uint32_t, Child>::iterator it,
                                            bool handleReadable, const char* who) {
        // Copied, because the erase below destroys the map's key and the pid is still needed for
        // the log.
        const uint32_t pid = it->first;
        Child& child = it->second;
        // Two sources decide. Reaped means ended with a known status; not reaped but readable
        // means ended with status 0 and statusKnown false; neither means still running, and
        // nothing is changed.
        bool reaped = vel_osx_reap_child(&child.info) == VEL_ERR_SUCCESS;
        if (!reaped && !handleReadable) {
            return std::nullopt;
        }
        ProcessEvent event;
        event.type = ProcessEvent::Exited;
        event.pid = pid;
        event.waitStatus = reaped ? child.info.status : 0;
        event.statusKnown = reaped;
        event.requested = child.requested;
        event.killed = child.killed;
        // The event is filled in before this step, as the record is gone after the erase. Forget
        // has to come before the erase, or the handle would stay open and registered.
        forget(child);
        children_.erase(it);
        vel_log(log(), VEL_LOGLEVEL_INFO, "%s: pid=%d ended, status %d%s\n", who,
                static_cast<int>(pid), event.waitStatus, reaped ? "" : " (reaped elsewhere)");
        return event;
    }

    // Until every child has ended or the time is up, reaping (without
    // events) as they go; a readable handle wakes the wait at once.
    void waitForEnds(int limitMs) {
        using Clock = std::chrono::steady_clock;
        // The steady clock keeps the limit right even when the system time is set during the wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            for (auto it = children_.begin(); it != children_.end();) {
                // Taken beforehand, because takeIfEnded may erase the current entry. Erasing from
                // a map leaves the other iterators valid.
                const auto next = std::next(it);
                // The handle is looked at before the reap: an end between
                // the two is then reaped, not taken for somebody else's.
                pollfd p{it->second.handle, POLLIN, 0};
                const bool readable = p.fd >= 0 && poll(&p, 1, 0) == 1;
                takeIfEnded(it, readable, "endAll");
                it = next;
            }
            // Worked out after the sweep, so children get one last look before the wait gives up.
            // Less than a millisecond left counts as 0 and ends it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (children_.empty() || left.count() <= 0) {
                return;
            }
            // Built anew in each round, since the sweep may have closed some of the handles.
            std::vector<pollfd> handles;
            for (const auto& [pid, child] : children_) {
                if (child.handle >= 0) {
                    handles.push_back(pollfd{child.handle, POLLIN, 0});
                }
            }
            // When all children have handles, the wait can last for the whole remaining time, say
            // 1500 ms. A single child without one cuts it to kEndPollMs, 10 ms, because its end
            // wakes nobody.
            const bool all = handles.size() == children_.size();
            // With no handles at all this is a plain sleep. If a signal cuts it short, the loop
            // goes round again with the time left worked out anew.
            poll(handles.data(), handles.size(),
                 static_cast<int>(all ? left.count() : std::min<int64_t>(left.count(), kEndPollMs)));
        }
    }

    // The pids are collected first because confirmEnd erases records and runs listeners that may
    // start children, either of which would disturb a loop over the map.
    void pollChildrenWithoutHandle() {
        std::vector<uint32_t> pids;
        for (const auto& [pid, child] : children_) {
            if (child.handle < 0) {
                pids.push_back(pid);
            }
        }
        for (uint32_t pid : pids) {
            confirmEnd(pid, false);
        }
    }

    // Stops the poll timer once no child depends on it. One child without a handle is enough to
    // keep it, and watch adds a new timer when the next such child comes.
    void updatePollTimer() {
        if (pollTimer_ == 0) {
            return;
        }
        for (const auto& [pid, child] : children_) {
            if (child.handle < 0) {
                return;
            }
        }
        getRuntime().removeTimer(pollTimer_);
        pollTimer_ = 0;
    }

    // The runtime is given the forwarders and not this object, so the destructor can cut off
    // events by detaching them.
    std::shared_ptr<Pelix::ForwardingListener<Pelix::SocketEvent>> socketForwarder_ =
        std::make_shared<Pelix::ForwardingListener<Pelix::SocketEvent>>();
    std::shared_ptr<Pelix::ForwardingListener<Pelix::TimerEvent>> timerForwarder_ =
        std::make_shared<Pelix::ForwardingListener<Pelix::TimerEvent>>();
    // Keyed by pid. A pid is in here from its spawn until its end is confirmed, which is what
    // isRunning and runningCount report.
    std::map<uint32_t, Child> children_;
    // 0 stands for no timer, here as in Child::graceTimer.
    uint64_t pollTimer_ = 0;
    int graceMs_ = kDefaultGraceMs;
    Pelix::DefaultListenable<ProcessEvent> listeners_;
};

// --- ProcessExecutor ------------------------------------------------------------------------

ProcessExecutor::ProcessExecutor(Pelix::Runtime& runtime)
    : AbstractPimplComponent(kId, Impl::create(runtime)),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

ProcessExecutor::~ProcessExecutor() = default;

// Passes a null plan, which makes spawn use the platform's default for the standard descriptors.
ProcessExecutor::SpawnResult ProcessExecutor::spawnProcess(const std::string& binDir,
                                                           const std::string& binary,
                                                           const std::vector<std::string>& args,
                                                           bool ownConsole) {
    return spawnProcess(binDir, binary, args, ownConsole, nullptr);
}

// The plan is read during the call and its three numbers are copied, so the executor keeps no hold
// on it.
ProcessExecutor::SpawnResult ProcessExecutor::spawnProcess(const std::string& binDir,
                                                           const std::string& binary,
                                                           const std::vector<std::string>& args,
                                                           bool ownConsole,
                                                           std::shared_ptr<ChildInfoMap> fdMap) {
    return impl_->spawn(binDir, binary, args, ownConsole, fdMap);
}

void ProcessExecutor::terminateProcess(uint32_t pid) {
    impl_->terminate(pid);
}

// The pid is logged but not looked up, so the answer is the same for running, ended and unknown
// children.
vel_error_t ProcessExecutor::getProcessExitCode(uint32_t pid) {
    vel_log(log_of(getRuntime()), VEL_LOGLEVEL_WARNING, "%s: starting, pid=%d\n",
            "getProcessExitCode", static_cast<int>(pid));
    return VEL_ERR_NOTSUPPORTED;
}

void ProcessExecutor::endAll() {
    impl_->endAll();
}

bool ProcessExecutor::isRunning(uint32_t pid) const {
    return impl_->isRunning(pid);
}

size_t ProcessExecutor::runningCount() const {
    return impl_->runningCount();
}

void ProcessExecutor::setTerminateGraceMs(int ms) {
    impl_->setGraceMs(ms);
}

int ProcessExecutor::getTerminateGraceMs() const {
    return impl_->graceMs();
}

// Listeners are kept in the implementation's list, the one confirmEnd fires on. Ends found by
// endAll don't reach it.
void ProcessExecutor::addListener(std::shared_ptr<Pelix::Listener<ProcessEvent>> listener) {
    impl_->listeners().addListener(std::move(listener));
}

void ProcessExecutor::removeListener(Pelix::Listener<ProcessEvent>* listener) {
    impl_->listeners().removeListener(listener);
}

uint32_t ProcessExecutor::addListenerFn(Function fn) {
    return impl_->listeners().addListenerFn(std::move(fn));
}

void ProcessExecutor::removeListenerFn(uint32_t id) {
    impl_->listeners().removeListenerFn(id);
}

}  // namespace Talvern::Management
