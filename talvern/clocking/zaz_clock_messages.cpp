/*
 * Packs and unpacks fixed-offset messages in buffers the caller provides. Both encoders check the
 * buffer, zero the whole message and then write fields at their offsets; the decoder checks the
 * length before it reads.
 */
#include "talvern/clocking/zaz_clock_messages.h"

#include <cstring>

#include "platform/vel_wire.h"

namespace Talvern::Clocking {


vel_error_t encodeBridgeMapping(const vel_linear_mapping& mapping, uint8_t* bytes, size_t size) {
    // The message has room for 16 segments: 688 - 48 leaves 640 bytes, 40 for each. A null
    // segments pointer is accepted only with a count of 0.
    if (bytes == nullptr || size < kBridgeMappingSize || mapping.count > 16 ||
        (mapping.count != 0 && mapping.segments == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Bytes 4-5, 8-15 and 40-47 are not written below, nor are unused segment slots; without this
    // they would carry stale memory.
    std::memset(bytes, 0, kBridgeMappingSize);
    // The head is big-endian; the mapping's own fields travel in host order.
    vel_wire_writer w(bytes, kBridgeMappingSize);
    w.be16_at(0, kBridgeProtocol);
    w.be16_at(2, static_cast<uint16_t>(kBridgeMappingSize));
    w.be16_at(6, kBridgeOpcodeMapping);
    w.host64_at(16, mapping.rate);
    w.host32_at(24, mapping.count);
    w.host32_at(28, mapping.capacity);
    w.host32_at(32, mapping.header_size);
    w.host32_at(36, mapping.segment_size);
    for (uint32_t i = 0; i < mapping.count; ++i) {
        vel_error_t err = vel_linear_mapping_segment_encode(
            &mapping.segments[i],
            bytes + kBridgeMappingSegmentsOffset + i * VEL_LINEAR_MAPPING_SEGMENT_SIZE,
            VEL_LINEAR_MAPPING_SEGMENT_SIZE);
        // The buffer is partly written by now, so the caller must not send it.
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t encodeSampleRateSet(uint16_t sequence, uint32_t sampleRate, uint8_t* bytes,
                                size_t size) {
    if (bytes == nullptr || size < kSampleRateSetSize) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(bytes, 0, kSampleRateSetSize);
    vel_wire_writer w(bytes, kSampleRateSetSize);
    w.be16_at(0, kBridgeProtocol);
    w.be16_at(2, static_cast<uint16_t>(kSampleRateSetSize));
    w.be16_at(4, sequence);
    w.be16_at(6, kBridgeOpcodeSampleRateSet);
    w.host32_at(12, sampleRate);
    return VEL_ERR_SUCCESS;
}

vel_error_t decodeSampleRateReply(const uint8_t* bytes, size_t length, uint16_t* sequence,
                                  uint16_t* status) {
    if (bytes == nullptr || sequence == nullptr || status == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The status occupies bytes 8 and 9, hence the minimum of ten. On failure neither output is
    // written.
    if (length < kSampleRateReplyMinSize) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(bytes, length);
    *sequence = r.be16_at(4);
    *status = r.be16_at(8);
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern::Clocking
