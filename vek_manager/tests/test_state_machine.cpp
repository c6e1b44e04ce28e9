// The manager's state machine over stand-ins of its parts: the transition
// table, start-up with and without the configured interface, the recovery of
// a failed driver start, the system-error rules, sleep and wake, and the life
// cycle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_filesys.h"
#include "vek_manager/tests/manager_fixture.h"

namespace {

using namespace vek_manager_test;
using namespace std::chrono_literals;

// An opaque requester for calls that come from a settings window. The tests pass it in and compare
// it with the requester recorded for a change; 0x1 points at no object, so nothing on the way may
// read through it. It is non-null because a null requester marks a change that no window asked
// for.
vek_server_client* const kWindow = reinterpret_cast<vek_server_client*>(0x1);

// --- The transition table -----------------------------------------------------------------

TEST(ManagerTargetState, FollowsTheTransitionTable) {
    // One call of the transition function: the four inputs, the state it must return and the
    // reason it must give. The rows need no manager, so each one tests a single hop. Where inputs
    // compete, the rows fix which wins: STARTING with the platform RUNNING goes to RUNNING, but
    // the same row with can_run false goes to STOPPING. A target equal to the state can still
    // carry a reason, as STARTING with a READY platform does.
    struct Row {
        vek_manager_state state;
        bool want;
        bool can_run;
        vek_platform_state platform;
        vek_manager_state target;
        const char* reason;  // null: the row logs nothing
    } rows[] = {
        {VEK_READY, true, true, VEK_PLATFORM_READY, VEK_STARTING, "want_to_run && can_run"},
        {VEK_READY, false, true, VEK_PLATFORM_READY, VEK_READY, nullptr},
        {VEK_READY, true, false, VEK_PLATFORM_READY, VEK_READY, nullptr},
        {VEK_STARTING, true, true, VEK_PLATFORM_READY, VEK_STARTING, "platform_state == READY"},
        {VEK_STARTING, true, true, VEK_PLATFORM_RUNNING, VEK_RUNNING, "platform_state == RUNNING"},
        {VEK_STARTING, true, true, VEK_PLATFORM_STOPPING, VEK_STOPPING,
         "platform_state == STOPPING"},
        {VEK_STARTING, true, true, VEK_PLATFORM_STARTING, VEK_STARTING, nullptr},
        {VEK_STARTING, true, false, VEK_PLATFORM_RUNNING, VEK_STOPPING,
         "want_to_run == TRUE, can_run == FALSE"},
        {VEK_STARTING, false, true, VEK_PLATFORM_RUNNING, VEK_STOPPING, "want_to_run == FALSE"},
        {VEK_STOPPING, true, true, VEK_PLATFORM_READY, VEK_READY, nullptr},
        {VEK_STOPPING, false, false, VEK_PLATFORM_STOPPING, VEK_STOPPING, nullptr},
        {VEK_STOPPING, true, true, VEK_PLATFORM_RUNNING, VEK_STOPPING, nullptr},
        {VEK_RUNNING, true, true, VEK_PLATFORM_READY, VEK_READY, "platform_state == READY"},
        {VEK_RUNNING, true, true, VEK_PLATFORM_STOPPING, VEK_STOPPING,
         "platform_state == STOPPING"},
        {VEK_RUNNING, true, true, VEK_PLATFORM_RUNNING, VEK_RUNNING, nullptr},
        {VEK_RUNNING, true, false, VEK_PLATFORM_RUNNING, VEK_STOPPING,
         "want_to_run == TRUE, can_run == FALSE"},
        {VEK_RUNNING, false, true, VEK_PLATFORM_RUNNING, VEK_STOPPING, "want_to_run == FALSE"},
        {VEK_RECOVERING, true, true, VEK_PLATFORM_READY, VEK_STARTING, "want_to_run && can_run"},
        {VEK_RECOVERING, false, true, VEK_PLATFORM_READY, VEK_RECOVERING, nullptr},
        {VEK_RECOVERING, true, false, VEK_PLATFORM_READY, VEK_RECOVERING, nullptr},
        {VEK_ALLOCATED, true, true, VEK_PLATFORM_RUNNING, VEK_ALLOCATED, nullptr},
        {VEK_INITIALISED, true, true, VEK_PLATFORM_READY, VEK_INITIALISED, nullptr},
    };
    for (const Row& r : rows) {
        // Seeded with a text that no row expects, so a row with a null reason passes just when the
        // function writes null itself. Were the pointer left alone, "unset" would still be there
        // and the check below would fail.
        const char* reason = "unset";
        EXPECT_EQ(vek_manager_target_state(r.state, r.want, r.can_run, r.platform, &reason),
                  r.target)
            << vek_manager_state_to_string(r.state) << " want=" << r.want << " can=" << r.can_run
            << " platform=" << vek_platform_state_to_string(r.platform);
        // The two cases are kept apart because a null reason has to be compared as a pointer,
        // while a given reason is compared by its characters and not by the address of the
        // literal.
        if (r.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << vek_manager_state_to_string(r.state);
        } else {
            EXPECT_STREQ(reason, r.reason) << vek_manager_state_to_string(r.state);
        }
    }
    // Values that name no state give "?" instead of a null pointer, so the result can be streamed
    // into a message as it is, which the loop above does with both functions.
    EXPECT_STREQ(vek_manager_state_to_string(VEK_RECOVERING), "VEK_RECOVERING");
    EXPECT_STREQ(vek_manager_state_to_string(7), "?");
    EXPECT_STREQ(vek_platform_state_to_string(VEK_PLATFORM_STOPPING), "PLATFORM_STOPPING");
    EXPECT_STREQ(vek_platform_state_to_string(5), "?");
}

// --- Start-up -----------------------------------------------------------------------------

using ManagerStart = ManagerFixture;

// The plain start: a valid stored card with its switch on. The test runs no loop pass between
// start() and the checks, so the manager has to chain from STARTING to RUNNING inside the call,
// and the log line must name that chain.
TEST_F(ManagerStart, AStoredCardThatWantsToRunStartsWithinTheCall) {
    store(config_on(kMacA, 1));
    make();
    start();
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(platform_->count("start"), 1);
    EXPECT_TRUE(platform_->lock_held);
    // Masked with the flag itself, so other lock flags may be set beside it without failing the
    // test.
    EXPECT_EQ(system().config_lock_flags & VEK_CONFIG_LOCK_STARTING, VEK_CONFIG_LOCK_STARTING);
    EXPECT_EQ(shim_.made, 1);
    EXPECT_EQ(system().derived.interface_index, 2u);
    EXPECT_TRUE(logs_.has("enter state VEK_STARTING was chained to VEK_RUNNING"));
    // Fatal on purpose: the next line indexes the vector, which would be undefined on an empty
    // one.
    ASSERT_EQ(platform_->started_with.size(), 1u);
    EXPECT_EQ(std::wcscmp(platform_->started_with[0].interface.name, L"eth0"), 0);
    EXPECT_GE(publisher_->state_changes, 1);
}

// A card whose MAC address no present interface has. The manager must rest in READY with the
// switch still on and hold on to the stored values. Sixteen channels are stored because the
// default is 8, so a silent return to the defaults would show up in the count.
TEST_F(ManagerStart, WithoutTheInterfaceItWaitsKeepingTheStoredConfiguration) {
    interfaces_->interfaces.clear();
    vek_config wanted = config_on(kMacA, 1);
    wanted.channel_count = 16;
    store(wanted);
    make();
    start();
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(logs_.count("Invalid MAC address configured"), 2u);  // both attempts
    EXPECT_EQ(current().want_to_run, 1u);
    EXPECT_EQ(current().channel_count, 16);
    EXPECT_EQ(std::memcmp(current().interface.mac_address, kMacA, 6), 0);
    // The running lock is not even asked for while the configuration cannot run, so a waiting card
    // does not keep another program from taking it.
    EXPECT_EQ(platform_->count("lock"), 0);

    // A change made meanwhile saves what was loaded, not the defaults.
    vek_config lower = current();
    // Built from current(), so it still carries the MAC address of the absent interface and the
    // switch on. The change must be accepted all the same, and the store must then hold the new
    // latency beside the 16 channels and the address that were loaded.
    vek_config_set_latency(&lower, "Low");
    ASSERT_EQ(vek_manager_set_system_config(manager_, &lower, kWindow), VEL_ERR_SUCCESS);
    const vek_config saved = stored();
    EXPECT_EQ(saved.want_to_run, 1u);
    EXPECT_EQ(saved.channel_count, 16);
    EXPECT_STREQ(saved.latency, "Low");
    EXPECT_EQ(std::memcmp(saved.interface.mac_address, kMacA, 6), 0);

    // The interface comes: the network change starts the card.
    interfaces_->interfaces.push_back(make_interface("eth0", 2, kMacA));
    // Filling the list starts nothing by itself. This call makes the manager look at the
    // interfaces again, find the stored MAC address and go from READY to RUNNING before it
    // returns, taking the running lock on the way.
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_TRUE(platform_->lock_held);
}

// A store that cannot be used must not stop the service: the manager logs the fall-back, starts
// with the default configuration and stays in READY.
TEST_F(ManagerStart, AnUnreadableStoreFallsBackToTheDefaults) {
    // A folder others may write to is not trusted.
    ASSERT_EQ(vel_filesys_create_dir(vek_manager_get_preferences_path(), VEL_FILESYS_DIR_MAKE_PARENTS),
              VEL_ERR_SUCCESS);
    // The folder must exist before its mode can be changed. chmod sets the mode exactly as given,
    // while a mode passed at creation would be narrowed by the umask of the process running the
    // tests.
    ASSERT_EQ(chmod(vek_manager_get_preferences_path(), 0777), 0);
    make();
    start();
    EXPECT_TRUE(logs_.has("Error loading config, reverting to defaults"));
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(current().channel_count, 8);
    EXPECT_STREQ(current().latency, "High");
}

// Each stored value that is not on offer is replaced by itself and the rest of the configuration
// is kept. The switch is off in both halves, so the corrected values can be read without a driver
// start coming between.
TEST_F(ManagerStart, StoredValuesOutsideTheOptionSetAreForcedOntoIt) {
    vek_config odd = config_on(kMacA, 0);
    odd.channel_count = 6;       // not offered: the first channel count
    odd.sample_format = 20;      // the first format
    // Latency does not follow the rule of the other two: an unknown name becomes "High", the
    // default, although "Low" heads the list of latencies offered to a window.
    vek_config_set_latency(&odd, "Huge");  // "High", with a warning
    store(odd);
    make();
    start();
    EXPECT_EQ(current().channel_count, 2);
    EXPECT_EQ(current().sample_format, 16);
    EXPECT_STREQ(current().latency, "High");
    EXPECT_TRUE(logs_.has("Invalid latency: Huge"));

    // A channel count above its rate's limit would reach the driver: lowered.
    vek_manager_delete(manager_);
    // The pointer dangles after the delete. It is cleared here so that nothing reaches the old
    // manager before make() sets up the next one.
    manager_ = nullptr;
    odd = config_on(kMacA, 0);
    // 256 is itself an offered count, so the check against the list lets it pass. The limit
    // belongs to the rate: at 192000 it is 32, so 256 comes down to 32, whereas at 96000 it would
    // be 128.
    odd.channel_count = 256;
    odd.sample_rate = 192000;
    store(odd);
    make();
    start();
    EXPECT_EQ(current().channel_count, 32);
}

// Runs the start twice, each time with another stored UUID. The first begins with a zero byte but
// is set, so a test of the first byte alone would wrongly replace it; the second must be replaced
// by a new one and written back to the store.
TEST_F(ManagerStart, TheDomainUuidIsMadeOnlyWhenNoneIsSet) {
    const uint8_t leading_zero[16] = {0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const uint8_t none[16] = {};
    for (const uint8_t* uuid : {leading_zero, none}) {
        vek_garvel_config* garvel = nullptr;
        ASSERT_EQ(vek_garvel_config_new(&garvel), VEL_ERR_SUCCESS);
        vek_garvel_config_set_uuid(garvel, uuid);
        const vek_config config = config_on(kMacA, 0);
        ASSERT_EQ(vek_prefs_save_config(nullptr, &config, garvel), VEL_ERR_SUCCESS);
        vek_garvel_config_delete(garvel);

        make();
        start();
        const uint8_t* now = vek_garvel_config_get_uuid(vek_manager_get_garvel_config(manager_));
        // Compares addresses, not contents: the loop variable holds the very pointers of the two
        // arrays, so this tells which pass is running.
        if (uuid == leading_zero) {
            EXPECT_EQ(std::memcmp(now, leading_zero, 16), 0) << "a UUID starting with 0 stays";
        } else {
            EXPECT_FALSE(vek_garvel_config_uuid_is_unset(vek_manager_get_garvel_config(manager_)));
            // The high four bits of byte 6 hold the version of a UUID, and 4 is the version made
            // from random bits.
            EXPECT_EQ(now[6] & 0xF0, 0x40);
            // ... and it was saved.
            vek_config config_read{};
            vek_options options{};
            vek_garvel_config* read = nullptr;
            // Read into a fresh object straight from the store. Comparing with what the manager
            // holds in memory would not show whether the new UUID was saved.
            ASSERT_EQ(vek_garvel_config_new(&read), VEL_ERR_SUCCESS);
            ASSERT_EQ(vek_prefs_load_config(nullptr, &config_read, &options, read), VEL_ERR_SUCCESS);
            EXPECT_EQ(std::memcmp(vek_garvel_config_get_uuid(read), now, 16), 0);
            vek_garvel_config_delete(read);
        }
        // Each pass needs its own manager, as the stored UUID is looked at during start-up. The
        // delete also comes before the next pass saves its file, so the old manager cannot write
        // over it.
        vek_manager_delete(manager_);
        manager_ = nullptr;
    }
}

TEST_F(ManagerStart, AnotherHolderOfTheRunningLockKeepsTheCardOff) {
    store(config_on(kMacA, 1));
    // Set up step by step instead of with make(), then told that the lock is taken before start().
    // The lock is asked for during the start, so a result set at this point is in time.
    ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), parts(), &manager_), VEL_ERR_SUCCESS);
    const vek_manager_config s = settings();
    ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
    platform_->lock_result = VEL_ERR_TRYAGAIN;
    start();
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING);
    EXPECT_EQ(current().want_to_run, 0u);
    // The switch goes off in the store as well as in memory. A later start of the service will
    // therefore not try to run the card by itself; someone has to switch it on again.
    EXPECT_EQ(stored().want_to_run, 0u);
    EXPECT_EQ(platform_->count("start"), 0);
}

