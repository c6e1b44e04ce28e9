// Linux layer of the packet engine's socket object: what the platform
// library's option calls do not cover here.
#include <sys/socket.h>

#include "platform/cpp/pelix_socket.h"
#include "platform/vel_error.h"

namespace Pelix::Platform {

// Priorities 0 to 6 need no privilege; a higher one fails with EPERM for an
// unprivileged engine, which the caller reports like any other option error.
vel_error_t pelix_socket_set_priority(vel_socket_t s, uint8_t priority) {
    if (s < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int v = priority;
    if (setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v, sizeof v) != 0) {
        return vel_error_from_last_system_error();
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace Pelix::Platform
