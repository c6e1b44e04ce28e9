// A real key derivation and cipher behind the encryption hooks, for the tests
// of the modules that encrypt flows: a key-management provider that derives
// session keys with HMAC-SHA256 (flow key as the HMAC key, nonce as the
// message) and the AES-256 counter-mode cipher hook of the transport, both
// over OpenSSL. A library of its own, so that only the tests that need a
// cipher link one.
//
// Ownership: the provider owns copies of the flow keys it learns and wipes
// them when it forgets them or goes away. Threads: the provider belongs to
// one thread at a time; the cipher hook may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libs/media_confidentiality/pelix_media_crypto.h"

namespace vek_test {

class HmacKms : public Pelix::IKmsCrypto {
  public:
    ~HmacKms() override;

    vel_error_t updateFlowKey(const char* id,
                              const pelix_media_crypto_key_aes256_wrapped_t* key) override;
    vel_error_t removeFlowKey(const char* id) override;
    vel_error_t generateSessionKey(const char* id, const pelix_media_nonce_t* nonce,
                                   pelix_media_crypto_key_aes256_t* out) const override;

    bool holds(const std::string& id) const { return keys_.count(id) != 0; }

    // Every request is refused with NOTSUPPORTED while set.
    bool refuse = false;
    int updates = 0;
    std::vector<std::string> removed;

  private:
    std::map<std::string, std::vector<uint8_t>> keys_;
};

// The transport's cipher hook: non-zero on success. Counter mode is its own
// inverse, so this both encrypts and decrypts.
int aes256_ctr(const uint8_t* in, uint8_t* out, size_t length, const uint8_t key[32],
               const uint8_t iv[16]);

// IV of one packet: the slot's prefix, the 48-bit counter big-endian, then
// two zero bytes for the block count within the packet.
void packet_iv(const uint8_t prefix[8], uint64_t counter, uint8_t iv[16]);

// A flow key of that id whose material is the text's bytes.
pelix_media_flow_key_t flow_key(const char* id, const char* material);

}  // namespace vek_test
