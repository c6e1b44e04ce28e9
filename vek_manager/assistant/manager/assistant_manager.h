// The assistant manager: runs the audio engine vek_zaz for the service.
// From one ManagerConfig it builds the process-supervision components on
// the service's runtime (the process executor, the child-process
// supervision, the interface statistics, the control-and-monitoring
// client, the engine's control client and the packet monitoring) and its
// own engine component
// (zaz_component.h), initialises them, and starts and stops them as one
// group, every phase in the byte order of the component ids
// (Talvern::Management::Components). The engine's running state reaches the
// owner through the callback given to initialise.
//
//   manager_config.h   ManagerConfig and its parts, with their defaults
//   zaz_component.h    the engine component, ProcessKind and ProcessState
//
// Ownership: the manager owns its copy of the configuration, the process
// paths and every component it made, from initialise to terminate (or its
// destruction, which terminates). Its owner holds the manager; the runtime
// is borrowed and must outlive it.
//
// Threads: everything on the runtime's thread, the service's main loop:
// the owner's calls, the supervision's events and the callback. Nothing is
// locked here.
#pragma once

#include <memory>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_error.h"
#include "talvern/management/component.h"
#include "vek_manager/assistant/manager/manager_config.h"
#include "vek_manager/assistant/manager/zaz_component.h"

namespace Vek::Assistant {

class Manager {
  public:
    // The file the engine is started from, in the binaries folder.
    static constexpr const char* kEngineBinary = "vek_zaz";

    explicit Manager(Pelix::Runtime& runtime);
    virtual ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Copies the configuration, makes the components afresh (a manager that
    // has components terminates them first) and initialises them in id
    // order. At the first failure: a line on standard error naming the
    // component, and its code; the components made so far stay until
    // terminate.
    virtual vel_error_t initialise(const ManagerConfig& config, ProcessStateChangedFn fn);
    // Stops, terminates and releases every component; the engine it
    // started is waited for, a few seconds at most (the executor's grace
    // period, then SIGKILL), so that none outlives the manager.
    virtual void terminate();
    // Starts the components in id order and stops at the first failure,
    // whose code it returns (those started stay started). INVALIDSTATE
    // before initialise.
    virtual vel_error_t start();
    // Stops every component, in id order. The engine is only asked to end:
    // processesRunning says when it has.
    virtual void stop();
    // True while a process the manager started has not been seen to end.
    virtual bool processesRunning() const;
    virtual Pelix::Runtime& getRuntime() const;
    // The manager's own copy: what is changed here counts from the engine
    // component's next start.
    virtual ManagerConfig& getConfig();

    // The components, for diagnostics and tests.
    const Talvern::Management::Components& getComponents() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Vek::Assistant
