// The lock server's receive path on a run of datagrams from three senders
// (two ports of 127.0.0.1 and 127.0.0.2). Each datagram is a chunk of the
// input: a control byte (low two bits: the sender; bit 2: seal a PIN from
// the chunk under the sender's last nonce in place of the setlock's box, so
// that the lock operations behind the box are reached), a length byte, then
// that many bytes. Every answer lies in the server's buffer and is no longer
// than it; nothing the senders do crashes the server or its owner.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "garvel_pdp/device/lock_server.h"

namespace {

vel_error_t accept_change(lock_server*, const lock_server_on_lock_callback_args* args) {
    // Odd first record bytes refuse, so that both outcomes are reached.
    return args->locked != 0 && (args->record[0] & 1) != 0 ? VEL_ERR_ACCES : VEL_ERR_SUCCESS;
}

vel_error_t enrolled(lock_server*, lock_server_lock_reset_args* args) {
    args->answer = 1;
    return VEL_ERR_SUCCESS;
}

struct Sender {
    vel_sockaddr address{};
    uint8_t nonce[LOCK_NONCE_SIZE] = {};
    bool has_nonce = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (lock_crypto_startup() != VEL_ERR_SUCCESS) {
        std::abort();
    }
    static const char kText[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    lock_key key{};
    if (lock_key_from_text(kText, sizeof kText - 1, &key) != VEL_ERR_SUCCESS) {
        std::abort();
    }
    lock_server* server = nullptr;
    if (lock_server_new(nullptr, &server, nullptr) != VEL_ERR_SUCCESS) {
        return 0;
    }
    (void)lock_server_set_lock_fn(server, accept_change);
    (void)lock_server_set_sealing_key(server, &key);
    if (size > 0 && (data[0] & 0x80) != 0) {
        (void)lock_server_set_lock_reset_fn(server, enrolled);
    }
    lock_server_set_lock_disable(server, size > 0 && (data[0] & 0x40) != 0 ? 1 : 0);

    Sender senders[3];
    (void)vel_sockaddr_init(&senders[0].address, VEL_AF_INET, "127.0.0.1", 40001);
    (void)vel_sockaddr_init(&senders[1].address, VEL_AF_INET, "127.0.0.1", 40002);
    (void)vel_sockaddr_init(&senders[2].address, VEL_AF_INET, "127.0.0.2", 40001);

    size_t at = size > 0 ? 1 : 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t length = data[at + 1];
        at += 2;
        const size_t n = length <= size - at ? length : size - at;
        uint8_t datagram[256];
        std::memcpy(datagram, data + at, n);
        at += n;
        Sender& from = senders[(control & 3) % 3];
        // The box of a setlock request lies at bytes 28-47 of its datagram.
        if ((control & 4) != 0 && from.has_nonce && n >= 48) {
            char pin[LOCK_PIN_LENGTH];
            std::memcpy(pin, datagram + 28, sizeof pin);
            if (lock_key_seal_pin(&key, from.nonce, pin, datagram + 28) != VEL_ERR_SUCCESS) {
                std::abort();
            }
        }
        const uint8_t* answer = nullptr;
        size_t answer_length = 0;
        (void)lock_server_handle_datagram(server, &from.address, datagram, n, &answer,
                                          &answer_length);
        if (answer != nullptr && (answer_length > LOCK_SERVER_BUFFER_SIZE || answer_length < 8)) {
            std::abort();
        }
        // A nonce response with a nonce: head, 16-byte message, then the nonce.
        if (answer != nullptr && answer_length == 48 && answer[10] == 0x2F && answer[11] == 0xFE) {
            std::memcpy(from.nonce, answer + 24, LOCK_NONCE_SIZE);
            from.has_nonce = true;
        }
    }
    lock_server_delete(server);
    lock_key_wipe(&key);
    return 0;
}
