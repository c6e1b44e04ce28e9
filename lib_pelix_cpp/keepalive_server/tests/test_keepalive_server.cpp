// The keepalive server on real loopback sockets: children written here from
// the layout, and the real engine.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib_pelix_cpp/keepalive_server/pelix_keepalive_server.h"
#include "platform/vel_process.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pelix::KeepaliveClientState;
using Pelix::KeepaliveEvent;
using Pelix::KeepaliveServer;
using vek_test::Bytes;
using vek_test::hex;

// The event-loop runtime with a note of the timers asked of it, so that a
// test sees their names and when the server restarts or drops them.
class RecordingRuntime : public Pelix::Runtime {
  public:
    // Keeps only a reference, so the inner runtime must outlive this one; the fixture tears them
    // down in that order.
    explicit RecordingRuntime(Pelix::Runtime& inner) : inner_(inner) {}

    // Entries stay after a timer has fired or been removed, so a test can still look up an old id.
    std::map<uint64_t, std::string> timerNames;
    // Notes each request to remove a timer, in order, including one the inner runtime might have
    // nothing to do for.
    std::vector<uint64_t> removedTimers;
    std::vector<std::pair<uint64_t, Clock::time_point>> restarts;

    vel_env* getEnv() override { return inner_.getEnv(); }
    vel_error_t addSocket(int d, Pelix::SocketEvent::Type t,
                          std::shared_ptr<Pelix::Listener<Pelix::SocketEvent>> l,
                          const char* name) override {
        return inner_.addSocket(d, t, std::move(l), name);
    }
    void removeSocket(int d, Pelix::SocketEvent::Type t) override { inner_.removeSocket(d, t); }
    Pelix::IdResult addSingleTimer(int ms, std::shared_ptr<Pelix::Listener<Pelix::TimerEvent>> l,
                                   const char* name) override {
        // The id is known only from the result, so the name is noted after the call, and only for
        // a timer that really started.
        Pelix::IdResult r = inner_.addSingleTimer(ms, std::move(l), name);
        if (r.first == VEL_ERR_SUCCESS) {
            timerNames[r.second] = name;
        }
        return r;
    }
    Pelix::IdResult addRecurringTimer(int ms,
                                      std::shared_ptr<Pelix::Listener<Pelix::TimerEvent>> l,
                                      const char* name) override {
        return inner_.addRecurringTimer(ms, std::move(l), name);
    }
    vel_error_t updateSingleTimer(uint64_t id, int ms) override {
        // The time is taken before the call is passed on, so it is never later than the actual
        // restart; the engine test measures silence from it.
        restarts.emplace_back(id, Clock::now());
        return inner_.updateSingleTimer(id, ms);
    }
    void removeTimer(uint64_t id) override {
        removedTimers.push_back(id);
        inner_.removeTimer(id);
    }
    Pelix::IdResult scheduleTask(std::shared_ptr<Pelix::Task> t) override {
        return inner_.scheduleTask(std::move(t));
    }
    void unscheduleTask(uint64_t id) override { inner_.unscheduleTask(id); }
    Pelix::IdResult scheduleFunction(Pelix::ScheduledFunction f) override {
        return inner_.scheduleFunction(std::move(f));
    }
    void cancelFunction(uint64_t id) override { inner_.cancelFunction(id); }
    bool hasOwnThread() const override { return inner_.hasOwnThread(); }
    vel_error_t start() override { return inner_.start(); }
    void stop() override { inner_.stop(); }
    vel_error_t step(const vel_utime& maxWait) override { return inner_.step(maxWait); }
    void run(const std::atomic<bool>& stopFlag) override { inner_.run(stopFlag); }
    void setTraceTimingFn(std::function<void(bool)> fn) override {
        inner_.setTraceTimingFn(std::move(fn));
    }

  private:
    Pelix::Runtime& inner_;
};

// These three must match the server's settings and the engine's command line below; a mismatch
// would make the server drop the datagrams.
constexpr uint16_t kVersion = 0x0100;
constexpr uint16_t kOpcode = 0x1000;
// On the wire it is split into two 32-bit halves, 0x00000011 and 0x22334455.
constexpr uint64_t kServerTag = 0x0000001122334455ull;

