// The PGCP2 client against a scripted service: a UDP socket of the test on
// 127.0.0.1 that reads what the client sends and answers with datagrams
// written from the wire layout (test_support/pgcp2/ts_pgcp2_service.h). The client runs with short intervals
// so that its timeouts pass within a test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/lib_pgcp2/pgcp2_client2.h"
#include "libs/lib_pgcp2/pgcp2_heap.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "platform/vel_wire.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/pgcp2/ts_pgcp2_service.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using vek_test::Bytes;
using vek_test::be16;
using vek_test::hex;

constexpr uint16_t kVersion = 0x1400;

using Datagram = vek_test::Pgcp2Datagram;

Bytes from_service(uint16_t seqnum, uint16_t opcode, uint16_t status, const Bytes& body = {}) {
    return vek_test::pgcp2_from_service(seqnum, opcode, status, body);
}

// What the owner heard, in order.
struct Heard {
    // A bit set: one event can carry several flags, as when a silent service gives STATE_CHANGED
    // and SERVER_SILENT together. Compare with equality to prove that nothing else was reported,
    // or use heard() to look for a single bit.
    pgcp2_client2_event_flags_t flags;
    // Read inside the callback, so it shows whether the client had already moved to its new state
    // when it told the owner.
    int state;  // the client's state when it heard
    int request;  // the slot's index, -1 for none
    vel_error_t error;
    uint16_t opcode;  // of the message, 0xFFFF for none
};

// Splits milliseconds into seconds and microseconds: 1200 gives {1, 200000}, since 1200 / 1000 is
// 1 and the remaining 200 is multiplied by 1000.
vel_utime ms(long n) { return vel_utime{n / 1000, static_cast<int32_t>(n % 1000) * 1000}; }

// A Connect body as the settings application writes it: a root array16 holding the API code.
vel_error_t write_connect_body(pgcp2_client2*, pgcp2_message* message) {
    // One entry of value 2 goes out as 00 01 00 02, a count and then the value. With the 20-byte
    // head that makes the 24-byte Connect the first test compares.
    const uint16_t api = 2;
    return pgcp2_heap_write_array16(message, 1, &api, nullptr);
}

class Pgcp2Client2 : public ::testing::Test {
  protected:
    // The tests rely on how these times compare. Keepalives (200 ms) come several times within the
    // receive timeout (1200 ms), and a request expires (600 ms) before silence would drop the
    // whole link. Tests that measure time repeat these numbers less a small margin, so a change
    // here must be carried into them.
    void SetUp() override {
        config_.connect_request = write_connect_body;
        config_.version = kVersion;
        config_.connect_retry_interval = ms(300);
        config_.reconnect_interval = ms(400);
        config_.keepalive_interval = ms(200);
        config_.receive_timeout = ms(1200);
        config_.request_timeout = ms(600);
    }
    void TearDown() override {
        // The client goes before the socket it was given, so the descriptor is still open while
        // the client lets go of it. The environment and the log outlive both, because members are
        // destroyed only after TearDown.
        pgcp2_client2_delete(client_);
        vel_socket_close(&socket_);
    }

    // A client on a socket connected to the service, polled unless asked.
    void start(bool event_loop = false, const vel_sockaddr* server = nullptr) {
        client_ = pgcp2_client2_new(env_.env(), event_loop, PGCP2_HEAD_TYPE_2, true);
        ASSERT_NE(client_, nullptr);
        // Context and callback are set before pgcp2_client2_initialise, because that call already
        // sends the Connect and may change the state; on_event needs the context to find the
        // fixture.
        pgcp2_client2_set_context(client_, this);
        pgcp2_client2_set_event_cb(client_, on_event);
        if (server == nullptr) {
            // A connected UDP socket takes datagrams from this one peer only, and on Linux it
            // reports a closed peer port as a refused connection. The tests with go_away() depend
            // on that.
            const vel_sockaddr to = service_.address();
            ASSERT_EQ(vel_socket_connect_datagram(&socket_, &to), VEL_ERR_SUCCESS);
        } else {
            // With a server address given, the socket stays unconnected and only bound, port 0
            // letting the system pick a free one. The kernel then passes on datagrams from other
            // sources too, so the client's own check of the sender comes into play.
            vel_sockaddr any{};
            vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
            ASSERT_EQ(vel_socket_bind_datagram(&socket_, &any), VEL_ERR_SUCCESS);
        }
        ASSERT_EQ(pgcp2_client2_initialise(client_, nullptr, socket_, server, &config_),
                  VEL_ERR_SUCCESS);
    }

