// The session's packet layouts, against fixtures written from them by hand.
#include "garvel_crypto/crypto_packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support/ts_bytes.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;
using vek_test::hex_zeros;

// The hellos carry the instance number in host order; these fixtures spell
// it out for the little-endian machines the project builds on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// The bytes count up from 0x80, and the 128 of them in these layouts end at 0xff. No value
// repeats, so a shifted or shortened copy cannot compare equal.
Bytes certificate() {
    Bytes cert(CRYPTO_CERT_SIZE);
    for (size_t i = 0; i < cert.size(); ++i) {
        cert[i] = static_cast<uint8_t>(0x80 + i);
    }
    return cert;
}

// The length is in bytes 2 and 3, high byte first, and must equal the datagram's size exactly: 9
// in an 8-byte datagram and 8 in a 9-byte one are both refused. The seven-byte case states its
// true length, so it fails for being shorter than a header.
TEST(CryptoHeader, IsTakenOnlyWithItsMagicAndTheDatagramsLength) {
    struct Case {
        const char* what;
        Bytes bytes;
        vel_error_t expected;
    } cases[] = {
        {"keepalive", hex("10 01 0008 09 00 00 08"), VEL_ERR_SUCCESS},
        {"first magic byte", hex("11 01 0008 09 00 00 08"), VEL_ERR_INVALIDDATA},
        {"second magic byte", hex("10 02 0008 09 00 00 08"), VEL_ERR_INVALIDDATA},
        {"length above the datagram's", hex("10 01 0009 09 00 00 08"), VEL_ERR_INVALIDDATA},
        {"length below the datagram's", hex("10 01 0008 0a 00 00 08 00"), VEL_ERR_INVALIDDATA},
        {"seven bytes", hex("10 01 0007 09 00 00"), VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        crypto_header h{};
        EXPECT_EQ(crypto_header_read(c.bytes.data(), c.bytes.size(), &h), c.expected) << c.what;
        // The fields are checked only after a success; a refused header promises nothing about
        // them.
        if (c.expected == VEL_ERR_SUCCESS) {
            EXPECT_EQ(h.type, CRYPTO_PACKET_KEEPALIVE);
            EXPECT_EQ(h.length, 8);
        }
    }
}

// The caller passes either an instance id or a subject id and null for the other, and that choice
// decides the packet type: 2 for the instance id, 13 for the subject id.
TEST(CryptoHello, ByInstanceIdAndBySubjectId) {
    const Bytes cert = certificate();
    pelix_instance_id id{{{0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x12, 0x34, 0x56}}, 3};
    const uint8_t subject[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    std::string cert_hex;
    for (uint8_t b : cert) {
        // Two hex digits and the closing NUL that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        cert_hex += two;
    }

    uint8_t buf[CRYPTO_PACKET_MAX];
    size_t written = 0;
    // The size is 8 header + 8 device id + 2 instance + 1 credentials + 1 pad + 128 certificate =
    // 148, or 0x94. The length goes out high byte first, while the instance number 3 appears as 03
    // 00.
    ASSERT_EQ(crypto_hello_write(buf, sizeof buf, CRYPTO_CREDENTIALS_ENROL, &id, nullptr,
                                 cert.data(), &written),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + written), hex({
                                             "10 01 0094 02 00 00 08",  // header: 148 bytes, type 2
                                             "00 1d c1 ff fe 12 34 56",  // device id
                                             "03 00",                    // instance 3 (host order)
                                             "02",                       // enrolment credentials
                                             "00",                       // pad
                                         }) + hex(cert_hex));

    // Here it is 8 + 16 + 1 + 3 + 128 = 156, or 0x9c: the longer id and pad add eight bytes to the
    // other form.
    ASSERT_EQ(crypto_hello_write(buf, sizeof buf, CRYPTO_CREDENTIALS_DEVICE, nullptr, subject,
                                 cert.data(), &written),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + written),
              hex({
                  "10 01 009c 0d 00 00 08",             // header: 156 bytes, type 13
                  "a0a1a2a3a4a5a6a7 a8a9aaabacadaeaf",  // subject id
                  "01",                                 // device credentials
                  "00 00 00",                           // pad
              }) + hex(cert_hex));

    // One byte too few is refused as truncated, not written in part.
    EXPECT_EQ(crypto_hello_write(buf, CRYPTO_HELLO_SIZE - 1, CRYPTO_CREDENTIALS_ENROL, &id, nullptr,
                                 cert.data(), &written),
              VEL_ERR_TRUNCATED);
    // The buffer is large enough here, so the refusal is for the credentials value 3, which is
    // neither the device's nor the enrolment's.
    EXPECT_EQ(crypto_hello_write(buf, sizeof buf, 3, &id, nullptr, cert.data(), &written),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(CryptoSessionKeyPacket, FindsItsFieldsAndRefusesShortOnes) {
    // Each field opens with its own marker byte, so a wrong offset shows at once. The certificate
    // starts at 8 + 12 = 20, the nonce at 148, the sealed key at 172 and the authenticator at 204,
    // which ends the packet at 220.
    const Bytes type4 = hex({
        "10 01 00dc 04 00 00 08",  // header: 220 bytes, type 4
        hex_zeros(12),             // unused
        "c0" + hex_zeros(127),     // the manager's certificate
        "d0" + hex_zeros(23),      // nonce
        "e0" + hex_zeros(31),      // sealed session key
        "f0" + hex_zeros(15),      // authenticator
    });
    ASSERT_EQ(type4.size(), 220u);
    crypto_session_key_packet p{};
    ASSERT_EQ(crypto_session_key_packet_read(type4.data(), type4.size(), &p), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.type, CRYPTO_PACKET_SESSION_KEY_PUBLIC);
    // The certificate is a pointer into the datagram and not a copy, so the datagram must outlive
    // the parsed packet.
    EXPECT_EQ(p.cert, type4.data() + 20);
    EXPECT_EQ(p.nonce[0], 0xd0);
    EXPECT_EQ(p.sealed_key[0], 0xe0);
    EXPECT_EQ(p.mac[0], 0xf0);

    // Only the type byte changes, and the certificate's bytes are still there. The reader must
    // report none for this type, and must clear the pointer left in p by the read above.
    Bytes type3 = type4;
    type3[4] = CRYPTO_PACKET_SESSION_KEY_SECRET;
    ASSERT_EQ(crypto_session_key_packet_read(type3.data(), type3.size(), &p), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.cert, nullptr);

    Bytes short_one(type4.begin(), type4.end() - 1);
    short_one[3] = 219;  // the header agrees with the datagram, the layout does not fit
    EXPECT_EQ(crypto_session_key_packet_read(short_one.data(), short_one.size(), &p),
              VEL_ERR_INVALIDDATA);
    // The size is right and only the type is wrong, so a data packet is not taken for a session
    // key.
    Bytes data = type4;
    data[4] = CRYPTO_PACKET_DATA;
    EXPECT_EQ(crypto_session_key_packet_read(data.data(), data.size(), &p), VEL_ERR_INVALIDDATA);
}

TEST(CryptoDataPacket, SplitsNonceAuthenticatorAndMessage) {
    // The three fixed parts take 8 + 24 + 16 = 48 bytes, which gives the offsets 8, 32 and 48
    // below. What is left of the 51 bytes, three, is the sealed message.
    const Bytes packet = hex({
        "10 01 0033 00 00 00 08",  // header: 51 bytes, data
        "01" + hex_zeros(23),      // nonce
        "02" + hex_zeros(15),      // authenticator
        "aa bb cc",                // sealed message
    });
    crypto_data_packet p{};
    ASSERT_EQ(crypto_data_packet_read(packet.data(), packet.size(), &p), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.nonce, packet.data() + 8);
    EXPECT_EQ(p.mac, packet.data() + 32);
    EXPECT_EQ(p.sealed, packet.data() + 48);
    EXPECT_EQ(p.sealed_length, 3u);

    // The header is valid and states its true length, 0x28 = 40, but 48 bytes are needed before
    // the message begins. That is reported as truncated, unlike the session key packet, where a
    // short one is invalid data.
    const Bytes forty = hex("10 01 0028 00 00 00 08" + hex_zeros(32));
    EXPECT_EQ(crypto_data_packet_read(forty.data(), forty.size(), &p), VEL_ERR_TRUNCATED);
}

}  // namespace