// A keepalive written from the layout: the PGCP head, client tag, four
// reserved bytes and the server tag, all big-endian.
Bytes keepalive(uint16_t tag, uint16_t version = kVersion, uint16_t opcode = kOpcode,
                uint16_t status = 0, uint64_t serverTag = kServerTag, uint16_t size = 24) {
    // Six 16-bit values give 12 bytes, the reserved ones 4 and the tag 8, in all 24. The size
    // argument only fills the field; it does not change the length of the datagram.
    return vek_test::be16({version, size, 0x0001, opcode, status, tag}) + hex("00000000") +
           vek_test::be32({static_cast<uint32_t>(serverTag >> 32),
                           static_cast<uint32_t>(serverTag)});
}

// Gives each test a server wired to a real event loop through the recording runtime, a listener
// that collects its events, and a UDP socket playing the child. The server is configured but not
// initialised, so each test opens the socket itself. Nothing runs in the background: the server
// acts only while a test steps the loop.
class KeepaliveServerTest : public ::testing::Test {
  protected:
    KeepaliveServerTest() {
        loop_ = Pelix::createEventLoopRuntime(loopEnv_.env(), false).second;
        // The server sees only this wrapper, so all its timer calls are recorded, while the tests
        // step loop_ directly.
        runtime_ = std::make_unique<RecordingRuntime>(*loop_);
        server_ = std::make_shared<KeepaliveServer>(*runtime_);
        // Set here because the setters are ignored once initialise has opened the socket.
        server_->setPgcpVersion(kVersion);
        server_->setPgcpOpcode(kOpcode);
        server_->setServerTag(kServerTag);
        // Kept in a member because the server holds its listeners weakly; a temporary would be
        // gone before the first event.
        events_ = std::make_shared<Pelix::FunctionListener<KeepaliveEvent>>(
            [this](const KeepaliveEvent& e) { seen_.push_back(e); });
        server_->addListener(events_);
    }
    ~KeepaliveServerTest() override {
        // The server goes first, since its destructor removes timers and the socket through the
        // wrapper, which in turn calls the loop.
        server_.reset();
        runtime_.reset();
        loop_.reset();
    }

    bool stepUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5000ms) {
        // The condition is tested before each step, so one that already holds costs no step, and
        // again right after it. It can therefore run twice in a round and must allow for that.
        // Callers that only want time to pass give one that is always false and ignore the result.
        return vek_test::wait_until(
            [&] { return cond() || (loop_->step(vel_utime{0, 5000}), cond()); }, bound, 0ms);
    }

    // Sends the datagram, then a valid keepalive of the marker client from
    // the same socket: once the marker's answer is back, the datagram (sent
    // first, on the same path) has been dealt with. What came back for it.
    Bytes exchange(const Bytes& datagram) {
        // The marker client must be registered before this is called; otherwise its answer never
        // comes and the wait fails.
        child_.send_to(server_->getServerPort(), datagram);
        child_.send_to(server_->getServerPort(), keepalive(kMarker));
        std::vector<Bytes> got;
        EXPECT_TRUE(stepUntil([&] {
            Bytes b = child_.poll();
            if (!b.empty()) {
                got.push_back(b);
            }
            // The marker's answer ends the wait. Its fixed tag distinguishes it from the answer to
            // a datagram of another client.
            return !got.empty() && got.back() == answerTo(keepalive(kMarker));
        }));
        // Takes off the marker's own answer; what is left belongs to the datagram, and there may
        // be one answer at most.
        got.pop_back();
        EXPECT_LE(got.size(), 1u);
        return got.empty() ? Bytes() : got.front();
    }

    // The answer as the layout says: the first 16 bytes with status 1, then
    // the server tag.
    static Bytes answerTo(const Bytes& request) {
        // Cut to 24 bytes, so a longer request also gets the answer size the server uses. The
        // bytes are made by hand, without the reply function under test.
        Bytes a(request.begin(), request.begin() + 24);
        a[8] = 0x00;
        a[9] = 0x01;
        Bytes tag = vek_test::be32({static_cast<uint32_t>(kServerTag >> 32),
                                    static_cast<uint32_t>(kServerTag)});
        std::copy(tag.begin(), tag.end(), a.begin() + 16);
        return a;
    }

    // Filters by tag because the marker client becomes Connected during the first exchange and
    // puts an event of its own into seen_.
    std::vector<KeepaliveEvent> eventsOf(uint16_t tag) const {
        std::vector<KeepaliveEvent> out;
        for (const auto& e : seen_) {
            if (e.clientTag == tag) {
                out.push_back(e);
            }
        }
        return out;
    }

    // The number also shows up in the timer name that a test expects, "Keepalive.7.timeout".
    static constexpr uint16_t kTag = 7;
    static constexpr uint16_t kMarker = 99;
    vek_test::LogCapture log_;
    // Built from log_, so it has to be declared after it.
    vek_test::LoopEnv loopEnv_{log_.log()};
    std::shared_ptr<Pelix::EventLoopRuntime> loop_;
    std::unique_ptr<RecordingRuntime> runtime_;
    std::shared_ptr<KeepaliveServer> server_;
    std::shared_ptr<Pelix::FunctionListener<KeepaliveEvent>> events_;
    std::vector<KeepaliveEvent> seen_;
    vek_test::UdpPeer child_;
};

