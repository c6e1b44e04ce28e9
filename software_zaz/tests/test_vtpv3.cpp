// The VTPv3 transport between two devices on loopback, and its receive and
// back-channel handlers against hand-written datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libs/media_confidentiality/encryption_session.h"
#include "software_zaz/sape_vtpv3.h"
#include "software_zaz/tests/sape_loopback_pair.h"
#include "test_support/crypto/ts_crypto.h"
#include "test_support/ts_bytes.h"

namespace {

using namespace sape_test;
using vek_test::Bytes;
using vek_test::hex;
using vek_test::text_bytes;

// Each transport code is used as a bit position, so the mask has one bit for VTP and one for
// VTPv3. Vtpv3Pair hands it out through transports().
constexpr uint32_t kBoth = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_VTPV3);

// The cast holds only while the flow's config names VTPv3 as its transport, since
// transport_context carries no type of its own. Fetch the context again after a flow is applied
// anew, as the counter test below does, rather than keep the pointer.
sape_vtpv3_rx_context* rx_context(Rig& r, uint16_t flow = 0) {
    return static_cast<sape_vtpv3_rx_context*>(
        sape_rxcfg(r.dev->base.rxflows[flow]->config)->transport_context);
}

// The transmit twin of rx_context, with the same condition: the flow must be configured and its
// transport must be VTPv3.
sape_vtpv3_tx_context* tx_context(Rig& r, uint16_t flow = 0) {
    return static_cast<sape_vtpv3_tx_context*>(
        sape_txcfg(r.dev->base.txflows[flow]->config)->transport_context);
}

// Every ring position of channels 1 and 2 of r is 0 except [first, end),
// which holds the ramp shifted by the latency.
void expect_ramp_between(Rig& r, uint32_t first, uint32_t end) {
    // Callers pass a first of at least kLatency whenever the range is not empty, because i -
    // kLatency is unsigned and would wrap below it. With first equal to end, as in (0, 0), no
    // position qualifies and both rings must be silent from start to end. The ASSERT leaves only
    // this helper, at the first wrong sample.
    for (uint32_t c = 1; c <= 2; ++c) {
        const uint32_t* rx = r.rx_ring(c);
        for (uint32_t i = 0; i < kRing; ++i) {
            const uint32_t want = i >= first && i < end ? ramp(i - LoopbackPair::kLatency, c) : 0;
            ASSERT_EQ(rx[i], want) << "channel " << c << " ring index " << i;
        }
    }
}

// Base of the tests here: VTPv3 is switched on for the receive flow in prepare_rx and for a
// transmit flow in tx_to, so both ends speak the same transport. Derived fixtures that override
// prepare_rx call this one first to keep that.
struct Vtpv3Pair : LoopbackPair {
    uint32_t transports() const override { return kBoth; }
    void prepare_rx(RxConfig& rx) override { rx.c.transport = ZAZ_TRANSPORT_VTPV3; }

    // Two channels per packet at kFpp frames each. The result is still in the clear and on one
    // network; tests that need more set encrypted or num_networks on it before configure_tx.
    TxConfig tx_to(uint16_t to) {
        TxConfig tx(inet("127.0.0.1", to), {0, 1}, kFpp);
        tx.c.transport = ZAZ_TRANSPORT_VTPV3;
        return tx;
    }
};

// Checks the plain path end to end: the packet count, every ring position, the order counter, and
// then the two packets the receiver would send back.
TEST_F(Vtpv3Pair, RampArrivesAtTheLatencyPositionSampleForSample) {
    TxConfig tx = tx_to(port);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    constexpr uint32_t kSteps = 50;
    // The loop is inclusive, so it makes 51 steps, at times 0 to 2400, while 50 * 48 = 2400
    // samples are expected to have gone out by then.
    for (uint32_t s = 0; s <= kSteps; ++s) {
        step(uint64_t{s} * 48);
    }
    const uint32_t sent = kSteps * 48;
    EXPECT_EQ(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, sent / kFpp);
    // With a latency of 480 the ramp must fill positions 480 up to but not including 2880, and the
    // rest of the ring must still be zero.
    expect_ramp_between(b, kLatency, kLatency + sent);
    EXPECT_EQ(zaz_rxflow_processing_status_on_network(&b.dev->base, 0, 0)
                  ->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS],
              0u);

    // The receiver's keepalive carries the last sequence number it saw.
    uint8_t buf[SAPE_PACKET_CAPACITY];
    sape_packet p{};
    p.data = buf;
    // The length goes in as the room in buf and comes back as the size of the packet written.
    p.length = sizeof buf;
    ASSERT_EQ(sape_vtpv3_keepalive_handler(&p, rx_context(b)), VEL_ERR_SUCCESS);
    // Sequence numbers start at 0, so the last one is the packet count less one.
    const uint16_t last = sent / kFpp - 1;
    const Bytes want = hex("03 000000"  // version, no flags, length field 0
                           "0000") +    // stream 0
                       vek_test::be16({last});
    EXPECT_EQ(Bytes(buf, buf + p.length), want);
    // The keepalive handler left the length at the 8 bytes it wrote, so the full capacity has to
    // be given again before the next handler writes.
    p.length = sizeof buf;
    ASSERT_EQ(sape_vtpv3_encryption_skey_query_packet_handler(&p, rx_context(b)), VEL_ERR_SUCCESS);
    // These are the same 8 bytes that the back-channel tests feed to the transmitter as a query,
    // so the two sides are held to one format.
    EXPECT_EQ(Bytes(buf, buf + p.length), hex("03 00 20 02  0000  0000"));
}

