// Control-and-monitoring link fixtures for the tests of the client and of
// the components built on it: a byte builder for hand-written wire fixtures, each field written as the layout tables give
// it (host order for the IPC link, big-endian for message heads and vendor
// bodies), the offset asserted where the comment names it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vel_wire.h"
#include "test_support/ts_bytes.h"

namespace halvex_test {

// Fixtures in host order for the IPC head and bodies (both peers share one
// machine), big-endian for the embedded message heads and the vendor bodies.
struct Wire {
    std::vector<uint8_t> b;

    // Checks that the next field starts at `offset`, as the fixture's comment says.
    Wire& at(size_t offset) {
        EXPECT_EQ(b.size(), offset) << "fixture field at the wrong offset";
        return *this;
    }
    Wire& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Wire& h16(uint16_t v) {
        return raw(&v, sizeof v);
    }
    Wire& h32(uint32_t v) {
        return raw(&v, sizeof v);
    }
    Wire& be16(uint16_t v) {
        const vek_test::Bytes w = vek_test::be16({v});
        return raw(w.data(), w.size());
    }
    Wire& be32(uint32_t v) {
        const vek_test::Bytes w = vek_test::be32({v});
        return raw(w.data(), w.size());
    }
    // Bytes as hexadecimal text; blanks are ignored.
    Wire& hex(const char* text) {
        const vek_test::Bytes w = vek_test::hex(text);
        return raw(w.data(), w.size());
    }
    // An IPv4 address as it lies in a socket address: network order.
    Wire& ip(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) {
        return u8(a).u8(b1).u8(c).u8(d);
    }
    // A text in a field of `field` bytes, padded with zeros.
    Wire& text(const char* s, size_t field) {
        size_t n = std::strlen(s);
        EXPECT_LE(n, field);
        raw(s, n);
        return zeros(field - n);
    }
    Wire& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Wire& raw(const void* p, size_t n) {
        const auto* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    // Rewrites the IPC head's size field with the fixture's length.
    Wire& ipc_size() {
        uint16_t n = static_cast<uint16_t>(b.size());
        std::memcpy(b.data() + 2, &n, sizeof n);
        return *this;
    }
    const uint8_t* data() const { return b.data(); }
    size_t size() const { return b.size(); }
};

inline uint16_t host16_at(const uint8_t* p, size_t offset) {
    uint16_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

inline uint32_t host32_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

inline uint16_t be16_at(const uint8_t* p, size_t offset) {
    return vel_load_be16(p + offset);
}

inline uint32_t be32_at(const uint8_t* p, size_t offset) {
    return vel_load_be32(p + offset);
}

}  // namespace halvex_test
