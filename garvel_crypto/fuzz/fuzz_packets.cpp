// Every reader of what the domain manager sends, over one received datagram.
#include <cstddef>
#include <cstdint>

#include "garvel_crypto/crypto_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypto_header h{};
    if (crypto_header_read(data, size, &h) == VEL_ERR_SUCCESS && h.length != size) {
        __builtin_trap();
    }
    crypto_session_key_packet key{};
    if (crypto_session_key_packet_read(data, size, &key) == VEL_ERR_SUCCESS) {
        // Every field lies inside the datagram: touch its last byte.
        volatile uint8_t sink = key.mac[CRYPTO_MAC_SIZE - 1] ^ key.nonce[CRYPTO_NONCE_SIZE - 1] ^
                                key.sealed_key[CRYPTO_KEY_SIZE - 1];
        if (key.cert != nullptr) {
            sink = sink ^ key.cert[CRYPTO_CERT_SIZE - 1];
        }
        (void)sink;
    }
    crypto_data_packet d{};
    if (crypto_data_packet_read(data, size, &d) == VEL_ERR_SUCCESS) {
        if (d.sealed + d.sealed_length != data + size) {
            __builtin_trap();
        }
        volatile uint8_t sink = d.mac[CRYPTO_MAC_SIZE - 1] ^ d.nonce[CRYPTO_NONCE_SIZE - 1];
        (void)sink;
    }
    return 0;
}
