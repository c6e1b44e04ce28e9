// The control-and-monitoring publisher against the fake control-and-monitoring
// server over loopback UDP: the status bodies at their layouts' offsets, the
// control messages it answers (and the changes it refuses while locked or
// enrolled), the pull-up it follows, the monitoring packets, sleep; and the
// publisher in the manager, whose records and one-second tick it publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/halvex_message.h"
#include "test_support/ts_halvex_server.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"
#include "vek_manager/tests/manager_fixture.h"
#include "vek_manager/vek_halvex.h"

namespace {

using namespace halvex_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vek_test::Bytes;

constexpr uint8_t kMac[6] = {0x00, 0x1c, 0x42, 0x00, 0x00, 0x0a};
constexpr uint8_t kUuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
constexpr const char* kVelmorin = "56656c6d6f72696e";  // vendor id "Velmorin"

// clang-format off
// Network record of a Connect response (36 bytes, host order), on the
// loopback interface so that the client's interface look-up succeeds.
Wire& network(Wire& w, const char* mac, uint8_t last_octet) {
    vel_interface lo{};
    vel_interface_get_loopback(&lo);
    const size_t at = w.size();
    w.at(at + 0).h32(lo.index)                    // interface index
        .at(at + 4).h32(0x00000002)               // flags: bit 1
        .at(at + 8).h16(1)                        // link up
        .at(at + 10).hex(mac)                     // MAC address
        .at(at + 16).h32(1000)                    // link speed
        .at(at + 20).ip(10, 0, 0, last_octet)     // IPv4 address
        .at(at + 24).ip(255, 255, 255, 0)         // netmask
        .at(at + 28).ip(10, 0, 0, 254)            // gateway
        .at(at + 32).ip(10, 0, 0, 253);           // DNS server
    return w;
}

// A Connect response with two networks that both carry the configured interface's MAC.
Wire connect_response(uint16_t seq) {
    Wire w = fx::head(0x1503, 0, seq, 0x0100, 1);
    w.at(10).h16(0x0001)                          // server flags
        .at(12).text("vek-device", 32)            // device name
        .at(44).text("example.org", 256)          // DNS domain name
        .at(300).hex("00a0b0c0d0e0f001")          // device id of the client's instance
        .at(308).h16(0x4321)                      // process id
        .at(310).h16(2)                           // two network records
        .at(312).h16(36)                          // of 36 bytes
        .at(314).h16(324)                         // from offset 324
        .at(316).u8(3).u8(1).h16(2)               // server version 3.1.2
        .at(320).h32(77);                         // build
    network(w, "001c4200000a", 1);
    network(w, "001c4200000a", 2);
    return w.ipc_size();
}

// A Channel Message event carrying a message of another device to the client.
Wire channel_message(uint16_t channel_type, uint16_t direction, uint16_t message_class,
                     const char* vendor, const Bytes& body) {
    Wire w = fx::head(0x1503, 0, 0, 0x0510, 2);
    w.at(10).h16(channel_type)                    // channel type
        .at(12).h16(direction)                    // direction
        .at(14).u8(0)                             // not used
        .at(15).u8(0)                             // message source type
        .at(16).be16(message_class)               // embedded head: class
        .at(18).be16(static_cast<uint16_t>(24 + body.size()))  // size
        .at(20).be16(0x0101)                      // sequence number
        .at(22).be16(0x0033)                      // process id
        .at(24).hex("aabbccddeeff0011")           // source device id
        .at(32).hex(vendor)                       // vendor id
        .at(40).raw(body.data(), body.size());
    return w.ipc_size();
}

// A vendor body head: version 0x0738, the type, congestion delay 0.
Wire vendor_head(uint16_t type) {
    Wire w;
    w.at(0).be16(0x0738).at(2).be16(type).at(4).be32(0);
    return w;
}

Bytes query(uint16_t type) {
    return vendor_head(type).b;
}

// Sample-rate or encoding control: valid flags, the value.
Bytes rate_control(uint16_t type, uint32_t flags, uint32_t value) {
    Wire w = vendor_head(type);
    w.at(8).be32(flags).at(12).be32(value);
    return w.b;
}

// Domain-manager enrol configuration control (276 bytes).
Bytes kvr_control() {
    Wire w = vendor_head(0xFF06);
    w.at(8).be16(0x0005)                          // valid: address, domain name
        .at(10).zeros(2)
        .at(12).ip(10, 9, 8, 7)                   // address, as given
        .at(16).be16(5000)                        // port
        .at(18).zeros(2)
        .at(20).text("kvr.example.org", 256);     // name
    return w.b;
}

// Pull-up status (52 bytes with one available pull-up).
Bytes pullup_status(uint32_t next, size_t length = 52) {
    Wire w = vendor_head(0x0084);
    w.at(8).be16(48)                              // offset of the list
        .at(10).be16(1)                           // one pull-up offered
        .at(12).be32(0)                           // current
        .at(16).be32(next)                        // new
        .at(20).be16(2).be16(0)                   // mode
        .at(24).be32(1)                           // flags known
        .at(28).be32(0)                           // flags
        .at(32).text("_DFLT", 16)                 // subdomain
        .at(48).be32(next);
    w.b.resize(length);
    return w.b;
}
// clang-format on

// What the client sent to the server with Send Message (0x0400).
struct Sent {
    uint16_t channel = 0;
    uint16_t message_class = 0;
    Bytes vendor;
    Bytes body;
    uint16_t type() const { return body.size() >= 4 ? be16_at(body.data(), 2) : 0; }
};

struct Event {
    vek_publisher_event_kind kind = 0;
    vek_config config{};
    std::string address;
};

class Publisher : public ::testing::Test {
  protected:
    Publisher() : loop_(logs_.log()) {}

