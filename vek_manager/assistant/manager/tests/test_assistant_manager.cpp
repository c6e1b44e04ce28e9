// The assistant manager on a runtime the test steps: its configuration, the
// components it builds and the order it drives them in, the engine
// component's running state, and the real engine started through the
// supervision.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "talvern/management/child_processes.h"
#include "talvern/management/packet_monitoring.h"
#include "talvern/management/process_executor.h"
#include "talvern/management/zid_ederuv.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"
#include "vek_manager/assistant/manager/assistant_manager.h"

namespace {

using namespace std::chrono_literals;
using Talvern::Management::ChildProcessState;
using Talvern::Management::Component;
using Talvern::Management::Components;
using Vek::Assistant::AudioConfig;
using Vek::Assistant::ChildProcessRole;
using Vek::Assistant::Manager;
using Vek::Assistant::ManagerConfig;
using Vek::Assistant::ProcessKind;
using Vek::Assistant::ProcessState;
using Vek::Assistant::Zaz;
namespace TM = Talvern::Management;

// The build passes the engine's full path in; engineConfig cuts it at the last slash to get the
// binaries folder.
const std::string kZazPath = VEK_ZAZ_PATH;

// Only the index flag is set and the name stays zeroed, which is the form updateEngineConfig
// accepts.
vel_interface_identifier_t byIndex(uint32_t index) {
    vel_interface_identifier_t id{};
    id.flags = VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
    id.index = index;
    return id;
}

// The identifier starts zeroed and at most size minus one bytes are copied, so the name stays
// terminated. The index is filled in without its flag, so code that skipped the flag test would
// let 77 through.
vel_interface_identifier_t byName(const char* name) {
    vel_interface_identifier_t id{};
    id.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID;
    std::strncpy(id.name, name, sizeof(id.name) - 1);
    id.index = 77;  // not valid, so not used
    return id;
}

uint16_t freeUdpPort() {
    return vek_test::unassigned_udp_port();
}

// --- Configuration --------------------------------------------------------------------------

TEST(ManagerConfig, XepCoresAreStoredAndLimitTheChannelsAndThreads) {
    // The rows sit on both sides of the limit: 64 channels pass and 65 fail. In the failing rows
    // the thread count stays 2, because setNumXepCores returns before it reaches the thread rule.
    struct Case {
        uint16_t tx, rx;
        uint32_t cores;
        vel_error_t result;
        uint32_t threads;
        const char* line;
    } cases[] = {
        {128, 128, 0, VEL_ERR_SUCCESS, 2, ""},  // no cores: no limits
        {64, 64, 1, VEL_ERR_SUCCESS, 1, ""},
        {64, 64, 2, VEL_ERR_SUCCESS, 2, ""},
        {65, 2, 4, VEL_ERR_INVALIDSTATE, 2, "txChannel count too high\n"},
        {2, 65, 4, VEL_ERR_INVALIDSTATE, 2, "rxChannel count too high\n"},
    };
    for (const Case& c : cases) {
        // A fresh object for each row: the one-core row lowers numProcessingThreads to 1, and no
        // setter raises it again for the next row.
        AudioConfig a;
        // The channels go in before the cores, since only setNumXepCores compares them with the
        // limit.
        a.setNumTxChannels(c.tx);
        a.setNumRxChannels(c.rx);
        testing::internal::CaptureStderr();
        EXPECT_EQ(a.setNumXepCores(c.cores), c.result) << c.tx << "/" << c.rx << " " << c.cores;
        // Rows that succeed expect an empty string, so an unwanted message fails the test as well.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(a.numXepCores, c.cores) << "stored before the check";
        EXPECT_EQ(a.numProcessingThreads, c.threads);
    }
}

TEST(ManagerConfig, EncodingsAppendTwentyFourBitsThenTheNamedOnes) {
    // Names that add nothing are "PCM24", as 24 is already in, and "float", which matches no
    // branch. The fourth row shows that an empty list does not even add 24.
    struct Case {
        std::vector<uint16_t> before;
        std::vector<std::string> names;
        std::vector<uint16_t> after;
    } cases[] = {
        {{}, {"PCM16", "PCM24", "PCM32"}, {24, 16, 32}},
        {{}, {"PCM32", "float", "PCM16"}, {24, 32, 16}},
        {{}, {}, {}},
        {{16}, {}, {16}},
        {{16}, {"PCM32"}, {16, 24, 32}},  // appended, not replaced
    };
    for (const Case& c : cases) {
        AudioConfig a;
        a.availableEncodings = c.before;
        a.setAvailableEncodings(c.names);
        EXPECT_EQ(a.availableEncodings, c.after);
    }
}

TEST(ManagerConfig, EveryRoleStartsEnabledAndHasItsName) {
    ManagerConfig c;
    EXPECT_TRUE(c.childProcesses.isEnabled(ChildProcessRole::Zaz));
    EXPECT_STREQ(toString(ChildProcessRole::Zaz), "Zaz");
    // The enumeration has a fixed underlying type, so casting 1 to it is well defined; the value
    // matches no case and reaches the return after the switch.
    EXPECT_STREQ(toString(static_cast<ChildProcessRole>(1)), "???");
    // With the map emptied, isEnabled finds no entry and answers false instead of inserting one.
    c.childProcesses.enabled.clear();
    EXPECT_FALSE(c.childProcesses.isEnabled(ChildProcessRole::Zaz));
}

TEST(EngineConfig, TakesEverySettingFromTheManagerConfigurationAtEachUpdate) {
    ManagerConfig c;
    c.logLevel = 5;
    c.platform.directories = {"/opt/bin", "/opt/etc", "/var/log/vek"};
    // The name-only identifier sits between the two valid ones, so index 5 must move up to
    // position 1; copying by position would show here.
    c.interfaces = {byIndex(3), byName("eth1"), byIndex(5)};
    c.audio.numTxChannels = 8;
    c.audio.tosVtp = 184;
    c.audio.audioBuffersName = "VekAudio";
    c.clock.port = 4445;
    TM::RarOvavar engine;
    Vek::Assistant::updateEngineConfig(c, engine);

    EXPECT_EQ(engine.getFriendlyName(), "zaz");
    ASSERT_EQ(engine.getInterfaceIndexCount(), 2u) << "only identifiers with a valid index";
    EXPECT_EQ(engine.getInterfaceIndex(0), 3u);
    EXPECT_EQ(engine.getInterfaceIndex(1), 5u);
    // Nothing in the manager configuration asks for the clock bridge; updateEngineConfig switches
    // it on regardless.
    EXPECT_TRUE(engine.getClockBridge());
    EXPECT_EQ(engine.getClockPort(), 4445);
    EXPECT_EQ(engine.getTosVtp(), 184);
    // The path is joined from the log directory and the fixed file name. With the timestamp
    // switched off it can be predicted, which the engine tests rely on when they look for the log.
    EXPECT_EQ(engine.getLogging().getFullPath(), "/var/log/vek/vek_zaz.log");
    EXPECT_EQ(engine.getLogging().getLogThreshold(), VEL_LOGLEVEL_INFO);

    // A later update replaces what the earlier one wrote.
    c.interfaces = {byIndex(9)};
    c.audio.numTxChannels = 2;
    c.platform.directories[2] = "/tmp/logs";
    Vek::Assistant::updateEngineConfig(c, engine);
    // One index, not three: the list is cleared before it is filled, otherwise 3 and 5 would still
    // stand before 9.
    ASSERT_EQ(engine.getInterfaceIndexCount(), 1u);
    EXPECT_EQ(engine.getInterfaceIndex(0), 9u);
    EXPECT_EQ(engine.getNumTxChannels(), 2);
    EXPECT_EQ(engine.getLogging().getFullPath(), "/tmp/logs/vek_zaz.log");
}

// --- The manager on a runtime ---------------------------------------------------------------

class ManagerTest : public ::testing::Test {
  protected:
    // The checks here are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    ManagerTest() {
        auto [err, rt] = Pelix::createEventLoopRuntime(loopEnv_.env(), false);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        runtime_ = rt;
        manager_ = std::make_unique<Manager>(*runtime_);
    }
    ~ManagerTest() override {
        // The manager goes first: it borrows the runtime, and its destructor still terminates
        // components on it. The reset also has to come before states_ is destroyed, because the
        // callback writes there.
        manager_.reset();
        runtime_->terminate();
    }