// Redundant streams: one flow on two networks, each copy forwarded through
// the flow's real socket of that network.
struct Vtpv3Redundant : Vtpv3Pair {
    void prepare(Rig& r) override { r.num_networks = 2; }
    void prepare_rx(RxConfig& rx) override {
        Vtpv3Pair::prepare_rx(rx);
        rx.c.num_networks = 2;
        // Port 0 lets the system pick a free port for the second network; the test reads the
        // chosen one back from the socket.
        rx.nets[1].address = inet("127.0.0.1", 0);
    }
    // Datagrams in the order they were sent, one list per network.
    std::vector<Bytes> sent[2];
};

// The receiver can only treat the two networks as copies of one stream if a packet is identical on
// both, sequence number included. The test records what is sent, forwards it, and then checks both
// the datagrams and the receiver's counters.
TEST_F(Vtpv3Redundant, BothNetworksCarryTheSamePacketsAndSequenceNumbers) {
    const uint16_t port1 = port_of(sape_device_get_rxflow_socket(b.dev, 0, 1));
    ASSERT_NE(port1, 0);
    TxConfig tx = tx_to(port);
    tx.c.num_networks = 2;
    tx.nets[1].address = inet("127.0.0.1", port1);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // The send hook is a lambda without captures, so it reaches the fixture through the device's
    // context pointer. Both must be set before the first step.
    a.dev->context = this;
    a.dev->send_packet = [](sape_device* d, uint32_t id, sape_packet* p) -> vel_error_t {
        auto* self = static_cast<Vtpv3Redundant*>(d->context);
        // The id packs flow and network together: the network picks the list and the socket, the
        // flow picks the configuration that holds that socket.
        const uint16_t n = sape_flow_id_network(id);
        self->sent[n].emplace_back(p->data, p->data + p->length);
        auto* cfg = sape_txcfg(d->base.txflows[sape_flow_id_flow(id)]->config);
        // The send call takes a pointer to the length, so it gets a copy and the packet's own
        // length stays as it was.
        size_t len = p->length;
        // Forwarding is needed because the hook stands in for the device's own sending; without it
        // the receiver would get nothing and its counters below would stay at 0.
        return sape_socket_send(sape_txnet(cfg->base.networks[n])->socket, p->data, &len);
    };
    constexpr uint32_t kSteps = 20;
    for (uint32_t s = 0; s <= kSteps; ++s) {
        step(uint64_t{s} * 48);
    }
    const uint32_t packets = kSteps * 48 / kFpp;
    // Sizes are asserted first, since the loop below indexes both lists up to packets.
    ASSERT_EQ(sent[0].size(), packets);
    ASSERT_EQ(sent[1].size(), packets);
    for (uint32_t i = 0; i < packets; ++i) {
        ASSERT_EQ(sent[0][i], sent[1][i]) << "packet " << i;
        // Bytes 6 and 7 hold the sequence number, high byte first: 00 05 reads as 5. The
        // arithmetic promotes to int, hence the cast of i.
        EXPECT_EQ((sent[0][i][6] << 8) | sent[0][i][7], static_cast<int>(i)) << "packet " << i;
    }
    sape_rxflow* f = sape_rx(b.dev->base.rxflows[0]);
    for (uint32_t n = 0; n < 2; ++n) {
        // Each network counts the full number of packets, not a share of them: the copy that
        // arrives second is accepted too, and it must not count as out of order.
        EXPECT_EQ(f->net[n].accepted_packets, packets) << "network " << n;
        EXPECT_EQ(zaz_rxflow_processing_status_on_network(&b.dev->base, 0, n)
                      ->current[ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS],
                  0u)
            << "network " << n;
    }
    expect_ramp_between(b, kLatency, kLatency + kSteps * 48);
}

