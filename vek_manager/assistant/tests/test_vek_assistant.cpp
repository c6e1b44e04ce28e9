// The assistant bridge on a runtime the test steps, against a real
// websocket server standing in for the driver side, and with the real
// engine started through the manager.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"
#include "talvern/management/child_processes.h"
#include "talvern/management/halvex_client_component.h"
#include "talvern/management/process_executor.h"
#include "vek_manager/assistant/vek_assistant.h"
#include "vek_manager/assistant/vek_assistant_internal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vek_test::DriverSide;
namespace VA = Vek::Assistant;
namespace TM = Talvern::Management;

// Drives the assistant's C interface through its life cycle, the link to the driver side and
// engine starts, on a loop that runs when a test steps it. BridgeTest prepares the runtime and the
// options, and make() then creates and initialises a handle whose link aims at a chosen port. Seen
// is the handle's user context and collects the states that the callbacks read. The link works on
// its own I/O thread, so its status can change between steps, but the callbacks that report it
// come with a step. Tests therefore use stepUntil for callbacks and may use a plain wait for the
// status.
const std::string kZazPath = VEK_ZAZ_PATH;

// A TCP port on 127.0.0.1 that nobody listens on while this lives: bound
// and never listening, so a connection to it is refused and no other
// server can take the port meanwhile.
class RefusingTcpPort {
  public:
    // The address is zeroed, so the port asked for is 0 and the kernel picks a free one, which
    // getsockname reads back. The checks are EXPECT because the fatal ASSERT macros cannot be used
    // in a constructor.
    RefusingTcpPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
    }
    ~RefusingTcpPort() { close(fd_); }
    // A copy would close the same descriptor a second time.
    RefusingTcpPort(const RefusingTcpPort&) = delete;
    RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_;
    uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago, for a
// server that the test starts there later.
uint16_t freeTcpPort() {
    // The temporary lives until the end of this statement, so the port number is copied out first
    // and the port is free again when the caller gets it.
    return RefusingTcpPort().port();
}

uint16_t freeUdpPort() {
    return vek_test::unassigned_udp_port();
}

// What the callbacks saw; the user context of the handle.
struct Seen {
    // Must be set before the callbacks are registered, as both of them query the handle through
    // it.
    vek_assistant* assistant = nullptr;
    std::vector<uint32_t> driverStatuses;  // read inside each driver-status callback
    std::vector<uint32_t> processStates;

    // The call carries no status, so the current one is asked for. Two queued reports that run in
    // the same step may thus store the same value twice, which the test of link changes relies on.
    static void driver(void* user) {
        auto* s = static_cast<Seen*>(user);
        s->driverStatuses.push_back(vek_assistant_driver_get_status(s->assistant));
    }
    static void process(void* user) {
        auto* s = static_cast<Seen*>(user);
        // Kind 0 is ProcessKind::Zaz, the engine.
        s->processStates.push_back(vek_assistant_process_get_state(s->assistant, 0));
    }
};

// Reads fixture text, and counts how often it was asked.
class FixtureReport : public Vek::Ethernet::EthernetReportSource {
  public:
    // The counter is borrowed and has to live as long as an engine start can still call read().
    FixtureReport(std::string text, int* reads) : text_(std::move(text)), reads_(reads) {}
    bool read(std::string& report) override {
        // Counted before the outcome is known, so a failed read counts too. Empty text stands for
        // a source that has no report.
        ++*reads_;
        report = text_;
        return !text_.empty();
    }

  private:
    std::string text_;
    int* reads_;
};

// Makes a report with one complete entry. The arguments are pasted in without escaping, so they
// must not contain quotes or backslashes.
std::string reportOf(const std::string& name, const std::string& bus, const std::string& driver) {
    return R"({"SPEthernetDataType":[{"spethernet_BSD_Device_Name":")" + name +
           R"(","spethernet_bus":")" + bus + R"(","spethernet_driver":")" + driver + R"("}]})";
}

