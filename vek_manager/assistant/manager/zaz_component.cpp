/*
 * Runs the audio engine as one supervised child process. Initialising registers the engine's
 * process configuration with the child-process supervision and listens to the child that comes
 * back; each start rewrites that configuration from the manager's and then starts the child. The
 * child's state changes come in through the listener, are reduced to running or not running, and
 * reach the owner's callback only when that value changes. Terminating undoes the registration,
 * and a start without a child is refused.
 */
#include "vek_manager/assistant/manager/zaz_component.h"

#include <utility>

#include "lib_pelix_cpp/base/pelix_listener.h"
#include "platform/vel_log.h"

namespace Vek::Assistant {

namespace TM = Talvern::Management;

// Writes into an object that is used again at every start, so each setting has to be assigned or
// cleared; one that is skipped would keep its value from the start before.
void updateEngineConfig(const ManagerConfig& config, TM::RarOvavar& engine) {
    const AudioConfig& audio = config.audio;
    engine.setOwnConsole(config.platform.ownConsole);
    engine.setFriendlyName("zaz");

    TM::ProcessLogging logging;
    logging.setFileName("vek_zaz");
    logging.setLogThreshold(static_cast<vel_loglevel>(config.logLevel));
    logging.setTimestampInName(false);
    logging.setDirectory(config.platform.directory(TM::DirectoryType::Log));
    engine.setLogging(logging);

    // Indices are appended one by one, so without this a second start would add its interfaces to
    // those of the first.
    engine.clearInterfaceIndices();
    for (const vel_interface_identifier_t& id : config.interfaces) {
        if ((id.flags & VEL_INTERFACE_IDENTIFIER_INDEX_VALID) != 0) {
            engine.addInterfaceIndex(id.index);
        }
    }
    engine.setNumXepCores(audio.numXepCores);
    engine.setNumProcessingThreads(audio.numProcessingThreads);
    engine.setVevaPort(audio.vevaPort);
    engine.setVevaEventDescriptor(audio.vevaEventsDescriptor);
    engine.setClockPort(config.clock.port);
    engine.setNumTxChannels(audio.numTxChannels);
    engine.setNumRxChannels(audio.numRxChannels);
    engine.setSamplesPerTick(audio.samplesPerTick);
    engine.setTicksPerBuffer(audio.ticksPerBuffer);
    engine.setThreadIntervalUs(audio.threadIntervalUs);
    engine.setSampleRate(audio.sampleRate);
    engine.setAvailableSamplerates(audio.availableSampleRates);
    engine.setTimingMode(audio.timingMode);
    engine.setAvailableEncodings(audio.availableEncodings);
    engine.setTosVtp(audio.tosVtp);
    engine.audioBuffersName = audio.audioBuffersName;
    engine.timingObjectName = audio.timingObjectName;
    engine.txThrottlePps = audio.txThrottlePps;
    // The service always runs the engine with its clock bridge.
    engine.clockBridge = true;
    engine.setRxLatencyMaxMs(audio.rxLatencyMaxMs);
    engine.setDisableSilence(audio.disableSilence);
    engine.setSilenceDelayMs(audio.silenceDelayMs);
    engine.setDisableRxLoopback(audio.disableRxLoopback);
    engine.setTxFppMin(audio.txFppMin);
    engine.setTxFppMax(audio.txFppMax);
}

// Holds the component's state and does its work. The child is set only between a successful
// _initialise and _terminate, and the other methods test it for null.
class Zaz::Impl : public TM::AbstractPimplComponent::BaseImpl {
  public:
    Impl(Pelix::Runtime& runtime, const ManagerConfig& config)
        : BaseImpl(runtime), config_(config) {}

    // Dispatch in a destructor stops at the class being destroyed, so the base could no longer
    // reach this _terminate. Running it a second time does nothing, since it leaves its pointers
    // null.
    ~Impl() override { _terminate(); }

