// The client's own channels on the loopback interface: modes, addresses,
// sockets, the checks a received datagram passes, duplicates and sending.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvex/halvex_channels.h"
#include "halvex/halvex_subscription.h"
#include "platform/vel_env.h"
#include "platform/vel_wire.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"

using std::chrono::milliseconds;

namespace {

// Builds a 24-byte head followed by `body` zero bytes, with the multi-byte fields in big-endian
// order. The size field counts head and body together, so message(2, 4) is 28 bytes long and says
// 28. A test that wants a wrong length changes the vector afterwards and leaves the head as it is.
// With the default sender, messages differ in their source only by sequence number, which is what
// the duplicate test relies on.
std::vector<uint8_t> message(uint16_t seq, uint16_t body, uint8_t sender = 7) {
    std::vector<uint8_t> m(24 + body, 0);
    vel_store_be16(m.data(), 0x0042);                        // class
    vel_store_be16(m.data() + 2, static_cast<uint16_t>(24 + body));  // size
    vel_store_be16(m.data() + 4, seq);                       // sequence number
    vel_store_be16(m.data() + 6, 0x0011);                    // process id
    std::memset(m.data() + 8, sender, 8);                    // source device id
    return m;
}

// The peer holds the port only until this function returns, so the number can then be bound by the
// channel under test. It suits initialisers that take a definite port; a test that can use port 0
// reads the chosen port back from the channel.
uint16_t free_port() {
    vek_test::UdpPeer p;
    return p.port();
}

// Fixture with one loopback network, an environment that owns its event loop, and two subscription
// tables of four entries. Tests create the channel set through make, send to it from `peer`, and
// run the loop until the callback has put the expected sequence numbers in `received`.
class Channels : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env), VEL_ERR_SUCCESS);
        env->log = log.log();
        ASSERT_EQ(vel_interface_get_loopback(&interfaces[0]), VEL_ERR_SUCCESS);
        networks.count = 1;
        // The network block and the interface array must describe the same interface: a datagram's
        // interface index is looked up among the networks, and the address here is the one a
        // channel later lists as its own.
        networks.networks[0].interface_index = interfaces[0].index;
        networks.networks[0].link_up = 1;
        networks.networks[0].ip_address = interfaces[0].address.in.addr;
        tx = halvex_client_subscriptions_new(4);
        rx = halvex_client_subscriptions_new(4);
    }
    void TearDown() override {
        // The set goes first because its channels were handed both tables and the environment. The
        // log belongs to the fixture, so the environment's pointer to it is cleared before the
        // environment is deleted.
        halvex_channels_delete(set);
        halvex_client_subscriptions_delete(tx);
        halvex_client_subscriptions_delete(rx);
        env->log = nullptr;
        vel_env_delete(env);
    }

    // Creates the set and returns its channel of the given type. Bit n of the mask stands for type
    // n, so `type` must be one of the mask's bits: 0x02 goes with type 1, 0x08 with type 3, 0x10
    // with type 4. Call it once per test, since TearDown deletes only the set held in `set`.
    halvex_channel* make(uint32_t mask, uint16_t type) {
        set = halvex_channels_new(env, errbuf, interfaces, &networks, mask, 0);
        halvex_channel* c = halvex_channels_get_channel(set, type);
        // The lambda captures nothing, so the fixture travels as the callback's context pointer.
        // Only the sequence number is kept; the tests tell messages apart by it.
        halvex_channel_set_message_callback(c, [](halvex_channel*, const halvex_message_head* m, void* self) {
            static_cast<Channels*>(self)->received.push_back(halvex_message_head_get_seqnum(m));
        }, this);
        return c;
    }

    void send_to(uint16_t port, const std::vector<uint8_t>& bytes) { peer.send_to(port, bytes); }

    // Datagrams reach the callback only while the loop runs, so a test has to wait here before it
    // looks at `received`. The result is false when the limit passes first.
    bool run_until(const std::function<bool()>& cond, milliseconds limit = milliseconds(2000)) {
        return vek_test::run_loop_until(env->event_loop, cond, limit);
    }

    vek_test::LogCapture log;
    vel_env* env = nullptr;
    char errbuf[VEL_ERROR_MESSAGE_SIZE] = {};
    vel_interface interfaces[2] = {};
    // Channels are given the address of this block, not a copy made by the test, so a test can
    // change the networks under a channel that is already running.
    halvex_networks_t networks{};
    halvex_client_subscriptions* tx = nullptr;
    halvex_client_subscriptions* rx = nullptr;
    halvex_channels* set = nullptr;
    vek_test::UdpPeer peer;
    std::vector<uint16_t> received;
};

}  // namespace

