/*
 * Implements small helpers over the C library: random numbers, bounded text building, table
 * lookups, wide-character conversion and UUID text. Apart from the seeded flag that the two random
 * functions share, the functions work on what the caller passes and keep no state between calls.
 * The bounded copies cut the text to fit and return the length it would have needed, so a result
 * not below the buffer's size tells the caller of a cut. Table lookups scan rows up to the one
 * with null text. The UUID functions turn 16 bytes into hex text and back, most significant half
 * of a byte first.
 */
#include "platform/vel_util.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <strings.h>

#include "platform/vel_platform_linux.h"

namespace {
std::atomic<bool> g_random_seeded{false};
}

// Calling this again reseeds the generator and so starts a new sequence. The flag is stored after
// srandom, with release order, so a thread that reads it as true also sees the seeding as done.
void vel_random32_init() {
    srandom(vel_linux_random_seed());
    g_random_seeded.store(true, std::memory_order_release);
}

uint32_t vel_random32() {
    if (!g_random_seeded.load(std::memory_order_acquire)) {
        vel_random32_init();
    }
    return static_cast<uint32_t>(random());
}

void* vel_memdup(const void* source, size_t size) {
    // A size of 0 still allocates one byte, so null can mean just one thing, that memory ran out.
    void* copy = std::malloc(size != 0 ? size : 1);
    if (copy != nullptr && size != 0) {
        std::memcpy(copy, source, size);
    }
    return copy;
}

const char* vel_basename(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* slash = std::strrchr(path, '/');
    // The result points into path and lives as long as it does. "/usr/lib" gives "lib", and a
    // trailing slash, as in "/usr/", gives an empty text.
    return slash != nullptr ? slash + 1 : path;
}

vel_error_t vel_pid_get(pid_t* out) {
    if (out != nullptr) {
        *out = getpid();
    }
    return VEL_ERR_SUCCESS;
}

