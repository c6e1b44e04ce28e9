// The PGCP2 server on a real loopback socket, driven by its event loop, with
// clients that speak the wire format written out by hand here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "libs/lib_pgcp2/pgcp2_server.h"
#include "libs/lib_pgcp2/pgcp2_server_internal.h"
#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_wire.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_wait.h"

namespace {

constexpr uint16_t kVersion = 0x1400;

// Appends in big-endian order, the byte order of each 16-bit field on the wire.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    const vek_test::Bytes field = vek_test::be16({v});
    out.insert(out.end(), field.begin(), field.end());
}

// A reply too short for the field records a test failure and yields 0, so a truncated datagram is
// not read past its end.
uint16_t get16(const std::vector<uint8_t>& in, size_t at) {
    EXPECT_LE(at + 2, in.size());
    return at + 2 <= in.size() ? vel_load_be16(in.data() + at) : 0;
}

// A type-2 request from the wire layout: version, size, seqnum, opcode,
// status, process id, device id (8 bytes), body.
struct Datagram {
    // The defaults describe a valid Null request from process 0xC001, the same identity the
    // connect helpers use. A test therefore sets only the fields it cares about and still speaks
    // for the connected client.
    uint16_t opcode = 0;
    uint16_t seqnum = 1;
    uint16_t process_id = 0xC001;
    uint8_t device_last = 0;  // last byte of the device id
    uint16_t status = 0;
    uint16_t version = kVersion;
    std::vector<uint8_t> body;
    std::optional<uint16_t> size;  // the size field, when not the length

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        put16(out, version);
        // Without an override the field is the true length: 20 for an empty body, 24 for the
        // 4-byte Connect body. Setting size makes the field disagree with the bytes actually sent.
        put16(out, size.value_or(static_cast<uint16_t>(20 + body.size())));
        put16(out, seqnum);
        put16(out, opcode);
        put16(out, status);
        put16(out, process_id);
        // The device id is eight bytes, seven zeros and then device_last, which completes the
        // 20-byte head.
        for (int i = 0; i < 7; ++i) {
            out.push_back(0);
        }
        out.push_back(device_last);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

struct Reply {
    // The raw datagram is kept and fields are read at their wire offsets on demand, so tests can
    // also compare whole replies or read the version at offset 0.
    std::vector<uint8_t> bytes;
    uint16_t size() const { return get16(bytes, 2); }
    uint16_t seqnum() const { return get16(bytes, 4); }
    uint16_t opcode() const { return get16(bytes, 6); }
    uint16_t status() const { return get16(bytes, 8); }
};

// What the host application saw, and how it answers.
struct Host {
    // Plain values are copied out during the callback, so a test can look at them after the
    // event's request and client have gone or changed.
    struct Seen {
        pgcp2_server_event_type type;
        uint32_t slot;
        uint16_t request_size;
    };
    std::vector<Seen> seen;
    // Written into the reply to each Connect; a status other than Response makes the server refuse
    // the client.
    uint16_t connect_status = PGCP2_STATUS_RESPONSE;
    // When false, requests of connected clients get no reply. Requests from unknown senders are
    // still answered, which keeps the marker technique below working.
    bool answer_requests = true;

    size_t count(pgcp2_server_event_type type) const {
        size_t n = 0;
        for (const Seen& s : seen) {
            n += s.type == type ? 1 : 0;
        }
        return n;
    }

