/*
 * Checks the RTP transport from the bytes of a header up to whole devices. The header reader is
 * fed hand-written datagrams first. The receive tests then pass packets straight to a device's
 * packet entry and read the receive rings and flow counters back, while the transmit tests call
 * the configured packet handler and compare the bytes it writes. Further tests run the processing
 * step itself, once with the send function replaced and once between two devices over loopback.
 * Ring positions follow from packet timestamp minus the flow's offset plus its latency, so the
 * offsets and the rigs' reset time must agree.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "software_zaz/sape_rtp.h"
#include "software_zaz/tests/sape_loopback_pair.h"
#include "software_zaz/tests/sape_rig.h"
#include "test_support/ts_bytes.h"

namespace {

using namespace sape_test;

// A bit mask with one bit per transport number. Both transports are enabled so that one device can
// take a VTP flow and an RTP flow, which the packet size test relies on.
constexpr uint32_t kRtpDevice = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP);

// A datagram with every optional part of RFC 3550's header: two CSRCs, a
// one-word extension and three bytes of padding around two 24-bit frames of
// two slots.
const std::vector<uint8_t> kFullHeader = {
    0xB2,                    // V=2, P=1, X=1, CC=2
    0xE1,                    // M=1, PT=97
    0x12, 0x34,              // sequence number 0x1234
    0x12, 0xDC, 0x6C, 0x64,  // timestamp 0x12DC6C64
    0xDE, 0xAD, 0xBE, 0xEF,  // SSRC
    0x00, 0x00, 0x00, 0x01,  // CSRC 1
    0x00, 0x00, 0x00, 0x02,  // CSRC 2
    0xBE, 0xDE, 0x00, 0x01,  // extension: profile 0xBEDE, length 1 word
    0xAA, 0xBB, 0xCC, 0xDD,  // extension word
    0x12, 0x34, 0x56,        // frame 0, slot 1
    0xAB, 0xCD, 0xEF,        // frame 0, slot 2
    0x01, 0x02, 0x03,        // frame 1, slot 1
    0x80, 0x00, 0x00,        // frame 1, slot 2
    0x00, 0x00, 0x03,        // padding: three bytes, the last one its count
};

// The payload starts after 12 fixed bytes, 8 of CSRCs, 4 of extension head and 4 of extension
// data, hence offset 28. Of the 43 bytes, 15 remain, and the 3 of padding leave a payload of 12.
TEST(RtpHeader, ReadsCsrcsExtensionAndPadding) {
    sape_rtp_header h{};
    ASSERT_EQ(sape_rtp_read_header(kFullHeader.data(), kFullHeader.size(), &h), VEL_ERR_SUCCESS);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.marker, 1);
    EXPECT_EQ(h.payload_type, 97);
    EXPECT_EQ(h.sequence, 0x1234);
    EXPECT_EQ(h.timestamp, 0x12DC6C64u);
    EXPECT_EQ(h.ssrc, 0xDEADBEEFu);
    EXPECT_EQ(h.payload_offset, 28u);
    EXPECT_EQ(h.payload_length, 12u);

    uint8_t version = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    // Just the twelve fixed bytes are handed over, although they announce CSRCs, an extension and
    // padding, so this call must not look beyond them. It also takes the offset off the timestamp:
    // 0x12DC6C64 - 0x10000000 = 0x02DC6C64.
    ASSERT_EQ(
        sape_rtp_get_header(kFullHeader.data(), 12, 0x10000000, &version, &sequence, &timestamp),
        VEL_ERR_SUCCESS);
    EXPECT_EQ(version, 2);
    EXPECT_EQ(sequence, 0x1234);
    EXPECT_EQ(timestamp, 0x02DC6C64u);
    EXPECT_EQ(sape_rtp_get_header(kFullHeader.data(), 11, 0, &version, &sequence, &timestamp),
              VEL_ERR_NODATA);
}

// The two errors mean different things: VEL_ERR_NODATA when the datagram ends before what its
// header announces, VEL_ERR_INVALIDDATA when the bytes are there but contradict the format. Three
// CSRCs need 12 + 12 = 24 bytes, for example, and that row has 20; the padding count of 5 is
// present but exceeds the 4 payload bytes.
TEST(RtpHeader, RefusesHeadersTheDatagramCannotHold) {
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        vel_error_t want;
    } rows[] = {
        {"eleven bytes", {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0}, VEL_ERR_NODATA},
        {"three CSRCs announced, two present",
         {0x83, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},
         VEL_ERR_NODATA},
        {"extension bit without its head",
         {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE},
         VEL_ERR_NODATA},
        {"extension longer than the datagram",
         {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4},
         VEL_ERR_NODATA},
        {"padding count 0",
         {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 0},
         VEL_ERR_INVALIDDATA},
        {"padding longer than the payload",
         {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 5},
         VEL_ERR_INVALIDDATA},
        {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, VEL_ERR_INVALIDDATA},
    };
    for (const Row& r : rows) {
        sape_rtp_header h{};
        EXPECT_EQ(sape_rtp_read_header(r.bytes.data(), r.bytes.size(), &h), r.want) << r.what;
    }
    // Padding that takes the whole payload leaves an empty one.
    const std::vector<uint8_t> all_padding = {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4};
    sape_rtp_header h{};
    // The count of 4 equals the 4 bytes after the header, the largest value accepted; the row
    // above with a count of 5 over 4 bytes is refused.
    ASSERT_EQ(sape_rtp_read_header(all_padding.data(), all_padding.size(), &h), VEL_ERR_SUCCESS);
    EXPECT_EQ(h.payload_length, 0u);
}

// A receive flow of two 24-bit slots into channels 1 and 2, 480 samples of
// latency, timestamp offset 0x10000000; packets go straight to the device's
// packet entry.
struct RtpReceive : ::testing::Test {
    Rig r;
    static constexpr uint32_t kLatency = 480;
    static constexpr uint32_t kOffset = 0x10000000;
    const pelix_sampletime now{kResetSeconds, 0};  // ring index 0

    // Opens a fresh device and flow for each test, so that stream lock, counters and ring contents
    // start out empty. No payload type is configured here: the flow takes the one its stream
    // brings.
    void SetUp() override {
        r.make(loopback_index(), htonl(INADDR_LOOPBACK), kRtpDevice);
        RxConfig rx(inet("127.0.0.1", 0), {0, 1}, kLatency);
        rx.c.transport = ZAZ_TRANSPORT_RTP;
        // On a receive flow rtp_b is the timestamp offset; on the transmit flows further down the
        // same field is the payload type and rtp_d is the offset.
        rx.c.rtp_b = kOffset;
        ASSERT_EQ(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
    }
    // Takes the bytes by value so that constants and temporaries can be passed; p.data points into
    // that copy, which lives until the call returns. A null `at` stands for a processing thread
    // without network time.
    vel_error_t deliver(std::vector<uint8_t> bytes, const pelix_sampletime* at,
                        const uint64_t* counter = nullptr) {
        sape_packet p{};
        p.data = bytes.data();
        p.length = bytes.size();
        p.peer = inet("127.0.0.1", 5004);
        return sape_device_process_rxflow_packet__processing(r.thread, sape_flow_id(0, 0), at,
                                                             counter, &p);
    }
    zaz_rxflow_status_entry* status() {
        return zaz_rxflow_processing_status_on_network(&r.dev->base, 0, 0);
    }
    // Goes through the flow's present configuration on each call rather than keeping a pointer,
    // and returns the state of network 0, the one that deliver() names in its flow id.
    sape_rtp_rx_network_state& net() {
        auto* c = static_cast<sape_rtp_rx_context*>(
            sape_rxcfg(r.dev->base.rxflows[0]->config)->transport_context);
        return c->networks[0];
    }
    sape_rxflow* flow() { return sape_rx(r.dev->base.rxflows[0]); }
};

// A plain header: PT 97, the given SSRC, timestamp = offset + network sample
// index (1000 s at 48 kHz is 48 000 000), then one frame per value pair.
std::vector<uint8_t> packet(uint32_t sample, std::vector<uint8_t> payload,
                            uint32_t ssrc = 0xDEADBEEF, uint8_t pt = 97) {
    // The 48000000 is kResetSeconds at 48 kHz, so `sample` counts from ring index 0: packet(1) is
    // due at index 1 + kLatency = 481.
    const uint32_t ts = RtpReceive::kOffset + 48000000u + sample;
    // Version 2, no padding, extension or CSRCs; the payload type; sequence 1;
    // timestamp; SSRC.
    return vek_test::Bytes{0x80, pt} + vek_test::be16({0x0001}) + vek_test::be32({ts, ssrc}) +
           payload;
}

TEST_F(RtpReceive, FullHeaderLandsAtItsTimestampPlusLatency) {
    // Timestamp 0x12DC6C64 - offset = 48 000 100: 100 samples after now.
    ASSERT_EQ(deliver(kFullHeader, &now), VEL_ERR_SUCCESS);
    // Wire samples are 24 bits and sit in the upper bits of the 32-bit ring word, the low byte
    // being zero: 12 34 56 becomes 0x12345600.
    EXPECT_EQ(r.rx_ring(1)[100 + kLatency], 0x12345600u);
    EXPECT_EQ(r.rx_ring(2)[100 + kLatency], 0xABCDEF00u);
    EXPECT_EQ(r.rx_ring(1)[101 + kLatency], 0x01020300u);
    EXPECT_EQ(r.rx_ring(2)[101 + kLatency], 0x80000000u);
    EXPECT_EQ(r.rx_ring(1)[102 + kLatency], 0u) << "the padding is no frame";
    EXPECT_EQ(flow()->net[0].accepted_packets, 1u);
    // The state holds the sample index at which the next packet should start: 48 000 100 plus the
    // two frames just received.
    EXPECT_EQ(net().expected, 48000102u);
}

// The first packet accepted fixes the SSRC and payload type for the flow. The three that follow
// are aimed at the same ring position with other payloads, so a wrongly accepted one would show
// there.
TEST_F(RtpReceive, OtherPayloadTypeOrSsrcIsCountedAndDropped) {
    ASSERT_EQ(deliver(packet(0, {0, 0, 1, 0, 0, 1}), &now), VEL_ERR_SUCCESS);
    const pelix_sampletime later{kResetSeconds, 1};
    EXPECT_EQ(deliver(packet(1, {0, 0, 2, 0, 0, 2}, 0x01020304), &later), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(deliver(packet(1, {0, 0, 3, 0, 0, 3}, 0xDEADBEEF, 96), &later), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(deliver(packet(1, {0, 0, 4, 0, 0, 4}, 0xDEADBEEF, 200 & 0x7F), &later),
              VEL_ERR_INVALIDDATA)
        << "an RTCP sender report on the same port";
    // Three packets were refused but the two counters add up to two: the one with type 200 & 0x7F
    // = 72 raises neither of them.
    EXPECT_EQ(net().wrong_ssrc, 1u);
    EXPECT_EQ(net().wrong_payload_type, 1u);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_DROPPED_PACKETS], 0u)
        << "counted by the socket drain, not this entry";
    EXPECT_EQ(r.rx_ring(1)[1 + kLatency], 0u);
    // The locked stream carries on undisturbed.
    ASSERT_EQ(deliver(packet(1, {0, 0, 5, 0, 0, 5}), &later), VEL_ERR_SUCCESS);
    // The good packet is for the same sample 1 as the refused ones. It is neither late nor a gap,
    // since refusals leave the expected position alone.
    EXPECT_EQ(r.rx_ring(1)[1 + kLatency], 0x00000500u);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
    EXPECT_EQ(flow()->net[0].accepted_packets, 2u);
}

// Tests both sides of the silence limit: 47 999 samples after the last accepted packet the other
// SSRC is still refused, at exactly 48 000 it takes over.
TEST_F(RtpReceive, AnotherStreamIsTakenOnceTheLockedOneIsSilentForASecond) {
    ASSERT_EQ(deliver(packet(0, {0, 0, 1, 0, 0, 1}), &now), VEL_ERR_SUCCESS);
    const pelix_sampletime almost{kResetSeconds, kRate - 1};
    EXPECT_EQ(deliver(packet(2000, {0, 0, 2, 0, 0, 2}, 0x0BADF00D), &almost), VEL_ERR_INVALIDDATA);
    const pelix_sampletime second{kResetSeconds + 1, 0};
    ASSERT_EQ(deliver(packet(kRate + 100, {0, 0, 3, 0, 0, 3}, 0x0BADF00D), &second),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(net().ssrc, 0x0BADF00Du);
    // The packet lies one second and 100 samples after the reset. The second drops out of the
    // expected index, which holds as long as kRate is a multiple of kRing.
    EXPECT_EQ(r.rx_ring(1)[100 + kLatency], 0x00000300u) << "placed by its own timestamp";
    // The old stream's next expected sample was 1 and the new one starts at 48 100, yet no error
    // is counted: a newly locked stream starts its own sequence of positions.
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
    // A reset of the processing thread's network time releases the lock too.
    auto* cfg = sape_rxcfg(r.dev->base.rxflows[0]->config);
    ASSERT_EQ(sape_rtp_rxflow_transport_update_audio_kernel(r.dev, r.thread, cfg, 2),
              VEL_ERR_SUCCESS);
    // Delivered at the same time as the other stream's last packet, so no silence has passed;
    // without the released lock this SSRC would be refused.
    EXPECT_EQ(deliver(packet(kRate + 200, {0, 0, 4, 0, 0, 4}), &second), VEL_ERR_SUCCESS);
    EXPECT_EQ(net().ssrc, 0xDEADBEEFu);
}

// packet() gives its packets the same sequence number, 1, so the order check seen here works on
// timestamps. After samples 0 and 1 the flow expects 2; a packet for 10 raises the count by one,
// not by the eight missing samples, and is still written.
TEST_F(RtpReceive, GapCountsOutOfOrderAndPlacesThePacketByItsTimestamp) {
    ASSERT_EQ(deliver(packet(0, {0, 0, 1, 0, 0, 1}), &now), VEL_ERR_SUCCESS);
    ASSERT_EQ(deliver(packet(1, {0, 0, 2, 0, 0, 2}), &now), VEL_ERR_SUCCESS);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
    ASSERT_EQ(deliver(packet(10, {0, 0, 3, 0, 0, 3}), &now), VEL_ERR_SUCCESS);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 1u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x00000200u);
    // Index 482 belongs to the first missing sample. The gap is left as it was and later samples
    // are not moved up to close it.
    EXPECT_EQ(r.rx_ring(1)[kLatency + 2], 0u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 10], 0x00000300u);
}

// The packet time may lie well ahead of or behind the current time, and also in another second.
// For the second row, now is 96 010 samples after the reset and the packet 48 020 earlier, at 47
// 990; with the latency that is 48 470, taken modulo the ring.
TEST_F(RtpReceive, PlacementFollowsTheTimestampAroundTheCurrentTime) {
    struct Row {
        const char* what;
        pelix_sampletime now;
        int64_t ahead;   // packet timestamp minus now, in samples
        uint32_t index;  // ring index of its first sample
    } rows[] = {
        {"half a second ahead",
         {kResetSeconds, 0},
         kRate / 2 + 7,
         (kRate / 2 + 7 + kLatency) % kRing},
        {"a second and a bit behind",
         {kResetSeconds + 2, 10},
         -int64_t{kRate} - 20,
         (kRate + 10 - 20 + kLatency) % kRing},
        {"behind across a second's start",
         {kResetSeconds + 1, 5},
         -10,
         (kRate + 5 - 10 + kLatency) % kRing},
    };
    for (const Row& row : rows) {
        // Each row needs a device of its own, because a flow that has already locked a stream and
        // expects a position would judge the next row's packet by it.
        Rig fresh;
        fresh.make(loopback_index(), htonl(INADDR_LOOPBACK), kRtpDevice);
        RxConfig rx(inet("127.0.0.1", 0), {0, 1}, kLatency);
        rx.c.transport = ZAZ_TRANSPORT_RTP;
        rx.c.rtp_b = kOffset;
        ASSERT_EQ(fresh.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
        // Converts the row's time and distance into samples since the reset, the unit packet()
        // takes. It is signed because `ahead` may be negative; the sum itself stays at zero or
        // above in these rows.
        const int64_t at =
            int64_t{row.now.seconds - kResetSeconds} * kRate + row.now.samples + row.ahead;
        std::vector<uint8_t> b = packet(static_cast<uint32_t>(at), {0, 0, 7, 0, 0, 7});
        sape_packet p{};
        p.data = b.data();
        p.length = b.size();
        ASSERT_EQ(sape_device_process_rxflow_packet__processing(fresh.thread, sape_flow_id(0, 0),
                                                                &row.now, nullptr, &p),
                  VEL_ERR_SUCCESS)
            << row.what;
        EXPECT_EQ(fresh.rx_ring(1)[row.index], 0x00000700u) << row.what;
    }
}

// With no network time there is nothing to compare the timestamp with, so the first packet goes to
// index 0 instead of 1234 + 480, without latency, and the packet one sample later lands right
// behind it.
TEST_F(RtpReceive, WithoutNetworkTimeTheFirstPacketsGoToPositionZero) {
    ASSERT_EQ(deliver(packet(1234, {0, 0, 1, 0, 0, 1}), nullptr), VEL_ERR_SUCCESS);
    ASSERT_EQ(deliver(packet(1235, {0, 0, 2, 0, 0, 2}), nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.rx_ring(1)[0], 0x00000100u);
    EXPECT_EQ(r.rx_ring(1)[1], 0x00000200u);
}

// Cut to 22 bytes, the datagram has its two CSRCs but just 2 of the 4 bytes of the extension head.
// The other one claims 0x20 = 32 bytes of padding where 15 follow the headers.
TEST_F(RtpReceive, MalformedDatagramsChangeNothingAndNameNoPeer) {
    std::vector<uint8_t> truncated(kFullHeader.begin(), kFullHeader.begin() + 22);
    EXPECT_EQ(deliver(truncated, &now), VEL_ERR_NODATA);
    std::vector<uint8_t> bad_padding = kFullHeader;
    bad_padding.back() = 0x20;
    EXPECT_EQ(deliver(bad_padding, &now), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(net().malformed, 2u);
    EXPECT_EQ(net().locked, 0u) << "a malformed datagram locks no stream";
    EXPECT_EQ(flow()->net[0].accepted_packets, 0u);
    // deliver() does fill in a peer address, so a zero address here shows that the flow records
    // the sender after the header has been accepted, not before.
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&flow()->net[0].peer));
    EXPECT_EQ(r.rx_ring(1)[100 + kLatency], 0u);
}

TEST(RtpFlows, EncryptedFlowsAreRefusedAndOpenNothing) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK), kRtpDevice);
    const uint32_t before = open_descriptors();
    TxConfig tx(inet("127.0.0.1", 9), {0}, 16);
    tx.c.transport = ZAZ_TRANSPORT_RTP;
    tx.c.encrypted = 1;
    EXPECT_NE(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    RxConfig rx(inet("127.0.0.1", 0), {0}, 480);
    rx.c.transport = ZAZ_TRANSPORT_RTP;
    rx.c.encrypted = 1;
    EXPECT_NE(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
    // A refused configuration must leave no socket behind, and the staging areas must be empty
    // again so that a later configuration does not pick up remains.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(r.tx_staging_clear());
    EXPECT_TRUE(r.rx_staging_clear());
    // The transport refuses them by itself too, whoever asks.
    sape_txflow_config direct{};
    // Built by hand and passed to the transport directly, which bypasses the device's own checks.
    // The context must stay null so that the caller has nothing to release.
    direct.base = tx.c;
    EXPECT_EQ(sape_rtp_txflow_transport_update_audio_kernel(r.dev, r.thread, &direct, 0),
              VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(direct.transport_context, nullptr);
}

TEST(RtpFlows, PacketThatFitsVtpButNotRtpIsRefused) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK), kRtpDevice);
    // 497 frames of 3 bytes: 1491 + 9 fits a datagram, 1491 + 12 does not.
    TxConfig tx(inet("127.0.0.1", 9), {0}, 497);
    // The same settings are first accepted with the transport left as it was, which shows that
    // frame count and slots suit the device. The refusal on flow 1 can then come just from the
    // longer RTP header.
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    tx.c.transport = ZAZ_TRANSPORT_RTP;
    EXPECT_EQ(r.configure_tx(1, &tx.c), VEL_ERR_INVALIDDATA);
    EXPECT_TRUE(r.tx_staging_clear());
}

// Calls the flow's packet handler directly with a buffer, so the tests see the exact bytes and no
// socket is involved. The flow has two frames per packet and two slots, the second without a
// channel.
struct RtpTransmit : ::testing::Test {
    Rig r;
    sape_txflow_config* cfg = nullptr;
    uint8_t buf[SAPE_PACKET_CAPACITY]{};

    void SetUp() override {
        r.make(loopback_index(), htonl(INADDR_LOOPBACK), kRtpDevice);
        TxConfig tx(inet("127.0.0.1", 9), {2, ZAZ_NO_CHANNEL}, 2);
        tx.c.transport = ZAZ_TRANSPORT_RTP;
        tx.c.rtp_b = 0x1E1;  // only the low seven bits are a payload type
        // On the transmit side rtp_c is the first sequence number, rtp_d the timestamp offset and
        // rtp_e the SSRC. Starting at 0xFFFF makes the second packet time wrap to 0.
        tx.c.rtp_c = 0xFFFF;
        tx.c.rtp_d = 0xFFFFFF00;
        tx.c.rtp_e = 0xDEADBEEF;
        ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
        cfg = sape_txcfg(r.dev->base.txflows[0]->config);
    }
    // p.length goes in as the room in the buffer and comes back as the size of the packet. The
    // time decides the timestamp and the position the ring index; the handler gets them
    // separately. The result is a copy, since the next call overwrites buf.
    std::vector<uint8_t> send(uint16_t network, pelix_sampletime t, uint32_t position) {
        sape_packet p{};
        p.data = buf;
        p.length = sizeof buf;
        sape_tx_timing timing{SAPE_TX_TIMING_TIME_SET | SAPE_TX_TIMING_POSITION_VALID, t, position};
        EXPECT_EQ(
            cfg->packet_handler(&p, sape_flow_id(0, network), &timing, cfg->transport_context),
            VEL_ERR_SUCCESS);
        return std::vector<uint8_t>(buf, buf + p.length);
    }
};

TEST_F(RtpTransmit, PacketIsLaidOutAsRfc3550Says) {
    // The two samples sit at the last and first index of the ring, so the packet's two frames
    // straddle the wrap. Channel index 2 of the configuration is ring 3, as rings are numbered
    // from 1.
    r.tx_ring(3)[kRing - 1] = 0x11223344;
    r.tx_ring(3)[0] = 0x55667788;
    const std::vector<uint8_t> want = {
        0x80,                                // V=2, no padding, extension or CSRC
        0x61,                                // no marker, PT 0x1E1 & 0x7F
        0xFF, 0xFF,                          // the initial sequence number
        0x02, 0xDC, 0x7D, 0xBF,              // 1000 s x 48000 + 4799 + 0xFFFFFF00, modulo 2^32
        0xDE, 0xAD, 0xBE, 0xEF,              // SSRC
        0x11, 0x22, 0x33, 0x00, 0x00, 0x00,  // frame 0: channel 3, empty slot
        0x55, 0x66, 0x77, 0x00, 0x00, 0x00,  // frame 1, from ring index 0
    };
    EXPECT_EQ(send(0, {1000, 4799}, kRing - 1), want);
    sape_packet p{};
    p.data = buf;
    // One byte less than the 24 that the packet needs, 12 of header and 2 frames of 2 slots of 3
    // bytes: the handler must refuse rather than write a shortened packet.
    p.length = want.size() - 1;
    sape_tx_timing timing{SAPE_TX_TIMING_TIME_SET, {1000, 4801}, 0};
    EXPECT_EQ(cfg->packet_handler(&p, sape_flow_id(0, 0), &timing, cfg->transport_context),
              VEL_ERR_INVALIDDATA);
}

// Receivers of redundant streams match packets by sequence number, so the number must advance with
// the packet time and not with each call.
TEST_F(RtpTransmit, BothNetworksOfAPacketTimeCarryOneSequenceNumberThatWraps) {
    const std::vector<uint8_t> a0 = send(0, {1000, 0}, 0);
    const std::vector<uint8_t> a1 = send(1, {1000, 0}, 0);
    const std::vector<uint8_t> b0 = send(0, {1000, 2}, 2);
    const std::vector<uint8_t> b1 = send(1, {1000, 2}, 2);
    EXPECT_EQ(a0, a1);
    EXPECT_EQ(b0, b1);
    EXPECT_EQ(a0[2] << 8 | a0[3], 0xFFFF);
    EXPECT_EQ(b0[2] << 8 | b0[3], 0x0000);
    // Network 1 sends here without network 0 having sent for that time, so the advance cannot
    // depend on network 0 coming first.
    EXPECT_EQ(send(1, {1000, 4}, 4)[3], 0x01) << "a packet time only one network sends";
}

TEST(RtpRedundancy, TheProcessingStepSendsOneSequenceNumberPerPacketTimeOnBothNetworks) {
    Rig r;
    r.num_networks = 2;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK), kRtpDevice);
    TxConfig tx(inet("127.0.0.1", 9), {0}, 48);
    tx.c.transport = ZAZ_TRANSPORT_RTP;
    tx.c.num_networks = 2;
    tx.nets[1].address = inet("127.0.0.1", 11);
    tx.c.rtp_c = 100;
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // Static so that the lambda below can use it without a capture. It outlives the test body,
    // hence the clear() before use when the test is repeated.
    static std::vector<std::pair<uint16_t, uint16_t>> sent;  // network, sequence number
    sent.clear();
    // Replaces the device's send function: it records the network and the sequence number, bytes 2
    // and 3 of the header, and reports success without sending a datagram.
    r.dev->send_packet = [](sape_device*, uint32_t id, sape_packet* p) -> vel_error_t {
        sent.emplace_back(sape_flow_id_network(id), uint16_t(p->data[2] << 8 | p->data[3]));
        return VEL_ERR_SUCCESS;
    };
    for (uint32_t s = 0; s <= 5; ++s) {
        sape_step_time t = step_at(uint64_t{s} * 48);
        ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 0), VEL_ERR_SUCCESS);
    }
    // Six steps of 48 samples give five packets, as step 0 has no full packet due yet; on two
    // networks that makes ten sends.
    ASSERT_EQ(sent.size(), 10u);
    // Sends come in pairs, network 0 then network 1 for the same packet time, so i / 2 is the
    // packet's number and the sequence runs from 100 to 104.
    for (size_t i = 0; i < sent.size(); i += 2) {
        EXPECT_EQ(sent[i].first, 0);
        EXPECT_EQ(sent[i + 1].first, 1);
        EXPECT_EQ(sent[i].second, 100 + i / 2);
        EXPECT_EQ(sent[i + 1].second, sent[i].second) << "packet " << i / 2;
    }
}

// The loopback ramp of the VTP transport, through RTP packets with a
// timestamp offset on both ends.
struct RtpLoopbackPair : LoopbackPair {
    // Must be the same on both ends: the sender adds it and the receiver takes it off, so any
    // difference would shift the ramp in the ring by that many samples.
    static constexpr uint32_t kOffset = 0x89ABCDEF;
    uint32_t transports() const override { return kRtpDevice; }
    void prepare_rx(RxConfig& rx) override {
        rx.c.transport = ZAZ_TRANSPORT_RTP;
        rx.c.rtp_b = kOffset;
    }
};

TEST_F(RtpLoopbackPair, RampArrivesAtTheLatencyPositionSampleForSample) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    tx.c.transport = ZAZ_TRANSPORT_RTP;
    tx.c.rtp_b = 98;
    // Close enough to 65535 that the seventh packet wraps to 0 during the run.
    tx.c.rtp_c = 65530;
    tx.c.rtp_d = kOffset;
    tx.c.rtp_e = 0x5EED5EED;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    constexpr uint32_t kSteps = 50;
    for (uint32_t s = 0; s <= kSteps; ++s) {
        step(uint64_t{s} * 48);
    }
    // The loop makes 51 steps but the first one finds nothing due, so 50 × 48 = 2400 samples go
    // out.
    const uint32_t sent = kSteps * 48;
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, sent / kFpp);
    for (uint32_t c = 1; c <= 2; ++c) {
        const uint32_t* rx = b.rx_ring(c);
        for (uint32_t i = 0; i < kRing; ++i) {
            // Indices outside the written window must still be zero, which catches samples placed
            // too early or too late. The test needs kLatency + sent to stay within kRing, or the
            // ramp would wrap into the part expected to be empty.
            const bool written = i >= kLatency && i < kLatency + sent;
            const uint32_t want = written ? ramp(i - kLatency, c) : 0;
            ASSERT_EQ(rx[i], want) << "channel " << c << " ring index " << i;
        }
    }
    const zaz_rxflow_status_entry* st = zaz_rxflow_processing_status_on_network(&b.dev->base, 0, 0);
    EXPECT_EQ(st->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u)
        << "the sequence wrapped and the timestamps ran on";
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].dropped_packets, 0u);
}

}  // namespace