    // The loop turns only while a test steps it, so timers and child events wait until this is
    // called. Between calls a test sees just what the manager did synchronously.
    bool stepUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10000ms) {
        return vek_test::step_until([&] { runtime_->step(vel_utime{0, 10000}); }, cond, bound);
    }

    // Records every reported state in order, so a test can check repeated or missing reports as
    // well as the last value. The callback holds this fixture, which therefore has to outlive the
    // manager's components.
    vel_error_t initialise(const ManagerConfig& config) {
        return manager_->initialise(config, [this](ProcessKind kind, ProcessState state) {
            EXPECT_EQ(kind, ProcessKind::Zaz);
            states_.push_back(state);
        });
    }

    // Read in the container's own order, which is the order the manager drives the components in.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& c : manager_->getComponents().all()) {
            out.push_back(c->getId());
        }
        return out;
    }
    // Same order as ids(), so position n here belongs to the id at position n there.
    std::vector<Component::State> componentStates() const {
        std::vector<Component::State> out;
        for (const auto& c : manager_->getComponents().all()) {
            out.push_back(c->getState());
        }
        return out;
    }
    // Null when the engine role is disabled or the manager has no components, so childState may be
    // used only while the engine component exists and is initialised.
    std::shared_ptr<Zaz> zaz() const { return manager_->getComponents().find<Zaz>(Zaz::kId); }
    ChildProcessState childState() const { return zaz()->getChild()->getState(); }

    // A configuration that does not run anything: the binaries folder has
    // no engine.
    ManagerConfig idleConfig() const {
        ManagerConfig c;
        c.platform.directories = {dir_.at("nobin"), dir_.path(), dir_.path()};
        c.halvex.serverPort = halvexServer_.port();
        return c;
    }

    vek_test::TempDir dir_{"vek_assistant_mgr_"};
    // Where the control-and-monitoring client sends: a socket of the test's
    // own rather than the service's port, which may be another test's.
    vek_test::UdpPeer halvexServer_;
    vek_test::LogCapture log_{VEL_LOGLEVEL_INFO};
    // Takes its log from log_ and must be declared after it: members are built in this order and
    // destroyed in reverse.
    vek_test::LoopEnv loopEnv_{log_.log()};
    std::shared_ptr<Pelix::EventLoopRuntime> runtime_;
    std::unique_ptr<Manager> manager_;
    std::vector<ProcessState> states_;
};