// --- Recovery -----------------------------------------------------------------------------

using ManagerRecovery = ManagerFixture;

// A start that comes from the stored switch has no window waiting for its outcome, so a driver
// failure leads to RECOVERING instead of READY. The switch stays on during the retries and is
// turned off and saved once they are used up, while the driver error stays latched for a window to
// show.
TEST_F(ManagerRecovery, AFailedDriverStartNobodyAskedForIsRetriedThreeTimes) {
    store(config_on(kMacA, 1));
    make();
    platform_->start_result = VEL_ERR_NOTCONN;
    start();
    EXPECT_EQ(state(), VEK_RECOVERING);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_DRIVER);
    EXPECT_EQ(system().recovering, 1u);
    EXPECT_EQ(current().want_to_run, 1u);  // kept while retrying
    EXPECT_EQ(shim_.made, 1);
    EXPECT_EQ(vek_manager_get_garvel_shim(manager_), nullptr);  // stopped while waiting

    // Three retries three seconds apart would take nine seconds, so this limit relies on the
    // platform of the fixture asking for a much shorter interval. The next test sets the real
    // spacing itself.
    ASSERT_TRUE(run_until([&] { return state() == VEK_READY; }, 3000ms));
    EXPECT_EQ(platform_->count("start"), 4);  // once and three retries
    EXPECT_TRUE(logs_.has("Retry VEK start. Attempt 3"));
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_EQ(stored().want_to_run, 0u);
    EXPECT_EQ(system().recovering, 0u);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_DRIVER);
    EXPECT_EQ(system().error_latched, 1u);
    EXPECT_FALSE(platform_->lock_held);
}

