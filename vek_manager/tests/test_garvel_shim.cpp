// The service's domain shim as the manager runs it while the card runs: the
// real proxy over a stand-in secure transport the test moves between
// states, the real lock server (in a network namespace of the test's own,
// for its fixed port) answered by the Python lock peer, and the device's
// other components as sockets on the proxy's unix socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "garvel_pdp/device/garvel_proxy.h"
#include "garvel_pdp/device/lock_server_key.h"
#include "lib_pdp/pdp_psap.h"
#include "platform/vel_util.h"
#include "test_support/garvel/ts_fake_transport.h"
#include "test_support/ts_child.h"
#include "test_support/ts_own_netns.h"
#include "vek_manager/tests/garvel_component.h"
#include "vek_manager/tests/manager_fixture.h"
#include "vek_manager/vek_garvel_shim.h"

namespace {

using namespace vek_manager_test;
using namespace std::chrono_literals;
using State = Garvel::Transport::ITransport::State;

// The last device basic request's fields at their payload offsets, read by hand.
struct Description {
    // Stays false when no packet sent so far holds a readable device basic message, so the tests
    // can wait on it.
    bool ok = false;
    std::string default_name, friendly_name, manufacturer_name, model_name;
    // The addresses and masks are copied as they lie in the packet, in network byte order, and
    // have to be compared with htonl values. Version and build are converted to host order.
    uint32_t address = 0, netmask = 0, version = 0, build = 0;
    uint32_t secondary_address = 0, secondary_netmask = 0;
    uint8_t device_id[8] = {};
    uint16_t instance = 0;
    uint8_t manufacturer_id[8] = {}, model_id[8] = {};
    uint8_t protocol[4] = {};
    uint8_t uuid[16] = {};
    uint16_t discovery_type = 0, capabilities = 0;
    std::string discovery_host;
};

Description describe(const vek_test::FakeTransport& t) {
    Description d;
    // The packets are searched from the newest back and the first match is returned, so the result
    // is the latest description and not the first one sent.
    for (auto it = t.sent.rbegin(); it != t.sent.rend(); ++it) {
        const auto& bytes = *it;
        pdp_packet_read_info reader{};
        // The sent packets are const here, while the reader is handed a pointer to writable bytes,
        // so it works on a copy.
        std::vector<uint8_t> copy = bytes;
        pdp_message_read_info m{};
        uint16_t offset = 0;
        // The steps depend on each other: the reader has to be set up before it gives an offset,
        // and the offset is needed to read the message. The first message of a packet is the one
        // looked at. Requiring 104 payload bytes covers the fixed offsets below, which end at byte
        // 95.
        if (pdp_packet_init_read(&reader, copy.data(), static_cast<uint16_t>(copy.size())) !=
                VEL_ERR_SUCCESS ||
            pdp_packet_next_message_offset(&reader, &offset, 0) != VEL_ERR_SUCCESS ||
            pdp_packet_read_message(&reader, &m, offset) != VEL_ERR_SUCCESS ||
            m.opcode != PDP_OPCODE_PSAP_DEVICE_BASIC || m.payload_size < 104) {
            continue;
        }
        const uint8_t* p = m.payload;
        const auto be16 = [&](size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); };
        // The top byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted
        // by 24 would run into the sign bit.
        const auto be32 = [&](size_t at) {
            return static_cast<uint32_t>(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 |
                   p[at + 3];
        };
        // A string field holds a 16-bit offset counted from the head of the message, not from the
        // payload. An offset of 0, or one at or beyond the message's length, gives an empty
        // string.
        const auto text = [&](size_t at) {
            const uint16_t heap = be16(at);
            return heap != 0 && heap < m.length
                       ? std::string(reinterpret_cast<const char*>(m.head + heap))
                       : std::string();
        };
        std::memcpy(d.device_id, p + 2, 8);
        d.instance = be16(10);
        d.default_name = text(12);
        d.friendly_name = text(14);
        std::memcpy(&d.address, p + 16, 4);
        std::memcpy(&d.netmask, p + 20, 4);
        std::memcpy(&d.secondary_address, p + 24, 4);
        std::memcpy(&d.secondary_netmask, p + 28, 4);
        std::memcpy(d.manufacturer_id, p + 32, 8);
        std::memcpy(d.model_id, p + 40, 8);
        d.manufacturer_name = text(48);
        d.model_name = text(50);
        std::memcpy(d.protocol, p + 52, 4);
        d.version = be32(56);
        d.build = be32(60);
        // The UUID is also reached through an offset. All 16 bytes have to lie inside the message;
        // otherwise the field stays all zeros.
        if (be16(82) != 0 && be16(82) + 16u <= m.length) {
            std::memcpy(d.uuid, m.head + be16(82), 16);
        }
        d.discovery_type = be16(86);
        d.discovery_host = text(88);
        d.capabilities = be16(94);
        d.ok = true;
        return d;
    }
    return d;
}

// SetUp checks what the machine offers, then a test calls run_card or start_card to bring the
// manager up. From there on the proxy and the lock server make progress while run_until, or a
// helper built on it, steps the loop, so a test that waits in another way would get no answers.
class GarvelShim : public ManagerFixture {
  protected:
    // The log lines that hold `part`, together, for a failure's message.
    std::string logged(const char* part) {
        std::string all;
        for (const std::string& line : logs_.lines_with(part)) {
            all += line;
        }
        return all;
    }
    void SetUp() override {
        // The base goes first, since the lines below use the root folder it works with.
        ManagerFixture::SetUp();
        // A skip in SetUp keeps the test body from running, so a machine that does not permit a
        // private network namespace reports a skip and not a failure.
        if (!netns_.ok()) {
            GTEST_SKIP() << "the lock server binds UDP 8002, in a namespace of its own: "
                         << netns_.why();
        }
        // The lock peer is a Python program that needs this module; trying the import here turns
        // its absence into a skip with a reason.
        if (!vek_test::run_program({"/usr/bin/python3", "-c", "import nacl.secret"})) {
            GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
        }
        std::ofstream(root_.at("enrolment")) << "# the transport is a stand-in: never read\n";
        // These settings go into the shim factory in start_card, so they have to be complete by
        // then.
        settings_.key_path = VEK_LOCK_KEY_DEFAULT;
        settings_.transport = transport_;
    }

