/*
 * Fills, reads and checks a status body whose layout grew at its end with the message version.
 * Setters write at fixed offsets without looking at the version, so they need a buffer of the full
 * 344 bytes, prepared by the init function. Getters for later fields ask has_field first and give
 * 0 or null when the body's version predates the field. validate_manf_versions applies the same
 * version steps to the length and to the string terminators, which is what lets the getters read
 * without a length of their own.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_manf_versions.h"

#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_body.h"

using namespace halvex_velmorin;

namespace {

// The first message version that carries each group of fields. The getters and the extent table
// both use these values, so they have to change together.
constexpr uint16_t kCapabilitiesVersion = 1542;
constexpr uint16_t kBuildsVersion = 1793;
constexpr uint16_t kModelVersionVersion = 1796;
constexpr uint16_t kModelVersionStringVersion = 1810;

constexpr size_t kManufacturer = 8;
constexpr size_t kModelId = 16;
constexpr size_t kSerialId = 24;
constexpr size_t kSoftwareVersion = 32;
constexpr size_t kFirmwareVersion = 36;
// Fields below offset 40 are in the oldest layout and need no version check; from here on each
// belongs to a later version.
constexpr size_t kCapabilities = 40;
constexpr size_t kSoftwareBuild = 44;
constexpr size_t kFirmwareBuild = 48;
constexpr size_t kManufacturerName = 52;
constexpr size_t kModelName = 180;
constexpr size_t kModelVersion = 308;
constexpr size_t kModelVersionString = 312;

void put_id(uint8_t* body, size_t offset, const uint8_t* id) {
    // The id must have 8 readable bytes. Null writes zeros, so an id set earlier does not stay.
    if (id != nullptr) {
        std::memcpy(body + offset, id, 8);
    } else {
        std::memset(body + offset, 0, 8);
    }
}

// Version and build lie apart, the build being a later addition, so both offsets are passed: 32
// and 44 for software, 36 and 48 for firmware.
void put_version_build(uint8_t* body, size_t version_at, size_t build_at,
                       const halvex_velmorin_version_t* version, const uint32_t* build) {
    put32(body, version_at, halvex_velmorin_version_to_word(version));
    put32(body, build_at, build != nullptr ? *build : 0);
}

void get_version_build(const uint8_t* body, size_t version_at, size_t build_at,
                       halvex_velmorin_version_t* version, uint32_t* build) {
    // The version word is in the oldest layout and is read without a check.
    if (version != nullptr) {
        *version = halvex_velmorin_version_from_word(be32(body, version_at));
    }
    // A body of version 1542 may end at 44, just where the software build starts, so the build is
    // read only from 1793 on. A result of 0 can mean an old body or a stored 0.
    if (build != nullptr) {
        *build = has_field(body, kBuildsVersion) ? be32(body, build_at) : 0;
    }
}

}  // namespace

void halvex_velmorin_manf_versions_status_init(uint8_t* body) {
    // Clearing comes before the head, which it would otherwise wipe. Strings that are not set stay
    // empty, and their getters then return null.
    std::memset(body, 0, HALVEX_VELMORIN_MANF_VERSIONS_STATUS_SIZE);
    halvex_velmorin_message_init_head(body, HALVEX_VELMORIN_TYPE_MANF_VERSIONS_STATUS, 0);
}

void halvex_velmorin_manf_versions_status_set_manufacturer(uint8_t* body, const uint8_t* id) {
    put_id(body, kManufacturer, id);
}

void halvex_velmorin_manf_versions_status_set_model_id(uint8_t* body, const uint8_t* id) {
    put_id(body, kModelId, id);
}

void halvex_velmorin_manf_versions_status_set_serial_id(uint8_t* body, const uint8_t* id) {
    put_id(body, kSerialId, id);
}

void halvex_velmorin_manf_versions_status_set_manufacturer_name(uint8_t* body, const char* name) {
    put_string(body, kManufacturerName, HALVEX_VELMORIN_MANF_NAME_FIELD, name);
}

void halvex_velmorin_manf_versions_status_set_model_name(uint8_t* body, const char* name) {
    put_string(body, kModelName, HALVEX_VELMORIN_MANF_NAME_FIELD, name);
}

void halvex_velmorin_manf_versions_status_set_model_version(uint8_t* body, uint32_t version) {
    put32(body, kModelVersion, version);
}

void halvex_velmorin_manf_versions_status_set_model_version_string(uint8_t* body, const char* text) {
    put_string(body, kModelVersionString, HALVEX_VELMORIN_MODEL_VERSION_STRING_FIELD, text);
}

void halvex_velmorin_manf_versions_status_set_software_version(uint8_t* body, uint32_t word) {
    put32(body, kSoftwareVersion, word);
    // A build stored earlier belonged to the previous version, so it is dropped. To keep a build,
    // use the setter that takes both.
    put32(body, kSoftwareBuild, 0);
}

void halvex_velmorin_manf_versions_status_set_firmware_version(uint8_t* body, uint32_t word) {
    put32(body, kFirmwareVersion, word);
    // Dropped for the same reason as the software build.
    put32(body, kFirmwareBuild, 0);
}

void halvex_velmorin_manf_versions_status_set_software_version_build(
    uint8_t* body, const halvex_velmorin_version_t* version, const uint32_t* build) {
    put_version_build(body, kSoftwareVersion, kSoftwareBuild, version, build);
}

void halvex_velmorin_manf_versions_status_set_firmware_version_build(
    uint8_t* body, const halvex_velmorin_version_t* version, const uint32_t* build) {
    put_version_build(body, kFirmwareVersion, kFirmwareBuild, version, build);
}

void halvex_velmorin_manf_versions_status_set_capabilities(uint8_t* body, uint32_t capabilities) {
    put32(body, kCapabilities, capabilities);
}

const uint8_t* halvex_velmorin_manf_versions_status_get_manufacturer(const uint8_t* body) {
    // Points into the body, so it lasts only as long as the body does. It is not null for an id
    // that was not set; the 8 bytes are then zeros.
    return body + kManufacturer;
}

const uint8_t* halvex_velmorin_manf_versions_status_get_model_id(const uint8_t* body) {
    return body + kModelId;
}

const uint8_t* halvex_velmorin_manf_versions_status_get_serial_id(const uint8_t* body) {
    return body + kSerialId;
}

const char* halvex_velmorin_manf_versions_status_get_manufacturer_name(const uint8_t* body) {
    // The version is tested before the string is touched, because in an older body offset 52 can
    // lie past the end.
    return has_field(body, kBuildsVersion) ? string_or_null(body, kManufacturerName) : nullptr;
}

const char* halvex_velmorin_manf_versions_status_get_model_name(const uint8_t* body) {
    return has_field(body, kBuildsVersion) ? string_or_null(body, kModelName) : nullptr;
}

const char* halvex_velmorin_manf_versions_status_get_model_version_string(const uint8_t* body) {
    // Has its own, later step: a body of version 1796 may end at 312, where this string starts.
    return has_field(body, kModelVersionStringVersion) ? string_or_null(body, kModelVersionString)
                                                       : nullptr;
}

uint32_t halvex_velmorin_manf_versions_status_get_model_version(const uint8_t* body) {
    return has_field(body, kModelVersionVersion) ? be32(body, kModelVersion) : 0;
}

uint32_t halvex_velmorin_manf_versions_status_get_software_version(const uint8_t* body) {
    return be32(body, kSoftwareVersion);
}

uint32_t halvex_velmorin_manf_versions_status_get_firmware_version(const uint8_t* body) {
    return be32(body, kFirmwareVersion);
}

uint32_t halvex_velmorin_manf_versions_status_get_capabilities(const uint8_t* body) {
    // Offset 40 is the end of the oldest layout, so a body below 1542 may have nothing here.
    return has_field(body, kCapabilitiesVersion) ? be32(body, kCapabilities) : 0;
}

void halvex_velmorin_manf_versions_status_get_software_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build) {
    get_version_build(body, kSoftwareVersion, kSoftwareBuild, version, build);
}

void halvex_velmorin_manf_versions_status_get_firmware_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build) {
    get_version_build(body, kFirmwareVersion, kFirmwareBuild, version, build);
}

size_t halvex_velmorin_manf_versions_status_get_size() {
    return HALVEX_VELMORIN_MANF_VERSIONS_STATUS_SIZE;
}

namespace halvex_velmorin {

vel_error_t validate_manf_versions(vel_wire_reader& r) {
    // Each row pairs a version with the size from that version on, in rising order. The sizes are
    // the ends of the last field: 40 + 4 = 44, 180 + 128 = 308, 308 + 4 = 312 and 312 + 32 = 344.
    static const Extent kExtents[] = {{0, 40},
                                      {kCapabilitiesVersion, 44},
                                      {kBuildsVersion, 308},
                                      {kModelVersionVersion, 312},
                                      {kModelVersionStringVersion, 344}};
    uint16_t version = r.be16_at(0);
    // The 5 is the number of rows above and has to follow the table.
    if (!r.has(0, fixed_part(version, kExtents, 5))) {
        return VEL_ERR_TRUNCATED;
    }
    // Only strings that the version carries are checked, with the same limits as the getters; an
    // older body may end before them.
    if (version >= kBuildsVersion &&
        (!terminated(r, kManufacturerName, HALVEX_VELMORIN_MANF_NAME_FIELD) ||
         !terminated(r, kModelName, HALVEX_VELMORIN_MANF_NAME_FIELD))) {
        return VEL_ERR_INVALIDDATA;
    }
    if (version >= kModelVersionStringVersion &&
        !terminated(r, kModelVersionString, HALVEX_VELMORIN_MODEL_VERSION_STRING_FIELD)) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace halvex_velmorin
