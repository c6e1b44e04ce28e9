// Sleep and wake for the settings window. The platform's power source
// (platform/vel_power_source.h) delivers the system's notifications on a
// thread of its own; each is handed to the window's main thread through
// the toolkit's queue (CallAfter), where the handler runs, and a request to
// sleep is allowed once the handler has returned, so the window has told
// the client first. A source that cannot start is not fatal: the window then
// runs without sleep notifications (where no logind answers, the platform's
// source is the null one and says so once on the window's log).
//
// Ownership: the watch owns its source and stops it before it goes, so no
// notification reaches a handler after that; calls still queued for the
// main thread go with the watch.
// Threads: made, started, stopped and deleted on the main thread; the
// handler runs there. Only the source's thread posts.
#pragma once

#include <wx/event.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/vel_log.h"
#include "platform/vel_power_source.h"

class VekPowerWatch {
  public:
    using Handler = std::function<void(uint32_t message)>;

    // The system's source when none is given. log (borrowed, the main
    // thread's, may be null) takes the lines on the source's standing.
    explicit VekPowerWatch(std::unique_ptr<vel_power_source> source = nullptr,
                           _vel_log* log = nullptr);
    ~VekPowerWatch();
    VekPowerWatch(const VekPowerWatch&) = delete;
    VekPowerWatch& operator=(const VekPowerWatch&) = delete;

    // False when the source refused to start; the watch then stays idle.
    bool start(Handler handler);
    void stop();

  private:
    static void s_notify(void* context, uint32_t message, intptr_t id);
    void deliver__main(uint32_t message, intptr_t id);

    _vel_log* log_;
    std::unique_ptr<vel_power_source> source_;
    Handler handler_;  // main thread; set before the source starts
    bool started_ = false;
    // The main thread's queue: QueueEvent (behind CallAfter) may be called
    // from any thread; what it still holds is dropped with it.
    wxEvtHandler queue_;
};
