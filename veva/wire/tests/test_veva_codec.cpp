/*
 * Pins the byte layout and the error answers of the wire codec: limits, properties, rate and
 * encoding lists, flow bundles, flow keys, and the opcode, transport and flag mappings. Layouts
 * are held against hand-written hex, so that a writer and a reader sharing the same mistake cannot
 * agree with each other unnoticed. Most other cases write a packet and read it back, or patch
 * single fields of a good packet and expect a certain error. Each test builds its own buffers;
 * what the tests share are the constant fixtures and the small builders next to them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support/ts_bytes.h"
#include "test_support/veva/ts_veva.h"
#include "veva/wire/zaz_veva.h"

using Buffer = vek_test::VevaBuffer;
using vek_test::hex;

namespace {

// These values and kLimitsFixture describe the same reply, so a change to one needs the same
// change in the other. The positional list in `limits` does not follow the wire order: the 16 is
// sixth here and is the slots per transmit flow, which the wire carries at byte 26, ahead of both
// channel counts.
zaz_veva_limits example_limits() {
    zaz_veva_limits l{};
    l.flags = 0x000B;
    l.capabilities.flags = ZAZ_CAPABILITY_RX_LOOPBACK | ZAZ_CAPABILITY_TIMER_STATS;
    l.capabilities.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP);
    zaz_capabilities_set_extra(&l.capabilities, 7, 0x0017, 1000000);
    l.samplerate_mode = ZAZ_SAMPLERATE_MODE_DYNAMIC;
    l.limits = zaz_limits{2, 8, 4, 6, 4, 16, 8, 0};
    l.samplerates.count = 2;
    l.samplerates.rates[0] = 44100;
    l.samplerates.rates[1] = 48000;
    l.encodings.count = 1;
    l.encodings.encodings[0] = 24;
    l.encryption_scheme = 1;
    return l;
}

// The number opening each remark is the byte offset of that field. The length adds up as 88 fixed
// bytes, two rates of 4 bytes and one encoding of 2, which makes 98 or 0x62. Byte 12 merges two
// fields: bits 17 and 21 are capabilities (0x00220000) and the low half is the limits flags
// 0x000B. The transports word is 3 because codes 1 and 2 take bits 0 and 1.
const std::vector<std::string> kLimitsFixture = {
    "01 02  00 62  00 07  01 10  00 01",  // head: protocol, length 98, sequence, GET_LIMITS, status
    "00 58",                              // 10 offset of the variable part: 88
    "00 22 00 0B",        // 12 limits flags 0x000B, RX_LOOPBACK (17), TIMER_STATS (21)
    "00 02",              // 16 sample-rate mode DYNAMIC
    "00 02",              // 18 networks
    "00 04",              // 20 receive flows
    "00 06",              // 22 transmit flows
    "00 08",              // 24 slots per receive flow
    "00 10",              // 26 slots per transmit flow
    "00 04",              // 28 receive channels
    "00 08",              // 30 transmit channels
    "00 01",              // 32 receive channel words
    "00 01",              // 34 transmit channel words
    "00 02",              // 36 rates that follow
    "00 01",              // 38 encodings that follow
    "00 07",              // 40 supported error flags
    "00 17",              // 42 supported counter types
    "00 0F 42 40",        // 44 last word 1000000
    "00 00 00 03",        // 48 transports: VTP and RTP codes
    "00 00 00 00 00 00",  // 52 zero
    "00 01",              // 58 encryption scheme 1
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // 60 zero
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // 74 zero
    "00 00 AC 44",                                // 88 44100 Hz
    "00 00 BB 80",                                // 92 48000 Hz
    "00 18",                                      // 96 encoding 24
};

}  // namespace

TEST(VevaCodec, LimitsMatchTheHandWrittenLayout) {
    Buffer b;
    // The opcode is put into the head by hand at byte 6, because the comparison below covers the
    // head as well as the body.
    vel_store_be16(b.bytes.data() + 6, ZAZ_VEVA_GET_LIMITS);
    zaz_veva_limits l = example_limits();
    ASSERT_EQ(zaz_veva_write_limits(&b.packet, &l), VEL_ERR_SUCCESS);
    EXPECT_EQ(b.written(), hex(kLimitsFixture));
}

TEST(VevaCodec, LimitsReadBackFromTheFixture) {
    Buffer b(hex(kLimitsFixture));
    zaz_veva_limits l{};
    ASSERT_EQ(zaz_veva_read_limits(&b.packet, &l), VEL_ERR_SUCCESS);
    zaz_veva_limits want = example_limits();
    EXPECT_EQ(l.flags, want.flags);
    EXPECT_EQ(l.capabilities.flags, want.capabilities.flags);
    EXPECT_EQ(l.capabilities.transports, want.capabilities.transports);
    EXPECT_EQ(std::memcmp(l.capabilities.extra, want.capabilities.extra, 8), 0);
    EXPECT_EQ(l.samplerate_mode, want.samplerate_mode);
    // The whole struct is compared, so the last value, 0 in the example, has to come back as well
    // as the seven that the fixture spells out.
    EXPECT_EQ(std::memcmp(&l.limits, &want.limits, sizeof l.limits), 0);
    EXPECT_EQ(l.samplerates.count, 2u);
    EXPECT_EQ(l.samplerates.rates[1], 48000u);
    EXPECT_EQ(l.encodings.count, 1u);
    EXPECT_EQ(l.encodings.encodings[0], 24);
    EXPECT_EQ(l.encryption_scheme, 1u);
}

// Each case patches one 16-bit field of a good reply. 90 leaves a remainder of 2 when divided by
// 4. Six rates need 24 bytes from byte 88 and so end at 112, past the length of 98. 0xFFFC is a
// multiple of 4, so that case gets past the alignment rule and fails on the bound alone.
TEST(VevaCodec, LimitsReaderRefusesBadOffsetsAndShortLists) {
    struct Case {
        const char* name;
        size_t at;
        uint16_t value;
    } cases[] = {
        {"offset not a multiple of 4", 10, 90},
        {"rates run past the datagram", 36, 6},
        {"offset past the datagram", 10, 0xFFFC},
    };
    for (const Case& c : cases) {
        Buffer b(hex(kLimitsFixture));
        vel_store_be16(b.bytes.data() + c.at, c.value);
        zaz_veva_limits l{};
        EXPECT_EQ(zaz_veva_read_limits(&b.packet, &l), VEL_ERR_INVALIDDATA) << c.name;
    }
}

// Surplus entries in this reply are dropped and are no error, unlike in the separate encoding
// list, where a fifth entry is refused. The length has to grow with the counts: 88 + 8 * 4 + 5 * 2
// = 130. Without that the reader would refuse the lists as running past the datagram.
TEST(VevaCodec, LimitsReaderKeepsAtMostSixRatesAndFourEncodings) {
    Buffer b;
    zaz_veva_limits l = example_limits();
    ASSERT_EQ(zaz_veva_write_limits(&b.packet, &l), VEL_ERR_SUCCESS);
    // Claim 8 rates and 5 encodings, and supply their bytes.
    vel_store_be16(b.bytes.data() + 36, 8);
    vel_store_be16(b.bytes.data() + 38, 5);
    zaz_veva_packet_set_length(&b.packet, 88 + 32 + 10);
    zaz_veva_limits out{};
    ASSERT_EQ(zaz_veva_read_limits(&b.packet, &out), VEL_ERR_SUCCESS);
    EXPECT_EQ(out.samplerates.count, 6u);
    EXPECT_EQ(out.encodings.count, 4u);
}

// Channels are announced as a bit mask with 16 channels to a word, the lowest channel in the
// lowest bit. 17 channels give 0xFFFF and 0x0001, and 40 give two full words and 0x00FF. The cases
// sit on both sides of a word boundary and include zero channels, which gives no word at all.
TEST(VevaCodec, PropertiesRoundTripOverChannelCounts) {
    struct Case {
        uint16_t rx, tx;
        std::vector<uint16_t> rx_words;
    } cases[] = {
        {0, 8, {}},
        {1, 0, {0x0001}},
        {16, 2, {0xFFFF}},
        {17, 64, {0xFFFF, 0x0001}},
        {40, 40, {0xFFFF, 0xFFFF, 0x00FF}},
    };
    for (const Case& c : cases) {
        Buffer b;
        zaz_veva_properties p{};
        p.num_rxflows = 4;
        p.num_txflows = 2;
        p.rx_latency_max = 4800;
        p.max_rxflow_slots = 8;
        p.max_txflow_slots = 16;
        p.tx_fpp_min = 2;
        p.tx_fpp_max = 64;
        p.num_networks = 2;
        p.num_rxchannels = c.rx;
        p.num_txchannels = c.tx;
        p.flags = ZAZ_VEVA_PROPERTY_FLAGS_BASE | ZAZ_VEVA_PROPERTY_FLAG_IO_LOOPBACK;
        ASSERT_EQ(zaz_veva_write_properties(&b.packet, &p), VEL_ERR_SUCCESS);
        size_t r = c.rx_words.size();
        // The fixed part is 36 bytes, followed by the receive words and then the transmit words,
        // their number rounded up. For 17 receive and 64 transmit channels that is 36 + 2 * (2 +
        // 4) = 48. The transmit words are checked only through this length.
        EXPECT_EQ(zaz_veva_packet_length(&b.packet), 36 + 2 * (r + (c.tx + 15) / 16));
        EXPECT_EQ(vel_load_be16(b.bytes.data() + 10), 0xFFFF);
        EXPECT_EQ(vel_load_be16(b.bytes.data() + 30), r);
        for (size_t w = 0; w < r; ++w) {
            EXPECT_EQ(vel_load_be16(b.bytes.data() + 36 + 2 * w), c.rx_words[w]) << c.rx;
        }
        zaz_veva_properties out{};
        ASSERT_EQ(zaz_veva_read_properties(&b.packet, &out), VEL_ERR_SUCCESS);
        // Comparing all bytes also covers the fields that the test leaves at zero, so a reader
        // that fills in something of its own fails here.
        EXPECT_EQ(std::memcmp(&out, &p, sizeof p), 0) << "rx=" << c.rx << " tx=" << c.tx;
    }
}

TEST(VevaCodec, ListsRoundTripAndRefuseTooMany) {
    // The loop includes both the empty list and the longest one allowed. The fixed part is 12
    // bytes here, against 10 for the encoding list below.
    for (uint32_t n = 0; n <= ZAZ_MAX_SAMPLERATES; ++n) {
        Buffer b;
        zaz_samplerates rates{};
        for (uint32_t i = 0; i < n; ++i) {
            rates.rates[rates.count++] = 96000 - 1000 * i;  // descending: the reader sorts
        }
        ASSERT_EQ(zaz_veva_write_available_samplerates(&b.packet, &rates), VEL_ERR_SUCCESS);
        EXPECT_EQ(zaz_veva_packet_length(&b.packet), 12 + 4 * n);
        zaz_samplerates out{};
        ASSERT_EQ(zaz_veva_read_available_samplerates(&b.packet, &out), VEL_ERR_SUCCESS);
        ASSERT_EQ(out.count, n);
        // Written as i + 1 < n because n is unsigned: with an empty list, n - 1 would wrap round
        // and the loop would run far past the array.
        for (uint32_t i = 0; i + 1 < n; ++i) {
            EXPECT_LT(out.rates[i], out.rates[i + 1]);
        }
    }
    // The entry count comes from the length field alone, as (length - 10) / 2. 20 gives five
    // encodings, one more than the list holds, and is refused; 18 gives exactly four. 11 leaves
    // half an entry, which is ignored, while 9 is shorter than the head and is an error.
    struct Case {
        uint16_t length;
        vel_error_t want;
        uint32_t count;
    } cases[] = {{20, VEL_ERR_NOBUFS, 0},
                 {10, VEL_ERR_SUCCESS, 0},
                 {18, VEL_ERR_SUCCESS, 4},
                 {9, VEL_ERR_NOBUFS, 0},
                 {11, VEL_ERR_SUCCESS, 0}};
    for (const Case& c : cases) {
        Buffer b;
        zaz_veva_packet_set_length(&b.packet, c.length);
        zaz_encodings e{};
        EXPECT_EQ(zaz_veva_read_available_encodings(&b.packet, &e), c.want) << c.length;
        if (c.want == VEL_ERR_SUCCESS) {
            EXPECT_EQ(e.count, c.count);
        }
    }
}

TEST(VevaCodec, EncodingListIsSortedOnRead) {
    // The protocol and opcode words of this head are zero and the reader takes it all the same, so
    // checking them is up to its caller. The length of 16 covers three entries, sent as 32, 16,
    // 24.
    Buffer b(hex({"00 00 00 10 10 00 00 00 00 01", "00 20", "00 10", "00 18"}));
    zaz_encodings e{};
    ASSERT_EQ(zaz_veva_read_available_encodings(&b.packet, &e), VEL_ERR_SUCCESS);
    ASSERT_EQ(e.count, 3u);
    EXPECT_EQ(e.encodings[0], 16);
    EXPECT_EQ(e.encodings[1], 24);
    EXPECT_EQ(e.encodings[2], 32);
}

// --- Bundles --------------------------------------------------------------------------------

// --- Bundles --------------------------------------------------------------------------------

namespace {

// 20 receive channels need two words per slot; this bundle gives three.
const std::vector<std::string> kTwoNetworkRxBundle = {
    "01 02  00 48  00 05  03 05  00 00",  // head: length 72, RX_INIT_BUNDLES
    "00 02",                              // 10 flow index 2
    "00 00",                              // 12 zero
    "00 1E",                              // 14 slot list at word 30 (byte 60)
    "00 02",                              // 16 two slots
    "00 03",                              // 18 three words per slot
    "00 16",                              // 20 address list at word 22 (byte 44)
    "00 02",                              // 22 two addresses
    "00 04",                              // 24 four words per address
    "00 20",                              // 26 encoding 32
    "00 00 00 30",                        // 28 latency 48 samples
    "00 04",                              // 32 transport code VTPV3
    "00 00",                              // 34 zero
    "00 00 00 64",                        // 36 timestamp offset 100
    "00 00 00 00",                        // 40 not encrypted
    "EF 00 00 01  13 8C  00 00",          // 44 239.0.0.1 port 5004
    "EF 00 01 01  13 8D  00 00",          // 52 239.0.1.1 port 5005
    "00 03  00 00  FF FF",                // 60 slot 0: channels 0 and 1, padding
    "00 00  00 0C  FF FF",                // 66 slot 1: channels 18 and 19, padding
};

// The first value allows two networks and the third is the 20 receive channels. (20 + 15) / 16 = 2
// words per slot is the width the reader works out from it, whatever wider stride a bundle
// announces.
const zaz_limits kBundleLimits{2, 8, 20, 8, 8, 8, 8, 0};

// Gives the address in the byte order the socket structure stores it, with no swap, which is also
// how the reader leaves it in a bundle's `addr`. The two can therefore be compared directly.
uint32_t dotted(const char* text) {
    uint32_t addr = 0;
    vel_sockaddr sa{};
    vel_sockaddr_init(&sa, VEL_AF_INET, text, 0);
    std::memcpy(&addr, &sa.in.addr, sizeof addr);
    return addr;
}

}  // namespace

TEST(VevaCodec, BundleReaderFindsFieldsAddressesAndTheSlotList) {
    Buffer in(hex(kTwoNetworkRxBundle));
    zaz_veva_bundle b{};
    ASSERT_EQ(zaz_veva_read_rxbundle(&in.packet, &kBundleLimits, &b), VEL_ERR_SUCCESS);
    EXPECT_EQ(b.flow_index, 2);
    EXPECT_EQ(b.encoding, 32);
    EXPECT_EQ(b.latency, 48u);
    EXPECT_EQ(b.transport, ZAZ_TRANSPORT_VTPV3);
    EXPECT_EQ(b.timestamp_offset, 100u);
    EXPECT_EQ(b.encrypted, 0u);
    ASSERT_EQ(b.num_networks, 2);
    EXPECT_EQ(b.addresses[0].addr, dotted("239.0.0.1"));
    EXPECT_EQ(b.addresses[1].addr, dotted("239.0.1.1"));
    EXPECT_EQ(b.addresses[1].port, 5005);
    EXPECT_EQ(b.slots.count, 2u);
    EXPECT_EQ(b.slots.words, 2u);  // the padding word is not the slot's
    EXPECT_EQ(b.slots.stride, 3u);
    EXPECT_EQ(zaz_veva_slot_word(&b.slots, 0, 0), 0x0003);
    // Slots are found by stride, not by used width: slot 1, word 1 is list word 1 * 3 + 1 = 4, at
    // byte 60 + 8 = 68. Its 0x000C sets bits 2 and 3 of the second word, hence channels 18 and 19.
    EXPECT_EQ(zaz_veva_slot_word(&b.slots, 1, 1), 0x000C);
    EXPECT_TRUE(b.slots.list.ok());
    // The view ends with the list: one word past it reads 0 and fails.
    EXPECT_EQ(zaz_veva_slot_word(&b.slots, 2, 0), 0);
    // A word of 0 can be real data, as in the first word of slot 1, so `ok()` is what tells it
    // from a read past the end. The check for success has to come before that read, since the
    // failure stays with the list.
    EXPECT_FALSE(b.slots.list.ok());
}

// The writer lays down the fixed part and the addresses, counts the slots into the length, and
// hands back `slots` limited to exactly that space. The caller then has to fill all of it, slot by
// slot, because the packet already announces those bytes.
TEST(VevaCodec, BundleWriterLeavesTheSlotsToTheCallerAndReadsBack) {
    Buffer in(hex(kTwoNetworkRxBundle));
    zaz_veva_bundle b{};
    ASSERT_EQ(zaz_veva_read_rxbundle(&in.packet, &kBundleLimits, &b), VEL_ERR_SUCCESS);
    Buffer out;
    vel_wire_writer slots;
    ASSERT_EQ(zaz_veva_write_rxbundle(&out.packet, &b, 2, 2, &slots), VEL_ERR_SUCCESS);
    // 44 fixed bytes and two addresses of 8 make 60. Two slots of two words add 8. The input used
    // three words per slot, so the padding is not carried over.
    EXPECT_EQ(zaz_veva_packet_length(&out.packet), 60 + 8);
    EXPECT_EQ(vel_load_be16(out.bytes.data() + 14), 30);  // slots behind both addresses
    EXPECT_EQ(vel_load_be16(out.bytes.data() + 18), 2);   // written at the needed width
    ASSERT_EQ(slots.size(), 8u);
    for (uint16_t word : {0x0003, 0x0000, 0x0000, 0x000C}) {
        EXPECT_TRUE(slots.be16(word));
    }
    EXPECT_FALSE(slots.be16(0xFFFF));  // no room past the slots
    zaz_veva_bundle again{};
    ASSERT_EQ(zaz_veva_read_rxbundle(&out.packet, &kBundleLimits, &again), VEL_ERR_SUCCESS);
    EXPECT_EQ(again.latency, b.latency);
    EXPECT_EQ(again.transport, b.transport);
    EXPECT_EQ(again.addresses[1].addr, b.addresses[1].addr);
    EXPECT_EQ(zaz_veva_slot_word(&again.slots, 1, 1), 0x000C);

    Buffer tx;
    // A transmit bundle uses two places differently: byte 28 holds the 16-bit `fpp` where a
    // receive bundle has its latency, and byte 34 holds the payload type where that one has zero.
    // With no slots the packet ends right behind the addresses, at 60.
    b.fpp = 16;
    b.payload_type = 97;
    ASSERT_EQ(zaz_veva_write_txbundle(&tx.packet, &b, 0, &slots), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_load_be16(tx.bytes.data() + 28), 16);
    EXPECT_EQ(vel_load_be16(tx.bytes.data() + 34), 97);
    EXPECT_EQ(zaz_veva_packet_length(&tx.packet), 60);

    b.num_networks = ZAZ_MAX_NETWORKS + 1;
    EXPECT_EQ(zaz_veva_write_txbundle(&tx.packet, &b, 0, &slots), VEL_ERR_INVALIDDATA);
    b.num_networks = 2;
    // One byte less than the 68 the bundle needs. The refusal leaves the length at 10, the bare
    // head, so a failed write does not announce a half-built body.
    Buffer small(67);
    EXPECT_EQ(zaz_veva_write_rxbundle(&small.packet, &b, 2, 2, &slots), VEL_ERR_NOBUFS);
    EXPECT_EQ(zaz_veva_packet_length(&small.packet), 10);
}

TEST(VevaCodec, SlotAndAddressListsRefuseShapesAndBounds) {
    const zaz_limits l{2, 8, 20, 8, 8, 4, 4, 0};
    uint8_t data[64] = {};
    zaz_veva_slots s{};
    zaz_veva_ipv4_address a[ZAZ_MAX_NETWORKS];
    // The calls run while this table is being initialised, and they share `s` and `a`, so only the
    // returned codes mean anything afterwards. Sizes are in words of 2 bytes: four one-word slots
    // take 8 bytes, two four-word addresses take 16. For receive slots a width of 0 stands for the
    // needed width, here 2 words, so four slots take 16 bytes. A stride of 0xFFFF puts the second
    // slot at byte 131070, and the answer shows that this product does not wrap at 16 bits.
    struct Case {
        const char* name;
        vel_error_t got;
        vel_error_t want;
    } cases[] = {
        {"tx: four one-word slots", zaz_veva_locate_txflow_slots(4, 1, data, 8, &l, &s),
         VEL_ERR_SUCCESS},
        {"tx: more slots than allowed", zaz_veva_locate_txflow_slots(5, 1, data, 64, &l, &s),
         VEL_ERR_INVALIDPARAMETER},
        {"tx: two words per slot", zaz_veva_locate_txflow_slots(1, 2, data, 64, &l, &s),
         VEL_ERR_INVALIDPARAMETER},
        {"tx: one byte short", zaz_veva_locate_txflow_slots(4, 1, data, 7, &l, &s),
         VEL_ERR_TRUNCATED},
        {"rx: the needed width", zaz_veva_locate_rxflow_slots(4, 0, data, 16, &l, &s),
         VEL_ERR_SUCCESS},
        {"rx: narrower than needed", zaz_veva_locate_rxflow_slots(1, 1, data, 64, &l, &s),
         VEL_ERR_INVALIDPARAMETER},
        {"rx: a huge stride", zaz_veva_locate_rxflow_slots(2, 0xFFFF, data, 64, &l, &s),
         VEL_ERR_TRUNCATED},
        {"rx: no data for slots", zaz_veva_locate_rxflow_slots(1, 0, nullptr, 0, &l, &s),
         VEL_ERR_INVALIDPARAMETER},
        {"addresses: two", zaz_veva_read_ipv4_addresses(2, 4, data, 16, &l, a), VEL_ERR_SUCCESS},
        {"addresses: three", zaz_veva_read_ipv4_addresses(3, 4, data, 64, &l, a),
         VEL_ERR_INVALIDPARAMETER},
        {"addresses: entries of 3 words", zaz_veva_read_ipv4_addresses(1, 3, data, 64, &l, a),
         VEL_ERR_INVALIDPARAMETER},
        {"addresses: one byte short", zaz_veva_read_ipv4_addresses(2, 4, data, 15, &l, a),
         VEL_ERR_TRUNCATED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
}

TEST(VevaCodec, BundleReaderLooksNoFurtherThanTheLengthField) {
    Buffer in(hex(kTwoNetworkRxBundle));
    // The buffer still holds all 72 bytes, so only the length field makes this fail. The byte cut
    // off belongs to slot 1's padding, which shows that the last slot too must be present at its
    // full stride.
    zaz_veva_packet_set_length(&in.packet, 71);  // the last slot word outside
    zaz_veva_bundle b{};
    // A marker value that is not in the packet: it shows below whether a failed read touched the
    // caller's bundle.
    b.flow_index = 77;
    EXPECT_EQ(zaz_veva_read_rxbundle(&in.packet, &kBundleLimits, &b), VEL_ERR_TRUNCATED);
    EXPECT_EQ(b.flow_index, 77);  // nothing written on failure
    // One byte short of the 44-byte fixed part, so the reader stops before it can use the list
    // offsets.
    zaz_veva_packet_set_length(&in.packet, 43);
    EXPECT_EQ(zaz_veva_read_rxbundle(&in.packet, &kBundleLimits, &b), VEL_ERR_TRUNCATED);
}

TEST(VevaCodec, TransportCodesMapBothWays) {
    struct Case {
        uint16_t code;
        uint32_t transport;
    } cases[] = {{0, ZAZ_TRANSPORT_NONE}, {1, ZAZ_TRANSPORT_VTP},   {2, ZAZ_TRANSPORT_RTP},
                 {3, ZAZ_TRANSPORT_NONE}, {4, ZAZ_TRANSPORT_VTPV3}, {5, ZAZ_TRANSPORT_NONE}};
    for (const Case& c : cases) {
        EXPECT_EQ(zaz_veva_transport_from_code(c.code), c.transport) << c.code;
    }
    // The mapping is not one to one: codes 3 and 5 read as no transport, which is written as 0. A
    // transport value without a code, such as 77, also becomes 0 and raises no error.
    EXPECT_EQ(zaz_veva_transport_to_code(ZAZ_TRANSPORT_VTPV3), 4);
    EXPECT_EQ(zaz_veva_transport_to_code(ZAZ_TRANSPORT_NONE), 0);
    EXPECT_EQ(zaz_veva_transport_to_code(77), 0);
}

TEST(VevaCodec, WritersAnswerNoBufsWithoutRoom) {
    zaz_veva_limits l = example_limits();
    // 90 bytes hold the 88-byte fixed part but not the first rate, so the refusal comes from the
    // variable part of the 98-byte reply.
    Buffer tiny(90);
    EXPECT_EQ(zaz_veva_write_limits(&tiny.packet, &l), VEL_ERR_NOBUFS);
    zaz_veva_properties p{};
    // 2000 channels take 125 words and 20000 take 1250, so the packet would need 36 + 2 * 1375 =
    // 2786 bytes, more than a default Buffer offers.
    p.num_rxchannels = 2000;
    p.num_txchannels = 20000;
    Buffer full;
    EXPECT_EQ(zaz_veva_write_properties(&full.packet, &p), VEL_ERR_NOBUFS);
}

namespace {

// Builds a key update that may be wrong on purpose. The head claims 96 bytes whatever `total` is,
// and `key_length` is stored unchanged even when the key bytes are cut off at the end of the
// vector. An id is cut at the 37 bytes of its field without adding a terminator; a shorter one is
// ended by the zeros from `resize`. `total` has to reach past the id field, to at least 53.
std::vector<uint8_t> flow_key_request(uint16_t key_length, const char* id, size_t total = 96) {
    std::vector<uint8_t> r = hex({
        "01 02  00 60  00 0B  01 93  00 00",  // head: length 96, FLOW_GROUP_ENCRYPTION_KEY_UPDATE
    });
    r.resize(total, 0);
    vel_store_be16(&r[10], key_length);                                  // 10 wrapped-key length
    vel_store_be32(&r[12], 42);                                          // 12 flow group handle
    std::memcpy(&r[16], id, std::strlen(id) < 37 ? std::strlen(id) : 37);  // 16 id text
    for (size_t i = 0; i < key_length && 53 + i < total; ++i) {
        r[53 + i] = static_cast<uint8_t>(0x11 + i);  // 53 wrapped key
    }
    return r;
}

}  // namespace

TEST(VevaCodec, FlowKeyMatchesTheHandWrittenLayout) {
    Buffer in(hex({
        "01 02  00 60  00 0B  01 93  00 00",                // head: length 96
        "00 04",                                            // 10 key length 4
        "00 00 00 2A",                                      // 12 flow group 42
        "6B 65 79 2D 31 00",                                // 16 "key-1" and its terminator
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // 22 id field padding
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",     // 38 id field padding (to 52)
        "AA BB CC DD",                                      // 53 wrapped key
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // 57 padding
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // 73 padding
        "00 00 00 00 00 00 00",                             // 89 padding (to 95)
    }));
    // Guards the fixture itself: a miscounted padding row would otherwise look like a fault in the
    // reader.
    ASSERT_EQ(in.bytes.size(), 96u);
    zaz_veva_flow_key key;
    ASSERT_EQ(zaz_veva_read_flow_key(&in.packet, &key), VEL_ERR_SUCCESS);
    EXPECT_EQ(key.flow_group, 42u);
    EXPECT_STREQ(key.id, "key-1");
    EXPECT_EQ(key.key_length, 4);
    EXPECT_EQ(key.key[0], 0xAA);
    EXPECT_EQ(key.key[3], 0xDD);
    // `key` starts uninitialised, so the zero behind the four key bytes has to come from the
    // reader.
    EXPECT_EQ(key.key[4], 0x00);
}

// 96 - 53 leaves 43 bytes for the key, so a key of 41 would fit in the packet; it is the limit of
// 40 that refuses it. An id that fills all 37 bytes is no error: the reader gives up its last
// character to make room for the terminator, leaving 36.
TEST(VevaCodec, FlowKeyBoundsItsFields) {
    const char* long_id =
        "0123456789012345678901234567890123456";  // 37 characters, no room for NUL
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        vel_error_t want;
    } cases[] = {
        {"key of 40 bytes", flow_key_request(40, "id"), VEL_ERR_SUCCESS},
        {"key of 41 bytes", flow_key_request(41, "id"), VEL_ERR_MSGSIZE},
        {"key length 0xFFFF", flow_key_request(0xFFFF, "id"), VEL_ERR_MSGSIZE},
        {"95 bytes", flow_key_request(4, "id", 95), VEL_ERR_INVALIDDATA},
        {"id without terminator", flow_key_request(4, long_id), VEL_ERR_SUCCESS},
    };
    for (Case& c : cases) {
        Buffer in(c.request);
        zaz_veva_flow_key key;
        EXPECT_EQ(zaz_veva_read_flow_key(&in.packet, &key), c.want) << c.name;
        if (c.want == VEL_ERR_SUCCESS) {
            EXPECT_LE(std::strlen(key.id), ZAZ_VEVA_FLOW_KEY_ID_FIELD - 1) << c.name;
        }
    }
    Buffer in(flow_key_request(4, long_id));
    zaz_veva_flow_key key;
    ASSERT_EQ(zaz_veva_read_flow_key(&in.packet, &key), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(key.id), std::string(long_id, 36));
}

// --- Names and flags ------------------------------------------------------------------------

TEST(VevaCodec, OpcodeNames) {
    EXPECT_STREQ(zaz_veva_opcode_to_string(0x0110), "GET_LIMITS");
    EXPECT_STREQ(zaz_veva_opcode_to_string(0x0193), "FLOW_GROUP_ENCRYPTION_KEY_UPDATE");
    EXPECT_STREQ(zaz_veva_opcode_to_string(0x0180), "???");  // SET_SRATE has no text
    EXPECT_STREQ(zaz_veva_opcode_to_string(0x0530), "???");
    EXPECT_STREQ(zaz_veva_opcode_to_string(0x1000), "???");
    EXPECT_STREQ(zaz_veva_event_opcode_to_string(0x1000), "CHANGES");
    EXPECT_STREQ(zaz_veva_event_opcode_to_string(0x0110), "???");
    // Both directions keep only the low four bits: 0xFF becomes 0xF, and 0x13 loses bit 4 and
    // becomes 0x3.
    EXPECT_EQ(zaz_veva_event_flags_from_device_flags(0xFF), 0xFu);
    EXPECT_EQ(zaz_veva_event_flags_to_device_flags(0x13), 0x3u);
}
