// The reader of a link dump's datagrams on arbitrary bytes: bytes 0-3 pick
// the sequence number it expects, the rest is the datagram. It appends at
// most one link per 32 bytes (the smallest link message) and never reads
// past the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "talvern/management/if_counters_linux.h"

using namespace Talvern::Management;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t sequence = 0;
    std::memcpy(&sequence, data, sizeof sequence);
    // A copy of exactly the datagram's length, so that the sanitizers see
    // any read past it.
    std::vector<uint8_t> datagram(data + 4, data + size);
    std::vector<IfCounters> out;
    int kernelError = 0;
    IfCountersLinux::readDumpDatagram(datagram.data(), datagram.size(), sequence, 0x1234, out,
                                      &kernelError);
    if (out.size() > datagram.size() / 32) {
        std::abort();
    }
    return 0;
}
