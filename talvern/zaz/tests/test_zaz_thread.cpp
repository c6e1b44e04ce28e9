/*
 * Tests the realtime priority ladder, the Thread class and the paced loop without depending on the
 * scheduler's decisions. FakePolicy stands in for the platform layer: it refuses a chosen number
 * of time constraints, and its clock moves only when a wait or a step advances it. The thread
 * tests follow one order, which is period, spawn, wait for the start, then stop, and read results
 * after the stop. RecordingStep notes the fake time at each step, so the loop's timing can be
 * checked exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "talvern/zaz/zaz_thread.h"

using Talvern::IRealtimePolicy;
using Talvern::RealtimeConstraint;
using Talvern::RealtimeOutcome;
using Talvern::Thread;

namespace {

// Refuses the first k time constraints; time is a counter the waits advance,
// so the paced loop can be followed exactly without sleeping.
class FakePolicy final : public IRealtimePolicy {
  public:
    // A count of 3 refuses three constraints and accepts the fourth; a negative count refuses each
    // one.
    explicit FakePolicy(int refusals, bool runsWithout = false)
        : refusals_(refusals), runsWithout_(runsWithout) {}
    vel_error_t setFixedPriority() override { return VEL_ERR_SUCCESS; }
    vel_error_t setTimeConstraint(const RealtimeConstraint& c) override {
        // Recorded before the decision, so refused attempts appear in the list too, and an empty
        // list proves that no constraint was asked for.
        constraints.push_back(c);
        // The negative test comes first and skips the decrement, so a negative count stays as it
        // is.
        if (refusals_ < 0 || refusals_-- > 0) {
            return VEL_ERR_ACCES;
        }
        return VEL_ERR_SUCCESS;
    }
    bool runsWithoutRealtime() const override { return runsWithout_; }
    // Absolute-time units of 2 ns, so that a missed conversion shows.
    uint64_t nanosecondsToAbsolute(uint64_t ns) const override { return ns / 2; }
    uint64_t now() override { return clock.load(); }
    // Does not block: it moves the clock forward to the deadline, and leaves it alone when the
    // deadline has passed, so fake time does not run backwards.
    void waitUntil(uint64_t deadline) override {
        waits.push_back(deadline);
        if (clock.load() < deadline) {
            clock.store(deadline);
        }
    }
    std::vector<RealtimeConstraint> constraints;
    std::vector<uint64_t> waits;
    // Atomic because the spawned thread works on it. The start at 1000 is the time of the first
    // step in the paced loop test.
    std::atomic<uint64_t> clock{1000};

  private:
    int refusals_;
    bool runsWithout_;
};

TEST(RealtimeLadder, AcceptedAtOnceUsesEightyAndNinetyPercent) {
    FakePolicy policy(0);
    std::vector<uint32_t> tried;
    EXPECT_EQ(Talvern::applyTimeConstraint(policy, 1000, nullptr, &tried),
              RealtimeOutcome::Applied);
    EXPECT_EQ(tried, std::vector<uint32_t>{800});
    ASSERT_EQ(policy.constraints.size(), 1u);
    EXPECT_EQ(policy.constraints[0].period, 500000u);  // 1000 µs in 2 ns units
    // 80 percent of 1000 µs is 800 µs, or 400000 units of 2 ns, and the constraint is 90 percent,
    // or 450000. The tried list is in µs, the recorded constraints in units.
    EXPECT_EQ(policy.constraints[0].computation, 400000u);
    EXPECT_EQ(policy.constraints[0].constraint, 450000u);
    EXPECT_TRUE(policy.constraints[0].preemptible);
}

TEST(RealtimeLadder, LowersTheComputationByFivePercentPerRefusal) {
    struct Case {
        uint32_t period;
        int refusals;
        RealtimeOutcome outcome;
        std::vector<uint32_t> tried;
    };
    std::vector<uint32_t> all1000;
    // The step is 5 percent of the period, not of the current value, so it stays at 50 and gives
    // 16 tries. The loop ends when c reaches 0; 800 is a multiple of 50, so the unsigned value
    // does not wrap.
    for (uint32_t c = 800; c >= 50; c -= 50) {
        all1000.push_back(c);
    }
    // Fifteen refusals still leave the sixteenth and last try to succeed. A period of 13 µs gives
    // 10.4, cut to 10, which is just enough; 12 µs gives less than 10, so nothing is tried at all.
    const Case cases[] = {
        {1000, 2, RealtimeOutcome::Applied, {800, 750, 700}},
        {1000, 15, RealtimeOutcome::Applied, all1000},  // the last try is 50 µs
        {1000, -1, RealtimeOutcome::Refused, all1000},
        // 5 % of 200 µs is 10: 160, 150, ..., 10, which is not above the step.
        {200,
         -1,
         RealtimeOutcome::Refused,
         {160, 150, 140, 130, 120, 110, 100, 90, 80, 70, 60, 50, 40, 30, 20, 10}},
        // Lowered under 10 µs: 100 µs gives 80, 75, ..., 10, then 5 is too little.
        {100,
         -1,
         RealtimeOutcome::Refused,
         {80, 75, 70, 65, 60, 55, 50, 45, 40, 35, 30, 25, 20, 15, 10}},
        {12, 0, RealtimeOutcome::TooShort, {}},  // 8 x 12 < 100
        {13, 0, RealtimeOutcome::Applied, {10}},
    };
    for (const auto& tc : cases) {
        FakePolicy policy(tc.refusals);
        std::vector<uint32_t> tried;
        EXPECT_EQ(Talvern::applyTimeConstraint(policy, tc.period, nullptr, &tried), tc.outcome)
            << tc.period << " " << tc.refusals;
        EXPECT_EQ(tried, tc.tried) << tc.period << " " << tc.refusals;
    }
}

uint32_t countingBody(Thread& thread) {
    // The context is the pointer handed to spawn(), so its type must match what the test passed
    // there.
    auto* calls = static_cast<std::atomic<int>*>(thread.context());
    calls->fetch_add(1);
    while (!thread.stopRequested()) {
        // On the fake policy this only moves the clock by one unit, so the loop turns without
        // sleeping until stop is requested.
        thread.policy().waitUntil(thread.policy().now() + 1);
    }
    return 7;
}

TEST(ProcessingThread, RunsItsBodyOnceTheConstraintIsAccepted) {
    FakePolicy policy(3);
    Thread thread(&policy);
    thread.setPeriodUs(1000);
    // calls is destroyed before thread, being declared later, so the thread must have been stopped
    // by the end of the test.
    std::atomic<int> calls{0};
    ASSERT_EQ(thread.spawn(nullptr, countingBody, &calls), VEL_ERR_SUCCESS);
    // Waiting for the start first means the ladder has been decided before the stop is requested;
    // here it succeeds on the fourth try.
    EXPECT_EQ(thread.waitUntilStarted(5000), VEL_ERR_SUCCESS);
    EXPECT_EQ(thread.stopAndWait(), VEL_ERR_SUCCESS);
    EXPECT_EQ(calls.load(), 1);
    // The 7 is what countingBody returns, so the result must have come from the body.
    EXPECT_EQ(thread.result(), 7u);
    EXPECT_FALSE(thread.isRunning());
}

TEST(ProcessingThread, EndsWithoutItsBodyWhenNoPolicyIsAcceptedOrThePeriodIsTooShort) {
    struct Case {
        uint32_t period;
        vel_error_t reason;
    };
    for (const Case tc : {Case{1000, VEL_ERR_POLICY}, Case{12, VEL_ERR_INVALIDPARAMETER}}) {
        FakePolicy policy(-1);
        Thread thread(&policy);
        thread.setPeriodUs(tc.period);
        std::atomic<int> calls{0};
        ASSERT_EQ(thread.spawn(nullptr, countingBody, &calls), VEL_ERR_SUCCESS);
        // The wait returns the reason the body was not run: refused constraints and a period too
        // short for any try are told apart. Stopping such a thread still succeeds.
        EXPECT_EQ(thread.waitUntilStarted(5000), tc.reason);
        EXPECT_EQ(thread.stopAndWait(), VEL_ERR_SUCCESS);
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST(ProcessingThread, RunsAtNormalPriorityWhereTheLayerAllowsIt) {
    // Each constraint is refused, as in the test above, but runsWithoutRealtime() returns true,
    // and that alone lets the body run.
    FakePolicy policy(-1, true);
    Thread thread(&policy);
    thread.setPeriodUs(1000);
    std::atomic<int> calls{0};
    ASSERT_EQ(thread.spawn(nullptr, countingBody, &calls), VEL_ERR_SUCCESS);
    EXPECT_EQ(thread.waitUntilStarted(5000), VEL_ERR_SUCCESS);
    EXPECT_EQ(thread.stopAndWait(), VEL_ERR_SUCCESS);
    EXPECT_EQ(calls.load(), 1);
}

TEST(ProcessingThread, NoPeriodMeansNoPolicy) {
    // This policy would refuse any constraint, so a successful start with an empty list shows that
    // without setPeriodUs() it is not asked.
    FakePolicy policy(-1);
    Thread thread(&policy);
    std::atomic<int> calls{0};
    ASSERT_EQ(thread.spawn(nullptr, countingBody, &calls), VEL_ERR_SUCCESS);
    EXPECT_EQ(thread.waitUntilStarted(5000), VEL_ERR_SUCCESS);
    EXPECT_EQ(thread.stopAndWait(), VEL_ERR_SUCCESS);
    EXPECT_TRUE(policy.constraints.empty());
}

TEST(ProcessingThread, StopWithoutSpawnIsInvalidState) {
    Thread thread;
    EXPECT_EQ(thread.stopAndWait(), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(thread.setAffinity(0), VEL_ERR_NOTSUPPORTED);
    std::vector<int> cores;
    EXPECT_EQ(thread.getAffinity(&cores), VEL_ERR_NOTSUPPORTED);
}

// Steps on a fake clock: each step takes `durations[n]` absolute units.
class RecordingStep final : public Talvern::IPacedStep {
  public:
    RecordingStep(Thread& thread, FakePolicy& policy, std::vector<uint64_t> durations,
                  uint32_t interval)
        : thread_(thread), policy_(policy), durations_(std::move(durations)), interval_(interval) {}
    uint32_t intervalUs() override { return interval_; }
    void step() override {
        const size_t n = starts.size();
        starts.push_back(policy_.now());
        // Each step makes time pass by its listed duration. Steps after the end of the list take
        // 10 units, because the loop keeps running until the test stops it.
        policy_.clock.fetch_add(n < durations_.size() ? durations_[n] : 10);
        // The flag is set in the last listed step, after its start was stored. It does not end the
        // loop; it tells the test that enough steps were taken.
        if (n + 1 == durations_.size()) {
            stopAfter.store(true);
        }
    }
    // Not protected by a lock, so the test may read it only after stopAndWait(). The atomic flag
    // below can be polled while the thread runs.
    std::vector<uint64_t> starts;
    std::atomic<bool> stopAfter{false};

  private:
    Thread& thread_;
    FakePolicy& policy_;
    std::vector<uint64_t> durations_;
    uint32_t interval_;
};

uint32_t loopBody(Thread& thread) {
    auto* step = static_cast<RecordingStep*>(thread.context());
    Talvern::runPacedLoop(thread, *step);
    return 0;
}

TEST(PacedLoop, KeepsAFixedGridAndLeavesAGapAfterAnOverrun) {
    FakePolicy policy(0);
    Thread thread(&policy);
    // 1000 µs = 500000 units; the gap is 100 µs = 50000 units.
    RecordingStep step(thread, policy, {10, 1500000, 10, 10}, 1000);
    ASSERT_EQ(thread.spawn(nullptr, loopBody, &step), VEL_ERR_SUCCESS);
    // The fake clock only moves by the body, so wait for the four steps.
    for (int i = 0; i < 5000 && !step.stopAfter.load(); ++i) {
        // Real milliseconds, at most about five seconds, so a loop that hangs fails the size check
        // below and does not block the run for ever.
        vel_sleep_ms(1);
    }
    ASSERT_EQ(thread.stopAndWait(), VEL_ERR_SUCCESS);
    // More than four steps are likely, since the loop goes on until the stop arrives.
    ASSERT_GE(step.starts.size(), 4u);
    EXPECT_EQ(step.starts[0], 1000u);
    EXPECT_EQ(step.starts[1], 501000u);  // one interval later
    // The second step ran three intervals: the third starts a gap after it.
    EXPECT_EQ(step.starts[2], 501000u + 1500000u + 50000u);
    // The overrun ends at 501000 + 1500000 = 2001000, so the third step starts at 2051000 and the
    // fourth at 2551000. Missed intervals are not made up, and the grid now counts from the third
    // step.
    EXPECT_EQ(step.starts[3], step.starts[2] + 500000u);  // back on a grid
}

}  // namespace