    // Connected: the Connect answered, the first keepalive read.
    void connect() {
        // Returns once the state is Connected and takes nothing further from the service, so a
        // keepalive may still be queued there. Later steps therefore ask for their datagram by
        // opcode instead of taking the next one.
        std::optional<Datagram> c = service_.next_with(PGCP2_OPCODE_CONNECT);
        ASSERT_TRUE(c);
        service_.reply(*c, PGCP2_STATUS_RESPONSE);
        ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTED; }));
        // Forgets the state change of the handshake, so that a test can count its own events from
        // index 0.
        heard_.clear();
    }

    static void on_event(pgcp2_client2* client, const pgcp2_client2_event* e) {
        auto* self = static_cast<Pgcp2Client2*>(pgcp2_client2_get_context(client));
        // Keeps plain values instead of the event's pointers, so a test can examine them after the
        // callback has returned, whatever happens to the request and message by then.
        self->heard_.push_back(
            {e->flags, pgcp2_client2_get_state(client),
             e->request != nullptr ? static_cast<int>(pgcp2_client2_request_get_index(e->request))
                                   : -1,
             e->error,
             e->message != nullptr ? pgcp2_head_get_opcode(pgcp2_message_get_const_head(e->message))
                                   : static_cast<uint16_t>(0xFFFF)});
    }

    // One pass as the watcher and the main thread make it: wait for the
    // socket or the next action time (at most 10 ms), then process.
    void pass() {
        if (!client_uses_loop_) {
            vel_utime wait = ms(10);
            vel_utime next{};
            ASSERT_EQ(pgcp2_client2_get_next_action_time(client_, &next), VEL_ERR_SUCCESS);
            vel_utime now{};
            vel_utime_get_for_timing(&now);
            if (!vel_utime_is_zero(next)) {
                // An action time already past gives a wait of zero, one 3 ms ahead gives 3 ms, and
                // one 50 ms ahead leaves the 10 ms cap. A zero action time means that nothing is
                // scheduled and also leaves the cap.
                vel_utime left = vel_utime_lt(now, next) ? vel_utime_sub(next, now) : vel_utime{};
                if (vel_utime_lt(left, wait)) {
                    wait = left;
                }
            }
            (void)vel_socket_wait_for_read(socket_, &wait);
            // Runs whether or not the wait saw a datagram, because retries, keepalives and
            // timeouts fall due without one.
            ASSERT_EQ(pgcp2_client2_process(client_, nullptr), VEL_ERR_SUCCESS);
        } else {
            // Here the client's timers and socket callbacks do the work from within the loop, so
            // pgcp2_client2_process is not called.
            const vel_utime wait = ms(10);
            ASSERT_EQ(vel_event_loop_process(env_.loop(), &wait, nullptr), VEL_ERR_SUCCESS);
        }
    }
    bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
        return vek_test::step_until([&] { pass(); }, cond, limit);
    }
    // The next datagram of that opcode, the client running meanwhile.
    std::optional<Datagram> await(uint16_t opcode, std::chrono::milliseconds limit = 2000ms) {
        // The client moves only inside pass(), so the service is read with a zero wait between
        // passes; a blocking read would hold up the client it waits for. Datagrams of other
        // opcodes met on the way are discarded.
        std::optional<Datagram> got;
        run_until(
            [&] {
                while (std::optional<Datagram> d = service_.next(0ms)) {
                    if (d->opcode() == opcode) {
                        got = d;
                        return true;
                    }
                }
                return false;
            },
            limit);
        // Empty when the limit passed, which is why the result of run_until is not needed.
        return got;
    }
    // Runs for a while, for what must not happen in it.
    void run_for(std::chrono::milliseconds time) { run_until([] { return false; }, time); }

    int state() const { return pgcp2_client2_get_state(client_); }
    // True when at least one recorded event has a bit in common with the flag, whatever else that
    // event reports.
    bool heard(pgcp2_client2_event_flags_t flag) const {
        for (const Heard& h : heard_) {
            if ((h.flags & flag) != 0) {
                return true;
            }
        }
        return false;
    }

    // A request of opcode 0x0110 with an empty body, sent.
    pgcp2_client2_request* send_request(uint16_t opcode = 0x0110) {
        pgcp2_client2_request* r = nullptr;
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns one. The null check below does their job of stopping early.
        EXPECT_EQ(pgcp2_client2_allocate_request(client_, &r), VEL_ERR_SUCCESS);
        if (r == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(pgcp2_message_init_request(pgcp2_client2_request_get_message(r), kVersion,
                                             opcode),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(pgcp2_client2_request_send(r), VEL_ERR_SUCCESS);
        return r;
    }

    // Declared before env_, which takes its log: members are built in this order and destroyed in
    // reverse, so the log exists as long as the environment does.
    vek_test::LogCapture capture_;
    vek_test::LoopEnv env_{capture_.log()};
    vek_test::Pgcp2Service service_;
    pgcp2_client2_config config_{};
    pgcp2_client2* client_ = nullptr;
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    // Tells pass() which way to drive the client. It must agree with the event_loop argument of
    // start(), which does not set it.
    bool client_uses_loop_ = false;
    std::vector<Heard> heard_;
};

TEST_F(Pgcp2Client2, SendsConnectAtOnceAndOnItsResponseIsConnectedAndKeepsAlive) {
    start();
    // Read without a single pass(), so the Connect must have been sent by pgcp2_client2_initialise
    // itself.
    std::optional<Datagram> connect = service_.next();
    ASSERT_TRUE(connect);
    vel_sockaddr local{};
    ASSERT_EQ(vel_socket_get_name(socket_, &local), VEL_ERR_SUCCESS);
    const uint16_t port = vel_sockaddr_port(&local);
    // The size field counts the head as well: five 16-bit fields, a 2-byte process id and an
    // 8-byte device id make 20 bytes, and the body adds 4.
    EXPECT_EQ(connect->bytes, hex({"14 00",                    // version 0x1400
                                   "00 18",                    // size 24
                                   "00 01",                    // seqnum 1
                                   "00 01",                    // opcode Connect
                                   "00 00",                    // status request
                                   ""}) + be16({port}) +       // process id: the local port
                                  hex({"00 00 00 00 00 00 00 00",  // device id 0
                                       "00 01 00 02"}));          // array16 {2}: the API code
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_CONNECTING);

    service_.reply(*connect, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTED; }));
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].flags, PGCP2_CLIENT2_EVENT_STATE_CHANGED);
    EXPECT_EQ(heard_[0].opcode, PGCP2_OPCODE_CONNECT);

    // The first keepalive at once, then one per interval, while nothing else comes.
    std::optional<Datagram> first = service_.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode(), PGCP2_OPCODE_NULL);
    // The Connect took number 1, so the keepalive has 2: both draw on the same counter.
    EXPECT_EQ(first->seqnum(), 2);
    // 500 ms covers two keepalive intervals of 200 ms yet stays well below the receive timeout of
    // 1200 ms, so the unanswered client is still connected. The keepalive is then already queued,
    // and a zero wait finds it.
    run_until([] { return false; }, 500ms);
    std::optional<Datagram> second = service_.next(0ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->opcode(), PGCP2_OPCODE_NULL);

    vel_utime next{};
    vel_utime now{};
    ASSERT_EQ(pgcp2_client2_process(client_, &next), VEL_ERR_SUCCESS);
    vel_utime_get_for_timing(&now);
    // The clock is read after the call, so the time spent in between can only loosen the bound,
    // never make it fail by itself.
    EXPECT_FALSE(vel_utime_lt(vel_utime_add(now, config_.keepalive_interval), next))
        << "the next action lies beyond the keepalive interval";
}

