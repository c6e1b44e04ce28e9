// The settings link end to end: the real vekd in a network namespace of its
// own, serving 127.0.0.1:8899, and settings windows that speak the wire
// format as settings_wire.h writes it from the layouts. The routing
// listener that takes a rename is a UDP stand-in on 127.0.0.1:4440 inside
// the namespace. Where a window switches the card on, the driver side's
// websocket server, stand-ins of the companion programs and the real engine
// run beside vekd (VekdAudioPath); there too a lock peer in Python locks and
// unlocks the device through the lock server the running card serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fstream>
#include <netinet/in.h>

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "garvel_pdp/domain/pdp_domain_events.h"
#include "garvel_pdp/domain/pdp_routing.h"
#include "lib_pdp/pdp_psap.h"
#include "platform/vel_wire.h"
#include "test_support/ts_child.h"
#include "test_support/ts_dns_server.h"
#include "test_support/ts_domain_manager.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_logind.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_own_shm.h"
#include "vek_manager/tests/companions.h"
#include "vek_manager/tests/settings_wire.h"
#include "vek_manager/tests/vekd_fixture.h"
#include "vek_manager/vek_prefs.h"

namespace {

using namespace std::chrono_literals;
using settings_wire::Bytes;
using settings_wire::Message;
using settings_wire::Window;
namespace wire = settings_wire;

constexpr auto kLimit = 5000ms;

class VekdSettingsLink : public vek_manager_test::VekdFixture {
  protected:
    void serve() {
        spawn({"--ll=debug"});
        ASSERT_TRUE(started()) << output();
    }
    std::unique_ptr<Window> window(uint16_t process_id, const char* local = "127.0.0.1") {
        auto in = inside();
        auto w = std::make_unique<Window>(wire::kPort, process_id, local);
        EXPECT_TRUE(w->ok());
        return w;
    }
    // The routing listener's stand-in: UDP 127.0.0.1:4440 in the namespace.
    int routing_listener() {
        auto in = inside();
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(4440);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    static int status(Window& w, uint16_t opcode, const Bytes& body = {}) {
        std::optional<Message> reply = w.call(opcode, body, kLimit);
        return reply ? reply->status : -1;
    }
    // A settings window on the command line: what vekp_probe printed.
    // Its exit status is `expected` (0: every request answered Response).
    std::string probe(std::vector<std::string> args, int expected = 0) {
        const std::string out = root_.at("probe.txt");
        args.insert(args.begin(), VEKP_PROBE_PATH);
        pid_t pid = -1;
        {
            auto in = inside();
            pid = vek_test::start_program(args, {out, true});
        }
        int status = -1;
        EXPECT_TRUE(vek_test::wait_program(&pid, 15000ms, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected)
            << vek_manager_test::read_file(out);
        return vek_manager_test::read_file(out);
    }
    // The state events a window receives, until one satisfies done.
    static bool hears_state(Window& w, const std::function<bool(const wire::State&)>& done) {
        for (;;) {
            std::optional<Message> e = w.next(kLimit);
            if (!e) {
                return false;
            }
            wire::State state;
            if (e->opcode == wire::kStateEvent && wire::read_state(e->body, &state) &&
                done(state)) {
                return true;
            }
        }
    }
    // Connected; its three first events (options, state, name) to *events.
    std::unique_ptr<Window> connected(uint16_t process_id, std::vector<Message>* events) {
        std::unique_ptr<Window> w = window(process_id);
        std::optional<Message> reply = w->call(wire::kConnect, wire::connect_body(2), kLimit);
        EXPECT_TRUE(reply && reply->status == wire::kResponse);
        for (int i = 0; i < 3; ++i) {
            std::optional<Message> e = w->next(kLimit);
            EXPECT_TRUE(e) << "event " << i;
            if (e) {
                events->push_back(*e);
            }
        }
        return w;
    }
};

TEST_F(VekdSettingsLink, AWindowReadsOptionsStateAndNameSetsAConfigurationAndOthersHearOfIt) {
    serve();
    std::unique_ptr<Window> a = window(0xA001);
    std::optional<Message> reply = a->call(wire::kConnect, wire::connect_body(2), kLimit);
    ASSERT_TRUE(reply) << log();
    EXPECT_EQ(reply->status, wire::kResponse);
    wire::Info info;
    ASSERT_TRUE(wire::read_info(reply->body, &info));
    EXPECT_EQ(info.api, 2);
    EXPECT_EQ(info.major, 4);
    EXPECT_EQ(info.minor, 5);
    EXPECT_EQ(info.flags, 0x006D);

    std::vector<Message> events;
    for (int i = 0; i < 3; ++i) {
        std::optional<Message> e = a->next(kLimit);
        ASSERT_TRUE(e) << "event " << i;
        events.push_back(*e);
    }
    ASSERT_EQ(events[0].opcode, wire::kOptionsEvent);
    ASSERT_EQ(events[1].opcode, wire::kStateEvent);
    ASSERT_EQ(events[2].opcode, wire::kNameEvent);
    wire::Options options;
    ASSERT_TRUE(wire::read_options(events[0].body, &options));
    EXPECT_EQ(options.channel_counts.front(), 2);
    EXPECT_EQ(options.channel_counts.back(), 256);
    // The namespace has its loopback interface only, which is never offered.
    EXPECT_TRUE(options.interfaces.empty());
    EXPECT_EQ(options.sample_formats, (std::vector<uint16_t>{16, 24, 32}));
    EXPECT_EQ(options.latencies.size(), 5u);
    wire::State state;
    ASSERT_TRUE(wire::read_state(events[1].body, &state));
    EXPECT_EQ(state.config.channels, 8);
    EXPECT_EQ(state.config.rate, 48000u);
    EXPECT_EQ(state.config.latency, "High");
    EXPECT_EQ(state.config.want_to_run, 0);
    EXPECT_EQ(state.system_error, 0);
    std::string name;
    ASSERT_TRUE(wire::read_name(events[2].body, &name));
    EXPECT_EQ(name, state.device_name);

    std::vector<Message> b_events;
    std::unique_ptr<Window> b = connected(0xB001, &b_events);

    wire::Config config = state.config;
    config.channels = 16;
    config.rate = 96000;
    config.format = 32;
    config.latency = "Low";
    reply = a->call(wire::kSetConfig, wire::config_body(config), kLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kResponse);
    ASSERT_TRUE(wire::read_state(reply->body, &state));
    EXPECT_EQ(state.config.channels, 16);
    EXPECT_EQ(state.config.latency, "Low");

    std::optional<Message> event = b->next(kLimit);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->opcode, wire::kStateEvent);
    wire::State heard;
    ASSERT_TRUE(wire::read_state(event->body, &heard));
    EXPECT_EQ(heard.config.channels, 16);
    EXPECT_EQ(heard.config.rate, 96000u);
    EXPECT_EQ(heard.config.format, 32);
    EXPECT_EQ(heard.config.latency, "Low");
    // The requester (at the lower slot) read it in its reply: no event.
    EXPECT_FALSE(a->next_datagram(0ms));

    // A rename goes to the routing listener; the name itself comes back
    // from the network later (through the control-and-monitoring server).
    const int listener = routing_listener();
    ASSERT_GE(listener, 0);
    EXPECT_EQ(status(*a, wire::kSetName, wire::name_body("Studio-A")), wire::kResponse);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uint8_t relabel[64] = {};
    const ssize_t n = recv(listener, relabel, sizeof relabel, 0);
    close(listener);
    const std::string label = "Studio-A";
    EXPECT_NE(std::search(relabel, relabel + std::max<ssize_t>(n, 0), label.begin(), label.end()),
              relabel + std::max<ssize_t>(n, 0));
}

TEST_F(VekdSettingsLink, RefusesTheSeventeenthWindowASizeMismatchAndSendersOtherThanLocalhost) {
    serve();
    std::vector<std::unique_ptr<Window>> windows;
    for (uint16_t i = 0; i < 16; ++i) {
        windows.push_back(window(static_cast<uint16_t>(0x1000 + i)));
        ASSERT_EQ(status(*windows.back(), wire::kConnect, wire::connect_body(2)), wire::kResponse)
            << "window " << i;
    }
    std::unique_ptr<Window> seventeenth = window(0x2000);
    EXPECT_EQ(status(*seventeenth, wire::kConnect, wire::connect_body(2)), wire::kTooManyClients);
    EXPECT_EQ(status(*seventeenth, wire::kNull), wire::kNotConnected);

    // One byte more than the size field says: exactly one reply, status 34.
    Bytes longer = wire::request(wire::kNull, 77, {}, windows[0]->process_id());
    longer.push_back(0);
    ASSERT_TRUE(seventeenth->send_datagram(longer));
    std::optional<Message> reply = seventeenth->next(kLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kSizeMismatch);
    EXPECT_EQ(reply->seqnum, 77);

    // From 127.0.0.2 (another address of the loopback interface) nothing is
    // served: a window at 127.0.0.1 asked afterwards is answered, so the
    // foreign datagram was handled, and dropped, before it.
    std::unique_ptr<Window> foreign = window(0x3000, "127.0.0.2");
    ASSERT_TRUE(foreign->send(wire::kConnect, wire::connect_body(2)));
    ASSERT_TRUE(foreign->send(wire::kNull));
    EXPECT_EQ(status(*seventeenth, wire::kNull), wire::kNotConnected);
    EXPECT_FALSE(foreign->next_datagram(0ms));
    EXPECT_TRUE(log_has("Discarding on-local message from address 127.0.0.2")) << log();
}

// A local sender's flood of malformed datagrams cannot fill the disk: each
// source is named once, the rest only counted (in a line per interval).
TEST_F(VekdSettingsLink, AFloodOfMalformedDatagramsIsLoggedOncePerSource) {
    serve();
    std::unique_ptr<Window> a = window(0xA001);
    std::unique_ptr<Window> b = window(0xB001);
    const Bytes short_datagram(7, 0);  // shorter than a head
    Bytes no_request = wire::request(wire::kNull, 1, {}, 0xA001);
    no_request[8] = 0x00;  // status field: a Response (0x0001), not a request
    no_request[9] = 0x01;
    // In bursts the service's receive buffer holds, each followed by a
    // request whose answer shows that the burst was handled.
    for (int burst = 0; burst < 20; ++burst) {
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(a->send_datagram(i % 2 == 0 ? short_datagram : no_request));
        }
        ASSERT_EQ(status(*a, wire::kNull), wire::kNotConnected) << "burst " << burst;
    }
    ASSERT_TRUE(b->send_datagram(short_datagram));
    EXPECT_EQ(status(*b, wire::kNull), wire::kNotConnected);
    const std::string text = log();
    size_t lines = 0;
    for (const char* what : {"Message too small", "Invalid status"}) {
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 2u) << "one for each source";
}

TEST_F(VekdSettingsLink, AClearOfTheDomainCredentialsThatLeavesAFileIsReportedToTheWindow) {
    serve();
    std::vector<Message> events;
    std::unique_ptr<Window> w = connected(0xC301, &events);
    // A folder in the credential file's place: removing it as a file fails,
    // even for root.
    const std::string stuck = prefs_folder() + "/com.velmorin.pelix.vek.device_data";
    std::filesystem::create_directories(stuck);
    ASSERT_TRUE(std::filesystem::is_directory(stuck)) << stuck;
    std::ofstream(stuck + "/x") << "x";
    EXPECT_EQ(status(*w, wire::kClearDomainCredentials), wire::kSystemError);
    // The window shows a state's system error; the one asking is told too.
    bool told = false;
    while (!told) {
        std::optional<Message> e = w->next(kLimit);
        if (!e) {
            break;
        }
        wire::State state;
        told = e->opcode == wire::kStateEvent && wire::read_state(e->body, &state) &&
               state.system_error == 0x121;
    }
    EXPECT_TRUE(told);
    EXPECT_TRUE(log_has("cannot remove com.velmorin.pelix.vek.device_data")) << log();
}

TEST_F(VekdSettingsLink, TheProbeSetsAConfigurationThatTheServiceKeepsAcrossARestart) {
    serve();
    std::string printed = probe({"--channels=16", "--latency=Low"});
    for (const char* line : {"Service: API Mac OS X, version 4.5.1.1, dynamic-config flags 0x006d\n",
                             "Options:\n", "State:\n", "Name: ", "Set Config: 0x0001 Response\n",
                             "Disconnected\n"}) {
        EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
    }
    const size_t set = printed.find("Set Config");
    EXPECT_NE(printed.find("Channels: 16", set), std::string::npos) << printed;

    stop();
    child_ = {};
    serve();
    printed = probe({});
    EXPECT_NE(printed.find("Channels: 16"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Latency: Low"), std::string::npos) << printed;
}

// --- Settings that are not saved ---------------------------------------------------------
//
// The stored configuration made to fail under the fault injector: its read
// at start (every open of it, or only the first) and a save's rename. What
// the windows see then is "settings not saved" in the state (slot 8), apart
// from the system error.
class VekdUnsavedSettings : public VekdSettingsLink {
  protected:
    void SetUp() override {
        VekdSettingsLink::SetUp();
        if (!IsSkipped() && !vek_test::syscall_faults_supported()) {
            GTEST_SKIP() << "the fault injector traces x86-64 only";
        }
    }
    std::string document() const { return prefs_folder() + "/com.velmorin.pelix.vek.json"; }
    // Stored by a run without faults: 16 channels at 96 kHz, latency Low.
    void store_a_configuration() {
        serve();
        std::vector<Message> events;
        std::unique_ptr<Window> w = connected(0xE001, &events);
        wire::State state;
        ASSERT_TRUE(events.size() == 3 && wire::read_state(events[1].body, &state));
        state.config.channels = 16;
        state.config.rate = 96000;
        state.config.latency = "Low";
        ASSERT_EQ(status(*w, wire::kSetConfig, wire::config_body(state.config)), wire::kResponse);
        w.reset();
        stop();
        child_ = {};
    }
    // Served with the faults; a window connected, and the state it was sent.
    std::unique_ptr<Window> serve_with(std::vector<vek_test::SyscallFault> faults, uint16_t id,
                                       wire::State* state) {
        faults_ = std::move(faults);
        serve();
        faults_.clear();
        std::vector<Message> events;
        std::unique_ptr<Window> w = connected(id, &events);
        EXPECT_TRUE(events.size() == 3 && wire::read_state(events[1].body, state));
        return w;
    }
    static wire::State reply_state(const std::optional<Message>& reply) {
        wire::State state;
        EXPECT_TRUE(reply && wire::read_state(reply->body, &state));
        return state;
    }
    // The run under the injector stopped, and one without faults started:
    // the state a new window is sent.
    wire::State after_a_restart() {
        stop();
        child_ = {};
        wire::State state;
        std::unique_ptr<Window> w = serve_with({}, 0xE0FF, &state);
        return state;
    }
};

TEST_F(VekdUnsavedSettings, WhileTheDocumentCannotBeReadAChangeIsRefusedAndTheStoredOneStays) {
    store_a_configuration();
    const std::string before = vek_manager_test::read_file(document());
    ASSERT_NE(before.find("Low"), std::string::npos) << before;

    wire::State state;
    std::unique_ptr<Window> w =
        serve_with({{"open", "com.velmorin.pelix.vek.json", EIO}}, 0xE101, &state);
    EXPECT_EQ(state.settings_not_saved, 1) << log();
    EXPECT_EQ(state.system_error, 0);
    EXPECT_EQ(state.config.channels, 8) << "the defaults, as the document was not read";

    wire::Config change = state.config;
    change.channels = 32;
    std::optional<Message> reply = w->call(wire::kSetConfig, wire::config_body(change), kLimit);
    ASSERT_TRUE(reply) << log();
    EXPECT_EQ(reply->status, wire::kSystemError) << "answered as failed, not as done";
    state = reply_state(reply);
    EXPECT_EQ(state.config.channels, 8) << "nothing of it applied";
    EXPECT_EQ(state.settings_not_saved, 1);
    EXPECT_EQ(state.system_error, 0);
    EXPECT_NE(output().find("vek_fault_inject: failed open"), std::string::npos) << output();

    w.reset();
    state = after_a_restart();
    EXPECT_EQ(vek_manager_test::read_file(document()), before);
    EXPECT_EQ(state.config.channels, 16);
    EXPECT_EQ(state.config.rate, 96000u);
    EXPECT_EQ(state.config.latency, "Low");
    EXPECT_EQ(state.settings_not_saved, 0);
}

TEST_F(VekdUnsavedSettings, AfterOneFailedReadAChangeIsAppliedOnTheStoredConfigurationAndSaved) {
    store_a_configuration();
    std::vector<Message> other_events;
    wire::State state;
    std::unique_ptr<Window> w =
        serve_with({{"open", "com.velmorin.pelix.vek.json", EIO, 0, 1}}, 0xE201, &state);
    std::unique_ptr<Window> other = connected(0xE202, &other_events);
    EXPECT_EQ(state.settings_not_saved, 1) << log();

    // The window changes the channel count of what it sees: the defaults.
    wire::Config change = state.config;
    change.channels = 32;
    std::optional<Message> reply = w->call(wire::kSetConfig, wire::config_body(change), kLimit);
    ASSERT_TRUE(reply) << log();
    EXPECT_EQ(reply->status, wire::kResponse);
    state = reply_state(reply);
    EXPECT_EQ(state.config.channels, 32);
    EXPECT_EQ(state.config.rate, 96000u) << "the stored rate, not the default the window sent";
    EXPECT_EQ(state.config.latency, "Low");
    EXPECT_EQ(state.settings_not_saved, 0);
    EXPECT_TRUE(hears_state(*other, [](const wire::State& s) {
        return s.config.channels == 32 && s.config.latency == "Low" && s.settings_not_saved == 0;
    })) << log();

    w.reset();
    other.reset();
    state = after_a_restart();
    EXPECT_EQ(state.config.channels, 32);
    EXPECT_EQ(state.config.rate, 96000u);
    EXPECT_EQ(state.config.latency, "Low");
}

TEST_F(VekdUnsavedSettings, AFailedSaveIsToldUntilASaveSucceedsAndClearingTheErrorKeepsIt) {
    wire::State state;
    std::unique_ptr<Window> w =
        serve_with({{"rename", "com.velmorin.pelix.vek.json", EIO, 0, 1}}, 0xE301, &state);
    std::vector<Message> other_events;
    std::unique_ptr<Window> other = connected(0xE302, &other_events);
    EXPECT_EQ(state.settings_not_saved, 0);

    wire::Config change = state.config;
    change.channels = 16;
    std::optional<Message> reply = w->call(wire::kSetConfig, wire::config_body(change), kLimit);
    ASSERT_TRUE(reply) << log();
    EXPECT_EQ(reply->status, wire::kResponse) << "it holds in memory, and says so";
    EXPECT_EQ(reply_state(reply).settings_not_saved, 1) << log();
    EXPECT_TRUE(
        hears_state(*other, [](const wire::State& s) { return s.settings_not_saved == 1; }));
    EXPECT_NE(output().find("vek_fault_inject: failed rename"), std::string::npos) << output();

    reply = w->call(wire::kClearSystemError, {}, kLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kResponse);
    EXPECT_EQ(reply_state(reply).settings_not_saved, 1) << "not the system error's to clear";

    change.channels = 32;
    reply = w->call(wire::kSetConfig, wire::config_body(change), kLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, wire::kResponse);
    EXPECT_EQ(reply_state(reply).settings_not_saved, 0);
    EXPECT_TRUE(
        hears_state(*other, [](const wire::State& s) { return s.settings_not_saved == 0; }));
    EXPECT_EQ(after_a_restart().config.channels, 32);
}

// The preferences folder's flush failing after a save's rename: the new
// document is in place, so the change is done and saved, and the log says
// that a power loss may bring the one before back.
TEST_F(VekdUnsavedSettings, AFolderThatCannotBeFlushedAfterASaveIsLoggedAndTheSettingsAreSaved) {
    wire::State state;
    std::unique_ptr<Window> w = serve_with({{"fsync", prefs_folder() + "$", EIO}}, 0xE351, &state);
    wire::Config change = state.config;
    change.channels = 16;
    std::optional<Message> reply = w->call(wire::kSetConfig, wire::config_body(change), kLimit);
    ASSERT_TRUE(reply) << log();
    EXPECT_EQ(reply->status, wire::kResponse);
    EXPECT_EQ(reply_state(reply).settings_not_saved, 0) << log();
    change.channels = 32;
    reply = w->call(wire::kSetConfig, wire::config_body(change), kLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_state(reply).settings_not_saved, 0);
    EXPECT_NE(output().find("vek_fault_inject: failed fsync " + prefs_folder()),
              std::string::npos)
        << output();
    const std::string told = "is saved, but its folder could not be flushed to disk";
    const std::string text = log();
    const size_t first = text.find(told);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(told, first + 1), std::string::npos) << "once, until a flush succeeds";
    w.reset();
    EXPECT_EQ(after_a_restart().config.channels, 32);
}

// vekp_probe's change under the failed save: done, but held in memory only,
// which it prints as the window words it and ends with 4. The same command
// run again tries the save again: while the rename still fails it ends with
// 4 again; once it goes through, although the state it read first still
// said not saved, the reply says saved, so it ends with 0, and the change
// outlives a restart.
TEST_F(VekdUnsavedSettings, TheProbeEndsWithFourForAChangeHeldInMemoryOnlyAndZeroOnceSaved) {
    wire::State state;
    std::unique_ptr<Window> w =
        serve_with({{"rename", "com.velmorin.pelix.vek.json", EIO, 0, 2}}, 0xE401, &state);
    w.reset();
    ASSERT_EQ(state.settings_not_saved, 0);

    std::string printed = probe({"--channels=4"}, 4);
    size_t set = printed.find("Set Config: 0x0001 Response\n");
    ASSERT_NE(set, std::string::npos) << printed;
    EXPECT_NE(printed.find("Channels: 4", set), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n  Settings not saved\n", set), std::string::npos) << printed;
    EXPECT_GT(printed.find("Settings not saved"), set) << "the state read first said saved";
    const size_t lock = printed.find("\n  Device lock: Unlocked\n");
    EXPECT_LT(lock, set) << printed;
    EXPECT_NE(printed.find("\n  Device lock: Unlocked\n", set), std::string::npos) << printed;
    EXPECT_NE(output().find("vek_fault_inject: failed rename"), std::string::npos) << output();

    printed = probe({"--channels=4"}, 4);
    set = printed.find("Set Config: 0x0001 Response\n");
    ASSERT_NE(set, std::string::npos) << printed;
    EXPECT_NE(printed.find("\n  Settings not saved\n", set), std::string::npos) << printed;
    const std::string failed = "vek_fault_inject: failed rename";
    const size_t first_failure = output().find(failed);
    EXPECT_NE(output().find(failed, first_failure + 1), std::string::npos)
        << "the save was tried again\n"
        << output();

    printed = probe({"--channels=4"}, 0);
    set = printed.find("Set Config: 0x0001 Response\n");
    ASSERT_NE(set, std::string::npos) << printed;
    EXPECT_LT(printed.find("\n  Settings not saved\n"), set) << printed;
    EXPECT_EQ(printed.find("Settings not saved", set), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n  Device lock: Unlocked\n", set), std::string::npos) << printed;
    // Saved by the request, not later: the document holds it before the stop.
    std::unique_ptr<vek_prefs_domain> saved;
    ASSERT_EQ(vek_prefs_domain::from_text(vek_manager_test::read_file(document()), &saved),
              VEL_ERR_SUCCESS);
    int64_t channels = 0;
    EXPECT_EQ(saved->get_number("nchan", &channels), VEL_ERR_SUCCESS);
    EXPECT_EQ(channels, 4);
    EXPECT_EQ(after_a_restart().config.channels, 4);
}

// A card stored on, on the veth v0 that the service offers (its override
// file allows virtual interfaces, and the namespace has a sysfs of its own
// that lists the veth where the host's would list the host's interfaces):
// where it starts with the document unread, a request that takes the stored
// configuration without its want-to-run would start the audio path.
class VekdUnreadStoredOn : public VekdUnsavedSettings {
  protected:
    void SetUp() override {
        VekdUnsavedSettings::SetUp();
        if (!IsSkipped()) {
            offer_a_veth("10.231.8.1/24", "02:00:00:e7:08:01");
        }
    }
    // 16 channels at 96 kHz, latency Low, on v0 (02:00:00:e7:08:01), on.
    void store_the_card_on() {
        std::ofstream(document()) << R"({"nchan": 16, "rate": 96000, "enc": 24, "latency": "Low",
    "wantToRun": 1, "primaryInterfaceAddr": {"data": "AgAA5wgB"},
    "primaryInterfaceName": {"data": "djA="}, "garvelPinStoreLen": 0})";
    }
    bool tried_to_start() const {
        return log().find("entering state VEK_STARTING") != std::string::npos;
    }
};

// The window shows the defaults, the card off, and sends that want-to-run
// with whatever it changes: the card stays off, and the stored configuration
// takes the change with the card off.
TEST_F(VekdUnreadStoredOn, AfterOneFailedReadARequestStoresTheCardOffAndNeverStartsIt) {
    const struct Case {
        std::vector<std::string> args;
        uint16_t channels;  // stored afterwards
    } cases[] = {
        {{"--off"}, 16},
        {{"--channels=4", "--off"}, 4},
        {{"--channels=4"}, 4},
    };
    for (const Case& c : cases) {
        std::string what = "vekp_probe";
        for (const std::string& a : c.args) {
            what += " " + a;
        }
        SCOPED_TRACE(what);
        store_the_card_on();
        wire::State state;
        std::unique_ptr<Window> w =
            serve_with({{"open", "com.velmorin.pelix.vek.json", EIO, 0, 1}}, 0xE401, &state);
        ASSERT_EQ(state.settings_not_saved, 1) << log();
        ASSERT_EQ(state.config.want_to_run, 0);
        w.reset();

        const std::string printed = probe(c.args);
        const size_t set = printed.find("Set Config: 0x0001 Response\n");
        ASSERT_NE(set, std::string::npos) << printed << log();
        EXPECT_NE(printed.find("Want to Run: false", set), std::string::npos) << printed;
        EXPECT_NE(log().find("the stored configuration was read again"), std::string::npos)
            << log();
        EXPECT_FALSE(tried_to_start()) << log();

        state = after_a_restart();
        EXPECT_EQ(state.config.want_to_run, 0);
        EXPECT_EQ(state.config.channels, c.channels);
        EXPECT_EQ(state.config.rate, 96000u);
        EXPECT_EQ(state.config.latency, "Low");
        EXPECT_EQ(state.config.interface_name, "v0");
        EXPECT_EQ(state.settings_not_saved, 0);
        EXPECT_FALSE(tried_to_start()) << log();
        stop();
        child_ = {};
    }
}

// Equal to what the windows show, a request still needs the document: it is
// refused, where answering done would lose the switch-off at the next start.
TEST_F(VekdUnreadStoredOn, WhileTheDocumentCannotBeReadARequestEqualToTheStateShownIsRefused) {
    store_the_card_on();
    const std::string before = vek_manager_test::read_file(document());
    wire::State state;
    std::unique_ptr<Window> w =
        serve_with({{"open", "com.velmorin.pelix.vek.json", EIO}}, 0xE501, &state);
    ASSERT_EQ(state.settings_not_saved, 1) << log();
    ASSERT_EQ(state.config.want_to_run, 0);
    w.reset();

    const std::string printed = probe({"--off"}, 3);
    EXPECT_NE(printed.find("Set Config: 0x0103"), std::string::npos) << printed << log();
    EXPECT_FALSE(tried_to_start()) << log();
    stop();
    child_ = {};
    EXPECT_EQ(vek_manager_test::read_file(document()), before);
}

// Waits out the 30 s keepalive timeout of the settings link.
class SlowVekdSettingsLink : public VekdSettingsLink {};

TEST_F(SlowVekdSettingsLink, AWindowThatFallsSilentIsDroppedAfterThirtySeconds) {
    serve();
    std::vector<Message> events;
    std::unique_ptr<Window> silent = connected(0xA001, &events);
    const auto connected_at = std::chrono::steady_clock::now();
    std::unique_ptr<Window> alive = connected(0xB001, &events);

    // The live window keeps alive every 3 s, as the settings application does.
    auto last_keepalive = std::chrono::steady_clock::now();
    const bool dropped = vek_test::wait_until(
        [&] {
            if (std::chrono::steady_clock::now() - last_keepalive >= 3s) {
                EXPECT_EQ(status(*alive, wire::kNull), wire::kUnrecognisedOpcode);
                last_keepalive = std::chrono::steady_clock::now();
            }
            return log().find("Disconnecting client") != std::string::npos;
        },
        45s, 50ms);
    ASSERT_TRUE(dropped) << log();
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 29s);

    EXPECT_EQ(status(*silent, wire::kNull), wire::kNotConnected);
    EXPECT_EQ(status(*alive, wire::kClearSystemError), wire::kResponse);
}

// The card switched on through the settings link: vekd starts the driver
// through the driver side's websocket server on 127.0.0.1:4778, the
// companion stand-ins from its installation folder and the real engine. The
// namespace has a veth pair, which the service offers once its override
// file allows virtual interfaces, and a sysfs and /dev/shm of its own: the
// host's sysfs would list the host's interfaces, and the engine's segment
// has the service's fixed name.
class VekdAudioPath : public VekdSettingsLink {
  protected:
    void SetUp() override {
        VekdSettingsLink::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!vek_test::DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
        offer_a_veth("10.231.8.1/24");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        {
            auto in = inside();
            vek_test::DriverSide::Options o;
            o.port = 4778;
            driver_ = std::make_unique<vek_test::DriverSide>(o);
            ASSERT_TRUE(driver_->ok());
        }
        ASSERT_TRUE(vek_test::run_program({"/bin/mkdir", "-p", install_folder()}));
        companions_ = std::make_unique<vek_manager_test::Companions>(install_folder());
        ASSERT_EQ(symlink(VEK_ZAZ_PATH, (install_folder() + "/vek_zaz").c_str()), 0);
        ASSERT_TRUE(vek_test::run_program({"/bin/mkdir", "-p", root_.at("etc/vek")}));
        ASSERT_TRUE(vek_test::run_program({"/bin/cp", VEK_LOCK_KEY_DEFAULT, root_.at("etc/vek")}));
    }
    void TearDown() override {
        VekdSettingsLink::TearDown();
        // A vekd killed by the test leaves its children behind.
        if (companions_ != nullptr) {
            for (const char* name : vek_manager_test::Companions::kNames) {
                for (const auto& call : companions_->calls(name)) {
                    kill(call.pid, SIGKILL);
                }
            }
        }
        driver_.reset();
    }

