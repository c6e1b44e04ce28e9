/*
 * Checks the message functions against a request written out byte by byte, so that a layout
 * mistake shared by the writer and the reader would still show. Replies are derived from the same
 * bytes by setting the status. The acceptance tests then change one field or one argument at a
 * time, which ties each refusal to a single rule.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"

namespace {

// A request as the engine sends it, written from the layout.
const std::vector<uint8_t> kRequest = {
    0x01, 0x02,                                      // 0 version 0x0102
    0x00, 0x18,                                      // 2 size 24
    0x00, 0x07,                                      // 4 sequence 7
    0x80, 0x01,                                      // 6 opcode 0x8001
    0x00, 0x00,                                      // 8 status: request
    0x12, 0x34,                                      // 10 client tag
    0x00, 0x00, 0x00, 0x00,                          // 12 reserved
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 16 server tag
};

// The same eight bytes as at offset 16 of kRequest, read as one big-endian number.
constexpr uint64_t kServerTag = 0x0102030405060708ull;

// Works on its own copy, so kRequest stays a request. Byte 9 is the low half of the status; the
// high half is already 0.
std::vector<uint8_t> reply_to(std::vector<uint8_t> r) {
    r[9] = 0x01;  // status: reply
    return r;
}

}  // namespace

TEST(KeepaliveMessage, WritesTheHandWrittenLayout) {
    px_keepalive_message m = px_keepalive_message_request(0x0102, 7, 0x8001, 0x1234, kServerTag);
    uint8_t out[24];
    ASSERT_EQ(px_keepalive_message_write(&m, out, sizeof out), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 24), kRequest);
    // One byte too little room is refused, although the message itself is valid.
    EXPECT_EQ(px_keepalive_message_write(&m, out, 23), VEL_ERR_NOBUFS);
}

TEST(KeepaliveMessage, ReadsWhatItWrites) {
    px_keepalive_message m{};
    ASSERT_EQ(px_keepalive_message_read(kRequest.data(), kRequest.size(), &m), VEL_ERR_SUCCESS);
    EXPECT_EQ(m.version, 0x0102);
    EXPECT_EQ(m.size, 24);
    EXPECT_EQ(m.sequence, 7);
    EXPECT_EQ(m.opcode, 0x8001);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.client_tag, 0x1234);
    EXPECT_EQ(m.server_tag, kServerTag);
    EXPECT_EQ(px_keepalive_message_read(kRequest.data(), 23, &m), VEL_ERR_INVALIDDATA);
}

TEST(KeepaliveMessage, ServerRepliesWithTheRequestAndItsTag) {
    uint8_t out[24];
    ASSERT_EQ(px_keepalive_message_make_reply(kRequest.data(), kRequest.size(), kServerTag, out,
                                              sizeof out),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 24), reply_to(kRequest));
    EXPECT_EQ(px_keepalive_message_make_reply(kRequest.data(), 23, kServerTag, out, sizeof out),
              VEL_ERR_INVALIDDATA);
    // In place, in the receive buffer, with a longer request and another tag.
    std::vector<uint8_t> in = kRequest;
    // Brings the request to 100 bytes; the 76 added ones must not reach the 24-byte answer.
    in.resize(100, 0xEE);
    ASSERT_EQ(px_keepalive_message_make_reply(in.data(), in.size(), 0x1111, in.data(), in.size()),
              VEL_ERR_SUCCESS);
    std::vector<uint8_t> expected = reply_to(kRequest);
    // Differs from the tag in the request, so an answer that merely kept the request's last 8
    // bytes would fail.
    const uint8_t tag[8] = {0, 0, 0, 0, 0, 0, 0x11, 0x11};  // 16 server tag 0x1111
    std::copy(tag, tag + 8, expected.begin() + 16);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 24), expected);
}

// Starts from an acceptable reply and overwrites one byte per case. For example, writing 0x19 at
// offset 3 makes the size field 25 while the datagram still has 24 bytes, so it is refused. A
// higher version, another sequence number and nonzero reserved bytes must still pass.
TEST(KeepaliveMessage, ClientAcceptsOnlyMatchingReplies) {
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        bool accepted;
    } cases[] = {
        {"as sent", 0, 0x01, true},
        {"version 0x0101", 1, 0x01, false},
        {"version 0x0103", 1, 0x03, true},
        {"status 0", 9, 0x00, false},
        {"size 25", 3, 0x19, false},
        {"other opcode", 7, 0x02, false},
        {"other client tag", 11, 0x35, false},
        {"other server tag", 23, 0x09, false},
        {"other sequence", 5, 0x99, true},
        {"reserved bytes set", 13, 0xFF, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = reply_to(kRequest);
        // For "as sent" this writes the 0x01 that is already there, so the row tests the untouched
        // reply.
        r[c.at] = c.value;
        EXPECT_EQ(
            px_keepalive_message_is_reply(r.data(), r.size(), 0x0102, 0x8001, 0x1234, kServerTag),
            c.accepted)
            << c.name;
    }
    std::vector<uint8_t> longer = reply_to(kRequest);
    // The opposite of the "size 25" case: now the datagram has 25 bytes while its size field still
    // says 24.
    longer.push_back(0);
    EXPECT_FALSE(px_keepalive_message_is_reply(longer.data(), longer.size(), 0x0102, 0x8001, 0x1234,
                                               kServerTag));
    EXPECT_FALSE(
        px_keepalive_message_is_reply(kRequest.data(), 20, 0x0102, 0x8001, 0x1234, kServerTag));
}

TEST(KeepaliveMessage, ServerChecksVersionOpcodeStatusAndTag) {
    std::vector<uint8_t> reply = reply_to(kRequest);
    EXPECT_FALSE(px_keepalive_message_is_request(reply.data(), 24, 0x0102, 0x8001, kServerTag))
        << "a reply taken for a request";
    EXPECT_TRUE(px_keepalive_message_is_request(kRequest.data(), 24, 0x0102, 0x8001, kServerTag));
    // The version is a lower bound: a 0x0102 request passes a server set to 0x0101 or 0x0102, and
    // the next line shows 0x0103 refusing it.
    EXPECT_TRUE(px_keepalive_message_is_request(kRequest.data(), 24, 0x0101, 0x8001, kServerTag));
    EXPECT_FALSE(px_keepalive_message_is_request(kRequest.data(), 24, 0x0103, 0x8001, kServerTag));
    EXPECT_FALSE(px_keepalive_message_is_request(kRequest.data(), 24, 0x0102, 0x8002, kServerTag));
    EXPECT_FALSE(px_keepalive_message_is_request(kRequest.data(), 24, 0x0102, 0x8001, 1));
    EXPECT_FALSE(px_keepalive_message_is_request(kRequest.data(), 23, 0x0102, 0x8001, kServerTag));
}
