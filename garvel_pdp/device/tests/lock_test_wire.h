// What the lock tests share: the exchange's requests written by hand from
// the layouts, and PINs sealed with libsodium directly (never by the code
// under test).
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "garvel_pdp/device/lock_server_key.h"
#include "test_support/ts_bytes.h"

namespace lock_test {

using vek_test::be16;
using vek_test::Bytes;
using vek_test::hex;

constexpr uint16_t kLock = 1, kUnlock = 2, kReset = 3, kClearDomain = 4;
constexpr const char* kOtherKeyText =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline Bytes nonce_request(uint16_t id) {
    return hex({"0008 0001 1000 02 00",  // packet head: requests
                "000C 2FFE 0004 0000"})  // nonce request: 12 bytes, header block 4, no payload
           + be16({id, 0});              // request id, 0
}

inline Bytes setlock_request(uint16_t id, uint16_t op, const Bytes& sealed) {
    return hex({"0008 0001 1000 02 00",  // packet head: requests
                "0028 2FFF 0004 0008"})  // setlock request: 40 bytes, header block 4, payload 8
           + be16({id, 0})               // request id, 0
           + be16({op, 20, 20, 0})       // operation, sealed PIN at 20, 20 bytes, 0
           + sealed;
}

inline uint16_t word(const Bytes& d, size_t at) {
    return at + 2 <= d.size() ? static_cast<uint16_t>(d[at] << 8 | d[at + 1]) : 0xFFFF;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline lock_key key_of(const char* text) {
    lock_key k{};
    EXPECT_EQ(lock_key_from_text(text, std::strlen(text), &k), VEL_ERR_SUCCESS);
    return k;
}

inline Bytes seal(const lock_key& key, const Bytes& nonce, const char* pin) {
    Bytes out(20);
    if (nonce.size() != 24) {
        ADD_FAILURE() << "no nonce to seal under";
        return out;
    }
    EXPECT_EQ(crypto_secretbox_easy(out.data(), reinterpret_cast<const unsigned char*>(pin), 4,
                                    nonce.data(), key.bytes),
              0);
    return out;
}

}  // namespace lock_test
