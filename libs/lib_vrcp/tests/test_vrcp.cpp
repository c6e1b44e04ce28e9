// VRCP messages against fixtures written by hand from the layouts; the
// relabel datagram is caught on a loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_vrcp/vrcp.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_udp_peer.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;
using vek_test::hex_zeros;

// Builds VRCP messages in one packet buffer, compares their bytes with hex fixtures, and feeds
// whole, cut and false messages to the readers. A test that builds first initialises the head with
// a sequence number and opcode, sets a status if it makes a response, and then has the body
// written behind the head. A test that reads passes its bytes to receive(), which swaps in a new
// buffer, so pointers taken from the old one are dead afterwards. The fixture also holds the log
// redirect while a test runs. The socket address tests at the end work on plain structs and do
// without the fixture.
class Vrcp : public ::testing::Test {
  protected:
    // Capacity 0 gives a buffer with room for the messages built here, the longest being the
    // identity response of 138 bytes. The free function is passed along because the pointer's
    // deleter is a plain function pointer with no default.
    Vrcp() : buf_(pgcp_packet_buf_alloc(0), pgcp_packet_buf_free) {
        px_log_set_redirect_log(log_.log());
    }
    // The redirect points into log_, so it must be taken off here: the destructor body runs before
    // the members are destroyed.
    ~Vrcp() override { px_log_set_redirect_log(nullptr); }

    pgcp_packet_buf* buf() { return buf_.get(); }
    pgcp_msg_head* head() { return pgcp_packet_buf_head(buf_.get()); }
    // The length comes from the size field in the head, not from the buffer's capacity, so a
    // builder that fails to update that field shows up as a wrong length in the comparison.
    Bytes bytes() { return Bytes(buf_->message, buf_->message + pgcp_size(head())); }
    // A received message: exactly its bytes, in a buffer of that capacity.
    void receive(const Bytes& b) {
        // reset() frees the previous buffer but keeps the deleter. The capacity equals the message
        // length, so no spare room hides a read past the end.
        buf_.reset(pgcp_packet_buf_alloc(b.size()));
        std::memcpy(buf_->message, b.data(), b.size());
    }

    vek_test::LogCapture log_;
    std::unique_ptr<pgcp_packet_buf, void (*)(pgcp_packet_buf*)> buf_;
};

// --- Labels and the relabel request ----------------------------------------------------------

TEST_F(Vrcp, LabelsLeaveRoomForTheirTerminator) {
    // A label may have 31 characters, 32 bytes with its NUL. Both strings must outlive the table
    // below, which holds bare pointers into them.
    const std::string l31(31, 'a');
    const std::string l32(32, 'a');
    struct Case {
        const char* label;
        bool valid;
    };
    // The dot, the equals sign and the at sign are refused, while space, underscore and hyphen
    // pass. Empty and null are not valid labels here, although the relabel request below takes an
    // empty one.
    const Case cases[] = {
        {"Studio-1", true}, {l31.c_str(), true}, {l32.c_str(), false},
        {"", false},        {nullptr, false},    {"a.b", false},
        {"a=b", false},     {"a@b", false},      {"a b_c", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vrcp_is_valid_label(c.label), c.valid) << (c.label ? c.label : "(null)");
    }
}

