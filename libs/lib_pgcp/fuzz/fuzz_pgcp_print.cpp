// The PGCP debug printers on a received datagram: a message the size check
// accepts is printed whole (head, body printers, dump), as properties, a
// property query and an availability response, and with every 16-bit word
// of its body tried as the offset of an offset array. The message lies in
// an allocation of exactly its size, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pgcp/pgcp.h"
#include "libs/lib_pgcp/pgcp_print.h"

namespace {

FILE* sink() {
    static FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

void print_element(pgcp_offset_array_state* state) {
    std::fprintf(state->stream, " %02x", state->element[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        px_logto(0);
        return true;
    }();
    (void)quiet;
    FILE* out = sink();
    const uint16_t n = pgcp_verify_size(data, size);
    if (out == nullptr || n == 0) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
    std::memcpy(copy.get(), data, n);
    const auto* msg = reinterpret_cast<const pgcp_msg_head*>(copy.get());

    const pgcp_print_rules all{k_pgcp_print_contexts,
                               PGCP_PRINT_HEAD | PGCP_PRINT_BODY | PGCP_PRINT_ALWAYS_DUMP, 16, 3};
    pgcp_print(out, msg, &all, nullptr);
    pgcp_print(out, msg, nullptr, nullptr);
    pgcp_dump_data_from_to(out, msg, 4, 0, 11, 0xFFFF);
    pgcp_print_properties(out, msg, 8);
    pgcp_print_properties_query(out, msg, 8);
    pgcp_print_properties_avail(out, msg, 8);
    const pgcp_word_info words[] = {{0x8001, "Text", 0, 3, 1}, {0x8002, "Six", 6, 6, 0},
                                    {0, nullptr, 0, 0, 0}};
    const pgcp_word_list list{words, nullptr};
    pgcp_print_properties_str(out, msg, 8, &list);

    const pgcp_offset_array_printer printer{print_element, 1, 1, "Array", 0};
    for (size_t at = PGCP_HEAD_SIZE; at + 2 <= n; at += 2) {
        pgcp_offset_array_state state{};
        state.stream = out;
        state.msg = msg;
        std::memcpy(&state.offset, copy.get() + at, sizeof state.offset);
        state.width = 8;
        pgcp_print_offset_array_long(&printer, &state);
        pgcp_print_offset_array_short_array(&printer, &state);
    }
    return 0;
}
