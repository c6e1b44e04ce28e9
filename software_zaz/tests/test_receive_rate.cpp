// Receive keeps up with what transmit sends: one packet-engine device sends
// eight channels at small frames per packet, another receives them, both
// stepped at 1 ms periods over the loopback interface. Every packet must
// reach the rings, and the kernel must drop nothing on the receive socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "software_zaz/sape_vtp.h"
#include "software_zaz/tests/sape_loopback_pair.h"

namespace {

using namespace sape_test;

constexpr uint16_t kChannels = 8;
constexpr uint32_t kStep = kRate / 1000;  // samples per 1 ms period

// The kernel's count of datagrams it dropped on the UDP socket bound to
// port (the last column of /proc/net/udp); -1 when the socket is not listed.
long long kernel_drops(uint16_t port) {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[512];
    long long drops = -1;
    std::fgets(line, sizeof line, f);  // the column names
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local_port = 0;
        if (std::sscanf(line, "%*d: %*8x:%4x", &local_port) != 1 || local_port != port) {
            continue;
        }
        // The last field; the line ends in blanks.
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field) {
            last = field;
        }
        drops = last.empty() ? -1 : std::atoll(last.c_str());
        break;
    }
    std::fclose(f);
    return drops;
}

struct ReceiveRate : ::testing::TestWithParam<uint16_t> {
    Rig a;  // sends
    Rig b;  // receives
    uint16_t port = 0;
    static constexpr uint32_t kLatency = 480;

    void SetUp() override {
        const uint32_t lo = loopback_index();
        ASSERT_NE(lo, 0u);
        a.channels = b.channels = kChannels;
        a.settings.tx_keepalives_on_control = 0;
        b.settings.rx_keepalives_on_control = 0;
        a.make(lo, htonl(INADDR_LOOPBACK));
        b.make(lo, htonl(INADDR_LOOPBACK));
        RxConfig rx(inet("127.0.0.1", 0), {0, 1, 2, 3, 4, 5, 6, 7}, kLatency);
        ASSERT_EQ(b.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
        port = port_of(sape_device_get_rxflow_socket(b.dev, 0, 0));
        for (uint32_t c = 1; c <= kChannels; ++c) {
            for (uint32_t i = 0; i < kRing; ++i) {
                a.tx_ring(c)[i] = ramp(i, c);
            }
        }
        TxConfig tx(inet("127.0.0.1", port), {0, 1, 2, 3, 4, 5, 6, 7}, GetParam());
        ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    }

    void step(uint64_t at) {
        sape_step_time t = step_at(at);
        ASSERT_EQ(sape_device_notify__processing(a.thread, &t, 1, 1), VEL_ERR_SUCCESS);
        ASSERT_EQ(sape_device_notify__processing(b.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    }
    const zaz_rxflow_status_entry* status() {
        return zaz_rxflow_processing_status_on_network(&b.dev->base, 0, 0);
    }
};

TEST_P(ReceiveRate, EveryPacketReachesTheRingsAndTheKernelDropsNone) {
    const uint16_t fpp = GetParam();
    const long long drops_before = kernel_drops(port);
    ASSERT_GE(drops_before, 0) << "no /proc/net/udp entry for port " << port;
    // Two seconds: at 6 frames a packet the queue of a receiver that takes
    // six datagrams a step would grow by two a step and overflow well
    // before the end.
    constexpr uint64_t kSteps = 2000;
    uint64_t at = 0;
    for (uint64_t k = 0; k < kSteps - 100; ++k, at += kStep) {
        step(at);
    }
    // The last 100 ms into cleared rings, so that a packet lost there shows
    // and is not mistaken for the same ramp written one ring-lap earlier.
    for (uint32_t c = 1; c <= kChannels; ++c) {
        std::memset(b.rx_ring(c), 0, kRing * sizeof(uint32_t));
    }
    const uint64_t from = at;
    for (uint64_t k = 0; k < 100; ++k, at += kStep) {
        step(at);
    }
    // The sender's first packet started at position 0 of step 0, and every
    // packet fully due by the last step went out.
    const uint64_t sent = (at - kStep) / fpp;
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, sent);
    EXPECT_EQ(status()->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS], 0u);
    EXPECT_EQ(kernel_drops(port), drops_before);
    // Samples sent in the cleared window, less one packet at either end.
    uint32_t wrong = 0;
    for (uint64_t p = from + fpp; p + fpp < sent * fpp && p < from + kRing - kLatency; ++p) {
        for (uint32_t c = 1; c <= kChannels; ++c) {
            const uint32_t got = b.rx_ring(c)[(p + kLatency) % kRing];
            if (got != (ramp(static_cast<uint32_t>(p % kRing), c) & 0xFFFFFF00u)) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// 6 frames: 8,000 packets a second; 2 frames: 24,000.
INSTANTIATE_TEST_SUITE_P(FramesPerPacket, ReceiveRate, ::testing::Values(6, 2));

}  // namespace
