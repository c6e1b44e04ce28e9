// The GUI control server over a real manager (its audio path, publisher and
// shim are the fixture's stand-ins) and real loopback sockets: settings
// windows speak the wire format as written in settings_wire.h, the server
// binds 127.0.0.1 on a port the system picks, and the test steps the
// manager's loop while it waits for an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support/ts_bytes.h"
#include "test_support/ts_udp_peer.h"
#include "vek_manager/tests/manager_fixture.h"
#include "vek_manager/tests/settings_wire.h"
#include "vek_manager/vek_server.h"

namespace {

using namespace vek_manager_test;
using namespace std::chrono_literals;
using settings_wire::Bytes;
using settings_wire::Message;
using settings_wire::Window;
namespace wire = settings_wire;

// The longest wait for one answer. It is used up only when an answer fails to come, so a generous
// value costs a passing run nothing.
constexpr auto kLimit = 3000ms;

// Puts the real server in place of the recording one and talks to it through sockets. Server and
// windows share the one thread of the test, so a helper that waits for an answer has to step the
// manager meanwhile. Most tests call serve(), then connected() for each window, then settled(),
// and can after that take the next datagram as the effect of their own action.
class GuiServer : public ManagerFixture {
  protected:
    vek_manager_parts real_parts() {
        vek_manager_parts p = parts();
        // Called by the manager when it makes its parts. The new server is handed over in the
        // part, and server_ keeps a plain pointer for the tests, which this class does not delete
        // and which must not be used once the manager is gone. The lambda holds this, so the
        // manager must not outlive the fixture.
        p.gui_server = [this](vek_manager* m, std::unique_ptr<vek_gui_server>* out) {
            vek_server* s = vek_server_new(vek_manager_get_env(m), m);
            if (s == nullptr) {
                return VEL_ERR_NOMEMORY;
            }
            server_ = s;
            *out = std::make_unique<vek_server_part>(s);
            return VEL_ERR_SUCCESS;
        };
        return p;
    }
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. A given
    // port is for the test that wants one already taken.
    vek_manager_config local_settings(uint16_t port = 0) {
        vek_manager_config s = settings();
        vel_sockaddr_init(&s.server_address, VEL_AF_INET, "127.0.0.1", port);
        return s;
    }
    // Made, initialised and started with the card off on eth0.
    void serve() {
        // The configuration has to be in the store before the manager starts, since it is loaded
        // then. With the switch off no audio path starts, and the tests begin in READY.
        store(config_on(kMacA, 0));
        ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), real_parts(), &manager_),
                  VEL_ERR_SUCCESS);
        const vek_manager_config s = local_settings();
        ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
        start();
        vel_sockaddr bound{};
        // The port is known only after initialise has bound the socket. An ASSERT in here leaves
        // serve() but not the test that called it, so after a failure the test goes on with port_
        // at 0.
        ASSERT_EQ(vek_server_get_address(server_, &bound), VEL_ERR_SUCCESS);
        port_ = vel_sockaddr_port(&bound);
    }

    // One short pass of the manager's loop. The small wait keeps a test responsive, as the window
    // looks for its answer between passes.
    void pump() {
        const vel_utime pass{0, 1000};
        vek_manager_step(manager_, &pass);
    }
    std::function<void()> pumping() {
        return [this] { pump(); };
    }

    std::unique_ptr<Window> window(uint16_t process_id) {
        auto w = std::make_unique<Window>(port_, process_id);
        EXPECT_TRUE(w->ok());
        return w;
    }
    std::optional<Message> call(Window& w, uint16_t opcode, const Bytes& body = {}) {
        return w.call(opcode, body, kLimit, pumping());
    }
    // The reply's status, -1 when none came.
    int status(Window& w, uint16_t opcode, const Bytes& body = {}) {
        // Statuses travel as 16-bit unsigned numbers, so -1 cannot be mistaken for one that was
        // received.
        std::optional<Message> reply = call(w, opcode, body);
        return reply ? reply->status : -1;
    }
    std::optional<Message> next(Window& w, std::chrono::milliseconds limit = kLimit) {
        return w.next(limit, pumping());
    }
    // Connected and past the three events every new window gets.
    std::unique_ptr<Window> connected(uint16_t process_id) {
        // Takes the Connect reply and then the three first events off the socket. If they stayed
        // there, the next call of next() would return one of them in place of the event a test is
        // waiting for.
        std::unique_ptr<Window> w = window(process_id);
        std::optional<Message> reply = call(*w, wire::kConnect, wire::connect_body(2));
        EXPECT_TRUE(reply && reply->status == wire::kResponse);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(next(*w)) << "event " << i;
        }
        return w;
    }
    // Nothing is pending any more, so every event due has gone out.
    bool settled() {
        // The update timer runs as long as some window has an event due. Once it has stopped, an
        // empty socket proves that nothing was sent, and a test need not sit out a time limit to
        // show it.
        return run_until([this] { return !vek_server_update_timer_running(server_); });
    }
    // A datagram already waiting, without stepping the loop.
    static std::optional<Bytes> waiting(Window& w) { return w.next_datagram(0ms); }

    static wire::State state_of(const Message& m) {
        wire::State s;
        EXPECT_TRUE(wire::read_state(m.body, &s));
        return s;
    }
    // The manager's configuration as a window would send it. A test changes one field of the
    // result, so an answer can be put down to that field, the others being what the manager
    // already holds. The name is fixed to eth0, which serve() has set.
    wire::Config config_now() {
        const vek_config& c = current();
        wire::Config w;
        w.channels = c.channel_count;
        w.interface_name = "eth0";
        w.mac.assign(c.interface.mac_address, c.interface.mac_address + 6);
        w.rate = c.sample_rate;
        w.format = c.sample_format;
        w.latency = c.latency;
        w.want_to_run = static_cast<uint16_t>(c.want_to_run);
        return w;
    }

    // Hides the member of the same name in the base fixture, which points at the recording server.
    // In these tests the name therefore means the real one, and the base's records are not filled.
    vek_server* server_ = nullptr;
    uint16_t port_ = 0;
};

