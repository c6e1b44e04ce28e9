#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "link_fixture.h"
#include "vek_manager/assistant/comm/loop_handover.h"

namespace {

using namespace link_test;
using Vek::Assistant::QueuedNotifications;

TEST(QueuedNotifications, RunOnceOnTheSteppingThreadUnlessCancelled) {
    LoopWithLog loop;
    QueuedNotifications queued(loop.runtime());
    std::atomic<int> ran{0};
    std::thread::id where;
    std::thread other([&] {
        EXPECT_EQ(queued.queue([&] {
            where = std::this_thread::get_id();
            ++ran;
        }),
                  0u);
    });
    other.join();
    ASSERT_TRUE(loop.step_until([&] { return ran.load() == 1; }));
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(queued.pendingCount(), 0u);

    ASSERT_EQ(queued.queue([&] { ran += 10; }), 0u);
    ASSERT_EQ(queued.queue([&] { ran += 10; }), 0u);
    EXPECT_EQ(queued.pendingCount(), 2u);
    queued.cancelAll();
    EXPECT_EQ(queued.pendingCount(), 0u);
    loop.step_for(30ms);
    EXPECT_EQ(ran.load(), 1);

    EXPECT_EQ(queued.queue(nullptr), VEL_ERR_INVALIDPARAMETER);
}

// A runtime whose stepping thread always wins the race: each function runs
// inside scheduleFunction, before its id is handed back.
class RunsAtOnceRuntime : public Pelix::EventLoopRuntime {
  public:
    RunsAtOnceRuntime() : EventLoopRuntime(nullptr, false) {}
    Pelix::IdResult scheduleFunction(Pelix::ScheduledFunction fn) override {
        const uint64_t id = ++lastId;
        fn(id);
        return {VEL_ERR_SUCCESS, id};
    }
    void cancelFunction(uint64_t id) override { cancelled.push_back(id); }

    uint64_t lastId = 0;
    std::vector<uint64_t> cancelled;
};

TEST(QueuedNotifications, OneThatRanBeforeItsIdWasKnownIsNeverCancelled) {
    RunsAtOnceRuntime runtime;
    QueuedNotifications queued(runtime);
    int ran = 0;
    ASSERT_EQ(queued.queue([&] { ++ran; }), 0u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(queued.pendingCount(), 0u);
    // The runtime may give that id to someone else's function now.
    queued.cancelAll();
    EXPECT_TRUE(runtime.cancelled.empty());
}

// One thread queues as the websocket I/O thread does while the owner steps
// and finally cancels: every notification runs at most once, and none runs
// after cancelAll has returned.
TEST(StressQueuedNotifications, QueueingRacesSteppingAndCancelling) {
    LoopWithLog loop;
    auto queued = std::make_unique<QueuedNotifications>(loop.runtime());
    constexpr int kCount = 2000;
    std::vector<std::atomic<int>> runs(kCount);
    std::atomic<bool> cancelled{false};
    std::atomic<int> lateRuns{0};
    std::atomic<int> queuedSoFar{0};
    std::thread io([&] {
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(queued->queue([&, i] {
                ++runs[i];
                if (cancelled.load()) {
                    ++lateRuns;
                }
            }),
                      0u);
            ++queuedSoFar;
        }
    });
    loop.step_until([&] { return queuedSoFar.load() >= kCount / 2; }, 10000ms);
    io.join();
    queued->cancelAll();
    cancelled.store(true);
    loop.step_for(30ms);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_LE(runs[i].load(), 1) << i;
    }
    EXPECT_EQ(lateRuns.load(), 0);
    EXPECT_EQ(queued->pendingCount(), 0u);
}

TEST(LogOnLoopThread, LinesFromAnotherThreadAreWrittenByTheSteppingThread) {
    LoopWithLog loop;
    std::thread other([&] {
        Vek::Assistant::logOnLoopThread(loop.runtime(), VEL_LOGLEVEL_WARNING, "from: afar\n");
    });
    other.join();
    EXPECT_EQ(loop.count("from: afar"), 0u);  // nothing is written on the other thread
    ASSERT_TRUE(loop.step_until([&] { return loop.count("from: afar") == 1; }));
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_WARNING, "from: afar\n"));
}

}  // namespace
