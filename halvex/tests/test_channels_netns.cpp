// Multicast channels on real interfaces, in a network namespace of the
// test's own: two veth links stand for the two networks of a device. A
// message sent on both networks' transmit sockets is looped back by the
// kernel as if it had arrived on each, which is what a receiver on two
// networks sees of a sender on both.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "halvex/halvex_channels.h"
#include "platform/vel_env.h"
#include "platform/vel_wire.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_wait.h"

namespace {

using std::chrono::milliseconds;
using vek_test::Failures;
using vek_test::ip;
using vek_test::ip_command;

// Both devices' serial channels bind this port, and the plain sockets in the tests below aim at
// it.
constexpr uint16_t kSerialPort = HALVEX_SERIAL_CHANNEL_PORT;

// One side of the test: a channel set on the namespace's two networks.
struct Device {
    // The one letter fills the device id both in the set's instance id and in the message head, so
    // two devices in one process differ by id alone. The interfaces are looked up by name, so hx0
    // and hx1 must exist before a Device is built; enter() sees to that.
    Device(vel_env* env, char id, int loopback) {
        for (int i = 0; i < 2; ++i) {
            const char* name = i == 0 ? "hx0" : "hx1";
            vek_test::namespace_interface_by_index(&interfaces[i], if_nametoindex(name));
            // A received datagram is matched to a network by this index, which is why a later test
            // overwrites it to stand for a foreign network.
            networks.networks[i].interface_index = interfaces[i].index;
            networks.networks[i].link_up = 1;
            networks.networks[i].ip_address = interfaces[i].address.in.addr;
        }
        networks.count = 2;
        // The set works on this object's own arrays: tests change them afterwards and the set sees
        // the change. A Device must therefore stay where it was built. The mask has one bit for
        // each channel type, so just the serial channel is asked for here.
        set = halvex_channels_new(env, errbuf, interfaces, &networks, 1u << HALVEX_CHANNEL_TYPE_SERIAL, loopback);
        pelix_instance_id me{};
        std::memset(me.device_id.data, id, sizeof me.device_id.data);
        me.instance = 1;
        halvex_channels_set_instance_id(set, &me);
        serial = halvex_channels_get_channel(set, HALVEX_CHANNEL_TYPE_SERIAL);
        // The lambda captures nothing, so it can serve as a plain function pointer, and the Device
        // travels as the user pointer instead.
        halvex_channel_set_message_callback(serial, [](halvex_channel*, const halvex_message_head* m, void* self) {
            static_cast<Device*>(self)->received.push_back(halvex_message_head_get_seqnum(m));
        }, this);
        // Fields not written below stay zero. Numbers in the head are big-endian, so the size of
        // 28 is stored as the bytes 00 1C.
        std::memset(message, 0, sizeof message);
        vel_store_be16(message + 2, sizeof message);  // size
        std::memset(message + 8, id, 8);              // source device id
        vel_store_be16(message + 6, 1);               // process id
    }
    // The body runs before the members are destroyed, so the set goes while the arrays it uses
    // still exist.
    ~Device() { halvex_channels_delete(set); }

    // Sets up the receiving side on the group's port. The transmit sockets come from
    // halvex_channels_initialise, which a sender needs as well before send().
    vel_error_t open() {
        uint32_t group = 0;
        vel_inet_aton(HALVEX_SERIAL_CHANNEL_GROUP, &group);
        return halvex_channel_initialise_remote_multicast(serial, kSerialPort, group);
    }
    // The same buffer is prepared anew on each call, which numbers the message: the second one a
    // device sends carries sequence number 1.
    vel_error_t send() {
        auto* head = reinterpret_cast<halvex_message_head*>(message);
        halvex_channel_prepare_message(serial, head);
        return halvex_channel_send_message(serial, head);
    }

