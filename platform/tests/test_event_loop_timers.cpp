// Timers and poll events, driven with explicit times through
// vel_event_loop_process_timers_and_polls so that no test depends on the clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/vel_event_loop.h"

namespace {

// The fields are stored exactly as given, with no carrying, so a test can build a value such as -1
// s plus 999999 us and see how the loop treats it.
vel_utime at(int64_t s, int32_t us = 0) {
    return vel_utime{s, us};
}

// Compares field by field without normalising: 1 s 0 us and 0 s 1000000 us count as different, so
// an equality check also proves that a result came back in normalised form.
bool same(const vel_utime& a, const vel_utime& b) {
    return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

// Gives each test its own loop and a reference time, base, around which all due times are built.
// Tests move time only by passing a chosen moment to run_at, so a pass can be repeated at the same
// instant or jump ahead without waiting.
class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
        vel_utime now;
        ASSERT_EQ(vel_utime_get_for_timing(&now), VEL_ERR_SUCCESS);
        // Well ahead of the clock, so that nothing is due by accident.
        base = at(now.seconds + 1000);
    }
    // Several tests end with timers or poll events still attached, so deletion has to succeed with
    // them present. The Probe objects are locals of the test bodies and are already gone here, so
    // deletion must not run their callbacks.
    void TearDown() override { EXPECT_EQ(vel_event_loop_delete(loop), VEL_ERR_SUCCESS); }

    // Runs one pass as if the time were t and returns how many timers fired. Poll events run in
    // the same pass but are not part of the returned number; tests count those through PollProbe.
    int32_t run_at(const vel_utime& t) {
        vel_event_loop_count count{};
        EXPECT_EQ(vel_event_loop_process_timers_and_polls(loop, &t, &count), VEL_ERR_SUCCESS);
        return count.timers;
    }

    vel_event_loop* loop = nullptr;
    vel_utime base{};
};

// Each timer's user pointer is a Probe that records into the fixture's log.
struct Probe {
    std::vector<std::string>* log;
    std::string name;
    // May be empty, in which case the probe only records its name.
    std::function<void(vel_timer_event*)> action;
};

// The name is logged before the action runs, so an action that checks for a log size of 1 is true
// exactly during the first firing. A timer armed with a null user pointer must not come due while
// this is its callback, since p is dereferenced unconditionally.
void probe_fn(int cause, vel_timer_event* t) {
    auto* p = static_cast<Probe*>(vel_timer_event_user(t));
    EXPECT_EQ(cause, 0);
    p->log->push_back(p->name);
    if (p->action) {
        p->action(t);
    }
}

TEST_F(TimerTest, TimersDueAtTheSameTimeFireInArmingOrder) {
    std::vector<std::string> log;
    Probe a{&log, "a", {}}, b{&log, "b", {}}, c{&log, "c", {}}, early{&log, "early", {}};
    vel_timer_event *ta, *tb, *tc, *te;
    vel_utime period = at(5);
    // One microsecond before base, the smallest step that still sorts ahead of the other three.
    vel_utime early_time = vel_utime_sub(base, at(0, 1));
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, &a, &ta), 0u);
    ASSERT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, &base, &period, &b, &tb), 0u);
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, &c, &tc), 0u);
    // Armed last but due first: the due time decides the order, and arming order only settles
    // ties.
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &early_time, nullptr, &early, &te),
              0u);

    // Two microseconds before base is still one short of the earliest timer, so nothing may fire.
    EXPECT_EQ(run_at(vel_utime_sub(base, at(0, 2))), 0);
    // A timer whose due time equals the pass time counts as due, which is why the three timers at
    // base fire here as well.
    EXPECT_EQ(run_at(base), 4);
    EXPECT_EQ(log, (std::vector<std::string>{"early", "a", "b", "c"}));
}

TEST_F(TimerTest, LateRecurringTimerFiresOnceAndRestartsFromThePassTime) {
    std::vector<std::string> log;
    Probe p{&log, "r", {}};
    vel_timer_event* t;
    vel_utime period = at(0, 100000);
    ASSERT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, &base, &period, &p, &t), 0u);

    // With a period of 100 ms, a pass 350 ms late has skipped the due times at 100, 200 and 300
    // ms. They are not made up for: the timer fires once and is next due at 450 ms, not at 400 ms.
    vel_utime late = vel_utime_add(base, at(0, 350000));
    EXPECT_EQ(run_at(late), 1);
    ASSERT_NE(vel_timer_event_time(t), nullptr);
    EXPECT_TRUE(same(*vel_timer_event_time(t), vel_utime_add(late, period)));
    // A second pass at the same instant finds the timer already moved one period ahead.
    EXPECT_EQ(run_at(late), 0);
}

