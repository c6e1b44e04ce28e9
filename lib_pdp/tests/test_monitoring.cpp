/*
 * Checks the monitoring messages against hand-written bytes, and the size functions against both
 * fixed numbers and what the builders really write. Most tests build one message in a fresh
 * Packet, compare the bytes after the packet head, and may then walk the packet with the general
 * reader. The tracing message is the exception: its header is written first, and entries are then
 * appended through the message record that the header call filled in. The last tests cover refused
 * arguments and full packets, where the error code and the space used both matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib_pdp/pdp_monitoring.h"
#include "lib_pdp/tests/pdp_test_packet.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

using pdp_test::Packet;

TEST(PdpMonitoring, InterfaceStatisticsForTwoInterfaces) {
    Packet p;
    // The first two values have four different bytes each, so a wrong byte order shows. The
    // message takes 8 + 4 + 4 bytes of fixed part, 4 of descriptor and 2 * 16 of records, which is
    // 52 (0x34).
    const pdp_interface_statistics records[2] = {{0x01020304, 0x05060708, 9, 10}, {0xA, 0xB, 0xC, 0xD}};
    ASSERT_EQ(pdp_add_interface_statistics_monitoring(&p.w, 0x0102, 2, records), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("0034 8000 0004 0004"  // length 52, header block 4, payload 4
                                "0102 0000"            // sequence number
                                "0010 0000"            // descriptor at 16
                                "0002 0010"            // at 16: count 2, record size 16
                                "01020304 05060708 00000009 0000000A"    // at 20
                                "0000000A 0000000B 0000000C 0000000D"));  // at 36
    EXPECT_EQ(p.message_bytes(), pdp_get_interface_statistics_monitoring_bytes(2));
    EXPECT_EQ(p.buf[6], 0x00);  // direction untouched
    p.expect_reads_back(1);
}

// No room for the records: the message left behind reads whole, without a
// descriptor, and holds none of the bytes the buffer had before.
TEST(PdpMonitoring, InterfaceStatisticsWithoutRoomLeaveNoStaleBytes) {
    Packet p(8 + 16 + 4 + 16);  // packet head, message head and payload, descriptor, one record
    const pdp_interface_statistics records[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    // After the fixed part and the descriptor 16 bytes are left, and the two records need 32. The
    // descriptor's 4 bytes stay counted in the length, 16 + 4 = 20, but the payload's offset is 0,
    // so a reader does not go looking for records.
    EXPECT_EQ(pdp_add_interface_statistics_monitoring(&p.w, 0x0102, 2, records), VEL_ERR_NOMEMORY);
    EXPECT_EQ(p.messages(), hex("0014 8000 0004 0004"  // length 20, header block 4, payload 4
                                "0102 0000"            // sequence number
                                "0000 0000"            // no descriptor
                                "0000 0000"));         // at 16: the descriptor's room, zeroed
    p.expect_reads_back(1);
}

TEST(PdpMonitoring, ClockWithAndWithoutValues) {
    Packet p;
    // Without a clock record the payload is the value followed by three zero words: 8 + 4 + 16 =
    // 28 bytes.
    ASSERT_EQ(pdp_add_clock_monitoring(&p.w, 7, 0xCAFEF00D, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("001C 8001 0004 0010 0007 0000"  // 28 bytes, payload 16
                                "CAFEF00D 00000000 00000000 00000000"));
    Packet q;
    // Values for bits 0x20, 0x40, 0x80 first, then 0x01 .. 0x10.
    pdp_clock_monitoring clock{0x21, {0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44, 0x55}};
    ASSERT_EQ(pdp_add_clock_monitoring(&q.w, 7, 1, &clock), VEL_ERR_SUCCESS);
    EXPECT_EQ(q.messages(), hex("0034 8001 0004 0028 0007 0000"  // 52 bytes, payload 40
                                "00000001"                       // value
                                "00000021"                       // valid flags written
                                "00000011"                       // slot 1 (bit 0x01)
                                "00000000 00000000 00000000 00000000"  // slots 2 to 5
                                "00000066"                       // slot 6 (bit 0x20)
                                "00000000 00000000"));           // slots 7, 8
    Packet r;
    // With no flag set the values are ignored, and the message takes the short form of 28 bytes,
    // just as with a null record.
    pdp_clock_monitoring none{0, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(pdp_add_clock_monitoring(&r.w, 7, 1, &none), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.message_bytes(), 28);
}

TEST(PdpMonitoring, SignalPresencePadsTheBytes) {
    Packet p;
    const uint8_t tx[3] = {0x10, 0x20, 0x30};
    // The bytes count as payload: 12 fixed bytes plus 3 rounded up to 4 give the 16 in the head.
    // The receive pointer may be null because its count is 0.
    ASSERT_EQ(pdp_add_signal_presence_monitoring(&p.w, 1, 3, 4, 0, 0, tx, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("001C 8002 0004 0010 0001 0000"  // 28 bytes, payload 16
                                "0003 0004"                      // transmit count, start index
                                "0000 0000"                      // receive count, start index
                                "0018 0000"                      // data at 24
                                "102030 00"));                   // transmit bytes, zero pad
    EXPECT_EQ(p.message_bytes(), pdp_get_signal_presence_monitoring_bytes(3, 0));
    Packet q;
    const uint8_t rx[2] = {0xA1, 0xA2};
    ASSERT_EQ(pdp_add_signal_presence_monitoring(&q.w, 1, 1, 0, 2, 5, tx, rx), VEL_ERR_SUCCESS);
    // Skips the packet head (8) and the fixed part of the message (24). The receive bytes follow
    // the transmit bytes without a gap; the padding comes once, after both: 1 + 2 = 3, rounded to
    // 4.
    EXPECT_EQ(Bytes(q.buf + 8 + 24, q.buf + q.w.used), hex("10 A1A2 00"));
    EXPECT_EQ(q.message_bytes(), pdp_get_signal_presence_monitoring_bytes(1, 2));
}

TEST(PdpMonitoring, ReceiveFlowLayoutsByOpcode) {
    uint32_t value = 0;  // already in wire order, as the engine sends it
    // Copied as bytes, so the memory holds 0A 0B 0C 0D on any host. The builder must pass values
    // on unconverted; swapping them would show as 0D0C0B0A.
    std::memcpy(&value, "\x0A\x0B\x0C\x0D", 4);
    Packet p;
    // This opcode carries the sample rate, 48000 = 0xBB80, in front of the values, which moves
    // them to 8 + 4 + 12 = 24.
    ASSERT_EQ(pdp_add_rxflow_monitoring_raw(&p.w, PDP_MONITORING_RXFLOW_MAX_LATENCY, 3, 48000, 1, 256, &value),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("001C 8003 0004 0010 0003 0000"  // 28 bytes
                                "0001 0100"                      // count 1, start index 256
                                "0018 0000"                      // values at 24
                                "0000BB80"                       // sample rate
                                "0A0B0C0D"));                    // the value as given
    Packet q;
    // The same arguments under this opcode drop the sample rate, so the values start at 20 and the
    // message is 4 bytes shorter. The rate passed in is not written.
    ASSERT_EQ(pdp_add_rxflow_monitoring_raw(&q.w, PDP_MONITORING_RXFLOW_OUT_OF_ORDER_PACKETS, 3, 48000, 1, 0,
                                            &value),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(q.messages(), hex("0018 800A 0004 000C 0003 0000"  // 24 bytes
                                "0001 0000 0014 0000"            // values at 20, no sample rate
                                "0A0B0C0D"));
}

TEST(PdpMonitoring, TimerAccuracyKeepsItsUnalignedPayloadSize) {
    Packet p;
    const uint8_t sample[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The payload size counts 6 bytes of fields and 8 of sample, 14 in all, although two zero
    // bytes sit between them and the sample really ends at 28. Readers accept such an unrounded
    // size under this opcode; the packet tests show 14 refused under 0x8004.
    ASSERT_EQ(pdp_add_timer_accuracy_monitoring(&p.w, 9, 1, sample), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("001C 8005 0004 000E 0009 0000"  // length 28, payload size 14
                                "0001 0014 0000 0000"            // count 1, samples at 20
                                "0102030405060708"));            // at 20 to 27
    p.expect_reads_back(1);
}

TEST(PdpMonitoring, TimerStatisticsConvertEachField) {
    Packet p;
    // Each record is two 16-bit fields and one 32-bit field, converted one by one. Swapping a
    // record as a whole would mix up the order of the fields.
    const pelix_timer_stat_t records[2] = {{1, 2, 0x11223344}, {2, 1, 5}};
    ASSERT_EQ(pdp_add_timer_stats(&p.w, 4, 0xABCD, 2, records), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("0028 8006 0004 001C 0004 0000"  // 40 bytes, payload 28
                                "0002 0018 0008 0000"            // count, records at 24, size 8
                                "0000ABCD"                       // value
                                "0001 0002 11223344"
                                "0002 0001 00000005"));
    EXPECT_EQ(p.message_bytes(), pdp_get_timer_stats_monitoring_bytes(2));
}

TEST(PdpMonitoring, TracingHeaderAndEntries) {
    Packet p;
    pdp_message_write_info m{};
    // The header call fills in m, and the entries are appended through it. Each one extends the
    // same message, so its length grows from 16 to 28 and then 36, while the payload size stays 4.
    ASSERT_EQ(pdp_add_tracing_monitoring_header(&p.w, 2, 0x0042, &m), VEL_ERR_SUCCESS);
    // An entry is a 4-byte head and the text, rounded up to 4: 4 + 5 = 9 becomes 12. Its length
    // field keeps the true 5, so a reader can tell text from padding.
    ASSERT_EQ(pdp_add_tracing_monitoring_msg(&m, "hello", 5), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_add_tracing_monitoring_msg(&m, "abcd", 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.messages(), hex("0024 8008 0004 0004 0002 0000"  // 36 bytes
                                "0042 0000"                      // the caller's value
                                "000C 0005 68656C6C6F 000000"    // entry: size 12, length 5, pad
                                "0008 0004 61626364"));          // entry: size 8, length 4
    EXPECT_EQ(pdp_get_tracing_monitoring_header_bytes() + pdp_get_tracing_monitoring_msg_bytes(5) +
                  pdp_get_tracing_monitoring_msg_bytes(4),
              p.message_bytes());
    p.expect_reads_back(1);
}

TEST(PdpMonitoring, SizeFunctions) {
    struct Case {
        const char* name;
        uint16_t got;
        uint16_t want;
    };
    // The sums behind the numbers: interface statistics are 20 + 16 per record, signal presence 24
    // plus both counts rounded up together, and timer statistics 24 + 8 per record. Receive flow
    // values take 4 bytes each after 24 bytes for 0x8003 and after 20 for the other opcodes
    // listed. In the last case 20 + 5000 * 16 = 80020 exceeds 16 bits, and the result stays at
    // 0xFFFF instead of wrapping to 14484.
    const Case cases[] = {
        {"interface statistics 0", pdp_get_interface_statistics_monitoring_bytes(0), 20},
        {"interface statistics 3", pdp_get_interface_statistics_monitoring_bytes(3), 68},
        {"signal presence 0 + 0", pdp_get_signal_presence_monitoring_bytes(0, 0), 24},
        {"signal presence 3 + 0", pdp_get_signal_presence_monitoring_bytes(3, 0), 28},
        {"signal presence 4 + 4", pdp_get_signal_presence_monitoring_bytes(4, 4), 32},
        {"signal presence 5 + 0", pdp_get_signal_presence_monitoring_bytes(5, 0), 32},
        {"max latency 1", pdp_get_rxflow_monitoring_bytes(0x8003, 1), 28},
        {"late packets 1", pdp_get_rxflow_monitoring_bytes(0x8004, 1), 24},
        {"out of order 1", pdp_get_rxflow_monitoring_bytes(0x800A, 1), 24},
        {"max interval 256", pdp_get_rxflow_monitoring_bytes(0x8007, 256), 1044},
        {"timer stats 9", pdp_get_timer_stats_monitoring_bytes(9), 96},
        {"tracing header", pdp_get_tracing_monitoring_header_bytes(), 16},
        {"trace entry 1", pdp_get_tracing_monitoring_msg_bytes(1), 8},
        {"trace entry 5", pdp_get_tracing_monitoring_msg_bytes(5), 12},
        {"trace entry 8", pdp_get_tracing_monitoring_msg_bytes(8), 12},
        {"interface statistics beyond 16 bits", pdp_get_interface_statistics_monitoring_bytes(5000), 0xFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
}

TEST(PdpMonitoring, SizeFunctionsMatchWhatTheBuildersWrite) {
    // The vectors must hold at least as many items as the largest count passed with them: 300
    // covers the 256 used below, while the two shorter ones are guarded by the conditions on n.
    std::vector<uint32_t> values(300, 0x01020304);
    std::vector<uint8_t> levels(300, 0x7F);
    std::vector<pdp_interface_statistics> ifs(5, pdp_interface_statistics{1, 2, 3, 4});
    std::vector<pelix_timer_stat_t> timers(9, pelix_timer_stat_t{1, 1, 1});
    // 256 is the first count that needs more than one byte. Its largest message here, 24 + 4 * 256
    // = 1048 bytes, still fits the packet's 1448.
    for (uint16_t n : {1, 2, 7, 256}) {
        SCOPED_TRACE(n);
        for (uint16_t opcode : {0x8003, 0x8004, 0x8007, 0x8009, 0x800A}) {
            Packet p;
            ASSERT_EQ(pdp_add_rxflow_monitoring_raw(&p.w, opcode, 0, 44100, n, 0, values.data()), VEL_ERR_SUCCESS);
            EXPECT_EQ(p.message_bytes(), pdp_get_rxflow_monitoring_bytes(opcode, n)) << opcode;
            p.expect_reads_back(1);
        }
        Packet s;
        // Half of n as the receive count gives 0 for n = 1 and an odd total for n = 2 and 7, which
        // exercises the shared padding. For n = 7 the total is 7 + 3 = 10, padded to 12.
        ASSERT_EQ(pdp_add_signal_presence_monitoring(&s.w, 0, n, 0, static_cast<uint16_t>(n / 2), 0, levels.data(),
                                                     levels.data()),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(s.message_bytes(), pdp_get_signal_presence_monitoring_bytes(n, static_cast<uint16_t>(n / 2)));
        // There are just nine timer records, so 256 must be skipped or the builder would read past
        // the vector. The same holds for the five interface records below.
        if (n <= 9) {
            Packet t;
            ASSERT_EQ(pdp_add_timer_stats(&t.w, 0, 0, n, timers.data()), VEL_ERR_SUCCESS);
            EXPECT_EQ(t.message_bytes(), pdp_get_timer_stats_monitoring_bytes(n));
        }
        if (n <= 5) {
            Packet i;
            ASSERT_EQ(pdp_add_interface_statistics_monitoring(&i.w, 0, n, ifs.data()), VEL_ERR_SUCCESS);
            EXPECT_EQ(i.message_bytes(), pdp_get_interface_statistics_monitoring_bytes(n));
        }
    }
}

TEST(PdpMonitoring, RefusedArguments) {
    Packet p;
    const uint32_t values[1] = {0};
    const uint8_t bytes[1] = {0};
    const pdp_interface_statistics ifs[1] = {};
    const pelix_timer_stat_t timers[1] = {};
    pdp_message_write_info m{};
    struct Case {
        const char* name;
        vel_error_t got;
    };
    // The calls run while the table is being filled, all on one packet. Signal presence may have
    // one count at 0, but not both, and it needs the bytes of each direction whose count is not 0.
    const Case cases[] = {
        {"interface statistics without writer", pdp_add_interface_statistics_monitoring(nullptr, 0, 1, ifs)},
        {"interface statistics count 0", pdp_add_interface_statistics_monitoring(&p.w, 0, 0, ifs)},
        {"interface statistics no records", pdp_add_interface_statistics_monitoring(&p.w, 0, 1, nullptr)},
        {"clock without writer", pdp_add_clock_monitoring(nullptr, 0, 0, nullptr)},
        {"signal presence both counts 0", pdp_add_signal_presence_monitoring(&p.w, 0, 0, 0, 0, 0, bytes, bytes)},
        {"signal presence tx bytes missing", pdp_add_signal_presence_monitoring(&p.w, 0, 1, 0, 0, 0, nullptr, bytes)},
        {"signal presence rx bytes missing", pdp_add_signal_presence_monitoring(&p.w, 0, 0, 0, 1, 0, bytes, nullptr)},
        {"rxflow count 0", pdp_add_rxflow_monitoring_raw(&p.w, 0x8004, 0, 0, 0, 0, values)},
        {"rxflow no values", pdp_add_rxflow_monitoring_raw(&p.w, 0x8004, 0, 0, 1, 0, nullptr)},
        {"timer accuracy count 0", pdp_add_timer_accuracy_monitoring(&p.w, 0, 0, bytes)},
        {"timer accuracy no samples", pdp_add_timer_accuracy_monitoring(&p.w, 0, 1, nullptr)},
        {"timer stats count 0", pdp_add_timer_stats(&p.w, 0, 0, 0, timers)},
        {"timer stats no records", pdp_add_timer_stats(&p.w, 0, 0, 1, nullptr)},
        {"tracing without message record", pdp_add_tracing_monitoring_header(&p.w, 0, 0, nullptr)},
        {"trace entry without message", pdp_add_tracing_monitoring_msg(nullptr, bytes, 1)},
        {"trace entry length 0", pdp_add_tracing_monitoring_msg(&m, bytes, 0)},
        {"trace entry no data", pdp_add_tracing_monitoring_msg(&m, nullptr, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, VEL_ERR_INVALIDPARAMETER) << c.name;
    }
    // Still just the packet head: arguments are refused before any space is taken.
    EXPECT_EQ(p.w.used, 8);
}

TEST(PdpMonitoring, SpaceFailures) {
    // 40 bytes leave 32 after the packet head, and the amounts in the comments below are counted
    // against those 32.
    uint8_t buf[40];
    pdp_packet_write_info w{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    const pdp_interface_statistics ifs[2] = {};
    // The head and payload fit (16), the descriptor (4) too, the records (32) do not.
    EXPECT_EQ(pdp_add_interface_statistics_monitoring(&w, 0, 2, ifs), VEL_ERR_NOMEMORY);
    // Starts the packet over. The failed call above leaves its shortened message of 20 bytes
    // behind, and the 12 bytes then free could not take the clock message.
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    EXPECT_EQ(pdp_add_clock_monitoring(&w, 0, 0, nullptr), VEL_ERR_SUCCESS);  // 28 of 32
    EXPECT_EQ(pdp_add_clock_monitoring(&w, 0, 0, nullptr), VEL_ERR_NOMEMORY);

    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_add_tracing_monitoring_header(&w, 0, 0, &m), VEL_ERR_SUCCESS);  // 16 of 32
    // The entry is 4 + 12 = 16 bytes, needs no padding, and fills the packet to its last byte.
    EXPECT_EQ(pdp_add_tracing_monitoring_msg(&m, "0123456789ab", 12), VEL_ERR_SUCCESS);  // 16 more
    // A full packet gives NOBUFS for a trace entry, whereas the builders above report NOMEMORY. A
    // caller that handles a full packet must know both.
    EXPECT_EQ(pdp_add_tracing_monitoring_msg(&m, "x", 1), VEL_ERR_NOBUFS);
}