// The passive, local and subscribe-only modes have every switch off. The two combo modes send to
// both subscribers and group and differ only in whether they receive multicast.
TEST(ChannelModes, TheTableOfModes) {
    struct Row {
        uint16_t mode;
        uint32_t subscribers, group, multicast_receive, loop;
    } rows[] = {
        {HALVEX_CHANNEL_MODE_PUSH, 1, 0, 0, 1},           {HALVEX_CHANNEL_MODE_PASSIVE_ANYCAST, 0, 0, 0, 0},
        {HALVEX_CHANNEL_MODE_PASSIVE_MULTICAST, 0, 0, 0, 0}, {HALVEX_CHANNEL_MODE_REMOTE_ANYCAST, 1, 0, 0, 1},
        {HALVEX_CHANNEL_MODE_REMOTE_MULTICAST, 0, 1, 1, 1}, {HALVEX_CHANNEL_MODE_MULTICAST_ONLY, 0, 1, 1, 1},
        {HALVEX_CHANNEL_MODE_COMBO_UNICAST_RECV, 1, 1, 0, 1}, {HALVEX_CHANNEL_MODE_COMBO_MULTICAST_RECV, 1, 1, 1, 1},
        {HALVEX_CHANNEL_MODE_LOCAL, 0, 0, 0, 0},           {HALVEX_CHANNEL_MODE_SUBSCRIBE_ONLY, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const halvex_channel_mode_info& i = CHANNEL_MODE_INFO[r.mode];
        // The table is indexed by mode, so each entry must also carry its own index as its mode. A
        // mode inserted in the wrong place would fail here.
        EXPECT_EQ(i.mode, r.mode);
        EXPECT_EQ(i.send_to_subscribers, r.subscribers) << r.mode;
        EXPECT_EQ(i.send_to_multicast_group, r.group) << r.mode;
        EXPECT_EQ(i.multicast_receive, r.multicast_receive) << r.mode;
        EXPECT_EQ(i.use_event_loop, r.loop) << r.mode;
    }
}

TEST_F(Channels, ASetHasOneEnabledChannelPerMaskBit) {
    // 0xA2 is binary 1010 0010, which has bits 1, 5 and 7 set. Those three types get a channel and
    // the others yield null.
    make(0xA2, 1);
    for (uint16_t t = 0; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        halvex_channel* c = halvex_channels_get_channel(set, t);
        bool wanted = t == 1 || t == 5 || t == 7;
        ASSERT_EQ(c != nullptr, wanted) << t;
        if (c != nullptr) {
            EXPECT_TRUE(halvex_channel_is_enabled(c));
            // Enabled and active are separate states: the set enables its channels at once, but
            // they stay inactive until an initialiser has opened a socket.
            EXPECT_FALSE(halvex_channel_is_active(c));
        }
    }
    EXPECT_TRUE(halvex_channels_is_validating_interface_index(set));
    halvex_channels_set_channel_enabled(set, 5, false);
    EXPECT_FALSE(halvex_channel_is_enabled(halvex_channels_get_channel(set, 5)));
    // A channel made outside a set starts disabled, unlike those a set creates. It belongs to the
    // test, which must delete it itself.
    halvex_channel* alone = halvex_channel_new(3, env, interfaces, &networks);
    ASSERT_NE(alone, nullptr);
    EXPECT_FALSE(halvex_channel_is_enabled(alone));
    halvex_channel_delete(alone);
}

TEST_F(Channels, ARemoteAnycastChannelOnPortZeroListsThePortTheSystemChose) {
    halvex_channel* c = make(0x02, 1);
    ASSERT_EQ(halvex_channel_initialise_remote_unicast(c, 0, tx, rx), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_channel_get_mode(c), HALVEX_CHANNEL_MODE_REMOTE_ANYCAST);
    uint16_t port = halvex_channel_get_unicast_port(c);
    EXPECT_NE(port, 0);
    // The fixture has one network, so one address is listed, and bit 0 of the mask marks it valid.
    // Its port must be the one actually bound, not the 0 that was asked for, or other devices
    // could not reach the channel.
    const halvex_endpoint_addresses* a = halvex_channel_get_unicast_addresses(c);
    ASSERT_EQ(a->count, 1);
    EXPECT_EQ(a->valid_mask, 1);
    EXPECT_EQ(a->addresses[0].port, port);
    EXPECT_EQ(a->addresses[0].ipv4, interfaces[0].address.in.addr);
    EXPECT_TRUE(halvex_channel_is_active(c));
}

TEST_F(Channels, ReceivedDatagramsAreCheckedMappedAndFreedOfDuplicates) {
    halvex_channel* c = make(0x02, 1);
    ASSERT_EQ(halvex_channel_initialise_remote_unicast(c, 0, tx, rx), VEL_ERR_SUCCESS);
    uint16_t port = halvex_channel_get_unicast_port(c);
    // One byte less than a head, so its fields cannot be read and the length check has to come
    // before them.
    std::vector<uint8_t> short_one(23, 0);
    send_to(port, short_one);
    // The head says 24 + 4 = 28 bytes while 29 are sent.
    std::vector<uint8_t> wrong_length = message(1, 4);
    wrong_length.push_back(0);
    send_to(port, wrong_length);
    send_to(port, message(2, 4));
    send_to(port, message(2, 4));  // a copy
    // A head without a body is the shortest valid message. Being sent last, it also shows when the
    // earlier datagrams have been dealt with: had the copy of 2 got through, received[1] would be
    // 2 and not 3.
    send_to(port, message(3, 0));
    ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], 2);
    EXPECT_EQ(received[1], 3);
    EXPECT_TRUE(log.has("size 23 < halvex message head size 24"));
    EXPECT_TRUE(log.has("size 29 != expected size 28"));
    EXPECT_TRUE(log.has("finished (duplicate message)"));
    // The loopback interface is not a network of the block: it maps to network 0 all the same.
    networks.networks[0].interface_index = 999;
    send_to(port, message(4, 0));
    ASSERT_TRUE(run_until([&] { return received.size() == 3; }));
    EXPECT_TRUE(log.has("mapping localhost index"));
    // A disabled channel drops what it receives.
    halvex_channel_set_enabled(c, false);
    send_to(port, message(5, 0));
    // The condition is never true, so the loop runs for the full 100 ms. A dropped message leaves
    // nothing to wait for, and the datagram needs time to arrive before the count means anything.
    vek_test::run_loop_until(env->event_loop, [] { return false; }, milliseconds(100));
    EXPECT_EQ(received.size(), 3u);
}

