// The logger a processing thread writes through.
//
// A logger is single-threaded, so the processing side never logs through the
// device's logger, which the control thread uses. The engine gives every
// processing thread a logger of its own as the thread record's user value;
// a thread without one (user value 0) does not log at all.
#pragma once

#include "platform/vel_log.h"
#include "zaz_model/zaz_device.h"

inline _vel_log* sape_thread_log(const zaz_thread* thread) {
    return thread != nullptr ? reinterpret_cast<_vel_log*>(thread->user_value) : nullptr;
}