    std::string install_folder() const { return root_.at("usr/lib/vek"); }
    // The lock peer run once inside the namespace, from 127.0.0.1 unless
    // from names another address of lo; what it printed.
    std::string lock_peer(const char* op, const char* pin, const std::string& from = "") {
        const std::string out = root_.at("lock_peer.txt");
        std::vector<std::string> args = {
            "/usr/bin/python3", VEK_LOCK_PEER, "client", VEK_LOCK_KEY_DEFAULT, op, pin};
        if (!from.empty()) {
            args.push_back(from);
        }
        pid_t pid = -1;
        {
            auto in = inside();
            pid = vek_test::start_program(args, {out, true});
        }
        int status = -1;
        EXPECT_TRUE(vek_test::wait_program(&pid, 10000ms, &status));
        return vek_manager_test::read_file(out);
    }

    std::unique_ptr<vek_test::DriverSide> driver_;
    std::unique_ptr<vek_manager_test::Companions> companions_;
};

TEST_F(VekdAudioPath, AWindowSwitchesTheCardOnAndTheServiceRunsUntilItIsStopped) {
    serve();
    const std::string printed = probe({"--interface=v0", "--on"});
    const size_t set = printed.find("Set Config: 0x0001 Response\n");
    ASSERT_NE(set, std::string::npos) << printed << log();
    EXPECT_NE(printed.find("Want to Run: true", set), std::string::npos) << printed;
    EXPECT_NE(printed.find("System Error: 0 (None)", set), std::string::npos) << printed;
    EXPECT_TRUE(log_has("entered state VEK_RUNNING")) << log();

    ASSERT_TRUE(driver_->wait_for("RECV ", 1, kLimit));
    EXPECT_NE(driver_->events("RECV ")[0].find("\"START\""), std::string::npos);
    const std::string pid = "-process=" + std::to_string(child_.pid);
    for (const char* name : vek_manager_test::Companions::kNames) {
        ASSERT_TRUE(companions_->wait_for_calls(name, 1)) << name;
        EXPECT_EQ(companions_->calls(name)[0].argv[0], install_folder() + "/" + name);
    }
    const std::vector<std::string> server = companions_->calls("halvex_server")[0].argv;
    EXPECT_NE(std::find(server.begin(), server.end(), pid), server.end());
    EXPECT_NE(std::find(server.begin(), server.end(), "-i=v0"), server.end());
    const std::vector<pid_t> engine =
        vek_manager_test::wait_for_children_named("vek_zaz", child_.pid);
    EXPECT_FALSE(engine.empty()) << log();
    struct stat lock {};
    EXPECT_EQ(stat(root_.at("run/vek/ComVelmorinPelixRunning").c_str(), &lock), 0);
    // No enrolment file is provisioned: the domain proxy serves its socket
    // under the root and takes part in no domain.
    struct stat proxy {};
    EXPECT_EQ(stat(root_.at("tmp/garvel_proxy").c_str(), &proxy), 0);
    EXPECT_NE(log().find("secure path off"), std::string::npos) << log();

    // SIGTERM ends the service, and it ends everything it started first.
    stop();
    for (const char* name : vek_manager_test::Companions::kNames) {
        EXPECT_FALSE(vek_manager_test::Companions::alive(companions_->calls(name)[0].pid)) << name;
    }
    for (pid_t p : engine) {
        EXPECT_NE(kill(p, 0), 0) << "the engine outlived the service";
    }
}

// The lock server runs while the card does: a peer locks the device, the
// windows hear of it, the lock outlives a restart of vekd and the PIN
// unlocks it.
TEST_F(VekdAudioPath, TheDeviceStaysLockedAcrossARestartAndTheWindowsHearOfTheLock) {
    if (!vek_test::run_program({"/usr/bin/python3", "-c", "import nacl.secret"})) {
        GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
    }
    const auto hears_lock = [](Window& w, uint16_t locked) {
        return hears_state(w, [&](const wire::State& s) { return s.lock_status == locked; });
    };

    serve();
    probe({"--interface=v0", "--on"});
    ASSERT_TRUE(log_has("entered state VEK_RUNNING")) << log();
    EXPECT_NE(output().find("Device status is Unlocked"), std::string::npos) << output();
    std::vector<Message> events;
    std::unique_ptr<Window> w = connected(0xC101, &events);
    wire::State state;
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(wire::read_state(events[1].body, &state));
    EXPECT_EQ(state.lock_status, 0);

    EXPECT_EQ(lock_peer("1", "4711"), "status=0x0000 state=1\n") << log();
    EXPECT_TRUE(hears_lock(*w, 1));
    const std::string stored =
        vek_manager_test::read_file(prefs_folder() + "/com.velmorin.pelix.vek.json");
    EXPECT_NE(stored.find("garvelPinStore"), std::string::npos);
    EXPECT_EQ(stored.find("4711"), std::string::npos);  // only the sealed record
    struct stat mode {};
    ASSERT_EQ(stat((prefs_folder() + "/com.velmorin.pelix.vek.json").c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);

    // Restarted, the card runs again and its lock server starts locked.
    stop();
    w.reset();
    serve();
    ASSERT_TRUE(log_has("entered state VEK_RUNNING")) << log();
    EXPECT_NE(output().find("Device status is Locked"), std::string::npos) << output();
    events.clear();
    w = connected(0xC102, &events);
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(wire::read_state(events[1].body, &state));
    EXPECT_EQ(state.lock_status, 1);
    EXPECT_EQ(lock_peer("2", "4712"), "status=0x1002 state=1\n");
    EXPECT_EQ(lock_peer("2", "4711"), "status=0x0000 state=0\n");
    EXPECT_TRUE(hears_lock(*w, 0));
    // The PIN as a number of its own: the log's times in microseconds
    // (0.004711) hold its digits now and then.
    const std::string all = log();
    const auto digit = [&](size_t i) {
        return i < all.size() && std::isdigit(static_cast<unsigned char>(all[i])) != 0;
    };
    for (size_t at = all.find("4711"); at != std::string::npos; at = all.find("4711", at + 1)) {
        EXPECT_TRUE((at > 0 && digit(at - 1)) || digit(at + 4))
            << all.substr(all.rfind('\n', at) + 1, 200);
    }
}

// Waits out the lock server's back-offs for 127.0.0.1 (2 s, then 4 s).
class SlowVekdAudioPath : public VekdAudioPath {};

// The card switched off and on over the settings link, which needs no PIN,
// makes a new lock server: the guesses counted before still hold.
TEST_F(SlowVekdAudioPath, GuessesCountedBeforeTheCardIsSwitchedOffAndOnStillHoldAfter) {
    if (!vek_test::run_program({"/usr/bin/python3", "-c", "import nacl.secret"})) {
        GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
    }
    const std::string wrong = "status=0x1002 state=1\n", held = "status=0x1103 state=1\n";
    serve();
    probe({"--interface=v0", "--on"});
    ASSERT_TRUE(log_has("entered state VEK_RUNNING")) << log();
    ASSERT_EQ(lock_peer("1", "4711"), "status=0x0000 state=1\n") << log();
    // Other hosts spend the budget of 20: four wrong PINs from each of five addresses.
    for (int a = 1; a <= 5; ++a) {
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(lock_peer("2", "0000", "127.0.1." + std::to_string(a)), wrong) << a;
        }
    }
    // This computer: four free, then the fifth (2 s), sixth (4 s) and seventh (8 s),
    // each as soon as the back-off before it has ended.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(lock_peer("2", "0000"), wrong) << i;
    }
    for (int n = 6; n <= 7; ++n) {
        std::string answer;
        EXPECT_TRUE(vek_test::wait_until(
            [&] {
                answer = lock_peer("2", "0000");
                return answer != held;
            },
            10000ms, 50ms));
        ASSERT_EQ(answer, wrong) << n;
    }
    EXPECT_TRUE(
        log_has("7 wrong PINs from this computer (127.0.0.1); its unlocks are refused for 8 s"))
        << log();

