// What the lib_pdp tests share: a packet writer over a buffer that starts out
// full of 0xEE (so that a byte a builder forgets shows in a fixture), and a
// message read alone from hand-written bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "lib_pdp/pdp_packet.h"
#include "test_support/ts_bytes.h"

namespace pdp_test {

using vek_test::Bytes;

struct Packet {
    uint8_t buf[1448];
    pdp_packet_write_info w{};
    pdp_packet_read_info reader{};

    explicit Packet(uint16_t capacity = sizeof(buf)) {
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(pdp_packet_init_write(&w, buf, capacity), VEL_ERR_SUCCESS);
    }
    Bytes datagram() const { return Bytes(buf, buf + w.used); }
    // Everything after the packet head.
    Bytes messages() const { return Bytes(buf + PDP_PACKET_HEAD_SIZE, buf + w.used); }
    uint16_t message_bytes() const { return static_cast<uint16_t>(w.used - PDP_PACKET_HEAD_SIZE); }
    pdp_message_read_info first_message() {
        pdp_message_read_info m{};
        EXPECT_EQ(pdp_packet_init_read_first_message(&reader, &m, buf, w.used), VEL_ERR_SUCCESS);
        return m;
    }
    // Every message reads back, and the packet holds exactly `count` of them.
    void expect_reads_back(size_t count) {
        ASSERT_EQ(pdp_packet_init_read_from_write(&reader, &w), VEL_ERR_SUCCESS);
        size_t seen = 0;
        uint16_t offset = 0;
        uint16_t next = 0;
        while (pdp_packet_next_message_offset(&reader, &next, offset) == VEL_ERR_SUCCESS) {
            pdp_message_read_info m{};
            ASSERT_EQ(pdp_packet_read_message(&reader, &m, next), VEL_ERR_SUCCESS) << "message at " << next;
            offset = next;
            ++seen;
        }
        EXPECT_EQ(seen, count);
    }
};

inline pdp_message_read_info message_of(const Bytes& bytes) {
    pdp_message_read_info m{};
    EXPECT_EQ(pdp_message_init_read(&m, bytes.data(), bytes.size()), VEL_ERR_SUCCESS);
    return m;
}

}  // namespace pdp_test
