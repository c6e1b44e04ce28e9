#include "libs/lib_nslookup/px_nslookup_random_linux.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/vel_util.h"

uint16_t px_nslookup_random_id() {
    uint16_t id = 0;
    for (;;) {
        const ssize_t n = getrandom(&id, sizeof id, 0);
        if (n == static_cast<ssize_t>(sizeof id)) {
            return id;
        }
        if (n < 0 && errno != EINTR) {
            // No entropy source at all: the source address and port checks
            // still hold, so a weaker id beats no question.
            return static_cast<uint16_t>(vel_random32());
        }
    }
}
