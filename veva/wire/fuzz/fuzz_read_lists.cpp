// The sample-rate and encoding list readers on arbitrary datagrams.
#include <cstdint>

#include "veva/wire/zaz_veva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zaz_veva_packet in{const_cast<uint8_t*>(data), size};
    zaz_samplerates rates{};
    zaz_veva_read_available_samplerates(&in, &rates);
    zaz_encodings encodings{};
    zaz_veva_read_available_encodings(&in, &encodings);
    return 0;
}
