// The message walk over arbitrary datagrams: every message it accepts lies
// inside the datagram, copies into a new packet and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_pdp/pdp_packet.h"

// Feeds each message the walk accepts to one writer that keeps growing, so reader and writer are
// checked against each other. The walk starts from offset 0, asks for the next offset after the
// current one, and stops at the first offset or message that is refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) {
        return 0;
    }
    std::vector<uint8_t> packet(data, data + size);
    pdp_packet_read_info reader{};
    if (pdp_packet_init_read(&reader, packet.data(), static_cast<uint16_t>(size)) != VEL_ERR_SUCCESS) {
        return 0;
    }
    std::vector<uint8_t> copy(size + 8);
    pdp_packet_write_info writer{};
    if (pdp_packet_init_write(&writer, copy.data(), static_cast<uint16_t>(copy.size())) !=
        VEL_ERR_SUCCESS) {
        std::abort();
    }
    uint16_t offset = 0;
    for (unsigned steps = 0; steps < 0x4000; ++steps) {
        uint16_t next = 0;
        if (pdp_packet_next_message_offset(&reader, &next, offset) != VEL_ERR_SUCCESS) {
            break;
        }
        if (next <= offset) {
            std::abort();  // a walk that does not advance never ends
        }
        pdp_message_read_info message{};
        if (pdp_packet_read_message(&reader, &message, next) != VEL_ERR_SUCCESS) {
            break;
        }
        if (message.offset + message.length > size) {
            std::abort();
        }
        pdp_packet_read_response_request_id(&message);
        pdp_packet_read_response_status(&message);
        // A refused copy is tolerated; only one reported as added must read back.
        if (pdp_packet_write_add_message(&writer, &message) == VEL_ERR_SUCCESS) {
            pdp_packet_read_info back{};
            pdp_message_read_info again{};
            // The new message is the last in the packet, so it starts at `used` minus its length:
            // with 40 bytes used and a length of 16, at 24.
            if (pdp_packet_init_read(&back, writer.buffer, writer.used) != VEL_ERR_SUCCESS ||
                pdp_packet_read_message(&back, &again, static_cast<uint16_t>(writer.used - message.length)) !=
                    VEL_ERR_SUCCESS ||
                again.length != message.length || again.opcode != message.opcode) {
                std::abort();
            }
        }
        offset = next;
    }
    pdp_message_read_info first{};
    pdp_packet_read_info again{};
    // The result is ignored: this only runs the combined call on the same bytes.
    pdp_packet_init_read_first_message(&again, &first, packet.data(), static_cast<uint16_t>(size));
    return 0;
}