// Pins the first exchange byte by byte. The reply is taken as a raw datagram instead of through
// call(), so that the comparison does not depend on the parser of the tests.
TEST_F(GuiServer, AnswersAConnectWithItsInfoThenSendsOptionsStateAndNameInThatOrder) {
    serve();
    std::unique_ptr<Window> w = window(0xC001);
    ASSERT_TRUE(w->send(wire::kConnect, wire::connect_body(2)));
    std::optional<Bytes> reply = w->next_datagram(kLimit, pumping());
    ASSERT_TRUE(reply);
    // The size covers the whole datagram: 20 bytes of header and 20 of body. The body has the slot
    // count in 2 bytes, eight slots in 16 and 2 bytes after them. Slot 5 therefore says 18, which
    // is 2 + 16 counted from the start of the body.
    EXPECT_EQ(*reply, vek_test::hex(R"(
        1400                  // version
        0028                  // size 40
        0001                  // sequence number of the Connect
        0001                  // Connect
        0001                  // response
        0000 0000000000000000 // the service's identity: zeros
        0008                  // info: 8 slots
        0002                  // [0] API 2
        0004 0005 0001 0001   // [1..4] version 4.5.1.1
        0012                  // [5] suffix at 18
        0000                  // [6] 0
        006d                  // [7] dynamic-config flags
        0000                  // "" and padding
    )"));

    const uint16_t kinds[] = {wire::kOptionsEvent, wire::kStateEvent, wire::kNameEvent};
    std::vector<Message> events;
    // Events have their own numbering, which begins at 0 for a new window. It is separate from the
    // numbers of the requests: the reply above repeats the 1 of the Connect.
    for (uint16_t seqnum = 0; seqnum < 3; ++seqnum) {
        std::optional<Message> e = next(*w);
        ASSERT_TRUE(e) << "event " << seqnum;
        EXPECT_EQ(e->version, 0x1400);
        EXPECT_EQ(e->status, wire::kEvent);
        EXPECT_EQ(e->opcode, kinds[seqnum]);
        EXPECT_EQ(e->seqnum, seqnum);
        events.push_back(*e);
    }
    wire::Options options;
    ASSERT_TRUE(wire::read_options(events[0].body, &options));
    EXPECT_EQ(options.channel_counts,
              (std::vector<uint16_t>{2, 4, 8, 16, 32, 48, 64, 96, 128, 192, 256}));
    EXPECT_EQ(options.interfaces, (std::vector<std::string>{"eth0"}));
    // The sizes of the rates and the latencies are checked fatally because the lines after them
    // index into the lists.
    ASSERT_EQ(options.sample_rates.size(), 6u);
    // Each rate comes with the highest channel count it allows, so a window can limit its choice
    // before asking: 96000 goes with 128, although the list of counts runs to 256.
    EXPECT_EQ(options.sample_rates[3], (std::pair<uint32_t, uint16_t>{96000, 128}));
    EXPECT_EQ(options.sample_formats, (std::vector<uint16_t>{16, 24, 32}));
    ASSERT_EQ(options.latencies.size(), 5u);
    EXPECT_EQ(options.latencies[0], (std::pair<std::string, uint32_t>{"Low", 4000}));

    const wire::State state = state_of(events[1]);
    EXPECT_EQ(state.config.channels, 8);
    EXPECT_EQ(state.config.interface_name, "eth0");
    EXPECT_EQ(state.config.rate, 48000u);
    EXPECT_EQ(state.config.latency, "High");
    EXPECT_EQ(state.device_name, system().device_name);
    std::string name;
    ASSERT_TRUE(wire::read_name(events[2].body, &name));
    EXPECT_EQ(name, system().device_name);

    // With nothing left to send the timer goes.
    EXPECT_TRUE(settled());
    EXPECT_FALSE(waiting(*w));
}

// Tells two refusals apart. A body that can be read but names another API is answered with the
// service's info, so the window learns that API 2 is spoken here. A body that cannot be read gets
// just the status.
TEST_F(GuiServer, RefusesAConnectOfAnotherApiOrWithoutABodyAndSendsItNoEvents) {
    serve();
    // The first two bytes of a body count its slots. {0, 0} is readable and has none, so the
    // version is taken as 0. {0, 5, 0, 2} promises five slots, which need 2 + 10 bytes, but holds
    // 4 and so counts as broken.
    struct Case {
        const char* what;
        Bytes body;
        uint16_t status;
        bool info;
    } cases[] = {
        {"API 3", wire::connect_body(3), wire::kInvalidApi, true},
        {"API 0 (a root without slots)", Bytes{0x00, 0x00}, wire::kInvalidApi, true},
        {"no body", Bytes{}, wire::kInvalidData, false},
        {"a root past the body", Bytes{0x00, 0x05, 0x00, 0x02}, wire::kInvalidData, false},
    };
    std::vector<std::unique_ptr<Window>> refused;
    uint16_t id = 0xA000;
    for (const Case& c : cases) {
        refused.push_back(window(id++));
        std::optional<Message> reply = call(*refused.back(), wire::kConnect, c.body);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        wire::Info info;
        EXPECT_EQ(wire::read_info(reply->body, &info), c.info) << c.what;
        if (c.info) {
            EXPECT_EQ(info.api, 2) << c.what;
        }
    }
    // A window accepted after them gets its three events: by then any due to
    // the refused ones (at lower slot indexes) would have gone first.
    std::unique_ptr<Window> accepted = connected(0xB000);
    ASSERT_TRUE(settled());
    for (size_t i = 0; i < refused.size(); ++i) {
        // Looked at before the request on the next line, whose answer would arrive on the same
        // socket. Null serves as the probe: a connected window gets the status for an unrecognised
        // opcode, so NotConnected shows that the refusal left no entry behind.
        EXPECT_FALSE(waiting(*refused[i])) << cases[i].what;
        EXPECT_EQ(status(*refused[i], wire::kNull), wire::kNotConnected) << cases[i].what;
    }
}

TEST_F(GuiServer, ASetConfigIsAnsweredWithTheNewStateAndReachesTheOtherWindowsAsAnEvent) {
    serve();
    std::unique_ptr<Window> a = connected(0xA001);
    std::unique_ptr<Window> b = connected(0xB001);
    ASSERT_TRUE(settled());

    wire::Config next_config = config_now();
    next_config.channels = 64;
    next_config.latency = "Low";
    // The new state comes back in the reply, which is why the requester is left out when the event
    // goes to the other windows. Sending both would tell window a the same thing twice.
    std::optional<Message> reply = call(*a, wire::kSetConfig, wire::config_body(next_config));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kResponse);
    EXPECT_EQ(state_of(*reply).config.channels, 64);
    EXPECT_EQ(state_of(*reply).config.latency, "Low");
    EXPECT_EQ(current().channel_count, 64);

    std::optional<Message> event = next(*b);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->opcode, wire::kStateEvent);
    EXPECT_EQ(state_of(*event).config.channels, 64);
    // The requester, at the lower index, would have had its event first.
    ASSERT_TRUE(settled());
    EXPECT_FALSE(waiting(*a));
    EXPECT_FALSE(waiting(*b));
}

