// The system's Ethernet report as the platform hands it over: any text,
// against a few interface names. Whatever it holds, the interval is one of
// the two the engine knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vek_manager/ethernet_report/ethernet_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"en0", "eth0", ""}) {
        const uint32_t us = Vek::Ethernet::threadIntervalFromEthernetReport(text, name);
        if (us != Vek::Ethernet::kDefaultThreadIntervalUs &&
            us != Vek::Ethernet::kFastThreadIntervalUs) {
            std::abort();
        }
    }
    return 0;
}
