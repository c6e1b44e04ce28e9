/*
 * Builds the path of the key file, reads and checks its text, and seals or opens a PIN with
 * libsodium under the resulting key. lock_key_load passes what it read to lock_key_from_text, and
 * the caller hands the filled lock_key to lock_key_seal_pin or lock_key_open_pin. No state is kept
 * between calls: the key belongs to the caller from then on.
 */
#include "garvel_pdp/device/lock_server_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The header writes these sizes as plain numbers; should libsodium's differ, the build stops here
// instead of a box call running past an array. The sealed PIN is 16 + 4 = 20 bytes.
static_assert(LOCK_KEY_SIZE == crypto_secretbox_KEYBYTES);
static_assert(LOCK_NONCE_SIZE == crypto_secretbox_NONCEBYTES);
static_assert(LOCK_SEALED_PIN_SIZE == crypto_secretbox_MACBYTES + LOCK_PIN_LENGTH);

namespace {

// A key file is one line; anything much longer is not one.
constexpr size_t kMaxFileBytes = 256;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

vel_error_t lock_crypto_startup() {
    // 0 the first time, 1 when already done: both leave the library ready.
    return sodium_init() < 0 ? VEL_ERR_SYSTEM : VEL_ERR_SUCCESS;
}

vel_error_t lock_key_path(const char* root, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (root == nullptr || root[0] == 0) {
        root = "/";
    }
    // Root "/srv/" is cut to "/srv" and "/" to nothing, so the slash in the format is the only one
    // before the folder.
    size_t n = std::strlen(root);
    while (n > 0 && root[n - 1] == '/') {
        --n;
    }
    const int written = std::snprintf(buf, size, "%.*s/%s/%s", static_cast<int>(n), root,
                                      LOCK_KEY_FOLDER, LOCK_KEY_FILE_NAME);
    // snprintf returns the length it needed without the terminator, so written == size already
    // means a lost character. The buffer is emptied so that a cut path cannot be opened by
    // mistake.
    if (written < 0 || static_cast<size_t>(written) >= size) {
        buf[0] = 0;
        return VEL_ERR_TRUNCATED;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_key_from_text(const char* text, size_t length, lock_key* out) {
    if (text == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t begin = 0;
    size_t end = length;
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    if (end - begin != LOCK_KEY_TEXT_LENGTH) {
        return VEL_ERR_INVALIDDATA;
    }
    for (size_t i = begin; i < end; ++i) {
        if (!is_hex(text[i])) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    std::memcpy(out->bytes, text + begin, LOCK_KEY_SIZE);
    return VEL_ERR_SUCCESS;
}

vel_error_t lock_key_load(const char* path, lock_key* out) {
    if (path == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Whatever stands at the path must not hold the open (a FIFO), lead
    // elsewhere (a link) or be anybody's to change.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, so a link gives ACCES even when its target
    // is missing.
    if (fd < 0) {
        return errno == ENOENT ? VEL_ERR_NOTFOUND : VEL_ERR_ACCES;
    }
    struct stat st {};
    // fstat looks at the open descriptor, so the file checked is the one read below even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0) {
        close(fd);
        return VEL_ERR_ACCES;
    }
    // The spare byte tells a full file from an overlong one: 256 bytes go on to be parsed, a 257th
    // ends as INVALIDDATA.
    char text[kMaxFileBytes + 1];
    size_t used = 0;
    vel_error_t err = VEL_ERR_SUCCESS;
    while (used < sizeof text) {
        const ssize_t n = read(fd, text + used, sizeof text - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = VEL_ERR_ACCES;
            break;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    if (err == VEL_ERR_SUCCESS) {
        err = used > kMaxFileBytes ? VEL_ERR_INVALIDDATA : lock_key_from_text(text, used, out);
    }
    // The buffer held the key text; sodium_memzero is not optimised away, as a plain memset before
    // the return may be.
    sodium_memzero(text, sizeof text);
    return err;
}

void lock_key_wipe(lock_key* key) {
    if (key != nullptr) {
        sodium_memzero(key->bytes, sizeof key->bytes);
    }
}

vel_error_t lock_key_seal_pin(const lock_key* key, const uint8_t nonce[LOCK_NONCE_SIZE],
                              const char pin[LOCK_PIN_LENGTH],
                              uint8_t sealed[LOCK_SEALED_PIN_SIZE]) {
    if (key == nullptr || nonce == nullptr || pin == nullptr || sealed == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return crypto_secretbox_easy(sealed, reinterpret_cast<const unsigned char*>(pin),
                                 LOCK_PIN_LENGTH, nonce, key->bytes) == 0
               ? VEL_ERR_SUCCESS
               : VEL_ERR_SYSTEM;
}

vel_error_t lock_key_open_pin(const lock_key* key, const uint8_t nonce[LOCK_NONCE_SIZE],
                              const uint8_t sealed[LOCK_SEALED_PIN_SIZE],
                              uint8_t pin[LOCK_PIN_LENGTH]) {
    if (key == nullptr || nonce == nullptr || sealed == nullptr || pin == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The authenticator is checked before anything is decrypted; zeroing pin keeps a caller from
    // using what the buffer held before.
    if (crypto_secretbox_open_easy(pin, sealed, LOCK_SEALED_PIN_SIZE, nonce, key->bytes) != 0) {
        sodium_memzero(pin, LOCK_PIN_LENGTH);
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}
