// A timestamp clock in server mode feeding the engine clock over loopback,
// with a test socket standing in for the clock-bridge peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "clocking/vel_timestamp_clock.h"
#include "talvern/clocking/zaz_clock.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_udp_peer.h"

namespace {

using vek_test::hex;
using Loop = vek_test::LoopEnv;
using Peer = vek_test::UdpPeer;
using Talvern::ZazTime;

constexpr int64_t kPtpAtReset = 1700000000000000000;

// Network time of a step in samples since the epoch.
__int128 Samples(const ZazTime& t) {
    return static_cast<__int128>(t.networkTime.seconds) * t.sampleRate + t.networkTime.samples;
}

TEST(EngineClockFromTimestampServer, BecomesValidAfterTheSecondMappingAndTracksTheCounter) {
    Loop loop;
    Peer bridge;
    Talvern::ZazMappingsClockConfig config =
        Talvern::makeZazMappingsClockConfig(Talvern::kZazMappingKindTimestamp, true, 0);
    config.bridgeAddress = bridge.address();
    auto engine = std::make_unique<Talvern::ZazMappingsClock>(loop.env(), config);
    ASSERT_EQ(engine->initialise(), VEL_ERR_SUCCESS);

    // The server counts on the engine's own counter, as the PTP program does.
    vel_timestamp_clock_settings to{};
    to.address = htonl(INADDR_LOOPBACK);
    to.port = engine->getPort();
    to.protocol = 0x0102;
    to.opcode = 0x0001;
    vel_clock* server = nullptr;
    ASSERT_EQ(vel_timestamp_clock_new_server(loop.loop(), nullptr, &vel_timestamp_source_monotonic,
                                             &to, &server),
              VEL_ERR_SUCCESS);
    std::unique_ptr<vel_clock, void (*)(vel_clock*)> owner(server, vel_clock_delete);
    vel_timestamp_clock* ts = vel_timestamp_clock_from_clock(server);

    // First mapping: synchronised, but one datagram gives only a placeholder.
    ASSERT_EQ(vel_timestamp_clock_client_server_sync__update(ts, 1, 1), VEL_ERR_SUCCESS);
    ASSERT_TRUE(loop.run_until([&] { return engine->slots().generation() >= 1; }));
    ZazTime t{};
    t.sampleRate = 48000;
    ASSERT_EQ(engine->getTime(t, -1), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.valid, 0);
    EXPECT_EQ(t.sync, 1);

    std::vector<uint8_t> forwarded;
    ASSERT_TRUE(loop.run_until([&] { return !(forwarded = bridge.poll()).empty(); }));
    ASSERT_EQ(forwarded.size(), 688u);
    EXPECT_EQ(forwarded[24], 1);

    // Second mapping: the PTP time starts at kPtpAtReset now.
    vel_ptp_time start{};
    ASSERT_EQ(vel_ptp_time_from_nanoseconds(&start, kPtpAtReset), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_timestamp_clock_reset_ptp_time(ts, nullptr, &start, 2), VEL_ERR_SUCCESS);
    ASSERT_TRUE(loop.run_until([&] { return engine->slots().generation() >= 2; }));

    Talvern::Clocking::MappingCopy copy;
    ASSERT_EQ(engine->slots().read(copy), VEL_ERR_SUCCESS);
    ASSERT_EQ(copy.mapping.count, 2u);
    const vel_linear_mapping_segment& valid = copy.segments[1];
    ASSERT_EQ(valid.flags & VEL_LINEAR_MAPPING_FLAG_DELTA_VALID, 1u);

    // Inside the valid segment the engine's network time is the server's PTP
    // time, to the sample, and it moves exactly with the counter.
    const uint64_t at = valid.x0 + 250000000;
    ZazTime a{};
    a.sampleRate = 48000;
    a.counterTime = at;
    ASSERT_EQ(engine->getTime(a, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(a.valid, 1);
    vel_ptp_time expected{};
    ASSERT_EQ(vel_clock_get_ptp_time_at(server, vel_union64_from_u64(at), &expected),
              VEL_ERR_SUCCESS);
    const __int128 expectedSamples =
        static_cast<__int128>(vel_ptp_time_to_nanoseconds(&expected)) * 48000 / 1000000000;
    EXPECT_LE(Samples(a) - expectedSamples, 1);
    EXPECT_GE(Samples(a) - expectedSamples, -1);

    ZazTime b{};
    b.sampleRate = 48000;
    b.counterTime = at + 1000000000;
    ASSERT_EQ(engine->getTime(b, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(b.bufferTime.seconds, a.bufferTime.seconds + 1);
    EXPECT_EQ(b.bufferTime.nanoseconds, a.bufferTime.nanoseconds);
    EXPECT_EQ(Samples(b) - Samples(a), 48000);

    // The bridge peer got the new mapping, head as laid out and the two
    // segments the engine now holds.
    ASSERT_TRUE(loop.run_until([&] { return !(forwarded = bridge.poll()).empty(); }));
    ASSERT_EQ(forwarded.size(), 688u);
    EXPECT_EQ(std::vector<uint8_t>(forwarded.begin(), forwarded.begin() + 48),
              hex("0102"              // protocol word, BE
                  "02b0"              // length 688, BE
                  "0000"              // sequence number
                  "8000"              // opcode, BE
                  "0000"              // status
                  "000000000000"      // reserved
                  "00ca9a3b00000000"  // rate 10^9
                  "02000000"          // count 2
                  "10000000"          // capacity 16
                  "18000000"          // header size 24
                  "28000000"          // segment size 40
                  "0000000000000000"  // reserved
                  ));
    EXPECT_EQ(std::memcmp(forwarded.data() + 48, copy.segments, 2 * 40), 0);
    for (size_t i = 48 + 2 * 40; i < forwarded.size(); ++i) {
        ASSERT_EQ(forwarded[i], 0) << i;
    }
}

}  // namespace
