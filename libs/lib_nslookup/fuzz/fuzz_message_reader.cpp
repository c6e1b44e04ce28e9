// The DNS message reader on outside bytes: the input is one received
// datagram (cut at the packet size, as the client's receive cuts it), read
// entry by entry to its end or its first malformed entry; every name read
// stays a bounded dotted name and every record's data lies in the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/lib_nslookup/px_nsmessage.h"

namespace {

volatile uint32_t g_sink;

void check_name(const char* name) {
    if (name != nullptr && strnlen(name, PX_NS_NAME_SIZE) > PX_NS_NAME_MAX) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static px_nsmessage m;
    char work[PX_NSMESSAGE_WORK_SIZE];
    px_nssupport_init_message(&m);
    px_nssupport_set_work_area(&m, work, sizeof work);
    const size_t length = size < sizeof m.packet ? size : sizeof m.packet;
    if (length > 0) {
        std::memcpy(m.packet, data, length);
    }
    if (message_parse_head(&m, length) != VEL_ERR_SUCCESS) {
        return 0;
    }
    px_nsrecord e;
    while (message_parse_next(&m, &e) == VEL_ERR_SUCCESS) {
        check_name(e.name);
        check_name(e.target);
        if (e.rdata != nullptr &&
            (e.rdata < m.packet || e.rdata + e.rdlength > m.packet + m.packet_length)) {
            std::abort();
        }
        uint32_t sum = e.ip + e.port;
        for (uint16_t i = 0; i < e.rdlength; ++i) {
            sum += e.rdata[i];
        }
        g_sink = sum;
    }
    return 0;
}
