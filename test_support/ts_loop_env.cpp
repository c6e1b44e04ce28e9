/*
 * Builds an event loop and an environment over it, reporting failed steps through gtest, and takes
 * them down in reverse, the environment before its loop.
 */
#include "test_support/ts_loop_env.h"

#include <gtest/gtest.h>

#include "test_support/ts_wait.h"

namespace vek_test {

LoopEnv::LoopEnv(_vel_log* log) {
    EXPECT_EQ(vel_event_loop_new(&loop_), VEL_ERR_SUCCESS);
    if (log != nullptr) {
        EXPECT_EQ(vel_env_setup_local(&env_, log, loop_), VEL_ERR_SUCCESS);
    } else {
        EXPECT_EQ(vel_env_setup_local_no_log(&env_, loop_), VEL_ERR_SUCCESS);
    }
}

LoopEnv::~LoopEnv() {
    if (env_ != nullptr) {
        vel_env_release(env_);
    }
    if (loop_ != nullptr) {
        vel_event_loop_delete(loop_);
    }
}

bool LoopEnv::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The 10000 is in microseconds, the 10 ms of one pass.
    return run_loop_until(loop_, done, limit, vel_utime{0, 10000});
}

}  // namespace vek_test