TEST_F(Pgcp2Client2, SequenceNumbersSkipZeroAndWrapToOne) {
    start();
    connect();
    pgcp2_client2_request* r = nullptr;
    ASSERT_EQ(pgcp2_client2_allocate_request(client_, &r), VEL_ERR_SUCCESS);
    pgcp2_message* m = pgcp2_client2_request_get_message(r);
    ASSERT_EQ(pgcp2_message_init_request(m, kVersion, 0x0111), VEL_ERR_SUCCESS);
    // Sends one request over and over to push the counter up to 0xFFFE. No pass() runs in between,
    // so no keepalive takes a number and no timeout is handled. Emptying the service's socket once
    // every 256 numbers keeps its receive queue from filling up.
    while (pgcp2_client2_get_last_seqnum(client_) != 0xFFFE) {
        ASSERT_EQ(pgcp2_client2_request_send(r), VEL_ERR_SUCCESS);
        if ((pgcp2_client2_get_last_seqnum(client_) & 0xFF) == 0) {
            service_.drain();
        }
    }
    service_.drain();
    // The first of these two sends takes 0xFFFF and the second 0x0001, passing over 0. Both use
    // the same request, which afterwards is waiting for the later number.
    ASSERT_EQ(pgcp2_client2_request_send(r), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_client2_request_send(r), VEL_ERR_SUCCESS);
    std::optional<Datagram> last = service_.next_with(0x0111);
    std::optional<Datagram> wrapped = service_.next_with(0x0111);
    ASSERT_TRUE(last && wrapped);
    EXPECT_EQ(last->seqnum(), 0xFFFF);
    EXPECT_EQ(wrapped->seqnum(), 0x0001);

    // The reply to the number after the wrap completes the request.
    service_.reply(*wrapped, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return heard(PGCP2_CLIENT2_EVENT_RESPONSE); }));
    EXPECT_EQ(pgcp2_client2_num_requests_pending(client_), 0u);
}

