// The power-state monitor over the system's source, against a logind
// stand-in on a system bus of the test's own.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/vel_power.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_logind.h"
#include "test_support/ts_loop_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
    std::vector<vel_power_state> states;
    std::vector<size_t> open_at_callback;  // inhibitors held while each callback ran
    vek_test::LogindBus* bus = nullptr;
};

void on_changed(vel_power_state_monitor* m) {
    auto* seen = static_cast<Seen*>(vel_power_state_monitor_get_context(m));
    seen->states.push_back(vel_power_state_monitor_get_state(m));
    seen->open_at_callback.push_back(seen->bus->open_inhibitors());
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class LogindMonitor : public ::testing::Test {
  protected:
    void make(vel_utime delay) {
        ASSERT_TRUE(bus_.ok()) << "no private system bus with a logind stand-in";
        seen_.bus = &bus_;
        ASSERT_EQ(vel_power_state_monitor_new(env_.env(), &delay, &monitor_), 0u);
        vel_power_state_monitor_set_context(monitor_, &seen_);
        vel_power_state_monitor_set_changed_fn(monitor_, on_changed);
        ASSERT_TRUE(bus_.wait_open_inhibitors(1));
    }
    void TearDown() override {
        if (monitor_ != nullptr) {
            EXPECT_EQ(vel_power_state_monitor_delete(monitor_), 0u);
        }
    }
    bool run_until_state(vel_power_state state, std::chrono::milliseconds limit = 5000ms) {
        return env_.run_until([&] { return vel_power_state_monitor_get_state(monitor_) == state; },
                              limit);
    }
    void sleep_and_wait() {
        ASSERT_TRUE(bus_.emit_prepare_for_sleep(true));
        ASSERT_TRUE(run_until_state(VEL_POWER_STATE_ASLEEP));
    }

    vek_test::LogindBus bus_;  // first: the code under test finds its address
    vek_test::LogCapture log_;
    vek_test::LoopEnv env_{log_.log()};
    vel_power_state_monitor* monitor_ = nullptr;
    Seen seen_;
};

// Waits out the service's 5 s wake delay (about 5.5 s in all).
class SlowLogindMonitor : public LogindMonitor {};

TEST_F(SlowLogindMonitor, SleepReleasesTheInhibitorAfterTheCallbackAndWakeTakesANewOne) {
    make(vel_utime{5, 0});
    std::vector<vek_test::LogindBus::Inhibitor> taken = bus_.inhibitors();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].what, "sleep");
    EXPECT_EQ(taken[0].who, program_invocation_short_name);
    EXPECT_EQ(taken[0].mode, "delay");
    EXPECT_FALSE(taken[0].why.empty());

    sleep_and_wait();
    EXPECT_EQ(seen_.open_at_callback, std::vector<size_t>{1}) << "released before the owner ran";
    EXPECT_TRUE(bus_.wait_open_inhibitors(0)) << "the sleep was never let go on";

    ASSERT_TRUE(bus_.emit_prepare_for_sleep(false));
    ASSERT_TRUE(run_until_state(VEL_POWER_STATE_WAKING));
    const auto woke = Clock::now();
    EXPECT_TRUE(bus_.wait_open_inhibitors(1)) << "no inhibitor for the next sleep";
    EXPECT_EQ(bus_.inhibitors().size(), 2u);
    ASSERT_TRUE(run_until_state(VEL_POWER_STATE_AWAKE, 10000ms));
    EXPECT_GE(Clock::now() - woke, 4900ms);
    EXPECT_EQ(seen_.states,
              (std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP, VEL_POWER_STATE_WAKING,
                                            VEL_POWER_STATE_AWAKE}));
}

