// Linux layer: the kernel's random source and a wipe the optimiser keeps.
#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "libs/media_confidentiality/media_confidentiality_platform.h"
#include "libs/media_confidentiality/pelix_media_crypto.h"

// Writes *out only on full success, so a caller that gets an error still has its old value there.
vel_error_t pelix_media_platform_random32(uint32_t* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t value = 0;
    for (;;) {
        ssize_t n = getrandom(&value, sizeof value, 0);
        if (n == static_cast<ssize_t>(sizeof value)) {
            *out = value;
            return VEL_ERR_SUCCESS;
        }
        // An interrupted call or a short count goes round again and refills the whole value; any
        // other error ends the loop.
        if (n < 0 && errno != EINTR) {
            return VEL_ERR_SYSTEM;
        }
    }
}

void pelix_media_wipe(void* bytes, size_t size) {
    if (bytes != nullptr && size != 0) {
        explicit_bzero(bytes, size);
    }
}
