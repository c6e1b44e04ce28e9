/*
 * Checks how timestamped audio datagrams become samples in per-channel rings and how ring samples
 * become datagrams again. A test makes a Rig, configures a flow on it and then calls the packet
 * code directly, so no audio crosses a socket. On receive, the header time plus the flow's latency
 * picks the ring index, and the tests read rings, counters and contexts afterwards. On transmit,
 * they fill rings, call the flow's packet handler and compare the buffer byte by byte. Rings hold
 * 4800 samples, a whole fraction of the 48000 in a second, so whole seconds never shift an index.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <string>
#include <vector>

#include "software_zaz/sape_vtp.h"
#include "software_zaz/tests/sape_rig.h"
#include "test_support/ts_bytes.h"

namespace {

using namespace sape_test;

// Looks up the index of the loopback interface for Rig::make. A failed lookup gives 0 and is not
// reported here, so trouble first shows in the calls that use the index.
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
    // One byte short of the nine-byte header (one for the version, four each for seconds and
    // samples) is reported as missing data, not as bad data.
    EXPECT_EQ(sape_vtp_get_header(bytes, 8, &version, &t), VEL_ERR_NODATA);
    uint8_t out[9] = {};
    // Writing the parsed values back must give the same nine bytes, which ties the reader and the
    // writer to one layout.
    sape_vtp_set_header(out, 2, &t);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), std::vector<uint8_t>(bytes, bytes + 9));
}

TEST(VtpHeader, BytesPerSampleOfEachEncodingFamily) {
    // The size does not grow with the code: 64 takes 8 bytes, 65 takes 4 and 66 takes 8. A code
    // without a size, such as 0, 67 or 0x1000, gives 0, so a caller must check for 0 before
    // dividing by the result.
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
        // The device must exist before a flow can be configured on it. Each test gets a fresh
        // fixture, so rings, counters and the expected packet time start anew.
        r.make(loopback_index(), htonl(INADDR_LOOPBACK));
        RxConfig rx(inet("127.0.0.1", 0), {0, 1}, kLatency);
        ASSERT_EQ(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
    }
    // Hands one datagram to flow 0 on network 0 as if it had just arrived. The packet points into
    // this call's own copy of the bytes, so nothing may keep that pointer after the return. Pass
    // now when a test needs the packet's age, as the early and late counts do.
    vel_error_t deliver(std::vector<uint8_t> bytes, const pelix_sampletime* now = nullptr) {
        sape_packet p{};
        p.data = bytes.data();
        p.length = bytes.size();
        p.peer = inet("127.0.0.1", 5004);
        return sape_device_process_rxflow_packet__processing(r.thread, sape_flow_id(0, 0), now,
                                                             nullptr, &p);
    }
    // The live status entry, not a snapshot: its counters add up over the deliveries of a test, so
    // later expectations are running totals.
    zaz_rxflow_status_entry* status() {
        return zaz_rxflow_processing_status_on_network(&r.dev->base, 0, 0);
    }
};

// The payload is appended as given, so the caller packs it frame by frame, with the three bytes of
// each slot in slot order, highest byte first. An empty payload leaves a bare nine-byte header.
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
    // Time 1000 s, sample 0 falls on ring index 0, and the latency moves it to 480. The 24-bit
    // samples sit in the top of the 32-bit word with a zero low byte, which keeps the sign bit in
    // place: 80 00 00 becomes 0x80000000.
    EXPECT_EQ(r.rx_ring(1)[kLatency], 0x12345600u);
    EXPECT_EQ(r.rx_ring(2)[kLatency], 0xABCDEF00u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x01020300u);
    EXPECT_EQ(r.rx_ring(2)[kLatency + 1], 0x80000000u);
    // The neighbours on both sides stay zero. The 13 payload bytes hold two 6-byte frames, and the
    // byte left over must not start a third.
    EXPECT_EQ(r.rx_ring(1)[kLatency + 2], 0u);
    EXPECT_EQ(r.rx_ring(1)[kLatency - 1], 0u);
}

TEST_F(VtpReceive, RunAcrossTheRingEndContinuesAtIndexZero) {
    // Time 4319 + latency 480 = ring index 4799, the last one.
    ASSERT_EQ(
        deliver(packet(1000, kRing - kLatency - 1,
                       {0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04})),
        VEL_ERR_SUCCESS);
    // The two frames split here: the first fills index 4799 and the second goes to index 0 of the
    // same rings, not past their end.
    EXPECT_EQ(r.rx_ring(1)[kRing - 1], 0x00000100u);
    EXPECT_EQ(r.rx_ring(2)[kRing - 1], 0x00000200u);
    EXPECT_EQ(r.rx_ring(1)[0], 0x00000300u);
    EXPECT_EQ(r.rx_ring(2)[0], 0x00000400u);
}

TEST_F(VtpReceive, GapInTimeCountsOutOfOrderAndResynchronises) {
    ASSERT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1})), VEL_ERR_SUCCESS);
    ASSERT_EQ(deliver(packet(1000, 1, {0, 0, 2, 0, 0, 2})), VEL_ERR_SUCCESS);  // in order
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
    // Time 2 was expected, so samples 2 to 9 are missing. The counter rises by one for the break,
    // not by eight for the samples lost.
    ASSERT_EQ(deliver(packet(1000, 10, {0, 0, 3, 0, 0, 3})), VEL_ERR_SUCCESS);  // 8 missing
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 1u);
    EXPECT_NE(status()->error_flags & (1u << ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS), 0u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x00000200u);
    // The gap is left as it was. Had the packet been written straight after the previous one, its
    // sample would show up here instead of eight places on.
    EXPECT_EQ(r.rx_ring(1)[kLatency + 2], 0u);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 10], 0x00000300u) << "placed by its own time";
}

TEST_F(VtpReceive, EarlyAndLatePacketsAreCountedAndLateOnesStillWritten) {
    pelix_sampletime now{1000, 0};
    // Packet time and current time are equal, so the age is 0, and that already counts as early.
    ASSERT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1}), &now), VEL_ERR_SUCCESS);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_EARLY_PACKETS], 1u);
    // Sample 1 is seen at sample 481, an age of exactly 480. Reaching the latency is enough to be
    // late, so this pins the edge of the comparison as well as the recorded maximum.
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
    // Refused datagrams must not leave traces in the flow either. Had one been accepted, its
    // sender, which deliver sets to port 5004, could have been taken as the flow's peer.
    sape_rxflow* f = sape_rx(r.dev->base.rxflows[0]);
    EXPECT_EQ(f->net[0].accepted_packets, 0u);
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&f->net[0].peer));
    // A header alone carries no frames: accepted, nothing written, time kept.
    EXPECT_EQ(deliver(packet(1000, 0, {})), VEL_ERR_SUCCESS);
    // The bare header covered no samples, so the expected time is still sample 0 and this packet
    // counts as in order.
    EXPECT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1})), VEL_ERR_SUCCESS);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
}

TEST_F(VtpReceive, SuppressedAudioKeepsTimingButWritesNothing) {
    // The flag belongs to the device and is read while packets are handled, so switching it takes
    // effect from the next packet without configuring the flow again.
    r.dev->audio_suppressed.store(1);
    ASSERT_EQ(deliver(packet(1000, 0, {0, 0, 1, 0, 0, 1})), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.rx_ring(1)[kLatency], 0u);
    r.dev->audio_suppressed.store(0);
    ASSERT_EQ(deliver(packet(1000, 1, {0, 0, 2, 0, 0, 2})), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.rx_ring(1)[kLatency + 1], 0x00000200u);
}

// Datagrams handed over as one batch leave what they leave one at a time:
// two flows alike, on channels 1-2 and 3-4, take the same datagrams, one
// packet by packet and the other in one call. The run has packets in order,
// a gap, a repeat, a late one, one across the ring's end, a header alone and
// two malformed ones in between.
TEST(VtpReceiveBatch, TakesEachDatagramAsThePacketHandlerTakesItAlone) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    constexpr uint32_t kLatency = 480;
    // Both flows have the same format and latency and differ only in their channels, so any
    // difference found below comes from the way the packets were handed over.
    RxConfig one_by_one(inet("127.0.0.1", 0), {0, 1}, kLatency);
    RxConfig batched(inet("127.0.0.1", 0), {2, 3}, kLatency);
    ASSERT_EQ(r.configure_rx(0, &one_by_one.c), VEL_ERR_SUCCESS);
    ASSERT_EQ(r.configure_rx(1, &batched.c), VEL_ERR_SUCCESS);
    const auto frames = [](uint8_t a, uint8_t b) {
        // Two frames of both slots, 24-bit.
        return std::vector<uint8_t>{a, 0x11, 0x22, b, 0x33, 0x44, a, 0x55, 0x66, b, 0x77, 0x88};
    };
    const uint32_t end = kRing - kLatency - 1;  // lands on the ring's last index
    std::vector<std::vector<uint8_t>> datagrams = {
        packet(1000, 0, frames(0x01, 0x81)),
        packet(1000, 2, frames(0x02, 0x82)),
        {0x02, 0, 0, 3, 0xE8, 0, 0, 0},        // 8 bytes: no header
        packet(1000, 4, frames(0x03, 0x83)),   // in order after the short one
        packet(1000, 10, frames(0x04, 0x84)),  // 4 frames missing
        packet(1000, 10, frames(0x05, 0x85)),  // the same time again
        packet(1000, 14, {}),                  // a header alone
        packet(1000, 14, frames(0x06, 0x86)),
        packet(1000, 16, frames(0x07, 0x87)),
        packet(999, 47000, frames(0x08, 0x88)),  // behind its latency: late
        packet(1000, end, frames(0x09, 0x89)),   // across the ring's end
        packet(1000, end + 2, frames(0x0A, 0x8A)),
    };
    // This is the second packet with time 14. As it is refused, the flow goes on expecting sample
    // 14, and the packet at 16 counts as another gap.
    datagrams[7][0] = 0x03;  // a version of its own: refused
    const pelix_sampletime now{1000, 500};
    const uint64_t counter = 12345;
    // Sized in full before the loop, because batch keeps pointers to the elements and a growing
    // vector would move them.
    std::vector<sape_packet> packets(datagrams.size());
    std::vector<sape_packet*> batch;
    std::vector<vel_error_t> alone;
    std::vector<pelix_sampletime> alone_times;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        sape_packet& p = packets[i];
        p.data = datagrams[i].data();
        p.length = datagrams[i].size();
        batch.push_back(&p);
        // The handler reports the packet's time through info, so each packet gets its own. The
        // batch call takes one const info for the whole run and reports the times in an array
        // instead.
        sape_rx_info info{&now, &counter, {}};
        alone.push_back(sape_vtp_rx_packet_handler_audio_kernel(
            &p, sape_flow_id(0, 0), &info,
            sape_rxcfg(r.dev->base.rxflows[0]->config)->transport_context));
        alone_times.push_back(info.packet_time);
    }
    // Starts with an error that none of these datagrams should give, so an entry the batch call
    // forgets to write fails the comparison instead of passing as success.
    std::vector<vel_error_t> results(datagrams.size(), VEL_ERR_SYSTEM);
    std::vector<pelix_sampletime> times(datagrams.size());
    const sape_rx_info info{&now, &counter, {}};
    sape_vtp_rx_batch_audio_kernel(batch.data(), static_cast<uint32_t>(batch.size()),
                                   sape_flow_id(1, 0), &info,
                                   sape_rxcfg(r.dev->base.rxflows[1]->config)->transport_context,
                                   results.data(), times.data());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        EXPECT_EQ(results[i], alone[i]) << "datagram " << i;
        // Times are compared for accepted datagrams only, since a refused one need not have a time
        // to report.
        if (alone[i] == VEL_ERR_SUCCESS) {
            EXPECT_EQ(times[i].seconds, alone_times[i].seconds) << "datagram " << i;
            EXPECT_EQ(times[i].samples, alone_times[i].samples) << "datagram " << i;
        }
    }
    EXPECT_EQ(alone[2], VEL_ERR_NODATA);
    EXPECT_EQ(alone[7], VEL_ERR_INVALIDDATA);
    for (uint32_t slot = 1; slot <= 2; ++slot) {
        for (uint32_t i = 0; i < kRing; ++i) {
            // Ring numbers start at 1 and channel indices at 0: the first flow's channels 0 and 1
            // are rings 1 and 2, the second flow's channels 2 and 3 are rings 3 and 4. The whole
            // ring is compared, so a stray write anywhere is found.
            ASSERT_EQ(r.rx_ring(slot + 2)[i], r.rx_ring(slot)[i])
                << "slot " << slot << " index " << i;
        }
    }
    EXPECT_EQ(r.rx_ring(1)[kRing - 1] >> 8, 0x091122u) << "the run reached the ring's end";
    EXPECT_EQ(r.rx_ring(1)[0] >> 8, 0x095566u) << "and went on at its start";
    EXPECT_EQ(r.rx_ring(1)[1] >> 8, 0x0A1122u) << "where the next packet followed";
    const auto* a = zaz_rxflow_processing_status_on_network(&r.dev->base, 0, 0);
    const auto* b = zaz_rxflow_processing_status_on_network(&r.dev->base, 1, 0);
    EXPECT_EQ(b->error_flags, a->error_flags);
    for (uint32_t k = 0; k < ZAZ_RXFLOW_ERROR_COUNT; ++k) {
        EXPECT_EQ(b->current[k], a->current[k]) << "statistic " << k;
    }
    // The six breaks, as time received against time expected: 10 against 6, 10 against 12 (the
    // repeat), 14 against 12 (the bare header), 16 against 14, then 999 s sample 47000, and the
    // jump from there to sample 4319. The last packet, at 4321, is in order again.
    EXPECT_EQ(a->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 6u);
    // At 1000 s, sample 500, the packet from 999 s, sample 47000 is 1500 samples old, far beyond
    // the latency of 480.
    EXPECT_NE(a->current[ZAZ_RXFLOW_ERROR_LATE_PACKETS], 0u);
    const auto* ca = static_cast<sape_vtp_rx_context*>(
        sape_rxcfg(r.dev->base.rxflows[0]->config)->transport_context);
    const auto* cb = static_cast<sape_vtp_rx_context*>(
        sape_rxcfg(r.dev->base.rxflows[1]->config)->transport_context);
    // Equal rings are not enough: the state kept for the next packet must match too, or the two
    // ways would part on later traffic.
    EXPECT_EQ(cb->networks[0].write_position, ca->networks[0].write_position);
    EXPECT_EQ(cb->networks[0].expected.seconds, ca->networks[0].expected.seconds);
    EXPECT_EQ(cb->networks[0].expected.samples, ca->networks[0].expected.samples);
    ASSERT_NE(ca->tracker, nullptr);
    EXPECT_EQ(cb->tracker->next, ca->tracker->next);
    EXPECT_EQ(cb->tracker->end, ca->tracker->end);
    for (uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(r.dev->base.rx_peaks_processing[ch + 2].encoding,
                  r.dev->base.rx_peaks_processing[ch].encoding);
        EXPECT_EQ(r.dev->base.rx_peaks_processing[ch + 2].peak,
                  r.dev->base.rx_peaks_processing[ch].peak);
    }
}

TEST(VtpTransmit, EmptySlotSendsZerosAndTheRingWrapsIntoThePacket) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    // Two slots, the second without a channel, and two frames a packet. Channel index 2 is ring 3.
    TxConfig tx(inet("127.0.0.1", 9), {2, ZAZ_NO_CHANNEL}, 2);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    r.tx_ring(3)[kRing - 1] = 0x11223344;
    r.tx_ring(3)[0] = 0x55667788;
    auto* c = sape_txcfg(r.dev->base.txflows[0]->config);
    uint8_t buf[SAPE_PACKET_CAPACITY];
    sape_packet p{};
    p.data = buf;
    // The length goes in as the room in the buffer and comes back as the size of the packet, so it
    // must be set again before each call.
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
    // The packet needs 21 bytes: 9 of header and two frames of 6. With room for only 20 the
    // handler must refuse instead of cutting the packet short.
    p.length = want.size() - 1;
    EXPECT_EQ(c->packet_handler(&p, sape_flow_id(0, 0), &timing, c->transport_context),
              VEL_ERR_INVALIDDATA);
}

// A packet's slots reach their rings alike whether the flow converts whole
// frames (each slot into at most one ring, a slot without a channel among
// them) or channel by channel (a slot into two rings): a 48-frame packet
// lands 20 frames before the ring's end and 28 after it, and every sample of
// every ring is checked.
struct FramePathRow {
    const char* name;
    std::vector<std::vector<uint16_t>> slots;  // channel indices per slot
    // Whether the receive context should hold a slot_rings table, which marks the whole-frame
    // path. One slot with two channels is enough to turn it off for the flow.
    bool whole;
};

class VtpFramePath : public ::testing::TestWithParam<FramePathRow> {};

TEST_P(VtpFramePath, EverySlotLandsInItsRingsAcrossTheRingEnd) {
    const FramePathRow& row = GetParam();
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    const uint32_t slots = static_cast<uint32_t>(row.slots.size());
    RxConfig rx(inet("127.0.0.1", 0), std::vector<uint16_t>(slots, 0), 480);
    for (uint32_t s = 0; s < slots; ++s) {
        // The configuration starts with channel 0 in each slot. Clearing that first leaves only
        // the row's channels, and a slot with an empty list ends up feeding no ring.
        rx.words[s] = 0;
        for (uint16_t ch : row.slots[s]) {
            zaz_indexset_set(&rx.sets[s], ch);
        }
    }
    ASSERT_EQ(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
    const auto* ctx = static_cast<const sape_vtp_rx_context*>(
        sape_rxcfg(r.dev->base.rxflows[0]->config)->transport_context);
    ASSERT_NE(ctx, nullptr);
    // Confirms that the row really takes the path it is meant to cover. Without this, a changed
    // choice of path would leave one of them untested while the samples still matched.
    EXPECT_EQ(ctx->path.slot_rings != nullptr, row.whole);

    constexpr uint32_t kFrames = 48;
    constexpr uint32_t kAt = kRing - 20;  // ring index of the first frame
    // Gives each frame and slot its own value, never zero, so a misplaced sample cannot pass for
    // another or for untouched ring memory. Frame 5 of slot 2 is 85 30 07 and should be stored as
    // 0x85300700.
    auto sample = [](uint32_t f, uint32_t s) {
        return std::array<uint8_t, 3>{uint8_t(0x80 | f), uint8_t(0x10 * (s + 1)), uint8_t(f + s)};
    };
    std::vector<uint8_t> payload;
    for (uint32_t f = 0; f < kFrames; ++f) {
        for (uint32_t s = 0; s < slots; ++s) {
            const auto b = sample(f, s);
            payload.insert(payload.end(), b.begin(), b.end());
        }
    }
    // The latency is taken off beforehand: time 4300 plus 480 lands on index 4780.
    std::vector<uint8_t> bytes = packet(1000, kAt - 480, payload);
    sape_packet p{};
    p.data = bytes.data();
    p.length = bytes.size();
    p.peer = inet("127.0.0.1", 5004);
    ASSERT_EQ(sape_device_process_rxflow_packet__processing(r.thread, sape_flow_id(0, 0), nullptr,
                                                            nullptr, &p),
              VEL_ERR_SUCCESS);

    for (uint16_t ch = 0; ch < r.channels; ++ch) {
        // Stays -1 for a channel that no slot feeds, whose ring must then be zero throughout. The
        // rows give a channel to at most one slot, so there is a single expected source.
        int from = -1;  // the slot that feeds this channel
        for (uint32_t s = 0; s < slots; ++s) {
            for (uint16_t c : row.slots[s]) {
                from = c == ch ? int(s) : from;
            }
        }
        for (uint32_t i = 0; i < kRing; ++i) {
            // Turns a ring index back into a frame number. Index 4780 gives 0, 4799 gives 19,
            // index 0 gives 20 and 27 gives 47; index 28 gives 48, past the packet, and must be
            // zero. Adding kRing before subtracting keeps the unsigned value from going below
            // zero.
            const uint32_t f = (i + kRing - kAt) % kRing;
            uint32_t want = 0;
            if (from >= 0 && f < kFrames) {
                const auto b = sample(f, uint32_t(from));
                want = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8;
            }
            ASSERT_EQ(r.rx_ring(ch + 1u)[i], want) << "channel " << ch + 1 << " index " << i;
        }
    }
}

// The name of a row becomes the end of its test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Slots, VtpFramePath,
    ::testing::Values(FramePathRow{"whole", {{0}, {1}, {2}, {3}}, true},
                      FramePathRow{"whole_with_an_empty_slot", {{3}, {}, {0}}, true},
                      FramePathRow{"per_channel", {{0}, {1, 3}, {2}}, false}),
    [](const ::testing::TestParamInfo<FramePathRow>& p) { return std::string(p.param.name); });

// Whole frames out of the rings: a ring in two slots, a slot without one
// (zero samples), and the packet's frames wrapping from the ring's end to
// its start.
TEST(VtpTransmit, WholeFramePacketTakesEachSlotsRingAcrossTheRingEnd) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    const std::vector<uint16_t> slots = {2, ZAZ_NO_CHANNEL, 0, 2};
    TxConfig tx(inet("127.0.0.1", 9), slots, 48);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    auto* c = sape_txcfg(r.dev->base.txflows[0]->config);
    // Guards the premise of the test: a ring used by two slots still allows whole frames on
    // transmit, whereas on receive a slot with two rings does not.
    ASSERT_NE(static_cast<const sape_vtp_tx_context*>(c->transport_context)->path.slot_rings,
              nullptr);
    for (uint32_t ch = 1; ch <= r.channels; ++ch) {
        for (uint32_t i = 0; i < kRing; ++i) {
            // Puts the channel in the top four bits and the ring index above the low byte, so a
            // wrong ring or a wrong position both show. Ring 3 at index 4780 holds 0x3012AC7F and
            // goes out as 30 12 AC.
            r.tx_ring(ch)[i] = ch << 28 | i << 8 | 0x7F;  // the low byte never goes out
        }
    }
    uint8_t buf[SAPE_PACKET_CAPACITY];
    sape_packet p{};
    p.data = buf;
    p.length = sizeof buf;
    constexpr uint32_t kAt = kRing - 20;
    // The time and the position disagree on purpose or not, but the samples are expected from kAt:
    // with the position marked valid, it alone decides where reading starts, and the time only
    // fills the header.
    sape_tx_timing timing{SAPE_TX_TIMING_TIME_SET | SAPE_TX_TIMING_POSITION_VALID, {1000, 0}, kAt};
    ASSERT_EQ(c->packet_handler(&p, sape_flow_id(0, 0), &timing, c->transport_context),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(p.length, SAPE_VTP_HEADER_SIZE + 48u * 4 * 3);
    for (uint32_t f = 0; f < 48; ++f) {
        for (uint32_t s = 0; s < slots.size(); ++s) {
            // Slots are interleaved within a frame at three bytes each, so with four slots frame 1
            // starts 12 bytes after the header.
            const uint8_t* q = buf + SAPE_VTP_HEADER_SIZE + (f * slots.size() + s) * 3;
            const uint32_t v =
                slots[s] == ZAZ_NO_CHANNEL ? 0 : r.tx_ring(slots[s] + 1u)[(kAt + f) % kRing];
            ASSERT_EQ(q[0], uint8_t(v >> 24)) << "frame " << f << " slot " << s;
            ASSERT_EQ(q[1], uint8_t(v >> 16)) << "frame " << f << " slot " << s;
            ASSERT_EQ(q[2], uint8_t(v >> 8)) << "frame " << f << " slot " << s;
        }
    }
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
    // The same context must still be in place after operation 2, since the packet handler is given
    // this pointer with each packet.
    EXPECT_EQ(c->transport_context, ctx);
    EXPECT_EQ(sape_vtp_txflow_transport_update_audio_kernel(r.dev, r.thread, c, 3), VEL_ERR_SYSTEM);
}

TEST(VtpSignalPresence, SamplesEveryIntervalAcrossCallsAndTheRingEnd) {
    uint32_t ring[100] = {};
    // Gives neighbouring indices different single bits, so the bits in the peak tell which samples
    // were visited. The shift stops at 30, which leaves the top bit to the negative sample set
    // below.
    for (uint32_t i = 0; i < 100; ++i) {
        ring[i] = 1u << (i % 31);
    }
    ring[47] = 0x80000000u;  // the most negative sample keeps its pattern
    zaz_signal_presence_peak peak{};
    zaz_signal_presence_peak* records[1] = {&peak};
    // Starts with the next visit at 0, the end of the last run at 0 and an interval of 47 samples.
    sape_signal_presence_tracker t{0, 0, 47, records};
    sape_channel_entry e{1, 1, reinterpret_cast<uint8_t*>(ring)};
    sape_signal_presence_sample(&t, &e, 1, 0, 60, 100);  // visits 0 and 47
    EXPECT_EQ(peak.encoding, 32);
    // The peak gathers the visited samples by OR: bit 0 from index 0 and the top bit from index
    // 47, giving 0x80000001. A visit to any other index would add a bit.
    EXPECT_EQ(peak.peak, ring[0] | 0x80000000u);
    // The next visit, 47 + 47 = 94, lies beyond this run's end at 60, so it is carried over to the
    // following call.
    EXPECT_EQ(t.next, 94u);
    EXPECT_EQ(t.end, 60u);
    // Cleared so that the second call's visits show on their own; otherwise the bits from the
    // first call would remain.
    peak.peak = 0;
    // 60 to 110 across the end: 94, then 141 - 100 = 41 is beyond the 10 left.
    sape_signal_presence_sample(&t, &e, 1, 60, 50, 100);
    EXPECT_EQ(peak.peak, ring[94]);
    // Both positions are kept as ring indices: the run's end at 110 becomes 10, and the next visit
    // at 141 becomes 41.
    EXPECT_EQ(t.end, 10u);
    EXPECT_EQ(t.next, 41u);
}

}  // namespace
