// The replies of plain values and lists: each writer against a hand-written
// layout, each reader over the same bytes, and both together at the lists'
// extremes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support/ts_bytes.h"
#include "test_support/veva/ts_veva.h"
#include "veva/wire/zaz_veva_replies.h"

using Buffer = vek_test::VevaBuffer;
using vek_test::Bytes;
using vek_test::hex;

namespace {

using Flat = std::vector<uint64_t>;

// An address as the codec keeps it: the four bytes in network order.
uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// Widens each 16-bit value to 64 bits, so that replies of different widths compare as one type. A
// list of count 0 gives an empty vector.
Flat values16(zaz_veva_values v) {
    Flat out;
    for (uint32_t i = 0; i < v.count; ++i) {
        out.push_back(zaz_veva_value16(&v, i));
    }
    return out;
}

// The same walk for 32-bit values. The accessor has to match the width the reply carries, because
// the view is read element by element through it.
Flat values32(zaz_veva_values v) {
    Flat out;
    for (uint32_t i = 0; i < v.count; ++i) {
        out.push_back(zaz_veva_value32(&v, i));
    }
    return out;
}

// The same for byte values, used for the two level lists of the signal presence reply.
Flat values8(zaz_veva_values v) {
    Flat out;
    for (uint32_t i = 0; i < v.count; ++i) {
        out.push_back(zaz_veva_value8(&v, i));
    }
    return out;
}

// Appends b to a copy of a, so a reader can put fixed fields in front of a list: Flat{1, 2} +
// Flat{5, 6} is {1, 2, 5, 6}.
Flat operator+(Flat a, const Flat& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A reply: how the engine writes it (the writer on one record), how the
// client reads it back (flattened to its values, empty when refused) and
// what a reader must find in the fixture, written by hand from the layout.
struct Reply {
    // Shown with each failure, and also the key by which ReadersRefuseListsThatRunPastTheReply
    // looks an entry up, so a renamed reply must be renamed there as well.
    const char* name;
    // Stored in the head by the layout test before the writer runs. The fixture spells the same
    // opcode as bytes, so the constant's value is checked along with the layout.
    uint16_t opcode;
    std::function<vel_error_t(zaz_veva_packet*)> write;
    // Returns an empty vector when the reader refuses. That cannot be mistaken for a result, since
    // each entry's expected record holds at least one value.
    std::function<Flat(const zaz_veva_packet*)> read;
    // Hex text in pieces, one or more fields a line; hex() joins them into the datagram. The
    // numbers in the trailing comments are byte offsets from the start of the datagram, head
    // included.
    std::vector<std::string> fixture;
    // The values in the order in which read pushes them, list counts included where read adds
    // them. Changing one of the two means changing the other.
    Flat record;
};

// Four different bytes in the seconds show a swapped byte order at once, and the fraction has its
// top bit set, which a signed or narrowed conversion would spoil.
const zaz_veva_status_time kTime{0x01020304, 0x80000000};

// The two records differ in every field, so neither mixed-up fields nor a wrong distance between
// records can pass.
const zaz_veva_timer_record kTimerRecords[] = {{1, 1, 250}, {2, 2, 90}};
// Two networks of three flows each, one network after the other. All six codes differ, so a
// changed order shows.
const uint16_t kStatusCodes[] = {1, 7, 6, 3, 2, 0};
const uint16_t kErrorFlags[] = {0x0001, 0x0010, 0x0000};
// The second counter is zero in its low 16 bits: code that handled only half of the word would
// turn it into 0.
const uint32_t kCounters[] = {7, 0x00010000};
// 0xFF covers the upper end of a byte. The transmit and receive lists have different lengths, 2
// and 1, so exchanged counts are noticed.
const uint8_t kTxLevels[] = {0x10, 0xFF};
const uint8_t kRxLevels[] = {0x00};
const uint16_t kLost[] = {5, 6};
const zaz_veva_latency_entry kLatencies[] = {{10, 20}};

// Builds the table anew for each call. The tests loop over it, so an entry added here gets the
// layout, round-trip, no-room and short-length checks without further code. Members are
// initialised by position and must keep the order of Reply.
std::vector<Reply> replies() {
    return {
        {"interface addresses",
         ZAZ_VEVA_GET_IPV4_ADDRS,
         [](zaz_veva_packet* p) {
             zaz_veva_interface_addresses a{2, {address(192, 168, 1, 10), address(10, 0, 0, 2)}};
             return zaz_veva_write_interface_addresses(p, &a);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_interface_addresses a{};
             if (zaz_veva_read_interface_addresses(p, &a) != VEL_ERR_SUCCESS) {
                 return Flat{};
             }
             // Braces make this a vector of one element, the count. With parentheses it would be
             // a.count zeros.
             Flat out{a.count};
             for (uint32_t i = 0; i < a.count; ++i) {
                 out.push_back(a.addrs[i]);
             }
             return out;
         },
         {
             "01 02  00 14  00 07  01 09  00 01",  // head: length 20, GET_IPV4_ADDRS, success
             "00 00",                              // 10 reserved
             "C0 A8 01 0A",                        // 12 network 0: 192.168.1.10
             "0A 00 00 02",                        // 16 network 1: 10.0.0.2
         },
         {2, address(192, 168, 1, 10), address(10, 0, 0, 2)}},

        {"sample rate",
         ZAZ_VEVA_GET_SRATE,
         [](zaz_veva_packet* p) {
             // The two rates differ, so exchanged fields are found, and 96000 (0x00017700) does
             // not fit 16 bits, so both halves of the word matter.
             zaz_veva_samplerate r{48000, 96000};
             return zaz_veva_write_samplerate(p, &r);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_samplerate r{};
             return zaz_veva_read_samplerate(p, &r) == VEL_ERR_SUCCESS ? Flat{r.current, r.reboot}
                                                                       : Flat{};
         },
         {
             "01 02  00 14  00 07  01 90  00 01",  // head: length 20, GET_SRATE
             "00 00",                              // 10 reserved
             "00 00 BB 80",                        // 12 current: 48000
             "00 01 77 00",                        // 16 after a reboot: 96000
         },
         {48000, 96000}},

        {"current sample rate",
         ZAZ_VEVA_GET_CURR_SRATE_0,
         [](zaz_veva_packet* p) { return zaz_veva_write_current_samplerate(p, 44100); },
         [](const zaz_veva_packet* p) {
             uint32_t r = 0;
             return zaz_veva_read_current_samplerate(p, &r) == VEL_ERR_SUCCESS ? Flat{r} : Flat{};
         },
         {
             "01 02  00 10  00 07  02 10  00 01",  // head: length 16, GET_CURR_SRATE_0
             "00 00",                              // 10 reserved
             "00 00 AC 44",                        // 12 44100
         },
         {44100}},

        {"I/O loopback",
         ZAZ_VEVA_GET_IO_LOOPBACK,
         [](zaz_veva_packet* p) { return zaz_veva_write_io_loopback(p, true); },
         [](const zaz_veva_packet* p) {
             bool on = false;
             return zaz_veva_read_io_loopback(p, &on) == VEL_ERR_SUCCESS ? Flat{on} : Flat{};
         },
         {
             "01 02  00 0C  00 07  01 0D  00 01",  // head: length 12, GET_IO_LOOPBACK
             "00 01",                              // 10 on
         },
         {1}},

        {"receive loopback",
         ZAZ_VEVA_GET_RX_LOOPBACK,
         [](zaz_veva_packet* p) {
             // Receive channel first, transmit channel second, in the record as on the wire; 5 and
             // 3 tell them apart.
             zaz_veva_rx_loopback l{5, 3};
             return zaz_veva_write_rx_loopback(p, &l);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_rx_loopback l{};
             return zaz_veva_read_rx_loopback(p, &l) == VEL_ERR_SUCCESS
                        ? Flat{l.rxchannel, l.txchannel}
                        : Flat{};
         },
         {
             "01 02  00 0E  00 07  02 18  00 01",  // head: length 14, GET_RX_LOOPBACK
             "00 05",                              // 10 receive channel 5
             "00 03",                              // 12 from transmit channel 3
         },
         {5, 3}},

        {"flow result",
         ZAZ_VEVA_TX_INIT_BUNDLES,
         [](zaz_veva_packet* p) {
             // The record counts the networks themselves, the wire carries one less: 2 networks
             // travel as 00 01, and the reader has to add the 1 back to return 2.
             zaz_veva_flow_result r{
                 3, 2, {ZAZ_VEVA_FLOW_RESULT_CONFIGURED, ZAZ_VEVA_FLOW_RESULT_ERROR}};
             return zaz_veva_write_flow_result(p, &r);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_flow_result r{};
             if (zaz_veva_read_flow_result(p, &r) != VEL_ERR_SUCCESS) {
                 return Flat{};
             }
             Flat out{r.flow_index, r.num_networks};
             // One code per network, and only as many as the reader reported; the check above has
             // to come first, because a refused reply has no count to rely on.
             for (uint32_t n = 0; n < r.num_networks; ++n) {
                 out.push_back(r.codes[n]);
             }
             return out;
         },
         {
             "01 02  00 12  00 07  03 85  00 01",  // head: length 18, TX_INIT_BUNDLES
             "00 03",                              // 10 flow 3
             "00 01",                              // 12 networks - 1
             "00 01",                              // 14 network 0: configured
             "00 04",                              // 16 network 1: error
         },
         {3, 2, 1, 4}},

        {"status summary",
         ZAZ_VEVA_GET_RX_STATUS_SUM,
         [](zaz_veva_packet* p) { return zaz_veva_write_status_summary(p, kStatusCodes, 6); },
         [](const zaz_veva_packet* p) {
             // The reply carries no count. The reader derives it from the length field: (22 - 10)
             // / 2 = 6 codes.
             zaz_veva_values v{};
             return zaz_veva_read_status_summary(p, &v) == VEL_ERR_SUCCESS ? values16(v) : Flat{};
         },
         {
             "01 02  00 16  00 07  04 04  00 01",  // head: length 22, GET_RX_STATUS_SUM
             "00 01  00 07  00 06",                // 10 network 0, flows 0 to 2
             "00 03  00 02  00 00",                // 16 network 1, flows 0 to 2
         },
         {1, 7, 6, 3, 2, 0}},

        {"receive-flow error flags",
         ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS,
         [](zaz_veva_packet* p) {
             return zaz_veva_write_rxflow_error_flags(p, &kTime, kErrorFlags, 3);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_status_time t{};
             zaz_veva_values v{};
             // Again a list to the end of the reply, this time behind the status time: (26 - 20) /
             // 2 = 3 flags.
             return zaz_veva_read_rxflow_error_flags(p, &t, &v) == VEL_ERR_SUCCESS
                        ? Flat{t.seconds, t.fraction} + values16(v)
                        : Flat{};
         },
         {
             "01 02  00 1A  00 07  05 00  00 01",  // head: length 26, GET_RXFLOW_ERROR_FLAGS
             "00 00",                              // 10 reserved
             "01 02 03 04",                        // 12 status time: seconds
             "80 00 00 00",                        // 16 fraction
             "00 01  00 10  00 00",                // 20 flags per flow
         },
         {0x01020304, 0x80000000, 0x0001, 0x0010, 0x0000}},

        {"receive-flow counters",
         ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS,
         [](zaz_veva_packet* p) { return zaz_veva_write_rxflow_counters(p, &kTime, kCounters, 2); },
         [](const zaz_veva_packet* p) {
             zaz_veva_status_time t{};
             zaz_veva_values v{};
             // Counters are four bytes wide, so a length of 28 means (28 - 20) / 4 = 2 of them.
             return zaz_veva_read_rxflow_counters(p, &t, &v) == VEL_ERR_SUCCESS
                        ? Flat{t.seconds, t.fraction} + values32(v)
                        : Flat{};
         },
         {
             "01 02  00 1C  00 07  05 10  00 01",  // head: length 28, GET_RXFLOW_EARLY_PACKETS
             "00 00",                              // 10 reserved
             "01 02 03 04",                        // 12 status time: seconds
             "80 00 00 00",                        // 16 fraction
             "00 00 00 07",                        // 20 flow 0
             "00 01 00 00",                        // 24 flow 1
         },
         {0x01020304, 0x80000000, 7, 0x00010000}},

        {"RTP options",
         ZAZ_VEVA_GET_RX_AES67_OPTS,
         [](zaz_veva_packet* p) {
             // Supported and reported options are separate masks, 3 and 1 here. The prefix length
             // is not among the reported ones, yet its field at 24 still travels and is read back
             // as 16.
             zaz_veva_rtp_options o{ZAZ_VEVA_RTP_OPTIONS_ALL, ZAZ_VEVA_RTP_OPTION_MCAST_PREFIX,
                                    address(239, 69, 0, 0), 16};
             return zaz_veva_write_rtp_options(p, &o);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_rtp_options o{};
             return zaz_veva_read_rtp_options(p, &o) == VEL_ERR_SUCCESS
                        ? Flat{o.supported, o.fields, o.mcast_prefix, o.mcast_prefix_len}
                        : Flat{};
         },
         {
             "01 02  00 1C  00 07  02 19  00 01",  // head: length 28, GET_RX_AES67_OPTS
             "00 00",                              // 10 reserved
             "00 00 00 03",                        // 12 supported: prefix and its length
             "00 00 00 01",                        // 16 reported: the prefix
             "EF 45 00 00",                        // 20 prefix 239.69.0.0
             "00 10",                              // 24 16 bits
             "00 00",                              // 26 reserved
         },
         {3, 1, address(239, 69, 0, 0), 16}},

        {"signal presence",
         ZAZ_VEVA_GET_SIGNAL_PRESENCE,
         [](zaz_veva_packet* p) {
             return zaz_veva_write_signal_presence(p, &kTime, kTxLevels, 2, kRxLevels, 1);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_signal_presence s{};
             // Both counts stand on the wire, since one length could not tell where the transmit
             // levels end. The receive levels follow directly, without padding: 24 + 2 + 1 gives
             // the odd length 27.
             return zaz_veva_read_signal_presence(p, &s) == VEL_ERR_SUCCESS
                        ? Flat{s.time.seconds, s.time.fraction, s.tx.count, s.rx.count} +
                              values8(s.tx) + values8(s.rx)
                        : Flat{};
         },
         {
             "01 02  00 1B  00 07  05 80  00 01",  // head: length 27, GET_SIGNAL_PRESENCE
             "00 00",                              // 10 reserved
             "01 02 03 04",                        // 12 status time: seconds
             "80 00 00 00",                        // 16 fraction
             "00 02",                              // 20 transmit channels
             "00 01",                              // 22 receive channels
             "10 FF",                              // 24 transmit levels
             "00",                                 // 26 receive level
         },
         {0x01020304, 0x80000000, 2, 1, 0x10, 0xFF, 0x00}},

        {"timer statistics",
         ZAZ_VEVA_GET_TIMERS,
         [](zaz_veva_packet* p) {
             return zaz_veva_write_timer_stats(p, 1000000, kTimerRecords, 2);
         },
         [](const zaz_veva_packet* p) {
             uint32_t rate = 0;
             zaz_veva_values v{};
             if (zaz_veva_read_timer_stats(p, &rate, &v) != VEL_ERR_SUCCESS) {
                 return Flat{};
             }
             Flat out{rate, v.count};
             // Each record takes 8 bytes on the wire (kind, statistic, 32-bit value), so two of
             // them end at 28 + 2 * 8 = 44. Flattened, a record adds three values behind the rate
             // and the count.
             for (uint32_t i = 0; i < v.count; ++i) {
                 const zaz_veva_timer_record r = zaz_veva_timer_record_at(&v, i);
                 out = out + Flat{r.thread_kind, r.statistic, r.value};
             }
             return out;
         },
         {
             "01 02  00 2C  00 07  05 82  00 01",  // head: length 44, GET_TIMERS
             "00 00 00 00 00 00 00 00 00 00",      // 10 reserved
             "00 0F 42 40",                        // 20 rate 1000000
             "00 02",                              // 24 records
             "00 00",                              // 26 reserved
             "00 01  00 01  00 00 00 FA",          // 28 kind 1, statistic 1, 250
             "00 02  00 02  00 00 00 5A",          // 36 kind 2, statistic 2, 90
         },
         {1000000, 2, 1, 1, 250, 2, 2, 90}},

        {"detailed lost packets",
         ZAZ_VEVA_GET_RXFLOW_DETAILED_LOST_PACKETS,
         [](zaz_veva_packet* p) { return zaz_veva_write_detailed_lost_packets(p, 1, 2, kLost, 2); },
         [](const zaz_veva_packet* p) {
             zaz_veva_detailed d{};
             // The values are found through the count at 16 and the offset at 18. That offset
             // counts from the start of the datagram: 00 14 is byte 20, directly behind the offset
             // field.
             return zaz_veva_read_detailed_lost_packets(p, &d) == VEL_ERR_SUCCESS
                        ? Flat{d.first, d.second} + values16(d.values)
                        : Flat{};
         },
         {
             "01 02  00 18  00 07  05 30  00 01",  // head: length 24, ..._DETAILED_LOST_PACKETS
             "00 00",                              // 10 reserved
             "00 01  00 02",                       // 12 the selectors
             "00 02",                              // 16 values
             "00 14",                              // 18 at 20
             "00 05  00 06",                       // 20 the values
         },
         {1, 2, 5, 6}},

        {"detailed latencies",
         ZAZ_VEVA_GET_RXFLOW_DETAILED_LATENCIES,
         [](zaz_veva_packet* p) {
             return zaz_veva_write_detailed_latencies(p, 3, 4, kLatencies, 1);
         },
         [](const zaz_veva_packet* p) {
             zaz_veva_detailed d{};
             if (zaz_veva_read_detailed_latencies(p, &d) != VEL_ERR_SUCCESS) {
                 return Flat{};
             }
             // Unlike the lost packets, this reply has no reserved bytes after the head, so its
             // fields sit two bytes earlier and the entries start at 18. An entry is a pair of
             // 16-bit values, 4 bytes, which gives the length 22.
             Flat out{d.first, d.second, d.values.count};
             for (uint32_t i = 0; i < d.values.count; ++i) {
                 const zaz_veva_latency_entry e = zaz_veva_latency_entry_at(&d.values, i);
                 out = out + Flat{e.first, e.second};
             }
             return out;
         },
         {
             "01 02  00 16  00 07  05 31  00 01",  // head: length 22, ..._DETAILED_LATENCIES
             "00 03  00 04",                       // 10 the selectors
             "00 01",                              // 14 entries
             "00 12",                              // 16 at 18
             "00 0A  00 14",                       // 18 the entry: 10, 20
         },
         {3, 4, 1, 10, 20}},
    };
}

}  // namespace

// Pins the wire format against bytes that no codec function produced. A round trip alone would
// miss a mistake that writer and reader share.
TEST(VevaReplies, EachWriterMatchesItsHandWrittenLayout) {
    for (const Reply& r : replies()) {
        Buffer b;
        // The writers are given no opcode, so it is put straight into the head at offset 6.
        // Without this the comparison would fail there even with a correct body.
        vel_store_be16(b.bytes.data() + 6, r.opcode);
        // ASSERT ends the whole test at the first refused write, so later replies go unchecked
        // until it is cured; the EXPECT below lets the loop go on.
        ASSERT_EQ(r.write(&b.packet), VEL_ERR_SUCCESS) << r.name;
        EXPECT_EQ(b.written(), hex(r.fixture)) << r.name;
    }
}

// Reads each reply twice, first from the fixture and then from the writer's own output, and wants
// the same record from both.
TEST(VevaReplies, EachReaderFindsTheRecordInTheLayoutAndInWhatItsWriterWrote) {
    for (const Reply& r : replies()) {
        Buffer fixture(hex(r.fixture));
        EXPECT_EQ(r.read(&fixture.packet), r.record) << r.name;
        // No opcode is stored this time, so the round trip also relies on the readers taking a
        // body without looking at the opcode.
        Buffer written;
        ASSERT_EQ(r.write(&written.packet), VEL_ERR_SUCCESS) << r.name;
        EXPECT_EQ(r.read(&written.packet), r.record) << r.name << " (round trip)";
    }
}

// Refusal must be complete: a writer has to know that the whole reply fits before it stores its
// first byte, the length field included.
TEST(VevaReplies, WritersWithoutRoomWriteNothing) {
    for (const Reply& r : replies()) {
        const size_t length = hex(r.fixture).size();
        // One byte less than the reply needs, the tightest room that must be refused: 19 bytes for
        // a sample rate reply of 20.
        Buffer b(length - 1);
        // A copy of all bytes, the head included, so a length changed before the refusal would
        // show as well.
        const Bytes before = b.bytes;
        EXPECT_EQ(r.write(&b.packet), VEL_ERR_NOBUFS) << r.name;
        EXPECT_EQ(b.bytes, before) << r.name;
    }
}

// The length field, not the number of bytes received, has to bound a reader.
TEST(VevaReplies, ReadersLookNoFurtherThanTheLengthField) {
    for (const Reply& r : replies()) {
        // One byte short of the fixed part (or of the last value) by the
        // length field, the bytes themselves all there.
        Bytes bytes = hex(r.fixture);
        // The extra byte makes the buffer longer than the reply while the length below makes it
        // shorter. For the sample rate: 20 + 1 = 21 bytes present, and 21 - 2 = 19 announced.
        bytes.push_back(0xEE);
        Buffer b(bytes);
        zaz_veva_packet_set_length(&b.packet, static_cast<uint16_t>(bytes.size() - 2));
        Flat got = r.read(&b.packet);
        // Different from the record, not necessarily empty. Fixed replies are refused, but a list
        // that runs to the end only loses its last value: a status summary of length 21 still
        // yields five codes.
        EXPECT_NE(got, r.record) << r.name;
    }
}

// Takes a valid fixture, spoils a single count or offset, and expects a refusal, not a shortened
// list.
TEST(VevaReplies, ReadersRefuseListsThatRunPastTheReply) {
    struct Case {
        const char* name;
        size_t reply;  // index in replies()
        // Byte offset, from the start of the datagram, of the big-endian 16-bit field that value
        // replaces.
        size_t at;
        uint16_t value;
    };
    // Kept in one vector for the whole test, because the cases store indices into it.
    const std::vector<Reply> all = replies();
    // Finds replies by name, so the cases survive a reordered table. An unknown name is recorded
    // as a failure and index 0 is returned to let the test finish; size_t{0} keeps both returns of
    // one type, as the deduced return type demands.
    auto index = [&](const char* name) {
        for (size_t i = 0; i < all.size(); ++i) {
            if (std::string(all[i].name) == name) {
                return i;
            }
        }
        ADD_FAILURE() << name;
        return size_t{0};
    };
    // Each value breaks one bound. Three transmit levels and one receive level would end at 24 + 3
    // + 1 = 28, past 27; three timer records at 28 + 24 = 52, past 44; two lost-packet values from
    // offset 22 at 26, past 24. For the flow result, 2 means three networks, above
    // ZAZ_MAX_NETWORKS, and 0xFFFF plus 1 is 0 in 16 bits.
    const Case cases[] = {
        {"a third network", index("flow result"), 12, 2},
        {"networks - 1 wrapping", index("flow result"), 12, 0xFFFF},
        {"a third transmit level", index("signal presence"), 20, 3},
        {"receive levels past the end", index("signal presence"), 22, 2},
        {"a third timer record", index("timer statistics"), 24, 3},
        {"lost packets' offset past the end", index("detailed lost packets"), 18, 22},
        {"lost packets' count past the end", index("detailed lost packets"), 16, 0xFFFF},
        {"latencies' offset past the end", index("detailed latencies"), 16, 0xFFFF},
    };
    for (const Case& c : cases) {
        // A fresh buffer for each case, so that one spoiled field never hides behind another.
        Buffer b(hex(all[c.reply].fixture));
        vel_store_be16(b.bytes.data() + c.at, c.value);
        EXPECT_EQ(all[c.reply].read(&b.packet), Flat{}) << c.name;
    }
    // Three addresses are one more than the engine has networks.
    Buffer three(hex(all[index("interface addresses")].fixture) + hex("0A 00 00 03"));
    // The fixture's own length still says 20. Unless it is raised to 24, the reader would stop
    // after two addresses and accept the reply.
    zaz_veva_packet_set_length(&three.packet, 24);
    EXPECT_EQ(all[index("interface addresses")].read(&three.packet), Flat{});
}

TEST(VevaReplies, ListsToTheEndTakeWholeValuesOnly) {
    // Three bytes behind the counters' fixed part: no whole value.
    Buffer b(hex({
        "01 02  00 17  00 07  05 10  00 01",  // head: length 23
        "00 00  00 00 00 00  00 00 00 00",    // 10 reserved, status time
        "00 00 07",                           // 20 a value cut short
    }));
    // 23 - 20 leaves 3 bytes, and 3 / 4 is 0 counters. The reply still succeeds: a cut value is
    // dropped, not reported as an error and not padded.
    zaz_veva_status_time t{};
    zaz_veva_values v{};
    ASSERT_EQ(zaz_veva_read_rxflow_counters(&b.packet, &t, &v), VEL_ERR_SUCCESS);
    EXPECT_EQ(v.count, 0u);
}

// Checks the limit constants from both sides: the maximum must be written and read back whole, one
// more must be refused with NOBUFS. One buffer serves all the lists, each reply being written over
// the one before.
TEST(VevaReplies, FullRepliesRoundTrip) {
    // The most values one datagram holds, and one more.
    std::vector<uint16_t> codes(ZAZ_VEVA_MAX_STATUS_CODES + 1);
    std::vector<uint32_t> counters(ZAZ_VEVA_MAX_RXFLOW_COUNTERS + 1);
    std::vector<zaz_veva_timer_record> records(ZAZ_VEVA_MAX_TIMER_RECORDS + 1);
    for (size_t i = 0; i < codes.size(); ++i) {
        // Each code equals its index, so the last one read back must be ZAZ_VEVA_MAX_STATUS_CODES
        // - 1.
        codes[i] = static_cast<uint16_t>(i);
    }
    for (size_t i = 0; i < counters.size(); ++i) {
        // Puts the index in the upper half and 1 in the lower, for example 0x00020001 for i = 2,
        // so a lost or exchanged half is visible.
        counters[i] = static_cast<uint32_t>(0x10000 * i + 1);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        records[i] = zaz_veva_timer_record{uint16_t(i), uint16_t(i + 1), uint32_t(i * 1000)};
    }

    Buffer b;
    ASSERT_EQ(zaz_veva_write_status_summary(&b.packet, codes.data(), ZAZ_VEVA_MAX_STATUS_CODES),
              VEL_ERR_SUCCESS);
    zaz_veva_values v{};
    ASSERT_EQ(zaz_veva_read_status_summary(&b.packet, &v), VEL_ERR_SUCCESS);
    ASSERT_EQ(v.count, ZAZ_VEVA_MAX_STATUS_CODES);
    // The last value is the telling one: a wrong start or width shifts it furthest, and it lies at
    // the very end of the reply.
    EXPECT_EQ(zaz_veva_value16(&v, v.count - 1), ZAZ_VEVA_MAX_STATUS_CODES - 1);
    EXPECT_EQ(zaz_veva_write_status_summary(&b.packet, codes.data(), ZAZ_VEVA_MAX_STATUS_CODES + 1),
              VEL_ERR_NOBUFS);

    ASSERT_EQ(zaz_veva_write_rxflow_counters(&b.packet, &kTime, counters.data(),
                                             ZAZ_VEVA_MAX_RXFLOW_COUNTERS),
              VEL_ERR_SUCCESS);
    zaz_veva_status_time t{};
    ASSERT_EQ(zaz_veva_read_rxflow_counters(&b.packet, &t, &v), VEL_ERR_SUCCESS);
    ASSERT_EQ(v.count, ZAZ_VEVA_MAX_RXFLOW_COUNTERS);
    EXPECT_EQ(zaz_veva_value32(&v, v.count - 1), counters[v.count - 1]);
    EXPECT_EQ(zaz_veva_write_rxflow_counters(&b.packet, &kTime, counters.data(),
                                             ZAZ_VEVA_MAX_RXFLOW_COUNTERS + 1),
              VEL_ERR_NOBUFS);

    ASSERT_EQ(zaz_veva_write_timer_stats(&b.packet, 1, records.data(), ZAZ_VEVA_MAX_TIMER_RECORDS),
              VEL_ERR_SUCCESS);
    uint32_t rate = 0;
    ASSERT_EQ(zaz_veva_read_timer_stats(&b.packet, &rate, &v), VEL_ERR_SUCCESS);
    ASSERT_EQ(v.count, ZAZ_VEVA_MAX_TIMER_RECORDS);
    const zaz_veva_timer_record last = zaz_veva_timer_record_at(&v, v.count - 1);
    EXPECT_EQ(last.statistic, records[v.count - 1].statistic);
    EXPECT_EQ(last.value, records[v.count - 1].value);
    EXPECT_EQ(
        zaz_veva_write_timer_stats(&b.packet, 1, records.data(), ZAZ_VEVA_MAX_TIMER_RECORDS + 1),
        VEL_ERR_NOBUFS);

    // Empty lists are replies too.
    ASSERT_EQ(zaz_veva_write_detailed_lost_packets(&b.packet, 9, 8, nullptr, 0), VEL_ERR_SUCCESS);
    // The writer was given a null list with count 0. The buffer still holds bytes of the long
    // timer reply behind the new one, so the zero has to come from this reply's own count.
    zaz_veva_detailed d{};
    ASSERT_EQ(zaz_veva_read_detailed_lost_packets(&b.packet, &d), VEL_ERR_SUCCESS);
    EXPECT_EQ(d.first, 9);
    EXPECT_EQ(d.values.count, 0u);
}

// Records that no amount of room would make valid answer INVALIDDATA, which keeps them apart from
// the NOBUFS of a full datagram.
TEST(VevaReplies, RecordsTheLayoutCannotHoldAreRefused) {
    Buffer b;
    zaz_veva_interface_addresses three{3, {}};
    EXPECT_EQ(zaz_veva_write_interface_addresses(&b.packet, &three), VEL_ERR_INVALIDDATA);
    // The wire holds networks - 1, so 0 networks would wrap to 0xFFFF, the very value the reader
    // has to refuse above.
    zaz_veva_flow_result none{0, 0, {}};
    EXPECT_EQ(zaz_veva_write_flow_result(&b.packet, &none), VEL_ERR_INVALIDDATA);
    // One above the limit, 3 networks, which is also more than an array sized for ZAZ_MAX_NETWORKS
    // holds.
    zaz_veva_flow_result many{0, ZAZ_MAX_NETWORKS + 1, {}};
    EXPECT_EQ(zaz_veva_write_flow_result(&b.packet, &many), VEL_ERR_INVALIDDATA);
    // After three refusals the length still covers the bare head, 10 bytes: none of the writers
    // had begun a body.
    EXPECT_EQ(zaz_veva_packet_length(&b.packet), ZAZ_VEVA_HEAD_SIZE);
}
