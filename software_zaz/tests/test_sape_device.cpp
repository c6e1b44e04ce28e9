/*
 * Steps a sending device a and a receiving device b through simulated network time over loopback
 * sockets, and checks ring contents, packet counts, flow status and socket lifetime. The first
 * step a configured flow sees only starts its timing, and packets leave from the next step on, so
 * the tests run one step before they count anything. Changes to a running device go through
 * control, which lets a processing thread take the hand-over. The failure tables each break one
 * thing on a single Rig and compare descriptors, staging and flow state around the call. The last
 * tests build devices directly.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include "software_zaz/sape_vtp.h"
#include "software_zaz/tests/sape_loopback_pair.h"
#include "software_zaz/tests/sape_rig.h"

namespace {

using namespace sape_test;

// Proves placement as well as delivery: a sample read from position p of the sender's ring must
// land at position p plus kLatency of the receiver's ring, with its value unchanged.
TEST_F(LoopbackPair, RampArrivesAtTheLatencyPositionSampleForSample) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);

    // 48 samples per 1 ms period for 50 periods: 2400 samples, 150 packets.
    constexpr uint32_t kSteps = 50;
    // The bound is inclusive, so there are 51 steps for 50 periods: the step at 0 only starts the
    // timing, and each later one makes 48 frames due, which is three packets.
    for (uint32_t s = 0; s <= kSteps; ++s) {
        step(uint64_t{s} * 48);
    }
    // The flow started at network time 0 of the rings and sent every packet
    // whose frames were all in the past by the last step.
    const uint32_t sent = kSteps * 48;
    // With 2400 frames sent at 16 a packet this expects exactly 150, so a lost, doubled or early
    // packet fails here before the rings are compared.
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, sent / kFpp);
    // Ring channels count from 1, while the slot list {0, 1} in the configuration counts from 0.
    for (uint32_t c = 1; c <= 2; ++c) {
        const uint32_t* rx = b.rx_ring(c);
        // The whole ring is walked, not just the part that was filled, so a write outside the 2400
        // expected positions shows up as a value other than 0.
        for (uint32_t i = 0; i < kRing; ++i) {
            const bool written = i >= kLatency && i < kLatency + sent;
            const uint32_t want = written ? ramp(i - kLatency, c) : 0;
            ASSERT_EQ(rx[i], want) << "channel " << c << " ring index " << i;
        }
    }
    // The receiver kept the sender alive.
    EXPECT_NE(zaz_txflow_processing_status_on_network(&a.dev->base, 0, 0)->status,
              ZAZ_FLOW_STATUS_ERROR_KEEPALIVE);
    EXPECT_GT(sape_rx(b.dev->base.rxflows[0])->net[0].keepalives_sent, 0u);
}

TEST_F(LoopbackPair, OneFramePacketsKeepUpAtOneMillisecondSteps) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, 1);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // 48 packets fall due per step; a receiver drains six per step, so the
    // sender's count is what shows that none were skipped.
    uint32_t sends = 0;
    // The hook replaces the real send, so no datagram leaves and the receiver cannot limit the
    // count. It is a plain function pointer and cannot capture, which is why the counter is
    // reached through the device's context.
    a.dev->send_packet = [](sape_device* d, uint32_t, sape_packet*) -> vel_error_t {
        ++*static_cast<uint32_t*>(d->context);
        return VEL_ERR_SUCCESS;
    };
    // The context points at a local variable, so the device must not be stepped with this hook
    // once the test body has ended.
    a.dev->context = &sends;
    for (uint32_t s = 0; s <= 10; ++s) {
        step(uint64_t{s} * 48);
    }
    // Eleven steps give ten periods of 48 frames, and at one frame a packet that is 480 calls of
    // the hook.
    EXPECT_EQ(sends, 10u * 48u);
}

TEST_F(LoopbackPair, StrayDatagramIsDroppedAndDoesNotBecomeThePeer) {
    vel_socket_t stray = VEL_SOCKET_INVALID;
    vel_sockaddr to = inet("127.0.0.1", port);
    ASSERT_EQ(vel_socket_connect_datagram(&stray, &to), VEL_ERR_SUCCESS);
    const uint8_t junk[] = {0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // version 7: not VTP
    size_t len = sizeof junk;
    ASSERT_EQ(vel_socket_send(stray, junk, &len), VEL_ERR_SUCCESS);
    // The sender has no flow yet, so the junk is the only datagram waiting and the drop count of 1
    // can come from nothing else.
    step(0);
    sape_rxflow* f = sape_rx(b.dev->base.rxflows[0]);
    EXPECT_EQ(f->net[0].dropped_packets, 1u);
    // The peer is where the receiver sends its keepalives. It may be learned only from an accepted
    // packet, or a stray sender would be kept alive in place of the real one.
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&f->net[0].peer));
    // A bad datagram is counted but must not put the flow into the error state, since anyone can
    // send to the port.
    EXPECT_NE(zaz_rxflow_processing_status_on_network(&b.dev->base, 0, 0)->status,
              ZAZ_FLOW_STATUS_ERROR_INTERNAL);

    // A good packet behind it is still taken.
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // The flow was configured after the step at 0, so the step at 48 starts its timing and those
    // at 96 and 144 have three packets due each.
    for (uint32_t s = 1; s <= 3; ++s) {
        step(uint64_t{s} * 48);
    }
    EXPECT_GT(f->net[0].accepted_packets, 0u);
    EXPECT_FALSE(vel_sockaddr_is_zero_addr(&f->net[0].peer));
    vel_socket_close(&stray);
}

TEST_F(LoopbackPair, TransientSendErrorKeepsTheNetworkOn) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // A full send buffer is a passing condition: each failed packet is counted and the network
    // stays enabled for the next one.
    a.dev->send_packet = [](sape_device*, uint32_t, sape_packet*) -> vel_error_t {
        return VEL_ERR_NOBUFS;
    };
    step(0);
    step(48);
    sape_txflow* f = sape_tx(a.dev->base.txflows[0]);
    EXPECT_EQ(f->net[0].sending_enabled, 1u);
    // The step from 0 to 48 has 48 / 16 = 3 packets due. A count of 3 shows that the first failure
    // did not end the attempts for the rest of the step.
    EXPECT_EQ(f->net[0].transient_send_errors, 3u);
    // An unreachable host is treated as lasting, so the same flow must now switch this network off
    // and report an internal error.
    a.dev->send_packet = [](sape_device*, uint32_t, sape_packet*) -> vel_error_t {
        return VEL_ERR_HOSTUNREACH;
    };
    step(96);
    EXPECT_EQ(f->net[0].sending_enabled, 0u);
    EXPECT_EQ(zaz_txflow_processing_status_on_network(&a.dev->base, 0, 0)->status,
              ZAZ_FLOW_STATUS_ERROR_INTERNAL);
}

TEST_F(LoopbackPair, FlowFarBehindRestartsAtTheCurrentTime) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    step(0);
    // At 48 kHz this is sample 481, one past the 480 samples of 10 ms that a flow may still catch
    // up on.
    step(kRate / 100 + 1);  // more than 10 ms behind: nothing sent, timing cleared
    sape_txflow* f = sape_tx(a.dev->base.txflows[0]);
    // Cleared flags mean the flow holds no packet time, so the backlog is given up instead of
    // being sent as one burst.
    EXPECT_EQ(f->timing.flags, 0u);
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, 0u);
    step(kRate / 100 + 1 + 48);  // restarts here
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, 0u);
    // The restart at 529 set a new packet time, so at 577 there are 48 frames due and exactly
    // three packets arrive, with none from the skipped stretch.
    step(kRate / 100 + 1 + 96);
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, 3u);
}

TEST_F(LoopbackPair, InvalidatingClosesTheSocketsAndLeavesStagingClear) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // The number is saved now because the getter returns -1 after the invalidation, and the test
    // still has to ask the system about the old descriptor.
    const int s = sape_device_get_txflow_socket(a.dev, 0, 0);
    ASSERT_GE(s, 0);
    // The flow is in use by the processing side, so the call runs under control, where a thread is
    // there to take the change. The first 0 selects the transmit direction.
    ASSERT_EQ(a.control([&] {
        return zaz_device_get_actions(&a.dev->base)->invalidate_flow(&a.dev->base, 0, 0);
    }),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_device_get_txflow_socket(a.dev, 0, 0), -1);
    // fcntl fails on a closed descriptor. The check relies on nothing having opened a new one in
    // between, because the system hands out the lowest free number again.
    EXPECT_EQ(fcntl(s, F_GETFD), -1) << "the flow's socket must be closed";
    EXPECT_TRUE(a.tx_staging_clear());
}

TEST_F(LoopbackPair, SameConfigurationTouchesNothing) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    const int s = sape_device_get_txflow_socket(a.dev, 0, 0);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // A replacement opened while the old socket was still held would have another number, so an
    // equal one shows that the repeated configuration kept the socket in use.
    EXPECT_EQ(sape_device_get_txflow_socket(a.dev, 0, 0), s);
}

TEST_F(LoopbackPair, ReAddressingReplacesOnlyThatSocket) {
    TxConfig tx(inet("127.0.0.1", port), {0, 1}, kFpp);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    const int before = sape_device_get_txflow_socket(a.dev, 0, 0);
    vel_sockaddr other = inet("127.0.0.1", static_cast<uint16_t>(port + 1));
    ASSERT_EQ(a.control([&] {
        return zaz_device_get_actions(&a.dev->base)->set_txflow_address(&a.dev->base, 0, 0, &other);
    }),
              VEL_ERR_SUCCESS);
    const int after = sape_device_get_txflow_socket(a.dev, 0, 0);
    EXPECT_GE(after, 0);
    EXPECT_NE(fcntl(after, F_GETFD), -1);
    // The system may give the new socket the old number. In that case fcntl on the old number
    // would report the new socket as open, so equality has to be accepted first.
    EXPECT_TRUE(before == after || fcntl(before, F_GETFD) == -1)
        << "the old socket must be closed once replaced";
    EXPECT_TRUE(a.tx_staging_clear());
}

// --- Configure failure paths ---------------------------------------------------------------

struct TxFailure {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    vel_error_t expected;
    // Breaks one thing in an otherwise valid setup. It runs after the device is made and before
    // descriptors are counted.
    void (*prepare)(Rig&, TxConfig&);
    bool pump;  // a processing thread takes the hand-over
};

class ConfigureTxFails : public ::testing::TestWithParam<TxFailure> {};

// Every row must leave the device as if the call had not been made: the expected error, no extra
// descriptor, empty staging, and a flow with neither configuration nor session.
TEST_P(ConfigureTxFails, ClosesWhatItOpenedAndLeavesStagingClear) {
    const TxFailure& p = GetParam();
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK), (1u << 1) | (1u << 2), 1);
    TxConfig tx(inet("127.0.0.1", 9), {0, 1}, 16);
    p.prepare(r, tx);
    // Counted after the Rig is made and prepared, so that the device's own descriptors belong to
    // the baseline and only what the configure call leaves open makes a difference.
    const uint32_t fds = open_descriptors();
    auto op = [&] {
        return zaz_device_get_actions(&r.dev->base)->configure_txflow(&r.dev->base, 0, &tx.c);
    };
    // Without the pump the operation is called directly, so no processing thread takes the
    // hand-over and the call has to clean up after its own timeout.
    const vel_error_t err = p.pump ? r.control(op) : op();
    EXPECT_EQ(err, p.expected) << vel_error_get_name(err);
    EXPECT_EQ(open_descriptors(), fds) << "a socket stayed open";
    EXPECT_TRUE(r.tx_staging_clear());
    EXPECT_FALSE(zaz_txflow_is_configured(r.dev->base.txflows[0]->config));
    EXPECT_EQ(sape_tx(r.dev->base.txflows[0])->session, nullptr);
}

// PacketBeyond1500Bytes works out as 256 frames of two 3-byte samples, 1536 bytes before the
// header is added. OnlyZeroAddresses keeps port 9, showing that a port without an address does not
// count as a destination.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigureTxFails,
    ::testing::Values(
        TxFailure{"OnlyZeroAddresses", VEL_ERR_INVALIDDATA,
                  [](Rig&, TxConfig& t) { t.nets[0].address = inet("0.0.0.0", 9); }, true},
        TxFailure{"PacketBeyond1500Bytes", VEL_ERR_INVALIDDATA,
                  [](Rig&, TxConfig& t) { t.c.fpp = 256; }, true},
        TxFailure{"EncryptedOnAClearTransport", VEL_ERR_NOTSUPPORTED,
                  [](Rig&, TxConfig& t) { t.c.encrypted = 1; }, true},
        TxFailure{"TransportInactive", VEL_ERR_NOTSUPPORTED,
                  [](Rig& r, TxConfig& t) {
                      // Emptying the transport's entry makes it inactive on a device that is
                      // otherwise complete, and the next line asks for just that transport.
                      r.dev->transports[ZAZ_TRANSPORT_RTP] = sape_transport{};
                      t.c.transport = ZAZ_TRANSPORT_RTP;
                  },
                  true},
        TxFailure{"InterfaceGone", VEL_ERR_NOTFOUND,
                  [](Rig& r, TxConfig&) { r.dev->base.networks[0]->interface_index = 0x7FFF; },
                  true},
        TxFailure{"HandOverNotTaken", VEL_ERR_SYSTEM,
                  [](Rig& r, TxConfig&) {
                      // A short timeout keeps this row quick, since nobody answers and the call
                      // waits for the whole of it.
                      vel_utime t{0, 20000};
                      zaz_device_set_interlock_timeout(&r.dev->base, &t);
                  },
                  false}),
    [](const ::testing::TestParamInfo<TxFailure>& i) { return std::string(i.param.name); });

struct RxFailure {
    const char* name;
    vel_error_t expected;
    // The last parameter is a socket the row may open and keep open during the call; rows that
    // need none leave it invalid.
    void (*prepare)(Rig&, RxConfig&, vel_socket_t*);
    bool pump;
};

class ConfigureRxFails : public ::testing::TestWithParam<RxFailure> {};

TEST_P(ConfigureRxFails, ClosesWhatItOpenedAndLeavesStagingClear) {
    const RxFailure& p = GetParam();
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    RxConfig rx(inet("127.0.0.1", 0), {0, 1}, 480);
    // A socket opened here by prepare is part of the descriptor baseline, so it must stay open
    // until the counts have been compared and is closed at the end of the test.
    vel_socket_t held = VEL_SOCKET_INVALID;
    p.prepare(r, rx, &held);
    const uint32_t fds = open_descriptors();
    auto op = [&] {
        return zaz_device_get_actions(&r.dev->base)->configure_rxflow(&r.dev->base, 0, &rx.c);
    };
    const vel_error_t err = p.pump ? r.control(op) : op();
    EXPECT_EQ(err, p.expected) << vel_error_get_name(err);
    EXPECT_EQ(open_descriptors(), fds) << "a socket stayed open";
    EXPECT_TRUE(r.rx_staging_clear());
    EXPECT_FALSE(zaz_rxflow_is_configured(r.dev->base.rxflows[0]->config));
    vel_socket_close(&held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigureRxFails,
    ::testing::Values(RxFailure{"PortTaken", VEL_ERR_ADDRINUSE,
                                [](Rig&, RxConfig& c, vel_socket_t* held) {
                                    // Port 0 lets the system pick a free port. The flow is then
                                    // given that same port while the socket still holds it, so the
                                    // clash is certain without a fixed number.
                                    vel_sockaddr any = inet("127.0.0.1", 0);
                                    EXPECT_EQ(vel_socket_bind_datagram(held, &any),
                                              VEL_ERR_SUCCESS);
                                    c.nets[0].address = inet("127.0.0.1", port_of(*held));
                                },
                                true},
                      RxFailure{"HandOverNotTaken", VEL_ERR_SYSTEM,
                                [](Rig& r, RxConfig&, vel_socket_t*) {
                                    vel_utime t{0, 20000};
                                    zaz_device_set_interlock_timeout(&r.dev->base, &t);
                                },
                                false},
                      RxFailure{"NoConverterForTheEncoding", VEL_ERR_NOTFOUND,
                                [](Rig&, RxConfig& c, vel_socket_t*) { c.c.encoding = 20; }, true}),
    [](const ::testing::TestParamInfo<RxFailure>& i) { return std::string(i.param.name); });

TEST(SapeDevice, DeviceWithoutTransmitFlowsHasNoTransmitStaging) {
    zaz_server_config server{};
    // Two networks with receive flows but no transmit side. The device is only created, not
    // initialised, so the staging checked below already exists after sape_device_new.
    server.limits = zaz_limits{2, 0, 4, 0, 3, 0, 4, 0};
    server.default_samplerate = kRate;
    sape_device_config settings{};
    settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;
    sape_device* d = nullptr;
    ASSERT_EQ(sape_device_new(nullptr, 0, nullptr, &server, &settings, &d), VEL_ERR_SUCCESS);
    EXPECT_EQ(d->base.tx_staging, nullptr);
    EXPECT_NE(sape_rxnet(d->base.rx_staging->networks[1])->socket, nullptr);
    EXPECT_EQ(sape_device_get_txflow_socket(d, 0, 0), -1);
    // Network indexes end at 1 here, so 2 is the first one out of range. The lookups below also
    // try a flow index that is too large and a null device; all must give -1 and not read past an
    // array.
    EXPECT_EQ(sape_device_get_rxflow_socket(d, 0, 2), -1);
    EXPECT_EQ(sape_device_get_rxflow_socket(d, 7, 0), -1);
    EXPECT_EQ(sape_device_get_rxflow_socket(nullptr, 0, 0), -1);
    sape_device_delete(d);
}

// The caller's record, arrays and all, is gone before the device reads it:
// under the address sanitizer a shallow copy would fault here.
TEST(SapeDevice, KeepsItsOwnCopyOfTheServerConfiguration) {
    zaz_server_config* server = nullptr;
    ASSERT_EQ(zaz_server_config_new_defaults(&server), VEL_ERR_SUCCESS);
    server->limits = zaz_limits{2, 2, 2, 1, 1, 2, 2, 1};
    server->capabilities.flags |= ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
    server->available_encodings = zaz_encodings{};
    server->ipv4_addresses[0] = htonl(0x0a000001);
    server->ipv4_addresses[1] = htonl(0x0a000002);
    // The arrays belong to the record from here on and go away with it. calloc zeroes them, so a
    // channel that gets no encoding has a count of 0.
    server->tx_channel_encodings = static_cast<zaz_encodings*>(calloc(2, sizeof(zaz_encodings)));
    server->rx_channel_encodings = static_cast<zaz_encodings*>(calloc(2, sizeof(zaz_encodings)));
    // Transmit uses only the second entry and receive only the first, so a copy that mixed up
    // directions or channels would fail the counts below.
    zaz_encodings_add(&server->tx_channel_encodings[1], 32);
    zaz_encodings_add(&server->rx_channel_encodings[0], 16);
    server->samplerate_configs =
        static_cast<zaz_samplerate_config*>(calloc(1, sizeof(zaz_samplerate_config)));
    // At the default rate only the first network is in use.
    server->samplerate_configs[0] =
        zaz_samplerate_config{kRate, zaz_limits{1, 2, 2, 1, 1, 2, 2, 1}, server->format};
    sape_device_config settings{};
    settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_KERNEL;
    sape_device* d = nullptr;
    ASSERT_EQ(sape_device_new(nullptr, 0, nullptr, server, &settings, &d), VEL_ERR_SUCCESS);
    // Deleted before initialisation on purpose: whatever sape_device_initialise reads after this
    // must come from the device's own copy.
    zaz_server_config_delete(server);

    ASSERT_EQ(sape_device_initialise(d, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(d->base.txchannels[0]->encodings.count, 0u);
    ASSERT_EQ(d->base.txchannels[1]->encodings.count, 1u);
    EXPECT_EQ(d->base.txchannels[1]->encodings.encodings[0], 32);
    ASSERT_EQ(d->base.rxchannels[0]->encodings.count, 1u);
    EXPECT_EQ(d->base.rxchannels[0]->encodings.encodings[0], 16);
    // The record allows two networks, but its entry for this sample rate allows one. The current
    // limits follow the entry, and the second network's address stays 0 although the record had
    // one.
    EXPECT_EQ(zaz_device_get_current_limits(&d->base)->num_networks, 1);
    EXPECT_EQ(d->base.networks[0]->ipv4_address, htonl(0x0a000001));
    EXPECT_EQ(d->base.networks[1]->ipv4_address, 0u);
    sape_device_delete(d);
}

TEST(SapeDevice, RtpInAudioTransferModeIsRefused) {
    zaz_server_config server{};
    server.limits = zaz_limits{1, 2, 2, 1, 1, 2, 2, 0};
    server.capabilities.transports = (1u << 1) | (1u << 2);
    server.default_samplerate = kRate;
    sape_device_config settings{};
    settings.transfer_mode = SAPE_TRANSFER_MODE_AUDIO_TRANSFER;
    sape_device* d = nullptr;
    ASSERT_EQ(sape_device_new(nullptr, 0, nullptr, &server, &settings, &d), VEL_ERR_SUCCESS);
    // Creation accepts the combination and initialisation refuses it, so a caller has to check
    // both results and still delete the device after the refusal.
    EXPECT_EQ(sape_device_initialise(d, nullptr), VEL_ERR_INVALIDDATA);
    sape_device_delete(d);
}

}  // namespace
