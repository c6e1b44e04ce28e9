#include "vek_manager/assistant/comm/loop_handover.h"

#include <utility>
#include <vector>

#include "platform/vel_env.h"

namespace Vek::Assistant {

void logOnLoopThread(Pelix::Runtime& runtime, vel_loglevel level, std::string line) {
    // The runtime runs its own queue, so it is alive whenever this runs.
    runtime.scheduleFunction([&runtime, level, line = std::move(line)](uint64_t) {
        if (vel_env* env = runtime.getEnv()) {
            vel_log(env->log, level, "%s", line.c_str());
        }
    });
}

QueuedNotifications::QueuedNotifications(Pelix::Runtime& runtime)
    : mRuntime(runtime), mState(std::make_shared<State>()) {}

QueuedNotifications::~QueuedNotifications() {
    cancelAll();
}

vel_error_t QueuedNotifications::queue(std::function<void()> fn) {
    if (!fn) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        ticket = ++mState->lastTicket;
        mState->pending.emplace(ticket, 0);
    }
    // scheduleFunction is called without our lock: the stepping thread may
    // run the function (which takes the lock) before it returns.
    auto [err, id] =
        mRuntime.scheduleFunction([state = mState, ticket, fn = std::move(fn)](uint64_t) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->pending.erase(ticket) == 0) {
                    return;  // cancelled before its id was known
                }
            }
            fn();
        });
    std::lock_guard<std::mutex> lock(mState->mutex);
    auto it = mState->pending.find(ticket);
    if (err != VEL_ERR_SUCCESS) {
        if (it != mState->pending.end()) {
            mState->pending.erase(it);
        }
        return err;
    }
    if (it != mState->pending.end()) {
        it->second = id;
    }
    // Otherwise it has run (or was cancelled) already: its id is kept nowhere.
    return VEL_ERR_SUCCESS;
}

void QueuedNotifications::cancelAll() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        for (const auto& [ticket, id] : mState->pending) {
            if (id != 0) {
                ids.push_back(id);
            }
        }
        mState->pending.clear();
    }
    for (uint64_t id : ids) {
        mRuntime.cancelFunction(id);
    }
}

size_t QueuedNotifications::pendingCount() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->pending.size();
}

}  // namespace Vek::Assistant
