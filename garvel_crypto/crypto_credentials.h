// The device's credentials for the domain: credential certificates, the
// device credential record that the domain manager issues on enrolment
// (kept in the device credential file), and the enrolment file provisioned
// at install, which holds what the device needs before it is enrolled.
//
// Credential certificate (128 bytes): issuer id (16; the domain id for a
// device certificate), subject id (16), Curve25519 public key (32), and the
// issuer's Ed25519 signature (64) over the BLAKE2b-256 hash of the public
// key followed by the subject id.
//
// Device credential record (1208 bytes): u32 version 1 in host order; the
// CRC-32 of bytes 8-1207, big-endian; u32 big-endian offset o (at most 992);
// u32 big-endian key number; the certificate at 16; a nonce at 144; an
// authenticator at 168; at 184+o the device's 32-byte secret key, sealed
// with secret box under the BLAKE2b-256 hash of a 10-byte field holding the
// key number in decimal, NUL-terminated and zero-padded (cut to nine
// digits, as a bounded print cuts it). That box key comes from the record
// itself, so the file is no safer than its mode: it is written 0600.
//
// Enrolment record (136 bytes): u32 version 1 in host order, the CRC-32 of
// bytes 8-135 big-endian, the enrolment certificate.
//
// Enrolment file: text, one "name = hex digits" per line, '#' comments and
// blank lines allowed, each of the four names exactly once:
//   enrol_record        the enrolment record (272 digits)
//   enrol_secret_key    the enrolment secret key (64 digits)
//   issuer_public_key   the Ed25519 key that signs the domain manager's
//                       certificate (64 digits)
//   issuer_id           the issuer id that certificate must carry (32 digits)
// It holds a secret key, so it is taken only as a regular file of the
// service's own user with no access for group or others (mode 0600).
//
// Ownership: nothing is kept; the caller owns every buffer and wipes the
// secret keys it is handed. Threads: every function may be called on any
// thread; the file functions act on the file system directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "garvel_crypto/crypto_packet.h"
#include "platform/vel_error.h"

constexpr size_t CRYPTO_CERT_ISSUER_OFFSET = 0;
constexpr size_t CRYPTO_CERT_SUBJECT_OFFSET = 16;
constexpr size_t CRYPTO_CERT_PUBLIC_KEY_OFFSET = 32;
constexpr size_t CRYPTO_CERT_SIGNATURE_OFFSET = 64;
constexpr size_t CRYPTO_CERT_HASH_SIZE = 32;
constexpr size_t CRYPTO_SIGN_PUBLIC_KEY_SIZE = 32;

constexpr uint32_t CRYPTO_RECORD_VERSION = 1;
constexpr size_t CRYPTO_DEVICE_RECORD_SIZE = 1208;
constexpr uint32_t CRYPTO_DEVICE_RECORD_OFFSET_MAX = 992;
constexpr size_t CRYPTO_ENROL_RECORD_SIZE = 136;
constexpr size_t CRYPTO_ENROL_FILE_MAX = 4096;

// Why a record or certificate was refused.
enum crypto_record_fault : uint32_t {
    CRYPTO_RECORD_OK = 0,
    CRYPTO_RECORD_BAD_SIZE,
    CRYPTO_RECORD_BAD_VERSION,
    CRYPTO_RECORD_BAD_CRC,
    CRYPTO_RECORD_BAD_OFFSET,
    CRYPTO_RECORD_SEALED_KEY,    // the sealed secret key does not open
    CRYPTO_RECORD_KEY_MISMATCH,  // the secret key is not the certificate's public key's
    CRYPTO_RECORD_BAD_TEXT,      // enrolment file: a line that is no "name = hex"
    CRYPTO_RECORD_BAD_NAME,      // enrolment file: unknown or repeated name
    CRYPTO_RECORD_BAD_HEX,       // enrolment file: not hex or not the field's length
    CRYPTO_RECORD_MISSING,       // enrolment file: a name is missing
    CRYPTO_RECORD_BAD_ACCESS,    // enrolment file: a link, another user's, open to others
};

