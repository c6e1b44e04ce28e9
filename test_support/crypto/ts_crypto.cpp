/*
 * Keeps flow keys by id, derives session keys from them, and supplies the cipher, IV and flow key
 * helpers that go with them. A flow key has to be stored through updateFlowKey before
 * generateSessionKey can use its id; the same stored bytes and nonce then give the same session
 * key each time.
 */
#include "test_support/crypto/ts_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "platform/vel_wire.h"

namespace vek_test {

HmacKms::~HmacKms() {
    for (auto& [id, key] : keys_) {
        OPENSSL_cleanse(key.data(), key.size());
    }
}

vel_error_t HmacKms::updateFlowKey(const char* id,
                                   const pelix_media_crypto_key_aes256_wrapped_t* key) {
    // Counted before any check, so refused and invalid updates are included.
    ++updates;
    if (refuse) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (id == nullptr || key == nullptr || key->length == 0 ||
        key->length > PELIX_MEDIA_WRAPPED_KEY_MAX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto& stored = keys_[id];
    // Wiped before assign, which may free the old buffer or leave the tail of a longer key behind.
    // For a new id the vector is empty and nothing is wiped.
    OPENSSL_cleanse(stored.data(), stored.size());
    stored.assign(key->bytes, key->bytes + key->length);
    return VEL_ERR_SUCCESS;
}

vel_error_t HmacKms::removeFlowKey(const char* id) {
    removed.push_back(id);
    auto it = keys_.find(id);
    if (it == keys_.end()) {
        return VEL_ERR_NOTFOUND;
    }
    OPENSSL_cleanse(it->second.data(), it->second.size());
    keys_.erase(it);
    return VEL_ERR_SUCCESS;
}

vel_error_t HmacKms::generateSessionKey(const char* id, const pelix_media_nonce_t* nonce,
                                        pelix_media_crypto_key_aes256_t* out) const {
    if (refuse) {
        return VEL_ERR_NOTSUPPORTED;
    }
    auto it = keys_.find(id);
    if (it == keys_.end()) {
        return VEL_ERR_NOTFOUND;
    }
    unsigned int length = 0;
    // SHA-256 yields 32 bytes, written straight into out->key; the length check holds the field to
    // exactly that size.
    if (HMAC(EVP_sha256(), it->second.data(), static_cast<int>(it->second.size()), nonce->bytes,
             sizeof nonce->bytes, out->key, &length) == nullptr ||
        length != sizeof out->key) {
        return VEL_ERR_SYSTEM;
    }
    return VEL_ERR_SUCCESS;
}

int aes256_ctr(const uint8_t* in, uint8_t* out, size_t length, const uint8_t key[32],
               const uint8_t iv[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return 0;
    }
    int n = 0;
    int tail = 0;
    // The chain stops at the first failure, yet the context is freed either way. Counter mode adds
    // no padding, so the output must be as long as the input.
    int ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
             EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1 &&
             EVP_EncryptFinal_ex(ctx, out + n, &tail) == 1 &&
             static_cast<size_t>(n + tail) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void packet_iv(const uint8_t prefix[8], uint64_t counter, uint8_t iv[16]) {
    std::memcpy(iv, prefix, 8);
    // Counter 0x010203040506 puts 01 02 in bytes 8 and 9 and 03 04 05 06 in bytes 10 to 13; bits
    // above 48 are dropped.
    vel_store_be16(iv + 8, static_cast<uint16_t>(counter >> 32));
    vel_store_be32(iv + 10, static_cast<uint32_t>(counter));
    iv[14] = 0;
    iv[15] = 0;
}

pelix_media_flow_key_t flow_key(const char* id, const char* material) {
    pelix_media_flow_key_t k{};
    // k starts zeroed and its last byte is never written, so a longer id is cut but stays
    // terminated.
    std::strncpy(k.id, id, sizeof k.id - 1);
    k.key.length = static_cast<uint16_t>(std::strlen(material));
    std::memcpy(k.key.bytes, material, k.key.length);
    return k;
}

}  // namespace vek_test