    void SetUp() override {
        ASSERT_TRUE(prefs_.ok());
        server_ = std::make_unique<FakeServer>(loop_.loop());
        server_->responder = [](FakeServer& s, const Received& r) {
            if (r.opcode == 0x0100) {
                s.send(connect_response(r.seq));
                return;
            }
            FakeServer::standard(s, r);
        };
        system_.config.sample_rate = 48000;
        system_.config.sample_format = 24;
        system_.config.pullup = 2;
        std::memcpy(system_.config.interface.mac_address, kMac, sizeof kMac);
        options_.num_sample_rates = 2;
        options_.sample_rates[0] = {44100, 64};
        options_.sample_rates[1] = {48000, 64};
        options_.num_sample_formats = 2;
        options_.sample_formats[0] = 16;
        options_.sample_formats[1] = 24;
        std::ofstream(prefs_.at("com.velmorin.pelix.vek.kvr.conf"))
            << "type STATIC\naddr 10.1.2.3\nport 4433\nhost kvr.example.org\n";
    }

    void TearDown() override {
        publisher_.reset();
        server_.reset();
    }

    void create() {
        vek_halvex_settings settings;
        settings.server_port = server_->port();
        ASSERT_EQ(vek_halvex_factory(settings)(nullptr, &publisher_), VEL_ERR_SUCCESS);
        vek_publisher_context context;
        context.env = loop_.env();
        vek_platform_info_init(&context.info);
        context.manufacturer_queries = manufacturer_queries_;
        context.preferences_folder = prefs_.path();
        context.events = [this](const vek_publisher_event& e) {
            Event kept;
            kept.kind = e.kind;
            if (e.config != nullptr) {
                kept.config = *e.config;
            }
            if (e.domain_manager != nullptr) {
                const auto* a = reinterpret_cast<const uint8_t*>(&e.domain_manager->address);
                kept.address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                               std::to_string(a[2]) + "." + std::to_string(a[3]) + ":" +
                               std::to_string(e.domain_manager->port) + " " +
                               (e.domain_manager->name != nullptr ? e.domain_manager->name : "") +
                               (e.domain_manager->is_domain_name ? " (domain)" : "");
            }
            events_.push_back(kept);
        };
        ASSERT_EQ(publisher_->init(context), VEL_ERR_SUCCESS);
    }

    // Created and connected with its handlers registered: a configuration
    // change, announced in any state, shows that statuses go out; the
    // server's record is then cleared.
    void connect() {
        create();
        ASSERT_TRUE(run_until([&] { return publisher_->device_name() != nullptr; }));
        publisher_->on_config_changed(system_.config, VEK_CONFIG_SAMPLE_RATE);
        ASSERT_TRUE(run_until([&] { return count_of(0x0080) == 1; }));
        server_->requests.clear();
        events_.clear();
    }

    // Told RUNNING, with the figures of a first second: every status goes out unasked.
    void enter_running() {
        tell(VEK_RUNNING);
        publisher_->send_monitoring(sample(1000));
    }
    void running() {
        connect();
        enter_running();
        ASSERT_TRUE(run_until([&] { return statuses().size() == 9; }));
        server_->requests.clear();
    }

