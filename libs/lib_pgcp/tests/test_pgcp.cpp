// PGCP messages against fixtures written by hand from the layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pgcp/pgcp.h"
#include "platform/vel_wire.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;

// Turns a host-order offset into the big-endian form that message fields hold. Copying bytes keeps
// their order on any host: wire(12) is 00 0c in memory.
pgcp_offset_t wire(uint16_t offset) {
    uint8_t b[2];
    vel_store_be16(b, offset);
    pgcp_offset_t w;
    std::memcpy(&w, b, sizeof w);
    return w;
}

// The inverse of wire(): the bytes 00 0d give 13. Offsets the library returns go through here
// before they are compared with plain numbers.
uint16_t host(pgcp_offset_t w) {
    uint8_t b[2];
    std::memcpy(b, &w, sizeof b);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// The process-wide logger's lines, for the readers' Notice lines.
class PgcpTest : public ::testing::Test {
  protected:
    // The logger is process-wide, so the destructor takes the redirection back before log_ is
    // destroyed; otherwise later lines would go to a dead capture.
    PgcpTest() { px_log_set_redirect_log(log_.log()); }
    ~PgcpTest() override { px_log_set_redirect_log(nullptr); }

    // A fresh buffer of the given capacity, its message as bytes.
    static std::unique_ptr<pgcp_packet_buf, void (*)(pgcp_packet_buf*)> buffer(size_t capacity) {
        // The deleter frees the buffer even when a failed ASSERT leaves the test early.
        return {pgcp_packet_buf_alloc(capacity), pgcp_packet_buf_free};
    }
    // Copies as many bytes as the size field states, not the capacity, so comparing the result
    // with a fixture checks the size as well.
    static Bytes bytes(const pgcp_packet_buf* buf) {
        const uint8_t* m = buf->message;
        return Bytes(m, m + pgcp_size(pgcp_packet_buf_head(buf)));
    }
    // A view into the bytes, not a copy: b must outlive the returned pointer.
    static const pgcp_msg_head* head(const Bytes& b) {
        return reinterpret_cast<const pgcp_msg_head*>(b.data());
    }

    vek_test::LogCapture log_{VEL_LOGLEVEL_VERBOSE};
};

// --- Head ------------------------------------------------------------------------------------

TEST_F(PgcpTest, InitWritesABareRequestHead) {
    auto buf = buffer(0);
    pgcp_init(pgcp_packet_buf_head(buf.get()), 0x0102, 0x1234, 0x8001);
    EXPECT_EQ(bytes(buf.get()), hex({"0102  // version",
                                     "000a  // size: the head alone",
                                     "1234  // sequence number",
                                     "8001  // opcode",
                                     "0000  // status: request"}));
    const pgcp_msg_head* h = pgcp_packet_buf_head(buf.get());
    EXPECT_EQ(pgcp_version(h), 0x0102);
    EXPECT_EQ(pgcp_seqnum(h), 0x1234);
    EXPECT_EQ(pgcp_opcode(h), 0x8001);
    EXPECT_EQ(pgcp_pkt_data_size(h), 0);
    EXPECT_EQ(pgcp_set_msg_size(buf.get(), 0), 10);  // 0 means the head alone
    EXPECT_EQ(pgcp_set_msg_size(buf.get(), 9), 0);   // never less than a head
    // The refused 9 left the size as it was.
    EXPECT_EQ(pgcp_size(h), 10);
}

TEST_F(PgcpTest, BufferOfCapacityZeroHolds1400Bytes) {
    // A zeroed buffer that did not come from pgcp_packet_buf_alloc has capacity 0 too, and it
    // reads 1400 once a size has been checked against it.
    pgcp_packet_buf buf{};
    pgcp_init(pgcp_packet_buf_head(&buf), 1, 1, 1);
    EXPECT_EQ(pgcp_set_msg_size(&buf, 1401), 0);
    EXPECT_EQ(buf.capacity, 1400u);
    EXPECT_EQ(pgcp_set_msg_size(&buf, 1400), 1400);
    // The data size excludes the head: 10 + 1391 is 1401, one byte too many, while 10 + 20 gives
    // 30.
    EXPECT_EQ(pgcp_set_data_size(&buf, 1391), 0);
    EXPECT_EQ(pgcp_set_data_size(&buf, 20), 30);
    // Counts on from the 30 just set: 30 + 1371 is refused and changes nothing, and 30 + 1370
    // fills the buffer exactly.
    EXPECT_EQ(pgcp_increment_size(&buf, 1371), 0);
    EXPECT_EQ(pgcp_increment_size(&buf, 1370), 1400);
    auto small = buffer(12);
    pgcp_init(pgcp_packet_buf_head(small.get()), 1, 1, 1);
    // 10 + 3 would pass the capacity of 12. The size stays 10, so the next 2 bytes still fit.
    EXPECT_EQ(pgcp_increment_size(small.get(), 3), 0);
    EXPECT_EQ(pgcp_increment_size(small.get(), 2), 12);
    EXPECT_EQ(pgcp_packet_buf_alloc(70000), nullptr);  // beyond any size field
}

// The major number takes the top 4 bits, the minor the next 4 and the patch the low 8, with absent
// parts as zero. So 2.8.12 is 0x280C, and 2.17.3 loses the top bit of 17 (0x11) to give 0x2103.
// Text after 0x is taken as the finished value, and text that does not start with a number gives
// 0.
TEST_F(PgcpTest, VersionTexts) {
    struct {
        const char* text;
        uint16_t version;
    } cases[] = {
        {"2.8.12", 0x280C}, {"0x2600", 0x2600}, {"2.17.3", 0x2103},  // minor keeps 4 bits
        {"1.2", 0x1200},    {"3", 0x3000},      {"0x", 0},
        {"", 0},            {"v1", 0},          {"1.2.300", 0x122C},  // patch keeps 8 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pgcp_version_from_string(c.text), c.version) << c.text;
    }
    EXPECT_EQ(pgcp_version_from_string(nullptr), 0);
}

// Bit 15 is the warning flag, and the code below the flags is judged as a whole: 0x0021 ends in 1
// like success but is an error. A warning such as 0x8003 counts as not an error. Status 0, which a
// request carries, does not pass as success.
TEST_F(PgcpTest, StatusWarningsAndErrors) {
    pgcp_msg_head h{};
    struct {
        uint16_t status;
        bool notError;
        bool warning;
    } cases[] = {{0x0000, false, false}, {0x000F, false, false}, {0x0001, true, false},
                 {0x8003, true, true},   {0x0021, false, false}};
    for (const auto& c : cases) {
        pgcp_set_status(&h, c.status);
        EXPECT_EQ(pgcp_status_is_not_error(&h), c.notError) << c.status;
        EXPECT_EQ(pgcp_status_is_warning(&h) != 0, c.warning) << c.status;
    }
    pgcp_set_status(&h, 0x0001);
    // On a success the warning replaces the code and sets bit 15: 0x0001 with 5 becomes 0x8005.
    pgcp_set_warning(&h, 0x0005);
    EXPECT_EQ(pgcp_status(&h), 0x8005);
    pgcp_set_warning(&h, 0x0007);  // its code is no longer success's
    EXPECT_EQ(pgcp_status(&h), 0x8005);
    // The extra flag in 0x4001 does not stop it from counting as success, and it is gone from the
    // result, 0x8007.
    pgcp_set_status(&h, 0x4001);  // success, whatever the flags
    pgcp_set_warning(&h, 0x0007);
    EXPECT_EQ(pgcp_status(&h), 0x8007);
    // An error stays as it is, so a later warning cannot hide it.
    pgcp_set_status(&h, 0x000F);
    pgcp_set_warning(&h, 0x0005);
    EXPECT_EQ(pgcp_status(&h), 0x000F);
    EXPECT_STREQ(pgcp_code_name_find(k_pgcp_status_extended, k_pgcp_status_extended_count, 0xF2),
                 "System is read only");
    // A code that the table lacks gives null, so callers need a text of their own for it.
    EXPECT_EQ(pgcp_code_name_find(k_pgcp_status_minimal, k_pgcp_status_minimal_count, 0x10),
              nullptr);
    EXPECT_STREQ(pgcp_code_name_find(k_pgcp_opcodes, k_pgcp_opcodes_count, 0x0F), "Reset");
}

TEST_F(PgcpTest, VerifySizeNeedsAHeadAndTheBytesItsSizeFieldSays) {
    // The size field says 12: a head of 10 and two bytes of data.
    Bytes msg = hex("0102 000c 0001 0100 0000  abcd");
    EXPECT_EQ(pgcp_verify_size(msg.data(), 12), 12);
    // With more bytes at hand than the message needs, the result is the size field's 12 and not
    // the 20 passed in.
    EXPECT_EQ(pgcp_verify_size(msg.data(), 20), 12);
    EXPECT_EQ(pgcp_verify_size(msg.data(), 11), 0);  // fewer than it says
    EXPECT_EQ(pgcp_verify_size(msg.data(), 9), 0);   // not even a head
    EXPECT_EQ(pgcp_verify_size(msg.data(), 3), 0);   // reads no byte past the 3
    Bytes tiny = hex("0102 0004 0001 0100 0000");  // size field inside its own head
    EXPECT_EQ(pgcp_verify_size(tiny.data(), tiny.size()), 0);
}

TEST_F(PgcpTest, ResponsesMatchTheirRequests) {
    // The request is 16 bytes long with six of data, yet its response is a bare head: version,
    // sequence number and opcode carry over, the size and data do not.
    Bytes req = hex("0102 0010 0007 0042 0000  000000000000");
    pgcp_msg_head resp{};
    EXPECT_EQ(pgcp_init_response_to_msg(&resp, head(req)), 1);
    Bytes expected = hex({"0102  // version of the request",
                          "000a  // size: head alone",
                          "0007  // sequence number of the request",
                          "0042  // opcode of the request",
                          "0001  // status: success"});
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&resp), reinterpret_cast<uint8_t*>(&resp) + 10),
              expected);
    EXPECT_TRUE(pgcp_is_response_to_msg(&resp, head(req)));
    // The opcode still matches here, so the sequence number alone decides.
    pgcp_set_seqnum(&resp, 8);
    EXPECT_FALSE(pgcp_is_response_to_msg(&resp, head(req)));
    pgcp_set_seqnum(&resp, 7);
    // With the sequence number put right again, status 0 is what marks the head as a request and
    // not a response.
    pgcp_set_status(&resp, 0);
    EXPECT_FALSE(pgcp_is_response_to_msg(&resp, head(req)));
}