    // Off and on within the 8 s: a new lock server, started locked.
    probe({"--off"});
    ASSERT_TRUE(log_has("Stopping garvel shim.")) << log();
    probe({"--interface=v0", "--on"});
    const auto restarted = [&] {
        const std::string text = output();
        const size_t first = text.find("Device status is ");
        return first != std::string::npos &&
               text.find("Device status is Locked", first + 1) != std::string::npos;
    };
    ASSERT_TRUE(vek_test::wait_until(restarted, kLimit, 10ms)) << output();

    // Its nonce served, its unlock held, even with the PIN; the window's reset works.
    EXPECT_EQ(lock_peer("2", "4711"), held);
    EXPECT_EQ(lock_peer("2", "4711", "127.0.0.2"), "nonce status=0x1103\n" + held);
    EXPECT_TRUE(log_has("the budget of 20 wrong PINs from other hosts is spent")) << log();
    EXPECT_EQ(lock_peer("3", "0000"), "status=0x0000 state=0\n");
}

// The engine controller missing: the switch-on fails with 0x401 after the
// control-and-monitoring server and the PTP program were launched, and the
// failed start signals both at once, microseconds after their fork. They
// must end all the same (the service's own SIGTERM handler is not theirs),
// or the platform stays stopping and every later switch-on is refused as
// "starting". Most often they end before their program has run at all, so
// they are looked for among the service's children, not in their records.
TEST_F(VekdAudioPath, AFailedStartEndsTheCompanionsItLaunchedAndTheNextStartIsTriedAgain) {
    companions_->remove("ulka");
    serve();
    auto count = [&](const std::string& text) {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    for (size_t round = 1; round <= 5; ++round) {
        const size_t ready = count("entered state VEK_READY");
        const std::string printed = probe({"--interface=v0", "--on"}, 3);
        EXPECT_NE(printed.find("Set Config: 0x0103"), std::string::npos) << printed;
        EXPECT_NE(printed.find("System error: 0x0401 (Ulka Missing)"), std::string::npos)
            << printed;
        std::vector<pid_t> left;
        EXPECT_TRUE(vek_test::wait_until(
            [&] {
                left = vek_manager_test::children_named("", child_.pid);
                return left.empty();
            },
            kLimit, 5ms))
            << "round " << round << ": " << left.size() << " children survived the failed start";
        ASSERT_TRUE(vek_test::wait_until([&] { return count("entered state VEK_READY") > ready; },
                                         kLimit, 10ms))
            << log();
    }
}

// A companion that is not installed is a name another user may add where
// the installation folder lets them: the service, which runs its
// companions as root, never runs one of theirs, and the switch-on fails as
// with a program it cannot run.
TEST_F(VekdAudioPath, ACompanionThatAnotherUserPlantedIsNeverRun) {
    const std::string planted = install_folder() + "/ptp";
    companions_->remove("ptp");
    companions_->install("ptp");
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    serve();
    const std::string printed = probe({"--interface=v0", "--on"}, 3);
    EXPECT_NE(printed.find("System error: 0x0300 (PTP)"), std::string::npos) << printed;
    EXPECT_TRUE(log_has("Warning vek_child_spawn: program " + planted +
                        " belongs to another user (owner 65534, group 65534, mode 0755): another "
                        "user could choose what the service runs; not started\n"))
        << log();
    EXPECT_TRUE(companions_->calls("ptp").empty());
}

// vekd killed outright cannot end what it started: the system ends it, so
// no companion program outlives it and the engine's port is free for the
// next service's engine at once.
TEST_F(VekdAudioPath, WhatTheServiceStartedEndsWhenItIsKilledOutright) {
    serve();
    probe({"--interface=v0", "--on"});
    std::vector<pid_t> companions;
    for (const char* name : vek_manager_test::Companions::kNames) {
        ASSERT_TRUE(companions_->wait_for_calls(name, 1)) << name;
        companions.push_back(companions_->calls(name)[0].pid);
    }
    const std::vector<pid_t> engine =
        vek_manager_test::wait_for_children_named("vek_zaz", child_.pid);
    ASSERT_FALSE(engine.empty()) << log();
    ASSERT_EQ(signal_child(SIGKILL), 0);
    EXPECT_EQ(wait_exit(kLimit), -1);  // killed: no exit status
    child_ = {};
    companions.insert(companions.end(), engine.begin(), engine.end());
    for (pid_t pid : companions) {
        EXPECT_TRUE(vek_test::wait_until(
            [&] { return !vek_manager_test::Companions::alive(pid); }, kLimit, 10ms))
            << "process " << pid << " outlived the service";
    }

    serve();
    probe({"--interface=v0", "--on"});
    EXPECT_FALSE(vek_manager_test::wait_for_children_named("vek_zaz", child_.pid).empty())
        << log();
    EXPECT_EQ(log().find("the engine's port"), std::string::npos) << log();
}

// A companion program that ignores SIGTERM outlives a service killed
// outright, but holds nothing of the service's: the next start is not kept
// out by the folder's lock, which the kernel let go with the service.
TEST_F(VekdAudioPath, AStartAfterAKillIsNotHeldBackByACompanionThatOutlivedTheService) {
    companions_->set_mode("ulka", "ignore-term");
    serve();
    probe({"--interface=v0", "--on"});
    ASSERT_TRUE(companions_->wait_for_calls("ulka", 1)) << log();
    const pid_t outlived = companions_->calls("ulka")[0].pid;
    ASSERT_EQ(signal_child(SIGKILL), 0);
    EXPECT_EQ(wait_exit(kLimit), -1);  // killed: no exit status
    child_ = {};
    ASSERT_TRUE(vek_manager_test::Companions::alive(outlived));

    spawn({"--ll=debug"});
    ASSERT_TRUE(started()) << output();
    EXPECT_EQ(output().find("another vekd uses the folder"), std::string::npos) << output();
    EXPECT_TRUE(vek_manager_test::Companions::alive(outlived)) << "still there: it held nothing";
    stop();
}

// An engine that an earlier service left running still holds the control
// port: the start says which process holds it.
TEST_F(VekdAudioPath, AStartThatFindsTheEnginesPortHeldByALeftoverEngineSaysSo) {
    pid_t leftover = -1;
    {
        auto in = inside();
        leftover = vek_test::start_program(
            {VEK_ZAZ_PATH, "-i", "1", "--veva=4444", "--vevaEvents=4449", "--clock=4445",
             "--cores=1", "--threads=1", "--txc=2", "--rxc=2", "--tick=16",
             "--ticksPerBuffer=3000", "--timingMode=Poll", "--ll=3", "--sharedMemoryMode=Direct",
             "--audioBuffersName=Leftover"},
            {root_.at("leftover.txt"), true});
        ASSERT_GT(leftover, 0);
        // Until it holds the port.
        ASSERT_TRUE(vek_test::wait_until(
            [] {
                const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(4444);
                at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const bool taken = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0;
                close(s);
                return taken;
            },
            kLimit, 10ms));
    }
    serve();
    probe({"--interface=v0", "--on"});
    EXPECT_TRUE(log_has("the engine's port 127.0.0.1:4444 is held by process " +
                        std::to_string(leftover) + " (vek_zaz)"))
        << log();
    stop();
    vek_test::stop_program(&leftover, SIGTERM, kLimit);
}

// A change of channels while the card runs ends the engine and starts a new
// one, which waits for the old one's end: the old one holds the port until
// then, and that is nobody's fault to report.
TEST_F(VekdAudioPath, AChannelChangeWhileTheCardRunsSaysNothingOfTheEnginesPortBeingHeld) {
    serve();
    probe({"--interface=v0", "--on"});
    ASSERT_TRUE(log_has("entered state VEK_RUNNING")) << log();
    pid_t engine = 0;
    const auto next_engine = [&] {
        return vek_test::wait_until(
            [&] {
                const std::vector<pid_t> now =
                    vek_manager_test::children_named("vek_zaz", child_.pid);
                if (now.size() != 1 || now[0] == engine) {
                    return false;
                }
                engine = now[0];
                return true;
            },
            20000ms, 20ms);
    };
    ASSERT_TRUE(next_engine()) << log();
    for (const char* change : {"--channels=4", "--channels=8"}) {
        probe({change});
        ASSERT_TRUE(next_engine()) << change << "\n" << log();
    }
    EXPECT_EQ(log().find("is held by"), std::string::npos) << log();
    stop();
}

// A log folder the service refused (at 0777, or another user's) may hold
// what another user put there: links to root's files, where the engine and
// the companion programs, run as root, would cut and write them. No child
// gets a log file in it, and nothing there is made or renamed: the engine
// runs without --lf, and the children's output goes where the service's
// goes. The default folder gives the engine its log there.
TEST_F(VekdAudioPath, NoChildGetsALogFileInALogFolderThatFailsItsCheck) {
    const std::string folder = log_folder();
    const std::string zaz_log = folder + "/vek_zaz.log";
    const std::string ptp_log = folder + "/ptp.log";
    const std::string zaz_target = root_.at("root's file");
    const std::string ptp_target = root_.at("root's other file");
    const auto listing = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            names.push_back(entry.path().filename().string() +
                            (entry.is_symlink() ? " (a link)" : ""));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    constexpr uid_t kSame = static_cast<uid_t>(-1);
    const struct Case {
        const char* what;
        bool refused;
        mode_t mode;
        uid_t owner;  // kSame: the service's user
    } cases[] = {
        {"a folder every user may write to", true, 0777, kSame},
        {"a folder of user nobody", true, 0755, 65534},
        {"the default folder", false, 0, kSame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != kSame && geteuid() != 0) {
            continue;  // only root gives a folder to another user
        }
        std::filesystem::remove_all(folder);
        if (c.refused) {
            ASSERT_EQ(vel_filesys_create_dir(folder.c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
                      VEL_ERR_SUCCESS);
            ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
            ASSERT_EQ(chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
            std::ofstream(zaz_target) << "root's bytes\n";
            std::ofstream(ptp_target) << "root's other bytes\n";
            ASSERT_EQ(symlink(zaz_target.c_str(), zaz_log.c_str()), 0);
            ASSERT_EQ(symlink(ptp_target.c_str(), ptp_log.c_str()), 0);
        }
        const std::vector<std::string> before = listing();
        const size_t launches = companions_->calls("ptp").size();
        spawn({"--ll=debug"}, false);
        // The service's own log is on its standard error where the folder is refused.
        const auto said = [&](const char* text) {
            return vek_test::wait_until(
                [&] { return (log() + output()).find(text) != std::string::npos; }, kLimit, 10ms);
        };
        ASSERT_TRUE(said("new maximum processing time")) << output();
        probe({"--interface=v0", "--on"});
        ASSERT_TRUE(said("entered state VEK_RUNNING")) << output() << log();
        ASSERT_TRUE(companions_->wait_for_calls("ptp", launches + 1));
        const std::vector<pid_t> engine =
            vek_manager_test::wait_for_children_named("vek_zaz", child_.pid);
        ASSERT_EQ(engine.size(), 1u) << "the engine runs\n" << output();
        std::ifstream cmdline("/proc/" + std::to_string(engine[0]) + "/cmdline");
        std::vector<std::string> argv;
        for (std::string arg; std::getline(cmdline, arg, '\0');) {
            argv.push_back(arg);
        }
        const auto lf = std::find_if(argv.begin(), argv.end(),
                                     [](const std::string& a) { return a.starts_with("--lf"); });
        EXPECT_EQ(lf != argv.end() ? *lf : "", c.refused ? "" : "--lf=" + zaz_log);
        if (c.refused) {
            EXPECT_EQ(vek_manager_test::read_file(zaz_target), "root's bytes\n");
            EXPECT_EQ(vek_manager_test::read_file(ptp_target), "root's other bytes\n");
            EXPECT_EQ(listing(), before) << "nothing made or renamed";
        }
        stop();
        child_ = {};
    }
}

// Starts the program with descriptors 0 to 2 closed, as a supervisor that
// closes them would; with error_fd >= 0, that one is on 2 instead. The
// fixture's spawn cannot: its plan puts /dev/null on a closed entry. The
// test's other descriptors are closed in the child.
pid_t start_with_standard_descriptors_closed(std::vector<std::string> args, int error_fd = -1) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls: the test program has threads.
        if (error_fd < 0) {
            close(STDERR_FILENO);
        } else if (dup2(error_fd, STDERR_FILENO) != STDERR_FILENO) {
            _exit(126);
        }
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close_range(STDERR_FILENO + 1, ~0U, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Where the open descriptor fd of the process leads; empty once it is closed.
std::string descriptor_target(pid_t pid, int fd) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
}

// Started with its standard descriptors closed, the service puts /dev/null
// there before it opens anything: else its log file and its sockets would
// take them, its output would wait unread in its own socket, and the engine
// would inherit that socket as its output.
TEST_F(VekdAudioPath,
       StartedWithItsStandardDescriptorsClosedItHoldsThemWithDevNullForItsChildrenToo) {
    std::remove((log_folder() + "/vek_manager.log").c_str());
    {
        auto in = inside();
        child_.pid =
            start_with_standard_descriptors_closed({vekd_, "--root=" + root_.path(), "--ll=debug"});
    }
    ASSERT_GT(child_.pid, 0);
    ASSERT_TRUE(started()) << log();
    probe({"--interface=v0", "--on"});
    const std::vector<pid_t> engine =
        vek_manager_test::wait_for_children_named("vek_zaz", child_.pid);
    ASSERT_FALSE(engine.empty()) << log();

    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(descriptor_target(child_.pid, fd), "/dev/null") << "vekd's " << fd;
    }
    // So the log file and every socket are above 2; both are open.
    bool log_open = false;
    size_t sockets = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child_.pid) + "/fd", ec)) {
        const std::string target =
            descriptor_target(child_.pid, std::stoi(entry.path().filename()));
        log_open = log_open || target.ends_with("/var/log/vek/vek_manager.log");
        sockets += target.starts_with("socket:") ? 1 : 0;
    }
    EXPECT_TRUE(log_open);
    EXPECT_GT(sockets, 0u);
    for (int fd = 1; fd < 3; ++fd) {
        EXPECT_EQ(descriptor_target(engine[0], fd), "/dev/null") << "the engine's " << fd;
    }
    stop();
}

