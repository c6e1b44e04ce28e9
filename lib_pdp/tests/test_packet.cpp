/*
 * Checks the packet layer beneath the individual messages: writing packet heads, messages, heap
 * items and header extensions, and reading them back. A writer record tracks the buffer and the
 * bytes used, a message record refers to the message being built, and the readers point into the
 * bytes they were given. Writing has an order: start the packet, allocate a message, fill or
 * extend its payload, then add heap items, and finish with one message before starting the next.
 * The reading tests start from hand-written hex, so they do not depend on the writer being right.
 * Many cases check the exact error code, since callers tell the end of a walk from damaged input
 * by it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_pdp/pdp_packet.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

namespace {

// Copies the used part of the buffer, so a comparison also fails if used is wrong, and a copy
// taken earlier can serve as a snapshot.
Bytes written(const pdp_packet_write_info& w) { return Bytes(w.buffer, w.buffer + w.used); }

// Reads a 16-bit field high byte first, the order used in the messages, whatever the host's own
// order is.
uint16_t be16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// --- Packet head -------------------------------------------------------------------------

TEST(PdpPacketWrite, HeadNeedsEightBytesOfCapacity) {
    uint8_t buf[16];
    pdp_packet_write_info w{};
    // Capacity 0 counts as a bad argument, while 1 to 7 would be a buffer that is too small; 7
    // stands for those and gives NOMEMORY.
    EXPECT_EQ(pdp_packet_init_write(&w, buf, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_packet_init_write(&w, nullptr, 16), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_packet_init_write(nullptr, buf, 16), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_packet_init_write(&w, buf, 7), VEL_ERR_NOMEMORY);
    ASSERT_EQ(pdp_packet_init_write(&w, buf, 8), VEL_ERR_SUCCESS);
    EXPECT_EQ(written(w), hex("0008"    // head length
                              "0001"    // version
                              "1000"    // format word
                              "00"      // flags
                              "00"));   // no extension area
    // Not even a request head fits.
    pdp_message_write_info m{};
    // A request head takes 12 bytes, 8 of message head and 4 of header block, and none are left.
    EXPECT_EQ(pdp_packet_allocate_request_head(&w, &m, 0x2000, 1), VEL_ERR_NOMEMORY);
}

TEST(PdpPacketWrite, DirectionAndLinkInfrastructureFlags) {
    uint8_t buf[32];
    pdp_packet_write_info w{};
    // Byte 6 holds the flags. The low bits give the direction, 02 for requests and 03 for
    // responses, and 0x80 marks link infrastructure.
    ASSERT_EQ(pdp_packet_init_write_responses(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    EXPECT_EQ(buf[6], 0x03);
    EXPECT_TRUE(pdp_packet_write_direction_is_valid(&w, PDP_DIRECTION_RESPONSES));
    EXPECT_FALSE(pdp_packet_write_direction_is_valid(&w, PDP_DIRECTION_REQUESTS));
    // Once the packet is marked for responses, requests are refused: a packet carries one
    // direction.
    EXPECT_FALSE(pdp_packet_write_apply_direction(&w, PDP_DIRECTION_REQUESTS));
    pdp_packet_write_set_link_infrastructure(&w);
    // The mark is added to the direction already there: 0x03 becomes 0x83.
    EXPECT_EQ(buf[6], 0x83);

    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // A plain start leaves the direction open, so requests are allowed. The apply call then writes
    // it, and the flags go from 00 to 02.
    EXPECT_TRUE(pdp_packet_write_direction_is_valid(&w, PDP_DIRECTION_REQUESTS));
    EXPECT_TRUE(pdp_packet_write_apply_direction(&w, PDP_DIRECTION_REQUESTS));
    EXPECT_EQ(buf[6], 0x02);
}

TEST(PdpPacketWrite, RequestIntoResponsePacketIsRefusedAndChangesNothing) {
    uint8_t buf[64];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // The first message settles the direction of the packet, here responses.
    ASSERT_EQ(pdp_packet_allocate_response_head(&w, &m, 0x2FFE, 7), VEL_ERR_SUCCESS);
    Bytes before = written(w);
    // The refusal is INVALIDDATA, not a lack of room: 64 - 20 = 44 bytes are still free. Both ways
    // of adding a request, with and without a payload, must check the direction before they write.
    EXPECT_EQ(pdp_packet_allocate_request_head(&w, &m, 0x2FFE, 8), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pdp_packet_allocate_request(&w, &m, 0x2FFE, 8, 4), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(written(w), before);
}

TEST(PdpPacketWrite, FailedResponseStillFixesTheDirection) {
    uint8_t buf[16];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // The message needs 8 + 4 + 4 = 16 bytes and 8 are free. The direction is written before the
    // room is checked, so it stays set although no message was added, and a request could no
    // longer go into this packet.
    EXPECT_EQ(pdp_packet_allocate_response(&w, &m, 0x2FFF, 1, 0, 4), VEL_ERR_NOMEMORY);
    EXPECT_EQ(buf[6] & PDP_DIRECTION_MASK, PDP_DIRECTION_RESPONSES);
    EXPECT_EQ(w.used, 8);
    // A missing message record too.
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // The direction is set before the message record is checked as well, so even this bad call
    // leaves the packet marked for requests.
    EXPECT_EQ(pdp_packet_allocate_request_head(&w, nullptr, 0x2FFF, 1), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(buf[6] & PDP_DIRECTION_MASK, PDP_DIRECTION_REQUESTS);
}

// --- Messages ----------------------------------------------------------------------------

TEST(PdpPacketWrite, OddPayloadIsRoundedInTheHeadSoItReadsBack) {
    uint8_t buf[64];
    // Fills the buffer with a visible value, so the two pad bytes below are zero only if the
    // allocation cleared them.
    std::memset(buf, 0xEE, sizeof buf);
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // Asks for 6 bytes and gets 8, so the length is 8 + 4 + 8 = 20. The head must state 8 as well:
    // readers refuse a payload size that is not a multiple of 4, except under opcode 0x8005.
    ASSERT_EQ(pdp_packet_allocate_request(&w, &m, 0x2EFD, 0x0102, 6), VEL_ERR_SUCCESS);
    std::memcpy(m.payload, "\x11\x22\x33\x44\x55\x66", 6);
    EXPECT_EQ(written(w), hex("0008 0001 1000 02 00"  // packet head, direction requests
                              "0014"                  // message length 20
                              "2EFD"                  // opcode
                              "0004"                  // header block 4
                              "0008"                  // payload size, rounded from 6
                              "0102 0000"             // request id, 0
                              "112233445566 0000"));  // payload and its zeroed pad

    pdp_packet_read_info r{};
    pdp_message_read_info rm{};
    ASSERT_EQ(pdp_packet_init_read_first_message(&r, &rm, buf, w.used), VEL_ERR_SUCCESS);
    EXPECT_EQ(rm.length, 20);
    EXPECT_EQ(rm.payload_size, 8);
    // What remains after head, header block and payload counts as heap: 20 - 8 - 4 - 8 = 0. The
    // padding is part of the payload, not a stray heap item.
    EXPECT_EQ(rm.heap_size, 0);
    EXPECT_EQ(pdp_packet_read_response_request_id(&rm), 0x0102);
}

TEST(PdpPacketWrite, EveryMessageWrittenReadsBack) {
    struct Case {
        uint16_t opcode;
        uint16_t header_block;
        uint16_t payload;
        uint16_t heap;
        uint16_t want_length;
        uint16_t want_payload_field;
    };
    // Payload and heap are each rounded up to 4. For the third case that gives 8 + 8 + 8 + 4 = 28,
    // and for the last 8 + 4 + 104 + 36 = 152. Opcode 0x8005 keeps its payload size as given, 14
    // or 6, while the space taken is still rounded: 8 + 4 + 16 = 28.
    const Case cases[] = {
        {0x0001, 0, 0, 0, 8, 0},          {0x0001, 4, 1, 0, 16, 4},
        {0x0001, 8, 7, 3, 28, 8},         {0x0001, 12, 4, 5, 32, 4},
        {0x8005, 4, 14, 0, 28, 14},       {0x8005, 4, 6, 1, 24, 6},
        {0x2000, 4, 104, 33, 152, 104},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " hb " << c.header_block << " payload "
                                        << c.payload << " heap " << c.heap);
        uint8_t buf[256];
        pdp_packet_write_info w{};
        pdp_message_write_info m{};
        ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
        ASSERT_EQ(pdp_packet_allocate_message(&w, &m, c.opcode, c.header_block, c.payload), VEL_ERR_SUCCESS);
        if (c.heap > 0) {
            // The null argument means that no offset field is to be filled in; the item is still
            // added to the message.
            ASSERT_NE(pdp_message_allocate_on_heap(&m, nullptr, c.heap), nullptr);
        }
        pdp_packet_read_info r{};
        pdp_message_read_info rm{};
        // Reads straight from the message being built, so the length in its head must already be
        // right after each allocation, without a closing step.
        ASSERT_EQ(pdp_packet_read_message_from_write_message(&r, &rm, &m), VEL_ERR_SUCCESS);
        EXPECT_EQ(rm.length, c.want_length);
        EXPECT_EQ(rm.payload_size, c.want_payload_field);
        EXPECT_EQ(rm.opcode, c.opcode);
        EXPECT_EQ(rm.header_block_size, c.header_block);
        // The used size stays a multiple of 4, so the next message would start where readers
        // expect it.
        EXPECT_EQ(w.used % 4, 0);
    }
}

TEST(PdpPacketWrite, HeaderBlockSizeThatReadersRefuseIsRefused) {
    uint8_t buf[64];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // A header block of 6 is not a multiple of 4. It is refused, not rounded, and no bytes are
    // taken.
    EXPECT_EQ(pdp_packet_allocate_message(&w, &m, 0x0001, 6, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(w.used, 8);
}

TEST(PdpPacketWrite, LocalAndMonitoringHeaderBlocks) {
    uint8_t buf[64];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // The header block of a local message is 8 bytes. It can be given as two 32-bit values, which
    // are converted to wire order, or as raw bytes, which are copied as they stand.
    ASSERT_EQ(pdp_packet_allocate_local(&w, &m, 0x0010, 0x01020304, 0xA0B0C0D0, 0), VEL_ERR_SUCCESS);
    const uint8_t raw[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_EQ(pdp_packet_allocate_local_head(&w, &m, 0x0011, raw), VEL_ERR_SUCCESS);
    // A monitoring message has a 4-byte header block with the sequence number and a zero. It goes
    // into the same packet as the local messages because none of them sets a direction.
    ASSERT_EQ(pdp_packet_allocate_monitoring(&w, &m, 0x8001, 0x0033, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(written(w), hex("0008 0001 1000 00 00"          // head: monitoring and local leave no direction
                              "0010 0010 0008 0000"           // local message, 16 bytes
                              "01020304 A0B0C0D0"             // its two values
                              "0010 0011 0008 0000"           // local head given as bytes
                              "0908070605040302"              //
                              "000C 8001 0004 0000 0033 0000"));  // monitoring {sequence, 0}
}

TEST(PdpPacketWrite, PayloadOnlyBeforeTheHeapAndOnlyOnTheLastMessage) {
    uint8_t buf[128];
    pdp_packet_write_info w{};
    pdp_message_write_info first{};
    pdp_message_write_info second{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // Both messages are made without a payload, so each could still grow if it were the last one
    // in the packet.
    ASSERT_EQ(pdp_packet_allocate_request_head(&w, &first, 0x2000, 1), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_packet_allocate_request_head(&w, &second, 0x2000, 2), VEL_ERR_SUCCESS);
    uint16_t used = w.used;
    // The first message no longer ends the packet: growing it would corrupt the second.
    EXPECT_EQ(pdp_message_allocate_payload(&first, 4), VEL_ERR_INVALIDSTATE);
    // Heap items grow the message too, so the same rule applies, but this call reports it by
    // returning null. The unchanged used value shows that neither attempt took space.
    EXPECT_EQ(pdp_message_allocate_on_heap(&first, nullptr, 4), nullptr);
    EXPECT_EQ(w.used, used);
    ASSERT_NE(pdp_message_allocate_on_heap(&second, nullptr, 4), nullptr);
    // The second message is the last one, but it now has a heap item. A payload added at this
    // point would lie behind that item, whereas readers expect the payload first and the heap
    // after it.
    EXPECT_EQ(pdp_message_allocate_payload(&second, 4), VEL_ERR_INVALIDSTATE);
}

TEST(PdpPacketWrite, CopiesAReadMessageUnchanged) {
    Bytes in = hex("0008 0001 1000 03 00"
                   "0010 2FFF 0004 0004 0005 0000 0001 0003");  // a setlock response
    pdp_packet_read_info r{};
    pdp_message_read_info rm{};
    ASSERT_EQ(pdp_packet_init_read_first_message(&r, &rm, in.data(), static_cast<uint16_t>(in.size())),
              VEL_ERR_SUCCESS);
    uint8_t buf[64];
    pdp_packet_write_info w{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_packet_write_add_message(&w, &rm), VEL_ERR_SUCCESS);
    // Compares from byte 8 on both sides: the message must be identical, while the packet head
    // belongs to the new packet.
    EXPECT_EQ(Bytes(buf + 8, buf + w.used), Bytes(in.begin() + 8, in.end()));
    // 20 bytes leave 12 after the packet head, too few for the 16-byte message.
    ASSERT_EQ(pdp_packet_init_write(&w, buf, 20), VEL_ERR_SUCCESS);
    EXPECT_EQ(pdp_packet_write_add_message(&w, &rm), VEL_ERR_NOMEMORY);
}

// --- Heap items --------------------------------------------------------------------------

TEST(PdpHeap, StringsDataAndTheirOffsets) {
    uint8_t buf[64];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_packet_allocate_request(&w, &m, 0x0100, 9, 4), VEL_ERR_SUCCESS);
    // The second argument is the field that receives the item's offset, counted from the start of
    // the message. The first item lands at 8 + 4 + 4 = 16; with its NUL it is 6 bytes, padded to
    // 8, so the next one lands at 24.
    ASSERT_NE(pdp_message_allocate_string(&m, m.payload, "abcde"), nullptr);
    ASSERT_NE(pdp_message_allocate_data(&m, m.payload + 2, 3, "\x01\x02\x03"), nullptr);
    EXPECT_EQ(written(w), hex("0008 0001 1000 02 00"
                              "001C 0100 0004 0004"   // length 28
                              "0009 0000"             // request id
                              "0010 0018"             // payload: string at 16, data at 24
                              "6162636465 00 0000"    // "abcde", NUL, pad
                              "010203 00"));          // data, pad
}

TEST(PdpHeap, NullStringStoresNoneAndFullPacketLeavesTheField) {
    // Exactly one request head fits: 8 + 12 = 20. Every heap item of one byte or more must
    // therefore fail.
    uint8_t buf[20];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_packet_allocate_request(&w, &m, 0x0100, 9, 0), VEL_ERR_SUCCESS);
    // The offset field need not lie in the packet. A local one holds a marker value here, to tell
    // a stored 0 from a field left alone.
    uint8_t field[2] = {0xAB, 0xCD};
    // All three calls return null, so the return value does not tell them apart. A null string and
    // a size of 0 store offset 0, meaning none, while an item that does not fit leaves the field
    // as it was. The caller must set the field beforehand if that difference matters.
    EXPECT_EQ(pdp_message_allocate_string(&m, field, nullptr), nullptr);
    EXPECT_EQ(be16_at(field), 0);
    field[0] = 0xAB;
    field[1] = 0xCD;
    EXPECT_EQ(pdp_message_allocate_string(&m, field, "does not fit"), nullptr);
    EXPECT_EQ(be16_at(field), 0xABCD);
    EXPECT_EQ(pdp_message_allocate_on_heap(&m, field, 0), nullptr);
    EXPECT_EQ(be16_at(field), 0);
    EXPECT_EQ(w.used, 20);
}

TEST(PdpHeap, ArraysAreZeroedAndBounded) {
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    pdp_heap_array_write_info a{};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_packet_allocate_request(&w, &m, 0x0100, 9, 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(pdp_allocate_heap_array(&m, &a, 0, 4), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_allocate_heap_array(&m, &a, 4, 0), VEL_ERR_INVALIDPARAMETER);
    a.offset = 0x55;
    // 256 * 256 = 65536 does not fit in 16 bits and would wrap to 0, which would look like an
    // array that fits. The offset preset to 0x55 is reset to 0 on this failure.
    EXPECT_EQ(pdp_allocate_heap_array(&m, &a, 256, 256), VEL_ERR_NOMEMORY);
    EXPECT_EQ(a.offset, 0);
    // 100 bytes is a plain lack of room: 64 - 8 - 16 leaves 40.
    EXPECT_EQ(pdp_allocate_heap_array(&m, &a, 100, 1), VEL_ERR_NOMEMORY);
    // 3 * 2 = 6 bytes are rounded up to 8, and the recorded size is the rounded one. The failed
    // attempts above took no space, so the array still starts at 16.
    ASSERT_EQ(pdp_allocate_heap_array(&m, &a, 3, 2), VEL_ERR_SUCCESS);
    EXPECT_EQ(a.offset, 16);
    EXPECT_EQ(a.size, 8);
    EXPECT_EQ(Bytes(a.first, a.first + 8), Bytes(8, 0));

    pdp_packet_read_info r{};
    pdp_message_read_info rm{};
    pdp_heap_array_read_info ra{};
    ASSERT_EQ(pdp_packet_read_message_from_write_message(&r, &rm, &m), VEL_ERR_SUCCESS);
    // Reads 4 elements of 2 bytes although 3 were asked for when writing. The reader knows the
    // bytes in the message, 8 with the padding, and not the original count.
    ASSERT_EQ(pdp_read_heap_array(&rm, &ra, 16, 4, 2), VEL_ERR_SUCCESS);
    // Element 3 lies at 16 + 3 * 2 = 22 from the message head. Index 4 is past the count and gives
    // null.
    EXPECT_EQ(pdp_read_heap_element_at_index(&ra, 3), rm.head + 22);
    EXPECT_EQ(pdp_read_heap_element_at_index(&ra, 4), nullptr);
    // Five elements would need 10 bytes, and 8 are there.
    EXPECT_EQ(pdp_read_heap_array(&rm, &ra, 16, 5, 2), VEL_ERR_INVALIDDATA);
    // 0x8000 * 4 = 0x20000, whose low 16 bits are 0. The product must be formed in a wider type,
    // or this count would pass as an empty array.
    EXPECT_EQ(pdp_read_heap_array(&rm, &ra, 16, 0x8000, 4), VEL_ERR_INVALIDDATA);
    // Offset 18 is not a multiple of 4. That and the count of 0 below are refused as bad
    // arguments, before the question whether the array lies in the message.
    EXPECT_EQ(pdp_read_heap_array(&rm, &ra, 18, 1, 2), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_read_heap_array(&rm, &ra, 16, 0, 2), VEL_ERR_INVALIDPARAMETER);
}

TEST(PdpHeap, OffsetTableStoresARepeatedItemOnce) {
    uint8_t buf[128];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    pdp_message_write_offset_table_entry entries[2]{};
    // The caller supplies the room for the entries: the table can hold 2 and starts with 0 in use.
    pdp_message_write_offset_table table{2, 0, entries};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // The 8-byte payload gives four offset fields, and the heap begins at 8 + 4 + 8 = 20.
    ASSERT_EQ(pdp_packet_allocate_request(&w, &m, 0x0100, 9, 8), VEL_ERR_SUCCESS);
    const char* a = pdp_message_write_offset_table_allocate_string(&m, &table, m.payload, "name");
    uint16_t used = w.used;
    // The same text is found in the table: the call returns the first item's address, writes its
    // offset 20 into the second field, and adds nothing to the packet.
    const char* b = pdp_message_write_offset_table_allocate_string_case(&m, &table, m.payload + 2, "name");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(w.used, used);
    EXPECT_EQ(be16_at(m.payload), 20);
    EXPECT_EQ(be16_at(m.payload + 2), 20);
    // _string_case compares exactly; only the lookup ignores case.
    EXPECT_NE(pdp_message_write_offset_table_allocate_string_case(&m, &table, m.payload + 4, "NAME"), a);
    uint16_t offset = 0;
    // Both "name" and "NAME" match when case is ignored, and the earlier entry is returned.
    EXPECT_EQ(pdp_message_write_offset_table_get_strcase(&table, &offset, "nAmE"), a);
    EXPECT_EQ(offset, 20);
    EXPECT_EQ(table.count, 2u);

    // Full: nothing stored, the field untouched.
    used = w.used;
    // A marker in the last field shows whether the refused call below touches it.
    m.payload[6] = 0x12;
    m.payload[7] = 0x34;
    // The packet still has room, but the table does not. The string is then not stored at all,
    // rather than stored without an entry, so null here does not mean that the packet is full.
    EXPECT_EQ(pdp_message_write_offset_table_allocate_string(&m, &table, m.payload + 6, "other"), nullptr);
    EXPECT_EQ(be16_at(m.payload + 6), 0x1234);
    EXPECT_EQ(w.used, used);
    // Data by length; data of length 0 is only looked up.
    EXPECT_EQ(pdp_message_write_offset_table_get_entry(&table, &offset, "name", 0), reinterpret_cast<const uint8_t*>(a));
    EXPECT_EQ(pdp_message_write_offset_table_allocate_data(&m, &table, nullptr, "zzz", 0), nullptr);
    EXPECT_EQ(w.used, used);
}

TEST(PdpHeap, OffsetTableSharesData) {
    uint8_t buf[128];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    pdp_message_write_offset_table_entry entries[4]{};
    // Four entries are more than this test uses, so a full table plays no part in the results.
    pdp_message_write_offset_table table{4, 0, entries};
    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_packet_allocate_request(&w, &m, 0x0100, 9, 4), VEL_ERR_SUCCESS);
    const uint8_t id[5] = {1, 2, 3, 4, 5};
    const uint8_t* first = pdp_message_write_offset_table_allocate_data(&m, &table, m.payload, id, 5);
    const uint8_t* again = pdp_message_write_offset_table_allocate_data(&m, &table, m.payload + 2, id, 5);
    // The first 4 bytes agree with the stored 5, but the length is part of the match, so a
    // separate item is made. The null argument means that no offset field is to be filled in.
    const uint8_t* shorter = pdp_message_write_offset_table_allocate_data(&m, &table, nullptr, id, 4);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    EXPECT_NE(shorter, first);
    EXPECT_EQ(be16_at(m.payload), be16_at(m.payload + 2));
    // Without a table it is the plain operation.
    EXPECT_NE(pdp_message_write_offset_table_allocate_data(&m, nullptr, nullptr, id, 5), first);
}

// --- Reading -----------------------------------------------------------------------------

TEST(PdpPacketRead, HeadChecks) {
    pdp_packet_read_info r{};
    Bytes short_head = hex("0008 0001 1000 00");  // 7 bytes
    // Seven bytes cannot hold the 8-byte head and count as bad data, while a size of 0 is a bad
    // argument.
    EXPECT_EQ(pdp_packet_init_read(&r, short_head.data(), 7), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pdp_packet_init_read(&r, short_head.data(), 0), VEL_ERR_INVALIDPARAMETER);
    // The head states its own length as 4, less than its fixed 8 bytes.
    Bytes small_length = hex("0004 0001 1000 00 00");
    EXPECT_EQ(pdp_packet_init_read(&r, small_length.data(), 8), VEL_ERR_INVALIDDATA);
    Bytes head_only = hex("0008 0001 2000 00 00");
    // The format word is recorded and not judged here, so a packet with 0x2000 can be opened; the
    // grow-copy below refuses it.
    ASSERT_EQ(pdp_packet_init_read(&r, head_only.data(), 8), VEL_ERR_SUCCESS);
    EXPECT_EQ(r.format, 0x2000);
    uint16_t next = 0;
    // Offset 0 asks for the first message. A packet that ends with its head gives NOTFOUND, the
    // normal end of a walk and not an error in the data.
    EXPECT_EQ(pdp_packet_next_message_offset(&r, &next, 0), VEL_ERR_NOTFOUND);
    EXPECT_EQ(pdp_packet_first_message_offset(&r, &next, head_only.data(), 8), VEL_ERR_NOTFOUND);
    Bytes version2 = hex("0008 0002 1000 00 00  000C 0001 0004 0000 0001 0000");
    pdp_message_read_info m{};
    EXPECT_EQ(pdp_packet_init_read_first_message(&r, &m, version2.data(), 20), VEL_ERR_INVALIDDATA);
    ASSERT_EQ(pdp_packet_init_read(&r, version2.data(), 20), VEL_ERR_SUCCESS);
    // Offset 0 stands for the first message, and here the version is checked. Opening the packet
    // does not check it, so a caller that goes straight to a known offset must look at the version
    // itself.
    EXPECT_EQ(pdp_packet_read_message(&r, &m, 0), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pdp_packet_read_message(&r, &m, 8), VEL_ERR_SUCCESS);  // version only matters for the first
}

TEST(PdpPacketRead, WalksEveryMessage) {
    // The stated head length 10 is rounded up to 12, where the first message starts. It is 12
    // bytes long, so the second one starts at 24.
    Bytes in = hex("000A 0001 1000 02 08"         // head length 10: an extension area of two bytes
                   "0000 0000"                    // the area and the pad to 12
                   "000C 2FFE 0004 0000 0001 0000"  // at 12: nonce request
                   "0010 2EFD 0004 0004 0002 0000 00000001");  // at 24: internal lock request
    pdp_packet_read_info r{};
    ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
    std::vector<uint16_t> opcodes;
    // Starts at 0 to get the first message; after that, the offset of the message just read leads
    // to the next.
    uint16_t offset = 0;
    for (;;) {
        uint16_t next = 0;
        vel_error_t err = pdp_packet_next_message_offset(&r, &next, offset);
        if (err == VEL_ERR_NOTFOUND) {
            break;
        }
        // Must end the test, not just record a failure: with another error the loop would have no
        // sound offset to go on from and might not end.
        ASSERT_EQ(err, VEL_ERR_SUCCESS);
        pdp_message_read_info m{};
        ASSERT_EQ(pdp_packet_read_message(&r, &m, next), VEL_ERR_SUCCESS);
        EXPECT_EQ(m.offset, next);
        opcodes.push_back(m.opcode);
        offset = next;
    }
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{0x2FFE, 0x2EFD}));
    uint16_t first = 0;
    uint16_t second = 0;
    // Reads the first two 16-bit words of the block at 24, its length and opcode, without checking
    // the rest of the message.
    ASSERT_EQ(pdp_packet_read_block_header(&r, 24, &first, &second), VEL_ERR_SUCCESS);
    EXPECT_EQ(first, 0x0010);
    EXPECT_EQ(second, 0x2EFD);
}

TEST(PdpPacketRead, RefusesInconsistentMessages) {
    struct Case {
        const char* name;
        const char* message;
        vel_error_t want;
    };
    // Each message breaks one rule. Where the parts exceed the length, 8 + 4 + 4 = 16 is set
    // against 12. The pair with payload 14 differs in the opcode alone: under 0x8005 the size is
    // rounded, 8 + 4 + 16 = 28, and matches the length, while under 0x8004 an unrounded size is
    // refused.
    const Case cases[] = {
        {"length 6", "0006 0001 0000 0000 0000 0000", VEL_ERR_INVALIDDATA},
        {"length 4", "0004 0001 0000 0000", VEL_ERR_INVALIDDATA},
        {"length not a multiple of 4", "000E 0001 0004 0000 0001 0000 0000", VEL_ERR_INVALIDDATA},
        {"runs past the packet", "0014 0001 0004 0000 0001 0000", VEL_ERR_INVALIDDATA},
        {"parts exceed the length", "000C 0001 0004 0004 0001 0000", VEL_ERR_INVALIDDATA},
        {"header block not aligned", "0010 0001 0002 0004 0001 0000 0000 0000", VEL_ERR_INVALIDDATA},
        {"payload 14 under another opcode", "001C 8004 0004 000E 0001 0000" "0000000000000000 0000000000000000",
         VEL_ERR_INVALIDDATA},
        {"payload 14 under timer accuracy", "001C 8005 0004 000E 0001 0000" "0000000000000000 0000000000000000",
         VEL_ERR_SUCCESS},
        {"head only", "0008 0001 0000 0000", VEL_ERR_SUCCESS},
        {"cut inside the head", "0010 0001", VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid packet head goes in front, so the packet opens without error and the result
        // comes from the message.
        Bytes in = hex("0008 0001 1000 00 00");
        Bytes body = hex(c.message);
        in.insert(in.end(), body.begin(), body.end());
        pdp_packet_read_info r{};
        pdp_message_read_info m{};
        ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
        EXPECT_EQ(pdp_packet_read_message(&r, &m, 8), c.want);
        // The same bytes read on their own must give the same result, so both ways of reading
        // apply the same rules.
        EXPECT_EQ(pdp_message_init_read(&m, body.data(), body.size()), c.want);
    }
    Bytes in = hex("0008 0001 1000 00 00  000C 0001 0004 0000 0001 0000");
    pdp_packet_read_info r{};
    pdp_message_read_info m{};
    ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
    // Offset 10 is not a multiple of 4, which no message start can be, so it is a bad argument.
    // Offset 20 is aligned but is the end of the packet, 8 + 12, so it is a matter of the data.
    EXPECT_EQ(pdp_packet_read_message(&r, &m, 10), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_packet_read_message(&r, &m, 20), VEL_ERR_INVALIDDATA);
    // Offset 6 lies inside the packet head, where no message can start.
    EXPECT_EQ(pdp_packet_next_message_offset(&r, nullptr, 6), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pdp_message_init_read(&m, in.data(), 0), VEL_ERR_INVALIDPARAMETER);
}

TEST(PdpPacketRead, AWalkNeverStandsStill) {
    // A message length of 0 would give the same offset again.
    Bytes in = hex("0008 0001 1000 00 00  0000 0001 0000 0000  0000 0000");
    pdp_packet_read_info r{};
    ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
    uint16_t next = 0;
    // The answer is INVALIDDATA and not NOTFOUND, so a loop that stops at NOTFOUND does not take
    // the damaged packet for one that ended normally.
    EXPECT_EQ(pdp_packet_next_message_offset(&r, &next, 8), VEL_ERR_INVALIDDATA);
}

// The writer was never started and has no buffer. That has its own error code, apart from a
// started packet that holds no messages yet.
TEST(PdpPacketRead, ReaderOfAnEmptyWriterIsNotInitialised) {
    pdp_packet_write_info w{};
    pdp_packet_read_info r{};
    EXPECT_EQ(pdp_packet_init_read_from_write(&r, &w), VEL_ERR_NOTINITIALISED);
}

TEST(PdpHeapRead, ItemsLieBetweenThePayloadAndTheMessageEnd) {
    // Payload at 12 to 15, heap at 16 to 31, end at 32. Each offset below is chosen to lie on,
    // just before or just past one of these borders.
    Bytes msg = hex("0020 0100 0004 0004"  // length 32, header block 4, payload 4
                    "0001 0000"            // request id
                    "0010 0000"            // payload at 12
                    "61626300"             // at 16: "abc"
                    "0000 0000"            // at 20
                    "78797A7A 7A7A7A7A");  // at 24: no NUL before the end
    pdp_message_read_info m{};
    ASSERT_EQ(pdp_message_init_read(&m, msg.data(), msg.size()), VEL_ERR_SUCCESS);
    EXPECT_STREQ(pdp_heap_read_string(&m, 16), "abc");
    // Offset 0 means that there is no string, so it gives null and does not resolve to the start
    // of the message.
    EXPECT_EQ(pdp_heap_read_string(&m, 0), nullptr);
    EXPECT_EQ(pdp_heap_read_string(&m, 8), nullptr);   // before the payload
    EXPECT_EQ(pdp_heap_read_string(&m, 24), nullptr);  // NUL would lie beyond the end
    EXPECT_EQ(pdp_heap_read_string(&m, 32), nullptr);
    EXPECT_STREQ(pdp_heap_read_string(&m, 12), "");   // the payload's own first byte is 0x00
    // 24 + 8 = 32 ends exactly with the message and is allowed; one byte more is not.
    EXPECT_EQ(pdp_heap_resolve_sized(&m, 24, 8), msg.data() + 24);
    EXPECT_EQ(pdp_heap_resolve_sized(&m, 24, 9), nullptr);
    EXPECT_EQ(pdp_heap_resolve_sized(&m, 32, 0), msg.data() + 32);  // empty, at the end
    EXPECT_EQ(pdp_heap_resolve_sized(&m, 32, 1), nullptr);
    // Even an item of size 0 must not start beyond the end.
    EXPECT_EQ(pdp_heap_resolve_sized(&m, 33, 0), nullptr);
    // Offset 10 falls in the header block, ahead of the payload at 12.
    EXPECT_EQ(pdp_heap_resolve_sized(&m, 10, 2), nullptr);
    EXPECT_EQ(pdp_heap_resolve_sized(&m, 0, 4), nullptr);

    // Bytes 12 to 15 do hold "abc" and a NUL, but the payload size is 0. Without a payload no heap
    // offset resolves, not even one that lies inside the message, as 12, 16 and 19 do.
    Bytes no_payload = hex("0014 0100 0004 0000 0001 0000  61626300 00000000");
    ASSERT_EQ(pdp_message_init_read(&m, no_payload.data(), no_payload.size()), VEL_ERR_SUCCESS);
    for (uint16_t offset : {0, 12, 16, 19}) {
        EXPECT_EQ(pdp_heap_read_string(&m, offset), nullptr) << offset;
        EXPECT_EQ(pdp_heap_resolve_sized(&m, offset, 1), nullptr) << offset;
    }
}

TEST(PdpPacketRead, HeaderBlockTooShortForAResponseReadsZero) {
    // A message of just its 8-byte head is valid. Id and status would lie at bytes 8 and 10, past
    // its end, so the two readers must look at the header block size first; they return 0 and not
    // an error.
    Bytes msg = hex("0008 0100 0000 0000");
    pdp_message_read_info m{};
    ASSERT_EQ(pdp_message_init_read(&m, msg.data(), msg.size()), VEL_ERR_SUCCESS);
    EXPECT_EQ(pdp_packet_read_response_request_id(&m), 0);
    EXPECT_EQ(pdp_packet_read_response_status(&m), 0);
}

// --- Header extensions -------------------------------------------------------------------

TEST(PdpHeaderExtension, AreaOfSixteenBytesTakesTwoRecords) {
    uint8_t buf[100];
    pdp_packet_write_info w{};
    // The area lies between the 8 fixed bytes and the first message, so the head length becomes 8
    // + 16 = 24. It has to be reserved at the start, before any message follows the head.
    ASSERT_EQ(pdp_packet_init_write_with_extension(&w, buf, sizeof buf, 16), VEL_ERR_SUCCESS);
    // An area of 6 is not a multiple of 4. The packet is started again below, so the records do
    // not depend on what the refused call left.
    EXPECT_EQ(pdp_packet_init_write_with_extension(&w, buf, sizeof buf, 6), VEL_ERR_INVALIDPARAMETER);
    ASSERT_EQ(pdp_packet_init_write_with_extension(&w, buf, sizeof buf, 16), VEL_ERR_SUCCESS);
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    uint8_t* c = nullptr;
    // The length covers the whole record with its length and type bytes, so 8 leaves 6 bytes for
    // content. The call returns the start of the record, not of the content.
    ASSERT_EQ(pdp_packet_write_insert_hdr_extension(&w, 0x40, 8, &a), VEL_ERR_SUCCESS);
    ASSERT_EQ(pdp_packet_write_insert_hdr_extension(&w, 0x41, 7, &b), VEL_ERR_SUCCESS);
    // The two records take 8 + 8 = 16 bytes, so not even 4 more fit. The failed call leaves the
    // bytes compared below unchanged.
    EXPECT_EQ(pdp_packet_write_insert_hdr_extension(&w, 0x42, 4, &c), VEL_ERR_NOMEMORY);
    EXPECT_EQ(a, buf + 8);
    EXPECT_EQ(b, buf + 16);
    EXPECT_EQ(written(w), hex("0018 0001 1000 00 08"  // head length 24, extension offset 8
                              "08 40 000000000000"    // first record
                              "08 41 000000000000")); // second, length 7 rounded to 8

    ASSERT_EQ(pdp_packet_init_write(&w, buf, sizeof buf), VEL_ERR_SUCCESS);
    // A packet started without an area has extension offset 0, and the insert does not create one.
    EXPECT_EQ(pdp_packet_write_insert_hdr_extension(&w, 0x40, 8, &c), VEL_ERR_INVALIDDATA);
    // Length 0 is what ends the list when it is walked, so it cannot be the length of a record.
    EXPECT_EQ(pdp_packet_insert_hdr_extension(buf, w.used, 0x40, 0, &c), VEL_ERR_INVALIDPARAMETER);
    // An extension offset inside the head would have the record overwrite the flags.
    buf[7] = 6;
    EXPECT_EQ(pdp_packet_insert_hdr_extension(buf, w.used, 0x40, 8, &c), VEL_ERR_INVALIDDATA);
}

TEST(PdpHeaderExtension, WalkOverRecords) {
    // A record begins with its length and type bytes. Here a walk rounds the length down to a
    // multiple of 4, 11 to 8, whereas inserting rounds up, 7 to 8.
    Bytes in = hex("0018 0001 1000 02 08"     // head length 24, extension offset 8
                   "04 10 AAAA"               // at 8: a 4-byte record
                   "0B 40 0000000C 0005"      // at 12: length 11, walked as 8
                   "00000000");               // at 20: end of the list
    pdp_packet_read_info r{};
    pdp_header_extension_read_info walk{};
    ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
    // The walk has no position yet, so asking for the next record before the first is an error of
    // state.
    EXPECT_EQ(pdp_packet_header_extension_read_next(&walk), VEL_ERR_INVALIDSTATE);
    ASSERT_EQ(pdp_packet_header_extension_read_first(&r, &walk), VEL_ERR_SUCCESS);
    EXPECT_EQ(walk.offset, 8);
    EXPECT_EQ(walk.length, 4);
    EXPECT_EQ(walk.type, 0x10);
    ASSERT_EQ(pdp_packet_header_extension_read_next(&walk), VEL_ERR_SUCCESS);
    EXPECT_EQ(walk.offset, 12);
    EXPECT_EQ(walk.length, 8);
    EXPECT_EQ(walk.type, 0x40);
    EXPECT_EQ(walk.record, in.data() + 12);
    // 12 + 8 = 20, where a length byte of 0 ends the list although the head runs on to 24.
    EXPECT_EQ(pdp_packet_header_extension_read_next(&walk), VEL_ERR_NOTFOUND);
}

TEST(PdpHeaderExtension, MalformedAreas) {
    struct Case {
        const char* name;
        const char* packet;
        vel_error_t want;
    };
    // Two kinds of result: NOTFOUND where there is no record to read, and INVALIDDATA where the
    // area contradicts itself. The record past the head would end at 8 + 12 = 20 with a head of
    // 16, although the packet has those bytes. Length 3 rounds down to 0, so a walk would stay
    // where it is. With head length 9 just one byte is left, too little for length and type.
    const Case cases[] = {
        {"no area", "0008 0001 1000 00 00", VEL_ERR_NOTFOUND},
        {"area empty", "0010 0001 1000 00 08 0000000000000000", VEL_ERR_NOTFOUND},
        {"head length past the packet", "0014 0001 1000 00 08 0840000000000000", VEL_ERR_INVALIDDATA},
        {"record past the head", "0010 0001 1000 00 08 0C40000000000000 00000000", VEL_ERR_INVALIDDATA},
        {"length byte 3 cannot be stepped over", "0010 0001 1000 00 08 0340000000000000", VEL_ERR_INVALIDDATA},
        {"no room for a record head", "0009 0001 1000 00 08 08", VEL_ERR_NOTFOUND},
        {"extension offset inside the head", "0010 0001 1000 00 06 0840000000000000", VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.packet);
        pdp_packet_read_info r{};
        pdp_header_extension_read_info walk{};
        // Opening accepts each of these packets, even with a head length past the end; the area is
        // checked when the walk starts.
        ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
        EXPECT_EQ(pdp_packet_header_extension_read_first(&r, &walk), c.want);
    }
}

// --- Grow-copy ---------------------------------------------------------------------------

TEST(PdpGrowCopy, CopiesMessagesFromTheRoundedHeadLength) {
    // The extension list is empty, so the copy has no records to keep, just the 2 bytes of area
    // they would be in.
    Bytes in = hex("000A 0001 1000 82 08"              // head length 10; flags: link infrastructure, requests
                   "0000 0000"                         // two extension bytes (an empty list) and the pad
                   "000C 2FFE 0004 0000 0001 0000"     // message at 12, not at 10
                   "0010 2EFD 0004 0004 0002 0000 00000001");
    pdp_packet_read_info r{};
    ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
    uint8_t buf[128];
    pdp_packet_write_info w{};
    // The new area is the old 2 bytes plus 14, which is 16 and a multiple of 4. The messages move
    // from 12 to 24 and are otherwise unchanged, and the flags 82 are carried over.
    ASSERT_EQ(pdp_packet_read_grow_pkt_hdr_extension(&r, &w, buf, sizeof buf, 14), VEL_ERR_SUCCESS);
    EXPECT_EQ(written(w), hex("0018 0001 1000 82 08"    // head length 8 + 2 + 14
                              "00000000000000000000000000000000"  // 16 bytes of area
                              "000C 2FFE 0004 0000 0001 0000"
                              "0010 2EFD 0004 0004 0002 0000 00000001"));
    uint8_t* record = nullptr;
    // The copied packet can take records right away. Since the old list was empty, the first one
    // goes to the start of the area.
    EXPECT_EQ(pdp_packet_write_insert_hdr_extension(&w, 0x40, 8, &record), VEL_ERR_SUCCESS);
    EXPECT_EQ(record, buf + 8);
}

TEST(PdpGrowCopy, RefusesWhatItCannotCopyFaithfully) {
    struct Case {
        const char* name;
        const char* packet;
        uint16_t extra;
        uint16_t capacity;
        vel_error_t want;
    };
    // The extra size is judged together with the old area: 6 on top of none is not a multiple of
    // 4. For the case without room the copy needs 8 + 16 + 12 = 36 bytes and gets 30. In the last
    // case the head claims 0x30 = 48 bytes in a packet of 20.
    const Case cases[] = {
        {"head only: nothing to copy", "0008 0001 1000 00 00", 16, 128, VEL_ERR_NOTFOUND},
        {"extra 0", "0008 0001 1000 00 00 000C 0001 0004 0000 0001 0000", 0, 128, VEL_ERR_INVALIDPARAMETER},
        {"area not a multiple of 4", "0008 0001 1000 00 00 000C 0001 0004 0000 0001 0000", 6, 128,
         VEL_ERR_INVALIDPARAMETER},
        {"other format word", "0008 0001 2000 00 00 000C 0001 0004 0000 0001 0000", 16, 128, VEL_ERR_NOTSUPPORTED},
        {"message past the packet", "0008 0001 1000 00 00 0010 0001 0004 0000 0001 0000", 16, 128,
         VEL_ERR_INVALIDDATA},
        {"message length 0", "0008 0001 1000 00 00 0000 0001 0004 0000 0001 0000", 16, 128, VEL_ERR_INVALIDDATA},
        {"no room", "0008 0001 1000 00 00 000C 0001 0004 0000 0001 0000", 16, 30, VEL_ERR_NOMEMORY},
        {"old area past the packet", "0030 0001 1000 00 08 000C 0001 0004 0000 0001 0000", 16, 128,
         VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.packet);
        pdp_packet_read_info r{};
        // Opening must succeed for every case, so the expected error comes from the copy, which
        // checks the head and walks the messages itself.
        ASSERT_EQ(pdp_packet_init_read(&r, in.data(), static_cast<uint16_t>(in.size())), VEL_ERR_SUCCESS);
        uint8_t buf[128];
        pdp_packet_write_info w{};
        // The capacity comes from the case and may be smaller than the real buffer of 128 bytes,
        // which is how the lack of room is produced.
        EXPECT_EQ(pdp_packet_read_grow_pkt_hdr_extension(&r, &w, buf, c.capacity, c.extra), c.want);
    }
}
