/*
 * Checks the conversion between flow configurations and their wire form against byte tables
 * written out by hand. The two layout tests for bundles fill a config, write it, compare the
 * bytes, then read the table into fresh storage; the slot-map tests only read. List positions
 * count 16-bit words from the start of the datagram, so word 26 is byte 52. The limits passed in
 * decide how many slots and addresses are accepted and how wide a receive slot must be. Other
 * tests bend a value or a size and expect a given error or, for over-wide receive slots, success.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "veva/tests/veva_test_util.h"
#include "veva/zaz_veva_flow_config.h"

using veva_test::Buffer;
using veva_test::hex;
using veva_test::RxStorage;
using veva_test::TxStorage;

// --- Bundles --------------------------------------------------------------------------------

namespace {

// The length adds up as 44 bytes of head and fixed fields, 8 for the address and 4 for the two
// slots: 56. A transmit slot is one word holding a channel number, with FFFF for a slot that
// carries none.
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

TEST(VevaFlowConfig, TransmitBundleMatchesTheHandWrittenLayout) {
    TxStorage tx;
    tx.config.transport = ZAZ_TRANSPORT_RTP;
    tx.config.encoding = 24;
    tx.config.fpp = 16;
    tx.config.rtp_b = 97;
    tx.config.rtp_d = 0x01020304;
    tx.config.num_networks = 1;
    vel_sockaddr_init(&tx.networks[0].address, VEL_AF_INET, "239.1.2.3", 5004);
    tx.config.num_slots = 2;
    tx.slots[0] = 0;
    tx.slots[1] = 0xFFFF;
    Buffer b;
    // The opcode and status are set here because the writer fills in the configuration only, while
    // the comparison below covers the head as well.
    vel_store_be16(b.bytes.data() + 6, ZAZ_VEVA_TX_INIT_BUNDLES);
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

TEST(VevaFlowConfig, ReceiveBundleMatchesTheHandWrittenLayout) {
    // The third limit, 20 receive channels, makes a slot two 16-bit words wide, since 20 bits do
    // not fit in one.
    zaz_limits l = veva_test::limits(2, 8, 20, 8, 8);
    RxStorage rx(2);
    rx.config.transport = ZAZ_TRANSPORT_VTP;
    rx.config.encoding = 24;
    rx.config.latency = 480;
    rx.config.encrypted = 1;
    rx.config.num_networks = 1;
    vel_sockaddr_init(&rx.networks[0].address, VEL_AF_INET, "192.168.1.20", 5004);
    rx.config.num_slots = 2;
    // Channel c is bit c % 16 of word c / 16: channel 17 is bit 1 of word 1, hence 0x0002 there,
    // and channel 5 is 0x0020 in word 0.
    rx.sets[0].words[0] = 0x0001;
    rx.sets[0].words[1] = 0x0002;
    rx.sets[1].words[0] = 0x0020;
    Buffer b;
    vel_store_be16(b.bytes.data() + 6, ZAZ_VEVA_RX_INIT_BUNDLES);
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
    // count is the number of channels in the set, not of words: slot 0 holds channels 0 and 17,
    // slot 1 just channel 5.
    EXPECT_EQ(out.sets[0].count, 2);
    EXPECT_EQ(out.sets[1].count, 1);
    EXPECT_EQ(out.sets[1].words[0], 0x0020);
}

// The reader must step by the width given in the message, three words, yet keep two. Stepping by
// two would start slot 1 at byte 56 and read FFFF 0020 instead of 0020 0000. The padding is all
// ones, so it would also show up in count if it were kept.
TEST(VevaFlowConfig, ReceiveBundleWithWiderSlotsReadsTheNeededWords) {
    zaz_limits l = veva_test::limits(2, 8, 20, 8, 8);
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
    ASSERT_EQ(zaz_veva_read_rxflow_config(nullptr, &in.packet, nullptr, &out.config, &l),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(out.config.num_slots, 2);
    EXPECT_EQ(out.sets[0].words[1], 0x0002);
    EXPECT_EQ(out.sets[1].words[0], 0x0020);
    EXPECT_EQ(out.sets[1].words[1], 0x0000);
    EXPECT_EQ(out.sets[1].count, 1);
}

TEST(VevaFlowConfig, BundleReadersRefuseWhatTheLimitsDoNotAllow) {
    // With one network and two slots allowed, kTxBundle itself just fits, so a refusal comes from
    // the one word that its case overwrites.
    zaz_limits l = veva_test::limits(1, 8, 8, 8, 2);
    // The field at is a byte offset, whereas the list positions stored there are in words, and a
    // list has to fit whole. A slot list at word 27 runs from byte 54 to 58, past the end at 56;
    // an address list at word 25 runs from byte 50 to 58. Word 0xFFFF is byte 131070, which 16
    // bits cannot hold, so the end has to be computed in a wider type.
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
        vel_store_be16(in.bytes.data() + c.at, c.value);
        TxStorage out;
        EXPECT_EQ(zaz_veva_read_txflow_config(nullptr, &in.packet, nullptr, &out.config, &l),
                  c.want)
            << c.name;
    }
}

TEST(VevaFlowConfig, BundleLengthFieldBoundsTheLists) {
    // A datagram of 56 bytes whose length field says 52: the slot list is outside.
    zaz_limits l = veva_test::limits(2, 8, 8, 8, 8);
    // The address list, bytes 44 to 51, still lies inside the 52, so the slot list at byte 52
    // alone causes the error. Bytes that were received but lie past the length field do not count.
    Buffer in(hex(kTxBundle));
    zaz_veva_packet_set_length(&in.packet, 52);
    TxStorage out;
    EXPECT_EQ(zaz_veva_read_txflow_config(nullptr, &in.packet, nullptr, &out.config, &l),
              VEL_ERR_TRUNCATED);
}

TEST(VevaFlowConfig, ReceiveWriterRefusesSetsOfTheWrongWidth) {
    zaz_limits l = veva_test::limits(1, 8, 20, 8, 8);
    RxStorage rx(1);  // one word, two needed
    rx.config.num_slots = 1;
    Buffer b;
    EXPECT_EQ(zaz_veva_write_rxflow_config(nullptr, &b.packet, 0, &rx.config, &l),
              VEL_ERR_INVALIDDATA);
    // A refused write leaves the length at the ten bytes of the head, so the packet still has no
    // body.
    EXPECT_EQ(zaz_veva_packet_length(&b.packet), 10);
}

TEST(VevaFlowConfig, WriterAnswersNoBufsWithoutRoom) {
    TxStorage tx;
    // This would take 44 bytes of head and fixed fields, 16 for two addresses and 400 for the
    // slots: 460 bytes in a buffer of 100.
    tx.config.num_slots = 200;
    tx.config.num_networks = 2;
    Buffer small(100);
    EXPECT_EQ(zaz_veva_write_txflow_config(nullptr, &small.packet, 0, &tx.config), VEL_ERR_NOBUFS);
}

TEST(VevaFlowConfig, SlotMapsMatchTheHandWrittenLayout) {
    std::vector<uint8_t> tx_map = hex({
        "01 02  00 14  00 09  03 81  00 00",  // head: length 20, TX_REPLACE_MAP
        "00 02",                              // 10 flow 2
        "00 03",                              // 12 three slots
        "00 05  00 06  FF FF",                // 14 channels 5, 6, none
    });
    zaz_limits l = veva_test::limits(1, 8, 20, 8, 8);
    TxStorage tx;
    // A map has no list positions: the count sits at byte 12 and the slots follow at 14. The
    // reader therefore gets a bare pointer and the 6 bytes that remain, exactly three slots of one
    // word.
    ASSERT_EQ(zaz_veva_read_txflow_slots(&tx.config, vel_load_be16(&tx_map[12]), 1, &tx_map[14],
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
    // Width 0 stands for the width the limits call for, since a receive map carries none of its
    // own. Here that is two words, so one slot takes the 4 bytes left.
    ASSERT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 1, 0, &rx_map[14], rx_map.size() - 14, &l),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(rx.config.num_slots, 1);
    EXPECT_EQ(rx.sets[0].count, 6);
    EXPECT_EQ(rx.sets[0].words[0], 0x8001);
    EXPECT_EQ(rx.sets[0].words[1], 0x000F);
}

TEST(VevaFlowConfig, SlotReadersRefuseCountsAndWidthsTheyCannotHold) {
    // The last limit allows four slots, so five are refused although the data would hold them. The
    // sizes are tested one byte short: four transmit slots need 8 bytes and get 7, four receive
    // slots of two words need 16 and get 15.
    zaz_limits l = veva_test::limits(1, 8, 20, 8, 4);
    uint8_t data[64] = {};
    TxStorage tx;
    RxStorage rx(2);
    EXPECT_EQ(zaz_veva_read_txflow_slots(&tx.config, 5, 1, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_veva_read_txflow_slots(&tx.config, 2, 2, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_veva_read_txflow_slots(&tx.config, 4, 1, data, 7, &l), VEL_ERR_TRUNCATED);
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 5, 0, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    // Width 1 is below the two words that 20 channels need, which makes it a bad parameter. Width
    // 0xFFFF further down is wide enough, but two such slots need 262140 bytes, so that one is a
    // truncation.
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 1, 1, data, sizeof data, &l),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 4, 0, data, 15, &l), VEL_ERR_TRUNCATED);
    EXPECT_EQ(zaz_veva_read_rxflow_slots(&rx.config, 2, 0xFFFF, data, sizeof data, &l),
              VEL_ERR_TRUNCATED);
    // None of the refused receive maps may leave a slot count behind.
    EXPECT_EQ(rx.config.num_slots, 0);
}

