// vekp bodies as the service sends them, written by hand from the layouts,
// for the tests of the settings link's client side. Offsets are from the
// body's start; every item starts at an even offset, 32-bit items at a
// multiple of 4.
//
// The option set: channel counts 2, 4, 8, 16; one interface "e0" of MAC
// 02:00:00:00:00:01; 48000 Hz up to 8 channels and 44100 Hz up to 16;
// format 24; latency "Low" of 1000 us. The state: the configuration
// {channels, "e0", 48000 Hz, format 24, "Low", want to run, pull-up 0}, link
// up at 1000 Mbit/s on 10.231.8.1, device name "vek-test", no domain
// (VekpState says what else a state body may say).
#pragma once

#include <cstdint>
#include <string>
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

// What a state body says; the defaults are the state described above.
struct VekpState {
    uint16_t channels = 2;
    uint16_t want_to_run = 0;
    uint16_t config_lock_flags = 0;
    uint16_t link_up = 1;
    uint32_t link_speed = 1000;       // Mbit/s
    uint8_t ip[4] = {10, 231, 8, 1};  // as on the wire, first byte first
    uint16_t system_error = 0;
    uint16_t recovering = 0;
    uint16_t settings_not_saved = 0;
    uint16_t lock_status = 0;
    char interface[2] = {'e', '0'};  // two characters, as "e0"
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    uint32_t sample_rate = 48000;
    uint16_t enrolled = 0;
    uint16_t kvr_connected = 0;
    uint16_t kvr_allow_config = 0;
    uint32_t kvr_address = 0;  // a value, sent high byte first
    std::string kvr_host;      // at most 63 bytes each
    std::string kvr_domain;
};

inline std::vector<uint8_t> vekp_state_body(const VekpState& s) {
    const auto hi = [](uint32_t v) { return static_cast<uint8_t>(v >> 8); };
    const auto lo = [](uint32_t v) { return static_cast<uint8_t>(v); };
    const auto b = [](uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); };
    // The domain's texts follow its address at 108, each with its NUL and a
    // padding byte when that leaves an odd offset.
    const uint16_t host_at = 112;
    const uint16_t host_size = static_cast<uint16_t>((s.kvr_host.size() + 2) & ~1u);
    const uint16_t domain_at = static_cast<uint16_t>(host_at + host_size);
    // clang-format off
    std::vector<uint8_t> body = {
        0x00, 0x0b,                                        // 0: root array16, 11 slots
        0x00, 0x18,                                        // [0] configuration at 24
        hi(s.config_lock_flags), lo(s.config_lock_flags),  // [1] configuration-lock flags
        hi(s.link_up), lo(s.link_up),                      // [2] link up
        0x00, 0x4c, 0x00, 0x50, 0x00, 0x54,                // [3] speed 76, [4] address 80, [5] name 84
        hi(s.system_error), lo(s.system_error),            // [6] system error
        hi(s.recovering), lo(s.recovering),                // [7] recovering
        hi(s.settings_not_saved), lo(s.settings_not_saved),  // [8] settings not saved
        hi(s.lock_status), lo(s.lock_status),              // [9] lock status
        0x00, 0x5e,                                        // [10] domain at 94
        0x00, 0x08,                                        // 24: configuration, 8 slots
        hi(s.channels), lo(s.channels),                    // [0] channel count
        0x00, 0x2a, 0x00, 0x44, 0x00, 0x18,                // [1] interface 42, [2] rate 68, [3] format 24
        0x00, 0x48,                                        // [4] latency at 72
        hi(s.want_to_run), lo(s.want_to_run),              // [5] want to run
        0x00, 0x00, 0x00, 0x00,                            // [6] 0, [7] pull-up
        0x00, 0x02, 0x00, 0x30, 0x00, 0x3c,                // 42: interface: name 48, MAC 60
        0x00, 0x00, 0x00, static_cast<uint8_t>(s.interface[0]),  // 48: the name, UTF-32
        0x00, 0x00, 0x00, static_cast<uint8_t>(s.interface[1]),
        0x00, 0x00, 0x00, 0x00,
        s.mac[0], s.mac[1], s.mac[2], s.mac[3], s.mac[4], s.mac[5],  // 60: MAC
        0x00, 0x00,                                        // 66: padding
        b(s.sample_rate, 24), b(s.sample_rate, 16), b(s.sample_rate, 8), b(s.sample_rate, 0),  // 68
        0x4c, 0x6f, 0x77, 0x00,                            // 72: "Low"
        b(s.link_speed, 24), b(s.link_speed, 16), b(s.link_speed, 8), b(s.link_speed, 0),  // 76
        s.ip[0], s.ip[1], s.ip[2], s.ip[3],                // 80: the address
        0x76, 0x65, 0x6b, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00,  // 84: "vek-test"
        0x00, 0x06,                                        // 94: domain, 6 slots
        hi(host_at), lo(host_at), hi(domain_at), lo(domain_at),  // [0] host, [1] domain name
        0x00, 0x6c,                                        // [2] address at 108
        hi(s.enrolled), lo(s.enrolled),                    // [3] enrolled
        hi(s.kvr_connected), lo(s.kvr_connected),          // [4] connected
        hi(s.kvr_allow_config), lo(s.kvr_allow_config),    // [5] configuration allowed
        b(s.kvr_address, 24), b(s.kvr_address, 16), b(s.kvr_address, 8), b(s.kvr_address, 0),  // 108
    };
    // clang-format on
    for (const std::string* text : {&s.kvr_host, &s.kvr_domain}) {
        body.insert(body.end(), text->begin(), text->end());
        body.push_back(0x00);
        if (body.size() % 2 != 0) {
            body.push_back(0x00);
        }
    }
    return body;
}

inline std::vector<uint8_t> vekp_state_body(uint16_t channels = 2, uint16_t system_error = 0,
                                            uint16_t want_to_run = 0) {
    VekpState s;
    s.channels = channels;
    s.system_error = system_error;
    s.want_to_run = want_to_run;
    return vekp_state_body(s);
}

inline std::vector<uint8_t> vekp_name_body() {
    return {
        0x00, 0x01, 0x00, 0x04,                                      // root: the name at 4
        0x76, 0x65, 0x6b, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00,  // "vek-test"
    };
}

}  // namespace vek_test
