// VekLockClient as the settings window uses it: each operation on a worker
// thread (a wxThread), its end handed to a frame's posting call, against the real
// lock server on port 8002 in a network namespace of the test's own (whose
// loop runs on the test's thread meanwhile) and against nobody.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "garvel_pdp/device/lock_server.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_own_netns.h"
#include "vek_gui/src/VekLockClient.h"

namespace {

using namespace std::chrono_literals;

// The posting calls, kept for the test (they come from the worker thread).
class RecordingFrame : public VekLockClientFrame {
  public:
    struct Post {
        uint32_t result;
        uint32_t lock_error;
    };
    void fireLockClientOpCompleteEvent(uint32_t result, uint32_t lock_error) override {
        std::lock_guard<std::mutex> hold(mutex_);
        posts_.push_back({result, lock_error});
        changed_.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return posts_.size();
    }
    Post last() {
        std::lock_guard<std::mutex> hold(mutex_);
        return posts_.empty() ? Post{0xFFFF, 0xFFFF} : posts_.back();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Post> posts_;
};

class VekLockClientTest : public ::testing::Test {
  protected:
    VekLockClientTest() : loop_(logs_.log()) {}

    void SetUp() override {
        if (!netns_.ok()) {
            GTEST_SKIP() << "port 8002 is bound only in a network namespace of the test's own: "
                         << netns_.why();
        }
        // The program's console application starts wx for every test; alone,
        // this test starts it itself.
        if (wxTheApp == nullptr) {
            wx_ = std::make_unique<wxInitializer>();
            ASSERT_TRUE(wx_->IsOk());
        }
        ASSERT_EQ(lock_crypto_startup(), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_key_load(VEK_LOCK_KEY_DEFAULT, &key_), VEL_ERR_SUCCESS);
        // Its own logger: the worker logs while the server logs here.
        ASSERT_EQ(vel_env_setup_local(&client_env_, client_logs_.log(), nullptr), VEL_ERR_SUCCESS);
        vek_test::OwnNetns::Inside in(netns_);
        client_ = std::make_unique<VekLockClient>(nullptr, client_env_, VEK_LOCK_KEY_DEFAULT);
        client_->setFrame(&frame_);
    }
    void TearDown() override {
        client_.reset();
        lock_server_delete(server_);
        if (client_env_ != nullptr) {
            vel_env_release(client_env_);
        }
    }

    static vel_error_t accept_change(lock_server*, const lock_server_on_lock_callback_args*) {
        return VEL_ERR_SUCCESS;
    }
    void start_server() {
        ASSERT_EQ(lock_server_new(this, &server_, loop_.env()), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_lock_fn(server_, accept_change), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_sealing_key(server_, &key_), VEL_ERR_SUCCESS);
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_server_init(server_, nullptr, 0), VEL_ERR_SUCCESS);
    }
    // The next posting call, the server's loop run meanwhile; then the
    // frame's handler's first step.
    RecordingFrame::Post finish(size_t posts_before, std::chrono::milliseconds limit = 5000ms) {
        EXPECT_TRUE(loop_.run_until([&] { return frame_.count() > posts_before; }, limit));
        client_->terminateRequest();
        EXPECT_TRUE(client_->isIdle());
        return frame_.last();
    }

