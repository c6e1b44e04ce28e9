// One datagram of the rtnetlink socket, as the kernel could send it or a
// peer on the netlink bus could forge it: any bytes through the notification
// parser, whole and as a datagram the receive cut short. A cut datagram
// always counts as a change; a mask bit needs a link or address message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/vel_interface_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t mask = 0xFFFFFFFFu;
    const bool changed = vel_linux_interface_change_parse(data, size, false, &mask);
    if (!changed && mask != 0) {
        std::abort();
    }
    if (!vel_linux_interface_change_parse(data, size, true, &mask)) {
        std::abort();
    }
    return 0;
}