TEST_F(Vrcp, TheRelabelRequestCarriesTheLabelAndItsTerminator) {
    // The head comes first, since the request is written behind it: 10 bytes of head, 8 of text
    // and the NUL make 19, or 0x0013.
    vrcp_msg_head_init(head(), 0, VRCP_OPCODE_NODE_RELABEL);
    ASSERT_TRUE(vrcp_node_relabel_req_init(buf(), "Studio-1"));
    EXPECT_EQ(bytes(), hex({
                           "280c",                 // version 2.8.12
                           "0013",                 // size 19
                           "0000",                 // sequence number
                           "1001",                 // node relabel
                           "0000",                 // a request
                           "53747564696f2d31 00",  // "Studio-1" and its NUL
                       }));
    const std::string l31(31, 'x');
    // A second request in the same buffer replaces the first label instead of following it: 10 +
    // 31 + 1 = 42.
    ASSERT_TRUE(vrcp_node_relabel_req_init(buf(), l31.c_str()));
    EXPECT_EQ(pgcp_size(head()), 42);
    const std::string l32(32, 'x');
    EXPECT_FALSE(vrcp_node_relabel_req_init(buf(), l32.c_str()));
    EXPECT_EQ(pgcp_size(head()), 42) << "nothing written";
    // An empty label is a request of its own with nothing but the NUL as its body, 11 bytes in
    // all.
    ASSERT_TRUE(vrcp_node_relabel_req_init(buf(), ""));
    EXPECT_EQ(bytes(), hex("280c 000b 0000 1001 0000  00"));
}

