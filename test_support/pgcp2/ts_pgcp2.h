// PGCP2 message buffers for the tests of the modules that speak over PGCP2:
// a datagram or a body loaded as a receive would leave it, and the bytes a
// writer left behind. Bodies are written by hand as hex (test_support/ts_bytes.h).
//
// Ownership: the caller owns the message; nothing here allocates. Threads:
// the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libs/lib_pgcp2/pgcp2.h"

namespace vek_test {

// An empty type-2 message, started as a request (version 0x1400).
inline void pgcp2_empty_message(pgcp2_message* m, uint16_t opcode = 0) {
    std::memset(m, 0, sizeof *m);
    ASSERT_EQ(pgcp2_message_prepare(m, PGCP2_HEAD_TYPE_2), VEL_ERR_SUCCESS);
    ASSERT_EQ(pgcp2_message_init_request(m, 0x1400, opcode), VEL_ERR_SUCCESS);
}

// A buffer of that head type holding the datagram.
inline void pgcp2_load(pgcp2_message* m, const std::vector<uint8_t>& datagram,
                       uint16_t head_type = PGCP2_HEAD_TYPE_2) {
    std::memset(m, 0, sizeof *m);
    ASSERT_EQ(pgcp2_message_prepare(m, head_type), VEL_ERR_SUCCESS);
    ASSERT_LE(datagram.size(), sizeof m->packet);
    std::memcpy(m->packet, datagram.data(), datagram.size());
}

// A request whose body is `body`.
inline void pgcp2_load_body(pgcp2_message* m, const std::vector<uint8_t>& body) {
    pgcp2_empty_message(m);
    ASSERT_LE(body.size(), m->max_body_size);
    if (!body.empty()) {
        std::memcpy(pgcp2_message_get_body(m), body.data(), body.size());
    }
    pgcp2_head_inc_size(pgcp2_message_get_head(m), static_cast<uint16_t>(body.size()));
}

// The whole message as its head's size field gives it.
inline std::vector<uint8_t> pgcp2_bytes_of(const pgcp2_message* m) {
    uint16_t size = pgcp2_head_get_size(pgcp2_message_get_const_head(m));
    return std::vector<uint8_t>(m->packet, m->packet + size);
}

inline std::vector<uint8_t> pgcp2_body_of(const pgcp2_message* m) {
    const uint8_t* body = pgcp2_message_get_const_body(m);
    return std::vector<uint8_t>(body, body + pgcp2_message_get_body_size(m));
}

}  // namespace vek_test
