/*
 * Checks how what the processing side gathers reaches the control side, and how changes turn into
 * events. A test writes packets, error flags, counters, peaks or timings into the processing
 * copies, requests a transfer, and reads the result from the control copies; the request is what
 * makes the writes visible to the other thread. The device reports changes to on_event, which
 * tallies them in the fixture's Events, so tests can tell a change from a repeat. Devices without
 * threads cover the changes the control thread makes itself, including events deferred to the
 * event loop. The last tests cover the text forms.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zaz_model/tests/model_test_support.h"

using namespace zaz_test;

namespace {

struct Events {
    int calls = 0;
    uint32_t flags = 0;       // of the last call
    uint32_t all_flags = 0;   // OR of every call
    int rx_status_calls = 0;  // calls carrying RXFLOW_STATUSES_CHANGED
    int error_calls = 0;
};

// Finds its tally through the device's event context, so no global is needed and the context must
// be set before an event can fire.
void on_event(const zaz_device_event* e) {
    auto* ev = static_cast<Events*>(zaz_device_get_event_context(zaz_device_event_get_device(e)));
    ++ev->calls;
    ev->flags = zaz_device_event_get_flags(e);
    ev->all_flags |= ev->flags;
    // The comparison yields 0 or 1, so a call adds at most one however many flags it carries.
    ev->rx_status_calls += (ev->flags & ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED) != 0;
    ev->error_calls += (ev->flags & ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED) != 0;
}

struct Status : ::testing::Test {
    TestEnv env;
    Events events;
    zaz_device* d = nullptr;
    std::unique_ptr<ProcessingThread> p0, p1;

    // Accepts 0, 1 or 2 threads; with 0, no ProcessingThread is started and changes are made by
    // the control thread directly.
    void make(uint32_t threads, uint32_t options = 0) {
        DeviceOptions o;
        o.threads = threads;
        o.options = options;
        d = make_device(&env.env, o);
        ASSERT_NE(d, nullptr);
        // The context is set before the function, so on_event cannot run without its Events.
        zaz_device_set_event_context(d, &events);
        zaz_device_set_event_fn(d, on_event);
        if (threads >= 1) {
            p0 = std::make_unique<ProcessingThread>(d->threads[0]);
        }
        if (threads == 2) {
            p1 = std::make_unique<ProcessingThread>(d->threads[1]);
        }
    }
    void configure_rx(uint16_t flow) {
        RxConfig r;
        RxConfig::basic(r);
        ASSERT_EQ(zaz_device_configure_rxflow(d, flow, &r.c), VEL_ERR_SUCCESS);
    }
    // Written before the transfer is posted: the post publishes it.
    zaz_rxflow_status_entry* rx_processing(uint16_t flow, uint32_t network = 0) {
        // Tests ask for the entry again after each transfer and do not keep the pointer, so they
        // write to whatever entry is the processing one at that moment.
        return zaz_rxflow_processing_status_on_network(d, flow, network);
    }
    // d may be null here, when a test has deleted the device itself; deletion accepts that.
    void TearDown() override {
        p0.reset();
        p1.reset();
        zaz_device_delete(d);
    }
};

TEST_F(Status, ReceiveFlowGoesActiveWithPacketsAndInactiveWithout) {
    make(1);
    configure_rx(0);
    zaz_rxflow* f = d->rxflows[0];
    EXPECT_EQ(zaz_rxflow_status_on_network(f, 0), ZAZ_FLOW_STATUS_INACTIVE);
    // Set once and used up by the next transfer. The first transfer sees a packet and the flow
    // goes ACTIVE, the second sees none and it goes INACTIVE, the third changes nothing, so the
    // event count goes 1, 2, 2.
    rx_processing(0)->packets_seen = 1;
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_rxflow_status_on_network(f, 0), ZAZ_FLOW_STATUS_ACTIVE);
    EXPECT_EQ(events.rx_status_calls, 1);
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_rxflow_status_on_network(f, 0), ZAZ_FLOW_STATUS_INACTIVE);
    EXPECT_EQ(events.rx_status_calls, 2);
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(events.rx_status_calls, 2);
    // The processing step's timestamp came with the transfer.
    EXPECT_EQ(zaz_device_get_status_timestamp(d)->timestamp.seconds, 7u);
    EXPECT_EQ(zaz_device_get_status_timestamp(d)->timestamp.fraction, 9u);
}

TEST_F(Status, ErrorFlagsAreStickyAndRaiseOnlyWhenNew) {
    make(1);
    configure_rx(1);
    // The error names are bit numbers, so a flag is made by shifting.
    const uint16_t late = 1u << ZAZ_RXFLOW_ERROR_LATE_PACKETS;
    rx_processing(1)->error_flags = late;
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(events.error_calls, 1);
    EXPECT_EQ(zaz_rxflow_error_flags_on_network(d->rxflows[1], 0), late);
    // The same flag is reported again and causes no second event. The transfer after it reports
    // nothing, and the flag still stands: only the explicit clear removes it.
    rx_processing(1)->error_flags = late;
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(events.error_calls, 1);
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_rxflow_error_flags_on_network(d->rxflows[1], 0), late);
    ASSERT_EQ(zaz_device_clear_rxflow_error_flags__control(d), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_rxflow_error_flags_on_network(d->rxflows[1], 0), 0);
}

TEST_F(Status, CountersAccumulateAcrossTransfersAndMaximaKeepTheLargest) {
    make(1);
    configure_rx(0);
    rx_processing(0)->current[ZAZ_RXFLOW_ERROR_DROPPED_PACKETS] = 5;
    rx_processing(0)->current[ZAZ_RXFLOW_ERROR_MAX_LATENCY] = 30;
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    // Drops are added up, 5 + 7 = 12, while the latency keeps the larger of 30 and 20. Which rule
    // applies depends on the counter.
    rx_processing(0)->current[ZAZ_RXFLOW_ERROR_DROPPED_PACKETS] = 7;
    rx_processing(0)->current[ZAZ_RXFLOW_ERROR_MAX_LATENCY] = 20;
    ASSERT_EQ(zaz_device_transfer_status__control(d, nullptr, true), VEL_ERR_SUCCESS);
    zaz_rxflow* f = d->rxflows[0];
    EXPECT_EQ(
        zaz_rxflow_accumulated_error_counter_on_network(f, 0, ZAZ_RXFLOW_ERROR_DROPPED_PACKETS),
        12u);
    EXPECT_EQ(zaz_rxflow_accumulated_error_counter_on_network(f, 0, ZAZ_RXFLOW_ERROR_MAX_LATENCY),
              30u);
    uint32_t counters[3] = {};
    // Goes in as the room in the array and comes back as the number of counters there are, 8, even
    // though only 3 fit.
    uint32_t count = 3;
    ASSERT_EQ(zaz_device_get_rxflow_current_error_counters(d, ZAZ_RXFLOW_ERROR_DROPPED_PACKETS,
                                                           &count, counters),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 8u);  // two networks of four flows
    // The current counter holds the last transfer's 7, not the accumulated 12.
    EXPECT_EQ(counters[0], 7u);
    ASSERT_EQ(zaz_device_clear_rxflow_accumulated_error_counters__control(
                  d, ZAZ_RXFLOW_ERROR_DROPPED_PACKETS),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(
        zaz_rxflow_accumulated_error_counter_on_network(f, 0, ZAZ_RXFLOW_ERROR_DROPPED_PACKETS),
        0u);
}

TEST_F(Status, EventsRaisedInOnePassReachTheEventFunctionOnceTogether) {
    make(0, ZAZ_DEVICE_OPTION_DEFER_EVENTS);
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 0, &t.c), VEL_ERR_SUCCESS);
    configure_rx(0);
    ASSERT_EQ(zaz_device_set_network_interface_address__control(d, 0, ipv4("10.0.0.1"), true),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_device_set_flow_status__control(d, ZAZ_DIRECTION_TX, 0, 0,
                                                  ZAZ_FLOW_STATUS_ERROR_KEEPALIVE, true),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_device_set_rxflow_error_flags__control(d, 0, 0, 1, true), VEL_ERR_SUCCESS);
    // Three different changes have been made by now, yet nothing has been delivered: with this
    // option events are held back until the loop runs.
    EXPECT_EQ(events.calls, 0);
    // A zero wait makes the loop handle what is already due and return at once.
    vel_utime none{0, 0};
    ASSERT_EQ(vel_event_loop_process(env.loop, &none, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(events.calls, 1);
    // Compared exactly: the three flags arrive together, and configuring receive flow 0 has not
    // added RXFLOW_STATUSES_CHANGED.
    EXPECT_EQ(events.flags, ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED |
                                ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED |
                                ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED);
    // Immediate delivery does not wait for the loop.
    zaz_device_set_event_flags__control(d, ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED, true);
    EXPECT_EQ(events.calls, 2);
}

TEST_F(Status, ADeviceDeletedWithEventsStillDeferredLeavesTheLoopNothingOfIt) {
    make(0, ZAZ_DEVICE_OPTION_DEFER_EVENTS);
    zaz_device_set_event_flags__control(d, ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED, false);
    // Confirms that an entry really is queued before the device goes away; otherwise the check for
    // zero calls would prove nothing.
    ASSERT_EQ(d->postproc_pending, 1u);
    zaz_device_delete(d);
    // Keeps TearDown from deleting the device a second time.
    d = nullptr;
    // Both the next pass and the loop's own end would run a stale entry.
    vel_utime none{0, 0};
    ASSERT_EQ(vel_event_loop_process(env.loop, &none, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(events.calls, 0);
}

TEST_F(Status, StatusSetByTheControlThreadChecksItsArgumentsAndRaisesOnChange) {
    make(0);
    TxConfig t;
    TxConfig::basic(t);
    ASSERT_EQ(zaz_device_configure_txflow(d, 2, &t.c), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_device_set_flow_status__control(d, ZAZ_DIRECTION_TX, 2, 1, ZAZ_FLOW_STATUS_ACTIVE,
                                                  true),
              VEL_ERR_INVALIDPARAMETER);  // the flow has one network
    // The device has four receive flows, so index 4 is the first one out of range.
    EXPECT_EQ(zaz_device_set_flow_status__control(d, ZAZ_DIRECTION_RX, 4, 0, ZAZ_FLOW_STATUS_ACTIVE,
                                                  true),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_device_set_flow_status__control(d, ZAZ_DIRECTION_TX, 2, 0, ZAZ_FLOW_STATUS_ACTIVE,
                                                  true),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(events.calls, 0);  // already ACTIVE
    // The logged text includes the arguments, so it matches only the accepted call and not the two
    // refused ones.
    EXPECT_EQ(
        env.capture.count("zaz_device_set_flow_status__control(TX,2,0,ACTIVE,true): starting"), 1u);
}

TEST_F(Status, NetworkInterfaceChangesAreStoredLoggedAndRaisedOnAddressChange) {
    make(0);
    // Starts at 9 so that both results, 1 for a new address and 0 for a repeated one, must have
    // been written by the call.
    uint32_t changed = 9;
    ASSERT_EQ(zaz_device_set_network_interface__control(d, 1, true, 5, ipv4("192.168.1.20"), true,
                                                        &changed),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(events.flags, ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED);
    EXPECT_EQ(d->networks[1]->interface_index, 5u);
    // The pattern begins at a comma, which leaves out whatever is printed for the first argument.
    EXPECT_EQ(env.capture.count(",1,true,5,192.168.1.20,true)\n"), 1u);
    ASSERT_EQ(zaz_device_set_network_interface__control(d, 1, true, 5, ipv4("192.168.1.20"), true,
                                                        &changed),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(events.calls, 1);
    EXPECT_EQ(zaz_device_set_network_interface__control(d, 2, true, 5, 0, true, nullptr),
              VEL_ERR_INVALIDPARAMETER);
}

// The level is the distance from full scale, 2^31, in half decibels, rounded and kept within 1 to
// 193. Halving the peak costs about 6.02 dB, or 12.04 steps: 2^30 gives 12, 2^16 is 15 halvings
// and gives 180.6, so 181, and 2^15 gives 192.7, so 193. Silence stays at 193 and anything from
// 2^31 up gives 1.
TEST(SignalPresenceLevel, HalfDecibelStepsBelowFullScale) {
    const struct {
        uint32_t peak;
        uint8_t level;
    } cases[] = {{0x7FFFFFFFu, 1},      {1u << 30, 12}, {1u << 16, 181},  {1u << 15, 193},
                 {(1u << 15) - 1, 193}, {0, 193},       {0x80000000u, 1}, {0xFFFFFFFFu, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(zaz_pcm32_to_half_neg_dbfs(c.peak), c.level) << std::hex << c.peak;
    }
}

uint32_t float_bits(float f) {
    uint32_t u;
    // Copying the bytes is the defined way to get a float's bits; reading it through an integer
    // pointer would break the aliasing rules.
    std::memcpy(&u, &f, sizeof u);
    return u;
}

TEST_F(Status, SignalPresenceLevelsFromPeaksWithLoopbackCopies) {
    make(1);
    d->device_flags |= ZAZ_DEVICE_FLAG_RX_LOOPBACK_SIGNAL_PRESENCE;
    // Receive channel 0 takes its level from transmit channel 2. Its own peak is not written in
    // this test, so the 181 read for it below can only come from the loopback.
    ASSERT_EQ(zaz_device_set_rx_loopback(d, 0, 2), VEL_ERR_SUCCESS);
    // An entry is an encoding and a peak. With encoding 65 the peak holds the bits of a float,
    // where 1.0 is full scale; with 24 and 32 it is an integer on the 32-bit scale.
    d->tx_peaks_processing[0] = {65, float_bits(1.5f)};
    d->tx_peaks_processing[1] = {0, 12345};
    d->tx_peaks_processing[2] = {24, 1u << 16};
    // The sign is ignored and the magnitude is capped, so -2.0 counts as full scale and gives
    // level 1.
    d->tx_peaks_processing[3] = {65, float_bits(-2.0f)};
    d->tx_peaks_processing[4] = {65, float_bits(0.5f)};
    d->rx_peaks_processing[1] = {32, 1u << 30};
    ASSERT_EQ(zaz_device_transfer_signal_presence__control(d, nullptr, true), VEL_ERR_SUCCESS);
    uint8_t tx[16] = {};
    // Goes in as the room in the array and comes back as the number of levels written: 16 becomes
    // 8, the number of transmit channels.
    uint32_t n = 16;
    ASSERT_EQ(zaz_device_get_signal_presence(d, ZAZ_DIRECTION_TX, &n, tx), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(tx[0], 1);    // 1.5 is full scale
    EXPECT_EQ(tx[1], 255);  // no encoding
    EXPECT_EQ(tx[2], 181);
    EXPECT_EQ(tx[3], 1);
    EXPECT_EQ(tx[4], 12);  // half scale, 2^30
    uint8_t rx[2] = {};
    // There are more receive channels than this, but the count stays at the 2 that fit, unlike the
    // error counters, where it reports the full number.
    n = 2;
    ASSERT_EQ(zaz_device_get_signal_presence(d, ZAZ_DIRECTION_RX, &n, rx), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rx[0], 181);  // the level of transmit channel 2
    EXPECT_EQ(rx[1], 12);
    // The processing side starts again from zero.
    EXPECT_EQ(d->tx_peaks_processing[2].peak, 0u);
    // The capability is checked on each request, so clearing the flag is enough to make the same
    // call fail.
    d->capabilities.flags &= ~ZAZ_CAPABILITY_SIGNAL_PRESENCE;
    EXPECT_EQ(zaz_device_get_signal_presence(d, ZAZ_DIRECTION_RX, &n, rx), VEL_ERR_NOTSUPPORTED);
}

TEST_F(Status, TimerStatisticsOfTwoThreads) {
    make(2);
    zaz_device_set_timer_stats_rate(d, 24000000);
    // The arguments are a gap and a duration. Maxima are kept for each separately, so across the
    // two threads the results are 10 from the first and 8 from the second.
    zaz_device_add_timer_stat__processing(d->threads[0], 10, 3);
    zaz_device_add_timer_stat__processing(d->threads[1], 4, 8);
    zaz_device_add_timer_stat__control(d, 5, 6);
    zaz_device_add_timer_stat__control(d, 2, 1);
    ASSERT_EQ(zaz_device_transfer_timer_stats__control(d, nullptr), VEL_ERR_SUCCESS);
    // The 99 shows that the call really writes the zero.
    zaz_timer_stat one{ZAZ_TIMER_STAT_THREAD_PROCESSING, ZAZ_TIMER_STAT_MAX_GAP, 99};
    ASSERT_EQ(zaz_device_get_timer_stat(d, &one), VEL_ERR_SUCCESS);
    EXPECT_EQ(one.value, 0u);  // one value cannot stand for two threads
    zaz_timer_stat control{ZAZ_TIMER_STAT_THREAD_CONTROL, ZAZ_TIMER_STAT_MAX_DURATION, 0};
    ASSERT_EQ(zaz_device_get_timer_stat(d, &control), VEL_ERR_SUCCESS);
    EXPECT_EQ(control.value, 6u);
    // 3 is not a known kind of thread, so the request is refused.
    zaz_timer_stat bad{3, 1, 0};
    EXPECT_EQ(zaz_device_get_timer_stat(d, &bad), VEL_ERR_NOTSUPPORTED);
    zaz_timer_stat all[4] = {};
    uint32_t rate = 0, count = 4;
    ASSERT_EQ(zaz_device_get_timer_stats(d, &rate, &count, all), VEL_ERR_SUCCESS);
    EXPECT_EQ(rate, 24000000u);
    EXPECT_EQ(count, 4u);
    // The order is control gap, control duration, processing gap, processing duration. The control
    // values are the maxima over both calls, 5 of 5 and 2, and 6 of 6 and 1.
    EXPECT_EQ(all[0].value, 5u);
    EXPECT_EQ(all[1].value, 6u);
    EXPECT_EQ(all[2].value, 10u);
    EXPECT_EQ(all[3].value, 8u);
    EXPECT_EQ(all[3].thread_kind, ZAZ_TIMER_STAT_THREAD_PROCESSING);
}

TEST(Text, NamesAndFlagLists) {
    char buf[128];
    EXPECT_STREQ(zaz_flow_status_to_string(ZAZ_FLOW_STATUS_ERROR_LINK_SPEED), "ERROR_LINK_SPEED");
    EXPECT_STREQ(zaz_flow_status_to_string(9), "???");
    EXPECT_STREQ(zaz_transport_to_string(ZAZ_TRANSPORT_VTPV3), "VTPV3");
    EXPECT_STREQ(zaz_samplerate_mode_to_string(3), "???");
    EXPECT_STREQ(zaz_update_type_to_string(ZAZ_UPDATE_RXFLOW_ERRORS), "RXFLOW_ERRORS");
    // Event types are single bits, so 4 has a name and 3, which is two bits, has none.
    EXPECT_STREQ(zaz_device_event_type_to_string(4), "RXFLOW_STATUSES_CHANGED");
    EXPECT_STREQ(zaz_device_event_type_to_string(3), "???");
    // 9 is 8 + 1, so two names are listed, lowest bit first; in the same way 0x105 is 0x100 + 4 +
    // 1.
    EXPECT_STREQ(zaz_device_event_flags_to_string(9, buf, sizeof buf),
                 "ADDRESSES_CHANGED,RXFLOW_ERROR_FLAGS_CHANGED");
    EXPECT_STREQ(zaz_device_capability_flags_to_string(0x105, buf, sizeof buf),
                 "SPARSE_CHANNELS,CHANNEL_MUTE,VEVA_EVENTS");
    // 0x28 is 0x20 + 8: bit 3 has a name, bit 5 does not and becomes a question mark instead of
    // being dropped.
    EXPECT_STREQ(zaz_rxflow_error_flags_to_string(0x28, buf, sizeof buf), "DROPPED_PACKETS,?");
    EXPECT_STREQ(zaz_transport_flags_to_string(6, buf, sizeof buf), "VTP,RTP");
    // Cut, never overrun.
    char small[6];
    // Six bytes hold five characters and the terminator, so "VTP,RTP" is cut after the R.
    EXPECT_STREQ(zaz_transport_flags_to_string(6, small, sizeof small), "VTP,R");
}

TEST(Text, TransmitConfigurationAndSlots) {
    TxConfig t;
    TxConfig::basic(t);
    t.c.num_networks = 2;
    t.nets[1].address = inet("239.1.1.1", 5000);
    // A slot without a channel is printed as a dash, so its position in the list is kept.
    t.slots[1] = ZAZ_NO_CHANNEL;
    char buf[128];
    EXPECT_STREQ(zaz_txflow_config_to_string(&t.c, buf, sizeof buf),
                 "VTP 24 16 10.0.0.2:4321,239.1.1.1:5000 0,-");
    // Two bytes hold "0" and the terminator, but the full text "0,-" has 3 characters. A result at
    // or above the buffer size therefore tells the caller that the text was cut.
    EXPECT_EQ(zaz_txflow_slots_to_string(&t.c, buf, 2), 3);  // the length it needed
    EXPECT_STREQ(buf, "0");
}

}  // namespace
