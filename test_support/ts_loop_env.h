// An event loop and a local environment over it, for components that take a
// vel_env; the loop is run in bounded passes until a condition holds.
#pragma once

#include <chrono>
#include <functional>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"

namespace vek_test {

class LoopEnv {
  public:
    // The environment logs through `log` (borrowed; a LogCapture's, say)
    // when one is given, and not at all otherwise.
    explicit LoopEnv(_vel_log* log = nullptr);
    ~LoopEnv();
    LoopEnv(const LoopEnv&) = delete;
    LoopEnv& operator=(const LoopEnv&) = delete;

    vel_event_loop* loop() const { return loop_; }
    vel_env* env() const { return env_; }

    // Runs the loop in passes of at most 10 ms until done() holds or the
    // limit passes; true when it held.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  private:
    vel_event_loop* loop_ = nullptr;
    vel_env* env_ = nullptr;
};

}  // namespace vek_test