// Base of the tests that can do without a driver side. The order of the members matters: the loop
// environment takes the log capture's logger and the runtime is made from that environment, so
// each is declared after what it uses and destroyed before it.
class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest() {
        auto [err, rt] = Pelix::createEventLoopRuntime(loopEnv_.env(), false);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        runtime_ = rt;
        // Zeroed first, so the fields that are not filled below have a known value.
        std::memset(&config_, 0, sizeof config_);
        // No engine is placed in this folder, so a start finds no binary unless the test names
        // another folder before make(), as RunsTheRealEngine does.
        std::snprintf(config_.binaries_folder, sizeof config_.binaries_folder, "%s",
                      dir_.at("bin").c_str());
        std::snprintf(config_.config_folder, sizeof config_.config_folder, "%s",
                      dir_.at("etc").c_str());
        std::snprintf(config_.log_folder, sizeof config_.log_folder, "%s", dir_.c_str());
        config_.log_level = VEL_LOGLEVEL_INFO;
        // The defaults come first and the device is filled over them. The count must be 1, the
        // number a start accepts.
        vek_assistant_init_driver_options(&driver_);
        driver_.device_count = 1;
        std::snprintf(driver_.device.name, sizeof driver_.device.name, "Vek Audio");
        std::snprintf(driver_.device.uid, sizeof driver_.device.uid, "vek-audio-uid");
        driver_.device.sample_rate = 48000;
        // The channel counts differ, so a mix-up of the two directions would show in the request
        // that StartsAndStopsTheDriversDevice examines.
        driver_.device.tx_channels = 8;
        driver_.device.rx_channels = 6;
        driver_.device.samples_per_buffer = 64;
        driver_.device.latency_ms = 4;
        driver_.device.is_default = 1;
    }
    ~BridgeTest() override {
        // The handle goes before its runtime is terminated. It is still null when a test was
        // skipped or never made one, which delete accepts. The log is examined last, so lines
        // written during the shutdown are covered as well.
        vek_assistant_delete(assistant_);
        runtime_->terminate();
        // The logger has no lock: the link's I/O thread must hand its lines
        // to the loop.
        for (const std::string& line : log_.lines_written_off(owner_)) {
            ADD_FAILURE() << "logged on another thread than the stepping one: " << line;
        }
    }

    // A handle whose link aims at port, initialised, with both callbacks.
    void make(uint16_t port) {
        ASSERT_EQ(vek_assistant_new_for_target(loopEnv_.env(), runtime_.get(), &seen_,
                                               VA::WebSocketTarget{"127.0.0.1", port, false, ""},
                                               &assistant_),
                  VEL_ERR_SUCCESS);
        // The handle exists only from here on, and the callbacks registered below read it from
        // seen_.
        seen_.assistant = assistant_;
        ASSERT_EQ(vek_assistant_initialise(assistant_, &config_), VEL_ERR_SUCCESS);
        // The control-and-monitoring client is made with the service's port,
        // which may be another test's server; it takes the test's own socket
        // at the engine start.
        auto halvex = vek_assistant_get_manager(assistant_)->getComponents().find<TM::HalvexClient>(
            TM::HalvexClient::kId);
        ASSERT_NE(halvex, nullptr);
        ASSERT_EQ(halvex->setServerPort(halvexServer_.port()), VEL_ERR_SUCCESS);
        // Driver reports come with a step and none has run since the initialise, so a connection
        // the link made in the meantime is still seen.
        vek_assistant_driver_set_status_changed_cb(assistant_, &Seen::driver);
        vek_assistant_process_set_state_changed_cb(assistant_, &Seen::process);
    }
    void connectTo(const DriverSide& server) {
        // The server has to be listening on its port already, or the first attempts fail and have
        // to be repeated.
        make(server.port());
        // Until the service has been told, not only until the status is set.
        ASSERT_TRUE(stepUntil([&] {
            // An empty list is ruled out first, as back() needs an element. The last status is
            // examined and not the first, so failed attempts before the connection do no harm.
            return !seen_.driverStatuses.empty() &&
                   seen_.driverStatuses.back() == VEK_ASSISTANT_DRIVER_STATUS_CONNECTED;
        }));
    }

    // Steps the loop while it waits. A wait without steps, such as vek_test::wait_until with a
    // bare condition, leaves the queued callbacks where they are.
    bool stepUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5000ms) {
        return vek_test::step_until([&] { runtime_->step(vel_utime{0, 10000}); }, cond, bound);
    }
    // Gives the live configuration, so tests also write to it. Changes have to come after make()
    // and before the engine start that should use them; another initialise after a terminate sets
    // the values afresh.
    VA::ManagerConfig& managerConfig() { return vek_assistant_get_manager(assistant_)->getConfig(); }

    // The requests the server received, parsed.
    static std::vector<Json::Value> received(DriverSide& server) {
        std::vector<Json::Value> out;
        for (const std::string& e : server.events("RECV ")) {
            Json::Value v;
            // The prefix "RECV " has five characters, so substr(5) is the JSON text. A text that
            // does not parse is reported but still takes its place in the list, which keeps the
            // indexes equal to the order of the requests.
            EXPECT_TRUE(JsonUtils::JsonCppParser::JsonParse(e.substr(5), v)) << e;
            out.push_back(v);
        }
        return out;
    }

    vek_test::TempDir dir_{"vek_assistant_"};
    vek_test::LogCapture log_{VEL_LOGLEVEL_INFO};
    // The thread that builds the fixture is also the one that steps the loop; the destructor
    // compares the log's writers with it.
    std::thread::id owner_ = std::this_thread::get_id();
    vek_test::LoopEnv loopEnv_{log_.log()};
    std::shared_ptr<Pelix::EventLoopRuntime> runtime_;
    // Kept for the whole test, because a second initialise passes it again.
    vek_assistant_config config_;
    vek_assistant_driver_options driver_;
    vek_test::UdpPeer halvexServer_;
    // Holds its port for the whole test, so a link aimed at it cannot reach another test's server.
    RefusingTcpPort noDriverSide_;
    vek_assistant* assistant_ = nullptr;
    // Given to the handle as user context. The destructor's body deletes the handle before this
    // member is destroyed.
    Seen seen_;
};