// --- Heap and offsets ------------------------------------------------------------------------

TEST_F(PgcpTest, StringsLandOnTheHeapWithTheirNul) {
    auto buf = buffer(0);
    pgcp_init(pgcp_packet_buf_head(buf.get()), 0x0102, 1, 2);
    // For an empty or null string this call adds nothing and returns 0. No heap item can have that
    // offset, because the head lies there.
    EXPECT_EQ(pgcp_offset_allocate_string(buf.get(), ""), 0);
    EXPECT_EQ(pgcp_offset_allocate_string(buf.get(), nullptr), 0);
    // "ab" and its NUL take bytes 10 to 12, so the next string starts at 13.
    EXPECT_EQ(host(pgcp_offset_allocate_string(buf.get(), "ab")), 10);
    char* copy = nullptr;
    EXPECT_EQ(host(pgcp_store_string_p(buf.get(), "", &copy)), 13);  // an empty one takes a byte
    EXPECT_EQ(copy, reinterpret_cast<char*>(buf->message + 13));
    // Unlike the empty string, null takes no byte: the size below is still 14.
    EXPECT_EQ(pgcp_store_string(buf.get(), nullptr), 0);
    EXPECT_EQ(bytes(buf.get()), hex({"0102 000e 0001 0002 0000  // head, size 14",
                                     "616200                    // \"ab\" at 10",
                                     "00                        // \"\" at 13"}));
}

