#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "software_zaz/sape_vtp.h"
#include "software_zaz/tests/sape_rig.h"
#include "test_support/ts_bytes.h"

namespace {

using namespace sape_test;

uint32_t loopback_index() {
    vel_interface lo{};
    return vel_interface_get_loopback(&lo) == VEL_ERR_SUCCESS ? lo.index : 0;
}

TEST(VtpHeader, ReadsVersionAndBigEndianTime) {
    const uint8_t bytes[] = {
        0x02,                    // version
        0x00, 0x00, 0x03, 0xE8,  // seconds 1000
        0x00, 0x00, 0xBB, 0x7F,  // samples 47999
    };
    uint8_t version = 0;
    pelix_sampletime t{};
    ASSERT_EQ(sape_vtp_get_header(bytes, sizeof bytes, &version, &t), VEL_ERR_SUCCESS);
    EXPECT_EQ(version, 2);
    EXPECT_EQ(t.seconds, 1000u);
    EXPECT_EQ(t.samples, 47999u);
    EXPECT_EQ(sape_vtp_get_header(bytes, 8, &version, &t), VEL_ERR_NODATA);
    uint8_t out[9] = {};
    sape_vtp_set_header(out, 2, &t);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), std::vector<uint8_t>(bytes, bytes + 9));
}

TEST(VtpHeader, BytesPerSampleOfEachEncodingFamily) {
    struct Row {
        uint32_t encoding, bytes;
    } rows[] = {{1, 1},  {16, 2},     {20, 3},     {24, 3},     {32, 4}, {64, 8}, {65, 4},
                {66, 8}, {0x1300, 4}, {0x13FF, 4}, {0x1000, 0}, {0, 0},  {67, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(sape_encoding_bytes_per_sample(r.encoding), r.bytes) << r.encoding;
    }
}

// A receive flow of two 24-bit slots into channels 1 and 2 with 480 samples
// of latency; packets go straight to the device's packet entry.
struct VtpReceive : ::testing::Test {
    Rig r;
    static constexpr uint32_t kLatency = 480;
    void SetUp() override {
        r.make(loopback_index(), htonl(INADDR_LOOPBACK));
        RxConfig rx(inet("127.0.0.1", 0), {0, 1}, kLatency);
        ASSERT_EQ(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
    }
    vel_error_t deliver(std::vector<uint8_t> bytes, const pelix_sampletime* now = nullptr) {
        sape_packet p{};
        p.data = bytes.data();
        p.length = bytes.size();
        p.peer = inet("127.0.0.1", 5004);
        return sape_device_process_rxflow_packet__processing(r.thread, sape_flow_id(0, 0), now,
                                                             nullptr, &p);
    }
    zaz_rxflow_status_entry* status() {
        return zaz_rxflow_processing_status_on_network(&r.dev->base, 0, 0);
    }
};

std::vector<uint8_t> packet(uint32_t seconds, uint32_t samples, std::vector<uint8_t> payload) {
    // Version 2, then the time: seconds and samples.
    return vek_test::Bytes{0x02} + vek_test::be32({seconds, samples}) + payload;
}

TEST_F(VtpReceive, FirstPacketLandsAtItsTimePlusLatency) {
    ASSERT_EQ(deliver(packet(1000, 0,
                             {
                                 0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF,  // frame 0: slot 1, slot 2
                                 0x01, 0x02, 0x03, 0x80, 0x00, 0x00,  // frame 1
                                 0x7F,                                // a trailing byte: ignored
                             })),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(r.rx_ring(1)[kLatency], 0x12345600u);
    EXPECT_EQ(r.rx_ring(2)[kLatency], 0xABCDEF00u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x01020300u);
    EXPECT_EQ(r.rx_ring(2)[kLatency + 1], 0x80000000u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 2], 0u);
    EXPECT_EQ(r.rx_ring(1)[kLatency - 1], 0u);
}

TEST_F(VtpReceive, RunAcrossTheRingEndContinuesAtIndexZero) {
    // Time 4319 + latency 480 = ring index 4799, the last one.
    ASSERT_EQ(
        deliver(packet(1000, kRing - kLatency - 1,
                       {0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04})),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(r.rx_ring(1)[kRing - 1], 0x00000100u);
    EXPECT_EQ(r.rx_ring(2)[kRing - 1], 0x00000200u);
    EXPECT_EQ(r.rx_ring(1)[0], 0x00000300u);
    EXPECT_EQ(r.rx_ring(2)[0], 0x00000400u);
}

TEST_F(VtpReceive, GapInTimeCountsOutOfOrderAndResynchronises) {
    ASSERT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1})), VEL_ERR_SUCCESS);
    ASSERT_EQ(deliver(packet(1000, 1, {0, 0, 2, 0, 0, 2})), VEL_ERR_SUCCESS);  // in order
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
    ASSERT_EQ(deliver(packet(1000, 10, {0, 0, 3, 0, 0, 3})), VEL_ERR_SUCCESS);  // 8 missing
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 1u);
    EXPECT_NE(status()->error_flags & (1u << ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS), 0u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x00000200u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 2], 0u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 10], 0x00000300u) << "placed by its own time";
}

