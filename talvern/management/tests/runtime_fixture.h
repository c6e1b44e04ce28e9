// The runtime that the management tests run their components on: stepped by
// the test's own thread, logging into a capture that the test reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_wait.h"

namespace vek_test {

class RuntimeFixture : public ::testing::Test {
  protected:
    RuntimeFixture() {
        auto [err, rt] = Pelix::createEventLoopRuntime(loopEnv_.env(), false);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        runtime_ = rt;
    }

    // Steps the runtime until cond holds or the bound passes.
    bool stepUntil(const std::function<bool()>& cond,
                   std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        return wait_until(
            [&] { return cond() || (runtime_->step(vel_utime{0, 10000}), cond()); }, bound,
            std::chrono::milliseconds(0));
    }

    Pelix::Runtime& runtime() { return *runtime_; }

    LogCapture log_{VEL_LOGLEVEL_INFO};
    LoopEnv loopEnv_{log_.log()};
    std::shared_ptr<Pelix::EventLoopRuntime> runtime_;
};

}  // namespace vek_test
