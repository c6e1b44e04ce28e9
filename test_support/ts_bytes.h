// Byte fixtures written by hand from a layout: hex text with a comment per
// field, and the big-endian fields a fixture spells out from a variable.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vek_test {

using Bytes = std::vector<uint8_t>;

// Hex digits in pairs. Blanks anywhere are ignored, so that a fixture can
// group its fields, and "//" starts a comment that runs to the end of the
// line. Any other character, or an odd number of digits, fails the calling
// test: the fixture itself is wrong.
Bytes hex(std::string_view text);
// One field per line, each with its own "//" comment.
Bytes hex(std::initializer_list<std::string_view> lines);
Bytes hex(const std::vector<std::string>& lines);

// Hex text of n zero bytes, to pad a fixture.
std::string hex_zeros(size_t n);

// The characters of text as bytes (no terminator).
Bytes text_bytes(std::string_view text);

Bytes concat(std::initializer_list<Bytes> parts);

// Big-endian fields, two or four bytes each.
Bytes be16(std::initializer_list<uint16_t> words);
Bytes be32(std::initializer_list<uint32_t> words);

}  // namespace vek_test

// Fixtures read best as one sum of parts; std::vector has no such operator.
inline vek_test::Bytes operator+(vek_test::Bytes a, const vek_test::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
