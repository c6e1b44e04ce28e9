// The proxy over the real crypto client, towards the stand-in domain manager
// on loopback: enrolment, and a proxy made again on its files.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "garvel_pdp/device/tests/proxy_rig.h"
#include "platform/vel_filesys.h"
#include "test_support/ts_domain_manager.h"

using namespace proxy_test;

namespace {

// Gives two lower-case digits per byte, high nibble first, so the text is twice as long as the
// input: bytes 0x0a 0xff give "0aff". from_hex undoes it, and the manager's "send" command is
// handed a packet in this form.
std::string to_hex(const Bytes& b) {
    std::string out;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

Bytes from_hex(const std::string& text) {
    Bytes out;
    // The bound stops before an unpaired last digit, so "0aff1" gives two bytes and an empty text
    // gives none. A pair that does not begin as a hex number makes std::stoi throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

class ProxyEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vek_test::DomainManager::available()) {
            GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
        }
        ASSERT_TRUE(manager_.ok());
        ASSERT_TRUE(manager_.provision(dir_.at("enrolment")));
    }
    void TearDown() override { garvel_proxy_delete(proxy_); }

    // Builds the proxy on fixed names inside dir_, so a second call finds the files that the first
    // proxy left there. It overwrites proxy_, so an earlier proxy must be deleted before the call.
    void make() {
        garvel_proxy_config c{};
        c.psap_enabled = 1;
        c.interface_name = "lo";
        // The config takes bare char pointers, so the paths sit in members and stay valid after
        // make() returns; a temporary string would be gone at the end of its statement.
        kvr_file_ = dir_.at("kvr.conf");
        device_file_ = dir_.at("device_data");
        enrol_file_ = dir_.at("enrolment");
        socket_ = dir_.at("garvel_proxy");
        c.kvr_path_file = kvr_file_.c_str();
        c.device_credential_file = device_file_.c_str();
        c.enrolment_file = enrol_file_.c_str();
        c.socket_path = socket_.c_str();
        ASSERT_EQ(garvel_proxy_new(env_.env(), &c, &proxy_), VEL_ERR_SUCCESS);
        ASSERT_TRUE(garvel_proxy_has_psap_path(proxy_));
        garvel_proxy_set_prepare_message(proxy_, prepare, nullptr);
        const pelix_instance_id id{{{0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x0a, 0x0b, 0x0c}}, 0};
        garvel_proxy_set_instance_id(proxy_, &id);
    }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return env_.run_until(done, limit);
    }
    // What the manager opened from the device, as packets.
    std::vector<Packet> data() {
        // Parses the manager's DATA events afresh on each call and keeps nothing between calls, so
        // the tests compare running totals, not new arrivals.
        std::vector<Packet> out;
        for (const std::string& e : manager_.events("DATA")) {
            out.push_back(parse(from_hex(vek_test::DomainManager::field(e, "hex"))));
        }
        return out;
    }
    size_t count(uint16_t opcode, uint8_t direction) {
        size_t n = 0;
        for (const Packet& p : data()) {
            // Only the first message of a packet is matched, and the empty() test must come before
            // messages[0] is read.
            n += !p.messages.empty() && p.messages[0].opcode == opcode && p.direction == direction
                     ? 1
                     : 0;
        }
        return n;
    }

    // Registered by make() as the proxy's prepare callback. It writes a body for device basic and
    // answers VEL_ERR_DONE for other opcodes, adding nothing to the packet.
    static vel_error_t prepare(void*, pdp_packet_write_info* w, uint16_t id, uint16_t opcode) {
        if (opcode != PDP_OPCODE_PSAP_DEVICE_BASIC) {
            return VEL_ERR_DONE;
        }
        pdp_psap_device_basic_info info{};
        info.friendly_name = "vek";
        return pdp_add_psap_device_basic_request(w, id, &info, false, nullptr);
    }

    // Order matters here: env_ is built from log_, so log_ is declared first and destroyed after
    // it. TearDown deletes the proxy before any of these members go.
    vek_test::LogCapture log_{VEL_LOGLEVEL_DEBUG};
    vek_test::LoopEnv env_{log_.log()};
    vek_test::TempDir dir_{"vek_proxy_e2e_"};
    vek_test::DomainManager manager_;
    // Starts as null because TearDown also runs when SetUp skips the test, before make() has
    // stored anything.
    garvel_proxy* proxy_ = nullptr;
    std::string kvr_file_, device_file_, enrol_file_, socket_;
};