    void tell(uint32_t manager_state) {
        vek_publisher_state s;
        s.manager_state = manager_state;
        s.system = &system_;
        s.options = &options_;
        std::memcpy(s.domain_uuid, kUuid, sizeof kUuid);
        s.domain_shim = domain_shim_;
        publisher_->on_manager_state_changed(s);
    }

    bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
        return loop_.run_until(cond, limit);
    }

    std::vector<Sent> sends() const {
        std::vector<Sent> out;
        for (const Received& r : server_->requests) {
            if (r.opcode != 0x0400) {
                continue;
            }
            Sent s;
            s.channel = r.field16(10);  // the control layout leaves it 0
            const size_t head = s.channel == 0 ? 52 : 12;
            if (r.bytes.size() < head + 24) {
                continue;
            }
            const uint8_t* p = r.bytes.data();
            s.message_class = be16_at(p, head);
            s.vendor.assign(p + head + 16, p + head + 24);
            const size_t end = std::min<size_t>(r.bytes.size(), head + be16_at(p, head + 2));
            s.body.assign(p + head + 24, p + end);
            out.push_back(s);
        }
        return out;
    }
    // The status and control sends, monitoring left out.
    std::vector<Sent> statuses() const {
        std::vector<Sent> out;
        for (const Sent& s : sends()) {
            if (s.channel != HALVEX_CHANNEL_TYPE_MONITORING) {
                out.push_back(s);
            }
        }
        return out;
    }
    std::vector<uint16_t> status_types() const {
        std::vector<uint16_t> out;
        for (const Sent& s : statuses()) {
            out.push_back(s.type());
        }
        return out;
    }
    // The body of the last status of the type, empty when none was sent.
    Bytes body_of(uint16_t type) const {
        Bytes body;
        for (const Sent& s : statuses()) {
            if (s.type() == type) {
                body = s.body;
            }
        }
        return body;
    }
    std::vector<Sent> monitoring() const {
        std::vector<Sent> out;
        for (const Sent& s : sends()) {
            if (s.channel == HALVEX_CHANNEL_TYPE_MONITORING) {
                out.push_back(s);
            }
        }
        return out;
    }

    // Sends a message from another device, then a lock query, and waits for
    // the lock status that answers the query: everything the message caused
    // has happened by then.
    void deliver(uint16_t channel, uint16_t direction, const Bytes& body,
                 uint16_t message_class = 0xFFFF, const char* vendor = kVelmorin) {
        const size_t before = count_of(0x1009);
        server_->send(channel_message(channel, direction, message_class, vendor, body));
        server_->send(channel_message(0, 0, 0xFFFF, kVelmorin, query(0x1008)));
        ASSERT_TRUE(run_until([&] { return count_of(0x1009) > before; }));
    }
    size_t count_of(uint16_t type) const {
        size_t n = 0;
        for (const Sent& s : statuses()) {
            n += s.type() == type ? 1 : 0;
        }
        return n;
    }

    vek_monitoring_sample sample(uint32_t tx) const {
        vek_monitoring_sample s{};
        s.interface_index = 2;
        s.result = VEL_ERR_SUCCESS;
        s.tx_rate = tx;
        s.rx_rate = 2000;
        s.tx_errors = 3;
        s.rx_errors = 4;
        return s;
    }

    vek_test::LogCapture logs_{VEL_LOGLEVEL_VERBOSE};
    vek_test::LoopEnv loop_;
    vek_test::TempDir prefs_;
    std::unique_ptr<FakeServer> server_;
    std::unique_ptr<vek_publisher> publisher_;
    vek_state system_{};
    vek_options options_{};
    std::vector<Event> events_;
    uint32_t manufacturer_queries_ = 1;
    bool domain_shim_ = true;
};

// --- The bodies -------------------------------------------------------------------------------