// Changes mark what each window is owed, and sending happens when the loop runs. Nothing steps the
// loop between the four calls, so repeated marks of one kind must merge into one event that shows
// the latest values.
TEST_F(GuiServer, ABurstOfChangesReachesEachOtherWindowAsOneEventOfEachKind) {
    serve();
    std::unique_ptr<Window> a = connected(0xA001);
    std::unique_ptr<Window> b = connected(0xB001);
    ASSERT_TRUE(settled());
    // Two changes by window a before the loop runs again.
    auto* requester = const_cast<vek_server_client*>(vek_server_get_client(server_, 0));
    ASSERT_NE(requester->slot, nullptr);  // window a, connected first
    vek_config c = current();
    c.channel_count = 16;
    ASSERT_EQ(vek_manager_set_system_config(manager_, &c, requester), VEL_ERR_SUCCESS);
    c.channel_count = 32;
    ASSERT_EQ(vek_manager_set_system_config(manager_, &c, requester), VEL_ERR_SUCCESS);
    // With a null requester no window is left out, so window a is owed the options too. It is
    // still not owed the state, as both changes of that were its own.
    vek_server_set_client_changes(server_, VEK_SERVER_MESSAGE_OPTIONS, nullptr);
    vek_server_set_client_changes(server_, VEK_SERVER_MESSAGE_OPTIONS, nullptr);

    ASSERT_TRUE(settled());
    std::vector<uint16_t> to_a;
    std::vector<uint16_t> to_b;
    while (std::optional<Bytes> d = waiting(*a)) {
        to_a.push_back(wire::parse(*d)->opcode);
    }
    while (std::optional<Bytes> d = waiting(*b)) {
        const Message m = *wire::parse(*d);
        to_b.push_back(m.opcode);
        if (m.opcode == wire::kStateEvent) {
            EXPECT_EQ(state_of(m).config.channels, 32);
        }
    }
    EXPECT_EQ(to_a, (std::vector<uint16_t>{wire::kOptionsEvent}));
    // The state was marked before the options, yet the options are sent first: the order follows
    // the kind of event and not the order of the changes. The one state event carries 32, so the
    // 16 in between is not seen by window b.
    EXPECT_EQ(to_b, (std::vector<uint16_t>{wire::kOptionsEvent, wire::kStateEvent}));
}