TEST_F(ProxyEndToEnd, EnrolsAndAProxyMadeAgainStartsEnrolled) {
    make();
    ASSERT_EQ(garvel_proxy_set_server_address(proxy_, htonl(0x7F000001), manager_.port(), nullptr),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_proxy_run(proxy_), VEL_ERR_SUCCESS);
    EXPECT_FALSE(garvel_proxy_is_enrolled(proxy_));
    garvel_proxy_on_network_change(proxy_, 1, 1);

    // Connected with the enrolment credentials; the device describes itself.
    ASSERT_TRUE(run_until([&] {
        return garvel_proxy_get_kvr_connection_state(proxy_) == GARVEL_KVR_CONNECTED_UNENROLLED;
    }));
    ASSERT_TRUE(run_until(
        [&] { return count(PDP_OPCODE_PSAP_DEVICE_BASIC, PDP_DIRECTION_REQUESTS) == 1; }));

    // The manager enrols the device: a credential record it issued, on the heap.
    ASSERT_TRUE(manager_.deviceRecord(manager_.at("record"), "good"));
    std::ifstream in(manager_.at("record"), std::ios::binary);
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(record.size(), 1208u);
    const Bytes enrol =
        domain_packet(at(1, 1), at(0xFFFFFFFF, 0), [&](pdp_packet_write_info* w) -> vel_error_t {
            pdp_message_write_info m{};
            // The fixed part is 8 bytes: flags at 0, record length at 4, record offset at 6. The
            // id 0x31 comes back in the answer checked below.
            vel_error_t err =
                pdp_packet_allocate_request(w, &m, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, 0x31, 8);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
            vel_store_be32(m.payload, 0x01);  // enrol
            // Length in big-endian order: 1208 is 0x04B8, stored as 04 B8.
            vel_store_be16(m.payload + 4, static_cast<uint16_t>(record.size()));
            return pdp_message_allocate_data(&m, m.payload + 6,
                                             static_cast<uint16_t>(record.size()),
                                             record.data()) != nullptr
                       ? VEL_ERR_SUCCESS
                       : VEL_ERR_NOMEMORY;
        });
    ASSERT_TRUE(manager_.run("send " + to_hex(enrol)));

    // Answered with status 0, then the path restarts with the device's own credentials.
    ASSERT_TRUE(run_until(
        [&] { return count(PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, PDP_DIRECTION_RESPONSES) == 1; }));
    // The wait above has already seen one such response, so this loop cannot pass by finding
    // nothing.
    for (const Packet& p : data()) {
        if (!p.messages.empty() && p.messages[0].opcode == PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS) {
            EXPECT_EQ(p.messages[0].request_id, 0x31);
            EXPECT_EQ(p.messages[0].status, 0);
        }
    }
    ASSERT_TRUE(run_until([&] { return garvel_proxy_is_conn_enrolled(proxy_); }));
    EXPECT_TRUE(garvel_proxy_is_enrolled(proxy_));
    EXPECT_NE(garvel_proxy_get_domain_uuid(proxy_), nullptr);
    EXPECT_TRUE(log_.has("Crypto client state changes to ACTIVE_ENROLLED"));
    // The total includes the device basic sent before enrolment, so 2 means one more after the
    // restart. At least 2 is asked for, since a repeat may add to it.
    ASSERT_TRUE(run_until(
        [&] { return count(PDP_OPCODE_PSAP_DEVICE_BASIC, PDP_DIRECTION_REQUESTS) >= 2; }));
    struct stat st {};
    ASSERT_EQ(stat(device_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1208);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Made again on the same files: enrolled on its stored path.
    garvel_proxy_delete(proxy_);
    // Set to null so that TearDown does not delete the same proxy twice if make() fails before it
    // stores a new one.
    proxy_ = nullptr;
    make();
    ASSERT_EQ(garvel_proxy_run(proxy_), VEL_ERR_SUCCESS);
    // Checked before the network change is announced: being enrolled comes from the stored record,
    // while is_conn_enrolled needs a live connection.
    EXPECT_TRUE(garvel_proxy_is_enrolled(proxy_));
    EXPECT_TRUE(log_.has("initialising enrolled"));
    // No server address is set on this second proxy, so the loopback address must come from what
    // the first one stored.
    EXPECT_EQ(garvel_proxy_get_domain_ip_address(proxy_), htonl(0x7F000001));
    garvel_proxy_on_network_change(proxy_, 1, 1);
    ASSERT_TRUE(run_until([&] { return garvel_proxy_is_conn_enrolled(proxy_); }));
}

TEST_F(ProxyEndToEnd, WithoutAnEnrolmentFileTheProxyRunsOffTheDomain) {
    // SetUp wrote this file. The config still names its path, so the case is a missing file, not a
    // missing setting, and garvel_proxy_new must still succeed.
    std::remove(dir_.at("enrolment").c_str());
    garvel_proxy_config c{};
    c.psap_enabled = 1;
    c.interface_name = "lo";
    const std::string kvr = dir_.at("kvr.conf"), dev = dir_.at("device_data"),
                      enrol = dir_.at("enrolment"), sock = dir_.at("garvel_proxy");
    c.kvr_path_file = kvr.c_str();
    c.device_credential_file = dev.c_str();
    c.enrolment_file = enrol.c_str();
    c.socket_path = sock.c_str();
    ASSERT_EQ(garvel_proxy_new(env_.env(), &c, &proxy_), VEL_ERR_SUCCESS);
    EXPECT_FALSE(garvel_proxy_has_psap_path(proxy_));
    ASSERT_EQ(garvel_proxy_run(proxy_), VEL_ERR_SUCCESS);
    EXPECT_EQ(garvel_proxy_get_kvr_enrollment_state(proxy_), GARVEL_ENROL_UNENROLLED);
    EXPECT_EQ(log_.count("secure path off"), 1u);
    struct stat st {};
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << "the local socket is served";
    // On Linux, connecting to a socket file needs write permission on it, so this mode admits
    // local programs of any user.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

}  // namespace
