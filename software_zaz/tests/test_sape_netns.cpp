// Flow sockets on real interfaces, in a network namespace of the test's own:
// a forked child leaves the host's network namespace, makes a veth pair with
// iproute2 and runs the checks there, so the host's interfaces are never
// touched and everything made goes away with the child. Interfaces are
// looked up through a socket environment of the test that asks the kernel of
// the child's namespace (sysfs would still show the host's).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "software_zaz/tests/sape_netns_env.h"
#include "software_zaz/tests/sape_rig.h"
#include "test_support/ts_netns.h"

namespace {

using namespace sape_test;
using vek_test::Failures;
using vek_test::ip;
using vek_test::ip_command;

int int_option(int s, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(s, level, name, &v, &len) == 0 ? v : -2;
}

// /proc/net/igmp lists each interface, then its groups as the address's
// bytes printed as one host-order hex word.
bool igmp_lists(const char* interface, const char* group) {
    in_addr a{};
    inet_pton(AF_INET, group, &a);
    char word[9];
    std::snprintf(word, sizeof word, "%08X", a.s_addr);
    std::ifstream in("/proc/net/igmp");
    std::string line;
    bool in_interface = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
            std::istringstream words(line);
            std::string idx, name;
            words >> idx >> name;
            in_interface = name == std::string(interface) + ":" || name == interface;
        } else if (in_interface && line.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A network namespace in the child, with a veth pair: pe0 10.77.0.1/24 and
// pe1 10.77.1.1/24.
class FlowSocketsInNamespace : public vek_test::ChildNamespace {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "creating a network namespace needs root";
        }
        if (ip_command() == nullptr) {
            GTEST_SKIP() << "iproute2's ip command is not installed";
        }
    }

  private:
    bool enter(Failures* f) override {
        if (unshare(CLONE_NEWNET) != 0) {
            f->text = std::string("cannot create a network namespace: ") + std::strerror(errno);
            return false;
        }
        if (!(ip({"link", "set", "lo", "up"}) &&
              ip({"link", "add", "pe0", "type", "veth", "peer", "name", "pe1"}) &&
              ip({"addr", "add", "10.77.0.1/24", "dev", "pe0"}) &&
              ip({"addr", "add", "10.77.1.1/24", "dev", "pe1"}) &&
              ip({"link", "set", "pe0", "up"}) && ip({"link", "set", "pe1", "up"}))) {
            f->text = "cannot make the veth pair";
            return false;
        }
        return true;
    }
};