TEST_F(PgcpTest, ArrayOfThreeOddElementsAlignedToFour) {
    auto buf = buffer(0);
    pgcp_init(pgcp_packet_buf_head(buf.get()), 0x0102, 1, 2);
    pgcp_offset_t off = 0;
    // The last number is an alignment shift, so 2 means multiples of 4. The size of 10 is filled
    // up to 12, the two header bytes are padded to 4 and each 3-byte element to 4, which ends the
    // message at 12 + 4 + 3 * 4 = 28.
    uint8_t* arr = pgcp_array_allocate(buf.get(), 3, 3, 2, &off);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(host(off), 12);
    EXPECT_EQ(arr, buf->message + 12);
    EXPECT_EQ(bytes(buf.get()),
              hex({"0102 001c 0001 0002 0000  // head, size 28",
                   "0000                      // fill up to 12",
                   "03 00 0000                // capacity 3, count 0, header of 4",
                   "00000000 00000000 00000000  // three elements of stride 4"}));
    EXPECT_EQ(pgcp_array_allocate(buf.get(), 0, 4, 1, &off), nullptr);
    auto small = buffer(20);
    pgcp_init(pgcp_packet_buf_head(small.get()), 1, 1, 1);
    // The same array would end at 28, beyond this buffer's 20 bytes.
    EXPECT_EQ(pgcp_array_allocate(small.get(), 3, 3, 2, &off), nullptr);
}

