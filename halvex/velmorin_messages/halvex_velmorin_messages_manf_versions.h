// The manufacturer versions status (0x00C0, 344 bytes): manufacturer, model
// and serial ids, software and firmware versions and builds, capabilities,
// names and the model version. See halvex_velmorin_messages_common.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"

constexpr size_t HALVEX_VELMORIN_MANF_VERSIONS_STATUS_SIZE = 344;
constexpr size_t HALVEX_VELMORIN_MANF_NAME_FIELD = 128;        // 127 characters and a terminator
constexpr size_t HALVEX_VELMORIN_MODEL_VERSION_STRING_FIELD = 32;

// Clears all 344 bytes and writes the head (delay 0).
void halvex_velmorin_manf_versions_status_init(uint8_t* body);
// The 8 bytes, zeros for null.
void halvex_velmorin_manf_versions_status_set_manufacturer(uint8_t* body, const uint8_t* id);
void halvex_velmorin_manf_versions_status_set_model_id(uint8_t* body, const uint8_t* id);
void halvex_velmorin_manf_versions_status_set_serial_id(uint8_t* body, const uint8_t* id);
// At most 127 characters; null clears the field.
void halvex_velmorin_manf_versions_status_set_manufacturer_name(uint8_t* body, const char* name);
void halvex_velmorin_manf_versions_status_set_model_name(uint8_t* body, const char* name);
void halvex_velmorin_manf_versions_status_set_model_version(uint8_t* body, uint32_t version);
// At most 31 characters; null clears the field.
void halvex_velmorin_manf_versions_status_set_model_version_string(uint8_t* body, const char* text);
// The version word; the build becomes 0.
void halvex_velmorin_manf_versions_status_set_software_version(uint8_t* body, uint32_t word);
void halvex_velmorin_manf_versions_status_set_firmware_version(uint8_t* body, uint32_t word);
// Version word and build, 0 for null.
void halvex_velmorin_manf_versions_status_set_software_version_build(
    uint8_t* body, const halvex_velmorin_version_t* version, const uint32_t* build);
void halvex_velmorin_manf_versions_status_set_firmware_version_build(
    uint8_t* body, const halvex_velmorin_version_t* version, const uint32_t* build);
void halvex_velmorin_manf_versions_status_set_capabilities(uint8_t* body, uint32_t capabilities);

const uint8_t* halvex_velmorin_manf_versions_status_get_manufacturer(const uint8_t* body);
const uint8_t* halvex_velmorin_manf_versions_status_get_model_id(const uint8_t* body);
const uint8_t* halvex_velmorin_manf_versions_status_get_serial_id(const uint8_t* body);
// Null below 1793 (1810 for the model version string) or when empty.
const char* halvex_velmorin_manf_versions_status_get_manufacturer_name(const uint8_t* body);
const char* halvex_velmorin_manf_versions_status_get_model_name(const uint8_t* body);
const char* halvex_velmorin_manf_versions_status_get_model_version_string(const uint8_t* body);
uint32_t halvex_velmorin_manf_versions_status_get_model_version(const uint8_t* body);  // 0 below 1796
uint32_t halvex_velmorin_manf_versions_status_get_software_version(const uint8_t* body);
uint32_t halvex_velmorin_manf_versions_status_get_firmware_version(const uint8_t* body);
uint32_t halvex_velmorin_manf_versions_status_get_capabilities(const uint8_t* body);  // 0 below 1542
// The version record and the build (0 below 1793); either output may be null.
void halvex_velmorin_manf_versions_status_get_software_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build);
void halvex_velmorin_manf_versions_status_get_firmware_version_build(
    const uint8_t* body, halvex_velmorin_version_t* version, uint32_t* build);
size_t halvex_velmorin_manf_versions_status_get_size();