TEST_F(Publisher, RunningSendsEveryStatusWithItsFieldsAtTheLayoutsOffsets) {
    connect();
    enter_running();
    ASSERT_TRUE(run_until([&] { return statuses().size() == 9; }));
    // Every type in order, none for the type that has no body. The sample
    // rate status announced before (connect) may still have been waiting
    // for its answer, and then goes out again behind the others.
    std::vector<uint16_t> types = status_types();
    const auto rate = std::find(types.begin(), types.end(), 0x0080);
    ASSERT_NE(rate, types.end());
    types.erase(rate);
    EXPECT_EQ(types, (std::vector<uint16_t>{0x0060, 0x00C0, 0x0011, 0x0040, 0x0082, 0x0085, 0x1009,
                                            0xFF07}));
    for (const Sent& s : statuses()) {
        EXPECT_EQ(s.message_class, 0xFFFF) << s.type();
        EXPECT_EQ(s.vendor, vek_test::hex(kVelmorin)) << s.type();
        EXPECT_EQ(s.channel,
                  s.type() == 0x0085 ? HALVEX_CHANNEL_TYPE_CONTROL : HALVEX_CHANNEL_TYPE_STATUS);
    }

    // clang-format off
    Wire versions = vendor_head(0x0060);
    versions.at(8).be32(0x04050001)               // software version 4.5.1
        .at(12).zeros(8)
        .at(20).text("VekMac", 8)                 // device model identifier
        .at(28).be32(0x18101298)                  // capabilities: rate, encoding, not enrolled
        .at(32).zeros(8)
        .at(40).be32(1)                           // software build
        .at(44).zeros(8)
        .at(52).be32(1)                           // clock protocols
        .at(56).zeros(8)
        .at(64).text("Quillane macOS", 128)       // device model name
        .at(192).be32(31)                         // monitoring feature flags
        .at(196).be32(0x3820)                     // clock flags: may lead the clock
        .at(200).zeros(16)
        .at(216).text("01234567-89ab-cdef-0011-223344556677", 37)  // domain UUID
        .zeros(3);
    EXPECT_EQ(body_of(0x0060), versions.b);

    Wire manf = vendor_head(0x00C0);
    manf.at(8).text("Velmorin", 8)                // manufacturer
        .at(16).text("VekMacOs", 8)               // model identifier
        .at(24).zeros(8)                          // serial
        .at(32).be32(0x04050001)                  // software version
        .at(36).be32(0).be32(0)                   // firmware version, capabilities
        .at(44).be32(1)                           // software build
        .at(48).be32(0)                           // firmware build
        .at(52).text("Velmorin", 128)             // manufacturer name
        .at(180).text("Quillane", 128)            // model name
        .at(308).be32(0x04050001)                 // model version
        .at(312).text("4.5.1.1", 32);             // model version text
    EXPECT_EQ(body_of(0x00C0), manf.b);

    Wire interface = vendor_head(0x0011);
    interface.at(8).be16(1).be16(0)               // one interface, mode 0
        .at(12).be32(1000)                        // link speed
        .at(16).be16(0x0003)                      // link up, network flag
        .at(18).hex("001c4200000a")               // MAC
        .at(24).ip(10, 0, 0, 2)                   // the later of the two matching networks
        .at(28).ip(255, 255, 255, 0)              // netmask
        .at(32).ip(10, 0, 0, 253)                 // DNS server
        .at(36).ip(10, 0, 0, 254)                 // gateway
        .at(40).be16(24).be16(48)                 // reboot records: size, offset
        .at(44).be16(0).be16(0)                   // flags
        .at(48).zeros(24);                        // the reboot record, not configured
    EXPECT_EQ(body_of(0x0011), interface.b);

    Wire statistics = vendor_head(0x0040);
    statistics.at(8).be16(1).be16(36).be16(16).be16(0).be16(20).be16(0)
        .at(20).be32(1)
        .at(24).zeros(8)
        .at(32).be32(3)
        .at(36).be16(1).be16(40)
        .at(40).be32(1000)                        // transmit rate
        .at(44).be32(2000)                        // receive rate
        .at(48).be32(3)                           // transmit errors
        .at(52).be32(4)                           // receive errors
        .at(56).be32(1)
        .at(60).be32(0);
    EXPECT_EQ(body_of(0x0040), statistics.b);

    Wire rates = vendor_head(0x0080);
    rates.at(8).be16(24).be16(2)                  // list offset, count
        .at(12).be32(48000).be32(0)               // current, new
        .at(20).be16(2).be16(0)                   // mode
        .at(24).be32(44100).be32(48000);
    EXPECT_EQ(body_of(0x0080), rates.b);

    Wire encodings = vendor_head(0x0082);
    encodings.at(8).be16(24).be16(2)
        .at(12).be32(24).be32(0)
        .at(20).be16(2).be16(0)
        .at(24).be32(16).be32(24);
    EXPECT_EQ(body_of(0x0082), encodings.b);

    Wire pullup = vendor_head(0x0085);
    pullup.at(8).be32(0x03)                       // pull-up and subdomain given
        .at(12).be32(2)                           // the configured pull-up
        .at(16).text("_ALT2", 16);                // its clock subdomain
    EXPECT_EQ(body_of(0x0085), pullup.b);

    Wire lock = vendor_head(0x1009);
    lock.at(8).be16(0)                            // unlocked
        .at(10).zeros(8)
        .at(18).be16(0)                           // not enrolled
        .at(20).zeros(4);
    EXPECT_EQ(body_of(0x1009), lock.b);

    Wire enrol = vendor_head(0xFF07);
    enrol.at(8).be16(0x0005)                      // address, domain name
        .at(10).zeros(2)
        .at(12).ip(10, 1, 2, 3)                   // the stored static path
        .at(16).be16(4433)
        .at(18).zeros(2)
        .at(20).text("kvr.example.org", 256)
        .at(276).zeros(20);                       // no UUID
    EXPECT_EQ(body_of(0xFF07), enrol.b);
    // clang-format on
}

