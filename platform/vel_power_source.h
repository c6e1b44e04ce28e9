// Power sources: where the power-state monitor gets the system's sleep and
// wake notifications from. A source delivers them on a thread of its own and
// takes the acknowledgements of sleep requests.
//
// The system's source is in the platform layer (vel_power_linux.h: logind's
// on the system bus, or the null source where none answers). The scripted
// source replays notifications that a test posts, on its own thread, and
// records what was allowed.
//
// Ownership: a source belongs to whoever made it until a monitor takes it
// over. A script is shared between the test and its source.
//
// Threads: start and stop are called by the source's owner; allow may be
// called on any thread, the notification thread included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vel_error.h"

enum : uint32_t {
    VEL_POWER_MESSAGE_CAN_SLEEP = 0xE0000270,   // may the system sleep? allow(id) answers
    VEL_POWER_MESSAGE_WILL_SLEEP = 0xE0000280,  // the system sleeps once allow(id) is called
    VEL_POWER_MESSAGE_HAS_POWERED_ON = 0xE0000300,
    // The source's own standing, for its owner to log on its own thread: the
    // system's notifications can no longer be seen, and are seen again.
    VEL_POWER_MESSAGE_SOURCE_LOST = 0x00000001,
    VEL_POWER_MESSAGE_SOURCE_BACK = 0x00000002,
};

typedef void (*vel_power_notify_fn)(void* context, uint32_t message, intptr_t id);

class vel_power_source {
  public:
    virtual ~vel_power_source() = default;
    // Starts delivering notifications to fn on the source's own thread.
    virtual vel_error_t start(vel_power_notify_fn fn, void* context) = 0;
    // Stops and joins: once it returns fn is never called again. Idempotent.
    virtual void stop() = 0;
    // Acknowledges the will-sleep or can-sleep notification with this id.
    virtual void allow(intptr_t id) = 0;
};

// Never notifies.
class vel_power_source_null final : public vel_power_source {
  public:
    vel_error_t start(vel_power_notify_fn, void*) override { return VEL_ERR_SUCCESS; }
    void stop() override {}
    void allow(intptr_t) override {}
};

struct _vel_log;

// The system's source for this platform; where the system offers none, the
// null source, after one Notice line on log (which may be null) that sleep
// is not watched. Call it on the thread that owns log.
std::unique_ptr<vel_power_source> vel_power_source_new_system(_vel_log* log);

// What a test drives a scripted source with.
class vel_power_script {
  public:
    // Queued, delivered in order by the source's thread once it runs.
    void post(uint32_t message, intptr_t id = 0);
    // Waits until every posted notification has been delivered and returned.
    bool wait_delivered(std::chrono::milliseconds bound);
    // Waits until id has been allowed.
    bool wait_allowed(intptr_t id, std::chrono::milliseconds bound);
    std::vector<intptr_t> allowed();
    bool running();

    // A source that replays this script; a script feeds one source at a time.
    static std::unique_ptr<vel_power_source> make_source(std::shared_ptr<vel_power_script> script);

  private:
    friend class vel_power_source_scripted;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<uint32_t, intptr_t>> queue_;
    bool delivering_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::vector<intptr_t> allowed_;
};
