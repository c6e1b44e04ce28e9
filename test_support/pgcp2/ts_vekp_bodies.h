// vekp bodies as the service sends them, written by hand from the layouts,
// for the tests of the settings link's client side. Offsets are from the
// body's start; every item starts at an even offset, 32-bit items at a
// multiple of 4.
//
// The option set: channel counts 2, 4, 8, 16; one interface "e0" of MAC
// 02:00:00:00:00:01; 48000 Hz up to 8 channels and 44100 Hz up to 16;
// format 24; latency "Low" of 1000 us. The state: the configuration
// {channels, "e0", 48000 Hz, format 24, "Low", want to run, pull-up 0}, link
// up at 1000 Mbit/s on 10.231.8.1, device name "vek-test", no domain.
#pragma once

#include <cstdint>
#include <vector>

namespace vek_test {

// Version 4.5.1 build 1, no suffix, dynamic-config flags 0x006d.
inline std::vector<uint8_t> vekp_info_body() {
    return {
        0x00, 0x08,              // root array16, 8 slots
        0x00, 0x02,              // [0] API: Mac OS X
        0x00, 0x04, 0x00, 0x05,  // [1] major 4, [2] minor 5
        0x00, 0x01, 0x00, 0x01,  // [3] patch 1, [4] build 1
        0x00, 0x12,              // [5] offset 18: the suffix
        0x00, 0x00,              // [6]
        0x00, 0x6d,              // [7] dynamic-config flags
        0x00, 0x00,              // 18: "" and its padding byte
    };
}

inline std::vector<uint8_t> vekp_options_body() {
    return {
        0x00, 0x06,                                            // 0: root array16, 6 slots
        0x00, 0x0e, 0x00, 0x18, 0x00, 0x36,                    // counts 14, interfaces 24, rates 54
        0x00, 0x54, 0x00, 0x58, 0x00, 0x00,                    // formats 84, latencies 88, [5] 0
        0x00, 0x04, 0x00, 0x02, 0x00, 0x04, 0x00, 0x08, 0x00, 0x10,  // 14: channel counts
        0x00, 0x01, 0x00, 0x1c,                                // 24: interfaces: the item at 28
        0x00, 0x02, 0x00, 0x24, 0x00, 0x30,                    // 28: interface: name 36, MAC 48
        0x00, 0x00,                                            // 34: padding
        0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00,  // 36: "e0"
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,                    // 48: MAC
        0x00, 0x02, 0x00, 0x3c, 0x00, 0x48,                    // 54: rates: items at 60 and 72
        0x00, 0x02, 0x00, 0x44, 0x00, 0x08,                    // 60: rate at 68, limit 8
        0x00, 0x00, 0x00, 0x00, 0xbb, 0x80,                    // 66: padding, 68: 48000
        0x00, 0x02, 0x00, 0x50, 0x00, 0x10,                    // 72: rate at 80, limit 16
        0x00, 0x00, 0x00, 0x00, 0xac, 0x44,                    // 78: padding, 80: 44100
        0x00, 0x01, 0x00, 0x18,                                // 84: formats: 24
        0x00, 0x01, 0x00, 0x5c,                                // 88: latencies: the item at 92
        0x00, 0x02, 0x00, 0x62, 0x00, 0x68,                    // 92: name 98, microseconds 104
        0x4c, 0x6f, 0x77, 0x00,                                // 98: "Low"
        0x00, 0x00, 0x00, 0x00, 0x03, 0xe8,                    // 102: padding, 104: 1000
    };
}

inline std::vector<uint8_t> vekp_state_body(uint16_t channels = 2, uint16_t system_error = 0,
                                            uint16_t want_to_run = 0) {
    const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
    return {
        0x00, 0x0b,                          // 0: root array16, 11 slots
        0x00, 0x18,                          // [0] configuration at 24
        0x00, 0x00, 0x00, 0x01,              // [1] lock flags, [2] link up
        0x00, 0x4c, 0x00, 0x50, 0x00, 0x54,  // [3] speed 76, [4] address 80, [5] name 84
        hi(system_error), lo(system_error),  // [6] system error
        0x00, 0x00, 0x00, 0x00,              // [7] recovering, [8] 0
        0x00, 0x00, 0x00, 0x5e,              // [9] lock status, [10] domain at 94
        0x00, 0x08,                          // 24: configuration, 8 slots
        hi(channels), lo(channels),          // [0] channel count
        0x00, 0x2a, 0x00, 0x44, 0x00, 0x18,  // [1] interface 42, [2] rate 68, [3] format 24
        0x00, 0x48,                          // [4] latency at 72
        hi(want_to_run), lo(want_to_run),    // [5] want to run
        0x00, 0x00, 0x00, 0x00,              // [6] 0, [7] pull-up
        0x00, 0x02, 0x00, 0x30, 0x00, 0x3c,  // 42: interface: name 48, MAC 60
        0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00,  // 48: "e0"
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // 60: MAC
        0x00, 0x00, 0x00, 0x00, 0xbb, 0x80,  // 66: padding, 68: 48000
        0x4c, 0x6f, 0x77, 0x00,              // 72: "Low"
        0x00, 0x00, 0x03, 0xe8,              // 76: 1000 Mbit/s
        0x0a, 0xe7, 0x08, 0x01,              // 80: 10.231.8.1
        0x76, 0x65, 0x6b, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00,  // 84: "vek-test"
        0x00, 0x06, 0x00, 0x6c, 0x00, 0x6e, 0x00, 0x70,  // 94: domain: host 108, name 110, 112
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // [3] to [5]
        0x00, 0x00, 0x00, 0x00,              // 108: "", 110: ""
        0x00, 0x00, 0x00, 0x00,              // 112: address 0
    };
}

inline std::vector<uint8_t> vekp_name_body() {
    return {
        0x00, 0x01, 0x00, 0x04,                                      // root: the name at 4
        0x76, 0x65, 0x6b, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00,  // "vek-test"
    };
}

}  // namespace vek_test