    // One callback serves each event type. It finds its Host through the server's context, so
    // start() must set the context before traffic arrives.
    static void on_event(pgcp2_server* server, pgcp2_server_event* event) {
        auto* host = static_cast<Host*>(pgcp2_server_get_context(server));
        // Some events carry no request, and requests from unknown senders carry no client; these
        // are recorded as size 0 and slot UINT32_MAX.
        uint16_t size = event->request != nullptr
                            ? pgcp2_head_get_size(pgcp2_message_get_const_head(event->request))
                            : 0;
        host->seen.push_back({event->type,
                              event->client != nullptr ? pgcp2_server_client_get_index(event->client)
                                                       : UINT32_MAX,
                              size});
        switch (event->type) {
            case PGCP2_SERVER_EVENT_CLIENT_CONNECTING:
                pgcp2_head_set_status(pgcp2_message_get_head(event->response), host->connect_status);
                break;
            case PGCP2_SERVER_EVENT_CLIENT_REQUEST:
                if (!host->answer_requests) {
                    // Clearing the response pointer tells the server to send nothing.
                    event->response = nullptr;
                }
                break;
            // Raised for requests the server could not tie to a connected client. Here they are
            // answered with status 129, which expect_no_reply_before_next depends on.
            case PGCP2_SERVER_EVENT_REQUEST:
                pgcp2_head_set_status(pgcp2_message_get_head(event->response),
                                      PGCP2_STATUS_NOT_CONNECTED);
                break;
            default:
                break;
        }
    }
};

// A datagram socket of the test on a loopback address.
struct Client {
    vel_socket_t socket = VEL_SOCKET_INVALID;
    // Port 0 lets the system pick a free port, so several clients can exist at once. The socket is
    // non-blocking because the test and the server share one thread: a blocking receive would keep
    // the event loop from running.
    explicit Client(const char* address = "127.0.0.1") {
        vel_sockaddr local{};
        EXPECT_EQ(vel_sockaddr_init(&local, VEL_AF_INET, address, 0), VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_socket_bind_datagram(&socket, &local), VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_socket_set_blocking(socket, 0), VEL_ERR_SUCCESS);
    }
    ~Client() { vel_socket_close(&socket); }
    std::optional<Reply> try_receive() {
        // Larger than the 1472-byte message limit, so a reply is not cut. Any receive failure,
        // including nothing waiting yet, gives an empty result.
        std::vector<uint8_t> buffer(2048);
        size_t length = buffer.size();
        if (vel_socket_recv(socket, buffer.data(), &length) != VEL_ERR_SUCCESS) {
            return std::nullopt;
        }
        // Trimmed to the received length, so that bytes.size() is the datagram's real size.
        buffer.resize(length);
        return Reply{buffer};
    }
};

// Each test gets its own environment, event loop and bound server socket from SetUp, but calls
// start() itself, so that it can first choose the head type, version range or keepalive. Server
// and clients run on the test's thread, and nothing is processed until a helper pumps the loop.
struct Pgcp2Server : ::testing::Test {
    vek_test::LogCapture log;
    vel_env* env = nullptr;
    pgcp2_server* server = nullptr;
    vel_socket_t server_socket = VEL_SOCKET_INVALID;
    vel_sockaddr server_address{};
    Host host;
    // Thirty seconds by default, long enough not to run out during a test. It is handed over in
    // start(), so a test that wants another value must set it before that.
    vel_utime keepalive{30, 0};