TEST_F(PgcpTest, WritersZeroWhatNoFieldFills) {
    auto buf = buffer(64);
    std::memset(buf->message, 0xAA, 64);  // a buffer used before
    pgcp_init(pgcp_packet_buf_head(buf.get()), 1, 1, 1);
    uint8_t* p = nullptr;
    // Shift 3 aligns to 8, so the three bytes start at 16 and end at 19. The fill and the two
    // bytes left unwritten must read as zero, not as the old 0xAA.
    EXPECT_EQ(host(pgcp_offset_allocate(buf.get(), 3, 3, &p)), 16);
    p[0] = 0x11;
    EXPECT_EQ(bytes(buf.get()), hex({"0001 0013 0001 0001 0000  // head, size 19",
                                     "000000000000              // fill up to 16",
                                     "11 0000                   // the allocation"}));
    // The size is the only mark a rollback needs: what is allocated after it lies beyond 19.
    uint16_t saved = pgcp_size(pgcp_packet_buf_head(buf.get()));
    ASSERT_NE(pgcp_offset_allocate_data(buf.get(), 4, 0, "wxyz"), 0);
    // A saved size is valid when it is not below the bound given last: 19 passes against 12 and
    // gives 0 against 20.
    EXPECT_EQ(pgcp_packet_buf_size_cache_is_valid(buf.get(), &saved, 12), 19);
    EXPECT_EQ(pgcp_packet_buf_size_cache_is_valid(buf.get(), &saved, 20), 0);
    EXPECT_EQ(pgcp_packet_buf_size__restore(buf.get(), &saved), 19);
    // Grows over the four bytes that held "wxyz". Restoring only moves the size back, so growth
    // has to give zeroes again.
    EXPECT_EQ(pgcp_increment_size(buf.get(), 4), 23);
    EXPECT_EQ(Bytes(buf->message + 19, buf->message + 23), hex("00000000"))
        << "the rolled-back data came back";
    // Restoring goes back only: 0 is less than a head, and 40 lies beyond the current size of 23
    // although the capacity is 64.
    uint16_t none = 0;
    EXPECT_EQ(pgcp_packet_buf_size__restore(buf.get(), &none), 0);
    uint16_t beyond = 40;
    EXPECT_EQ(pgcp_packet_buf_size__restore(buf.get(), &beyond), 0);
}