TEST_F(Pgcp2Client2, DropsEventsWhileConnectingAndIgnoresARepeatedConnectReply) {
    start();
    std::optional<Datagram> connect = service_.next();
    ASSERT_TRUE(connect);
    service_.send(from_service(0, 0x0100, PGCP2_STATUS_EVENT));
    // 100 ms is well inside the 300 ms Connect retry, so the state must still be Connecting unless
    // the event itself disturbed it.
    run_for(100ms);
    EXPECT_FALSE(heard(PGCP2_CLIENT2_EVENT_EVENT));
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_CONNECTING);

    service_.reply(*connect, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTED; }));
    service_.send(from_service(1, 0x0102, PGCP2_STATUS_EVENT));
    ASSERT_TRUE(run_until([&] { return heard(PGCP2_CLIENT2_EVENT_EVENT); }));
    EXPECT_EQ(heard_.back().opcode, 0x0102);

    heard_.clear();
    service_.reply(*connect, PGCP2_STATUS_RESPONSE);
    // Waiting for the log line proves that the repeated reply was read and matched to nothing; a
    // fixed delay could also pass if it had never arrived. Its number is 1, that of the Connect
    // already answered.
    ASSERT_TRUE(run_until(
        [&] { return capture_.has("No active request for message with seqnum 0x0001"); }));
    EXPECT_TRUE(heard_.empty());
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_CONNECTED);
}

TEST_F(Pgcp2Client2, WithoutAnswerRetriesDisconnectThenConnectAndARefusalWaitsTheSame) {
    start();
    ASSERT_TRUE(service_.next_with(PGCP2_OPCODE_CONNECT));
    const auto sent = std::chrono::steady_clock::now();
    std::optional<Datagram> disconnect;
    // Polls with a zero wait, since the client has to keep running for its 300 ms retry time to
    // pass.
    ASSERT_TRUE(run_until([&] {
        disconnect = service_.next(0ms);
        return disconnect.has_value();
    }));
    EXPECT_EQ(disconnect->opcode(), PGCP2_OPCODE_DISCONNECT);
    // The clock started only after the service had read the Connect, slightly later than the
    // client's own timer, so the bound is 10 ms under the interval. The 390, 590 and 1190 ms
    // bounds in the other tests leave the same margin.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 290ms);
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_DISCONNECTED);

    std::optional<Datagram> again;
    ASSERT_TRUE(run_until([&] {
        again = service_.next(0ms);
        return again.has_value();
    }));
    EXPECT_EQ(again->opcode(), PGCP2_OPCODE_CONNECT);

    // A Connect the service refuses (wrong API) waits the reconnect interval too.
    service_.reply(*again, 0x100);
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_DISCONNECTED; }));
    const auto refused = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTING; }));
    EXPECT_GE(std::chrono::steady_clock::now() - refused, 390ms);
    EXPECT_TRUE(service_.next_with(PGCP2_OPCODE_CONNECT));
}

