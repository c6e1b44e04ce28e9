// VTPv3 audio packets: the audio head (16 bytes, 24 with the encryption
// extension) and the encryption of the payload, for the transport's packet
// handlers.
//
// Audio head (big-endian): 0 version 3; 1 flags (bit 7 metadata packet, bit 6
// extension); 2 reserved; 3 head length in 32-bit words; 4 stream id; 6
// sequence number; 8 seconds; 12 reserved; 13 samples (24 bits); extension:
// 16 encryption flags (bit 7 key valid, bit 6 key slot); 17 session key id;
// 18 48-bit packet counter. A datagram whose bytes 1 to 3 are all zero is a
// back-channel keepalive, not audio.
//
// Encrypted payload: a 4-byte key-check word, then the frames, encrypted
// together with AES-256 in counter mode under the IV {slot's 8-byte IV
// prefix, the packet's 48-bit counter, 0, 0}.
//
// Key-stream rule: the packet counter comes from the session's
// PacketCounters (libs/media_confidentiality), one per key slot, drawn once
// per packet, never from a counter of the transport's own. A context that is
// made again for the same session therefore continues the counter, and a
// slot whose counters are used up stops sending (RANGE) instead of wrapping.
//
// Ownership: the transport's flow contexts embed sape_vtpv3_tx_crypto and
// sape_vtpv3_rx_crypto. A transmit context owns its counters hold (taken with
// encryption_session__get_packet_counters, freed with
// sape_vtpv3_tx_crypto_clear on the control thread). Both hold session keys:
// sape_vtpv3_*_crypto_clear wipes them.
//
// Threads: sape_vtpv3_get_header, sape_vtpv3_set_header and the
// __processing functions run on the processing thread that owns the flow;
// they neither allocate, lock nor log. The set-up and clear functions run on
// the control thread while the flow's processing thread does not use the
// context (the flow-change hand-over of the packet engine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/media_confidentiality/encryption_session.h"
#include "libs/media_confidentiality/pelix_media_crypto.h"
#include "platform/vel_error.h"

constexpr uint8_t SAPE_VTPV3_VERSION = 3;
constexpr uint8_t SAPE_VTPV3_HEADER_WORDS = 4;
constexpr uint8_t SAPE_VTPV3_HEADER_WORDS_EXTENDED = 6;
constexpr size_t SAPE_VTPV3_HEADER_SIZE = 16;
constexpr size_t SAPE_VTPV3_HEADER_SIZE_EXTENDED = 24;
constexpr size_t SAPE_VTPV3_KEY_CHECK_SIZE = 4;
constexpr size_t SAPE_VTPV3_IV_SIZE = 16;
constexpr uint64_t SAPE_VTPV3_PACKET_COUNTER_MAX = (uint64_t{1} << 48) - 1;

// The key-check word every engine of a deployment puts before the frames: a
// receiver that decrypts it to anything else used the wrong key.
constexpr uint8_t SAPE_VTPV3_KEY_CHECK_VALUE[SAPE_VTPV3_KEY_CHECK_SIZE] = {0x56, 0x33, 0xC4, 0x5A};

// --- Audio head ---------------------------------------------------------------------------

struct sape_vtpv3_header {
    uint32_t metadata;   // read only: byte 1 bit 7
    uint32_t extension;  // the encryption extension (the flow is encrypted)
    uint16_t stream_id;
    uint16_t sequence;
    uint32_t seconds;
    uint32_t samples;  // 24 bits on the wire
    // The extension:
    uint32_t key_valid;  // the slot's key is valid
    uint8_t key_slot;    // 0 or 1
    uint8_t session_key_id;
    uint64_t packet_counter;  // 48 bits
};

// INVALIDDATA for fewer than 8 bytes, fewer than the head length says, a
// version other than 3, a head length below 4 words (6 with the extension) or
// a datagram shorter than the head; NOTSUPPORTED for a keepalive (bytes 1 to 3
// zero). *header_length: 4 x byte 3, where the payload starts.
vel_error_t sape_vtpv3_get_header(const uint8_t* packet, size_t length, sape_vtpv3_header* header,
                                  size_t* header_length);
// 24 bytes with the extension, else 16; INVALIDDATA for a smaller buffer,
// INVALIDPARAMETER for samples beyond 24 bits, a slot above 1 or a counter
// beyond 48 bits.
vel_error_t sape_vtpv3_set_header(uint8_t* packet, size_t capacity, const sape_vtpv3_header* header,
                                  size_t* header_length);

// --- Encryption ---------------------------------------------------------------------------

// AES-256 counter mode over length bytes, the IV as the first counter block;
// in and out may be the same. Non-zero on success.
typedef int (*sape_vtpv3_cipher_fn)(const uint8_t* in, uint8_t* out, size_t length,
                                    const uint8_t key[PELIX_MEDIA_AES256_KEY_SIZE],
                                    const uint8_t iv[SAPE_VTPV3_IV_SIZE]);

