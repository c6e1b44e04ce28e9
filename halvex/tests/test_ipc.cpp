// The IPC codec: every opcode's layouts against hand-written fixtures, old
// and new, and the readers' rules for counts, indexes and records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvex/halvex_ipc.h"
#include "test_support/ts_halvex_wire.h"
#include "test_support/ts_halvex_fixtures.h"

using halvex_test::host16_at;
using halvex_test::Wire;
namespace fx = halvex_fixtures;

namespace {

// An output buffer for the writers. size() reads the size field at offset 2 that the writer put
// into the head, so the tests go by what the message says of itself. A byte the writer skipped
// stays 0xEE and shows up in expect_bytes, where a zeroed buffer would hide it.
struct Buffer {
    uint8_t data[HALVEX_IPC_BUFFER_SIZE];
    Buffer() { std::memset(data, 0xEE, sizeof data); }  // writers must fill every byte they cover
    size_t size() const { return host16_at(data, 2); }
};

// Compares the size first, so that the loop never mistakes leftover fill for content, and stops at
// the first byte that differs. An ASSERT here leaves only this helper; the calling test goes on.
void expect_bytes(const Buffer& got, const Wire& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got.data[i], want.b[i]) << "byte " << i;
    }
}

// The values have to agree with those of the fixtures for one network, since the tests compare
// byte for byte. Addresses are copied as bytes to have them in network order on any host, and the
// MAC address holds zero bytes, so it needs a copy with a length.
halvex_networks_t one_network() {
    halvex_networks_t n{};
    n.count = 1;
    halvex_network& e = n.networks[0];
    e.interface_index = 10;
    e.flags = 2;
    e.link_up = 1;
    std::memcpy(e.mac, "\x00\x1c\x42\x00\x00\x00", 6);
    e.link_speed = 1000;
    std::memcpy(&e.ip_address, "\x0a\x00\x00\x01", 4);
    std::memcpy(&e.netmask, "\xff\xff\xff\x00", 4);
    std::memcpy(&e.gateway, "\x0a\x00\x00\xfe", 4);
    std::memcpy(&e.dns_server, "\x0a\x00\x00\xfd", 4);
    return n;
}

}  // namespace

// --- Connect ------------------------------------------------------------------------------------

TEST(IpcConnect, RequestFromVersion1400IsFixedAt44Bytes) {
    Buffer b;
    ASSERT_EQ(halvex_ipc_write_connect_request(b.data, sizeof b.data, 0x1503, 7, "vekd", 10),
              VEL_ERR_SUCCESS);
    // The arguments of head are version, size, sequence number, opcode and type, where type 0 is a
    // request, 1 a response and 2 an event. 10 + 32 + 2 = 44.
    Wire want = fx::head(0x1503, 44, 7, 0x0100, 0);
    want.at(10).text("vekd", 32)  // client name
        .at(42).h16(10);          // keepalive
    expect_bytes(b, want);
    const char* name = nullptr;
    uint16_t keepalive = 0;
    ASSERT_EQ(halvex_ipc_read_connect_request(b.data, b.size(), &name, &keepalive), VEL_ERR_SUCCESS);
    EXPECT_STREQ(name, "vekd");
    EXPECT_EQ(keepalive, 10);
}

TEST(IpcConnect, RequestBelowVersion1400CarriesTheNameAndItsTerminator) {
    Buffer b;
    ASSERT_EQ(halvex_ipc_write_connect_request(b.data, sizeof b.data, 0x1200, 8, "vekd", 10),
              VEL_ERR_SUCCESS);
    Wire want = fx::head(0x1200, 15, 8, 0x0100, 0);
    want.at(10).text("vekd", 5);  // name and terminator: 11 + 4 bytes
    expect_bytes(b, want);
    // Starts at 99 so that the 0 below is known to come from the reader: this layout has no
    // keepalive field, and the reader sets 0 instead of leaving the variable alone. The name is
    // not wanted, and null says so.
    uint16_t keepalive = 99;
    ASSERT_EQ(halvex_ipc_read_connect_request(b.data, b.size(), nullptr, &keepalive), VEL_ERR_SUCCESS);
    EXPECT_EQ(keepalive, 0);
}

TEST(IpcConnect, ANameLongerThanItsFieldIsCutTo31Characters) {
    Buffer b;
    const char* long_name = "0123456789012345678901234567890123456789";
    ASSERT_EQ(halvex_ipc_write_connect_request(b.data, sizeof b.data, 0x1503, 1, long_name, 0),
              VEL_ERR_SUCCESS);
    // The field covers bytes 10 to 41, so byte 41 is its last and must stay the terminator.
    EXPECT_EQ(b.data[41], 0);
    EXPECT_EQ(std::memcmp(b.data + 10, long_name, 31), 0);
    ASSERT_EQ(halvex_ipc_write_connect_request(b.data, sizeof b.data, 0x1000, 1, long_name, 0),
              VEL_ERR_SUCCESS);
    // The old layout has no fixed field but cuts at the same length: 10 + 31 + 1 = 42.
    EXPECT_EQ(b.size(), 42u);
}

