/*
 * Converts device identifiers, instance identifiers and domain UUIDs between bytes and text,
 * checks and copies names into fixed-size fields, and turns small enumerations and descriptor sets
 * into printable form. The hexadecimal decoders for identifiers share read_pair, while the UUID
 * parser takes its digits one by one because separators may stand between them. Some decoders
 * build the result in a local and store it at the end, so a refusal leaves the caller's value
 * alone; the DNS-SD and UUID parsers clear the output first and decode straight into it. Callers
 * must therefore go by the return value, not by the output.
 */
#include "pelix_common/pelix_ids.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "libs/lib_pelix/px_text.h"
#include "platform/vel_dns.h"
#include "platform/vel_interface.h"
#include "platform/vel_print.h"
#include "platform/vel_util.h"

namespace {

// The cast matters: the ctype functions are undefined for a negative char other than EOF, which
// bytes from 0x80 up would be where char is signed.
bool is_alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// '@' and '.' are the delimiters of prm_split_subscription, so a channel name holding either could
// not be split out again.
bool is_bad_name_char(char c) {
    return c == '.' || c == '=' || c == '@';
}

// Reads two hexadecimal digits; false unless both are digits.
bool read_pair(const char* p, uint8_t* out) {
    // The first digit is judged before the second is read, so a text that ends here is refused
    // without looking past its terminator.
    int high = px_hexchar_to_value(static_cast<unsigned char>(p[0]));
    if (high < 0) {
        return false;
    }
    int low = px_hexchar_to_value(static_cast<unsigned char>(p[1]));
    if (low < 0) {
        return false;
    }
    *out = static_cast<uint8_t>((high << 4) | low);
    return true;
}

// Counts up to the last non-zero byte. Zeros in the middle stay counted: 41 00 42 followed by
// zeros gives 3, and an all-zero identifier gives 0.
size_t significant_bytes(const pelix_id64* id) {
    size_t n = sizeof id->data;
    while (n > 0 && id->data[n - 1] == 0) {
        --n;
    }
    return n;
}

char* dnssd_hex(const pelix_id64* id, size_t n, char* buffer) {
    buffer[0] = '_';
    // A bare "_" would be refused by both DNS-SD decoders, so the zero identifier gets one
    // explicit zero byte. The copy of 3 includes the terminator.
    if (n == 0) {
        std::memcpy(buffer + 1, "00", 3);
        return buffer;
    }
    px_bytes_to_hex(id->data, n, buffer + 1);
    return buffer;
}

// Besides the terminator, a comma or white space closes a UUID, which lets a caller walk through a
// list with the end pointer.
bool ends_text(char c) {
    return c == '\0' || c == ',' || is_space(c);
}

}  // namespace

// --- Identifiers ----------------------------------------------------------------------------

char* pelix_id64_to_hex_string(const pelix_id64* id, char* buffer) {
    px_bytes_to_hex(id->data, sizeof id->data, buffer);
    return buffer;
}

char* pelix_device_id_to_string(const pelix_id64* id, char* buffer) {
    return pelix_id64_to_hex_string(id, buffer);
}

vel_error_t pelix_id64_from_hex_string(pelix_id64* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const char* p = px_str_skip_whitespace(text);
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    // Decoding goes to a local, so a bad digit at any position leaves *out as it was.
    pelix_id64 id{};
    for (size_t i = 0; i < sizeof id.data; ++i, p += 2) {
        if (!read_pair(p, &id.data[i])) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    *out = id;
    return VEL_ERR_SUCCESS;
}

char* pelix_id64_to_ascii_string(const pelix_id64* id, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return buffer;
    }
    // One byte is kept for the terminator: size 5 shows the first 4 bytes, and size 9 or more
    // shows all 8.
    size_t n = size - 1 < sizeof id->data ? size - 1 : sizeof id->data;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = id->data[i];
        buffer[i] = std::isprint(c) ? static_cast<char>(c) : '.';
    }
    buffer[n] = '\0';
    return buffer;
}

