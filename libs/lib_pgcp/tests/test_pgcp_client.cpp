// The blocking PGCP client against a scripted responder on loopback: a
// real socket on a thread of its own answers each request with datagrams
// written by hand. Names resolve through the fake DNS-SD daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libs/lib_dnssd/px_dnssd_fake.h"
#include "libs/lib_dnssd/px_dnssd_host.h"
#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pgcp/pgcp_client.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_udp_peer.h"
#include "pgcp_responder.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;
using Fake = Pelix::FakeDnssdDaemon;
using pgcp_test::Responder;

// The request every test sends, and the datagrams a responder may send back.
const Bytes kRequest = hex("280c 000a 0102 1001 0000");  // seq 0x0102, opcode 0x1001
const Bytes kGood = hex("280c 000a 0102 1001 0001");     // Success
const Bytes kZero = hex("280c 000a 0102 1001 0000");     // status 0
const Bytes kStray = hex("280c 000a 0999 1001 0001");    // another sequence number
const Bytes kLonger = hex("280c 000c 0102 1001 0001");   // says 12, holds 10
const Bytes kOther = hex("280c 000a 0102 2002 0001");    // another opcode
const Bytes kShort = hex("280c 0001");                   // under a head
const Bytes kLoopback = hex("7f000001");                 // an A record: 127.0.0.1

// 200 ms. A test that expects a timeout waits this long for it.
const vel_utime kRecvTimeout{0, 200000};

// Holds the request, a response buffer and one socket for each test. The socket is opened by
// connect() and not by the constructor, because the port is known only once the test has made its
// Responder.
class PgcpClient : public ::testing::Test {
  protected:
    PgcpClient() {
        px_log_set_redirect_log(log_.log());
        request_ = pgcp_packet_buf_alloc(0);
        response_ = pgcp_packet_buf_alloc(0);
        // The copied head carries its own size of 10, which is the length of what is sent.
        std::memcpy(request_->message, kRequest.data(), kRequest.size());
    }
    ~PgcpClient() override {
        vel_socket_close(&sock_);
        pgcp_packet_buf_free(request_);
        pgcp_packet_buf_free(response_);
        px_log_set_redirect_log(nullptr);
    }
    const pgcp_msg_head* request() const { return pgcp_packet_buf_head(request_); }
    // Copies by the response's own size field, so it is of use only after a call that succeeded.
    Bytes response() const {
        const uint8_t* m = response_->message;
        return Bytes(m, m + pgcp_size(pgcp_packet_buf_head(response_)));
    }
    // Closes the socket of an earlier call first, as tests connect more than once through sock_.
    // Asking for out_addr leaves the socket unconnected, and sends must then name the address. A
    // failed ASSERT in here leaves this helper only, not the test that called it.
    void connect(const Responder& peer, vel_sockaddr* out_addr = nullptr) {
        vel_socket_close(&sock_);
        ASSERT_EQ(
            pgcp_client_connect_port(&sock_, "127.0.0.1", peer.port(), &kRecvTimeout, out_addr),
            PGCP_CLIENT_SUCCESS);
    }

    vek_test::LogCapture log_;
    vel_socket_t sock_ = VEL_SOCKET_INVALID;
    pgcp_packet_buf* request_ = nullptr;
    pgcp_packet_buf* response_ = nullptr;
};