TEST_F(LogindMonitor, SleepDuringTheWakeDelayReleasesTheNewInhibitor) {
    make(vel_utime{5, 0});
    sleep_and_wait();
    ASSERT_TRUE(bus_.emit_prepare_for_sleep(false));
    ASSERT_TRUE(run_until_state(VEL_POWER_STATE_WAKING));
    ASSERT_TRUE(bus_.wait_open_inhibitors(1));
    sleep_and_wait();
    EXPECT_TRUE(bus_.wait_open_inhibitors(0));
    EXPECT_EQ(bus_.inhibitors().size(), 2u);
    EXPECT_EQ(seen_.states,
              (std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP, VEL_POWER_STATE_WAKING,
                                            VEL_POWER_STATE_ASLEEP}));
    // The wake's inhibitor is taken before the wake is told.
    EXPECT_EQ(seen_.open_at_callback, (std::vector<size_t>{1, 1, 1}));
}

TEST_F(LogindMonitor, HasWokenWithoutASleepChangesNothing) {
    make(vel_utime{5, 0});
    ASSERT_TRUE(bus_.emit_prepare_for_sleep(false));
    // The signals come in order: once the sleep is seen, the wake was too.
    sleep_and_wait();
    EXPECT_EQ(seen_.states, std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP});
    EXPECT_EQ(bus_.inhibitors().size(), 1u) << "a second inhibitor for a wake without a sleep";
}

TEST_F(LogindMonitor, TheBusGoingAwayIsLoggedAndEndsASleepAndTheMonitorFollowsItsReturn) {
    make(vel_utime{0, 0});
    sleep_and_wait();
    bus_.stop_bus();
    ASSERT_TRUE(env_.run_until([&] { return log_.has(VEL_LOGLEVEL_WARNING, "are lost"); }));
    // Running, so awake: the sleep announced before the loss is over.
    EXPECT_TRUE(run_until_state(VEL_POWER_STATE_AWAKE));

    // The source waits for the bus without spinning: a loop pass each 10 ms
    // for half a second costs far less than a busy thread would.
    const double before = cpu_seconds();
    const auto until = Clock::now() + 500ms;
    env_.run_until([&] { return Clock::now() >= until; }, 1000ms);
    EXPECT_LT(cpu_seconds() - before, 0.2);

    ASSERT_TRUE(bus_.start_bus());
    ASSERT_TRUE(env_.run_until([&] { return log_.has(VEL_LOGLEVEL_NOTICE, "are back"); }, 10000ms));
    EXPECT_TRUE(bus_.wait_open_inhibitors(1));
    sleep_and_wait();
    EXPECT_TRUE(bus_.wait_open_inhibitors(0));
    EXPECT_EQ(seen_.states,
              (std::vector<vel_power_state>{VEL_POWER_STATE_ASLEEP, VEL_POWER_STATE_AWAKE,
                                            VEL_POWER_STATE_ASLEEP}));
}

// No system bus, or a bus without logind: the monitor runs, says once that
// sleep is not watched, and never changes.
TEST(LogindMonitorWithout, BusOrLogindStartsWithOneNoticeLine) {
    for (bool bus_there : {false, true}) {
        SCOPED_TRACE(bus_there ? "a bus without logind" : "no bus");
        std::unique_ptr<vek_test::LogindBus> bus;
        if (bus_there) {
            bus = std::make_unique<vek_test::LogindBus>(false);
            ASSERT_TRUE(bus->ok());
        } else {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vek_system_bus", 1);
        }
        vek_test::LogCapture log;
        vek_test::LoopEnv env(log.log());
        vel_power_state_monitor* m = nullptr;
        const vel_utime delay{5, 0};
        ASSERT_EQ(vel_power_state_monitor_new(env.env(), &delay, &m), 0u);
        env.run_until([] { return false; }, 50ms);
        EXPECT_EQ(vel_power_state_monitor_get_state(m), VEL_POWER_STATE_AWAKE);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.has(VEL_LOGLEVEL_NOTICE, "sleep is not watched"));
        EXPECT_EQ(vel_power_state_monitor_delete(m), 0u);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

}  // namespace
