// The control step with VTPv3 flows between two loopback devices: the
// receiver's keepalives come back through the transmitter's back channel,
// and an encrypted flow gets its key by the control steps alone.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>

#include "libs/media_confidentiality/encryption_session.h"
#include "software_zaz/sape_vtpv3.h"
#include "software_zaz/tests/sape_loopback_pair.h"
#include "test_support/crypto/ts_crypto.h"
#include "test_support/ts_bytes.h"

namespace {

using namespace sape_test;
using vek_test::Bytes;
using vek_test::hex;

struct ControlVtpv3 : LoopbackPair {
    uint32_t transports() const override {
        return (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_VTPV3);
    }
    void prepare(Rig& r) override {
        // As the engine runs them: keepalives both ways on the control thread.
        r.settings.tx_keepalives_on_control = 1;
        r.settings.rx_keepalives_on_control = 1;
    }
    void prepare_rx(RxConfig& rx) override { rx.c.transport = ZAZ_TRANSPORT_VTPV3; }

    TxConfig tx_config() {
        TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
        tx.c.transport = ZAZ_TRANSPORT_VTPV3;
        return tx;
    }
    static vel_error_t control(Rig& r, uint64_t at) {
        sape_step_time t = step_at(at);
        return r.control([&] { return sape_device_notify__control(r.dev, &t, nullptr); });
    }
    sape_txflow* txflow() { return sape_tx(a.dev->base.txflows[0]); }
    sape_rxflow* rxflow() { return sape_rx(b.dev->base.rxflows[0]); }
};

TEST_F(ControlVtpv3, ReceiverKeepalivesComeBackThroughTheBackChannel) {
    TxConfig tx = tx_config();
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    for (uint64_t at = 0; at <= 2 * kRate; at += 240) {
        step(at);
        ASSERT_EQ(control(b, at), VEL_ERR_SUCCESS);
        ASSERT_EQ(control(a, at), VEL_ERR_SUCCESS);
    }
    const uint32_t sent = rxflow()->net[0].keepalives_sent;
    EXPECT_GE(sent, 7u);
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), sent);
    EXPECT_EQ(txflow()->net[0].keepalives_dropped, 0u);
    EXPECT_EQ(zaz_txflow_status_on_network(a.dev->base.txflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE);
}

TEST_F(ControlVtpv3, MalformedBackChannelDatagramsAreDroppedAndDrainingGoesOn) {
    TxConfig tx = tx_config();
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    const vel_socket_t from = sape_device_get_rxflow_socket(b.dev, 0, 0);
    const vel_socket_t to = sape_device_get_txflow_socket(a.dev, 0, 0);
    sockaddr_in dest{};
    socklen_t dlen = sizeof dest;
    ASSERT_EQ(::getsockname(to, reinterpret_cast<sockaddr*>(&dest), &dlen), 0);
    auto send = [&](const Bytes& bytes) {
        ASSERT_EQ(::sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                           sizeof dest),
                  static_cast<ssize_t>(bytes.size()));
    };
    send(hex("03 000000  0005  0001"));  // a keepalive of another stream
    send(hex("03 00"));                  // shorter than a back-channel head
    send(Bytes(1600, 0x03));             // more than a datagram may hold
    send(hex("03 000000  0000  0001"));  // version 3, keepalive, stream 0, sequence 1
    ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(txflow()->net[0].keepalives_dropped, 3u);
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), 1u);
}

struct ControlVtpv3Encrypted : ControlVtpv3 {
    std::shared_ptr<vek_test::HmacKms> kms = std::make_shared<vek_test::HmacKms>();

    uint32_t encryption_scheme() const override { return 1; }
    void prepare(Rig& r) override {
        ControlVtpv3::prepare(r);
        r.settings.session_manager = Pelix::Encryption::create_standard_session_manager(kms);
        ASSERT_NE(r.settings.session_manager, nullptr);
        const pelix_media_flow_key_t key = vek_test::flow_key("flow-key-7", "group zero material");
        ASSERT_EQ(
            encryption_session_manager__update_flow_group(r.settings.session_manager, 0, &key),
            VEL_ERR_SUCCESS);
    }
    void prepare_rx(RxConfig& rx) override {
        ControlVtpv3::prepare_rx(rx);
        rx.c.encrypted = 1;
    }
    void SetUp() override {
        sape_vtpv3_set_cipher(vek_test::aes256_ctr, vek_test::aes256_ctr);
        ControlVtpv3::SetUp();
    }
    void TearDown() override { sape_vtpv3_set_cipher(nullptr, nullptr); }
};

TEST_F(ControlVtpv3Encrypted, ControlStepsAloneBringTheReceiverItsKey) {
    TxConfig tx = tx_config();
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // The transmitter's advert, the receiver's hand-over of what it carried,
    // the key transfer and the re-applied block: all inside the steps.
    constexpr uint32_t kLast = 60;
    for (uint32_t s = 0; s <= kLast; ++s) {
        const uint64_t at = uint64_t{s} * 48;
        step(at);
        ASSERT_EQ(control(a, at), VEL_ERR_SUCCESS);
        ASSERT_EQ(control(b, at), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(zaz_rxflow_processing_status_on_network(&b.dev->base, 0, 0)->key_ready, 1u);
    // Decrypted from some point on, every sample in place up to the last
    // packet sent.
    const uint32_t* rx = b.rx_ring(1);
    uint32_t first = kLatency;
    while (first < kRing && rx[first] == 0) {
        ++first;
    }
    ASSERT_LT(first, kLatency + 20 * 48) << "the key arrived too late or never";
    for (uint32_t c = 1; c <= 2; ++c) {
        for (uint32_t i = first; i < kLatency + kLast * 48; ++i) {
            ASSERT_EQ(b.rx_ring(c)[i], ramp(i - kLatency, c)) << "channel " << c << " index " << i;
        }
    }
}

}  // namespace