TEST_F(PgcpTest, ResolvingAnOffsetChecksRangeRoomAndAlignment) {
    //                  head (size 20)            body
    Bytes msg = hex("0102 0014 0001 0002 0000  0000 1111 2222 3333 4444");
    const pgcp_msg_head* h = head(msg);
    uint16_t avail = 0;
    // After the offset come lower bound, upper bound, alignment shift and least size. Bounds of 0
    // stand for the end of the head and the end of the message, so from 12 there are 20 - 12 = 8
    // bytes.
    EXPECT_EQ(pgcp_offset_resolve_sized(h, wire(12), 0, 0, 2, 4, &avail), msg.data() + 12);
    EXPECT_EQ(avail, 8);
    // An upper bound of 16 cuts the room to 16 - 12 = 4, just the least size asked for.
    EXPECT_EQ(pgcp_offset_resolve_sized(h, wire(12), 0, 16, 1, 4, &avail), msg.data() + 12);
    EXPECT_EQ(avail, 4);
    EXPECT_TRUE(log_.lines().empty());

    // Offset 0 means no offset and is refused silently, while a bad offset or bound leaves a
    // Notice. The row with bounds 16 and 16 also has its offset out of range, which shows that the
    // bounds are judged first. In the last row 13 is odd, so shift 1 leaves a remainder of 1.
    struct {
        uint16_t off, lower, upper;
        unsigned k;
        uint16_t min;
        const char* line;  // null: refused without a word
    } refused[] = {
        {0, 0, 0, 0, 0, nullptr},
        {20, 0, 0, 0, 1, "offset 20 not in range 10 .. 20"},
        {11, 12, 0, 0, 1, "offset 11 not in range 12 .. 20"},
        {14, 0, 14, 0, 1, "offset 14 not in range 10 .. 14"},
        {12, 16, 16, 0, 1, "upper bound 16 < lower bound 16"},
        {16, 0, 0, 0, 5, "max size 4 < min size 5"},
        {13, 0, 0, 1, 1, "offset 13 mismatched alignment 1 (1)"},
    };
    for (const auto& c : refused) {
        // Cleared for each row, so that a line can only come from the call just below.
        log_.clear();
        EXPECT_EQ(pgcp_offset_resolve_sized(h, wire(c.off), c.lower, c.upper, c.k, c.min, nullptr),
                  nullptr)
            << c.off;
        if (c.line == nullptr) {
            EXPECT_TRUE(log_.lines().empty());
        } else {
            EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE,
                                 std::string("pgcp_offset_resolve_sized: ") + c.line))
                << c.line;
        }
    }
    // A head alone holds nothing to resolve: the range is 10 .. 10.
    Bytes bare = hex("0102 000a 0001 0002 0000");
    EXPECT_EQ(pgcp_offset_resolve(head(bare), wire(10), 0, 0, 0), nullptr);
}

TEST_F(PgcpTest, StringsMustEndInsideTheMessage) {
    Bytes msg = hex({"0102 0011 0001 0002 0000  // head, size 17",
                     "6869 00                   // \"hi\" at 10",
                     "6f70 656e                 // \"open\" at 13, no NUL before the end"});
    const pgcp_msg_head* h = head(msg);
    // The 99 is there to be overwritten; the length leaves out the NUL.
    size_t len = 99;
    EXPECT_STREQ(pgcp_offset_resolve_str_len(h, wire(10), 0, &len), "hi");
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(pgcp_offset_resolve_str_len(h, wire(13), 0, &len), nullptr);
    EXPECT_TRUE(log_.has("pgcp_offset_resolve_str_len: string offset 13 does not terminate "
                         "within packet len 4"));
    EXPECT_EQ(pgcp_offset_resolve_str_len(h, wire(10), 11, &len), nullptr);  // below the lower bound
    EXPECT_STREQ(pgcp_get_string(h, wire(10), 0, 0, &len), "hi");
    log_.clear();
    // The same unterminated string as above, but this reader returns null without a log line.
    EXPECT_EQ(pgcp_get_string(h, wire(13), 0, 0, &len), nullptr);
    EXPECT_TRUE(log_.lines().empty());
    // The upper bound is exclusive: 12 leaves bytes 10 and 11, which hold "hi" and no NUL.
    EXPECT_EQ(pgcp_get_string(h, wire(10), 0, 12, &len), nullptr);  // the NUL lies past the bound
}