// Two failures and then a success make three starts, with the second retry succeeding. At three
// seconds apart that takes about six seconds, which fits the limit of eight.
TEST_F(ManagerRecovery, RetriesComeThreeSecondsApartAndASuccessClearsTheError) {
    store(config_on(kMacA, 1));
    make();
    platform_->retry = vel_utime{3, 0};
    platform_->start_result = VEL_ERR_NOTCONN;
    platform_->start_failures_left = 2;
    std::vector<std::chrono::steady_clock::time_point> starts;
    // Works as the condition of run_until and as a recorder: each time it is asked, it stamps the
    // starts that have been counted since the last look. The loop catches up if more than one came
    // in between, so the vector stays as long as the count.
    const auto counted = [&] {
        while (starts.size() < static_cast<size_t>(platform_->count("start"))) {
            starts.push_back(std::chrono::steady_clock::now());
        }
        return state() == VEK_RUNNING;
    };
    start();
    // Stamps the first start at once. Left to run_until, its time would be taken later than it
    // happened and the first gap would come out too short.
    counted();
    ASSERT_TRUE(run_until(counted, 8000ms));
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 1; i < starts.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]);
        // The times are taken when a start is noticed, not when it is made, so ten milliseconds
        // are allowed below three seconds. The upper bound leaves half a second for a busy
        // machine.
        EXPECT_GE(gap.count(), 2990) << "retry " << i;
        EXPECT_LT(gap.count(), 3500) << "retry " << i;
    }
    EXPECT_TRUE(logs_.has("VEK start success on attempt 2."));
    EXPECT_EQ(system().recovering, 0u);
    EXPECT_EQ(system().system_error, 0u);
    EXPECT_EQ(system().error_latched, 0u);
}

