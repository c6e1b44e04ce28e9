/*
 * Checks the text helpers: splitting words and lines in place, classifying white space, matching
 * prefixes and keywords, copying with quotes and escapes, and converting between bytes and
 * hexadecimal. Most tests are tables of cases run through one loop, with SCOPED_TRACE naming the
 * case that failed. Output buffers are filled with a marker byte beforehand where it matters which
 * bytes a function wrote. The hexadecimal readers share one runner, run_hex_cases, which takes the
 * function under test as a pointer.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "libs/lib_pelix/px_text.h"

namespace {

// Builds the expected text with snprintf, independently of the converters under test. Each byte
// gives exactly two digits, so the byte 5 becomes "05" and byte i always starts at character 2 *
// i.
std::string hex_of(const uint8_t* b, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    return s;
}

// --- Words and lines ----------------------------------------------------------------------

TEST(Words, SplitsInPlaceAndStopsAtTheEnd) {
    char blanks[] = "  \t ";
    char* rest = blanks;
    EXPECT_EQ(px_get_next_word(blanks, &rest), nullptr);
    EXPECT_EQ(rest, blanks);  // untouched at the end

    char text[] = "a b";
    char* word = px_get_next_word(text, &rest);
    ASSERT_NE(word, nullptr);
    EXPECT_STREQ(word, "a");
    EXPECT_STREQ(rest, "b");
    // Passing rest both as the text and as the place for the remainder is allowed: the start is
    // passed by value before the function overwrites the variable.
    word = px_get_next_word(rest, &rest);
    EXPECT_STREQ(word, "b");
    EXPECT_STREQ(rest, "");
    EXPECT_EQ(px_get_next_word(rest, &rest), nullptr);
}

TEST(Lines, TerminatesEachLineOfEveryBreakStyle) {
    char text[] = "one\r\ntwo\n\rthree\rfour\nfive";
    std::vector<std::string> lines;
    char* line = text;
    // Each call ends the current line in place and returns the start of the next, so the line is
    // stored after the call. The last line has no break and yields null, which is why it is added
    // after the loop: four breaks give five lines. The pairs "\r\n" and "\n\r" count as one break
    // each.
    for (char* next; (next = px_next_line(line)) != nullptr; line = next) {
        lines.emplace_back(line);
    }
    lines.emplace_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "five"}));

    char twice[] = "a\n\nb";  // two newlines are two line breaks
    char* next = px_next_line(twice);
    EXPECT_STREQ(next, "\nb");
}

TEST(WhiteSpace, ClassifiesAndTrims) {
    EXPECT_STREQ(px_str_skip_whitespace(" \t\v\f\r\nx y"), "x y");
    EXPECT_EQ(px_str_skip_whitespace_char("  q"), 'q');
    EXPECT_EQ(px_str_skip_whitespace_char("   "), 0);
    EXPECT_TRUE(px_str_is_blank(" \t\n"));
    EXPECT_TRUE(px_str_is_blank(""));
    EXPECT_FALSE(px_str_is_blank(" .\n"));
    // The length stops at the first blank or at the terminator, so "key value" and "key" both give
    // 3.
    EXPECT_EQ(px_str_prefix_len_non_whitespace("key value"), 3u);
    EXPECT_EQ(px_str_prefix_len_non_whitespace("key"), 3u);
    EXPECT_STREQ(px_str_skip_ctype("123abc", isdigit), "abc");
    char trailing[] = "value \t\r\n";
    EXPECT_STREQ(px_str_drop_trailing_ctype(trailing, isspace), "value");
    char all[] = "   ";
    EXPECT_STREQ(px_str_drop_trailing_ctype(all, isspace), "");
    char mixed[] = "MiXeD-1";
    EXPECT_STREQ(px_str_tolower(mixed), "mixed-1");
    EXPECT_EQ(px_str_tolower(nullptr), nullptr);
}

// --- Prefixes and keyword lists -----------------------------------------------------------

TEST(Prefix, MatchesOnlyNonEmptyPrefixes) {
    // One row serves both variants: len is the expected result of the exact match, len_case that
    // of the match that ignores case. A length of 0 means no match, and an empty prefix is one of
    // those cases.
    struct Case {
        const char* text;
        const char* prefix;
        size_t len;
        size_t len_case;
    } cases[] = {
        {"interface=en0", "interface", 9, 9},
        {"Interface=en0", "interface", 0, 9},
        {"inter", "interface", 0, 0},
        {"anything", "", 0, 0},
        {"", "x", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.prefix);
        EXPECT_EQ(px_strlen_match_prefix(c.text, c.prefix), c.len);
        EXPECT_EQ(px_strlen_match_prefix_case(c.text, c.prefix), c.len_case);
        const char* after = px_str_match_prefix(c.text, c.prefix);
        // The pointer form must agree with the length form: for "interface=en0" it points 9
        // characters in, at the "=", and a length of 0 corresponds to null.
        EXPECT_EQ(after, c.len == 0 ? nullptr : c.text + c.len);
    }
}

TEST(KeywordList, ResolvesExactMatchesAndUniqueAbbreviations) {
    const char* const list[] = {"start", "stop", "status", nullptr};
    const char* const two[] = {"start", "stop", nullptr};
    const char* const empty[] = {nullptr};
    const char* const with_exact[] = {"stat", "status", nullptr};
    // A result of 0 or more is the index of the word in the null-terminated list. With "start" and
    // "stop", "st" fits both and is ambiguous, while "sta" fits only index 0.
    struct Case {
        const char* word;
        const char* const* list;
        int result;
        int result_case;
    } cases[] = {
        {"st", two, PX_MATCH_AMBIGUOUS, PX_MATCH_AMBIGUOUS},
        {"sta", two, 0, 0},
        {"stop", two, 1, 1},
        {"x", two, PX_MATCH_NONE, PX_MATCH_NONE},
        {"STO", two, PX_MATCH_NONE, 1},
        {"sta", list, PX_MATCH_AMBIGUOUS, PX_MATCH_AMBIGUOUS},
        {"stat", with_exact, 0, 0},  // equal beats an abbreviation seen later
        {"stopped", two, PX_MATCH_NONE, PX_MATCH_NONE},
        {"start", empty, PX_MATCH_NONE, PX_MATCH_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(px_match_prefix(c.word, c.list), c.result);
        EXPECT_EQ(px_match_prefix_case(c.word, c.list), c.result_case);
    }
}

// --- Copies with quotes and escapes -------------------------------------------------------

TEST(CopyEscaped, FollowsQuoteEscapeAndStopRules) {
    constexpr uint32_t BS = PX_COPY_BACKSLASH, SQ = PX_COPY_SINGLE_QUOTES,
                       DQ = PX_COPY_DOUBLE_QUOTES;
    struct Case {
        const char* source;
        px_copy_options options;
        vel_error_t result;
        const char* copied;
        size_t consumed;
    } cases[] = {
        // The stop rule applies inside quotes too, and the quote is then still open.
        {"\"a b\"c", {1, DQ, PX_COPY_STOP_AT_WHITESPACE}, VEL_ERR_INVALIDDATA, "a", 2},
        {"\"a b\"c d", {1, DQ, PX_COPY_STOP_NEVER}, VEL_ERR_SUCCESS, "a bc d", 8},
        {"\"a b\"c d", {0, DQ, PX_COPY_STOP_AT_WHITESPACE}, VEL_ERR_INVALIDDATA, "\"a", 2},
        {"'it\"s' x", {1, SQ | DQ, PX_COPY_STOP_AT_WHITESPACE}, VEL_ERR_SUCCESS, "it\"s", 6},
        {"a\\ b c", {1, BS, PX_COPY_STOP_AT_WHITESPACE}, VEL_ERR_SUCCESS, "a b", 4},
        {"a\\ b c", {0, BS, PX_COPY_STOP_AT_WHITESPACE}, VEL_ERR_SUCCESS, "a\\ b", 4},
        {"a\\", {1, BS, PX_COPY_STOP_NEVER}, VEL_ERR_INVALIDDATA, "a", 2},
        {"\\\"q", {1, BS | DQ, PX_COPY_STOP_NEVER}, VEL_ERR_SUCCESS, "\"q", 3},
        {"line one\nline two", {0, 0, PX_COPY_STOP_AT_NEWLINE}, VEL_ERR_SUCCESS, "line one", 8},
        {"'unrecognised'", {1, DQ, PX_COPY_STOP_NEVER}, VEL_ERR_SUCCESS, "'unrecognised'", 14},
        {"\"open", {1, DQ, PX_COPY_STOP_NEVER}, VEL_ERR_INVALIDDATA, "open", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char out[32];
        // With no zero bytes in the buffer beforehand, the string comparison passes only if the
        // function wrote the terminator itself, also in the rows that end in an error.
        std::memset(out, 'Z', sizeof out);
        px_copy_counts counts{};
        EXPECT_EQ(px_str_copy_escaped(out, c.source, sizeof out, &c.options, &counts), c.result);
        EXPECT_STREQ(out, c.copied);
        EXPECT_EQ(counts.consumed, c.consumed);
        EXPECT_EQ(counts.output, std::strlen(c.copied));
    }
}

TEST(CopyEscaped, MeasuresWithoutDestinationAndCutsAtTheLastByte) {
    px_copy_options options{1, PX_COPY_DOUBLE_QUOTES, PX_COPY_STOP_NEVER};
    px_copy_counts counts{};
    // Without a destination the call still walks the whole source: 8 characters are consumed, and
    // 6 remain once the two quotes are dropped. The result is reported as truncated, yet the
    // counts are those of the full copy, so a caller can size its buffer as output + 1.
    EXPECT_EQ(px_str_copy_escaped(nullptr, "\"abc\"def", 0, &options, &counts), VEL_ERR_TRUNCATED);
    EXPECT_EQ(counts.output, 6u);
    EXPECT_EQ(counts.consumed, 8u);

    char out[7];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(px_str_copy_escaped(out, "\"abc\"def", sizeof out, &options, &counts),
              VEL_ERR_SUCCESS);  // six characters and the terminator fit exactly
    EXPECT_STREQ(out, "abcdef");

    // Four bytes hold three characters and the terminator. The output count still reports the 6
    // characters that a full copy needs.
    char small[4];
    EXPECT_EQ(px_str_copy_escaped(small, "abcdef", sizeof small, &options, &counts),
              VEL_ERR_TRUNCATED);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(counts.output, 6u);
}

// --- Hexadecimal --------------------------------------------------------------------------

TEST(HexDigits, ConvertBothWays) {
    const char* digits = "0123456789abcdefABCDEF";
    const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                          11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; digits[i] != '\0'; ++i) {
        EXPECT_EQ(px_hexchar_to_value(digits[i]), values[i]) << digits[i];
    }
    // The list includes the direct neighbours of the three digit ranges, '/' and ':', '@' and 'G',
    // '`' and 'g', where a wrong comparison would show first.
    for (int c : {int{'g'}, int{'G'}, int{' '}, 0, int{':'}, 0xff, int{'/'}, int{'@'}, int{'`'}}) {
        EXPECT_EQ(px_hexchar_to_value(c), -1) << c;
    }
    // Only the low four bits are converted: 0x1a gives the digit for 0xa and 0xfc that for 0xc.
    EXPECT_EQ(px_value_to_hexchar(0x1a), 'a');
    EXPECT_EQ(px_value_to_hexchar_upper(0xfc), 'C');
}

// The bytes field holds two characters for each of the count bytes, because run_hex_cases compares
// it with the whole converted output.
struct HexCase {
    const char* text;
    size_t count;
    size_t result;
    const char* bytes;  // the first `count` bytes afterwards; 'x' digits were not written
};

void run_hex_cases(size_t (*fn)(const char*, uint8_t*, size_t), const HexCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const HexCase& c = cases[i];
        SCOPED_TRACE(c.text);
        // The byte just behind the output is checked as well, so a case may ask for at most 15
        // bytes.
        uint8_t out[16];
        std::memset(out, 0xee, sizeof out);
        EXPECT_EQ(fn(c.text, out, c.count), c.result);
        std::string got = hex_of(out, c.count);
        std::string want = c.bytes;
        for (size_t k = 0; k < want.size(); ++k) {
            // An 'x' hides the same digit of the actual output, so those positions are left out of
            // the comparison.
            if (want[k] == 'x') {
                got[k] = 'x';
            }
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(out[c.count], 0xee) << "wrote past count";
    }
}

TEST(HexToBytes, ReadsPairsAndPadsAShortText) {
    const HexCase cases[] = {
        {"0a1", 4, 4, "0a100000"}, {"0g", 2, 0, "xxxx"},
        {"0A0b", 2, 2, "0a0b"},    {"0a0b0c", 2, 2, "0a0b"},  // stops at count
        {"", 3, 3, "000000"},      {"0a:0b", 3, 1, "0axxxx"},
    };
    // This form fills up with zeros: "0a1" with a count of 4 becomes 0a 10 00 00 and returns 4. A
    // character that is no digit ends the reading, and then only the whole bytes before it are
    // counted.
    run_hex_cases(px_hex_to_bytes, cases, std::size(cases));
}

TEST(HexToBytes, WhiteSpaceFormCountsAHalfPair) {
    const HexCase cases[] = {
        {" 0a 1 b", 4, 2, "0a1bxxxx"}, {"0a1", 4, 2, "0a10xxxx"},    {"0a1z", 4, 2, "0a10xxxx"},
        {"z0", 2, 0, "xxxx"},          {"0a\n0b\t0c", 2, 2, "0a0b"},
    };
    // Here a lone last digit becomes the high half of a counted byte, so "0a1" returns 2, and
    // nothing is padded after it.
    run_hex_cases(px_hex_to_bytes_ws, cases, std::size(cases));
}

TEST(HexToBytes, PaddedFormSkipsEverythingElse) {
    const HexCase cases[] = {
        {"0a-1b:zz2c", 3, 3, "0a1b2c"},
        {"\xc3\xa9"
         "0a",
         2, 1, "0axx"},         // bytes above 127 are skipped
        {"0a1", 2, 1, "0a10"},  // a lone digit is stored, not counted
        {"", 2, 0, "xxxx"},
    };
    run_hex_cases(px_hex_to_bytes_padded, cases, std::size(cases));
}

TEST(HexToBytes, SeparatorForms) {
    uint8_t out[8];
    // The reading ends at the first place where the expected separator is absent: after "bb" in
    // this text, and after the first pair in "aabb" below.
    EXPECT_EQ(px_hex_to_bytes_with_separator("aa:bb-cc", out, 8, ':'), 2u);
    EXPECT_EQ(hex_of(out, 2), "aabb");
    EXPECT_EQ(px_hex_to_bytes_with_separator("aa:bb:cc", out, 3, ':'), 3u);
    EXPECT_EQ(hex_of(out, 3), "aabbcc");
    EXPECT_EQ(px_hex_to_bytes_with_separator("aa:bb:cc:dd", out, 2, ':'), 2u);  // full
    EXPECT_EQ(px_hex_to_bytes_with_separator("aa:b", out, 4, ':'), 1u);
    EXPECT_EQ(px_hex_to_bytes_with_separator("aabb", out, 4, ':'), 1u);

    EXPECT_EQ(px_hex_to_bytes_with_periodic_separator("aabb-ccdd", out, 4, '-', 2), 4u);
    EXPECT_EQ(hex_of(out, 4), "aabbccdd");
    EXPECT_EQ(px_hex_to_bytes_with_periodic_separator("aabb-ccdd-ee", out, 8, '-', 2), 5u);
    // With a period of 2 the separator is due after every second byte. Without one the reading
    // ends at 2 bytes, and one that comes too early, as in "aa-bbcc", ends it at 1.
    EXPECT_EQ(px_hex_to_bytes_with_periodic_separator("aabbccdd", out, 8, '-', 2), 2u);
    EXPECT_EQ(px_hex_to_bytes_with_periodic_separator("aa-bbcc", out, 8, '-', 2), 1u);
}

TEST(BytesToHex, LayoutsAndTheEightByteRoundAgreeWithTheReference) {
    const uint8_t b[] = {0xaa, 0xbb, 0xcc, 0xdd};
    char out[64];
    EXPECT_EQ(px_bytes_to_hex_padded(b, 4, out, ":", 2), 4u);
    EXPECT_STREQ(out, "aabb:ccdd");
    EXPECT_EQ(px_bytes_to_hex_padded(b, 4, out, " - ", 1), 4u);
    EXPECT_STREQ(out, "aa - bb - cc - dd");
    // The period of 3 equals the number of bytes, so no separator follows the last group.
    EXPECT_EQ(px_bytes_to_hex_padded_char(b, 3, out, ':', 3), 3u);
    EXPECT_STREQ(out, "aabbcc");
    EXPECT_EQ(px_bytes_to_hex_padded_char(b, 0, out, ':', 3), 0u);
    EXPECT_STREQ(out, "");

    // 19 bytes: two whole rounds of eight and a tail.
    uint8_t many[19];
    std::string want;
    for (size_t i = 0; i < sizeof many; ++i) {
        // The multiplier is odd, so all 19 values differ and a swapped or repeated byte shows up
        // in the text. The cast keeps the low eight bits: the last value, 18 * 37 + 5 = 671,
        // becomes 159.
        many[i] = static_cast<uint8_t>(i * 37 + 5);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", many[i]);
        want += two;
    }
    EXPECT_EQ(px_bytes_to_hex(many, sizeof many, out), sizeof many);
    EXPECT_EQ(std::string(out), want);
    px_bytes_to_hex_upper(many, sizeof many, out);
    std::string upper = want;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(std::string(out), upper);

    // In place: the input is the start of the output.
    char in_place[2 * sizeof many + 1];
    std::memcpy(in_place, many, sizeof many);
    // Each input byte becomes two characters, so a plain walk from the front would overwrite byte
    // 1 while writing the digits of byte 0.
    px_bytes_to_hex(reinterpret_cast<uint8_t*>(in_place), sizeof many, in_place);
    EXPECT_EQ(std::string(in_place), want);
    // The input a few bytes into the output.
    char shifted[2 * sizeof many + 1];
    std::memcpy(shifted + 5, many, sizeof many);
    // With the input at offset 5 neither plain direction works: from the front, the digits of byte
    // 5 cover positions 10 and 11, where byte 6 lies; from the back, those of byte 4 cover 8 and
    // 9, where the unread byte 3 lies.
    px_bytes_to_hex(reinterpret_cast<uint8_t*>(shifted + 5), sizeof many, shifted);
    EXPECT_EQ(std::string(shifted), want);
}

}  // namespace