    void SetUp() override {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env), VEL_ERR_SUCCESS);
        // Routes the server's log lines into the capture, where tests can count them and check
        // their levels.
        env->log = log.log();
        vel_sockaddr any{};
        vel_sockaddr_init(&any, VEL_AF_INET, "127.0.0.1", 0);
        ASSERT_EQ(vel_socket_bind_datagram(&server_socket, &any), VEL_ERR_SUCCESS);
        // The socket was bound to port 0, so the port the system chose has to be read back before
        // clients can send to it.
        ASSERT_EQ(vel_socket_get_name(server_socket, &server_address), VEL_ERR_SUCCESS);
    }

    // A null version range leaves versions unchecked, as most tests want; the 16 given below is
    // the number of client slots.
    void start(uint16_t head_type = PGCP2_HEAD_TYPE_2,
               const pgcp2_version_range* versions = nullptr) {
        server = pgcp2_server_new(env, head_type, 16);
        ASSERT_NE(server, nullptr);
        pgcp2_server_set_context(server, &host);
        // Callbacks for the whole range of event types are installed before init, so that no event
        // can slip past the host's record.
        for (uint32_t t = 0; t < PGCP2_SERVER_EVENT_TYPE_COUNT; ++t) {
            pgcp2_server_set_event_cb(server, static_cast<pgcp2_server_event_type>(t),
                                      Host::on_event);
        }
        ASSERT_EQ(pgcp2_server_init(server, versions, server_socket, &keepalive), VEL_ERR_SUCCESS);
    }

    // The server goes first, since it uses both the socket and the environment's event loop; the
    // environment, which owns the loop, goes last.
    void TearDown() override {
        pgcp2_server_delete(server);
        vel_socket_close(&server_socket);
        vel_env_delete(env);
    }

    void send(Client& client, const std::vector<uint8_t>& bytes) {
        size_t length = bytes.size();
        ASSERT_EQ(vel_socket_sendto(client.socket, bytes.data(), &length, &server_address),
                  VEL_ERR_SUCCESS);
    }

    void pump_once() {
        // Waits at most 10 ms, enough to handle a timer that is already due without stalling the
        // test.
        vel_utime wait{0, 10000};
        vel_event_loop_process(env->event_loop, &wait, nullptr);
    }

    bool pump_until(const std::function<bool()>& done) {
        // Gives up after three seconds and returns false, so a missing reply becomes a test
        // failure instead of a hang.
        return vek_test::run_loop_until(env->event_loop, done, std::chrono::seconds(3));
    }

    // Runs the loop until the client has a reply.
    std::optional<Reply> exchange(Client& client, const std::vector<uint8_t>& bytes) {
        send(client, bytes);
        return await_reply(client);
    }

    std::optional<Reply> await_reply(Client& client) {
        std::optional<Reply> reply;
        // The condition itself does the receiving: each check tries the socket once and stores the
        // result in reply. On timeout reply stays empty.
        pump_until([&] { return (reply = client.try_receive()).has_value(); });
        return reply;
    }

    // A request that is always answered, sent after datagrams that must get
    // none: its reply coming first proves they got none.
    void expect_no_reply_before_next(Client& client, uint16_t marker_seqnum = 0x7777) {
        // The marker is a plain Null request, and its own sequence number tells its reply apart
        // from a late reply to an earlier datagram. It needs the host's callback for
        // PGCP2_SERVER_EVENT_REQUEST to be installed.
        Datagram marker;
        marker.seqnum = marker_seqnum;
        marker.process_id = 0xEEEE;  // holds no slot: the host answers 129
        std::optional<Reply> reply = exchange(client, marker.bytes());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->seqnum(), marker_seqnum);
        EXPECT_EQ(reply->status(), PGCP2_STATUS_NOT_CONNECTED);
    }

    static Datagram connect_request(uint16_t process_id = 0xC001) {
        Datagram c;
        c.opcode = PGCP2_OPCODE_CONNECT;
        c.process_id = process_id;
        // An array16 with one element of value 2, the same body as in the worked Connect example.
        c.body = {0x00, 0x01, 0x00, 0x02};
        return c;
    }

    // The status of the reply to a Connect (0xFFFF, and a failure, for none).
    uint16_t connect_status(Client& client, uint16_t process_id = 0xC001) {
        std::optional<Reply> reply = exchange(client, connect_request(process_id).bytes());
        EXPECT_TRUE(reply.has_value());
        return reply.has_value() ? reply->status() : 0xFFFF;
    }

    void connect(Client& client, uint16_t process_id = 0xC001) {
        ASSERT_EQ(connect_status(client, process_id), PGCP2_STATUS_RESPONSE);
    }

    // Reaches into the server's internal table, so slots can be inspected even when no client
    // holds them.
    pgcp2_server_client* slot(uint32_t index) { return &server->slots[index]; }

    // Reads the timing clock, the one the due times set and read by the two helpers below are
    // measured against.
    vel_utime now() {
        vel_utime t{};
        vel_utime_get_for_timing(&t);
        return t;
    }

    // Makes the slot's keepalive due `ago` in the past, so that it fires late.
    void make_keepalive_late(uint32_t index, vel_utime ago) {
        ASSERT_NE(slot(index)->keepalive_timer, nullptr);
        vel_utime due = vel_utime_sub(now(), ago);
        ASSERT_EQ(vel_timer_event_update_single(slot(index)->keepalive_timer, &due, nullptr),
                  VEL_ERR_SUCCESS);
    }

    // Returns -1 when the timer has no due time, which cannot pass for a freshly armed 30 seconds.
    double seconds_until_keepalive(uint32_t index) {
        const vel_utime* due = vel_timer_event_time(slot(index)->keepalive_timer);
        if (due == nullptr) {
            return -1;
        }
        vel_utime left = vel_utime_sub(*due, now());
        return static_cast<double>(left.seconds) + left.microseconds / 1e6;
    }
};

// --- Connect and disconnect --------------------------------------------------------------------

TEST_F(Pgcp2Server, AcceptsAConnectAndAnswersWithItsOwnIdentity) {
    start();
    pelix_instance_id me{};
    me.device_id.data[0] = 0xAB;
    me.instance = 0x0102;
    pgcp2_server_set_instance_id(server, &me);
    Client client;
    Datagram c = connect_request();
    // An unusual sequence number, so the match in the reply cannot come from a default.
    c.seqnum = 0x0042;
    std::optional<Reply> reply = exchange(client, c.bytes());
    ASSERT_TRUE(reply.has_value());
    const std::vector<uint8_t> expected = {
        0x14, 0x00,              // version copied
        0x00, 0x14,              // size: head only
        0x00, 0x42,              // seqnum of the request
        0x00, 0x01,              // opcode Connect
        0x00, 0x01,              // status Response
        0x01, 0x02,              // the server's instance number
        0xAB, 0, 0, 0, 0, 0, 0, 0,  // the server's device id
    };
    EXPECT_EQ(reply->bytes, expected);
    EXPECT_EQ(pgcp2_server_num_clients(server), 1u);
    EXPECT_EQ(pgcp2_server_client_get_state(slot(0)), PGCP2_SERVER_CLIENT_CONNECTED);
    EXPECT_EQ(pgcp2_server_client_get_client_id(slot(0))->instance, 0xC001);
    EXPECT_EQ(pgcp2_server_client_get_version(slot(0)), kVersion);
    // The tolerance of one second allows for the time that passes between arming the timer and
    // reading it.
    EXPECT_NEAR(seconds_until_keepalive(0), 30.0, 1.0);
    ASSERT_EQ(host.seen.size(), 1u);
    EXPECT_EQ(host.seen[0].type, PGCP2_SERVER_EVENT_CLIENT_CONNECTING);
}

