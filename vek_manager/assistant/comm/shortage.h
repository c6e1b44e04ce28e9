// A part of the driver link made in a process short of descriptors or
// memory: asio's reactor throws when it cannot have its epoll or eventfd
// descriptors, and an allocation throws bad_alloc. The service answers a
// start that meets either with an error code, never an uncaught exception.
//
// Threads: any; the log line goes to the given logger, so on the thread that
// owns it.
#pragma once

#include <functional>

#include "platform/vel_error.h"
#include "platform/vel_log.h"

namespace Vek::Assistant {

// Runs make. A boost::system::system_error it throws is answered with the
// system's error for its code (MFILE for "Too many open files"), a bad_alloc
// with NOMEMORY, each logged at Error under `reporter` with its text;
// anything else passes on.
vel_error_t catchShortage(_vel_log* log, const char* reporter, const std::function<void()>& make);

}  // namespace Vek::Assistant
