/*
 * Reads and writes the head that the vendor bodies share, provides the lock status getters and
 * decides whether a received body may be read by the getters of its type. Validation has to come
 * first: it checks the head, takes the type from it and passes one bounded cursor to that type's
 * validator. The getters take no length and read at fixed offsets, so they rely on that check
 * having passed. Fields added by later layouts depend on the version word, and the lock getters
 * and their validator share the same version constants to stay in step.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"

#include <cstdio>
#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_body.h"

using namespace halvex_velmorin;

// Major goes to the top byte, minor to the next and patch to the low 16 bits, so 1.2.3 becomes
// 0x01020003 and words compare in version order. Null gives the same word as 0.0.0.
uint32_t halvex_velmorin_version_to_word(const halvex_velmorin_version_t* v) {
    if (v == nullptr) {
        return 0;
    }
    return (uint32_t{v->major} << 24) | (uint32_t{v->minor} << 16) | v->patch;
}

// The casts cut off the higher parts: 0x01020003 >> 16 is 0x0102, and the narrowing to eight bits
// leaves minor 2.
halvex_velmorin_version_t halvex_velmorin_version_from_word(uint32_t word) {
    return halvex_velmorin_version_t{static_cast<uint8_t>(word >> 24),
                                     static_cast<uint8_t>(word >> 16),
                                     static_cast<uint16_t>(word)};
}

// --- Head and queries -------------------------------------------------------------------------

size_t halvex_velmorin_message_get_head_size() {
    return HALVEX_VELMORIN_MESSAGE_HEAD_SIZE;
}

uint16_t halvex_velmorin_message_get_version(const uint8_t* body) {
    return be16(body, 0);
}

uint16_t halvex_velmorin_message_get_type(const uint8_t* body) {
    return be16(body, 2);
}

uint32_t halvex_velmorin_message_get_congestion_delay(const uint8_t* body) {
    return be32(body, 4);
}

// Fills bytes 0 to 7 and nothing after them; the caller supplies the buffer and writes the type's
// own fields.
void halvex_velmorin_message_init_head(uint8_t* body, uint16_t type, uint32_t congestion_delay) {
    put16(body, 0, HALVEX_VELMORIN_MESSAGE_VERSION);
    put16(body, 2, type);
    put32(body, 4, congestion_delay);
}

// A query is a head with nothing behind it, so the receiver can tell it from a full body only by
// its length.
void halvex_velmorin_init_query_message(uint8_t* body, uint16_t type, uint32_t congestion_delay) {
    halvex_velmorin_message_init_head(body, type, congestion_delay);
}

size_t halvex_velmorin_query_message_get_size() {
    return HALVEX_VELMORIN_MESSAGE_HEAD_SIZE;
}

// --- Lock status ------------------------------------------------------------------------------

namespace {

// The first versions whose layout holds each field. Getters and validator both use them, so a
// change moves both together.
constexpr uint16_t kEnrolStatusVersion = 1826;
constexpr uint16_t kRebootFlagVersion = 1828;

}  // namespace

uint16_t halvex_velmorin_get_lock_status(const uint8_t* body) {
    return be16(body, 8);
}

uint16_t halvex_velmorin_get_lock_reset_status(const uint8_t* body) {
    return be16(body, 10);
}

bool halvex_velmorin_get_enrol_status(const uint8_t* body) {
    // The version test must stay on the left: a body of version 1825 may end at byte 18, where
    // this field would begin.
    return has_field(body, kEnrolStatusVersion) && be16(body, 18) != 0;
}

bool halvex_velmorin_is_reboot_required(const uint8_t* body) {
    // Version 1827 has the enrol status but not yet this word, so the answer is false without
    // reading byte 20.
    return has_field(body, kRebootFlagVersion) &&
           (be16(body, 20) & HALVEX_VELMORIN_LOCK_FLAG_REBOOT_REQUIRED) != 0;
}

uint16_t halvex_velmorin_get_lock_reset_num_uuids(const uint8_t* body) {
    return be16(body, 12);
}

uint16_t halvex_velmorin_get_lock_reset_uuid_size(const uint8_t* body) {
    return be16(body, 14);
}

const uint8_t* halvex_velmorin_get_lock_reset_uuid_at_index(const uint8_t* body, uint32_t index) {
    uint16_t count = halvex_velmorin_get_lock_reset_num_uuids(body);
    uint16_t offset = be16(body, 16);
    // An offset of 0 means that no list is present, even if the count is not 0.
    if (count == 0 || offset == 0 || index >= count) {
        return nullptr;
    }
    // With offset 24 and size 16, index 2 starts at byte 56.
    return body + offset + index * size_t{halvex_velmorin_get_lock_reset_uuid_size(body)};
}

char* halvex_velmorin_model_id_to_string(const uint8_t* id, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    // Terminated first, so a null id yields an empty string.
    buf[0] = '\0';
    if (id != nullptr) {
        // The full text takes 17 bytes with its terminator; a smaller buffer gets a shortened but
        // terminated string.
        std::snprintf(buf, size, "%02x%02x%02x%02x%02x%02x%02x%02x", id[0], id[1], id[2], id[3],
                      id[4], id[5], id[6], id[7]);
    }
    return buf;
}

// --- Validation -------------------------------------------------------------------------------

namespace halvex_velmorin {

// Keeps the largest end and not the last match, so the order of the table does not matter. For the
// lock table, version 1827 reaches 18 and 20 and gives 20.
size_t fixed_part(uint16_t version, const Extent* extents, size_t count) {
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        if (version >= extents[i].first && extents[i].end > end) {
            end = extents[i].end;
        }
    }
    return end;
}

bool terminated(vel_wire_reader& r, size_t offset, size_t field) {
    const uint8_t* p = r.span_at(offset, field);
    // Searches inside the field only, so a zero byte in the next field does not count.
    return p != nullptr && std::memchr(p, 0, field) != nullptr;
}

bool list_inside(const vel_wire_reader& r, uint32_t offset, uint32_t count, uint32_t size) {
    // In 64 bits: neither the count nor the item size can wrap the bound.
    return uint64_t{offset} + uint64_t{count} * size <= r.size();
}

vel_error_t validate_lock_status(vel_wire_reader& r) {
    static const Extent kExtents[] = {{0, 18}, {kEnrolStatusVersion, 20}, {kRebootFlagVersion, 22}};
    // The version can be read here because the caller has already checked the head.
    if (!r.has(0, fixed_part(r.be16_at(0), kExtents, 3))) {
        return VEL_ERR_TRUNCATED;
    }
    uint16_t count = r.be16_at(12);
    uint16_t size = r.be16_at(14);
    uint16_t offset = r.be16_at(16);
    // The uuid getter returns null when the count or offset is 0, so the other list values need no
    // check then.
    if (count != 0 && offset != 0 && !list_inside(r, offset, count, size)) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace halvex_velmorin

bool halvex_velmorin_message_is_query(const uint8_t* body, size_t length) {
    return body != nullptr && length == HALVEX_VELMORIN_MESSAGE_HEAD_SIZE;
}

vel_error_t halvex_velmorin_message_validate(const uint8_t* body, size_t length) {
    vel_wire_reader r(body, length);
    // Must precede the type read, which needs bytes 2 and 3.
    if (!r.has(0, HALVEX_VELMORIN_MESSAGE_HEAD_SIZE)) {
        return VEL_ERR_TRUNCATED;
    }
    // A query passes no further than its head: each type's own check below
    // wants the fields its getters read, so a head-only body of a control
    // type cannot reach them.
    uint16_t type = r.be16_at(2);
    switch (type) {
        case HALVEX_VELMORIN_TYPE_LOCK_STATUS:
            return validate_lock_status(r);
        case HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_CONTROL:
            return validate_kvr_enrol(r, false);
        case HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_STATUS:
            return validate_kvr_enrol(r, true);
        case HALVEX_VELMORIN_TYPE_SRATE_STATUS:
        case HALVEX_VELMORIN_TYPE_ENC_STATUS:
        case HALVEX_VELMORIN_TYPE_SRATE_PULLUP_STATUS:
            // The three status bodies share one list layout, so one validator serves them and gets
            // the type to tell them apart.
            return validate_rate_status(r, type);
        case HALVEX_VELMORIN_TYPE_SRATE_CONTROL:
        case HALVEX_VELMORIN_TYPE_ENC_CONTROL:
        case HALVEX_VELMORIN_TYPE_SRATE_PULLUP_CONTROL:
            return validate_rate_control(r, type);
        case HALVEX_VELMORIN_TYPE_MANF_VERSIONS_STATUS:
            return validate_manf_versions(r);
        case HALVEX_VELMORIN_TYPE_VERSIONS_STATUS:
            return validate_versions(r);
        case HALVEX_VELMORIN_TYPE_INTERFACE_STATUS:
            return validate_interface_status(r);
        case HALVEX_VELMORIN_TYPE_INTERFACE_CONTROL:
            return validate_interface_control(r);
        default:
            // An unknown type is refused, since no validator has vouched for its fields.
            return VEL_ERR_NOTSUPPORTED;
    }
}