// The counterpart of the recovery: here a window waits for the answer, so the failure is returned
// by the call itself, the switch falls back to off and the manager settles in READY with the error
// latched and no lock flags left.
TEST_F(ManagerRecovery, AStartAWindowAskedForIsNotRetried) {
    store(config_on(kMacA, 0));
    make();
    start();
    ASSERT_EQ(state(), VEK_READY);
    platform_->start_result = VEL_ERR_NOTCONN;
    vek_config on = current();
    on.want_to_run = 1;
    EXPECT_EQ(vek_manager_set_system_config(manager_, &on, kWindow), VEL_ERR_NOTCONN);
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_DRIVER);
    EXPECT_EQ(system().error_latched, 1u);
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_EQ(system().config_lock_flags, 0);
    // The false result is the wanted one: the loop runs for the whole 100 ms and the count must
    // not pass the one start made by the call above.
    EXPECT_FALSE(run_until([&] { return platform_->count("start") > 1; }, 100ms));
    // The window that asked reads the outcome in its reply.
    ASSERT_FALSE(server_->changes.empty());
    EXPECT_EQ(server_->changes.back().requester, kWindow);
}

// --- System errors ------------------------------------------------------------------------

using ManagerErrors = ManagerFixture;

// Follows one latch through its life. ZAZ is fatal and latches, so GARVEL and SLEEPING are both
// turned away. After clearing, SLEEPING is shown without latching, and GARVEL can then replace it.
// The order matters, as each step relies on the error left by the one before.
TEST_F(ManagerErrors, ALatchedErrorIsNotReplaced) {
    make();
    start();
    vek_manager_set_system_error(manager_, VEK_SYSTEM_ERROR_ZAZ, nullptr);
    ASSERT_EQ(system().system_error, VEK_SYSTEM_ERROR_ZAZ);
    vek_manager_set_system_error(manager_, VEK_SYSTEM_ERROR_GARVEL, nullptr);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_ZAZ);
    EXPECT_TRUE(logs_.has(std::string("Won't override error (") +
                          vek_system_error_name(VEK_SYSTEM_ERROR_ZAZ) + ") with (" +
                          vek_system_error_name(VEK_SYSTEM_ERROR_GARVEL) + ")"));
    vek_manager_set_system_error(manager_, VEK_SYSTEM_ERROR_SLEEPING, nullptr);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_ZAZ);
    // Clearing takes the latch away.
    ASSERT_EQ(vek_manager_clear_system_error(manager_, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().system_error, 0u);
    EXPECT_EQ(system().error_latched, 0u);
    vek_manager_set_system_error(manager_, VEK_SYSTEM_ERROR_SLEEPING, nullptr);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_SLEEPING);
    EXPECT_EQ(system().error_latched, 0u);
    vek_manager_set_system_error(manager_, VEK_SYSTEM_ERROR_GARVEL, nullptr);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_GARVEL);  // sleeping never latches
    EXPECT_FALSE(vek_manager_is_fatal_error(VEK_SYSTEM_ERROR_SLEEPING));
    // Zero stands for no error and must not count as fatal; otherwise the state without an error
    // would latch and block the first real one.
    EXPECT_FALSE(vek_manager_is_fatal_error(0));
    EXPECT_TRUE(vek_manager_is_fatal_error(VEK_SYSTEM_ERROR_GARVEL));
}