vel_error_t pelix_id64_from_ascii_string(pelix_id64* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = pelix_id64{};
    // Text beyond 8 characters is dropped and still counts as success; shorter text leaves the
    // remaining bytes zero. The identifier holds no terminator.
    size_t n = strnlen(text, sizeof out->data);
    std::memcpy(out->data, text, n);
    return VEL_ERR_SUCCESS;
}

// The buffer must hold PELIX_INSTANCE_ID_STRING_SIZE bytes: 16 digits, the colon, up to 5 decimal
// digits and the terminator make 23.
char* pelix_instance_id_to_string(const pelix_instance_id* id, char* buffer) {
    const uint8_t* d = id->device_id.data;
    std::snprintf(buffer, PELIX_INSTANCE_ID_STRING_SIZE, "%02x%02x%02x%02x%02x%02x%02x%02x:%d",
                  d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], id->instance);
    return buffer;
}

// Stricter at the front than pelix_id64_from_hex_string: no white space or "0x" is skipped.
// Parsing stops at the first non-digit after the colon, and what follows is not examined. *out
// changes on success only.
bool pelix_instance_id_from_string(pelix_instance_id* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return false;
    }
    pelix_instance_id id{};
    const char* p = text;
    for (size_t i = 0; i < sizeof id.device_id.data; ++i, p += 2) {
        if (!read_pair(p, &id.device_id.data[i])) {
            return false;
        }
    }
    if (*p++ != ':') {
        return false;
    }
    // The instance is 16 bits: at most five digits and no more than 65535.
    unsigned value = 0;
    size_t digits = 0;
    // Stopping at a sixth digit keeps value at 999999 or less, so it cannot overflow, and still
    // lets the check below see that there were too many. "65536" fails on value, "000005" on its
    // digit count.
    for (; std::isdigit(static_cast<unsigned char>(*p)) && digits < 6; ++p, ++digits) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits == 0 || digits > 5 || value > 0xffff) {
        return false;
    }
    id.instance = static_cast<uint16_t>(value);
    *out = id;
    return true;
}

// The plain form must not start with '_', because the decoders take that character as the mark of
// the hexadecimal form. A zero byte between others is not alphanumeric and also forces
// hexadecimal. Bytes 01 02 followed by zeros become "_0102". The buffer needs
// PELIX_ID64_DNSSD_SIZE bytes for the longest result.
char* pelix_id64_to_dnssd_text(const pelix_id64* id, char* buffer) {
    size_t n = significant_bytes(id);
    bool printable = n > 0 && id->data[0] != '_';
    for (size_t i = 0; i < n && printable; ++i) {
        char c = static_cast<char>(id->data[i]);
        printable = is_alnum(c) || c == '_' || c == '-';
    }
    if (!printable) {
        return dnssd_hex(id, n, buffer);
    }
    std::memcpy(buffer, id->data, n);
    buffer[n] = '\0';
    return buffer;
}

char* pelix_id64_to_dnssd_hex(const pelix_id64* id, char* buffer) {
    return dnssd_hex(id, significant_bytes(id), buffer);
}

// *out is zeroed before anything is checked, and the hexadecimal branch writes into it directly,
// so after a bad digit it may hold the bytes decoded before that digit.
bool pelix_id64_from_dnssd_text(pelix_id64* out, const char* text) {
    if (out == nullptr) {
        return false;
    }
    *out = pelix_id64{};
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    // The longest valid text is '_' and 16 digits, 17 characters. Measuring up to 18 is enough to
    // tell a longer one, which then counts as 17 digits and is refused below.
    size_t len = strnlen(text, 2 + 2 * sizeof out->data);
    if (text[0] != '_') {
        if (len > sizeof out->data) {
            return false;
        }
        std::memcpy(out->data, text, len);
        return true;
    }
    size_t digits = len - 1;
    // Digits must come in pairs, from one to eight of them. "_0102" has 4 digits and fills two
    // bytes; the other six stay zero.
    if (digits < 2 || digits > 2 * sizeof out->data || digits % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < digits / 2; ++i) {
        if (!read_pair(text + 1 + 2 * i, &out->data[i])) {
            return false;
        }
    }
    return true;
}

