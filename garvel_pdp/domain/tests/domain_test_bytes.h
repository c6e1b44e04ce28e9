// Hand-written hex fixtures: pairs of digits, blanks ignored, "//" to the end
// of a line is a comment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vek_test {

using Bytes = std::vector<uint8_t>;

// Scans the text once, keeping the first digit of a pair in `high` until the second arrives, so
// blanks or a comment between the two do not break the pair. A bad character fails the running
// test and returns no bytes; a leftover digit fails it too, but the bytes already paired are
// returned.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            continue;
        }
        int v = (c >= '0' && c <= '9') ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) {
            ADD_FAILURE() << "bad hex character '" << c << "' in fixture";
            return {};
        }
        if (high < 0) {
            high = v;
        } else {
            // Digits 2 and C give 2 << 4 | 12 = 0x2C.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        ADD_FAILURE() << "odd number of hex digits in fixture";
    }
    return out;
}

}  // namespace vek_test
