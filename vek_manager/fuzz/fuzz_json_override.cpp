// The JSON override file's text, scanned for each key the service reads.
#include <cstdint>
#include <initializer_list>

#include "vek_manager/vek_manager_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    for (const char* key : {"logLevel", "timestampLogs", "allowVirtualInterfaces",
                            "allowWirelessInterfaces"}) {
        char value[128];
        vek_json_override_value_from_text(text, size, key, value, sizeof value);
        char small[2];
        vek_json_override_value_from_text(text, size, key, small, sizeof small);
    }
    return 0;
}
