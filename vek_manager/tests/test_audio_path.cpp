// The audio path's platform layer under the manager: the real layer with
// stand-ins for the companion programs (companions.h) in the temporary
// installation folder; with the driver side's websocket server
// (python3-websockets) on its own port 4778 and the real engine, in
// namespaces of the test's own so that the service's fixed ports and
// segment are free.
#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "platform/vel_filesys.h"
#include "test_support/ts_child.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_own_shm.h"
#include "vek_manager/tests/companions.h"
#include "vek_manager/tests/manager_fixture.h"
#include "vek_manager/vek_manager_platform.h"

namespace vek_manager_test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using vek_test::DriverSide;

// Counters a test sets, read as the system's listing would be.
class ScriptedCounters : public Talvern::Management::IfCounterSource {
  public:
    // The test and the counter source hold the same Script, so a test changes interfaces, now_ms
    // or request_result between calls and the layer sees the change at its next reading. A
    // request_result of 0 lets a listing go ahead; -1 makes update_stats return VEL_ERR_SYSTEM.
    struct Script {
        std::vector<Talvern::Management::IfCounters> interfaces;
        uint64_t now_ms = 1000000;
        int request_result = 0;
    };
    explicit ScriptedCounters(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    int request() override { return script_->request_result; }
    // Copies the script's listing, so interfaces() keeps giving this snapshot until the next
    // receive, while nowMs() follows the script at once.
    int receive() override {
        listing_ = script_->interfaces;
        return 0;
    }
    const std::vector<Talvern::Management::IfCounters>& interfaces() const override {
        return listing_;
    }
    uint64_t nowMs() const override { return script_->now_ms; }

  private:
    std::shared_ptr<Script> script_;
    std::vector<Talvern::Management::IfCounters> listing_;
};

// The real platform layer under the manager, its companions installed.
class RealPlatform : public ManagerFixture {
  protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        ASSERT_EQ(vel_filesys_create_dir(vek_manager_platform_get_install_path(),
                                         VEL_FILESYS_DIR_MAKE_PARENTS),
                  VEL_ERR_SUCCESS);
        // Given the same folder the layer takes its programs from, and built once that folder
        // exists.
        companions_ = std::make_unique<Companions>(vek_manager_platform_get_install_path());
        // Made and checked by vekd's entry point, which this test leaves out.
        ASSERT_EQ(vel_filesys_create_dir(vek_manager_platform_get_log_path(),
                                         VEL_FILESYS_DIR_MAKE_PARENTS),
                  VEL_ERR_SUCCESS);
        // The factory captures its own shared_ptr to the script, so every source it makes reads
        // the counters the test goes on changing through counters_.
        options_.counters = [script = counters_] {
            return std::make_unique<ScriptedCounters>(script);
        };
        options_.stop_wait = vel_utime{0, 500000};
    }

    // Swaps the fixture's platform part for a factory of the real layer, then creates, initialises
    // and starts the manager. The factory reads options_ when it runs, so a test that wants other
    // options must set them before calling this.
    void make_real(const vek_manager_config& s) {
        vek_manager_parts p = parts();
        p.platform = [this](vek_manager* m, std::unique_ptr<vek_platform_layer>* out) {
            auto platform =
                std::make_unique<vek_manager_platform>(vek_manager_get_env(m), options_);
            // Taken before the move, which leaves the local pointer empty. The manager's side owns
            // the layer from then on; real_ only observes it and must not be used once the manager
            // is deleted.
            real_ = platform.get();
            *out = std::move(platform);
            return VEL_ERR_SUCCESS;
        };
        // A failed assertion returns from this helper, not from the test that called it, so
        // start() is reached only when both calls succeeded.
        ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), p, &manager_), VEL_ERR_SUCCESS);
        ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
        start();
    }
    void make_real() {
        vek_manager_config s = settings();
        // The log folder was made in SetUp, so the settings can report it as usable.
        s.log_folder_ok = 1;
        make_real(s);
    }

    // Success means that the request was taken, not that the card runs: with the running lock held
    // elsewhere this still returns VEL_ERR_SUCCESS while the state stays VEK_READY. Tests
    // therefore check state() as well.
    vel_error_t switch_on() {
        vek_config c = config_on(kMacA, 1);
        return vek_manager_set_system_config(manager_, &c, nullptr);
    }

    std::unique_ptr<Companions> companions_;
    std::shared_ptr<ScriptedCounters::Script> counters_ =
        std::make_shared<ScriptedCounters::Script>();
    vek_manager_platform_options options_;
    vek_manager_platform* real_ = nullptr;
};

