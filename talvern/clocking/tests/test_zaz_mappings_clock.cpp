#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "talvern/clocking/zaz_clock.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_udp_peer.h"

namespace {

using vek_test::hex;
using Loop = vek_test::LoopEnv;
using Peer = vek_test::UdpPeer;
using vek_test::hex_zeros;
using Talvern::ZazMappingsClock;
using Talvern::ZazTime;

std::string ClkmapHead(const std::string& count, const std::string& capacity = "10000000",
                       const std::string& header = "18000000",
                       const std::string& segment = "28000000") {
    return "aaaaaaaa"                   // magic
           "434c4b4d4150 000000000000"  // "CLKMAP" and six zero bytes
           "00e1f50500000000"           // sender's rate 10^8: not used
           + count + capacity + header + segment;
}

// Two segments, oldest first.
const std::string kSegment1 =
    "00e40b5402000000"   // x0 10^10 (10 s of counter)
    "64000000"           // buffer seconds 100
    "00000000"           // buffer nanoseconds
    "00f2052a01000000"   // network delta 5 s
    "00000000"           // rate correction
    "01000000"           // flags: delta valid
    "0100000000000000";  // sequence 1
const std::string kSegment2 =
    "00c817a804000000"   // x0 2 * 10^10 (20 s)
    "6e000000"           // buffer seconds 110
    "00000000"           // buffer nanoseconds
    "00f2052a01000000"   // network delta 5 s
    "00000000"           // rate correction
    "03000000"           // flags: delta valid, sync
    "0200000000000000";  // sequence 2

struct ClockFixture : ::testing::Test {
    Loop loop;
    Peer sender;
    Peer bridge;
    std::unique_ptr<ZazMappingsClock> clock;

    void Make(uint32_t kind, bool bridgeOn) {
        Talvern::ZazMappingsClockConfig config =
            Talvern::makeZazMappingsClockConfig(kind, bridgeOn, 0);
        config.bridgeAddress = bridge.address();
        clock = std::make_unique<ZazMappingsClock>(loop.env(), config);
        ASSERT_EQ(clock->getRate(), 1000000000u);  // the Linux counter runs in nanoseconds
        ASSERT_EQ(clock->initialise(), VEL_ERR_SUCCESS);
        ASSERT_NE(clock->getPort(), 0);
    }

