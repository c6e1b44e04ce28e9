// The versions status (0x0060): the device's software, firmware and API
// versions, model, capability flags, boot loader and upgrade versions, model
// name, web plug-in ids and UUID. The library has no initialiser for it: the
// service writes its head and fields itself and uses the setters below for
// the strings and the appended plug-in ids. See
// halvex_velmorin_messages_common.h for the body rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_offsets.h"

constexpr size_t HALVEX_VELMORIN_VERSIONS_STATUS_SIZE = 256;  // as the service sends it
constexpr size_t HALVEX_VELMORIN_WEB_PLUGIN_ID_SIZE = 24;     // 23 characters and a terminator
constexpr size_t HALVEX_VELMORIN_VERSIONS_MODEL_NAME_FIELD = 128;
constexpr size_t HALVEX_VELMORIN_VERSIONS_UUID_FIELD = 37;
// Set in the capability flags of models that offer it; inferred for older bodies.
constexpr uint32_t HALVEX_VELMORIN_CAPABILITY_INFERRED = 0x80000;

uint32_t halvex_velmorin_versions_status_get_pelix_software_version(const uint8_t* body);
uint32_t halvex_velmorin_versions_status_get_pelix_firmware_version(const uint8_t* body);
// The version record and the build (0 below 1793); either output may be null.
void halvex_velmorin_versions_status_get_pelix_software_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build);
void halvex_velmorin_versions_status_get_pelix_firmware_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build);
uint32_t halvex_velmorin_versions_status_get_pelix_api_version(const uint8_t* body);
uint32_t halvex_velmorin_versions_status_get_uboot_version(const uint8_t* body);    // 0 below 1796
uint16_t halvex_velmorin_versions_status_get_upgrade_version(const uint8_t* body);  // 0 below 1801
const uint8_t* halvex_velmorin_versions_status_get_pelix_model_id(const uint8_t* body);
const char* halvex_velmorin_versions_status_get_pelix_model_name(const uint8_t* body);  // null below 1804
uint32_t halvex_velmorin_versions_status_get_capability_flags(const uint8_t* body);  // 0 below 512
uint32_t halvex_velmorin_versions_status_get_readonly_capability_flags(const uint8_t* body);  // 1802
uint32_t halvex_velmorin_versions_status_get_preferred_link_speed(const uint8_t* body);  // 512
uint32_t halvex_velmorin_versions_status_get_device_status(const uint8_t* body);         // 1796
uint32_t halvex_velmorin_versions_status_get_clock_protocols(const uint8_t* body);  // 1 below 1799
uint32_t halvex_velmorin_versions_status_get_tervo_monitoring_flags(const uint8_t* body);  // 1815
uint32_t halvex_velmorin_versions_status_get_capability1_flags(const uint8_t* body);       // 1822
uint64_t halvex_velmorin_versions_status_get_domain_capability_flags(const uint8_t* body);  // 1827
uint16_t halvex_velmorin_versions_status_get_num_web_plugin_ids(const uint8_t* body);      // 1841
const char* halvex_velmorin_versions_status_get_uuid(const uint8_t* body);  // null below 1845
uint32_t halvex_velmorin_versions_status_get_rendering_hint_flags(const uint8_t* body);  // 1844
// The capability flags; below 1799 with the inferred bit added for the
// maker's hardware models that have it (none in this system's list).
uint32_t halvex_velmorin_versions_status_infer_all_capability_flags(const uint8_t* body);

// From 1804, at most 127 characters.
void halvex_velmorin_versions_status_set_pelix_model_name(uint8_t* body, const char* name);
// From 1845, at most 36 characters.
void halvex_velmorin_versions_status_set_uuid(uint8_t* body, const char* text);
// Appends a 24-byte entry at the body's end; TRUNCATED when it does not fit
// the capacity (nothing changes), INVALIDPARAMETER for a missing argument.
vel_error_t halvex_velmorin_versions_status_add_web_plugin_id(
    uint8_t* body, halvex_velmorin_message_size_info* size, const char* id);
// INVALIDPARAMETER for a null body or output, VERSION below 1841, RANGE for
// an index not below the count.
vel_error_t halvex_velmorin_versions_status_get_web_plugin_id(const uint8_t* body, uint32_t index,
                                                              const char** id);