// For tests that need a websocket server, which runs in Python. The skip stands in SetUp because
// gtest then leaves out the test body as well.
class BridgeLinkTest : public BridgeTest {
  protected:
    void SetUp() override {
        if (!DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
    }
};

// --- Life cycle -----------------------------------------------------------------------------

TEST_F(BridgeTest, InitialisesOnceUntilTerminatedAndThenAgain) {
    ASSERT_EQ(vek_assistant_new(loopEnv_.env(), runtime_.get(), &seen_, &assistant_),
              VEL_ERR_SUCCESS);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING,
                         "vek_assistant_to_state: entered state VEK_ASSISTANT_MANAGER_ALLOCATED"));
    // There is a manager but no link yet, which has a status of its own, different from a failed
    // link.
    EXPECT_EQ(vek_assistant_driver_get_status(assistant_), VEK_ASSISTANT_DRIVER_STATUS_NONE);
    ASSERT_EQ(vek_assistant_initialise(assistant_, &config_), VEL_ERR_SUCCESS);
    EXPECT_TRUE(log_.has("entered state VEK_ASSISTANT_MANAGER_READY"));
    EXPECT_EQ(managerConfig().audio.audioBuffersName, "VekAudio");

    // Cleared so that the check for an empty log covers the refused initialise alone.
    log_.clear();
    // A marker: had the refused call rebuilt the configuration, the name would be VekAudio again.
    managerConfig().audio.audioBuffersName = "changed";
    EXPECT_EQ(vek_assistant_initialise(assistant_, &config_), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(managerConfig().audio.audioBuffersName, "changed") << "nothing rebuilt";

    vek_assistant_terminate(assistant_);
    EXPECT_TRUE(log_.has("entered state VEK_ASSISTANT_MANAGER_ALLOCATED"));
    // Terminate empties the manager but keeps the handle, which is why the next initialise can use
    // it again.
    EXPECT_TRUE(vek_assistant_get_manager(assistant_)->getComponents().empty());
    ASSERT_EQ(vek_assistant_initialise(assistant_, &config_), VEL_ERR_SUCCESS);
    EXPECT_EQ(managerConfig().audio.audioBuffersName, "VekAudio") << "a fresh configuration";

    vek_assistant_terminate(nullptr);
    vek_assistant_delete(nullptr);
}

