// Two packet-engine devices in one process on the loopback interface: "a"
// sends, "b" receives on flow 0, whose port the fixture learns. Transmit
// channels 1 and 2 of "a" hold a ramp that shows any sample written one
// place off or into the wrong channel. Fixtures of other transports derive
// from it and change the devices and the receive flow before they come up.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/vel_interface.h"
#include "software_zaz/tests/sape_rig.h"

namespace sape_test {

inline uint32_t loopback_index() {
    vel_interface lo{};
    return vel_interface_get_loopback(&lo) == VEL_ERR_SUCCESS ? lo.index : 0;
}

// 24 significant bits, different for every position and channel, so that a
// sample written one place off or into the wrong channel shows.
inline uint32_t ramp(uint32_t position, uint32_t channel) {
    return (channel << 28) | ((position & 0xFFFFF) << 8);
}

struct LoopbackPair : ::testing::Test {
    Rig a;  // sends
    Rig b;  // receives
    uint16_t port = 0;
    static constexpr uint32_t kLatency = 480;
    static constexpr uint16_t kFpp = 16;

    void SetUp() override {
        const uint32_t lo = loopback_index();
        ASSERT_NE(lo, 0u);
        // Keepalives go through the processing step itself here.
        a.settings.tx_keepalives_on_control = 0;
        b.settings.rx_keepalives_on_control = 0;
        prepare(a);
        prepare(b);
        a.make(lo, htonl(INADDR_LOOPBACK), transports(), encryption_scheme());
        b.make(lo, htonl(INADDR_LOOPBACK), transports(), encryption_scheme());
        RxConfig rx(inet("127.0.0.1", 0), {0, 1}, kLatency);
        prepare_rx(rx);
        ASSERT_EQ(b.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
        port = port_of(sape_device_get_rxflow_socket(b.dev, 0, 0));
        ASSERT_NE(port, 0);
        for (uint32_t c = 1; c <= 2; ++c) {
            for (uint32_t i = 0; i < kRing; ++i) {
                a.tx_ring(c)[i] = ramp(i, c);
            }
        }
    }

    // What a derived fixture changes before the devices come up.
    virtual uint32_t transports() const { return 1u << ZAZ_TRANSPORT_VTP; }
    virtual uint32_t encryption_scheme() const { return 0; }
    virtual void prepare(Rig&) {}
    virtual void prepare_rx(RxConfig&) {}

    // One period on both devices: the sender first, so its datagrams are
    // queued on the loopback socket when the receiver drains it.
    void step(uint64_t at) {
        sape_step_time t = step_at(at);
        ASSERT_EQ(sape_device_notify__processing(a.thread, &t, 1, 1), VEL_ERR_SUCCESS);
        ASSERT_EQ(sape_device_notify__processing(b.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    }
};

}  // namespace sape_test
