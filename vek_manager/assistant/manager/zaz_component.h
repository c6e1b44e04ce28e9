// The engine component: the audio engine vek_zaz as one child of the
// child-process supervision. At every start it writes the manager's
// configuration, as it stands then, into the engine's process
// configuration (so overrides made between starts count), and starts the
// child; it tells its owner when the engine begins or stops running, the
// engine counting as running while its child is Starting or Running.
//
// Ownership: the component owns the engine's process configuration and,
// from initialise to terminate, holds the ChildProcesses component it found
// and the child that component made. It borrows the manager's
// configuration, which outlives it.
//
// Threads: the runtime's thread only, as every component; the state
// callback runs there, from the supervision's events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "talvern/management/child_processes.h"
#include "talvern/management/component.h"
#include "talvern/management/rar_ovavar.h"
#include "vek_manager/assistant/manager/manager_config.h"

namespace Vek::Assistant {

enum class ProcessKind : uint32_t {
    Zaz = 0,
};

enum class ProcessState : uint32_t {
    NotRunning = 0,
    Running = 1,
};

using ProcessStateChangedFn = std::function<void(ProcessKind, ProcessState)>;

// Writes what the manager's configuration says into the engine's process
// configuration; every setting is written, so nothing of an earlier start
// is left behind.
void updateEngineConfig(const ManagerConfig& config, Talvern::Management::RarOvavar& engine);

class Zaz : public Talvern::Management::AbstractPimplComponent {
  public:
    static constexpr const char* kId = "Zaz";

    class Impl;

    Zaz(Pelix::Runtime& runtime, const ManagerConfig& config);
    ~Zaz() override;

    // Called on every change of the running state; empty: nobody is told.
    void setProcessStateChangedFn(ProcessStateChangedFn fn);

    // The engine's process configuration as the last start wrote it.
    std::shared_ptr<const Talvern::Management::RarOvavar> getProcessConfig() const;
    // Null outside initialise .. terminate.
    std::shared_ptr<Talvern::Management::ChildProcess> getChild() const;
    ProcessState getProcessState() const;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Vek::Assistant