TEST_F(Pgcp2Client2, MatchesAResponseToItsRequestAndRefusesRequestsUnlessConnected) {
    start();
    pgcp2_client2_request* r = nullptr;
    ASSERT_EQ(pgcp2_client2_allocate_request(client_, &r), VEL_ERR_SUCCESS);
    pgcp2_message* m = pgcp2_client2_request_get_message(r);
    // Connecting: nothing goes out, whatever the opcode.
    ASSERT_EQ(pgcp2_message_init_request(m, kVersion, 0x0110), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_client2_request_send(r), VEL_ERR_NOTCONN);
    // The refused send left r allocated, and it occupies the only slot this client offers, hence
    // NOBUFS. Cancelling r is what frees the slot for the requests further down.
    pgcp2_client2_request* second = nullptr;
    EXPECT_EQ(pgcp2_client2_allocate_request(client_, &second), VEL_ERR_NOBUFS);
    pgcp2_client2_request_cancel(r);
    std::optional<Datagram> c = service_.next_with(PGCP2_OPCODE_CONNECT);
    ASSERT_TRUE(c);
    EXPECT_FALSE(service_.next(50ms));

    service_.reply(*c, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTED; }));
    heard_.clear();
    for (uint16_t opcode : {PGCP2_OPCODE_CONNECT, PGCP2_OPCODE_DISCONNECT}) {
        ASSERT_EQ(pgcp2_client2_allocate_request(client_, &r), VEL_ERR_SUCCESS);
        ASSERT_EQ(pgcp2_message_init_request(pgcp2_client2_request_get_message(r), kVersion, opcode),
                  VEL_ERR_SUCCESS);
        // The handshake opcodes belong to the client itself, so even a connected client refuses
        // them from its owner. The slot stays taken after the refusal, and without the cancel the
        // next allocation would fail.
        EXPECT_EQ(pgcp2_client2_request_send(r), VEL_ERR_INVALIDPARAMETER) << opcode;
        pgcp2_client2_request_cancel(r);
    }
    r = send_request();
    std::optional<Datagram> request = service_.next_with(0x0110);
    ASSERT_TRUE(request);
    // A reply with the wrong number matches nothing; the right one completes it.
    service_.send(from_service(static_cast<uint16_t>(request->seqnum() + 7), 0x0110, 1));
    service_.reply(*request, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return heard(PGCP2_CLIENT2_EVENT_RESPONSE); }));
    // Exactly one event, although two replies were sent: the one with its number raised by 7 came
    // first and produced nothing.
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].request, 0);
    EXPECT_EQ(heard_[0].opcode, 0x0110);
    EXPECT_EQ(pgcp2_client2_num_requests_pending(client_), 0u);
}

