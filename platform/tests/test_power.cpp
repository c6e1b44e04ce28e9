/*
 * Drives a power-state monitor from a scripted source and checks its states, its callbacks and the
 * sleeps it acknowledges. A test posts a message to the script, waits until it is delivered, then
 * runs a loop pass in which the monitor changes state and calls on_changed. That callback records
 * the state and the number of acknowledgements so far in Seen, which shares the script with the
 * source. Each fixture test calls make first, and the monitor is deleted before the environment
 * whose loop it uses. The last test creates monitors directly to check the refusals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_power.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reached through the monitor's context pointer. The two vectors grow together, so
// allowed_at_callback[i] belongs to states[i]. Shared ownership keeps the script readable after
// the monitor and its source are gone.
struct Seen {
    bool defer = false;  // the callback defers each sleep
    std::vector<vel_power_state> states;
    std::shared_ptr<vel_power_script> script;
    std::vector<size_t> allowed_at_callback;  // how many sleeps were allowed when each callback ran
};

void on_changed(vel_power_state_monitor* m) {
    auto* seen = static_cast<Seen*>(vel_power_state_monitor_get_context(m));
    seen->states.push_back(vel_power_state_monitor_get_state(m));
    seen->allowed_at_callback.push_back(seen->script->allowed().size());
    // Deferring has to happen inside the ASLEEP callback, since an undeferred sleep is
    // acknowledged right after it returns.
    if (seen->defer && vel_power_state_monitor_get_state(m) == VEL_POWER_STATE_ASLEEP) {
        EXPECT_EQ(vel_power_state_monitor_defer_sleep(m), 0u);
    }
}

// A monitor over a scripted source on an environment with its own loop.
class PowerMonitor : public ::testing::Test {
  protected:
    // A null delay means that a wake leads straight to AWAKE. The callback is set only after
    // creation, so the recorded states start with the first change after that. The log is silenced
    // through its thresholds.
    void make(const vel_utime* delay) {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP | VEL_ENV_OWNS_LOG, &env_), 0u);
        vel_log_set_all_thresholds(env_->log, VEL_LOGLEVEL_NONE);
        seen_.script = std::make_shared<vel_power_script>();
        ASSERT_EQ(vel_power_state_monitor_new_with_source(
                      env_, delay, vel_power_script::make_source(seen_.script), &monitor_),
                  0u);
        vel_power_state_monitor_set_context(monitor_, &seen_);
        vel_power_state_monitor_set_changed_fn(monitor_, on_changed);
    }
    void TearDown() override {
        // Null when make failed early or when the test has already deleted the monitor itself.
        if (monitor_ != nullptr) {
            EXPECT_EQ(vel_power_state_monitor_delete(monitor_), 0u);
        }
        if (env_ != nullptr) {
            vel_env_delete(env_);
        }
    }
    // Delivers the notification, then runs the loop until the monitor has taken it in.
    void notify(uint32_t message, intptr_t id = 0) {
        seen_.script->post(message, id);
        // Delivery and handling are separate steps. Without this wait the pass could run before
        // the message arrived, and the state checks would depend on timing.
        ASSERT_TRUE(seen_.script->wait_delivered(5000ms));
        pass();
    }
    void pass() {
        // A zero wait handles what is ready and returns without blocking.
        vel_utime none{0, 0};
        ASSERT_EQ(vel_event_loop_process(env_->event_loop, &none, nullptr), 0u);
    }
    // Runs the loop until the state is reached or the bound passes.
    bool run_until(vel_power_state state, std::chrono::milliseconds bound) {
        // Each step waits at most about 10 ms, so the state is checked often. Returns false when
        // the bound passes first, which is the expected result in the test of a cancelled delay.
        const vel_utime wait{0, 10000};
        return vek_test::step_until(
            [&] { EXPECT_EQ(vel_event_loop_process(env_->event_loop, &wait, nullptr), 0u); },
            [&] { return vel_power_state_monitor_get_state(monitor_) == state; }, bound);
    }
    vel_power_state state() { return vel_power_state_monitor_get_state(monitor_); }

    vel_env* env_ = nullptr;
    vel_power_state_monitor* monitor_ = nullptr;
    Seen seen_;
};

TEST_F(PowerMonitor, WakeWithoutASleepChangesNothing) {
    make(nullptr);
    EXPECT_EQ(state(), VEL_POWER_STATE_AWAKE);
    notify(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    pass();
    EXPECT_EQ(state(), VEL_POWER_STATE_AWAKE);
    EXPECT_TRUE(seen_.states.empty());
}

TEST_F(PowerMonitor, SleepIsAcknowledgedAfterTheCallbackAndTheWakeDelayRuns) {
    const vel_utime delay{0, 300000};
    make(&delay);
    notify(VEL_POWER_MESSAGE_WILL_SLEEP, 42);
    EXPECT_EQ(state(), VEL_POWER_STATE_ASLEEP);
    ASSERT_EQ(seen_.states, std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP});
    // The count taken inside the callback is still 0, while the script holds 42 afterwards: the
    // acknowledgement follows the callback.
    EXPECT_EQ(seen_.allowed_at_callback.front(), 0u) << "allowed before the owner prepared";
    EXPECT_EQ(seen_.script->allowed(), std::vector<intptr_t>{42});
    pass();  // the level stays: no second callback, no second acknowledgement
    EXPECT_EQ(seen_.states.size(), 1u);
    EXPECT_EQ(seen_.script->allowed().size(), 1u);

    notify(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    EXPECT_EQ(state(), VEL_POWER_STATE_WAKING);
    // Read after notify has already run the pass that starts the delay, so the time measured can
    // fall slightly short of the full 300 ms.
    auto woke = Clock::now();
    ASSERT_TRUE(run_until(VEL_POWER_STATE_AWAKE, 5000ms));
    EXPECT_GE(Clock::now() - woke, 250ms);  // the loop's clock may round a little
    EXPECT_EQ(seen_.states,
              (std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP, VEL_POWER_STATE_WAKING,
                                            VEL_POWER_STATE_AWAKE}));
}

TEST_F(PowerMonitor, SleepWhileWakingCancelsTheDelay) {
    // The 400 ms watched at the end is twice this delay, so a timer left running would have
    // reached AWAKE and failed the test.
    const vel_utime delay{0, 200000};
    make(&delay);
    notify(VEL_POWER_MESSAGE_WILL_SLEEP, 1);
    notify(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    ASSERT_EQ(state(), VEL_POWER_STATE_WAKING);
    notify(VEL_POWER_MESSAGE_WILL_SLEEP, 2);
    EXPECT_EQ(state(), VEL_POWER_STATE_ASLEEP);
    EXPECT_EQ(seen_.script->allowed(), (std::vector<intptr_t>{1, 2}));
    // The cancelled delay never ends the sleep.
    EXPECT_FALSE(run_until(VEL_POWER_STATE_AWAKE, 400ms));
    EXPECT_EQ(seen_.states,
              (std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP, VEL_POWER_STATE_WAKING,
                                            VEL_POWER_STATE_ASLEEP}));
}

TEST_F(PowerMonitor, ASleepRightAfterAnUnseenWakeIsAcknowledgedToo) {
    make(nullptr);
    notify(VEL_POWER_MESSAGE_WILL_SLEEP, 1);
    // Both between two passes: the loop sees a sleep level it already holds.
    seen_.script->post(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    // The monitor is already ASLEEP, so this brings no state change and no callback. The new sleep
    // has its own id, though, and needs its own acknowledgement: the script must end with both 1
    // and 2.
    seen_.script->post(VEL_POWER_MESSAGE_WILL_SLEEP, 2);
    ASSERT_TRUE(seen_.script->wait_delivered(5000ms));
    pass();
    pass();
    EXPECT_EQ(seen_.script->allowed(), (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(state(), VEL_POWER_STATE_ASLEEP);
    EXPECT_EQ(seen_.states, std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP});
}

// Sleep 1 stays unacknowledged until allow_sleep, and a second call succeeds without adding
// anything. Sleep 2 is deferred too, but the wake drops it, so the later allow_sleep leaves the
// list at {1}. Once awake there is no sleep to defer, and defer_sleep returns
// VEL_ERR_INVALIDSTATE.
TEST_F(PowerMonitor, ADeferredSleepWaitsForAllowAndAWakeForgetsIt) {
    make(nullptr);
    seen_.defer = true;
    notify(VEL_POWER_MESSAGE_WILL_SLEEP, 1);
    pass();
    EXPECT_TRUE(seen_.script->allowed().empty()) << "the owner has not finished preparing";
    EXPECT_EQ(vel_power_state_monitor_allow_sleep(monitor_), 0u);
    EXPECT_EQ(seen_.script->allowed(), std::vector<intptr_t>{1});
    EXPECT_EQ(vel_power_state_monitor_allow_sleep(monitor_), 0u);  // once only
    EXPECT_EQ(seen_.script->allowed().size(), 1u);

    notify(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    notify(VEL_POWER_MESSAGE_WILL_SLEEP, 2);
    notify(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    EXPECT_EQ(vel_power_state_monitor_allow_sleep(monitor_), 0u);
    EXPECT_EQ(seen_.script->allowed(), std::vector<intptr_t>{1}) << "allowed a sleep that is over";
    EXPECT_EQ(vel_power_state_monitor_defer_sleep(monitor_), VEL_ERR_INVALIDSTATE);
}

// WAKING must not appear even briefly: the recorded states go from ASLEEP directly to AWAKE,
// within the single pass that notify runs.
TEST_F(PowerMonitor, WithoutADelayWakingIsImmediate) {
    make(nullptr);
    notify(VEL_POWER_MESSAGE_WILL_SLEEP, 5);
    notify(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    EXPECT_EQ(state(), VEL_POWER_STATE_AWAKE);
    EXPECT_EQ(seen_.states,
              (std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP, VEL_POWER_STATE_AWAKE}));
}

TEST_F(PowerMonitor, CanSleepQueryIsAllowedWithoutTheLoop) {
    make(nullptr);
    seen_.script->post(VEL_POWER_MESSAGE_CAN_SLEEP, 7);
    // No loop pass has run since the post, so the answer cannot depend on the loop. The pass
    // afterwards shows that the query leaves no state change behind.
    EXPECT_TRUE(seen_.script->wait_allowed(7, 5000ms));
    pass();
    EXPECT_EQ(state(), VEL_POWER_STATE_AWAKE);
    EXPECT_TRUE(seen_.states.empty());
}

TEST_F(PowerMonitor, DeleteStopsTheSourceFirst) {
    make(nullptr);
    EXPECT_TRUE(seen_.script->running());
    for (int i = 0; i < 100; ++i) {
        // Even numbers post a query and odd ones a sleep, 50 of each, with the number as id.
        // Nothing waits for delivery, so the deletion may meet messages still under way.
        seen_.script->post(i % 2 ? VEL_POWER_MESSAGE_WILL_SLEEP : VEL_POWER_MESSAGE_CAN_SLEEP, i);
    }
    EXPECT_EQ(vel_power_state_monitor_delete(monitor_), 0u);
    // Keeps TearDown from deleting the monitor a second time.
    monitor_ = nullptr;
    EXPECT_FALSE(seen_.script->running());
    // Counted after the deletion, so any acknowledgement that came later would change the number
    // compared at the end.
    size_t allowed = seen_.script->allowed().size();
    seen_.script->post(VEL_POWER_MESSAGE_CAN_SLEEP, 1000);  // nobody delivers it any more
    EXPECT_FALSE(seen_.script->wait_allowed(1000, 100ms));
    EXPECT_EQ(seen_.script->allowed().size(), allowed);
}

// A missing environment or result pointer gives VEL_ERR_INVALIDPARAMETER, an environment without a
// loop VEL_ERR_INVALIDDATA. With both the loop and the result pointer missing, the parameter error
// wins. Every refusal leaves m null.
TEST(PowerMonitorCreation, RefusesWhatItCannotRunOn) {
    vel_power_state_monitor* m = nullptr;
    EXPECT_EQ(vel_power_state_monitor_new(nullptr, nullptr, &m), VEL_ERR_INVALIDPARAMETER);
    vel_env* no_loop = nullptr;
    ASSERT_EQ(vel_env_new(0, &no_loop), 0u);
    EXPECT_EQ(vel_power_state_monitor_new(no_loop, nullptr, &m), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_power_state_monitor_new(no_loop, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
    vel_env_delete(no_loop);
    EXPECT_EQ(m, nullptr);

    // A source that refuses to start.
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env), 0u);
    auto script = std::make_shared<vel_power_script>();
    auto busy = vel_power_script::make_source(script);
    // A script serves one running source at a time. While this one holds it, the monitor's own
    // source cannot start, and creation reports that as VEL_ERR_SYSTEM.
    ASSERT_EQ(busy->start([](void*, uint32_t, intptr_t) {}, nullptr), 0u);  // takes the script
    EXPECT_EQ(vel_power_state_monitor_new_with_source(env, nullptr,
                                                      vel_power_script::make_source(script), &m),
              VEL_ERR_SYSTEM);
    EXPECT_EQ(m, nullptr);
    busy->stop();

    // The system's source, whichever this machine offers: nothing changes unasked.
    ASSERT_EQ(vel_power_state_monitor_new(env, nullptr, &m), 0u);
    vel_utime none{0, 0};
    EXPECT_EQ(vel_event_loop_process(env->event_loop, &none, nullptr), 0u);
    EXPECT_EQ(vel_power_state_monitor_get_state(m), VEL_POWER_STATE_AWAKE);
    EXPECT_EQ(vel_power_state_monitor_delete(m), 0u);
    vel_env_delete(env);
}

}  // namespace