// Walks one whole life cycle without a loop pass, so whatever is checked here happened inside the
// manager's own calls.
TEST_F(ManagerTest, BuildsItsComponentsAndDrivesThemInTheByteOrderOfTheirIds) {
    ASSERT_EQ(initialise(idleConfig()), VEL_ERR_SUCCESS);
    EXPECT_EQ(ids(), (std::vector<std::string>{"ChildProcesses", "HalvexClient", "IfStats",
                                               "PacketMonitoring", "ProcessExecutor", "Zaz",
                                               "ZidEderuv"}));
    EXPECT_EQ(componentStates(), std::vector<Component::State>(7, Component::Initialised));
    EXPECT_EQ(manager_->getComponents()
                  .find<TM::PacketMonitoring>(TM::PacketMonitoring::kId)
                  ->getSupportedPdpMonitoringFlags(),
              0x650u)
        << "interface statistics, signal presence and maximum latency are not sent";
    // idleConfig leaves this value at its default of 0, so the 184 was put into the manager's own
    // copy during initialise.
    EXPECT_EQ(manager_->getConfig().audio.tosVtp, 184) << "the audio packets' TOS";
    EXPECT_EQ(childState(), ChildProcessState::Idle);

    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    EXPECT_EQ(componentStates(), std::vector<Component::State>(7, Component::Running));
    // Starting only arms the child. As the test never steps the loop, the spawn is not attempted
    // before the stop below.
    EXPECT_EQ(childState(), ChildProcessState::Stopped) << "spawned by a timer, 1 ms later";

    manager_->stop();
    EXPECT_EQ(componentStates(), std::vector<Component::State>(7, Component::Initialised));
    EXPECT_EQ(childState(), ChildProcessState::Idle);
    // Idle to Stopped and back to Idle both count as not running, which is also the component's
    // first value, so checkChildProcessState returns before the callback.
    EXPECT_TRUE(states_.empty()) << "the engine never ran";

    manager_->terminate();
    EXPECT_TRUE(manager_->getComponents().empty());
    EXPECT_EQ(manager_->start(), VEL_ERR_INVALIDSTATE) << "nothing to start";
}

