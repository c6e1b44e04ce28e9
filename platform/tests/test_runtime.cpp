/*
 * The tests drive a runtime that sits on an environment's event loop and lends that loop to an
 * outer poll or select cycle. A test registers socket callbacks, timers or a postproc on the loop,
 * asks the runtime for the descriptors and the time to wait, then hands readiness back through one
 * of the process calls, which runs the callbacks. Results come back through a user pointer to a
 * local of the test, so socket registrations are removed before that local ends; the fixture
 * deletes the loop later still. The runtime borrows the environment, so the runtime is deleted
 * first.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_runtime.h"
#include "platform/vel_socket.h"

namespace {

// A local environment with its own loop and a runtime on it.
struct RuntimeFixture : ::testing::Test {
    vel_env* env = nullptr;
    pelix_runtime* rt = nullptr;
    vel_event_loop* loop = nullptr;
    // An environment made with the ownership flag already has a loop, and the runtime must adopt
    // that one instead of making a second; the last check compares the two pointers.
    void SetUp() override {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env), 0u);
        ASSERT_EQ(pelix_runtime_new(env, &rt), 0u);
        loop = pelix_runtime_get_events(rt);
        ASSERT_EQ(loop, env->event_loop);
    }
    void TearDown() override {
        EXPECT_EQ(pelix_runtime_delete(rt), 0u);
        vel_env_delete(env);
    }
};

struct Calls {
    std::vector<std::pair<int, int>> seen;  // descriptor, type
};

// Appends one entry per dispatch. Calls with a cause other than RUN are dropped, so the list can
// be compared exactly with the expected dispatches.
void record(int cause, int descriptor, vel_socket_event_type type, void* user) {
    if (cause == VEL_EVENT_CAUSE_RUN) {
        static_cast<Calls*>(user)->seen.emplace_back(descriptor, type);
    }
}

// Owns both ends of a connected pair. A test may close one end early: vel_socket_close resets the
// handle to VEL_SOCKET_INVALID, and closing an invalid handle succeeds, so the destructor does no
// harm.
struct Pair {
    vel_socket_t s[2] = {VEL_SOCKET_INVALID, VEL_SOCKET_INVALID};
    Pair() { EXPECT_EQ(vel_socket_pair(s), 0u); }
    ~Pair() {
        vel_socket_close(&s[0]);
        vel_socket_close(&s[1]);
    }
};

TEST(PelixRuntime, CreatesALoopForAnEnvironmentWithoutOne) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_new(0, &env), 0u);
    ASSERT_EQ(env->event_loop, nullptr);
    pelix_runtime* rt = nullptr;
    ASSERT_EQ(pelix_runtime_new(env, &rt), 0u);
    EXPECT_NE(env->event_loop, nullptr);
    // The runtime also sets the ownership flag on the environment. Without it the new loop would
    // have no owner once the runtime is gone.
    EXPECT_TRUE(env->flags & VEL_ENV_OWNS_EVENT_LOOP);
    EXPECT_EQ(pelix_runtime_delete(rt), 0u);
    vel_env_delete(env);  // frees the loop it now owns

    EXPECT_EQ(pelix_runtime_new(nullptr, &rt), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pelix_runtime_delete(nullptr), VEL_ERR_NOTINITIALISED);
}

TEST_F(RuntimeFixture, PollfdExportMergesTheTypesOfADescriptor) {
    Pair a, b;
    Calls calls;
    ASSERT_EQ(vel_event_loop_socket_update(loop, a.s[0], VEL_SOCKET_EVENT_READ, record, &calls,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              0u);
    // The second registration on a.s[0] passes MUST_NOT_EXIST as well, so descriptor and type
    // together form the key, not the descriptor alone.
    ASSERT_EQ(vel_event_loop_socket_update(loop, a.s[0], VEL_SOCKET_EVENT_WRITE, record, &calls,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              0u);
    ASSERT_EQ(vel_event_loop_socket_update(loop, b.s[0], VEL_SOCKET_EVENT_EXCEPTION, record, &calls,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              0u);
    // Registrations are counted here, not descriptors: READ and WRITE on a.s[0] plus EXCEPTION on
    // b.s[0] make 3, while the export below yields 2 entries.
    EXPECT_EQ(pelix_runtime_num_sockets(rt), 3u);
    EXPECT_TRUE(pelix_runtime_sockets_have_changed(rt));

    pollfd entries[4] = {};
    // The fields are the capacity, the entries in use and the storage, which stays with the
    // caller.
    pelix_pollfd_list list{4, 0, entries};
    vel_utime timeout{};
    ASSERT_EQ(pelix_runtime_get_pollfds_and_timeout(rt, &list, &timeout), 0u);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(entries[0].fd, a.s[0]);
    // READ gives 0x0001 and WRITE gives 0x0004, joined to 0x0005 in a single entry because poll
    // takes one event mask per entry.
    EXPECT_EQ(entries[0].events, 0x0005);
    EXPECT_EQ(entries[1].fd, b.s[0]);
    EXPECT_EQ(entries[1].events, 0x0008);
    EXPECT_FALSE(pelix_runtime_sockets_have_changed(rt));  // the export cleared them

    // A list too small keeps what fits.
    pollfd one[1] = {};
    pelix_pollfd_list small{1, 0, one};
    ASSERT_EQ(pelix_runtime_get_pollfds_and_timeout(rt, &small, nullptr), 0u);
    EXPECT_EQ(small.count, 1u);
    EXPECT_EQ(one[0].events, 0x0005);
    // The list is full at 1 of 1. An explicit add reports that, whereas the export above returned
    // success with the second descriptor left out.
    EXPECT_EQ(pelix_pollfd_list_add_socket(&small, 7, POLLIN), VEL_ERR_NOMEMORY);
    // This list still has room, 2 of 4, so the refusal comes from the negative descriptor.
    EXPECT_EQ(pelix_pollfd_list_add_socket(&list, -1, POLLIN), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pelix_pollfd_list_add_socket(nullptr, 3, POLLIN), VEL_ERR_INVALIDPARAMETER);

    // A null callback removes a registration. Just three of the six combinations were made, hence
    // DONT_CARE. They must go now, because `calls` ends with this body while the loop lives until
    // TearDown.
    for (int fd : {a.s[0], b.s[0]}) {
        for (auto type :
             {VEL_SOCKET_EVENT_READ, VEL_SOCKET_EVENT_WRITE, VEL_SOCKET_EVENT_EXCEPTION}) {
            // Clearing whatever an earlier case left.
            (void)vel_event_loop_socket_update(loop, fd, type, nullptr, nullptr,
                                               VEL_EVENT_LOOP_UPDATE_DONT_CARE);
        }
    }
}

void count_postproc(int cause, vel_event_loop*, uint32_t, void* user) {
    if (cause == VEL_EVENT_CAUSE_RUN) {
        ++*static_cast<int*>(user);
    }
}

TEST_F(RuntimeFixture, TimeoutIsSixtySecondsUnlessSomethingIsDue) {
    vel_utime timeout{};
    // The list may be null when the caller wants just the timeout. With nothing scheduled the wait
    // is 60 seconds.
    ASSERT_EQ(pelix_runtime_get_pollfds_and_timeout(rt, nullptr, &timeout), 0u);
    EXPECT_EQ(timeout.seconds, 60);
    EXPECT_EQ(timeout.microseconds, 0);

    int ran = 0;
    uint32_t handle = 0;
    // Pending postproc work brings the wait down from 60 seconds to zero, so an outer loop would
    // not sleep before calling process, which then runs it once.
    ASSERT_EQ(vel_event_loop_postproc_add(loop, &handle, count_postproc, &ran), 0u);
    ASSERT_EQ(pelix_runtime_get_sockets_and_timeout(rt, nullptr, &timeout), 0u);
    EXPECT_EQ(timeout.seconds, 0);
    EXPECT_EQ(timeout.microseconds, 0);
    ASSERT_EQ(pelix_runtime_process(rt), 0u);
    EXPECT_EQ(ran, 1);
}

TEST_F(RuntimeFixture, DispatchesOnlyTheTypesReportedReady) {
    Pair a;
    Calls calls;
    for (auto type : {VEL_SOCKET_EVENT_READ, VEL_SOCKET_EVENT_WRITE}) {
        ASSERT_EQ(vel_event_loop_socket_update(loop, a.s[0], type, record, &calls,
                                               VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
                  0u);
    }
    // The entry is written by hand, with no poll behind it: both types are requested (0x5) but
    // just 0x0001 is reported, so WRITE must stay silent although it is registered.
    pollfd entries[1] = {{a.s[0], 0x5, 0x0001}};
    pelix_pollfd_list list{1, 1, entries};
    ASSERT_EQ(pelix_runtime_process_pollfds(rt, &list), 0u);
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{a.s[0], VEL_SOCKET_EVENT_READ}}));

    // poll's error conditions wake READ and WRITE alike.
    for (short condition : {short(POLLHUP), short(POLLERR), short(POLLNVAL)}) {
        // The comparison below is exact, order included, so entries from the previous round have
        // to go first.
        calls.seen.clear();
        entries[0].revents = condition;
        ASSERT_EQ(pelix_runtime_process_pollfds(rt, &list), 0u);
        EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{a.s[0], VEL_SOCKET_EVENT_READ},
                                                                {a.s[0], VEL_SOCKET_EVENT_WRITE}}))
            << condition;
    }
    // MUST_EXIST fits here because dispatching leaves a registration in place; the same two have
    // already served several rounds.
    for (auto type : {VEL_SOCKET_EVENT_READ, VEL_SOCKET_EVENT_WRITE}) {
        // Cleaning up after the case.
        (void)vel_event_loop_socket_update(loop, a.s[0], type, nullptr, nullptr,
                                           VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
    }
}

// The outer loop as the event-loop runtime runs it: export, poll, hand back.
TEST_F(RuntimeFixture, HungUpPeerReachesTheReadCallbackThroughARealPoll) {
    Pair a;
    Calls calls;
    ASSERT_EQ(vel_event_loop_socket_update(loop, a.s[0], VEL_SOCKET_EVENT_READ, record, &calls,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              0u);
    // Closing the peer before the poll makes the hang-up certain, so the 5000 ms limit below
    // matters only if something fails.
    vel_socket_close(&a.s[1]);
    pollfd entries[1] = {};
    pelix_pollfd_list list{1, 0, entries};
    ASSERT_EQ(pelix_runtime_get_pollfds_and_timeout(rt, &list, nullptr), 0u);
    ASSERT_EQ(poll(entries, 1, 5000), 1);
    // The kernel reports POLLHUP without being asked for it; the exported entry requests READ
    // alone.
    EXPECT_TRUE(entries[0].revents & POLLHUP);
    ASSERT_EQ(pelix_runtime_process_pollfds(rt, &list), 0u);
    // Readable and hung-up bits may arrive together, yet READ is called once.
    EXPECT_EQ(calls.seen.size(), 1u);
    // Cleaning up after the test.
    (void)vel_event_loop_socket_update(loop, a.s[0], VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                       VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
}

TEST_F(RuntimeFixture, SocketSetsExportAndDispatch) {
    Pair a;
    Calls calls;
    ASSERT_EQ(vel_event_loop_socket_update(loop, a.s[0], VEL_SOCKET_EVENT_READ, record, &calls,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              0u);
    pelix_sockets sets{};
    vel_utime timeout{};
    ASSERT_EQ(pelix_runtime_get_sockets_and_timeout(rt, &sets, &timeout), 0u);
    // The count is the highest descriptor plus one, the first argument select expects.
    EXPECT_EQ(sets.count, a.s[0] + 1);
    EXPECT_TRUE(FD_ISSET(a.s[0], &sets.read));
    EXPECT_FALSE(FD_ISSET(a.s[0], &sets.write));
    // No select runs in between, so the exported bits stand as if they were ready and READ is
    // dispatched although nothing was sent.
    ASSERT_EQ(pelix_runtime_process_with_sockets(rt, &sets), 0u);
    EXPECT_EQ(calls.seen.size(), 1u);
    EXPECT_FALSE(FD_ISSET(a.s[0], &sets.read));  // dispatched ones are cleared
    // Cleaning up after the test.
    (void)vel_event_loop_socket_update(loop, a.s[0], VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                       VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
}

struct Changes {
    std::vector<uint32_t> bits;
};

void on_change(pelix_runtime*, void* context, uint32_t bits) {
    static_cast<Changes*>(context)->bits.push_back(bits);
}

// Does nothing on purpose: the test is about deadlines, and it never calls process.
void ignore_timer(int, vel_timer_event*) {}

TEST_F(RuntimeFixture, EarlierTimerCallsTheChangeCallbackOnlyWhileEnabled) {
    Changes changes;
    ASSERT_EQ(pelix_runtime_set_async_change_event(rt, on_change, &changes), 0u);
    vel_utime later{30, 0}, sooner{1, 0};
    vel_timer_event* t1 = nullptr;
    vel_timer_event* t2 = nullptr;
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, ignore_timer, nullptr, &later, nullptr, &t1),
              0u);
    EXPECT_TRUE(changes.bits.empty());  // disabled
    ASSERT_EQ(pelix_runtime_enable_async_change_event(rt, 1), 0u);
    // One second is earlier than the pending thirty, so an outer loop already waiting on the old
    // timeout has to be told.
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, ignore_timer, nullptr, &sooner, nullptr, &t2),
              0u);
    ASSERT_FALSE(changes.bits.empty());
    EXPECT_TRUE(changes.bits.back() & VEL_EVENT_LOOP_CHANGED_TIMERS);
    vel_utime timeout{};
    ASSERT_EQ(pelix_runtime_get_pollfds_and_timeout(rt, nullptr, &timeout), 0u);
    EXPECT_EQ(timeout.seconds, 0);  // just under a second
    // The remaining time shrinks as the test runs: 200 microseconds after the add it is 0 s and
    // 999800 us. The bound leaves room for 100 ms.
    EXPECT_GT(timeout.microseconds, 900000);

    // The callback is taken off before the timers are removed, so that removing them cannot write
    // to `changes`; the last check confirms it.
    ASSERT_EQ(pelix_runtime_set_async_change_event(rt, nullptr, nullptr), 0u);
    changes.bits.clear();
    vel_timer_event_remove(t2);
    vel_timer_event_remove(t1);
    EXPECT_TRUE(changes.bits.empty());
}

struct Reentry {
    pelix_runtime* rt;
    // Starts as success so that the later INVALIDSTATE can only come from the nested call.
    vel_error_t inner = VEL_ERR_SUCCESS;
    int fired = 0;
};

// Runs inside pelix_runtime_process and calls it again on the same runtime, keeping the nested
// result for the test to read.
void reenter(int cause, vel_timer_event* timer) {
    auto* r = static_cast<Reentry*>(vel_timer_event_user(timer));
    if (cause == VEL_EVENT_CAUSE_RUN) {
        ++r->fired;
        r->inner = pelix_runtime_process(r->rt);
    }
}

TEST_F(RuntimeFixture, ProcessingFromInsideACallbackIsRefused) {
    Reentry r{rt};
    // A zero delay is due at once, so a single process call fires the timer.
    vel_utime now{0, 0};
    vel_timer_event* t = nullptr;
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, reenter, nullptr, &now, &r, &t), 0u);
    ASSERT_EQ(pelix_runtime_process(rt), 0u);
    EXPECT_EQ(r.fired, 1);
    EXPECT_EQ(r.inner, VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(pelix_runtime_process(nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(RuntimeFixture, SocketCacheGrowsOnRequest) {
    EXPECT_EQ(pelix_runtime_preallocate_socket_cache(rt, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pelix_runtime_preallocate_socket_cache(rt, 10), 0u);
    // After room for 10 was made, a request for 5 needs no growth, which is reported as
    // VEL_ERR_DONE and not as success.
    EXPECT_EQ(pelix_runtime_preallocate_socket_cache(rt, 5), VEL_ERR_DONE);
}

}  // namespace