// The kernel ends each argument in cmdline with a NUL, so splitting there keeps spaces and empty
// arguments intact. A process that has gone gives an empty list, which has_all rejects as soon as
// anything is wanted.
Strings command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    Strings out;
    std::string arg;
    while (std::getline(in, arg, '\0')) {
        out.push_back(arg);
    }
    return out;
}

// Compares whole arguments and ignores their order: "--txc=8" is not found in "--txc=80". An empty
// wanted list matches any command line.
bool has_all(const Strings& argv, const Strings& wanted) {
    for (const std::string& w : wanted) {
        if (std::find(argv.begin(), argv.end(), w) == argv.end()) {
            return false;
        }
    }
    return true;
}

// With the driver side on its port and the real engine, in namespaces of
// the test's own.
class AudioPath : public RealPlatform {
  protected:
    // Each missing prerequisite skips the test rather than failing it. The namespace is entered
    // before the manager, the driver side or any child exists, because processes inherit the
    // network namespace of the thread that starts them.
    void SetUp() override {
        if (!DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
        if (!netns_.ok()) {
            GTEST_SKIP() << netns_.why();
        }
        inside_ = std::make_unique<vek_test::OwnNetns::Inside>(netns_);
        ASSERT_TRUE(inside_->ok());
        shm_ = std::make_unique<vek_test::OwnShm>();
        if (!shm_->ok()) {
            GTEST_SKIP() << shm_->why();
        }
        RealPlatform::SetUp();
        // Makes the loopback the single interface and gives it kMacA, so that config_on(kMacA,
        // ...) selects it and the command lines name "lo". The index is looked up after entering
        // the namespace, where it has to be valid.
        interfaces_->interfaces = {make_interface("lo", if_nametoindex("lo"), kMacA)};
        const std::string engine = std::string(vek_manager_platform_get_install_path()) + "/vek_zaz";
        ASSERT_EQ(symlink(VEK_ZAZ_PATH, engine.c_str()), 0);
        DriverSide::Options o;
        o.port = 4778;
        driver_ = std::make_unique<DriverSide>(o);
        ASSERT_TRUE(driver_->ok());
    }
    // The fixture is taken down first, while the driver side, the shared memory and the namespace
    // are still there, and the rest follows in reverse order of its making. Googletest also runs
    // this after a skip in SetUp, when some of these pointers are null; resetting a null
    // unique_ptr does nothing.
    void TearDown() override {
        RealPlatform::TearDown();
        driver_.reset();
        shm_.reset();
        inside_.reset();
    }

    // The requests the driver side received, parsed.
    std::vector<Json::Value> requests() {
        // Parses everything the current DriverSide has received since it was made, so counts grow
        // through a test and start from nothing when driver_ is replaced.
        std::vector<Json::Value> out;
        for (const std::string& e : driver_->events("RECV ")) {
            Json::Value v;
            // The 5 is the length of "RECV ". Text that does not parse fails the test but still
            // adds an entry, so the size stays equal to the number of events.
            EXPECT_TRUE(JsonUtils::JsonCppParser::JsonParse(e.substr(5), v)) << e;
            out.push_back(v);
        }
        return out;
    }
    Strings operations() {
        Strings out;
        for (const Json::Value& v : requests()) {
            out.push_back(v["operation"].asString());
        }
        return out;
    }
    // Until the one engine runs with these arguments.
    pid_t wait_for_engine(const Strings& wanted) {
        // Stays 0 when no engine matches within 20 s, so callers check for a pid above 0. Matching
        // on the arguments keeps an engine still running with earlier settings from being taken
        // for the new one.
        pid_t found = 0;
        run_until(
            [&] {
                for (pid_t pid : children_named("vek_zaz")) {
                    if (has_all(command_line(pid), wanted)) {
                        found = pid;
                        return true;
                    }
                }
                return false;
            },
            20000ms);
        return found;
    }
    // Until the service has been told that the link is up (the status is
    // set a step before): a report that arrives once the card runs would
    // restart the driver.
    bool wait_for_connected_link() {
        // Needs make_real first, as it reads real_; it gives false after 5 s. Tests call it before
        // switch_on so that the first START is the only one.
        return run_until(
            [&] {
                return vek_assistant_driver_get_status(real_->assistant()) ==
                           VEK_ASSISTANT_DRIVER_STATUS_CONNECTED &&
                       logs_.has("assistant_driver_status_changed: called");
            },
            5000ms);
    }

    // Declared first and so destroyed last: the namespace has to outlive inside_, which refers to
    // it.
    vek_test::OwnNetns netns_;
    std::unique_ptr<vek_test::OwnNetns::Inside> inside_;
    std::unique_ptr<vek_test::OwnShm> shm_;
    std::unique_ptr<DriverSide> driver_;
};

// Follows one full cycle: switch on, compare the START request and every companion's exact
// arguments, find the engine, then switch off and see each part go.
TEST_F(AudioPath, SwitchingOnRunsTheDriverTheCompanionsAndTheEngineWithTheirCommandLines) {
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    ASSERT_EQ(switch_on(), VEL_ERR_SUCCESS);
    // Launched, not waited for: running at once.
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(real_->state(), VEK_PLATFORM_RUNNING);
    EXPECT_TRUE(real_->lock_held());

    // Read without waiting: the START has to have reached the driver side by the time switch_on
    // returns.
    ASSERT_EQ(requests().size(), 1u);
    const Json::Value start = requests()[0];
    EXPECT_EQ(start["operation"].asString(), "START");
    const Json::Value& device = start["data"]["devices"][0];
    EXPECT_EQ(device["name"].asString(), "Quillane") << start;
    EXPECT_EQ(device["uid"].asString(), "VELMORIN-VEK-UID");
    EXPECT_EQ(device["sampleRate"].asInt(), 48000);
    EXPECT_EQ(device["numTxChannels"].asInt(), 8);
    EXPECT_EQ(device["numRxChannels"].asInt(), 8);
    EXPECT_EQ(device["samplesPerBuffer"].asInt(), 16384);
    EXPECT_EQ(device["latencyMs"].asInt(), 10);

    // The keepalive port and server id are read back from the manager because they belong to this
    // run; they reappear in each companion's arguments, as -kp and -kst or --kp and --kst.
    vek_manager_keepalives* k = vek_manager_get_keepalives(manager_);
    const std::string port = std::to_string(vek_manager_keepalives_get_server_port(k));
    const std::string server = std::to_string(vek_manager_keepalives_get_server_id(k));
    const std::string pid = std::to_string(getpid());
    const std::string install = vek_manager_platform_get_install_path();
    const std::string prefs = vek_manager_platform_get_preferences_path();
    // Launched in this order, so with the tags 1, 2 and 3.
    EXPECT_EQ(real_->child(VEK_CHILD_HALVEX).tag, 1);
    // The tag is also the value each companion is given as -kct or --kct, so the numbers here must
    // agree with those in the command lines below.
    EXPECT_EQ(real_->child(VEK_CHILD_PTP).tag, 2);
    EXPECT_EQ(real_->child(VEK_CHILD_ULKA).tag, 3);
    ASSERT_TRUE(companions_->wait_for_calls("halvex_server", 1));
    ASSERT_TRUE(companions_->wait_for_calls("ptp", 1));
    ASSERT_TRUE(companions_->wait_for_calls("ulka", 1));
    // The whole list is compared, order included. Port 38900 ties the three together: -p here, -cp
    // for ptp and --halvex_port for ulka. The instance id is the interface's MAC with fffe set in
    // its middle, 020000 fffe 00000a, followed by the instance number 0.
    EXPECT_EQ(companions_->calls("halvex_server")[0].argv,
              (Strings{install + "/halvex_server", "-b=38700", "-c=38800", "-p=38900",
                       "-process=" + pid, "-i=lo", "-ml", "-ll=Warning", "-kp=" + port,
                       "-kv=0x0102", "-ko=0x8000", "-kst=" + server, "-kct=1",
                       "-instanceid=020000fffe00000a:0", "-omf=Velmorin", "-omd=VekMacOs"}));
    EXPECT_EQ(companions_->calls("ptp")[0].argv,
              (Strings{install + "/ptp", "-y=-2", "-ts", "-th=127.0.0.1", "-tp=4445",
                       "-tv=0x0102", "-to=0x8000", "-f=true", "-pullup=true",
                       "-dynamic-srate-change=true", "-c=" + prefs + "/com.velmorin.pelix.ptp.conf",
                       "-g", "-ll=Warning", "-m1=lo", "-ln=Warning", "-li=lo",
                       "-la=239.254.3.3:9998", "-cp=38900", "-s=239",
                       "-u2=lo,319,320,200," + prefs + "/com.velmorin.pelix.ptp.device.txt",
                       "-kp=" + port, "-kv=0x0102", "-ko=0x8000", "-kst=" + server, "-kct=2"}));
    EXPECT_EQ(companions_->calls("ulka")[0].argv,
              (Strings{install + "/ulka", "--ll", "Warning", "-c",
                       prefs + "/com.velmorin.pelix.ulka.conf", "-i", "Quillane for Mac OS X",
                       "--signal_presence", "--monitoring", "10", "-f", "-t", "10000",
                       "--fixed_latency", "-I", "lo", "--halvex_port", "38900", "-e", "24",
                       "--unlocked", "--kp", port, "--kv", "0x0102", "--ko", "0x8000", "--kst",
                       server, "--kct", "3", "--veva_events", "4449", "-M", "Velmorin", "-m",
                       "VekMacOs"}));
    // Each writes its own log in the service's log folder.
    const std::string logs = vek_manager_platform_get_log_path();
    for (const char* name : Companions::kNames) {
        EXPECT_EQ(access((logs + "/" + name + ".log").c_str(), F_OK), 0) << name;
    }
    const pid_t engine = wait_for_engine({"--txc=8", "--rxc=8", "--currSrate=48000"});
    ASSERT_GT(engine, 0) << "the engine's log: " << logs << "/vek_zaz.log";
    const Strings engine_argv = command_line(engine);
    // The engine is told its interface by index, where the companions are told the name, so the
    // argument after -i is compared with if_nametoindex.
    const auto on = std::find(engine_argv.begin(), engine_argv.end(), "-i");
    ASSERT_NE(on, engine_argv.end());
    EXPECT_EQ(*(on + 1), std::to_string(if_nametoindex("lo"))) << "on the configured interface";

    // Switching off takes everything down again.
    vek_config off = config_on(kMacA, 0);
    ASSERT_EQ(vek_manager_set_system_config(manager_, &off, nullptr), VEL_ERR_SUCCESS);
    // Switching off returns before the companions have ended; READY comes only after the event
    // loop has reaped them.
    EXPECT_TRUE(run_until([&] { return state() == VEK_READY; }, 5000ms));
    EXPECT_EQ(real_->state(), VEK_PLATFORM_READY);
    EXPECT_FALSE(real_->lock_held());
    EXPECT_EQ(operations(), (Strings{"START", "STOP"}));
    for (const char* name : Companions::kNames) {
        EXPECT_FALSE(Companions::alive(companions_->calls(name)[0].pid)) << name;
    }
    // The engine may outlast the platform's own return to READY, so it gets a wait of its own.
    EXPECT_TRUE(run_until([&] { return children_named("vek_zaz").empty(); }, 10000ms));
}

// Waits out the companions' 10 s restart delay or the engine's 10 s
// keepalive timeout.
class SlowAudioPath : public AudioPath {};

TEST_F(SlowAudioPath, AKilledCompanionIsLaunchedAgainTenSecondsLaterUnderANewTag) {
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    ASSERT_EQ(switch_on(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(companions_->wait_for_calls("ptp", 1));
    // A copy, because the layer rewrites this entry when it reaps the child and again when it
    // launches the next one.
    const vek_child before = real_->child(VEK_CHILD_PTP);
    ASSERT_EQ(kill(before.process.pid, SIGKILL), 0);
    // Reaped within a loop pass or so, its tag given back.
    ASSERT_TRUE(run_until([&] { return real_->child(VEK_CHILD_PTP).process.pid == 0; }, 2000ms));
    // The clock starts when the test notices the reaping, slightly after the layer did, so the
    // measured wait can fall short of the full 10 s. Hence the lower bound of 9.5 s; the upper
    // one, 12 s, leaves room for the loop and the launch.
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(real_->child(VEK_CHILD_PTP).tag, 0);
    EXPECT_TRUE(real_->restart_pending());

    ASSERT_TRUE(run_until([&] { return companions_->calls("ptp").size() == 2; }, 13000ms));
    const auto waited = std::chrono::steady_clock::now() - ended;
    EXPECT_GE(waited, 9500ms);
    EXPECT_LE(waited, 12000ms);
    const vek_child after = real_->child(VEK_CHILD_PTP);
    // Tag 0 means none. The new tag must differ from the dead process's and from those of the two
    // companions still running.
    EXPECT_NE(after.tag, 0);
    EXPECT_NE(after.tag, before.tag);
    EXPECT_NE(after.tag, real_->child(VEK_CHILD_ULKA).tag);
    EXPECT_NE(after.tag, real_->child(VEK_CHILD_HALVEX).tag);
    // The tag is the last argument of ptp, so back() shows that the relaunched process was told
    // the new one.
    EXPECT_EQ(companions_->calls("ptp")[1].argv.back(), "-kct=" + std::to_string(after.tag));
    EXPECT_FALSE(real_->restart_pending());
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(system().system_error, 0);
}

TEST_F(SlowAudioPath, ACompanionThatCannotBeRestartedStopsTheCard) {
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    ASSERT_EQ(switch_on(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(companions_->wait_for_calls("ulka", 1));
    // Removed before the kill, so that the relaunch 10 s later finds no program. The 13 s wait
    // below covers that delay.
    companions_->remove("ulka");
    ASSERT_EQ(kill(real_->child(VEK_CHILD_ULKA).process.pid, SIGKILL), 0);
    ASSERT_TRUE(run_until([&] { return system().system_error != 0; }, 13000ms));
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_ULKA_MISSING);
    // The manager withdraws the request to run itself, and the card then stops without the test
    // switching it off.
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_TRUE(run_until([&] { return state() == VEK_READY; }, 5000ms));
    EXPECT_EQ(real_->state(), VEK_PLATFORM_READY);
}

// One manager goes through all the cases, so each has to end with the platform READY, the program
// restored and the error cleared before the next begins. The launch order halvex_server, ptp, ulka
// decides what is already running when a case fails.
TEST_F(AudioPath, AMissingCompanionGivesItsErrorAndTakesDownWhatWasLaunched) {
    struct Case {
        const char* name;
        bool missing;  // else present but not executable
        uint16_t error;
        std::vector<vek_child_kind> launched;  // before the failing one
    } cases[] = {
        {"halvex_server", true, VEK_SYSTEM_ERROR_HALVEX_MISSING, {}},
        {"ptp", false, VEK_SYSTEM_ERROR_PTP, {VEK_CHILD_HALVEX}},
        {"ulka", true, VEK_SYSTEM_ERROR_ULKA_MISSING, {VEK_CHILD_HALVEX, VEK_CHILD_PTP}},
    };
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.missing) {
            companions_->remove(c.name);
        } else {
            // With no execute bit set the file cannot be run even by root. It is present all the
            // same, so the error expected is the general VEK_SYSTEM_ERROR_PTP and not a missing
            // program.
            chmod((companions_->folder() + "/" + c.name).c_str(), 0644);
        }
        // Counts the START this attempt will send; the wait further down asks for one more, its
        // STOP. In the first case nothing has been received, so stops is 1 and the wait is for 2
        // requests.
        const size_t stops = driver_->events("RECV ").size() + 1;
        EXPECT_NE(switch_on(), VEL_ERR_SUCCESS);
        EXPECT_EQ(system().system_error, c.error);
        EXPECT_EQ(current().want_to_run, 0u);
        EXPECT_EQ(state(), VEK_READY);
        // What ran is signalled; the platform is READY once it has gone.
        if (c.launched.empty()) {
            // With nothing launched there is no child to wait for, so READY must hold at once,
            // without running the loop.
            EXPECT_EQ(real_->state(), VEK_PLATFORM_READY);
        }
        EXPECT_TRUE(run_until([&] { return real_->state() == VEK_PLATFORM_READY; }, 5000ms));
        for (vek_child_kind kind : c.launched) {
            // The entry outlives the process: pid and tag go back to 0 while the exit status stays
            // readable. SIGTERM in that status shows that the child ended on the request to stop
            // and did not have to be killed.
            const vek_child& child = real_->child(kind);
            EXPECT_EQ(child.process.pid, 0) << kind;
            EXPECT_TRUE(WIFSIGNALED(child.process.status)) << kind;
            EXPECT_EQ(WTERMSIG(child.process.status), SIGTERM) << kind;
            EXPECT_EQ(child.tag, 0) << kind;
        }
        EXPECT_TRUE(run_until([&] { return driver_->events("RECV ").size() >= stops + 1; }, 3000ms));
        EXPECT_EQ(operations().back(), "STOP");
        companions_->install(c.name);
        // Clears the error so that the one read in the next case is that case's own.
        ASSERT_EQ(vek_manager_clear_system_error(manager_, nullptr), VEL_ERR_SUCCESS);
    }
    // With all three back the card runs.
    EXPECT_EQ(switch_on(), VEL_ERR_SUCCESS);
    EXPECT_EQ(state(), VEK_RUNNING);
}

TEST_F(AudioPath, AnInPlaceChannelCountChangeRestartsDriverEngineAndController) {
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    ASSERT_EQ(switch_on(), VEL_ERR_SUCCESS);
    // The pid is kept to find this engine's termination in the log later.
    const pid_t engine = wait_for_engine({"--txc=8", "--rxc=8"});
    ASSERT_GT(engine, 0);
    for (const char* name : Companions::kNames) {
        ASSERT_TRUE(companions_->wait_for_calls(name, 1)) << name;
    }
    // The old controller ignores SIGTERM: it is killed before the new one starts.
    companions_->set_mode("ulka", "ignore-term");
    const vek_child old_ulka = real_->child(VEK_CHILD_ULKA);
    // The search below starts here, so lines logged by the first start cannot be mistaken for
    // those of the change.
    const size_t logged_before = logs_.lines().size();

    vek_config change = config_on(kMacA, 1);
    change.channel_count = 4;
    ASSERT_EQ(vek_manager_set_system_config(manager_, &change, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(real_->state(), VEK_PLATFORM_RUNNING);

    // Driver stopped, then started with the new count.
    EXPECT_EQ(operations(), (Strings{"START", "STOP", "START"}));
    EXPECT_EQ(requests().back()["data"]["devices"][0]["numTxChannels"].asInt(), 4);
    // Engine stopped after the driver stop and started after the driver start.
    const Strings lines = logs_.lines();
    // lines.size() stands for not found. If the engine's termination was not logged, stopped keeps
    // that value and the comparison below fails.
    size_t stopped = lines.size(), overridden = lines.size();
    for (size_t i = logged_before; i < lines.size(); ++i) {
        // Keeps the first match: once stopped has moved off lines.size(), later lines are passed
        // over.
        if (stopped == lines.size() &&
            lines[i].find("terminateProcess: starting, pid=" + std::to_string(engine)) !=
                std::string::npos) {
            stopped = i;
        }
        if (overridden == lines.size() &&
            lines[i].find("override num_tx=4, num_rx=4") != std::string::npos) {
            overridden = i;
        }
    }
    EXPECT_LT(stopped, overridden);
    EXPECT_GT(wait_for_engine({"--txc=4", "--rxc=4"}), 0);
    EXPECT_TRUE(run_until([&] { return children_named("vek_zaz").size() == 1; }, 10000ms));

    // One controller at a time, under a new tag; the old tag is free again.
    ASSERT_EQ(companions_->calls("ulka").size(), 2u);
    EXPECT_FALSE(Companions::alive(old_ulka.process.pid));
    const vek_child new_ulka = real_->child(VEK_CHILD_ULKA);
    EXPECT_NE(new_ulka.tag, old_ulka.tag);
    vek_manager_keepalives* k = vek_manager_get_keepalives(manager_);
    // Adding the old tag succeeds only if it was given back, and the next line frees it again. The
    // new controller's tag answers VEL_ERR_ALREADY because it is in use.
    EXPECT_EQ(vek_manager_keepalives_add_child_process(k, old_ulka.tag), VEL_ERR_SUCCESS);
    vek_manager_keepalives_remove_child_process(k, old_ulka.tag);
    EXPECT_EQ(vek_manager_keepalives_add_child_process(k, new_ulka.tag), VEL_ERR_ALREADY);
    // The other two run on untouched.
    EXPECT_EQ(companions_->calls("ptp").size(), 1u);
    EXPECT_EQ(companions_->calls("halvex_server").size(), 1u);
    // The engine stopped by the update is no unexpected stop: no driver restart follows.
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(operations().size(), 3u);
}

TEST_F(AudioPath, TheDriverIsStartedAgainWhenItsSideReconnects) {
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    ASSERT_EQ(switch_on(), VEL_ERR_SUCCESS);
    // The driver side goes and comes back on its port: the new connection
    // gets the stop of the devices started and a new start.
    driver_->kill();
    driver_.reset();
    DriverSide::Options o;
    o.port = 4778;
    driver_ = std::make_unique<DriverSide>(o);
    ASSERT_TRUE(driver_->ok());
    // The new DriverSide starts with an empty record, and the first START went to the old one. The
    // two requests awaited are therefore the STOP and START sent over the new connection.
    ASSERT_TRUE(run_until([&] { return driver_->events("RECV ").size() >= 2; }, 5000ms));
    EXPECT_EQ(operations(), (Strings{"STOP", "START"}));
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_NOTICE, "assistant_driver_status_changed: DriverConnected"));
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(system().system_error, 0);
}

TEST_F(SlowAudioPath, WhenTheEngineFallsSilentTheDriverIsStartedAgain) {
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    ASSERT_EQ(switch_on(), VEL_ERR_SUCCESS);
    const pid_t engine = wait_for_engine({"--txc=8"});
    ASSERT_GT(engine, 0);
    // The supervision gives up on it after 10 s without a keepalive and
    // starts it again; the driver is restarted so that it reattaches.
    ASSERT_EQ(kill(engine, SIGKILL), 0);
    // Three requests: the START of switch_on, then the STOP and START of the restart. The 15 s
    // cover the 10 s of silence.
    ASSERT_TRUE(run_until([&] { return driver_->events("RECV ").size() >= 3; }, 15000ms));
    // The condition is never true, so this simply runs the event loop for 200 ms; a surplus
    // request would arrive in that time and show in the list below.
    run_until([] { return false; }, 200ms);
    EXPECT_EQ(operations(), (Strings{"START", "STOP", "START"}));
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING,
                          "assistant_process_state_changed: Audio Processing Engine stopped "
                          "unexpectedly"));
    EXPECT_EQ(state(), VEK_RUNNING);
}

TEST_F(AudioPath, StoppingWaitsForACompanionThatIgnoresSigtermAndShutDownEndsIt) {
    make_real();
    ASSERT_TRUE(wait_for_connected_link());
    companions_->set_mode("halvex_server", "ignore-term");
    ASSERT_EQ(switch_on(), VEL_ERR_SUCCESS);
    // Each has recorded its launch before the stop signals it.
    for (const char* name : Companions::kNames) {
        ASSERT_TRUE(companions_->wait_for_calls(name, 1)) << name;
    }
    // Kept as a plain pid, since it is still needed after the manager, and real_ with it, has
    // gone.
    const pid_t stubborn = companions_->calls("halvex_server")[0].pid;

    vek_config off = config_on(kMacA, 0);
    ASSERT_EQ(vek_manager_set_system_config(manager_, &off, nullptr), VEL_ERR_SUCCESS);
    // Long enough for the two obedient companions to end and be reaped. The third still runs, and
    // that alone holds both the platform and the manager in their stopping states.
    run_until([] { return false; }, 500ms);
    EXPECT_EQ(real_->state(), VEK_PLATFORM_STOPPING);
    EXPECT_EQ(state(), VEK_STOPPING);
    EXPECT_TRUE(Companions::alive(stubborn));
    EXPECT_FALSE(Companions::alive(companions_->calls("ptp")[0].pid));
    // Ended children are reaped while stopping, not launched again.
    EXPECT_EQ(companions_->calls("ptp").size(), 1u);

    // Shut-down gives it the bounded wait, then kills it.
    const auto before = std::chrono::steady_clock::now();
    vek_manager_delete(manager_);
    // Keeps the fixture from being left with a pointer to the deleted manager.
    manager_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5000ms);
    EXPECT_FALSE(Companions::alive(stubborn));
}

// --- Without the audio path's peers -------------------------------------------------------

TEST_F(RealPlatform, AnotherHolderOfTheRunningLockKeepsTheCardOff) {
    if (LockHolder::flock() == nullptr) {
        GTEST_SKIP() << "util-linux's flock is not installed";
    }
    make_real();
    // Another service's lock, on the file this one locks.
    ASSERT_EQ(real_->acquire_pelix_lock(), VEL_ERR_SUCCESS);
    // Having taken the lock once shows that this service can get it, so the refusal below is due
    // to the holder. It must be released here or the holder could not take it.
    real_->release_pelix_lock();
    LockHolder holder(std::string(vek_manager_platform_get_run_path()) + "/" +
                          VEK_RUNNING_LOCK_FILE,
                      root_.at("holder.pid"));
    ASSERT_TRUE(holder.ok());

    EXPECT_EQ(switch_on(), VEL_ERR_SUCCESS) << "the request is taken; the card stays off";
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING);
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_FALSE(real_->lock_held());
    // The lock is taken before any companion is launched, so a refusal leaves nothing to take
    // down.
    EXPECT_TRUE(companions_->calls("ptp").empty());
}

TEST_F(RealPlatform, TakingTheLockTwiceGivesAlreadyWithoutTouchingTheFile) {
    make_real();
    ASSERT_EQ(real_->acquire_pelix_lock(), VEL_ERR_SUCCESS);
    const std::string path =
        std::string(vek_manager_platform_get_run_path()) + "/" + VEK_RUNNING_LOCK_FILE;
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    EXPECT_EQ(real_->acquire_pelix_lock(), VEL_ERR_ALREADY);
    struct stat second {};
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    // The same inode means that the refused attempt did not replace the file, which would have
    // left the lock on one that the path no longer names.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_TRUE(real_->lock_held());
    // One release is enough: the refused second attempt did not add a hold.
    real_->release_pelix_lock();
    EXPECT_FALSE(real_->lock_held());
    EXPECT_TRUE(logs_.has("vek_manager_platform_acquire_pelix_lock: error creating lock: already have lock!"));
}

