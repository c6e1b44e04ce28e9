// The supervision with real children: the test child (which speaks the
// keepalive as the engine does) and the real engine.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "talvern/management/child_processes.h"
#include "talvern/management/process_executor.h"
#include "talvern/management/rar_ovavar.h"
#include "talvern/management/tests/runtime_fixture.h"
#include "test_support/ts_temp_dir.h"
#include "talvern/management/tests/test_programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace Talvern::Management;
using State = ChildProcessState;

using vek_test::folderOf;
using vek_test::kChildPath;
using vek_test::kZazPath;
using vek_test::nameOf;

// The test child, configured the way a configuration class of the library
// would: the keepalive options as the engine reads them, then its own.
class TestChildConfig : public ProcessConfig {
  public:
    // AudioUser is the type under which make() registers the test child's binary. A test that
    // wants another program overrides getProcessType(), as Missing does below.
    TestChildConfig() : ProcessConfig(ProcessType::AudioUser) {}
    vel_error_t generateArgs(const ProcessPaths&, const ProcessKeepalives& k,
                             ProcessArgs& args) const override {
        ProcessArgWriter w(args);
        // With keepalives switched off none of these options is written, so such a child's command
        // line consists of `extra` alone, which the log then shows as args=[--period-ms=200].
        if (k.inUse()) {
            w.element("--kp=", k.serverPort);
            // Hex4 writes the digits without a prefix, so the 0x belongs to the literal. The first
            // test expects --kv=0x0100 and --ko=0x1000 in the log.
            w.element("--kv=0x", ProcessArgWriter::Hex4{k.pgcpVersion});
            w.element("--ko=0x", ProcessArgWriter::Hex4{k.pgcpOpcode});
            w.element("--kst=", k.serverTag);
            w.element("--kct=", k.clientTag);
        }
        for (const std::string& a : extra) {
            w.element(a);
        }
        // Counts command lines in a const method, hence the mutable field. It goes up once per
        // spawn attempt, whether or not the program is then found.
        ++generated;
        return VEL_ERR_SUCCESS;
    }
    // Tests replace this list whole to get another behaviour from the child, which also drops the
    // default period. The elements keep their order and follow the keepalive options.
    std::vector<std::string> extra{"--period-ms=200"};
    mutable int generated = 0;
};

// One event as the listener got it, together with what the child itself answered at that moment.
// The two can differ: while StateChanging is reported, `to` is already the new state but
// stateDuringEvent is still the old one.
struct Seen {
    ChildProcessEvent::Type type;
    State from, to;
    State stateDuringEvent;
    uint16_t tag;
    uint32_t pid;
    Clock::time_point at;
};

// Puts an executor and a supervisor on the fixture's runtime and records what both report. A test
// calls make() first; add() may come before or after initialise(). Since start() spawns nothing by
// itself, a test must then step the loop, which reaches() and exited() do while they wait. seen_
// holds the events of the test's child, exited_ the pids whose end the executor reported.
class SupervisionTest : public vek_test::RuntimeFixture {
  protected:
    SupervisionTest() {
        executor_->addListenerFn([this](const ProcessEvent& e) { exited_.push_back(e.pid); });
        // Children end within a second, so the tests need not wait for two.
        executor_->setTerminateGraceMs(1000);
    }
    ~SupervisionTest() override {
        // children_ is null in a test that never called make(). Terminating here lets the last
        // events still find seen_ and exited_ alive: members are destroyed in reverse order of
        // declaration, so those two would go before components_ and children_.
        if (children_ != nullptr) {
            components_.terminateAll();
        }
    }

    // The three names share the one Binary directory, so a test passes the folder of the program
    // it means to run: that of kChildPath for most, that of kZazPath for the engine.
    void make(const std::string& binDir) {
        paths_.setDirectory(DirectoryType::Binary, binDir);
        paths_.setBinary(ProcessType::AudioUser, nameOf(kChildPath));
        paths_.setBinary(ProcessType::Zaz, nameOf(kZazPath));
        // No program has this name, so a spawn for the Mdns type comes back as NOTFOUND. The retry
        // test depends on it.
        paths_.setBinary(ProcessType::Mdns, "no-such-program");
        children_ = std::make_shared<ChildProcesses>(runtime(), paths_);
        // Both must be in the same set, because the supervisor looks for its executor there and
        // fails to initialise without it. The order of these two calls does not matter: a set runs
        // its phases in the order of the ids.
        components_.add(executor_);
        components_.add(children_);
    }
    // A fatal failure returns from this method only, so a test that calls it runs on to its own
    // next check.
    void initialise() { ASSERT_EQ(components_.initialiseAll(), VEL_ERR_SUCCESS); }