// Longer than the receive buffer: what arrives is cut to it, and its head
// says just that length. Both receive paths, the event loop's and the
// owner's, drop it and take the next one.
TEST_F(Channels, ADatagramLongerThanTheBufferIsDroppedEvenWhenItsHeadMatchesTheCut) {
    // The body of 1448 bytes makes the head say 1472, and growing the vector to 1500 leaves that
    // field alone. Cut to 1472 bytes, the datagram agrees with its head, so comparing the two
    // lengths would accept it; the receiver has to notice the cut itself.
    std::vector<uint8_t> longer = message(1, 1472 - 24);  // head: size 1472
    longer.resize(1500, 0);
    halvex_channel* c = make(0x02, 1);
    ASSERT_EQ(halvex_channel_initialise_remote_unicast(c, 0, tx, rx), VEL_ERR_SUCCESS);
    send_to(halvex_channel_get_unicast_port(c), longer);
    send_to(halvex_channel_get_unicast_port(c), message(2, 0));
    ASSERT_TRUE(run_until([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<uint16_t>{2});
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, "received invalid message: size over 1472 != expected size 1472"));

    // Second half: an environment without an event loop, so the datagrams are read by
    // halvex_channels_process. It writes to the same log capture.
    vel_env* bare = nullptr;
    ASSERT_EQ(vel_env_new(0, &bare), VEL_ERR_SUCCESS);
    bare->log = log.log();
    halvex_channels* s = halvex_channels_new(bare, errbuf, interfaces, &networks, 0x02, 0);
    halvex_channel* owned = halvex_channels_get_channel(s, 1);
    std::vector<uint16_t> delivered;
    halvex_channel_set_message_callback(owned, [](halvex_channel*, const halvex_message_head* m, void* out) {
        static_cast<std::vector<uint16_t>*>(out)->push_back(halvex_message_head_get_seqnum(m));
    }, &delivered);
    ASSERT_EQ(halvex_channel_initialise_remote_unicast(owned, 0, tx, rx), VEL_ERR_SUCCESS);
    // The first half logged the same text, so the log is emptied to make the last check depend on
    // this receive path alone.
    log.clear();
    send_to(halvex_channel_get_unicast_port(owned), longer);
    send_to(halvex_channel_get_unicast_port(owned), message(3, 0));
    EXPECT_TRUE(vek_test::wait_until([&] {
        // A pass that drops a datagram, or finds none, still returns success; a bad message is not
        // an error for the owner.
        EXPECT_EQ(halvex_channels_process(s), VEL_ERR_SUCCESS);
        return !delivered.empty();
    }, milliseconds(2000)));
    EXPECT_EQ(delivered, std::vector<uint16_t>{3});
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, "received invalid message: size over 1472 != expected size 1472"));
    halvex_channels_delete(s);
    bare->log = nullptr;
    vel_env_delete(bare);
}