// The second Connect carries the same identity and so finds the slot already held. The host is
// nevertheless asked again, and again for slot 0.
TEST_F(Pgcp2Server, AClientThatConnectsTwiceKeepsOneSlot) {
    start();
    Client client;
    connect(client);
    connect(client);
    EXPECT_EQ(pgcp2_server_num_clients(server), 1u);
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_CONNECTING), 2u);
    EXPECT_EQ(host.seen[1].slot, 0u);
}

TEST_F(Pgcp2Server, TheSeventeenthClientIsRefusedAndNoSlotChanges) {
    start();
    Client client;
    // All sixteen share one socket and differ only in process id: with type-2 heads the identity,
    // not the address, tells clients apart.
    for (uint16_t i = 0; i < 16; ++i) {
        connect(client, static_cast<uint16_t>(0x100 + i));
    }
    ASSERT_EQ(pgcp2_server_num_clients(server), 16u);
    // The server refuses by itself when the table is full. The host is not consulted, so its count
    // of connecting events stays at 16.
    EXPECT_EQ(connect_status(client, 0x200), PGCP2_STATUS_TOO_MANY_CLIENTS);
    EXPECT_EQ(pgcp2_server_num_clients(server), 16u);
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_CONNECTING), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(slot(i)->client_id.instance, 0x100 + i);
    }
}

TEST_F(Pgcp2Server, ARefusedConnectSendsTheRefusalAndHoldsNoSlot) {
    start();
    // The host's status goes out in the reply as it stands, here one outside the list of protocol
    // statuses.
    host.connect_status = 0x100;
    Client client;
    EXPECT_EQ(connect_status(client), 0x100);
    EXPECT_EQ(pgcp2_server_num_clients(server), 0u);
    EXPECT_EQ(slot(0)->keepalive_timer, nullptr);
    // The host never accepted it, so it hears nothing more.
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING), 0u);
}

TEST_F(Pgcp2Server, ARefusedReconnectOnAHeldSlotTellsTheHostAndLeavesNoTimer) {
    start();
    Client client;
    connect(client);
    ASSERT_NE(slot(0)->keepalive_timer, nullptr);
    // The client already holds slot 0 when the host changes its mind, so this refusal must undo an
    // accepted connection, its timer included.
    host.connect_status = 0x100;
    EXPECT_EQ(connect_status(client), 0x100);
    EXPECT_EQ(pgcp2_server_num_clients(server), 0u);
    EXPECT_EQ(slot(0)->state, PGCP2_SERVER_CLIENT_INACTIVE);
    EXPECT_EQ(slot(0)->keepalive_timer, nullptr);
    // The host, which had accepted the slot, is told it is gone.
    ASSERT_EQ(host.seen.size(), 3u);
    EXPECT_EQ(host.seen[2].type, PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING);
    EXPECT_EQ(host.seen[2].slot, 0u);
    // A later request from it is one from nobody.
    expect_no_reply_before_next(client);
}

TEST_F(Pgcp2Server, DisconnectAnswersAndFreesTheSlot) {
    start();
    Client client;
    connect(client);
    // The default process id matches the one connect() used, which is how the server finds the
    // slot to free.
    Datagram d;
    d.opcode = PGCP2_OPCODE_DISCONNECT;
    d.seqnum = 9;
    std::optional<Reply> reply = exchange(client, d.bytes());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status(), PGCP2_STATUS_RESPONSE);
    EXPECT_EQ(reply->seqnum(), 9);
    EXPECT_EQ(pgcp2_server_num_clients(server), 0u);
    EXPECT_EQ(slot(0)->keepalive_timer, nullptr);
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING), 1u);
}

TEST_F(Pgcp2Server, ADisconnectFromAClientWithoutASlotGetsNoReply) {
    start();
    Client client;
    Datagram d;
    d.opcode = PGCP2_OPCODE_DISCONNECT;
    send(client, d.bytes());
    // The marker's reply arrives first, so the Disconnect from an unknown client was dropped
    // silently and did not reach the host either.
    expect_no_reply_before_next(client);
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_DISCONNECTING), 0u);
}

