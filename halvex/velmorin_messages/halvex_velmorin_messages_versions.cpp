/*
 * Reads the versions status field by field, fills in its strings and appended plug-in ids, and
 * validates a received one. The layout grew with the body version, so a getter of a later field
 * compares the version in the body with the one that brought the field and otherwise returns a
 * default. The setters rely on that version too, so the service writes the head before it calls
 * them. The getters take no length; for a received body, validate_versions must have accepted it
 * first.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_versions.h"

#include <array>
#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_body.h"

using namespace halvex_velmorin;

namespace {

// The body version from which each field or group of fields is present. The getters and the extent
// table in validate_versions share these values, so a change here moves both the default and the
// length demanded.
constexpr uint16_t kCapabilitiesVersion = 512;
constexpr uint16_t kBuildsVersion = 1793;
constexpr uint16_t kDeviceStatusVersion = 1796;
constexpr uint16_t kClockProtocolsVersion = 1799;
constexpr uint16_t kUpgradeVersion = 1801;
constexpr uint16_t kReadonlyVersion = 1802;
constexpr uint16_t kModelNameVersion = 1804;
constexpr uint16_t kTervoVersion = 1815;
constexpr uint16_t kCapability1Version = 1822;
constexpr uint16_t kDomainCapabilitiesVersion = 1827;
constexpr uint16_t kWebPluginVersion = 1841;
constexpr uint16_t kRenderingHintsVersion = 1844;
constexpr uint16_t kUuidVersion = 1845;

// Byte offsets from the start of the body. The model name takes 64 to 191, right up to the next
// field at 192, and the UUID takes 216 to 252, inside the 256 bytes the service sends.
constexpr size_t kSoftwareVersion = 8;
constexpr size_t kFirmwareVersion = 12;
constexpr size_t kApiVersion = 16;
constexpr size_t kModelId = 20;
constexpr size_t kCapabilities = 28;
constexpr size_t kLinkSpeed = 32;
constexpr size_t kDeviceStatus = 36;
constexpr size_t kSoftwareBuild = 40;
constexpr size_t kFirmwareBuild = 44;
constexpr size_t kUboot = 48;
constexpr size_t kClockProtocols = 52;
constexpr size_t kUpgrade = 58;
constexpr size_t kReadonly = 60;
constexpr size_t kModelName = 64;
constexpr size_t kTervo = 192;
constexpr size_t kCapability1 = 196;
constexpr size_t kDomainLow = 200;
constexpr size_t kDomainHigh = 204;
constexpr size_t kWebPluginCount = 208;
constexpr size_t kWebPluginOffset = 210;
constexpr size_t kRenderingHints = 212;
constexpr size_t kUuid = 216;

// The maker's hardware models that carry the inferred capability, with the
// body version from which they do. None of them is part of this system.
struct ModelMinimum {
    uint8_t model_id[8];
    uint16_t version;
};
constexpr std::array<ModelMinimum, 0> kInferredModels{};

// Reads the field only when the body's version has reached `first`, so a short older body is not
// read past its end. Otherwise the result is the fallback, 0 unless the caller names another.
uint32_t gated32(const uint8_t* body, uint16_t first, size_t offset, uint32_t otherwise = 0) {
    return has_field(body, first) ? be32(body, offset) : otherwise;
}

// The two outputs are handled apart, so a caller may ask for either one. The version word is in
// every body, while the build is written as 0 for a body below 1793.
void version_build(const uint8_t* body, size_t version_at, size_t build_at,
                   halvex_velmorin_version_t* version, uint32_t* build) {
    if (version != nullptr) {
        *version = halvex_velmorin_version_from_word(be32(body, version_at));
    }
    if (build != nullptr) {
        *build = gated32(body, kBuildsVersion, build_at);
    }
}

}  // namespace

uint32_t halvex_velmorin_versions_status_get_pelix_software_version(const uint8_t* body) {
    return be32(body, kSoftwareVersion);
}

uint32_t halvex_velmorin_versions_status_get_pelix_firmware_version(const uint8_t* body) {
    return be32(body, kFirmwareVersion);
}

void halvex_velmorin_versions_status_get_pelix_software_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build) {
    version_build(body, kSoftwareVersion, kSoftwareBuild, version, build);
}

void halvex_velmorin_versions_status_get_pelix_firmware_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build) {
    version_build(body, kFirmwareVersion, kFirmwareBuild, version, build);
}

uint32_t halvex_velmorin_versions_status_get_pelix_api_version(const uint8_t* body) {
    return be32(body, kApiVersion);
}

uint32_t halvex_velmorin_versions_status_get_uboot_version(const uint8_t* body) {
    return gated32(body, kDeviceStatusVersion, kUboot);
}

uint16_t halvex_velmorin_versions_status_get_upgrade_version(const uint8_t* body) {
    return has_field(body, kUpgradeVersion) ? be16(body, kUpgrade) : 0;
}

// Points into the body, so it is valid only as long as the buffer is. The id is 8 raw bytes with
// no terminator and must be compared by length, not as a string.
const uint8_t* halvex_velmorin_versions_status_get_pelix_model_id(const uint8_t* body) {
    return body + kModelId;
}

const char* halvex_velmorin_versions_status_get_pelix_model_name(const uint8_t* body) {
    return has_field(body, kModelNameVersion) ? string_or_null(body, kModelName) : nullptr;
}

uint32_t halvex_velmorin_versions_status_get_capability_flags(const uint8_t* body) {
    return gated32(body, kCapabilitiesVersion, kCapabilities);
}

uint32_t halvex_velmorin_versions_status_get_readonly_capability_flags(const uint8_t* body) {
    return gated32(body, kReadonlyVersion, kReadonly);
}

uint32_t halvex_velmorin_versions_status_get_preferred_link_speed(const uint8_t* body) {
    return gated32(body, kCapabilitiesVersion, kLinkSpeed);
}

uint32_t halvex_velmorin_versions_status_get_device_status(const uint8_t* body) {
    return gated32(body, kDeviceStatusVersion, kDeviceStatus);
}

uint32_t halvex_velmorin_versions_status_get_clock_protocols(const uint8_t* body) {
    // The fallback is 1 here, not 0, so an older body still reports one bit set.
    return gated32(body, kClockProtocolsVersion, kClockProtocols, 1);
}

uint32_t halvex_velmorin_versions_status_get_tervo_monitoring_flags(const uint8_t* body) {
    return gated32(body, kTervoVersion, kTervo);
}

uint32_t halvex_velmorin_versions_status_get_capability1_flags(const uint8_t* body) {
    return gated32(body, kCapability1Version, kCapability1);
}

uint64_t halvex_velmorin_versions_status_get_domain_capability_flags(const uint8_t* body) {
    if (!has_field(body, kDomainCapabilitiesVersion)) {
        return 0;
    }
    // The high word follows the low one in the body, so the two are joined here. The cast must
    // come before the shift, since a 32-bit value cannot be shifted by 32. High 1 and low 2 give
    // 0x100000002.
    return (uint64_t{be32(body, kDomainHigh)} << 32) | be32(body, kDomainLow);
}

uint16_t halvex_velmorin_versions_status_get_num_web_plugin_ids(const uint8_t* body) {
    return has_field(body, kWebPluginVersion) ? be16(body, kWebPluginCount) : 0;
}

const char* halvex_velmorin_versions_status_get_uuid(const uint8_t* body) {
    return has_field(body, kUuidVersion) ? string_or_null(body, kUuid) : nullptr;
}

uint32_t halvex_velmorin_versions_status_get_rendering_hint_flags(const uint8_t* body) {
    // The null test has to come first, because the version is read from the body.
    return body != nullptr ? gated32(body, kRenderingHintsVersion, kRenderingHints) : 0;
}

uint32_t halvex_velmorin_versions_status_infer_all_capability_flags(const uint8_t* body) {
    uint32_t flags = halvex_velmorin_versions_status_get_capability_flags(body);
    uint16_t version = version_of(body);
    if (version >= kClockProtocolsVersion) {
        return flags;  // the flags carry the bit themselves
    }
    // The table is empty, so the loop makes no pass and the flags come back as read. An entry
    // added to it would be compared over all 8 bytes of the model id.
    for (const ModelMinimum& m : kInferredModels) {
        if (std::memcmp(body + kModelId, m.model_id, 8) == 0 && version > m.version) {
            flags |= HALVEX_VELMORIN_CAPABILITY_INFERRED;
        }
    }
    return flags;
}

void halvex_velmorin_versions_status_set_pelix_model_name(uint8_t* body, const char* name) {
    // A null name leaves the field as it is rather than clearing it. The field size is passed
    // along as the limit for the copy.
    if (name != nullptr && has_field(body, kModelNameVersion)) {
        put_string(body, kModelName, HALVEX_VELMORIN_VERSIONS_MODEL_NAME_FIELD, name);
    }
}

void halvex_velmorin_versions_status_set_uuid(uint8_t* body, const char* text) {
    if (text != nullptr && has_field(body, kUuidVersion)) {
        put_string(body, kUuid, HALVEX_VELMORIN_VERSIONS_UUID_FIELD, text);
    }
}

// The first id reserves room at the end of the body and records that offset; later ids go right
// behind it. With 256 bytes used, the first lands at 256, the second at 280 and the third at 304.
// A capacity of 1448 then has room for 49 ids.
vel_error_t halvex_velmorin_versions_status_add_web_plugin_id(
    uint8_t* body, halvex_velmorin_message_size_info* size, const char* id) {
    if (body == nullptr || size == nullptr || id == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The stored count decides between the two paths, so the service must have set this field to 0
    // before the first id is added.
    uint16_t count = be16(body, kWebPluginCount);
    size_t at = 0;
    if (count == 0) {
        uint16_t offset = 0;
        // Mask 0 asks for no alignment, so the entry starts exactly at the bytes used. Any failure
        // of the allocation is reported as TRUNCATED.
        if (offset_allocate(body, size, 0, HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE, &offset, nullptr) !=
            VEL_ERR_SUCCESS) {
            return VEL_ERR_TRUNCATED;
        }
        put16(body, kWebPluginOffset, offset);
        at = offset;
    } else {
        // Entries follow one another: nothing else is appended between them.
        if (size->used + HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE > size->capacity || count == UINT16_MAX) {
            // Both limits are tested before anything is written, so the body and the size record
            // stay unchanged. The count limit also keeps the 16-bit count from wrapping to 0,
            // which would start a second list.
            return VEL_ERR_TRUNCATED;
        }
        // The place comes from the recorded offset and the count, not from the bytes used. The two
        // agree only while the ids are the last thing appended.
        at = be16(body, kWebPluginOffset) + HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE * size_t{count};
        size->used += HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE;
    }
    put_string(body, at, HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE, id);
    put16(body, kWebPluginCount, static_cast<uint16_t>(count + 1));
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_velmorin_versions_status_get_web_plugin_id(const uint8_t* body, uint32_t index,
                                                              const char** id) {
    if (body == nullptr || id == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!has_field(body, kWebPluginVersion)) {
        return VEL_ERR_VERSION;
    }
    // Also covers a body without ids, as every index is out of range when the count is 0.
    if (index >= be16(body, kWebPluginCount)) {
        return VEL_ERR_RANGE;
    }
    *id = reinterpret_cast<const char*>(body + be16(body, kWebPluginOffset) +
                                        HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE * size_t{index});
    // The id points into the body and lives as long as the buffer. Index 2 of a list at 256 gives
    // byte 304. No length is checked here, so offset and count must come from a validated body or
    // from add_web_plugin_id.
    return VEL_ERR_SUCCESS;
}

namespace halvex_velmorin {

vel_error_t validate_versions(vel_wire_reader& r) {
    // Each pair is a first version and the end of the fields present from it on. At 1796 that is
    // 52, the end of the boot loader version at 48. A new field needs its own pair here, in rising
    // order of version.
    static const Extent kExtents[] = {
        {0, 28},
        {kCapabilitiesVersion, 36},
        {kBuildsVersion, 48},
        {kDeviceStatusVersion, 52},
        {kClockProtocolsVersion, 56},
        {kUpgradeVersion, 60},
        {kReadonlyVersion, 64},
        {kModelNameVersion, 192},
        {kTervoVersion, 196},
        {kCapability1Version, 200},
        {kDomainCapabilitiesVersion, 208},
        {kWebPluginVersion, 212},
        {kRenderingHintsVersion, 216},
        {kUuidVersion, 216 + HALVEX_VELMORIN_VERSIONS_UUID_FIELD},
    };
    uint16_t version = r.be16_at(0);
    // Comes before the checks below, which read strings, count and offset inside the fixed part.
    if (!r.has(0, fixed_part(version, kExtents, sizeof kExtents / sizeof kExtents[0]))) {
        return VEL_ERR_TRUNCATED;
    }
    // The getter hands the name out as a C string without a length, so the terminator has to lie
    // within the field's 128 bytes.
    if (version >= kModelNameVersion &&
        !terminated(r, kModelName, HALVEX_VELMORIN_VERSIONS_MODEL_NAME_FIELD)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (version >= kUuidVersion && !terminated(r, kUuid, HALVEX_VELMORIN_VERSIONS_UUID_FIELD)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (version >= kWebPluginVersion) {
        uint16_t count = r.be16_at(kWebPluginCount);
        uint16_t offset = r.be16_at(kWebPluginOffset);
        // Without ids the offset is not looked at, whatever it holds.
        if (count != 0) {
            // The list may not start within the head, and all its 24-byte entries must lie inside
            // the body: 3 ids at 256 need 328 bytes.
            if (offset < HALVEX_VELMORIN_MESSAGE_HEAD_SIZE ||
                !list_inside(r, offset, count, HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE)) {
                return VEL_ERR_INVALIDDATA;
            }
            // Each entry needs its own terminator, or a reader of one id would run on into the
            // next or past the end of the body.
            for (uint16_t i = 0; i < count; ++i) {
                if (!terminated(r, offset + HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE * size_t{i},
                                HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE)) {
                    return VEL_ERR_INVALIDDATA;
                }
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace halvex_velmorin
