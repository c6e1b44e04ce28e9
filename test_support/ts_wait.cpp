/*
 * Repeats a check up to a steady_clock deadline, which changes to the wall clock do not move.
 * Between checks wait_until sleeps, while step_until calls the step that drives the work;
 * run_loop_until makes that step one event loop pass. Flag blocks on a condition variable instead.
 */
#include "test_support/ts_wait.h"

#include <thread>

namespace vek_test {

using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(poll);
    }
    return cond();
}

bool step_until(const std::function<void()>& step, const std::function<bool()>& cond,
                std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // cond is tested before the deadline, so a last step that overruns the limit but brings cond
    // about still counts.
    while (!cond()) {
        if (Clock::now() >= end) {
            return false;
        }
        step();
    }
    return true;
}

bool run_loop_until(vel_event_loop* loop, const std::function<bool()>& cond,
                    std::chrono::milliseconds limit, vel_utime pass) {
    return step_until([&] { vel_event_loop_process(loop, &pass, nullptr); }, cond, limit);
}

void Flag::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool Flag::is_set() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool Flag::wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate returns at once for a flag already set and resumes waiting after a spurious
    // wakeup.
    return changed_.wait_for(lock, bound, [&] { return set_; });
}

}  // namespace vek_test
