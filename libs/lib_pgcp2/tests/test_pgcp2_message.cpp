/*
 * Exercises the message layer in memory, with no socket: building packets, reading them back,
 * checking received lengths, negotiating versions and turning codes into texts and errors. A
 * message is first prepared for a head type, which fixes its head size and body room; it is then
 * initialised as a request, response or event, and identity and body are written after that.
 * Expected values are literal bytes and numbers, so the wire layout is pinned independently of the
 * accessors. Received data goes the other way: bytes are loaded into a message and read through
 * its const heads.
 */
#include <gtest/gtest.h>

#include "libs/lib_pgcp2/pgcp2.h"
#include "libs/lib_pgcp2/pgcp2_heap.h"
#include "test_support/pgcp2/ts_pgcp2.h"
#include "test_support/ts_bytes.h"

using vek_test::pgcp2_bytes_of;
using vek_test::hex;

namespace {

// The settings application's Connect: head type 2, sequence number 1,
// instance number 0xC001, device id 0, body a root array16 holding 2.
const std::vector<uint8_t> kConnectDatagram = hex(
    "1400"              // version
    "0018"              // size: 24
    "0001"              // seqnum
    "0001"              // opcode: Connect
    "0000"              // status: request
    "c001"              // process id
    "0000000000000000"  // device id
    "0001 0002");       // body: array16, one slot, value 2

TEST(Pgcp2Message, BuildsTheConnectRequestOfTheWorkedExample) {
    pgcp2_message m;
    ASSERT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_message_init_request(&m, 0x1400, PGCP2_OPCODE_CONNECT), VEL_ERR_SUCCESS);
    // Initialising a request leaves the sequence number at 0, so the 1 of the expected bytes has
    // to be set separately.
    pgcp2_head_set_seqnum(pgcp2_message_get_head(&m), 1);
    pelix_instance_id id{};
    id.instance = 0xC001;
    ASSERT_EQ(pgcp2_message_set_instance_id(&m, &id), VEL_ERR_SUCCESS);
    const uint16_t api = 2;
    // Starts at 99 so that the 0 expected below can only come from the call: the first item in an
    // empty body lies at body offset 0.
    uint16_t offset = 99;
    // Writing the array also grows the size field: 20 bytes of head, 2 for the count and 2 for the
    // single value give the 24 (0x0018) in the expected datagram.
    ASSERT_EQ(pgcp2_heap_write_array16(&m, 1, &api, &offset), VEL_ERR_SUCCESS);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(pgcp2_bytes_of(&m), kConnectDatagram);
}

