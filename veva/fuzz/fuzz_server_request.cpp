// The server's request path: any datagram, as a local process could send
// it, through dispatch, the length checks and every handler, against a real
// device model with every optional capability. The response must stay
// within its 1500 bytes and state its own length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "veva/wire/zaz_veva.h"
#include "veva/zaz_veva_server.h"
#include "zaz_model/zaz_device.h"

namespace {

// One instance serves every input of the process, so what one datagram changes in the device or
// server is still there for the next, and a finding may depend on the inputs before it. There is
// no destructor: the loop, log, device and server stay until the process ends.
struct Engine {
    vel_env env{};
    zaz_device* device = nullptr;
    zaz_veva_server* server = nullptr;

    Engine() {
        vel_event_loop* loop = nullptr;
        vel_event_loop_new(&loop);
        _vel_log* log = vel_log_new();
        vel_log_set_all_thresholds(log, VEL_LOGLEVEL_NONE);
        env.log = log;
        env.event_loop = loop;
        zaz_limits limits{2, 8, 20, 4, 4, 8, 8, 0};
        zaz_device_record_sizes sizes;
        zaz_device_record_sizes_init(&sizes);
        if (zaz_device_new(&env, 0, nullptr, 0, &limits, &sizes, &device) != VEL_ERR_SUCCESS) {
            std::abort();
        }
        zaz_device_initialise(device);
        zaz_capabilities caps{};
        caps.flags = ZAZ_CAPABILITY_RX_LOOPBACK | ZAZ_CAPABILITY_IO_LOOPBACK |
                     ZAZ_CAPABILITY_SIGNAL_PRESENCE | ZAZ_CAPABILITY_TIMER_STATS |
                     ZAZ_CAPABILITY_SET_IPV4_ADDRS | ZAZ_CAPABILITY_CHANNEL_MUTE;
        // A mask with one bit per transport number: the bit at position n is set for transport n.
        caps.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP);
        zaz_capabilities_set_extra(&caps, 7, 0x3F, 1000000);
        zaz_device_set_permanent_capabilities(device, &caps);
        zaz_samplerates rates{};
        zaz_samplerates_add(&rates, 48000);
        zaz_samplerates_add(&rates, 96000);
        zaz_device_set_permanent_samplerates(device, ZAZ_SAMPLERATE_MODE_DYNAMIC, 48000, &rates);
        zaz_encodings encodings{};
        zaz_encodings_add(&encodings, 24);
        zaz_device_set_permanent_encodings(device, &encodings);
        zaz_flow_format format{};
        format.tx_fpp_min = 1;
        format.tx_fpp_max = 64;
        format.rx_latency_max = 10000;
        zaz_device_set_current_configuration(device, &limits, &format);
        zaz_device_mark_control_thread(device);
        // No fixed port is named: on a bind, port 0 lets the system pick a free one, so fuzzing
        // processes can run side by side.
        zaz_veva_server_config config{};
        vel_sockaddr_init_loopback(&config.address, VEL_AF_INET, 0);
        if (zaz_veva_server_new(&env, zaz_device_get_actions(device), nullptr, &config, &server) !=
                VEL_ERR_SUCCESS ||
            zaz_veva_server_initialise(server) != VEL_ERR_SUCCESS) {
            std::abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine engine;
    if (size > ZAZ_VEVA_MAX_PACKET) {
        return 0;  // the server never receives more
    }
    uint8_t response[ZAZ_VEVA_MAX_PACKET];
    // Goes in as the room in the buffer and comes back as the length of the response.
    size_t length = sizeof response;
    // Null data is replaced by the response buffer only to pass a valid pointer; its bytes are not
    // set yet, so this relies on size being 0 then.
    vel_error_t err = zaz_veva_server_process_message(
        engine.server, data != nullptr ? data : response, size, response, &length);
    // Leaving here also keeps the comparison below from reading bytes 4 to 7 of a datagram that
    // does not have them.
    if (size < ZAZ_VEVA_HEAD_SIZE) {
        if (err != VEL_ERR_INVALIDDATA) {
            std::abort();
        }
        return 0;
    }
    // Once a whole head is there, a request must be answered with SUCCESS, whatever its content.
    // Bytes 2 and 3 of the answer hold its length, high byte first (00 0A for 10 bytes), and bytes
    // 4 to 7 repeat those of the request.
    if (err != VEL_ERR_SUCCESS || length < ZAZ_VEVA_HEAD_SIZE || length > ZAZ_VEVA_MAX_PACKET ||
        vel_load_be16(response + 2) != length || std::memcmp(response + 4, data + 4, 4) != 0) {
        std::abort();
    }
    return 0;
}
