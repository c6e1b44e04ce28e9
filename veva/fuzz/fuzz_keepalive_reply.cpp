// The keepalive client's reply check and the server's reply builder on
// arbitrary datagrams.
#include <cstdint>

#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    px_keepalive_message m;
    px_keepalive_message_read(data, size, &m);
    px_keepalive_message_is_reply(data, size, 0x0102, 0x8001, 0, 0);
    px_keepalive_message_is_request(data, size, 0x0102, 0x8001, 0);
    uint8_t out[PX_KEEPALIVE_MESSAGE_SIZE];
    if (data != nullptr) {
        (void)px_keepalive_message_make_reply(data, size, 1, out, sizeof out);  // only its bounds
    }
    return 0;
}