TEST_F(BridgeTest, GivesTheEngineTheServicesSettings) {
    make(noDriverSide_.port());
    const VA::ManagerConfig& m = managerConfig();
    EXPECT_EQ(m.logLevel, uint32_t{VEL_LOGLEVEL_INFO});
    // The order is binaries, configuration, logs; swapping two of the folders would fail here.
    EXPECT_EQ(m.platform.directories,
              (std::array<std::string, 3>{dir_.at("bin"), dir_.at("etc"), dir_.path()}));
    EXPECT_FALSE(m.platform.ownConsole);
    const VA::AudioConfig& a = m.audio;
    EXPECT_EQ(a.numTxChannels, 64);
    EXPECT_EQ(a.numRxChannels, 64);
    EXPECT_EQ(a.sampleRate, 48000u);
    EXPECT_EQ(a.vevaPort, 4444);
    EXPECT_EQ(a.vevaEventsDescriptor, "4449");
    EXPECT_EQ(a.samplesPerTick, 64);
    // 750 ticks of 64 samples are 48000 samples, one second at the sample rate above. An engine
    // start with another rate works this number out again.
    EXPECT_EQ(a.ticksPerBuffer, 750);
    // Vectors compare element by element, so the order is checked too, with 24 first.
    EXPECT_EQ(a.availableEncodings, (std::vector<uint16_t>{24, 16, 32}));
    EXPECT_EQ(a.audioBuffersName, "VekAudio");
    EXPECT_EQ(a.numProcessingThreads, 2u);
    EXPECT_EQ(a.threadIntervalUs, 600u);
    EXPECT_EQ(a.availableSampleRates,
              (std::vector<uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}));
    EXPECT_EQ(a.rxLatencyMaxMs, 500u);
    EXPECT_EQ(a.silenceDelayMs, 500u);
    EXPECT_TRUE(a.disableRxLoopback);
    EXPECT_EQ(a.txFppMin, 32u);
    EXPECT_EQ(a.txFppMax, 128u);
    EXPECT_EQ(a.tosVtp, 184);
    EXPECT_EQ(m.clock.port, 4445);
    EXPECT_EQ(m.halvex.serverPort, 38900) << "the default until an engine start";
}

TEST_F(BridgeTest, StartsNothingBeforeItIsReady) {
    ASSERT_EQ(vek_assistant_new(loopEnv_.env(), runtime_.get(), &seen_, &assistant_),
              VEL_ERR_SUCCESS);
    vek_assistant_process_options p;
    vek_assistant_init_process_options(&p);
    EXPECT_EQ(vek_assistant_driver_start(assistant_, &driver_), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR,
                         "vek_assistant_driver_start: Invalid assistant manager "
                         "state=VEK_ASSISTANT_MANAGER_ALLOCATED"));
    EXPECT_EQ(vek_assistant_process_start(assistant_, &p), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(log_.has("vek_assistant_process_start: Invalid assistant manager state"));
    // The stops are allowed in this state: they return nothing and leave the engine's state at 0.
    vek_assistant_process_stop(assistant_);
    vek_assistant_driver_stop(assistant_);
    EXPECT_EQ(vek_assistant_process_get_state(assistant_, 0), 0u);
}

// --- The driver side ------------------------------------------------------------------------