TEST_F(ManagerTest, ADisabledEngineRoleBuildsEveryOtherComponentAndStartsThem) {
    ManagerConfig c = idleConfig();
    // The entry is switched off, not erased; isEnabled treats both alike.
    c.childProcesses.enabled[ChildProcessRole::Zaz] = false;
    // The capture surrounds initialise because the components are built there, and with them the
    // line about the one left out.
    testing::internal::CaptureStderr();
    ASSERT_EQ(initialise(c), VEL_ERR_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nNOT creating zaz\n\n");
    EXPECT_EQ(ids(), (std::vector<std::string>{"ChildProcesses", "HalvexClient", "IfStats",
                                               "PacketMonitoring", "ProcessExecutor",
                                               "ZidEderuv"}));
    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    // Six instead of seven: the other components start without the engine component being in the
    // set.
    EXPECT_EQ(componentStates(), std::vector<Component::State>(6, Component::Running));
}

TEST_F(ManagerTest, StartStopsAtTheFirstComponentThatRefuses) {
    ASSERT_EQ(initialise(idleConfig()), VEL_ERR_SUCCESS);
    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    // A second start without a stop: the first component is running already.
    EXPECT_EQ(manager_->start(), VEL_ERR_INVALIDSTATE);

    // With the engine component stopped alone, a start still fails first, at
    // "ChildProcesses", and does not reach the engine after it.
    zaz()->stop();
    EXPECT_EQ(manager_->start(), VEL_ERR_INVALIDSTATE);
    // "ChildProcesses" sorts before "Zaz", so its refusal ends the pass; had the start gone on,
    // the engine component would be Running again.
    EXPECT_EQ(zaz()->getState(), Component::Initialised);
    EXPECT_EQ(childState(), ChildProcessState::Idle);
}

// Follows one failed spawn through checkChildProcessState: four child states fold into two values,
// and the owner hears only the changes between them.
TEST_F(ManagerTest, AnEngineThatCannotBeSpawnedCountsAsRunningOnlyWhileStarting) {
    ASSERT_EQ(initialise(idleConfig()), VEL_ERR_SUCCESS);
    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    // Idle -> Stopped gave nothing; Stopped -> Starting gives running, the
    // failed spawn (Starting -> Stopped) not running.
    ASSERT_TRUE(stepUntil([&] { return states_.size() == 2; }));
    EXPECT_EQ(states_, (std::vector<ProcessState>{ProcessState::Running, ProcessState::NotRunning}));
    EXPECT_EQ(childState(), ChildProcessState::Stopped) << "to be tried again in 5 s";
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE,
                         "checkChildProcessState: ZAZ state changed from Stopped to Starting"));
    // Exactly one failed attempt: the stepping ended at the second report, well before the next
    // try.
    EXPECT_EQ(log_.count("ZAZ state changed from Starting to Stopped"), 1u);

    // Stopping during the wait for the next try takes the child from Stopped to Idle. The last
    // report was already not running, so the count stays at 2.
    manager_->stop();
    EXPECT_EQ(childState(), ChildProcessState::Idle);
    EXPECT_EQ(states_.size(), 2u) << "Stopped -> Idle changes nothing";
}