    bool WaitGeneration(uint64_t g) {
        return loop.run_until([&] { return clock->slots().generation() >= g; });
    }
};

TEST_F(ClockFixture, BeforeAnyMappingTimeRunsFromTheCounterOrigin) {
    Make(Talvern::kZazMappingKindLinear, false);
    ZazTime t{};
    t.sampleRate = 48000;
    t.counterTime = 10999999999;
    ASSERT_EQ(clock->getTime(t, -1), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.bufferTime.seconds, 10u);
    EXPECT_EQ(t.bufferTimeSamples.samples, 47999u);
    EXPECT_EQ(t.valid, 0);

    // Counter 0 on entry: the clock reads it.
    ZazTime now{};
    ASSERT_EQ(clock->getTime(now, 0), VEL_ERR_SUCCESS);
    EXPECT_NE(now.counterTime, 0u);
}

TEST_F(ClockFixture, LinearMappingIsTakenAndForwardedByteExact) {
    Make(Talvern::kZazMappingKindLinear, true);
    sender.send_to(clock->getPort(),
                  hex(ClkmapHead("02000000") + kSegment1 + kSegment2 + hex_zeros(14 * 40)));
    ASSERT_TRUE(WaitGeneration(1));

    ZazTime t{};
    t.sampleRate = 48000;
    t.counterTime = 20500000000;  // half a second into the second segment
    ASSERT_EQ(clock->getTime(t, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.segment.sequence, 2u);
    EXPECT_EQ(t.bufferTime.seconds, 110u);
    EXPECT_EQ(t.bufferTime.nanoseconds, 500000000u);
    EXPECT_EQ(t.valid, 1);
    EXPECT_EQ(t.networkTime.seconds, 115u);
    EXPECT_EQ(t.networkTime.samples, 24000u);
    EXPECT_EQ(t.sync, 1);  // bit 1 of the last segment's flags

    t = ZazTime{};
    t.counterTime = 9999999999;
    EXPECT_EQ(clock->getTime(t, -1), VEL_ERR_NODATA);

    const std::vector<uint8_t> expected =
        hex("0102"              // protocol word, BE
            "02b0"              // length 688, BE
            "0000"              // sequence number
            "8000"              // opcode, BE
            "0000"              // status
            "000000000000"      // reserved
            "00ca9a3b00000000"  // this host's rate 10^9
            "02000000"          // count 2
            "10000000"          // capacity 16
            "18000000"          // header size 24
            "28000000"          // segment size 40
            "0000000000000000"  // reserved
            + kSegment1 + kSegment2 + hex_zeros(14 * 40));
    std::vector<uint8_t> got;
    ASSERT_TRUE(loop.run_until([&] { return !(got = bridge.poll()).empty(); }));
    EXPECT_EQ(got, expected);
}

TEST_F(ClockFixture, RefusedLinearMappingsChangeNothingAndForwardNothing) {
    Make(Talvern::kZazMappingKindLinear, true);
    struct Case {
        const char* what;
        std::string bytes;
        size_t length;
    } cases[] = {
        {"count 17", ClkmapHead("11000000") + hex_zeros(640), SIZE_MAX},
        {"capacity 17", ClkmapHead("01000000", "11000000") + kSegment1 + hex_zeros(600), SIZE_MAX},
        {"segment size 32",
         ClkmapHead("01000000", "10000000", "18000000", "20000000") + kSegment1 + hex_zeros(600),
         SIZE_MAX},
        {"shorter than its two segments", ClkmapHead("02000000") + kSegment1 + kSegment2, 119},
    };
    for (const Case& c : cases) {
        sender.send_to(clock->getPort(), hex(c.bytes), c.length);
    }
    // A good one last: the first forward and the first publication are its.
    sender.send_to(clock->getPort(), hex(ClkmapHead("01000000") + kSegment1 + hex_zeros(600)));
    ASSERT_TRUE(WaitGeneration(1));
    EXPECT_EQ(clock->slots().generation(), 1u);
    std::vector<uint8_t> got;
    ASSERT_TRUE(loop.run_until([&] { return !(got = bridge.poll()).empty(); }));
    ASSERT_EQ(got.size(), 688u);
    EXPECT_EQ(got[24], 1);  // count
    EXPECT_FALSE(clock->sync());
}

TEST_F(ClockFixture, OnlyLoopbackSourcesAreHeard) {
    Make(Talvern::kZazMappingKindLinear, false);
    const std::vector<uint8_t> bytes = hex(ClkmapHead("01000000") + kSegment1 + hex_zeros(600));
    vel_sockaddr outside{};
    vel_sockaddr_init(&outside, VEL_AF_INET, "10.1.2.3", 319);
    clock->handleDatagram__control(bytes.data(), bytes.size(), outside);
    EXPECT_EQ(clock->slots().generation(), 0u);
    vel_sockaddr other_loopback{};
    vel_sockaddr_init(&other_loopback, VEL_AF_INET, "127.0.0.2", 319);
    clock->handleDatagram__control(bytes.data(), bytes.size(), other_loopback);
    EXPECT_EQ(clock->slots().generation(), 1u);
}

std::string TimestampDatagram(const std::string& sync) {
    return "0102"               // protocol word
           "0030"               // length 48
           "0001"               // sequence
           "0001"               // opcode
           "0000"               // status
           "0000"               // reserved
           "0a000000 00000000"  // x0 10 s
           "00f15365 00000000"  // y0 1700000000 s
           "00000000"           // ppb
           "00000000"           // calibration
           "00000000"           // pull-up
           "01000000"           // reset
           "0100" +             // mapping sequence
           sync;                // sync
}

TEST_F(ClockFixture, TimestampDatagramsNeedFortyEightBytesAndSync) {
    Make(Talvern::kZazMappingKindTimestamp, true);
    // 47 bytes: ignored; sync 0: the flag drops, nothing else happens.
    sender.send_to(clock->getPort(), hex(TimestampDatagram("0100")), 47);
    sender.send_to(clock->getPort(), hex(TimestampDatagram("0000")));
    // Then a synchronised one, whose placeholder is the first publication.
    sender.send_to(clock->getPort(), hex(TimestampDatagram("0100")));
    ASSERT_TRUE(WaitGeneration(1));
    EXPECT_TRUE(clock->sync());
    std::vector<uint8_t> got;
    ASSERT_TRUE(loop.run_until([&] { return !(got = bridge.poll()).empty(); }));
    ASSERT_EQ(got.size(), 688u);
    EXPECT_EQ(got[24], 1);  // one segment: the placeholder
    EXPECT_TRUE(bridge.poll().empty());

    // Sync 0 clears the flag and forwards nothing; a later synchronised one does.
    sender.send_to(clock->getPort(), hex(TimestampDatagram("0000")));
    ASSERT_TRUE(loop.run_until([&] { return !clock->sync(); }));
    sender.send_to(clock->getPort(), hex(TimestampDatagram("0100")));
    ASSERT_TRUE(loop.run_until([&] { return !(got = bridge.poll()).empty(); }));
    EXPECT_EQ(got[24], 2);  // the placeholder and the first valid segment
    EXPECT_TRUE(clock->sync());
    EXPECT_TRUE(bridge.poll().empty());
}

TEST_F(ClockFixture, ArbitraryBytesOfAnyLengthAreSafe) {
    // Every length up to past the largest datagram, with plausible heads
    // (counts of 1 to 16) among the noise, for both kinds and the bridge on.
    for (uint32_t kind : {Talvern::kZazMappingKindTimestamp, Talvern::kZazMappingKindLinear}) {
        Make(kind, true);
        uint32_t seed = 12345;
        vel_sockaddr from{};
        vel_sockaddr_init_loopback(&from, VEL_AF_INET, 1);
        for (size_t length = 0; length <= 720; ++length) {
            std::vector<uint8_t> bytes(length);
            for (uint8_t& b : bytes) {
                seed = seed * 1103515245 + 12345;
                b = static_cast<uint8_t>(seed >> 16);
            }
            if (length >= 40) {
                const uint32_t head[4] = {static_cast<uint32_t>(length % 16 + 1), 16, 24, 40};
                std::memcpy(bytes.data() + 24, head, sizeof head);
            }
            if (length >= 48) {
                bytes[46] = 1;  // synchronised
                bytes[47] = 0;
            }
            clock->handleDatagram__control(bytes.data(), bytes.size(), from);
            ZazTime t{};
            t.sampleRate = 48000;
            const vel_error_t err = clock->getTime(t, 0);
            EXPECT_TRUE(err == VEL_ERR_SUCCESS || err == VEL_ERR_NODATA) << err;
        }
        clock.reset();
    }
}

TEST_F(ClockFixture, TerminateClosesAndMayRepeat) {
    Make(Talvern::kZazMappingKindLinear, false);
    clock->terminate();
    EXPECT_EQ(clock->getPort(), 0);
    clock->terminate();
    ASSERT_EQ(clock->initialise(), VEL_ERR_SUCCESS);
    EXPECT_NE(clock->getPort(), 0);
}

// --- Sample rate bridge ---------------------------------------------------------------------

TEST(SampleRateBridge, SendsTheMessageAndTakesOnlyTheMatchingReply) {
    const vel_utime kBound{2, 0};
    Peer server;
    Talvern::Clocking::SampleRateBridge bridge(&server.address());
    ASSERT_EQ(bridge.open(), VEL_ERR_SUCCESS);
    ASSERT_EQ(bridge.send(48000), VEL_ERR_SUCCESS);

    vel_sockaddr engine{};
    std::vector<uint8_t> got;
    ASSERT_EQ(vel_socket_wait_for_read(server.socket(), &kBound), VEL_ERR_SUCCESS);
    got = server.poll(&engine);
    EXPECT_EQ(got, hex("0102"         // protocol word, BE
                       "0010"         // length 16, BE
                       "0001"         // sequence number 1, BE
                       "8001"         // opcode, BE
                       "0000"         // status
                       "0000"         // reserved
                       "80bb0000"));  // 48000 Hz, host order

    auto reply = [&](const std::string& text) {
        const std::vector<uint8_t> bytes = hex(text);
        size_t n = bytes.size();
        ASSERT_EQ(vel_socket_sendto(server.socket(), bytes.data(), &n, &engine), VEL_ERR_SUCCESS);
    };
    auto poll = [&] {
        Talvern::Clocking::SampleRateBridge::Reply r{};
        // Bounded wait for the reply to be readable.
        vel_socket_t s = bridge.socket();
        vel_socket_t set[1] = {s};
        const vel_utime bound{1, 0};
        vel_sockets_wait_for_read(set, 1, &bound);
        EXPECT_EQ(bridge.pollReply(&r), VEL_ERR_SUCCESS);
        return r;
    };
    using Reply = Talvern::Clocking::SampleRateBridge::Reply;

    reply("0102 0010 0001 8001 0002");  // sequence 1, status 2: refused
    EXPECT_EQ(poll(), Reply::Refused);

    ASSERT_EQ(bridge.resend(), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_socket_wait_for_read(server.socket(), &kBound), VEL_ERR_SUCCESS);
    got = server.poll();
    EXPECT_EQ(got, hex("0102 0010 0002 8001 0000 0000 80bb0000"));  // sequence 2

    reply("0102 0010 0001 8001 0001");  // the old sequence: no longer counts
    EXPECT_EQ(poll(), Reply::None);
    reply("0102 0010 0002 8001 00");  // 9 bytes: no reply
    EXPECT_EQ(poll(), Reply::None);
    reply("0102 0010 0002 8001 0001");  // confirmed
    EXPECT_EQ(poll(), Reply::Confirmed);
}

}  // namespace
