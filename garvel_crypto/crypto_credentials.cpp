/*
 * Checks and decodes a device's credentials: a binary record holding a certificate and a sealed
 * secret key, and an enrolment text file that carries its own binary record as hex. Enrolment data
 * runs from the file read to the line parser, then through the record's size, version and CRC
 * checks, and last to a test that the secret key belongs to the certificate. Both secret-bearing
 * parsers clear their output first and again when a later check fails, so refused data leaves
 * zeros, with the reason in an optional fault code. Nothing is kept between calls except the
 * result of setting up libsodium.
 */
#include "garvel_crypto/crypto_credentials.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "libs/lib_crc/lib_crc32.h"
#include "platform/vel_filesys.h"
#include "platform/vel_wire.h"

namespace {

// sodium_init picks the implementations once; it is safe to call again from
// any thread, and a magic static makes it one call per process.
bool sodium_ready() {
    // sodium_init gives 0 the first time and 1 when the library is already set up, so both count
    // as ready. A failure is kept for the life of the process and is not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The box key of a device record: the key number as decimal text in a
// zeroed 10-byte field, hashed whole.
void record_box_key(uint32_t key_number, uint8_t key[CRYPTO_KEY_SIZE]) {
    char field[10] = {};
    std::snprintf(field, sizeof field, "%u", key_number);
    // The hash takes the whole field, not just the digits: key number 42 is hashed as '4', '2' and
    // eight zero bytes. Hashing the text's length instead would give another key, and existing
    // records would no longer open.
    crypto_generichash(key, CRYPTO_KEY_SIZE, reinterpret_cast<const uint8_t*>(field), sizeof field,
                       nullptr, 0);
    sodium_memzero(field, sizeof field);
}

// Gives back INVALIDDATA whatever the reason, so a parser can return the call directly; the
// distinction between faults travels through the pointer, which may be null.
vel_error_t refuse(crypto_record_fault* fault, crypto_record_fault why) {
    if (fault != nullptr) {
        *fault = why;
    }
    return VEL_ERR_INVALIDDATA;
}

// Version (host order) and CRC-32 (big-endian) of the bytes from 8 on.
crypto_record_fault check_record_head(const uint8_t* data, size_t length) {
    vel_wire_reader r(data, length);
    uint32_t version = r.host32();
    uint32_t crc = r.be32();
    if (!r.ok()) {
        return CRYPTO_RECORD_BAD_SIZE;
    }
    if (version != CRYPTO_RECORD_VERSION) {
        return CRYPTO_RECORD_BAD_VERSION;
    }
    // The subtraction cannot wrap, because the reader has already taken eight bytes successfully.
    // The version lies outside the checksum and is compared on its own above.
    if (lib_crc32(data + 8, length - 8) != crc) {
        return CRYPTO_RECORD_BAD_CRC;
    }
    return CRYPTO_RECORD_OK;
}

// Returns a view into the caller's text, without copying. Dropping '\r' lets files with CRLF line
// ends parse like those with plain '\n'.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Exactly 2 * size hex digits into out.
bool decode_hex(std::string_view hex, uint8_t* out, size_t size) {
    // A 32-byte key needs exactly 64 digits; an empty value fails here too.
    if (hex.size() != 2 * size) {
        return false;
    }
    // sodium_hex2bin stops at the first character that is no hex digit, so the digits are checked
    // beforehand and out stays untouched when one is wrong.
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    size_t decoded = 0;
    const char* end = nullptr;
    return sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &decoded, &end) == 0 &&
           decoded == size && end == hex.data() + hex.size();
}

}  // namespace

const char* crypto_record_fault_to_string(crypto_record_fault fault) {
    // There is no default case, so a compiler that checks enum switches can point out an
    // enumerator without a text; a value outside the enum ends at "unknown".
    switch (fault) {
        case CRYPTO_RECORD_OK:
            return "valid";
        case CRYPTO_RECORD_BAD_SIZE:
            return "wrong size";
        case CRYPTO_RECORD_BAD_VERSION:
            return "invalid key store version";
        case CRYPTO_RECORD_BAD_CRC:
            return "crc fail";
        case CRYPTO_RECORD_BAD_OFFSET:
            return "invalid offset";
        case CRYPTO_RECORD_SEALED_KEY:
            return "sealed key does not open";
        case CRYPTO_RECORD_KEY_MISMATCH:
            return "secret key does not match the certificate";
        case CRYPTO_RECORD_BAD_TEXT:
            return "line is no name = value";
        case CRYPTO_RECORD_BAD_NAME:
            return "unknown or repeated name";
        case CRYPTO_RECORD_BAD_HEX:
            return "value is no hex of the field's length";
        case CRYPTO_RECORD_MISSING:
            return "a field is missing";
        case CRYPTO_RECORD_BAD_ACCESS:
            return "refused as a file of the service's own";
    }
    return "unknown";
}

