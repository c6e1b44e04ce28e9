// Bounded waits: a test waits on the condition it needs, never for a time it
// hopes is long enough, and a wait that runs out says so instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/vel_event_loop.h"
#include "platform/vel_time.h"

namespace vek_test {

// Polls cond every `poll` until it holds or `limit` passes; true when it
// held. cond is evaluated once more at the end, so a condition that became
// true just as the limit passed still counts.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// Calls step() (one pass of whatever the test drives: an event loop, a
// runtime) until cond holds or `limit` passes; true when it held.
bool step_until(const std::function<void()>& step, const std::function<bool()>& cond,
                std::chrono::milliseconds limit);

// Runs passes of the loop, each waiting at most `pass` for an event, until
// cond holds or `limit` passes; true when it held.
bool run_loop_until(vel_event_loop* loop, const std::function<bool()>& cond,
                    std::chrono::milliseconds limit, vel_utime pass = vel_utime{0, 10000});

// A condition that other threads set and the test waits on, with a bound.
class Flag {
  public:
    void set();
    bool is_set();
    // True when set within the bound.
    bool wait(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace vek_test