TEST_F(Channels, WithoutALoopTheOwnerProcessesTheChannels) {
    vel_env* bare = nullptr;
    ASSERT_EQ(vel_env_new(0, &bare), VEL_ERR_SUCCESS);
    halvex_channels* s = halvex_channels_new(bare, errbuf, interfaces, &networks, 0x02, 0);
    halvex_channel* c = halvex_channels_get_channel(s, 1);
    int delivered = 0;
    halvex_channel_set_message_callback(c, [](halvex_channel*, const halvex_message_head*, void* n) {
        ++*static_cast<int*>(n);
    }, &delivered);
    ASSERT_EQ(halvex_channel_initialise_remote_unicast(c, 0, tx, rx), VEL_ERR_SUCCESS);
    halvex_channel_set_max_packets_per_process(c, 2);
    // The sequence numbers differ so that the duplicate check does not swallow any of the three.
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        send_to(halvex_channel_get_unicast_port(c), message(seq, 0));
    }
    // At most two a pass: one busy socket cannot hold its owner.
    ASSERT_TRUE(vek_test::wait_until([&] { return vel_socket_wait_for_read(halvex_channel_get_socket(c), nullptr) == VEL_ERR_SUCCESS; },
                                     milliseconds(2000)));
    ASSERT_EQ(halvex_channels_process(s), VEL_ERR_SUCCESS);
    // The limit is an upper bound: fewer than two may have arrived when the pass runs. What it
    // leaves behind stays in the socket for the passes below, which bring the total to three.
    EXPECT_LE(delivered, 2);
    ASSERT_TRUE(vek_test::wait_until([&] {
        EXPECT_EQ(halvex_channels_process(s), VEL_ERR_SUCCESS);
        return delivered == 3;
    }, milliseconds(2000)));
    vel_fdset fds{};
    // An owner without a loop can wait on these sockets and then call halvex_channels_process.
    halvex_channels_get_sockets(s, &fds);
    EXPECT_TRUE(vel_fdset_isset(&fds, halvex_channel_get_socket(c)));
    halvex_channels_delete(s);
    vel_env_delete(bare);
}

