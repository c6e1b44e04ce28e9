// Message buffers for the vekp tests: bodies written by hand as hex, loaded as
// a received datagram would leave them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/lib_pgcp2/pgcp2_heap.h"
#include "test_support/ts_bytes.h"

namespace vekp_test {

using vek_test::hex;

// An empty type-2 message, started as a request.
inline void empty_message(pgcp2_message* m, uint16_t opcode = 0) {
    std::memset(m, 0, sizeof *m);
    pgcp2_message_prepare(m, PGCP2_HEAD_TYPE_2);
    pgcp2_message_init_request(m, 0x1400, opcode);
}

// The body's bytes as one item: a fixture of even length is the whole body.
inline void load_body(pgcp2_message* m, const std::vector<uint8_t>& body) {
    empty_message(m);
    ASSERT_EQ(body.size() % 2, 0u) << "a body is a run of even-sized items";
    ASSERT_EQ(pgcp2_heap_write_fixed_raw(m, static_cast<uint16_t>(body.size()), body.data(), nullptr),
              VEL_ERR_SUCCESS);
}

inline std::vector<uint8_t> body_of(const pgcp2_message* m) {
    return {pgcp2_message_get_const_body(m),
            pgcp2_message_get_const_body(m) + pgcp2_message_get_body_size(m)};
}

}  // namespace vekp_test