// Decodes an identifier from the first limit characters of a text. A non-zero limit is both a
// bound and, without ALLOW_SHORT, the length that must be consumed; a limit of 0 takes the default
// bound and sets no minimum. *out is cleared first and may be partly filled on failure.
bool pelix_id64_from_dnssd_text_prefix(pelix_id64* out, const char* text, size_t limit,
                                       uint32_t flags) {
    if (out == nullptr) {
        return false;
    }
    *out = pelix_id64{};
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    size_t bound = limit != 0 ? limit : PELIX_DNSSD_PREFIX_DEFAULT_LIMIT;
    size_t consumed = 0;
    if (text[0] != '_') {
        while (consumed < sizeof out->data && consumed < bound && text[consumed] != '\0') {
            out->data[consumed] = static_cast<uint8_t>(text[consumed]);
            ++consumed;
        }
        // Text left inside the bound after 8 characters needs ALLOW_TRAILING. "ABCDEFGHIJ" passes
        // with limit 8, since the rest lies outside the bound. With limit 10 it needs
        // ALLOW_TRAILING here and ALLOW_SHORT at the end, as 8 is less than 10.
        if (consumed == sizeof out->data && consumed < bound && text[consumed] != '\0' &&
            !(flags & PELIX_DNSSD_PREFIX_ALLOW_TRAILING)) {
            return false;
        }
    } else {
        if (limit == 1) {
            return false;
        }
        consumed = 1;
        size_t bytes = 0;
        while (bytes < sizeof out->data && consumed < bound && text[consumed] != '\0') {
            // A pair may not straddle the bound: "_0102" with limit 4 fails at the second pair,
            // because 3 + 2 is more than 4.
            if (consumed + 2 > bound || !read_pair(text + consumed, &out->data[bytes])) {
                return false;
            }
            ++bytes;
            consumed += 2;
        }
        if (bytes == 0) {
            return false;
        }
        if (bytes == sizeof out->data && consumed < bound && text[consumed] != '\0' &&
            !(flags & PELIX_DNSSD_PREFIX_ALLOW_TRAILING)) {
            return false;
        }
    }
    return limit == 0 || consumed >= limit || (flags & PELIX_DNSSD_PREFIX_ALLOW_SHORT);
}

// --- Names ----------------------------------------------------------------------------------

bool pelix_name_is_valid_device_name(const char* text) {
    if (text == nullptr) {
        return false;
    }
    // The scan stops at 32 characters, so n equal to PELIX_NAME_SIZE means that no terminator was
    // found and the name is too long. The n == 0 test must come before text[n - 1] is read.
    size_t n = strnlen(text, PELIX_NAME_SIZE);
    if (n == 0 || n >= PELIX_NAME_SIZE || !is_alnum(text[0]) || !is_alnum(text[n - 1])) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!is_alnum(text[i]) && text[i] != '-') {
            return false;
        }
    }
    return true;
}

bool pelix_name_is_valid_channel_or_label_name(const char* text) {
    if (text == nullptr) {
        return false;
    }
    size_t n = strnlen(text, PELIX_NAME_SIZE);
    if (n == 0 || n >= PELIX_NAME_SIZE) {
        return false;
    }
    // Spaces, punctuation and non-ASCII bytes pass here, unlike in device names; just the three
    // reserved characters are refused.
    for (size_t i = 0; i < n; ++i) {
        if (is_bad_name_char(text[i])) {
            return false;
        }
    }
    return true;
}