TEST_F(PgcpTest, OffsetArraysHoldOffsetsOfHeapItems) {
    auto buf = buffer(0);
    pgcp_init(pgcp_packet_buf_head(buf.get()), 1, 1, 1);
    pgcp_offset_t arrOff = 0;
    // The header goes to 10 and the two slots to 12 and 14, which makes 16 the first free heap
    // byte.
    uint8_t* arr = pgcp_array_allocate(buf.get(), 2, 2, 1, &arrOff);
    ASSERT_NE(arr, nullptr);
    uint8_t* item = nullptr;
    // Allocates the one-byte element on the heap and enters its offset, 16, in the next free slot.
    EXPECT_EQ(host(pgcp_offset_array_allocate_element(buf.get(), arr, 1, 0, &item)), 16);
    *item = 0x7a;
    // Only stores an offset that already exists, adds nothing to the heap and returns the new
    // count.
    EXPECT_EQ(pgcp_offset_array_add_element(arr, wire(10)), 2);
    EXPECT_EQ(pgcp_offset_array_add_element(arr, wire(10)), 0);  // full
    // A full array is refused before the heap grows: the message below still ends at 17.
    EXPECT_EQ(pgcp_offset_array_allocate_element(buf.get(), arr, 1, 0, &item), 0);
    EXPECT_EQ(bytes(buf.get()), hex({"0001 0011 0001 0001 0000  // head, size 17",
                                     "02 02 0010 000a           // capacity 2, count 2, 16, 10",
                                     "7a                        // the element at 16"}));
    Bytes copy = bytes(buf.get());
    EXPECT_EQ(pgcp_offset_array_resolve(head(copy), arrOff, 0), copy.data() + 10);
    // The count drops to 1 and the second slot, arr[4] and arr[5], is zeroed, so no stale offset
    // stays behind it.
    pgcp_offset_array_remove_last_element(buf.get(), arr);
    EXPECT_EQ(arr[1], 1);
    EXPECT_EQ(arr[4], 0);
    EXPECT_EQ(arr[5], 0);
    // A count whose offsets do not fit in the message is refused.
    Bytes lying = hex("0001 0010 0001 0001 0000  04 03 000a 000b");
    // Three offsets after the header at 10 would end at 10 + 2 + 3 * 2 = 18, but the message ends
    // at 16.
    EXPECT_EQ(pgcp_offset_array_resolve(head(lying), wire(10), 0), nullptr);
}

TEST_F(PgcpTest, PointersAreJudgedAgainstTheMessageSize) {
    // The size says 14 while the vector holds 16 bytes, so a pointer just past the message still
    // lies inside the array.
    Bytes msg = hex("0102 000e 0001 0002 0000  01020304  ffff");
    const pgcp_msg_head* h = head(msg);
    // 0 is inside, 1 is at or past the end and -1 is before the head. The end itself, 14, is
    // already outside.
    EXPECT_EQ(pgcp_packet_validate_ptr(h, msg.data() + 13), 0);
    EXPECT_EQ(pgcp_packet_validate_ptr(h, msg.data() + 14), 1);
    EXPECT_EQ(pgcp_packet_validate_ptr(h, reinterpret_cast<const uint8_t*>(h) - 1), -1);
    EXPECT_TRUE(pgcp_packet_object_is_valid(h, msg.data() + 10, 4));
    // Four bytes from 11 would end at 15, one past the message.
    EXPECT_FALSE(pgcp_packet_object_is_valid(h, msg.data() + 11, 4));
    EXPECT_FALSE(pgcp_packet_object_is_valid(h, msg.data() + 8, 2));  // the head is no object
    EXPECT_EQ(host(pgcp_offset_calculate(msg.data(), msg.data() + 12)), 12);
    // A pointer before its base gives 0 and not a wrapped offset.
    EXPECT_EQ(pgcp_offset_calculate(msg.data() + 12, msg.data()), 0);
}

// --- Array and property messages ------------------------------------------------------------