TEST_F(Pgcp2Server, TypeOneHeadsFindClientsByAddress) {
    start(PGCP2_HEAD_TYPE_1);
    Client a;
    Client b;
    // Builds the 10-byte head by hand, because Datagram writes only the type-2 layout. It has no
    // process or device id, leaving the sender's address as the only way to tell clients apart.
    auto head1 = [](uint16_t opcode, uint16_t seqnum) {
        std::vector<uint8_t> out;
        put16(out, kVersion);
        put16(out, 10);
        put16(out, seqnum);
        put16(out, opcode);
        put16(out, 0);
        return out;
    };
    ASSERT_TRUE(exchange(a, head1(PGCP2_OPCODE_CONNECT, 1)).has_value());
    ASSERT_TRUE(exchange(b, head1(PGCP2_OPCODE_CONNECT, 1)).has_value());
    EXPECT_EQ(pgcp2_server_num_clients(server), 2u);
    // Both clients send identical heads apart from sequence number and opcode, so slot 1 in the
    // host's record can only come from b's address.
    std::optional<Reply> reply = exchange(b, head1(PGCP2_OPCODE_NULL, 2));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes.size(), 10u);
    EXPECT_EQ(host.seen.back().type, PGCP2_SERVER_EVENT_CLIENT_REQUEST);
    EXPECT_EQ(host.seen.back().slot, 1u);
    ASSERT_TRUE(exchange(a, head1(PGCP2_OPCODE_DISCONNECT, 3)).has_value());
    // Disconnecting a frees its own slot and leaves b connected, although the datagram names no
    // client.
    EXPECT_EQ(slot(0)->state, PGCP2_SERVER_CLIENT_INACTIVE);
    EXPECT_EQ(slot(1)->state, PGCP2_SERVER_CLIENT_CONNECTED);
}

// --- Malformed datagrams -----------------------------------------------------------------------

TEST_F(Pgcp2Server, AcceptsAFullSizeDatagram) {
    start();
    Client client;
    connect(client);
    Datagram full;
    // 1452 bytes of body and 20 of head make exactly 1472, the largest message allowed.
    full.body.assign(1452, 0);
    std::optional<Reply> reply = exchange(client, full.bytes());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status(), PGCP2_STATUS_RESPONSE);
    EXPECT_EQ(host.seen.back().type, PGCP2_SERVER_EVENT_CLIENT_REQUEST);
    EXPECT_EQ(host.seen.back().request_size, 1472);
}

TEST_F(Pgcp2Server, AnswersBadSizeFieldsWithExactlyOneStatus) {
    start();
    Client client;
    connect(client);
    const size_t before = host.seen.size();
    // The datagram is 20 bytes longer than body: 5 gives 25 bytes against a field of 24, and 3
    // gives 23. A field above 1472 is reported as too large even when it matches the real length;
    // otherwise any difference is a mismatch.
    struct {
        const char* what;
        size_t body;
        uint16_t size_field;
        uint16_t status;
    } cases[] = {
        {"size field above 1472", 1453, 1473, PGCP2_STATUS_MESSAGE_TOO_LARGE},
        {"one byte longer than its size", 5, 24, PGCP2_STATUS_SIZE_MISMATCH},
        {"shorter than its size", 3, 24, PGCP2_STATUS_SIZE_MISMATCH},
        // Longer than any message: not cut down to a size that happens to match.
        {"1473 bytes that say 1472", 1453, 1472, PGCP2_STATUS_SIZE_MISMATCH},
        // Longer than the receive buffer, which the socket reports cut.
        {"1500 bytes that say so", 1480, 1500, PGCP2_STATUS_MESSAGE_TOO_LARGE},
        {"4000 bytes that say so", 3980, 4000, PGCP2_STATUS_MESSAGE_TOO_LARGE},
        {"1500 bytes that say 1472", 1480, 1472, PGCP2_STATUS_SIZE_MISMATCH},
        {"1500 bytes that say 20", 1480, 20, PGCP2_STATUS_SIZE_MISMATCH},
    };
    uint16_t seqnum = 100;
    for (const auto& c : cases) {
        Datagram bad;
        // Each case has its own sequence number, starting at 101, so a reply can be tied to the
        // datagram that caused it.
        bad.seqnum = ++seqnum;
        bad.body.assign(c.body, 0);
        bad.size = c.size_field;
        std::optional<Reply> reply = exchange(client, bad.bytes());
        ASSERT_TRUE(reply.has_value()) << c.what;
        EXPECT_EQ(reply->status(), c.status) << c.what;
        EXPECT_EQ(reply->seqnum(), seqnum) << c.what;
        EXPECT_EQ(reply->size(), 20) << c.what;
        // If the bad datagram had drawn a second reply, that one would arrive before the marker's
        // and fail the sequence number check.
        expect_no_reply_before_next(client);
    }
    // None reached the host as a request of the client.
    for (size_t i = before; i < host.seen.size(); ++i) {
        // The events added since the Connect are those of the markers. A bad datagram passed on
        // for the connected client would appear as PGCP2_SERVER_EVENT_CLIENT_REQUEST.
        EXPECT_EQ(host.seen[i].type, PGCP2_SERVER_EVENT_REQUEST);
    }
    EXPECT_EQ(pgcp2_server_num_clients(server), 1u);
    // One line for the source in this interval, the rest only counted; no
    // receive error for the long ones.
    EXPECT_EQ(log.count("Invalid size field"), 1u);
    for (const vek_test::LogCapture::Line& line : log.entries()) {
        // Levels grow as severity falls, so each captured line must be milder than an error.
        EXPECT_GT(line.first, VEL_LOGLEVEL_ERROR) << line.second;
    }
}

