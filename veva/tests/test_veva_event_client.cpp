/*
 * Drives a change-notification client against a plain UDP socket that plays the controller, with
 * both ends in one thread. The client handles replies and its timer only while the test steps the
 * event loop, so next() alternates between polling the controller socket and run_once(). A typical
 * test calls connect(), takes a message with next(), which also stores the sender's address, and
 * only then can reply() answer it. The expectations fix the protocol: flags accumulate while a
 * message is out, and a message that is refused or left unanswered goes out again under a new
 * sequence number.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <vector>

#include "test_support/ts_wait.h"
#include "veva/tests/veva_server_fixture.h"
#include "veva/tests/veva_test_util.h"
#include "veva/zaz_veva_event_client.h"

using namespace veva_test;

namespace {

// A raw datagram whose big-endian fields are read in place: the sequence at byte 4, the flags at
// byte 10, just past the ten-byte head. Neither accessor checks the size, so flags() needs at
// least 12 bytes.
struct Message {
    std::vector<uint8_t> bytes;
    uint16_t sequence() const { return vel_load_be16(bytes.data() + 4); }
    uint16_t flags() const { return vel_load_be16(bytes.data() + 10); }
};

// The controller's side: an events socket on loopback, and the engine's
// control loop driven with bounded waits.
class VevaEventClient : public ::testing::Test {
  protected:
    vel_event_loop* loop = nullptr;
    _vel_log* log = nullptr;
    vel_env env{};
    zaz_device* device = nullptr;
    zaz_veva_event_client* client = nullptr;
    vel_socket_t controller = VEL_SOCKET_INVALID;
    vel_sockaddr controller_address{};

    void SetUp() override {
        ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
        log = vel_log_new();
        vel_log_set_all_thresholds(log, VEL_LOGLEVEL_NONE);
        env.log = log;
        env.event_loop = loop;
        device = make_device(&env, DeviceSetup{});
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(zaz_veva_event_client_new(device, nullptr, &client), VEL_ERR_SUCCESS);
        vel_sockaddr any{};
        vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
        // Port 0 lets the system pick a free port, so the real address has to be read back before
        // it can be handed to the client.
        ASSERT_EQ(vel_socket_bind_datagram(&controller, &any), VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_socket_get_name(controller, &controller_address), VEL_ERR_SUCCESS);
    }

    void TearDown() override {
        // The client goes first, while the device it is attached to and the loop it runs on still
        // exist.
        zaz_veva_event_client_delete(client);
        vel_socket_close(&controller);
        zaz_device_delete(device);
        vel_event_loop_delete(loop);
        vel_log_delete(log);
    }

    void fast_timeouts(int32_t response_us = 40000, int32_t retry_us = 40000) {
        vel_utime r{0, response_us}, t{0, retry_us};
        zaz_veva_event_client_set_timeouts(client, &r, &t);
    }

    void run_once(int32_t us = 5000) {
        vel_utime wait{0, us};
        vel_event_loop_process(loop, &wait, nullptr);
    }

    // The next CHANGES message, running the engine's loop meanwhile.
    std::optional<Message> next(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // A zero wait makes this a poll. The waiting happens in run_once(), up to 5 ms a turn,
            // so that the client's replies and timer are handled meanwhile.
            vel_utime none{0, 0};
            if (vel_socket_wait_for_read(controller, &none) == VEL_ERR_SUCCESS) {
                Message m;
                m.bytes.resize(1500);
                size_t len = m.bytes.size();
                vel_sockaddr from{};
                if (vel_socket_recvfrom(controller, m.bytes.data(), &len, &from) !=
                    VEL_ERR_SUCCESS) {
                    return std::nullopt;
                }
                m.bytes.resize(len);
                last_from = from;
                return m;
            }
            run_once();
        }
        return std::nullopt;
    }

    // Nothing arrives within the window.
    bool quiet(std::chrono::milliseconds window) { return !next(window).has_value(); }

    void reply(const Message& m, uint16_t status, uint16_t opcode = ZAZ_VEVA_EVENT_CHANGES,
               size_t length = 10) {
        // The buffer never shrinks below the ten bytes of the head, while len below limits what is
        // sent. With length 9 the head is written whole and its last byte stays off the wire.
        std::vector<uint8_t> ack(length < 10 ? 10 : length, 0);
        zaz_veva_packet p{ack.data(), ack.size()};
        zaz_veva_packet_write_head(&p, 0x0201, static_cast<uint16_t>(length), m.sequence(), opcode,
                                   status);
        size_t len = length;
        ASSERT_EQ(vel_socket_sendto(controller, ack.data(), &len, &last_from), VEL_ERR_SUCCESS);
        // The client sees the reply only inside the loop, so the loop is stepped before the caller
        // looks at the client's state.
        run_once();
        run_once();
    }

    void connect() {
        ASSERT_EQ(zaz_veva_event_client_set_server_address(client, &controller_address),
                  VEL_ERR_SUCCESS);
    }

    void raise(uint32_t flags) { zaz_device_set_event_flags__control(device, flags, true); }

    vel_sockaddr last_from{};
};

}  // namespace

TEST_F(VevaEventClient, AnnouncesFlowStatusesWhenTheAddressIsSet) {
    connect();
    std::optional<Message> m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, hex({
                            "02 01",  // protocol word of the event client
                            "00 0C",  // length 12
                            "00 01",  // first sequence
                            "10 00",  // CHANGES
                            "00 00",  // status 0 in a request
                            "00 06",  // transmit and receive flow statuses changed
                        }));
    reply(*m, ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_TRUE(quiet(std::chrono::milliseconds(100)));
}

// The 1 is held while there is nowhere to send it. connect() adds the 6 of the first announcement,
// so a single message carries 1 | 6 = 7.
TEST_F(VevaEventClient, HoldsChangesUntilAnAddressIsSet) {
    raise(ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED);
    EXPECT_EQ(client->pending_flags, 1u);
    connect();
    std::optional<Message> m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->flags(), 7);
}

// While the message with flags 6 is out, 1 and 2 collect to 3. The acknowledgement settles only
// what was sent, so the 2 raised again meanwhile travels again and the 4 does not.
TEST_F(VevaEventClient, MergesChangesWhileAMessageIsInFlight) {
    connect();
    std::optional<Message> first = next();
    ASSERT_TRUE(first);
    raise(ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED);
    raise(ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED);
    EXPECT_TRUE(quiet(std::chrono::milliseconds(50)));  // one outstanding at most
    reply(*first, ZAZ_VEVA_STATUS_SUCCESS);
    std::optional<Message> second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->flags(), 3);
    EXPECT_EQ(second->sequence(), 2);
}

// A change is left pending so that a wrongly accepted datagram would show at once: the client
// would send its next message and in_flight_sequence would leave 1. The final 8, without the 6,
// shows that the true acknowledgement settled the first message.
TEST_F(VevaEventClient, IgnoresDatagramsThatAreNotTheAcknowledgement) {
    connect();
    std::optional<Message> m = next();
    ASSERT_TRUE(m);
    raise(ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED);
    Message wrong_sequence = *m;
    vel_store_be16(wrong_sequence.bytes.data() + 4, 99);
    reply(wrong_sequence, ZAZ_VEVA_STATUS_SUCCESS);
    reply(*m, ZAZ_VEVA_STATUS_SUCCESS, ZAZ_VEVA_GET_LIMITS);        // wrong opcode
    reply(*m, ZAZ_VEVA_STATUS_SUCCESS, ZAZ_VEVA_EVENT_CHANGES, 9);  // too short
    EXPECT_EQ(client->in_flight_sequence, 1);
    reply(*m, ZAZ_VEVA_STATUS_SUCCESS);
    std::optional<Message> after = next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->flags(), 8);
}

// The refused flags 6 go out again under sequence 2, so a late answer to sequence 1 no longer
// matches.
TEST_F(VevaEventClient, NegativeAcknowledgementResendsAtOnce) {
    connect();
    std::optional<Message> m = next();
    ASSERT_TRUE(m);
    reply(*m, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
    std::optional<Message> again = next(std::chrono::milliseconds(200));
    ASSERT_TRUE(again);  // well before the one-second response timeout
    EXPECT_EQ(again->flags(), 6);
    EXPECT_EQ(again->sequence(), 2);
}

TEST_F(VevaEventClient, RepeatsAnUnacknowledgedMessageWithNewSequences) {
    fast_timeouts();
    connect();
    uint32_t expected = 6;
    for (uint16_t seq = 1; seq <= 4; ++seq) {
        std::optional<Message> m = next();
        ASSERT_TRUE(m) << seq;
        EXPECT_EQ(m->sequence(), seq);
        EXPECT_EQ(m->flags(), expected);
        // The change is raised after message 2 was taken, so it shows from message 3 on: the flags
        // run 6, 6, 7, 7.
        if (seq == 2) {
            raise(ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED | 0x30);  // bits above 3 do not travel
            expected |= 1;
        }
    }
}

TEST_F(VevaEventClient, WaitsTheResponseTimeoutBeforeRepeating) {
    // The default timeout: nothing before a second, the repeat soon after.
    connect();
    // The clock starts after connect(), which may have sent the message a moment earlier. The
    // bound of 990 ms instead of 1000 leaves room for that.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(next());
    EXPECT_TRUE(quiet(std::chrono::milliseconds(800)));
    std::optional<Message> m = next(std::chrono::milliseconds(1500));
    ASSERT_TRUE(m);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_EQ(m->sequence(), 2);
}

// After 65535 comes 1. Zero is what in_flight_sequence holds when nothing is outstanding, so it
// cannot number a message.
TEST_F(VevaEventClient, SequenceSkipsZeroAfterWrapping) {
    client->next_sequence = 65535;
    connect();
    std::optional<Message> m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sequence(), 65535);
    reply(*m, ZAZ_VEVA_STATUS_SUCCESS);
    raise(ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED);
    std::optional<Message> wrapped = next();
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->sequence(), 1);
}

TEST_F(VevaEventClient, RetriesAMessageThatCouldNotBeSent) {
    fast_timeouts(40000, 40000);
    connect();
    std::optional<Message> first = next();
    ASSERT_TRUE(first);
    // From now on every send on the client's socket fails (EPIPE).
    ASSERT_EQ(shutdown(client->socket, SHUT_WR), 0);
    // Message 1 used one number and a failed attempt uses one too, so next_sequence reaches 4
    // after the attempts numbered 2 and 3.
    vek_test::step_until([&] { run_once(); }, [&] { return client->next_sequence >= 4; },
                         std::chrono::milliseconds(2000));
    EXPECT_GE(client->next_sequence, 4);  // the retries kept coming
    EXPECT_EQ(client->in_flight_sequence, 0);
    EXPECT_EQ(client->pending_flags, 6u);  // nothing lost
    EXPECT_TRUE(vel_timer_event_is_active(client->timer));
    raise(ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED);

    // A working socket again: the pending flags arrive with the next retry.
    ASSERT_EQ(zaz_veva_event_client_set_server_address(client, &controller_address),
              VEL_ERR_SUCCESS);
    std::optional<Message> m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->flags(), 7);
}

TEST_F(VevaEventClient, DeleteDetachesFromTheDevice) {
    connect();
    zaz_veva_event_client_delete(client);
    // Cleared so that TearDown does not delete the same client a second time.
    client = nullptr;
    EXPECT_EQ(zaz_device_get_event_context(device), nullptr);
    raise(ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED);  // must not reach the freed client
}
