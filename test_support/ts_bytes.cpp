/*
 * Turns hand-written hex text, characters and integers into byte vectors. The three hex() forms
 * share append_hex, which carries an unpaired digit from one piece of text to the next, and
 * finish, which fails the test if one is left over. The big-endian helpers share store_all.
 */
#include "test_support/ts_bytes.h"

#include <gtest/gtest.h>

#include "libs/lib_pelix/px_text.h"
#include "platform/vel_wire.h"

namespace vek_test {

namespace {

template <typename T>
Bytes store_all(std::initializer_list<T> words, void (*store)(uint8_t*, T)) {
    // Sized in full beforehand, since store writes through a raw pointer: two 16-bit words give
    // four bytes, and p moves on by two each time.
    Bytes out(sizeof(T) * words.size());
    uint8_t* p = out.data();
    for (T w : words) {
        store(p, w);
        p += sizeof(T);
    }
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Appends the bytes of text to out; a character that is neither a digit, a
// blank nor in a comment fails the test.
void append_hex(std::string_view text, Bytes* out, int* high) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const size_t end = text.find('\n', i);
            if (end == std::string_view::npos) {
                return;
            }
            // Leaves i on the newline, and the loop's ++i steps past it.
            i = end;
            continue;
        }
        if (is_blank(c)) {
            continue;
        }
        const int v = px_hexchar_to_value(c);
        if (v < 0) {
            ADD_FAILURE() << "hex fixture holds '" << c << "' at " << i << ": \"" << text << "\"";
            // Going on after a stray character lets one run report every one of them.
            continue;
        }
        // A negative high means that no digit is waiting. For "0A" the 0 is kept first, then 0 <<
        // 4 | 10 gives 0x0A.
        if (*high < 0) {
            *high = v;
        } else {
            out->push_back(static_cast<uint8_t>(*high << 4 | v));
            *high = -1;
        }
    }
}

Bytes finish(Bytes out, int high) {
    EXPECT_LT(high, 0) << "odd number of hex digits in fixture";
    return out;
}

}  // namespace

Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    append_hex(text, &out, &high);
    return finish(std::move(out), high);
}

Bytes hex(std::initializer_list<std::string_view> lines) {
    Bytes out;
    // Kept outside the loop, so a pair may be split over two lines: {"0", "1"} gives the byte 01.
    int high = -1;
    for (std::string_view line : lines) {
        append_hex(line, &out, &high);
    }
    return finish(std::move(out), high);
}

Bytes hex(const std::vector<std::string>& lines) {
    Bytes out;
    int high = -1;
    for (const std::string& line : lines) {
        append_hex(line, &out, &high);
    }
    return finish(std::move(out), high);
}

std::string hex_zeros(size_t n) {
    return std::string(2 * n, '0');
}

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes be16(std::initializer_list<uint16_t> words) {
    return store_all(words, vel_store_be16);
}

Bytes be32(std::initializer_list<uint32_t> words) {
    return store_all(words, vel_store_be32);
}

}  // namespace vek_test
