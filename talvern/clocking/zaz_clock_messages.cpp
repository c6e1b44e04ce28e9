#include "talvern/clocking/zaz_clock_messages.h"

#include <cstring>

namespace Talvern::Clocking {

namespace {

void putBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t getBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

vel_error_t encodeBridgeMapping(const vel_linear_mapping& mapping, uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size < kBridgeMappingSize || mapping.count > 16 ||
        (mapping.count != 0 && mapping.segments == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(bytes, 0, kBridgeMappingSize);
    putBe16(bytes + 0, kBridgeProtocol);
    putBe16(bytes + 2, static_cast<uint16_t>(kBridgeMappingSize));
    putBe16(bytes + 6, kBridgeOpcodeMapping);
    put(bytes + 16, mapping.rate);
    put(bytes + 24, mapping.count);
    put(bytes + 28, mapping.capacity);
    put(bytes + 32, mapping.header_size);
    put(bytes + 36, mapping.segment_size);
    for (uint32_t i = 0; i < mapping.count; ++i) {
        vel_linear_mapping_segment_encode(
            &mapping.segments[i],
            bytes + kBridgeMappingSegmentsOffset + i * VEL_LINEAR_MAPPING_SEGMENT_SIZE,
            VEL_LINEAR_MAPPING_SEGMENT_SIZE);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t encodeSampleRateSet(uint16_t sequence, uint32_t sampleRate, uint8_t* bytes,
                                size_t size) {
    if (bytes == nullptr || size < kSampleRateSetSize) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::memset(bytes, 0, kSampleRateSetSize);
    putBe16(bytes + 0, kBridgeProtocol);
    putBe16(bytes + 2, static_cast<uint16_t>(kSampleRateSetSize));
    putBe16(bytes + 4, sequence);
    putBe16(bytes + 6, kBridgeOpcodeSampleRateSet);
    put(bytes + 12, sampleRate);
    return VEL_ERR_SUCCESS;
}

vel_error_t decodeSampleRateReply(const uint8_t* bytes, size_t length, uint16_t* sequence,
                                  uint16_t* status) {
    if (bytes == nullptr || sequence == nullptr || status == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length < kSampleRateReplyMinSize) {
        return VEL_ERR_INVALIDDATA;
    }
    *sequence = getBe16(bytes + 4);
    *status = getBe16(bytes + 8);
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern::Clocking