TEST_F(Pgcp2Client2, SkipsMalformedAndForeignDatagrams) {
    const vel_sockaddr server = service_.address();
    // The explicit address keeps the socket unconnected. On a connected one the kernel would drop
    // the foreign datagram before the client could judge it.
    start(false, &server);
    std::optional<Datagram> connect = service_.next();
    ASSERT_TRUE(connect);
    service_.reply(*connect, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTED; }));
    heard_.clear();

    // Keeps a request in flight, so that a bad datagram taken for its reply would show as a
    // RESPONSE event. All the cases must be over within its 600 ms timeout, or the valid reply at
    // the end would find nothing to complete.
    pgcp2_client2_request* r = send_request();
    std::optional<Datagram> request = service_.next_with(0x0110);
    ASSERT_TRUE(r && request);
    const Bytes reply = from_service(request->seqnum(), 0x0110, PGCP2_STATUS_RESPONSE, hex("00 00"));
    struct Case {
        const char* what;
        Bytes bytes;
        const char* logged;
    };
    // The size field still says 22 (head 20, body 2) while 23 bytes arrive, so only the comparison
    // of the two can reject it.
    Bytes longer = reply;
    longer.push_back(0);
    for (const Case& c : {Case{"shorter than the head", Bytes(reply.begin(), reply.begin() + 19),
                               "message too small for head (19 < 20)"},
                          Case{"longer than any message", Bytes(1500, 0x14),
                               "message larger than 1472 bytes"},
                          Case{"a byte past its size field", longer,
                               "invalid size in message (msg=22, recved=23)"}}) {
        service_.send(c.bytes);
        EXPECT_TRUE(run_until([&] { return capture_.has(c.logged); })) << c.what;
    }
    // The same reply from another port than the server's.
    vel_sockaddr client{};
    ASSERT_EQ(vel_socket_get_name(socket_, &client), VEL_ERR_SUCCESS);
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_sockaddr any{};
    vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
    ASSERT_EQ(vel_socket_bind_datagram(&s, &any), VEL_ERR_SUCCESS);
    size_t n = reply.size();
    ASSERT_EQ(vel_socket_sendto(s, reply.data(), &n, &client), VEL_ERR_SUCCESS);
    vel_socket_close(&s);
    EXPECT_TRUE(run_until([&] { return capture_.has("not from server"); }));
    EXPECT_FALSE(heard(PGCP2_CLIENT2_EVENT_RESPONSE));

    // The same bytes that were refused from another port now complete the request, so the sender
    // alone made the difference.
    service_.send(reply);
    EXPECT_TRUE(run_until([&] { return heard(PGCP2_CLIENT2_EVENT_RESPONSE); }));
}

// The service restarted: it answers "Not connected" (129) to everything. The
// client reconnects at once, instead of looking connected for the 30 s of its
// receive timeout while every request is dropped.
TEST_F(Pgcp2Client2, ANotConnectedReplyFailsTheRequestAndReconnectsAtOnce) {
    start();
    connect();
    send_request();
    std::optional<Datagram> request = service_.next_with(0x0110);
    ASSERT_TRUE(request);
    service_.reply(*request, PGCP2_STATUS_NOT_CONNECTED);
    ASSERT_TRUE(run_until([&] { return heard(PGCP2_CLIENT2_EVENT_STATE_CHANGED); }, 500ms));
    // The order matters as well as the count: the owner hears that its request failed before it
    // hears of the new state, and both events carry the same error.
    ASSERT_EQ(heard_.size(), 2u);
    EXPECT_EQ(heard_[0].flags, PGCP2_CLIENT2_EVENT_REQUEST_FAILED);
    EXPECT_EQ(heard_[0].request, 0);
    EXPECT_EQ(heard_[0].error, VEL_ERR_NOTCONN);
    EXPECT_EQ(heard_[1].flags, PGCP2_CLIENT2_EVENT_STATE_CHANGED);
    EXPECT_EQ(heard_[1].state, PELIX_CLIENT_STATE_CONNECTING);
    EXPECT_EQ(heard_[1].error, VEL_ERR_NOTCONN);
    EXPECT_EQ(pgcp2_client2_num_requests_pending(client_), 0u);

    // A Connect right away, well inside the reconnect interval.
    std::optional<Datagram> connect = service_.next_with(PGCP2_OPCODE_CONNECT, 100ms);
    ASSERT_TRUE(connect);
    service_.reply(*connect, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTED; }));
    send_request();
    EXPECT_TRUE(service_.next_with(0x0110));
}