constexpr uint16_t KeepaliveServerTest::kTag;
constexpr uint16_t KeepaliveServerTest::kMarker;

// Sends each datagram through one server and compares the exact answer, an empty one meaning that
// it was dropped. The 10-second timeouts are there to keep both clients from expiring meanwhile.
// The checks after the loop look at the sum of all cases: one event, and one timer restart for
// each accepted datagram.
TEST_F(KeepaliveServerTest, AnswersRegisteredChildrenAndDropsEverythingElse) {
    ASSERT_EQ(server_->initialise(), VEL_ERR_SUCCESS);
    ASSERT_EQ(server_->addClient(kTag, 10000), VEL_ERR_SUCCESS);
    ASSERT_EQ(server_->addClient(kMarker, 10000), VEL_ERR_SUCCESS);
    Bytes valid = keepalive(kTag);
    // 24 + 76 = 100 bytes, with a filler that would stand out if it reached the answer.
    Bytes longer = valid + Bytes(76, 0xEE);
    Bytes oddFields = valid;
    oddFields[3] = 0x30;   // size field 48
    oddFields[5] = 0x09;   // another sequence number
    oddFields[13] = 0xFF;  // reserved bytes set
    struct Case {
        const char* what;
        Bytes datagram;
        Bytes answer;  // empty: none
    } cases[] = {
        {"a valid keepalive", valid, answerTo(valid)},
        {"100 bytes, answered with 24", longer, answerTo(valid)},
        {"size, sequence and reserved bytes are not looked at", oddFields, answerTo(oddFields)},
        {"a newer version", keepalive(kTag, kVersion + 1), answerTo(keepalive(kTag, kVersion + 1))},
        {"23 bytes", Bytes(valid.begin(), valid.end() - 1), {}},
        {"status 1", keepalive(kTag, kVersion, kOpcode, 1), {}},
        {"a version one below", keepalive(kTag, kVersion - 1), {}},
        {"another opcode", keepalive(kTag, kVersion, kOpcode + 1), {}},
        {"another server tag", keepalive(kTag, kVersion, kOpcode, 0, kServerTag + 1), {}},
        {"an unregistered client", keepalive(8), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(c.datagram), c.answer) << c.what;
    }
    // Connected once, at the first keepalive it accepted; dropped ones change nothing.
    std::vector<KeepaliveEvent> mine = eventsOf(kTag);
    // Four datagrams were accepted, but only the first changed the state, from Unknown to
    // Connected.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].type, KeepaliveEvent::Type::ClientStateChanged);
    EXPECT_EQ(mine[0].state, KeepaliveClientState::Connected);
    EXPECT_TRUE(eventsOf(8).empty());
    KeepaliveServer::Client client;
    ASSERT_TRUE(server_->getClient(kTag, &client));
    EXPECT_EQ(client.state, KeepaliveClientState::Connected);
    // Each accepted keepalive restarted the client's timer, the dropped ones did not.
    size_t restarts = 0;
    for (const auto& [id, when] : runtime_->restarts) {
        // The marker's timer is restarted in every exchange as well, so only entries with this
        // client's id count.
        restarts += id == client.timerId ? 1 : 0;
    }
    // One each for the valid, the longer, the odd-field and the newer-version datagram.
    EXPECT_EQ(restarts, 4u);
}

