// Fuzz target: a shared segment as the process at the other end may have
// written it, through the checked reader (layout, time reset, ticks). The
// bytes sit in an allocation of exactly their size, so that a read past the
// mapping shows; a layout the reader accepts must lie inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "talvern/buffers/talvern_buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A mapping starts on a page: the reader may take the header as aligned.
    std::unique_ptr<uint8_t[]> segment(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        std::memcpy(segment.get(), data, size);
    }
    Talvern::SegmentStatus status{};
    if (Talvern::readSegmentStatus(segment.get(), size, &status) == VEL_ERR_SUCCESS) {
        const Talvern::SegmentLayout& l = status.layout;
        const uint64_t rings = uint64_t{l.txChannelsLaidOut} + l.rxChannelsLaidOut;
        if (l.totalSize > size || l.txAreaOffset + rings * l.ringBytes > l.totalSize ||
            l.txChannelsInUse > l.txChannelsLaidOut || l.rxChannelsInUse > l.rxChannelsLaidOut) {
            abort();  // accepted a layout that does not fit the mapping
        }
    }
    return 0;
}