TEST(Pgcp2Message, ReadsTheHeadsOfTheWorkedExample) {
    pgcp2_message m;
    vek_test::pgcp2_load(&m, kConnectDatagram);
    const pgcp2_head* head = pgcp2_message_get_const_head(&m);
    EXPECT_EQ(pgcp2_head_get_version(head), 0x1400);
    EXPECT_EQ(pgcp2_head_get_size(head), 24);
    EXPECT_EQ(pgcp2_head_get_seqnum(head), 1);
    EXPECT_EQ(pgcp2_head_get_opcode(head), PGCP2_OPCODE_CONNECT);
    EXPECT_EQ(pgcp2_head_get_status(head), PGCP2_STATUS_REQUEST);
    pelix_instance_id id{};
    pgcp2_head2_get_client_id(pgcp2_message_get_const_head2(&m), &id);
    EXPECT_EQ(id.instance, 0xC001);
    // The body size is derived from the size field: 24 less the 20-byte head leaves 4.
    EXPECT_EQ(pgcp2_message_get_body_size(&m), 4);
    EXPECT_EQ(pgcp2_message_check_received(&m, kConnectDatagram.size()), PGCP2_RECEIVED_OK);

    uint16_t value = 0;
    uint16_t count = 1;
    ASSERT_EQ(pgcp2_heap_read_array16(&m, 0, &count, &value), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(value, 2);
}

// A type-2 request with an empty body, whose size field a test rewrites.
struct Pgcp2EmptyRequest : ::testing::Test {
    pgcp2_message m;
    // Taken before SetUp prepares the message, so the tests using it rely on the head staying at
    // the same address. m must stay declared first, because members are initialised in declaration
    // order.
    pgcp2_head* head = pgcp2_message_get_head(&m);
    void SetUp() override {
        ASSERT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
        ASSERT_EQ(pgcp2_message_init_request(&m, 0x1400, 0), VEL_ERR_SUCCESS);
    }
};

TEST(Pgcp2Message, PreparesEachHeadType) {
    // Both head types share one packet limit: 10 + 1462 and 20 + 1452 are both 1472. A type-1 head
    // has no type-2 part, hence the null pointer.
    pgcp2_message m;
    ASSERT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_1), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_message_get_head_size(&m), 10);
    EXPECT_EQ(pgcp2_message_get_max_body_size(&m), 1462);
    EXPECT_EQ(pgcp2_message_get_head2(&m), nullptr);
    EXPECT_EQ(pgcp2_message_get_body(&m), m.packet + 10);

    ASSERT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_message_get_head_size(&m), 20);
    EXPECT_EQ(pgcp2_message_get_max_body_size(&m), 1452);
    EXPECT_EQ(pgcp2_message_get_header_version(&m), 2);

    // A failed prepare does not keep the earlier type-2 setup. Body room drops to 0, and both
    // initialising and writing to the body are refused until a prepare succeeds.
    EXPECT_EQ(pgcp2_message_prepare(&m, 3), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_message_get_max_body_size(&m), 0);
    EXPECT_EQ(pgcp2_message_init_request(&m, 0x1400, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pgcp2_heap_write_uint32(&m, 1, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(Pgcp2EmptyRequest, BodySizeFollowsTheSizeFieldWithinTheBuffer) {
    // A size field below the 20-byte head gives 0 instead of wrapping round, and 21 gives 1.
    // Values past the packet are cut to the body room, so 0xFFFF gives 1452 and a reader stays
    // inside the buffer.
    struct {
        uint16_t size_field;
        uint16_t body_size;
    } cases[] = {{0, 0}, {19, 0}, {20, 0}, {21, 1}, {1472, 1452}, {0xFFFF, 1452}};
    for (const auto& c : cases) {
        pgcp2_head_set_size(head, c.size_field);
        EXPECT_EQ(pgcp2_message_get_body_size(&m), c.body_size) << c.size_field;
    }
}

TEST(Pgcp2Message, ResponseCopiesSeqnumOpcodeAndVersionButNotIdentity) {
    pgcp2_message request;
    vek_test::pgcp2_load(&request, kConnectDatagram);
    pgcp2_message response;
    ASSERT_EQ(pgcp2_message_prepare(&response, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
    pelix_instance_id server{};
    // The identity is set before the response is initialised, so the byte comparison shows that
    // init_response leaves these fields alone.
    server.device_id.data[7] = 0x42;
    server.instance = 7;
    ASSERT_EQ(pgcp2_message_set_instance_id(&response, &server), VEL_ERR_SUCCESS);

    // A version argument of 0 means "copy the request's". The request's 4-byte body is not carried
    // over, so the size falls from 24 to 20.
    ASSERT_EQ(pgcp2_message_init_response(&response, &request, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_bytes_of(&response), hex("1400 0014 0001 0001 0001"   // version copied, size 20,
                                                                    // seqnum, opcode, response
                                       "0007 0000000000000042"));  // the response's own identity

    // A version of its own; a request version that is not 0x1400 is copied as it stands.
    pgcp2_head_set_version(pgcp2_message_get_head(&request), 0x0123);
    ASSERT_EQ(pgcp2_message_init_response(&response, &request, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_head_get_version(pgcp2_message_get_const_head(&response)), 0x0123);
    // A nonzero argument wins over the request, which still holds 0x0123 at this point.
    ASSERT_EQ(pgcp2_message_init_response(&response, &request, 0x1401), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_head_get_version(pgcp2_message_get_const_head(&response)), 0x1401);
}

TEST(Pgcp2Message, EventHasStatusTwoAndAnEmptyBody) {
    pgcp2_message m;
    ASSERT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_1), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_message_init_event(&m, 0x1400, 0x0102), VEL_ERR_SUCCESS);
    // With a type-1 head the packet is 10 bytes (0x000a) and ends at the status. The sequence
    // number is left at 0 for the sender to fill in.
    EXPECT_EQ(pgcp2_bytes_of(&m), hex("1400 000a 0000 0102 0002"));
}

TEST(Pgcp2Message, NullIdentityWritesZeros) {
    pgcp2_message m;
    ASSERT_EQ(pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
    // Filled after prepare, so each zero expected below must have been written by init_request or
    // set_instance_id; a skipped byte would show up as EE.
    std::memset(m.packet, 0xEE, sizeof m.packet);
    ASSERT_EQ(pgcp2_message_init_request(&m, 0x1400, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_message_set_instance_id(&m, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_bytes_of(&m), hex("1400 0014 0000 0000 0000 0000 0000000000000000"));
    pgcp2_message type1;
    ASSERT_EQ(pgcp2_message_prepare(&type1, PGCP2_HEAD_TYPE_1), VEL_ERR_SUCCESS);
    // A type-1 head has no room for an identity, so the call is refused even when there is only a
    // null one to write.
    EXPECT_EQ(pgcp2_message_set_instance_id(&type1, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(Pgcp2EmptyRequest, ChecksAReceivedLengthAgainstTheSizeField) {
    // Too short means less than a head, and too large is judged by the size field: 1473/1473 agree
    // but exceed the limit, while field 1472 with 1473 bytes is a mismatch.
    struct {
        uint16_t size_field;
        size_t length;
        pgcp2_receive_check expected;
    } cases[] = {
        {20, 19, PGCP2_RECEIVED_TOO_SHORT},       {20, 20, PGCP2_RECEIVED_OK},
        {1472, 1472, PGCP2_RECEIVED_OK},          {1473, 1473, PGCP2_RECEIVED_TOO_LARGE},
        {24, 25, PGCP2_RECEIVED_SIZE_MISMATCH},   {24, 23, PGCP2_RECEIVED_SIZE_MISMATCH},
        {1472, 1473, PGCP2_RECEIVED_SIZE_MISMATCH},
    };
    for (const auto& c : cases) {
        pgcp2_head_set_size(head, c.size_field);
        EXPECT_EQ(pgcp2_message_check_received(&m, c.length), c.expected)
            << c.size_field << " " << c.length;
    }
}

TEST(Pgcp2Version, ValidatesAgainstTheLowestMajorAndMinorParts) {
    const pgcp2_version_range range{0x1400, 0x1400};
    // With 0x1400 as the lowest, 0x13FF passes on its major part 1 but its minor part 0x3FF is
    // below 0x400. 0x2000 has a higher major part, yet its minor part 0x000 is too low.
    struct {
        uint16_t version;
        uint16_t status;
        uint16_t after;
    } cases[] = {
        {0x0FFF, PGCP2_STATUS_MAJOR_VERSION_TOO_LOW, 0x0FFF},
        {0x13FF, PGCP2_STATUS_MINOR_VERSION_TOO_LOW, 0x13FF},
        // The minor parts are compared whatever the major parts.
        {0x2000, PGCP2_STATUS_MINOR_VERSION_TOO_LOW, 0x2000},
        {0x1400, PGCP2_STATUS_RESPONSE, 0x1400},
        {0x1500, PGCP2_STATUS_RESPONSE, 0x1400},  // lowered to the highest
    };
    for (const auto& c : cases) {
        // The version is passed in and out, so a copy is used to see whether it was lowered.
        // Refused versions come back unchanged.
        uint16_t v = c.version;
        EXPECT_EQ(pgcp2_validate_request_version(&range, &v), c.status) << std::hex << c.version;
        EXPECT_EQ(v, c.after) << std::hex << c.version;
    }
    const pgcp2_version_range wide{0x1400, 0x1600};
    // Lowering applies only above the highest version; 0x1500 lies inside 0x1400 to 0x1600 and is
    // kept.
    uint16_t v = 0x1500;
    EXPECT_EQ(pgcp2_validate_request_version(&wide, &v), PGCP2_STATUS_RESPONSE);
    EXPECT_EQ(v, 0x1500);
}

TEST(Pgcp2Version, SelectsTheSmallerHighestOfOverlappingRanges) {
    const pgcp2_version_range a{0x1000, 0x1400};
    const pgcp2_version_range b{0x1200, 0x1600};
    const pgcp2_version_range c{0x1500, 0x1600};
    // The ranges overlap from 0x1200 to 0x1400 and the top of the overlap is chosen, whichever
    // range comes first. a ends below the start of c, so there is no common version and the result
    // is 0.
    EXPECT_EQ(pgcp2_select_request_version(&a, &b), 0x1400);
    EXPECT_EQ(pgcp2_select_request_version(&b, &a), 0x1400);
    EXPECT_EQ(pgcp2_select_request_version(&a, &c), 0);
    // For a response the peer's version is fitted into the range: below the lowest gives 0, inside
    // is kept, and above the highest is lowered to 0x1400.
    EXPECT_EQ(pgcp2_select_response_version(&a, 0x0FFF), 0);
    EXPECT_EQ(pgcp2_select_response_version(&a, 0x1300), 0x1300);
    EXPECT_EQ(pgcp2_select_response_version(&a, 0x1500), 0x1400);
}

TEST(Pgcp2Texts, StatusesMapToTextsAndErrors) {
    // A status without a text of its own can still have a specific error, as 16 and 32 do. Unknown
    // values fall back to VEL_ERR_SYSTEM, and 0x101 shows that all 16 bits count: its low byte
    // alone would read as a successful response.
    struct {
        uint16_t status;
        const char* text;
        vel_error_t error;
    } cases[] = {
        {0, "Request", VEL_ERR_SUCCESS},
        {1, "Response", VEL_ERR_SUCCESS},
        {2, "Event", VEL_ERR_SUCCESS},
        {16, "?", VEL_ERR_VERSION},
        {20, "?", VEL_ERR_VERSION},
        {21, "?", VEL_ERR_VERSION},
        {22, "?", VEL_ERR_VERSION},
        {32, "?", VEL_ERR_MSGSIZE},
        {33, "?", VEL_ERR_MSGSIZE},
        {34, "?", VEL_ERR_MSGSIZE},
        {35, "?", VEL_ERR_MSGSIZE},
        {48, "Opcode error", VEL_ERR_INVALIDDATA},
        {49, "Unrecognised opcode", VEL_ERR_INVALIDDATA},
        {50, "Unsupported opcode", VEL_ERR_NOTSUPPORTED},
        {64, "?", VEL_ERR_INVALIDDATA},
        {128, "Server error", VEL_ERR_SYSTEM},
        {129, "Not connected", VEL_ERR_NOTCONN},
        {130, "Too many clients", VEL_ERR_NOBUFS},
        {3, "?", VEL_ERR_SYSTEM},
        {0x101, "?", VEL_ERR_SYSTEM},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(pgcp2_status_to_string(c.status), c.text) << c.status;
        EXPECT_EQ(pgcp2_status_to_error(c.status), c.error) << c.status;
    }
    EXPECT_STREQ(pgcp2_opcode_to_string(0), "Null");
    EXPECT_STREQ(pgcp2_opcode_to_string(1), "Connect");
    EXPECT_STREQ(pgcp2_opcode_to_string(2), "Disconnect");
    EXPECT_STREQ(pgcp2_opcode_to_string(0x0110), "???");
}

}  // namespace