// A failure of the shim comes before the platform is asked to start, so the start count stays 0.
// Unlike a driver failure it is not retried: the manager goes to READY, not RECOVERING, although
// no window asked for this start either.
TEST_F(ManagerErrors, ADomainFailureAtStartReturnsToReadyWithTheSwitchOff) {
    store(config_on(kMacA, 1));
    shim_.init_result = VEL_ERR_NOMEMORY;
    make();
    start();
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_GARVEL);
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_EQ(platform_->count("start"), 0);
    EXPECT_EQ(vek_manager_get_garvel_shim(manager_), nullptr);
}

// A lost interface is expected to come back, so the switch stays on in memory and in the store,
// unlike after a failed driver start. The error shown is not an obstacle either: the return of the
// interface restarts the card and clears it.
TEST_F(ManagerErrors, LosingTheInterfaceWhileRunningKeepsTheSwitchOn) {
    store(config_on(kMacA, 1));
    make();
    start();
    ASSERT_EQ(state(), VEK_RUNNING);
    interfaces_->interfaces.clear();
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_INVALID_CONFIG);
    EXPECT_EQ(current().want_to_run, 1u);
    EXPECT_EQ(stored().want_to_run, 1u);
    // Interface indexes begin at 1, so 0 says that no interface is resolved.
    EXPECT_EQ(system().derived.interface_index, 0u);

    interfaces_->interfaces.push_back(make_interface("eth0", 2, kMacA));
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(system().system_error, 0u);
}