TEST_F(TimerTest, OneShotReArmedFromItsCallbackFiresAgainAndSurvives) {
    std::vector<std::string> log;
    vel_utime again = vel_utime_add(base, at(3));
    Probe p{&log, "x", {}};
    // Re-arms only on the first firing. Without the size check the timer would be armed again in
    // its second run and would outlive the pass that is meant to end it.
    p.action = [&](vel_timer_event* t) {
        if (log.size() == 1) {
            EXPECT_EQ(vel_timer_event_update_single(t, &again, nullptr), 0u);
        }
    };
    vel_timer_event* t;
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, &p, &t), 0u);
    EXPECT_EQ(run_at(base), 1);
    // The pointer may be used here only because the callback re-armed the timer; a one-shot that
    // is not re-armed is gone after its pass.
    ASSERT_NE(vel_timer_event_time(t), nullptr);
    EXPECT_TRUE(same(*vel_timer_event_time(t), again));
    EXPECT_EQ(run_at(again), 1);  // second run does not re-arm: freed after this pass
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(TimerTest, TimerRemovingItselfIsFreedAfterThePassAndNeverFiresAgain) {
    std::vector<std::string> log;
    Probe p{&log, "self", [](vel_timer_event* t) {
                EXPECT_EQ(vel_timer_event_remove(t), 0u);
                // Still usable until the pass ends.
                EXPECT_TRUE(vel_timer_event_is_recurring(t));
            }};
    vel_timer_event* t;
    // With a one-second period, the pass at base plus 10 s would find the timer due again if the
    // removal had not held.
    vel_utime period = at(1);
    ASSERT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, &base, &period, &p, &t), 0u);
    EXPECT_EQ(run_at(base), 1);
    EXPECT_EQ(run_at(vel_utime_add(base, at(10))), 0);
}

TEST_F(TimerTest, ReusableOneShotEndsStoppedAndCanBeArmedAgain) {
    std::vector<std::string> log;
    Probe p{&log, "reusable", {}};
    vel_timer_event* t;
    // An allocated timer starts with no due time. It is reusable, so it stays valid after firing
    // and the test may keep asking about it, unlike one made by the add calls.
    ASSERT_EQ(vel_event_loop_timer_alloc(loop, probe_fn, &p, &t), 0u);
    EXPECT_TRUE(vel_timer_event_is_static(t));
    EXPECT_FALSE(vel_timer_event_is_active(t));
    EXPECT_EQ(vel_timer_event_time(t), nullptr);

    ASSERT_EQ(vel_timer_event_update_single(t, &base, nullptr), 0u);
    EXPECT_TRUE(vel_timer_event_is_active(t));
    EXPECT_EQ(run_at(base), 1);
    EXPECT_FALSE(vel_timer_event_is_active(t));
    // A null time means not armed; the old due time is not kept after the firing.
    EXPECT_EQ(vel_timer_event_time(t), nullptr);

    vel_utime later = vel_utime_add(base, at(1));
    ASSERT_EQ(vel_timer_event_update_single(t, &later, nullptr), 0u);
    // Stopping disarms the timer but keeps it, so the pass at its due time fires nothing and the
    // same due time can be armed again below.
    EXPECT_EQ(vel_timer_event_stop(t), 0u);
    EXPECT_EQ(run_at(later), 0);
    ASSERT_EQ(vel_timer_event_update_single(t, &later, nullptr), 0u);
    EXPECT_EQ(run_at(later), 1);
    // A reusable timer does not go away by firing, so the test removes it itself.
    EXPECT_EQ(vel_timer_event_remove(t), 0u);
}

TEST_F(TimerTest, TimerAddedFromACallbackFiresOnlyInTheNextPass) {
    std::vector<std::string> log;
    Probe added{&log, "added", {}};
    // Both objects are captured by reference in the action below, so they have to be declared
    // before it and outlive both passes.
    vel_timer_event* added_timer = nullptr;
    Probe first{&log, "first", [&](vel_timer_event*) {
                    vel_utime due = vel_utime_sub(base, at(1));  // already due
                    EXPECT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &due, nullptr, &added,
                                                              &added_timer),
                              0u);
                }};
    vel_timer_event* t;
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, &first, &t), 0u);
    // Only the first timer counts, although the added one is already a second overdue. If a pass
    // picked up what its callbacks add, a callback that kept adding due timers would never let it
    // end.
    EXPECT_EQ(run_at(base), 1);
    // The same instant again: the added timer was waiting for a new pass, not for a later time.
    EXPECT_EQ(run_at(base), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "added"}));
}

