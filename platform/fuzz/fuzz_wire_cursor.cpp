// The wire cursor driven by its own input: each byte picks an operation and
// a width, so that every mix of sequential, offset and sub-span reads meets
// the end of an exactly sized block.
#include <cstdint>
#include <cstdlib>

#include "platform/vel_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vel_wire_reader r(data, size);
    vel_wire_reader ops(data, size);
    uint8_t copy[16];
    uint8_t out[24];
    vel_wire_writer w(out, sizeof out);
    while (ops.remaining() > 0) {
        const uint8_t op = ops.u8();
        const size_t arg = op >> 4;
        switch (op & 0x0f) {
            case 0: w.u8(r.u8()); break;
            case 1: w.be16(r.be16()); break;
            case 2: w.le32(r.le32()); break;
            case 3: w.be64(r.be64()); break;
            case 4: r.bytes(copy, arg); w.bytes(copy, arg); break;
            case 5: r.skip(arg); break;
            case 6: w.be32_at(arg, r.be32_at(arg * 3)); break;
            case 7: r.span_at(arg * 5, arg); break;
            case 8: {
                vel_wire_reader s = r.sub(arg);
                while (s.remaining() > 0) {
                    s.u8();
                }
                s.u8();
                break;
            }
            case 9: r.seek(arg * 7); break;
            case 10: w.zeros(arg); break;
            default: r.le64_at(arg); break;
        }
        if (r.failed() && r.u8() != 0) {
            abort();  // a failed reader returns 0 for good
        }
    }
    return 0;
}
