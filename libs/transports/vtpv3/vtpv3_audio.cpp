// The VTPv3 audio head and payload encryption.
#include "libs/transports/vtpv3/vtpv3_audio.h"

#include <cstring>

#include "libs/transports/vtpv3/vtpv3_wire_internal.h"
#include "platform/vel_wire.h"

namespace {

// These two masks belong to byte 1 of the head; the two key masks after them belong to byte 16,
// which exists only in the extended head. The values coincide, so take care not to swap them.
constexpr uint8_t kFlagMetadata = 0x80;
constexpr uint8_t kFlagExtension = 0x40;
constexpr uint8_t kKeyValid = 0x80;
constexpr uint8_t kKeySlot = 0x40;
// Eight bytes are enough to read the length field and recognise a keepalive, which is shorter than
// an audio head. The full head size is checked later.
constexpr size_t kMinRead = 8;

// Sender and receiver both build the IV here, so any change to the layout must reach both ends at
// once. The prefix comes from the key slot and the counter from the packet head. Counter mode must
// not see the same IV twice under one key, which is why the counter has to differ for each packet.
void build_iv(const uint8_t prefix[PELIX_MEDIA_IV_PREFIX_SIZE], uint64_t counter,
              uint8_t iv[SAPE_VTPV3_IV_SIZE]) {
    std::memcpy(iv, prefix, PELIX_MEDIA_IV_PREFIX_SIZE);
    vtpv3_wire::put_u48(iv + PELIX_MEDIA_IV_PREFIX_SIZE, counter);
    // Room for the block count within one packet (at most 94 in 1500 bytes).
    iv[14] = 0;
    iv[15] = 0;
}

// Callers must have checked slots and active_slot already. The record is reset first so that
// nothing of the previous keys remains. Slots that are not valid are copied as well, so users of a
// slot have to test its valid field before using the key.
void copy_slots(sape_vtpv3_encryption_info* info,
                const pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS],
                uint8_t active_slot) {
    *info = sape_vtpv3_encryption_info{};
    info->active_slot = active_slot;
    // The key check is a known plaintext: the sender puts it in front of the audio, and the
    // receiver compares it after decrypting to notice a wrong key.
    std::memcpy(info->key_check, SAPE_VTPV3_KEY_CHECK_VALUE, sizeof info->key_check);
    for (size_t i = 0; i < ENCRYPTION_SESSION_NUM_SLOTS; ++i) {
        sape_vtpv3_key_slot& s = info->slots[i];
        s.valid = slots[i].valid ? 1 : 0;
        s.session_key_id = slots[i].params.session_key_id;
        std::memcpy(s.key, slots[i].key.key, sizeof s.key);
        std::memcpy(s.iv_prefix, slots[i].params.iv_prefix, sizeof s.iv_prefix);
    }
}

}  // namespace

// --- Audio head ---------------------------------------------------------------------------