    std::unique_ptr<wxInitializer> wx_;
    vek_test::OwnNetns netns_;
    vek_test::LogCapture logs_;
    vek_test::LogCapture client_logs_;
    vek_test::LoopEnv loop_;
    vel_env* client_env_ = nullptr;
    lock_key key_{};
    lock_server* server_ = nullptr;
    RecordingFrame frame_;
    std::unique_ptr<VekLockClient> client_;
};

TEST_F(VekLockClientTest, LocksAndUnlocksOneOperationAtATime) {
    start_server();
    ASSERT_EQ(client_->lockDevice("5566", "5566"), VEL_ERR_SUCCESS);
    EXPECT_FALSE(client_->isIdle());
    EXPECT_EQ(client_->lockDevice("5566", "5566"), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(client_->unlockDevice(), VEL_ERR_INVALIDSTATE);
    RecordingFrame::Post lock = finish(0);
    EXPECT_EQ(lock.result, 0u);
    EXPECT_EQ(lock.lock_error, 0u);
    EXPECT_EQ(frame_.count(), 1u);  // one thread, one post
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);

    ASSERT_EQ(client_->unlockDevice(), VEL_ERR_SUCCESS);
    RecordingFrame::Post unlock = finish(1);
    EXPECT_EQ(unlock.result, 0u);
    EXPECT_EQ(unlock.lock_error, 0u);
    EXPECT_EQ(lock_server_get_lock_status(server_), 0u);

    ASSERT_EQ(client_->unlockDevice(), VEL_ERR_SUCCESS);
    EXPECT_EQ(finish(2).lock_error, 0x1102u);  // already unlocked
}

TEST_F(VekLockClientTest, APinThatFailsItsCheckEndsAtOnceWithItsCode) {
    struct Pin {
        const char* pin;
        const char* confirmation;
        uint32_t code;
    } pins[] = {{"12b4", "12b4", 0x1004}, {"1234", "4321", 0x1001}, {"987", "987", 0x1003}};
    size_t posts = 0;
    for (const Pin& p : pins) {
        SCOPED_TRACE(p.pin);
        ASSERT_EQ(client_->lockDevice(p.pin, p.confirmation), VEL_ERR_SUCCESS);
        RecordingFrame::Post post = finish(posts++, 2000ms);
        EXPECT_EQ(post.result, 0u);
        EXPECT_EQ(post.lock_error, p.code);
    }
}

TEST_F(VekLockClientTest, WithNoServiceEndsHostUnreachableAndTheNextOperationCanStart) {
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(client_->lockDevice("1212", "1212"), VEL_ERR_SUCCESS);
    RecordingFrame::Post post = finish(0, 10000ms);
    EXPECT_EQ(post.result, static_cast<uint32_t>(VEL_ERR_HOSTUNREACH));
    EXPECT_EQ(post.lock_error, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 3500ms);

    start_server();
    ASSERT_EQ(client_->lockDevice("1212", "1212"), VEL_ERR_SUCCESS);
    EXPECT_EQ(finish(1).result, 0u);
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);
}

TEST_F(VekLockClientTest, ARunningOperationStoppedByTheWindowPostsNothing) {
    ASSERT_EQ(client_->unlockDevice(), VEL_ERR_SUCCESS);  // nobody answers
    const auto asked = std::chrono::steady_clock::now();
    client_->terminateRequest();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);  // at the next wake-up of its poll
    EXPECT_TRUE(client_->isIdle());
    EXPECT_EQ(frame_.count(), 0u);

    start_server();
    ASSERT_EQ(client_->unlockDevice(), VEL_ERR_SUCCESS);  // the lock client is free again
    EXPECT_EQ(finish(0).lock_error, 0x1102u);
}

// Ended at every moment of an operation that ends at once, its thread is
// joined whether it was still running, on its way out or gone: a close, or
// the completion's handler, can come at any of them. Under ThreadSanitizer a
// thread left unjoined is a report at the program's end.
TEST_F(VekLockClientTest, AnOperationEndedAtAnyMomentHasItsThreadJoined) {
    constexpr int kOperations = 3000;
    for (int i = 0; i < kOperations; ++i) {
        ASSERT_EQ(client_->lockDevice("1234", "4321"), VEL_ERR_SUCCESS);  // ends at once
        // The end asked at once, then a microsecond later each time up to
        // well after the worker has gone, ten times over.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 300);
        while (std::chrono::steady_clock::now() < until) {
        }
        client_->terminateRequest();
        ASSERT_TRUE(client_->isIdle());
    }
}

TEST(LockClientOpCompleteEvent, CarriesItsResultsThroughAClone) {
    LockClientOpCompleteEvent event(wxEVT_VEK_LOCK_CLIENT_OP_COMPLETE, 0, VEL_ERR_HOSTUNREACH,
                                    0x1002);
    std::unique_ptr<wxEvent> copy(event.Clone());
    auto* same = dynamic_cast<LockClientOpCompleteEvent*>(copy.get());
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->GetEventType(), wxEVT_VEK_LOCK_CLIENT_OP_COMPLETE);
    EXPECT_EQ(same->operationResult(), static_cast<uint32_t>(VEL_ERR_HOSTUNREACH));
    EXPECT_EQ(same->lockError(), 0x1002u);
    EXPECT_NE(wxEVT_VEK_LOCK_CLIENT_OP_COMPLETE, wxEVT_NULL);
}

}  // namespace