TEST_F(BridgeLinkTest, StartsAndStopsTheDriversDevice) {
    DriverSide server(DriverSide::Options{});
    ASSERT_TRUE(server.ok());
    connectTo(server);
    // Returns with the driver side's answer, without the test stepping the loop in between. A
    // refusal would come back as an error of this call.
    ASSERT_EQ(vek_assistant_driver_start(assistant_, &driver_), VEL_ERR_SUCCESS);
    vek_assistant_driver_stop(assistant_);
    ASSERT_TRUE(server.wait_for("RECV ", 2, 5000ms));

    const std::vector<Json::Value> requests = received(server);
    // The wait ends at the second request; this makes sure there are exactly two before they are
    // indexed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["operation"], "START");
    const Json::Value& devices = requests[0]["data"]["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["name"], "Vek Audio");
    EXPECT_EQ(devices[0]["uid"], "vek-audio-uid");
    EXPECT_EQ(devices[0]["sampleRate"], 48000);
    EXPECT_EQ(devices[0]["numTxChannels"], 8);
    EXPECT_EQ(devices[0]["numRxChannels"], 6);
    EXPECT_EQ(devices[0]["samplesPerBuffer"], 64);
    EXPECT_EQ(devices[0]["latencyMs"], 4);
    EXPECT_EQ(devices[0]["isDefault"], true);
    EXPECT_EQ(devices[0]["startTxChannelIndex"], 0);
    EXPECT_EQ(requests[1]["operation"], "STOP");
    // The stop call takes no options, so the device's name has to be the one the handle kept from
    // the accepted start.
    EXPECT_EQ(requests[1]["data"]["devices"][0]["name"], "Vek Audio");

    // Nothing is started any more: a second stop sends nothing.
    vek_assistant_driver_stop(assistant_);
    // Proving that nothing is sent means waiting out the whole 300 ms.
    EXPECT_FALSE(server.wait_for("RECV ", 3, 300ms));
}

TEST_F(BridgeLinkTest, AnInitialiseAfterATerminateBringsUpANewLink) {
    DriverSide server(DriverSide::Options{});
    ASSERT_TRUE(server.ok());
    connectTo(server);
    vek_assistant_terminate(assistant_);
    ASSERT_TRUE(server.wait_for("CLOSED ", 1, 5000ms));

    // Cleared so that the first status below belongs to the new link. The callbacks are not
    // registered again: those from make() outlast the terminate.
    seen_.driverStatuses.clear();
    ASSERT_EQ(vek_assistant_initialise(assistant_, &config_), VEL_ERR_SUCCESS);
    // The new link's I/O thread may have connected already: what it reports
    // is read from the callback, not from the status right after the call.
    ASSERT_TRUE(stepUntil([&] { return !seen_.driverStatuses.empty(); }));
    EXPECT_EQ(seen_.driverStatuses[0], VEK_ASSISTANT_DRIVER_STATUS_CONNECTED);
    EXPECT_EQ(vek_assistant_driver_start(assistant_, &driver_), VEL_ERR_SUCCESS);
    // The second connection shows that a new link was opened and the old one not reused.
    EXPECT_TRUE(server.wait_for("OPEN ", 2, 1000ms));
}

TEST_F(BridgeLinkTest, ARefusedStartKeepsTheDevicesStartedBeforeForTheNextStop) {
    DriverSide::Options accepting;
    // The port is chosen here and not by the server, because the second server has to appear where
    // the link keeps trying.
    accepting.port = freeTcpPort();
    auto server = std::make_unique<DriverSide>(accepting);
    ASSERT_TRUE(server->ok());
    connectTo(*server);
    ASSERT_EQ(vek_assistant_driver_start(assistant_, &driver_), VEL_ERR_SUCCESS);

    // The driver side comes back on the same port, refusing everything.
    server->kill();
    // Waits until the link has noticed the loss. Otherwise the start below could still go out on
    // the old connection.
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            return vek_assistant_driver_get_status(assistant_) !=
                   VEK_ASSISTANT_DRIVER_STATUS_CONNECTED;
        },
        5000ms));
    DriverSide::Options refusing = accepting;
    refusing.status = 4;
    refusing.errorMsg = "no device";
    server = std::make_unique<DriverSide>(refusing);
    ASSERT_TRUE(server->ok());
    // With another name in the refused start, the stop requests show which device the handle
    // remembers.
    std::snprintf(driver_.device.name, sizeof driver_.device.name, "Other");
    // The link reconnects by itself; the start waits for it.
    EXPECT_EQ(vek_assistant_driver_start(assistant_, &driver_), VEL_ERR_CONNREFUSED);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR,
                         "vek_assistant_driver_start: Failed to send a start request"));

    // A refused stop forgets nothing, so the next call sends the request again; after an accepted
    // stop it would send none.
    vek_assistant_driver_stop(assistant_);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR,
                         "vek_assistant_driver_stop: Failed to stop audio driver"));
    vek_assistant_driver_stop(assistant_);
    ASSERT_TRUE(server->wait_for("RECV ", 3, 5000ms));
    const std::vector<Json::Value> requests = received(*server);
    // Request 0 is the refused start for "Other". Both stops after it name the device of the
    // accepted start, so the refusal did not replace it.
    EXPECT_EQ(requests[1]["data"]["devices"][0]["name"], "Vek Audio");
    EXPECT_EQ(requests[2]["data"]["devices"][0]["name"], "Vek Audio") << "still named";
}

TEST_F(BridgeLinkTest, ADeviceCountOtherThanOneNeverReachesTheLink) {
    DriverSide server(DriverSide::Options{});
    ASSERT_TRUE(server.ok());
    connectTo(server);
    for (uint32_t count : {0u, 2u}) {
        driver_.device_count = count;
        EXPECT_EQ(vek_assistant_driver_start(assistant_, &driver_), VEL_ERR_INVALIDPARAMETER);
        EXPECT_TRUE(log_.has("The number of audio devices is wrong num=" + std::to_string(count)));
    }
    // Null options get the same error as a wrong count.
    EXPECT_EQ(vek_assistant_driver_start(assistant_, nullptr), VEL_ERR_INVALIDPARAMETER);
    // The refused starts left no device behind, so this stop has nothing to send either.
    vek_assistant_driver_stop(assistant_);
    EXPECT_FALSE(server.wait_for("RECV ", 1, 300ms));
}

TEST_F(BridgeTest, WithoutTheDriverSideAStartWaitsThreeSecondsAndAnswersNotConnected) {
    make(noDriverSide_.port());
    const auto t0 = Clock::now();
    EXPECT_EQ(vek_assistant_driver_start(assistant_, &driver_), VEL_ERR_NOTCONN);
    const auto waited = Clock::now() - t0;
    // A refused connection does not end the wait early: the start allows the link three seconds to
    // come up. The bounds leave 100 ms below that for timing and one second above.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 4000ms);
}