vel_error_t sape_vtpv3_get_header(const uint8_t* packet, size_t length, sape_vtpv3_header* header,
                                  size_t* header_length) {
    if (packet == nullptr || header == nullptr || header_length == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length < kMinRead) {
        return VEL_ERR_INVALIDDATA;
    }
    // The length field counts 4-byte words, so 6 means 24 bytes and the largest value, 255, means
    // 1020.
    const size_t total = 4u * size_t{packet[3]};
    if (length < total || packet[0] != SAPE_VTPV3_VERSION) {
        return VEL_ERR_INVALIDDATA;
    }
    // This test must come before the minimum-size check. A keepalive has length field 0 and would
    // otherwise be reported as bad data, and the caller could not tell it from a damaged packet.
    if (packet[1] == 0 && packet[2] == 0 && packet[3] == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    const bool extension = (packet[1] & kFlagExtension) != 0;
    const size_t minimum = extension ? SAPE_VTPV3_HEADER_SIZE_EXTENDED : SAPE_VTPV3_HEADER_SIZE;
    // A head length below the fields it carries would start the payload inside them.
    if (length < minimum || total < minimum) {
        return VEL_ERR_INVALIDDATA;
    }
    *header = sape_vtpv3_header{};
    header->metadata = (packet[1] & kFlagMetadata) ? 1 : 0;
    header->extension = extension ? 1 : 0;
    header->stream_id = vel_load_be16(packet + 4);
    header->sequence = vel_load_be16(packet + 6);
    header->seconds = vel_load_be32(packet + 8);
    header->samples = vtpv3_wire::get_u24(packet + 13);
    // Without the extension the key fields keep the zeros from the reset, so key_valid is 0 and
    // the decrypt function refuses the packet.
    if (extension) {
        header->key_valid = (packet[16] & kKeyValid) ? 1 : 0;
        header->key_slot = (packet[16] & kKeySlot) ? 1 : 0;
        header->session_key_id = packet[17];
        header->packet_counter = vtpv3_wire::get_u48(packet + 18);
    }
    *header_length = total;
    // The length returned is the declared one, which may exceed the fields parsed here; the
    // payload starts after it.
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_vtpv3_set_header(uint8_t* packet, size_t capacity, const sape_vtpv3_header* header,
                                  size_t* header_length) {
    if (packet == nullptr || header == nullptr || header_length == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // All checks come before the first store, so a refused header leaves the packet buffer
    // untouched.
    const bool extension = header->extension != 0;
    const size_t size = extension ? SAPE_VTPV3_HEADER_SIZE_EXTENDED : SAPE_VTPV3_HEADER_SIZE;
    if (capacity < size) {
        return VEL_ERR_INVALIDDATA;
    }
    // samples has a 24-bit field, so 0xFFFFFF is the largest value that can be written without
    // losing bits. The key slot has a single bit. The key fields are checked only when the
    // extension will carry them.
    if (header->samples > 0xFFFFFF ||
        (extension &&
         (header->key_slot > 1 || header->packet_counter > SAPE_VTPV3_PACKET_COUNTER_MAX))) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    packet[0] = SAPE_VTPV3_VERSION;
    // The metadata flag is left clear whatever header->metadata holds.
    packet[1] = extension ? kFlagExtension : 0;
    packet[2] = 0;
    packet[3] = extension ? SAPE_VTPV3_HEADER_WORDS_EXTENDED : SAPE_VTPV3_HEADER_WORDS;
    vel_store_be16(packet + 4, header->stream_id);
    vel_store_be16(packet + 6, header->sequence);
    vel_store_be32(packet + 8, header->seconds);
    packet[12] = 0;
    vtpv3_wire::put_u24(packet + 13, header->samples);
    if (extension) {
        // A valid key in slot 1 gives 0xC0, and a valid key in slot 0 gives 0x80.
        packet[16] = static_cast<uint8_t>((header->key_valid ? kKeyValid : 0) |
                                          (header->key_slot ? kKeySlot : 0));
        packet[17] = header->session_key_id;
        vtpv3_wire::put_u48(packet + 18, header->packet_counter);
    }
    *header_length = size;
    return VEL_ERR_SUCCESS;
}

// --- Encryption ---------------------------------------------------------------------------

int encrypt_aes256_ctr(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*) {
    return 0;
}

int decrypt_aes256_ctr(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*) {
    return 0;
}

// Validity means that of the active slot alone; a null record or a slot index out of range counts
// as not valid.
uint32_t sape_vtpv3_encryption_info_valid(const sape_vtpv3_encryption_info* info) {
    if (info == nullptr || info->active_slot >= ENCRYPTION_SESSION_NUM_SLOTS) {
        return 0;
    }
    return info->slots[info->active_slot].valid;
}

// Replaces the keys without touching the counters or the cipher of the record that holds info. Bad
// arguments are refused before anything is written, so the old keys stay in place.
vel_error_t sape_vtpv3_encryption_info_set(
    sape_vtpv3_encryption_info* info,
    const pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS],
    uint8_t active_slot) {
    if (info == nullptr || slots == nullptr || active_slot >= ENCRYPTION_SESSION_NUM_SLOTS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    copy_slots(info, slots, active_slot);
    return VEL_ERR_SUCCESS;
}

// The record is reset before the remaining arguments are checked, so a failed setup leaves it
// empty and not half filled. Clear a record that is already in use first: the reset overwrites its
// counters handle without releasing it.
vel_error_t sape_vtpv3_tx_crypto_setup__control(
    sape_vtpv3_tx_crypto* crypto, const encryption_session* session,
    const pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS],
    uint8_t active_slot, sape_vtpv3_cipher_fn encrypt) {
    if (crypto == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *crypto = sape_vtpv3_tx_crypto{};
    if (session == nullptr || slots == nullptr || active_slot >= ENCRYPTION_SESSION_NUM_SLOTS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The counters are fetched before the keys are copied, so a failure here leaves no key
    // material in the record.
    vel_error_t err = encryption_session__get_packet_counters(session, &crypto->counters);
    if (err != VEL_ERR_SUCCESS) {
        crypto->counters = nullptr;
        return err;
    }
    copy_slots(&crypto->info, slots, active_slot);
    crypto->encrypt = encrypt != nullptr ? encrypt : encrypt_aes256_ctr;
    return VEL_ERR_SUCCESS;
}

// No session is needed on this side, since the receiver takes each packet's counter from its head.
vel_error_t sape_vtpv3_rx_crypto_setup__control(
    sape_vtpv3_rx_crypto* crypto,
    const pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS],
    uint8_t active_slot, sape_vtpv3_cipher_fn decrypt) {
    if (crypto == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *crypto = sape_vtpv3_rx_crypto{};
    if (slots == nullptr || active_slot >= ENCRYPTION_SESSION_NUM_SLOTS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    copy_slots(&crypto->info, slots, active_slot);
    crypto->decrypt = decrypt != nullptr ? decrypt : decrypt_aes256_ctr;
    return VEL_ERR_SUCCESS;
}

void sape_vtpv3_tx_crypto_clear__control(sape_vtpv3_tx_crypto* crypto) {
    if (crypto == nullptr) {
        return;
    }
    // Releases the handle that setup obtained from the session, then wipes the keys.
    encryption_packet_counters__delete(&crypto->counters);
    pelix_media_wipe(&crypto->info, sizeof crypto->info);
    crypto->encrypt = nullptr;
}

void sape_vtpv3_rx_crypto_clear__control(sape_vtpv3_rx_crypto* crypto) {
    if (crypto == nullptr) {
        return;
    }
    pelix_media_wipe(&crypto->info, sizeof crypto->info);
    crypto->decrypt = nullptr;
}

// Call this once for each packet, before the head is written and the payload encrypted, because
// with a valid key each call asks for a new counter. The extension is set even without a valid
// key, so the head still names the slot and the key id.
vel_error_t sape_vtpv3_prepare_header__processing(sape_vtpv3_tx_crypto* crypto,
                                                  sape_vtpv3_header* header) {
    if (crypto == nullptr || header == nullptr ||
        crypto->info.active_slot >= ENCRYPTION_SESSION_NUM_SLOTS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint8_t slot = crypto->info.active_slot;
    header->extension = 1;
    header->key_slot = slot;
    header->session_key_id = crypto->info.slots[slot].session_key_id;
    header->key_valid = sape_vtpv3_encryption_info_valid(&crypto->info) ? 1 : 0;
    header->packet_counter = 0;
    // Having no valid key is not an error: the packet goes on with counter 0, and the encrypt
    // function then blanks its payload.
    if (!header->key_valid) {
        return VEL_ERR_SUCCESS;
    }
    uint64_t counter = 0;
    vel_error_t err =
        encryption_packet_counters__next__processing(crypto->counters, slot, &counter);
    if (err != VEL_ERR_SUCCESS) {
        // Without the session's counter there is no safe IV: never make one up.
        header->key_valid = 0;
        // The range error is passed on so that the caller can tell it apart; every other failure
        // becomes an invalid state.
        return err == VEL_ERR_RANGE ? VEL_ERR_RANGE : VEL_ERR_INVALIDSTATE;
    }
    header->packet_counter = counter;
    return VEL_ERR_SUCCESS;
}

// The payload must start with SAPE_VTPV3_KEY_CHECK_SIZE spare bytes, which are overwritten here;
// the audio follows them, and length covers both. The work is done in place, so a cipher function
// must accept the same buffer as input and output.
vel_error_t sape_vtpv3_packet_encrypt__processing(const sape_vtpv3_tx_crypto* crypto,
                                                  const sape_vtpv3_header* header, uint8_t* payload,
                                                  size_t length) {
    if (crypto == nullptr || header == nullptr || payload == nullptr ||
        length < SAPE_VTPV3_KEY_CHECK_SIZE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const sape_vtpv3_key_slot* slot = crypto->info.active_slot < ENCRYPTION_SESSION_NUM_SLOTS
                                          ? &crypto->info.slots[crypto->info.active_slot]
                                          : nullptr;
    // Without a usable key the audio is zeroed, so it never leaves in the clear. The result is
    // still success and the caller can send the blank packet.
    if (slot == nullptr || !slot->valid || !header->key_valid) {
        std::memset(payload, 0, length);
        return VEL_ERR_SUCCESS;
    }
    std::memcpy(payload, crypto->info.key_check, SAPE_VTPV3_KEY_CHECK_SIZE);
    // Counter 0 is what prepare_header leaves when it assigned none, so it must not reach the IV.
    // Above the maximum the value would not fit the head's 48-bit field.
    if (header->packet_counter == 0 || header->packet_counter > SAPE_VTPV3_PACKET_COUNTER_MAX) {
        std::memset(payload, 0, length);
        return VEL_ERR_RANGE;
    }
    uint8_t iv[SAPE_VTPV3_IV_SIZE];
    build_iv(slot->iv_prefix, header->packet_counter, iv);
    if (crypto->encrypt == nullptr ||
        crypto->encrypt(payload, payload, length, slot->key, iv) == 0) {
        // Never let a half-done buffer leave as if it were ciphertext.
        std::memset(payload, 0, length);
        return VEL_ERR_SYSTEM;
    }
    return VEL_ERR_SUCCESS;
}

// On entry payload points at the key check; on return it points at the audio and length has shrunk
// to match, even when decryption fails. Passing the same variables in again would therefore strip
// audio.
vel_error_t sape_vtpv3_packet_decrypt__processing(const sape_vtpv3_rx_crypto* crypto,
                                                  const sape_vtpv3_header* header,
                                                  uint8_t** payload, size_t* length) {
    if (crypto == nullptr || header == nullptr || payload == nullptr || length == nullptr ||
        *payload == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Too short to hold even the key check: length becomes 0 and the pointer does not move.
    if (*length < SAPE_VTPV3_KEY_CHECK_SIZE) {
        *length = 0;
        return VEL_ERR_NODATA;
    }
    // The original start and size are kept because the key stream begins at the key check, so the
    // cipher must run over the whole payload and not from the audio onwards.
    uint8_t* check = *payload;
    const size_t total = *length;
    *payload = check + SAPE_VTPV3_KEY_CHECK_SIZE;
    *length = total - SAPE_VTPV3_KEY_CHECK_SIZE;

    vel_error_t err = VEL_ERR_SUCCESS;
    // The slot comes from the packet's head and not from active_slot, so packets sent under the
    // other slot can still be decrypted around a key change.
    const sape_vtpv3_key_slot* slot = header->key_slot < ENCRYPTION_SESSION_NUM_SLOTS
                                          ? &crypto->info.slots[header->key_slot]
                                          : nullptr;
    // The key id must match too: a slot can be refilled, and a packet made with its earlier key
    // would otherwise be decrypted with the new one.
    if (!header->key_valid || slot == nullptr || !slot->valid ||
        slot->session_key_id != header->session_key_id) {
        err = VEL_ERR_NOTINITIALISED;
    } else {
        uint8_t iv[SAPE_VTPV3_IV_SIZE];
        build_iv(slot->iv_prefix, header->packet_counter, iv);
        if (crypto->decrypt == nullptr ||
            crypto->decrypt(check, check, total, slot->key, iv) == 0) {
            err = VEL_ERR_SYSTEM;
        } else if (std::memcmp(check, crypto->info.key_check, SAPE_VTPV3_KEY_CHECK_SIZE) != 0) {
            err = VEL_ERR_INVALIDDATA;
        }
    }
    // On failure the buffer may hold ciphertext or wrongly decrypted bytes, which would play as
    // noise, so the audio part is blanked. The key check bytes in front are left as they are.
    if (err != VEL_ERR_SUCCESS) {
        std::memset(*payload, 0, *length);
    }
    return err;
}