TEST_F(PgcpClient, AWaitSkipsStrayAndUnfinishedDatagramsAndEndsOnAnythingElse) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        pgcp_client_result result;
    };
    const std::vector<Bytes> twenty_strays(20, kStray);
    // The wait gives up at the twentieth datagram it passes over, so 19 strays are the most that
    // can come before the response.
    std::vector<Bytes> nineteen_then_good(19, kStray);
    nineteen_then_good.push_back(kGood);
    // Short datagrams, strays and status 0 are passed over. A wrong length or opcode with the
    // right sequence number ends the wait at once, although a good response is queued behind it.
    const Case cases[] = {
        {"the response", {kGood}, PGCP_CLIENT_SUCCESS},
        {"status 0, then the response", {kZero, kGood}, PGCP_CLIENT_SUCCESS},
        {"short and stray, then the response", {kShort, kStray, kGood}, PGCP_CLIENT_SUCCESS},
        {"a length other than its size field", {kLonger, kGood}, PGCP_CLIENT_MISMATCH},
        {"another opcode", {kOther, kGood}, PGCP_CLIENT_MISMATCH},
        {"nothing", {}, PGCP_CLIENT_TIMEOUT},
        {"20 strays", twenty_strays, PGCP_CLIENT_TOO_MANY_FAILURES},
        {"19 strays, then the response", nineteen_then_good, PGCP_CLIENT_SUCCESS},
    };
    for (const Case& c : cases) {
        // The script has a single entry, so all replies of the case answer the one request. A new
        // peer for each case starts again at entry 0.
        Responder peer({c.replies});
        connect(peer);
        EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), response_, nullptr),
                  c.result)
            << c.what;
        if (c.result == PGCP_CLIENT_SUCCESS) {
            EXPECT_EQ(response(), kGood) << c.what;
        }
        // Passing over a datagram must not send the request again: the peer sees it once.
        EXPECT_EQ(peer.received(), std::vector<Bytes>{kRequest}) << c.what;
    }
    // The capture was not cleared between the cases, so it holds the lines of all of them.
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_CRITICAL,
                         "pgcp_client_wait_for_response: Too many failures - aborting"));
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "zero status in response"));
    EXPECT_TRUE(
        log_.has(VEL_LOGLEVEL_WARNING, "sequence number doesn't match: 0x0999, expected 0x0102"));
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "message size does not match header: 10 vs 12"));
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "timeout while waiting for response 258 (0x0102)"));
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_INFO, "pgcp_client_send: REQUEST to 127.0.0.1."));
}

TEST_F(PgcpClient, AnyResponseIsTakenWithoutARequest) {
    // Against a request this opcode would be a mismatch, as in the test above; with no request
    // there is nothing to compare it with.
    Responder peer({{kOther}});
    connect(peer);
    ASSERT_EQ(pgcp_client_send(sock_, nullptr, request(), nullptr), PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(pgcp_client_handle_response(sock_, nullptr, response_, nullptr), PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(response(), kOther);
    // The only reply was used up by the first call. With no request to name, the timeout line
    // speaks of an unspecified message.
    EXPECT_EQ(pgcp_client_handle_response(sock_, nullptr, response_, nullptr), PGCP_CLIENT_TIMEOUT);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_INFO, "timeout while waiting for unspecified message"));
}

TEST_F(PgcpClient, ADatagramTooLongForTheBufferIsNotTakenForAResponse) {
    pgcp_packet_buf* small = pgcp_packet_buf_alloc(12);
    const Bytes longer = kGood + hex("0000 0000");  // 14 bytes for a capacity of 12
    Responder peer({{longer}});
    connect(peer);
    EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), small, nullptr),
              PGCP_CLIENT_MISMATCH);
    // The line reports 13, one more than the capacity of 12, and not the 14 bytes sent.
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "message too long for buffer: 13 bytes"));
    pgcp_packet_buf_free(small);

    // One byte beyond the default buffer, its size field saying just that:
    // the buffer cannot hold what the head promises.
    Bytes over = hex("280c 0579 0102 1001 0001");  // size 1401
    // Filled up to what the size field says, so length and head agree and only the capacity of
    // 1400 is exceeded.
    over.resize(1401, 0x5a);
    Responder oversized({{over}});
    connect(oversized);
    EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), response_, nullptr),
              PGCP_CLIENT_MISMATCH);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "message too long for buffer: 1401 bytes"));

    // A buffer of 2048 bytes or more takes the datagram itself: one longer
    // than it arrives cut to its capacity, and its first bytes say just
    // that many.
    pgcp_packet_buf* large = pgcp_packet_buf_alloc(4096);
    Bytes cut = hex("280c 1000 0102 1001 0001");  // size 4096
    // Cut to 4096 bytes, the datagram agrees with its own size field, so comparing the two would
    // pass it as whole. A buffer filled to the brim has to count as too long.
    cut.resize(4200, 0x5a);
    Responder cutting({{cut}});
    connect(cutting);
    EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), large, nullptr),
              PGCP_CLIENT_MISMATCH);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "message too long for buffer: 4096 bytes"));
    pgcp_packet_buf_free(large);
}

