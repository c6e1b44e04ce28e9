// Helpers of the VEVA wire tests: hand-written fixtures and datagram buffers.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "veva/wire/zaz_veva.h"

namespace veva_wire_test {

// Hex bytes, one field per line; "//" starts a comment to the end of the line.
inline std::vector<uint8_t> hex(const std::vector<std::string>& lines) {
    std::vector<uint8_t> out;
    for (const std::string& line : lines) {
        std::string text = line.substr(0, line.find("//"));
        int nibble = -1;
        for (char c : text) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                continue;
            }
            int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                : (std::tolower(c) - 'a' + 10);
            if (nibble < 0) {
                nibble = v;
            } else {
                out.push_back(static_cast<uint8_t>(nibble << 4 | v));
                nibble = -1;
            }
        }
    }
    return out;
}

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