    std::shared_ptr<DefaultChildProcess> add(std::shared_ptr<ProcessConfig> config) {
        auto [err, child] = children_->add(std::move(config));
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        auto typed = std::dynamic_pointer_cast<DefaultChildProcess>(child);
        // listener_ owns the listener, because the child does not keep one for its caller, as the
        // first test shows with addListenerFn(). There is one such field, so a test follows a
        // single child.
        listener_ = std::make_shared<Pelix::FunctionListener<ChildProcessEvent>>(
            [this, raw = typed.get()](const ChildProcessEvent& e) {
                EXPECT_EQ(e.child.get(), raw);
                // State, tag and pid are asked for inside the callback, because they may be
                // cleared as soon as the call that raised the event returns. That is how a test
                // can see the pid still recorded while Ended is reported.
                seen_.push_back({e.type, e.oldState, e.newState, raw->getState(),
                                 raw->getKeepaliveTag(), raw->getProcessId(), Clock::now()});
            });
        typed->addListener(listener_);
        return typed;
    }

    // Steps until the child has changed to `to` (StateChanged) since event index `from`.
    bool reaches(State to, size_t from = 0, std::chrono::milliseconds bound = 20000ms) {
        // Events already in seen_ count too. A wait for a state the child has been in before
        // therefore needs a `from` beyond that earlier event, or it ends at once.
        return stepUntil([&] { return indexOf(to, from) != SIZE_MAX; }, bound);
    }
    // Gives the first match at or after `from`, or SIZE_MAX if there is none. StateChanging events
    // are passed over, since the child is still in its old state when they fire.
    size_t indexOf(State to, size_t from = 0) const {
        for (size_t i = from; i < seen_.size(); ++i) {
            if (seen_[i].type == ChildProcessEvent::StateChanged && seen_[i].to == to) {
                return i;
            }
        }
        return SIZE_MAX;
    }
    // Holds at once if the end was reported before the call. Entries stay in exited_ for the whole
    // test, so a pid given out a second time would count as ended already.
    bool exited(uint32_t pid, std::chrono::milliseconds bound = 10000ms) {
        return stepUntil(
            [&] { return std::find(exited_.begin(), exited_.end(), pid) != exited_.end(); }, bound);
    }

    ProcessPaths paths_;
    std::shared_ptr<ProcessExecutor> executor_ = std::make_shared<ProcessExecutor>(runtime());
    std::shared_ptr<ChildProcesses> children_;
    Components components_;
    std::shared_ptr<Pelix::Listener<ChildProcessEvent>> listener_;
    std::vector<Seen> seen_;
    std::vector<uint32_t> exited_;
};

TEST(ChildProcessTexts, StatesAndEventTypes) {
    EXPECT_STREQ(toString(State::Unknown), "Unknown");
    EXPECT_STREQ(toString(State::Idle), "Idle");
    EXPECT_STREQ(toString(State::Stopped), "Stopped");
    EXPECT_STREQ(toString(State::Starting), "Starting");
    EXPECT_STREQ(toString(State::Running), "Running");
    EXPECT_STREQ(toString(State::Ended), "Ended");
    // A value outside the enumeration yields a printable text rather than a null pointer, so the
    // result can go into a log line unchecked.
    EXPECT_STREQ(toString(static_cast<State>(6)), "???");
    EXPECT_STREQ(toString(ChildProcessEvent::StateChanging), "StateChanging");
    EXPECT_STREQ(toString(ChildProcessEvent::StateChanged), "StateChanged");
    EXPECT_STREQ(toString(static_cast<ChildProcessEvent::Type>(2)), "???");
}

TEST_F(SupervisionTest, InitialiseNeedsTheExecutor) {
    auto alone = std::make_shared<ChildProcesses>(runtime(), ProcessPaths());
    Components set;
    set.add(alone);
    std::string failed;
    // The set holds the supervisor alone. The name handed back is that of the component that
    // failed, not of the executor it was looking for, and the port stays 0 as it does after
    // terminate().
    EXPECT_EQ(set.initialiseAll(&failed), VEL_ERR_NOTFOUND);
    EXPECT_EQ(failed, "ChildProcesses");
    EXPECT_EQ(alone->getKeepaliveServerPort(), 0);
}

