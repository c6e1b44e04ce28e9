/*
 * Runs the px keepalive client against a loopback datagram socket owned by the fixture, with
 * client and server sharing one thread. SetUp builds the log, the loop, the server socket and the
 * client; a test calls start and then run, which alternates one short pass of the client's loop
 * with emptying the server socket. Datagrams that arrive are recorded in requests, and whatever
 * answer returns is sent back to the sender. The client's timeout callback only updates timeouts
 * and timed_out_at. Client timers are served inside run, so a test may change answer, requests or
 * the client's fields between calls without locking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"
#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "veva/px_keepalive_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The low byte must differ from 0x00, because a case in AcceptsOnlyMatchingReplies overwrites byte
// 23 of the reply with 0x00 and expects a mismatch.
constexpr uint64_t kServerTag = 0x1122334455667788ull;
constexpr uint16_t kClientTag = 0x0042;

struct Request {
    std::vector<uint8_t> bytes;
    // Taken after the datagram is read, so it can lag the sending but not precede it; lower bounds
    // on it stay valid on a slow machine.
    Clock::time_point at;
    // The sequence is big-endian at bytes 4 and 5: FF FF gives 65535. The datagram must hold at
    // least 6 bytes.
    uint16_t sequence() const { return static_cast<uint16_t>(bytes[4] << 8 | bytes[5]); }
};

// A keepalive server of the test's own on loopback, and the client's loop
// driven with bounded waits.
class KeepaliveClient : public ::testing::Test {
  protected:
    vel_event_loop* loop = nullptr;
    _vel_log* log = nullptr;
    vel_env env{};
    px_keepalive_client* client = nullptr;
    vel_socket_t server = VEL_SOCKET_INVALID;
    uint16_t server_port = 0;
    int timeouts = 0;
    Clock::time_point started;
    Clock::time_point timed_out_at;
    std::vector<Request> requests;
    // What the server answers; empty: silence.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer;

    void SetUp() override {
        ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
        log = vel_log_new();
        vel_log_set_all_thresholds(log, VEL_LOGLEVEL_NONE);
        env.log = log;
        env.event_loop = loop;
        vel_sockaddr any{}, bound{};
        // Port 0 lets the system pick a free port, so parallel test runs don't collide; the chosen
        // port is read back from the bound socket below.
        vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
        ASSERT_EQ(vel_socket_bind_datagram(&server, &any), VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_socket_get_name(server, &bound), VEL_ERR_SUCCESS);
        server_port = vel_sockaddr_port(&bound);
        client = px_keepalive_client_new(&env);
        ASSERT_NE(client, nullptr);
        px_keepalive_client_set_context(client, this);
        // A lambda without captures converts to a plain function pointer, so the fixture has to
        // come back through the client's context.
        px_keepalive_client_set_callback(client, [](px_keepalive_client* c) {
            auto* self = static_cast<KeepaliveClient*>(px_keepalive_client_get_context(c));
            ++self->timeouts;
            self->timed_out_at = Clock::now();
        });
    }

    void TearDown() override {
        // The client goes first because it was created on an env that points to the loop and the
        // log.
        px_keepalive_client_delete(client);
        vel_socket_close(&server);
        vel_event_loop_delete(loop);
        vel_log_delete(log);
    }

    px_keepalive_client_options options(int send_ms, int timeout_ms) {
        px_keepalive_client_options o;
        px_keepalive_client_options_init_defaults(&o);
        o.server_port = server_port;
        o.client_tag = kClientTag;
        o.server_tag = kServerTag;
        // Splits milliseconds into seconds and microseconds: 200 becomes {0, 200000} and 1000
        // becomes {1, 0}.
        o.send_period = vel_utime{send_ms / 1000, (send_ms % 1000) * 1000};
        o.receive_timeout = vel_utime{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        return o;
    }

    void start(int send_ms, int timeout_ms) {
        px_keepalive_client_options o = options(send_ms, timeout_ms);
        // Read before the client sets its timers, so an interval measured from here is never
        // shorter than the client's own.
        started = Clock::now();
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(px_keepalive_client_initialise(client, &o), VEL_ERR_SUCCESS);
    }

    // Runs the client's loop and the test server until done() or the limit.
    void run(
        milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until && !done()) {
            // Limits how long an idle loop may block to about 2 ms, so the server side gets its
            // turn and done() is checked often.
            vel_utime wait{0, 2000};
            vel_event_loop_process(loop, &wait, nullptr);
            vel_utime none{0, 0};
            // The zero wait makes this a poll that empties the queue before the client's loop runs
            // again.
            while (vel_socket_wait_for_read(server, &none) == VEL_ERR_SUCCESS) {
                Request r;
                r.bytes.resize(1500);
                // Passed as the buffer's capacity and returned as the datagram's length, to which
                // the buffer is cut below.
                size_t len = r.bytes.size();
                vel_sockaddr from{};
                if (vel_socket_recvfrom(server, r.bytes.data(), &len, &from) != VEL_ERR_SUCCESS) {
                    break;
                }
                r.bytes.resize(len);
                r.at = Clock::now();
                requests.push_back(r);
                if (answer) {
                    std::vector<uint8_t> reply = answer(r.bytes);
                    size_t n = reply.size();
                    // An empty reply sends nothing, so answer can also stay silent for single
                    // requests.
                    if (n != 0) {
                        EXPECT_EQ(vel_socket_sendto(server, reply.data(), &n, &from),
                                  VEL_ERR_SUCCESS);
                    }
                }
            }
        }
    }

    static std::vector<uint8_t> proper_reply(const std::vector<uint8_t>& req) {
        std::vector<uint8_t> out(PX_KEEPALIVE_MESSAGE_SIZE);
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(px_keepalive_message_make_reply(req.data(), req.size(), kServerTag, out.data(),
                                                  out.size()),
                  VEL_ERR_SUCCESS);
        return out;
    }
};

long ms_between(Clock::time_point a, Clock::time_point b) {
    // The cast drops fractions: 59.9 ms counts as 59, one reason the lower bounds below leave some
    // slack.
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(b - a).count());
}

}  // namespace

TEST_F(KeepaliveClient, DefaultsAreThreeAndTenSeconds) {
    px_keepalive_client_options o;
    ASSERT_EQ(px_keepalive_client_options_init_defaults(&o), &o);
    EXPECT_EQ(o.server_port, 0);
    EXPECT_EQ(o.version, 0x0102);
    EXPECT_EQ(o.opcode, 0x8001);
    EXPECT_EQ(o.send_period.seconds, 3);
    EXPECT_EQ(o.send_period.microseconds, 0);
    EXPECT_EQ(o.receive_timeout.seconds, 10);
    EXPECT_EQ(px_keepalive_client_options_init_defaults(nullptr), nullptr);
}

TEST_F(KeepaliveClient, RefusesOptionsItCannotRunWith) {
    EXPECT_EQ(px_keepalive_client_initialise(client, nullptr), VEL_ERR_INVALIDPARAMETER);
    // Each case starts from good options and spoils one field, so a refusal can only come from
    // that field.
    px_keepalive_client_options o = options(100, 1000);
    o.server_port = 0;
    EXPECT_EQ(px_keepalive_client_initialise(client, &o), VEL_ERR_INVALIDDATA);
    o = options(100, 1000);
    o.send_period = vel_utime{0, 0};
    EXPECT_EQ(px_keepalive_client_initialise(client, &o), VEL_ERR_INVALIDDATA);
    o = options(100, 1000);
    o.receive_timeout = vel_utime{0, 0};
    EXPECT_EQ(px_keepalive_client_initialise(client, &o), VEL_ERR_INVALIDDATA);
    o = options(100, 1000);
    // Zero seconds with 500000 microseconds is half a second: the timeout counts as zero only when
    // both parts are. It also shows that earlier refusals don't spoil the client.
    o.receive_timeout = vel_utime{0, 500000};
    EXPECT_EQ(px_keepalive_client_initialise(client, &o), VEL_ERR_SUCCESS);
}

TEST_F(KeepaliveClient, FirstRequestComesOneDefaultPeriodAfterStart) {
    px_keepalive_client_options o;
    px_keepalive_client_options_init_defaults(&o);
    o.server_port = server_port;
    started = Clock::now();
    ASSERT_EQ(px_keepalive_client_initialise(client, &o), VEL_ERR_SUCCESS);
    // Stops at the first request, so one sent immediately on start would fail the 2990 ms bound.
    run(milliseconds(4500), [&] { return !requests.empty(); });
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(ms_between(started, requests[0].at), 2990);
    EXPECT_LT(ms_between(started, requests[0].at), 4000);
    EXPECT_EQ(timeouts, 0);
}

// The default 3 s / 10 s schedule, scaled down by 50.
TEST_F(KeepaliveClient, SilentServerSeesRequestsEveryPeriodThenTheTimeout) {
    // Requests are due at 60, 120 and 180 ms, which puts three of them before the timeout at 200
    // ms.
    start(60, 200);
    run(milliseconds(2000), [&] { return timeouts != 0; });
    ASSERT_EQ(timeouts, 1);
    long timeout_ms = ms_between(started, timed_out_at);
    EXPECT_GE(timeout_ms, 200);
    EXPECT_LT(timeout_ms, 1000);  // generous: the loop may be slow under load
    ASSERT_GE(requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The bounds are 58, 118 and 178 ms after the start, and the sequence numbers begin at 1.
        EXPECT_GE(ms_between(started, requests[i].at), static_cast<long>(60 * (i + 1)) - 2) << i;
        EXPECT_EQ(requests[i].sequence(), i + 1);
    }
    px_keepalive_message m{};
    ASSERT_EQ(px_keepalive_message_read(requests[0].bytes.data(), requests[0].bytes.size(), &m),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(requests[0].bytes.size(), 24u);
    EXPECT_EQ(m.version, 0x0102);
    EXPECT_EQ(m.opcode, 0x8001);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.client_tag, kClientTag);
    EXPECT_EQ(m.server_tag, kServerTag);

    // Reported once; the requests go on.
    size_t before = requests.size();
    // Long enough for about five more periods and for a second timeout, if one were armed.
    run(milliseconds(300));
    EXPECT_EQ(timeouts, 1);
    EXPECT_GT(requests.size(), before);
}

TEST_F(KeepaliveClient, AnsweringServerKeepsTheClientAlive) {
    answer = proper_reply;
    start(30, 200);
    // More than three timeout lengths. About 23 requests fit at 30 ms each; asking for 10 allows
    // for a loaded machine.
    run(milliseconds(700));
    EXPECT_EQ(timeouts, 0);
    EXPECT_GE(requests.size(), 10u);
}

TEST_F(KeepaliveClient, AcceptsOnlyMatchingReplies) {
    // Each case overwrites one byte of a proper reply. A newer version passes and an older one
    // doesn't; the sequence isn't compared, since 0xEE would be a low byte of 238 while a run
    // sends only some twenty requests.
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        bool keeps_alive;
    } cases[] = {
        {"proper reply", 0, 0x01, true},       {"version 0x0101", 1, 0x01, false},
        {"version 0x0103", 1, 0x03, true},     {"status 0", 9, 0x00, false},
        {"other client tag", 11, 0x43, false}, {"other server tag", 23, 0x00, false},
        {"other opcode", 7, 0x02, false},      {"other sequence", 5, 0xEE, true},
    };
    for (const Case& c : cases) {
        // Ends the previous case's session before start initialises the client again; in the first
        // round it runs on a client not yet initialised.
        px_keepalive_client_terminate(client);
        timeouts = 0;
        requests.clear();
        answer = [&c](const std::vector<uint8_t>& req) {
            std::vector<uint8_t> r = proper_reply(req);
            r[c.at] = c.value;
            return r;
        };
        start(20, 150);
        // Three timeout lengths, so a rejected reply has time to show as a timeout.
        run(milliseconds(450), [&] { return timeouts != 0; });
        EXPECT_EQ(timeouts == 0, c.keeps_alive) << c.name;
    }
}

TEST_F(KeepaliveClient, RepliesAfterTheTimeoutReArmNothing) {
    start(20, 60);
    run(milliseconds(1000), [&] { return timeouts != 0; });
    ASSERT_EQ(timeouts, 1);
    answer = proper_reply;
    run(milliseconds(200));
    EXPECT_EQ(timeouts, 1);
    // Looks into the client itself: a late reply must not create a new receive timer.
    EXPECT_EQ(client->receive_timer, nullptr);
}

TEST_F(KeepaliveClient, SequenceSkipsZeroAfterWrapping) {
    start(20, 1000);
    // Set between start and run, when no timer can fire, so the first request carries 65535. The
    // next one is 1, not 0.
    client->sequence = 65535;
    run(milliseconds(1000), [&] { return requests.size() >= 2; });
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].sequence(), 65535);
    EXPECT_EQ(requests[1].sequence(), 1);
}

TEST_F(KeepaliveClient, TerminateStopsEverything) {
    start(20, 60);
    px_keepalive_client_terminate(client);
    EXPECT_EQ(client->socket, VEL_SOCKET_INVALID);
    // Would cover seven send periods and two timeouts if a timer had survived.
    run(milliseconds(150));
    EXPECT_EQ(timeouts, 0);
    EXPECT_TRUE(requests.empty());
}
