#include "vek_manager/assistant/manager/assistant_manager.h"

#include <string>
#include <utility>

#include "platform/vel_print.h"
#include "platform/vel_time.h"
#include "talvern/management/child_processes.h"
#include "talvern/management/halvex_client_component.h"
#include "talvern/management/if_stats.h"
#include "talvern/management/packet_monitoring.h"
#include "talvern/management/process_config.h"
#include "talvern/management/process_executor.h"
#include "talvern/management/zid_ederuv.h"

namespace Vek::Assistant {

namespace TM = Talvern::Management;

namespace {

// The engine's packets are marked for expedited forwarding (DSCP 46).
constexpr uint8_t kAudioTos = 184;
constexpr uint32_t kHalvexMessageTypes = 30;
// The monitoring kinds the service does not send: interface statistics,
// signal presence and the receive flows' maximum latency (bits 0 to 3; bit
// 8 is cleared too, though it names no kind).
constexpr uint32_t kUnmonitoredKinds = 0x10F;

}  // namespace

class Manager::Impl {
  public:
    explicit Impl(Pelix::Runtime& runtime) : runtime_(runtime) {}

    vel_error_t initialise(const ManagerConfig& config, ProcessStateChangedFn fn) {
        if (!components_.empty()) {
            terminate();
        }
        config_ = config;
        fn_ = std::move(fn);
        for (TM::DirectoryType type :
             {TM::DirectoryType::Binary, TM::DirectoryType::Config, TM::DirectoryType::Log}) {
            paths_.setDirectory(type, config_.platform.directory(type));
        }
        paths_.setBinary(TM::ProcessType::Zaz, kEngineBinary);
        createComponents();

        std::string failed;
        const vel_error_t err = components_.initialiseAll(&failed);
        if (err != VEL_ERR_SUCCESS) {
            vel_print(VEL_PRINT_STDERR, "Error initialising component '%s': %s\n", failed.c_str(),
                      vel_error_get_name(err));
        }
        return err;
    }

    void terminate() {
        components_.stopAll();
        components_.terminateAll();
        // Stopping only asked the engine to end; the executor would forget
        // it when it goes, and an engine that ignores SIGTERM would then
        // never be killed nor reaped.
        if (auto executor = components_.find<TM::ProcessExecutor>(TM::ProcessExecutor::kId)) {
            executor->endAll();
        }
        components_.clear();
    }

    vel_error_t start() {
        if (components_.empty()) {
            return VEL_ERR_INVALIDSTATE;
        }
        return components_.startAll();
    }

    void stop() { components_.stopAll(); }

    Pelix::Runtime& runtime_;
    TM::ProcessPaths paths_;
    // Declared before the components: the engine component reads it until
    // it goes.
    ManagerConfig config_;
    ProcessStateChangedFn fn_;
    TM::Components components_;

  private:
    void createComponents() {
        components_.add(std::make_shared<TM::ProcessExecutor>(runtime_));
        components_.add(std::make_shared<TM::ChildProcesses>(runtime_, paths_));
        components_.add(std::make_shared<TM::IfStats>(runtime_));
        config_.audio.tosVtp = kAudioTos;
        if (config_.childProcesses.isEnabled(ChildProcessRole::Zaz)) {
            auto zaz = std::make_shared<Zaz>(runtime_, config_);
            zaz->setProcessStateChangedFn(fn_);
            components_.add(zaz);
        } else {
            vel_print(VEL_PRINT_STDERR, "\nNOT creating zaz\n\n");
        }
        // The control-and-monitoring client, the engine's control client and
        // the packet monitoring take their settings now; later overrides do
        // not reach them.
        auto halvex = std::make_shared<TM::HalvexClient>(runtime_);
        halvex->setServerPort(config_.halvex.serverPort);
        halvex->setNumMessageTypes(kHalvexMessageTypes);
        components_.add(halvex);
        auto engineClient = std::make_shared<TM::ZidEderuv>(runtime_);
        engineClient->setPort(config_.audio.vevaPort);
        components_.add(engineClient);
        auto monitoring = std::make_shared<TM::PacketMonitoring>(runtime_);
        monitoring->setSamplerate(config_.audio.sampleRate);
        uint64_t hostRate = 0;
        if (vel_monotonic_counter_get_rate(&hostRate) == VEL_ERR_SUCCESS) {
            monitoring->setHostRate(static_cast<uint32_t>(hostRate));
        }
        monitoring->setSupportedPdpMonitoringFlags(monitoring->getSupportedPdpMonitoringFlags() &
                                                   ~kUnmonitoredKinds);
        components_.add(monitoring);
    }
};

Manager::Manager(Pelix::Runtime& runtime) : impl_(std::make_unique<Impl>(runtime)) {}

Manager::~Manager() {
    impl_->terminate();
}

vel_error_t Manager::initialise(const ManagerConfig& config, ProcessStateChangedFn fn) {
    return impl_->initialise(config, std::move(fn));
}

void Manager::terminate() {
    impl_->terminate();
}

vel_error_t Manager::start() {
    return impl_->start();
}

void Manager::stop() {
    impl_->stop();
}

bool Manager::processesRunning() const {
    auto executor = impl_->components_.find<TM::ProcessExecutor>(TM::ProcessExecutor::kId);
    return executor && executor->runningCount() != 0;
}

Pelix::Runtime& Manager::getRuntime() const {
    return impl_->runtime_;
}

ManagerConfig& Manager::getConfig() {
    return impl_->config_;
}

const TM::Components& Manager::getComponents() const {
    return impl_->components_;
}

}  // namespace Vek::Assistant
