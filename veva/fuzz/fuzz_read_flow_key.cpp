// The flow-key reader on arbitrary datagrams: a key id it accepts is always
// terminated within its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "veva/zaz_veva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in{const_cast<uint8_t*>(data), size};
    pelix_media_flow_key_t key;
    uint32_t group = 0;
    if (zaz_veva_read_flow_key(&in, &group, &key) == VEL_ERR_SUCCESS) {
        if (std::memchr(key.id, 0, sizeof key.id) == nullptr ||
            key.key.length > PELIX_MEDIA_WRAPPED_KEY_MAX) {
            std::abort();
        }
        pelix_media_wipe(&key, sizeof key);
    }
    return 0;
}
