// A transmit flow re-applied mid-stream (new slots, I/O loopback on and off,
// another address) stays one stream on the wire: RTP and VTPv3 sequence
// numbers go on by one from packet to packet across every re-apply, as a
// receiver's jitter buffer expects of one stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "software_zaz/tests/sape_loopback_pair.h"
#include "test_support/ts_udp_peer.h"

namespace {

using namespace sape_test;

constexpr uint32_t kTransports =
    (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP) | (1u << ZAZ_TRANSPORT_VTPV3);

// A receiver's socket: the sequence numbers of the packets waiting, in
// arrival order, bytes 2-3 of an RTP head, bytes 6-7 of a VTPv3 head (both
// big-endian).
struct Wire : vek_test::UdpPeer {
    void take(uint32_t transport, std::vector<uint16_t>* out) {
        for (vek_test::Bytes b = poll(); !b.empty(); b = poll()) {
            const size_t at = transport == ZAZ_TRANSPORT_RTP ? 2 : 6;
            ASSERT_GE(b.size(), at + 2);
            out->push_back(static_cast<uint16_t>((b[at] << 8) | b[at + 1]));
        }
    }
};

struct StreamContinuity : ::testing::TestWithParam<uint32_t> {
    Rig r;
    Wire first;
    Wire second;
    std::vector<uint16_t> sequence;
    uint64_t at = 0;

    void SetUp() override {
        r.server.capabilities.flags = ZAZ_CAPABILITY_IO_LOOPBACK;
        r.make(loopback_index(), htonl(INADDR_LOOPBACK), kTransports);
    }
    // Ten 1 ms periods, and what reached either receiver.
    void run() {
        for (int i = 0; i < 10; ++i, at += 48) {
            sape_step_time t = step_at(at);
            ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
        }
        first.take(GetParam(), &sequence);
        second.take(GetParam(), &sequence);
    }
};

TEST_P(StreamContinuity, SequenceNumbersRunOnAcrossEveryReapply) {
    const uint32_t transport = GetParam();
    TxConfig tx(inet("127.0.0.1", first.port()), {0, 1}, 16);
    tx.c.transport = transport;
    tx.c.rtp_b = 96;     // payload type
    tx.c.rtp_c = 65500;  // initial sequence number: the run wraps
    tx.c.rtp_e = 0x5EED;
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    zaz_device* b = &r.dev->base;
    const zaz_actions* actions = zaz_device_get_actions(b);
    run();

    TxConfig swapped(tx.c.networks[0]->address, {1, 0}, 16);
    ASSERT_EQ(r.control([&] { return actions->set_txflow_slots(b, 0, &swapped.c); }),
              VEL_ERR_SUCCESS);
    run();
    ASSERT_EQ(r.control([&] { return actions->set_io_loopback(b, true); }), VEL_ERR_SUCCESS);
    run();
    ASSERT_EQ(r.control([&] { return actions->set_io_loopback(b, false); }), VEL_ERR_SUCCESS);
    run();
    ASSERT_EQ(r.control([&] { return actions->set_txflow_address(b, 0, 0, &second.address()); }),
              VEL_ERR_SUCCESS);
    run();
    ASSERT_EQ(r.control([&] {
        return sape_device_update_txflow_channel_buffers__control(r.dev, 0);
    }),
              VEL_ERR_SUCCESS);
    run();

    // Six runs of 480 samples at 16 frames a packet, less the first period.
    ASSERT_EQ(sequence.size(), (6u * 480 - 48) / 16);
    if (transport == ZAZ_TRANSPORT_RTP) {
        EXPECT_EQ(sequence.front(), 65500);
    }
    for (size_t i = 1; i < sequence.size(); ++i) {
        ASSERT_EQ(sequence[i], static_cast<uint16_t>(sequence[i - 1] + 1)) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamContinuity,
                         ::testing::Values(ZAZ_TRANSPORT_RTP, ZAZ_TRANSPORT_VTPV3),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == ZAZ_TRANSPORT_RTP ? "Rtp" : "Vtpv3";
                         });

}  // namespace
