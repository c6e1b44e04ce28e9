// The VRCP readers on a received datagram: a message the PGCP size check
// accepts is read as a node query response, an address response, an
// identity response, reload defaults and soft limits, with every address
// record printed. The message lies in a buffer of exactly its size, so any
// read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_vrcp/vrcp.h"

namespace {

volatile uint32_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        px_logto(0);
        return true;
    }();
    (void)quiet;
    const uint16_t n = pgcp_verify_size(data, size);
    if (n == 0) {
        return 0;
    }
    std::unique_ptr<pgcp_packet_buf, void (*)(pgcp_packet_buf*)> buf(pgcp_packet_buf_alloc(n),
                                                                     pgcp_packet_buf_free);
    if (!buf) {
        return 0;
    }
    std::memcpy(buf->message, data, n);
    const pgcp_msg_head* msg = pgcp_packet_buf_head(buf.get());

    g_sink = vrcp_node_query_flags(msg) + vrcp_node_query_tx_channels(msg) +
             vrcp_node_query_rx_channels(msg) + vrcp_node_query_tx_aliases(msg) +
             vrcp_node_query_tx_slots(msg) + vrcp_node_query_rx_slots(msg) +
             vrcp_node_query_tx_max_bund(msg) + vrcp_node_query_rx_max_bund(msg) +
             vrcp_node_query_tx_max_aliases(msg) + vrcp_node_query_tx_max_chan_aliases(msg) +
             vrcp_node_query_intfs(msg) + vrcp_node_query_status(msg) +
             vrcp_node_query_per_rxflow_error_flags(msg) +
             vrcp_node_query_per_rxflow_error_fields(msg) +
             vrcp_node_query_max_display_group_id(msg);

    for (unsigned i = 0; i <= 255; ++i) {
        const vrcp_sockaddr* sa = vrcp_addr_query_resp_addr(msg, i);
        if (sa == nullptr) {
            continue;
        }
        char text[64];
        size_t len = sizeof text - 1;
        vrcp_sockaddr_to_string(sa, text, &len);
        g_sink = g_sink + vrcp_sockaddr_inaddr_raw(sa) + vrcp_sockaddr_port_raw(sa) +
                 vrcp_sockaddr_is_multicast(sa) + vrcp_sockaddr_is_zero_addr(sa) +
                 vrcp_sockaddr_equal(sa, sa);
        vrcp_sockaddr copy;
        vrcp_sockaddr_copy(&copy, sa);
    }

    const uint8_t* names = vrcp_identity_query_response_names(msg);
    const uint8_t* versions = vrcp_identity_query_response_versions(msg);
    if (const char* domain = vrcp_identity_query_response_name_domain(msg, names)) {
        g_sink = g_sink + static_cast<uint32_t>(std::strlen(domain));
    }
    g_sink = g_sink + vrcp_identity_query_response_version_pbcp_native(msg, versions) +
             vrcp_identity_query_response_version_pbcp_min(msg, versions);
    // Pointers a caller might hold into any part of the message.
    for (uint16_t at = 0; at < n; ++at) {
        g_sink = g_sink + vrcp_identity_query_response_version_pbcp_native(msg, buf->message + at);
        if (vrcp_identity_query_response_name_domain(msg, buf->message + at) != nullptr) {
            g_sink = g_sink + 1;
        }
    }

    uint32_t first = 4;
    uint32_t second = 300;
    uint16_t values[300];
    g_sink =
        g_sink + vrcp_reload_defaults_response_parse(buf.get(), &first, values, &second, values);

    vrcp_soft_limits limits{};
    g_sink = g_sink + vrcp_soft_limits_from_packet(msg, &limits) + limits.limit3;
    return 0;
}