TEST_F(BridgeLinkTest, ALinkThatComesUpDuringTheWaitIsUsedAtOnce) {
    DriverSide::Options o;
    o.port = freeTcpPort();
    // Nothing listens on the port yet, so the link's attempts fail until the thread below brings
    // the server up.
    make(o.port);
    // The server comes up on another thread while this one waits in the
    // start. That thread holds it to the end: a child started with a
    // parent-death signal goes when the thread that started it ends.
    vek_test::Flag up, done;
    // Written by the owner thread and read here after the join, so it needs no lock.
    bool ok = false;
    std::thread owner([&] {
        DriverSide server(o);
        ok = server.ok();
        up.set();
        // The bound lets the thread end even if the flag were never set.
        done.wait(30000ms);
    });
    const auto t0 = Clock::now();
    const vel_error_t err = vek_assistant_driver_start(assistant_, &driver_);
    const auto waited = Clock::now() - t0;
    EXPECT_TRUE(up.wait(10000ms));
    done.set();
    // Joined before the ASSERT, which leaves the test on failure; destroying a thread that is
    // still joinable would end the whole program.
    owner.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(err, VEL_ERR_SUCCESS);
    EXPECT_LT(waited, 2900ms) << "the start went out once the link was up, not at the end";
}

TEST_F(BridgeLinkTest, ReportsEveryChangeOfTheLinkAfterTheStepWithTheLatestStatus) {
    auto server = std::make_unique<DriverSide>(DriverSide::Options{});
    ASSERT_TRUE(server->ok());
    connectTo(*server);
    EXPECT_EQ(seen_.driverStatuses, std::vector<uint32_t>{VEK_ASSISTANT_DRIVER_STATUS_CONNECTED});
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_INFO, "assistant_driver_comm_status_changed: called status=0"));

    // Closed, then failed attempts, all while the loop does not run: the
    // calls come at the next step, each seeing the status as it is then.
    server.reset();
    // A plain wait, on purpose: the status is read directly and the loop stays still.
    ASSERT_TRUE(vek_test::wait_until(
        [&] { return vek_assistant_driver_get_status(assistant_) == VEK_ASSISTANT_DRIVER_STATUS_FAILED; },
        5000ms));
    // The link's thread has queued its reports but called nobody, so the connection is still the
    // one entry.
    EXPECT_EQ(seen_.driverStatuses.size(), 1u);
    // The link's thread stores the status before it queues the call that
    // reports it, so the last call may reach the loop a step later.
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            runtime_->step(vel_utime{0, 0});
            // At least three, as each further failed attempt may add a report.
            return seen_.driverStatuses.size() >= 3u;
        },
        5000ms))
        << "open, closed, failed";
    for (size_t i = 1; i < seen_.driverStatuses.size(); ++i) {
        // The report of the close shows the failure too, since the callback reads the status at
        // the time of the step. What the link reported each time is visible in the log lines
        // checked below.
        EXPECT_EQ(seen_.driverStatuses[i], VEK_ASSISTANT_DRIVER_STATUS_FAILED);
    }
    EXPECT_TRUE(log_.has("called status=2"));
    EXPECT_TRUE(log_.has("called status=1"));

    // Terminate drops what is queued and not run yet.
    const size_t before = seen_.driverStatuses.size();
    vek_assistant_terminate(assistant_);
    // The steps would run whatever terminate had left in the queue.
    for (int i = 0; i < 10; ++i) {
        runtime_->step(vel_utime{0, 10000});
    }
    EXPECT_EQ(seen_.driverStatuses.size(), before);
}

// --- The engine -----------------------------------------------------------------------------

