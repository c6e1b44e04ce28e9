// Enumeration over a hand-made address list and a sysfs tree in a temporary
// directory, so that wired, wireless, bridge, bond, VLAN and virtual links
// with their speeds can be met on any machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/vel_interface.h"
#include "platform/vel_interface_linux.h"
#include "platform/vel_log.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_temp_dir.h"

namespace {

// Flags of an ordinary live link. Some entries pass less so that the expected results differ:
// wlan1 has neither IFF_UP nor IFF_RUNNING, and bond0 has no IFF_RUNNING.
constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;

// A getifaddrs-style list built entry by entry, in order.
class FakeAddrs {
  public:
    // Appends the AF_PACKET entry that carries an interface's index, hardware type and address.
    // Taking the address as a reference to an array of six makes the compiler refuse any other
    // length, which keeps it in step with sll_halen.
    void link(const char* name, int index, uint16_t hatype, const uint8_t (&hw)[6],
              unsigned flags) {
        Node& n = add(name, flags);
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = index;
        ll.sll_hatype = hatype;
        ll.sll_halen = 6;
        std::memcpy(ll.sll_addr, hw, 6);
        // Copied into a sockaddr_storage, which is large and aligned enough for either address
        // type used here. The entry then points into its own node, so the node must not move
        // afterwards.
        std::memcpy(&n.addr, &ll, sizeof ll);
        n.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&n.addr);
    }
    // Appends an IPv4 entry. Its flags stay 0, so within this list an interface's real flags are
    // found only in its link entry.
    void inet(const char* name, const char* address, const char* netmask) {
        Node& n = add(name, 0);
        set_inet(&n.addr, address);
        set_inet(&n.mask, netmask);
        n.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&n.addr);
        n.ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&n.mask);
    }
    // Links the nodes afresh on each call, so entries may be added after an earlier call as long
    // as head() is called again before the next walk. With three nodes, 0 leads to 1, 1 to 2 and 2
    // to null. The nodes stay owned by this object and must not go to freeifaddrs.
    const ifaddrs* head() {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            nodes_[i].ifa.ifa_next = i + 1 < nodes_.size() ? &nodes_[i + 1].ifa : nullptr;
        }
        return nodes_.empty() ? nullptr : &nodes_.front().ifa;
    }

  private:
    // Holds an entry together with everything its pointers lead to, so that name and addresses
    // live exactly as long as the entry.
    struct Node {
        ifaddrs ifa{};
        std::string name;
        sockaddr_storage addr{};
        sockaddr_storage mask{};
    };
    Node& add(const char* name, unsigned flags) {
        Node& n = nodes_.emplace_back();
        n.name = name;
        // Must point at the stored string, not at the argument. A short name can sit inside the
        // std::string object itself, so copying or moving a node would leave this pointer aimed at
        // the old one.
        n.ifa.ifa_name = n.name.data();
        n.ifa.ifa_flags = flags;
        return n;
    }
    // Expects valid dotted IPv4 text. The port stays 0 from the zeroed sockaddr_in, and the
    // address test expects to read 0 back.
    static void set_inet(sockaddr_storage* out, const char* text) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, text, &in.sin_addr);
        std::memcpy(out, &in, sizeof in);
    }
    std::deque<Node> nodes_;  // stable addresses: entries point into each other
};

// A sysfs class/net tree under a fresh temporary directory.
class SysfsTree {
  public:
    const char* root() const { return dir_.c_str(); }

    // An interface directory with its type and any "attr=value" files;
    // "attr/" makes a directory, "device" a link to a device directory.
    void iface(const std::string& name, std::vector<std::string> attrs) {
        std::string dir = dir_.at(name);
        mkdir(dir.c_str(), 0755);
        for (const std::string& a : attrs) {
            if (a == "device") {
                // Nothing here creates the target, and symlink() does not ask for one: what
                // matters is that the link itself is present.
                EXPECT_EQ(
                    symlink("../../devices/pci0000:00/0000:00:03.0", (dir + "/device").c_str()), 0);
            } else if (!a.empty() && a.back() == '/') {
                // mkdir accepts the trailing slash, so "bridge/" needs no trimming.
                mkdir((dir + "/" + a).c_str(), 0755);
            } else {
                // Only the first '=' splits. "uevent=DEVTYPE=wlan" therefore writes the text
                // "DEVTYPE=wlan" to the file uevent, and a newline inside the value gives a file
                // of several lines.
                size_t eq = a.find('=');
                FILE* f = std::fopen((dir + "/" + a.substr(0, eq)).c_str(), "w");
                // A failed ASSERT_ leaves iface() but not the test that called it.
                ASSERT_NE(f, nullptr);
                std::fprintf(f, "%s\n", a.substr(eq + 1).c_str());
                std::fclose(f);
            }
        }
    }