TEST_F(TimerTest, CallbackRemovingTheNextDueTimerPreventsIt) {
    std::vector<std::string> log;
    // Captured by reference, because the timer is created only after the action that removes it.
    vel_timer_event* victim = nullptr;
    Probe second{&log, "second", {}};
    Probe first{&log, "first", [&](vel_timer_event*) { vel_timer_event_remove(victim); }};
    vel_timer_event* t;
    // Both timers are due at base, so this one has to be armed first for its callback to run while
    // the victim is still pending.
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, &first, &t), 0u);
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, &second, &victim),
              0u);
    EXPECT_EQ(run_at(base), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"first"}));
}

TEST_F(TimerTest, RecurringTimerMadeOneShotByItsCallbackKeepsTheRequestedDueTime) {
    std::vector<std::string> log;
    // 7.25 s lies well away from the one-second period, so a due time worked out from the period
    // could not be mistaken for the requested one.
    vel_utime requested = vel_utime_add(base, at(7, 250000));
    Probe p{&log, "r", [&](vel_timer_event* t) {
                if (log.size() == 1) {
                    EXPECT_EQ(vel_timer_event_update_single(t, &requested, nullptr), 0u);
                }
            }};
    vel_timer_event* t;
    vel_utime period = at(1);
    ASSERT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, &base, &period, &p, &t), 0u);
    // The timer was recurring when it fired, yet the pass must not restart it from the period
    // afterwards, as that would overwrite the due time set in the callback with base plus 1 s.
    EXPECT_EQ(run_at(base), 1);
    EXPECT_FALSE(vel_timer_event_is_recurring(t));
    ASSERT_NE(vel_timer_event_time(t), nullptr);
    EXPECT_TRUE(same(*vel_timer_event_time(t), requested));
    // At the moment the old period would have ended, nothing is due.
    EXPECT_EQ(run_at(vel_utime_add(base, period)), 0);
    EXPECT_EQ(run_at(requested), 1);
}