// Channels, rate and latency are first moved away from their defaults and the change is confirmed;
// otherwise the reset could pass by doing nothing.
TEST_F(GuiServer, ASetConfigWithAnEmptyBodyReturnsToTheDefaultConfiguration) {
    serve();
    std::unique_ptr<Window> w = connected(0xC001);
    wire::Config changed = config_now();
    changed.channels = 16;
    changed.rate = 96000;
    changed.latency = "Low";
    ASSERT_EQ(status(*w, wire::kSetConfig, wire::config_body(changed)), wire::kResponse);
    ASSERT_EQ(current().channel_count, 16);

    std::optional<Message> reply = call(*w, wire::kSetConfig);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kResponse);
    const wire::State state = state_of(*reply);
    EXPECT_EQ(state.config.channels, 8);
    EXPECT_EQ(state.config.rate, 48000u);
    EXPECT_EQ(state.config.format, 24);
    EXPECT_EQ(state.config.latency, "High");
    // The default configuration names no interface, so after the reset a window has to choose one
    // again before the card can run.
    EXPECT_EQ(state.config.interface_name, "");
}

// One window sends all the cases in turn, and the order counts: "switching on" leaves the card
// running, which the two cases after it need. A refusal that carries a state must show the one
// from before the request, so that the window can put its controls back.
TEST_F(GuiServer, RefusedRequestsAreAnsweredWithTheirStatusAndTheUnchangedState) {
    serve();
    std::unique_ptr<Window> w = connected(0xC001);
    wire::Config unoffered = config_now();
    unoffered.channels = 7;
    wire::Config unknown_interface = config_now();
    // The name still says eth0 and just the address is unknown. The refusal shows that the MAC
    // address has to match and a known name is not enough.
    unknown_interface.mac = Bytes{0x02, 0, 0, 0, 0, 0x7F};
    Bytes truncated = wire::config_body(config_now());
    truncated.resize(20);  // the root and the first bytes of the interface
    wire::Config running = config_now();
    running.want_to_run = 1;
    // Copied from the configuration that is switched on, so it differs from the running one in the
    // latency alone and asks for no stop.
    wire::Config latency_while_running = running;
    latency_while_running.latency = "Low";

    struct Case {
        const char* what;
        uint16_t opcode;
        Bytes body;
        uint16_t status;
        bool state_reply;
    } cases[] = {
        {"a channel count not offered", wire::kSetConfig, wire::config_body(unoffered),
         wire::kInvalidData, true},
        {"an interface the machine lacks", wire::kSetConfig, wire::config_body(unknown_interface),
         wire::kInvalidData, true},
        {"a body cut inside its items", wire::kSetConfig, truncated, wire::kInvalidData, true},
        {"switching on", wire::kSetConfig, wire::config_body(running), wire::kResponse, true},
        {"a latency change while the card runs", wire::kSetConfig,
         wire::config_body(latency_while_running), wire::kInvalidState, true},
        {"clearing credentials while the card runs", wire::kClearDomainCredentials, {},
         wire::kInvalidState, false},
    };
    for (const Case& c : cases) {
        // A copy taken for each case, since one of them changes the configuration. After a refusal
        // the reply is held against this copy, not against a value fixed for the whole table.
        const vek_config before = current();
        std::optional<Message> reply = call(*w, c.opcode, c.body);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        // Clearing credentials is not answered with a state, so its reply must have no body at
        // all, and there is nothing further to compare.
        if (!c.state_reply) {
            EXPECT_TRUE(reply->body.empty()) << c.what;
            continue;
        }
        const wire::State shown = state_of(*reply);
        if (c.status == wire::kResponse) {
            EXPECT_EQ(shown.config.want_to_run, 1) << c.what;
            EXPECT_EQ(shown.lock_flags & 1, 1) << c.what;
            EXPECT_EQ(state(), VEK_RUNNING) << c.what;
            continue;
        }
        EXPECT_EQ(shown.config.channels, before.channel_count) << c.what;
        EXPECT_EQ(shown.config.latency, before.latency) << c.what;
        EXPECT_EQ(shown.config.want_to_run, before.want_to_run) << c.what;
    }
}