vel_error_t garvel_crypto_get_cert_hash(const uint8_t cert[CRYPTO_CERT_SIZE],
                                        uint8_t out[CRYPTO_CERT_HASH_SIZE]) {
    if (cert == nullptr || out == nullptr || !sodium_ready()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The order is part of the format: public key, then subject id. The issuer id is not hashed;
    // crypto_cert_verify compares it separately.
    uint8_t signed_part[CRYPTO_KEY_SIZE + CRYPTO_UUID_SIZE];
    std::memcpy(signed_part, cert + CRYPTO_CERT_PUBLIC_KEY_OFFSET, CRYPTO_KEY_SIZE);
    std::memcpy(signed_part + CRYPTO_KEY_SIZE, cert + CRYPTO_CERT_SUBJECT_OFFSET, CRYPTO_UUID_SIZE);
    return crypto_generichash(out, CRYPTO_CERT_HASH_SIZE, signed_part, sizeof signed_part, nullptr,
                              0) == 0
               ? VEL_ERR_SUCCESS
               : VEL_ERR_SYSTEM;
}

crypto_cert_check crypto_cert_verify(const uint8_t cert[CRYPTO_CERT_SIZE],
                                     const uint8_t issuer_id[CRYPTO_UUID_SIZE],
                                     const uint8_t issuer_public_key[CRYPTO_SIGN_PUBLIC_KEY_SIZE]) {
    // A null argument is reported as a wrong issuer. The cheap id comparison comes first, so a
    // certificate from another issuer costs no signature check.
    if (cert == nullptr || issuer_id == nullptr || issuer_public_key == nullptr ||
        sodium_memcmp(cert + CRYPTO_CERT_ISSUER_OFFSET, issuer_id, CRYPTO_UUID_SIZE) != 0) {
        return CRYPTO_CERT_WRONG_ISSUER;
    }
    uint8_t hash[CRYPTO_CERT_HASH_SIZE];
    // The signature is made over the hash, not over the certificate's bytes. A hash that cannot be
    // computed counts as a bad signature, so failure never reads as valid.
    if (garvel_crypto_get_cert_hash(cert, hash) != VEL_ERR_SUCCESS ||
        crypto_sign_verify_detached(cert + CRYPTO_CERT_SIGNATURE_OFFSET, hash, sizeof hash,
                                    issuer_public_key) != 0) {
        return CRYPTO_CERT_BAD_SIGNATURE;
    }
    return CRYPTO_CERT_VALID;
}

bool crypto_cert_matches_secret_key(const uint8_t cert[CRYPTO_CERT_SIZE],
                                    const uint8_t secret_key[CRYPTO_KEY_SIZE]) {
    if (cert == nullptr || secret_key == nullptr || !sodium_ready()) {
        return false;
    }
    uint8_t public_key[CRYPTO_KEY_SIZE];
    // The public key is computed afresh from the secret key and compared with the one in the
    // certificate, which proves that the two form a pair.
    return crypto_scalarmult_base(public_key, secret_key) == 0 &&
           sodium_memcmp(public_key, cert + CRYPTO_CERT_PUBLIC_KEY_OFFSET, CRYPTO_KEY_SIZE) == 0;
}

vel_error_t crypto_device_record_read(const uint8_t* data, size_t length,
                                      crypto_device_credentials* out, crypto_record_fault* fault) {
    if (out == nullptr || !sodium_ready()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // From here on a refusal leaves out all zero. The INVALIDPARAMETER return above touches
    // neither out nor fault.
    sodium_memzero(out, sizeof *out);
    if (fault != nullptr) {
        *fault = CRYPTO_RECORD_OK;
    }
    if (data == nullptr || length != CRYPTO_DEVICE_RECORD_SIZE) {
        return refuse(fault, CRYPTO_RECORD_BAD_SIZE);
    }
    crypto_record_fault head = check_record_head(data, length);
    if (head != CRYPTO_RECORD_OK) {
        return refuse(fault, head);
    }
    vel_wire_reader r(data, length);
    r.skip(8);
    // After the version and CRC, bytes 8 to 11 hold the offset and bytes 12 to 15 the key number,
    // both big-endian.
    uint32_t offset = r.be32();
    uint32_t key_number = r.be32();
    // The offset places the sealed key; it is checked before anything is
    // read from where it points.
    if (!r.ok() || offset > CRYPTO_DEVICE_RECORD_OFFSET_MAX) {
        return refuse(fault, CRYPTO_RECORD_BAD_OFFSET);
    }
    const uint8_t* cert = r.span_at(16, CRYPTO_CERT_SIZE);
    const uint8_t* nonce = r.span_at(144, CRYPTO_NONCE_SIZE);
    const uint8_t* mac = r.span_at(168, CRYPTO_MAC_SIZE);
    // The offset is widened before the addition. With offset 0 the sealed key starts at byte 184,
    // right after the 16-byte MAC; with offset 8 it starts at 192. None of these four pointers may
    // be used before the check below.
    const uint8_t* sealed = r.span_at(184 + size_t{offset}, CRYPTO_KEY_SIZE);
    if (!r.ok()) {
        return refuse(fault, CRYPTO_RECORD_BAD_OFFSET);
    }
    uint8_t box_key[CRYPTO_KEY_SIZE];
    record_box_key(key_number, box_key);
    int opened = crypto_secretbox_open_detached(out->secret_key, sealed, mac, CRYPTO_KEY_SIZE,
                                                nonce, box_key);
    // Wiped before the result is looked at, so the success and failure paths both leave no box key
    // on the stack.
    sodium_memzero(box_key, sizeof box_key);
    if (opened != 0) {
        sodium_memzero(out, sizeof *out);
        return refuse(fault, CRYPTO_RECORD_SEALED_KEY);
    }
    // The MAC shows only that the sealed key opened under this box key; the certificate is
    // separate data, so the pairing needs its own test. The opened key is already in out and must
    // be wiped on a mismatch.
    if (!crypto_cert_matches_secret_key(cert, out->secret_key)) {
        sodium_memzero(out, sizeof *out);
        return refuse(fault, CRYPTO_RECORD_KEY_MISMATCH);
    }
    std::memcpy(out->cert, cert, CRYPTO_CERT_SIZE);
    out->key_number = key_number;
    out->offset = offset;
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_enrol_record_read(const uint8_t* data, size_t length,
                                     uint8_t cert[CRYPTO_CERT_SIZE], crypto_record_fault* fault) {
    if (cert == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Cleared before the checks, so a refused record yields a zero certificate. Whether a secret
    // key fits the certificate is left to the caller.
    std::memset(cert, 0, CRYPTO_CERT_SIZE);
    if (fault != nullptr) {
        *fault = CRYPTO_RECORD_OK;
    }
    if (data == nullptr || length != CRYPTO_ENROL_RECORD_SIZE) {
        return refuse(fault, CRYPTO_RECORD_BAD_SIZE);
    }
    crypto_record_fault head = check_record_head(data, length);
    if (head != CRYPTO_RECORD_OK) {
        return refuse(fault, head);
    }
    std::memcpy(cert, data + 8, CRYPTO_CERT_SIZE);
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_enrol_file_parse(const char* text, size_t length, crypto_enrolment* out,
                                    crypto_record_fault* fault) {
    if (out == nullptr || !sodium_ready()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sodium_memzero(out, sizeof *out);
    if (fault != nullptr) {
        *fault = CRYPTO_RECORD_OK;
    }
    if (text == nullptr || length > CRYPTO_ENROL_FILE_MAX) {
        return refuse(fault, CRYPTO_RECORD_BAD_SIZE);
    }
    uint8_t record[CRYPTO_ENROL_RECORD_SIZE] = {};
    // Maps each accepted name to its destination and exact byte count. Values are decoded straight
    // into out, except the record, which waits in a local buffer until all fields are in.
    struct Field {
        const char* name;
        uint8_t* into;
        size_t size;
        bool seen;
    } fields[] = {
        {"enrol_record", record, sizeof record, false},
        {"enrol_secret_key", out->secret_key, sizeof out->secret_key, false},
        {"issuer_public_key", out->issuer_public_key, sizeof out->issuer_public_key, false},
        {"issuer_id", out->issuer_id, sizeof out->issuer_id, false},
    };
    crypto_record_fault why = CRYPTO_RECORD_OK;
    std::string_view rest(text, length);
    // Stops at the first fault, so that is the one reported.
    while (why == CRYPTO_RECORD_OK && !rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = trim(rest.substr(0, eol));
        // A last line without '\n' is still parsed: find gives npos, substr takes all that
        // remains, and rest becomes empty, which ends the loop.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first '=' splits the line; a further one lands in the value and is refused there as
        // no hex.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.find('\0') != std::string_view::npos) {
            why = CRYPTO_RECORD_BAD_TEXT;
            break;
        }
        std::string_view name = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        Field* field = nullptr;
        for (Field& f : fields) {
            if (name == f.name) {
                field = &f;
            }
        }
        // A repeated name is refused rather than letting the later line replace the earlier value.
        if (field == nullptr || field->seen) {
            why = CRYPTO_RECORD_BAD_NAME;
        } else if (!decode_hex(value, field->into, field->size)) {
            why = CRYPTO_RECORD_BAD_HEX;
        } else {
            field->seen = true;
        }
    }
    for (const Field& f : fields) {
        // Keeps an earlier fault in place. Empty text, or one with nothing but comments, ends up
        // here as missing fields.
        if (why == CRYPTO_RECORD_OK && !f.seen) {
            why = CRYPTO_RECORD_MISSING;
        }
    }
    // The record is examined after the loop because lines may come in any order, and the pairing
    // test needs both the certificate and the secret key.
    if (why == CRYPTO_RECORD_OK) {
        crypto_record_fault record_fault = CRYPTO_RECORD_OK;
        if (crypto_enrol_record_read(record, sizeof record, out->cert, &record_fault) !=
            VEL_ERR_SUCCESS) {
            why = record_fault;
        } else if (!crypto_cert_matches_secret_key(out->cert, out->secret_key)) {
            why = CRYPTO_RECORD_KEY_MISMATCH;
        }
    }
    if (why != CRYPTO_RECORD_OK) {
        // A secret key decoded before the fault was found may already be in out.
        sodium_memzero(out, sizeof *out);
        return refuse(fault, why);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_file_read(const char* path, uint8_t* buf, size_t capacity, size_t* length,
                            std::string* refusal) {
    if (path == nullptr || buf == nullptr || length == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *length = 0;
    vel_filesys_input input{};
    const vel_error_t err =
        vel_filesys_read_input(path, buf, capacity, VEL_FILESYS_INPUT_PRIVATE, &input);
    // The refusal text and length are passed on whatever the result, so the caller has to look at
    // the returned error first.
    if (refusal != nullptr) {
        *refusal = input.refusal;
    }
    *length = input.length;
    return err;
}

vel_error_t crypto_enrol_file_load(const char* path, crypto_enrolment* out,
                                   crypto_record_fault* fault, std::string* refusal) {
    if (path == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sodium_memzero(out, sizeof *out);
    if (fault != nullptr) {
        *fault = CRYPTO_RECORD_OK;
    }
    char text[CRYPTO_ENROL_FILE_MAX];
    size_t length = 0;
    vel_error_t err =
        crypto_file_read(path, reinterpret_cast<uint8_t*>(text), sizeof text, &length, refusal);
    // A file refused for its access becomes POLICY with a fault code of its own. Other read errors
    // pass through unchanged with the fault still at OK, which lets a caller tell an unreadable
    // file from a bad one.
    if (err == VEL_ERR_ACCES) {
        if (fault != nullptr) {
            *fault = CRYPTO_RECORD_BAD_ACCESS;
        }
        err = VEL_ERR_POLICY;
    } else if (err == VEL_ERR_SUCCESS) {
        err = crypto_enrol_file_parse(text, length, out, fault);
    }
    // The text holds the secret key as hex, so it is wiped after failures as well as after
    // success.
    sodium_memzero(text, sizeof text);
    return err;
}

// The bytes are not examined here; a caller that must keep a good old file checks the new content
// first.
vel_error_t crypto_file_replace(const char* path, const uint8_t* data, size_t length) {
    return vel_filesys_replace_file(path, data, length);
}
