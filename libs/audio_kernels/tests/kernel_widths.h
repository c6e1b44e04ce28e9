// What the converter tests share.
#pragma once

#include <cstdint>

// Bytes one sample of a converter record's side occupies.
inline uint32_t width_of(uint32_t encoding) {
    switch (encoding) {
        case 16:
            return 2;
        case 24:
            return 3;
        default:
            return 4;  // 32, float, custom32
    }
}