size_t vel_strlcpy(char* dst, const char* src, size_t size) {
    size_t len = std::strlen(src);
    if (size > 0) {
        // One byte is kept for the terminator. With "hello" and size 4, n is 3, dst becomes "hel"
        // and 5 is returned.
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t vel_strl_concatv(char* dst, size_t size, va_list args) {
    // With size 0 dst is not touched, so it may be null; the call just measures the texts of the
    // list.
    if (size == 0) {
        size_t total = 0;
        for (const char* s = va_arg(args, const char*); s != nullptr;
             s = va_arg(args, const char*)) {
            total += std::strlen(s);
        }
        return total;
    }
    if (dst == nullptr) {
        return 0;
    }
    // dst must already hold a terminated text within size bytes. Without a terminator there is no
    // place to append at, so the call returns 0 and changes nothing.
    const void* end = std::memchr(dst, '\0', size);
    if (end == nullptr) {
        return 0;
    }
    size_t used = static_cast<size_t>(static_cast<const char*>(end) - dst);
    size_t total = used;
    for (const char* s = va_arg(args, const char*); s != nullptr; s = va_arg(args, const char*)) {
        size_t len = std::strlen(s);
        // used is what dst holds, total what it would hold with room enough. With "abc" in 8
        // bytes, appending "def" and "ghi" leaves "abcdefg" (used 7) and returns 9.
        if (used < size - 1) {
            size_t n = len < size - 1 - used ? len : size - 1 - used;
            std::memcpy(dst + used, s, n);
            used += n;
            dst[used] = '\0';
        }
        total += len;
    }
    return total;
}

size_t vel_strl_concat(char* dst, size_t size, ...) {
    va_list args;
    va_start(args, size);
    size_t r = vel_strl_concatv(dst, size, args);
    va_end(args);
    return r;
}

// The first matching row wins. 0 also stands for "not found", so a row whose value is 0 looks the
// same to the caller as a missing one.
int32_t vel_string_table_get_value_for_string_cs(const vel_string_table* table, const char* text) {
    if (table == nullptr || text == nullptr) {
        return 0;
    }
    for (const vel_string_table* row = table; row->text != nullptr; ++row) {
        if (std::strcmp(row->text, text) == 0) {
            return row->value;
        }
    }
    return 0;
}

int32_t vel_string_table_get_value_for_string_ci(const vel_string_table* table, const char* text) {
    if (table == nullptr || text == nullptr) {
        return 0;
    }
    for (const vel_string_table* row = table; row->text != nullptr; ++row) {
        if (strcasecmp(row->text, text) == 0) {
            return row->value;
        }
    }
    return 0;
}

const char* vel_string_table_get_string_for_value(const vel_string_table* table, int32_t value) {
    if (table == nullptr) {
        return nullptr;
    }
    for (const vel_string_table* row = table; row->text != nullptr; ++row) {
        if (row->value == value) {
            return row->text;
        }
    }
    return nullptr;
}

size_t vel_wcslcpy_from_str(wchar_t* dst, const char* src, size_t count) {
    if (count == 0 || dst == nullptr || src == nullptr) {
        return 0;
    }
    std::mbstate_t state{};
    const char* p = src;
    size_t remaining = std::strlen(src);
    size_t converted = 0;
    while (remaining > 0) {
        wchar_t wc = 0;
        size_t n = std::mbrtowc(&wc, p, remaining, &state);
        // Bytes that are invalid (-1) or cut off in mid-character (-2) in the locale's encoding
        // end the copy; the characters decoded before them stay, terminated.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            dst[converted < count ? converted : count - 1] = L'\0';
            return converted;
        }
        if (converted == count - 1) {
            // Full: terminate and report the whole text's length in characters.
            dst[count - 1] = L'\0';
            // The character at p was decoded but not stored, so the count goes on from converted
            // and decodes it again. "hello" with count 4 stores "hel" and returns 3 + 2 = 5.
            size_t total = converted;
            while (remaining > 0) {
                size_t m = std::mbrtowc(&wc, p, remaining, &state);
                if (m == static_cast<size_t>(-1) || m == static_cast<size_t>(-2) || m == 0) {
                    break;
                }
                ++total;
                p += m;
                remaining -= m;
            }
            return total;
        }
        dst[converted++] = wc;
        p += n;
        remaining -= n;
    }
    dst[converted] = L'\0';
    return converted;
}

size_t vel_strlcpy_from_wchar(char* dst, const wchar_t* src, size_t size) {
    if (size == 0 || dst == nullptr || src == nullptr) {
        return 0;
    }
    std::mbstate_t state{};
    size_t written = 0;
    size_t needed = 0;
    bool cut = false;
    for (const wchar_t* w = src; *w != L'\0'; ++w) {
        char mb[MB_LEN_MAX];
        size_t n = std::wcrtomb(mb, *w, &state);
        if (n == static_cast<size_t>(-1)) {
            break;
        }
        needed += n;
        // A character goes in whole or not at all, and after the first that does not fit none is
        // copied, so the result is a true prefix. In UTF-8, "ab€c" with size 4 stores "ab" and
        // returns 6.
        if (!cut && written + n < size) {
            std::memcpy(dst + written, mb, n);
            written += n;
        } else {
            cut = true;
        }
    }
    dst[written] = '\0';
    return cut ? needed : written;
}

void vel_wchar_print_to_ascii_or_hex(const wchar_t* src, char* dst, size_t size) {
    if (dst == nullptr || size == 0) {
        return;
    }
    dst[0] = '\0';
    if (src == nullptr || *src == L'\0') {
        return;
    }
    bool ascii = true;
    for (const wchar_t* w = src; *w != L'\0'; ++w) {
        // The cast makes a negative wchar_t a large number, so it counts as non-ASCII too.
        if (static_cast<uint32_t>(*w) >= 128) {
            ascii = false;
            break;
        }
    }
    size_t used = 0;
    if (ascii) {
        for (const wchar_t* w = src; *w != L'\0' && used < size - 1; ++w) {
            dst[used++] = static_cast<char>(*w);
        }
        dst[used] = '\0';
        return;
    }
    for (const wchar_t* w = src; *w != L'\0'; ++w) {
        char item[16];
        int n = std::snprintf(item, sizeof item, w == src ? "%04x" : " %04x",
                              static_cast<unsigned>(*w));
        if (n <= 0) {
            break;
        }
        size_t len = static_cast<size_t>(n);
        // The last item is cut to the room left. The characters 0x41 and 0xe9 give "0041 00e9",
        // and with size 8 just "0041 00".
        if (used + len > size - 1) {
            len = size - 1 - used;
        }
        std::memcpy(dst + used, item, len);
        used += len;
        if (used >= size - 1) {
            break;
        }
    }
    dst[used] = '\0';
}

int vel_uuid_cmp(const vel_uuid* a, const vel_uuid* b) {
    int r = std::memcmp(a->bytes, b->bytes, sizeof a->bytes);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

char* vel_uuid_to_string(const vel_uuid* uuid, char* buf) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        buf[2 * i] = kHex[uuid->bytes[i] >> 4];
        buf[2 * i + 1] = kHex[uuid->bytes[i] & 0xf];
    }
    buf[32] = '\0';
    return buf;
}

char* vel_uuid_to_canonical_string(const vel_uuid* uuid, char* buf) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* p = buf;
    // Dashes stand before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits: 32
    // digits, 4 dashes and the terminator fill the 37 bytes buf must have.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *p++ = '-';
        }
        *p++ = kHex[uuid->bytes[i] >> 4];
        *p++ = kHex[uuid->bytes[i] & 0xf];
    }
    *p = '\0';
    return buf;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

// Digits of either case are accepted. The bytes are written as they are decoded, so after
// VEL_ERR_INVALIDDATA out may hold the first part of the text; use it on success alone.
vel_error_t vel_uuid_from_canonical_string(const char* text, vel_uuid* out) {
    if (text == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const char* p = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (*p != '-') {
                return VEL_ERR_INVALIDDATA;
            }
            ++p;
        }
        // The terminator is not a hex digit, so a short text stops here without reading past it.
        int hi = hex_value(p[0]);
        if (hi < 0) {
            return VEL_ERR_INVALIDDATA;
        }
        // p[1] is read once p[0] has proved to be a digit and so not the terminator. "a3" gives 10
        // << 4 | 3 = 163.
        int lo = hex_value(p[1]);
        if (lo < 0) {
            return VEL_ERR_INVALIDDATA;
        }
        out->bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
    return VEL_ERR_SUCCESS;
}

bool vel_uuid_is_zero(const vel_uuid* uuid) {
    for (uint8_t b : uuid->bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}
