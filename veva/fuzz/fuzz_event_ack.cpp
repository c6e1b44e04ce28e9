// The event client's acknowledgement check on arbitrary datagrams, for the
// in-flight sequence the datagram itself names (so that a matching one is
// found) and for another one.
#include <cstdint>

#include "veva/zaz_veva_event_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t status = 0;
    const uint16_t named = size >= 6 ? static_cast<uint16_t>((data[4] << 8) | data[5]) : 1;
    if (zaz_veva_event_client_read_ack(data, size, named, &status) && size < 10) {
        __builtin_trap();  // an acknowledgement shorter than a head
    }
    zaz_veva_event_client_read_ack(data, size, static_cast<uint16_t>(named + 1), &status);
    zaz_veva_event_client_read_ack(data, size, 0, &status);
    return 0;
}