// Where /dev/null cannot be opened for a closed standard descriptor the
// service does not start, not even for --help: it ends with 2 and says why
// on standard error, which is open, and has opened nothing of its own.
TEST_F(VekdSettingsLink,
       WithoutDevNullForAClosedStandardDescriptorItEndsWithTwoBeforeAnythingElse) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    for (const char* option : {"--ll=debug", "--help"}) {
        SCOPED_TRACE(option);
        std::remove((log_folder() + "/vek_manager.log").c_str());
        const int error =
            open(root_.at("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(error, 0);
        {
            auto in = inside();
            child_.pid = start_with_standard_descriptors_closed(
                vek_test::fault_inject_argv({{"open", "/dev/null", EACCES}},
                                            {vekd_, "--root=" + root_.path(), option}),
                error);
        }
        close(error);
        ASSERT_GT(child_.pid, 0);
        ASSERT_EQ(wait_exit(kLimit), 2) << output();
        EXPECT_NE(output().find("vekd: the service could not start: a closed standard "
                                "descriptor cannot be held by /dev/null: "),
                  std::string::npos)
            << output();
        struct stat opened {};
        EXPECT_NE(stat((log_folder() + "/vek_manager.log").c_str(), &opened), 0);
    }
}

// The card in a managed domain: the stand-in domain manager on the veth's
// address, found through a DNS server on 127.0.0.1:53 that a private
// resolv.conf names (in the test's own mount namespace, which vekd
// inherits), with the enrolment file provisioned where the service looks
// for it and no system bus for the multicast lookups to reach.
class VekdDomain : public VekdAudioPath {
  protected:
    void SetUp() override {
        VekdAudioPath::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!vek_test::DomainManager::available()) {
            GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
        }
        if (const char* why = vek_test::dns_server_unavailable()) {
            GTEST_SKIP() << why;
        }
        std::ofstream(root_.at("resolv.conf")) << "nameserver 127.0.0.1\nsearch example.test\n";
        ASSERT_EQ(
            mount(root_.at("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
            0)
            << "a private resolv.conf in the test's mount namespace";
        unsetenv("LOCALDOMAIN");
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_.at("no_bus")).c_str(), 1);
        {
            auto in = inside();
            dns_ = std::make_unique<vek_test::DnsServer>("127.0.0.1", 53);
            ASSERT_TRUE(dns_->ok()) << dns_->why();
            vek_test::DomainManager::Options o;
            o.address = "10.231.8.1";
            manager_ = std::make_unique<vek_test::DomainManager>(o);
            ASSERT_TRUE(manager_->ok());
            ASSERT_TRUE(dns_->set_zone("default._pelix-kvr-d._udp.example.test. 60 IN SRV 0 0 " +
                                       std::to_string(manager_->port()) + " kvr.example.test.\n" +
                                       "kvr.example.test. 60 IN A 10.231.8.1\n") &&
                        dns_->set_glue(true));
        }
        ASSERT_TRUE(manager_->provision(root_.at("etc/vek/com.velmorin.pelix.vek.enrolment")));
    }
    void TearDown() override {
        VekdAudioPath::TearDown();
        manager_.reset();
        dns_.reset();
    }

    // The type of the last hello the manager heard, after waiting for the
    // count-th one; 0 when it did not come.
    int hello(size_t count) {
        if (!manager_->waitFor("HELLO", count, 20000ms)) {
            return 0;
        }
        return std::stoi(
            vek_test::DomainManager::field(manager_->events("HELLO")[count - 1], "type"));
    }
    static bool enrolment_hello(int type) { return type == 2 || type == 14; }
    static bool device_hello(int type) { return type == 1 || type == 13; }

    // Sealed to the device by the manager: a request to the proxy (component 1).
    bool to_proxy(const std::function<vel_error_t(pdp_packet_write_info*)>& add) {
        uint8_t buf[1424];
        pdp_packet_write_info w{};
        if (pdp_domain_packet_header_init(&w, buf, sizeof buf, 0) != VEL_ERR_SUCCESS ||
            pdp_packet_write_add_destination_with_source(&w, pdp_routing_address_make(1, 1),
                                                         pdp_routing_address_make(0xFFFFFFFF, 0)) !=
                VEL_ERR_SUCCESS ||
            add(&w) != VEL_ERR_SUCCESS) {
            return false;
        }
        std::string hex;
        char two[3];
        for (uint16_t i = 0; i < w.used; ++i) {
            std::snprintf(two, sizeof two, "%02x", buf[i]);
            hex += two;
        }
        return manager_->run("send " + hex);
    }
    // The manager enrols the device with a credential record it issues.
    bool enrol() {
        if (!manager_->deviceRecord(manager_->at("record"), "good")) {
            return false;
        }
        const std::string record = vek_manager_test::read_file(manager_->at("record"));
        return to_proxy([&](pdp_packet_write_info* w) -> vel_error_t {
            pdp_message_write_info m{};
            vel_error_t err =
                pdp_packet_allocate_request(w, &m, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, 0x31, 8);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
            vel_store_be32(m.payload, 0x01);  // enrol
            vel_store_be16(m.payload + 4, static_cast<uint16_t>(record.size()));
            return pdp_message_allocate_data(
                       &m, m.payload + 6, static_cast<uint16_t>(record.size()),
                       reinterpret_cast<const uint8_t*>(record.data())) != nullptr
                       ? VEL_ERR_SUCCESS
                       : VEL_ERR_NOMEMORY;
        });
    }
    bool name_domain(const char* name) {
        return to_proxy([&](pdp_packet_write_info* w) {
            pdp_message_write_info m{};
            pdp_current_domain_info event{PDP_CURRENT_DOMAIN_INFO_NAME, name, {}};
            vel_error_t err = pdp_packet_allocate_request_head(
                w, &m, PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT, 0x32);
            return err != VEL_ERR_SUCCESS ? err
                                          : pdp_current_domain_info_update_event_write(&m, &event);
        });
    }
    bool exists(const std::string& name) const {
        struct stat st {};
        return stat((prefs_folder() + "/" + name).c_str(), &st) == 0;
    }

    std::unique_ptr<vek_test::DnsServer> dns_;
    std::unique_ptr<vek_test::DomainManager> manager_;
};

