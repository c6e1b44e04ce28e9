// The relabel request as the service sends it when the device is renamed.
#include <cstdio>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_vrcp/vrcp.h"

int vrcp_send_node_relabel(const char* host, const char* service, const char* label) {
    const char* text = label != nullptr ? label : "";
    if (text[0] != '\0' && !vrcp_is_valid_label(text)) {
        px_log(PX_LOG_ERROR, "%s: '%s' is no valid label", __func__, text);
        return VRCP_RELABEL_INVALID_LABEL;
    }
    pgcp_packet_buf buf{};
    vrcp_msg_head_init(pgcp_packet_buf_head(&buf), 0, VRCP_OPCODE_NODE_RELABEL);
    if (!vrcp_node_relabel_req_init(&buf, text)) {
        return VRCP_RELABEL_INVALID_LABEL;
    }
    char port[8];
    std::snprintf(port, sizeof port, "%u", k_vrcp_default_port);
    vel_socket_t sock = VEL_SOCKET_INVALID;
    int rc = pgcp_client_connect(&sock, host != nullptr ? host : k_vrcp_default_host,
                                 service != nullptr ? service : port, nullptr, nullptr);
    if (rc == PGCP_CLIENT_SUCCESS) {
        // The listener's answer, if any, is not waited for.
        rc = pgcp_client_send(sock, nullptr, pgcp_packet_buf_head(&buf), nullptr);
    }
    vel_socket_close(&sock);
    return rc;
}