TEST_F(Channels, SendingGoesToEveryMeteringSubscriberOnEachNetwork) {
    halvex_channel* c = make(0x02, 1);
    ASSERT_EQ(halvex_channel_initialise_remote_unicast(c, 0, tx, rx), VEL_ERR_SUCCESS);
    vek_test::UdpPeer listener;
    halvex_client_tx_key key{1, {{1, 2, 3, 4, 5, 6, 7, 8}}, 9, 0};
    halvex_client_subscription* s = nullptr;
    // The channel was given the table when it was initialised, so a subscriber added afterwards is
    // still reached. The record returned in `s` points into that table and is filled in place.
    ASSERT_EQ(halvex_client_subscriptions_add_tx_subscription(tx, &key, 0x0011, &s), VEL_ERR_SUCCESS);
    halvex_endpoint_addresses a{};
    a.count = 1;
    a.valid_mask = 1;
    a.addresses[0].ipv4 = interfaces[0].address.in.addr;
    a.addresses[0].port = listener.port();
    halvex_client_subscription_set_addresses(s, &a);
    // Socket addresses are built from the valid endpoint addresses, so this follows the setter,
    // and valid_mask must have the entry's bit set.
    halvex_client_subscription_update_sockaddrs(s);
    std::vector<uint8_t> m = message(0, 2);
    auto* head = reinterpret_cast<halvex_message_head*>(m.data());
    halvex_channel_prepare_message(c, head);
    EXPECT_EQ(halvex_message_head_get_seqnum(head), 0);  // the counter starts at 0
    ASSERT_EQ(halvex_channel_send_message(c, head), VEL_ERR_SUCCESS);
    vek_test::Bytes got = listener.receive();
    ASSERT_EQ(got.size(), 26u);
    halvex_channel_prepare_message(c, head);
    EXPECT_EQ(halvex_message_head_get_seqnum(head), 1);

    // Nothing goes out from a disabled channel or without networks.
    halvex_channel_set_enabled(c, false);
    // Sending still returns success here, so the result does not tell a caller whether anything
    // went out. The channel is enabled again before the next send so that only the empty network
    // block can hold that one back.
    EXPECT_EQ(halvex_channel_send_message(c, head), VEL_ERR_SUCCESS);
    halvex_channel_set_enabled(c, true);
    networks.count = 0;
    EXPECT_EQ(halvex_channel_send_message(c, head), VEL_ERR_SUCCESS);
    EXPECT_TRUE(listener.wait(vel_utime{0, 100000}).empty());
}

