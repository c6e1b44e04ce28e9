/*
 * Scans, cuts, copies and converts zero-terminated strings. Cutting into words and lines writes
 * terminators into the caller's text, so that text must be writable and the pieces live only as
 * long as it does; the copy with quotes and escapes leaves its source alone. The hexadecimal
 * readers share px_hexchar_to_value and differ in how they treat separators, stray characters and
 * a short text. The hexadecimal writers take no output size and rely on the caller to provide the
 * room.
 */
#include "libs/lib_pelix/px_text.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// isspace is undefined for negative values other than EOF, and a plain char can be negative, hence
// the cast.
bool is_ws(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// An exact match wins at once, even behind abbreviations: with stopall and stop in the list, stop
// gives 1. Otherwise exactly one entry may begin with the word: with start, stop and status, sto
// gives 1 and st is ambiguous. An empty word abbreviates every non-empty entry.
int match_prefix(const char* word, const char* const* list, bool ignore_case) {
    if (word == nullptr || list == nullptr) {
        return PX_MATCH_NONE;
    }
    size_t word_len = std::strlen(word);
    int found = PX_MATCH_NONE;
    for (int i = 0; list[i] != nullptr; ++i) {
        const char* entry = list[i];
        bool equal = ignore_case ? strcasecmp(entry, word) == 0 : std::strcmp(entry, word) == 0;
        if (equal) {
            return i;
        }
        bool abbreviates = std::strlen(entry) > word_len &&
                           (ignore_case ? strncasecmp(entry, word, word_len) == 0
                                        : std::strncmp(entry, word, word_len) == 0);
        if (abbreviates) {
            found = found == PX_MATCH_NONE ? i : PX_MATCH_AMBIGUOUS;
        }
    }
    return found;
}

const char k_lower[] = "0123456789abcdef";
const char k_upper[] = "0123456789ABCDEF";

}  // namespace

// --- Words and lines ------------------------------------------------------------------------

char* px_get_next_word(char* text, char** rest) {
    // Each call cuts off one word, and rest feeds the next call: "  set  x" gives set with rest at
    // " x", then x with rest at the terminator, then null. When null is returned, rest is not
    // written.
    if (text == nullptr) {
        return nullptr;
    }
    while (is_ws(*text)) {
        ++text;
    }
    if (*text == '\0') {
        return nullptr;
    }
    char* word = text;
    while (*text != '\0' && !is_ws(*text)) {
        ++text;
    }
    if (*text != '\0') {
        *text++ = '\0';
    }
    if (rest != nullptr) {
        *rest = text;
    }
    return word;
}

char* px_next_line(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    char* p = std::strpbrk(text, "\r\n");
    if (p == nullptr) {
        return nullptr;
    }
    // A pair of different break characters counts as one break, two equal ones as two. "a\r\n\nb"
    // is cut behind a and continues at "\nb", so the empty line between them is kept. A text that
    // ends in a break yields an empty last line, not null.
    char other = *p == '\n' ? '\r' : '\n';
    *p++ = '\0';
    if (*p == other) {
        *p++ = '\0';
    }
    return p;
}

const char* px_str_skip_whitespace(const char* text) {
    while (is_ws(*text)) {
        ++text;
    }
    return text;
}

int px_str_skip_whitespace_char(const char* text) {
    return static_cast<unsigned char>(*px_str_skip_whitespace(text));
}

bool px_str_is_blank(const char* text) {
    return *px_str_skip_whitespace(text) == '\0';
}

size_t px_str_prefix_len_non_whitespace(const char* text) {
    size_t n = 0;
    while (text[n] != '\0' && !is_ws(text[n])) {
        ++n;
    }
    return n;
}

const char* px_str_skip_ctype(const char* text, px_ctype_fn classifier) {
    // The terminator needs its own test, since a classifier may accept 0, as iscntrl does, and the
    // scan would then run past the end.
    while (*text != '\0' && classifier(static_cast<unsigned char>(*text)) != 0) {
        ++text;
    }
    return text;
}

