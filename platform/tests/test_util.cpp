/*
 * Checks the bounded string copies, table lookups, wide-character conversions, UUID text forms and
 * random numbers against fixed expectations. Much of it concerns output that does not fit: the
 * copies must stay terminated inside the buffer while returning the length the whole result would
 * have had. Refused input is checked through the returned code or value.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "platform/vel_util.h"

namespace {

TEST(Strings, ConcatIsBoundedAndReportsTheFullLength) {
    char buf[8] = "ab";
    // The full length is 2 + 4 + 4 = 10, counting the text already in the buffer. Eight bytes hold
    // seven characters and the terminator, so a result not below the size tells the caller of the
    // cut.
    EXPECT_EQ(vel_strl_concat(buf, sizeof buf, "cdef", "ghij", nullptr), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    // A null buffer of size 0 only measures: 3 + 2 = 5.
    EXPECT_EQ(vel_strl_concat(nullptr, 0, "abc", "de", nullptr), 5u);
    char unterminated[3] = {'x', 'y', 'z'};
    // With no terminator inside the given size there is no place to append, so the result is 0 and
    // the bytes stay as they were.
    EXPECT_EQ(vel_strl_concat(unterminated, sizeof unterminated, "a", nullptr), 0u);
    EXPECT_EQ(std::memcmp(unterminated, "xyz", 3), 0);
}

TEST(Strings, CopyIsBoundedAndTerminated) {
    char buf[4];
    EXPECT_EQ(vel_strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_STREQ(vel_basename("/a/b/c"), "c");
    EXPECT_STREQ(vel_basename("plain"), "plain");
    EXPECT_EQ(vel_basename(nullptr), nullptr);
}

TEST(Strings, TablesLookUpByTextAndValue) {
    const vel_string_table table[] = {
        {1, "TXT", nullptr}, {2, "bin", nullptr}, {0, nullptr, nullptr}};
    EXPECT_EQ(vel_string_table_get_value_for_string_ci(table, "txt"), 1);
    // A failed text lookup gives 0, so a table whose real entries use 0 could not tell the two
    // apart.
    EXPECT_EQ(vel_string_table_get_value_for_string_cs(table, "txt"), 0);
    EXPECT_EQ(vel_string_table_get_value_for_string_cs(table, "bin"), 2);
    EXPECT_STREQ(vel_string_table_get_string_for_value(table, 2), "bin");
    EXPECT_EQ(vel_string_table_get_string_for_value(table, 7), nullptr);
}

TEST(WideChars, PrintsAsciiAsBytesAndOthersAsHex) {
    char buf[32];
    vel_wchar_print_to_ascii_or_hex(L"eth0", buf, sizeof buf);
    EXPECT_STREQ(buf, "eth0");
    const wchar_t mixed[] = {0x00e9, 0x0061, 0};
    // One character outside ASCII turns the whole string to hex, so the plain 'a' comes out as
    // 0061 too.
    vel_wchar_print_to_ascii_or_hex(mixed, buf, sizeof buf);
    EXPECT_STREQ(buf, "00e9 0061");
    // Six bytes leave room for five characters, which the first group and its space fill exactly.
    char small[6];
    vel_wchar_print_to_ascii_or_hex(mixed, small, sizeof small);
    EXPECT_STREQ(small, "00e9 ");
    vel_wchar_print_to_ascii_or_hex(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST(WideChars, ConversionsReportWholeLengthsWhenCut) {
    // Pins the character type so that the conversions do not depend on a locale set earlier in the
    // process.
    std::setlocale(LC_CTYPE, "C");
    wchar_t w[4];
    EXPECT_EQ(vel_wcslcpy_from_str(w, "ab", 4), 2u);
    EXPECT_STREQ(w, L"ab");
    // This size counts wide characters, not bytes: 4 leaves room for three and the terminator.
    EXPECT_EQ(vel_wcslcpy_from_str(w, "abcdef", 4), 6u);
    EXPECT_STREQ(w, L"abc");
    char b[4];
    EXPECT_EQ(vel_strlcpy_from_wchar(b, L"ab", sizeof b), 2u);
    EXPECT_STREQ(b, "ab");
    EXPECT_EQ(vel_strlcpy_from_wchar(b, L"abcdef", sizeof b), 6u);
    EXPECT_STREQ(b, "abc");
}

TEST(Uuid, CanonicalTextRoundTrips) {
    vel_uuid u{};
    for (int i = 0; i < 16; ++i) {
        u.bytes[i] = static_cast<uint8_t>(i);
    }
    char text[VEL_UUID_CANONICAL_STRING_SIZE];
    EXPECT_STREQ(vel_uuid_to_canonical_string(&u, text), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    vel_uuid back{};
    // Upper-case digits are accepted on input, though the text written above is lower case.
    EXPECT_EQ(vel_uuid_from_canonical_string("00010203-0405-0607-0809-0A0B0C0D0E0F", &back),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_uuid_cmp(&u, &back), 0);
    char plain[VEL_UUID_STRING_SIZE];
    EXPECT_STREQ(vel_uuid_to_string(&u, plain), "000102030405060708090a0b0c0d0e0f");
}

TEST(Uuid, MalformedTextIsRefused) {
    vel_uuid u{};
    const char* bad[] = {
        "00010203-0405-06070809-0a0b0c0d0e0f",   // third hyphen missing
        "0001020g-0405-0607-0809-0a0b0c0d0e0f",  // not a hex digit
        "00010203-0405",                         // ends early
    };
    for (const char* t : bad) {
        EXPECT_EQ(vel_uuid_from_canonical_string(t, &u), VEL_ERR_INVALIDDATA) << t;
    }
    EXPECT_EQ(vel_uuid_from_canonical_string(nullptr, &u), VEL_ERR_INVALIDPARAMETER);
    vel_uuid zero{};
    EXPECT_TRUE(vel_uuid_is_zero(&zero));
    vel_uuid one{};
    // Setting only the last byte shows that the zero test and the comparison reach the end of the
    // 16 bytes.
    one.bytes[15] = 1;
    EXPECT_FALSE(vel_uuid_is_zero(&one));
    EXPECT_EQ(vel_uuid_cmp(&zero, &one), -1);
    EXPECT_EQ(vel_uuid_cmp(&one, &zero), 1);
}

TEST(Random, GivesThirtyOneBits) {
    uint32_t any = 0;
    for (int i = 0; i < 64; ++i) {
        uint32_t r = vel_random32();
        EXPECT_LT(r, 0x80000000u);
        // The OR stays 0 only if all 64 draws were 0.
        any |= r;
    }
    EXPECT_NE(any, 0u);
}

}  // namespace
