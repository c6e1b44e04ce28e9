// Hand-written IPC datagrams, field by field from the layout tables: what
// the control-and-monitoring server sends, and the requests a client must
// send. Shared by the codec tests and the fake server that the tests of the
// client and of the components on top of it talk to.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "test_support/ts_halvex_wire.h"

namespace halvex_fixtures {

using halvex_test::Wire;

inline Wire head(uint16_t version, uint16_t size, uint16_t seq, uint16_t opcode, uint16_t status) {
    Wire w;
    w.at(0).h16(version).at(2).h16(size).at(4).h16(seq).at(6).h16(opcode).at(8).h16(status);
    return w;
}

// Network record, new form (36 bytes).
inline Wire& network_record(Wire& w, uint32_t index, bool up, uint8_t last_octet) {
    size_t at = w.size();
    w.at(at + 0).h32(index)                       // interface index
        .at(at + 4).h32(0x00000002)               // flags
        .at(at + 8).h16(up ? 1 : 0)               // link up
        .at(at + 10).hex("001c42000000")          // MAC address
        .at(at + 16).h32(1000)                    // link speed
        .at(at + 20).ip(10, 0, 0, last_octet)     // IPv4 address
        .at(at + 24).ip(255, 255, 255, 0)         // netmask
        .at(at + 28).ip(10, 0, 0, 254)            // gateway
        .at(at + 32).ip(10, 0, 0, 253);           // DNS server
    return w;
}

// Network record, old form (88 bytes).
inline Wire& network_record_old(Wire& w, uint32_t index, bool up, uint8_t last_octet) {
    size_t at = w.size();
    w.at(at + 0).zeros(64)                        // name, sent empty
        .at(at + 64).h32(index)                   // interface index
        .at(at + 68).hex("001c42000000")          // MAC address
        .at(at + 74).h16(up ? 1 : 0)              // link up
        .at(at + 76).h32(100)                     // link speed
        .at(at + 80).ip(10, 0, 0, last_octet)     // IPv4 address
        .at(at + 84).ip(255, 255, 255, 0);        // netmask
    return w;
}

// Connect response from 0x1200: `count` records announced, `records` present.
inline Wire connect_response(uint16_t version, uint16_t seq, uint16_t count, uint16_t records,
                             uint16_t record_size = 36, uint16_t server_flags = 0x0001) {
    Wire w = head(version, 0, seq, 0x0100, 1);
    w.at(10).h16(server_flags)                    // server flags
        .at(12).text("vek-device", 32)            // device name
        .at(44).text("example.org", 256)          // DNS domain name
        .at(300).hex("00a0b0c0d0e0f001")          // device id of the client's instance
        .at(308).h16(0x4321)                      // process id
        .at(310).h16(count)                       // number of network records
        .at(312).h16(record_size)                 // size of one record
        .at(314).h16(324)                         // offset of the first record
        .at(316).u8(2).u8(7).h16(19)              // server version 2.7.19
        .at(320).h32(4242);                       // server build
    for (uint16_t i = 0; i < records; ++i) {
        if (record_size == 36) {
            network_record(w, 10 + i, true, static_cast<uint8_t>(1 + i));
        } else {
            w.zeros(record_size);
        }
    }
    return w.ipc_size();
}

// Connect response below 0x1200.
inline Wire connect_response_old(uint16_t version, uint16_t seq, uint16_t count) {
    Wire w = head(version, 0, seq, 0x0100, 1);
    w.at(10).h16(0)                               // not used
        .at(12).text("old-device", 32)            // device name
        .at(44).hex("1122334455667788")           // device id
        .at(52).h16(0x0042)                       // process id
        .at(54).h16(count);                       // number of network records
    for (uint16_t i = 0; i < count; ++i) {
        network_record_old(w, 20 + i, i == 0, static_cast<uint8_t>(50 + i));
    }
    return w.ipc_size();
}

// A failed response (head only) of the given opcode.
inline Wire failed_response(uint16_t version, uint16_t seq, uint16_t opcode, uint16_t status) {
    return head(version, 10, seq, opcode, status);
}

inline Wire response(uint16_t version, uint16_t seq, uint16_t opcode) {
    return head(version, 10, seq, opcode, 1);
}

// Set Pelix Device Name response (or, as an event, Pelix Device Name Changed).
inline Wire device_name_response(uint16_t version, uint16_t seq, const char* name, uint16_t opcode = 0x0200,
                                 uint16_t status = 1) {
    Wire w = head(version, 42, seq, opcode, status);
    w.at(10).text(name, 32);  // the name the server uses
    return w;
}

// Networks Changed from 0x1200 with `count` records.
inline Wire networks_changed(uint16_t version, uint16_t count, uint8_t first_octet = 1) {
    Wire w = head(version, 0, 0, 0x0500, 2);
    w.at(10).h16(count)                           // number of records
        .at(12).h16(36)                           // record size
        .at(14).h16(16);                          // offset of the first record
    for (uint16_t i = 0; i < count; ++i) {
        network_record(w, 10 + i, true, static_cast<uint8_t>(first_octet + i));
    }
    return w.ipc_size();
}

// A subscription record of 72 bytes (from 0x1100).
inline Wire& subscription_record(Wire& w, uint16_t flags, uint16_t channel_type, const char* name,
                                 uint16_t status, uint16_t port, uint8_t available, uint8_t active) {
    size_t at = w.size();
    w.at(at + 0).h16(flags)                       // bit 0 instance id, bit 1 addresses
        .at(at + 2).h16(channel_type)             // channel type
        .at(at + 4).text(name, 32)                // device name
        .at(at + 36).hex("0102030405060708")      // device id
        .at(at + 44).h16(0x0077)                  // process id
        .at(at + 46).h16(status)                  // receive status
        .at(at + 48).h16(port)                    // port
        .at(at + 50).u8(available)                // connections available
        .at(at + 51).u8(active)                   // connections active
        .at(at + 52).h16(2).h16(0x0003)           // endpoint addresses: count, valid mask
        .at(at + 56).ip(192, 168, 1, 10).h16(9000).zeros(2)
        .at(at + 64).ip(192, 168, 2, 10).h16(9001).zeros(2);
    return w;
}

// A subscription record of 48 bytes (below 0x1100).
inline Wire& subscription_record_old(Wire& w, uint16_t flags, uint16_t channel_type,
                                     const char* name, uint16_t status) {
    size_t at = w.size();
    w.at(at + 0).h16(flags)                       // bit 0 instance id
        .at(at + 2).h16(channel_type)             // channel type
        .at(at + 4).text(name, 32)                // device name
        .at(at + 36).hex("0102030405060708")      // device id
        .at(at + 44).h16(0x0077)                  // process id
        .at(at + 46).h16(status);                 // receive status
    return w;
}

// Subscriptions Changed (from 0x1100) with records of the given names, status channel.
inline Wire subscriptions_changed(uint16_t version, uint16_t direction,
                                  std::initializer_list<const char*> names, uint16_t status = 0x0012,
                                  uint16_t flags = 0x0003) {
    Wire w = head(version, 0, 0, 0x0521, 2);
    w.at(10).h16(static_cast<uint16_t>(names.size()))  // count
        .at(12).h16(direction)                          // direction
        .at(14).zeros(2);
    for (const char* name : names) {
        subscription_record(w, flags, 2, name, status, 0, 0x03, 0x01);
    }
    return w.ipc_size();
}

// A Channel Message event carrying a message of `body` bytes.
inline Wire channel_message(uint16_t version, uint16_t channel_type, uint16_t direction,
                            uint8_t source_type, uint16_t message_class, uint16_t body) {
    Wire w = head(version, 0, 0, 0x0510, 2);
    w.at(10).h16(channel_type)                    // channel type
        .at(12).h16(direction)                    // direction
        .at(14).u8(0)                             // not used
        .at(15).u8(source_type)                   // message source type
        .at(16).be16(message_class)               // embedded head: class
        .at(18).be16(static_cast<uint16_t>(24 + body))  // size
        .at(20).be16(0x0101)                      // sequence number
        .at(22).be16(0x0033)                      // process id
        .at(24).hex("aabbccddeeff0011")           // source device id
        .at(32).hex("56656c6d6f72696e");          // vendor id
    for (uint16_t i = 0; i < body; ++i) {
        w.u8(static_cast<uint8_t>(i));
    }
    return w.ipc_size();
}

// A Named Channel Message event from `sender`.
inline Wire named_channel_message(uint16_t version, uint16_t channel_type, uint16_t direction,
                                  const char* sender, uint16_t body) {
    Wire w = head(version, 0, 0, 0x0511, 2);
    w.at(10).h16(channel_type)                    // channel type
        .at(12).h16(direction)                    // direction
        .at(14).zeros(2)                          // not used
        .at(16).text(sender, 32)                  // name of the sending device
        .at(48).be16(0x2222)                      // embedded head: class
        .at(50).be16(static_cast<uint16_t>(24 + body))
        .at(52).be16(7)                           // sequence number
        .at(54).be16(0x0099)                      // process id
        .at(56).hex("0909090909090909")           // source device id
        .at(64).zeros(8);                         // vendor id
    w.zeros(body);
    return w.ipc_size();
}

}  // namespace halvex_fixtures