TEST_F(VekdDomain, EnrolsKeepsItsPathAcrossARestartAndClearingTheCredentialsStartsOver) {
    serve();
    probe({"--interface=v0", "--on"});
    ASSERT_TRUE(log_has("entered state VEK_RUNNING")) << log();

    // Found through DNS, the device says hello with the enrolment credentials.
    EXPECT_TRUE(enrolment_hello(hello(1))) << log();
    EXPECT_GE(dns_->questions().size(), 1u);
    ASSERT_TRUE(manager_->waitFor("ACTIVE", 1, 10000ms)) << log();
    std::vector<Message> events;
    std::unique_ptr<Window> w = connected(0xC201, &events);

    // Enrolled: the path starts again with the device's own credentials.
    ASSERT_TRUE(enrol());
    const size_t before = manager_->events("HELLO").size();
    EXPECT_TRUE(device_hello(hello(before + 1))) << log();
    EXPECT_TRUE(hears_state(*w, [](const wire::State& s) { return s.enrolled == 1; })) << log();
    EXPECT_TRUE(exists("com.velmorin.pelix.vek.device_data"));
    EXPECT_TRUE(exists("com.velmorin.pelix.vek.kvr.conf"));
    ASSERT_TRUE(manager_->waitFor("ACTIVE", 2, 10000ms)) << log();
    ASSERT_TRUE(name_domain("studio.example"));
    EXPECT_TRUE(hears_state(*w, [](const wire::State& s) {
        return s.enrolled == 1 && s.connected == 1 && s.domain_name == "studio.example";
    })) << log();
    EXPECT_EQ(lock_peer("1", "4711").substr(0, 13), "status=0x1109") << "lock disabled";

    // Restarted: enrolled again on the stored path, before any DNS question.
    w.reset();
    stop();
    const std::string text = log();
    const size_t first = text.find("Stopping garvel shim.");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Stopping garvel shim.", first + 1), std::string::npos) << "logged once";
    const size_t questions = dns_->questions().size();
    const size_t hellos = manager_->events("HELLO").size();
    serve();
    EXPECT_TRUE(device_hello(hello(hellos + 1))) << log();
    EXPECT_EQ(dns_->questions().size(), questions) << "the stored path first";
    events.clear();
    w = connected(0xC202, &events);
    wire::State state;
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(wire::read_state(events[1].body, &state));
    if (state.enrolled != 1) {
        EXPECT_TRUE(hears_state(*w, [](const wire::State& s) { return s.enrolled == 1; }));
    }

    // Cleared while the card is off: the next start enrols from the beginning.
    probe({"--off"});
    EXPECT_EQ(status(*w, wire::kClearDomainCredentials), wire::kResponse);
    EXPECT_FALSE(exists("com.velmorin.pelix.vek.device_data"));
    EXPECT_FALSE(exists("com.velmorin.pelix.vek.kvr.conf"));
    const size_t cleared = manager_->events("HELLO").size();
    probe({"--interface=v0", "--on"});
    EXPECT_TRUE(enrolment_hello(hello(cleared + 1))) << log();
}

