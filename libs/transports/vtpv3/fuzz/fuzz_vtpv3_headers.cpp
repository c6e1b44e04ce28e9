// Fuzz target: every reader of a VTPv3 head over one datagram — the audio
// head (and, for an encrypted one, the payload decryption), the packet header
// and the back-channel header.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libs/transports/vtpv3/vtpv3_audio.h"
#include "libs/transports/vtpv3/vtpv3_pkt.h"

namespace {

// Stands in for the cipher: touches exactly the bytes it is given.
int flip_cipher(const uint8_t* in, uint8_t* out, size_t length, const uint8_t*, const uint8_t*) {
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ 0x5A);
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sape_vtpv3_header audio{};
    size_t header_length = 0;
    if (data != nullptr &&
        sape_vtpv3_get_header(data, size, &audio, &header_length) == VEL_ERR_SUCCESS) {
        if (header_length > size) {
            __builtin_trap();
        }
        if (audio.extension) {
            sape_vtpv3_rx_crypto crypto{};
            pelix_media_session_data_aes256_t slots[ENCRYPTION_SESSION_NUM_SLOTS]{};
            for (auto& s : slots) {
                s.valid = 1;
                s.params.session_key_id = audio.session_key_id;
            }
            sape_vtpv3_rx_crypto_setup__control(&crypto, slots, 0, flip_cipher);
            std::vector<uint8_t> payload(data + header_length, data + size);
            uint8_t* p = payload.data();
            size_t n = payload.size();
            if (n != 0) {
                sape_vtpv3_packet_decrypt__processing(&crypto, &audio, &p, &n);
                if (p + n > payload.data() + payload.size()) {
                    __builtin_trap();
                }
            }
            sape_vtpv3_rx_crypto_clear__control(&crypto);
        }
    }

    vtpv3_pkt_read_cursor cursor{data, size, 0};
    vtpv3_pkt_reader reader = nullptr;
    vtpv3_pkt_read_init(&reader, &cursor);
    vtpv3_pkt_hdr hdr{};
    if (vtpv3_pkt_read_pkt_hdr(reader, &hdr) == VEL_ERR_SUCCESS && cursor.position > size) {
        __builtin_trap();
    }

    vtpv3_pkt_read_init(&reader, &cursor);
    vtpv3_pkt_back_channel_hdr back{};
    if (vtpv3_pkt_back_channel_read_hdr(reader, &back) == VEL_ERR_SUCCESS &&
        back.type > VTPV3_BACK_CHANNEL_METADATA) {
        __builtin_trap();
    }
    return 0;
}
