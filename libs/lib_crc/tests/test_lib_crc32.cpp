#include "libs/lib_crc/lib_crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
    const char* text;
    uint32_t crc;
};

// Published values of the standard reflected CRC-32.
TEST(Crc32, MatchesPublishedValues) {
    const Vector vectors[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(lib_crc32(v.text, std::string(v.text).size()), v.crc) << '"' << v.text << '"';
    }
}

// Chained updates over pieces of odd and even lengths give the CRC of the
// whole: the two-byte step and the odd tail agree with each other.
TEST(Crc32, ChainedPiecesEqualTheWhole) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text.push_back(static_cast<char>(i * 37 + 11));
    }
    const uint32_t whole = lib_crc32(text.data(), text.size());
    for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{150}, size_t{299}}) {
        uint32_t reg = lib_crc32_init();
        reg = lib_crc32_large_update(reg, text.data(), cut);
        reg = lib_crc32_large_update(reg, text.data() + cut, text.size() - cut);
        EXPECT_EQ(lib_crc32_final(reg), whole) << "cut at " << cut;
    }
    EXPECT_EQ(lib_crc32_large_update(0x1234u, nullptr, 5), 0x1234u);
}

}  // namespace