TEST_F(PgcpClient, RetriesSendEveryAttemptWhateverTheFirstGave) {
    // One entry for each of the first five requests of the whole test; the sixth finds none.
    Responder peer({{kGood}, {kGood}, {kGood}, {kGood}, {kGood}});
    connect(peer);
    // The counter goes in as the number of attempts and comes out as the number made; 0 counts as
    // 1.
    uint32_t attempts = 0;
    EXPECT_EQ(
        pgcp_client_send_with_retries(sock_, nullptr, request(), response_, nullptr, &attempts),
        PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(peer.received().size(), 1u);
    attempts = 3;
    EXPECT_EQ(
        pgcp_client_send_with_retries(sock_, nullptr, request(), response_, nullptr, &attempts),
        PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(attempts, 3u);
    // One request before and three now: the first success did not end the attempts.
    EXPECT_EQ(peer.received().size(), 4u);
    // Without a counter nothing is sent, which the total of 4 + 2 = 6 at the end confirms.
    EXPECT_EQ(pgcp_client_send_with_retries(sock_, nullptr, request(), response_, nullptr, nullptr),
              PGCP_CLIENT_NO_COUNTER);
    // The last attempt's result: the responder answers the fifth request, not the sixth.
    attempts = 2;
    EXPECT_EQ(
        pgcp_client_send_with_retries(sock_, nullptr, request(), response_, nullptr, &attempts),
        PGCP_CLIENT_TIMEOUT);
    EXPECT_EQ(peer.received().size(), 6u);
}

TEST_F(PgcpClient, AnUnconnectedSocketTakesResponsesOnlyFromItsPeer) {
    Responder peer({{kGood}});
    vel_sockaddr out{};
    // Asking for the peer's address keeps the socket unconnected, so it has no peer name and each
    // send needs the address.
    connect(peer, &out);
    vel_sockaddr connected{};
    EXPECT_NE(vel_socket_get_peer_name(sock_, &connected), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_sockaddr_addr_equal(&out, &peer.address()));
    EXPECT_EQ(vel_sockaddr_port(&out), peer.port());
    // Fails without reaching the peer, so its one scripted reply is still there for the send
    // below.
    EXPECT_EQ(pgcp_client_send(sock_, nullptr, request(), nullptr), PGCP_CLIENT_SEND_FAILED);

    // Another sender's look-alike arrives first and is left aside.
    vel_sockaddr mine{};
    vel_socket_get_name(sock_, &mine);
    vek_test::UdpPeer intruder;
    // Sequence number and opcode fit the request and only the status differs from kGood, so the
    // comparison below would show it if this one had been taken.
    intruder.send_to(vel_sockaddr_port(&mine), hex("280c 000a 0102 1001 000f"));
    EXPECT_EQ(pgcp_client_send_blocking(sock_, &out, request(), response_, nullptr),
              PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(response(), kGood);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "not the peer"));
}

TEST_F(PgcpClient, NamesThatDoNotResolveMakeNoSocket) {
    // A number that looks like an open socket. It must be overwritten on failure, or the fixture's
    // destructor would close a descriptor it does not own.
    sock_ = 5;  // written -1 first
    EXPECT_EQ(pgcp_client_connect(&sock_, "no-such-host.invalid", "4440", nullptr, nullptr),
              PGCP_CLIENT_NOT_RESOLVED);
    EXPECT_EQ(sock_, VEL_SOCKET_INVALID);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "could not resolve no-such-host.invalid:4440"));
    // The address is valid here; an unknown service name alone gives the same result.
    EXPECT_EQ(pgcp_client_connect(&sock_, "127.0.0.1", "no-such-service", nullptr, nullptr),
              PGCP_CLIENT_NOT_RESOLVED);
}

