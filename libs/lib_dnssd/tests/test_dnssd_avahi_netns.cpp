// The wrapper against the real avahi daemon through the system's DNS-SD
// library: a forked child leaves the host's network and mount namespaces,
// makes a veth pair, starts a bus and avahi-daemon of its own on it,
// publishes records with avahi-publish and resolves them. Nothing of the
// host is touched; all that the child made ends with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "libs/lib_dnssd/px_dns_rdata.h"
#include "libs/lib_dnssd/px_dnssd.h"
#include "libs/lib_dnssd/px_dnssd_host.h"
#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "test_support/ts_avahi.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_wait.h"

namespace {

using vek_test::Failures;

constexpr auto kLimit = std::chrono::seconds(15);
const vel_utime kAttempt{0, 500000};

using AvahiNamespace = vek_test::AvahiNamespaceTest;

std::string dotted(const uint8_t* address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address, text, sizeof text);
    return text;
}

// Looks the name up until it answers (the daemon may need a moment for a
// record just published), within the limit.
vel_error_t lookup(const char* name, uint8_t* address) {
    vel_error_t err = VEL_ERR_NOTFOUND;
    vek_test::wait_until(
        [&] {
            err = px_dnssd_gethostbyname_inet(name, address, &kAttempt, 0);
            return err == VEL_ERR_SUCCESS;
        },
        kLimit, std::chrono::milliseconds(50));
    return err;
}

struct Events {
    uint32_t query = 0;
    uint32_t host = 0;
};

void on_query(px_dnssd_query*, void* context, uint32_t flags) {
    static_cast<Events*>(context)->query |= flags;
}

void on_host(px_dnssd_host* host, uint32_t events) {
    static_cast<Events*>(px_dnssd_host_context(host))->host |= events;
}

TEST_F(AvahiNamespace, PublishedRecordsResolveThroughTheSystemLibrary) {
    run_in_namespace([this](Failures& f) {
        px_dnssd_prepare_process();
        std::string why;
        const int address_id = responder_->publish_address("peer.local", "10.231.0.7", &why);
        const int service_id =
            responder_->publish_service("Node A", "_pelix-vrc._udp", 4440, {"k=v"}, &why);
        NS_CHECK(f, address_id >= 0 && service_id >= 0);
        if (address_id < 0 || service_id < 0) {
            f.add(__LINE__, why);
            return;
        }

        // The blocking lookup: a published name and the daemon's own.
        uint8_t address[4] = {};
        NS_CHECK_EQ(f, lookup("peer.local", address), VEL_ERR_SUCCESS);
        NS_CHECK(f, dotted(address) == "10.231.0.7");
        NS_CHECK_EQ(f, lookup("vektest.local", address), VEL_ERR_SUCCESS);
        NS_CHECK(f, dotted(address) == "10.231.0.1");
        NS_CHECK_EQ(f, px_dnssd_gethostbyname_inet("nobody.local", address, &kAttempt, 0),
                    VEL_ERR_DNSSDFAIL);

        vel_event_loop* loop = nullptr;
        vel_env* env = nullptr;
        NS_CHECK_EQ(f, vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
        NS_CHECK_EQ(f, vel_env_setup_local_no_log(&env, loop), VEL_ERR_SUCCESS);
        px_dnssd* handle = nullptr;
        // The library reads as version 0: a shared handle falls back to unshared.
        NS_CHECK_EQ(f, px_dnssd_new_with_size(env, &handle, PX_DNSSD_NEW_SHARED, 0), 0);
        NS_CHECK(f, handle != nullptr && handle->connection == nullptr);
        if (handle == nullptr) {
            return;
        }

        // The service instance's SRV and TXT records on the event loop.
        char full[PX_DNSSD_MAX_DOMAIN_NAME];
        NS_CHECK_EQ(
            f, px_construct_full_name(full, sizeof full, "Node A", "_pelix-vrc._udp", "local"), 0);
        Events events;
        px_dnssd_query* query = px_dnssd_query_service(handle, full, on_query, &events);
        NS_CHECK(f, query != nullptr);
        px_dnssd_host* host = nullptr;
        NS_CHECK_EQ(f, px_dnssd_host_new(&host, handle, "peer.local", 0), VEL_ERR_SUCCESS);
        px_dnssd_host_set_context(host, &events);
        px_dnssd_host_set_callback(host, on_host);
        const bool heard = vek_test::run_loop_until(
            loop,
            [&] {
                return query != nullptr &&
                       px_dnssd_rdata_list_count(px_dnssd_query_results_srv(query)) > 0 &&
                       px_dnssd_rdata_list_count(px_dnssd_query_results_txt(query)) > 0 &&
                       px_dnssd_host_addrs_count(host, VEL_AF_INET) > 0;
            },
            kLimit);
        NS_CHECK(f, heard);
        if (heard) {
            NS_CHECK_EQ(f, events.query & PX_DNSSD_QUERY_EVENTS,
                        uint32_t{PX_DNSSD_QUERY_SRV_ADDED | PX_DNSSD_QUERY_TXT_ADDED});
            uint32_t index = 0;
            px_dnssd_rdata* srv =
                px_dnssd_rdata_list_get_next(px_dnssd_query_results_srv(query), &index);
            NS_CHECK_EQ(f, px_dnssd_srv_port(srv), 4440);
            char target[256];
            NS_CHECK(f, px_dnssd_srv_host(srv, target, 255) > 0);
            NS_CHECK(f, std::string(target) == "vektest.local.");
            NS_CHECK(f, px_dnssd_rdata_on_intf(srv, if_nametoindex("vdn0")));
            index = 0;
            px_dnssd_rdata* txt =
                px_dnssd_rdata_list_get_next(px_dnssd_query_results_txt(query), &index);
            const std::string txt_bytes(reinterpret_cast<const char*>(px_dnssd_rdata_data(txt)),
                                        px_dnssd_rdata_len(txt));
            NS_CHECK(f, txt_bytes == std::string("\x03k=v", 4));

            px_dnssd_host_addr* a = px_dnssd_host_addr_get(host, VEL_AF_INET, 0);
            char text[32];
            NS_CHECK(f, std::string(vel_sockaddr_host_str(px_dnssd_host_addr_sa(a), text,
                                                          sizeof text)) == "10.231.0.7");
            NS_CHECK(f, px_dnssd_host_addr_has_intf(a, if_nametoindex("vdn0")));
            NS_CHECK_EQ(f, events.host, uint32_t{PX_DNSSD_HOST_ADDR_ADDED});

            // Withdrawn by the daemon when its publisher goes.
            responder_->unpublish(address_id);
            NS_CHECK(f,
                     vek_test::run_loop_until(
                         loop, [&] { return px_dnssd_host_addrs_count(host, VEL_AF_UNSPEC) == 0; },
                         kLimit));
            NS_CHECK(f, (events.host & PX_DNSSD_HOST_ADDR_REMOVED) != 0);
        }
        px_dnssd_host_release(host);
        px_dnssd_query_delete(query);
        px_dnssd_release(handle);
        vel_env_release(env);
        vel_event_loop_delete(loop);
    });
}

}  // namespace