TEST_F(Publisher, TheStatusesFollowLockEnrolmentInterfaceAndAPathThatIsNotStatic) {
    running();
    publisher_->on_lock_state_changed(1);
    publisher_->on_garvel_enrollment_changed(1, 1);
    ASSERT_TRUE(run_until([&] { return count_of(0x1009) == 1 && count_of(0x0060) == 1; }));
    EXPECT_EQ(be16_at(body_of(0x1009).data(), 8), 1);             // locked
    EXPECT_EQ(be16_at(body_of(0x1009).data(), 18), 1);            // enrolled
    EXPECT_EQ(be32_at(body_of(0x0060).data(), 28), 0x10101298u);  // no unenrolled bit

    std::ofstream(prefs_.at("com.velmorin.pelix.vek.kvr.conf"))
        << "type DISCOVERED\naddr 10.1.2.3\nport 4433\n";
    system_.config.interface.mac_address[5] = 0x0b;  // no network of the server's has it
    publisher_->on_config_changed(system_.config, VEK_CONFIG_INTERFACE);
    server_->requests.clear();
    deliver(0, 0, query(0xFF07));
    deliver(0, 0, query(0x0013));
    EXPECT_EQ(body_of(0xFF07), vendor_head(0xFF07).zeros(288).b);  // no address, port or name
    const Bytes record = body_of(0x0011);
    ASSERT_EQ(record.size(), 72u);
    EXPECT_EQ(be16_at(record.data(), 8), 1);
    EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 40), Bytes(28, 0));
}

// --- Control messages -------------------------------------------------------------------------

