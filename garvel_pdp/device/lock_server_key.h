// The sealing key of the device lock, shared by the service's lock server and
// the settings application's lock client, and the two box operations on a
// PIN that both sides make with it.
//
// The key is a setting of the installation, never built into a program: a
// text of 64 hexadecimal characters in the file LOCK_KEY_FILE_NAME of the
// installed configuration folder (<root>/etc/vek for the service, /etc/vek
// for the settings application), from which the secret box takes the first
// 32 characters as they stand (the text is not decoded from hexadecimal). A
// record sealed under one text opens only under the same text, so a
// deployment replaces the shipped default once and keeps its value across
// updates of either program.
//
// A PIN travels as a libsodium secret box (16-byte authenticator, then the 4
// sealed characters) under a 24-byte nonce that the server draws.
//
// Ownership: a lock_key is a plain value; lock_key_wipe clears it, and every
// holder wipes its copy when done. Threads: none of its own; lock_crypto_startup
// runs once on the program's main thread before any other thread starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"

constexpr const char* LOCK_KEY_FOLDER = "etc/vek";  // under the installation's root
constexpr const char* LOCK_KEY_FILE_NAME = "com.velmorin.pelix.vek.lock_key";
constexpr size_t LOCK_KEY_TEXT_LENGTH = 64;
constexpr size_t LOCK_KEY_SIZE = 32;
constexpr size_t LOCK_PIN_LENGTH = 4;
constexpr size_t LOCK_NONCE_SIZE = 24;
constexpr size_t LOCK_SEALED_PIN_SIZE = 20;  // authenticator and the sealed PIN

struct lock_key {
    uint8_t bytes[LOCK_KEY_SIZE];
};

// Initialises the crypto library; once at start, in both programs, before
// any key is used. SYSTEM when the library cannot start.
[[nodiscard]] vel_error_t lock_crypto_startup();

// "<root>/etc/vek/<file>" into buf (root "/" or empty for the system's);
// TRUNCATED when it does not fit.
[[nodiscard]] vel_error_t lock_key_path(const char* root, char* buf, size_t size);

// The key from a key text: exactly 64 hexadecimal characters, blanks and line
// ends around them allowed. INVALIDDATA otherwise (*out untouched).
[[nodiscard]] vel_error_t lock_key_from_text(const char* text, size_t length, lock_key* out);
// The key from the key file. NOTFOUND when there is no file; ACCES when it
// cannot be read or is no regular file, a symbolic link or writable by every
// user; INVALIDDATA when its text is not a key. Never blocks on the path.
[[nodiscard]] vel_error_t lock_key_load(const char* path, lock_key* out);
void lock_key_wipe(lock_key* key);

// Seals the 4 PIN characters under the nonce.
[[nodiscard]] vel_error_t lock_key_seal_pin(const lock_key* key,
                                            const uint8_t nonce[LOCK_NONCE_SIZE],
                                            const char pin[LOCK_PIN_LENGTH],
                                            uint8_t sealed[LOCK_SEALED_PIN_SIZE]);
// Opens a sealed PIN; INVALIDDATA (pin zeroed) when it does not open under
// this key and nonce.
[[nodiscard]] vel_error_t lock_key_open_pin(const lock_key* key,
                                            const uint8_t nonce[LOCK_NONCE_SIZE],
                                            const uint8_t sealed[LOCK_SEALED_PIN_SIZE],
                                            uint8_t pin[LOCK_PIN_LENGTH]);
