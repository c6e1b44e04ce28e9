// The proxy's local clients over its real unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "garvel_pdp/device/gp_scheduler.h"
#include "garvel_pdp/device/tests/proxy_rig.h"

using namespace proxy_test;
using vek_test::hex;

namespace {

// The slot a client holds, or -1.
int slot_of(const ProxyRig& rig, const LocalClient& c) {
    // Clients are found by the path of their socket, so one that has moved to another path counts
    // as a different client here. Free slots are passed over, and the null test comes before the
    // comparison because a std::string cannot be compared with a null pointer.
    for (uint32_t i = 0; i < GP_CLIENTS_SLOTS; ++i) {
        gp_client_info info{};
        if (gp_clients_handler_get_client(garvel_proxy_get_clients_handler(rig.proxy), i, &info) ==
                VEL_ERR_SUCCESS &&
            info.state != GP_CLIENT_FREE && vel_sockaddr_unix_path(&info.address) != nullptr &&
            c.path() == vel_sockaddr_unix_path(&info.address)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

gp_client_info slot_info(const ProxyRig& rig, int index) {
    // A copy of the slot at this moment. Tests that wait for a change call the function again in
    // each round.
    gp_client_info info{};
    EXPECT_EQ(gp_clients_handler_get_client(garvel_proxy_get_clients_handler(rig.proxy),
                                            static_cast<uint32_t>(index), &info),
              VEL_ERR_SUCCESS);
    return info;
}

class ClientsHandler : public ::testing::Test {
  protected:
    // The proxy is made but not run, and no manager address is set: local clients are already
    // served in this state.
    void SetUp() override { ASSERT_EQ(rig_.make(), VEL_ERR_SUCCESS); }
    // Sends the hello from a new client and returns the answer.
    pdp_device_internal_hello_response_info ask(std::unique_ptr<LocalClient>& c,
                                                const std::string& name, const Bytes& hello) {
        // The client goes to the caller, who has to keep it. Were it destroyed here, its socket
        // would close and the proxy would drop the slot at its next send.
        c = rig_.client(name);
        EXPECT_TRUE(c->send(hello));
        auto answer = rig_.receive(*c);
        if (!answer) {
            ADD_FAILURE() << name << ": no answer";
            return {};
        }
        return hello_response(*answer);
    }

    // No PSAP, the enrolment file written, and the default list of users.
    ProxyRig rig_{ProxyRig::Options{false, true, {}}};
};

// The rows are one sequence against one proxy, not independent cases. The fifth static client is
// refused because components 3, 5, 6 and 7 were taken by the rows before it, and the last row gets
// id 40 because the row before took the block from 32.
TEST_F(ClientsHandler, HelloAnswers) {
    struct Case {
        const char* what;
        Bytes hello;
        uint16_t status;
        // This and count are compared only where status is 0; the refused rows leave them 0.
        uint16_t component;  // status 0
        uint16_t count;
    };
    const Case cases[] = {
        {"request id 0",
         hex("0008 0001 1000 82 00"           // link infrastructure, requests
             "0020 2EFF 0004 0014 0000 0000"  // hello, request id 0
             "00000000 00000003 00000000 0005 0000 0000 0000"),
         PDP_HELLO_STATUS_NO_REQUEST_ID, 0, 0},
        {"component 9", LocalClient::static_hello(1, 9), PDP_HELLO_STATUS_INVALID, 0, 0},
        {"component 2, the manager's side", LocalClient::static_hello(1, 2),
         PDP_HELLO_STATUS_INVALID, 0, 0},
        {"component 3", LocalClient::static_hello(1, 3), 0, 3, 0},
        {"component 5", LocalClient::static_hello(1, 5), 0, 5, 0},
        {"component 6", LocalClient::static_hello(1, 6), 0, 6, 0},
        {"component 7", LocalClient::static_hello(1, 7), 0, 7, 0},
        {"a fifth static client", LocalClient::static_hello(1, 8), PDP_HELLO_STATUS_NO_SLOT, 0, 0},
        {"a dynamic client without name",
         hex("0008 0001 1000 82 00"
             "0020 2EFF 0004 0014 0001 0000"
             "00000001 00000003 00000001"  // count only; dynamic
             "0000 0004 0000 0000"),
         PDP_HELLO_STATUS_INVALID, 0, 0},
        {"9 dynamic ids", LocalClient::dynamic_hello(1, 9, "nine"), PDP_HELLO_STATUS_INVALID, 0, 0},
        {"8 dynamic ids", LocalClient::dynamic_hello(1, 8, "eight"), 0, 32, 8},
        {"1 dynamic id", LocalClient::dynamic_hello(1, 1, "one"), 0, 40, 1},
    };
    std::vector<std::unique_ptr<LocalClient>> clients;
    int n = 0;
    for (const Case& c : cases) {
        std::unique_ptr<LocalClient> client;
        auto answer = ask(client, "client" + std::to_string(n++), c.hello);
        EXPECT_EQ(answer.status, c.status) << c.what;
        // A refused hello is checked by its status alone. For accepted ones a count of 0 marks the
        // static rows, which expect no keep-alive period, while dynamic clients are told 7000 ms.
        if (c.status == 0) {
            EXPECT_EQ(answer.component_id, c.component) << c.what;
            EXPECT_EQ(answer.dynamic_id_count, c.count) << c.what;
            EXPECT_EQ(answer.dynamic, c.count != 0 ? 1u : 0u) << c.what;
            EXPECT_EQ(answer.keepalive_period_ms, c.count != 0 ? 7000 : 0) << c.what;
        }
        clients.push_back(std::move(client));  // every client stays registered
    }
    // Bits 3, 5, 6 and 7, which is 0x08 + 0x20 + 0x40 + 0x80 = 0xE8. The two dynamic clients are
    // registered as well but add no bit.
    EXPECT_EQ(
        gp_clients_handler_get_local_connection_flags(garvel_proxy_get_clients_handler(rig_.proxy)),
        (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7));
    // The same four bits together with 0x12, that is bits 1 and 4, which are set although no
    // client here registered for them.
    EXPECT_EQ(garvel_proxy_get_component_connections(rig_.proxy), 0x12u | 0xE8u);
}

TEST_F(ClientsHandler, DynamicIdsStepBy8AndWrapPastRangesInUse) {
    std::unique_ptr<LocalClient> keeper;
    // Takes ids 32 to 39 and stays, so that the search has a block in use to pass when it wraps.
    ASSERT_EQ(ask(keeper, "keeper", LocalClient::dynamic_hello(1, 8, "keeper")).component_id, 32);
    // Clients that come and go: each takes the next block, and a send to a
    // client whose socket is gone frees its slot.
    std::vector<uint16_t> firsts;
    // 28 rounds: the blocks from 40 to 248 in steps of 8 are 27, and one more shows the wrap.
    for (int i = 0; i < 28; ++i) {
        std::unique_ptr<LocalClient> c;
        firsts.push_back(
            ask(c, "transient", LocalClient::dynamic_hello(1, 8, "transient")).component_id);
        // Closing the socket tells the proxy nothing. The update below makes it send to every
        // dynamic client, and the failing send is what reveals that this one has gone.
        c.reset();
        garvel_proxy_update_clients(rig_.proxy, GARVEL_UPDATE_DYNAMIC);
        // Waits until the keeper is the only dynamic client left; otherwise the next round would
        // meet the slot of this one still in use.
        ASSERT_TRUE(rig_.run_until([&] {
            return gp_clients_handler_get_dynamic_slots_in_use(
                       garvel_proxy_get_clients_handler(rig_.proxy)) == 1;
        })) << "client "
            << i << " was not dropped";
    }
    std::vector<uint16_t> expected;
    for (uint16_t id = 40; id <= 248; id += 8) {
        expected.push_back(id);
    }
    expected.push_back(40);  // after 248 comes 32, which the keeper holds
    EXPECT_EQ(firsts, expected);
    EXPECT_TRUE(rig_.log.has("comms error to client"));
}

// A static client is known by its component, not its address. A hello for component 5 from a
// second socket, sent by the same user, therefore moves the existing slot to the new address
// instead of being refused.
TEST_F(ClientsHandler, StaticClientFromANewAddressKeepsItsSlot) {
    auto first = rig_.registered("first", 5);
    const int slot = slot_of(rig_, *first);
    ASSERT_GE(slot, 0);
    auto second = rig_.client("second");
    ASSERT_TRUE(second->send(LocalClient::static_hello(2, 5)));
    auto answer = rig_.receive(*second);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(hello_response(*answer).status, 0);
    EXPECT_EQ(slot_of(rig_, *second), slot);
    // The old path is found in no slot any more, so the client was moved and not entered twice.
    EXPECT_EQ(slot_of(rig_, *first), -1);
    EXPECT_TRUE(rig_.log.has("Replacing address with new one"));
    EXPECT_NE(gp_clients_handler_get_local_connection_flags(
                  garvel_proxy_get_clients_handler(rig_.proxy)) &
                  (1u << 5),
              0u);
    // The renewed client gets its update at the new address.
    auto update = rig_.receive(*second);
    ASSERT_TRUE(update.has_value());
    EXPECT_TRUE(update_of(*update).has_value());
    // Looked at only after the update has reached the second socket, so the proxy has already had
    // its chance to send to the old address.
    EXPECT_FALSE(first->poll().has_value());
}

// Registers by hand instead of with registered(), which would acknowledge the very update examined
// here. The first datagram is the hello answer, the second the update.
TEST_F(ClientsHandler, UpdateCarriesTheStateAndOnlyItsOwnIdAcknowledgesIt) {
    auto c = rig_.client("c");
    ASSERT_TRUE(c->send(LocalClient::static_hello(1, 6)));
    ASSERT_TRUE(rig_.receive(*c).has_value());
    auto datagram = rig_.receive(*c);
    ASSERT_TRUE(datagram.has_value());
    Packet p = parse(*datagram);
    EXPECT_EQ(p.flags, PDP_FLAG_LINK_INFRASTRUCTURE | PDP_DIRECTION_REQUESTS);
    auto u = update_of(*datagram);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->second.component_id, 6);
    // 0x12 | 0x40 = 0x52: the client's own bit is already in the first update it gets.
    EXPECT_EQ(u->second.component_connections, 0x12u | (1u << 6));
    EXPECT_EQ(u->second.enrolled, 0u);
    EXPECT_EQ(u->second.access_policy_local, 3u);
    EXPECT_EQ(u->second.tx_routing_tag, -1);
    EXPECT_EQ(u->second.read_only, 1u);

    const int slot = slot_of(rig_, *c);
    // An id that was never sent, 100 past the real one; the cast lets it wrap at 16 bits.
    ASSERT_TRUE(c->send(LocalClient::update_ack(static_cast<uint16_t>(u->first + 100))));
    // There is no event to wait for when an acknowledgement is ignored, so the loop runs for a
    // fixed time and the pending id must still be there.
    rig_.run_for(50ms);
    EXPECT_EQ(slot_info(rig_, slot).pending_request_id, u->first)
        << "a stale id does not acknowledge";
    EXPECT_TRUE(rig_.log.has("discarding unexpected response"));
    ASSERT_TRUE(c->send(LocalClient::update_ack(u->first)));
    // A pending id of 0 means that no update is waiting for its answer.
    ASSERT_TRUE(rig_.run_until([&] { return slot_info(rig_, slot).pending_request_id == 0; }));
}

TEST_F(ClientsHandler, ClientWithSeveralIdsSpeaksOnlyAsItsOwn) {
    auto ptp = rig_.registered("ptp", 6);
    std::unique_ptr<LocalClient> dyn;
    // Two ids from 32, so the client may speak as 32 and 33 and no other.
    ASSERT_EQ(ask(dyn, "dyn", LocalClient::dynamic_hello(1, 2, "dyn")).component_id, 32);
    rig_.acknowledge(*dyn);
    struct Case {
        const char* what;
        uint16_t source;
        bool delivered;
    };
    // The rows stand on both sides of the range's end, 33 and 34, and add an id of another kind
    // and no id at all. The last is refused for its incomplete routing header, not for its range.
    const Case cases[] = {
        {"its first id", 32, true},           {"its second id", 33, true},
        {"the id past its range", 34, false}, {"another static component", 5, false},
        {"no source component", 0, false},
    };
    uint16_t id = 10;
    for (const Case& c : cases) {
        ASSERT_TRUE(dyn->send(domain_packet(at(0, 6), at(0, c.source), request_of(0x2006, id++))));
        // Delivery ends the wait early, so its limit can be generous. A refusal can only be seen
        // as silence, and 100 ms keeps those rows short.
        auto got = rig_.receive_domain(*ptp, c.delivered ? 2000ms : 100ms);
        EXPECT_EQ(got.has_value(), c.delivered) << c.what;
        if (got && c.delivered) {
            EXPECT_EQ(parse(*got).source_component, c.source) << c.what;
        }
    }
    EXPECT_TRUE(rig_.log.has("outside its ids 32-33"));
    EXPECT_TRUE(rig_.log.has("incomplete routing header"));
}

// The stranger has a socket the proxy can read from but has sent no hello. Five requests with
// different ids must reach nobody and leave a single line in the log.
TEST_F(ClientsHandler, PacketsFromUnknownAddressesAreDropped) {
    auto ptp = rig_.registered("ptp", 6);
    auto stranger = rig_.client("stranger");
    for (uint16_t id = 1; id <= 5; ++id) {
        ASSERT_TRUE(stranger->send(domain_packet(at(0, 6), at(0, 0), request_of(0x2006, id))));
    }
    EXPECT_FALSE(rig_.receive_domain(*ptp, 100ms).has_value());
    EXPECT_EQ(rig_.log.count("non-admin request from unknown client address"), 1u)
        << "named once, the rest counted";
}

TEST_F(ClientsHandler, ADatagramLongerThanAPacketIsRefusedWholeAndItsSenderNamedOnce) {
    auto ptp = rig_.registered("ptp", 6);
    auto ulka = rig_.registered("ulka", 5);
    // Registering ulka changes the connections, so ptp is sent another update. It is answered now
    // so that later only the domain packet is waiting for ptp.
    rig_.acknowledge(*ptp);  // told of ulka, before the socket's queue is full
    const Bytes packet = domain_packet(at(0, 6), at(0, 5), request_of(0x2006, 1));
    Bytes longer = packet;
    // Begins as the valid packet and is filled up to 1424 + 76 = 1500 bytes. If the proxy cut it
    // to its limit and went on, the start would still read as a proper request and ptp would get
    // it.
    longer.resize(GARVEL_PROXY_PACKET_SIZE + 76, 0xAB);
    // More than the socket queues: each send waits, the loop running, for room.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(rig_.run_until([&] { return ulka->send(longer); }));
    }
    ASSERT_TRUE(rig_.run_until([&] { return ulka->send(packet); }));
    // The one that fits is the first to arrive, whole; nothing follows it.
    auto got = rig_.receive_domain(*ptp);
    ASSERT_TRUE(got.has_value());
    // Both requests start with the same bytes, so the size shows that the short one was delivered.
    EXPECT_EQ(got->size(), packet.size());
    EXPECT_FALSE(rig_.receive_domain(*ptp, 100ms).has_value());
    EXPECT_EQ(rig_.log.count("longer than 1424 bytes from " + ulka->path()), 1u);
}

// Any user but root would do; the expected log lines below contain this number.
constexpr uint32_t kOtherUid = 65534;

// Sends with the credentials of another user, as root may.
bool send_as(LocalClient& c, const std::string& to, uint32_t uid, const Bytes& bytes) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long and always terminates it, so sun_path cannot be
    // overrun.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", to.c_str());
    // iovec has no const form; sendmsg only reads the bytes.
    iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    // CMSG_SPACE counts the header, the data and the padding after them; the alignment is needed
    // because the buffer is accessed as a cmsghdr.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr m{};
    m.msg_name = &address;
    m.msg_namelen = sizeof address;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for a
    // header.
    m.msg_controllen = sizeof control;
    cmsghdr* head = CMSG_FIRSTHDR(&m);
    head->cmsg_level = SOL_SOCKET;
    head->cmsg_type = SCM_CREDENTIALS;
    head->cmsg_len = CMSG_LEN(sizeof(ucred));
    // The kernel checks these values: the process's own pid and group pass, while a foreign user
    // id needs the privilege that root has.
    const ucred credentials{getpid(), uid, getgid()};
    std::memcpy(CMSG_DATA(head), &credentials, sizeof credentials);
    // A full queue makes sendmsg return -1 at once, so the result is false and the caller tries
    // again after the loop has run.
    return sendmsg(c.socket(), &m, MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

bool is_hello_answer(const Bytes& d) {
    Packet p = parse(d);
    // The direction is needed too, since a hello request carries the same opcode as its answer.
    return p.direction == PDP_DIRECTION_RESPONSES && p.messages.size() == 1 &&
           p.messages[0].opcode == PDP_OPCODE_DEVICE_INTERNAL_HELLO;
}

// The hello answers waiting for the client; the updates among them are dropped.
std::vector<Bytes> hello_answers(LocalClient& c) {
    // Takes everything that has arrived so far and does not run the loop, so an answer the proxy
    // has yet to send is not counted.
    std::vector<Bytes> out;
    while (auto d = c.poll()) {
        if (is_hello_answer(*d)) {
            out.push_back(std::move(*d));
        }
    }
    return out;
}

// Datagrams from the sender that the handler has read.
size_t read_from(ProxyRig& rig, const LocalClient& c) {
    // Counts lines of the debug log, which the rig captures. The closing bracket ends the path, so
    // one socket's name does not match a longer name that begins with it.
    return rig.log.count("source=" + c.path() + ")");
}

// Sends each kind of refused datagram 25 times from two senders and expects one log line for each
// sender. The rows share one proxy whose slots are all taken, so their order and the clients'
// state carry over from row to row.
TEST(ClientsHandlerFlood, AFloodOfRefusedDatagramsNamesEachSenderOnceAKind) {
    const bool root = geteuid() == 0;
    // The other user is on the list so that its hellos get past the check of users and reach the
    // check of who holds the component.
    ProxyRig rig{ProxyRig::Options{false, true, {0, static_cast<uint32_t>(geteuid()), kOtherUid}}};
    ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
    // Every static and every dynamic slot taken.
    auto ulka = rig.registered("ulka", 5);
    auto ptp = rig.registered("ptp", 6);
    auto hostcpu = rig.registered("hostcpu", 3);
    auto hxm = rig.registered("hxm", 7);
    std::vector<std::unique_ptr<LocalClient>> dynamic;
    // Five clients of 4 ids fill the dynamic slots. Each gets a block of its own, the first
    // starting at 32 and the second at 40.
    for (const char* name : {"dyn_a", "dyn_b", "dyn_c", "dyn_d", "dyn_e"}) {
        dynamic.push_back(rig.client(name));
        ASSERT_TRUE(dynamic.back()->send(LocalClient::dynamic_hello(1, 4, name)));
        auto answer = rig.receive(*dynamic.back());
        ASSERT_TRUE(answer && hello_response(*answer).status == 0) << name;
    }
    // Neither these two nor the next two hold a slot; other_a and other_b are used to send as the
    // other user.
    auto stranger_a = rig.client("stranger_a");
    auto stranger_b = rig.client("stranger_b");
    auto other_a = rig.client("other_a");
    auto other_b = rig.client("other_b");
    constexpr uint16_t kNone = 0xFFFF;  // not answered
    struct Case {
        const char* what;
        // Two senders per row show that the limit is kept for each sender: one limit for all would
        // write one line, no limit fifty.
        LocalClient* first;
        LocalClient* second;
        // 0 works as a marker because the only row that sets a user uses kOtherUid.
        uint32_t uid;  // 0: the test's own credentials
        Bytes datagram;
        const char* line;  // what the one line a flood of them writes for a sender says
        uint16_t answer;   // the status of the hello answer to each
    };
    const Case cases[] = {
        {"a response from no registered client", stranger_a.get(), stranger_b.get(), 0,
         LocalClient::update_ack(7), "Response from unknown client", kNone},
        {"a request whose message runs past the packet", stranger_a.get(), stranger_b.get(), 0,
         hex("0008 0001 1000 82 00"   // link infrastructure, requests
             "0040 2EFF 0004 0000"),  // a message of 64 bytes in 8
         "Message read failed", kNone},
        {"a request of an unknown opcode", stranger_a.get(), stranger_b.get(), 0,
         hex("0008 0001 1000 82 00"
             "000C 1235 0004 0000"  // opcode 0x1235, a request header
             "0001 0000"),          // request id 1
         "Unknown opcode 1235", kNone},
        {"a response without a message", ulka.get(), ptp.get(), 0,
         hex("0008 0001 1000 83 00"  // link infrastructure, responses
             "0000 0000"),
         "failed to get message from", kNone},
        {"a response of an unknown opcode", ulka.get(), ptp.get(), 0,
         hex("0008 0001 1000 83 00"
             "000C 1234 0004 0000"  // opcode 0x1234, a response header
             "0001 0000"),          // request id 1, status 0
         "Unknown opcode 1234", kNone},
        {"an update response shorter than its header", ulka.get(), ptp.get(), 0,
         hex("0008 0001 1000 83 00"
             "0008 2EFC 0000 0000"),  // the head alone
         "Unable to read update response", kNone},
        {"an internal packet without direction", ulka.get(), ptp.get(), 0,
         hex("0008 0001 1000 80 00"
             "000C 2EFC 0004 0000 0001 0000"),
         "internal message without direction", kNone},
        {"a hello for an invalid component", stranger_a.get(), stranger_b.get(), 0,
         LocalClient::static_hello(1, 9), "Connect request from invalid component 9",
         PDP_HELLO_STATUS_INVALID},
        {"a hello for a component another user holds", other_a.get(), other_b.get(), kOtherUid,
         LocalClient::static_hello(1, 5), "component 5 belongs to user 0, refused to user 65534",
         PDP_HELLO_STATUS_INVALID},
        {"a static hello with every static slot taken", stranger_a.get(), stranger_b.get(), 0,
         LocalClient::static_hello(1, 8), "Unable to add static client", PDP_HELLO_STATUS_NO_SLOT},
        {"a dynamic hello with every dynamic slot taken", stranger_a.get(), stranger_b.get(), 0,
         LocalClient::dynamic_hello(1, 4, "late"), "Unable to allocate dynamic client",
         PDP_HELLO_STATUS_NO_SLOT},
        {"a keep-alive without name of a client that is gone", stranger_a.get(), stranger_b.get(),
         0, LocalClient::hello(1, {40, 4, 1, nullptr, 1}), "that no longer exists",
         PDP_HELLO_STATUS_INVALID},
        // Each drops the client and registers it afresh under another id.
        {"a keep-alive for another component", dynamic[0].get(), dynamic[1].get(), 0,
         LocalClient::dynamic_hello(2, 4, "dyn", 33), "K.A. component mismatch", 0},
    };
    constexpr size_t kFlood = 25;
    bool skipped = false;
    for (const Case& c : cases) {
        // Skips just this row and notes it, so the rest are still checked without root.
        if (c.uid == kOtherUid && !root) {
            skipped = true;
            continue;
        }
        for (LocalClient* sender : {c.first, c.second}) {
            // Senders appear in several rows, so the datagrams of this flood are counted from
            // here. Answers left from an earlier row are cleared next, for the check after the
            // flood.
            const size_t before = read_from(rig, *sender);
            (void)hello_answers(*sender);
            for (size_t i = 0; i < kFlood; ++i) {
                // More than the socket queues: each send waits, the loop running, for room.
                ASSERT_TRUE(rig.run_until([&] {
                    return c.uid == 0 ? sender->send(c.datagram)
                                      : send_as(*sender, rig.socket_path, c.uid, c.datagram);
                })) << c.what;
                // Unanswered kinds need no pause between datagrams; the wait after the loop makes
                // sure that all of them were read.
                if (c.answer == kNone) {
                    continue;
                }
                // Answered one by one: the sender's queue holds only a few.
                std::optional<Bytes> answer;
                ASSERT_TRUE(rig.run_until([&] {
                    // Updates can arrive between the answers, so anything that is not a hello
                    // answer is discarded on the way.
                    while (auto d = sender->poll()) {
                        if (is_hello_answer(*d)) {
                            answer = d;
                            return true;
                        }
                    }
                    return false;
                })) << c.what
                    << ": no answer to #" << i;
                EXPECT_EQ(hello_response(*answer).status, c.answer) << c.what << " #" << i;
            }
            // Sending only puts a datagram in the queue. Until the proxy has read all 25, the
            // count of log lines below would prove nothing.
            ASSERT_TRUE(rig.run_until([&] { return read_from(rig, *sender) >= before + kFlood; }))
                << c.what;
            EXPECT_TRUE(hello_answers(*sender).empty()) << c.what << ": answered more than once";
        }
        // Looked up after both floods: 50 datagrams, 2 lines.
        const auto lines = rig.log.lines_with(c.line);
        EXPECT_EQ(lines.size(), 2u) << c.what << ": each sender named once, the rest counted";
        // Guards the two indexes when the count above was wrong. The first sender's flood is over
        // before the second begins, so the lines stand in that order.
        if (lines.size() == 2) {
            EXPECT_NE(lines[0].find(c.first->path()), std::string::npos)
                << c.what << ": " << lines[0];
            EXPECT_NE(lines[1].find(c.second->path()), std::string::npos)
                << c.what << ": " << lines[1];
        }
    }
    EXPECT_TRUE(rig.log.has("Unknown opcode 1234 from " + ulka->path() + ". Discarding message"));
    // The row with every dynamic slot taken used this name, so its absence shows that a refused
    // hello left no client behind.
    EXPECT_FALSE(rig.log.has("Add new client: name late")) << "no client was added";
    // Reported at the end, when the other rows have been checked; skipping at the row itself would
    // have left the test there.
    if (skipped) {
        GTEST_SKIP() << "the other rows hold; a component another user holds needs root to send "
                        "as that user";
    }
}

TEST_F(ClientsHandler, HellosFromSocketsWithoutAddressAreNamedOnceAndNotAnswered) {
    // Senders without a name cannot be told apart: one line for all of them.
    const vel_sockaddr proxy = rig_.socket_address();
    constexpr size_t kFlood = 25;
    const size_t before = rig_.log.count("====Read message");
    for (int n = 0; n < 2; ++n) {
        vel_socket_t s = VEL_SOCKET_INVALID;
        // The socket is never bound, so its datagrams arrive without a source path and the proxy
        // has no address to answer.
        ASSERT_EQ(vel_socket_init_datagram(&s, VEL_AF_LOCAL), VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_socket_set_blocking(s, 0), VEL_ERR_SUCCESS);
        const Bytes hello = LocalClient::static_hello(1, 6);
        for (size_t i = 0; i < kFlood; ++i) {
            EXPECT_TRUE(rig_.run_until([&] {
                // Set anew for each attempt, since the call takes the length by pointer.
                size_t length = hello.size();
                return vel_socket_sendto(s, hello.data(), &length, &proxy) == VEL_ERR_SUCCESS;
            }));
        }
        (void)vel_socket_close(&s);
    }
    // 2 sockets with 25 hellos each: all 50 must have been read before the single log line means
    // anything.
    ASSERT_TRUE(
        rig_.run_until([&] { return rig_.log.count("====Read message") >= before + 2 * kFlood; }));
    EXPECT_EQ(rig_.log.count("hello from a socket without address"), 1u);
    // A hello for component 6 is otherwise valid, so 0 shows that the missing address alone kept
    // it from being registered.
    EXPECT_EQ(
        gp_clients_handler_get_local_connection_flags(garvel_proxy_get_clients_handler(rig_.proxy)),
        0u);
}

TEST_F(ClientsHandler, AnUpdateResponseStatusIsLoggedOnlyForTheUpdateItAnswers) {
    auto c = rig_.client("c");
    // Registered by hand so that the update stays pending; only a client with an open update can
    // show the difference between a stale and a matching response.
    ASSERT_TRUE(c->send(LocalClient::static_hello(1, 6)));
    ASSERT_TRUE(rig_.receive(*c).has_value());
    auto datagram = rig_.receive(*c);
    ASSERT_TRUE(datagram.has_value());
    auto u = update_of(*datagram);
    ASSERT_TRUE(u.has_value());
    const size_t before = read_from(rig_, *c);
    constexpr size_t kFlood = 25;
    for (size_t i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(rig_.run_until([&] {
            // The id is one past the pending one, and status 3 is what would be logged if the
            // response were taken for the real answer.
            return c->send(LocalClient::update_ack(static_cast<uint16_t>(u->first + 1), 3));
        }));
    }
    ASSERT_TRUE(rig_.run_until([&] { return read_from(rig_, *c) >= before + kFlood; }));
    EXPECT_EQ(rig_.log.count("Update response PDP Status"), 0u) << "stale responses are discarded";
    const int slot = slot_of(rig_, *c);
    ASSERT_TRUE(c->send(LocalClient::update_ack(u->first, 3)));
    // The status does not matter for the acknowledgement: a matching response with status 3 clears
    // the pending id too.
    ASSERT_TRUE(rig_.run_until([&] { return slot_info(rig_, slot).pending_request_id == 0; }));
    EXPECT_EQ(rig_.log.count("Update response PDP Status 3 from " + c->path()), 1u);
}

TEST_F(ClientsHandler, DepartedClientIsDroppedOnSend) {
    auto ptp = rig_.registered("ptp", 6);
    gp_clients_handler* h = garvel_proxy_get_clients_handler(rig_.proxy);
    ASSERT_NE(gp_clients_handler_get_local_connection_flags(h) & (1u << 6), 0u);
    // Registering ptp has already counted events, so the test compares with this number and not
    // with 0.
    const int before = rig_.client_events;
    // The proxy is not told; it still lists component 6 until it tries to send.
    ptp->close();
    Bytes packet = domain_packet(at(0, 6), at(0, 5), request_of(0x2006, 1));
    pdp_packet_read_info reader{};
    // The reader is set up on the bytes of packet, which has to outlive both sends below.
    ASSERT_EQ(pdp_packet_init_read(&reader, packet.data(), static_cast<uint16_t>(packet.size())),
              VEL_ERR_SUCCESS);
    // The failed send drops the client within the call: the bit is gone in the next line without
    // the loop having run.
    EXPECT_EQ(garvel_proxy_send_msg_to_client(rig_.proxy, &reader, 6), VEL_ERR_NOTFOUND);
    EXPECT_EQ(gp_clients_handler_get_local_connection_flags(h) & (1u << 6), 0u);
    EXPECT_GT(rig_.client_events, before)
        << "the in-process client hears that the connections changed";
    // Same result by another way: now there is no client for component 6 at all, and the log says
    // so.
    EXPECT_EQ(garvel_proxy_send_msg_to_client(rig_.proxy, &reader, 6), VEL_ERR_NOTFOUND);
    EXPECT_TRUE(rig_.log.has("Client 6 not found"));
}

// --- Who may speak -------------------------------------------------------------------------

// A child that connects to the proxy as root, becomes another user, sends
// the hello and exits with the status of the answer (100 without one).
pid_t hello_as_other_user(const std::string& path, const vel_sockaddr& proxy, const Bytes& hello) {
    // The parent returns at once, also with the -1 of a failed fork, which callers catch with
    // ASSERT_GT. All that follows runs in the child.
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    vel_sockaddr self{};
    vel_socket_t s = VEL_SOCKET_INVALID;
    ::unlink(path.c_str());
    // The order matters. Binding and connecting happen while the child is still root and may use
    // the rig's folder; the group changes before the user, because after setuid the right to
    // change it is gone. The hello is sent last and so carries the new user.
    if (vel_sockaddr_init_unix(&self, path.c_str()) != VEL_ERR_SUCCESS ||
        vel_socket_bind_datagram(&s, &self) != VEL_ERR_SUCCESS ||
        vel_socket_connect(s, &proxy) != VEL_ERR_SUCCESS || setgid(kOtherUid) != 0 ||
        setuid(kOtherUid) != 0) {
        // _exit ends the child without running destructors or exit handlers, which belong to the
        // parent's rig and test framework.
        _exit(101);
    }
    size_t n = hello.size();
    if (vel_socket_send(s, hello.data(), &n) != VEL_ERR_SUCCESS) {
        _exit(102);
    }
    vel_utime limit{1, 0};
    // A refused user hears nothing, so after one second of silence the child reports 100.
    if (vel_socket_wait_for_read(s, &limit) != VEL_ERR_SUCCESS) {
        _exit(100);
    }
    uint8_t buf[512];
    n = sizeof buf;
    if (vel_socket_recv(s, buf, &n) != VEL_ERR_SUCCESS) {
        _exit(103);
    }
    // An exit status keeps only the low 8 bits; the statuses compared here must fit. An unreadable
    // answer, 0xFFFF, would arrive as 255.
    _exit(hello_response(Bytes(buf, buf + n)).status);
}

int run_child(ProxyRig& rig, pid_t pid) {
    int status = -1;
    // WNOHANG keeps the loop running between looks. A waitpid that blocked would stop the proxy,
    // and the child would never get its answer.
    bool done = rig.run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000ms);
    if (!done) {
        // The second waitpid blocks, but the child has just been killed; it is collected so that
        // none is left behind after the test.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // -1 stands for a child that a signal ended, and cannot be confused with an exit status, which
    // is never negative.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClientsHandlerUsers, OnlyAllowedUsersAreHeard) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // With the default list the child's user is not among those allowed.
    ProxyRig rig{ProxyRig::Options{false, true, {}}};
    ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
    pid_t pid = hello_as_other_user(rig.dir.at("other"), rig.socket_address(),
                                    LocalClient::static_hello(1, 6));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(run_child(rig, pid), 100) << "another user gets no answer";
    EXPECT_TRUE(rig.log.has("datagram from user 65534 refused"));
    // The hello itself was valid, so 0 shows that it was stopped by its user before it could
    // register.
    EXPECT_EQ(
        gp_clients_handler_get_local_connection_flags(garvel_proxy_get_clients_handler(rig.proxy)),
        0u);
}

TEST(ClientsHandlerUsers, StaticComponentStaysWithItsUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // Both users are allowed here, so a refusal can only come from the rule about the component's
    // holder.
    ProxyRig rig{ProxyRig::Options{false, true, {0, kOtherUid}}};
    ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
    auto ulka = rig.registered("ulka", 5);
    pid_t pid = hello_as_other_user(rig.dir.at("other"), rig.socket_address(),
                                    LocalClient::static_hello(1, 5));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(run_child(rig, pid), PDP_HELLO_STATUS_INVALID) << "component 5 is root's";
    EXPECT_TRUE(rig.log.has("component 5 belongs to user 0, refused to user 65534"));
    const int slot = slot_of(rig, *ulka);
    ASSERT_GE(slot, 0);
    // The slot is found by ulka's path and still belongs to user 0, so the refused hello changed
    // neither.
    EXPECT_EQ(slot_info(rig, slot).uid, 0u);

    // The same user, now asking for a component nobody holds: this shows that the first refusal
    // concerned component 5 and not the user.
    pid = hello_as_other_user(rig.dir.at("other2"), rig.socket_address(),
                              LocalClient::static_hello(1, 6));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(run_child(rig, pid), 0) << "an allowed user takes a free component";
}

// --- Timed behaviour (seconds) ------------------------------------------------------------------

TEST(SlowClientsHandler, UpdateIsResentUntilAcknowledged) {
    ProxyRig rig{ProxyRig::Options{false, true, {}}};
    ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
    auto c = rig.client("c");
    ASSERT_TRUE(c->send(LocalClient::static_hello(1, 6)));
    ASSERT_TRUE(rig.receive(*c).has_value());
    auto first = rig.receive(*c);
    ASSERT_TRUE(first && update_of(*first));
    // Timed from the arrival of the first update, which is left unanswered.
    const auto t0 = std::chrono::steady_clock::now();
    auto again = rig.receive(*c, 4000ms);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(again && update_of(*again)) << "not resent";
    // A wide window, since the loop's timers and a busy machine can move the resend; the lower
    // bound rules out one sent at once.
    EXPECT_GE(waited, 1400ms);
    EXPECT_LE(waited, 3300ms);
    EXPECT_NE(update_of(*again)->first, update_of(*first)->first) << "a resend is a new request";
    // Answers the second request. The first id is no longer pending, so acknowledging that one
    // would not stop the resending.
    ASSERT_TRUE(c->send(LocalClient::update_ack(update_of(*again)->first)));
    // 3500 ms is longer than the latest resend accepted above, so one that was still due would
    // show.
    EXPECT_FALSE(rig.receive(*c, 3500ms).has_value()) << "resent after its acknowledgement";
}

TEST(SlowClientsHandler, FourMissedKeepalivesDropADynamicClient) {
    ProxyRig rig;
    // The session has to be active, since the test also checks the list of clients sent to the
    // manager.
    rig.connect(true);
    auto keeper = rig.client("keeper");
    auto silent = rig.client("silent");
    ASSERT_TRUE(keeper->send(LocalClient::dynamic_hello(1, 4, "keeper")));
    ASSERT_EQ(hello_response(*rig.receive(*keeper)).component_id, 32);
    ASSERT_TRUE(silent->send(LocalClient::dynamic_hello(1, 2, "silent")));
    // 40 and not 36: the keeper asked for 4 ids, but blocks begin at steps of 8.
    ASSERT_EQ(hello_response(*rig.receive(*silent)).component_id, 40);
    // Taken before anyone is dropped, so that a list sent because of the drop can be told from the
    // earlier ones.
    const size_t lists_before = rig.to_kvr(PDP_OPCODE_DEVICE_PROXY_UPDATE).size();
    EXPECT_GE(lists_before, 2u) << "each connection sent the list";

    // The keeper says it is alive every 5 s, answering its updates; the other
    // says nothing. Four periods of 7 s drop it.
    uint16_t id = 2;
    auto next_keepalive = std::chrono::steady_clock::now();
    gp_clients_handler* h = garvel_proxy_get_clients_handler(rig.proxy);
    const bool dropped = rig.run_until(
        [&] {
            if (std::chrono::steady_clock::now() >= next_keepalive) {
                EXPECT_TRUE(keeper->send(LocalClient::dynamic_hello(id++, 4, "keeper", 32)));
                // Counted from the planned time and not from now, so a late round does not push
                // back the ones after it.
                next_keepalive += 5s;
            }
            while (auto d = keeper->poll()) {
                if (auto u = update_of(*d)) {
                    EXPECT_TRUE(keeper->send(LocalClient::update_ack(u->first)));
                } else {
                    // Whatever is not an update must be the answer to a keep-alive; an answer to a
                    // fresh registration would have this flag at 0.
                    EXPECT_EQ(hello_response(*d).keepalive, 1u);
                }
            }
            // The silent client still acknowledges its updates, so missing keep-alives are the
            // only reason left for dropping it.
            while (auto d = silent->poll()) {
                if (auto u = update_of(*d)) {
                    EXPECT_TRUE(silent->send(LocalClient::update_ack(u->first)));
                }
            }
            // Only one of the two dynamic clients remains. Four periods of 7 s are 28 s, which the
            // limit of 40 s leaves room for.
            return gp_clients_handler_get_dynamic_slots_in_use(h) == 1;
        },
        40s);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(rig.log.has("keepalive failure"));
    EXPECT_EQ(slot_of(rig, *silent), -1);
    EXPECT_GE(slot_of(rig, *keeper), 0);
    // The manager hears the shorter list.
    ASSERT_TRUE(rig.run_until(
        [&] { return rig.to_kvr(PDP_OPCODE_DEVICE_PROXY_UPDATE).size() > lists_before; }));
    // The latest list is the one sent after the drop.
    Packet last = rig.to_kvr(PDP_OPCODE_DEVICE_PROXY_UPDATE).back();
    const Bytes& m = last.messages[0].bytes;
    // 12 bytes before the part compared below, 8 that describe the list and 4 for its single entry
    // make 24; the entry starts at 12 + 8 = 20, which is the 0x0014 in the list.
    ASSERT_EQ(m.size(), 24u);
    EXPECT_EQ(Bytes(m.begin() + 12, m.end()),
              hex("0001 0001 0014 0004"  // one entry at 20, 4 bytes each
                  "0020 0004"));         // first id 32, 4 ids
}

}  // namespace