// The platform's report carries its error as it stands: none clears the one
// shown, as a report with one raises it.
TEST_F(ManagerErrors, APlatformReportWithoutAnErrorClearsTheOneShown) {
    store(config_on(kMacA, 1));
    make();
    start();
    interfaces_->interfaces.clear();
    // Holds the platform in its stop so that its last report comes apart from the cause. The error
    // is first seen in STOPPING, and finish_stop() then delivers a report without one, which
    // clears it. When the stop ends inside the call, as in the test before, the error is still
    // shown in READY.
    platform_->stop_holds = true;
    vek_manager_on_networks_changed(manager_);
    ASSERT_EQ(state(), VEK_STOPPING);
    ASSERT_EQ(system().system_error, VEK_SYSTEM_ERROR_INVALID_CONFIG);
    platform_->finish_stop();
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, 0u);
    EXPECT_EQ(system().error_latched, 0u);
}

TEST_F(ManagerErrors, AnEngineThatStopsWhileRunningStopsTheCard) {
    store(config_on(kMacA, 1));
    make();
    start();
    // The engine fails by itself, with no stop asked for by the manager. The error it reports must
    // outlast the end of the stop, and the switch goes off, so that the card is not started
    // straight into the same failure.
    platform_->fail_running(VEK_SYSTEM_ERROR_ZAZ);
    platform_->finish_stop();
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_ZAZ);
    EXPECT_EQ(current().want_to_run, 0u);
}

// --- Sleep and wake -----------------------------------------------------------------------

using ManagerPower = ManagerFixture;