// On Linux a service that went away shows as a refused socket. The request
// in flight fails with it, so the next one can go once the link is back.
TEST_F(Pgcp2Client2, ARefusedSocketFailsTheRequestInFlightAndReconnectsAfterTheInterval) {
    start();
    connect();
    send_request();
    ASSERT_TRUE(service_.next_with(0x0110));
    service_.go_away();
    // The service had already read the request, so it is a later send, the next keepalive within
    // 200 ms, that meets the closed port. This comes before the 600 ms request timeout, which is
    // why the request fails with CONNREFUSED and not TIMEDOUT.
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_DISCONNECTED; }));
    ASSERT_GE(heard_.size(), 2u);
    EXPECT_EQ(heard_[0].flags, PGCP2_CLIENT2_EVENT_REQUEST_FAILED);
    EXPECT_EQ(heard_[0].error, VEL_ERR_CONNREFUSED);
    EXPECT_EQ(heard_[1].state, PELIX_CLIENT_STATE_DISCONNECTED);
    EXPECT_EQ(heard_[1].error, VEL_ERR_CONNREFUSED);
    EXPECT_EQ(pgcp2_client2_num_requests_pending(client_), 0u);

    service_.come_back();
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTING; }));
    connect();
    send_request();
    EXPECT_TRUE(service_.next_with(0x0110));
}

// A lost reply (the service dropped it) releases its slot after the request
// timeout; a reply that comes later matches nothing.
TEST_F(Pgcp2Client2, ARequestWithoutReplyFailsAfterTheRequestTimeout) {
    start();
    connect();
    send_request();
    std::optional<Datagram> request = service_.next_with(0x0110);
    ASSERT_TRUE(request);
    const auto sent = std::chrono::steady_clock::now();
    // The service goes on answering keepalives.
    ASSERT_TRUE(run_until(
        [&] {
            // The request was taken from the queue above, so what is answered here is the later
            // traffic; the request alone stays without a reply.
            while (std::optional<Datagram> d = service_.next(0ms)) {
                service_.reply(*d, 49);
            }
            return heard(PGCP2_CLIENT2_EVENT_REQUEST_FAILED);
        },
        2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 590ms);
    EXPECT_EQ(heard_.back().error, VEL_ERR_TIMEDOUT);
    // A request that times out costs only its slot. The link stays up, and the send at the end of
    // the test shows that the slot can be used again.
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_CONNECTED);
    EXPECT_EQ(pgcp2_client2_num_requests_pending(client_), 0u);

    heard_.clear();
    char ignored[80];
    std::snprintf(ignored, sizeof ignored, "No active request for message with seqnum 0x%04x",
                  request->seqnum());
    service_.reply(*request, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return capture_.has(ignored); }));
    EXPECT_FALSE(heard(PGCP2_CLIENT2_EVENT_RESPONSE));
    EXPECT_NE(send_request(), nullptr);
}

TEST_F(Pgcp2Client2, ASilentServiceIsDroppedAfterTheReceiveTimeout) {
    start();
    connect();
    const auto connected = std::chrono::steady_clock::now();
    // Keepalives go out unanswered; a reply of status 129 would not count either.
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_DISCONNECTED; }, 3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 1190ms);
    ASSERT_FALSE(heard_.empty());
    // Equality, not a bit test: the loss of the link and its reason must arrive in one event.
    EXPECT_EQ(heard_.back().flags,
              PGCP2_CLIENT2_EVENT_STATE_CHANGED | PGCP2_CLIENT2_EVENT_SERVER_SILENT);
    EXPECT_EQ(heard_.back().error, VEL_ERR_TIMEDOUT);
    EXPECT_TRUE(capture_.has(VEL_LOGLEVEL_ERROR, "server has disappeared, disconnecting!"));
}

// A send that fails (here: to a broadcast address, which needs a socket
// option the client's socket lacks) is a refused connection: the client
// retries after the reconnect interval instead of entering a final error in
// which a poller would wake every 10 ms for ever.
TEST_F(Pgcp2Client2, AConnectThatCannotBeSentIsRetriedAfterTheReconnectInterval) {
    vel_sockaddr nowhere{};
    ASSERT_EQ(vel_sockaddr_init(&nowhere, VEL_AF_INET, "255.255.255.255", 9), VEL_ERR_SUCCESS);
    start(false, &nowhere);
    // Initialising still returned success, as start() asserts; the failed send shows only in the
    // state and in the scheduled retry.
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_DISCONNECTED);
    vel_utime next{};
    vel_utime now{};
    ASSERT_EQ(pgcp2_client2_get_next_action_time(client_, &next), VEL_ERR_SUCCESS);
    vel_utime_get_for_timing(&now);
    // More than 300 of the 400 ms must be left, which tells the reconnect interval from the
    // shorter Connect retry of 300 ms.
    EXPECT_TRUE(vel_utime_lt(vel_utime_add(now, ms(300)), next)) << "no reconnect interval";

    // The first line comes from initialising and the second from the retry, so a count of 2 shows
    // that the client tried again and came back to Disconnected.
    ASSERT_TRUE(run_until([&] { return capture_.count("error sending Connect") >= 2; }));
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_DISCONNECTED);
    EXPECT_TRUE(heard(PGCP2_CLIENT2_EVENT_STATE_CHANGED));
}