TEST_F(Publisher, ControlMessagesAreAnsweredAndChangeOnlyWhatTheLockAndEnrolmentAllow) {
    running();
    publisher_->send_monitoring(sample(1000));
    struct Case {
        const char* name;
        uint32_t locked;
        uint32_t enrolled;
        Bytes body;
        std::vector<uint16_t> answers;  // before the marker's lock status
        int event;                      // -1 for none
        uint32_t rate;                  // CONFIG_REQUESTED: the rate and format asked for
        uint16_t format;
        std::string address;  // DOMAIN_MANAGER_ADDRESS
    };
    constexpr int kConfig = VEK_PUBLISHER_CONFIG_REQUESTED;
    constexpr int kAddress = VEK_PUBLISHER_DOMAIN_MANAGER_ADDRESS;
    Bytes short_rate = rate_control(0x0081, 1, 44100);
    short_rate.resize(12);
    // clang-format off
    const Case cases[] = {
        {"versions query", 0, 0, query(0x0061), {0x0060}, -1, 0, 0, ""},
        {"manufacturer query", 0, 0, query(0x00C1), {0x00C0}, -1, 0, 0, ""},
        {"interface control", 0, 0, query(0x0013), {0x0011}, -1, 0, 0, ""},
        {"statistics query", 0, 0, query(0x0041), {0x0040}, -1, 0, 0, ""},
        {"enrol query", 0, 0, query(0xFF07), {0xFF07}, -1, 0, 0, ""},
        {"unknown type", 0, 0, query(0x0099), {}, -1, 0, 0, ""},
        {"rate", 0, 0, rate_control(0x0081, 1, 44100), {0x0080}, kConfig, 44100, 24, ""},
        {"rate, no valid bit", 0, 0, rate_control(0x0081, 0, 44100), {0x0080}, -1, 0, 0, ""},
        {"rate body of 12 bytes", 0, 0, short_rate, {0x0080}, -1, 0, 0, ""},
        {"encoding", 0, 0, rate_control(0x0083, 1, 16), {0x0082}, kConfig, 48000, 16, ""},
        {"domain manager address", 0, 0, kvr_control(), {0xFF07}, kAddress, 0, 0,
         "10.9.8.7:5000 kvr.example.org (domain)"},
        {"rate while locked", 1, 0, rate_control(0x0081, 1, 44100), {0x0080}, -1, 0, 0, ""},
        {"encoding while locked", 1, 0, rate_control(0x0083, 1, 16), {0x0082}, -1, 0, 0, ""},
        {"domain manager address while locked", 1, 0, kvr_control(), {0xFF07}, -1, 0, 0, ""},
        {"domain manager address while enrolled", 0, 1, kvr_control(), {0xFF07}, -1, 0, 0, ""},
        {"rate, enrolled", 0, 1, rate_control(0x0081, 1, 44100), {0x0080}, kConfig, 44100, 24, ""},
    };
    // clang-format on
    uint32_t locked = 0;
    uint32_t enrolled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What a lock or an enrolment change sends (the lock status, the
        // versions status) goes out before the case, and so does the
        // manufacturer versions status a query asks for behind them.
        const bool lock_changed = c.locked != locked;
        const bool enrolment_changed = c.enrolled != enrolled;
        locked = c.locked;
        enrolled = c.enrolled;
        server_->requests.clear();
        if (lock_changed) {
            publisher_->on_lock_state_changed(locked);
        }
        if (enrolment_changed) {
            publisher_->on_garvel_enrollment_changed(enrolled, 0);
        }
        server_->send(channel_message(0, 0, 0xFFFF, kVelmorin, query(0x00C1)));
        ASSERT_TRUE(run_until([&] {
            return count_of(0x00C0) == 1 && (!lock_changed || count_of(0x1009) == 1) &&
                   (!enrolment_changed || count_of(0x0060) == 1);
        }));
        server_->requests.clear();
        events_.clear();

        deliver(0, 0, c.body);
        std::vector<uint16_t> expected = c.answers;
        expected.push_back(0x1009);
        EXPECT_EQ(status_types(), expected);
        if (c.event < 0) {
            EXPECT_TRUE(events_.empty());
            continue;
        }
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].kind, static_cast<vek_publisher_event_kind>(c.event));
        if (c.event == VEK_PUBLISHER_CONFIG_REQUESTED) {
            EXPECT_EQ(events_[0].config.sample_rate, c.rate);
            EXPECT_EQ(events_[0].config.sample_format, c.format);
            EXPECT_EQ(events_[0].config.pullup, 2);  // the rest as configured
        } else {
            EXPECT_EQ(events_[0].address, c.address);
        }
    }
}

TEST_F(Publisher, WithoutManufacturerQueriesOrADomainShimThoseStatusesAreNotSentAndHoldNothingUp) {
    manufacturer_queries_ = 0;
    domain_shim_ = false;
    connect();
    enter_running();
    // Every status but the enrol status, which cannot be prepared; the
    // manufacturer versions go out unasked as ever.
    ASSERT_TRUE(run_until([&] { return count_of(0x1009) == 1 && count_of(0x0085) == 1; }));
    EXPECT_EQ(count_of(0x00C0), 1u);
    server_->requests.clear();
    // Each query is answered by nothing, and holds back nothing queued behind it.
    deliver(0, 0, query(0x00C1));
    deliver(0, 0, query(0xFF07));
    deliver(0, 0, kvr_control());
    EXPECT_EQ(count_of(0x1009), 3u);
    EXPECT_EQ(count_of(0x00C0), 0u);
    EXPECT_EQ(count_of(0xFF07), 0u);
    // The address was still passed on: whether the device may take one
    // depends on its lock and enrolment, not on the status.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, VEK_PUBLISHER_DOMAIN_MANAGER_ADDRESS);
}

