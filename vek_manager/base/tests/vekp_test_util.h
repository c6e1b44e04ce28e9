// Message buffers for the vekp tests: bodies written by hand as hex, loaded as
// a received datagram would leave them.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/lib_pgcp2/pgcp2.h"

namespace vekp_test {

// Hex digits, blanks ignored; "//" starts a comment to the end of the line.
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd number of hex digits";
    return out;
}

// An empty type-2 message, started as a request.
inline void empty_message(pgcp2_message* m, uint16_t opcode = 0) {
    std::memset(m, 0, sizeof *m);
    pgcp2_message_prepare(m, PGCP2_HEAD_TYPE_2);
    pgcp2_message_init_request(m, 0x1400, opcode);
}

inline void load_body(pgcp2_message* m, const std::vector<uint8_t>& body) {
    empty_message(m);
    ASSERT_LE(body.size(), m->max_body_size);
    if (!body.empty()) {
        std::memcpy(pgcp2_message_get_body(m), body.data(), body.size());
    }
    pgcp2_head_inc_size(pgcp2_message_get_head(m), static_cast<uint16_t>(body.size()));
}

inline std::vector<uint8_t> body_of(const pgcp2_message* m) {
    const uint8_t* body = pgcp2_message_get_const_body(m);
    return std::vector<uint8_t>(body, body + pgcp2_message_get_body_size(m));
}

}  // namespace vekp_test
