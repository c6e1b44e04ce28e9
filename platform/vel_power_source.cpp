/*
 * Replays posted notifications to a callback on a worker thread and records the acknowledgements
 * that come back. post queues a message, deliver pops it and runs the callback, and allow stores
 * the id. The queue, flags and allowed ids live in the shared script under one mutex, and its
 * single condition variable wakes both the worker and the waiting callers.
 */
#include "platform/vel_power_source.h"

#include <algorithm>

class vel_power_source_scripted final : public vel_power_source {
  public:
    explicit vel_power_source_scripted(std::shared_ptr<vel_power_script> script)
        : script_(std::move(script)) {}
    ~vel_power_source_scripted() override { stop(); }

    vel_error_t start(vel_power_notify_fn fn, void* context) override {
        std::lock_guard<std::mutex> lock(script_->mutex_);
        if (script_->running_ || fn == nullptr) {
            return VEL_ERR_INVALIDSTATE;
        }
        script_->running_ = true;
        script_->stopping_ = false;
        thread_ = std::thread([this, fn, context] { deliver(fn, context); });
        return VEL_ERR_SUCCESS;
    }

    void stop() override {
        {
            std::lock_guard<std::mutex> lock(script_->mutex_);
            script_->stopping_ = true;
            script_->cv_.notify_all();
        }
        // Joined with the mutex free, because deliver must take it again to finish. fn must not
        // call stop: the thread would join itself.
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard<std::mutex> lock(script_->mutex_);
        script_->running_ = false;
        script_->cv_.notify_all();
    }

    void allow(intptr_t id) override {
        std::lock_guard<std::mutex> lock(script_->mutex_);
        script_->allowed_.push_back(id);
        script_->cv_.notify_all();
    }

  private:
    // The script's lock is not held while fn runs, so fn may call allow.
    void deliver(vel_power_notify_fn fn, void* context) {
        std::unique_lock<std::mutex> lock(script_->mutex_);
        for (;;) {
            script_->cv_.wait(lock, [&] { return script_->stopping_ || !script_->queue_.empty(); });
            // Tested before the queue is read, so a stop leaves undelivered messages queued, and a
            // later start on the same script delivers them.
            if (script_->stopping_) {
                return;
            }
            auto [message, id] = script_->queue_.front();
            script_->queue_.pop_front();
            // Set under the same lock as the pop; otherwise wait_delivered could see an empty
            // queue while fn still runs.
            script_->delivering_ = true;
            lock.unlock();
            fn(context, message, id);
            lock.lock();
            script_->delivering_ = false;
            script_->cv_.notify_all();
        }
    }

    std::shared_ptr<vel_power_script> script_;
    std::thread thread_;
};

void vel_power_script::post(uint32_t message, intptr_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(message, id);
    cv_.notify_all();
}

bool vel_power_script::wait_delivered(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True at once when nothing is queued or in delivery, false when bound runs out first.
    return cv_.wait_for(lock, bound, [&] { return queue_.empty() && !delivering_; });
}

bool vel_power_script::wait_allowed(intptr_t id, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
        // Ids are never removed from allowed_, so one acknowledged before this call matches at
        // once.
        return std::find(allowed_.begin(), allowed_.end(), id) != allowed_.end();
    });
}

std::vector<intptr_t> vel_power_script::allowed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return allowed_;
}

bool vel_power_script::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::unique_ptr<vel_power_source> vel_power_script::make_source(
    std::shared_ptr<vel_power_script> script) {
    return std::make_unique<vel_power_source_scripted>(std::move(script));
}
