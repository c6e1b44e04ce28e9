// The header-extension walk over arbitrary datagrams, and an insertion into
// the same bytes: neither leaves the head, and the walk always advances.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib_pdp/pdp_packet.h"

// Runs the walk to its first error and only then tries the insertion, because that changes the
// bytes the walk has read. Inputs above 0xFFFF bytes are skipped, as the packet calls take a
// 16-bit size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) {
        return 0;
    }
    std::vector<uint8_t> packet(data, data + size);
    pdp_packet_read_info reader{};
    if (pdp_packet_init_read(&reader, packet.data(), static_cast<uint16_t>(size)) != VEL_ERR_SUCCESS) {
        return 0;
    }
    pdp_header_extension_read_info walk{};
    vel_error_t err = pdp_packet_header_extension_read_first(&reader, &walk);
    uint16_t last = 0;
    while (err == VEL_ERR_SUCCESS) {
        // Offsets must grow strictly, which bounds the loop; `last` starts at 0, so a first record
        // at offset 0 aborts too.
        if (walk.offset <= last || walk.length == 0 || walk.offset + walk.length > walk.head_length ||
            walk.head_length > size) {
            std::abort();
        }
        last = walk.offset;
        err = pdp_packet_header_extension_read_next(&walk);
    }
    uint8_t* record = nullptr;
    // The input's last byte doubles as the record length.
    uint8_t length = size > 8 ? packet[size - 1] : 8;
    if (pdp_packet_insert_hdr_extension(packet.data(), static_cast<uint16_t>(size), 0x40, length, &record) ==
        VEL_ERR_SUCCESS) {
        if (record < packet.data() + 8 || record + record[0] > packet.data() + size) {
            std::abort();
        }
    }
    return 0;
}