TEST_F(RealPlatform, CarriesTheServicesIdentity) {
    make_real();
    const vek_platform_info& info = real_->info();
    EXPECT_EQ(info.api, 2);
    EXPECT_EQ(info.version.major, 4);
    EXPECT_EQ(info.version.minor, 5);
    EXPECT_EQ(info.dynamic_config_flags, 0x006D);
    EXPECT_EQ(std::string(info.device_model_name), "Quillane");
    EXPECT_EQ(real_->retry_timeout().seconds, 3);
    // The device identifier follows the configured interface's MAC.
    vek_config c = config_on(kMacB, 0);
    // The identifier is set from the configuration alone, so a card that is switched off has one
    // too.
    real_->set_manager_iid(c);
    const pelix_instance_id& iid = real_->instance_id();
    // The MAC's first three bytes, 02 00 00, then FF FE, then its last three, 00 00 0B. The first
    // byte is carried over unchanged.
    const uint8_t expected[8] = {0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0B};
    EXPECT_EQ(std::memcmp(iid.device_id.data, expected, 8), 0);
    EXPECT_EQ(iid.instance, 0);
    EXPECT_EQ(vek_manager_platform_get_signal_presence(), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(vek_manager_platform_tervo_monitoring_flags(), 31u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_CRITICAL, "Quillane Manager Version 4.5.1.1"));
}