TEST_F(SupervisionTest, AStartedChildRunsOnItsFirstKeepaliveAndStopsBackToIdle) {
    make(folderOf(kChildPath));
    auto config = std::make_shared<TestChildConfig>();
    auto child = add(config);  // before initialise, as the owner may
    EXPECT_EQ(child->getState(), State::Idle);
    initialise();
    // This port goes into --kp=, and the child needs it to reach the server with its keepalives.
    ASSERT_NE(children_->getKeepaliveServerPort(), 0);

    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    // Stopped at once, before the runtime has run.
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].type, ChildProcessEvent::StateChanging);
    EXPECT_EQ(seen_[0].stateDuringEvent, State::Idle) << "the old state while it changes";
    EXPECT_EQ(seen_[1].type, ChildProcessEvent::StateChanged);
    EXPECT_EQ(seen_[1].stateDuringEvent, State::Stopped);
    EXPECT_EQ(seen_[1].from, State::Idle);
    EXPECT_EQ(seen_[1].to, State::Stopped);
    // start() leaves the command line to the spawn that follows, because it has to carry the
    // client tag, and that is handed out anew for each attempt.
    EXPECT_EQ(config->generated, 0);
    // Refused because the first start() is still waiting for its spawn; a second one must not
    // queue another process.
    EXPECT_EQ(child->start(), VEL_ERR_INVALIDSTATE);

    ASSERT_TRUE(reaches(State::Running));
    const Seen starting = seen_[indexOf(State::Starting)];
    EXPECT_EQ(starting.from, State::Stopped);
    EXPECT_LT(starting.at - seen_[1].at, 500ms) << "spawned about 1 ms after start()";
    const uint16_t tag = child->getKeepaliveTag();
    EXPECT_NE(tag, 0);
    const uint32_t pid = child->getProcessId();
    EXPECT_NE(pid, 0u);
    // Checked as one piece, so the order of the options counts as well. With port 40000 the text
    // sought would be --kp=40000,--kv=0x0100,--ko=0x1000,--kst= and it stops there because the
    // test does not know the server tag.
    EXPECT_TRUE(log_.has("--kp=" + std::to_string(children_->getKeepaliveServerPort()) +
                         ",--kv=0x0100,--ko=0x1000,--kst="));
    // The commas on both sides make the match exact: without the last one, tag 12 would also be
    // found in --kct=123.
    EXPECT_TRUE(log_.has(",--kct=" + std::to_string(tag) + ","));

    // A Connected event for a Running child, and one for a tag of nobody's, change nothing.
    const size_t before = seen_.size();
    child->handleEvent(Pelix::KeepaliveEvent{Pelix::KeepaliveEvent::Type::ClientStateChanged, tag,
                                             Pelix::KeepaliveClientState::Connected});
    // Disconnected is the news that matters to a Running child, so it is the comparison of tags
    // that has to keep this event out.
    child->handleEvent(Pelix::KeepaliveEvent{Pelix::KeepaliveEvent::Type::ClientStateChanged,
                                             static_cast<uint16_t>(tag + 1),
                                             Pelix::KeepaliveClientState::Disconnected});
    EXPECT_EQ(seen_.size(), before);

    // A function listener is not kept.
    bool called = false;
    // 0 comes back in place of a listener's id. `called` is looked at only after stop() has raised
    // its events, when a kept listener would have set it.
    EXPECT_EQ(child->addListenerFn([&](const ChildProcessEvent&) { called = true; }), 0u);

    // State, tag and pid are cleared before stop() returns, while the process itself ends later.
    // That is why the pid was saved above, to wait for its end with.
    child->stop();
    EXPECT_EQ(child->getState(), State::Idle);
    EXPECT_EQ(child->getKeepaliveTag(), 0) << "the tag went back";
    EXPECT_EQ(child->getProcessId(), 0u);
    ASSERT_TRUE(exited(pid));
    EXPECT_FALSE(called);

    // Idle again: it may start again, with a fresh command line.
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    // The search begins at the Idle event that closed the first run. From index 0 it would find
    // the first run's Running and return without waiting for the second.
    ASSERT_TRUE(reaches(State::Running, indexOf(State::Idle)));
    EXPECT_EQ(config->generated, 2);
    const uint32_t second = child->getProcessId();
    child->stop();
    ASSERT_TRUE(exited(second));
}