TEST_F(TimerTest, StopNeedsAReusableTimer) {
    vel_timer_event* t;
    // A timer made by an add call is not reusable, so it can be removed but not stopped. The null
    // user pointer is harmless because no pass is run.
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, nullptr, &t), 0u);
    EXPECT_EQ(vel_timer_event_stop(t), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_timer_event_stop(nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(TimerTest, RejectsMissingArgumentsAndPeriodsThatAreNotPositive) {
    // A non-null junk value, so that the check for null after the refused call shows that the call
    // itself cleared the output.
    vel_timer_event* t = reinterpret_cast<vel_timer_event*>(1);
    EXPECT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, nullptr, nullptr, nullptr, &t),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(vel_event_loop_timer_add_single(loop, nullptr, &base, nullptr, nullptr, &t),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_event_loop_timer_add_single(nullptr, probe_fn, &base, nullptr, nullptr, &t),
              VEL_ERR_INVALIDPARAMETER);
    // The last value is -1 s plus 999999 us, which is one microsecond below zero: a positive
    // microsecond part must not hide a negative period.
    for (vel_utime bad : {at(0), at(-1), at(0, -5), at(-1, 999999)}) {
        EXPECT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, nullptr, &bad, nullptr, &t),
                  VEL_ERR_INVALIDPARAMETER)
            << bad.seconds << "." << bad.microseconds;
    }
    EXPECT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, nullptr, nullptr, nullptr, &t),
              VEL_ERR_INVALIDPARAMETER);

    vel_utime period = at(2);
    ASSERT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, &base, &period, nullptr, &t), 0u);
    vel_utime zero = at(0);
    // A refused update changes nothing: the timer below is still recurring and still due at base.
    EXPECT_EQ(vel_timer_event_update_recurring(t, nullptr, &zero), VEL_ERR_INVALIDPARAMETER);
    EXPECT_TRUE(vel_timer_event_is_recurring(t));
    EXPECT_TRUE(same(*vel_timer_event_time(t), base));
    EXPECT_EQ(vel_timer_event_update_single(t, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// Normalising carries whole seconds out of a start time and a period.
TEST_F(TimerTest, StartAndPeriodAreNormalised) {
    vel_timer_event* t;
    // 3500000 us carries 3 s and leaves 500000 us; the period of 1500000 us becomes 1 s and 500000
    // us.
    vel_utime start{base.seconds, 3500000};
    vel_utime period{0, 1500000};
    ASSERT_EQ(vel_event_loop_timer_add_recurring(loop, probe_fn, &start, &period, nullptr, &t), 0u);
    EXPECT_TRUE(same(*vel_timer_event_time(t), vel_utime_add(base, at(3, 500000))));
    std::vector<std::string> log;
    Probe p{&log, "n", {}};
    // The timer was added without a user pointer, and probe_fn needs a Probe before the timer may
    // fire.
    vel_timer_event_set_user(t, &p);
    // A copy, because the timer's own due time moves on when it fires. The pass runs exactly at
    // this time, so the next one is 1.5 s after it.
    vel_utime fire = *vel_timer_event_time(t);
    EXPECT_EQ(run_at(fire), 1);
    EXPECT_TRUE(same(*vel_timer_event_time(t), vel_utime_add(fire, at(1, 500000))));
}

struct ChangedLog {
    std::vector<uint32_t> bits;
};

// The user pointer is used without a check, so the null registration further down relies on the
// loop not calling this at all.
void changed_fn(vel_event_loop*, void* user, uint32_t bits) {
    static_cast<ChangedLog*>(user)->bits.push_back(bits);
}

TEST_F(TimerTest, ChangedCallbackHearsOfANewEarliestTimerOnly) {
    ChangedLog changed;
    ASSERT_EQ(vel_event_loop_set_changed_callback(loop, changed_fn, &changed,
                                                  VEL_EVENT_LOOP_CHANGED_TIMERS),
              0u);
    vel_timer_event *t1, *t2, *t3;
    vel_utime later = vel_utime_add(base, at(10));
    vel_utime earlier = vel_utime_sub(base, at(10));
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &base, nullptr, nullptr, &t1), 0u);
    EXPECT_EQ(changed.bits, (std::vector<uint32_t>{4}));
    // Due after the timer at base, so the time to wake up does not change and no call is made.
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &later, nullptr, nullptr, &t2), 0u);
    EXPECT_EQ(changed.bits.size(), 1u);
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &earlier, nullptr, nullptr, &t3), 0u);
    EXPECT_EQ(changed.bits, (std::vector<uint32_t>{4, 4}));

    // A mask without bit 4, or no user pointer, hears nothing.
    ASSERT_EQ(vel_event_loop_set_changed_callback(loop, changed_fn, &changed,
                                                  VEL_EVENT_LOOP_CHANGED_SOCKETS),
              0u);
    vel_utime earliest = vel_utime_sub(base, at(20));
    // Moves the timer from last place to first, a change that would be reported if the mask asked
    // for timers.
    ASSERT_EQ(vel_timer_event_update_single(t2, &earliest, nullptr), 0u);
    ASSERT_EQ(vel_event_loop_set_changed_callback(loop, changed_fn, nullptr, 0xff), 0u);
    vel_utime first = vel_utime_sub(base, at(30));
    // Again a new earliest timer, this time with a mask that includes timers, so only the null
    // user pointer can be what keeps the callback silent.
    ASSERT_EQ(vel_timer_event_update_single(t1, &first, nullptr), 0u);
    EXPECT_EQ(changed.bits.size(), 2u);
}

TEST_F(TimerTest, TagKeepsFifteenCharacters) {
    vel_timer_event* t;
    ASSERT_EQ(vel_event_loop_timer_alloc(loop, probe_fn, nullptr, &t), 0u);
    EXPECT_EQ(vel_timer_event_tag(t), nullptr);
    EXPECT_EQ(vel_timer_event_set_tag(t, __func__, "a-very-long-timer-name"), 0u);
    EXPECT_STREQ(vel_timer_event_tag(t), "a-very-long-tim");
    EXPECT_STREQ(vel_timer_event_tag_func(t), __func__);
    // Passing null clears the tag, bringing back the null of a timer that was never tagged.
    EXPECT_EQ(vel_timer_event_set_tag(t, nullptr, nullptr), 0u);
    EXPECT_EQ(vel_timer_event_tag(t), nullptr);
}

// --- Poll events ------------------------------------------------------------------------

struct PollProbe {
    int runs = 0;
    std::function<void(vel_poll_event*)> action;
};

// Counts the run before calling the action, so an action sees its own first run as 1.
void poll_fn(int cause, vel_poll_event* e) {
    EXPECT_EQ(cause, 0);
    auto* p = static_cast<PollProbe*>(vel_poll_event_user(e));
    ++p->runs;
    if (p->action) {
        p->action(e);
    }
}

