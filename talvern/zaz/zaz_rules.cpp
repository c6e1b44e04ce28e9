/*
 * Turns latency settings and a sample rate into sample counts, and channel counts and encoding
 * lists into flow counts and the encodings the rings and the device use. The latency functions
 * build on one another: the silence delay feeds the derived maximum latency, and the two
 * validating functions return their number even when the check fails, reporting the verdict
 * through an optional flag. No state is kept between calls.
 */
#include "talvern/zaz/zaz_rules.h"

#include <algorithm>

namespace Talvern {

namespace {

// The 64-bit product matters for microsecond settings: 50000 us at 96000 Hz is 4800000000 before
// the division, beyond 32 bits, and gives 4800 samples. d must not be zero.
uint32_t mulDiv(uint32_t a, uint32_t b, uint32_t d) {
    return static_cast<uint32_t>(uint64_t{a} * b / d);
}

}  // namespace

uint32_t silenceDelaySamples(const ZazLatencySettings& s, uint32_t rate) {
    const uint32_t delay = s.silenceDelayMs != 0 ? s.silenceDelayMs : 20;
    return mulDiv(delay, rate, 1000);
}

uint32_t maxRxLatencySamples(const ZazLatencySettings& s, uint32_t rate) {
    if (s.rxLatencyMaxMs != 0) {
        return mulDiv(s.rxLatencyMaxMs, rate, 1000);
    }
    const uint32_t silence = silenceDelaySamples(s, rate);
    // The guard is the silence delay plus 20 ms, but at most twice the delay. At 48000 Hz a 5 ms
    // delay is 240 samples, so the guard is min(1200, 480) = 480; a 100 ms delay gives min(5760,
    // 9600) = 5760.
    const uint64_t guard =
        std::min<uint64_t>(uint64_t{silence} + mulDiv(rate, 20, 1000), uint64_t{silence} * 2);
    // A guard longer than the buffer yields 0 instead of wrapping below zero.
    return guard > s.bufferLength ? 0 : static_cast<uint32_t>(s.bufferLength - guard);
}

uint32_t validateAndGetMaxRxLatencySamples(const ZazLatencySettings& s, uint32_t rate,
                                           bool* valid) {
    const uint32_t latency = maxRxLatencySamples(s, rate);
    // Only a configured maximum can exceed the buffer; the derived one is the buffer less the
    // guard.
    bool ok = s.rxLatencyMaxMs == 0 || latency <= s.bufferLength;
    ok = ok && latency >= mulDiv(s.rxLatencyMinUs, s.startSampleRate, 1000000);
    if (valid != nullptr) {
        *valid = ok;
    }
    return latency;
}

uint32_t rxLoopbackLatencySamples(const ZazLatencySettings& s, uint32_t rate) {
    return mulDiv(s.rxLatencyMinUs, rate, 1000000);
}

uint32_t validateAndGetSilenceDelaySamples(const ZazLatencySettings& s, uint32_t rate,
                                           uint32_t latency, bool* fits) {
    const uint32_t silence = silenceDelaySamples(s, rate);
    if (fits != nullptr) {
        *fits = uint64_t{silence} + latency <= s.bufferLength;
    }
    return silence;
}

uint16_t deriveFlowCount(uint16_t configuredFlows, uint16_t channels) {
    if (configuredFlows != 0 && channels != 0) {
        return configuredFlows;
    }
    if (channels == 0) {
        return 0;
    }
    if (channels <= 2) {
        return 2;
    }
    // Rounds up, so 5 channels give 3 flows; 65535 channels give 32768, which still fits the
    // return type.
    return static_cast<uint16_t>((uint32_t{channels} + 1) / 2);
}

vel_error_t bufferEncodingFor(const std::vector<uint16_t>& encodings, uint16_t* out) {
    if (encodings.empty()) {
        return VEL_ERR_INVALIDSTATE;
    }
    const uint16_t first = encodings.front();
    if (isCustomPassThrough(first)) {
        *out = first;
    } else if (isPcmDepth(first)) {
        *out = 32;
    } else {
        return VEL_ERR_NOTSUPPORTED;
    }
    return VEL_ERR_SUCCESS;
}

std::vector<uint16_t> bufferChannelEncodings(const std::vector<uint16_t>& list, uint16_t* common) {
    std::vector<uint16_t> out;
    out.reserve(list.size());
    for (uint16_t e : list) {
        out.push_back(isPcmDepth(e) ? uint16_t{32} : e);
    }
    // An empty list also reports 0 as its common encoding.
    uint16_t c = out.empty() ? 0 : out.front();
    for (uint16_t e : out) {
        if (e != out.front()) {
            c = 0;
        }
    }
    if (common != nullptr) {
        *common = c;
    }
    return out;
}

vel_error_t availableEncodings(const std::vector<uint16_t>& encodings, zaz_encodings* out) {
    std::vector<uint16_t> all = encodings;
    const bool anyPcm = std::any_of(all.begin(), all.end(), isPcmDepth);
    if (anyPcm) {
        // Appending keeps the listed order in front: {24} becomes {24, 16, 32}.
        for (uint16_t depth : {uint16_t{16}, uint16_t{24}, uint16_t{32}}) {
            if (std::find(all.begin(), all.end(), depth) == all.end()) {
                all.push_back(depth);
            }
        }
    }
    // Checked before the output is written, so a refused list leaves the caller's record as it
    // was.
    if (all.size() > ZAZ_MAX_ENCODINGS) {
        return VEL_ERR_NOTSUPPORTED;
    }
    *out = zaz_encodings{};
    out->count = static_cast<uint32_t>(all.size());
    std::copy(all.begin(), all.end(), out->encodings);
    return VEL_ERR_SUCCESS;
}

vel_error_t channelEncodingsEntry(uint16_t encoding, zaz_encodings* out) {
    *out = zaz_encodings{};
    if (isCustomPassThrough(encoding)) {
        out->count = 1;
        out->encodings[0] = encoding;
        return VEL_ERR_SUCCESS;
    }
    if (!isPcmDepth(encoding)) {
        return VEL_ERR_NOTSUPPORTED;
    }
    const uint16_t* entry = nullptr;
    // Each row starts with the listed depth, the same order availableEncodings gives for a list
    // holding just that depth.
    static const uint16_t k16[3] = {16, 24, 32};
    static const uint16_t k24[3] = {24, 16, 32};
    static const uint16_t k32[3] = {32, 16, 24};
    if (encoding == 16) {
        entry = k16;
    } else if (encoding == 24) {
        entry = k24;
    } else if (encoding == 32) {
        entry = k32;
    }
    if (entry != nullptr) {
        out->count = 3;
        std::copy(entry, entry + 3, out->encodings);
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern
