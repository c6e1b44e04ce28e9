// The logger a processing thread writes through.
//
// A logger is single-threaded, so the processing side never logs through the
// device's logger, which the control thread uses. The engine gives every
// processing thread a logger of its own as the thread record's user value;
// a thread without one (user value 0) does not log at all. The device routes
// that logger into the thread's ring (sape_log_ring.h), so what the thread
// logs reaches a descriptor only when the control step drains it.
#pragma once

#include "platform/vel_log.h"
#include "zaz_model/zaz_device.h"

inline _vel_log* sape_thread_log(const zaz_thread* thread) {
    return thread != nullptr ? reinterpret_cast<_vel_log*>(thread->user_value) : nullptr;
}
