// Test-only crypto behind the module's hooks: a key-management provider that
// derives session keys with HMAC-SHA256 (flow key as the HMAC key, nonce as
// the message) and the AES-256 counter-mode cipher hook of the transport, both
// over OpenSSL.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libs/media_confidentiality/pelix_media_crypto.h"

namespace mc_test {

class HmacKms : public Pelix::IKmsCrypto {
  public:
    ~HmacKms() override {
        for (auto& [id, key] : keys_) {
            OPENSSL_cleanse(key.data(), key.size());
        }
    }

    vel_error_t updateFlowKey(const char* id,
                              const pelix_media_crypto_key_aes256_wrapped_t* key) override {
        ++updates;
        if (refuse) {
            return VEL_ERR_NOTSUPPORTED;
        }
        if (id == nullptr || key == nullptr || key->length == 0 ||
            key->length > PELIX_MEDIA_WRAPPED_KEY_MAX) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        auto& stored = keys_[id];
        OPENSSL_cleanse(stored.data(), stored.size());
        stored.assign(key->bytes, key->bytes + key->length);
        return VEL_ERR_SUCCESS;
    }

    vel_error_t removeFlowKey(const char* id) override {
        removed.push_back(id);
        auto it = keys_.find(id);
        if (it == keys_.end()) {
            return VEL_ERR_NOTFOUND;
        }
        OPENSSL_cleanse(it->second.data(), it->second.size());
        keys_.erase(it);
        return VEL_ERR_SUCCESS;
    }

    vel_error_t generateSessionKey(const char* id, const pelix_media_nonce_t* nonce,
                                   pelix_media_crypto_key_aes256_t* out) const override {
        if (refuse) {
            return VEL_ERR_NOTSUPPORTED;
        }
        auto it = keys_.find(id);
        if (it == keys_.end()) {
            return VEL_ERR_NOTFOUND;
        }
        unsigned int length = 0;
        if (HMAC(EVP_sha256(), it->second.data(), static_cast<int>(it->second.size()), nonce->bytes,
                 sizeof nonce->bytes, out->key, &length) == nullptr ||
            length != sizeof out->key) {
            return VEL_ERR_SYSTEM;
        }
        return VEL_ERR_SUCCESS;
    }

    bool holds(const std::string& id) const { return keys_.count(id) != 0; }

    bool refuse = false;
    int updates = 0;
    std::vector<std::string> removed;

  private:
    std::map<std::string, std::vector<uint8_t>> keys_;
};

// The transport's cipher hook: non-zero on success. Counter mode is its own
// inverse, so this both encrypts and decrypts.
inline int aes256_ctr(const uint8_t* in, uint8_t* out, size_t length, const uint8_t key[32],
                      const uint8_t iv[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return 0;
    }
    int n = 0;
    int tail = 0;
    int ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
             EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1 &&
             EVP_EncryptFinal_ex(ctx, out + n, &tail) == 1 &&
             static_cast<size_t>(n + tail) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// IV of one packet: the slot's prefix, the 48-bit counter big-endian, then
// two zero bytes for the block count within the packet.
inline void packet_iv(const uint8_t prefix[8], uint64_t counter, uint8_t iv[16]) {
    std::memcpy(iv, prefix, 8);
    for (int i = 0; i < 6; ++i) {
        iv[8 + i] = static_cast<uint8_t>(counter >> (8 * (5 - i)));
    }
    iv[14] = 0;
    iv[15] = 0;
}

inline pelix_media_flow_key_t flow_key(const char* id, const char* material) {
    pelix_media_flow_key_t k{};
    std::strncpy(k.id, id, sizeof k.id - 1);
    k.key.length = static_cast<uint16_t>(std::strlen(material));
    std::memcpy(k.key.bytes, material, k.key.length);
    return k;
}

}  // namespace mc_test
