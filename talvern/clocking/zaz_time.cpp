#include "talvern/clocking/zaz_time.h"

namespace Talvern::Clocking {

namespace {
constexpr int64_t kNs = 1000000000;
}

vel_error_t fillZazTime(ZazTime& time, const vel_linear_mapping& mapping,
                        const vel_linear_mapping_segment& segment) {
    const vel_union64 counter = vel_union64_from_u64(time.counterTime);
    vel_ntime buffer{};
    const vel_error_t err =
        vel_linear_mapping_segment_get_buffer_ntime(&mapping, &segment, &counter, &buffer);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    time.segment = segment;
    time.networkDeltaNs = segment.network_delta_ns;
    time.bufferTime = {static_cast<uint32_t>(buffer.seconds), buffer.nanoseconds};
    time.valid = (segment.flags & VEL_LINEAR_MAPPING_FLAG_DELTA_VALID) != 0 ? 1 : 0;

    const uint64_t r = time.sampleRate;
    if (r == 0) {
        return VEL_ERR_SUCCESS;
    }
    // nanoseconds < 10^9, so the samples stay below one second's worth.
    time.bufferTimeSamples = {time.bufferTime.seconds,
                              static_cast<uint32_t>(time.bufferTime.nanoseconds * r / kNs)};
    if (time.valid == 0) {
        return VEL_ERR_SUCCESS;
    }
    const int64_t delta = segment.network_delta_ns;
    // In 128 bits: whole seconds of a 64-bit delta times a 32-bit rate can
    // leave 64 bits; such a delta saturates.
    const __int128 wide =
        static_cast<__int128>(delta % kNs) * r / kNs + static_cast<__int128>(delta / kNs) * r;
    const int64_t deltaSamples = wide > INT64_MAX   ? INT64_MAX
                                 : wide < INT64_MIN ? INT64_MIN
                                                    : static_cast<int64_t>(wide);
    time.networkDeltaSamples = deltaSamples;
    const __int128 total = static_cast<__int128>(time.bufferTimeSamples.seconds) * r +
                           time.bufferTimeSamples.samples + wide;
    if (total < 0) {
        // Before the counter's origin there is no network time to give.
        time.networkTime = time.bufferTimeSamples;
        return VEL_ERR_SUCCESS;
    }
    time.networkTime = {static_cast<uint32_t>(static_cast<uint64_t>(total / r)),
                        static_cast<uint32_t>(static_cast<uint64_t>(total % r))};
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern::Clocking