TEST_F(SupervisionTest, WithoutKeepalivesTheChildIsRunningAsSoonAsItIsSpawned) {
    make(folderOf(kChildPath));
    initialise();
    auto config = std::make_shared<TestChildConfig>();
    config->setUseKeepalives(false);
    auto child = add(config);
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(reaches(State::Running));
    // Running was reported inside the spawning pass, with the pid recorded.
    EXPECT_NE(seen_[indexOf(State::Running)].pid, 0u);
    EXPECT_EQ(child->getKeepaliveTag(), 0);
    EXPECT_TRUE(log_.has("args=[--period-ms=200]"));
    EXPECT_FALSE(log_.has("--kp="));

    // Removing it reports the end before the process is told to go.
    const uint32_t pid = child->getProcessId();
    const size_t before = seen_.size();
    children_->remove(child->getId() + 1000);  // nobody's id
    EXPECT_EQ(seen_.size(), before);
    children_->remove(child->getId());
    // One StateChanging and one StateChanged, both raised before remove() returns, so the loop
    // need not be stepped to see them.
    ASSERT_EQ(seen_.size(), before + 2);
    EXPECT_EQ(seen_[before].to, State::Ended);
    EXPECT_EQ(seen_[before + 1].pid, pid) << "still recorded while Ended was reported";
    EXPECT_EQ(child->getProcessId(), 0u);
    // Ended is final. A removed child cannot be started again, while one that was stopped is Idle
    // and can.
    EXPECT_EQ(child->start(), VEL_ERR_INVALIDSTATE);
    ASSERT_TRUE(exited(pid));
}

TEST_F(SupervisionTest, AMissingProgramIsRetriedEveryFiveSecondsUntilStopped) {
    make(folderOf(kChildPath));
    initialise();
    struct Missing : TestChildConfig {
        // Only the type is changed. The command line is still built and counted by
        // TestChildConfig, so `generated` tells the number of attempts.
        ProcessType getProcessType() const override { return ProcessType::Mdns; }
    };
    auto missing = std::make_shared<Missing>();
    auto child = add(missing);
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    // Stopped -> Starting -> Stopped, twice.
    ASSERT_TRUE(stepUntil(
        [&] {
            // The attempts lie about five seconds apart, so the 12 s bound has room for both of
            // them and for the second fall back to Stopped.
            size_t starts = 0;
            for (const Seen& s : seen_) {
                starts += s.type == ChildProcessEvent::StateChanged && s.to == State::Starting;
            }
            // Two Starting events are not enough: the last event must be the change back to
            // Stopped, or the second attempt might be judged before it has failed and returned its
            // tag.
            return starts == 2 && seen_.back().to == State::Stopped &&
                   seen_.back().type == ChildProcessEvent::StateChanged;
        },
        12000ms));
    std::vector<Clock::time_point> starts;
    for (const Seen& s : seen_) {
        if (s.type == ChildProcessEvent::StateChanged && s.to == State::Starting) {
            starts.push_back(s.at);
        } else if (s.type == ChildProcessEvent::StateChanged && s.to == State::Stopped) {
            // The Stopped event raised by start() itself passes through here too. No attempt has
            // been made by then, so its tag is 0 as well.
            EXPECT_EQ(s.tag, 0) << "each attempt gives its tag back";
        }
    }
    // Both entries exist, because the wait above ended on exactly two changes to Starting and this
    // loop collects by the same condition.
    const auto gap = starts[1] - starts[0];
    EXPECT_GT(gap, 4800ms);
    EXPECT_LT(gap, 6500ms);
    EXPECT_TRUE(log_.has("spawnProcess: finished, returning {NOTFOUND,0}"));
    EXPECT_EQ(missing->generated, 2);

    // Stopped: stop() cancels the pending attempt.
    child->stop();
    EXPECT_EQ(child->getState(), State::Idle);
    const size_t before = seen_.size();
    // Half a second longer than the retry interval, so an attempt that survived stop() would have
    // to fall into this window. The loop is kept turning, or a timer left over would have no
    // chance to fire.
    const auto end = Clock::now() + 5500ms;
    while (Clock::now() < end) {
        ASSERT_EQ(runtime_->step(vel_utime{0, 50000}), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(seen_.size(), before) << "an attempt after stop()";
    EXPECT_EQ(missing->generated, 2);
    // A child stopped between two attempts may be started again. What this call sets going is
    // ended by the fixture's destructor.
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
}

// True once the process has SIGTERM set to be ignored (its SigIgn mask in
// /proc), so that a test knows the signal will not end it.
bool ignoresSigterm(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            // The field is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so
            // its bit is 1 << 14 and a mask of 0000000000004000 gives true. substr(7) cuts off the
            // label, and stoull skips the blank space after it.
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
        }
    }
    // Also the answer for a process that has gone: its status file cannot be opened, so the loop
    // reads no line.
    return false;
}

