// The bundle readers on arbitrary datagrams: byte 0 picks the limits read
// against, bit 0 of byte 1 the direction, the rest is the datagram. Every
// word of the slot list a reader accepts lies inside the datagram, and what
// it accepts writes back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "veva/wire/zaz_veva.h"

namespace {

const zaz_limits kLimits[] = {
    {2, 8, 20, 4, 4, 8, 8, 0},     // two words per receive set
    {1, 64, 64, 8, 8, 64, 64, 0},  // four words, many slots
    {2, 0, 0, 0, 0, 0, 0, 0},      // no channels, no slots
    {1, 2, 1, 1, 1, 1, 1, 0},      // one of everything
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const zaz_limits& limits = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
    const bool receive = (data[1] & 1) != 0;
    zaz_veva_packet in{const_cast<uint8_t*>(data + 2), size - 2};
    zaz_veva_bundle b{};
    vel_error_t err = receive ? zaz_veva_read_rxbundle(&in, &limits, &b)
                              : zaz_veva_read_txbundle(&in, &limits, &b);
    if (err != VEL_ERR_SUCCESS) {
        return 0;
    }
    std::vector<uint16_t> words;
    for (uint32_t i = 0; i < b.slots.count; ++i) {
        for (uint32_t w = 0; w < b.slots.words; ++w) {
            words.push_back(zaz_veva_slot_word(&b.slots, i, w));
        }
    }
    if (!b.slots.list.ok()) {
        std::abort();
    }
    std::vector<uint8_t> out(ZAZ_VEVA_MAX_PACKET, 0);
    zaz_veva_packet p{out.data(), out.size()};
    vel_wire_writer slots;
    err = receive ? zaz_veva_write_rxbundle(&p, &b, b.slots.count, b.slots.words, &slots)
                  : zaz_veva_write_txbundle(&p, &b, b.slots.count, &slots);
    if (err == VEL_ERR_SUCCESS) {
        for (uint16_t word : words) {
            slots.be16(word);
        }
        if (!slots.ok() || slots.remaining() != 0) {
            std::abort();
        }
    }
    return 0;
}