// Equal pointers match without being read, so two nulls are equal, while a null and a string are
// not. Case is ignored.
bool pelix_name_equals(const char* a, const char* b) {
    if (a == b) {
        return true;
    }
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// Leaves a terminated field whatever the outcome, provided field is not null: empty after a
// reserved character, cut to 31 characters when the source is too long.
vel_error_t pelix_name_copy(char* field, const char* source) {
    if (field == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (source == nullptr) {
        field[0] = '\0';
        return VEL_ERR_SUCCESS;
    }
    size_t n = strnlen(source, PELIX_NAME_SIZE);  // looks at the first 32 characters only
    // The 32nd character is checked too, although it would not be copied: '@' there gives
    // INVALIDDATA, while '@' any later goes unseen and the result is TRUNCATED.
    for (size_t i = 0; i < n; ++i) {
        if (is_bad_name_char(source[i])) {
            field[0] = '\0';
            return VEL_ERR_INVALIDDATA;
        }
    }
    size_t copy = n < PELIX_NAME_SIZE ? n : PELIX_NAME_SIZE - 1;
    std::memcpy(field, source, copy);
    field[copy] = '\0';
    return n < PELIX_NAME_SIZE ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

// Same cutting rule as pelix_name_copy but for a 40-byte field, up to 39 characters, and with no
// reserved characters.
vel_error_t pelix_advertised_name_copy(char* field, const char* source) {
    if (field == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (source == nullptr) {
        field[0] = '\0';
        return VEL_ERR_SUCCESS;
    }
    size_t n = strnlen(source, PELIX_ADVERTISED_NAME_SIZE);
    size_t copy = n < PELIX_ADVERTISED_NAME_SIZE ? n : PELIX_ADVERTISED_NAME_SIZE - 1;
    std::memcpy(field, source, copy);
    field[copy] = '\0';
    return n < PELIX_ADVERTISED_NAME_SIZE ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

// Unlike pelix_name_copy, a failure leaves the field untouched unless an option says otherwise.
// The character check covers the whole source and comes before the length check, so a long name
// with '=' anywhere reports INVALIDDATA, not TRUNCATED.
vel_error_t pelix_name_copy_with_options(char* field, const char* source, uint32_t options) {
    if (field == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (source == nullptr || source[0] == '\0') {
        field[0] = '\0';
        return VEL_ERR_SUCCESS;
    }
    bool advertised = options & PELIX_NAME_COPY_ADVERTISED;
    size_t size = advertised ? PELIX_ADVERTISED_NAME_SIZE : PELIX_NAME_SIZE;
    if (!(options & (PELIX_NAME_COPY_NO_CHECK | PELIX_NAME_COPY_ADVERTISED))) {
        for (const char* p = source; *p != '\0'; ++p) {
            if (is_bad_name_char(*p)) {
                if (options & PELIX_NAME_COPY_CLEAR_ON_FAILURE) {
                    field[0] = '\0';
                }
                return VEL_ERR_INVALIDDATA;
            }
        }
    }
    size_t n = strnlen(source, size);
    if (n < size) {
        std::memcpy(field, source, n + 1);
        return VEL_ERR_SUCCESS;
    }
    // TRUNCATE takes precedence over CLEAR_ON_FAILURE when both are set, and the caller still
    // receives TRUNCATED although the field holds usable text.
    if (options & PELIX_NAME_COPY_TRUNCATE) {
        std::memcpy(field, source, size - 1);
        field[size - 1] = '\0';
    } else if (options & PELIX_NAME_COPY_CLEAR_ON_FAILURE) {
        field[0] = '\0';
    }
    return VEL_ERR_TRUNCATED;
}

int pelix_name_update(char* field, const char* source) {
    if (field == nullptr) {
        return 0;
    }
    if (source == nullptr || source[0] == '\0') {
        if (field[0] == '\0') {
            return 0;
        }
        field[0] = '\0';
        return 1;
    }
    pelix_name bounded;
    // Cutting the source first makes the comparison fair: an overlong name already stored in its
    // cut form is not reported as a change again.
    vel_strlcpy(bounded, source, sizeof bounded);
    // Case is ignored, so replacing "Mix" with "mix" returns 0 and the field keeps its old
    // spelling.
    if (strncasecmp(field, bounded, PELIX_NAME_SIZE) == 0) {
        return 0;
    }
    std::memcpy(field, bounded, sizeof bounded);
    return 1;
}

vel_error_t pelix_name_from_host_name(char* buffer, size_t* length) {
    if (buffer == nullptr || length == nullptr || *length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char host[VEL_INTERFACE_HOST_NAME_SIZE] = {};
    size_t host_len = sizeof host;
    if (vel_inet_get_host_name_2(host, &host_len) == VEL_ERR_SUCCESS) {
        char* label = vel_dns_name_first_label(host, nullptr);
        // The validity check also refuses a null label, so strlen runs on a real string. The
        // strict comparison leaves room for the terminator; a label that is too long falls through
        // to the default name instead of being cut.
        if (pelix_name_is_valid_device_name(label) && std::strlen(label) < *length) {
            std::memcpy(buffer, label, std::strlen(label) + 1);
            return VEL_ERR_SUCCESS;
        }
    }
    return vel_inet_get_default_device_name(buffer, length);
}

const char* prm_split_subscription(const char* text, char* channel, char* device) {
    if (text == nullptr || text[0] == '\0' || channel == nullptr || text[0] == '@') {
        return nullptr;
    }
    const char* at = text;
    // Stopping at '.' as well as '@' refuses a dot in the channel: "a.b@c" stops at the dot and
    // fails the test below.
    while (*at != '\0' && *at != '@' && *at != '.') {
        ++at;
    }
    size_t channel_len = static_cast<size_t>(at - text);
    if (*at != '@' || channel_len >= PELIX_NAME_SIZE) {
        return nullptr;
    }
    const char* dev = at + 1;
    if (device == nullptr) {
        std::memcpy(channel, text, channel_len);
        channel[channel_len] = '\0';
        return dev;
    }
    const char* end = dev;
    while (*end != '\0' && *end != '.') {
        // A second '@' is refused up to the first dot; the text after that dot is not scanned.
        if (*end == '@') {
            return nullptr;
        }
        ++end;
    }
    size_t device_len = static_cast<size_t>(end - dev);
    if (device_len == 0 || device_len >= PELIX_NAME_SIZE) {
        return nullptr;
    }
    // Copying waits until both parts have passed, so a malformed text leaves channel and device
    // unchanged.
    std::memcpy(channel, text, channel_len);
    channel[channel_len] = '\0';
    std::memcpy(device, dev, device_len);
    device[device_len] = '\0';
    // Without a dot the result points at the terminator: an empty string, distinct from the null
    // that means malformed.
    return *end == '.' ? end + 1 : end;
}

// --- Domain UUIDs ---------------------------------------------------------------------------

const pelix_domain_uuid_parse_options k_pelix_domain_uuid_parse_options__default = {0, 0, 0};

// Orders by the first differing byte, unsigned, and reduces memcmp's result to exactly -1, 0 or 1,
// as memcmp promises just the sign.
int pelix_domain_uuid_cmp(pelix_domain_uuid a, pelix_domain_uuid b) {
    int r = std::memcmp(a.data, b.data, sizeof a.data);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

vel_error_t pelix_domain_uuid_to_hex(const pelix_domain_uuid* uuid, char* buffer) {
    if (uuid == nullptr || buffer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    px_bytes_to_hex(uuid->data, sizeof uuid->data, buffer);
    return VEL_ERR_SUCCESS;
}

vel_error_t pelix_domain_uuid_from_hex(const char* text, pelix_domain_uuid* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pelix_domain_uuid uuid{};
    bool ok = text != nullptr;
    for (size_t i = 0; ok && i < sizeof uuid.data; ++i) {
        ok = read_pair(text + 2 * i, &uuid.data[i]);
    }
    // text[32] is read only when ok holds, which means that 32 digits came before it; a null or
    // short text never gets that far. Exactly 32 digits are accepted, with no separators.
    if (!ok || text[2 * sizeof uuid.data] != '\0') {
        *out = pelix_domain_uuid{};
        return VEL_ERR_INVALIDDATA;
    }
    *out = uuid;
    return VEL_ERR_SUCCESS;
}

vel_error_t pelix_domain_uuid_to_string(const pelix_domain_uuid* uuid, char* buffer) {
    if (uuid == nullptr || buffer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char* p = buffer;
    for (size_t i = 0; i < sizeof uuid->data; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 36
        // characters and a terminator, PELIX_DOMAIN_UUID_STRING_SIZE in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *p++ = '-';
        }
        *p++ = px_value_to_hexchar(uuid->data[i] >> 4);
        *p++ = px_value_to_hexchar(uuid->data[i]);
    }
    *p = '\0';
    return VEL_ERR_SUCCESS;
}

bool pelix_domain_uuid_parse__is_separator(int c, const pelix_domain_uuid_parse_options* options) {
    const pelix_domain_uuid_parse_options& o =
        options != nullptr ? *options : k_pelix_domain_uuid_parse_options__default;
    // True in mode 0 alone: the hyphens that mode 1 demands at fixed places do not count as
    // separators here.
    return (c == '-' || c == ':') && o.separator_mode == 0;
}

// Parses one UUID and reports through end where it stopped, on failure as well. Under the default
// options a short or even empty text succeeds with the missing bytes zero. On failure *out keeps
// whatever was decoded before the fault.
vel_error_t pelix_domain_uuid_parse_with_options(const char* text, pelix_domain_uuid* out,
                                                 const char** end,
                                                 const pelix_domain_uuid_parse_options* options) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = pelix_domain_uuid{};
    const pelix_domain_uuid_parse_options& o =
        options != nullptr ? *options : k_pelix_domain_uuid_parse_options__default;
    if (text == nullptr) {
        if (end != nullptr) {
            *end = nullptr;
        }
        return o.require_all == 1 ? VEL_ERR_INVALIDDATA : VEL_ERR_SUCCESS;
    }
    const char* p = text;
    vel_error_t err = VEL_ERR_SUCCESS;
    size_t bytes = 0;
    // Setting the error here also keeps the two loops below from running, so end stays at the
    // start of the text.
    if (o.whole == 1 && is_space(*p)) {
        err = VEL_ERR_INVALIDDATA;
    }
    while (err == VEL_ERR_SUCCESS && is_space(*p)) {
        ++p;
    }
    bool ended = false;
    while (err == VEL_ERR_SUCCESS && !ended && bytes < sizeof out->data) {
        // Checked before any hyphen is required, so in mode 1 a text may stop at a group boundary;
        // require_all decides later whether that is enough.
        if (ends_text(*p)) {
            ended = true;
            break;
        }
        // Separators may repeat and may stand between the two digits of a byte, but a digit must
        // follow: "0102-" skips the hyphen, finds no digit and fails.
        if (o.separator_mode == 0) {
            while (*p == ':' || *p == '-') {
                ++p;
            }
        } else if (o.separator_mode == 1 &&
                   (bytes == 4 || bytes == 6 || bytes == 8 || bytes == 10)) {
            if (*p != '-') {
                err = VEL_ERR_INVALIDDATA;
                break;
            }
            ++p;
        }
        int high = px_hexchar_to_value(static_cast<unsigned char>(*p));
        if (high < 0) {
            err = VEL_ERR_INVALIDDATA;
            break;
        }
        ++p;
        // The high digit is stored before its partner is known. "123" therefore gives 12 30 with
        // bytes at 1, as the counter moves for complete bytes only.
        out->data[bytes] = static_cast<uint8_t>(high << 4);
        if (o.separator_mode == 0) {
            while (*p == ':' || *p == '-') {
                ++p;
            }
        }
        if (ends_text(*p)) {
            // A lone high digit ends the text; it is kept but is not a
            // whole byte, so a strict parse still finds the UUID short.
            ended = true;
            break;
        }
        int low = px_hexchar_to_value(static_cast<unsigned char>(*p));
        if (low < 0) {
            err = VEL_ERR_INVALIDDATA;
            break;
        }
        ++p;
        out->data[bytes++] = static_cast<uint8_t>((high << 4) | low);
    }
    // Reached with all 16 bytes read, where the loop did not look at what follows. A 33rd digit or
    // a trailing hyphen is refused in either case; a comma or white space passes unless whole is
    // 1.
    if (err == VEL_ERR_SUCCESS && !ended) {
        bool bad = o.whole == 1 ? *p != '\0' : !ends_text(*p);
        if (bad) {
            err = VEL_ERR_INVALIDDATA;
        }
    }
    if (end != nullptr) {
        *end = p;
    }
    // Comes after end is stored, so a text refused for being short still reports where it stopped.
    if (err == VEL_ERR_SUCCESS && o.require_all == 1 && bytes < sizeof out->data) {
        err = VEL_ERR_INVALIDDATA;
    }
    return err;
}

vel_error_t pelix_domain_uuid_parse(const char* text, pelix_domain_uuid* out, const char** end) {
    return pelix_domain_uuid_parse_with_options(text, out, end, nullptr);
}

vel_error_t pelix_domain_uuid_from_string(const char* text, pelix_domain_uuid* out) {
    // All 16 bytes, hyphens at the canonical places and nothing around them: the 36-character form
    // that pelix_domain_uuid_to_string writes.
    const pelix_domain_uuid_parse_options strict = {1, 1, 1};
    return pelix_domain_uuid_parse_with_options(text, out, nullptr, &strict);
}

// Also true for the value that pelix_domain_uuid_from_hex stores when it refuses a text.
bool pelix_domain_handler_is_pgid_none(pelix_domain_uuid id) {
    for (uint8_t b : id.data) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

bool pelix_domain_handler_is_pgid_unknown(pelix_domain_uuid id) {
    for (uint8_t b : id.data) {
        if (b != 0xff) {
            return false;
        }
    }
    return true;
}

// --- Others ---------------------------------------------------------------------------------

bool pelix_version_parse_checked(const char* text, pelix_version* out) {
    const char* file = vel_basename(__FILE__);
    if (text == nullptr || out == nullptr) {
        vel_print(VEL_PRINT_STDOUT, "%s:%i - No buffer.\n", file, __LINE__);
        return false;
    }
    unsigned major = 0, minor = 0, build = 0;
    // Three conversions are required, but text after the third number is not noticed: "1.2.3-rc"
    // parses as 1.2.3.
    if (std::sscanf(text, "%u.%u.%u", &major, &minor, &build) != 3) {
        vel_print(VEL_PRINT_STDOUT, "%s:%i - sscanf(%s) failed.\n", file, __LINE__, text);
        return false;
    }
    // The range check must come before the narrowing casts, which would turn 256 into 0.
    if (major > 255 || minor > 255 || build > 65535) {
        vel_print(VEL_PRINT_STDOUT, "%s:%i - not 8-8-16 bits.\n", file, __LINE__);
        return false;
    }
    *out = pelix_version{static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                         static_cast<uint16_t>(build)};
    return true;
}

// Equality looks at the low 16 bits, so 0x10010 matches 0x10. The second rule makes all linear PCM
// widths compatible, such as 16 with 24, but uses the full values, so 0x10010 and 24 do not match.
bool pelix_encodings_are_compatible(uint32_t a, uint32_t b) {
    if ((a & 0xffff) == (b & 0xffff)) {
        return true;
    }
    return a >= 1 && a <= 64 && b >= 1 && b <= 64;
}

// VTP prints as "vt2"; pelix_flow_class_from_string accepts both "vt2" and "vtp", so printed names
// read back to the same class. "?" reads back as 0, which is no class.
const char* pelix_flow_class_to_string(int flow_class) {
    switch (flow_class) {
        case PELIX_FLOW_CLASS_VTP:
            return "vt2";
        case PELIX_FLOW_CLASS_RTP:
            return "rtp";
        case PELIX_FLOW_CLASS_VT3:
            return "vt3";
        default:
            return "?";
    }
}

int pelix_flow_class_from_string(const char* text) {
    if (text == nullptr || strnlen(text, 2) < 2) {
        return 0;
    }
    if (strcasecmp(text, "vtp") == 0 || strcasecmp(text, "vt2") == 0) {
        return PELIX_FLOW_CLASS_VTP;
    }
    if (strcasecmp(text, "vt3") == 0) {
        return PELIX_FLOW_CLASS_VT3;
    }
    if (strcasecmp(text, "rtp") == 0) {
        return PELIX_FLOW_CLASS_RTP;
    }
    return 0;
}

const char* pelix_routing_resource_type_to_string(int type) {
    switch (type) {
        case PELIX_ROUTING_RESOURCE_CHANNEL:
            return "Channel";
        case PELIX_ROUTING_RESOURCE_FLOW:
            return "Flow";
        default:
            return "???";
    }
}

const char* pelix_client_state_to_string(int state) {
    static const char* const k_names[] = {"NONE",      "DISCONNECTED",  "RESOLVING", "CONNECTING",
                                          "CONNECTED", "DISCONNECTING", "ERROR",     "?"};
    // Entry 7 is itself "?", so the bound matches the table's size and every unnamed state prints
    // alike.
    if (state < 0 || state > 7) {
        return "?";
    }
    return k_names[state];
}

vel_error_t pelix_sockets_list_sockets(const pelix_sockets* sockets, int type, uint32_t* count,
                                       int* out) {
    if (sockets == nullptr || count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An unknown type selects no set and is not an error: the call succeeds with a count of 0.
    const fd_set* set = type == 0   ? &sockets->read
                        : type == 1 ? &sockets->write
                        : type == 2 ? &sockets->exception
                                    : nullptr;
    uint32_t found = 0;
    if (set != nullptr) {
        // Descriptors are tried from 0 to count - 1, so count must be above the highest one in
        // use. The cap keeps FD_ISSET inside the set.
        int limit = sockets->count < VEL_FDSET_SIZE ? sockets->count : VEL_FDSET_SIZE;
        for (int fd = 0; fd < limit; ++fd) {
            if (FD_ISSET(fd, set)) {
                // Counting goes on after out is full. With 3, 5 and 9 set and *count at 2, out
                // receives 3 and 5 and *count becomes 3, which tells the caller how much room is
                // needed.
                if (out != nullptr && found < *count) {
                    out[found] = fd;
                }
                ++found;
            }
        }
    }
    *count = found;
    return VEL_ERR_SUCCESS;
}

char* pelix_sockets_to_string(const vel_fdset* set, char* buffer, size_t length) {
    if (buffer == nullptr || length == 0) {
        return buffer;
    }
    size_t used = 0;
    // Copies as much as fits with one byte held back, so used stays at length - 1 or below and the
    // final terminator has a place. With length 6, "[ 3 7]" comes out as "[ 3 7".
    auto add = [&](const char* piece) {
        size_t n = std::strlen(piece);
        size_t room = length - 1 - used;
        size_t take = n < room ? n : room;
        std::memcpy(buffer + used, piece, take);
        used += take;
    };
    add("[");
    if (set != nullptr) {
        int limit = set->count < VEL_FDSET_SIZE ? set->count : VEL_FDSET_SIZE;
        char piece[16];
        for (int fd = 0; fd < limit; ++fd) {
            if (FD_ISSET(fd, &set->set)) {
                std::snprintf(piece, sizeof piece, " %u", static_cast<unsigned>(fd));
                add(piece);
            }
        }
    }
    add("]");
    buffer[used] = '\0';
    return buffer;
}