TEST_F(Channels, APushChannelSendsToGivenAddressesOrLoopsBack) {
    halvex_channel* c = make(0x08, 3);
    ASSERT_EQ(halvex_channel_initialise_push(c, free_port()), VEL_ERR_SUCCESS);
    std::vector<uint8_t> m = message(6, 0);
    auto* head = reinterpret_cast<const halvex_message_head*>(m.data());
    // Starts with bits set to prove that the call overwrites it. Afterwards bit i says that
    // address i was sent to, so looping back gives 0.
    uint16_t mask = 0xFF;
    ASSERT_EQ(halvex_channel_send_message_to(c, head, nullptr, &mask), VEL_ERR_SUCCESS);
    EXPECT_EQ(mask, 0);
    ASSERT_EQ(received.size(), 1u);  // handed straight to its own callback
    vek_test::UdpPeer listener;
    halvex_endpoint_addresses a{};
    a.count = 2;
    a.valid_mask = 0x3;
    a.addresses[0].ipv4 = interfaces[0].address.in.addr;
    a.addresses[0].port = listener.port();
    a.addresses[1].ipv4 = interfaces[0].address.in.addr;
    a.addresses[1].port = 0;  // no port: skipped
    ASSERT_EQ(halvex_channel_send_message_to(c, head, &a, &mask), VEL_ERR_SUCCESS);
    // Both addresses are marked valid, but only the first has a port, so bit 0 alone is set and
    // the call still succeeds.
    EXPECT_EQ(mask, 0x1);
    EXPECT_EQ(listener.receive().size(), 24u);

    halvex_channel* anycast = halvex_channel_new(1, env, interfaces, &networks);
    // In local mode there is no sending to given addresses and no looping back either: the call is
    // refused with INVALIDSTATE.
    ASSERT_EQ(halvex_channel_initialise_local(anycast), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_channel_send_message_to(anycast, head, nullptr, &mask), VEL_ERR_INVALIDSTATE);
    halvex_channel_delete(anycast);
}

TEST_F(Channels, AComboChannelBindsTheGroupPortAndTheUnicastPortApart) {
    halvex_channel* c = make(0x08, 3);
    uint16_t unicast = free_port();
    uint16_t multicast = free_port();
    uint32_t group = 0;
    vel_inet_aton("239.255.77.1", &group);
    ASSERT_EQ(halvex_channel_initialise_combo_unicast_recv(c, unicast, multicast, group, tx, rx), VEL_ERR_SUCCESS);
    vel_sockaddr normal{}, alternate{};
    ASSERT_EQ(vel_socket_get_name(halvex_channel_get_socket(c), &normal), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_socket_get_name(halvex_channel_get_alternate_socket(c), &alternate), VEL_ERR_SUCCESS);
    // The normal socket is bound to the group address itself and the alternate one to any address
    // (0), each with its own port. Both sides of the comparison are in network byte order, so no
    // conversion is needed.
    EXPECT_EQ(normal.in.addr, group);
    EXPECT_EQ(vel_sockaddr_port(&normal), multicast);
    EXPECT_EQ(alternate.in.addr, 0u);
    EXPECT_EQ(vel_sockaddr_port(&alternate), unicast);
    // Unicast arrives on the alternate socket; a unicast mode keeps it.
    send_to(unicast, message(8, 0));
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    ASSERT_EQ(halvex_channel_terminate(c), VEL_ERR_SUCCESS);
    EXPECT_FALSE(halvex_channel_is_active(c));
}

TEST_F(Channels, InitialisersWithoutSocketsSetTheirAddressesOnly) {
    halvex_channel* c = make(0x10, 4);
    // No socket is bound, so a fixed port number cannot clash with one in use. For the same reason
    // one channel can go through all four initialisers without being terminated in between.
    ASSERT_EQ(halvex_channel_initialise_passive_anycast(c, 4000), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_channel_get_unicast_addresses(c)->addresses[0].port, 4000);
    EXPECT_FALSE(halvex_channel_is_active(c));
    ASSERT_EQ(halvex_channel_initialise_subscribe_only(c, 4001), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_channel_get_mode(c), HALVEX_CHANNEL_MODE_SUBSCRIBE_ONLY);
    ASSERT_EQ(halvex_channel_initialise_local(c), VEL_ERR_SUCCESS);
    // Local mode has no address to offer, so the entry left by the earlier initialisers must be
    // gone.
    EXPECT_EQ(halvex_channel_get_unicast_addresses(c)->count, 0);
    ASSERT_EQ(halvex_channel_initialise_passive_multicast(c), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_channel_get_mode(c), HALVEX_CHANNEL_MODE_PASSIVE_MULTICAST);
    EXPECT_FALSE(halvex_channel_is_active(c));
}