TEST(IpcConnect, ResponseWriterAnswersInTheRequestsVersionClampedToTheNewest) {
    // The request claims version 0x1600, above the newest known, 0x1503. The answer must carry
    // 0x1503 and keep the request's sequence number, 0x0102.
    Wire request = fx::head(0x1600, 44, 0x0102, 0x0100, 0);
    request.text("vekd", 32).h16(10);
    halvex_networks_t n = one_network();
    pelix_instance_id id{{{0x00, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x01}}, 0x4321};
    halvex_server_version v{2, 7, 19};
    Buffer b;
    size_t size = 0;
    ASSERT_EQ(halvex_ipc_write_connect_response(b.data, sizeof b.data, request.data(), request.size(),
                                                0x0001, &v, 4242, "vek-device", "example.org", &id,
                                                &n, &size),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(size, 360u);
    Wire want = fx::connect_response(0x1503, 0x0102, 1, 1);
    expect_bytes(b, want);
}

TEST(IpcConnect, ResponseWriterBelow1200UsesTheOldRecords) {
    Wire request = fx::head(0x1100, 15, 3, 0x0100, 0);
    request.text("vekd", 5);
    halvex_networks_t n{};
    n.count = 1;
    n.networks[0].interface_index = 20;
    n.networks[0].link_up = 1;
    std::memcpy(n.networks[0].mac, "\x00\x1c\x42\x00\x00\x00", 6);
    n.networks[0].link_speed = 100;
    std::memcpy(&n.networks[0].ip_address, "\x0a\x00\x00\x32", 4);
    std::memcpy(&n.networks[0].netmask, "\xff\xff\xff\x00", 4);
    std::memcpy(&n.networks[0].gateway, "\x01\x02\x03\x04", 4);  // the old form has no room for it
    pelix_instance_id id{{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}, 0x0042};
    Buffer b;
    // This version has no place for a server version, a build or a domain name, so a null version
    // is accepted and "ignored" appears nowhere in the result. A null size pointer is accepted as
    // well.
    ASSERT_EQ(halvex_ipc_write_connect_response(b.data, sizeof b.data, request.data(), request.size(),
                                                1, nullptr, 0, "old-device", "ignored", &id, &n,
                                                nullptr),
              VEL_ERR_SUCCESS);
    expect_bytes(b, fx::connect_response_old(0x1100, 3, 1));
}

TEST(IpcConnect, ResponseReaderTakesEveryField) {
    // The last two arguments are the networks announced and the records present.
    Wire w = fx::connect_response(0x1503, 1, 2, 2);
    halvex_ipc_connect_response_data d;
    ASSERT_EQ(halvex_ipc_read_connect_response_data(w.data(), w.size(), &d), VEL_ERR_SUCCESS);
    EXPECT_EQ(d.server_flags, 1);
    EXPECT_EQ(d.server_version.major, 2);
    EXPECT_EQ(d.server_version.minor, 7);
    EXPECT_EQ(d.server_version.bugfix, 19);
    EXPECT_EQ(d.server_build, 4242u);
    EXPECT_STREQ(d.device_name, "vek-device");
    EXPECT_STREQ(d.dns_domain_name, "example.org");
    EXPECT_EQ(d.instance_id.device_id.data[1], 0xa0);
    EXPECT_EQ(d.instance_id.instance, 0x4321);
    ASSERT_EQ(d.networks.count, 2);
    // Checking the second record also checks the step from one record to the next, which the first
    // alone would not show.
    EXPECT_EQ(d.networks.networks[1].interface_index, 11u);
    EXPECT_EQ(d.networks.networks[1].flags, 2u);
    EXPECT_EQ(std::memcmp(&d.networks.networks[1].ip_address, "\x0a\x00\x00\x02", 4), 0);
    EXPECT_EQ(std::memcmp(&d.networks.networks[1].gateway, "\x0a\x00\x00\xfe", 4), 0);
    EXPECT_EQ(std::memcmp(&d.networks.networks[1].dns_server, "\x0a\x00\x00\xfd", 4), 0);
}

TEST(IpcConnect, ResponseReaderCapsNetworksAndSkipsUndersizedRecords) {
    Wire three = fx::connect_response(0x1503, 1, 3, 3);
    halvex_networks_t n;
    // A null pointer is taken for each field the caller does not want.
    ASSERT_EQ(halvex_ipc_read_connect_response(three.data(), three.size(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, &n),
              VEL_ERR_SUCCESS);
    // Three networks are announced but the structure holds two: the surplus is dropped and the
    // message is not refused.
    EXPECT_EQ(n.count, 2);

    // Records of 24 bytes are shorter than the 36 a network needs. The count is kept and the
    // entries stay zero, so both the count and the contents are checked.
    Wire small = fx::connect_response(0x1503, 1, 2, 2, 24);
    ASSERT_EQ(halvex_ipc_read_connect_response(small.data(), small.size(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, &n),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(n.count, 2);
    halvex_networks_t zero{};
    zero.count = 2;
    EXPECT_TRUE(halvex_networks_equal(&n, &zero));
}

TEST(IpcConnect, ServerVersionIsReadFrom1400Only) {
    Wire w = fx::connect_response(0x1300, 1, 0, 0);
    // All preset to 9, so the zeros below show that the reader clears what version 0x1300 does not
    // carry. The flags are read in that version too.
    halvex_server_version v{9, 9, 9};
    uint32_t build = 9;
    uint16_t flags = 0;
    ASSERT_EQ(halvex_ipc_read_connect_response(w.data(), w.size(), &flags, &v, &build, nullptr,
                                               nullptr, nullptr, nullptr),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.bugfix, 0);
    EXPECT_EQ(build, 0u);
}

TEST(IpcConnect, OldResponseReaderLeavesTheNewFieldsEmpty) {
    Wire w = fx::connect_response_old(0x1100, 1, 2);
    halvex_ipc_connect_response_data d;
    ASSERT_EQ(halvex_ipc_read_connect_response_data(w.data(), w.size(), &d), VEL_ERR_SUCCESS);
    EXPECT_STREQ(d.device_name, "old-device");
    // The old layout has no domain name; the reader gives an empty string.
    EXPECT_STREQ(d.dns_domain_name, "");
    EXPECT_EQ(d.instance_id.device_id.data[0], 0x11);
    EXPECT_EQ(d.instance_id.instance, 0x42);
    ASSERT_EQ(d.networks.count, 2);
    EXPECT_EQ(d.networks.networks[0].interface_index, 20u);
    EXPECT_EQ(d.networks.networks[0].link_up, 1u);
    EXPECT_EQ(d.networks.networks[1].link_up, 0u);
    EXPECT_EQ(d.networks.networks[0].link_speed, 100u);
    // Flags and gateway are missing from the old record and come back as zero.
    EXPECT_EQ(d.networks.networks[0].flags, 0u);
    EXPECT_EQ(d.networks.networks[0].gateway, 0u);
    EXPECT_EQ(std::memcmp(&d.networks.networks[1].ip_address, "\x0a\x00\x00\x33", 4), 0);
}

// --- Networks Changed ---------------------------------------------------------------------------

TEST(IpcNetworksChanged, WrittenAboveTheNewestCarriesTheNewest) {
    halvex_networks_t n = one_network();
    Buffer b;
    size_t size = 0;
    ASSERT_EQ(halvex_ipc_write_networks_changed(b.data, sizeof b.data, 0x1600, 0, &n, &size),
              VEL_ERR_SUCCESS);
    // Head 10, count 2, record size 2 and offset of the first record 2 make 16, and one record of
    // 36 follows: 52.
    EXPECT_EQ(size, 52u);
    expect_bytes(b, fx::networks_changed(0x1503, 1));
}

TEST(IpcNetworksChanged, OldLayoutKeepsTheGivenVersion) {
    halvex_networks_t n = one_network();
    Buffer b;
    ASSERT_EQ(halvex_ipc_write_networks_changed(b.data, sizeof b.data, 0x1150, 5, &n, nullptr),
              VEL_ERR_SUCCESS);
    // Version 0x1150 is below 0x1200, so the old layout applies, and the version is not raised.
    // The size is 10 + 2 + 88 = 100, with no field for record size or offset.
    Wire want = fx::head(0x1150, 100, 5, 0x0500, 2);
    want.at(10).h16(1);  // count, then one 88-byte record
    // 64 zero bytes, index 4, MAC address 6, link 2, speed 4, address 4 and mask 4 make up the 88.
    want.at(12).zeros(64).h32(10).hex("001c42000000").h16(1).h32(1000).ip(10, 0, 0, 1).ip(255, 255, 255, 0);
    expect_bytes(b, want);
    halvex_networks_t back;
    ASSERT_EQ(halvex_ipc_read_networks_changed(b.data, b.size(), &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.count, 1);
    EXPECT_EQ(back.networks[0].ip_address, n.networks[0].ip_address);
    // The gateway was set in n, but the old record has no room for it and it is lost on the way.
    EXPECT_EQ(back.networks[0].gateway, 0u);
}

TEST(IpcNetworksChanged, ReaderRefusesRecordsOutsideTheDatagram) {
    // Two records of 36 from offset 16 end at 88, exactly the size of the datagram.
    Wire w = fx::networks_changed(0x1503, 2);
    halvex_networks_t n;
    ASSERT_EQ(halvex_ipc_read_networks_changed(w.data(), w.size(), &n), VEL_ERR_SUCCESS);
    EXPECT_EQ(n.count, 2);
    // Each pair breaks one rule. From 17 the records end at 89, and at 37 bytes each they end at
    // 90, both past 88. 24 is too small for a record; here that is refused, where the Connect
    // response reader only leaves the entries zero. An offset of 8 lies inside the head. The
    // largest values check that the sum does not wrap in 16 bits.
    struct Case {
        uint16_t record_size;
        uint16_t first;
    } cases[] = {{36, 17}, {37, 16}, {24, 16}, {36, 8}, {0xFFFF, 0xFFFF}};
    for (const Case& c : cases) {
        // A fresh copy each time, so the cases do not add up.
        Wire bad = w;
        std::memcpy(bad.b.data() + 12, &c.record_size, 2);
        std::memcpy(bad.b.data() + 14, &c.first, 2);
        EXPECT_EQ(halvex_ipc_read_networks_changed(bad.data(), bad.size(), &n), VEL_ERR_INVALIDDATA)
            << c.record_size << " at " << c.first;
        // n still held two networks from the good read: a refusal must reset the count, so that a
        // caller cannot use old entries.
        EXPECT_EQ(n.count, 0);
    }
}

// --- Register -----------------------------------------------------------------------------------

TEST(IpcRegister, RequestsGainAPortFrom1100) {
    Buffer b;
    // The argument after the sequence number chooses between registering (1, opcode 0x0300) and
    // unregistering (0, opcode 0x0301); channel type, direction and port follow.
    ASSERT_EQ(halvex_ipc_write_register_messages_request(b.data, sizeof b.data, 0x1503, 4, 1, 1, 1, 40000),
              VEL_ERR_SUCCESS);
    Wire want = fx::head(0x1503, 16, 4, 0x0300, 0);
    want.at(10).h16(1).at(12).h16(1).at(14).h16(40000);  // channel type, direction, port
    expect_bytes(b, want);

    // 0x10FF is the last version before 0x1100. The port 9 given here has no field to go to, and
    // the message is 14 bytes long instead of 16.
    ASSERT_EQ(halvex_ipc_write_register_messages_request(b.data, sizeof b.data, 0x10FF, 5, 0, 2, 0, 9),
              VEL_ERR_SUCCESS);
    Wire old = fx::head(0x10FF, 14, 5, 0x0301, 0);
    old.at(10).h16(2).at(12).h16(0);
    expect_bytes(b, old);
    uint16_t ct = 0, dir = 9, port = 9;
    ASSERT_EQ(halvex_ipc_read_register(b.data, b.size(), &ct, &dir, &port), VEL_ERR_SUCCESS);
    EXPECT_EQ(ct, 2);
    EXPECT_EQ(dir, 0);
    // The reader sets the port to 0 when the layout has none; the preset 9 would show if it did
    // not.
    EXPECT_EQ(port, 0);
}

TEST(IpcRegister, ResponseEchoesTheRequest) {
    // Again a version above the newest: the response falls back to 0x1503 while the sequence
    // number 77 and the three fields come back as they were.
    Wire request = fx::head(0x1600, 16, 77, 0x0300, 0);
    request.h16(8).h16(1).h16(123);
    Buffer b;
    size_t size = 0;
    ASSERT_EQ(halvex_ipc_write_register_messages_response(b.data, sizeof b.data, request.data(),
                                                          request.size(), &size),
              VEL_ERR_SUCCESS);
    Wire want = fx::head(0x1503, 16, 77, 0x0300, 1);
    want.h16(8).h16(1).h16(123);
    expect_bytes(b, want);
}

// --- Subscribe ----------------------------------------------------------------------------------

TEST(IpcSubscribe, RequestSizesCountTenZeroBytesAfterTheName) {
    Buffer b;
    // A null name is written as an empty one: head 10, channel type 2, port 2, terminator 1 and
    // ten zero bytes make 25. Below version 0x1100 the port is gone, which leaves 23.
    ASSERT_EQ(halvex_ipc_write_subscribe_request(b.data, sizeof b.data, 0x1503, 1, 2, nullptr, 0),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(b.size(), 25u);
    ASSERT_EQ(halvex_ipc_write_subscribe_request(b.data, sizeof b.data, 0x10FF, 1, 2, nullptr, 0),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(b.size(), 23u);

    ASSERT_EQ(halvex_ipc_write_subscribe_request(b.data, sizeof b.data, 0x1503, 9, 1, "dev-a", 40000),
              VEL_ERR_SUCCESS);
    Wire want = fx::head(0x1503, 30, 9, 0x0310, 0);
    want.at(10).h16(1)            // channel type
        .at(12).h16(40000)        // port
        .at(14).text("dev-a", 6)  // device name and terminator
        .at(20).zeros(10);        // ten zero bytes
    expect_bytes(b, want);
    halvex_ipc_subscribe_request s;
    ASSERT_EQ(halvex_ipc_read_subscribe_request(b.data, b.size(), &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.channel_type, 1);
    EXPECT_EQ(s.port, 40000);
    EXPECT_STREQ(s.device_name, "dev-a");

    ASSERT_EQ(halvex_ipc_write_unsubscribe_request(b.data, sizeof b.data, 0x1000, 10, 3, "dev-b", 0),
              VEL_ERR_SUCCESS);
    // Unsubscribing has the same layout under opcode 0x0311. Without a port the name moves up to
    // offset 12: 10 + 2 + 6 + 10 = 28.
    Wire old = fx::head(0x1000, 28, 10, 0x0311, 0);
    old.at(10).h16(3).at(12).text("dev-b", 6).at(18).zeros(10);
    expect_bytes(b, old);
}

TEST(IpcSubscribe, ResponseCarriesOneRecordInTheLayoutOfItsVersion) {
    halvex_client_subscription s{};
    // In this field 0x10 stands for the addresses: a record without them reads back as 0x2F in the
    // tests below.
    s.flags = 0x3F;
    s.channel_type = 2;
    std::strcpy(s.device_name, "dev-a");
    s.instance_id = {{{1, 2, 3, 4, 5, 6, 7, 8}}, 0x0077};
    s.rxstatus = 0x0012;
    s.port = 0;
    s.connections_available = 3;
    s.connections_active = 1;
    s.addresses.count = 2;
    // One bit for each usable address, so two addresses give 3.
    s.addresses.valid_mask = 3;
    std::memcpy(&s.addresses.addresses[0].ipv4, "\xc0\xa8\x01\x0a", 4);
    s.addresses.addresses[0].port = 9000;
    std::memcpy(&s.addresses.addresses[1].ipv4, "\xc0\xa8\x02\x0a", 4);
    s.addresses.addresses[1].port = 9001;

    Wire request = fx::head(0x1503, 30, 3, 0x0310, 0);
    // 16 bytes cover "dev-a" with its terminator and the ten zero bytes after it, so the request
    // comes to the 30 its head states.
    request.h16(2).h16(0).text("dev-a", 16);
    Buffer b;
    size_t size = 0;
    ASSERT_EQ(halvex_ipc_write_subscribe_response(b.data, sizeof b.data, request.data(),
                                                  request.size(), &s, &size),
              VEL_ERR_SUCCESS);
    // 16 bytes before the record and 72 for the record itself.
    EXPECT_EQ(size, 88u);
    Wire want = fx::head(0x1503, 88, 3, 0x0310, 1);
    want.at(10).h16(1).at(12).h16(1).at(14).zeros(2).at(16);  // count, direction rx
    fx::subscription_record(want, 0x0003, 2, "dev-a", 0x0012, 0, 3, 1);
    expect_bytes(b, want);

    Wire old_request = fx::head(0x10FF, 28, 4, 0x0310, 0);
    old_request.h16(2).text("dev-a", 16);
    ASSERT_EQ(halvex_ipc_write_subscribe_response(b.data, sizeof b.data, old_request.data(),
                                                  old_request.size(), &s, &size),
              VEL_ERR_SUCCESS);
    // The old layout has 12 bytes before the record, as it carries no direction, and a record of
    // 48 without port and connection counts.
    EXPECT_EQ(size, 60u);
    Wire old = fx::head(0x10FF, 60, 4, 0x0310, 1);
    old.at(10).h16(1).at(12);
    fx::subscription_record_old(old, 0x0001, 2, "dev-a", 0x0012);
    expect_bytes(b, old);
}

TEST(IpcSubscriptions, ChangesAreReadRecordByRecord) {
    Wire w = fx::subscriptions_changed(0x1503, 0, {"dev-a", "dev-b", "dev-c"});
    uint16_t direction = 9, count = 0;
    ASSERT_EQ(halvex_ipc_read_subscription_changes(w.data(), w.size(), &direction, &count),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(direction, 0);
    EXPECT_EQ(count, 3);
    halvex_client_subscription s;
    // The index counts from 0, so 2 is the last of three records and 3 is the first one refused.
    ASSERT_EQ(halvex_ipc_read_subscription_change(w.data(), w.size(), 2, &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.flags, 0x3Fu);
    EXPECT_STREQ(s.device_name, "dev-c");
    EXPECT_EQ(s.channel_type, 2);
    EXPECT_EQ(s.rxstatus, 0x0012);
    EXPECT_EQ(s.instance_id.instance, 0x0077);
    EXPECT_EQ(s.connections_available, 3);
    EXPECT_EQ(s.connections_active, 1);
    EXPECT_EQ(s.addresses.count, 2);
    EXPECT_EQ(s.addresses.addresses[1].port, 9001);
    EXPECT_EQ(halvex_ipc_read_subscription_change(w.data(), w.size(), 3, &s), VEL_ERR_INVALIDPARAMETER);
}

TEST(IpcSubscriptions, BelowConnectionsAndPortsTheRecordsCarryLess) {
    // From version 0x1200 the record has no connection counts, and the reader must give zero for
    // them.
    Wire v1200 = fx::subscriptions_changed(0x1200, 1, {"dev-a"}, 0x0011, 0x0001);
    halvex_client_subscription s;
    ASSERT_EQ(halvex_ipc_read_subscription_change(v1200.data(), v1200.size(), 0, &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.flags, 0x2Fu);  // instance id, no addresses
    EXPECT_EQ(s.connections_available, 0);

    // The size is given as 0 and filled in by ipc_size() after the record has been added.
    Wire old = fx::head(0x1000, 0, 0, 0x0521, 2);
    old.at(10).h16(1).at(12);
    fx::subscription_record_old(old, 0x0001, 5, "dev-z", 0x0002);
    old.ipc_size();
    uint16_t direction = 0;
    ASSERT_EQ(halvex_ipc_read_subscription_changes(old.data(), old.size(), &direction, nullptr),
              VEL_ERR_SUCCESS);
    // The old layout has no direction field, and the reader takes such a report for rx. The
    // variable starts at 0, which is tx, so the value is known to come from the reader.
    EXPECT_EQ(direction, HALVEX_DIRECTION_RX);
    ASSERT_EQ(halvex_ipc_read_subscription_change(old.data(), old.size(), 0, &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.flags, 0x2Fu);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.channel_type, 5);
    EXPECT_STREQ(s.device_name, "dev-z");
}

TEST(IpcSubscriptions, ChangedEventWrittenOldKeepsItsVersion) {
    halvex_client_subscription s{};
    s.flags = 0x27;
    s.channel_type = 2;
    std::strcpy(s.device_name, "x");
    Buffer b;
    // An old version is kept in the head, together with the old size of 60; only one above the
    // newest is changed, as 0x1700 becomes 0x1503 below.
    ASSERT_EQ(halvex_ipc_write_subscriptions_changed(b.data, sizeof b.data, 0x1050, 1, 0, 1, &s, nullptr),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(host16_at(b.data, 0), 0x1050);
    EXPECT_EQ(b.size(), 60u);
    ASSERT_EQ(halvex_ipc_write_subscriptions_changed(b.data, sizeof b.data, 0x1700, 1, 0, 1, &s, nullptr),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(host16_at(b.data, 0), 0x1503);
    EXPECT_EQ(b.size(), 88u);
}

// --- Messages -----------------------------------------------------------------------------------

TEST(IpcSendMessage, SizesOfTheLargestBodyOnBothLayouts) {
    std::vector<uint8_t> body(1449, 0x5A);
    Buffer b;
    ASSERT_EQ(halvex_ipc_write_send_message(b.data, sizeof b.data, 0x1503, 1, 2, nullptr, nullptr,
                                            0x0080, HALVEX_VENDOR_ID_VELMORIN, body.data(), 1448),
              VEL_ERR_SUCCESS);
    // 36 bytes come before the body in the monitoring layout and 76 in the control layout, which
    // has the time-out and destination as well: 1448 + 36 = 1484 and 1448 + 76 = 1524.
    EXPECT_EQ(b.size(), 1484u);
    ASSERT_EQ(halvex_ipc_write_send_message(b.data, sizeof b.data, 0x1503, 1, 0, nullptr, nullptr,
                                            0x0080, HALVEX_VENDOR_ID_VELMORIN, body.data(), 1448),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(b.size(), 1524u);
    // The codec calls a body of 1449 an invalid parameter, whereas the client's send functions
    // report the same length as VEL_ERR_TRUNCATED.
    EXPECT_EQ(halvex_ipc_write_send_message(b.data, sizeof b.data, 0x1503, 1, 0, nullptr, nullptr,
                                            0x0080, HALVEX_VENDOR_ID_VELMORIN, body.data(), 1449),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(IpcSendMessage, ControlLayoutCarriesTimeoutDestinationAndEmbeddedHead) {
    Buffer b;
    vel_utime timeout{3, 250000};
    const uint8_t body[4] = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_EQ(halvex_ipc_write_send_message(b.data, sizeof b.data, 0x1503, 0x0203, 0, &timeout,
                                            "peer", 0x1234, HALVEX_VENDOR_ID_VELMORIN, body, 4),
              VEL_ERR_SUCCESS);
    Wire want = fx::head(0x1503, 80, 0x0203, 0x0400, 0);
    // The IPC fields are in host order, but the embedded message head is in network order, hence
    // be16. Its size counts itself and the body but none of the IPC fields: 24 + 4 = 28.
    want.at(10).h16(0)                            // control
        .at(12).h32(3)                            // time-out seconds
        .at(16).h32(250000)                       // time-out microseconds
        .at(20).text("peer", 32)                  // destination
        .at(52).be16(0x1234).be16(28)             // embedded head: class, size
        .at(56).zeros(12)                         // sequence number, process id, source id
        .at(68).hex("56656c6d6f72696e")           // vendor id
        .at(76).hex("deadbeef");                  // body
    expect_bytes(b, want);
}

TEST(IpcSendMessage, MonitoringLayoutAndTheFlaggedVariant) {
    Buffer b;
    const uint8_t body[2] = {1, 2};
    ASSERT_EQ(halvex_ipc_write_send_message(b.data, sizeof b.data, 0x1503, 9, 8, nullptr, nullptr,
                                            0x0100, &HALVEX_VENDOR_ID_ZERO, body, 2),
              VEL_ERR_SUCCESS);
    Wire want = fx::head(0x1503, 38, 9, 0x0400, 0);
    // The embedded head starts at 12, directly after the channel type, and says 24 + 2 = 26; the
    // body follows at 36.
    want.at(10).h16(8).at(12).be16(0x0100).be16(26).zeros(20).at(36).hex("0102");
    expect_bytes(b, want);

    ASSERT_EQ(halvex_ipc_write_send_monitoring_message_with_flags(
                  b.data, sizeof b.data, 0x1503, 10, 2, 0x0100, &HALVEX_VENDOR_ID_ZERO, body, 2,
                  HALVEX_IPC_MONITORING_FLAG_TO_KVR),
              VEL_ERR_SUCCESS);
    // Four more bytes than the plain layout, 42 instead of 38: a 16-bit field, a zero byte and the
    // flags stand between the channel type and the embedded head, which moves from 12 to 16.
    Wire flagged = fx::head(0x1503, 42, 10, 0x0401, 0);
    flagged.at(10).h16(2)                         // channel type
        .at(12).h16(0).at(14).u8(0)
        .at(15).u8(1)                             // to the domain manager
        .at(16).be16(0x0100).be16(26).zeros(20)
        .at(40).hex("0102");
    expect_bytes(b, flagged);

    // A new buffer, because b already holds a message and could not show whether the refused call
    // wrote anything. The call is refused for channel type 0, control.
    Buffer untouched;
    EXPECT_EQ(halvex_ipc_write_send_monitoring_message_with_flags(
                  untouched.data, sizeof untouched.data, 0x1503, 10, 0, 0x0100,
                  &HALVEX_VENDOR_ID_ZERO, body, 2, 1),
              VEL_ERR_INVALIDDATA);
    EXPECT_EQ(untouched.data[0], 0xEE);  // refused before anything was written
}

TEST(IpcSendMessage, ABufferTooSmallGivesNobufs) {
    // The message needs 36 + 8 = 44 bytes, four more than there are.
    uint8_t small[40];
    const uint8_t body[8] = {};
    EXPECT_EQ(halvex_ipc_write_send_message(small, sizeof small, 0x1503, 1, 2, nullptr, nullptr, 1,
                                            nullptr, body, 8),
              VEL_ERR_NOBUFS);
    // A head alone takes 10 bytes, so 9 is the largest size that must fail.
    EXPECT_EQ(halvex_ipc_write_head_only(small, 9, 0x1503, 1, 0, 0), VEL_ERR_NOBUFS);
}

TEST(IpcChannelMessage, ReaderFindsHeadBodyAndSource) {
    // The source type is given as 0x06 to show the masking: 0x06 & 0x03 = 0x02, so the higher bit
    // must not come through.
    Wire w = fx::channel_message(0x1503, 0, 1, 0x06, 0x1009, 4);
    halvex_ipc_channel_message m;
    ASSERT_EQ(halvex_ipc_read_channel_message(w.data(), w.size(), &m), VEL_ERR_SUCCESS);
    EXPECT_EQ(m.channel_type, 0);
    EXPECT_EQ(m.direction, 1);
    EXPECT_EQ(m.source_type, 0x02);  // the low two bits
    EXPECT_EQ(halvex_message_head_get_message_class(m.head), 0x1009);
    EXPECT_EQ(m.body_length, 4);
    EXPECT_EQ(m.body[3], 3);

    Wire named = fx::named_channel_message(0x1503, 2, 1, "dev-a", 0);
    ASSERT_EQ(halvex_ipc_read_channel_message(named.data(), named.size(), &m), VEL_ERR_SUCCESS);
    EXPECT_STREQ(m.source_name, "dev-a");
    EXPECT_EQ(m.body_length, 0);

    // A sender name that fills its field still ends inside the record's buffer.
    Wire full = fx::named_channel_message(0x1503, 2, 1, "0123456789012345678901234567890x", 0);
    // The name has 32 characters and leaves no terminator in its 32-byte field. The reader must
    // add one in a buffer of its own, or strlen would run on into what follows.
    ASSERT_EQ(halvex_ipc_read_channel_message(full.data(), full.size(), &m), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::strlen(m.source_name), 32u);
}

// --- Small requests -----------------------------------------------------------------------------

TEST(IpcSmallRequests, HeadOnlyDeviceNameAndRemoteControl) {
    Buffer b;
    // The last argument picks the opcode, 0x0320 for on and 0x0321 for off. There is no body, so
    // the message is just the 10-byte head.
    ASSERT_EQ(halvex_ipc_write_set_tx_metering_enabled_request(b.data, sizeof b.data, 0x1503, 2, 1),
              VEL_ERR_SUCCESS);
    expect_bytes(b, fx::head(0x1503, 10, 2, 0x0320, 0));
    ASSERT_EQ(halvex_ipc_write_set_tx_metering_enabled_request(b.data, sizeof b.data, 0x1503, 3, 0),
              VEL_ERR_SUCCESS);
    expect_bytes(b, fx::head(0x1503, 10, 3, 0x0321, 0));

    // Opcode and type are arguments because the same layout serves the request, its answer and the
    // event about a changed name.
    ASSERT_EQ(halvex_ipc_write_device_name(b.data, sizeof b.data, 0x1503, 4, 0x0200, 0, "studio-1"),
              VEL_ERR_SUCCESS);
    Wire name = fx::head(0x1503, 42, 4, 0x0200, 0);
    name.at(10).text("studio-1", 32);
    expect_bytes(b, name);
    char back[HALVEX_DEVICE_NAME_SIZE];
    ASSERT_EQ(halvex_ipc_read_device_name(b.data, b.size(), back), VEL_ERR_SUCCESS);
    EXPECT_STREQ(back, "studio-1");

    ASSERT_EQ(halvex_ipc_write_set_remote_control_allowed(b.data, sizeof b.data, 0x1503, 5, 1),
              VEL_ERR_SUCCESS);
    Wire allowed = fx::head(0x1503, 12, 5, 0x0210, 0);
    allowed.at(10).h16(1);
    expect_bytes(b, allowed);
}

// --- Legacy Metering Addresses ------------------------------------------------------------------

TEST(IpcLegacyMetering, WriterAndReaderOfEntriesAndTheirAddresses) {
    halvex_subscription_info infos[2] = {};
    infos[0].instance_id = {{{1, 1, 1, 1, 1, 1, 1, 1}}, 0x0011};
    infos[0].addresses.count = 1;
    std::memcpy(&infos[0].addresses.addresses[0].ipv4, "\x0a\x00\x00\x01", 4);
    infos[0].addresses.addresses[0].port = 7000;
    infos[1].instance_id = {{{2, 2, 2, 2, 2, 2, 2, 2}}, 0x0022};
    infos[1].addresses.count = 3;  // an entry carries at most two
    std::memcpy(&infos[1].addresses.addresses[0].ipv4, "\x0a\x00\x00\x02", 4);
    infos[1].addresses.addresses[0].port = 7001;
    std::memcpy(&infos[1].addresses.addresses[1].ipv4, "\x0a\x00\x00\x03", 4);
    infos[1].addresses.addresses[1].port = 7002;
    Buffer b;
    size_t size = 0;
    ASSERT_EQ(halvex_ipc_legacy_write_metering_addresses(b.data, sizeof b.data, 0x1600, 6, 1, 2,
                                                         infos, &size),
              VEL_ERR_SUCCESS);
    // 20 bytes up to the first entry, two entries of 16 and three addresses of 8: 20 + 32 + 24 =
    // 76.
    Wire want = fx::head(0x1503, 76, 6, 0x0520, 2);
    // The addresses are not stored in their entries. They follow all entries in one run, and each
    // entry gives its count and the offset of its first: 52 for the first entry, and 52 + 8 = 60
    // for the second. The total is 3 and not 4, since the second entry is cut to two addresses.
    want.at(10).h16(1)                            // metering
        .at(12).h16(1)                            // direction
        .at(14).h16(2)                            // entries
        .at(16).h16(3)                            // addresses in all
        .at(18).h16(0)
        .at(20).hex("0101010101010101").h16(0x0011).h16(1).h16(52).h16(0)
        .at(36).hex("0202020202020202").h16(0x0022).h16(2).h16(60).h16(0)
        .at(52).ip(10, 0, 0, 1).h16(7000).zeros(2)
        .at(60).ip(10, 0, 0, 2).h16(7001).zeros(2)
        .at(68).ip(10, 0, 0, 3).h16(7002).zeros(2);
    expect_bytes(b, want);

    halvex_subscription_info got;
    ASSERT_EQ(halvex_ipc_legacy_read_subscription_address(b.data, b.size(), 1, &got), VEL_ERR_SUCCESS);
    EXPECT_EQ(got.instance_id.instance, 0x0022);
    EXPECT_EQ(got.addresses.count, 2);
    // The input left the mask at 0 and the layout has no field for it; the reader builds it from
    // the count, one bit for each address.
    EXPECT_EQ(got.addresses.valid_mask, 3);
    EXPECT_EQ(got.addresses.addresses[1].port, 7002);
    // Two entries have the indexes 0 and 1, so an index equal to the count is already refused.
    EXPECT_EQ(halvex_ipc_legacy_read_subscription_address(b.data, b.size(), 2, &got),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(IpcLegacyMetering, AnAddressOffsetBeyondTheDatagramIsRefused) {
    // One entry and one address fill 20 + 16 + 8 = 44 bytes, so the address would be in place at
    // 36. Only the offset in the entry is wrong.
    Wire w = fx::head(0x1503, 44, 0, 0x0520, 2);
    w.at(10).h16(1).h16(1).h16(1).h16(1).h16(0)
        .at(20).hex("0101010101010101").h16(1).h16(1)
        .at(32).h16(40)                           // 40 + 8 runs past the 44 bytes
        .h16(0)
        .at(36).ip(10, 0, 0, 1).h16(7000).zeros(2);
    halvex_subscription_info got;
    EXPECT_EQ(halvex_ipc_legacy_read_subscription_address(w.data(), w.size(), 0, &got),
              VEL_ERR_INVALIDDATA);
    // got was never initialised, so the 0 is the reader's doing: after a refusal there are no
    // addresses to use by mistake.
    EXPECT_EQ(got.addresses.count, 0);
}