    char errbuf[VEL_ERROR_MESSAGE_SIZE] = {};
    vel_interface interfaces[2] = {};
    halvex_networks_t networks{};
    halvex_channels* set = nullptr;
    halvex_channel* serial = nullptr;
    uint8_t message[28];
    // Sequence numbers in order of delivery; a message the channel drops leaves no entry.
    std::vector<uint16_t> received;
};

// SetUp() decides whether the test can run at all, enter() builds the two networks, and
// run_in_namespace() then runs the test's body, which reports through Failures.
class ChannelsInNamespace : public vek_test::ChildNamespace {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "creating a network namespace needs root";
        }
        if (ip_command() == nullptr) {
            GTEST_SKIP() << "iproute2's ip command is not installed";
        }
    }

    // The namespace must be left before the first ip command; otherwise the links would be made
    // among the host's own interfaces.
    bool enter(Failures* f) override {
        if (unshare(CLONE_NEWNET) != 0) {
            f->add(__LINE__, "unshare(CLONE_NEWNET) refused");
            return false;
        }
        // A new network namespace starts with its loopback interface down.
        bool ok = ip({"link", "set", "lo", "up"});
        for (const char* pair : {"hx0", "hx1"}) {
            std::string peer = std::string(pair) + "p";
            std::string address = pair[2] == '0' ? "10.88.0.1/24" : "10.88.1.1/24";
            // After one failure the remaining commands are skipped. The peer is brought up too,
            // because a veth end has no carrier until both ends are up.
            ok = ok && ip({"link", "add", pair, "type", "veth", "peer", "name", peer}) &&
                 ip({"addr", "add", address, "dev", pair}) && ip({"link", "set", pair, "up"}) &&
                 ip({"link", "set", peer, "up"});
        }
        if (!ok) {
            f->add(__LINE__, "could not make the veth links");
        }
        return ok;
    }

    // A loop, its environment and a log, in the child.
    struct Rig {
        Rig() {
            vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env);
            env->log = log.log();
        }
        // The log belongs to the capture, a member that outlives this body, so the environment
        // lets go of it before being deleted.
        ~Rig() {
            env->log = nullptr;
            vel_env_delete(env);
        }
        bool run_until(const std::function<bool()>& cond, milliseconds limit = milliseconds(2000)) {
            return vek_test::run_loop_until(env->event_loop, cond, limit);
        }
        // The condition is never met, so the loop runs for the whole span. It gives messages that
        // should not arrive the time to do so.
        void run_for(milliseconds span) {
            vek_test::run_loop_until(env->event_loop, [] { return false; }, span);
        }
        vek_test::LogCapture log;
        vel_env* env = nullptr;
    };
};

TEST_F(ChannelsInNamespace, ASerialChannelJoinsItsGroupOnEveryNetworkAndDropsTheSecondCopy) {
    run_in_namespace([](Failures& f) {
        // Declared first and so destroyed last: the devices' sets use its environment until they
        // are deleted.
        Rig rig;
        Device receiver(rig.env, 'r', 0);
        Device sender(rig.env, 's', 1);  // loops its multicast back to this host
        NS_CHECK_EQ(f, receiver.open(), VEL_ERR_SUCCESS);
        NS_CHECK_EQ(f, sender.open(), VEL_ERR_SUCCESS);
        vel_sockaddr bound{};
        vel_socket_get_name(halvex_channel_get_socket(receiver.serial), &bound);
        NS_CHECK_EQ(f, bound.in.addr, 0u);  // any address
        NS_CHECK_EQ(f, vel_sockaddr_port(&bound), kSerialPort);
        NS_CHECK(f, rig.log.count("Added multicast membership") >= 4);  // two devices, two networks each
        // One transmit socket is set up for each network, hence the two log lines expected next.
        NS_CHECK_EQ(f, halvex_channels_initialise(sender.set), VEL_ERR_SUCCESS);
        NS_CHECK(f, rig.log.count("Set multicast interface for tx multicast socket on network") == 2);

        NS_CHECK_EQ(f, sender.send(), VEL_ERR_SUCCESS);  // out on both networks
        // The duplicate is logged once the second copy has come in, so waiting for it covers both
        // copies; the extra 100 ms lets further ones show up before the count is checked.
        NS_CHECK(f, rig.run_until([&] { return rig.log.has("finished (duplicate message)"); }));
        rig.run_for(milliseconds(100));
        NS_CHECK_EQ(f, receiver.received.size(), size_t{1});
        NS_CHECK(f, sender.received.empty());  // its own messages, looped back, are dropped
        NS_CHECK(f, rig.log.has("recv'ed message from self, ignoring"));

        // New transmit sockets get their interface again, and messages go out again.
        halvex_channels_terminate(sender.set);
        NS_CHECK_EQ(f, halvex_channels_initialise(sender.set), VEL_ERR_SUCCESS);
        // The log keeps its earlier lines: two from the first initialisation and two from this
        // one.
        NS_CHECK(f, rig.log.count("Set multicast interface for tx multicast socket on network") == 4);
        NS_CHECK_EQ(f, sender.send(), VEL_ERR_SUCCESS);
        NS_CHECK(f, rig.run_until([&] { return receiver.received.size() == 2; }));
        // Keeps the index in range when the wait above ran out.
        if (receiver.received.size() == 2) {
            NS_CHECK_EQ(f, receiver.received[1], uint16_t{1});
        }
    });
}