    // Made with the real shim and the card wanted on eth0 towards a stored
    // static path; `locked` stores a lock under PIN 4711 first.
    void run_card(bool locked = false,
                  const std::function<void(std::vector<uint8_t>&)>& damage = {}) {
        // The damage function matters for a locked store alone; without the lock there is no PIN
        // record to damage, and it is ignored.
        if (locked) {
            store_locked(config_on(kMacA, 1), damage);
        } else {
            store(config_on(kMacA, 1));
        }
        start_card();
    }

    // The manager with the real shim started on what is stored; `switch_on`
    // asks for the card when the store does not (its defaults were used).
    void start_card(bool switch_on = false) {
        // The path has to be on disk before the manager is made, because the proxy takes its first
        // server address from this file.
        garvel_kvr_path_persist* persist = nullptr;
        ASSERT_EQ(garvel_kvr_path_persist_fs_init(
                      &persist, (std::string(vek_manager_get_preferences_path()) + "/" +
                                 GARVEL_KVR_PATH_FILE_NAME)
                                    .c_str()),
                  VEL_ERR_SUCCESS);
        garvel_kvr_path path{htonl(0x7F000001), 9001, GARVEL_KVR_PATH_TYPE_STATIC, "kvr.example"};
        EXPECT_EQ(garvel_kvr_path_persist_write(persist, &path), VEL_ERR_SUCCESS);
        garvel_kvr_path_persist_fs_free(persist);

        // A socket belongs to the network namespace that is current when it is opened and stays
        // there. The guard lives to the end of this function, so what the manager opens during its
        // start, the lock server's port included, lands in the test's own namespace.
        auto in = std::make_unique<vek_test::OwnNetns::Inside>(netns_);
        ASSERT_TRUE(in->ok());
        vek_manager_parts p = parts();
        p.domain_shim = vek_garvel_shim_factory(settings_);
        ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), std::move(p), &manager_),
                  VEL_ERR_SUCCESS);
        vek_manager_config s = settings();
        // The enrolment file is part of the settings given to vek_manager_initialise, so it has to
        // be filled in before that call.
        vel_strlcpy(s.enrolment_file, root_.at("enrolment").c_str(), sizeof s.enrolment_file);
        ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
        start();
        // A store that was refused leaves the service on its defaults, which do not ask for the
        // card. The wait below would then run out unless the card is asked for here.
        if (switch_on) {
            const vek_config on = config_on(kMacA, 1);
            ASSERT_EQ(vek_manager_set_system_config(manager_, &on, nullptr), VEL_ERR_SUCCESS);
        }
        // The lambda that gathers the log is called only if the wait fails.
        ASSERT_TRUE(run_until([&] { return state() == VEK_RUNNING; })) << [&] {
            std::string all;
            for (const std::string& line : logs_.lines()) {
                all += line;
            }
            return all;
        }();
    }

    // The configuration stored as the service stores it with the device
    // locked under PIN 4711, the record then damaged as given.
    void store_locked(const vek_config& config,
                      const std::function<void(std::vector<uint8_t>&)>& damage = {}) {
        // The record is the nonce followed by the sealed PIN, 44 bytes in all; the order has to
        // match what the service expects when it opens the record.
        std::vector<uint8_t> record(LOCK_NONCE_SIZE + LOCK_SEALED_PIN_SIZE);
        // A fixed pattern, 1, 8, 15 and so on, makes the stored record the same in every run.
        for (size_t i = 0; i < LOCK_NONCE_SIZE; ++i) {
            record[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        lock_key key{};
        // This is the key file the shim is given as its key_path. A record sealed under another
        // key would not open, and the undamaged cases would fail.
        ASSERT_EQ(lock_key_load(VEK_LOCK_KEY_DEFAULT, &key), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_key_seal_pin(&key, record.data(), "4711", record.data() + LOCK_NONCE_SIZE),
                  VEL_ERR_SUCCESS);
        lock_key_wipe(&key);
        // The damage comes after sealing and before the record is handed over, and the size is
        // taken from the vector afterwards. A damage that drops a byte is therefore stored as a
        // record of 43.
        if (damage) {
            damage(record);
        }
        vek_garvel_config* garvel = nullptr;
        ASSERT_EQ(vek_garvel_config_new(&garvel), VEL_ERR_SUCCESS);
        const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        vek_garvel_config_set_uuid(garvel, uuid);
        vek_garvel_config_set_lock_status(garvel, 1);
        // From here on the checks are EXPECTs: an ASSERT would return before the configuration
        // object is deleted.
        EXPECT_EQ(vek_garvel_config_set_pin_store(garvel, record.data(),
                                                  static_cast<uint32_t>(record.size())),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(vek_prefs_save_config(nullptr, &config, garvel), VEL_ERR_SUCCESS);
        vek_garvel_config_delete(garvel);
    }

    garvel_proxy* proxy() {
        return static_cast<garvel_proxy*>(vek_manager_get_garvel_shim_proxy(manager_));
    }
    std::string socket_path() const { return root_.at("tmp/garvel_proxy"); }

    // Returns once the proxy has taken the component in, or once the wait has failed. The
    // component is polled inside the wait because nothing else reads its end of the socket.
    std::unique_ptr<GarvelComponent> component(const char* name, uint16_t id) {
        auto c = std::make_unique<GarvelComponent>(root_.at(name), socket_path(), id);
        EXPECT_TRUE(c->ok() && c->hello()) << name;
        EXPECT_TRUE(run_until([&] {
            c->poll();
            return c->registered();
        })) << name;
        return c;
    }
    // Steps the manager, the components reading, until cond holds.
    bool run_with(std::initializer_list<GarvelComponent*> components,
                  const std::function<bool()>& cond,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        // The components are read before the condition is tested in every step, so the condition
        // sees what has just arrived.
        return run_until(
            [&] {
                for (GarvelComponent* c : components) {
                    c->poll();
                }
                return cond();
            },
            limit);
    }

    // One exchange of the lock peer with the lock server, the manager served meanwhile.
    std::string lock_peer(const char* op, const char* pin) {
        // As the tests use it, op 1 locks under the PIN, 2 unlocks with it and 3 resets the lock.
        // The answer is one line such as "status=0x0000 state=1", where state is the lock
        // afterwards.
        const std::string out = root_.at("lock_peer.txt");
        pid_t pid = -1;
        {
            // A child process starts in the namespace of the thread that creates it, so the guard
            // is needed for the start alone and is gone before the manager is stepped again.
            vek_test::OwnNetns::Inside in(netns_);
            pid = vek_test::start_program(
                {"/usr/bin/python3", VEK_LOCK_PEER, "client", VEK_LOCK_KEY_DEFAULT, op, pin},
                {out, true});
        }
        // The lock server runs in this same process. A blocking wait would keep it from answering
        // while the peer waits for the answer, so the child is checked with a zero timeout between
        // steps of the loop.
        EXPECT_TRUE(run_until([&] { return vek_test::wait_program(&pid, 0ms); }, 10000ms));
        return read_text(out);
    }
    static std::string read_text(const std::string& path) {
        // A file that cannot be opened gives an empty string, which then fails the caller's
        // comparison.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The next device description, after a rename restarted the path.
    Description describe_after_rename(const char* name) {
        // Older descriptions are dropped first; otherwise describe would find one of them at once
        // and the wait would end before the new one is sent.
        transport_->sent.clear();
        // The new name makes the proxy restart its path. The description follows only when the new
        // path is reported active, which the next line does.
        vek_manager_get_garvel_shim(manager_)->set_friendly_name(name);
        transport_->setState(State::ActiveUnenrolled);
        EXPECT_TRUE(run_until([&] { return describe(*transport_).ok; })) << "no device basic";
        return describe(*transport_);
    }

    // True when nothing in the namespace holds the lock server's port.
    bool lock_port_free() {
        // The probe has to run inside the namespace, since port 8002 outside it is a different
        // port. It binds to the wildcard address, which clashes with a holder on any local
        // address, and closing the socket gives the port back.
        vek_test::OwnNetns::Inside in(netns_);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(8002);
        const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
        close(fd);
        return bound;
    }

    vek_test::OwnNetns netns_;
    // The transport is shared with the shim through the settings, so the test can move its state
    // and read what the proxy did with it.
    std::shared_ptr<vek_test::FakeTransport> transport_ =
        std::make_shared<vek_test::FakeTransport>();
    vek_garvel_shim_settings settings_;
};

TEST_F(GarvelShim, RunsTheProxyOnTheServicesFilesAndDescribesTheDevice) {
    run_card();
    // A device without a lock has no stored PIN, and the start logs this line; the locked test
    // further down relies on its absence.
    EXPECT_TRUE(logs_.has("Error loading stored pin."));
    EXPECT_EQ(system().garvel_lock_status, 0u);
    struct stat st {};
    ASSERT_EQ(stat(socket_path().c_str(), &st), 0) << "the proxy's socket under the root";
    // Connecting to a unix socket needs write permission on it, so this mode lets components
    // running as other users reach the proxy.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_EQ(transport_->enrolFile, root_.at("enrolment")) << "the service's setting";
    EXPECT_EQ(transport_->deviceKeyFile, std::string(vek_manager_get_preferences_path()) +
                                             "/com.velmorin.pelix.vek.device_data");

    // The card runs with the interface up: the path starts on the stored one.
    ASSERT_EQ(transport_->starts.size(), 1u);
    EXPECT_EQ(transport_->starts[0].serverAddress, "127.0.0.1");
    EXPECT_EQ(transport_->starts[0].port, 9001);
    EXPECT_EQ(transport_->starts[0].interfaceName, "eth0");
    const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(std::memcmp(transport_->starts[0].subjectId.data(), uuid, 16), 0)
        << "the device says hello as its domain UUID";

    // Nothing describes the device until the transport is active, so the test has to move the
    // state before it waits.
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_TRUE(run_until([&] { return describe(*transport_).ok; })) << "no device basic";
    EXPECT_EQ(system().kvr_connected_status, 1u);
    EXPECT_EQ(system().kvr_enrolled_status, 0u);
    const Description d = describe(*transport_);
    // The first three bytes of the MAC address, FF FE, then the last three: 02 00 00 and 00 00 0A
    // become the eight bytes below. The first byte stays 02; no bit of it is flipped.
    const uint8_t iid[8] = {0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0A};
    EXPECT_EQ(std::memcmp(d.device_id, iid, 8), 0) << "the MAC address with FF FE inside";
    EXPECT_EQ(d.default_name, system().device_name);
    EXPECT_EQ(d.friendly_name, system().device_name) << "the publisher has no name yet";
    EXPECT_EQ(d.address, htonl(0x0A000005));
    EXPECT_EQ(d.netmask, htonl(0xFFFFFF00));
    // The identifiers are fixed 8-byte fields without a terminator, so the strings are built with
    // a length. Of the model the first six bytes are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.manufacturer_id), 8), "Velmorin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.model_id), 6), "VekMac");
    EXPECT_EQ(d.manufacturer_name, "Velmorin");
    EXPECT_EQ(d.model_name, "Quillane");
    EXPECT_EQ(std::vector<uint8_t>(d.protocol, d.protocol + 4), (std::vector<uint8_t>{3, 1, 3, 1}));
    EXPECT_EQ(d.version, 0x04050001u);
    EXPECT_EQ(d.build, 1u);
    EXPECT_EQ(std::memcmp(d.uuid, uuid, 16), 0);
    EXPECT_EQ(d.discovery_type, 3) << "a static path";
    EXPECT_EQ(d.discovery_host, "kvr.example");
    EXPECT_EQ(d.capabilities, 70);
}

TEST_F(GarvelShim, ALockChangeIsStoredThenToldToTheOtherComponentsUntilTheyAnswer) {
    run_card();
    // Both components are registered before the lock changes, so both are there to be told.
    auto ulka = component("ulka", PDP_COMPONENT_ULKA);
    auto ptp = component("ptp", PDP_COMPONENT_PTP);
    EXPECT_EQ(lock_peer("1", "4711"), "status=0x0000 state=1\n") << logs_.lines().back();
    EXPECT_EQ(system().garvel_lock_status, 1u);
    // system() shows the running state; vek_manager_load_pin shows what is stored. A change has to
    // arrive in both, so the tests ask for both.
    uint32_t locked = 0;
    vek_manager_load_pin(manager_, &locked, nullptr, nullptr);
    EXPECT_EQ(locked, 1u) << "stored";
    ASSERT_TRUE(run_with({ulka.get(), ptp.get()}, [&] {
        return !ulka->lock_requests().empty() && !ptp->lock_requests().empty();
    }));
    EXPECT_EQ(ulka->lock_requests()[0].locked, 1u);
    EXPECT_EQ(ptp->lock_requests()[0].locked, 1u);
    EXPECT_TRUE(ulka->answer(ulka->lock_requests()[0]));
    EXPECT_TRUE(ptp->answer(ptp->lock_requests()[0]));
    // Answered: neither hears it again, even past the response deadline.
    run_with(
        {ulka.get(), ptp.get()}, [] { return false; }, 2500ms);
    // The condition above is never true, so the run lasted its full 2500 ms. A repeated request
    // would have raised one of these counts to 2.
    EXPECT_EQ(ulka->lock_requests().size(), 1u);
    EXPECT_EQ(ptp->lock_requests().size(), 1u);
}

// One way to spoil the 44-byte PIN record before it is stored, and the reason the lock server is
// expected to log for it.
struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    const char* reason;  // in the lock server's Error line
};

// gtest finds this overload through the argument's type and prints the name where it would
// otherwise dump the object's bytes.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class GarvelShimDamagedPin : public GarvelShim, public ::testing::WithParamInterface<Damage> {};

TEST_P(GarvelShimDamagedPin,
       AStoredPinRecordThatDoesNotOpenKeepsTheDeviceLockedUntilTheLocalReset) {
    run_card(true, GetParam().apply);
    // The stored lock status decides, not the PIN record: a record that cannot be opened counts as
    // locked, so damage to it does not free the device.
    EXPECT_EQ(system().garvel_lock_status, 1u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, GetParam().reason)) << logged("PIN");
    // Not even the PIN it was sealed with opens it.
    EXPECT_EQ(lock_peer("2", "4711"), "status=0x1002 state=1\n");
    // The marker is 0, so the 1 has to come from the store.
    uint32_t locked = 0;
    vek_manager_load_pin(manager_, &locked, nullptr, nullptr);
    EXPECT_EQ(locked, 1u) << "still stored as a lock";
    // The PIN passed here has nothing to do with the stored one; the reset works without it and is
    // the way out when no PIN can open the record.
    EXPECT_EQ(lock_peer("3", "0000"), "status=0x0000 state=0\n");
    EXPECT_EQ(system().garvel_lock_status, 0u);
    vek_manager_load_pin(manager_, &locked, nullptr, nullptr);
    EXPECT_EQ(locked, 0u) << "the reset is stored";
}

// A flipped bit and wholly random bytes keep the length and fail at opening, so they share one
// reason. The dropped byte is caught by the length check before that. The names become part of the
// test names, where gtest takes letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Records, GarvelShimDamagedPin,
    ::testing::Values(Damage{"OneBitFlipped", [](std::vector<uint8_t>& r) { r[30] ^= 0x04; },
                             "the stored PIN record does not open under the sealing key"},
                      Damage{"RandomBytes",
                             [](std::vector<uint8_t>& r) { randombytes_buf(r.data(), r.size()); },
                             "the stored PIN record does not open under the sealing key"},
                      Damage{"ABadLength", [](std::vector<uint8_t>& r) { r.pop_back(); },
                             "the stored PIN record is 43 bytes long, not 44"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Lock fields of the stored document that are there but cannot be used, a
// document refused whole whose text still shows the lock, and one refused
// before it is read, which anyone who could write it could have unlocked.
struct DamagedStore {
    // The damage gets the document's path, not its text, so a case can change the file's mode,
    // owner or kind as well as its content.
    const char* name;
    std::function<void(const std::string&)> damage;  // the document, as stored locked
    const char* reason;                               // in the store's Error line
    bool refused = false;                             // kept aside, replaced by the save
    bool needs_root = false;
};

void PrintTo(const DamagedStore& d, std::ostream* os) {
    *os << d.name;
}

// A damage of the document's text.
std::function<void(const std::string&)> in_text(const std::function<void(std::string&)>& change) {
    // The change is captured by value, because the returned function is called long after the
    // argument is gone. Rewriting the existing file keeps its mode and owner, so a case built on
    // this differs in the text alone.
    return [change](const std::string& document) {
        std::string text = vek_test::read_file(document);
        change(text);
        std::ofstream(document, std::ios::trunc) << text;
    };
}

// The text with one key changed through the store's own document object.
void change_key(std::string& text, const std::function<void(vek_prefs_domain&)>& change) {
    // Going through the parser and back leaves a well-formed document in which one key differs, so
    // a case tests that key and not a syntax error.
    std::unique_ptr<vek_prefs_domain> domain;
    ASSERT_EQ(vek_prefs_domain::from_text(text, &domain), VEL_ERR_SUCCESS);
    change(*domain);
    text = domain->to_text();
}

class GarvelShimDamagedStore : public GarvelShim,
                               public ::testing::WithParamInterface<DamagedStore> {
  protected:
    std::string document() const {
        return std::string(vek_manager_get_preferences_path()) + "/com.velmorin.pelix.vek.json";
    }
    // The lock state a start would load from the store now.
    uint32_t stored_lock() {
        // The marker is neither 0 nor 1, so a load that writes nothing fails either comparison.
        uint32_t locked = 0xFFFFFFFF;
        (void)stored(&locked);
        return locked;
    }
    // A change the running card takes in place, saved with the lock as it stands.
    void save_a_change(uint32_t rate) {
        // Starting from the current configuration leaves the rate as the one difference. The save
        // writes the whole document, lock fields included, which is what the callers look at
        // afterwards.
        vek_config next = current();
        next.sample_rate = rate;
        ASSERT_EQ(vek_manager_set_system_config(manager_, &next, nullptr), VEL_ERR_SUCCESS);
        ASSERT_EQ(stored().sample_rate, rate) << "saved";
    }
    // The refused copies beside the document.
    size_t copies() {
        // A folder that cannot be opened counts as no copies: the loop's condition is then null at
        // once.
        size_t n = 0;
        DIR* dir = opendir(vek_manager_get_preferences_path());
        while (const dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
            n += std::strstr(e->d_name, ".json.refused-") != nullptr ? 1 : 0;
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        return n;
    }
    // The service stopped and started again on what it stored.
    void restart() {
        // The order matters: stop, delete, then clear the pointer, which start_card fills again.
        // The card is not asked for this time, since the saved document already wants it.
        vek_manager_stop(manager_);
        vek_manager_delete(manager_);
        manager_ = nullptr;
        start_card();
    }
};

TEST_P(GarvelShimDamagedStore, StartsLockedSavesTheLockAndTheLocalResetFreesIt) {
    if (GetParam().needs_root && geteuid() != 0) {
        GTEST_SKIP() << "giving the document to another user needs root";
    }
    // The document is stored whole and locked first, then damaged, and only then read by the
    // service for the first time.
    store_locked(config_on(kMacA, 1));
    GetParam().damage(document());
    // Some of the cases have the whole document refused, so the card has to be asked for; for the
    // others the request repeats what is stored.
    start_card(true);

    EXPECT_EQ(system().garvel_lock_status, 1u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, GetParam().reason)) << logged("vek_prefs");
    EXPECT_EQ(lock_peer("2", "4711"), "status=0x1002 state=1\n") << "no PIN opens it";

    // This save replaces the damaged or refused document. A service that held the lock in memory
    // alone would write an unlocked document here.
    save_a_change(96000);
    EXPECT_EQ(stored_lock(), 1u) << "the save kept the lock\n" << read_text(document());
    EXPECT_EQ(copies(), GetParam().refused ? 1u : 0u) << "the refused entry stays aside";

    // The second start reads the document just written, so the lock has to come from the store and
    // not from the first run.
    restart();
    EXPECT_EQ(system().garvel_lock_status, 1u) << "locked after a restart";
    EXPECT_EQ(lock_peer("2", "4711"), "status=0x1002 state=1\n");

    EXPECT_EQ(lock_peer("3", "0000"), "status=0x0000 state=0\n");
    EXPECT_EQ(system().garvel_lock_status, 0u);
    EXPECT_EQ(stored_lock(), 0u) << "the reset is stored";
    // Another save after the reset makes sure that no remembered lock is written back. The rate
    // differs from the 96000 before, so there is a change to store.
    save_a_change(44100);
    EXPECT_EQ(stored_lock(), 0u);
    const std::string saved = read_text(document());
    EXPECT_NE(saved.find("\"garvelPinStoreLen\" : 0"), std::string::npos) << saved;
    // The closing quote belongs to the search: without it the text would also match
    // garvelPinStoreLen, which does stay, with the value 0.
    EXPECT_EQ(saved.find("\"garvelPinStore\""), std::string::npos) << saved;
}

// In the first four cases the document still parses and a single lock field is unusable, so
// nothing is put aside. In the others the document is refused whole, one for its broken text and
// three for the file's mode, owner or kind, with the text itself intact.
INSTANTIATE_TEST_SUITE_P(
    Documents, GarvelShimDamagedStore,
    ::testing::Values(
        DamagedStore{"RecordNotBase64", in_text([](std::string& text) {
                         // A character outside the alphabet inside the record's value.
                         const size_t key = text.find("\"garvelPinStore\"");
                         ASSERT_NE(key, std::string::npos);
                         const size_t data = text.find("\"data\"", key);
                         ASSERT_NE(data, std::string::npos);
                         // The position is the first character behind the value's opening quote.
                         // The record starts with the bytes 1, 8, 15, 22, 29 and 36, so its base64
                         // begins AQgPFh0k, and the fifth character turns it into AQgP*h0k.
                         const size_t value = text.find('"', text.find(':', data)) + 1;
                         text[value + 4] = '*';
                     }),
                     "key 'garvelPinStore' does not hold base64 data"},
        DamagedStore{"LengthMissing", in_text([](std::string& text) {
                         change_key(text,
                                    [](vek_prefs_domain& d) { d.remove("garvelPinStoreLen"); });
                     }),
                     "key 'garvelPinStoreLen' is missing beside 'garvelPinStore'"},
        DamagedStore{"LengthAString", in_text([](std::string& text) {
                         change_key(text, [](vek_prefs_domain& d) {
                             // The number itself is right, 44; it is refused for being text.
                             d.set_string("garvelPinStoreLen", "44");
                         });
                     }),
                     "key 'garvelPinStoreLen' does not hold a number"},
        DamagedStore{"RecordMissingWithALength", in_text([](std::string& text) {
                         change_key(text, [](vek_prefs_domain& d) { d.remove("garvelPinStore"); });
                     }),
                     "key 'garvelPinStore' is missing"},
        DamagedStore{"CutInHalf", in_text([](std::string& text) {
                         // The half that stays has to contain the record's key, or the case would
                         // test a document without any trace of a lock; the check below guards
                         // that.
                         text.resize(text.size() / 2);
                         ASSERT_NE(text.find("\"garvelPinStore\""), std::string::npos)
                             << "the half holds the lock";
                     }),
                     "the refused document still shows a stored lock", true},
        DamagedStore{"WritableByEveryUser",
                     [](const std::string& document) {
                         ASSERT_EQ(chmod(document.c_str(), 0666), 0);
                     },
                     "refused before it was read: its group or every user may write to it", true},
        DamagedStore{"OwnedByAnotherUser",
                     [](const std::string& document) {
                         ASSERT_EQ(chown(document.c_str(), 65534, 65534), 0);  // nobody
                     },
                     "refused before it was read: it belongs to user 65534", true, true},
        DamagedStore{"ALinkToALockedCopy",
                     [](const std::string& document) {
                         // The document is moved aside and a link takes its name, so content, mode
                         // and owner are as stored and the link is the one thing wrong. The name
                         // .elsewhere does not match what copies() counts.
                         const std::string copy = document + ".elsewhere";
                         ASSERT_EQ(rename(document.c_str(), copy.c_str()), 0);
                         ASSERT_EQ(symlink(copy.c_str(), document.c_str()), 0);
                     },
                     "refused before it was read: it is a symbolic link", true}),
    [](const ::testing::TestParamInfo<DamagedStore>& info) {
        return std::string(info.param.name);
    });

TEST_F(GarvelShim, EnrollingClearsTheLockAndDisablesItUntilTheDeviceLeavesTheDomain) {
    run_card(true);
    EXPECT_EQ(system().garvel_lock_status, 1u);
    // The PIN record is undamaged here, so it loads without the complaint an unlocked start makes.
    EXPECT_FALSE(logs_.has("Error loading stored pin."));
    auto ulka = component("ulka", PDP_COMPONENT_ULKA);

    transport_->setState(State::ActiveEnrolled);
    // The wait covers both effects, since the status and the message to the component need not
    // arrive in the same step.
    ASSERT_TRUE(run_with({ulka.get()}, [&] {
        return system().kvr_enrolled_status == 1 && !ulka->lock_requests().empty();
    }));
    EXPECT_EQ(system().garvel_lock_status, 0u);
    // The marker is 1, so the 0 has to come from the store.
    uint32_t locked = 1;
    vek_manager_load_pin(manager_, &locked, nullptr, nullptr);
    EXPECT_EQ(locked, 0u) << "the cleared lock is stored";
    EXPECT_EQ(ulka->lock_requests().back().locked, 0u);
    EXPECT_TRUE(logs_.has("Device locked status is cleared"));
    // The first 13 characters are exactly "status=0x1109"; the state after them is left open here
    // and checked through system() below.
    EXPECT_EQ(lock_peer("1", "1234").substr(0, 13), "status=0x1109") << "lock disabled";
    EXPECT_EQ(system().garvel_lock_status, 0u);

    // Out of the domain the lock works again, and nothing of the old one came back.
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_TRUE(run_until([&] { return system().kvr_enrolled_status == 0; }));
    EXPECT_EQ(system().garvel_lock_status, 0u);
    // The status tells the reasons apart: 0x1102 means that there is no lock to open, while a
    // locked device answers 0x1002 to a PIN that does not open it.
    EXPECT_EQ(lock_peer("2", "4711"), "status=0x1102 state=0\n") << "not locked";
    EXPECT_EQ(lock_peer("1", "1234"), "status=0x0000 state=1\n");
    EXPECT_EQ(system().garvel_lock_status, 1u);
}

TEST_F(GarvelShim, ARenameRestartsThePathOnceAndAnAddressChangeTellsTheProxyOnce) {
    run_card();
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_EQ(transport_->starts.size(), 1u);
    // The publisher holds the name; the manager picks it up in the call below, compares it with
    // the one it knows and passes on a real change.
    publisher_->name = "Studio-B";
    vek_manager_update_device_name_change(manager_, nullptr);
    EXPECT_EQ(transport_->starts.size(), 2u) << "the manager learns the name on a new path";
    EXPECT_TRUE(logs_.has("fr name Studio-B"));
    // The new path is made active again so that the repeated call meets a running path and a
    // needless restart would show as a third start.
    transport_->setState(State::ActiveUnenrolled);
    vek_manager_update_device_name_change(manager_, nullptr);
    EXPECT_EQ(transport_->starts.size(), 2u) << "the same name again";

    const std::string told = "processing network connected/changed masks";
    // The log line stands for one message to the proxy, so counting it shows how often the proxy
    // was told.
    const size_t before = logs_.count(told);
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(logs_.count(told), before) << "nothing changed";
    vel_sockaddr_init(&interfaces_->interfaces[0].address, VEL_AF_INET, "10.0.0.6", 0);
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(logs_.count(told), before + 1);
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(logs_.count(told), before + 1);
    // The description with the new address goes out once the transport is active.
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_TRUE(run_until([&] { return describe(*transport_).address == htonl(0x0A000006); }))
        << "the new address is described";
}

// Nobody authenticates the control message that names the domain manager:
// its address counts only on a device that is neither enrolled nor locked.
TEST_F(GarvelShim, TheDomainManagersAddressIsTakenOnlyWhileUnlockedAndUnenrolled) {
    run_card();
    vek_domain_shim* shim = vek_manager_get_garvel_shim(manager_);
    ASSERT_NE(shim, nullptr);
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_EQ(shim->set_server_address({htonl(0x7F000002), 9002, "other.example", true}),
              VEL_ERR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return transport_->starts.size() == 2; }));
    EXPECT_EQ(transport_->starts[1].serverAddress, "127.0.0.2");
    EXPECT_EQ(transport_->starts[1].port, 9002);

    transport_->setState(State::ActiveEnrolled);
    ASSERT_TRUE(run_until([&] { return system().kvr_enrolled_status == 1; }));
    EXPECT_EQ(shim->set_server_address({htonl(0x7F000003), 9003, nullptr, false}),
              VEL_ERR_INVALIDSTATE);

    // The device leaves the domain before it is locked, so each of the two refusals is tested with
    // the other condition absent.
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_TRUE(run_until([&] { return system().kvr_enrolled_status == 0; }));
    EXPECT_EQ(lock_peer("1", "1234"), "status=0x0000 state=1\n");
    EXPECT_EQ(shim->set_server_address({htonl(0x7F000003), 9003, nullptr, false}),
              VEL_ERR_INVALIDSTATE);
    // The condition is never true, so the loop runs the full 300 ms and a late start of another
    // path would be counted.
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(transport_->starts.size(), 2u) << "the path stays on the address taken";
}

// Each setter stores only a change; the next description carries what was
// stored, the secondary network kept out of it.
TEST_F(GarvelShim, TheDescriptionSettersStoreChangesThatTheNextDescriptionCarries) {
    run_card();
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_TRUE(run_until([&] { return describe(*transport_).ok; }));
    vek_domain_shim* shim = vek_manager_get_garvel_shim(manager_);
    ASSERT_NE(shim, nullptr);
    // The first identity is the one the device starts with, the MAC address with FF FE inside and
    // instance 0. The last two share their device id and differ in the instance number, 7 and 8.
    const pelix_instance_id started{{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0A}}, 0};
    const pelix_instance_id other{{{0x0C, 0x0D, 0x0E, 0xFF, 0xFE, 0x01, 0x02, 0x03}}, 7};
    const pelix_instance_id renumbered{{{0x0C, 0x0D, 0x0E, 0xFF, 0xFE, 0x01, 0x02, 0x03}}, 8};
    const uint32_t mask24 = htonl(0xFFFFFF00), mask16 = htonl(0xFFFF0000);
    struct Case {
        const char* what;
        std::function<int()> call;
        int changed;
    };
    const Case cases[] = {
        {"the started address",
         [&] { return vek_garvel_shim_set_prim_ip_addr(shim, htonl(0x0A000005), mask24); }, 0},
        {"a new address",
         [&] { return vek_garvel_shim_set_prim_ip_addr(shim, htonl(0x0A000009), mask24); }, 1},
        {"the same again",
         [&] { return vek_garvel_shim_set_prim_ip_addr(shim, htonl(0x0A000009), mask24); }, 0},
        {"a new netmask alone",
         [&] { return vek_garvel_shim_set_prim_ip_addr(shim, htonl(0x0A000009), mask16); }, 1},
        {"the started identity", [&] { return vek_garvel_shim_set_instance_id(shim, started); }, 0},
        {"a new identity", [&] { return vek_garvel_shim_set_instance_id(shim, other); }, 1},
        {"the same again", [&] { return vek_garvel_shim_set_instance_id(shim, other); }, 0},
        {"a new instance number alone",
         [&] { return vek_garvel_shim_set_instance_id(shim, renumbered); }, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.changed) << c.what;
    }
    vek_garvel_shim_set_sec_ip_addr(shim, htonl(0xC0A80102), mask24);
    // Eight characters fill the field exactly, with no terminator.
    const uint8_t maker[8] = {'M', 'a', 'k', 'e', 'r', '-', 'I', 'D'};
    vek_garvel_shim_set_manufacturer_id(shim, maker);
    // 32 characters: the field keeps 31, and another 32nd character is no change.
    vek_garvel_shim_set_default_name(shim, (std::string(31, 'd') + "X").c_str());
    vek_garvel_shim_set_default_name(shim, (std::string(31, 'd') + "Y").c_str());

    // The setters are followed by a rename because the new path brings a fresh description, which
    // then shows everything set above at once.
    const Description d = describe_after_rename("Studio-C");
    EXPECT_EQ(d.default_name, std::string(31, 'd'));
    EXPECT_EQ(d.friendly_name, "Studio-C");
    EXPECT_EQ(d.address, htonl(0x0A000009));
    EXPECT_EQ(d.netmask, mask16);
    EXPECT_EQ(d.secondary_address, 0u) << "the description carries one network";
    EXPECT_EQ(d.secondary_netmask, 0u);
    EXPECT_EQ(std::memcmp(d.device_id, renumbered.device_id.data, 8), 0);
    EXPECT_EQ(d.instance, 8);
    EXPECT_EQ(std::memcmp(d.manufacturer_id, maker, 8), 0);
    EXPECT_EQ(d.manufacturer_name, "Velmorin") << "the name is not the identifier";

    // The interface as the machine has it takes the description back.
    vek_manager_on_networks_changed(manager_);
    // The description sent for Studio-C would otherwise satisfy the wait at once, with the old
    // values.
    transport_->sent.clear();
    transport_->setState(State::ActiveUnenrolled);
    ASSERT_TRUE(run_until([&] { return describe(*transport_).ok; }));
    const Description back = describe(*transport_);
    EXPECT_EQ(back.address, htonl(0x0A000005));
    EXPECT_EQ(back.netmask, mask24);
    EXPECT_EQ(std::memcmp(back.device_id, started.device_id.data, 8), 0);
    EXPECT_EQ(back.instance, 0);
}