TEST_F(Pgcp2Server, DropsShortDatagramsAndOnesThatAreNoRequest) {
    start();
    Client client;
    // One byte less than a type-2 head. There is no complete head to answer from, so the datagram
    // is dropped, unlike the size errors above.
    send(client, std::vector<uint8_t>(19, 0));
    Datagram response;
    response.status = PGCP2_STATUS_RESPONSE;
    // Only status 0 marks a request. Answering responses or events could make two peers reply to
    // each other without end.
    send(client, response.bytes());
    Datagram event;
    event.status = PGCP2_STATUS_EVENT;
    send(client, event.bytes());
    expect_no_reply_before_next(client);
    EXPECT_EQ(host.seen.size(), 1u);  // the marker only
}

TEST_F(Pgcp2Server, IgnoresSendersOtherThanLocalhostUnlessRemoteAccessIsOn) {
    start();
    Client other("127.0.0.2");
    Client local;
    const Datagram c = connect_request();
    send(other, c.bytes());
    // Sent from the accepted address after the foreign Connect, so its reply shows that the server
    // has already dealt with that one.
    expect_no_reply_before_next(local);
    EXPECT_FALSE(other.try_receive().has_value());
    EXPECT_EQ(pgcp2_server_num_clients(server), 0u);

    // The setting takes effect on the running server: the very same Connect is now accepted.
    pgcp2_server_set_remote_access_enabled(server, true);
    std::optional<Reply> reply = exchange(other, c.bytes());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status(), PGCP2_STATUS_RESPONSE);
    EXPECT_EQ(pgcp2_server_num_clients(server), 1u);
}

TEST_F(Pgcp2Server, AVersionRangeRefusesOldVersionsAndLowersNewOnes) {
    const pgcp2_version_range range{0x1400, 0x1400};
    start(PGCP2_HEAD_TYPE_2, &range);
    Client client;
    // A refusal echoes the version the client sent, while an accepted Connect is answered with the
    // version in use, so 0x1500 comes back as 0x1400.
    struct {
        uint16_t version;
        uint16_t status;
        uint16_t reply_version;
    } cases[] = {
        {0x0FFF, PGCP2_STATUS_MAJOR_VERSION_TOO_LOW, 0x0FFF},
        {0x13FF, PGCP2_STATUS_MINOR_VERSION_TOO_LOW, 0x13FF},
        {0x1500, PGCP2_STATUS_RESPONSE, 0x1400},
    };
    for (const auto& c : cases) {
        Datagram connect = connect_request();
        connect.version = c.version;
        std::optional<Reply> reply = exchange(client, connect.bytes());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status(), c.status) << std::hex << c.version;
        EXPECT_EQ(get16(reply->bytes, 0), c.reply_version) << std::hex << c.version;
    }
    // The slot keeps the lowered version, not the 0x1500 asked for. That it is slot 0 shows that
    // the two refused attempts took none.
    EXPECT_EQ(pgcp2_server_client_get_version(slot(0)), 0x1400);
}

// --- Requests ----------------------------------------------------------------------------------

TEST_F(Pgcp2Server, ANullRequestReArmsTheKeepaliveAndTheHostAnswersIt) {
    start();
    Client client;
    connect(client);
    // The timer is first pulled in to one second. Without this, the check for about 30 seconds
    // would also pass if the request had not re-armed it.
    vel_utime soon{1, 0};
    ASSERT_EQ(vel_timer_event_update_single(slot(0)->keepalive_timer, nullptr, &soon),
              VEL_ERR_SUCCESS);
    Datagram null;
    null.opcode = PGCP2_OPCODE_NULL;
    null.seqnum = 5;
    std::optional<Reply> reply = exchange(client, null.bytes());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->seqnum(), 5);
    EXPECT_EQ(reply->status(), PGCP2_STATUS_RESPONSE);
    EXPECT_EQ(host.seen.back().type, PGCP2_SERVER_EVENT_CLIENT_REQUEST);
    EXPECT_NEAR(seconds_until_keepalive(0), 30.0, 1.0);
}

TEST_F(Pgcp2Server, ARequestWithoutACallbackOrWithTheReplyClearedGetsNone) {
    start();
    Client client;
    connect(client);
    host.answer_requests = false;
    Datagram request;
    request.opcode = 0x0110;
    send(client, request.bytes());
    // Works although answer_requests is false, because the marker comes from an unknown process
    // and takes the host's other branch.
    expect_no_reply_before_next(client);
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_REQUEST), 1u);

    // From here on the marker cannot be used, since its answer comes from the callback removed
    // here. A request of the connected client takes its place, and seeing 0x55 first shows that
    // the stranger got nothing.
    pgcp2_server_set_event_cb(server, PGCP2_SERVER_EVENT_REQUEST, nullptr);
    Datagram stranger;
    stranger.process_id = 0x4444;
    send(client, stranger.bytes());
    host.answer_requests = true;
    Datagram mine;
    mine.seqnum = 0x55;
    std::optional<Reply> reply = exchange(client, mine.bytes());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->seqnum(), 0x55);
}

