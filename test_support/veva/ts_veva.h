// A VEVA datagram buffer for the tests of the VEVA codec and the modules
// that build on it: either room with a head already written, or given bytes
// (a hand-written fixture) to read.
//
// Ownership: the buffer owns its bytes; the packet points into them, so the
// buffer is not copied. Threads: the test's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "veva/wire/zaz_veva.h"

namespace vek_test {

struct VevaBuffer {
    std::vector<uint8_t> bytes;
    zaz_veva_packet packet;

    // Room for a message whose head (version 0x0102, sequence 7, status 1)
    // is written and whose length is the head's.
    explicit VevaBuffer(size_t size = ZAZ_VEVA_MAX_PACKET) : bytes(size, 0) {
        packet = zaz_veva_packet{bytes.data(), bytes.size()};
        zaz_veva_packet_write_head(&packet, 0x0102, 10, 7, 0, 1);
    }
    explicit VevaBuffer(std::vector<uint8_t> b) : bytes(std::move(b)) {
        packet = zaz_veva_packet{bytes.data(), bytes.size()};
    }
    VevaBuffer(const VevaBuffer&) = delete;
    VevaBuffer& operator=(const VevaBuffer&) = delete;

    // What the writers left, as long as the packet's length says.
    std::vector<uint8_t> written() const {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + zaz_veva_packet_length(&packet));
    }
};

}  // namespace vek_test