// Follows one client from Unknown through Disconnected to Connected. Its 200 ms timer is never fed
// and runs out; the later keepalive is answered, but cannot restart a timer that is gone.
TEST_F(KeepaliveServerTest, SilentClientIsDisconnectedOnceAndComesBackWithoutATimer) {
    ASSERT_EQ(server_->initialise(), VEL_ERR_SUCCESS);
    auto t0 = Clock::now();
    ASSERT_EQ(server_->addClient(kTag, 200), VEL_ERR_SUCCESS);
    // Long enough not to expire during the test, and needed for the exchange further down.
    ASSERT_EQ(server_->addClient(kMarker, 60000), VEL_ERR_SUCCESS);
    KeepaliveServer::Client client;
    ASSERT_TRUE(server_->getClient(kTag, &client));
    EXPECT_EQ(client.state, KeepaliveClientState::Unknown);
    EXPECT_EQ(runtime_->timerNames[client.timerId], "Keepalive.7.timeout");
    EXPECT_TRUE(seen_.empty()) << "adding fires nothing";

    ASSERT_TRUE(stepUntil([&] { return !eventsOf(kTag).empty(); }));
    // Allows 10 ms below the 200 ms timeout, as the clock here and the loop's timer need not agree
    // exactly.
    EXPECT_GE(Clock::now() - t0, 190ms);
    EXPECT_EQ(eventsOf(kTag).back().state, KeepaliveClientState::Disconnected);
    ASSERT_TRUE(server_->getClient(kTag, &client));
    // The expired id must be cleared, as the server takes 0 to mean that no timer is running.
    EXPECT_EQ(client.timerId, 0u);

    // Heard from again: answered and Connected, but with no timer nothing
    // can report it gone a second time.
    EXPECT_EQ(exchange(keepalive(kTag)), answerTo(keepalive(kTag)));
    ASSERT_EQ(eventsOf(kTag).size(), 2u);
    EXPECT_EQ(eventsOf(kTag).back().state, KeepaliveClientState::Connected);
    // Twice the client's timeout: a timer wrongly started by the keepalive would have fired by
    // now.
    stepUntil([] { return false; }, 400ms);
    EXPECT_EQ(eventsOf(kTag).size(), 2u);
}

