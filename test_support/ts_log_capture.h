// A logger whose lines the test reads: every sink but the custom one is off,
// and the custom one keeps each line with its level.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/vel_log.h"

namespace vek_test {

// Threads: the logger itself has no lock, so one thread at a time logs
// through it; the lines are kept under a lock, so the test may read and wait
// on them while another thread logs.
class LogCapture {
  public:
    using Line = std::pair<vel_loglevel, std::string>;

    // Keeps lines of level `threshold` and more severe.
    explicit LogCapture(vel_loglevel threshold = VEL_LOGLEVEL_VERBOSE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    _vel_log* log() const { return log_; }

    // The lines with their levels, in the order they were written.
    std::vector<Line> entries();
    std::vector<std::string> lines();
    std::vector<std::string> lines_with(const std::string& part);
    size_t count(const std::string& part);
    bool has(const std::string& part) { return count(part) > 0; }
    bool has(vel_loglevel level, const std::string& part);
    // The lines that another thread than `thread` wrote, for code whose
    // logger belongs to one thread.
    std::vector<std::string> lines_written_off(std::thread::id thread);
    void clear();
    // Waits (bounded) until a line holding part has been written.
    bool wait_for(const std::string& part, std::chrono::milliseconds limit);

  private:
    static void sink(_vel_log* log, const char* timestamp, vel_loglevel level, const char* text,
                     size_t length);

    _vel_log* log_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::vector<std::thread::id> writers_;  // of each line, in step with lines_
};

}  // namespace vek_test
