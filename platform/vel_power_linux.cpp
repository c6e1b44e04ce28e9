// The system's power source on Linux. The desktop session's sleep signals
// are not part of this layer, so the service runs with the null source and
// never sees a sleep; a port with system notifications replaces this file.
#include "platform/vel_power_source.h"

std::unique_ptr<vel_power_source> vel_power_source_new_system() {
    return std::make_unique<vel_power_source_null>();
}
