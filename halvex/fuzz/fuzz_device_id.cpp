// Device-id parsing from text and from a buffer: the input is the text, not
// terminated, so that a parser that looks past its length trips the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "halvex/halvex_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pelix_id64 id;
    halvex_device_id_from_buf(&id, reinterpret_cast<const char*>(data), size);
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    if (halvex_device_id_from_str(&id, text.data()) != nullptr) {
        char back[HALVEX_DEVICE_ID_HEX_SIZE];
        if (halvex_device_id_to_str(&id, back) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
