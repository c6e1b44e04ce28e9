/*
 * Checks the zaz veva packet codec on memory buffers alone, mostly against hand-written hex
 * fixtures whose remarks give the byte offset of each field. Writers must reproduce a fixture
 * exactly and readers must recover the values from it; other tests overwrite one field at its
 * offset and look at the error returned. Buffer ties the bytes to the packet view that the codec
 * functions take, and TxStorage and RxStorage supply the arrays behind the flow configurations.
 * Multi-byte fields are big-endian, and the length in the packet head, not just the size of the
 * buffer, decides where a packet ends.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "veva/tests/veva_test_util.h"
#include "veva/zaz_veva.h"

using veva_test::hex;
using veva_test::RxStorage;
using veva_test::TxStorage;

namespace {

// The packet view points into this object's own vector, so a Buffer must not be copied: the copy's
// view would still refer to the source's bytes.
struct Buffer {
    std::vector<uint8_t> bytes;
    zaz_veva_packet packet;
    explicit Buffer(size_t size = ZAZ_VEVA_MAX_PACKET) : bytes(size, 0) {
        packet = zaz_veva_packet{bytes.data(), bytes.size()};
        // Writes a bare head: version 0x0102, length 10, sequence 7, opcode 0, status 1. Tests
        // that compare whole packets therefore put the opcode in at byte 6 themselves, and set the
        // status where the fixture has 0.
        zaz_veva_packet_write_head(&packet, 0x0102, 10, 7, 0, 1);
    }
    // Takes a finished datagram as it is; its length field may disagree with the number of bytes,
    // which some tests use.
    explicit Buffer(std::vector<uint8_t> b) : bytes(std::move(b)) {
        packet = zaz_veva_packet{bytes.data(), bytes.size()};
    }
    std::vector<uint8_t> written() const {
        // Cuts at the length field, so a writer that stores its data but forgets to update the
        // length fails the comparison too.
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + zaz_veva_packet_length(&packet));
    }
};

zaz_veva_limits example_limits() {
    zaz_veva_limits l{};
    l.flags = 0x000B;
    // These two flags are bits 17 and 21 of the flags word on the wire. Together with 0x000B in
    // the low half they give 00 22 00 0B.
    l.capabilities.flags = ZAZ_CAPABILITY_RX_LOOPBACK | ZAZ_CAPABILITY_TIMER_STATS;
    // In memory there is one bit per transport constant. On the wire the same set is 00 00 00 03:
    // bits 0 and 1 for the transports with codes 1 and 2.
    l.capabilities.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP);
    // Ends up as the eight bytes at offset 40: 00 07, 00 17 and 00 0F 42 40, which is 1000000.
    zaz_capabilities_set_extra(&l.capabilities, 7, 0x0017, 1000000);
    l.samplerate_mode = ZAZ_SAMPLERATE_MODE_DYNAMIC;
    // The order here is not the wire order; in the fixture these values appear from byte 18 on as
    // 2, 4, 6, 8, 16, 4, 8.
    l.limits = zaz_limits{2, 8, 4, 6, 4, 16, 8, 0};
    l.samplerates.count = 2;
    l.samplerates.rates[0] = 44100;
    l.samplerates.rates[1] = 48000;
    l.encodings.count = 1;
    l.encodings.encodings[0] = 24;
    l.encryption_scheme = 1;
    return l;
}

// The length of 98 is the fixed part of 88 bytes, two rates of 4 bytes and one encoding of 2. A
// change to either list also changes the length in the head and the counts at 36 and 38.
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
    // The limits writer leaves the opcode alone, so it is set here; sequence 7 and status 1
    // already match the fixture.
    zaz_veva_put_u16(b.bytes.data() + 6, ZAZ_VEVA_GET_LIMITS);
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
    // Covers the whole eight-byte extra block, error flags, counter types and last word at once.
    EXPECT_EQ(std::memcmp(l.capabilities.extra, want.capabilities.extra, 8), 0);
    EXPECT_EQ(l.samplerate_mode, want.samplerate_mode);
    EXPECT_EQ(std::memcmp(&l.limits, &want.limits, sizeof l.limits), 0);
    EXPECT_EQ(l.samplerates.count, 2u);
    EXPECT_EQ(l.samplerates.rates[1], 48000u);
    EXPECT_EQ(l.encodings.count, 1u);
    EXPECT_EQ(l.encodings.encodings[0], 24);
    EXPECT_EQ(l.encryption_scheme, 1u);
}

TEST(VevaCodec, LimitsReaderRefusesBadOffsetsAndShortLists) {
    // The rate count of 6 needs 88 + 24 = 112 bytes where there are 98. The offset 0xFFFC is a
    // multiple of 4, so it is the bounds check and not the alignment check that has to refuse it.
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
        zaz_veva_put_u16(b.bytes.data() + c.at, c.value);
        zaz_veva_limits l{};
        EXPECT_EQ(zaz_veva_read_limits(&b.packet, &l), VEL_ERR_INVALIDDATA) << c.name;
    }
}

TEST(VevaCodec, LimitsReaderKeepsAtMostSixRatesAndFourEncodings) {
    Buffer b;
    zaz_veva_limits l = example_limits();
    ASSERT_EQ(zaz_veva_write_limits(&b.packet, &l), VEL_ERR_SUCCESS);
    // Claim 8 rates and 5 encodings, and supply their bytes.
    zaz_veva_put_u16(b.bytes.data() + 36, 8);
    zaz_veva_put_u16(b.bytes.data() + 38, 5);
    // 88 fixed bytes, 8 rates of 4 and 5 encodings of 2 make 130. The lists lie fully inside the
    // packet, so the reader shortens them to what its arrays hold instead of returning an error.
    zaz_veva_packet_set_length(&b.packet, 88 + 32 + 10);
    zaz_veva_limits out{};
    ASSERT_EQ(zaz_veva_read_limits(&b.packet, &out), VEL_ERR_SUCCESS);
    EXPECT_EQ(out.samplerates.count, 6u);
    EXPECT_EQ(out.encodings.count, 4u);
}

TEST(VevaCodec, PropertiesRoundTripOverChannelCounts) {
    // rx_words holds the expected receive channel mask, one bit per channel from bit 0 up: 17
    // channels fill one word and set bit 0 of the next, and 40 end with 0x00FF.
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
        // One 16-bit word per 16 channels, rounded up. For 17 receive and 64 transmit channels
        // that is 2 + 4 words, so 36 + 12 = 48 bytes.
        EXPECT_EQ(zaz_veva_packet_length(&b.packet), 36 + 2 * (r + (c.tx + 15) / 16));
        EXPECT_EQ(zaz_veva_get_u16(b.bytes.data() + 10), 0xFFFF);
        EXPECT_EQ(zaz_veva_get_u16(b.bytes.data() + 30), r);
        for (size_t w = 0; w < r; ++w) {
            EXPECT_EQ(zaz_veva_get_u16(b.bytes.data() + 36 + 2 * w), c.rx_words[w]) << c.rx;
        }
        zaz_veva_properties out{};
        ASSERT_EQ(zaz_veva_read_properties(&b.packet, &out), VEL_ERR_SUCCESS);
        // Compares the whole struct, so a field lost by either the writer or the reader shows up;
        // both objects start zeroed.
        EXPECT_EQ(std::memcmp(&out, &p, sizeof p), 0) << "rx=" << c.rx << " tx=" << c.tx;
    }
}

TEST(VevaCodec, ListsRoundTripAndRefuseTooMany) {
    // Includes the empty list, which is a valid packet of 12 bytes.
    for (uint32_t n = 0; n <= ZAZ_MAX_SAMPLERATES; ++n) {
        Buffer b;
        zaz_samplerates rates{};
        for (uint32_t i = 0; i < n; ++i) {
            // Gives 96000, 95000 and so on, all different, which the strict comparison below
            // depends on.
            rates.rates[rates.count++] = 96000 - 1000 * i;  // descending: the reader sorts
        }
        ASSERT_EQ(zaz_veva_write_available_samplerates(&b.packet, &rates), VEL_ERR_SUCCESS);
        EXPECT_EQ(zaz_veva_packet_length(&b.packet), 12 + 4 * n);
        zaz_samplerates out{};
        ASSERT_EQ(zaz_veva_read_available_samplerates(&b.packet, &out), VEL_ERR_SUCCESS);
        ASSERT_EQ(out.count, n);
        for (uint32_t i = 0; i + 1 < n; ++i) {
            EXPECT_LT(out.rates[i], out.rates[i + 1]);
        }
    }
    // Encodings start at byte 10 and take 2 bytes each, and the count comes from the length field.
    // Length 18 gives 4, length 20 gives 5, which is one too many, and length 11 gives 0 because
    // the odd byte is dropped. Length 9 is shorter than the head.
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
    // The length 0x0010 is 16: the 10-byte head and three entries, sent as 32, 16, 24.
    Buffer b(hex({"00 00 00 10 10 00 00 00 00 01", "00 20", "00 10", "00 18"}));
    zaz_encodings e{};
    ASSERT_EQ(zaz_veva_read_available_encodings(&b.packet, &e), VEL_ERR_SUCCESS);
    ASSERT_EQ(e.count, 3u);
    EXPECT_EQ(e.encodings[0], 16);
    EXPECT_EQ(e.encodings[1], 24);
    EXPECT_EQ(e.encodings[2], 32);
}

// --- Bundles --------------------------------------------------------------------------------

namespace {

// List positions count 16-bit words from the start of the packet, so a byte offset is twice the
// field. The slots end at 52 + 2 * 2 = 56, the length in the head.
const std::vector<std::string> kTxBundle = {
    "01 02  00 38  00 07  03 85  00 00",  // head: length 56, TX_INIT_BUNDLES
    "00 03",                              // 10 flow index 3
    "00 00",                              // 12 zero
    "00 1A",                              // 14 slot list at word 26 (byte 52)
    "00 02",                              // 16 two slots
    "00 01",                              // 18 one word per slot
    "00 16",                              // 20 address list at word 22 (byte 44)
    "00 01",                              // 22 one address
    "00 04",                              // 24 four words per address
    "00 18",                              // 26 encoding 24
    "00 10",                              // 28 16 frames per packet
    "00 00",                              // 30 zero
    "00 02",                              // 32 transport code RTP
    "00 61",                              // 34 payload type 97
    "01 02 03 04",                        // 36 timestamp offset
    "00 00 00 00",                        // 40 not encrypted
    "EF 01 02 03  13 8C  00 00",          // 44 239.1.2.3 port 5004
    "00 00  FF FF",                       // 52 slots: channel 0, none
};

// 20 receive channels: two words per slot.
const std::vector<std::string> kRxBundle = {
    "01 02  00 3C  00 07  03 05  00 00",  // head: length 60, RX_INIT_BUNDLES
    "00 01",                              // 10 flow index 1
    "00 00",                              // 12 zero
    "00 1A",                              // 14 slot list at word 26
    "00 02",                              // 16 two slots
    "00 02",                              // 18 two words per slot
    "00 16",                              // 20 address list at word 22
    "00 01",                              // 22 one address
    "00 04",                              // 24 four words per address
    "00 18",                              // 26 encoding 24
    "00 00 01 E0",                        // 28 latency 480 samples
    "00 01",                              // 32 transport code VTP
    "00 00",                              // 34 zero
    "00 00 00 00",                        // 36 timestamp offset
    "00 00 00 01",                        // 40 encrypted
    "C0 A8 01 14  13 8C  00 00",          // 44 192.168.1.20 port 5004
    "00 01 00 02",                        // 52 slot 0: channels 0 and 17
    "00 20 00 00",                        // 56 slot 1: channel 5
};

}  // namespace

TEST(VevaCodec, TransmitBundleMatchesTheHandWrittenLayout) {
    TxStorage tx;
    tx.config.transport = ZAZ_TRANSPORT_RTP;
    tx.config.encoding = 24;
    tx.config.fpp = 16;
    tx.config.rtp_b = 97;
    tx.config.rtp_d = 0x01020304;
    tx.config.num_networks = 1;
    // Takes 8 bytes on the wire: four of address, the port 5004 as 13 8C, and two zero bytes.
    // Hence four words per address.
    vel_sockaddr_init(&tx.networks[0].address, VEL_AF_INET, "239.1.2.3", 5004);
    tx.config.num_slots = 2;
    tx.slots[0] = 0;
    // 0xFFFF marks a slot that carries no channel; it must come through unchanged in both
    // directions.
    tx.slots[1] = 0xFFFF;
    Buffer b;
    zaz_veva_put_u16(b.bytes.data() + 6, ZAZ_VEVA_TX_INIT_BUNDLES);
    // Buffer starts with status 1 while the fixture has 0, so without this the comparison would
    // fail at byte 9.
    zaz_veva_packet_set_status(&b.packet, 0);
    ASSERT_EQ(zaz_veva_write_txflow_config(nullptr, &b.packet, 3, &tx.config), VEL_ERR_SUCCESS);
    EXPECT_EQ(b.written(), hex(kTxBundle));

    Buffer in(hex(kTxBundle));
    TxStorage out;
    uint16_t index = 0;
    zaz_limits l = veva_test::limits(2, 8, 8, 8, 8);
    ASSERT_EQ(zaz_veva_read_txflow_config(nullptr, &in.packet, &index, &out.config, &l),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(out.config.transport, ZAZ_TRANSPORT_RTP);
    EXPECT_EQ(out.config.fpp, 16);
    EXPECT_EQ(out.config.rtp_b, 97);
    EXPECT_EQ(out.config.rtp_d, 0x01020304u);
    ASSERT_EQ(out.config.num_slots, 2);
    EXPECT_EQ(out.slots[1], 0xFFFF);
    ASSERT_EQ(out.config.num_networks, 1);
    EXPECT_TRUE(vel_sockaddr_equal(&out.networks[0].address, &tx.networks[0].address));
}

TEST(VevaCodec, ReceiveBundleMatchesTheHandWrittenLayout) {
    // The 20 receive channels decide the slot width: 20 bits need two 16-bit words, so the writer
    // and the reader both need these limits.
    zaz_limits l = veva_test::limits(2, 8, 20, 8, 8);
    RxStorage rx(2);
    rx.config.transport = ZAZ_TRANSPORT_VTP;
    rx.config.encoding = 24;
    rx.config.latency = 480;
    rx.config.encrypted = 1;
    rx.config.num_networks = 1;
    vel_sockaddr_init(&rx.networks[0].address, VEL_AF_INET, "192.168.1.20", 5004);
    rx.config.num_slots = 2;
    rx.sets[0].words[0] = 0x0001;
    // Channel n is bit n % 16 of word n / 16. Channel 17 is bit 1 of word 1, so 0x0002, and
    // channel 5 below is bit 5 of word 0, so 0x0020.
    rx.sets[0].words[1] = 0x0002;
    rx.sets[1].words[0] = 0x0020;
    Buffer b;
    zaz_veva_put_u16(b.bytes.data() + 6, ZAZ_VEVA_RX_INIT_BUNDLES);
    zaz_veva_packet_set_status(&b.packet, 0);
    ASSERT_EQ(zaz_veva_write_rxflow_config(nullptr, &b.packet, 1, &rx.config, &l), VEL_ERR_SUCCESS);
    EXPECT_EQ(b.written(), hex(kRxBundle));

    Buffer in(hex(kRxBundle));
    RxStorage out;
    uint16_t index = 0;
    ASSERT_EQ(zaz_veva_read_rxflow_config(nullptr, &in.packet, &index, &out.config, &l),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(out.config.latency, 480u);
    EXPECT_EQ(out.config.encrypted, 1u);
    ASSERT_EQ(out.config.num_slots, 2);
    EXPECT_EQ(out.sets[0].num_words, 2);
    // The wire carries only the mask, so the reader has to count the channels itself: two bits in
    // slot 0, one in slot 1.
    EXPECT_EQ(out.sets[0].count, 2);
    EXPECT_EQ(out.sets[1].count, 1);
    EXPECT_EQ(out.sets[1].words[0], 0x0020);
}

TEST(VevaCodec, ReceiveBundleWithWiderSlotsReadsTheNeededWords) {
    zaz_limits l = veva_test::limits(2, 8, 20, 8, 8);
    // The step from slot to slot follows the packet's own width of three words, so slot 1 starts
    // at 52 + 6 = 58. Stepping by the two needed words would start it at 56, in the padding of
    // slot 0.
    Buffer in(hex({
        "01 02  00 40  00 07  03 05  00 00",  // head: length 64
        "00 01  00 00  00 1A  00 02",         // flow 1, slot list at word 26, two slots
        "00 03",                              // 18 three words per slot (two needed)
        "00 16  00 01  00 04",                // one address, four words each
        "00 18  00 00 01 E0  00 01  00 00",   // encoding, latency, VTP
        "00 00 00 00  00 00 00 00",           // timestamp offset, not encrypted
        "C0 A8 01 14  13 8C  00 00",          // 44 address
        "00 01 00 02 FF FF",                  // 52 slot 0: channels 0, 17, then padding
        "00 20 00 00 FF FF",                  // 58 slot 1: channel 5, then padding
    }));
    RxStorage out;
    // The flow index is optional: a caller that doesn't want it passes null.
    ASSERT_EQ(zaz_veva_read_rxflow_config(nullptr, &in.packet, nullptr, &out.config, &l),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(out.config.num_slots, 2);
    EXPECT_EQ(out.sets[0].words[1], 0x0002);
    EXPECT_EQ(out.sets[1].words[0], 0x0020);
    // Must be the zero at byte 60; the FF FF after it is padding and must not reach the set.
    EXPECT_EQ(out.sets[1].words[1], 0x0000);
    EXPECT_EQ(out.sets[1].count, 1);
}

TEST(VevaCodec, BundleReadersRefuseWhatTheLimitsDoNotAllow) {
    // Allows one network and two slots per flow, so the fixture itself would pass and each case
    // fails through its one changed field.
    zaz_limits l = veva_test::limits(1, 8, 8, 8, 2);
    // The order of the checks matters. Three slots would also run past the end, 52 + 6 = 58 of 56
    // bytes, yet the limit is to be reported and not the truncation. The truncated cases keep
    // their counts legal: word 27 is byte 54 and needs 4 more bytes, word 25 is byte 50 and needs
    // 8.
    struct Case {
        const char* name;
        size_t at;
        uint16_t value;
        vel_error_t want;
    } cases[] = {
        {"two words per slot", 18, 2, VEL_ERR_INVALIDPARAMETER},
        {"address entries of 3 words", 24, 3, VEL_ERR_INVALIDPARAMETER},
        {"more slots than allowed", 16, 3, VEL_ERR_INVALIDPARAMETER},
        {"more addresses than networks", 22, 2, VEL_ERR_INVALIDPARAMETER},
        {"slot list past the datagram", 14, 27, VEL_ERR_TRUNCATED},
        {"slot list far past the datagram", 14, 0xFFFF, VEL_ERR_TRUNCATED},
        {"address list past the datagram", 20, 25, VEL_ERR_TRUNCATED},
    };
    for (const Case& c : cases) {
        Buffer in(hex(kTxBundle));
        zaz_veva_put_u16(in.bytes.data() + c.at, c.value);
        TxStorage out;
        EXPECT_EQ(zaz_veva_read_txflow_config(nullptr, &in.packet, nullptr, &out.config, &l),
                  c.want)
            << c.name;
    }
}

TEST(VevaCodec, BundleLengthFieldBoundsTheLists) {
    // A datagram of 56 bytes whose length field says 52: the slot list is outside.
    zaz_limits l = veva_test::limits(2, 8, 8, 8, 8);
    Buffer in(hex(kTxBundle));
    zaz_veva_packet_set_length(&in.packet, 52);
    TxStorage out;
    EXPECT_EQ(zaz_veva_read_txflow_config(nullptr, &in.packet, nullptr, &out.config, &l),
              VEL_ERR_TRUNCATED);
}

TEST(VevaCodec, TransportCodesMapBothWays) {
    struct Case {
        uint16_t code;
        uint32_t transport;
    } cases[] = {{0, ZAZ_TRANSPORT_NONE}, {1, ZAZ_TRANSPORT_VTP},   {2, ZAZ_TRANSPORT_RTP},
                 {3, ZAZ_TRANSPORT_NONE}, {4, ZAZ_TRANSPORT_VTPV3}, {5, ZAZ_TRANSPORT_NONE}};
    for (const Case& c : cases) {
        // Codes 3 and 5 have no transport and read as NONE rather than as an error. The other
        // direction does the same: NONE and the unknown 77 are written as 0.
        EXPECT_EQ(zaz_veva_transport_from_code(c.code), c.transport) << c.code;
    }
    EXPECT_EQ(zaz_veva_transport_to_code(ZAZ_TRANSPORT_VTPV3), 4);
    EXPECT_EQ(zaz_veva_transport_to_code(ZAZ_TRANSPORT_NONE), 0);
    EXPECT_EQ(zaz_veva_transport_to_code(77), 0);
}

TEST(VevaCodec, ReceiveWriterRefusesSetsOfTheWrongWidth) {
    zaz_limits l = veva_test::limits(1, 8, 20, 8, 8);
    RxStorage rx(1);  // one word, two needed
    rx.config.num_slots = 1;
    Buffer b;
    EXPECT_EQ(zaz_veva_write_rxflow_config(nullptr, &b.packet, 0, &rx.config, &l),
              VEL_ERR_INVALIDDATA);
    // The length still covers just the head, so a refused configuration leaves no half-written
    // body in the packet.
    EXPECT_EQ(zaz_veva_packet_length(&b.packet), 10);
}

TEST(VevaCodec, WritersAnswerNoBufsWithoutRoom) {
    TxStorage tx;
    // The slots alone need 400 bytes, four times what the buffer has.
    tx.config.num_slots = 200;
    tx.config.num_networks = 2;
    Buffer small(100);
    EXPECT_EQ(zaz_veva_write_txflow_config(nullptr, &small.packet, 0, &tx.config), VEL_ERR_NOBUFS);
    zaz_veva_limits l = example_limits();
    // Larger than the fixed 88 bytes but smaller than the 98 needed, so the room for the lists has
    // to be checked as well.
    Buffer tiny(90);
    EXPECT_EQ(zaz_veva_write_limits(&tiny.packet, &l), VEL_ERR_NOBUFS);
    zaz_veva_properties p{};
    // 2000 channels take 125 words and 20000 take 1250, so the packet would need 36 + 2750 = 2786
    // bytes, more than a full-size buffer has.
    p.num_rxchannels = 2000;
    p.num_txchannels = 20000;
    Buffer full;
    EXPECT_EQ(zaz_veva_write_properties(&full.packet, &p), VEL_ERR_NOBUFS);
}

// --- Slot maps ------------------------------------------------------------------------------

TEST(VevaCodec, SlotMapsMatchTheHandWrittenLayout) {
    std::vector<uint8_t> tx_map = hex({
        "01 02  00 14  00 09  03 81  00 00",  // head: length 20, TX_REPLACE_MAP
        "00 02",                              // 10 flow 2
        "00 03",                              // 12 three slots
        "00 05  00 06  FF FF",                // 14 channels 5, 6, none
    });
    zaz_limits l = veva_test::limits(1, 8, 20, 8, 8);
    TxStorage tx;
    // The slot readers get the list without its packet: the count from byte 12, one word per slot,
    // and the 6 bytes left after offset 14.
    ASSERT_EQ(zaz_veva_read_txflow_slots(&tx.config, zaz_veva_get_u16(&tx_map[12]), 1, &tx_map[14],
                                         tx_map.size() - 14, &l),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(tx.config.num_slots, 3);
    EXPECT_EQ(tx.slots[0], 5);
    EXPECT_EQ(tx.slots[2], 0xFFFF);

    std::vector<uint8_t> rx_map = hex({
        "01 02  00 12  00 09  03 01  00 00",  // head: length 18, RX_REPLACE_MAP
        "00 00",                              // 10 flow 0
        "00 01",                              // 12 one slot
        "80 01  00 0F",                       // 14 channels 0, 15 and 16-19
    });
    RxStorage rx(2);
    // A width of 0 makes the reader take the width from the limits, here two words for 20
    // channels.
    ASSERT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 1, 0, &rx_map[14], rx_map.size() - 14, &l),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(rx.config.num_slots, 1);
    // 0x8001 has bits 0 and 15 and 0x000F has four more, channels 16 to 19, which makes 6.
    EXPECT_EQ(rx.sets[0].count, 6);
    EXPECT_EQ(rx.sets[0].words[0], 0x8001);
    EXPECT_EQ(rx.sets[0].words[1], 0x000F);
}

TEST(VevaCodec, SlotReadersRefuseCountsAndWidthsTheyCannotHold) {
    // At most 4 slots per flow, and 20 receive channels, which need two words per receive slot.
    zaz_limits l = veva_test::limits(1, 8, 20, 8, 4);
    uint8_t data[64] = {};
    TxStorage tx;
    RxStorage rx(2);
    EXPECT_EQ(zaz_veva_read_txflow_slots(&tx.config, 5, 1, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    // A transmit slot holds a single channel number, so a width other than one word is refused
    // even though the data would be long enough.
    EXPECT_EQ(zaz_veva_read_txflow_slots(&tx.config, 2, 2, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    // Four slots of one word need 8 bytes, one more than is given.
    EXPECT_EQ(zaz_veva_read_txflow_slots(&tx.config, 4, 1, data, 7, &l), VEL_ERR_TRUNCATED);
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 5, 0, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    // One word can't hold 20 channels. A width that is too small is an error, while a larger one
    // is allowed.
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 1, 1, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    // With width 0 each slot takes two words, so four slots need 16 bytes, one more than is given.
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 4, 0, data, 15, &l), VEL_ERR_TRUNCATED);
    // Two slots of 65535 words need 262140 bytes; the size has to be worked out in more than 16
    // bits to be compared with the 64 available.
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 2, 0xFFFF, data, sizeof data, &l),
              VEL_ERR_TRUNCATED);
    // None of the refused calls may leave a slot count behind, or a caller could go on to use
    // slots that were never filled.
    EXPECT_EQ(rx.config.num_slots, 0);
}

// --- Flow key -------------------------------------------------------------------------------

namespace {

// Builds a request whose head says 96 bytes whatever total is, so total = 95 gives a datagram
// shorter than its own length field. The key length is stored as given, even when the key can't
// fit.
std::vector<uint8_t> flow_key_request(uint16_t key_length, const char* id, size_t total = 96) {
    std::vector<uint8_t> r = hex({
        "01 02  00 60  00 0B  01 93  00 00",  // head: length 96, FLOW_GROUP_ENCRYPTION_KEY_UPDATE
    });
    r.resize(total, 0);
    zaz_veva_put_u16(&r[10], key_length);                                  // 10 wrapped-key length
    zaz_veva_put_u32(&r[12], 42);                                          // 12 flow group handle
    // Copies at most 37 bytes and no terminator, which otherwise comes from the zero fill. A
    // 37-character id fills bytes 16 to 52 and runs right up to the key at 53.
    std::memcpy(&r[16], id, std::strlen(id) < 37 ? std::strlen(id) : 37);  // 16 id text
    // Stops at the end of the datagram: with a key length of 0xFFFF only the 43 bytes from 53 to
    // 95 are written.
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
    // Guards the hand-counted padding above: 16 bytes before the id, 37 of id field, and 43 for
    // the key and its padding.
    ASSERT_EQ(in.bytes.size(), 96u);
    pelix_media_flow_key_t key;
    uint32_t group = 0;
    ASSERT_EQ(zaz_veva_read_flow_key(&in.packet, &group, &key), VEL_ERR_SUCCESS);
    EXPECT_EQ(group, 42u);
    EXPECT_STREQ(key.id, "key-1");
    EXPECT_EQ(key.key.length, 4);
    EXPECT_EQ(key.key.bytes[0], 0xAA);
    EXPECT_EQ(key.key.bytes[3], 0xDD);
    // key is not initialised here, so the zero after the four key bytes has to come from the
    // reader.
    EXPECT_EQ(key.key.bytes[4], 0x00);
}

TEST(VevaCodec, FlowKeyBoundsItsFields) {
    const char* long_id =
        "0123456789012345678901234567890123456";  // 37 characters, no room for NUL
    // 40 bytes is the longest key accepted, although the field has room for 43. One byte more is
    // reported as MSGSIZE, which is kept apart from INVALIDDATA for a datagram that is too short.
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
        pelix_media_flow_key_t key;
        uint32_t group = 0;
        EXPECT_EQ(zaz_veva_read_flow_key(&in.packet, &group, &key), c.want) << c.name;
        // The id is looked at only after success, because a refused request may leave key unset.
        if (c.want == VEL_ERR_SUCCESS) {
            EXPECT_LE(std::strlen(key.id), PELIX_MEDIA_FLOW_KEY_ID_MAX) << c.name;
        }
    }
    Buffer in(flow_key_request(4, long_id));
    pelix_media_flow_key_t key;
    uint32_t group = 0;
    ASSERT_EQ(zaz_veva_read_flow_key(&in.packet, &group, &key), VEL_ERR_SUCCESS);
    // An id that fills its field is cut and not refused: the first 36 characters stay and the 37th
    // gives way to the terminator.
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
    // Bits that have no counterpart are dropped without an error: 0xFF keeps its low four bits,
    // and 0x13 loses bit 4 and becomes 0x3.
    EXPECT_EQ(zaz_veva_event_flags_from_device_flags(0xFF), 0xFu);
    EXPECT_EQ(zaz_veva_event_flags_to_device_flags(0x13), 0x3u);
}