// Two instances of one child never run side by side: started again while
// its last process is still on its way out (it ignores SIGTERM), the child
// waits for the executor to confirm that end before it spawns anew.
TEST_F(SupervisionTest, AStartAfterAStopWaitsUntilTheLastProcessHasEnded) {
    make(folderOf(kChildPath));
    initialise();
    auto config = std::make_shared<TestChildConfig>();
    config->setUseKeepalives(false);
    config->extra = {"--ignore-sigterm"};
    auto child = add(config);
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(reaches(State::Running));
    const uint32_t first = child->getProcessId();
    // Running is reported at the spawn, before the child has had time to set up its signals. A
    // stop() sent too early would end it by SIGTERM at once and leave nothing to wait for.
    ASSERT_TRUE(stepUntil([&] { return ignoresSigterm(first); }));

    // Starts as true so that the check below fails if the watcher never hears of a new Starting.
    bool firstRunningAtRestart = true;
    Clock::time_point restartedAt{};
    // A second listener beside the fixture's, because the executor has to be asked at the very
    // moment of Starting. Afterwards the first process will have ended in either case.
    auto watch = std::make_shared<Pelix::FunctionListener<ChildProcessEvent>>(
        [&](const ChildProcessEvent& e) {
            if (e.type == ChildProcessEvent::StateChanged && e.newState == State::Starting) {
                firstRunningAtRestart = executor_->isRunning(first);
                restartedAt = Clock::now();
            }
        });
    child->addListener(watch);
    const auto stopped = Clock::now();
    child->stop();
    // Accepted although the old process is still alive: it is the spawn that waits, not the call.
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    const size_t mark = seen_.size();
    ASSERT_TRUE(reaches(State::Running, mark));
    EXPECT_FALSE(firstRunningAtRestart) << "spawned again beside the process still ending";
    // The fixture's grace is 1000 ms and the child ignores SIGTERM, so its end comes with SIGKILL
    // after about a second. 900 ms leaves a little slack for the timer.
    EXPECT_GT(restartedAt - stopped, 900ms) << "started before the grace's SIGKILL";
    EXPECT_TRUE(exited(first));
    const uint32_t second = child->getProcessId();
    EXPECT_NE(second, first);
    child->stop();
    ASSERT_TRUE(exited(second));
}

// A process that has ended by itself is not asked to end again when its
// child is stopped: its pid is free by then and may already be another
// child's of the same executor.
TEST_F(SupervisionTest, AProcessThatEndedByItselfIsNotSignalledWhenItsChildStops) {
    make(folderOf(kChildPath));
    initialise();
    auto config = std::make_shared<TestChildConfig>();
    config->setUseKeepalives(false);
    // This child ends without being told to, so its end reaches the executor while the supervisor
    // still counts it as Running.
    config->extra = {"--run-ms=100", "--exit=3"};
    auto child = add(config);
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(reaches(State::Running));
    const uint32_t pid = child->getProcessId();
    ASSERT_TRUE(exited(pid));
    EXPECT_EQ(child->getState(), State::Running) << "without keepalives nothing notices its end";
    // Drops what was logged so far, so that a terminateProcess line found below can only come from
    // the stop() that follows.
    log_.clear();
    child->stop();
    EXPECT_EQ(child->getState(), State::Idle);
    EXPECT_EQ(child->getProcessId(), 0u);
    EXPECT_FALSE(log_.has("terminateProcess: starting")) << "the gone process's pid was signalled";
    // Started again at once: there is nothing left to wait for.
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    // A child that waited for the end of a process already reported gone would wait in vain. The
    // short bound shows that after 2 s instead of the default 20 s.
    ASSERT_TRUE(reaches(State::Running, indexOf(State::Idle), 2000ms));
    const uint32_t second = child->getProcessId();
    ASSERT_TRUE(exited(second));
    child->stop();
}

