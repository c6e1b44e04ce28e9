// Helpers of the VEVA wire tests: hand-written fixtures and datagram buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/ts_bytes.h"
#include "veva/wire/zaz_veva.h"

namespace veva_wire_test {

using vek_test::hex;

// A datagram: either room with a head already written, or given bytes.
struct Buffer {
    std::vector<uint8_t> bytes;
    zaz_veva_packet packet;
    explicit Buffer(size_t size = ZAZ_VEVA_MAX_PACKET) : bytes(size, 0) {
        packet = zaz_veva_packet{bytes.data(), bytes.size()};
        zaz_veva_packet_write_head(&packet, 0x0102, 10, 7, 0, 1);
    }
    explicit Buffer(std::vector<uint8_t> b) : bytes(std::move(b)) {
        packet = zaz_veva_packet{bytes.data(), bytes.size()};
    }
    std::vector<uint8_t> written() const {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + zaz_veva_packet_length(&packet));
    }
};

}  // namespace veva_wire_test