TEST_F(Pgcp2Server, ARequestFollowsAClientToItsNewAddress) {
    start();
    Client first;
    connect(first);
    // A second socket has another port but sends the same process and device id, so the server
    // recognises the client and stores its new address.
    Client moved;
    Datagram null;
    std::optional<Reply> reply = exchange(moved, null.bytes());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status(), PGCP2_STATUS_RESPONSE);
    vel_sockaddr moved_address{};
    vel_socket_get_name(moved.socket, &moved_address);
    EXPECT_TRUE(vel_sockaddr_equal(pgcp2_server_client_get_address(slot(0)), &moved_address));
}

// --- Events ------------------------------------------------------------------------------------

TEST_F(Pgcp2Server, EventsCarryEachClientsOwnSequenceNumbers) {
    start();
    Client a;
    Client b;
    connect(a, 1);
    connect(b, 2);
    pgcp2_message* event = pgcp2_server_get_event_buffer(server);
    // The same buffer is sent three times below. The per-client call sets the sequence number for
    // each send, counting from 0 in each slot.
    ASSERT_EQ(pgcp2_message_init_event(event, kVersion, 0x0102), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_server_client_send_event(slot(0), event), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_server_client_send_event(slot(0), event), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_server_client_send_event(slot(1), event), VEL_ERR_SUCCESS);
    std::optional<Reply> a0 = await_reply(a);
    std::optional<Reply> a1 = await_reply(a);
    std::optional<Reply> b0 = await_reply(b);
    ASSERT_TRUE(a0 && a1 && b0);
    EXPECT_EQ(a0->seqnum(), 0);
    EXPECT_EQ(a1->seqnum(), 1);
    EXPECT_EQ(b0->seqnum(), 0);
    EXPECT_EQ(a0->status(), PGCP2_STATUS_EVENT);

    pgcp2_head_set_seqnum(pgcp2_message_get_head(event), 0x0BAD);
    // The third argument names a client to leave out, so only b receives this one. Sending to all
    // keeps the sequence number the caller set instead of using the slots' counters.
    ASSERT_EQ(pgcp2_server_send_event(server, event, slot(0)), VEL_ERR_SUCCESS);
    std::optional<Reply> b1 = await_reply(b);
    ASSERT_TRUE(b1.has_value());
    EXPECT_EQ(b1->seqnum(), 0x0BAD);  // sent unchanged
    EXPECT_FALSE(a.try_receive().has_value());

    // Slot 2 was never connected; sending to it is refused instead of using an address it does not
    // have.
    EXPECT_EQ(pgcp2_server_client_send_event(slot(2), event), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(pgcp2_server_client_send_response(slot(2), event), VEL_ERR_INVALIDSTATE);
}

// --- Keepalive ---------------------------------------------------------------------------------

TEST_F(Pgcp2Server, AClientThatFallsSilentIsDisconnected) {
    // Shortened to 0.2 seconds so that the real timer runs out well inside the three-second limit
    // of pump_until.
    keepalive = vel_utime{0, 200000};
    start();
    Client client;
    connect(client);
    ASSERT_TRUE(pump_until([&] { return pgcp2_server_num_clients(server) == 0; }));
    // A timeout is reported as an event of its own, so the host can tell silence from a requested
    // disconnect.
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_KEEPALIVE_TIMEOUT), 1u);
    EXPECT_EQ(slot(0)->keepalive_timer, nullptr);
    EXPECT_EQ(host.seen.back().slot, 0u);
}

TEST_F(Pgcp2Server, AKeepaliveThatFiresSixSecondsLateDoesNotDisconnect) {
    start();
    Client client;
    connect(client);
    struct {
        vel_utime lateness;
        bool disconnects;
    } cases[] = {{{7, 0}, false}, {{6, 0}, false}, {{5, 900000}, true}};
    for (const auto& c : cases) {
        // Each case needs a connected client, so one dropped by an earlier case is connected again
        // first.
        if (pgcp2_server_num_clients(server) == 0) {
            connect(client);
        }
        make_keepalive_late(0, c.lateness);
        pump_once();
        EXPECT_EQ(pgcp2_server_num_clients(server) == 0, c.disconnects)
            << c.lateness.seconds << "." << c.lateness.microseconds;
        if (!c.disconnects) {
            EXPECT_NEAR(seconds_until_keepalive(0), 30.0, 1.0);
        }
    }
}

