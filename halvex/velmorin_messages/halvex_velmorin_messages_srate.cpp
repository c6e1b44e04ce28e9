/*
 * Holds the helpers that the rate-like bodies share, and on top of them the sample-rate status and
 * control. The init helpers clear the fixed part and write the head, after which the caller adds
 * list values or a requested rate. The two validators check a received body's length against its
 * version, and for a status also where its list lies. The getters take no length, so a received
 * body has to pass its validator first.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_srate.h"

#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_body.h"

using namespace halvex_velmorin;

namespace {

constexpr uint16_t kSrateModeVersion = 1281;
constexpr uint16_t kPullupFlagsVersion = 1807;
constexpr uint16_t kPullupSubdomainVersion = 1809;

}  // namespace

namespace halvex_velmorin {

void init_rate_status(uint8_t* body, uint16_t type, size_t list_at, uint16_t mode, uint32_t current,
                      uint32_t next, uint16_t count) {
    // Clears only the part before the list and has to come before the head is written, or it would
    // wipe it. The list itself is left for the caller to fill.
    std::memset(body, 0, list_at);
    halvex_velmorin_message_init_head(body, type, 0);
    // The list's place is stored in the body, so a reader finds it at 24 in a sample-rate status
    // and at 48 in a pull-up status.
    put16(body, kRateListOffset, static_cast<uint16_t>(list_at));
    put16(body, kRateCount, count);
    put32(body, kRateCurrent, current);
    put32(body, kRateNew, next);
    put16(body, kRateMode, mode);
}

uint16_t rate_available_count(const uint8_t* body) {
    uint16_t offset = be16(body, kRateListOffset);
    // An offset of 0 or one that is not a multiple of 4 makes the list count as empty: 24 gives
    // the stored count, 26 gives 0.
    return offset == 0 || offset % 4 != 0 ? 0 : be16(body, kRateCount);
}

void init_rate_control(uint8_t* body, uint16_t type, size_t size, uint32_t delay) {
    std::memset(body, 0, size);
    halvex_velmorin_message_init_head(body, type, delay);
}

void rate_control_set(uint8_t* body, uint32_t value) {
    // Returns before any write, so a rate set earlier keeps its value and its flag.
    if (value == 0) {
        return;
    }
    put32(body, kRateValue, value);
    put32(body, kRateValidFlags, be32(body, kRateValidFlags) | HALVEX_VELMORIN_RATE_VALID);
}

uint32_t rate_control_get(const uint8_t* body) {
    return (be32(body, kRateValidFlags) & HALVEX_VELMORIN_RATE_VALID) != 0 ? be32(body, kRateValue) : 0;
}

vel_error_t validate_rate_status(vel_wire_reader& r, uint16_t type) {
    // Each pair is a first version and the bytes the fixed part needs from there on. A sample-rate
    // status needs 20 bytes, and 22 from 1281, where the mode was added.
    static const Extent kSrate[] = {{0, 20}, {kSrateModeVersion, 22}};
    static const Extent kEnc[] = {{0, 22}};
    static const Extent kPullup[] = {{0, 22}, {kPullupFlagsVersion, 32}, {kPullupSubdomainVersion, 48}};
    uint16_t version = r.be16_at(0);
    size_t fixed = type == HALVEX_VELMORIN_TYPE_SRATE_STATUS ? fixed_part(version, kSrate, 2)
                   : type == HALVEX_VELMORIN_TYPE_ENC_STATUS ? fixed_part(version, kEnc, 1)
                                                             : fixed_part(version, kPullup, 3);
    // The length check comes first because the list offset and count read below lie in the fixed
    // part.
    if (!r.has(0, fixed)) {
        return VEL_ERR_TRUNCATED;
    }
    uint16_t offset = r.be16_at(kRateListOffset);
    // Counts the entries as the getters do, so the list checked is the one they will read. A list
    // that counts as empty is accepted without a look at its place.
    uint16_t count = rate_available_count(r.data());
    return count == 0 || list_inside(r, offset, count, 4) ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

vel_error_t validate_rate_control(vel_wire_reader& r, uint16_t type) {
    // The subdomain adds 16 bytes from 1809. The other controls have a single size for all
    // versions.
    static const Extent kPullup[] = {{0, 16}, {kPullupSubdomainVersion, 32}};
    size_t fixed = type == HALVEX_VELMORIN_TYPE_SRATE_PULLUP_CONTROL
                       ? fixed_part(r.be16_at(0), kPullup, 2)
                       : HALVEX_VELMORIN_SRATE_CONTROL_SIZE;
    return r.has(0, fixed) ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

}  // namespace halvex_velmorin

void halvex_velmorin_init_srate_status(uint8_t* body, uint16_t mode, uint32_t current,
                                       uint32_t next, uint16_t count, const uint32_t* values) {
    init_rate_status(body, HALVEX_VELMORIN_TYPE_SRATE_STATUS, HALVEX_VELMORIN_SRATE_STATUS_LIST, mode,
                     current, next, count);
    // The buffer must hold the whole list: 5 rates fill bytes 24 to 43. A count of 0 never touches
    // the values.
    for (uint16_t i = 0; i < count; ++i) {
        put32(body, HALVEX_VELMORIN_SRATE_STATUS_LIST + 4 * size_t{i}, values[i]);
    }
}

size_t halvex_velmorin_srate_status_get_size(const uint8_t* body) {
    return rate_status_size(body);
}

uint16_t halvex_velmorin_srate_get_mode(const uint8_t* body) {
    return has_field(body, kSrateModeVersion) ? be16(body, kRateMode) : 1;
}

uint32_t halvex_velmorin_srate_get_current(const uint8_t* body) {
    return be32(body, kRateCurrent);
}

uint32_t halvex_velmorin_srate_get_new(const uint8_t* body) {
    return be32(body, kRateNew);
}

// Gives 0 when the body has no usable list, so a loop up to this count makes no pass.
uint16_t halvex_velmorin_srate_get_available_count(const uint8_t* body) {
    return rate_available_count(body);
}

uint32_t halvex_velmorin_srate_get_available(const uint8_t* body, uint32_t index) {
    return rate_available(body, index);
}

void halvex_velmorin_init_srate_control(uint8_t* body, uint32_t congestion_delay) {
    init_rate_control(body, HALVEX_VELMORIN_TYPE_SRATE_CONTROL, HALVEX_VELMORIN_SRATE_CONTROL_SIZE,
                      congestion_delay);
}

// A rate of 0 cannot be asked for: the body stays as it was, with the flag clear after a fresh
// init.
void halvex_velmorin_srate_control_set_rate(uint8_t* body, uint32_t rate) {
    rate_control_set(body, rate);
}

uint32_t halvex_velmorin_srate_control_get_rate(const uint8_t* body) {
    return rate_control_get(body);
}

size_t halvex_velmorin_srate_control_get_size() {
    return HALVEX_VELMORIN_SRATE_CONTROL_SIZE;
}
