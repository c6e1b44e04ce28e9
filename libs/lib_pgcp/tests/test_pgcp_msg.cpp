// Receiving, sending and answering PGCP messages on real loopback sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pgcp/pgcp_msg.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_udp_peer.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;

// Drives the message layer with hand-written datagrams and checks its return value, its log lines
// and the bytes that come back. Most tests go through receive(): sender_ sends to receiver_'s
// port, the layer reads receiver_'s socket, and a reply, if there is one, turns up at sender_.
// Silence is checked there too, by a short wait that must end empty. The log redirect and
// g_pgcp_msg_recv_require_exact_size are global, so the destructor puts both back for the next
// test.
class PgcpMsgTest : public ::testing::Test {
  protected:
    PgcpMsgTest() { px_log_set_redirect_log(log_.log()); }
    ~PgcpMsgTest() override {
        // The body of a destructor runs before the members are destroyed, so the log is unhooked
        // while log_ still exists.
        px_log_set_redirect_log(nullptr);
        g_pgcp_msg_recv_require_exact_size = 1;
    }

    // The receiving side: a second peer whose socket the message layer reads.
    int receive(const Bytes& datagram, pgcp_msg* msg) {
        sender_.send_to(receiver_.port(), datagram);
        // The bounded wait turns a lost datagram into a recorded failure. EXPECT does not return,
        // so the receive below runs either way.
        EXPECT_EQ(vel_socket_wait_for_read(receiver_.socket(), &kBound), VEL_ERR_SUCCESS);
        return pgcp_msg_recv(receiver_.socket(), msg);
    }

    static constexpr vel_utime kBound{2, 0};
    vek_test::LogCapture log_{VEL_LOGLEVEL_VERBOSE};
    vek_test::UdpPeer sender_;
    vek_test::UdpPeer receiver_;
};

// Before C++17 a static constexpr member whose address is taken, as receive() does, also needs
// this definition outside the class.
constexpr vel_utime PgcpMsgTest::kBound;

TEST_F(PgcpMsgTest, AcceptsAMessageOfExactlyItsSizeWithItsPeerAndTime) {
    pgcp_msg msg{};
    Bytes datagram = hex({"0102 000e 0005 0100 0000  // head, size 14",
                          "deadbeef                  // body"});
    EXPECT_EQ(receive(datagram, &msg), 14);
    EXPECT_EQ(Bytes(msg.buf.message, msg.buf.message + 14), datagram);
    EXPECT_EQ(vel_sockaddr_port(pgcp_msg_sa(&msg)), sender_.port());
    // msg starts zeroed, so a sum other than 0 shows that the receive filled in the time.
    EXPECT_NE(pgcp_msg_time(&msg)->seconds + pgcp_msg_time(&msg)->microseconds, 0);
    EXPECT_TRUE(sender_.wait(vel_utime{0, 50000}).empty()) << "an accepted message is not answered";
}

// Every refusal answers with a bare head naming the fault, echoing the
// request's version, sequence number and opcode.
TEST_F(PgcpMsgTest, RefusesDatagramsThatDisagreeWithTheirSizeField) {
    // Where a reply is expected, result is the negated status in its last word: -0x22 goes with
    // 0022. A datagram shorter than the 10-byte head gives -1 and no reply. A capacity of 0 does
    // not mean an empty buffer: the oversize row has 0x0579 = 1401 bytes, 10 + 1391, so its size
    // field is true and only the limit refuses it.
    struct Case {
        const char* what;
        Bytes datagram;
        size_t capacity;
        int result;
        const char* reply;  // null: none
        const char* line;
    } cases[] = {
        {"fewer bytes than the size says", hex("0102 000e 0007 0100 0000  aabb"), 0, -0x22,
         "0102 000a 0007 0100 0022", "received too few bytes in packet"},
        {"more bytes than the size says", hex("0102 000b 0007 0100 0000  aabb"), 0, -0x23,
         "0102 000a 0007 0100 0023", "received excess bytes in packet"},
        {"a size beyond the largest message", hex("0102 0579 0007 0100 0000") + Bytes(1391, 0),
         0, -0x21, "0102 000a 0007 0100 0021", "received message size too large"},
        // The buffer holds 20 of the 24 bytes the size field says.
        {"a size beyond the buffer's capacity", hex("0102 0018 0007 0100 0000") + Bytes(14, 0),
         20, -0x22, "0102 000a 0007 0100 0022", "20 bytes received, 24 specified"},
        {"a size inside its own head", hex("0102 0004 0007 0100 0000"), 0, -0x23,
         "0102 000a 0007 0100 0023", "10 bytes received, 4 specified"},
        {"more bytes than any receive holds", hex("0102 000a 0007 0100 0000") + Bytes(2990, 0),
         0, -0x23, "0102 000a 0007 0100 0023", "received excess bytes in packet"},
        {"fewer bytes than a head", hex("0102 000a 0007"), 0, -1, nullptr,
         "received under-sized packet"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a line logged by an earlier row could satisfy the check for this one.
        log_.clear();
        pgcp_msg msg{};
        msg.buf.capacity = c.capacity;
        EXPECT_EQ(receive(c.datagram, &msg), c.result);
        EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, c.line)) << c.line;
        Bytes reply = sender_.wait(vel_utime{0, c.reply != nullptr ? 2000000 : 50000});
        EXPECT_EQ(reply, c.reply != nullptr ? hex(c.reply) : Bytes());
    }
}