  private:
    vek_test::TempDir dir_{"vel_if_sysfs_"};
};

// The 0x02 in the first byte sets the locally administered bit, so these addresses belong to no
// vendor's range.
constexpr uint8_t kHw1[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kHw2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr uint8_t kZero[6] = {};
// Gives ncm0 a class of its own. Its attributes and flags equal those of eth0, and apart from name
// and index this address is the only difference, yet it is expected as OTHER with speed 0 and not
// up.
constexpr uint8_t kInternalBridge[6] = {0xac, 0xde, 0x48, 0x00, 0x11, 0x22};

// Owns the array an enumeration hands out and frees it when the test ends, also when an ASSERT_
// returns early. It must not be copied, or two destructors would free the same list.
struct Listed {
    vel_interface* list = nullptr;
    uint32_t count = 0;
    ~Listed() { vel_interface_list_free(list); }
    // The result points into the list and is valid only as long as this object.
    const vel_interface* find(const char* name) const {
        for (uint32_t i = 0; i < count; ++i) {
            if (std::strcmp(list[i].name, name) == 0) {
                return &list[i];
            }
        }
        return nullptr;
    }
};

std::string dotted(const vel_sockaddr& sa) {
    char buf[32];
    // The return type turns the text into a std::string before buf goes out of scope.
    return vel_sockaddr_host_str(&sa, buf, sizeof buf);
}

// A machine with one of every kind of link.
class InterfaceFixtureTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // The type files hold ARPHRD_ numbers: 772 is loopback, 1 Ethernet and 65534 (0xfffe)
        // none. Where such a file exists it agrees with the hardware type given to link() below;
        // directory and entry are tied together by name alone.
        tree.iface("lo", {"type=772"});
        tree.iface("eth0", {"type=1", "device", "speed=1000", "carrier=1"});
        tree.iface("eth1", {"type=1", "device", "speed=2500", "carrier=0"});
        tree.iface("eth2", {"type=1", "device", "speed=-1"});
        tree.iface("eth3", {"type=1", "device", "speed=100"});
        tree.iface("wlan0", {"type=1", "device", "phy80211/", "wireless/"});
        // The uevent text alone marks this link as wireless. DEVTYPE is on the first line here and
        // on the second for eth0.5, so the order of the lines must not matter.
        tree.iface("wlan1", {"type=1", "uevent=DEVTYPE=wlan\nINTERFACE=wlan1"});
        tree.iface("p2p-dev-wlan0", {"type=1", "phy80211/"});
        // The speed is there to be ignored: a bridge is expected to report 0, while veth0, also
        // virtual and with the same 10000, keeps its value.
        tree.iface("br0", {"type=1", "bridge/", "speed=10000"});
        tree.iface("bond0", {"type=1", "bonding/"});
        tree.iface("eth0.5", {"type=1", "uevent=INTERFACE=eth0.5\nDEVTYPE=vlan"});
        tree.iface("veth0", {"type=1", "speed=10000", "carrier=1"});
        tree.iface("ncm0", {"type=1", "device", "speed=1000", "carrier=1"});
        tree.iface("tun0", {"type=65534"});
        tree.iface("plain0", {});  // no type file: the entry's own type

        addrs.link("lo", 1, ARPHRD_LOOPBACK, kZero, IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
        addrs.link("eth0", 2, ARPHRD_ETHER, kHw1, kUpRunning);
        addrs.link("eth1", 3, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("eth2", 4, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("eth3", 5, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("wlan0", 6, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("wlan1", 7, ARPHRD_ETHER, kHw2, IFF_BROADCAST);
        addrs.link("p2p-dev-wlan0", 8, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("br0", 9, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("bond0", 10, ARPHRD_ETHER, kHw2, IFF_UP | IFF_MULTICAST);
        addrs.link("eth0.5", 11, ARPHRD_ETHER, kHw1, kUpRunning);
        addrs.link("veth0", 12, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("ncm0", 13, ARPHRD_ETHER, kInternalBridge, kUpRunning);
        addrs.link("tun0", 14, ARPHRD_NONE, kZero, kUpRunning);
        addrs.link("plain0", 15, ARPHRD_ETHER, kHw2, kUpRunning);
        addrs.link("ghost0", 16, ARPHRD_ETHER, kHw2, kUpRunning);  // no sysfs directory
        addrs.link("../escape", 17, ARPHRD_ETHER, kHw2, kUpRunning);
        // Address entries follow all the link entries, so they have to be matched by name to
        // interfaces met earlier.
        addrs.inet("lo", "127.0.0.1", "255.0.0.0");
        addrs.inet("eth0", "192.168.1.10", "255.255.255.0");
        addrs.inet("eth0", "192.168.7.10", "255.255.0.0");  // the first one counts
        addrs.inet("veth0:alias", "10.9.8.7", "255.255.255.252");
    }

    // Calls head() at the last moment, so entries that a test adds after SetUp are linked in as
    // well.
    vel_error_t list(Listed* out, _vel_log* log = nullptr) {
        return vel_interface_list_from_ifaddrs(addrs.head(), tree.root(), log, &out->list,
                                               &out->count);
    }

    SysfsTree tree;
    FakeAddrs addrs;
};

TEST_F(InterfaceFixtureTree, ClassifiesEveryKindOfLink) {
    Listed l;
    ASSERT_EQ(list(&l), VEL_ERR_SUCCESS);
    struct Row {
        const char* name;
        uint32_t kind;
        uint32_t speed;
        uint32_t up;
    };
    // For wired rows the carrier decides whether the link is up, or the speed if there is no
    // carrier file. For wlan, br0, bond0 and eth0.5 the flags decide. The two OTHER rows and
    // plain0 are expected down although their flags are kUpRunning. Of the 17 links from SetUp, 14
    // remain.
    const Row rows[] = {
        {"lo", VEL_INTERFACE_KIND_LOOPBACK, 0, 1},
        {"eth0", VEL_INTERFACE_KIND_WIRED, 1000, 1},
        {"eth1", VEL_INTERFACE_KIND_WIRED, 2500, 0},  // no carrier
        {"eth2", VEL_INTERFACE_KIND_WIRED, 0, 0},     // unknown speed, no carrier file
        {"eth3", VEL_INTERFACE_KIND_WIRED, 100, 1},   // no carrier file: a speed means link
        {"wlan0", VEL_INTERFACE_KIND_WIRELESS, 0, 1},
        {"wlan1", VEL_INTERFACE_KIND_WIRELESS, 0, 0},  // not up and running
        {"p2p-dev-wlan0", VEL_INTERFACE_KIND_OTHER, 0, 0},
        {"br0", VEL_INTERFACE_KIND_VIRTUAL, 0, 1},
        {"bond0", VEL_INTERFACE_KIND_VIRTUAL, 0, 0},  // up but not running
        {"eth0.5", VEL_INTERFACE_KIND_VIRTUAL, 0, 1},
        {"veth0", VEL_INTERFACE_KIND_VIRTUAL, 10000, 1},
        {"ncm0", VEL_INTERFACE_KIND_OTHER, 0, 0},
        {"plain0", VEL_INTERFACE_KIND_VIRTUAL, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const vel_interface* i = l.find(r.name);
        // Ends the test at a missing interface, because the checks below read through the pointer.
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->kind, r.kind);
        EXPECT_EQ(i->link_speed, r.speed);
        EXPECT_EQ(i->up, r.up);
    }
    // Tunnels are not listed; neither are links whose sysfs directory is
    // missing or whose name could leave the tree.
    EXPECT_EQ(l.count, std::size(rows));
    EXPECT_EQ(l.find("tun0"), nullptr);
    EXPECT_EQ(l.find("ghost0"), nullptr);
    EXPECT_EQ(l.find("../escape"), nullptr);
    // List order is kept.
    EXPECT_STREQ(l.list[0].name, "lo");
    EXPECT_STREQ(l.list[1].name, "eth0");
}

// One result is put together from two kinds of entry: index, flags and hardware address come from
// the link entry, address and netmask from the first inet entry of that name.
TEST_F(InterfaceFixtureTree, FillsIndexFlagsHardwareAndFirstAddress) {
    Listed l;
    ASSERT_EQ(list(&l), VEL_ERR_SUCCESS);
    const vel_interface* eth0 = l.find("eth0");
    ASSERT_NE(eth0, nullptr);
    EXPECT_EQ(eth0->index, 2u);
    EXPECT_EQ(std::memcmp(eth0->hardware_address, kHw1, 6), 0);
    EXPECT_EQ(eth0->multicast, 1u);
    EXPECT_EQ(eth0->loopback, 0u);
    EXPECT_EQ(dotted(eth0->address), "192.168.1.10");
    EXPECT_EQ(dotted(eth0->netmask), "255.255.255.0");
    EXPECT_EQ(vel_sockaddr_port(&eth0->address), 0);

    const vel_interface* lo = l.find("lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->loopback, 1u);
    EXPECT_EQ(dotted(lo->address), "127.0.0.1");

    // An alias label names the interface it belongs to.
    const vel_interface* veth0 = l.find("veth0");
    ASSERT_NE(veth0, nullptr);
    EXPECT_EQ(dotted(veth0->address), "10.9.8.7");
    EXPECT_EQ(dotted(veth0->netmask), "255.255.255.252");

    const vel_interface* br0 = l.find("br0");
    ASSERT_NE(br0, nullptr);
    // br0 has no inet entry, so its address must read as unspecified. The reserved fields are
    // combined with OR, so one non-zero field is enough to fail.
    EXPECT_EQ(br0->address.family, VEL_AF_UNSPEC);
    EXPECT_EQ(br0->reserved1 | br0->reserved2 | br0->reserved3, 0u);
}

// Of the three links left out, ghost0 and ../escape each draw a warning, in list order, and tun0
// draws none. The enumeration still succeeds.
TEST_F(InterfaceFixtureTree, WarnsAboutALinkWhosePropertiesCannotBeRead) {
    vek_test::LogCapture capture(VEL_LOGLEVEL_WARNING);
    Listed l;
    EXPECT_EQ(list(&l, capture.log()), VEL_ERR_SUCCESS);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // check.
    EXPECT_EQ(
        lines[0].rfind("vel_interface_list_with_env: couldn't get media interface properties for "
                       "'ghost0': ",
                       0),
        0u)
        << lines[0];
    EXPECT_NE(lines[0].find("(11)"), std::string::npos) << lines[0];  // NOTFOUND
    EXPECT_NE(lines[1].find("'../escape'"), std::string::npos) << lines[1];
}

TEST(InterfaceEnumeration, ListsOnlyTheFirst32Links) {
    SysfsTree tree;
    FakeAddrs addrs;
    // Makes v00 to v39 with indexes 1 to 40. Going past the limit is not an error: the first 32,
    // v00 to v31, are kept and the rest left out.
    for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "v%02d", i);
        tree.iface(name, {"type=1"});
        addrs.link(name, i + 1, ARPHRD_ETHER, kHw1, kUpRunning);
    }
    Listed l;
    ASSERT_EQ(
        vel_interface_list_from_ifaddrs(addrs.head(), tree.root(), nullptr, &l.list, &l.count),
        VEL_ERR_SUCCESS);
    ASSERT_EQ(l.count, VEL_INTERFACE_LIST_MAX);
    EXPECT_STREQ(l.list[0].name, "v00");
    EXPECT_STREQ(l.list[31].name, "v31");
}

TEST(InterfaceEnumeration, AnEmptyOrUnlistableSystemGivesNoList) {
    SysfsTree tree;
    FakeAddrs addrs;
    Listed l;
    // A count other than 0 beforehand shows that the call itself writes the 0.
    l.count = 7;
    ASSERT_EQ(vel_interface_list_from_ifaddrs(nullptr, tree.root(), nullptr, &l.list, &l.count),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(l.list, nullptr);
    EXPECT_EQ(l.count, 0u);

    // Every link skipped or dropped: still no list rather than an empty one.
    addrs.link("ghost0", 3, ARPHRD_ETHER, kHw1, kUpRunning);
    // An address whose link was dropped must not bring the interface back.
    addrs.inet("ghost0", "10.0.0.1", "255.0.0.0");
    // The same Listed can be filled again only because its list is still null; otherwise the old
    // array would be overwritten and never freed.
    ASSERT_EQ(
        vel_interface_list_from_ifaddrs(addrs.head(), tree.root(), nullptr, &l.list, &l.count),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(l.list, nullptr);
    EXPECT_EQ(l.count, 0u);
}

}  // namespace
