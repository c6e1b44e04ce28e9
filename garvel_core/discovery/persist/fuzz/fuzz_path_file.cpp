// The path file's reader on outside bytes: the input is the file's text.
// Whatever it holds, the result is a path that the writer takes back (a
// known type, a terminated one-word host name) or an empty record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    garvel_kvr_path path;
    const vel_error_t err =
        garvel_kvr_path_parse(reinterpret_cast<const char*>(data), size, &path, nullptr);
    if (path.type >= GARVEL_KVR_PATH_TYPE_COUNT ||
        strnlen(path.host_name, sizeof path.host_name) == sizeof path.host_name) {
        std::abort();
    }
    if (err != VEL_ERR_SUCCESS && (path.type != 0 || path.address != 0 || path.port != 0)) {
        std::abort();
    }
    return 0;
}
