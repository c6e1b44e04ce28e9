// The PGCP debug printer against messages written by hand from the layouts;
// the expected texts are the printer's formats spelled out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pgcp/pgcp_print.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;

// Runs the PGCP debug printer over messages written out in hex and compares the text it produces,
// whole or in part. The bytes go through head() to a print function, which writes to a memory
// stream that printed() returns as a string. head() only casts the pointer, so the bytes must
// outlive its use; a temporary from hex() lasts until the end of the full expression it stands in.
// Later tests add their own opcode, status and word tables, and body printers that count their
// calls in globals.
const pgcp_msg_head* head(const Bytes& b) {
    return reinterpret_cast<const pgcp_msg_head*>(b.data());
}

// What a printer writes to a stream.
std::string printed(const std::function<void(FILE*)>& print) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    print(f);
    // open_memstream guarantees text and size only after a flush or close, so the stream is closed
    // before they are read. The buffer belongs to the caller, who copies and then frees it.
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

// Sends the log to a capture for the length of one test and unhooks it while the capture still
// exists.
class PgcpPrint : public ::testing::Test {
  protected:
    PgcpPrint() { px_log_set_redirect_log(log_.log()); }
    ~PgcpPrint() override { px_log_set_redirect_log(nullptr); }
    vek_test::LogCapture log_;
};

// Success response to the layer's Null opcode, four bytes of body.
const Bytes kNullResponse = hex({
    "280c",       // version 2.8.12
    "000e",       // size 14
    "0007",       // sequence number
    "0000",       // opcode Null
    "0001",       // status Success
    "0102 0304",  // body
});

// Null rules select the built-in ones. The size 000e is 14, less the 10-byte head leaves 4 bytes
// of data, and the dump starts at offset 000a, right behind the head.
TEST_F(PgcpPrint, AResponseToNullPrintsItsHeadNamesAndADumpOfItsBody) {
    pgcp_print_info info{};
    std::string out;
    bool found = false;
    out = printed([&](FILE* f) { found = pgcp_print(f, head(kNullResponse), nullptr, &info); });
    EXPECT_TRUE(found);
    EXPECT_EQ(out,
              "         Version: 280c\n"
              "            Size:   14 (4 bytes data)\n"
              "          SeqNum: 0007 (7)\n"
              "          Opcode: 0000 Null\n"
              "          Status: 0001 Success\n"
              "       Data 000a: 0102 0304\n");
    ASSERT_NE(info.op, nullptr);
    EXPECT_STREQ(info.status->name, "Success");
    // The opcode is known but has no body printer, which is why the body above appears as a dump.
    EXPECT_EQ(info.printer, nullptr);
}

TEST_F(PgcpPrint, AWarningFlagIsNamedAfterTheStatus) {
    // 8001 is status 0001 with the top bit set; the printer names the two parts separately.
    const Bytes msg = hex("280c 000a 0001 000f 8001");  // Reset, Success with Warning
    pgcp_print_info info{};
    const std::string out =
        printed([&](FILE* f) { pgcp_print_head(f, head(msg), nullptr, &info); });
    EXPECT_NE(out.find("          Opcode: 000f Reset\n"), std::string::npos) << out;
    EXPECT_NE(out.find("          Status: 8001 Success (Warning)\n"), std::string::npos) << out;
    EXPECT_EQ(info.flag_count, 1u);
    // The minimal context knows neither the flag nor a warning status.
    EXPECT_STREQ(pgcp_sc_label_from_contexts(k_pgcp_print_contexts, 0x8001), "Success");
    // A context list ends at a null pointer. With this context alone 0x8001 is not split into flag
    // and status, so it has no label, while the plain 0x000F has one.
    const pgcp_print_context* minimal[] = {&k_pgcp_print_context_minimal, nullptr};
    EXPECT_EQ(pgcp_sc_label_from_contexts(minimal, 0x8001), nullptr);
    EXPECT_STREQ(pgcp_sc_label_from_contexts(minimal, 0x000F), "Fail");
}

