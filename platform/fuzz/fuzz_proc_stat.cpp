// A process's /proc stat line: its name is the process's own choice (any
// bytes but NUL, up to 15), so the line is outside input. Any bytes through
// the reader of the state and the parent.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/vel_process_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char state = 0;
    pid_t parent = -1;
    if (vel_process_linux_parse_stat(reinterpret_cast<const char*>(data), size, &state, &parent) ==
            0 &&
        parent < 0) {
        std::abort();
    }
    return 0;
}
