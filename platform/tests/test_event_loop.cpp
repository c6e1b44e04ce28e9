// Whole iterations of the event loop: wait bounds, post-processing, hooks,
// re-entry, deletion, the trace socket and descriptor sets. Waits are made
// short by readable descriptors or bounded deadlines, never by sleeping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/vel_event_loop.h"

namespace {

bool same(const vel_utime& a, const vel_utime& b) {
    return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

double seconds_since(const vel_utime& start) {
    vel_utime now;
    vel_utime_get_for_timing(&now);
    vel_utime d = vel_utime_sub(now, start);
    // Joins both fields into one number, so {2, 500000} becomes 2.5.
    return static_cast<double>(d.seconds) + d.microseconds / 1e6;
}

vel_utime clock_now() {
    vel_utime now;
    vel_utime_get_for_timing(&now);
    return now;
}

// A descriptor that stays readable: one end of a datagram pair with a
// datagram waiting in it.
struct ReadablePair {
    int fds[2] = {-1, -1};
    // EXPECT is used here because the ASSERT macros return from the enclosing function and do not
    // compile in a constructor.
    ReadablePair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        EXPECT_EQ(send(fds[1], "x", 1, 0), 1);
    }
    ~ReadablePair() {
        close(fds[0]);
        close(fds[1]);
    }
};

// Leaves the datagram unread, so the descriptor is still readable in the next iteration and a test
// can run several without blocking.
void ignore_socket(int, int, vel_socket_event_type, void*) {}

class LoopTest : public ::testing::Test {
  protected:
    // A failed ASSERT here makes gtest skip the test body, so tests may use loop without a null
    // check.
    void SetUp() override { ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS); }
    void TearDown() override {
        // Tests that delete the loop themselves set it to nullptr, which keeps it from being
        // deleted a second time here.
        if (loop != nullptr) {
            EXPECT_EQ(vel_event_loop_delete(loop), VEL_ERR_SUCCESS);
        }
    }
    // Keeps the socket wait from blocking: the registered descriptor is ready.
    void register_readable() {
        // ASSERT in a helper only leaves the helper; the calling test goes on after a failure.
        ASSERT_EQ(
            vel_event_loop_socket_update(loop, readable.fds[0], VEL_SOCKET_EVENT_READ,
                                         ignore_socket, nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE),
            0u);
    }

    vel_event_loop* loop = nullptr;
    // Closed by its destructor, which runs after TearDown, so the descriptors are still open while
    // the loop is deleted.
    ReadablePair readable;
};

// --- Wait bounds ------------------------------------------------------------------------

TEST_F(LoopTest, WaitLimitIsTheTimeoutOrSixtySeconds) {
    // Without a ready descriptor the null-timeout case would really block for its 60 seconds.
    register_readable();
    struct Case {
        const vel_utime* timeout;
        vel_utime expected;
    };
    // More than a million microseconds is accepted and carried over: 2500000 becomes 2 seconds and
    // 500000 microseconds.
    vel_utime two_and_a_half{0, 2500000};
    vel_utime huge{int64_t{1} << 40, 0};  // held below the 32-bit wrap of compared seconds
    for (const Case& c : {Case{nullptr, {60, 0}}, Case{&two_and_a_half, {2, 500000}},
                          Case{&huge, {1000000000, 0}}}) {
        vel_event_loop_count count{};
        ASSERT_EQ(vel_event_loop_process(loop, c.timeout, &count), 0u);
        // socket_limit is an absolute deadline and timer_time the moment it was computed from, so
        // their difference is the wait the loop chose, however soon the descriptor ended it.
        EXPECT_TRUE(same(vel_utime_sub(count.socket_limit, count.timer_time), c.expected))
            << count.socket_limit.seconds - count.timer_time.seconds;
        EXPECT_EQ(count.sockets[VEL_SOCKET_EVENT_READ], 1);
    }
}

