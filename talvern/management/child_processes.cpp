/*
 * Drives each child as a small state machine fed by its timer, the keepalive server and the
 * process executor. start() only arms the timer; the timer event, or the confirmed end of the
 * previous process, leads to launch(), which spawns through startProcess() and on failure goes
 * back to Stopped with the timer armed again. stopProcess() gives back the tag, the pid and the
 * pipe, both for a deliberate stop and for a start that fails halfway. ChildProcesses::Impl owns
 * the children and passes server and executor events on to them. Ending a child uses both
 * services, so they must still be there when end() runs.
 */
#include "talvern/management/child_processes.h"

#include <string>
#include <vector>

#include "platform/vel_log.h"
#include "platform/vel_time.h"

namespace Talvern::Management {

const char* toString(ChildProcessState state) {
    switch (state) {
        case ChildProcessState::Unknown:
            return "Unknown";
        case ChildProcessState::Idle:
            return "Idle";
        case ChildProcessState::Stopped:
            return "Stopped";
        case ChildProcessState::Starting:
            return "Starting";
        case ChildProcessState::Running:
            return "Running";
        case ChildProcessState::Ended:
            return "Ended";
    }
    // Reached only by a value outside the enumerators, such as a cast from 9.
    return "???";
}

const char* toString(ChildProcessEvent::Type type) {
    switch (type) {
        case ChildProcessEvent::StateChanging:
            return "StateChanging";
        case ChildProcessEvent::StateChanged:
            return "StateChanged";
    }
    return "???";
}

// --- DefaultChildProcess ------------------------------------------------------------------

DefaultChildProcess::DefaultChildProcess(std::shared_ptr<ChildProcessResources> resources,
                                         uint32_t id, std::shared_ptr<ProcessConfig> config)
    : resources_(std::move(resources)),
      id_(id),
      config_(std::move(config)),
      timerForwarder_(std::make_shared<Pelix::ForwardingListener<Pelix::TimerEvent>>()) {}

// Does silently what end() does with events. Notifying is impossible here: setState() would call
// shared_from_this(), which throws once the last shared owner is gone. The forwarder is cut first
// so that no timer event is passed to a half-destroyed object. For a child that was already ended
// the remaining steps find nothing left to do.
DefaultChildProcess::~DefaultChildProcess() {
    timerForwarder_->setForwardedListener(nullptr);
    setState(ChildProcessState::Ended, false);
    updateTimer(0);
    stopProcess();
}

void DefaultChildProcess::addListener(std::shared_ptr<Pelix::Listener<ChildProcessEvent>> listener) {
    listeners_.addListener(std::move(listener));
}

void DefaultChildProcess::removeListener(Pelix::Listener<ChildProcessEvent>* listener) {
    listeners_.removeListener(listener);
}

uint32_t DefaultChildProcess::addListenerFn(Function) {
    return 0;
}

void DefaultChildProcess::removeListenerFn(uint32_t) {}

// Must run after the child is owned by a shared_ptr, which is why the constructor can't do it:
// shared_from_this() would throw there. Until this call the forwarder has no target and a timer
// would never reach the child.
vel_error_t DefaultChildProcess::initialise() {
    timerForwarder_->setForwardedListener(
        std::shared_ptr<Pelix::ForwardedListener<Pelix::TimerEvent>>(shared_from_this()));
    return VEL_ERR_SUCCESS;
}

_vel_log* DefaultChildProcess::log() const {
    vel_env* env = resources_->runtime.getEnv();
    return env != nullptr ? env->log : nullptr;
}

// Success means only that the start is scheduled. Errors of the spawn itself come up later in
// launch() and show as a change back to Stopped, not as a return value here.
vel_error_t DefaultChildProcess::start() {
    if (state_ != ChildProcessState::Idle) {
        return VEL_ERR_INVALIDSTATE;
    }
    setState(ChildProcessState::Stopped, true);
    updateTimer(kFirstStartDelayMs);
    return VEL_ERR_SUCCESS;
}

// Returns the child to Idle, from where start() works again. A live child has no timer pending, as
// the timer was used up to launch it; a Stopped one may be waiting for its timer or for the old
// process to end, so both are cancelled. Idle and Ended have nothing to stop.
void DefaultChildProcess::stop() {
    switch (state_) {
        case ChildProcessState::Starting:
        case ChildProcessState::Running:
            stopProcess();
            setState(ChildProcessState::Idle, true);
            break;
        case ChildProcessState::Stopped:
            updateTimer(0);
            startWhenEnded_ = false;
            setState(ChildProcessState::Idle, true);
            break;
        default:
            break;
    }
}

// The state changes first, so listeners still see the pid and tag of the process being ended.
// Since start() accepts only Idle, a listener can't start the child again from the StateChanged
// event.
void DefaultChildProcess::end(bool notify) {
    setState(ChildProcessState::Ended, notify);
    updateTimer(0);
    startWhenEnded_ = false;
    stopProcess();
}

void DefaultChildProcess::handleEvent(const Pelix::KeepaliveEvent& event) {
    if (event.type != Pelix::KeepaliveEvent::Type::ClientStateChanged ||
        event.clientTag != keepaliveTag_ || keepaliveTag_ == 0) {
        return;
    }
    const bool live = state_ == ChildProcessState::Starting || state_ == ChildProcessState::Running;
    if (event.state == Pelix::KeepaliveClientState::Disconnected && live) {
        vel_log(log(), VEL_LOGLEVEL_WARNING,
                "%s: '%s' sent no keepalive for %d ms, restarting it in %d ms\n", "ChildProcess",
                config_->getFriendlyName().c_str(), kKeepaliveTimeoutMs, kRestartDelayMs);
        // stopProcess() clears the tag before the listeners run, so a late event for the old
        // client no longer matches this child. The timer comes last; if a listener has meanwhile
        // moved the child to Idle, the timer event finds it not Stopped and does nothing.
        stopProcess();
        setState(ChildProcessState::Stopped, true);
        updateTimer(kRestartDelayMs);
    } else if (event.state == Pelix::KeepaliveClientState::Connected &&
               state_ == ChildProcessState::Starting) {
        setState(ChildProcessState::Running, true);
    }
}

// Settles the wait for an old process. Example: pid 41 is stopped, so processId_ becomes 0 and
// endingProcessId_ 41; start() is called and its timer finds 41 still running, which sets
// startWhenEnded_; when 41 is reported here, the child launches at once without another timer.
// Zero is refused because it stands for "no process" in both fields.
void DefaultChildProcess::handleProcessEnded(uint32_t pid) {
    if (pid == 0) {
        return;
    }
    if (pid == processId_) {
        // Ended by itself. Its pid is free from now on and may soon be
        // another child's of the same executor, so it is never signalled;
        // the child itself learns of the end through its keepalives.
        processEnded_ = true;
        return;
    }
    if (pid != endingProcessId_) {
        return;
    }
    endingProcessId_ = 0;
    // Without a waiting start the report only clears the pid. The state is checked again because
    // only a Stopped child may be launched.
    if (startWhenEnded_) {
        startWhenEnded_ = false;
        if (state_ == ChildProcessState::Stopped) {
            launch();
        }
    }
}

// The only place where a delayed start comes due. An event with another id, or one that arrives
// after the timer was cancelled, is ignored.
void DefaultChildProcess::handleEvent(const Pelix::TimerEvent& event) {
    if (event.timerId != timerId_ || timerId_ == 0) {
        return;
    }
    timerId_ = 0;  // a single timer is gone once it fired
    // The child may have been stopped or ended between arming the timer and this event.
    if (state_ != ChildProcessState::Stopped) {
        return;
    }
    const std::shared_ptr<ProcessExecutor> executor = resources_->executor;
    if (endingProcessId_ != 0 && executor != nullptr && executor->isRunning(endingProcessId_)) {
        // The last instance is still on its way out: start once it is gone.
        startWhenEnded_ = true;
        return;
    }
    // The old process is gone, or there was none, so its pid is forgotten; kept, it could later
    // match an unrelated process that was given the same number.
    endingProcessId_ = 0;
    launch();
}

// Goes through Starting and spawns. The caller must have made sure that no earlier process of this
// child is still running, as nothing here checks it.
void DefaultChildProcess::launch() {
    // The events may stop or remove this child; keep it alive meanwhile.
    const std::shared_ptr<DefaultChildProcess> self = shared_from_this();
    setState(ChildProcessState::Starting, true);
    if (state_ != ChildProcessState::Starting) {
        return;  // a listener stopped it
    }
    const vel_error_t err = startProcess();
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: starting '%s' failed (%s), again in %d ms\n",
                "ChildProcess", config_->getFriendlyName().c_str(), vel_error_get_name(err),
                kRestartDelayMs);
        // Only a child still in Starting is put back and retried; one that was stopped or ended
        // meanwhile keeps its state and gets no timer.
        if (state_ == ChildProcessState::Starting) {
            setState(ChildProcessState::Stopped, true);
            updateTimer(kRestartDelayMs);
        }
    }
}