TEST_F(BridgeTest, EngineStartsOverrideTheConfigurationFromTheOptions) {
    make(noDriverSide_.port());
    vek_assistant_process_options p;
    vek_assistant_init_process_options(&p);
    // 0x10002 is 65538, and its low 16 bits are 2. The configuration gets 2 while the log line
    // below shows the number as it was passed.
    p.tx_channels = 0x10002;  // only the low 16 bits count
    p.rx_channels = 4;
    p.latency_ms = 3;
    p.interface.flags = VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
    p.interface.index = 7;
    p.halvex_port = 38700;
    // The ticks are the rate divided by 64 samples, rounded up: 44100 / 64 is 689.06 and gives
    // 690, 88200 / 64 is 1378.1 and gives 1379, while 48000 divides evenly into 750.
    struct Case {
        uint32_t rate;
        uint16_t ticksPerBuffer;
        uint32_t txFppMin;
    } cases[] = {
        {48000, 750, 32}, {44100, 690, 32}, {88200, 1379, 32},
        {192000, 3000, 64},
        {44100, 690, 64},  // nothing raises the minimum again
    };
    // The cases share one handle, so their order matters. 192000 takes the minimum to 64, and the
    // 44100 case after it still finds 64 where the earlier one found 32.
    for (const Case& c : cases) {
        p.sample_rate = c.rate;
        ASSERT_EQ(vek_assistant_process_start(assistant_, &p), VEL_ERR_SUCCESS) << c.rate;
        const VA::ManagerConfig& m = managerConfig();
        EXPECT_EQ(m.audio.numTxChannels, 2);
        EXPECT_EQ(m.audio.numRxChannels, 4);
        EXPECT_EQ(m.audio.sampleRate, c.rate);
        EXPECT_EQ(m.audio.ticksPerBuffer, c.ticksPerBuffer) << c.rate;
        EXPECT_EQ(m.audio.txFppMin, c.txFppMin) << c.rate;
        EXPECT_EQ(m.halvex.serverPort, 38700);
        EXPECT_TRUE(stepUntil([&] { return !halvexServer_.poll().empty(); }))
            << "the client made at initialise keeps the test's socket as its server";
        // Still one interface after several starts: each start replaces the list and does not add
        // to it.
        ASSERT_EQ(m.interfaces.size(), 1u);
        EXPECT_EQ(m.interfaces[0].index, 7u);
        EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE,
                             "override_process_config: override num_tx=65538, num_rx=4, "
                             "latency_ms=3, sample_rate=" +
                                 std::to_string(c.rate) + ", iface=7, halvex_port=38700"));
        // A second start without a stop is refused by the first component.
        EXPECT_EQ(vek_assistant_process_start(assistant_, &p), VEL_ERR_INVALIDSTATE);
        EXPECT_TRUE(log_.has("Failed to start the process manager rc=5"));
        // Without this stop the next case's start would be refused like the second one above.
        vek_assistant_process_stop(assistant_);
    }
}

TEST_F(BridgeTest, TheEthernetReportChoosesTheThreadInterval) {
    make(noDriverSide_.port());
    struct Case {
        const char* what;
        uint32_t flags;
        std::string report;
        uint32_t interval;
        int reads;
    } cases[] = {
        {"a PCI interface", VEL_INTERFACE_IDENTIFIER_NAME_VALID,
         reportOf("eth0", "spethernet_pci_device", "igb"), 200, 1},
        {"the USB NCM driver", VEL_INTERFACE_IDENTIFIER_NAME_VALID,
         reportOf("eth0", "spethernet_usb_device", "com.apple.driver.usb.cdc.ncm"), 200, 1},
        {"another USB driver", VEL_INTERFACE_IDENTIFIER_NAME_VALID,
         reportOf("eth0", "spethernet_usb_device", "r8152"), 600, 1},
        {"another interface", VEL_INTERFACE_IDENTIFIER_NAME_VALID,
         reportOf("eth1", "spethernet_pci_device", "igb"), 600, 1},
        {"no report", VEL_INTERFACE_IDENTIFIER_NAME_VALID, "", 600, 1},
        {"no valid name", VEL_INTERFACE_IDENTIFIER_INDEX_VALID,
         reportOf("eth0", "spethernet_pci_device", "igb"), 600, 0},
    };
    for (const Case& c : cases) {
        int reads = 0;
        // Set before the start, which is when the report is read.
        vek_assistant_set_ethernet_report_source(assistant_,
                                                 std::make_unique<FixtureReport>(c.report, &reads));
        vek_assistant_process_options p;
        vek_assistant_init_process_options(&p);
        p.sample_rate = 48000;
        p.interface.flags = c.flags;
        // The name is filled in for each case, but the last one marks just the index as valid. The
        // name must then be ignored and the report not even read, hence 0 reads and 600.
        std::snprintf(p.interface.name, sizeof p.interface.name, "eth0");
        ASSERT_EQ(vek_assistant_process_start(assistant_, &p), VEL_ERR_SUCCESS) << c.what;
        // The cases expecting 600 come after ones that set 200, so each start has to choose the
        // interval afresh and not keep the last one.
        EXPECT_EQ(managerConfig().audio.threadIntervalUs, c.interval) << c.what;
        EXPECT_EQ(reads, c.reads) << c.what;
        vek_assistant_process_stop(assistant_);
    }
}