TEST_F(LoopTest, NegativeTimeoutIsRefusedAndRunsNothing) {
    int polls = 0;
    vel_poll_event* e;
    // The callback is a plain function pointer, so the lambda cannot capture; the counter travels
    // through the user pointer instead.
    ASSERT_EQ(
        vel_event_loop_poll_add(
            loop, [](int, vel_poll_event* p) { ++*static_cast<int*>(vel_poll_event_user(p)); },
            &polls, &e),
        0u);
    // Either field being negative is enough for refusal, and the poll counter below shows that the
    // check comes before any callback runs.
    for (vel_utime bad : {vel_utime{-1, 0}, vel_utime{0, -1}}) {
        EXPECT_EQ(vel_event_loop_process(loop, &bad, nullptr), VEL_ERR_INVALIDPARAMETER);
    }
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(vel_event_loop_process(nullptr, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(LoopTest, PollPeriodBoundsTheWait) {
    vel_poll_event* e;
    int runs = 0;
    ASSERT_EQ(
        vel_event_loop_poll_add(
            loop, [](int, vel_poll_event* p) { ++*static_cast<int*>(vel_poll_event_user(p)); },
            &runs, &e),
        0u);
    // The 20 ms period has to win over the 30 second timeout below, since a longer wait would make
    // the poll run late.
    vel_utime period{0, 20000};
    ASSERT_EQ(vel_poll_event_set_period(e, &period), 0u);
    vel_utime timeout{30, 0};
    vel_utime start = clock_now();
    for (int i = 0; i < 3; ++i) {
        vel_event_loop_count count{};
        ASSERT_EQ(vel_event_loop_process(loop, &timeout, &count), 0u);
        vel_utime wait = vel_utime_sub(count.socket_limit, count.timer_time);
        // Written as "period is not less than wait" because only a less-than comparison is used; a
        // wait equal to the period passes.
        EXPECT_TRUE(!vel_utime_lt(period, wait)) << wait.seconds << "." << wait.microseconds;
    }
    EXPECT_EQ(runs, 3);
    // Three waits of at most 20 ms come to about 60 ms. The 10 second bound leaves room for a slow
    // machine yet still catches a single wait of the full 30 seconds.
    EXPECT_LT(seconds_since(start), 10.0);
}

TEST_F(LoopTest, WithNothingRegisteredTheSocketPhaseSleepsUntilTheLimit) {
    vel_utime timeout{0, 30000};
    vel_utime start = clock_now();
    ASSERT_EQ(vel_event_loop_process(loop, &timeout, nullptr), 0u);
    double waited = seconds_since(start);
    // One millisecond below the 30 ms timeout, to tolerate rounding; returning at once would still
    // fail.
    EXPECT_GE(waited, 0.029);
    EXPECT_LT(waited, 10.0);
}

TEST_F(LoopTest, FailedSocketWaitEndsTheIterationAndKeepsPostProcessingQueued) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    // The loop keeps the descriptor number, not the open file, so the registration outlives the
    // close below.
    ASSERT_EQ(vel_event_loop_socket_update(loop, pair[0], VEL_SOCKET_EVENT_READ, ignore_socket,
                                           nullptr, VEL_EVENT_LOOP_UPDATE_DONT_CARE),
              0u);
    close(pair[0]);  // select now fails with EBADF
    close(pair[1]);
    int runs = 0;
    ASSERT_EQ(vel_event_loop_postproc_add(
                  loop, nullptr,
                  [](int, vel_event_loop*, uint32_t, void* u) { ++*static_cast<int*>(u); }, &runs),
              0u);
    vel_utime timeout{10, 0};
    // The error from the wait is returned to the caller, and the iteration stops before its
    // post-processing phase.
    EXPECT_EQ(vel_event_loop_process(loop, &timeout, nullptr), VEL_ERR_BADF);
    EXPECT_EQ(runs, 0);
    // A null callback removes the registration. MUST_EXIST makes the call fail if the failed wait
    // had already dropped it, and without the removal the next iteration would hit EBADF again.
    ASSERT_EQ(vel_event_loop_socket_update(loop, pair[0], VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                           VEL_EVENT_LOOP_UPDATE_MUST_EXIST),
              0u);
    // The entry queued before the failure is still there, and being queued it also keeps this call
    // from waiting out the 10 seconds.
    EXPECT_EQ(vel_event_loop_process(loop, &timeout, nullptr), 0u);
    EXPECT_EQ(runs, 1);
}

// --- Post-processing --------------------------------------------------------------------

struct PostLog {
    // One entry per call in call order, so tests can compare both order and number of runs.
    std::vector<std::string> runs;
    std::vector<int> causes;
    // Optional step run inside the callback, used to add or remove entries while a batch is
    // running. Left empty, it is skipped.
    std::function<void(vel_event_loop*, uint32_t)> action;
};

void post_fn(int cause, vel_event_loop* loop, uint32_t handle, void* user) {
    auto* log = static_cast<PostLog*>(user);
    log->causes.push_back(cause);
    // The top bit is masked off, so handles 0x00000001 and 0x80000001 would both be logged as
    // "h1".
    log->runs.push_back("h" + std::to_string(handle & 0x7fffffff));
    if (log->action) {
        log->action(loop, handle);
    }
}

// A second function with the same signature, so that an entry can differ from a post_fn entry by
// its callback as well as by its user pointer.
void other_post_fn(int, vel_event_loop*, uint32_t, void* user) {
    static_cast<PostLog*>(user)->runs.push_back("other");
}

TEST_F(LoopTest, PostProcessingQueuedFromACallbackRunsNextIterationWithoutWaiting) {
    PostLog second;
    PostLog first;
    // Adds to the queue while the first batch is being run; the new entry must not join that
    // batch, or callbacks that requeue themselves would never let an iteration end.
    first.action = [&](vel_event_loop* l, uint32_t) {
        EXPECT_EQ(vel_event_loop_postproc_add(l, nullptr, other_post_fn, &second), 0u);
    };
    ASSERT_EQ(vel_event_loop_postproc_add(loop, nullptr, post_fn, &first), 0u);

    vel_utime timeout{30, 0};
    vel_utime start = clock_now();
    vel_event_loop_count count{};
    // The first iteration does not wait either: post-processing is queued.
    ASSERT_EQ(vel_event_loop_process(loop, &timeout, &count), 0u);
    // Only the entry queued beforehand is counted; the one added by its callback is still pending.
    EXPECT_EQ(count.postprocs, 1);
    EXPECT_TRUE(second.runs.empty());
    // A zero limit stands for "do not wait", in place of a deadline 30 seconds ahead.
    EXPECT_TRUE(same(count.socket_limit, vel_utime{0, 0}));

    ASSERT_EQ(vel_event_loop_process(loop, &timeout, &count), 0u);
    // The same record is passed again and still reads 1, not 2, so counts cover one call and do
    // not add up over iterations.
    EXPECT_EQ(count.postprocs, 1);
    EXPECT_EQ(second.runs, (std::vector<std::string>{"other"}));
    EXPECT_TRUE(same(count.socket_limit, vel_utime{0, 0}));
    EXPECT_LT(seconds_since(start), 10.0);
}

TEST_F(LoopTest, PostProcessingRunsInOrderAcrossGrowth) {
    std::vector<int> order;
    std::vector<std::pair<std::vector<int>*, int>> users;
    users.reserve(40);
    for (int i = 0; i < 40; ++i) {
        users.emplace_back(&order, i);
    }
    // Addresses are taken only now that the vector has its final size; taking them while it was
    // still growing could leave the loop with dangling user pointers.
    for (auto& u : users) {
        ASSERT_EQ(vel_event_loop_postproc_add(
                      loop, nullptr,
                      [](int, vel_event_loop*, uint32_t, void* p) {
                          auto* pair = static_cast<std::pair<std::vector<int>*, int>*>(p);
                          pair->first->push_back(pair->second);
                      },
                      &u),
                  0u);
    }
    vel_event_loop_count count{};
    // Runs the whole queue in one call, without timers, polls or a socket wait.
    ASSERT_EQ(vel_event_loop_postprocess_now(loop, &count), 0u);
    EXPECT_EQ(count.postprocs, 40);
    ASSERT_EQ(order.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        // Callback i stored i, so any entry lost, repeated or moved while the queue grew breaks
        // the match.
        EXPECT_EQ(order[i], i);
    }
}

TEST_F(LoopTest, StaleHandleWhoseSlotWasReusedIsNotFound) {
    PostLog a, c;
    uint32_t ha = 0, hb = 0, hc = 0;
    // Running a batch switches the array that new entries go into. The first add uses one array,
    // the second the other, and the third is back in the first, so it gets the same handle as ha.
    ASSERT_EQ(vel_event_loop_postproc_add(loop, &ha, post_fn, &a), 0u);
    ASSERT_EQ(vel_event_loop_postprocess_now(loop, nullptr), 0u);
    ASSERT_EQ(vel_event_loop_postproc_add(loop, &hb, post_fn, &a), 0u);
    EXPECT_NE(hb, ha);  // the other array
    ASSERT_EQ(vel_event_loop_postprocess_now(loop, nullptr), 0u);
    ASSERT_EQ(vel_event_loop_postproc_add(loop, &hc, other_post_fn, &c), 0u);
    ASSERT_EQ(hc, ha);  // same slot as the first entry

    // The handle now names a live entry, but callback and user pointer belong to the old one.
    // Removal has to compare them too, or a late remove would cancel someone else's work.
    EXPECT_EQ(vel_event_loop_postproc_remove(loop, ha, post_fn, &a), VEL_ERR_NOTFOUND);
    // Five places past the only queued entry, so the position itself is out of range.
    EXPECT_EQ(vel_event_loop_postproc_remove(loop, hc + 5, other_post_fn, &c), VEL_ERR_NOTFOUND);
    // Zero is rejected as a parameter error rather than looked up, so a handle variable still at
    // its initial 0 matches nothing.
    EXPECT_EQ(vel_event_loop_postproc_remove(loop, 0, other_post_fn, &c), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_event_loop_postproc_remove(loop, hc, other_post_fn, &c), 0u);
    ASSERT_EQ(vel_event_loop_postprocess_now(loop, nullptr), 0u);
    EXPECT_TRUE(c.runs.empty());
}

TEST_F(LoopTest, RemovingAnEntryOfTheRunningBatchPreventsIt) {
    PostLog victim;
    uint32_t victim_handle = 0;
    PostLog first;
    // victim_handle is captured by reference, because it is filled in only when the victim is
    // added further down.
    first.action = [&](vel_event_loop* l, uint32_t) {
        EXPECT_EQ(vel_event_loop_postproc_remove(l, victim_handle, post_fn, &victim), 0u);
    };
    ASSERT_EQ(vel_event_loop_postproc_add(loop, nullptr, post_fn, &first), 0u);
    ASSERT_EQ(vel_event_loop_postproc_add(loop, &victim_handle, post_fn, &victim), 0u);
    vel_event_loop_count count{};
    ASSERT_EQ(vel_event_loop_postprocess_now(loop, &count), 0u);
    // The removed entry is left out of the count as well as not being called.
    EXPECT_EQ(count.postprocs, 1);
    EXPECT_TRUE(victim.runs.empty());
}

TEST_F(LoopTest, DeletionRunsQueuedPostProcessingWithCauseOneAndDropsWhatTheyQueue) {
    PostLog dropped;
    PostLog log;
    log.action = [&](vel_event_loop* l, uint32_t) {
        // Queued while the loop is deleted: dropped whatever the add says.
        (void)vel_event_loop_postproc_add(l, nullptr, other_post_fn, &dropped);
    };
    uint32_t h1 = 0, h2 = 0;
    ASSERT_EQ(vel_event_loop_postproc_add(loop, &h1, post_fn, &log), 0u);
    ASSERT_EQ(vel_event_loop_postproc_add(loop, &h2, post_fn, &log), 0u);
    ASSERT_EQ(vel_event_loop_delete(loop), 0u);
    // The loop is gone; clearing the pointer stops TearDown from deleting it again.
    loop = nullptr;
    // Both entries see cause 1, which lets a callback tell deletion from a normal run.
    EXPECT_EQ(log.causes, (std::vector<int>{1, 1}));
    EXPECT_EQ(log.runs, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_TRUE(dropped.runs.empty());
}

// Owners release their timers and sockets from the cause-1 callback.
TEST_F(LoopTest, TeardownCallbacksMayStillReleaseTimersAndSockets) {
    struct Owned {
        vel_timer_event* timer = nullptr;
        int fd = -1;
        // Starts at a value other than success, so the checks at the end also fail if the callback
        // never runs.
        vel_error_t timer_removed = VEL_ERR_DONE;
        vel_error_t socket_removed = VEL_ERR_DONE;
    } owned;
    owned.fd = readable.fds[0];
    register_readable();
    // Far enough ahead that the timer is still pending when the loop is deleted, so its removal
    // has something to remove.
    vel_utime later{clock_now().seconds + 1000, 0};
    ASSERT_EQ(vel_event_loop_timer_add_single(
                  loop, [](int, vel_timer_event*) {}, &later, nullptr, nullptr, &owned.timer),
              0u);
    ASSERT_EQ(vel_event_loop_postproc_add(
                  loop, nullptr,
                  [](int cause, vel_event_loop* l, uint32_t, void* u) {
                      auto* o = static_cast<Owned*>(u);
                      EXPECT_EQ(cause, 1);
                      // Both removals must succeed, which means deletion runs these callbacks
                      // before it tears down the timers and socket registrations.
                      o->timer_removed = vel_timer_event_remove(o->timer);
                      o->socket_removed =
                          vel_event_loop_socket_update(l, o->fd, VEL_SOCKET_EVENT_READ, nullptr,
                                                       nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
                  },
                  &owned),
              0u);
    ASSERT_EQ(vel_event_loop_delete(loop), 0u);
    loop = nullptr;
    EXPECT_EQ(owned.timer_removed, 0u);
    EXPECT_EQ(owned.socket_removed, 0u);
}

// --- Re-entry, deletion and hooks -------------------------------------------------------

struct Reentry {
    vel_event_loop* loop;
    // The results start as success while the tests expect VEL_ERR_INVALIDSTATE, so a callback that
    // never ran cannot pass.
    vel_error_t process = VEL_ERR_SUCCESS;
    vel_error_t remove = VEL_ERR_SUCCESS;
    vel_error_t postprocess = VEL_ERR_SUCCESS;
};

TEST_F(LoopTest, CallbacksCannotRunOrDeleteTheirOwnLoop) {
    Reentry r{loop};
    vel_timer_event* t;
    // The same value serves as the timer's due time and as the current time passed in below, so
    // the timer is due without any waiting.
    vel_utime now = clock_now();
    ASSERT_EQ(vel_event_loop_timer_add_single(
                  loop,
                  [](int, vel_timer_event* timer) {
                      auto* re = static_cast<Reentry*>(vel_timer_event_user(timer));
                      vel_utime zero{0, 0};
                      // A zero timeout keeps this from blocking if the nested call were ever
                      // accepted.
                      re->process = vel_event_loop_process(re->loop, &zero, nullptr);
                      re->remove = vel_event_loop_delete(re->loop);
                      re->postprocess = vel_event_loop_postprocess_now(re->loop, nullptr);
                  },
                  &now, nullptr, &r, &t),
              0u);
    // Through the outer-loop entry, which does not mark the loop processing.
    ASSERT_EQ(vel_event_loop_process_timers_and_polls(loop, &now, nullptr), 0u);
    EXPECT_EQ(r.process, VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(r.remove, VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(r.postprocess, VEL_ERR_INVALIDSTATE);
}

TEST_F(LoopTest, SecondIterationFromInsideAnIterationIsRefused) {
    Reentry r{loop};
    vel_poll_event* e;
    ASSERT_EQ(vel_event_loop_poll_add(
                  loop,
                  [](int, vel_poll_event* p) {
                      auto* re = static_cast<Reentry*>(vel_poll_event_user(p));
                      re->process = vel_event_loop_process(re->loop, nullptr, nullptr);
                      // The remove field is reused here for the result of the socket phase, not of
                      // a deletion.
                      re->remove = vel_event_loop_process_sockets(re->loop, nullptr);
                  },
                  &r, &e),
              0u);
    // The socket phase has nothing to wake it, so the timeout must be zero for the outer call to
    // return at once.
    vel_utime zero{0, 0};
    ASSERT_EQ(vel_event_loop_process(loop, &zero, nullptr), 0u);
    EXPECT_EQ(r.process, VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(r.remove, VEL_ERR_INVALIDSTATE);
}

struct HookLog {
    std::vector<std::string> events;
};

// Hooks receive the loop but no user pointer, so the log is reached through the context stored on
// the loop.
HookLog* hook_log(vel_event_loop* loop) {
    return static_cast<HookLog*>(vel_event_loop_get_hook_context(loop));
}

TEST_F(LoopTest, HooksBracketEveryKindOfCallback) {
    HookLog hooks;
    // Set before the hooks are installed, since both dereference the context on each call.
    ASSERT_EQ(vel_event_loop_set_hook_context(loop, &hooks), 0u);
    ASSERT_EQ(vel_event_loop_set_callback_pre_hook(
                  loop,
                  [](vel_event_loop* l, const vel_event_loop_hook_data* d) {
                      EXPECT_EQ(d->word, 0u);
                      hook_log(l)->events.push_back("pre");
                  }),
              0u);
    ASSERT_EQ(
        vel_event_loop_set_callback_post_hook(
            loop, [](vel_event_loop* l,
                     const vel_event_loop_hook_data*) { hook_log(l)->events.push_back("post"); }),
        0u);

    vel_utime now = clock_now();
    vel_timer_event* t;
    ASSERT_EQ(vel_event_loop_timer_add_single(
                  loop,
                  [](int, vel_timer_event* timer) {
                      // Callbacks write to the same log as the hooks, which is what makes their
                      // relative order visible.
                      static_cast<HookLog*>(vel_timer_event_user(timer))->events.push_back("timer");
                  },
                  &now, nullptr, &hooks, &t),
              0u);
    vel_poll_event* e;
    ASSERT_EQ(vel_event_loop_poll_add(
                  loop,
                  [](int, vel_poll_event* p) {
                      static_cast<HookLog*>(vel_poll_event_user(p))->events.push_back("poll");
                  },
                  &hooks, &e),
              0u);
    // MUST_NOT_EXIST holds because this test does not call register_readable, so the descriptor is
    // new to the loop.
    ASSERT_EQ(vel_event_loop_socket_update(
                  loop, readable.fds[0], VEL_SOCKET_EVENT_READ,
                  [](int, int, vel_socket_event_type, void* u) {
                      static_cast<HookLog*>(u)->events.push_back("socket");
                  },
                  &hooks, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              0u);
    ASSERT_EQ(vel_event_loop_postproc_add(
                  loop, nullptr,
                  [](int, vel_event_loop*, uint32_t, void* u) {
                      static_cast<HookLog*>(u)->events.push_back("postproc");
                  },
                  &hooks),
              0u);
    vel_event_loop_count count{};
    vel_utime timeout{10, 0};
    ASSERT_EQ(vel_event_loop_process(loop, &timeout, &count), 0u);
    // One iteration goes through timers, polls, sockets and then post-processing, and each of the
    // four callbacks gets its own pre and post pair: 4 times 3 gives the 12 events.
    EXPECT_EQ(hooks.events,
              (std::vector<std::string>{"pre", "timer", "post", "pre", "poll", "post", "pre",
                                        "socket", "post", "pre", "postproc", "post"}));
    // The record was passed in with zero flags and comes back with the default set.
    EXPECT_EQ(count.flags, VEL_EVENT_LOOP_COUNT_DEFAULT);
    // One timer, one poll, one socket and one post-processing callback add up to 4.
    EXPECT_EQ(count.total, 4);
    EXPECT_EQ(count.timers, 1);
    EXPECT_EQ(count.polls, 1);
    EXPECT_EQ(count.postprocs, 1);
}

TEST_F(LoopTest, CountRecordTakesTimestampsAndStillReadyWhenAsked) {
    register_readable();
    vel_event_loop_count count{};
    count.flags = VEL_EVENT_LOOP_COUNT_CALLER_FLAGS | VEL_EVENT_LOOP_COUNT_TIMESTAMPS |
                  VEL_EVENT_LOOP_COUNT_STILL_READY;
    vel_utime timeout{10, 0};
    ASSERT_EQ(vel_event_loop_process(loop, &timeout, &count), 0u);
    EXPECT_FALSE(vel_utime_is_zero(count.before_socket));
    // Stated as "not earlier", since two readings within the same microsecond are equal.
    EXPECT_FALSE(vel_utime_lt(count.socket_wait_returned, count.before_socket));
    EXPECT_FALSE(vel_utime_lt(count.after_socket, count.socket_wait_returned));
    // The callback did not read the datagram, so the descriptor is still ready.
    EXPECT_EQ(count.still_ready, 1);
}

// --- Changed callback -------------------------------------------------------------------

struct ChangedProbe {
    vel_event_loop* loop;
    int fd;
    // Gets one element per notification, so its size also shows how often the callback ran.
    std::vector<uint32_t> bits;
    bool denied = false;
    vel_error_t update = VEL_ERR_SUCCESS;
};

TEST_F(LoopTest, ChangedCallbackHearsSocketChangesAndMayNotTouchSockets) {
    ChangedProbe probe{loop, readable.fds[0], {}};
    ASSERT_EQ(vel_event_loop_set_changed_callback(
                  loop,
                  [](vel_event_loop* l, void* u, uint32_t bits) {
                      auto* p = static_cast<ChangedProbe*>(u);
                      p->bits.push_back(bits);
                      // Asked from inside the callback, the only place where this test expects
                      // access to be denied.
                      p->denied = vel_event_loop_deny_access(l);
                      // Tries a change of the very kind being reported. If it were accepted, it
                      // would call for another notification from within this one.
                      p->update = vel_event_loop_socket_update(l, p->fd, VEL_SOCKET_EVENT_WRITE,
                                                               ignore_socket, nullptr,
                                                               VEL_EVENT_LOOP_UPDATE_DONT_CARE);
                  },
                  &probe, VEL_EVENT_LOOP_CHANGED_SOCKETS | VEL_EVENT_LOOP_CHANGED_TIMERS),
              0u);
    // The notification comes during this update call; no iteration of the loop is needed.
    register_readable();
    // Timers were asked for too but did not change, so only the socket bit arrives. The single
    // element also shows that the refused update raised no notification.
    EXPECT_EQ(probe.bits, (std::vector<uint32_t>{VEL_EVENT_LOOP_CHANGED_SOCKETS}));
    EXPECT_TRUE(probe.denied);
    EXPECT_EQ(probe.update, VEL_ERR_INVALIDSTATE);
    // The denial ends with the callback.
    EXPECT_FALSE(vel_event_loop_deny_access(loop));
    // The refused update must not leave a half-made write registration behind.
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, VEL_SOCKET_EVENT_WRITE), 0u);
}

// --- Trace socket -----------------------------------------------------------------------

std::vector<std::string> drain(int fd) {
    std::vector<std::string> out;
    char buf[600];
    for (;;) {
        // Datagrams keep their boundaries, so one recv yields one trace message. MSG_DONTWAIT
        // makes the call fail once the queue is empty, which ends the loop instead of blocking.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        // Built from the length, so the terminating zero byte that belongs to the message is kept
        // for the checks.
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST_F(LoopTest, TraceSocketReceivesTheChosenPoints) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    // The loop writes to pair[0] and the test reads from pair[1]. From here on pair[0] belongs to
    // the loop.
    ASSERT_EQ(vel_event_loop_set_heartbeat_socket(loop, pair[0]), 0u);
    ASSERT_EQ(vel_event_loop_set_heartbeat_events(loop, VEL_EVENT_LOOP_TRACE_AT_START |
                                                            VEL_EVENT_LOOP_TRACE_PRE_SOCKET |
                                                            VEL_EVENT_LOOP_TRACE_AT_END),
              0u);
    EXPECT_EQ(vel_event_loop_heartbeat_events(loop), 0x1003u);

    // AT_START goes out even when the call then fails.
    vel_utime bad{-1, 0};
    EXPECT_EQ(vel_event_loop_process(loop, &bad, nullptr), VEL_ERR_INVALIDPARAMETER);
    // Length 9 is the eight letters plus the terminating zero; without it the string would stop
    // before the zero and not match.
    EXPECT_EQ(drain(pair[1]), (std::vector<std::string>{std::string("AT_START\0", 9)}));

    vel_utime zero{0, 0};
    ASSERT_EQ(vel_event_loop_process(loop, &zero, nullptr), 0u);
    std::vector<std::string> got = drain(pair[1]);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string("AT_START\0", 9));
    // The first message is a bare name, while the later ones carry a time, as in "12.345: AT_END",
    // so they are parsed rather than compared whole.
    for (size_t i = 1; i < 3; ++i) {
        const char* name = i == 1 ? "PRE_SOCKET" : "AT_END";
        long s = 0;
        unsigned long us = 0;
        char text[64] = {};
        ASSERT_EQ(got[i].back(), '\0');
        // All three conversions must succeed. %63s leaves room for the terminator in the 64-byte
        // buffer.
        ASSERT_EQ(sscanf(got[i].c_str(), "%ld.%lu: %63s", &s, &us, text), 3) << got[i];
        EXPECT_STREQ(text, name);
        EXPECT_LT(us, 1000000u);
        // Exactly one zero byte, at the very end: an earlier one would make strlen shorter than
        // size - 1.
        EXPECT_EQ(got[i].size(), strlen(got[i].c_str()) + 1);
    }

    // Replacing the socket closes the old one.
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, other), 0);
    ASSERT_EQ(vel_event_loop_set_heartbeat_socket(loop, other[0]), 0u);
    // F_GETFD fails on a closed descriptor. Nothing may be opened between the replacement and this
    // check, because a reused number would make it succeed.
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
    // Only the reading ends are closed here: pair[0] was closed by the replacement and other[0]
    // has been handed to the loop.
    close(pair[1]);
    close(other[1]);
}

TEST(LoopNames, TypesAndModesHaveNames) {
    EXPECT_STREQ(vel_socket_event_type_to_string(0), "READ");
    EXPECT_STREQ(vel_socket_event_type_to_string(1), "WRITE");
    EXPECT_STREQ(vel_socket_event_type_to_string(2), "EXCEPTION");
    // Values outside the known range, here 3 and below -1, give a placeholder string instead of a
    // null pointer, so the result can be printed directly.
    EXPECT_STREQ(vel_socket_event_type_to_string(3), "???");
    EXPECT_STREQ(vel_event_loop_update_to_string(0), "DONT_CARE");
    EXPECT_STREQ(vel_event_loop_update_to_string(1), "MUST_EXIST");
    EXPECT_STREQ(vel_event_loop_update_to_string(2), "MUST_NOT_EXIST");
    EXPECT_STREQ(vel_event_loop_update_to_string(-1), "???");
}

// --- Descriptor sets --------------------------------------------------------------------

TEST(FdSet, DescriptorsOutsideTheSetAreIgnored) {
    vel_fdset set{};
    FD_ZERO(&set.set);
    // The set holds descriptors 0 to 1023, so 1024 is the first one past the end. Passing it on to
    // FD_SET would write outside the fd_set.
    vel_fdset_set(&set, 1024);
    vel_fdset_set(&set, -1);
    EXPECT_EQ(set.count, 0);
    EXPECT_FALSE(vel_fdset_isset(&set, 1024));
    // Clearing is bounded in the same way as setting.
    vel_fdset_clr(&set, 5000);

    vel_fdset_set(&set, 5);
    // count is the highest descriptor set plus one, the form select expects as its first argument:
    // 5 gives 6.
    EXPECT_EQ(set.count, 6);
    EXPECT_TRUE(vel_fdset_isset(&set, 5));
    vel_fdset_clr(&set, 5);
    EXPECT_FALSE(vel_fdset_isset(&set, 5));
    EXPECT_EQ(set.count, 6);  // not lowered
}

TEST(FdSet, MergeAndReferences) {
    vel_fdset a{}, b{};
    FD_ZERO(&a.set);
    FD_ZERO(&b.set);
    vel_fdset_set(&a, 3);
    vel_fdset_set(&b, 9);
    vel_fdset_set(&b, 1023);
    // The target gets the union of both sets and the larger of the two counts: 4 from descriptor 3
    // and 1024 from descriptor 1023 give 1024.
    vel_fdset_merge(&a, &b);
    EXPECT_TRUE(vel_fdset_isset(&a, 3));
    EXPECT_TRUE(vel_fdset_isset(&a, 9));
    EXPECT_TRUE(vel_fdset_isset(&a, 1023));
    EXPECT_EQ(a.count, 1024);

    int count = 0;
    fd_set raw;
    FD_ZERO(&raw);
    // The reference holds pointers to a count and an fd_set kept by the caller, so it works on
    // separate variables and changes them in place.
    vel_fdset_ref ref{&count, &raw};
    vel_fdset_ref_set(ref, 7);
    vel_fdset_ref_set(ref, 1024);
    // Descriptor 7 raises the caller's count to 8; the out-of-range 1024 leaves it there.
    EXPECT_EQ(count, 8);
    EXPECT_TRUE(vel_fdset_ref_isset(ref, 7));
    EXPECT_FALSE(vel_fdset_ref_isset(ref, 1024));
    // The read-only form takes the count by value, as a merge source is never written to.
    vel_fdset_const_ref source{b.count, &b.set};
    vel_fdset_ref_merge(ref, source);
    EXPECT_TRUE(vel_fdset_const_ref_isset(source, 9));
    EXPECT_TRUE(vel_fdset_ref_isset(ref, 9));
    // The merge raises the count from 8 to 1024 through the pointer.
    EXPECT_EQ(count, 1024);
    vel_fdset_ref_clr(ref, 7);
    EXPECT_FALSE(vel_fdset_ref_isset(ref, 7));
}

}  // namespace
