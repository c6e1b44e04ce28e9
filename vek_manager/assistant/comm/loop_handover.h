// What another thread (the websocket I/O thread) hands to the service's main
// loop. Nothing of the service may be touched from such a thread; it queues
// work with Pelix::Runtime::scheduleFunction, and the runtime's stepping
// thread runs it.
//
// Ownership: a QueuedNotifications borrows its runtime, which outlives it.
// Threads: logOnLoopThread and QueuedNotifications::queue from any thread;
// cancelAll and the destructor on the stepping thread, after the threads
// that queue have stopped queuing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_error.h"
#include "platform/vel_log.h"

namespace Vek::Assistant {

// Writes line (already formatted, with its line end) to the logger of the
// runtime's environment on the stepping thread: the logger has no lock, so
// only that thread may use it. A line that cannot be queued is lost.
void logOnLoopThread(Pelix::Runtime& runtime, vel_loglevel level, std::string line);

// Notifications queued on the runtime that can all be cancelled later. The
// runtime's function ids are kept only for notifications that have not run:
// one that runs before its id is known leaves no id behind, so a later
// cancelAll never cancels an id the runtime has since given to someone else.
class QueuedNotifications {
  public:
    explicit QueuedNotifications(Pelix::Runtime& runtime);
    ~QueuedNotifications();  // cancelAll
    QueuedNotifications(const QueuedNotifications&) = delete;
    QueuedNotifications& operator=(const QueuedNotifications&) = delete;

    // Runs fn once on the stepping thread, unless cancelled first. The
    // runtime's error (NOBUFS, INVALIDPARAMETER for an empty fn) when it
    // could not be queued.
    [[nodiscard]] vel_error_t queue(std::function<void()> fn);
    // Every notification not yet run is cancelled and will not run.
    void cancelAll();
    // Queued and not yet run or cancelled.
    size_t pendingCount() const;

  private:
    // Shared with the queued functions, which may outlive this object.
    struct State {
        mutable std::mutex mutex;
        uint64_t lastTicket = 0;
        // ticket -> the runtime's function id, 0 while scheduleFunction has
        // not returned yet. An entry leaves when its function runs or is
        // cancelled; a function whose entry has gone does nothing.
        std::map<uint64_t, uint64_t> pending;
    };

    Pelix::Runtime& mRuntime;
    std::shared_ptr<State> mState;
};

}  // namespace Vek::Assistant