TEST_F(BridgeTest, EngineStateIsReportedOnlyForTheEngineAndOnlyOnAChange) {
    make(noDriverSide_.port());
    // Kinds other than the engine's answer 0, which is also the value for not running.
    EXPECT_EQ(vek_assistant_process_get_state(assistant_, 1), 0u);
    EXPECT_EQ(vek_assistant_process_get_state(assistant_, -1), 0u);

    // With the engine's binary missing, it runs only while starting.
    vek_assistant_process_options p;
    vek_assistant_init_process_options(&p);
    p.sample_rate = 48000;
    ASSERT_EQ(vek_assistant_process_start(assistant_, &p), VEL_ERR_SUCCESS);
    // Starting counts as running, so the attempt gives 1, and its failure then gives 0.
    ASSERT_TRUE(stepUntil([&] { return seen_.processStates.size() == 2; }));
    EXPECT_EQ(seen_.processStates, (std::vector<uint32_t>{1, 0}));
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE,
                         "assistant_manager_process_state_changed: a process state change event "
                         "occurred(kind=0, state=1)"));
    vek_assistant_process_stop(assistant_);
    // The engine was already reported as stopped, so the stop changes nothing and calls nobody.
    EXPECT_EQ(seen_.processStates.size(), 2u);
}

TEST_F(BridgeTest, RunsTheRealEngine) {
    // Takes the folder out of the engine's path by cutting at the last slash. It has to be set
    // before make(), as the initialise there reads it.
    std::snprintf(config_.binaries_folder, sizeof config_.binaries_folder, "%s",
                  kZazPath.substr(0, kZazPath.rfind('/')).c_str());
    make(noDriverSide_.port());
    // The service's fixed ports and segment are another test's to use.
    VA::ManagerConfig& m = managerConfig();
    // These go in between the initialise, which sets the service's values, and the start, which
    // writes the configuration into the engine's.
    m.audio.vevaPort = freeUdpPort();
    m.audio.vevaEventsDescriptor = "0";
    m.clock.port = freeUdpPort();
    // The process id keeps the name apart from that of another run of the tests at the same time.
    m.audio.audioBuffersName = "vek_bridge_" + std::to_string(getpid());
    m.audio.numProcessingThreads = 1;

    vek_assistant_process_options p;
    vek_assistant_init_process_options(&p);
    p.tx_channels = 2;
    p.rx_channels = 2;
    p.sample_rate = 48000;
    // Both are marked valid: the name is needed for the look-up in the Ethernet report, and the
    // index names the interface in the engine's configuration.
    p.interface.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID | VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
    std::snprintf(p.interface.name, sizeof p.interface.name, "lo");
    p.interface.index = if_nametoindex("lo");
    p.halvex_port = 38700;
    ASSERT_EQ(vek_assistant_process_start(assistant_, &p), VEL_ERR_SUCCESS);
    EXPECT_EQ(managerConfig().audio.threadIntervalUs, 600u) << "lo has no device in sysfs";
    ASSERT_TRUE(stepUntil([&] { return !seen_.processStates.empty(); }, 10000ms));
    EXPECT_EQ(vek_assistant_process_get_state(assistant_, 0), 1u);

    // Running for the supervision too: its keepalives are heard.
    const VA::Manager& manager = *vek_assistant_get_manager(assistant_);
    auto zaz = manager.getComponents().find<VA::Zaz>(VA::Zaz::kId);
    // State 1 above already holds while the child is Starting, so it does not prove that the
    // engine works. This waits for the supervision's own Running.
    ASSERT_TRUE(stepUntil(
        [&] { return zaz->getChild()->getState() == TM::ChildProcessState::Running; }, 20000ms))
        << "the engine's log: " << dir_.at("vek_zaz.log");
    // Taken while the child runs, because the check after the stop needs the id. It is a member of
    // the concrete child type, hence the cast.
    const uint32_t pid =
        std::dynamic_pointer_cast<TM::DefaultChildProcess>(zaz->getChild())->getProcessId();

    vek_assistant_process_stop(assistant_);
    // No step lies between the stop and this check, so the stop itself has to report the change to
    // 0.
    EXPECT_EQ(seen_.processStates, (std::vector<uint32_t>{1, 0}));
    auto executor = manager.getComponents().find<TM::ProcessExecutor>(TM::ProcessExecutor::kId);
    // The stop may return before the process is gone. The executor's view is followed by stepping
    // the loop until it no longer counts this id as running.
    EXPECT_TRUE(stepUntil([&] { return !executor->isRunning(pid); }));
}

}  // namespace
