/*
 * Exercises vel_timestamp_clock and clock_mapper, using a hand-set counter where exact times are
 * expected. A clock turns a counter reading x into y0 + (x - x0) * (1 + ppb / 10^9); the tests
 * set, reset or adjust that mapping and read times through it. Server and client tests move the
 * mapping over loopback UDP, checking bytes at a peer socket or running the event loop until a
 * client has it. The mapper test follows a mapping from its clock into forwarded messages and back
 * out as a time. A clock is declared after the loop, peer or counter it uses, because locals are
 * destroyed in reverse order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clocking/clock_mapper.h"
#include "clocking/tests/clocking_test_support.h"
#include "clocking/vel_timestamp_clock.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_udp_peer.h"

namespace {

using vek_test::hex;
using Loop = vek_test::LoopEnv;
using ClockTest::Ns;
using Peer = vek_test::UdpPeer;
using ClockTest::Ptp;

// A counter the test sets by hand.
struct FakeCounter {
    // At the default rate of 10^9 one count is one nanosecond, so counter values in the tests read
    // directly as nanoseconds.
    uint64_t value = 0;
    uint64_t rate = 1000000000;
    // source holds this object's address, so a copied FakeCounter would still report the first
    // one's fields. The object has to stay in place while a clock reads through it.
    vel_timestamp_source source{this, &FakeCounter::Value, &FakeCounter::Rate};

    static vel_error_t Value(void* self, vel_union64* out) {
        *out = vel_union64_from_u64(static_cast<FakeCounter*>(self)->value);
        return VEL_ERR_SUCCESS;
    }
    static vel_error_t Rate(void* self, vel_union64* out) {
        *out = vel_union64_from_u64(static_cast<FakeCounter*>(self)->rate);
        return VEL_ERR_SUCCESS;
    }
};

vel_timestamp_clock_settings LoopbackTo(uint16_t port, uint16_t protocol = 0x0102) {
    vel_timestamp_clock_settings s{};
    s.address = htonl(INADDR_LOOPBACK);
    s.port = port;
    s.protocol = protocol;
    s.opcode = 0x0042;
    return s;
}

// Owns the vel_clock.
struct Clock {
    // Filled in by the creating call through &c.clock. Don't copy a Clock: both destructors would
    // delete the same vel_clock.
    vel_clock* clock = nullptr;
    ~Clock() { vel_clock_delete(clock); }
    vel_timestamp_clock* ts() const { return vel_timestamp_clock_from_clock(clock); }
};

TEST(TimestampClock, RefusesACounterOfRateZero) {
    FakeCounter counter;
    counter.rate = 0;
    vel_clock* clock = nullptr;
    EXPECT_EQ(vel_timestamp_clock_new_standalone(nullptr, &counter.source, 0, &clock),
              VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(clock, nullptr);
}

TEST(TimestampClock, PresentsItselfAsAClock) {
    FakeCounter counter;
    Clock c;
    ASSERT_EQ(vel_timestamp_clock_new_standalone(nullptr, &counter.source, 0, &c.clock),
              VEL_ERR_SUCCESS);
    EXPECT_STREQ(vel_clock_get_name(c.clock), "timestamp");
    vel_timestamp_clock_mapping_t m{};
    m.x0 = Ptp(10000000000);
    m.y0 = Ptp(500000000000);
    m.ppb = 1000;
    ASSERT_EQ(vel_timestamp_clock_set_mapping(c.ts(), &m), VEL_ERR_SUCCESS);
    // The counter is now 10 s past x0, so the time is 500 s + 10 s + 10 s * 1000 ppb =
    // 510000010000 ns, while at returns the counter reading itself. At 15 s the same sum gives
    // 505000005000 ns.
    counter.value = 20000000000;
    vel_ptp_time now{};
    vel_ptp_time at{};
    ASSERT_EQ(vel_clock_get_ptp_time(c.clock, &now, &at), VEL_ERR_SUCCESS);
    EXPECT_EQ(Ns(now), 510000010000);
    EXPECT_EQ(Ns(at), 20000000000);
    ASSERT_EQ(vel_clock_get_ptp_time_at(c.clock, vel_union64_from_u64(15000000000), &now),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(Ns(now), 505000005000);
    // 9 s lies before x0 at 10 s, and the mapping isn't extended backwards.
    EXPECT_EQ(vel_clock_get_ptp_time_at(c.clock, vel_union64_from_u64(9000000000), &now),
              VEL_ERR_INVALIDDATA);

    // The inverse comes back to the counter (in PTP form).
    const vel_ptp_time t = Ptp(505000005000);
    vel_ptp_time raw{};
    ASSERT_EQ(vel_timestamp_clock_get_raw_ptp_time_at(c.ts(), &raw, &t), VEL_ERR_SUCCESS);
    // ppb' is an integer, so the inverse is good to a few nanoseconds.
    EXPECT_NEAR(static_cast<double>(Ns(raw)), 15000000000.0, 10.0);

    // Before x0 three readings fail and the read gives up.
    counter.value = 1000;
    EXPECT_EQ(vel_timestamp_clock_get_ptp_time(c.ts(), &now, nullptr), VEL_ERR_TRYAGAIN);
}

TEST(TimestampClock, CalibrationSubtractsFromTheRateEachTime) {
    FakeCounter counter;
    Clock c;
    ASSERT_EQ(vel_timestamp_clock_new_standalone(nullptr, &counter.source, 0, &c.clock),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_timestamp_clock_set_calibration_ppb(c.ts(), 10), VEL_ERR_SUCCESS);
    // 10 ppb of 10^9 is 10 counts, and the second call takes them from the rate left by the first,
    // giving 999999980. The calibration read back is the last value set, not the sum.
    ASSERT_EQ(vel_timestamp_clock_set_calibration_ppb(c.ts(), 10), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_timestamp_clock_get_rate(c.ts()), 1000000000u - 20);
    EXPECT_EQ(vel_timestamp_clock_get_calibration_ppb(c.ts()), 10);
}

TEST(TimestampClock, FrequencyAdjustmentKeepsTheTimeContinuous) {
    FakeCounter counter;
    counter.value = 10000000000;
    Clock c;
    ASSERT_EQ(vel_timestamp_clock_new_standalone(nullptr, &counter.source, 0, &c.clock),
              VEL_ERR_SUCCESS);
    vel_timestamp_clock_mapping_t m{};
    m.x0 = Ptp(10000000000);
    m.y0 = Ptp(500000000000);
    m.ppb = -300;
    m.reset = 1;
    vel_timestamp_clock_set_mapping(c.ts(), &m);
    for (int32_t ppb : {0, 2500, -123456, 1000000}) {
        SCOPED_TRACE(ppb);
        // The odd last count leaves a fraction of a nanosecond after scaling: 7300000001 ns at
        // -300 ppb is about -2190.0000003 ns. Rounding must still not show up as a step in the
        // time.
        counter.value += 7300000001;
        // Fixed before the adjustment and used on both sides of it, so a difference between before
        // and after can come from the new mapping alone.
        const vel_union64 at = vel_union64_from_u64(counter.value);
        vel_ptp_time before{};
        ASSERT_EQ(vel_timestamp_clock_get_ptp_time_at(c.ts(), at, &before), VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_timestamp_clock_set_adj_freq(c.ts(), ppb, 1), VEL_ERR_SUCCESS);
        vel_ptp_time after{};
        ASSERT_EQ(vel_timestamp_clock_get_ptp_time_at(c.ts(), at, &after), VEL_ERR_SUCCESS);
        EXPECT_EQ(Ns(after), Ns(before));
        EXPECT_EQ(vel_timestamp_clock_get_mapping(c.ts())->ppb, ppb);
        EXPECT_FALSE(vel_timestamp_clock_has_reset(c.ts()));
    }
}

TEST(TimestampClock, ResetAnchorsOneSecondBack) {
    FakeCounter counter;
    counter.value = 50000000000;
    Clock c;
    ASSERT_EQ(vel_timestamp_clock_new_standalone(nullptr, &counter.source, 0, &c.clock),
              VEL_ERR_SUCCESS);
    const vel_ptp_time next = Ptp(1700000000000000000);
    ASSERT_EQ(vel_timestamp_clock_reset_ptp_time(c.ts(), nullptr, &next, 3), VEL_ERR_SUCCESS);
    const vel_timestamp_clock_mapping_t* m = vel_timestamp_clock_get_mapping(c.ts());
    // With the counter at 50 s, x0 is 49 s and y0 is one second under the requested time, so a
    // reading at 50 s gives exactly next. Because readings before x0 are refused, the extra second
    // lets a counter value taken shortly before the reset still convert.
    EXPECT_EQ(Ns(m->x0), 49000000000);
    EXPECT_EQ(Ns(m->y0), 1699999999000000000);
    EXPECT_TRUE(vel_timestamp_clock_has_reset(c.ts()));
    vel_ptp_time now{};
    ASSERT_EQ(vel_timestamp_clock_get_ptp_time(c.ts(), &now, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(Ns(now), 1700000000000000000);
}

TEST(TimestampClock, SimulationAdjustmentMovesTheAnchor) {
    FakeCounter counter;
    Clock c;
    ASSERT_EQ(vel_timestamp_clock_new_standalone(nullptr, &counter.source, 0, &c.clock),
              VEL_ERR_SUCCESS);
    vel_timestamp_clock_mapping_t m{};
    m.x0 = Ptp(10000000000);
    m.y0 = Ptp(100000000000);
    m.reset = 1;
    vel_timestamp_clock_set_mapping(c.ts(), &m);
    const vel_ptp_time t = Ptp(20000000000);
    // The counter stays at 0, before x0, so the new anchor comes from t and not from the counter.
    // The new rate also covers the interval already passed, unlike
    // vel_timestamp_clock_set_adj_freq: at the old 0 ppb y0 would be 110 s without the extra 10000
    // ns.
    ASSERT_EQ(vel_timestamp_clock_simulation_adj(c.ts(), &t, 1000), VEL_ERR_SUCCESS);
    const vel_timestamp_clock_mapping_t* now = vel_timestamp_clock_get_mapping(c.ts());
    EXPECT_EQ(Ns(now->x0), 20000000000);
    EXPECT_EQ(Ns(now->y0), 110000010000);  // 10 s at the new 1000 ppb
    EXPECT_EQ(now->ppb, 1000);
    EXPECT_EQ(now->reset, 0u);
}

TEST(TimestampClock, ServerSendsTheHandWrittenLayout) {
    Loop loop;
    Peer peer;
    FakeCounter counter;
    Clock c;
    const vel_timestamp_clock_settings server = LoopbackTo(peer.port());
    ASSERT_EQ(
        vel_timestamp_clock_new_server(loop.loop(), nullptr, &counter.source, &server, &c.clock),
        VEL_ERR_SUCCESS);
    vel_timestamp_clock_mapping_t m{};
    m.x0 = Ptp(5100000000);
    m.y0 = Ptp(-16000000000);
    m.ppb = 1000;
    m.calibration_ppb = -2;
    m.pullup_ppb = 10;
    vel_timestamp_clock_set_mapping(c.ts(), &m);
    // This must be the first datagram to reach the peer. If setting the mapping had sent one as
    // well, it would arrive earlier and lack sequence 0x1234.
    ASSERT_EQ(vel_timestamp_clock_client_server_sync__update(c.ts(), 0x1234, 1), VEL_ERR_SUCCESS);
    // The head is big-endian and the mapping after it little-endian. For x0, 5.1 s is 5 s and
    // 100000000 ns, or 0x05f5e100, which gives the bytes 00 e1 f5 05.
    EXPECT_EQ(peer.receive(), hex("0102"               // protocol word, BE
                                  "0030"               // length 48, BE
                                  "0000"               // the server's first sequence number
                                  "0042"               // opcode, BE
                                  "0000"               // status
                                  "0000"               // reserved
                                  "05000000 00e1f505"  // x0 5.1 s
                                  "10000000 00000080"  // y0 -16 s (sign in the nanoseconds)
                                  "e8030000"           // ppb 1000
                                  "feffffff"           // calibration -2
                                  "0a000000"           // pull-up 10
                                  "01000000"           // reset: set by the sync update
                                  "3412"               // mapping sequence
                                  "0100"));            // sync 1
    ASSERT_EQ(vel_timestamp_clock_server_send_message(c.ts(), 7), VEL_ERR_SUCCESS);
    const std::vector<uint8_t> second = peer.receive();
    ASSERT_EQ(second.size(), 48u);
    // Byte 5 is the low half of the big-endian head sequence. The mapping sequence sits at 44,
    // after 12 bytes of head, two times of 8 bytes and four words of 4.
    EXPECT_EQ(second[5], 1);   // the head's sequence advanced
    EXPECT_EQ(second[44], 7);  // mapping sequence as given
}

TEST(TimestampClock, RawFormWithProtocolWordZeroReachesAClient) {
    Loop loop;
    Clock client;
    const vel_timestamp_clock_settings listen = LoopbackTo(0);  // an ephemeral port
    ASSERT_EQ(vel_timestamp_clock_new_client(loop.loop(), nullptr, &listen, &client.clock),
              VEL_ERR_SUCCESS);
    // Port 0 lets the system choose, so the real port has to be read back from the bound socket
    // before a server can be aimed at it.
    vel_sockaddr bound{};
    ASSERT_EQ(vel_socket_get_name(vel_timestamp_clock_get_socket(client.ts()), &bound),
              VEL_ERR_SUCCESS);
    const uint16_t port = vel_sockaddr_port(&bound);

    FakeCounter counter;
    Clock server;
    const vel_timestamp_clock_settings to = LoopbackTo(port, 0);
    ASSERT_EQ(
        vel_timestamp_clock_new_server(loop.loop(), nullptr, &counter.source, &to, &server.clock),
        VEL_ERR_SUCCESS);
    vel_timestamp_clock_mapping_t m{};
    m.x0 = Ptp(5000000000);
    m.y0 = Ptp(77000000000);
    m.ppb = -40;
    m.pullup_ppb = 3;
    vel_timestamp_clock_set_mapping(server.ts(), &m);
    ASSERT_EQ(vel_timestamp_clock_server_send_message(server.ts(), 9), VEL_ERR_SUCCESS);
    // Waiting for sequence 9 works because the raw form passes the mapping sequence on to the
    // client; the 48-byte form leaves it alone, as the next test shows. The loop has to run for
    // the client to read its socket.
    ASSERT_TRUE(
        loop.run_until([&] { return vel_timestamp_clock_get_mapping(client.ts())->sequence == 9; }));
    const vel_timestamp_clock_mapping_t* got = vel_timestamp_clock_get_mapping(client.ts());
    EXPECT_EQ(Ns(got->y0), 77000000000);
    EXPECT_EQ(got->ppb, -40);
    EXPECT_EQ(got->pullup_ppb, 3);
}

TEST(TimestampClock, ClientTakesFortyEightAndThirtySixBytesOnly) {
    Loop loop;
    Clock c;
    const vel_timestamp_clock_settings listen = LoopbackTo(0);
    ASSERT_EQ(vel_timestamp_clock_new_client(loop.loop(), nullptr, &listen, &c.clock),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_timestamp_clock_get_mode(c.ts()), VEL_TIMESTAMP_CLOCK_MODE_CLIENT);
    // 40 bytes lies between the two accepted sizes. If the message were stored despite the
    // refusal, its 0x11 filling would show as a non-zero ppb.
    const std::vector<uint8_t> forty(40, 0x11);
    EXPECT_EQ(vel_timestamp_clock_handle_recv_message(c.ts(), forty.data(), forty.size()),
              VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vel_timestamp_clock_get_mapping(c.ts())->ppb, 0);

    const std::vector<uint8_t> veva =
        hex("0102 0030 0005 0042 0000 0000"  // head
            "02000000 00000000"              // x0 2 s
            "03000000 00000000"              // y0 3 s
            "64000000"                       // ppb 100
            "00000000 00000000"              // calibration, pull-up
            "01000000"                       // reset
            "0900 0100");                    // mapping sequence 9 (not used), sync
    ASSERT_EQ(vel_timestamp_clock_handle_recv_message(c.ts(), veva.data(), veva.size()),
              VEL_ERR_SUCCESS);
    const vel_timestamp_clock_mapping_t* m = vel_timestamp_clock_get_mapping(c.ts());
    EXPECT_EQ(Ns(m->x0), 2000000000);
    EXPECT_EQ(Ns(m->y0), 3000000000);
    EXPECT_EQ(m->ppb, 100);
    EXPECT_EQ(m->reset, 1u);
    EXPECT_EQ(m->sequence, 0);
}

TEST(TimestampClock, UndisciplinedServerSendsOnEveryTick) {
    Loop loop;
    Peer peer;
    FakeCounter counter;
    Clock c;
    vel_timestamp_clock_settings server = LoopbackTo(peer.port());
    server.update_period = vel_utime{0, 10000};
    ASSERT_EQ(
        vel_timestamp_clock_new_server(loop.loop(), nullptr, &counter.source, &server, &c.clock),
        VEL_ERR_SUCCESS);
    // A reset sends straight away: the peer receives it before the loop has run, with the given
    // sequence 4.
    ASSERT_EQ(vel_timestamp_clock_reset_ptp_time(c.ts(), nullptr, nullptr, 4), VEL_ERR_SUCCESS);
    std::vector<uint8_t> first = peer.receive();
    ASSERT_EQ(first.size(), 48u);
    EXPECT_EQ(first[40], 1);  // reset
    EXPECT_EQ(first[44], 4);  // mapping sequence

    vel_clock_set_discipline_mode(c.clock, VEL_CLOCK_DISCIPLINE_MODE_UNDISCIPLINED);
    int ticks = 0;
    std::vector<uint8_t> last;
    ASSERT_TRUE(loop.run_until([&] {
        // A zero timeout looks for a datagram without waiting, so the predicate hands control back
        // to the loop, which must keep running for the ticks to fire.
        const vel_utime none{0, 0};
        if (vel_socket_wait_for_read(peer.socket(), &none) == VEL_ERR_SUCCESS) {
            last = peer.receive();
            ++ticks;
        }
        // Two ticks are needed because the first can still carry the reset flag; last is
        // overwritten, so the checks below see the later message.
        return ticks >= 2;
    }));
    EXPECT_EQ(last[44], 0);  // periodic sends carry mapping sequence 0
    EXPECT_EQ(last[40], 0);  // and the reset flag went after the first tick
    EXPECT_FALSE(vel_timestamp_clock_has_reset(c.ts()));

    vel_clock_set_discipline_mode(c.clock, VEL_CLOCK_DISCIPLINE_MODE_DISCIPLINED);
}

TEST(TimestampClock, SystemTimestampsAreBracketedAndAged) {
    Clock c;
    ASSERT_EQ(
        vel_timestamp_clock_new_standalone(nullptr, &vel_timestamp_source_monotonic, 0, &c.clock),
        VEL_ERR_SUCCESS);
    vel_utime now{};
    ASSERT_EQ(vel_utime_get_for_timing(&now), VEL_ERR_SUCCESS);
    vel_ptp_time out{};
    vel_ptp_time counter{};
    // The last two arguments are limits in nanoseconds: 100 ms for the bracket around the readings
    // and 1 s for the age of the system time.
    ASSERT_EQ(vel_timestamp_clock_get_ptp_time_from_system_time(c.ts(), &out, &counter, &now, 5,
                                                                100000000, 1000000000),
              VEL_ERR_SUCCESS);
    // The zero mapping gives the counter time itself.
    EXPECT_EQ(Ns(out), Ns(counter));

    vel_utime later = now;
    // 5 s leaves room for the time the test itself takes, so the value is still in the future when
    // the call is made.
    later.seconds += 5;
    EXPECT_EQ(vel_timestamp_clock_get_ptp_time_from_system_time(c.ts(), &out, nullptr, &later, 5,
                                                                100000000, 1000000000),
              VEL_ERR_INVALIDDATA);
    vel_utime old = now;
    // 2 s is beyond the 1 s age limit on its own, however quickly the test runs.
    old.seconds -= 2;
    EXPECT_EQ(vel_timestamp_clock_get_ptp_time_from_system_time(c.ts(), &out, nullptr, &old, 5,
                                                                100000000, 1000000000),
              VEL_ERR_TIMEDOUT);
    // No bracket can be under zero nanoseconds.
    EXPECT_EQ(vel_timestamp_clock_get_ptp_time_from_system_time(c.ts(), &out, nullptr, &now, 3, 0,
                                                                1000000000),
              VEL_ERR_INTERRUPTED);
}

// --- Clock mapper ---------------------------------------------------------------------------

TEST(ClockMapper, StandaloneClockFeedsItsMapperWhichForwardsClkmap) {
    FakeCounter counter;
    counter.value = 100000000000;
    Peer peer;
    Peer other;
    Clock c;
    // The 1 sets this apart from the standalone clocks above: the clock comes with a mapper of its
    // own, which the test borrows and doesn't delete.
    ASSERT_EQ(vel_timestamp_clock_new_standalone(nullptr, &counter.source, 1, &c.clock),
              VEL_ERR_SUCCESS);
    clock_mapper* mapper = vel_timestamp_clock_get_mapper(c.ts());
    ASSERT_NE(mapper, nullptr);
    const uint16_t ports[1] = {peer.port()};
    ASSERT_EQ(clock_mapper_forward_mappings_to(mapper, ports, 1), VEL_ERR_SUCCESS);
    // A second set-up changes nothing.
    const uint16_t others[1] = {other.port()};
    ASSERT_EQ(clock_mapper_forward_mappings_to(mapper, others, 1), VEL_ERR_SUCCESS);

    const vel_ptp_time next = Ptp(1700000000000000000);
    ASSERT_EQ(vel_timestamp_clock_reset_ptp_time(c.ts(), nullptr, &next, 1), VEL_ERR_SUCCESS);
    std::vector<uint8_t> got = peer.receive();
    ASSERT_EQ(got.size(), CLOCK_MAPPER_MESSAGE_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 40),
              hex("aaaaaaaa"                   // magic
                  "434c4b4d4150 000000000000"  // "CLKMAP"
                  "00ca9a3b00000000"           // rate 10^9
                  "01000000"                   // count: the placeholder
                  "10000000"                   // capacity
                  "18000000"                   // header size
                  "28000000"));                // segment size

    counter.value += 500000000;
    ASSERT_EQ(vel_timestamp_clock_set_adj_freq(c.ts(), 0, 2), VEL_ERR_SUCCESS);
    got = peer.receive();
    ASSERT_EQ(got.size(), CLOCK_MAPPER_MESSAGE_SIZE);
    // Byte 24 is the count, after 4 bytes of magic, 12 of name and 8 of rate; the adjustment takes
    // it from 1 to 2.
    EXPECT_EQ(got[24], 2);
    // 103 s is 3 s after the reset at 100 s, and at 0 ppb the network time moves on by the same 3
    // s. It also lies past the adjustment at 100.5 s, so the segment found is the one with
    // sequence 2.
    const vel_union64 at = vel_union64_from_u64(103000000000);
    vel_ptp_time network{};
    ASSERT_EQ(clock_mapper_get_network_time(mapper, &at, &network), VEL_ERR_SUCCESS);
    EXPECT_EQ(Ns(network), 1700000000000000000 + 3000000000);
    vel_linear_mapping_segment s{};
    ASSERT_EQ(clock_mapper_get_segment_for_time(mapper, &at, &s), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.sequence, 2u);

    const vel_utime none{0, 0};
    // Two messages have been forwarded by now; had the second set-up taken effect, one would be
    // waiting here.
    EXPECT_NE(vel_socket_wait_for_read(other.socket(), &none), VEL_ERR_SUCCESS);
    EXPECT_EQ(clock_mapper_update_mapping(mapper, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(ClockMapper, RefusesMoreThanEightPorts) {
    clock_mapper* mapper = nullptr;
    // Made directly instead of through a clock, so this test has to delete it.
    ASSERT_EQ(clock_mapper_new(nullptr, nullptr, &mapper), VEL_ERR_SUCCESS);
    const uint16_t ports[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(clock_mapper_forward_mappings_to(mapper, ports, 9), VEL_ERR_INVALIDPARAMETER);
    clock_mapper_delete(mapper);
}

}  // namespace