// The hooks built into the engine: no cipher is linked, so both fail (0)
// without touching the data; a deployment installs a real one in the context.
int encrypt_aes256_ctr(const uint8_t* in, uint8_t* out, size_t length,
                       const uint8_t key[PELIX_MEDIA_AES256_KEY_SIZE],
                       const uint8_t iv[SAPE_VTPV3_IV_SIZE]);
int decrypt_aes256_ctr(const uint8_t* in, uint8_t* out, size_t length,
                       const uint8_t key[PELIX_MEDIA_AES256_KEY_SIZE],
                       const uint8_t iv[SAPE_VTPV3_IV_SIZE]);

struct sape_vtpv3_key_slot {
    uint32_t valid;
    uint8_t session_key_id;
    uint8_t key[PELIX_MEDIA_AES256_KEY_SIZE];
    uint8_t iv_prefix[PELIX_MEDIA_IV_PREFIX_SIZE];
};

struct sape_vtpv3_encryption_info {
    uint8_t active_slot;  // 0 or 1
    uint8_t key_check[SAPE_VTPV3_KEY_CHECK_SIZE];
    sape_vtpv3_key_slot slots[ENCRYPTION_SESSION_NUM_SLOTS];
};

// The active slot's valid word; 0 when the active slot is above 1.
uint32_t sape_vtpv3_encryption_info_valid(const sape_vtpv3_encryption_info* info);

// Fills info from a flow's encryption block (its two session slots and
// active slot) with SAPE_VTPV3_KEY_CHECK_VALUE. INVALIDPARAMETER for null
// arguments or an active slot above 1.
vel_error_t sape_vtpv3_encryption_info_set(
    sape_vtpv3_encryption_info* info,
    const pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS],
    uint8_t active_slot);

struct sape_vtpv3_tx_crypto {
    sape_vtpv3_encryption_info info;
    sape_vtpv3_cipher_fn encrypt;  // encrypt_aes256_ctr unless a test or deployment sets one
    encryption_packet_counters* counters;  // the session's counters; owned hold
};

struct sape_vtpv3_rx_crypto {
    sape_vtpv3_encryption_info info;
    sape_vtpv3_cipher_fn decrypt;  // decrypt_aes256_ctr unless set
};

// Control thread. Takes a hold on the session's packet counters; a null
// cipher means the built-in hook. INVALIDPARAMETER for null arguments or a bad
// active slot; the hold's error otherwise. On failure crypto is left cleared.
vel_error_t sape_vtpv3_tx_crypto_setup__control(
    sape_vtpv3_tx_crypto* crypto, const encryption_session* session,
    const pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS],
    uint8_t active_slot, sape_vtpv3_cipher_fn encrypt);
vel_error_t sape_vtpv3_rx_crypto_setup__control(
    sape_vtpv3_rx_crypto* crypto,
    const pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS],
    uint8_t active_slot, sape_vtpv3_cipher_fn decrypt);
// Wipe the keys and (transmit) free the counters hold.
void sape_vtpv3_tx_crypto_clear__control(sape_vtpv3_tx_crypto* crypto);
void sape_vtpv3_rx_crypto_clear__control(sape_vtpv3_rx_crypto* crypto);

// Fills the extension fields of the head to write: key valid, active slot,
// its session key id and, when the key is valid, the slot's next packet
// counter from the session (drawn here, once per packet). RANGE when the
// slot's counters are used up: the packet must not be sent. With no valid
// key the counter is 0 and nothing is drawn.
vel_error_t sape_vtpv3_prepare_header__processing(sape_vtpv3_tx_crypto* crypto,
                                                  sape_vtpv3_header* header);

// Encrypts in place the check word at payload and the length - 4 frame bytes
// after it, under the counter of header (as prepare_header filled it).
// Without a valid key the check word and frames are zeroed and the result is
// SUCCESS (silence, sent with key-valid 0). RANGE for a counter of 0 or beyond
// 48 bits, INVALIDPARAMETER for a length below 4, SYSTEM when the cipher fails.
vel_error_t sape_vtpv3_packet_encrypt__processing(const sape_vtpv3_tx_crypto* crypto,
                                                  const sape_vtpv3_header* header, uint8_t* payload,
                                                  size_t length);

// Decrypts in place the check word and frames at *payload (the bytes after
// the head); on return *payload and *length cover the frames alone, also on
// failure. NODATA for fewer than 4 bytes (length 0); NOTINITIALISED when the
// packet says its key is not valid, or names a slot that is not valid here or
// another session key id; SYSTEM when the cipher fails; INVALIDDATA when the
// check word comes out wrong (a wrong key). On every failure the frames are
// zeroed, so the packet plays as silence.
vel_error_t sape_vtpv3_packet_decrypt__processing(const sape_vtpv3_rx_crypto* crypto,
                                                  const sape_vtpv3_header* header,
                                                  uint8_t** payload, size_t* length);