// Builds everything the spawn needs in order: keepalive tag, command line, log plan, process. Once
// a tag is held, each error path calls stopProcess(), so a failed attempt leaves no tag or pipe
// behind and the retry begins afresh. Changing the state after a failure is left to launch().
vel_error_t DefaultChildProcess::startProcess() {
    // Holding the configuration locally keeps one and the same object for the whole start, even if
    // setConfig() replaces the member.
    const std::shared_ptr<ProcessConfig> config = config_;
    ChildProcessResources& r = *resources_;
    if (r.executor == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    ProcessKeepalives keepalives;
    // Both sides must agree: with a server port of 0 the child runs without keepalives even if its
    // configuration asks for them, and then becomes Running right after the spawn.
    const bool useKeepalives = r.keepaliveServer->getServerPort() != 0 && config->getUseKeepalives();
    if (useKeepalives) {
        uint16_t tag = 0;
        if (!r.keepaliveTags.allocate(tag)) {
            stopProcess();
            return VEL_ERR_NOBUFS;
        }
        // Stored before anything else can fail, since stopProcess() releases the tag through this
        // field.
        keepaliveTag_ = tag;
        keepalives.serverPort = r.keepaliveServer->getServerPort();
        keepalives.pgcpVersion = r.keepaliveServer->getPgcpVersion();
        keepalives.pgcpOpcode = r.keepaliveServer->getPgcpOpcode();
        keepalives.serverTag = r.keepaliveServer->getServerTag();
        keepalives.clientTag = tag;
    }

    ProcessArgs args;
    vel_error_t err = config->generateArgs(r.paths, keepalives, args);
    if (err != VEL_ERR_SUCCESS) {
        // A line the configuration itself calls wrong is not run.
        stopProcess();
        return err;
    }

    // The log owner picks the descriptor plan for the spawn: DirectLog gets the write side of a
    // pipe, Parent with a file name gets a log file, and the rest, including Parent with an empty
    // name, leave the plan null.
    ProcessLogging logging = config->getLogging();
    std::shared_ptr<ChildInfoMap> plan;
    if (logging.getOwner() == ProcessLogging::DirectLog) {
        if (pipeHandler_ == nullptr) {
            pipeHandler_ = std::make_shared<PipeHandler>(r.runtime);
        }
        // The callback carries its own copy of logging, because it is called after this function
        // has returned and the local is gone.
        pipeHandler_->setEventHandlerCallbackFn(
            [logging](const std::string& piece) mutable { logging.logMsgs(piece); });
        plan = pipeHandler_->getPipeWriteMap();
    } else if (logging.getOwner() == ProcessLogging::Parent &&
               !logging.getFileNameSetting().empty()) {
        plan = logging.createLogFileAndGetLogFileMap();
    }

    const std::string binDir = r.paths.getDirectory(DirectoryType::Binary);
    const std::string binary = r.paths.getBinary(config->getProcessType());
    auto [spawnErr, pid] =
        r.executor->spawnProcess(binDir, binary, args.elements(), config->isOwnConsole(), plan);
    if (spawnErr != VEL_ERR_SUCCESS) {
        stopProcess();
        return spawnErr;
    }
    // Reading begins only once the spawn has succeeded; after a failed one, stopProcess() has
    // already dropped the handler.
    if (pipeHandler_ != nullptr) {
        pipeHandler_->addPipetoRuntime();
    }
    // The pid must be stored before addClient(): if that fails, stopProcess() finds the new
    // process through it and terminates it.
    processId_ = pid;
    processEnded_ = false;
    if (useKeepalives) {
        err = r.keepaliveServer->addClient(keepaliveTag_, kKeepaliveTimeoutMs);
        if (err != VEL_ERR_SUCCESS) {
            stopProcess();
            return err;
        }
        // Starting until the server hears the first keepalive.
    } else if (state_ == ChildProcessState::Starting) {
        setState(ChildProcessState::Running, true);
    }
    return VEL_ERR_SUCCESS;
}

// Can be called at any stage and repeatedly, as each part is skipped when its field is already
// zero or null. The keepalive client goes first and its tag is released only after the server was
// told to drop it, so the tag isn't handed to another child while still registered.
void DefaultChildProcess::stopProcess() {
    ChildProcessResources& r = *resources_;
    if (keepaliveTag_ != 0) {
        r.keepaliveServer->removeClient(keepaliveTag_);
        r.keepaliveTags.release(keepaliveTag_);
        keepaliveTag_ = 0;
    }
    if (processId_ != 0) {
        // A process already reported as ended is neither signalled nor waited for:
        // endingProcessId_ stays as it is and the next start can go ahead at once. Otherwise the
        // pid moves there, and the timer event holds the next start back until the process is
        // gone.
        if (r.executor != nullptr && !processEnded_) {
            r.executor->terminateProcess(processId_);
            endingProcessId_ = processId_;
        }
        processId_ = 0;
        processEnded_ = false;
        if (pipeHandler_ != nullptr) {
            pipeHandler_->cleanup();
            pipeHandler_.reset();
            config_->getLogging().endLogging();
        }
    }
    // A pipe made for a spawn that failed is not kept for the next one.
    pipeHandler_.reset();
}

// Keeps at most one timer per child: a positive delay moves the pending timer or adds one, zero
// cancels it.
void DefaultChildProcess::updateTimer(int delayMs) {
    Pelix::Runtime& runtime = resources_->runtime;
    if (delayMs > 0) {
        if (timerId_ != 0 && runtime.updateSingleTimer(timerId_, delayMs) == VEL_ERR_SUCCESS) {
            return;
        }
        // Also reached when a pending timer could not be moved; the new id then replaces the old
        // one, and events carrying the old id are ignored.
        auto [err, id] = runtime.addSingleTimer(
            delayMs, timerForwarder_, ("ChildProcess" + config_->getFriendlyName()).c_str());
        timerId_ = err == VEL_ERR_SUCCESS ? id : 0;
    } else if (timerId_ != 0) {
        runtime.removeTimer(timerId_);
        timerId_ = 0;
    }
}

// Setting the current state again is silent, so ending a child twice gives one pair of events.
// With notify the child must be owned by a shared_ptr, because the events carry one. Listeners run
// inside this call and may act on the child, so callers must not assume that the state is still
// the one they set.
void DefaultChildProcess::setState(ChildProcessState state, bool notify) {
    if (state == state_) {
        return;
    }
    if (!notify) {
        state_ = state;
        return;
    }
    const ChildProcessState old = state_;
    const std::shared_ptr<ChildProcess> self = shared_from_this();
    listeners_.fireEvent({ChildProcessEvent::StateChanging, self, old, state});
    state_ = state;
    listeners_.fireEvent({ChildProcessEvent::StateChanged, self, old, state});
}

// --- ChildProcesses -----------------------------------------------------------------------

class ChildProcesses::Impl : public AbstractPimplComponent::BaseImpl,
                             public Pelix::ForwardedListener<Pelix::KeepaliveEvent>,
                             public Pelix::ForwardedListener<ProcessEvent>,
                             public std::enable_shared_from_this<ChildProcesses::Impl> {
  public:
    Impl(Pelix::Runtime& runtime, const ProcessPaths& paths)
        : BaseImpl(runtime), resources_(std::make_shared<ChildProcessResources>(runtime, paths)) {}

    ~Impl() override {
        keepaliveForwarder_->setForwardedListener(nullptr);
        processForwarder_->setForwardedListener(nullptr);
    }

    // An id is taken before the child exists and given back if initialise() fails, so a failed add
    // uses up nothing. The map entry is made last; until then no server or executor event is
    // passed to the child.
    AddResult add(std::shared_ptr<ProcessConfig> config) {
        uint32_t id = 0;
        if (!ids_.allocate(id)) {
            return {VEL_ERR_NOBUFS, nullptr};
        }
        auto child = std::make_shared<DefaultChildProcess>(resources_, id, std::move(config));
        const vel_error_t err = child->initialise();
        if (err != VEL_ERR_SUCCESS) {
            ids_.release(id);
            return {err, nullptr};
        }
        children_[id] = child;
        return {VEL_ERR_SUCCESS, child};
    }

    void remove(uint32_t id) {
        auto it = children_.find(id);
        if (it == children_.end()) {
            return;
        }
        // This copy keeps the child alive through its own events and the erase. The erase goes by
        // id rather than by iterator, since a listener may change the map during end().
        const std::shared_ptr<DefaultChildProcess> child = it->second;
        child->end(true);
        children_.erase(id);
        ids_.release(id);
    }

    // The executor is looked up before the server is set up, so a missing one fails with NOTFOUND
    // while no server is running yet. Version, opcode and server tag are set before the server
    // initialises; each child's start later reads them back from the server for its command line.
    // After an error the base class calls _terminate(), so nothing is undone here.
    vel_error_t _initialise(const Components& components) override {
        uint64_t tag = 0;
        vel_error_t err = vel_monotonic_counter_get_value(&tag);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        std::shared_ptr<ProcessExecutor> executor =
            components.find<ProcessExecutor>(ProcessExecutor::kId);
        if (executor == nullptr) {
            return VEL_ERR_NOTFOUND;
        }
        resources_->executor = executor;
        Pelix::KeepaliveServer& server = *resources_->keepaliveServer;
        server.setPgcpVersion(DefaultChildProcess::kKeepalivePgcpVersion);
        server.setPgcpOpcode(DefaultChildProcess::kKeepalivePgcpOpcode);
        server.setServerTag(tag);
        if ((err = server.initialise()) != VEL_ERR_SUCCESS) {
            return err;
        }
        keepaliveForwarder_->setForwardedListener(
            std::shared_ptr<Pelix::ForwardedListener<Pelix::KeepaliveEvent>>(shared_from_this()));
        server.addListener(keepaliveForwarder_);
        processForwarder_->setForwardedListener(
            std::shared_ptr<Pelix::ForwardedListener<ProcessEvent>>(shared_from_this()));
        executor->addListener(processForwarder_);
        return VEL_ERR_SUCCESS;
    }

    // The children end first, while the executor and the server are still in place: stopProcess()
    // needs one to terminate the process and the other to drop the client. With the executor
    // already reset, the processes would get no signal. This also runs after a failed
    // _initialise() and for a component that was never initialised, hence the null check.
    void _terminate() override {
        for (auto& [id, child] : snapshot()) {
            child->end(true);
        }
        if (resources_->executor != nullptr) {
            resources_->executor->removeListener(processForwarder_.get());
            resources_->executor.reset();
        }
        resources_->keepaliveServer->removeListener(keepaliveForwarder_.get());
        keepaliveForwarder_->setForwardedListener(nullptr);
        processForwarder_->setForwardedListener(nullptr);
        resources_->keepaliveServer->terminate();
    }

    vel_error_t _start() override { return VEL_ERR_SUCCESS; }
    void _stop() override {}

    // Tag 0 is filtered out because children without keepalives report 0 and would match. A tag is
    // held by one child at a time, so the search ends at the first match.
    void handleEvent(const Pelix::KeepaliveEvent& event) override {
        if (event.type != Pelix::KeepaliveEvent::Type::ClientStateChanged || event.clientTag == 0) {
            return;
        }
        for (auto& [id, child] : snapshot()) {
            if (child->getKeepaliveTag() == event.clientTag) {
                child->handleEvent(event);
                return;
            }
        }
    }

    // Each child is asked, because the pid may be one it is running or one it is waiting to see
    // gone; children that don't know the pid ignore it.
    void handleEvent(const ProcessEvent& event) override {
        for (auto& [id, child] : snapshot()) {
            child->handleProcessEnded(event.pid);
        }
    }

    uint16_t keepalivePort() const { return resources_->keepaliveServer->getServerPort(); }

  private:
    // The children by id, copied: a listener may add or remove children
    // while a change is being delivered.
    std::vector<std::pair<uint32_t, std::shared_ptr<DefaultChildProcess>>> snapshot() const {
        return {children_.begin(), children_.end()};
    }

    std::shared_ptr<Pelix::ForwardingListener<Pelix::KeepaliveEvent>> keepaliveForwarder_ =
        std::make_shared<Pelix::ForwardingListener<Pelix::KeepaliveEvent>>();
    std::shared_ptr<Pelix::ForwardingListener<ProcessEvent>> processForwarder_ =
        std::make_shared<Pelix::ForwardingListener<ProcessEvent>>();
    std::shared_ptr<ChildProcessResources> resources_;
    std::map<uint32_t, std::shared_ptr<DefaultChildProcess>> children_;
    Pelix::IdPool<uint32_t, 1, 0xFFFFFFFFu> ids_;
};

// The base class gets the implementation as its general type; the cast takes the same object back
// with its full type, so both pointers share it.
ChildProcesses::ChildProcesses(Pelix::Runtime& runtime, const ProcessPaths& paths)
    : AbstractPimplComponent(kId, std::make_shared<Impl>(runtime, paths)),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

// Releasing impl_ here doesn't destroy the implementation yet: the base class holds it too, and
// its destructor still calls terminate() on it.
ChildProcesses::~ChildProcesses() = default;

ChildProcesses::AddResult ChildProcesses::add(std::shared_ptr<ProcessConfig> config) {
    return impl_->add(std::move(config));
}

void ChildProcesses::remove(uint32_t id) {
    impl_->remove(id);
}

uint16_t ChildProcesses::getKeepaliveServerPort() const {
    return impl_->keepalivePort();
}

}  // namespace Talvern::Management
