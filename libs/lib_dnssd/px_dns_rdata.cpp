/*
 * Converts DNS names between wire form (labels behind a length byte, closed by a zero byte) and
 * dotted text, and compares, measures and builds such text. Wire bytes are read and written
 * through the bounds-checked vel_wire reader and writer. The two compare functions share one
 * tokenizer that resolves backslash escapes, while the suffix match works on the raw text and asks
 * whether a dot is escaped. Nothing is kept between calls; results go to buffers of the caller,
 * and failures come back as codes or null.
 */
#include "libs/lib_dnssd/px_dns_rdata.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "libs/lib_dnssd/px_dnssd_api.h"
#include "platform/vel_wire.h"

namespace {

// One step through a dotted name: a character of a label (escapes
// resolved), a separator, or the end. A backslash with nothing after it
// ends the name.
struct NameToken {
    enum Kind { END, SEPARATOR, CHAR } kind;
    char c;
};

// Moves p past what it consumed, but leaves it on the final NUL, so a name that has ended keeps
// yielding END while the other is still read.
NameToken next_token(const char*& p) {
    if (*p == '\0') {
        return {NameToken::END, 0};
    }
    if (*p == '\\') {
        if (p[1] == '\0') {
            ++p;
            return {NameToken::END, 0};
        }
        // The escaped character comes back as CHAR, so a dot written "\." stays inside its label
        // and does not separate.
        const char c = p[1];
        p += 2;
        return {NameToken::CHAR, c};
    }
    if (*p == '.') {
        ++p;
        return {NameToken::SEPARATOR, 0};
    }
    return {NameToken::CHAR, *p++};
}

// Compares label by label until both names end or `labels` labels have
// matched.
int compare_labels(const char* a, const char* b, unsigned labels) {
    // 2 means identical, 1 equal but for letter case, 0 different. Once lowered to 1 it is not
    // raised again.
    int result = 2;
    unsigned matched = 0;
    for (;;) {
        const NameToken ta = next_token(a);
        const NameToken tb = next_token(b);
        if (ta.kind == NameToken::END && tb.kind == NameToken::END) {
            return result;
        }
        const bool a_ends_label = ta.kind != NameToken::CHAR;
        const bool b_ends_label = tb.kind != NameToken::CHAR;
        if (a_ends_label && b_ends_label) {
            // The count is tested before the kinds, so with a limit of 1 "a" matches "a.b": the
            // label asked for is complete on both sides.
            if (++matched >= labels) {
                return result;
            }
            if (ta.kind != tb.kind) {
                return 0;  // one name ends where the other goes on
            }
            continue;
        }
        if (a_ends_label || b_ends_label) {
            return 0;
        }
        if (ta.c != tb.c) {
            // tolower is undefined for negative values other than EOF, hence the casts for bytes
            // above 127.
            if (std::tolower(static_cast<unsigned char>(ta.c)) !=
                std::tolower(static_cast<unsigned char>(tb.c))) {
                return 0;
            }
            result = 1;
        }
    }
}

// The character at i is escaped: an odd number of backslashes before it.
bool is_escaped(const char* text, size_t i) {
    // Parity decides: in "a\\." the two backslashes form one escaped backslash, and the dot after
    // them is a real separator.
    size_t n = 0;
    while (i > n && text[i - n - 1] == '\\') {
        ++n;
    }
    return (n & 1) != 0;
}

bool ends_with_unescaped_dot(const char* text, size_t len) {
    return len > 0 && text[len - 1] == '.' && !is_escaped(text, len - 1);
}

}  // namespace

const char* px_dns_rdata_error_string(int code) {
    switch (code) {
        case PX_DNS_RDATA_ERR_INVALID:
            return "name or name length is invalid";
        case PX_DNS_RDATA_ERR_POINTER:
            return "name contains pointer";
        case PX_DNS_RDATA_ERR_TOO_LONG:
            return "name too long";
        case PX_DNS_RDATA_ERR_FORMAT:
            return "bad format";
        default:
            return "unknown error code";
    }
}

