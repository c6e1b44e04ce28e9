/*
 * Checks a string buffer that holds its text in a list of chunks, using chunk sizes as small as 2
 * so that splits and merges happen on short strings. The tests drive the C functions through Buf,
 * which owns one buffer for its scope, and compare the joined text with the expected string.
 * Length, single characters and the chunk count are checked beside it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/lib_pelix/px_stringbuf.h"

namespace {

struct Buf {
    px_stringbuf* b = nullptr;
    explicit Buf(uint64_t chunk_size) { EXPECT_EQ(px_stringbuf_new(&b, chunk_size), 0u); }
    ~Buf() { px_stringbuf_free(b); }
    std::string text() const {
        // The duplicate belongs to the caller, so it is copied into a std::string before being
        // freed. A null result becomes a visible marker, because building a std::string from null
        // is undefined.
        char* s = px_stringbuf_strdup(b);
        std::string out = s != nullptr ? s : "<null>";
        std::free(s);
        return out;
    }
};

TEST(StringBuf, InsertIntoAFullChunkSplitsIt) {
    Buf s(4);
    ASSERT_EQ(px_stringbuf_append_str(s.b, "abcd"), 0u);
    // Four characters fill the chunk of 4, so an insert at 2 has to part "ab" from "cd".
    ASSERT_EQ(px_stringbuf_insert_char(s.b, 2, 'X'), 0u);
    EXPECT_EQ(s.text(), "abXcd");
    EXPECT_EQ(px_stringbuf_len(s.b), 5u);
    ASSERT_EQ(px_stringbuf_insert_str(s.b, 0, "0123456789"), 0u);  // longer than a chunk
    // The length is now 10 + 5 = 15, so this insert lands exactly at the end.
    ASSERT_EQ(px_stringbuf_insert_str(s.b, 15, "<end>"), 0u);
    ASSERT_EQ(px_stringbuf_insert_str(s.b, 12, "--"), 0u);
    ASSERT_EQ(px_stringbuf_insert_str(s.b, 3, ""), 0u);
    EXPECT_EQ(s.text(), "0123456789ab--Xcd<end>");
    EXPECT_EQ(px_stringbuf_len(s.b), 22u);
    for (uint64_t i = 0; i < 22; ++i) {
        EXPECT_EQ(px_stringbuf_char(s.b, i), "0123456789ab--Xcd<end>"[i]) << i;
    }
    EXPECT_EQ(px_stringbuf_char(s.b, 22), '\0');
    EXPECT_EQ(px_stringbuf_char(s.b, 1000), '\0');
}

TEST(StringBuf, PositionPastTheEndAppends) {
    Buf s(0);
    // A requested chunk size of 0 is replaced by 64.
    EXPECT_EQ(s.b->chunk_size, 64u);
    ASSERT_EQ(px_stringbuf_insert_str(s.b, 99, "abc"), 0u);
    ASSERT_EQ(px_stringbuf_insert_char(s.b, 99, 'd'), 0u);
    EXPECT_EQ(s.text(), "abcd");
}

TEST(StringBuf, PrintfAndOtherBuffersBecomeChunks) {
    Buf s(8);
    // The 11 characters exceed the chunk size of 8 and must still arrive whole.
    EXPECT_EQ(px_stringbuf_append_printf(s.b, "%s=%d;", "rate", 48000), 11);
    EXPECT_EQ(px_stringbuf_append_printf(s.b, "%s", ""), 0);
    Buf other(4);
    px_stringbuf_append_str(other.b, "[x]");
    ASSERT_EQ(px_stringbuf_insert_strbuf(s.b, 4, other.b), 0u);
    ASSERT_EQ(px_stringbuf_append_strbuf(s.b, other.b), 0u);
    ASSERT_EQ(px_stringbuf_insert_strbuf(s.b, 0, other.b), 0u);
    EXPECT_EQ(s.text(), "[x]rate[x]=48000;[x]");

    px_stringbuf* copy = nullptr;
    ASSERT_EQ(px_stringbuf_dup(&copy, s.b), 0u);
    EXPECT_EQ(copy->chunk_size, 8u);
    EXPECT_EQ(copy->chunks.count, 1u);
    EXPECT_EQ(px_stringbuf_len(copy), 20u);
    px_stringbuf_free(copy);
}

TEST(StringBuf, SubstringsAndTheRawText) {
    Buf s(2);
    EXPECT_EQ(px_stringbuf_rawbuf(s.b), nullptr);  // empty
    for (const char* piece : {"ab", "cd", "ef", "g"}) {
        px_stringbuf_append_str(s.b, piece);
    }
    char out[16];
    EXPECT_STREQ(px_stringbuf_substr(s.b, out, 1, 4), "bcde");
    EXPECT_STREQ(px_stringbuf_substr(s.b, out, 5, 10), "fg");
    EXPECT_STREQ(px_stringbuf_substr(s.b, out, 7, 1), "");
    EXPECT_STREQ(px_stringbuf_substr(s.b, out, 70, 1), "");
    // Were the text in one chunk already, the count of 1 after px_stringbuf_rawbuf would prove
    // nothing.
    ASSERT_GT(s.b->chunks.count, 1u);
    const char* raw = px_stringbuf_rawbuf(s.b);
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw, "abcdefg");
    EXPECT_EQ(s.b->chunks.count, 1u);
    // A single own chunk with room is terminated as it stands.
    Buf one(16);
    px_stringbuf_append_str(one.b, "abc");
    px_stringbuf_insert_str(one.b, 1, "XY");
    EXPECT_STREQ(px_stringbuf_rawbuf(one.b), "aXYbc");

    px_stringbuf_clear(s.b);
    EXPECT_EQ(px_stringbuf_len(s.b), 0u);
    EXPECT_EQ(s.text(), "");
    px_stringbuf_append_char(s.b, 'z');
    EXPECT_EQ(s.text(), "z");
}

}  // namespace
