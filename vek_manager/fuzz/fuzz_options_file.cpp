// The options file "vek_opts.conf", read as a stream.
#include <cstdint>
#include <cstdio>
#include <string>

#include "vek_manager/vek_service_config.h"

// Gives the options reader the input as an in-memory stream and discards its messages; the options
// read are not checked, only that the read completes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen may refuse a buffer of length zero, so empty input stops here.
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* stream = fmemopen(text.data(), text.size(), "r");
    FILE* messages = std::fopen("/dev/null", "w");
    if (stream != nullptr && messages != nullptr) {
        vek_options options{};
        vek_load_options_from_stream(stream, &options, messages);
    }
    if (stream != nullptr) {
        std::fclose(stream);
    }
    if (messages != nullptr) {
        std::fclose(messages);
    }
    return 0;
}