TEST_F(PgcpTest, GrowingArrayMessagesOfAvailabilityAndQueries) {
    auto buf = buffer(0);
    pgcp_init(pgcp_packet_buf_head(buf.get()), 0x0102, 3, 0x0101);
    // The capacity and count bytes follow the head, so an empty array message is 12 bytes long.
    EXPECT_EQ(pgcp_array_msg_init(buf.get()), 12);
    // Each entry is a key and its flags, 4 bytes, appended at the end while the count goes up by
    // one: 12 + 2 * 4 = 20.
    ASSERT_NE(pgcp_props_avail_resp_alloc(buf.get(), 0x0004, PGCP_PROP_AVAIL_READ), nullptr);
    ASSERT_NE(pgcp_props_avail_resp_alloc(buf.get(), 0x8005,
                                          PGCP_PROP_AVAIL_READ | PGCP_PROP_AVAIL_WRITE),
              nullptr);
    EXPECT_EQ(bytes(buf.get()), hex({"0102 0014 0003 0101 0000  // head, size 20",
                                     "00 02                     // capacity untouched, count 2",
                                     "0004 0001                 // key 4, readable",
                                     "8005 0003                 // key 0x8005, read and write"}));
    auto query = buffer(0);
    pgcp_init(pgcp_packet_buf_head(query.get()), 0x0102, 4, 0x0102);
    pgcp_array_msg_init(query.get());
    pgcp_props_query_alloc(query.get(), 0x0004);
    pgcp_props_query_alloc(query.get(), 0x0007);
    EXPECT_EQ(bytes(query.get()), hex({"0102 0010 0004 0102 0000  // head, size 16",
                                       "00 02 0004 0007           // two keys"}));
    // Returns the count that is left.
    EXPECT_EQ(pgcp_array_msg_decrement(query.get()), 1);
    // 255 entries is as many as the count can say.
    auto many = buffer(0);
    pgcp_init(pgcp_packet_buf_head(many.get()), 1, 1, 1);
    pgcp_array_msg_init(many.get());
    for (int i = 0; i < 255; ++i) {
        ASSERT_NE(pgcp_array_msg_alloc_entry(many.get(), 2), nullptr);
    }
    // 255 entries of 2 bytes end at 522, far below 1400, so it is the one-byte count that refuses
    // this one and not the room.
    EXPECT_EQ(pgcp_array_msg_alloc_entry(many.get(), 2), nullptr);
    EXPECT_EQ(pgcp_array_msg_count(pgcp_packet_buf_head(many.get())), 255);
}

TEST_F(PgcpTest, FixedPropertyMessageWithDataOnTheHeap) {
    auto buf = buffer(0);
    pgcp_init(pgcp_packet_buf_head(buf.get()), 0x0102, 9, 0x0103);
    // Reserves both 4-byte entries at once, 12 + 2 * 4 = 20, so the heap starts at 20 and entries
    // filled later do not move it.
    EXPECT_EQ(pgcp_array_msg_buffer_init(buf.get(), 2, PGCP_PROP_SIZE), 20);
    // A plain value shares the entry's offset field and so is passed in wire order too.
    ASSERT_NE(pgcp_props_alloc(buf.get(), 0x0001, wire(0x0005)), nullptr);
    EXPECT_EQ(pgcp_props_alloc_data(buf.get(), 0x0002, 3, 0, "hi"), nullptr);  // no data bit
    // Bit 15 of the key says that the value is an offset. The three bytes, "hi" with its NUL, go
    // to 20, which the entry holds as 0x0014.
    ASSERT_NE(pgcp_props_alloc_data(buf.get(), 0x8002, 3, 0, "hi"), nullptr);
    // Entry and data go in together or not at all: without a free entry the size must not move, or
    // the heap would hold bytes that nothing points to.
    uint16_t before = pgcp_size(pgcp_packet_buf_head(buf.get()));
    EXPECT_EQ(pgcp_props_alloc_data(buf.get(), 0x8003, 2, 0, "x"), nullptr);  // entries full
    EXPECT_EQ(pgcp_size(pgcp_packet_buf_head(buf.get())), before) << "data went in for nothing";
    EXPECT_EQ(pgcp_props_alloc(buf.get(), 0x0009, 0), nullptr);
    Bytes expected = hex({"0102 0017 0009 0103 0000  // head, size 23",
                          "02 02                     // capacity 2, count 2",
                          "0001 0005                 // key 1 = 5",
                          "8002 0014                 // key 0x8002: data at 20",
                          "686900                    // \"hi\""});
    EXPECT_EQ(bytes(buf.get()), expected);

    // Read back from the fixture itself.
    const pgcp_msg_head* h = head(expected);
    EXPECT_EQ(pgcp_array_msg_count(h), 2);
    EXPECT_EQ(pgcp_array_msg_size(h, PGCP_PROP_SIZE), 20u);
    const uint8_t* e = pgcp_props_by_key(h, 0x8002);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pgcp_prop_key(e), 0x8002);
    EXPECT_STREQ(pgcp_array_msg_buffer_get_string(h, pgcp_prop_offset(e), PGCP_PROP_SIZE), "hi");
    // Searches by value instead of key; the first entry, at 12, holds 5.
    EXPECT_EQ(pgcp_props_by_valint(h, 5), expected.data() + 12);
    EXPECT_EQ(pgcp_props_by_key(h, 0x0007), nullptr);
    // Data must lie on the heap, after the entries.
    EXPECT_EQ(pgcp_array_msg_buffer_get_data(h, wire(16), PGCP_PROP_SIZE, 0, 1), nullptr);
    // 20 + 3 reaches 23, the exact end of the message, and is still allowed.
    EXPECT_EQ(pgcp_array_msg_buffer_get_data(h, wire(20), PGCP_PROP_SIZE, 0, 3),
              expected.data() + 20);
}