TEST_F(ManagerTest, TheEngineComponentNeedsTheChildProcessSupervision) {
    // Built by hand, without a manager, so that the set it is initialised with can lack the
    // supervision.
    auto zaz = std::make_shared<Zaz>(*runtime_, ManagerConfig{});
    Components set;
    set.add(zaz);
    // The set holds only the component itself, so its search for the supervision finds nothing and
    // _initialise gives up before making a child.
    EXPECT_EQ(zaz->initialise(set), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(zaz->getState(), Component::Allocated);
    EXPECT_EQ(zaz->getChild(), nullptr);
}

TEST_F(ManagerTest, TerminateEndsTheChildAndANewInitialiseStartsAfresh) {
    ASSERT_EQ(initialise(idleConfig()), VEL_ERR_SUCCESS);
    // This reference keeps the child alive after the component and the supervision let go of it,
    // so its final state can still be read.
    std::shared_ptr<TM::ChildProcess> child = zaz()->getChild();
    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    manager_->terminate();
    EXPECT_EQ(child->getState(), ChildProcessState::Ended);

    // Initialising a manager that still has components replaces them too.
    ASSERT_EQ(initialise(idleConfig()), VEL_ERR_SUCCESS);
    std::shared_ptr<Zaz> first = zaz();
    ASSERT_EQ(initialise(idleConfig()), VEL_ERR_SUCCESS);
    // Holding the old component in first also keeps its address in use, so a different pointer
    // really means a different object.
    EXPECT_NE(zaz(), first);
    EXPECT_EQ(first->getState(), Component::Allocated);
    EXPECT_EQ(childState(), ChildProcessState::Idle);
}

// --- The real engine ------------------------------------------------------------------------

// The engine on the loopback interface, with the settings the service
// gives it, but ports and a segment of the test's own.
class ManagerEngineTest : public ManagerTest {
  protected:
    ManagerConfig engineConfig() const {
        ManagerConfig c;
        c.halvex.serverPort = halvexServer_.port();
        c.logLevel = VEL_LOGLEVEL_INFO;
        // Everything before the last slash, so "/a/b/vek_zaz" gives "/a/b"; the manager supplies
        // the file name itself.
        c.platform.directories = {kZazPath.substr(0, kZazPath.rfind('/')), dir_.path(),
                                  dir_.path()};
        // The interface is looked up by index because updateEngineConfig passes on no identifier
        // that carries only a name.
        c.interfaces = {byIndex(if_nametoindex("lo"))};
        c.audio.numTxChannels = 2;
        c.audio.numRxChannels = 2;
        c.audio.vevaPort = freeUdpPort();
        c.audio.vevaEventsDescriptor = "0";
        c.clock.port = freeUdpPort();
        // 64 samples times 750 ticks is 48000 samples a buffer, the same product as the defaults
        // of 16 and 3000.
        c.audio.samplesPerTick = 64;
        c.audio.ticksPerBuffer = 750;
        c.audio.threadIntervalUs = 600;
        // Starting from an empty list, this yields 24, 16, 32.
        c.audio.setAvailableEncodings({"PCM16", "PCM24", "PCM32"});
        c.audio.availableSampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
        // The process id keeps the buffers of test processes running at the same time apart.
        c.audio.audioBuffersName = "vek_assistant_" + std::to_string(getpid());
        c.audio.rxLatencyMaxMs = 500;
        c.audio.silenceDelayMs = 500;
        c.audio.txFppMin = 32;
        c.audio.txFppMax = 128;
        return c;
    }

    // The process id belongs to the concrete child class, hence the cast. 0 stands for any other
    // kind of child, and the callers check for it before they use the value.
    uint32_t enginePid() const {
        auto child = std::dynamic_pointer_cast<TM::DefaultChildProcess>(zaz()->getChild());
        return child != nullptr ? child->getProcessId() : 0;
    }
    // Asks the manager's executor, so it works only while the manager has components; after
    // terminate a test has to ask the system instead.
    bool engineProcessRunning(uint32_t pid) const {
        return manager_->getComponents()
            .find<TM::ProcessExecutor>(TM::ProcessExecutor::kId)
            ->isRunning(pid);
    }
    // The engine answers its control client with its channel counts.
    bool engineHasChannels(uint16_t tx, uint16_t rx) {
        auto client = manager_->getComponents().find<TM::ZidEderuv>(TM::ZidEderuv::kId);
        uint8_t txBytes[64], rxBytes[64];
        // The counts go in as the room in the arrays and come back as the engine's channel counts.
        // A failed call gives false, so callers poll this through stepUntil.
        uint16_t txCount = sizeof txBytes, rxCount = sizeof rxBytes;
        return client->getSignalPresence(txBytes, &txCount, rxBytes, &rxCount) ==
                   VEL_ERR_SUCCESS &&
               txCount == tx && rxCount == rx;
    }
};

TEST_F(ManagerEngineTest, StartsTheRealEngineAndStartsItAgainWithTheConfigurationChanged) {
    ASSERT_EQ(initialise(engineConfig()), VEL_ERR_SUCCESS);
    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    // Running as soon as it is spawned; the child is Running once the
    // engine's keepalive client has been heard.
    ASSERT_TRUE(stepUntil([&] { return childState() == ChildProcessState::Running; }, 20000ms))
        << "the engine did not keep alive; its log: " << dir_.at("vek_zaz.log");
    // One report although the child changed state twice: Starting and Running are both live, so
    // the second change is swallowed.
    EXPECT_EQ(states_, std::vector<ProcessState>{ProcessState::Running});
    EXPECT_EQ(zaz()->getProcessState(), ProcessState::Running);
    EXPECT_TRUE(stepUntil([&] { return engineHasChannels(2, 2); }))
        << "the control client reaches the engine on its VEVA port";
    struct stat st;
    EXPECT_EQ(stat(dir_.at("vek_zaz.log").c_str(), &st), 0) << "the engine's log in the log folder";

    // Noted before the stop, because the test needs this id afterwards to follow the process to
    // its end.
    const uint32_t pid = enginePid();
    ASSERT_NE(pid, 0u);
    manager_->stop();
    // The report comes from the stop itself, without a loop pass, and so may precede the real end
    // of the process; the wait below covers that gap.
    EXPECT_EQ(states_, (std::vector<ProcessState>{ProcessState::Running, ProcessState::NotRunning}));
    ASSERT_TRUE(stepUntil([&] { return !engineProcessRunning(pid); }))
        << "the engine ended and was reaped";

    // What the owner changes between starts counts at the next start.
    manager_->getConfig().audio.numRxChannels = 4;
    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(stepUntil([&] { return childState() == ChildProcessState::Running; }, 20000ms));
    // Only the engine's own answer proves that the new count reached the second process; the check
    // after it looks at the component's copy.
    EXPECT_TRUE(stepUntil([&] { return engineHasChannels(2, 4); }));
    EXPECT_EQ(zaz()->getProcessConfig()->getNumRxChannels(), 4);

    // The restart made a new process, so the earlier id is of no use for this wait.
    const uint32_t second = enginePid();
    manager_->stop();
    ASSERT_TRUE(stepUntil([&] { return !engineProcessRunning(second); }));
    manager_->terminate();
}

TEST_F(ManagerEngineTest, TerminateWaitsForTheEngineItSignalled) {
    ASSERT_EQ(initialise(engineConfig()), VEL_ERR_SUCCESS);
    ASSERT_EQ(manager_->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(stepUntil([&] { return childState() == ChildProcessState::Running; }, 20000ms))
        << "the engine did not keep alive; its log: " << dir_.at("vek_zaz.log");
    const auto pid = static_cast<pid_t>(enginePid());
    // 0 must be ruled out: kill with process id 0 addresses the caller's whole process group and
    // would succeed below.
    ASSERT_GT(pid, 0);
    // No loop pass between the stop's SIGTERM and the end: the wait is the
    // manager's own.
    const auto t0 = std::chrono::steady_clock::now();
    manager_->terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still exists, so a
    // failure means the engine has ended and been reaped.
    EXPECT_NE(kill(pid, 0), 0) << "the engine outlived the manager, or was left a zombie";
    // ESRCH means no such process; a process that exists but may not be signalled would give
    // EPERM.
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
