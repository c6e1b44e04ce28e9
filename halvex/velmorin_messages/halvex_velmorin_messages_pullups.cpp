/*
 * Builds and reads the two pull-up bodies in place, at fixed byte offsets in a buffer the caller
 * owns. A body starts with its init function, which clears the fixed part and writes the head. The
 * subdomain setters come after it, because they test the version held in the body. Getters of
 * fields that came with a later version test it too and give a default for an older body. Head and
 * list handling is shared with the sample-rate bodies through the rate helpers.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_pullups.h"

#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_body.h"

using namespace halvex_velmorin;

namespace {

constexpr uint16_t kModeVersion = 1281;
constexpr uint16_t kFlagsVersion = 1807;
constexpr uint16_t kSubdomainVersion = 1809;
// Status offsets: the subdomain takes bytes 32 to 47, so it ends right where the list starts at
// 48.
constexpr size_t kFlagsKnown = 24;
constexpr size_t kFlags = 28;
constexpr size_t kStatusSubdomain = 32;
// Control offsets: the subdomain takes bytes 16 to 31 and ends the 32-byte body.
constexpr size_t kControlFlags = 8;
constexpr size_t kControlPullup = 12;
constexpr size_t kControlSubdomain = 16;

// Clears all 16 bytes first, so a shorter name leaves nothing of an earlier one behind and a null
// name leaves zeros. A name of 20 characters is cut to its first 16.
void put_subdomain(uint8_t* body, size_t offset, const char* subdomain) {
    std::memset(body + offset, 0, HALVEX_VELMORIN_SUBDOMAIN_FIELD);
    if (subdomain != nullptr) {
        // A name of exactly 16 characters fills the field without a terminator.
        std::memcpy(body + offset, subdomain, strnlen(subdomain, HALVEX_VELMORIN_SUBDOMAIN_FIELD));
    }
}

const char* copy_subdomain(const uint8_t* body, size_t offset, char* out) {
    if (out == nullptr) {
        return nullptr;
    }
    // Clears 17 bytes but copies 16, so the last byte stays zero and ends a name that fills the
    // field.
    std::memset(out, 0, HALVEX_VELMORIN_SUBDOMAIN_SIZE);
    std::memcpy(out, body + offset, HALVEX_VELMORIN_SUBDOMAIN_FIELD);
    return out[0] != '\0' ? out : nullptr;
}

}  // namespace

void halvex_velmorin_init_srate_pullup_status(uint8_t* body, uint16_t mode, uint32_t current,
                                              uint32_t next, uint16_t count, const uint32_t* values) {
    init_rate_status(body, HALVEX_VELMORIN_TYPE_SRATE_PULLUP_STATUS, HALVEX_VELMORIN_PULLUP_STATUS_LIST,
                     mode, current, next, count);
    // Must follow init_rate_status, which clears the first 48 bytes, this field included.
    put32(body, kFlagsKnown, 1);
    // With 3 values the entries go to 48, 52 and 56 and the body ends at 60. With a count of 0 the
    // values are not read and may be null.
    for (uint16_t i = 0; i < count; ++i) {
        put32(body, HALVEX_VELMORIN_PULLUP_STATUS_LIST + 4 * size_t{i}, values[i]);
    }
}

void halvex_velmorin_srate_pullup_status_set_flags(uint8_t* body, uint32_t flags) {
    put32(body, kFlags, flags);
}

void halvex_velmorin_srate_pullup_status_set_subdomain(uint8_t* body, const char* subdomain) {
    if (has_field(body, kSubdomainVersion)) {
        put_subdomain(body, kStatusSubdomain, subdomain);
    }
}

uint16_t halvex_velmorin_srate_pullup_get_mode(const uint8_t* body) {
    return has_field(body, kModeVersion) ? be16(body, kRateMode) : 1;
}

uint32_t halvex_velmorin_srate_pullup_get_current(const uint8_t* body) {
    return be32(body, kRateCurrent);
}

uint32_t halvex_velmorin_srate_pullup_get_new(const uint8_t* body) {
    return be32(body, kRateNew);
}

uint32_t halvex_velmorin_srate_pullup_get_flags_known(const uint8_t* body) {
    return has_field(body, kFlagsVersion) ? be32(body, kFlagsKnown) : 0;
}

uint32_t halvex_velmorin_srate_pullup_get_flags(const uint8_t* body) {
    return has_field(body, kFlagsVersion) ? be32(body, kFlags) : 0;
}

const char* halvex_velmorin_srate_pullup_get_subdomain(const uint8_t* body, char* out) {
    return has_field(body, kSubdomainVersion) ? copy_subdomain(body, kStatusSubdomain, out) : nullptr;
}

uint16_t halvex_velmorin_srate_pullup_get_available_count(const uint8_t* body) {
    return rate_available_count(body);
}

uint32_t halvex_velmorin_srate_pullup_get_available(const uint8_t* body, uint32_t index) {
    return rate_available(body, index);
}

size_t halvex_velmorin_srate_pullup_status_get_size(const uint8_t* body) {
    return rate_status_size(body);
}

void halvex_velmorin_init_srate_pullup_control(uint8_t* body, uint32_t congestion_delay) {
    init_rate_control(body, HALVEX_VELMORIN_TYPE_SRATE_PULLUP_CONTROL,
                      HALVEX_VELMORIN_PULLUP_CONTROL_SIZE, congestion_delay);
}

// Unlike the sample-rate control, a value of 0 is stored and flagged. The flag is added with OR,
// so a subdomain flag set earlier stays.
void halvex_velmorin_srate_pullup_control_set_rate(uint8_t* body, uint32_t pullup) {
    put32(body, kControlPullup, pullup);
    put32(body, kControlFlags, be32(body, kControlFlags) | HALVEX_VELMORIN_PULLUP_VALID_RATE);
}

void halvex_velmorin_srate_pullup_control_set_subdomain(uint8_t* body, const char* subdomain) {
    // An older body gets neither the name nor the flag, as its fixed part may end at byte 16.
    if (!has_field(body, kSubdomainVersion)) {
        return;
    }
    put_subdomain(body, kControlSubdomain, subdomain);
    // The flag is set for a null or empty name too. The getter returns null for that, the same as
    // for a body without the flag.
    put32(body, kControlFlags, be32(body, kControlFlags) | HALVEX_VELMORIN_PULLUP_VALID_SUBDOMAIN);
}

// A result of 0 means either that no rate is flagged or that 0 itself was asked for.
uint32_t halvex_velmorin_srate_pullup_control_get_rate(const uint8_t* body) {
    return (be32(body, kControlFlags) & HALVEX_VELMORIN_PULLUP_VALID_RATE) != 0 ? be32(body, kControlPullup)
                                                                                : 0;
}

const char* halvex_velmorin_srate_pullup_control_get_subdomain(const uint8_t* body, char* out) {
    if (!has_field(body, kSubdomainVersion) ||
        (be32(body, kControlFlags) & HALVEX_VELMORIN_PULLUP_VALID_SUBDOMAIN) == 0) {
        return nullptr;
    }
    return copy_subdomain(body, kControlSubdomain, out);
}

bool halvex_velmorin_srate_pullup_has_subdomain(const uint8_t* body) {
    return has_field(body, kSubdomainVersion);
}

size_t halvex_velmorin_srate_pullup_control_get_size() {
    return HALVEX_VELMORIN_PULLUP_CONTROL_SIZE;
}
