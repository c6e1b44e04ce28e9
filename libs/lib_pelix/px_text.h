// Text helpers of the utility library: words and lines split in place,
// white-space and prefix tests, abbreviations looked up in keyword lists,
// copies that understand quotes and escapes, and bytes to and from
// hexadecimal text in several layouts.
//
// Ownership: nothing here allocates or keeps state; every text belongs to
// the caller. Functions that take a writable text change it in place.
//
// Threads: all functions are pure and may be called on any thread.
// White space is what isspace says (blank, tab, newline, carriage return,
// vertical tab, form feed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"

typedef int (*px_ctype_fn)(int c);

// --- Words and lines (in place) -----------------------------------------------------------

// Skips white space and returns the next word, terminated in place; *rest (when
// given) then points after it. Null at the end of the text (*rest untouched).
char* px_get_next_word(char* text, char** rest);
// Terminates the first line (its \n, \r, \r\n or \n\r) and returns the start
// of the next one; null when the text has no line break.
char* px_next_line(char* text);

const char* px_str_skip_whitespace(const char* text);
int px_str_skip_whitespace_char(const char* text);
bool px_str_is_blank(const char* text);
size_t px_str_prefix_len_non_whitespace(const char* text);
const char* px_str_skip_ctype(const char* text, px_ctype_fn classifier);
char* px_str_drop_trailing_ctype(char* text, px_ctype_fn classifier);
char* px_str_tolower(char* text);

// --- Prefixes and keyword lists -----------------------------------------------------------

// The position after prefix when text starts with it; null otherwise or for an empty prefix.
const char* px_str_match_prefix(const char* text, const char* prefix);
size_t px_strlen_match_prefix(const char* text, const char* prefix);
size_t px_strlen_match_prefix_case(const char* text, const char* prefix);

constexpr int PX_MATCH_NONE = -1;
constexpr int PX_MATCH_AMBIGUOUS = -2;
// The index of the keyword (null-ended list) equal to word, else of the one
// keyword that word abbreviates; PX_MATCH_NONE or PX_MATCH_AMBIGUOUS otherwise.
int px_match_prefix(const char* word, const char* const* list);
int px_match_prefix_case(const char* word, const char* const* list);

// --- Copies with quotes and escapes -------------------------------------------------------

enum : uint32_t {
    PX_COPY_BACKSLASH = 1,
    PX_COPY_SINGLE_QUOTES = 2,
    PX_COPY_DOUBLE_QUOTES = 4,
};
enum : uint32_t {
    PX_COPY_STOP_NEVER = 0,
    PX_COPY_STOP_AT_NEWLINE = 1,
    PX_COPY_STOP_AT_WHITESPACE = 2,
};

struct px_copy_options {
    uint32_t drop;       // non-zero: quotes and escaping backslashes are not copied
    uint32_t recognise;  // PX_COPY_BACKSLASH | PX_COPY_*_QUOTES
    uint32_t stop;       // PX_COPY_STOP_*
};

struct px_copy_counts {
    size_t consumed;  // source characters read
    size_t output;    // characters the whole copy needs, terminator excluded
};

// INVALIDDATA for an open quote or a trailing escape; TRUNCATED when the copy
// and its terminator did not fit (always with a null destination, which only
// measures). The destination is terminated whenever it has a byte.
vel_error_t px_str_copy_escaped(char* destination, const char* source, size_t size,
                                const px_copy_options* options, px_copy_counts* counts);

// --- Hexadecimal --------------------------------------------------------------------------

int px_hexchar_to_value(int c);  // -1 for a non-digit
char px_value_to_hexchar(unsigned value);
char px_value_to_hexchar_upper(unsigned value);

// The readers below return the number of bytes written; see each for the
// rules at the end of the text.

// Pairs of digits; a text that ends early stores a lone high digit, zeroes the
// remaining bytes and returns count; a non-digit returns the whole bytes read.
size_t px_hex_to_bytes(const char* text, uint8_t* out, size_t count);
// White space allowed before each digit; a pair cut short still stores its high digit.
size_t px_hex_to_bytes_ws(const char* text, uint8_t* out, size_t count);
// Skips every non-digit; a lone high digit at the end is stored but not counted.
size_t px_hex_to_bytes_padded(const char* text, uint8_t* out, size_t count);
// aa:bb:cc with the given separator between pairs.
size_t px_hex_to_bytes_with_separator(const char* text, uint8_t* out, size_t count, char separator);
// aabb-ccdd: groups of `group` pairs (0: no separators) between separators.
size_t px_hex_to_bytes_with_periodic_separator(const char* text, uint8_t* out, size_t count,
                                               char separator, size_t group);

// out needs 2 * count + 1 bytes.
size_t px_bytes_to_hex(const uint8_t* bytes, size_t count, char* out);
void px_bytes_to_hex_upper(const uint8_t* bytes, size_t count, char* out);
// The separator after every `group` bytes but the last (group 0: none).
size_t px_bytes_to_hex_padded(const uint8_t* bytes, size_t count, char* out, const char* separator,
                              size_t group);
size_t px_bytes_to_hex_padded_char(const uint8_t* bytes, size_t count, char* out, char separator,
                                   size_t group);