// A whole round of sleep and wake. The sleeping error is shown but not latched and the switch
// stays on; these two together let the wake clear the error and start the card again with nobody
// asking.
TEST_F(ManagerPower, SleepStopsARunningCardAndWakeStartsItAgain) {
    store(config_on(kMacA, 1));
    make();
    start();
    ASSERT_EQ(state(), VEK_RUNNING);
    // The message is posted, not handled in place, so the loop has to run before anything changes.
    // The 7 identifies this request, and the permission to sleep must carry the same number.
    power_->post(VEL_POWER_MESSAGE_WILL_SLEEP, 7);
    ASSERT_TRUE(run_until([&] { return state() == VEK_READY; }));
    EXPECT_TRUE(vek_manager_is_sleeping(manager_));
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_SLEEPING);
    EXPECT_EQ(system().error_latched, 0u);
    EXPECT_EQ(current().want_to_run, 1u);
    EXPECT_TRUE(power_->wait_allowed(7, 2000ms));
    EXPECT_FALSE(platform_->lock_held);
    ASSERT_FALSE(server_->sleeping.empty());
    EXPECT_TRUE(server_->sleeping.back());
    EXPECT_TRUE(publisher_->sleeping.back());
    // The audio path's last report, its children gone, holds no error: the
    // card still shows asleep.
    platform_->notify();
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_SLEEPING);

    power_->post(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    ASSERT_TRUE(run_until([&] { return state() == VEK_RUNNING; }));
    EXPECT_FALSE(vek_manager_is_sleeping(manager_));
    EXPECT_EQ(system().system_error, 0u);
    // One start before the sleep and one after the wake: the audio path is started anew, not
    // resumed.
    EXPECT_EQ(platform_->count("start"), 2);
    EXPECT_TRUE(platform_->lock_held);  // taken again for the new start
    EXPECT_EQ(vek_manager_get_sleep_count(manager_), 1u);
    EXPECT_EQ(vek_manager_get_wake_count(manager_), 1u);
    EXPECT_FALSE(server_->sleeping.back());
}

TEST_F(ManagerPower, AWakeWhileAnotherProgramHoldsTheLockKeepsTheCardOff) {
    store(config_on(kMacA, 1));
    make();
    start();
    power_->post(VEL_POWER_MESSAGE_WILL_SLEEP, 1);
    ASSERT_TRUE(run_until([&] { return state() == VEK_READY; }));
    // Changed while the manager sleeps and has given the lock back, as if another program had
    // taken it meanwhile. The first start is not affected, so the count at the end stays at 1.
    platform_->lock_result = VEL_ERR_TRYAGAIN;
    power_->post(VEL_POWER_MESSAGE_HAS_POWERED_ON);
    // Waits for the flag, because the state is READY both before and after this wake and could not
    // tell the two apart.
    ASSERT_TRUE(run_until([&] { return !vek_manager_is_sleeping(manager_); }));
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING);
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_EQ(platform_->count("start"), 1);
}

TEST_F(ManagerPower, SleepWhileTheCardIsOffChangesOnlyTheFlag) {
    store(config_on(kMacA, 0));
    make();
    start();
    // Drops the messages from start-up, so that a state message counted below could come from
    // nothing but the sleep.
    server_->changes.clear();
    power_->post(VEL_POWER_MESSAGE_WILL_SLEEP, 3);
    ASSERT_TRUE(run_until([&] { return vek_manager_is_sleeping(manager_); }));
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().system_error, 0u);
    EXPECT_EQ(server_->count(VEK_SERVER_MESSAGE_STATE), 0u);
    EXPECT_EQ(platform_->count("start"), 0);
}

// A driver error is already latched while the retries are still under way, so sleep has to leave
// it in place, and the log must say that it was not replaced.
TEST_F(ManagerPower, SleepDoesNotHideALatchedError) {
    store(config_on(kMacA, 1));
    make();
    platform_->retry = vel_utime{60, 0};  // stays recovering for the test
    platform_->start_result = VEL_ERR_NOTCONN;
    start();
    ASSERT_EQ(state(), VEK_RECOVERING);
    power_->post(VEL_POWER_MESSAGE_WILL_SLEEP, 4);
    ASSERT_TRUE(run_until([&] { return vek_manager_is_sleeping(manager_); }));
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_DRIVER);
    EXPECT_TRUE(logs_.has("Won't override error ("));
}

// --- Life cycle ---------------------------------------------------------------------------

using ManagerLifeCycle = ManagerFixture;

