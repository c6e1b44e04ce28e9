/*
 * Checks how a vek_config is validated, corrected, compared and filled from a vek_options, and how
 * link facts, texts and log lines are derived from such records. Many cases start from
 * sample_options and sample_config, which fit each other, change one thing in a copy and look at
 * the result, so a changed fixture value shifts expectations in other tests. Records are zeroed
 * before they are filled, since some are compared with memcmp. One test reads the machine's real
 * network interfaces and is skipped when none has a hardware address.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/vel_interface.h"
#include "test_support/ts_log_capture.h"
#include "vek_manager/base/vek_base.h"
#include "vek_manager/base/vek_strings.h"

namespace {

// Bit 0x02 in the first byte marks a locally administered address. The two differ in the last byte
// alone, so a lookup that stops comparing early would pick the wrong row.
const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
const uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};
const uint8_t kZeroMac[6] = {};

// Clearing the row first leaves a terminator behind a name cut to VEK_INTERFACE_NAME_SIZE - 1
// characters and zeros in the unused bytes. mac must point at six bytes.
void set_row(vek_interface* row, const wchar_t* name, const uint8_t* mac) {
    *row = vek_interface{};
    std::wcsncpy(row->name, name, VEK_INTERFACE_NAME_SIZE - 1);
    std::memcpy(row->mac_address, mac, 6);
}

// Each list has a count and fewer entries than slots; the slots past the count stay zero.
vek_options sample_options() {
    vek_options o{};
    const uint16_t counts[] = {2, 4, 8, 16};
    o.num_channel_counts = 4;
    std::memcpy(o.channel_counts, counts, sizeof counts);
    o.num_interfaces = 2;
    set_row(&o.interfaces[0], L"en0", kMacA);
    set_row(&o.interfaces[1], L"en1", kMacB);
    o.num_sample_rates = 3;
    // A row is a rate and the highest channel count it allows: 16 at 44100 and 48000, but 8 at
    // 96000. The validation and normalisation tests depend on that lower limit.
    o.sample_rates[0] = {44100, 16};
    o.sample_rates[1] = {48000, 16};
    o.sample_rates[2] = {96000, 8};
    o.num_sample_formats = 2;
    o.sample_formats[0] = 16;
    o.sample_formats[1] = 24;
    o.num_latencies = 2;
    std::strcpy(o.latencies[0].name, "Low");
    o.latencies[0].latency_us = 1000;
    std::strcpy(o.latencies[1].name, "High");
    o.latencies[1].latency_us = 4000;
    return o;
}

// Accepted by sample_options: 8 channels stay within the limit of 16 at 48000. Interface, rate,
// format and latency each name the second entry of their list, so finding them takes a search past
// the first.
vek_config sample_config() {
    vek_config c{};
    c.channel_count = 8;
    set_row(&c.interface, L"en1", kMacB);
    c.sample_rate = 48000;
    c.sample_format = 24;
    c.pullup = 0;
    std::strcpy(c.latency, "High");
    c.want_to_run = 1;
    return c;
}

// --- Validation and normalisation --------------------------------------------------------------

TEST(VekConfigValidate, AcceptsOnlyWhatTheOptionSetOffers) {
    const vek_options options = sample_options();
    // change edits copies of the fixtures through a plain function pointer, so its lambdas can't
    // capture anything. The text in what is printed on failure and also selects the expectation
    // for vek_config_validate_values below.
    struct Case {
        const char* what;
        void (*change)(vek_config&, vek_options&);
        int valid;
    } cases[] = {
        {"as offered", [](vek_config&, vek_options&) {}, 1},
        {"channel count not listed", [](vek_config& c, vek_options&) { c.channel_count = 6; }, 0},
        {"zero MAC", [](vek_config& c, vek_options&) { std::memset(c.interface.mac_address, 0, 6); },
         0},
        {"zero MAC though a row has one",
         [](vek_config& c, vek_options& o) {
             // The zero address is refused even when an option row carries it too, so a match by
             // MAC isn't enough.
             std::memset(c.interface.mac_address, 0, 6);
             set_row(&o.interfaces[0], L"null", kZeroMac);
         },
         0},
        {"MAC not listed", [](vek_config& c, vek_options&) { c.interface.mac_address[5] = 0x0C; },
         0},
        {"name not compared",
         [](vek_config& c, vek_options&) { set_row(&c.interface, L"other", kMacB); }, 1},
        {"rate not offered", [](vek_config& c, vek_options&) { c.sample_rate = 88200; }, 0},
        {"rate limit below the channel count",
         [](vek_config& c, vek_options&) {
             // 16 is a listed channel count, yet 96000 allows 8, so the pair is refused. The next
             // case keeps the fixture's 8 and passes: the limit is inclusive.
             c.sample_rate = 96000;
             c.channel_count = 16;
         },
         0},
        {"rate limit equal to the channel count",
         [](vek_config& c, vek_options&) { c.sample_rate = 96000; }, 1},
        {"no rates at all", [](vek_config&, vek_options& o) { o.num_sample_rates = 0; }, 0},
        {"format not offered", [](vek_config& c, vek_options&) { c.sample_format = 32; }, 0},
        {"no formats at all", [](vek_config&, vek_options& o) { o.num_sample_formats = 0; }, 0},
        {"latency name unknown", [](vek_config& c, vek_options&) { std::strcpy(c.latency, "high"); },
         0},
        {"last pull-up", [](vek_config& c, vek_options&) { c.pullup = 4; }, 1},
        {"pull-up beyond the names", [](vek_config& c, vek_options&) { c.pullup = 5; }, 0},
    };
    // Both records are copied anew, so no change reaches the next case. Among the refused values
    // are the latency "high", since names are compared with their case, and pull-up 5, one past
    // the last valid value 4.
    for (const Case& c : cases) {
        vek_config config = sample_config();
        vek_options o = options;
        c.change(config, o);
        EXPECT_EQ(vek_config_validate(&config, &o), c.valid) << c.what;
        // Without the interface the same values pass or fail alike.
        const bool interface_case = std::strstr(c.what, "MAC") != nullptr;
        // The word MAC in the description marks a case where the interface alone is wrong, and
        // vek_config_validate_values, which ignores the interface, has to accept it. A new case of
        // that kind needs the word in its text, and other refused cases must avoid it.
        if (!interface_case) {
            EXPECT_EQ(vek_config_validate_values(&config, &o), c.valid) << c.what;
        } else {
            EXPECT_EQ(vek_config_validate_values(&config, &o), 1) << c.what;
        }
    }
    vek_config config = sample_config();
    // A missing record counts as invalid rather than being read.
    EXPECT_EQ(vek_config_validate(nullptr, &options), 0);
    EXPECT_EQ(vek_config_validate(&config, nullptr), 0);
}

// vek_config_normalise takes the row of the chosen rate and lowers a channel count above its
// limit: 16 at 96000 becomes 8. Without a row for the rate there is no limit to apply, and the
// count stays.
TEST(VekConfigNormalise, LowersTheChannelCountToTheRatesLimit) {
    const vek_options options = sample_options();
    vek_config config = sample_config();
    config.sample_rate = 96000;
    config.channel_count = 16;
    // The start has to be invalid, or the success after normalising would prove nothing.
    ASSERT_EQ(vek_config_validate(&config, &options), 0);
    vek_config_normalise(&config, &options);
    EXPECT_EQ(config.channel_count, 8);
    EXPECT_EQ(vek_config_validate(&config, &options), 1);

    config.sample_rate = 88200;  // not offered: nothing changes
    config.channel_count = 16;
    vek_config_normalise(&config, &options);
    EXPECT_EQ(config.channel_count, 16);
}

// --- Comparison --------------------------------------------------------------------------------

TEST(VekConfigCompare, SetsOneBitPerDifferingField) {
    // Interface name and MAC share bit 0x0002; the other fields have a bit each. Differences add
    // up: another channel count and another pull-up give 0x0001 | 0x0040 = 0x0041.
    struct Case {
        void (*change)(vek_config&);
        uint16_t mask;
    } cases[] = {
        {[](vek_config&) {}, 0},
        {[](vek_config& c) { c.channel_count = 2; }, 0x0001},
        {[](vek_config& c) { c.interface.name[1] = L'X'; }, 0x0002},
        {[](vek_config& c) { c.interface.mac_address[0] = 0x06; }, 0x0002},
        {[](vek_config& c) { c.sample_rate = 44100; }, 0x0004},
        {[](vek_config& c) { c.sample_format = 16; }, 0x0008},
        {[](vek_config& c) { std::strcpy(c.latency, "Low"); }, 0x0010},
        {[](vek_config& c) { c.want_to_run = 0; }, 0x0020},
        {[](vek_config& c) { c.pullup = 2; }, 0x0040},
        {[](vek_config& c) {
             c.channel_count = 2;
             c.pullup = 1;
         },
         0x0041},
    };
    const vek_config base = sample_config();
    for (const Case& c : cases) {
        vek_config other = base;
        c.change(other);
        EXPECT_EQ(vek_config_compare(&base, &other), c.mask);
        // The mask must not depend on which record comes first.
        EXPECT_EQ(vek_config_compare(&other, &base), c.mask);
    }
    vek_config same = base;
    EXPECT_EQ(vek_config_is_equal(&base, &same), 1);
    same.sample_rate = 1;
    EXPECT_EQ(vek_config_is_equal(&base, &same), 0);
    EXPECT_EQ(vek_config_is_equal(&base, nullptr), 0);
}

// b is restored from a before each change, so each refusal comes from a single difference: the
// same two formats in another order, one letter of a name, or 999 against 1000 microseconds.
TEST(VekOptionsEqual, ComparesEveryListInOrder) {
    const vek_options a = sample_options();
    vek_options b = a;
    EXPECT_EQ(vek_options_equal(&a, &b), 1);
    std::swap(b.sample_formats[0], b.sample_formats[1]);
    EXPECT_EQ(vek_options_equal(&a, &b), 0);
    b = a;
    b.interfaces[1].name[0] = L'E';
    EXPECT_EQ(vek_options_equal(&a, &b), 0);
    b = a;
    b.latencies[0].latency_us = 999;
    EXPECT_EQ(vek_options_equal(&a, &b), 0);
    b = a;
    // The slots still match here; the count alone makes the sets differ.
    b.num_channel_counts = 3;
    EXPECT_EQ(vek_options_equal(&a, &b), 0);
    EXPECT_EQ(vek_options_equal(&a, nullptr), 0);
}

// --- Choosing an interface ---------------------------------------------------------------------

TEST(VekConfigInterface, TakesTheWholeOptionRowByMac) {
    const vek_options options = sample_options();
    // The configuration starts empty, so the name en0 can only come from the row found by MAC.
    vek_config config{};
    ASSERT_EQ(vek_config_set_interface(&config, &options, kMacA), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::wstring(config.interface.name), L"en0");
    EXPECT_EQ(vek_interface_equals(&config.interface, &options.interfaces[0]), 1);
    const uint8_t unknown[6] = {9, 9, 9, 9, 9, 9};
    // An address without a row gives INVALIDDATA and a null argument INVALIDPARAMETER, so a caller
    // can tell an absent interface from a wrong call.
    EXPECT_EQ(vek_config_set_interface(&config, &options, unknown), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(vek_config_set_interface(nullptr, &options, kMacA), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vek_config_set_interface(&config, nullptr, kMacA), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vek_config_set_interface(&config, &options, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(VekConfigInterface, ByMacAndNameWithOrWithoutAllowingAMissingRow) {
    const vek_options options = sample_options();
    vek_config config{};
    // The last argument tells whether an interface without a row may be stored. With 0 the row
    // must exist.
    EXPECT_EQ(vek_config_set_interface_ext(&config, &options, kMacB, L"en1", 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::wstring(config.interface.name), L"en1");
    // kMacB belongs to en1. When a name is given, address and name must match the same row, so
    // this pair is refused though each half is listed.
    EXPECT_EQ(vek_config_set_interface_ext(&config, &options, kMacB, L"en0", 0),
              VEL_ERR_INVALIDDATA);
    // Without a name, by MAC alone.
    EXPECT_EQ(vek_config_set_interface_ext(&config, &options, kMacA, L"", 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::wstring(config.interface.name), L"en0");

    // A stored interface that is absent now is kept as given, cut to 63 units.
    std::wstring long_name(70, L'x');
    const uint8_t absent[6] = {0x02, 1, 2, 3, 4, 5};
    ASSERT_EQ(vek_config_set_interface_ext(&config, &options, absent, long_name.c_str(), 1),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(std::wstring(config.interface.name), std::wstring(63, L'x'));
    EXPECT_EQ(std::memcmp(config.interface.mac_address, absent, 6), 0);
    // The flag alone doesn't admit an absent address: without a name there is just the search by
    // MAC, which finds nothing here.
    EXPECT_EQ(vek_config_set_interface_ext(&config, &options, absent, nullptr, 1),
              VEL_ERR_INVALIDDATA);
}

// --- Accessors ---------------------------------------------------------------------------------

TEST(VekAccessors, AreTotalForNullRecordsAndIndexesPastTheSlots) {
    const vek_options options = sample_options();
    EXPECT_EQ(vek_options_num_channel_counts(nullptr), 0);
    EXPECT_EQ(vek_options_channel_count_at_index(&options, 3), 16);
    // Index 16 is the first one past the slots. A getter of a number answers 0 there, a getter of
    // a row answers null.
    EXPECT_EQ(vek_options_channel_count_at_index(&options, 16), 0);
    EXPECT_EQ(vek_options_interface_at_index(&options, 16), nullptr);
    EXPECT_EQ(vek_options_sample_rate_at_index(nullptr, 0), nullptr);
    EXPECT_EQ(vek_options_latency_at_index(&options, 99), nullptr);
    EXPECT_EQ(vek_sample_rate_option_get_rate(nullptr), 0u);
    EXPECT_EQ(vek_latency_option_get_name(nullptr), nullptr);
    EXPECT_EQ(vek_config_get_latency(nullptr), nullptr);
    EXPECT_EQ(vek_config_get_channel_count(nullptr), 0);
    // There is no result to compare; the call has to return without writing through the null
    // pointer.
    vek_config_set_channel_count(nullptr, 3);
    // Text getters differ for a null record: those of vek_state give an empty string, while the
    // latency getters above give null.
    EXPECT_STREQ(vek_state_get_device_name(nullptr), "");
    EXPECT_STREQ(vek_state_get_kvr_hostname(nullptr), "");
    EXPECT_EQ(vek_state_get_link_speed(nullptr), 0u);
    // The fields start non-zero, so the checks can tell that a null info clears the version
    // instead of leaving it as it was.
    vek_version version{1, 2, 3, 4, "x"};
    vek_info_get_version(nullptr, &version);
    EXPECT_EQ(version.major, 0);
    EXPECT_STREQ(version.suffix, "");
}

// The lookups return pointers into the option set itself, so a result must not be used longer than
// the set exists. Names are matched with their case: EN1 finds nothing.
TEST(VekAccessors, FindOptionsByTheirKeys) {
    const vek_options options = sample_options();
    EXPECT_EQ(vek_options_interface_with_name(&options, L"en1"), &options.interfaces[1]);
    EXPECT_EQ(vek_options_interface_with_name(&options, L"EN1"), nullptr);
    EXPECT_EQ(vek_options_interface_with_mac_address(&options, kMacA), &options.interfaces[0]);
    // The address of en0 with the name of en1: both keys must belong to one row.
    EXPECT_EQ(vek_options_interface_with_mac_address_and_name(&options, kMacA, L"en1"), nullptr);
    EXPECT_EQ(vek_sample_rate_option_get_channel_count(vek_options_sample_rate_for_rate(&options, 96000)),
              8u);
    EXPECT_EQ(vek_options_has_sample_rate(&options, 88200), 0);
    EXPECT_EQ(vek_options_has_sample_format(&options, 24), 1);
    EXPECT_EQ(vek_options_latency_option_with_latency_us(&options, 1000), &options.latencies[0]);
    EXPECT_EQ(vek_options_has_latency(&options, "High"), 1);
    // Entries beyond the count are not offered, whatever the slots hold.
    vek_options o = options;
    // Slot 2 still holds the 8, but with a count of 2 the search ends after slots 0 and 1.
    o.num_channel_counts = 2;
    EXPECT_EQ(vek_options_has_channel_count(&o, 8), 0);

    vek_config config{};
    // A name that is too long is cut to leave room for the terminator, not refused.
    vek_config_set_latency(&config, "a latency name that is longer than thirty-one characters");
    EXPECT_EQ(std::strlen(vek_config_get_latency(&config)), 31u);
}

// --- Option-set builders -----------------------------------------------------------------------

TEST(VekOptionBuilders, TakeChannelCountsUpToTheMaximum) {
    // The table ascends. A maximum of 256 takes its 11 entries, and 50 takes 2, 4, 8, 16, 32 and
    // 48.
    const uint16_t table[] = {2, 4, 8, 16, 32, 48, 64, 96, 128, 192, 256};
    vek_options o{};
    vek_option_set_channel_counts_by_max_channel_count(&o, table, 11, 256);
    EXPECT_EQ(o.num_channel_counts, 11);
    // The same record is filled again. Slot 6 held 64 after the first call and must read 0 now, so
    // the builder has to clear what a longer list left behind.
    vek_option_set_channel_counts_by_max_channel_count(&o, table, 11, 50);
    EXPECT_EQ(o.num_channel_counts, 6);
    EXPECT_EQ(o.channel_counts[5], 48);
    EXPECT_EQ(o.channel_counts[6], 0);
    // Nothing at or below the maximum: nothing offered, not a count of 0.
    vek_option_set_channel_counts_by_max_channel_count(&o, table, 11, 1);
    EXPECT_EQ(o.num_channel_counts, 0);
    EXPECT_EQ(o.channel_counts[0], 0);
}

// Each row gets the maximum divided by its divisor, rounded down: 255 / 2 = 127 and 255 / 4 = 63.
// The row with divisor 0 still counts as one of the four.
TEST(VekOptionBuilders, DivideTheMaximumPerRate) {
    const vek_sample_rate_divisor table[] = {{44100, 1}, {96000, 2}, {192000, 4}, {1, 0}};
    vek_options o{};
    vek_option_set_sample_rates_by_max_channel_count(&o, table, 4, 255);
    EXPECT_EQ(o.num_sample_rates, 4);
    EXPECT_EQ(o.sample_rates[0].channel_count, 255u);
    EXPECT_EQ(o.sample_rates[1].channel_count, 127u);
    EXPECT_EQ(o.sample_rates[2].channel_count, 63u);
    EXPECT_EQ(o.sample_rates[3].channel_count, 0u);  // a zero divisor offers no channels
}

// --- Link facts --------------------------------------------------------------------------------

TEST(VekDerivedConfig, AnInterfaceThatIsNotOnTheMachineGivesZeros) {
    vek_config config = sample_config();
    // A made-up, locally administered address. The test relies on no interface of the machine
    // having it.
    const uint8_t absent[6] = {0x02, 0xFE, 0xED, 0xFA, 0xCE, 0x01};
    std::memcpy(config.interface.mac_address, absent, 6);
    vek_derived_config derived;
    // With this fill, memcmp fails if the function leaves a byte of the record unwritten.
    std::memset(&derived, 0xFF, sizeof derived);
    vek_derived_config_derive(&derived, &config);
    const vek_derived_config zero{};
    EXPECT_EQ(std::memcmp(&derived, &zero, sizeof zero), 0);

    // No interface chosen: not the loopback interface, whose address is zero too.
    std::memset(config.interface.mac_address, 0, 6);
    vek_derived_config_derive(&derived, &config);
    EXPECT_EQ(std::memcmp(&derived, &zero, sizeof zero), 0);
    vek_derived_config_derive(&derived, nullptr);
    EXPECT_EQ(std::memcmp(&derived, &zero, sizeof zero), 0);
}

// Feeds a made-up vel_interface, so the result doesn't depend on the machine's network. The up
// flag goes into two fields, link_up and link_up_copy.
TEST(VekDerivedConfig, TakesTheLinkFactsOfTheInterfaceGiven) {
    vek_config config = sample_config();
    vel_interface found{};
    found.index = 7;
    found.link_speed = 1000;
    found.up = 1;
    found.address.family = VEL_AF_INET;
    found.address.in.addr = 0x0A00000Bu;
    found.netmask.family = VEL_AF_INET;
    found.netmask.in.addr = 0x00FFFFFFu;
    vek_derived_config derived;
    vek_derived_config_from_interface(&derived, &config, &found);
    EXPECT_EQ(derived.interface_index, 7u);
    EXPECT_EQ(derived.link_up, 1u);
    EXPECT_EQ(derived.link_up_copy, 1u);
    EXPECT_EQ(derived.link_speed, 1000u);
    EXPECT_EQ(derived.ip_address, 0x0A00000Bu);
    EXPECT_EQ(derived.netmask, 0x00FFFFFFu);
    // found has no hardware address set, so the expected MAC can only come from the configuration.
    EXPECT_EQ(std::memcmp(derived.mac_address, config.interface.mac_address, 6), 0);

    // A link that is down keeps its index and speed but offers no address.
    found.up = 0;
    vek_derived_config_from_interface(&derived, &config, &found);
    EXPECT_EQ(derived.interface_index, 7u);
    // found still carries both addresses. They are withheld because the link is down, and the
    // reused record must not keep those of the call before.
    EXPECT_EQ(derived.ip_address, 0u);
    EXPECT_EQ(derived.netmask, 0u);

    const vek_derived_config zero{};
    vek_derived_config_from_interface(&derived, &config, nullptr);
    EXPECT_EQ(std::memcmp(&derived, &zero, sizeof zero), 0);
}

// The expected values come from vel_interface_list just before the derivation, so the interface
// has to stay unchanged between the two calls.
TEST(VekDerivedConfig, TakesTheFactsOfTheMachinesInterface) {
    vel_interface* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vel_interface_list(&list, &count), VEL_ERR_SUCCESS);
    const vel_interface* chosen = nullptr;
    for (uint32_t i = 0; i < count && chosen == nullptr; ++i) {
        // Interfaces with a zero hardware address are passed over, because a zero MAC in a
        // configuration means that no interface is chosen.
        if (!vel_etheraddr_is_zero(list[i].hardware_address)) {
            chosen = &list[i];
        }
    }
    if (chosen == nullptr) {
        // GTEST_SKIP returns from the test, so the list is freed first.
        vel_interface_list_free(list);
        GTEST_SKIP() << "no interface with a hardware address on this machine";
    }
    // chosen points into the list, so the record is copied before the list goes away.
    vel_interface expected = *chosen;
    vel_interface_list_free(list);

    vek_config config{};
    std::memcpy(config.interface.mac_address, expected.hardware_address, 6);
    vek_derived_config derived{};
    vek_derived_config_derive(&derived, &config);
    EXPECT_EQ(derived.interface_index, expected.index);
    // A non-zero up of whatever size becomes 1 in the derived record.
    EXPECT_EQ(derived.link_up, expected.up != 0 ? 1u : 0u);
    EXPECT_EQ(derived.link_up_copy, derived.link_up);
    EXPECT_EQ(derived.link_speed, expected.link_speed);
    EXPECT_EQ(std::memcmp(derived.mac_address, expected.hardware_address, 6), 0);
    EXPECT_EQ(derived.ip_address, derived.link_up != 0 ? expected.address.in.addr : 0u);
}

// A caller that compares two records to notice a change won't see a new MAC or a differing
// link_up_copy, but will see a new netmask.
TEST(VekDerivedConfig, EqualityLeavesOutTheCopyAndTheMac) {
    vek_derived_config a{1, 1, 3, 1000, 0x0100007F, 0x00FFFFFF, {1, 2, 3, 4, 5, 6}};
    vek_derived_config b = a;
    b.link_up_copy = 0;
    b.mac_address[0] = 9;
    EXPECT_EQ(vek_derived_config_is_equal(&a, &b), 1);
    b.netmask = 0;
    EXPECT_EQ(vek_derived_config_is_equal(&a, &b), 0);
}

// --- Texts -------------------------------------------------------------------------------------

TEST(VekStrings, SystemErrorsHaveNamesAndMessages) {
    // Code 0 has texts of its own. An unknown code gives null, so a caller must check before
    // printing, while the API and pull-up lookups answer "?" and can be printed directly.
    EXPECT_STREQ(vek_system_error_to_string(0), "No error");
    EXPECT_STREQ(vek_system_error_name(0), "None");
    EXPECT_STREQ(vek_system_error_name(0x0204), "Kernel extension blocked");
    EXPECT_STREQ(vek_system_error_to_string(0x0701), "Can't find audio processing engine program");
    EXPECT_EQ(vek_system_error_to_string(0x0702), nullptr);
    EXPECT_EQ(vek_system_error_name(0xFFFF), nullptr);
    EXPECT_STREQ(vek_system_error_name(0x0121), "Garvel credentials");
    // Pins the size of the table: adding or removing an entry means changing this number too.
    EXPECT_EQ(k_system_error_strings_count, 24u);
    EXPECT_STREQ(vek_api_to_string(2), "Mac OS X");
    EXPECT_STREQ(vek_api_to_string(0), "?");
    EXPECT_STREQ(vek_pullup_to_string(1), "+4.1667%");
    EXPECT_STREQ(vek_pullup_to_string(5), "?");
}

// The helpers append to what the buffer holds, so it must contain a terminated string beforehand.
// Here "x=" stays in front of the numbers.
TEST(VekStrings, ListTextsAppendWithinTheRoomLeft) {
    char text[32] = "x=";
    const uint16_t shorts[] = {1, 22, 333};
    vek_array16_to_string(3, shorts, text, sizeof text);
    EXPECT_STREQ(text, "x=1,22,333");
    // Six bytes take five characters and the terminator, so "100000,2" ends as "10000", cut in the
    // middle of a number.
    char small[6] = "";
    const uint32_t longs[] = {100000, 2};
    vek_array32_to_string(2, longs, small, sizeof small);
    EXPECT_STREQ(small, "10000");
    const char names[3][8] = {"Low", "Medium", "High"};
    char joined[32] = "";
    // The list is passed as the address of its first text and the distance from one text to the
    // next, 8 bytes here.
    vek_str_array_to_string(3, names[0], sizeof names[0], joined, sizeof joined);
    EXPECT_STREQ(joined, "Low,Medium,High");
}

// The complete list of lines is compared, so an extra, missing or reordered line fails. State
// fields left at zero, the kvr names among them, add no line here.
TEST(VekLog, PrintsAStateWithItsConfiguration) {
    vek_state state{};
    state.config = sample_config();
    state.config.pullup = 3;
    state.config_lock_flags = 0x0004;
    std::strcpy(state.device_name, "studio-mac");
    state.derived.link_up = 1;
    state.derived.link_speed = 1000;
    const uint8_t ip[4] = {192, 168, 1, 20};
    // Copied byte by byte because the field holds the address in network order, whatever the
    // host's own order is.
    std::memcpy(&state.derived.ip_address, ip, 4);
    // The log prints the code in decimal: 2 * 256 + 1 = 513.
    state.system_error = 0x0201;
    vek_test::LogCapture out(VEL_LOGLEVEL_DEBUG);
    vek_log_state(out.log(), VEL_LOGLEVEL_DEBUG, "> ", &state);
    const std::vector<std::string> expected = {
        "> Config:\n",
        ">   Channels: 8\n",
        ">   Interface Name: en1\n",
        ">   Interface Address: 02:00:00:00:00:0b\n",
        ">   Sample Rate: 48000\n",
        ">   Sample Format: 24\n",
        ">   Latency: High\n",
        ">   Want to Run: true\n",
        ">   Pullup: -0.1%\n",
        "> Config lock flags: 0x0004\n",
        "> Device Name: studio-mac\n",
        "> Link up: Up\n",
        "> Link Speed: 1000M/s\n",
        "> Ip Address: 192.168.1.20\n",
        "> System Error: 513 (Driver Missing)\n",
    };
    EXPECT_EQ(out.lines(), expected);
}

TEST(VekLog, PrintsAnOptionSetOneListALine) {
    vek_options options = sample_options();
    // The last letter lies outside ASCII, so this name is logged as hexadecimal code units, 0063
    // 0061 0066 00e9, while en0 beside it stays plain text.
    set_row(&options.interfaces[1], L"caf\u00e9", kMacB);
    vek_test::LogCapture out(VEL_LOGLEVEL_DEBUG);
    // A null prefix is accepted and adds nothing to the lines.
    vek_log_options(out.log(), VEL_LOGLEVEL_DEBUG, nullptr, &options);
    const std::vector<std::string> expected = {
        "Channel Counts (4): 2,4,8,16\n",
        "Interfaces (2): en0,0063 0061 0066 00e9\n",
        "Sample Rates (3): 44100(16),48000(16),96000(8)\n",
        "Sample Formats (2): 16,24\n",
        "Latencies (2): Low(1000us),High(4000us)\n",
    };
    EXPECT_EQ(out.lines(), expected);
}

}  // namespace