TEST_F(Publisher, MessagesOfAnotherVendorOrClassOrWhileNotRunningAreDropped) {
    connect();
    tell(VEK_READY);
    server_->send(channel_message(0, 0, 0xFFFF, kVelmorin, rate_control(0x0081, 1, 44100)));
    server_->send(channel_message(0, 0, 0xFFFF, kVelmorin, query(0x0061)));
    // A name change after them shows that they were handled.
    server_->send(fx::device_name_response(0x1503, 0, "Studio-9", 0x0501, 2));
    ASSERT_TRUE(run_until([&] { return !events_.empty(); }));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, VEK_PUBLISHER_DEVICE_NAME_CHANGED);
    // Configuration changes are still announced.
    publisher_->on_config_changed(system_.config, VEK_CONFIG_SAMPLE_FORMAT);
    ASSERT_TRUE(run_until([&] { return count_of(0x0082) == 1; }));
    EXPECT_EQ(status_types(), (std::vector<uint16_t>{0x0082}));

    events_.clear();
    enter_running();
    ASSERT_TRUE(run_until([&] { return statuses().size() == 10; }));
    server_->requests.clear();
    deliver(0, 0, rate_control(0x0081, 1, 44100), 0x2222);
    deliver(0, 0, rate_control(0x0081, 1, 44100), 0xFFFF, "0102030405060708");
    deliver(0, 0, Bytes{0x07, 0x38, 0x00});  // shorter than a vendor head
    EXPECT_EQ(status_types(), (std::vector<uint16_t>{0x1009, 0x1009, 0x1009}));
    EXPECT_TRUE(events_.empty());
}

TEST_F(Publisher, APullupStatusOfAnotherPullupChangesIt) {
    running();
    deliver(HALVEX_CHANNEL_TYPE_STATUS, HALVEX_DIRECTION_TX,
            pullup_status(2));  // the configured one
    deliver(HALVEX_CHANNEL_TYPE_STATUS, HALVEX_DIRECTION_TX, pullup_status(3, 51));  // too short
    EXPECT_TRUE(events_.empty());
    deliver(HALVEX_CHANNEL_TYPE_STATUS, HALVEX_DIRECTION_TX, pullup_status(3));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, VEK_PUBLISHER_CONFIG_REQUESTED);
    EXPECT_EQ(events_[0].config.pullup, 3);
    EXPECT_EQ(events_[0].config.sample_rate, 48000u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_INFO, "Pullup change from"));
}

// --- Monitoring, sleep, the server's events ---------------------------------------------------

TEST_F(Publisher, MonitoringSendsTheFiguresOnlyWhileRunningAndConnectedWithARisingSequence) {
    create();
    enter_running();  // before the server answered: nothing to send it over
    ASSERT_TRUE(run_until([&] { return statuses().size() == 9; }));
    EXPECT_TRUE(monitoring().empty());
    publisher_->send_monitoring(sample(1000));
    vek_monitoring_sample failed = sample(0);
    failed.result = VEL_ERR_INVALIDPARAMETER;
    publisher_->send_monitoring(failed);
    tell(VEK_STOPPING);
    publisher_->send_monitoring(sample(1000));
    tell(VEK_RUNNING);
    publisher_->send_monitoring(sample(5000));
    ASSERT_TRUE(run_until([&] { return monitoring().size() == 3; }));
    const std::vector<Sent> sent = monitoring();
    EXPECT_EQ(sent[0].message_class, 0xFFFE);
    EXPECT_EQ(sent[0].vendor, vek_test::hex(kVelmorin));
    // clang-format off
    Wire packet;
    packet.at(0).be16(8).be16(1).be16(0x1000).u8(0).u8(0)  // packet head: length, version, format
        .at(8).be16(36).be16(0x8000).be16(4).be16(4)       // statistics: length, opcode, sizes
        .at(16).be16(0).be16(0)                            // monitoring sequence 0
        .at(20).be16(16).be16(0)                           // descriptor at message offset 16
        .at(24).be16(1).be16(16)                           // one record of 16 bytes
        .at(28).be32(1000).be32(2000).be32(3).be32(4);     // rates and errors
    EXPECT_EQ(sent[0].body, packet.b);
    // clang-format on
    // Without figures the packet goes out empty, and the number moves on.
    EXPECT_EQ(sent[1].body, vek_test::hex("0008 0001 1000 0000"));
    ASSERT_EQ(sent[2].body.size(), 44u);
    EXPECT_EQ(be16_at(sent[2].body.data(), 16), 2);
    EXPECT_EQ(be32_at(sent[2].body.data(), 28), 5000u);
}

TEST_F(Publisher, StatisticsThatNeverComeDoNotHoldBackTheStatusesQueuedBehindThem) {
    connect();
    tell(VEK_RUNNING);  // and no figures come
    ASSERT_TRUE(run_until([&] { return statuses().size() == 8; }, 6000ms));
    EXPECT_EQ(count_of(0x0040), 0u);
    EXPECT_EQ(count_of(0xFF07), 1u);
}