TEST_F(PgcpTest, ReadersStopAtTheSizeWhateverTheCountClaims) {
    //                  head (size 16)           cap count  entries
    Bytes msg = hex("0102 0010 0001 0002 0000  00 05  0001 0002  // five claimed, one there");
    const pgcp_msg_head* h = head(msg);
    // The count is returned as claimed. Callers that loop up to it depend on the entry readers to
    // stop at the message's end.
    EXPECT_EQ(pgcp_array_msg_count(h), 5);
    EXPECT_NE(pgcp_array_msg_entry_at_index(h, 0, 4), nullptr);
    // Entry 1 would lie at 16 to 19, past the size of 16.
    EXPECT_EQ(pgcp_array_msg_entry_at_index(h, 1, 4), nullptr);
    // The entry size counts as well: 6 bytes from 12 would end at 18.
    EXPECT_EQ(pgcp_array_msg_entry_at_index(h, 0, 6), nullptr);
    // The search finds no 7 in the one real entry and must not read on for the four that are only
    // claimed.
    EXPECT_EQ(pgcp_props_by_valint(h, 7), nullptr);
    // Too short to hold a count at all.
    Bytes shortMsg = hex("0102 000b 0001 0002 0000  03");
    // A size of 11 takes in the capacity byte but not the count byte, so the count is 0.
    EXPECT_EQ(pgcp_array_msg_count(head(shortMsg)), 0);
    // Entries that are offsets resolve on the heap behind them only.
    Bytes offsets = hex({"0102 0014 0001 0002 0000  // head, size 20",
                         "00 02 0010 000a           // entries: 16, and 10 (not on the heap)",
                         "abcd 0000                 // heap at 16"});
    // Two entries of 2 bytes put the start of the heap at 12 + 2 * 2 = 16, the lowest offset an
    // entry may hold.
    EXPECT_EQ(pgcp_array_msg_offset_at_index(head(offsets), 0, 2), offsets.data() + 16);
    EXPECT_EQ(pgcp_array_msg_offset_at_index(head(offsets), 1, 2), nullptr);
    // Index 2 is refused because the count is 2.
    EXPECT_EQ(pgcp_array_msg_offset_at_index(head(offsets), 2, 2), nullptr);
}

TEST_F(PgcpTest, FixedArrayMessageEntriesAreZeroedAndBounded) {
    auto buf = buffer(0);
    // Old contents, so that the zeroes in the reserved entries can only come from the init.
    std::memset(buf->message, 0xEE, 64);
    pgcp_init(pgcp_packet_buf_head(buf.get()), 1, 1, 1);
    EXPECT_EQ(pgcp_array_msg_buffer_init(buf.get(), 2, 3), 18);
    EXPECT_EQ(bytes(buf.get()), hex("0001 0012 0001 0001 0000  02 00  000000 000000"));
    // Hands out the next reserved entry and raises the count; the room for it was made by the
    // init.
    uint8_t* a = pgcp_array_msg_buffer_alloc_entry(buf.get(), 3);
    ASSERT_EQ(a, buf->message + 12);
    EXPECT_EQ(pgcp_array_msg_entry_at_index_mutable(buf.get(), 0, 3), a);
    // The count is the limit here, not the capacity: entry 1 is reserved but not yet handed out.
    EXPECT_EQ(pgcp_array_msg_entry_at_index_mutable(buf.get(), 1, 3), nullptr);
    EXPECT_NE(pgcp_array_msg_buffer_alloc_entry(buf.get(), 3), nullptr);
    EXPECT_EQ(pgcp_array_msg_buffer_alloc_entry(buf.get(), 3), nullptr);
    // 12 + 255 * 6 is 1542.
    EXPECT_EQ(pgcp_array_msg_buffer_init(buf.get(), 255, 6), 0);  // more than 1400 bytes
}

}  // namespace
