// Who holds the engine's control port when a start finds it taken. A
// service killed outright used to leave its engine running, holding the
// port, and the next service's engine then failed to start with nothing
// said but the address in use: this names the leftover engine, a process of
// this network namespace that runs the engine's program and was not started
// by this service.
//
// Threads: any; nothing is kept.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace Vek::Assistant {

// False when UDP 127.0.0.1:port can be bound (it is free). When it is
// taken, *holder is such a leftover process running `program` (by its
// kernel name) whose parent is not `self`, or 0 when none runs: another
// program holds the port.
bool enginePortTaken(uint16_t port, const char* program, pid_t self, pid_t* holder);

}  // namespace Vek::Assistant