TEST_F(TimerTest, PollEventRunsInEveryIterationAndLosesItsDeadline) {
    PollProbe p;
    vel_poll_event* e;
    ASSERT_EQ(vel_event_loop_poll_add(loop, poll_fn, &p, &e), 0u);
    vel_utime deadline = vel_utime_add(base, at(100));
    ASSERT_EQ(vel_poll_event_set_timeout(e, &deadline), 0u);
    ASSERT_NE(vel_poll_event_timeout(e), nullptr);
    // The same instant three times: a poll event has no due time and runs once in each pass.
    for (int i = 0; i < 3; ++i) {
        run_at(base);
    }
    EXPECT_EQ(p.runs, 3);
    // The deadline was 100 s away and never reached; running is enough to drop it.
    EXPECT_EQ(vel_poll_event_timeout(e), nullptr);
}

TEST_F(TimerTest, PollEventsAddedOrRemovedInAPassTakeEffectAfterIt) {
    PollProbe added, victim;
    // The action captures these pointers by reference, and ev is filled in before the first pass
    // runs it.
    vel_poll_event *ev, *ea = nullptr, *ef;
    PollProbe first;
    first.action = [&](vel_poll_event* self) {
        if (first.runs == 1) {
            EXPECT_EQ(vel_event_loop_poll_add(loop, poll_fn, &added, &ea), 0u);
            EXPECT_EQ(vel_poll_event_remove(ev), 0u);
        } else {
            EXPECT_EQ(vel_poll_event_remove(self), 0u);
        }
    };
    ASSERT_EQ(vel_event_loop_poll_add(loop, poll_fn, &first, &ef), 0u);
    ASSERT_EQ(vel_event_loop_poll_add(loop, poll_fn, &victim, &ev), 0u);
    // The first event runs before the victim and removes it, so the victim is not run even in this
    // pass. The event added here has to wait as well.
    run_at(base);
    EXPECT_EQ(victim.runs, 0);
    EXPECT_EQ(added.runs, 0);
    // The first event removes itself in this pass, its second, while the added one runs for the
    // first time. The pass after it runs only the added one, which gives two runs each.
    run_at(base);
    run_at(base);
    EXPECT_EQ(first.runs, 2);
    EXPECT_EQ(added.runs, 2);
}

TEST_F(TimerTest, PollDelaysAndPeriodsMustNotBeNegative) {
    vel_poll_event* e;
    ASSERT_EQ(vel_event_loop_poll_add(loop, poll_fn, nullptr, &e), 0u);
    vel_utime bad = at(0, -1);
    EXPECT_EQ(vel_poll_event_set_delay(e, &bad), VEL_ERR_INVALIDPARAMETER);
    vel_utime period = at(1);
    ASSERT_EQ(vel_poll_event_set_period(e, &period), 0u);
    EXPECT_EQ(vel_poll_event_set_period(e, &bad), VEL_ERR_INVALIDPARAMETER);

    // The refused period was cleared: the poll event no longer bounds the wait.
    vel_utime limit = vel_utime_add(base, at(1000));
    // The limit is updated in place, so the starting value is kept for comparison.
    vel_utime before = limit;
    ASSERT_EQ(vel_event_loop_update_limit(loop, &limit), 0u);
    EXPECT_TRUE(same(limit, before));

    vel_poll_event* none = reinterpret_cast<vel_poll_event*>(1);
    EXPECT_EQ(vel_event_loop_poll_add(loop, nullptr, nullptr, &none), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(none, nullptr);
}

TEST_F(TimerTest, LimitComesFromTheEarliestTimerAndPollDeadline) {
    vel_timer_event* t;
    vel_utime due = vel_utime_add(base, at(5));
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, probe_fn, &due, nullptr, nullptr, &t), 0u);
    // The limit is both input and output and is only pulled earlier: from 60 s after base to the
    // timer at 5 s, then from there to the poll deadline at 2 s.
    vel_utime limit = vel_utime_add(base, at(60));
    ASSERT_EQ(vel_event_loop_update_limit(loop, &limit), 0u);
    EXPECT_TRUE(same(limit, due));

    vel_poll_event* e;
    ASSERT_EQ(vel_event_loop_poll_add(loop, poll_fn, nullptr, &e), 0u);
    vel_utime deadline = vel_utime_add(base, at(2));
    ASSERT_EQ(vel_poll_event_set_timeout(e, &deadline), 0u);
    ASSERT_EQ(vel_event_loop_update_limit(loop, &limit), 0u);
    EXPECT_TRUE(same(limit, deadline));
}

}  // namespace
