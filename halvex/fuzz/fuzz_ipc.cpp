// A datagram from the control-and-monitoring server: validation, then every
// reader and the logger, whatever validation said, since none of them may
// read past the datagram's length.
#include <cstdint>
#include <cstdlib>

#include "halvex/halvex_ipc.h"
#include "platform/vel_log.h"

namespace {

// Built on first use and kept, since the fuzzer calls the entry point many times in one process
// and a new log for each input would add up.
_vel_log* quiet_log() {
    static _vel_log* log = [] {
        _vel_log* l = vel_log_new();
        vel_log_set_all_thresholds(l, VEL_LOGLEVEL_NONE);
        // Every line is formatted, then dropped.
        vel_log_set_threshold(l, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_VERBOSE);
        vel_log_set_custom_fn(l, [](_vel_log*, const char*, vel_loglevel, const char*, size_t) {});
        return l;
    }();
    return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t status = halvex_ipc_validate(data, size);
    // Takes NOT_FOUND as the highest status validation may give, so a status added above it needs
    // this bound moved.
    if (status > HALVEX_IPC_STATUS_NOT_FOUND) {
        std::abort();
    }
    halvex_ipc_head head;
    halvex_ipc_read_head(data, size, &head);

    const char* name = nullptr;
    uint16_t keepalive = 0;
    halvex_ipc_read_connect_request(data, size, &name, &keepalive);
    halvex_ipc_connect_response_data connect;
    halvex_ipc_read_connect_response_data(data, size, &connect);
    // The count comes from the datagram and tells users of the structure how many array entries to
    // read, so it has to be clamped even when the read fails.
    if (connect.networks.count > HALVEX_NETWORKS_MAX) {
        std::abort();
    }
    halvex_networks_t networks;
    halvex_ipc_read_networks_changed(data, size, &networks);
    uint16_t ct = 0, dir = 0, port = 0;
    halvex_ipc_read_register(data, size, &ct, &dir, &port);
    halvex_ipc_subscribe_request subscribe;
    halvex_ipc_read_subscribe_request(data, size, &subscribe);
    uint16_t count = 0;
    halvex_ipc_read_subscription_changes(data, size, &dir, &count);
    // The count is the datagram's own claim and can reach 65535, so the cap keeps one input from
    // taking too long.
    for (uint32_t i = 0; i < count && i < 200; ++i) {
        halvex_client_subscription s;
        halvex_ipc_read_subscription_change(data, size, i, &s);
    }
    halvex_ipc_channel_message message;
    // The body has to end within the datagram. Its fields are looked at after a successful read
    // alone, as the structure is not initialised here.
    if (halvex_ipc_read_channel_message(data, size, &message) == VEL_ERR_SUCCESS &&
        message.body + message.body_length > data + size) {
        std::abort();
    }
    // Shared by both name readers, so it has to fit the longer of the two.
    char text[HALVEX_DNS_DOMAIN_NAME_SIZE];
    halvex_ipc_read_device_name(data, size, text);
    halvex_ipc_read_dns_domain_name(data, size, text);
    // No count is read for this older form: the reader ends the loop by refusing an index.
    for (uint32_t i = 0; i < 200; ++i) {
        halvex_subscription_info info;
        if (halvex_ipc_legacy_read_subscription_address(data, size, i, &info) ==
            VEL_ERR_INVALIDPARAMETER) {
            break;
        }
    }
    halvex_ipc_log_message(quiet_log(), VEL_LOGLEVEL_DEBUG, data, size, "  ");
    halvex_ipc_log_subscriptions(quiet_log(), VEL_LOGLEVEL_DEBUG, data, size, "  ");
    return 0;
}
