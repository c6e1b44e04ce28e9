// Heap reads of a message alone in memory. The first four input bytes choose
// an offset and a size; the rest is the message. Whatever a read returns lies
// inside the message and after the payload's start.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_pdp/pdp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint16_t offset = static_cast<uint16_t>(data[0] << 8 | data[1]);
    uint16_t item = static_cast<uint16_t>(data[2] << 8 | data[3]);
    std::vector<uint8_t> bytes(data + 4, data + size);
    pdp_message_read_info message{};
    if (pdp_message_init_read(&message, bytes.empty() ? nullptr : bytes.data(), bytes.size()) !=
        VEL_ERR_SUCCESS) {
        return 0;
    }
    const uint8_t* end = message.head + message.length;
    const uint8_t* payload_start = message.head + 8 + message.header_block_size;
    if (const char* s = pdp_heap_read_string(&message, offset)) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
        if (p < payload_start || p + std::strlen(s) >= end) {
            std::abort();
        }
    }
    if (const uint8_t* p = pdp_heap_resolve_sized(&message, offset, item)) {
        if (p < payload_start || p + item > end) {
            std::abort();
        }
    }
    pdp_heap_array_read_info array{};
    uint16_t count = static_cast<uint16_t>(item >> 8);
    uint16_t element = static_cast<uint16_t>(item & 0xFF);
    if (pdp_read_heap_array(&message, &array, offset, count, element) == VEL_ERR_SUCCESS) {
        for (size_t i = 0; i <= array.count; ++i) {
            const uint8_t* e = pdp_read_heap_element_at_index(&array, i);
            if ((e == nullptr) != (i == array.count) || (e != nullptr && e + array.element_size > end)) {
                std::abort();
            }
        }
    }
    pdp_packet_read_response_request_id(&message);
    pdp_packet_read_response_status(&message);
    return 0;
}
