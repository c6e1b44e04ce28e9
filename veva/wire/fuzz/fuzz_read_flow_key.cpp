// The flow-key reader on arbitrary datagrams: a key id it accepts is always
// terminated within its field, and the key length within its room.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "veva/wire/zaz_veva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in{const_cast<uint8_t*>(data), size};
    zaz_veva_flow_key key;
    if (zaz_veva_read_flow_key(&in, &key) == VEL_ERR_SUCCESS) {
        if (std::memchr(key.id, 0, sizeof key.id) == nullptr ||
            key.key_length > ZAZ_VEVA_FLOW_KEY_MAX) {
            std::abort();
        }
    }
    return 0;
}
