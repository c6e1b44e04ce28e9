// Discovery over multicast DNS against a real avahi daemon: a namespace
// child with a bus and daemon of its own (test_support's ts_avahi.h), a
// resolver naming no IPv4 server so that multicast starts at once, and the
// service published with avahi-publish.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "garvel_core/discovery/kvr_discovery.h"
#include "libs/lib_dnssd/px_dnssd_api.h"
#include "test_support/ts_avahi.h"
#include "test_support/ts_dns_server.h"
#include "test_support/ts_loop_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vek_test::Failures;

struct Report {
    uint32_t kind;
    uint32_t address;
    uint16_t port;
};

using DiscoveryAvahi = vek_test::AvahiNamespaceTest;

TEST_F(DiscoveryAvahi, AServicePublishedByMulticastGivesKind2WithoutStallingTheLoop) {
    run_in_namespace([this](Failures& f) {
        std::string why;
        NS_CHECK(f, vek_test::use_private_resolv_conf("nameserver ::1\n", &why));
        px_dnssd_prepare_process();
        // The target has no address yet: a lookup that waited for it on the
        // loop would hold every other event back meanwhile.
        const int service = responder_->publish_service("default", "_pelix-kvr-d._udp", 4455, {},
                                                        &why, "ghost.local");
        NS_CHECK(f, service >= 0);
        if (service < 0) {
            f.add(__LINE__, why);
            return;
        }

        vek_test::LoopEnv env;
        std::vector<Report> reports;
        device_kvr_discovery* d = nullptr;
        NS_CHECK_EQ(f,
                    device_kvr_discovery_new(
                        env.env(), &d,
                        [](const device_kvr_discovery_result* r, uint32_t kind, void* owner) {
                            static_cast<std::vector<Report>*>(owner)->push_back(
                                {kind, r->address, r->port});
                        },
                        &reports),
                    VEL_ERR_SUCCESS);
        if (d == nullptr) {
            return;
        }
        std::vector<Clock::time_point> ticks;
        vel_timer_event* timer = nullptr;
        const vel_utime period{0, 100000};
        NS_CHECK_EQ(f,
                    vel_event_loop_timer_add_recurring(
                        env.loop(),
                        [](int, vel_timer_event* t) {
                            static_cast<std::vector<Clock::time_point>*>(vel_timer_event_user(t))
                                ->push_back(Clock::now());
                        },
                        nullptr, &period, &ticks, &timer),
                    VEL_ERR_SUCCESS);

        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(d), VEL_ERR_SUCCESS);
        // Let the service record arrive and its target's lookup start.
        (void)env.run_until([] { return false; }, 2000ms);
        NS_CHECK(f, reports.empty());
        // Publishing waits for avahi-publish on this thread: that gap is the
        // test's own, not the loop's.
        const size_t published_at = ticks.size();
        const int address = responder_->publish_address("ghost.local", "10.231.0.9", &why);
        NS_CHECK(f, address >= 0);
        NS_CHECK(f, env.run_until([&] { return !reports.empty(); }, 15000ms));
        if (!reports.empty()) {
            NS_CHECK_EQ(f, reports[0].kind, KVR_DISCOVERY_KIND_MDNS);
            NS_CHECK_EQ(f, reports[0].address, inet_addr("10.231.0.9"));
            NS_CHECK_EQ(f, reports[0].port, 4455);
        }
        NS_CHECK(f, ticks.size() >= 15);
        auto longest = Clock::duration::zero();
        for (size_t i = 1; i < ticks.size(); ++i) {
            if (i == published_at) {
                continue;
            }
            longest = std::max(longest, ticks[i] - ticks[i - 1]);
        }
        NS_CHECK(f, longest < 400ms);
        if (longest >= 400ms) {
            f.add(__LINE__, "the loop stood still for " +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   longest)
                                                   .count()) +
                                " ms");
        }
        (void)vel_timer_event_remove(timer);
        NS_CHECK_EQ(f, device_kvr_discovery_delete(d), VEL_ERR_SUCCESS);
    });
}

}  // namespace