// Both devices know the same flow key for group 0 and encrypt with a real
// AES-256 counter-mode cipher.
struct Vtpv3Encrypted : Vtpv3Pair {
    std::shared_ptr<vek_test::HmacKms> kms = std::make_shared<vek_test::HmacKms>();

    // Both this scheme and the session manager from prepare are needed before a flow marked
    // encrypted can get a session.
    uint32_t encryption_scheme() const override { return 1; }
    void prepare(Rig& r) override {
        // Each rig gets a session manager of its own over the one shared kms. A session key made
        // by the transmitter is therefore unknown to the receiver until an advert brings it,
        // although the flow key is the same on both.
        r.settings.session_manager = Pelix::Encryption::create_standard_session_manager(kms);
        ASSERT_NE(r.settings.session_manager, nullptr);
        const pelix_media_flow_key_t key = vek_test::flow_key("flow-key-7", "group zero material");
        ASSERT_EQ(
            encryption_session_manager__update_flow_group(r.settings.session_manager, 0, &key),
            VEL_ERR_SUCCESS);
    }
    void prepare_rx(RxConfig& rx) override {
        Vtpv3Pair::prepare_rx(rx);
        rx.c.encrypted = 1;
    }
    // The cipher goes in before the base sets up, so it is already there when the flows are
    // configured. The call names no device: the setting is shared by both rigs and would outlive
    // the test.
    void SetUp() override {
        sape_vtpv3_set_cipher(vek_test::aes256_ctr, vek_test::aes256_ctr);
        Vtpv3Pair::SetUp();
    }
    // Takes the shared cipher out again, so that a later test in the same process does not inherit
    // it.
    void TearDown() override { sape_vtpv3_set_cipher(nullptr, nullptr); }

    // Reads the receiver's status for flow 0 on network 0, the only flow and network these tests
    // use for reception.
    uint32_t key_ready() {
        return zaz_rxflow_processing_status_on_network(&b.dev->base, 0, 0)->key_ready;
    }

    // What the control steps of both devices do to bring the receiver its
    // key: the transmitter's advert from its flow socket, the receiver's
    // metadata hand-over, the session-parameter transfer and the re-applied
    // encryption block.
    void deliver_key(uint64_t at) {
        // The caller must have let some audio through first. The receiver takes metadata only from
        // the address it learned from audio packets, and refuses it while no such address is
        // known.
        uint8_t buf[SAPE_PACKET_CAPACITY];
        sape_packet p{};
        p.data = buf;
        p.length = sizeof buf;
        sape_txflow* txf = sape_tx(a.dev->base.txflows[0]);
        ASSERT_EQ(
            sape_vtpv3_encryption_skey_notification_packet_handler(txf->session, &p, tx_context(a)),
            VEL_ERR_SUCCESS);
        size_t len = p.length;
        // The advert leaves through the flow's own socket, so its source address is the one the
        // receiver already knows from the audio. Sent from another socket it would be refused as a
        // stranger's.
        ASSERT_EQ(sape_socket_send(sape_txnet(txf->base.config->networks[0])->socket, buf, &len),
                  VEL_ERR_SUCCESS);
        // The order matters from here: this step receives the advert, the control call parses it,
        // the next step lets the processing thread take the parsed keys into its table, and the
        // transfer brings that table over to the control side.
        step(at);
        ASSERT_EQ(sape_vtpv3_process_rx_metadata__control(b.dev), VEL_ERR_SUCCESS);
        step(at + 48);
        ASSERT_EQ(b.control([&] {
            return zaz_device_transfer_encryption_session_params__control(&b.dev->base, nullptr);
        }),
                  VEL_ERR_SUCCESS);
        sape_rxflow* rxf = sape_rx(b.dev->base.rxflows[0]);
        // A session has two key slots. An entry with key id 0 holds no key and is passed over, so
        // an empty slot never overwrites what the session has.
        for (uint8_t s = 0; s < 2; ++s) {
            const pelix_media_session_params_aes256_t& got =
                b.dev->base.session_params_control[s][0];
            if (got.session_key_id != 0) {
                ASSERT_EQ(encryption_session_manager__set_session_params(
                              b.dev->settings.session_manager, rxf->session, s, &got),
                          VEL_ERR_SUCCESS);
            }
        }
        // The keys now sit in the session, but the running flow works from its own encryption
        // block. The block is read back from the session, slots and active slot together, and
        // applied to the flow.
        zaz_flow_encryption block{};
        encryption_session__get_session_data(rxf->session, block.slots);
        encryption_session__get_active_slot(rxf->session, &block.active_slot);
        ASSERT_EQ(block.slots[0].valid, 1u);
        ASSERT_EQ(
            b.control([&] { return sape_device_set_rxflow_encryption_config(b.dev, 0, &block); }),
            VEL_ERR_SUCCESS);
        // The block holds key material on the stack, so it is wiped before the function returns.
        pelix_media_wipe(&block, sizeof block);
    }
};