TEST_F(GarvelShim, ANewUuidReachesTheProxysNextPathAndTheDescription) {
    run_card();
    transport_->setState(State::ActiveUnenrolled);
    vek_domain_shim* shim = vek_manager_get_garvel_shim(manager_);
    ASSERT_NE(shim, nullptr);
    const uint8_t uuid[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x46, 0xA7,
                              0x88, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    vek_garvel_shim_set_uuid(shim, uuid);
    // The UUID alone opens no new path: the rename brings the second start, and that start is the
    // first to carry the new UUID.
    const Description d = describe_after_rename("Studio-U");
    ASSERT_EQ(transport_->starts.size(), 2u);
    EXPECT_EQ(std::memcmp(transport_->starts[1].subjectId.data(), uuid, 16), 0)
        << "the new path says hello as the new UUID";
    EXPECT_EQ(std::memcmp(d.uuid, uuid, 16), 0);
}

TEST_F(GarvelShim, TerminateStopsTheProxyAndTheLockServerAndTheShimCanStillBeDeleted) {
    run_card();
    transport_->setState(State::ActiveUnenrolled);
    vek_domain_shim* shim = vek_manager_get_garvel_shim(manager_);
    ASSERT_NE(shim, nullptr);
    // Checked first, since a port that was free all along would make the later check pass without
    // proving anything.
    ASSERT_FALSE(lock_port_free()) << "the lock server holds UDP 8002";
    // Both counts are taken just before the call, so what happened during the start does not
    // matter to the comparisons.
    const int stops = transport_->stops;
    const size_t starts = transport_->starts.size();

    vek_garvel_shim_terminate(shim);
    // The proxy is still asked after the call: terminate stops it but does not free it, so the
    // pointer holds until the manager is stopped.
    EXPECT_FALSE(garvel_proxy_is_running(proxy()));
    EXPECT_GT(transport_->stops, stops) << "the path is closed";
    EXPECT_TRUE(lock_port_free());
    // Neither a network change nor a rename opens the stopped proxy's path again.
    vel_sockaddr_init(&interfaces_->interfaces[0].address, VEL_AF_INET, "10.0.0.6", 0);
    vek_manager_on_networks_changed(manager_);
    shim->set_friendly_name("Studio-T");
    // The loop runs its full 200 ms, which gives a path opened later the time to show up in the
    // count.
    run_until([] { return false; }, 200ms);
    EXPECT_EQ(transport_->starts.size(), starts);

    // Stopping the manager gives up the shim, and the getter returns null from then on; the shim
    // pointer above must not be used after this line.
    vek_manager_stop(manager_);
    EXPECT_EQ(vek_manager_get_garvel_shim(manager_), nullptr);
    struct stat st {};
    EXPECT_NE(stat(socket_path().c_str(), &st), 0) << "the proxy's socket went with it";
}

}  // namespace
