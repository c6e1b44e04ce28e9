// Message buffers for the PGCP2 tests that hold hand-written bytes as a
// received datagram would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/lib_pgcp2/pgcp2.h"
#include "test_support/ts_bytes.h"

namespace pgcp2_test {

using vek_test::hex;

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
