// Fuzz target: a receive flow taking a session-key notification from one
// datagram, the packet header through the metadata payload and its JSON.
#include <cstdint>
#include <cstring>

#include "libs/transports/vtpv3/vtpv3_pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vel_sockaddr transmitter{};
    transmitter.len = VEL_SOCKADDR_INET_LEN;
    transmitter.family = VEL_AF_INET;
    transmitter.in.addr = 0x0100000A;
    transmitter.in.port = 0x3930;
    // The flow's own stream, so that the input reaches the JSON.
    const uint16_t stream = size >= 6 ? static_cast<uint16_t>((data[4] << 8) | data[5]) : 0;
    vtpv3_pkt_session_notification n{};
    const uint8_t empty = 0;
    if (vtpv3_read_flow_session_notification__control(data != nullptr ? data : &empty, size,
                                                      &transmitter, &transmitter, stream,
                                                      &n) == VEL_ERR_SUCCESS) {
        pelix_media_session_params_aes256_t slots[2]{};
        vtpv3_session_notification_apply(&n, &slots[0], &slots[1]);
        for (const auto& k : n.keys) {
            if (k.status > VTPV3_KEY_INFO_NO_KEY ||
                std::memchr(k.flow_key_id, 0, sizeof k.flow_key_id) == nullptr) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
