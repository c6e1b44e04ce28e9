// Fuzz target: one datagram on the clock port, taken as a timestamp mapping
// by one clock and as a CLKMAP linear mapping by another, and then the time
// read from each at a few counter values: before, inside and far beyond what
// the datagram may have mapped. Each clock's mappings carry over from input
// to input, as the engine's do.
#include <cstdint>
#include <cstring>

#include "talvern/clocking/zaz_clock.h"

namespace {

struct Target {
    Talvern::ZazMappingsClock timestamp{
        nullptr, Talvern::makeZazMappingsClockConfig(Talvern::kZazMappingKindTimestamp, false, 0)};
    Talvern::ZazMappingsClock linear{
        nullptr, Talvern::makeZazMappingsClockConfig(Talvern::kZazMappingKindLinear, false, 0)};
    vel_sockaddr from{};
    Target() { vel_sockaddr_init_loopback(&from, VEL_AF_INET, 4000); }
};

void read_times(Talvern::ZazMappingsClock& clock, uint64_t probe) {
    const uint64_t counters[] = {0, 1, probe, probe + 1000000000ULL, UINT64_MAX / 2, UINT64_MAX};
    for (uint64_t counter : counters) {
        for (uint32_t rate : {0u, 48000u}) {
            Talvern::ZazTime t{};
            t.sampleRate = rate;
            t.counterTime = counter;  // 0: the counter now
            clock.getTime(t, -1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    target.timestamp.handleDatagram__control(data, size, target.from);
    target.linear.handleDatagram__control(data, size, target.from);
    // A counter value near the first segment's start, when the input has one.
    uint64_t probe = 0;
    if (size >= 48) {
        std::memcpy(&probe, data + 40, sizeof probe);
    }
    read_times(target.timestamp, probe);
    read_times(target.linear, probe);
    return 0;
}
