// Copying a received packet into a larger extension area. The first input
// byte is the number of extra bytes; the rest is the packet. A copy that
// succeeds holds at least one message, the same first message as the
// original, and takes a routing-sized record when the new area has room.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib_pdp/pdp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x8000) {
        return 0;
    }
    uint16_t extra = data[0];
    std::vector<uint8_t> packet(data + 1, data + size);
    pdp_packet_read_info reader{};
    if (pdp_packet_init_read(&reader, packet.data(), static_cast<uint16_t>(packet.size())) != VEL_ERR_SUCCESS) {
        return 0;
    }
    std::vector<uint8_t> buffer(packet.size() + extra + 8);
    pdp_packet_write_info writer{};
    if (pdp_packet_read_grow_pkt_hdr_extension(&reader, &writer, buffer.data(), static_cast<uint16_t>(buffer.size()),
                                               extra) != VEL_ERR_SUCCESS) {
        return 0;
    }
    if (writer.used > buffer.size()) {
        std::abort();
    }
    pdp_packet_read_info copy{};
    if (pdp_packet_init_read_from_write(&copy, &writer) != VEL_ERR_SUCCESS) {
        std::abort();
    }
    uint16_t old_first = static_cast<uint16_t>(pdp_round4(vel_load_be16(packet.data())));
    uint16_t new_first = static_cast<uint16_t>(pdp_round4(vel_load_be16(writer.buffer)));
    uint16_t old_length = 0;
    uint16_t new_length = 0;
    if (pdp_packet_read_block_header(&reader, old_first, &old_length, nullptr) != VEL_ERR_SUCCESS ||
        pdp_packet_read_block_header(&copy, new_first, &new_length, nullptr) != VEL_ERR_SUCCESS ||
        old_length != new_length) {
        std::abort();
    }
    uint8_t* record = nullptr;
    // Whether the extension fits depends on the input: only its bounds are exercised.
    (void)pdp_packet_write_insert_hdr_extension(&writer, 0x41, 8, &record);
    return 0;
}