TEST_F(GuiServer, AFailedStartShowsItsErrorWhichClearSystemErrorTakesAway) {
    serve();
    std::unique_ptr<Window> a = connected(0xA001);
    std::unique_ptr<Window> b = connected(0xB001);
    ASSERT_TRUE(settled());
    platform_->start_result = VEL_ERR_NOTSUPPORTED;
    // The platform names a closer cause than the general driver error, and that one must be shown
    // in the reply and in the other window's event.
    platform_->start_error = VEK_SYSTEM_ERROR_DRIVER_MISSING;
    wire::Config on = config_now();
    on.want_to_run = 1;
    std::optional<Message> reply = call(*a, wire::kSetConfig, wire::config_body(on));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kSystemError);
    EXPECT_EQ(state_of(*reply).system_error, VEK_SYSTEM_ERROR_DRIVER_MISSING);
    // The switch is already back at 0 in the reply, so the requester sees from this one message
    // that the card is off and why.
    EXPECT_EQ(state_of(*reply).config.want_to_run, 0);
    std::optional<Message> event = next(*b);
    ASSERT_TRUE(event);
    EXPECT_EQ(state_of(*event).system_error, VEK_SYSTEM_ERROR_DRIVER_MISSING);
    ASSERT_TRUE(settled());

    reply = call(*a, wire::kClearSystemError);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kResponse);
    EXPECT_EQ(state_of(*reply).system_error, 0);
    event = next(*b);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->opcode, wire::kStateEvent);
    EXPECT_EQ(state_of(*event).system_error, 0);
}