TEST_F(KeepaliveServerTest, ClientsAreAddedOnceAndRemovedWithTheirTimers) {
    ASSERT_EQ(server_->initialise(), VEL_ERR_SUCCESS);
    EXPECT_EQ(server_->addClient(kTag, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(server_->addClient(kTag, -5), VEL_ERR_INVALIDPARAMETER);
    // A null out only asks whether the tag is registered. The two refused timeouts must not have
    // left a record.
    EXPECT_FALSE(server_->getClient(kTag, nullptr));
    ASSERT_EQ(server_->addClient(kTag, 300), VEL_ERR_SUCCESS);
    ASSERT_EQ(server_->addClient(kMarker, 60000), VEL_ERR_SUCCESS);
    EXPECT_EQ(exchange(keepalive(kTag)), answerTo(keepalive(kTag)));
    KeepaliveServer::Client before;
    ASSERT_TRUE(server_->getClient(kTag, &before));
    // Again, with a short timeout: refused, and its state and timer stay.
    EXPECT_EQ(server_->addClient(kTag, 20), VEL_ERR_ALREADY);
    KeepaliveServer::Client after;
    ASSERT_TRUE(server_->getClient(kTag, &after));
    EXPECT_EQ(after.state, KeepaliveClientState::Connected);
    EXPECT_EQ(after.timerId, before.timerId);
    // The refused call asked for 20 ms; the first value has to stay.
    EXPECT_EQ(after.timeoutMs, 300);

    server_->removeClient(kTag);
    server_->removeClient(1234);  // unknown: ignored
    // Exactly one removal: the unknown tag 1234 must not reach the runtime at all.
    EXPECT_EQ(runtime_->removedTimers, std::vector<uint64_t>{before.timerId});
    EXPECT_EQ(exchange(keepalive(kTag)), Bytes()) << "a removed client is not answered";
    stepUntil([] { return false; }, 400ms);
    // The one event is Connected, from the first exchange. The 400 ms wait is longer than the 300
    // ms timeout, so a timer left behind would have added Disconnected.
    EXPECT_EQ(eventsOf(kTag).size(), 1u) << "the removed client's timer still fired";
}

// Walks the server through its whole cycle: no socket, initialised, terminated and initialised
// again. The setters must have no effect in the second stage and work again in the third.
TEST_F(KeepaliveServerTest, SettingsHoldOnlyWithoutASocketAndThePortFollowsIt) {
    EXPECT_EQ(server_->getServerPort(), 0);
    ASSERT_EQ(server_->initialise(), VEL_ERR_SUCCESS);
    EXPECT_EQ(server_->initialise(), VEL_ERR_ALREADY);
    uint16_t port = server_->getServerPort();
    EXPECT_NE(port, 0);
    // All three values differ from the fixture's, so a setter that took effect would show in the
    // getters below.
    server_->setPgcpOpcode(0x2000);
    server_->setPgcpVersion(0x0900);
    server_->setServerTag(1);
    EXPECT_EQ(server_->getPgcpOpcode(), kOpcode);
    EXPECT_EQ(server_->getPgcpVersion(), kVersion);
    EXPECT_EQ(server_->getServerTag(), kServerTag);
    // Added only so that terminate has a client to forget.
    ASSERT_EQ(server_->addClient(kTag, 60000), VEL_ERR_SUCCESS);
    server_->terminate();
    EXPECT_EQ(server_->getServerPort(), 0);
    EXPECT_FALSE(server_->getClient(kTag, nullptr));
    server_->setPgcpOpcode(0x2000);
    EXPECT_EQ(server_->getPgcpOpcode(), 0x2000);
    ASSERT_EQ(server_->initialise(), VEL_ERR_SUCCESS);  // again, after terminate

    // A local object has no owning shared pointer, so initialise stops before it opens a socket
    // and the port stays 0.
    KeepaliveServer unowned(*runtime_);
    EXPECT_EQ(unowned.initialise(), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(unowned.getServerPort(), 0);
    EXPECT_EQ(unowned.addListenerFn([](const KeepaliveEvent&) {}), 0u);  // not kept
}

// What the supervision does when a child goes silent or comes back: it
// removes the child from inside the event, and adds it again.
TEST_F(KeepaliveServerTest, ListenerMayRemoveAndAddItsClientFromInsideTheEvent) {
    ASSERT_EQ(server_->initialise(), VEL_ERR_SUCCESS);
    // Not touched by the listener below, which acts on kTag alone; the exchange near the end
    // depends on it.
    ASSERT_EQ(server_->addClient(kMarker, 60000), VEL_ERR_SUCCESS);
    int disconnects = 0;
    // Uses the test's locals by reference and is owned by this variable, as the server holds it
    // only weakly.
    auto restarter = std::make_shared<Pelix::FunctionListener<KeepaliveEvent>>(
        [&](const KeepaliveEvent& e) {
            if (e.clientTag != kTag) {
                return;
            }
            server_->removeClient(e.clientTag);
            // The first and second timeouts count to 1 and 2 and add the client again; the third
            // counts to 3 and leaves it removed. A Connected event stops at the first condition
            // and is not counted.
            if (e.state == KeepaliveClientState::Disconnected && ++disconnects < 3) {
                EXPECT_EQ(server_->addClient(e.clientTag, 50), VEL_ERR_SUCCESS);
            }
        });
    server_->addListener(restarter);
    ASSERT_EQ(server_->addClient(kTag, 50), VEL_ERR_SUCCESS);
    // Each round needs the timer of the client that was added inside the previous event, so
    // reaching 3 proves that such a client is fully working.
    ASSERT_TRUE(stepUntil([&] { return disconnects == 3; }));
    EXPECT_FALSE(server_->getClient(kTag, nullptr));
    // Removed from inside its Connected event, too.
    ASSERT_EQ(server_->addClient(kTag, 60000), VEL_ERR_SUCCESS);
    // The answer still arrives although the listener removes the client, because the server sends
    // it before it fires the event.
    EXPECT_EQ(exchange(keepalive(kTag)), answerTo(keepalive(kTag)));
    EXPECT_FALSE(server_->getClient(kTag, nullptr));
    EXPECT_EQ(eventsOf(kTag).back().state, KeepaliveClientState::Connected);
}

TEST(KeepaliveTexts, StatesAndTypes) {
    EXPECT_STREQ(toString(KeepaliveClientState::Unknown), "Unknown");
    EXPECT_STREQ(toString(KeepaliveClientState::Disconnected), "Disconnected");
    EXPECT_STREQ(toString(KeepaliveClientState::Connected), "Connected");
    // One past the last enumerator. The enum has a fixed underlying type, so the cast is well
    // defined and must give the fallback text.
    EXPECT_STREQ(toString(static_cast<KeepaliveClientState>(3)), "???");
    EXPECT_STREQ(toString(KeepaliveEvent::Type::ClientStateChanged), "ClientStateChanged");
    EXPECT_STREQ(toString(static_cast<KeepaliveEvent::Type>(1)), "???");
}

// --- The real engine -----------------------------------------------------------------------

// A port for the sockets the engine binds.
uint16_t freePort() {
    return vek_test::unassigned_udp_port();
}

// vek_zaz on loopback with the supervision's keepalive options, spawned by
// the platform as the service spawns it, its output in a log file; killed
// and reaped whatever happens.
class Engine {
  public:
    Engine(uint16_t keepalivePort, uint16_t tag) {
        // The process id keeps test processes running side by side from sharing one segment name.
        segment_ = "/VekKeepaliveTest" + std::to_string(getpid());
        // The version and opcode are repeated here as text and must equal kVersion and kOpcode, or
        // the server would drop the engine's keepalives. The port and client tag come from the
        // test, so the tag has to be one it has registered.
        std::vector<std::string> args{VEK_ZAZ_PATH,
                                      "-i",
                                      "lo",
                                      "--veva=" + std::to_string(freePort()),
                                      "--vevaEvents=0",
                                      "--clock=" + std::to_string(freePort()),
                                      "--timingMode=Poll",
                                      "--audioBuffersName=" + segment_,
                                      "--kp=" + std::to_string(keepalivePort),
                                      "--kv=0x0100",
                                      "--ko=0x1000",
                                      "--kst=" + std::to_string(kServerTag),
                                      "--kct=" + std::to_string(tag)};
        std::vector<char*> argv;
        for (auto& a : args) {
            // The pointers refer to the strings in args, which must stay unchanged and alive until
            // the spawn returns.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // A failed start is only noted; the test asks started() before it relies on the engine.
        started_ = vel_osx_spawn_child_with_log(argv[0], argv.data(), nullptr, &child_,
                                                log_.c_str(), nullptr) == VEL_ERR_SUCCESS;
    }
    ~Engine() {
        // A pid of 0 would make kill signal the test's own process group, so an engine without a
        // pid is left alone.
        if (child_.pid > 0) {
            kill(child_.pid, SIGCONT);
            kill(child_.pid, SIGKILL);
            vek_test::wait_until([&] { return vel_osx_reap_child(&child_) == VEL_ERR_SUCCESS; },
                                 10000ms);
        }
        // A shared memory name outlives its processes, and a killed engine cannot remove it
        // itself.
        shm_unlink(segment_.c_str());
    }
    bool started() const { return started_; }
    void signal(int sig) { kill(child_.pid, sig); }
    // The exit status within the bound; -1 while it runs, -2 ended by a signal.
    int waitExit(std::chrono::milliseconds bound) {
        // With a bound of 0 this serves as a plain question whether the engine is still running.
        if (child_.pid > 0 &&
            !vek_test::wait_until([&] { return vel_osx_reap_child(&child_) == VEL_ERR_SUCCESS; },
                                  bound, 10ms)) {
            return -1;
        }
        // A normal exit gives 0 to 255, so a caller can test for a result of at least 0 to rule
        // out both other outcomes.
        return WIFEXITED(child_.status) ? WEXITSTATUS(child_.status) : -2;
    }
    std::string errors() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    // Must come before log_, whose initialiser asks it for a path; members are initialised in the
    // order of declaration.
    vek_test::TempDir dir_{"vek_keepalive_engine_"};
    std::string log_ = dir_.at("engine.log");
    std::string segment_;
    vel_osx_child_info child_{};
    bool started_ = false;
};

// The engine's own client against the server: its keepalives connect it, the
// server's answers keep it running past its 10-second timeout, and once it
// falls silent it is reported Disconnected about 10 s after the last one.
TEST_F(KeepaliveServerTest, EngineKeepsAliveAndIsDisconnectedTenSecondsAfterFallingSilent) {
    ASSERT_EQ(server_->initialise(), VEL_ERR_SUCCESS);
    ASSERT_EQ(server_->addClient(kTag, 10000), VEL_ERR_SUCCESS);
    KeepaliveServer::Client client;
    ASSERT_TRUE(server_->getClient(kTag, &client));
    // Saved now, since the record's timer id becomes 0 once the client is Disconnected.
    const uint64_t timer = client.timerId;
    auto lastRestart = [&] {
        Clock::time_point last{};
        for (const auto& [id, when] : runtime_->restarts) {
            if (id == timer) {
                // Entries are appended as time passes, so the last match is the latest restart.
                last = when;
            }
        }
        return last;
    };
    const auto started = Clock::now();
    Engine engine(server_->getServerPort(), kTag);
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(stepUntil([&] { return !eventsOf(kTag).empty(); }, 20000ms)) << engine.errors();
    // The 10-second timer has been running since addClient. An engine that took longer to send its
    // first keepalive would have caused Disconnected first and fail here.
    EXPECT_EQ(eventsOf(kTag).front().state, KeepaliveClientState::Connected);
    // Answered, the engine outlives the timeout it would end by unanswered.
    const auto left = started + 12000ms - Clock::now();
    // If the engine connected after 2 seconds, 10 are left to wait; the total from its start is at
    // least 12 either way.
    if (left > 0ms) {
        // Waits by stepping the loop, not by sleeping: the server answers only inside a step, and
        // the engine would stop without answers.
        stepUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
    EXPECT_GE(Clock::now() - started, 12000ms);
    ASSERT_EQ(engine.waitExit(0ms), -1) << "the engine refused the server's answers\n"
                                        << engine.errors();

    // Freezes the engine without ending it, so its keepalives simply stop, as with a hung child.
    engine.signal(SIGSTOP);
    ASSERT_TRUE(stepUntil([&] { return eventsOf(kTag).size() >= 2; }, 15000ms));
    // Measured from the last timer restart rather than from the signal, since the server counts
    // from the last keepalive it accepted, which may be some time before the stop.
    const auto silentFor = Clock::now() - lastRestart();
    EXPECT_EQ(eventsOf(kTag).back().state, KeepaliveClientState::Disconnected);
    // The timeout is 10000 ms; the range allows 100 ms below it and just under a second above for
    // a busy machine.
    EXPECT_GE(silentFor, 9900ms);
    EXPECT_LT(silentFor, 11000ms);
    // A stopped process does not act on SIGTERM until it is continued, so this has to be sent as
    // well.
    engine.signal(SIGCONT);
    engine.signal(SIGTERM);
    // At least 0 means the engine handled SIGTERM and exited by itself; being ended by the signal
    // would give -2, still running -1.
    EXPECT_GE(engine.waitExit(10000ms), 0) << engine.errors();
}

}  // namespace