    vel_error_t _initialise(const TM::Components& components) override {
        childProcesses_ = components.find<TM::ChildProcesses>(TM::ChildProcesses::kId);
        if (childProcesses_ == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        // The supervision gets the same configuration object that _start later rewrites, so new
        // settings reach the child without registering it again.
        auto [err, child] = childProcesses_->add(engine_);
        if (err != VEL_ERR_SUCCESS) {
            child_.reset();
            return err;
        }
        child_ = child;
        // The listener lives as long as this implementation: the child holds
        // it weakly, so an event after _terminate reaches nobody.
        listener_ = std::make_shared<Pelix::FunctionListener<TM::ChildProcessEvent>>(
            [this](const TM::ChildProcessEvent& e) {
                if (e.type == TM::ChildProcessEvent::StateChanged) {
                    checkChildProcessState(e.oldState, e.newState);
                }
            });
        child_->addListener(listener_);
        return VEL_ERR_SUCCESS;
    }

    void _terminate() override {
        // The listener is detached before the child is removed, so the change to Ended that the
        // removal causes is not reported.
        if (child_ != nullptr && listener_ != nullptr) {
            child_->removeListener(listener_.get());
        }
        listener_.reset();
        if (childProcesses_ != nullptr && child_ != nullptr) {
            childProcesses_->remove(child_->getId());
        }
        child_.reset();
        childProcesses_.reset();
    }

    vel_error_t _start() override {
        if (child_ == nullptr) {
            return VEL_ERR_INVALIDSTATE;
        }
        // Has to come before the child's start, so that the process is launched with what the
        // owner has changed since the last one.
        updateEngineConfig(config_, *engine_);
        return child_->start();
    }

    void _stop() override {
        if (child_ != nullptr) {
            child_->stop();
        }
    }

    void checkChildProcessState(TM::ChildProcessState oldState, TM::ChildProcessState newState) {
        if (oldState == newState) {
            return;
        }
        vel_env* env = getRuntime().getEnv();
        vel_log(env != nullptr ? env->log : nullptr, VEL_LOGLEVEL_NOTICE,
                "%s: ZAZ state changed from %s to %s\n", "checkChildProcessState",
                TM::toString(oldState), TM::toString(newState));
        // Starting already counts as running, so a spawn that fails reports running and then not
        // running.
        const bool live =
            newState == TM::ChildProcessState::Starting || newState == TM::ChildProcessState::Running;
        const ProcessState now = live ? ProcessState::Running : ProcessState::NotRunning;
        if (now == running_) {
            return;
        }
        // Stored before the callback runs, so a callback that asks getProcessState gets the new
        // value.
        running_ = now;
        if (fn_) {
            fn_(ProcessKind::Zaz, now);
        }
    }

    // A reference, so the owner's edits are seen at the next start; the configuration has to
    // outlive this object.
    const ManagerConfig& config_;
    const std::shared_ptr<TM::RarOvavar> engine_ = std::make_shared<TM::RarOvavar>();
    std::shared_ptr<TM::ChildProcesses> childProcesses_;
    std::shared_ptr<TM::ChildProcess> child_;
    std::shared_ptr<Pelix::FunctionListener<TM::ChildProcessEvent>> listener_;
    ProcessState running_ = ProcessState::NotRunning;
    ProcessStateChangedFn fn_;
};

Zaz::Zaz(Pelix::Runtime& runtime, const ManagerConfig& config)
    : AbstractPimplComponent(kId, std::make_shared<Impl>(runtime, config)),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

Zaz::~Zaz() = default;

// Set this before starting: changes that happen without a callback are not reported afterwards. An
// empty function is allowed and turns the reports off.
void Zaz::setProcessStateChangedFn(ProcessStateChangedFn fn) {
    impl_->fn_ = std::move(fn);
}

std::shared_ptr<const TM::RarOvavar> Zaz::getProcessConfig() const {
    return impl_->engine_;
}

// Null before a successful initialise and again after terminate.
std::shared_ptr<TM::ChildProcess> Zaz::getChild() const {
    return impl_->child_;
}

ProcessState Zaz::getProcessState() const {
    return impl_->running_;
}

}  // namespace Vek::Assistant