TEST_F(GuiServer, SetNameAsksTheRoutingListenerAndRefusesAnInvalidName) {
    vek_test::UdpPeer listener;
    // Set before serve(), so that the manager is set up with the port of this listener and its
    // name requests arrive here.
    relabel_service_ = std::to_string(listener.port());
    serve();
    std::unique_ptr<Window> w = connected(0xC001);

    std::optional<Message> reply = call(*w, wire::kSetName, wire::name_body("Studio-A"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kResponse);
    EXPECT_TRUE(reply->body.empty());
    const vek_test::Bytes relabel = listener.receive();
    const vek_test::Bytes name = vek_test::text_bytes("Studio-A");
    // Looks for the name anywhere in the datagram, so the test does not fix the rest of the
    // message's layout.
    EXPECT_NE(std::search(relabel.begin(), relabel.end(), name.begin(), name.end()),
              relabel.end());

    // A name with a dot is no label; a name past the body is no name.
    for (const Bytes& body : {wire::name_body("studio.local"), Bytes{0x00, 0x01, 0x00, 0x40}}) {
        reply = call(*w, wire::kSetName, body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, wire::kInvalidData);
    }
    // Both refusals have been answered by now, so a request sent for either name would already be
    // waiting at the listener.
    EXPECT_TRUE(listener.poll().empty());
    // The empty name goes out as the empty label: the network's own name again.
    EXPECT_EQ(status(*w, wire::kSetName, wire::name_body("")), wire::kResponse);
    EXPECT_FALSE(listener.receive().empty());
}

TEST_F(GuiServer, TheNameEventCarriesTheNetworksNameOnceTheServerHasReportedOne) {
    serve();
    std::unique_ptr<Window> w = connected(0xC001);
    ASSERT_TRUE(settled());
    // Changing the publisher's name tells the manager nothing; the call after it does. That call
    // has a null requester, so the window is sent the event like any other.
    publisher_->name = "Studio-B";
    vek_manager_update_device_name_change(manager_, nullptr);
    std::optional<Message> event = next(*w);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->opcode, wire::kNameEvent);
    std::string name;
    ASSERT_TRUE(wire::read_name(event->body, &name));
    EXPECT_EQ(name, "Studio-B");
}

TEST_F(GuiServer, OpcodesOutsideTheRequestsAndWindowsThatAreNotConnectedGetTheirStatuses) {
    serve();
    std::unique_ptr<Window> w = connected(0xC001);
    struct Case {
        const char* what;
        // Both Null and an unknown number are answered with an error status, but neither ends the
        // connection. A window can therefore send Null to stay known and take any reply as a sign
        // that the service is there.
        uint16_t opcode;
        Bytes body;
        uint16_t status;
    } cases[] = {
        {"Null, the keepalive", wire::kNull, {}, wire::kUnrecognisedOpcode},
        {"Do Throttle Action", wire::kDoThrottleAction, Bytes{0x00, 0x01, 0x00, 0x01},
         wire::kUnsupportedOpcode},
        {"Get Config", 0x0101, {}, wire::kUnrecognisedOpcode},
        {"Platform 0", 0x8000, {}, wire::kUnrecognisedOpcode},
    };
    for (const Case& c : cases) {
        std::optional<Message> reply = call(*w, c.opcode, c.body);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        EXPECT_TRUE(reply->body.empty()) << c.what;
    }
    // Still connected after all of them.
    EXPECT_EQ(status(*w, wire::kClearSystemError), wire::kResponse);

    std::unique_ptr<Window> stranger = window(0xD001);
    // The connection is checked before the opcode: Null gives NotConnected here, while the
    // connected window above got the status for an unrecognised opcode.
    for (uint16_t opcode : {wire::kNull, wire::kSetConfig, wire::kClearSystemError}) {
        std::optional<Message> reply = call(*stranger, opcode);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, wire::kNotConnected) << opcode;
    }
}

