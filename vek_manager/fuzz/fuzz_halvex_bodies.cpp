// What the publisher reads of a vendor body from another device: the
// control bodies it acts on and the pull-up status it follows. The replay
// feeds each input in a block of exactly its size, so a read past it trips
// the sanitizer; a domain-manager name handed out must end inside the body.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vek_manager/vek_halvex.h"

namespace {
volatile uint64_t sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> body(data, data + size);
    vek_halvex_request request;
    if (vek_halvex_read_body(body.data(), body.size(), &request) != VEL_ERR_SUCCESS) {
        return 0;
    }
    sink = sink + request.type + request.value + request.address.address + request.address.port;
    if (request.address.name != nullptr) {
        sink = sink + std::strlen(request.address.name);
    }
    return 0;
}