TEST_F(SupervisionTest, ADirectLogChildsOutputGoesIntoItsLog) {
    make(folderOf(kChildPath));
    initialise();
    vek_test::TempDir logs;
    auto config = std::make_shared<TestChildConfig>();
    config->setUseKeepalives(false);
    config->extra = {"--out=to the log", "--err=errors too"};
    ProcessLogging logging;
    logging.setFileName("child");
    logging.setDirectory(logs.path());
    logging.setOwner(ProcessLogging::DirectLog);
    // Called once name, directory and owner are set, since the file is made from them: "child" in
    // the temporary folder becomes child.log, which text() reads.
    logging.createDirectLogFile();
    config->setLogging(logging);
    auto child = add(config);
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    auto text = [&] {
        std::ifstream in(logs.at("child.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The whole content is compared, so this also shows that standard output and standard error go
    // to one file in the order written. Until the file exists text() is empty and the wait goes
    // on.
    ASSERT_TRUE(stepUntil([&] { return text() == "to the log\nerrors too\nready\n"; })) << text();
    const uint32_t pid = child->getProcessId();
    child->stop();
    ASSERT_TRUE(exited(pid));
    EXPECT_FALSE(config->getLogging().getDirectLogFile()->isOpen()) << "logging ended with it";
}

TEST_F(SupervisionTest, TerminatingTheComponentEndsEveryChild) {
    make(folderOf(kChildPath));
    initialise();
    auto config = std::make_shared<TestChildConfig>();
    auto child = add(config);
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(reaches(State::Running));
    const uint32_t pid = child->getProcessId();
    // Terminates the supervisor alone. The executor goes on working, which is what lets the test
    // still wait for its report of the exit.
    children_->terminate();
    EXPECT_EQ(child->getState(), State::Ended);
    EXPECT_EQ(child->getKeepaliveTag(), 0);
    EXPECT_EQ(children_->getKeepaliveServerPort(), 0);
    EXPECT_EQ(child->start(), VEL_ERR_INVALIDSTATE);
    ASSERT_TRUE(exited(pid));
}

// The engine as the service runs it: Running on its first keepalive, made
// silent with SIGSTOP, stopped after the keepalive timeout and started again
// about five seconds later with a new client tag.
TEST_F(SupervisionTest, TheRealEngineIsRestartedWhenItFallsSilent) {
    make(folderOf(kZazPath));
    initialise();
    auto engine = std::make_shared<RarOvavar>(vek_test::runnableEngine("sup"));
    engine->setFriendlyName("zaz");
    auto child = add(engine);
    ASSERT_EQ(child->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(reaches(State::Running)) << "the engine never kept alive";
    const uint16_t firstTag = child->getKeepaliveTag();
    const uint32_t firstPid = child->getProcessId();

    // SIGSTOP leaves the process alive but mute. No exit is reported, so only the missing
    // keepalives can move the child to Stopped.
    ASSERT_EQ(::kill(static_cast<pid_t>(firstPid), SIGSTOP), 0);
    const auto silent = Clock::now();
    // Later searches start here, past the Starting and Running events of the first run.
    const size_t mark = seen_.size();
    ASSERT_TRUE(reaches(State::Stopped, mark, 15000ms));
    const Seen stopped = seen_[indexOf(State::Stopped, mark)];
    EXPECT_EQ(stopped.from, State::Running);
    // Its last keepalive came at most 3 s before it was stopped.
    EXPECT_GT(stopped.at - silent, 6500ms);
    // The supervisor counts from the last keepalive, not from the SIGSTOP. The span measured here
    // can therefore fall short of the timeout by up to 3 s, and the window is that wide for this
    // reason.
    EXPECT_LT(stopped.at - silent, 10500ms);
    EXPECT_EQ(child->getKeepaliveTag(), 0);
    // A stopped engine ignores SIGTERM: the executor's SIGKILL ends it.
    ASSERT_TRUE(exited(firstPid));

    ASSERT_TRUE(reaches(State::Starting, mark, 10000ms));
    const Seen restarting = seen_[indexOf(State::Starting, mark)];
    EXPECT_GT(restarting.at - stopped.at, 4800ms);
    EXPECT_LT(restarting.at - stopped.at, 6500ms);
    ASSERT_TRUE(reaches(State::Running, mark));
    EXPECT_NE(child->getKeepaliveTag(), 0);
    // With a tag of its own the new process cannot be confused with the old one, should something
    // still arrive under the first tag.
    EXPECT_NE(child->getKeepaliveTag(), firstTag) << "a new client tag";
    EXPECT_NE(child->getProcessId(), firstPid);

    const uint32_t second = child->getProcessId();
    child->stop();
    ASSERT_TRUE(exited(second));
}

}  // namespace