// The machine's sleep as logind tells it, on a system bus of the test's own
// that vekd finds through DBUS_SYSTEM_BUS_ADDRESS; vekd holds a delay
// inhibitor there from its start.
class VekdSleep : public VekdAudioPath {
  protected:
    void SetUp() override {
        // Before vekd or any thread: the bus's address is set in the environment.
        bus_ = std::make_unique<vek_test::LogindBus>();
        ASSERT_TRUE(bus_->ok()) << "no private system bus with a logind stand-in";
        VekdAudioPath::SetUp();
    }
    void TearDown() override {
        VekdAudioPath::TearDown();
        bus_.reset();
    }
    size_t count(const std::string& text) {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    // Serving, with its inhibitor taken.
    void serve_with_inhibitor() {
        serve();
        ASSERT_TRUE(bus_->wait_open_inhibitors(1)) << log();
        std::vector<vek_test::LogindBus::Inhibitor> taken = bus_->inhibitors();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].who, "vekd");
        EXPECT_EQ(taken[0].what, "sleep");
        EXPECT_EQ(taken[0].mode, "delay");
    }
    std::vector<pid_t> engine() { return vek_manager_test::children_named("vek_zaz", child_.pid); }

    std::unique_ptr<vek_test::LogindBus> bus_;
};

