// What the keepalive server does with a datagram: the request check for a
// few server settings, the read and the answer, made in a separate buffer
// and in place as the server may.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint16_t versions[] = {0x0000, 0x0100, 0x0102, 0xFFFF};
    bool any = false;
    for (uint16_t version : versions) {
        any = px_keepalive_message_is_request(data, size, version, 0x1000, 0) || any;
        any = px_keepalive_message_is_request(data, size, version, 0x8001, 123456789) || any;
    }
    px_keepalive_message m{};
    if (px_keepalive_message_read(data, size, &m) != VEL_ERR_SUCCESS) {
        if (any) {
            __builtin_trap();  // accepted what cannot be read
        }
        return 0;
    }
    uint8_t answer[PX_KEEPALIVE_MESSAGE_SIZE];
    if (px_keepalive_message_make_reply(data, size, m.server_tag, answer, sizeof answer) !=
        VEL_ERR_SUCCESS) {
        __builtin_trap();
    }
    std::vector<uint8_t> copy(data, data + size);
    // Refused or not, in place and apart must leave the same bytes.
    (void)px_keepalive_message_make_reply(copy.data(), copy.size(), 1, copy.data(), copy.size());
    if (std::memcmp(copy.data(), answer, 8) != 0 || std::memcmp(copy.data() + 10, answer + 10, 6) != 0) {
        __builtin_trap();  // in place and apart must agree on what is copied
    }
    return 0;
}
