// An os-release file, which whoever installs the system writes: any text
// through the reader of its NAME line, into buffers of a few sizes. The
// name is always terminated within its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/vel_env_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t capacity : {size_t{1}, size_t{8}, size_t{256}}) {
        // fmemopen of zero bytes fails: give it one more that it never reads.
        std::vector<uint8_t> copy(data, data + size);
        copy.push_back(0);
        FILE* stream = fmemopen(copy.data(), size == 0 ? 1 : size, "r");
        if (stream == nullptr) {
            return 0;
        }
        std::vector<char> name(capacity, 'x');
        const vel_error_t err = vel_linux_os_release_name_from_stream(stream, name.data(), capacity);
        std::fclose(stream);
        if ((err == VEL_ERR_SUCCESS || err == VEL_ERR_TRUNCATED) &&
            std::memchr(name.data(), '\0', capacity) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
