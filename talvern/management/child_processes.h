// The child-process supervision: the component that keeps child programs
// running. Its owner hands it a process configuration and gets back a
// child, which it starts and stops and listens to. A started child is
// spawned through the process executor with the command line its
// configuration writes at that start; when the configuration asks for
// keepalives the child must send them to the component's keepalive server
// (127.0.0.1, a port of the system's choosing), and one that is silent for
// 10 s is stopped and started again 5 s later with a fresh line and a new
// client tag. A start that fails is retried every 5 s, without limit.
// Results of this asynchronous work reach the owner only as the child's
// state events: StateChanging (getState() still the old state), then
// StateChanged, for every change.
//
//   Idle --start()--> Stopped --1 ms--> Starting --first keepalive--> Running
//   Starting/Running --silent 10 s--> Stopped --5 s--> Starting ...
//   a failed start: Starting --> Stopped --5 s--> Starting ...
//   stop(): Starting/Running/Stopped --> Idle;  remove(), terminate: Ended
//   A child without keepalives is Running as soon as it is spawned, and
//   nothing notices when it ends.
//
// Stopping a process sends it SIGTERM and leaves its end to the executor
// (SIGKILL after the executor's grace); the next start of that child waits
// until the executor has confirmed the end, so two instances of one child
// never run side by side.
//
// Ownership: the component owns its children (by id), the keepalive server
// and the resources they share; the owner holds the children it added.
// The runtime holds each child only through a forwarder, weakly, so a
// pending timer of a destroyed child fires into nothing. Owners start
// children only after every component is initialised: the first spawn,
// 1 ms after start(), needs the executor that initialise finds.
//
// Threads: everything, the owner's calls and every event, on the runtime's
// thread. The two identifier pools and the listeners have their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "lib_pelix_cpp/base/pelix_listener.h"
#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "lib_pelix_cpp/keepalive_server/pelix_keepalive_server.h"
#include "platform/vel_error.h"
#include "talvern/management/component.h"
#include "talvern/management/pipe_handler.h"
#include "talvern/management/process_config.h"
#include "talvern/management/process_executor.h"

namespace Talvern::Management {

enum class ChildProcessState : int32_t {
    Unknown = 0,
    Idle = 1,
    Stopped = 2,
    Starting = 3,
    Running = 4,
    Ended = 5,
};
const char* toString(ChildProcessState state);

class ChildProcess;

struct ChildProcessEvent {
    enum Type : int32_t {
        StateChanging = 0,
        StateChanged = 1,
    };
    Type type = StateChanging;
    std::shared_ptr<ChildProcess> child;
    ChildProcessState oldState = ChildProcessState::Unknown;
    ChildProcessState newState = ChildProcessState::Unknown;
};
const char* toString(ChildProcessEvent::Type type);

class ChildProcess : public Pelix::Listenable<ChildProcessEvent> {
  public:
    ~ChildProcess() override = default;
    virtual uint32_t getId() const = 0;
    virtual std::shared_ptr<ProcessConfig> getConfig() const = 0;
    // Read afresh at every start.
    virtual void setConfig(std::shared_ptr<ProcessConfig> config) = 0;
    virtual ChildProcessState getState() const = 0;
    // From Idle only (INVALIDSTATE otherwise): Stopped, and spawned from the
    // runtime 1 ms later.
    virtual vel_error_t start() = 0;
    virtual void stop() = 0;
    virtual vel_error_t initialise() = 0;
    // 0 while the child has none (not started, or without keepalives).
    virtual uint16_t getKeepaliveTag() const = 0;
};

// What the component and all its children share.
struct ChildProcessResources {
    ChildProcessResources(Pelix::Runtime& rt, const ProcessPaths& p)
        : runtime(rt), paths(p), keepaliveServer(std::make_shared<Pelix::KeepaliveServer>(rt)) {}

