// Key records of encrypted audio flows and the key-management provider that
// turns a group's flow key and a nonce into an AES-256 session key.
//
// The records are plain and fixed in layout: the device model copies them into
// every flow configuration's encryption block, and the processing threads
// read those copies. Every record that holds key bytes is secret: wipe it with
// pelix_media_wipe() when done and never log it.
//
// Ownership: a provider is shared (std::shared_ptr) between the engine facade
// that makes it and the session manager that calls it.
//
// Threads: providers are called from the engine's control thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/vel_error.h"

constexpr size_t PELIX_MEDIA_NONCE_SIZE = 16;
constexpr size_t PELIX_MEDIA_AES256_KEY_SIZE = 32;
constexpr size_t PELIX_MEDIA_WRAPPED_KEY_MAX = 40;
constexpr size_t PELIX_MEDIA_FLOW_KEY_ID_SIZE = 37;  // text and its NUL
constexpr size_t PELIX_MEDIA_FLOW_KEY_ID_MAX = PELIX_MEDIA_FLOW_KEY_ID_SIZE - 1;
constexpr size_t PELIX_MEDIA_IV_PREFIX_SIZE = 8;

struct pelix_media_nonce_t {
    uint8_t bytes[PELIX_MEDIA_NONCE_SIZE];
};

struct pelix_media_crypto_key_aes256_t {
    uint8_t id;  // session key id, 1 to 255 once set
    uint8_t key[PELIX_MEDIA_AES256_KEY_SIZE];
};

// A flow key as the controller sends it: wrapped, zero-padded to the field.
struct pelix_media_crypto_key_aes256_wrapped_t {
    uint8_t bytes[PELIX_MEDIA_WRAPPED_KEY_MAX];
    uint16_t length;  // bytes used, at most PELIX_MEDIA_WRAPPED_KEY_MAX
};

struct pelix_media_flow_key_t {
    char id[PELIX_MEDIA_FLOW_KEY_ID_SIZE];  // NUL-terminated
    pelix_media_crypto_key_aes256_wrapped_t key;
};

// What a transmitter advertises for one key slot; not secret.
struct pelix_media_session_params_aes256_t {
    uint8_t session_key_id;
    char flow_key_id[PELIX_MEDIA_FLOW_KEY_ID_SIZE];  // NUL-terminated, empty when none
    pelix_media_nonce_t nonce;
    uint8_t iv_prefix[PELIX_MEDIA_IV_PREFIX_SIZE];
};

// One key slot of a session.
struct pelix_media_session_data_aes256_t {
    uint32_t valid;  // 1 once a session key is set
    pelix_media_session_params_aes256_t params;
    pelix_media_crypto_key_aes256_t key;
};

// Overwrites secret bytes in a way the compiler may not drop.
void pelix_media_wipe(void* bytes, size_t size);

namespace Pelix {

// Key-management crypto provider. An implementation keeps flow keys by id,
// accepts wrapped keys of up to 40 bytes and derives the same 32-byte session
// key from a flow key id and a nonce on transmitter and receiver alike.
class IKmsCrypto {
  public:
    virtual ~IKmsCrypto() = default;

    // Learns or replaces the flow key of that id.
    virtual vel_error_t updateFlowKey(const char* flowKeyId,
                                      const pelix_media_crypto_key_aes256_wrapped_t* key) = 0;
    // Forgets it; the provider wipes what it held.
    virtual vel_error_t removeFlowKey(const char* flowKeyId) = 0;
    // Writes the 32 derived key bytes into out->key; out->id is the caller's.
    virtual vel_error_t generateSessionKey(const char* flowKeyId, const pelix_media_nonce_t* nonce,
                                           pelix_media_crypto_key_aes256_t* out) const = 0;
};

// The provider built into the engine: it refuses every request with
// NOTSUPPORTED, so no session key is ever derived.
class KmsCryptoStub : public IKmsCrypto {
  public:
    vel_error_t updateFlowKey(const char* flowKeyId,
                              const pelix_media_crypto_key_aes256_wrapped_t* key) override;
    vel_error_t removeFlowKey(const char* flowKeyId) override;
    vel_error_t generateSessionKey(const char* flowKeyId, const pelix_media_nonce_t* nonce,
                                   pelix_media_crypto_key_aes256_t* out) const override;
};

// A new KmsCryptoStub; empty only when memory runs out.
std::shared_ptr<IKmsCrypto> createStandardKmsCrypto();

}  // namespace Pelix