TEST_F(GuiServer, AWindowThatDisconnectsIsForgottenAndHearsNoMore) {
    serve();
    std::unique_ptr<Window> a = connected(0xA001);
    std::unique_ptr<Window> b = connected(0xB001);
    ASSERT_TRUE(settled());
    ASSERT_EQ(status(*a, wire::kDisconnect), wire::kResponse);
    EXPECT_EQ(vek_server_get_client(server_, 0)->slot, nullptr);

    vek_config c = current();
    c.channel_count = 16;
    // Made with no requester, so no window would be left out of the event. Its arrival at window b
    // shows that it was sent, and the empty socket of window a then means that a was dropped.
    ASSERT_EQ(vek_manager_set_system_config(manager_, &c, nullptr), VEL_ERR_SUCCESS);
    ASSERT_TRUE(next(*b));
    ASSERT_TRUE(settled());
    EXPECT_FALSE(waiting(*a));
    EXPECT_EQ(status(*a, wire::kNull), wire::kNotConnected);
}

// A Connect from a window that is already known replaces its entry. A refused one removes it, and
// an accepted one fills slot 0 again, with the event numbers back at 0 although three events had
// gone out before.
TEST_F(GuiServer, AReconnectTakesTheSameSlotAndStartsItsEventsAfresh) {
    serve();
    std::unique_ptr<Window> w = connected(0xC001);
    ASSERT_TRUE(settled());
    // Refused on the slot it held: the entry goes with it.
    ASSERT_EQ(status(*w, wire::kConnect, wire::connect_body(3)), wire::kInvalidApi);
    EXPECT_EQ(vek_server_get_client(server_, 0)->slot, nullptr);
    ASSERT_EQ(status(*w, wire::kConnect, wire::connect_body(2)), wire::kResponse);
    EXPECT_NE(vek_server_get_client(server_, 0)->slot, nullptr);
    for (uint16_t seqnum = 0; seqnum < 3; ++seqnum) {
        std::optional<Message> e = next(*w);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->seqnum, seqnum);
    }
}

TEST_F(GuiServer, APortThatIsTakenStopsTheManagersInitialisation) {
    // Holds a port for the length of the test, so the server's bind to the same number has to
    // fail. The error must come out of the manager's initialise unchanged.
    vek_test::UdpPeer holder;
    store(config_on(kMacA, 0));
    ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), real_parts(), &manager_), VEL_ERR_SUCCESS);
    const vek_manager_config taken = local_settings(holder.port());
    EXPECT_EQ(vek_manager_initialise(manager_, &taken), VEL_ERR_ADDRINUSE);
    vel_sockaddr bound{};
    EXPECT_EQ(vek_server_get_address(server_, &bound), VEL_ERR_NOTCONN);
    // Nothing stays open: the port can be served once it is free.
    const vek_manager_config free_port = local_settings();
    // The server is used directly here, without the manager, to show that the failed attempt left
    // it ready for another. For the same reason the test terminates it by hand. The settings have
    // port 0, so a free port is chosen.
    EXPECT_EQ(vek_server_initialise(server_, &free_port.server_address), VEL_ERR_SUCCESS);
    vek_server_terminate(server_);
}

TEST(VekServerTexts, NameTheMessageKinds) {
    EXPECT_STREQ(vek_server_message_to_string(VEK_SERVER_MESSAGE_OPTIONS), "Options");
    EXPECT_STREQ(vek_server_message_to_string(VEK_SERVER_MESSAGE_STATE), "State");
    EXPECT_STREQ(vek_server_message_to_string(VEK_SERVER_MESSAGE_NAME), "Name");
    // 3 belongs to no kind of message, and the answer is a printable text instead of null.
    EXPECT_STREQ(vek_server_message_to_string(3), "?");
}

}  // namespace