TEST_F(PgcpPrint, UnknownOpcodesAndStatusesAreSaidSoAndTheBodyDumped) {
    const Bytes msg = hex("280c 000c 0002 1234 0123 abcd");
    bool found = true;
    const std::string out =
        printed([&](FILE* f) { found = pgcp_print(f, head(msg), nullptr, nullptr); });
    EXPECT_FALSE(found);
    EXPECT_NE(out.find("          Opcode: 1234 [** Unknown **]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("          Status: 0123 [** Unknown **] (291)\n"), std::string::npos);
    EXPECT_NE(out.find("       Data 000a: abcd\n"), std::string::npos) << out;

    // Rules without contexts print the opcode and status alone.
    const pgcp_print_context* none[] = {nullptr};
    // The 8 is the label width: "  Opcode" fills eight columns here, where the built-in rules use
    // sixteen. The 4 is the number of words on a dump line.
    const pgcp_print_rules bare{none, PGCP_PRINT_HEAD, 8, 4};
    EXPECT_EQ(printed([&](FILE* f) { pgcp_print_head(f, head(msg), &bare, nullptr); }),
              "  Opcode: 1234\n  Status: 0123 (291)\n");
}

TEST_F(PgcpPrint, DumpsBreakLinesByWordsAndEndOnAnOddByte) {
    // 15 bytes: words at 10 and 12, then byte 14 alone.
    const Bytes odd = hex("0100 000f 0000 0000 0001  0102 0304 05");
    EXPECT_EQ(printed([&](FILE* f) { pgcp_dump_data(f, head(odd), 4, 16); }),
              "       Data 000a: 0102 0304 05\n");
    // 28 bytes: eight full words over two lines, then the rest.
    const Bytes long_msg =
        hex("0100 001c 0000 0000 0001  0001 0002 0003 0004 0005 0006 0007 0008 0009");
    // 28 - 10 leaves 18 bytes, nine words at four to a line. Continuation lines give the bytes
    // already dumped, 8 and 16, and then the offset in hex: 10 + 8 = 0x12 and 10 + 16 = 0x1a.
    EXPECT_EQ(printed([&](FILE* f) { pgcp_dump_data(f, head(long_msg), 4, 16); }),
              "       Data 000a: 0001 0002 0003 0004\n"
              "          8 0012: 0005 0006 0007 0008\n"
              "         16 001a: 0009\n");
    // From an odd offset: the second byte of its word first.
    EXPECT_EQ(printed([&](FILE* f) { pgcp_dump_data_from_to(f, head(long_msg), 4, 16, 11, 99); }),
              "       Data 000b:   01 0002 0003 0004\n"
              "          8 0012: 0005 0006 0007 0008\n"
              "         16 001a: 0009\n");
    // Nothing past the size, nothing for an empty range, no labels without a width.
    EXPECT_EQ(printed([&](FILE* f) { pgcp_dump_data_from_to(f, head(odd), 4, 16, 14, 14); }), "");
    // The size is 10, a head with no body, so not even the Data label is written.
    EXPECT_EQ(
        printed([&](FILE* f) { pgcp_dump_data(f, head(hex("0100 000a 0000 0000 0001")), 4, 16); }),
        "");
    EXPECT_EQ(printed([&](FILE* f) { pgcp_dump_data(f, head(odd), 0, 0); }), "0102 0304 05\n");
}

// --- Body printers and contexts --------------------------------------------------------------

int g_request_calls = 0;
// Shared by the whole process, so a test that checks it sets it to 0 first.
int g_response_calls = 0;

int print_request(FILE* stream, const pgcp_msg_head*, uint32_t) {
    ++g_request_calls;
    std::fprintf(stream, "request body\n");
    return 1;
}

// Returning 0 hands the body back to the caller for dumping, but what was already written to the
// stream stays there.
int print_response(FILE* stream, const pgcp_msg_head* msg, uint32_t) {
    ++g_response_calls;
    std::fprintf(stream, "response body\n");
    return pgcp_status(msg) == 0x0001 ? 1 : 0;  // refuses anything but Success
}

// The last two columns are the status mask for the response printer, where 0 means the context's
// default, and the lowest version the row applies to. The first fitting row wins, so the 0x2800
// row for 0x1001 must come before the one without a minimum. A null name ends the table, not
// opcode 0, which is a real opcode.
const pgcp_op_info kOps[] = {
    {0x2002, "Query", print_request, print_response, 0x0010, 0},
    {0x1001, "Relabel", print_request, print_response, 0, 0x2800},
    {0x1001, "Relabel (old)", nullptr, nullptr, 0, 0},
    {0, nullptr, nullptr, nullptr, 0, 0},
};
// A table whose first row is for 2.8 and later.
const pgcp_op_info kNewOps[] = {
    {0x3003, "New", nullptr, nullptr, 0, 0x2800},
    {0x3003, "Any", nullptr, nullptr, 0, 0},
    {0, nullptr, nullptr, nullptr, 0, 0},
};
// Here too the null name is the end mark, since the code 0 already stands for Request.
const pgcp_status_info kStatuses[] = {
    {0x00, "Request"}, {0x01, "Success"}, {0x10, "Version error"}, {0, nullptr}};
// 0x8000 is the status mask for rows that have none of their own, and 0x2000 the lowest message
// version the context serves.
const pgcp_print_context kContext = {kOps,   kStatuses, k_pgcp_print_status_flag_extended,
                                     0xF000, 0x8000,    0x2000};
const pgcp_print_context* const kContexts[] = {&kContext, &k_pgcp_print_context_extended, nullptr};
const pgcp_print_rules kRules = {kContexts, PGCP_PRINT_HEAD | PGCP_PRINT_BODY, 16, 4};

// Requests and Success get their printer whatever the mask says; another status needs a bit in
// common with it. 8010 & 8000 is not zero, so Relabel's response is printed, while 0010 & 8000 is
// zero and leaves no printer. Query brings its own mask 0010, which lets the same status through.
TEST_F(PgcpPrint, TheBodyPrinterFollowsStatusAndMasks) {
    struct Case {
        const char* msg;
        pgcp_body_printer printer;
    };
    const Case cases[] = {
        {"280c 000a 0001 1001 0000", print_request},   // a request
        {"280c 000a 0001 1001 0001", print_response},  // Success
        {"280c 000a 0001 1001 8010", print_response},  // the context's default mask
        {"280c 000a 0001 1001 0010", nullptr},         // no bit of the mask
        {"280c 000a 0001 2002 0010", print_response},  // the row's own mask
        {"2700 000a 0001 1001 0000", nullptr},         // the row for 2.8 and later is skipped
    };
    for (const Case& c : cases) {
        pgcp_print_info info{};
        // The text is thrown away, as only the printer recorded in info matters here.
        printed([&](FILE* f) { pgcp_print_head(f, head(hex(c.msg)), &kRules, &info); });
        EXPECT_EQ(info.printer, c.printer) << c.msg;
    }
    pgcp_print_info info{};
    printed([&](FILE* f) {
        pgcp_print_head(f, head(hex("2700 000a 0001 1001 0000")), &kRules, &info);
    });
    ASSERT_NE(info.op, nullptr);
    // The null printer in the last case therefore came from a row that was found and has no
    // printers, not from a failed lookup.
    EXPECT_STREQ(info.op->name, "Relabel (old)");
    // Below the context's own minimum version only the built-in one applies.
    printed([&](FILE* f) {
        pgcp_print_head(f, head(hex("1000 000a 0001 1001 0000")), &kRules, &info);
    });
    // info still held the old row from the call before, so this also shows that pgcp_print_head
    // clears op when it finds nothing.
    EXPECT_EQ(info.op, nullptr);
}

TEST_F(PgcpPrint, APrinterThatGivesUpLeavesTheBodyToTheDump) {
    g_response_calls = 0;
    // Status 0010 passes Query's mask, so print_response is called, writes its line and returns 0.
    // The two bytes behind the head are then dumped after it.
    const Bytes refused = hex("280c 000c 0001 2002 0010 beef");
    const std::string out =
        printed([&](FILE* f) { pgcp_print(f, head(refused), &kRules, nullptr); });
    EXPECT_EQ(g_response_calls, 1);
    EXPECT_NE(out.find("response body\n       Data 000a: beef\n"), std::string::npos) << out;
    const Bytes fine = hex("280c 000c 0001 1001 0001 beef");
    const std::string ok = printed([&](FILE* f) { pgcp_print(f, head(fine), &kRules, nullptr); });
    EXPECT_EQ(ok.find("Data"), std::string::npos) << ok;
    // Without PGCP_PRINT_HEAD the output starts at the body, and the dump follows even though the
    // printer returned 1.
    const pgcp_print_rules always{kContexts, PGCP_PRINT_BODY | PGCP_PRINT_ALWAYS_DUMP, 16, 4};
    EXPECT_EQ(printed([&](FILE* f) { pgcp_print(f, head(fine), &always, nullptr); }),
              "response body\n       Data 000a: beef\n");
}

TEST(PgcpPrintLookups, TablesEndAtARowWithoutAName) {
    // Version 0 switches the version test off: the first row with the opcode is taken although it
    // asks for 0x2800.
    EXPECT_EQ(pgcp_op_info_lookup_index_version(kOps, 0x1001, 0), 1);
    EXPECT_EQ(pgcp_op_info_lookup_index_version(kOps, 0x1001, 0x2700), 2);
    EXPECT_EQ(pgcp_op_info_lookup_index_version(kOps, 0x1001, 0x280C), 1);
    EXPECT_EQ(pgcp_op_info_lookup_index_version(kOps, 0x3003, 0), -1);
    EXPECT_EQ(pgcp_op_info_lookup_version(kOps, 0x2002, 0x2800), &kOps[0]);
    // Below the first row's minimum nothing is looked at.
    EXPECT_EQ(pgcp_op_info_lookup_index_version(kNewOps, 0x3003, 0x27FF), -1);
    EXPECT_EQ(pgcp_op_info_lookup_index_version(kNewOps, 0x3003, 0), 0);
    EXPECT_EQ(pgcp_sc_info_lookup_index(kStatuses, 0x10), 2);
    EXPECT_EQ(pgcp_sc_info_lookup(kStatuses, 0x11), nullptr);
    EXPECT_STREQ(pgcp_sc_info_lookup(k_pgcp_print_status_extended, 0xF3)->name,
                 "System config locked");
    EXPECT_EQ(pgcp_sc_info_lookup(k_pgcp_print_status_minimal, 0x10), nullptr);
    // Only the flag bit is matched; the status 0x10 in the low bits does not get in the way.
    EXPECT_STREQ(pgcp_sc_flag_info_lookup(k_pgcp_print_status_flag_extended, 0x8010)->name,
                 "Warning");
    EXPECT_EQ(pgcp_sc_flag_info_lookup(k_pgcp_print_status_flag_extended, 0x0010), nullptr);

    const pgcp_word_info extra[] = {{0x8020, "Name", 0, 8, 1}, {0, nullptr, 0, 0, 0}};
    const pgcp_word_list second{extra, nullptr};
    // The lists are chained by address, so second has to exist before first and live as long as
    // it.
    const pgcp_word_list first{k_pgcp_print_props_words, &second};
    EXPECT_STREQ(pgcp_word_info_lookup(&first, 0x0010, 0)->name, "Avail_flags");
    // The last argument decides whether the search goes on into the next list: 0 stops after the
    // first table, 1 follows the chain.
    EXPECT_EQ(pgcp_word_info_lookup(&first, 0x8020, 0), nullptr);
    EXPECT_STREQ(pgcp_word_info_lookup(&first, 0x8020, 1)->name, "Name");
    EXPECT_EQ(pgcp_word_info_lookup_index(&first, 0x8020, 1), 5);  // counted across the tables
    EXPECT_EQ(pgcp_word_info_lookup_index(&first, 0x9999, 1), -1);
}

// --- Properties ------------------------------------------------------------------------------

const pgcp_word_info kWords[] = {
    {0x0001, "Level", 0, 0, 0}, {0x8020, "Name", 0, 4, 1}, {0x8021, "Mac", 6, 6, 0},
    {0x8022, "Blob", 2, 8, 0},  {0, nullptr, 0, 0, 0},
};
// With no further list, a key missing from kWords prints as a bare number, as 0x0042 does with 66.
const pgcp_word_list kWordList{kWords, nullptr};

// The entries start at 12, after the head and the two count bytes. Five entries of 4 bytes end at
// 32, which is 0x20, the first data offset. The name takes 6 bytes up to 38, or 0x26, where the
// six Mac bytes lie.
TEST_F(PgcpPrint, PropertiesPrintValuesAndTheirData) {
    const Bytes msg = hex({
        "280c 0030 0001 3000 0001",  // head, size 48
        "05 05",                     // capacity, count
        "0001 0005",                 // Level = 5
        "8020 0020",                 // Name -> 32
        "8021 0026",                 // Mac -> 38
        "8022 0026",                 // Blob -> 38: sizes disagree
        "0042 0007",                 // an unknown key
        "6e 6f 64 65 00 00",         // 32: "node"
        "00 1b 21 0a 0b 0c",         // 38: six bytes
        "dead beef",                 // 44: heap left over
    });
    // The offsets in the entries are written by hand, so a miscounted byte should stop the test
    // here and not as a confusing mismatch in the text.
    ASSERT_EQ(msg.size(), 48u);
    int rc = 0;
    // Everything behind the entries, from 0x20 to the end at 48, is dumped as well, including
    // bytes already shown as values.
    const std::string out =
        printed([&](FILE* f) { rc = pgcp_print_properties_str(f, head(msg), 8, &kWordList); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out,
              "   Count: 5\n"
              "       0: 0x0001 (Level) = 0x0005 (5)\n"
              "       1: 0x8020 (Name) -> 0x0020 (offset 32) = \"node\" [4 bytes]\n"
              "       2: 0x8021 (Mac) -> 0x0026 (offset 38) = 001b210a 0b0c [6 bytes]\n"
              "       3: 0x8022 (Blob) -> 0x0026 (offset 38) <error: bad offset>\n"
              "       4: 0x0042 (  66) = 0x0007 (7)\n"
              "Data 0020: 6e6f 6465 0000 001b\n"
              "  8 0028: 210a 0b0c dead beef\n");
}

TEST_F(PgcpPrint, PropertyMessagesShorterThanTheirEntriesPrintNothing) {
    // The size is 0x14 = 20. Three entries of key and value need 12 + 3 * 4 = 24 bytes, so the
    // first two printers return 0 before writing anything. A query holds keys only and needs 12 +
    // 3 * 2 = 18, so it fits and reads the same bytes as 0001, 0005 and 0001.
    const Bytes cut =
        hex("280c 0014 0001 3000 0001  03 03  0001 0005  0001 0006");  // 3 said, 2 there
    EXPECT_EQ(printed([&](FILE* f) { EXPECT_EQ(pgcp_print_properties(f, head(cut), 8), 0); }), "");
    EXPECT_EQ(printed([&](FILE* f) { EXPECT_EQ(pgcp_print_properties_avail(f, head(cut), 8), 0); }),
              "");
    EXPECT_EQ(printed([&](FILE* f) { EXPECT_EQ(pgcp_print_properties_query(f, head(cut), 8), 1); }),
              "   Count: 3\n"
              "       0: 0x0001 (PGCP_No_value)\n"
              "       1: 0x0005 (   5)\n"
              "       2: 0x0001 (PGCP_No_value)\n");
}

TEST_F(PgcpPrint, AvailabilityNamesReadAndWrite) {
    const Bytes msg = hex({
        "280c 001c 0001 3001 0001",  // head, size 28
        "04 04",                     // capacity, count
        "0010 0003",                 // read, write
        "0001 0001",                 // read
        "0002 0002",                 // write
        "0077 0000",                 // neither
    });
    // Bit 0 of the value is read and bit 1 is write, so 3 names both and 0 leaves the brackets
    // empty. The width of 4 pads the indexes but does not cut the longer Count label.
    EXPECT_EQ(printed([&](FILE* f) { pgcp_print_properties_avail(f, head(msg), 4); }),
              "Count: 4\n"
              "   0: 0x0010 (Avail_flags) = 0003 (read, write)\n"
              "   1: 0x0001 (PGCP_No_value) = 0001 (read)\n"
              "   2: 0x0002 (PGCP_Invalid) = 0002 (write)\n"
              "   3: 0x0077 ( 119) = 0000 ()\n");
}

// --- Offset arrays ---------------------------------------------------------------------------

void print_element(pgcp_offset_array_state* state) {
    // state->flags reaches the callback as the caller set it. The long form below runs with 0 and
    // needs each element to end its own line; the short form runs with a flag set and must stay on
    // one line.
    std::fprintf(state->stream, " <%02x of %u>", state->element[0], state->count);
    if (state->flags == 0) {
        std::fprintf(state->stream, "\n");
    }
}

// An offset array at 12 with four slots: an element, an empty slot, an
// element, and one past the message.
const Bytes kArrayMsg = hex({
    "280c 001e 0001 4000 0001",  // head, size 30
    "0000",                      // 10: reserved
    "04 04",                     // 12: capacity, count
    "0018 0000 001c 0040",       // 14: slots
    "0000",                      // 22
    "aa00 0000",                 // 24: element
    "bb00",                      // 28: element
});

TEST_F(PgcpPrint, OffsetArraysPrintEachSlot) {
    const pgcp_offset_array_printer printer{print_element, 2, 2, "Items", 0};
    pgcp_offset_array_state state{};
    state.msg = head(kArrayMsg);
    // The state takes the offset in wire byte order, just as it would be read from a message.
    state.offset = pgcp_offset_to_wire(12);
    state.width = 6;
    std::string out = printed([&](FILE* f) {
        // The stream exists only inside printed(), so it has to be set here before each print.
        // msg, offset and width are kept in state from one call to the next.
        state.stream = f;
        pgcp_print_offset_array_long(&printer, &state);
    });
    EXPECT_EQ(out,
              " Items: 4 entries\n"
              "     0:  <aa of 4>\n"
              "     1: <nil>\n"
              "     2:  <bb of 4>\n"
              "     3: <invalid offset 64>\n");
    // Skipping empty slots hides the second one but not the bad one: 64 lies beyond the 30-byte
    // message and is still reported. The count in brackets stays 4, the number of slots and not of
    // elements printed.
    const pgcp_offset_array_printer terse{
        print_element, 2, 2, nullptr, PGCP_OFFSET_ARRAY_NO_INDEX | PGCP_OFFSET_ARRAY_SKIP_EMPTY};
    state.flags = PGCP_OFFSET_ARRAY_QUIET_ABSENT;
    EXPECT_EQ(printed([&](FILE* f) {
                  state.stream = f;
                  pgcp_print_offset_array_short_array(&terse, &state);
              }),
              "[(4) <aa of 4> <bb of 4> <invalid offset 64>]");
    // Offset 0 means there is no array. With PGCP_OFFSET_ARRAY_QUIET_ABSENT set the short form
    // writes nothing at all, while the long form still says that it is empty.
    state.offset = 0;
    EXPECT_EQ(printed([&](FILE* f) {
                  state.stream = f;
                  pgcp_print_offset_array_short_array(&terse, &state);
                  pgcp_print_offset_array_long(&printer, &state);
              }),
              " Items: empty\n");
    state.flags = 0;
    state.offset = pgcp_offset_to_wire(13);  // odd
    // 13 lies inside the message but is refused for being odd. The short form ends without a
    // newline, so the long form's text follows it on the same line.
    EXPECT_EQ(printed([&](FILE* f) {
                  state.stream = f;
                  pgcp_print_offset_array_short_array(&terse, &state);
                  pgcp_print_offset_array_long(&printer, &state);
              }),
              "[<invalid 13>] Items: <invalid offset 13>\n");
}

}  // namespace
