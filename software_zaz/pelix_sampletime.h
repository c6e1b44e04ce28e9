// Network time as the packet engine counts it: seconds and samples within the
// second. A plain value; safe on any thread.
#pragma once

#include <cstdint>

struct pelix_sampletime {
    uint32_t seconds;
    uint32_t samples;
};