TEST_F(VtpReceive, EarlyAndLatePacketsAreCountedAndLateOnesStillWritten) {
    pelix_sampletime now{1000, 0};
    ASSERT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1}), &now), VEL_ERR_SUCCESS);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_EARLY_PACKETS], 1u);
    now = pelix_sampletime{1000, 1 + kLatency};
    ASSERT_EQ(deliver(packet(1000, 1, {0, 0, 2, 0, 0, 2}), &now), VEL_ERR_SUCCESS);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_LATE_PACKETS], 1u);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_MAX_LATENCY], kLatency);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x00000200u);
}

TEST_F(VtpReceive, MalformedDatagramsChangeNothing) {
    EXPECT_EQ(deliver({0x02, 0, 0, 0, 1, 0, 0, 0}), VEL_ERR_NODATA);  // 8 bytes
    std::vector<uint8_t> v3 = packet(1000, 0, {0, 0, 1, 0, 0, 1});
    v3[0] = 0x03;
    EXPECT_EQ(deliver(v3), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(r.rx_ring(1)[kLatency], 0u);
    sape_rxflow* f = sape_rx(r.dev->base.rxflows[0]);
    EXPECT_EQ(f->net[0].accepted_packets, 0u);
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&f->net[0].peer));
    // A header alone carries no frames: accepted, nothing written, time kept.
    EXPECT_EQ(deliver(packet(1000, 0, {})), VEL_ERR_SUCCESS);
    EXPECT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1})), VEL_ERR_SUCCESS);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
}

TEST_F(VtpReceive, SuppressedAudioKeepsTimingButWritesNothing) {
    r.dev->audio_suppressed.store(1);
    ASSERT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1})), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.rx_ring(1)[kLatency], 0u);
    r.dev->audio_suppressed.store(0);
    ASSERT_EQ(deliver(packet(1000, 1, {0, 0, 2, 0, 0, 2})), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x00000200u);
}

TEST(VtpTransmit, EmptySlotSendsZerosAndTheRingWrapsIntoThePacket) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    TxConfig tx(inet("127.0.0.1", 9), {2, ZAZ_NO_CHANNEL}, 2);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    r.tx_ring(3)[kRing - 1] = 0x11223344;
    r.tx_ring(3)[0] = 0x55667788;
    auto* c = sape_txcfg(r.dev->base.txflows[0]->config);
    uint8_t buf[SAPE_PACKET_CAPACITY];
    sape_packet p{};
    p.data = buf;
    p.length = sizeof buf;
    sape_tx_timing timing{
        SAPE_TX_TIMING_TIME_SET | SAPE_TX_TIMING_POSITION_VALID, {1000, 4799}, kRing - 1};
    ASSERT_EQ(c->packet_handler(&p, sape_flow_id(0, 0), &timing, c->transport_context),
              VEL_ERR_SUCCESS);
    const std::vector<uint8_t> want = {
        0x02, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x12, 0xBF,  // header: 1000 s, 4799
        0x11, 0x22, 0x33, 0x00, 0x00, 0x00,                    // frame 0: channel 3, empty slot
        0x55, 0x66, 0x77, 0x00, 0x00, 0x00,                    // frame 1, from ring index 0
    };
    ASSERT_EQ(p.length, want.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + p.length), want);
    p.length = want.size() - 1;
    EXPECT_EQ(c->packet_handler(&p, sape_flow_id(0, 0), &timing, c->transport_context),
              VEL_ERR_INVALIDDATA);
}

TEST(VtpTransmit, ResetDoesNothingAndUnknownOperationsAreRefused) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    TxConfig tx(inet("127.0.0.1", 9), {0}, 16);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    auto* c = sape_txcfg(r.dev->base.txflows[0]->config);
    void* ctx = c->transport_context;
    EXPECT_EQ(sape_vtp_txflow_transport_update_audio_kernel(r.dev, r.thread, c, 2),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(c->transport_context, ctx);
    EXPECT_EQ(sape_vtp_txflow_transport_update_audio_kernel(r.dev, r.thread, c, 3), VEL_ERR_SYSTEM);
}

TEST(VtpSignalPresence, SamplesEveryIntervalAcrossCallsAndTheRingEnd) {
    uint32_t ring[100] = {};
    for (uint32_t i = 0; i < 100; ++i) {
        ring[i] = 1u << (i % 31);
    }
    ring[47] = 0x80000000u;  // the most negative sample keeps its pattern
    zaz_signal_presence_peak peak{};
    zaz_signal_presence_peak* records[1] = {&peak};
    sape_signal_presence_tracker t{0, 0, 47, records};
    sape_channel_entry e{1, 1, reinterpret_cast<uint8_t*>(ring)};
    sape_signal_presence_sample(&t, &e, 1, 0, 60, 100);  // visits 0 and 47
    EXPECT_EQ(peak.encoding, 32);
    EXPECT_EQ(peak.peak, ring[0] | 0x80000000u);
    EXPECT_EQ(t.next, 94u);
    EXPECT_EQ(t.end, 60u);
    peak.peak = 0;
    // 60 to 110 across the end: 94, then 141 - 100 = 41 is beyond the 10 left.
    sape_signal_presence_sample(&t, &e, 1, 60, 50, 100);
    EXPECT_EQ(peak.peak, ring[94]);
    EXPECT_EQ(t.end, 10u);
    EXPECT_EQ(t.next, 41u);
}

}  // namespace