    Pelix::Runtime& runtime;
    ProcessPaths paths;
    std::shared_ptr<ProcessExecutor> executor;  // from initialise to terminate
    std::shared_ptr<Pelix::KeepaliveServer> keepaliveServer;
    Pelix::IdPool<uint16_t, 1, 65535> keepaliveTags;
};

class DefaultChildProcess : public ChildProcess,
                            public Pelix::ForwardedListener<Pelix::TimerEvent>,
                            public std::enable_shared_from_this<DefaultChildProcess> {
  public:
    static constexpr uint16_t kKeepalivePgcpVersion = 0x0100;
    static constexpr uint16_t kKeepalivePgcpOpcode = 0x1000;
    static constexpr int kKeepaliveTimeoutMs = 10000;
    static constexpr int kRestartDelayMs = 5000;
    static constexpr int kFirstStartDelayMs = 1;

    DefaultChildProcess(std::shared_ptr<ChildProcessResources> resources, uint32_t id,
                        std::shared_ptr<ProcessConfig> config);
    ~DefaultChildProcess() override;
    DefaultChildProcess(const DefaultChildProcess&) = delete;
    DefaultChildProcess& operator=(const DefaultChildProcess&) = delete;

    void addListener(std::shared_ptr<Pelix::Listener<ChildProcessEvent>> listener) override;
    void removeListener(Pelix::Listener<ChildProcessEvent>* listener) override;
    // Function listeners are not kept (0): wrap one in a Pelix::FunctionListener.
    uint32_t addListenerFn(Function fn) override;
    void removeListenerFn(uint32_t id) override;

    uint32_t getId() const override { return id_; }
    std::shared_ptr<ProcessConfig> getConfig() const override { return config_; }
    void setConfig(std::shared_ptr<ProcessConfig> config) override { config_ = std::move(config); }
    ChildProcessState getState() const override { return state_; }
    vel_error_t start() override;
    void stop() override;
    vel_error_t initialise() override;
    uint16_t getKeepaliveTag() const override { return keepaliveTag_; }

    // Ended (with events when notify is set), then the process is stopped.
    void end(bool notify);
    // The keepalive rules for this child's client: Disconnected while
    // Starting or Running stops the process and restarts it 5 s later;
    // Connected while Starting makes it Running.
    void handleEvent(const Pelix::KeepaliveEvent& event);
    // The executor confirmed that one of its children has ended: this
    // child's last process on its way out, or its running one, which from
    // then on is never signalled (its pid may be reused).
    void handleProcessEnded(uint32_t pid);
    void handleEvent(const Pelix::TimerEvent& event) override;

    // The process the child runs now, 0 for none.
    uint32_t getProcessId() const { return processId_; }

  private:
    void setState(ChildProcessState state, bool notify);
    void updateTimer(int delayMs);
    vel_error_t startProcess();
    void stopProcess();
    void launch();
    _vel_log* log() const;

    std::shared_ptr<ChildProcessResources> resources_;
    Pelix::DefaultListenable<ChildProcessEvent> listeners_;
    uint32_t id_;
    std::shared_ptr<ProcessConfig> config_;
    ChildProcessState state_ = ChildProcessState::Idle;
    uint32_t processId_ = 0;
    uint16_t keepaliveTag_ = 0;
    uint64_t timerId_ = 0;
    std::shared_ptr<Pelix::ForwardingListener<Pelix::TimerEvent>> timerForwarder_;
    std::shared_ptr<PipeHandler> pipeHandler_;
    // A process told to end whose end the executor has not confirmed yet;
    // the next start waits for it.
    uint32_t endingProcessId_ = 0;
    bool startWhenEnded_ = false;
    // The executor reported processId_ ended (and reaped) before the child
    // stopped it: that pid is not this child's any more.
    bool processEnded_ = false;
};

class ChildProcesses : public AbstractPimplComponent {
  public:
    static constexpr const char* kId = "ChildProcesses";

    class Impl;

    ChildProcesses(Pelix::Runtime& runtime, const ProcessPaths& paths);
    ~ChildProcesses() override;

    using AddResult = std::pair<vel_error_t, std::shared_ptr<ChildProcess>>;
    // A new Idle child for the configuration; NOBUFS when no id is left.
    // May be called before the component is initialised.
    virtual AddResult add(std::shared_ptr<ProcessConfig> config);
    // Ends the child (events first), stops its process and forgets it; an
    // unknown id changes nothing.
    virtual void remove(uint32_t id);

    // The keepalive server's port (0 before initialise), for diagnostics.
    uint16_t getKeepaliveServerPort() const;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management