TEST_F(RealPlatform, InterfaceStatisticsGiveRatesOnlyBetweenTwoRecentSamplesOfOneInterface) {
    make_real();
    using Talvern::Management::IfCounters;
    // The values are the interface index, bytes in, bytes out, receive errors and transmit errors,
    // as the checks below show.
    counters_->interfaces = {IfCounters{2, 10000, 5000, 7, 3}, IfCounters{3, 0, 0, 0, 0}};
    // The rates start at 1 so that the zeros expected later must have been written by the call.
    uint32_t tx = 1, rx = 1, txe = 0, rxe = 0;
    // Nothing sampled yet for this interface.
    EXPECT_EQ(real_->get_network_utilisation(2, &tx, &rx, &txe, &rxe), VEL_ERR_INVALIDPARAMETER);

    // The first sample after a change of interface gives no rates.
    ASSERT_EQ(real_->update_stats(2), VEL_ERR_SUCCESS);
    ASSERT_EQ(real_->get_network_utilisation(2, &tx, &rx, &txe, &rxe), VEL_ERR_SUCCESS);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(rxe, 7u);
    EXPECT_EQ(txe, 3u);

    // 2000 bytes in and 1000 out over half a second.
    counters_->interfaces[0] = IfCounters{2, 12000, 6000, 8, 3};
    // Rates are bytes per second: 12000 - 10000 = 2000 bytes in over 500 ms gives 4000, and 6000 -
    // 5000 = 1000 out gives 2000. The error counts are passed on as totals, so rxe is 8 and not 1.
    counters_->now_ms += 500;
    ASSERT_EQ(real_->update_stats(2), VEL_ERR_SUCCESS);
    ASSERT_EQ(real_->get_network_utilisation(2, &tx, &rx, &txe, &rxe), VEL_ERR_SUCCESS);
    EXPECT_EQ(rx, 4000u);
    EXPECT_EQ(tx, 2000u);
    EXPECT_EQ(rxe, 8u);
    // Interface 3 is in the listing too, but the layer keeps samples for one interface at a time,
    // the one last given to update_stats.
    EXPECT_EQ(real_->get_network_utilisation(3, &tx, &rx, &txe, &rxe), VEL_ERR_INVALIDPARAMETER);

    // A sample older than five seconds counts for nothing.
    counters_->now_ms += 5000;
    // The sample was taken at 1000500 and the clock now reads 1005500. At an age of exactly 5000
    // ms the call still succeeds, but the rate already reads 0.
    ASSERT_EQ(real_->get_network_utilisation(2, &tx, &rx, &txe, &rxe), VEL_ERR_SUCCESS);
    EXPECT_EQ(rx, 0u);
    ASSERT_EQ(real_->update_stats(2), VEL_ERR_SUCCESS);
    // The gap since the previous sample is too long to form a rate, so this one counts as a first
    // sample again.
    EXPECT_FALSE(real_->stats().valid);

    // An interface the listing lacks, and a listing that fails.
    EXPECT_EQ(real_->update_stats(9), VEL_ERR_INVALIDDATA);
    // Here the request for the listing itself fails, which gives VEL_ERR_SYSTEM; a listing that
    // merely lacks the interface gave VEL_ERR_INVALIDDATA.
    counters_->request_result = -1;
    EXPECT_EQ(real_->update_stats(2), VEL_ERR_SYSTEM);
    EXPECT_FALSE(real_->stats().valid);
}

TEST_F(RealPlatform, TheSystemsOwnCountersKnowTheLoopback) {
    // Without a factory the layer reads the system's own counters. This has to come before
    // make_real, where the layer is built from options_.
    options_.counters = nullptr;
    make_real();
    // This fixture enters no namespace of its own, so the index is that of the loopback where the
    // test runs.
    const uint32_t lo = if_nametoindex("lo");
    ASSERT_GT(lo, 0u);
    EXPECT_EQ(real_->update_stats(lo), VEL_ERR_SUCCESS);
    EXPECT_EQ(real_->stats().interface_index, lo);
}

}  // namespace
}  // namespace vek_manager_test
