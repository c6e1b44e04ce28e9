// The runtime that the management tests run their components on: stepped by
// the test's own thread, logging into a capture that the test reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_wait.h"

namespace vek_test {

class RuntimeFixture : public ::testing::Test {
  protected:
    RuntimeFixture() {
        EXPECT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env_), VEL_ERR_SUCCESS);
        env_->log = log_.log();
        auto [err, rt] = Pelix::createEventLoopRuntime(env_, false);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        runtime_ = rt;
    }
    ~RuntimeFixture() override {
        runtime_.reset();
        env_->log = nullptr;  // the capture's, not the environment's
        vel_env_delete(env_);
    }

    // Steps the runtime until cond holds or the bound passes.
    bool stepUntil(const std::function<bool()>& cond,
                   std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        return step_until(
            [&] { EXPECT_EQ(runtime_->step(vel_utime{0, 10000}), VEL_ERR_SUCCESS); }, cond, bound);
    }

    Pelix::Runtime& runtime() { return *runtime_; }

    LogCapture log_{VEL_LOGLEVEL_INFO};
    vel_env* env_ = nullptr;
    std::shared_ptr<Pelix::EventLoopRuntime> runtime_;
};

}  // namespace vek_test