// Walks up the steps and tries the wrong call at each: starting or configuring before initialise,
// a second initialise, clearing an error before start, and a second start. All of them return
// VEL_ERR_INVALIDSTATE, and the later calls still succeed, so a refused call leaves the manager
// usable.
TEST_F(ManagerLifeCycle, EachStepOnlyFromItsState) {
    ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), parts(), &manager_), VEL_ERR_SUCCESS);
    EXPECT_EQ(state(), VEK_ALLOCATED);
    EXPECT_EQ(vek_manager_start(manager_), VEL_ERR_INVALIDSTATE);
    vek_config config = config_on(kMacA, 0);
    EXPECT_EQ(vek_manager_set_system_config(manager_, &config, nullptr), VEL_ERR_INVALIDSTATE);
    const vek_manager_config s = settings();
    ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(vek_manager_clear_system_error(manager_, nullptr), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(server_->initialised);
    EXPECT_EQ(vel_sockaddr_port(&server_->address), VEK_MANAGER_SERVER_PORT);
    EXPECT_NE(vek_manager_keepalives_get_server_port(vek_manager_get_keepalives(manager_)), 0);
    const vek_info* info = vek_manager_get_system_info(manager_);
    EXPECT_EQ(info->api, VEK_API_MAC_OS_X);
    // The same word is expected in slot 7 of the Connect reply in the GUI server's tests, so a
    // change of the flags has to be made in both places.
    EXPECT_EQ(info->dynamic_config_flags, 0x006D);
    char host_name[32] = {};
    size_t length = sizeof host_name;
    ASSERT_EQ(pelix_name_from_host_name(host_name, &length), VEL_ERR_SUCCESS);
    EXPECT_STREQ(vek_manager_get_device_name(manager_), host_name);
    start();
    EXPECT_EQ(vek_manager_start(manager_), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(state(), VEK_READY);
}

// Goes down the way it came up: stop undoes start and returns to INITIALISED, terminate undoes
// initialise and returns to ALLOCATED. A running card needs no separate switching off, as stop
// takes the audio path down itself.
TEST_F(ManagerLifeCycle, StopAndTerminateTakeTheAudioPathAndEverythingDown) {
    store(config_on(kMacA, 1));
    make();
    start();
    ASSERT_EQ(state(), VEK_RUNNING);
    vek_manager_stop(manager_);
    EXPECT_EQ(state(), VEK_INITIALISED);
    EXPECT_EQ(platform_->count("stop"), 1);
    EXPECT_EQ(vek_manager_get_garvel_shim(manager_), nullptr);
    vek_manager_terminate(manager_);
    EXPECT_EQ(state(), VEK_ALLOCATED);
    EXPECT_EQ(platform_->count("terminate"), 1);
    EXPECT_FALSE(server_->initialised);
    EXPECT_EQ(vek_manager_keepalives_get_server_port(vek_manager_get_keepalives(manager_)), 0);
    // Terminating again does nothing more; the manager may be set up again.
    vek_manager_terminate(manager_);
    EXPECT_EQ(platform_->count("terminate"), 1);
    const vek_manager_config s = settings();
    ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
}

TEST_F(ManagerLifeCycle, ADriverTheSystemBlocksIsShownAndTheServiceStaysUp) {
    ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), parts(), &manager_), VEL_ERR_SUCCESS);
    // This error from the platform is turned into a system error and initialise still succeeds.
    // The GUI server is then up, and a window can be told why there is no sound.
    platform_->init_result = VEL_ERR_POLICY;
    const vek_manager_config s = settings();
    ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_KERNEL_EXTENSION_BLOCKED);
    start();
    EXPECT_EQ(state(), VEK_READY);
}

// Any part set up before the failing one has to be undone, which the server shows here. The
// platform's own error comes back unchanged, and the state stays ALLOCATED as if initialise had
// not been called.
TEST_F(ManagerLifeCycle, AFailedInitialisationTakesBackWhatItMade) {
    ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), parts(), &manager_), VEL_ERR_SUCCESS);
    platform_->init_result = VEL_ERR_NOMEMORY;
    const vek_manager_config s = settings();
    EXPECT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_NOMEMORY);
    EXPECT_EQ(state(), VEK_ALLOCATED);
    EXPECT_FALSE(server_->initialised);
}

// There is no earlier maximum to compare with, so the first step sets one however quick it was.
// The check includes the log level, so the same text logged at another level would not pass.
TEST_F(ManagerLifeCycle, TheFirstStepLogsANewMaximum) {
    make();
    start();
    const vel_utime wait{0, 1000};
    vek_manager_step(manager_, &wait);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING, "new maximum processing time"));
}

}  // namespace
