/*
 * Drives an event loop runtime through its public calls and checks what its callers can observe:
 * return codes, ids, which callbacks ran and how long a step waited. In most tests the runtime has
 * no thread of its own, so the test thread runs it with step() and the callbacks run inside that
 * call. Other tests let run() or the runtime's own thread do the stepping, and register work from
 * outside. Small adapters turn lambdas into listeners and tasks, and a loopback socket pair
 * supplies real readiness events. The lambdas capture locals by reference, so stepping has to end
 * before those locals go.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pelix::EventLoopRuntime;

using vek_test::Flag;

// Adapts a callable to the listener interface, so that a test can write its handler as a lambda
// next to the state it checks. The tests keep the shared_ptr themselves for as long as they expect
// events, because a registration does not keep a listener alive (see
// ReleasedListenerIsSkippedQuietly).
template <class T>
class FnListener : public Pelix::Listener<T> {
  public:
    // The callable must not be empty: handleEvent() calls it unchecked, and an empty std::function
    // throws std::bad_function_call.
    explicit FnListener(std::function<void(const T&)> fn) : fn_(std::move(fn)) {}
    void handleEvent(const T& event) override { fn_(event); }

  private:
    std::function<void(const T&)> fn_;
};

using TimerListener = FnListener<Pelix::TimerEvent>;
using SocketListener = FnListener<Pelix::SocketEvent>;

// The same adapter for tasks. It passes on the id of the run, so one object scheduled twice can
// tell its two runs apart.
class FnTask : public Pelix::Task {
  public:
    explicit FnTask(std::function<void(uint64_t)> fn) : fn_(std::move(fn)) {}
    const char* getName() const override { return "test task"; }
    void process(uint64_t id) override { fn_(id); }

  private:
    std::function<void(uint64_t)> fn_;
};

// By default gives a runtime without a thread, to be driven by step(). A failure is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value; the caller gets the
// pointer either way.
std::shared_ptr<EventLoopRuntime> make_runtime(vel_env* env = nullptr, bool own_thread = false) {
    auto [err, rt] = Pelix::createEventLoopRuntime(env, own_thread);
    EXPECT_EQ(err, 0u);
    return rt;
}

// Steps until done() or the bound passes; true when done.
bool step_until(Pelix::Runtime& rt, const std::function<bool()>& done,
                std::chrono::milliseconds bound = 5000ms) {
    // One step waits 20 ms at most (0 s and 20000 µs), so done() is looked at again soon even when
    // nothing wakes the loop. An inner step that fails marks the test as failed but does not end
    // the stepping.
    return vek_test::step_until([&] { EXPECT_EQ(rt.step(vel_utime{0, 20000}), 0u); }, done, bound);
}

// Two loopback datagram sockets, with tx connected to rx, both owned and closed here. The tests
// declare the pair after the runtime, so it is destroyed first; that is why they remove their
// socket registrations by hand before they end.
struct UdpPair {
    vel_socket_t rx = VEL_SOCKET_INVALID;
    vel_socket_t tx = VEL_SOCKET_INVALID;
    UdpPair() {
        vel_sockaddr any{}, name{};
        // Port 0 lets the system choose a free port. The real port is known only after the bind,
        // so it is read back before tx can be connected to it.
        vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
        EXPECT_EQ(vel_socket_bind_datagram(&rx, &any), 0u);
        EXPECT_EQ(vel_socket_get_name(rx, &name), 0u);
        EXPECT_EQ(vel_socket_connect_datagram(&tx, &name), 0u);
    }
    ~UdpPair() {
        vel_socket_close(&rx);
        vel_socket_close(&tx);
    }
    // One byte is enough to make rx readable; its value is not looked at.
    void send() {
        uint8_t b = 1;
        size_t len = 1;
        EXPECT_EQ(vel_socket_send(tx, &b, &len), 0u);
    }
};

// --- Cross-thread hand-over ------------------------------------------------------------------

TEST(EventLoopRuntime, FunctionScheduledFromAnotherThreadRunsWithinTheWaitingStep) {
    auto rt = make_runtime();
    // Takes in the wake-up of the set-up, so that only the function's own
    // wake-up can end the next wait before its bound.
    ASSERT_EQ(rt->step(vel_utime{0, 0}), 0u);
    Flag stepping;
    // The call with false marks the step as under way. The other thread waits for it, so its
    // scheduling falls into the running step and not before it.
    rt->setTraceTimingFn([&](bool after) {
        if (!after) {
            stepping.set();
        }
    });
    // Zero stands for "not yet" in both. The function may run on the stepping thread before the
    // other thread has stored the id it was given, so the two are compared only after join().
    std::atomic<uint64_t> ran_with{0};
    std::atomic<uint64_t> scheduled{0};
    std::thread other([&] {
        ASSERT_TRUE(stepping.wait());
        auto [err, id] = rt->scheduleFunction([&](uint64_t fid) { ran_with = fid; });
        EXPECT_EQ(err, 0u);
        scheduled = id;
    });
    // Scheduled before the wait or during it, the function must end this
    // one step well before its bound: no second step to fall back on.
    auto t0 = Clock::now();
    // The bound is 5 s and the limit below is 2.5 s: a wait that simply ran out would take twice
    // the time allowed, which leaves ample room for a slow machine.
    EXPECT_EQ(rt->step(vel_utime{5, 0}), 0u);
    auto took = Clock::now() - t0;
    other.join();
    EXPECT_NE(scheduled.load(), 0u);
    EXPECT_EQ(ran_with.load(), scheduled.load());
    EXPECT_LT(took, 2500ms) << "the wake-up datagram did not end the wait";
}

TEST(EventLoopRuntime, SocketRegisteredFromAnotherThreadIsWatchedAtOnce) {
    auto rt = make_runtime();
    UdpPair pair;
    Flag got;
    // Reading takes the datagram off the socket, so that the descriptor does not stay readable
    // after the event was handled.
    auto listener = std::make_shared<SocketListener>([&](const Pelix::SocketEvent& e) {
        uint8_t buf[16];
        size_t len = sizeof buf;
        vel_socket_recv(e.descriptor, buf, &len);
        got.set();
    });
    std::atomic<bool> stop{false};
    std::thread stepper([&] { rt->run(stop); });
    // Called while the other thread may already be waiting in run(), so the new descriptor has to
    // reach a wait that began without it.
    EXPECT_EQ(rt->addSocket(pair.rx, Pelix::SocketEvent::READ, listener, "rx"), 0u);
    pair.send();
    auto t0 = Clock::now();
    EXPECT_TRUE(got.wait());
    EXPECT_LT(Clock::now() - t0, 900ms);
    // The flag has to be set before the wake-up is sent. The other way round, the stepping thread
    // could wake, still see false and begin another wait.
    stop = true;
    rt->scheduleFunction([](uint64_t) {});  // ends the current wait
    stepper.join();
    // Done after the join and before the pair closes its descriptor.
    rt->removeSocket(pair.rx, Pelix::SocketEvent::READ);
}

TEST(EventLoopRuntime, OwnThreadRunsFunctionsAndStopsPromptly) {
    // Without arguments the runtime comes with a thread of its own, but the thread does not step
    // until start().
    auto [err, rt] = Pelix::createEventLoopRuntime();
    ASSERT_EQ(err, 0u);
    ASSERT_TRUE(rt->hasOwnThread());
    EXPECT_NE(rt->getEnv(), nullptr);
    ASSERT_EQ(rt->start(), 0u);
    EXPECT_EQ(rt->start(), VEL_ERR_INVALIDSTATE);
    Flag ran;
    std::thread::id where;
    // The id is stored before the flag is set and read after the wait for it, so a plain variable
    // will do.
    rt->scheduleFunction([&](uint64_t) {
        where = std::this_thread::get_id();
        ran.set();
    });
    ASSERT_TRUE(ran.wait());
    EXPECT_NE(where, std::this_thread::get_id());
    // The thread has nothing left to do and may be inside a wait, so stop() has to end that wait
    // and not sit it out.
    auto t0 = Clock::now();
    rt->stop();
    EXPECT_LT(Clock::now() - t0, 900ms);
    EXPECT_EQ(rt->threadState(), EventLoopRuntime::kIdle);
    ASSERT_EQ(rt->start(), 0u);  // a stopped runtime starts again
    rt->stop();
}

TEST(EventLoopRuntime, WithoutOwnThreadStartIsRefusedAndStopDoesNothing) {
    auto rt = make_runtime();
    EXPECT_FALSE(rt->hasOwnThread());
    EXPECT_EQ(rt->start(), VEL_ERR_INVALIDSTATE);
    // The state stays kNoOwnThread and does not become kIdle, which is what a stopped runtime with
    // a thread reports.
    rt->stop();
    EXPECT_EQ(rt->threadState(), EventLoopRuntime::kNoOwnThread);
}

TEST(EventLoopRuntime, RunWithTheFlagAlreadySetDoesNotStep) {
    auto rt = make_runtime();
    int steps = 0;
    // A step reports to this hook, as the first test relies on, so a count of 0 shows that run()
    // looked at the flag before its first step.
    rt->setTraceTimingFn([&](bool) { ++steps; });
    std::atomic<bool> stop{true};
    rt->run(stop);
    EXPECT_EQ(steps, 0);
}

// The loopback UDP sockets of this process that are connected to another of them.
std::vector<sockaddr_in> connected_loopback_pairs() {
    std::vector<sockaddr_in> out;
    // Descriptors 0 to 2 are the standard streams. A number that is not open, or is not a socket,
    // fails getsockopt() and is passed over, so trying them all does no harm.
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in self{}, peer{};
        socklen_t len = sizeof self;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
            self.sin_family != AF_INET || self.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        // getsockname() has written the actual length into len, so it is set again before the next
        // call.
        len = sizeof peer;
        // getpeername() fails on a socket that is not connected, which leaves those out. The
        // address kept is the socket's own, since that is where a datagram has to be sent to reach
        // it.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            out.push_back(self);
        }
    }
    return out;
}

TEST(EventLoopRuntime, WakeUpSocketIgnoresOtherSenders) {
    auto rt = make_runtime();
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);  // takes in the wake-up of the set-up itself
    std::vector<sockaddr_in> wake = connected_loopback_pairs();
    // The test opens its own socket after this listing, so the two found here are the ends of the
    // runtime's pair.
    ASSERT_EQ(wake.size(), 2u) << "expected the runtime's wake-up pair";
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    // The list does not tell which end the runtime reads, so both get a datagram. A connected UDP
    // socket takes datagrams from its peer alone, and the system drops these.
    for (const sockaddr_in& to : wake) {
        uint8_t b = 0;
        sendto(stranger, &b, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    auto t0 = Clock::now();
    // Nothing else is pending, so the step should use up its 300 ms. The limit of 250 ms allows
    // for a timer that ends slightly early.
    EXPECT_EQ(rt->step(vel_utime{0, 300000}), 0u);
    EXPECT_GE(Clock::now() - t0, 250ms) << "a stranger's datagram woke the runtime";
    close(stranger);
    // Its own sender still wakes it at once.
    rt->scheduleFunction([](uint64_t) {});
    t0 = Clock::now();
    EXPECT_EQ(rt->step(vel_utime{1, 0}), 0u);
    EXPECT_LT(Clock::now() - t0, 900ms);
}

// --- Stepping from inside a pass ------------------------------------------------------------

// Each way the runtime calls out during a pass tries to step it again.
TEST(EventLoopRuntime, StepFromInsideAPassIsRefusedAndThePassCarriesOn) {
    auto rt = make_runtime();
    UdpPair pair;
    std::vector<std::pair<std::string, vel_error_t>> inner;
    // Notes where the call came from and what it returned. The wait is zero, so a nested step that
    // was let through would not hold up the outer one.
    auto step_inside = [&](const char* from) { inner.emplace_back(from, rt->step(vel_utime{0, 0})); };
    auto timer = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { step_inside("timer"); });
    auto socket = std::make_shared<SocketListener>([&](const Pelix::SocketEvent& e) {
        uint8_t buf[8];
        size_t len = sizeof buf;
        vel_socket_recv(e.descriptor, buf, &len);
        step_inside("socket");
    });
    auto task = std::make_shared<FnTask>([&](uint64_t) { step_inside("task"); });
    ASSERT_EQ(rt->addSingleTimer(0, timer, "inner step").first, 0u);
    ASSERT_EQ(rt->addSocket(pair.rx, Pelix::SocketEvent::READ, socket, "inner step"), 0u);
    ASSERT_EQ(rt->scheduleTask(task).first, 0u);
    ASSERT_EQ(rt->scheduleFunction([&](uint64_t) { step_inside("function"); }).first, 0u);
    pair.send();
    // The four sources may be served in any order and over several steps, so the loop waits for
    // four entries, and the set below checks that each source is among them.
    ASSERT_TRUE(step_until(*rt, [&] { return inner.size() >= 4; }));
    std::set<std::string> seen;
    for (const auto& [from, err] : inner) {
        EXPECT_EQ(err, VEL_ERR_INVALIDSTATE) << "step from a " << from;
        seen.insert(from);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"function", "socket", "task", "timer"}));
    rt->removeSocket(pair.rx, Pelix::SocketEvent::READ);

    // The outer pass kept its state: another thread can still register (the
    // state mutex is free between passes) and the next pass runs it.
    Flag fired;
    auto later = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { fired.set(); });
    // Registered from a second thread on purpose: a lock still held by this one would block it,
    // and join() would not return.
    std::thread other([&] { EXPECT_EQ(rt->addSingleTimer(0, later, "after").first, 0u); });
    other.join();
    ASSERT_TRUE(step_until(*rt, [&] { return fired.is_set(); }));
}

// --- Functions -------------------------------------------------------------------------------

TEST(EventLoopRuntime, CancelledFunctionsAreNotCalled) {
    auto rt = make_runtime();
    std::vector<uint64_t> called;
    // Both are scheduled before any step, so the cancelling happens while they are still waiting.
    // The one pass below must then call b alone.
    auto [e1, a] = rt->scheduleFunction([&](uint64_t id) { called.push_back(id); });
    auto [e2, b] = rt->scheduleFunction([&](uint64_t id) { called.push_back(id); });
    ASSERT_EQ(e1, 0u);
    ASSERT_EQ(e2, 0u);
    EXPECT_NE(a, b);
    rt->cancelFunction(a);
    rt->cancelFunction(999999);  // unknown: nothing happens
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    EXPECT_EQ(called, std::vector<uint64_t>{b});
    // A function cancelling itself while it runs changes nothing either.
    uint64_t self = 0;
    // The lambda uses the id it is handed, because c does not exist yet when the lambda is built.
    // Comparing self with c afterwards shows that both are the same id.
    auto [e3, c] = rt->scheduleFunction([&](uint64_t id) {
        rt->cancelFunction(id);
        self = id;
    });
    ASSERT_EQ(e3, 0u);
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    EXPECT_EQ(self, c);
    EXPECT_EQ(rt->scheduleFunction(nullptr).first, VEL_ERR_INVALIDPARAMETER);
}

// --- Timers ----------------------------------------------------------------------------------

TEST(EventLoopRuntime, TimersFireOnceOrRepeatedly) {
    auto rt = make_runtime();
    int single = 0, recurring = 0;
    auto one = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { ++single; });
    auto many = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { ++recurring; });
    auto [e1, id1] = rt->addSingleTimer(0, one, "now");
    ASSERT_EQ(e1, 0u);
    auto [e2, id2] = rt->addRecurringTimer(5, many, "often");
    ASSERT_EQ(e2, 0u);
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id1, id2);
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    EXPECT_EQ(single, 1);  // a 0 ms timer fires in the next pass
    // Three firings at 5 ms apiece need several passes, which gives the one-shot timer the chance
    // to fire a second time if it were still there.
    ASSERT_TRUE(step_until(*rt, [&] { return recurring >= 3; }));
    EXPECT_EQ(single, 1);
    rt->removeTimer(id2);
    // The three steps may wait 10 ms each, together about six periods of the removed timer, so one
    // that was still active would show up in the count.
    int seen = recurring;
    for (int i = 0; i < 3; ++i) {
        rt->step(vel_utime{0, 10000});
    }
    EXPECT_EQ(recurring, seen);

    // A delay of 0 is valid for a single timer, as above, but not as the interval of a recurring
    // one.
    EXPECT_EQ(rt->addRecurringTimer(0, many, "zero").first, VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(rt->addSingleTimer(-1, one, "negative").first, VEL_ERR_INVALIDPARAMETER);
    // Compares the whole result: a refused registration also gives id 0, which a real timer does
    // not have.
    EXPECT_EQ(rt->addSingleTimer(5, nullptr, "null"),
              (Pelix::IdResult{VEL_ERR_INVALIDPARAMETER, 0}));
    EXPECT_EQ(rt->updateSingleTimer(id1, 5), VEL_ERR_NOTFOUND);  // fired and gone
}

TEST(EventLoopRuntime, OneShotListenerCannotReachItsOwnTimer) {
    auto rt = make_runtime();
    // Starts as success, so the VEL_ERR_NOTFOUND checked at the end can only come from the call
    // inside the listener. The timer is therefore already unknown to the runtime while its
    // listener runs.
    vel_error_t update = VEL_ERR_SUCCESS;
    uint64_t fired_id = 0;
    auto listener = std::make_shared<TimerListener>([&](const Pelix::TimerEvent& e) {
        fired_id = e.timerId;
        update = rt->updateSingleTimer(e.timerId, 10);
        rt->removeTimer(e.timerId);  // nothing to remove: must not touch freed memory
    });
    auto [err, id] = rt->addSingleTimer(0, listener, "once");
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    EXPECT_EQ(fired_id, id);
    EXPECT_EQ(update, VEL_ERR_NOTFOUND);
}

TEST(EventLoopRuntime, UpdateTurnsARecurringTimerIntoOneShot) {
    auto rt = make_runtime();
    int fired = 0;
    auto listener = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { ++fired; });
    // At 60000 ms the timer cannot fire by itself during the test. The firing below comes from the
    // update to 0, and the second update finds nothing because the timer has since become a
    // one-shot and gone.
    auto [err, id] = rt->addRecurringTimer(60000, listener, "slow");
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(rt->updateSingleTimer(id, 0), 0u);
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(rt->updateSingleTimer(id, 0), VEL_ERR_NOTFOUND);
}

TEST(EventLoopRuntime, StaleTimerIdNeverReachesANewerTimer) {
    auto rt = make_runtime();
    int fired = 0;
    auto listener = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { ++fired; });
    std::vector<uint64_t> ids;
    // Freed and made again, timer records reuse their memory; the ids must not follow.
    for (int i = 0; i < 20; ++i) {
        auto [err, id] = rt->addSingleTimer(60000, listener, "old");
        ASSERT_EQ(err, 0u);
        ids.push_back(id);
        rt->removeTimer(id);
    }
    auto [err, fresh] = rt->addSingleTimer(0, listener, "new");
    ASSERT_EQ(err, 0u);
    // Either call would spoil the final check if an old id led to the fresh timer: the removal
    // would drop it, and the update would push it 60 s away. In both cases fired would stay 0.
    for (uint64_t stale : ids) {
        EXPECT_NE(stale, fresh);
        rt->removeTimer(stale);
        EXPECT_EQ(rt->updateSingleTimer(stale, 60000), VEL_ERR_NOTFOUND);
    }
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    EXPECT_EQ(fired, 1);
}

TEST(EventLoopRuntime, ReleasedListenerIsSkippedQuietly) {
    auto rt = make_runtime();
    int fired = 0;
    auto listener = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { ++fired; });
    auto [err, id] = rt->addRecurringTimer(1, listener, "gone soon");
    ASSERT_EQ(err, 0u);
    // Drops the last strong reference while the 1 ms timer stays registered. If the runtime held
    // one too, the five steps would count firings.
    listener.reset();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rt->step(vel_utime{0, 5000}), 0u);
    }
    EXPECT_EQ(fired, 0);
    rt->removeTimer(id);
}

// --- Sockets ---------------------------------------------------------------------------------

TEST(EventLoopRuntime, SocketRegistrationsArePerDescriptorAndType) {
    auto rt = make_runtime();
    UdpPair pair;
    auto listener = std::make_shared<SocketListener>([](const Pelix::SocketEvent&) {});
    // The key is the descriptor together with the type. A second READ on rx is refused although
    // its label differs, while WRITE on the same descriptor is a registration of its own.
    EXPECT_EQ(rt->addSocket(pair.rx, Pelix::SocketEvent::READ, listener, "a"), 0u);
    EXPECT_EQ(rt->addSocket(pair.rx, Pelix::SocketEvent::READ, listener, "b"), VEL_ERR_ALREADY);
    EXPECT_EQ(rt->addSocket(pair.rx, Pelix::SocketEvent::WRITE, listener, "c"), 0u);
    EXPECT_EQ(rt->addSocket(-1, Pelix::SocketEvent::READ, listener, "d"), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(rt->addSocket(pair.tx, Pelix::SocketEvent::READ, nullptr, "e"),
              VEL_ERR_INVALIDPARAMETER);
    // Takes away READ and leaves WRITE in place, after which READ can be registered afresh.
    rt->removeSocket(pair.rx, Pelix::SocketEvent::READ);
    EXPECT_EQ(rt->addSocket(pair.rx, Pelix::SocketEvent::READ, listener, "again"), 0u);
    rt->removeSocket(pair.rx, Pelix::SocketEvent::READ);
    rt->removeSocket(pair.rx, Pelix::SocketEvent::WRITE);
}

TEST(EventLoopRuntime, ReadableSocketReachesItsListenerWithTheEvent) {
    auto rt = make_runtime();
    UdpPair pair;
    std::vector<std::pair<int, int>> events;
    // The event is noted before the read, so the values compared are those the runtime delivered.
    auto listener = std::make_shared<SocketListener>([&](const Pelix::SocketEvent& e) {
        events.emplace_back(e.descriptor, e.type);
        uint8_t buf[8];
        size_t len = sizeof buf;
        vel_socket_recv(e.descriptor, buf, &len);
    });
    ASSERT_EQ(rt->addSocket(pair.rx, Pelix::SocketEvent::READ, listener, "rx"), 0u);
    pair.send();
    ASSERT_TRUE(step_until(*rt, [&] { return !events.empty(); }));
    EXPECT_EQ(events.front(), std::make_pair(pair.rx, static_cast<int>(Pelix::SocketEvent::READ)));
    rt->removeSocket(pair.rx, Pelix::SocketEvent::READ);
}

// --- Tasks -----------------------------------------------------------------------------------

TEST(EventLoopRuntime, TasksRunOnceUnlessUnscheduled) {
    auto rt = make_runtime();
    std::vector<uint64_t> ran;
    auto task = std::make_shared<FnTask>([&](uint64_t id) { ran.push_back(id); });
    // One task object scheduled twice gives two independent runs with their own ids, so
    // unscheduling b must leave a in place.
    auto [e1, a] = rt->scheduleTask(task);
    auto [e2, b] = rt->scheduleTask(task);
    ASSERT_EQ(e1, 0u);
    ASSERT_EQ(e2, 0u);
    EXPECT_NE(a, b);
    rt->unscheduleTask(b);
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    // The second pass would run a again if it had not been taken off the list.
    EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    EXPECT_EQ(ran, std::vector<uint64_t>{a});
    auto [e3, c] = rt->scheduleTask(task);
    ASSERT_EQ(e3, 0u);
    EXPECT_GT(c, b);  // never an id given out before
    EXPECT_EQ(rt->scheduleTask(nullptr).first, VEL_ERR_INVALIDPARAMETER);
}

// --- Lifetime --------------------------------------------------------------------------------

TEST(EventLoopRuntime, BorrowedLoopOutlivesTheRuntimeWithoutCallingIt) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env), 0u);
    int fired = 0;
    // The listener and the task live on past the runtime. If nothing is called later, that is
    // because the runtime withdrew its registrations, not because the references had expired.
    auto listener = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { ++fired; });
    auto task = std::make_shared<FnTask>([&](uint64_t) { ++fired; });
    {
        auto rt = make_runtime(env);
        ASSERT_EQ(rt->getEnv(), env);
        // All three are still pending when the runtime is destroyed at the end of the block, as no
        // step is made.
        rt->addSingleTimer(0, listener, "pending");
        rt->addRecurringTimer(1, listener, "recurring");
        rt->scheduleTask(task);
    }
    vel_utime none{0, 0};
    for (int i = 0; i < 3; ++i) {
        // Passes the loop directly, without a runtime. A leftover timer or task would be called
        // here and raise fired.
        EXPECT_EQ(vel_event_loop_process(env->event_loop, &none, nullptr), 0u);
    }
    EXPECT_EQ(fired, 0);
    vel_env_delete(env);
}

TEST(EventLoopRuntime, EnvironmentWithoutALoopGetsOneThatItFrees) {
    vel_env* env = nullptr;
    // Without flags the environment starts with no event loop, so the runtime has to create one.
    ASSERT_EQ(vel_env_new(0, &env), 0u);
    {
        auto rt = make_runtime(env);
        EXPECT_NE(env->event_loop, nullptr);
        // The flag hands the new loop to the environment, which is why it outlives the runtime
        // below.
        EXPECT_TRUE(env->flags & VEL_ENV_OWNS_EVENT_LOOP);
        EXPECT_EQ(rt->step(vel_utime{0, 0}), 0u);
    }
    EXPECT_NE(env->event_loop, nullptr);  // the environment's now, not the runtime's
    vel_env_delete(env);                  // frees it (the leak checker would say otherwise)
}

TEST(EventLoopRuntime, ManyThreadsRegisterWhileTheOwnThreadSteps) {
    auto [err, rt] = Pelix::createEventLoopRuntime();
    ASSERT_EQ(err, 0u);
    ASSERT_EQ(rt->start(), 0u);
    // Four threads with 50 rounds each make 200 timers, 200 functions and 200 tasks.
    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> timers{0}, functions{0}, tasks{0};
    auto listener = std::make_shared<TimerListener>([&](const Pelix::TimerEvent&) { ++timers; });
    auto task = std::make_shared<FnTask>([&](uint64_t) { ++tasks; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(rt->addSingleTimer(0, listener, "burst").first, 0u);
                EXPECT_EQ(rt->scheduleTask(task).first, 0u);
                EXPECT_EQ(rt->scheduleFunction([&](uint64_t) { ++functions; }).first, 0u);
                // Uses the counting listener as well, so a recurring timer that fired in spite of
                // its removal would push the timer count above 200.
                auto [e, id] = rt->addRecurringTimer(1000, listener, "removed");
                EXPECT_EQ(e, 0u);
                rt->removeTimer(id);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Gives the own thread up to 5 s to work through the backlog. The result is not tested here:
    // the exact comparisons after stop() catch a call that is missing as well as one made twice.
    vek_test::wait_until(
        [&] {
            return timers >= kThreads * kEach && functions >= kThreads * kEach &&
                   tasks >= kThreads * kEach;
        },
        5s, 0ms);
    rt->stop();
    EXPECT_EQ(timers.load(), kThreads * kEach);
    EXPECT_EQ(functions.load(), kThreads * kEach);
    EXPECT_EQ(tasks.load(), kThreads * kEach);
}

}  // namespace
