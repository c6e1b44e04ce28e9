// The client finds its peer through the real avahi daemon: a forked child
// leaves the host's namespaces, starts a bus and avahi-daemon of its own
// on a veth pair, publishes a service whose port is a responder's, and the
// client resolves the instance, looks its host up and talks to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libs/lib_dnssd/px_dnssd_api.h"
#include "libs/lib_pgcp/pgcp_client.h"
#include "pgcp_responder.h"
#include "test_support/ts_avahi.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_wait.h"

namespace {

using vek_test::Bytes;
using vek_test::Failures;
using vek_test::hex;

using AvahiClient = vek_test::AvahiNamespaceTest;

TEST_F(AvahiClient, AServiceInstanceIsResolvedAndTalkedTo) {
    run_in_namespace([this](Failures& f) {
        px_dnssd_prepare_process();
        const Bytes request = hex("280c 000a 0005 1001 0000");
        const Bytes answer = hex("280c 000a 0005 1001 0001");
        pgcp_test::Responder peer({{answer}}, "10.231.0.1");
        std::string why;
        NS_CHECK(f, peer.bound());
        if (responder_->publish_service("Routing A", "_pelix-vrc._udp", peer.port(), {"role=test"},
                                        &why) < 0) {
            f.add(__LINE__, why);
            return;
        }
        const vel_utime resolve{2, 0};
        const vel_utime recv{1, 0};
        vel_socket_t sock = VEL_SOCKET_INVALID;
        pgcp_client_txt txt{0, nullptr};
        pgcp_client_result rc = PGCP_CLIENT_NOT_RESOLVED;
        // A service just published may take the daemon a moment.
        vek_test::wait_until(
            [&] {
                rc = pgcp_client_connect_to_service_txt(&sock, "Routing A", "_pelix-vrc._udp",
                                                        nullptr, &resolve, &recv, nullptr, &txt);
                return rc == PGCP_CLIENT_SUCCESS;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50));
        NS_CHECK_EQ(f, rc, PGCP_CLIENT_SUCCESS);
        if (rc != PGCP_CLIENT_SUCCESS) {
            return;
        }
        NS_CHECK(f, txt.length == 10 && std::memcmp(txt.data, "\x09role=test", 10) == 0);
        std::free(txt.data);
        pgcp_packet_buf* req = pgcp_packet_buf_alloc(0);
        pgcp_packet_buf* resp = pgcp_packet_buf_alloc(0);
        std::memcpy(req->message, request.data(), request.size());
        NS_CHECK_EQ(
            f, pgcp_client_send_blocking(sock, nullptr, pgcp_packet_buf_head(req), resp, nullptr),
            PGCP_CLIENT_SUCCESS);
        NS_CHECK(f, Bytes(resp->message, resp->message + 10) == answer);
        NS_CHECK(f, peer.received() == std::vector<Bytes>{request});
        pgcp_packet_buf_free(req);
        pgcp_packet_buf_free(resp);
        vel_socket_close(&sock);
    });
}

}  // namespace
