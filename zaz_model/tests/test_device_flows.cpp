/*
 * Tests the flow operations of the device directly, then the helpers that compare, copy and clear
 * flow configurations. A test starts from a basic valid configuration, changes one thing and
 * checks the returned code and the device's state. An accepted configuration replaces the one the
 * flow points to and leaves the staging copy empty; a change of slots or address needs a flow that
 * is already configured. Sample rate changes act on all of this, as they can reset flows and
 * channels and bring in other limits.
 */
#include <gtest/gtest.h>

#include <functional>

#include "zaz_model/tests/model_test_support.h"

using namespace zaz_test;

namespace {

// The log is not cleared after setup here, so a test that counts lines either clears the capture
// itself or searches for text specific to its own step.
struct Flows : ::testing::Test {
    TestEnv env;
    zaz_device* d = nullptr;
    void SetUp() override {
        d = make_device(&env.env);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override { zaz_device_delete(d); }
};

// One row of the table: change may edit the configuration, the device or both, and is applied to a
// fresh valid pair.
struct TxCase {
    const char* name;
    std::function<void(TxConfig&, zaz_device*)> change;
    vel_error_t expected;
};

TEST_F(Flows, TransmitValidationTable) {
    // The basic flow has encoding 24, 16 frames per packet and channels 0 and 1, so a row breaks
    // one rule at a time. 128 frames is a power of two and fails only on the maximum; 12 is below
    // the maximum and fails only on the power of two rule. Channel 8 is the first one past the
    // eight transmit channels.
    const TxCase cases[] = {
        {"complete flow", [](TxConfig&, zaz_device*) {}, VEL_ERR_SUCCESS},
        {"transport 0 is an empty configuration",
         [](TxConfig& t, zaz_device*) { t.c.transport = 0; }, VEL_ERR_SUCCESS},
        {"no slots is an empty configuration", [](TxConfig& t, zaz_device*) { t.c.num_slots = 0; },
         VEL_ERR_SUCCESS},
        {"unsupported transport",
         [](TxConfig& t, zaz_device*) { t.c.transport = ZAZ_TRANSPORT_VTPV3; },
         VEL_ERR_INVALIDDATA},
        {"transport beyond the bit field", [](TxConfig& t, zaz_device*) { t.c.transport = 40; },
         VEL_ERR_INVALIDDATA},
        {"channel beyond the count", [](TxConfig& t, zaz_device*) { t.slots[1] = 8; },
         VEL_ERR_INVALIDDATA},
        {"empty slot", [](TxConfig& t, zaz_device*) { t.slots[1] = ZAZ_NO_CHANNEL; },
         VEL_ERR_SUCCESS},
        {"encoding the device lacks", [](TxConfig& t, zaz_device*) { t.c.encoding = 16; },
         VEL_ERR_INVALIDDATA},
        {"per-channel encoding missing",
         [](TxConfig&, zaz_device* d) {
             // With this flag the encoding must be offered by each channel the flow uses. Channel
             // 0 gets 24 but channel 1 does not, so the flow is refused; the next row adds both.
             d->capabilities.flags |= ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
             zaz_encodings_add(&d->txchannels[0]->encodings, 24);
         },
         VEL_ERR_INVALIDDATA},
        {"per-channel encodings present",
         [](TxConfig&, zaz_device* d) {
             d->capabilities.flags |= ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
             zaz_encodings_add(&d->txchannels[0]->encodings, 24);
             zaz_encodings_add(&d->txchannels[1]->encodings, 24);
         },
         VEL_ERR_SUCCESS},
        {"frames per packet above maximum", [](TxConfig& t, zaz_device*) { t.c.fpp = 128; },
         VEL_ERR_INVALIDDATA},
        {"frames per packet not a power of two", [](TxConfig& t, zaz_device*) { t.c.fpp = 12; },
         VEL_ERR_INVALIDDATA},
        {"multicast and unicast mixed",
         [](TxConfig& t, zaz_device*) {
             // Network 0 keeps the unicast address of the basic flow, so the multicast address on
             // network 1 makes the pair mixed.
             t.c.num_networks = 2;
             t.nets[1].address = inet("239.0.0.1", 4321);
         },
         VEL_ERR_INVALIDDATA},
        {"zero address beside multicast",
         [](TxConfig& t, zaz_device*) {
             t.c.num_networks = 2;
             t.nets[0].address = inet("239.0.0.1", 4321);
             // An all-zero address means the network is unused, so it does not count as unicast
             // beside the multicast one.
             t.nets[1].address = inet("0.0.0.0", 0);
         },
         VEL_ERR_SUCCESS},
        {"encrypted without a scheme", [](TxConfig& t, zaz_device*) { t.c.encrypted = 1; },
         VEL_ERR_INVALIDDATA},
        {"more slots than the device holds", [](TxConfig& t, zaz_device*) { t.c.num_slots = 5; },
         VEL_ERR_INVALIDDATA},
        {"more slots than the device holds, even when empty",
         [](TxConfig& t, zaz_device*) {
             // Transport 0 alone is accepted as an empty configuration, but the slot count is
             // still held against the device's capacity.
             t.c.transport = 0;
             t.c.num_slots = 9;
         },
         VEL_ERR_INVALIDDATA},
        {"more networks than the device has",
         [](TxConfig& t, zaz_device*) { t.c.num_networks = 3; }, VEL_ERR_INVALIDDATA},
    };
    for (const TxCase& tc : cases) {
        // A new device for each row, since some rows change capabilities or encodings that would
        // otherwise carry over to later rows.
        zaz_device* dev = make_device(&env.env);
        TxConfig t;
        TxConfig::basic(t);
        tc.change(t, dev);
        EXPECT_EQ(zaz_device_configure_txflow_validate(dev, 0, &t.c), tc.expected) << tc.name;
        zaz_device_delete(dev);
    }
}

TEST_F(Flows, TransmitValidationChecksTheFlowIndexFirst) {
    TxConfig t;
    TxConfig::basic(t);
    // The configuration itself is valid, so only the index can be at fault. A bad index gives
    // VEL_ERR_INVALIDPARAMETER, where bad content mostly gives VEL_ERR_INVALIDDATA.
    EXPECT_EQ(zaz_device_configure_txflow_validate(d, 4, &t.c), VEL_ERR_INVALIDPARAMETER);
    zaz_limits l = small_limits();
    // Flow 1 still exists as an object, but the check uses the current limits. With a limit of
    // one, index 0 is the only valid one.
    l.num_txflows = 1;
    ASSERT_EQ(zaz_device_set_current_configuration(d, &l, &d->format), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_device_configure_txflow_validate(d, 1, &t.c), VEL_ERR_INVALIDPARAMETER);
}

struct RxCase {
    const char* name;
    std::function<void(RxConfig&, zaz_device*)> change;
    vel_error_t expected;
};

TEST_F(Flows, ReceiveValidationTable) {
    // Receive flows are stricter than transmit flows: transport 0 or no slots is an error here,
    // not an empty configuration. Channel 20 is the first one past the twenty receive channels.
    const RxCase cases[] = {
        {"complete flow", [](RxConfig&, zaz_device*) {}, VEL_ERR_SUCCESS},
        {"transport 0 is refused", [](RxConfig& r, zaz_device*) { r.c.transport = 0; },
         VEL_ERR_INVALIDDATA},
        {"latency 0 is refused", [](RxConfig& r, zaz_device*) { r.c.latency = 0; },
         VEL_ERR_INVALIDDATA},
        {"no slots", [](RxConfig& r, zaz_device*) { r.c.num_slots = 0; }, VEL_ERR_INVALIDDATA},
        {"member beyond the channel count",
         [](RxConfig& r, zaz_device*) { zaz_indexset_set(&r.sets[0], 20); }, VEL_ERR_INVALIDDATA},
        {"member of an absent channel",
         [](RxConfig&, zaz_device* d) {
             zaz_limits l = small_limits();
             // The basic flow receives channels 0 and 17. Lowering the count to 16 leaves 0 to 15,
             // so 17 is no longer a valid member.
             l.num_rxchannels = 16;
             zaz_device_set_current_configuration(d, &l, &d->format);
         },
         VEL_ERR_INVALIDDATA},
        {"latency above maximum", [](RxConfig& r, zaz_device*) { r.c.latency = 10001; },
         VEL_ERR_INVALIDDATA},
        {"encrypted with a scheme",
         [](RxConfig& r, zaz_device* d) {
             r.c.encrypted = 1;
             // The scheme is set on the device, not in the flow; without one, an encrypted flow is
             // refused, as the transmit table shows.
             zaz_device_set_encryption_scheme(d, 1);
         },
         VEL_ERR_SUCCESS},
        {"more slots than the device holds", [](RxConfig& r, zaz_device*) { r.c.num_slots = 5; },
         VEL_ERR_INVALIDDATA},
    };
    for (const RxCase& tc : cases) {
        zaz_device* dev = make_device(&env.env);
        RxConfig r;
        RxConfig::basic(r);
        tc.change(r, dev);
        EXPECT_EQ(zaz_device_configure_rxflow_validate(dev, 0, &r.c), tc.expected) << tc.name;
        zaz_device_delete(dev);
    }
}

TEST_F(Flows, RtpPrefixLengthZeroAcceptsEveryMulticastAddress) {
    RxConfig r;
    RxConfig::basic(r);
    r.c.transport = ZAZ_TRANSPORT_RTP;
    zaz_device_set_rtp_mcast_prefix(d, ipv4("239.1.2.0"));
    zaz_device_set_rtp_mcast_prefix_len(d, 0);
    r.nets[0].address = inet("239.200.3.5", 5004);
    EXPECT_EQ(zaz_device_configure_rxflow_validate(d, 0, &r.c), VEL_ERR_SUCCESS);
}

TEST_F(Flows, RtpPrefixRejectionLogsTheMaskedAddress) {
    RxConfig r;
    RxConfig::basic(r);
    r.c.transport = ZAZ_TRANSPORT_RTP;
    zaz_device_set_rtp_mcast_prefix(d, ipv4("239.1.2.0"));
    zaz_device_set_rtp_mcast_prefix_len(d, 24);
    r.nets[0].address = inet("239.1.2.77", 5004);
    EXPECT_EQ(zaz_device_configure_rxflow_validate(d, 0, &r.c), VEL_ERR_SUCCESS);
    r.nets[0].address = inet("239.1.3.5", 5004);
    // A prefix mismatch is reported as VEL_ERR_INVALIDPARAMETER, unlike the content errors in the
    // table above.
    EXPECT_EQ(zaz_device_configure_rxflow_validate(d, 0, &r.c), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(env.capture.count(
                  "Rejected creation of RTP flow with non-matching multicast prefix 239.1.3.0"),
              1u);
}

TEST_F(Flows, ConfiguringWithoutThreadsAppliesAtOnceWithStatusesPerNetwork) {
    TxConfig t;
    TxConfig::basic(t);
    t.c.num_networks = 2;
    t.nets[1].address = inet("0.0.0.0", 0);
    // Kept to show that configuring makes the flow point to another configuration object instead
    // of editing the current one in place.
    zaz_txflow_config* before = d->txflows[1]->config;
    ASSERT_EQ(zaz_device_configure_txflow(d, 1, &t.c), VEL_ERR_SUCCESS);
    zaz_txflow* f = d->txflows[1];
    EXPECT_NE(f->config, before);
    EXPECT_TRUE(zaz_txflow_is_configured(f->config));
    EXPECT_EQ(zaz_txflow_status_on_network(f, 0), ZAZ_FLOW_STATUS_ACTIVE);
    // The zero address on network 1 leaves that side inert, while network 0 is active at once,
    // with no other thread needed to apply it.
    EXPECT_EQ(zaz_txflow_status_on_network(f, 1), ZAZ_FLOW_STATUS_INERT);
    // The staging copy must be empty again, so that nothing from this flow leaks into the next
    // change.
    EXPECT_FALSE(zaz_txflow_is_configured(d->tx_staging));
    EXPECT_TRUE(zaz_txflow_has_channel(f, 1));
    EXPECT_FALSE(zaz_txflow_has_channel(f, 2));
}

TEST_F(Flows, ReconfiguringInvalidatesFirstAndAnEqualConfigurationChangesNothing) {
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    // Leaves only the lines from the two calls below, so that the zero count is about the repeated
    // configuration.
    env.capture.clear();
    zaz_txflow_config* current = d->txflows[0]->config;
    EXPECT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    // The same pointer proves that an equal configuration was recognised and not swapped in again.
    EXPECT_EQ(d->txflows[0]->config, current);
    EXPECT_EQ(env.capture.count("INVALIDATE_FLOW"), 0u);
    // One differing field, 16 to 32, is enough for a real change: the flow is invalidated through
    // its action, which is where the log line comes from, and then takes the new value.
    t.c.fpp = 32;
    EXPECT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    EXPECT_EQ(env.capture.count("ACTION: INVALIDATE_FLOW TX 0\n"), 1u);
    EXPECT_EQ(zaz_txflow_get_fpp(d->txflows[0]), 32);
}

// Three attempts in order: on an unconfigured flow, with three slots against a flow that has two,
// and with a matching count. Only the last is accepted, so slot updates cannot resize a flow.
TEST_F(Flows, SlotsNeedAConfiguredFlowAndTheSameSlotCount) {
    TxConfig slots;
    slots.c.num_slots = 2;
    slots.slots[0] = 3;
    slots.slots[1] = ZAZ_NO_CHANNEL;
    EXPECT_EQ(zaz_device_set_txflow_slots(d, 0, &slots.c), VEL_ERR_INVALIDDATA);
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    slots.c.num_slots = 3;
    EXPECT_EQ(zaz_device_set_txflow_slots(d, 0, &slots.c), VEL_ERR_INVALIDDATA);
    slots.c.num_slots = 2;
    ASSERT_EQ(zaz_device_set_txflow_slots(d, 0, &slots.c), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_txflow_channel_at_slot(d->txflows[0], 0), 3);
    EXPECT_EQ(zaz_txflow_channel_at_slot(d->txflows[0], 1), ZAZ_NO_CHANNEL);
    EXPECT_FALSE(zaz_txflow_is_configured(d->tx_staging));
}

TEST_F(Flows, ReceiveSlotsAndAddressesReachTheFlow) {
    RxConfig r;
    RxConfig::basic(r);
    ASSERT_EQ(zaz_device_configure_rxflow(d, 2, &r.c), VEL_ERR_SUCCESS);
    RxConfig slots;
    slots.c.num_slots = 1;
    // The new set replaces the old one rather than adding to it, so channel 17 is gone afterwards.
    zaz_indexset_set(&slots.sets[0], 19);
    ASSERT_EQ(zaz_device_set_rxflow_slots(d, 2, &slots.c), VEL_ERR_SUCCESS);
    EXPECT_TRUE(zaz_rxflow_has_channel(d->rxflows[2], 19));
    EXPECT_FALSE(zaz_rxflow_has_channel(d->rxflows[2], 17));
    const vel_sockaddr a = inet("239.9.9.9", 6000);
    // The device has networks 0 and 1, so index 2 is a bad parameter. An address with no family
    // set is bad data instead.
    EXPECT_EQ(zaz_device_set_rxflow_address(d, 2, 2, &a), VEL_ERR_INVALIDPARAMETER);
    vel_sockaddr unset{};
    EXPECT_EQ(zaz_device_set_rxflow_address(d, 2, 0, &unset), VEL_ERR_INVALIDDATA);
    ASSERT_EQ(zaz_device_set_rxflow_address(d, 2, 0, &a), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_sockaddr_equal(zaz_rxflow_address_on_network(d->rxflows[2], 0), &a));
    char text[256];
    // Encoding 24 and latency 1000 come from the first configuration; only the slots and the
    // address were replaced.
    EXPECT_STREQ(zaz_rxflow_config_to_string(d->rxflows[2]->config, text, sizeof text),
                 "VTP 24 1000 239.9.9.9:6000 <19>");
}

TEST_F(Flows, SlotListBeyondALoweredChannelCountIsRefused) {
    zaz_samplerate_config configs[1]{};
    configs[0].samplerate = 96000;
    configs[0].limits = small_limits();
    // These limits belong to the 96000 rate and take effect when that rate is set.
    configs[0].limits.num_txchannels = 4;
    configs[0].format = d->format;
    zaz_device_set_samplerate_configs(d, 1, configs);
    // Must come before the flow is configured, as a rate change resets the flows.
    ASSERT_EQ(zaz_device_set_samplerate(d, 96000), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_device_get_samplerate(d), 96000u);
    EXPECT_EQ(zaz_device_num_txchannels(d), 4);
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    TxConfig slots;
    slots.c.num_slots = 2;
    slots.slots[0] = 0;
    // Channel 5 exists in the eight-channel device but not under the current limit of four, and
    // the limit decides.
    slots.slots[1] = 5;
    EXPECT_EQ(zaz_device_set_txflow_slots(d, 0, &slots.c), VEL_ERR_INVALIDDATA);
}

TEST_F(Flows, DynamicSampleRateChangeResetsTheDevice) {
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    // Gives the reset something to clear: a configured flow, a muted channel and a loopback. The
    // sample rate change must undo all three and log one RESET.
    ASSERT_EQ(zaz_device_set_channel_mute(d, ZAZ_DIRECTION_RX, 2, true), VEL_ERR_DONE);
    ASSERT_EQ(zaz_device_set_rx_loopback(d, 1, 3), VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_device_set_samplerate(d, 96000), VEL_ERR_SUCCESS);
    EXPECT_FALSE(zaz_txflow_is_configured(d->txflows[0]->config));
    EXPECT_FALSE(zaz_rxchannel_is_muted(d->rxchannels[2]));
    EXPECT_EQ(zaz_rxchannel_get_tx_loopback_index(d->rxchannels[1]), ZAZ_NO_CHANNEL);
    EXPECT_EQ(env.capture.count("ACTION: RESET\n"), 1u);
    // A rate the device does not offer is refused with VEL_ERR_INVALIDPARAMETER.
    EXPECT_EQ(zaz_device_set_samplerate(d, 44100), VEL_ERR_INVALIDPARAMETER);
}

// In reboot mode the new rate is only stored for later: the current rate stays at 48000, the
// limits stay as they were and no reset is logged. Mode none refuses the same request.
TEST_F(Flows, RebootSampleRateOnlyRecordsTheRate) {
    d->samplerate_mode = ZAZ_SAMPLERATE_MODE_REBOOT;
    const zaz_limits before = d->current_limits;
    ASSERT_EQ(zaz_device_set_samplerate(d, 96000), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_device_get_reboot_samplerate(d), 96000u);
    EXPECT_EQ(zaz_device_get_samplerate(d), 48000u);
    EXPECT_EQ(std::memcmp(&before, &d->current_limits, sizeof before), 0);
    EXPECT_EQ(env.capture.count("ACTION: RESET"), 0u);
    d->samplerate_mode = ZAZ_SAMPLERATE_MODE_NONE;
    EXPECT_EQ(zaz_device_set_samplerate(d, 96000), VEL_ERR_NOTSUPPORTED);
}

TEST_F(Flows, DeviceWideOperations) {
    // Index 7 is the last of eight transmit channels and 8 the first one refused. A successful
    // mute returns VEL_ERR_DONE, not VEL_ERR_SUCCESS.
    EXPECT_EQ(zaz_device_set_channel_mute(d, ZAZ_DIRECTION_TX, 7, true), VEL_ERR_DONE);
    EXPECT_TRUE(zaz_txchannel_is_muted(d->txchannels[7]));
    EXPECT_EQ(zaz_device_set_channel_mute(d, ZAZ_DIRECTION_TX, 8, true), VEL_ERR_INVALIDPARAMETER);
    // The receive channel comes first and the transmit channel second, so the bounds differ: 20 is
    // refused here and 8 in the next call.
    EXPECT_EQ(zaz_device_set_rx_loopback(d, 20, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_device_set_rx_loopback(d, 0, 8), VEL_ERR_INVALIDPARAMETER);
    // With no native encodings listed the feature counts as missing. Once the list holds 65, the
    // same value 24 is merely a wrong choice and gives another error.
    EXPECT_EQ(zaz_device_set_native_encoding(d, 24), VEL_ERR_NOTSUPPORTED);
    zaz_encodings native{};
    zaz_encodings_add(&native, 65);
    zaz_device_set_native_encodings(d, &native);
    EXPECT_EQ(zaz_device_set_native_encoding(d, 24), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_device_set_native_encoding(d, 65), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_device_get_current_native_encoding(d), 65);
    // The arguments below are within range, so the refusals come from the missing capability
    // flags.
    d->capabilities.flags = 0;
    EXPECT_EQ(zaz_device_set_channel_mute(d, ZAZ_DIRECTION_TX, 0, true), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(zaz_device_set_rx_loopback(d, 0, 0), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(zaz_device_set_interface_ipv4_address(d, 0, 1), VEL_ERR_NOTSUPPORTED);
}

// Copying transfers the transport but does not report it in the returned mask. A caller that needs
// to know about a transport change must compare before copying, since afterwards both sides are
// equal.
TEST(ConfigHelpers, CompareSeesTransportCopyCopiesItWithoutABit) {
    TxConfig a, b;
    TxConfig::basic(a);
    TxConfig::basic(b);
    EXPECT_EQ(zaz_txflow_config_copy(&a.c, &b.c), 0u);
    b.c.transport = ZAZ_TRANSPORT_RTP;
    EXPECT_EQ(zaz_txflow_config_compare(&a.c, &b.c), ZAZ_FLOW_CHANGE_TRANSPORT);
    EXPECT_EQ(zaz_txflow_config_copy(&a.c, &b.c), 0u);
    EXPECT_EQ(a.c.transport, ZAZ_TRANSPORT_RTP);
}

TEST(ConfigHelpers, TransmitMasksNameWhatDiffers) {
    TxConfig a, b;
    TxConfig::basic(a);
    TxConfig::basic(b);
    // Both sides must be RTP, or the rtp_e difference would not be counted.
    b.c.transport = a.c.transport = ZAZ_TRANSPORT_RTP;
    b.c.fpp = 32;
    b.slots[1] = 5;
    b.c.rtp_e = 9;
    b.nets[0].address = inet("10.0.0.3", 4321);
    b.c.encryption.slots[1].key.id = 4;
    const uint32_t expected = ZAZ_FLOW_CHANGE_FPP | ZAZ_FLOW_CHANGE_SLOTS |
                              ZAZ_FLOW_CHANGE_TX_RTP_E | ZAZ_FLOW_CHANGE_ADDRESS |
                              ZAZ_FLOW_CHANGE_TX_ENCRYPTION;
    EXPECT_EQ(zaz_txflow_config_compare(&a.c, &b.c), expected);
    // Copy returns the same mask as compare when the transport is equal, and leaves the two
    // configurations identical.
    EXPECT_EQ(zaz_txflow_config_copy(&a.c, &b.c), expected);
    EXPECT_EQ(zaz_txflow_config_compare(&a.c, &b.c), 0u);
    // RTP fields beyond A count only between two RTP configurations.
    b.c.transport = ZAZ_TRANSPORT_VTP;
    b.c.rtp_e = 1;
    // rtp_e is now 9 on one side and 1 on the other, yet only the transport is reported.
    EXPECT_EQ(zaz_txflow_config_compare(&a.c, &b.c), ZAZ_FLOW_CHANGE_TRANSPORT);
}

// Shrinks from two networks and two slots to one of each. The entries past the new counts must be
// wiped, or a later increase would bring back an old address or channel.
TEST(ConfigHelpers, CopyToFewerNetworksAndSlotsClearsTheSurplus) {
    RxConfig a, b;
    RxConfig::basic(a);
    a.c.num_networks = 2;
    a.nets[1].address = inet("239.1.2.4", 5004);
    a.c.num_slots = 2;
    zaz_indexset_set(&a.sets[1], 5);
    RxConfig::basic(b);
    const uint32_t m = zaz_rxflow_config_copy(&a.c, &b.c);
    // The wiped address of network 1 is covered by the network count bit; no separate address bit
    // is set.
    EXPECT_EQ(m, ZAZ_FLOW_CHANGE_NUM_NETWORKS | ZAZ_FLOW_CHANGE_SLOTS);
    EXPECT_EQ(a.nets[1].address.family, VEL_AF_UNSPEC);
    EXPECT_EQ(zaz_indexset_count(&a.sets[1]), 0);
    zaz_rxflow_config_clear(&a.c);
    EXPECT_FALSE(zaz_rxflow_is_configured(&a.c));
    EXPECT_EQ(zaz_indexset_count(&a.sets[0]), 0);
    EXPECT_EQ(a.nets[0].address.family, VEL_AF_UNSPEC);
}

TEST(ConfigHelpers, CopyNeverWritesPastTheDestinationsSlots) {
    TxConfig big;
    TxConfig::basic(big);
    big.c.num_slots = 16;
    uint16_t room[4] = {};
    zaz_txflow_config small{};
    // The configuration only points to its slot storage, so max_slots must match the array behind
    // it. With 16 slots in the source and room for 4, the copy stops at 4 and lowers the count to
    // match.
    small.slots = room;
    small.max_slots = 4;
    EXPECT_EQ(zaz_txflow_slots_copy(&small, &big.c), ZAZ_FLOW_CHANGE_SLOTS);
    EXPECT_EQ(small.num_slots, 4);
}

}  // namespace