TEST_F(PgcpMsgTest, ExcessBytesAreIgnoredOnceExactSizesAreNotRequired) {
    g_pgcp_msg_recv_require_exact_size = 0;
    pgcp_msg msg{};
    EXPECT_EQ(receive(hex("0102 000b 0007 0100 0000  aabb"), &msg), 11);
    EXPECT_FALSE(log_.has("over-sized"));
    // 10 + 1400 bytes are sent and the size field says 10, so 10 is returned and the surplus costs
    // only a warning.
    EXPECT_EQ(receive(hex("0102 000a 0007 0100 0000") + Bytes(1400, 0), &msg), 10);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "1410 bytes received, max 1400, 10 specified"));
    EXPECT_TRUE(sender_.wait(vel_utime{0, 50000}).empty());
}

TEST_F(PgcpMsgTest, RepliesGoBackToTheSenderAndOnlyForRequests) {
    pgcp_msg req{};
    ASSERT_EQ(receive(hex("0102 000c 0009 0200 0000  0102"), &req), 12);
    pgcp_msg reply{};
    // The pattern makes a head byte that pgcp_msg_init_reply leaves unset show up in the datagram
    // compared below.
    std::memset(reply.buf.message, 0x55, sizeof reply.buf.message);
    ASSERT_EQ(pgcp_msg_init_reply(&req, &reply), 0);
    ASSERT_NE(pgcp_store_string(&reply.buf, "ok"), 0);
    // 10 bytes of head and "ok" with its terminating zero make 13, so storing the string has also
    // raised the size field.
    EXPECT_EQ(pgcp_msg_send(receiver_.socket(), &reply), 13);
    EXPECT_EQ(sender_.receive(), hex({"0102 000d 0009 0200 0001  // success, size 13",
                                      "6f6b00                    // \"ok\""}));
    EXPECT_EQ(pgcp_msg_send_reply_with_status(receiver_.socket(), &req, 0x0031), 10);
    EXPECT_EQ(sender_.receive(), hex("0102 000a 0009 0200 0031"));

    // A response is not answered.
    EXPECT_EQ(pgcp_msg_init_reply(&reply, &req), -1);
    EXPECT_TRUE(log_.has("pgcp_msg_init_reply: input message is already a response, status 0001"));
    // The refusal comes back as 0x40, where a sent reply gives its length, 10 above.
    EXPECT_EQ(pgcp_msg_send_reply_with_status(receiver_.socket(), &reply, 0x0031), 0x40);
    EXPECT_TRUE(sender_.wait(vel_utime{0, 50000}).empty());
}

TEST_F(PgcpMsgTest, SendRefusesASizeItsBufferDoesNotHold) {
    pgcp_msg msg{};
    msg.sa = sender_.address();
    msg.buf.capacity = 12;
    pgcp_init(pgcp_packet_buf_head(&msg.buf), 1, 1, 1);
    // This has to follow pgcp_init, which sets the size to that of a bare head. 40 is then more
    // than the capacity of 12.
    pgcp_set_size(pgcp_packet_buf_head(&msg.buf), 40);
    EXPECT_EQ(pgcp_msg_send(receiver_.socket(), &msg), -1);
    EXPECT_TRUE(sender_.wait(vel_utime{0, 50000}).empty());
}

TEST_F(PgcpMsgTest, VerboseLinesNameTheAddressAndTheHead) {
    pgcp_msg msg{};
    vel_sockaddr_init_loopback(pgcp_msg_sa_mutable(&msg), VEL_AF_INET, 4321);
    pgcp_init(pgcp_packet_buf_head(&msg.buf), 0x0102, 0x0a0b, 0x0100);
    pgcp_msg_log_verbose(PX_LOG_INFO, &msg);
    EXPECT_TRUE(log_.has("Address: 127.0.0.1  Port: 4321  Time: <unset>"));
    EXPECT_TRUE(log_.has("Vers: 0102  Size: 10  SeqNum: 00000a0b  Opcode: 0100  Status: 0000"));
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    // One day after the epoch: a time of zero would print as <unset>, as in the logged line above.
    msg.time = vel_utime{86400, 0};
    pgcp_msg_print_verbose(f, &msg);
    std::fclose(f);
    std::string printed(text, size);
    std::free(text);
    char when[26];
    EXPECT_EQ(printed, "Address: 127.0.0.1  Port: 4321  Time: " +
                           std::string(pgcp_msg_time_str(&msg, when), 24) +
                           "\nVers: 0102  Size: 10  SeqNum: 00000a0b  Opcode: 0100  Status: 0000\n");
}

TEST(PgcpCheckDatagram, SameVerdictsWithoutASocket) {
    Bytes ok = hex("0102 000c 0001 0100 0000  0000");
    EXPECT_EQ(pgcp_msg_check_datagram(ok.data(), ok.size(), 0), 12);
    // The third argument is the capacity: 11 cannot hold the 12 bytes the message has, while 0 in
    // the line above sets no such limit.
    EXPECT_EQ(pgcp_msg_check_datagram(ok.data(), ok.size(), 11), -0x22);
    EXPECT_EQ(pgcp_msg_check_datagram(hex("0102 0009 0001 0100 0000").data(), 10, 0), -0x23);
    EXPECT_EQ(pgcp_msg_check_datagram(ok.data(), 11, 0), -0x22);
    EXPECT_EQ(pgcp_msg_check_datagram(ok.data(), 3, 0), -1);
    EXPECT_EQ(pgcp_msg_check_datagram(nullptr, 0, 0), -1);
}

}  // namespace
