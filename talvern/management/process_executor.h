// The process executor: the component that starts child programs and ends
// them. It turns a program folder, a file name, arguments and a plan for
// the child's standard descriptors into a running child, keeps a record of
// every child it started, watches each one until it has ended and reaps it
// (only its own children: others keep their exit status for their owners),
// and ends a child on request: SIGTERM, then SIGKILL when the child is
// still there after a grace period timed by a runtime timer, never by
// sleeping on the runtime's thread. Listeners hear of every end of a child
// (ProcessEvent), so whoever restarts a child does so only once its end is
// confirmed.
//
// Children are watched and signalled through process handles (pidfd),
// which a recycled pid cannot fool; where the system has none, the
// executor looks for ended children on a short timer and signals by pid,
// safe because it alone reaps them.
//
// Ownership: the executor owns its child records and the handles it opened.
// Destroying it forgets the children without signalling them; its owner
// ends them first with endAll.
//
// Threads: every operation, and every event it fires, is on the thread of
// its runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib_pelix_cpp/base/pelix_listener.h"
#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_error.h"
#include "platform/vel_process.h"
#include "talvern/management/component.h"

namespace Talvern::Management {

// The plan for a child's standard input, output and error: a descriptor
// above 2 is duplicated onto it, -2 puts /dev/null in its place, -1 (and 0
// to 2) leaves it as the service has it.
struct ChildInfoMap {
    int32_t stdinFd = VEL_OSX_CHILD_FD_CLOSE;
    int32_t stdoutFd = VEL_OSX_CHILD_FD_KEEP;
    int32_t stderrFd = VEL_OSX_CHILD_FD_KEEP;
};

struct ProcessEvent {
    enum Type : int32_t {
        Exited = 0,  // the child has ended and is reaped
    };
    Type type = Exited;
    uint32_t pid = 0;
    // As waitpid reports it; meaningless when statusKnown is false (the
    // child was reaped by somebody else).
    int32_t waitStatus = 0;
    bool statusKnown = true;
    bool requested = false;  // terminateProcess had asked it to end
    bool killed = false;     // it outlived its grace period and got SIGKILL
};

const char* toString(ProcessEvent::Type type);

class ProcessExecutor : public AbstractPimplComponent, public Pelix::Listenable<ProcessEvent> {
  public:
    static constexpr const char* kId = "ProcessExecutor";
    // The argument vector holds the path, at most this many arguments and
    // its terminating null.
    static constexpr size_t kMaxArguments = 1022;
    static constexpr int kDefaultGraceMs = 2000;

    class Impl;

    explicit ProcessExecutor(Pelix::Runtime& runtime);
    ~ProcessExecutor() override;

    using SpawnResult = std::pair<vel_error_t, uint32_t>;
    // Starts binDir + "/" + binary with the arguments (the path comes first
    // in its argument vector) and the service's environment. An empty plan
    // means the default: standard input on /dev/null, output and error
    // inherited. The own-console flag is only logged. The platform's error
    // and pid 0 on failure; INVALIDPARAMETER for more than kMaxArguments.
    SpawnResult spawnProcess(const std::string& binDir, const std::string& binary,
                             const std::vector<std::string>& args, bool ownConsole);
    SpawnResult spawnProcess(const std::string& binDir, const std::string& binary,
                             const std::vector<std::string>& args, bool ownConsole,
                             std::shared_ptr<ChildInfoMap> fdMap);

    // SIGTERM now, SIGKILL once the grace period has passed; returns at
    // once. The record goes when the end is confirmed, with an Exited event.
    // A pid it never started, or one that has ended, is only logged.
    void terminateProcess(uint32_t pid);
    // Always NOTSUPPORTED: how a child ended comes with its Exited event.
    vel_error_t getProcessExitCode(uint32_t pid);

    // For shut-down: ends every child still here and waits for them,
    // bounded. Each gets SIGTERM (unless terminateProcess asked it
    // already), SIGKILL once the grace period has passed, and up to a
    // second more to be reaped; one that is still there then (stuck in the
    // kernel) is logged and forgotten. Blocks the runtime's thread for that
    // long and fires no events: whoever listens is being taken down too.
    void endAll();
    // True from the spawn until the end has been confirmed.
    bool isRunning(uint32_t pid) const;
    // How many children have not had their end confirmed yet.
    size_t runningCount() const;
    // The grace between SIGTERM and SIGKILL, in ms (> 0); for the children
    // terminated from then on.
    void setTerminateGraceMs(int ms);
    int getTerminateGraceMs() const;

    void addListener(std::shared_ptr<Pelix::Listener<ProcessEvent>> listener) override;
    void removeListener(Pelix::Listener<ProcessEvent>* listener) override;
    uint32_t addListenerFn(Function fn) override;
    void removeListenerFn(uint32_t id) override;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management
