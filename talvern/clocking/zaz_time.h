// The time of one engine step, and how it follows from the mapping segment in
// force. Pure arithmetic: any thread, no allocation, no lock.
#pragma once

#include <cstdint>

#include "clocking/vel_linear_mapping.h"
#include "platform/vel_error.h"

namespace Talvern {

struct ZazSecondsNanoseconds {
    uint32_t seconds;
    uint32_t nanoseconds;
};

struct ZazSecondsSamples {
    uint32_t seconds;
    uint32_t samples;
};

// The caller zeroes the record and sets sampleRate (and, if it wants, the
// counter time) before every step; the clock fills the rest.
struct ZazTime {
    uint32_t sampleRate;   // Hz; 0 leaves the sample fields untouched
    uint64_t counterTime;  // monotonic counter of the step; 0: the clock reads it now
    ZazSecondsNanoseconds bufferTime;
    ZazSecondsSamples bufferTimeSamples;
    int64_t networkDeltaNs;
    int64_t networkDeltaSamples;
    ZazSecondsSamples networkTime;  // buffer time plus network delta
    uint8_t sync;
    uint8_t valid;  // the network delta is valid
    vel_linear_mapping_segment segment;
};

namespace Clocking {

// Fills buffer time, network delta, valid, segment and, with a sample rate,
// the sample fields of time from segment at counter time->counterTime, the
// mapping giving the counter rate. The error of the buffer-time lookup.
vel_error_t fillZazTime(ZazTime& time, const vel_linear_mapping& mapping,
                        const vel_linear_mapping_segment& segment);

}  // namespace Clocking
}  // namespace Talvern