TEST_F(PgcpClient, SendsArePrintedWhenTheLoggerStreamIsVerbose) {
    // Settings and stream belong to the whole process, so both are kept and put back for the tests
    // that follow.
    const px_log_settings saved = *get_settings();
    FILE* saved_stream = px_log_get_stream();
    char* text = nullptr;
    size_t size = 0;
    // The text and size are set only when the stream is flushed or closed, so they are read after
    // fclose. The text is then the caller's to free.
    FILE* stream = open_memstream(&text, &size);
    px_log_set_stream(stream);
    px_logto(PX_LOG_TO_STREAM);
    px_log_set_stream_threshold(PX_LOG_INFO);
    Responder peer({{kGood}});
    connect(peer);
    EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), response_, nullptr),
              PGCP_CLIENT_SUCCESS);
    *get_settings() = saved;
    // The logger gets its old stream back before this one is closed, so it does not write to a
    // closed stream.
    px_log_set_stream(saved_stream);
    std::fclose(stream);
    const std::string out(text, size);
    std::free(text);
    // The request's opcode has no name in the table, and status 0 is printed as a request.
    EXPECT_NE(out.find("          Opcode: 1001 [** Unknown **]\n          Status: 0000 Request\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("          Status: 0001 Success\n"), std::string::npos) << out;
}

// --- Peers found through DNS-SD --------------------------------------------------------------

Fake::Record a_record(const Bytes& data) {
    // Only the data differs between these tests; the other fields keep their defaults.
    Fake::Record r;
    r.rdata = data;
    return r;
}

TEST_F(PgcpClient, AMulticastNameResolvesToItsAddress) {
    Fake fake;
    fake.script("peer.local", PX_DNS_TYPE_A, {a_record(kLoopback)});
    // An A record holds 4 bytes. This one has 16, so it gives no address and the name counts as
    // not found.
    fake.script("odd.local", PX_DNS_TYPE_A, {a_record(Bytes(16, 1))});
    Responder peer({{kGood}});
    const vel_utime resolve{0, 300000};
    // The resolve timeout bounds the lookup, while kRecvTimeout is for the socket made from its
    // result.
    ASSERT_EQ(pgcp_client_connect_with_mdns(&sock_, "peer.local", peer.port(), 3, &resolve,
                                            &kRecvTimeout, nullptr),
              PGCP_CLIENT_SUCCESS);
    const Fake::Made query = fake.calls().front();
    // The interface given to the connect call reaches the query unchanged.
    EXPECT_EQ(query.interface, 3u);
    EXPECT_EQ(query.flags, 0u);
    EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), response_, nullptr),
              PGCP_CLIENT_SUCCESS);

    vel_socket_t other = VEL_SOCKET_INVALID;
    EXPECT_EQ(pgcp_client_connect_with_mdns(&other, "odd.local", 1, 0, &resolve, nullptr, nullptr),
              PGCP_CLIENT_NOT_RESOLVED);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "odd.local,1): not found - cannot create client"));
    // A query that cannot be started gives RESOLVE_FAILED, unlike a name that was asked for
    // without a usable answer.
    fake.refuse(Fake::Call::QUERY_RECORD, PX_DNSSD_ERR_SERVICE_NOT_RUNNING);
    EXPECT_EQ(pgcp_client_connect_with_mdns(&other, "peer.local", 1, 0, &resolve, nullptr, nullptr),
              PGCP_CLIENT_RESOLVE_FAILED);
    EXPECT_EQ(other, VEL_SOCKET_INVALID);
    // Lookups that failed must give up their daemon references too.
    EXPECT_EQ(fake.open_references(), 0u);
}

TEST_F(PgcpClient, AResolvedHostGivesItsAddresses) {
    Fake fake;
    vek_test::LoopEnv loop;
    px_dnssd* handle = nullptr;
    ASSERT_EQ(px_dnssd_new_with_size(loop.env(), &handle, 0, 0), 0);
    px_dnssd_host* host = nullptr;
    ASSERT_EQ(px_dnssd_host_new(&host, handle, "peer.local", 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(fake.answer("peer.local", PX_DNS_TYPE_A, a_record(kLoopback)), 1u);
    // The answer reaches the host only while the loop runs; before that it has no addresses to
    // connect to.
    ASSERT_TRUE(loop.run_until([&] { return px_dnssd_host_addrs_count(host, VEL_AF_INET) == 1; }));
    Responder peer({{kGood}});
    EXPECT_EQ(pgcp_client_connect_host(&sock_, host, peer.port(), 0, &kRecvTimeout, nullptr),
              PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), response_, nullptr),
              PGCP_CLIENT_SUCCESS);
    vel_socket_t other = VEL_SOCKET_INVALID;
    // The host has one address, so index 1 is past the end and no socket is made.
    EXPECT_EQ(pgcp_client_connect_host(&other, host, peer.port(), 1, nullptr, nullptr),
              PGCP_CLIENT_NOT_RESOLVED);
    // The host was made from the handle and is released before it.
    px_dnssd_host_release(host);
    px_dnssd_release(handle);
}

TEST_F(PgcpClient, AServiceInstanceResolvesToItsHostPortAndTxt) {
    Fake fake;
    Responder peer({{kGood}});
    Fake::Resolution found;
    found.host = "peer.local";
    found.port = peer.port();
    found.interface = 2;
    // A length byte of 3 and then the three characters, 4 bytes in all.
    found.txt = hex("03 6b3d76");  // "k=v"
    fake.script_resolve("Node A", {found});
    fake.script("peer.local", PX_DNS_TYPE_A, {a_record(kLoopback)});
    // The 99 shows that the length is written by the call.
    pgcp_client_txt txt{99, nullptr};
    // The null domain is looked up as "local", which the recorded call confirms below.
    ASSERT_EQ(pgcp_client_connect_to_service_txt(&sock_, "Node A", "_pelix-vrc._udp", nullptr,
                                                 nullptr, &kRecvTimeout, nullptr, &txt),
              PGCP_CLIENT_SUCCESS);
    ASSERT_EQ(txt.length, 4u);
    EXPECT_EQ(Bytes(txt.data, txt.data + txt.length), hex("03 6b3d76"));
    // The TXT data is handed over to the caller, who frees it.
    std::free(txt.data);
    const std::vector<Fake::Made> calls = fake.calls();
    // The service is resolved first, since its answer names the host and the interface for the
    // address query.
    EXPECT_EQ(calls[0].call, Fake::Call::RESOLVE);
    EXPECT_EQ(calls[0].regtype, "_pelix-vrc._udp");
    EXPECT_EQ(calls[0].domain, "local");
    for (const Fake::Made& m : calls) {
        if (m.call == Fake::Call::QUERY_RECORD) {
            EXPECT_EQ(m.interface, 2u) << "the host is looked up where the service is";
            EXPECT_EQ(m.name, "peer.local");
        }
    }
    EXPECT_EQ(pgcp_client_send_blocking(sock_, nullptr, request(), response_, nullptr),
              PGCP_CLIENT_SUCCESS);
    EXPECT_EQ(fake.open_references(), 0u);
}

TEST_F(PgcpClient, AServiceInstanceThatDoesNotAnswerIsNotFound) {
    Fake fake;
    const vel_utime quick{0, 50000};
    // A length and a pointer that must be cleared even though nothing is found, so that a caller
    // can free the data without looking at the result.
    pgcp_client_txt txt{7, reinterpret_cast<uint8_t*>(&txt)};
    EXPECT_EQ(pgcp_client_connect_to_service_txt(&sock_, "Silent", "_pelix-vrc._udp", "local",
                                                 &quick, nullptr, nullptr, &txt),
              PGCP_CLIENT_NOT_RESOLVED);
    EXPECT_EQ(txt.length, 0u);
    EXPECT_EQ(txt.data, nullptr);
    // The 50000 microseconds of the timeout, printed as seconds.
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_INFO, "no record found within 0.050000 seconds"));

    Fake::Resolution failed;
    // The daemon answers here, but with an error. That still counts as not resolved, and the code
    // is logged.
    failed.error = PX_DNSSD_ERR_NO_SUCH_NAME;
    fake.script_resolve("Gone", {failed});
    EXPECT_EQ(pgcp_client_connect_to_service_txt(&sock_, "Gone", "_pelix-vrc._udp", nullptr, &quick,
                                                 nullptr, nullptr, nullptr),
              PGCP_CLIENT_NOT_RESOLVED);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "MDNS error: -65538"));
    // Now the resolve call itself is refused, which gives RESOLVE_FAILED as it does for a refused
    // address query.
    fake.refuse(Fake::Call::RESOLVE, PX_DNSSD_ERR_SERVICE_NOT_RUNNING);
    EXPECT_EQ(pgcp_client_connect_to_service_txt(&sock_, "Any", "_pelix-vrc._udp", nullptr, &quick,
                                                 nullptr, nullptr, nullptr),
              PGCP_CLIENT_RESOLVE_FAILED);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "DNS-SD failure"));
    EXPECT_EQ(sock_, VEL_SOCKET_INVALID);
    EXPECT_EQ(fake.open_references(), 0u);
}

}  // namespace