TEST_F(Pgcp2Client2, ARequestThatCannotBeSentDropsTheConnection) {
    start();
    connect();
    // The service goes away; the refusal of a first request waits on the
    // socket, and the next send reports it.
    service_.go_away();
    pgcp2_client2_request* first = send_request();
    const vel_utime bound{2, 0};
    // Waits until the refusal has reached the socket without running the client, which would
    // otherwise pick up the error first. The next send is then certain to meet it.
    ASSERT_EQ(vel_socket_wait_for_read(socket_, &bound), VEL_ERR_SUCCESS);
    pgcp2_client2_request_cancel(first);
    pgcp2_client2_request* r = nullptr;
    ASSERT_EQ(pgcp2_client2_allocate_request(client_, &r), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_message_init_request(pgcp2_client2_request_get_message(r), kVersion, 0x0111),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_client2_request_send(r), VEL_ERR_CONNREFUSED);
    pgcp2_client2_request_cancel(r);
    ASSERT_EQ(pgcp2_client2_process(client_, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_DISCONNECTED);
    // Only the change of state is heard: both requests were cancelled before the client was
    // processed, so there is none left to report as failed.
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].error, VEL_ERR_CONNREFUSED);
}

TEST_F(Pgcp2Client2, TheErrorStateReportsNoNextAction) {
    start();
    pgcp2_client2_to_error_state(client_, VEL_ERR_NOMEMORY);
    EXPECT_EQ(state(), PELIX_CLIENT_STATE_ERROR);
    EXPECT_EQ(pgcp2_client2_get_error(client_), VEL_ERR_NOMEMORY);
    // Starts nonzero, so that the zero checked below must have been written by the call.
    vel_utime next{1, 0};
    ASSERT_EQ(pgcp2_client2_process(client_, &next), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_utime_is_zero(next));
    EXPECT_EQ(pgcp2_client2_get_next_action_time(client_, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// The same cycle on the event loop's timers instead of polls.
TEST_F(Pgcp2Client2, OnTheEventLoopItConnectsKeepsAliveHandsOnEventsAndNoticesSilence) {
    // Set together with start(true), so that pass() runs the loop on which this client has its
    // timers.
    client_uses_loop_ = true;
    start(true);
    std::optional<Datagram> connect = service_.next();
    ASSERT_TRUE(connect);
    service_.reply(*connect, PGCP2_STATUS_RESPONSE);
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTED; }));
    ASSERT_TRUE(await(PGCP2_OPCODE_NULL, 1000ms));
    service_.send(from_service(0, 0x0100, PGCP2_STATUS_EVENT));
    ASSERT_TRUE(run_until([&] { return heard(PGCP2_CLIENT2_EVENT_EVENT); }));

    // Left unanswered, so the request timer must end it after 600 ms. The service sends nothing
    // more from here on, and the same silence then trips the 1200 ms receive timeout.
    send_request();
    ASSERT_TRUE(run_until([&] { return heard(PGCP2_CLIENT2_EVENT_REQUEST_FAILED); }, 2000ms));
    EXPECT_EQ(heard_.back().error, VEL_ERR_TIMEDOUT);

    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_DISCONNECTED; }, 3000ms));
    EXPECT_TRUE(heard(PGCP2_CLIENT2_EVENT_SERVER_SILENT));
    // The 400 ms reconnect timer has to fire as well: after a loss the client starts a new Connect
    // without any call from its owner.
    ASSERT_TRUE(run_until([&] { return state() == PELIX_CLIENT_STATE_CONNECTING; }, 2000ms));
}

}  // namespace
