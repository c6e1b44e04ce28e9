// Datagrams that reach a monitoring channel's socket from the network: the
// receive path after the receive, over a run of datagrams so that the
// duplicate window sees repeats. The input's first byte picks the channel's
// mode and whether the interface index is checked; then each datagram is
// source address (4), source port (2), destination address (4), interface
// index (1), what the receive filled in (1), length (2) and its bytes. A
// message handed on is exactly as long as its head says, and the callback
// reads all of it.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvex/halvex_channels.h"
#include "halvex/halvex_channels_internal.h"
#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "platform/vel_wire.h"

namespace {

vel_env* quiet_env() {
    static vel_env* env = [] {
        _vel_log* l = vel_log_new();
        vel_log_set_all_thresholds(l, VEL_LOGLEVEL_NONE);
        // Every line is formatted, then dropped.
        vel_log_set_threshold(l, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_VERBOSE);
        vel_log_set_custom_fn(l, [](_vel_log*, const char*, vel_loglevel, const char*, size_t) {});
        vel_env* e = nullptr;
        if (vel_env_setup_internal(&e, l, nullptr) != VEL_ERR_SUCCESS) {
            std::abort();
        }
        return e;
    }();
    return env;
}

size_t g_delivered_bytes = 0;

void on_message(halvex_channel*, const halvex_message_head* head, void*) {
    const size_t size = halvex_message_head_get_size(head);
    if (size < HALVEX_MESSAGE_HEAD_SIZE) {
        std::abort();
    }
    const uint8_t* bytes = head->bytes;
    for (size_t i = 0; i < size; ++i) {
        g_delivered_bytes += bytes[i];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vel_wire_reader in(data, size);
    const uint8_t setup = in.u8();
    halvex_networks_t networks{};
    networks.count = 2;
    networks.networks[0].interface_index = 2;
    networks.networks[1].interface_index = 3;
    vel_interface interfaces[2]{};
    char errbuf[VEL_ERROR_MESSAGE_SIZE] = {};
    halvex_channels* set =
        halvex_channels_new(quiet_env(), errbuf, interfaces, &networks, 1u << 0, 0);
    if (set == nullptr) {
        return 0;
    }
    halvex_channels_set_validate_interface_index(set, (setup & 0x80) != 0);
    halvex_channel* channel = halvex_channels_get_channel(set, 0);
    if (channel != nullptr) {
        halvex_channel_set_mode(channel, static_cast<uint16_t>((setup & 0x0F) % HALVEX_CHANNEL_MODE_COUNT));
        halvex_channel_set_enabled(channel, (setup & 0x40) == 0);
        halvex_channel_set_message_callback(channel, on_message, nullptr);
        uint8_t datagram[HALVEX_CHANNEL_RECEIVE_SIZE];
        while (in.ok() && in.remaining() > 0) {
            const uint32_t source = in.be32();
            const uint16_t source_port = in.be16();
            const uint32_t destination = in.be32();
            const uint8_t index = in.u8();
            const uint8_t filled = in.u8();
            size_t length = in.be16();
            if (!in.ok()) {
                break;
            }
            length = length < in.remaining() ? length : in.remaining();
            length = length < sizeof datagram ? length : sizeof datagram;
            in.bytes(datagram, length);
            vel_recv_destination rd{};
            rd.flags = filled & (VEL_RECV_DEST_SOURCE | VEL_RECV_DEST_DESTINATION |
                                 VEL_RECV_DEST_INTERFACE_INDEX);
            vel_sockaddr_init_inet(&rd.source, htonl(source), source_port);
            vel_sockaddr_init_inet(&rd.destination, htonl(destination), 0);
            rd.interface_index = index;
            // Exactly the bytes received, in a buffer of their own, so that
            // a read past them is seen.
            uint8_t* copy = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
            std::memcpy(copy, datagram, length);
            halvex_channel_handle_datagram(channel, copy, length, rd);
            std::free(copy);
        }
    }
    halvex_channels_delete(set);
    return 0;
}