TEST_F(Vrcp, TheRelabelDatagramReachesTheListenersPort) {
    vek_test::UdpPeer listener;
    // Kept in a variable because the calls below use its c_str().
    const std::string port = std::to_string(listener.port());
    EXPECT_EQ(vrcp_send_node_relabel("localhost", port.c_str(), "Studio-1"), PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(listener.receive(), hex({
                                      "280c 0013 0000 1001 0000",  // head: relabel, seq 0
                                      "53747564696f2d31 00",       // "Studio-1"
                                  }));
    // A null label goes out as the same 11 bytes as an empty one.
    EXPECT_EQ(vrcp_send_node_relabel("127.0.0.1", port.c_str(), nullptr), PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(listener.receive(), hex("280c 000b 0000 1001 0000  00"));
    EXPECT_EQ(vrcp_send_node_relabel("localhost", port.c_str(), "a.b"), VRCP_RELABEL_INVALID_LABEL);
    // A refused label must leave no datagram behind, so the error code alone is not enough.
    EXPECT_TRUE(listener.poll().empty());
    // The top-level name "invalid" is reserved and never resolves, so this does not depend on the
    // network the test runs in.
    EXPECT_EQ(vrcp_send_node_relabel("no-such-host.invalid", port.c_str(), "x"),
              PGCP_CLIENT_NOT_RESOLVED);
}

// --- Node query response ---------------------------------------------------------------------

const Bytes kNodeQuery = hex({
    "280c 0030 0004 2001 0001",  // head, size 48
    "0003",                      // 10 flags
    "0040 0020",                 // 12 transmit and receive channels
    "0008",                      // 16 transmit aliases
    "0010 0011",                 // 18 transmit and receive slots
    "0004 0005",                 // 22 maximum bundles
    "0006 0007",                 // 26 maximum aliases, channel aliases
    "0002",                      // 30 interfaces
    "00010203",                  // 32 status
    "0000 0000",                 // 36 per-receive-flow error flags and fields
    "000000000000",              // 40
    "0009",                      // 46 maximum display group id
});

TEST_F(Vrcp, ANodeQueryResponseHoldsEveryFieldInPlace) {
    vrcp_msg_head_init(head(), 4, 0x2001);
    // A head just initialised carries result 0, which marks a request, so a response needs its
    // status set afterwards.
    pgcp_set_status(head(), PGCP_STATUS_SUCCESS);
    // The arguments do not follow the message layout: the flags (3) come next to last here but lie
    // first in the body, at byte 10. The interface count (2) stands just before them.
    ASSERT_EQ(vrcp_node_query_response_init(buf(), 0x40, 0x20, 8, 0x10, 0x11, 4, 5, 6, 7, 2, 3,
                                            0x00010203),
              head());
    vrcp_node_query_response_set_max_display_group_id(head(), 9);
    EXPECT_EQ(bytes(), kNodeQuery);
}

TEST_F(Vrcp, NodeQueryFieldsNewerThanTheMessageReadZero) {
    struct Case {
        uint16_t version;
        uint16_t bundles;
        uint32_t status;
        uint16_t group;
    };
    // The same 48 bytes are read under falling versions. The display group id is gone at 0x2806,
    // the status as well at 0x2702, and at 0x2599 also the bundles, the interfaces and the channel
    // aliases. The bytes are still in the message, so a reader that checked the size alone would
    // return them.
    const Case cases[] = {
        {0x280C, 4, 0x00010203, 9},
        {0x2806, 4, 0x00010203, 0},
        {0x2702, 4, 0, 0},
        {0x2599, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes msg = kNodeQuery;
        // The version is the first two bytes, high byte first: 0x2806 becomes 28 06.
        msg[0] = static_cast<uint8_t>(c.version >> 8);
        msg[1] = static_cast<uint8_t>(c.version);
        receive(msg);
        EXPECT_EQ(vrcp_node_query_tx_max_bund(head()), c.bundles) << std::hex << c.version;
        // A bundle count of 0 marks the row too old for this group of fields; otherwise the
        // fixture's own values, 2 and 7, must come back.
        EXPECT_EQ(vrcp_node_query_intfs(head()), c.bundles == 0 ? 0 : 2);
        EXPECT_EQ(vrcp_node_query_tx_max_chan_aliases(head()), c.bundles == 0 ? 0 : 7);
        EXPECT_EQ(vrcp_node_query_status(head()), c.status);
        EXPECT_EQ(vrcp_node_query_max_display_group_id(head()), c.group);
        // Channels, slots and flags are read the same under all the versions in the table.
        EXPECT_EQ(vrcp_node_query_tx_channels(head()), 0x40);
        EXPECT_EQ(vrcp_node_query_rx_slots(head()), 0x11);
        EXPECT_EQ(vrcp_node_query_flags(head()), 3);
    }
    // A message cut short reads 0 past its end.
    Bytes cut(kNodeQuery.begin(), kNodeQuery.begin() + 24);
    // The size field must shrink with the bytes, or the head would still claim 48. Its high byte
    // is already 0, so the low byte is enough.
    cut[3] = 24;
    receive(cut);
    // This field lies at bytes 24 and 25, just past the end, while the transmit one at 22 and 23
    // is the last that fits.
    EXPECT_EQ(vrcp_node_query_rx_max_bund(head()), 0);
    EXPECT_EQ(vrcp_node_query_tx_max_bund(head()), 4);
}

// --- Address query response ------------------------------------------------------------------

TEST_F(Vrcp, AddressResponsesHoldIPv4RecordsOnTheHeap) {
    vrcp_msg_head_init(head(), 1, 0x2002);
    // 20 addresses is the most accepted. The result is where the records will start: 10 bytes of
    // head, 2 for capacity and count, and 2 for each offset, so 12 + 40 = 52 for 20 and 12 + 4 =
    // 16 for 2.
    EXPECT_EQ(vrcp_addr_query_resp_init(buf(), 21), 0);
    EXPECT_EQ(vrcp_addr_query_resp_init(buf(), 20), 52);
    ASSERT_EQ(vrcp_addr_query_resp_init(buf(), 2), 16);
    uint32_t a = 0;
    inet_pton(AF_INET, "10.0.0.1", &a);
    uint32_t b = 0;
    inet_pton(AF_INET, "192.168.0.1", &b);
    // The address is given in network order, as inet_pton leaves it, but the port in host order:
    // 4440 is written as 0x1158.
    EXPECT_NE(vrcp_addr_query_resp_inaddr_add(buf(), &a, 4440), 0);
    EXPECT_NE(vrcp_addr_query_resp_inaddr_add(buf(), &b, 4441), 0);
    EXPECT_EQ(vrcp_addr_query_resp_inaddr_add(buf(), &a, 1), 0) << "full";
    EXPECT_EQ(vrcp_addr_query_resp_inaddr_add(buf(), nullptr, 1), 0);
    // Two records of 8 bytes after byte 16 end at 32. The two refused additions have changed
    // neither the count nor the size.
    EXPECT_EQ(bytes(), hex({
                           "280c 0020 0001 2002 0000",  // head, size 32
                           "02 02",                     // 10 capacity, count
                           "0010 0018",                 // 12 the two offsets
                           "08 02 1158 0a000001",       // 16 10.0.0.1 port 4440
                           "08 02 1159 c0a80001",       // 24 192.168.0.1 port 4441
                       }));
    char text[32];
    // The length is passed both ways: going in it is the room without the NUL, coming out the full
    // length of the text. It must be set again before the next call.
    size_t len = sizeof text - 1;
    EXPECT_STREQ(vrcp_sockaddr_to_string(vrcp_addr_query_resp_addr(head(), 0), text, &len),
                 "10.0.0.1.4440");
    len = sizeof text - 1;
    EXPECT_STREQ(vrcp_sockaddr_addr_to_string(vrcp_addr_query_resp_addr(head(), 1), text, &len),
                 "192.168.0.1");
    // Index 2 equals the count, so it is the first one out of range.
    EXPECT_EQ(vrcp_addr_query_resp_addr(head(), 2), nullptr);
}

TEST_F(Vrcp, AddressRecordsAreReadOnlyWholeAndOfTheirOwnSize) {
    struct Case {
        const char* what;
        Bytes msg;
        bool found;
    };
    // The offset in bytes 12 and 13 leads to the record. At 16, an IPv6 record of 20 bytes needs a
    // message of 36 (0x24); with 32 it is cut. Length 8 belongs to IPv4, so it does not go with
    // family 6. In the fifth message nine offsets would end at 12 + 18 = 30, but the size is 16.
    // In the last one offset 4 falls inside the 10-byte head.
    const Case cases[] = {
        {"an IPv6 record",
         hex("280c 0024 0000 2002 0001  01 01 0010 0000  14 06 1158 "
             "ff020000000000000000000000000001"),
         true},
        {"an IPv6 record cut by the end",
         hex("280c 0020 0000 2002 0001  01 01 0010 0000  14 06 1158 ff0200000000000000000000"),
         false},
        {"length 8 with the IPv6 family",
         hex("280c 0018 0000 2002 0001  01 01 0010 0000  08 06 1158 0a000001"), false},
        {"an unspecified record",
         hex("280c 0018 0000 2002 0001  01 01 0010 0000  02 00 0000 0000 0000"), false},
        {"a count beyond the slots that fit", hex("280c 0010 0000 2002 0001  14 09 0010 0000"),
         false},
        {"an offset into the head",
         hex("280c 0018 0000 2002 0001  01 01 0004 0000  08 02 1158 0a000001"), false},
    };
    for (const Case& c : cases) {
        receive(c.msg);
        const vrcp_sockaddr* sa = vrcp_addr_query_resp_addr(head(), 0);
        EXPECT_EQ(sa != nullptr, c.found) << c.what;
        // Just the first case gets here, so the expected text is that of its address.
        if (sa != nullptr) {
            vrcp_sockaddr copy{};
            vrcp_sockaddr_copy(&copy, sa);
            char text[64];
            size_t len = sizeof text - 1;
            // The IPv6 text writes all eight groups without shortening runs of zeros, and the port
            // follows after a dot as for IPv4.
            EXPECT_STREQ(vrcp_sockaddr_to_string(&copy, text, &len), "ff02:0:0:0:0:0:0:1.4440");
            EXPECT_TRUE(vrcp_sockaddr_is_multicast(&copy));
        }
    }
}

// --- Identity query response -----------------------------------------------------------------

const Bytes kIdentity = hex({
    "280c 008a 0007 2003 0001",       // head, size 138
    "001c",                           // 10
    "001c 0028",                      // 12 names block at 28, versions block at 40
    "0000 0000 0000 0000 0000 0000",  // 16 info .. build id: none
    "05 00",                          // 28 names block: 5 words
    "003c 005c 007c 0082",            // 30 first and second name, third name, domain
    "0000",                           // 38
    "0a 0a 0000",                     // 40 versions block: 10 words
    "01020304",                       // 44 the first value
    "280c",                           // 48 VRCP version
    "0506",                           // 50 the second value
    "0100 0001",                      // 52 native and minimum PBCP versions
    "00000000",                       // 56
    "6465762d61" + hex_zeros(27),     // 60 "dev-a"
    "6465762d62" + hex_zeros(27),     // 92 "dev-b"
    "746869726400",                   // 124 "third"
    "6578616d706c6500",               // 130 "example"
});

TEST_F(Vrcp, AnIdentityResponseHoldsNamesVersionsAndHeapStrings) {
    vrcp_msg_head_init(head(), 7, 0x2003);
    pgcp_set_status(head(), PGCP_STATUS_SUCCESS);
    // 124 is where the heap strings begin: the fixed part ends at 60, and two name fields of 32
    // bytes follow at 60 and 92.
    ASSERT_EQ(vrcp_identity_query_response_init(buf(), 0x01020304, 0x0506), 124);
    // The third name goes to the heap at 124 and takes 6 bytes with its NUL, so the domain set
    // next lands at 130 and ends the message at 138. Setting them in another order would give
    // other offsets than the fixture has.
    const pgcp_offset_t third =
        vrcp_identity_query_response_set_names(buf(), "dev-a", "dev-b", "third");
    EXPECT_NE(third, 0);
    EXPECT_TRUE(vrcp_identity_query_response_set_domain(buf(), "example"));
    // Success is 0 for this setter, unlike the ones around it that return true.
    EXPECT_EQ(vrcp_identity_query_response_set_pbcp_versions(buf(), 0x0100, 0x0001), 0);
    // A null or empty text here counts as done: its offset stays 0 and no heap bytes are used.
    EXPECT_TRUE(vrcp_identity_query_response_set_info(buf(), nullptr));
    EXPECT_TRUE(vrcp_identity_query_response_set_build_id(buf(), ""));
    EXPECT_EQ(bytes(), kIdentity);

    const uint8_t* names = vrcp_identity_query_response_names(head());
    const uint8_t* versions = vrcp_identity_query_response_versions(head());
    ASSERT_NE(names, nullptr);
    ASSERT_NE(versions, nullptr);
    EXPECT_STREQ(vrcp_identity_query_response_name_domain(head(), names), "third");
    EXPECT_EQ(vrcp_identity_query_response_version_pbcp_native(head(), versions), 0x0100);
    EXPECT_EQ(vrcp_identity_query_response_version_pbcp_min(head(), versions), 0x0001);

    // Names given as the first name's own text share its field.
    const char* same = "dev-a";
    // Initialising again starts the message over at 124 bytes and drops the earlier heap strings.
    ASSERT_EQ(vrcp_identity_query_response_init(buf(), 0, 0), 124);
    EXPECT_EQ(vrcp_identity_query_response_set_names(buf(), same, same, same),
              vrcp_identity_query_response_set_names(buf(), same, nullptr, nullptr));
    const Bytes b = bytes();
    // The three offsets are all 0x3c, byte 60, the field of the first name.
    EXPECT_EQ(Bytes(b.begin() + 30, b.begin() + 36), hex("003c 003c 003c"));
    // The pointer taken earlier still holds, since the buffer was written anew but not replaced.
    // The domain's offset went back to 0 with the second initialisation.
    EXPECT_EQ(vrcp_identity_query_response_name_domain(head(), names), nullptr) << "no domain";
    // For the domain an empty text is refused, while null is accepted and means none.
    EXPECT_FALSE(vrcp_identity_query_response_set_domain(buf(), ""));
    EXPECT_TRUE(vrcp_identity_query_response_set_domain(buf(), nullptr));
    EXPECT_TRUE(vrcp_identity_query_response_set_platform(buf(), "linux"));
}

TEST_F(Vrcp, IdentityBlocksAreReadOnlyAsFarAsTheMessageGoes) {
    // The versions block says 10 words; the message ends 4 bytes into it.
    Bytes cut(kIdentity.begin(), kIdentity.begin() + 44);
    cut[3] = 44;
    receive(cut);
    // The block starts at 40 and claims 10 words, so it would end at 60, beyond the 44 bytes there
    // are.
    EXPECT_EQ(vrcp_identity_query_response_versions(head()), nullptr);
    // The lookup gives null for this block, so the pointer is made by hand to show that the field
    // reader checks the bounds itself: the native version at byte 52 is past the end and reads 0.
    const uint8_t* versions = buf()->message + 40;
    EXPECT_EQ(vrcp_identity_query_response_version_pbcp_native(head(), versions), 0);
    // A names block of fewer than 5 words has no domain.
    Bytes four = kIdentity;
    // Byte 28 is the block's length in words. Four words cover bytes 28 to 35, and the domain's
    // offset lies at 36, so it no longer belongs to the block although its bytes are there.
    four[28] = 4;
    receive(four);
    EXPECT_EQ(vrcp_identity_query_response_name_domain(head(),
                                                       vrcp_identity_query_response_names(head())),
              nullptr);
}

// --- Reload defaults -------------------------------------------------------------------------

const Bytes kReload = hex({
    "280c 001c 0003 2004 0001",  // head, size 28
    "02 02 0010 0018",           // 10 top array: the two lists' offsets
    "03 03 0001 0002 0003",      // 16 first list
    "01 01 0007",                // 24 second list
});

TEST_F(Vrcp, ReloadDefaultsCarryTwoValueLists) {
    vrcp_msg_head_init(head(), 3, 0x2004);
    pgcp_set_status(head(), PGCP_STATUS_SUCCESS);
    const uint16_t first[] = {1, 2, 3};
    const uint16_t second[] = {7};
    // Each list is a capacity byte, a count byte and its values, 2 bytes apiece. The first runs
    // from 16 to 24 (2 + 6), which puts the second at 0x18 and the end at 28.
    ASSERT_EQ(vrcp_reload_defaults_response_init(buf(), 3, first, 1, second), VEL_ERR_SUCCESS);
    EXPECT_EQ(bytes(), kReload);
    // A list without values cannot be built; it is refused with the same code as a lack of room.
    EXPECT_EQ(vrcp_reload_defaults_response_init(buf(), 0, first, 1, second), VEL_ERR_NOBUFS);

    receive(kReload);
    // The counts go in as the room in the arrays and come out as the number of values in the
    // message. With room for 2 of 3 values, two are stored and 3 is reported, so a caller must not
    // loop to the returned count without comparing it with its own room. Room 0 with a null array
    // asks for the count alone.
    uint32_t n1 = 2;
    uint16_t v1[2] = {};
    uint32_t n2 = 0;
    ASSERT_EQ(vrcp_reload_defaults_response_parse(buf(), &n1, v1, &n2, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(n1, 3u);
    EXPECT_EQ(v1[0], 1);
    EXPECT_EQ(v1[1], 2);
    EXPECT_EQ(n2, 1u);
    EXPECT_EQ(vrcp_reload_defaults_response_parse(nullptr, &n1, v1, &n2, nullptr),
              VEL_ERR_INVALIDPARAMETER);
}

TEST_F(Vrcp, ReloadDefaultsListsMustLieWhollyInsideTheMessage) {
    // In the second message the list at 16 claims 5 values and would end at 18 + 10 = 28, but the
    // size is 20. Offset 0x11 is 17, which is odd, and 0x40 is 64, far past 20. In the last one
    // the message ends at 12, before the first of nine offsets.
    const char* const bad[] = {
        "280c 0010 0003 2004 0001  02 01 0010 0000",              // one list only
        "280c 0014 0003 2004 0001  02 02 0010 0012  05 05 0001",  // says 5 values, holds 1
        "280c 0014 0003 2004 0001  02 02 0011 0010  01 01 0001",  // an odd offset
        "280c 0014 0003 2004 0001  02 02 0010 0040  01 01 0001",  // past the end
        "280c 000c 0003 2004 0001  09 09",                        // a top array cut short
    };
    for (const char* msg : bad) {
        receive(hex(msg));
        // One count and one array can serve both lists because just the error code is checked.
        uint32_t n = 8;
        uint16_t values[8];
        EXPECT_EQ(vrcp_reload_defaults_response_parse(buf(), &n, values, &n, values),
                  VEL_ERR_INVALIDDATA)
            << msg;
    }
}

// --- Soft limits -----------------------------------------------------------------------------

TEST_F(Vrcp, SoftLimitsReadOnlyThePresentLimits) {
    vrcp_msg_head_init(head(), 0, 0x2005);
    // 0xFD is 1111 1101 in binary; bits 3 to 7 are dropped and 101 is left, which is 5.
    const vrcp_soft_limits limits{0xFD, 0x3, 100, 200, 300000};  // A: 5 after the mask
    // The record starts at 16 and holds 16 bytes: two flag words of 4, two limits of 2 and one of
    // 4.
    ASSERT_EQ(vrcp_soft_limit_init(buf(), &limits), 32);
    EXPECT_EQ(bytes(), hex({
                           "280c 0020 0000 2005 0000",  // head, size 32
                           "0000 0010 0000",            // 10, the record's offset, 14
                           "00000005",                  // 16 flags A: limits 1 and 3
                           "00000003",                  // 20 flags B
                           "0064 00c8",                 // 24 limits 1 and 2
                           "000493e0",                  // 28 limit 3
                       }));
    vrcp_soft_limits read{};
    ASSERT_TRUE(vrcp_soft_limits_from_packet(head(), &read));
    EXPECT_EQ(read.flags_a, 5u);
    EXPECT_EQ(read.flags_b, 3u);
    EXPECT_EQ(read.limit1, 100);
    // The message does carry 200 for limit 2, but flags A is 5 and the bit for that limit, 2, is
    // clear, so the value is not taken over.
    EXPECT_EQ(read.limit2, 0);
    EXPECT_EQ(read.limit3, 300000u);

    // A record the message cuts short is no record.
    Bytes cut = bytes();
    // At 28 bytes the record loses exactly limit 3. The whole record is then refused, even though
    // the flags and the first two limits are still there.
    cut.resize(28);
    cut[3] = 28;
    receive(cut);
    EXPECT_FALSE(vrcp_soft_limits_from_packet(head(), &read));
    // The size is right at 32 and there is room for a record at 16, so the offset of 0 is the one
    // reason to refuse.
    receive(hex("280c 0020 0000 2005 0000  0000 0000 0000") + Bytes(16, 0));
    EXPECT_FALSE(vrcp_soft_limits_from_packet(head(), &read)) << "no record offset";
    receive(hex("280c 000e 0000 2005 0000  0000 0010"));
    EXPECT_FALSE(vrcp_soft_limits_from_packet(head(), &read)) << "shorter than 15 bytes";
}

// --- Socket addresses ------------------------------------------------------------------------

TEST(VrcpSockaddr, TextsAreBoundedAndReportTheirFullLength) {
    vrcp_sockaddr sa{};
    ASSERT_TRUE(vrcp_sockaddr_init_inet_str(&sa, "10.0.0.1", 4440));
    char text[32];
    size_t len = sizeof text - 1;
    EXPECT_STREQ(vrcp_sockaddr_to_string(&sa, text, &len), "10.0.0.1.4440");
    EXPECT_EQ(len, 13u);
    // Room for 5 characters gives 5 and a NUL, yet the length still reports 13. A returned length
    // above the room passed in is how a caller sees that the text was cut.
    len = 5;
    EXPECT_STREQ(vrcp_sockaddr_to_string(&sa, text, &len), "10.0.");
    EXPECT_EQ(len, 13u);
    // A null address returns null but still writes the text "null", here cut to "nu", so the
    // buffer can be printed either way.
    len = 2;
    EXPECT_EQ(vrcp_sockaddr_to_string(nullptr, text, &len), nullptr);
    EXPECT_STREQ(text, "nu");
    EXPECT_EQ(len, 4u);
    vrcp_sockaddr unspec{};
    // Family 9 is not one of the known ones, so the address becomes the bare form: length 2,
    // family 0, no port or address.
    vrcp_sockaddr_init_unspec(&unspec, 9);
    len = sizeof text - 1;
    EXPECT_STREQ(vrcp_sockaddr_to_string(&unspec, text, &len), "<unknown>");
    EXPECT_EQ(unspec.len, 2);
    EXPECT_EQ(unspec.family, 0);
}

TEST(VrcpSockaddr, FieldsCompareByFamily) {
    vrcp_sockaddr a{};
    vrcp_sockaddr b{};
    // Same address, ports one apart, so the full comparison and the address comparison must
    // differ.
    ASSERT_TRUE(vrcp_sockaddr_init_inet_str(&a, "224.0.0.251", 5353));
    ASSERT_TRUE(vrcp_sockaddr_init_inet_str(&b, "224.0.0.251", 5354));
    EXPECT_FALSE(vrcp_sockaddr_equal(&a, &b));
    EXPECT_TRUE(vrcp_sockaddr_equal_addr(&a, &b));
    EXPECT_TRUE(vrcp_sockaddr_equal(nullptr, nullptr));
    EXPECT_FALSE(vrcp_sockaddr_equal(&a, nullptr));
    EXPECT_TRUE(vrcp_sockaddr_is_multicast(&a));
    EXPECT_FALSE(vrcp_sockaddr_is_zero_addr(&a));
    // Raw means network order, while the initialiser takes the port in host order.
    EXPECT_EQ(vrcp_sockaddr_port_raw(&a), htons(5353));
    // The setter returns the family it found, and 0 for an address without a port, as at the end
    // of this test.
    EXPECT_EQ(vrcp_sockaddr_set_port_raw(&b, htons(5353)), VRCP_AF_INET);
    EXPECT_TRUE(vrcp_sockaddr_equal(&a, &b));
    EXPECT_EQ(vrcp_sockaddr_inaddr_raw(&a), inet_addr("224.0.0.251"));
    EXPECT_FALSE(vrcp_sockaddr_init_inet_str(&a, "not an address", 1));

    vrcp_sockaddr zero{};
    // A null text stands for the zero address, whereas a text that does not parse is a failure.
    ASSERT_TRUE(vrcp_sockaddr_init_inet_str(&zero, nullptr, 0));
    EXPECT_TRUE(vrcp_sockaddr_is_zero_addr(&zero));
    vrcp_sockaddr v6{};
    // With a known family the result is a full-sized zero address: 2 bytes of length and family, 2
    // of port and 16 of address make 20.
    vrcp_sockaddr_init_unspec(&v6, VRCP_AF_INET6);
    EXPECT_EQ(v6.len, 20);
    EXPECT_TRUE(vrcp_sockaddr_is_zero_addr(&v6));
    EXPECT_EQ(vrcp_sockaddr_inaddr_raw(&v6), 0xFFFFFFFFu);
    vrcp_sockaddr other{};
    vrcp_sockaddr_init_unspec(&other, 0);
    // Two null pointers compare equal, but an address without a family does not equal even itself,
    // so this comparison cannot be used to find such an address again.
    EXPECT_FALSE(vrcp_sockaddr_equal(&other, &other)) << "no family, never equal";
    EXPECT_EQ(vrcp_sockaddr_set_port_raw(&other, 1), 0);
}

}  // namespace
