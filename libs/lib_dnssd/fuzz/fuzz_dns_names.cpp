// The DNS name conversions and the TXT dump on outside bytes: the input as
// wire-form name and TXT data, and (up to its first NUL) as dotted text to
// append, compare and match as a suffix.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "libs/lib_dnssd/px_dns_rdata.h"

namespace {

volatile int g_sink;

FILE* null_stream() {
    static FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int length = static_cast<int>(size > 4096 ? 4096 : size);
    for (int max : {0, 8, 63, 255, 1009}) {
        std::string text(static_cast<size_t>(max) + 1, '\0');
        g_sink = px_dns_rdata_to_name(data, length, text.data(), max);
    }
    if (FILE* stream = null_stream()) {
        g_sink = px_dnsutil_rdata_dump_txt_to(stream, data, length);
    }

    const char* chars = reinterpret_cast<const char*>(data);
    const std::string name = size == 0 ? std::string() : std::string(chars, strnlen(chars, size));
    const size_t half = name.size() / 2;
    const std::string a = name.substr(0, half);
    const std::string b = name.substr(half);
    uint8_t wire[64] = {0};
    g_sink = px_dnsutil_rdata_add_labels(wire, sizeof wire, name.c_str());
    uint8_t big[300] = {0};
    g_sink = px_dnsutil_rdata_add_labels(big, sizeof big, name.c_str());
    g_sink = px_dns_names_cmp(a.c_str(), b.c_str());
    g_sink = px_dns_labels_cmp(a.c_str(), b.c_str(), 2);
    g_sink = px_dns_name_first_label_len(name.c_str());
    g_sink = px_cmp_dns_suffix(a.c_str(), b.c_str());
    g_sink = px_cmp_dns_suffix(name.c_str(), "local");
    g_sink = static_cast<int>(px_count_dots(name.c_str()));
    char reverse[PX_DNS_REVERSE_NAME_SIZE];
    if (size >= 5) {
        g_sink = px_format_reverse_addr_in(data, static_cast<int8_t>(data[4]), reverse) != nullptr;
    }
    return 0;
}
