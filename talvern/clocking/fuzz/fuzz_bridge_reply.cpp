// Fuzz target: one datagram from the clock bridge's sample rate server,
// through the reply decoder.
#include <cstdint>

#include "talvern/clocking/zaz_clock_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t sequence = 0;
    uint16_t status = 0;
    Talvern::Clocking::decodeSampleRateReply(data, size, &sequence, &status);
    return 0;
}
