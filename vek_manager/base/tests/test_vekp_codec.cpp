/*
 * Pins the bytes of the vekp messages and the behaviour of their readers and writers. A body
 * starts with a table: a 16-bit count, then that many 16-bit slots, each holding a small value or
 * the offset, from the start of the body, of an item behind it. Fixtures exist both as a struct
 * and as hand-written bytes; the writer has to produce those bytes and the reader is given them
 * separately, so a mistake shared by both sides still shows. Further cases cover short, damaged
 * and overlong bodies, round trips, and the status and opcode mappings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/lib_pgcp2/pgcp2_heap.h"
#include "test_support/pgcp2/ts_pgcp2.h"
#include "test_support/ts_bytes.h"
#include "vek_manager/base/vekp_codec.h"

using vek_test::pgcp2_body_of;
using vek_test::pgcp2_empty_message;
using vek_test::hex;
using vek_test::pgcp2_load_body;

namespace {

// Clearing the row matters because whole records are compared with memcmp further down, including
// the units behind the name.
void set_row(vek_interface* row, const wchar_t* name, uint8_t last) {
    *row = vek_interface{};
    std::wcsncpy(row->name, name, VEK_INTERFACE_NAME_SIZE - 1);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    std::memcpy(row->mac_address, mac, 6);
}

// kConfigBody and the configuration part of kStateBody spell out these values, so a change here
// means changing both. A text of another length also moves the offsets behind it.
vek_config fixture_config() {
    vek_config c{};
    c.channel_count = 8;
    set_row(&c.interface, L"en1", 0x0B);
    c.sample_rate = 48000;
    c.sample_format = 24;
    std::strcpy(c.latency, "High");
    c.want_to_run = 1;
    c.pullup = 2;
    return c;
}

// The configuration above as the root of a Set Config request.
const std::vector<uint8_t> kConfigBody = hex(R"(
    0008                                 // 8 slots
    0008                                 // [0] channel count
    0012                                 // [1] interface at 18
    0030                                 // [2] sample rate at 48
    0018                                 // [3] sample format 24
    0034                                 // [4] latency at 52
    0001                                 // [5] want to run
    0000                                 // [6] 0
    0002                                 // [7] pull-up
    0002 0018 0028                       // interface at 18: name at 24, MAC at 40
    00000065 0000006e 00000031 00000000  // "en1" at 24, 4-aligned
    02000000000b                         // MAC at 40
    0000                                 // padding to 48
    0000bb80                             // 48000 at 48
    48696768 00 00                       // "High", NUL, padding
)");

// interface_index, netmask and error_latched stay zero, which is what a reader has to deliver for
// them. kvr_connected_status is 0 between two ones, so a mix-up with a neighbouring slot would
// show.
vek_state fixture_state() {
    vek_state s{};
    s.config = fixture_config();
    s.config_lock_flags = 0x0001;
    s.derived.link_up = 1;
    s.derived.link_speed = 1000;
    const uint8_t ip[4] = {192, 168, 1, 20};
    // The link address is stored as bytes in network order, whereas kvr_ip_address below is an
    // ordinary integer. Both travel with their first octet first.
    std::memcpy(&s.derived.ip_address, ip, 4);
    std::strcpy(s.device_name, "mac");
    s.system_error = 0x0201;
    s.recovering = 1;
    s.settings_not_saved = 1;
    s.garvel_lock_status = 1;
    std::strcpy(s.kvr_hostname, "kvr");
    std::strcpy(s.kvr_domain_name, "d1");
    s.kvr_ip_address = 0x0A000001;
    s.kvr_enrolled_status = 1;
    s.kvr_connected_status = 0;
    s.kvr_allow_config_status = 1;
    return s;
}

// The table takes 2 + 11 * 2 = 24 bytes, so the configuration starts at 24. It has the eight slots
// of kConfigBody with other offsets, because an offset counts from the start of the body, not of
// the item. 32-bit values lie on multiples of 4, hence the padding before 72, 84 and 120.
const std::vector<uint8_t> kStateBody = hex(R"(
    000b                                 // 11 slots
    0018                                 // [0] configuration at 24
    0001                                 // [1] config-lock flags
    0001                                 // [2] link up
    0054                                 // [3] link speed at 84
    0058                                 // [4] IPv4 address at 88
    005c                                 // [5] device name at 92
    0201                                 // [6] system error
    0001                                 // [7] recovering
    0001                                 // [8] settings not saved
    0001                                 // [9] device-lock status
    0060                                 // [10] domain at 96
    0008 0008 002a 0048 0018 004c 0001 0000 0002  // configuration at 24
    0002 0030 0040                       // interface at 42: name at 48, MAC at 64
    00000065 0000006e 00000031 00000000  // "en1" at 48
    02000000000b                         // MAC at 64
    0000 0000bb80                        // padding, 48000 at 72
    48696768 00 00                       // "High" at 76
    0000 000003e8                        // padding, link speed 1000 at 84
    c0a80114                             // 192.168.1.20 at 88
    6d616300                             // "mac" at 92
    0006 006e 0072 0078 0001 0000 0001   // domain at 96: host at 110, name at 114, address at 120,
                                         // enrolled, not connected, allows configuration
    6b767200                             // "kvr" at 110
    6431 00 00                           // "d1" at 114
    0000 0a000001                        // padding, 10.0.0.1 at 120
)");

// The slots past each count stay zero, as the reader has to return them for the memcmp in the
// Options test.
vek_options fixture_options() {
    vek_options o{};
    o.num_channel_counts = 2;
    o.channel_counts[0] = 2;
    o.channel_counts[1] = 8;
    o.num_interfaces = 1;
    set_row(&o.interfaces[0], L"e0", 0x0A);
    o.num_sample_rates = 1;
    o.sample_rates[0] = {48000, 8};
    o.num_sample_formats = 1;
    o.sample_formats[0] = 24;
    o.num_latencies = 1;
    std::strcpy(o.latencies[0].name, "Low");
    o.latencies[0].latency_us = 1000;
    return o;
}

// A list of plain numbers is a count and the values; a list of records is a count and the offset
// of each record. The rate is 32 bits wide and lies behind an offset, while its limit of 8 sits in
// the slot itself.
const std::vector<uint8_t> kOptionsBody = hex(R"(
    0006 000e 0014 0032 0040 0044 0000   // root: counts at 14, interfaces at 20, rates at 50,
                                         // formats at 64, latencies at 68, 0
    0002 0002 0008                       // channel counts 2, 8
    0001 0018                            // interfaces: one, at 24
    0002 0020 002c                       // interface: name at 32, MAC at 44
    0000 00000065 00000030 00000000      // padding, "e0" at 32
    02000000000a                         // MAC at 44
    0001 0036                            // sample rates: one, at 54
    0002 003c 0008                       // option: rate at 60, limit 8
    0000bb80                             // 48000 at 60
    0001 0018                            // formats: 24
    0001 0048                            // latencies: one, at 72
    0002 004e 0054                       // option: name at 78, microseconds at 84
    4c6f7700                             // "Low"
    0000 000003e8                        // padding, 1000 at 84
)");

// --- Byte-exact bodies -------------------------------------------------------------------------

TEST(VekpFixtures, ConnectRequestOfTheWorkedExample) {
    pgcp2_message m;
    pgcp2_empty_message(&m, VEKP_OPCODE_CONNECT);
    ASSERT_EQ(vekp_write_connect_request(&m, VEK_API_MAC_OS_X), VEL_ERR_SUCCESS);
    // A table of one slot, with the API value 2 in the slot itself and nothing behind it.
    EXPECT_EQ(pgcp2_body_of(&m), hex("0001 0002"));
    vek_api api = 0;
    ASSERT_EQ(vekp_read_connect_request(&m, &api), VEL_ERR_SUCCESS);
    EXPECT_EQ(api, VEK_API_MAC_OS_X);
}

TEST(VekpFixtures, Info) {
    const vek_info info{VEK_API_MAC_OS_X, {1, 2, 3, 4, "b5"}, 0x006D};
    // Eight slots end at 2 + 8 * 2 = 18, where the suffix starts. "b5" and its NUL take three
    // bytes, and a fourth brings the body back to an even length.
    const std::vector<uint8_t> body = hex(R"(
        0008            // 8 slots
        0002            // [0] API
        0001 0002       // [1] major, [2] minor
        0003 0004       // [3] patch, [4] build
        0012            // [5] suffix at 18
        0000            // [6] 0
        006d            // [7] dynamic-config flags
        6235 00 00      // "b5", NUL, padding
    )");
    pgcp2_message m;
    pgcp2_empty_message(&m);
    ASSERT_EQ(vekp_write_info(&m, &info), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_body_of(&m), body);
    pgcp2_load_body(&m, body);
    vek_info back{};
    ASSERT_EQ(vekp_read_info(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(back.api, 2);
    EXPECT_EQ(back.version.major, 1);
    EXPECT_EQ(back.version.build, 4);
    EXPECT_STREQ(back.version.suffix, "b5");
    EXPECT_EQ(back.dynamic_config_flags, 0x006D);
}

TEST(VekpFixtures, Configuration) {
    const vek_config config = fixture_config();
    pgcp2_message m;
    pgcp2_empty_message(&m, VEKP_OPCODE_SET_CONFIG);
    // 99 must be replaced by 0, the offset of the first item written into an empty body.
    uint16_t at = 99;
    ASSERT_EQ(vekp_write_config(&m, &config, &at), VEL_ERR_SUCCESS);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(pgcp2_body_of(&m), kConfigBody);
    pgcp2_load_body(&m, kConfigBody);
    vek_config back;
    // With this fill, a field the reader leaves out stands out in the comparison.
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_EQ(vekp_read_config(&m, 0, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(vek_config_compare(&back, &config), 0);
    EXPECT_EQ(std::wstring(back.interface.name), L"en1");
}

TEST(VekpFixtures, State) {
    vek_state state = fixture_state();
    // Known to the service only: none of these travels.
    state.derived.interface_index = 7;
    state.derived.netmask = 0x00FFFFFF;
    state.derived.link_up_copy = 1;
    std::memcpy(state.derived.mac_address, state.config.interface.mac_address, 6);
    state.error_latched = 1;
    pgcp2_message m;
    pgcp2_empty_message(&m);
    ASSERT_EQ(vekp_write_state(&m, &state), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_body_of(&m), kStateBody);

    pgcp2_load_body(&m, kStateBody);
    vek_state back;
    // The memcmp below also covers fields that have no slot in the body, so the reader must clear
    // the whole record before filling it.
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_EQ(vekp_read_state(&m, &back), VEL_ERR_SUCCESS);
    const vek_state expected = fixture_state();
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
    EXPECT_EQ(back.derived.interface_index, 0u);
    EXPECT_EQ(back.derived.netmask, 0u);
    EXPECT_EQ(back.error_latched, 0u);
}

TEST(VekpFixtures, Options) {
    const vek_options options = fixture_options();
    pgcp2_message m;
    pgcp2_empty_message(&m);
    ASSERT_EQ(vekp_write_options(&m, &options), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_body_of(&m), kOptionsBody);
    pgcp2_load_body(&m, kOptionsBody);
    vek_options back;
    // Slots past each count must come back as zero, although the record held 0xEE before.
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_EQ(vekp_read_options(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::memcmp(&back, &options, sizeof back), 0);
}

TEST(VekpFixtures, NameAndThrottleAction) {
    pgcp2_message m;
    pgcp2_empty_message(&m, VEKP_OPCODE_SET_NAME);
    ASSERT_EQ(vekp_write_name(&m, "studio"), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_body_of(&m), hex("0001 0004"          // one slot: the name at 4
                               "73747564696f 00 00"));  // "studio", NUL, padding
    // The buffer holds another text first, so the check shows that the name was replaced.
    char name[VEK_DEVICE_NAME_SIZE] = "old";
    ASSERT_EQ(vekp_read_name(&m, name), VEL_ERR_SUCCESS);
    EXPECT_STREQ(name, "studio");

    pgcp2_empty_message(&m, VEKP_OPCODE_DO_THROTTLE_ACTION);
    ASSERT_EQ(vekp_write_throttle_action(&m, 7), VEL_ERR_SUCCESS);
    EXPECT_EQ(pgcp2_body_of(&m), hex("0001 0007"));
}

// --- Readers: what the peer may send -----------------------------------------------------------

TEST(VekpRead, AnEmptyBodyHasNoRoot) {
    pgcp2_message m;
    pgcp2_empty_message(&m, VEKP_OPCODE_SET_CONFIG);
    // Filled beforehand: a failed read has to leave a zeroed record, not the old configuration.
    vek_config config = fixture_config();
    // Offset 0 already lies outside a body of no bytes. That is reported as a bad offset,
    // INVALIDPARAMETER, not as damaged data.
    EXPECT_EQ(vekp_read_config(&m, 0, &config), VEL_ERR_INVALIDPARAMETER);
    const vek_config zero{};
    EXPECT_EQ(std::memcmp(&config, &zero, sizeof zero), 0);
    vek_api api = 5;
    EXPECT_EQ(vekp_read_connect_request(&m, &api), VEL_ERR_INVALIDPARAMETER);
}

// A count of 0 is a valid table. A missing number reads as 0 and overwrites the old value, but a
// missing name leaves the caller's buffer as it was, so that buffer must hold a proper text before
// vekp_read_name.
TEST(VekpRead, RootsWithoutSlotsReadAsAbsentValues) {
    pgcp2_message m;
    pgcp2_load_body(&m, hex("0000"));
    vek_api api = 5;
    ASSERT_EQ(vekp_read_connect_request(&m, &api), VEL_ERR_SUCCESS);
    EXPECT_EQ(api, 0);
    char name[VEK_DEVICE_NAME_SIZE] = "kept";
    ASSERT_EQ(vekp_read_name(&m, name), VEL_ERR_SUCCESS);
    EXPECT_STREQ(name, "kept");
    uint16_t action = 9;
    ASSERT_EQ(vekp_read_throttle_action(&m, &action), VEL_ERR_SUCCESS);
    EXPECT_EQ(action, 0);
}

TEST(VekpRead, AStateOfEightSlotsHasNoLockStatusNorDomain) {
    std::vector<uint8_t> body = kStateBody;
    // Low byte of the big-endian count, 11 before. Slots 0 to 7 remain and end with recovering.
    // The units of slots 8 to 10 become unused bytes, and the offsets stay right because they
    // count from the start of the body.
    body[1] = 8;  // the root's count
    pgcp2_message m;
    pgcp2_load_body(&m, body);
    vek_state state;
    std::memset(&state, 0xEE, sizeof state);
    ASSERT_EQ(vekp_read_state(&m, &state), VEL_ERR_SUCCESS);
    EXPECT_STREQ(state.device_name, "mac");
    EXPECT_EQ(state.recovering, 1u);
    // fixture_state has non-zero values here and in the fields below, so the zeros show that slots
    // past the count aren't read.
    EXPECT_EQ(state.settings_not_saved, 0u);
    EXPECT_EQ(state.garvel_lock_status, 0u);
    EXPECT_STREQ(state.kvr_hostname, "");
    EXPECT_EQ(state.kvr_ip_address, 0u);
    EXPECT_EQ(state.kvr_allow_config_status, 0u);
}

TEST(VekpRead, ExtraSlotsAreIgnored) {
    // A connect request of three slots.
    pgcp2_message m;
    // Slot 0 is read and the two holding ffff are passed over, so a peer can append slots without
    // breaking this reader.
    pgcp2_load_body(&m, hex("0003 0002 ffff ffff"));
    vek_api api = 0;
    ASSERT_EQ(vekp_read_connect_request(&m, &api), VEL_ERR_SUCCESS);
    EXPECT_EQ(api, 2);
}

TEST(VekpRead, WantToRunOfFiveReadsAsOne) {
    std::vector<uint8_t> body = kConfigBody;
    // Two count bytes, five slots of two bytes, then the low byte of slot 5: index 13.
    body[2 + 2 * 5 + 1] = 5;  // slot 5
    pgcp2_message m;
    pgcp2_load_body(&m, body);
    vek_config config{};
    ASSERT_EQ(vekp_read_config(&m, 0, &config), VEL_ERR_SUCCESS);
    // Folding 5 to 1 keeps the flag equal to that of a configuration which stores 1.
    EXPECT_EQ(config.want_to_run, 1u);
}

TEST(VekpRead, AnInterfaceNameOfSeventyCharactersIsCutTo63) {
    pgcp2_message m;
    pgcp2_empty_message(&m);
    pgcp2_array16_desc row{};
    // Put together with the heap functions, because a vek_interface has no room for 70 characters.
    // The row is allocated first and so lies at offset 0, where it is read below.
    ASSERT_EQ(pgcp2_heap_alloc_array16(&m, 2, &row), VEL_ERR_SUCCESS);
    std::wstring name(70, L'n');
    uint16_t at = 0;
    // at receives the offset of each new item and is reused, so it has to go into the row's slot
    // before the next write.
    ASSERT_EQ(pgcp2_heap_write_wcs32(&m, name.c_str(), &at), VEL_ERR_SUCCESS);
    pgcp2_array16_set(&row, 0, at);
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(pgcp2_heap_write_fixed_raw(&m, 6, mac, &at), VEL_ERR_SUCCESS);
    pgcp2_array16_set(&row, 1, at);
    vek_interface interface{};
    ASSERT_EQ(vekp_read_interface(&m, 0, &interface), VEL_ERR_SUCCESS);
    // A longer name on the wire is no error: the reader keeps what fits before the terminator and
    // goes on to the MAC.
    EXPECT_EQ(std::wstring(interface.name), std::wstring(63, L'n'));
    EXPECT_EQ(interface.mac_address[5], 6);
}

TEST(VekpRead, ListsOfMoreThanSixteenEntriesYieldTheirFirstSixteen) {
    // An options body whose channel counts hold 20 values and whose
    // sample-rate list holds 17 rows (all pointing at one row item).
    pgcp2_message m;
    pgcp2_empty_message(&m);
    pgcp2_array16_desc root{};
    // Allocated first, so this table is the root at offset 0. Its slots are set once the lists
    // behind it have their offsets.
    ASSERT_EQ(pgcp2_heap_alloc_array16(&m, 6, &root), VEL_ERR_SUCCESS);
    // The values run from 1 to 20, so entry 15 reads 16 when the first sixteen are kept in order.
    uint16_t counts[20];
    for (uint16_t i = 0; i < 20; ++i) {
        counts[i] = static_cast<uint16_t>(i + 1);
    }
    uint16_t at = 0;
    ASSERT_EQ(pgcp2_heap_write_array16(&m, 20, counts, &at), VEL_ERR_SUCCESS);
    pgcp2_array16_set(&root, 0, at);
    const vek_sample_rate_option rate{44100, 4};
    uint16_t row = 0;
    ASSERT_EQ(vekp_write_sample_rate_option(&m, &rate, &row), VEL_ERR_SUCCESS);
    // The reader follows each offset by itself, so seventeen entries can share one row, and
    // sixteen equal rows come back.
    std::vector<uint16_t> rows(17, row);
    ASSERT_EQ(pgcp2_heap_write_array16(&m, 17, rows.data(), &at), VEL_ERR_SUCCESS);
    pgcp2_array16_set(&root, 2, at);
    // Slots 1, 3 and 4 point at empty lists.
    ASSERT_EQ(pgcp2_heap_write_array16(&m, 0, nullptr, &at), VEL_ERR_SUCCESS);
    // An empty list is a count of 0 with nothing after it, and the three slots can share that one
    // item.
    pgcp2_array16_set(&root, 1, at);
    pgcp2_array16_set(&root, 3, at);
    pgcp2_array16_set(&root, 4, at);

    vek_options options{};
    ASSERT_EQ(vekp_read_options(&m, &options), VEL_ERR_SUCCESS);
    EXPECT_EQ(options.num_channel_counts, 16);
    EXPECT_EQ(options.channel_counts[15], 16);
    EXPECT_EQ(options.num_sample_rates, 16);
    EXPECT_EQ(options.sample_rates[15].rate, 44100u);
    EXPECT_EQ(options.num_interfaces, 0);
}

// An odd offset or one outside the body is INVALIDPARAMETER: 0x13 is 19, and 0x0100 is 256 in a
// body of six bytes. An item that starts inside but runs past the end is INVALIDDATA: a count of 8
// needs 18 bytes where four exist, and the name at 12 meets the end at 16 before a zero unit.
TEST(VekpRead, RefusesDamagedBodiesAndLeavesTheRestZero) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        vel_error_t expected;
    } cases[] = {
        {"root count past the body", hex("0008 0008"), VEL_ERR_INVALIDDATA},
        {"interface at an odd offset", hex("0002 0008 0013"), VEL_ERR_INVALIDPARAMETER},
        {"interface outside the body", hex("0002 0008 0100"), VEL_ERR_INVALIDPARAMETER},
        {"interface name without a zero unit",
         hex("0002 0008 0006 // root: channels 8, interface at 6\n"
             "0002 000c 0000 // interface: name at 12, MAC at 0\n"
             "00000061"),
         VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        pgcp2_message m;
        pgcp2_load_body(&m, c.body);
        vek_config config;
        // With this fill, the zeros checked below show that the reader clears the record before it
        // meets the damage.
        std::memset(&config, 0xEE, sizeof config);
        EXPECT_EQ(vekp_read_config(&m, 0, &config), c.expected) << c.what;
        // Nothing after the failing slot is filled; the slots before it are.
        EXPECT_EQ(config.sample_rate, 0u) << c.what;
        EXPECT_STREQ(config.latency, "") << c.what;
    }
    // The latency name runs to the end of the body without its NUL.
    const std::vector<uint8_t> body(kConfigBody.begin(), kConfigBody.end() - 2);
    pgcp2_message m;
    pgcp2_load_body(&m, body);
    vek_config config{};
    EXPECT_EQ(vekp_read_config(&m, 0, &config), VEL_ERR_INVALIDDATA);
    // Slots are read in order. The rate in slot 2 is stored before the latency in slot 4 fails,
    // and slot 5, want to run, isn't reached. A caller that gets an error therefore holds a partly
    // filled record.
    EXPECT_EQ(config.sample_rate, 48000u);
    EXPECT_EQ(config.want_to_run, 0u);
}

// --- Writers: room -----------------------------------------------------------------------------

TEST(VekpWrite, AnOptionSetWithManyLongNamesDoesNotFit) {
    vek_options options = fixture_options();
    options.num_interfaces = 16;
    for (int i = 0; i < 16; ++i) {
        // A name takes 64 units of four bytes, 256 bytes, so sixteen of them need 4096 bytes
        // before the rest is counted. The writer reports MSGSIZE instead of shortening the list.
        set_row(&options.interfaces[i], std::wstring(63, L'a' + i).c_str(), static_cast<uint8_t>(i));
    }
    pgcp2_message m;
    pgcp2_empty_message(&m);
    EXPECT_EQ(vekp_write_options(&m, &options), VEL_ERR_MSGSIZE);
}

TEST(VekpWrite, ATextThatFillsItsFieldTravelsCut) {
    vek_config config = fixture_config();
    // Neither this text nor the interface name has a terminator now, so the writer has to stop by
    // the size of the field. 31 and 63 characters travel.
    std::memset(config.latency, 'L', sizeof config.latency);  // no terminator
    for (wchar_t& c : config.interface.name) {
        c = L'i';
    }
    pgcp2_message m;
    pgcp2_empty_message(&m);
    // A caller that doesn't need the offset may pass null for it.
    ASSERT_EQ(vekp_write_config(&m, &config, nullptr), VEL_ERR_SUCCESS);
    vek_config back{};
    ASSERT_EQ(vekp_read_config(&m, 0, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::wstring(back.interface.name), std::wstring(63, L'i'));
    EXPECT_EQ(std::string(back.latency), std::string(31, 'L'));
}

// --- Round trips -------------------------------------------------------------------------------

TEST(VekpRoundTrip, AFullOptionSetComesBackAsItWent) {
    // The entries of each list differ by index, so a lost or swapped one shows. The names stay
    // short because sixteen long ones would not fit into one message.
    vek_options options{};
    options.num_channel_counts = 16;
    options.num_interfaces = 16;
    options.num_sample_rates = 16;
    options.num_sample_formats = 16;
    options.num_latencies = 16;
    for (uint16_t i = 0; i < 16; ++i) {
        options.channel_counts[i] = static_cast<uint16_t>(2 * (i + 1));
        set_row(&options.interfaces[i], (L"en" + std::to_wstring(i)).c_str(), static_cast<uint8_t>(i));
        options.sample_rates[i] = {44100u + i, 64u - i};
        // The last format needs more than one byte; a codec that kept the low byte alone would
        // return 1 for 0x1001.
        options.sample_formats[i] = static_cast<uint16_t>(i == 15 ? 0x1001 : 16 + i);
        std::snprintf(options.latencies[i].name, sizeof options.latencies[i].name, "L%u", i);
        options.latencies[i].latency_us = 250u * i;
    }
    pgcp2_message m;
    pgcp2_empty_message(&m);
    ASSERT_EQ(vekp_write_options(&m, &options), VEL_ERR_SUCCESS);
    vek_options back{};
    ASSERT_EQ(vekp_read_options(&m, &back), VEL_ERR_SUCCESS);
    EXPECT_EQ(vek_options_equal(&back, &options), 1);
    // Covers the bytes behind each text's terminator as well, which must be zero in both records.
    EXPECT_EQ(std::memcmp(&back, &options, sizeof back), 0);
}

TEST(VekpRoundTrip, FixedWidthTextLists) {
    // The empty text in the middle must keep its place, and "seven!!" with its terminator fills
    // the eight bytes exactly.
    const char texts[3][8] = {"one", "", "seven!!"};
    pgcp2_message m;
    pgcp2_empty_message(&m);
    uint16_t at = 0;
    ASSERT_EQ(vekp_add_fixed_str_array(&m, 3, sizeof texts[0], texts[0], &at), VEL_ERR_SUCCESS);
    char back[3][8] = {};
    // Going in, count is the number of texts back has room for; coming out, it is the number read.
    // That is why it is set again before the later calls.
    uint16_t count = 3;
    ASSERT_EQ(vekp_read_fixed_str_array(&m, at, &count, sizeof back[0], back[0]), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(back[2], "seven!!");
    // Room for two where three arrive is an error here, unlike the lists of an option set, which
    // are cut to sixteen.
    count = 2;
    EXPECT_EQ(vekp_read_fixed_str_array(&m, at, &count, sizeof back[0], back[0]), VEL_ERR_INVALIDDATA);
    // The width must agree with the one written: 7 against 8 is refused although the count fits.
    count = 3;
    EXPECT_EQ(vekp_read_fixed_str_array(&m, at, &count, 7, back[0]), VEL_ERR_INVALIDDATA);
    // Eight characters leave no place for the terminator. This writer refuses such a text, whereas
    // vekp_write_config cuts it.
    const char unterminated[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_EQ(vekp_add_fixed_str_array(&m, 1, sizeof unterminated, unterminated, &at),
              VEL_ERR_INVALIDPARAMETER);
}

// --- Statuses and texts ------------------------------------------------------------------------

TEST(VekpStatus, MapsStatusesToErrorsAndBack) {
    // Statuses 0 to 2 all mean success. Codes without an error of their own, such as 49 and 129,
    // end up as SYSTEM.
    struct {
        uint16_t status;
        vel_error_t error;
    } to_error[] = {
        {0, VEL_ERR_SUCCESS},          {1, VEL_ERR_SUCCESS},
        {2, VEL_ERR_SUCCESS},          {0x100, VEL_ERR_INVALIDPARAMETER},
        {0x101, VEL_ERR_INVALIDDATA},  {0x102, VEL_ERR_INVALIDSTATE},
        {0x103, VEL_ERR_SYSTEM},       {49, VEL_ERR_SYSTEM},  // "Unrecognised opcode", not INVALIDDATA
        {129, VEL_ERR_SYSTEM},
    };
    for (const auto& c : to_error) {
        EXPECT_EQ(vekp_status_to_vel_error(c.status), c.error) << c.status;
    }
    // This isn't the inverse of the table above. INVALIDPARAMETER goes out as 0x101 and would come
    // back as INVALIDDATA, since 0x100 stands for an invalid API. NOMEMORY goes out as 0x103 and
    // would come back as SYSTEM.
    struct {
        vel_error_t error;
        uint16_t status;
    } from_error[] = {
        {VEL_ERR_SUCCESS, 1},
        {VEL_ERR_INVALIDPARAMETER, 0x101},
        {VEL_ERR_INVALIDDATA, 0x101},
        {VEL_ERR_INVALIDSTATE, 0x102},
        {VEL_ERR_NOMEMORY, 0x103},
        {VEL_ERR_SYSTEM, 0x103},
    };
    for (const auto& c : from_error) {
        EXPECT_EQ(vekp_status_from_vel_error(c.error), c.status) << c.error;
    }
}

TEST(VekpStatus, TextsOfStatusesAndOpcodes) {
    EXPECT_STREQ(vekp_status_to_string(0x100), "Invalid API");
    EXPECT_STREQ(vekp_status_to_string(0x103), "System error");
    // 129 has a text of its own although its error is the general SYSTEM, so logging the status
    // says more than logging the error.
    EXPECT_STREQ(vekp_status_to_string(129), "Not connected");
    EXPECT_STREQ(vekp_opcode_to_string(0x0100), "Get Options");
    EXPECT_STREQ(vekp_opcode_to_string(0x0111), "Clear System Error");
    EXPECT_STREQ(vekp_opcode_to_string(0x0300), "Do Throttle Action");
    // 0x8003 is 0x8000 plus 3, and the 3 appears in the text.
    EXPECT_STREQ(vekp_opcode_to_string(0x8003), "Platform 3");
    // One past Clear System Error at 0x0111. An opcode without a name, the connect opcode
    // included, gives "?" and not null, so the result can be printed as it is.
    EXPECT_STREQ(vekp_opcode_to_string(0x0112), "?");
    EXPECT_STREQ(vekp_opcode_to_string(VEKP_OPCODE_CONNECT), "?");
}

}  // namespace