// Returns the length of the text without its NUL. max does not count the NUL either, so text needs
// max + 1 bytes. The bytes 3 "vek" 5 "local" 0 give "vek.local." and 10. After an error, text
// holds the labels converted so far, terminated.
int px_dns_rdata_to_name(const void* data, int length, char* text, int max) {
    if (text == nullptr || max < 0) {
        return PX_DNS_RDATA_ERR_INVALID;
    }
    text[0] = '\0';
    if (length <= 0) {
        return 0;
    }
    vel_wire_reader r(data, static_cast<size_t>(length));
    int out = 0;
    while (r.remaining() > 0) {
        const uint8_t n = r.u8();
        if (n == 0) {
            break;
        }
        // A compression pointer has the top two bits of this byte set, so it is refused here and
        // not taken for a length.
        if (n > PX_DNS_MAX_LABEL) {
            return PX_DNS_RDATA_ERR_POINTER;
        }
        const uint8_t* label = r.span(n);
        if (label == nullptr) {
            return PX_DNS_RDATA_ERR_FORMAT;
        }
        if (out + n + 1 > max) {
            return PX_DNS_RDATA_ERR_TOO_LONG;
        }
        std::memcpy(text + out, label, n);
        out += n;
        text[out++] = '.';
        text[out] = '\0';
    }
    return out;
}

// Appends the labels of name to the wire-form name already in buffer, which must at least hold the
// zero byte of an empty name. Returns the offset of the new terminator: "local" added to an empty
// name gives 6. Labels added before an error stay in place.
int px_dnsutil_rdata_add_labels(uint8_t* buffer, size_t size, const char* name) {
    if (name == nullptr) {
        return PX_DNS_RDATA_ERR_INVALID;
    }
    vel_wire_reader existing(buffer, size);
    size_t end = 0;
    for (;;) {
        const uint8_t n = existing.u8_at(end);
        if (existing.failed() || n > PX_DNS_MAX_LABEL) {
            return PX_DNS_RDATA_ERR_FORMAT;
        }
        if (n == 0) {
            break;
        }
        end += 1u + n;
    }
    vel_wire_writer w(buffer, size);
    const char* p = name;
    for (;;) {
        uint8_t label[PX_DNS_MAX_LABEL];
        size_t len = 0;
        while (*p != '\0' && *p != '.') {
            char c = *p;
            if (c == '\\') {
                if (p[1] == '\0') {
                    return PX_DNS_RDATA_ERR_INVALID;
                }
                c = p[1];
                p += 2;
            } else {
                ++p;
            }
            if (len == PX_DNS_MAX_LABEL) {
                return PX_DNS_RDATA_ERR_INVALID;
            }
            label[len++] = static_cast<uint8_t>(c);
        }
        // Reached at the end of the text and also after a trailing dot, so "local" and "local."
        // append the same bytes.
        if (len == 0) {
            return static_cast<int>(end);
        }
        // The length byte, the label and the new terminator.
        if (!w.has(end, 1 + len + 1)) {
            return PX_DNS_RDATA_ERR_TOO_LONG;
        }
        // The length byte goes last because it overwrites the old terminator; until then the
        // buffer still reads as the previous name.
        w.u8_at(end + 1 + len, 0);
        w.bytes_at(end + 1, label, len);
        w.u8_at(end, static_cast<uint8_t>(len));
        end += 1 + len;
        if (*p == '.') {
            ++p;
        }
    }
}

int px_dns_names_cmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    // A legal name of 255 bytes has at most 127 labels, so this limit does not cut its comparison
    // short.
    return compare_labels(a, b, 254);
}

int px_dns_labels_cmp(const char* a, const char* b, unsigned n) {
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    // compare_labels tests its limit after a label, so 0 passed on would still compare the first
    // one.
    if (n == 0) {
        return 2;
    }
    return compare_labels(a, b, n);
}

// Counts characters as written, escapes included, so the result is an offset into name: "a\.b.c"
// gives 4. A backslash with nothing after it gives 0.
int px_dns_name_first_label_len(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    int n = 0;
    for (const char* p = name; *p != '\0' && *p != '.'; ++p, ++n) {
        if (*p == '\\') {
            if (p[1] == '\0') {
                return 0;
            }
            ++p;
            ++n;
        }
    }
    return n;
}

// 1 means match, 0 no match, and -2 a suffix that starts or ends with two separators; callers test
// for > 0.
int px_cmp_dns_suffix(const char* name, const char* suffix) {
    if (name == nullptr || suffix == nullptr) {
        return 0;
    }
    const char* s = suffix;
    size_t sl = std::strlen(s);
    if (sl >= 2 && s[0] == '.' && s[1] == '.') {
        return -2;
    }
    if (sl >= 1 && s[0] == '.') {
        ++s;
        --sl;
    }
    // Both dots must be real: in "a\.." the first belongs to the label and the suffix is accepted.
    if (sl >= 2 && s[sl - 2] == '.' && ends_with_unescaped_dot(s, sl) && !is_escaped(s, sl - 2)) {
        return -2;
    }
    if (ends_with_unescaped_dot(s, sl)) {
        --sl;
    }
    // An empty suffix or "." is the root, which every name lies under.
    if (sl == 0) {
        return 1;
    }
    size_t nl = std::strlen(name);
    if (nl == 0 || name[0] == '.' || (nl >= 2 && name[nl - 1] == '.' && name[nl - 2] == '.')) {
        return 1;
    }
    if (ends_with_unescaped_dot(name, nl)) {
        --nl;
    }
    // The length test comes first, since the pointer would otherwise fall before the start of
    // name.
    if (sl > nl || strncasecmp(name + nl - sl, s, sl) != 0) {
        return 0;
    }
    if (sl == nl) {
        return 1;
    }
    // The match must begin at a label: in "vek.local" index 9 - 5 - 1 = 3 is a dot, while
    // "mylocal" is not under "local".
    const size_t before = nl - sl - 1;
    return name[before] == '.' && !is_escaped(name, before) ? 1 : 0;
}

