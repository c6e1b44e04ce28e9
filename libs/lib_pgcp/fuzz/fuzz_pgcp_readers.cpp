// The PGCP readers on a received datagram: the receive check, then every
// reader on the message it accepts, with every 16-bit word of the body
// tried as an offset. The message lies in an allocation of exactly its
// size, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libs/lib_pgcp/pgcp.h"
#include "libs/lib_pgcp/pgcp_msg.h"

namespace {

// Every byte read is added to this volatile, so the compiler cannot drop the reads and an access
// out of bounds really takes place.
volatile size_t g_sink;

// Feeds one offset to each resolver and reads the farthest byte that the result promises: the last
// available one, the terminator of a string, or the last byte of the requested minimum.
void readAt(const pgcp_msg_head* msg, pgcp_offset_t off) {
    size_t len = 0;
    uint16_t avail = 0;
    const uint16_t size = pgcp_size(msg);
    for (unsigned k = 0; k < 4; ++k) {
        if (const uint8_t* p = pgcp_offset_resolve_sized(msg, off, 12, size, k, 4, &avail)) {
            // The minimum of 4 makes avail at least 4 here, so the index cannot wrap.
            g_sink = g_sink + p[avail - 1];
        }
    }
    if (const char* s = pgcp_offset_resolve_str_len(msg, off, 0, &len)) {
        g_sink = g_sink + static_cast<unsigned char>(s[len]);
    }
    if (const char* s = pgcp_get_string(msg, off, 10, 0, &len)) {
        g_sink = g_sink + static_cast<unsigned char>(s[len]);
    }
    if (const uint8_t* arr = pgcp_offset_array_resolve(msg, off, 0)) {
        // The loop runs to arr[1], the count in use, which is the field that
        // pgcp_offset_array_resolve checks against the message.
        for (unsigned i = 0; i < arr[1]; ++i) {
            pgcp_offset_t inner;
            std::memcpy(&inner, arr + 2 + 2 * i, sizeof inner);
            if (const char* s = pgcp_get_string(msg, inner, 0, 0, &len)) {
                g_sink = g_sink + len + static_cast<unsigned char>(s[0]);
            }
        }
    }
    // The entry size moves the lower limit of the heap, so the same offset is tried against
    // several limits.
    for (uint16_t esize : {uint16_t{2}, PGCP_PROP_SIZE, uint16_t{7}}) {
        if (const uint8_t* p = pgcp_array_msg_buffer_get_data(msg, off, esize, 1, 2)) {
            g_sink = g_sink + p[1];
        }
        if (const char* s = pgcp_array_msg_buffer_get_string(msg, off, esize)) {
            g_sink = g_sink + static_cast<unsigned char>(s[0]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int checked = pgcp_msg_check_datagram(data, size, 0);
    if (checked <= 0) {
        return 0;
    }
    const uint16_t length = static_cast<uint16_t>(checked);
    std::vector<uint8_t> exact(data, data + length);
    const auto* msg = reinterpret_cast<const pgcp_msg_head*>(exact.data());
    if (pgcp_verify_size(msg, length) != length) {
        __builtin_trap();  // the check and the verification disagree
    }
    g_sink = g_sink + pgcp_pkt_data_size(msg) + pgcp_status_is_not_error(msg);
    const unsigned count = pgcp_array_msg_count(msg);
    for (uint16_t esize : {uint16_t{1}, uint16_t{2}, PGCP_PROP_SIZE, uint16_t{9}}) {
        g_sink = g_sink + pgcp_array_msg_size(msg, esize);
        // The index runs one past the count on purpose, so the refusal of a bad index is exercised
        // too.
        for (unsigned i = 0; i <= count; ++i) {
            if (const uint8_t* e = pgcp_array_msg_entry_at_index(msg, i, esize)) {
                g_sink = g_sink + e[esize - 1];
            }
        }
    }
    for (unsigned i = 0; i <= count; ++i) {
        if (const uint8_t* p = pgcp_array_msg_offset_at_index(msg, i, 1)) {
            g_sink = g_sink + p[0];
        }
    }
    for (uint16_t key = 0; key < 4; ++key) {
        // The keys are tried with the top bit set, and the value of a match is followed as an
        // offset.
        if (const uint8_t* e = pgcp_props_by_key(msg, static_cast<uint16_t>(key | 0x8000))) {
            readAt(msg, pgcp_prop_offset(e));
        }
        if (const uint8_t* e = pgcp_props_by_valint(msg, key)) {
            g_sink = g_sink + pgcp_prop_key(e);
        }
    }
    // The step is one byte, so words at odd positions are tried as offsets as well.
    for (size_t at = PGCP_HEAD_SIZE; at + 2 <= length; ++at) {
        pgcp_offset_t off;
        std::memcpy(&off, exact.data() + at, sizeof off);
        readAt(msg, off);
    }
    return 0;
}