TEST_F(Publisher, SleepDisconnectsWakeConnectsAndTheServersNewsReachTheManager) {
    connect();
    EXPECT_STREQ(publisher_->device_name(), "vek-device");
    events_.clear();
    server_->send(fx::device_name_response(0x1503, 0, "Studio-9", 0x0501, 2));
    server_->send(fx::networks_changed(0x1503, 1));
    ASSERT_TRUE(run_until([&] { return events_.size() >= 2; }));
    EXPECT_STREQ(publisher_->device_name(), "Studio-9");
    EXPECT_EQ(events_[events_.size() - 2].kind, VEK_PUBLISHER_DEVICE_NAME_CHANGED);
    EXPECT_EQ(events_.back().kind, VEK_PUBLISHER_NETWORKS_CHANGED);
    // The interface status follows the networks after its delay, even while not running.
    ASSERT_TRUE(run_until([&] { return count_of(0x0011) == 1; }));

    events_.clear();
    publisher_->set_sleeping(true);
    EXPECT_EQ(publisher_->device_name(), nullptr);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().kind, VEK_PUBLISHER_DEVICE_NAME_CHANGED);
    ASSERT_TRUE(run_until([&] { return server_->count(0x0101) == 1; }));  // disconnected
    publisher_->set_sleeping(true);  // still asleep: nothing more
    publisher_->set_sleeping(false);
    ASSERT_TRUE(run_until(
        [&] { return server_->count(0x0100) == 1 && publisher_->device_name() != nullptr; }));
    EXPECT_EQ(server_->count(0x0101), 1u);
}

// --- In the manager ---------------------------------------------------------------------------

class ManagerPublishing : public vek_manager_test::ManagerFixture {};

TEST_F(ManagerPublishing, TheRunningCardIsPublishedWithTheManagersRecordsAndFiguresOnceASecond) {
    FakeServer server(loop_.loop());
    vek_manager_parts p = parts();
    vek_halvex_settings publishing;
    publishing.server_port = server.port();
    p.publisher = vek_halvex_factory(publishing);
    vek_manager_config s = settings();
    s.monitoring = 1;
    store(config_on(vek_manager_test::kMacA, 1));
    ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), p, &manager_), VEL_ERR_SUCCESS);
    ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
    platform_->utilisation_result = VEL_ERR_SUCCESS;
    platform_->utilisation[0] = 123;
    start();
    ASSERT_EQ(state(), VEK_RUNNING);

    // Monitoring packets of the manager's tick, a second apart, numbered in turn.
    std::vector<const Received*> packets;
    const auto monitoring = [&] {
        packets.clear();
        for (const Received& r : server.requests) {
            if (r.opcode == 0x0400 && r.field16(10) == HALVEX_CHANNEL_TYPE_MONITORING) {
                packets.push_back(&r);
            }
        }
        return packets.size() >= 3;
    };
    ASSERT_TRUE(run_until(monitoring, 5000ms));
    for (size_t i = 0; i < packets.size(); ++i) {
        const uint8_t* body = packets[i]->bytes.data() + 36;
        EXPECT_EQ(be16_at(body, 16), i);     // the monitoring sequence
        EXPECT_EQ(be32_at(body, 28), 123u);  // the platform's transmit rate
        if (i > 0) {
            EXPECT_GE(packets[i]->at - packets[i - 1]->at, 900ms);
        }
    }
    // The statuses carry the manager's records: the stored domain UUID, the
    // option set's rates and the configured rate.
    const Received* versions = nullptr;
    const Received* rates = nullptr;
    for (const Received& r : server.requests) {
        if (r.opcode == 0x0400 && r.bytes.size() >= 40) {
            const uint16_t type = be16_at(r.bytes.data(), 38);
            versions = type == 0x0060 ? &r : versions;
            rates = type == 0x0080 ? &r : rates;
        }
    }
    ASSERT_NE(versions, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(versions->bytes.data() + 36 + 216),
                 "01020304-0506-0708-090a-0b0c0d0e0f10");
    ASSERT_NE(rates, nullptr);
    const uint8_t* body = rates->bytes.data() + 36;
    EXPECT_EQ(be32_at(body, 12), 48000u);
    EXPECT_EQ(be16_at(body, 10), vek_manager_get_system_options(manager_)->num_sample_rates);
    EXPECT_EQ(be32_at(body, 24), vek_manager_get_system_options(manager_)->sample_rates[0].rate);
}

}  // namespace