bool px_islocal(const char* name) {
    return px_cmp_dns_suffix(name, "local") > 0;
}

unsigned px_count_dots(const char* text) {
    unsigned n = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        n += *p == '.';
    }
    return n;
}

// Writes the leading octets in reverse order; text must hold PX_DNS_REVERSE_NAME_SIZE bytes. A
// negative bits takes all four octets, and 0 leaves "in-addr.arpa" alone. Four bytes are read from
// address whatever bits says.
char* px_format_reverse_addr_in(const void* address, int bits, char* text) {
    if (bits > 32 || address == nullptr || text == nullptr) {
        return nullptr;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, address, sizeof bytes);
    const int n = bits < 0 ? 4 : (bits + 7) / 8;
    size_t used = 0;
    for (int i = n - 1; i >= 0; --i) {
        used += static_cast<size_t>(
            std::snprintf(text + used, PX_DNS_REVERSE_NAME_SIZE - used, "%d.", bytes[i]));
    }
    std::snprintf(text + used, PX_DNS_REVERSE_NAME_SIZE - used, "in-addr.arpa");
    return text;
}

char* px_format_reverse_addr(int family, const void* address, int bits, char* text) {
    return family == 2 ? px_format_reverse_addr_in(address, bits, text) : nullptr;
}

// Prints one row per string with its offset and length, and returns the bytes covered. An empty
// string ends the dump and is counted; a string cut short returns the full length.
int px_dnsutil_rdata_dump_txt_to(FILE* stream, const void* data, int length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    vel_wire_reader r(data, length > 0 ? static_cast<size_t>(length) : 0);
    int off = 0;
    while (r.remaining() > 0) {
        const uint8_t n = r.u8();
        if (n == 0) {
            std::fprintf(stream, "%3d:  0:\n", off);
            return off + 1;
        }
        // Taken before span, because it bounds what may be printed when the string claims more
        // bytes than are left.
        const int avail = static_cast<int>(r.remaining());
        const uint8_t* text = r.span(n);
        if (text == nullptr) {
            std::fprintf(stream, "%3d: %3d: '%.*s' *insufficient data*\n", off, n, avail,
                         reinterpret_cast<const char*>(bytes + off + 1));
            return length;
        }
        std::fprintf(stream, "%3d: %3d: '%.*s'\n", off, n, static_cast<int>(n),
                     reinterpret_cast<const char*>(text));
        off += 1 + n;
    }
    return off;
}

int px_dnsutil_rdata_dump_txt(const void* data, int length) {
    return px_dnsutil_rdata_dump_txt_to(stdout, data, length);
}

int px_construct_full_name(char* text, size_t size, const char* service, const char* type,
                           const char* domain) {
    constexpr int kRefused = 3;
    if (text == nullptr || type == nullptr || domain == nullptr) {
        return kRefused;
    }
    // An early refusal: the sum leaves out separators, escapes and the NUL, so the length check on
    // the built name decides.
    const size_t sum =
        (service != nullptr ? std::strlen(service) : 0) + std::strlen(type) + std::strlen(domain);
    if (sum > size) {
        return kRefused;
    }
    // The daemon interface escapes the instance name and so may write more
    // than the three lengths; it writes into a buffer of its own maximum and
    // only a name that fits reaches the caller.
    char full[PX_DNSSD_MAX_DOMAIN_NAME] = {};
    if (px_dnssd_api_get()->construct_full_name(full, service, type, domain) != 0) {
        return kRefused;
    }
    const size_t len = strnlen(full, sizeof full);
    // len equal to size leaves no room for the NUL, and len equal to the buffer size means none
    // was found. text is untouched on refusal.
    if (len >= size || len == sizeof full) {
        return kRefused;
    }
    std::memcpy(text, full, len + 1);
    return 0;
}
