/*
 * Checks how a device is built from limits and record sizes, how its current limits can shrink and
 * grow again within the permanent ones, how the small list and bit set helpers behave at their
 * bounds, and which thread owns a flow. The DeviceNew tests call zaz_device_new directly with no
 * environment, while the CurrentConfig tests start from a fresh device held by their fixture. Most
 * checks read the records' fields directly, so they depend on the layout as well as on the return
 * codes. A test that creates a device also deletes it.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "zaz_model/tests/model_test_support.h"

using namespace zaz_test;

namespace {

// Starts from the sizes the library fills in, which are the smallest it accepts, so a test changes
// just the field it is about.
struct Sizes {
    zaz_device_record_sizes s;
    Sizes() { zaz_device_record_sizes_init(&s); }
};

// Reports only the status and deletes whatever was created. d starts as null and deletion accepts
// null, so a refused call needs no special case. There is one thread configuration, so threads may
// be 0 or 1.
vel_error_t try_new(const zaz_limits& limits, const zaz_device_record_sizes& sizes,
                    uint32_t threads = 0) {
    zaz_thread_config configs[1];
    zaz_thread_config_init(&configs[0], &limits, 0, true, true);
    zaz_device* d = nullptr;
    vel_error_t err = zaz_device_new(nullptr, threads, configs, 0, &limits, &sizes, &d);
    zaz_device_delete(d);
    return err;
}

TEST(DeviceNew, RefusesMissingArguments) {
    zaz_limits l = small_limits();
    Sizes sizes;
    zaz_device* d = nullptr;
    EXPECT_EQ(zaz_device_new(nullptr, 0, nullptr, 0, nullptr, &sizes.s, &d),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_device_new(nullptr, 0, nullptr, 0, &l, nullptr, &d), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_device_new(nullptr, 0, nullptr, 0, &l, &sizes.s, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    // One thread is asked for without a thread configuration. With a count of 0 the same null
    // pointer is accepted, as the tests below rely on.
    EXPECT_EQ(zaz_device_new(nullptr, 1, nullptr, 0, &l, &sizes.s, &d), VEL_ERR_INVALIDPARAMETER);
}

// Every size below its base record would let the model write past the
// allocation; each is refused on its own.
TEST(DeviceNew, RefusesEverySizeBelowItsBaseRecord) {
    const zaz_limits l = small_limits();
    // Pointers to members let one loop shorten each size in turn. Sizes is built anew in the loop,
    // so exactly one field is a byte short each time and the refusal can be pinned on it.
    uint64_t zaz_device_record_sizes::*fields[] = {
        &zaz_device_record_sizes::device,         &zaz_device_record_sizes::thread,
        &zaz_device_record_sizes::network,        &zaz_device_record_sizes::txchannel,
        &zaz_device_record_sizes::rxchannel,      &zaz_device_record_sizes::txflow,
        &zaz_device_record_sizes::rxflow,         &zaz_device_record_sizes::txflow_config,
        &zaz_device_record_sizes::rxflow_config,  &zaz_device_record_sizes::txflow_network,
        &zaz_device_record_sizes::rxflow_network,
    };
    for (auto field : fields) {
        Sizes sizes;
        sizes.s.*field -= 1;
        EXPECT_EQ(try_new(l, sizes.s, 1), VEL_ERR_INVALIDDATA);
    }
    // The counter-check: the same limits with untouched sizes are accepted, so the refusals above
    // came from the single missing byte.
    Sizes exact;
    EXPECT_EQ(try_new(l, exact.s, 1), VEL_ERR_SUCCESS);
}

TEST(DeviceNew, RefusesThreeNetworks) {
    zaz_limits l = small_limits();
    // Two networks is the upper bound. A value out of range gives VEL_ERR_INVALIDDATA, unlike a
    // missing pointer, which gives VEL_ERR_INVALIDPARAMETER.
    l.num_networks = 3;
    Sizes sizes;
    EXPECT_EQ(try_new(l, sizes.s), VEL_ERR_INVALIDDATA);
}

TEST(DeviceNew, WithoutTransmitSlotsHasNoTransmitSideAndIgnoresItsSizes) {
    zaz_limits l = small_limits();
    // Zero slots alone switches the transmit side off; the other transmit limits keep their
    // values. Sizes of 1 would be refused if that side were built, so success shows they were not
    // looked at.
    l.max_txflow_slots = 0;
    Sizes sizes;
    sizes.s.txchannel = sizes.s.txflow = sizes.s.txflow_config = sizes.s.txflow_network = 1;
    zaz_device* d = nullptr;
    ASSERT_EQ(zaz_device_new(nullptr, 0, nullptr, 0, &l, &sizes.s, &d), VEL_ERR_SUCCESS);
    EXPECT_EQ(d->txchannels, nullptr);
    EXPECT_EQ(d->txflows, nullptr);
    EXPECT_EQ(d->tx_staging, nullptr);
    EXPECT_NE(d->rx_staging, nullptr);
    zaz_device_delete(d);
}

// The packet engine appends its fields to every record: they must be
// zeroed, aligned and each record's own.
struct ExtTxFlow {
    // The base record has to be the first member: the model hands out pointers to it, and the test
    // casts them to the larger type.
    zaz_txflow base;
    uint64_t extra[3];
};
struct ExtRxConfig {
    zaz_rxflow_config base;
    uint8_t odd[3];  // an unaligned size: the next record must stay aligned
};

TEST(DeviceNew, ExtendedRecordsAreZeroedAlignedAndSeparate) {
    zaz_limits l = small_limits();
    Sizes sizes;
    sizes.s.txflow = sizeof(ExtTxFlow);
    sizes.s.rxflow_config = sizeof(ExtRxConfig);
    zaz_device* d = nullptr;
    ASSERT_EQ(zaz_device_new(nullptr, 0, nullptr, 0, &l, &sizes.s, &d), VEL_ERR_SUCCESS);
    for (uint32_t i = 0; i < l.num_txflows; ++i) {
        auto* f = reinterpret_cast<ExtTxFlow*>(d->txflows[i]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % alignof(std::max_align_t), 0u);
        // The OR of the three words is zero only if each of them is zero.
        EXPECT_EQ(f->extra[0] | f->extra[1] | f->extra[2], 0u);
        f->extra[2] = ~uint64_t{0};  // the sanitizer catches a write past the block
        // Checked after the tails of the earlier records were filled with ones: if record 0 ran
        // into record 1, the index read for record 1 would be wrong.
        EXPECT_EQ(f->base.index, i);
    }
    for (uint32_t i = 0; i < l.num_rxflows; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(d->rxflows[i]->config) % alignof(zaz_rxflow_config),
                  0u);
        reinterpret_cast<ExtRxConfig*>(d->rxflows[i]->config)->odd[2] = 0xFF;
        EXPECT_EQ(d->rxflows[i]->config->num_slots, 0);
    }
    zaz_device_delete(d);
}

TEST(DeviceNew, StartsWithEveryChannelAndFlowAbsentAndEmpty) {
    zaz_limits l = small_limits();
    Sizes sizes;
    zaz_device* d = nullptr;
    ASSERT_EQ(zaz_device_new(nullptr, 0, nullptr, 0, &l, &sizes.s, &d), VEL_ERR_SUCCESS);
    EXPECT_FALSE(zaz_txchannel_exists(d->txchannels[0]));
    EXPECT_EQ(d->rxchannels[3]->tx_loopback_index, ZAZ_NO_CHANNEL);
    // Compared for equality and not masked, so a new flow must carry no other flag besides ABSENT.
    EXPECT_EQ(d->rxflows[2]->flags, ZAZ_FLOW_ABSENT);
    EXPECT_FALSE(zaz_rxflow_is_configured(d->rxflows[2]->config));
    // A word holds 16 indices, so two words cover 0 to 31.
    EXPECT_EQ(d->rxflows[2]->config->slots[3].num_words, 2);
    EXPECT_EQ(zaz_device_get_interlock_timeout(d)->seconds, 1);
    zaz_device_delete(d);
    // Deleting null must do nothing; other tests lean on this in their teardown.
    zaz_device_delete(nullptr);
}

// env is declared before d because the initializer of d uses it; members are initialized in the
// order of declaration.
struct CurrentConfig : ::testing::Test {
    TestEnv env;
    zaz_device* d = make_device(&env.env);
    void TearDown() override { zaz_device_delete(d); }
};

TEST_F(CurrentConfig, RefusesLimitsAbovePermanent) {
    zaz_limits l = small_limits();
    // One receive flow more than the device was built for: the records are allocated once, so the
    // current limits can only stay at or below the permanent ones.
    l.num_rxflows += 1;
    zaz_flow_format f{};
    EXPECT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(zaz_device_set_current_configuration(d, nullptr, &f), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(CurrentConfig, FramesPerPacketBoundsMustBePowersOfTwoOnlyInThatMode) {
    zaz_limits l = small_limits();
    zaz_flow_format f{};
    // 3 is not a power of two while 64 is, so the lower bound alone causes the refusal. The same
    // pair passes once the mode allows all values.
    f.tx_fpp_min = 3;
    f.tx_fpp_max = 64;
    f.tx_fpp_mode = ZAZ_TX_FPP_MODE_POWERS_OF_TWO;
    EXPECT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_INVALIDDATA);
    f.tx_fpp_mode = ZAZ_TX_FPP_MODE_ALL;
    EXPECT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_SUCCESS);
    f.tx_fpp_mode = 7;  // neither mode
    EXPECT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_INVALIDDATA);
}

TEST_F(CurrentConfig, LoweringCountsMarksChannelsAndFlowsAbsentAndRaisingRestoresThem) {
    zaz_limits l = small_limits();
    zaz_flow_format f{};
    l.num_txchannels = 4;
    l.num_rxflows = 1;
    ASSERT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_SUCCESS);
    // The loop reads all 8 channels although the count is now 4: lowered counts only mark records
    // as absent, so the pointers stay valid and raising the count can bring them back.
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(zaz_txchannel_exists(d->txchannels[i]), i < 4) << i;
    }
    EXPECT_EQ(d->rxflows[1]->flags & ZAZ_FLOW_ABSENT, ZAZ_FLOW_ABSENT);
    l = small_limits();
    ASSERT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_SUCCESS);
    EXPECT_TRUE(zaz_txchannel_exists(d->txchannels[7]));
    EXPECT_EQ(d->rxflows[1]->flags & ZAZ_FLOW_ABSENT, 0u);
}

// A receive set shrunk to fewer channels and grown again must not bring back
// members from before.
TEST_F(CurrentConfig, ResizedReceiveSetsDoNotResurrectOldMembers) {
    // The pointer is kept across both changes of limits, as the set is resized in place. Index 18
    // is chosen because it lies in the second word: 18 / 16 is 1, bit 2.
    zaz_indexset* set = &d->rx_staging->slots[0];
    ASSERT_EQ(zaz_indexset_set(set, 18), VEL_ERR_SUCCESS);
    zaz_limits l = small_limits();
    zaz_flow_format f{};
    l.num_rxchannels = 8;
    ASSERT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_SUCCESS);
    // Eight channels fit in one 16-bit word, so the set now ends at index 15 and 18 is out of
    // range.
    EXPECT_EQ(set->num_words, 1);
    EXPECT_EQ(zaz_indexset_set(set, 18), VEL_ERR_INVALIDPARAMETER);
    l = small_limits();
    ASSERT_EQ(zaz_device_set_current_configuration(d, &l, &f), VEL_ERR_SUCCESS);
    EXPECT_EQ(set->num_words, 2);
    // If shrinking only lowered num_words, bit 2 of the second word would reappear here; the words
    // have to be cleared as well.
    EXPECT_FALSE(zaz_indexset_is_set(set, 18));
    EXPECT_EQ(zaz_indexset_count(set), 0);
}

TEST(Lists, SampleRatesKeepOrderRefuseASeventhAndIgnoreDuplicates) {
    zaz_samplerates r{};
    for (uint32_t rate : {96000u, 44100u, 48000u, 88200u, 176400u, 192000u}) {
        ASSERT_EQ(zaz_samplerates_add(&r, rate), VEL_ERR_SUCCESS);
    }
    // The list is full at six, yet adding a rate it already holds succeeds: the search for a
    // duplicate must come before the check for room.
    EXPECT_EQ(zaz_samplerates_add(&r, 48000), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_samplerates_add(&r, 32000), VEL_ERR_NOBUFS);
    EXPECT_EQ(zaz_samplerates_num_samplerates(&r), 6u);
    EXPECT_EQ(zaz_samplerates_samplerate_at_index(&r, 0), 96000u);
    zaz_samplerates sorted = r;
    zaz_samplerates_sort(&sorted);
    EXPECT_EQ(zaz_samplerates_samplerate_at_index(&sorted, 0), 44100u);
    // Equality takes the order into account: the same six rates, sorted, no longer match the
    // original.
    EXPECT_FALSE(zaz_samplerates_equals(&r, &sorted));
    char text[64];
    EXPECT_STREQ(zaz_samplerates_to_string(&sorted, text, sizeof text),
                 "{44100,48000,88200,96000,176400,192000}");
}

TEST(Lists, EncodingsReadBackAscendingAndRefuseAFifth) {
    zaz_encodings e{};
    // Added out of order on purpose; the text must come out ascending. The list holds four, and as
    // with the rates a duplicate is accepted even when it is full. The large value is printed in
    // hex, the small ones in decimal.
    for (uint16_t enc : {32, 0x1300, 16, 24}) {
        ASSERT_EQ(zaz_encodings_add(&e, enc), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(zaz_encodings_add(&e, 24), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_encodings_add(&e, 65), VEL_ERR_NOBUFS);
    char text[64];
    EXPECT_STREQ(zaz_encodings_to_string(&e, text, sizeof text), "{16,24,32,0x1300}");
}

TEST(IndexSet, BoundsCopyAndText) {
    uint16_t wa[2] = {}, wb[2] = {}, wc[1] = {};
    // The sets do not own their words; they use the arrays above. The second member is the number
    // of words, so a and b reach index 31 and c only 15.
    zaz_indexset a{0, 2, wa}, b{0, 2, wb}, c{0, 1, wc};
    EXPECT_EQ(zaz_indexset_set(&a, 32), VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(zaz_indexset_is_set(&a, 32));
    EXPECT_EQ(zaz_indexset_max_index(&a), 31u);
    char text[32];
    EXPECT_STREQ(zaz_indexset_to_string(&a, text, sizeof text), "<>");
    ASSERT_EQ(zaz_indexset_set(&a, 3), VEL_ERR_SUCCESS);
    // Setting a member twice succeeds and counts once, hence the total of 2 for three calls.
    ASSERT_EQ(zaz_indexset_set(&a, 3), VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_indexset_set(&a, 17), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_indexset_count(&a), 2);
    EXPECT_STREQ(zaz_indexset_to_string(&a, text, sizeof text), "<3,17>");
    EXPECT_EQ(zaz_indexset_copy(&c, &a), 0u);  // word counts differ: nothing copied
    EXPECT_EQ(zaz_indexset_count(&c), 0);
    // The result tells whether the target changed: 1 for the first copy, 0 for the second, which
    // finds the same members already there.
    EXPECT_EQ(zaz_indexset_copy(&b, &a), 1u);
    EXPECT_EQ(zaz_indexset_copy(&b, &a), 0u);
    EXPECT_TRUE(zaz_indexset_equals(&a, &b));
    zaz_indexset_clear(&b);
    EXPECT_FALSE(zaz_indexset_equals(&a, &b));
    EXPECT_FALSE(zaz_indexset_equals(&a, nullptr));
}

TEST(Threads, SharesAndOwners) {
    TestEnv env;
    DeviceOptions one;
    one.threads = 1;
    zaz_device* d1 = make_device(&env.env, one);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(zaz_device_flow_owner(d1, ZAZ_DIRECTION_TX, 3), d1->threads[0]);
    EXPECT_EQ(zaz_device_flow_owner(d1, ZAZ_DIRECTION_RX, 3), d1->threads[0]);
    EXPECT_TRUE(zaz_device_validate_processing_thread(d1->threads[0]));
    EXPECT_EQ(d1->threads[0]->user_value, 100u);

    DeviceOptions two;
    two.threads = 2;
    zaz_device* d2 = make_device(&env.env, two);
    ASSERT_NE(d2, nullptr);
    // With two threads the work is split by direction: transmit flows go to threads[0], receive
    // flows to threads[1]. The scope checks below follow the same split.
    EXPECT_EQ(zaz_device_flow_owner(d2, ZAZ_DIRECTION_TX, 3), d2->threads[0]);
    EXPECT_EQ(zaz_device_flow_owner(d2, ZAZ_DIRECTION_RX, 3), d2->threads[1]);
    EXPECT_TRUE(zaz_device_validate_processing_thread_scope_signal_presence(d2->threads[1],
                                                                            ZAZ_DIRECTION_RX));
    EXPECT_FALSE(
        zaz_device_validate_processing_thread_scope_silence(d2->threads[1], ZAZ_DIRECTION_TX));
    zaz_thread* out[1] = {};
    // The return value is the total number of threads, while at most the given capacity is
    // written: 2 is returned and out receives one pointer.
    EXPECT_EQ(zaz_device_get_processing_threads(d2, 1, out), 2u);
    EXPECT_EQ(out[0], d2->threads[0]);
    EXPECT_EQ(zaz_device_processing_thread_at_index(d2, 2), nullptr);
    zaz_device_delete(d1);
    zaz_device_delete(d2);
}

TEST(Threads, ControlThreadMarkIsThePoster) {
    TestEnv env;
    zaz_device* d = make_device(&env.env);
    EXPECT_FALSE(zaz_device_validate_control_thread(d));
    zaz_device_mark_control_thread(d);
    EXPECT_TRUE(zaz_device_validate_control_thread(d));
    // Starts as true so that the false checked below must come from the call on the other thread.
    // The mark belongs to the thread that set it, not to the device as a whole.
    bool elsewhere = true;
    std::thread([&] { elsewhere = zaz_device_validate_control_thread(d); }).join();
    EXPECT_FALSE(elsewhere);
    zaz_device_unmark_control_thread(d);
    EXPECT_FALSE(zaz_device_validate_control_thread(d));
    EXPECT_EQ(env.capture.count("Marking thread"), 1u);
    zaz_device_delete(d);
}

}  // namespace
