// Wire fixtures for the PGCP2 tests: bytes written as hex text, and message
// buffers that hold them as a received datagram would.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/lib_pgcp2/pgcp2.h"

namespace pgcp2_test {

// Hex digits, blanks ignored: hex("1400 0018").
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                            : std::tolower(c) - 'a' + 10;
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

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A type-2 buffer holding the datagram.
inline void load(pgcp2_message* m, const std::vector<uint8_t>& datagram,
                 uint16_t head_type = PGCP2_HEAD_TYPE_2) {
    std::memset(m, 0, sizeof *m);
    pgcp2_message_prepare(m, head_type);
    ASSERT_LE(datagram.size(), sizeof m->packet);
    std::memcpy(m->packet, datagram.data(), datagram.size());
}

// A type-2 buffer whose body is `body` (head: version 0x1400, a request).
inline void load_body(pgcp2_message* m, const std::vector<uint8_t>& body) {
    std::memset(m, 0, sizeof *m);
    pgcp2_message_prepare(m, PGCP2_HEAD_TYPE_2);
    pgcp2_message_init_request(m, 0x1400, 0);
    ASSERT_LE(body.size(), m->max_body_size);
    if (!body.empty()) {
        std::memcpy(pgcp2_message_get_body(m), body.data(), body.size());
    }
    pgcp2_head_inc_size(pgcp2_message_get_head(m), static_cast<uint16_t>(body.size()));
}

inline std::vector<uint8_t> bytes_of(const pgcp2_message* m) {
    uint16_t size = pgcp2_head_get_size(pgcp2_message_get_const_head(m));
    return std::vector<uint8_t>(m->packet, m->packet + size);
}

inline std::vector<uint8_t> body_of(const pgcp2_message* m) {
    const uint8_t* body = pgcp2_message_get_const_body(m);
    return std::vector<uint8_t>(body, body + pgcp2_message_get_body_size(m));
}

}  // namespace pgcp2_test