TEST_F(Pgcp2Server, AKeepaliveThatFiresWhileSleepingIsRescheduled) {
    start();
    Client client;
    connect(client);
    pgcp2_server_set_sleeping(server, true);
    // One second late is below the six-second limit and would normally disconnect the client, so
    // only the sleeping flag can explain that it stays.
    make_keepalive_late(0, vel_utime{1, 0});
    pump_once();
    EXPECT_EQ(pgcp2_server_num_clients(server), 1u);
    EXPECT_NEAR(seconds_until_keepalive(0), 30.0, 1.0);
    EXPECT_EQ(host.count(PGCP2_SERVER_EVENT_CLIENT_KEEPALIVE_TIMEOUT), 0u);
}

TEST_F(Pgcp2Server, WakingGivesEveryConnectedClientAFullTimeout) {
    start();
    Client a;
    Client b;
    connect(a, 1);
    connect(b, 2);
    pgcp2_server_set_sleeping(server, true);
    // Both timers are cut to two seconds and the loop is not run before waking, so the 30 seconds
    // seen afterwards come from the wake-up itself.
    vel_utime soon{2, 0};
    ASSERT_EQ(vel_timer_event_update_single(slot(0)->keepalive_timer, nullptr, &soon),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_timer_event_update_single(slot(1)->keepalive_timer, nullptr, &soon),
              VEL_ERR_SUCCESS);
    pgcp2_server_set_sleeping(server, false);
    EXPECT_NEAR(seconds_until_keepalive(0), 30.0, 1.0);
    EXPECT_NEAR(seconds_until_keepalive(1), 30.0, 1.0);
}

// --- Table and life cycle ----------------------------------------------------------------------

TEST_F(Pgcp2Server, TheClientLimitChangesOnlyWhileNoSlotIsInUse) {
    start();
    Client client;
    connect(client);
    // Refused while a client is connected; the Disconnect below empties the table, and the change
    // then succeeds.
    EXPECT_EQ(pgcp2_server_set_client_limit(server, 4), VEL_ERR_INVALIDSTATE);
    Datagram d;
    d.opcode = PGCP2_OPCODE_DISCONNECT;
    ASSERT_TRUE(exchange(client, d.bytes()).has_value());
    ASSERT_EQ(pgcp2_server_set_client_limit(server, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_server_get_client_limit(server), 1u);
    // With a limit of one, the first client fills the table and a second identity is turned away.
    connect(client, 1);
    EXPECT_EQ(connect_status(client, 2), PGCP2_STATUS_TOO_MANY_CLIENTS);
    EXPECT_EQ(pgcp2_server_client_get_index(slot(0)), 0u);
    EXPECT_EQ(pgcp2_server_client_get_server(slot(0)), server);
}

TEST_F(Pgcp2Server, TerminateUnregistersTheSocketAndDropsEveryKeepalive) {
    start();
    Client client;
    connect(client);
    // The clients are dropped without any Disconnect from them, and the timers must go too, or
    // they could fire later for a server that has stopped.
    pgcp2_server_terminate(server);
    EXPECT_EQ(pgcp2_server_num_clients(server), 0u);
    EXPECT_EQ(slot(0)->keepalive_timer, nullptr);
    // The owner may register the socket again: the server holds it no more.
    EXPECT_EQ(vel_event_loop_socket_update(env->event_loop, server_socket, VEL_SOCKET_EVENT_READ,
                                           pgcp2_server_process_socket, server,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              VEL_ERR_SUCCESS);
    // Cleaning up after the test.
    (void)vel_event_loop_socket_update(env->event_loop, server_socket, VEL_SOCKET_EVENT_READ,
                                       nullptr, nullptr, VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
}

// TearDown still deletes this server, so deleting one whose init failed has to work as well.
TEST_F(Pgcp2Server, InitRefusesAMissingSocket) {
    server = pgcp2_server_new(env, PGCP2_HEAD_TYPE_2, 16);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(pgcp2_server_init(server, nullptr, VEL_SOCKET_INVALID, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    // Only head types 1 and 2 exist; another value is refused on creation, before there is
    // anything to initialise.
    EXPECT_EQ(pgcp2_server_new(env, 3, 16), nullptr);
}

TEST(Pgcp2ServerTexts, NameStatesAndEventTypes) {
    EXPECT_STREQ(pgcp2_server_client_state_to_string(0), "Inactive");
    EXPECT_STREQ(pgcp2_server_client_state_to_string(3), "Disconnected");
    // 3 is the last state and 4 the last event type with a name; one step further gives the
    // fallback text.
    EXPECT_STREQ(pgcp2_server_client_state_to_string(4), "?");
    EXPECT_STREQ(pgcp2_server_event_type_to_string(2), "Client keepalive timeout");
    EXPECT_STREQ(pgcp2_server_event_type_to_string(4), "Request");
    EXPECT_STREQ(pgcp2_server_event_type_to_string(5), "?");
}

}  // namespace