// Covers both phases of an encrypted flow: packets arriving before the key play as silence, and
// once the key has been delivered by hand the ramp has to appear without a gap.
TEST_F(Vtpv3Encrypted, RampCrossesEncryptedOnceTheReceiverHasTheKey) {
    TxConfig tx = tx_to(port);
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    ASSERT_NE(tx_context(a)->crypto.counters, nullptr);

    // Without the key the packets are taken (they name the transmitter) and
    // play as silence.
    for (uint32_t s = 0; s <= 4; ++s) {
        step(uint64_t{s} * 48);
    }
    EXPECT_GT(sape_rx(b.dev->base.rxflows[0])->net[0].accepted_packets, 0u);
    // Accepted packets with no key ready is the expected state here. The accepted ones supply the
    // peer address that deliver_key relies on.
    EXPECT_EQ(key_ready(), 0u);
    expect_ramp_between(b, 0, 0);

    // Takes up steps 5 and 6, at times 240 and 288, which is why the loop below resumes at 7.
    deliver_key(5 * 48);
    constexpr uint32_t kLast = 60;
    for (uint32_t s = 7; s <= kLast; ++s) {
        step(uint64_t{s} * 48);
    }
    EXPECT_EQ(key_ready(), 1u);
    // Packets decrypted from some point on, every sample in place up to the
    // last packet sent.
    const uint32_t* rx = b.rx_ring(1);
    // Finds where playback starts instead of fixing it, since that depends on when the key took
    // effect. The kRing bound ends the search if nothing was decrypted, and the assertion on first
    // then fails.
    uint32_t first = kLatency;
    while (first < kRing && rx[first] == 0) {
        ++first;
    }
    ASSERT_LT(first, kLatency + 10 * 48) << "the key arrived too late or never";
    // Everything before first must be silent and everything from there to 480 + 60 * 48 = 3360
    // must be the ramp, so a packet lost or garbled after the key arrived would show.
    expect_ramp_between(b, first, kLatency + kLast * 48);
}

