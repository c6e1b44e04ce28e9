// The engine facade's arithmetic: receive latency and silence limits in
// samples, flow counts derived from channel counts, and the encoding rules
// for the shared buffers and the device. Pure functions: any thread, no
// allocation (the encoding builders aside, which run on the control thread).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vel_error.h"
#include "zaz_model/zaz_device.h"

namespace Talvern {

struct ZazLatencySettings {
    uint32_t bufferLength;    // samples per channel ring
    uint32_t silenceDelayMs;  // 0 means 20
    uint32_t rxLatencyMaxMs;  // 0: derived from the buffer
    uint32_t rxLatencyMinUs;
    uint32_t startSampleRate;  // the rate the engine started with
};

// All u32 with truncating division; products are formed in 64 bits and cut
// to 32, which no valid rate and delay reach.
uint32_t silenceDelaySamples(const ZazLatencySettings& s, uint32_t rate);
uint32_t maxRxLatencySamples(const ZazLatencySettings& s, uint32_t rate);
// L(rate) and whether it is within the buffer and at least the minimum
// latency at the start rate.
uint32_t validateAndGetMaxRxLatencySamples(const ZazLatencySettings& s, uint32_t rate, bool* valid);
uint32_t rxLoopbackLatencySamples(const ZazLatencySettings& s, uint32_t rate);
// S(rate) and whether S(rate) + latency fits in the buffer.
uint32_t validateAndGetSilenceDelaySamples(const ZazLatencySettings& s, uint32_t rate,
                                           uint32_t latency, bool* fits);

// The flow count of a direction: the configured one when it and the channel
// count are both non-zero, else 0 for no channel, 2 for one or two, else
// (channels + 1) / 2.
uint16_t deriveFlowCount(uint16_t configuredFlows, uint16_t channels);

inline bool isPcmDepth(uint16_t encoding) {
    return encoding >= 1 && encoding <= 64;
}
inline bool isCustomPassThrough(uint16_t encoding) {
    return (encoding >> 8) == 0x13;
}

// The buffer-wide encoding from the first listed encoding: a custom one as
// it is, a PCM depth as 32; NOTSUPPORTED for anything else, INVALIDSTATE for
// an empty list.
vel_error_t bufferEncodingFor(const std::vector<uint16_t>& encodings, uint16_t* out);

// A per-channel list as the rings hold it (PCM depths become 32) and its
// common encoding (0 when the entries differ).
std::vector<uint16_t> bufferChannelEncodings(const std::vector<uint16_t>& list, uint16_t* common);

// The device's available encodings: the listed ones in order, then 16, 24
// and 32 where missing when a PCM depth is listed. NOTSUPPORTED beyond four.
vel_error_t availableEncodings(const std::vector<uint16_t>& encodings, zaz_encodings* out);

// One channel's available encodings for a per-channel list entry;
// NOTSUPPORTED for an encoding that is neither a PCM depth nor custom.
vel_error_t channelEncodingsEntry(uint16_t encoding, zaz_encodings* out);

}  // namespace Talvern