uint32_t addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST_F(FlowSocketsInNamespace, MulticastSocketsJoinTheirGroupWithTheTypeOfService) {
    run_in_namespace([](Failures& f) {
        auto env = std::make_shared<NamespaceEnv>();
        SAPE::setSapeEnv(env);
        Rig tx;
        tx.settings.vtp_socket.tos = 0xB8;
        tx.settings.vtp_socket.priority = 5;
        tx.settings.vtp_socket.priority_given = 1;
        tx.make(if_nametoindex("pe0"), addr("10.77.0.1"));
        Rig rx;
        rx.make(if_nametoindex("pe1"), addr("10.77.1.1"));
        NS_CHECK(f, tx.dev != nullptr && rx.dev != nullptr);
        if (tx.dev == nullptr || rx.dev == nullptr) {
            return;
        }
        TxConfig t(inet("239.77.0.1", 5004), {0, 1}, 16);
        NS_CHECK_EQ(f, tx.configure_tx(0, &t.c), VEL_ERR_SUCCESS);
        RxConfig r(inet("239.77.0.2", 5006), {0, 1}, 480);
        NS_CHECK_EQ(f, rx.configure_rx(0, &r.c), VEL_ERR_SUCCESS);

        const int ts = sape_device_get_txflow_socket(tx.dev, 0, 0);
        NS_CHECK(f, ts >= 0);
        NS_CHECK_EQ(f, int_option(ts, IPPROTO_IP, IP_TOS), 0xB8);
        NS_CHECK_EQ(f, int_option(ts, SOL_SOCKET, SO_PRIORITY), 5);
        NS_CHECK_EQ(f, int_option(ts, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
        NS_CHECK_EQ(f, int_option(ts, IPPROTO_IP, IP_MULTICAST_ALL), 0);
        in_addr via{};
        socklen_t len = sizeof via;
        getsockopt(ts, IPPROTO_IP, IP_MULTICAST_IF, &via, &len);
        NS_CHECK_EQ(f, via.s_addr, addr("10.77.0.1"));
        NS_CHECK(f, igmp_lists("pe0", "239.77.0.1"));

        const int rs = sape_device_get_rxflow_socket(rx.dev, 0, 0);
        NS_CHECK(f, rs >= 0);
        vel_sockaddr bound{};
        vel_socket_get_name(rs, &bound);
        NS_CHECK_EQ(f, bound.in.addr, 0u);  // the wildcard address, not the group
        NS_CHECK_EQ(f, vel_sockaddr_port(&bound), 5006);
        NS_CHECK_EQ(f, int_option(rs, SOL_SOCKET, SO_REUSEADDR), 1);
        NS_CHECK_EQ(f, int_option(rs, SOL_SOCKET, SO_REUSEPORT), 1);
        NS_CHECK_EQ(f, int_option(rs, IPPROTO_IP, IP_MULTICAST_ALL), 0);
        NS_CHECK(f, igmp_lists("pe1", "239.77.0.2"));
        NS_CHECK(f, !igmp_lists("pe0", "239.77.0.2"));

        // Invalidating leaves the group.
        NS_CHECK_EQ(f, rx.control([&] {
            return zaz_device_get_actions(&rx.dev->base)->invalidate_flow(&rx.dev->base, 1, 0);
        }),
                    VEL_ERR_SUCCESS);
        NS_CHECK(f, !igmp_lists("pe1", "239.77.0.2"));
        SAPE::setSapeEnv(nullptr);
    });
}

TEST_F(FlowSocketsInNamespace, FailedSocketUpdateLeavesTheOldSocketsWorking) {
    run_in_namespace([](Failures& f) {
        auto env = std::make_shared<NamespaceEnv>();
        SAPE::setSapeEnv(env);
        // The transmit socket is tied to pe0 and the receiver sits on pe1 of
        // the same namespace: pe1 must take packets whose source is local.
        for (const char* knob :
             {"/proc/sys/net/ipv4/conf/all/rp_filter", "/proc/sys/net/ipv4/conf/pe1/rp_filter"}) {
            std::ofstream(knob) << "0";
        }
        std::ofstream("/proc/sys/net/ipv4/conf/pe1/accept_local") << "1";
        Rig tx;
        tx.settings.tx_keepalives_on_control = 0;
        tx.make(if_nametoindex("pe0"), addr("10.77.0.1"));
        Rig rx;
        rx.make(if_nametoindex("pe1"), addr("10.77.1.1"));
        if (tx.dev == nullptr || rx.dev == nullptr) {
            f.add(__LINE__, "no devices");
            return;
        }
        RxConfig r(inet("10.77.1.1", 0), {0}, 480);
        NS_CHECK_EQ(f, rx.configure_rx(0, &r.c), VEL_ERR_SUCCESS);
        const int rs = sape_device_get_rxflow_socket(rx.dev, 0, 0);
        const uint16_t port = port_of(rs);
        TxConfig t(inet("10.77.1.1", port), {0}, 16);
        NS_CHECK_EQ(f, tx.configure_tx(0, &t.c), VEL_ERR_SUCCESS);
        const int ts = sape_device_get_txflow_socket(tx.dev, 0, 0);

        // A new destination whose socket cannot be made: the interface is gone.
        env->fail_lookups = true;
        vel_sockaddr elsewhere = inet("10.77.1.1", static_cast<uint16_t>(port + 1));
        NS_CHECK_EQ(f, tx.control([&] {
            return zaz_device_get_actions(&tx.dev->base)
                ->set_txflow_address(&tx.dev->base, 0, 0, &elsewhere);
        }),
                    VEL_ERR_NOTFOUND);
        // A receive address on a port that is taken.
        vel_socket_t taken = VEL_SOCKET_INVALID;
        vel_sockaddr any = inet("10.77.1.1", 0);
        NS_CHECK_EQ(f, vel_socket_bind_datagram(&taken, &any), VEL_ERR_SUCCESS);
        vel_sockaddr busy = inet("10.77.1.1", port_of(taken));
        env->fail_lookups = false;
        NS_CHECK_EQ(f, rx.control([&] {
            return zaz_device_get_actions(&rx.dev->base)
                ->set_rxflow_address(&rx.dev->base, 0, 0, &busy);
        }),
                    VEL_ERR_ADDRINUSE);
        NS_CHECK(f, tx.tx_staging_clear());
        NS_CHECK(f, rx.rx_staging_clear());
        NS_CHECK_EQ(f, sape_device_get_txflow_socket(tx.dev, 0, 0), ts);
        NS_CHECK_EQ(f, sape_device_get_rxflow_socket(rx.dev, 0, 0), rs);

        // Audio still flows over the old pair.
        for (uint32_t s = 0; s <= 4; ++s) {
            sape_step_time st = step_at(uint64_t{s} * 48);
            sape_device_notify__processing(tx.thread, &st, 1, 1);
            sape_device_notify__processing(rx.thread, &st, 1, 1);
        }
        NS_CHECK_EQ(f, sape_rx(rx.dev->base.rxflows[0])->net[0].accepted_packets, 12u);
        vel_socket_close(&taken);
        SAPE::setSapeEnv(nullptr);
    });
}

}  // namespace