// Same outcome as the test above but without deliver_key: only the periodic control call of each
// device runs, so this checks that those calls do all the hand-overs themselves and in a workable
// order.
TEST_F(Vtpv3Encrypted, ControlStepsOfBothDevicesBringTheKeyAcross) {
    TxConfig tx = tx_to(port);
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // The advert, the metadata hand-over, the key transfer and the re-applied
    // block are all the control steps' own work here.
    constexpr uint32_t kLast = 60;
    for (uint32_t s = 0; s <= kLast; ++s) {
        step(uint64_t{s} * 48);
        // The control calls get the same time as the audio step just made. The transmitter's runs
        // before the receiver's.
        sape_step_time t = step_at(uint64_t{s} * 48);
        ASSERT_EQ(a.control([&] { return sape_device_notify__control(a.dev, &t, nullptr); }),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(b.control([&] { return sape_device_notify__control(b.dev, &t, nullptr); }),
                  VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(key_ready(), 1u);
    const uint32_t* rx = b.rx_ring(1);
    uint32_t first = kLatency;
    while (first < kRing && rx[first] == 0) {
        ++first;
    }
    // Twice the allowance of the hand-driven test, 960 samples past the latency, since here the
    // key needs several rounds of steps to cross.
    ASSERT_LT(first, kLatency + 20 * 48) << "the key arrived too late or never";
    expect_ramp_between(b, first, kLatency + kLast * 48);
}

// Looks at the datagrams themselves. The hook keeps them and reports success without forwarding,
// so the receiver plays no part.
TEST_F(Vtpv3Encrypted, PacketsOnTheWireAreNotThePlainSamples) {
    TxConfig tx = tx_to(port);
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    std::vector<Bytes> sent;
    a.dev->context = &sent;
    a.dev->send_packet = [](sape_device* d, uint32_t, sape_packet* p) -> vel_error_t {
        static_cast<std::vector<Bytes>*>(d->context)->emplace_back(p->data, p->data + p->length);
        return VEL_ERR_SUCCESS;
    };
    step(0);
    step(48);
    // A step at 0 and one at 48 make three packets. The checks below index sent[0], hence the
    // assertion.
    ASSERT_EQ(sent.size(), 3u);
    const Bytes& first = sent[0];
    // A head of 24 bytes, 4 bytes that go ahead of the samples, then 6 bytes per frame for two
    // channels of 24 bits.
    ASSERT_EQ(first.size(), 24u + 4 + kFpp * 6);
    EXPECT_EQ(first[1], 0x40);          // the extension
    // The head length counts 32-bit words: 6 * 4 = 24 bytes, against 4 words for a packet in the
    // clear.
    EXPECT_EQ(first[3], 6);             // 24-byte head
    EXPECT_EQ(first[16] & 0x80, 0x80);  // key valid
    // Counters 1, 2, 3 of the session, one per packet time.
    for (uint32_t i = 0; i < sent.size(); ++i) {
        // Bytes 18 to 23, the end of the head, carry the counter as 48 bits with the high byte
        // first, so 00 00 00 00 00 02 reads as 2. Counting starts at 1, hence i + 1.
        uint64_t counter = 0;
        for (int k = 0; k < 6; ++k) {
            counter = counter << 8 | sent[i][18 + k];
        }
        EXPECT_EQ(counter, i + 1u);
    }
    // The plain first frame would be ramp(0, 1) then ramp(0, 2), big-endian 24 bits.
    const Bytes plain = hex("56 33 C4 5A") + Bytes{0x10, 0x00, 0x00, 0x20, 0x00, 0x00};
    // Compares the 10 bytes after the head: the 4 leading bytes and the first frame of two
    // samples.
    EXPECT_NE(Bytes(first.begin() + 24, first.begin() + 34), plain);
}

// In counter mode, a counter used twice under one session key repeats the keystream. Applying a
// flow again must therefore carry on from where the session stood and not start over.
TEST_F(Vtpv3Encrypted, ReappliedFlowContinuesTheSessionPacketCounter) {
    TxConfig tx = tx_to(port);
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    for (uint32_t s = 0; s <= 5; ++s) {
        step(uint64_t{s} * 48);
    }
    sape_vtpv3_tx_context* before = tx_context(a);
    const uint8_t slot = before->crypto.info.active_slot;
    uint64_t next = 0;
    // Peek reads the next counter without drawing it, so the measurement does not move the value
    // it compares.
    ASSERT_EQ(encryption_packet_counters__peek(before->crypto.counters, slot, &next),
              VEL_ERR_SUCCESS);
    // Counting starts at 1, so a value above 10 makes sure that a restart could not pass for a
    // continuation.
    ASSERT_GT(next, 10u);
    ASSERT_EQ(
        a.control([&] { return sape_device_update_txflow_channel_buffers__control(a.dev, 0); }),
        VEL_ERR_SUCCESS);
    // Fetched again instead of reusing before, which belongs to the flow as it was prior to the
    // update.
    sape_vtpv3_tx_context* after = tx_context(a);
    ASSERT_NE(after, nullptr);
    uint64_t resumed = 0;
    ASSERT_EQ(encryption_packet_counters__peek(after->crypto.counters, slot, &resumed),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(resumed, next);
    encryption_packet_counters* session_hold = nullptr;
    ASSERT_EQ(encryption_session__get_packet_counters(sape_tx(a.dev->base.txflows[0])->session,
                                                      &session_hold),
              VEL_ERR_SUCCESS);
    // Compares the counter objects underneath, not the handles: the context and the session have a
    // handle each, and both must lead to the same counters. The handle obtained here is the test's
    // own and is deleted afterwards.
    EXPECT_EQ(after->crypto.counters->counters.get(), session_hold->counters.get());
    encryption_packet_counters__delete(&session_hold);
}

// Two flows to the same address under the same flow key group still need separate sessions. For
// each one, the counters in the transmit context must be those of that flow's own session.
TEST_F(Vtpv3Encrypted, EachEncryptedFlowDrawsFromItsOwnSession) {
    TxConfig tx = tx_to(port);
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    ASSERT_EQ(a.configure_tx(1, &tx.c), VEL_ERR_SUCCESS);
    for (uint16_t flow = 0; flow < 2; ++flow) {
        encryption_packet_counters* own = nullptr;
        ASSERT_EQ(encryption_session__get_packet_counters(
                      sape_tx(a.dev->base.txflows[flow])->session, &own),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(tx_context(a, flow)->crypto.counters->counters.get(), own->counters.get())
            << "flow " << flow;
        encryption_packet_counters__delete(&own);
    }
}

TEST_F(Vtpv3Encrypted, WithoutACipherNothingIsSentAndNothingPlays) {
    // Undoes what SetUp installed. Configuring still succeeds without a cipher; the failure shows
    // only when packets are due, as an internal error in the flow's status and no call to the send
    // hook.
    sape_vtpv3_set_cipher(nullptr, nullptr);
    TxConfig tx = tx_to(port);
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    uint32_t sends = 0;
    a.dev->context = &sends;
    a.dev->send_packet = [](sape_device* d, uint32_t, sape_packet*) -> vel_error_t {
        ++*static_cast<uint32_t*>(d->context);
        return VEL_ERR_SUCCESS;
    };
    step(0);
    step(48);
    EXPECT_EQ(sends, 0u);
    EXPECT_EQ(zaz_txflow_processing_status_on_network(&a.dev->base, 0, 0)->status,
              ZAZ_FLOW_STATUS_ERROR_INTERNAL);
}

// Checks the transmitter's reaction to a query: it does not answer on the spot but marks the
// session as needing an advert.
TEST_F(Vtpv3Encrypted, SessionKeyQueryAsksTheTransmitSessionForAnAdvert) {
    TxConfig tx = tx_to(port);
    tx.c.encrypted = 1;
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    sape_txflow* f = sape_tx(a.dev->base.txflows[0]);
    // Cleared first, because a fresh session may already want an advert; the true at the end can
    // then come only from the query.
    ASSERT_EQ(encryption_session__set_needs_advert(f->session, false), VEL_ERR_SUCCESS);
    Bytes query = hex("03 00 20 02  0000  0000");  // query of stream 0
    sape_packet p{};
    p.data = query.data();
    p.length = query.size();
    ASSERT_EQ(sape_vtpv3_back_channel_packet_handler(f, 0, &p, tx_context(a)), VEL_ERR_SUCCESS);
    bool needs = false;
    ASSERT_EQ(encryption_session__needs_advert(f->session, &needs), VEL_ERR_SUCCESS);
    EXPECT_TRUE(needs);
}

// The datagram is a valid plain packet, refused only because the flow expects encryption.
TEST_F(Vtpv3Encrypted, PacketsInTheClearAreRefusedByAnEncryptedFlow) {
    Bytes clear = hex("03 00 00 04  0000 0005  000003E8  00 000000  AABBCC 112233");
    sape_packet p{};
    p.peer = inet("127.0.0.1", 40001);
    p.data = clear.data();
    p.length = clear.size();
    sape_rx_info info{nullptr, nullptr, {}};
    EXPECT_EQ(sape_rxflow_process_packet__processing(b.thread, sape_rx(b.dev->base.rxflows[0]), 0,
                                                     &p, &info),
              VEL_ERR_INVALIDDATA);
    // The refusal must also come before the sender is recorded. Otherwise a packet in the clear
    // could name the peer from which the flow then takes its key adverts.
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&sape_rx(b.dev->base.rxflows[0])->net[0].peer));
    expect_ramp_between(b, 0, 0);
}

// --- Receive handler against hand-written datagrams -----------------------------------------

struct Vtpv3Receive : Vtpv3Pair {
    // Both senders share one host address and differ only in port, so telling them apart requires
    // comparing the port as well.
    vel_sockaddr transmitter = inet("127.0.0.1", 40001);
    vel_sockaddr stranger = inet("127.0.0.1", 40002);

    // Hands a datagram to flow 0 of the receiver as its processing step would.
    vel_error_t deliver(Bytes bytes, const vel_sockaddr& from) {
        // The datagram was passed by value, so the packet can point at writable bytes that are
        // this call's own and last until it returns.
        sape_packet p{};
        p.peer = from;
        p.data = bytes.data();
        p.length = bytes.size();
        sape_rx_info info{nullptr, nullptr, {}};
        return sape_rxflow_process_packet__processing(b.thread, sape_rx(b.dev->base.rxflows[0]), 0,
                                                      &p, &info);
    }
    const vel_sockaddr& peer() { return sape_rx(b.dev->base.rxflows[0])->net[0].peer; }
};

// One frame of two 24-bit samples at 1000 s + 0 samples, sequence 5.
Bytes audio_packet(const std::string& head) {
    // The payload is a single frame, AABBCC for the first channel and 112233 for the second.
    return hex(head) + hex("AABBCC 112233");
}
// A complete plain head of 16 bytes that every receive check accepts; the tests below add a frame
// to it to make the sender known.
const char* const kPlainHead =
    "03 00 00 04"  // version 3, flags 0, reserved, 4 words
    "0000 0005"    // stream 0, sequence 5
    "000003E8"     // 1000 s
    "00 000000";   // reserved, samples 0

// Builds a key advert for a stream given as four hex digits. The list under "k" has one entry per
// key slot: the first describes key 5, the second is empty, so slot 1 is announced as having no
// key.
Bytes notification(const std::string& stream) {
    const std::string json =
        "{\"b\":{\"skn\":{\"k\":[{\"ski\":5,\"fki\":\"flow-key-7\","
        "\"non_16\":\"00112233445566778899aabbccddeeff\",\"ivp_8\":\"0102030405060708\"},{}]}}}";
    // The length field covers the JSON text alone, not the 4 bytes that carry it nor the 8-byte
    // head before them.
    const uint16_t n = static_cast<uint16_t>(json.size());
    return hex("03 80 00 02" + stream + "0000") +  // metadata, 2 words, stream, counter 0
           hex("80 00") + vek_test::be16({n}) +
           text_bytes(json);
}

TEST_F(Vtpv3Receive, MalformedDatagramsAreRefusedAndNameNoPeer) {
    struct Case {
        const char* what;
        std::string bytes;
        vel_error_t want;
    };
    // Every entry breaks one rule and leaves the rest valid. A head length of 3 words is 12 bytes,
    // below the 16 of a plain head; 9 words are 36 bytes, more than the 19 sent. The extension
    // entry has a correct 24-byte head and fails because this flow is not encrypted, and the last
    // one is well formed but comes while no transmitter is known.
    const Case cases[] = {
        {"shorter than a head", "03 00 00 04 0000 0005 000003E8", VEL_ERR_INVALIDDATA},
        {"head length below its minimum", "03 00 00 03 0000 0005 000003E8 00000000 AABBCC",
         VEL_ERR_INVALIDDATA},
        {"head length beyond the datagram", "03 00 00 09 0000 0005 000003E8 00000000 AABBCC",
         VEL_ERR_INVALIDDATA},
        {"version 2", "02 00 00 04 0000 0005 000003E8 00000000 AABBCC 112233", VEL_ERR_INVALIDDATA},
        {"another stream", "03 00 00 04 0007 0005 000003E8 00000000 AABBCC 112233",
         VEL_ERR_INVALIDDATA},
        {"extension on a flow in the clear",
         "03 40 00 06 0000 0005 000003E8 00000000 80 01 000000000001 AABBCC 112233",
         VEL_ERR_INVALIDDATA},
        {"keepalive", "03 00 00 00 0000 0005", VEL_ERR_NOTSUPPORTED},
        {"metadata shorter than its head", "03 80 00 02 0000", VEL_ERR_INVALIDDATA},
        {"metadata before any audio", "03 80 00 02 0000 0000 80 00 0002 7B7D", VEL_ERR_ACCES},
    };
    // All entries go to the same flow without a reset, so the peer is checked after each one. An
    // entry that set it would also spoil the last, which needs the peer still unknown.
    for (const Case& c : cases) {
        EXPECT_EQ(deliver(hex(c.bytes), transmitter), c.want) << c.what;
        EXPECT_TRUE(vel_sockaddr_is_zero_addr(&peer())) << c.what;
    }
    expect_ramp_between(b, 0, 0);
}

TEST_F(Vtpv3Receive, PayloadStartsWhereTheHeadLengthSays) {
    // 8 words: 16 bytes of head fields and 16 more before the frames.
    const Bytes p =
        hex("03 00 00 08 0000 0005 000003E8 00 000000") + Bytes(16, 0xEE) + hex("123456 654321");
    // The frame starts at 8 * 4 = 32 bytes. A handler that assumed 16 would play the EE filler.
    ASSERT_EQ(deliver(p, transmitter), VEL_ERR_SUCCESS);
    // Time 1000 s + 0 is ring position 0; the latency puts the frame at 480.
    EXPECT_EQ(b.rx_ring(1)[kLatency], 0x12345600u);
    // A 24-bit sample sits in the upper three bytes of the ring word, so 654321 is stored as
    // 0x65432100.
    EXPECT_EQ(b.rx_ring(2)[kLatency], 0x65432100u);
    // This is the value the receiver's keepalive reports back.
    EXPECT_EQ(rx_context(b)->last_sequence.load(), 5u);
}

TEST_F(Vtpv3Receive, NotificationsAreTakenOnlyFromTheTransmitterOfTheStream) {
    // Audio first: accepting this packet makes its sender the stream's transmitter, the only
    // address from which metadata is then taken.
    ASSERT_EQ(deliver(audio_packet(kPlainHead), transmitter), VEL_ERR_SUCCESS);
    EXPECT_EQ(deliver(notification("0000"), stranger), VEL_ERR_ACCES);
    EXPECT_EQ(deliver(notification("0007"), transmitter), VEL_ERR_INVALIDDATA);
    // Refusals left the peer and the received keys alone.
    EXPECT_EQ(peer().in.port, transmitter.in.port);
    // The refused datagrams must not have reached the mailbox, so the control step finds nothing
    // to parse and still succeeds.
    ASSERT_EQ(sape_vtpv3_process_rx_metadata__control(b.dev), VEL_ERR_SUCCESS);
    EXPECT_EQ(rx_context(b)->parsed.load(), 0u);

    ASSERT_EQ(deliver(notification("0000"), transmitter), VEL_ERR_SUCCESS);
    // One waits in the mailbox; a second is dropped until it is taken.
    EXPECT_EQ(deliver(notification("0000"), transmitter), VEL_ERR_TRYAGAIN);
    ASSERT_EQ(sape_vtpv3_process_rx_metadata__control(b.dev), VEL_ERR_SUCCESS);
    EXPECT_EQ(rx_context(b)->parsed.load(), 1u);
    // The next packet the processing thread handles takes it into the table.
    pelix_media_session_params_aes256_t& slot1 = b.dev->base.session_params_processing[1][0];
    // Plants a key in slot 1 ahead of the packet that applies the advert; without it the check for
    // 0 at the end would pass even if the empty entry were ignored.
    slot1.session_key_id = 9;
    // The same packet as at the start, sequence 5 again. It is accepted, and handling it is what
    // moves the parsed keys into the processing table.
    ASSERT_EQ(deliver(audio_packet(kPlainHead), transmitter), VEL_ERR_SUCCESS);
    const pelix_media_session_params_aes256_t& slot0 = b.dev->base.session_params_processing[0][0];
    EXPECT_EQ(slot0.session_key_id, 5);
    EXPECT_STREQ(slot0.flow_key_id, "flow-key-7");
    EXPECT_EQ(Bytes(slot0.nonce.bytes, slot0.nonce.bytes + 16),
              hex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(Bytes(slot0.iv_prefix, slot0.iv_prefix + 8), hex("0102030405060708"));
    EXPECT_EQ(slot1.session_key_id, 0) << "an empty entry means the slot has no key";
}

// The metadata rule once more, but through the real socket and the receiver's step, to check that
// a refusal there is counted as a drop.
TEST_F(Vtpv3Receive, StrayMetadataOnTheSocketIsCountedAndDropped) {
    vel_socket_t stray = VEL_SOCKET_INVALID;
    vel_sockaddr to = inet("127.0.0.1", port);
    ASSERT_EQ(vel_socket_connect_datagram(&stray, &to), VEL_ERR_SUCCESS);
    const Bytes n = notification("0000");
    size_t len = n.size();
    ASSERT_EQ(vel_socket_send(stray, n.data(), &len), VEL_ERR_SUCCESS);
    // No transmitter is configured in this test, so the stray datagram is the only one waiting and
    // the count must be exactly 1.
    step(0);
    sape_rxflow* f = sape_rx(b.dev->base.rxflows[0]);
    EXPECT_EQ(f->net[0].dropped_packets, 1u);
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&f->net[0].peer));
    vel_socket_close(&stray);
}

// --- Back channel on the transmit side ------------------------------------------------------

TEST_F(Vtpv3Pair, BackChannelQueryAsksForAnAdvertAndKeepalivesCountWhileSending) {
    TxConfig tx = tx_to(port);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // Gives the flow a first step before the back channel is exercised, since keepalives are
    // expected to count while it is sending.
    step(0);
    sape_txflow* f = sape_tx(a.dev->base.txflows[0]);
    struct Case {
        const char* what;
        std::string bytes;
        vel_error_t want;
        uint32_t keepalives;
    };
    // The keepalives column is the running total after the entry, not what the entry adds: the
    // first one brings it to 1 and nothing later may move it. The query succeeds without counting,
    // and the short entry has 6 of the 8 bytes needed.
    const Case cases[] = {
        {"keepalive", "03 000000 0000 0011", VEL_ERR_SUCCESS, 1},
        {"keepalive of another stream", "03 000000 0003 0011", VEL_ERR_INVALIDDATA, 1},
        {"query", "03 00 20 02 0000 0000", VEL_ERR_SUCCESS, 1},
        {"short", "03 000000 0000", VEL_ERR_INVALIDDATA, 1},
        {"version 2", "02 000000 0000 0011", VEL_ERR_INVALIDDATA, 1},
    };
    for (const Case& c : cases) {
        // Kept in a named variable because the packet only points at the bytes, which must outlive
        // the handler call.
        Bytes bytes = hex(c.bytes);
        sape_packet p{};
        p.data = bytes.data();
        p.length = bytes.size();
        EXPECT_EQ(sape_vtpv3_back_channel_packet_handler(f, 0, &p, tx_context(a)), c.want)
            << c.what;
        EXPECT_EQ(f->net[0].keepalives_received.load(), c.keepalives) << c.what;
    }
}

}  // namespace