// Waits out the service's 5 s wake delay (about 7 s in all).
class SlowVekdSleep : public VekdSleep {};

TEST_F(SlowVekdSleep, ASleepStopsTheCardBeforeItIsLetGoAndTheWakeStartsItAfterTheDelay) {
    serve_with_inhibitor();
    probe({"--interface=v0", "--on"});
    ASSERT_TRUE(log_has("entered state VEK_RUNNING")) << log();
    ASSERT_TRUE(vek_test::wait_until([&] { return !engine().empty(); }, 20000ms, 20ms)) << log();
    ASSERT_TRUE(driver_->wait_for("RECV ", 1, kLimit));
    std::vector<Message> events;
    std::unique_ptr<Window> w = connected(0xD101, &events);
    const size_t ready = count("entered state VEK_READY");

    ASSERT_TRUE(bus_->emit_prepare_for_sleep(true));
    // The sleep goes on only once the audio path has stopped: whenever the
    // inhibitor is seen released, the engine has ended and the driver was
    // asked to stop.
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            if (bus_->open_inhibitors() != 0) {
                return false;
            }
            EXPECT_TRUE(engine().empty()) << "released while the engine ran";
            EXPECT_GT(count("entered state VEK_READY"), ready) << "released while stopping";
            const std::vector<std::string> driver = driver_->events("RECV ");
            EXPECT_NE(driver.back().find("\"STOP\""), std::string::npos);
            return true;
        },
        kLimit, 2ms))
        << log();
    EXPECT_TRUE(hears_state(*w, [](const wire::State& s) { return s.system_error == 0x102; }));
    EXPECT_NE(log().find("going to sleep (stopping VEK)"), std::string::npos);

    const size_t running = count("entered state VEK_RUNNING");
    const size_t requests = driver_->events("RECV ").size();
    ASSERT_TRUE(bus_->emit_prepare_for_sleep(false));
    const auto woke = std::chrono::steady_clock::now();
    EXPECT_TRUE(bus_->wait_open_inhibitors(1)) << "no inhibitor for the next sleep";
    ASSERT_TRUE(vek_test::wait_until([&] { return count("entered state VEK_RUNNING") > running; },
                                     15000ms, 10ms))
        << log();
    EXPECT_GE(std::chrono::steady_clock::now() - woke, 4500ms) << "started before the wake delay";
    EXPECT_TRUE(hears_state(*w, [](const wire::State& s) {
        return s.system_error == 0 && s.config.want_to_run == 1;
    }));
    ASSERT_TRUE(driver_->wait_for("RECV ", requests + 1, kLimit));
    EXPECT_NE(driver_->events("RECV ").back().find("\"START\""), std::string::npos);
    EXPECT_TRUE(vek_test::wait_until([&] { return !engine().empty(); }, 20000ms, 20ms)) << log();
    stop();
}

TEST_F(VekdSleep, ASleepWhileTheCardIsOffChangesOnlyTheSleepingFlag) {
    serve_with_inhibitor();
    ASSERT_TRUE(bus_->emit_prepare_for_sleep(true));
    ASSERT_TRUE(bus_->wait_open_inhibitors(0)) << log();
    EXPECT_TRUE(log_has("want_to_run=FALSE sleeping=FALSE power_state=2")) << log();
    std::vector<Message> events;
    std::unique_ptr<Window> w = connected(0xD201, &events);
    ASSERT_EQ(events.size(), 3u);
    wire::State state;
    ASSERT_TRUE(wire::read_state(events[1].body, &state));
    EXPECT_EQ(state.system_error, 0);
    EXPECT_EQ(state.config.want_to_run, 0);
    EXPECT_TRUE(driver_->events("RECV ").empty());
    EXPECT_EQ(log().find("going to sleep"), std::string::npos);
    stop();
}

}  // namespace
