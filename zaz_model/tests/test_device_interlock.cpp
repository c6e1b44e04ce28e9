/*
 * Exercises the hand-over of work from a control thread to the processing threads: a request is
 * posted on a thread's record, the thread takes it on a step, and the control side waits until it
 * is done or withdraws it on timeout. The fixture builds the device, installs two hooks that run
 * around an action and starts a ProcessingThread per device thread. The hooks are plain functions
 * that find the running test's settings through g_hooks. Tests steer the outcome with failure
 * counts, the timeout and stepping, then look at the pending word, the staging record, the flow
 * and the captured log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "zaz_model/tests/model_test_support.h"

using namespace zaz_test;
using std::chrono::milliseconds;

namespace {

// What the hooks of the current test do; hooks are plain functions.
struct HookState {
    // Counts down as the hook refuses: with 1, the first call fails and the second passes. It is
    // atomic because the test writes it while the processing thread is already running.
    std::atomic<int> before_failures{0};  // refuse this many times
    std::atomic<int> after_failures{0};
    // This pointer and line are not atomic, so a test sets both before it makes the request that
    // leads to the hook call. Null means the hook does not block.
    LogCapture* block_until_logged = nullptr;  // before: wait for this line
    const char* line = nullptr;
    // Tells a line that really arrived from a wait that ran out after its 5 seconds; the hook
    // writes it on the processing thread and the test reads it afterwards.
    std::atomic<bool> saw_line{false};
};
// The hooks dereference this without a null check, so it must point at a live HookState for as
// long as a processing thread can still step.
HookState* g_hooks = nullptr;

// Runs on the processing thread before an action is carried out. An error here leaves the action
// posted, so a later step tries it again; success lets it go ahead.
vel_error_t before_hook(zaz_thread*, const zaz_interlocked_action* a) {
    if (g_hooks->before_failures.load() > 0) {
        // The test of the count and the decrement are two separate operations, so a failure count
        // relies on a single stepping thread; the tests that set one use make(1).
        g_hooks->before_failures.fetch_sub(1);
        return VEL_ERR_TRYAGAIN;
    }
    // Holds the action open until the control side has logged the given line, which fixes the
    // order of two threads without sleeping. The 5 second bound turns a line that never comes into
    // a failed check instead of a hang.
    if (g_hooks->block_until_logged != nullptr && a->type == ZAZ_ACTION_CONFIGURE_FLOW) {
        g_hooks->saw_line =
            g_hooks->block_until_logged->wait_for(g_hooks->line, milliseconds(5000));
    }
    return VEL_ERR_SUCCESS;
}

// Runs once the action's work is done, so its error can no longer undo anything; it uses the same
// countdown as before_hook.
vel_error_t after_hook(zaz_thread*, const zaz_interlocked_action*) {
    if (g_hooks->after_failures.load() > 0) {
        g_hooks->after_failures.fetch_sub(1);
        return VEL_ERR_INVALIDSTATE;
    }
    return VEL_ERR_SUCCESS;
}

struct Interlock : ::testing::Test {
    TestEnv env;
    HookState hooks;
    zaz_device* d = nullptr;
    std::unique_ptr<ProcessingThread> p0, p1;

    // Takes 1 or 2 threads, as threads[0] is used unconditionally. The hooks and g_hooks are in
    // place before a ProcessingThread exists, so the first step already finds them. The calling
    // thread is marked as the control thread because the tests post from it.
    void make(uint32_t threads) {
        DeviceOptions o;
        o.threads = threads;
        d = make_device(&env.env, o);
        ASSERT_NE(d, nullptr);
        g_hooks = &hooks;
        zaz_device_set_interlock_hooks(d, before_hook, after_hook);
        zaz_device_mark_control_thread(d);
        p0 = std::make_unique<ProcessingThread>(d->threads[0]);
        if (threads == 2) {
            p1 = std::make_unique<ProcessingThread>(d->threads[1]);
        }
    }
    void set_timeout_ms(int ms) {
        // Splits milliseconds into seconds and microseconds: 50 becomes {0, 50000} and 60000
        // becomes {60, 0}.
        vel_utime t{ms / 1000, (ms % 1000) * 1000};
        zaz_device_set_interlock_timeout(d, &t);
    }
    // The processing threads go first, since they work on records that belong to the device.
    // g_hooks is cleared last, when no step can call a hook any more.
    void TearDown() override {
        p0.reset();
        p1.reset();
        zaz_device_delete(d);
        g_hooks = nullptr;
    }
};

TEST_F(Interlock, OwnerCarriesOutAConfigureAndHandsTheStatusesOver) {
    make(1);
    TxConfig t;
    TxConfig::basic(t);
    t.c.num_networks = 2;
    t.nets[1].address = inet("0.0.0.0", 0);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    zaz_txflow* f = d->txflows[0];
    EXPECT_EQ(zaz_txflow_get_fpp(f), 16);
    EXPECT_EQ(zaz_txflow_status_on_network(f, 0), ZAZ_FLOW_STATUS_ACTIVE);
    EXPECT_EQ(zaz_txflow_status_on_network(f, 1), ZAZ_FLOW_STATUS_INERT);
    EXPECT_FALSE(zaz_txflow_is_configured(d->tx_staging));
    EXPECT_EQ(d->threads[0]->pending.load(), ZAZ_INTERLOCK_IDLE);
    // The 1.000000 is the device's default timeout of one second; this test does not call
    // set_timeout_ms.
    EXPECT_EQ(env.capture.count("Waiting for interlock buffer (1.000000)!"), 1u);
    EXPECT_EQ(env.capture.count("Interlock complete!"), 1u);

    ASSERT_EQ(zaz_device_invalidate_flow(d, ZAZ_DIRECTION_TX, 0), VEL_ERR_SUCCESS);
    EXPECT_FALSE(zaz_txflow_is_configured(f->config));
    EXPECT_EQ(zaz_txflow_status_on_network(f, 0), ZAZ_FLOW_STATUS_NONE);
    // The old configuration is left in staging for the caller.
    EXPECT_EQ(d->tx_staging->fpp, 16);
}

// Both requests use flow index 3, yet they go to different owners: with two threads the transmit
// flow belongs to threads[0] and the receive flow to threads[1]. One entry in each taken() list
// shows that neither thread saw the other's action.
TEST_F(Interlock, EachOfTwoThreadsTakesOnlyTheFlowsOfItsShare) {
    make(2);
    TxConfig t;
    TxConfig::basic(t);
    RxConfig r;
    RxConfig::basic(r);
    ASSERT_EQ(zaz_device_configure_txflow(d, 3, &t.c), VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_device_configure_rxflow(d, 3, &r.c), VEL_ERR_SUCCESS);
    // Stepping is switched off before taken() is read, so no later step adds to the lists being
    // compared.
    p0->set_stepping(false);
    p1->set_stepping(false);
    EXPECT_EQ(p0->taken(), std::vector<uint32_t>{ZAZ_ACTION_CONFIGURE_FLOW});
    EXPECT_EQ(p1->taken(), std::vector<uint32_t>{ZAZ_ACTION_CONFIGURE_FLOW});
    EXPECT_TRUE(zaz_rxflow_is_configured(d->rxflows[3]->config));
    EXPECT_EQ(zaz_rxflow_status_on_network(d->rxflows[3], 0), ZAZ_FLOW_STATUS_INACTIVE);
}

// The revoke rule: an action the thread never took is withdrawn, so the
// staging record can be cleared and the thread never sees it.
TEST_F(Interlock, ThreadThatDoesNotStepTimesOutAndTheActionIsRevoked) {
    make(1);
    set_timeout_ms(50);
    p0->set_stepping(false);
    TxConfig t;
    TxConfig::basic(t);
    // The address of the record is kept so that a swap reaching the flow would show up as a
    // different pointer, even if the contents looked alike.
    zaz_txflow_config* before = d->txflows[0]->config;
    EXPECT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SYSTEM);
    EXPECT_EQ(env.capture.count("Timed out waiting for interlock buffer!"), 1u);
    EXPECT_EQ(d->threads[0]->pending.load(), ZAZ_INTERLOCK_IDLE);
    EXPECT_EQ(d->threads[0]->action_type, ZAZ_ACTION_NONE);
    EXPECT_EQ(d->txflows[0]->config, before);
    EXPECT_FALSE(zaz_txflow_is_configured(d->tx_staging));

    // Stepping again, the thread takes only what is posted from now on.
    p0->set_stepping(true);
    // The 50 ms limit was there to force a timeout. It is raised again because the next request
    // must succeed even if the thread is slow to be scheduled.
    set_timeout_ms(5000);
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    p0->set_stepping(false);
    // The list holds the status transfer and no CONFIGURE_FLOW, which proves that the withdrawn
    // action was not picked up late.
    EXPECT_EQ(p0->taken(), std::vector<uint32_t>{ZAZ_ACTION_TRANSFER_STATUSES});
    EXPECT_EQ(d->txflows[0]->config, before);
    EXPECT_FALSE(zaz_txflow_is_configured(d->txflows[0]->config));
}

// The thread takes the action and is still carrying it out when the wait
// times out: the control thread must wait for it, and the change stands.
TEST_F(Interlock, ActionTakenAsTheWaitTimesOutIsWaitedForAndStands) {
    make(1);
    set_timeout_ms(30);
    // The order this sets up: the thread enters the action and blocks in before_hook, the 30 ms
    // wait ends, the control side logs the line, the hook sees it and returns, and the action
    // completes. The configure call therefore returns success although its timeout passed.
    hooks.block_until_logged = &env.capture;
    hooks.line = "taken as the wait timed out";
    TxConfig t;
    TxConfig::basic(t);
    EXPECT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    EXPECT_TRUE(hooks.saw_line.load());
    EXPECT_EQ(env.capture.count("Timed out waiting for interlock buffer!"), 0u);
    EXPECT_TRUE(zaz_txflow_is_configured(d->txflows[0]->config));
    EXPECT_EQ(zaz_txflow_get_fpp(d->txflows[0]), 16);
    EXPECT_FALSE(zaz_txflow_is_configured(d->tx_staging));
    EXPECT_EQ(d->threads[0]->pending.load(), ZAZ_INTERLOCK_IDLE);
}

// With no time to wait at all, every request races the thread's take. Each
// outcome must be whole: done and visible, or revoked and without effect.
TEST_F(Interlock, RacingTakeAndRevokeLeaveEveryFlowWhole) {
    make(1);
    TxConfig t;
    TxConfig::basic(t);
    // The first configuration is made under the default timeout, so the loop starts from a flow
    // known to be configured with channel 0 in slot 0, matching the initial value of expected.
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    set_timeout_ms(0);
    int done = 0, revoked = 0;
    uint16_t expected = 0;
    for (int i = 0; i < 300; ++i) {
        TxConfig slots;
        slots.c.num_slots = 2;
        // Slot 0 differs from one request to the next, so a revoked request that still took effect
        // would show: if 3 was done and 4 was revoked, the slot must still read 3.
        slots.slots[0] = static_cast<uint16_t>(i % 8);
        slots.slots[1] = 1;
        const vel_error_t err = zaz_device_set_txflow_slots(d, 0, &slots.c);
        ASSERT_TRUE(err == VEL_ERR_SUCCESS || err == VEL_ERR_SYSTEM) << err;
        if (err == VEL_ERR_SUCCESS) {
            expected = static_cast<uint16_t>(i % 8);
            ++done;
        } else {
            ++revoked;
        }
        ASSERT_EQ(d->threads[0]->pending.load(), ZAZ_INTERLOCK_IDLE);
        ASSERT_TRUE(zaz_txflow_is_configured(d->txflows[0]->config)) << i;
        ASSERT_EQ(zaz_txflow_channel_at_slot(d->txflows[0], 0), expected) << i;
        ASSERT_FALSE(zaz_txflow_is_configured(d->tx_staging));
    }
    EXPECT_EQ(done + revoked, 300);
    // How the 300 requests split depends on scheduling, so the two counts are recorded for the
    // report and not checked one by one.
    RecordProperty("done", done);
    RecordProperty("revoked", revoked);
}

TEST_F(Interlock, BeforeHookThatRefusesLeavesTheActionForTheNextStep) {
    make(1);
    hooks.before_failures = 1;
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    p0->set_stepping(false);
    // The refused step counts as one error on the processing side, while taken() lists the action
    // once. The control thread saw neither: its call waited through the retry and returned
    // success.
    EXPECT_EQ(p0->errors(), 1u);
    EXPECT_EQ(p0->last_error(), VEL_ERR_TRYAGAIN);
    EXPECT_EQ(p0->taken(), std::vector<uint32_t>{ZAZ_ACTION_CONFIGURE_FLOW});
    EXPECT_TRUE(zaz_txflow_is_configured(d->txflows[0]->config));
}

// An exchange carried out twice would hand the flow its old configuration
// back: an "after" hook's error is reported but the action completes once.
TEST_F(Interlock, AfterHookErrorIsReportedButTheActionCompletesOnce) {
    make(1);
    hooks.after_failures = 1;
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    p0->set_stepping(false);
    // The hook's error comes out of the processing thread's step; the configure call on the
    // control side has already returned success.
    EXPECT_EQ(p0->errors(), 1u);
    EXPECT_EQ(p0->last_error(), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(zaz_txflow_is_configured(d->txflows[0]->config));
    EXPECT_EQ(zaz_txflow_get_fpp(d->txflows[0]), 16);
}

TEST_F(Interlock, UnknownActionTypeIsCompletedAndLoggedOnTheControlSide) {
    make(1);
    zaz_thread* t = d->threads[0];
    // The type is written straight into the thread's record, past the functions that post known
    // actions. The wait call does the posting itself: it completes type 42 with a log line, but
    // rejects type 0, which stands for no action.
    t->action_type = 42;
    EXPECT_EQ(zaz_device_wait_for_interlocked_action__control(d, t, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(env.capture.count("Ignoring unexpected/unknown action type 42"), 1u);
    EXPECT_EQ(t->pending.load(), ZAZ_INTERLOCK_IDLE);
    t->action_type = 0;
    EXPECT_EQ(zaz_device_wait_for_interlocked_action__control(d, t, nullptr), VEL_ERR_INVALIDSTATE);
}

TEST_F(Interlock, PostingWhileAnActionIsStillPostedFailsAtOnce) {
    make(1);
    p0->set_stepping(false);
    // The timeout is far longer than the 30 second limit checked below, so if even one of the four
    // calls waited for it, the elapsed time would give it away.
    set_timeout_ms(60000);
    zaz_thread* t = d->threads[0];
    t->pending.store(ZAZ_INTERLOCK_POSTED);  // as a second caller would find it
    const auto start = std::chrono::steady_clock::now();
    TxConfig tc;
    TxConfig::basic(tc);
    EXPECT_EQ(zaz_device_configure_txflow(d, 0, &tc.c), VEL_ERR_SYSTEM);
    EXPECT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SYSTEM);
    EXPECT_EQ(zaz_device_transfer_timer_stats__control(d, nullptr), VEL_ERR_SYSTEM);
    // A type must be set here, because with type 0 the call would return VEL_ERR_INVALIDSTATE and
    // not reach the check for an action already posted.
    t->action_type = ZAZ_ACTION_TRANSFER_STATUSES;
    EXPECT_EQ(zaz_device_wait_for_interlocked_action__control(d, t, nullptr), VEL_ERR_SYSTEM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Undoes the faked posting, so that teardown finds an idle record.
    t->action_type = 0;
    t->pending.store(ZAZ_INTERLOCK_IDLE);
}

TEST_F(Interlock, ConfiguringWithTheCurrentConfigurationPostsNothing) {
    make(1);
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    // Drops the lines of the first configure, so the count of zero speaks for the second call
    // alone.
    env.capture.clear();
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    EXPECT_EQ(env.capture.count("Waiting for interlock buffer"), 0u);
}

TEST(InterlockWithoutThreads, TransfersAreRefused) {
    TestEnv env;
    zaz_device* d = make_device(&env.env);
    zaz_thread fake{};
    fake.action_type = ZAZ_ACTION_TRANSFER_STATUSES;
    EXPECT_EQ(zaz_device_wait_for_interlocked_action__control(d, &fake, nullptr),
              VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(zaz_device_transfer_signal_presence__control(d, nullptr, true), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(zaz_device_transfer_timer_stats__control(d, nullptr), VEL_ERR_NOTSUPPORTED);
    // With no encryption scheme set there is nothing to fetch, so the call succeeds even without
    // threads. Once a scheme is set, it needs a thread and is refused.
    EXPECT_EQ(zaz_device_transfer_encryption_session_params__control(d, nullptr), VEL_ERR_SUCCESS);
    zaz_device_set_encryption_scheme(d, 1);
    EXPECT_EQ(zaz_device_transfer_encryption_session_params__control(d, nullptr),
              VEL_ERR_NOTSUPPORTED);
    zaz_device_delete(d);
}

TEST_F(Interlock, SessionParametersComeBackForTheThreadsOwnFlows) {
    make(2);
    zaz_device_set_encryption_scheme(d, 1);
    // Both entries are written on the processing side before the transfer is requested. The index
    // pairs [1][2] and [0][3] are not symmetric, so swapped indices would not pass.
    d->session_params_processing[1][2].session_key_id = 9;
    d->session_params_processing[0][3].nonce.bytes[0] = 0xAB;
    ASSERT_EQ(zaz_device_transfer_encryption_session_params__control(d, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(d->session_params_control[1][2].session_key_id, 9);
    EXPECT_EQ(d->session_params_control[0][3].nonce.bytes[0], 0xAB);
}

}  // namespace