char* px_str_drop_trailing_ctype(char* text, px_ctype_fn classifier) {
    size_t n = std::strlen(text);
    while (n > 0 && classifier(static_cast<unsigned char>(text[n - 1])) != 0) {
        --n;
    }
    text[n] = '\0';
    return text;
}

char* px_str_tolower(char* text) {
    if (text != nullptr) {
        for (char* p = text; *p != '\0'; ++p) {
            *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
    }
    return text;
}

// --- Prefixes -------------------------------------------------------------------------------

const char* px_str_match_prefix(const char* text, const char* prefix) {
    size_t n = px_strlen_match_prefix(text, prefix);
    return n == 0 ? nullptr : text + n;
}

size_t px_strlen_match_prefix(const char* text, const char* prefix) {
    size_t n = std::strlen(prefix);
    // An empty prefix counts as no match, so 0 has a single meaning and px_str_match_prefix can
    // turn it into null.
    return n != 0 && std::strncmp(text, prefix, n) == 0 ? n : 0;
}

size_t px_strlen_match_prefix_case(const char* text, const char* prefix) {
    size_t n = std::strlen(prefix);
    return n != 0 && strncasecmp(text, prefix, n) == 0 ? n : 0;
}

int px_match_prefix(const char* word, const char* const* list) {
    return match_prefix(word, list, false);
}

int px_match_prefix_case(const char* word, const char* const* list) {
    return match_prefix(word, list, true);
}

// --- Copies ---------------------------------------------------------------------------------

vel_error_t px_str_copy_escaped(char* destination, const char* source, size_t size,
                                const px_copy_options* options, px_copy_counts* counts) {
    px_copy_options none{};
    const px_copy_options& o = options != nullptr ? *options : none;
    size_t in = 0;
    size_t out = 0;
    // Counts on after the destination is full, so that out ends as the length the whole result
    // needs, without the terminator.
    auto put = [&](char c) {
        if (destination != nullptr && out < size) {
            destination[out] = c;
        }
        ++out;
    };
    bool escaped = false;
    char quote = '\0';
    if (source != nullptr) {
        for (; source[in] != '\0'; ++in) {
            char c = source[in];
            // The character behind a backslash is taken as it stands, before the quote and stop
            // tests: an escaped quote neither opens nor closes, and an escaped blank does not stop
            // the copy.
            if (escaped) {
                put(c);
                escaped = false;
                continue;
            }
            if (c == '\\' && (o.recognise & PX_COPY_BACKSLASH)) {
                escaped = true;
                if (o.drop == 0) {
                    put(c);
                }
                continue;
            }
            bool is_quote = (c == '\'' && (o.recognise & PX_COPY_SINGLE_QUOTES)) ||
                            (c == '"' && (o.recognise & PX_COPY_DOUBLE_QUOTES));
            // Inside quotes the other kind is an ordinary character. With both kinds recognised
            // and drop set, "it's" in double quotes gives it's: 6 characters consumed, 4 put out.
            if (is_quote && (quote == '\0' || quote == c)) {
                quote = quote == '\0' ? c : '\0';
                if (o.drop == 0) {
                    put(c);
                }
                continue;
            }
            if ((o.stop == PX_COPY_STOP_AT_NEWLINE && c == '\n') ||
                (o.stop == PX_COPY_STOP_AT_WHITESPACE && is_ws(c))) {
                break;
            }
            put(c);
        }
    }
    // The terminator needs a byte of its own. With size 4, hello leaves hel in the destination, an
    // output count of 5 and TRUNCATED. A null destination only measures, and well-formed input
    // then gives TRUNCATED as well.
    bool fits = destination != nullptr && out < size;
    if (destination != nullptr && size > 0) {
        destination[fits ? out : size - 1] = '\0';
    }
    if (counts != nullptr) {
        // The index of the stopping character or of the terminator, so the caller can go on at
        // source + consumed.
        counts->consumed = in;
        counts->output = out;
    }
    // An open quote or a lone backslash at the end outranks truncation; the terminator and the
    // counts are set by then.
    if (quote != '\0' || escaped) {
        return VEL_ERR_INVALIDDATA;
    }
    return fits ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

// --- Hexadecimal ----------------------------------------------------------------------------

int px_hexchar_to_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

char px_value_to_hexchar(unsigned value) {
    return k_lower[value & 0xf];
}

char px_value_to_hexchar_upper(unsigned value) {
    return k_upper[value & 0xf];
}

// With count 4, "a1b" gives a1 b0 00 00 and returns 4, a lone last digit being the high half.
// "a1g" returns 1, the bytes complete before the bad character, and leaves the rest of out
// unwritten; a result below count therefore means bad input.
size_t px_hex_to_bytes(const char* text, uint8_t* out, size_t count) {
    size_t i = 0;
    for (; i < count; ++i) {
        if (text[0] == '\0') {
            break;
        }
        int high = px_hexchar_to_value(static_cast<unsigned char>(text[0]));
        if (high < 0) {
            return i;
        }
        if (text[1] == '\0') {
            out[i++] = static_cast<uint8_t>(high << 4);
            break;
        }
        int low = px_hexchar_to_value(static_cast<unsigned char>(text[1]));
        if (low < 0) {
            return i;
        }
        out[i] = static_cast<uint8_t>((high << 4) | low);
        text += 2;
    }
    // Ending early is a short value, not an error: it reads as zero-padded.
    for (; i < count; ++i) {
        out[i] = 0;
    }
    return count;
}

// Blanks may stand anywhere, even between the two digits of a byte. Unlike px_hex_to_bytes it does
// not fill up with zeroes but returns the bytes written: "1 2 3" with count 4 gives 12 30 and
// returns 2.
size_t px_hex_to_bytes_ws(const char* text, uint8_t* out, size_t count) {
    size_t i = 0;
    while (i < count) {
        while (is_ws(*text)) {
            ++text;
        }
        int high = px_hexchar_to_value(static_cast<unsigned char>(*text));
        if (high < 0) {
            break;
        }
        ++text;
        while (is_ws(*text)) {
            ++text;
        }
        int low = px_hexchar_to_value(static_cast<unsigned char>(*text));
        if (low < 0) {
            out[i++] = static_cast<uint8_t>(high << 4);
            break;
        }
        ++text;
        out[i++] = static_cast<uint8_t>((high << 4) | low);
    }
    return i;
}

size_t px_hex_to_bytes_padded(const char* text, uint8_t* out, size_t count) {
    size_t i = 0;
    int high = -1;
    while (i < count && *text != '\0') {
        int v = px_hexchar_to_value(static_cast<unsigned char>(*text++));
        if (v < 0) {
            // Anything that is not a digit is passed over without losing a pending high half, so
            // "a-1" still gives a1.
            continue;
        }
        if (high < 0) {
            high = v;
            out[i] = static_cast<uint8_t>(high << 4);
        } else {
            out[i++] = static_cast<uint8_t>((high << 4) | v);
            high = -1;
        }
    }
    return i;
}

size_t px_hex_to_bytes_with_periodic_separator(const char* text, uint8_t* out, size_t count,
                                               char separator, size_t group) {
    size_t i = 0;
    while (i < count) {
        int high = px_hexchar_to_value(static_cast<unsigned char>(text[0]));
        // The second character is looked at only behind a valid first one, so the scan never reads
        // past the terminator.
        int low = high < 0 ? -1 : px_hexchar_to_value(static_cast<unsigned char>(text[1]));
        if (low < 0) {
            break;
        }
        out[i++] = static_cast<uint8_t>((high << 4) | low);
        text += 2;
        // No separator is expected behind the last byte wanted, and group 0 means none at all,
        // which also keeps the modulo from dividing by zero. With group 2 and count 4, "0102:0304"
        // gives four bytes; "01:02" stops after one, as the separator comes too early.
        if (i == count || group == 0 || i % group != 0) {
            continue;
        }
        if (*text != separator) {
            break;
        }
        ++text;
    }
    return i;
}

size_t px_hex_to_bytes_with_separator(const char* text, uint8_t* out, size_t count,
                                      char separator) {
    return px_hex_to_bytes_with_periodic_separator(text, out, count, separator, 1);
}

namespace {

// Writes 2 * count digits and a terminator, so out needs 2 * count + 1 bytes. Input and output may
// overlap, in which case the input can be overwritten.
void to_hex(const uint8_t* bytes, size_t count, char* out, const char* digits) {
    auto* o = reinterpret_cast<const uint8_t*>(out);
    bool overlap = o < bytes + count && bytes < o + 2 * count + 1;
    size_t i = 0;
    if (!overlap) {
        // Eight bytes per round: the loads are independent of the stores.
        for (; i + 8 <= count; i += 8) {
            uint8_t b[8];
            std::memcpy(b, bytes + i, 8);
            char* p = out + 2 * i;
            for (int k = 0; k < 8; ++k) {
                p[2 * k] = digits[b[k] >> 4];
                p[2 * k + 1] = digits[b[k] & 0xf];
            }
        }
    }
    if (overlap && o < bytes) {
        // Output starting before the input would overwrite bytes not yet
        // read; moved to the output's second half they are read in time.
        std::memmove(out + count, bytes, count);
        // With count 3 the input now lies at out 3 to 5. Byte 0 is read at 3 and writes 0 and 1,
        // byte 1 is read at 4 and writes 2 and 3, byte 2 is read at 5 and writes 4 and 5, so no
        // write reaches an unread byte.
        bytes = reinterpret_cast<const uint8_t*>(out + count);
    } else if (overlap) {
        // Output at or behind the input (in place, say): backwards, so that
        // every byte is read before a write can reach it.
        out[2 * count] = '\0';
        for (size_t k = count; k > i; --k) {
            uint8_t b = bytes[k - 1];
            out[2 * (k - 1)] = digits[b >> 4];
            out[2 * (k - 1) + 1] = digits[b & 0xf];
        }
        return;
    }
    for (; i < count; ++i) {
        uint8_t b = bytes[i];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0xf];
    }
    out[2 * count] = '\0';
}

}  // namespace

// The result is the number of bytes converted, not of characters written.
size_t px_bytes_to_hex(const uint8_t* bytes, size_t count, char* out) {
    to_hex(bytes, count, out, k_lower);
    return count;
}

void px_bytes_to_hex_upper(const uint8_t* bytes, size_t count, char* out) {
    to_hex(bytes, count, out, k_upper);
}

// Separators stand only between groups, never at the end: five bytes with group 2 and "-" give
// 0102-0304-05. For a non-zero count and group, out needs 2 * count + sep_len * ((count - 1) /
// group) + 1 bytes, here 13. Unlike to_hex this has no order for overlapping buffers, so they must
// be apart.
size_t px_bytes_to_hex_padded(const uint8_t* bytes, size_t count, char* out, const char* separator,
                              size_t group) {
    size_t sep_len = separator != nullptr ? std::strlen(separator) : 0;
    char* p = out;
    for (size_t i = 0; i < count; ++i) {
        *p++ = k_lower[bytes[i] >> 4];
        *p++ = k_lower[bytes[i] & 0xf];
        if (group != 0 && sep_len != 0 && (i + 1) % group == 0 && i + 1 < count) {
            std::memcpy(p, separator, sep_len);
            p += sep_len;
        }
    }
    *p = '\0';
    return count;
}

size_t px_bytes_to_hex_padded_char(const uint8_t* bytes, size_t count, char* out, char separator,
                                   size_t group) {
    // A zero separator makes an empty string, which the call below treats as no separator.
    char sep[2] = {separator, '\0'};
    return px_bytes_to_hex_padded(bytes, count, out, sep, group);
}