// A plain socket plays the outside sender, and each datagram is dropped for a reason of its own,
// told apart by its log line.
TEST_F(ChannelsInNamespace, UnicastOnAMulticastChannelAndForeignNetworksAreDropped) {
    run_in_namespace([](Failures& f) {
        Rig rig;
        Device receiver(rig.env, 'r', 0);
        NS_CHECK_EQ(f, receiver.open(), VEL_ERR_SUCCESS);
        vel_socket_t s = VEL_SOCKET_INVALID;
        NS_CHECK_EQ(f, vel_socket_init_datagram(&s, VEL_AF_INET), VEL_ERR_SUCCESS);
        vel_sockaddr to{};
        // This is the receiver's own address on hx0. Its socket is bound to any address, so the
        // datagram does arrive and it is the channel that has to turn it away.
        vel_sockaddr_init(&to, VEL_AF_INET, "10.88.0.1", kSerialPort);
        size_t n = sizeof receiver.message;
        NS_CHECK_EQ(f, vel_socket_sendto(s, receiver.message, &n, &to), VEL_ERR_SUCCESS);
        NS_CHECK(f, rig.run_until([&] { return rig.log.has("ignoring unexpected unicast message"); }));
        // A network the receiver does not know of: its interface index maps to none.
        receiver.networks.networks[1].interface_index = 999;
        // Sent out of hx1 and looped back, the datagram arrives with hx1's index, which no entry
        // of the network list holds any more.
        vel_socket_set_multicast_interface(s, &receiver.interfaces[1]);
        vel_socket_set_multicast_loopback(s, 1);
        vel_sockaddr group{};
        vel_sockaddr_init(&group, VEL_AF_INET, HALVEX_SERIAL_CHANNEL_GROUP, kSerialPort);
        n = sizeof receiver.message;
        NS_CHECK_EQ(f, vel_socket_sendto(s, receiver.message, &n, &group), VEL_ERR_SUCCESS);
        NS_CHECK(f, rig.run_until([&] { return rig.log.has("error finding network id for interface index"); }));
        NS_CHECK(f, receiver.received.empty());
        vel_socket_close(&s);
    });
}

// The reverse of the serial case: a channel set up for unicast must refuse a datagram that was
// sent to a group.
TEST_F(ChannelsInNamespace, AMeteringChannelDropsMulticast) {
    run_in_namespace([](Failures& f) {
        Rig rig;
        Device receiver(rig.env, 'r', 0);
        // This second set borrows the receiver's arrays and error buffer, so it is deleted before
        // the receiver goes out of scope.
        halvex_channels* set = halvex_channels_new(rig.env, receiver.errbuf, receiver.interfaces, &receiver.networks,
                                                   1u << HALVEX_CHANNEL_TYPE_METERING, 0);
        halvex_channel* metering = halvex_channels_get_channel(set, HALVEX_CHANNEL_TYPE_METERING);
        // Port 0 leaves the choice to the system, so the port is read back before anything can be
        // sent to it.
        NS_CHECK_EQ(f, halvex_channel_initialise_remote_unicast(metering, 0, nullptr, nullptr), VEL_ERR_SUCCESS);
        uint16_t port = halvex_channel_get_unicast_port(metering);
        // Some socket of the host has joined the group: its datagrams reach the metering socket too.
        uint32_t group = 0;
        vel_inet_aton("239.1.2.3", &group);
        vel_socket_t member = VEL_SOCKET_INVALID;
        NS_CHECK_EQ(f, vel_socket_init_datagram(&member, VEL_AF_INET), VEL_ERR_SUCCESS);
        // The join is on hx0, the interface the datagram is sent from below; it is kept until the
        // drop has been seen.
        NS_CHECK_EQ(f, vel_socket_add_membership(member, group, &receiver.interfaces[0]), VEL_ERR_SUCCESS);
        vel_socket_t s = VEL_SOCKET_INVALID;
        NS_CHECK_EQ(f, vel_socket_init_datagram(&s, VEL_AF_INET), VEL_ERR_SUCCESS);
        vel_socket_set_multicast_interface(s, &receiver.interfaces[0]);
        vel_socket_set_multicast_loopback(s, 1);
        vel_sockaddr to{};
        vel_sockaddr_init_inet(&to, group, port);
        size_t n = sizeof receiver.message;
        NS_CHECK_EQ(f, vel_socket_sendto(s, receiver.message, &n, &to), VEL_ERR_SUCCESS);
        NS_CHECK(f, rig.run_until([&] { return rig.log.has("ignoring unexpected multicast message"); }));
        vel_socket_close(&s);
        vel_socket_close(&member);
        halvex_channels_delete(set);
    });
}

TEST_F(ChannelsInNamespace, AfterTheLinkComesBackTheJoinIsTriedAgain) {
    run_in_namespace([](Failures& f) {
        Rig rig;
        Device receiver(rig.env, 'r', 0);
        NS_CHECK_EQ(f, receiver.open(), VEL_ERR_SUCCESS);
        size_t joined = rig.log.count("Added multicast membership");
        // Only the field says the link is down. The real interface stays up, so the kernel keeps
        // the membership while the channel forgets it.
        receiver.interfaces[0].up = 0;
        halvex_channels_on_address_change(receiver.set);
        NS_CHECK(f, rig.log.has("link=down"));
        receiver.interfaces[0].up = 1;
        halvex_channels_on_address_change(receiver.set);
        // The old membership was forgotten, not dropped: the system still has it.
        NS_CHECK(f, rig.log.has(VEL_LOGLEVEL_NOTICE, "Error adding multicast membership"));
        // The kernel refuses to join the same group on the same interface twice, so no new success
        // is logged.
        NS_CHECK_EQ(f, rig.log.count("Added multicast membership"), joined);
        // Nothing about the link changed since the last call; the failed join alone is reason
        // enough for another attempt.
        halvex_channels_on_address_change(receiver.set);
        NS_CHECK(f, rig.log.count("Error adding multicast membership") >= 2);  // tried again
    });
}

}  // namespace
