#include "libs/audio_tools/veva_bandwidth.h"

#include "pelix_common/pelix_encoding.h"

namespace {

uint32_t saturate(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The per-packet cost, UINT64_MAX when beyond u32, for arguments that are
// not 0.
uint64_t packet_bytes(uint32_t channels, uint32_t bits, uint32_t frames) {
    // channels x bits always fits in 64 bits; the product with frames may not.
    uint64_t bits_per_frame = uint64_t{channels} * bits;
    uint64_t payload_bits =
        bits_per_frame > (UINT64_MAX / frames) ? UINT64_MAX : bits_per_frame * frames;
    uint64_t payload = payload_bits >> 3;
    if (payload < VEVA_ETH_MIN_PAYLOAD_BYTES) {
        payload = VEVA_ETH_MIN_PAYLOAD_BYTES;
    }
    return payload > UINT32_MAX ? UINT64_MAX : payload + VEVA_ETH_FRAMING_BYTES;
}

}  // namespace

uint32_t veva_eth_encoding_bits(uint32_t encoding) {
    if (pelix_encoding_is_pcm(encoding)) {
        return (encoding + 7) / 8 * 8;
    }
    if (encoding == PELIX_ENCODING_FLOAT32) {
        return 32;
    }
    if (encoding == PELIX_ENCODING_SAMPLE8) {
        return 64;
    }
    if (pelix_encoding_is_custom32(encoding)) {
        return 32;
    }
    return 0;
}

uint32_t veva_eth_bytes_per_packet(uint32_t channels, uint32_t bits_per_sample,
                                   uint32_t frames_per_packet) {
    if (channels == 0 || bits_per_sample == 0 || frames_per_packet == 0) {
        return 0;
    }
    return saturate(packet_bytes(channels, bits_per_sample, frames_per_packet));
}

uint32_t veva_eth_bytes_per_sec(uint32_t channels, uint32_t bits_per_sample, uint32_t sample_rate,
                                uint32_t frames_per_packet) {
    if (channels == 0 || bits_per_sample == 0 || sample_rate == 0 || frames_per_packet == 0) {
        return 0;
    }
    const uint64_t packets = (uint64_t{sample_rate} + frames_per_packet - 1) / frames_per_packet;
    const uint64_t per_packet = packet_bytes(channels, bits_per_sample, frames_per_packet);
    if (per_packet > UINT32_MAX) {
        return UINT32_MAX;
    }
    return saturate(packets * per_packet);
}

uint32_t veva_stats_check_bandwidth(uint32_t bytes_per_sec, uint32_t limit_mbits,
                                    uint32_t percent) {
    // 1250 = 125000 bytes/s per Mbit/s over 100 percent. Taken in 64 bits: a
    // limit above about 34 Gbit/s would otherwise wrap to a small allowance.
    const uint64_t allowance = uint64_t{limit_mbits} * percent * 1250u;
    return allowance >= bytes_per_sec ? 1 : 0;
}
