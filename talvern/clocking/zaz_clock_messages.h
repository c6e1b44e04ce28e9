// The engine's messages to the clock-bridge peer (the sample rate server on
// 127.0.0.1:7788): the forwarded mapping and the sample rate set request, and
// the peer's reply. Heads are big-endian, bodies host order.
//
// Plain codecs: any thread, no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clocking/vel_linear_mapping.h"
#include "platform/vel_error.h"

namespace Talvern::Clocking {

constexpr uint16_t kBridgeProtocol = 0x0102;
constexpr uint16_t kBridgeOpcodeMapping = 0x8000;
constexpr uint16_t kBridgeOpcodeSampleRateSet = 0x8001;
constexpr size_t kBridgeMappingSize = 688;
constexpr size_t kBridgeMappingSegmentsOffset = 48;
constexpr size_t kSampleRateSetSize = 16;
constexpr size_t kSampleRateReplyMinSize = 10;
constexpr size_t kSampleRateReplyMaxSize = 1500;
constexpr uint16_t kSampleRateReplyConfirmed = 1;
constexpr uint16_t kClockBridgePort = 7788;

// 688 bytes: the head, mapping's rate, count, capacity and sizes, and its
// first count segments; unused slots and reserved bytes zero.
// INVALIDPARAMETER for nulls, a short buffer or a count beyond 16.
[[nodiscard]] vel_error_t encodeBridgeMapping(const vel_linear_mapping& mapping, uint8_t* bytes,
                                              size_t size);

// 16 bytes. INVALIDPARAMETER for a null or short buffer.
[[nodiscard]] vel_error_t encodeSampleRateSet(uint16_t sequence, uint32_t sampleRate,
                                              uint8_t* bytes, size_t size);

// The reply's sequence number and status. INVALIDDATA below 10 bytes (no
// matching reply).
vel_error_t decodeSampleRateReply(const uint8_t* bytes, size_t length, uint16_t* sequence,
                                  uint16_t* status);

}  // namespace Talvern::Clocking