const char* crypto_record_fault_to_string(crypto_record_fault fault);

struct crypto_device_credentials {
    uint8_t cert[CRYPTO_CERT_SIZE];
    uint8_t secret_key[CRYPTO_KEY_SIZE];
    uint32_t key_number;
    uint32_t offset;
};

struct crypto_enrolment {
    uint8_t cert[CRYPTO_CERT_SIZE];
    uint8_t secret_key[CRYPTO_KEY_SIZE];
    uint8_t issuer_public_key[CRYPTO_SIGN_PUBLIC_KEY_SIZE];
    uint8_t issuer_id[CRYPTO_UUID_SIZE];
};

// The hash a certificate's signature covers.
[[nodiscard]] vel_error_t garvel_crypto_get_cert_hash(const uint8_t cert[CRYPTO_CERT_SIZE],
                                                      uint8_t out[CRYPTO_CERT_HASH_SIZE]);

enum crypto_cert_check : uint32_t {
    CRYPTO_CERT_VALID = 0,
    CRYPTO_CERT_WRONG_ISSUER,
    CRYPTO_CERT_BAD_SIGNATURE,
};

// The domain manager's certificate against the configured issuer.
crypto_cert_check crypto_cert_verify(const uint8_t cert[CRYPTO_CERT_SIZE],
                                     const uint8_t issuer_id[CRYPTO_UUID_SIZE],
                                     const uint8_t issuer_public_key[CRYPTO_SIGN_PUBLIC_KEY_SIZE]);

// True when secret_key is the Curve25519 secret key of the certificate's
// public key.
bool crypto_cert_matches_secret_key(const uint8_t cert[CRYPTO_CERT_SIZE],
                                    const uint8_t secret_key[CRYPTO_KEY_SIZE]);

// Reads and checks a device credential record: size, version, CRC, offset
// (before it is used), the sealed key opens, and its public key is the
// certificate's. INVALIDDATA with the reason in *fault (when given); on
// failure *out is wiped.
[[nodiscard]] vel_error_t crypto_device_record_read(const uint8_t* data, size_t length,
                                                    crypto_device_credentials* out,
                                                    crypto_record_fault* fault);

// Reads and checks an enrolment record (size, version, CRC); INVALIDDATA.
[[nodiscard]] vel_error_t crypto_enrol_record_read(const uint8_t* data, size_t length,
                                                   uint8_t cert[CRYPTO_CERT_SIZE],
                                                   crypto_record_fault* fault);

// Parses the text of an enrolment file (every field, and the enrolment
// secret key against its certificate); INVALIDDATA. On failure *out is wiped.
[[nodiscard]] vel_error_t crypto_enrol_file_parse(const char* text, size_t length,
                                                  crypto_enrolment* out,
                                                  crypto_record_fault* fault);

// Loads the enrolment file: NOTFOUND when there is none; POLICY when it is
// refused as crypto_file_read refuses (the reason in *refusal); INVALIDDATA
// when it does not parse; other file errors mapped.
[[nodiscard]] vel_error_t crypto_enrol_file_load(const char* path, crypto_enrolment* out,
                                                 crypto_record_fault* fault,
                                                 std::string* refusal = nullptr);

// Reads a whole credential file of at most capacity bytes (*length gets its
// size) on the terms of vel_filesys_read_input for a private file: never
// through a link, a regular file of the service's user that nobody else may
// read or write. NOTFOUND when missing; ACCES when refused (a link, another
// user's, open to others, longer than capacity), with the reason in
// *refusal; other errors mapped. What was read is wiped on failure.
[[nodiscard]] vel_error_t crypto_file_read(const char* path, uint8_t* buf, size_t capacity,
                                           size_t* length, std::string* refusal = nullptr);

// Replaces the file with the bytes so that a reader sees the old file or
// the new one whole: written to a temporary file beside it with mode 0600,
// flushed to disk, then renamed over it. On failure the old file stays.
[[nodiscard]] vel_error_t crypto_file_replace(const char* path, const uint8_t* data, size_t length);
