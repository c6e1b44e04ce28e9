/*
 * Collects log lines in memory through a custom sink on a logger that each object creates and
 * deletes. The logging thread enters through sink, which stores the line and its thread id under
 * the mutex, then wakes wait_for. Readers get copies, so their results stay valid while logging
 * goes on.
 */
#include "test_support/ts_log_capture.h"

#include <gtest/gtest.h>

namespace vek_test {

LogCapture::LogCapture(vel_loglevel threshold) {
    log_ = vel_log_new();
    if (log_ == nullptr) {
        ADD_FAILURE() << "no memory for the capturing logger";
        return;
    }
    // Comes first, because done later it would also silence the custom sink.
    vel_log_set_all_thresholds(log_, VEL_LOGLEVEL_NONE);
    vel_log_set_threshold(log_, VEL_LOG_SINK_CUSTOM, threshold);
    vel_log_set_custom_context(log_, this);
    vel_log_set_custom_fn(log_, &LogCapture::sink);
}

LogCapture::~LogCapture() {
    vel_log_delete(log_);
}

void LogCapture::sink(_vel_log* log, const char*, vel_loglevel level, const char* text,
                      size_t length) {
    auto* self = static_cast<LogCapture*>(vel_log_get_custom_context(log));
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(level, std::string(text, length));
        // Pushed under the same lock as the line, so index i means the same entry in both vectors.
        self->writers_.push_back(std::this_thread::get_id());
    }
    self->changed_.notify_all();
}

std::vector<LogCapture::Line> LogCapture::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::lines() {
    std::vector<std::string> out;
    for (const Line& l : entries()) {
        out.push_back(l.second);
    }
    return out;
}

std::vector<std::string> LogCapture::lines_with(const std::string& part) {
    std::vector<std::string> out;
    for (const Line& l : entries()) {
        if (l.second.find(part) != std::string::npos) {
            out.push_back(l.second);
        }
    }
    return out;
}

// Counts lines, not occurrences: a line "ab ab" counts once for "ab".
size_t LogCapture::count(const std::string& part) {
    return lines_with(part).size();
}

bool LogCapture::has(vel_loglevel level, const std::string& part) {
    for (const Line& l : entries()) {
        // The level must match exactly; a more severe line does not count.
        if (l.first == level && l.second.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> LogCapture::lines_written_off(std::thread::id thread) {
    // Held over the whole loop because lines_ and writers_ must be read in step.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (writers_[i] != thread) {
            out.push_back(lines_[i].second);
        }
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    writers_.clear();
}

bool LogCapture::wait_for(const std::string& part, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so a line already kept returns true at once. It
    // scans lines_ directly, as lines_with would lock the mutex this thread already holds.
    return changed_.wait_for(lock, limit, [&] {
        for (const Line& l : lines_) {
            if (l.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace vek_test
