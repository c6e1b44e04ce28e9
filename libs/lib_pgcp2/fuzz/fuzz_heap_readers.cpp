// Every heap reader at every even offset of a body (and a little past it):
// the input is the body of a received message.
#include <cstdint>

#include "libs/lib_pgcp2/pgcp2_heap.h"
#include "test_support/pgcp2/ts_pgcp2_fuzz.h"

// Calls each reader with the offset as given, good or bad. Most results are ignored because a
// refused read is a normal outcome here; only the two descriptor getters are checked, since their
// elements can be walked only after a success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pgcp2_fuzz::PoisonedBody body(data, size);
    const pgcp2_message* m = body.message();
    for (uint32_t offset = 0; offset <= body.body_size() + 8u; offset += 2) {
        auto at = static_cast<uint16_t>(offset);
        uint16_t shorts[16];
        uint32_t longs[16];
        uint16_t count = 16;
        pgcp2_heap_read_array16(m, at, &count, shorts);
        // The count goes in as the capacity and may come back changed by the call above, so it is
        // set to 16 again to give this reader the full room of longs.
        count = 16;
        pgcp2_heap_read_array32(m, at, &count, longs);
        pgcp2_const_array16_desc a16{};
        if (pgcp2_heap_get_array16(m, at, &a16) == VEL_ERR_SUCCESS) {
            for (uint16_t i = 0; i < a16.count; ++i) {
                pgcp2_array16_get(&a16, i);
            }
        }
        pgcp2_const_array32_desc a32{};
        if (pgcp2_heap_get_array32(m, at, &a32) == VEL_ERR_SUCCESS) {
            for (uint16_t i = 0; i < a32.count; ++i) {
                pgcp2_array32_get(&a32, i);
            }
        }
        uint32_t value = 0;
        pgcp2_heap_read_uint32(m, at, &value);
        char text[32];
        size_t capacity = sizeof text;
        pgcp2_heap_read_str(m, at, text, &capacity);
        wchar_t wide[64];
        // Counted in wide characters, not bytes: 64 is the element count of wide, whereas sizeof
        // would overstate the room.
        capacity = 64;
        pgcp2_heap_read_wcs32(m, at, wide, &capacity);
        uint8_t raw[64];
        pgcp2_heap_read_fixed_raw(m, at, 6, raw);
        uint16_t length = sizeof raw;
        pgcp2_heap_read_sized_raw(m, at, &length, raw);
        vel_sockaddr address{};
        pgcp2_heap_read_sockaddr(m, at, &address);
    }
    return 0;
}
